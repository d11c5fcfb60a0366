/* Inventory engine: initialisation, routing of queries to the caches, metrics and
 * shutdown. Queries are counted in flight (per thread slot) so that Deinit can wait
 * for them; the initialised flag is an atomic that queries read without a lock, and
 * the engine lock only serialises its changes. It is never held with a cache lock. */
#include "zvinv_engine.h"

#include <string.h>

#include <algorithm>

#include "zvinv_config.h"
#include "zvinv_helpers.h"
#include "zvinv_log.h"
#include "zvinv_lru_cache.h"

namespace {
constexpr const char *kLogFile = "zvinv_engine";
#define ENGINE_LOG(level, ...) ZVINV_LOG_MSG(kLogFile, level, __VA_ARGS__)

// Keeps the low bits of the address that fit an unsigned, to match the %08x format of the log
// line; a null pointer prints as 00000000.
unsigned PointerBits(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
} // namespace

// Each GetInstance builds its function-local static on first use, and such statics are destroyed
// in reverse order of construction, so every singleton touched here is torn down after any static
// object whose construction finishes later.
ZVINV_ENGINE::ZVINV_ENGINE()
{
    // The logger and caches must outlive the engine: create them first.
    ZVINV_LOGGER::GetInstance();
    ZVINV_Singleton<LRUCache>::GetInstance();
    ZVINV_Singleton<FileTypeCache>::GetInstance();
    ZVINV_Singleton<ZVINV_Config>::GetInstance();
}

// A plain atomic load with no lock: the answer can change right after it is read, which is why the
// public calls also count themselves in m_inFlight.
bool ZVINV_ENGINE::IsInit()
{
    return m_inited.load();
}

// Steps run in a fixed order: reject a second Init, check both callbacks, read and apply the file,
// bring up the hash cache, then the type cache, register the callbacks, and only then set the
// flag. SetConfig runs before InitLRUCache, so a CacheCapacity from the file is already set on the
// hash cache when it is brought up.
uint32_t ZVINV_ENGINE::Init(const metadata_query_fptrs_s *callbacks)
{
    if (IsInit()) {
        ENGINE_LOG(ZVINV_LOG_ERROR, "ZU Vevoravaz Aradud init failed: already been initialized");
        return ZVINV_STATUS_INITED;
    }
    if (callbacks == nullptr || callbacks->hashCallback == nullptr || callbacks->fileTypeCallback == nullptr) {
        ENGINE_LOG(ZVINV_LOG_ERROR, "ZU Vevoravaz Aradud register query callback failed: invalid parameter");
        return ZVINV_STATUS_INVALID_CALLBACK;
    }
    ENGINE_LOG(ZVINV_LOG_INFO, "ZU Vevoravaz Aradud is initializing, version=%s", ZVINV_ENGINE_VERSION);

    ZVINV_Config &config = ZVINV_Singleton<ZVINV_Config>::GetInstance();
    // A file that cannot be opened leaves every setting as it was and Init goes on; SetConfig
    // itself skips any key that is missing or badly formed.
    if (config.ReadConfig(ZVINV_Config::ConfigFilePath) == ZVINV_STATUS_OK)
        config.SetConfig();

    LRUCache &hash_cache = ZVINV_Singleton<LRUCache>::GetInstance();
    FileTypeCache &type_cache = ZVINV_Singleton<FileTypeCache>::GetInstance();
    uint32_t rc = hash_cache.InitLRUCache();
    if (rc != ZVINV_STATUS_OK) {
        ENGINE_LOG(ZVINV_LOG_ERROR, "ZU Vevoravaz Aradud init failed: cache init failed, rc=%d", static_cast<int>(rc));
        return rc;
    }
    // If the type cache fails, the hash cache brought up just before is taken down again, so a
    // failed Init leaves neither cache up and the flag false.
    rc = type_cache.InitLRUCache();
    if (rc != ZVINV_STATUS_OK) {
        hash_cache.DeinitLRUCache();
        ENGINE_LOG(ZVINV_LOG_ERROR, "ZU Vevoravaz Aradud init failed: file type cache init failed, rc=%d",
                   static_cast<int>(rc));
        return rc;
    }
    // Callbacks are registered before the sequentially consistent store at 307, so a query that
    // loads the flag as true also sees both callbacks in place.
    hash_cache.RegisterMetaQueryCallback(callbacks->hashCallback);
    type_cache.RegisterMetaQueryCallback(callbacks->fileTypeCallback);

    {
        // The in-flight counter is not reset here: it is exact, and a query that
        // outlived an earlier Deinit must not drive it below zero.
        ZVINV_ScopeLock lock(&m_engineLock);
        m_inited = true;
    }
    ENGINE_LOG(ZVINV_LOG_INFO, "ZU Vevoravaz Aradud init successfully");
    return ZVINV_STATUS_OK;
}

// Counted in flight like the other calls; it answers with ZVINV_STATUS_INITED or
// ZVINV_STATUS_NOT_INITED, never ZVINV_STATUS_OK.
uint32_t ZVINV_ENGINE::GetStatus()
{
    ZVINV_ScopeSpreadCount<1> inside(m_inFlight, 0);
    return IsInit() ? ZVINV_STATUS_INITED : ZVINV_STATUS_NOT_INITED;
}

// The in-flight add comes before the flag is read, and both are sequentially consistent, as are
// Deinit's store and sum: either Deinit's sum sees this call counted, or this call sees the flag
// false and leaves.
uint32_t ZVINV_ENGINE::Query(metadata_input_s *metaIn, metadata_output_s *metaOut, void *userData)
{
    ZVINV_ScopeSpreadCount<1> inside(m_inFlight, 0);
    ZVINV_Profiling prof("ZVINV_ENGINE::Query");
    if (!IsInit())
        return ZVINV_STATUS_NOT_INITED;
    if (metaIn == nullptr || metaOut == nullptr) {
        ENGINE_LOG(ZVINV_LOG_ERROR, "Invalid parameter: metaIn=0x%08x, metaOut=0x%08x", PointerBits(metaIn),
                   PointerBits(metaOut));
        return ZVINV_STATUS_INVALID_PARAMETER;
    }

    uint32_t type_status = ZVINV_STATUS_OK;
    uint32_t hash_status = ZVINV_STATUS_OK;
    // The file type first, so that it is already in the output when the hash cache
    // tests whether every wanted item is present.
    if (metaIn->queryFlags & ZVINV_QUERY_FILE_TYPE) {
        type_status = ZVINV_Singleton<FileTypeCache>::GetInstance().Query(metaIn, metaOut, userData);
        if (type_status != ZVINV_STATUS_OK)
            ENGINE_LOG(ZVINV_LOG_ERROR, "Error query file type cache %d", static_cast<int>(type_status));
    }
    // Any bit other than the file-type bit sends the query to the hash cache. With only
    // ZVINV_QUERY_FILE_TYPE set, just the type cache runs; with no bits set neither runs and the
    // result is ZVINV_STATUS_OK.
    if (metaIn->queryFlags & ~static_cast<uint32_t>(ZVINV_QUERY_FILE_TYPE)) {
        hash_status = ZVINV_Singleton<LRUCache>::GetInstance().Query(metaIn, metaOut, userData);
        if (hash_status != ZVINV_STATUS_OK)
            ENGINE_LOG(ZVINV_LOG_ERROR, "Error query hash cache %d", static_cast<int>(hash_status));
    }
    // The hash cache is still asked after a type-cache failure; when both fail, the type cache's
    // status is the one returned.
    return type_status != ZVINV_STATUS_OK ? type_status : hash_status;
}

// Length and the copied pointer are checked before the cache metrics are read; a null destination
// is found only after they have been gathered, and returns ZVINV_STATUS_FAILURE with nothing
// copied.
uint32_t ZVINV_ENGINE::GetMetrics(zvinv_metrics_s *destination, uint32_t length, uint32_t *copied)
{
    ZVINV_ScopeSpreadCount<1> inside(m_inFlight, 0);
    ZVINV_Profiling prof("ZVINV_ENGINE::GetMetrics");
    if (!IsInit())
        return ZVINV_STATUS_NOT_INITED;
    zvinv_metrics_s image;
    memset(&image, 0, sizeof(image));
    if (length == 0) {
        ENGINE_LOG(ZVINV_LOG_ERROR, "Invalid metrics data size = %d", static_cast<int>(length));
        return ZVINV_STATUS_INVALID_PARAMETER;
    }
    if (copied == nullptr) {
        ENGINE_LOG(ZVINV_LOG_ERROR, "Invalid parameter: no place for the copied size");
        return ZVINV_STATUS_INVALID_PARAMETER;
    }

    LRUCacheMetrics_s hash{};
    FileTypeCacheMetrics_s type{};
    uint32_t rc = ZVINV_Singleton<LRUCache>::GetInstance().GetMetrics(hash);
    if (rc != ZVINV_STATUS_OK) {
        ENGINE_LOG(ZVINV_LOG_ERROR, "Get cache metrics failed: rc=%d", static_cast<int>(rc));
        return rc;
    }
    rc = ZVINV_Singleton<FileTypeCache>::GetInstance().GetMetrics(type);
    if (rc != ZVINV_STATUS_OK) {
        ENGINE_LOG(ZVINV_LOG_ERROR, "Get file type cache metrics failed: rc=%d", static_cast<int>(rc));
        return rc;
    }

    // The size-1 bound leaves the last byte zero from the memset, so a version cut short is still
    // terminated.
    strncpy(image.version, ZVINV_ENGINE_VERSION, sizeof(image.version) - 1);
    image.cacheQuery = hash.query;
    image.cacheMiss = hash.miss;
    image.cacheHit = hash.hit;
    image.cachePartialHit = hash.partialHit;
    image.cacheOutOfDate = hash.outOfDate;
    image.cacheWipeOuts = hash.wipeOuts;
    image.numOfCacheUpdateMetaDataSuccess = hash.numOfCacheUpdateMetaDataSuccess;
    image.numOfCacheUpdateMetaDataFailure = hash.numOfCacheUpdateMetaDataFailure;
    image.numOfHelpFuncCalled = hash.numOfHelpFuncCalled;
    image.numOfWaitInHashCalculation = hash.numOfWaitInHashCalculation;
    image.fileTypeCacheHit = type.hit;
    image.fileTypeCacheMiss = type.miss;
    image.fileTypeCacheOutOfDate = type.outOfDate;
    image.fileTypeCacheWipeOuts = type.wipeOuts;
    image.fileTypeNumOfHelpFuncCalled = type.numOfHelpFuncCalled;

    if (destination == nullptr) {
        ENGINE_LOG(ZVINV_LOG_ERROR, "Memory copy metrics operation failed");
        return ZVINV_STATUS_FAILURE;
    }
    // Copies at most the caller's length, so a smaller buffer receives a leading part of the
    // image: for a length of 8, the first 8 bytes are copied and *copied is 8.
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(sizeof(image)));
    memcpy(destination, &image, n);
    *copied = n;
    return ZVINV_STATUS_OK;
}

// The two caches are reset one after the other, so a concurrent GetMetrics may see one reset and
// the other not.
uint32_t ZVINV_ENGINE::ResetMetrics()
{
    ZVINV_ScopeSpreadCount<1> inside(m_inFlight, 0);
    if (!IsInit())
        return ZVINV_STATUS_NOT_INITED;
    ZVINV_Singleton<LRUCache>::GetInstance().ResetMetrics();
    ZVINV_Singleton<FileTypeCache>::GetInstance().ResetMetrics();
    return ZVINV_STATUS_OK;
}

// Neither counted in flight nor checked against the flag.
void ZVINV_ENGINE::DumpMetrics()
{
    ZVINV_Singleton<LRUCache>::GetInstance().DumpMetrics();
    ZVINV_Singleton<FileTypeCache>::GetInstance().DumpMetrics();
}

// The flag is tested and cleared under the engine lock, so of two concurrent Deinit calls only one
// goes on. The caches are taken down before the wait, so queries still inside run against caches
// already deinitialised.
uint32_t ZVINV_ENGINE::Deinit()
{
    {
        ZVINV_ScopeLock lock(&m_engineLock);
        if (!m_inited) {
            ENGINE_LOG(ZVINV_LOG_ERROR, "ZU Vevoravaz Aradud deinit failed: Engine is not inited");
            return ZVINV_STATUS_NOT_INITED;
        }
        m_inited = false;
    }
    ZVINV_Singleton<LRUCache>::GetInstance().DeinitLRUCache();
    ZVINV_Singleton<FileTypeCache>::GetInstance().DeinitLRUCache();

    // Tracing the loop: retries 0 to 9 each sleep 100 ms while calls remain, and at retry 10 it
    // gives up. That is at most ten sleeps, about one second, and the result is ZVINV_STATUS_OK
    // either way.
    for (int retry = 0;; ++retry) {
        // Deinit does not count itself, so a sum of 0 means no counted call is inside.
        const int32_t inside = static_cast<int32_t>(m_inFlight.Sum(0));
        if (inside == 0) {
            ENGINE_LOG(ZVINV_LOG_WARNING, "ZU Vevoravaz Aradud deinit: All threads leaves successfully, retry=%d",
                       retry);
            break;
        }
        if (retry >= kZvinvEngineDeinitMaxRetry) {
            ENGINE_LOG(ZVINV_LOG_WARNING, "ZU Vevoravaz Aradud deinit: Threads(%d) still running after max retry",
                       inside);
            break;
        }
        ENGINE_LOG(ZVINV_LOG_WARNING, "ZU Vevoravaz Aradud deinit: Waiting for threads(%d) to leave, retry=%d",
                   inside, retry);
        ZVINVPlatformSleepMs(kZvinvEngineDeinitRetrySleepMs);
    }
    ENGINE_LOG(ZVINV_LOG_WARNING, "ZU Vevoravaz Aradud deinit successfully");
    return ZVINV_STATUS_OK;
}
