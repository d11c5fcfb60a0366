/* The AM scan module's context: its options from the argument string, the container
 * lists, the configuration state, and the process-wide real-time scan cache. */
#ifndef KESP_AMSCAN_CORE_H
#define KESP_AMSCAN_CORE_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "kesp_lrucache.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kespcommon/lock_mutex.h"

/* A real-time scan cache key: a file's path, size and modification time (ns), ordered
 * by size, then time, then path. */
struct KESP_API AMScanCacheKey {
    std::string path;
    uint64_t size = 0;
    uint64_t mtime = 0;

    bool GenerateCacheKey(const char *file_path, uint64_t file_size, uint64_t file_mtime)
    {
        path = file_path != nullptr ? file_path : "";
        size = file_size;
        mtime = file_mtime;
        return true;
    }
    bool operator<(const AMScanCacheKey &other) const
    {
        if (size != other.size)
            return size < other.size;
        if (mtime != other.mtime)
            return mtime < other.mtime;
        return path < other.path;
    }
    /* The entry's text for a listing: the value, at most 4095 characters. */
    static void DumpAMScanCacheNode(const AMScanCacheKey &key, const std::string &value,
                                    std::string &out);
};

typedef KESPLruCache<AMScanCacheKey, std::string> AMScanCache;

class DeferredScan;

class KESP_API AmscanCore {
public:
    AmscanCore();
    virtual ~AmscanCore();

    /* Applies the options of an argument string; nothing for none. */
    void ParseArg(const char *args);
    /* Stops the deferred queue's workers, if there is a queue. */
    void StopDeferScan();
    /* Waits until no manual-scan sync worker is active. */
    void StopODSSyncWorkers();
    /* One event from the dispatcher. */
    int RecvEvent(kesp_event *event, void **result, unsigned long *size);

    /* Whether the file of a real-time event is cached (a hit counts as use); always a
     * miss on the virtual appliance. */
    static bool IsEventInScanCache(kesp_event *event, const char *path, uint64_t size,
                                   uint64_t mtime);
    /* Caches the file of a real-time request that scan control let through. */
    static void UpdateScanCacheByEvent(kesp_event *event, kesp_scan_request *request);

    /* The process-wide real-time scan cache (capacity 10000, plain LRU). */
    static AMScanCache AMScanCacheMap;

    std::atomic<bool> configured{false};
    std::atomic<bool> am_feature{false};
    std::atomic<bool> deferred_scan_active{false};
    LockMutex core_lock;

    pthread_mutex_t sync_mutex;
    pthread_cond_t sync_cond;
    int32_t sync_workers = 0;

    DeferredScan *deferred = nullptr;

    int64_t deferred_scan_enable = -1;
    uint64_t deferred_scan_workers = 1;
    uint64_t deferred_scan_queue_size = 16384;
    uint64_t deferred_scan_pause_interval = 150000;
    uint64_t deferred_scan_rest_interval = 10000;
    int64_t container_check_enabled = 1;

    std::vector<std::string> container_images;
    std::vector<std::string> container_storage;

    std::atomic<uint64_t> metrics_a{0};
    std::atomic<uint64_t> metrics_b{0};

    std::atomic<int32_t> cpu_level{1};

private:
    AmscanCore(const AmscanCore &) = delete;
    AmscanCore &operator=(const AmscanCore &) = delete;
};

#endif
