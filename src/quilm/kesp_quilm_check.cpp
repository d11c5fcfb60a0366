/* The check thread's passes over the servers, fail-over, connection events and the
 * pattern update from a reachable server.
 *
 * Each pass visits server_list from the head. A server is checked when it was never
 * checked, when a scan reported a failed cloud query since the last look (the next
 * server visited is then checked at once), 60 seconds after a failed check or 300
 * seconds after a successful one. Failed checks in a row of the current server lead,
 * at the sixth and then at every fifth, to a disconnection event and a fail-over to
 * the healthy server checked last (or the global server). The first successful check
 * after load or after a disconnection announces the connection. Connection events go
 * to the command handler asynchronously; it releases each once, so the client keeps
 * no reference after sending. Time comes from the clock seam (kesp_clock.h). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_scan_payload.h"
#include "quilm_check.h"
#include "quilm_internal.h"

namespace {

/* Pace of the checks, in seconds: a server is skipped while now <= last check + pace. */
constexpr int64_t kFailedPace = 59;
// With the <= test, a healthy server checked at second 1000 is skipped through 1299 and checked
// again from 1300. The failed pace of 59 likewise gives 1060.
constexpr int64_t kHealthyPace = 299;
/* Failed checks in a row counted before the current server is given up. */
constexpr int32_t kRetryLimit = 4;
/* Time-outs of a status check and of the pattern calls, in milliseconds. */
constexpr uint32_t kStatusTimeoutMs = 3000;
// This value goes by address to QuilmQueryRemoteServerPtnInfoEx. Whatever it holds afterwards is
// passed by value to every update attempt.
constexpr uint32_t kUpdateTimeoutMs = 60000;
constexpr int kUpdateAttempts = 5;

/* 1 from load until the first successful check and from each disconnection on. */
int32_t g_announce = 1;

// Converts the clock seam's nanoseconds to a timeval. For example, 1500000000 ns gives tv_sec 1
// and tv_usec 500000.
struct timeval WallNow()
{
    uint64_t ns = kesp_clock_wall_ns();
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ns / KESP_CLOCK_NS_PER_SEC);
    tv.tv_usec = static_cast<suseconds_t>((ns % KESP_CLOCK_NS_PER_SEC) / 1000);
    return tv;
}

/* Sends one connection event to the command handler; error (malloc'ed, may be none) is
 * taken over. False when the event could not be made. */
bool SendConnectionEvent(int32_t state, const char *url, char *error)
{
    // error is freed on every path. It is freed directly when no event exists; otherwise it is
    // stored in the payload before the server copy, so a release below reaches it through
    // payload_free.
    kesp_event *event = kesp_event_alloc(sizeof(kesp_quilm_connection_event));
    if (event == nullptr) {
        free(error);
        return false;
    }
    // payload_free is set before the fields are filled, so the release on a failed strdup frees
    // what was already stored.
    event->payload_free = kesp_event_free_quilm_connection;
    auto *payload = static_cast<kesp_quilm_connection_event *>(event->payload);
    payload->state = state;
    payload->error = error;
    payload->server = strdup(quilm_text(url));
    if (payload->server == nullptr) {
        kesp_event_release(event);
        return false;
    }
    event->target_module_id = KESP_EVENT_MGMT;
    event->source_module_id = KESP_EVENT_SCANENGINE;
    event->event_type = KESP_EVENT_MGMT_QUILM_CONNECTION;
    event->send_flags = 0;
    /* The command handler releases the event once it has handled it. */
    send_kesp_event_async(event);
    return true;
}

/* The SSL options of a check: the defaults with the verify-peer word of the server. */
void LoadSslOptions(QUILM_SSL_OPTION *options, int is_global)
{
    // A failed default load is only logged. The verify-peer word is still written over the zeroed
    // or partly loaded options.
    memset(options, 0, sizeof(*options));
    int rc = QuilmLoadDefaultSSLOptionEx(QUILM_SSL_OPTION_VERSION, options);
    if (rc != 0)
        QLOG(KESP_LOG_ERR, "ERROR QuilmLoadDefaultSSLOptionEx() 0X%X", static_cast<unsigned>(rc));
    options->dwVerifyPeer = quilm_ssl_verify_word(is_global);
}

// kEnd ends the whole pass with QUILM_PASS_END, and kNext moves on to the next server.
enum class Outcome { kNext, kEnd };

/* Checks one entry (steps of a check, its logs, fail-over and announcement). */
Outcome CheckEntry(kesp_quilm_ctx *ctx, quilm_check_state *st, quilm_server_entry *entry,
                   int number)
{
    const char *url = quilm_text(entry->url);
    // st->base gets this entry's path before the check. A failure ends the pass, since every later
    // step would use the wrong server.
    if (quilm_set_server_path(st->base, url) != 0) {
        QLOG(KESP_LOG_ERR, "ERROR quilm_set_server_path()");
        return Outcome::kEnd;
    }
    const uint64_t started = kesp_clock_mono_ns();
    int result = 0;
    // An empty URL skips the server call. result stays 0, so the entry takes the success path with
    // its old status and detail.
    if (url[0] != '\0') {
        QUILM_SSL_OPTION options;
        LoadSslOptions(&options, entry->is_global);
        if (entry->is_global)
            QLOG_RAW(KESP_LOG_INFO, "start to check global JNW [%s] verifypeer:%d", url,
                     static_cast<int>(options.dwVerifyPeer));
        else
            QLOG_RAW(KESP_LOG_INFO, "start to check local JNW [%s] verifypeer:%d", url,
                     static_cast<int>(options.dwVerifyPeer));
        result = QuilmChkServerStatusEx(st->base, &options, &st->timeout_ms, &st->detail,
                                        &st->total_check_time);
        entry->status = result;
        entry->detail = st->detail;
        // error_count still holds the failures before this check. retry_count therefore grows only
        // from the second failure in a row and is cleared on a success.
        if (entry->error_count <= 0)
            entry->retry_count = 0;
        else
            entry->retry_count++;
    }
    // Elapsed time comes from the monotonic clock and is used only for logs. last_check uses wall
    // time because quilm_check_pass compares it with wall seconds.
    const double seconds =
        static_cast<double>(kesp_clock_mono_ns() - started) / static_cast<double>(KESP_CLOCK_NS_PER_SEC);
    entry->last_check = WallNow();
    // If the text record cannot be made, the pass ends, but the new status, detail and last_check
    // are already stored.
    quilm_error_info *info = quilm_error_info_new(entry->status, static_cast<int32_t>(entry->detail));
    if (info == nullptr)
        return Outcome::kEnd;
    QLOG(KESP_LOG_DEBUG,
         "QuilmChkServerStatus() (%d)[%s] timeout=%u (%.04f), error=%X:%s %u:%s, "
         "totalChkTime=%.04f %d/%d",
         number, url, st->timeout_ms, seconds, static_cast<unsigned>(entry->status),
         info->error_text, entry->detail, info->detail_text, st->total_check_time,
         __atomic_load_n(&entry->error_count, __ATOMIC_RELAXED), entry->retry_count);
    if (result != 0) {
        QLOG(KESP_LOG_ERR,
             "ERROR QuilmChkServerStatus() (%d)[%s] timeout=%u (%.04f), error=%X(%s) %u(%s), "
             "totalChkTime=%.04f %d/%d",
             number, url, st->timeout_ms, seconds, static_cast<unsigned>(entry->status),
             info->error_text, entry->detail, info->detail_text, st->total_check_time,
             __atomic_load_n(&entry->error_count, __ATOMIC_RELAXED), entry->retry_count);
        __atomic_add_fetch(&entry->error_count, 1, __ATOMIC_RELAXED);
        // Failures in a row give retry_count 0,1,2,3,4,5. The sixth (5 > 4) fails over, and
        // change_working_server resets retry_count to 0, so the next fail-over comes at the
        // eleventh. Only the current server can trigger it.
        if (entry->retry_count > kRetryLimit && entry == ctx->current_server)
            change_working_server(ctx, entry, number, info);
        quilm_error_info_delete(info);
        return Outcome::kNext;
    }

    QLOG(KESP_LOG_INFO, "(%d)[%s] Server status OK", number, url);
    __atomic_store_n(&entry->error_count, 0, __ATOMIC_RELAXED);
    entry->retry_count = 0;
    // The switch to this entry and the connection event happen after load, after a disconnection,
    // or when there is no current server. Clearing g_announce stops later successes from repeating
    // the event.
    if (__atomic_load_n(&g_announce, __ATOMIC_RELAXED) == 1 || ctx->current_server == nullptr) {
        if (entry != ctx->current_server) {
            ctx->current_server = entry;
            QLOG(KESP_LOG_INFO, "change Scan server to %s", url);
            quilm_set_server_path(st->base, url);
            // st->base was just pointed at this URL, so it becomes the working server
            // configuration.
            set_server_config(ctx, st->base, entry->is_global);
        }
        SendConnectionEvent(KESP_QUILM_CONNECTED, url, nullptr);
        __atomic_store_n(&g_announce, 0, __ATOMIC_RELAXED);
    }

    uint32_t version = 0;
    // If the version call fails, st->local_version keeps the last value read.
    int rc = QuilmGetBloomFilterPatternVersion(&version);
    if (rc != 0)
        QLOG(KESP_LOG_ERR, "QuilmGetBloomFilterPatternVersion() failed =0X%X", static_cast<unsigned>(rc));
    else
        st->local_version = version;
    QLOG(KESP_LOG_NOTICE, "Query pattern from server %s local:%d", url,
         static_cast<int>(st->local_version));
    // Pattern updates run only when init's option set try_update.
    if (ctx->m_try_update != 0)
        quilm_query_and_update(st->base, ctx, st->local_version);
    // A successful check sets the fail-open status to 1. QuilmEventCallBack sets it to 0 on query
    // failures.
    kesp_quilm_failopen_update_status(&kesp_quilm_failopen, 1);
    quilm_error_info_delete(info);
    return Outcome::kNext;
}

} // namespace

extern "C" {

int32_t quilm_set_announce(int32_t value)
{
    // Returns the previous value, so a caller can see whether an announcement was already pending.
    return __atomic_exchange_n(&g_announce, value, __ATOMIC_RELAXED);
}

int32_t quilm_get_announce(void) { return __atomic_load_n(&g_announce, __ATOMIC_RELAXED); }

} // extern "C"

// st->base is a snapshot of ctx->server_config. Later changes to ctx->server_config reach the
// check only through a new init, or through the paths CheckEntry writes into it.
int quilm_check_state_init(quilm_check_state *st, const kesp_quilm_ctx *ctx)
{
    memset(st, 0, sizeof(*st));
    st->base = static_cast<QUILM_SERVER_CONFIG_EX *>(malloc(sizeof(QUILM_SERVER_CONFIG_EX)));
    if (st->base == nullptr)
        return -1;
    memcpy(st->base, &ctx->server_config, sizeof(QUILM_SERVER_CONFIG_EX));
    st->timeout_ms = kStatusTimeoutMs;
    return 0;
}

void quilm_check_state_fini(quilm_check_state *st)
{
    // The pointer is reset, so a second fini frees null and does nothing.
    free(st->base);
    st->base = nullptr;
}

int quilm_check_pass(kesp_quilm_ctx *ctx, quilm_check_state *st)
{
    int number = 0;
    // Servers are numbered from 1 in list order, for logs and fail-over messages. Termination is
    // tested before each one, so a stop request is honoured between checks.
    for (GList *l = ctx->server_list; l != nullptr; l = l->next) {
        ++number;
        if (quilm_get_terminated(ctx) == 1) {
            QLOG(KESP_LOG_INFO, "quilm_get_terminated() == 1");
            __atomic_store_n(&ctx->running, 0, __ATOMIC_RELAXED);
            return QUILM_PASS_STOPPED;
        }
        auto *entry = static_cast<quilm_server_entry *>(l->data);
        const int64_t now = static_cast<int64_t>(kesp_clock_wall_sec());
        // Reading and clearing in one exchange means a failure reported between the read and the
        // clear is not lost. It is counted in a later pass.
        const int32_t fails = __atomic_exchange_n(&ctx->query_fail_count, 0, __ATOMIC_RELAXED);
        if (fails != 0) {
            QLOG(KESP_LOG_ERR, "Quilm Query error times = %d", fails);
        } else if (entry->last_check.tv_sec <= 0) {
            /* never checked */
        } else if (__atomic_load_n(&entry->error_count, __ATOMIC_RELAXED) > 0) {
            if (now <= static_cast<int64_t>(entry->last_check.tv_sec) + kFailedPace)
                continue;
            QLOG(KESP_LOG_INFO, "Quilm [%s] error(%d)/retry(%d)", quilm_text(entry->url),
                 __atomic_load_n(&entry->error_count, __ATOMIC_RELAXED), entry->retry_count);
        } else if (now <= static_cast<int64_t>(entry->last_check.tv_sec) + kHealthyPace) {
            continue;
        }
        if (CheckEntry(ctx, st, entry, number) == Outcome::kEnd)
            return QUILM_PASS_END;
    }
    return QUILM_PASS_DONE;
}

extern "C" {

// Sends the disconnection event and sets g_announce, so the next successful check announces the
// new connection. It then picks the replacement and applies it through set_server_config.
void change_working_server(kesp_quilm_ctx *ctx, quilm_server_entry *failing, int number,
                           const quilm_error_info *info)
{
    if (ctx == nullptr || failing == nullptr)
        return;
    const char *url = quilm_text(failing->url);
    QLOG(KESP_LOG_ERR, "(%d) [%s] ERROR current server disconnected.", number, url);
    char *text = nullptr;
    // asprintf leaves text undefined on failure, so it is reset to null. The text, null or not, is
    // handed to SendConnectionEvent, which frees it.
    if (asprintf(&text, "%s, %d[0x%X](%s)", info != nullptr ? quilm_text(info->error_text) : "",
                 static_cast<int>(failing->detail), failing->detail,
                 info != nullptr ? quilm_text(info->detail_text) : "") < 0)
        text = nullptr;
    QLOG(KESP_LOG_WARNING, "send disconnect event: %s", quilm_text(text));
    if (!SendConnectionEvent(KESP_QUILM_DISCONNECTED, url, text))
        QLOG_RAW(KESP_LOG_ERR, "Create event for Quilm disconnected event failed: URL=%s", url);
    __atomic_store_n(&g_announce, 1, __ATOMIC_RELAXED);

    // The new path is built in a copy, so ctx->server_config changes only through
    // set_server_config.
    QUILM_SERVER_CONFIG_EX *copy =
        static_cast<QUILM_SERVER_CONFIG_EX *>(malloc(sizeof(QUILM_SERVER_CONFIG_EX)));
    if (copy == nullptr) {
        QLOG(KESP_LOG_ERR, "ERROR change_working_server() no memory");
        // retry_count is reset here too, so the next fail-over attempt waits another five
        // failures.
        failing->retry_count = 0;
        return;
    }
    memcpy(copy, &ctx->server_config, sizeof(*copy));

    quilm_server_entry *chosen = nullptr;
    for (GList *l = ctx->server_list; l != nullptr; l = l->next) {
        auto *e = static_cast<quilm_server_entry *>(l->data);
        if (e == ctx->current_server || __atomic_load_n(&e->error_count, __ATOMIC_RELAXED) != 0)
            continue;
        // Among entries other than the current one with no errors, the one checked last wins. The
        // strict > keeps the earlier list entry on equal times.
        if (chosen == nullptr || e->last_check.tv_sec > chosen->last_check.tv_sec)
            chosen = e;
    }
    // With no healthy alternative, the global server is used when enabled, its URL is set, and the
    // current server is null, not global, or already the global server. Otherwise the current one
    // stays. When global is disabled, nothing changes.
    if (chosen == nullptr) {
        if (ctx->config.global_server_enable != 0) {
            quilm_server_entry *current = ctx->current_server;
            if ((current == nullptr || !current->is_global || current == &ctx->global_server) &&
                ctx->global_server.url != nullptr) {
                QLOG(KESP_LOG_NOTICE, "set Quilm server to global server: '%s'",
                     ctx->global_server.url);
                chosen = &ctx->global_server;
            } else {
                chosen = current;
            }
        } else {
            QLOG(KESP_LOG_NOTICE, "global_server_enable=0, can not set Quilm server to global server");
            QLOG(KESP_LOG_NOTICE, "No other Quilm server");
            QLOG_TRACE_ERR("change_working_server");
        }
    }
    if (chosen != nullptr) {
        ctx->current_server = chosen;
        // switch_time records the wall time of the switch.
        chosen->switch_time = WallNow();
        if (quilm_set_server_path(copy, quilm_text(chosen->url)) == 0)
            set_server_config(ctx, copy, chosen->is_global);
        else
            QLOG(KESP_LOG_ERR, "ERROR quilm_set_server_path()");
    }
    // Reset after a switch, or after no switch, so failures are counted afresh toward the next
    // fail-over.
    failing->retry_count = 0;
    free(copy);
}

// Returns 1 only when the remote pattern query fails, and 0 in every other case. An update is
// tried only when the server's version is higher: server 1500 against local 1500 returns 0 with no
// update.
int quilm_query_and_update(QUILM_SERVER_CONFIG_EX *base, kesp_quilm_ctx *ctx, uint32_t local_version)
{
    if (base == nullptr || ctx == nullptr)
        return 0;
    uint32_t timeout_ms = kUpdateTimeoutMs;
    QUILM_SSL_OPTION options;
    LoadSslOptions(&options, ctx->current_server != nullptr && ctx->current_server->is_global);
    QUILM_PTN_INFO ptn;
    memset(&ptn, 0, sizeof(ptn));
    int rc = QuilmQueryRemoteServerPtnInfoEx(base, &options, &timeout_ms, &ptn);
    if (rc != 0) {
        quilm_error_info *info = quilm_error_info_new(rc, ptn.iDetail);
        if (info == nullptr)
            return 0;
        QLOG(KESP_LOG_ERR, "QueryServerPtnInfo failed.. %d(%s) detail err:%d(%s)", rc,
             info->error_text, ptn.iDetail, info->detail_text);
        quilm_error_info_delete(info);
        return 1;
    }
    QLOG(KESP_LOG_NOTICE, "Server PtnInfo-> Version: %d(%d) Size: %.0f",
         static_cast<int>(ptn.dwVersion), static_cast<int>(local_version), ptn.dSize);
    if (ptn.dwVersion <= local_version)
        return 0;
    // At most five attempts, made back to back. An update already running, a cancel, a success, or
    // a failed text record ends the loop. Any other error tries again.
    for (int attempt = 0; attempt < kUpdateAttempts; ++attempt) {
        uint32_t out = 0;
        rc = QuilmTryUpdateNopralComponentsEx(ptn.dwVersion, base, &options, timeout_ms,
                                              quilm_download_progress_callback, ctx, &out);
        if (rc == QUILM_ERR_UPDATE_RUNNING) {
            QLOG(KESP_LOG_WARNING, "Another update is doing...");
            break;
        }
        if (rc == QUILM_ERR_UPDATE_CANCELLED) {
            QLOG(KESP_LOG_WARNING, "Update process is cancelled");
            break;
        }
        if (rc == 0) {
            QLOG(KESP_LOG_WARNING, "TryUpdateNopralComponents successed...");
            break;
        }
        quilm_error_info *info = quilm_error_info_new(rc, ptn.iDetail);
        if (info == nullptr)
            break;
        QLOG(KESP_LOG_ERR, "(%d) TryUpdateNopralComponents failed.. %d(%s) detail err:%d(%s)",
             attempt, rc, info->error_text, ptn.iDetail, info->detail_text);
        quilm_error_info_delete(info);
    }
    return 0;
}

// ctx is the context that quilm_query_and_update passes in. Returning -1 once termination was
// requested asks the update to cancel, and 0 lets it continue.
int quilm_download_progress_callback(double total, double done, void *ctx)
{
    (void)total;
    (void)done;
    if (ctx == nullptr)
        return 0;
    if (quilm_get_terminated(static_cast<kesp_quilm_ctx *>(ctx)) != 0) {
        QLOG(KESP_LOG_WARNING, "Try to cancel quilm update process if any");
        return -1;
    }
    return 0;
}

} // extern "C"
