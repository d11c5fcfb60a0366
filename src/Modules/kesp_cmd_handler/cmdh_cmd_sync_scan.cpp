/* The synchronous manual scan: the agent's JSON request becomes a
 * kesp_ods_sync_request sent synchronously to the AM scan module, and what comes back
 * (or why nothing did) becomes the JSON reply. */
#include <stdlib.h>
#include <string.h>

#include "cmdh_commands.h"
#include "cmdh_internal.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/module_mgr.h"
#include "zva_core/xml_object.h"
#include "zvam/zvam_commands.h"

namespace {

constexpr const char *kDoing = "start_am_scan_sync";

} // namespace

int am_scan_sync_manual(ZvAm_VmId &vm, wxString &request, wxString &reply)
{
    const char *name = __func__;
    std::string vm_text(vm, strnlen(vm, ZVAM_VM_ID_SIZE));
    std::string text(request.utf8_str().data());
    KESP_LOG(KESP_LOG_DEBUG, "%s('%s') with request data: %s", name, vm_text.c_str(), text.c_str());

    if (!should_execute_ipc_command(name)) {
        std::string out = convert_ods_sync_report(247, nullptr, nullptr);
        reply = wxString::FromUTF8(out.data(), out.size());
        KESP_LOG(KESP_LOG_WARNING,
                 "%s('%s') return with response %d bytes cause zv_am is going to shutdown\n", name,
                 vm_text.c_str(), static_cast<int>(out.size()));
        return 0;
    }

    kesp_log_set_uuid(vm_text.c_str());
    KESP_LOG(KESP_LOG_NOTICE, "%s('%s') with request %d bytes", name, vm_text.c_str(),
             static_cast<int>(text.size()));
    kesp_log_set_uuid(KESP_NO_VM_ID);
    KESP_LOG(KESP_LOG_INFO, "cmd_handler - %s doing", kDoing);

    std::string out;
    std::string engine_down;
    int code = 0;
    kesp_ods_sync_request *own = kesp_event_new_ods_sync_request();
    do {
        if (own == nullptr) {
            KESP_LOG(KESP_LOG_CRIT, "ods_sync_request is NULL");
            code = 255;
            break;
        }
        /* A NUL in a string would cut a path for every reader of it. */
        if (const char *fault = ZvaCore::JsonTextStringFault(text.data(), text.size())) {
            KESP_LOG(KESP_LOG_ERR, "%s('%s') request refused: %s", name, vm_text.c_str(), fault);
            code = 254;
            break;
        }
        if (convert_ods_sync_request(own, text.c_str()) != 0) {
            KESP_LOG(KESP_LOG_CRIT, "convert_ods_sync_request() failed");
            code = 254;
            break;
        }
        /* The scan takes the manual-scan configuration of the VM the command names; an
         * empty id leaves the choice to the AM scan module. */
        if (!vm_text.empty()) {
            if (!cmdh_vm_id_accept(name, vm_text.c_str(), own->vm_id)) {
                memset(own->vm_id, 0, sizeof(own->vm_id));
                code = 254;
                break;
            }
        }
        if (!ModuleMgr::GetInstance()->IsModuleStarted(KESP_EVENT_AMSCAN)) {
            code = 251;
            break;
        }
        /* Nothing scans while scan control is being reloaded: said, not sent. */
        engine_down = cmdh_scan_control_waits_why();
        if (!engine_down.empty()) {
            code = 255;
            break;
        }
        kesp_event *event = cmdh_new_event(KESP_EVENT_AMSCAN, KESP_EVENT_AMSCAN_MS_SYNC, own,
                                           sizeof(*own), kesp_event_free_ods_sync_request);
        if (event == nullptr) {
            KESP_LOG(KESP_LOG_CRIT, "kesp_event_alloc() failed");
            code = 255;
            break;
        }
        kesp_ods_sync_request *sent = own;
        own = nullptr; /* the event owns it now */
        int rc = send_kesp_event_sync(event);
        if (rc != 0) {
            KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_sync(AMSCAN_MS_SYNC) failed, rc: %d", rc);
            kesp_event_release(event);
            code = 255;
            break;
        }
        auto *result = static_cast<kesp_convert_ods_sync_result *>(event->result);
        if (result == nullptr) {
            KESP_LOG(KESP_LOG_CRIT, "convert_ods_sync_result is NULL");
            kesp_event_release(event);
            code = 255;
            break;
        }
        /* A responder that handed the request back in its result without taking it
         * off the event: the result frees it, the event must not. */
        if (result->request == sent && event->payload == sent) {
            event->payload = nullptr;
            event->payload_size = 0;
            event->payload_free = nullptr;
        }
        /* Nothing scanned: when the reason is that no engine runs, the command says so. */
        if (result->rc != 0)
            engine_down = cmdh_scan_refused_why();
        out = convert_ods_sync_report(result->rc, result->request, result->response);
        kesp_event_release(event);
        KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s(%s)  done", kDoing, KESP_NO_VM_ID);
    } while (false);

    if (code != 0) {
        KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s(%s)  failed: %d", kDoing, KESP_NO_VM_ID, code);
        out = convert_ods_sync_report(code, own, nullptr);
    }
    kesp_event_free_ods_sync_request(own);
    reply = wxString::FromUTF8(out.data(), out.size());
    KESP_LOG(KESP_LOG_DEBUG, "Response data: %s\n", out.c_str());
    KESP_LOG(KESP_LOG_NOTICE, "%s('%s') end with response %d bytes\n", name, vm_text.c_str(),
             static_cast<int>(out.size()));
    if (!engine_down.empty()) {
        KESP_LOG(KESP_LOG_ERR, "%s('%s') refused: %s", name, vm_text.c_str(), engine_down.c_str());
        zvam_command_refused(engine_down.c_str());
        return -1;
    }
    return 0;
}
