/* The contract of a daemon module: the operations table it hands out through its
 * exported get_kesp_operations(). */
#ifndef KESP_MODULE_H
#define KESP_MODULE_H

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

KESP_C_END

#endif
