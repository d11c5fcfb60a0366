// Wildcard matcher against glibc fnmatch(FNM_CASEFOLD) on one table of typical paths
// (60-200 bytes) and pattern lists of 10 and 100 entries. The figure to read is
// time_per_match: the time of one pattern tested against one path.
#include <benchmark/benchmark.h>

#include <fnmatch.h>

#include <random>
#include <string>
#include <vector>

#include "quenmar/quenmar.h"

namespace {

// The fixed seed makes the path and pattern tables the same on every run, so both matchers are
// timed on identical input.
constexpr unsigned kSeed = 4242u;
constexpr size_t kPathCount = 256;
constexpr size_t kMinPathLen = 60;
constexpr size_t kMaxPathLen = 200;

const char *const kDirs[] = {"var", "opt", "zv_agent", "home", "usr", "lib", "tmp", "cache",
                             "log", "data", "share", "local", "backup", "db", "www", "etc"};
const char *const kExts[] = {".txt", ".log", ".so", ".bin", ".dat", ".conf", ".gz", ".xml"};

std::vector<std::string> make_paths()
{
    std::mt19937 rng(kSeed);
    std::vector<std::string> paths;
    while (paths.size() < kPathCount) {
        std::string p;
        // The limit is drawn again at each check, so the directory part stops once it reaches a
        // fresh value between 60 and 179 bytes; the last segment can overshoot it.
        while (p.size() < kMinPathLen + rng() % (kMaxPathLen - kMinPathLen - 20)) {
            p += '/';
            // The modulus 16 equals the number of entries in kDirs, and the 8 below equals the
            // number in kExts.
            p += kDirs[rng() % 16];
            if (rng() % 3 == 0)
                p += std::to_string(rng() % 100);
        }
        p += "/File_";
        p += std::to_string(rng() % 1000);
        p += kExts[rng() % 8];
        // The file suffix adds up to 14 bytes, so a path can pass 200 after an overshoot; such
        // paths are dropped and drawn again.
        if (p.size() <= kMaxPathLen)
            paths.push_back(p);
    }
    return paths;
}

// Patterns in the shapes of exclusion and extension lists; no '[' or '\', which the
// two matchers read differently.
std::vector<std::string> make_patterns(size_t count)
{
    // Adding count to the seed gives the 10- and 100-entry lists separate random streams, while
    // each list stays the same for both matchers.
    std::mt19937 rng(kSeed + count);
    std::vector<std::string> pats;
    while (pats.size() < count) {
        const std::string d = kDirs[rng() % 16];
        const std::string e = kExts[rng() % 8];
        switch (rng() % 6) {
        case 0: pats.push_back("*" + e); break;
        case 1: pats.push_back("/" + d + "/*"); break;
        case 2: pats.push_back("*/" + d + "/*" + e); break;
        // "FILE_" differs in case from the paths' "File_", so this shape can only match under a
        // case-insensitive comparison.
        case 3: pats.push_back("*/FILE_?" + std::to_string(rng() % 10) + "*"); break;
        case 4: pats.push_back("/" + d + "/*/" + kDirs[rng() % 16] + "/*"); break;
        default: pats.push_back("*" + d + "*" + kDirs[rng() % 16] + "*" + e); break;
        }
    }
    return pats;
}

template <typename Match>
void run(benchmark::State &state, Match match)
{
    // Being static, the path table is built once and shared by every benchmark that calls run.
    static const std::vector<std::string> paths = make_paths();
    const std::vector<std::string> pats = make_patterns(static_cast<size_t>(state.range(0)));
    size_t hits = 0;
    for (auto _ : state) {
        for (const auto &path : paths)
            for (const auto &pat : pats)
                hits += match(pat.c_str(), path.c_str());
        benchmark::DoNotOptimize(hits);
    }
    const double pairs = static_cast<double>(paths.size() * pats.size());
    // One iteration tests every pattern on every path, e.g. 256 × 10 = 2560 pairs; the rate flag
    // turns pairs × iterations into pairs per second, and kInvert turns that into seconds per
    // pair.
    state.counters["time_per_match"] = benchmark::Counter(
        pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // hits grows over all iterations, so it is divided by the total number of pairs tested.
    state.counters["hit_ratio"] = static_cast<double>(hits) /
                                  (pairs * static_cast<double>(state.iterations()));
}

void BM_quenmar(benchmark::State &state)
{
    run(state, [](const char *p, const char *t) { return match_wildcard_utf8(p, t); });
}

void BM_fnmatch_casefold(benchmark::State &state)
{
    // fnmatch returns 0 on a match, so the result is mapped to 1 so that hits count the same way
    // for both matchers.
    run(state, [](const char *p, const char *t) { return fnmatch(p, t, FNM_CASEFOLD) == 0 ? 1 : 0; });
}

// The adversarial shape: many stars against a long run of one letter.
void BM_quenmar_adversarial(benchmark::State &state)
{
    // The text holds no 'b', so the pattern cannot match and the matcher must try every placement
    // of the stars before it gives up.
    const std::string text(4096, 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(match_wildcard_utf8("*a*a*a*b", text.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

void BM_fnmatch_adversarial(benchmark::State &state)
{
    const std::string text(4096, 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(fnmatch("*a*a*a*b", text.c_str(), FNM_CASEFOLD));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

} // namespace

// Each Arg is read back through state.range(0) as the length of the pattern list.
BENCHMARK(BM_quenmar)->Arg(10)->Arg(100);
BENCHMARK(BM_fnmatch_casefold)->Arg(10)->Arg(100);
BENCHMARK(BM_quenmar_adversarial);
BENCHMARK(BM_fnmatch_adversarial);

BENCHMARK_MAIN();
