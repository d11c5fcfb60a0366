/* The JSON forms of the synchronous manual scan, apart from the module so that the
 * parser can be fuzzed with only cJSON and the record layouts. */
#ifndef CMDH_SYNC_JSON_H
#define CMDH_SYNC_JSON_H

#include <string>

#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_scan_payload.h"

extern "C" {
/* Parses the agent's JSON request into request (batch id, trace id cut after the last
 * whole UTF-8 character within its 48 bytes, mapped action, paths): 0, or -1 for no
 * record or text, invalid JSON, a missing member or one of another type, a path of more
 * than KESP_ODS_SYNC_PATH_MAX bytes. Paths copied before a failure stay in the record. */
KESP_API int convert_ods_sync_request(kesp_ods_sync_request *request, const char *text);
}
/* The JSON reply of a synchronous manual scan, printed without formatting; empty when
 * no JSON object could be had. */
KESP_API std::string convert_ods_sync_report(int code, kesp_ods_sync_request *request,
                                             kesp_ods_sync_response *response);

#endif
