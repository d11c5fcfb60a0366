/* libkesp_quilm: the cloud-scan client. Not a daemon module: scan control takes its
 * operations table from get_quilm_operations, creates one context with
 * kesp_quilm_init and drives it through the table.
 *
 * The client initialises the cloud-scan handler library (libQUILMHdler), gives the
 * scan engine a query handle whose slots forward the engine's cloud lookups to that
 * library, keeps the configured cloud-scan servers and hands the one in use to the
 * library, switches the library to local scanning while the cloud service keeps
 * failing (fail-open) and back when it answers again.
 *
 * Threads: scan control's configuration thread (set_config, start, stop), the module
 * manager's (init, fini), scan threads (freeback_query_fail), the engine's scan
 * threads (the handle's slots), the check thread, and the handler library's own
 * threads (event and progress callbacks). m_mutex guards only `terminated` and the
 * check thread's wait; the fail-open record has its own mutex; handing a server
 * configuration to the handler library is serialised by one library-wide lock. */
#ifndef KESP_QUILM_H
#define KESP_QUILM_H

#include <glib.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "brenic/brenic.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_export.h"
#include "quilmhdler/quilm_handler.h"

KESP_C_BEGIN

/* The built-in user agent, used until a configuration brings both identifiers. */
#define KESP_QUILM_DEFAULT_USER_AGENT \
    "ZV;9.5;0001;12345678-1234-1234-1234-123456789AAA;12345678-1234-1234-1234-123456789BBB"
/* Health-check service number of the cloud-scan service. */
#define KESP_QUILM_HC_SERVICE 2u
/* Defaults of the fail-open settings: window in seconds, failures in a window. */
#define KESP_QUILM_FAILOPEN_PERIOD_DEFAULT 60u
#define KESP_QUILM_FAILOPEN_THRESHOLD_DEFAULT 3u
/* Period handed to QuilmSetForceQueryPeriod, in seconds. */
#define KESP_QUILM_FORCE_QUERY_PERIOD 300u
/* Time-out of kesp_quilm_check_server_status, in milliseconds. */
#define KESP_QUILM_CHECK_STATUS_TIMEOUT_MS 20000u
/* Pattern-version property of the scan engine. */
#define KESP_QUILM_PATTERN_VERSION_PROPERTY 0x3000001u

typedef void (*kesp_quilm_purge_cache_func)(void);

/* Init option, built by scan control on its stack; the client copies what it keeps. */
typedef struct _quilm_init_option {
    kesp_quilm_purge_cache_func purge_cache_callback;
    int32_t try_update;     /* non-zero: update patterns from a reachable server */
    int32_t ipresolve_mode; /* 0 to 2; carried, not used */
} quilm_init_option;

/* One cloud-scan server. */
typedef struct quilm_server_entry {
    char *url;                  /* owned */
    struct timeval switch_time; /* when fail-over last made it current */
    int32_t error_count;        /* consecutive failed checks */
    int32_t retry_count;        /* failed checks counted towards fail-over */
    struct timeval last_check;  /* 0 = never */
    int32_t status;             /* result of the last check, 0 = reachable */
    uint32_t detail;            /* detail code of the last check */
    int32_t is_global;          /* 1: peer verification and the proxy apply */
} quilm_server_entry;

/* The client context; made by kesp_quilm_init, freed by kesp_quilm_fini. */
typedef struct kesp_quilm_ctx {
    KX_QUILM_HANDLE handle; /* given to the engine; first, so a slot's handle argument is the context */
    QUILM_GLOBAL_CONFIG_EX global_config;
    QUILM_SERVER_CONFIG_EX server_config; /* server in use as the last configuration set it */
    kesp_quilm_purge_cache_func purge_cache_callback;
    int32_t running;    /* 1 while the check thread's loop runs */
    int32_t terminated; /* stop request of the check thread, under m_mutex */
    GList *server_list; /* quilm_server_entry *, owned */
    quilm_server_entry global_server;
    quilm_server_entry *current_server; /* into server_list or &global_server; not owning */
    int32_t query_fail_count;           /* atomic */
    int32_t config_applied;             /* 0 after a configuration failed part way */
    pthread_t *m_thread;                /* the check thread while it exists */
    pthread_cond_t *m_cond;             /* wakes the check thread */
    pthread_mutex_t *m_mutex;           /* guards terminated and the wait */
    kesp_global_config config;          /* last configuration, owning its seven texts */
    int32_t m_try_update;
    int32_t reserved;
} kesp_quilm_ctx;

/* The operations table. */
typedef struct _quilm_module_ope {
    kesp_quilm_ctx *(*init)(quilm_init_option *option);
    void (*fini)(kesp_quilm_ctx *ctx);
    int (*start)(kesp_quilm_ctx *ctx);
    int (*stop)(kesp_quilm_ctx *ctx);
    KX_QUILM_HANDLE *(*get_handle)(kesp_quilm_ctx *ctx);
    int (*set_config)(kesp_quilm_ctx *ctx, kesp_global_config *config);
    void (*freeback_query_fail)(kesp_quilm_ctx *ctx, int flag);
} quilm_module_ope_t;

/* The fail-open record of the whole library. */
typedef struct kesp_quilm_failopen_t {
    int32_t failure_count; /* failures in the current window */
    uint32_t failopen;     /* 1 while LOCAL_SCAN because of failures */
    int64_t window_start;  /* seconds of the window's first failure; 0 = none */
    pthread_mutex_t *mutex;
} kesp_quilm_failopen_t;

/* Error and detail texts of a status result, from the handler library. */
typedef struct quilm_error_info {
    int32_t error_code;
    int32_t detail_code;
    uint64_t error_len;  /* size of error_text, its NUL included */
    uint64_t detail_len; /* size of detail_text, its NUL included */
    char *error_text;    /* owned */
    char *detail_text;   /* owned */
} quilm_error_info;

/* One entry of an error-event record. */
typedef struct kesp_quilm_error_entry {
    char *url; /* owned */
    uint32_t status;
    uint64_t detail;
} kesp_quilm_error_entry;

typedef struct kesp_quilm_error_event {
    GList *entries; /* kesp_quilm_error_entry *, owned, in the order of the servers */
} kesp_quilm_error_event;

KESP_API extern quilm_module_ope_t quilm_module_ope;
KESP_API extern kesp_quilm_failopen_t kesp_quilm_failopen;
/* Settings, read at every use. */
KESP_API extern uint64_t kesp_quilm_failopen_period;
KESP_API extern uint64_t kesp_quilm_failopen_threshold;
/* 1: local (not global) servers are checked with the verify-peer switch like the
 * global server; 0 (the default): their peers are never verified. */
KESP_API extern int32_t kesp_quilm_verify_local_peer;

/* ---- operations ---- */
KESP_API quilm_module_ope_t *get_quilm_operations(void);
KESP_API kesp_quilm_ctx *kesp_quilm_init(quilm_init_option *option);
KESP_API void kesp_quilm_fini(kesp_quilm_ctx *ctx);
KESP_API int kesp_quilm_start(kesp_quilm_ctx *ctx);
KESP_API int kesp_quilm_stop(kesp_quilm_ctx *ctx);
KESP_API KX_QUILM_HANDLE *kesp_quilm_get_handle(kesp_quilm_ctx *ctx);
KESP_API int kesp_quilm_set_config(kesp_quilm_ctx *ctx, kesp_global_config *config);
KESP_API void kesp_quilm_freeback_query_fail(kesp_quilm_ctx *ctx, int flag);
KESP_API void kesp_quilm_so_loaded(void);
KESP_API void kesp_quilm_so_unloading(void);

/* ---- configuration ---- */
KESP_API int kesp_global_config_quilm_equal(const kesp_global_config *kept,
                                            const kesp_global_config *config);
KESP_API int kesp_strv_equal(char *const *strv1, char *const *strv2);
/* Copies config over kept (whose texts are freed first), duplicating the seven
 * compared texts; 0, or -1 when a duplicate cannot be made (kept then holds none). */
KESP_API int kesp_global_config_copy(kesp_global_config *kept, const kesp_global_config *config);
/* Frees the seven texts of a kept copy and clears them. */
KESP_API void kesp_global_config_freestr(kesp_global_config *kept);
KESP_API int quilm_serverlist_new(kesp_quilm_ctx *ctx, char *const *texts, int count,
                                  int is_global);
KESP_API int quilm_serverlist_delete(kesp_quilm_ctx *ctx);
KESP_API int set_server_config(kesp_quilm_ctx *ctx, QUILM_SERVER_CONFIG_EX *record, int global);
KESP_API int32_t quilm_set_verify_peer(int32_t value);
KESP_API int32_t quilm_get_verify_peer(void);
/* The verify-peer word for a server: the switch for the global server (and for local
 * ones when kesp_quilm_verify_local_peer is set), else 0. */
KESP_API uint32_t quilm_ssl_verify_word(int is_global);
KESP_API int quilm_utf8_to_wchar(QUILM_WCHAR *destination, const char *text, size_t units);
KESP_API int quilm_set_server_path(QUILM_SERVER_CONFIG_EX *record, const char *url);
KESP_API int quilm_check_updatable(int current, int offered, void *user);
/* Calls of kesp_quilm_set_config and those skipped as unchanged, since load. */
KESP_API void quilm_set_config_counters(int32_t *calls, int32_t *skips);

/* ---- fail-open and feedback ---- */
KESP_API int kesp_quilm_failopen_init(kesp_quilm_failopen_t *record);
KESP_API void kesp_quilm_failopen_fini(kesp_quilm_failopen_t *record);
KESP_API void kesp_quilm_failopen_update_status(kesp_quilm_failopen_t *record, int success);
KESP_API void QuilmEventCallBack(const QUILM_EVENT *event, void *ctx);

/* ---- check thread, fail-over, connection events, pattern update ---- */
KESP_API int start_check_server(kesp_quilm_ctx *ctx);
KESP_API int stop_check_server(kesp_quilm_ctx *ctx);
KESP_API int32_t quilm_set_terminated(kesp_quilm_ctx *ctx, int32_t value);
KESP_API int32_t quilm_get_terminated(kesp_quilm_ctx *ctx);
KESP_API int do_check_server(kesp_quilm_ctx *ctx);
KESP_API int quilm_crcz_download(double total, double downloaded);
/* Gives up the failing current server (its number in the pass and its texts): sends the
 * disconnection event, chooses the next server and hands it to the handler library. */
KESP_API void change_working_server(kesp_quilm_ctx *ctx, quilm_server_entry *failing, int number,
                                    const quilm_error_info *info);
/* Asks the server in base for its pattern and updates when it is newer: 1 when the
 * pattern information could not be read (logged), else 0. */
KESP_API int quilm_query_and_update(QUILM_SERVER_CONFIG_EX *base, kesp_quilm_ctx *ctx,
                                    uint32_t local_version);
/* Progress of a component update: -1 (cancel) once the check thread is asked to stop. */
KESP_API int quilm_download_progress_callback(double total, double done, void *ctx);
/* The library-wide connection-announcement flag (1 at load): set gives the former value. */
KESP_API int32_t quilm_set_announce(int32_t value);
KESP_API int32_t quilm_get_announce(void);
/* The texts of (status, detail) through QuilmErrorStr's two calls, or none. */
KESP_API quilm_error_info *quilm_error_info_new(int32_t status, int32_t detail);
KESP_API void quilm_error_info_delete(quilm_error_info *info);

/* ---- engine query slots and diagnostics ---- */
KESP_API int32_t quilm_query_crc(void *handle, uint32_t kind, const uint8_t *data, uint32_t length,
                                 uint8_t **result, uint32_t *result_length, uint32_t timeout_ms,
                                 void **bucket);
KESP_API int32_t quilm_free_bucket(void *handle, void *bucket);
KESP_API int32_t quilm_lcrcenum(void *handle, uint8_t **entries, uint32_t *count);
KESP_API int32_t quilm_vinfenum(void *handle, uint32_t kind, uint8_t **entries, uint32_t *count);
KESP_API const QUILM_EVENT *Quilm_dump_QUILM_EVENT(const QUILM_EVENT *event);
KESP_API KXHANDLE kesp_show_pattern_version(KXHANDLE engine);
KESP_API int kesp_quilm_check_server_status(kesp_quilm_ctx *ctx);
KESP_API kesp_quilm_error_event *quilm_error_event_new(GList *servers);
KESP_API void quilm_error_event_delete(kesp_quilm_error_event *record);
KESP_API int check_sizeof_system(void);

KESP_C_END

KESP_LAYOUT_ASSERT(sizeof(quilm_init_option) == 16, "init option");
KESP_LAYOUT_ASSERT(sizeof(quilm_server_entry) == 64, "server entry");
KESP_LAYOUT_ASSERT(offsetof(quilm_server_entry, switch_time) == 8, "server entry");
KESP_LAYOUT_ASSERT(offsetof(quilm_server_entry, error_count) == 24, "server entry");
KESP_LAYOUT_ASSERT(offsetof(quilm_server_entry, last_check) == 32, "server entry");
KESP_LAYOUT_ASSERT(offsetof(quilm_server_entry, status) == 48, "server entry");
KESP_LAYOUT_ASSERT(offsetof(quilm_server_entry, is_global) == 56, "server entry");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_ctx, handle) == 0, "context");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_ctx, global_config) == 48, "context");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_ctx, server_config) == 16600, "context");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_ctx, purge_cache_callback) == 25320, "context");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_ctx, running) == 25328, "context");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_ctx, server_list) == 25336, "context");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_ctx, global_server) == 25344, "context");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_ctx, current_server) == 25408, "context");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_ctx, query_fail_count) == 25416, "context");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_ctx, m_thread) == 25424, "context");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_ctx, config) == 25448, "context");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_ctx, m_try_update) == 25888, "context");
KESP_LAYOUT_ASSERT(sizeof(kesp_quilm_ctx) == 25896, "context");
KESP_LAYOUT_ASSERT(sizeof(quilm_module_ope_t) == 7 * sizeof(void *), "operations table");
KESP_LAYOUT_ASSERT(sizeof(quilm_error_info) == 40, "error info");
KESP_LAYOUT_ASSERT(offsetof(quilm_error_info, error_text) == 24, "error info");
KESP_LAYOUT_ASSERT(sizeof(kesp_quilm_failopen_t) == 24, "fail-open record");
KESP_LAYOUT_ASSERT(offsetof(kesp_quilm_failopen_t, window_start) == 8, "fail-open record");

#endif
