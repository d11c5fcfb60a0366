// File reputation: ratings per second through the engine's handle pool.
//
// The rating client's stand-in sleeps 1 ms in every rating, so n threads can at best
// make n * 1000 ratings per second. Each benchmark runs GetFileRating from 1 to 128
// threads; a warm-up pass fills the pool first, and the run counts the handles
// created while it lasted (goal: none in steady state). The closing lines print each
// rate against the ideal (goal: at least 0.8 of it at every thread count).
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cvufeng/cvufeng_standin.h"
#include "kespcommon/kesp_log.h"
#include "varnis_engine.h"

namespace {

const unsigned char kSha1[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

struct Figures {
    double rate = 0;
    int created = 0;
};
std::mutex g_mutex;
std::map<int, Figures> g_figures;

bool RateOnce(VarnisEngine *engine)
{
    std::unique_ptr<tagCV_VR_RATE_DATA> data(new tagCV_VR_RATE_DATA());
    return engine->GetFileRating(*data, "vm-bench", kSha1, nullptr) == 1;
}

/* n threads rating at once until each made count ratings. */
void Warm(VarnisEngine *engine, int threads, int count)
{
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([engine, count] {
            for (int i = 0; i < count; ++i)
                RateOnce(engine);
        });
    for (auto &t : pool)
        t.join();
}

std::atomic<int> g_createdAtStart{0};

void BM_Ratings(benchmark::State &state)
{
    VarnisEngine *engine = VarnisEngine::GetInstance();
    if (state.thread_index() == 0) {
        Warm(engine, state.threads(), 3);
        g_createdAtStart = cvufeng_standin_created_handles();
    }
    int64_t failed = 0;
    for (auto _ : state)
        if (!RateOnce(engine))
            ++failed;
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failed));
    if (state.thread_index() == 0) {
        state.counters["new_handles"] =
            benchmark::Counter(cvufeng_standin_created_handles() - g_createdAtStart);
    }
}
BENCHMARK(BM_Ratings)
    ->ThreadRange(1, 128)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            Figures f;
            auto items = r.counters.find("items_per_second");
            if (items != r.counters.end())
                f.rate = items->second.value;
            auto created = r.counters.find("new_handles");
            if (created != r.counters.end())
                f.created = static_cast<int>(created->second.value);
            std::lock_guard<std::mutex> lock(g_mutex);
            g_figures[static_cast<int>(r.threads)] = f;
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    KESP_LOG_MASK_SET(1 << KESP_LOG_CRIT);
    cvufeng_standin_set_rate_delay_us(1000);
    VarnisEngine *engine = VarnisEngine::GetInstance();
    if (!engine->StartEngine()) {
        fprintf(stderr, "engine did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nthreads  ratings/s    ideal/s  ratio  new handles in steady state\n");
    for (const auto &entry : g_figures) {
        double ideal = entry.first * 1000.0;
        printf("%7d  %9.0f  %9.0f  %5.2f  %d\n", entry.first, entry.second.rate, ideal,
               entry.second.rate / ideal, entry.second.created);
    }
    engine->StopEngine();
    benchmark::Shutdown();
    return 0;
}
