/* Cost of the event core: synchronous sends, asynchronous throughput through the pools
 * (next to raw g_thread_pool_push of the same work), and alloc+release next to calloc/free. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <stdlib.h>
#include <thread>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/module_mgr.h"

namespace {
constexpr uint32_t kNoopId = 0x7f0000;
std::atomic<uint64_t> g_handled{0};
int g_token;

void *noop_init(const char *) { return &g_token; }
void noop_destroy(void *) {}
int noop_start(void *) { return 0; }
int noop_stop(void *) { return 0; }
uint32_t noop_interested(void *) { return kNoopId; }
uint32_t noop_id() { return kNoopId; }
int noop_receive(void *, kesp_event *, void **, unsigned long *)
{
    g_handled.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
kesp_module_ope g_noop_ope = {noop_init, noop_destroy, noop_start, noop_stop, noop_interested,
                              noop_receive, noop_id, nullptr, nullptr};

/* The record is in-process (no library): take it out of the map before the manager's
 * own clean-up at exit, which would try to close its library. */
_kesp_module *g_noop_record = nullptr;
void remove_noop_module()
{
    if (g_noop_record != nullptr) {
        ModuleMgr::GetInstance()->Modules().erase(kNoopId);
        delete g_noop_record;
        g_noop_record = nullptr;
    }
}

void install_noop_module()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    atexit(remove_noop_module);
    get_kesp_ctx();
    auto *record = new _kesp_module();
    record->module_id = kNoopId;
    record->path = "in-process";
    record->handle = &g_token;
    record->ope = &g_noop_ope;
    record->context = noop_init("");
    record->started = true;
    g_noop_record = record;
    ModuleMgr::GetInstance()->Modules()[kNoopId] = record;
}

void wait_handled(uint64_t target)
{
    while (g_handled.load(std::memory_order_relaxed) < target)
        std::this_thread::yield();
}

void BM_SyncSend(benchmark::State &state)
{
    install_noop_module();
    kesp_event *ev = kesp_event_alloc(0);
    ev->target_module_id = kNoopId;
    ev->event_type = kNoopId + 1;
    for (auto _ : state)
        send_kesp_event_sync(ev);
    kesp_event_release(ev);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncSend);

/* Asynchronous sends of a batch of events, timed until the last one was handled. */
void async_batch(benchmark::State &state, uint32_t flags)
{
    install_noop_module();
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        uint64_t target = g_handled.load() + batch;
        for (int i = 0; i < batch; ++i) {
            kesp_event *ev = kesp_event_alloc(0);
            ev->target_module_id = kNoopId;
            ev->event_type = kNoopId + 1;
            ev->send_flags = flags;
            send_kesp_event_async(ev);
            kesp_event_release(ev);
        }
        wait_handled(target);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
void BM_AsyncFirstPool(benchmark::State &state) { async_batch(state, 0); }
void BM_AsyncOneThreadPool(benchmark::State &state) { async_batch(state, KESP_SEND_FLAG_ONE_THREAD); }
BENCHMARK(BM_AsyncFirstPool)->Arg(10000)->UseRealTime();
BENCHMARK(BM_AsyncOneThreadPool)->Arg(10000)->UseRealTime();

/* The same work without the framework: an event made and released around a raw push. */
void raw_work(void *data, void *)
{
    kesp_event *ev = static_cast<kesp_event *>(data);
    g_handled.fetch_add(1, std::memory_order_relaxed);
    kesp_event_release(ev);
}
/* adjust_max > 0: before each push the pool's maximum follows the load as the first
 * pool's does (grow or shrink by 8 between 8 and adjust_max), so the comparison shows
 * the framework's own cost apart from what that policy costs. */
void raw_batch(benchmark::State &state, int workers, int adjust_max = 0)
{
    GThreadPool *pool = g_thread_pool_new(raw_work, nullptr, workers, TRUE, nullptr);
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        uint64_t target = g_handled.load() + batch;
        for (int i = 0; i < batch; ++i) {
            kesp_event *ev = kesp_event_alloc(0);
            kesp_event_retain(ev);
            if (adjust_max > 0)
                kesp_thread_pool_adjust(pool, KESP_FIRST_POOL_MIN, adjust_max);
            g_thread_pool_push(pool, ev, nullptr);
            kesp_event_release(ev);
        }
        wait_handled(target);
    }
    g_thread_pool_free(pool, FALSE, TRUE);
    state.SetItemsProcessed(state.iterations() * batch);
}
void BM_RawPool8(benchmark::State &state) { raw_batch(state, 8); }
void BM_RawPool1(benchmark::State &state) { raw_batch(state, 1); }
void BM_RawPool8Adjusted(benchmark::State &state) { raw_batch(state, 8, KESP_FIRST_POOL_MAX); }
BENCHMARK(BM_RawPool8Adjusted)->Arg(10000)->UseRealTime();
BENCHMARK(BM_RawPool8)->Arg(10000)->UseRealTime();
BENCHMARK(BM_RawPool1)->Arg(10000)->UseRealTime();

void BM_EventAllocRelease(benchmark::State &state)
{
    for (auto _ : state) {
        kesp_event *ev = kesp_event_alloc(64);
        benchmark::DoNotOptimize(ev);
        kesp_event_release(ev);
    }
}
BENCHMARK(BM_EventAllocRelease);

void BM_CallocFree(benchmark::State &state)
{
    for (auto _ : state) {
        void *record = calloc(1, sizeof(kesp_event));
        void *payload = calloc(1, 64);
        benchmark::DoNotOptimize(record);
        benchmark::DoNotOptimize(payload);
        free(payload);
        free(record);
    }
}
BENCHMARK(BM_CallocFree);
}


namespace {
void BM_RawPool64(benchmark::State &state) { raw_batch(state, 64); }
BENCHMARK(BM_RawPool64)->Arg(10000)->UseRealTime();
void BM_AsyncSecondPool(benchmark::State &state) { async_batch(state, KESP_SEND_FLAG_SECOND); }
BENCHMARK(BM_AsyncSecondPool)->Arg(10000)->UseRealTime();
}
BENCHMARK_MAIN();
