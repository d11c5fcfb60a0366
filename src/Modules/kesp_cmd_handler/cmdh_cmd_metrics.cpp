/* The metrics command and the three top-N commands. The metrics come from one
 * get-metrics event through the dispatcher, whose listeners fill one typed metrics
 * record; the command copies it onto the agent's metrics object and adds what only the
 * daemon process can tell: its memory, restart counts, event pools and command threads. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cmdh_internal.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_states.h"
#include "zvam/zvam_commands.h"

// Highest virtual size in KB seen by any metrics call in this process. Only raise_max raises it,
// and only after a successful read; it is never lowered, and a failed read leaves it as it was.
int32_t max_vsz_kb = 0;
// High-water mark for resident size in KB, kept the same way as max_vsz_kb.
int32_t max_rss_kb = 0;

namespace {

using ZvaCore::XMLAttribute;
using ZvaCore::XMLAttributeArray;
using ZvaPluginAm::CMetricsEvent;

/* Agent performance object of each provider slot: the slots are AM, AC, IM, SENSOR,
 * METAINV, BM, reputation, Total; the agent's objects Total, AM, AC, IM, SENSOR, BM,
 * METAINV, reputation. */
constexpr size_t kPerfOfSlot[KESP_DISPATCH_METRICS_SLOTS] = {1, 2, 3, 4, 6, 5, 7, 0};

/* Index of the flag byte at body offset 16480 among the module counters. */
constexpr size_t kModuleFlagIndex = (16480 - 15760) / sizeof(uint64_t);

// Takes exactly length bytes as UTF-8, so the caller decides where the text ends.
wxString utf8(const char *text, size_t length) { return wxString::FromUTF8(text, length); }

/* An inline text field: up to its NUL, never past its width. */
template <size_t N> void set_inline(XMLAttribute<wxString> &attr, const char (&field)[N])
{
    // strnlen stops at N, so a field filled to its full width with no NUL is taken whole and
    // nothing past the array is read.
    attr.Set(utf8(field, strnlen(field, N)));
}

void set_owned(XMLAttribute<wxString> &attr, const char *text)
{
    // A null pointer leaves the attribute as it was rather than setting it to an empty string.
    if (text != nullptr)
        attr.Set(wxString::FromUTF8(text));
}

template <typename T, typename S> void set_array(XMLAttributeArray<T> &attr, const S *values, size_t n)
{
    // Copies the smaller of n and the attribute's size. A shorter attribute drops the tail, and a
    // longer one keeps its old values past n; for example, n 15 into a size-10 array copies values
    // 0 to 9.
    for (size_t i = 0; i < n && i < attr.Size(); ++i)
        attr[i] = static_cast<T>(values[i]);
    // The array is marked present even when nothing was copied, as with n 0.
    attr.SetNull(false);
}

void copy_perf(ZvaPluginAm::CMetricsLinuxItemPerf &perf, const EventDispatcherMetricsSlot &slot)
{
    // The plain and marked delivery counts, each with its time, go to the two metric pairs of one
    // perf object.
    perf.SetMetrics(slot.deliveries, slot.microseconds);
    perf.SetOtherNsMetrics(slot.marked_deliveries, slot.marked_microseconds);
}

void copy_group(CMetricsEvent &metrics, const char *name, const EventDispatcherMetricsSlot &totals,
                const EventDispatcherPluginMetrics *blocks, size_t count)
{
    // Each call appends a new group, so groups appear in call order: copy_providers adds file,
    // process, then network, and copy_body_head runs sync before async, giving six groups in all.
    ZvaPluginAm::CProviderCommonMetrics &group = metrics.Providers.Add();
    group.Group.Set(name);
    group.SetMetrics(totals.deliveries, totals.microseconds);
    group.SetOtherNsMetrics(totals.marked_deliveries, totals.marked_microseconds);
    for (size_t i = 0; i < count; ++i) {
        ZvaPluginAm::CProviderEventMetrics &entry = group.Entries.Add();
        // Entry indexes are the block positions 0 to count-1 within this group.
        entry.Index.Set(static_cast<uint32_t>(i));
        for (size_t slot = 0; slot < KESP_DISPATCH_METRICS_SLOTS; ++slot) {
            // Per kPerfOfSlot, slot 0 (AM) lands in perf object 1 and slot 7 (Total) in perf
            // object 0.
            size_t target = kPerfOfSlot[slot];
            // If the perf array is shorter than the mapping, the slots whose target lies past its
            // end are skipped instead of written.
            if (target < entry.Perf.Count())
                copy_perf(*entry.Perf.At(target), blocks[i].slot[slot]);
        }
    }
}

void copy_providers(CMetricsEvent &metrics, const EventProviderMetrics &provider, bool sync)
{
    copy_group(metrics, sync ? "sync-file" : "async-file", provider.file.totals, provider.file.block,
               KESP_PROVIDER_FILE_BLOCKS);
    copy_group(metrics, sync ? "sync-process" : "async-process", provider.proc.totals,
               provider.proc.block, KESP_PROVIDER_PROC_BLOCKS);
    copy_group(metrics, sync ? "sync-network" : "async-network", provider.net.totals,
               provider.net.block, KESP_PROVIDER_NET_BLOCKS);
}

/* The body up to the provider groups, and the groups. */
void copy_body_head(CMetricsEvent &metrics, const EventDispatchResultMetrics &body)
{
    metrics.MTODSEnabled.Set(body.MTODSEnabled != 0);
    metrics.NumOfThreadScanCount.Set(body.numOfThreadScanCount);
    metrics.NumOfQueuedTask.Set(body.numOfnumOfQueuedTask);
    metrics.NumOfBypassScan.Set(body.numOfBypassScan);
    // These fixed counts (15, 11, 13, and 4 in the tail) are capped again by set_array at each
    // attribute's own size.
    set_array(metrics.OdsCounters, body.ods_counters, 15);
    set_owned(metrics.OdsText, body.owned_text_448);
    set_inline(metrics.MetaInvVersion, body.metainv_version);
    set_array(metrics.MetaInvCounters, body.metainv_counters, 11);
    set_inline(metrics.Text576, body.text_576);
    set_array(metrics.Counters608, body.counters_608, 13);
    // Sensor text is optional. When it is absent, this is only logged and SensorMetrics keeps
    // whatever value it already had.
    if (body.sensor_metrics != nullptr) {
        KESP_LOG(KESP_LOG_INFO, "Got Sensor Metrics");
        KESP_LOG(KESP_LOG_INFO, "sensor_metrics_data: %s", body.sensor_metrics);
        metrics.SensorMetrics.Set(wxString::FromUTF8(body.sensor_metrics));
    } else {
        KESP_LOG(KESP_LOG_ERR, "No Sensor Metrics");
    }
    copy_providers(metrics, body.provider_sync, true);
    copy_providers(metrics, body.provider_async, false);
    /* The module counters, but for the flag byte in their midst. */
    size_t out = 0;
    // The flag sits at index (16480-15760)/8 = 90 of the counter array. Skipping it shifts every
    // later counter down by one, so counter 91 is written to ModuleCounters[90].
    for (size_t i = 0; i < sizeof(body.module_counters) / sizeof(body.module_counters[0]); ++i) {
        if (i == kModuleFlagIndex) {
            uint8_t flag;
            // Only the first byte of that 8-byte slot is read as the flag, through memcpy; any
            // nonzero value sets ModuleFlag.
            memcpy(&flag, &body.module_counters[i], sizeof(flag));
            metrics.ModuleFlag.Set(flag != 0);
            continue;
        }
        // Counters beyond the attribute's size are dropped, and out never passes it.
        if (out < metrics.ModuleCounters.Size())
            metrics.ModuleCounters[out++] = body.module_counters[i];
    }
    metrics.ModuleCounters.SetNull(false);
    set_owned(metrics.ModuleText, body.owned_text_16504);
}

void copy_body_tail(CMetricsEvent &metrics, const EventDispatchResultMetrics &body)
{
    set_array(metrics.Flags16568, body.flags_16568, 4);
    set_inline(metrics.Text16572, body.text_16572);
    set_owned(metrics.TopScannedFiles, body.top_scanned_files);
    set_owned(metrics.Text16752, body.owned_text_16752);
    set_owned(metrics.Text16760, body.owned_text_16760);
}

void raise_max(int32_t *max, int32_t value)
{
    // Relaxed compare-and-swap loop. On a lost race, seen is reloaded with the stored value, and
    // the loop stops once the stored maximum is at least value. For example, with 100 stored and
    // value 150, 150 is stored; if another thread had stored 200 first, seen becomes 200 and
    // nothing changes.
    int32_t seen = __atomic_load_n(max, __ATOMIC_RELAXED);
    while (value > seen &&
           !__atomic_compare_exchange_n(max, &seen, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

void set_process_status(CMetricsEvent &metrics)
{
    int32_t vsz = 0;
    int32_t rss = 0;
    bool opened = false;
    // opened tells a read that could not start from one whose figures could not be converted.
    // Either way, current sizes report 0 and the maxima keep their earlier values.
    if (!cmdh_proc_sizes(&vsz, &rss, &opened)) {
        if (!opened)
            KESP_LOG(KESP_LOG_ERR, "[KESP_PROC_STATUS] Execute memory metrics command failed");
        else
            KESP_LOG(KESP_LOG_ERR, "[KESP_PROC_STATUS] Convert memory metrics failed");
        vsz = 0;
        rss = 0;
    } else {
        raise_max(&max_vsz_kb, vsz);
        raise_max(&max_rss_kb, rss);
    }
    kesp_restart_reason_count_t counts;
    memset(&counts, 0, sizeof(counts));
    KESPStates *states = KESPStates::GetInstance();
    // A missing KESPStates instance or a failed query reports all three restart counts as 0 rather
    // than partial values.
    if (states == nullptr || !states->GetRestartReasonCount(counts)) {
        KESP_LOG(KESP_LOG_ERR, "Get restart reason count failed");
        memset(&counts, 0, sizeof(counts));
    }
    metrics.ProcPid.Set(static_cast<int32_t>(getpid()));
    metrics.ProcPPid.Set(static_cast<int32_t>(getppid()));
    metrics.ProcZero.Set(0);
    metrics.ProcVszKB.Set(vsz);
    metrics.ProcMaxVszKB.Set(__atomic_load_n(&max_vsz_kb, __ATOMIC_RELAXED));
    metrics.ProcRssKB.Set(rss);
    metrics.ProcMaxRssKB.Set(__atomic_load_n(&max_rss_kb, __ATOMIC_RELAXED));
    // kesp_mem_limit divided by 1024 with integer division; for example, 2097152 gives 2048.
    metrics.ProcMemLimitKB.Set(kesp_mem_limit / 1024);
    for (size_t i = 0; i < metrics.ProcReserved.Size(); ++i)
        metrics.ProcReserved[i] = 0;
    metrics.ProcReserved.SetNull(false);
    metrics.RestartCountOom.Set(static_cast<int32_t>(counts.oom));
    metrics.RestartCountIpcHang.Set(static_cast<int32_t>(counts.ipc_hang));
    metrics.RestartCountThreadPool.Set(static_cast<int32_t>(counts.change_thread_pool));
    // The two literal zeros in the log line stand where ProcZero and the reserved fields are
    // reported.
    KESP_LOG(KESP_LOG_DEBUG, "[KESP_PROC_STATUS] %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d",
             metrics.ProcPid.Get(), metrics.ProcPPid.Get(), 0, vsz, metrics.ProcMaxVszKB.Get(), rss,
             metrics.ProcMaxRssKB.Get(), metrics.ProcMemLimitKB.Get(), metrics.RestartCountOom.Get(),
             metrics.RestartCountIpcHang.Get(), metrics.RestartCountThreadPool.Get(), 0);
}

void add_pool(CMetricsEvent &metrics, kesp_ctx *ctx, const char *name, kesp_pool_index index,
              GThreadPool *pool, int minimum, int maximum)
{
    ZvaPluginAm::CMetricsThreadPool &item = metrics.ThreadPools.Add();
    item.Name.Set(name);
    // Wait counters are read atomically at this pool's index in ctx->wait, since they are shared
    // through the context.
    item.Counter1.Set(__atomic_load_n(&ctx->wait[index].events, __ATOMIC_RELAXED));
    item.Counter2.Set(__atomic_load_n(&ctx->wait[index].wait_us, __ATOMIC_RELAXED));
    item.MinThreads.Set(minimum);
    item.MaxThreads.Set(maximum);
    // A pool that does not exist reports 0 current maximum threads and 0 backlog instead of
    // failing the command.
    item.CurrentMaxThreads.Set(pool != nullptr ? g_thread_pool_get_max_threads(pool) : 0);
    item.Backlog.Set(pool != nullptr ? static_cast<int32_t>(g_thread_pool_unprocessed(pool)) : 0);
}

void set_context_status(CMetricsEvent &metrics)
{
    kesp_ctx *ctx = get_kesp_ctx();
    // Without a context, no context fields and no thread pools are added, and the rest of the
    // metrics still go out.
    if (ctx == nullptr)
        return;
    int mode = kesp_thread_pool_mode;
    metrics.MaxEvent.Set(kesp_max_event);
    metrics.EventsInFlight.Set(kesp_ctx_in_flight());
    metrics.EventsDropped.Set(__atomic_load_n(&ctx->dropped, __ATOMIC_RELAXED));
    metrics.ThreadPoolMode.Set(mode);
    // Mode 1 reports two pools with fixed bounds. Mode 2 reports three, each with minimum and
    // maximum both at its configured count. Any other mode reports none of these. The one-thread
    // pool is added in every mode once a context exists.
    if (mode == 1) {
        add_pool(metrics, ctx, "first", KESP_POOL_FIRST, ctx->first_pool, KESP_FIRST_POOL_MIN,
                 KESP_FIRST_POOL_MAX);
        add_pool(metrics, ctx, "second", KESP_POOL_SECOND, ctx->second_pool, KESP_SECOND_POOL_MIN,
                 KESP_SECOND_POOL_MAX);
    } else if (mode == 2) {
        add_pool(metrics, ctx, "sync-process", KESP_POOL_PROCESS, ctx->process_pool,
                 kesp_sync_process_tp_cnt, kesp_sync_process_tp_cnt);
        add_pool(metrics, ctx, "sync-file", KESP_POOL_FILE, ctx->file_pool, kesp_sync_file_tp_cnt,
                 kesp_sync_file_tp_cnt);
        add_pool(metrics, ctx, "async-common", KESP_POOL_COMMON, ctx->common_pool,
                 kesp_async_common_tp_cnt, kesp_async_common_tp_cnt);
    }
    add_pool(metrics, ctx, "one-thread", KESP_POOL_ONE_THREAD, ctx->one_thread_pool, 1, 1);
}

int send_topn(const char *path, int length, uint32_t target, uint32_t type, int *answer);

int topn(const char *name, const char *path, int length, uint32_t target, uint32_t type)
{
    // A refused command returns -1 without sending anything.
    if (!should_execute_ipc_command(name))
        return -1;
    // nullptr: the directory and busy-process listings report only the send result, not an answer.
    int rc = send_topn(path, length, target, type, nullptr);
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s() done (rc=%d)", name, rc);
    return rc;
}

/* Scan control's answer to a top-N listing at path (the first length bytes, up to a
 * NUL): 0 written, else the listing was not written and the channel is told why in
 * words. reply is the 4-byte answer (kNoTopNAnswer: none came), the errno or
 * kesp_file code of why, negative when nothing at path was opened or changed. */
constexpr int kNoTopNAnswer = INT32_MIN;

int topn_answer(const char *name, const char *path, int length, int reply)
{
    // For example, reply 0 returns 0. Reply -5 reports kesp_file_strerror(5) with nothing changed,
    // and reply 5 reports the same text as happening after the file was opened.
    if (reply == 0)
        return 0;
    // The path is cut at its first NUL within length, matching what send_topn sent.
    std::string why = "the top-N listing was not written to " +
                      std::string(path, strnlen(path, static_cast<size_t>(length))) + ": ";
    if (reply == kNoTopNAnswer)
        why += "scan control gave no answer (is feature AM on?)";
    else if (reply < 0)
        why += std::string(kesp_file_strerror(-reply)) + "; nothing there was opened or changed";
    else
        why += std::string(kesp_file_strerror(reply)) + " (after the file was opened)";
    KESP_LOG(KESP_LOG_ERR, "cmd_handler - %s() refused: %s", name, why.c_str());
    // The explanation also goes to zvam_command_refused, and the call returns -1 even though the
    // send itself succeeded.
    zvam_command_refused(why.c_str());
    return -1;
}

} // namespace

int am_get_metrics(ZvaPluginAm::CMetricsEvent &metrics)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    KESP_LOG(KESP_LOG_INFO, "am_get_metrics");
    // The get-metrics event carries no payload; the listeners fill the typed result attached
    // below.
    kesp_event *event = cmdh_new_event(KESP_EVENT_DISPATCHER, KESP_EVENT_DISPATCHER_GET_METRICS,
                                       nullptr, 0, nullptr);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Allocate event failed");
        return -1;
    }
    EventDispatchResult *result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_METRICS);
    if (result == nullptr) {
        KESP_LOG(KESP_LOG_ERR,
                 "Can not allocate event dispatch result for KESP_DISPATCH_RESULT_TYPE_METRICS");
        kesp_event_release(event);
        return -1;
    }
    // From here the event owns the result: with result_free set, kesp_event_release frees it on
    // every later path, including the early returns.
    event->result = result;
    event->result_size = sizeof(EventDispatchResult);
    event->result_free = EventDispatchResultFree;
    int rc = send_kesp_event_sync(event);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_ERR, "Send event for KESP_EVENT_DISPATCHER_GET_METRICS failed, rc=%d", rc);
        kesp_event_release(event);
        return -1;
    }
    /* A listener may have replaced the result: read only a valid one with its body. */
    const auto *reply = static_cast<const EventDispatchResult *>(event->result);
    // A missing or invalid reply still returns 0, with the metrics object left untouched.
    if (reply == nullptr || reply->body == nullptr ||
        !IsValidEventDispatchResult(reply, KESP_DISPATCH_RESULT_TYPE_METRICS)) {
        kesp_event_release(event);
        return 0;
    }
    const auto &body = *static_cast<const EventDispatchResultMetrics *>(reply->body);

    uint64_t started = kesp_started_time_us;
    // Wall clock in microseconds. Uptime is whole seconds; for example, started 2,000,000 and now
    // 5,500,000 give 3. A clock behind the start time gives 0 instead of wrapping.
    uint64_t now = kesp_clock_wall_ns() / 1000u;
    metrics.StartTimeUs.Set(started);
    metrics.CurrentTimeUs.Set(now);
    metrics.UptimeSec.Set(now > started ? (now - started) / 1000000u : 0);

    // body belongs to the event's result, so both body copies run before kesp_event_release below.
    copy_body_head(metrics, body);
    set_process_status(metrics);
    set_context_status(metrics);

    cmd_handler_ipc_info_t info;
    get_kesp_ipc_cmd_thread_info(info);
    metrics.NumOfActiveCmdThreads.Set(info.numOfActiveCmdThreads);
    metrics.NumOfActiveCmdThreadsOverTimeout.Set(info.numOfActiveCmdThreadsOverTimeout);
    metrics.IpcReserved.Set(0);

    // The tail of the body is copied after the daemon's own fields; like the head, it reads only
    // body.
    copy_body_tail(metrics, body);
    kesp_event_release(event);
    return 0;
}

namespace {

/* am_get_topn_info_internal; with answer, the target's 4-byte answer (kNoTopNAnswer
 * without one) in *answer once sent. */
int send_topn(const char *path, int length, uint32_t target, uint32_t type, int *answer)
{
    if (path == nullptr || length <= 0) {
        KESP_LOG(KESP_LOG_ERR, "Invalid parameter: outputPath=%s, outputPathLen=%d",
                 cmdh_text_or_null(path), length);
        return -1;
    }
    /* Never past the caller's text, whatever length says. */
    size_t used = strnlen(path, static_cast<size_t>(length));
    char *copy = static_cast<char *>(calloc(1, used + 1));
    if (copy == nullptr)
        return -1;
    memcpy(copy, path, used);
    // The event takes the copy with free as its release function. The copy is freed here only when
    // no event could be made.
    kesp_event *event = cmdh_new_event(target, type, copy, used + 1, free);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Failed to allocate event to get topn info, event_type=0x%.08x", type);
        free(copy);
        return -1;
    }
    int rc = send_kesp_event_sync(event);
    if (rc == 0 && answer != nullptr)
        *answer = cmdh_reply_int(event, kNoTopNAnswer);
    kesp_event_release(event);
    return rc;
}

} // namespace

int am_get_topn_info_internal(const char *path, int length, uint32_t target, uint32_t type)
{
    // Unlike the three commands below, this entry point does not call should_execute_ipc_command.
    return send_topn(path, length, target, type, nullptr);
}

int am_get_rts_topn_dir_path(const char *path, int length)
{
    return topn(__func__, path, length, KESP_EVENT_RTHOOK, KESP_EVENT_RTHOOK_GET_TOPN_DIR_PATH);
}

int am_get_rts_topn_busy_process(const char *path, int length)
{
    return topn(__func__, path, length, KESP_EVENT_RTHOOK, KESP_EVENT_RTHOOK_GET_TOPN_BUSY_PROCESS);
}

int am_get_rts_topn_scanned_files(const char *path, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    /* Scan control answers why a path was not written. */
    int reply = kNoTopNAnswer;
    int rc = send_topn(path, length, KESP_EVENT_SCANENGINE,
                       KESP_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, &reply);
    // A failed send returns its own rc; reply is then never examined and no refusal text is sent.
    if (rc == 0)
        rc = topn_answer(__func__, path, length, reply);
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s() done (rc=%d)", __func__, rc);
    return rc;
}
