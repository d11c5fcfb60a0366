/*
 * Printers of libkvcfg's XML layer and the growing buffer they print into.
 *
 * Elements are indented with one tab per level, empty elements are
 * self-closing, an element whose content includes text or CDATA is written on
 * one line with its content unindented, so that loading the output again gives
 * the same tree and printing that gives the same bytes.
 *
 * The output is UTF-8. A document declared in another encoding keeps its
 * declaration while what follows it is plain ASCII (true in both readings);
 * otherwise the declaration is printed naming UTF-8, so that it says what the
 * bytes are.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvcfg_internal.h"

/* Size a printing buffer starts at. */
static constexpr size_t KV_MEMBUF_INITIAL = 256;

/* ---------------------------------------------------------------- buffer */

extern "C" KVCFG_API void kvcfg_membuf_init(kvcfg_membuf *mb)
{
    if (mb == nullptr)
        return;
    mb->buf = nullptr;
    mb->length = 0;
    mb->capacity = 0;
}

extern "C" KVCFG_API void kvcfg_membuf_destroy(kvcfg_membuf *mb)
{
    if (mb == nullptr)
        return;
    free(mb->buf);
    kvcfg_membuf_init(mb);
}

extern "C" KVCFG_API int kvcfg_membuf_append(kvcfg_membuf *mb, const char *data, size_t len)
{
    if (mb == nullptr || (data == nullptr && len > 0))
        return IXML_INVALID_PARAMETER;
    size_t need = mb->length + len + 1;
    if (need < mb->length)
        return IXML_INSUFFICIENT_MEMORY;
    if (need > mb->capacity) {
        size_t cap = mb->capacity ? mb->capacity : KV_MEMBUF_INITIAL;
        while (cap < need) {
            if (cap > SIZE_MAX / 2)
                return IXML_INSUFFICIENT_MEMORY;
            cap *= 2;
        }
        char *nb = static_cast<char *>(realloc(mb->buf, cap));
        if (nb == nullptr)
            return IXML_INSUFFICIENT_MEMORY;
        mb->buf = nb;
        mb->capacity = cap;
    }
    if (len > 0)
        memcpy(mb->buf + mb->length, data, len);
    mb->length += len;
    mb->buf[mb->length] = '\0';
    return IXML_SUCCESS;
}

extern "C" KVCFG_API int kvcfg_membuf_append_str(kvcfg_membuf *mb, const char *s)
{
    if (s == nullptr)
        return IXML_SUCCESS;
    return kvcfg_membuf_append(mb, s, strlen(s));
}

/* ---------------------------------------------------------------- printers */

namespace {

struct Out {
    kvcfg_membuf *mb;
    int rc = IXML_SUCCESS;

    void put(const char *s)
    {
        if (rc == IXML_SUCCESS && s != nullptr)
            rc = kvcfg_membuf_append_str(mb, s);
    }
    void tabs(int depth)
    {
        for (int i = 0; i < depth && rc == IXML_SUCCESS; i++)
            rc = kvcfg_membuf_append(mb, "\t", 1);
    }
    /* The markup characters as entities. A reader of XML turns a raw carriage
     * return into a line feed, and in an attribute value a raw tab, line feed or
     * carriage return into a blank: these are written as character references
     * (the carriage return in text too), so that the value reads back as it is. */
    void escaped(const char *s, bool attribute)
    {
        if (s == nullptr)
            return;
        const char *run = s;
        for (; *s != '\0'; s++) {
            const char *rep = nullptr;
            switch (*s) {
            case '"': rep = "&quot;"; break;
            case '&': rep = "&amp;"; break;
            case '\'': rep = "&apos;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '\r': rep = "&#xD;"; break;
            case '\n': rep = attribute ? "&#xA;" : nullptr; break;
            case '\t': rep = attribute ? "&#x9;" : nullptr; break;
            default: break;
            }
            if (rep != nullptr) {
                if (rc == IXML_SUCCESS)
                    rc = kvcfg_membuf_append(mb, run, static_cast<size_t>(s - run));
                put(rep);
                run = s + 1;
            }
        }
        if (rc == IXML_SUCCESS)
            rc = kvcfg_membuf_append(mb, run, static_cast<size_t>(s - run));
    }
    /* A text node's value. One made only of blanks is written as character
     * references: the parser drops blank runs between tags, and the value would
     * be lost on the next load. */
    void text(const char *s)
    {
        if (s == nullptr || s[0] == '\0' || s[strspn(s, " \t\n\r")] != '\0') {
            escaped(s, false);
            return;
        }
        for (; *s != '\0'; s++) {
            char ref[8];
            snprintf(ref, sizeof ref, "&#%d;", static_cast<int>(*s));
            put(ref);
        }
    }
    /* name="value" for each attribute of the chain, separated by blanks. */
    void attrs(IXML_Node *a, bool escape)
    {
        for (bool first = true; a != nullptr; a = a->nextSibling, first = false) {
            if (!first)
                put(" ");
            put(a->nodeName);
            put("=\"");
            if (escape)
                escaped(a->nodeValue, true);
            else
                put(a->nodeValue);
            put("\"");
        }
    }
};

/* An empty text node prints as nothing, and the parser reads no text from nothing:
 * such nodes are passed over, so that what is printed loads back to what prints
 * the same. */
bool is_empty_text(IXML_Node *n)
{
    return n->nodeType == eTEXT_NODE && (n->nodeValue == nullptr || n->nodeValue[0] == '\0');
}

/* The first child that prints as something, or NULL. */
IXML_Node *first_content(IXML_Node *el)
{
    IXML_Node *c = el->firstChild;
    while (c != nullptr && is_empty_text(c))
        c = c->nextSibling;
    return c;
}

bool has_text_content(IXML_Node *el)
{
    for (IXML_Node *c = el->firstChild; c != nullptr; c = c->nextSibling)
        if ((c->nodeType == eTEXT_NODE && !is_empty_text(c)) || c->nodeType == eCDATA_SECTION_NODE)
            return true;
    return false;
}

bool next_is_text(IXML_Node *n)
{
    return n->nextSibling != nullptr && n->nextSibling->nodeType == eTEXT_NODE;
}

void print_compact(Out &o, IXML_Node *n);

void print_compact_children(Out &o, IXML_Node *el)
{
    for (IXML_Node *c = el->firstChild; c != nullptr && o.rc == IXML_SUCCESS; c = c->nextSibling)
        print_compact(o, c);
}

/* One node on a single line: used inside elements that hold text, where any
 * added whitespace would become part of the text on the next load. */
void print_compact(Out &o, IXML_Node *n)
{
    switch (n->nodeType) {
    case eELEMENT_NODE:
        o.put("<");
        o.put(n->nodeName);
        if (n->firstAttr != nullptr) {
            o.put(" ");
            o.attrs(n->firstAttr, true);
        }
        if (first_content(n) == nullptr) {
            o.put("/>");
            break;
        }
        o.put(">");
        print_compact_children(o, n);
        o.put("</");
        o.put(n->nodeName);
        o.put(">");
        break;
    case eTEXT_NODE:
        o.text(n->nodeValue);
        break;
    case eCDATA_SECTION_NODE:
        o.put("<![CDATA[");
        o.put(n->nodeValue);
        o.put("]]>");
        break;
    case eCOMMENT_NODE:
        if (n->nodeValue != nullptr && n->nodeValue[0] != '\0') {
            o.put("<!--");
            o.put(n->nodeValue);
            o.put("-->");
        }
        break;
    case ePROCESSING_INSTRUCTION_NODE:
        o.put("<?");
        o.put(n->nodeName);
        o.put(" ");
        o.put(n->nodeValue);
        o.put("?>");
        break;
    default:
        break;
    }
}

void print_indented(Out &o, IXML_Node *n, int depth);
void print_indented_chain(Out &o, IXML_Node *first, int depth);

/* The declaration, then the document's children; see the top of the file for the
 * encoding the declaration names. */
void print_document(Out &o, IXML_Node *doc)
{
    kvcfg_membuf body;
    kvcfg_membuf_init(&body);
    Out b{&body};
    print_indented_chain(b, doc->firstChild, 0);
    if (b.rc != IXML_SUCCESS) {
        o.rc = b.rc;
        kvcfg_membuf_destroy(&body);
        return;
    }
    const char *decl = doc->nodeValue;
    if (decl != nullptr) {
        size_t at = 0, len = 0;
        bool ascii = true;
        for (size_t i = 0; i < body.length && ascii; i++)
            ascii = static_cast<unsigned char>(body.buf[i]) < 0x80;
        o.put("<?");
        if (!ascii && kv_decl_encoding(decl, &at, &len) && !kv_is_utf8_name(decl + at, len)) {
            if (o.rc == IXML_SUCCESS)
                o.rc = kvcfg_membuf_append(o.mb, decl, at);
            o.put("UTF-8");
            o.put(decl + at + len);
        } else {
            o.put(decl);
        }
        o.put("?>\n");
    }
    if (o.rc == IXML_SUCCESS && body.length > 0)
        o.rc = kvcfg_membuf_append(o.mb, body.buf, body.length);
    kvcfg_membuf_destroy(&body);
}

void print_indented_chain(Out &o, IXML_Node *first, int depth)
{
    for (IXML_Node *n = first; n != nullptr && o.rc == IXML_SUCCESS; n = n->nextSibling) {
        if (n->nodeType == eATTRIBUTE_NODE) {
            o.attrs(n, true);
            return;
        }
        print_indented(o, n, depth);
    }
}

/* One node (not its siblings) with the indenting rules. */
void print_indented(Out &o, IXML_Node *n, int depth)
{
    switch (n->nodeType) {
    case eELEMENT_NODE: {
        o.tabs(depth);
        o.put("<");
        o.put(n->nodeName);
        if (n->firstAttr != nullptr) {
            o.put(" ");
            o.attrs(n->firstAttr, true);
        }
        IXML_Node *fc = first_content(n);
        if (fc == nullptr) {
            o.put("/>\n");
            break;
        }
        if (has_text_content(n)) {
            o.put(">");
            print_compact_children(o, n);
        } else if (fc->nodeType == eELEMENT_NODE || fc->nodeType == eCOMMENT_NODE ||
                   fc->nodeType == ePROCESSING_INSTRUCTION_NODE) {
            o.put(">\n");
            print_indented_chain(o, fc, depth + 1);
            o.tabs(depth);
        } else {
            o.put("/>\n");
            break;
        }
        o.put("</");
        o.put(n->nodeName);
        o.put(next_is_text(n) ? ">" : ">\n");
        break;
    }
    case eATTRIBUTE_NODE:
        o.attrs(n, true);
        break;
    case eTEXT_NODE:
        o.text(n->nodeValue);
        break;
    case eCOMMENT_NODE:
        if (n->nodeValue != nullptr && n->nodeValue[0] != '\0') {
            o.tabs(depth);
            o.put("<!--");
            o.put(n->nodeValue);
            o.put("-->\n");
        }
        break;
    case ePROCESSING_INSTRUCTION_NODE:
        o.tabs(depth);
        o.put("<?");
        o.put(n->nodeName);
        o.put(" ");
        o.put(n->nodeValue);
        o.put("?>\n");
        break;
    case eCDATA_SECTION_NODE:
        print_compact(o, n);
        break;
    case eDOCUMENT_NODE:
        print_document(o, n);
        break;
    default:
        break;
    }
}

/* The element branch of the two node printers: `to_string` keeps the start tag
 * and the end tag free of line feeds. */
void print_element_top(Out &o, IXML_Node *n, bool to_string)
{
    o.put("<");
    o.put(n->nodeName);
    if (n->firstAttr != nullptr) {
        o.put(" ");
        o.attrs(n->firstAttr, true);
    }
    IXML_Node *fc = first_content(n);
    bool inline_content = has_text_content(n);
    o.put(!to_string && fc != nullptr && fc->nodeType == eELEMENT_NODE && !inline_content ? ">\n"
                                                                                           : ">");
    if (inline_content)
        print_compact_children(o, n);
    else
        print_indented_chain(o, fc, 0);
    o.put("</");
    o.put(n->nodeName);
    o.put(to_string ? ">" : ">\n");
}

int print_top(IXML_Node *node, kvcfg_membuf *buf, bool to_string)
{
    if (node == nullptr || buf == nullptr)
        return IXML_INVALID_PARAMETER;
    Out o{buf};
    switch (node->nodeType) {
    case eTEXT_NODE:
    case eCDATA_SECTION_NODE:
    case ePROCESSING_INSTRUCTION_NODE:
    case eDOCUMENT_NODE:
        print_indented(o, node, 0);
        break;
    case eCOMMENT_NODE:
        if (!to_string)
            print_indented(o, node, 0);
        break;
    case eATTRIBUTE_NODE:
        o.put(node->nodeName);
        o.put("=\"");
        o.put(node->nodeValue);
        o.put("\"");
        break;
    case eELEMENT_NODE:
        print_element_top(o, node, to_string);
        break;
    default:
        break;
    }
    /* An empty result is still a text. */
    if (o.rc == IXML_SUCCESS && buf->buf == nullptr)
        o.rc = kvcfg_membuf_append(buf, "", 0);
    return o.rc;
}

DOMString print_to_string(IXML_Node *node, bool to_string)
{
    if (node == nullptr)
        return nullptr;
    kvcfg_membuf mb;
    kvcfg_membuf_init(&mb);
    if (print_top(node, &mb, to_string) != IXML_SUCCESS) {
        kvcfg_membuf_destroy(&mb);
        return nullptr;
    }
    return mb.buf;
}

}  // namespace

extern "C" KVCFG_API int ixmlPrintDomTreeRecursive_KV(IXML_Node *node, kvcfg_membuf *buf, int depth)
{
    if (buf == nullptr)
        return IXML_INVALID_PARAMETER;
    Out o{buf};
    print_indented_chain(o, node, depth < 0 ? 0 : depth);
    return o.rc;
}

extern "C" KVCFG_API int ixmlPrintDomTree_KV(IXML_Node *node, kvcfg_membuf *buf)
{
    return print_top(node, buf, false);
}

extern "C" KVCFG_API int ixmlDomTreetoString_KV(IXML_Node *node, kvcfg_membuf *buf)
{
    return print_top(node, buf, true);
}

extern "C" KVCFG_API DOMString ixmlPrintNode_KV(IXML_Node *node)
{
    return print_to_string(node, false);
}

extern "C" KVCFG_API DOMString ixmlNodetoString_KV(IXML_Node *node)
{
    return print_to_string(node, true);
}
