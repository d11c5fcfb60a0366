// The exclusion test of scan control (file_in_exclude_table) against a bare loop of
// match_wildcard_utf8 over the same patterns and names, side by side. Every list holds
// 1000 plain and 1000 wildcard entries; the extension lists are patterns (engine_value
// 3); no entry excludes the files, so every list is walked to its end (the scan folder
// and the included extension that let the files through are the last plain entries).
// The figure to read is time_per_file; the goal is an exclusion test of at most 1.3 times
// the bare loop.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "quenmar/quenmar.h"
#include "scanctrl_internal.h"

namespace {

constexpr int kPlain = 1000;
constexpr int kWildcard = 1000;
constexpr int kFiles = 64;
const char kProcess[] = "/usr/local/sbin/application_server";

struct Lists {
    std::vector<std::string> scan_dirs, dirs, files, ext_exclude, ext_block, ext_process, procs;
};

std::string Join(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

Lists MakeLists()
{
    Lists l;
    for (int k = 0; k < kPlain; k++) {
        const std::string n = std::to_string(k);
        l.scan_dirs.push_back(k + 1 < kPlain ? "/scan/area" + n : "/srv");
        l.dirs.push_back("/excluded/area" + n + "/sub");
        l.files.push_back("/srv/excluded/area" + n + "/file_" + n + ".dat");
        l.ext_exclude.push_back("e" + n);
        l.ext_block.push_back("b" + n);
        l.ext_process.push_back(k + 1 < kPlain ? "p" + n : "dat");
        l.procs.push_back("/usr/bin/tool" + n);
    }
    for (int k = 0; k < kWildcard; k++) {
        const std::string n = std::to_string(k);
        l.scan_dirs.insert(l.scan_dirs.begin() + k, "/scan/*" + n);
        l.dirs.push_back("*/excluded" + n + "/*");
        l.files.push_back("file_?" + n + "x*.tmp");
        l.ext_exclude.push_back("*x" + n + "?");
        l.ext_block.push_back("?y" + n + "*");
        l.ext_process.insert(l.ext_process.begin() + k, "*q" + n);
        l.procs.push_back("/opt/*/bin" + n + "/*");
    }
    return l;
}

std::vector<std::string> MakeTargets()
{
    const char *const dirs[] = {"cache", "data", "log", "spool", "www", "backup", "db", "tmp"};
    std::vector<std::string> targets;
    for (int i = 0; i < kFiles; i++)
        targets.push_back(std::string("/srv/app") + std::to_string(i % 8) + "/" + dirs[i % 8] +
                          "/var/lib/objects/" + dirs[(i / 8) % 8] + "/file_" + std::to_string(i) +
                          ".dat");
    return targets;
}

scanctrl_am_config_info_t *MakeInfo(const Lists &l)
{
    sctrl_process_wildcard_exclusion_enable = 0;
    sctrl_sap_enable = 0;
    kesp_am_config *config = kesp_event_new_am_config();
    config->scan_dir_list = strdup(Join(l.scan_dirs).c_str());
    config->exception_dir_list = strdup(Join(l.dirs).c_str());
    config->exception_file_list = strdup(Join(l.files).c_str());
    config->extlist_ProcessExclude = strdup(Join(l.ext_exclude).c_str());
    config->extlist_ProcessBlock = strdup(Join(l.ext_block).c_str());
    config->extlist_Process = strdup(Join(l.ext_process).c_str());
    config->engine_value = 3;
    scanctrl_am_config_info_t *info = am_config_info_new(config);
    for (const std::string &p : l.procs)
        am_config_strv_append(&info->exception_proc_list_array_wildcard,
                              &info->exception_proc_list_array_wildcard_count, p.c_str());
    return info;
}

void PerFile(benchmark::State &state)
{
    state.counters["time_per_file"] = benchmark::Counter(
        kFiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_file_in_exclude_table(benchmark::State &state)
{
    const Lists lists = MakeLists();
    scanctrl_am_config_info_t *info = MakeInfo(lists);
    std::vector<kesp_scan_result *> results;
    for (const std::string &target : MakeTargets()) {
        kesp_scan_result *r = kesp_event_new_scan_result();
        r->target = strdup(target.c_str());
        r->proc_img_path = strdup(kProcess);
        results.push_back(r);
    }
    int excluded = 0;
    for (auto _ : state) {
        for (kesp_scan_result *r : results)
            excluded += file_in_exclude_table(nullptr, info, r) != 0;
        benchmark::DoNotOptimize(excluded);
    }
    if (excluded != 0)
        state.SkipWithError("a file was excluded: the lists are not walked to their end");
    PerFile(state);
    for (kesp_scan_result *r : results)
        kesp_event_free_scan_result(r);
    am_config_info_delete(info);
}

void BM_bare_matching_loop(benchmark::State &state)
{
    const Lists l = MakeLists();
    struct Names {
        std::string folder, file, ext;
    };
    std::vector<Names> names;
    for (const std::string &target : MakeTargets()) {
        size_t slash = target.rfind('/');
        size_t dot = target.rfind('.');
        names.push_back({target.substr(0, slash) + "/", target.substr(slash + 1),
                         target.substr(dot + 1)});
    }
    int hits = 0;
    auto walk = [&hits](const std::vector<std::string> &patterns, const std::string &text) {
        for (const std::string &p : patterns) {
            if (match_wildcard_utf8(p.c_str(), text.c_str()) == 1) {
                hits++;
                return;
            }
        }
    };
    for (auto _ : state) {
        for (const Names &n : names) {
            walk(l.ext_exclude, n.ext);
            walk(l.ext_block, n.ext);
            walk(l.dirs, n.folder);
            walk(l.files, n.file);
            walk(l.procs, kProcess);
            walk(l.ext_process, n.ext);
        }
        benchmark::DoNotOptimize(hits);
    }
    PerFile(state);
}

}  // namespace

BENCHMARK(BM_file_in_exclude_table)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bare_matching_loop)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

/* List items are interned in GLib's process-wide quark table, whose old blocks GLib drops
 * by design as the table grows; a sanitized build's leak check would report them. */
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions(void)
{
    return "leak:libglib-2.0.so\n";
}
