/* Server list, check thread and fail-open state of the cloud-scan client.
 *
 * Fail-open: failures of the cloud service (events of the handler library) are
 * counted in windows of kesp_quilm_failopen_period seconds that start at a window's
 * first failure; the failure that brings a window's count to
 * kesp_quilm_failopen_threshold switches the handler library to LOCAL_SCAN and sets
 * the cloud-scan service's fail-open bit in the health-check engine. The first
 * success reported afterwards (a reachable server) switches back and clears the bit.
 * A switch the handler library refuses changes nothing, so the next report tries
 * again. Time comes from the daemon's clock seam (kesp_clock.h).
 *
 * Check thread: started by kesp_quilm_start, stopped by kesp_quilm_stop or a changed
 * configuration. Each pass over the servers (kesp_quilm_check.cpp) is followed by a
 * wait of up to one second on m_cond; only a stop request ends it early. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kespcommon/kesp_clock.h"
#include "quilm_check.h"
#include "quilm_internal.h"

// The mutex stays null until kesp_quilm_failopen_init; update_status refuses to act while it is
// null.
kesp_quilm_failopen_t kesp_quilm_failopen = {0, 0, 0, nullptr};
// Period and threshold are read atomically on each failure, so a changed value applies from the
// next reported failure.
uint64_t kesp_quilm_failopen_period = KESP_QUILM_FAILOPEN_PERIOD_DEFAULT;
uint64_t kesp_quilm_failopen_threshold = KESP_QUILM_FAILOPEN_THRESHOLD_DEFAULT;

namespace {

/* Wait of the check thread between passes. */
constexpr uint64_t kCheckWaitNs = KESP_CLOCK_NS_PER_SEC;
/* Progress step logged by quilm_crcz_download, in bytes. */
constexpr double kDownloadLogStep = 1048576.0;
/* Longest error or detail text accepted from the handler library, NUL included. */
constexpr uint64_t kErrorTextMax = 65536;
/* Last logged amount of a pattern download. */
double g_download_mark = 0.0;
// Guards g_download_mark, because progress callbacks may come from more than one thread.
pthread_mutex_t g_download_lock = PTHREAD_MUTEX_INITIALIZER;

void *CheckThreadMain(void *arg)
{
    // The thread runs one do_check_server loop and ends when that returns.
    do_check_server(static_cast<kesp_quilm_ctx *>(arg));
    return nullptr;
}

/* Rewrites a configured server text into the URL the handler library is given. */
char *ServerUrl(const char *text)
{
    // "host/scans" gains "/?" and "host/scans/" gains "?", both giving "host/scans/?". "host/api"
    // is unchanged.
    size_t len = strlen(text);
    const char *suffix = "";
    if (len >= 1 && (text[len - 1] == 's' || text[len - 1] == 'S'))
        suffix = "/?";
    else if (len >= 2 && text[len - 1] == '/' && (text[len - 2] == 's' || text[len - 2] == 'S'))
        suffix = "?";
    char *url = g_strconcat(text, suffix, nullptr);
    // g_strstrip trims in place and returns the same allocation, so the entry's URL is freed with
    // g_free. "abcs " ends with a space, takes no suffix, and becomes "abcs".
    return g_strstrip(url);
}

} // namespace

void quilm_server_entry_free(quilm_server_entry *entry)
{
    if (entry == nullptr)
        return;
    g_free(entry->url);
    g_free(entry);
}

extern "C" {

int quilm_serverlist_new(kesp_quilm_ctx *ctx, char *const *texts, int count, int is_global)
{
    // A null ctx or a count below 1 adds nothing and returns 0.
    if (ctx == nullptr || count < 1)
        return 0;
    if (texts == nullptr) {
        QLOG(KESP_LOG_ERR, "%s[%d] == NULL", "Quilm server list", 0);
        QLOG_TRACE_ERR("quilm_serverlist_new");
        return 0;
    }
    int added = 0;
    for (int i = 0; i < count; ++i) {
        // A null text stops the loop; entries added before it stay, and the count returned says
        // how many were added.
        if (texts[i] == nullptr) {
            QLOG(KESP_LOG_ERR, "%s[%d] == NULL", "Quilm server list", i);
            QLOG_TRACE_ERR("quilm_serverlist_new");
            break;
        }
        auto *entry = static_cast<quilm_server_entry *>(g_malloc0(sizeof(quilm_server_entry)));
        entry->is_global = is_global;
        entry->url = ServerUrl(texts[i]);
        // Appending keeps the configured order, so texts[0] becomes the list head.
        ctx->server_list = g_list_append(ctx->server_list, entry);
        ++added;
    }
    return added;
}

int quilm_serverlist_delete(kesp_quilm_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    int freed = 0;
    for (GList *l = ctx->server_list; l != nullptr; l = l->next) {
        // current_server is cleared if it points at an entry about to be freed, so it never
        // dangles.
        if (ctx->current_server == l->data)
            ctx->current_server = nullptr;
        quilm_server_entry_free(static_cast<quilm_server_entry *>(l->data));
        ++freed;
    }
    g_list_free(ctx->server_list);
    ctx->server_list = nullptr;
    return freed;
}

/* ---- check thread ---- */

int32_t quilm_set_terminated(kesp_quilm_ctx *ctx, int32_t value)
{
    QLOG(KESP_LOG_DEBUG, "--> quilm_set_terminated() %d", value);
    // Without a mutex nothing is set and 0 is returned as the previous value.
    if (ctx == nullptr || ctx->m_mutex == nullptr)
        return 0;
    pthread_mutex_lock(ctx->m_mutex);
    int32_t before = ctx->terminated;
    ctx->terminated = value;
    // Only a stop request (1) signals m_cond, waking the check thread from its wait between
    // passes.
    if (value == 1) {
        QLOG(KESP_LOG_INFO, "before g_cond_signal()");
        pthread_cond_signal(ctx->m_cond);
        QLOG(KESP_LOG_INFO, "after g_cond_signal()");
    }
    pthread_mutex_unlock(ctx->m_mutex);
    QLOG(KESP_LOG_DEBUG, "<-- quilm_set_terminated()");
    return before;
}

int32_t quilm_get_terminated(kesp_quilm_ctx *ctx)
{
    // Without a mutex it reports terminated (1).
    if (ctx == nullptr || ctx->m_mutex == nullptr)
        return 1;
    pthread_mutex_lock(ctx->m_mutex);
    int32_t value = ctx->terminated;
    pthread_mutex_unlock(ctx->m_mutex);
    return value;
}

int start_check_server(kesp_quilm_ctx *ctx)
{
    QLOG(KESP_LOG_DEBUG, "--> start_check_server()");
    if (ctx == nullptr) {
        QLOG(KESP_LOG_ERR, "NULL == pctx");
        QLOG(KESP_LOG_ERR, "ERROR start_check_server()");
        return -1;
    }
    // The stop flag is cleared first, so a new thread does not exit at once. A thread still
    // running also keeps going.
    quilm_set_terminated(ctx, 0);
    // pthread_tryjoin_np returns 0 only for a thread that has already ended, reaping it so a fresh
    // thread can take its place.
    if (ctx->m_thread != nullptr && pthread_tryjoin_np(*ctx->m_thread, nullptr) == 0) {
        /* The thread ended by itself (no error texts, no server path): checks and the
         * recovery from fail-open resume with a new one. */
        QLOG(KESP_LOG_WARNING, "check server thread had ended: create a new one");
        g_free(ctx->m_thread);
        ctx->m_thread = nullptr;
    }
    // A running thread is kept; the call returns 0 without starting another.
    if (ctx->m_thread != nullptr) {
        QLOG(KESP_LOG_CRIT, "NULL != pctx->m_thread (%p:%d): Skip stop check server thread",
             static_cast<void *>(ctx->m_thread), __atomic_load_n(&ctx->running, __ATOMIC_RELAXED));
        return 0;
    }
    QLOG(KESP_LOG_CRIT, "NULL == pctx->m_thread: Create check server thread");
    // The pthread_t lives on the heap and is stored in ctx only after pthread_create succeeds; on
    // failure it is freed and -1 returned.
    auto *thread = static_cast<pthread_t *>(g_malloc0(sizeof(pthread_t)));
    int rc = pthread_create(thread, nullptr, CheckThreadMain, ctx);
    if (rc != 0) {
        g_free(thread);
        QLOG(KESP_LOG_ERR, "ERROR g_thread_create() %s", strerror(rc));
        QLOG(KESP_LOG_ERR, "ERROR start_check_server()");
        return -1;
    }
    ctx->m_thread = thread;
    QLOG(KESP_LOG_CRIT, "NULL != pctx->m_thread (%p:%d): Start check server thread",
         static_cast<void *>(ctx->m_thread), __atomic_load_n(&ctx->running, __ATOMIC_RELAXED));
    QLOG(KESP_LOG_DEBUG, "<-- start_check_server()");
    return 0;
}

int stop_check_server(kesp_quilm_ctx *ctx)
{
    QLOG(KESP_LOG_DEBUG, "--> stop_check_server()");
    if (ctx == nullptr) {
        QLOG(KESP_LOG_ERR, "NULL == pctx");
    } else if (ctx->m_thread == nullptr) {
        QLOG(KESP_LOG_ERR, "NULL == pctx->m_thread");
    } else {
        // The stop flag wakes the thread's wait; the join then blocks until its current pass has
        // ended.
        quilm_set_terminated(ctx, 1);
        int rc = pthread_join(*ctx->m_thread, nullptr);
        if (rc != 0)
            QLOG(KESP_LOG_ERR, "ERROR stop_check_server() join: %s", strerror(rc));
        // The handle is freed and cleared even when the join failed, so the next start creates a
        // new thread. The function always returns 0.
        g_free(ctx->m_thread);
        ctx->m_thread = nullptr;
    }
    QLOG(KESP_LOG_DEBUG, "<-- stop_check_server()");
    return 0;
}

int do_check_server(kesp_quilm_ctx *ctx)
{
    QLOG(KESP_LOG_DEBUG, "--> do_check_server()");
    // The check loop needs both the mutex and the condition; without them it returns before
    // setting running.
    if (ctx == nullptr || ctx->m_mutex == nullptr || ctx->m_cond == nullptr) {
        QLOG(KESP_LOG_ERR, "NULL == pctx");
        return 0;
    }
    quilm_check_state state;
    if (quilm_check_state_init(&state, ctx) != 0) {
        QLOG(KESP_LOG_ERR, "ERROR do_check_server() no memory");
        QLOG(KESP_LOG_DEBUG, "<-- do_check_server()");
        return 0;
    }
    __atomic_store_n(&ctx->running, 1, __ATOMIC_RELAXED);
    while (__atomic_load_n(&ctx->running, __ATOMIC_RELAXED) == 1) {
        // A pass answering QUILM_PASS_END ends the thread by itself; start_check_server later
        // reaps it and starts a new one.
        int pass = quilm_check_pass(ctx, &state);
        if (pass == QUILM_PASS_END)
            break;

        // The deadline is taken once, so waking early and waiting again never stretches the wait
        // past one second.
        uint64_t deadline = kesp_clock_deadline_ns(kCheckWaitNs);
        pthread_mutex_lock(ctx->m_mutex);
        int rc = 0;
        /* Only the stop flag ends the wait early: a spurious wake-up waits on. */
        while (ctx->terminated == 0 && rc != ETIMEDOUT) {
            rc = kesp_clock_cond_wait_until(ctx->m_cond, ctx->m_mutex, deadline);
            if (rc != 0 && rc != ETIMEDOUT) {
                QLOG(KESP_LOG_ERR, "ERROR do_check_server() wait: %s", strerror(rc));
                break;
            }
        }
        // The flag is read under the mutex, so a stop requested during the wait is seen.
        bool signalled = ctx->terminated != 0;
        pthread_mutex_unlock(ctx->m_mutex);
        if (signalled) {
            __atomic_store_n(&ctx->running, 0, __ATOMIC_RELAXED);
            QLOG(KESP_LOG_INFO, "Signal to exit do_check_server().");
            break;
        }
        // A wait error other than the timeout ends the thread as well.
        if (rc != 0 && rc != ETIMEDOUT)
            break;
    }
    quilm_check_state_fini(&state);
    __atomic_store_n(&ctx->running, 0, __ATOMIC_RELAXED);
    QLOG(KESP_LOG_DEBUG, "<-- do_check_server()");
    return 0;
}

int quilm_crcz_download(double total, double downloaded)
{
    pthread_mutex_lock(&g_download_lock);
    // A total of 0 starts a new download: the mark is reset. Example with the 1 MiB step: 1.5 MiB
    // logs and marks 1.5 MiB, 2.0 MiB is only 0.5 MiB further and logs nothing, and reaching the
    // total logs "done".
    if (total == 0) {
        g_download_mark = 0;
    } else if (downloaded - g_download_mark >= kDownloadLogStep) {
        QLOG(KESP_LOG_DEBUG, "Download CRCZ %.0f/%.0f", downloaded, total);
        g_download_mark = downloaded;
    } else if (downloaded == total) {
        QLOG(KESP_LOG_NOTICE, "Download CRCZ %.0f/%.0f done", downloaded, total);
        g_download_mark = 0;
    }
    pthread_mutex_unlock(&g_download_lock);
    return 0;
}

quilm_error_info *quilm_error_info_new(int32_t status, int32_t detail)
{
    auto *info = static_cast<quilm_error_info *>(g_malloc0(sizeof(quilm_error_info)));
    // The first call passes no buffers to learn both sizes. Only a "buffer too small" answer with
    // sizes from 1 to 65536 goes on; anything else yields null.
    int rc = QuilmErrorStr(status, detail, nullptr, &info->error_len, nullptr, &info->detail_len);
    if (rc != QUILM_ERR_BUFFER_TOO_SMALL || info->error_len == 0 || info->detail_len == 0 ||
        info->error_len > kErrorTextMax || info->detail_len > kErrorTextMax) {
        g_free(info);
        return nullptr;
    }
    info->error_code = status;
    info->detail_code = detail;
    // Sizes are saved because the second call may rewrite the length fields.
    const uint64_t error_size = info->error_len, detail_size = info->detail_len;
    info->error_text = static_cast<char *>(g_malloc0(error_size));
    info->detail_text = static_cast<char *>(g_malloc0(detail_size));
    rc = QuilmErrorStr(status, detail, info->error_text, &info->error_len, info->detail_text,
                       &info->detail_len);
    if (rc != 0) {
        QLOG(KESP_LOG_ERR, "QuilmErrorStr() failed:%d", rc);
        // On a failed second call both buffers and the record are released and null is returned.
        quilm_error_info_delete(info);
        return nullptr;
    }
    /* Whatever the library wrote or answered, the texts end inside their buffers. */
    info->error_len = error_size;
    info->detail_len = detail_size;
    info->error_text[error_size - 1] = '\0';
    info->detail_text[detail_size - 1] = '\0';
    QLOG(KESP_LOG_DEBUG, "QuilmErrorStr() %d:%lu:'%s' %d:%lu:'%s'", status,
         static_cast<unsigned long>(info->error_len), info->error_text, detail,
         static_cast<unsigned long>(info->detail_len), info->detail_text);
    return info;
}

void quilm_error_info_delete(quilm_error_info *info)
{
    if (info == nullptr)
        return;
    g_free(info->error_text);
    g_free(info->detail_text);
    g_free(info);
}

/* ---- fail-open ---- */

int kesp_quilm_failopen_init(kesp_quilm_failopen_t *record)
{
    if (record == nullptr)
        return -1;
    // A new mutex is made before the existing one is checked, then discarded if the record is
    // already set up.
    auto *mutex = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (mutex == nullptr || pthread_mutex_init(mutex, nullptr) != 0) {
        free(mutex);
        QLOG(KESP_LOG_ERR, "init failopen failed: g_mutex_new()");
        return -1;
    }
    if (record->mutex != nullptr) {
        /* Initialised twice: keep the mutex in use. */
        pthread_mutex_destroy(mutex);
        free(mutex);
        // The reset of a second init happens under the mutex in use, so it does not race
        // update_status.
        pthread_mutex_lock(record->mutex);
        record->failopen = 0;
        record->failure_count = 0;
        pthread_mutex_unlock(record->mutex);
        return 0;
    }
    record->failopen = 0;
    record->failure_count = 0;
    record->mutex = mutex;
    return 0;
}

void kesp_quilm_failopen_fini(kesp_quilm_failopen_t *record)
{
    if (record == nullptr || record->mutex == nullptr)
        return;
    // The state is cleared under the lock before the mutex is destroyed; the record then counts as
    // uninitialised.
    pthread_mutex_lock(record->mutex);
    record->failopen = 0;
    record->failure_count = 0;
    pthread_mutex_unlock(record->mutex);
    pthread_mutex_destroy(record->mutex);
    free(record->mutex);
    record->mutex = nullptr;
}

void kesp_quilm_failopen_update_status(kesp_quilm_failopen_t *record, int success)
{
    if (record == nullptr || record->mutex == nullptr) {
        QLOG(KESP_LOG_ERR, "%s(): invalid parameter", "kesp_quilm_failopen_update_status");
        return;
    }
    pthread_mutex_lock(record->mutex);
    if (success != 0) {
        // A success only matters while in fail-open; a refused switch back keeps failopen at 1, so
        // the next success tries again.
        if (record->failopen == 1) {
            int rc = QuilmSetScanMode(QUILM_CLOUD_SCAN);
            if (rc == 0) {
                record->failopen = 0;
                // Clearing the window and count means counting starts afresh after recovery.
                record->window_start = 0;
                record->failure_count = 0;
                QLOG(KESP_LOG_NOTICE,
                     "Recover from fail-open mode ok, set QUILM scan mode to CLOUD_SCAN");
                HCEngine::GetInstance()->UpdateServiceFailOpenState(KESP_QUILM_HC_SERVICE, false);
            } else {
                QLOG(KESP_LOG_ERR, "Recover from fail-open mode failed: rc=%d", rc);
            }
        }
    } else if (record->failopen == 0) {
        int64_t now = static_cast<int64_t>(kesp_clock_wall_sec());
        uint64_t period = __atomic_load_n(&kesp_quilm_failopen_period, __ATOMIC_RELAXED);
        uint64_t threshold = __atomic_load_n(&kesp_quilm_failopen_threshold, __ATOMIC_RELAXED);
        // A window_start of 0 means no window is open; the first failure opens one at the current
        // time.
        if (record->window_start == 0) {
            record->window_start = now;
        } else if (static_cast<uint64_t>(now - record->window_start) > period) {
            record->window_start = now;
            record->failure_count = 0;
        }
        record->failure_count++;
        // The count is not reset when a switch is refused, so each further failure in the window
        // tries again.
        if (static_cast<uint64_t>(static_cast<uint32_t>(record->failure_count)) >= threshold) {
            int rc = QuilmSetScanMode(QUILM_LOCAL_SCAN);
            if (rc == 0) {
                record->failopen = 1;
                QLOG(KESP_LOG_NOTICE,
                     "Switch to fail-open mode ok, set QUILM scan mode to LOCAL_SCAN");
                HCEngine::GetInstance()->UpdateServiceFailOpenState(KESP_QUILM_HC_SERVICE, true);
            } else {
                QLOG(KESP_LOG_ERR, "Switch to fail-open mode failed: rc=%d", rc);
            }
        }
    }
    pthread_mutex_unlock(record->mutex);
}

} // extern "C"
