/* The configured engines of scan control with the stand-in engine: 1024 distinct
 * configurations (the VM-configuration limit) each made into an engine by am_engine_new
 * (fresh engine, paging, shared patterns, callbacks, the 45 settings), timed in the same
 * iteration as 1024 bare KXInit/KXQuit pairs, so the figures that matter are the time of
 * the 1024 engines (goal: under 2 s) and its ratio to the bare pairs. The engines are
 * deleted outside the timed part. Run with --benchmark_repetitions=5 (the default here)
 * for the median, min and max. Logging is off. */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "brenic/brenic.h"
#include "kespcommon/kesp_log.h"
#include "scanctrl_internal.h"

namespace {

// Both the number of configurations built and the number of bare KXInit/KXQuit pairs timed in each
// iteration.
constexpr int kConfigurations = 1024;

// Lives for the whole process. The constructor writes a 100-signature pattern file into a new
// scratch folder and builds one config info per configuration; the destructor deletes the manager
// and the infos, removes the files and then the folder.
struct Fixture {
    std::string dir;
    am_eng_info_t *manager = nullptr;
    std::vector<scanctrl_am_config_info_t *> infos;

    Fixture()
    {
        // Logging and wildcard exclusion are turned off before anything is built.
        kesp_log_mask = 0;
        sctrl_process_wildcard_exclusion_enable = 0;
        const char *tmp = getenv("TMPDIR");
        dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/scanctrl_engine_bench_XXXXXX";
        if (mkdtemp(&dir[0]) == nullptr || chdir(dir.c_str()) != 0)
            abort();
        // A relative path, so the file lands in the scratch folder made the working folder just
        // above.
        FILE *pattern = fopen("qrd$kfm.345", "w");
        if (pattern == nullptr)
            abort();
        fputs("BRENIC-PATTERN 1\nversion 1234567\n", pattern);
        // 100 distinct signatures; i = 7 gives BENCHMARK_0007 named Bench_7.
        for (int i = 0; i < 100; i++)
            fprintf(pattern, "sig text:BENCHMARK_%04d Bench_%d 0 Virus 3 2\n", i, i);
        if (fclose(pattern) != 0)
            abort();
        manager = am_engine_manager_new(0, nullptr);
        if (manager == nullptr)
            abort();
        // Every configuration differs: flags keep the low bits of i, extract_file_count is i, and
        // decompress cycles 1..20 (i = 23 gives 4). The three switches come from bits 0, 1 and 2
        // of i, so i = 5 sets spyware and engine_value only.
        for (int i = 0; i < kConfigurations; i++) {
            kesp_am_config *c = kesp_event_new_am_config();
            c->flags = static_cast<uint32_t>(i) & 0x7FFFFu;
            c->extract_file_count = i;
            c->scanlayer_decompress = 1 + i % 20;
            c->cfg_spyware = i & 1;
            c->soDetectionEnabled = (i >> 1) & 1;
            c->engine_value = (i >> 2) & 1;
            c->extlist_Process = strdup("exe,com,dll,scr");
            c->extlist_ProcessExclude = strdup("txt,log");
            c->brenic_rule_exclusion_enabled = 1;
            char rules[64];
            snprintf(rules, sizeof(rules), "Rule_%d;Other_%d", i, i);
            c->brenic_rule_exclusion = strdup(rules);
            scanctrl_am_config_info_t *info = am_config_info_new(c);
            if (info == nullptr)
                abort();
            infos.push_back(info);
        }
    }
    ~Fixture()
    {
        am_engine_manager_delete(manager);
        for (scanctrl_am_config_info_t *info : infos)
            am_config_info_delete(info);
        unlink("pattern.info");
        unlink("qrd$kfm.345");
        // rmdir succeeds only on an empty folder, so any file left in it is reported instead of
        // failing the run.
        if (chdir("/") != 0 || rmdir(dir.c_str()) != 0)
            fprintf(stderr, "scratch folder %s left behind\n", dir.c_str());
    }
};

// A function-local static, so setup is built once on first use and torn down at exit.
Fixture &fixture()
{
    static Fixture f;
    return f;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

void BM_ConfiguredEnginesVersusBarePairs(benchmark::State &state)
{
    Fixture &f = fixture();
    double configured = 0, bare = 0;
    // Each iteration times t0..t1 for the 1024 am_engine_new calls and t1..t2 for the bare pairs;
    // only t0..t1 is given to the framework as the iteration time, since the benchmark uses manual
    // time.
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (scanctrl_am_config_info_t *info : f.infos)
            if (am_engine_new(f.manager, info) == nullptr)
                abort();
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kConfigurations; i++) {
            KXHANDLE engine = nullptr;
            if (KXInit(0, "KES", nullptr, &engine) != 0 || KXQuit(engine) != 0)
                abort();
        }
        auto t2 = std::chrono::steady_clock::now();
        state.SetIterationTime(Seconds(t0, t1));
        configured = Seconds(t0, t1);
        bare = Seconds(t1, t2);
        // The engines are deleted after t2, so their teardown falls in neither measurement. The
        // list is freed and its head nulled so the next repetition starts with no engines.
        for (GList *node = f.manager->m_enginelist; node != nullptr; node = node->next)
            am_engine_delete(static_cast<scanctrl_am_engine_t *>(node->data));
        g_list_free(f.manager->m_enginelist);
        f.manager->m_enginelist = nullptr;
    }
    // The counters hold the last iteration's values; with Iterations(1) that is the one iteration
    // of each repetition.
    state.counters["engines_1024_s"] = configured;
    state.counters["bare_pairs_1024_s"] = bare;
    // The ratio divides the two times; for example, 1.2 s for the engines over 0.3 s for the pairs
    // gives 4.
    state.counters["ratio_to_bare"] = configured / bare;
}

// Statistics over the five repetitions, reported next to the framework's own mean and median.
double Min(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(BM_ConfiguredEnginesVersusBarePairs)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
