/* Scan states to the agent side: one '|'-separated text per state of a VM scan
 * (zvam_agentEvent), the end of an integrity scan (zvam_im_scan_complete), or the
 * event passed on to the application-control or integrity-monitoring module. */
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>

#include <wx/log.h>

#include "cmdh_internal.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"

namespace {

// Scans of this type produce no state text: handle_agent_event returns 0 for them before anything
// else.
constexpr uint32_t kScanTypePriority = 4;
// Integrity scans use the 9200 code base instead of 9000 and, on a stop with reason 0, end in
// zvam_im_scan_complete.
constexpr uint32_t kScanTypeIm = 3;
// Events of profiles 6 and 7 are handed on to the KESP_EVENT_AC and KESP_EVENT_IM targets rather
// than turned into agent text.
constexpr uint32_t kProfileAc = 6;
constexpr uint32_t kProfileIm = 7;
// Each text begins with the base plus an offset for the state: started 1, stopped 2, 3, 6, 7 or 8
// by reason and rc (see stopped_text), paused 4, resumed 5, stalled 9, depth exceeded 19.
constexpr int kBaseAm = 9000;
constexpr int kBaseIm = 9200;

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 1024-byte stack buffer first. When vsnprintf reports a longer text, the argument
// list is restarted and the text written again into a string of n+1 bytes; the extra byte takes
// the NUL, which resize then drops. A formatting error gives an empty string.
std::string format(const char *fmt, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof(buffer))
        return std::string(buffer, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    va_start(args, fmt);
    vsnprintf(&text[0], text.size(), fmt, args);
    va_end(args);
    text.resize(static_cast<size_t>(n));
    return text;
}

// Reason 0 gives base+2 with three times, files and detections, for example
// "9002|k|t1|t2|t3|files|detections" for an AM scan. Reason 1 gives base+6 when rc is 0, else
// base+7 with rc and task_alive. Reason 2 gives base+8, and any other reason gives base+3 with the
// reason in the message.
std::string stopped_text(const kesp_scan_vm_state *s, int n, int k)
{
    const int reason = static_cast<int>(s->reason);
    const int rc = static_cast<int>(s->rc);
    const int alive = static_cast<int>(s->task_alive);
    const uint32_t t1 = s->queue_elapsed, t2 = s->run_elapsed, t3 = s->pause_elapsed;
    if (reason == 0)
        return format("%d|%d|%u|%u|%u|%u|%u", n + 2, k, t1, t2, t3, s->files, s->detections);
    if (reason == 1 && rc == 0)
        return format("%d|%d|%u|%u|%u|%u", n + 6, k, t1, t2, t3, s->files);
    if (reason == 1)
        return format("%d|%d|cancelling vm scan failed(rc=%d,task_alive=%d)", n + 7, k, rc, alive);
    if (reason == 2)
        return format("%d|%d|%u|starting vm scan failed(rc=%d,task_alive=%d)", n + 8, k, t1, rc, alive);
    return format("%d|%d|%u|%u|%u|%u|vm scan terminated(reason=%d,rc=%d,task_alive=%d)", n + 3, k, t1,
                  t2, t3, s->files, reason, rc, alive);
}

/* The state record of an event, or null (with a line) for a missing or short one. */
const kesp_scan_vm_state *state_of(const kesp_event *event)
{
    // A null event or payload is refused, as is a non-zero size smaller than the record; a
    // payload_size of 0 passes the check.
    if (event == nullptr || event->payload == nullptr ||
        (event->payload_size != 0 && event->payload_size < sizeof(kesp_scan_vm_state))) {
        KESP_LOG(KESP_LOG_ERR, "handle_agent_event: invalid scan state event 0x%X (payload %s, %" PRIu64 " bytes)",
                 event != nullptr ? event->event_type : 0u,
                 event != nullptr && event->payload != nullptr ? "given" : "(null)",
                 event != nullptr ? event->payload_size : 0);
        return nullptr;
    }
    return static_cast<const kesp_scan_vm_state *>(event->payload);
}

} // namespace

int convert_agent_event(const kesp_event *event, ZvAm_VmId &vm, std::string &text)
{
    // Both vm and text are filled from the same record. An event type the switch does not list
    // leaves text empty yet still returns 0, and handle_agent_event checks for that before calling
    // the agent.
    const kesp_scan_vm_state *s = state_of(event);
    if (s == nullptr)
        return -1;
    cmdh_vm_id_copy(vm, s->vm_id, sizeof(s->vm_id));
    const int n = s->scan_type == kScanTypeIm ? kBaseIm : kBaseAm;
    const int k = cmdh_scan_kind(s->profile_type, s->scan_type);
    switch (event->event_type) {
    case KESP_EVENT_MGMT_SCAN_STARTED:
        text = format("%d|%d|%u", n + 1, k, 0u);
        break;
    case KESP_EVENT_MGMT_SCAN_STOPPED:
        text = stopped_text(s, n, k);
        break;
    case KESP_EVENT_MGMT_SCAN_PAUSED:
        text = format("%d|%d|vm scan paused", n + 4, k);
        break;
    case KESP_EVENT_MGMT_SCAN_RESUMED:
        text = format("%d|%d|vm scan resumed", n + 5, k);
        break;
    case KESP_EVENT_MGMT_SCAN_STALLED:
        text = format("%d|%d|vm scan stalled", n + 9, k);
        break;
    case KESP_EVENT_MGMT_SCAN_DEPTH_EXCEEDED:
        text = format("%d|%d|%s|A directory was not scanned because the directory depth exceeded the "
                      "maximum directory depth limit.",
                      n + 19, k, cmdh_text_or_null(s->path));
        break;
    default:
        text.clear();
        break;
    }
    KESP_LOG(KESP_LOG_INFO, "convert_agent_event = '%s'", text.c_str());
    return 0;
}

int forward_agent_event(uint32_t target, uint32_t type, void *payload, uint64_t size,
                        kesp_free_func payload_free)
{
    // If the event cannot be made, the payload is freed here, by its own free function or else by
    // free, because the caller has already given it up.
    kesp_event *event = cmdh_new_event(target, type, payload, size, payload_free);
    if (event == nullptr) {
        if (payload_free != nullptr)
            payload_free(payload);
        else
            free(payload);
        return -1;
    }
    // A failed send gives -1; otherwise the result comes from cmdh_reply_int. The event is
    // released either way.
    int rc = send_kesp_event_sync(event) != 0 ? -1 : cmdh_reply_int(event, 0);
    kesp_event_release(event);
    return rc;
}

int handle_agent_event(kesp_event *event)
{
    const kesp_scan_vm_state *s = state_of(event);
    if (s == nullptr)
        return -1;
    if (s->scan_type == kScanTypePriority)
        return 0;
    ZvAm_VmId vm;
    std::string text;
    convert_agent_event(event, vm, text);
    KESP_LOG(KESP_LOG_CRIT, "zvam_agentEvent (%s, %s), profile_type:%d, scan_type:%d, reason:%d type:0x%X", vm,
             text.c_str(), static_cast<int>(s->profile_type), static_cast<int>(s->scan_type),
             static_cast<int>(s->reason), event->event_type);

    // This must stay before the profile check: an integrity scan stopped with reason 0 ends here
    // even for profile 6 or 7, so it is not forwarded.
    if (event->event_type == KESP_EVENT_MGMT_SCAN_STOPPED && s->scan_type == kScanTypeIm && s->reason == 0) {
        wxLogVerbose("calling zvam_im_scan_complete");
        zvam_im_scan_complete(vm);
        return 0;
    }
    if (s->profile_type == kProfileAc || s->profile_type == kProfileIm) {
        const uint32_t target = s->profile_type == kProfileAc ? KESP_EVENT_AC : KESP_EVENT_IM;
        void *payload = event->payload;
        uint64_t size = event->payload_size;
        kesp_free_func payload_free = event->payload_free;
        /* The new event owns the payload from now on. */
        event->payload = nullptr;
        event->payload_size = 0;
        event->payload_free = nullptr;
        // The forward's result is dropped; the event still counts as handled and 0 is returned.
        forward_agent_event(target, event->event_type, payload, size, payload_free);
        return 0;
    }
    // Only event types that convert_agent_event does not list reach here with empty text.
    if (text.empty()) {
        KESP_LOG(KESP_LOG_WARNING, "handle_agent_event: no agent text for event type 0x%X", event->event_type);
        return 0;
    }
    wxLogVerbose("calling zvam_agentEvent");
    // Only this path returns the agent call's result; the paths above return 0, or -1 for a
    // refused record.
    return zvam_agentEvent(vm, text, "am");
}
