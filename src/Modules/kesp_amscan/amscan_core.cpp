/* The AM scan module's context: options, container lists, life cycle. */
#include "amscan_core.h"

#include <stdlib.h>
#include <string.h>

#include "amscan_deferred.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_module.h"
#include "kespcommon/kesp_stop_budget.h"

AMScanCache AmscanCore::AMScanCacheMap;

AmscanCore::AmscanCore()
{
    // A failed init is only logged and the object is still built; StopODSSyncWorkers later returns
    // at once if it cannot lock sync_mutex.
    if (pthread_mutex_init(&sync_mutex, nullptr) != 0)
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Failed to init sync worker mutex");
    if (kesp_clock_cond_init(&sync_cond) != 0)
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Failed to init sync worker condition");
    // These are the defaults. ParseArg adds at most one more entry to each list, after them.
    container_images = {"/usr/bin/dockerd", "/usr/bin/dockerd-current"};
    container_storage = {"/var/lib/docker/overlay/", "/var/lib/docker/overlay2/"};
}

AmscanCore::~AmscanCore()
{
    /* The queue's workers end and its queued events are released unscanned (at once
     * unless an event handler still holds it: then after that handler). */
    SetDeferred(nullptr);
    // The queue is dropped before the cache is flushed. Its workers add to this cache, and a
    // worker that returns after the queue is released drops its result instead.
    AMScanCacheMap.FlushCache();
    AmscanConfigFree(rtscan_config);
    rtscan_config = nullptr;
    // The sync condition and mutex are destroyed last, once nothing above can wait on them.
    pthread_cond_destroy(&sync_cond);
    pthread_mutex_destroy(&sync_mutex);
}

void AmscanCore::ParseArg(const char *args)
{
    // No argument string leaves every default in place.
    if (args == nullptr)
        return;
    char buf[512];
    // Only the first 511 characters are parsed, so options past that are lost.
    strncpy(buf, args, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';

    std::string img, storage;
    char *save = nullptr;
    // For example, "deferred_scan_workers=4,containerImg=/usr/bin/podman" sets four workers and
    // appends that image path.
    for (char *item = strtok_r(buf, ",", &save); item != nullptr;
         item = strtok_r(nullptr, ",", &save)) {
        /* key up to the first "=", value up to the next one */
        char *key = item;
        char *value = strchr(item, '=');
        // An item with no "=" or an empty key ends the whole parse. This is a break, not a skip,
        // so later items are ignored too.
        if (value == nullptr || value == key)
            break;
        *value++ = '\0';
        // For "a=b=c" the value is "b" and the rest is dropped.
        char *end = strchr(value, '=');
        if (end != nullptr)
            *end = '\0';
        // An empty value also stops parsing of all the items after it.
        if (*value == '\0')
            break;
        // Unknown keys are ignored. A non-numeric value gives 0 through strtoul. A repeated key
        // overwrites the earlier value, so only the last containerImg or containerStorage is kept.
        if (strcmp(key, "deferred_scan_enable") == 0)
            deferred_scan_enable = static_cast<int64_t>(strtoul(value, nullptr, 10));
        else if (strcmp(key, "deferred_scan_workers") == 0)
            deferred_scan_workers = strtoul(value, nullptr, 10);
        else if (strcmp(key, "deferred_scan_queue_size") == 0)
            deferred_scan_queue_size = strtoul(value, nullptr, 10);
        else if (strcmp(key, "_deferred_scan_pause_interval") == 0)
            deferred_scan_pause_interval = strtoul(value, nullptr, 10);
        else if (strcmp(key, "_deferred_scan_rest_interval") == 0)
            deferred_scan_rest_interval = strtoul(value, nullptr, 10);
        else if (strcmp(key, "isContainerCheckEnabled") == 0)
            container_check_enabled = static_cast<int64_t>(strtoul(value, nullptr, 10));
        else if (strcmp(key, "containerImg") == 0)
            img = value;
        else if (strcmp(key, "containerStorage") == 0)
            storage = value;
    }
    // An empty value leaves the list at its defaults.
    if (!img.empty())
        container_images.push_back(img);
    if (!storage.empty())
        container_storage.push_back(storage);

    // The values are logged even after an early stop, so the log shows what is actually in force.
    KESP_LOG(KESP_LOG_NOTICE, "deferred_scan_enable=%ld", static_cast<long>(deferred_scan_enable));
    KESP_LOG(KESP_LOG_NOTICE, "deferred_scan_workers=%lu",
             static_cast<unsigned long>(deferred_scan_workers));
    KESP_LOG(KESP_LOG_NOTICE, "deferred_scan_queue_size=%lu",
             static_cast<unsigned long>(deferred_scan_queue_size));
    KESP_LOG(KESP_LOG_NOTICE, "_deferred_scan_pause_interval=%lu",
             static_cast<unsigned long>(deferred_scan_pause_interval));
    KESP_LOG(KESP_LOG_NOTICE, "_deferred_scan_rest_interval=%lu",
             static_cast<unsigned long>(deferred_scan_rest_interval));
    KESP_LOG(KESP_LOG_NOTICE, "isContainerCheckEnabled=%ld",
             static_cast<long>(container_check_enabled));
    KESP_LOG(KESP_LOG_NOTICE, "containerImg=%s", img.c_str());
    KESP_LOG(KESP_LOG_NOTICE, "containerStorage=%s", storage.c_str());
}

void AmscanCore::StopDeferScan()
{
    // A local reference keeps the queue alive through the call, even if SetDeferred replaces it at
    // the same time.
    std::shared_ptr<DeferredScan> queue = Deferred();
    if (queue)
        queue->StopDeferScan();
}

std::shared_ptr<DeferredScan> AmscanCore::Deferred() const { return std::atomic_load(&m_deferred); }

void AmscanCore::SetDeferred(std::shared_ptr<DeferredScan> queue)
{
    // If this held the last reference, the old queue's destructor runs when the function returns.
    // That destructor waits for busy workers, so this call can block.
    std::shared_ptr<DeferredScan> old = std::atomic_exchange(&m_deferred, std::move(queue));
    /* old goes here, or with the last handler that still holds it */
}

namespace {

/* The end of the share kept for the callers of abandoned scans to leave (they only
 * write their answer). */
const uint64_t kSyncLeaveMs = 50;

} // namespace

void AmscanCore::StopODSSyncWorkers()
{
    const uint64_t wait_ms = kesp_stop_budget_wait_ms(KESP_STOP_SHARE_AMSCAN_SYNC_MS);
    // The leave share is half the wait, capped at 50 ms. For example, a 400 ms wait gives up on
    // engine scans after 350 ms, and a 60 ms wait gives up after 30 ms.
    const uint64_t leave_ms = wait_ms / 2 < kSyncLeaveMs ? wait_ms / 2 : kSyncLeaveMs;
    const uint64_t deadline = kesp_clock_deadline_ns(wait_ms * KESP_CLOCK_NS_PER_MS);
    const uint64_t give_up = deadline - leave_ms * KESP_CLOCK_NS_PER_MS;
    if (pthread_mutex_lock(&sync_mutex) != 0)
        return;
    // This is set under the mutex before waiting, so no new synchronous scan can enter once the
    // wait has begun.
    sync_stopping = true;
    // The loop rechecks the count after every wakeup. It ends when no worker is left or when
    // give_up has passed.
    while (sync_workers > 0 && kesp_clock_cond_wait_until(&sync_cond, &sync_mutex, give_up) != ETIMEDOUT)
        ;
    const int32_t abandoned = sync_workers;
    if (abandoned > 0) {
        /* Their threads come back into this library's code when the engine returns. */
        if (kesp_module_pin(reinterpret_cast<const void *>(&AmscanSyncOutcome)) != 0)
            KESP_LOG(KESP_LOG_ERR, "[AMSCAN] sync scan: cannot keep the module loaded for its late scans");
        // AbandonSyncJobs needs sync_mutex held, and it is held here. The second wait then runs
        // until the full deadline, so the callers can leave.
        AbandonSyncJobs();
        while (sync_workers > 0 &&
               kesp_clock_cond_wait_until(&sync_cond, &sync_mutex, deadline) != ETIMEDOUT)
            ;
    }
    const int32_t left = sync_workers;
    pthread_mutex_unlock(&sync_mutex);
    // The reported time is the part of the wait spent before giving up (wait_ms minus leave_ms).
    if (abandoned > 0)
        KESP_LOG(KESP_LOG_ERR,
                 "[AMSCAN] Stop gave up on %d synchronous scans still in the engine after %llu ms: "
                 "their files are answered not scanned%s",
                 static_cast<int>(abandoned), static_cast<unsigned long long>(wait_ms - leave_ms),
                 left > 0 ? "; some callers have not left yet" : "");
}

void AMScanCacheKey::DumpAMScanCacheNode(const AMScanCacheKey &, const std::string &value,
                                         std::string &out)
{
    // The key is not used. The listed text is the stored value, capped at 4095 characters.
    out = value.substr(0, 4095);
}

bool AmscanCore::IsEventInScanCache(kesp_event *event, const char *path, uint64_t size,
                                    uint64_t mtime)
{
    // On the virtual appliance, or with a null event or path, the answer is always a miss.
    if (kesp_running_on_zvva || event == nullptr || path == nullptr)
        return false;
    AMScanCacheKey key;
    key.GenerateCacheKey(path, size, mtime);
    // The key includes the size and mtime, so a file rewritten at the same path misses.
    if (!AMScanCacheMap.IsCacheExist(key))
        return false;
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Hit AMRT cache, skip scanning, target=%s", path);
    return true;
}

void AmscanCore::UpdateScanCacheByEvent(kesp_event *event, kesp_scan_request *request)
{
    // Only hook-kind requests with a target are cached.
    if (kesp_running_on_zvva || event == nullptr || request == nullptr ||
        request->profile_type != KESP_SCAN_KIND_HOOK || request->target == nullptr)
        return;
    const EventDispatchResult *result = static_cast<const EventDispatchResult *>(event->result);
    // Only results that scan control allowed are cached, so a file that was blocked is scanned
    // again on each event.
    if (result == nullptr || !IsValidEventDispatchResult(result, KESP_DISPATCH_RESULT_TYPE_SCAN) ||
        result->action != KESP_DISPATCH_ACTION_ALLOW)
        return;
    AMScanCacheKey key;
    key.GenerateCacheKey(request->target, request->target_size, request->m);
    // The stored value is the target path itself.
    AMScanCacheMap.AddCacheNode(key, request->target, AMScanCacheKey::DumpAMScanCacheNode, nullptr,
                                0);
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Add AMRT cache, target=%s", request->target);
}
