/* Telemetry event records: a common header followed by owned objects. Each event is
 * one record table: a start and an end line around the header line and one labelled
 * section per part; the frees walk the same tables, the header's data and io-plugin
 * first, then each part in table order. */
#include "kespcommon/kesp_telemetry.h"

#include <stdlib.h>

#include "payload/kesp_payload_log.h"
#include "payload/kesp_telemetry_tables.h"

using namespace kesp_telemetry;

namespace {

// Log source names; each event table names one, and the typed-object helpers always log under the
// process name.
const char kProcessSrc[] = "kesp_process_event";
const char kNetworkSrc[] = "kesp_network_event";
const char kFileSrc[] = "kesp_file_event";

// Zeroes the event and sets up its common header with the telemetry version, so each Alloc returns
// a record whose header is ready. On calloc failure it returns null without running the header
// setup.
template <typename T> T *alloc_event()
{
    T *record = static_cast<T *>(calloc(1, sizeof(T)));
    if (record != nullptr)
        KESPObjectCommonInit(&record->common, KESP_TELEMETRY_VERSION);
    return record;
}

/* Table of each object type of a suspicious event's source and target; the text
 * types have none. */
const kesp_record_table *typed_table(uint32_t type)
{
    // Maps an object type code to its table. Text types and unknown codes both give null, and
    // callers tell them apart with is_text_type.
    switch (type) {
    case KESP_OBJECT_FILE:
        return &kFileTable;
    case KESP_OBJECT_PROCESS:
        return &kProcessTable;
    case KESP_OBJECT_NETCONN:
        return &kNetConnTable;
    case KESP_OBJECT_DNSQUERY:
        return &kDnsQueryTable;
    case KESP_OBJECT_MEMORY:
        return &kMemoryTable;
    case KESP_OBJECT_APICALL:
        return &kApiCallTable;
    case KESP_OBJECT_TAG:
        return &kTagTable;
    default:
        return nullptr;
    }
}

bool is_text_type(uint32_t type)
{
    // These three codes mark an object that is a single character buffer, not a structured record.
    return type == KESP_OBJECT_TEXT || type == KESP_OBJECT_TEXT_8 || type == KESP_OBJECT_TEXT_9;
}

/* A typed object: the pointer at the entry's offset, its type at offset aux. An
 * unknown type is logged and its object left alone. */
void release_typed(void *record, const kesp_record_field *f)
{
    // aux holds the byte offset of the type member, for example offsetof(Suspicious, srcType) for
    // the source entry, so one helper serves both source and target.
    const uint32_t type = *reinterpret_cast<const uint32_t *>(static_cast<char *>(record) + f->aux);
    void **object = reinterpret_cast<void **>(static_cast<char *>(record) + f->offset);
    if (*object == nullptr)
        return;
    // A structured object is walked through its table so its own members are released too; a text
    // object is one block released with free.
    if (const kesp_record_table *table = typed_table(type))
        kesp_record_free(table, *object);
    else if (is_text_type(type))
        free(*object);
    else
        KESP_LOG_AS(kProcessSrc, KESP_LOG_DEBUG, "Unknown object type %d", (int)type);
}

void dump_typed(const void *record, const kesp_record_field *f)
{
    const uint32_t type = *reinterpret_cast<const uint32_t *>(static_cast<const char *>(record) + f->aux);
    const void *object = *reinterpret_cast<void *const *>(static_cast<const char *>(record) + f->offset);
    // Unlike release, this path passes the object to the table dump without checking it first;
    // text is logged only when present.
    if (const kesp_record_table *table = typed_table(type))
        kesp_record_dump(table, object);
    else if (!is_text_type(type))
        KESP_LOG_AS(kProcessSrc, KESP_LOG_DEBUG, "Unknown object type %d", (int)type);
    else if (object != nullptr)
        KESP_LOG_AS(kProcessSrc, KESP_LOG_DEBUG, "%s", static_cast<const char *>(object));
}

// The custom hooks in order: release first, then dump.
const kesp_record_custom kTypedObject = {release_typed, dump_typed};

/* The scan request of a file event only borrows the header's io-plugin. */
void release_request(void *record, const kesp_record_field *f)
{
    kesp_scan_request **request =
        reinterpret_cast<kesp_scan_request **>(static_cast<char *>(record) + f->offset);
    if (*request == nullptr)
        return;
    (*request)->ioplugin = nullptr;
    // Clearing ioplugin first stops the request free from releasing the header's plug-in, which is
    // released once along with the header.
    kesp_event_free_scan_request(*request);
    *request = nullptr;
}

// There is no dump hook here, because the request's line is written by the separate kRequestLine
// entry.
const kesp_record_custom kLentPluginRequest = {release_request, nullptr};

using ProcessCommon = kesp_process_common_t;
using Terminate = kesp_process_terminate_t;
using Clone = kesp_process_clone_t;
using Mmap = kesp_process_mmap_t;
using ExecPre = kesp_process_exec_pre_t;
using ExecPost = kesp_process_exec_post_t;
using Suspicious = kesp_process_suspicious_t;
using DnsEvent = kesp_dnsquery_event_t;
using NetEvent = kesp_network_event_t;
using FileEvent = kesp_file_common_t;

/* The header line: the event's tag, then the common header's values. */
#define HEADER(type, tag) \
    KESP_REC_NESTED(type, common, KESP_REC_EMBED, tag " ", KESP_REC_F_EOL, 0, &kCommonTable)
/* A part: its heading line, then the part's own lines. */
#define PART(type, member, heading, table) \
    KESP_REC_NESTED(type, member, KESP_REC_RECORD, heading, 0, 0, table)

// The plain common event has only a header and a tag, and its table gives no start or end line.
const kesp_record_field kProcessCommonFields[] = {
    KESP_REC_NESTED(ProcessCommon, common, KESP_REC_EMBED, nullptr, 0, 0, &kCommonTable),
    PART(ProcessCommon, tag, nullptr, &kTagTable),
};

const kesp_record_field kTerminateFields[] = {
    HEADER(Terminate, "[ProcessTerminateEvt]"),
    PART(Terminate, subject, "[ProcessTerminateEvt] dump process terminate event subject:", &kProcessTable),
    PART(Terminate, object, "[ProcessTerminateEvt] dump process terminate event object:", &kProcessTable),
    PART(Terminate, tag, "[ProcessTerminateEvt] dump process terminate event tag:", &kTagTable),
};

const kesp_record_field kCloneFields[] = {
    HEADER(Clone, "[ProcessCloneEvt]"),
    PART(Clone, subject, "[ProcessCloneEvt] dump process clone event subject:", &kProcessTable),
    PART(Clone, object, "[ProcessCloneEvt] dump process clone event object:", &kProcessTable),
    PART(Clone, tag, "[ProcessCloneEvt] dump process clone event tag:", &kTagTable),
};

// Unlike terminate and clone, the mmap object is a file, so it uses kFileTable.
const kesp_record_field kMmapFields[] = {
    HEADER(Mmap, "[ProcessMmapEvt]"),
    PART(Mmap, subject, "[ProcessMmapEvt] dump process mmap event subject:", &kProcessTable),
    PART(Mmap, object, "[ProcessMmapEvt] dump process mmap event object:", &kFileTable),
    PART(Mmap, tag, "[ProcessMmapEvt] dump process mmap event tag:", &kTagTable),
};

// Before exec, both the object and the target file are files.
const kesp_record_field kExecPreFields[] = {
    HEADER(ExecPre, "[ProcessPreExecEvt]"),
    PART(ExecPre, subject, "[ProcessPreExecEvt] dump process pre exec event subject:", &kProcessTable),
    PART(ExecPre, object, "[ProcessPreExecEvt] dump process pre exec event object:", &kFileTable),
    PART(ExecPre, targetFile, "[ProcessPreExecEvt] dump process pre exec event targetFile:", &kFileTable),
    PART(ExecPre, tag, "[ProcessPreExecEvt] dump process pre exec event tag:", &kTagTable),
};

// After exec, the object is a process again, and only targetFile is a file.
const kesp_record_field kExecPostFields[] = {
    HEADER(ExecPost, "[ProcessPostExecEvt]"),
    PART(ExecPost, subject, "[ProcessPostExecEvt] dump process post exec event subject:", &kProcessTable),
    PART(ExecPost, object, "[ProcessPostExecEvt] dump process post exec event object:", &kProcessTable),
    PART(ExecPost, targetFile, "[ProcessPostExecEvt] dump process post exec event targetFile:", &kFileTable),
    PART(ExecPost, tag, "[ProcessPostExecEvt] dump process post exec event tag:", &kTagTable),
};

/* The source is dumped before the target but freed after it. */
const kesp_record_field kSuspiciousFields[] = {
    KESP_REC_NESTED(Suspicious, common, KESP_REC_EMBED, "[ProcessSuspiciousEvt] ", 0, 0, &kCommonTable),
    KESP_REC_NUM(Suspicious, evtType, KESP_REC_DEC, ", evtType=", 0),
    KESP_REC_NUM(Suspicious, accessType, KESP_REC_DEC, ", accessType=", 0),
    KESP_REC_NUM(Suspicious, srcType, KESP_REC_DEC, ", srcType=", 0),
    KESP_REC_NUM(Suspicious, targetType, KESP_REC_DEC, ", targetType=", KESP_REC_F_EOL),
    PART(Suspicious, owner, "[ProcessSuspiciousEvt] dump process suspicious event owner:", &kProcessTable),
    KESP_REC_CUSTOM_FIELD(Suspicious, source,
                          "[ProcessSuspiciousEvt] dump process suspicious event sourceObject:",
                          KESP_REC_F_NOFREE, offsetof(Suspicious, srcType), &kTypedObject),
    KESP_REC_CUSTOM_FIELD(Suspicious, target,
                          "[ProcessSuspiciousEvt] dump process suspicious event targetObject:", 0,
                          offsetof(Suspicious, targetType), &kTypedObject),
    KESP_REC_CUSTOM_FIELD(Suspicious, source, nullptr, 0, offsetof(Suspicious, srcType), &kTypedObject),
    PART(Suspicious, tag, "[ProcessSuspiciousEvt] dump process suspicious event tag:", &kTagTable),
};

// DNS and network events share the [NetworkEvt] tag and the network source, and differ only in
// their object table.
const kesp_record_field kDnsEventFields[] = {
    HEADER(DnsEvent, "[NetworkEvt]"),
    PART(DnsEvent, subject, "[NetworkEvt] dump DNS query event subject:", &kProcessTable),
    PART(DnsEvent, object, "[NetworkEvt] dump DNS query event object:", &kDnsQueryTable),
    PART(DnsEvent, tag, "[NetworkEvt] dump DNS query event tag:", &kTagTable),
};

const kesp_record_field kNetEventFields[] = {
    HEADER(NetEvent, "[NetworkEvt]"),
    PART(NetEvent, subject, "[NetworkEvt] dump network event subject:", &kProcessTable),
    PART(NetEvent, object, "[NetworkEvt] dump network event object:", &kNetConnTable),
    PART(NetEvent, tag, "[NetworkEvt] dump network event tag:", &kTagTable),
};

/* The line a file event writes for its scan request (the request is freed apart). */
const kesp_record_field kRequestLineFields[] = {
    KESP_REC_NUM(kesp_scan_request, target_size, KESP_REC_UDEC, "[FileCommonEvt] dump scan_request: size=",
                 0),
    KESP_REC_NUM(kesp_scan_request, option, KESP_REC_HEX, ", option=0x", 0),
    KESP_REC_FIELD(kesp_scan_request, target, KESP_REC_TEXT_REF, ", path=", KESP_REC_F_EOL, 0),
};
// This table only dumps. The file event's entry for it carries KESP_REC_F_NOFREE, and the request
// is released through kLentPluginRequest instead.
const kesp_record_table kRequestLine =
    KESP_RECORD_TABLE(kesp_scan_request, kFileSrc, kRequestLineFields, nullptr, nullptr);

// scan_request appears twice: a dump-only entry that writes its line, then a custom entry that
// releases the request without its plug-in. Flags are printed right after the header values, on
// the same line.
const kesp_record_field kFileEventFields[] = {
    KESP_REC_NESTED(FileEvent, common, KESP_REC_EMBED, "[FileCommonEvt] ", 0, 0, &kCommonTable),
    KESP_REC_NUM(FileEvent, common.flags, KESP_REC_HEX, ", flags=0x", KESP_REC_F_EOL),
    KESP_REC_NESTED(FileEvent, scan_request, KESP_REC_RECORD, "", KESP_REC_F_NOFREE, 0, &kRequestLine),
    KESP_REC_CUSTOM_FIELD(FileEvent, scan_request, nullptr, 0, 0, &kLentPluginRequest),
    PART(FileEvent, subject, "[FileCommonEvt] dump file common event subject:", &kProcessTable),
};

#undef HEADER
#undef PART

// The word completes both bracket lines, for example "network" gives "Dump KESP network event
// start" and "Dump KESP network event end".
#define EVENT_TABLE(type, src, fields, word)                                                 \
    KESP_RECORD_TABLE(type, src, fields, "Dump KESP " word " event start", "Dump KESP " word \
                      " event end")

const kesp_record_table kProcessCommon =
    KESP_RECORD_TABLE(ProcessCommon, kProcessSrc, kProcessCommonFields, nullptr, nullptr);
const kesp_record_table kTerminate =
    EVENT_TABLE(Terminate, kProcessSrc, kTerminateFields, "process terminate");
const kesp_record_table kClone = EVENT_TABLE(Clone, kProcessSrc, kCloneFields, "process clone");
const kesp_record_table kMmap = EVENT_TABLE(Mmap, kProcessSrc, kMmapFields, "process mmap");
const kesp_record_table kExecPre = EVENT_TABLE(ExecPre, kProcessSrc, kExecPreFields, "process pre exec");
const kesp_record_table kExecPost = EVENT_TABLE(ExecPost, kProcessSrc, kExecPostFields, "process post exec");
const kesp_record_table kSuspicious =
    EVENT_TABLE(Suspicious, kProcessSrc, kSuspiciousFields, "process suspicious");
const kesp_record_table kDnsEvent = EVENT_TABLE(DnsEvent, kNetworkSrc, kDnsEventFields, "DNS query");
const kesp_record_table kNetEvent = EVENT_TABLE(NetEvent, kNetworkSrc, kNetEventFields, "network");
const kesp_record_table kFileEvent = EVENT_TABLE(FileEvent, kFileSrc, kFileEventFields, "file common");

#undef EVENT_TABLE

} // namespace

// The plain common event has no dump function, only allocation and release.
kesp_process_common_t *KESPProcessCommonAlloc() { return alloc_event<kesp_process_common_t>(); }
void KESPProcessCommonFree(kesp_process_common_t *event) { kesp_record_free(&kProcessCommon, event); }

kesp_process_terminate_t *KESPProcessTerminateAlloc() { return alloc_event<kesp_process_terminate_t>(); }
void KESPProcessTerminateFree(kesp_process_terminate_t *event) { kesp_record_free(&kTerminate, event); }
void KESPProcessTerminateDump(const kesp_process_terminate_t *event) { kesp_record_dump(&kTerminate, event); }

kesp_process_clone_t *KESPProcessCloneAlloc() { return alloc_event<kesp_process_clone_t>(); }
void KESPProcessCloneFree(kesp_process_clone_t *event) { kesp_record_free(&kClone, event); }
void KESPProcessCloneDump(const kesp_process_clone_t *event) { kesp_record_dump(&kClone, event); }

kesp_process_mmap_t *KESPProcessMmapAlloc() { return alloc_event<kesp_process_mmap_t>(); }
void KESPProcessMmapFree(kesp_process_mmap_t *event) { kesp_record_free(&kMmap, event); }
void KESPProcessMmapDump(const kesp_process_mmap_t *event) { kesp_record_dump(&kMmap, event); }

kesp_process_exec_pre_t *KESPProcessExecPreAlloc() { return alloc_event<kesp_process_exec_pre_t>(); }
void KESPProcessExecPreFree(kesp_process_exec_pre_t *event) { kesp_record_free(&kExecPre, event); }
void KESPProcessExecPreDump(const kesp_process_exec_pre_t *event) { kesp_record_dump(&kExecPre, event); }

kesp_process_exec_post_t *KESPProcessExecPostAlloc() { return alloc_event<kesp_process_exec_post_t>(); }
void KESPProcessExecPostFree(kesp_process_exec_post_t *event) { kesp_record_free(&kExecPost, event); }
void KESPProcessExecPostDump(const kesp_process_exec_post_t *event) { kesp_record_dump(&kExecPost, event); }

kesp_process_suspicious_t *KESPProcessSuspiciousAlloc() { return alloc_event<kesp_process_suspicious_t>(); }
void KESPProcessSuspiciousFree(kesp_process_suspicious_t *event) { kesp_record_free(&kSuspicious, event); }
void KESPProcessSuspiciousDump(const kesp_process_suspicious_t *event)
{
    kesp_record_dump(&kSuspicious, event);
}

kesp_dnsquery_event_t *KESPDNSQueryEventAlloc() { return alloc_event<kesp_dnsquery_event_t>(); }
void KESPDNSQueryEventFree(kesp_dnsquery_event_t *event) { kesp_record_free(&kDnsEvent, event); }
void KESPDNSQueryEventDump(const kesp_dnsquery_event_t *event) { kesp_record_dump(&kDnsEvent, event); }

kesp_network_event_t *KESPNetworkEventAlloc() { return alloc_event<kesp_network_event_t>(); }
void KESPNetworkEventFree(kesp_network_event_t *event) { kesp_record_free(&kNetEvent, event); }
void KESPNetworkEventDump(const kesp_network_event_t *event) { kesp_record_dump(&kNetEvent, event); }

// Returns a file event that already owns a fresh scan request, so the request slot is never null
// after a successful allocation.
kesp_file_common_t *KESPFileCommonAlloc()
{
    kesp_file_common_t *event = alloc_event<kesp_file_common_t>();
    if (event == nullptr)
        return nullptr;
    event->scan_request = kesp_event_new_scan_request();
    // If the request cannot be made, the half-built event is released with plain free and null is
    // returned.
    if (event->scan_request == nullptr) {
        free(event);
        return nullptr;
    }
    return event;
}

// The release walks kFileEvent: the header's members first, then the request with its plug-in
// cleared, then the subject.
void KESPFileCommonFree(kesp_file_common_t *event) { kesp_record_free(&kFileEvent, event); }
void KESPFileCommonDump(const kesp_file_common_t *event) { kesp_record_dump(&kFileEvent, event); }
