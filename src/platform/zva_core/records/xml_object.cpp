/* Attributes, objects and lists of the agent core's records: registry, the XML text
 * (written here, read with tinyxml2) and the JSON form (cJSON). */
#include "zva_core/xml_object.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <type_traits>

#include <cjson/cJSON.h>
#include <tinyxml2.h>

namespace ZvaCore {

namespace {

/* Largest integer a JSON number (a double) holds exactly. */
constexpr double kJsonExactMax = 9007199254740992.0; /* 2^53 */

// Leaves the message unset when the caller passed no error pointer.
void SetError(std::string *error, const std::string &text) {
    if (error)
        *error = text;
}

// Takes the UTF-8 bytes together with their length, so the result is not cut at a NUL.
std::string ToUtf8(const wxString &text) {
    wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

/* Text from UTF-8 bytes; false when they are not UTF-8. */
bool FromUtf8(const char *bytes, size_t length, wxString *out) {
    // Empty input is handled first, because an empty result from wxString::FromUTF8 below is how
    // refused bytes show up.
    if (length == 0) {
        out->clear();
        return true;
    }
    // An embedded NUL byte is refused, in line with the NUL refusal in JsonTextStringFault.
    if (memchr(bytes, '\0', length) != nullptr)
        return false;
    wxString text = wxString::FromUTF8(bytes, length);
    if (text.empty())
        return false;
    *out = text;
    return true;
}

// Escapes the five XML markup characters and writes each byte below 0x20 as a numeric reference,
// so a tab (9) becomes &#9; and comes back as the same byte; bytes from 0x80 up pass through,
// which keeps UTF-8 intact.
void AppendEscaped(std::string &out, const std::string &text) {
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (c < 0x20) {
                out += "&#";
                out += std::to_string(c);
                out += ';';
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

/* Integer from decimal text, whole text, within T's range. */
template <typename T>
bool ParseInteger(const char *text, T *out) {
    // strtoll and strtoull would accept empty text, a leading blank and a plus sign, so these are
    // refused here and only plain decimal text parses.
    if (text == nullptr || *text == '\0' || *text == ' ' || *text == '+')
        return false;
    char *end = nullptr;
    // errno is cleared so that an ERANGE from the conversion can be detected.
    errno = 0;
    if (std::is_signed<T>::value) {
        long long v = strtoll(text, &end, 10);
        if (errno != 0 || *end != '\0' || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
            v > static_cast<long long>(std::numeric_limits<T>::max()))
            return false;
        *out = static_cast<T>(v);
    } else {
        // strtoull accepts a minus sign and negates the result, so "-1" would become the largest
        // unsigned value; the sign is refused up front.
        if (*text == '-')
            return false;
        unsigned long long v = strtoull(text, &end, 10);
        if (errno != 0 || *end != '\0' ||
            v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
            return false;
        *out = static_cast<T>(v);
    }
    return true;
}

/* The typed conversions of one value. */
template <typename T>
struct Codec {
    static std::string Text(const T &v) { return std::to_string(v); }
    static bool FromText(const char *text, T *out) { return ParseInteger(text, out); }
    // Values within plus or minus 2^53 become JSON numbers, e.g. 1700000000123; larger ones, such
    // as 18446744073709551615, become decimal strings because a double would not hold them
    // exactly.
    static cJSON *Json(const T &v) {
        double d = static_cast<double>(v);
        if (d <= kJsonExactMax && d >= -kJsonExactMax)
            return cJSON_CreateNumber(d);
        return cJSON_CreateString(std::to_string(v).c_str());
    }
    // Accepts a decimal string, which is what Json writes for large values, or a whole, finite
    // number within plus or minus 2^53 and within T's range; 1.5 is refused, and so is 4294967296
    // for a uint32_t.
    static bool FromJson(const cJSON *node, T *out) {
        if (cJSON_IsString(node))
            return ParseInteger(node->valuestring, out);
        if (!cJSON_IsNumber(node))
            return false;
        double d = node->valuedouble;
        if (!std::isfinite(d) || d != floor(d) || d > kJsonExactMax || d < -kJsonExactMax)
            return false;
        if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
            d > static_cast<double>(std::numeric_limits<T>::max()))
            return false;
        *out = static_cast<T>(d);
        return true;
    }
    static std::string TypeName() {
        return "an integer in range " + std::to_string(std::numeric_limits<T>::min()) + " to " +
               std::to_string(std::numeric_limits<T>::max());
    }
};

// As text, a bool reads true, false, 1 or 0; in JSON it reads a boolean or the number 0 or 1.
template <>
struct Codec<bool> {
    static std::string Text(const bool &v) { return v ? "true" : "false"; }
    static bool FromText(const char *text, bool *out) {
        if (strcmp(text, "true") == 0 || strcmp(text, "1") == 0) {
            *out = true;
            return true;
        }
        if (strcmp(text, "false") == 0 || strcmp(text, "0") == 0) {
            *out = false;
            return true;
        }
        return false;
    }
    static cJSON *Json(const bool &v) { return cJSON_CreateBool(v ? 1 : 0); }
    static bool FromJson(const cJSON *node, bool *out) {
        if (cJSON_IsBool(node)) {
            *out = cJSON_IsTrue(node) != 0;
            return true;
        }
        if (cJSON_IsNumber(node) && (node->valuedouble == 0 || node->valuedouble == 1)) {
            *out = node->valuedouble == 1;
            return true;
        }
        return false;
    }
    static std::string TypeName() { return "true or false"; }
};

// Strings pass through UTF-8 both ways, and reading refuses embedded NUL and invalid UTF-8 through
// FromUtf8.
template <>
struct Codec<wxString> {
    static std::string Text(const wxString &v) { return ToUtf8(v); }
    static bool FromText(const char *text, wxString *out) {
        return FromUtf8(text, strlen(text), out);
    }
    static cJSON *Json(const wxString &v) { return cJSON_CreateString(ToUtf8(v).c_str()); }
    static bool FromJson(const cJSON *node, wxString *out) {
        if (!cJSON_IsString(node))
            return false;
        return FromUtf8(node->valuestring, strlen(node->valuestring), out);
    }
    static std::string TypeName() { return "a UTF-8 string"; }
};

// Builds the refusal message; for a uint8_t attribute named N it reads "attribute N: not an
// integer in range 0 to 255".
std::string TypeError(const char *name, const std::string &type_name) {
    return std::string("attribute ") + name + ": not " + type_name;
}

} // namespace

/* ---- attributes ------------------------------------------------------------------ */

XMLAttributeBase::XMLAttributeBase(XMLObject *owner, const char *name, unsigned flags)
    : m_name(name), m_flags(flags) {
    // Registration records the attribute's byte offset inside the owner, so the attribute must be
    // a member of that owner object.
    owner->Register(this);
}

XMLAttributeBase::~XMLAttributeBase() = default;

template <typename T>
std::string XMLAttribute<T>::ToText() const {
    return Codec<T>::Text(m_value);
}

template <typename T>
bool XMLAttribute<T>::FromText(const char *text, std::string *error) {
    // The text is parsed into a local first, so a refused text leaves the stored value and the
    // flags as they were.
    T value{};
    if (!Codec<T>::FromText(text, &value)) {
        SetError(error, TypeError(m_name, Codec<T>::TypeName()));
        return false;
    }
    m_value = value;
    m_null = false;
    // The parsed flag is what ReadJsonObject uses to spot a second occurrence of the same name.
    MarkParsed();
    return true;
}

template <typename T>
cJSON *XMLAttribute<T>::ToJson(SecretMode mode) const {
    // In Mask mode a secret is written as ZVA_SECRET_MASK whatever its type; Omit is handled by
    // the owning object, which skips the attribute.
    if (IsSecret() && mode == SecretMode::Mask)
        return cJSON_CreateString(ZVA_SECRET_MASK);
    return Codec<T>::Json(m_value);
}

template <typename T>
bool XMLAttribute<T>::FromJson(const cJSON *node, std::string *error) {
    // JSON null makes the attribute null and still counts as parsed, and the stored value is left
    // untouched.
    if (cJSON_IsNull(node)) {
        m_null = true;
        MarkParsed();
        return true;
    }
    T value{};
    if (!Codec<T>::FromJson(node, &value)) {
        SetError(error, TypeError(m_name, Codec<T>::TypeName()));
        return false;
    }
    m_value = value;
    m_null = false;
    MarkParsed();
    return true;
}

// Values are joined by single blanks, e.g. 1 2 3.
template <typename T>
std::string XMLAttributeArray<T>::ToText() const {
    std::string out;
    for (size_t i = 0; i < m_values.size(); i++) {
        if (i)
            out += ' ';
        out += Codec<T>::Text(m_values[i]);
    }
    return out;
}

// Splits on single blanks; two blanks in a row give an empty word, which ParseInteger refuses.
template <typename T>
bool XMLAttributeArray<T>::FromText(const char *text, std::string *error) {
    std::vector<T> values;
    std::string rest(text);
    size_t pos = 0;
    // Empty text skips the loop and yields no values, which passes only for an array of length
    // zero.
    while (pos <= rest.size() && !rest.empty()) {
        size_t blank = rest.find(' ', pos);
        std::string word = rest.substr(pos, blank == std::string::npos ? std::string::npos
                                                                       : blank - pos);
        T value{};
        if (!Codec<T>::FromText(word.c_str(), &value)) {
            SetError(error, TypeError(m_name, Codec<T>::TypeName()));
            return false;
        }
        values.push_back(value);
        if (blank == std::string::npos)
            break;
        pos = blank + 1;
    }
    // The array's length is fixed by its current values, so a text with more or fewer words is
    // refused.
    if (values.size() != m_values.size()) {
        SetError(error, std::string("attribute ") + m_name + ": wants " +
                            std::to_string(m_values.size()) + " values");
        return false;
    }
    m_values = values;
    m_null = false;
    MarkParsed();
    return true;
}

template <typename T>
cJSON *XMLAttributeArray<T>::ToJson(SecretMode) const {
    cJSON *array = cJSON_CreateArray();
    if (!array)
        return nullptr;
    for (const T &v : m_values) {
        cJSON *item = Codec<T>::Json(v);
        // When an add fails, both the item and the partial array are freed; cJSON_Delete does
        // nothing for null.
        if (!item || !cJSON_AddItemToArray(array, item)) {
            cJSON_Delete(item);
            cJSON_Delete(array);
            return nullptr;
        }
    }
    return array;
}

template <typename T>
bool XMLAttributeArray<T>::FromJson(const cJSON *node, std::string *error) {
    if (cJSON_IsNull(node)) {
        m_null = true;
        MarkParsed();
        return true;
    }
    // The JSON array must have exactly as many elements as the attribute holds.
    if (!cJSON_IsArray(node) || static_cast<size_t>(cJSON_GetArraySize(node)) != m_values.size()) {
        SetError(error, std::string("attribute ") + m_name + ": wants an array of " +
                            std::to_string(m_values.size()) + " values");
        return false;
    }
    // Elements are collected first, so a bad element leaves the old values in place.
    std::vector<T> values;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, node) {
        T value{};
        if (!Codec<T>::FromJson(item, &value)) {
            SetError(error, TypeError(m_name, Codec<T>::TypeName()));
            return false;
        }
        values.push_back(value);
    }
    m_values = values;
    m_null = false;
    MarkParsed();
    return true;
}

// Keeps the array's length and zeroes each element, so later parses still know how many values to
// expect.
template <typename T>
void XMLAttributeArray<T>::Reset() {
    for (T &v : m_values)
        v = T();
    m_null = true;
    m_parsed = false;
}

// The member templates are defined in this file, so only these instantiations exist for other
// files to link against.
template class XMLAttribute<bool>;
template class XMLAttribute<uint8_t>;
template class XMLAttribute<int32_t>;
template class XMLAttribute<uint32_t>;
template class XMLAttribute<int64_t>;
template class XMLAttribute<uint64_t>;
template class XMLAttribute<wxString>;
template class XMLAttributeArray<uint8_t>;
template class XMLAttributeArray<int32_t>;
template class XMLAttributeArray<uint64_t>;

/* ---- objects --------------------------------------------------------------------- */

XMLObject::XMLObject() = default;
XMLObject::~XMLObject() = default;
// Only the offsets are copied; the derived class copies the attribute members, and because a copy
// has the same layout, the offsets resolve into the copy's own members.
XMLObject::XMLObject(const XMLObject &other) : m_attributes(other.m_attributes) {}
XMLObject &XMLObject::operator=(const XMLObject &other) {
    /* Same class: the same distances. */
    m_attributes = other.m_attributes;
    return *this;
}

void XMLObject::Register(XMLAttributeBase *attribute) {
    // Storing the offset rather than the pointer means a copied object's registry needs no
    // rebuilding.
    m_attributes.push_back(reinterpret_cast<char *>(attribute) - reinterpret_cast<char *>(this));
}

// Rebuilds pointers from the offsets on each call, in registration order, and that order sets the
// order of the text.
std::vector<XMLAttributeBase *> XMLObject::Attributes() {
    std::vector<XMLAttributeBase *> out;
    out.reserve(m_attributes.size());
    for (ptrdiff_t d : m_attributes)
        out.push_back(reinterpret_cast<XMLAttributeBase *>(reinterpret_cast<char *>(this) + d));
    return out;
}

std::vector<const XMLAttributeBase *> XMLObject::Attributes() const {
    std::vector<const XMLAttributeBase *> out;
    out.reserve(m_attributes.size());
    for (ptrdiff_t d : m_attributes)
        out.push_back(reinterpret_cast<const XMLAttributeBase *>(
            reinterpret_cast<const char *>(this) + d));
    return out;
}

// Linear search by exact name; the first match wins, and the result is null when nothing matches.
XMLAttributeBase *XMLObject::FindAttribute(const char *name) {
    for (XMLAttributeBase *a : Attributes())
        if (strcmp(a->Name(), name) == 0)
            return a;
    return nullptr;
}

void XMLObject::SetAttributeNull(XMLAttributeBase &attribute, bool null) {
    attribute.SetNull(null);
}

bool XMLObject::AttributeWasParsed(const XMLAttributeBase &attribute) const {
    return attribute.WasParsed();
}

// Returns every attribute to its reset state before a parse.
void XMLObject::ResetAttributes() {
    for (XMLAttributeBase *a : Attributes())
        a->Reset();
}

// Makes two passes over the attributes: the first writes the non-null scalar ones into the start
// tag and notes whether any non-null list exists, and the second writes those lists as child
// elements; with no list, the tag closes as empty.
void XMLObject::WriteXml(std::string &out, bool mask) const {
    out += '<';
    out += ClassName();
    bool children = false;
    for (const XMLAttributeBase *a : Attributes()) {
        if (a->IsNull())
            continue;
        if (a->IsChild()) {
            children = true;
            continue;
        }
        out += ' ';
        out += a->Name();
        out += "=\"";
        // When mask is set, a secret's text is replaced by ZVA_SECRET_MASK before escaping.
        AppendEscaped(out, (mask && a->IsSecret()) ? std::string(ZVA_SECRET_MASK) : a->ToText());
        out += '"';
    }
    if (!children) {
        out += "/>";
        return;
    }
    out += '>';
    // Child attributes are written through their list's WriteXmlList, which nests each item's own
    // element.
    for (const XMLAttributeBase *a : Attributes())
        if (!a->IsNull() && a->IsChild())
            static_cast<const XMLObjectList *>(a)->WriteXmlList(out, mask);
    out += "</";
    out += ClassName();
    out += '>';
}

// ToXml never masks; Dump does.
std::string XMLObject::ToXml() const {
    std::string out;
    WriteXml(out, false);
    return out;
}

// toString and FromString convert through UTF-8, so this pair round-trips the same bytes as ToXml
// and FromXml.
wxString XMLObject::toString() const {
    std::string xml = ToXml();
    return wxString::FromUTF8(xml.data(), xml.size());
}

std::string XMLObject::Dump() const {
    std::string out;
    WriteXml(out, true);
    return out;
}

// Reads one element into this object: its name must equal ClassName, each XML attribute must name
// a scalar attribute and each child element a list, otherwise the read stops with a message.
bool XMLObject::ReadXmlElement(const void *element_ptr, std::string *error) {
    const tinyxml2::XMLElement *element = static_cast<const tinyxml2::XMLElement *>(element_ptr);
    if (strcmp(element->Name(), ClassName()) != 0) {
        SetError(error, std::string("element ") + element->Name() + " where " + ClassName() +
                            " belongs");
        return false;
    }
    for (const tinyxml2::XMLAttribute *xa = element->FirstAttribute(); xa; xa = xa->Next()) {
        XMLAttributeBase *a = FindAttribute(xa->Name());
        if (!a || a->IsChild()) {
            SetError(error, std::string(ClassName()) + " has no attribute " + xa->Name());
            return false;
        }
        // The first bad value ends the read, and attributes read before it stay set.
        if (!a->FromText(xa->Value(), error))
            return false;
    }
    for (const tinyxml2::XMLElement *child = element->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        XMLAttributeBase *a = FindAttribute(child->Name());
        if (!a || !a->IsChild()) {
            SetError(error, std::string(ClassName()) + " has no list " + child->Name());
            return false;
        }
        if (!static_cast<XMLObjectList *>(a)->ReadXmlList(child, error))
            return false;
    }
    return true;
}

// Attributes are reset before parsing, so nothing from an earlier text survives and the object can
// be parsed again after a failure.
bool XMLObject::FromXml(const std::string &text, std::string *error) {
    ResetAttributes();
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        SetError(error, std::string("not XML: ") + doc.ErrorStr());
        return false;
    }
    // RootElement is null when the document holds no element.
    const tinyxml2::XMLElement *root = doc.RootElement();
    if (!root) {
        SetError(error, "no element");
        return false;
    }
    return ReadXmlElement(root, error);
}

bool XMLObject::FromString(const wxString &text, std::string *error) {
    return FromXml(ToUtf8(text), error);
}

// Builds a JSON object of the non-null attributes in registration order, leaving out secrets in
// Omit mode; on any failure to create or add a value, the whole object is freed and null is
// returned.
cJSON *XMLObject::ToJson(SecretMode mode) const {
    cJSON *object = cJSON_CreateObject();
    if (!object)
        return nullptr;
    for (const XMLAttributeBase *a : Attributes()) {
        if (a->IsNull() || (a->IsSecret() && mode == SecretMode::Omit))
            continue;
        cJSON *value = a->ToJson(mode);
        if (!value || !cJSON_AddItemToObject(object, a->Name(), value)) {
            cJSON_Delete(value);
            cJSON_Delete(object);
            return nullptr;
        }
    }
    return object;
}

// An empty string stands for a failure to build or print the JSON.
std::string XMLObject::ToJsonString(SecretMode mode) const {
    cJSON *json = ToJson(mode);
    if (!json)
        return std::string();
    char *text = cJSON_PrintUnformatted(json);
    cJSON_Delete(json);
    if (!text)
        return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
}

// Reads members in their order; each must name a registered attribute and may appear only once,
// judged by the parsed flag, which is why callers reset the attributes first.
bool XMLObject::ReadJsonObject(const cJSON *node, std::string *error) {
    if (!cJSON_IsObject(node)) {
        SetError(error, std::string(ClassName()) + ": not a JSON object");
        return false;
    }
    const cJSON *member = nullptr;
    cJSON_ArrayForEach(member, node) {
        XMLAttributeBase *a = member->string ? FindAttribute(member->string) : nullptr;
        if (!a) {
            SetError(error, std::string(ClassName()) + " has no attribute " +
                                (member->string ? member->string : "(unnamed)"));
            return false;
        }
        // For {"Kind":1,"Kind":2}, the second Kind finds the flag already set and is refused.
        if (a->WasParsed()) {
            SetError(error, std::string(ClassName()) + ": attribute " + a->Name() + " twice");
            return false;
        }
        if (!a->FromJson(member, error))
            return false;
    }
    return true;
}

// Resets first so that the parsed flags start clear for duplicate detection.
bool XMLObject::FromJson(const cJSON *node, std::string *error) {
    ResetAttributes();
    return ReadJsonObject(node, error);
}

// Scans the raw text before cJSON sees it, tracking whether the position is inside a quoted
// string, keys included; faults are looked for only inside strings, so controls between tokens are
// left to the parser.
const char *JsonTextStringFault(const char *text, size_t length) {
    bool in_string = false;
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
        } else if (c < 0x20) {
            /* Raw controls are not JSON, and the parser keeps them: a NUL would cut
             * the string for every reader of it. */
            return c == 0 ? "NUL character in a string" : "control character in a string";
        } else if (c == '\\' && i + 1 < length) {
            if (text[i + 1] == 'u' && i + 5 < length && text[i + 2] == '0' &&
                text[i + 3] == '0' && text[i + 4] == '0' && text[i + 5] == '0')
                return "NUL character in a string";
            i++; /* the escaped character */
        }
    }
    return nullptr;
}

// True only when the first fault found is a NUL.
bool JsonTextHasNul(const char *text, size_t length) {
    const char *fault = JsonTextStringFault(text, length);
    return fault != nullptr && strncmp(fault, "NUL", 3) == 0;
}

// Resets, scans for control characters, lets cJSON parse exactly the given length, then reads the
// tree, which is freed whatever the outcome.
bool XMLObject::FromJsonString(const std::string &text, std::string *error) {
    ResetAttributes();
    if (const char *fault = JsonTextStringFault(text.data(), text.size())) {
        // Picks NUL or control from the first letter of the scanner's message.
        SetError(error, std::string("JSON string with a ") + (fault[0] == 'N' ? "NUL" : "control") +
                            " character");
        return false;
    }
    cJSON *json = cJSON_ParseWithLength(text.data(), text.size());
    if (!json) {
        SetError(error, "not JSON");
        return false;
    }
    bool ok = ReadJsonObject(json, error);
    cJSON_Delete(json);
    return ok;
}

/* ---- lists ----------------------------------------------------------------------- */

XMLObjectList::XMLObjectList(XMLObject *owner, const char *name, const char *item_class,
                             Factory factory)
    : XMLAttributeBase(owner, name, 0), m_item_class(item_class), m_factory(factory) {}

// Deep copy: each item is cloned, so the copy owns its own items.
XMLObjectList::XMLObjectList(const XMLObjectList &other)
    : XMLAttributeBase(other), m_item_class(other.m_item_class), m_factory(other.m_factory) {
    m_items.reserve(other.m_items.size());
    for (const XMLObject *item : other.m_items)
        m_items.push_back(item->Clone());
}

// The clones are made before anything is freed, so if a Clone throws, this list keeps its items;
// only then are the old items deleted and the new ones swapped in.
XMLObjectList &XMLObjectList::operator=(const XMLObjectList &other) {
    if (this == &other)
        return *this;
    std::vector<XMLObject *> copies;
    copies.reserve(other.m_items.size());
    for (const XMLObject *item : other.m_items)
        copies.push_back(item->Clone());
    Clear();
    XMLAttributeBase::operator=(other);
    m_item_class = other.m_item_class;
    m_factory = other.m_factory;
    m_items.swap(copies);
    return *this;
}

XMLObjectList::~XMLObjectList() { Clear(); }

// Takes ownership of the item, which Clear later deletes, and makes the list present.
void XMLObjectList::Append(XMLObject *item) {
    m_items.push_back(item);
    m_null = false;
}

// Deletes every owned item but leaves the null flag alone, so a present list stays present when
// emptied.
void XMLObjectList::Clear() {
    for (XMLObject *item : m_items)
        delete item;
    m_items.clear();
}

// Unlike Clear, this also makes the list null and unparsed.
void XMLObjectList::Reset() {
    Clear();
    m_null = true;
    m_parsed = false;
}

// A list never reads from an XML attribute value, so this always refuses with a message.
bool XMLObjectList::FromText(const char *, std::string *error) {
    SetError(error, std::string("list ") + m_name + " given as an attribute");
    return false;
}

// An empty, present list is written as a self-closing element named after the list; otherwise each
// item is written inside it as its own class element.
void XMLObjectList::WriteXmlList(std::string &out, bool mask) const {
    out += '<';
    out += m_name;
    if (m_items.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    for (const XMLObject *item : m_items)
        item->WriteXml(out, mask);
    out += "</";
    out += m_name;
    out += '>';
}

// A list element may appear only once and may carry no attributes; each of its child elements
// becomes a new item from the factory.
bool XMLObjectList::ReadXmlList(const void *element_ptr, std::string *error) {
    const tinyxml2::XMLElement *element = static_cast<const tinyxml2::XMLElement *>(element_ptr);
    if (m_parsed) {
        SetError(error, std::string("list ") + m_name + " twice");
        return false;
    }
    if (element->FirstAttribute()) {
        SetError(error, std::string("list ") + m_name + " with attributes");
        return false;
    }
    Clear();
    m_null = false;
    // The list is marked parsed before its items are read, so a second element of the same name is
    // refused even when this one is empty.
    MarkParsed();
    for (const tinyxml2::XMLElement *child = element->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        // The item joins the list before it is read, so a failed read leaves it owned by the list
        // and freed by a later Clear.
        XMLObject *item = m_factory();
        m_items.push_back(item);
        if (!item->ReadXmlElement(child, error))
            return false;
    }
    return true;
}

// Items are written in order; a failure frees the partial array and returns null.
cJSON *XMLObjectList::ToJson(SecretMode mode) const {
    cJSON *array = cJSON_CreateArray();
    if (!array)
        return nullptr;
    for (const XMLObject *item : m_items) {
        cJSON *node = item->ToJson(mode);
        if (!node || !cJSON_AddItemToArray(array, node)) {
            cJSON_Delete(node);
            cJSON_Delete(array);
            return nullptr;
        }
    }
    return array;
}

// Clears first, so null input yields an empty list marked null and parsed; a non-array is refused,
// and each element is read into a fresh factory item that the list owns before the read.
bool XMLObjectList::FromJson(const cJSON *node, std::string *error) {
    Clear();
    if (cJSON_IsNull(node)) {
        m_null = true;
        MarkParsed();
        return true;
    }
    if (!cJSON_IsArray(node)) {
        SetError(error, std::string("list ") + m_name + ": not a JSON array");
        return false;
    }
    m_null = false;
    MarkParsed();
    const cJSON *child = nullptr;
    cJSON_ArrayForEach(child, node) {
        XMLObject *item = m_factory();
        m_items.push_back(item);
        if (!item->ReadJsonObject(child, error))
            return false;
    }
    return true;
}

} // namespace ZvaCore
