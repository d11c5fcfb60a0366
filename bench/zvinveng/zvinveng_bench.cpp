// Inventory engine: cached hash queries per second at 4096 entries from 1 and 8
// threads, beside an unlocked std::map lookup of the same keys that copies the same
// digests. The figure to read is items_per_second.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "zvinveng/zvinv_api.h"
#include "zv_bench_control.h"

namespace {

constexpr size_t kEntries = 4096;
// Both digests are requested; FillHashes answers only these bits, and the map lookup sets
// queryFlags to this value so both loops produce the same answer.
constexpr uint32_t kWanted = ZVINV_QUERY_SHA1 | ZVINV_QUERY_SHA256;
// Path, size and mtime form the key, the same triple the std::map below uses, so both benchmarks
// look files up by one identity.
constexpr uint32_t kKeyFields = ZVINV_KEY_PATH | ZVINV_KEY_SIZE | ZVINV_KEY_MTIME;

struct FileId {
    std::string path;
    uint64_t size;
    uint64_t mtime;
};

const std::vector<FileId> &Files()
{
    // Built once on first call and shared by every thread and both benchmarks. Paths spread over
    // 64 directories through i % 64, and size and mtime grow with i, so every triple is distinct;
    // for example i = 65 gives dir01/sub/file_00065.bin with size 4161.
    static const std::vector<FileId> files = [] {
        std::vector<FileId> v;
        char buf[128];
        for (size_t i = 0; i < kEntries; ++i) {
            snprintf(buf, sizeof(buf), "/var/opt/zv_agent/data/dir%02zu/sub/file_%05zu.bin", i % 64, i);
            v.push_back({buf, 4096 + i, 1700000000ull + i});
        }
        return v;
    }();
    return files;
}

// The record borrows f.path's characters, so it stays usable only while f lives; entries of
// Files() live for the whole process.
metadata_input_s InputFor(const FileId &f, uint32_t invOp)
{
    metadata_input_s in;
    memset(&in, 0, sizeof(in));
    in.version = ZVINV_RECORD_VERSION;
    in.recordSize = ZVINV_INPUT_RECORD_SIZE;
    in.vmId = "0000-0000-0000";
    in.path = f.path.c_str();
    in.size = f.size;
    in.mtime = f.mtime;
    in.fileOperation = kKeyFields;
    in.invOperation = invOp;
    in.queryFlags = kWanted;
    return in;
}

int32_t FillHashes(metadata_input_s *in, metadata_output_s *out, void *)
{
    // Bits requested, not yet answered, and within kWanted. The fixed 0xa1 and 0xb2 bytes match
    // what Plain() stores, so both benchmarks copy identical digests.
    const uint32_t want = in->queryFlags & ~out->queryFlags & kWanted;
    memset(out->fileSHA1, 0xa1, sizeof(out->fileSHA1));
    memset(out->fileSHA256, 0xb2, sizeof(out->fileSHA256));
    out->queryFlags |= want;
    return 0;
}

int32_t FillType(metadata_input_s *, metadata_output_s *out, void *)
{
    // Marks the file type as answered without filling any data.
    out->queryFlags |= ZVINV_QUERY_FILE_TYPE;
    return 0;
}

void QuietLog(uint32_t, uint32_t, const char *, const char *, const char *, uint32_t) {}

void PrepareEngine()
{
    static std::once_flag once;
    // call_once keeps threads that start together from initialising twice. Every entry is then
    // queried with UPDATE_CACHE so the timed queries find a filled cache; if zvinv_init fails,
    // nothing is cached.
    std::call_once(once, [] {
        zvinv_register_log_cb(&QuietLog);
        metadata_query_fptrs_s fptrs = {&FillHashes, &FillType};
        if (zvinv_init(&fptrs) != ZVINV_STATUS_OK)
            return;
        for (const FileId &f : Files()) {
            metadata_input_s in = InputFor(f, ZVINV_OP_UPDATE_CACHE);
            metadata_output_s out;
            memset(&out, 0, sizeof(out));
            zvinv_query(&in, &out, nullptr);
        }
    });
}

void BM_engine_cached_query(benchmark::State &state)
{
    PrepareEngine();
    const auto &files = Files();
    std::vector<metadata_input_s> inputs;
    for (const FileId &f : files)
        inputs.push_back(InputFor(f, ZVINV_OP_UPDATE_CACHE));
    // Each thread starts 997 entries further on, and the step of 7 is coprime with 4096, so i %
    // kEntries visits every entry before repeating; thread 1 reads 997, 1004, 1011 and so on.
    size_t i = static_cast<size_t>(state.thread_index()) * 997;
    size_t misses = 0;
    for (auto _ : state) {
        metadata_output_s out;
        memset(&out, 0, sizeof(out));
        zvinv_query(&inputs[i % kEntries], &out, nullptr);
        // Counts queries whose cacheExistence is not 1; a nonzero figure means the timed loop did
        // not measure pure cache hits.
        misses += out.cacheExistence == 1 ? 0 : 1;
        benchmark::DoNotOptimize(out.fileSHA1[0]);
        i += 7;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["misses"] = static_cast<double>(misses);
}

struct MapEntry {
    uint8_t sha1[20];
    uint8_t sha256[32];
};

using PlainMap = std::map<std::tuple<std::string, uint64_t, uint64_t>, MapEntry>;

const PlainMap &Plain()
{
    // Holds the same 0xa1 and 0xb2 digest bytes as FillHashes, built once and only read
    // afterwards.
    static const PlainMap map = [] {
        PlainMap m;
        for (const FileId &f : Files()) {
            MapEntry e;
            memset(e.sha1, 0xa1, sizeof(e.sha1));
            memset(e.sha256, 0xb2, sizeof(e.sha256));
            m.emplace(std::make_tuple(f.path, f.size, f.mtime), e);
        }
        return m;
    }();
    return map;
}

void BM_std_map_lookup(benchmark::State &state)
{
    const PlainMap &map = Plain();
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> keys;
    for (const FileId &f : Files())
        keys.emplace_back(f.path, f.size, f.mtime);
    // Same start and stride as the engine loop, so both walk the keys in the same order.
    size_t i = static_cast<size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        metadata_output_s out;
        // Zeroed each pass, as in the engine loop, so both pay the same setup cost per item.
        memset(&out, 0, sizeof(out));
        auto it = map.find(keys[i % kEntries]);
        if (it != map.end()) {
            memcpy(out.fileSHA1, it->second.sha1, sizeof(out.fileSHA1));
            memcpy(out.fileSHA256, it->second.sha256, sizeof(out.fileSHA256));
            out.queryFlags = kWanted;
        }
        benchmark::DoNotOptimize(out.fileSHA1[0]);
        i += 7;
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Both benchmarks and the control loop get the same zvbench::Scaling settings, so their rows line
// up.
BENCHMARK(BM_engine_cached_query)->Apply(zvbench::Scaling);
BENCHMARK(BM_std_map_lookup)->Apply(zvbench::Scaling);

BENCHMARK(zvbench::ControlLoop)->Apply(zvbench::Scaling);

BENCHMARK_MAIN();
