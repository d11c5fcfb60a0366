/*
 * ixml document model as libkvcfg uses it, plus the library's own additions
 * (comment-keeping parser, tab-indenting printers, node helpers), exported under
 * ixml-style names with the suffix _KV.
 *
 * Always include ixml through this header: Debian's libixml is built with script
 * support, which adds a custom-tag slot to every node record, while the installed
 * ixml.h only declares that slot when IXML_HAVE_SCRIPTSUPPORT is defined. Without
 * the define the records seen by the caller are shorter than the library's, and
 * fields after the node header (an element's tagName, an attribute's owner) are
 * read at the wrong offsets.
 */
#ifndef KVCFG_IXML_H
#define KVCFG_IXML_H

#ifndef IXML_HAVE_SCRIPTSUPPORT
#define IXML_HAVE_SCRIPTSUPPORT 1
#endif
#include <ixml.h>

#include <stddef.h>

#define KVCFG_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Growing text buffer the printers write into. The text is always NUL-terminated
 * once anything was written; `buf` is released with ixmlFreeDOMString or free. */
typedef struct kvcfg_membuf {
    char *buf;
    size_t length;
    size_t capacity;
} kvcfg_membuf;

KVCFG_API void kvcfg_membuf_init(kvcfg_membuf *mb);
KVCFG_API void kvcfg_membuf_destroy(kvcfg_membuf *mb);
/* 0, or IXML_INSUFFICIENT_MEMORY. */
KVCFG_API int kvcfg_membuf_append(kvcfg_membuf *mb, const char *data, size_t len);
KVCFG_API int kvcfg_membuf_append_str(kvcfg_membuf *mb, const char *s);

/* Document creation and parsing. Results are ixml codes. Line ends and attribute
 * values are read as XML reads them (CR LF and CR are LF; a tab or line end written
 * as itself in an attribute value is a blank); a refused text is logged with its
 * line and the reason. */
KVCFG_API int ixmlCreateDocumentEx_KV(IXML_Document **doc);
KVCFG_API int ixmlParseBufferEx_KV(const char *buffer, IXML_Document **doc);
KVCFG_API int ixmlLoadDocumentEx_KV(const char *xmlFile, IXML_Document **doc);
/* from_file: 1 reads the file named by `src`, 0 parses `src` as text. */
KVCFG_API int Parser_LoadDocument_KV(IXML_Document **doc, const char *src, int from_file);
/* Frees a document of the loaders above (NULL is fine) without recursion: libixml's
 * own ixmlDocument_free recurses once per sibling and child, and a document of many
 * siblings (a million elements or comments) overflows the stack with it. */
KVCFG_API void ixmlDocument_free_KV(IXML_Document *doc);

/* Comments: type-8 nodes without a name; the value is the text between the
 * comment delimiters. The new node is not attached. */
KVCFG_API int ixmlDocument_createCommentNodeEx_KV(IXML_Document *doc, const char *text,
                                                  IXML_Node **node);
KVCFG_API void ixmlComment_init(IXML_Node *node);
KVCFG_API void ixmlComment_free(IXML_Node *node);

/* Unlinks the node (an attribute from its element, anything else from its
 * parent) and frees it with its subtree. */
KVCFG_API int ixmlNode_removeNode_KV(IXML_Node *node);

/* New list of the node's element children named `name` ("*": all of them);
 * NULL when there is none. Free with ixmlNodeList_free. */
KVCFG_API IXML_NodeList *ixmlNode_getChildsByTagName_KV(IXML_Node *node, const char *name);
/* Adds the matching elements of the sibling chain that starts at `first`. */
KVCFG_API void ixmlNode_getChildsByTagNameRecursive_KV(IXML_Node *first, const char *name,
                                                       IXML_NodeList **list);

/* Printers. Returned texts are freed with ixmlFreeDOMString. */
KVCFG_API DOMString ixmlPrintNode_KV(IXML_Node *node);
KVCFG_API int ixmlPrintDomTree_KV(IXML_Node *node, kvcfg_membuf *buf);
KVCFG_API int ixmlPrintDomTreeRecursive_KV(IXML_Node *node, kvcfg_membuf *buf, int depth);
KVCFG_API DOMString ixmlNodetoString_KV(IXML_Node *node);
KVCFG_API int ixmlDomTreetoString_KV(IXML_Node *node, kvcfg_membuf *buf);

/* Path engine (the language is described in kvcfg.h). parsePath resolves `path`
 * (cut in place) from `start` as far as it matches: the list reached (at least
 * the start node), *rest at the first step that matched nothing or at the empty
 * end. pathMakeNode builds the missing rest as a detached chain of elements. */
KVCFG_API IXML_NodeList *ixmlNode_parsePath_KV(IXML_Node *start, char *path, char **rest);
KVCFG_API IXML_Node *ixmlNode_pathMakeNode_KV(IXML_Document *doc, IXML_NodeList *list,
                                              char *rest, IXML_Node **deepest);

#ifdef __cplusplus
}
#endif

#endif /* KVCFG_IXML_H */
