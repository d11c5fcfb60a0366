/* Agent record classes of the agent core: an XMLObject is a list of typed attributes,
 * each with a value, a null flag (null = not present) and a parsed flag (the attribute
 * was read by the last parse). Child lists of objects (XMLObjectList) are attributes
 * too and are written as child elements.
 *
 * Every attribute registers itself with its object when it is constructed, as its
 * distance from the object's start. The registry is therefore right for copies of the
 * object too (a default copy copies the same distances), and the attributes are visited
 * in declaration order: toString, the JSON form and the parsers all walk it.
 *
 * Forms of an object:
 *   toString()  <ClassName a="1" b="x"><ListName><Item .../></ListName></ClassName>
 *               without formatting, attributes in declaration order, null ones left out;
 *               FromString() reads it back.
 *   JSON        {"a":1,"b":"x","ListName":[{...}]}; 64-bit values beyond 2^53 are
 *               written as decimal strings; FromJson() reads numbers or such strings.
 * Attributes marked secret (passwords) can be left out of or masked in the JSON form,
 * and are masked in Dump(). */
#ifndef ZVA_CORE_XML_OBJECT_H
#define ZVA_CORE_XML_OBJECT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <wx/string.h>

#define ZVA_API __attribute__((visibility("default")))

struct cJSON;

namespace ZvaCore {

class XMLObject;

/* What the JSON form does with secret attributes. */
enum class SecretMode { Include, Omit, Mask };

/* Text that stands for a secret in dumps and masked JSON. */
#define ZVA_SECRET_MASK "***"

/* Attribute flags. */
enum : unsigned { kAttrSecret = 1u };

class ZVA_API XMLAttributeBase {
public:
    virtual ~XMLAttributeBase();

    const char *Name() const { return m_name; }
    bool IsNull() const { return m_null; }
    bool WasParsed() const { return m_parsed; }
    bool IsSecret() const { return (m_flags & kAttrSecret) != 0; }
    void SetNull(bool null) { m_null = null; }

    /* Child element (list) rather than an XML attribute. */
    virtual bool IsChild() const { return false; }
    /* Value as XML attribute text (scalars only). */
    virtual std::string ToText() const = 0;
    /* Reads the XML attribute text; false with *error set when it does not fit. */
    virtual bool FromText(const char *text, std::string *error) = 0;
    /* New JSON node of the value (null: out of memory). */
    virtual cJSON *ToJson(SecretMode mode) const = 0;
    virtual bool FromJson(const cJSON *node, std::string *error) = 0;
    /* Back to the constructor's value, null and not parsed. */
    virtual void Reset() = 0;

protected:
    XMLAttributeBase(XMLObject *owner, const char *name, unsigned flags);
    XMLAttributeBase(const XMLAttributeBase &) = default;
    XMLAttributeBase &operator=(const XMLAttributeBase &) = default;

    void MarkParsed() { m_parsed = true; }
    friend class XMLObject;

    const char *m_name;
    unsigned m_flags;
    bool m_null = true;
    bool m_parsed = false;
};

/* One scalar attribute. Assigning a value leaves the null flag alone (the agent side
 * marks a set attribute present with SetAttributeNull); Set() does both. */
template <typename T>
class ZVA_API XMLAttribute : public XMLAttributeBase {
public:
    XMLAttribute(XMLObject *owner, const char *name, T initial = T(), unsigned flags = 0)
        : XMLAttributeBase(owner, name, flags), m_value(initial), m_initial(initial) {}
    XMLAttribute(const XMLAttribute &) = default;
    XMLAttribute &operator=(const XMLAttribute &) = default;

    XMLAttribute &operator=(const T &value) {
        m_value = value;
        return *this;
    }
    operator const T &() const { return m_value; }
    const T &Get() const { return m_value; }
    T &Value() { return m_value; }
    void Set(const T &value) {
        m_value = value;
        m_null = false;
    }

    std::string ToText() const override;
    bool FromText(const char *text, std::string *error) override;
    cJSON *ToJson(SecretMode mode) const override;
    bool FromJson(const cJSON *node, std::string *error) override;
    void Reset() override {
        m_value = m_initial;
        m_null = true;
        m_parsed = false;
    }

private:
    T m_value;
    T m_initial;
};

/* A fixed number of values of one type under one name (blank-separated in XML, an
 * array in JSON); one null flag for all of them. */
template <typename T>
class ZVA_API XMLAttributeArray : public XMLAttributeBase {
public:
    XMLAttributeArray(XMLObject *owner, const char *name, size_t count)
        : XMLAttributeBase(owner, name, 0), m_values(count, T()) {}
    XMLAttributeArray(const XMLAttributeArray &) = default;
    XMLAttributeArray &operator=(const XMLAttributeArray &) = default;

    size_t Size() const { return m_values.size(); }
    T &operator[](size_t i) { return m_values.at(i); }
    const T &operator[](size_t i) const { return m_values.at(i); }

    std::string ToText() const override;
    bool FromText(const char *text, std::string *error) override;
    cJSON *ToJson(SecretMode mode) const override;
    bool FromJson(const cJSON *node, std::string *error) override;
    void Reset() override;

private:
    std::vector<T> m_values;
};

/* Objects by class name, for lists whose items are created while parsing. */
class ZVA_API XMLObject {
public:
    XMLObject();
    virtual ~XMLObject();
    XMLObject(const XMLObject &other);
    XMLObject &operator=(const XMLObject &other);

    /* The element name of the class ("CAmConfig"). */
    virtual const char *ClassName() const = 0;
    /* A deep copy of the same class. */
    virtual XMLObject *Clone() const = 0;

    void SetAttributeNull(XMLAttributeBase &attribute, bool null);
    bool AttributeWasParsed(const XMLAttributeBase &attribute) const;

    /* The attributes in declaration order. */
    std::vector<XMLAttributeBase *> Attributes();
    std::vector<const XMLAttributeBase *> Attributes() const;
    XMLAttributeBase *FindAttribute(const char *name);

    /* XML text without formatting; secrets included. */
    wxString toString() const;
    std::string ToXml() const;
    /* The XML text with secrets masked, for logs. */
    std::string Dump() const;
    /* Parses the XML text of this class into the object (every attribute reset first).
     * False with *error set when the text is not this class's XML. */
    bool FromString(const wxString &text, std::string *error = nullptr);
    bool FromXml(const std::string &text, std::string *error = nullptr);

    /* The JSON form: a new object node, or null when out of memory. */
    cJSON *ToJson(SecretMode mode = SecretMode::Include) const;
    std::string ToJsonString(SecretMode mode = SecretMode::Include) const;
    /* Reads the JSON form (every attribute reset first). Unknown members and values of
     * the wrong type are errors. */
    bool FromJson(const cJSON *node, std::string *error = nullptr);
    bool FromJsonString(const std::string &text, std::string *error = nullptr);

    /* Every attribute back to its constructor's value, null and not parsed. */
    void ResetAttributes();

protected:
    friend class XMLAttributeBase;
    friend class XMLObjectList;
    void Register(XMLAttributeBase *attribute);
    /* Parse helpers without the reset, used for list items. */
    bool ReadXmlElement(const void *element, std::string *error);
    bool ReadJsonObject(const cJSON *node, std::string *error);
    void WriteXml(std::string &out, bool mask) const;

private:
    std::vector<ptrdiff_t> m_attributes; /* distances from this */
};

/* The two lines every concrete record class needs. */
#define ZVA_XML_CLASS(cls)                                                \
public:                                                                   \
    static const char *StaticClassName() { return #cls; }                 \
    const char *ClassName() const override { return #cls; }               \
    cls *Clone() const override { return new cls(*this); }

/* Declares an attribute member whose XML name is the member's name. */
#define ZVA_ATTR(type, name, ...) ZvaCore::XMLAttribute<type> name{this, #name, ##__VA_ARGS__}
#define ZVA_SECRET(type, name) ZvaCore::XMLAttribute<type> name{this, #name, type(), ZvaCore::kAttrSecret}
#define ZVA_ARRAY(type, name, count) ZvaCore::XMLAttributeArray<type> name{this, #name, count}

/* A child list of objects; its items are owned by the list. */
class ZVA_API XMLObjectList : public XMLAttributeBase {
public:
    typedef XMLObject *(*Factory)();
    XMLObjectList(XMLObject *owner, const char *name, const char *item_class, Factory factory);
    XMLObjectList(const XMLObjectList &other);
    XMLObjectList &operator=(const XMLObjectList &other);
    ~XMLObjectList() override;

    /* The items in order; size() is their count. */
    const std::vector<XMLObject *> &Children() const { return m_items; }
    size_t Count() const { return m_items.size(); }
    /* Takes the item (of the list's class); the list becomes present. */
    void Append(XMLObject *item);
    void Clear();

    bool IsChild() const override { return true; }
    std::string ToText() const override { return std::string(); }
    bool FromText(const char *, std::string *error) override;
    cJSON *ToJson(SecretMode mode) const override;
    bool FromJson(const cJSON *node, std::string *error) override;
    void Reset() override;

    const char *ItemClass() const { return m_item_class; }
    /* Parses one child element (used by XMLObject). */
    bool ReadXmlList(const void *element, std::string *error);
    void WriteXmlList(std::string &out, bool mask) const;

private:
    const char *m_item_class;
    Factory m_factory;
    std::vector<XMLObject *> m_items;
};

/* A list whose items are all of class T. */
template <typename T>
class XMLObjectListOf : public XMLObjectList {
public:
    XMLObjectListOf(XMLObject *owner, const char *name)
        : XMLObjectList(owner, name, T::StaticClassName(), &Make) {}
    T *At(size_t i) const { return static_cast<T *>(Children().at(i)); }
    T &Add() {
        T *item = new T();
        Append(item);
        return *item;
    }

private:
    static XMLObject *Make() { return new T(); }
};

#define ZVA_LIST(type, name) ZvaCore::XMLObjectListOf<type> name{this, #name}

/* What is wrong with the strings of a JSON text, or null: "NUL character in a string"
 * for the escape \u0000 or a raw NUL (the JSON parser's readers would cut the string
 * there), "control character in a string" for another raw byte below 0x20 (not JSON,
 * though the parser keeps it). Such texts are refused rather than read shortened. */
ZVA_API const char *JsonTextStringFault(const char *text, size_t length);
/* True when JsonTextStringFault finds a NUL. */
ZVA_API bool JsonTextHasNul(const char *text, size_t length);

/* An object of the agent core with a 32-bit id. */
class ZVA_API CIdObject : public XMLObject {
    ZVA_XML_CLASS(CIdObject)
public:
    ZVA_ATTR(int32_t, Id); /* 176 */
};

/* An id object with a name. */
class ZVA_API CIdNameObject : public CIdObject {
    ZVA_XML_CLASS(CIdNameObject)
public:
    ZVA_ATTR(wxString, Name); /* 184 */
};

} // namespace ZvaCore

#endif
