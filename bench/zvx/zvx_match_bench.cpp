/* Payload matchers and the tag automata, each beside a peer in the same run:
 * - hp_scan over 64 MiB of random bytes for patterns of 4 to 32 bytes, beside
 *   std::boyer_moore_horspool_searcher and memmem on the same data (goal: at least 0.8
 *   of the standard searcher's rate);
 * - bpreg_scan in ns per byte over the same data (goal: at most 1.5 ns), beside the
 *   byte-by-byte scan the record defines (the scanner before it learnt to skip idle
 *   bytes), memchr for a byte that does not occur, and a plain byte-sum loop: argument 0
 *   and 1 are expressions with one possible first byte, 2 one with a first class that
 *   about a quarter of random bytes wake, 3 one that every byte wakes;
 * - the automaton of 100 000 patterns (200 000 pattern bytes of 1 to 3, so many share
 *   their bytes and every state carries long merged output lists; and, as argument 1,
 *   100 000 distinct patterns of 2 or 3 bytes, 270 000 bytes) built and compiled (goal:
 *   at most 0.3 s; counters give the table size and the process's peak memory), beside
 *   the floor of writing tables of the same sizes once into fresh memory, and a
 *   reference walk of the compiled tables over 16 MiB in bytes per second.
 * Five repetitions each; median, min and max are reported. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_automaton.h"
#include "zvx_filefmt.h"
#include "zvx_search.h"
#include "zvx_search_reference.h"

namespace {

double Min(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

const std::vector<uint8_t> &data64()
{
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(64u << 20);
        std::mt19937 rng(48);
        for (size_t i = 0; i + 4 <= v.size(); i += 4) {
            const uint32_t x = rng();
            memcpy(&v[i], &x, 4);
        }
        return v;
    }();
    return d;
}

/* A pattern that does not occur: the whole buffer is searched. */
std::vector<uint8_t> pattern(size_t m)
{
    std::vector<uint8_t> p(m);
    std::mt19937 rng(static_cast<uint32_t>(m) * 7919u);
    for (auto &b : p)
        b = static_cast<uint8_t>(rng());
    return p;
}

void BM_hp_scan(benchmark::State &state)
{
    const auto &d = data64();
    std::vector<uint8_t> p = pattern(static_cast<size_t>(state.range(0)));
    uint8_t record[ZVX_HP_SIZE] = {};
    hp_prep(p.data(), static_cast<uint32_t>(p.size()), record, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(hp_scan(record, p.data(), d.data(), d.size(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_std_horspool(benchmark::State &state)
{
    const auto &d = data64();
    const std::vector<uint8_t> p = pattern(static_cast<size_t>(state.range(0)));
    const std::boyer_moore_horspool_searcher<std::vector<uint8_t>::const_iterator> s(p.begin(), p.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(std::search(d.begin(), d.end(), s));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_memmem(benchmark::State &state)
{
    const auto &d = data64();
    const std::vector<uint8_t> p = pattern(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(memmem(d.data(), d.size(), p.data(), p.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

const char *const kExpr[] = {"GET /[a-z]+\\.php\\?id=\\d+x", "\\x00\\x01[^\\d]*\\xff\\xfe", "\\w+@\\w+\\.com",
                             "\\.\\x00\\x01[^\\d]*\\xff\\xfe"};

/* The byte-by-byte scan the record defines (the scanner before it skipped idle bytes). */
long reference_scan(const uint8_t *record, uint32_t *state, const uint8_t *data, size_t count)
{
    return bpreg_scan_reference(record, state, data, count);
}

template <long (*Scan)(const uint8_t *, uint32_t *, const uint8_t *, size_t)>
void run_regex(benchmark::State &state)
{
    const auto &d = data64();
    const char *expr = kExpr[state.range(0)];
    uint8_t record[ZVX_BPREG_SIZE] = {};
    if (bpreg_compile(expr, strlen(expr), record) != 0)
        state.SkipWithError("expression refused");
    size_t matches = 0;
    for (auto _ : state) {
        uint32_t st = 0;
        size_t at = 0;
        long k;
        matches = 0;
        while (at < d.size() && (k = Scan(record, &st, d.data() + at, d.size() - at)) >= 0) {
            at += static_cast<size_t>(k) + 1;
            matches++;
        }
        benchmark::DoNotOptimize(st);
    }
    state.counters["matches"] = static_cast<double>(matches);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
    state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(d.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_bpreg_scan(benchmark::State &state) { run_regex<bpreg_scan>(state); }
void BM_bpreg_reference(benchmark::State &state) { run_regex<reference_scan>(state); }

void BM_memchr_floor(benchmark::State &state)
{
    const auto &d = data64();
    const uint8_t absent = 0; /* made absent below: memchr runs the whole buffer */
    std::vector<uint8_t> copy(d);
    std::replace(copy.begin(), copy.end(), absent, static_cast<uint8_t>(1));
    for (auto _ : state)
        benchmark::DoNotOptimize(memchr(copy.data(), absent, copy.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(copy.size()));
    state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(copy.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_byte_sum_floor(benchmark::State &state)
{
    const auto &d = data64();
    for (auto _ : state) {
        uint32_t s = 0;
        for (uint8_t b : d) {
            s = s * 31 + b;
            benchmark::DoNotOptimize(s);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

/* 100 000 patterns of 1 to 3 bytes, 200 000 bytes in all. */
std::vector<std::string> patterns100k()
{
    std::vector<std::string> v;
    std::mt19937 rng(4848);
    size_t total = 0;
    for (int k = 0; k < 100000; k++) {
        const size_t n = k < 100000 - 1 ? 1 + rng() % 3 : 200000 - total;
        std::string s(std::min<size_t>(n, 3), '\0');
        for (auto &c : s)
            c = static_cast<char>(rng());
        total += s.size();
        v.push_back(s);
    }
    return v;
}

struct built {
    uint8_t rec[zvx::kAutomatonSize] = {};
    void release()
    {
        const zvx::rec a(rec, sizeof rec);
        for (size_t off : zvx::ac::kSlots)
            free(a.ptr(off));
        memset(rec, 0, sizeof rec);
    }
};

void build(const std::vector<std::string> &pats, built &out)
{
    zvc::pattern_trie trie;
    uint8_t e[32] = {};
    for (const std::string &p : pats) {
        e[3] = static_cast<uint8_t>(p.size());
        zvc::addpattern1(&trie, reinterpret_cast<const uint8_t *>(p.data()), static_cast<int>(p.size()), e);
    }
    zvc::add_faillinks(&trie);
    zvc::optimizepattern(&trie);
    zvc::compilepattern(nullptr, &trie, out.rec);
    zvc::trie_clear(&trie);
}

/* 100 000 distinct patterns (after case folding), 30 % of 2 bytes and 70 % of 3: few
 * merged outputs. */
std::vector<std::string> distinct100k()
{
    std::vector<std::string> v;
    std::mt19937 rng(4849);
    std::vector<bool> seen(1u << 24);
    while (v.size() < 100000) {
        std::string s(v.size() % 10 < 3 ? 2 : 3, '\0');
        uint32_t key = static_cast<uint32_t>(s.size() - 2) << 23;
        for (size_t k = 0; k < s.size(); k++) {
            s[k] = static_cast<char>(rng());
            key ^= static_cast<uint32_t>(trlower[static_cast<uint8_t>(s[k])]) << (8 * k);
        }
        key &= (1u << 24) - 1;
        if (seen[key])
            continue;
        seen[key] = true;
        v.push_back(s);
    }
    return v;
}

void BM_automaton_build_100k(benchmark::State &state)
{
    const std::vector<std::string> pats = state.range(0) == 0 ? patterns100k() : distinct100k();
    size_t bytes = 0;
    for (const std::string &p : pats)
        bytes += p.size();
    state.counters["pattern_bytes"] = static_cast<double>(bytes);
    zvc_stdout = 0;
    built b;
    for (auto _ : state) {
        build(pats, b);
        state.PauseTiming();
        const zvx::rec a(b.rec, sizeof b.rec);
        state.counters["states"] = a.i32(zvx::ac::kStates);
        state.counters["dense_rows"] = a.u32(zvx::ac::kDenseRows);
        state.counters["table_MiB"] = (static_cast<double>(a.u32(zvx::ac::kDenseRows)) * 1024 +
                                       static_cast<double>(a.i32(zvx::ac::kStates)) * 12 +
                                       static_cast<double>(a.u32(zvx::ac::kBranchCount)) * 4 +
                                       static_cast<double>(a.u32(zvx::ac::kMatchTaken) + 1) * 48) /
                                      (1 << 20);
        b.release();
        state.ResumeTiming();
    }
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0)
        state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}

/* The floor of the build: tables of the sizes the build writes (dense rows, match
 * entries), taken fresh from the allocator with the same huge-page request and written
 * once. The sizes come from one build made before timing. */
void BM_automaton_tables_floor(benchmark::State &state)
{
    const std::vector<std::string> pats = state.range(0) == 0 ? patterns100k() : distinct100k();
    zvc_stdout = 0;
    built b;
    build(pats, b);
    const zvx::rec a(b.rec, sizeof b.rec);
    const size_t sizes[2] = {static_cast<size_t>(a.u32(zvx::ac::kDenseRows)) * 1024,
                             (static_cast<size_t>(a.u32(zvx::ac::kMatchTaken)) + 1) * zvx::ac::kMatchSize};
    b.release();
    for (auto _ : state) {
        for (size_t size : sizes) {
            uint8_t *p = static_cast<uint8_t *>(calloc(size, 1));
            if (p == nullptr) {
                state.SkipWithError("no memory");
                return;
            }
            const uintptr_t huge = 2u << 20;
            const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
            const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + size) & ~(huge - 1);
            if (to > from)
                (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
            memset(p, 0x5a, size);
            benchmark::DoNotOptimize(p);
            state.PauseTiming();
            free(p);
            state.ResumeTiming();
        }
    }
    state.counters["table_MiB"] = static_cast<double>(sizes[0] + sizes[1]) / (1 << 20);
}

/* The reference walk: dense rows, sparse lists with fail words, match runs. */
size_t walk(const uint8_t *rec, const uint8_t *data, size_t n)
{
    const zvx::rec a(const_cast<uint8_t *>(rec), zvx::kAutomatonSize);
    const uint32_t dense = a.u32(zvx::ac::kDenseRows);
    const uint8_t *rows = a.ptr(zvx::ac::kDense);
    const uint8_t *starts = a.ptr(zvx::ac::kSparseStart);
    const uint8_t *list = a.ptr(zvx::ac::kBranches);
    const uint8_t *fails = a.ptr(zvx::ac::kFail);
    const uint8_t *mstart = a.ptr(zvx::ac::kMatchStart);
    const uint8_t *matches = a.ptr(zvx::ac::kMatches);
    size_t found = 0;
    uint32_t s = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t x = data[i];
        uint32_t code;
        for (;;) {
            if (s < dense) {
                code = zvx::ld32(rows + (static_cast<size_t>(s) * 256 + x) * 4);
                s = code >> 2;
                break;
            }
            uint32_t k = zvx::ld32(starts + 4 * s), w;
            const uint8_t lx = trlower[x];
            while ((w = zvx::ld32(list + 4 * k)) != 256 && (w & 0xff) != lx)
                k++;
            if (w != 256) {
                code = (w >> 12) & 1;
                s = w >> 14;
                break;
            }
            s = zvx::ld32(fails + 4 * s) >> 1;
        }
        if (code & 1)
            for (uint32_t k = zvx::ld32(mstart + 4 * s);; k++) {
                found++;
                if (zvx::ld32(matches + static_cast<size_t>(k) * 32 + 24) & zvc::kRunLast)
                    break;
            }
    }
    return found;
}

void BM_walker(benchmark::State &state)
{
    const auto &d = data64();
    const size_t n = 16u << 20;
    zvc_stdout = 0;
    std::vector<std::string> pats;
    if (state.range(0) == 0) {
        pats = patterns100k();
    } else {
        std::mt19937 rng(77); /* 2000 longer patterns: sparse tails */
        for (int k = 0; k < 2000; k++) {
            std::string s(4 + rng() % 12, '\0');
            for (auto &c : s)
                c = static_cast<char>(rng());
            pats.push_back(s);
        }
    }
    built b;
    build(pats, b);
    size_t found = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(found = walk(b.rec, d.data(), n));
    state.counters["matches"] = static_cast<double>(found);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
    b.release();
}

#define REPS Repetitions(5)->ComputeStatistics("min", Min)->ComputeStatistics("max", Max)->ReportAggregatesOnly(true)

BENCHMARK(BM_hp_scan)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->REPS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_horspool)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->REPS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memmem)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->REPS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bpreg_scan)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->REPS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bpreg_reference)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->REPS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memchr_floor)->REPS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_byte_sum_floor)->REPS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_automaton_build_100k)->Arg(0)->Arg(1)->REPS->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_automaton_tables_floor)->Arg(0)->Arg(1)->REPS->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_walker)->Arg(0)->Arg(1)->REPS->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
