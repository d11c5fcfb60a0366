/* The AM scan module's events: the dispatch by type, the global and VM configurations,
 * the real-time listener entries by platform and hour, the real-time status, the
 * kernel cache purge, the container exclusion and the metrics. */
#include <dlfcn.h>
#include <string.h>

#include <new>

#include "amscan_core.h"
#include "amscan_deferred.h"
#include "amscan_rtconfig.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_telemetry.h"

namespace {

// The name of the host's exported int that RunningPlatform reads through dlsym.
const char kRunningPlatformSymbol[] = "kesp_running_platform";
/* The second option word of a provider file event: skip the container exclusion. */
const uint32_t kOptionNoContainerCheck = 0x100;
/* The request's location class of a file in a network directory. */
const uint8_t kLocationNetwork = 2;
// The cpu_usage_level value from the global configuration at which RegisterEvents swaps the Linux
// table for kLinuxELTable.
const int32_t kCpuLevelEL = 3;

// Registered on platform AMSCAN_PLATFORM_ZVVA only, and only once per load, as tracked by
// g_zvva_registered.
KESPDispatchEventItem kZvvaTable[] = {
    {KESP_EVENT_DISPATCHER_FILE_OPEN_PRE, 2, 0, 0},
    {KESP_EVENT_DISPATCHER_FILE_CLOSE_POST, 2, 0, 0},
};
KESPDispatchEventItem kLinuxTable[] = {
    {KESP_EVENT_DISPATCHER_FILE_1, 2, 0, 0},   {KESP_EVENT_DISPATCHER_FILE_0, 2, 0, 0},
    {KESP_EVENT_DISPATCHER_FILE_3, 2, 0, 0},   {KESP_EVENT_DISPATCHER_PROC_1, 2, 0, 0},
    {KESP_EVENT_DISPATCHER_FILE_1C0, 2, 0, 0}, {KESP_EVENT_DISPATCHER_FILE_1C1, 2, 1, 0},
};
// Compared with kLinuxTable, this table leaves out FILE_1 and PROC_1 and sets the third field to 1
// for FILE_1C0 as well as FILE_1C1.
KESPDispatchEventItem kLinuxELTable[] = {
    {KESP_EVENT_DISPATCHER_FILE_0, 2, 0, 0},
    {KESP_EVENT_DISPATCHER_FILE_3, 2, 0, 0},
    {KESP_EVENT_DISPATCHER_FILE_1C0, 2, 1, 0},
    {KESP_EVENT_DISPATCHER_FILE_1C1, 2, 1, 0},
};
// These are the ids of kLinuxTable in the same order. Because kLinuxELTable's ids are a subset,
// unregistering these removes whatever either Linux table put in place.
int32_t kLinuxIds[] = {KESP_EVENT_DISPATCHER_FILE_1,   KESP_EVENT_DISPATCHER_FILE_0,
                       KESP_EVENT_DISPATCHER_FILE_3,   KESP_EVENT_DISPATCHER_PROC_1,
                       KESP_EVENT_DISPATCHER_FILE_1C0, KESP_EVENT_DISPATCHER_FILE_1C1};

// Takes the element count from the array type, so the count passed with a table always matches the
// table's length.
template <typename T, size_t N> int32_t CountOf(T (&)[N]) { return static_cast<int32_t>(N); }

/* The platform-2 entries are registered once per load of the library. */
bool g_zvva_registered = false;

// The check passes when a payload is present and its size is either unknown (0) or large enough.
// For example, a payload_size of 0 passes any check, while 16 fails a check for a 24-byte
// structure.
bool Holds(const kesp_event *event, size_t bytes)
{
    return event->payload != nullptr && (event->payload_size == 0 || event->payload_size >= bytes);
}

// Substitutes an empty string for null, so a %s in a log line never receives a null pointer.
const char *Text(const char *text) { return text != nullptr ? text : ""; }

}  // namespace

int AmscanCore::RunningPlatform()
{
    /* The host program exports it; looked up at every use, so a test host may set it. */
    static std::atomic<const int *> symbol{nullptr};
    const int *value = symbol.load(std::memory_order_acquire);
    // The lookup is repeated only while it yields null. Once found, the pointer is kept, and the
    // int behind it is read anew on each call, so a change the host makes is seen. Without the
    // symbol, the platform is 0.
    if (value == nullptr) {
        value = static_cast<const int *>(dlsym(RTLD_DEFAULT, kRunningPlatformSymbol));
        symbol.store(value, std::memory_order_release);
    }
    return value != nullptr ? __atomic_load_n(value, __ATOMIC_RELAXED) : 0;
}

// Only a null event returns -1. Ignored types, unknown types and scan events whose payload is too
// small all return 0, and no scan or action is taken for them.
int AmscanCore::RecvEvent(kesp_event *event, void **, unsigned long *)
{
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Receive null event");
        return -1;
    }
    switch (event->event_type) {
    case KESP_EVENT_DISPATCHER_FILE_MS:
    case KESP_EVENT_DISPATCHER_FILE_OPEN_PRE:
    case KESP_EVENT_DISPATCHER_FILE_CLOSE_POST:
        if (Holds(event, sizeof(kesp_scan_request)))
            DoScan(event, static_cast<kesp_scan_request *>(event->payload));
        return 0;
    case KESP_EVENT_DISPATCHER_GLOBAL_CONFIG:
        return HandleGlobalConfig(event);
    case KESP_EVENT_DISPATCHER_VM_CONFIG:
        return HandleVMConfig(event);
    case KESP_EVENT_DISPATCHER_PATTERN_UPDATE:
        // Both the module's own cache and the kernel hook's cache are emptied, so verdicts stored
        // before the pattern update are not reused.
        AMScanCacheMap.FlushCache();
        SendKernelCachePurgeEvent();
        KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Flush AMRT cache due to pattern update");
        return 0;
    case KESP_EVENT_DISPATCHER_GET_METRICS:
        return HandleMetrics(event);
    case KESP_EVENT_DISPATCHER_FILE_0:
    case KESP_EVENT_DISPATCHER_FILE_1:
    case KESP_EVENT_DISPATCHER_FILE_3:
    case KESP_EVENT_DISPATCHER_FILE_1C0:
    case KESP_EVENT_DISPATCHER_FILE_1C1:
        return HandleProviderFileEvent(event);
    case KESP_EVENT_AMSCAN_MS_SYNC:
        return HandleSyncScan(event);
    case KESP_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK:
    case KESP_EVENT_DISPATCHER_PROC_1:
        return 0;
    default:
        KESP_LOG(KESP_LOG_INFO, "[AMSCAN] Unsupported event type");
        return 0;
    }
}

// Counters 0 to 4 are filled by the deferred queue (see GetMetrics). This method fills 5 and 6.
// When no queue exists, 0 to 4 are left as the caller had them. A queue failure is only logged and
// the call still returns 0.
int AmscanCore::HandleMetrics(kesp_event *event)
{
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Received KESP_EVENT_DISPATCHER_GET_METRICS event");
    const EventDispatchResult *result = static_cast<const EventDispatchResult *>(event->result);
    if (result == nullptr ||
        !IsValidEventDispatchResult(result, KESP_DISPATCH_RESULT_TYPE_METRICS)) {
        KESP_LOG(KESP_LOG_ERR,
                 "[AMSCAN] Invalid result_data of KESP_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    EventDispatchResultMetrics *metrics = static_cast<EventDispatchResultMetrics *>(result->body);
    // The local shared_ptr keeps the queue alive through GetMetrics, even if DropDeferred releases
    // the module's pointer meanwhile.
    std::shared_ptr<DeferredScan> queue = Deferred();
    if (queue) {
        int rc = queue->GetMetrics(metrics);
        if (rc != 0)
            KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Get Deferred Scan Metrics failed: rc=%d", rc);
    }
    metrics->am_counters[5] = metrics_a.load();
    metrics->am_counters[6] = metrics_b.load();
    return 0;
}

// The checks run in this order: the container exclusion (only for FILE_1, when enabled and not
// switched off by the option word), the scan cache (not on ZVVA), then the network location;
// anything left is scanned. The return is always 0, and any verdict is given through SetAction.
int AmscanCore::HandleProviderFileEvent(kesp_event *event)
{
    if (!Holds(event, sizeof(kesp_file_common_t)))
        return 0;
    kesp_file_common_t *file = static_cast<kesp_file_common_t *>(event->payload);
    kesp_scan_request *request = file->scan_request;
    if (request == nullptr)
        return 0;
    if (event->event_type == KESP_EVENT_DISPATCHER_FILE_1 && container_check_enabled != 0 &&
        (file->common.option & kOptionNoContainerCheck) == 0) {
        KESP_LOG(KESP_LOG_DEBUG, "proc_img_path:\"%s\", target:\"%s\"",
                 Text(request->proc_img_path), Text(request->target));
        // The event is excluded only when both tests hold: an exact match of the process image and
        // a prefix match of the target.
        if (request->proc_img_path != nullptr && request->target != nullptr &&
            IsMatchContainerProcessImagePath(request->proc_img_path) &&
            IsMatchContainerStoragePath(request->target)) {
            KESP_LOG(KESP_LOG_DEBUG, "Exclude container file path:\"%s\"", request->target);
            SetAction(event, KESP_DISPATCH_ACTION_ALLOW_NO_CACHE);
            return 0;
        }
    }
    /* Lent: the payload keeps owning its io-plugin. */
    request->ioplugin = file->common.ioplugin;
    // The io-plugin is set before the cache lookup, so the request that reaches DoScan always
    // carries it.
    if (!kesp_running_on_zvva && request->target != nullptr &&
        IsEventInScanCache(event, request->target, request->target_size, request->m)) {
        SetAction(event, KESP_DISPATCH_ACTION_ALLOW);
        return 0;
    }
    // A file in a network directory is allowed without a scan.
    if (request->volume_type == kLocationNetwork) {
        SetAction(event, KESP_DISPATCH_ACTION_ALLOW);
        return 0;
    }
    DoScan(event, request);
    return 0;
}

// Only one queue is ever created. A std::bad_alloc from the constructor, thrown when the worker
// pool cannot be made, becomes false. Configuration maps as follows: the queue size becomes
// max_length, the pause interval becomes the wait when empty, and the rest interval becomes the
// wait after each scan.
bool AmscanCore::EnsureDeferred()
{
    if (Deferred())
        return true;
    try {
        SetDeferred(std::make_shared<DeferredScan>(deferred_scan_workers, deferred_scan_queue_size,
                                                   deferred_scan_pause_interval,
                                                   deferred_scan_rest_interval));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// The queue's destructor, which waits a bounded time for its workers, runs when the last holder
// lets go. That holder may be a HandleMetrics call still in flight.
void AmscanCore::DropDeferred() { SetDeferred(nullptr); }

int AmscanCore::HandleGlobalConfig(kesp_event *event)
{
    if (!Holds(event, sizeof(kesp_global_config)))
        return -1;
    const kesp_global_config *config = static_cast<const kesp_global_config *>(event->payload);
    ScopeLock lock(&core_lock);
    cpu_level = config->cpu_usage_level;
    KESP_LOG(KESP_LOG_DEBUG, "HandleGlobalConfig, gCpuUsage = %d", cpu_level.load());
    const bool feature = (config->feature_set & KESP_FEATURE_AM) != 0;
    am_feature = feature;
    KESP_LOG(KESP_LOG_DEBUG, "HandleGlobalConfig, AM feature = %d", feature ? 1 : 0);
    // A local setting of 0 or more overrides the configuration. For example, with -1 locally and
    // deferred_scan 1 in the configuration, wanted is 1.
    const int64_t wanted =
        deferred_scan_enable >= 0 ? deferred_scan_enable : static_cast<int64_t>(config->deferred_scan);
    KESP_LOG(KESP_LOG_DEBUG, "HandleGlobalConfig, Deferred Scan = %ld", static_cast<long>(wanted));
    const bool allowed = wanted != 0 && !kesp_running_on_zvva;
    const bool active = deferred_scan_active;

    bool ok = true;
    // On the first configuration, if the AM feature is off, configured stays false, so a later
    // configuration is again treated as the first. Switching the feature off later drops the
    // queue. If wanted is 1 and the queue is inactive, the queue is created, except on ZVVA, where
    // allowed is false and the queue is dropped instead.
    if (!configured) {
        if (feature) {
            if (allowed) {
                ok = EnsureDeferred();
                if (ok)
                    deferred_scan_active = true;
            } else {
                deferred_scan_active = false;
            }
            if (ok)
                configured = true;
        }
    } else if (!feature) {
        configured = false;
        DropDeferred();
        deferred_scan_active = false;
    } else if ((wanted == 0 && !active) || (wanted == 1 && active)) {
        /* nothing changes */
    } else if (allowed) {
        ok = EnsureDeferred();
        if (ok)
            deferred_scan_active = true;
    } else {
        DropDeferred();
        deferred_scan_active = false;
    }
    // A failure returns before the caches are flushed. On the first configuration, configured also
    // stays false, so the next global configuration retries.
    if (!ok) {
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Failed to init Deferred Scan");
        return -1;
    }
    // Both caches are flushed after every successful global configuration, even when the deferred
    // state did not change.
    AMScanCacheMap.FlushCache();
    SendKernelCachePurgeEvent();
    return 0;
}

// The caches are flushed before the lock is taken. The old configuration is freed even when the
// new one fails to parse. rtscan_config is then null, CurrentSlot gives -1, and the registrations
// made earlier stay as they were, because RegisterEvents is not reached.
int AmscanCore::HandleVMConfig(kesp_event *event)
{
    AMScanCacheMap.FlushCache();
    SendKernelCachePurgeEvent();
    ScopeLock lock(&core_lock);
    AmscanConfigFree(rtscan_config);
    rtscan_config = nullptr;
    if (Holds(event, sizeof(kesp_vm_config)))
        rtscan_config =
            AmscanConfigGenerateFromVMConfig(static_cast<kesp_vm_config *>(event->payload));
    if (rtscan_config == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Failed to parse am config from VM config");
        return -1;
    }
    AmscanConfigDump(rtscan_config);
    // Both calls read rtscan_config while core_lock, taken above, is still held.
    RegisterEvents();
    SendRealtimeStatus();
    return 0;
}

// Returns -1 when there is no configuration or when the hour of the week falls outside 0 to
// KESP_RTSCAN_HOURS-1. Otherwise it returns that hour's rts_idx entry; callers treat a negative
// entry as a closed schedule.
int AmscanCore::CurrentSlot() const
{
    if (rtscan_config == nullptr)
        return -1;
    int hour = kesp_clock_hour_of_week();
    if (hour < 0 || hour >= KESP_RTSCAN_HOURS)
        return -1;
    return rtscan_config->rts_idx[hour];
}

void AmscanCore::RegisterEvents()
{
    const int platform = RunningPlatform();
    // On ZVVA, neither the AM feature nor the schedule is consulted.
    if (platform == AMSCAN_PLATFORM_ZVVA) {
        if (!g_zvva_registered) {
            KESP_LOG(KESP_LOG_WARNING, "[AMSCAN] Register realtime events for ZVVA %d", 1);
            KESPDispatchEventRegister(KESP_EVENT_AMSCAN, CountOf(kZvvaTable), kZvvaTable);
            g_zvva_registered = true;
        } else {
            KESP_LOG(KESP_LOG_INFO, "[AMSCAN] ZVVA AmscanCore::RegisterEvents() (done)");
        }
        return;
    }
    if (!am_feature)
        return;
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Am is enabled");
    const int slot = CurrentSlot();
    const bool el = cpu_level == kCpuLevelEL;
    if (slot < 0) {
        /* All six whatever the CPU level: entries registered under another level
         * (0x11908d, 0x119101) must not outlive the schedule. */
        if (platform == AMSCAN_PLATFORM_LINUX)
            KESPDispatchEventUnregister(KESP_EVENT_AMSCAN, CountOf(kLinuxIds), kLinuxIds);
        return;
    }
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Register realtime events");
    if (platform != AMSCAN_PLATFORM_LINUX)
        return;
    // The EL path first unregisters all six ids, so the entries registered under kLinuxTable do
    // not linger. The other path registers without unregistering first.
    if (el) {
        KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Register realtime events for Cpu Label EL");
        KESPDispatchEventUnregister(KESP_EVENT_AMSCAN, CountOf(kLinuxIds), kLinuxIds);
        KESPDispatchEventRegister(KESP_EVENT_AMSCAN, CountOf(kLinuxELTable), kLinuxELTable);
    } else {
        KESPDispatchEventRegister(KESP_EVENT_AMSCAN, CountOf(kLinuxTable), kLinuxTable);
    }
}

// Only Linux reports a status. It is enabled when a configuration exists and the current hour has
// a slot of 0 or more, and disabled otherwise. A failed allocation sends nothing.
void AmscanCore::SendRealtimeStatus()
{
    const int platform = RunningPlatform();
    if (platform != AMSCAN_PLATFORM_LINUX) {
        KESP_LOG(KESP_LOG_INFO,
                 "[AMSCAN] kesp_running_platform (%d) != ZVA_RUNNING_PLATFORM_LINUX and skip  "
                 "AmscanCore::SendRealtimeStatus()",
                 platform);
        return;
    }
    uint32_t type;
    if (rtscan_config != nullptr && CurrentSlot() >= 0) {
        type = KESP_EVENT_DISPATCHER_AM_REALTIME_ENABLED;
        KESP_LOG(KESP_LOG_INFO, "[AMSCAN] AM Realtime Enabled.");
    } else {
        type = KESP_EVENT_DISPATCHER_AM_REALTIME_DISABLED;
        KESP_LOG(KESP_LOG_INFO, "[AMSCAN] AM Realtime Disabled.");
    }
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr)
        return;
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->source_module_id = KESP_EVENT_AMSCAN;
    event->event_type = type;
    if (send_kesp_event_async(event) != 0)
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Send AM realtime status error.");
    kesp_event_release(event);
}

// The event is sent synchronously to the kernel hook module. A failure is only logged, and the
// callers go on regardless.
void AmscanCore::SendKernelCachePurgeEvent()
{
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr)
        return;
    event->target_module_id = KESP_EVENT_RTHOOK;
    event->source_module_id = KESP_EVENT_AMSCAN;
    event->event_type = KESP_EVENT_RTHOOK_PURGE_KERNEL_CACHE;
    if (send_kesp_event_sync(event) != 0)
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Send kernel cache purge event failed");
    kesp_event_release(event);
}

bool AmscanCore::IsMatchContainerProcessImagePath(const char *path) const
{
    if (path == nullptr)
        return false;
    // The match is exact, against every configured image path.
    for (const std::string &image : container_images) {
        if (image == path)
            return true;
    }
    return false;
}

bool AmscanCore::IsMatchContainerStoragePath(const char *path) const
{
    if (path == nullptr)
        return false;
    for (const std::string &prefix : container_storage) {
        // This is a plain byte prefix. With the prefix /srv/c, both /srv/c/f and /srv/cx match.
        if (strncmp(path, prefix.c_str(), prefix.size()) == 0)
            return true;
    }
    return false;
}

/* ---------------------------------------------------------------- configuration builders */

extern "C" {

// Each extern "C" entry point below forwards its arguments unchanged to the matching rtconfig
// function.
KESP_API kesp_rtscan_config *AmscanConfigGenerateFromVMConfig(kesp_vm_config *vm)
{
    return rtconfig_generate_from_vm_config(vm);
}

KESP_API kesp_rtscan_filter *AmscanConfigGenerateFilter(kesp_am_config *am)
{
    return rtconfig_generate_filter(am);
}

KESP_API char **AmscanConfigCopyStringList(const char *text, int32_t *count)
{
    return rtconfig_copy_string_list(text, count);
}

KESP_API void AmscanConfigFree(kesp_rtscan_config *config) { rtconfig_free(config); }

KESP_API void AmscanConfigFreeFilter(kesp_rtscan_filter *filter) { rtconfig_free_filter(filter); }

KESP_API void AmscanConfigFreeStringList(char **list, int32_t count)
{
    rtconfig_free_string_list(list, count);
}

KESP_API void AmscanConfigDump(kesp_rtscan_config *config)
{
    // The dump is tagged with two fixed labels, which name this function and the core module.
    rtconfig_dump(config, "AmscanConfigDump", "amscan_core");
}
}
