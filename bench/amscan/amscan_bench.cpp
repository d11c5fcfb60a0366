/* The AM scan module's real-time path.
 *
 * BM_CacheHit / BM_NoopListener: provider file events (0x11908d) through the dispatcher
 * to the module, each answered from the real-time scan cache, next to the same events
 * (same payload, type 0x11908e) to a no-op listener; 1 and 8 sender threads. Goal: a
 * cache hit costs at most twice the no-op round trip.
 *
 * BM_DoScanImmediate / BM_DirectScanSend: the immediate road of DoScan (scan event
 * built, sent to a scan control that answers at once, cache refreshed, event detached)
 * next to a direct synchronous send of a fresh scan event to the same scan control.
 *
 * BM_EnqueueP99: the 99th percentile of DeferredScan::Enqueue from 1 and 16 threads, as
 * counters (ns), the queue having no workers and room for every event.
 *
 * Run with --benchmark_repetitions=5 (or more): median, min and max are reported. */
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "amscan_core.h"
#include "amscan_deferred.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_telemetry.h"
#include "kespcommon/module_mgr.h"

// The variable is defined here with C linkage and exported through KESP_API, with the value 1.
extern "C" KESP_API int kesp_running_platform;
int kesp_running_platform = 1;

namespace {

const uint32_t kNoopListener = 0x7a0000;
// Both event types carry the same payload. The module answers kHitType, and only the no-op
// listener is registered for kNoopType, so the two benchmarks differ only in who receives the
// event.
const uint32_t kHitType = KESP_EVENT_DISPATCHER_FILE_1;
const uint32_t kNoopType = KESP_EVENT_DISPATCHER_FILE_2;

int g_token;
// Every in-process module returns the address of g_token as its context, so init never yields
// null. None of the callbacks touches that context.
void *NoopInit(const char *) { return &g_token; }
void NoopDestroy(void *) {}
int NoopStart(void *) { return 0; }
int NoopStop(void *) { return 0; }
uint32_t NoopInterested(void *) { return 0; }
uint32_t NoopId() { return 0; }
int NoopReceive(void *, kesp_event *, void **, unsigned long *) { return 0; }
/* Scan control that answers every typed scan result with verdict 1 at once. */
int ScanReceive(void *, kesp_event *event, void **, unsigned long *)
{
    EventDispatchResult *result = static_cast<EventDispatchResult *>(event->result);
    if (result != nullptr && IsValidEventDispatchResult(result, KESP_DISPATCH_RESULT_TYPE_SCAN))
        result->action = KESP_DISPATCH_ACTION_ALLOW;
    return 0;
}
kesp_module_ope g_noop_ope = {NoopInit, NoopDestroy, NoopStart, NoopStop, NoopInterested,
                              NoopReceive, NoopId, nullptr, nullptr};
kesp_module_ope g_scan_ope = {NoopInit, NoopDestroy, NoopStart, NoopStop, NoopInterested,
                              ScanReceive, NoopId, nullptr, nullptr};

_kesp_module *g_dispatcher = nullptr;
_kesp_module *g_amscan = nullptr;
std::vector<_kesp_module *> g_in_process;

// Registers a module that lives in this binary: no library is loaded, handle and context point at
// g_token, and started is already true, so the manager can route events to it at once. The record
// is also kept in g_in_process so that TearDown can erase and delete it.
void AddInProcess(uint32_t id, kesp_module_ope *ope)
{
    auto *record = new _kesp_module();
    record->module_id = id;
    record->path = "in-process";
    record->handle = &g_token;
    record->ope = ope;
    record->context = &g_token;
    record->started = true;
    ModuleMgr::GetInstance()->Modules()[id] = record;
    g_in_process.push_back(record);
}

// Loads and starts a module library through the manager. The record enters the manager's map only
// after both steps succeed; a failure throws instead.
_kesp_module *Load(uint32_t id, const char *path, const char *args)
{
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    auto *record = new _kesp_module();
    record->module_id = id;
    record->path = path;
    record->args = args;
    if (!mgr->LoadModule(record) || !mgr->StartModule(record))
        throw std::runtime_error(std::string("not loaded: ") + path);
    mgr->Modules()[id] = record;
    return record;
}

void SendToModule(kesp_event *event)
{
    // Configuration events go straight to the AM scan module, and the sync send returns only after
    // it has handled them. The sender then drops its reference.
    event->target_module_id = KESP_EVENT_AMSCAN;
    send_kesp_event_sync(event);
    kesp_event_release(event);
}

void FreeFileCommon(void *p) { KESPFileCommonFree(static_cast<kesp_file_common_t *>(p)); }

// The event owns the file-common payload, freed through FreeFileCommon, and a scan-typed dispatch
// result, freed through EventDispatchResultFree. Releasing the event releases both.
kesp_event *ProviderEvent(uint32_t type, const std::string &path)
{
    kesp_file_common_t *file = KESPFileCommonAlloc();
    kesp_scan_request *request = file->scan_request;
    request->profile_type = KESP_SCAN_KIND_HOOK;
    request->target = strdup(path.c_str());
    request->target_size = 4096;
    request->m = 1;
    kesp_event *event = kesp_event_alloc(0);
    event->event_type = type;
    event->payload = file;
    event->payload_size = sizeof(kesp_file_common_t);
    event->payload_free = FreeFileCommon;
    // The scan result type is what lets ScanReceive and the cache path set an action on it.
    event->result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_SCAN);
    event->result_size = sizeof(EventDispatchResult);
    event->result_free = EventDispatchResultFree;
    return event;
}

void SetUpOnce()
{
    // call_once builds the setup a single time, even when 8 benchmark threads call SetUpOnce
    // together and several benchmarks run in one process.
    static std::once_flag once;
    std::call_once(once, [] {
        get_kesp_ctx();
        // The dispatcher is loaded before the other modules, and the AM scan module comes last,
        // after the scan engine and real-time hook it sends to are registered.
        // deferred_scan_enable=0 keeps scans on the immediate road.
        g_dispatcher = Load(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH, "");
        AddInProcess(kNoopListener, &g_noop_ope);
        AddInProcess(KESP_EVENT_SCANENGINE, &g_scan_ope);
        AddInProcess(KESP_EVENT_RTHOOK, &g_noop_ope);
        g_amscan = Load(KESP_EVENT_AMSCAN, AMSCAN_MODULE_PATH, "deferred_scan_enable=0");
        KESPDispatchEventItem item = {static_cast<int32_t>(kNoopType), 2, 0, 0};
        // Subscribes the no-op listener to kNoopType only. A non-zero return aborts the setup by
        // throwing.
        if (KESPDispatchEventRegister(kNoopListener, 1, &item) != 0)
            throw std::runtime_error("registration failed");
        kesp_global_config *global = kesp_event_new_global_config(0);
        global->feature_set = KESP_FEATURE_AM;
        global->cpu_usage_level = 1;
        kesp_event *event = kesp_event_alloc(0);
        event->event_type = KESP_EVENT_DISPATCHER_GLOBAL_CONFIG;
        event->payload = global;
        event->payload_free = kesp_event_free_global_config;
        SendToModule(event);
        kesp_vm_config *vm = kesp_event_new_vm_config("vm-1", 1);
        vm->am_configs[0] = kesp_event_new_am_config();
        // Every hour of the week maps to AM config index 0, the only config set on vm->am_configs.
        // The real-time settings therefore apply whenever the benchmark runs.
        for (int h = 0; h < KESP_HOURS_PER_WEEK; ++h)
            vm->am_assignment.realtime_scan_index[h] = 0;
        event = kesp_event_alloc(0);
        event->event_type = KESP_EVENT_DISPATCHER_VM_CONFIG;
        event->payload = vm;
        event->payload_free = kesp_event_free_vm_config;
        SendToModule(event);
    });
}

void TearDown()
{
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    // The AM scan module is unloaded before the dispatcher. A null record, meaning SetUpOnce never
    // ran or never got that far, is skipped.
    for (_kesp_module *record : {g_amscan, g_dispatcher}) {
        if (record == nullptr)
            continue;
        mgr->UnloadModule(record);
        mgr->Modules().erase(record->module_id);
        delete record;
    }
    // In-process records were never loaded, so they are only removed from the map and deleted,
    // never unloaded.
    for (_kesp_module *record : g_in_process) {
        mgr->Modules().erase(record->module_id);
        delete record;
    }
    g_in_process.clear();
}

/* Each thread sends its own event again and again; the first send of the cache-hit
 * variant is a scan that fills the cache. */
void Dispatched(benchmark::State &state, uint32_t type)
{
    SetUpOnce();
    // Each thread uses its own path, built from the thread index, so each thread keeps its own
    // cache entry.
    kesp_event *event = ProviderEvent(type, "/var/opt/application/data/reports/2026/file-" + std::to_string(state.thread_index()) + ".bin");
    event->target_module_id = KESP_EVENT_DISPATCHER;
    // This first send happens outside the timed loop. For kHitType it runs the scan that fills the
    // cache, so every timed send afterwards is a cache hit.
    send_kesp_event_sync(event);
    EventDispatchResult *result = static_cast<EventDispatchResult *>(event->result);
    for (auto _ : state) {
        // The action and dispatch flags are cleared before each send. This way each send is
        // dispatched afresh, and the check after the loop sees what the last send answered, not a
        // leftover from the first.
        result->action = 0;
        event->dispatch_flags = 0;
        event->target_module_id = KESP_EVENT_DISPATCHER;
        send_kesp_event_sync(event);
    }
    // Only the cache-hit variant expects ALLOW. The no-op listener never sets an action.
    if (type == kHitType && result->action != KESP_DISPATCH_ACTION_ALLOW)
        state.SkipWithError("the module did not answer from the cache");
    kesp_event_release(event);
    state.SetItemsProcessed(state.iterations());
}

void BM_CacheHit(benchmark::State &state) { Dispatched(state, kHitType); }
void BM_NoopListener(benchmark::State &state) { Dispatched(state, kNoopType); }

// The module's context is the AmscanCore itself, so DoScan can be called without going through the
// dispatcher.
AmscanCore *Core() { return static_cast<AmscanCore *>(g_amscan->context); }

void BM_DoScanImmediate(benchmark::State &state)
{
    SetUpOnce();
    kesp_event *event = ProviderEvent(kHitType, "/bench/doscan" + std::to_string(state.thread_index()));
    kesp_scan_request *request = static_cast<kesp_file_common_t *>(event->payload)->scan_request;
    // The same event and request are scanned on every iteration. Each call takes the immediate
    // road, since deferred scanning is off.
    for (auto _ : state)
        Core()->DoScan(event, request);
    kesp_event_release(event);
    state.SetItemsProcessed(state.iterations());
}

void BM_DirectScanSend(benchmark::State &state)
{
    SetUpOnce();
    kesp_event *incoming = ProviderEvent(kHitType, "/bench/direct" + std::to_string(state.thread_index()));
    kesp_scan_request *request = static_cast<kesp_file_common_t *>(incoming->payload)->scan_request;
    for (auto _ : state) {
        kesp_event *scan = kesp_event_alloc(0);
        scan->target_module_id = KESP_EVENT_SCANENGINE;
        scan->event_type = KESP_EVENT_SCANENGINE_SCAN_REQUEST;
        // The scan event borrows the request and result of incoming. They are cleared before the
        // release, so only the release of incoming, after the loop, frees them.
        scan->payload = request;
        scan->result = incoming->result;
        send_kesp_event_sync(scan);
        scan->payload = nullptr;
        scan->result = nullptr;
        kesp_event_release(scan);
    }
    kesp_event_release(incoming);
    state.SetItemsProcessed(state.iterations());
}

void FreeRequest(void *p) { kesp_event_free_scan_request(p); }

/* p99 of Enqueue in ns over threads x per_thread calls (fresh queue each round). */
double EnqueueP99(int threads, int per_thread)
{
    // The queue gets room for threads * per_thread + 1 events, so no Enqueue fails for lack of
    // room. For 16 threads of 5000 events that is 80001.
    DeferredScan queue(0, static_cast<uint64_t>(threads) * per_thread + 1, 150000, 10000);
    std::vector<std::vector<kesp_event *>> events(threads);
    // All events are built before any timing starts, so allocation stays out of the measured
    // calls.
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < per_thread; ++i) {
            kesp_scan_request *request = kesp_event_new_scan_request();
            request->target = strdup(("/q/" + std::to_string(t) + "/" + std::to_string(i)).c_str());
            kesp_event *event = kesp_event_alloc(0);
            event->payload = request;
            event->payload_free = FreeRequest;
            events[t].push_back(event);
        }
    }
    std::vector<std::vector<double>> times(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            times[t].reserve(per_thread);
            for (kesp_event *event : events[t]) {
                auto start = std::chrono::steady_clock::now();
                int rc = queue.Enqueue(event);
                auto end = std::chrono::steady_clock::now();
                // A rejected event is still the caller's and is released here. An accepted one is
                // not released by this code.
                if (rc != 0)
                    kesp_event_release(event);
                times[t].push_back(std::chrono::duration<double, std::nano>(end - start).count());
            }
        });
    }
    for (auto &w : workers)
        w.join();
    std::vector<double> all;
    for (auto &v : times)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // The index is the 99th percentile of the sorted times. For 80000 samples it is 79200, which
    // leaves the slowest 800 calls above it.
    return all[static_cast<size_t>(all.size() * 0.99)];
}

void BM_EnqueueP99(benchmark::State &state)
{
    const int threads = static_cast<int>(state.range(0));
    double p99 = 0;
    for (auto _ : state)
        p99 = EnqueueP99(threads, 20000 / threads * 4);
    state.counters["p99_ns"] = p99;
}

// Used as extra statistics across repetitions, beside the library's mean, median and standard
// deviation.
double Min(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

} // namespace

// UseRealTime reports wall time, which is what counts for 8 threads contending for the dispatcher.
BENCHMARK(BM_NoopListener)->Threads(1)->Threads(8)->UseRealTime()->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(8)->UseRealTime()->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
BENCHMARK(BM_DirectScanSend)->Threads(1)->UseRealTime()->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
BENCHMARK(BM_DoScanImmediate)->Threads(1)->UseRealTime()->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
// A single iteration suffices here, since one round already makes 80000 timed calls and the figure
// is reported as the p99_ns counter, not as iteration time.
BENCHMARK(BM_EnqueueP99)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Modules are unloaded only after the library has finished every benchmark.
    TearDown();
    return 0;
}
