/* The supervisor loop and its SIGTERM handler.
 *
 * The handler shares three process globals with the loop: the supervisor's pid, the
 * count of SIGTERMs from other processes, and the pid-file path in a fixed buffer
 * (copied before the handler is installed, never changed while it may run). It calls
 * only unlink, kill and _exit. Its SIGTERM to the process group reaches the
 * supervisor too; that one carries the supervisor's own pid and is ignored.
 *
 * The handler is installed without SA_RESTART: a SIGTERM cuts waitpid short (the
 * loop says so and waits again) and the restart delay, which sleeps in clock_nanosleep
 * and looks at the count after every wake-up. */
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
char g_pidFilePath[PATH_MAX];

void SigtermHandler(int, siginfo_t *info, void *)
{
    int saved = errno;
    if (info != nullptr && info->si_pid == g_supervisorPid) {
        errno = saved;
        return; /* our own SIGTERM to the group */
    }
    if (g_sigtermCount > 0) {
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

pid_t SupervisorSystem::WaitPid(pid_t pid, int *status) { return waitpid(pid, status, 0); }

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

        int status = 0;
        for (;;) {
            if (m_system.WaitPid(worker, &status) >= 0)
                break;
            if (errno == EINTR) {
                wxLogWarning("Waiting for child process interrupted - Try again");
                continue;
            }
            wxLogSysError("Error waiting for child process");
            RemovePidFile();
            return -1;
        }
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
