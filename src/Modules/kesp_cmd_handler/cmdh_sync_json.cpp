/* The JSON forms of the synchronous manual scan: the agent's request into a
 * kesp_ods_sync_request, and the verdicts (or the reason for none) into the reply. Only
 * cJSON and the record layouts: the parser is fuzzed on its own. */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <cjson/cJSON.h>

#include "cmdh_sync_json.h"

namespace {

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
    /* A character has at most three continuation bytes: a longer run is not UTF-8,
     * and is cut at the limit like any other bytes. */
    for (size_t end = limit; end > 0 && end + 3 >= limit; --end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80)
            return end;
    }
    return limit;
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
                    /* 2 stands for done only beside the quarantine id it made; without
                     * one it is a refusal (the file over the hash size limit) and said. */
                    const bool has_id = node->quarantine_id != nullptr && node->quarantine_id[0] != '\0';
                    int32_t error = static_cast<int32_t>(node->error_code);
                    cJSON_AddNumberToObject(event, "errorCode", error == 2 && has_id ? 0 : error);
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

