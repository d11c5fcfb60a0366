/* Worker: main loop events, exit count-down, signal work, crash handlers, the wx log
 * target and the program's own event sender. */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <wx/log.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "kesp_test_support.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_stop_gate.h"
#include "kespcommon/module_mgr.h"
#include "kesp_wxlog.h"
#include "zv_am_settings.h"
#include "zv_am_worker.h"
#include "zv_test_support.h"

namespace {

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zv_reset_settings();
        ctx_ = get_kesp_ctx();
        ASSERT_NE(ctx_, nullptr);
        Drain();
        g_zv_running = 1;
    }
    void TearDown() override
    {
        Drain();
        zv_release_wx_log();
        zv_reset_settings();
    }
    /* Releases what is left on the main loop's queue. */
    void Drain()
    {
        gpointer item;
        while ((item = g_async_queue_try_pop(ctx_->core_queue)) != nullptr)
            kesp_event_release(static_cast<kesp_event *>(item));
    }
    /* Queues an event for the main loop the way event handling does. */
    void Queue(uint32_t type, const void *payload = nullptr, size_t size = 0)
    {
        kesp_event *event = kesp_event_alloc(0);
        ASSERT_NE(event, nullptr);
        event->target_module_id = KESP_EVENT_MAIN;
        event->event_type = type;
        if (size > 0) {
            event->payload = g_malloc(size);
            memcpy(event->payload, payload, size);
            event->payload_size = size;
            event->payload_free = g_free;
        }
        g_async_queue_push(ctx_->core_queue, event);
    }
    kesp_ctx *ctx_ = nullptr;
};

using WorkerDeathTest = WorkerTest;

TEST_F(WorkerTest, ExitEventEndsTheLoop)
{
    LogCapture log;
    Queue(0x100499); /* unknown types are released without effect */
    Queue(KESP_EVENT_MAIN_EXIT);
    Queue(KESP_EVENT_MAIN_EXIT); /* never reached */
    EXPECT_EQ(main_runloop(ctx_), 0);
    EXPECT_EQ(g_zv_running.load(), 0);
    EXPECT_TRUE(log.Contains("[zv_am/2] | event is received. exit application | "));
    EXPECT_TRUE(log.Contains("wxLogging has been initialized entering main loop"));
    EXPECT_EQ(g_async_queue_length(ctx_->core_queue), 1);
}

TEST_F(WorkerTest, ThreadPoolModeChangeWithoutStatesReportsTheFailedReason)
{
    LogCapture log;
    Queue(KESP_EVENT_MAIN_CHANGE_THREAD_POOL_MODE);
    EXPECT_EQ(main_runloop(ctx_), 0);
    EXPECT_EQ(g_zv_running.load(), 0);
    /* The state block is not mapped in this process. */
    EXPECT_TRUE(log.Contains("Set restart reason 3 failed"));
}

TEST_F(WorkerTest, ReloadNeedsAFullModuleId)
{
    LogCapture log;
    KESP_LOG_MASK_SET(0xFF);
    const uint32_t id = 0x7a7000; /* no such module */
    const uint8_t short_payload[2] = {0x12, 0x34};
    Queue(KESP_EVENT_MAIN_RELOAD_MODULE);                                  /* no payload */
    Queue(KESP_EVENT_MAIN_RELOAD_MODULE, short_payload, sizeof short_payload);
    Queue(KESP_EVENT_MAIN_RELOAD_MODULE, &id, sizeof id);
    Queue(KESP_EVENT_MAIN_EXIT);
    EXPECT_EQ(main_runloop(ctx_), 0);
    int reloads = 0;
    for (const std::string &line : log.Lines())
        reloads += line.find("event is received. reload module") != std::string::npos;
    EXPECT_EQ(reloads, 3);
    /* Only the 4-byte payload reached the module manager, which knows no such module. */
    int asked = 0;
    for (const std::string &line : log.Lines())
        asked += line.find("Invalid module ID (0x007a7000)") != std::string::npos;
    EXPECT_EQ(asked, 1);
}

TEST_F(WorkerTest, VanishedMonitorEndsTheLoopAtOnce)
{
    LogCapture log;
    kesp_is_daemon = 1;
    g_zv_monitor_pid = static_cast<int>(getppid()) + 1;
    EXPECT_EQ(main_runloop(ctx_), 0);
    EXPECT_EQ(g_zv_running.load(), 0);
    char line[128];
    snprintf(line, sizeof line, "ppid %X != %X exit, and pid %X break mainloop",
             static_cast<int>(getppid()), static_cast<int>(getppid()) + 1,
             static_cast<int>(getpid()));
    EXPECT_TRUE(log.Contains(line));
}

/* The stop is known to the module manager as it is asked (final for it: in a child). */
TEST_F(WorkerDeathTest, ShutdownRequestTravelsAsAnExitEvent)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogCapture log;
            KESP_LOG_MASK_SET(0xFF);
            shutdown_process(SIGTERM);
            gpointer item = g_async_queue_timeout_pop(ctx_->core_queue, 5 * G_USEC_PER_SEC);
            EXPECT_NE(item, nullptr);
            if (item != nullptr) {
                kesp_event *event = static_cast<kesp_event *>(item);
                EXPECT_EQ(event->event_type, static_cast<uint32_t>(KESP_EVENT_MAIN_EXIT));
                EXPECT_EQ(event->source_module_id, 0u);
                EXPECT_EQ(event->sync, 0u);
                kesp_event_release(event);
            }
            EXPECT_TRUE(log.Contains("[zv_am/6] | shutdown process"));
            EXPECT_EQ(g_zv_running.load(), 1); /* the main loop clears it when it sees the event */
            EXPECT_TRUE(ModuleMgr::GetInstance()->Stopping());
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

/* Engine updates each queued a reload of scan control on the main loop, and a stop asked
 * after them came behind every one (1,367 reloads in 10 s before the modules stopped).
 * The reloads queued before the stop are not run once it is asked: the main loop comes
 * to the exit event at once. */
TEST_F(WorkerDeathTest, ReloadsQueuedBeforeTheStopAreNotRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int kReloads = 500;
    EXPECT_EXIT(
        {
            LogCapture log;
            KESP_LOG_MASK_SET(0xFF);
            const uint32_t id = KESP_EVENT_SCANENGINE;
            for (int i = 0; i < kReloads; ++i)
                Queue(KESP_EVENT_MAIN_RELOAD_MODULE, &id, sizeof id);
            shutdown_process(SIGTERM); /* the exit event comes after them */
            main_runloop(ctx_);
            fprintf(stderr, "running=%d not_run=%zu reloaded=%zu\n", g_zv_running.load(),
                    log.Count("[MAIN] Reload of module ID (0x0047d000) not run: the daemon is "
                              "stopping"),
                    log.Count("Invalid module ID (0x0047d000)"));
            fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "running=0 not_run=500 reloaded=0");
}

/* Regression: a SIGTERM during the shutdown sent one more exit event, whose handling
 * in a pool thread could run into the framework's exit-time destructors once the
 * program returned from main (a member call on the destroyed module manager). */
TEST_F(WorkerTest, ExitRequestDuringTheShutdownSendsNoEvent)
{
    LogCapture log;
    KESP_LOG_MASK_SET(0xFF);
    g_zv_running = 0; /* the main loop has ended */
    const uint64_t sent = kesp_ctx_events_sent();
    shutdown_process(SIGTERM);
    EXPECT_EQ(kesp_ctx_events_sent(), sent) << "an event was sent";
    EXPECT_TRUE(log.Contains("[zv_am/6] | shutdown process"));
    EXPECT_EQ(g_zv_running.load(), 0);
}

TEST_F(WorkerTest, DebugLevelStepsUnclampedWhileTheMaskSaturates)
{
    LogCapture log;
    for (int i = 0; i < 5; ++i)
        inc_debug_level(SIGUSR1);
    EXPECT_EQ(g_zv_debug_level.load(), 10);
    EXPECT_EQ(KESP_LOG_MASK_GET(), 255);
    dec_debug_level(SIGUSR2);
    dec_debug_level(SIGUSR2);
    EXPECT_EQ(g_zv_debug_level.load(), 8);
    EXPECT_EQ(KESP_LOG_MASK_GET(), 255);
    dec_debug_level(SIGUSR2);
    EXPECT_EQ(KESP_LOG_MASK_GET(), 127);
    EXPECT_TRUE(log.Contains("[zv_am/0] | debug_level changed: 5->6\n"));
    EXPECT_TRUE(log.Contains("debug_level changed: 8->7\n"));
}

TEST_F(WorkerTest, SendEventFromTheProgram)
{
    LogCapture log;
    KESP_LOG_MASK_SET(0xFF);
    /* No module is configured: routing skips the event, the send still succeeds. */
    EXPECT_EQ(kesp_main_send_event(KESP_EVENT_MGMT_RELOAD_ALL_CONFIG, KESP_EVENT_MGMT, 1), 0);
    EXPECT_TRUE(log.Contains("[MAIN] send event 0x0013200e to 0x00132000 ok"));
}

TEST_F(WorkerTest, WxMessagesReachTheDaemonLogAtSeverity2)
{
    Queue(KESP_EVENT_MAIN_EXIT);
    main_runloop(ctx_); /* installs the target */
    LogCapture log;
    wxLogMessage("hello from wx %d", 7);
    wxLog::FlushActive();
    EXPECT_TRUE(log.Contains("[zv_am/2] | "));
    EXPECT_TRUE(log.Contains("hello from wx 7 | "));
    KESP_LOG_MASK_SET(0x1B); /* severity 2 off */
    wxLogMessage("not shown");
    wxLog::FlushActive();
    EXPECT_FALSE(log.Contains("not shown"));
    wxLogDebug("debug level is above info");
    wxLog::FlushActive();
    EXPECT_FALSE(log.Contains("debug level is above info"));
}

TEST_F(WorkerDeathTest, CountdownOfZeroEndsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_zv_exit_timeout = 0;
    EXPECT_EXIT(main_exit(nullptr), ::testing::ExitedWithCode(1), "");
}

/* Regression: signals that reach the count-down thread (it unblocks what the main
 * thread unblocks, so a second SIGTERM or a SIGUSR1 during the shutdown may land there)
 * cut its one-second sleeps short and ended the process with status 1 at once. */
TEST_F(WorkerDeathTest, CountdownIsNotShortenedBySignals)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int kTimeoutSec = 2;
    const int kWatchMs = 500; /* well inside the count-down */
    EXPECT_EXIT(
        {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = [](int) {};
            sigemptyset(&sa.sa_mask);
            sigaction(SIGUSR1, &sa, nullptr);
            g_zv_exit_timeout = kTimeoutSec;
            pthread_t countdown;
            if (pthread_create(&countdown, nullptr, main_exit, nullptr) != 0)
                _exit(9);
            for (int ms = 0; ms < kWatchMs; ms += 2) {
                pthread_kill(countdown, SIGUSR1);
                usleep(2 * 1000);
            }
            _exit(42); /* still here: the count-down kept its time */
        },
        ::testing::ExitedWithCode(42), "");
}

TEST_F(WorkerDeathTest, CrashSignalsAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    /* The worker's line of the pid-file step goes to standard output; send it to the
     * error stream so the death test can see it. */
    for (int sig : {SIGFPE, SIGSEGV, SIGBUS}) {
        EXPECT_EXIT(
            {
                dup2(2, 1);
                zv_install_worker_signals();
                zv_startup_signal_mask();
                raise(sig);
            },
            ::testing::KilledBySignal(SIGABRT), "try to delete pid file, but it's child\\.")
            << sig;
    }
}

/* Waits until the debug level reaches want; false after about 5 seconds. */
bool WaitForLevel(int want)
{
    for (int i = 0; i < 500; ++i) {
        if (g_zv_debug_level.load() == want)
            return true;
        usleep(10 * 1000);
    }
    return false;
}

/* The whole signal road in a child: handlers, pipe, signal thread, exit event, loop. */
TEST_F(WorkerDeathTest, SignalsAreWorkedOffOutsideTheHandler)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kesp_ctx *ctx = get_kesp_ctx();
            zv_install_worker_signals();
            zv_startup_signal_mask();
            g_zv_running = 1;
            raise(SIGPIPE); /* ignored */
            zv_mainloop_signal_mask();
            int steps = 0;
            kill(getpid(), SIGUSR1);
            steps += WaitForLevel(6);
            kill(getpid(), SIGUSR1);
            steps += WaitForLevel(7);
            kill(getpid(), SIGUSR2);
            steps += WaitForLevel(6);
            kill(getpid(), SIGTERM);
            main_runloop(ctx); /* ends on the exit event */
            _exit(steps == 3 && KESP_LOG_MASK_GET() == 63 ? 42 : steps);
        },
        ::testing::ExitedWithCode(42), "");
}

/* Static data of a module with an exit-time destructor (like scan control's per-VM
 * quarantine usage map), read by a thread that is still inside the module after its
 * stop gave up on it. */
std::map<std::string, int> g_module_usage = {{"vm-1", 1}, {"vm-2", 2}};

struct LateWorker {
    kesp_stop_gate gate;
};

void FreeLateWorker(void *p)
{
    LateWorker *w = static_cast<LateWorker *>(p);
    kesp_stop_gate_destroy(&w->gate);
    delete w;
}

/* Regression: a worker that ended while a thread was still inside a stopped module ran
 * the exit handlers, and so the module's static destructors, under that thread, which
 * then read the freed data (two reports of the sanitizer build at the daemon's stop). The
 * shutdown now ends the process itself after its last step, with status 0, and the
 * exit handlers never run (the exit(0) after it, which runs them, is not reached). */
TEST_F(WorkerDeathTest, ShutdownWithAThreadLeftInAStoppedModuleRunsNoExitHandlers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    /* The shutdown writes the module dump into the working folder: a scratch folder made
     * here, which the re-run child finds in the environment. */
    const char *kDirVar = "ZV_TEST_SHUTDOWN_DIR";
    std::unique_ptr<ScratchDir> scratch;
    if (getenv(kDirVar) == nullptr) {
        scratch.reset(new ScratchDir());
        setenv(kDirVar, scratch->Path().c_str(), 1);
    }
    const std::string dir = getenv(kDirVar);
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0)
                _exit(9);
            LateWorker *w = new LateWorker;
            if (kesp_stop_gate_init(&w->gate) != 0)
                _exit(9);
            kesp_stop_gate_enter(&w->gate);
            std::thread([] {
                volatile long sum = 0;
                for (;;)
                    for (const auto &entry : g_module_usage)
                        sum += entry.second;
            }).detach();
            if (kesp_stop_gate_release(&w->gate, FreeLateWorker, w, nullptr) != 1)
                _exit(9);
            zv_worker_shutdown();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    if (scratch != nullptr)
        unsetenv(kDirVar);
}

}  // namespace
