/* libkvcfg speed: path queries on a 10 000-node document, binary form against
 * XML text for the same document. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "kvcfg/kvcfg.h"

namespace {

/* Root, 100 modules and 99 parameters in each: 10 001 elements. */
constexpr int kModules = 100;
constexpr int kParams = 99;

// Module names run m0..m99 and param names p0..p98, and each param's value equals its index, so
// the expected counts follow from the loop bounds. For example, @value>=90 holds for values 90 to
// 98: that is 9 per module, 900 in all.
std::string make_xml()
{
    std::string s = "<cfg>";
    for (int m = 0; m < kModules; m++) {
        s += "<module name=\"m" + std::to_string(m) + "\">";
        for (int p = 0; p < kParams; p++)
            s += "<param name=\"p" + std::to_string(p) + "\" value=\"" + std::to_string(p) +
                 "\" option=\"rw\"/>";
        s += "</module>";
    }
    return s + "</cfg>";
}

// Opens and loads the document once, on first use, through a function-local static; every
// benchmark then queries this one handle, which stays open for the whole process. A failed open or
// load aborts, since no benchmark could give a meaningful number.
kvcfg_t *document()
{
    static kvcfg_t *cfg = [] {
        kvcfg_t *c = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
        if (c == nullptr || kvcfg_load(c, make_xml().c_str()) != 0)
            abort();
        return c;
    }();
    return cfg;
}

void query_count(benchmark::State &state, const char *path, int expect)
{
    kvcfg_t *cfg = document();
    for (auto _ : state) {
        int n = kvcfg_cnt(cfg, path);
        // Checking the count on every iteration makes a wrong match show up as an error instead of
        // as a fast time.
        if (n != expect)
            state.SkipWithError("unexpected count");
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PathSimple(benchmark::State &state)
{
    query_count(state, "module/param", kModules * kParams);
}
BENCHMARK(BM_PathSimple);

void BM_PathSimpleIndexed(benchmark::State &state)
{
    query_count(state, "module[50]/param[70]/@value", 1);
}
BENCHMARK(BM_PathSimpleIndexed);

void BM_PathPredicate(benchmark::State &state)
{
    query_count(state, "module[@name=\"m50\"]/param[@name=\"p70\"]/@value", 1);
}
BENCHMARK(BM_PathPredicate);

void BM_PathWildcard(benchmark::State &state)
{
    query_count(state, "*/*[@value>=90]", kModules * 9);
}
BENCHMARK(BM_PathWildcard);

void BM_BinarySave(benchmark::State &state)
{
    kvcfg_t *cfg = document();
    uint32_t len = 0;
    for (auto _ : state) {
        void *buf = nullptr;
        // Each call allocates a fresh buffer that is freed right away; len keeps the size from the
        // last save for the byte rate.
        if (kvcfg_xml_to_buf(cfg, &buf, &len) != 0)
            state.SkipWithError("save failed");
        free(buf);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
BENCHMARK(BM_BinarySave);

void BM_BinaryLoad(benchmark::State &state)
{
    void *buf = nullptr;
    uint32_t len = 0;
    // The binary form is made once, outside timing, from the shared document. It is then loaded
    // repeatedly into a separate handle, so the shared one is left untouched.
    if (kvcfg_xml_to_buf(document(), &buf, &len) != 0)
        abort();
    kvcfg_t *cfg = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    for (auto _ : state) {
        if (kvcfg_buf_to_xml(cfg, buf, static_cast<int>(len)) != 0)
            state.SkipWithError("load failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    kvcfg_close(cfg);
    free(buf);
}
BENCHMARK(BM_BinaryLoad);

void BM_TextPrint(benchmark::State &state)
{
    kvcfg_t *cfg = document();
    size_t len = 0;
    for (auto _ : state) {
        DOMString text = kvcfg_print(cfg);
        // A null print counts as zero bytes.
        len = text != nullptr ? strlen(text) : 0;
        ixmlFreeDOMString(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_TextPrint);

void BM_TextLoad(benchmark::State &state)
{
    // The printed text of the shared document is the input, so the text and binary loads parse the
    // same content.
    DOMString text = kvcfg_print(document());
    size_t len = strlen(text);
    kvcfg_t *cfg = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    for (auto _ : state) {
        if (kvcfg_load(cfg, text) != 0)
            state.SkipWithError("load failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    kvcfg_close(cfg);
    ixmlFreeDOMString(text);
}
BENCHMARK(BM_TextLoad);

}  // namespace

BENCHMARK_MAIN();
