/* The event record shared by every daemon module, and its life cycle. */
#ifndef KESP_EVENT_H
#define KESP_EVENT_H

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

typedef void (*kesp_free_func)(void *);

/* Field order is shared with modules built outside this tree: do not reorder. */
typedef struct _kesp_event {
    uint32_t target_module_id;   /* receiver's module ID (event class) */
    uint32_t source_module_id;   /* informational; nobody routes by it */
    uint32_t event_type;         /* target class + small number, or a common type */
    kesp_free_func payload_free; /* null: plain free */
    void *payload;
    uint64_t payload_size;
    kesp_free_func result_free; /* null: plain free */
    void *result;
    uint64_t result_size;
    uint16_t seq;  /* set by every send */
    sem_t sem1;    /* created and destroyed only, never used here */
    sem_t sem2;
    int32_t ref_count;       /* changed only by compare-and-swap */
    uint32_t sync;           /* 1 after send_kesp_event_sync, 0 after the async send */
    uint32_t reserved;       /* 100 after allocation */
    uint32_t send_flags;     /* KESP_SEND_FLAG_* */
    uint32_t dispatch_flags; /* verdict bits written by the event dispatcher */
    uint64_t send_time_ns;
    uint64_t handle_time_ns;
} kesp_event;

/* One entry of the event destructor registry. */
typedef struct _kesp_event_destructor {
    uint32_t key;
    kesp_free_func first;
    kesp_free_func second;
} kesp_event_destructor;

KESP_API struct _kesp_event *kesp_event_alloc(uint64_t size);
KESP_API struct _kesp_event *kesp_event_retain(struct _kesp_event *event);
/* 1 while references remain, 0 after the record and what it owns were freed. */
KESP_API int kesp_event_release(struct _kesp_event *event);

KESP_API int set_kesp_event_destructor(uint32_t key, kesp_free_func first, kesp_free_func second);
KESP_API kesp_event_destructor *get_kesp_event_destructor(uint32_t key);
KESP_API int clear_kesp_event_destructor(uint32_t key);

KESP_C_END

#endif
