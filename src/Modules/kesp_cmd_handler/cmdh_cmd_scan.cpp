/* The scan commands: queue, cancel and query the scan tasks of a VM. The tasks belong
 * to the full-scan module; this module sends it a small fixed record and passes its
 * answer back. The status query goes through the dispatcher, so that every module
 * that knows something about the VM's scans fills its part of one typed reply. */
#include <stdlib.h>
#include <string.h>

#include "cmdh_commands.h"
#include "cmdh_internal.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_scan_payload.h"
#include "zvam/zvam_commands.h"

namespace {

constexpr uint32_t kSource = KESP_EVENT_MGMT;

const char *start_label(uint32_t profile_type) { return profile_type == 2 ? "manual" : "scheduled"; }

/* A state word as the agent knows it: 0 to 5, anything else is "none" (4). */
int32_t state_value(int32_t word) { return static_cast<uint32_t>(word) <= 5u ? word : 4; }

int enqueue(const char *command, ZvAm_VmId &vm, uint32_t profile, uint32_t scan, bool newline)
{
    if (!should_execute_ipc_command(command))
        return -1;
    char id[KESP_VM_ID_SIZE];
    if (!cmdh_vm_id_accept(command, vm, id))
        return -1;
    kesp_log_set_uuid(id);
    if (newline)
        KESP_LOG(KESP_LOG_NOTICE, "%s('%s') - %d\n", command, id, 3);
    else
        KESP_LOG(KESP_LOG_NOTICE, "%s('%s') - %d", command, id, static_cast<int>(profile));
    int rc = start_am_scan(id, profile, scan);
    /* The full-scan module takes one task of a kind per VM: the channel says so in words
     * (the agent side still gets the code). */
    if (rc == -16)
        zvam_command_refused(scan == KESP_SCAN_TASK_TYPE_IM
                                 ? "an integrity scan of this VM is already queued or running"
                                 : "an anti-malware scan of this VM is already queued or running");
    return rc;
}

} // namespace

bool cmdh_vm_id_accept(const char *command, const char *vm, char out[KESP_VM_ID_SIZE])
{
    kesp_vm_id_copy(out, vm);
    if (kesp_vm_id_valid(out))
        return true;
    std::string shown;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(out); *c != 0; ++c) {
        if (*c >= 0x20 && *c < 0x7f) {
            shown.push_back(static_cast<char>(*c));
        } else {
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02X", *c);
            shown += hex;
        }
    }
    KESP_LOG(KESP_LOG_ERR, "cmd_handler - %s() refused: invalid VM id '%s'", cmdh_text_or_null(command),
             shown.c_str());
    return false;
}

int start_am_scan(const char *vm, uint32_t profile_type, uint32_t scan_type)
{
    kesp_log_set_uuid(vm);
    KESP_LOG(KESP_LOG_INFO, "cmd_handler - %s(%s(%d)) doing", "start_am_scan",
             profile_type <= 2 ? "manual" : "scheduled", static_cast<int>(profile_type));
    kesp_scan_task_start *start = kesp_event_new_scan_task_start(vm, profile_type, scan_type);
    if (start == nullptr)
        return -1;
    /* The size is set: the full-scan module reads no record shorter than its own. */
    kesp_event *event = cmdh_new_event(KESP_EVENT_MANUALSCAN, KESP_EVENT_MANUALSCAN_START, start,
                                       sizeof(*start), nullptr, kSource);
    if (event == nullptr) {
        free(start);
        return -1;
    }
    if (send_kesp_event_sync(event) != 0) {
        kesp_event_release(event);
        return -1;
    }
    int reply = cmdh_reply_int(event, 0);
    kesp_event_release(event);
    if (reply != 0) {
        KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s(%s) failed: %d", "start_am_scan",
                 start_label(profile_type), reply);
        return reply;
    }
    KESP_LOG(KESP_LOG_INFO, "cmd_handler - %s(%s) done", "start_am_scan", start_label(profile_type));
    return 0;
}

/* An anti-malware scan that did not start: when no scan engine runs, or scan control is
 * being reloaded, that is said. */
static int enqueue_am(const char *name, ZvAm_VmId &vm, uint32_t profile_type)
{
    int rc = enqueue(name, vm, profile_type, KESP_SCAN_TASK_TYPE_AM, false);
    char id[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(id, vm);
    if (rc != 0 && kesp_vm_id_valid(id)) { /* a refused id is reason enough */
        const std::string down = cmdh_scan_refused_why();
        if (!down.empty()) {
            KESP_LOG(KESP_LOG_ERR, "cmd_handler - %s() refused: %s", name, down.c_str());
            zvam_command_refused(down.c_str());
        }
    }
    return rc;
}

int am_scan_enqueue_manual(ZvAm_VmId &vm)
{
    return enqueue_am(__func__, vm, KESP_SCAN_TASK_PROFILE_MANUAL);
}

int am_scan_enqueue_scheduled(ZvAm_VmId &vm)
{
    return enqueue_am(__func__, vm, KESP_SCAN_TASK_PROFILE_SCHEDULED);
}

int im_scan_enqueue_baseline(ZvAm_VmId &vm)
{
    return enqueue(__func__, vm, KESP_SCAN_TASK_PROFILE_IM_BASELINE, KESP_SCAN_TASK_TYPE_IM, true);
}

int im_scan_enqueue_incremental(ZvAm_VmId &vm)
{
    return enqueue(__func__, vm, KESP_SCAN_TASK_PROFILE_IM_CHANGES, KESP_SCAN_TASK_TYPE_IM, true);
}

/* Sends the stop of the VM's task of the scan type; -1 when it cannot be sent, else
 * the full-scan module's reply (none: 0). */
static int stop_scan_task(const char *id, uint32_t scan_type)
{
    kesp_scan_task_stop *stop = kesp_event_new_scan_task_stop(id, scan_type);
    if (stop == nullptr)
        return -1;
    kesp_event *event = cmdh_new_event(KESP_EVENT_MANUALSCAN, KESP_EVENT_MANUALSCAN_STOP, stop,
                                       sizeof(*stop), nullptr, kSource);
    if (event == nullptr) {
        free(stop);
        return -1;
    }
    if (send_kesp_event_sync(event) != 0) {
        kesp_event_release(event);
        return -1;
    }
    int reply = cmdh_reply_int(event, 0);
    kesp_event_release(event);
    return reply;
}

int am_scan_cancel(ZvAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    char id[KESP_VM_ID_SIZE];
    if (!cmdh_vm_id_accept(__func__, vm, id))
        return -1;
    kesp_log_set_uuid(id);
    int reply = stop_scan_task(id, KESP_SCAN_TASK_TYPE_AM);
    /* A VM without an anti-malware scan may run an integrity scan (baseline or for
     * changes): the cancel ends that one, so no scan of the VM is out of its reach. */
    if (reply == -2)
        reply = stop_scan_task(id, KESP_SCAN_TASK_TYPE_IM);
    if (reply != 0) {
        KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s() failed: %d", "stop_am_scan", reply);
        if (reply == -2)
            zvam_command_refused("no scan to cancel: no anti-malware or integrity scan of this VM "
                                 "is queued or running");
        return reply;
    }
    KESP_LOG(KESP_LOG_INFO, "cmd_handler - %s() done", "stop_am_scan");
    return 0;
}

void cmdh_preset_vm_status(EventDispatchResultVmStatus *status)
{
    status->value[0] = 3;
    status->value[1] = 4;
    status->value[2] = 3;
    status->value[3] = 4;
    status->value[4] = 5;
    status->value[5] = 0;
    status->value[7] = 0;
    status->value[8] = 0;
}

void cmdh_map_vm_status(const EventDispatchResultVmStatus &status, ZvaPluginAm::CAmStatus &out)
{
    static const int32_t kCodes[] = {0, 1, 7, 8, 9, 10, 11, 12, 13};
    const int32_t *w = status.value;
    out.StatusFlag1 = w[5] != 0;
    out.SetAttributeNull(out.StatusFlag1, false);
    out.AmScanState = state_value(w[1]);
    out.SetAttributeNull(out.AmScanState, false);
    out.AmScanKind = w[0] == 2 ? 1 : w[0] == 3 ? 2 : 0;
    out.SetAttributeNull(out.AmScanKind, false);
    out.ImScanState = state_value(w[3]);
    out.SetAttributeNull(out.ImScanState, false);
    out.ImScanForChanges = w[2] == 5 ? 1 : 0;
    out.SetAttributeNull(out.ImScanForChanges, false);
    out.RecommendationScanState = state_value(w[4]);
    out.SetAttributeNull(out.RecommendationScanState, false);
    out.StatusFlag2 = w[6] != 0;
    out.SetAttributeNull(out.StatusFlag2, false);
    out.StatusCode = static_cast<uint32_t>(w[7]) <= 8u ? kCodes[w[7]] : 1;
    out.SetAttributeNull(out.StatusCode, false);
    out.StatusFlag3 = w[8] != 0;
    out.SetAttributeNull(out.StatusFlag3, false);
}

int am_scan_get_status(ZvAm_VmId &vm, ZvaPluginAm::CAmStatus &status)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    char id[KESP_VM_ID_SIZE];
    if (!cmdh_vm_id_accept(__func__, vm, id))
        return -1;
    kesp_log_set_uuid(id);
    KESP_LOG(KESP_LOG_NOTICE, "%s('%s') doing", __func__, id);
    /* Scan control's part of the answer is missing while it is being reloaded: the
     * states would read "none" whatever runs. */
    const std::string waits = cmdh_scan_control_waits_why();
    if (!waits.empty()) {
        KESP_LOG(KESP_LOG_ERR, "%s('%s') refused: %s", __func__, id, waits.c_str());
        zvam_command_refused(waits.c_str());
        return -1;
    }

    char *copy = strdup(id);
    if (copy == nullptr)
        return -1;
    /* The size is set: the full-scan module reads the id no further than it. */
    kesp_event *event = cmdh_new_event(KESP_EVENT_DISPATCHER, KESP_EVENT_DISPATCHER_QUERY_VM, copy,
                                       strlen(copy) + 1, nullptr, kSource);
    if (event == nullptr) {
        free(copy);
        return -1;
    }
    EventDispatchResult *result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_QUERY_VM);
    if (result == nullptr) {
        KESP_LOG(KESP_LOG_ERR,
                 "Can not allocate event dispatch result for KESP_DISPATCH_RESULT_TYPE_QUERY_VM");
        kesp_event_release(event);
        return -1;
    }
    event->result = result;
    event->result_size = 32;
    event->result_free = EventDispatchResultFree;
    cmdh_preset_vm_status(static_cast<EventDispatchResultVmStatus *>(result->body));

    if (send_kesp_event_sync(event) != 0) {
        kesp_event_release(event);
        return -1;
    }
    /* A listener may have replaced the result: read what the event holds now. */
    const EventDispatchResult *answer = static_cast<const EventDispatchResult *>(event->result);
    if (!IsValidEventDispatchResult(answer, KESP_DISPATCH_RESULT_TYPE_QUERY_VM)) {
        kesp_event_release(event);
        return -1;
    }
    const EventDispatchResultVmStatus &words = *static_cast<const EventDispatchResultVmStatus *>(answer->body);
    cmdh_map_vm_status(words, status);
    KESP_LOG(KESP_LOG_NOTICE, "%s('%s') done: %d,%d,%d,%d,%jd,%d\n", __func__, id, words.value[1],
             words.value[0], words.value[5], words.value[6],
             static_cast<intmax_t>(status.StatusCode.Get()), words.value[8]);
    KESP_LOG(KESP_LOG_NOTICE, "%s('%s') RCScan status was %d converted %d", __func__, id,
             words.value[4], status.RecommendationScanState.Get());
    kesp_event_release(event);
    return 0;
}
