/* Monitor: restart policy, how a worker ended, the pid file and the single-instance
 * check, the monitor log. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kesp_test_support.h"
#include "kespcommon/kesp_log.h"
#include "zv_am_monitor.h"
#include "zv_am_settings.h"

namespace {

/* The start of this test program's own command line, as the daemon's check reads it. */
std::string OwnCmdlinePrefix()
{
    std::string cmdline = ReadFile("/proc/self/cmdline");
    return cmdline.substr(0, cmdline.find('\0'));
}

/* A pid that named a process once and names none now. */
pid_t DeadPid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return pid;
}

/* A live child: a copy of this program (same command line) that waits to be killed. */
class LiveChild {
public:
    explicit LiveChild(bool exec_sleep = false)
    {
        pid_ = fork();
        if (pid_ == 0) {
            if (exec_sleep)
                execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
            while (true)
                pause();
        }
        if (exec_sleep)
            usleep(100 * 1000); /* let exec replace the command line */
    }
    ~LiveChild()
    {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zv_reset_settings();
        pidfile_ = dir_.Path() + "/zv_am.pid";
        watchdog_ = dir_.Path() + "/watchdog.log";
        kesp_watchdog_log_path = g_strdup(watchdog_.c_str());
    }
    void TearDown() override
    {
        g_free(kesp_watchdog_log_path);
        kesp_watchdog_log_path = nullptr;
        zv_reset_settings();
    }
    std::string MonitorLog() const { return ReadFile(watchdog_); }
    std::string PidText() const { return ReadFile(pidfile_); }
    static std::string PidLine(pid_t pid) { return std::to_string(pid) + "\n"; }
    /* Lines of text that hold what. */
    static int Occurrences(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    ScratchDir dir_;
    std::string pidfile_;
    std::string watchdog_;
};

TEST(RestartPolicy, DelayDoublesUpTo64Seconds)
{
    const int64_t expected[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 64000, 64000};
    for (int count = 0; count <= 8; ++count)
        EXPECT_EQ(zv_restart_delay_ms(count), expected[count]) << count;
    EXPECT_FALSE(zv_restart_too_many(7));
    EXPECT_TRUE(zv_restart_too_many(8));
}

/* The monitor's passes for a worker that ends the moment it starts: each pass takes
 * "now" before its delay and records it after the worker's end. */
TEST(RestartPolicy, CrashingWorkerBacksOffThenGivesUp)
{
    ZvRestartRing ring;
    int64_t clock = 1000000;
    std::vector<int64_t> delays;
    bool gave_up = false;
    for (int pass = 0; pass < 20 && !gave_up; ++pass) {
        int64_t now = clock;
        int count = ring.CountRecent(now);
        if (zv_restart_too_many(count)) {
            gave_up = true;
            EXPECT_EQ(count, 8);
            break;
        }
        int64_t delay = zv_restart_delay_ms(count);
        delays.push_back(delay);
        clock += delay / 1000;
        ring.Record(now);
    }
    EXPECT_TRUE(gave_up);
    EXPECT_EQ(delays, (std::vector<int64_t>{0, 1000, 2000, 4000, 8000, 16000, 32000, 64000}));
}

TEST(RestartPolicy, StartsOlderThanTheWindowNoLongerCount)
{
    ZvRestartRing ring;
    int64_t now = 5000;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ring.CountRecent(now), 0) << "pass " << i;
        ring.Record(now);
        now += kZvRestartWindowSec; /* exactly 512 s later: no longer inside */
    }
    ZvRestartRing busy;
    for (int i = 0; i < 8; ++i)
        busy.Record(100 + i);
    EXPECT_EQ(busy.CountRecent(100 + 511), 8);
    EXPECT_EQ(busy.CountRecent(100 + 512), 7); /* the first start, at 100, has aged out */
    busy.Record(300); /* overwrites the oldest slot */
    EXPECT_EQ(busy.starts[0], 300);
    EXPECT_EQ(busy.next, 1);
    EXPECT_EQ(busy.CountRecent(300), 8);
}

TEST(RestartPolicy, WorkerEndsAreClassifiedFromRealChildren)
{
    struct {
        int how; /* >= 0: exit status; < 0: killed by -how */
        ZvWorkerEnd expected;
    } const cases[] = {
        {0, ZV_WORKER_EXITED},
        {1, ZV_WORKER_EXITED},
        {-SIGKILL, ZV_WORKER_FORCE_KILLED},
        {-SIGABRT, ZV_WORKER_SIGNALED},
        {-SIGTERM, ZV_WORKER_SIGNALED},
    };
    for (const auto &c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            if (c.how < 0) {
                signal(-c.how, SIG_DFL);
                raise(-c.how);
            }
            _exit(c.how < 0 ? 99 : c.how);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(zv_classify_worker_end(status), c.expected) << c.how;
    }
}

TEST(RestartPolicy, ReasonTexts)
{
    EXPECT_STREQ(zv_restart_reason_text(3), "Change Thread Pool");
    EXPECT_STREQ(zv_restart_reason_text(1), "OOM");
    EXPECT_STREQ(zv_restart_reason_text(4), "FD leaks");
    EXPECT_STREQ(zv_restart_reason_text(77), "Unknown reason");
}

TEST_F(MonitorTest, RealDaemonNeedsALiveProcessWithTheExpectedCommandLine)
{
    LiveChild same_program;
    LiveChild other_program(true);
    const std::string own = OwnCmdlinePrefix();
    EXPECT_TRUE(zv_real_zv_am(same_program.pid(), own.c_str()));
    EXPECT_FALSE(zv_real_zv_am(other_program.pid(), own.c_str()));
    EXPECT_FALSE(zv_real_zv_am(DeadPid(), own.c_str()));
    /* Numbers that name no single process are never probed. */
    EXPECT_FALSE(zv_real_zv_am(0, own.c_str()));
    EXPECT_FALSE(zv_real_zv_am(-1, own.c_str()));
    EXPECT_FALSE(zv_real_zv_am(4294967295L, own.c_str()));
    EXPECT_NE(MonitorLog().find("Process " + std::to_string(same_program.pid()) + " is zv_am"),
              std::string::npos);
}

TEST_F(MonitorTest, StartingProcessCheck)
{
    LiveChild daemon;
    const std::string own = OwnCmdlinePrefix();
    struct {
        const char *content; /* null: no file */
        pid_t pid;           /* written when content is "%pid" */
        bool running;
        const char *line;
    } const cases[] = {
        {nullptr, 0, false, "No pidfile found"},
        {"", 0, false, "Could not read pid from pidfile"},
        {"garbage\n", 0, false, "Could not read pid from pidfile"},
        {"%pid", DeadPid(), false, "not running, r_code= 0"},
        {"%pid", getpid(), false, "not running, r_code= 0"},
        {"%pid", daemon.pid(), true, "another zv_am process is already running, exiting"},
    };
    for (const auto &c : cases) {
        unlink(pidfile_.c_str());
        unlink(watchdog_.c_str());
        if (c.content != nullptr)
            dir_.Write("zv_am.pid", strcmp(c.content, "%pid") == 0 ? PidLine(c.pid) : c.content);
        EXPECT_EQ(zv_check_pidfile(pidfile_.c_str(), "zv_am", own.c_str()), c.running)
            << (c.content ? c.content : "(none)");
        EXPECT_NE(MonitorLog().find(c.line), std::string::npos) << c.line;
    }
}

/* A worker started alone (-n) reads the pid file only: the pid of a running daemon,
 * else 0; nothing is written. */
TEST_F(MonitorTest, RunningDaemonNamedByThePidFile)
{
    LiveChild daemon;
    LiveChild foreign(true); /* alive, but not the daemon's command line */
    const std::string own = OwnCmdlinePrefix();
    struct {
        const char *content; /* null: no file; "%pid": pid written */
        pid_t pid;
        long named;
    } const cases[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"garbage\n", 0, 0},
        {"%pid", DeadPid(), 0},
        {"%pid", foreign.pid(), 0},
        {"%pid", getpid(), 0},
        {"%pid", daemon.pid(), daemon.pid()},
    };
    for (const auto &c : cases) {
        unlink(pidfile_.c_str());
        std::string text;
        if (c.content != nullptr) {
            text = strcmp(c.content, "%pid") == 0 ? PidLine(c.pid) : c.content;
            dir_.Write("zv_am.pid", text);
        }
        EXPECT_EQ(zv_pidfile_running_daemon(pidfile_.c_str(), own.c_str()), c.named)
            << (c.content ? text : "(none)");
        EXPECT_EQ(FileExists(pidfile_), c.content != nullptr);
        EXPECT_EQ(PidText(), text);
    }
}

/* One holder of a working folder's lock: a second taker is refused until every process
 * that shares the holder's descriptor (a monitor's workers) has closed it. */
TEST_F(MonitorTest, WorkingFolderLockHasOneHolder)
{
    const std::string folder = dir_.Path();
    int held = zv_lock_work_dir(folder.c_str());
    ASSERT_GE(held, 0);
    EXPECT_EQ(zv_lock_work_dir(folder.c_str()), ZV_WORK_DIR_HELD);
    EXPECT_EQ(zv_lock_work_dir((folder + "/.").c_str()), ZV_WORK_DIR_HELD);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t sharer = fork();
    if (sharer == 0) {
        close(ready[0]);
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        while (true)
            pause();
    }
    ASSERT_GT(sharer, 0);
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(held); /* the child still shares it */
    EXPECT_EQ(zv_lock_work_dir(folder.c_str()), ZV_WORK_DIR_HELD);
    kill(sharer, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(sharer, &status, 0), sharer);

    int again = zv_lock_work_dir(folder.c_str());
    EXPECT_GE(again, 0);
    EXPECT_NE(fcntl(again, F_GETFD) & FD_CLOEXEC, 0);
    close(again);
    EXPECT_EQ(zv_lock_work_dir((folder + "/missing").c_str()), ZV_WORK_DIR_UNLOCKED);
}

TEST_F(MonitorTest, ClaimWritesOwnPidOverStaleOrForeignFiles)
{
    LiveChild foreign(true); /* alive, but not the daemon's command line */
    const std::string own = OwnCmdlinePrefix();
    struct {
        const char *content;
        pid_t pid;
        const char *line; /* expected in the monitor log, or null */
    } const cases[] = {
        {nullptr, 0, nullptr},
        {"", 0, nullptr},
        {"not a number", 0, nullptr},
        {"%pid", DeadPid(), "is not running, and delete the file."},
        {"%pid", foreign.pid(), "is not running, and delete the file."},
        {"%pid", getpid(), "is not running, and delete the file."},
        {"0\n", 0, "is not running, and delete the file."},
        {"4294967295\n", 0, "is not running, and delete the file."},
    };
    for (const auto &c : cases) {
        unlink(pidfile_.c_str());
        unlink(watchdog_.c_str());
        if (c.content != nullptr)
            dir_.Write("zv_am.pid", strcmp(c.content, "%pid") == 0 ? PidLine(c.pid) : c.content);
        EXPECT_EQ(zv_claim_pidfile(pidfile_.c_str(), getpid(), own.c_str()), ZV_PID_CLAIMED);
        EXPECT_EQ(PidText(), PidLine(getpid()));
        if (c.line != nullptr) {
            EXPECT_NE(MonitorLog().find(c.line), std::string::npos) << c.content;
        }
    }
}

TEST_F(MonitorTest, ClaimRefusedWhileAnotherDaemonRuns)
{
    LiveChild daemon;
    dir_.Write("zv_am.pid", PidLine(daemon.pid()));
    EXPECT_EQ(zv_claim_pidfile(pidfile_.c_str(), getpid(), OwnCmdlinePrefix().c_str()),
              ZV_PID_RUNNING);
    EXPECT_EQ(PidText(), PidLine(daemon.pid())); /* untouched */
}

TEST_F(MonitorTest, ClaimDoesNotFollowALinkAtThePidPath)
{
    std::string target = dir_.Write("victim", "keep me\n");
    ASSERT_EQ(symlink(target.c_str(), pidfile_.c_str()), 0);
    EXPECT_EQ(zv_claim_pidfile(pidfile_.c_str(), getpid(), OwnCmdlinePrefix().c_str()),
              ZV_PID_UNWRITTEN);
    EXPECT_EQ(ReadFile(target), "keep me\n");
}

/* A second name planted at the pid path (a hard link to another file) is refused and the
 * file it names left as it was; the claim says why, for the start's line (the monitor
 * does not start without its pid file). */
TEST_F(MonitorTest, ClaimRefusesASecondNameAndSaysWhy)
{
    std::string target = dir_.Write("victim", "keep me\n");
    ASSERT_EQ(link(target.c_str(), pidfile_.c_str()), 0);
    std::string why;
    EXPECT_EQ(zv_claim_pidfile(pidfile_.c_str(), getpid(), OwnCmdlinePrefix().c_str(), &why),
              ZV_PID_UNWRITTEN);
    EXPECT_EQ(why, "a file with more than one name");
    EXPECT_EQ(ReadFile(target), "keep me\n");
    EXPECT_EQ(Occurrences(MonitorLog(), "Open pidfile " + pidfile_ +
                                               " failed: a file with more than one name"),
              1)
        << MonitorLog();
}

/* Regression: a FIFO at the pid path blocked every open of it (the start-up check,
 * the claim, the removal at the end) for ever; a link at the monitor log's name was
 * written through. */
TEST_F(MonitorTest, PidFileAndMonitorLogRefuseFifosAndLinks)
{
    ASSERT_EQ(mkfifo(pidfile_.c_str(), 0600), 0);
    alarm(10); /* an open that waits for the FIFO's other end ends the program */
    EXPECT_FALSE(zv_check_pidfile(pidfile_.c_str(), "zv_am", OwnCmdlinePrefix().c_str()));
    EXPECT_EQ(zv_claim_pidfile(pidfile_.c_str(), getpid(), OwnCmdlinePrefix().c_str()),
              ZV_PID_UNWRITTEN);
    zv_fini_pidfile_at(pidfile_.c_str(), getpid(), getpid());
    alarm(0);
    EXPECT_EQ(Occurrences(MonitorLog(), "Open pidfile " + pidfile_ +
                                               " failed: not a regular file"),
              3)
        << MonitorLog();

    std::string victim = dir_.Write("victim", "keep me\n");
    unlink(watchdog_.c_str());
    ASSERT_EQ(symlink(victim.c_str(), watchdog_.c_str()), 0);
    ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] through a link");
    EXPECT_EQ(ReadFile(victim), "keep me\n");
    unlink(watchdog_.c_str());
    ASSERT_EQ(mkfifo(watchdog_.c_str(), 0600), 0);
    alarm(10);
    ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] into a FIFO");
    alarm(0);
}

/* Regression for two monitors started at the same moment: exactly one claims.
 * Each stays alive, like a running monitor, until both have claimed: the parent
 * waits for both claims to return (it used to wait a fixed 200 ms, and on a loaded
 * machine the winner was gone before the second claim looked at the file). */
TEST_F(MonitorTest, ConcurrentClaimsHaveOneWinner)
{
    const std::string own = OwnCmdlinePrefix();
    zv_pidfile_claim_pause_us = 20 * 1000;
    for (int round = 0; round < 5; ++round) {
        unlink(pidfile_.c_str());
        int go[2], answered[2], done[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(answered), 0);
        ASSERT_EQ(pipe(done), 0);
        pid_t kids[2];
        for (pid_t &kid : kids) {
            kid = fork();
            if (kid == 0) {
                close(go[1]);
                close(answered[0]);
                close(done[1]);
                char c;
                if (read(go[0], &c, 1) < 0)
                    _exit(9);
                ZvPidClaim r = zv_claim_pidfile(pidfile_.c_str(), getpid(), own.c_str());
                c = 'c';
                if (write(answered[1], &c, 1) != 1)
                    _exit(9);
                while (read(done[0], &c, 1) > 0) {
                }
                _exit(static_cast<int>(r));
            }
        }
        close(go[0]);
        close(answered[1]);
        close(done[0]);
        close(go[1]); /* both wake at once */
        for (int returned = 0; returned < 2;) {
            struct pollfd p = {answered[0], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 30 * 1000), 1) << "round " << round << ": a claim never returned";
            char c;
            ssize_t n = read(answered[0], &c, 1);
            ASSERT_EQ(n, 1) << "round " << round << ": a child ended before its claim returned";
            ++returned;
        }
        close(answered[0]);
        close(done[1]);
        int results[2];
        for (int i = 0; i < 2; ++i) {
            int status;
            ASSERT_EQ(waitpid(kids[i], &status, 0), kids[i]);
            ASSERT_TRUE(WIFEXITED(status));
            results[i] = WEXITSTATUS(status);
        }
        /* read() on a closed pipe returns 0 to both at once. */
        int claimed = (results[0] == ZV_PID_CLAIMED) + (results[1] == ZV_PID_CLAIMED);
        int refused = (results[0] == ZV_PID_RUNNING) + (results[1] == ZV_PID_RUNNING);
        ASSERT_EQ(claimed, 1) << "round " << round;
        ASSERT_EQ(refused, 1) << "round " << round;
        pid_t winner = results[0] == ZV_PID_CLAIMED ? kids[0] : kids[1];
        EXPECT_EQ(PidText(), PidLine(winner));
    }
    zv_pidfile_claim_pause_us = 0;
}

TEST_F(MonitorTest, FiniRemovesOnlyTheMonitorsOwnFile)
{
    const pid_t self = getpid();
    dir_.Write("zv_am.pid", PidLine(self));
    zv_fini_pidfile_at(pidfile_.c_str(), self, self);
    EXPECT_NE(access(pidfile_.c_str(), F_OK), 0);
    char line[128];
    snprintf(line, sizeof line, "Pid %X/%X delete pid file.", self, self);
    EXPECT_NE(MonitorLog().find(line), std::string::npos);

    dir_.Write("zv_am.pid", "12345\n");
    zv_fini_pidfile_at(pidfile_.c_str(), self, self);
    EXPECT_EQ(PidText(), "12345\n");
    snprintf(line, sizeof line, "Pid %X/%X should not delete pid file (12345).", self, self);
    EXPECT_NE(MonitorLog().find(line), std::string::npos);

    /* A worker (or -n, monitor pid 0) only says so. */
    dir_.Write("zv_am.pid", PidLine(self));
    LogCapture log;
    zv_fini_pidfile_at(pidfile_.c_str(), self, 0);
    EXPECT_EQ(PidText(), PidLine(self));
    snprintf(line, sizeof line, "[zv_am/2] | Pid %X/0 try to delete pid file, but it's child.",
             self);
    EXPECT_TRUE(log.Contains(line));
}

TEST_F(MonitorTest, MonitorLinesHaveTheirFrameAndFollowTheMask)
{
    ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] hello %d", 42);
    ZV_MLOG(KESP_LOG_DEBUG, "[DAEMON] hidden"); /* mask 31: severity 7 is off */
    std::string log = MonitorLog();
    EXPECT_NE(log.find("[zv_am-M/2] | [DAEMON] hello 42 | test_monitor.cpp:"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("hidden"), std::string::npos);

    g_free(kesp_watchdog_log_path);
    kesp_watchdog_log_path = nullptr; /* workers: never written */
    ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] from a worker");
    EXPECT_EQ(MonitorLog().find("from a worker"), std::string::npos);
}

}  // namespace
