/* The synchronous manual scan: the agent's JSON request becomes a
 * kesp_ods_sync_request sent synchronously to the AM scan module, and what comes back
 * (or why nothing did) becomes the JSON reply. */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "cmdh_internal.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/module_mgr.h"
#include "zvam/zvam_commands.h"

namespace {

constexpr const char *kDoing = "start_am_scan_sync";

/* Request action of the agent to the daemon's action code. */
int16_t map_request_action(const cJSON *item)
{
    double value = item->valuedouble;
    if (!(value >= INT_MIN && value <= INT_MAX))
        return KESP_ODS_SYNC_ACTION_NONE;
    switch (static_cast<int>(value)) {
    case 1: return 25;
    case 2: return 4;
    case 3: return 2;
    case 4: return 3;
    case 5: return 0;
    default: return KESP_ODS_SYNC_ACTION_NONE;
    }
}

/* Daemon action code of a verdict to the agent's value. */
int reply_action(uint32_t action)
{
    switch (action) {
    case 0: return 1;
    case 1: return 0;
    case 2: return 3;
    case 3: return 4;
    case 4: return 2;
    case 5: return 6;
    case 25: return 1;
    default: return 0;
    }
}

/* Bytes of text to keep within limit: all of a shorter text, else up to the last
 * character that ends within the limit (a character cut in two is left out). */
size_t utf8_cut(const char *text, size_t limit)
{
    size_t length = strnlen(text, limit + 1);
    if (length <= limit)
        return length;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

} // namespace

int convert_ods_sync_request(kesp_ods_sync_request *request, const char *text)
{
    if (request == nullptr || text == nullptr)
        return -1;
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr)
        return -1;
    int rc = -1;
    const cJSON *batch = cJSON_GetObjectItemCaseSensitive(root, "batchID");
    const cJSON *trace = cJSON_GetObjectItemCaseSensitive(root, "traceID");
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(root, "action");
    const cJSON *files = cJSON_GetObjectItemCaseSensitive(root, "fileLists");
    /* A member of another type is refused like a missing one: the record stays empty. */
    if (cJSON_IsString(batch) && cJSON_IsString(trace) && cJSON_IsNumber(action) &&
        cJSON_IsArray(files)) {
        do {
            request->batchID = strdup(batch->valuestring);
            if (request->batchID == nullptr)
                break;
            memset(request->traceID, 0, sizeof(request->traceID));
            memcpy(request->traceID, trace->valuestring,
                   utf8_cut(trace->valuestring, sizeof(request->traceID)));
            request->action = map_request_action(action);
            int count = cJSON_GetArraySize(files);
            if (count == 0) {
                rc = 0;
                break;
            }
            request->files = static_cast<char **>(calloc(static_cast<size_t>(count), sizeof(char *)));
            if (request->files == nullptr) {
                request->file_count = 0;
                break;
            }
            request->file_count = count;
            int index = 0;
            const cJSON *entry = nullptr;
            bool ok = true;
            cJSON_ArrayForEach(entry, files)
            {
                if (!cJSON_IsString(entry) ||
                    strnlen(entry->valuestring, KESP_ODS_SYNC_PATH_MAX + 1) > KESP_ODS_SYNC_PATH_MAX) {
                    ok = false;
                    break;
                }
                request->files[index] = strdup(entry->valuestring);
                if (request->files[index] == nullptr) {
                    ok = false;
                    break;
                }
                ++index;
            }
            rc = ok ? 0 : -1;
        } while (false);
    }
    cJSON_Delete(root);
    return rc;
}

std::string convert_ods_sync_report(int code, kesp_ods_sync_request *request,
                                    kesp_ods_sync_response *response)
{
    cJSON *root = cJSON_CreateObject();
    if (root == nullptr)
        return std::string();
    cJSON_AddNumberToObject(root, "errorCode", code);
    if (request != nullptr) {
        if (request->batchID != nullptr)
            cJSON_AddStringToObject(root, "batchID", request->batchID);
        /* The field need not hold a NUL: read at most its width. */
        std::string trace(request->traceID, strnlen(request->traceID, sizeof(request->traceID)));
        cJSON_AddStringToObject(root, "traceID", trace.c_str());
    }
    if (response != nullptr) {
        cJSON_AddNumberToObject(root, "numOfFileScanned", response->numOfFileScanned);
        cJSON_AddNumberToObject(root, "numOfFileInfected", response->numOfFileInfected);
        cJSON *list = cJSON_CreateArray();
        if (list != nullptr) {
            for (const kesp_ods_sync_infected_file *node = response->infected; node != nullptr;
                 node = node->next) {
                cJSON *element = cJSON_CreateObject();
                if (element == nullptr)
                    continue;
                cJSON_AddStringToObject(element, "eventType", "am");
                cJSON *event = cJSON_CreateObject();
                if (event != nullptr) {
                    cJSON_AddStringToObject(event, "path", text_or_empty(node->path));
                    cJSON_AddStringToObject(event, "virusName", text_or_empty(node->virus_name));
                    cJSON_AddNumberToObject(event, "virusMajorType",
                                            static_cast<int32_t>(node->major_type));
                    cJSON_AddNumberToObject(event, "action", reply_action(node->action));
                    std::string qtn;
                    if (node->quarantine_id != nullptr)
                        qtn = std::string(node->quarantine_id) + ".qtn";
                    cJSON_AddStringToObject(event, "quarantineID", qtn.c_str());
                    int32_t error = static_cast<int32_t>(node->error_code);
                    cJSON_AddNumberToObject(event, "errorCode", error == 2 ? 0 : error);
                    cJSON_AddItemToObject(element, "event", event);
                }
                cJSON_AddItemToArray(list, element);
            }
            cJSON_AddItemToObject(root, "infectedFiles", list);
        }
    } else {
        cJSON_AddNumberToObject(root, "numOfFileScanned", 0);
        cJSON_AddNumberToObject(root, "numOfFileInfected", 0);
        cJSON *list = cJSON_CreateArray();
        if (list != nullptr)
            cJSON_AddItemToObject(root, "infectedFiles", list);
    }
    std::string out;
    char *printed = cJSON_PrintUnformatted(root);
    if (printed != nullptr) {
        out = printed;
        cJSON_free(printed);
    }
    cJSON_Delete(root);
    return out;
}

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
    int code = 0;
    kesp_ods_sync_request *own = kesp_event_new_ods_sync_request();
    do {
        if (own == nullptr) {
            KESP_LOG(KESP_LOG_CRIT, "ods_sync_request is NULL");
            code = 255;
            break;
        }
        if (convert_ods_sync_request(own, text.c_str()) != 0) {
            KESP_LOG(KESP_LOG_CRIT, "convert_ods_sync_request() failed");
            code = 254;
            break;
        }
        if (!ModuleMgr::GetInstance()->IsModuleStarted(KESP_EVENT_AMSCAN)) {
            code = 251;
            break;
        }
        kesp_event *event = cmdh_new_event(KESP_EVENT_AMSCAN, KESP_EVENT_AMSCAN_MS_SYNC, own, 0,
                                           kesp_event_free_ods_sync_request);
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
    return 0;
}
