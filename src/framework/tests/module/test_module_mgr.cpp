#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_stop_budget.h"
#include "life_probe.h"
#include "mgr_test_util.h"
#include "kespcommon/module_mgr.h"
#include "kesp_test_support.h"

namespace {

const uint32_t kA = 0x7d0000;
const uint32_t kB = 0x7d0400;
const uint32_t kC = 0x7d0800;
const uint32_t kNoNotify = 0x7d0c00;
const uint32_t kMismatch = 0x7d1000; /* the library reports 0x7d1400 */
const uint32_t kNoEntry = 0x7d1800;
const uint32_t kNullIdSlot = 0x7d1c00;
const uint32_t kMissing = 0x7d2000;
const uint32_t kStress = 0x7e0000;

std::string ModulePath(const std::string &file) { return std::string(TEST_MODULE_DIR) + "/" + file; }

/* True while the library is mapped in the process. */
bool LibraryLoaded(const std::string &file)
{
    void *handle = dlopen(ModulePath(file).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

class TestModuleMgr : public ModuleMgr {
public:
    TestModuleMgr(FeatureMgr *features, const std::string &dump_file)
        : ModuleMgr(features, dump_file)
    {
    }
    _kesp_module *Record(uint32_t id) { return m_modules.at(id); }
};

struct MapEntry {
    const char *feature;
    const char *file;
    uint32_t id;
    const char *extra_args; /* appended to the probe argument */
};

class Modules : public ::testing::Test {
protected:
    Modules() : cipher(MakeKeyFile(dir)), dump(dir / "modules.dmp") {}

    ~Modules() override
    {
        manager.reset(); /* unloads everything while the probe still lives */
        features.reset();
    }

    void Configure(const std::vector<MapEntry> &entries)
    {
        manager.reset();
        std::string xml = "<mapping><entry platform=\"1\">";
        for (const auto &e : entries) {
            char id[16];
            snprintf(id, sizeof(id), "0x%x", e.id);
            xml += std::string("<feature name=\"") + e.feature + "\"><module name=\"" + e.file +
                   "\" id=\"" + id + "\" args=\"" + probe.Args(e.extra_args) + "\"/></feature>";
        }
        xml += "</entry></mapping>";
        std::string mapping = dir / "feature_set_mapping.cfg";
        ASSERT_TRUE(WriteMapping(cipher, mapping, xml));
        features.reset(new TestFeatureMgr(std::string(TEST_MODULE_DIR) + "/", mapping, &cipher));
        features->Init(ZVA_RUNNING_PLATFORM_LINUX, false);
        ASSERT_TRUE(features->LoadFeatureSetMappingFile());
        manager.reset(new TestModuleMgr(features.get(), dump));
        ASSERT_TRUE(manager->Init());
    }

    /* Operations recorded from index from on. */
    std::vector<std::string> OpsFrom(size_t from, bool with_events = false)
    {
        auto ops = probe.Ops(with_events);
        return std::vector<std::string>(ops.begin() + std::min(from, ops.size()), ops.end());
    }

    ScratchDir dir;
    ContentMgr cipher;
    std::string dump;
    FullLogMask mask;
    LifeProbe probe;
    std::unique_ptr<TestFeatureMgr> features;
    std::unique_ptr<TestModuleMgr> manager;
};

}  // namespace

TEST_F(Modules, BootLoadsAndStartsOnlyCoreAndTestInAscendingOrder)
{
    Configure({{"CORE", "life_c.so", kC, ""},
               {"CORE", "life_a.so", kA, ""},
               {"TEST", "life_b.so", kB, ""},
               {"AV", "life_no_notify.so", kNoNotify, ""}});
    LogCapture log;
    ASSERT_TRUE(manager->InitAllModules());
    EXPECT_EQ(probe.Ops(), (std::vector<std::string>{"I7d0000", "I7d0400", "I7d0800"}));
    EXPECT_FALSE(FileExists(dump)) << "the boot load writes no dump";
    ASSERT_TRUE(manager->StartAllModules());
    EXPECT_EQ(OpsFrom(3), (std::vector<std::string>{"S7d0000", "S7d0400", "S7d0800"}));
    EXPECT_EQ(ReadFile(dump), "[STARTED] MID=0x007d0000\n"
                              "[STARTED] MID=0x007d0400\n"
                              "[STARTED] MID=0x007d0800\n"
                              "[STOPPED] MID=0x007d0c00\n");
    EXPECT_FALSE(LibraryLoaded("life_no_notify.so"));
    EXPECT_TRUE(manager->IsModuleStarted(kA));
    EXPECT_FALSE(manager->IsModuleStarted(kNoNotify));
    EXPECT_FALSE(manager->IsModuleStarted(0x7f0000));
    EXPECT_TRUE(manager->ActiveModulesReady());
    EXPECT_EQ(log.Count("[zv_am/7] | [MODULE] Active Module ID = 0x007d0000 | "), 2u);
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MODULE] Load module " + ModulePath("life_b.so") +
                             " successfully | "));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MODULE] Start module " + ModulePath("life_c.so") +
                             " successfully | "));

    /* The started module receives routed events. */
    kesp_event *ev = kesp_event_alloc(0);
    ev->target_module_id = kB;
    ev->event_type = kB + 1;
    EXPECT_EQ(manager->HandleEvent(ev, nullptr, nullptr), 0);
    kesp_event_release(ev);
    EXPECT_EQ(probe.received.load(), 1);
}

/* The daemon's shutdown: disable-hook event first, then notify_stop of all, then stop
 * of all, descending; later destroy and close of all, descending. */
TEST_F(Modules, ShutdownStopsThenReleasesInDescendingOrder)
{
    Configure({{"CORE", "life_a.so", kA, ""},
               {"CORE", "life_no_notify.so", kNoNotify, ""},
               {"TEST", "life_b.so", kB, ""}});
    /* A stand-in dispatcher in the process's module map records the event. */
    ModuleMgr *global = ModuleMgr::GetInstance();
    KESPModuleInfo_t info{KESP_EVENT_DISPATCHER, ModulePath("life_dispatcher.so"), probe.Args()};
    _kesp_module *dispatcher = global->CreateModuleInstance(info);
    global->Modules()[KESP_EVENT_DISPATCHER] = dispatcher;
    {
        ScopeLock guard(global->Lock());
        ASSERT_TRUE(global->LoadModule(dispatcher));
        ASSERT_TRUE(global->StartModule(dispatcher));
    }
    ASSERT_TRUE(manager->InitAllModules());
    ASSERT_TRUE(manager->StartAllModules());
    size_t booted = probe.Ops().size();

    LogCapture log;
    manager->StopAllModules();
    EXPECT_EQ(OpsFrom(booted, true),
              (std::vector<std::string>{"E119000:119013", "N7d0400", "N7d0000", "T7d0c00",
                                        "T7d0400", "T7d0000"}));
    EXPECT_EQ(ReadFile(dump), "[STOPPED] MID=0x007d0000\n"
                              "[STOPPED] MID=0x007d0400\n"
                              "[STOPPED] MID=0x007d0c00\n");
    EXPECT_TRUE(log.Contains("[zv_am/5] | Send disable hook event successfully | "));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MODULE] Notify stop module " +
                             ModulePath("life_no_notify.so") + " successfully ("));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MODULE] Stop all modules done ("));

    size_t stopped = probe.Ops().size();
    manager->ReleaseAllModules();
    EXPECT_EQ(OpsFrom(stopped), (std::vector<std::string>{"D7d0c00", "C7d0c00", "D7d0400",
                                                          "C7d0400", "D7d0000", "C7d0000"}));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MODULE] Release all modules done ("));
    for (const char *file : {"life_a.so", "life_b.so", "life_no_notify.so"})
        EXPECT_FALSE(LibraryLoaded(file)) << file;

    {
        ScopeLock guard(global->Lock());
        global->UnloadModule(dispatcher);
    }
    global->Modules().erase(KESP_EVENT_DISPATCHER);
    delete dispatcher;
}

TEST_F(Modules, BadModulesFailTheBootLoadAndAreClosedAgain)
{
    struct Case {
        const char *what;
        MapEntry entry;
        std::string line;
    } cases[] = {
        {"ID mismatch", {"TEST", "life_mismatch.so", kMismatch, ""},
         "[zv_am/2] | [MODULE] Module ID of " + ModulePath("life_mismatch.so") +
             " mismatched: 0x007d1000, 0x007d1400 | "},
        {"init returns null", {"TEST", "life_b.so", kB, ",init_null"},
         "[zv_am/2] | [MODULE] Load module " + ModulePath("life_b.so") + " failed | "},
        {"no entry", {"TEST", "life_no_entry.so", kNoEntry, ""},
         "[zv_am/2] | [MODULE] Get module " + ModulePath("life_no_entry.so") + " operations failed: "},
        {"null module_id slot", {"TEST", "life_null_id_slot.so", kNullIdSlot, ""},
         "[zv_am/2] | [MODULE] Get module " + ModulePath("life_null_id_slot.so") +
             " operations failed: no module_id operation | "},
        {"missing library", {"TEST", "life_missing.so", kMissing, ""},
         "[zv_am/2] | [MODULE] Open shared object " + ModulePath("life_missing.so") + " failed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        probe.count = 0;
        /* One good module below the bad one (loaded first, stays loaded) and one above
         * it (never reached). */
        Configure({{"CORE", "life_a.so", kA, ""}, c.entry, {"CORE", "life_dispatcher.so", 0x7f0000, ""}});
        LogCapture log;
        EXPECT_FALSE(manager->InitAllModules());
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
        EXPECT_FALSE(LibraryLoaded(c.entry.file));
        EXPECT_FALSE(manager->Record(c.entry.id)->IsLoaded());
        EXPECT_EQ(manager->Record(c.entry.id)->context, nullptr);
        EXPECT_TRUE(manager->Record(kA)->IsLoaded());
        EXPECT_FALSE(manager->Record(0x7f0000)->IsLoaded());
        manager->ReleaseAllModules();
        EXPECT_FALSE(LibraryLoaded("life_a.so"));
    }
}

TEST_F(Modules, FailedStartEndsTheBootStartWithoutDump)
{
    Configure({{"CORE", "life_a.so", kA, ""},
               {"CORE", "life_b.so", kB, ",fail_start"},
               {"CORE", "life_c.so", kC, ""}});
    ASSERT_TRUE(manager->InitAllModules());
    LogCapture log;
    EXPECT_FALSE(manager->StartAllModules());
    EXPECT_EQ(OpsFrom(3), (std::vector<std::string>{"S7d0000", "S7d0400"}));
    EXPECT_TRUE(manager->IsModuleStarted(kA));
    EXPECT_FALSE(manager->IsModuleStarted(kB));
    EXPECT_FALSE(manager->IsModuleStarted(kC));
    EXPECT_FALSE(FileExists(dump));
    EXPECT_TRUE(log.Contains("[zv_am/3] | [MODULE] Start module " + ModulePath("life_b.so") + " failed | "));
}

TEST_F(Modules, StepsRefuseRecordsInTheWrongState)
{
    Configure({{"CORE", "life_a.so", kA, ""}, {"AV", "life_b.so", kB, ""}});
    ASSERT_TRUE(manager->InitAllModules());
    ASSERT_TRUE(manager->StartAllModules());
    ScopeLock guard(manager->Lock());
    LogCapture log;
    size_t before = probe.Ops().size();
    EXPECT_FALSE(manager->StartModule(manager->Record(kA))) << "already started";
    EXPECT_FALSE(manager->LoadModule(manager->Record(kA))) << "already loaded";
    EXPECT_FALSE(manager->StartModule(manager->Record(kB))) << "not loaded";
    EXPECT_FALSE(manager->StartModule(nullptr));
    EXPECT_FALSE(manager->LoadModule(nullptr));
    manager->StopModule(manager->Record(kB));
    manager->NotifyStopModule(manager->Record(kB));
    manager->UnloadModule(manager->Record(kB));
    manager->UnloadModule(nullptr);
    EXPECT_EQ(probe.Ops().size(), before) << "no module was called";
    EXPECT_EQ(log.Count("[zv_am/7] | [MODULE] Invalid load module parameter | "), 2u);
    EXPECT_EQ(log.Count("[zv_am/7] | [MODULE] Invalid start module parameter | "), 2u);
}

TEST_F(Modules, FeatureChangesUnloadFirstThenLoadAndStart)
{
    Configure({{"CORE", "life_a.so", kA, ""},
               {"AV", "life_b.so", kB, ""},
               {"WEB", "life_c.so", kC, ""}});
    ASSERT_TRUE(manager->InitAllModules());
    ASSERT_TRUE(manager->StartAllModules());

    ASSERT_TRUE(manager->ReactToActiveFeatures({"AV"}));
    EXPECT_EQ(ReadFile(dump), "[STARTED] MID=0x007d0000\n"
                              "[STARTED] MID=0x007d0400\n"
                              "[STOPPED] MID=0x007d0800\n");
    size_t before = probe.Ops().size();
    LogCapture log;
    ASSERT_TRUE(manager->ReactToActiveFeatures({"WEB"}));
    EXPECT_EQ(OpsFrom(before), (std::vector<std::string>{"N7d0400", "T7d0400", "D7d0400", "C7d0400",
                                                         "I7d0800", "S7d0800"}));
    EXPECT_EQ(ReadFile(dump), "[STARTED] MID=0x007d0000\n"
                              "[STOPPED] MID=0x007d0400\n"
                              "[STARTED] MID=0x007d0800\n");
    EXPECT_TRUE(log.Contains("[zv_am/7] | Active features: WEB CORE TEST  | "));
    EXPECT_TRUE(log.Contains("[zv_am/7] | Enable modules: 0x007d0000 0x007d0800  | "));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MODULE] Unload module " + ModulePath("life_b.so") +
                             " due to feature is off | "));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MODULE] Load and start module " + ModulePath("life_c.so") +
                             " due to feature is on | "));
    EXPECT_FALSE(LibraryLoaded("life_b.so"));
}

/* A routed call that does not return does not hold a feature change: the module's
 * unload gives up after its bounded wait and leaves the module in memory (not
 * destroyed, not closed) for the call still running its code; switching the feature
 * on again is refused while that call runs (the reaction says which module and why),
 * and once it has returned the manager itself destroys and closes the old load and
 * loads and starts a new one (the sanitizer build checks that the late call touches
 * nothing freed). */
TEST_F(Modules, UnloadGivesUpOnACallThatDoesNotReturn)
{
    Configure({{"CORE", "life_a.so", kA, ""}, {"AV", "life_b.so", kB, ""}});
    ASSERT_TRUE(manager->InitAllModules());
    ASSERT_TRUE(manager->StartAllModules());
    ASSERT_TRUE(manager->ReactToActiveFeatures({"AV"}));
    _kesp_module *record = manager->Record(kB);
    ASSERT_TRUE(manager->IsModuleStarted(kB));

    std::mutex gate;
    std::condition_variable opened;
    bool held = true;
    std::atomic<int> entered{0};
    static_cast<Standin *>(record->context)->on_event = [&](kesp_event *) {
        ++entered;
        std::unique_lock<std::mutex> g(gate);
        opened.wait(g, [&] { return !held; });
    };
    std::atomic<int> returned{0};
    std::thread caller([&] {
        kesp_event *ev = kesp_event_alloc(0);
        ev->target_module_id = kB;
        ev->event_type = kB + 4;
        manager->HandleEvent(ev, nullptr, nullptr);
        kesp_event_release(ev);
        ++returned;
    });
    auto release = [&] {
        {
            std::lock_guard<std::mutex> g(gate);
            held = false;
        }
        opened.notify_all();
    };
    if (!WaitFor([&] { return entered.load() == 1; }, 15000)) {
        release();
        caller.join();
        FAIL() << "the call never reached the module";
    }

    const std::string path = ModulePath("life_b.so");
    size_t before = probe.Ops().size();
    LogCapture log;
    auto off = std::async(std::launch::async, [&] { return manager->ReactToActiveFeatures({}); });
    const bool in_time = off.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!in_time) {
        release(); /* lets the feature change end before the test does */
        caller.join();
    }
    ASSERT_TRUE(in_time) << "the unload waited for the call that does not return";
    EXPECT_TRUE(off.get());
    EXPECT_EQ(OpsFrom(before), (std::vector<std::string>{"N7d0400", "T7d0400"}));
    EXPECT_TRUE(LibraryLoaded("life_b.so"));
    EXPECT_FALSE(record->IsLoaded());
    EXPECT_FALSE(manager->IsModuleStarted(kB));
    /* The wait is what is left of the walk's budget (at most KESP_STOP_SHARE_DRAIN_MS). */
    EXPECT_TRUE(log.Contains("[zv_am/3] | [MODULE] Unload module " + path + " gave up: 1 calls still inside it "));
    EXPECT_TRUE(log.Contains(" ms after its stop; it stays in memory, neither destroyed nor closed, until they "
                             "return | "));
    EXPECT_EQ(ReadFile(dump), "[STARTED] MID=0x007d0000\n"
                              "[STOPPED] MID=0x007d0400\n");

    /* The feature on again while the call still runs: the load is refused, and the
     * reaction says which module does not run and why. */
    std::vector<KESPModuleNotStarted> not_started;
    EXPECT_FALSE(manager->ReactToActiveFeatures({"AV"}, &not_started));
    EXPECT_TRUE(log.Contains("[zv_am/3] | [MODULE] Load module " + path +
                             " refused: 1 calls are still inside its previous load, which could "
                             "not be unloaded | "));
    ASSERT_EQ(not_started.size(), 1u);
    EXPECT_EQ(not_started[0].module_id, kB);
    EXPECT_EQ(not_started[0].path, path);
    EXPECT_NE(not_started[0].why.find("a call is still inside its previous load"), std::string::npos);
    EXPECT_NE(not_started[0].why.find("started once that call returns"), std::string::npos);
    EXPECT_EQ(OpsFrom(before), (std::vector<std::string>{"N7d0400", "T7d0400"}));
    EXPECT_FALSE(manager->IsModuleStarted(kB));
    EXPECT_EQ(returned.load(), 0);

    /* Once the call returns, the load that was refused is made without another
     * feature change. */
    release();
    caller.join();
    EXPECT_EQ(returned.load(), 1);
    ASSERT_TRUE(WaitFor([&] { return manager->IsModuleStarted(kB); }, 15000));
    EXPECT_EQ(OpsFrom(before), (std::vector<std::string>{"N7d0400", "T7d0400", "D7d0400", "C7d0400",
                                                         "I7d0400", "S7d0400"}));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MODULE] Unload module " + path +
                             " successfully, after the calls left inside it returned | "));
    /* Written by the late-load thread after the start, so after the flag went up. */
    EXPECT_TRUE(WaitFor([&] { return log.Contains("[MODULE] Module " + path + " loaded and started after "
                                                  "the call left inside its previous load returned"); },
                        15000));
    EXPECT_TRUE(WaitFor([&] { return ReadFile(dump) == "[STARTED] MID=0x007d0000\n"
                                                       "[STARTED] MID=0x007d0400\n"; }));
    EXPECT_TRUE(manager->ReactToActiveFeatures({"AV"}));
    EXPECT_EQ(OpsFrom(before).size(), 6u) << "nothing more to do";
    kesp_event *ev = kesp_event_alloc(0);
    ev->target_module_id = kB;
    ev->event_type = kB + 4;
    long received = probe.received.load();
    EXPECT_EQ(manager->HandleEvent(ev, nullptr, nullptr), 0);
    kesp_event_release(ev);
    EXPECT_EQ(probe.received.load(), received + 1);
    EXPECT_EQ(probe.dead_context_entries.load(), 0);
}

/* A late load waits for the feature that asked for it: turned off again (or the daemon
 * stopping) before the call left inside returns, nothing is loaded when it does. */
TEST_F(Modules, ALateLoadIsDroppedWhenTheFeatureGoesOffFirst)
{
    Configure({{"CORE", "life_a.so", kA, ""}, {"AV", "life_b.so", kB, ""}});
    ASSERT_TRUE(manager->InitAllModules());
    ASSERT_TRUE(manager->StartAllModules());
    ASSERT_TRUE(manager->ReactToActiveFeatures({"AV"}));
    _kesp_module *record = manager->Record(kB);
    std::mutex gate;
    std::condition_variable opened;
    bool held = true;
    std::atomic<int> entered{0};
    static_cast<Standin *>(record->context)->on_event = [&](kesp_event *) {
        ++entered;
        std::unique_lock<std::mutex> g(gate);
        opened.wait(g, [&] { return !held; });
    };
    std::thread caller([&] {
        kesp_event *ev = kesp_event_alloc(0);
        ev->target_module_id = kB;
        ev->event_type = kB + 4;
        manager->HandleEvent(ev, nullptr, nullptr);
        kesp_event_release(ev);
    });
    const bool reached = WaitFor([&] { return entered.load() == 1; }, 15000);
    if (reached) {
        EXPECT_TRUE(manager->ReactToActiveFeatures({}));
        std::vector<KESPModuleNotStarted> not_started;
        EXPECT_FALSE(manager->ReactToActiveFeatures({"AV"}, &not_started));
        EXPECT_EQ(not_started.size(), 1u);
        EXPECT_TRUE(manager->ReactToActiveFeatures({})); /* off again: the late load goes */
    }
    size_t before = probe.Ops().size();
    {
        std::lock_guard<std::mutex> g(gate);
        held = false;
    }
    opened.notify_all();
    caller.join();
    ASSERT_TRUE(reached) << "the call never reached the module";
    /* Several of the late loads' looks pass; none loads anything. */
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * KESP_MODULE_RETRY_POLL_MS));
    EXPECT_FALSE(manager->IsModuleStarted(kB));
    EXPECT_EQ(OpsFrom(before), std::vector<std::string>{});
}

/* The drain of a call that does not return takes the manager's share of the stop
 * budget on the kesp clock, and no longer; inside a walk whose budget is nearly used
 * up, only what is left of it. */
TEST_F(Modules, DrainWaitsItsShareOfTheStopBudget)
{
    Configure({{"CORE", "life_a.so", kA, ""}, {"AV", "life_b.so", kB, ""}});
    ASSERT_TRUE(manager->InitAllModules());
    ASSERT_TRUE(manager->StartAllModules());
    ASSERT_TRUE(manager->ReactToActiveFeatures({"AV"}));
    _kesp_module *record = manager->Record(kB);
    std::mutex gate;
    std::condition_variable opened;
    bool held = true;
    std::atomic<int> entered{0};
    static_cast<Standin *>(record->context)->on_event = [&](kesp_event *) {
        ++entered;
        std::unique_lock<std::mutex> g(gate);
        opened.wait(g, [&] { return !held; });
    };
    auto release = [&] {
        {
            std::lock_guard<std::mutex> g(gate);
            held = false;
        }
        opened.notify_all();
    };
    std::thread caller([&] {
        kesp_event *ev = kesp_event_alloc(0);
        ev->target_module_id = kB;
        ev->event_type = kB + 4;
        manager->HandleEvent(ev, nullptr, nullptr);
        kesp_event_release(ev);
    });
    if (!WaitFor([&] { return entered.load() == 1; }, 15000)) {
        release();
        caller.join();
        FAIL() << "the call never reached the module";
    }
    const uint64_t kMs = KESP_CLOCK_NS_PER_MS;
    for (const uint64_t used_ms : {uint64_t{0}, uint64_t{KESP_STOP_BUDGET_MS - 30}}) {
        SCOPED_TRACE(used_ms);
        FakeClock clock(false);
        kesp_stop_budget_begin(); /* the shutdown's, around the walk */
        clock.Advance(used_ms * kMs);
        const uint64_t share_ms = std::min<uint64_t>(KESP_STOP_SHARE_DRAIN_MS, KESP_STOP_BUDGET_MS - used_ms);
        const uint64_t began = clock.Mono();
        LogCapture log;
        auto off = std::async(std::launch::async, [&] { return manager->ReactToActiveFeatures({}); });
        /* The drain takes its deadline right after the module's stop and then polls it:
         * the clock moves only once the drain has read it again after the stop (a walk
         * that runs late takes its deadline from the clock as it finds it). */
        const bool stopped = WaitFor([&] { return log.Contains("[MODULE] Stop module " + ModulePath("life_b.so") +
                                                               " successfully"); },
                                     15000);
        EXPECT_TRUE(stopped) << "the walk never stopped the module";
        const int reads = clock.MonoReads();
        EXPECT_TRUE(WaitFor([&] { return clock.MonoReads() >= reads + 3; }, 15000)) << "the drain never polled";
        clock.Advance((share_ms - 5) * kMs);
        const bool early = off.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
        while (clock.Mono() - began < share_ms * kMs &&
               off.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            clock.Advance(kMs);
        const bool ended = off.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
        const uint64_t waited = clock.Mono() - began;
        if (!ended)
            clock.Advance(KESP_STOP_BUDGET_MS * kMs); /* ends the drain: the walk returns */
        kesp_stop_budget_end();
        EXPECT_FALSE(early) << "the drain ended before its share";
        ASSERT_TRUE(ended);
        EXPECT_TRUE(off.get());
        EXPECT_EQ(waited, share_ms * kMs) << "the drain waited other than its share";
        EXPECT_FALSE(manager->IsModuleStarted(kB));
        /* Back on, for the second round (refused while the call is inside): both rounds
         * drain the same left-behind load. */
        if (used_ms == 0) {
            EXPECT_TRUE(record->abandoned.load());
            release();
            caller.join();
            ASSERT_TRUE(manager->ReactToActiveFeatures({"AV"}));
            ASSERT_TRUE(manager->IsModuleStarted(kB));
            held = true;
            entered = 0;
            static_cast<Standin *>(record->context)->on_event = [&](kesp_event *) {
                ++entered;
                std::unique_lock<std::mutex> g(gate);
                opened.wait(g, [&] { return !held; });
            };
            caller = std::thread([&] {
                kesp_event *ev = kesp_event_alloc(0);
                ev->target_module_id = kB;
                ev->event_type = kB + 4;
                manager->HandleEvent(ev, nullptr, nullptr);
                kesp_event_release(ev);
            });
            ASSERT_TRUE(WaitFor([&] { return entered.load() == 1; }, 15000));
        }
    }
    release();
    caller.join();
}

TEST_F(Modules, FeatureReactionRetriesAModuleThatIsLoadedButNotStarted)
{
    Configure({{"CORE", "life_a.so", kA, ""}, {"AV", "life_b.so", kB, ""}});
    {
        ScopeLock guard(manager->Lock());
        ASSERT_TRUE(manager->LoadModule(manager->Record(kB)));
    }
    size_t before = probe.Ops().size();
    ASSERT_TRUE(manager->ReactToActiveFeatures({"AV"}));
    /* b is closed and loaded afresh before its start; a (never loaded) is loaded. */
    EXPECT_EQ(OpsFrom(before), (std::vector<std::string>{"I7d0000", "S7d0000", "D7d0400", "C7d0400",
                                                         "I7d0400", "S7d0400"}));
}

TEST_F(Modules, ReloadOfOneModule)
{
    Configure({{"CORE", "life_a.so", kA, ""}, {"CORE", "life_b.so", kB, ""}});
    ASSERT_TRUE(manager->InitAllModules());
    ASSERT_TRUE(manager->StartAllModules());
    manager->Modules()[0x7f0400] = nullptr;

    LogCapture log;
    EXPECT_FALSE(manager->ReloadModule(0x7f0000));
    EXPECT_TRUE(log.Contains("[zv_am/3] | [MODULE] Invalid module ID (0x007f0000) requested | "));
    EXPECT_FALSE(manager->ReloadModule(0x7f0400));
    EXPECT_TRUE(log.Contains("[zv_am/3] | [MODULE] Invalid module instance for module ID (0x007f0400) | "));
    manager->Modules().erase(0x7f0400);

    size_t before = probe.Ops().size();
    void *old_context = manager->Record(kA)->context;
    EXPECT_TRUE(manager->ReloadModule(kA));
    EXPECT_EQ(OpsFrom(before), (std::vector<std::string>{"N7d0000", "T7d0000", "D7d0000", "C7d0000",
                                                         "I7d0000", "S7d0000"}));
    EXPECT_TRUE(log.Contains("[zv_am/6] | [MODULE] Reload module(" + ModulePath("life_a.so") +
                             "(8192000)) done | "));
    EXPECT_TRUE(manager->IsModuleStarted(kA));
    (void)old_context;

    kesp_event *ev = kesp_event_alloc(0);
    ev->target_module_id = kA;
    EXPECT_EQ(manager->HandleEvent(ev, nullptr, nullptr), 0);
    kesp_event_release(ev);
    EXPECT_EQ(probe.received.load(), 1);

    /* A reload whose load fails leaves the module unloaded; routing skips it. */
    manager->Record(kB)->path = ModulePath("life_missing.so");
    EXPECT_FALSE(manager->ReloadModule(kB));
    EXPECT_FALSE(manager->Record(kB)->IsLoaded());
    EXPECT_FALSE(LibraryLoaded("life_b.so"));
    ev = kesp_event_alloc(0);
    ev->target_module_id = kB;
    EXPECT_EQ(manager->HandleEvent(ev, nullptr, nullptr), 0);
    kesp_event_release(ev);
    EXPECT_EQ(probe.received.load(), 1);
}

TEST_F(Modules, ActiveModulesReadyNamesEveryModuleNotStarted)
{
    Configure({{"CORE", "life_a.so", kA, ""},
               {"TEST", "life_b.so", kB, ""},
               {"AV", "life_c.so", kC, ""}});
    ASSERT_TRUE(manager->InitAllModules());
    LogCapture log;
    EXPECT_FALSE(manager->ActiveModulesReady());
    EXPECT_EQ(log.Count("[MODULE] module "), 2u);
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MODULE] module " + ModulePath("life_a.so") + " not ready | "));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MODULE] module " + ModulePath("life_b.so") + " not ready | "));
    ASSERT_TRUE(manager->StartAllModules());
    EXPECT_TRUE(manager->ActiveModulesReady());
}

namespace {

/* One routed call into a stand-in of the manager that does not return until released
 * (or the holder goes). */
class HeldCall {
public:
    HeldCall(TestModuleMgr *manager, uint32_t id)
    {
        static_cast<Standin *>(manager->Record(id)->context)->on_event = [this](kesp_event *) {
            ++m_entered;
            std::unique_lock<std::mutex> g(m_gate);
            m_opened.wait(g, [this] { return !m_held; });
        };
        m_caller = std::thread([manager, id] {
            kesp_event *ev = kesp_event_alloc(0);
            ev->target_module_id = id;
            ev->event_type = id + 4;
            manager->HandleEvent(ev, nullptr, nullptr);
            kesp_event_release(ev);
        });
    }
    ~HeldCall() { Release(); }
    HeldCall(const HeldCall &) = delete;
    HeldCall &operator=(const HeldCall &) = delete;

    /* Waits (bounded) until the call is inside the module. */
    bool Inside() { return WaitFor([this] { return m_entered.load() == 1; }, 15000); }
    /* Lets the call return and waits for its thread. */
    void Release()
    {
        {
            std::lock_guard<std::mutex> g(m_gate);
            m_held = false;
        }
        m_opened.notify_all();
        if (m_caller.joinable())
            m_caller.join();
    }

private:
    std::mutex m_gate;
    std::condition_variable m_opened;
    bool m_held = true;
    std::atomic<int> m_entered{0};
    std::thread m_caller;
};

/* Routes one event to id; true when the module received it. */
bool Routed(TestModuleMgr *manager, LifeProbe &probe, uint32_t id)
{
    kesp_event *ev = kesp_event_alloc(0);
    ev->target_module_id = id;
    ev->event_type = id + 5;
    long received = probe.received.load();
    manager->HandleEvent(ev, nullptr, nullptr);
    kesp_event_release(ev);
    return probe.received.load() == received + 1;
}

}  // namespace

/* A reload (the engine update's) while a call is inside the module: the unload gives
 * up after its drain share, and the reload does not end there: the manager loads and
 * starts the module once the call has returned, and routing reaches it again. */
TEST_F(Modules, AReloadWhoseUnloadGaveUpFinishesOnceTheCallReturns)
{
    Configure({{"CORE", "life_a.so", kA, ""}, {"CORE", "life_b.so", kB, ""}});
    ASSERT_TRUE(manager->InitAllModules());
    ASSERT_TRUE(manager->StartAllModules());
    const std::string path = ModulePath("life_b.so");
    HeldCall call(manager.get(), kB);
    ASSERT_TRUE(call.Inside()) << "the call never reached the module";

    LogCapture log;
    size_t before = probe.Ops().size();
    EXPECT_FALSE(manager->ReloadModule(kB)) << "not done while the call is inside";
    EXPECT_TRUE(log.Contains("[zv_am/4] | [MODULE] Reload module(" + path + "(8193024)) waits: 1 calls "
                             "are still inside its previous load; it is loaded and started once they "
                             "have returned | "));
    EXPECT_FALSE(manager->IsModuleStarted(kB));
    /* What the commands that need the module say meanwhile (not a module simply off). */
    EXPECT_TRUE(manager->LoadWaitsForCalls(kB));
    EXPECT_FALSE(manager->LoadWaitsForCalls(kA));
    EXPECT_TRUE(Routed(manager.get(), probe, kA)) << "the other module runs on";
    EXPECT_EQ(OpsFrom(before), (std::vector<std::string>{"N7d0400", "T7d0400"}));

    call.Release();
    EXPECT_TRUE(WaitFor([&] { return log.Contains("[zv_am/5] | [MODULE] Reload module(" + path +
                                                  "(8193024)) done late, after the calls left inside "
                                                  "its previous load returned | "); },
                        15000));
    EXPECT_TRUE(manager->IsModuleStarted(kB));
    EXPECT_FALSE(manager->LoadWaitsForCalls(kB));
    EXPECT_EQ(OpsFrom(before), (std::vector<std::string>{"N7d0400", "T7d0400", "D7d0400", "C7d0400",
                                                         "I7d0400", "S7d0400"}));
    EXPECT_TRUE(Routed(manager.get(), probe, kB));
    EXPECT_FALSE(log.Contains("Reload module(" + path + "(8193024)) done | "));
    EXPECT_EQ(probe.dead_context_entries.load(), 0);

    /* The next reload is an ordinary one. */
    EXPECT_TRUE(manager->ReloadModule(kB));
    EXPECT_TRUE(Routed(manager.get(), probe, kB));
}

/* A reload left to finish late waits for what asked for it: the feature turned off
 * or the daemon's stop begun before the call returns, nothing is loaded when it does. */
TEST_F(Modules, ALateReloadIsDroppedWhenTheFeatureGoesOffOrTheStopBegins)
{
    struct Case {
        const char *what;
        std::function<void(TestModuleMgr *)> then;
    } cases[] = {
        {"feature off", [](TestModuleMgr *m) { EXPECT_TRUE(m->ReactToActiveFeatures({})); }},
        {"stop", [](TestModuleMgr *m) { m->StopAllModules(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Configure({{"CORE", "life_a.so", kA, ""}, {"AV", "life_b.so", kB, ""}});
        ASSERT_TRUE(manager->InitAllModules());
        ASSERT_TRUE(manager->StartAllModules());
        ASSERT_TRUE(manager->ReactToActiveFeatures({"AV"}));
        size_t before;
        {
            HeldCall call(manager.get(), kB);
            ASSERT_TRUE(call.Inside()) << "the call never reached the module";
            EXPECT_FALSE(manager->ReloadModule(kB));
            c.then(manager.get());
            before = probe.Ops().size();
        }
        /* Several of the late loads' looks pass; none loads anything. */
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * KESP_MODULE_RETRY_POLL_MS));
        EXPECT_FALSE(manager->IsModuleStarted(kB));
        for (const std::string &op : OpsFrom(before))
            EXPECT_TRUE(op != "I7d0400" && op != "S7d0400") << op;
    }
}

/* The daemon's stop while a feature reaction (a global configuration) or a reload
 * waits for the manager's lock: they give up their wait and load nothing, and nothing
 * is loaded or started after it, so no module's init runs while the stop ends the
 * process's services. */
TEST_F(Modules, AWalkWaitingForTheLockWhenTheStopBeginsLoadsNothing)
{
    Configure({{"CORE", "life_a.so", kA, ""}, {"AV", "life_b.so", kB, ""}});
    ASSERT_TRUE(manager->InitAllModules());
    ASSERT_TRUE(manager->StartAllModules());
    LogCapture log;
    size_t before = probe.Ops().size();
    std::future<bool> reaction, reload;
    std::thread stopper;
    bool reaction_gave_up = false, reload_gave_up = false;
    {
        ScopeLock walk(manager->Lock()); /* another walk holds the lock */
        reaction = std::async(std::launch::async, [&] { return manager->ReactToActiveFeatures({"AV"}); });
        reload = std::async(std::launch::async, [&] { return manager->ReloadModule(kA); });
        stopper = std::thread([&] { manager->StopAllModules(); });
        EXPECT_TRUE(WaitFor([&] { return manager->Stopping(); }, 15000));
        reaction_gave_up = reaction.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        reload_gave_up = reload.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    stopper.join();
    EXPECT_TRUE(reaction_gave_up) << "the feature reaction waited for the stop";
    EXPECT_TRUE(reload_gave_up) << "the reload waited for the stop";
    EXPECT_FALSE(reaction.get());
    EXPECT_FALSE(reload.get());
    EXPECT_EQ(OpsFrom(before), (std::vector<std::string>{"N7d0000", "T7d0000"}));
    EXPECT_TRUE(log.Contains("[zv_am/4] | [MODULE] Feature reaction refused: the daemon is stopping | "));
    EXPECT_TRUE(log.Contains("[zv_am/4] | [MODULE] Reload of module ID (0x007d0000) refused: the daemon "
                             "is stopping | "));

    /* Nothing afterwards either, by any road. */
    EXPECT_FALSE(manager->ReactToActiveFeatures({"AV"}));
    EXPECT_FALSE(manager->ReloadModule(kB));
    {
        ScopeLock guard(manager->Lock());
        EXPECT_FALSE(manager->LoadModule(manager->Record(kB)));
        EXPECT_FALSE(manager->StartModule(manager->Record(kA)));
    }
    EXPECT_TRUE(log.Contains("[zv_am/4] | [MODULE] Load module " + ModulePath("life_b.so") +
                             " refused: the daemon is stopping | "));
    EXPECT_TRUE(log.Contains("[zv_am/4] | [MODULE] Start module " + ModulePath("life_a.so") +
                             " refused: the daemon is stopping | "));
    EXPECT_EQ(OpsFrom(before), (std::vector<std::string>{"N7d0000", "T7d0000"}));
    EXPECT_FALSE(manager->IsModuleStarted(kA));
    EXPECT_FALSE(manager->IsModuleStarted(kB));
}

/* A stop asked (the stop command, SIGTERM) before the main loop reaches its exit event:
 * a feature reaction or a reload waiting for the lock gave up only once StopAllModules
 * ran, behind every reload queued before the exit event, and a configuration waiting
 * so outlasted the command server's stop. Now it gives up as the stop is asked, while
 * the lock is still held, and nothing is loaded or reloaded afterwards. */
TEST_F(Modules, AWalkWaitingForTheLockGivesUpWhenTheStopIsAsked)
{
    Configure({{"CORE", "life_a.so", kA, ""}, {"AV", "life_b.so", kB, ""}});
    ASSERT_TRUE(manager->InitAllModules());
    ASSERT_TRUE(manager->StartAllModules());
    LogCapture log;
    size_t before = probe.Ops().size();
    std::future<bool> reaction, reload;
    bool gave_up = false;
    {
        ScopeLock walk(manager->Lock()); /* a reload under way holds the lock */
        reaction = std::async(std::launch::async, [&] { return manager->ReactToActiveFeatures({"AV"}); });
        reload = std::async(std::launch::async, [&] { return manager->ReloadModule(kA); });
        EXPECT_TRUE(WaitFor([&] { return manager->ReloadPending(kA); }, 15000));
        EXPECT_FALSE(manager->Stopping());
        manager->AskStop();
        EXPECT_TRUE(manager->Stopping());
        gave_up = reaction.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                  reload.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    ASSERT_TRUE(gave_up) << "a walk waited for the lock after the stop was asked";
    EXPECT_FALSE(reaction.get());
    EXPECT_FALSE(reload.get());
    EXPECT_FALSE(manager->ReloadPending(kA));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MODULE] The daemon's stop is asked: nothing is loaded or "
                             "reloaded any more | "));
    EXPECT_TRUE(log.Contains("[zv_am/4] | [MODULE] Feature reaction refused: the daemon is stopping | "));
    EXPECT_TRUE(log.Contains("[zv_am/4] | [MODULE] Reload of module ID (0x007d0000) refused: the daemon "
                             "is stopping | "));
    EXPECT_TRUE(OpsFrom(before).empty());
    EXPECT_FALSE(manager->MarkReloadQueued(kA)) << "a reload queued now would not run";
    manager->StopAllModules();
    EXPECT_EQ(OpsFrom(before), (std::vector<std::string>{"N7d0000", "T7d0000"}));
}

/* One reload of a module queued and not yet begun: a later ask is answered by it (it
 * loads the same files); once it has begun, the next ask queues one again. */
TEST_F(Modules, AReloadIsQueuedOnceUntilItBegins)
{
    Configure({{"CORE", "life_a.so", kA, ""}});
    ASSERT_TRUE(manager->InitAllModules());
    ASSERT_TRUE(manager->StartAllModules());
    EXPECT_FALSE(manager->ReloadPending(kA));
    EXPECT_TRUE(manager->MarkReloadQueued(kA));
    EXPECT_TRUE(manager->ReloadPending(kA));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(manager->MarkReloadQueued(kA));
    /* A queueing that failed takes its mark back. */
    manager->ReloadNotQueued(kA);
    EXPECT_FALSE(manager->ReloadPending(kA));
    EXPECT_TRUE(manager->MarkReloadQueued(kA));
    /* The reload begins: the mark goes as it begins, whatever it then does. */
    EXPECT_TRUE(manager->ReloadModule(kA));
    EXPECT_FALSE(manager->ReloadPending(kA));
    EXPECT_TRUE(manager->MarkReloadQueued(kA));
    EXPECT_TRUE(manager->IsModuleStarted(kA));
    /* An unknown ID is left to the reload, which says so. */
    EXPECT_TRUE(manager->MarkReloadQueued(0x7f0000));
    EXPECT_FALSE(manager->ReloadPending(0x7f0000));
}

/* A module's stop that waits for a thread asking the manager about modules must not
 * deadlock: the stop runs with the manager's lock held. */
TEST_F(Modules, ModuleStopMayWaitForAThreadThatAsksTheManager)
{
    struct Answer {
        TestModuleMgr *manager = nullptr;
        std::promise<std::pair<bool, bool>> reply; /* started, ready */
        bool answered = false;
        std::pair<bool, bool> value{true, true};
    };
    auto answer = std::make_shared<Answer>();
    probe.user = &answer;
    probe.in_stop = [](LifeProbe *p, uint32_t id) {
        std::shared_ptr<Answer> a = *static_cast<std::shared_ptr<Answer> *>(p->user);
        auto reply = a->reply.get_future();
        /* Detached: should it block on the manager's lock, the stop still returns
         * and the test fails instead of hanging. */
        std::thread([a, id] {
            a->reply.set_value({a->manager->IsModuleStarted(id), a->manager->ActiveModulesReady()});
        }).detach();
        a->answered = reply.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (a->answered)
            a->value = reply.get();
    };
    Configure({{"CORE", "life_a.so", kA, ",ask_in_stop"}});
    answer->manager = manager.get();
    ASSERT_TRUE(manager->InitAllModules());
    ASSERT_TRUE(manager->StartAllModules());
    manager->StopAllModules();
    ASSERT_TRUE(answer->answered);
    EXPECT_FALSE(answer->value.first) << "the flag is down once stop begins";
    EXPECT_FALSE(answer->value.second);
}

/* Events routed at a high rate from several threads, synchronously and through the
 * pools, to a module that is reloaded a thousand times: no event may enter a
 * destroyed context or a closed library. */
TEST(ModuleReload, RoutingSurvivesAThousandReloads)
{
    const int kReloads = 1000;
    /* Senders leave a CPU to the reloading thread. */
    cpu_set_t cpus;
    int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    const int kSyncSenders = std::max(1, std::min(3, usable - 1));
    const int kMaxSpinsPerLoad = 100000;
    const int kAsyncPauseUs = 20;
    LifeProbe probe;
    ModuleMgr *global = ModuleMgr::GetInstance();
    KESPModuleInfo_t info{kStress, ModulePath("life_stress.so"), probe.Args()};
    _kesp_module *record = global->CreateModuleInstance(info);
    global->Modules()[kStress] = record;
    {
        ScopeLock guard(global->Lock());
        ASSERT_TRUE(global->LoadModule(record));
        ASSERT_TRUE(global->StartModule(record));
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSyncSenders; ++t)
        senders.emplace_back([&] {
            while (!stop.load()) {
                kesp_event *ev = kesp_event_alloc(0);
                ev->target_module_id = kStress;
                ev->event_type = kStress + 1;
                send_kesp_event_sync(ev);
                kesp_event_release(ev);
            }
        });
    senders.emplace_back([&] {
        while (!stop.load()) {
            kesp_event *ev = kesp_event_alloc(0);
            ev->target_module_id = kStress;
            ev->event_type = kStress + 2;
            ev->send_flags = KESP_SEND_FLAG_DROPPABLE;
            send_kesp_event_async(ev);
            kesp_event_release(ev);
            std::this_thread::sleep_for(std::chrono::microseconds(kAsyncPauseUs));
        }
    });

    /* Each loaded generation is let receive events before it is torn down, so that
     * calls are in flight when the next unload begins. */
    /* A reload whose unload gave up on a call still inside (a slow machine, a sanitizer)
     * finishes late, once the call has returned: waited for before the next one. */
    int reloaded = 0;
    for (int i = 0; i < kReloads; ++i) {
        if (global->ReloadModule(kStress) ||
            WaitFor([&] { return global->IsModuleStarted(kStress); }, 60000))
            ++reloaded;
        long seen = probe.received.load();
        for (int spin = 0; spin < kMaxSpinsPerLoad && probe.received.load() == seen; ++spin)
            std::this_thread::yield();
    }
    stop = true;
    for (auto &t : senders)
        t.join();
    EXPECT_TRUE(WaitForIdle());
    /* With nothing in flight a reload is done at once (and the late loads' thread, when
     * one ran, has ended and is joined). */
    EXPECT_TRUE(global->ReloadModule(kStress));

    {
        ScopeLock guard(global->Lock());
        global->UnloadModule(record);
    }
    global->Modules().erase(kStress);
    delete record;

    EXPECT_EQ(reloaded, kReloads);
    EXPECT_EQ(probe.dead_context_entries.load(), 0);
    EXPECT_EQ(probe.live_contexts.load(), 0);
    EXPECT_GT(probe.received.load(), kReloads / 2);
    EXPECT_FALSE(LibraryLoaded("life_stress.so"));
}
