/* The process-wide event context: thread pools, the main loop's queue, the pause
 * gate and the counters, plus the framework settings the daemon program sets. */
#ifndef KESP_CTX_H
#define KESP_CTX_H

#include <glib.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

/* Send flags chosen by the sender of an asynchronous event. */
#define KESP_SEND_FLAG_DROPPABLE 0x2u
#define KESP_SEND_FLAG_ONE_THREAD 0x4u /* mode 1: one-thread pool */
#define KESP_SEND_FLAG_SECOND 0x8u     /* mode 1: second pool; mode 2: common pool */
#define KESP_SEND_FLAG_PROCESS 0x10u   /* mode 2: process pool */
#define KESP_SEND_FLAG_FILE 0x20u      /* mode 2: file pool */
#define KESP_SEND_POOL_MASK 0x3cu

/* Module ID of the daemon program; its events are queued for the main loop. */
#define KESP_EVENT_MAIN_ID 0x100400u

/* Pool sizes and growth of thread-pool mode 1. */
#define KESP_POOL_STEP 8
#define KESP_FIRST_POOL_MIN 8
#define KESP_FIRST_POOL_MAX 64
#define KESP_SECOND_POOL_MIN 8
#define KESP_SECOND_POOL_MAX 32

/* Sequence numbers a sending thread reserves at a time. */
#define KESP_SEQ_BLOCK 64

/* Index of each pool's wait statistics. */
enum kesp_pool_index {
    KESP_POOL_SECOND = 0,
    KESP_POOL_FIRST = 1,
    KESP_POOL_ONE_THREAD = 2,
    KESP_POOL_COMMON = 3,
    KESP_POOL_PROCESS = 4,
    KESP_POOL_FILE = 5,
    KESP_POOL_COUNT = 6
};

typedef struct _kesp_wait_stat {
    uint64_t events;  /* events handled from this pool */
    uint64_t wait_us; /* total queue wait in microseconds */
} kesp_wait_stat;

typedef struct _kesp_ctx {
    uint32_t running; /* 1 while event handling runs, 0 while paused */
    pthread_mutex_t pause_mutex;
    pthread_cond_t pause_cond;
    GThreadPool *first_pool;  /* mode 1 only */
    GThreadPool *second_pool; /* mode 1 only */
    GThreadPool *one_thread_pool;
    GAsyncQueue *core_queue; /* events whose target is the daemon program */
    /* Last sequence number reserved. Each sending thread reserves a block of
     * KESP_SEQ_BLOCK numbers with one atomic add and hands them out in order, so
     * numbers stay unique within the 16-bit window and increase per sender. */
    uint16_t seq;
    pthread_mutex_t counters_mutex; /* kept for the layout; the counters are atomic */
    GHashTable *destructors;
    pthread_mutex_t destructors_mutex;
    /* Not kept: events in flight are counted per thread, read kesp_ctx_in_flight(). */
    int32_t in_flight_unused;
    uint32_t dropped;
    kesp_wait_stat wait[KESP_POOL_COUNT];
    GThreadPool *process_pool; /* mode 2 only */
    GThreadPool *file_pool;    /* mode 2 only */
    GThreadPool *common_pool;  /* mode 2 only */
} kesp_ctx;

/* Settings written by the daemon program before the context is created. */
KESP_API extern int kesp_max_event;
KESP_API extern int kesp_thread_pool_mode;
KESP_API extern int kesp_thread_pool_mode_ini;
KESP_API extern int kesp_sync_process_tp_cnt;
KESP_API extern int kesp_sync_file_tp_cnt;
KESP_API extern int kesp_async_common_tp_cnt;
KESP_API extern int kesp_mem_limit;
KESP_API extern uint64_t kesp_started_time_us;
KESP_API extern int kesp_running_on_zvva;
KESP_API extern int kesp_fips_mode_on;

KESP_API struct _kesp_ctx *init_kesp_ctx(void);
KESP_API struct _kesp_ctx *get_kesp_ctx(void);

/* Events sent and not yet handled (their counts are kept per thread and summed here). */
KESP_API int32_t kesp_ctx_in_flight(void);
/* For a sender that has not made its event yet: when an asynchronous send with these
 * flags would be dropped now (droppable, and the in-flight limit reached), counts it as
 * sent and dropped, as the send would have, and returns 1; the caller then frees the
 * payload it holds and makes no event. 0 otherwise. */
KESP_API int kesp_ctx_drop_before_send(uint32_t send_flags);
/* Events sent since the process began, dropped ones included. */
KESP_API uint64_t kesp_ctx_events_sent(void);

KESP_API int send_kesp_event_sync(struct _kesp_event *event);
KESP_API int send_kesp_event_async(struct _kesp_event *event);
KESP_API void kesp_event_handler(void *event, void *user_data);

KESP_API int kesp_event_thread_stop(void);
KESP_API int kesp_event_thread_resume(void);

/* 0 at the minimum, 1 grown, 2 shrunk, 3 already at the maximum. */
KESP_API int kesp_thread_pool_adjust(GThreadPool *pool, int minimum, int maximum);

KESP_API int kesp_thread_pool_mode_valid(int mode);
KESP_API int kesp_thread_pool_mode_set(int mode);
KESP_API int kesp_thread_pool_mode_get_from_config(void);
KESP_API void kesp_thread_pool_mode_set_default(void);
KESP_API int kesp_thread_pool_mode_changed(int mode);

/* Name of the thread-pool mode file in the working folder. */
#define KESP_THREAD_POOL_MODE_FILE "./zozedeze.xml"

KESP_API int kesp_gen_cmdline(char *buffer, uint64_t size, const char *directory,
                              const char *file_name, const char *const *arguments,
                              const char *tail);
KESP_API int escape_snprintf(char *buffer, size_t size, const char *text);

KESP_C_END

#endif
