/* Stop requests of a running agent: the SIGTERM watcher thread, the stop flag and the
 * Lua count hook (see zva_stop.h).
 *
 * The flag is an atomic read by the hook every kHookCount Lua instructions; the
 * background script thread sleeps on a condition until it is set. A script that waits
 * in short calls runs only a few instructions between them, too few for a look of that
 * period: the stop therefore makes the hook of the script's state look at its next
 * instruction. The watcher cannot change that state itself (lua_sethook from another
 * thread races with the script thread's own changes of the state's call frames); it
 * sends the nudge signal (SIGRTMIN + kNudgeOffset) to the script thread, whose handler
 * does it, as lua_sethook allows in a signal handler of the thread that runs the state
 * (Lua's own interpreter stops a script at SIGINT so). A call of the script that waited
 * for a command does the same for the coroutine that made it when it returns. The
 * watcher is a
 * detached plain pthread that touches nothing of the process (wx, the log, objects)
 * before a SIGTERM came, so an exit() at any time cannot pull state from under it;
 * its messages reach the agent log straight, and only until the process starts to
 * end (AgentStopBeforeExit). After the first SIGTERM it waits with sigtimedwait for
 * a second one or the end of the grace period and then ends the process with _exit,
 * which needs nothing from the other threads. In the foreground, where the agent
 * adopts the processes its script leaves behind (zva_platform.h), the watcher also
 * reaps those that ended, every kReapPeriodMs while it waits. */
#include "zva_stop.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <lua.hpp>

#include <wx/log.h>

#include "zva_core/log2disk.h"
#include "zva_platform.h"

namespace {

/* Lua instructions between two looks at the flag: cheap, and a busy loop notices a
 * stop within microseconds. */
const int kHookCount = 1000;

/* The signal that makes the script thread's hook look at the next instruction once a
 * stop came (an offset from SIGRTMIN: the thread-delete signal of the agent's threads
 * is SIGRTMIN + 3). Installed with SA_RESTART: the call it lands in goes on. */
const int kNudgeOffset = 4;

/* How often the watcher of a foreground agent reaps the processes it adopted: an
 * ended one is taken after one to two periods. */
const long kReapPeriodMs = 1000;
const struct timespec kReapPeriod = {kReapPeriodMs / 1000, (kReapPeriodMs % 1000) * 1000000L};

std::atomic<bool> g_stop{false};
std::atomic<bool> g_shutdownPhase{false};
std::atomic<bool> g_stopRaised{false};
std::atomic<bool> g_forcedEnd{false};
/* os.exit of the script: requested, with its code and whether to close the state. */
std::atomic<bool> g_exitRequested{false};
std::atomic<int> g_exitCode{0};
std::atomic<bool> g_exitClose{false};

/* The script's Lua state and the thread that runs it, from AgentStopInstallHook until
 * AgentStopRemoveHook; the nudge goes to that thread only while they are set, under
 * the lock (the thread cannot be joined meanwhile: it clears them first). */
pthread_mutex_t g_scriptLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<lua_State *> g_scriptState{nullptr};
pthread_t g_scriptThread;  /* guarded by g_scriptLock */
int g_nudgeSignal = 0;     /* guarded by g_scriptLock; 0 until its handler is set */

/* The worker's supervisor and its pid file, set once before the script thread and the
 * watcher's forced end can read them (a fixed buffer: the forced end allocates
 * nothing). */
std::atomic<pid_t> g_supervisor{0};
char g_pidFile[PATH_MAX];
/* The stop flag's condition, for the background script thread's wait. Plain pthread
 * objects with no destructor: the watcher may still signal it while the worker's
 * exit() runs the static destructors (a std::condition_variable was destroyed under
 * the watcher's broadcast). */
pthread_mutex_t g_stopLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_stopped = PTHREAD_COND_INITIALIZER;

/* The watcher's log target: the agent log, written at once (wx would keep a message
 * of a thread other than its main one until the main thread flushes it). */
class WatcherLogForwarder : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info) override
    {
        ZvaCore::CLog2Disk *log = ZvaCore::CLog2Disk::Current();
        if (log != nullptr)
            log->Write(level, msg, info);
        else
            fprintf(stderr, "%s\n", msg.utf8_str().data());
    }
};

/* The watcher logs only under this lock and only while the process is not ending:
 * exit() destroys wx's and the log's static state, and a message logged from here
 * at the same time would use it after it is gone. A plain pthread mutex has no
 * destructor that exit() could run. */
pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER;
bool g_exiting = false; /* guarded by g_logLock */

struct WatcherLog {
    WatcherLog() { pthread_mutex_lock(&g_logLock); }
    ~WatcherLog() { pthread_mutex_unlock(&g_logLock); }
    bool Allowed() const { return !g_exiting; }
};

/* Makes the watcher's messages reach the agent log; called under g_logLock. */
void ForwardWatcherLog()
{
    static WatcherLogForwarder *forwarder = nullptr;
    if (forwarder != nullptr || ZvaCore::CLog2Disk::Current() == nullptr)
        return;
    forwarder = new WatcherLogForwarder; /* lives as long as the thread: never freed */
    wxLog::SetThreadActiveTarget(forwarder);
}

void BeforeExit()
{
    pthread_mutex_lock(&g_logLock);
    g_exiting = true;
    pthread_mutex_unlock(&g_logLock);
}

/* Waits for a signal of set, as sigwait does (0, or the error); an agent that adopts
 * orphans reaps them meanwhile. */
int WaitReaping(const sigset_t *set, int *sig)
{
    if (!AgentPlatformAdoptsOrphans())
        return sigwait(set, sig);
    for (;;) {
        const int got = sigtimedwait(set, nullptr, &kReapPeriod);
        if (got > 0) {
            *sig = got;
            return 0;
        }
        if (errno != EAGAIN)
            return errno;
        AgentPlatformReapOrphans();
    }
}

/* The watcher: a plain thread that touches nothing exit() destroys (no wx, no log,
 * no object) until a SIGTERM came. */
void *StopWatcher(void *arg)
{
    const long graceMs = reinterpret_cast<long>(arg);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int sig = 0;
    int rc;
    while ((rc = WaitReaping(&term, &sig)) != 0) {
        if (rc != EINTR) {
            WatcherLog guard;
            if (guard.Allowed()) {
                ForwardWatcherLog();
                errno = rc;
                wxLogSysError("sigwait");
            }
            return nullptr;
        }
    }
    {
        WatcherLog guard;
        if (guard.Allowed()) {
            ForwardWatcherLog();
            wxLogWarning("sigwait(): caught signal %d", sig);
        }
    }
    AgentStopRequest();

    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += graceMs / 1000;
    end.tv_nsec += (graceMs % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000L;
    }
    for (;;) {
        struct timespec now, left;
        clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = end.tv_sec - now.tv_sec;
        left.tv_nsec = end.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            left.tv_sec--;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) {
            WatcherLog guard;
            if (guard.Allowed())
                wxLogError("The agent did not stop within %ld ms of SIGTERM, ending it", graceMs);
            break;
        }
        const bool reaping = AgentPlatformAdoptsOrphans();
        if (reaping && (left.tv_sec > kReapPeriod.tv_sec ||
                        (left.tv_sec == kReapPeriod.tv_sec && left.tv_nsec > kReapPeriod.tv_nsec)))
            left = kReapPeriod;
        if (sigtimedwait(&term, nullptr, &left) == SIGTERM) {
            WatcherLog guard;
            if (guard.Allowed())
                wxLogError("Second SIGTERM while stopping, ending the agent");
            break;
        }
        int err = errno;
        if (err == EAGAIN && reaping)
            AgentPlatformReapOrphans();
        if (err != EAGAIN && err != EINTR) {
            WatcherLog guard;
            if (guard.Allowed()) {
                errno = err;
                wxLogSysError("sigtimedwait");
            }
            break;
        }
    }
    /* The script's child processes go with it: a command it waits for (a sleep, a
     * hung tool) would run on alone under PID 1. The script, whose wait for such a
     * command ends with it, runs no further than the hook's next look. A background
     * worker ends all of its session but the supervisor: a job the script left
     * running in the background has another parent by now. In the foreground that
     * parent is the agent, which adopted the job, so the walk along parent links
     * reaches it. */
    g_forcedEnd.store(true);
    {
        /* Held from the signal to the line: a script whose command this ends may
         * otherwise reach exit() first, and the line would be lost. */
        WatcherLog guard;
        const pid_t supervisor = g_supervisor.load();
        int ended = supervisor > 0 ? AgentPlatformSignalSession(SIGKILL, supervisor)
                                   : AgentPlatformSignalDescendants(SIGKILL);
        if (ended > 0 && guard.Allowed())
            wxLogError("Ended %d child process(es) of the agent with it", ended);
    }
    AgentStopRemoveOrphanedPidFile();
    _exit(kAgentStopForcedExit);
}

/* The pid in the file (0 when none can be read); no allocation. */
pid_t PidInFile(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    long pid = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
        pid = pid * 10 + (buf[i] - '0');
    return pid > 0 && pid < INT_MAX ? static_cast<pid_t>(pid) : 0;
}

/* A stop the script has not seen yet: asked for, and not in its shutdown phase. */
bool StopPending()
{
    return g_stop.load(std::memory_order_relaxed) && !g_shutdownPhase.load(std::memory_order_relaxed);
}

void StopHook(lua_State *L, lua_Debug *)
{
    if (g_exitRequested.load(std::memory_order_relaxed)) {
        /* Every coroutine carries this hook (a new one takes its creator's), but only
         * the thread that asked to exit and the main thread look at every instruction:
         * any other one is switched to that here, at its first look after the
         * request. A coroutine that catches the error in a loop (pcall of a long
         * call) would otherwise run on, caught again at every look. */
        if (lua_gethookcount(L) != 1)
            lua_sethook(L, StopHook, LUA_MASKCOUNT, 1);
        luaL_error(L, "exit requested");
    }
    if (g_forcedEnd.load(std::memory_order_relaxed) ||
        (g_stop.load(std::memory_order_relaxed) && !g_shutdownPhase.load(std::memory_order_relaxed))) {
        g_stopRaised.store(true);
        luaL_error(L, "stop requested");
    }
    /* The stop's look at every instruction (NudgeScript) is done with once the shutdown
     * method runs, which goes on at the usual period. */
    if (g_stop.load(std::memory_order_relaxed) && lua_gethookcount(L) != kHookCount)
        lua_sethook(L, StopHook, LUA_MASKCOUNT, kHookCount);
}

/* On the script thread, at the nudge: its state's hook looks at the next instruction. */
void NudgeHandler(int)
{
    const int saved = errno;
    lua_State *L = g_scriptState.load();
    if (L != nullptr)
        lua_sethook(L, StopHook, LUA_MASKCOUNT, 1);
    errno = saved;
}

/* Sends the nudge to the script thread, while there is one. */
void NudgeScript()
{
    pthread_mutex_lock(&g_scriptLock);
    if (g_scriptState.load() != nullptr && g_nudgeSignal != 0)
        pthread_kill(g_scriptThread, g_nudgeSignal);
    pthread_mutex_unlock(&g_scriptLock);
}

} // namespace

bool AgentStopWatcherStart(long graceMs)
{
    static bool started = false;
    if (started)
        return true;
    long grace = graceMs > 0 ? graceMs : kAgentStopGraceMs;
    pthread_attr_t attr;
    pthread_t thread;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        rc = pthread_create(&thread, &attr, StopWatcher, reinterpret_cast<void *>(grace));
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        errno = rc;
        wxLogSysError("Unable to start the SIGTERM watcher");
        return false;
    }
    pthread_setname_np(thread, "CStopWatcher");
    /* Also for an exit() from anywhere else: atexit handlers run before the static
     * destructors of objects made before this call (the log, wx's start-up state);
     * objects made later are covered by AgentStopBeforeExit. */
    atexit(BeforeExit);
    started = true;
    return true;
}

void AgentStopBeforeExit() { BeforeExit(); }

bool AgentStopRequested() { return g_stop.load(); }

void AgentStopRequest()
{
    pthread_mutex_lock(&g_stopLock);
    g_stop.store(true);
    pthread_cond_broadcast(&g_stopped);
    pthread_mutex_unlock(&g_stopLock);
    NudgeScript();
}

void AgentStopWait()
{
    pthread_mutex_lock(&g_stopLock);
    while (!g_stop.load())
        pthread_cond_wait(&g_stopped, &g_stopLock);
    pthread_mutex_unlock(&g_stopLock);
}

void AgentStopInstallHook(lua_State *L)
{
    lua_sethook(L, StopHook, LUA_MASKCOUNT, kHookCount);
    pthread_mutex_lock(&g_scriptLock);
    if (g_nudgeSignal == 0) {
        const int sig = SIGRTMIN + kNudgeOffset;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = NudgeHandler;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        if (sigaction(sig, &sa, nullptr) == 0)
            g_nudgeSignal = sig;
        else
            wxLogSysError("Unable to set the handler of signal %d: a stop reaches the script at the hook's "
                          "period only",
                          sig);
    }
    g_scriptThread = pthread_self();
    g_scriptState.store(L);
    pthread_mutex_unlock(&g_scriptLock);
    /* A stop that came before the state was known got no nudge. */
    if (StopPending())
        lua_sethook(L, StopHook, LUA_MASKCOUNT, 1);
}

void AgentStopRemoveHook()
{
    pthread_mutex_lock(&g_scriptLock);
    g_scriptState.store(nullptr);
    pthread_mutex_unlock(&g_scriptLock);
}

void AgentStopAfterWait(lua_State *L)
{
    if (StopPending())
        lua_sethook(L, StopHook, LUA_MASKCOUNT, 1);
}

void AgentStopShutdownPhase(bool on) { g_shutdownPhase.store(on); }

void AgentStopRequestExit(lua_State *L, int code, bool close)
{
    if (!g_exitRequested.load()) {
        g_exitCode.store(code);
        g_exitClose.store(close);
        g_exitRequested.store(true);
    }
    /* Every instruction from now on, in the calling thread (a coroutine, maybe) and
     * in the main thread it returns to; every other coroutine is switched to that by
     * the hook itself, at its next look (StopHook). */
    lua_sethook(L, StopHook, LUA_MASKCOUNT, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State *main = lua_tothread(L, -1);
    lua_pop(L, 1);
    if (main != nullptr && main != L)
        lua_sethook(main, StopHook, LUA_MASKCOUNT, 1);
}

bool AgentStopExitRequested(int *code, bool *close)
{
    if (!g_exitRequested.load())
        return false;
    if (code != nullptr)
        *code = g_exitCode.load();
    if (close != nullptr)
        *close = g_exitClose.load();
    return true;
}

bool AgentStopTakeRaised() { return g_stopRaised.exchange(false); }

bool AgentStopForcedEnd() { return g_forcedEnd.load(); }

void AgentStopFollowSupervisor(pid_t supervisor, const std::string &pidFile)
{
    if (pidFile.size() >= sizeof(g_pidFile))
        return;
    memcpy(g_pidFile, pidFile.c_str(), pidFile.size() + 1);
    g_supervisor.store(supervisor);
}

pid_t AgentStopSupervisor() { return g_supervisor.load(); }

void AgentStopRemoveOrphanedPidFile()
{
    const pid_t supervisor = g_supervisor.load();
    if (supervisor <= 0 || getppid() == supervisor)
        return; /* no supervisor, or it is there and removes its file itself */
    if (PidInFile(g_pidFile) != supervisor)
        return; /* gone already, or a new supervisor's */
    if (unlink(g_pidFile) != 0)
        return;
    WatcherLog guard;
    if (guard.Allowed())
        wxLogWarning("The supervisor %d is gone: removed its pid file %s", static_cast<int>(supervisor), g_pidFile);
}
