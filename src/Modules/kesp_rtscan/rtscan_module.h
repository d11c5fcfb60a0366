/* The on-demand scan module's shell: its context, the worker-pool setting, the task
 * list with its commands, the remote file-system list, the options, and the handlers of
 * receive_event. The module file (rtscan_kesp_module.cpp) only holds the operations
 * table over these. */
#ifndef KESP_RTSCAN_MODULE_H
#define KESP_RTSCAN_MODULE_H

#include <glib.h>
#include <pthread.h>
#include <stdint.h>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_scan_payload.h"

struct kesp_zva_rtscan_ctx;

/* Size of the worker pool and the on-demand scan counters of the metrics. */
struct worker_pool_setting {
    int32_t multiThreadScanCount; /* the pool's maximum number of threads */
    uint8_t MTODSEnabled;         /* 1: multi-thread scanning, no CPU limit */
    int32_t numOfBypassScan;      /* stops that could not free their task yet */
};

/* One on-demand scan task: one VM's scan. */
struct zva_rtscan_task {
    char id[KESP_VM_ID_SIZE]; /* the VM id */
    uint32_t profile_type;
    int32_t refcnt; /* changed only by compare-and-swap */
    int32_t state;  /* 0 stopped, 1 running, 2 paused */
    uint32_t nr_file;
    uint32_t nr_virus;
    uint32_t nr_error;
    kesp_zva_rtscan_ctx *ctx;
    /* CPU limit: percent of one processor, 1 to 99 limit; full barriers. */
    int32_t cpu_limit;
    int64_t cpu_check_us;   /* monotonic microseconds of the last check */
    int32_t cpu_check_ms;   /* thread CPU milliseconds at the last check */
    int32_t cpu_start_ms;   /* thread CPU milliseconds at the start of the walk */
    int32_t cpu_sleep_ms;   /* total sleep because of the limit */
    int32_t cpu_sleep2_ms;  /* always 0 */
};

/* CPU limit of a task's worker. */
int GetCPULimit(zva_rtscan_task *task);
int SetCPULimit(zva_rtscan_task *task, int limit);
/* CPU time of the calling thread, milliseconds. */
int get_cpu_time();
/* Milliseconds the worker sleeps before its next file, 0 to 1000. */
int CheckCPULimit(zva_rtscan_task *task);

/* Seconds and microseconds. */
struct zva_timeval {
    long tv_sec;
    long tv_usec;
};
/* result := a - b with 0 <= microseconds (borrowing whole seconds); 1 when a < b. */
int GTimeVal_diff(zva_timeval *result, const zva_timeval *a, const zva_timeval *b);

struct kesp_zva_rtscan_ctx {
    GList *tasks; /* zva_rtscan_task*, appended at the tail; under zva_rtscan_mutex */
    GThreadPool *pool;
    worker_pool_setting *setting;
};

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
void parse_arg(const char *args);

extern pthread_mutex_t zva_rtscan_mutex;

kesp_zva_rtscan_ctx *zva_rtscan_init(const char *args);
void zva_rtscan_destroy(void *ctx);
int zva_rtscan_receive_event(void *ctx, kesp_event *event, void **result, unsigned long *size);

/* Remote file-system types. */
void parse_skip_filesystem(const char *text);
int zva_rtscan_fs_is_remote(const char *fstype);
void zva_rtscan_foreach_skip_filesystems(void (*callback)(const char *fstype, void *user),
                                         void *user);

void zva_rtscan_handle_worker_pool_setting(kesp_zva_rtscan_ctx *ctx, const void *global_config);

/* Tasks. */
zva_rtscan_task *zva_task_init(kesp_zva_rtscan_ctx *ctx, const char *id, uint32_t profile_type,
                               const char *root_dir, const kesp_rtscan_filter *filter);
int zva_task_fini(zva_rtscan_task *task);
/* The first listed task whose id equals id, under zva_rtscan_mutex (the list head is
 * read under the lock too, so the context is passed rather than its list). */
zva_rtscan_task *zva_rtscan_find_task(kesp_zva_rtscan_ctx *ctx, const char *id);
zva_rtscan_task *zva_rtscan_add_task(kesp_zva_rtscan_ctx *ctx, const kesp_event_ods_cmd *cmd);
int zva_rtscan_del_task(zva_rtscan_task *task);

#endif
