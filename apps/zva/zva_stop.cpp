/* Stop requests of a running agent: the SIGTERM watcher thread, the stop flag and the
 * Lua count hook (see zva_stop.h).
 *
 * The flag is an atomic read by the hook every kHookCount Lua instructions; the
 * background script thread sleeps on a condition until it is set. The watcher is a
 * detached CRunnable (its messages reach the agent log straight); after the first
 * SIGTERM it waits with sigtimedwait for a second one or the end of the grace period
 * and then ends the process with _exit, which needs nothing from the other threads. */
#include "zva_stop.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <lua.hpp>

#include <wx/log.h>

#include "zva_core/runnable.h"

namespace {

/* Lua instructions between two looks at the flag: cheap, and a busy loop notices a
 * stop within microseconds. */
const int kHookCount = 1000;

std::atomic<bool> g_stop{false};
std::atomic<bool> g_shutdownPhase{false};
std::mutex g_mutex;
std::condition_variable g_stopped;

class CStopWatcher : public ZvaCore::CRunnable {
public:
    explicit CStopWatcher(long graceMs) : ZvaCore::CRunnable(true, -1, true), m_graceMs(graceMs) {}
    const char *GetThreadName() const override { return "CStopWatcher"; }
    int Run() override;

private:
    long m_graceMs;
};

int CStopWatcher::Run()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int sig = 0;
    int rc;
    while ((rc = sigwait(&term, &sig)) != 0) {
        if (rc != EINTR) {
            errno = rc;
            wxLogSysError("sigwait");
            return 1;
        }
    }
    wxLogWarning("sigwait(): caught signal %d", sig);
    AgentStopRequest();

    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += m_graceMs / 1000;
    end.tv_nsec += (m_graceMs % 1000) * 1000000L;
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
            wxLogError("The agent did not stop within %ld ms of SIGTERM, ending it", m_graceMs);
            break;
        }
        if (sigtimedwait(&term, nullptr, &left) == SIGTERM) {
            wxLogError("Second SIGTERM while stopping, ending the agent");
            break;
        }
        if (errno != EAGAIN && errno != EINTR) {
            wxLogSysError("sigtimedwait");
            break;
        }
    }
    _exit(kAgentStopForcedExit);
}

void StopHook(lua_State *L, lua_Debug *)
{
    if (g_stop.load(std::memory_order_relaxed) && !g_shutdownPhase.load(std::memory_order_relaxed))
        luaL_error(L, "stop requested");
}

} // namespace

bool AgentStopWatcherStart(long graceMs)
{
    CStopWatcher *watcher = new CStopWatcher(graceMs > 0 ? graceMs : kAgentStopGraceMs);
    if (watcher->start(0, true, 0))
        return true;
    wxLogError("Unable to start the SIGTERM watcher");
    delete watcher;
    return false;
}

bool AgentStopRequested() { return g_stop.load(); }

void AgentStopRequest()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stop.store(true);
    }
    g_stopped.notify_all();
}

void AgentStopWait()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_stopped.wait(lock, [] { return g_stop.load(); });
}

void AgentStopInstallHook(lua_State *L) { lua_sethook(L, StopHook, LUA_MASKCOUNT, kHookCount); }

void AgentStopShutdownPhase(bool on) { g_shutdownPhase.store(on); }
