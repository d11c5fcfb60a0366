/* The full-scan module's records and the functions its files share: the scan task,
 * the context with its seven lists, the backend operations table, the settings, and
 * the handlers the module shell calls.
 *
 * Lists are circular doubly linked lists with a head in the context and a link in each
 * task. The context lock guards the lists, the counters and every task field but
 * request, which the running worker reads without it (atomic accesses). */
#ifndef FULL_SCAN_H
#define FULL_SCAN_H

#include <glib.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_ioplugin.h"
#include "kespcommon/kesp_module.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kespcommon/kesp_stop_budget.h"
#include "kespcommon/kesp_stop_gate.h"

KESP_C_BEGIN

/* ---- lists ---- */

typedef struct list_head {
    struct list_head *next;
    struct list_head *prev;
} list_head;

KESP_API void list_add(list_head *node, list_head *head);      /* after the head */
KESP_API void list_add_tail(list_head *node, list_head *head); /* before the head: the tail */
KESP_API void list_del(list_head *node);                       /* links become null */
KESP_API void list_del_init(list_head *node);                  /* node becomes an empty list */
KESP_API void list_move(list_head *node, list_head *head);
KESP_API void list_move_tail(list_head *node, list_head *head);
KESP_API int list_empty(const list_head *head);
KESP_API void list_splice(list_head *list, list_head *head);
KESP_API void list_splice_init(list_head *list, list_head *head);

/* ---- settings ---- */

#define FULL_SCAN_DEFAULT_WORKERS 1
#define FULL_SCAN_MAX_WORKERS 1023 /* a count of 1024 or more is refused */
#define FULL_SCAN_DEFAULT_CHECK_VM_CONFIG 1
#define FULL_SCAN_DEFAULT_DYING_TIMEOUT 10 /* seconds */
#define FULL_SCAN_DEFAULT_RESUME_RETRY 6
#define FULL_SCAN_ARGS_MAX 512

KESP_API extern int full_scan_nr_worker;
KESP_API extern int full_scan_check_vm_config;
KESP_API extern int full_scan_dying_timeout;
KESP_API extern int full_scan_resume_retry;

/* Sets the four settings from the module's argument text ("key=value,..."); none
 * keeps the defaults. Restores the defaults first. */
void full_scan_parse_args(const char *args);

/* ---- tasks ---- */

/* List bits, in the order full_scan_find_task walks them. */
#define FULL_SCAN_PRIORITY_QUEUE 0x40u
#define FULL_SCAN_MANUAL_QUEUE 0x1u
#define FULL_SCAN_SCHEDULE_QUEUE 0x2u
#define FULL_SCAN_RUNNING_LIST 0x4u
#define FULL_SCAN_STOPPING_LIST 0x8u
#define FULL_SCAN_DYING_LIST 0x10u
#define FULL_SCAN_PENDING_LIST 0x20u
#define FULL_SCAN_ALL_LISTS 0x7fu
#define FULL_SCAN_LIVE_LISTS (FULL_SCAN_ALL_LISTS & ~FULL_SCAN_STOPPING_LIST)

/* Task states. */
#define FULL_SCAN_STATE_QUEUED 0
#define FULL_SCAN_STATE_RUNNING 1
#define FULL_SCAN_STATE_PAUSED 2
/* Answers of the query beside the states. */
#define FULL_SCAN_QUERY_STOPPING 3
#define FULL_SCAN_QUERY_NONE 4

/* Requests to the running worker. */
#define FULL_SCAN_REQ_NONE 0
#define FULL_SCAN_REQ_PAUSE 1
#define FULL_SCAN_REQ_STOP 2

/* End codes. */
#define FULL_SCAN_END_DONE 0
#define FULL_SCAN_END_STOPPED 1
#define FULL_SCAN_END_START_FAILED 2
#define FULL_SCAN_END_PAUSE_FAILED 3
#define FULL_SCAN_END_RESUME_FAILED 4
#define FULL_SCAN_END_VM_STOPPED 6
#define FULL_SCAN_END_SAVED 7
#define FULL_SCAN_END_NO_BACKEND_STOP 9

/* Scan types with a meaning of their own here. */
#define FULL_SCAN_TYPE_LOCAL 1u
#define FULL_SCAN_TYPE_PRIORITY 4u

struct kesp_full_scan_ctx;
struct kesp_full_scan_task;

typedef int (*kesp_full_scan_op_func)(struct kesp_full_scan_ctx *ctx, struct kesp_full_scan_task *task);

/* Backend operations; each answers 0 for success. */
typedef struct kesp_full_scan_op {
    kesp_full_scan_op_func init;
    kesp_full_scan_op_func start;
    kesp_full_scan_op_func stop;
    kesp_full_scan_op_func pause;
    kesp_full_scan_op_func resume;
    kesp_full_scan_op_func run; /* 0: go on; non-zero: the task ends */
    kesp_full_scan_op_func finished;
    kesp_full_scan_op_func fini;
} kesp_full_scan_op;

KESP_API extern const kesp_full_scan_op kesp_full_scan_local_op;
KESP_API extern const kesp_full_scan_op kesp_full_scan_epsec_op;

typedef struct kesp_full_scan_task {
    char vm_id[KESP_VM_ID_SIZE];
    uint64_t tick;          /* monotonic ns at the last time accounting */
    uint32_t queue_elapsed; /* seconds */
    uint32_t pause_elapsed;
    uint32_t run_elapsed;
    uint32_t profile_type; /* 1 and 2 manual, others scheduled */
    uint32_t scan_type;    /* 1 local walk, 2 AM, 3 to 6 providers; 4 priority */
    uint16_t state;        /* FULL_SCAN_STATE_* */
    uint16_t request;      /* FULL_SCAN_REQ_*; atomic accesses only */
    uint32_t counters[3];  /* files, infections, failures */
    uint32_t end_code;
    int32_t end_detail;
    const kesp_full_scan_op *op;
    void *data; /* the backend's */
    list_head link;
} kesp_full_scan_task;

typedef struct kesp_full_scan_ctx {
    uint32_t stop;      /* atomic accesses */
    uint32_t nr_worker; /* the pool's maximum */
    /* The work items executing: the stop waits for them a bounded time, and one still
     * in a backend step then (a scan engine call that did not return) frees the
     * context as the last one out, after fini. */
    kesp_stop_gate gate;
    pthread_mutex_t lock;
    pthread_cond_t task_cond;
    pthread_t dying_thread;
    int dying_started;
    pthread_cond_t dying_cond;
    uint32_t task_count;
    int32_t running;
    int32_t running_priority;
    int32_t running_manual;
    int32_t running_scheduled;
    list_head manual_queue;
    list_head schedule_queue;
    list_head running_list;
    list_head stopping_list;
    list_head dying_list;
    list_head pending_list;
    list_head priority_queue;
    GThreadPool *pool;
} kesp_full_scan_ctx;

/* How long the module's stop waits for the work items still in a backend step (the
 * local walk scans in the worker, and its engine call may never return): the module's
 * share of the stop budget (kesp_stop_budget.h). */
#define FULL_SCAN_STOP_WAIT_MS KESP_STOP_SHARE_FULL_SCAN_MS

/* Activation-state record of KESP_EVENT_COMMON_AGENT_ACTIVATION lives in
 * kespcommon/kesp_scan_payload.h (kesp_agent_activation). */

/* ---- core (tasks, queues, requests) ---- */

KESP_API int kesp_full_scan_init(uint32_t nr_worker, kesp_full_scan_ctx **out);
KESP_API void kesp_full_scan_fini(kesp_full_scan_ctx *ctx);
KESP_API int kesp_full_scan_add_task(kesp_full_scan_ctx *ctx, const char *vm_id,
                                     const kesp_scan_task_start *request);
KESP_API int kesp_full_scan_del_task(kesp_full_scan_ctx *ctx, const char *vm_id,
                                     const kesp_scan_task_stop *request);
KESP_API int kesp_full_scan_task_finished(kesp_full_scan_ctx *ctx, const char *vm_id,
                                          const kesp_scan_vm_state *report);
KESP_API int kesp_full_scan_restore_task(kesp_full_scan_ctx *ctx, const char *vm_id,
                                         const kesp_event_scan_restore *record);
KESP_API int kesp_full_scan_query_task(kesp_full_scan_ctx *ctx, const char *vm_id,
                                       uint32_t scan_type, uint32_t *profile_type);
KESP_API int kesp_full_scan_handle_set_worker(kesp_full_scan_ctx *ctx, uint32_t count);
KESP_API int kesp_full_scan_handle_stop_vm(kesp_full_scan_ctx *ctx, const char *vm_id);
KESP_API int kesp_full_scan_handle_zv_am_save(kesp_full_scan_ctx *ctx, const char *vm_id);
KESP_API int kesp_full_scan_handle_agent_activation(kesp_full_scan_ctx *ctx,
                                                    const kesp_agent_activation *record);

/* ---- workers and task life ---- */

KESP_API int kesp_full_scan_start(kesp_full_scan_ctx *ctx);
KESP_API int kesp_full_scan_stop(kesp_full_scan_ctx *ctx);
KESP_API int kesp_full_scan_notify_stop(kesp_full_scan_ctx *ctx);
/* The loop form of the worker; the module never starts it. */
KESP_API void *full_scan_worker(void *ctx);

/* ---- module shell ---- */

KESP_API extern kesp_module_ope full_scan_module_ope;
KESP_API kesp_module_ope *get_kesp_operations(void);

/* ---- module-internal ---- */

kesp_full_scan_task *full_scan_find_task(kesp_full_scan_ctx *ctx, const char *vm_id,
                                         uint32_t *mask, uint32_t scan_type);
int __kesp_full_scan_queue_task(kesp_full_scan_ctx *ctx, int pending, uint32_t profile_type,
                                kesp_full_scan_task *task);
kesp_full_scan_task *kesp_full_scan_new_task(kesp_full_scan_ctx *ctx, const char *vm_id,
                                             uint32_t profile_type, uint32_t scan_type);
void kesp_full_scan_free_task(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task);
uint32_t full_scan_elapsed_seconds(kesp_full_scan_task *task);
int do_stop_task(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task);
int save_task_state(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task);
/* The task state file of a VM; 0, or the error of kesp_vm_id_path. */
int full_scan_state_file_path(const char *vm_id, char *out, size_t size);
int full_scan_remove_state_file(const char *vm_id);
void new_full_scan_worker(gpointer data, gpointer user_data);
/* Frees the context with the tasks left on its lists (fini, or the last work item after
 * a fini that could not wait for it). */
void full_scan_free_ctx(kesp_full_scan_ctx *ctx);
/* Takes the next task onto the running list (its state before in previous_state), or
 * waits once, at most a second, for one; none at once while the module stops. */
kesp_full_scan_task *full_scan_get_task(kesp_full_scan_ctx *ctx, uint16_t *previous_state);

/* Request flag of a task, read and written from any thread. */
uint16_t full_scan_request(const kesp_full_scan_task *task);
void full_scan_set_request(kesp_full_scan_task *task, uint16_t request);
int full_scan_stopping(const kesp_full_scan_ctx *ctx);

/* The provider module that a scan type's START_ODS and STOP_ODS go to. */
uint32_t full_scan_provider_module(uint32_t scan_type);
kesp_event_ods_cmd *make_ods_cmd(const kesp_full_scan_task *task, uint32_t profile_type,
                                 uint32_t scan_type, kesp_rtscan_filter *filter);

/* The folder the local walk starts in ("/tmp"); tests point it elsewhere. */
extern const char *full_scan_local_root;
KESP_API extern const KXIOPlugIn full_scan_local_ioplugin;
/* The private data of a full_scan_local_ioplugin copy: the walk's descriptor and the
 * file's size when it was opened, where reads stop (a set-size through the plug-in moves
 * it), and the descriptor's position as the plug-in's seeks, reads and writes left it
 * (read_at, when read_at_known). A scan request's plug-in and this record are one heap
 * block. */
typedef struct full_scan_local_file {
    int fd;
    uint32_t read_at_known;
    uint64_t read_end;
    uint64_t read_at;
} full_scan_local_file;
/* Fills file for fd: its size as the read end, from opened (fd's status as the caller
 * took it right after opening it; the position is then its start) or, when none is
 * given, from fd. 0, or -1 when fd cannot be stat'ed. */
KESP_API int full_scan_local_file_init(full_scan_local_file *file, int fd,
                                       const struct stat *opened);
#define FULL_SCAN_LOCAL_DEPTH 32
#define FULL_SCAN_LOCAL_PATH 1024

KESP_C_END

#endif
