// Read throughput of the scan io-plugins: a whole page-cached 1 GiB file read through
// cf_Seek + cf_Read in 64 KiB chunks by the AM plug-in and the on-demand plug-in, side
// by side with a plain pread loop of the same chunks. The closing lines print each
// plug-in's rate against the plain loop (goal: at least 0.95).
//
// The file is made under TMPDIR (or /tmp) and removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "amscan_ioplugin.h"
#include "kespcommon/kesp_log.h"
#include "rtscan_ioplugin.h"

namespace {

// 1 GiB is a whole number of both the 1 MiB write block and the 64 KiB chunk, so MakeFile takes
// exactly 1024 writes and each read pass exactly 16384 chunks, both ending at the file's end.
constexpr uint64_t kFileSize = 1ull << 30;
constexpr uint32_t kChunk = 64u << 10;

std::string g_file;
std::map<std::string, double> g_rates; /* bytes per second by benchmark name */

// Writes kFileSize bytes by repeating one 1 MiB patterned block. It returns false if open fails,
// any write is short or close fails; a partial file may then remain for main to unlink.
bool MakeFile(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = (char)(i * 131);
    bool ok = true;
    for (uint64_t done = 0; ok && done < kFileSize; done += block.size())
        ok = write(fd, block.data(), block.size()) == (ssize_t)block.size();
    return close(fd) == 0 && ok;
}

// Reads the whole file through a plug-in's seek and read slots, chunk by chunk.
bool ReadThrough(const KXIOPlugIn &p, char *buffer) {
    // Each chunk is read after an absolute SEEK_SET to its offset, so the plug-in's seek slot is
    // timed along with its read on every step.
    for (uint64_t at = 0; at < kFileSize; at += kChunk) {
        uint32_t count = 0;
        // Any nonzero return, or a count short of kChunk, fails the whole pass. The file is a
        // multiple of kChunk, so no chunk is legitimately short.
        if (p.cf_Seek(p.priv, (int64_t)at, nullptr, SEEK_SET) != 0 ||
            p.cf_Read(p.priv, buffer, kChunk, &count) != 0 || count != kChunk)
            return false;
    }
    return true;
}

void BM_PlainPread(benchmark::State &state) {
    int fd = open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        for (uint64_t at = 0; at < kFileSize; at += kChunk) {
            if (pread(fd, buffer.data(), kChunk, (off_t)at) != (ssize_t)kChunk) {
                state.SkipWithError("pread failed");
                break;
            }
        }
    }
    close(fd);
    // Iterations times kFileSize yields the bytes_per_second counter that CollectingReporter
    // records under this benchmark's name.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFileSize);
}

void BM_AmscanPlugin(benchmark::State &state) {
    KXIOPlugIn *p = CreateAmscanIOPlugin(g_file.c_str(), nullptr, 0, 0, -1, nullptr);
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        // The null check sits inside the loop, so a plug-in that could not be created ends the run
        // with an error.
        if (p == nullptr || !ReadThrough(*p, buffer.data())) {
            state.SkipWithError("plug-in read failed");
            break;
        }
    }
    FreeAmscanIOPlugin(p);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFileSize);
}

void BM_RtscanPlugin(benchmark::State &state) {
    zva_scan_priv priv;
    zva_rtscan_init_scan_priv(&priv, g_file.c_str(), "big.bin", -1, -1, 2, 1, 0, nullptr);
    // Copies the plug-in's slot table by value and points only the copy's priv at this run's
    // state.
    KXIOPlugIn p = zva_rtscan_local_ioplugin;
    p.priv = &priv;
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        if (!ReadThrough(p, buffer.data())) {
            state.SkipWithError("plug-in read failed");
            break;
        }
    }
    zva_rtscan_release_scan_priv(&priv);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFileSize);
}

BENCHMARK(BM_PlainPread)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AmscanPlugin)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RtscanPlugin)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            // Only runs that set bytes processed carry this counter. The map is filled before the
            // console output, so main can read it after RunSpecifiedBenchmarks returns.
            if (it != run.counters.end()) g_rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Returns the rate of the first recorded name that starts with prefix, because reported names
// carry suffixes added by options such as MinTime. It returns 0 when none was recorded.
double RateOf(const std::string &prefix) {
    for (const auto &[name, rate] : g_rates)
        if (name.rfind(prefix, 0) == 0) return rate;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Leaves only the error, critical and alert levels plus bit 0 enabled, so lower-severity log
    // calls are suppressed during the runs.
    kesp_log_mask = (1 << KESP_LOG_ERR) | (1 << KESP_LOG_CRIT) | (1 << KESP_LOG_ALERT) | 1;
    benchmark::Initialize(&argc, argv);
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/ioplugin_bench_XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own writable buffer is
    // passed.
    if (mkdtemp(&dir[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    g_file = dir + "/big.bin";
    int status = 1;
    if (!MakeFile(g_file)) {
        fprintf(stderr, "cannot make %s\n", g_file.c_str());
    } else {
        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        double plain = RateOf("BM_PlainPread");
        // The ratio lines print only when the plain loop produced a rate, which keeps the division
        // away from zero; a plug-in with no recorded rate prints 0.
        if (plain > 0) {
            printf("\nplain pread loop, 64 KiB chunks: %.0f MB/s\n", plain / 1e6);
            for (const char *name : {"BM_AmscanPlugin", "BM_RtscanPlugin"}) {
                double rate = RateOf(name);
                printf("%s: %.0f MB/s = %.3f of the plain loop (goal >= 0.95)\n", name, rate / 1e6,
                       rate / plain);
            }
        }
        status = 0;
    }
    // Clean-up runs on both outcomes; status stays 1 unless the file was made and the benchmarks
    // ran.
    unlink(g_file.c_str());
    rmdir(dir.c_str());
    benchmark::Shutdown();
    return status;
}
