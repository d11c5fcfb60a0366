/*
 * Tests of HCMonitorThread's fail-open handling against the shared singleton engine. Failures are
 * counted until fail-open turns on, and a signal runs the owner's check callback, here scripted
 * through atomic globals. The tests also cover signals dropped during a check, signals kept until
 * the next wait, and stopping or destroying the thread at wait or callback points. The fixture
 * resets the globals for each test, and its destructor stops the thread and clears service 5's
 * fail-open bit so that tests stay independent.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "kesp_healthcheck/hc_monitor_thread.h"
#include "hc_test_support.h"

namespace {

/* The owner's check callback, scripted by the tests. */
std::atomic<int> g_calls(0);
std::atomic<bool> g_result(false);
std::atomic<bool> g_block(false);
std::atomic<bool> g_inside(false);

bool ScriptedCallback()
{
    // Set before the count grows, so a test can wait on it to know the callback is running while
    // g_block holds it.
    g_inside = true;
    g_calls.fetch_add(1);
    while (g_block.load())
        usleep(1000); /* a cancellation point, like the owner's network calls */
    g_inside = false;
    return g_result.load();
}

class Monitor : public ::testing::Test {
protected:
    Monitor() : mask(0xff), engine(SingletonEngine())
    {
        g_calls = 0;
        g_result = false;
        g_block = false;
        g_inside = false;
        monitor.m_name = "VarnisEngineMT";
        monitor.m_service = kService;
        monitor.m_callback = ScriptedCallback;
    }
    ~Monitor() override
    {
        // Lets a blocked callback return before the thread is stopped.
        g_block = false;
        monitor.ThreadStop();
        // The engine is a singleton shared by all tests, so service 5's bit is cleared here or the
        // next test would start with it set.
        engine->UpdateServiceFailOpenState(kService, false);
    }
    bool CheckDone(int calls)
    {
        // Both conditions are needed because g_calls grows at the start of the callback, before
        // the check finishes.
        return WaitFor([&] { return g_calls.load() == calls && !monitor.IsChecking(); });
    }

    static const uint32_t kService = 5;
    LogMask mask;
    LogCapture log;
    HCEngine *engine;
    HCMonitorThread monitor;
};

} // namespace

TEST_F(Monitor, ThirdFailureTurnsFailOpenOnAndACheckTurnsItOff)
{
    EXPECT_EQ(HCMonitorThread::TriggerFailOpenCount, 3);
    monitor.IncreaseFailureCount();
    monitor.IncreaseFailureCount();
    monitor.UpdateMonitorStatus(true); /* a success while the mode is off resets nothing */
    EXPECT_FALSE(monitor.IsFailOpened());
    EXPECT_EQ(monitor.GetFailureCount(), 2);
    monitor.IncreaseFailureCount();
    EXPECT_TRUE(monitor.IsFailOpened());
    EXPECT_EQ(engine->GetFailOpenState() & (1u << kService), 1u << kService);
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MT] VarnisEngineMT: Turn ON Fail-Open mode"));
    // A fourth failure leaves the count at 3.
    monitor.IncreaseFailureCount();
    EXPECT_EQ(monitor.GetFailureCount(), 3);

    ASSERT_TRUE(monitor.ThreadStart());
    EXPECT_TRUE(log.Contains("[MT] VarnisEngineMT: Monitor thread started"));
    monitor.SendSignal();
    // g_result is still false, so this check fails and fail-open stays on; the next check succeeds
    // and resets the count to 0.
    ASSERT_TRUE(CheckDone(1));
    EXPECT_TRUE(monitor.IsFailOpened());
    EXPECT_TRUE(log.Contains("[MT] VarnisEngineMT: Receive signal"));

    g_result = true;
    monitor.SendSignal();
    ASSERT_TRUE(CheckDone(2));
    EXPECT_FALSE(monitor.IsFailOpened());
    EXPECT_EQ(monitor.GetFailureCount(), 0);
    EXPECT_EQ(engine->GetFailOpenState() & (1u << kService), 0u);
    EXPECT_TRUE(log.Contains("[zv_am/5] | [MT] VarnisEngineMT: Turn OFF Fail-Open mode"));

    monitor.ThreadStop();
    EXPECT_TRUE(log.Contains("[MT] VarnisEngineMT: Canceling monitor thread"));
    EXPECT_TRUE(log.Contains("[MT] VarnisEngineMT: Monitor thread stopped"));
}

TEST_F(Monitor, SignalDuringACheckIsDropped)
{
    ASSERT_TRUE(monitor.ThreadStart());
    g_block = true;
    monitor.SendSignal();
    // The second signal must arrive while the first check is still inside the callback.
    ASSERT_TRUE(WaitFor([] { return g_inside.load(); }));
    monitor.SendSignal();
    EXPECT_TRUE(log.Contains("[MT] VarnisEngineMT: Doing monitor checking, give up"));
    g_block = false;
    ASSERT_TRUE(CheckDone(1));
    // Waits a little to show the dropped signal never runs later: the count stays 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_calls.load(), 1);

    /* A signal given while the thread is between waits is kept for the next one. */
    monitor.SendSignal();
    ASSERT_TRUE(CheckDone(2));
}

TEST_F(Monitor, StopCancelsAtSafePointsOnly)
{
    /* Never started: nothing to do. */
    monitor.ThreadStop();
    EXPECT_FALSE(log.Contains("Canceling monitor thread"));

    /* Cancelled while waiting, then while inside the owner's callback. */
    ASSERT_TRUE(monitor.ThreadStart());
    monitor.ThreadStop();
    EXPECT_FALSE(monitor.IsStarted());

    ASSERT_TRUE(monitor.ThreadStart());
    g_block = true;
    monitor.SendSignal();
    ASSERT_TRUE(WaitFor([] { return g_inside.load(); }));
    monitor.ThreadStop();
    EXPECT_FALSE(monitor.IsChecking());
    g_block = false;

    /* Neither cancellation left the wait mutex held: a new thread is signalled and
     * checks as before. */
    log.Clear();
    // Sent before the new thread starts and kept for its first wait, so CheckDone(2) counts the
    // earlier call at 128 plus this one.
    monitor.SendSignal();
    EXPECT_TRUE(log.Contains("Send signal successfully"));
    ASSERT_TRUE(monitor.ThreadStart());
    ASSERT_TRUE(CheckDone(2));
}

TEST_F(Monitor, DestructorStopsARunningThreadAndNoCallbackOnlyLogs)
{
    {
        HCMonitorThread other;
        other.m_name = "NoCallbackMT";
        other.m_service = 6;
        ASSERT_TRUE(other.ThreadStart());
        for (int i = 0; i < 3; ++i)
            other.IncreaseFailureCount();
        other.SendSignal();
        ASSERT_TRUE(WaitFor([&] { return log.Contains("[MT] NoCallbackMT: Receive signal"); }));
        EXPECT_TRUE(other.IsFailOpened());
        // The fixture only clears service 5, so service 6's bit is cleared here.
        engine->UpdateServiceFailOpenState(6, false);
    }
    EXPECT_TRUE(log.Contains("[MT] NoCallbackMT: Monitor thread stopped"));
}
