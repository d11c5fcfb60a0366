/* Monitor process. Design notes:
 * - The monitor is one thread. Its signal handlers only compare the sender, count,
 *   clear the running flag and signal the process group; the lines they owe the log
 *   are parked in a small ring and written by the monitor's thread when the interrupted
 *   call returns (each handler blocks the other monitor signals, so the ring has one
 *   producer at a time).
 * - The restart delay sleeps with clock_nanosleep, which a signal interrupts, so a
 *   SIGTERM during the delay ends the monitor instead of starting another worker.
 * - The pid file (zv_am_pidfile.cpp) is claimed once the monitor stands, before any
 *   worker is forked (a monitor that cannot write it does not start), and removed by the
 *   monitor when it ends. */
#include "zv_am_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <glib.h>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"
#include "kespcommon/kesp_states.h"
#include "zv_am_settings.h"

namespace {

const int kCleanupCmdBuffer = 256;
const char *const kCleanupSuffix = ".cleanup";
const char *const kCleanupTail = "2>&1 > /dev/null";

/* ---- lines owed by the signal handlers ---- */

enum HandlerLineKind {
    LINE_TERM = 0,       /* "[DAEMON] signal:%d doing ..." */
    LINE_PASS_DOING = 1, /* "[DAEMON] pass_signal:%d doing ..." */
    LINE_PASS_CHILD = 2  /* "[DAEMON] pass_signal: %d to child" */
};

struct HandlerLine {
    int kind;
    int sig;
    int self;
    int monitor;
    int sender;
    int count;
    int running;
};

const unsigned kHandlerRing = 16;
HandlerLine g_lines[kHandlerRing];
std::atomic<unsigned> g_lines_head{0};
std::atomic<unsigned> g_lines_tail{0};

void ParkLine(int kind, int sig, int sender)
{
    unsigned head = g_lines_head.load(std::memory_order_relaxed);
    if (head - g_lines_tail.load(std::memory_order_acquire) >= kHandlerRing)
        return; /* full: the line is lost, the signal's effect is not */
    HandlerLine &l = g_lines[head % kHandlerRing];
    l.kind = kind;
    l.sig = sig;
    l.self = static_cast<int>(getpid());
    l.monitor = g_zv_monitor_pid.load();
    l.sender = sender;
    l.count = g_zv_sigterm_count.load();
    l.running = g_zv_running.load();
    g_lines_head.store(head + 1, std::memory_order_release);
}

/* Writes the parked lines; the monitor's thread only. */
void DrainHandlerLines()
{
    unsigned tail = g_lines_tail.load(std::memory_order_relaxed);
    while (tail != g_lines_head.load(std::memory_order_acquire)) {
        HandlerLine l = g_lines[tail % kHandlerRing];
        g_lines_tail.store(++tail, std::memory_order_release);
        switch (l.kind) {
        case LINE_TERM:
            ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] signal:%d doing %X/%X/%X time:%d is_running:%d",
                    l.sig, l.self, l.monitor, l.sender, l.count, l.running);
            break;
        case LINE_PASS_DOING:
            ZV_MLOG(KESP_LOG_WARNING, "[DAEMON] pass_signal:%d doing %X/%X/%X is_running:%d",
                    l.sig, l.self, l.monitor, l.sender, l.running);
            break;
        default:
            ZV_MLOG(KESP_LOG_WARNING, "[DAEMON] pass_signal: %d to child", l.sig);
            break;
        }
    }
}

/* ---- signal handlers of the monitor ---- */

void pass_term_signal(int sig, siginfo_t *info, void *context)
{
    (void)context;
    int saved = errno;
    int sender = info != nullptr ? static_cast<int>(info->si_pid) : 0;
    if (sender != g_zv_monitor_pid.load()) { /* not our own forwarded signal */
        g_zv_sigterm_count.fetch_add(1);
        g_zv_running = 0;
        ParkLine(LINE_TERM, sig, sender);
        kill(0, SIGTERM);
    }
    errno = saved;
}

void pass_signal(int sig, siginfo_t *info, void *context)
{
    (void)context;
    int saved = errno;
    int sender = info != nullptr ? static_cast<int>(info->si_pid) : 0;
    ParkLine(LINE_PASS_DOING, sig, sender);
    if (sender != g_zv_monitor_pid.load()) {
        ParkLine(LINE_PASS_CHILD, sig, sender);
        kill(0, sig);
    }
    errno = saved;
}

void daemon_handle_signal()
{
    struct Install {
        int sig;
        void (*handler)(int, siginfo_t *, void *);
    } const installs[] = {
        {SIGTERM, pass_term_signal},
        {SIGUSR1, pass_signal},
        {SIGUSR2, pass_signal},
    };
    for (const Install &in : installs) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = in.handler;
        sa.sa_flags = SA_SIGINFO;
        /* The handlers do not nest: each keeps all three monitor signals out. */
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGTERM);
        sigaddset(&sa.sa_mask, SIGUSR1);
        sigaddset(&sa.sa_mask, SIGUSR2);
        if (sigaction(in.sig, &sa, nullptr) != 0) {
            ZV_MLOG(KESP_LOG_ERR, "sigaction() %s  ", strerror(errno));
            exit(0);
        }
    }

    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        ZV_MLOG(KESP_LOG_ERR, "sigprocmask() %s  ", strerror(errno));
        exit(0);
    }
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    if (sigprocmask(SIG_UNBLOCK, &set, &old) != 0) {
        ZV_MLOG(KESP_LOG_ERR, "sigprocmask() %s  ", strerror(errno));
        exit(0);
    }
    struct Report {
        int sig;
        const char *blocked;
        const char *unblocked;
    } const reports[] = {
        {SIGCHLD, "SIGCHLD is BLOCK.", "SIGCHLD is NOT BLOCK."},
        {SIGTERM, "SIGTERM is BLOCK.", "SIGTERM is NOT BLOCK."},
        {SIGINT, "SIGINT is BLOCK.", "SIGINT is NOT BLOCK."},
        {SIGUSR1, "SIGUSR1 is BLOCK.", "SIGUSR1 is NOT BLOCK."},
        {SIGUSR2, "SIGUSR2 is BLOCK.", "SIGUSR2 is NOT BLOCK."},
    };
    for (const Report &r : reports)
        ZV_MLOG(KESP_LOG_WARNING, "%s", sigismember(&old, r.sig) == 1 ? r.blocked : r.unblocked);
}

/* ---- helpers ---- */

void CloseInheritedDescriptors()
{
    if (close_range(3, ~0U, 0) == 0)
        return;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0)
        limit = 1024;
    for (long fd = 3; fd < limit; ++fd)
        close(static_cast<int>(fd));
}

void SetMonitorLogFile()
{
    g_free(kesp_watchdog_log_path);
    std::string path = KESPPrefix::GetInstance()->GetLogFile(kesp_log_path);
    kesp_watchdog_log_path = g_strdup(path.c_str());
}

void ForgetMonitorLogFile()
{
    g_free(kesp_watchdog_log_path);
    kesp_watchdog_log_path = nullptr;
}

/* The clean-up script, run through the shell before every start of a worker. */
void RunCleanupScript()
{
    KESPPrefix *prefix = KESPPrefix::GetInstance();
    std::string dir = prefix->GetBinDir();
    std::string name = prefix->GetProcessName() + kCleanupSuffix;
    char command[kCleanupCmdBuffer];
    const char *const no_args[] = {nullptr};
    if (kesp_gen_cmdline(command, sizeof command, dir.c_str(), name.c_str(), no_args,
                         kCleanupTail) != 0)
        return; /* too long for the buffer: not run */
    fflush(nullptr);
    /* The script's result does not matter; a missing script only makes the shell
     * complain to the null device. */
    int rc = system(command);
    (void)rc;
}

/* ---- the ready pipe: how the starting process learns that the monitor stands ----
 * The monitor sends one byte kReadyByte once its states are set up and its pid file is
 * claimed; a monitor that cannot start sends instead a line that says why, or nothing
 * (the pipe's end). */

const char kReadyByte = 'R';
const size_t kReadyReasonMax = 512;
int g_ready_fd = -1; /* the monitor's end of the pipe, until it has said */

/* The monitor's word to the starting process; the pipe's end is closed after it. */
void TellStarter(const char *text, size_t len)
{
    if (g_ready_fd < 0)
        return;
    ssize_t n;
    do {
        n = write(g_ready_fd, text, len);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(len))
        ZV_MLOG(KESP_LOG_ERR, "[DAEMON] telling the starting process failed: %s", strerror(errno));
    close(g_ready_fd);
    g_ready_fd = -1;
}

void TellStarterWhy(const std::string &reason) { TellStarter(reason.data(), reason.size()); }

/* Reads the ready pipe to its end: true with the ready byte; false otherwise, with what
 * the monitor said of its failure (empty when it said nothing). */
bool zv_wait_ready(int fd, std::string &reason)
{
    char buffer[kReadyReasonMax];
    std::string said;
    while (said.size() < kReadyReasonMax) {
        ssize_t n = read(fd, buffer, sizeof buffer - said.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        said.append(buffer, static_cast<size_t>(n));
        if (said[0] == kReadyByte)
            break;
    }
    close(fd);
    if (!said.empty() && said[0] == kReadyByte)
        return true;
    reason = said;
    return false;
}

/* The starting process's words on a monitor that did not start: why (when the monitor
 * said), and the log that holds its lines, or why no line could be written there. */
[[noreturn]] void StartFailed(const std::string &reason)
{
    int logged = ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] (1) the monitor did not start, exit.");
    const char *log = kesp_watchdog_log_path != nullptr ? kesp_watchdog_log_path : "";
    std::string words = "zv_am: the monitor did not start";
    if (!reason.empty())
        words += ": " + reason;
    if (logged == 0)
        words += std::string(reason.empty() ? ", see " : "; see ") + log;
    else if (logged > 0)
        words += std::string("; its log ") + log + " could not be opened: " +
                 kesp_file_strerror(logged);
    else
        words += std::string("; its log ") + log + " is off (debug level " +
                 std::to_string(g_zv_debug_level.load()) + ")";
    fprintf(stderr, "%s\n", words.c_str());
    ForgetMonitorLogFile();
    exit(1);
}

[[noreturn]] void MonitorEnd()
{
    DrainHandlerLines();
    int self = static_cast<int>(getpid());
    ZV_MLOG(KESP_LOG_CRIT, "Monitor process %d(%X) end.", self, self);
    KESPStates::GetInstance()->DeinitStates();
    fini_pidfile();
    ForgetMonitorLogFile();
    exit(0);
}

/* The first child's end when the monitor cannot stand: it claimed no pid file and holds
 * no states. */
[[noreturn]] void MonitorNotStarted()
{
    int self = static_cast<int>(getpid());
    ZV_MLOG(KESP_LOG_CRIT, "Monitor process %d(%X) end.", self, self);
    ForgetMonitorLogFile();
    exit(0);
}

/* Sleeps delay_ms unless the running flag is cleared meanwhile. */
void RestartDelay(int64_t delay_ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(delay_ms / 1000);
    deadline.tv_nsec += static_cast<long>((delay_ms % 1000) * 1000000);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (g_zv_running.load() == 1) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        DrainHandlerLines();
        if (rc != EINTR)
            break;
    }
}

[[noreturn]] void EndBecauseRunning(const std::string &path)
{
    ZV_MLOG(KESP_LOG_CRIT, "Application %.128s exit!", g_get_prgname());
    TellStarterWhy("another zv_am daemon runs (pid file " + path + ")");
    ForgetMonitorLogFile();
    exit(1);
}

/* The pid-file claim of the monitor. A monitor without its pid file does not start: the
 * start's wait, stop scripts and a later start find a daemon by that file, and would take
 * one that runs for none. */
void init_pidfile()
{
    KESPPrefix *prefix = KESPPrefix::GetInstance();
    g_set_prgname(prefix->GetProcessName().c_str());
    std::string path = prefix->GetPidFile();
    std::string why;
    switch (zv_claim_pidfile(path.c_str(), getpid(), prefix->GetAMCmdLine().c_str(), &why)) {
    case ZV_PID_CLAIMED:
        return;
    case ZV_PID_RUNNING:
        EndBecauseRunning(path);
    case ZV_PID_UNWRITTEN:
        TellStarterWhy("its pid file " + path + " could not be written: " + why);
        MonitorEnd(); /* nothing forked yet: no worker is left behind */
    }
}

/* Writes the parked lines, then ends the monitor when the running flag was cleared. */
void EndUnlessRunning()
{
    DrainHandlerLines();
    if (g_zv_running.load() != 1)
        MonitorEnd();
}

/* Ends the monitor after too many recent starts, else waits the delay they cost. */
void ApplyRestartPolicy(const ZvRestartRing &ring, int64_t now)
{
    int count = ring.CountRecent(now);
    if (zv_restart_too_many(count)) {
        ZV_MLOG(KESP_LOG_CRIT,
                "[DAEMON] Too many restarts in too short of a time, exiting (%d restarts "
                "in less than %d seconds)",
                count, static_cast<int>(kZvRestartWindowSec));
        fini_pidfile();
        MonitorEnd();
    }
    if (count > 0) {
        int64_t delay = zv_restart_delay_ms(count);
        ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] Delaying %dms before restart %d",
                static_cast<int>(delay), count);
        RestartDelay(delay);
    }
}

/* The signals the monitor passes on to its process group. */
void PassedSignals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGUSR1);
    sigaddset(set, SIGUSR2);
}

/* First steps in a new worker: the passed signals stay blocked until its main loop,
 * and what belongs to the monitor (its log, its parked lines) is dropped. */
void EnterWorker(bool blocked, const sigset_t &passed)
{
    if (!blocked)
        sigprocmask(SIG_BLOCK, &passed, nullptr);
    ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] fork child process %X:%X:%X is_running:%d",
            static_cast<int>(getpid()), static_cast<int>(getppid()), g_zv_monitor_pid.load(),
            g_zv_running.load());
    ForgetMonitorLogFile();
    g_lines_tail.store(g_lines_head.load());
}

/* Forks a worker: 0 in the worker (after EnterWorker), its pid in the monitor. A
 * failed fork ends the monitor. */
pid_t ForkWorker()
{
    ZV_MLOG(KESP_LOG_NOTICE, "[DAEMON] fork child is doing (%d)", g_zv_running.load());
    fflush(nullptr);
    /* The worker takes its own handlers at start-up; until then a SIGTERM must not
     * run the monitor's handler in it (that handler ignores the monitor's own
     * forwarded SIGTERM, which the new worker would so lose), so these are blocked
     * across the fork: the worker keeps them blocked, the monitor takes what came
     * meanwhile once the fork has returned, and its forwarded SIGTERM then waits in
     * the worker until the worker's main loop unblocks it. */
    sigset_t passed, before_fork;
    PassedSignals(&passed);
    bool blocked = sigprocmask(SIG_BLOCK, &passed, &before_fork) == 0;
    pid_t child = fork();
    int fork_errno = errno;
    if (child != 0 && blocked)
        sigprocmask(SIG_SETMASK, &before_fork, nullptr);
    if (child < 0) {
        ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] Unable to fork child %s", strerror(fork_errno));
        fini_pidfile();
        MonitorEnd();
    }
    if (child == 0) {
        EnterWorker(blocked, passed);
        return 0;
    }
    ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] Monitor process %X:%X:%X is_running:%d",
            static_cast<int>(getpid()), static_cast<int>(getppid()), g_zv_monitor_pid.load(),
            g_zv_running.load());
    return child;
}

/* Waits for the worker to end: true with its wait status, false when the monitor was
 * asked three times to stop before it ended. A failed wait ends the monitor. */
bool WaitForWorker(pid_t child, int *status)
{
    while (true) {
        DrainHandlerLines();
        if (g_zv_sigterm_count.load() > 2)
            return false; /* asked three times: stop waiting */
        pid_t r = waitpid(child, status, 0);
        if (r == child)
            return true;
        if (r < 0 && errno == EINTR) {
            DrainHandlerLines();
            ZV_MLOG(KESP_LOG_WARNING, "[DAEMON] Waiting for child process interrupted - Try again");
            continue;
        }
        ZV_MLOG(KESP_LOG_CRIT, "Error waiting for child process %s", strerror(errno));
        fini_pidfile();
        MonitorEnd();
    }
}

/* Says how the worker ended; ends the monitor unless the worker is to be started
 * again (a signal other than SIGKILL, or an exit with a restart reason). */
void HandleWorkerEnd(int status)
{
    ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] Child process exited with status %d", status);
    switch (zv_classify_worker_end(status)) {
    case ZV_WORKER_EXITED: {
        uint32_t reason = KESPStates::GetInstance()->GetAndClearRestartReason();
        if (reason == 0)
            MonitorEnd();
        ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] Restart child process due to %s detected",
                zv_restart_reason_text(reason));
        break;
    }
    case ZV_WORKER_FORCE_KILLED:
        ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] Child process terminated by force kill");
        MonitorEnd();
    case ZV_WORKER_SIGNALED:
        ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] Child process terminated by signal: %d",
                WTERMSIG(status));
        break;
    }
}

/* The restart loop; returns only in a new worker. */
int RestartLoop()
{
    ZvRestartRing ring;
    int trashing = 0;
    while (true) {
        EndUnlessRunning();
        ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] do restart trashing control %d.", trashing++);
        RunCleanupScript();
        int64_t now = static_cast<int64_t>(time(nullptr));
        ApplyRestartPolicy(ring, now);
        /* A SIGTERM during the clean-up script or the delay ends the monitor here. */
        EndUnlessRunning();
        pid_t child = ForkWorker();
        if (child == 0)
            return 0;
        int status = 0;
        if (WaitForWorker(child, &status))
            HandleWorkerEnd(status);
        ring.Record(now);
    }
}

}  // namespace

/* ---- restart policy ---- */

int ZvRestartRing::CountRecent(int64_t now) const
{
    int count = 0;
    for (int64_t start : starts)
        if (start > now - kZvRestartWindowSec)
            ++count;
    return count;
}

void ZvRestartRing::Record(int64_t now)
{
    starts[next] = now;
    next = (next + 1) % kZvRestartRingSize;
}

int64_t zv_restart_delay_ms(int count)
{
    if (count <= 0)
        return 0;
    int64_t delay = kZvRestartBaseDelayMs;
    for (int i = 1; i < count && delay < kZvRestartMaxDelayMs; ++i)
        delay *= 2;
    return delay < kZvRestartMaxDelayMs ? delay : kZvRestartMaxDelayMs;
}

bool zv_restart_too_many(int count)
{
    return count >= kZvRestartRingSize;
}

ZvWorkerEnd zv_classify_worker_end(int status)
{
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGKILL ? ZV_WORKER_FORCE_KILLED : ZV_WORKER_SIGNALED;
    return ZV_WORKER_EXITED;
}

const char *zv_restart_reason_text(uint32_t reason)
{
    if (reason < KESP_RESTART_REASON_COUNT)
        return kesp_restart_reason_string[reason];
    return "Unknown reason";
}

/* ---- entry ---- */

int do_daemon(const char *work_dir)
{
    kesp_is_daemon = 1;
    CloseInheritedDescriptors();
    bool in_work_dir = chdir(work_dir) == 0;
    if (!in_work_dir)
        fprintf(stderr, "chdir(%s) failed: %s\n", work_dir, strerror(errno));
    SetMonitorLogFile();
    ZV_MLOG(KESP_LOG_CRIT, "[DAEMON] do_daemon is doing %s", kesp_watchdog_log_path);

    KESPPrefix *prefix = KESPPrefix::GetInstance();
    if (zv_check_pidfile(prefix->GetPidFile().c_str(), prefix->GetProcessName().c_str(),
                         prefix->GetAMCmdLine().c_str()))
        return 1;
    /* A worker started alone (-n) writes no pid file; its lock of the working folder
     * says that it runs. The lock taken here stays with the monitor and its workers. */
    if (zv_lock_work_dir(in_work_dir ? "." : work_dir) == ZV_WORK_DIR_HELD) {
        ZV_MLOG(KESP_LOG_CRIT, "Error: working folder %s in use, %s is probably already running.",
                work_dir, prefix->GetProcessName().c_str());
        fprintf(stderr, "zv_am: not started: another zv_am runs on the working folder %s\n",
                work_dir);
        return 1;
    }

    /* The starting process reports success only once the monitor stands: its states
     * set up and its pid file claimed (ready pipe, above). */
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        ZV_MLOG(KESP_LOG_ERR, "[DAEMON] pipe failed: %s", strerror(errno));
        return 1;
    }
    ZV_MLOG(KESP_LOG_NOTICE, "[DAEMON] First fork()");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        ZV_MLOG(KESP_LOG_ERR, "[DAEMON] (1) pid <0 Unable to fork: %s", strerror(err));
        StartFailed(std::string("it could not be forked: ") + strerror(err));
    }
    if (pid > 0) {
        close(ready[1]);
        std::string reason;
        if (!zv_wait_ready(ready[0], reason))
            StartFailed(reason);
        ZV_MLOG(KESP_LOG_NOTICE,
                "[DAEMON] (1) We're the parent - exit and let the child keep chugging.");
        exit(0);
    }
    close(ready[0]);
    g_ready_fd = ready[1];

    if (setsid() < 0)
        ZV_MLOG(KESP_LOG_ERR, "[DAEMON] setsid failed: %s", strerror(errno));
    if (chdir(work_dir) != 0)
        ZV_MLOG(KESP_LOG_ERR, "[DAEMON] chdir(%s) failed: %s", work_dir, strerror(errno));
    KESPStates *states = KESPStates::GetInstance();
    states->SetProcessType(KESPStates::PROCESS_TYPE_MONITOR);
    states->SetWorkingFolder(work_dir);
    if (!states->InitStates()) {
        int err = errno;
        TellStarterWhy("its state file " + prefix->GetUnixSHMPath() +
                       " could not be set up: " + kesp_file_strerror(err));
        MonitorNotStarted();
    }

    ZV_MLOG(KESP_LOG_NOTICE, "[DAEMON] Second fork()");
    fflush(nullptr);
    pid = fork();
    if (pid < 0) {
        ZV_MLOG(KESP_LOG_ERR, "[DAEMON] (1) pid <0 Unable to fork: %s", strerror(errno));
        MonitorEnd();
    }
    if (pid > 0) {
        ZV_MLOG(KESP_LOG_NOTICE,
                "[DAEMON] (2) We're the parent - exit and let the child keep chugging.");
        exit(0);
    }

    g_zv_monitor_pid = static_cast<int>(getpid());
    daemon_handle_signal();
    if (freopen("/dev/null", "r", stdin) == nullptr ||
        freopen("/dev/null", "w", stdout) == nullptr ||
        freopen("/dev/null", "w", stderr) == nullptr)
        ZV_MLOG(KESP_LOG_ERR, "[DAEMON] reopen of the standard streams failed: %s",
                strerror(errno));
    init_pidfile();
    TellStarter(&kReadyByte, 1);
    return RestartLoop();
}
