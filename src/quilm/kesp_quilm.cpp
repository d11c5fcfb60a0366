/* Operations, callbacks and diagnostics of the cloud-scan client.
 *
 * kesp_quilm_init builds a context in a fixed order (fail-open record, context,
 * mutex and condition, handler library defaults, initialisation, user agent, scan
 * mode, callbacks, query handle) and unwinds what it built, in reverse, when a step
 * fails. The query handle's slots pass the engine's arguments and the handler
 * library's results through unchanged; they touch no client data and take no lock. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kespcommon/kesp_clock.h"
#include "quilm_internal.h"

// The entries follow the numbered order given in their comments. get_quilm_operations hands out
// the address of this one static table, so every caller shares the same entries.
quilm_module_ope_t quilm_module_ope = {
    kesp_quilm_init,                /* 0: create the context */
    kesp_quilm_fini,                /* 1: release it (after stop) */
    kesp_quilm_start,               /* 2: read the pattern version, start the check thread */
    kesp_quilm_stop,                /* 3: stop the check thread */
    kesp_quilm_get_handle,          /* 4: the engine's query handle */
    kesp_quilm_set_config,          /* 5: apply the cloud-scan part of a global configuration */
    kesp_quilm_freeback_query_fail, /* 6: a scan's cloud query failed (1) or reset (0) */
};

namespace {

/* Numbers the client sets in the handler library's global record. */
constexpr uint64_t kGlobalCacheEntries = 10000;
// These numbers are copied into dwQueryRetry, dwQueryFlags, dwCacheMode and bCacheEnabled of
// global_config in step 7 of kesp_quilm_init. That happens just before QuilmHandlerInitializeEx
// reads the record.
constexpr uint32_t kGlobalQueryRetry = 5;
constexpr uint32_t kGlobalQueryFlags = 0;
constexpr uint32_t kGlobalCacheMode = 1;
constexpr uint8_t kGlobalCacheEnabled = 1;
/* Temporary folder of the handler library, relative to the working folder. */
constexpr const char *kQuilmTempDir = "./telvex/tmp";

// One row of the pattern-version listing. prefix names the pattern that KXGetPatternProperty is
// asked about, and label is printed in front of the formatted version.
struct PatternRow {
    const char *prefix;
    const char *label;
};
// kesp_show_pattern_version walks these rows in array order, so the numbered labels print in this
// sequence.
constexpr PatternRow kPatternRows[] = {
    {"qrd$kfm.", "(1) qrd$kfm Ptn Ver = "},
    {"quilm$oth.", "(2) Other Ptn Ver = "},
    {"cvblack.", "(3) black Ptn Ver = "},
    {"cvwhite.", "(4) white Ptn Ver = "},
};

} // namespace

extern "C" {

// Logs, then returns the same static table on every call. Nothing is allocated, so the caller owns
// nothing.
quilm_module_ope_t *get_quilm_operations(void)
{
    QLOG_Q(KESP_LOG_INFO, "Quilm is supported");
    return &quilm_module_ope;
}

// Runs when the shared object is loaded, before any operation in the table can be called. It only
// logs.
__attribute__((constructor)) void kesp_quilm_so_loaded(void)
{
    QLOG(KESP_LOG_WARNING, "*** kesp_quilm_so_loaded() ***");
}

// Runs when the shared object is unloaded. It only logs and releases nothing, so kesp_quilm_fini
// must already have run for each context.
__attribute__((destructor)) void kesp_quilm_so_unloading(void)
{
    QLOG(KESP_LOG_WARNING, "*** kesp_quilm_so_unloading() ***");
}

// Returns a ready context or nullptr. On a failure the fail label releases only what the two flags
// and the non-null ctx, m_cond and m_mutex pointers record. Any new step that acquires something
// therefore needs its own flag or pointer check there.
kesp_quilm_ctx *kesp_quilm_init(quilm_init_option *option)
{
    kesp_quilm_ctx *ctx = nullptr;
    // Each flag is set only after its step succeeds. The fail path uses them to decide whether
    // kesp_quilm_failopen_fini and QuilmHandlerDeinitialize must run.
    bool failopen_ready = false, handler_ready = false;
    // Zeroed so that a failed QuilmHandlerGetVersionInfo still logs a defined 0.0.0.0.
    uint32_t version[4] = {0, 0, 0, 0};
    int rc;
    QUILM_WCHAR *agent = nullptr;

    /* 1. Folders. */
    char *cwd = getcwd(nullptr, 0);
    // A null kesp_log_path becomes an empty string, so the later conversion always gets text. Both
    // strings exist before the first goto, so every exit frees them with the same two calls.
    char *log_dir = g_strdup(kesp_log_path != nullptr ? kesp_log_path : "");
    // getcwd with a null buffer and size 0 allocates a buffer that fits the path. It is released
    // with free, while log_dir is released with g_free.
    if (cwd == nullptr) {
        QLOG(KESP_LOG_ERR, "ERROR getcwd() failed: %s", strerror(errno));
        goto fail;
    }
    /* 2. Fail-open record. */
    if (kesp_quilm_failopen_init(&kesp_quilm_failopen) != 0)
        goto fail;
    failopen_ready = true;
    /* 3. Context. */
    ctx = static_cast<kesp_quilm_ctx *>(calloc(1, sizeof(kesp_quilm_ctx)));
    if (ctx == nullptr) {
        QLOG(KESP_LOG_ERR, "kesp_quilm_ctx calloc() failed.");
        goto fail;
    }
    ctx->config_applied = 1; /* the all-zero copy stands for "cloud scan off" */
    /* 4. Mutex and condition. */
    ctx->m_mutex = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    // On failure the pointer goes back to null. The fail path then neither destroys an
    // uninitialised mutex nor frees it a second time.
    if (ctx->m_mutex == nullptr || pthread_mutex_init(ctx->m_mutex, nullptr) != 0) {
        free(ctx->m_mutex);
        ctx->m_mutex = nullptr;
        QLOG(KESP_LOG_ERR, "ERROR g_mutex_new(m_mutex) failed.");
        goto fail;
    }
    ctx->m_cond = static_cast<pthread_cond_t *>(malloc(sizeof(pthread_cond_t)));
    // The condition is built through the clock seam's initialiser. As with the mutex, the pointer
    // is reset on failure so the fail path skips it.
    if (ctx->m_cond == nullptr || kesp_clock_cond_init(ctx->m_cond) != 0) {
        free(ctx->m_cond);
        ctx->m_cond = nullptr;
        QLOG(KESP_LOG_ERR, "ERROR g_cond_new() failed.");
        goto fail;
    }
    /* 5. Version of the handler library. */
    rc = QuilmHandlerGetVersionInfo(version);
    // A version failure is only logged; initialisation goes on.
    if (rc != 0)
        QLOG(KESP_LOG_ERR, "ERROR QuilmHandlerGetVersionInfo() failed =0X%X", rc);
    QLOG(KESP_LOG_CRIT, "Quilm engine: %u.%u.%u.%u", version[0], version[1], version[2],
         version[3]);
    /* 6. Defaults. */
    rc = QuilmLoadDefaultGlobalConfigEx(QUILM_GLOBAL_CONFIG_VERSION, 0, &ctx->global_config);
    // Defaults are loaded into ctx->global_config before any field is overridden. A failure here
    // leaves handler_ready false, so the unwind does not deinitialise the handler library.
    if (rc != 0) {
        QLOG_Q(KESP_LOG_ERR, "QuilmLoadDefaultGlobalConfigEx() failed =0X%X", rc);
        goto fail;
    }
    QLOG_Q(KESP_LOG_INFO, "QuilmGetGlobalConfigEx() dwStructSize(%lu) dwStructVer(%lu)",
           static_cast<unsigned long>(ctx->global_config.base.dwStructSize),
           static_cast<unsigned long>(ctx->global_config.base.dwStructVer));
    /* 7. Folders and numbers. */
    ctx->global_config.base.qwCacheEntries = kGlobalCacheEntries;
    // Four conversions fill fixed buffers of QUILM_PATH_UNITS units. The work folder and the
    // pattern folder both become the current folder, and the temp folder stays relative to it. Any
    // non-zero result aborts.
    if (quilm_utf8_to_wchar(ctx->global_config.base.wszWorkDir, cwd, QUILM_PATH_UNITS) != 0 ||
        quilm_utf8_to_wchar(ctx->global_config.base.wszTempDir, kQuilmTempDir, QUILM_PATH_UNITS) != 0 ||
        quilm_utf8_to_wchar(ctx->global_config.base.wszPatternDir, cwd, QUILM_PATH_UNITS) != 0 ||
        quilm_utf8_to_wchar(ctx->global_config.wszLogDir, log_dir, QUILM_PATH_UNITS) != 0) {
        QLOG_Q(KESP_LOG_ERR, "ERROR folder [%s] or [%s] cannot be converted", cwd, log_dir);
        goto fail;
    }
    ctx->global_config.dwQueryRetry = kGlobalQueryRetry;
    ctx->global_config.dwQueryFlags = kGlobalQueryFlags;
    ctx->global_config.dwCacheMode = kGlobalCacheMode;
    ctx->global_config.bCacheEnabled = kGlobalCacheEnabled;
    // The library's scheduled thread stays off. Server checks run only on the thread that
    // kesp_quilm_start starts when quilm_enable is set.
    ctx->global_config.bEnableScheduledThread = 0;
    QLOG_Q(KESP_LOG_INFO, "set bEnableScheduledThread = false");
    /* 8. Initialisation. */
    rc = QuilmHandlerInitializeEx(&ctx->global_config);
    if (rc != 0) {
        QLOG_Q(KESP_LOG_ERR, "QuilmHandlerInitialize() failed =0X%X", rc);
        goto fail;
    }
    // handler_ready is set only here, so QuilmHandlerDeinitialize on the fail path pairs with a
    // successful QuilmHandlerInitializeEx.
    handler_ready = true;
    /* 9. Built-in user agent. */
    agent = static_cast<QUILM_WCHAR *>(
        g_malloc0_n(sizeof(KESP_QUILM_DEFAULT_USER_AGENT), sizeof(QUILM_WCHAR)));
    // g_malloc0_n reserves one zeroed QUILM_WCHAR per byte of the literal, terminator included,
    // and the conversion is bounded by the same count. The buffer is freed right after
    // QuilmSetUserAgent, before rc is looked at.
    quilm_utf8_to_wchar(agent, KESP_QUILM_DEFAULT_USER_AGENT, sizeof(KESP_QUILM_DEFAULT_USER_AGENT));
    rc = QuilmSetUserAgent(agent);
    g_free(agent);
    if (rc != 0) {
        QLOG_Q(KESP_LOG_ERR, "ERROR QuilmSetUserAgent() failed = 0X%X)", rc);
        goto fail;
    }
    QLOG_Q(KESP_LOG_INFO, "QuilmSetUserAgent() %s", KESP_QUILM_DEFAULT_USER_AGENT);
    /* 10. Cloud scanning. */
    rc = QuilmSetScanMode(QUILM_CLOUD_SCAN);
    if (rc != 0) {
        QLOG(KESP_LOG_ERR, "QuilmSetScanMode(CLOUD_SCAN) failed: %d", rc);
        goto fail;
    }
    QLOG(KESP_LOG_ERR, "QuilmSetScanMode(CLOUD_SCAN) ok");
    /* The handler library scans in the cloud now: a fail-open bit persisted by an
     * earlier run or context would report a state that no longer holds. */
    HCEngine::GetInstance()->UpdateServiceFailOpenState(KESP_QUILM_HC_SERVICE, false);
    /* 11. Callbacks. */
    rc = RegisterQuilmHandlerEventCallback(QuilmEventCallBack, ctx);
    if (rc != 0) {
        QLOG(KESP_LOG_ERR, "ERROR RegisterQuilmHandlerEventCallback() failed =0X%X", rc);
        goto fail;
    }
    // The progress callback gets null user data, unlike the event callback.
    rc = RegisterQuilmHandlerUpdateProgressCallback(quilm_crcz_download, nullptr);
    if (rc != 0) {
        QLOG(KESP_LOG_ERR, "ERROR RegisterQuilmHandlerUpdateProgressCallback() failed =0X%X", rc);
        goto fail;
    }
    /* 12. Query handle and what the option brings. */
    ctx->handle.qh_Size = sizeof(KX_QUILM_HANDLE);
    ctx->handle.qh_Reserved = 0;
    ctx->handle.qh_Reserved2 = 0;
    ctx->handle.qh_Query = quilm_query_crc;
    ctx->handle.qh_FreeBucket = quilm_free_bucket;
    ctx->handle.qh_LcrcEnum = quilm_lcrcenum;
    ctx->handle.qh_VinfEnum = quilm_vinfenum;
    // option may be null. purge_cache_callback and m_try_update then keep their calloc zeroes: no
    // cache purge happens on a new bloom pattern, and CheckEntry never calls
    // quilm_query_and_update.
    if (option != nullptr) {
        ctx->purge_cache_callback = option->purge_cache_callback;
        ctx->m_try_update = option->try_update;
    }
    QLOG_Q(KESP_LOG_INFO, "m_try_update() %d", ctx->m_try_update);
    /* 14. */
    free(cwd);
    g_free(log_dir);
    QLOG_Q(KESP_LOG_DEBUG, "kesp_quilm_ctx = %p, callback=%p", static_cast<void *>(ctx),
           reinterpret_cast<void *>(ctx->purge_cache_callback));
    QLOG_Q(KESP_LOG_DEBUG, "<-- kesp_quilm_init()");
    return ctx;

fail:
    /* 13. Unwind in reverse. */
    QLOG_Q(KESP_LOG_ERR, "kesp_quilm_init() failed.");
    // Steps are undone in reverse of how they were built: handler library, condition, mutex,
    // context and finally the fail-open record.
    if (handler_ready)
        QuilmHandlerDeinitialize();
    if (ctx != nullptr) {
        // m_cond is non-null here only when kesp_clock_cond_init succeeded, because its failure
        // branch reset it to null.
        if (ctx->m_cond != nullptr) {
            pthread_cond_destroy(ctx->m_cond);
            free(ctx->m_cond);
        }
        if (ctx->m_mutex != nullptr) {
            pthread_mutex_destroy(ctx->m_mutex);
            free(ctx->m_mutex);
        }
        free(ctx);
    }
    if (failopen_ready)
        kesp_quilm_failopen_fini(&kesp_quilm_failopen);
    free(cwd);
    g_free(log_dir);
    return nullptr;
}

// Expects a context returned by kesp_quilm_init. A null ctx is logged and ignored.
void kesp_quilm_fini(kesp_quilm_ctx *ctx)
{
    if (ctx == nullptr) {
        QLOG(KESP_LOG_ERR, "ERROR kesp_quilm_fini()");
        return;
    }
    QLOG(KESP_LOG_DEBUG, "kesp_quilm_ctx global_config=%p", static_cast<void *>(&ctx->global_config));
    QLOG(KESP_LOG_DEBUG, "kesp_quilm_ctx server_config=%p", static_cast<void *>(&ctx->server_config));
    // If kesp_quilm_stop was skipped, the check thread is stopped here before anything it reads is
    // released.
    if (ctx->m_thread != nullptr) {
        /* The thread reads the context: it must end before the context goes. */
        QLOG(KESP_LOG_WARNING, "kesp_quilm_fini() before kesp_quilm_stop(): stopping the check thread");
        stop_check_server(ctx);
    }
    // The condition and mutex are destroyed only after the thread has ended, so no waiter can
    // still use them.
    pthread_cond_destroy(ctx->m_cond);
    free(ctx->m_cond);
    pthread_mutex_destroy(ctx->m_mutex);
    free(ctx->m_mutex);
    // The handler library is deinitialised while ctx is still allocated, since the event callback
    // was registered with ctx as user.
    QuilmHandlerDeinitialize();
    kesp_global_config_freestr(&ctx->config);
    quilm_serverlist_delete(ctx);
    g_free(ctx->global_server.url);
    free(ctx);
    // The fail-open record is finished last, after the context is freed, mirroring its creation as
    // the first step of init.
    kesp_quilm_failopen_fini(&kesp_quilm_failopen);
}

// The return value is the result of the pattern-version call, not of starting the thread. A
// non-zero result can therefore come with a running check thread, and 0 with no thread when
// quilm_enable is 0.
int kesp_quilm_start(kesp_quilm_ctx *ctx)
{
    if (ctx == nullptr) {
        QLOG(KESP_LOG_ERR, "NULL == pctx");
        return -1;
    }
    uint32_t version = 0;
    int result = QuilmGetBloomFilterPatternVersion(&version);
    if (result == 0)
        KESP_LOG(KESP_LOG_INFO, "[QUILM]QuilmGetBloomFilterPatternVersion() = %u", version);
    else
        QLOG(KESP_LOG_ERR, "QuilmGetBloomFilterPatternVersion() failed =0X%X", result);
    if (ctx->config.quilm_enable != 0) {
        QLOG(KESP_LOG_INFO, "Quilm enable = 1, start check thread.");
        start_check_server(ctx);
    } else {
        QLOG(KESP_LOG_INFO, "Quilm enable = 0, *NOT* to start check thread.");
    }
    return result;
}

// For a non-null ctx this returns 0. It calls stop_check_server only when m_thread is set, so
// calling it with no thread running does nothing.
int kesp_quilm_stop(kesp_quilm_ctx *ctx)
{
    if (ctx == nullptr) {
        QLOG(KESP_LOG_ERR, "NULL == pctx");
        return -1;
    }
    if (ctx->m_thread != nullptr)
        stop_check_server(ctx);
    return 0;
}

// The handle lives inside the context, so the pointer stays valid until kesp_quilm_fini frees ctx.
KX_QUILM_HANDLE *kesp_quilm_get_handle(kesp_quilm_ctx *ctx)
{
    if (ctx == nullptr) {
        QLOG(KESP_LOG_ERR, "kesp_quilm_ctx calloc() failed.");
        return nullptr;
    }
    return &ctx->handle;
}

// flag 0 clears the counter and any other value adds one. quilm_check_pass swaps it back to 0 and
// checks the server it is visiting at once. For example, three failed scans before a pass are
// logged as "times = 3".
void kesp_quilm_freeback_query_fail(kesp_quilm_ctx *ctx, int flag)
{
    if (ctx == nullptr) {
        QLOG(KESP_LOG_ERR, "kesp_quilm_ctx calloc() failed.");
        QLOG_TRACE_ERR("kesp_quilm_freeback_query_fail");
        return;
    }
    if (flag == 0)
        __atomic_store_n(&ctx->query_fail_count, 0, __ATOMIC_SEQ_CST);
    else
        __atomic_add_fetch(&ctx->query_fail_count, 1, __ATOMIC_SEQ_CST);
}

/* ---- events of the handler library ---- */

void QuilmEventCallBack(const QUILM_EVENT *event, void *user)
{
    // user is the context registered in kesp_quilm_init. It is only dereferenced for the pattern
    // event and is checked for null there.
    auto *ctx = static_cast<kesp_quilm_ctx *>(user);
    QLOG(KESP_LOG_DEBUG, "%s%p kesp_quilm_ctx:%p", "-->QuilmEventCallBack() thread:",
         reinterpret_cast<void *>(pthread_self()), user);
    if (event == nullptr) {
        QLOG(KESP_LOG_ERR, "ERROR QuilmEventCallBack() event == NULL");
        return;
    }
    Quilm_dump_QUILM_EVENT(event);
    bool failure = false;
    // Only a new bloom pattern triggers the purge callback. A network timeout, a network error, or
    // a server error whose dwParam is 404 marks a failure. Every other event is only dumped.
    switch (event->evtType) {
    case QUILM_NEW_BLOOM_PATTERN_DOWNLOADED:
        QLOG(KESP_LOG_WARNING, "QuilmEventCallBack() QUILM_NEW_BLOOM_PATTERN_DOWNLOADED");
        if (ctx != nullptr) {
            QLOG(KESP_LOG_DEBUG, "Send Purge Cache f= %p",
                 reinterpret_cast<void *>(ctx->purge_cache_callback));
            if (ctx->purge_cache_callback != nullptr)
                ctx->purge_cache_callback();
        }
        break;
    case QUILM_QUERY_ERR_NETWORK_TIMEOUT:
        QLOG(KESP_LOG_DEBUG, "ERROR QuilmEventCallBack() QUILM_QUERY_ERR_NETWORK_TIMEOUT");
        failure = true;
        break;
    case QUILM_QUERY_ERR_SERVER_ERROR:
        // Other server error codes, such as 500, leave failure false and change nothing.
        if (event->dwParam == 404) {
            QLOG(KESP_LOG_NOTICE, "ERROR QuilmEventCallBack() QUILM_QUERY_ERR_SERVER_ERROR");
            failure = true;
        }
        break;
    case QUILM_QUERY_ERR_NETWORK_ERROR:
        QLOG(KESP_LOG_NOTICE, "ERROR QuilmEventCallBack() QUILM_QUERY_ERR_NETWORK_ERROR");
        failure = true;
        break;
    default:
        break;
    }
    // Failures set the fail-open status to 0. CheckEntry sets it back to 1 after a successful
    // server check.
    if (failure)
        kesp_quilm_failopen_update_status(&kesp_quilm_failopen, 0);
    QLOG(KESP_LOG_DEBUG, "<--QuilmEventCallBack()");
}

/* ---- query slots of the engine's handle ---- */

int32_t quilm_query_crc(void *handle, uint32_t kind, const uint8_t *data, uint32_t length,
                        uint8_t **result, uint32_t *result_length, uint32_t timeout_ms,
                        void **bucket)
{
    // All arguments go straight to QuilmQuery, and its code is returned unchanged. The switch only
    // picks the log level and message.
    int32_t rc = QuilmQuery(handle, kind, data, length, result, result_length, timeout_ms, bucket);
    QLOG(KESP_LOG_DEBUG, "quilm_query_crc() get [0x%08x]", static_cast<unsigned>(rc));
    switch (rc) {
    case QUILM_QUERY_OK:
        break;
    case QUILM_QUERY_FAIL_GET_RESULT:
        QLOG(KESP_LOG_NOTICE, "ERROR QuilmQuery() QUILM_QUERY_FAIL_GET_RESULT");
        break;
    case QUILM_QUERY_TIMEOUT:
        QLOG(KESP_LOG_NOTICE, "ERROR QuilmQuery() QUILM_QUERY_TIMEOUT");
        break;
    case QUILM_QUERY_INVALID_BUCKETID:
        QLOG(KESP_LOG_NOTICE, "ERROR QuilmQuery() QUILM_QUERY_INVALID_BUCKETID");
        break;
    case QUILM_QUERY_REQUIRE_SS:
        QLOG(KESP_LOG_NOTICE, "ERROR QuilmQuery() QUILM_QUERY_REQUIRE_SS");
        break;
    default:
        QLOG(KESP_LOG_ERR, "ERROR QuilmQuery() UNKNOWN");
        break;
    }
    return rc;
}

int32_t quilm_free_bucket(void *handle, void *bucket)
{
    // Pass-through: the bucket goes back to the handler library as is, and its code is returned.
    int32_t rc = QuilmFreeBucket(handle, bucket);
    QLOG(KESP_LOG_DEBUG, "quilm_free_bucket() get [0x%08x]", static_cast<unsigned>(rc));
    return rc;
}

// Does nothing with its arguments, leaves the outputs untouched and always reports 0.
int32_t quilm_lcrcenum(void *, uint8_t **, uint32_t *)
{
    QLOG(KESP_LOG_DEBUG, "-->quilm_lcrcenum()");
    QLOG(KESP_LOG_DEBUG, "<--quilm_lcrcenum()");
    return 0;
}

// Like quilm_lcrcenum, it leaves the outputs untouched and always returns 0.
int32_t quilm_vinfenum(void *, uint32_t, uint8_t **, uint32_t *)
{
    QLOG(KESP_LOG_DEBUG, "-->quilm_vinfenum()");
    QLOG(KESP_LOG_DEBUG, "<--quilm_vinfenum()");
    return 0;
}

/* ---- diagnostics ---- */

const QUILM_EVENT *Quilm_dump_QUILM_EVENT(const QUILM_EVENT *event)
{
    // Returns its argument unchanged, so a caller can dump an event inline. Null is accepted and
    // not logged.
    if (event != nullptr)
        QLOG(KESP_LOG_DEBUG, "QUILM_EVENT: evtType=%d, dwParam=0X%X, iVersion=%d", event->evtType,
             event->dwParam, event->iVersion);
    return event;
}

// Each version is printed as version / 100000, then the next three digits, then the last two. For
// example, 1200305 prints 12.003.05. version is not reset between rows, so when a property call
// fails, that row shows the previous row's value.
KXHANDLE kesp_show_pattern_version(KXHANDLE engine)
{
    QLOG(KESP_LOG_INFO, "%s(%ld)", "TELVEX pattern version List ",
         static_cast<long>(reinterpret_cast<intptr_t>(engine)));
    uint32_t version = 0;
    for (const PatternRow &row : kPatternRows) {
        int rc = KXGetPatternProperty(engine, KESP_QUILM_PATTERN_VERSION_PROPERTY, row.prefix,
                                      &version);
        if (rc < 0)
            QLOG(KESP_LOG_ERR, "KXGetPatternProperty() failed =0X%X", static_cast<unsigned>(rc));
        QLOG(KESP_LOG_INFO, "%s%ld.%03d.%02d", row.label, static_cast<long>(version / 100000),
             static_cast<int>(version / 100 % 1000), static_cast<int>(version % 100));
    }
    return engine;
}

int kesp_quilm_check_server_status(kesp_quilm_ctx *ctx)
{
    if (ctx == nullptr) {
        QLOG(KESP_LOG_ERR, "pctx == NULL");
        QLOG(KESP_LOG_ERR, "kesp_quilm_check_server_status()");
        return -1;
    }
    // The URL is rendered only when debug logging is on. Each non-ASCII unit becomes '?', and the
    // copy stops at the terminator, at QUILM_PATH_UNITS units, or one byte before the buffer's
    // end.
    if (KESP_LOG_ENABLED(KESP_LOG_DEBUG)) {
        char url[QUILM_PATH_UNITS * 4];
        size_t n = 0;
        for (size_t i = 0; i < QUILM_PATH_UNITS && ctx->server_config.base.wszServerPath[i] != 0 &&
                           n + 1 < sizeof(url);
             ++i) {
            QUILM_WCHAR c = ctx->server_config.base.wszServerPath[i];
            url[n++] = c < 0x80 ? static_cast<char>(c) : '?';
        }
        url[n] = '\0';
        QLOG(KESP_LOG_DEBUG, "Checking server status... %s", url);
    }
    // The options are zeroed before the library fills them, so fields it does not set are 0.
    QUILM_SSL_OPTION options;
    memset(&options, 0, sizeof(options));
    int rc = QuilmGetSSLOptionsEx(&options);
    if (rc != 0) {
        QLOG(KESP_LOG_ERR, "QuilmGetSSLOptions()=%d", rc);
        QLOG(KESP_LOG_ERR, "kesp_quilm_check_server_status()");
        return -1;
    }
    // Timeout, detail and total are passed by address. Only detail is logged, and only on failure.
    uint32_t timeout = KESP_QUILM_CHECK_STATUS_TIMEOUT_MS, detail = 0;
    double total = 0.0;
    rc = QuilmChkServerStatusEx(&ctx->server_config, &options, &timeout, &detail, &total);
    // Returns the library's code on a failed check, -1 for a null ctx or failed SSL options, and 0
    // when the server answers.
    if (rc != 0) {
        QLOG(KESP_LOG_ERR, "server status: failed [0X%X] chkErrorCode=%u", static_cast<unsigned>(rc),
             detail);
        return rc;
    }
    QLOG(KESP_LOG_INFO, "server status: OK.");
    return 0;
}

// Copies url, status and detail of each non-null server into a new entry, in list order. A null
// list gives nullptr, and a list of only null data gives a record with no entries. The caller owns
// the result and releases it with quilm_error_event_delete.
kesp_quilm_error_event *quilm_error_event_new(GList *servers)
{
    QLOG(KESP_LOG_DEBUG, "-->%s()", "quilm_error_event_new");
    if (servers == nullptr) {
        QLOG_TRACE_ERR("quilm_error_event_new");
        return nullptr;
    }
    auto *record = static_cast<kesp_quilm_error_event *>(g_malloc0(sizeof(kesp_quilm_error_event)));
    for (GList *l = servers; l != nullptr; l = l->next) {
        auto *server = static_cast<const quilm_server_entry *>(l->data);
        if (server == nullptr)
            continue;
        auto *entry = static_cast<kesp_quilm_error_entry *>(g_malloc0(sizeof(kesp_quilm_error_entry)));
        entry->url = g_strdup(server->url);
        entry->status = static_cast<uint32_t>(server->status);
        entry->detail = server->detail;
        record->entries = g_list_append(record->entries, entry);
    }
    QLOG(KESP_LOG_DEBUG, "<--%s()", "quilm_error_event_new");
    return record;
}

void quilm_error_event_delete(kesp_quilm_error_event *record)
{
    QLOG(KESP_LOG_DEBUG, "-->%s()", "quilm_error_event_delete");
    if (record == nullptr) {
        QLOG_TRACE_ERR("quilm_error_event_delete");
        return;
    }
    // Every url string and entry is freed before the list nodes and the record itself, since
    // g_list_free releases only the nodes.
    for (GList *l = record->entries; l != nullptr; l = l->next) {
        auto *entry = static_cast<kesp_quilm_error_entry *>(l->data);
        g_free(entry->url);
        g_free(entry);
    }
    g_list_free(record->entries);
    g_free(record);
    QLOG(KESP_LOG_DEBUG, "<--%s()", "quilm_error_event_delete");
}

// Prints type and structure sizes to stdout. Returns the fflush result: 0, or EOF if flushing
// failed.
int check_sizeof_system(void)
{
    printf("-->check_sizeof_system()\n");
    printf("MAX_PATH not define\n");
    printf("PATH_MAX = %d\n", QUILM_PATH_UNITS);
    printf("DWORD not define\n");
    printf("WCHAR not define\n");
    printf("char = %ld\n", static_cast<long>(sizeof(char)));
    printf("short = %ld\n", static_cast<long>(sizeof(short)));
    printf("long = %ld\n", static_cast<long>(sizeof(long)));
    printf("int = %ld\n", static_cast<long>(sizeof(int)));
    printf("long long = %ld\n", static_cast<long>(sizeof(long long)));
    printf("wchar_t = %ld\n", static_cast<long>(sizeof(QUILM_WCHAR)));
    printf("void* = %ld\n", static_cast<long>(sizeof(void *)));
    printf("char* = %ld\n", static_cast<long>(sizeof(char *)));
    printf("sizeof(QUILM_GLOBAL_CONFIG) = %ld\n", static_cast<long>(sizeof(QUILM_GLOBAL_CONFIG)));
    printf("sizeof(QUILM_SERVER_CONFIG) = %ld\n", static_cast<long>(sizeof(QUILM_SERVER_CONFIG)));
    printf("sizeof(kesp_quilm_ctx) = %ld\n", static_cast<long>(sizeof(kesp_quilm_ctx)));
    printf("<--check_sizeof_system()\n");
    return fflush(stdout);
}

} // extern "C"
