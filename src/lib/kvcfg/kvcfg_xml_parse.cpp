/*
 * Comment-keeping XML parser of libkvcfg, building an ixml DOM.
 *
 * A single forward pass over the text with an explicit element stack (no
 * recursion, so nesting depth costs no stack). It follows ixml's reading of XML
 * (whitespace-only runs between tags are dropped, other text is kept as written,
 * ixml's entities, CDATA; DOCTYPE and processing instructions inside the root
 * skipped) and in addition keeps the "<?xml ...?>" declaration as the document
 * node's value, every comment as a type-8 node and the processing instructions
 * around the root (a stylesheet) as nodes of the document. Children are linked
 * directly with a tail pointer per open element, so wide documents load in
 * linear time.
 *
 * Line ends are read as XML says: a carriage return, alone or before a line feed,
 * is one line feed. In an attribute value each tab or line feed written as itself is
 * a blank; written as a character reference it stays. A refused text is logged with
 * the line and the reason.
 *
 * Only UTF-8 is read. A document declared in another encoding is read when its
 * bytes are plain ASCII (then both readings agree); otherwise, and for UTF-16 and
 * UTF-32 text, it is refused with a log line that names the encoding. A UTF-8 byte
 * order mark is read over.
 */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "kvcfg_internal.h"

/* ----------------------------------------------------------------- parser */

namespace {

constexpr char XML_DECL[] = "<?xml ";
constexpr char XML_DECL2[] = "<?xml?";
constexpr char PI_START[] = "<?";
constexpr char PI_END[] = "?>";
constexpr char COMMENT_START[] = "<!--";
constexpr char COMMENT_END[] = "-->";
constexpr char CDATA_START[] = "<![CDATA[";
constexpr char CDATA_END[] = "]]>";
constexpr char DOCTYPE_START[] = "<!DOCTYPE";

bool name_start(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}

bool name_char(char c)
{
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool xml_char(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

/* Length of the valid UTF-8 sequence at s (0 when invalid), its code point. */
size_t utf8_seq(const unsigned char *s, const unsigned char *e, uint32_t *cp)
{
    unsigned char c = s[0];
    size_t n;
    uint32_t v;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2;
        v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    if (static_cast<size_t>(e - s) < n)
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    static const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < min_for_len[n])
        return 0;
    *cp = v;
    return n;
}

/* Why the text was refused, and where: `at` points into the text parsed. */
struct ParseError {
    int code;
    const char *why;
    const char *at;
};

struct Frame {
    IXML_Node *node;
    IXML_Node *last;  /* last child linked so far */
};

class Parser {
public:
    Parser(const char *text, size_t len, IXML_Document *doc)
        : p_(text), end_(text + len), doc_(doc)
    {
    }

    void run()
    {
        skip_ws();
        if (starts(XML_DECL)) {
            const char *close = find(p_ + 2, PI_END);
            if (close == nullptr || close == p_ + 2)
                throw ParseError{IXML_SYNTAX_ERR, "XML declaration without its end \"?>\"", p_};
            std::string decl(p_ + 2, close);
            doc_->n.nodeValue = strdup(decl.c_str());
            if (doc_->n.nodeValue == nullptr)
                throw ParseError{IXML_INSUFFICIENT_MEMORY, "out of memory", p_};
            p_ = close + 2;
        }
        Frame top{&doc_->n, nullptr};
        misc(top, true);
        if (p_ >= end_ || *p_ != '<' || p_ + 1 >= end_ || !name_start(p_[1]))
            throw ParseError{IXML_SYNTAX_ERR, "no root element", p_};
        element(top);
        misc(top, false);
        if (p_ < end_)
            throw ParseError{IXML_SYNTAX_ERR, "content after the root element", p_};
    }

private:
    const char *p_;
    const char *end_;
    IXML_Document *doc_;

    static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    void skip_ws()
    {
        while (p_ < end_ && is_ws(*p_))
            p_++;
    }
    bool starts(const char *lit) const
    {
        size_t n = strlen(lit);
        return static_cast<size_t>(end_ - p_) >= n && memcmp(p_, lit, n) == 0;
    }
    bool starts_nocase(const char *lit) const
    {
        size_t n = strlen(lit);
        return static_cast<size_t>(end_ - p_) >= n && strncasecmp(p_, lit, n) == 0;
    }
    /* Whether the text at q starts with lit. */
    bool at(const char *q, const char *lit) const
    {
        size_t n = strlen(lit);
        return static_cast<size_t>(end_ - q) >= n && memcmp(q, lit, n) == 0;
    }

    const char *find(const char *from, const char *lit) const
    {
        size_t n = strlen(lit);
        if (from > end_ || static_cast<size_t>(end_ - from) < n)
            return nullptr;
        const void *hit = memmem(from, static_cast<size_t>(end_ - from), lit, n);
        return static_cast<const char *>(hit);
    }

    static void link(Frame &f, IXML_Node *child)
    {
        child->parentNode = f.node;
        child->prevSibling = f.last;
        child->nextSibling = nullptr;
        if (f.last == nullptr)
            f.node->firstChild = child;
        else
            f.last->nextSibling = child;
        f.last = child;
    }

    /* Comments, processing instructions, DOCTYPE and whitespace around the root
     * element; comments are kept as children of the document. */
    void misc(Frame &top, bool prolog)
    {
        for (;;) {
            skip_ws();
            if (starts(COMMENT_START)) {
                comment(top);
            } else if (starts_nocase(XML_DECL) || starts_nocase(XML_DECL2)) {
                throw ParseError{IXML_SYNTAX_ERR, "a second XML declaration", p_};
            } else if (starts(PI_START)) {
                pi(top);
            } else if (prolog && starts(DOCTYPE_START)) {
                skip_doctype();
            } else {
                return;
            }
        }
    }

    void skip_pi()
    {
        const char *close = find(p_ + 2, PI_END);
        if (close == nullptr)
            throw ParseError{IXML_SYNTAX_ERR, "processing instruction without its end \"?>\"", p_};
        p_ = close + 2;
    }

    /* A processing instruction kept as a node: its target (a name) and its data,
     * the text after the blanks that follow the target. */
    void pi(Frame &f)
    {
        p_ += strlen(PI_START);
        std::string target = name();
        /* "xml" in any case is reserved: such an instruction would print as a
         * second declaration. */
        if (strcasecmp(target.c_str(), "xml") == 0)
            throw ParseError{IXML_SYNTAX_ERR, "processing instruction named \"xml\"", p_};
        const char *close = find(p_, PI_END);
        if (close == nullptr || (close != p_ && !is_ws(*p_)))
            throw ParseError{IXML_SYNTAX_ERR, "processing instruction without its end \"?>\" or a blank after its target", p_};
        skip_ws();
        const char *data = p_ < close ? p_ : close;
        std::string value;
        decode(data, close, value, false);
        IXML_Node *node = kv_new_pi(doc_, target.c_str(), value.c_str());
        if (node == nullptr)
            throw ParseError{IXML_INSUFFICIENT_MEMORY, "out of memory", p_};
        link(f, node);
        p_ = close + strlen(PI_END);
    }

    /* The DOCTYPE with its internal subset. Comments and processing instructions in
     * the subset are passed over whole, so that an apostrophe or a '>' in their text
     * ("<!-- it's -->") is no quote and closes nothing. */
    void skip_doctype()
    {
        const char *q = p_ + 1;
        int open = 1;
        while (q < end_ && open > 0) {
            const char *lit = nullptr;
            size_t opener = 0;
            if (at(q, COMMENT_START)) {
                lit = COMMENT_END;
                opener = strlen(COMMENT_START);
            } else if (at(q, PI_START)) {
                lit = PI_END;
                opener = strlen(PI_START);
            }
            if (lit != nullptr) {
                const char *close = find(q + opener, lit);
                if (close == nullptr)
                    throw ParseError{IXML_SYNTAX_ERR, "comment or processing instruction in the DOCTYPE without its end", q};
                q = close + strlen(lit);
                continue;
            }
            if (*q == '<') {
                open++;
            } else if (*q == '>') {
                open--;
            } else if (*q == '"' || *q == '\'') {
                const void *c = memchr(q + 1, *q, static_cast<size_t>(end_ - q - 1));
                if (c == nullptr)
                    throw ParseError{IXML_SYNTAX_ERR, "quoted text in the DOCTYPE without its closing quote", q};
                q = static_cast<const char *>(c);
            }
            q++;
        }
        if (open != 0)
            throw ParseError{IXML_SYNTAX_ERR, "DOCTYPE without its closing '>'", p_};
        p_ = q;
    }

    void comment(Frame &f)
    {
        const char *text = p_ + strlen(COMMENT_START);
        const char *close = find(text, COMMENT_END);
        if (close == nullptr || close == text || close[-1] == '-')
            throw ParseError{IXML_FAILED, "comment without \"-->\", empty, or ending in '-'", p_};
        std::string value(text, close);
        IXML_Node *node = nullptr;
        int rc = ixmlDocument_createCommentNodeEx_KV(doc_, value.c_str(), &node);
        if (rc != IXML_SUCCESS)
            throw ParseError{rc, "out of memory", p_};
        link(f, node);
        p_ = close + strlen(COMMENT_END);
    }

    std::string name()
    {
        const char *s = p_;
        if (p_ >= end_ || !name_start(*p_))
            throw ParseError{IXML_SYNTAX_ERR, "a name expected", p_};
        while (p_ < end_ && name_char(*p_))
            p_++;
        std::string check;
        decode(s, p_, check, false);
        return std::string(s, p_);
    }

    /* Appends one code point as UTF-8. */
    static void put_utf8(std::string &out, uint32_t c)
    {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    /* Decodes characters and (when `entities`) ixml's entity references. In an
     * attribute value (`attribute`) each white-space character written as itself
     * is read as a blank, as XML normalises such values; one written as a character
     * reference stays what it names. */
    static void decode(const char *s, const char *e, std::string &out, bool entities,
                       bool attribute = false)
    {
        out.reserve(out.size() + static_cast<size_t>(e - s));
        while (s < e) {
            if (*s == '&' && entities) {
                s = entity(s, e, out);
                continue;
            }
            uint32_t cp = 0;
            size_t n = utf8_seq(reinterpret_cast<const unsigned char *>(s),
                                reinterpret_cast<const unsigned char *>(e), &cp);
            if (n == 0 || !xml_char(cp))
                throw ParseError{IXML_SYNTAX_ERR, "a byte that is no UTF-8 character allowed in XML", s};
            if (attribute && (cp == '\t' || cp == '\n' || cp == '\r'))
                out += ' ';
            else
                out.append(s, n);
            s += n;
        }
    }

    static const char *entity(const char *s, const char *e, std::string &out)
    {
        static const struct {
            const char *text;
            char ch;
        } named[] = {{"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''},
                     {"&amp;", '&'}};
        size_t left = static_cast<size_t>(e - s);
        for (const auto &ent : named) {
            size_t n = strlen(ent.text);
            /* names match exactly: "&AMP;" is no "&amp;" (an undeclared entity) */
            if (left >= n && strncmp(s, ent.text, n) == 0) {
                out += ent.ch;
                return s + n;
            }
        }
        bool hex = left >= 3 && (s[2] == 'x' || s[2] == 'X') && s[1] == '#';
        if (left >= 2 && s[1] == '#') {
            const char *q = s + (hex ? 3 : 2);
            const char *digits = q;
            uint32_t v = 0;
            while (q < e) {
                int d;
                if (*q >= '0' && *q <= '9')
                    d = *q - '0';
                else if (hex && *q >= 'a' && *q <= 'f')
                    d = *q - 'a' + 10;
                else if (hex && *q >= 'A' && *q <= 'F')
                    d = *q - 'A' + 10;
                else
                    break;
                v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
                if (v > 0x10FFFF)
                    throw ParseError{IXML_SYNTAX_ERR, "character reference out of range", s};
                q++;
            }
            if (q == digits || q >= e || *q != ';' || !xml_char(v))
                throw ParseError{IXML_SYNTAX_ERR, "malformed character reference, or one to a character not allowed in XML", s};
            put_utf8(out, v);
            return q + 1;
        }
        throw ParseError{IXML_SYNTAX_ERR, "unknown entity reference", s};
    }

    /* Reads the element at p_ ('<' and a name) with everything inside it. */
    void element(Frame &top)
    {
        std::vector<Frame> stack;
        std::vector<std::string> names;
        open_tag(top, stack, names);
        while (!stack.empty()) {
            Frame &cur = stack.back();
            const char *save = p_;
            skip_ws();
            if (p_ >= end_)
                throw ParseError{IXML_SYNTAX_ERR, "the document ends inside an element", p_};
            if (*p_ != '<') {
                p_ = save;
                text(cur);
            } else if (starts(CDATA_START)) {
                cdata(cur);
            } else if (starts(COMMENT_START)) {
                comment(cur);
            } else if (starts("</")) {
                p_ += 2;
                std::string n = name();
                skip_ws();
                if (p_ >= end_ || *p_ != '>' || n != names.back())
                    throw ParseError{IXML_SYNTAX_ERR, "end tag that does not match its start tag", p_};
                p_++;
                stack.pop_back();
                names.pop_back();
            } else if (starts_nocase(XML_DECL) || starts_nocase(XML_DECL2)) {
                throw ParseError{IXML_SYNTAX_ERR, "an XML declaration inside the root element", p_};
            } else if (starts(PI_START)) {
                skip_pi();
            } else if (p_ + 1 < end_ && name_start(p_[1])) {
                open_tag(stack.back(), stack, names);
            } else {
                throw ParseError{IXML_SYNTAX_ERR, "'<' that starts no tag", p_};
            }
        }
    }

    /* Start tag at p_; pushes the element unless it is self-closing. The parent
     * frame is copied first: pushing may move the vector it lives in. */
    void open_tag(Frame &parent_ref, std::vector<Frame> &stack, std::vector<std::string> &names)
    {
        if (stack.size() >= static_cast<size_t>(KVCFG_MAX_DEPTH))
            throw ParseError{IXML_FAILED, "elements nested too deep", p_};
        Frame *parent = &parent_ref;
        p_++;
        std::string tag = name();
        IXML_Node *el = kv_new_element(doc_, tag.c_str());
        if (el == nullptr)
            throw ParseError{IXML_INSUFFICIENT_MEMORY, "out of memory", p_};
        link(*parent, el);
        IXML_Node *attr_tail = nullptr;
        for (;;) {
            skip_ws();
            if (p_ >= end_)
                throw ParseError{IXML_SYNTAX_ERR, "the document ends inside a start tag", p_};
            if (starts("/>")) {
                p_ += 2;
                return;
            }
            if (*p_ == '>') {
                p_++;
                stack.push_back(Frame{el, nullptr});
                names.push_back(tag);
                return;
            }
            std::string an = name();
            skip_ws();
            if (p_ >= end_ || *p_ != '=')
                throw ParseError{IXML_SYNTAX_ERR, "attribute without '='", p_};
            p_++;
            skip_ws();
            if (p_ >= end_ || (*p_ != '"' && *p_ != '\''))
                throw ParseError{IXML_SYNTAX_ERR, "attribute value without quotes", p_};
            char quote = *p_++;
            const void *close = memchr(p_, quote, static_cast<size_t>(end_ - p_));
            if (close == nullptr)
                throw ParseError{IXML_SYNTAX_ERR, "attribute value without its closing quote", p_};
            /* A raw '<' makes the document malformed (it must be written "&lt;"):
             * refused, as the DOM library does, rather than printed back escaped. */
            if (memchr(p_, '<', static_cast<size_t>(static_cast<const char *>(close) - p_)) !=
                nullptr)
                throw ParseError{IXML_SYNTAX_ERR, "'<' in an attribute value", p_};
            std::string value;
            decode(p_, static_cast<const char *>(close), value, true, true);
            p_ = static_cast<const char *>(close) + 1;
            for (IXML_Node *a = el->firstAttr; a != nullptr; a = a->nextSibling)
                if (a->nodeName != nullptr && an == a->nodeName)
                    throw ParseError{IXML_SYNTAX_ERR, "attribute given twice", p_};
            int rc = kv_add_attr(doc_, el, &attr_tail, an.c_str(), value.c_str());
            if (rc != IXML_SUCCESS)
                throw ParseError{rc, "cannot set the attribute", p_};
        }
    }

    void text(Frame &f)
    {
        const char *s = p_;
        const void *lt = memchr(p_, '<', static_cast<size_t>(end_ - p_));
        if (lt == nullptr)
            throw ParseError{IXML_SYNTAX_ERR, "the document ends inside an element", p_};
        const char *e = static_cast<const char *>(lt);
        const void *bad = memmem(s, static_cast<size_t>(e - s), CDATA_END, strlen(CDATA_END));
        if (bad != nullptr)
            throw ParseError{IXML_SYNTAX_ERR, "\"]]>\" in text", s};
        std::string value;
        decode(s, e, value, true);
        IXML_Node *node = nullptr;
        int rc = ixmlDocument_createTextNodeEx(doc_, const_cast<char *>(value.c_str()), &node);
        if (rc != IXML_SUCCESS)
            throw ParseError{rc, "cannot make a text node", p_};
        link(f, node);
        p_ = e;
    }

    void cdata(Frame &f)
    {
        const char *s = p_ + strlen(CDATA_START);
        const char *close = find(s, CDATA_END);
        if (close == nullptr || close == s)
            throw ParseError{IXML_SYNTAX_ERR, "CDATA section empty or without its end \"]]>\"", p_};
        std::string value;
        decode(s, close, value, false);
        IXML_CDATASection *node = nullptr;
        int rc = ixmlDocument_createCDATASectionEx(doc_, const_cast<char *>(value.c_str()), &node);
        if (rc != IXML_SUCCESS)
            throw ParseError{rc, "cannot make a CDATA section", p_};
        link(f, &node->n);
        p_ = close + strlen(CDATA_END);
    }
};

}  // namespace

/* Texts the parser reads back: valid UTF-8 of XML characters only. */
bool kv_valid_text(const char *s)
{
    if (s == nullptr)
        return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *e = p + strlen(s);
    while (p < e) {
        uint32_t cp = 0;
        size_t n = utf8_seq(p, e, &cp);
        if (n == 0 || !xml_char(cp))
            return false;
        p += n;
    }
    return true;
}

bool kv_valid_name(const char *s)
{
    if (s == nullptr || !name_start(s[0]))
        return false;
    for (const char *p = s + 1; *p != '\0'; p++)
        if (!name_char(*p))
            return false;
    return kv_valid_text(s);
}

bool kv_is_utf8_name(const char *name, size_t len)
{
    return (len == 5 && strncasecmp(name, "UTF-8", 5) == 0) ||
           (len == 4 && strncasecmp(name, "UTF8", 4) == 0);
}

bool kv_decl_encoding(const char *decl, size_t *at, size_t *len)
{
    if (decl == nullptr)
        return false;
    static const char kKey[] = "encoding";
    for (const char *k = strstr(decl, kKey); k != nullptr; k = strstr(k + 1, kKey)) {
        /* The key stands on its own: after a blank, before blanks and '='. */
        if (k == decl || !(k[-1] == ' ' || k[-1] == '\t' || k[-1] == '\n' || k[-1] == '\r'))
            continue;
        const char *q = k + strlen(kKey);
        while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')
            q++;
        if (*q != '=')
            continue;
        q++;
        while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')
            q++;
        if (*q != '"' && *q != '\'')
            continue;
        const char *end = strchr(q + 1, *q);
        if (end == nullptr)
            return false;
        *at = static_cast<size_t>(q + 1 - decl);
        *len = static_cast<size_t>(end - (q + 1));
        return true;
    }
    return false;
}

/* The encoding a text is in when it is not one the parser reads, else NULL: UTF-16
 * or UTF-32 by their byte order marks or the zero bytes around "<", or the encoding
 * a declaration names when the text is not plain ASCII. */
static const char *kv_foreign_encoding(const char *text, size_t len, std::string &declared)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(text);
    auto begins = [&](const char *lit, size_t n) { return len >= n && memcmp(text, lit, n) == 0; };
    if (begins("\0\0\xfe\xff", 4) || begins("\xff\xfe\0\0", 4) || begins("\0\0\0<", 4) ||
        begins("<\0\0\0", 4))
        return "UTF-32";
    if (begins("\xfe\xff", 2) || begins("\xff\xfe", 2) || begins("\0<", 2) || begins("<\0", 2))
        return "UTF-16";
    if (len < strlen(XML_DECL) || memcmp(text, XML_DECL, strlen(XML_DECL)) != 0)
        return nullptr;
    const void *close = memmem(text, len, PI_END, strlen(PI_END));
    if (close == nullptr)
        return nullptr;
    std::string decl(text + 2, static_cast<const char *>(close));
    size_t at = 0, n = 0;
    if (!kv_decl_encoding(decl.c_str(), &at, &n) || kv_is_utf8_name(decl.c_str() + at, n))
        return nullptr;
    for (size_t i = 0; i < len; i++) {
        if (u[i] >= 0x80) {
            declared.assign(decl, at, n);
            return declared.c_str();
        }
    }
    return nullptr;
}

/* The line (from 1) of a place in the text. */
static unsigned long kv_line_of(const char *text, const char *at)
{
    unsigned long line = 1;
    for (const char *q = text; q < at; q++)
        if (*q == '\n')
            line++;
    return line;
}

static void kv_log_refusal(const char *what, const char *text, size_t len, const char *at,
                           const char *why)
{
    if (at == nullptr || at < text || at > text + len)
        at = text;
    KVCFG_LOG("ERROR %s: %s refused at line %lu: %s", KVCFG_LOG_NAME,
              what != nullptr ? what : "XML text", kv_line_of(text, at), why);
}

/* XML's end-of-line handling: a carriage return with a line feed after it, and any
 * other carriage return, is read as one line feed. A carriage return written as a
 * character reference is no line end and stays. */
static void kv_join_line_ends(const char *text, size_t len, std::string &out)
{
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < len && text[i + 1] == '\n')
            i++;
    }
}

int kv_parse(const char *text, size_t len, IXML_Document **doc, const char *what)
{
    if (text == nullptr || doc == nullptr)
        return IXML_INVALID_PARAMETER;
    *doc = nullptr;
    static const char kUtf8Bom[] = "\xef\xbb\xbf";
    if (len >= 3 && memcmp(text, kUtf8Bom, 3) == 0) {
        text += 3;
        len -= 3;
    }
    std::string joined;
    try {
        std::string declared;
        const char *foreign = kv_foreign_encoding(text, len, declared);
        if (foreign != nullptr) {
            KVCFG_LOG("ERROR %s: XML document in encoding \"%s\" refused: only UTF-8 or plain "
                      "ASCII is read",
                      KVCFG_LOG_NAME, foreign);
            return IXML_SYNTAX_ERR;
        }
        if (memchr(text, '\r', len) != nullptr) {
            kv_join_line_ends(text, len, joined);
            text = joined.data();
            len = joined.size();
        }
    } catch (const std::bad_alloc &) {
        return IXML_INSUFFICIENT_MEMORY;
    }
    const char *nul = static_cast<const char *>(memchr(text, '\0', len));
    if (nul != nullptr) {
        kv_log_refusal(what, text, len, nul, "a NUL byte");
        return IXML_SYNTAX_ERR;
    }
    IXML_Document *d = nullptr;
    int rc = ixmlCreateDocumentEx_KV(&d);
    if (rc != IXML_SUCCESS)
        return rc;
    try {
        Parser(text, len, d).run();
    } catch (const ParseError &e) {
        rc = e.code;
        kv_log_refusal(what, text, len, e.at, e.why);
    } catch (const std::bad_alloc &) {
        rc = IXML_INSUFFICIENT_MEMORY;
        kv_log_refusal(what, text, len, nullptr, "out of memory");
    }
    if (rc != IXML_SUCCESS) {
        kv_free_doc(d);
        return rc;
    }
    *doc = d;
    return IXML_SUCCESS;
}

/* Reads a whole file into memory; ixml codes. */
static int kv_read_file(const char *path, std::string &out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return IXML_NO_SUCH_FILE;
    int rc = IXML_SUCCESS;
    try {
        char chunk[65536];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                rc = IXML_FAILED;
                break;
            }
            if (n == 0)
                break;
            out.append(chunk, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc &) {
        rc = IXML_INSUFFICIENT_MEMORY;
    }
    close(fd);
    return rc;
}

extern "C" KVCFG_API int Parser_LoadDocument_KV(IXML_Document **doc, const char *src, int from_file)
{
    if (doc == nullptr || src == nullptr)
        return IXML_INVALID_PARAMETER;
    *doc = nullptr;
    if (!from_file)
        return kv_parse(src, strlen(src), doc);
    std::string text;
    int rc = kv_read_file(src, text);
    if (rc != IXML_SUCCESS)
        return rc;
    return kv_parse(text.data(), text.size(), doc, src);
}

extern "C" KVCFG_API int ixmlParseBufferEx_KV(const char *buffer, IXML_Document **doc)
{
    if (buffer == nullptr || doc == nullptr || *buffer == '\0')
        return IXML_INVALID_PARAMETER;
    return Parser_LoadDocument_KV(doc, buffer, 0);
}

extern "C" KVCFG_API int ixmlLoadDocumentEx_KV(const char *xmlFile, IXML_Document **doc)
{
    if (xmlFile == nullptr || doc == nullptr)
        return IXML_INVALID_PARAMETER;
    return Parser_LoadDocument_KV(doc, xmlFile, 1);
}
