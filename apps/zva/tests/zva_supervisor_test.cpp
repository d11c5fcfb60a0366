/* The supervisor's decisions, driven with a clock and workers of the test's own
 * (every wait is counted, not slept), and its SIGTERM handler in a process of its own
 * session. */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zv_test_support.h"
#include "zv_wx_test_support.h"
#include "zva_supervisor.h"

namespace {

int Exited(int code) { return code << 8; }
int Killed(int sig, bool core = false) { return sig | (core ? 0x80 : 0); }

/* A worker's end: its raw status, or a failing waitpid (errno) first. */
struct Outcome {
    int status;
    int runSeconds = 0; /* how long the worker ran */
    int waitErrno = 0;  /* waitpid fails once with this before the status */
    bool sigtermWhileRunning = false;
    bool ignoresSigterm = false; /* a SIGTERM comes while it runs and it never ends by itself */
};

/* The system of the loop: a clock the test moves, forks that only count. The driver
 * script is the real one's (DriverExecutable, StopDriver) unless fakeDriver. */
class FakeSystem : public SupervisorSystem {
public:
    time_t now = 1700000000;
    std::deque<Outcome> outcomes;
    std::vector<long> delays;
    std::vector<time_t> starts;
    bool failFork = false;
    bool sigterm = false;
    bool sigtermInDelay = false;
    bool fakeDriver = false;
    bool driverExecutable = false;
    bool driverWorks = true;
    std::vector<std::string> driverRuns;
    std::vector<long> graceWaits;  /* the bounded waits after a SIGTERM */
    std::vector<pid_t> killed;     /* workers killed for good */

    time_t Now() override { return now; }
    void Delay(long ms) override
    {
        delays.push_back(ms);
        now += ms / 1000;
        if (sigtermInDelay)
            sigterm = true;
    }
    pid_t ForkWorker() override
    {
        if (failFork) {
            errno = EAGAIN;
            return -1;
        }
        starts.push_back(now);
        return static_cast<pid_t>(100000 + starts.size());
    }
    void RunWorker() override { ADD_FAILURE() << "the fake never runs a worker"; }
    pid_t WaitPid(pid_t pid, int *status) override
    {
        EXPECT_EQ(pid, static_cast<pid_t>(100000 + starts.size()));
        if (outcomes.empty()) {
            ADD_FAILURE() << "more workers than outcomes";
            errno = ECHILD;
            return -1;
        }
        Outcome &o = outcomes.front();
        if (o.ignoresSigterm && !sigterm) {
            sigterm = true; /* the handler cuts the wait short */
            errno = EINTR;
            return -1;
        }
        if (o.ignoresSigterm && killed.empty()) {
            ADD_FAILURE() << "an unbounded wait for a worker that ignores SIGTERM";
            errno = ECHILD;
            return -1;
        }
        if (o.waitErrno != 0) {
            errno = o.waitErrno;
            o.waitErrno = 0;
            return -1;
        }
        *status = o.status;
        now += o.runSeconds;
        if (o.sigtermWhileRunning)
            sigterm = true;
        outcomes.pop_front();
        return pid;
    }
    pid_t WaitPidFor(pid_t pid, int *status, long ms) override
    {
        graceWaits.push_back(ms);
        if (!outcomes.empty() && outcomes.front().ignoresSigterm && killed.empty()) {
            now += ms / 1000;
            return 0;
        }
        return WaitPid(pid, status);
    }
    void KillWorker(pid_t pid) override
    {
        killed.push_back(pid);
        if (!outcomes.empty())
            outcomes.front().status = Killed(SIGKILL);
    }
    bool SigtermReceived() override { return sigterm; }
    bool DriverExecutable(const std::string &script) override
    {
        return fakeDriver ? driverExecutable : SupervisorSystem::DriverExecutable(script);
    }
    bool StopDriver(const std::string &script, std::string &error) override
    {
        if (!fakeDriver)
            return SupervisorSystem::StopDriver(script, error);
        driverRuns.push_back(script);
        if (!driverWorks)
            error = "exit status 4";
        return driverWorks;
    }
};

/* The real system, for the handler test's child. */
class RealSystem : public SupervisorSystem {
public:
    void RunWorker() override { _exit(1); }
};

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override
    {
        wxLog::SetVerbose(true);
        wxLog::SetLogLevel(wxLOG_Max);
        pidFile = scratch / "zv_agent.pid";
        WriteFile(pidFile, "123\n");
    }

    int RunWith(std::vector<Outcome> outcomes, bool allUsed = true)
    {
        system.outcomes.assign(outcomes.begin(), outcomes.end());
        CSupervisor supervisor(system, pidFile);
        supervisor.SetDriverScript(driver.empty() ? scratch / "no-driver" : driver);
        int code = supervisor.Run();
        if (allUsed) {
            EXPECT_TRUE(system.outcomes.empty()) << system.outcomes.size() << " workers not started";
        }
        return code;
    }

    ScratchDir scratch;
    std::string pidFile;
    std::string driver;
    FakeSystem system;
    WxLogCapture log;
};

} // namespace

TEST(SupervisorDelay, DoublesFromOneSecond)
{
    const long expected[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000};
    for (int n = 0; n <= 8; n++)
        EXPECT_EQ(CSupervisor::DelayBefore(n), expected[n]) << n;
    EXPECT_EQ(CSupervisor::DelayBefore(-1), 0);
}

TEST_F(Supervisor, WorkerCrashingAtOnceIsStartedEightTimes)
{
    int code = RunWith(std::vector<Outcome>(8, Outcome{Killed(SIGSEGV, true)}));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(system.starts.size(), 8u);
    EXPECT_EQ(system.delays, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 64000}));
    EXPECT_TRUE(log.Contains("E Too many restarts in too short of a time, exiting (8 restarts in less than 512 seconds)"))
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("E Child process crashed with status 139 (signal 11: Segmentation fault)"), 8u);
    EXPECT_TRUE(log.Contains("I Delaying 64000ms before restart 7"));
    EXPECT_FALSE(FileExists(pidFile));
}

TEST_F(Supervisor, StartsOutsideTheWindowDoNotCount)
{
    /* Each worker lives 100 s: at most 6 starts lie within 512 s, so the loop goes on. */
    std::vector<Outcome> outcomes(20, Outcome{Killed(SIGKILL), 100});
    outcomes.push_back(Outcome{Exited(0)});
    EXPECT_EQ(RunWith(outcomes), 0);
    EXPECT_EQ(system.starts.size(), 21u);
    EXPECT_FALSE(log.Contains("Too many restarts"));
    /* A worker that ran 600 s before dying restarts at once. */
    system = FakeSystem();
    EXPECT_EQ(RunWith({{Killed(SIGKILL), 600}, {Killed(SIGKILL), 600}, {Exited(0)}}), 0);
    EXPECT_EQ(system.delays, (std::vector<long>{}));
}

TEST_F(Supervisor, HowTheWorkerEndedDecides)
{
    const struct {
        int status;
        bool restart;
        int code; /* the supervisor's result when this ends it */
        const char *line;
    } cases[] = {
        {Exited(0), false, 0, "I Child process exited with status 0 (exit 0)"},
        {Exited(5), false, 5, "I Child process exited with status 1280 (exit 5)"},
        {Exited(255), false, 255, "I Child process exited with status 65280 (exit 255)"},
        {Exited(3), true, 0, "I Child process exited with status 768 (exit 3)"},
        {Killed(SIGTERM), false, 0, "I Child process exited with status 15 (signal 15: Terminated)"},
        {Killed(SIGTERM, true), false, 0, "I Child process exited with status 143 (signal 15: Terminated)"},
        {Killed(SIGKILL), true, 0, "I Child process exited with status 9 (signal 9: Killed)"},
        {Killed(SIGINT), true, 0, "I Child process exited with status 2 (signal 2: Interrupt)"},
        {Killed(SIGBUS, true), true, 0, "I Child process exited with status 135 (signal 7: Bus error)"},
        {Killed(SIGFPE, true), true, 0, "I Child process exited with status 136 (signal 8: Floating point exception)"},
        {Killed(SIGILL, true), true, 0, "E Child process crashed with status 132 (signal 4: Illegal instruction)"},
        {Killed(SIGTRAP, true), true, 0, "E Child process crashed with status 133 (signal 5: Trace/breakpoint trap)"},
        {Killed(SIGABRT, true), true, 0, "E Child process crashed with status 134 (signal 6: Aborted)"},
        {Killed(SIGSEGV), true, 0, "E Child process crashed with status 11 (signal 11: Segmentation fault)"},
        {Killed(64), true, 0, "I Child process exited with status 64 (signal 64: Real-time signal 30)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        system = FakeSystem();
        log.Clear();
        WriteFile(pidFile, "123\n");
        std::vector<Outcome> outcomes = {{c.status}};
        if (c.restart)
            outcomes.push_back({Exited(0)});
        EXPECT_EQ(RunWith(outcomes), c.code);
        EXPECT_EQ(system.starts.size(), c.restart ? 2u : 1u);
        EXPECT_TRUE(log.Contains(c.line)) << ::testing::PrintToString(log.Lines());
        EXPECT_FALSE(FileExists(pidFile));
    }
}

TEST_F(Supervisor, ExitThreeStopsTheDriverFirst)
{
    /* A real script, run without a shell, with "stopmod". */
    std::string calls = scratch / "calls";
    driver = scratch / "SunOS.init";
    WriteFile(driver, "#!/bin/sh\necho \"$@\" >> '" + calls + "'\n", 0755);
    EXPECT_EQ(RunWith({{Exited(3)}, {Exited(3)}, {Exited(7)}}), 7);
    EXPECT_EQ(ReadFile(calls), "stopmod\nstopmod\n");
    EXPECT_EQ(log.Count("I Driver stopped using " + driver), 2u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(system.starts.size(), 3u);

    /* A failing script: the error, and the restart all the same. */
    system = FakeSystem();
    log.Clear();
    WriteFile(driver, "#!/bin/sh\necho broken\nexit 4\n", 0755);
    EXPECT_EQ(RunWith({{Exited(3)}, {Exited(0)}}), 0);
    EXPECT_EQ(log.Count("E Error stopping driver: "), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(system.starts.size(), 2u);

    /* A script that may not be executed, or none: not run, restarted all the same. */
    for (int mode : {0644, -1}) {
        system = FakeSystem();
        log.Clear();
        unlink(driver.c_str());
        unlink(calls.c_str());
        if (mode > 0)
            WriteFile(driver, "#!/bin/sh\necho \"$@\" >> '" + calls + "'\n", mode);
        EXPECT_EQ(RunWith({{Exited(3)}, {Exited(0)}}), 0);
        EXPECT_FALSE(FileExists(calls));
        EXPECT_FALSE(log.Contains("Driver stopped"));
        EXPECT_FALSE(log.Contains("Error stopping driver"));
        EXPECT_EQ(system.starts.size(), 2u);
        EXPECT_EQ(system.delays, (std::vector<long>{1000}));
    }
}

TEST_F(Supervisor, FailuresOfTheSystemEndIt)
{
    /* An interrupted wait is waited again. */
    EXPECT_EQ(RunWith({{Exited(0), 0, EINTR}}), 0);
    EXPECT_TRUE(log.Contains("W Waiting for child process interrupted - Try again"));

    /* Any other failure of the wait ends the supervisor. */
    system = FakeSystem();
    WriteFile(pidFile, "123\n");
    EXPECT_EQ(RunWith({{Exited(0), 0, ECHILD}}, false), -1);
    EXPECT_TRUE(log.Contains("E Error waiting for child process"));
    EXPECT_FALSE(FileExists(pidFile));

    /* So does a failing fork. */
    system = FakeSystem();
    system.failFork = true;
    WriteFile(pidFile, "123\n");
    EXPECT_EQ(RunWith({}), -1);
    EXPECT_TRUE(log.Contains("E Unable to fork child"));
    EXPECT_FALSE(FileExists(pidFile));

    /* A pid file that is already gone is no error. */
    system = FakeSystem();
    log.Clear();
    unlink(pidFile.c_str());
    EXPECT_EQ(RunWith({{Exited(0)}}), 0);
    EXPECT_FALSE(log.Contains("Unable to remove"));
}

TEST_F(Supervisor, NoNewWorkerAfterSigterm)
{
    /* SIGTERM while a worker ran: whatever ended it, no other one is started. */
    const struct {
        int status;
        int code;
    } cases[] = {
        {Killed(SIGKILL), 0},
        {Killed(SIGSEGV), 0},
        {Exited(3), 3},
        {Exited(0), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        system = FakeSystem();
        system.fakeDriver = true;
        system.driverExecutable = true;
        Outcome o{c.status};
        o.sigtermWhileRunning = true;
        EXPECT_EQ(RunWith({o}), c.code);
        EXPECT_EQ(system.starts.size(), 1u);
        /* The worker asked for the driver to be stopped: it is, once. */
        EXPECT_EQ(system.driverRuns.size(), c.status == Exited(3) ? 1u : 0u);
    }

    /* SIGTERM during the wait before a restart: nothing more is started. */
    system = FakeSystem();
    system.sigtermInDelay = true;
    EXPECT_EQ(RunWith({{Killed(SIGKILL)}}), 0);
    EXPECT_EQ(system.starts.size(), 1u);
    EXPECT_EQ(system.delays.size(), 1u);
}

// Regression: a worker that never ended after SIGTERM kept the supervisor waiting for
// ever (and a second SIGTERM then left the worker running alone).
TEST_F(Supervisor, AWorkerThatIgnoresSigtermIsKilledAfterTheGracePeriod)
{
    Outcome stuck{Exited(0)};
    stuck.ignoresSigterm = true;
    system.outcomes.assign({stuck});
    CSupervisor supervisor(system, pidFile);
    supervisor.SetDriverScript(scratch / "no-driver");
    supervisor.SetStopGrace(2500);
    EXPECT_EQ(supervisor.Run(), 0);
    EXPECT_EQ(system.graceWaits, (std::vector<long>{2500}));
    EXPECT_EQ(system.killed, (std::vector<pid_t>{100001}));
    EXPECT_EQ(system.starts.size(), 1u); /* killed after a stop: no restart */
    EXPECT_TRUE(log.Contains("E Child process 100001 did not stop within 2500 ms of SIGTERM, killing it"))
        << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Contains("W Waiting for child process interrupted - Try again"));
    EXPECT_FALSE(FileExists(pidFile));

    /* A worker that ends within the grace period is not killed. */
    system = FakeSystem();
    EXPECT_EQ(RunWith({{Exited(4), 0, 0, true}}), 4);
    EXPECT_TRUE(system.killed.empty());
}

/* The real handler and the real delay, in a child in a session of its own (its
 * SIGTERMs to "the process group" stay there). The child reports over a pipe:
 * 'R' ready, then after the first SIGTERM 'T' with the delay's time and the handler's
 * state, and it ends with _exit(0) at the second. */
TEST(SupervisorSigterm, FirstRemovesThePidFileAndPassesItOnSecondEnds)
{
    ScratchDir scratch;
    std::string pidFile = scratch / "zv_agent.pid";
    WriteFile(pidFile, "1\n");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        int out = pipeFds[1];
        alarm(60); /* the test never hangs */
        if (setsid() < 0)
            _exit(10);
        /* A member of the group that keeps SIGTERM's default: it must die by it. */
        pid_t member = fork();
        if (member == 0) {
            for (;;)
                pause();
        }
        if (!SupervisorInstallSigterm(pidFile))
            _exit(11);
        kill(getpid(), SIGTERM); /* our own: ignored */
        char report[64];
        report[0] = 'R';
        report[1] = static_cast<char>('0' + SupervisorSigtermCount());
        if (write(out, report, 2) != 2)
            _exit(12);
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        RealSystem real;
        real.Delay(50000);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        int status = 0;
        waitpid(member, &status, 0);
        struct stat st;
        int n = snprintf(report, sizeof(report), "T%d %d %d %ld", SupervisorSigtermCount(),
                         stat(pidFile.c_str(), &st) == 0 ? 1 : 0,
                         WIFSIGNALED(status) ? WTERMSIG(status) : -1, static_cast<long>(t1.tv_sec - t0.tv_sec));
        if (write(out, report, static_cast<size_t>(n)) != n)
            _exit(13);
        for (;;)
            pause();
    }
    close(pipeFds[1]);
    auto readSome = [&](size_t want) {
        std::string got;
        char buf[64];
        while (got.size() < want) {
            ssize_t n = read(pipeFds[0], buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    };
    EXPECT_EQ(readSome(2), "R0");
    ASSERT_EQ(kill(child, SIGTERM), 0);
    std::string report = readSome(8);
    /* One SIGTERM counted, the pid file gone, the group member ended by SIGTERM, the
     * 50 s delay cut short. */
    EXPECT_EQ(report.substr(0, 7), "T1 0 15") << report;
    EXPECT_LT(atol(report.substr(8).c_str()), 10) << report;
    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(pipeFds[0]);
}
