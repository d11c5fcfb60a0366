/*
 * libkvcfg: an XML configuration document bound to a file, with record locking,
 * a backup copy and rollback.
 *
 * Results: 0 on success, else one of the negative codes below.
 *   -1  missing argument or unusable handle; failure of open, flush or close
 *   -2  path too long or out of memory; rollback: no usable backup
 *   -3  not found; rollback: the file cannot be rewritten
 *   -4  a node of the wrong kind, or a path that cannot be built
 *   -5  the path already exists, nothing was created
 *   -6  a DOM operation failed (parse, print, append, set attribute)
 * Errors are written to the system log at LOG_ERR; the library never calls openlog.
 */
#ifndef KVCFG_H
#define KVCFG_H

#include <stdint.h>
#include <stdio.h>

#include "kvcfg/kvcfg_ixml.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KVCFG_OK = 0,
    KVCFG_ERR_ARG = -1,
    KVCFG_ERR_NOMEM = -2,
    KVCFG_ERR_NOTFOUND = -3,
    KVCFG_ERR_KIND = -4,
    KVCFG_ERR_EXISTS = -5,
    KVCFG_ERR_DOM = -6,
};

/* Open types. Any value other than 1 and 2 behaves as read-only. */
enum {
    KVCFG_OPEN_READONLY = 0,  /* loaded under a read lock, then closed */
    KVCFG_OPEN_BACKUP = 1,    /* kept open under a write lock; "<path>.bak" holds the document as loaded */
    KVCFG_OPEN_NOBACKUP = 2,  /* kept open under a write lock; empty file or no path: new document */
};

/* Change callback operations. */
enum {
    KVCFG_HOOK_ADDED = 0,
    KVCFG_HOOK_CHANGED = 1,
    KVCFG_HOOK_DELETED = 2,
    KVCFG_HOOK_MISSING = 3,
};

/* Flags of the content operations. */
enum {
    KVCFG_CONTENT_NO_MKPATH = 1,        /* set/add content: do not make a missing path */
    KVCFG_MIGRATE_NEED_PREFIX = 1,      /* migrate: the prefix must exist already */
    KVCFG_MIGRATE_REPORT_MISSING = 2,   /* migrate: report missing paths instead of making them */
};

struct kvcfg_s;
typedef struct kvcfg_s kvcfg_t;

/* fn(handle, operation, path below the root element, old value or NULL) */
typedef void (*kvcfg_hook_fn)(kvcfg_t *cfg, int op, const char *path, const char *old_value);

/* The handle. Fields in this order; callers treat it as read-only. */
struct kvcfg_s {
    int locked;             /* 1 while a record lock is held on `fp` */
    uint32_t type;          /* open type given to kvcfg_open */
    char *path;             /* copy of the opened path, NULL for an in-memory document */
    FILE *fp;               /* open stream, NULL when none is kept */
    IXML_Document *doc;     /* the document */
    int dirty;              /* set by every change and by kvcfg_load; cleared by rollback */
    int flushed;            /* set by a flush that wrote the document; cleared by rollback */
    kvcfg_hook_fn hook;     /* change callback, or NULL */
    char *prefix;           /* "/<root>/" when the root element is not "cfg", else NULL */
    int prefix_len;
};

/* A flush or rollback rewrites the file in place (its record locks stay valid) after
 * writing the new text to "<path>.journal" beside it; the journal is removed once
 * the file holds the text. A process killed in between leaves the journal, and the
 * next open takes the document from it (a writer's open also repairs the file). */
KVCFG_API kvcfg_t *kvcfg_open(const char *path, int type);
KVCFG_API int kvcfg_close(kvcfg_t *cfg);
KVCFG_API int kvcfg_flush(kvcfg_t *cfg);
KVCFG_API int kvcfg_rollback(kvcfg_t *cfg);
KVCFG_API int kvcfg_load(kvcfg_t *cfg, const char *xml);
KVCFG_API int kvcfg_set_xroot(kvcfg_t *cfg, const char *name);
/* The document as XML text; free with ixmlFreeDOMString. NULL for no handle. */
KVCFG_API DOMString kvcfg_print(kvcfg_t *cfg);
/* Writes the printed document and its terminating NUL to fd. */
KVCFG_API int kvcfg_dump(kvcfg_t *cfg, int fd);

/*
 * Paths, relative to the root element: steps separated by '/', each a name, '*'
 * or (last) '@attr', with predicates: [n] (position from 0, base by prefix),
 * [last()], [name] and name[...] child tests, [@a], [@*], and comparisons
 * [@a=v] [@a!=v] [@a>=v] [@a>v] [@a<=v] [@a<v] with "text", integers (base 0)
 * and doubles (1.5, 5U). At most 256 predicate entries per step; prefix and
 * path together at most 1022 characters.
 * Values stored by kvcfg_add and kvcfg_set must be XML text in UTF-8 (no control
 * characters but tab, line feed and carriage return); others are refused with
 * -6 and the document is left unchanged.
 */
KVCFG_API int kvcfg_mkpath(kvcfg_t *cfg, const char *path);
KVCFG_API int kvcfg_add(kvcfg_t *cfg, const char *subpath, const char *value, const char *base);
KVCFG_API int kvcfg_set(kvcfg_t *cfg, const char *value, const char *path);
/* Value at index (into the document, valid until the next change), the number of
 * nodes found (no value), or deletion of every node found (del). */
KVCFG_API int kvcfg_path_get(kvcfg_t *cfg, const char **value, int index, int del,
                             const char *path);
KVCFG_API int kvcfg_get(kvcfg_t *cfg, const char **value, int index, const char *path);
KVCFG_API int kvcfg_cnt(kvcfg_t *cfg, const char *path);
KVCFG_API int kvcfg_del(kvcfg_t *cfg, const char *path);

/* Binary form. Record kinds: "XML", "Attr_List", "XML_List", then "Invalid". */
KVCFG_API extern const char *const complex_type_string[];
/* *buf is the caller's (free). */
KVCFG_API int kvcfg_xml_to_buf(kvcfg_t *cfg, void **buf, uint32_t *len);
KVCFG_API int kvcfg_buf_to_xml(kvcfg_t *cfg, const void *buf, int length);
KVCFG_API int kvcfg_save_to_binfp(kvcfg_t *cfg, const char *path, FILE *fp);
KVCFG_API int kvcfg_save_to_bin(kvcfg_t *cfg, const char *path);
KVCFG_API int kvcfg_load_from_binfp(kvcfg_t *cfg, FILE *fp);
KVCFG_API int kvcfg_load_from_bin(kvcfg_t *cfg, const char *path);

/* Modules (elements named after the module) and their parameters (child
 * elements with "value" and "option" attributes). Texts point into the document.
 * The setters refuse, with -1, names that are not XML names and values or
 * options that are not XML text in UTF-8. */
KVCFG_API int kvcfg_set_param_value(kvcfg_t *cfg, const char *module, const char *param,
                                    const char *value, const char *option);
KVCFG_API const char *kvcfg_get_param_value(kvcfg_t *cfg, const char *module, const char *param,
                                            const char **option);
KVCFG_API int kvcfg_del_param(kvcfg_t *cfg, const char *module, const char *param);
KVCFG_API int kvcfg_del_module(kvcfg_t *cfg, const char *module);
KVCFG_API int kvcfg_add_param_list_value(kvcfg_t *cfg, const char *module, const char *param,
                                         const char *value, const char *option, int index);
KVCFG_API int kvcfg_set_param_list_value(kvcfg_t *cfg, const char *module, const char *param,
                                         const char *value, const char *option, int index);
KVCFG_API const char *kvcfg_get_param_list_value(kvcfg_t *cfg, const char *module,
                                                 const char *param, int index,
                                                 const char **option);
KVCFG_API int kvcfg_del_param_list_value(kvcfg_t *cfg, const char *module, const char *param,
                                         int index);
KVCFG_API int kvcfg_count_param_list(kvcfg_t *cfg, const char *module, const char *param);

/* Content copy between documents and migration. */
KVCFG_API int kvcfg_get_content(kvcfg_t *src, kvcfg_t *dst, const char *path);
KVCFG_API int kvcfg_set_content(kvcfg_t *dst, kvcfg_t *src, int flags, const char *path);
KVCFG_API int kvcfg_add_content(kvcfg_t *dst, kvcfg_t *src, int flags, const char *path);
KVCFG_API int kvcfg_migrate_content(kvcfg_t *dst, kvcfg_t *src, int flags, const char *prefix);

/* Change callback. */
KVCFG_API int kvcfg_reg_hook(kvcfg_t *cfg, kvcfg_hook_fn fn);
KVCFG_API int kvcfg_unreg_hook(kvcfg_t *cfg);
KVCFG_API int kvcfg_hook(kvcfg_t *cfg, int op, IXML_Node *node, const char *attr,
                         const char *old_value);

#ifdef __cplusplus
}
#endif

#endif /* KVCFG_H */
