/* The control of the thread-scaling benchmarks: private work with no shared state,
 * registered in the same program as the paths it is compared with. Its 8-thread /
 * 1-thread throughput says how far this machine scales at the moment of the run; a
 * shared path's scaling is read as a fraction of it. */
#ifndef ZV_BENCH_CONTROL_H
#define ZV_BENCH_CONTROL_H

#include <benchmark/benchmark.h>
#include <stdint.h>

namespace zvbench {

inline void ControlLoop(benchmark::State &state)
{
    uint64_t x = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(state.thread_index());
    for (auto _ : state) {
        for (int i = 0; i < 64; ++i) { /* about as long as a short event round */
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations());
}

/* 1, 2, 4 and 8 threads, timed by the wall clock: ->Apply(zvbench::Scaling). */
inline void Scaling(benchmark::internal::Benchmark *b)
{
    b->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
}

} // namespace zvbench

#endif
