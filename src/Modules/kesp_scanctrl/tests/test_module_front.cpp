/* Scan control loaded the daemon's way, through the module manager, beside the event
 * dispatcher and stand-ins at the command handler (0x132000) and the on-demand scan
 * module (0x319000): options, life cycle, scan objects and their replacement, the event
 * entry's refusals and small handlers, and the full stop with an object that never
 * goes idle. Return codes are read by calling the loaded module's receive_event slot
 * (the framework discards them on a send). */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kesp_test_support.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_module.h"
#include "kespcommon/kesp_stop_budget.h"
#include "kespcommon/module_mgr.h"
#include "scanctrl_internal.h"

namespace {

const std::string kNoMachineFiles = "process_wildcard_exclusion_enable=0";

/* A pattern file of the stand-in engine in the working folder. */
void WritePattern(const ScratchDir &dir)
{
    dir.Write("qrd$kfm.001", "BRENIC-PATTERN 1\nversion 100\nsig text:MARK Sample_MARK 0 Virus 3 2\n");
}

/* The dispatcher, loaded once per program and kept to its end, and scan control's
 * library held open by the program, so that each case's load and unload through the
 * manager runs init to destroy without mapping the library again: the leak checker's
 * walk of thread-local blocks breaks on a process that maps and unmaps libraries many
 * times over. Each init starts from the default options. */
ManagedModule *g_dispatcher = nullptr;
void *g_scanctrl_pin = nullptr;

class DispatcherEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (g_dispatcher == nullptr)
            g_dispatcher = new ManagedModule(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH);
        if (g_scanctrl_pin == nullptr)
            g_scanctrl_pin = dlopen(SCANCTRL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(g_scanctrl_pin, nullptr) << dlerror();
    }
    void TearDown() override { WaitForIdle(); }
};
::testing::Environment *const g_environment =
    ::testing::AddGlobalTestEnvironment(new DispatcherEnvironment);

/* The neighbours and scan control, in a scratch working folder. */
class Front {
public:
    explicit Front(const std::string &args = kNoMachineFiles, bool patterns = true)
        : cd(dir.Path())
    {
        if (patterns)
            WritePattern(dir);
        module.reset(new ManagedModuleOf<sctrl_manager_t>(KESP_EVENT_SCANENGINE,
                                                          SCANCTRL_MODULE_PATH, args));
    }
    ~Front()
    {
        WaitForIdle();
        module.reset();
    }

    sctrl_manager_t *Ctx() const { return module->Get(); }
    kesp_module_ope *Ops() const { return module->Record()->ope; }

    /* The slot's return value for an event of type with payload (owned by the event). */
    int Call(uint32_t type, void *payload = nullptr, uint64_t size = 0, void **result = nullptr,
             unsigned long *result_size = nullptr, kesp_event **keep = nullptr)
    {
        kesp_event *event = kesp_event_alloc(0);
        event->target_module_id = KESP_EVENT_SCANENGINE;
        event->source_module_id = 0x100400;
        event->event_type = type;
        event->payload = payload;
        event->payload_size = size;
        void *local_result = nullptr;
        unsigned long local_size = 0;
        int rc = Ops()->receive_event(Ctx(), event, result != nullptr ? result : &local_result,
                                      result_size != nullptr ? result_size : &local_size);
        free(local_result);
        if (keep != nullptr)
            *keep = event;
        else
            kesp_event_release(event);
        return rc;
    }
    /* A zeroed global configuration (no owned texts: the event frees it plainly). */
    int Global()
    {
        return Call(KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, kesp_event_new_global_config(0),
                    sizeof(kesp_global_config));
    }
    int Restart() { return Call(KESP_EVENT_SCANENGINE_RESTART); }
    int Nothing() { return Call(KESP_EVENT_COMMON_STOP_ODS); }

    int Purges()
    {
        int n = 0;
        for (const StandinRecord &r : rtscan.Events())
            n += r.type == KESP_EVENT_RTSCAN_PURGE_ALL_CACHE;
        return n;
    }

    ScratchDir dir;
    ScopedChdir cd;
    LogMask mask{0xff};
    LogCapture log;
    StandinModule mgmt{KESP_EVENT_MGMT};
    StandinModule rtscan{KESP_EVENT_RTSCAN};
    std::unique_ptr<ManagedModuleOf<sctrl_manager_t>> module;
};

/* The option cases run init and destroy of the loaded library's table one after the
 * other; the case of the manager's load is the refusals case below. */
TEST(ScanctrlFront, OptionsFromTheArgumentString)
{
    const struct {
        const char *args;
        int max_objs;
        const char *line; /* a severity-5 line the parsing logs, or none */
    } cases[] = {
        {"max_objs=0", 8, nullptr},
        {"max_objs=9", 8, nullptr},
        {"max_objs=1", 1, nullptr},
        {"max_objs=3,mmap_threshold=77", 3, "[zv_am/5] | mmap_threshold=77 |"},
        {"unknown=5,bare,max_objs=2", 8, "[zv_am/5] | mmap_threshold=4096 |"},
        {"Max_objs=2", 8, nullptr},
        {"quilm_ipresolve_mode=3", 8, "[zv_am/5] | quilm_ipresolve_mode=0 |"},
        {"quilm_ipresolve_mode=-1", 8, "[zv_am/5] | quilm_ipresolve_mode=0 |"},
        {"quilm_ipresolve_mode=2", 8, "[zv_am/5] | quilm_ipresolve_mode=2 |"},
        {"extract_file_ratio=7", 8, "[zv_am/5] | extract_file_radio=7 |"},
        {"debug_cvdt=1,extract_file_ratio=1,extract_file_ratio=9", 8,
         "[zv_am/5] | extract_file_radio=9 |"},
    };
    ScratchDir dir;
    ScopedChdir cd(dir.Path());
    LogMask mask{0xff};
    auto entry = reinterpret_cast<kesp_module_ope *(*)(void)>(
        dlsym(g_scanctrl_pin, KESP_MODULE_ENTRY));
    ASSERT_NE(entry, nullptr);
    kesp_module_ope *ops = entry();
    for (const auto &c : cases) {
        LogCapture log;
        auto *ctx = static_cast<sctrl_manager_t *>(ops->init((kNoMachineFiles + "," + c.args).c_str()));
        ASSERT_NE(ctx, nullptr) << c.args;
        EXPECT_EQ(ctx->max_objs, c.max_objs) << c.args;
        EXPECT_EQ(ctx->access_index, SCTRL_MAX_OBJS);
        EXPECT_EQ(ctx->working_objs, 0);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(c.line)) << c.args;
        }
        EXPECT_FALSE(log.Contains("max_objs="));
        /* The linked client is bound: nothing is opened by name. */
        EXPECT_TRUE(log.Contains("[Quilm] Quilm is supported"));
        EXPECT_FALSE(log.Contains("[SCAN] Quilm is not supporterd."));
        EXPECT_FALSE(log.Contains("libkesp_quilm.so"));
        EXPECT_NE(ctx->quilm_ctx, nullptr);
        EXPECT_TRUE(log.Contains("[SCAN] SCTRL module has initialized."));
        ops->destroy(ctx);
    }
    EXPECT_TRUE(FileExists(dir / "dt_cvdt.dbg")); /* debug_cvdt dumps the table */
}

TEST(ScanctrlFront, RefusalsBeforeTheFirstScanObject)
{
    Front front;
    ASSERT_TRUE(front.module->Started());
    EXPECT_FALSE(front.log.Contains("[SCAN] Quilm is not supporterd."));
    EXPECT_TRUE(front.log.Contains("scanctrl - scanctrl_loaded() ok"));
    EXPECT_TRUE(front.log.Contains("[SCAN] SCTRL module has started."));
    const uint32_t refused[] = {
        KESP_EVENT_DISPATCHER_VM_CONFIG,  KESP_EVENT_DISPATCHER_DELETE_VM,
        KESP_EVENT_COMMON_DELETE_VM,      KESP_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE,
        KESP_EVENT_DISPATCHER_GET_METRICS, KESP_EVENT_SCANENGINE_SCAN_REQUEST,
        KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG, KESP_EVENT_COMMON_START_ODS, 0x47d0ff,
    };
    for (uint32_t type : refused) {
        void *result = nullptr;
        unsigned long size = 0;
        EXPECT_EQ(front.Call(type, nullptr, 0, &result, &size), 3) << std::hex << type;
        EXPECT_EQ(result, nullptr);
    }
    EXPECT_TRUE(front.log.Contains("[zv_am/3] | [SCAN] SCTRL object has NOT been initialized. |"));

    /* A restart with no object announces the engine again. */
    size_t loaded = front.log.Count("scanctrl - scanctrl_loaded() ok");
    EXPECT_EQ(front.Restart(), 0);
    EXPECT_EQ(front.log.Count("scanctrl - scanctrl_loaded() ok"), loaded + 1);
    EXPECT_EQ(front.Ctx()->working_objs, 0);

    /* No context, no event. */
    EXPECT_EQ(front.Ops()->receive_event(nullptr, nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(front.Ops()->receive_event(front.Ctx(), nullptr, nullptr, nullptr), 8);
    EXPECT_TRUE(front.log.Contains("[SCAN] Event is empty."));
    EXPECT_EQ(front.Ops()->start(nullptr), 3);
    EXPECT_EQ(front.Ops()->stop(nullptr), 3);
}

TEST(ScanctrlFront, FirstObjectAndPurgeOncePerObject)
{
    Front front;
    EXPECT_EQ(front.Global(), 0);
    sctrl_manager_t *ctx = front.Ctx();
    EXPECT_EQ(ctx->working_objs, 1);
    EXPECT_EQ(ctx->access_index, 0);
    ASSERT_NE(ctx->sctrl_obj[0], nullptr);
    EXPECT_EQ(ctx->sctrl_obj[0]->state, SCTRL_STATE_INIT);
    EXPECT_EQ(ctx->sctrl_obj[0]->manager, ctx);
    EXPECT_EQ(front.Purges(), 0);

    EXPECT_EQ(front.Nothing(), 0);
    EXPECT_EQ(ctx->sctrl_obj[0]->state, SCTRL_STATE_RUNNING);
    EXPECT_EQ(front.Purges(), 1);
    EXPECT_EQ(front.rtscan.Last().source, static_cast<uint32_t>(KESP_EVENT_SCANENGINE));
    EXPECT_EQ(front.Nothing(), 0);
    EXPECT_EQ(front.Call(0x47d0ff), 0); /* outside both tables */
    EXPECT_EQ(front.Purges(), 1);
    EXPECT_EQ(ctx->sctrl_obj[0]->threads, 0);
    EXPECT_TRUE(front.log.Contains("[SCAN]<<Receive Event: KESP_EVENT_SCANENGINE_SCAN_SYNC (0)"));
    EXPECT_TRUE(front.log.Contains("[zv_am/6] | [SCAN] >>Receive Event: KESP_EVENT_COMMON_STOP_ODS |"));

    /* A second global configuration keeps the object. */
    EXPECT_EQ(front.Global(), 0);
    EXPECT_EQ(ctx->working_objs, 1);
    EXPECT_EQ(ctx->access_index, 0);
}

TEST(ScanctrlFront, NoPatternsNoObject)
{
    Front front(kNoMachineFiles, false);
    EXPECT_EQ(front.Global(), 9);
    EXPECT_EQ(front.Ctx()->working_objs, 0);
    EXPECT_EQ(front.Ctx()->sctrl_obj[0], nullptr);
    EXPECT_TRUE(front.log.Contains("[SCAN] Create new SCTRL object failed. (unable to restart)"));
    EXPECT_EQ(front.Nothing(), 3);
}

TEST(ScanctrlFront, RestartWhileScansInFlight)
{
    Front front;
    sctrl_manager_t *ctx = front.Ctx();
    ASSERT_EQ(front.Global(), 0);
    ASSERT_EQ(front.Nothing(), 0);
    ASSERT_EQ(front.Purges(), 1);

    /* A scan in flight on object 0 (no other thread runs in the module here). */
    ctx->sctrl_obj[0]->threads = 1;
    EXPECT_EQ(front.Restart(), 0);
    EXPECT_EQ(ctx->working_objs, 2);
    EXPECT_EQ(ctx->access_index, 1);
    EXPECT_EQ(ctx->sctrl_obj[0]->shutdown, 1);
    EXPECT_EQ(front.Nothing(), 0);
    EXPECT_EQ(front.Purges(), 1); /* not while the retired object is alive */

    /* Object 1 busy too: a second replacement leaves three alive. */
    ctx->sctrl_obj[1]->threads = 1;
    EXPECT_EQ(front.Restart(), 0);
    EXPECT_EQ(ctx->working_objs, 3);
    EXPECT_EQ(ctx->access_index, 2);
    EXPECT_TRUE(front.log.Contains("We found that there are more than 1 working objects: 3"));

    /* Each retired object goes with the first event after its last scan. */
    ctx->sctrl_obj[0]->threads = 0;
    EXPECT_EQ(front.Nothing(), 0);
    EXPECT_EQ(ctx->sctrl_obj[0], nullptr);
    EXPECT_EQ(ctx->working_objs, 2);
    ctx->sctrl_obj[1]->threads = 0;
    EXPECT_EQ(front.Nothing(), 0);
    EXPECT_EQ(ctx->working_objs, 1);
    EXPECT_EQ(front.Purges(), 2);
    EXPECT_EQ(ctx->sctrl_obj[2]->state, SCTRL_STATE_RUNNING);

    /* The pattern update posts the restart to the module itself. */
    EXPECT_EQ(front.Call(KESP_EVENT_DISPATCHER_PATTERN_UPDATE), 0);
    EXPECT_TRUE(WaitFor([&] { return front.log.Contains("[SCAN] <--scanctrl_restart_sctrl()") &&
                                     front.log.Count("[SCAN] <--scanctrl_restart_sctrl()") >= 3; }));
    WaitForIdle();
    EXPECT_EQ(front.Nothing(), 0);
    EXPECT_EQ(ctx->working_objs, 1);
    EXPECT_EQ(ctx->access_index, 0);
}

TEST(ScanctrlFront, OneSlotTableIsFull)
{
    Front front(kNoMachineFiles + ",max_objs=1");
    ASSERT_EQ(front.Global(), 0);
    EXPECT_EQ(front.Restart(), 11);
    EXPECT_TRUE(front.log.Contains("[SCAN] SCTRL Object table is full. (Couldn't restart now)"));
    EXPECT_EQ(front.Ctx()->access_index, 0);
    EXPECT_EQ(front.Nothing(), 0); /* the current object stays in service */
}

TEST(ScanctrlFront, SmallHandlers)
{
    Front front;
    ASSERT_EQ(front.Global(), 0);

    /* Restore: the 4-byte result, -1 for a missing id. */
    void *result = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(front.Call(KESP_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, nullptr, 0, &result, &size), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(*static_cast<int32_t *>(result), -1);
    free(result);
    EXPECT_TRUE(front.log.Contains("[SCAN] NULL == qid"));

    /* Delete VM: none registered, no payload. */
    EXPECT_EQ(front.Call(KESP_EVENT_COMMON_DELETE_VM), 0);
    EXPECT_EQ(front.Call(KESP_EVENT_DISPATCHER_DELETE_VM, strdup("vm-x"), 5), 0);
    EXPECT_EQ(front.log.Count("[SCAN] vm not found "), 2u);

    /* Configuration id: -2 for a short payload and for an unknown VM. */
    for (uint64_t payload_size : {uint64_t(0), uint64_t(20), uint64_t(56)}) {
        auto *query = static_cast<kesp_vm_profile_query *>(calloc(1, 56));
        strcpy(query->vm_id, "vm-1");
        query->profile_type = SCTRL_PROFILE_MANUAL;
        result = nullptr;
        EXPECT_EQ(front.Call(KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG, query, payload_size, &result,
                             &size),
                  0);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(*static_cast<int32_t *>(result), -2);
        free(result);
    }
    EXPECT_EQ(front.Call(KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG), 0);
    EXPECT_EQ(front.Call(KESP_EVENT_SCANENGINE_GET_DUP_MS_CONFIG), -2);
    EXPECT_EQ(front.Call(KESP_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, calloc(1, 56), 56), -2);

    /* On-demand scan start: no filter for a short payload or an unknown VM. */
    kesp_event *event = nullptr;
    EXPECT_EQ(front.Call(KESP_EVENT_COMMON_START_ODS, calloc(1, 10), 10, nullptr, nullptr, &event), 0);
    EXPECT_EQ(event->result, nullptr);
    kesp_event_release(event);
    EXPECT_EQ(front.Call(KESP_EVENT_COMMON_START_ODS, kesp_event_new_ods_cmd(),
                         sizeof(kesp_event_ods_cmd), nullptr, nullptr, &event),
              0);
    EXPECT_EQ(event->result, nullptr);
    kesp_event_release(event);

    /* Metrics: an empty array in a type-6 result; 15 without one. */
    EXPECT_EQ(front.Call(KESP_EVENT_DISPATCHER_GET_METRICS), 15);
    EXPECT_TRUE(front.log.Contains("Invalide dispatch result pointer"));
    EXPECT_EQ(front.Call(KESP_EVENT_DISPATCHER_QUERY_VM), 0);
    EXPECT_EQ(front.Call(KESP_EVENT_COMMON_QUERY_VM), 0);
    EXPECT_TRUE(front.log.Contains("[SCAN] >>Receive Event: KESP_EVENT_SCANENGINE_QUERY_VM"));

    /* Top-N: an empty cache gives an empty file; a missing payload nothing. */
    const std::string path = front.dir / "top.txt";
    EXPECT_EQ(front.Call(KESP_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, strdup(path.c_str()),
                         path.size() + 1),
              0);
    EXPECT_TRUE(FileExists(path));
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_EQ(front.Call(KESP_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES), 0);
    EXPECT_EQ(front.Call(KESP_EVENT_SCANENGINE_GET_ENGINE_VER), 0);
}

TEST(ScanctrlFront, MetricsThroughTheDispatcherResult)
{
    Front front;
    ASSERT_EQ(front.Global(), 0);
    kesp_event *event = kesp_event_alloc(0);
    event->target_module_id = KESP_EVENT_SCANENGINE;
    event->event_type = KESP_EVENT_DISPATCHER_GET_METRICS;
    event->result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_METRICS);
    event->result_free = EventDispatchResultFree;
    ASSERT_NE(event->result, nullptr);
    EXPECT_EQ(send_kesp_event_sync(event), 0);
    auto *metrics = static_cast<EventDispatchResultMetrics *>(
        static_cast<EventDispatchResult *>(event->result)->body);
    ASSERT_NE(metrics->top_scanned_files, nullptr);
    EXPECT_STREQ(metrics->top_scanned_files, "[]");
    kesp_event_release(event);
}

TEST(ScanctrlFront, EventsAfterStopBeganAreRefused)
{
    Front front;
    ASSERT_EQ(front.Global(), 0);
    EXPECT_EQ(front.Ops()->stop(front.Ctx()), 0);
    EXPECT_EQ(front.Ctx()->working_objs, 0); /* the idle object was ended at once */
    EXPECT_TRUE(front.log.Contains("scanctrl - scanctrl_unloaded() ok"));
    WaitForIdle();
    EXPECT_TRUE(WaitFor([&] {
        for (const StandinRecord &r : front.rtscan.Events())
            if (r.type == KESP_EVENT_COMMON_SCANENGINE_UNLOADED)
                return true;
        return false;
    }));
    char *payload = strdup("untouched");
    EXPECT_EQ(front.Call(KESP_EVENT_COMMON_DELETE_VM, payload, 10), 3);
    EXPECT_EQ(front.Global(), 3);
    EXPECT_TRUE(front.log.Contains("[SCAN] Receiving shutdown. SCTRL object might be destroyed."));
    EXPECT_FALSE(front.log.Contains("[SCAN] SCTRL module stop pending..."));
    /* start again takes events again */
    EXPECT_EQ(front.Ops()->start(front.Ctx()), 0);
    EXPECT_EQ(front.Global(), 0);
}

/* A busy object holds stop for scan control's share of the stop budget, or for what is
 * left of an open budget when that is less. */
TEST(ScanctrlFront, StopGivesUpOnAnObjectThatNeverGoesIdle)
{
    const struct {
        bool in_walk;
        uint64_t used_ms; /* of the walk's budget before the stop */
        uint64_t waited_ms;
    } kCases[] = {
        {false, 0, KESP_STOP_SHARE_SCANCTRL_MS},
        {true, 0, KESP_STOP_SHARE_SCANCTRL_MS},
        {true, KESP_STOP_BUDGET_MS - 150, 150},
        {true, KESP_STOP_BUDGET_MS, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::Message() << "walk " << c.in_walk << " used " << c.used_ms);
        Front front;
        ASSERT_EQ(front.Global(), 0);
        front.Ctx()->sctrl_obj[0]->threads = 1; /* a scan that never returns */
        {
            FakeClock clock;
            if (c.in_walk)
                kesp_stop_budget_begin();
            clock.Advance(c.used_ms * KESP_CLOCK_NS_PER_MS);
            uint64_t start = clock.Mono();
            EXPECT_EQ(front.Ops()->stop(front.Ctx()), 0);
            EXPECT_EQ(clock.Mono() - start, c.waited_ms * KESP_CLOCK_NS_PER_MS);
            if (c.in_walk)
                kesp_stop_budget_end();
            EXPECT_TRUE(front.log.Contains("[SCAN] SCTRL module stop: 1 scan objects still busy"));
            EXPECT_TRUE(front.log.Contains("[SCAN] SCTRL module has stopped."));
        }
        EXPECT_EQ(front.Ctx()->working_objs, 1);
        EXPECT_NE(front.Ctx()->sctrl_obj[0], nullptr); /* left for destroy */
        front.Ctx()->sctrl_obj[0]->threads = 0;
    }
}

/* Many threads on the current object while restarts replace it. */
TEST(ScanctrlFrontConcurrency, RestartsUnderLoad)
{
    Front front;
    ASSERT_EQ(front.Global(), 0);
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    std::atomic<int> refused{0};
    for (int t = 0; t < 6; t++)
        workers.emplace_back([&] {
            while (!done.load())
                if (front.Nothing() != 0)
                    refused++;
        });
    int failed = 0;
    for (int i = 0; i < 20; i++) {
        int rc = front.Restart();
        failed += rc != 0 && rc != 11;
    }
    done = true;
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(front.Nothing(), 0);
    EXPECT_EQ(front.Ctx()->working_objs, 1);
}

}  // namespace
