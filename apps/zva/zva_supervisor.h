/* The supervisor of a background zv_agent: it forks the worker, waits for it, reports
 * how it ended and decides whether to start another one.
 *
 * The loop keeps the start times of the last kRingSize starts; when more than
 * kMaxQuickStarts of them lie within kRestartWindow seconds it gives up, otherwise it
 * waits kBaseDelayMs * 2^(n-1) ms before a start with n recent starts. A worker that
 * exits with kRestartCode has the driver stopped (kDriverScript "stopmod") and is
 * restarted; a death by any signal but SIGTERM restarts it too; any other exit, or a
 * death by SIGTERM, ends the supervisor with the worker's exit code (0 after SIGTERM).
 * Once the supervisor itself has had a SIGTERM it starts no further worker: the pid
 * file is gone by then, and a worker nobody can find would be left running. For the
 * same reason it never leaves one behind: a worker that has not ended within the stop
 * grace period after the SIGTERM is killed (SIGKILL) and reaped, and the handler kills
 * the worker before it ends the supervisor at a second SIGTERM.
 *
 * Everything the loop needs of the system (clock, wait, fork, waitpid, the worker,
 * the driver script) goes through SupervisorSystem, so tests drive the loop with a
 * clock and children of their own. */
#ifndef ZVA_SUPERVISOR_H
#define ZVA_SUPERVISOR_H

#include <sys/types.h>
#include <time.h>

#include <string>

/* The supervisor's view of the system. The defaults are the real calls. */
class SupervisorSystem {
public:
    virtual ~SupervisorSystem() = default;

    /* Seconds since the epoch. */
    virtual time_t Now();
    /* Waits ms milliseconds; returns early once a SIGTERM has reached the supervisor. */
    virtual void Delay(long ms);
    /* Forks the worker: its pid in the supervisor, 0 in the worker, -1 (errno set) on
     * failure. The worker starts with SIGTERM blocked and without the supervisor's
     * handler (SupervisorInstallSigterm, installed before the loop); the supervisor
     * blocks SIGCHLD. */
    virtual pid_t ForkWorker();
    /* In the worker: runs it; never returns. */
    virtual void RunWorker() = 0;
    /* Waits for the worker to end, as waitpid(pid, status, 0) does; -1 with EINTR
     * once a SIGTERM reached the supervisor while it waited. */
    virtual pid_t WaitPid(pid_t pid, int *status);
    /* The same for at most ms milliseconds: 0 when the worker is still there. */
    virtual pid_t WaitPidFor(pid_t pid, int *status, long ms);
    /* Ends the worker for good (SIGKILL). */
    virtual void KillWorker(pid_t pid);
    /* True when a SIGTERM from another process reached the supervisor. */
    virtual bool SigtermReceived();
    /* The driver script exists and may be executed. */
    virtual bool DriverExecutable(const std::string &script);
    /* Runs the script with "stopmod"; false and error set when it failed. */
    virtual bool StopDriver(const std::string &script, std::string &error);
    /* After the worker pid ended and was reaped, before anything else: the agent ends
     * what that worker left running. Nothing by default. */
    virtual void WorkerGone(pid_t pid) { (void)pid; }
};

class CSupervisor {
public:
    static const int kRingSize = 8;
    static const int kMaxQuickStarts = 7;
    static const int kRestartWindow = 512; /* seconds */
    static const long kBaseDelayMs = 1000;
    static const int kRestartCode = 3;
    static const char *const kDriverScript; /* "/opt/zv_agent/SunOS.init" */
    /* After a SIGTERM the worker gets this long to end (its own grace period plus
     * kStopGraceMarginMs); then the supervisor kills it. */
    static const long kStopGraceMs = 15000;
    static const long kStopGraceMarginMs = 5000;

    CSupervisor(SupervisorSystem &system, const std::string &pidFile);

    /* The loop; returns what OnRun returns: the worker's exit code, or -1 when the
     * restart limit is reached or fork or waitpid fails. */
    int Run();

    /* The wait before a start with n recent starts (0 for none). */
    static long DelayBefore(int n);

    /* The driver script (tests point it elsewhere). */
    void SetDriverScript(const std::string &script) { m_driverScript = script; }
    void SetStopGrace(long ms) { m_stopGraceMs = ms; }

private:
    /* Reports how the worker ended; true when another worker is to be started,
     * otherwise code is the supervisor's result. */
    bool Decide(int status, int &code);
    void RemovePidFile();

    SupervisorSystem &m_system;
    std::string m_pidFile;
    std::string m_driverScript;
    long m_stopGraceMs = kStopGraceMs;
    time_t m_starts[kRingSize] = {};
    int m_next = 0;
};

/* The process globals of the supervisor's SIGTERM handler: the supervisor's pid, the
 * running worker's pid and a copy of the pid-file path; the handler is installed with
 * SA_SIGINFO and SIGTERM masked while it runs. It ignores SIGTERMs the supervisor sent
 * itself; the first other one removes the pid file and passes SIGTERM to the process
 * group, every later one kills the worker (SIGKILL), passes SIGTERM on and ends the
 * supervisor with _exit(0). Only async-signal-safe calls are made. False when the path
 * does not fit or the handler cannot be installed. */
bool SupervisorInstallSigterm(const std::string &pidFile);
/* The worker the handler kills at a second SIGTERM (0 = none). */
void SupervisorSetWorker(pid_t pid);
/* SIGTERMs from other processes so far. */
int SupervisorSigtermCount();

#endif
