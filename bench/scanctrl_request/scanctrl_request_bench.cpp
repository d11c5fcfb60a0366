/* Scan requests (0x47d00c) through the loaded scan control module, sent synchronously
 * the framework's way with a type-1 dispatch record, for 4 KiB clean files read from
 * memory by the stand-in engine, from 1 to 32 sender threads:
 *   - BM_NullModule: the same framework path to a module that does nothing (the peer);
 *   - BM_RequestExcluded: a file in an excluded folder, answered before the engine (scan
 *     control's own work: result, configuration lookup, rules, verdict, free);
 *   - BM_RequestScanned: the file scanned by the engine;
 *   - BM_RequestManyVms: the same with 1000 registered VMs and 100 configurations, the
 *     scanned VM registered first (the lookup walks the whole registry);
 *   - BM_RequestDuringRestarts: one sender while another thread replaces the scan object
 *     every 5 ms (the pattern update's restart); counters p50_us and p99_us.
 * Logging is off. */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kespcommon/module_mgr.h"

namespace {

// The ID of the in-process module that does nothing. Sender uses it both to choose the event type
// kNullModule + 1 and to accept a reply with no verdict.
const uint32_t kNullModule = 0x7a0000;

// Its address is the whole state of the null module: the return of init, the handle and the
// context.
int g_token;
void *NullInit(const char *) { return &g_token; }
void NullDestroy(void *) {}
int NullStart(void *) { return 0; }
int NullStop(void *) { return 0; }
uint32_t NullInterested(void *) { return kNullModule; }
uint32_t NullId() { return kNullModule; }
// Returns 0 without touching the event, so the action of a dispatch record sent here stays 0.
int NullReceive(void *, kesp_event *, void **, unsigned long *) { return 0; }
kesp_module_ope g_null_ope = {NullInit, NullDestroy, NullStart, NullStop, NullInterested,
                              NullReceive, NullId, nullptr, nullptr};

/* An in-memory file: the three slots the engine reads through. */
struct MemData {
    std::string data;
    // The read and seek offset, reset to 0 by Sender::Send before each request.
    size_t pos = 0;
};
int MemGetSize(void *priv, int32_t *size)
{
    *size = static_cast<int32_t>(static_cast<MemData *>(priv)->data.size());
    return 0;
}
// whence 0, 1 and 2 seek from the start, the current offset and the end. Other whence values and
// negative targets return -1, while targets past the end are allowed and then read nothing. With
// 4096 bytes at pos 100, Seek(-50, 1) gives 50.
int MemSeek(void *priv, int64_t offset, int32_t *new_position, int whence)
{
    auto *m = static_cast<MemData *>(priv);
    // The base is picked before whence is validated; an invalid whence falls to the end base, but
    // the check below returns -1 before the base is used.
    int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(m->pos)
                                     : static_cast<int64_t>(m->data.size());
    if (whence < 0 || whence > 2 || base + offset < 0)
        return -1;
    m->pos = static_cast<size_t>(base + offset);
    if (new_position != nullptr)
        *new_position = static_cast<int32_t>(m->pos);
    return 0;
}
int MemRead(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    auto *m = static_cast<MemData *>(priv);
    // Reads are clamped to what is left: at pos 4000 a 512-byte read gives 96, and any pos at or
    // past the end gives 0.
    size_t n = m->pos < m->data.size() ? std::min<size_t>(length, m->data.size() - m->pos) : 0;
    memcpy(buffer, m->data.data() + m->pos, n);
    m->pos += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

// Builds one event for scan control around the payload and its free function, sends it
// synchronously and releases the event after the send returns.
void SendSync(uint32_t type, void *payload, uint64_t size, kesp_free_func free_payload)
{
    kesp_event *event = kesp_event_alloc(0);
    event->target_module_id = KESP_EVENT_SCANENGINE;
    event->event_type = type;
    event->payload = payload;
    event->payload_size = size;
    event->payload_free = free_payload;
    send_kesp_event_sync(event);
    kesp_event_release(event);
}

// Registers vm with configs configurations, numbered from first_id, each excluding /excluded/ (the
// folder BM_RequestExcluded scans). Each hour of the week maps to configuration h % configs, so
// with one configuration every hour maps to 0.
void SendVmConfig(const std::string &vm, int configs, int first_id)
{
    kesp_vm_config *config = kesp_event_new_vm_config(vm.c_str(), configs);
    for (int i = 0; i < configs; i++) {
        kesp_am_config *am = kesp_event_new_am_config();
        am->config_id = first_id + i;
        am->scan_mode = 3;
        am->engine_switch = 1;
        am->action_1st = 0;
        // The default exception list is freed before it is replaced, so it is not leaked.
        free(am->exception_dir_list);
        am->exception_dir_list = strdup("/excluded/");
        config->am_configs[i] = am;
    }
    config->am_assignment.manual_scan_index = 0;
    config->am_assignment.schedule_scan_index = 0;
    for (int h = 0; h < KESP_HOURS_PER_WEEK; h++)
        config->am_assignment.realtime_scan_index[h] = static_cast<int8_t>(h % configs);
    SendSync(KESP_EVENT_DISPATCHER_VM_CONFIG, config, sizeof(*config), kesp_event_free_vm_config);
}

void SetUpOnce()
{
    static std::once_flag once;
    // call_once makes the threads of the first threaded run wait for a single setup; a failure
    // throws out of the benchmark instead of aborting.
    std::call_once(once, [] {
        KESP_LOG_MASK_SET(0);
        get_kesp_ctx();
        const char *tmp = getenv("TMPDIR");
        std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/scanctrl_request_XXXXXX";
        if (mkdtemp(&dir[0]) == nullptr || chdir(dir.c_str()) != 0)
            throw std::runtime_error("no scratch folder");
        FILE *pattern = fopen("qrd$kfm.001", "w");
        if (pattern == nullptr)
            throw std::runtime_error("no pattern file");
        fputs("BRENIC-PATTERN 1\nversion 100\nsig text:BENCHMARK1 Bench 0 Virus 3 2\n", pattern);
        if (fclose(pattern) != 0)
            throw std::runtime_error("no pattern file");
        ModuleMgr *mgr = ModuleMgr::GetInstance();
        auto *scanctrl = new _kesp_module();
        scanctrl->module_id = KESP_EVENT_SCANENGINE;
        scanctrl->path = SCANCTRL_MODULE_PATH;
        scanctrl->args = "process_wildcard_exclusion_enable=0";
        if (!mgr->LoadModule(scanctrl) || !mgr->StartModule(scanctrl))
            throw std::runtime_error("scan control did not load");
        // The module is entered in the manager's map only after it has loaded and started.
        mgr->Modules()[KESP_EVENT_SCANENGINE] = scanctrl;
        auto *null_module = new _kesp_module();
        null_module->module_id = kNullModule;
        null_module->path = "in-process";
        null_module->handle = &g_token;
        null_module->ope = &g_null_ope;
        null_module->context = &g_token;
        null_module->started = true;
        mgr->Modules()[kNullModule] = null_module;
        // The global configuration is sent before vm-1 is registered with configuration ID 1, so
        // every sender finds vm-1 already known.
        SendSync(KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, kesp_event_new_global_config(0),
                 sizeof(kesp_global_config), kesp_event_free_global_config);
        SendVmConfig("vm-1", 1, 1);
    });
}

/* 999 more VMs over 100 configurations, once, after the one-VM cases. */
void AddManyVms()
{
    static std::once_flag once;
    // The 999 VMs vm-many-0..998 get configuration IDs 100 + i % 100, spanning 100..199 (i = 250
    // gives 150); together with vm-1 that makes 1000 VMs.
    std::call_once(once, [] {
        for (int i = 0; i < 999; i++)
            SendVmConfig("vm-many-" + std::to_string(i), 1, 100 + i % 100);
    });
}

// Set as the event's free functions because the event does not own the request or the record;
// ~Sender frees both.
void NoFree(void *) {}

/* One sender's reusable request, io-plugin, event and dispatch record. */
struct Sender {
    // Each sender owns 4096 bytes of 'c'. io{} leaves every callback except the three read
    // callbacks null, and the request points at this sender's own io.
    explicit Sender(uint32_t target, const std::string &path)
    {
        mem.data.assign(4096, 'c');
        io.size = KX_IOPLUGIN_ENGINE_SIZE;
        io.priv = &mem;
        io.cf_GetSize = MemGetSize;
        io.cf_Seek = MemSeek;
        io.cf_Read = MemRead;
        request = kesp_event_new_scan_request();
        kesp_vm_id_copy(request->vm_id, "vm-1");
        request->profile_type = 1;
        request->event_type = 1;
        request->scan_origin = 1;
        request->request_flag = 1;
        request->target = strdup(path.c_str());
        request->ioplugin = &io;
        record = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_SCAN);
        event = kesp_event_alloc(0);
        event->target_module_id = target;
        event->source_module_id = KESP_EVENT_AMSCAN;
        event->event_type = target == kNullModule
                                ? static_cast<uint32_t>(kNullModule + 1)
                                : static_cast<uint32_t>(KESP_EVENT_SCANENGINE_SCAN_REQUEST);
        event->payload = request;
        event->payload_size = sizeof(*request);
        event->payload_free = NoFree;
        event->result = record;
        event->result_size = sizeof(EventDispatchResult);
        event->result_free = NoFree;
    }
    // The event is released first. request->ioplugin points at the member io rather than heap
    // memory, and it is nulled before the request is freed.
    ~Sender()
    {
        kesp_event_release(event);
        request->ioplugin = nullptr;
        kesp_event_free_scan_request(request);
        EventDispatchResultFree(record);
    }
    // Resets the read offset and the verdict, then sends. Success means the action was set; the
    // null module never sets it, so for that target the send always counts.
    bool Send()
    {
        mem.pos = 0;
        record->action = 0;
        send_kesp_event_sync(event);
        return record->action != 0 || event->target_module_id == kNullModule;
    }
    MemData mem;
    KXIOPlugIn io{};
    kesp_scan_request *request;
    EventDispatchResult *record;
    kesp_event *event;
};

// Each thread scans its own path: thread 3 under /data scans /data/file3.
void Run(benchmark::State &state, uint32_t target, const char *folder)
{
    SetUpOnce();
    Sender sender(target, std::string(folder) + "/file" + std::to_string(state.thread_index()));
    for (auto _ : state) {
        if (!sender.Send()) {
            // The first request with no verdict marks the run skipped and ends it.
            state.SkipWithError("no verdict");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NullModule(benchmark::State &state) { Run(state, kNullModule, "/data"); }
void BM_RequestExcluded(benchmark::State &state) { Run(state, KESP_EVENT_SCANENGINE, "/excluded"); }
void BM_RequestScanned(benchmark::State &state) { Run(state, KESP_EVENT_SCANENGINE, "/data"); }
// AddManyVms runs after SetUpOnce, so vm-1 is the first VM registered. When benchmarks run in
// registration order, the one-VM cases above run before the other 999 VMs exist.
void BM_RequestManyVms(benchmark::State &state)
{
    SetUpOnce();
    AddManyVms();
    Run(state, KESP_EVENT_SCANENGINE, "/data");
}
BENCHMARK(BM_NullModule)->ThreadRange(1, 32)->UseRealTime();
BENCHMARK(BM_RequestExcluded)->ThreadRange(1, 32)->UseRealTime();
BENCHMARK(BM_RequestScanned)->ThreadRange(1, 32)->UseRealTime();
BENCHMARK(BM_RequestManyVms)->ThreadRange(1, 32)->UseRealTime();

// A second thread sends a restart every 5 ms until stop is set; it is joined after the timed loop,
// before the latencies are sorted.
void BM_RequestDuringRestarts(benchmark::State &state)
{
    SetUpOnce();
    std::atomic<bool> stop{false};
    std::thread restarter([&] {
        while (!stop.load()) {
            SendSync(KESP_EVENT_SCANENGINE_RESTART, nullptr, 0, nullptr);
            usleep(5000);
        }
    });
    Sender sender(KESP_EVENT_SCANENGINE, "/data/restart");
    std::vector<double> latencies;
    for (auto _ : state) {
        // Each request's latency, converted from nanoseconds to microseconds.
        uint64_t start = kesp_clock_mono_ns();
        sender.Send();
        latencies.push_back(static_cast<double>(kesp_clock_mono_ns() - start) / 1000.0);
    }
    stop.store(true);
    restarter.join();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // The percentiles are read by index after sorting: with 1000 samples p50 is element 500
        // and p99 is element 990.
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    }
    state.SetItemsProcessed(state.iterations());
}
// MinTime(1.0) runs at least about a second, which spans roughly 200 restarts at one every 5 ms.
BENCHMARK(BM_RequestDuringRestarts)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
