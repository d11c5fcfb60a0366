/* The contract of a daemon module: the operations table it hands out through its
 * exported get_kesp_operations(), and the context check its slot functions share.
 * src/Modules/README.md describes the shape of a module. */
#ifndef KESP_MODULE_H
#define KESP_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

typedef struct _kesp_module_ope {
    /* 0: builds the module context from its argument text; null = failure */
    void *(*init)(const char *args);
    /* 1: frees the context; called at unload after notify_stop and stop */
    void (*destroy)(void *ctx);
    /* 2: 0 = started */
    int (*start)(void *ctx);
    /* 3: stops a started module; result unused */
    int (*stop)(void *ctx);
    /* 4: the module's own ID; never called by the manager */
    uint32_t (*interested_event)(void *ctx);
    /* 5: handles one event; may hand a result back through the out-parameters */
    int (*receive_event)(void *ctx, struct _kesp_event *event, void **result,
                         unsigned long *result_size);
    /* 6: the module's ID; must be present */
    uint32_t (*module_id)(void);
    /* 7: may be null; never called by the manager */
    void (*crash)(void *ctx);
    /* 8: may be null; tells a started module that stop follows */
    void (*notify_stop)(void *ctx);
} kesp_module_ope;

typedef struct _kesp_module_ope *(*get_kesp_operations_func)(void);

/* Name of the entry every module library exports. */
#define KESP_MODULE_ENTRY "get_kesp_operations"

/* The context check at the top of a slot function: 1 when ctx is set. A null ctx gives
 * 0 and, when tag is set, the line "<tag> Can not find module ctx" at severity 3 in the
 * daemon's log frame, with src, line and func as the frame's file label, line and
 * function. Slots call it through the macros below, which fill in line and func. */
KESP_API int kesp_module_ctx_check(const void *ctx, const char *tag, const char *src, int line,
                                   const char *func);

/* Keeps the loaded shared object that holds address mapped for the rest of the process
 * (a later dlclose leaves it in place): for a module whose thread, hung in a call, may
 * still run its code after the module is unloaded. 0, or -1 when no loaded object holds
 * address or it cannot be kept.
 * A pinned module's next load (dlopen of the same path) gets the same mapped object
 * back: its static and global data are not made anew, and are shared with the late
 * thread still inside it, so init must set them afresh and take care not to free what
 * that thread may still use. */
KESP_API int kesp_module_pin(const void *address);

KESP_C_END

/* KESP_MODULE_CTX_OK(ctx, "[TAG]", src): true when ctx is set; otherwise logs the
 * missing context with the module's tag, its file label src and the slot's line and
 * name. */
#define KESP_MODULE_CTX_OK(ctx, tag, src) \
    (kesp_module_ctx_check((ctx), (tag), (src), __LINE__, __func__) != 0)
/* The same check without a log line, for a module whose slots pass over a missing
 * context quietly. */
#define KESP_MODULE_CTX_SET(ctx) (kesp_module_ctx_check((ctx), NULL, NULL, 0, NULL) != 0)

#endif
