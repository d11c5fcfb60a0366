/* Compiled filter file speed: read-and-check of a 32 MiB file and writing it, each
 * beside OpenSSL's SHA-1 over the same bytes in the same run (the digest is the floor
 * of both: the goal is at least half the SHA-1 rate). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvx_filefmt.h"

using namespace zvx;

namespace {

constexpr size_t kMicroTables = 32;     /* 2 x 32 x 16416 bytes */
constexpr size_t kStrings = 8u << 20;   /* string area */
constexpr uint32_t kDenseRows = 23250;  /* one automaton of about 22.7 MiB of rows */
// Each per-state table holds kStates 4-byte entries, 120000 bytes.
constexpr int kStates = 30000;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    // One mt19937 draw fills each 4 bytes; any trailing n % 4 bytes stay zero, though every size
    // here is a multiple of 4. Fixed seeds give the same tables in every run.
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const uint32_t x = rng();
        memcpy(&v[i], &x, 4);
    }
    return v;
}

uint8_t *copy_of(const std::vector<uint8_t> &v)
{
    // Allocates at least one byte so an empty vector still yields a pointer; allocation failure
    // aborts.
    uint8_t *p = static_cast<uint8_t *>(malloc(v.empty() ? 1 : v.size()));
    if (p == nullptr)
        abort();
    if (!v.empty())
        memcpy(p, v.data(), v.size());
    return p;
}

/* The tables of one big configuration, kept as plain bytes; make() hangs fresh copies
 * in a header for one write (the writer frees them). */
struct tables {
    std::vector<uint8_t> micro = random_bytes(kMicroTables * kMicroTableSize, 1);
    std::vector<uint8_t> strings = random_bytes(kStrings, 2);
    std::vector<uint8_t> dense = random_bytes(static_cast<size_t>(kDenseRows) * 1024, 3);
    std::vector<uint8_t> per_state = random_bytes(static_cast<size_t>(kStates) * 4, 4);
    std::vector<uint8_t> onebyte = random_bytes(8192, 5);
    std::vector<uint8_t> small = random_bytes(64, 6);
    std::vector<uint8_t> class_counts = std::vector<uint8_t>(16, 0);

    filter_header *make()
    {
        // calloc leaves every field not set below at zero or null.
        filter_header *h = static_cast<filter_header *>(calloc(1, sizeof *h));
        uint8_t *pdp = static_cast<uint8_t *>(calloc(1, kPatternDirSize));
        uint8_t *kdp = static_cast<uint8_t *>(calloc(1, kPacketDirSize));
        if (h == nullptr || pdp == nullptr || kdp == nullptr)
            abort();
        const rec hr(h->bytes, kHeaderSize);
        const rec pdr(pdp, kPatternDirSize);
        hr.set_ptr(hdr::kPatternDir, pdp);
        hr.set_ptr(hdr::kPacketDir, kdp);
        hr.set_i32(hdr::kMicroCount, static_cast<int32_t>(kMicroTables));
        // Each slot gets its own copy because the writer frees them.
        hr.set_ptr(hdr::kMicroA, copy_of(micro));
        hr.set_ptr(hdr::kMicroB, copy_of(micro));
        pdr.set_i32(pd::kClassCount, 4);
        pdr.set_ptr(pd::kClassFirst, copy_of(class_counts));
        pdr.set_ptr(pd::kClassFilters, class_counts.data());
        pdr.set_ptr(pd::kClassVars, class_counts.data());
        pdr.set_ptr(pd::kOneByteA, copy_of(onebyte));
        pdr.set_ptr(pd::kOneByteB, copy_of(onebyte));
        pdr.set_ptr(pd::kStrings, copy_of(strings));
        pdr.set_i32(pd::kStringLength, static_cast<int32_t>(strings.size()));
        pdr.set_u32(pd::kAutomatonCount, 1);
        // The only automaton record, stored inside the pattern directory at pd::kAutomata.
        const rec a(pdp + pd::kAutomata, kAutomatonSize);
        a.set_i32(ac::kStates, kStates);
        a.set_u32(ac::kStates2, kStates);
        // Rows are 1024 bytes each: 23250 × 1024 = 23,808,000 bytes, about 22.7 MiB.
        a.set_u32(ac::kDenseRows, kDenseRows);
        a.set_ptr(ac::kDense, copy_of(dense));
        a.set_ptr(ac::kSparseStart, copy_of(per_state));
        a.set_ptr(ac::kFail, copy_of(per_state));
        a.set_ptr(ac::kMatchStart, copy_of(per_state));
        a.set_ptr(ac::kMatches, copy_of(small));
        a.set_ptr(ac::kEntries16, copy_of(small));
        a.set_ptr(ac::kCounterMap, copy_of(small));
        return h;
    }
};

tables &source()
{
    static tables t;
    return t;
}

std::vector<uint8_t> write_to(FILE *f)
{
    // Only the header struct itself is freed here, after the write.
    filter_header *h = source().make();
    zvc_stdout = 0;
    if (zvx_write_filters(h, f) != 0)
        abort();
    free(h);
    // ftell at the end gives the written length; rewind before reading the file back whole.
    if (fseek(f, 0, SEEK_END) != 0)
        abort();
    std::vector<uint8_t> out(static_cast<size_t>(ftell(f)));
    rewind(f);
    if (fread(out.data(), 1, out.size(), f) != out.size())
        abort();
    return out;
}

const std::vector<uint8_t> &file()
{
    static const std::vector<uint8_t> f = [] {
        // tmpfile removes itself on fclose; the bytes read back are what both the read and the
        // SHA-1 benchmarks use.
        FILE *t = tmpfile();
        if (t == nullptr)
            abort();
        std::vector<uint8_t> v = write_to(t);
        fclose(t);
        return v;
    }();
    return f;
}

void BM_ReadAndCheck(benchmark::State &state)
{
    const std::vector<uint8_t> &f = file();
    void *buf = nullptr;
    // An 8-byte-aligned buffer, allocated once and reused on every pass.
    if (posix_memalign(&buf, 8, f.size()) != 0)
        abort();
    for (auto _ : state) {
        // Restores the file bytes before every read and keeps the copy out of the measured time.
        state.PauseTiming();
        memcpy(buf, f.data(), f.size());
        state.ResumeTiming();
        if (zvx_read_filters(f.size(), buf) != 0)
            state.SkipWithError("read failed");
    }
    free(buf);
    // Counts the same file length as the SHA-1 row, so their bytes-per-second figures compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
}
BENCHMARK(BM_ReadAndCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha1SameBytes(benchmark::State &state)
{
    const std::vector<uint8_t> &f = file();
    // Fetched once outside the loop, so each pass times only the digest.
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned int n = 0;
        if (EVP_Digest(f.data(), f.size(), out, &n, md, nullptr) != 1)
            state.SkipWithError("sha1 failed");
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
}
BENCHMARK(BM_Sha1SameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Write(benchmark::State &state)
{
    // Taken from the file built once, so each write counts the same byte length.
    const size_t size = file().size();
    FILE *f = tmpfile();
    if (f == nullptr)
        abort();
    zvc_stdout = 0;
    for (auto _ : state) {
        state.PauseTiming();
        filter_header *h = source().make();
        // Each write starts at offset 0, overwriting the previous pass.
        rewind(f);
        state.ResumeTiming();
        if (zvx_write_filters(h, f) != 0)
            state.SkipWithError("write failed");
        state.PauseTiming();
        // Freeing the header struct stays outside the measured time, like building it.
        free(h);
        state.ResumeTiming();
    }
    fclose(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
