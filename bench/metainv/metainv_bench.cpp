// Metadata inventory: hashing throughput and the cost of a cached query.
//
// 1. OpenSSL's own single-core rates for MD5, SHA-1 and SHA-256 over an in-memory
//    buffer (16 KiB updates), and the module hashing a page-cached 1 GiB file for all
//    three digests through a query event (nothing cached, so every iteration reads
//    the whole file). The bound for one pass that feeds each piece to all three
//    digests on one core is 1 / (1/r_md5 + 1/r_sha1 + 1/r_sha256); the closing lines
//    print the measured rate against it (goal: at least 0.9).
// 2. A cached hash query through the event path (MetaInvUtil::QueryMeta, one event
//    allocation and one synchronous send) against a direct zvinv_query of the same key.
//
// The 1 GiB file is made under TMPDIR (or /tmp) and removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/lock_mutex.h"
#include "kesp_utilMetaInv/metainv_util.h"
#include "kespcommon/module_mgr.h"
#include "zvinveng/zvinv_api.h"

namespace {

constexpr uint64_t kBigFileSize = 1ull << 30;
constexpr size_t kWriteBlock = 1 << 20;
// 64 MiB of constant bytes hashed in 16 KiB updates gives 4096 EVP_DigestUpdate calls per
// iteration.
constexpr size_t kRateBuffer = 64u << 20;
constexpr size_t kRateUpdate = 16384;
constexpr uint32_t kAllDigests = ZVINV_QUERY_MD5 | ZVINV_QUERY_SHA1 | ZVINV_QUERY_SHA256;
// A fixed mtime keeps the key identical between the query that stores the small file's answer and
// the cached queries that look it up.
constexpr uint64_t kMtime = 1700000000;

std::string g_big_file;
std::string g_small_file;
std::map<std::string, double> g_rates; /* bytes per second by benchmark name */
// Filled by CollectingReporter and converted to nanoseconds whatever unit the run used.
std::map<std::string, double> g_times; /* nanoseconds per iteration by benchmark name */

// Fills the file from an xorshift stream, 8 bytes per step, regenerating each 1 MiB block so
// blocks do not repeat. The last write is cut to what is left; for example, the 65536-byte small
// file is a single write of 65536 bytes. The state has to start nonzero, because xorshift maps
// zero to zero.
bool MakeFile(const std::string &path, uint64_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<unsigned char> block(kWriteBlock);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    bool ok = true;
    for (uint64_t done = 0; ok && done < size; done += block.size()) {
        // block.size() is a multiple of 8, so each 8-byte memcpy stays inside the block.
        for (size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&block[i], &x, 8);
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
        ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
    }
    return close(fd) == 0 && ok;
}

/* Reads the file once so that it sits in the page cache. */
bool Warm(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<char> buffer(kWriteBlock);
    ssize_t n;
    // Data is read and discarded; the loop ends on end of file (0) or on an error (-1).
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
    }
    close(fd);
    // True only when reading reached the end of the file.
    return n == 0;
}

uint64_t SizeOf(const std::string &path)
{
    struct stat st;
    // Returns 0 when stat fails, and that 0 then becomes the size given to the queries.
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

const EVP_MD *DigestByIndex(int64_t which)
{
    // Index 0 is MD5, 1 is SHA-1 and any other index is SHA-256, matching Arg(0), Arg(1), Arg(2)
    // and the BM_OpenSSLRate/0..2 names main looks up.
    return which == 0 ? EVP_md5() : which == 1 ? EVP_sha1() : EVP_sha256();
}

void BM_OpenSSLRate(benchmark::State &state)
{
    // Static, so the three runs share one buffer that is filled once, outside any timing.
    static std::vector<unsigned char> data(kRateBuffer, 0x5a);
    const EVP_MD *md = DigestByIndex(state.range(0));
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        for (size_t off = 0; off < data.size(); off += kRateUpdate)
            EVP_DigestUpdate(ctx, data.data() + off, kRateUpdate);
        EVP_DigestFinal_ex(ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    // The label shows which digest the argument selected.
    state.SetLabel(EVP_MD_get0_name(md));
}
BENCHMARK(BM_OpenSSLRate)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

/* One query that hashes the whole file: nothing is stored, so nothing is found. */
void BM_HashFileThroughEvent(benchmark::State &state)
{
    const uint64_t size = SizeOf(g_big_file);
    for (auto _ : state) {
        MetaInvUtil util;
        // A fresh MetaInvUtil and option per iteration means each pass starts from a new object
        // with nothing carried over.
        MetaUtilQueryOption_t q = {0, kAllDigests, 0, 0, "bench", g_big_file.c_str(), size, kMtime, 0, 0};
        util.SetQueryOption(&q);
        MetaUtilUserData_t user = {nullptr, nullptr};
        util.SetPrivateUserData(&user);
        // A pass counts only if the query succeeded and the output reports all three digests; the
        // 3 iterations read 3 GiB in all.
        if (util.QueryMeta() != 0 || (util.Output().queryFlags & kAllDigests) != kAllDigests) {
            state.SkipWithError("the hash query failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_HashFileThroughEvent)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

MetaUtilQueryOption_t SmallQuery(uint32_t operation)
{
    // The path SHA-1 flag is added on top of the three content digests, and the size is read from
    // disk at each call.
    return {0, kAllDigests | ZVINV_QUERY_PATH_SHA1, operation, 0, "bench", g_small_file.c_str(),
            SizeOf(g_small_file), kMtime, 0, 0};
}

void BM_CachedQueryEventPath(benchmark::State &state)
{
    // The option is built once, outside the loop. The lookup relies on main having stored this
    // same query's answer before the benchmarks run.
    const MetaUtilQueryOption_t q = SmallQuery(ZVINV_OP_UPDATE_CACHE);
    MetaUtilUserData_t user = {nullptr, nullptr};
    for (auto _ : state) {
        MetaInvUtil util;
        util.SetQueryOption(&q);
        util.SetPrivateUserData(&user);
        if (util.QueryMeta() != 0 || util.GetCacheExistence() != METAINV_UTIL_CACHE_EXISTS) {
            state.SkipWithError("the cached query failed");
            break;
        }
        benchmark::DoNotOptimize(util.Output().fileSHA256[0]);
    }
}
BENCHMARK(BM_CachedQueryEventPath);

void BM_CachedQueryDirect(benchmark::State &state)
{
    const MetaUtilQueryOption_t q = SmallQuery(ZVINV_OP_UPDATE_CACHE);
    MetaUtilUserData_t user = {nullptr, nullptr};
    for (auto _ : state) {
        metadata_input_s in;
        metadata_output_s out;
        memset(&in, 0, sizeof(in));
        memset(&out, 0, sizeof(out));
        // Builds the input and output records by hand from the same option, keyed on path, size
        // and mtime, so both cached benchmarks look up the same entry.
        in.version = out.version = ZVINV_RECORD_VERSION;
        in.recordSize = ZVINV_INPUT_RECORD_SIZE;
        out.recordSize = ZVINV_OUTPUT_RECORD_SIZE;
        in.vmId = q.vmId;
        in.path = q.path;
        in.size = q.size;
        in.mtime = q.mtime;
        in.fileOperation = ZVINV_KEY_PATH | ZVINV_KEY_SIZE | ZVINV_KEY_MTIME;
        in.invOperation = q.invOperation;
        in.queryFlags = q.queryFlags;
        // A cacheExistence other than 1 counts as a miss and ends the run with an error.
        if (zvinv_query(&in, &out, &user) != 0 || out.cacheExistence != 1) {
            state.SkipWithError("the direct query failed");
            break;
        }
        benchmark::DoNotOptimize(out.fileSHA256[0]);
        // The caller releases the signers array after each query; delete[] on a null pointer does
        // nothing.
        delete[] out.signers;
    }
}
BENCHMARK(BM_CachedQueryDirect);

/* Prints as the console does and keeps each run's rate and time per iteration. */
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                g_rates[run.benchmark_name()] = it->second.value;
            // GetAdjustedRealTime is in the run's own time unit. Millisecond runs are scaled by
            // 1e6 to nanoseconds, and the rest are taken as already in nanoseconds, which holds
            // for the two cached-query benchmarks that keep the default unit.
            g_times[run.benchmark_name()] = run.GetAdjustedRealTime() *
                                            (run.time_unit == benchmark::kMillisecond ? 1e6 : 1.0);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Both lookups return the first name, in the map's sorted order, that starts with prefix, because
// recorded names carry suffixes for arguments and options. They return 0 when none was recorded.
double RateOf(const std::string &prefix)
{
    for (const auto &entry : g_rates)
        if (entry.first.compare(0, prefix.size(), prefix) == 0)
            return entry.second;
    return 0;
}

double TimeOf(const std::string &prefix)
{
    for (const auto &entry : g_times)
        if (entry.first.compare(0, prefix.size(), prefix) == 0)
            return entry.second;
    return 0;
}

/* The metadata inventory module loaded and started through the module manager. */
_kesp_module *LoadModule()
{
    // The record goes into the manager's map under the manager's lock, and the lock is held across
    // loading and starting. A nullptr return tells main the module could not be used.
    _kesp_module *record = new _kesp_module();
    record->module_id = KESP_EVENT_METAINV;
    record->path = METAINV_MODULE_PATH;
    ModuleMgr *manager = ModuleMgr::GetInstance();
    ScopeLock guard(manager->Lock());
    manager->Modules()[record->module_id] = record;
    if (!manager->LoadModule(record) || !manager->StartModule(record))
        return nullptr;
    return record;
}

void UnloadModule(_kesp_module *record)
{
    ModuleMgr *manager = ModuleMgr::GetInstance();
    ScopeLock guard(manager->Lock());
    // Unloads first, then drops the map entry, then frees the record, so the map never points at
    // freed memory.
    manager->UnloadModule(record);
    manager->Modules().erase(record->module_id);
    delete record;
}

}  // namespace

int main(int argc, char **argv)
{
    // Leaves only error, critical and alert plus bit 0 enabled, so the module's lower-severity
    // logging is suppressed during timing.
    kesp_log_mask = (1 << KESP_LOG_ERR) | (1 << KESP_LOG_CRIT) | (1 << KESP_LOG_ALERT) | 1;
    benchmark::Initialize(&argc, argv);
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/metainv_bench_XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    g_big_file = dir + "/big.bin";
    g_small_file = dir + "/small.bin";
    int status = 1;
    _kesp_module *module = nullptr;
    // The big file is warmed right after it is written, so the first hashing pass already reads
    // from the page cache.
    if (!MakeFile(g_big_file, kBigFileSize) || !Warm(g_big_file) || !MakeFile(g_small_file, 65536)) {
        fprintf(stderr, "cannot make the test files in %s\n", dir.c_str());
        goto done;
    }
    module = LoadModule();
    if (module == nullptr) {
        fprintf(stderr, "cannot load %s\n", METAINV_MODULE_PATH);
        goto done;
    }
    {
        /* Store the small file's answer once; the cached benchmarks find it. */
        MetaInvUtil util;
        // The surrounding braces keep util, q and user in an inner scope, so the earlier gotos can
        // legally jump past them to done.
        MetaUtilQueryOption_t q = SmallQuery(ZVINV_OP_UPDATE_CACHE);
        util.SetQueryOption(&q);
        MetaUtilUserData_t user = {nullptr, nullptr};
        util.SetPrivateUserData(&user);
        if (util.QueryMeta() != 0) {
            fprintf(stderr, "cannot store the small file's answer\n");
            goto done;
        }
    }
    {
        CollectingReporter reporter;
        // The reporter lives only in this block; the rates and times it recorded stay in the
        // globals for the summary.
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    {
        const double mb = 1e6;
        double md5 = RateOf("BM_OpenSSLRate/0"), sha1 = RateOf("BM_OpenSSLRate/1"),
               sha256 = RateOf("BM_OpenSSLRate/2"), measured = RateOf("BM_HashFileThroughEvent");
        if (md5 > 0 && sha1 > 0 && sha256 > 0 && measured > 0) {
            // One core spends 1/r seconds per byte on each digest in turn. For example, rates of
            // 700, 1000 and 400 MB/s give 1/(1/700+1/1000+1/400) ≈ 203 MB/s as the most one pass
            // can reach.
            double bound = 1.0 / (1.0 / md5 + 1.0 / sha1 + 1.0 / sha256);
            printf("\nOpenSSL single-core rates: MD5 %.0f MB/s, SHA-1 %.0f MB/s, SHA-256 %.0f MB/s\n",
                   md5 / mb, sha1 / mb, sha256 / mb);
            printf("One-pass bound for all three digests: %.0f MB/s\n", bound / mb);
            printf("Module, 1 GiB page-cached file, all three digests: %.0f MB/s = %.3f of the bound "
                   "(goal >= 0.9)\n",
                   measured / mb, measured / bound);
        }
        double event_ns = TimeOf("BM_CachedQueryEventPath"), direct_ns = TimeOf("BM_CachedQueryDirect");
        // The overhead is the event path's time minus the direct call's, also printed as their
        // ratio.
        if (event_ns > 0 && direct_ns > 0)
            printf("Cached query: event path %.0f ns, direct zvinv_query %.0f ns, event overhead %.0f ns "
                   "(%.2fx)\n",
                   event_ns, direct_ns, event_ns - direct_ns, event_ns / direct_ns);
    }
    // status becomes 0 once the benchmarks ran, whether or not the summary lines could be printed.
    status = 0;

done:
    // Every path reaches this clean-up. The module is unloaded only if it was loaded, and the
    // unlinks simply fail for files that were never made.
    if (module != nullptr)
        UnloadModule(module);
    unlink(g_big_file.c_str());
    unlink(g_small_file.c_str());
    rmdir(dir.c_str());
    benchmark::Shutdown();
    return status;
}
