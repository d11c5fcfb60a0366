/* Scan caches at their default capacity of 100 000 entries: lookups that hit (also with
 * a statistics record bound, as in the daemon, and with every thread hitting the same
 * entries) and that miss, and adds to a full cache (each evicts one entry), on 1, 2, 4
 * and 8 threads, beside a plain SHA-256 of the same key material (file name, policy
 * id, ctime, mtime, size, the VM identity digest), which every lookup and add computes
 * once. */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "kespcommon/kesp_ioplugin.h"
#include "kespcommon/scancache.h"
#include "zv_bench_control.h"

namespace {

const uint32_t kEntries = SCANCACHE_DEFAULT_CAPACITY;
const char kVm[] = "bench-vm";
const uint32_t kTenant = 1;
const uint32_t kPolicy = 2;
const uint32_t kBlobSize = 16;

kesp_file_attr_basic BenchAttr()
{
    kesp_file_attr_basic attr;
    memset(&attr, 0, sizeof(attr));
    attr.type = KESP_FILE_ATTR_BASIC;
    attr.body_size = KESP_FILE_ATTR_BASIC_BODY;
    attr.ctime = 1700000000000000000ull;
    attr.mtime = 1700000000000000000ull;
    attr.size = 123456;
    attr.usn = 1;
    return attr;
}

std::string Name(const char *kind, uint32_t i)
{
    char text[96];
    snprintf(text, sizeof(text), "/var/lib/application/data/%s/file-%08u.bin", kind, i);
    return text;
}

struct Fixture {
    std::vector<std::string> present;
    std::vector<std::string> absent;

    Fixture()
    {
        scancache_vm_cfg_set(kVm, SCANCACHE_AM, kPolicy, kTenant, "bench-id");
        scancache_policy_set(kTenant, kPolicy, 3600, 0, nullptr, nullptr);
        kesp_file_attr_basic attr = BenchAttr();
        for (uint32_t i = 0; i < kEntries; i++) {
            present.push_back(Name("present", i));
            absent.push_back(Name("absent", i));
            scancache_add(kVm, SCANCACHE_AM, present.back().c_str(), 1 + i % 500, &attr, nullptr,
                          0, calloc(1, kBlobSize), kBlobSize);
        }
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_Sha256OfKeyMaterial(benchmark::State &state)
{
    const Fixture &f = fixture();
    kesp_file_attr_basic attr = BenchAttr();
    unsigned char vm_digest[32] = {7};
    uint32_t i = (uint32_t)state.thread_index() * 7919u;
    std::vector<unsigned char> material;
    /* As the caches hash: SHA-256 fetched once, one context per thread. */
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        const std::string &name = f.present[i++ % kEntries];
        material.assign(name.begin(), name.end());
        uint32_t policy = kPolicy;
        material.insert(material.end(), (unsigned char *)&policy, (unsigned char *)(&policy + 1));
        for (const uint64_t *field : {&attr.ctime, &attr.mtime, &attr.size})
            material.insert(material.end(), (const unsigned char *)field,
                            (const unsigned char *)(field + 1));
        material.insert(material.end(), vm_digest, vm_digest + sizeof(vm_digest));
        unsigned char out[32];
        unsigned int len = 0;
        if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 ||
            EVP_DigestUpdate(ctx, material.data(), material.size()) != 1 ||
            EVP_DigestFinal_ex(ctx, out, &len) != 1)
            state.SkipWithError("SHA-256 failed");
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

/* Each thread looks up every held entry in turn from its own start; all must hit. */
void LookupEveryEntry(benchmark::State &state, const Fixture &f)
{
    kesp_file_attr_basic attr = BenchAttr();
    uint32_t i = (uint32_t)state.thread_index() * 7919u;
    int64_t hits = 0;
    for (auto _ : state)
        hits += scancache_get(kVm, SCANCACHE_AM, f.present[i++ % kEntries].c_str(), &attr,
                              nullptr, 0, nullptr, nullptr);
    if (hits != (int64_t)state.iterations())
        state.SkipWithError("lookups missed");
}

void BM_LookupHit(benchmark::State &state)
{
    LookupEveryEntry(state, fixture());
    state.SetItemsProcessed(state.iterations());
}

/* As the daemon looks up: with a statistics record bound (the state file's). */
void BM_LookupHitCounted(benchmark::State &state)
{
    const Fixture &f = fixture();
    static scancache_stats record;
    if (state.thread_index() == 0) { /* before every thread's first lookup */
        memset(&record, 0, sizeof(record));
        scancache_cfgstats(SCANCACHE_AM, &record);
    }
    LookupEveryEntry(state, f);
    if (state.thread_index() == 0) { /* after every thread's last lookup */
        scancache_cfgstats(SCANCACHE_AM, nullptr);
        if (__atomic_load_n(&record.hit, __ATOMIC_RELAXED) == 0)
            state.SkipWithError("no hit counted");
    }
    state.SetItemsProcessed(state.iterations());
}

/* Every thread hits the same few thousand entries, one after another. */
void BM_LookupHitSameEntries(benchmark::State &state)
{
    const Fixture &f = fixture();
    kesp_file_attr_basic attr = BenchAttr();
    const uint32_t kShared = 4096;
    uint32_t i = (uint32_t)state.thread_index() * 997u;
    int64_t hits = 0;
    for (auto _ : state) {
        hits += scancache_get(kVm, SCANCACHE_AM, f.present[i % kShared].c_str(), &attr, nullptr,
                              0, nullptr, nullptr);
        i += 7;
    }
    if (hits != (int64_t)state.iterations())
        state.SkipWithError("lookups missed");
    state.SetItemsProcessed(state.iterations());
}

void BM_LookupHitWithBlobCopy(benchmark::State &state)
{
    const Fixture &f = fixture();
    kesp_file_attr_basic attr = BenchAttr();
    uint32_t i = (uint32_t)state.thread_index() * 7919u;
    for (auto _ : state) {
        void *blob = nullptr;
        unsigned size = 0;
        scancache_get(kVm, SCANCACHE_AM, f.present[i++ % kEntries].c_str(), &attr, nullptr, 0,
                      &blob, &size);
        free(blob);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LookupMiss(benchmark::State &state)
{
    const Fixture &f = fixture();
    kesp_file_attr_basic attr = BenchAttr();
    uint32_t i = (uint32_t)state.thread_index() * 7919u;
    int64_t hits = 0;
    for (auto _ : state)
        hits += scancache_get(kVm, SCANCACHE_AM, f.absent[i++ % kEntries].c_str(), &attr,
                              nullptr, 0, nullptr, nullptr);
    if (hits != 0)
        state.SkipWithError("lookups hit");
    state.SetItemsProcessed(state.iterations());
}

/* Runs last: every add to the full cache evicts one entry. */
void BM_AddWithEviction(benchmark::State &state)
{
    fixture();
    static std::atomic<uint32_t> serial{0};
    kesp_file_attr_basic attr = BenchAttr();
    for (auto _ : state) {
        char name[96];
        snprintf(name, sizeof(name), "/var/lib/application/data/new/file-%010u.bin",
                 serial.fetch_add(1, std::memory_order_relaxed));
        scancache_add(kVm, SCANCACHE_AM, name, 250, &attr, nullptr, 0, calloc(1, kBlobSize),
                      kBlobSize);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_Sha256OfKeyMaterial)->Apply(zvbench::Scaling);
BENCHMARK(BM_LookupHit)->Apply(zvbench::Scaling);
BENCHMARK(BM_LookupHitCounted)->Apply(zvbench::Scaling);
BENCHMARK(BM_LookupHitSameEntries)->Apply(zvbench::Scaling);
BENCHMARK(BM_LookupHitWithBlobCopy)->Apply(zvbench::Scaling);
BENCHMARK(BM_LookupMiss)->Apply(zvbench::Scaling);
BENCHMARK(BM_AddWithEviction)->Apply(zvbench::Scaling);

BENCHMARK(zvbench::ControlLoop)->Apply(zvbench::Scaling);

BENCHMARK_MAIN();
