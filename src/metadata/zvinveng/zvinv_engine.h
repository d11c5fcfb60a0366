/* The inventory engine: initialised with the module's two computing callbacks, it
 * reads its configuration, brings up the hash and file-type caches, routes each
 * query to the caches its wanted items need, reports their metrics and shuts them
 * down again, waiting briefly for queries still inside. It runs in its callers'
 * threads and holds no lock while a query runs. */
#ifndef ZVINV_ENGINE_H
#define ZVINV_ENGINE_H

#include <stdint.h>

#include <atomic>

#include "zvinv_lock.h"
#include "zvinveng/zvinv_types.h"

/* Deinit waits this many times this long for queries to leave. */
constexpr int kZvinvEngineDeinitMaxRetry = 10;
constexpr uint32_t kZvinvEngineDeinitRetrySleepMs = 100;

class ZVINV_ENGINE {
public:
    ZVINV_ENGINE();
    virtual ~ZVINV_ENGINE() = default;
    ZVINV_ENGINE(const ZVINV_ENGINE &) = delete;
    ZVINV_ENGINE &operator=(const ZVINV_ENGINE &) = delete;

    uint32_t Init(const metadata_query_fptrs_s *callbacks);
    bool IsInit();
    uint32_t GetStatus();
    uint32_t Query(metadata_input_s *metaIn, metadata_output_s *metaOut, void *userData);
    uint32_t GetMetrics(zvinv_metrics_s *destination, uint32_t length, uint32_t *copied);
    uint32_t ResetMetrics();
    void DumpMetrics();
    uint32_t Deinit();

private:
    ZVINV_PThread_Lock m_engineLock; /* serialises Init and Deinit */
    std::atomic<bool> m_inited{false};
    ZVINV_SpreadCounters<1> m_inFlight; /* calls inside, per thread slot */
};

#endif
