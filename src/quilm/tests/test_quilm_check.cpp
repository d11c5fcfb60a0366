/* The check thread's passes in simulated time: pace, fail-over, connection events,
 * the announcement flag, forced checks, empty URLs, threads that end by themselves,
 * and the pattern update with its cancellation. */
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quilm_test_util.h"

namespace {

// One second in nanoseconds, the unit the clock is advanced in.
constexpr uint64_t kSec = 1000000000ull;
constexpr const char *kStatus = "QuilmChkServerStatusEx";
constexpr const char *kUpdate = "QuilmTryUpdateNopralComponentsEx";

class QuilmCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts with the engine made, the call record reset and recording, the
        // announcement flag at 1 and no events.
        QuilmHcEngine();
        ResetRecordingStandIn();
        quilm_set_announce(1);
        ClearConnectionEvents();
    }
    // Restores the announcement flag, which a fail-over clears to 0.
    void TearDown() override { quilm_set_announce(1); }

    /* Configures the servers and starts the thread. */
    void Start(kesp_quilm_ctx *ctx, TestConfig &cfg)
    {
        // An ASSERT in this void helper returns only from the helper, so the test goes on after a
        // failure here.
        ASSERT_EQ(kesp_quilm_set_config(ctx, cfg.Get()), 0);
        ASSERT_EQ(kesp_quilm_start(ctx), 0);
        ASSERT_NE(ctx->m_thread, nullptr);
    }
    static size_t Checks() { return quilm_standin_call_count(kStatus); }
    static size_t Count(const std::vector<ConnEvent> &events, int32_t state)
    {
        size_t n = 0;
        for (const auto &e : events)
            n += e.state == state;
        return n;
    }
    /* URL of the last record handed over with QuilmSetServerConfigEx (the stand-in
     * keeps the records of status checks in the same list). */
    static std::string LastHandOver()
    {
        // records counts the entries of the shared list (hand-overs and status checks), and last
        // is the index of the last hand-over in it. For example, the calls Set, Status, Status,
        // Set give last 3; SIZE_MAX means there was no hand-over.
        size_t records = 0, last = SIZE_MAX;
        for (size_t i = 0; quilm_standin_call_name(i) != nullptr; ++i) {
            std::string name = quilm_standin_call_name(i);
            if (name == "QuilmSetServerConfigEx")
                last = records;
            if (name == "QuilmSetServerConfigEx" || name == kStatus)
                ++records;
        }
        QUILM_SERVER_CONFIG_EX record;
        if (last == SIZE_MAX || quilm_standin_server_config_at(last, &record) != 0)
            return "(none)";
        return FromWide(record.base.wszServerPath);
    }
    /* Simulated seconds since the test's start. */
    uint64_t Elapsed() const { return (clock.Wall() - FakeClock::kDefaultWallNs) / kSec; }

    // Every test gets a log capture and a clock in which each wait returns at once with the time
    // moved on.
    LogMask mask{0xff};
    LogCapture log;
    FakeClock clock; /* waits and sleeps return at once with the time moved on */
};

TEST_F(QuilmCheck, FailOverOfTwoServers)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"https://a/", "https://b/"});
    /* A answers its first check, then never again. */
    quilm_standin_push_status("https://a/", 0, 0);
    // The answer pushed above is used for the first check, and this one for every check after it.
    quilm_standin_set_status("https://a/", 7, 42);
    Start(ctx.get(), cfg);
    // Waits for three events: A connected, A disconnected, then B connected.
    ASSERT_TRUE(WaitFor([] { return ConnectionEvents().size() >= 3; }, 20000));
    EXPECT_EQ(kesp_quilm_stop(ctx.get()), 0);
    auto events = ConnectionEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].state, KESP_QUILM_CONNECTED);
    EXPECT_EQ(events[0].server, "https://a/");
    EXPECT_FALSE(events[0].has_error);
    EXPECT_EQ(events[1].state, KESP_QUILM_DISCONNECTED);
    EXPECT_EQ(events[1].server, "https://a/");
    // The error is the error text, then the detail in decimal and in hex, then the detail text.
    EXPECT_EQ(events[1].error, "stand-in error 7, 42[0x2A](stand-in detail 42)");
    EXPECT_EQ(events[2].state, KESP_QUILM_CONNECTED);
    EXPECT_EQ(events[2].server, "https://b/");
    ASSERT_NE(ctx->current_server, nullptr);
    EXPECT_STREQ(ctx->current_server->url, "https://b/");
    EXPECT_GT(ctx->current_server->switch_time.tv_sec, 0);
    /* B's URL was handed over last. */
    EXPECT_EQ(LastHandOver(), "https://b/");
    EXPECT_EQ(log.Count("ERROR current server disconnected."), 1u);
    EXPECT_TRUE(log.Contains("send disconnect event: stand-in error 7, 42[0x2A](stand-in detail 42)"));
    // The announcement flag is 0 after the fail-over to B.
    EXPECT_EQ(quilm_get_announce(), 0);
}

TEST_F(QuilmCheck, ServerThatNeverAnswersDisconnectsAtTheSixthAndEveryFifthFailure)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"https://down/"});
    quilm_standin_set_status("https://down/", 5, 3);
    Start(ctx.get(), cfg);
    ASSERT_TRUE(WaitFor([] { return Checks() >= 17; }, 20000));
    EXPECT_EQ(kesp_quilm_stop(ctx.get()), 0);
    const size_t checks = Checks();
    // A disconnect comes at the 6th failure and then at every 5th; for example, 17 checks give 1 +
    // (17 - 6) / 5 = 3 at checks 6, 11 and 16.
    const size_t expected = checks >= 6 ? 1 + (checks - 6) / 5 : 0;
    auto events = ConnectionEvents();
    EXPECT_EQ(events.size(), expected);
    EXPECT_EQ(Count(events, KESP_QUILM_DISCONNECTED), expected);
    EXPECT_EQ(log.Count("global_server_enable=0, can not set Quilm server to global server"),
              expected);
    EXPECT_EQ(log.Count("No other Quilm server"), expected);
    EXPECT_EQ(log.Count("ERROR change_working_server()"), expected);
    ASSERT_NE(ctx->current_server, nullptr);
    EXPECT_STREQ(ctx->current_server->url, "https://down/");
    /* One check a minute: the last one came (checks - 1) minutes after the first. */
    const uint64_t elapsed = Elapsed();
    // A failing server is checked once a minute, so 17 checks span at least 16 minutes.
    EXPECT_GE(elapsed, (checks - 1) * 60);
    EXPECT_LT(elapsed, checks * 60 + 1);
    EXPECT_TRUE(log.Contains("Quilm [https://down/] error(1)/retry(0)"));
    // No check ever succeeds, so the flag keeps the 1 set in SetUp.
    EXPECT_EQ(quilm_get_announce(), 1);
}

TEST_F(QuilmCheck, FirstSuccessAnnouncesAndHealthyServersAreCheckedEveryFiveMinutes)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"https://a/", "https://b/", "https://c/"});
    Start(ctx.get(), cfg);
    ASSERT_TRUE(WaitFor([] { return Checks() >= 9; }, 20000));
    EXPECT_EQ(kesp_quilm_stop(ctx.get()), 0);
    const uint64_t elapsed = Elapsed();
    // For example, at 600 s each of the three servers has been checked at 0, 300 and 600, which
    // makes 9 checks.
    const size_t checks = Checks();
    /* Each server at 0, 300, 600, ...; the last pass ran at elapsed or one second before. */
    EXPECT_TRUE(checks == 3 * (elapsed / 300 + 1) || checks == 3 * ((elapsed - 1) / 300 + 1))
        << checks << " checks in " << elapsed << " s";
    auto events = ConnectionEvents();
    // Only the first success sends an event; later successes of the other servers send none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, KESP_QUILM_CONNECTED);
    EXPECT_EQ(events[0].server, "https://a/");
    EXPECT_EQ(log.Count("Server status OK"), checks);
    EXPECT_TRUE(log.Contains("start to check local JNW [https://a/] verifypeer:0"));
    EXPECT_TRUE(log.Contains("Query pattern from server https://c/ local:0"));
}

TEST_F(QuilmCheck, FailingServerThatIsNotCurrentNeverDisconnects)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"https://a/", "https://b/"});
    quilm_standin_set_status("https://b/", 9, 1);
    Start(ctx.get(), cfg);
    // B fails all 30 of these checks, but only the current server's failures lead to a disconnect,
    // and A stays current.
    ASSERT_TRUE(WaitFor([] { return quilm_standin_call_count(kStatus) >= 30; }, 20000));
    EXPECT_EQ(kesp_quilm_stop(ctx.get()), 0);
    auto events = ConnectionEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, KESP_QUILM_CONNECTED);
    EXPECT_EQ(log.Count("ERROR current server disconnected."), 0u);
    EXPECT_STREQ(ctx->current_server->url, "https://a/");
}

TEST_F(QuilmCheck, QueryFailureForcesTheNextCheck)
{
    // With this clock a wait lasts until the test moves the time on.
    FakeClock held(false); /* waits last until the test moves the clock */
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"https://a/", "https://b/"});
    Start(ctx.get(), cfg);
    ASSERT_TRUE(WaitFor([] { return Checks() == 2; }));
    // Both servers have been checked once and the thread waits.
    ASSERT_TRUE(WaitFor([&] { return held.Blocked() == 1; }));
    // Three one-second steps bring no check, since healthy servers are checked every 300 s.
    for (int i = 0; i < 3; ++i) {
        int before = held.TimedOut();
        held.Advance(kSec);
        ASSERT_TRUE(WaitFor([&] { return held.TimedOut() > before && held.Blocked() == 1; }));
    }
    EXPECT_EQ(Checks(), 2u);
    // Two query failures make the next one-second step check A again; the failure count is then
    // reset to 0.
    kesp_quilm_freeback_query_fail(ctx.get(), 1);
    kesp_quilm_freeback_query_fail(ctx.get(), 1);
    int before = held.TimedOut();
    held.Advance(kSec);
    ASSERT_TRUE(WaitFor([&] { return held.TimedOut() > before && held.Blocked() == 1; }));
    EXPECT_EQ(Checks(), 3u);
    EXPECT_TRUE(log.Contains("Quilm Query error times = 2"));
    EXPECT_EQ(log.Count("(1)[https://a/] Server status OK"), 2u);
    EXPECT_EQ(log.Count("(2)[https://b/] Server status OK"), 1u);
    EXPECT_EQ(__atomic_load_n(&ctx->query_fail_count, __ATOMIC_SEQ_CST), 0);
    // Stopped here while the held clock still exists; the destructor's later kesp_quilm_stop runs
    // on a stopped context.
    EXPECT_EQ(stop_check_server(ctx.get()), 0);
}

TEST_F(QuilmCheck, WakeUpWithoutAStopRequestKeepsTheThreadChecking)
{
    FakeClock held(false);
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"https://a/"});
    quilm_standin_set_status("https://a/", 4, 0);
    Start(ctx.get(), cfg);
    ASSERT_TRUE(WaitFor([&] { return Checks() == 1 && held.Blocked() == 1; }));
    for (int i = 0; i < 3; ++i) {
        // A broadcast without clearing running acts as a wake-up with no stop request; the thread
        // must go back to waiting.
        pthread_mutex_lock(ctx->m_mutex);
        pthread_cond_broadcast(ctx->m_cond);
        pthread_mutex_unlock(ctx->m_mutex);
        usleep(5000);
    }
    EXPECT_EQ(__atomic_load_n(&ctx->running, __ATOMIC_RELAXED), 1);
    EXPECT_FALSE(log.Contains("Signal to exit do_check_server()."));
    /* The failing server is checked again a minute later. */
    for (int s = 0; s < 60; ++s) {
        int before = held.TimedOut();
        held.Advance(kSec);
        ASSERT_TRUE(WaitFor([&] { return held.TimedOut() > before && held.Blocked() == 1; }));
    }
    EXPECT_EQ(Checks(), 2u);
    EXPECT_EQ(stop_check_server(ctx.get()), 0);
    EXPECT_TRUE(log.Contains("Signal to exit do_check_server()."));
}

TEST_F(QuilmCheck, StopDuringAStatusCheckWaitsForTheCheckToEnd)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"https://slow/"});
    // Each status check takes 150 ms, so the stop below arrives while a check is running.
    quilm_standin_set_check_delay_ms(150);
    Start(ctx.get(), cfg);
    ASSERT_TRUE(WaitFor([] { return Checks() == 1; })); /* inside the check now */
    EXPECT_EQ(stop_check_server(ctx.get()), 0);
    EXPECT_EQ(ctx->m_thread, nullptr);
    EXPECT_EQ(__atomic_load_n(&ctx->running, __ATOMIC_RELAXED), 0);
    /* The check was finished and reported before the thread ended. */
    EXPECT_EQ(log.Count("(1)[https://slow/] Server status OK"), 1u);
    EXPECT_EQ(ConnectionEvents().size(), 1u);
    EXPECT_EQ(Checks(), 1u);
}

TEST_F(QuilmCheck, EmptyUrlCountsAsSuccessWithoutACall)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({""});
    Start(ctx.get(), cfg);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Server status OK"); }));
    EXPECT_EQ(kesp_quilm_stop(ctx.get()), 0);
    EXPECT_EQ(Checks(), 0u);
    auto events = ConnectionEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, KESP_QUILM_CONNECTED);
    EXPECT_EQ(events[0].server, "");
}

TEST_F(QuilmCheck, LongUrlIsCheckedCut)
{
    QuilmCtx ctx;
    TestConfig cfg;
    // A 3000-character URL; the test only checks that a record was handed over.
    cfg.Servers({std::string(3000, 'h')});
    Start(ctx.get(), cfg);
    ASSERT_TRUE(WaitFor([] { return Checks() >= 1; }));
    EXPECT_EQ(kesp_quilm_stop(ctx.get()), 0);
    ASSERT_GE(quilm_standin_server_config_count(), 1u);
}

TEST_F(QuilmCheck, ThreadThatEndedByItselfIsReplacedByTheNextStart)
{
    /* No error texts, from QuilmErrorStr's first or second call: the thread ends after
     * its first check. */
    const char *scripts[] = {"QuilmErrorStr=51", "errorstr fail"};
    for (const char *script : scripts) {
        SCOPED_TRACE(script);
        ResetRecordingStandIn();
        log.Clear();
        QuilmCtx ctx;
        TestConfig cfg;
        cfg.Servers({"https://a/"});
        ASSERT_EQ(quilm_standin_script(script), 0);
        Start(ctx.get(), cfg);
        // The thread ended by itself: running is 0 after its one check, but m_thread is still set.
        ASSERT_TRUE(WaitFor([&] {
            return Checks() == 1 && __atomic_load_n(&ctx->running, __ATOMIC_RELAXED) == 0;
        }));
        ASSERT_TRUE(WaitFor([&] { return log.Contains("<-- do_check_server()"); }));
        EXPECT_NE(ctx->m_thread, nullptr);
        EXPECT_FALSE(log.Contains("Server status OK"));
        ResetRecordingStandIn();
        /* Until the ended thread is gone a start skips; then it makes a new thread. */
        ASSERT_TRUE(WaitFor([&] {
            EXPECT_EQ(start_check_server(ctx.get()), 0);
            return log.Contains("check server thread had ended: create a new one");
        }));
        // Two creations: the first start and the replacement.
        EXPECT_EQ(log.Count("Create check server thread"), 2u);
        ASSERT_TRUE(WaitFor([&] { return log.Contains("Server status OK"); }));
        EXPECT_EQ(stop_check_server(ctx.get()), 0);
    }
}

TEST_F(QuilmCheck, StopDuringAnUpdateCancelsIt)
{
    QuilmCtx ctx(1);
    TestConfig cfg;
    cfg.Servers({"https://a/"});
    // The server reports version 7; script "bloom 3" makes the local version 3, logged as "7(3)".
    quilm_standin_set_ptn_info(7, 2097152.0, 0);
    quilm_standin_script("bloom 3");
    Start(ctx.get(), cfg);
    /* Wait for the update's end, not its call: a stop between the call and its
     * progress callback would cancel this first update too. */
    ASSERT_TRUE(WaitFor([&] { return log.Contains("TryUpdateNopralComponents successed..."); }));
    EXPECT_EQ(kesp_quilm_stop(ctx.get()), 0);
    EXPECT_TRUE(log.Contains("Server PtnInfo-> Version: 7(3) Size: 2097152"));
    /* A stop request makes the progress callback cancel. */
    quilm_set_terminated(ctx.get(), 1);
    const size_t before = quilm_standin_call_count(kUpdate);
    EXPECT_EQ(quilm_query_and_update(&ctx->server_config, ctx.get(), 3), 0);
    EXPECT_EQ(quilm_standin_call_count(kUpdate), before + 1);
    EXPECT_TRUE(log.Contains("Try to cancel quilm update process if any"));
    EXPECT_TRUE(log.Contains("Update process is cancelled"));
    EXPECT_EQ(quilm_download_progress_callback(1, 0, nullptr), 0);
}

TEST_F(QuilmCheck, UpdateAttemptsAndTheirEnds)
{
    QuilmCtx ctx;
    // The third argument of quilm_query_and_update, 2, is the local version, shown in parentheses
    // in the log. A server version above it leads to an update and one at or below it leads to
    // none. A failing update is tried 5 times, and the log numbers the last try (4); result is 1
    // only when the pattern query fails.
    struct Case {
        uint32_t server_version;
        int ptn_rc;
        int update_rc;
        int result;
        size_t attempts;
        const char *text;
    } cases[] = {
        {5, 0, 0, 0, 1, "TryUpdateNopralComponents successed..."},
        {5, 0, QUILM_ERR_UPDATE_RUNNING, 0, 1, "Another update is doing..."},
        {5, 0, QUILM_ERR_UPDATE_CANCELLED, 0, 1, "Update process is cancelled"},
        {5, 0, 0x44, 0, 5, "(4) TryUpdateNopralComponents failed.. 68(stand-in error 68)"},
        {2, 0, 0, 0, 0, "Server PtnInfo-> Version: 2(2) Size: 0"},
        {1, 0, 0, 0, 0, "Server PtnInfo-> Version: 1(2) Size: 0"},
        {5, 0x55, 0, 1, 0, "QueryServerPtnInfo failed.. 85(stand-in error 85) detail err:0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ResetRecordingStandIn();
        log.Clear();
        quilm_standin_set_ptn_info(c.server_version, 0.0, 0);
        quilm_standin_set_result("QuilmQueryRemoteServerPtnInfoEx", c.ptn_rc);
        quilm_standin_set_result(kUpdate, c.update_rc);
        EXPECT_EQ(quilm_query_and_update(&ctx->server_config, ctx.get(), 2), c.result);
        EXPECT_EQ(quilm_standin_call_count(kUpdate), c.attempts);
        EXPECT_TRUE(log.Contains(c.text));
    }
    /* Without error texts a failed query is not logged. */
    ResetRecordingStandIn();
    quilm_standin_set_result("QuilmQueryRemoteServerPtnInfoEx", 0x55);
    quilm_standin_set_result("QuilmErrorStr", 1);
    // When the error texts cannot be read, the failed query returns 0 rather than 1.
    EXPECT_EQ(quilm_query_and_update(&ctx->server_config, ctx.get(), 2), 0);
}

} // namespace

namespace {

/* The choice of the next server, on entries set by hand. */
TEST_F(QuilmCheck, FailOverChoosesTheHealthyServerCheckedLastNearerTheHeadOnTies)
{
    // A is current and failing. Among the servers with error_count 0, the one checked most
    // recently is chosen, the one nearer the head on a tie, and a time of 0 counts as oldest. With
    // none healthy, the global server is taken when it is enabled and has a URL; otherwise A
    // stays.
    struct Case {
        const char *name;
        int64_t last_b, last_c; /* seconds of the last checks of B and C */
        int32_t errors_b, errors_c;
        uint32_t global_enable;
        bool global_url;
        const char *chosen; /* URL of the current server afterwards */
        const char *line;   /* a line that must be logged, or none */
    } cases[] = {
        {"newest check", 100, 200, 0, 0, 0, false, "https://c/", nullptr},
        {"tie: nearer the head", 200, 200, 0, 0, 0, false, "https://b/", nullptr},
        {"failing ones are skipped", 100, 200, 0, 1, 0, false, "https://b/", nullptr},
        {"never checked counts as oldest", 0, 5, 0, 0, 0, false, "https://c/", nullptr},
        {"none, global off", 100, 200, 1, 1, 0, false, "https://a/",
         "global_server_enable=0, can not set Quilm server to global server"},
        {"none, global on", 100, 200, 2, 3, 1, true, "https://g/",
         "set Quilm server to global server: 'https://g/'"},
        {"none, global on without URL", 100, 200, 2, 3, 1, false, "https://a/", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetRecordingStandIn();
        log.Clear();
        ClearConnectionEvents();
        QuilmCtx ctx;
        TestConfig cfg;
        cfg.Servers({"https://a/", "https://b/", "https://c/"});
        ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
        auto *a = static_cast<quilm_server_entry *>(g_list_nth_data(ctx->server_list, 0));
        auto *b = static_cast<quilm_server_entry *>(g_list_nth_data(ctx->server_list, 1));
        auto *cc = static_cast<quilm_server_entry *>(g_list_nth_data(ctx->server_list, 2));
        ASSERT_EQ(ctx->current_server, a);
        // A's detail of 255 appears in the event's error text, and its retry count must be reset
        // to 0.
        a->error_count = 6;
        a->retry_count = 5;
        a->last_check.tv_sec = 300;
        a->detail = 255;
        b->last_check.tv_sec = c.last_b;
        b->error_count = c.errors_b;
        cc->last_check.tv_sec = c.last_c;
        cc->error_count = c.errors_c;
        ctx->config.global_server_enable = c.global_enable;
        if (c.global_url)
            ctx->global_server.url = g_strdup("https://g/");
        const size_t handed = quilm_standin_server_config_count();
        quilm_error_info info{};
        info.error_text = const_cast<char *>("E");
        info.detail_text = const_cast<char *>("D");
        change_working_server(ctx.get(), a, 1, &info);
        ASSERT_NE(ctx->current_server, nullptr);
        EXPECT_STREQ(ctx->current_server->url, c.chosen);
        EXPECT_EQ(a->retry_count, 0);
        EXPECT_EQ(quilm_get_announce(), 1);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(c.line));
        }
        // Only with the global server off is nothing handed over when A stays. With it on but
        // without a URL, A's own URL is handed over again.
        if (c.global_enable == 0 && ctx->current_server == a) {
            EXPECT_TRUE(log.Contains("No other Quilm server"));
            EXPECT_EQ(quilm_standin_server_config_count(), handed); /* nothing handed over */
        } else {
            ASSERT_EQ(quilm_standin_server_config_count(), handed + 1);
            QUILM_SERVER_CONFIG_EX last;
            ASSERT_EQ(quilm_standin_server_config_at(handed, &last), 0);
            EXPECT_EQ(FromWide(last.base.wszServerPath), c.chosen);
            EXPECT_GT(ctx->current_server->switch_time.tv_sec, 0);
        }
        auto events = ConnectionEvents();
        // Exactly one event, A's disconnect; no connection event of the chosen server is sent.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].state, KESP_QUILM_DISCONNECTED);
        EXPECT_EQ(events[0].server, "https://a/");
        EXPECT_EQ(events[0].error, "E, 255[0xFF](D)");
    }
}

} // namespace
