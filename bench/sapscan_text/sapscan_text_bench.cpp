/* Throughput of the text toolkit over 64 MiB of text: keyword search and group matching
 * beside memchr and memmem for the same keyword, and each decoder. */
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "scanctrl_internal.h"

namespace {

const std::string &Text()
{
    static std::string text = [] {
        std::string t;
        const char *words[] = {"<div class=\"a\">", "lorem ipsum ", "<span>", "dolor sit ",
                               "amet&amp; ", "%20 ", "QUJD "};
        for (size_t i = 0; t.size() < (64u << 20); i++)
            t += words[(i * 7 + i / 3) % 7];
        t += "<script>";
        return t;
    }();
    return text;
}

void Memchr(benchmark::State &state)
{
    const std::string &t = Text();
    for (auto _ : state)
        benchmark::DoNotOptimize(memchr(t.data(), '!', t.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void Memmem(benchmark::State &state)
{
    const std::string &t = Text();
    for (auto _ : state)
        benchmark::DoNotOptimize(memmem(t.data(), t.size(), "<script", 7));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void StrSearch(benchmark::State &state)
{
    const std::string &t = Text();
    bt_str str;
    bt_str_init(&str, "<script", 7, BT_FLAG_NOCASE);
    for (auto _ : state) {
        int matched = 0;
        benchmark::DoNotOptimize(bt_str_search(&str, t.data(), static_cast<int>(t.size()), 0, &matched));
    }
    bt_str_fini(&str);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void GroupMatch(benchmark::State &state)
{
    const std::string &t = Text();
    bt_str rows[] = {{nullptr, (unsigned char *)"<script", 7, 0, 1},
                     {nullptr, (unsigned char *)"<svg", 4, 0, 2},
                     {nullptr, (unsigned char *)"<iframe", 7, 0, 3},
                     {nullptr, (unsigned char *)"javascript:", 11, 0, 4}};
    bt_gstrs g;
    bt_gstrs_init(&g, rows, 4, BT_FLAG_NOCASE);
    for (auto _ : state) {
        int hits = 0;
        int n = static_cast<int>(t.size());
        for (int at = 0; at < n; at++) {
            const bt_str *item = nullptr;
            if (bt_gstrs_match(&g, t.data() + at, n - at, 1, &item) == 0 && item != nullptr)
                hits++;
        }
        benchmark::DoNotOptimize(hits);
    }
    bt_gstrs_fini(&g);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

template <int (*Dec)(const void *, int, void *, int *, int, uint32_t)>
void Decoder(benchmark::State &state)
{
    const std::string &t = Text();
    bt_decode_init();
    std::string out(1 << 20, '\0');
    for (auto _ : state) {
        size_t at = 0;
        while (at < t.size()) {
            int room = static_cast<int>(out.size());
            int n = static_cast<int>(t.size() - at < (1u << 20) ? t.size() - at : (1u << 20));
            int used = Dec(t.data() + at, n, &out[0], &room, 0, 1);
            at += used > 0 ? static_cast<size_t>(used) : static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

}  // namespace

BENCHMARK(Memchr);
BENCHMARK(Memmem);
BENCHMARK(StrSearch);
BENCHMARK(GroupMatch);
BENCHMARK_TEMPLATE(Decoder, bt_url_decode);
BENCHMARK_TEMPLATE(Decoder, bt_html_decode);
BENCHMARK_TEMPLATE(Decoder, bt_base64_decode);
BENCHMARK_MAIN();
