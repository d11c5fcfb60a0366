/* The supervisor loop and its SIGTERM handler.
 *
 * The handler shares three process globals with the loop: the supervisor's pid, the
 * count of SIGTERMs from other processes, and the pid-file path in a fixed buffer
 * (copied before the handler is installed, never changed while it may run). It calls
 * only unlink, kill and _exit. Its SIGTERM to the process group reaches the
 * supervisor too; that one carries the supervisor's own pid and is ignored.
 *
 * The handler is installed without SA_RESTART: a SIGTERM cuts the wait for the worker
 * short (the loop says so and waits again, now at most the stop grace period) and the
 * restart delay, which sleeps in clock_nanosleep and looks at the count after every
 * wake-up. The wait looks at the worker with waitpid(WNOHANG) and sleeps in
 * sigtimedwait on SIGCHLD (blocked in the supervisor) between looks. */
#include "zva_supervisor.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/log.h>

#include "zva_core/system.h"

const char *const CSupervisor::kDriverScript = "/opt/zv_agent/SunOS.init";

namespace {

const char *const kStopArgument = "stopmod";

volatile sig_atomic_t g_sigtermCount = 0;
volatile pid_t g_supervisorPid = 0;
volatile pid_t g_workerPid = 0;
char g_pidFilePath[PATH_MAX];

void SigtermHandler(int, siginfo_t *info, void *)
{
    int saved = errno;
    if (info != nullptr && info->si_pid == g_supervisorPid) {
        errno = saved;
        return; /* our own SIGTERM to the group */
    }
    if (g_sigtermCount > 0) {
        /* the supervisor goes now: its worker must not stay behind without it */
        if (g_workerPid > 0)
            kill(g_workerPid, SIGKILL);
        kill(0, SIGTERM);
        _exit(0);
    }
    g_sigtermCount = 1;
    if (g_pidFilePath[0] != '\0')
        unlink(g_pidFilePath); /* a missing file is no error */
    kill(0, SIGTERM);
    errno = saved;
}

} // namespace

bool SupervisorInstallSigterm(const std::string &pidFile)
{
    if (pidFile.size() >= sizeof(g_pidFilePath)) {
        wxLogError("Pid file path too long: %s", pidFile);
        return false;
    }
    /* The globals change only while the handler cannot run. */
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    memcpy(g_pidFilePath, pidFile.c_str(), pidFile.size() + 1);
    g_supervisorPid = getpid();

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = SigtermHandler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTERM);
    bool ok = sigaction(SIGTERM, &sa, nullptr) == 0;
    if (!ok)
        wxLogSysError("Unable to install the SIGTERM handler");
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

int SupervisorSigtermCount() { return g_sigtermCount; }

void SupervisorSetWorker(pid_t pid) { g_workerPid = pid; }

/* ---- the real system ---- */

time_t SupervisorSystem::Now() { return time(nullptr); }

void SupervisorSystem::Delay(long ms)
{
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += (ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000L;
    }
    while (!SigtermReceived()) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr);
        if (rc == 0)
            return;
        if (rc != EINTR) {
            wxLogError("Restart delay failed: %s", strerror(rc));
            return;
        }
    }
}

pid_t SupervisorSystem::ForkWorker()
{
    /* SIGTERM is held across fork: the worker starts with it blocked (its run
     * sequence keeps it so) and without the supervisor's handler; the supervisor
     * takes one that came meanwhile once it is back. */
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    pid_t pid = fork();
    int forkErrno = errno;
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        sigset_t workerMask;
        sigemptyset(&workerMask);
        sigaddset(&workerMask, SIGTERM);
        sigprocmask(SIG_SETMASK, &workerMask, nullptr);
        return 0;
    }
    sigset_t mask = old;
    if (pid > 0)
        sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    errno = forkErrno;
    return pid;
}

namespace {

/* Longest sleep between two looks at the worker: SIGCHLD (blocked in the supervisor)
 * and the SIGTERM handler end a sleep at once; this only bounds the case of a signal
 * that came just before the sleep began. */
const long kWaitSliceMs = 1000;

long ElapsedMs(const struct timespec &since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

/* Waits for the worker; ms < 0 without limit. Returns its pid, 0 at the limit, -1 with
 * errno (EINTR once a SIGTERM came while waiting). */
pid_t WaitWorker(pid_t pid, int *status, long ms)
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    const int seen = g_sigtermCount;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got != 0)
            return got;
        if (g_sigtermCount != seen) {
            errno = EINTR;
            return -1;
        }
        long slice = kWaitSliceMs;
        if (ms >= 0) {
            long left = ms - ElapsedMs(start);
            if (left <= 0)
                return 0;
            if (left < slice)
                slice = left;
        }
        struct timespec t = {slice / 1000, (slice % 1000) * 1000000L};
        sigtimedwait(&child, nullptr, &t); /* SIGCHLD, a handled signal or the time: look again */
    }
}

} // namespace

pid_t SupervisorSystem::WaitPid(pid_t pid, int *status) { return WaitWorker(pid, status, -1); }

pid_t SupervisorSystem::WaitPidFor(pid_t pid, int *status, long ms) { return WaitWorker(pid, status, ms < 0 ? 0 : ms); }

void SupervisorSystem::KillWorker(pid_t pid)
{
    if (kill(pid, SIGKILL) != 0 && errno != ESRCH)
        wxLogSysError("Unable to kill worker %d", static_cast<int>(pid));
}

bool SupervisorSystem::SigtermReceived() { return g_sigtermCount > 0; }

bool SupervisorSystem::DriverExecutable(const std::string &script) { return access(script.c_str(), X_OK) == 0; }

bool SupervisorSystem::StopDriver(const std::string &script, std::string &error)
{
    std::string output;
    int exitCode = -1;
    return ZvaCore::Execute(script, kStopArgument, output, exitCode, error);
}

/* ---- the loop ---- */

CSupervisor::CSupervisor(SupervisorSystem &system, const std::string &pidFile)
    : m_system(system), m_pidFile(pidFile), m_driverScript(kDriverScript)
{
}

long CSupervisor::DelayBefore(int n)
{
    if (n <= 0)
        return 0;
    return static_cast<long>(static_cast<double>(kBaseDelayMs) * pow(2.0, n - 1));
}

void CSupervisor::RemovePidFile()
{
    if (m_pidFile.empty())
        return;
    if (unlink(m_pidFile.c_str()) != 0 && errno != ENOENT)
        wxLogSysError("Unable to remove %s", m_pidFile);
}

int CSupervisor::Run()
{
    for (;;) {
        time_t now = m_system.Now();
        int n = 0;
        for (time_t start : m_starts)
            n += start > now - kRestartWindow ? 1 : 0;
        if (n > kMaxQuickStarts) {
            wxLogError("Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)", n,
                       kRestartWindow);
            RemovePidFile();
            return -1;
        }
        if (n > 0) {
            long delay = DelayBefore(n);
            wxLogVerbose("Delaying %dms before restart %d", static_cast<int>(delay), n);
            m_system.Delay(delay);
        }
        if (m_system.SigtermReceived()) {
            /* Told to stop while no worker ran: nothing to start, nothing to wait for. */
            RemovePidFile();
            return 0;
        }
        m_starts[m_next] = now;
        m_next = (m_next + 1) % kRingSize;

        pid_t worker = m_system.ForkWorker();
        if (worker < 0) {
            wxLogSysError("Unable to fork child");
            RemovePidFile();
            return -1;
        }
        if (worker == 0) {
            m_system.RunWorker();
            _exit(1); /* not reached */
        }

        SupervisorSetWorker(worker);
        int status = 0;
        bool killed = false;
        for (;;) {
            /* Told to stop: the worker has its grace period, then it is ended for good. */
            const bool bounded = m_system.SigtermReceived() && !killed;
            pid_t got = bounded ? m_system.WaitPidFor(worker, &status, m_stopGraceMs)
                                : m_system.WaitPid(worker, &status);
            if (got > 0)
                break;
            if (got == 0 && bounded) {
                wxLogError("Child process %d did not stop within %ld ms of SIGTERM, killing it",
                           static_cast<int>(worker), m_stopGraceMs);
                m_system.KillWorker(worker);
                killed = true;
                continue;
            }
            if (errno == EINTR) {
                wxLogWarning("Waiting for child process interrupted - Try again");
                continue;
            }
            wxLogSysError("Error waiting for child process");
            RemovePidFile();
            return -1;
        }
        SupervisorSetWorker(0);
        m_system.WorkerGone(worker);
        int code = 0;
        if (!Decide(status, code)) {
            RemovePidFile();
            return code;
        }
    }
}

bool CSupervisor::Decide(int status, int &code)
{
    code = 0;
    if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
        wxLogVerbose("Child process exited with status %d (exit %d)", status, code);
    } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char *what = strsignal(sig);
        if (what == nullptr)
            what = "Unknown Signal";
        if (sig == SIGILL || sig == SIGTRAP || sig == SIGABRT || sig == SIGSEGV)
            wxLogError("Child process crashed with status %d (signal %d: %s)", status, sig, what);
        else
            wxLogVerbose("Child process exited with status %d (signal %d: %s)", status, sig, what);
    } else {
        wxLogVerbose("Child process exited with status %d", status);
    }

    bool restart;
    if (WIFEXITED(status)) {
        restart = code == kRestartCode;
        if (restart) {
            if (m_system.DriverExecutable(m_driverScript)) {
                std::string error;
                if (m_system.StopDriver(m_driverScript, error))
                    wxLogMessage("Driver stopped using %s", m_driverScript);
                else
                    wxLogError("Error stopping driver: %s", error);
            }
        }
    } else {
        restart = (status & 0x7f) != SIGTERM;
    }
    /* After a SIGTERM the pid file is gone: a new worker could not be found again. */
    if (restart && m_system.SigtermReceived())
        restart = false;
    return restart;
}
