/* The other events for the agent side: quarantine full, health-check categories,
 * cloud-scan connections, the reports of the application-control, real-time integrity,
 * integrity-monitoring and behaviour-monitoring modules, and agent event texts of
 * other callers (issue_agent_event). */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <wx/log.h>

#include "cmdh_internal.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_log.h"

namespace {

using ZvaPluginAm::CSqlDrenskEvent;

// Turns module events into agent events in one of three ways. After payload_of checks the payload,
// a handler builds a pipe-separated text line ("code|field|...") sent through zvam_agentEvent for
// a VM or zvam_agentSysEvent for the appliance, or passes the raw payload on to the
// application-control, integrity and inventory calls, or, for behaviour-monitoring reports, fills
// a CSqlDrenskEvent record member by member. A payload_size of zero is taken as unknown and passes
// every length check. Only handle_quilm_connection_event releases its event.
constexpr int kHcCatUp = 9303;
// Health-check code used for any state other than 1; state 1 takes kHcCatUp.
constexpr int kHcCatDown = 9302;
constexpr uint32_t kBmActions = 26;
// VM id passed to the application-control, integrity-monitoring and real-time integrity calls.
const char kVmZero[] = "0";

/* The payload of an event when present and, where the event carries a size, not
 * shorter than need; null (with a line naming the handler) otherwise. */
const void *payload_of(const kesp_event *event, size_t need, const char *handler)
{
    // A size of zero skips the length test, and a need of 0 checks only that a payload exists.
    if (event == nullptr || event->payload == nullptr ||
        (event->payload_size != 0 && event->payload_size < need)) {
        KESP_LOG(KESP_LOG_ERR, "%s: invalid event (payload %s, %" PRIu64 " bytes, %zu needed)", handler,
                 event != nullptr && event->payload != nullptr ? "given" : "(null)",
                 event != nullptr ? event->payload_size : 0, need);
        return nullptr;
    }
    return event->payload;
}

template <typename T, typename V>
void put(CSqlDrenskEvent &record, ZvaCore::XMLAttribute<T> &member, const V &value)
{
    // The value is cast to the member's type and the member is then marked non-null, so it counts
    // as set.
    member = static_cast<T>(value);
    record.SetAttributeNull(member, false);
}

/* A text member set only when the text is present. */
void put_text(CSqlDrenskEvent &record, ZvaCore::XMLAttribute<wxString> &member, const char *text)
{
    // A null text leaves the member, and its null mark, untouched.
    if (text != nullptr)
        put(record, member, wxString::FromUTF8(text));
}

/* An inline text of the report, read up to its width. */
wxString inline_text(const char *text, size_t width) { return wxString::FromUTF8(text, strnlen(text, width)); }

wxString decimal(int32_t value)
{
    // Sixteen bytes hold any int32 in decimal, at most 11 characters plus the terminator.
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "%d", value);
    return wxString::FromUTF8(buffer);
}

int agent_event(const kesp_qtn_full_t *full, const char *text)
{
    ZvAm_VmId vm;
    // The VM id is copied from the fixed-size field of the payload, bounded by that field's size.
    cmdh_vm_id_copy(vm, full->vm_id, sizeof(full->vm_id));
    wxLogVerbose("calling zvam_agentEvent(%s, %s)", vm, text);
    return zvam_agentEvent(vm, std::string(text), "am");
}

int agent_sys_event(const char *text)
{
    KESP_LOG(KESP_LOG_NOTICE, "zvam_agentSysEvent(%s)", text);
    wxLogVerbose("calling zvam_agentSysEvent(%s)", text);
    return zvam_agentSysEvent(std::string(text));
}

} // namespace

int issue_agent_event_vm_qtn_full(const kesp_qtn_full_t *full, uint64_t used, uint64_t limit, int64_t file_size)
{
    char text[256];
    // used is shifted right by 10 (5120 becomes 5), while limit and file_size are printed
    // unchanged; the message code is 9010.
    snprintf(text, sizeof(text), "9010|%lu|%lu|%lu|vm quarantine limit", static_cast<unsigned long>(used >> 10),
             static_cast<unsigned long>(limit), static_cast<unsigned long>(file_size));
    return agent_event(full, text);
}

int issue_agent_event_sys_qtn_full(const kesp_qtn_full_t *full, uint64_t used, uint64_t limit, int64_t file_size)
{
    char text[256];
    // The same layout as the VM message, under code 9011.
    snprintf(text, sizeof(text), "9011|%lu|%lu|%lu|appliance quarantine limit",
             static_cast<unsigned long>(used >> 10), static_cast<unsigned long>(limit),
             static_cast<unsigned long>(file_size));
    return agent_event(full, text);
}

int issue_agent_event_hc_cat_common(int code, const char *text)
{
    // For example code 9303 with text "disk ok" gives "9303|disk ok".
    std::string line = std::to_string(code) + "|" + cmdh_text_or_null(text);
    return agent_sys_event(line.c_str());
}

int issue_agent_event_quilm_server_connected(const char *server)
{
    std::string line = std::string("9013|") + cmdh_text_or_null(server) + "|Brisklane Server Connected";
    return agent_sys_event(line.c_str());
}

int issue_agent_event_quilm_server_disconnected(const char *server, const char *error)
{
    // Code 9012 carries the server and the error text in one line.
    std::string line = std::string("9012|") + cmdh_text_or_null(server) + "|Error message is " +
                       cmdh_text_or_null(error) + " .";
    return agent_sys_event(line.c_str());
}

int issue_agent_event(const char *vm_text, const char *text)
{
    // Both texts are required; the log names the VM id when it is missing, and the text otherwise.
    if (vm_text == nullptr || text == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "issue_agent_event: no %s given", vm_text == nullptr ? "VM id" : "text");
        return -1;
    }
    ZvAm_VmId vm;
    cmdh_vm_id_copy(vm, vm_text);
    return zvam_agentEvent(vm, std::string(text), "am");
}

int handle_qtn_full_event(kesp_event *event)
{
    const auto *full = static_cast<const kesp_qtn_full_t *>(payload_of(event, sizeof(kesp_qtn_full_t),
                                                                        "handle_qtn_full_event"));
    if (full == nullptr)
        return -1;
    // Any limit kind other than the appliance one is reported as a VM quarantine limit.
    if (full->limit_kind != KESP_QTN_LIMIT_APPLIANCE)
        return issue_agent_event_vm_qtn_full(full, full->used_kb, full->limit_mb, full->file_size);
    return issue_agent_event_sys_qtn_full(full, full->used_kb, full->limit_mb, full->file_size);
}

int handle_hc_cat_common_event(kesp_event *event)
{
    const auto *hc = static_cast<const kesp_hc_cat_common_event *>(
        payload_of(event, sizeof(kesp_hc_cat_common_event), "handle_hc_cat_common_event"));
    if (hc == nullptr)
        return -1;
    return issue_agent_event_hc_cat_common(hc->state == 1 ? kHcCatUp : kHcCatDown, hc->text);
}

int handle_quilm_connection_event(kesp_event *event)
{
    // Checked here as well as in payload_of so that kesp_event_release below never gets a null
    // event.
    if (event == nullptr)
        return -1;
    const auto *conn = static_cast<const kesp_quilm_connection_event *>(
        payload_of(event, sizeof(kesp_quilm_connection_event), "handle_quilm_connection_event"));
    // rc stays -1 for a bad payload, but the event is still released.
    int rc = -1;
    if (conn != nullptr) {
        rc = conn->state == KESP_QUILM_CONNECTED
                 ? issue_agent_event_quilm_server_connected(conn->server)
                 : issue_agent_event_quilm_server_disconnected(conn->server, conn->error);
    }
    /* The sender keeps no reference: this release ends the event. */
    kesp_event_release(event);
    return rc;
}

int handle_ac_event(kesp_event *event)
{
    if (payload_of(event, 0, "handle_ac_event") == nullptr)
        return -1;
    KESP_LOG(KESP_LOG_DEBUG, "calling zvam_acEvent");
    // The payload is handed over whole, with its size as given, zero included.
    zvam_acEvent(kVmZero, event->payload, static_cast<size_t>(event->payload_size));
    return 0;
}

int handle_im_event(kesp_event *event, ZvAmEvtHdr::EvtType type)
{
    if (payload_of(event, 0, "handle_im_event") == nullptr)
        return -1;
    KESP_LOG(KESP_LOG_DEBUG, "calling zvam_imEvent2");
    zvam_imEvent2(kVmZero, type, event->payload, static_cast<size_t>(event->payload_size));
    return 0;
}

int handle_rtim_report(kesp_event *event)
{
    if (payload_of(event, 0, "handle_rtim_report") == nullptr)
        return -1;
    wxLogVerbose("calling zvam_rtimEvent");
    zvam_rtimEvent(kVmZero, event->payload, static_cast<size_t>(event->payload_size));
    return 0;
}

int handle_ac_inv_report(kesp_event *event)
{
    const auto *report = static_cast<const cmdh_ac_inv_report *>(
        payload_of(event, sizeof(uint32_t), "handle_ac_inv_report"));
    if (report == nullptr)
        return -1;
    const uint32_t code = report->code;
    wxLogVerbose("handle_ac_inv_report: code %u", code);
    if (code != ZvAmEvtHdr::EVT_AC_INVENTORY_REPORT) {
        // Any other code is forwarded alone, with no text.
        zvam_ac_inv_report(nullptr, static_cast<ZvAmEvtHdr::EvtType>(code), nullptr, 0);
        return 0;
    }
    if (event->payload_size != 0 && event->payload_size < sizeof(cmdh_ac_inv_report)) {
        KESP_LOG(KESP_LOG_ERR, "handle_ac_inv_report: report of code 12 with %" PRIu64 " bytes, %zu needed",
                 event->payload_size, sizeof(cmdh_ac_inv_report));
        return -1;
    }
    char text[100];
    // The values go out in the order 1, 0, 2: values {4, 5, 6} give "5|4|6".
    int length = snprintf(text, sizeof(text), "%ld|%ld|%ld", static_cast<long>(report->values[1]),
                          static_cast<long>(report->values[0]), static_cast<long>(report->values[2]));
    // snprintf returns a negative value on error and the untruncated length on overflow; both are
    // clamped so the length passed matches the bytes in text, at most 99.
    if (length < 0)
        length = 0;
    if (static_cast<size_t>(length) >= sizeof(text))
        length = sizeof(text) - 1;
    zvam_ac_inv_report(nullptr, ZvAmEvtHdr::EVT_AC_INVENTORY_REPORT, text, static_cast<size_t>(length));
    wxLogVerbose("handle_ac_inv_report: code %u, length %d, values %s", code, length, text);
    return 0;
}

int32_t cmdh_bm_action(uint32_t code)
{
    // Indexes 0 to 5 map to 5, 0, 3, 4, 2, 6 and index 25 to 1; every other index, in range or
    // not, gives 0.
    static const int32_t kTable[kBmActions] = {5, 0, 3, 4, 2, 6, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return code < kBmActions ? kTable[code] : 0;
}

int convert_bm_event(const kesp_bm_report_event_t *r, ZvAm_VmId &vm, CSqlDrenskEvent &record)
{
    cmdh_vm_id_copy(vm, r->vm_id, sizeof(r->vm_id));
    // Milliseconds at second resolution only: 1700 seconds becomes 1700000.
    put(record, record.EventTimeMs, static_cast<int64_t>(kesp_clock_wall_sec()) * 1000);
    put(record, record.RuleNumber, r->kind);
    put(record, record.EventName, wxString("CV_MALWARE_BEHAVIOR"));
    put_text(record, record.Info1, r->text_3);
    put(record, record.Reserved, 0);
    // The action comes from the report's index field, through cmdh_bm_action.
    put(record, record.Action, cmdh_bm_action(r->index));
    put(record, record.Value1, r->value_2);
    put(record, record.Value2, r->value_3);
    put(record, record.Info2, inline_text(r->short_text_1, sizeof(r->short_text_1)));
    put(record, record.Info3, inline_text(r->short_text_2, sizeof(r->short_text_2)));
    put_text(record, record.Info4, r->text_5);
    put(record, record.Value3, r->value_1);
    put_text(record, record.Info5, r->text_2);
    put_text(record, record.Info6, r->text_1);
    put(record, record.Info7, decimal(r->number_1));
    put_text(record, record.Info8, r->tail_text[3]);
    put_text(record, record.Info9, r->tail_text[2]);
    put_text(record, record.Info10, r->tail_text[4]);
    put(record, record.Info11, inline_text(r->inline_text, sizeof(r->inline_text)));
    put_text(record, record.Info12, r->text_4);
    put_text(record, record.Info13, r->tail_text[0]);
    put_text(record, record.Info14, r->tail_text[1]);
    put(record, record.Info15, decimal(r->number_2));
    put_text(record, record.Info16, r->tail_text[5]);
    put_text(record, record.Info17, r->tail_text[6]);
    // The result is always 0; vm and record are the outputs.
    return 0;
}

int handle_bm_report(kesp_event *event)
{
    // The same checks as payload_of, made inline with this handler's own log message.
    if (event == nullptr || event->payload == nullptr ||
        (event->payload_size != 0 && event->payload_size < sizeof(kesp_bm_report_event_t))) {
        KESP_LOG(KESP_LOG_ERR, "Receive BM report error: invalid event format");
        return -1;
    }
    const auto *r = static_cast<const kesp_bm_report_event_t *>(event->payload);
    ZvAm_VmId vm;
    // vm is filled here for the log lines; convert_bm_event fills it again from the same field.
    cmdh_vm_id_copy(vm, r->vm_id, sizeof(r->vm_id));
    KESP_LOG(KESP_LOG_NOTICE, "Receive BM report: (%s, '%s', '%s', %s, %d)", vm, cmdh_text_or_null(r->text_3),
             cmdh_text_or_null(r->text_5), cmdh_text_or_null(r->text_2), static_cast<int>(r->value_1));
    CSqlDrenskEvent record;
    convert_bm_event(r, vm, record);
    // The status of zvam_bmEvent is returned as is, with a non-zero one logged.
    int rc = zvam_bmEvent(vm, record);
    if (rc != 0)
        KESP_LOG(KESP_LOG_ERR, "zvam_bmEvent(%s, '%s', '%s', %s, %d) failed: %d", vm, cmdh_text_or_null(r->text_3),
                 cmdh_text_or_null(r->text_5), cmdh_text_or_null(r->text_2), static_cast<int>(r->value_1), rc);
    return rc;
}
