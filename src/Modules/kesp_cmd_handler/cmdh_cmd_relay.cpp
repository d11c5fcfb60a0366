/* Relays to the modules outside anti-malware (application control, integrity
 * monitoring, SAP, the sensor, recommendation scanning, the hang test, the agent
 * module) and the schedule check of the AM scan module: each forwards the agent's
 * request as one synchronous event and hands the module's answer back. The payloads
 * and answers are the outside modules' own; only their framing is fixed here. */
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "cmdh_internal.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "zvam/zvam_commands.h"

namespace {

/* Bytes of the SAP module's status answer: six unsigned 64-bit values. */
constexpr size_t kSapStatusValues = 6;
// Member names in the order of the six values in the answer, index for index.
constexpr const char *kSapMembers[kSapStatusValues] = {
    "session", "sessionRejected", "sessionTotal", "sessionLastTime", "scanTotal", "scanLastTime"};

/* A heap copy of the request when there is one (pointer set, length above 0); *ok is
 * false only when the copy could not be had. */
void *copy_request(const void *data, int length, bool *ok)
{
    *ok = true;
    // A missing or empty request is not an error: it yields nullptr with *ok still true, and the
    // event goes out with no payload.
    if (data == nullptr || length <= 0)
        return nullptr;
    void *copy = malloc(static_cast<size_t>(length));
    if (copy == nullptr) {
        *ok = false;
        return nullptr;
    }
    memcpy(copy, data, static_cast<size_t>(length));
    return copy;
}

uint64_t request_size(const void *data, int length)
{
    // Matches copy_request, so the size is 0 exactly when no copy is made and payload and size
    // never disagree.
    return data != nullptr && length > 0 ? static_cast<uint64_t>(length) : 0;
}

/* Sends a copy of the request with its size through the generic sender. */
int relay_copy(uint32_t target, const char *vm, uint32_t type, const void *data, int length)
{
    bool ok;
    // The caller's buffer is only copied, so the caller keeps it whatever happens here.
    void *copy = copy_request(data, length, &ok);
    if (!ok)
        return -1;
    // Returns -1 only when the copy fails; otherwise it returns whatever send_command_event
    // returns.
    return send_command_event(target, vm, type, copy, request_size(data, length));
}

/* Sends the caller's buffer, given up to the event, and takes the answer buffer over
 * into *out. The buffer is freed here on every road that does not reach an event. */
template <typename T>
int relay_given_status(uint32_t type, void *request, int length, T **out, bool log_failures)
{
    // The request becomes the event's payload with free as its release function, so once the event
    // exists, kesp_event_release frees it. A null request gets no release function.
    kesp_event *event = cmdh_new_event(KESP_EVENT_AC, type, request, request_size(request, length),
                                       request != nullptr ? free : nullptr);
    if (event == nullptr) {
        if (log_failures)
            KESP_LOG(KESP_LOG_ERR, "kesp_event_alloc failed\n");
        // No event took the buffer, so it is freed here. Callers hand the buffer over on every
        // path and never free it themselves.
        free(request);
        return -1;
    }
    int rc = send_kesp_event_sync(event);
    if (rc != 0) {
        if (log_failures)
            KESP_LOG(KESP_LOG_ERR, "send_kesp_event_sync failed\n");
        kesp_event_release(event);
        return -1;
    }
    void *answer = nullptr;
    // The answer is taken out of the event, so the release below leaves it alone. The caller then
    // owns it through *out; when out is null, it is freed here.
    cmdh_reply_take_buffer(event, &answer);
    if (answer != nullptr && out != nullptr)
        *out = static_cast<T *>(answer);
    else
        free(answer);
    kesp_event_release(event);
    return 0;
}

/* Sends the caller's buffer, which the caller keeps, and takes the answer over. */
int relay_lent_buffer(uint32_t type, void *request, int length, void **out)
{
    // No release function is given: the caller's request is only lent, never freed here.
    kesp_event *event = cmdh_new_event(KESP_EVENT_IM, type, request, request_size(request, length),
                                       nullptr);
    if (event == nullptr)
        return -1;
    int rc = send_kesp_event_sync(event);
    /* The buffer goes back to the caller whatever the module did with the event. */
    event->payload = nullptr;
    event->payload_size = 0;
    event->payload_free = nullptr;
    // The payload is already detached, so releasing the event on failure cannot touch the caller's
    // buffer.
    if (rc != 0) {
        kesp_event_release(event);
        return -1;
    }
    void *answer = nullptr;
    cmdh_reply_take_buffer(event, &answer);
    if (answer != nullptr && out != nullptr)
        *out = answer;
    else
        free(answer);
    kesp_event_release(event);
    return 0;
}

/* The sensor requests: a copy (or the caller's buffer) without size, a text reply. */
int relay_sensor(const char *name, uint32_t type, wxString &reply, void *request, int length,
                 bool lent, bool indicator)
{
    KESP_LOG(KESP_LOG_INFO, "%s", name);
    void *payload = nullptr;
    kesp_free_func payload_free = nullptr;
    // When lent, the caller's buffer goes as is and must not be null. Otherwise a copy is sent,
    // which is null for an empty request and then carries no release function.
    if (lent) {
        if (request == nullptr) {
            KESP_LOG(KESP_LOG_ERR, "Empty request");
            return -1;
        }
        payload = request;
    } else {
        bool ok;
        payload = copy_request(request, length, &ok);
        if (!ok) {
            KESP_LOG(KESP_LOG_ERR, "Allocate req_data failed");
            return -1;
        }
        payload_free = payload != nullptr ? free : nullptr;
    }
    // Size 0 for every sensor request, whether the buffer is copied or lent.
    kesp_event *event = cmdh_new_event(KESP_EVENT_WBHX, type, payload, 0, payload_free);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Allocate event failed");
        // Only the copy made here is freed; a lent buffer stays with the caller.
        if (!lent)
            free(payload);
        return -1;
    }
    int rc = send_kesp_event_sync(event);
    // A lent buffer is detached after the send, so the release frees only what this function made.
    if (lent) {
        event->payload = nullptr;
        event->payload_free = nullptr;
    }
    if (rc != 0) {
        if (indicator)
            KESP_LOG(KESP_LOG_ERR, "Send event for KESP_EVENT_WBHX_GET_SENSOR_INDICATOR failed, rc=%d",
                     rc);
        else
            KESP_LOG(KESP_LOG_ERR, "Send event for KESP_EVENT_WBHX_GET_SENSOR_ACTIVITY failed, rc=%d",
                     rc);
        kesp_event_release(event);
        return -1;
    }
    // On success, reply takes the module's text answer; on failure, reply keeps the caller's
    // value.
    cmdh_reply_text(event, &reply);
    kesp_event_release(event);
    return 0;
}

} // namespace

// The VM id is unused. The request is freed here when the command is refused, because
// relay_given_status would otherwise have owned it.
int ac_get_status(ZvAm_VmId &, void *request, int length, ac_status **status)
{
    if (!should_execute_ipc_command(__func__)) {
        free(request);
        return -1;
    }
    return relay_given_status(KESP_EVENT_AC_GET_STATUS, request, length, status, false);
}

int ac_check_running_process_status(ZvAm_VmId &, void *request, int length,
                                    ac_running_process_status **status)
{
    if (!should_execute_ipc_command(__func__)) {
        free(request);
        return -1;
    }
    return relay_given_status(KESP_EVENT_AC_CHECK_RUNNING_PROCESS_STATUS, request, length, status,
                              true);
}

// The caller keeps data; relay_copy sends a copy of it.
int ac_set_config(ZvAm_VmId &vm, void *data, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return relay_copy(KESP_EVENT_AC, vm, KESP_EVENT_AC_SET_CONFIG, data, length);
}

int ac_set_rulesets(ZvAm_VmId &vm, void *data, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return relay_copy(KESP_EVENT_AC, vm, KESP_EVENT_AC_SET_RULESETS, data, length);
}

int ac_build_inventory(ZvAm_VmId &vm, void *data, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    kesp_log_set_uuid(KESP_NO_VM_ID);
    /* The request is a fixed-size record: a shorter one is never read past its end. */
    if (data == nullptr || length < ZVAM_AC_INVENTORY_REQUEST_SIZE) {
        KESP_LOG(KESP_LOG_ERR, "ac_build_inventory: request of %d bytes, %d needed", length,
                 ZVAM_AC_INVENTORY_REQUEST_SIZE);
        return -1;
    }
    return relay_copy(KESP_EVENT_AC, vm, KESP_EVENT_AC_BUILD_INVENTORY, data,
                      ZVAM_AC_INVENTORY_REQUEST_SIZE);
}

int ac_get_inventory(ZvAm_VmId &, void *request, int length, void **inventory)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    kesp_log_set_uuid(KESP_NO_VM_ID);
    bool ok;
    void *copy = copy_request(request, length, &ok);
    if (!ok)
        return -1;
    kesp_event *event = cmdh_new_event(KESP_EVENT_AC, KESP_EVENT_AC_GET_INVENTORY, copy,
                                       request_size(request, length), copy != nullptr ? free : nullptr);
    if (event == nullptr) {
        free(copy);
        return -1;
    }
    if (send_kesp_event_sync(event) != 0) {
        kesp_event_release(event);
        return -1;
    }
    // No answer, a null out pointer, or a failed malloc still returns 0, with *inventory left
    // untouched.
    if (event->result != nullptr && inventory != nullptr) {
        /* Up to the answer's NUL, never past its size. */
        const char *text = static_cast<const char *>(event->result);
        // result_size 0 leaves the length unknown, so the answer's own NUL bounds it. For example,
        // size 20 with no NUL copies 20 bytes and adds a NUL.
        size_t limit = event->result_size != 0 ? static_cast<size_t>(event->result_size)
                                               : strlen(text);
        size_t used = strnlen(text, limit);
        char *out = static_cast<char *>(malloc(used + 1));
        if (out != nullptr) {
            memcpy(out, text, used);
            out[used] = '\0';
            *inventory = out;
        }
    }
    kesp_event_release(event);
    return 0;
}

int ac_get_metrics(ZvAm_VmId &, void **metrics, int *length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    kesp_log_set_uuid(KESP_NO_VM_ID);
    kesp_event *event = cmdh_new_event(KESP_EVENT_AC, KESP_EVENT_AC_GET_METRICS, nullptr, 0, nullptr);
    if (event == nullptr)
        return -1;
    if (send_kesp_event_sync(event) != 0) {
        kesp_event_release(event);
        return -1;
    }
    // The INT32_MAX cap keeps the size representable in *length. Answers that are missing, empty,
    // or too large are dropped, and 0 is still returned.
    if (event->result != nullptr && event->result_size != 0 && event->result_size <= INT32_MAX &&
        metrics != nullptr && length != nullptr) {
        size_t size = static_cast<size_t>(event->result_size);
        void *out = calloc(1, size);
        if (out != nullptr) {
            memcpy(out, event->result, size);
            *metrics = out;
            *length = static_cast<int>(size);
        }
    }
    kesp_event_release(event);
    return 0;
}

int im_get_status(ZvAm_VmId &, void *request, int length, im_status **status)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    void *answer = nullptr;
    // On failure, answer stays null. On success with no answer, *status is left untouched; an
    // answer nobody asked for is freed.
    int rc = relay_lent_buffer(KESP_EVENT_IM_GET_STATUS, request, length, &answer);
    if (answer != nullptr) {
        if (status != nullptr)
            *status = static_cast<im_status *>(answer);
        else
            free(answer);
    }
    return rc;
}

int im_get_baseline(ZvAm_VmId &, void *request, int length, void **baseline)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // baseline receives the answer only when one came back and the send succeeded.
    int rc = relay_lent_buffer(KESP_EVENT_IM_GET_BASELINE, request, length, baseline);
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s done", __func__);
    return rc;
}

// Request data and length are ignored; the event carries no payload.
int im_scan_for_changes(ZvAm_VmId &vm, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return send_command_event(KESP_EVENT_IM, vm, KESP_EVENT_IM_SCAN_FOR_CHANGES, nullptr, 0);
}

int im_build_baseline(ZvAm_VmId &vm, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return send_command_event(KESP_EVENT_IM, vm, KESP_EVENT_IM_BUILD_BASELINE, nullptr, 0);
}

int im_set_ruleset(ZvAm_VmId &vm, void *data, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return relay_copy(KESP_EVENT_IM, vm, KESP_EVENT_IM_SET_RULESET, data, length);
}

int im_migrate_baseline(ZvAm_VmId &vm, void *data, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return relay_copy(KESP_EVENT_IM, vm, KESP_EVENT_IM_MIGRATE_BASELINE, data, length);
}

int rtim_set_config(ZvAm_VmId &, void *data, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    KESP_LOG(KESP_LOG_INFO, "rtim_set_config len = %d\n", length);
    // Unlike the other setters, an empty config is refused here before anything is copied.
    if (data == nullptr || length <= 0)
        return -1;
    bool ok;
    void *copy = copy_request(data, length, &ok);
    // -12 sets this case apart from the -1 of other failures: the copy could not be made, and
    // nothing was sent.
    if (!ok)
        return -12;
    kesp_event *event = cmdh_new_event(KESP_EVENT_IM, KESP_EVENT_IM_SET_RTIM_CONFIG, copy,
                                       static_cast<uint64_t>(length), free);
    if (event == nullptr) {
        free(copy);
        return -1;
    }
    // Success returns the module's integer answer, or -1 when none came back, so 0 means the
    // module itself reported 0.
    int rc = send_kesp_event_sync(event) != 0 ? -1 : cmdh_reply_int(event, -1);
    kesp_event_release(event);
    return rc;
}

int sap_get_status(std::string &json)
{
    // Cleared first, so every failure path leaves it empty and, through the final check, returns
    // -1.
    json.clear();
    if (!should_execute_ipc_command(__func__))
        return -1;
    kesp_event *event = cmdh_new_event(KESP_EVENT_SAP, KESP_EVENT_SAP_GET_STATUS, nullptr, 0, nullptr);
    if (event == nullptr)
        return -1;
    if (send_kesp_event_sync(event) == 0 && event->result != nullptr && event->result_size != 0) {
        // At least 48 bytes are needed; bytes beyond the six values are ignored.
        if (event->result_size < kSapStatusValues * sizeof(uint64_t)) {
            KESP_LOG(KESP_LOG_ERR, "sap_get_status: answer of %" PRIu64 " bytes is too short",
                     event->result_size);
        } else {
            uint64_t values[kSapStatusValues];
            // memcpy into a local array needs no alignment from the result pointer.
            memcpy(values, event->result, sizeof(values));
            cJSON *root = cJSON_CreateObject();
            size_t added = 0;
            if (root != nullptr) {
                for (; added < kSapStatusValues; ++added) {
                    if (cJSON_AddNumberToObject(root, kSapMembers[added],
                                                static_cast<double>(values[added])) == nullptr)
                        break;
                }
                // The JSON is kept only when all six members were added, so a partial object is
                // never returned.
                if (added == kSapStatusValues) {
                    char *printed = cJSON_PrintUnformatted(root);
                    if (printed != nullptr) {
                        json = printed;
                        cJSON_free(printed);
                    }
                }
                cJSON_Delete(root);
            }
        }
    }
    kesp_event_release(event);
    return json.empty() ? -1 : 0;
}

int sensor_set_xdr_config(ZvAm_VmId &, void *data, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    bool ok;
    void *copy = copy_request(data, length, &ok);
    if (!ok)
        return -1;
    kesp_event *event = cmdh_new_event(KESP_EVENT_WBHX, KESP_EVENT_WBHX_SET_XDR_CONFIG, copy,
                                       request_size(data, length), copy != nullptr ? free : nullptr);
    if (event == nullptr) {
        free(copy);
        return -1;
    }
    int rc = send_kesp_event_sync(event);
    kesp_event_release(event);
    return rc;
}

int am_get_sensor_activity(wxString &reply, void *request, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return relay_sensor(__func__, KESP_EVENT_WBHX_GET_SENSOR_ACTIVITY, reply, request, length, false,
                        false);
}

int am_get_sensor_indicator(wxString &reply, void *request, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return relay_sensor(__func__, KESP_EVENT_WBHX_GET_SENSOR_INDICATOR, reply, request, length,
                        false, true);
}

int sensor_handle_command(wxString &reply, void *request, int length)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // The only lent sensor request: the caller's buffer is sent without a copy and detached again
    // before release.
    return relay_sensor(__func__, KESP_EVENT_WBHX_HANDLE_COMMAND, reply, request, length, true,
                        false);
}

int am_ipc_hang_test()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s() doing", __func__);
    // KESP_EVENT_MAIN_ID is passed as the extra argument, as in the recommendation scan.
    kesp_event *event = cmdh_new_event(KESP_EVENT_HANG_TEST, KESP_EVENT_HANG_TEST_IPC, nullptr, 0,
                                       nullptr, KESP_EVENT_MAIN_ID);
    if (event == nullptr)
        return -1;
    int rc = send_kesp_event_sync(event);
    kesp_event_release(event);
    // Any send failure maps to -1; the answer itself is not read.
    if (rc != 0)
        return -1;
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s() done", __func__);
    return 0;
}

int am_rts_schedule_check()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    KESP_LOG(KESP_LOG_INFO, "am_rts_schedule_check");
    kesp_event *event = cmdh_new_event(KESP_EVENT_DISPATCHER, KESP_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK,
                                       nullptr, 0, nullptr);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "am_rts_schedule_check kesp_event_alloc() failed");
        return -1;
    }
    (void)send_kesp_event_sync(event); /* sent is enough: the answer carries nothing */
    kesp_event_release(event);
    return 0;
}

int am_set_agent_activation(ZvAm_VmId &vm, int state)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    /* The id need not hold a NUL within its 48 bytes. */
    std::string vm_text(vm, strnlen(vm, ZVAM_VM_ID_SIZE));
    kesp_log_set_uuid(vm_text.c_str());
    auto *record = static_cast<kesp_agent_activation *>(calloc(1, sizeof(kesp_agent_activation)));
    if (record == nullptr)
        return -1;
    // The record's copy keeps at most sizeof(vm_id) - 1 bytes of the id and always ends in a NUL.
    memcpy(record->vm_id, vm, sizeof(record->vm_id));
    record->vm_id[sizeof(record->vm_id) - 1] = '\0';
    // Only the low byte of state is kept; for example, 257 becomes 1.
    record->state = static_cast<uint8_t>(state & 0xff);
    kesp_event *event = cmdh_new_event(KESP_EVENT_AGENT, KESP_EVENT_COMMON_AGENT_ACTIVATION, record,
                                       sizeof(*record), free);
    if (event == nullptr) {
        free(record);
        return -1;
    }
    if (send_kesp_event_sync(event) != 0) {
        kesp_event_release(event);
        return -1;
    }
    // A missing answer counts as 0 (success); a nonzero answer is logged and returned as is.
    int rc = cmdh_reply_int(event, 0);
    kesp_event_release(event);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s() failed: %d", __func__, rc);
        return rc;
    }
    KESP_LOG(KESP_LOG_INFO, "cmd_handler - %s() done", __func__);
    return 0;
}

int am_recommendation_scan(ZvAm_VmId &vm, int &timeout, wxString &request, wxString &reply)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    std::string vm_text(vm, strnlen(vm, ZVAM_VM_ID_SIZE));
    kesp_log_set_uuid(vm_text.c_str());
    // text holds the request's UTF-8 bytes until the function returns; record->request points into
    // it rather than at a copy.
    wxScopedCharBuffer text = request.utf8_str();
    KESP_LOG(KESP_LOG_DEBUG, "Recommendation scan has been requested uuid = %s\n", vm_text.c_str());
    KESP_LOG(KESP_LOG_DEBUG, "EPSEC scan request timeout is : %d seconds\n", timeout);
    KESP_LOG(KESP_LOG_DEBUG, "Request is : %d bytes\n", static_cast<int>(text.length()));
    KESP_LOG(KESP_LOG_NOTICE, "%s('%s') -recommendation scan \n", __func__, vm_text.c_str());
    auto *record = static_cast<cmdh_recommendation_scan *>(calloc(1, sizeof(cmdh_recommendation_scan)));
    // Allocation and send failures are not reported: the call returns 0 either way, and reply
    // keeps what the caller gave.
    if (record != nullptr) {
        memcpy(record->vm_id, vm, sizeof(record->vm_id));
        record->timeout = timeout;
        record->request = text.data();
        kesp_event *event = cmdh_new_event(KESP_EVENT_RECOMMENDATION, KESP_EVENT_RECOMMENDATION_SCAN,
                                           record, sizeof(*record), free, KESP_EVENT_MAIN_ID);
        if (event == nullptr) {
            free(record);
        } else {
            if (send_kesp_event_sync(event) == 0) {
                KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s(%s)  done", "do_recommendation_scan",
                         vm_text.c_str());
                // reply is set only when the module returned a non-empty result.
                if (event->result != nullptr && event->result_size != 0)
                    cmdh_reply_text(event, &reply);
            }
            kesp_event_release(event);
        }
    }
    KESP_LOG(KESP_LOG_DEBUG, "Responding with %d bytes\n",
             static_cast<int>(reply.utf8_str().length()));
    return 0;
}
