/* Cost of the log pipeline.
 * - Producer: one KESP_LOG call from 1 and 8 threads, suppressed by the mask and emitted
 *   (made and queued, or dropped at the bound) while the log thread runs.
 * - Consumer: the log thread draining a filled queue into a file, next to a plain fwrite
 *   loop of the same preformatted lines into a file.
 * - Burst: drops when 8 threads log at full speed against the default queue bound.
 * The echo of every line to standard output goes to /dev/null here (the C stream only;
 * the report still reaches the terminal). */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"

namespace fs = std::filesystem;

namespace {

/* A message of typical length, framed as the components frame theirs. */
#define BENCH_TEXT "scan request vm=%s path=/export/home/user/documents/report-%d.pdf size=%d"
const int kDrainLines = 200000;
const int kBurstPerThread = 50000;

std::string g_dir;
FILE *g_null_out = nullptr;

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char templ[] = "/tmp/kesp_log_bench.XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    g_dir = templ;
    if (chdir(g_dir.c_str()) != 0) {
        perror("chdir");
        exit(1);
    }
    /* Lines echoed by the pipeline go to /dev/null; std::cout keeps the terminal. */
    g_null_out = fopen("/dev/null", "w");
    if (g_null_out != nullptr)
        stdout = g_null_out;
    kesp_log_key_init();
    KESPPrefix::GetInstance();
}

void clear_logs()
{
    for (const auto &e : fs::directory_iterator(g_dir))
        fs::remove(e.path());
}

void start_pipeline()
{
    g_free(kesp_log_path);
    kesp_log_path = g_strdup(g_dir.c_str());
    kesp_log_init();
}

void stop_pipeline()
{
    kesp_log_fini();
    g_log_set_default_handler(g_log_default_handler, nullptr);
    if (kesp_log_queue != nullptr) {
        gpointer item;
        while ((item = g_async_queue_try_pop(kesp_log_queue)) != nullptr)
            kesp_log_message_delete(static_cast<kesp_log_message *>(item));
    }
}

/* ---- producer */

void BM_LogSuppressed(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        setup_once();
        kesp_log_mask = 0x1f; /* severity 7 off */
    }
    int i = 0;
    for (auto _ : state) {
        KESP_LOG(KESP_LOG_DEBUG, BENCH_TEXT, "0000-0000-0000", i, i);
        benchmark::ClobberMemory(); /* the mask is read again every call */
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogSuppressed)->Threads(1)->Threads(8)->UseRealTime();

std::atomic<int> g_drops_at_start{0};

void BM_LogEmitted(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        setup_once();
        clear_logs();
        kesp_log_mask = 0xff;
        kesp_log_queue_size = KESP_LOG_DEFAULT_QUEUE_SIZE;
        start_pipeline();
        g_drops_at_start = q_drop_len;
    }
    kesp_log_set_uuid("0000-0000-0000");
    int i = 0;
    for (auto _ : state) {
        KESP_LOG(KESP_LOG_ERR, BENCH_TEXT, "0000-0000-0000", i, i);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        stop_pipeline();
        clear_logs();
        state.counters["dropped_pct"] = benchmark::Counter(
            100.0 * (q_drop_len - g_drops_at_start) /
            (static_cast<double>(state.iterations()) * state.threads()));
    }
}
BENCHMARK(BM_LogEmitted)->Threads(1)->Threads(8)->UseRealTime();

/* ---- consumer, next to plain fwrite of the same lines */

std::vector<std::string> preformatted_lines(int count)
{
    std::vector<std::string> lines;
    lines.reserve(count);
    char *buf = nullptr;
    size_t size = 0;
    kesp_log_set_uuid("0000-0000-0000");
    for (int i = 0; i < count; ++i) {
        char text[256];
        snprintf(text, sizeof(text), "[zv_am/3] | " BENCH_TEXT " | bench_log.cpp:1:bench",
                 "0000-0000-0000", i, i);
        kesp_log_message *m = kesp_log_message_new(nullptr, G_LOG_LEVEL_MESSAGE, text);
        FILE *mem = open_memstream(&buf, &size);
        kesp_log_format_log(mem, m, 0, nullptr);
        fclose(mem);
        lines.emplace_back(buf, size);
        free(buf);
        buf = nullptr;
        kesp_log_message_delete(m);
    }
    return lines;
}

void BM_ConsumerLogThread(benchmark::State &state)
{
    setup_once();
    kesp_log_mask = 0xff;
    kesp_log_set_uuid("0000-0000-0000");
    const size_t bytes_per_round = [] {
        size_t total = 0;
        for (const auto &l : preformatted_lines(kDrainLines))
            total += l.size();
        return total;
    }();
    for (auto _ : state) {
        state.PauseTiming();
        clear_logs();
        /* Fill the queue while no log thread runs; then time the thread draining it. */
        kesp_log_queue_size = kDrainLines + 1;
        if (kesp_log_queue == nullptr)
            kesp_log_queue = g_async_queue_new();
        for (int i = 0; i < kDrainLines; ++i) {
            char text[256];
            snprintf(text, sizeof(text), "[zv_am/3] | " BENCH_TEXT " | bench_log.cpp:1:bench",
                     "0000-0000-0000", i, i);
            kesp_log_handler(nullptr, G_LOG_LEVEL_MESSAGE, text, nullptr);
        }
        state.ResumeTiming();
        start_pipeline();
        stop_pipeline(); /* returns once the last batch is written and the file closed */
    }
    state.SetItemsProcessed(state.iterations() * kDrainLines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_round));
    clear_logs();
    kesp_log_queue_size = KESP_LOG_DEFAULT_QUEUE_SIZE;
}
BENCHMARK(BM_ConsumerLogThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConsumerPlainFwrite(benchmark::State &state)
{
    setup_once();
    const std::vector<std::string> lines = preformatted_lines(kDrainLines);
    size_t bytes_per_round = 0;
    for (const auto &l : lines)
        bytes_per_round += l.size();
    const std::string path = g_dir + "/plain.log";
    for (auto _ : state) {
        state.PauseTiming();
        clear_logs();
        state.ResumeTiming();
        FILE *f = fopen(path.c_str(), "a");
        for (const auto &l : lines)
            fwrite(l.data(), 1, l.size(), f);
        fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * kDrainLines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_round));
    clear_logs();
}
BENCHMARK(BM_ConsumerPlainFwrite)->Unit(benchmark::kMillisecond)->UseRealTime();

/* ---- burst */

void BM_Burst8Threads(benchmark::State &state)
{
    setup_once();
    kesp_log_mask = 0xff;
    kesp_log_queue_size = KESP_LOG_DEFAULT_QUEUE_SIZE;
    const int threads = 8;
    int64_t sent = 0, dropped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        clear_logs();
        start_pipeline();
        int drops0 = q_drop_len;
        state.ResumeTiming();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([] {
                kesp_log_set_uuid("0000-0000-0000");
                for (int i = 0; i < kBurstPerThread; ++i)
                    KESP_LOG(KESP_LOG_ERR, BENCH_TEXT, "0000-0000-0000", i, i);
            });
        for (auto &w : workers)
            w.join();
        state.PauseTiming();
        stop_pipeline();
        sent += int64_t(threads) * kBurstPerThread;
        dropped += q_drop_len - drops0;
        state.ResumeTiming();
    }
    clear_logs();
    state.counters["sent"] = benchmark::Counter(double(sent));
    state.counters["dropped"] = benchmark::Counter(double(dropped));
    state.counters["dropped_pct"] = benchmark::Counter(sent ? 100.0 * dropped / sent : 0.0);
}
BENCHMARK(BM_Burst8Threads)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_dir.empty()) {
        std::error_code ec;
        fs::remove_all(g_dir, ec);
    }
    return 0;
}
