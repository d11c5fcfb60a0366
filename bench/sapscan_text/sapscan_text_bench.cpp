/* Throughput of the text toolkit over 64 MiB of text: keyword search and group matching
 * beside memchr and memmem for the same keyword, and each decoder; and of the streaming
 * scan context: scan_file with a scanner that only consumes, beside plain reads of the
 * same size through the same in-memory io-plugin. */
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "sapscan_scan.h"
#include "scanctrl_internal.h"

namespace {

// Text builds its string once, on the first call, in a function-local static, so every benchmark
// shares one text and the build cost falls outside their timed loops.
const std::string &Text()
{
    static std::string text = [] {
        std::string t;
        const char *words[] = {"<div class=\"a\">", "lorem ipsum ", "<span>", "dolor sit ",
                               "amet&amp; ", "%20 ", "QUJD "};
        // Since i * 7 is a multiple of 7, the index is really (i / 3) % 7, so each word is
        // appended three times in a row before the next: i = 0, 1, 2 give word 0 and i = 3, 4, 5
        // give word 1; the loop stops once 64 MiB is reached, so it may pass that by up to one
        // word.
        for (size_t i = 0; t.size() < (64u << 20); i++)
            t += words[(i * 7 + i / 3) % 7];
        // The only "<script" sits at the very end, so memmem and the keyword search must cross the
        // whole text before they match.
        t += "<script>";
        return t;
    }();
    return text;
}

void Memchr(benchmark::State &state)
{
    const std::string &t = Text();
    // None of the words holds '!', so each call reads the whole text, giving the cost of one plain
    // pass.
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
        // The length fits in an int, since 64 MiB is far below INT_MAX; bt_str_fini must still run
        // once the loop ends.
        benchmark::DoNotOptimize(bt_str_search(&str, t.data(), static_cast<int>(t.size()), 0, &matched));
    }
    bt_str_fini(&str);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void GroupMatch(benchmark::State &state)
{
    const std::string &t = Text();
    // Each row leaves its first field null and gives the keyword, its length, a zero and a
    // distinct number from 1 to 4.
    bt_str rows[] = {{nullptr, (unsigned char *)"<script", 7, 0, 1},
                     {nullptr, (unsigned char *)"<svg", 4, 0, 2},
                     {nullptr, (unsigned char *)"<iframe", 7, 0, 3},
                     {nullptr, (unsigned char *)"javascript:", 11, 0, 4}};
    bt_gstrs g;
    bt_gstrs_init(&g, rows, 4, BT_FLAG_NOCASE);
    for (auto _ : state) {
        int hits = 0;
        int n = static_cast<int>(t.size());
        // The group is tried at every offset, so a pass costs one call per byte; a hit counts only
        // when the call returns 0 and sets item.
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

/* The text in base64 (the base64 decoder's input: on plain text it stops at once). */
const std::string &Base64Text()
{
    static std::string text = [] {
        const std::string &t = Text();
        // Base64 needs 4 output bytes for every 3 input bytes, and the extra 8 leave room for the
        // last partial group; room comes back as the written length, which the resize keeps.
        std::string out(t.size() / 3 * 4 + 8, '\0');
        int room = static_cast<int>(out.size());
        bt_base64_encode(t.data(), static_cast<int>(t.size()), &out[0], &room, 0);
        out.resize(static_cast<size_t>(room));
        return out;
    }();
    return text;
}

template <int (*Dec)(const void *, int, void *, int *, int, uint32_t), bool kBase64 = false>
void Decoder(benchmark::State &state)
{
    const std::string &t = kBase64 ? Base64Text() : Text();
    bt_decode_init();
    std::string out(1 << 20, '\0');
    for (auto _ : state) {
        size_t at = 0;
        while (at < t.size()) {
            int room = static_cast<int>(out.size());
            // Input goes in chunks of at most 1 MiB to match the output buffer, so the text, a
            // little over 64 MiB, takes 64 full chunks and one short one.
            int n = static_cast<int>(t.size() - at < (1u << 20) ? t.size() - at : (1u << 20));
            int used = Dec(t.data() + at, n, &out[0], &room, 0, 1);
            // When the decoder reports no bytes used, the whole chunk is skipped, so the loop
            // advances on every pass and cannot spin.
            at += used > 0 ? static_cast<size_t>(used) : static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void Utf7Decoder(benchmark::State &state)
{
    const std::string &t = Text();
    bt_decode_init();
    std::string out(1 << 20, '\0');
    for (auto _ : state) {
        size_t at = 0;
        uint32_t run = 0;
        while (at < t.size()) {
            int room = static_cast<int>(out.size());
            int n = static_cast<int>(t.size() - at < (1u << 20) ? t.size() - at : (1u << 20));
            // Bit 1 is set on every call, and bit 2 of the state the previous call left is carried
            // into the next, so that state crosses chunk boundaries.
            uint32_t st = run | 1;
            int used = bt_utf7_decode(t.data() + at, n, &out[0], &room, 0, &st);
            run = st & 2;
            at += used > 0 ? static_cast<size_t>(used) : static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

/* The in-memory io-plugin both file readings go through. */
struct Source {
    const std::string *text;
    size_t pos;
};

int SourceSeek(void *priv, int64_t offset, int32_t *position, int)
{
    Source *s = static_cast<Source *>(priv);
    // Only absolute seeks are made: the last argument is ignored and position reports the offset.
    s->pos = static_cast<size_t>(offset);
    if (position != nullptr)
        *position = static_cast<int32_t>(offset);
    return 0;
}

int SourceRead(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    Source *s = static_cast<Source *>(priv);
    // Copies at most what remains, so a read at the end yields count 0, which is how readers see
    // the end.
    size_t n = s->text->size() - s->pos < length ? s->text->size() - s->pos : length;
    memcpy(buffer, s->text->data() + s->pos, n);
    s->pos += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

KXIOPlugIn SourcePlugin(Source *s)
{
    KXIOPlugIn io;
    memset(&io, 0, sizeof(io));
    io.priv = s;
    io.cf_Seek = SourceSeek;
    io.cf_Read = SourceRead;
    return io;
}

// Claims the whole buffer at once by moving pos to its end, so only scan_file's own reading and
// buffering is timed.
int Consume(scan_ctx *, const unsigned char *, const unsigned char *text, long length,
            const unsigned char **pos, int)
{
    *pos = text + length;
    return 0;
}

void ScanFile(benchmark::State &state)
{
    const std::string &t = Text();
    Source s = {&t, 0};
    KXIOPlugIn io = SourcePlugin(&s);
    for (auto _ : state)
        benchmark::DoNotOptimize(scan_file(&io, "bench", 0, 0, Consume));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void PlainReads(benchmark::State &state)
{
    const std::string &t = Text();
    Source s = {&t, 0};
    KXIOPlugIn io = SourcePlugin(&s);
    char buf[4096];
    for (auto _ : state) {
        int32_t pos = 0;
        // Each pass seeks back to the start so that it reads the whole text again.
        io.cf_Seek(io.priv, 0, &pos, 0);
        uint32_t count = 0;
        uint64_t sum = 0;
        // Reading 4032 bytes at offset 64 fills buf exactly to its 4096 bytes; summing the first
        // byte of each read keeps the reads from being optimized away.
        while (io.cf_Read(io.priv, buf + 64, 4032, &count) == 0 && count > 0)
            sum += static_cast<unsigned char>(buf[64]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

}  // namespace

BENCHMARK(Memchr);
BENCHMARK(Memmem);
BENCHMARK(StrSearch);
BENCHMARK(GroupMatch);
// Decoder is instantiated once per decoder, and only the base64 instance reads the base64 text.
BENCHMARK_TEMPLATE(Decoder, bt_url_decode);
BENCHMARK_TEMPLATE(Decoder, bt_html_decode);
BENCHMARK_TEMPLATE(Decoder, bt_base64_decode, true);
BENCHMARK(Utf7Decoder);
BENCHMARK(ScanFile);
BENCHMARK(PlainReads);
BENCHMARK_MAIN();
