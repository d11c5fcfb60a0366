/* Telemetry event records: a common header followed by owned objects. Frees release
 * the header's data and io-plugin first, then each object with its own free. Dumps
 * share one shape: a start line, the header, one labelled section per part, an end
 * line. */
#include "kespcommon/kesp_telemetry.h"

#include <stdlib.h>

#include "payload/kesp_payload_log.h"

namespace {

const char kProcessSrc[] = "kesp_process_event";
const char kNetworkSrc[] = "kesp_network_event";
const char kFileSrc[] = "kesp_file_event";

template <typename T> T *alloc_event()
{
    T *record = static_cast<T *>(calloc(1, sizeof(T)));
    if (record != nullptr)
        KESPObjectCommonInit(&record->common, KESP_TELEMETRY_VERSION);
    return record;
}

/* Names of one event record in its dump lines. */
struct EventNames {
    const char *src;  /* source-file label */
    const char *word; /* "process terminate" */
    const char *tag;  /* "[ProcessTerminateEvt]" */
};

const EventNames kTerminate = {kProcessSrc, "process terminate", "[ProcessTerminateEvt]"};
const EventNames kClone = {kProcessSrc, "process clone", "[ProcessCloneEvt]"};
const EventNames kMmap = {kProcessSrc, "process mmap", "[ProcessMmapEvt]"};
const EventNames kExecPre = {kProcessSrc, "process pre exec", "[ProcessPreExecEvt]"};
const EventNames kExecPost = {kProcessSrc, "process post exec", "[ProcessPostExecEvt]"};
const EventNames kSuspicious = {kProcessSrc, "process suspicious", "[ProcessSuspiciousEvt]"};
const EventNames kDnsQuery = {kNetworkSrc, "DNS query", "[NetworkEvt]"};
const EventNames kNetwork = {kNetworkSrc, "network", "[NetworkEvt]"};
const EventNames kFileCommon = {kFileSrc, "file common", "[FileCommonEvt]"};

void dump_start(const EventNames &n)
{
    KESP_LOG_AS(n.src, KESP_LOG_DEBUG, "Dump KESP %s event start", n.word);
}

void dump_end(const EventNames &n)
{
    KESP_LOG_AS(n.src, KESP_LOG_DEBUG, "Dump KESP %s event end", n.word);
}

void dump_header(const EventNames &n, const kesp_object_common *c)
{
    KESP_LOG_AS(n.src, KESP_LOG_DEBUG, "%s version=%d, uuid=%.*s, opType=0x%.08x, opTime=%llu", n.tag,
                (int)c->version, KESP_VM_ID_SIZE, c->uuid, c->opType, (unsigned long long)c->opTime);
}

void dump_part(const EventNames &n, const char *part)
{
    KESP_LOG_AS(n.src, KESP_LOG_DEBUG, "%s dump %s event %s:", n.tag, n.word, part);
}

bool is_text_type(uint32_t type)
{
    return type == KESP_OBJECT_TEXT || type == KESP_OBJECT_TEXT_8 || type == KESP_OBJECT_TEXT_9;
}

/* Frees a typed object of a suspicious event; an unknown type is logged and left. */
void free_typed(uint32_t type, void *object)
{
    if (object == nullptr)
        return;
    switch (type) {
    case KESP_OBJECT_FILE:
        KESPObjectFileFree(static_cast<kesp_object_file_t *>(object));
        break;
    case KESP_OBJECT_PROCESS:
        KESPObjectProcessFree(static_cast<kesp_object_process_t *>(object));
        break;
    case KESP_OBJECT_NETCONN:
        KESPObjectNetConnFree(static_cast<kesp_object_netconn_t *>(object));
        break;
    case KESP_OBJECT_DNSQUERY:
        KESPObjectDNSQueryFree(static_cast<kesp_object_dnsquery_t *>(object));
        break;
    case KESP_OBJECT_MEMORY:
        KESPObjectMemoryFree(static_cast<kesp_object_memory_t *>(object));
        break;
    case KESP_OBJECT_APICALL:
        KESPObjectAPICallFree(static_cast<kesp_object_apicall_t *>(object));
        break;
    case KESP_OBJECT_TAG:
        KESPObjectTagFree(static_cast<kesp_object_tag *>(object));
        break;
    default:
        if (is_text_type(type))
            free(object);
        else
            KESP_LOG_AS(kProcessSrc, KESP_LOG_DEBUG, "Unknown object type %d", (int)type);
        break;
    }
}

void dump_typed(uint32_t type, const void *object)
{
    switch (type) {
    case KESP_OBJECT_FILE:
        KESPObjectFileDump(static_cast<const kesp_object_file_t *>(object));
        break;
    case KESP_OBJECT_PROCESS:
        KESPObjectProcessDump(static_cast<const kesp_object_process_t *>(object));
        break;
    case KESP_OBJECT_NETCONN:
        KESPObjectNetConnDump(static_cast<const kesp_object_netconn_t *>(object));
        break;
    case KESP_OBJECT_DNSQUERY:
        KESPObjectDNSQueryDump(static_cast<const kesp_object_dnsquery_t *>(object));
        break;
    case KESP_OBJECT_MEMORY:
        KESPObjectMemoryDump(static_cast<const kesp_object_memory_t *>(object));
        break;
    case KESP_OBJECT_APICALL:
        KESPObjectAPICallDump(static_cast<const kesp_object_apicall_t *>(object));
        break;
    case KESP_OBJECT_TAG:
        KESPObjectTagDump(static_cast<const kesp_object_tag *>(object));
        break;
    default:
        if (is_text_type(type)) {
            if (object != nullptr)
                KESP_LOG_AS(kProcessSrc, KESP_LOG_DEBUG, "%s", static_cast<const char *>(object));
        } else {
            KESP_LOG_AS(kProcessSrc, KESP_LOG_DEBUG, "Unknown object type %d", (int)type);
        }
        break;
    }
}

} // namespace

kesp_process_common_t *KESPProcessCommonAlloc() { return alloc_event<kesp_process_common_t>(); }

void KESPProcessCommonFree(kesp_process_common_t *event)
{
    if (event == nullptr)
        return;
    KESPObjectCommonUninit(&event->common);
    KESPObjectTagFree(event->tag);
    free(event);
}

kesp_process_terminate_t *KESPProcessTerminateAlloc() { return alloc_event<kesp_process_terminate_t>(); }

void KESPProcessTerminateFree(kesp_process_terminate_t *event)
{
    if (event == nullptr)
        return;
    KESPObjectCommonUninit(&event->common);
    KESPObjectProcessFree(event->subject);
    KESPObjectProcessFree(event->object);
    KESPObjectTagFree(event->tag);
    free(event);
}

void KESPProcessTerminateDump(const kesp_process_terminate_t *event)
{
    if (event == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    dump_start(kTerminate);
    dump_header(kTerminate, &event->common);
    dump_part(kTerminate, "subject");
    KESPObjectProcessDump(event->subject);
    dump_part(kTerminate, "object");
    KESPObjectProcessDump(event->object);
    dump_part(kTerminate, "tag");
    KESPObjectTagDump(event->tag);
    dump_end(kTerminate);
}

kesp_process_clone_t *KESPProcessCloneAlloc() { return alloc_event<kesp_process_clone_t>(); }

void KESPProcessCloneFree(kesp_process_clone_t *event)
{
    if (event == nullptr)
        return;
    KESPObjectCommonUninit(&event->common);
    KESPObjectProcessFree(event->subject);
    KESPObjectProcessFree(event->object);
    KESPObjectTagFree(event->tag);
    free(event);
}

void KESPProcessCloneDump(const kesp_process_clone_t *event)
{
    if (event == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    dump_start(kClone);
    dump_header(kClone, &event->common);
    dump_part(kClone, "subject");
    KESPObjectProcessDump(event->subject);
    dump_part(kClone, "object");
    KESPObjectProcessDump(event->object);
    dump_part(kClone, "tag");
    KESPObjectTagDump(event->tag);
    dump_end(kClone);
}

kesp_process_mmap_t *KESPProcessMmapAlloc() { return alloc_event<kesp_process_mmap_t>(); }

void KESPProcessMmapFree(kesp_process_mmap_t *event)
{
    if (event == nullptr)
        return;
    KESPObjectCommonUninit(&event->common);
    KESPObjectProcessFree(event->subject);
    KESPObjectFileFree(event->object);
    KESPObjectTagFree(event->tag);
    free(event);
}

void KESPProcessMmapDump(const kesp_process_mmap_t *event)
{
    if (event == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    dump_start(kMmap);
    dump_header(kMmap, &event->common);
    dump_part(kMmap, "subject");
    KESPObjectProcessDump(event->subject);
    dump_part(kMmap, "object");
    KESPObjectFileDump(event->object);
    dump_part(kMmap, "tag");
    KESPObjectTagDump(event->tag);
    dump_end(kMmap);
}

kesp_process_exec_pre_t *KESPProcessExecPreAlloc() { return alloc_event<kesp_process_exec_pre_t>(); }

void KESPProcessExecPreFree(kesp_process_exec_pre_t *event)
{
    if (event == nullptr)
        return;
    KESPObjectCommonUninit(&event->common);
    KESPObjectProcessFree(event->subject);
    KESPObjectFileFree(event->object);
    KESPObjectFileFree(event->targetFile);
    KESPObjectTagFree(event->tag);
    free(event);
}

void KESPProcessExecPreDump(const kesp_process_exec_pre_t *event)
{
    if (event == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    dump_start(kExecPre);
    dump_header(kExecPre, &event->common);
    dump_part(kExecPre, "subject");
    KESPObjectProcessDump(event->subject);
    dump_part(kExecPre, "object");
    KESPObjectFileDump(event->object);
    dump_part(kExecPre, "targetFile");
    KESPObjectFileDump(event->targetFile);
    dump_part(kExecPre, "tag");
    KESPObjectTagDump(event->tag);
    dump_end(kExecPre);
}

kesp_process_exec_post_t *KESPProcessExecPostAlloc() { return alloc_event<kesp_process_exec_post_t>(); }

void KESPProcessExecPostFree(kesp_process_exec_post_t *event)
{
    if (event == nullptr)
        return;
    KESPObjectCommonUninit(&event->common);
    KESPObjectProcessFree(event->subject);
    KESPObjectProcessFree(event->object);
    KESPObjectFileFree(event->targetFile);
    KESPObjectTagFree(event->tag);
    free(event);
}

void KESPProcessExecPostDump(const kesp_process_exec_post_t *event)
{
    if (event == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    dump_start(kExecPost);
    dump_header(kExecPost, &event->common);
    dump_part(kExecPost, "subject");
    KESPObjectProcessDump(event->subject);
    dump_part(kExecPost, "object");
    KESPObjectProcessDump(event->object);
    dump_part(kExecPost, "targetFile");
    KESPObjectFileDump(event->targetFile);
    dump_part(kExecPost, "tag");
    KESPObjectTagDump(event->tag);
    dump_end(kExecPost);
}

kesp_process_suspicious_t *KESPProcessSuspiciousAlloc()
{
    return alloc_event<kesp_process_suspicious_t>();
}

void KESPProcessSuspiciousFree(kesp_process_suspicious_t *event)
{
    if (event == nullptr)
        return;
    KESPObjectCommonUninit(&event->common);
    KESPObjectProcessFree(event->owner);
    free_typed(event->targetType, event->target);
    free_typed(event->srcType, event->source);
    KESPObjectTagFree(event->tag);
    free(event);
}

void KESPProcessSuspiciousDump(const kesp_process_suspicious_t *event)
{
    if (event == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    const kesp_object_common *c = &event->common;
    dump_start(kSuspicious);
    KESP_LOG_AS(kProcessSrc, KESP_LOG_DEBUG,
                "[ProcessSuspiciousEvt] version=%d, uuid=%.*s, opType=0x%.08x, opTime=%llu, "
                "evtType=%d, accessType=%d, srcType=%d, targetType=%d",
                (int)c->version, KESP_VM_ID_SIZE, c->uuid, c->opType, (unsigned long long)c->opTime,
                (int)event->evtType, (int)event->accessType, (int)event->srcType,
                (int)event->targetType);
    dump_part(kSuspicious, "owner");
    KESPObjectProcessDump(event->owner);
    dump_part(kSuspicious, "sourceObject");
    dump_typed(event->srcType, event->source);
    dump_part(kSuspicious, "targetObject");
    dump_typed(event->targetType, event->target);
    dump_part(kSuspicious, "tag");
    KESPObjectTagDump(event->tag);
    dump_end(kSuspicious);
}

kesp_dnsquery_event_t *KESPDNSQueryEventAlloc() { return alloc_event<kesp_dnsquery_event_t>(); }

void KESPDNSQueryEventFree(kesp_dnsquery_event_t *event)
{
    if (event == nullptr)
        return;
    KESPObjectCommonUninit(&event->common);
    KESPObjectProcessFree(event->subject);
    KESPObjectDNSQueryFree(event->object);
    KESPObjectTagFree(event->tag);
    free(event);
}

void KESPDNSQueryEventDump(const kesp_dnsquery_event_t *event)
{
    if (event == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    dump_start(kDnsQuery);
    dump_header(kDnsQuery, &event->common);
    dump_part(kDnsQuery, "subject");
    KESPObjectProcessDump(event->subject);
    dump_part(kDnsQuery, "object");
    KESPObjectDNSQueryDump(event->object);
    dump_part(kDnsQuery, "tag");
    KESPObjectTagDump(event->tag);
    dump_end(kDnsQuery);
}

kesp_network_event_t *KESPNetworkEventAlloc() { return alloc_event<kesp_network_event_t>(); }

void KESPNetworkEventFree(kesp_network_event_t *event)
{
    if (event == nullptr)
        return;
    KESPObjectCommonUninit(&event->common);
    KESPObjectProcessFree(event->subject);
    KESPObjectNetConnFree(event->object);
    KESPObjectTagFree(event->tag);
    free(event);
}

void KESPNetworkEventDump(const kesp_network_event_t *event)
{
    if (event == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    dump_start(kNetwork);
    dump_header(kNetwork, &event->common);
    dump_part(kNetwork, "subject");
    KESPObjectProcessDump(event->subject);
    dump_part(kNetwork, "object");
    KESPObjectNetConnDump(event->object);
    dump_part(kNetwork, "tag");
    KESPObjectTagDump(event->tag);
    dump_end(kNetwork);
}

kesp_file_common_t *KESPFileCommonAlloc()
{
    kesp_file_common_t *event = alloc_event<kesp_file_common_t>();
    if (event == nullptr)
        return nullptr;
    event->scan_request = kesp_event_new_scan_request();
    if (event->scan_request == nullptr) {
        free(event);
        return nullptr;
    }
    return event;
}

void KESPFileCommonFree(kesp_file_common_t *event)
{
    if (event == nullptr)
        return;
    KESPObjectCommonUninit(&event->common);
    KESPObjectProcessFree(event->subject);
    if (event->scan_request != nullptr) {
        /* the header owns the io-plugin; the request only borrows it */
        event->scan_request->ioplugin = nullptr;
        kesp_event_free_scan_request(event->scan_request);
    }
    free(event);
}

void KESPFileCommonDump(const kesp_file_common_t *event)
{
    if (event == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    const kesp_object_common *c = &event->common;
    dump_start(kFileCommon);
    KESP_LOG_AS(kFileSrc, KESP_LOG_DEBUG,
                "[FileCommonEvt] version=%d, uuid=%.*s, opType=0x%.08x, opTime=%llu, flags=0x%.08x",
                (int)c->version, KESP_VM_ID_SIZE, c->uuid, c->opType, (unsigned long long)c->opTime,
                c->flags);
    const kesp_scan_request *r = event->scan_request;
    if (r != nullptr)
        KESP_LOG_AS(kFileSrc, KESP_LOG_DEBUG, "[FileCommonEvt] dump scan_request: size=%ju, option=0x%.08x, path=%s",
                    (uintmax_t)r->target_size, r->option, kesp_text_or_null(r->target));
    dump_part(kFileCommon, "subject");
    KESPObjectProcessDump(event->subject);
    dump_end(kFileCommon);
}
