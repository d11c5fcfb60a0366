/* Helpers shared by the parts of libkvcfg; not installed. */
#ifndef KVCFG_INTERNAL_H
#define KVCFG_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <syslog.h>

#include "kvcfg/kvcfg.h"

/* The name every log line carries in its first "%s". */
#define KVCFG_LOG_NAME "libkvcfg"
#define KVCFG_LOG(...) syslog(LOG_ERR, __VA_ARGS__)

/* Deepest element nesting the parsers accept. ixml's own tree walkers recurse,
 * so documents are kept well within what the stack allows. */
constexpr int KVCFG_MAX_DEPTH = 256;
/* Default root element and the path prefix that goes with it. */
constexpr const char KVCFG_DEFAULT_ROOT[] = "cfg";
constexpr const char KVCFG_DEFAULT_PREFIX[] = "/cfg/";
/* Longest root prefix kvcfg_set_xroot keeps, without its NUL. */
constexpr size_t KVCFG_PREFIX_MAX = 255;
/* Suffix of backup files. */
constexpr const char KVCFG_BAK_SUFFIX[] = ".bak";
/* Suffixes of the journal of a rewrite, and of the name it is written as first. */
constexpr const char KVCFG_JOURNAL_SUFFIX[] = ".journal";
constexpr const char KVCFG_JOURNAL_TMP_SUFFIX[] = ".journal.tmp";
/* Longest symbolic-link target read when naming a backup (buffer of 1024). */
constexpr size_t KVCFG_LINK_BUF = 1024;
/* Mode of a backup whose original's mode is unknown. */
constexpr unsigned KVCFG_BAK_DEFAULT_MODE = 0600;

/* Longest full path (root prefix and caller's path) the path operations take. */
constexpr size_t KVCFG_PATH_MAX = 1022;
/* Predicate entries read per path step; later ones are ignored. */
constexpr int KVCFG_PATH_MAX_ENTRIES = 256;

/* ---- kvcfg_xml_node.cpp ---- */

/* Frees a node with its attributes and descendants (not its siblings) without
 * recursion. The node must already be unlinked from its parent. */
void kv_free_tree(IXML_Node *node);
/* Frees a whole document (NULL is fine). */
void kv_free_doc(IXML_Document *doc);
/* Deep copy of an element, text, CDATA, comment or processing-instruction node,
 * owned by `doc` on every level; NULL on failure. */
IXML_Node *kv_clone_tree(IXML_Node *src, IXML_Document *doc);
/* Links `child` (unattached) as the last child of `parent`, any parent kind. */
void kv_link_last(IXML_Node *parent, IXML_Node *child);
/* Links `child` (unattached) before `ref`, a child of `parent`. */
void kv_link_before(IXML_Node *parent, IXML_Node *child, IXML_Node *ref);
/* Unlinks a child node from its parent (no free). */
void kv_unlink(IXML_Node *node);
/* First element child of the document, or NULL. */
IXML_Node *kv_root_element(IXML_Document *doc);
/* Creates the element `name` owned by doc; NULL on failure. */
IXML_Node *kv_new_element(IXML_Document *doc, const char *name);
/* A new document with the single root element "cfg"; NULL on failure. */
IXML_Document *kv_new_cfg_document(void);
/* Adds the attribute name="value" at the end of the element's chain, whose last
 * attribute so far is *tail (NULL for none); ixml codes. */
int kv_add_attr(IXML_Document *doc, IXML_Node *el, IXML_Node **tail, const char *name,
                const char *value);

/* Sets attribute `name` of the element to `value`: the attribute of that name is
 * changed, or a new one is added last. It takes every name the text parser reads
 * (kv_valid_name), where ixml's own setter refuses some (non-ASCII letters), so
 * that what loads from text can also be built; ixml codes. */
int kv_set_attr(IXML_Document *doc, IXML_Node *el, const char *name, const char *value);

/* A new processing-instruction node owned by doc (not linked); NULL on failure. */
IXML_Node *kv_new_pi(IXML_Document *doc, const char *name, const char *value);
/* First child of the document that is not a processing instruction: the root
 * element, or a comment before it. */
IXML_Node *kv_first_content(IXML_Document *doc);

/* ---- kvcfg_xml_parse.cpp ---- */

/* What the text parser reads back: a text of XML characters in valid UTF-8, and
 * an XML name. Trees built from other input (binary forms, paths) are checked with
 * these so that a saved document always loads again. */
bool kv_valid_text(const char *s);
bool kv_valid_name(const char *s);

/* Parses `len` bytes of XML text (which need not be NUL-terminated). Text must be
 * UTF-8, or plain ASCII under a declaration of another encoding; a document in
 * another encoding is refused with a log line naming it. Every other refusal is
 * logged too, with `what` (a file's name; NULL: "XML text"), the line and the
 * reason. */
int kv_parse(const char *text, size_t len, IXML_Document **doc, const char *what = nullptr);
/* Where the value of the encoding="..." pseudo-attribute sits in the text of an
 * XML declaration (the document node's value): false when there is none. */
bool kv_decl_encoding(const char *decl, size_t *at, size_t *len);
/* True for the names of UTF-8 ("UTF-8", "utf8", any case). */
bool kv_is_utf8_name(const char *name, size_t len);

#include <string>

/* ---- kvcfg_path.cpp ---- */

/* The handle's root prefix, "/cfg/" when none is set. */
const char *kv_prefix(kvcfg_t *cfg);
/* Prefix + path into `out`; false when longer than KVCFG_PATH_MAX. */
bool kv_full_path(kvcfg_t *cfg, const char *path, std::string &out);
/* Resolves a full path from the document node; `complete` tells whether every
 * step matched. The list (never empty unless out of memory) is the caller's. */
IXML_NodeList *kv_resolve(IXML_Document *doc, const std::string &full, bool *complete);
void kv_list_free(IXML_NodeList *list);
/* Makes the path below the root prefix when missing: 0 made, -5 present, else a
 * code. With `want`, the nodes at the path are handed back. */
int kv_ensure(kvcfg_t *cfg, const char *path, IXML_NodeList **want);

/* ---- kvcfg_doc.cpp ---- */

/* Backup names and writing, shared by the text and binary saves. */
char *kv_backup_name(const char *path);
int kv_write_backup(const char *name, const char *data, size_t len, mode_t mode,
                    const char **step);

#endif /* KVCFG_INTERNAL_H */
