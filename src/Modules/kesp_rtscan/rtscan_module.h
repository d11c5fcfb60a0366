/* The on-demand scan module: its context, the worker-pool setting, the task record
 * with its operations, the task list with its commands, the remote file-system list,
 * the options, the directory walk and the per-file dispatch. The module file
 * (rtscan_kesp_module.cpp) only holds the operations table over these. */
#ifndef KESP_RTSCAN_MODULE_H
#define KESP_RTSCAN_MODULE_H

#include <glib.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kespcommon/kesp_stop_budget.h"
#include "kespcommon/kesp_stop_gate.h"
#include "rtscan_ioplugin.h"

struct kesp_zva_rtscan_ctx;
struct zva_rtscan_task;

/* Size of the worker pool and the on-demand scan counters of the metrics. */
struct worker_pool_setting {
    int32_t multiThreadScanCount; /* the pool's maximum number of threads */
    uint8_t MTODSEnabled;         /* 1: multi-thread scanning, no CPU limit */
    int32_t numOfBypassScan;      /* stops that could not free their task yet */
};

/* Task states. */
#define ZVA_TASK_STOP 0
#define ZVA_TASK_RUN 1
#define ZVA_TASK_PAUSE 2
#define ZVA_TASK_RESUME 3

/* Seconds and microseconds. */
struct zva_timeval {
    long tv_sec;
    long tv_usec;
};

/* Operations of a task; each takes the task (none: 0 without effect). */
struct kesp_zva_rtscan_task_op {
    int (*start)(zva_rtscan_task *task);
    int (*stop)(zva_rtscan_task *task);
    int (*pause)(zva_rtscan_task *task);
    int (*resume)(zva_rtscan_task *task);
    int (*query)(zva_rtscan_task *task);
};

/* One line of the mount table. */
struct zva_mount_fs {
    char *mount_point;
    char *resource;
    char *fstype;
    char *options;
    int32_t scanned; /* walked once from inside a remote directory */
};

/* A file a worker has in the scan engine now (on the worker's stack), linked in its
 * task's in_engine list under the task mutex while the scan call runs. */
struct zva_engine_file {
    zva_engine_file *prev;
    zva_engine_file *next;
    const char *path;
};

/* One on-demand scan task: one VM's scan. */
struct zva_rtscan_task {
    kesp_zva_rtscan_ctx *ctx;
    char id[KESP_VM_ID_SIZE]; /* the VM id */
    uint32_t profile_type;
    int32_t state; /* ZVA_TASK_*; full barriers */
    uint32_t nr_file;
    uint32_t nr_virus;
    uint32_t nr_error;
    uint32_t nr_other;
    /* Files handed to the workers and released unscanned because the task was stopped;
     * compare-and-swap increments like the counters above. */
    uint32_t nr_skipped;
    int32_t nr_bad; /* entries of the directory being listed that could not be examined */
    int32_t pause_elapsed;
    int32_t run_elapsed;
    zva_timeval pause_start;
    zva_timeval start_time;
    zva_timeval walk_time;
    const kesp_zva_rtscan_task_op *op;
    pthread_t thread;
    int32_t thread_owned; /* 1 while nobody has joined or handed on the thread */
    int32_t thread_state; /* 0 no thread, 1 walking, 2 the walk has ended */
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    char *root_dir;
    GList *include_dirs;
    GList *exclude_dirs;
    GList *include_exts;
    GList *exclude_exts;
    GList *skipped_dirs;
    /* CPU limit: percent of one processor, 1 to 99 limit; full barriers. */
    int32_t cpu_limit;
    int64_t cpu_check_us;   /* monotonic microseconds of the last check */
    int32_t cpu_sleep_ms;   /* total sleep because of the limit */
    int32_t cpu_sleep2_ms;  /* always 0 */
    int32_t cpu_start_ms;   /* thread CPU milliseconds at the start of the walk */
    int32_t cpu_check_ms;   /* thread CPU milliseconds at the last check */
    pthread_t cpu_check_thread; /* whose CPU clock cpu_check_ms is read from */
    int32_t cpu_check_valid;    /* 1 once a check has read it in cpu_check_thread */
    GList *mounts;          /* zva_mount_fs*, sorted by mount point */
    int32_t refcnt;         /* changed only by compare-and-swap */
    pthread_mutex_t worker_mutex;
    pthread_cond_t worker_cond;
    int32_t sync_objects; /* synchronisation objects made (fini destroys only these) */
    /* File-system type of the last devices the walk met (the traversal thread's own):
     * asked once per device, not per file. */
    int32_t fs_cached;
    /* The workers' recent time per handed-over file, nanoseconds (0: not known yet);
     * relaxed atomics, a guide for how far the walk may run ahead. */
    int64_t worker_file_ns;
    /* While the walk waits for its backlog to shrink: the reference count at which the
     * workers wake it (0: they wake on every drop). Under worker_mutex. */
    int32_t walk_wake_at;
    dev_t fs_dev[4];
    const char *fs_type[4];
    /* 1 while the START command's reference is held (a STOP or the module's destroy
     * drops it once). */
    int32_t cmd_ref;
    /* Files handed to the worker pool and not yet counted (scanned, or released
     * unscanned); atomic. */
    int32_t outstanding;
    /* Under the task mutex: the files being scanned now, and 1 once the end of a
     * stopped walk gave up on the files still with the workers (counted then as not
     * scanned; a late result is not counted again). */
    zva_engine_file *in_engine;
    int32_t counts_closed;
};

struct kesp_zva_rtscan_ctx {
    GList *tasks; /* zva_rtscan_task*, appended at the tail; under zva_rtscan_mutex */
    GThreadPool *pool;
    worker_pool_setting *setting;
    /* Traversal threads that stopped their own task: joined by the next command,
     * notify_stop, stop or destroy. Under zva_rtscan_mutex. */
    GList *finished_threads; /* pthread_t* */
    /* The work items in the pool. A worker still in the scan engine when destroy gave
     * up waiting keeps the context (and through its task references, its task) until it
     * is done; the last one out frees it. */
    kesp_stop_gate gate;
    /* The end of the module's share of the stop budget for the stop under way (the
     * stopped walks' waits and destroy's wait share it; monotonic ns), 0 outside a
     * stop. Atomic. */
    uint64_t stop_deadline_ns;
};

/* How long a stop waits for files that workers have in the scan engine: the module's
 * share of the stop budget (kesp_stop_budget.h), which the end of the stopped walks and
 * the module's destroy (for its worker pool) share when the module stops; a STOP of
 * one task gets it whole. A file still in the engine then counts as not scanned, with
 * a line naming it. */
#define ZVA_RTSCAN_STOP_WAIT_MS KESP_STOP_SHARE_RTSCAN_MS

/* Option table: key and value, in the order they are logged. */
enum rtscan_option {
    RTSCAN_HOOK_ENABLE,
    RTSCAN_HOOK_MODE,
    RTSCAN_HOOK_KERN_METHOD,
    RTSCAN_HOOK_USER_METHOD,
    RTSCAN_HOOK_MAX_FCOUNT,
    RTSCAN_HOOK_FALLBACK,
    RTSCAN_HOOK_EXCLUDE_ZV_AGENT,
    RTSCAN_HOOK_EXCLUDE_SAP,
    RTSCAN_HOOK_SCAN_OTHER_NS,
    RTSCAN_HOOK_DUMP_FILE_EVENT,
    RTSCAN_HOOK_EXCLUDE_DOCKER_UNTAR,
    RTSCAN_ASYNC_QUEUE_THREAD,
    RTSCAN_OPTION_COUNT
};
int32_t rtscan_option_value(rtscan_option option);
/* Back to the defaults (tests). */
void rtscan_options_reset();

/* Directory reference of a queued file: the directory's count and its stream. */
struct zva_dir_ref {
    int32_t *refcnt;
    void *dir; /* DIR* */
};

struct ods_scan_data;

/* One file of the walk's hand-over: its record (read descriptor, names, directory) and
 * the status taken from that descriptor when it was opened. One allocation holds the
 * record's path and name after it (lent to the record). */
struct zva_walk_file {
    zva_scan_priv priv;
    struct stat st;
};
KESP_C_BEGIN
/* A file record for path and name (the texts behind it), or none. */
zva_walk_file *zva_walk_file_new(const char *path, const char *name);
/* Closes the file's descriptors and frees it. Accepts none. */
void zva_walk_file_free(zva_walk_file *file);
KESP_C_END

/* One item of the worker pool: files of one directory handed over together (files
 * non-empty, single none), or one file queued by the file-event handler (single). The
 * directory reference is taken once for the whole item; each file holds one task
 * reference, given back together when the item is done. */
struct zva_scan_chunk {
    zva_rtscan_task *task;
    struct ods_scan_data *single;
    zva_dir_ref dir;
    int32_t profile_type;
    int32_t count;
    zva_walk_file *files[1]; /* count of them (the allocation holds them all) */
};

/* One work item of the worker pool. */
struct ods_scan_data {
    int32_t profile_type;
    int32_t kind;
    zva_scan_priv *priv;
    int32_t value;
    char *path;
    int32_t action;
    int32_t ignored;
    char *text;
    zva_rtscan_task *task;
};

KESP_C_BEGIN

extern pthread_mutex_t zva_rtscan_mutex;

KESP_API void parse_arg(const char *args);

KESP_API kesp_zva_rtscan_ctx *zva_rtscan_init(const char *args);
KESP_API void zva_rtscan_destroy(void *ctx);
KESP_API int zva_rtscan_receive_event(void *ctx, kesp_event *event, void **result,
                                      unsigned long *size);
/* Stops every listed task and waits for its traversal thread. */
KESP_API int zva_rtscan_notify_stop(void *ctx);

/* Remote file-system types. */
KESP_API void parse_skip_filesystem(const char *text);
KESP_API int zva_rtscan_fs_is_remote(const char *fstype);
KESP_API void zva_rtscan_foreach_skip_filesystems(void (*callback)(const char *fstype, void *user),
                                                  void *user);

KESP_API void zva_rtscan_handle_worker_pool_setting(kesp_zva_rtscan_ctx *ctx,
                                                    const void *global_config);

/* Tasks. */
KESP_API zva_rtscan_task *zva_task_init(kesp_zva_rtscan_ctx *ctx, const char *id,
                                        uint32_t profile_type, const char *root_dir,
                                        const kesp_rtscan_filter *filter);
KESP_API int zva_task_fini(zva_rtscan_task *task);
KESP_API int zva_task_check(zva_rtscan_task *task);
/* The first listed task whose id equals id, under zva_rtscan_mutex (the list head is
 * read under the lock too, so the context is passed rather than its list). */
KESP_API zva_rtscan_task *zva_rtscan_find_task(kesp_zva_rtscan_ctx *ctx, const char *id);
/* Lists a new task for the command, with the command's reference taken; a listed task
 * of the id that a STOP ended while its files were still in the scan engine leaves the
 * list to its last worker. None when a running task has the id, or no task could be
 * made. */
KESP_API zva_rtscan_task *zva_rtscan_add_task(kesp_zva_rtscan_ctx *ctx,
                                              const kesp_event_ods_cmd *cmd);
KESP_API int zva_rtscan_del_task(zva_rtscan_task *task);
/* The operations table of every task. */
extern const kesp_zva_rtscan_task_op zva_rtscan_task_ops;
/* Thread creation of the start operation (tests replace it to make it fail). */
typedef int (*zva_thread_create_func)(pthread_t *thread, void *(*fn)(void *), void *arg);
KESP_API void zva_rtscan_set_thread_create(zva_thread_create_func fn);

/* Marks the calling traversal thread's walk as ended (the task may be freed now). */
void zva_task_walk_done(zva_rtscan_task *task);
/* The task's counters, each read atomically (workers add to them meanwhile). Files not
 * scanned because the task was stopped count among the errors. */
void zva_rtscan_read_counts(zva_rtscan_task *task, uint32_t *files, uint32_t *detections,
                            uint32_t *errors);
/* A filled scan-state record of the task, or none. */
kesp_scan_vm_state *zva_rtscan_make_scan_state(zva_rtscan_task *task, kesp_scan_vm_rc_t reason,
                                               int rc, int task_alive, const void *path);
/* Sends the record synchronously (to the command handler for the depth report, else to
 * full scan) and releases it; -1 when no event could be had. */
int zva_rtscan_send_scan_state(kesp_scan_vm_state *state, int event_type);

/* Reports. */
KESP_API int zva_rtscan_send_scan_result(zva_rtscan_task *task, int event_type,
                                         kesp_scan_vm_rc_t reason, int rc, int task_alive,
                                         const void *path);
KESP_API int zva_rtscan_send_scan_skipped_dirs(zva_rtscan_task *task, int event_type,
                                               int target_module_id);
KESP_API void zva_rtscan_free_scan_skipped_dirs(void *list);

/* Mount table. */
KESP_API GList *zva_mount_fs_init(void);
KESP_API void zva_mount_fs_free(void *mount);
KESP_API int zva_mount_fs_find(GList *mounts, const char *path);

/* CPU limit of a task's worker. */
KESP_API int GetCPULimit(zva_rtscan_task *task);
KESP_API int SetCPULimit(zva_rtscan_task *task, int limit);
/* CPU time of the calling thread, milliseconds. */
KESP_API int get_cpu_time(void);
/* Milliseconds the worker sleeps before its next file, 0 to 1000. */
KESP_API int CheckCPULimit(zva_rtscan_task *task);
KESP_API void DumpCPUTime(zva_rtscan_task *task);
/* result := a - b with 0 <= microseconds (borrowing whole seconds); 1 when a < b. */
KESP_API int GTimeVal_diff(zva_timeval *result, const zva_timeval *a, const zva_timeval *b);
/* Now on the process clock. */
void zva_timeval_now(zva_timeval *tv);

/* Directory walk. */
/* Walks the include directories, else the root (steps of the traversal thread). */
void zva_rtscan_walk_roots(zva_rtscan_task *task);
KESP_API void *zva_rtscan_do_task_thread(void *task);
KESP_API void listDir(zva_rtscan_task *task, int dirfd, const char *name, char *path,
                      const char *wildcard, int hier);
KESP_API int try_wildcard_target_dir(zva_rtscan_task *task, char *buffer,
                                     const char *include_dir);

/* Per-file dispatch. */
KESP_API int zva_rtscan_file_event_handler(int profile_type, int kind, const char *path,
                                           void *task, zva_scan_priv *priv, int value,
                                           const char *text);
KESP_API void ods_event_worker(void *data, void *ctx);
/* The pool's function: scans or releases every file of a zva_scan_chunk, frees it. */
void zva_rtscan_chunk_worker(void *chunk, void *ctx);
/* A chunk with room for count files (zeroed), or none. */
zva_scan_chunk *zva_rtscan_chunk_new(int32_t count);
/* Hands a chunk to the pool; on failure its files are counted as errors, released and
 * their task references given back, and the chunk freed. 0 or -1. */
int zva_rtscan_push_chunk(zva_rtscan_task *task, zva_scan_chunk *chunk);
/* zva_rtscan_scan_file with the status of the open descriptor already known (none:
 * asked through the record). */
int zva_rtscan_scan_file_known(zva_rtscan_task *task, int profile_type, int kind,
                               zva_scan_priv *priv, int value, const char *path, int *action,
                               const char *text, const struct stat *known);
/* Counts a file handed over (the progress line every 1000 files). */
void zva_rtscan_count_handed_over(zva_rtscan_task *task, const char *path);
/* zva_task_check that calls before_wait(arg) before it waits out a pause. */
int zva_task_check_before_wait(zva_rtscan_task *task, void (*before_wait)(void *), void *arg);
KESP_API int zva_rtscan_scan_file(zva_rtscan_task *task, int profile_type, int kind,
                                  zva_scan_priv *priv, int value, const char *path, int *action,
                                  int ignored, const char *text);
KESP_API kesp_scan_request *duplicate_scan_request(const kesp_scan_request *request);
KESP_API int zva_get_fileid(void);
/* Test hook: sets the file id counter. */
KESP_API void zva_set_fileid(int32_t value);
KESP_API void zva_rtscan_script_ext_map_init(void);
KESP_API int zva_rtscan_script_ext_matched(const char *path);
extern uint8_t zva_rtscan_script_ext_enabled;
KESP_API int zva_rtscan_send_sync_scan(kesp_scan_request *request);
KESP_API void zva_rtscan_cleanup_scan_priv(zva_scan_priv *priv);
KESP_API void zva_rtscan_cleanup_ods_scan_priv(zva_scan_priv *priv);
KESP_API void zva_rtscan_cleanup_ods_scan_data(ods_scan_data *data);
/* A work item goes into the pool: it enters the context's gate. */
void zva_rtscan_ctx_hold(kesp_zva_rtscan_ctx *ctx);
/* A work item is done (or was not queued): its last access to the context and to the
 * module's data; the last one out after destroy frees it (1 then, else 0). */
int zva_rtscan_ctx_release(kesp_zva_rtscan_ctx *ctx);
/* The deadline of a wait for the workers of a stopped task: the module's stop deadline
 * when the module is stopping, else ms from now (ms of the budget's share). */
uint64_t zva_rtscan_stop_deadline_ns(kesp_zva_rtscan_ctx *ctx, uint32_t ms);
/* Tests: the stop's wait for files in the scan engine, in milliseconds (0 restores
 * ZVA_RTSCAN_STOP_WAIT_MS). */
KESP_API void zva_rtscan_set_stop_wait_ms(uint32_t ms);
/* Counts every file of the task still with the workers as not scanned, logging each
 * one in the scan engine by name; later results of those files are not counted. */
void zva_rtscan_give_up_files(zva_rtscan_task *task);
/* Drops one reference of a queued file's directory; the last closes it. */
void zva_dir_ref_release(zva_dir_ref *ref, const char *who);

KESP_C_END

#endif
