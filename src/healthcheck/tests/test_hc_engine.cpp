#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hc_test_support.h"

namespace {

/* What each scripted service's check does, by service number. */
struct ServiceScript {
    // Defaults of a service that answers healthy at once; the fixture resets every field but arg
    // and own_thread before each test.
    std::atomic<bool> healthy{true};
    const char *error = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false};       /* the check waits while set */
    std::atomic<int> wait_for_service{-1}; /* waits until that service's check started */
    std::atomic<bool> saw_other{false};
    std::atomic<bool> own_thread{false};
    void *arg = nullptr;
};
// Indexed by the record's service number; the checks that run here belong to services 0 to 3.
ServiceScript g_scripts[4];
// The fixture's thread, which a check compares itself with to show that it ran in a thread of its
// own.
pthread_t g_test_thread;

void *ScriptedCheck(void *arg)
{
    // The engine passes the address of the record's service field, so the record is found by
    // subtracting that field's offset.
    hc_srv_data_t *record = HCSrvDataFromArg(arg);
    ServiceScript &script = g_scripts[record->service];
    script.arg = arg;
    script.own_thread = !pthread_equal(pthread_self(), g_test_thread);
    script.calls.fetch_add(1);
    int other = script.wait_for_service.load();
    // Only when both checks run at the same time does the other one start within 2000 ms; run one
    // after the other, the first check would time out and leave saw_other false.
    if (other >= 0)
        script.saw_other = WaitFor([&] { return g_scripts[other].calls.load() > 0; }, 2000);
    // Keeps the check running so a test can watch the engine while it is busy.
    while (script.hold.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    record->healthy = script.healthy.load();
    // Frees a text left by an earlier check, as a replacing check must.
    free(record->errorString); /* a text the engine has not reported yet */
    record->errorString = nullptr;
    // An unhealthy service without a scripted text leaves errorString null, which shows up as an
    // empty event text.
    if (!record->healthy && script.error != nullptr)
        record->errorString = strdup(script.error);
    return nullptr;
}

std::atomic<bool> g_should_run(true);
bool ShouldRun() { return g_should_run.load(); }

class Engine : public ::testing::Test {
protected:
    Engine() : mask(0xff), engine(MakeEngine(dir))
    {
        g_test_thread = pthread_self();
        g_should_run = true;
        for (auto &script : g_scripts) {
            script.healthy = true;
            script.error = nullptr;
            script.calls = 0;
            script.hold = false;
            script.wait_for_service = -1;
            script.saw_other = false;
        }
        // Freshly initialised records are unhealthy, with no error text.
        for (uint32_t i = 0; i < 2; ++i)
            engine->InitHCSrvData(HC_CATEGORY_COMMON, i, &records[i], ScriptedCheck, ShouldRun);
    }
    ~Engine() override
    {
        // Stops the engine's thread first, so no check still runs on a record while it is
        // unregistered and freed.
        engine->FiniHCEngine();
        for (auto &record : records) {
            engine->UnregisterSrv(&record);
            free(record.errorString);
        }
    }
    void RegisterBoth()
    {
        engine->RegisterSrv(&records[0]);
        engine->RegisterSrv(&records[1]);
    }
    std::string StateFile() { return ReadFile(dir / HC_STATE_FILE); }

    ScratchDir dir;
    LogMask mask;
    LogCapture log;
    StandinModule cmd{KESP_EVENT_MGMT};
    std::unique_ptr<TestEngine> engine;
    hc_srv_data_t records[2];
};

} // namespace

TEST_F(Engine, RegistrationAcceptsEachServiceNumberOnce)
{
    HCCategoryBase *common = engine->GetCategory(HC_CATEGORY_COMMON);
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(engine->GetCategory(1), nullptr);
    EXPECT_FALSE(records[0].healthy);
    EXPECT_EQ(records[0].errorString, nullptr);
    EXPECT_EQ(records[1].service, 1u);

    RegisterBoth();
    EXPECT_EQ(common->GetRegisteredMask(), 0x3u);
    EXPECT_TRUE(log.Contains("[zv_am/7] | [DumpSrv] service=1, type=0, healthy=0, errorString=(null)"));

    /* A second record with the same number, and one of an unknown category. */
    hc_srv_data_t twin, stray;
    // Service 1 is already taken, so twin is refused; stray names category 7, which the engine
    // does not have.
    engine->InitHCSrvData(HC_CATEGORY_COMMON, 1, &twin, ScriptedCheck, nullptr);
    engine->InitHCSrvData(7, 2, &stray, ScriptedCheck, nullptr);
    engine->RegisterSrv(&twin);
    engine->RegisterSrv(&stray);
    engine->RegisterSrv(nullptr);
    // None of the three refused registrations changed the mask.
    EXPECT_EQ(common->GetRegisteredMask(), 0x3u);
    // Only registered records run: service 1 once, the stray service 2 never.
    engine->DoHealthCheck();
    EXPECT_EQ(g_scripts[1].calls.load(), 1);
    EXPECT_EQ(g_scripts[2].calls.load(), 0);

    // After record 0 is unregistered, the next check runs only service 1, which then has 2 calls
    // while service 0 stays at 1.
    engine->UnregisterSrv(&records[0]);
    EXPECT_EQ(common->GetRegisteredMask(), 0x2u);
    engine->DoHealthCheck();
    EXPECT_EQ(g_scripts[0].calls.load(), 1);
    EXPECT_EQ(g_scripts[1].calls.load(), 2);
}

TEST_F(Engine, ChecksRunInParallelThreadsWithTheServiceField)
{
    RegisterBoth();
    // Each check waits for the other to start, so both flags come out true only under parallel
    // runs.
    g_scripts[0].wait_for_service = 1;
    g_scripts[1].wait_for_service = 0;
    engine->DoHealthCheck();
    EXPECT_TRUE(g_scripts[0].saw_other.load());
    EXPECT_TRUE(g_scripts[1].saw_other.load());
    EXPECT_TRUE(g_scripts[0].own_thread.load());
    EXPECT_EQ(g_scripts[0].arg, static_cast<void *>(&records[0].service));
    EXPECT_EQ(g_scripts[1].arg, static_cast<void *>(&records[1].service));
}

TEST_F(Engine, StateChangesSendHealthEvents)
{
    RegisterBoth();
    struct Step {
        bool healthy0, healthy1;
        const char *error0, *error1;
        uint8_t state;
        int32_t event_state; /* -1: no event */
        const char *text;
    };
    const Step steps[] = {
        /* A first healthy judgement after a fresh start sends nothing. */
        {true, true, nullptr, nullptr, HC_STATE_HEALTHY, -1, nullptr},
        {false, false, "Varnis down", "Ossmere down", HC_STATE_UNHEALTHY, 2, "Varnis down|Ossmere down"},
        {false, true, "still down", nullptr, HC_STATE_UNHEALTHY, -1, nullptr},
        {true, true, nullptr, nullptr, HC_STATE_HEALTHY, 1, HC_CONNECTED_TEXT},
        {true, false, nullptr, nullptr, HC_STATE_UNHEALTHY, 2, ""},
    };
    size_t events = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(testing::Message() << "step to state " << int(step.state) << " " << step.event_state);
        g_scripts[0].healthy = step.healthy0;
        g_scripts[0].error = step.error0;
        g_scripts[1].healthy = step.healthy1;
        g_scripts[1].error = step.error1;
        engine->DoHealthCheck();
        ASSERT_TRUE(WaitForIdle());
        EXPECT_EQ(engine->GetCategoryState(0), step.state);
        // After every judgement the file holds category 0's state, 0 for category 1 and a
        // fail-open word of 0.
        EXPECT_EQ(StateFile(), StateFileBytes(step.state, 0, 0));
        if (step.event_state < 0) {
            EXPECT_EQ(cmd.Events().size(), events);
            continue;
        }
        ASSERT_EQ(cmd.Events().size(), ++events);
        /* The engine frees the error texts it reported. */
        EXPECT_EQ(records[0].errorString, nullptr);
        EXPECT_EQ(records[1].errorString, nullptr);
        StandinRecord ev = cmd.Events().back();
        EXPECT_EQ(ev.type, 0x13200bu);
        EXPECT_EQ(ev.source, 0x47d000u);
        EXPECT_EQ(ev.sync, 0u);
        EXPECT_EQ(ev.state, step.event_state);
        EXPECT_EQ(ev.text, step.text);
    }
    EXPECT_TRUE(log.Contains("[HealthCheck] Send out CONNECTED event for category 0"));
    EXPECT_EQ(log.Count("[HealthCheck] Send out DISCONNECTED event for category 0"), 2u);
}

TEST_F(Engine, StoredUnhealthyStateIsReportedAfterARestart)
{
    // The old engine goes first because its destructor writes the file, which would overwrite the
    // bytes written next.
    engine.reset();
    WriteFile(dir / HC_STATE_FILE, StateFileBytes(HC_STATE_UNHEALTHY, 0, 0x5));
    engine = MakeEngine(dir);
    EXPECT_EQ(engine->GetCategory(0)->GetState(), HC_STATE_UNHEALTHY);
    // The stored states are taken over; the stored fail-open word 0x5 is not.
    EXPECT_EQ(engine->GetFailOpenState(), 0u); /* the stored word is not taken over */
    engine->RegisterSrv(&records[0]);
    engine->DoHealthCheck();
    ASSERT_TRUE(WaitForIdle());
    ASSERT_EQ(cmd.Events().size(), 1u);
    // Unlike a fresh start, a healthy judgement after a stored unhealthy state is a change, so the
    // connected event is sent.
    EXPECT_EQ(cmd.Events()[0].state, 1);
    EXPECT_EQ(cmd.Events()[0].text, HC_CONNECTED_TEXT);
}

TEST_F(Engine, NothingRunsWithoutServicesOrWhenOneCannotRun)
{
    // With no service registered, the request gives up before it signals the thread.
    engine->SignalDoHCThread();
    EXPECT_TRUE(log.Contains("[HealthCheck] No service is registered on category 0, give up"));
    EXPECT_FALSE(log.Contains("Send signal to DoHealthCheck Thread"));

    RegisterBoth();
    // With services whose should-run answers false, neither the request nor a direct check runs
    // anything, and the state stays UNKNOWN.
    g_should_run = false;
    engine->SignalDoHCThread();
    engine->DoHealthCheck();
    EXPECT_FALSE(log.Contains("Send signal to DoHealthCheck Thread"));
    EXPECT_EQ(g_scripts[0].calls.load(), 0);
    EXPECT_EQ(engine->GetCategoryState(0), HC_STATE_UNKNOWN);
}

namespace {
/* A should-run function that tries to register another service meanwhile. */
HCEngine *g_walk_engine = nullptr;
hc_srv_data_t g_late_record;
std::thread g_registrar;
std::atomic<bool> g_registered_during_walk(false);
/* Set by the registrar once its registration returned; it outlives the walk, so it
 * must not live on the walk's stack. */
std::atomic<bool> g_registrar_done(false);

// Runs while the request walks the services. It starts a registrar and sleeps 30 ms; had the
// registration returned by then, the walk would not be holding the category mutex.
bool ShouldRunWhileRegistering()
{
    g_registrar_done = false;
    g_registrar = std::thread([] {
        g_walk_engine->RegisterSrv(&g_late_record);
        g_registrar_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    g_registered_during_walk = g_registrar_done.load();
    return true;
}
} // namespace

TEST_F(Engine, RequestWalksTheServicesUnderTheCategoryMutex)
{
    /* A registration made while a request asks the services whether they can run
     * waits until the walk is over, so the walk never reads a changing list. */
    g_walk_engine = engine.get();
    engine->InitHCSrvData(HC_CATEGORY_COMMON, 0, &records[0], ScriptedCheck, ShouldRunWhileRegistering);
    engine->InitHCSrvData(HC_CATEGORY_COMMON, 9, &g_late_record, ScriptedCheck, nullptr);
    engine->RegisterSrv(&records[0]);
    engine->SignalDoHCThread();
    // A global std::thread that is still joinable would end the program when destroyed, so it is
    // joined here; the join also waits until the late record is in.
    g_registrar.join();
    EXPECT_FALSE(g_registered_during_walk.load());
    // Bit 0 plus bit 9 (1 << 9 = 0x200) gives 0x201.
    EXPECT_EQ(engine->GetCategory(0)->GetRegisteredMask(), 0x201u);
    // The late record is global and outside the fixture's cleanup, so it is unregistered here.
    engine->UnregisterSrv(&g_late_record);
}

TEST_F(Engine, ThreadRunsRequestsAndDropsThoseDuringACheck)
{
    RegisterBoth();
    ASSERT_EQ(engine->InitHCEngine(), 0);
    EXPECT_TRUE(log.Contains("[zv_am/3] | Create DOHCThread successfully"));
    // A second start finds the thread running and returns 0 without creating another.
    EXPECT_EQ(engine->InitHCEngine(), 0); /* already running: no second thread */
    EXPECT_TRUE(log.Contains("[HealthCheck] DOHCThread is already running"));

    // Holding service 0's check keeps the thread mid-check, so the second request is dropped
    // rather than queued.
    g_scripts[0].hold = true;
    engine->SignalDoHCThread();
    ASSERT_TRUE(WaitFor([] { return g_scripts[0].calls.load() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return engine->IsDoHCThreadDoing(); }));
    engine->SignalDoHCThread();
    EXPECT_TRUE(log.Contains("[HealthCheck] Doing health check now, give up"));
    g_scripts[0].hold = false;
    ASSERT_TRUE(WaitFor([&] { return !engine->IsDoHCThreadDoing(); }));
    ASSERT_TRUE(WaitFor([&] { return engine->GetCategoryState(0) == HC_STATE_HEALTHY; }));

    // Ending the thread leaves service 0 at one call, which shows that the dropped request never
    // ran later.
    engine->FiniHCEngine();
    EXPECT_TRUE(log.Contains("[HealthCheck] m_DoHCThreadTerminate = true and skip health check"));
    EXPECT_EQ(g_scripts[0].calls.load(), 1);
    log.Clear();
    // With no thread left, a second FiniHCEngine only logs its exit.
    engine->FiniHCEngine();
    EXPECT_TRUE(log.Contains("[HealthCheck] << FiniHCEngine"));
    EXPECT_FALSE(log.Contains("m_DoHCThreadTerminate"));
}

TEST_F(Engine, FailOpenWordIsStoredOnChangesOnly)
{
    engine->UpdateServiceFailOpenState(2, true);
    // Setting a bit that is already set is no change, so there is one log line and one file write.
    engine->UpdateServiceFailOpenState(2, true);
    EXPECT_EQ(engine->GetFailOpenState(), 4u);
    EXPECT_EQ(log.Count("[HealthCheck] Update service failopen state to 0x00000004"), 1u);
    EXPECT_EQ(log.Count("Write services fail-oepn state: 0x00000004"), 1u);
    EXPECT_EQ(StateFile(), StateFileBytes(0, 0, 4));
    // 34 wraps to bit 2 (34 mod 32 = 2), which is already set, so the word stays 4.
    engine->UpdateServiceFailOpenState(34, true); /* numbers wrap at 32 */
    EXPECT_EQ(engine->GetFailOpenState(), 4u);
    engine->UpdateServiceFailOpenState(0, true);
    // Setting bit 0 makes the word 5 and clearing bit 2 makes it 1, and each change rewrites the
    // file.
    engine->UpdateServiceFailOpenState(2, false);
    EXPECT_EQ(StateFile(), StateFileBytes(0, 0, 1));
}

TEST_F(Engine, StateFileOfEveryShape)
{
    // The same host byte order that StateFileBytes uses for the count.
    auto count_bytes = [](uint32_t n) { return std::string(reinterpret_cast<const char *>(&n), 4); };
    const std::string word(4, '\x01');
    struct Case {
        const char *name;
        std::string bytes; /* empty name: no file */
        uint8_t state0, state1;
        bool logged;
    };
    // A file with one state fills only category 0, and of three states only the first two are
    // taken. Every other malformed shape is ignored with a log line, leaving both states at 0.
    const Case cases[] = {
        {"as written", StateFileBytes(1, 2, 3), 1, 2, false},
        {"one state", count_bytes(1) + "\x02" + word, 2, 0, false},
        {"three states", count_bytes(3) + std::string("\x01\x02\x01", 3) + word, 1, 2, false},
        {"no word", count_bytes(2) + std::string("\x01\x02", 2), 0, 0, true},
        {"short count", std::string("\x02\x00", 2), 0, 0, true},
        {"empty", "", 0, 0, true},
        {"huge count", count_bytes(0xffffffffu) + std::string("\x01\x02", 2) + word, 0, 0, true},
        {"zero count", count_bytes(0) + word, 0, 0, true},
        {"trailing bytes", StateFileBytes(1, 2, 3) + "xx", 0, 0, true},
        {"bad state", StateFileBytes(1, 9, 3), 0, 0, true},
    };
    /* Each engine's destructor writes the file again, so it goes before the next
     * case's file is written. */
    engine.reset();
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        WriteFile(dir / HC_STATE_FILE, tc.bytes);
        log.Clear();
        engine = MakeEngine(dir);
        EXPECT_EQ(engine->GetCategoryState(0), tc.state0);
        EXPECT_EQ(engine->GetCategoryState(1), tc.state1);
        EXPECT_EQ(engine->GetCategory(0)->GetState(), tc.state0);
        EXPECT_EQ(log.Contains("[HealthCheck] Ignore health state file"), tc.logged);
        engine.reset();
        // The destructor rewrites the file with the states it loaded and a word of 0, since the
        // stored word is never taken over.
        EXPECT_EQ(ReadFile(dir / HC_STATE_FILE), StateFileBytes(tc.state0, tc.state1, 0));
    }

    /* A missing file is silent; a link or a folder in its place is refused. */
    ::remove((dir / HC_STATE_FILE).c_str());
    log.Clear();
    engine = MakeEngine(dir);
    EXPECT_FALSE(log.Contains("Ignore health state file"));
    engine.reset();

    WriteFile(dir / "elsewhere", StateFileBytes(2, 2, 0));
    ::remove((dir / HC_STATE_FILE).c_str());
    // The link's target holds sound bytes, yet a link in the file's place is refused.
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / HC_STATE_FILE).c_str()), 0);
    log.Clear();
    engine = MakeEngine(dir);
    EXPECT_EQ(engine->GetCategoryState(0), 0);
    EXPECT_TRUE(log.Contains("Ignore health state file"));
    engine.reset();

    ::remove((dir / HC_STATE_FILE).c_str());
    // A folder in the file's place is refused too; it is removed afterwards, so the last engine,
    // kept for the fixture's destructor, starts with no file.
    ASSERT_EQ(mkdir((dir / HC_STATE_FILE).c_str(), 0700), 0);
    log.Clear();
    engine = MakeEngine(dir);
    EXPECT_EQ(engine->GetCategoryState(0), 0);
    EXPECT_TRUE(log.Contains("Ignore health state file"));
    engine.reset();
    rmdir((dir / HC_STATE_FILE).c_str());
    engine = MakeEngine(dir);
}

TEST_F(Engine, StateFileIsReplacedWholeAndNeverThroughALink)
{
    const std::string victim = dir / "victim";
    const std::string victim2 = dir / "victim2";
    WriteFile(victim, "keep me");
    WriteFile(victim2, "keep me too");
    // Links sit at both the state path and its ".tmp" sibling.
    ASSERT_EQ(symlink(victim.c_str(), (dir / HC_STATE_FILE).c_str()), 0);
    ASSERT_EQ(symlink(victim2.c_str(), (dir / (std::string(HC_STATE_FILE) + ".tmp")).c_str()), 0);

    // The write replaces the link with a regular file holding word 8 (bit 3) and leaves both link
    // targets untouched. No ".tmp" file is left behind.
    engine->UpdateServiceFailOpenState(3, true);
    EXPECT_EQ(ReadFile(victim), "keep me");
    EXPECT_EQ(ReadFile(victim2), "keep me too");
    struct stat st;
    ASSERT_EQ(lstat((dir / HC_STATE_FILE).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(StateFile(), StateFileBytes(0, 0, 8));
    EXPECT_NE(lstat((dir / (std::string(HC_STATE_FILE) + ".tmp")).c_str(), &st), 0);
}

TEST_F(Engine, HealthEventThatCannotBeAllocatedIsNotReportedAsSent)
{
    RegisterBoth();
    g_scripts[0].healthy = false;
    g_scripts[0].error = "down";
    // While allocation fails, the judgement still changes the state to UNHEALTHY, but nothing is
    // logged as sent and nothing reaches the handler.
    g_fail_event_alloc = true;
    engine->DoHealthCheck();
    g_fail_event_alloc = false;
    /* The payload was freed (the leak checker would see it otherwise); the state
     * change stands. */
    EXPECT_FALSE(log.Contains("Send out DISCONNECTED"));
    EXPECT_TRUE(log.Contains("[HealthCheck] Unable to allocate KESP_EVENT_MGMT_HC_CAT_COMMON event"));
    EXPECT_EQ(engine->GetCategoryState(0), HC_STATE_UNHEALTHY);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(cmd.Events().size(), 0u);

    auto *common = static_cast<HCCategoryCommon *>(engine->GetCategory(0));
    kesp_hc_cat_common_event *payload = kesp_event_new_hc_cat_common();
    ASSERT_NE(payload, nullptr);
    payload->text = strdup("x");
    g_fail_event_alloc = true;
    // On -1 the call has freed the payload and its text, so the test does not free them.
    EXPECT_EQ(common->SendHealthCheckEvent(payload), -1);
    g_fail_event_alloc = false;
}

TEST(EngineSingleton, ExportedCallsDriveTheSingleton)
{
    LogMask mask(0xff);
    LogCapture log;
    StandinModule cmd{KESP_EVENT_MGMT};
    // Built once in a scratch folder, so repeated runs in one process share its state.
    HCEngine *engine = SingletonEngine();
    ASSERT_EQ(engine, HCEngine::GetInstance());
    EXPECT_EQ(HCEngine::MaxRetryCount, 1);

    hc_srv_data_t record;
    engine->InitHCSrvData(HC_CATEGORY_COMMON, 3, &record, ScriptedCheck, nullptr);
    engine->RegisterSrv(&record);
    /* Healthy first (the singleton keeps its state across repeated runs). */
    g_scripts[3].healthy = true;
    engine->DoHealthCheck();
    ASSERT_TRUE(WaitForIdle());
    size_t before = cmd.Events().size();

    g_scripts[3].healthy = false;
    g_scripts[3].error = "Varnis unreachable";
    g_scripts[3].calls = 0;
    // The exported C calls start the singleton's thread and request a check, so the event arrives
    // from that thread and has to be waited for.
    ASSERT_EQ(InitHCEngine(), 0);
    DoHealthCheck();
    ASSERT_TRUE(WaitFor([&] { return cmd.Events().size() == before + 1; }));
    EXPECT_EQ(cmd.Events().back().text, "Varnis unreachable");
    // The thread is ended before the record is unregistered and its text freed.
    FiniHCEngine();
    engine->UnregisterSrv(&record);
    free(record.errorString);
    // Exactly one check ran for the one request.
    EXPECT_EQ(g_scripts[3].calls.load(), 1);
}
