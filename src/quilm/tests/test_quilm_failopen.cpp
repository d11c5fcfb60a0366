/* Fail-open windows on the clock seam, the switches and their failures, the event
 * callback's table and the check thread's start and stop. */
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quilm_test_util.h"

namespace {

// One second in the nanosecond units of the fake clock's wall time; FailAt(61) sets the wall to
// FakeClock::kDefaultWallNs plus 61 * kSec.
constexpr uint64_t kSec = 1000000000ull;

class QuilmFailOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing the persisted bit first makes CloudFailOpenBit() start from false, whatever an
        // earlier test or fixture left behind.
        QuilmHcEngine()->UpdateServiceFailOpenState(KESP_QUILM_HC_SERVICE, false);
        ResetRecordingStandIn();
        ASSERT_EQ(kesp_quilm_failopen_init(&record), 0);
        // Pins the window start, so each test's time line of failures is measured from a known
        // start.
        record.window_start = 0;
    }
    void TearDown() override
    {
        // fini releases the record's mutex; RecordWithoutMutexIsALoggedNoOp shows the pointer is
        // null afterwards.
        kesp_quilm_failopen_fini(&record);
        // These globals are shared by every record, so leaving a test's value here would change
        // the windows of the tests after it.
        kesp_quilm_failopen_period = KESP_QUILM_FAILOPEN_PERIOD_DEFAULT;
        kesp_quilm_failopen_threshold = KESP_QUILM_FAILOPEN_THRESHOLD_DEFAULT;
    }
    /* Reports a failure at second s of the test's time line. */
    void FailAt(uint64_t s)
    {
        clock.SetWall(FakeClock::kDefaultWallNs + s * kSec);
        // Status 0 reports a failure and 1 a success, as the tests below use them.
        kesp_quilm_failopen_update_status(&record, 0);
    }

    FakeClock clock;
    // Kept for the fixture's lifetime, next to the capture whose Contains and Count checks the
    // tests rely on.
    LogMask mask{0xff};
    LogCapture log;
    // Zero-initialised here and then filled by kesp_quilm_failopen_init in SetUp.
    kesp_quilm_failopen_t record{};
};

// Traced with the default period: failures at 0 and 30 count 2, and 61 falls past the window
// started at 0, so the count restarts at 1. In {0, 61, 70, 121}, 61 opens a window and 121 still
// counts in it, reaching 3. In {0, 1000} with threshold 2, 1000 opens a new window at count 1.
TEST_F(QuilmFailOpen, ThirdFailureWithinTheWindowSwitches)
{
    struct Case {
        std::vector<uint64_t> failures;
        uint64_t threshold;
        bool switched;
        int32_t count;
    } cases[] = {
        {{0, 30, 60}, 3, true, 3},
        {{0, 30, 61}, 3, false, 1}, /* the third opens a new window */
        {{0, 61, 70}, 3, false, 2},
        {{0, 61, 70, 121}, 3, true, 3},
        {{5}, 1, true, 1},
        {{0, 1000}, 2, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << ", last " << c.failures.back());
        // SetUp already initialised the record, so each case first finis it and then inits it
        // again, instead of carrying the previous case's count and flag over.
        kesp_quilm_failopen_fini(&record);
        ASSERT_EQ(kesp_quilm_failopen_init(&record), 0);
        record.window_start = 0;
        ResetRecordingStandIn();
        // A switching case leaves the persisted bit set, so it is cleared again here before the
        // next case's expectations.
        QuilmHcEngine()->UpdateServiceFailOpenState(KESP_QUILM_HC_SERVICE, false);
        kesp_quilm_failopen_threshold = c.threshold;
        for (uint64_t s : c.failures)
            FailAt(s);
        EXPECT_EQ(record.failopen, c.switched ? 1u : 0u);
        EXPECT_EQ(record.failure_count, c.count);
        EXPECT_EQ(quilm_standin_scan_mode(), c.switched ? QUILM_LOCAL_SCAN : QUILM_CLOUD_SCAN);
        EXPECT_EQ(CloudFailOpenBit(), c.switched);
    }
    // The capture is never cleared between cases, so this line can come from any switching case in
    // the table.
    EXPECT_TRUE(log.Contains("Switch to fail-open mode ok, set QUILM scan mode to LOCAL_SCAN"));
}

TEST_F(QuilmFailOpen, SuccessInsideAWindowDoesNotShortenIt)
{
    FailAt(0);
    FailAt(10);
    // A success while still cloud scanning leaves the count at 2 and the window as it was, so the
    // failure at 20 brings the count to 3 and switches.
    kesp_quilm_failopen_update_status(&record, 1);
    EXPECT_EQ(record.failure_count, 2);
    FailAt(20);
    EXPECT_EQ(record.failopen, 1u);
}

TEST_F(QuilmFailOpen, FailOpenIgnoresFailuresAndRecoversOnSuccess)
{
    FailAt(0);
    FailAt(1);
    FailAt(2);
    ASSERT_EQ(record.failopen, 1u);
    ASSERT_TRUE(CloudFailOpenBit());
    // Taken after the switch, so the equality below proves that later failures make no further
    // scan-mode call.
    size_t modes = quilm_standin_call_count("QuilmSetScanMode");
    FailAt(3);
    // 500 lies well past the window; a failure in fail-open mode still neither opens a new window
    // nor counts.
    FailAt(500);
    EXPECT_EQ(quilm_standin_call_count("QuilmSetScanMode"), modes);
    EXPECT_EQ(record.failure_count, 3);

    // Recovery resets everything a later window needs: the flag, the count, the window start, the
    // scan mode and the bit.
    kesp_quilm_failopen_update_status(&record, 1);
    EXPECT_EQ(record.failopen, 0u);
    EXPECT_EQ(record.failure_count, 0);
    EXPECT_EQ(record.window_start, 0);
    EXPECT_EQ(quilm_standin_scan_mode(), QUILM_CLOUD_SCAN);
    EXPECT_FALSE(CloudFailOpenBit());
    EXPECT_TRUE(log.Contains("Recover from fail-open mode ok, set QUILM scan mode to CLOUD_SCAN"));
    /* A success while cloud scanning changes nothing. */
    kesp_quilm_failopen_update_status(&record, 1);
    // Only the recovery's call was added; the second success did not call QuilmSetScanMode.
    EXPECT_EQ(quilm_standin_call_count("QuilmSetScanMode"), modes + 1);
}

TEST_F(QuilmFailOpen, RefusedSwitchesKeepTheState)
{
    quilm_standin_set_result("QuilmSetScanMode", 11);
    FailAt(0);
    FailAt(1);
    FailAt(2);
    EXPECT_EQ(record.failopen, 0u);
    EXPECT_FALSE(CloudFailOpenBit());
    EXPECT_TRUE(log.Contains("Switch to fail-open mode failed: rc=11"));
    /* Still at the threshold: the next failure tries again. */
    quilm_standin_set_result("QuilmSetScanMode", 0);
    FailAt(3);
    EXPECT_EQ(record.failopen, 1u);
    EXPECT_TRUE(CloudFailOpenBit());

    // A refused recovery keeps the record in fail-open mode and leaves the bit set, the mirror
    // case of the refused switch above.
    quilm_standin_set_result("QuilmSetScanMode", 12);
    kesp_quilm_failopen_update_status(&record, 1);
    EXPECT_EQ(record.failopen, 1u);
    EXPECT_TRUE(CloudFailOpenBit());
    EXPECT_TRUE(log.Contains("Recover from fail-open mode failed: rc=12"));
}

// Traced: 0 and 100 lie more than the default period apart, so the count is 1. With a period of
// 1000, 200 falls in the window opened at 100, so the count is 2. With threshold 2, the next
// failure at 201 makes 3, which reaches it.
TEST_F(QuilmFailOpen, SettingsAreReadAtEveryUse)
{
    FailAt(0);
    FailAt(100);
    EXPECT_EQ(record.failure_count, 1);
    kesp_quilm_failopen_period = 1000;
    FailAt(200);
    EXPECT_EQ(record.failure_count, 2);
    kesp_quilm_failopen_threshold = 2;
    EXPECT_EQ(record.failopen, 0u); /* a setting alone switches nothing */
    FailAt(201);
    EXPECT_EQ(record.failopen, 1u);
}

TEST_F(QuilmFailOpen, RecordWithoutMutexIsALoggedNoOp)
{
    // Zero-initialised, with no init call, so its mutex pointer is null; the update logs and
    // leaves the record as it is.
    kesp_quilm_failopen_t empty{};
    kesp_quilm_failopen_update_status(&empty, 0);
    kesp_quilm_failopen_update_status(nullptr, 1);
    // Exactly two lines: one for the record without a mutex and one for the null pointer.
    EXPECT_EQ(log.Count("kesp_quilm_failopen_update_status(): invalid parameter"), 2u);
    EXPECT_EQ(empty.failure_count, 0);
    /* fini keeps the window and clears the rest. */
    FailAt(0);
    int64_t start = record.window_start;
    kesp_quilm_failopen_fini(&record);
    EXPECT_EQ(record.mutex, nullptr);
    EXPECT_EQ(record.failure_count, 0);
    EXPECT_EQ(record.window_start, start);
    // After fini the mutex is gone, so this failure is refused and the count stays 0.
    kesp_quilm_failopen_update_status(&record, 0);
    EXPECT_EQ(record.failure_count, 0);
}

/* ---- the event callback, fired from the stand-in's own thread ---- */

std::atomic<int> g_purges{0};
void CountPurge() { g_purges++; }

class QuilmEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        QuilmHcEngine();
        ResetRecordingStandIn();
        g_purges = 0;
    }
    LogMask mask{0xff};
    LogCapture log;
};

// Each row gives the change it expects in the shared record's failure count and in the purge
// count. Server error 404 counts as a failure, 500 does not, and types 4 and -1 change nothing.
// Every event, known or not, still logs its entry and exit lines with its type and version.
TEST_F(QuilmEvents, EventTable)
{
    FakeClock clock;
    struct Case {
        int32_t type;
        uint32_t param;
        int failures;
        int purges;
        const char *line;
    } cases[] = {
        {0, 0, 0, 1, "QuilmEventCallBack() QUILM_NEW_BLOOM_PATTERN_DOWNLOADED"},
        {1, 0, 1, 0, "ERROR QuilmEventCallBack() QUILM_QUERY_ERR_NETWORK_TIMEOUT"},
        {2, 404, 1, 0, "ERROR QuilmEventCallBack() QUILM_QUERY_ERR_SERVER_ERROR"},
        {2, 500, 0, 0, nullptr},
        {3, 9, 1, 0, "ERROR QuilmEventCallBack() QUILM_QUERY_ERR_NETWORK_ERROR"},
        {4, 0, 0, 0, nullptr},
        {-1, 404, 0, 0, nullptr},
    };
    // Passes CountPurge as the purge callback, so a bloom-pattern event shows up in g_purges.
    QuilmCtx ctx(0, CountPurge);
    // A threshold of 100 keeps the counted failures from switching modes, so each row's difference
    // in failure_count stays at 0 or 1.
    kesp_quilm_failopen_threshold = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.param);
        log.Clear();
        // kesp_quilm_failopen is the global record that the callback updates; the test compares
        // counts before and after because the global keeps its earlier count.
        int32_t before = kesp_quilm_failopen.failure_count;
        int purges = g_purges;
        ASSERT_EQ(quilm_standin_fire_event(c.type, c.param, 77), 0);
        EXPECT_EQ(kesp_quilm_failopen.failure_count - before, c.failures);
        EXPECT_EQ(g_purges - purges, c.purges);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(c.line));
        }
        EXPECT_TRUE(log.Contains("-->QuilmEventCallBack() thread:"));
        EXPECT_TRUE(log.Contains("evtType=" + std::to_string(c.type)));
        EXPECT_TRUE(log.Contains("iVersion=77"));
        EXPECT_TRUE(log.Contains("<--QuilmEventCallBack()"));
    }
    // Restored before the null-event call, so the globals are back at their defaults whatever that
    // call does.
    kesp_quilm_failopen_threshold = KESP_QUILM_FAILOPEN_THRESHOLD_DEFAULT;
    QuilmEventCallBack(nullptr, ctx.get());
    EXPECT_TRUE(log.Contains("event == NULL"));
}

TEST_F(QuilmEvents, ThreeNetworkErrorsSwitchToLocalScanning)
{
    FakeClock clock;
    // Clears the bit so the switch below is the only thing that can set it.
    QuilmHcEngine()->UpdateServiceFailOpenState(KESP_QUILM_HC_SERVICE, false);
    QuilmCtx ctx;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(quilm_standin_fire_event(QUILM_QUERY_ERR_NETWORK_ERROR, 0, 0), 0);
    EXPECT_EQ(quilm_standin_scan_mode(), QUILM_LOCAL_SCAN);
    EXPECT_TRUE(CloudFailOpenBit());
    /* A success (as the check thread reports it) switches back. */
    kesp_quilm_failopen_update_status(&kesp_quilm_failopen, 1);
    EXPECT_EQ(quilm_standin_scan_mode(), QUILM_CLOUD_SCAN);
    EXPECT_FALSE(CloudFailOpenBit());
}

TEST_F(QuilmEvents, BloomPatternWithoutCallbackOrContext)
{
    QuilmCtx ctx;
    // With no purge callback the event still logs its purge line; the null-context call below then
    // leaves g_purges at zero.
    ASSERT_EQ(quilm_standin_fire_event(QUILM_NEW_BLOOM_PATTERN_DOWNLOADED, 0, 1), 0);
    EXPECT_TRUE(log.Contains("Send Purge Cache f= "));
    QUILM_EVENT event{};
    QuilmEventCallBack(&event, nullptr);
    EXPECT_EQ(g_purges, 0);
}

/* ---- check thread: started once, stopped by request ---- */

class QuilmThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        QuilmHcEngine();
        ResetRecordingStandIn();
    }
    LogMask mask{0xff};
    LogCapture log;
};

// A second start keeps the same thread pointer and logs its creation only once; stop joins it,
// clears m_thread and running. Which exit line is logged depends on where the thread was when stop
// reached it, so either one is accepted.
TEST_F(QuilmThread, StartTwiceMakesOneThreadAndStopJoinsIt)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"s"});
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    ASSERT_EQ(kesp_quilm_start(ctx.get()), 0);
    EXPECT_TRUE(log.Contains("Quilm enable = 1, start check thread."));
    pthread_t *thread = ctx->m_thread;
    ASSERT_NE(thread, nullptr);
    // Waiting until the thread reports running makes sure the second start finds a live thread,
    // not one still starting.
    EXPECT_TRUE(WaitFor([&] { return __atomic_load_n(&ctx->running, __ATOMIC_RELAXED) == 1; }));
    ASSERT_EQ(kesp_quilm_start(ctx.get()), 0);
    EXPECT_EQ(ctx->m_thread, thread);
    EXPECT_EQ(log.Count("Create check server thread"), 1u);
    EXPECT_TRUE(log.Contains("Skip stop check server thread"));
    EXPECT_EQ(kesp_quilm_stop(ctx.get()), 0);
    EXPECT_EQ(ctx->m_thread, nullptr);
    EXPECT_EQ(__atomic_load_n(&ctx->running, __ATOMIC_RELAXED), 0);
    EXPECT_TRUE(log.Contains("Signal to exit do_check_server().") ||
                log.Contains("quilm_get_terminated() == 1"));
    /* Stop without a thread does nothing. */
    EXPECT_EQ(kesp_quilm_stop(ctx.get()), 0);
    // Called directly with no thread, it returns 0 and logs the null-thread line.
    EXPECT_EQ(stop_check_server(ctx.get()), 0);
    EXPECT_TRUE(log.Contains("NULL == pctx->m_thread"));
}

TEST_F(QuilmThread, ThreadWaitsOnTheClockSeam)
{
    // Built with false, so the test drives time itself through Advance rather than letting the
    // wait end on its own.
    FakeClock clock(false);
    QuilmCtx ctx;
    ASSERT_EQ(start_check_server(ctx.get()), 0);
    /* The thread sits in its one-second wait until the clock passes it. */
    ASSERT_TRUE(WaitFor([&] { return clock.Blocked() == 1; }));
    // 20 ms of real time pass with no timeout, which shows that only the fake clock can end the
    // wait.
    usleep(20000);
    EXPECT_EQ(clock.TimedOut(), 0);
    clock.Advance(kSec);
    EXPECT_TRUE(WaitFor([&] { return clock.TimedOut() >= 1; }));
    // After one timeout the thread goes on running; only the stop request ends it.
    EXPECT_EQ(__atomic_load_n(&ctx->running, __ATOMIC_RELAXED), 1);
    EXPECT_EQ(stop_check_server(ctx.get()), 0);
    EXPECT_EQ(ctx->m_thread, nullptr);
}

// A failed version read is returned as start's result (0x21), but the check thread is created
// anyway.
TEST_F(QuilmThread, StartReportsAFailedVersionReadAndStartsAllTheSame)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"s"});
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    quilm_standin_set_result("QuilmGetBloomFilterPatternVersion", 0x21);
    EXPECT_EQ(kesp_quilm_start(ctx.get()), 0x21);
    EXPECT_TRUE(log.Contains("QuilmGetBloomFilterPatternVersion() failed =0X21"));
    EXPECT_NE(ctx->m_thread, nullptr);
    quilm_standin_set_result("QuilmGetBloomFilterPatternVersion", 0);
    quilm_standin_script("bloom 4321");
    EXPECT_EQ(kesp_quilm_start(ctx.get()), 0);
    EXPECT_TRUE(log.Contains("[QUILM]QuilmGetBloomFilterPatternVersion() = 4321"));
}

TEST_F(QuilmThread, QueryFailuresFromManyScanThreadsAreAllCounted)
{
    QuilmCtx ctx;
    constexpr int kThreads = 8, kEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                kesp_quilm_freeback_query_fail(ctx.get(), 1);
        });
    for (auto &t : threads)
        t.join();
    // 8 threads of 1000 reports each must leave exactly 8000, so no increment is lost between scan
    // threads.
    EXPECT_EQ(__atomic_load_n(&ctx->query_fail_count, __ATOMIC_SEQ_CST), kThreads * kEach);
}

TEST_F(QuilmThread, FiniBeforeStopEndsTheThreadFirst)
{
    // Built by hand rather than through QuilmCtx, so the test itself calls fini while the thread
    // started below is still running.
    quilm_init_option option{nullptr, 0, 0};
    kesp_quilm_ctx *ctx = kesp_quilm_init(&option);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(start_check_server(ctx), 0);
    kesp_quilm_fini(ctx);
    EXPECT_TRUE(log.Contains("kesp_quilm_fini() before kesp_quilm_stop()"));
    // fini also released the global fail-open record's mutex.
    EXPECT_EQ(kesp_quilm_failopen.mutex, nullptr);
}

} // namespace
