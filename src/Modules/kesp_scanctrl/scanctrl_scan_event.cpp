/* Scan requests: the eight scan kinds of the event handler turned into a scan result,
 * scanned on the current scan object, counted in the top-N scanned-files cache, answered
 * by kind (the verdict in the requester's type-1 dispatch record, or the result itself)
 * and sent to the command handler when it is to be reported.
 *
 * Every result made here has exactly one owner at the end: it is freed, handed to the
 * requester as the event's result, or handed to the command handler as an event's
 * payload. A result sent to the command handler comes back to the scanning thread once
 * handled (a kept send) and is freed there, by the thread that allocated it: under a
 * burst of detections the handler's pool thread then takes no allocator lock against
 * the scanning threads. Each scan request and each dropped result collects the thread's
 * handled results. */
#define SCANCTRL_LOG_SRC "scanctrl_kesp_module"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "kesp_lrucache.h"
#include "kesp_quilm/kesp_quilm.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_event_keep.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

// Lets a possibly null string be passed as a %s log argument; a null pointer prints as empty text.
const char *Text(const char *text) { return text != nullptr ? text : ""; }

// A null source stays null, so NewResult can tell a failed copy (non-null source, null copy) from
// a field that was absent in the request.
char *CopyText(const char *text) { return text != nullptr ? strdup(text) : nullptr; }

/* A new result filled from the request, or none (no memory). */
kesp_scan_result *NewResult(const sctrl_obj_t *obj, kesp_scan_request *request)
{
    kesp_scan_result *result = kesp_event_new_scan_result();
    if (result == nullptr)
        return nullptr;
    kesp_vm_id_copy(result->vm_id, request->vm_id);
    result->profile_type = request->profile_type;
    result->scan_origin = request->scan_origin;
    result->event_type = request->event_type;
    result->request_flag = request->request_flag;
    result->volume_type = request->volume_type;
    result->volume_name_known = request->volume_name_known;
    result->volume_name[0] = request->volume_name[0];
    result->volume_offset = request->volume_offset;
    result->file_id = request->file_id;
    // The scan id is the low 32 bits of the file id; for example, file id 0x100000005 gives scan
    // id 5.
    result->scan_id = static_cast<uint32_t>(request->file_id);
    result->target = CopyText(request->target);
    result->old_target = CopyText(request->old_target);
    result->task_text = CopyText(request->task_text);
    result->target_size = request->target_size;
    result->options = request->option | 0x1u;
    result->get_volume_name = request->get_volume_name;
    result->pid = request->pid;
    result->proc_c = request->proc_c;
    result->proc_execid = request->proc_execid;
    result->target_mtime = request->m;
    result->event_data1 = request->event_data1;
    result->event_data2 = request->event_data2;
    result->proc_img_path = CopyText(request->proc_img_path);
    // The extra data moves from the request to the result: the request's pointer is cleared on the
    // next line, so afterwards only the result holds it.
    result->extra_data = request->extra_data; /* taken over */
    request->extra_data = nullptr;
    const sctrl_manager_t *ctx = obj->manager;
    // The manager's quilm setting wins whenever the object has a manager; the object's own setting
    // is used only when it has none.
    result->use_quilm = static_cast<uint8_t>(ctx != nullptr ? ctx->quilm_enable : obj->quilm_enable);
    result->scanned = 0;
    // Every copied string is checked: a non-null source with a null copy means strdup failed, and
    // the whole result is freed rather than returned with a field missing.
    if ((request->target != nullptr && result->target == nullptr) ||
        (request->old_target != nullptr && result->old_target == nullptr) ||
        (request->task_text != nullptr && result->task_text == nullptr) ||
        (request->proc_img_path != nullptr && result->proc_img_path == nullptr)) {
        kesp_event_free_scan_result(result);
        return nullptr;
    }
    return result;
}

/* The configuration given with the request, with one reference taken and stored in the
 * result; left out when no info can be made. */
void TakeRequestConfig(sctrl_obj_t *obj, const kesp_scan_request *request, kesp_scan_result *result)
{
    sctrl_manager_t *ctx = obj->manager;
    if (request->am_config == nullptr || ctx == nullptr)
        return;
    // sctrl_mutex is held while the config is added to the manager and its info gets one more
    // reference; scanctrl_handle_scan_event drops that reference through sctrl_config_info_release
    // once the scan is done.
    pthread_mutex_lock(&sctrl_mutex);
    scanctrl_am_config_info_t *info = scanctrl_am_config_add(ctx->m_pconfig_manager, request->am_config);
    if (info != nullptr) {
        am_config_info_ref_inc(info);
        result->config_info = info;
        result->config_info_release = sctrl_config_info_release;
    }
    pthread_mutex_unlock(&sctrl_mutex);
}

/* Gives the result to the event as its result (any earlier result of the event freed). */
void GiveToEvent(kesp_event *event, kesp_scan_result *result)
{
    // The same pointer given twice is kept. Any other earlier result is freed with its own free
    // function, or with free() when it has none, before the new result replaces it.
    if (event->result != nullptr && event->result != result) {
        if (event->result_free != nullptr)
            event->result_free(event->result);
        else
            free(event->result);
    }
    event->result = result;
    // From here the event owns the result and frees it with kesp_event_free_scan_result.
    event->result_size = sizeof(kesp_scan_result);
    event->result_free = kesp_event_free_scan_result;
}

/* The requester's type-1 dispatch record, or none for a missing or foreign record. */
EventDispatchResult *DispatchRecord(const kesp_event *event)
{
    auto *record = static_cast<EventDispatchResult *>(event->result);
    // A size of 0 is taken as unknown and accepted. A known size smaller than the record refuses
    // it, and so does a record that IsValidEventDispatchResult rejects for the scan type.
    if (record == nullptr ||
        (event->result_size != 0 && event->result_size < sizeof(EventDispatchResult)))
        return nullptr;
    return IsValidEventDispatchResult(record, KESP_DISPATCH_RESULT_TYPE_SCAN) != 0 ? record : nullptr;
}

void CountScanned(const kesp_scan_result *result, uint64_t duration_us)
{
    // Only realtime scans that actually scanned a named target are counted in the top-N cache.
    if (result->profile_type != SCTRL_PROFILE_REALTIME || result->scanned == 0 ||
        result->target == nullptr)
        return;
    KESPTopNScannedFilesValue value;
    value.file_name = result->target;
    value.size = result->target_size;
    // Event type 2 counts as a close, and every other type counts as an open; types other than 1
    // and 2 are logged as errors but still counted as opens.
    if (result->event_type == 2) {
        value.close_count = 1;
    } else {
        if (result->event_type != 1)
            SCANCTRL_LOG(KESP_LOG_ERR, "Unsupported event type=%08x", result->event_type);
        value.open_count = 1;
    }
    // The target serves as both the cache key and the file name, and the scan's duration in
    // microseconds is passed with it.
    topNScannedFiles.AddCacheNode(result->target, value, KESPTopNScannedFilesValue::Dump, nullptr,
                                  duration_us);
}

bool IsDispatchKind(uint32_t type)
{
    // These event types are answered through the requester's dispatch record, in the first branch
    // of scanctrl_handle_scan_event.
    switch (type) {
    case 0x119005:
    case 0x119080:
    case 0x119083:
    case KESP_EVENT_SCANENGINE_SCAN_REQUEST:
    case KESP_EVENT_SCANENGINE_SCAN_REQUEST2:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" {

void sctrl_config_info_release(void *info)
{
    // Drops the reference that TakeRequestConfig took; TakeRequestConfig also stores this function
    // in the result as its config_info_release.
    am_config_info_ref_dec(static_cast<scanctrl_am_config_info_t *>(info));
}

KESP_API void sctrl_scan_report(int type, const char *text)
{
    // Type 1 logs as a virus, type 2 as an error, and any other type as unknown.
    const char *kind = type == 1 ? "VIRUS" : type == 2 ? "ERROR" : "UNKNOWN";
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[Scan Report][%s] %s", kind, Text(text));
}

void scanctrl_determine_send_dispatch_result(kesp_scan_result *result, uint32_t *verdict)
{
    // The verdict is written only in some cases; otherwise the caller's preset value stands. Both
    // callers here preset it to allow.
    if (result == nullptr || verdict == nullptr)
        return;
    // report is reset first, so that only a virus, or an unscannable object met with deny or
    // quarantine, asks for the result to be sent.
    result->report = 0;
    const char *vm = result->vm_id;
    const char *target = Text(result->target);
    const int status = result->scan_rc;
    const uint8_t first = result->first_action;
    const uint8_t second = result->second_action;
    // Lists the action values that lead to a deny verdict in the virus case below.
    auto denies = [](uint8_t action) {
        return action == 0 || action == 1 || action == 2 || action == 4;
    };
    switch (status) {
    case SCTRL_VERDICT_VIRUS:
        SCANCTRL_LOG(KESP_LOG_WARNING,
                     "[SCTRL] (%.47s, %s) virus found: %d, act_1st=%d, act_2nd=%d, act_1st_error_code=%d",
                     vm, target, status, first, second, result->first_action_result);
        result->report = 1;
        // For a virus, a denying first action denies, unless that action failed and the second
        // action is bypass, in which case access is allowed. A clean first action allows when it
        // succeeded; when it failed, the second action decides. For example, a failed clean
        // followed by a denying second action gives deny. Any other first action allows.
        if (denies(first)) {
            *verdict = result->first_action_result != 0 && second == SCTRL_ACTION_BYPASS
                           ? KESP_DISPATCH_ACTION_ALLOW
                           : KESP_DISPATCH_ACTION_DENY;
        } else if (first == SCTRL_ACTION_CLEAN) {
            if (result->first_action_result == 0)
                *verdict = KESP_DISPATCH_ACTION_ALLOW;
            else
                *verdict = denies(second) ? KESP_DISPATCH_ACTION_DENY : KESP_DISPATCH_ACTION_ALLOW;
        } else {
            *verdict = KESP_DISPATCH_ACTION_ALLOW;
        }
        break;
    case SCTRL_VERDICT_UNSCANNABLE:
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCTRL] (%.47s, %s) unscanable: %d", vm, target, status);
        // An unscannable object is denied and reported only when the first action is deny or
        // quarantine; otherwise the verdict stays unchanged.
        if (first == SCTRL_ACTION_DENY || first == SCTRL_ACTION_QUARANTINE) {
            *verdict = KESP_DISPATCH_ACTION_DENY;
            result->report = 1;
        }
        break;
    case SCTRL_VERDICT_ERROR:
        *verdict = KESP_DISPATCH_ACTION_ALLOW_NO_CACHE;
        SCANCTRL_LOG(KESP_LOG_WARNING, "[SCTRL]  (%.47s, %s) failed: %d", vm, target, status);
        break;
    case SCTRL_VERDICT_UNDECIDED:
        *verdict = KESP_DISPATCH_ACTION_ALLOW_NO_CACHE;
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCTRL] (%.47s, %s) unknown: %d", vm, target, status);
        break;
    // The exclusion statuses only log; the verdict keeps the caller's value.
    case 5:
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCTRL] (%.47s, %s) extension excluded: %d", vm, target, status);
        break;
    case 6:
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCTRL] (%.47s, %s) directory excluded: %d", vm, target, status);
        break;
    case 7:
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCTRL] (%.47s, %s) file name excluded: %d", vm, target, status);
        break;
    case SCTRL_VERDICT_NOT_HANDLED:
        // A not-handled status changes the verdict only for event type 2, the type counted as a
        // close.
        if (result->event_type == 2)
            *verdict = KESP_DISPATCH_ACTION_ALLOW_NO_CACHE;
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCTRL] (%.47s, %s) event type skipped: %d", vm, target, status);
        break;
    default:
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCTRL] (%.47s, %s) not found: %d", vm, target, status);
        break;
    }
}

void sctrl_send_scan_result_event(kesp_scan_result *result)
{
    if (result == nullptr)
        return;
    // The same flags go to the drop check and onto the event, so both see the same droppable,
    // one-thread send.
    const uint32_t flags = KESP_SEND_FLAG_DROPPABLE | KESP_SEND_FLAG_ONE_THREAD;
    /* A result the context would drop makes no event: under a burst of detections the
     * sender then only frees what it made itself, on its own thread. */
    if (kesp_ctx_drop_before_send(flags)) {
        // A dropped result is freed here, on the thread that made it, and the thread's kept
        // results are collected at the same time.
        kesp_event_free_scan_result(result);
        kesp_event_collect_kept();
        return;
    }
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        // Without an event, the result still has exactly one owner: it is freed here.
        kesp_event_free_scan_result(result);
        SCANCTRL_LOG(KESP_LOG_CRIT, "kesp_event_alloc() failed");
        return;
    }
    event->target_module_id = KESP_EVENT_MGMT;
    event->source_module_id = KESP_EVENT_MANUALSCAN;
    event->event_type = KESP_EVENT_MGMT_SCAN_RESULT;
    event->send_flags = flags;
    event->payload = result;
    event->payload_size = sizeof(kesp_scan_result);
    event->payload_free = kesp_event_free_scan_result;
    // A failed send is only logged; in either case the event is released next.
    int rc = kesp_event_send_async_kept(event);
    if (rc != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] send scan result failed: %d", rc);
    kesp_event_release(event); /* the result goes with the event when it was not taken */
}

int scanctrl_handle_scan_event(sctrl_obj_t *obj, kesp_event *event, void **, unsigned long *)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, ">>Receive Event: KESP_EVENT_COMMON_SCAN_SYNC (event->type=0x%.08x)",
                 event != nullptr ? event->event_type : 0u);
    auto *request = event != nullptr ? static_cast<kesp_scan_request *>(event->payload) : nullptr;
    // A null event or payload refuses the event, and so does a known payload size smaller than the
    // request; a size of 0 is accepted as unknown.
    if (request == nullptr ||
        (event->payload_size != 0 && event->payload_size < sizeof(kesp_scan_request))) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] Couldn't load scan request.");
        return 12;
    }
    // While stopping, and for async-copy requests, the event is answered with 0 and no result is
    // made; the event's result is left as it was.
    if (sctrl_is_going_to_stop != 0) {
        SCANCTRL_LOG(KESP_LOG_INFO, "Skip scanning sctrl_is_going_to_stop=%d, target=%s",
                     sctrl_is_going_to_stop, Text(request->target));
        return 0;
    }
    if ((request->option & KESP_SCAN_OPT_ASYNC_COPY) != 0) {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "Skip scanning for async file event, target=%s",
                     Text(request->target));
        return 0;
    }
    // This check comes after the stop and async checks, so those cases return 0 even without a
    // target.
    if (request->target == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] scan request without target");
        return 12;
    }
    // Results from earlier kept sends are collected before this thread allocates a new one.
    kesp_event_collect_kept();
    kesp_scan_result *result = NewResult(obj, request);
    if (result == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] malloc() failed.");
        return 12;
    }
    TakeRequestConfig(obj, request, result);
    am_time_info *timing = nullptr;
    // Timing is made only when performance auditing is on; a failed am_time_info_new simply leaves
    // the timing out.
    if (sctrl_audit_performance != 0) {
        timing = am_time_info_new();
        result->time_info = timing;
        if (timing != nullptr && timing->timer != nullptr)
            g_timer_start(timing->timer);
    }

    // The duration comes from the monotonic clock; for example, 2,500,000 ns gives 2500 us. It
    // feeds the top-N cache, separately from the audit timer.
    const uint64_t start = kesp_clock_mono_ns();
    const int rc = sctrl_do_scan(request->ioplugin, obj, request, result);
    const uint64_t duration_us = (kesp_clock_mono_ns() - start) / 1000u;

    // The config reference is dropped right after the scan, and both fields are cleared, so the
    // result carries no reference to its later owner.
    if (result->config_info != nullptr) {
        sctrl_config_info_release(result->config_info);
        result->config_info = nullptr;
        result->config_info_release = nullptr;
    }
    // A failed cloud query is reported to the quilm module only when the manager, its operations,
    // its context and the callback are all present.
    if (result->error_code == KESP_SCAN_ENGINE_RC_CLOUD_FAILED) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] Quilm Query error, report to kesp Quilm module.");
        sctrl_manager_t *ctx = obj->manager;
        if (ctx != nullptr && ctx->quilm_ops != nullptr && ctx->quilm_ctx != nullptr &&
            ctx->quilm_ops->freeback_query_fail != nullptr)
            ctx->quilm_ops->freeback_query_fail(ctx->quilm_ctx, 1);
    }
    if (timing != nullptr) {
        if (timing->timer != nullptr) {
            g_timer_stop(timing->timer);
            timing->total = g_timer_elapsed(timing->timer, nullptr);
        }
        // The timing is shown under the low 32 bits of the file id, the same value as the scan id,
        // then deleted and unlinked from the result.
        am_time_info_show(static_cast<int>(static_cast<uint32_t>(request->file_id)), timing,
                          result->target);
        am_time_info_delete(timing);
        result->time_info = nullptr;
    }
    // The result is counted here, before the branches below hand it off or free it.
    CountScanned(result, duration_us);

    const uint32_t type = event->event_type;
    if (IsDispatchKind(type)) {
        // Without a valid dispatch record, the result is sent to the command handler whatever its
        // status, and the requester gets no verdict.
        EventDispatchResult *record = DispatchRecord(event);
        if (record == nullptr) {
            SCANCTRL_LOG(KESP_LOG_ERR, "Invalid EventDispatchResult, file=%s", Text(result->target));
            sctrl_send_scan_result_event(result);
            return rc;
        }
        auto *body = static_cast<EventDispatchResultScan *>(record->body);
        body->scan_rc = result->scan_rc;
        body->cpu_limit = static_cast<int8_t>(result->cpu_limit);
        body->scanned = result->scanned;
        // The verdict starts at allow, so any status that leaves it untouched allows access.
        uint32_t verdict = KESP_DISPATCH_ACTION_ALLOW;
        scanctrl_determine_send_dispatch_result(result, &verdict);
        record->action = verdict;
        SCANCTRL_LOG(KESP_LOG_DEBUG,
                     "[SCTRL] Send dispatch result: action=%d, scan_rc=%d, cpu_limit=%d, target=%s",
                     verdict, body->scan_rc, body->cpu_limit, Text(result->target));
        // Only a reported result goes to the command handler; any other is freed here, because the
        // dispatch record already holds the fields it needs.
        if (result->report == 1)
            sctrl_send_scan_result_event(result);
        else
            kesp_event_free_scan_result(result);
    } else if (type == KESP_EVENT_SCANENGINE_SCAN_REQUEST_RESULT) {
        // The verdict is computed for its logging and the report flag it sets, then discarded; the
        // result itself goes back as the event's result.
        uint32_t verdict = KESP_DISPATCH_ACTION_ALLOW;
        scanctrl_determine_send_dispatch_result(result, &verdict);
        GiveToEvent(event, result);
    } else if (type == KESP_EVENT_COMMON_SCAN_SYNC) {
        GiveToEvent(event, result);
    } else {
        // Any other event type frees the result, and the scan's return code is still returned.
        kesp_event_free_scan_result(result);
    }
    // Every path that reached the scan returns sctrl_do_scan's return code.
    return rc;
}

}  // extern "C"
