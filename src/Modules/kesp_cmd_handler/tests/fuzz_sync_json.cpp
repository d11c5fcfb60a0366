/* The request parser of the synchronous manual scan on any bytes: a record it fills
 * holds only bounded paths and a trace id of whole UTF-8 characters, and the reply
 * printed from it is JSON that echoes its ids. The record is allocated and freed here
 * so that the body needs no framework. */
#include "fuzz_sync_json.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <cjson/cJSON.h>

#include "cmdh_sync_json.h"

namespace {

void Check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "sync json: %s\n", what);
        abort();
    }
}

void FreeRecord(kesp_ods_sync_request *request)
{
    free(request->batchID);
    for (int32_t i = 0; i < request->file_count && request->files != nullptr; ++i)
        free(request->files[i]);
    free(request->files);
    free(request);
}

} // namespace

int FuzzSyncJson(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    auto *request = static_cast<kesp_ods_sync_request *>(calloc(1, sizeof(kesp_ods_sync_request)));
    Check(request != nullptr, "no memory");
    int rc = convert_ods_sync_request(request, text.c_str());
    Check(rc == 0 || rc == -1, "result");
    if (rc == 0) {
        Check(request->batchID != nullptr, "no batch id");
        Check(request->file_count >= 0, "file count");
        for (int32_t i = 0; i < request->file_count; ++i)
            Check(request->files[i] != nullptr &&
                      strlen(request->files[i]) <= KESP_ODS_SYNC_PATH_MAX,
                  "path");
        int16_t a = request->action;
        Check(a == 25 || a == 4 || a == 2 || a == 3 || a == 0 || a == KESP_ODS_SYNC_ACTION_NONE,
              "action");
    }
    if (rc == 0) {
        /* The kept trace id is a prefix of the member, cut where a character starts. */
        cJSON *parsed = cJSON_Parse(text.c_str());
        const cJSON *member = cJSON_GetObjectItemCaseSensitive(parsed, "traceID");
        Check(cJSON_IsString(member), "trace id member");
        size_t kept = strnlen(request->traceID, sizeof(request->traceID));
        size_t whole = strlen(member->valuestring);
        Check(kept <= whole && memcmp(request->traceID, member->valuestring, kept) == 0, "prefix");
        if (kept < whole) {
            Check(whole > sizeof(request->traceID), "cut a short id");
            /* Inside a character only where the text is not UTF-8: a run of more than
             * three continuation bytes. */
            auto cont = [&](size_t i) {
                return (static_cast<unsigned char>(member->valuestring[i]) & 0xC0) == 0x80;
            };
            if (cont(kept))
                Check(kept == sizeof(request->traceID) && cont(kept - 1) && cont(kept - 2) &&
                          cont(kept - 3),
                      "cut");
            Check(kept + 3 >= sizeof(request->traceID), "cut too much");
        }
        cJSON_Delete(parsed);
    }
    std::string reply = convert_ods_sync_report(rc == 0 ? 0 : 254, request, nullptr);
    cJSON *root = cJSON_Parse(reply.c_str());
    Check(root != nullptr, "reply is not JSON");
    const cJSON *batch = cJSON_GetObjectItemCaseSensitive(root, "batchID");
    if (request->batchID != nullptr)
        Check(cJSON_IsString(batch) && strcmp(batch->valuestring, request->batchID) == 0, "batch id");
    Check(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(root, "traceID")), "trace id");
    cJSON_Delete(root);
    FreeRecord(request);
    return 0;
}
