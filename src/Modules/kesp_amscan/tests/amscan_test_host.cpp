/*
 * Builds the events the AM scan module's tests deliver, and assembles AmscanHost: the dispatcher
 * and the module loaded through the module manager, plus StandinModule objects for scan control,
 * the real-time hook and rtscan. Each builder allocates an event, hangs a fresh payload and its
 * matching free function on it and, for file events, attaches a dispatch result whose action
 * ActionOf reads back. The host's callbacks record the option of the last scan request scan
 * control receives, and answer duplicate-request events with a deep copy, counting them. Teardown
 * calls WaitForIdle before unloading the module, before unloading the dispatcher, and before the
 * final cache flush.
 */
#include "amscan_test_host.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"

// Defined here because the header declares it extern "C"; the events fixture puts it back to 0
// after every test.
int kesp_running_platform = 0;

namespace {

// Passes null through instead of giving it to strdup, so optional texts stay null in a copy.
char *Dup(const char *text) { return text != nullptr ? strdup(text) : nullptr; }

// Adapts KESPFileCommonFree to the void* signature payload_free takes.
void FreeFileCommon(void *p) { KESPFileCommonFree(static_cast<kesp_file_common_t *>(p)); }

void AttachResult(kesp_event *event, uint32_t type)
{
    // A type of 0 leaves the event's result fields as kesp_event_alloc set them.
    if (type == 0)
        return;
    // The event owns the result from here: result_free releases it together with the event.
    event->result = EventDispatchResultCreate(type);
    event->result_free = EventDispatchResultFree;
    event->result_size = sizeof(EventDispatchResult);
}

}  // namespace

kesp_scan_request *CopyRequest(const kesp_scan_request *request)
{
    // The struct assignment copies every field by value; each pointer is then replaced with the
    // copy's own duplicate, so freeing the copy never frees the original's strings.
    kesp_scan_request *copy = kesp_event_new_scan_request();
    *copy = *request;
    // Cleared rather than shared, so the copy's free cannot reach the original request's
    // io-plugin.
    copy->ioplugin = nullptr;
    copy->target = Dup(request->target);
    copy->old_target = Dup(request->old_target);
    copy->task_text = Dup(request->task_text);
    copy->extra_data = Dup(request->extra_data);
    copy->proc_img_path = Dup(request->proc_img_path);
    copy->extra_text_1 = Dup(request->extra_text_1);
    copy->extra_text_2 = Dup(request->extra_text_2);
    return copy;
}

kesp_event *ProviderEvent(uint32_t type, const std::string &path, uint64_t size, uint64_t mtime,
                          const char *image, uint32_t option, uint32_t result_type)
{
    // The request lives inside the file record, so the payload is the record and FreeFileCommon
    // releases it with the event.
    kesp_file_common_t *file = KESPFileCommonAlloc();
    file->common.option = option;
    kesp_scan_request *request = file->scan_request;
    request->profile_type = KESP_SCAN_KIND_HOOK;
    request->target = strdup(path.c_str());
    request->target_size = size;
    // The size and mtime defaults (10, 77) are the values tests pass to GenerateCacheKey when
    // planting a cache entry this event must find.
    request->m = mtime;
    request->proc_img_path = Dup(image);
    kesp_event *event = kesp_event_alloc(0);
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->event_type = type;
    event->payload = file;
    event->payload_size = sizeof(kesp_file_common_t);
    event->payload_free = FreeFileCommon;
    AttachResult(event, result_type);
    return event;
}

// The payload here is the bare request, freed by kesp_event_free_scan_request; unlike
// ProviderEvent, a scan-type result is attached every time.
kesp_event *RequestEvent(uint32_t type, const std::string &path, uint64_t size)
{
    kesp_scan_request *request = kesp_event_new_scan_request();
    request->profile_type = KESP_SCAN_KIND_HOOK;
    request->target = strdup(path.c_str());
    request->target_size = size;
    kesp_event *event = kesp_event_alloc(0);
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->event_type = type;
    event->payload = request;
    event->payload_size = sizeof(kesp_scan_request);
    event->payload_free = kesp_event_free_scan_request;
    AttachResult(event, KESP_DISPATCH_RESULT_TYPE_SCAN);
    return event;
}

uint32_t ActionOf(kesp_event *event)
{
    const EventDispatchResult *result = static_cast<const EventDispatchResult *>(event->result);
    // Yields 0 when the event has no result; the action is read with a relaxed atomic load.
    return result != nullptr ? __atomic_load_n(&result->action, __ATOMIC_RELAXED) : 0;
}

kesp_event *GlobalConfigEvent(bool am, uint32_t deferred, int32_t cpu_level)
{
    kesp_global_config *config = kesp_event_new_global_config(0);
    // When am is false the feature set is 0, not just the AM bit cleared.
    config->feature_set = am ? KESP_FEATURE_AM : 0;
    config->deferred_scan = deferred;
    config->cpu_usage_level = cpu_level;
    kesp_event *event = kesp_event_alloc(0);
    event->target_module_id = KESP_EVENT_AMSCAN;
    event->event_type = KESP_EVENT_DISPATCHER_GLOBAL_CONFIG;
    event->payload = config;
    event->payload_size = sizeof(kesp_global_config);
    event->payload_free = kesp_event_free_global_config;
    return event;
}

kesp_event *VmConfigEvent(int8_t rts, int n)
{
    // n AM configurations, each a default kesp_event_new_am_config; tests use rts -1 for hours
    // without real-time scanning.
    kesp_vm_config *config = kesp_event_new_vm_config("vm-1", n);
    for (int i = 0; i < n; ++i)
        config->am_configs[i] = kesp_event_new_am_config();
    for (int h = 0; h < KESP_HOURS_PER_WEEK; ++h)
        config->am_assignment.realtime_scan_index[h] = rts;
    kesp_event *event = kesp_event_alloc(0);
    event->target_module_id = KESP_EVENT_AMSCAN;
    event->event_type = KESP_EVENT_DISPATCHER_VM_CONFIG;
    event->payload = config;
    event->payload_size = sizeof(kesp_vm_config);
    event->payload_free = kesp_event_free_vm_config;
    return event;
}

namespace {

/* Keeps the dispatcher's library mapped for the whole program: pool threads that ran
 * its code keep its thread-local block, which the leak check at exit walks. */
bool PinDispatcher()
{
    // The static initializer runs once per process, so every later host reuses this handle, which
    // is never closed.
    static void *pin = dlopen(DISPATCHER_MODULE_PATH, RTLD_NOW | RTLD_NODELETE);
    return pin != nullptr;
}

}  // namespace

AmscanHost::AmscanHost(const std::string &args)
    : pinned(PinDispatcher()), dispatcher(new ManagedModule(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH)),
      scanctrl(KESP_EVENT_SCANENGINE, "action=1"), hook(KESP_EVENT_RTHOOK),
      rtscan(KESP_EVENT_RTSCAN)
{
    // The cache map is static, so entries left by an earlier host are flushed before this one
    // answers any event.
    AmscanCore::AMScanCacheMap.FlushCache();
    // Only scan requests that carry a payload update last_option; every other event scan control
    // sees is ignored here.
    scanctrl.on_event = [this](kesp_event *event) {
        if (event->event_type == KESP_EVENT_SCANENGINE_SCAN_REQUEST && event->payload != nullptr)
            last_option = static_cast<kesp_scan_request *>(event->payload)->option;
    };
    rtscan.on_event = [this](kesp_event *event) {
        if (event->event_type != KESP_EVENT_RTSCAN_DUP_SCAN_REQUEST || event->payload == nullptr)
            return;
        dup_requests++;
        // The copy becomes the event's result, owned by the event through
        // kesp_event_free_scan_request, so the module gets a request whose strings are its own.
        event->result = CopyRequest(static_cast<kesp_scan_request *>(event->payload));
        event->result_size = sizeof(kesp_scan_request);
        event->result_free = kesp_event_free_scan_request;
    };
    // Loaded last, after both callbacks are set.
    module.reset(new ManagedModuleOf<AmscanCore>(KESP_EVENT_AMSCAN, AMSCAN_MODULE_PATH, args));
}

AmscanHost::~AmscanHost()
{
    // WaitForIdle before each reset, so no queued work is still pending when the module, and then
    // the dispatcher, is unloaded.
    WaitForIdle();
    module.reset();
    WaitForIdle();
    dispatcher.reset();
    WaitForIdle();
    AmscanCore::AMScanCacheMap.FlushCache();
}

int AmscanHost::Deliver(kesp_event *event)
{
    // Calls the module's receive_event directly, without the dispatcher or its registrations; the
    // event stays the caller's.
    return module->Record()->ope->receive_event(Core(), event, nullptr, nullptr);
}

void AmscanHost::Dispatch(kesp_event *event) { send_kesp_event_sync(event); }

// Same call as Deliver, then the event is released, so the caller must not touch it afterwards.
int AmscanHost::Apply(kesp_event *event)
{
    int rc = Deliver(event);
    kesp_event_release(event);
    return rc;
}
