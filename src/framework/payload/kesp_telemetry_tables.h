/* Record tables of the telemetry objects and of the common event header, shared by
 * the object unit that defines them and the event unit that nests them. */
#ifndef KESP_TELEMETRY_TABLES_H
#define KESP_TELEMETRY_TABLES_H

#include "kespcommon/kesp_record_table.h"

namespace kesp_telemetry {

extern const kesp_record_table kCommonTable;  /* kesp_object_common */
extern const kesp_record_table kTagTable;     /* kesp_object_tag, a chain */
extern const kesp_record_table kApiCallTable; /* kesp_object_apicall_t */
extern const kesp_record_table kDnsQueryTable; /* kesp_object_dnsquery_t */
extern const kesp_record_table kNetConnTable; /* kesp_object_netconn_t */
extern const kesp_record_table kFileTable;    /* kesp_object_file_t */
extern const kesp_record_table kMemoryTable;  /* kesp_object_memory_t */
extern const kesp_record_table kProcessTable; /* kesp_object_process_t */

} // namespace kesp_telemetry

#endif
