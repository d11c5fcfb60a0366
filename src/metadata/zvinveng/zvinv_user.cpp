/* Plain interface of libzvinveng: each function forwards to the engine, one of its
 * caches, or the logger and profiler. Objects come into being on first use. */
#include "zvinveng/zvinv_api.h"

#include "zvinv_engine.h"
#include "zvinv_log.h"
#include "zvinv_lru_cache.h"

namespace {
// Source name that zvinv_dump_cache passes to ZVINV_LOG_MSG for its debug line.
constexpr const char *kLogFile = "zvinv_user";

// Each accessor returns the one instance that ZVINV_Singleton holds for its type, so every
// interface function here works on the same engine and the same two caches.
ZVINV_ENGINE &Engine() { return ZVINV_Singleton<ZVINV_ENGINE>::GetInstance(); }
LRUCache &HashCache() { return ZVINV_Singleton<LRUCache>::GetInstance(); }
FileTypeCache &TypeCache() { return ZVINV_Singleton<FileTypeCache>::GetInstance(); }
} // namespace

extern "C" {

uint32_t zvinv_init(const metadata_query_fptrs_s *fptrs)
{
    return Engine().Init(fptrs);
}

uint32_t zvinv_deinit(void)
{
    return Engine().Deinit();
}

uint32_t zvinv_get_status(void)
{
    return Engine().GetStatus();
}

uint32_t zvinv_query(metadata_input_s *metaIn, metadata_output_s *metaOut, void *userData)
{
    return Engine().Query(metaIn, metaOut, userData);
}

uint32_t zvinv_get_metrics(zvinv_metrics_s *metrics, uint32_t length, uint32_t *copied)
{
    return Engine().GetMetrics(metrics, length, copied);
}

uint32_t zvinv_reset_metrics(void)
{
    return Engine().ResetMetrics();
}

void zvinv_dump_metrics(void)
{
    Engine().DumpMetrics();
}

uint32_t zvinv_flush_cache(uint32_t cacheType)
{
    // Called only for its side effect: the engine exists before either cache is reached. The
    // returned reference is discarded. The same call opens zvinv_set_cache_capacity,
    // zvinv_dump_cache and zvinv_update_metadata.
    Engine();
    // Any cacheType other than the two known ones flushes nothing and reports INVALID_PARAMETER.
    switch (cacheType) {
    case ZVINV_CACHE_HASH: return HashCache().FlushCache();
    case ZVINV_CACHE_FILE_TYPE: return TypeCache().FlushCache();
    default: return ZVINV_STATUS_INVALID_PARAMETER;
    }
}

uint32_t zvinv_set_cache_capacity(uint32_t cacheType, uint32_t capacity)
{
    Engine();
    switch (cacheType) {
    // SetCapacity's result is not checked, so a known cache type always reports OK whatever
    // capacity is given.
    case ZVINV_CACHE_HASH: HashCache().SetCapacity(capacity); return ZVINV_STATUS_OK;
    case ZVINV_CACHE_FILE_TYPE: TypeCache().SetCapacity(capacity); return ZVINV_STATUS_OK;
    default: return ZVINV_STATUS_INVALID_PARAMETER;
    }
}

void zvinv_dump_cache(void)
{
    Engine();
    // The debug marker is logged first, then the hash cache is dumped before the file type cache.
    ZVINV_LOG_MSG(kLogFile, ZVINV_LOG_DEBUG, ">>> DumpCache");
    HashCache().DumpCache();
    TypeCache().DumpCache();
}

uint32_t zvinv_update_metadata(metadata_input_s *metaIn, metadata_output_s *metaOut)
{
    Engine();
    // The store's own status: a failed store is not reported as success.
    return HashCache().UpdateMetaData(metaIn, metaOut);
}

uint32_t zvinv_register_log_cb(zvinv_log_cb_t callback)
{
    // The logger signals success with 0. Every other result becomes INVALID_PARAMETER, so the
    // caller cannot tell different failures apart.
    return ZVINV_LOGGER::GetInstance()->RegisterLogCallback(callback) == 0 ? ZVINV_STATUS_OK
                                                                          : ZVINV_STATUS_INVALID_PARAMETER;
}

uint32_t zvinv_profiling_set_enable(bool enable)
{
    // Writes the static flag directly. Unlike the cache functions, it does not bring the engine
    // into being.
    ZVINV_Profiling::EnableProfiling = enable;
    return ZVINV_STATUS_OK;
}

uint32_t zvinv_profiling_get_enable(bool *enable)
{
    // A null out-pointer is rejected before anything is written.
    if (enable == nullptr)
        return ZVINV_STATUS_INVALID_PARAMETER;
    *enable = ZVINV_Profiling::EnableProfiling;
    return ZVINV_STATUS_OK;
}

uint32_t zvinv_db_init(void)
{
    // This function and the three below return UNSUPPORTED whatever their argument, and touch no
    // engine or cache. zvinv_db_get_enable returns that status, not a flag.
    return ZVINV_STATUS_UNSUPPORTED;
}

uint32_t zvinv_db_set_enable(bool)
{
    return ZVINV_STATUS_UNSUPPORTED;
}

uint32_t zvinv_db_get_enable(void)
{
    return ZVINV_STATUS_UNSUPPORTED;
}

uint32_t zvinv_db_get_status(void)
{
    return ZVINV_STATUS_UNSUPPORTED;
}

} // extern "C"
