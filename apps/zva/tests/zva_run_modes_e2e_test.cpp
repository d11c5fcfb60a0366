/* zv_agent's run modes end to end, under the private root. With -b: the pid file, the supervisor and its
 * workers (a worker killed with SIGKILL is restarted, exit code 3 stops the driver
 * and restarts), SIGTERM once and twice, live and stale pid files. In the foreground:
 * the FIPS refusals, SIGINT, the unit-test mode, another application's codes, "--" as
 * the last word, plug-in packages with -i, the forced ends with the script's
 * background jobs and the reaping of the jobs the agent adopts.
 *
 * The test process is a child subreaper: the supervisor, left by the starting process
 * and its first child, becomes the test's child, so the test reaps it and reads its
 * exit status; anything left is killed with its session when the test ends. Every
 * wait is bounded. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zva_agent_fixture.h"

namespace {

/* The bound of a wait for the agent's processes on a quiet machine; WaitFor grows it with
 * the load, taken anew at each wait. */
int WaitMs() { return 20000; }

class AgentRunModes : public AgentRun {
protected:
    void SetUp() override
    {
        AgentRun::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        out = scratch / "probe.out";
        Mkdirs("run");
    }

    void TearDown() override
    {
        /* The daemon's process group (its session's): supervisor and workers; also
         * of a supervisor that a failing test started unawares. */
        pid_t named = ReadPid();
        if (named > 0 && ParentOf(named) == getpid())
            groups.push_back(getpgid(named));
        for (pid_t group : groups) {
            if (group > 1 && group != getpgrp())
                kill(-group, SIGKILL);
        }
        if (supervisor > 0 && !reaped)
            waitpid(supervisor, nullptr, 0);
        /* Reap whatever was left to us (killed processes take a moment to go). */
        WaitFor(
            [] {
                pid_t got;
                while ((got = waitpid(-1, nullptr, WNOHANG)) > 0) {
                }
                return got < 0 && errno == ECHILD;
            },
            3000);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    std::string PidFile() const { return scratch / "run/zv_agent.pid"; }

    /* Starts zv_agent -b with the probe reporting into `out`; the supervisor's pid
     * from the pid file. */
    void Start(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), {"-b", "-l", Mods()});
        env.push_back("ZVA_PROBE_OUT=" + out);
        CommandResult r = Run(args, {"app.background"}, env);
        ASSERT_EQ(r.exitCode, 0) << Describe();
        supervisor = WaitForPid();
        ASSERT_GT(supervisor, 0) << Describe();
        groups.push_back(getpgid(supervisor));
    }

    pid_t ReadPid() const { return static_cast<pid_t>(atol(ReadFile(PidFile()).c_str())); }

    /* The pid the pid file names, taken from the read that first found one; 0 when none
     * came within WaitMs(). Not read again: a supervisor whose worker soon fails for good
     * (a script error) ends and removes the file, maybe right after it was seen. */
    pid_t WaitForPid() const
    {
        pid_t named = 0;
        return WaitFor([&] { return (named = ReadPid()) > 0; }, WaitMs()) ? named : 0;
    }

    static pid_t ParentOf(pid_t pid)
    {
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            return 0;
        char state = 0;
        long parent = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2)
            return 0;
        return static_cast<pid_t>(parent);
    }

    /* The workers' pids in the order they started. */
    std::vector<pid_t> Pids() const
    {
        std::vector<pid_t> pids;
        std::string text = ReadFile(out);
        for (size_t at = text.find("pid="); at != std::string::npos; at = text.find("pid=", at + 1))
            pids.push_back(static_cast<pid_t>(atol(text.c_str() + at + 4)));
        return pids;
    }

    size_t Lines(const std::string &line) const
    {
        std::string text = "\n" + ReadFile(out);
        size_t n = 0;
        for (size_t at = text.find("\n" + line + "\n"); at != std::string::npos;
             at = text.find("\n" + line + "\n", at + 1))
            n++;
        return n;
    }

    bool WaitLines(const std::string &line, size_t n) const
    {
        return WaitFor([&] { return Lines(line) >= n; }, WaitMs());
    }

    /* The supervisor's exit status; -1 when it did not end in time. */
    int WaitSupervisor()
    {
        int status = 0;
        bool ended = WaitFor([&] { return waitpid(supervisor, &status, WNOHANG) == supervisor; }, WaitMs());
        if (!ended)
            return -1;
        reaped = true;
        return status;
    }

    std::string Report() const { return Describe() + "--- probe\n" + ReadFile(out); }

    /* The process has ended (gone, or a zombie nobody reaped yet). */
    static bool Gone(pid_t pid)
    {
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
    }

    /* The pids the probe's three background jobs wrote to FOLDER/jobs (ZVA_PROBE_JOBS). */
    static std::vector<pid_t> JobPids(const std::string &folder)
    {
        std::vector<pid_t> started;
        std::string text = ReadFile(folder + "/jobs");
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
            started.push_back(static_cast<pid_t>(atol(text.c_str() + at)));
        EXPECT_EQ(started.size(), 3u) << text;
        for (pid_t job : started)
            EXPECT_GT(job, 0) << text;
        return started;
    }

    /* The pid of the probe's command in a session of its own (FOLDER/own). */
    static pid_t OwnPid(const std::string &folder)
    {
        return static_cast<pid_t>(atol(ReadFile(folder + "/own").c_str()));
    }

    /* Each job has ended, within WaitMs() when wait is set, and the command in a session
     * of its own has not; what is left is killed. */
    void ExpectJobsEnded(const std::vector<pid_t> &started, pid_t own, bool wait,
                         const std::string &report) const
    {
        for (pid_t job : started) {
            if (job <= 0)
                continue;
            const bool gone = wait ? WaitFor([&] { return Gone(job); }, WaitMs()) : Gone(job);
            if (!gone)
                kill(job, SIGKILL);
            EXPECT_TRUE(gone) << "job " << job << " outlived the agent\n" << report;
        }
        ASSERT_GT(own, 0);
        EXPECT_FALSE(Gone(own)) << "a command in a session of its own is left alone";
        kill(own, SIGKILL);
    }

    /* A FIFO nobody writes to: opening it for reading blocks. */
    std::string Fifo()
    {
        std::string fifo = scratch / "never.fifo";
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        return fifo;
    }

    /* The session id the probe's init printed (ZVA_PROBE_INIT_BLOCK), 0 before. */
    pid_t SessionOfInit() const
    {
        const std::string text = ReadFile(out);
        const size_t at = text.find("session=");
        return at == std::string::npos ? 0 : static_cast<pid_t>(atol(text.c_str() + at + 8));
    }

    /* The live processes of session (ended ones not reaped yet left out). */
    static std::vector<pid_t> SessionMembers(pid_t session)
    {
        std::vector<pid_t> found;
        ForEachLive([&](pid_t pid, pid_t, pid_t sid, const std::string &) {
            if (sid == session)
                found.push_back(pid);
        });
        return found;
    }

    /* The starting zv_agent, a child of the test outside the agent's session. */
    static pid_t StarterBeside(pid_t session)
    {
        pid_t starter = 0;
        const pid_t self = getpid();
        ForEachLive([&](pid_t pid, pid_t parent, pid_t sid, const std::string &comm) {
            if (parent == self && sid != session && comm == "zv_agent")
                starter = pid;
        });
        return starter;
    }

    /* visit(pid, parent, session, name) for each process /proc lists that has not ended. */
    template <typename Visit>
    static void ForEachLive(Visit visit)
    {
        DIR *proc = opendir("/proc");
        if (proc == nullptr)
            return;
        while (struct dirent *e = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(atol(e->d_name));
            if (pid <= 0)
                continue;
            const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
            const size_t open = stat.find('(');
            const size_t close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close < open)
                continue;
            char state = 0;
            long parent = 0, group = 0, sid = 0;
            if (sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &parent, &group, &sid) != 4 ||
                state == 'Z' || state == 'X')
                continue;
            visit(pid, static_cast<pid_t>(parent), static_cast<pid_t>(sid), stat.substr(open + 1, close - open - 1));
        }
        closedir(proc);
    }

    /* The environment that holds a background start's child before it makes the
     * agent's session (zva_session_hold.c): it makes the FIFO folder/<pid> and waits. */
    static std::vector<std::string> HoldEnv(const std::string &folder)
    {
        const char *preload = getenv("LD_PRELOAD");
        const char *asan = getenv("ASAN_OPTIONS");
        return {std::string("LD_PRELOAD=") + ZVA_SESSION_HOLD_LIBRARY + (preload != nullptr ? ":" : "") +
                    (preload != nullptr ? preload : ""),
                /* the sanitizer's runtime is not the first library then */
                std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0",
                "ZVA_TEST_SESSION_HOLD=" + folder};
    }

    /* The children held so far (each FIFO stays once its process is gone). */
    static std::vector<pid_t> Held(const std::string &folder)
    {
        std::vector<pid_t> held;
        for (const auto &e : std::filesystem::directory_iterator(folder))
            held.push_back(static_cast<pid_t>(atol(e.path().filename().c_str())));
        return held;
    }

    /* Lets a held child go on, unless it has ended meanwhile. */
    static bool Release(const std::string &folder, pid_t pid)
    {
        const std::string fifo = folder + "/" + std::to_string(pid);
        return WaitFor(
            [&] {
                const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    close(fd);
                return fd >= 0 || Gone(pid);
            },
            WaitMs());
    }

    /* Adds to groups every agent process left a child of the test (a supervisor). */
    void CollectSupervisors()
    {
        const pid_t self = getpid();
        ForEachLive([&](pid_t pid, pid_t parent, pid_t, const std::string &comm) {
            if (parent == self && comm == "zv_agent")
                groups.push_back(getpgid(pid));
        });
    }

    std::string out;
    pid_t supervisor = 0;
    std::vector<pid_t> groups;
    bool reaped = false;
};

} // namespace

TEST_F(AgentRunModes, WorkerKilledIsRestartedAndSigtermEndsAll)
{
    Start({});
    ASSERT_TRUE(WaitLines("main", 1)) << Report();
    EXPECT_EQ(Lines("app.background=true:bool"), 1u);
    EXPECT_EQ(Lines("arg[0]=zv_agent"), 1u);
    EXPECT_EQ(kill(supervisor, 0), 0);
    std::vector<pid_t> workers = Pids();
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_NE(workers[0], supervisor);

    /* SIGKILL is a crash like any other: the worker is started again, after 1 s. */
    ASSERT_EQ(kill(workers[0], SIGKILL), 0);
    ASSERT_TRUE(WaitLines("main", 2)) << Report();
    workers = Pids();
    ASSERT_EQ(workers.size(), 2u);
    EXPECT_NE(workers[1], workers[0]);
    EXPECT_EQ(ReadPid(), supervisor);
    std::string log = AgentLog();
    EXPECT_NE(log.find("Info Child process exited with status 9 (signal 9: Killed)"), std::string::npos) << log;
    EXPECT_NE(log.find("Info Delaying 1000ms before restart 1"), std::string::npos) << log;

    /* SIGTERM: the pid file goes, the worker runs shutdown, everything ends with its code. */
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = WaitSupervisor();
    ASSERT_TRUE(WIFEXITED(status)) << status << Report();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(FileExists(PidFile()));
    EXPECT_EQ(Lines("shutdown"), 1u) << Report();
    log = AgentLog();
    EXPECT_NE(log.find("Warning sigwait(): caught signal 15"), std::string::npos) << log;
    EXPECT_NE(log.find("Info Child process exited with status 0 (exit 0)"), std::string::npos) << log;
    EXPECT_NE(log.find("Info Run time was 0d 00:00:"), std::string::npos) << log;
    EXPECT_EQ(kill(workers[1], 0), -1); /* gone */
}

TEST_F(AgentRunModes, ExitCodeThreeStopsTheDriverAndRestarts)
{
    std::string calls = scratch / "driver.calls";
    WriteFile(scratch / "opt/zv_agent/SunOS.init", "#!/bin/sh\necho \"$@\" >> '" + calls + "'\n", 0755);
    Start({}, {"ZVA_PROBE_ONCE=" + (scratch / "once"), "ZVA_PROBE_FIRST_INIT=3", "ZVA_PROBE_SHUTDOWN=5"});
    ASSERT_TRUE(WaitLines("main", 1)) << Report();
    /* The first worker ended in init: no main, no shutdown. */
    std::string probe = ReadFile(out);
    EXPECT_LT(probe.find("init once\n"), probe.find("main\n")) << probe;
    EXPECT_EQ(Pids().size(), 2u);
    EXPECT_EQ(ReadFile(calls), "stopmod\n");
    std::string log = AgentLog();
    EXPECT_NE(log.find("Info Child process exited with status 768 (exit 3)"), std::string::npos) << log;
    EXPECT_NE(log.find("Message Driver stopped using /opt/zv_agent/SunOS.init"), std::string::npos) << log;

    /* The worker's shutdown code becomes the supervisor's. */
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = WaitSupervisor();
    ASSERT_TRUE(WIFEXITED(status)) << status << Report();
    EXPECT_EQ(WEXITSTATUS(status), 5);
    EXPECT_EQ(Lines("shutdown"), 1u);
    EXPECT_EQ(Pids().size(), 2u);
    EXPECT_FALSE(FileExists(PidFile()));
}

TEST_F(AgentRunModes, SecondSigtermEndsTheSupervisorAtOnce)
{
    Start({}, {"ZVA_PROBE_SHUTDOWN_SLEEP=10", "ZVA_PROBE_SHUTDOWN=7"});
    ASSERT_TRUE(WaitLines("main", 1)) << Report();
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    ASSERT_TRUE(WaitLines("shutdown", 1)) << Report();
    EXPECT_FALSE(FileExists(PidFile()));
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = WaitSupervisor();
    ASSERT_TRUE(WIFEXITED(status)) << status << Report();
    EXPECT_EQ(WEXITSTATUS(status), 0); /* not the worker's 7 */
    /* Regression: the worker stayed behind, running without its supervisor. */
    std::vector<pid_t> workers = Pids();
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_TRUE(WaitFor([&] { return Gone(workers[0]); }, WaitMs())) << Report();
}

// Regression: a second SIGTERM ended the supervisor and left a worker that was busy in
// its shutdown running alone.
TEST_F(AgentRunModes, ASecondSigtermLeavesNoWorkerBehind)
{
    Start({}, {"ZVA_PROBE_SHUTDOWN_SPIN=120"});
    ASSERT_TRUE(WaitLines("main", 1)) << Report();
    std::vector<pid_t> workers = Pids();
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    ASSERT_TRUE(WaitLines("shutdown", 1)) << Report();
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = WaitSupervisor();
    ASSERT_TRUE(WIFEXITED(status)) << status << Report();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(WaitFor([&] { return Gone(workers[0]); }, WaitMs())) << Report();
    EXPECT_EQ(Lines("shutdown spun"), 0u) << Report();
}

// Regression: a worker whose main never returned survived both SIGTERMs (the stop
// waited for main), and the supervisor ended leaving it spinning.
TEST_F(AgentRunModes, ABusyScriptInTheBackgroundStopsAtSigterm)
{
    Start({}, {"ZVA_PROBE_SPIN=120"});
    ASSERT_TRUE(WaitLines("spinning", 1)) << Report();
    std::vector<pid_t> workers = Pids();
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = WaitSupervisor();
    ASSERT_TRUE(WIFEXITED(status)) << status << Report();
    EXPECT_EQ(WEXITSTATUS(status), 0); /* the shutdown's code */
    EXPECT_EQ(Lines("shutdown"), 1u) << Report();
    EXPECT_EQ(Lines("spun"), 0u) << Report(); /* main was cut short */
    EXPECT_FALSE(FileExists(PidFile()));
    EXPECT_TRUE(WaitFor([&] { return Gone(workers[0]); }, WaitMs())) << Report();
    EXPECT_NE(AgentLog().find("Warning sigwait(): caught signal 15"), std::string::npos) << Report();
}

// Regression: a script that waits in short calls in a loop (os.execute of a 0.2-s
// sleep) runs a few Lua instructions between them, and the stop hook, which looked once
// in 1,000, did not see the stop within the 10-s grace: the worker was ended with 1 and
// the shutdown method never ran. The stop now makes the hook look at the next
// instruction, so the script ends as soon as its call returns and its shutdown runs.
TEST_F(AgentRunModes, AStopReachesAScriptThatWaitsInShortCalls)
{
    const struct {
        const char *name;
        std::vector<std::string> env;
    } cases[] = {
        {"os.execute of 0.2 s", {"ZVA_PROBE_POLL=0.2"}},
        {"os.execute of 0.05 s", {"ZVA_PROBE_POLL=0.05"}},
        {"lines of a command 0.2 s apart", {"ZVA_PROBE_POLL=0.2", "ZVA_PROBE_POLL_HOW=lines"}},
        {"os.execute of 0.2 s in a coroutine", {"ZVA_PROBE_POLL=0.2", "ZVA_PROBE_POLL_HOW=coroutine"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(out.c_str());
        unlink((scratch / "var/opt/zv_agent/log/zv_agent.log").c_str());
        reaped = false;
        Start({}, c.env);
        ASSERT_TRUE(WaitLines("polling", 1)) << Report();
        std::vector<pid_t> workers = Pids();
        ASSERT_EQ(workers.size(), 1u) << Report();
        /* Well inside the grace period of 10 s: the script's call ends within 0.2 s, and
         * nothing else is waited for. (Without the stop's look at the next instruction
         * the 0.05-s loop took about 6 s here.) The bound grows with the machine's load;
         * a stop that ran into the grace period is seen by its exit code and its log line
         * whatever the load. */
        const int bound = LoadScaledMs(2000);
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        int status = WaitSupervisor();
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
        ASSERT_TRUE(WIFEXITED(status)) << status << Report();
        EXPECT_EQ(WEXITSTATUS(status), 0) << Report(); /* the shutdown's code, not the forced end's 1 */
        EXPECT_EQ(Lines("shutdown"), 1u) << Report();
        EXPECT_EQ(Lines("polled"), 0u) << Report(); /* main was cut short */
        EXPECT_LT(tookMs, bound) << Report();
        EXPECT_EQ(AgentLog().find("did not stop within"), std::string::npos) << Report();
        EXPECT_TRUE(WaitFor([&] { return Gone(workers[0]); }, WaitMs())) << Report();
    }

    /* In the foreground the same: the probe's background job sends the SIGTERM 1 s
     * after main began to poll. */
    unlink((scratch / "var/opt/zv_agent/log/zv_agent.log").c_str());
    CommandResult r = Run({"-l", Mods()}, {}, {"ZVA_PROBE_SELF_TERM=late", "ZVA_PROBE_POLL=0.2"});
    EXPECT_EQ(r.exitCode, 0) << Describe();
    EXPECT_NE(r.out.find("polling\n"), std::string::npos) << Describe();
    EXPECT_NE(r.out.find("shutdown\n"), std::string::npos) << Describe();
    EXPECT_EQ(r.err.find("stop requested"), std::string::npos) << Describe();
}

TEST_F(AgentRunModes, AWorkerStuckOutsideLuaIsEndedAfterItsGracePeriod)
{
    Start({"-d", "app.stopGraceMs=1000"}, {"ZVA_PROBE_BLOCK=" + Fifo()});
    ASSERT_TRUE(WaitLines("blocking", 1)) << Report();
    std::vector<pid_t> workers = Pids();
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = WaitSupervisor();
    ASSERT_TRUE(WIFEXITED(status)) << status << Report();
    EXPECT_EQ(WEXITSTATUS(status), 1); /* the worker ended itself after 1 s */
    EXPECT_EQ(Lines("shutdown"), 0u) << Report();
    EXPECT_FALSE(FileExists(PidFile()));
    EXPECT_TRUE(WaitFor([&] { return Gone(workers[0]); }, WaitMs())) << Report();
    EXPECT_NE(AgentLog().find("Error The agent did not stop within 1000 ms of SIGTERM, ending it"),
              std::string::npos)
        << Report();
}

// Regression: in the foreground SIGTERM was blocked everywhere and nobody took it: a
// busy script ignored it.
TEST_F(AgentRunModes, ABusyScriptInTheForegroundStopsAtSigterm)
{
    /* The SIGTERM comes once the loop runs (the stop cuts the script at its next
     * instruction: one sent before would end it before it says "spinning"). */
    CommandResult r = Run({"-l", Mods()}, {}, {"ZVA_PROBE_SELF_TERM=late", "ZVA_PROBE_SPIN=120"});
    EXPECT_EQ(r.exitCode, 0) << Describe();
    EXPECT_NE(r.out.find("spinning\n"), std::string::npos) << Describe();
    EXPECT_EQ(r.out.find("spun"), std::string::npos) << Describe();
    EXPECT_NE(r.out.find("shutdown\n"), std::string::npos) << Describe();

    /* Stuck inside C, where the hook cannot reach: ended after the grace period. */
    r = Run({"-l", Mods(), "-d", "app.stopGraceMs=1000"}, {},
            {"ZVA_PROBE_SELF_TERM=late", "ZVA_PROBE_BLOCK=" + Fifo()});
    EXPECT_EQ(r.exitCode, 1) << Describe();
    EXPECT_NE(r.out.find("blocking\n"), std::string::npos) << Describe();
    EXPECT_EQ(r.out.find("shutdown"), std::string::npos) << Describe();
    EXPECT_NE(AgentLog().find("The agent did not stop within 1000 ms of SIGTERM"), std::string::npos) << Describe();
}

// Regression: a stop of a busy script printed "stop requested" with a Lua stack
// trace on standard error though the agent ended as asked, with 0. A real error of the
// script still prints its trace.
TEST_F(AgentRunModes, ARequestedStopPrintsNoTraceARealErrorDoes)
{
    CommandResult r = Run({"-l", Mods()}, {}, {"ZVA_PROBE_SELF_TERM=1", "ZVA_PROBE_SPIN=120"});
    EXPECT_EQ(r.exitCode, 0) << Describe();
    EXPECT_NE(r.out.find("shutdown\n"), std::string::npos) << Describe();
    EXPECT_EQ(r.err.find("stop requested"), std::string::npos) << Describe();
    EXPECT_EQ(r.err.find("stack traceback"), std::string::npos) << Describe();

    r = Run({"-l", Mods()}, {}, {"ZVA_PROBE_ERROR=probe failure"});
    EXPECT_NE(r.exitCode, 0) << Describe();
    EXPECT_NE(r.err.find("probe failure"), std::string::npos) << Describe();
    EXPECT_NE(r.err.find("stack traceback"), std::string::npos) << Describe();
    EXPECT_EQ(r.out.find("shutdown"), std::string::npos) << Describe();
}

// Regression: a foreground script that was ended after its grace period left the
// command it waited for (os.execute) running on under PID 1.
TEST_F(AgentRunModes, AScriptEndedAfterItsGraceTakesItsChildrenWithIt)
{
    const std::string childPid = scratch / "child.pid";
    /* The SIGTERM comes while the script waits for its command. */
    CommandResult r = Run({"-l", Mods(), "-d", "app.stopGraceMs=1000"}, {},
                          {"ZVA_PROBE_SELF_TERM=late", "ZVA_PROBE_CHILD=" + childPid});
    EXPECT_EQ(r.exitCode, 1) << Describe();
    EXPECT_NE(r.out.find("child\n"), std::string::npos) << Describe();
    EXPECT_EQ(r.out.find("shutdown"), std::string::npos) << Describe();
    const pid_t child = static_cast<pid_t>(atol(ReadFile(childPid).c_str()));
    ASSERT_GT(child, 0) << Describe();
    const bool gone = WaitFor([&] { return Gone(child); }, WaitMs());
    if (!gone)
        kill(child, SIGKILL);
    EXPECT_TRUE(gone) << "the sleep outlived the agent\n" << Describe();
    EXPECT_NE(AgentLog().find(" child process(es) of the agent with it"), std::string::npos) << Describe();
}

// Regression: a foreground agent ended after its grace period or by a second SIGTERM
// ended the script's child processes by their parent links, and a background job,
// re-parented once its shell had returned, ran on. The agent adopts such jobs now; a
// command that made a session of its own is still left alone.
TEST_F(AgentRunModes, AForcedEndInTheForegroundTakesTheBackgroundJobs)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *line;
    } cases[] = {
        {"grace over, waiting for a command",
         {"-d", "app.stopGraceMs=1000"},
         {"ZVA_PROBE_SELF_TERM=late", "ZVA_PROBE_CHILD=" + (scratch / "child.pid")},
         "Error The agent did not stop within 1000 ms of SIGTERM, ending it"},
        {"grace over, stuck outside Lua",
         {"-d", "app.stopGraceMs=1000"},
         {"ZVA_PROBE_SELF_TERM=late", "ZVA_PROBE_BLOCK=" + Fifo()},
         "Error The agent did not stop within 1000 ms of SIGTERM, ending it"},
        {"second SIGTERM", {}, {"ZVA_PROBE_SELF_TERM=2"}, "Error Second SIGTERM while stopping, ending the agent"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jobs = scratch / ("jobs" + std::to_string(++round));
        Mkdirs("jobs" + std::to_string(round));
        unlink((scratch / "var/opt/zv_agent/log/zv_agent.log").c_str());
        std::vector<std::string> args = {"-l", Mods()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<std::string> env = c.env;
        env.push_back("ZVA_PROBE_JOBS=" + jobs);
        CommandResult r = Run(args, {}, env);
        EXPECT_EQ(r.exitCode, 1) << Describe();
        ASSERT_NE(r.out.find("jobs\n"), std::string::npos) << Describe();
        EXPECT_EQ(r.out.find("shutdown"), std::string::npos) << Describe();
        ExpectJobsEnded(JobPids(jobs), OwnPid(jobs), true, Describe());
        const std::string log = AgentLog();
        EXPECT_NE(log.find(c.line), std::string::npos) << Describe();
        const size_t ended = log.find("Error Ended ");
        ASSERT_NE(ended, std::string::npos) << Describe();
        /* the three jobs at least, and whatever the script waited for */
        EXPECT_GE(atoi(log.c_str() + ended + strlen("Error Ended ")), 3) << Describe();
        EXPECT_NE(log.find(" child process(es) of the agent with it", ended), std::string::npos) << Describe();
    }
}

// The other ends of a foreground agent once left the script's background jobs
// running: a stop, a script error and the script's own end take them too (SIGTERM),
// a command in a session of its own is left alone. Regression: os.exit ended the
// process at once, and its jobs and the command it had open through io.popen ran on;
// it ends the script as the others do now (no shutdown method), also when a pcall
// catches it, with Lua's codes.
TEST_F(AgentRunModes, EveryEndInTheForegroundTakesTheBackgroundJobs)
{
    const struct {
        const char *name;
        std::vector<std::string> env;
        int exitCode;
        bool shutdown;
    } cases[] = {
        {"the script's end", {}, 0, true},
        {"script error", {"ZVA_PROBE_ERROR=after the jobs"}, 2, false},
        {"stop (SIGTERM)", {"ZVA_PROBE_SELF_TERM=1"}, 0, true},
        {"os.exit(5)", {"ZVA_PROBE_EXIT=5"}, 5, false},
        {"os.exit(false, true)", {"ZVA_PROBE_EXIT=false", "ZVA_PROBE_EXIT_CLOSE=1"}, 1, false},
        {"os.exit(true) in a pcall", {"ZVA_PROBE_EXIT=true", "ZVA_PROBE_EXIT_PCALL=1"}, 0, false},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jobs = scratch / ("ends" + std::to_string(++round));
        Mkdirs("ends" + std::to_string(round));
        unlink((scratch / "var/opt/zv_agent/log/zv_agent.log").c_str());
        std::vector<std::string> env = c.env;
        env.push_back("ZVA_PROBE_JOBS=" + jobs);
        CommandResult r = Run({"-l", Mods()}, {}, env);
        EXPECT_EQ(r.exitCode, c.exitCode) << Describe();
        ASSERT_NE(r.out.find("jobs\n"), std::string::npos) << Describe();
        EXPECT_EQ(r.out.find("shutdown\n") != std::string::npos, c.shutdown) << Describe();
        EXPECT_EQ(r.out.find("exit caught"), std::string::npos) << Describe();
        EXPECT_EQ(r.out.find("after exit"), std::string::npos) << Describe();
        EXPECT_EQ(r.err.find("exit requested"), std::string::npos) << Describe();
        /* ended before the agent's own end, not after it */
        ExpectJobsEnded(JobPids(jobs), OwnPid(jobs), false, Describe());
        const std::string open = ReadFile(jobs + "/open");
        if (!open.empty()) {
            const pid_t command = static_cast<pid_t>(atol(open.c_str()));
            ASSERT_GT(command, 0);
            const bool gone = Gone(command);
            if (!gone)
                kill(command, SIGKILL);
            EXPECT_TRUE(gone) << "the command open through io.popen outlived the agent\n" << Describe();
        }
        const std::string log = AgentLog();
        const size_t ended = log.find("Ended ");
        ASSERT_NE(ended, std::string::npos) << Describe();
        EXPECT_GE(atoi(log.c_str() + ended + strlen("Ended ")), 3) << Describe();
        EXPECT_NE(log.find(" process(es) the script left running", ended), std::string::npos) << Describe();
    }
}

// Regression: os.exit in a coroutine reached only that coroutine and the main thread;
// another coroutine that called a long function through pcall in a loop caught "exit
// requested" at each look of the hook and ran on, and the agent ended only at SIGTERM,
// after its grace period, with 1. Now it ends at once with the code given.
TEST_F(AgentRunModes, OsExitInACoroutineEndsEveryCoroutine)
{
    CommandResult r = Run({"-l", Mods()}, {}, {"ZVA_PROBE_EXIT_COROUTINE=6"});
    EXPECT_EQ(r.exitCode, 6) << Describe();
    EXPECT_NE(r.out.find("exiting in a coroutine\n"), std::string::npos) << Describe();
    EXPECT_EQ(r.out.find("after exit"), std::string::npos) << Describe();
    EXPECT_EQ(r.out.find("shutdown\n"), std::string::npos) << Describe();
    EXPECT_EQ(r.err.find("exit requested"), std::string::npos) << Describe();
}

// Regression guard of the adoption above: what the agent adopts and ends is reaped
// (a long run piled up zombies otherwise), while os.execute and io.popen still get the
// statuses of their own commands, also of one that ended long before its close.
TEST_F(AgentRunModes, TheForegroundReapsTheJobsItAdoptedAndNothingElse)
{
    CommandResult r = Run({"-l", Mods()}, {}, {"ZVA_PROBE_ORPHANS=100"});
    EXPECT_EQ(r.exitCode, 0) << Describe();
    EXPECT_NE(r.out.find("orphans wrong=0 adopted=true zombies=0\n"), std::string::npos) << Describe();
    EXPECT_NE(r.out.find("shutdown\n"), std::string::npos) << Describe();
}

// Regression: a supervisor killed with SIGKILL left its worker running, and the pid
// file naming the dead supervisor behind.
TEST_F(AgentRunModes, AWorkerEndsWithItsSupervisor)
{
    Start({});
    ASSERT_TRUE(WaitLines("main", 1)) << Report();
    std::vector<pid_t> workers = Pids();
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    ASSERT_EQ(waitpid(supervisor, nullptr, 0), supervisor);
    reaped = true;
    EXPECT_TRUE(WaitFor([&] { return Gone(workers[0]); }, WaitMs())) << Report();
    EXPECT_EQ(Lines("shutdown"), 1u) << "the worker stopped as at a SIGTERM\n" << Report();
    EXPECT_FALSE(FileExists(PidFile())) << Report();
    EXPECT_NE(AgentLog().find("The supervisor " + std::to_string(supervisor) + " is gone: removed its pid file"),
              std::string::npos)
        << Report();
}

TEST_F(AgentRunModes, TheExampleModuleRunsInBothModes)
{
    const std::string example = std::string(ZVA_EXAMPLE_DIR) + "/?.lua";
    Mkdirs("w");
    const std::string log = scratch / "w/example.log";
    CommandResult r = Run({"-l", example, "-w", scratch / "w"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    EXPECT_NE(r.out.find(" init zv_agent 1.2123.3dc6572\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" main background=false\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" shutdown\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(log), r.out);

    unlink(log.c_str());
    r = Run({"-b", "-l", example, "-w", scratch / "w"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    supervisor = WaitForPid();
    ASSERT_GT(supervisor, 0) << Describe();
    groups.push_back(getpgid(supervisor));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(" main background=true\n") != std::string::npos; }, WaitMs()))
        << ReadFile(log) << Describe();
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = WaitSupervisor();
    ASSERT_TRUE(WIFEXITED(status)) << status << Describe();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(ReadFile(log).find(" shutdown\n"), std::string::npos) << ReadFile(log);
}

TEST_F(AgentRunModes, PidFileOfALiveProcessRefusesTheStart)
{
    /* A live process, ours or not: refused with 1, the file left alone. */
    for (pid_t live : {getpid(), static_cast<pid_t>(1)}) {
        WriteFile(PidFile(), std::to_string(live) + "\n");
        CommandResult r = Run({"-b", "-l", Mods()}, {}, {"ZVA_PROBE_OUT=" + out});
        EXPECT_EQ(r.exitCode, 1) << Describe();
        EXPECT_NE(AgentLog().find("Error /var/run/zv_agent.pid present, exiting"), std::string::npos) << Describe();
        /* the one who started it is told why, not only the log */
        EXPECT_NE(r.err.find("zv_agent: /var/run/zv_agent.pid present (pid " + std::to_string(live) +
                             " is running), exiting\n"),
                  std::string::npos)
            << Describe();
        EXPECT_EQ(ReadFile(PidFile()), std::to_string(live) + "\n");
        EXPECT_FALSE(FileExists(out));
    }
}

TEST_F(AgentRunModes, StalePidFileIsTakenOver)
{
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    WriteFile(PidFile(), std::to_string(gone) + "\n");
    Start({});
    EXPECT_NE(supervisor, gone);
    EXPECT_NE(AgentLog().find("Info /var/run/zv_agent.pid present (pid=" + std::to_string(gone) +
                              "), but doesn't seem to be running."),
              std::string::npos)
        << Describe();
    ASSERT_TRUE(WaitLines("main", 1)) << Report();
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = WaitSupervisor();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Report();

    /* A pid file that names no pid is no obstacle either, and no message. */
    reaped = false;
    WriteFile(PidFile(), "not a pid\n");
    Start({});
    EXPECT_EQ(AgentLog().find("present (pid=0)"), std::string::npos);
    ASSERT_TRUE(WaitLines("main", 2)) << Report();
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    status = WaitSupervisor();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Report();
}

/* ---- the other edges of the run modes, in the foreground ---- */

TEST_F(AgentRunModes, FipsModeNeedsBothFiles)
{
    Mkdirs("w");
    const struct {
        const char *ini;
        std::vector<std::string> files; /* in the library folder */
        int code;
        const char *line;
    } cases[] = {
        {"FIPSMode=1\n", {}, 1, "Error FIPS library doesn't exist"},
        {"FIPSMode=off\n", {"openssl-fips.cnf"}, 1, "Error FIPS library doesn't exist"},
        {"FIPSMode=yes\n", {"fips.so"}, 1, "Error FIPS configuration file doesn't exist"},
        {"FIPSMode=1\n", {"fips.so", "openssl-fips.cnf"}, 0, "Trace [Appl] FIPS provider is loaded"},
        {"FIPSMode=0\n", {}, 0, "Trace [Appl] FIPS provider is not loaded"},
        {"FIPSMode=\n", {}, 0, "Trace [Appl] FIPS provider is not loaded"},
        {"", {"openssl-default.cnf"}, 0, "Trace [Appl] FIPS provider is not loaded"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ini);
        RemoveTree(scratch / "opt/zv_agent/lib");
        Mkdirs("opt/zv_agent/lib");
        for (const std::string &f : c.files)
            WriteFile(scratch / ("opt/zv_agent/lib/" + f), "# empty\n");
        unlink((scratch / "var/opt/zv_agent/log/zv_agent.log").c_str());
        WriteFile(scratch / "w/zv_agent.ini", c.ini);
        CommandResult r = Run({"-l", Mods(), "-w", scratch / "w"});
        EXPECT_EQ(r.exitCode, c.code) << Describe();
        EXPECT_NE(AgentLog().find(c.line), std::string::npos) << Describe();
        /* A refusal comes before the application. */
        EXPECT_EQ(r.out.find("arg[0]=") != std::string::npos, c.code == 0);
    }
}

TEST_F(AgentRunModes, SigintEndsTheForegroundWithZero)
{
    CommandResult r = Run({"-l", Mods()}, {}, {"ZVA_PROBE_SIGINT=1"});
    EXPECT_EQ(r.exitCode, 0) << Describe();
    EXPECT_NE(r.out.find("main\n"), std::string::npos);
    EXPECT_EQ(r.out.find("shutdown"), std::string::npos);
}

TEST_F(AgentRunModes, UnitTestModeResults)
{
    UnitRunner();
    /* The runner's code ends the program before shutdown. */
    CommandResult r = Run({"-l", Mods(), "-u", "x*"}, {}, {"ZVA_UNIT_RESULT=4"});
    EXPECT_EQ(r.exitCode, 4) << Describe();
    EXPECT_NE(r.out.find("zvaunit(x*)\n"), std::string::npos);
    EXPECT_EQ(r.out.find("shutdown"), std::string::npos);
    /* A double quote in the value breaks the chunk: a syntax error like any other. */
    r = Run({"-l", Mods(), "-u", "a\"*"});
    EXPECT_EQ(r.exitCode, 3) << Describe(); /* LUA_ERRSYNTAX */
    EXPECT_NE(r.err.find("zvaunit:1: unfinished string"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("zvaunit("), std::string::npos);
    /* No runner module: the failing require. */
    unlink((scratch / "mods/zvaunit.lua").c_str());
    r = Run({"-l", Mods(), "-u", "x*"});
    EXPECT_EQ(r.exitCode, 2) << Describe();
    EXPECT_NE(r.err.find("module 'zvaunit' not found"), std::string::npos) << r.err;
}

TEST_F(AgentRunModes, AnotherApplicationEndsFromItsScriptThread)
{
    Module("agent2");
    const struct {
        std::string env;
        int code;
        bool shutdown;
    } cases[] = {
        {"ZVA_PROBE_MAIN=0", 0, true},
        {"ZVA_PROBE_MAIN=6", 6, false},
        {"ZVA_PROBE_INIT=300", 300 & 0xff, false},
        {"ZVA_PROBE_SHUTDOWN=2", 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        CommandResult r = Run({"-a", "agent2", "-l", Mods()}, {}, {c.env});
        EXPECT_EQ(r.exitCode, c.code) << Describe();
        EXPECT_EQ(r.out.find("shutdown\n") != std::string::npos, c.shutdown) << r.out;
    }
}

TEST_F(AgentRunModes, DoubleDashAsTheLastWord)
{
    std::vector<std::string> argv = {"/bin/bash", ZV_PRIVATE_ROOT, scratch.Path(), "/opt/zv_agent/zv_agent", "-l",
                                     Mods(), "--"};
    last = RunCommand(argv, {"-LUA_PATH", "-LUA_INIT"});
    ASSERT_EQ(last.exitCode, 0) << Describe();
    EXPECT_NE(last.out.find("arg[-3]=/opt/zv_agent/zv_agent\narg[-2]=-l\narg[-1]=" + Mods() +
                            "\narg[0]=zv_agent\ndom0=true\n"),
              std::string::npos)
        << last.out;
}

/* ---- plug-in packages with -i ---- */

TEST_F(AgentRunModes, PluginsAreAppliedBeforeTheApplicationStarts)
{
    /* The application module itself arrives in a package; the program folder is on the
     * Lua path. An old plug-in's files go with its removal package. */
    std::string bin = scratch / "opt/zv_agent/";
    WriteFile(bin + "old_plugin.lua", "return {}");
    ASSERT_TRUE(WriteZip(bin + "zva-old-linux.zvu", {{"old_plugin.lua", ""}}));
    ASSERT_TRUE(WriteZip(bin + "zva-app-linux.zvp", {{"zv_agent.lua", ProbeText()}}));
    ASSERT_TRUE(WriteZip(bin + "zva-evil.zvp", {{"../../../../etc/zv_agent_evil", "x"}}));
    bool appliance = FileExists("/etc/zvva-bld");
    if (!appliance) {
        ASSERT_TRUE(WriteZip(bin + "zva-VMWARE.zvp", {{"vmware.lua", "return {}"}}));
    }

    CommandResult r = Run({"-i"}, {"zva.HeartbeatNow"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    EXPECT_NE(r.out.find("zva.HeartbeatNow=true:bool"), std::string::npos) << r.out;
    EXPECT_FALSE(FileExists(bin + "old_plugin.lua"));
    EXPECT_FALSE(FileExists(bin + "zva-old-linux.zvu"));
    EXPECT_TRUE(FileExists(bin + "zv_agent.lua"));
    EXPECT_TRUE(FileExists(bin + "zva-app-linux.zvp.done"));
    EXPECT_TRUE(FileExists(bin + "zva-evil.zvp")); /* refused, kept for the next start */
    EXPECT_FALSE(FileExists("/etc/zv_agent_evil"));
    if (!appliance) {
        EXPECT_FALSE(FileExists(bin + "zva-VMWARE.zvp"));
        EXPECT_FALSE(FileExists(bin + "vmware.lua"));
        EXPECT_NE(AgentLog().find("Info Skip to install vmware plugin in agent mode."), std::string::npos);
    }
    std::string events = ReadFile(bin + "work/zva_core/agent_events.log");
    const struct {
        int id;
        std::string text;
    } expected[] = {
        {5105, "old|zva-old-linux|/opt/zv_agent/zva-old-linux.zvu"},
        {5101, "app|zva-app-linux|/opt/zv_agent/zva-app-linux.zvp"},
        {5102, "evil|zva-evil|/opt/zv_agent/zva-evil.zvp"},
    };
    size_t at = 0;
    for (const auto &e : expected) {
        size_t found = events.find("|" + std::to_string(e.id) + "|", at);
        ASSERT_NE(found, std::string::npos) << e.id << "\n" << events;
        size_t end = events.find('\n', found);
        EXPECT_NE(events.substr(found, end - found).find("|" + e.text), std::string::npos) << events;
        at = end;
    }
    EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 3) << events;

    /* Without -i nothing is looked at; with it the refused package fails again. */
    r = Run({}, {"zva.HeartbeatNow"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    EXPECT_NE(r.out.find("zva.HeartbeatNow=nil:none"), std::string::npos) << r.out;
    r = Run({"-i"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    events = ReadFile(bin + "work/zva_core/agent_events.log");
    EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 4) << events;
}

// Regression: "-b" with an application module that was missing or did not compile
// ended with 0, and the Lua error went nowhere (standard error is the null device by
// then). The start now waits for the first worker's load: the reason on standard
// error, exit 1, and in the log in both modes.
TEST_F(AgentRunModes, AStartThatCannotLoadItsModuleFailsWithTheReason)
{
    Mkdirs("bad");
    WriteFile(scratch / "bad/zv_agent.lua", "return {\n");
    const struct {
        std::string mods;
        std::string reason;
    } cases[] = {
        {scratch / "none/?.lua", "module 'zv_agent' not found"},
        {scratch / "bad/?.lua", "error loading module 'zv_agent' from file"},
    };
    /* an error line of the log that gives the reason */
    auto logged = [&](const std::string &reason) {
        std::string log = AgentLog();
        for (size_t at = log.find(reason); at != std::string::npos; at = log.find(reason, at + 1)) {
            size_t line = log.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            if (log.substr(line, at - line).find(" Error ") != std::string::npos)
                return true;
        }
        return false;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        unlink((scratch / "var/opt/zv_agent/log/zv_agent.log").c_str());
        CommandResult r = Run({"-b", "-l", c.mods});
        EXPECT_EQ(r.exitCode, 1) << Describe();
        EXPECT_EQ(r.err.rfind("zv_agent: the application module did not load:\n", 0), 0u) << Describe();
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << Describe();
        EXPECT_TRUE(WaitFor([&] { return !FileExists(PidFile()); }, WaitMs())) << Describe();
        EXPECT_TRUE(WaitFor([&] { return AgentLog().find("Info Child process exited") != std::string::npos; },
                            WaitMs()))
            << Describe();
        EXPECT_TRUE(logged(c.reason)) << Describe();

        unlink((scratch / "var/opt/zv_agent/log/zv_agent.log").c_str());
        r = Run({"-l", c.mods});
        EXPECT_NE(r.exitCode, 0) << Describe();
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << Describe();
        EXPECT_TRUE(logged(c.reason)) << Describe();
    }
}

// Regression: "-b" whose application's init failed ended with 0 (the start waited for
// the module's load only), the agent gone a moment later, and the log said no more than
// the worker's exit status. The start waits for init now: exit 1 and the reason on
// standard error and in the log; init's 0 and 3 (a restart) start it.
TEST_F(AgentRunModes, AStartWhoseInitFailsFailsWithTheReason)
{
    const struct {
        std::string env;
        std::string said; /* on standard error, after "zv_agent: " */
        std::string logged;
    } cases[] = {
        {"ZVA_PROBE_INIT=1", "the application's init returned 1\n",
         "Error The start failed: the application's init returned 1"},
        {"ZVA_PROBE_INIT_ERROR=init broke", "the application's init failed:\n", "init broke"},
        {"ZVA_PROBE_INIT_EXIT=0", "the application ended the agent with os.exit(0) before its start was done\n",
         "Error The start failed: the application ended the agent with os.exit(0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        unlink((scratch / "var/opt/zv_agent/log/zv_agent.log").c_str());
        unlink(out.c_str());
        CommandResult r = Run({"-b", "-l", Mods()}, {}, {c.env, "ZVA_PROBE_OUT=" + out});
        EXPECT_EQ(r.exitCode, 1) << Describe();
        EXPECT_EQ(r.err.rfind("zv_agent: " + c.said, 0), 0u) << Describe();
        EXPECT_EQ(Lines("main"), 0u) << Report();
        EXPECT_TRUE(WaitFor([&] { return !FileExists(PidFile()); }, WaitMs())) << Describe();
        EXPECT_TRUE(WaitFor([&] { return AgentLog().find(c.logged) != std::string::npos; }, WaitMs()))
            << Describe();
    }
}

// Regression: a background start whose application's init never returned kept its
// starter waiting for ever, and a SIGTERM to the starter ended the starter alone: the
// supervisor and its worker ran on, unknown to anyone. The start waits at most
// app.startWaitMs and ends at SIGTERM; either way it ends what it started and says why.
TEST_F(AgentRunModes, AStartThatDoesNotEndEndsWhatItStarted)
{
    const struct {
        const char *name;
        const char *startWaitMs;
        bool sigterm; /* to the starter once init runs */
        std::string said;
    } cases[] = {
        {"init over the start's bound", "12000", false,
         "zv_agent: the application's start did not end within 12 s: the supervisor and its worker were ended\n"},
        {"SIGTERM to the starter", "600000", true,
         "zv_agent: the start was stopped (SIGTERM): the supervisor and its worker were ended\n"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(out.c_str());
        unlink((scratch / "var/opt/zv_agent/log/zv_agent.log").c_str());
        const std::string fifo = scratch / ("init" + std::to_string(++round) + ".fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::atomic<bool> ran{false};
        std::atomic<pid_t> signalled{0};
        std::thread terminator;
        if (c.sigterm) {
            terminator = std::thread([&] {
                pid_t session = 0;
                WaitFor([&] { return (session = SessionOfInit()) > 0 || ran.load(); }, WaitMs());
                pid_t starter = 0;
                WaitFor([&] { return (starter = StarterBeside(session)) > 0 || ran.load(); }, WaitMs());
                if (starter > 0 && !ran.load() && kill(starter, SIGTERM) == 0)
                    signalled.store(starter);
            });
        }
        CommandResult r = Run({"-b", "-l", Mods(), "-d", std::string("app.startWaitMs=") + c.startWaitMs}, {},
                              {"ZVA_PROBE_INIT_BLOCK=" + fifo, "ZVA_PROBE_OUT=" + out});
        ran.store(true);
        if (terminator.joinable())
            terminator.join();
        const pid_t session = SessionOfInit();
        ASSERT_GT(session, 0) << Report();
        if (c.sigterm) {
            EXPECT_GT(signalled.load(), 0) << "no starter found to signal\n" << Report();
        }
        EXPECT_EQ(r.exitCode, 1) << Report();
        EXPECT_EQ(r.err, c.said) << Report();
        /* Ended before the start returned: nothing of the agent's session is left. */
        std::vector<pid_t> left = SessionMembers(session);
        for (pid_t pid : left)
            kill(pid, SIGKILL);
        EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the agent left running\n" << Report();
        EXPECT_FALSE(FileExists(PidFile())) << Report();
        EXPECT_NE(AgentLog().find("Error The start failed: "), std::string::npos) << Report();
    }
}

// Regression: a SIGTERM to the starter of a background agent, or the end of its
// app.startWaitMs, before its child had made the agent's session had the starter look
// for a session that was not there yet and say it had ended the supervisor and its
// worker, while the child went on to start them. The child is held there (a test
// hook in front of setsid); the starter ends it and says only what it ended.
TEST_F(AgentRunModes, AStartEndedBeforeItsSessionEndsWhatItStarted)
{
    const struct {
        const char *name;
        const char *startWaitMs;
        bool sigterm; /* to the starter once its child is held */
        std::string said;
    } cases[] = {
        {"SIGTERM to the starter", "600000", true,
         "zv_agent: the start was stopped (SIGTERM): nothing it started was left running\n"},
        {"the start's bound", "100", false,
         "zv_agent: the application's start did not end within 100 ms: nothing it started was left running\n"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hold = scratch / ("hold" + std::to_string(++round));
        Mkdirs("hold" + std::to_string(round));
        std::vector<std::string> env = HoldEnv(hold);
        env.push_back("ZVA_PROBE_OUT=" + out);
        CommandResult r;
        std::thread start([&] {
            r = Command({"-b", "-l", Mods(), "-d", std::string("app.startWaitMs=") + c.startWaitMs}, {}, env);
        });
        pid_t child = 0;
        const bool held = WaitFor(
            [&] {
                const std::vector<pid_t> pids = Held(hold);
                child = pids.empty() ? 0 : pids.front();
                return child > 0;
            },
            WaitMs());
        const pid_t starter = held ? ParentOf(child) : 0;
        EXPECT_GT(starter, 1);
        if (starter > 1 && c.sigterm) {
            EXPECT_EQ(kill(starter, SIGTERM), 0);
        }
        /* Once the starter has ended, whatever it said, the child goes on if it can (it
         * holds the start's output open until then). */
        EXPECT_TRUE(starter > 1 && WaitFor([&] { return Gone(starter); }, WaitMs()));
        if (held) {
            EXPECT_TRUE(Release(hold, child));
        }
        start.join();
        ASSERT_TRUE(held) << Describe();
        EXPECT_TRUE(WaitFor([&] { return Gone(child); }, WaitMs()));
        last = r;
        EXPECT_EQ(r.exitCode, 1) << Report();
        EXPECT_EQ(r.err, c.said) << Report();
        std::vector<pid_t> left = SessionMembers(child);
        for (pid_t pid : left)
            kill(pid, SIGKILL);
        EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the agent left running\n" << Report();
        EXPECT_FALSE(FileExists(PidFile())) << Report();
        EXPECT_EQ(Lines("main"), 0u) << Report();
        EXPECT_NE(AgentLog().find("Error The start failed: "), std::string::npos) << Report();
        unlink(PidFile().c_str());
    }
}

// Regression: of several background starts at once on one working folder more than
// one ran (two supervisors with their workers, the pid file naming one): each read the
// pid file before any supervisor had written it. A lock in the working folder, held for
// the life of the supervisor, refuses all but one, and goes with the supervisor. Every
// start's child is held before its session (after the pid file's check) until each
// start has either been refused or got that far.
TEST_F(AgentRunModes, OfStartsAtOnceOnOneWorkingFolderOneRuns)
{
    const int kStarts = 4;
    const std::string hold = scratch / "hold";
    Mkdirs("hold");
    std::vector<std::string> env = HoldEnv(hold);
    env.push_back("ZVA_PROBE_OUT=" + out);
    std::vector<CommandResult> results(kStarts);
    std::atomic<int> returned{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; i++) {
        starts.emplace_back([&, i] {
            results[i] = Command({"-b", "-l", Mods()}, {}, env);
            returned++;
        });
    }
    const bool allThere =
        WaitFor([&] { return Held(hold).size() + static_cast<size_t>(returned.load()) >= kStarts; }, WaitMs());
    for (pid_t child : Held(hold))
        EXPECT_TRUE(Release(hold, child));
    for (std::thread &t : starts)
        t.join();
    CollectSupervisors();
    ASSERT_TRUE(allThere);

    const std::string work = "/opt/zv_agent/work";
    int running = 0;
    for (const CommandResult &r : results) {
        if (r.exitCode == 0) {
            running++;
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.err, "zv_agent: another zv_agent runs on the working folder " + work + " (it holds " + work +
                             "/zv_agent.lock), exiting\n");
    }
    EXPECT_EQ(running, 1);
    EXPECT_EQ(groups.size(), 1u) << "supervisors running";
    EXPECT_NE(AgentLog().find("Error Another zv_agent runs on the working folder " + work), std::string::npos)
        << Describe();
    ASSERT_TRUE(WaitLines("main", 1)) << Report();
    EXPECT_EQ(Pids().size(), 1u) << Report();

    /* The lock goes with the supervisor: the next start runs. */
    supervisor = ReadPid();
    ASSERT_GT(supervisor, 0);
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = WaitSupervisor();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Report();
    reaped = false;
    Start({});
    ASSERT_TRUE(WaitLines("main", 2)) << Report();
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    status = WaitSupervisor();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Report();
}

// The lock file is the agent's own: one that is a link, no regular file or another
// user's refuses the start with why, and nothing at its end is made or changed.
TEST_F(AgentRunModes, ALockFileNotOfTheAgentRefusesTheStart)
{
    Mkdirs("w");
    const std::string lock = scratch / "w/zv_agent.lock";
    const std::string target = scratch / "target";
    const struct {
        const char *name;
        std::function<void()> make;
        std::string reason;
    } cases[] = {
        {"a link", [&] { ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0); }, "it is a symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, "it is not a regular file"},
        {"another user's file",
         [&] {
             WriteFile(lock, "");
             ASSERT_EQ(chown(lock.c_str(), 1, 1), 0);
         },
         "another user owns it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(lock.c_str());
        c.make();
        CommandResult r = Run({"-b", "-l", Mods(), "-w", scratch / "w"}, {}, {"ZVA_PROBE_OUT=" + out});
        EXPECT_EQ(r.exitCode, 1) << Describe();
        EXPECT_EQ(r.err, "zv_agent: the lock file " + lock + " cannot be used: " + c.reason + ", exiting\n")
            << Describe();
        EXPECT_FALSE(FileExists(target));
        EXPECT_FALSE(FileExists(out)) << "the application ran\n" << Report();
        EXPECT_FALSE(FileExists(PidFile()));
    }
}

// Regression: -w naming a regular file (or a path under one) was taken without a word:
// the agent ran with no working folder, with -b in the caller's current folder.
TEST_F(AgentRunModes, AWorkingFolderThatIsNoFolderIsRefused)
{
    const std::string file = scratch / "plain";
    WriteFile(file, "keep");
    const struct {
        std::string folder;
        std::string reason;
    } cases[] = {
        {file, "it is not a folder"},
        {file + "/sub", "it cannot be made: " + file + " is not a folder"},
    };
    for (const auto &c : cases) {
        for (bool background : {false, true}) {
            SCOPED_TRACE(c.folder + (background ? " -b" : ""));
            std::vector<std::string> args = {"-l", Mods(), "-w", c.folder};
            if (background)
                args.insert(args.begin(), "-b");
            CommandResult r = Run(args, {}, {"ZVA_PROBE_OUT=" + out});
            EXPECT_EQ(r.exitCode, 1) << Describe();
            EXPECT_EQ(r.err, "zv_agent: the working folder " + c.folder + " cannot be used: " + c.reason + "\n")
                << Describe();
            EXPECT_FALSE(FileExists(out)) << "the application ran\n" << Report();
            EXPECT_FALSE(FileExists(PidFile()));
            EXPECT_EQ(ReadFile(file), "keep");
        }
    }
}

// Regression: commands a script started inherited the script thread's blocked SIGTERM
// and SIGINT, and background jobs (re-parented once their shell returned) outlived
// the agent however it ended. Now every command starts with no signal blocked, and
// what the script left running ends with the worker on each way it ends; only a
// command that made a session of its own is left alone.
TEST_F(AgentRunModes, WhatTheScriptStartedEndsWithTheAgent)
{
    enum class End { kStop, kScriptError, kSupervisorKilled, kWorkerKilled };
    const struct {
        const char *name;
        End end;
    } cases[] = {
        {"clean stop", End::kStop},
        {"script error", End::kScriptError},
        {"supervisor killed", End::kSupervisorKilled},
        {"worker killed", End::kWorkerKilled},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jobs = scratch / ("jobs" + std::to_string(++round));
        Mkdirs("jobs" + std::to_string(round));
        unlink(out.c_str());
        supervisor = 0;
        reaped = false;
        std::vector<std::string> env = {"ZVA_PROBE_JOBS=" + jobs};
        if (c.end == End::kScriptError)
            env.push_back("ZVA_PROBE_ERROR=after the jobs");
        Start({}, env);
        ASSERT_TRUE(WaitFor(
            [&] {
                std::string text = ReadFile(jobs + "/jobs");
                return std::count(text.begin(), text.end(), '\n') >= 3 && atol(ReadFile(jobs + "/own").c_str()) > 0;
            },
            WaitMs()))
            << Report();
        ASSERT_TRUE(WaitLines("jobs", 1)) << Report(); /* the script has seen them all start */
        EXPECT_EQ(ReadFile(jobs + "/sigblk"), "SigBlk:\t0000000000000000\nSigBlk:\t0000000000000000\n");
        EXPECT_EQ(Lines("execute=nil exit 3"), 1u) << Report();
        EXPECT_EQ(Lines("popen=nil exit 4 true"), 1u) << Report();
        const std::vector<pid_t> started = JobPids(jobs);
        const pid_t own = OwnPid(jobs);
        ASSERT_GT(own, 0);

        int status = 0;
        switch (c.end) {
        case End::kStop:
            ASSERT_EQ(kill(supervisor, SIGTERM), 0);
            status = WaitSupervisor();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Report();
            break;
        case End::kScriptError:
            status = WaitSupervisor();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status << Report();
            break;
        case End::kSupervisorKilled: {
            /* ours to reap once the start's middle process has gone */
            ASSERT_TRUE(WaitFor([&] { return ParentOf(supervisor) == getpid(); }, WaitMs()));
            ASSERT_EQ(kill(supervisor, SIGKILL), 0);
            pid_t got;
            while ((got = waitpid(supervisor, &status, 0)) < 0 && errno == EINTR) {
            }
            ASSERT_EQ(got, supervisor) << strerror(errno);
            reaped = true;
            break;
        }
        case End::kWorkerKilled: {
            std::vector<pid_t> workers = Pids();
            ASSERT_EQ(workers.size(), 1u);
            ASSERT_EQ(kill(workers[0], SIGKILL), 0);
            break;
        }
        }
        ExpectJobsEnded(started, own, true, Report());
        if (c.end == End::kWorkerKilled) {
            ASSERT_TRUE(WaitLines("jobs", 2)) << Report(); /* restarted */
            /* the new worker's own-session sleep (never a pid of 0: that is our group) */
            const std::string ownFile = jobs + "/own";
            pid_t again = 0;
            EXPECT_TRUE(WaitFor(
                [&] {
                    again = static_cast<pid_t>(atol(ReadFile(ownFile).c_str()));
                    return again > 0 && again != own;
                },
                WaitMs()));
            if (again > 0 && again != own)
                kill(again, SIGKILL);
            ASSERT_EQ(kill(supervisor, SIGTERM), 0);
            status = WaitSupervisor();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Report();
        }
        /* a worker whose supervisor was killed removes the pid file itself */
        EXPECT_TRUE(WaitFor([&] { return !FileExists(PidFile()); }, WaitMs())) << Report();
    }
}
