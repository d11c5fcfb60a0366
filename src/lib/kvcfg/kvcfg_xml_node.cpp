/*
 * Node helpers of libkvcfg's XML layer on top of the ixml DOM.
 *
 * ixml's own free and clone recurse along sibling chains and its clone drops
 * comments and everything after a text node; the helpers here walk iteratively
 * (free) or by depth only (clone) and copy every node kind. The exported ixml
 * additions (comment nodes, node removal, child lists) sit here as well.
 */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "kvcfg_internal.h"

/* The node records must match libixml's build (with its custom-tag slot). */
#if defined(__LP64__)
static_assert(sizeof(IXML_Node) == 112, "IXML_Node differs from libixml's record");
static_assert(sizeof(IXML_Element) == 120, "IXML_Element differs from libixml's record");
static_assert(sizeof(IXML_Attr) == 128, "IXML_Attr differs from libixml's record");
// tagName at offset 112, right after a 112-byte IXML_Node, means the node record heads the
// element; the casts between IXML_Node and IXML_Element or IXML_Attr below rely on this.
static_assert(offsetof(IXML_Element, tagName) == 112, "IXML_Element.tagName offset");
static_assert(offsetof(IXML_Attr, ownerElement) == 120, "IXML_Attr.ownerElement offset");
#endif

/* ---------------------------------------------------------- node helpers */

void kv_link_last(IXML_Node *parent, IXML_Node *child)
{
    // Appending walks the whole sibling chain, so it costs time linear in the number of children.
    // The old neighbours of child are not updated, so child must not be linked anywhere else.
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

void kv_link_before(IXML_Node *parent, IXML_Node *child, IXML_Node *ref)
{
    // A null ref appends at the end. Otherwise ref must already be a child of parent, because only
    // its prevSibling and parent->firstChild are rewritten.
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

void kv_unlink(IXML_Node *node)
{
    // A node with no previous sibling is treated as the first child only when parent->firstChild
    // agrees. The node is detached with all three links cleared, but it is not freed.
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

static void kv_free_attrs(IXML_Node *node)
{
    // Each attribute gets both sibling links cleared before ixmlNode_free, so the library's free
    // never follows the attribute chain.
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

void kv_free_tree(IXML_Node *node)
{
    if (node == nullptr)
        return;
    // Frees bottom-up without recursion: it descends to a leaf, frees it, promotes the leaf's next
    // sibling to first child, and climbs to the parent once no sibling is left. Example: with root
    // R and children A and B, A is freed, B becomes R's first child, B is freed, and R, now
    // childless, is freed last.
    IXML_Node *cur = node;
    for (;;) {
        while (cur->firstChild != nullptr)
            cur = cur->firstChild;
        /* cur has no children left: free it, then go on with its next sibling
         * or, when it was the last, with its parent. */
        kv_free_attrs(cur);
        if (cur == node) {
            // The siblings of node are never visited, and its former neighbours or parent are not
            // updated, so a linked node should be unlinked first.
            cur->nextSibling = nullptr;
            cur->prevSibling = nullptr;
            cur->parentNode = nullptr;
            ixmlNode_free(cur);
            return;
        }
        IXML_Node *parent = cur->parentNode;
        IXML_Node *next = cur->nextSibling;
        // cur is always its parent's first child here, because descent follows only firstChild and
        // each freed child is replaced by its next sibling.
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

void kv_free_doc(IXML_Document *doc)
{
    if (doc != nullptr)
        kv_free_tree(&doc->n);
}

extern "C" KVCFG_API void ixmlDocument_free_KV(IXML_Document *doc) { kv_free_doc(doc); }

IXML_Node *kv_root_element(IXML_Document *doc)
{
    if (doc == nullptr)
        return nullptr;
    // Comments and processing instructions before the root are skipped. The result is null for a
    // null document or one with no element child.
    for (IXML_Node *n = doc->n.firstChild; n != nullptr; n = n->nextSibling)
        if (n->nodeType == eELEMENT_NODE)
            return n;
    return nullptr;
}

IXML_Node *kv_first_content(IXML_Document *doc)
{
    if (doc == nullptr)
        return nullptr;
    IXML_Node *n = doc->n.firstChild;
    // The result may be a comment or the root element, whichever comes first after the leading
    // processing instructions.
    while (n != nullptr && n->nodeType == ePROCESSING_INSTRUCTION_NODE)
        n = n->nextSibling;
    return n;
}

IXML_Node *kv_new_element(IXML_Document *doc, const char *name)
{
    IXML_Element *el = nullptr;
    if (ixmlDocument_createElementEx(doc, const_cast<char *>(name), &el) != IXML_SUCCESS)
        return nullptr;
    return &el->n;
}

IXML_Document *kv_new_cfg_document(void)
{
    IXML_Document *doc = nullptr;
    if (ixmlCreateDocumentEx_KV(&doc) != IXML_SUCCESS)
        return nullptr;
    // If the root cannot be made, the half-built document is freed so the caller sees only null.
    IXML_Node *root = kv_new_element(doc, KVCFG_DEFAULT_ROOT);
    if (root == nullptr) {
        kv_free_doc(doc);
        return nullptr;
    }
    kv_link_last(&doc->n, root);
    return doc;
}

/* Adds an attribute at the end of the element's chain; ixml codes. */
int kv_add_attr(IXML_Document *doc, IXML_Node *el, IXML_Node **tail, const char *name,
                const char *value)
{
    // *tail is the caller's cursor to the last attribute, so repeated calls append in constant
    // time. A null *tail makes the new attribute firstAttr, so it must be null only when el has no
    // attributes yet.
    IXML_Attr *attr = nullptr;
    int rc = ixmlDocument_createAttributeEx(doc, const_cast<char *>(name), &attr);
    if (rc != IXML_SUCCESS)
        return rc;
    rc = ixmlNode_setNodeValue(&attr->n, value);
    if (rc != IXML_SUCCESS) {
        // The attribute is not linked yet, so it is freed alone.
        ixmlAttr_free(attr);
        return rc;
    }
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

int kv_set_attr(IXML_Document *doc, IXML_Node *el, const char *name, const char *value)
{
    if (name == nullptr || !kv_valid_name(name))
        return IXML_INVALID_CHARACTER_ERR;
    IXML_Node *tail = nullptr;
    // An attribute that already has the name keeps its place and takes the new value. Otherwise
    // the walk leaves tail on the last attribute: with a and b present, setting c gives tail = b
    // and c is appended after b.
    for (IXML_Node *a = el->firstAttr; a != nullptr; a = a->nextSibling) {
        if (a->nodeName != nullptr && strcmp(a->nodeName, name) == 0)
            return ixmlNode_setNodeValue(a, value);
        tail = a;
    }
    return kv_add_attr(doc, el, &tail, name, value);
}

static int kv_dup_field(DOMString *dst, const char *src)
{
    // A null source leaves *dst untouched and counts as success.
    if (src == nullptr)
        return IXML_SUCCESS;
    *dst = strdup(src);
    return *dst != nullptr ? IXML_SUCCESS : IXML_INSUFFICIENT_MEMORY;
}

IXML_Node *kv_new_pi(IXML_Document *doc, const char *name, const char *value)
{
    IXML_Node *n = static_cast<IXML_Node *>(malloc(sizeof(IXML_Node)));
    if (n == nullptr)
        return nullptr;
    // The record is zeroed so that unset names, links and attribute chains read as null. On a
    // failed string copy, the partly filled node is handed to ixmlNode_free.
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

IXML_Node *kv_clone_tree(IXML_Node *src, IXML_Document *doc)
{
    // Recursion goes only into children, costing one stack level per level of depth; siblings are
    // copied by the loop. The copy belongs to doc and has no parent.
    if (src == nullptr || doc == nullptr)
        return nullptr;
    IXML_Node *copy = nullptr;
    // A missing value is cloned as an empty string for text, CDATA and comment nodes.
    const char *value = src->nodeValue != nullptr ? src->nodeValue : "";
    switch (src->nodeType) {
    case eELEMENT_NODE: {
        copy = kv_new_element(doc, src->nodeName);
        if (copy == nullptr)
            return nullptr;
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
        for (IXML_Node *c = src->firstChild; c != nullptr; c = c->nextSibling) {
            IXML_Node *cc = kv_clone_tree(c, doc);
            if (cc == nullptr) {
                // Freeing copy also frees the children cloned so far, since they are already
                // linked below it.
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
        // The raw value is passed on, so a null data part stays null in the copy.
        return kv_new_pi(doc, src->nodeName, src->nodeValue);
    // Other node kinds yield null, which makes the clone of any element containing them fail as a
    // whole.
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

extern "C" KVCFG_API void ixmlComment_init(IXML_Node *node)
{
    if (node != nullptr)
        memset(node, 0, sizeof(*node));
}

extern "C" KVCFG_API void ixmlComment_free(IXML_Node *node)
{
    if (node != nullptr)
        kv_free_tree(node);
}

extern "C" KVCFG_API int ixmlDocument_createCommentNodeEx_KV(IXML_Document *doc, const char *text,
                                                             IXML_Node **node)
{
    if (doc == nullptr || text == nullptr || node == nullptr)
        return IXML_INVALID_PARAMETER;
    *node = nullptr;
    // nodeName stays null. The text is copied, so the caller keeps ownership of text.
    IXML_Node *n = static_cast<IXML_Node *>(malloc(sizeof(IXML_Node)));
    if (n == nullptr)
        return IXML_INSUFFICIENT_MEMORY;
    ixmlComment_init(n);
    n->nodeType = eCOMMENT_NODE;
    n->ownerDocument = doc;
    n->nodeValue = strdup(text);
    if (n->nodeValue == nullptr) {
        // Only the record and no string is held at this point, so plain free is enough.
        free(n);
        return IXML_INSUFFICIENT_MEMORY;
    }
    *node = n;
    return IXML_SUCCESS;
}

extern "C" KVCFG_API int ixmlNode_removeNode_KV(IXML_Node *node)
{
    if (node == nullptr)
        return IXML_INVALID_PARAMETER;
    // An attribute is detached from its owner element; any other node is detached from its parent
    // with its subtree. The detached node is freed either way.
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
    // A node without a parent is passed with a null parent; the library's return code then decides
    // the result.
    int rc = ixmlNode_removeChild(node->parentNode, node, &removed);
    if (rc != IXML_SUCCESS)
        return rc;
    kv_free_tree(removed);
    return IXML_SUCCESS;
}

/* Appends a node to a list given by its head, filling an empty head cell. */
static int kv_list_append(IXML_NodeList **head, IXML_NodeList **tail, IXML_Node *node)
{
    // A head cell with a null item is filled in place rather than adding a second cell.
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
    if (*head == nullptr) {
        *head = cell;
    } else {
        // tail only shortens the walk; the loop still advances to the real end, so a tail left
        // behind by earlier appends still lands correctly.
        IXML_NodeList *t = *tail != nullptr ? *tail : *head;
        while (t->next != nullptr)
            t = t->next;
        t->next = cell;
    }
    *tail = cell;
    return IXML_SUCCESS;
}

extern "C" KVCFG_API void ixmlNode_getChildsByTagNameRecursive_KV(IXML_Node *first,
                                                                  const char *name,
                                                                  IXML_NodeList **list)
{
    if (name == nullptr || list == nullptr)
        return;
    // Only first and the siblings after it are scanned, one level deep. A name of "*" matches
    // every element that has a name.
    bool all = strcmp(name, "*") == 0;
    // Because tail starts null, the first append walks any cells already in *list, and later
    // appends add at the end.
    IXML_NodeList *tail = nullptr;
    for (IXML_Node *n = first; n != nullptr; n = n->nextSibling) {
        if (n->nodeType != eELEMENT_NODE || n->nodeName == nullptr)
            continue;
        if (all || strcmp(n->nodeName, name) == 0) {
            // On an allocation failure, the list keeps the matches found so far.
            if (kv_list_append(list, &tail, n) != IXML_SUCCESS)
                return;
        }
    }
}

extern "C" KVCFG_API IXML_NodeList *ixmlNode_getChildsByTagName_KV(IXML_Node *node,
                                                                   const char *name)
{
    if (node == nullptr || name == nullptr)
        return nullptr;
    IXML_NodeList *list = nullptr;
    // The result is null when no child matches. Any cells returned belong to the caller.
    ixmlNode_getChildsByTagNameRecursive_KV(node->firstChild, name, &list);
    return list;
}
