/*
 * Comment-keeping XML for libkvcfg on top of the ixml DOM.
 *
 * Parser: a single forward pass over the text with an explicit element stack (no
 * recursion, so nesting depth costs no stack). It follows ixml's reading of XML
 * (whitespace-only runs between tags are dropped, other text is kept as written,
 * ixml's entities, CDATA, processing instructions and DOCTYPE skipped) and in
 * addition keeps the "<?xml ...?>" declaration as the document node's value and
 * every comment as a type-8 node. Children are linked directly with a tail
 * pointer per open element, so wide documents load in linear time.
 *
 * Printers: elements are indented with one tab per level, empty elements are
 * self-closing, an element whose content includes text or CDATA is written on
 * one line with its content unindented, so that loading the output again gives
 * the same tree and printing that gives the same bytes.
 *
 * Node helpers: ixml's own free and clone recurse along sibling chains and its
 * clone drops comments and everything after a text node; the helpers here walk
 * iteratively (free) or by depth only (clone) and copy every node kind.
 */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "kvcfg_internal.h"

/* The node records must match libixml's build (with its custom-tag slot). */
#if defined(__LP64__)
static_assert(sizeof(IXML_Node) == 112, "IXML_Node differs from libixml's record");
// On LP64 builds these checks fix the record sizes and field offsets that the code below depends
// on, since it allocates sizeof(IXML_Node) records itself and casts element nodes to IXML_Element
// and attribute nodes to IXML_Attr.
static_assert(sizeof(IXML_Element) == 120, "IXML_Element differs from libixml's record");
static_assert(sizeof(IXML_Attr) == 128, "IXML_Attr differs from libixml's record");
static_assert(offsetof(IXML_Element, tagName) == 112, "IXML_Element.tagName offset");
static_assert(offsetof(IXML_Attr, ownerElement) == 120, "IXML_Attr.ownerElement offset");
#endif

/* Size a printing buffer starts at. */
static constexpr size_t KV_MEMBUF_INITIAL = 256;

/* ---------------------------------------------------------------- buffer */

extern "C" KVCFG_API void kvcfg_membuf_init(kvcfg_membuf *mb)
{
    // Only resets the fields to an empty buffer with no storage and never frees;
    // kvcfg_membuf_destroy is the call that releases storage. A null argument is ignored.
    if (mb == nullptr)
        return;
    mb->buf = nullptr;
    mb->length = 0;
    mb->capacity = 0;
}

// Frees the storage and returns the buffer to its initial empty state, so the same buffer can be
// filled again.
extern "C" KVCFG_API void kvcfg_membuf_destroy(kvcfg_membuf *mb)
{
    if (mb == nullptr)
        return;
    free(mb->buf);
    kvcfg_membuf_init(mb);
}

// Keeps buf NUL-terminated after every successful call, which is why one extra byte is reserved.
// Capacity starts at 256 and doubles until it fits: with length 250 and len 10, need is 261, so
// the capacity becomes 512. On any failure the buffer is left exactly as it was.
extern "C" KVCFG_API int kvcfg_membuf_append(kvcfg_membuf *mb, const char *data, size_t len)
{
    if (mb == nullptr || (data == nullptr && len > 0))
        return IXML_INVALID_PARAMETER;
    size_t need = mb->length + len + 1;
    // The sum wrapped around SIZE_MAX, so no size could hold the result.
    if (need < mb->length)
        return IXML_INSUFFICIENT_MEMORY;
    if (need > mb->capacity) {
        size_t cap = mb->capacity ? mb->capacity : KV_MEMBUF_INITIAL;
        while (cap < need) {
            // Doubling past this point would overflow size_t.
            if (cap > SIZE_MAX / 2)
                return IXML_INSUFFICIENT_MEMORY;
            cap *= 2;
        }
        // realloc leaves the old block valid when it fails, so returning here keeps the contents
        // intact.
        char *nb = static_cast<char *>(realloc(mb->buf, cap));
        if (nb == nullptr)
            return IXML_INSUFFICIENT_MEMORY;
        mb->buf = nb;
        mb->capacity = cap;
    }
    // A zero-length append is allowed with null data. It still allocates and terminates the
    // buffer, which print_top uses to turn an empty result into "".
    if (len > 0)
        memcpy(mb->buf + mb->length, data, len);
    mb->length += len;
    mb->buf[mb->length] = '\0';
    return IXML_SUCCESS;
}

// A null string counts as nothing to append and succeeds.
extern "C" KVCFG_API int kvcfg_membuf_append_str(kvcfg_membuf *mb, const char *s)
{
    if (s == nullptr)
        return IXML_SUCCESS;
    return kvcfg_membuf_append(mb, s, strlen(s));
}

/* ---------------------------------------------------------- node helpers */

void kv_link_last(IXML_Node *parent, IXML_Node *child)
{
    child->parentNode = parent;
    child->nextSibling = nullptr;
    IXML_Node *last = parent->firstChild;
    if (last == nullptr) {
        parent->firstChild = child;
        child->prevSibling = nullptr;
        return;
    }
    while (last->nextSibling != nullptr)
        last = last->nextSibling;
    last->nextSibling = child;
    child->prevSibling = last;
}

// ref must already be a child of parent. A null ref means append at the end.
void kv_link_before(IXML_Node *parent, IXML_Node *child, IXML_Node *ref)
{
    if (ref == nullptr) {
        kv_link_last(parent, child);
        return;
    }
    child->parentNode = parent;
    child->nextSibling = ref;
    child->prevSibling = ref->prevSibling;
    if (ref->prevSibling != nullptr)
        ref->prevSibling->nextSibling = child;
    else
        parent->firstChild = child;
    ref->prevSibling = child;
}

// Works for a node without a parent as well. The parent's firstChild is changed only when this
// node is the head of the chain, and all three of the node's links are cleared.
void kv_unlink(IXML_Node *node)
{
    IXML_Node *parent = node->parentNode;
    if (node->prevSibling != nullptr)
        node->prevSibling->nextSibling = node->nextSibling;
    else if (parent != nullptr && parent->firstChild == node)
        parent->firstChild = node->nextSibling;
    if (node->nextSibling != nullptr)
        node->nextSibling->prevSibling = node->prevSibling;
    node->parentNode = nullptr;
    node->prevSibling = nullptr;
    node->nextSibling = nullptr;
}

// Each attribute is cut from its chain before ixmlNode_free, so the ixml free only ever sees one
// isolated node and does not follow the chain.
static void kv_free_attrs(IXML_Node *node)
{
    IXML_Node *a = node->firstAttr;
    node->firstAttr = nullptr;
    while (a != nullptr) {
        IXML_Node *next = a->nextSibling;
        a->nextSibling = nullptr;
        a->prevSibling = nullptr;
        ixmlNode_free(a);
        a = next;
    }
}

// Frees a subtree without recursion, in post-order. The loop descends to the leftmost leaf and
// frees it, then moves to its next sibling, or to the parent once that child was the last. Trace
// for root(A(B), C): free B, then A, then C, then root. The links of node itself to its own parent
// and siblings are not repaired, so a node that sits in a tree should be unlinked first.
void kv_free_tree(IXML_Node *node)
{
    if (node == nullptr)
        return;
    IXML_Node *cur = node;
    for (;;) {
        while (cur->firstChild != nullptr)
            cur = cur->firstChild;
        /* cur has no children left: free it, then go on with its next sibling
         * or, when it was the last, with its parent. */
        kv_free_attrs(cur);
        // The start node is reached only after all of its descendants are gone, so it is freed
        // last and the walk ends.
        if (cur == node) {
            cur->nextSibling = nullptr;
            cur->prevSibling = nullptr;
            cur->parentNode = nullptr;
            ixmlNode_free(cur);
            return;
        }
        IXML_Node *parent = cur->parentNode;
        IXML_Node *next = cur->nextSibling;
        // At this point cur is always its parent's first child, so advancing firstChild removes
        // it. When control returns to the parent, firstChild then names the remaining children
        // still to be freed.
        parent->firstChild = next;
        if (next != nullptr)
            next->prevSibling = nullptr;
        cur->nextSibling = nullptr;
        cur->prevSibling = nullptr;
        cur->parentNode = nullptr;
        ixmlNode_free(cur);
        cur = next != nullptr ? next : parent;
    }
}

// The document node is the root of the whole tree, so this frees every node of the document.
void kv_free_doc(IXML_Document *doc)
{
    if (doc != nullptr)
        kv_free_tree(&doc->n);
}

// Returns the first element child of the document, skipping comments and any other leading nodes.
// Returns null when there is none.
IXML_Node *kv_root_element(IXML_Document *doc)
{
    if (doc == nullptr)
        return nullptr;
    for (IXML_Node *n = doc->n.firstChild; n != nullptr; n = n->nextSibling)
        if (n->nodeType == eELEMENT_NODE)
            return n;
    return nullptr;
}

// The new element is not linked anywhere. Null means ixml failed to create it.
IXML_Node *kv_new_element(IXML_Document *doc, const char *name)
{
    IXML_Element *el = nullptr;
    if (ixmlDocument_createElementEx(doc, const_cast<char *>(name), &el) != IXML_SUCCESS)
        return nullptr;
    return &el->n;
}

// Builds a document holding exactly one root element named KVCFG_DEFAULT_ROOT. If the root cannot
// be created, the document is freed and null is returned.
IXML_Document *kv_new_cfg_document(void)
{
    IXML_Document *doc = nullptr;
    if (ixmlCreateDocumentEx_KV(&doc) != IXML_SUCCESS)
        return nullptr;
    IXML_Node *root = kv_new_element(doc, KVCFG_DEFAULT_ROOT);
    if (root == nullptr) {
        kv_free_doc(doc);
        return nullptr;
    }
    kv_link_last(&doc->n, root);
    return doc;
}

/* Adds an attribute at the end of the element's chain; ixml codes. */
static int kv_add_attr(IXML_Document *doc, IXML_Node *el, IXML_Node **tail, const char *name,
                       const char *value)
{
    // tail holds the last attribute added, or null before the first one. The caller keeps tail
    // across calls, so adding n attributes costs linear time.
    IXML_Attr *attr = nullptr;
    int rc = ixmlDocument_createAttributeEx(doc, const_cast<char *>(name), &attr);
    if (rc != IXML_SUCCESS)
        return rc;
    // If setting the value fails, the attribute is freed before anything has been linked, so the
    // element's chain is unchanged.
    rc = ixmlNode_setNodeValue(&attr->n, value);
    if (rc != IXML_SUCCESS) {
        ixmlAttr_free(attr);
        return rc;
    }
    // The attribute is linked by hand and no check is made for a name already on the element. The
    // parser rejects duplicates before calling this.
    attr->ownerElement = reinterpret_cast<IXML_Element *>(el);
    attr->specified = 1;
    attr->n.ownerDocument = doc;
    if (*tail == nullptr) {
        el->firstAttr = &attr->n;
    } else {
        (*tail)->nextSibling = &attr->n;
        attr->n.prevSibling = *tail;
    }
    *tail = &attr->n;
    return IXML_SUCCESS;
}

// A null source leaves dst untouched and still counts as success, so optional fields stay null.
static int kv_dup_field(DOMString *dst, const char *src)
{
    if (src == nullptr)
        return IXML_SUCCESS;
    *dst = strdup(src);
    return *dst != nullptr ? IXML_SUCCESS : IXML_INSUFFICIENT_MEMORY;
}

// The record is zeroed first, so any field not set below is null. If a copy fails, ixmlNode_free
// releases whatever was already duplicated.
static IXML_Node *kv_new_pi(IXML_Document *doc, const char *name, const char *value)
{
    IXML_Node *n = static_cast<IXML_Node *>(malloc(sizeof(IXML_Node)));
    if (n == nullptr)
        return nullptr;
    memset(n, 0, sizeof(*n));
    n->nodeType = ePROCESSING_INSTRUCTION_NODE;
    n->ownerDocument = doc;
    if (kv_dup_field(&n->nodeName, name) != IXML_SUCCESS ||
        kv_dup_field(&n->nodeValue, value) != IXML_SUCCESS) {
        ixmlNode_free(n);
        return nullptr;
    }
    return n;
}

// Recurses only into children, so stack use grows with depth; sibling chains are walked with a
// loop. Every node kind the parser makes is copied, including comments and processing
// instructions. Any other kind returns null, and so does a failure at any level; in that case the
// partial copy is freed.
IXML_Node *kv_clone_tree(IXML_Node *src, IXML_Document *doc)
{
    if (src == nullptr || doc == nullptr)
        return nullptr;
    IXML_Node *copy = nullptr;
    // Text, CDATA and comment copies get "" when the source value is null, because their creators
    // need a string.
    const char *value = src->nodeValue != nullptr ? src->nodeValue : "";
    switch (src->nodeType) {
    case eELEMENT_NODE: {
        copy = kv_new_element(doc, src->nodeName);
        if (copy == nullptr)
            return nullptr;
        // The namespace URI is copied only when the source has one.
        if (kv_dup_field(&copy->namespaceURI, src->namespaceURI) != IXML_SUCCESS) {
            kv_free_tree(copy);
            return nullptr;
        }
        IXML_Node *tail = nullptr;
        for (IXML_Node *a = src->firstAttr; a != nullptr; a = a->nextSibling) {
            if (kv_add_attr(doc, copy, &tail, a->nodeName, a->nodeValue) != IXML_SUCCESS) {
                kv_free_tree(copy);
                return nullptr;
            }
        }
        IXML_Node *last = nullptr;
        // Each cloned child is linked with a local tail pointer, which keeps the children in
        // source order without rescanning the chain.
        for (IXML_Node *c = src->firstChild; c != nullptr; c = c->nextSibling) {
            IXML_Node *cc = kv_clone_tree(c, doc);
            if (cc == nullptr) {
                kv_free_tree(copy);
                return nullptr;
            }
            cc->parentNode = copy;
            cc->prevSibling = last;
            if (last == nullptr)
                copy->firstChild = cc;
            else
                last->nextSibling = cc;
            last = cc;
        }
        return copy;
    }
    case eTEXT_NODE:
        if (ixmlDocument_createTextNodeEx(doc, const_cast<char *>(value), &copy) != IXML_SUCCESS)
            return nullptr;
        return copy;
    case eCDATA_SECTION_NODE: {
        IXML_CDATASection *cd = nullptr;
        if (ixmlDocument_createCDATASectionEx(doc, const_cast<char *>(value), &cd) !=
            IXML_SUCCESS)
            return nullptr;
        return &cd->n;
    }
    case eCOMMENT_NODE:
        if (ixmlDocument_createCommentNodeEx_KV(doc, value, &copy) != IXML_SUCCESS)
            return nullptr;
        return copy;
    case ePROCESSING_INSTRUCTION_NODE:
        // A processing instruction keeps null fields null, because kv_dup_field skips null
        // sources.
        return kv_new_pi(doc, src->nodeName, src->nodeValue);
    default:
        return nullptr;
    }
}

/* -------------------------------------------------------- exported helpers */

extern "C" KVCFG_API int ixmlCreateDocumentEx_KV(IXML_Document **doc)
{
    if (doc == nullptr)
        return IXML_INVALID_PARAMETER;
    return ixmlDocument_createDocumentEx(doc);
}

// Zeroes a node record so that every pointer field is null.
extern "C" KVCFG_API void ixmlComment_init(IXML_Node *node)
{
    if (node != nullptr)
        memset(node, 0, sizeof(*node));
}

// Goes through kv_free_tree, so any children hanging under the node are freed as well.
extern "C" KVCFG_API void ixmlComment_free(IXML_Node *node)
{
    if (node != nullptr)
        kv_free_tree(node);
}

// The text is duplicated into a fresh comment record that is not linked anywhere. On failure *node
// stays null and nothing is leaked.
extern "C" KVCFG_API int ixmlDocument_createCommentNodeEx_KV(IXML_Document *doc, const char *text,
                                                             IXML_Node **node)
{
    if (doc == nullptr || text == nullptr || node == nullptr)
        return IXML_INVALID_PARAMETER;
    *node = nullptr;
    IXML_Node *n = static_cast<IXML_Node *>(malloc(sizeof(IXML_Node)));
    if (n == nullptr)
        return IXML_INSUFFICIENT_MEMORY;
    ixmlComment_init(n);
    n->nodeType = eCOMMENT_NODE;
    n->ownerDocument = doc;
    n->nodeValue = strdup(text);
    if (n->nodeValue == nullptr) {
        free(n);
        return IXML_INSUFFICIENT_MEMORY;
    }
    *node = n;
    return IXML_SUCCESS;
}

// Attributes are detached from their owner element, and any other node from its parent; the
// detached node is then freed together with its whole subtree. Any ixml error from the detach is
// returned and nothing is freed.
extern "C" KVCFG_API int ixmlNode_removeNode_KV(IXML_Node *node)
{
    if (node == nullptr)
        return IXML_INVALID_PARAMETER;
    if (node->nodeType == eATTRIBUTE_NODE) {
        IXML_Attr *attr = reinterpret_cast<IXML_Attr *>(node);
        IXML_Attr *removed = nullptr;
        int rc = ixmlElement_removeAttributeNode(attr->ownerElement, attr, &removed);
        if (rc != IXML_SUCCESS)
            return rc;
        ixmlAttr_free(removed);
        return IXML_SUCCESS;
    }
    IXML_Node *removed = nullptr;
    int rc = ixmlNode_removeChild(node->parentNode, node, &removed);
    if (rc != IXML_SUCCESS)
        return rc;
    kv_free_tree(removed);
    return IXML_SUCCESS;
}

/* Appends a node to a list given by its head, filling an empty head cell. */
static int kv_list_append(IXML_NodeList **head, IXML_NodeList **tail, IXML_Node *node)
{
    // If the caller's list head has no item yet, that cell is filled instead of adding a new one.
    if (*head != nullptr && (*head)->nodeItem == nullptr) {
        (*head)->nodeItem = node;
        *tail = *head;
        return IXML_SUCCESS;
    }
    IXML_NodeList *cell = static_cast<IXML_NodeList *>(malloc(sizeof(IXML_NodeList)));
    if (cell == nullptr)
        return IXML_INSUFFICIENT_MEMORY;
    cell->nodeItem = node;
    cell->next = nullptr;
    // With a null tail but a non-empty list, the walk starts at the head, so appending to a list
    // that already holds items keeps the existing cells.
    if (*head == nullptr) {
        *head = cell;
    } else {
        IXML_NodeList *t = *tail != nullptr ? *tail : *head;
        while (t->next != nullptr)
            t = t->next;
        t->next = cell;
    }
    *tail = cell;
    return IXML_SUCCESS;
}

// Scans only first and the siblings after it, never their children. It matches elements by exact
// name, or every element for "*", and appends to whatever *list already holds. If an allocation
// fails, it stops and leaves the matches found so far.
extern "C" KVCFG_API void ixmlNode_getChildsByTagNameRecursive_KV(IXML_Node *first,
                                                                  const char *name,
                                                                  IXML_NodeList **list)
{
    if (name == nullptr || list == nullptr)
        return;
    bool all = strcmp(name, "*") == 0;
    IXML_NodeList *tail = nullptr;
    for (IXML_Node *n = first; n != nullptr; n = n->nextSibling) {
        if (n->nodeType != eELEMENT_NODE || n->nodeName == nullptr)
            continue;
        if (all || strcmp(n->nodeName, name) == 0) {
            if (kv_list_append(list, &tail, n) != IXML_SUCCESS)
                return;
        }
    }
}

// Collects the direct element children of node that match name. The result is null when nothing
// matches, and the caller owns the list.
extern "C" KVCFG_API IXML_NodeList *ixmlNode_getChildsByTagName_KV(IXML_Node *node,
                                                                   const char *name)
{
    if (node == nullptr || name == nullptr)
        return nullptr;
    IXML_NodeList *list = nullptr;
    ixmlNode_getChildsByTagNameRecursive_KV(node->firstChild, name, &list);
    return list;
}

/* ----------------------------------------------------------------- parser */

namespace {

// The declaration is recognised only at the very start of the text. Anywhere else, either spelling
// is rejected, and that match ignores case.
constexpr char XML_DECL[] = "<?xml ";
constexpr char XML_DECL2[] = "<?xml?";
constexpr char PI_START[] = "<?";
constexpr char PI_END[] = "?>";
constexpr char COMMENT_START[] = "<!--";
constexpr char COMMENT_END[] = "-->";
constexpr char CDATA_START[] = "<![CDATA[";
constexpr char CDATA_END[] = "]]>";
constexpr char DOCTYPE_START[] = "<!DOCTYPE";

// Any byte of 0x80 or above passes here, so multi-byte UTF-8 names are accepted byte by byte and
// then validated by decode.
bool name_start(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}

bool name_char(char c)
{
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// True for the code points the XML 1.0 Char rule allows: tab, LF and CR, plus three ranges that
// leave out the other control codes, the surrogates, FFFE and FFFF.
bool xml_char(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

/* Length of the valid UTF-8 sequence at s (0 when invalid), its code point. */
size_t utf8_seq(const unsigned char *s, const unsigned char *e, uint32_t *cp)
{
    // Requires s < e. Rejects a bad lead byte, a truncated sequence, bad continuation bytes and
    // overlong forms: C0 80 decodes to 0, which is below 0x80, so it returns 0. Surrogates and
    // values above 0x10FFFF still decode here; xml_char rejects them.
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
    // The smallest code point each sequence length may encode, indexed by the length n.
    static const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < min_for_len[n])
        return 0;
    *cp = v;
    return n;
}

// Carries an ixml error code from anywhere inside Parser up to kv_parse, which catches it and
// frees the partial document.
struct ParseError {
    int code;
};

// last lets link append a child in constant time, which keeps wide documents linear to load.
struct Frame {
    IXML_Node *node;
    IXML_Node *last;  /* last child linked so far */
};

// p_ moves forward only, between the start of the text and end_. Every check is bounded by end_,
// so the text needs no terminator. Nodes are linked into doc_ as soon as they are read, so on an
// error they are freed with the document.
class Parser {
public:
    Parser(const char *text, size_t len, IXML_Document *doc)
        : p_(text), end_(text + len), doc_(doc)
    {
    }

    // Grammar order: an optional declaration that may follow only whitespace, then prolog items,
    // exactly one root element, trailing items, and finally the end of the text.
    void run()
    {
        skip_ws();
        if (starts(XML_DECL)) {
            const char *close = find(p_ + 2, PI_END);
            if (close == nullptr || close == p_ + 2)
                throw ParseError{IXML_SYNTAX_ERR};
            // The stored value is the text between "<?" and "?>". For example, <?xml
            // version="1.0"?> is stored as xml version="1.0", and the document printer writes it
            // back between "<?" and "?>".
            std::string decl(p_ + 2, close);
            doc_->n.nodeValue = strdup(decl.c_str());
            if (doc_->n.nodeValue == nullptr)
                throw ParseError{IXML_INSUFFICIENT_MEMORY};
            p_ = close + 2;
        }
        // Comments before and after the root are linked as children of the document, in order,
        // around the root element.
        Frame top{&doc_->n, nullptr};
        misc(top, true);
        // Empty input, stray text, or anything else that is not a start tag here is a syntax
        // error.
        if (p_ >= end_ || *p_ != '<' || p_ + 1 >= end_ || !name_start(p_[1]))
            throw ParseError{IXML_SYNTAX_ERR};
        element(top);
        misc(top, false);
        // Text after the root and its trailing items, including a DOCTYPE there, is rejected.
        if (p_ < end_)
            throw ParseError{IXML_SYNTAX_ERR};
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
    // The length check keeps memcmp inside the text near its end.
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
    // Searches from `from` up to end_. from may equal end_, and the result is null when the
    // literal does not occur.
    const char *find(const char *from, const char *lit) const
    {
        size_t n = strlen(lit);
        if (from > end_ || static_cast<size_t>(end_ - from) < n)
            return nullptr;
        const void *hit = memmem(from, static_cast<size_t>(end_ - from), lit, n);
        return static_cast<const char *>(hit);
    }

    // Appends child to the open element using the frame's tail, then advances the tail.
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
                throw ParseError{IXML_SYNTAX_ERR};
            } else if (starts(PI_START)) {
                skip_pi();
            } else if (prolog && starts(DOCTYPE_START)) {
                skip_doctype();
            } else {
                return;
            }
        }
    }

    // Processing instructions are dropped; only the text up to the first "?>" is consumed.
    void skip_pi()
    {
        const char *close = find(p_ + 2, PI_END);
        if (close == nullptr)
            throw ParseError{IXML_SYNTAX_ERR};
        p_ = close + 2;
    }

    // Counts angle brackets so that an internal subset nests. For <!DOCTYPE a [<!ENTITY x 'y'>]>,
    // the count goes 1, 2, 1, 0, and q stops just past the final '>'. Quoted strings are skipped
    // whole, so a '>' inside quotes does not count.
    void skip_doctype()
    {
        const char *q = p_ + 1;
        int open = 1;
        while (q < end_ && open > 0) {
            if (*q == '<') {
                open++;
            } else if (*q == '>') {
                open--;
            } else if (*q == '"' || *q == '\'') {
                const void *c = memchr(q + 1, *q, static_cast<size_t>(end_ - q - 1));
                if (c == nullptr)
                    throw ParseError{IXML_SYNTAX_ERR};
                q = static_cast<const char *>(c);
            }
            q++;
        }
        if (open != 0)
            throw ParseError{IXML_SYNTAX_ERR};
        p_ = q;
    }

    // An empty comment (<!---->) and text ending in '-' (as in --->) fail with IXML_FAILED rather
    // than a syntax error. The printers leave out empty comments for the same reason.
    void comment(Frame &f)
    {
        const char *text = p_ + strlen(COMMENT_START);
        const char *close = find(text, COMMENT_END);
        if (close == nullptr || close == text || close[-1] == '-')
            throw ParseError{IXML_FAILED};
        std::string value(text, close);
        IXML_Node *node = nullptr;
        int rc = ixmlDocument_createCommentNodeEx_KV(doc_, value.c_str(), &node);
        if (rc != IXML_SUCCESS)
            throw ParseError{rc};
        link(f, node);
        p_ = close + strlen(COMMENT_END);
    }

    // Reads the longest run of name bytes. The run is passed through decode without entities only
    // to check its UTF-8 and XML characters, and the decoded copy is thrown away.
    std::string name()
    {
        const char *s = p_;
        if (p_ >= end_ || !name_start(*p_))
            throw ParseError{IXML_SYNTAX_ERR};
        while (p_ < end_ && name_char(*p_))
            p_++;
        std::string n(s, p_);
        std::string check;
        decode(n.data(), n.data() + n.size(), check, false);
        return n;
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

    /* Decodes characters and (when `entities`) ixml's entity references. */
    static void decode(const char *s, const char *e, std::string &out, bool entities)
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
                throw ParseError{IXML_SYNTAX_ERR};
            out.append(s, n);
            s += n;
        }
    }

    // s points at '&'. Named entities match without regard to case, so &AMP; is accepted. A
    // numeric reference needs at least one digit and a closing ';', and must name an XML
    // character: &#x41; gives "A", while &#0; is rejected. Any other reference is an error.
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
            if (left >= n && strncasecmp(s, ent.text, n) == 0) {
                out += ent.ch;
                return s + n;
            }
        }
        // Hexadecimal only in the form "&#x" or "&#X".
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
                // The check runs after every digit, so v stays below 0x10FFFF * 16 + 16 and never
                // wraps a uint32_t.
                if (v > 0x10FFFF)
                    throw ParseError{IXML_SYNTAX_ERR};
                q++;
            }
            if (q == digits || q >= e || *q != ';' || !xml_char(v))
                throw ParseError{IXML_SYNTAX_ERR};
            put_utf8(out, v);
            return q + 1;
        }
        throw ParseError{IXML_SYNTAX_ERR};
    }

    /* Reads the element at p_ ('<' and a name) with everything inside it. */
    void element(Frame &top)
    {
        std::vector<Frame> stack;
        std::vector<std::string> names;
        open_tag(top, stack, names);
        while (!stack.empty()) {
            Frame &cur = stack.back();
            // Whitespace is skipped only tentatively. If text follows, p_ is restored so the text
            // keeps its leading blanks: "<a>  x </a>" gives the text "  x ". A run of whitespace
            // alone before '<' is dropped.
            const char *save = p_;
            skip_ws();
            // The text ended while elements were still open.
            if (p_ >= end_)
                throw ParseError{IXML_SYNTAX_ERR};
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
                // The end tag must name the innermost open element, and whitespace is allowed
                // before '>'.
                if (p_ >= end_ || *p_ != '>' || n != names.back())
                    throw ParseError{IXML_SYNTAX_ERR};
                p_++;
                stack.pop_back();
                names.pop_back();
            } else if (starts_nocase(XML_DECL) || starts_nocase(XML_DECL2)) {
                throw ParseError{IXML_SYNTAX_ERR};
            } else if (starts(PI_START)) {
                skip_pi();
            } else if (p_ + 1 < end_ && name_start(p_[1])) {
                // The child is linked into stack.back() before open_tag pushes anything, so the
                // reference is still valid when it is used.
                open_tag(stack.back(), stack, names);
            } else {
                throw ParseError{IXML_SYNTAX_ERR};
            }
        }
    }

    /* Start tag at p_; pushes the element unless it is self-closing. The parent
     * frame is copied first: pushing may move the vector it lives in. */
    void open_tag(Frame &parent_ref, std::vector<Frame> &stack, std::vector<std::string> &names)
    {
        // stack holds the open elements, so this caps nesting at KVCFG_MAX_DEPTH and fails with
        // IXML_FAILED.
        if (stack.size() >= static_cast<size_t>(KVCFG_MAX_DEPTH))
            throw ParseError{IXML_FAILED};
        Frame *parent = &parent_ref;
        p_++;
        std::string tag = name();
        IXML_Node *el = kv_new_element(doc_, tag.c_str());
        if (el == nullptr)
            throw ParseError{IXML_INSUFFICIENT_MEMORY};
        // The element is linked before its attributes are read. If a later step throws, it is
        // freed along with the document.
        link(*parent, el);
        IXML_Node *attr_tail = nullptr;
        for (;;) {
            skip_ws();
            if (p_ >= end_)
                throw ParseError{IXML_SYNTAX_ERR};
            // A self-closing element is not pushed, so no end tag is expected for it.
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
                throw ParseError{IXML_SYNTAX_ERR};
            p_++;
            skip_ws();
            if (p_ >= end_ || (*p_ != '"' && *p_ != '\''))
                throw ParseError{IXML_SYNTAX_ERR};
            // The value ends at the first matching quote and is entity-decoded.
            char quote = *p_++;
            const void *close = memchr(p_, quote, static_cast<size_t>(end_ - p_));
            if (close == nullptr)
                throw ParseError{IXML_SYNTAX_ERR};
            std::string value;
            decode(p_, static_cast<const char *>(close), value, true);
            p_ = static_cast<const char *>(close) + 1;
            // Duplicate attribute names are a syntax error. The scan is linear, so checking n
            // attributes takes quadratic comparisons.
            for (IXML_Node *a = el->firstAttr; a != nullptr; a = a->nextSibling)
                if (a->nodeName != nullptr && an == a->nodeName)
                    throw ParseError{IXML_SYNTAX_ERR};
            int rc = kv_add_attr(doc_, el, &attr_tail, an.c_str(), value.c_str());
            if (rc != IXML_SUCCESS)
                throw ParseError{rc};
        }
    }

    // Text runs up to the next '<', which must exist because an element is still open. A literal
    // "]]>" inside text is rejected, and entities are decoded.
    void text(Frame &f)
    {
        const char *s = p_;
        const void *lt = memchr(p_, '<', static_cast<size_t>(end_ - p_));
        if (lt == nullptr)
            throw ParseError{IXML_SYNTAX_ERR};
        const char *e = static_cast<const char *>(lt);
        const void *bad = memmem(s, static_cast<size_t>(e - s), CDATA_END, strlen(CDATA_END));
        if (bad != nullptr)
            throw ParseError{IXML_SYNTAX_ERR};
        std::string value;
        decode(s, e, value, true);
        IXML_Node *node = nullptr;
        int rc = ixmlDocument_createTextNodeEx(doc_, const_cast<char *>(value.c_str()), &node);
        if (rc != IXML_SUCCESS)
            throw ParseError{rc};
        link(f, node);
        p_ = e;
    }

    // An empty section (<![CDATA[]]>) is rejected. The content is validated but not
    // entity-decoded, and it is stored as a CDATA node so the printer writes it back in that form.
    void cdata(Frame &f)
    {
        const char *s = p_ + strlen(CDATA_START);
        const char *close = find(s, CDATA_END);
        if (close == nullptr || close == s)
            throw ParseError{IXML_SYNTAX_ERR};
        std::string value;
        decode(s, close, value, false);
        IXML_CDATASection *node = nullptr;
        int rc = ixmlDocument_createCDATASectionEx(doc_, const_cast<char *>(value.c_str()), &node);
        if (rc != IXML_SUCCESS)
            throw ParseError{rc};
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

// The first byte must start a name and the rest must be name bytes; then the UTF-8 and character
// check runs. For example, "a-1" passes, while "1a" and "a b" fail.
bool kv_valid_name(const char *s)
{
    if (s == nullptr || !name_start(s[0]))
        return false;
    for (const char *p = s + 1; *p != '\0'; p++)
        if (!name_char(*p))
            return false;
    return kv_valid_text(s);
}

// The text is bounded by len, not by a terminator. An embedded NUL is rejected up front, since the
// node values are C strings. On failure the partial document is freed and *doc stays null;
// bad_alloc from the parser's strings and vectors maps to IXML_INSUFFICIENT_MEMORY.
int kv_parse(const char *text, size_t len, IXML_Document **doc)
{
    if (text == nullptr || doc == nullptr)
        return IXML_INVALID_PARAMETER;
    *doc = nullptr;
    if (memchr(text, '\0', len) != nullptr)
        return IXML_SYNTAX_ERR;
    IXML_Document *d = nullptr;
    int rc = ixmlCreateDocumentEx_KV(&d);
    if (rc != IXML_SUCCESS)
        return rc;
    try {
        Parser(text, len, d).run();
    } catch (const ParseError &e) {
        rc = e.code;
    } catch (const std::bad_alloc &) {
        rc = IXML_INSUFFICIENT_MEMORY;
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

// With from_file nonzero, src is a path; otherwise it is NUL-terminated XML text. Empty text
// reaches kv_parse with length 0 and fails there as a syntax error.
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
    return kv_parse(text.data(), text.size(), doc);
}

extern "C" KVCFG_API int ixmlParseBufferEx_KV(const char *buffer, IXML_Document **doc)
{
    // An empty buffer is treated as a bad argument here, before any parsing starts.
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

/* ---------------------------------------------------------------- printers */

namespace {

// The error is sticky: the first failed append is kept in rc and every later write is skipped, so
// callers check rc once at the end.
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
    // Unescaped runs are copied in one append each, and the five special characters are replaced:
    // a<b becomes "a", "&lt;", "b". These are the same five named entities the parser decodes, so
    // text read back is unchanged.
    void escaped(const char *s)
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
    /* name="value" for each attribute of the chain, separated by blanks. */
    void attrs(IXML_Node *a, bool escape)
    {
        for (bool first = true; a != nullptr; a = a->nextSibling, first = false) {
            if (!first)
                put(" ");
            put(a->nodeName);
            put("=\"");
            if (escape)
                escaped(a->nodeValue);
            else
                put(a->nodeValue);
            put("\"");
        }
    }
};

// A single direct text or CDATA child is enough to switch the whole element to one-line output.
bool has_text_content(IXML_Node *el)
{
    for (IXML_Node *c = el->firstChild; c != nullptr; c = c->nextSibling)
        if (c->nodeType == eTEXT_NODE || c->nodeType == eCDATA_SECTION_NODE)
            return true;
    return false;
}

// When a text node follows, the end tag gets no line feed, so no whitespace is added to that text.
bool next_is_text(IXML_Node *n)
{
    return n->nextSibling != nullptr && n->nextSibling->nodeType == eTEXT_NODE;
}

void print_compact(Out &o, IXML_Node *n);

// Stops at the first append failure.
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
        if (n->firstChild == nullptr) {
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
        o.escaped(n->nodeValue);
        break;
    case eCDATA_SECTION_NODE:
        o.put("<![CDATA[");
        o.put(n->nodeValue);
        o.put("]]>");
        break;
    case eCOMMENT_NODE:
        // Empty comments are left out because the parser would reject "<!---->".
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

// Prints first and each sibling after it. An attribute node in the chain prints the rest of the
// attribute chain on one line and ends the walk.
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
        IXML_Node *fc = n->firstChild;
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
        // The end tag gets no line feed when text follows it.
        o.put(next_is_text(n) ? ">" : ">\n");
        break;
    }
    case eATTRIBUTE_NODE:
        o.attrs(n, true);
        break;
    case eTEXT_NODE:
        o.escaped(n->nodeValue);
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
    // The stored declaration comes first on its own line; then every child of the document is
    // printed at depth 0, so comments around the root keep their own lines.
    case eDOCUMENT_NODE:
        if (n->nodeValue != nullptr) {
            o.put("<?");
            o.put(n->nodeValue);
            o.put("?>\n");
        }
        print_indented_chain(o, n->firstChild, 0);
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
    IXML_Node *fc = n->firstChild;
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

// Appends to whatever buf already holds. As a string, a comment produces nothing. A lone attribute
// node is written as name="value" without escaping, unlike the attributes of an element.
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

// Returns the buffer's malloc'd text, which the caller owns and releases with free. On failure the
// storage is released and null is returned.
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

// Prints node and every sibling after it, starting at the given tab depth. A negative depth counts
// as 0, and a null node prints nothing and succeeds.
extern "C" KVCFG_API int ixmlPrintDomTreeRecursive_KV(IXML_Node *node, kvcfg_membuf *buf, int depth)
{
    if (buf == nullptr)
        return IXML_INVALID_PARAMETER;
    Out o{buf};
    print_indented_chain(o, node, depth < 0 ? 0 : depth);
    return o.rc;
}

// Indented form, with line feeds after a top element's tags.
extern "C" KVCFG_API int ixmlPrintDomTree_KV(IXML_Node *node, kvcfg_membuf *buf)
{
    return print_top(node, buf, false);
}

// String form: the top element's start and end tags get no line feeds, and comments print as
// nothing.
extern "C" KVCFG_API int ixmlDomTreetoString_KV(IXML_Node *node, kvcfg_membuf *buf)
{
    return print_top(node, buf, true);
}

// Indented form returned as a new string that the caller frees.
extern "C" KVCFG_API DOMString ixmlPrintNode_KV(IXML_Node *node)
{
    return print_to_string(node, false);
}

// String form returned as a new string that the caller frees.
extern "C" KVCFG_API DOMString ixmlNodetoString_KV(IXML_Node *node)
{
    return print_to_string(node, true);
}
