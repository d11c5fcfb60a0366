/* Dispatch overhead per listener: events per second through the event dispatcher to 1
 * and 4 no-op listeners, next to direct synchronous sends of the same record to the
 * same listeners, from 1 and 8 sender threads.
 *
 * overhead per listener = (time per dispatched event - time per direct round) / N
 *
 * Each sender thread reuses one event record, as the dispatcher itself does for its
 * listeners, so allocation is outside the measured work on both sides. The provider
 * variant dispatches a file event, which also pays for the dispatcher's metrics. */
#include <benchmark/benchmark.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/module_mgr.h"
#include "zv_bench_control.h"

namespace {

/* Listener IDs; the first is the AM scan module's, which has a metrics slot. */
const uint32_t kListeners[] = {KESP_EVENT_AMSCAN, 0x7a0000, 0x7b0000, 0x7c0000};
const uint32_t kOneListenerType = KESP_EVENT_DISPATCHER_GLOBAL_CONFIG;
const uint32_t kFourListenersType = KESP_EVENT_DISPATCHER_VM_CONFIG;
const uint32_t kProviderOneType = KESP_EVENT_DISPATCHER_FILE_0;
const uint32_t kProviderFourType = KESP_EVENT_DISPATCHER_FILE_1;

int g_token;
void *NoopInit(const char *) { return &g_token; }
void NoopDestroy(void *) {}
int NoopStart(void *) { return 0; }
int NoopStop(void *) { return 0; }
uint32_t NoopInterested(void *) { return 0; }
uint32_t NoopId() { return 0; }
int NoopReceive(void *, kesp_event *, void **, unsigned long *) { return 0; }
kesp_module_ope g_noop_ope = {NoopInit, NoopDestroy, NoopStart, NoopStop, NoopInterested,
                              NoopReceive, NoopId, nullptr, nullptr};

void Register(uint32_t type, size_t listeners)
{
    for (size_t i = 0; i < listeners; ++i) {
        KESPDispatchEventItem item = {static_cast<int32_t>(type), KESP_DISPATCH_PRIORITY_NORMAL,
                                      KESP_DISPATCH_MODE_SYNC, 0};
        if (KESPDispatchEventRegister(kListeners[i], 1, &item) != 0)
            throw std::runtime_error("registration failed");
    }
}

_kesp_module *g_dispatcher = nullptr;
std::vector<_kesp_module *> g_listeners;

/* Loads the dispatcher through the module manager and installs the listeners once. */
void SetUpOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        get_kesp_ctx();
        ModuleMgr *mgr = ModuleMgr::GetInstance();
        auto *dispatcher = g_dispatcher = new _kesp_module();
        dispatcher->module_id = KESP_EVENT_DISPATCHER;
        dispatcher->path = DISPATCHER_MODULE_PATH;
        if (!mgr->LoadModule(dispatcher) || !mgr->StartModule(dispatcher))
            throw std::runtime_error("the dispatcher did not load");
        mgr->Modules()[KESP_EVENT_DISPATCHER] = dispatcher;
        for (uint32_t id : kListeners) {
            auto *record = new _kesp_module();
            record->module_id = id;
            record->path = "in-process";
            record->handle = &g_token;
            record->ope = &g_noop_ope;
            record->context = &g_token;
            record->started = true;
            mgr->Modules()[id] = record;
            g_listeners.push_back(record);
        }
        Register(kOneListenerType, 1);
        Register(kFourListenersType, 4);
        Register(kProviderOneType, 1);
        Register(kProviderFourType, 4);
    });
}

/* Takes the in-process listeners out of the manager's map (they have no library to
 * close) and unloads the dispatcher. */
void TearDown()
{
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    for (_kesp_module *record : g_listeners) {
        mgr->Modules().erase(record->module_id);
        delete record;
    }
    g_listeners.clear();
    if (g_dispatcher != nullptr) {
        mgr->UnloadModule(g_dispatcher);
        mgr->Modules().erase(KESP_EVENT_DISPATCHER);
        delete g_dispatcher;
        g_dispatcher = nullptr;
    }
}

uint32_t TypeFor(int64_t listeners, bool provider)
{
    if (provider)
        return listeners == 1 ? kProviderOneType : kProviderFourType;
    return listeners == 1 ? kOneListenerType : kFourListenersType;
}

void Dispatched(benchmark::State &state, bool provider)
{
    SetUpOnce();
    const int64_t listeners = state.range(0);
    kesp_event *event = kesp_event_alloc(0);
    event->source_module_id = KESP_EVENT_MGMT;
    event->event_type = TypeFor(listeners, provider);
    for (auto _ : state) {
        event->target_module_id = KESP_EVENT_DISPATCHER;
        send_kesp_event_sync(event);
    }
    kesp_event_release(event);
    state.SetItemsProcessed(state.iterations());
    state.counters["listeners"] =
        benchmark::Counter(static_cast<double>(listeners), benchmark::Counter::kAvgThreads);
}

void BM_Dispatch(benchmark::State &state) { Dispatched(state, false); }
void BM_DispatchProvider(benchmark::State &state) { Dispatched(state, true); }

void BM_DirectSends(benchmark::State &state)
{
    SetUpOnce();
    const int64_t listeners = state.range(0);
    kesp_event *event = kesp_event_alloc(0);
    event->source_module_id = KESP_EVENT_MGMT;
    event->event_type = TypeFor(listeners, false);
    for (auto _ : state) {
        for (int64_t i = 0; i < listeners; ++i) {
            event->target_module_id = kListeners[i];
            send_kesp_event_sync(event);
        }
    }
    kesp_event_release(event);
    state.SetItemsProcessed(state.iterations());
    state.counters["listeners"] =
        benchmark::Counter(static_cast<double>(listeners), benchmark::Counter::kAvgThreads);
}

} // namespace

/* Thread scaling: read each path's 8/1 (and 2/1, 4/1) throughput against the
 * control's in the same run. */
BENCHMARK(zvbench::ControlLoop)->Apply(zvbench::Scaling);
BENCHMARK(BM_DirectSends)->Arg(1)->Arg(4)->Apply(zvbench::Scaling);
BENCHMARK(BM_Dispatch)->Arg(1)->Arg(4)->Apply(zvbench::Scaling);
BENCHMARK(BM_DispatchProvider)->Arg(1)->Arg(4)->Apply(zvbench::Scaling);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    TearDown();
    return 0;
}
