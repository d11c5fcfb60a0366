/* Which provider events count as marked: a file event whose scan request has option
 * bit 0x100, and a process or network event whose subject process runs in a
 * container (has a container id). A null payload or a null pointer on the way means
 * not marked. Process types other than PROC_1..PROC_4 and PROC_7..PROC_9 are never
 * marked. */
#include <stddef.h>

#include "event_dispatcher.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kespcommon/kesp_telemetry.h"

namespace {

/* The process and network records that carry a subject process keep it right after
 * the common header; the dispatcher reads it through that shared prefix. */
const size_t kSubjectOffset = offsetof(kesp_process_terminate_t, subject);
static_assert(offsetof(kesp_process_clone_t, subject) == kSubjectOffset, "subject prefix");
static_assert(offsetof(kesp_process_mmap_t, subject) == kSubjectOffset, "subject prefix");
static_assert(offsetof(kesp_process_exec_pre_t, subject) == kSubjectOffset, "subject prefix");
static_assert(offsetof(kesp_process_exec_post_t, subject) == kSubjectOffset, "subject prefix");
static_assert(offsetof(kesp_dnsquery_event_t, subject) == kSubjectOffset, "subject prefix");
static_assert(offsetof(kesp_network_event_t, subject) == kSubjectOffset, "subject prefix");

/* A payload whose size is known must hold what is read; providers that leave the
 * size at 0 are trusted. */
bool Holds(const struct _kesp_event *event, size_t bytes)
{
    return event->payload != nullptr && (event->payload_size == 0 || event->payload_size >= bytes);
}

bool IsMarkableProcessType(uint32_t type)
{
    return (type >= KESP_EVENT_DISPATCHER_PROC_1 && type <= KESP_EVENT_DISPATCHER_PROC_4) ||
           (type >= KESP_EVENT_DISPATCHER_PROC_7 && type <= KESP_EVENT_DISPATCHER_PROC_9);
}

bool IsNetworkType(uint32_t type)
{
    return type >= KESP_PROVIDER_NET_FIRST && type < KESP_PROVIDER_NET_FIRST + KESP_PROVIDER_NET_COUNT;
}

bool IsFileType(uint32_t type)
{
    return type >= KESP_PROVIDER_FILE_FIRST && type < KESP_PROVIDER_FILE_FIRST + KESP_PROVIDER_FILE_COUNT;
}

} // namespace

bool EventDispatcher::IsMarkedEvent(const struct _kesp_event *event)
{
    const uint32_t type = event->event_type;
    if (IsFileType(type)) {
        if (!Holds(event, sizeof(kesp_file_common_t)))
            return false;
        const kesp_file_common_t *file = static_cast<const kesp_file_common_t *>(event->payload);
        return file->scan_request != nullptr &&
               (file->scan_request->option & KESP_SCAN_OPT_0100) != 0;
    }
    if (IsMarkableProcessType(type) || IsNetworkType(type)) {
        if (!Holds(event, kSubjectOffset + sizeof(kesp_object_process_t *)))
            return false;
        const kesp_network_event_t *record = static_cast<const kesp_network_event_t *>(event->payload);
        return record->subject != nullptr && record->subject->cid != nullptr;
    }
    return false;
}
