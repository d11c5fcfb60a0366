/* The AM scan module's context: its options from the argument string, the container
 * lists, the configuration state, and the process-wide real-time scan cache. */
#ifndef KESP_AMSCAN_CORE_H
#define KESP_AMSCAN_CORE_H

#include <errno.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kesp_lrucache.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_dispatch.h"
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
struct AmscanSyncJob;

/* Platforms of the daemon program's kesp_running_platform. */
#define AMSCAN_PLATFORM_LINUX 1 /* provider modules send the real-time file events */
#define AMSCAN_PLATFORM_ZVVA 2  /* the virtual appliance's on-demand file events */

/* The synchronous manual scan's answer (kesp_convert_ods_sync_result.rc): 0 when scan
 * control answered for every path, AMSCAN_SYNC_RC_NOT_SCANNED when it gave no result
 * (not initialised) or an undecided one (no configuration for the VM) for one: a scan
 * that could not run. */
#define AMSCAN_SYNC_RC_NOT_SCANNED 253
/* The error code of a path a stop kept from the scan (refused, or given up in the
 * engine): a negative error number like the paths that could not be opened. */
#define AMSCAN_SYNC_ERROR_STOPPED (-ECANCELED)
/* Scan statuses of a result (virus_found) read by the synchronous scan. */
#define AMSCAN_SYNC_STATUS_CLEAN 1
#define AMSCAN_SYNC_STATUS_UNSCANNABLE 4
/* The daemon's pass action: nothing was done to the file. */
#define AMSCAN_SYNC_ACTION_NONE 25

/* What a synchronous scan reports for a file scan control answered for: on a
 * detection (or an unscannable file) the action that stands and its result as scan
 * control recorded them (the first action, else the second when the first failed and a
 * second quarantine, clean or delete succeeded; a failed first action with nothing done
 * in its place is reported with its own failure code); for any other status the pass action and the status as error code
 * (3 failed, 5 to 7 and 15 excluded, 8 skipped, ...). */
KESP_API void AmscanSyncOutcome(const kesp_scan_result *result, uint32_t *action, int32_t *error);

/* Option bit of a deferred duplicate request. */
#define AMSCAN_OPT_DEFERRED_DUP KESP_SCAN_OPT_ASYNC_COPY

class KESP_API AmscanCore {
public:
    AmscanCore();
    virtual ~AmscanCore();

    /* Applies the options of an argument string; nothing for none. */
    void ParseArg(const char *args);
    /* Stops the deferred queue's workers, if there is a queue. */
    void StopDeferScan();
    /* Refuses new synchronous scans and waits until none is active, at most its share
     * of the stop budget (KESP_STOP_SHARE_AMSCAN_SYNC_MS): a scan still in the engine
     * then is abandoned, its caller answers the file "not scanned" (AMSCAN_SYNC_ERROR_STOPPED)
     * and the engine's late result is freed by the scan's own thread. */
    void StopODSSyncWorkers();
    /* One event from the dispatcher: 0, or -1 for a null event, a failed configuration
     * or a metrics query without a result record. The out-parameters are never written. */
    int RecvEvent(kesp_event *event, void **result, unsigned long *size);

    /* Configuration events; 0 or -1. */
    int HandleGlobalConfig(kesp_event *event);
    int HandleVMConfig(kesp_event *event);
    /* Registers or removes the real-time listener entries for the platform, the AM
     * feature, the CPU level and the current hour's slot. Under the core lock. */
    void RegisterEvents();
    /* Tells the dispatcher whether real-time scanning is on this hour. Under the core
     * lock. */
    void SendRealtimeStatus();
    /* Asks the real-time hook module to drop its kernel-side cache. */
    static void SendKernelCachePurgeEvent();

    bool IsMatchContainerProcessImagePath(const char *path) const;
    bool IsMatchContainerStoragePath(const char *path) const;

    /* Hands a file event's request to scan control, at once or through the deferred
     * queue; 0, or -1 when the scan event could not be allocated. */
    int DoScan(kesp_event *event, kesp_scan_request *request);
    /* Writes action into the event's type-1 dispatch result. */
    static void SetAction(kesp_event *event, uint32_t action);

    /* The synchronous manual scan: each path of the request goes to scan control; the
     * event gets a kesp_convert_ods_sync_result that takes the request over. */
    int HandleSyncScan(kesp_event *event);

    /* Whether the file of a real-time event is cached (a hit counts as use); always a
     * miss on the virtual appliance. */
    static bool IsEventInScanCache(kesp_event *event, const char *path, uint64_t size,
                                   uint64_t mtime);
    /* Caches the file of a real-time request that scan control let through. */
    static void UpdateScanCacheByEvent(kesp_event *event, kesp_scan_request *request);

    /* The running platform: the host program's exported kesp_running_platform, 0
     * without one. */
    static int RunningPlatform();

    /* The deferred queue in use, or none. The holder keeps it alive: a configuration
     * that removes the queue destroys it after its last user. */
    std::shared_ptr<DeferredScan> Deferred() const;

    /* The process-wide real-time scan cache (capacity 10000, plain LRU). */
    static AMScanCache AMScanCacheMap;

    std::atomic<bool> configured{false};
    std::atomic<bool> am_feature{false};
    std::atomic<bool> deferred_scan_active{false};
    LockMutex core_lock;

    pthread_mutex_t sync_mutex;
    pthread_cond_t sync_cond; /* measures on the monotonic clock (kesp_clock.h) */
    int32_t sync_workers = 0;
    /* Under sync_mutex: set by StopODSSyncWorkers; the paths of the scans in hand. */
    bool sync_stopping = false;
    std::vector<AmscanSyncJob *> sync_jobs;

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

    /* The real-time configuration of the last VM configuration; under the core lock. */
    kesp_rtscan_config *rtscan_config = nullptr;

    std::atomic<int32_t> cpu_level{1};

private:
    AmscanCore(const AmscanCore &) = delete;
    AmscanCore &operator=(const AmscanCore &) = delete;

    /* Makes sure a queue exists; false when it cannot be created. Under the core lock. */
    bool EnsureDeferred();
    /* Drops the core's reference to the queue. Under the core lock. */
    void DropDeferred();
    void SetDeferred(std::shared_ptr<DeferredScan> queue);
    int HandleProviderFileEvent(kesp_event *event);
    int HandleMetrics(kesp_event *event);
    /* The current hour's real-time slot, -1 without a configuration. Under the lock. */
    int CurrentSlot() const;
    void SyncWorkerEnter();
    void SyncWorkerLeave();
    /* Scans one path of a synchronous scan on a thread of its own and waits for it
     * until a stop gives up on it: the result, or none with *error set. */
    kesp_scan_result *ScanPathUntilStop(const char *path, const char *vm_id,
                                        kesp_am_config *config, int32_t *error);
    /* With sync_mutex held: lets the callers of the scans in hand leave. */
    void AbandonSyncJobs();

    /* Read with atomic loads and replaced with atomic stores (std::atomic_load). */
    std::shared_ptr<DeferredScan> m_deferred;
};

/* The real-time configuration builders (one implementation with the on-demand scan
 * module's RTScanConfig* family). */
extern "C" {
KESP_API kesp_rtscan_config *AmscanConfigGenerateFromVMConfig(kesp_vm_config *vm);
KESP_API kesp_rtscan_filter *AmscanConfigGenerateFilter(kesp_am_config *am);
KESP_API char **AmscanConfigCopyStringList(const char *text, int32_t *count);
KESP_API void AmscanConfigFree(kesp_rtscan_config *config);
KESP_API void AmscanConfigFreeFilter(kesp_rtscan_filter *filter);
KESP_API void AmscanConfigFreeStringList(char **list, int32_t count);
KESP_API void AmscanConfigDump(kesp_rtscan_config *config);
}

#endif
