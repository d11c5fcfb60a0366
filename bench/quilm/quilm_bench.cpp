/* Cost of the engine's query slot over a direct call of the handler library's
 * QuilmQuery, side by side in one run, with debug logging off (the default mask).
 * Goal: the slot adds under 50 ns per call. The stand-in handler library records no
 * calls here (its recording is switched off), so both loops do the same work inside it. */
#include <benchmark/benchmark.h>

#include "kesp_quilm/kesp_quilm.h"
#include "kespcommon/kesp_log.h"

namespace {

const uint8_t kDigest[20] = {0x11, 0x22, 0x33};

void Setup()
{
    KESP_LOG_MASK_SET(KESP_LOG_DEFAULT_MASK);
    quilm_standin_reset();
    quilm_standin_set_recording(0);
}

void BM_DirectQuilmQuery(benchmark::State &state)
{
    Setup();
    for (auto _ : state) {
        uint8_t *result = nullptr;
        uint32_t length = 0;
        void *bucket = nullptr;
        int32_t rc = QuilmQuery(nullptr, KX_QUILM_QUERY_SHA1, kDigest, sizeof(kDigest), &result,
                                &length, KX_QUILM_TIMEOUT_MS, &bucket);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_DirectQuilmQuery);

void BM_QuerySlot(benchmark::State &state)
{
    Setup();
    KX_QUILM_HANDLE handle{};
    handle.qh_Size = sizeof(handle);
    handle.qh_Query = quilm_query_crc;
    KX_QUILM_HANDLE *volatile through = &handle; /* called as the engine calls it */
    for (auto _ : state) {
        uint8_t *result = nullptr;
        uint32_t length = 0;
        void *bucket = nullptr;
        int32_t rc = through->qh_Query(through, KX_QUILM_QUERY_SHA1, kDigest, sizeof(kDigest),
                                       &result, &length, KX_QUILM_TIMEOUT_MS, &bucket);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_QuerySlot);

} // namespace

BENCHMARK_MAIN();
