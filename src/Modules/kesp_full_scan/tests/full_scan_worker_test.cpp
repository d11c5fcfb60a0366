/* Workers and task life against stand-ins of scan control, the on-demand scan module,
 * the providers and the command handler: start, preemption, pause and resume, resume
 * retries, the dying list, cancel and shutdown. Each run step of a provider task waits
 * at most a second for the finished report. */
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "full_scan_test_support.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "stop_gate_hold.h"

namespace {

class FullScanWorkers : public FullScanTest {
protected:
    void MakeGuestFolder(const std::string &vm)
    {
        mkdir((m_dir / ("guests/" + vm)).c_str(), 0700);
        mkdir((m_dir / ("guests/" + vm + "/am")).c_str(), 0700);
    }

    std::vector<std::string> Sequence()
    {
        std::vector<std::string> out;
        for (const StateEvent &e : States()) {
            const char *name = e.type == KESP_EVENT_MGMT_SCAN_STARTED   ? "started"
                               : e.type == KESP_EVENT_MGMT_SCAN_PAUSED  ? "paused"
                               : e.type == KESP_EVENT_MGMT_SCAN_RESUMED ? "resumed"
                                                                        : "stopped";
            out.push_back(std::string(name) + " " + e.state.vm_id);
        }
        return out;
    }

    bool WaitForList(const char *vm, uint32_t scan_type, uint32_t list)
    {
        return WaitFor([&] { return ListOf(vm, scan_type) == list; }, 15000);
    }
};

TEST_F(FullScanWorkers, ManualScanPreemptsScheduledScanWithOneWorker)
{
    StandinModule ac(KESP_EVENT_AC);
    Start(1);
    LogCapture log;
    ASSERT_EQ(Add("vm-s", 5, 5), 0);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, 1));
    ASSERT_EQ(Add("vm-m", 2, 2), 0);
    EXPECT_TRUE(log.Contains("preempt_task(vm-s) done"));
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, 2));
    EXPECT_EQ(ListOf("vm-s", 5), FULL_SCAN_SCHEDULE_QUEUE);
    EXPECT_EQ(StateOf("vm-s", 5), FULL_SCAN_STATE_PAUSED);
    ASSERT_EQ(Finish("vm-m", 2, 0, 0, {3, 0, 0}), 0);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_RESUMED, 1));
    ASSERT_EQ(Finish("vm-s", 0, 0), 0);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, 2));
    EXPECT_EQ(Sequence(), (std::vector<std::string>{"started vm-s", "paused vm-s", "started vm-m", "stopped vm-m",
                                                    "resumed vm-s", "stopped vm-s"}));
    auto stopped = States(KESP_EVENT_MGMT_SCAN_STOPPED);
    EXPECT_EQ(stopped[0].state.files, 3u);
    EXPECT_EQ(stopped[0].state.reason, 0u);
    for (const StateEvent &e : States())
        EXPECT_EQ(e.state.task_alive, e.type == KESP_EVENT_MGMT_SCAN_STOPPED ? 0u : 1u);
    /* The provider of scan type 5 hears start and stop only; pause and resume go to the
     * on-demand scan module alone. */
    EXPECT_EQ(CountOf(ac, KESP_EVENT_COMMON_START_ODS), 1);
    EXPECT_EQ(CountOf(ac, KESP_EVENT_COMMON_STOP_ODS), 1);
    EXPECT_EQ(CountOf(ac, KESP_EVENT_COMMON_PAUSE_ODS) + CountOf(ac, KESP_EVENT_COMMON_RESUME_ODS), 0);
    EXPECT_EQ(CountOf(*m_rtscan, KESP_EVENT_COMMON_PAUSE_ODS), 1);
    EXPECT_EQ(CountOf(*m_rtscan, KESP_EVENT_COMMON_RESUME_ODS), 1);
    EXPECT_EQ(CountOf(*m_rtscan, KESP_EVENT_COMMON_START_ODS), 2);
    EXPECT_EQ(CountOf(*m_rtscan, KESP_EVENT_COMMON_STOP_ODS), 2);
    /* The AM task's start went to scan control first, and its filter on. */
    EXPECT_EQ(CountOf(*m_scanctrl, KESP_EVENT_COMMON_START_ODS), 1);
    EXPECT_EQ(m_rtscan_script.starts_with_filter, 1);
    EXPECT_EQ(m_rtscan_script.starts_without_filter, 1);
    for (const StandinRecord &r : m_handler->Events())
        EXPECT_EQ(r.source, KESP_EVENT_SCANENGINE);
}

/* A priority task pauses a scheduled task when every worker is busy, else a manual one;
 * the paused task comes back after it and the running counters stay true. */
TEST_F(FullScanWorkers, PriorityTaskPausesScheduledThenManualTask)
{
    struct Case {
        const char *vm;
        uint32_t profile;
        const char *line;
        int32_t kesp_full_scan_ctx::*counter;
    } cases[] = {
        {"vm-s", 3, "preempt_schedule_task(vm-s) done", &kesp_full_scan_ctx::running_scheduled},
        {"vm-m", 2, "preempt_manual_task(vm-m) done", &kesp_full_scan_ctx::running_manual},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vm);
        Start(1);
        size_t started = States(KESP_EVENT_MGMT_SCAN_STARTED).size();
        size_t resumed = States(KESP_EVENT_MGMT_SCAN_RESUMED).size();
        size_t stopped = States(KESP_EVENT_MGMT_SCAN_STOPPED).size();
        int without = m_rtscan_script.starts_without_filter;
        LogCapture log;
        ASSERT_EQ(Add(c.vm, c.profile, 2), 0);
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, started + 1));
        ASSERT_EQ(Add("vm-p", 3, 4), 0);
        EXPECT_TRUE(log.Contains(c.line));
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, started + 2));
        /* The provider of the priority type is 0x54b000: not loaded here, so no filter. */
        EXPECT_EQ(m_rtscan_script.starts_without_filter - without, 1);
        ASSERT_EQ(Finish("vm-p", 4, 0), 0);
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_RESUMED, resumed + 1));
        EXPECT_EQ(Counter(&kesp_full_scan_ctx::running_priority), 0);
        EXPECT_EQ(Counter(c.counter), 1);
        EXPECT_EQ(Counter(&kesp_full_scan_ctx::running), 1);
        ASSERT_EQ(Finish(c.vm, 2, 0), 0);
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, stopped + 2));
        Shutdown();
    }
}

struct ResumeCase {
    int retry;
    int answer;
    int attempts;
    uint32_t reason;
    int32_t rc;
};

TEST_F(FullScanWorkers, ResumeRetriesThenEndsWithCodeFour)
{
    const ResumeCase cases[] = {
        {6, -11, 7, 4, -11},
        {2, -11, 3, 4, -11},
        {6, -5, 1, 4, -5},
        {6, 0, 1, 0, 0},
    };
    Start(1);
    int vm = 0;
    size_t stopped = 0;
    for (const ResumeCase &c : cases) {
        std::string id = "vm-r" + std::to_string(vm++);
        SCOPED_TRACE(id);
        ScopedInt retry(full_scan_resume_retry, c.retry);
        m_rtscan_script.resume_rc = c.answer;
        int before = CountOf(*m_rtscan, KESP_EVENT_COMMON_RESUME_ODS);
        kesp_event_scan_restore rec = {};
        kesp_vm_id_copy(rec.vm_id, id.c_str());
        rec.profile_type = 3;
        rec.scan_type = 3;
        rec.state = FULL_SCAN_STATE_PAUSED;
        ASSERT_EQ(kesp_full_scan_restore_task(m_ctx, rec.vm_id, &rec), 0);
        if (c.answer == 0) {
            ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_RESUMED, 1));
            ASSERT_EQ(Finish(id.c_str(), 3, 0), 0);
        }
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, ++stopped));
        EXPECT_EQ(CountOf(*m_rtscan, KESP_EVENT_COMMON_RESUME_ODS) - before, c.attempts);
        kesp_scan_vm_state last = States(KESP_EVENT_MGMT_SCAN_STOPPED).back().state;
        EXPECT_STREQ(last.vm_id, id.c_str());
        EXPECT_EQ(last.reason, c.reason);
        EXPECT_EQ(static_cast<int32_t>(last.rc), c.rc);
    }
}

struct StartCase {
    const char *name;
    int scanctrl_start; /* ScanControlScript::Start */
    bool reply;
    int start_rc;
    bool started;
    int32_t rc; /* detail of the stopped event when the start failed */
    int with_filter;
};

TEST_F(FullScanWorkers, StartAnswersDecideTheTaskAndTheFilter)
{
    const StartCase cases[] = {
        {"filter", ScanControlScript::kStartFilter, true, 0, true, 0, 1},
        {"int answer is no filter", ScanControlScript::kStartInt, true, 0, true, 0, 0},
        {"no answer", ScanControlScript::kStartNothing, true, 0, true, 0, 0},
        {"on-demand refuses", ScanControlScript::kStartFilter, true, -3, false, -3, 1},
        {"on-demand silent", ScanControlScript::kStartFilter, false, 0, false, -12, 1},
    };
    Start(1);
    int vm = 0;
    size_t stopped = 0;
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "vm-" + std::to_string(vm++);
        m_scanctrl_script.start = c.scanctrl_start;
        m_rtscan_script.reply = c.reply;
        m_rtscan_script.start_rc = c.start_rc;
        int with = m_rtscan_script.starts_with_filter;
        size_t started = States(KESP_EVENT_MGMT_SCAN_STARTED).size();
        LogCapture log;
        ASSERT_EQ(Add(id.c_str(), 2, 2), 0);
        if (c.started) {
            ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, started + 1));
            ASSERT_EQ(Finish(id.c_str(), 2, 0), 0);
        }
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, ++stopped));
        EXPECT_EQ(m_rtscan_script.starts_with_filter - with, c.with_filter);
        kesp_scan_vm_state last = States(KESP_EVENT_MGMT_SCAN_STOPPED).back().state;
        EXPECT_EQ(last.reason, c.started ? 0u : 2u);
        EXPECT_EQ(static_cast<int32_t>(last.rc), c.rc);
        EXPECT_EQ(States(KESP_EVENT_MGMT_SCAN_STARTED).size(), started + (c.started ? 1 : 0));
        if (!c.started) {
            EXPECT_TRUE(log.Contains("send_kesp_event_sync(START_ODS) failed: " + std::to_string(c.rc)));
        }
    }
}

TEST_F(FullScanWorkers, StopReplyCountsReplaceTheReportsUnlessZero)
{
    Start(1);
    struct Case {
        uint32_t reply[3];
        uint32_t expected[3];
    } cases[] = {
        {{7, 2, 1}, {7, 2, 1}},
        {{0, 0, 0}, {5, 1, 0}},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        for (int i = 0; i < 3; i++)
            m_rtscan_script.stop_counts[i] = c.reply[i];
        std::string id = "vm-" + std::to_string(n);
        ASSERT_EQ(Add(id.c_str(), 2, 2), 0);
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, n + 1));
        ASSERT_EQ(Finish(id.c_str(), 2, 0, 0, {5, 1, 0}), 0);
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, ++n));
        kesp_scan_vm_state s = States(KESP_EVENT_MGMT_SCAN_STOPPED).back().state;
        EXPECT_EQ(s.files, c.expected[0]);
        EXPECT_EQ(s.detections, c.expected[1]);
        EXPECT_EQ(s.errors, c.expected[2]);
    }
}

TEST_F(FullScanWorkers, FailedPauseEndsWithCodeThree)
{
    Start(1);
    m_rtscan_script.pause_rc = -4;
    ASSERT_EQ(Add("vm-x", 3, 3), 0);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, 1));
    LogCapture log;
    full_scan_set_request(Find("vm-x", 3), FULL_SCAN_REQ_PAUSE);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, 1));
    EXPECT_TRUE(log.Contains("task->op->pause() failed: -4"));
    kesp_scan_vm_state s = States(KESP_EVENT_MGMT_SCAN_STOPPED).back().state;
    EXPECT_EQ(s.reason, 3u);
    EXPECT_EQ(static_cast<int32_t>(s.rc), -4);
    EXPECT_TRUE(States(KESP_EVENT_MGMT_SCAN_PAUSED).empty());
}

TEST_F(FullScanWorkers, DyingTaskIsCleanedAfterTheTimeoutOrKeptBySave)
{
    FakeClock clock(false);
    MakeGuestFolder("vm-d");
    MakeGuestFolder("vm-e");
    Start(1);
    for (const char *vm : {"vm-d", "vm-e"}) {
        SCOPED_TRACE(vm);
        size_t started = States(KESP_EVENT_MGMT_SCAN_STARTED).size();
        ASSERT_EQ(Add(vm, 3, 2), 0);
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, started + 1));
        ASSERT_EQ(Finish(vm, 2, 6), 0);
        ASSERT_TRUE(WaitForList(vm, 2, FULL_SCAN_DYING_LIST));
        EXPECT_EQ(ReadFile(StateFile(vm)).rfind("profile_type=3\nscan_type=2\nstate=1\n", 0), 0u);
    }
    EXPECT_TRUE(States(KESP_EVENT_MGMT_SCAN_STOPPED).empty());
    int stops = CountOf(*m_rtscan, KESP_EVENT_COMMON_STOP_ODS);

    /* A save while vm-e waits: code 7, the file stays, nothing is reported or stopped. */
    EXPECT_EQ(kesp_full_scan_handle_zv_am_save(m_ctx, "vm-e"), 0);
    EXPECT_EQ(ListOf("vm-e", 2), 0u);
    EXPECT_TRUE(FileExists(StateFile("vm-e")));
    EXPECT_EQ(CountOf(*m_rtscan, KESP_EVENT_COMMON_STOP_ODS), stops);

    clock.Advance(9 * KESP_CLOCK_NS_PER_SEC);
    usleep(50 * 1000);
    EXPECT_EQ(ListOf("vm-d", 2), FULL_SCAN_DYING_LIST);
    clock.Advance(1 * KESP_CLOCK_NS_PER_SEC);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, 1));
    kesp_scan_vm_state s = States(KESP_EVENT_MGMT_SCAN_STOPPED).back().state;
    EXPECT_STREQ(s.vm_id, "vm-d");
    EXPECT_EQ(s.reason, 6u);
    EXPECT_FALSE(FileExists(StateFile("vm-d")));
    EXPECT_EQ(CountOf(*m_rtscan, KESP_EVENT_COMMON_STOP_ODS), stops + 1);
    EXPECT_EQ(States(KESP_EVENT_MGMT_SCAN_STOPPED).size(), 1u);
    Shutdown(); /* before the clock goes */
}

TEST_F(FullScanWorkers, DyingTimeoutZeroCleansUpAtOnce)
{
    ScopedInt dying(full_scan_dying_timeout, 0);
    MakeGuestFolder("vm-z");
    Start(1);
    ASSERT_EQ(Add("vm-z", 3, 2), 0);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, 1));
    ASSERT_EQ(Finish("vm-z", 2, 6), 0);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, 1));
    EXPECT_EQ(States(KESP_EVENT_MGMT_SCAN_STOPPED)[0].state.reason, 6u);
    EXPECT_FALSE(FileExists(StateFile("vm-z")));
}

TEST_F(FullScanWorkers, CancelQueuedAtOnceRunningAfterItsStep)
{
    Start(1);
    ASSERT_EQ(Add("vm-1", 2, 2), 0);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, 1));
    ASSERT_EQ(Add("vm-2", 3, 2), 0);
    EXPECT_EQ(Cancel("vm-2", 2), 0);
    /* The queued task is reported by the cancel itself. */
    auto stopped = States(KESP_EVENT_MGMT_SCAN_STOPPED);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_STREQ(stopped[0].state.vm_id, "vm-2");
    EXPECT_EQ(stopped[0].state.reason, 1u);
    EXPECT_EQ(Cancel("vm-1", 2), 0);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, 2));
    stopped = States(KESP_EVENT_MGMT_SCAN_STOPPED);
    EXPECT_STREQ(stopped[1].state.vm_id, "vm-1");
    EXPECT_EQ(stopped[1].state.reason, 1u);
    EXPECT_EQ(CountOf(*m_rtscan, KESP_EVENT_COMMON_STOP_ODS), 1); /* only the started one */
    EXPECT_TRUE(WaitFor([&] { return TaskCount() == 0; }));
}

TEST_F(FullScanWorkers, NotifyStopCancelsQueuedTasksAndStopsRunningOnes)
{
    Start(2);
    ASSERT_EQ(Add("vm-1", 2, 2), 0);
    ASSERT_EQ(Add("vm-2", 2, 3), 0);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, 2));
    ASSERT_EQ(Add("vm-3", 3, 2), 0);
    ASSERT_EQ(Add("vm-4", 2, 2), 0);
    LogMask all(0xff);
    LogCapture log;
    Shutdown();
    auto stopped = States(KESP_EVENT_MGMT_SCAN_STOPPED);
    EXPECT_EQ(stopped.size(), 4u);
    for (const StateEvent &e : stopped)
        EXPECT_EQ(e.state.reason, 1u);
    EXPECT_TRUE(log.Contains("kesp_full_scan_notify_stop() >> set worker thread to 0"));
    EXPECT_TRUE(log.Contains("<< kesp_full_scan_stop g_thread_pool_free"));
}

/* A local walk whose scan engine call never comes back does not hold the module's
 * stop: notify_stop, stop and fini end after the stop's bounded wait, and the work
 * item, once its call comes back, ends its task as stopped and frees the context it
 * kept (the sanitizer build checks that nothing freed is touched). */
TEST_F(FullScanWorkers, StopDuringAHungScanEngineCallIsBounded)
{
    const std::string root = m_dir / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(root + "/hung.bin", "x"));
    const char *saved_root = full_scan_local_root;
    full_scan_local_root = root.c_str();
    std::mutex gate;
    std::condition_variable opened;
    bool held = true;
    std::atomic<int> in_engine{0};
    auto answer = m_scanctrl->on_event;
    m_scanctrl->on_event = [&, answer](kesp_event *e) {
        if (e->event_type == KESP_EVENT_COMMON_SCAN_SYNC) {
            ++in_engine;
            std::unique_lock<std::mutex> g(gate);
            opened.wait(g, [&] { return !held; });
        }
        answer(e);
    };
    Start(1);
    ASSERT_EQ(Add("vm-1", 2, FULL_SCAN_TYPE_LOCAL), 0);
    ASSERT_TRUE(WaitFor([&] { return in_engine.load() == 1; }, 15000));
    LogCapture log;
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        Shutdown();
        done = true;
    });
    const bool in_time = WaitFor([&] { return done.load(); }, 60000);
    {
        std::lock_guard<std::mutex> g(gate);
        held = false; /* only now does the engine call come back */
    }
    opened.notify_all();
    stopper.join();
    const bool freed = WaitFor([&] { return log.Contains("after the module's release frees its context"); }, 15000);
    m_scanctrl->on_event = answer;
    full_scan_local_root = saved_root;
    ASSERT_TRUE(in_time) << "the stop waited for the hung engine call";
    EXPECT_TRUE(log.Contains("kesp_full_scan_stop() 1 work items still in a backend step " +
                             std::to_string(FULL_SCAN_STOP_WAIT_MS) + " ms after the stop"));
    EXPECT_TRUE(log.Contains("kesp_full_scan_fini() 1 work items are still in a backend step"));
    ASSERT_TRUE(freed);
    auto stopped = States(KESP_EVENT_MGMT_SCAN_STOPPED);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].state.reason, 1u) << "stopped";
    EXPECT_EQ(in_engine.load(), 1);
}

/* The stop waits its share of the stop budget for a work item in a hung engine call,
 * on the kesp clock, and no longer. The call then comes back between the stop and fini:
 * the work item counts itself down and is held right after that while fini frees the
 * context; let go, it reads nothing of the context any more (the sanitizer build sees
 * any such read). */
TEST_F(FullScanWorkers, LateWorkItemReadsNothingAfterItsCountDown)
{
    const std::string root = m_dir / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(root + "/hung.bin", "x"));
    const char *saved_root = full_scan_local_root;
    full_scan_local_root = root.c_str();
    std::mutex gate;
    std::condition_variable opened;
    bool held = true;
    std::atomic<int> in_engine{0};
    auto answer = m_scanctrl->on_event;
    m_scanctrl->on_event = [&, answer](kesp_event *e) {
        if (e->event_type == KESP_EVENT_COMMON_SCAN_SYNC) {
            ++in_engine;
            std::unique_lock<std::mutex> g(gate);
            opened.wait(g, [&] { return !held; });
        }
        answer(e);
    };
    auto release = [&] {
        {
            std::lock_guard<std::mutex> g(gate);
            held = false;
        }
        opened.notify_all();
    };
    FakeClock clock(false);
    GateTailHold tail;
    LogMask mask(0xff);
    LogCapture log;
    Start(1);
    ASSERT_EQ(Add("vm-1", 2, FULL_SCAN_TYPE_LOCAL), 0);
    if (!WaitFor([&] { return in_engine.load() == 1; }, 15000)) {
        release();
        FAIL() << "the walk never reached the engine";
    }
    kesp_full_scan_notify_stop(m_ctx);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        kesp_full_scan_stop(m_ctx);
        stopped = true;
    });
    EXPECT_TRUE(WaitFor([&] { return log.Contains(">> kesp_full_scan_stop g_thread_pool_free"); }, 15000));
    const uint64_t share_ns = FULL_SCAN_STOP_WAIT_MS * KESP_CLOCK_NS_PER_MS;
    const uint64_t began = clock.Mono();
    /* The clock moves only once the stop waits to the end of its share (a stopper that
     * runs late takes its deadline from the clock as it finds it). */
    const bool waiting = WaitFor([&] { return clock.WaitAsked(began + share_ns); }, 15000);
    bool early = false;
    bool ended = false;
    if (waiting) {
        const ShareSteps steps =
            StepThroughShare(clock, began, share_ns, [&] { return stopped.load(); }, 15000);
        early = steps.early;
        ended = steps.ended;
    }
    const uint64_t waited = clock.Mono() - began;
    if (!ended)
        release(); /* the stop's wait ends with the engine call: the test goes on to its report */
    stopper.join();
    ASSERT_TRUE(waiting) << "the stop never waited to the end of its share";
    EXPECT_FALSE(early) << "the stop ended before its share";
    EXPECT_TRUE(ended);
    EXPECT_EQ(waited, share_ns) << "the stop waited other than its share";

    /* The engine call comes back between the stop and fini. */
    tail.Arm();
    release();
    const bool in_tail = tail.WaitHeld(15000);
    m_scanctrl->on_event = answer;
    full_scan_local_root = saved_root;
    ASSERT_TRUE(in_tail) << "the late work item never ended";
    kesp_full_scan_fini(m_ctx); /* nobody inside: the context goes now */
    m_ctx = nullptr;
    m_started = false;
    tail.Open();
    EXPECT_TRUE(tail.WaitGone(15000));
    EXPECT_FALSE(log.Contains("kesp_full_scan_fini() 1 work items are still in a backend step"));
    auto states = States(KESP_EVENT_MGMT_SCAN_STOPPED);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state.reason, 1u) << "stopped";
}

/* A module that stops while its workers wait for tasks ends at once: no work item
 * waits for a task once the stop flag is set. */
TEST_F(FullScanWorkers, ShutdownOfIdleWorkersDoesNotWait)
{
    Start(4);
    ASSERT_EQ(kesp_full_scan_handle_set_worker(m_ctx, 2), 0);
    EXPECT_EQ(m_ctx->nr_worker, 2u);
    Shutdown();
}

/* Activation state 0 frees a paused task: its on-demand task (a paused walk) is stopped
 * first, so it does not stay behind and refuse the VM's later starts. No event is sent. */
TEST_F(FullScanWorkers, ActivationStateZeroStopsAPausedTasksOnDemandTaskFirst)
{
    Start(1);
    ASSERT_EQ(Add("vm-s", 3, 2), 0);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, 1));
    ASSERT_EQ(Add("vm-m", 2, 2), 0); /* preempts vm-s, which is paused */
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, 2));
    ASSERT_EQ(StateOf("vm-s", 2), FULL_SCAN_STATE_PAUSED);
    const int stops = CountOf(*m_rtscan, KESP_EVENT_COMMON_STOP_ODS);
    kesp_agent_activation off = {};
    snprintf(off.vm_id, sizeof(off.vm_id), "vm-s");
    off.state = 0;
    EXPECT_EQ(kesp_full_scan_handle_agent_activation(m_ctx, &off), 0);
    EXPECT_EQ(ListOf("vm-s", 2), 0u);
    EXPECT_EQ(CountOf(*m_rtscan, KESP_EVENT_COMMON_STOP_ODS), stops + 1);
    bool stopped_vm_s = false;
    for (const StandinRecord &r : m_rtscan->Events())
        if (r.type == KESP_EVENT_COMMON_STOP_ODS && r.payload.size() >= 5 && memcmp(r.payload.data(), "vm-s", 5) == 0)
            stopped_vm_s = true;
    EXPECT_TRUE(stopped_vm_s) << "the STOP named the paused task's VM";
    ASSERT_EQ(Finish("vm-m", 2, 0), 0);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, 1));
    EXPECT_EQ(Sequence(), (std::vector<std::string>{"started vm-s", "paused vm-s", "started vm-m", "stopped vm-m"}));
}

/* The scan's detections travel on the framework's one-thread pool; its end must not
 * overtake them. The pool is held busy with a detection while the scan ends: the stopped
 * event comes only after it. */
TEST_F(FullScanWorkers, StoppedEventComesAfterTheScansDetections)
{
    std::mutex lock;
    std::condition_variable open_cv;
    bool open = false;
    std::vector<std::string> order;
    m_handler->on_event = [&](kesp_event *e) {
        std::unique_lock<std::mutex> g(lock);
        if (e->event_type == KESP_EVENT_MGMT_SCAN_RESULT) {
            open_cv.wait(g, [&] { return open; });
            order.push_back("detection");
        } else if (e->event_type == KESP_EVENT_MGMT_SCAN_STOPPED) {
            order.push_back("stopped");
        }
    };
    Start(1);
    ASSERT_EQ(Add("vm-d", 2, 2), 0);
    ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, 1));
    kesp_event *detection = kesp_event_alloc(0);
    detection->target_module_id = KESP_EVENT_MGMT;
    detection->source_module_id = KESP_EVENT_MANUALSCAN;
    detection->event_type = KESP_EVENT_MGMT_SCAN_RESULT;
    detection->send_flags = KESP_SEND_FLAG_DROPPABLE | KESP_SEND_FLAG_ONE_THREAD; /* as scan control */
    send_kesp_event_async(detection);
    kesp_event_release(detection);
    ASSERT_EQ(Finish("vm-d", 2, 0, 0, {1, 1, 0}), 0);
    /* Without the order the stopped event arrives now, while the detection waits. */
    (void)WaitFor(
        [&] {
            std::lock_guard<std::mutex> g(lock);
            return !order.empty();
        },
        2000);
    {
        std::lock_guard<std::mutex> g(lock);
        open = true;
    }
    open_cv.notify_all();
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        return order.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(order, (std::vector<std::string>{"detection", "stopped"}));
    }
    Shutdown();
    m_handler->on_event = nullptr;
}

/* A stop of the VM, and its deletion, end every scan of the VM: queued and pending ones
 * at once, the running one after its current step; another VM's scan goes on. */
TEST_F(FullScanWorkers, StopAndDeleteOfAVmEndItsScans)
{
    struct Case {
        const char *how;
        uint32_t type; /* 0: kesp_full_scan_handle_stop_vm */
    } cases[] = {
        {"stop", 0},
        {"dispatched delete", KESP_EVENT_DISPATCHER_DELETE_VM},
        {"delete", KESP_EVENT_COMMON_DELETE_VM},
        {"stop event", KESP_EVENT_COMMON_STOP_VM},
    };
    Start(1);
    size_t stopped = 0;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        const std::string vm = "vm-x" + std::to_string(n);
        const std::string other = "vm-y" + std::to_string(n++);
        ASSERT_EQ(Add(vm.c_str(), 2, 2), 0);
        ASSERT_TRUE(WaitFor([&] { return StateOf(vm.c_str(), 2) == FULL_SCAN_STATE_RUNNING; }));
        ASSERT_EQ(Add(vm.c_str(), 4, 3), 0); /* pending behind the running one */
        ASSERT_EQ(Add(other.c_str(), 3, 2), 0); /* queued: the one worker is busy */
        if (c.type == 0) {
            EXPECT_EQ(kesp_full_scan_handle_stop_vm(m_ctx, vm.c_str()), 0);
        } else {
            kesp_event *e = kesp_event_alloc(0);
            e->event_type = c.type;
            e->target_module_id = KESP_EVENT_MANUALSCAN;
            e->payload = strdup(vm.c_str());
            e->payload_size = vm.size() + 1;
            e->payload_free = free;
            void *result = nullptr;
            unsigned long size = 0;
            EXPECT_EQ(full_scan_module_ope.receive_event(m_ctx, e, &result, &size), 0);
            free(result);
            kesp_event_release(e);
        }
        /* Ended: gone, or on the stopping list while its clean-up reports it. */
        for (uint32_t scan_type : {2u, 3u}) {
            const uint32_t list = ListOf(vm.c_str(), scan_type);
            EXPECT_TRUE(list == 0 || list == FULL_SCAN_STOPPING_LIST) << scan_type << " on " << list;
        }
        stopped += 2;
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, stopped));
        for (const StateEvent &e : States(KESP_EVENT_MGMT_SCAN_STOPPED)) {
            if (vm == e.state.vm_id) {
                EXPECT_EQ(e.state.reason, 1u);
            }
        }
        ASSERT_TRUE(WaitFor([&] { return StateOf(other.c_str(), 2) == FULL_SCAN_STATE_RUNNING; }));
        ASSERT_EQ(Finish(other.c_str(), 2, 0), 0);
        stopped += 1;
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, stopped));
    }
}

}  // namespace
