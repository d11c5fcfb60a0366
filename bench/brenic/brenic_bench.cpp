/* The stand-in engine's scan speed: a page-cached 256 MiB file of random bytes read
 * through an io-plugin (pread on a descriptor), once unscanned and once scanned with
 * 10 and with 1000 signatures, in the same iteration, so the figure that matters is the
 * ratio of the two (ratio_to_reads); and the cost of one clone (KXInit with a parent,
 * pattern share, KXQuit). Run with --benchmark_repetitions=5 (the default here) for the
 * median, min and max. BRENIC_BENCH_MB changes the file size. */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "brenic/brenic.h"
#include "kespcommon/kesp_ioplugin.h"

namespace {

// pos is the plugin's own offset. pread reads at it and leaves the descriptor's offset unchanged.
struct Fd {
    int fd;
    int64_t pos;
};

/* A template, so that it fits the seek slot whether its offset is signed or not. */
template <typename Offset>
int FdSeek(void *priv, Offset offset, int32_t *position, int whence)
{
    Fd *f = static_cast<Fd *>(priv);
    // Only absolute seeks to a non-negative offset are accepted; every other request returns -1.
    if (whence != SEEK_SET || (int64_t)offset < 0)
        return -1;
    f->pos = (int64_t)offset;
    *position = (int32_t)offset;
    return 0;
}

int FdRead(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    Fd *f = static_cast<Fd *>(priv);
    ssize_t n = pread(f->fd, buffer, length, f->pos);
    if (n < 0)
        return -1;
    // At end of file pread returns 0, so count becomes 0. PlainRead stops on that.
    f->pos += n;
    *count = (uint32_t)n;
    return 0;
}

struct Fixture {
    std::string dir;
    std::string file;
    int64_t bytes = 0;
    KXHANDLE engines[2] = {nullptr, nullptr}; /* 10 and 1000 signatures */

    Fixture()
    {
        const char *tmp = getenv("TMPDIR");
        // mkdtemp replaces the XXXXXX in place with a fresh, unique directory name.
        dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/brenic_bench_XXXXXX";
        if (mkdtemp(&dir[0]) == nullptr)
            abort();
        const char *mb = getenv("BRENIC_BENCH_MB");
        // The size is in MiB: 256 << 20 = 268435456 bytes.
        bytes = (int64_t)(mb != nullptr ? atoi(mb) : 256) << 20;
        file = dir + "/data";
        // The fixed seed produces the same data and the same signatures on every run.
        std::mt19937_64 random(42);
        FILE *out = fopen(file.c_str(), "wb");
        std::vector<uint64_t> block(1 << 16);
        // Each pass writes one block of 65536 words x 8 bytes = 512 KiB. A whole number of MiB is
        // always a whole number of blocks, so 256 MiB is exactly 512 writes.
        for (int64_t done = 0; done < bytes; done += (int64_t)(block.size() * 8)) {
            for (uint64_t &w : block)
                w = random();
            if (fwrite(block.data(), 8, block.size(), out) != block.size())
                abort();
        }
        if (fclose(out) != 0)
            abort();
        const int counts[2] = {10, 1000};
        for (int e = 0; e < 2; ++e) {
            std::string prefix = "b" + std::to_string(counts[e]) + ".";
            std::string text = "BRENIC-PATTERN 1\nversion 100\n";
            for (int i = 0; i < counts[e]; ++i) {
                char hex[40];
                uint64_t a = random(), b = random();
                // Each signature is 24 hex digits, 16 from a and 8 from the low half of b, so it
                // stands for 12 random bytes.
                snprintf(hex, sizeof(hex), "%016llx%08llx", (unsigned long long)a,
                         (unsigned long long)(b & 0xffffffff));
                text += std::string("sig hex:") + hex + " Bench_" + std::to_string(i) +
                        " 0 Virus 3 2\n";
            }
            // Each engine gets its own file, named by its prefix, for example b10.001.
            // KXReadVirusPattern with that prefix then loads only that engine's 10 or 1000
            // signatures.
            FILE *p = fopen((dir + "/" + prefix + "001").c_str(), "w");
            fputs(text.c_str(), p);
            fclose(p);
            if (KXInit(0, "BENCH", nullptr, &engines[e]) != 0 ||
                KXSetPatternPath(engines[e], dir.c_str()) != 0 ||
                KXReadVirusPattern(engines[e], nullptr, prefix.c_str(), nullptr) != 0)
                abort();
        }
        // This first read pulls the file into the page cache, so the timed reads and scans are
        // served from memory.
        PlainRead(); /* into the page cache */
    }

    /* Reads the whole file through the io-plugin in 64 KiB chunks. */
    int64_t PlainRead()
    {
        Fd fd{open(file.c_str(), O_RDONLY), 0};
        KXIOPlugIn io = Plugin(&fd);
        std::vector<char> buffer(65536);
        int64_t total = 0;
        int32_t position;
        // The seek goes through the plugin, the same way the engine would reach the file.
        io.cf_Seek(io.priv, 0, &position, SEEK_SET);
        for (;;) {
            uint32_t count = 0;
            if (io.cf_Read(io.priv, buffer.data(), (uint32_t)buffer.size(), &count) != 0)
                abort();
            if (count == 0)
                break;
            total += count;
        }
        close(fd.fd);
        return total;
    }

    void Scan(KXHANDLE engine)
    {
        Fd fd{open(file.c_str(), O_RDONLY), 0};
        KXIOPlugIn io = Plugin(&fd);
        RESOURCE *res = nullptr;
        if (KXOpenResource(&io, KX_RESOURCE_IOPLUGIN, 0, 0, 0, &res) != 0)
            abort();
        KXSCANTARGET target = {file.c_str(), file.c_str(), res, KX_RESOURCE_IOPLUGIN};
        if (KXScanResource(engine, &target, nullptr) != 0)
            abort();
        KXCloseResource(res);
        close(fd.fd);
    }

    // memset zeroes every slot that is not set here. &FdSeek picks the template instance whose
    // offset type matches the seek slot.
    static KXIOPlugIn Plugin(Fd *fd)
    {
        KXIOPlugIn io;
        memset(&io, 0, sizeof(io));
        io.size = KX_IOPLUGIN_ENGINE_SIZE;
        io.priv = fd;
        io.cf_Seek = &FdSeek;
        io.cf_Read = FdRead;
        return io;
    }
};

Fixture &fixture()
{
    // A function-local static: it is built on first use, with thread-safe initialisation, and
    // shared by both benchmarks.
    static Fixture f;
    return f;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

void BM_ScanVersusReads(benchmark::State &state)
{
    Fixture &f = fixture();
    // An argument of 10 selects the 10-signature engine; any other argument selects the
    // 1000-signature one.
    KXHANDLE engine = f.engines[state.range(0) == 10 ? 0 : 1];
    double scan_mbps = 0, read_mbps = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(f.PlainRead());
        auto t1 = std::chrono::steady_clock::now();
        f.Scan(engine);
        auto t2 = std::chrono::steady_clock::now();
        // With manual time only the scan counts as iteration time. The read is timed only to
        // compute the ratio.
        state.SetIterationTime(Seconds(t1, t2));
        read_mbps = (double)f.bytes / (1 << 20) / Seconds(t0, t1);
        // Example: a read that takes 0.1 s gives 2560 MBps, and a scan that takes 0.4 s gives 640
        // MBps, so ratio_to_reads is 0.25.
        scan_mbps = (double)f.bytes / (1 << 20) / Seconds(t1, t2);
    }
    state.counters["scan_MBps"] = scan_mbps;
    state.counters["read_MBps"] = read_mbps;
    state.counters["ratio_to_reads"] = scan_mbps / read_mbps;
}

void BM_CloneShareQuit(benchmark::State &state)
{
    KXHANDLE parent = fixture().engines[1];
    for (auto _ : state) {
        KXHANDLE clone = nullptr;
        // The clone takes its patterns from the 1000-signature parent instead of reading files. A
        // failure at any of the three steps aborts the run.
        if (KXInit(0, "BENCH", parent, &clone) != 0 ||
            KXReadVirusPattern(clone, parent, nullptr, nullptr) != 0 || KXQuit(clone) != 0)
            abort();
    }
}

double Min(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

} // namespace

// One iteration per repetition: a scan of the whole file is the unit, and the five repetitions
// supply the spread.
BENCHMARK(BM_ScanVersusReads)
    ->Arg(10)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneShareQuit)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

BENCHMARK_MAIN();
