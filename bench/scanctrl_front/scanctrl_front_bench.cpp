/* The cost of scan control's event entry: events per second (and nanoseconds per
 * event) through the loaded module for a type that is handled on the current scan
 * object and does nothing there, next to a null module reached through the same
 * framework path (a synchronous send to its ID), from 1 to 32 sender threads. The
 * difference per event is what the entry adds (goal: under 1 us at one thread).
 * Also AddCacheNode per second on the top-N scanned-files cache at 1 and 32 threads.
 * Each sender thread reuses one event record; logging is off. */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "kesp_lrucache.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/module_mgr.h"

namespace {

const uint32_t kNullModule = 0x7a0000;
const uint32_t kNothingType = KESP_EVENT_COMMON_STOP_ODS; /* second table, logs only */

int g_token;
void *NullInit(const char *) { return &g_token; }
void NullDestroy(void *) {}
int NullStart(void *) { return 0; }
int NullStop(void *) { return 0; }
uint32_t NullInterested(void *) { return kNullModule; }
uint32_t NullId() { return kNullModule; }
int NullReceive(void *, kesp_event *, void **, unsigned long *) { return 0; }
kesp_module_ope g_null_ope = {NullInit, NullDestroy, NullStart, NullStop, NullInterested,
                              NullReceive, NullId, nullptr, nullptr};

_kesp_module *g_scanctrl = nullptr;

/* Scan control loaded through the module manager in a scratch working folder with one
 * pattern file, its first scan object made by a global configuration; the null module
 * entered in the map. */
void SetUpOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        KESP_LOG_MASK_SET(0);
        get_kesp_ctx();
        const char *tmp = getenv("TMPDIR");
        std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/scanctrl_front_XXXXXX";
        if (mkdtemp(&dir[0]) == nullptr || chdir(dir.c_str()) != 0)
            throw std::runtime_error("no scratch folder");
        FILE *pattern = fopen("qrd$kfm.001", "w");
        if (pattern == nullptr)
            throw std::runtime_error("no pattern file");
        fputs("BRENIC-PATTERN 1\nversion 100\nsig text:BENCH Bench 0 Virus 3 2\n", pattern);
        if (fclose(pattern) != 0)
            throw std::runtime_error("no pattern file");
        ModuleMgr *mgr = ModuleMgr::GetInstance();
        g_scanctrl = new _kesp_module();
        g_scanctrl->module_id = KESP_EVENT_SCANENGINE;
        g_scanctrl->path = SCANCTRL_MODULE_PATH;
        g_scanctrl->args = "process_wildcard_exclusion_enable=0";
        if (!mgr->LoadModule(g_scanctrl) || !mgr->StartModule(g_scanctrl))
            throw std::runtime_error("scan control did not load");
        mgr->Modules()[KESP_EVENT_SCANENGINE] = g_scanctrl;
        auto *null_module = new _kesp_module();
        null_module->module_id = kNullModule;
        null_module->path = "in-process";
        null_module->handle = &g_token;
        null_module->ope = &g_null_ope;
        null_module->context = &g_token;
        null_module->started = true;
        mgr->Modules()[kNullModule] = null_module;
        kesp_event *global = kesp_event_alloc(0);
        global->target_module_id = KESP_EVENT_SCANENGINE;
        global->event_type = KESP_EVENT_DISPATCHER_GLOBAL_CONFIG;
        global->payload = kesp_event_new_global_config(0);
        global->payload_size = sizeof(kesp_global_config);
        global->payload_free = kesp_event_free_global_config;
        send_kesp_event_sync(global);
        kesp_event_release(global);
    });
}

void Send(benchmark::State &state, uint32_t target)
{
    SetUpOnce();
    kesp_event *event = kesp_event_alloc(0);
    event->source_module_id = 0x100400;
    event->event_type = target == kNullModule ? kNullModule + 1 : kNothingType;
    for (auto _ : state) {
        event->target_module_id = target;
        send_kesp_event_sync(event);
    }
    kesp_event_release(event);
    state.SetItemsProcessed(state.iterations());
}

void BM_ScanctrlEntry(benchmark::State &state) { Send(state, KESP_EVENT_SCANENGINE); }
void BM_NullModule(benchmark::State &state) { Send(state, kNullModule); }
BENCHMARK(BM_ScanctrlEntry)->ThreadRange(1, 32)->UseRealTime();
BENCHMARK(BM_NullModule)->ThreadRange(1, 32)->UseRealTime();

KESPTopNScannedFilesCache<std::string, KESPTopNScannedFilesValue> g_cache;

void BM_TopNAdd(benchmark::State &state)
{
    KESPTopNScannedFilesValue value;
    value.size = 4096;
    value.open_count = 1;
    uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        value.file_name = "/data/file" + std::to_string(i++ % 1500);
        g_cache.AddCacheNode(value.file_name, value, KESPTopNScannedFilesValue::Dump, nullptr, i);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TopNAdd)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
