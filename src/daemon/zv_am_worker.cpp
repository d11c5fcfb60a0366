/* Worker main loop, signals and shutdown.
 *
 * Signals: SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 are handled on the main thread (the
 * only one that unblocks them, after start-up), but their work allocates, sends events
 * and logs, which must not run inside a handler that may have interrupted the
 * allocator or a GLib lock. So the handler only writes the signal number into a pipe;
 * a signal thread reads it and does the work. When the pipe could not be made, SIGINT
 * and SIGTERM still clear the running flag directly. Crash signals close the hook
 * descriptors and abort; their logging is one async-signal-safe write. */
#include "zv_am_worker.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>
#include <openssl/crypto.h>

#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_states.h"
#include "kespcommon/kesp_stop_budget.h"
#include "kespcommon/kesp_stop_gate.h"
#include "kespcommon/module_mgr.h"
#include "kespcommon/scancache.h"
#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kesp_wxlog.h"
#include "zv_am_monitor.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

const int kExitSignals[] = {SIGINT, SIGTERM};
const int kCrashSignals[] = {SIGQUIT, SIGILL,  SIGFPE,  SIGSEGV, SIGBUS,
                             SIGSYS,  SIGTRAP, SIGXCPU, SIGXFSZ};

void CloseHookDescriptors()
{
    int *fds[] = {&kesp_rtscan_hook_fd, &kesp_bm_hook_fd, &kesp_fanotify_hook_fd};
    for (int *fd : fds) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

/* The handler of SIGINT, SIGTERM, SIGUSR1 and SIGUSR2. */
void QueueSignal(int sig)
{
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    if (g_signal_pipe[1] < 0 || write(g_signal_pipe[1], &byte, 1) != 1) {
        /* No way to the signal thread: an exit request still ends the loop. */
        if (sig == SIGINT || sig == SIGTERM)
            g_zv_running = 0;
    }
    errno = saved;
}

void *SignalThread(void *unused)
{
    (void)unused;
    while (true) {
        unsigned char byte;
        ssize_t n = read(g_signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            return nullptr;
        switch (byte) {
        case SIGINT:
        case SIGTERM:
            shutdown_process(byte);
            break;
        case SIGUSR1:
            inc_debug_level(byte);
            break;
        case SIGUSR2:
            dec_debug_level(byte);
            break;
        default:
            break;
        }
    }
}

bool MakeSignalPipe()
{
    if (g_signal_pipe[0] >= 0)
        return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    /* A full pipe drops the signal instead of blocking the handler. */
    int flags = fcntl(fds[1], F_GETFL);
    if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    g_signal_pipe[0] = fds[0];
    g_signal_pipe[1] = fds[1];
    return true;
}

}  // namespace

/* ---- events of the daemon program ---- */

int kesp_main_send_event(uint32_t type, uint32_t target, int sync)
{
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr)
        return -1;
    event->target_module_id = target;
    event->event_type = type;
    event->payload = nullptr;
    event->payload_size = 0;
    event->result = nullptr;
    event->result_size = 0;
    event->source_module_id = KESP_EVENT_MAIN;
    int rc = sync != 0 ? send_kesp_event_sync(event) : send_kesp_event_async(event);
    kesp_event_release(event);
    if (rc != 0)
        KESP_LOG(KESP_LOG_CRIT, "[MAIN] send event 0x%.08x to 0x%.08x failed: %d", type, target,
                 rc);
    else
        KESP_LOG(KESP_LOG_NOTICE, "[MAIN] send event 0x%.08x to 0x%.08x ok", type, target);
    return rc;
}

void zv_main_handle_event(struct _kesp_event *event)
{
    switch (event->event_type) {
    case KESP_EVENT_MAIN_RELOAD_MODULE: {
        KESP_LOG(KESP_LOG_NOTICE, "event is received. reload module\n");
        /* The module ID is the payload's first 4 bytes; a shorter payload names none. */
        if (event->payload == nullptr || event->payload_size < sizeof(uint32_t))
            break;
        uint32_t module_id;
        memcpy(&module_id, event->payload, sizeof module_id);
        /* Queued before the stop was asked, begun after it: not run, so that the exit
         * event queued behind it comes at once. */
        if (ModuleMgr::GetInstance()->Stopping()) {
            KESP_LOG(KESP_LOG_NOTICE,
                     "[MAIN] Reload of module ID (0x%08x) not run: the daemon is stopping",
                     module_id);
            break;
        }
        (void)ModuleMgr::GetInstance()->ReloadModule(module_id); /* reports its own failure */
        break;
    }
    case KESP_EVENT_MAIN_CHANGE_THREAD_POOL_MODE:
        g_zv_running = 0;
        if (KESPStates::GetInstance()->SetRestartReason(KESP_RESTART_REASON_CHANGE_THREAD_POOL))
            KESP_LOG(KESP_LOG_CRIT, "Change thread pool mode, exit application");
        else
            KESP_LOG(KESP_LOG_CRIT, "Set restart reason %d failed",
                     static_cast<int>(KESP_RESTART_REASON_CHANGE_THREAD_POOL));
        break;
    case KESP_EVENT_MAIN_EXIT:
        g_zv_running = 0;
        KESP_LOG(KESP_LOG_CRIT, "event is received. exit application");
        break;
    default:
        break;
    }
}

int main_runloop(struct _kesp_ctx *context)
{
    zv_install_wx_log();
    while (g_zv_running.load() != 0) {
        if (kesp_is_daemon == 1 && static_cast<int>(getppid()) != g_zv_monitor_pid.load()) {
            KESP_LOG(KESP_LOG_ERR, "ppid %X != %X exit, and pid %X break mainloop",
                     static_cast<int>(getppid()), g_zv_monitor_pid.load(),
                     static_cast<int>(getpid()));
            g_zv_running = 0;
            break;
        }
        gpointer item = g_async_queue_timeout_pop(context->core_queue,
                                                  static_cast<guint64>(kZvMainLoopWaitSec) *
                                                      G_USEC_PER_SEC);
        if (item != nullptr) {
            kesp_event *event = static_cast<kesp_event *>(item);
            zv_main_handle_event(event);
            kesp_event_release(event);
        }
        zv_flush_wx_log();
    }
    return 0;
}

namespace {
/* One whole second of the count-down. This thread unblocks what the main thread
 * unblocks, so a signal of the shutdown (a second SIGTERM, a SIGUSR1) may interrupt it
 * here: the sleep then goes on to its deadline instead of ending early. */
void CountdownSecond()
{
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
        sleep(1);
        return;
    }
    deadline.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
}  // namespace

void *main_exit(void *argument)
{
    (void)argument;
    int timeout = g_zv_exit_timeout.load();
    KESP_LOG(KESP_LOG_CRIT, "[MainExit] >> %s Countdown %d", "main_exit", timeout);
    for (int n = timeout; n >= 1; --n) {
        KESP_LOG(KESP_LOG_CRIT, "[MainExit] Countdown %d/%d seconds ...", n, timeout);
        CountdownSecond();
    }
    KESP_LOG(KESP_LOG_CRIT, "[MainExit] << %s", "main_exit");
    _exit(1);
}

namespace {
void OpensslCleanup()
{
    KESP_LOG(KESP_LOG_CRIT, "[OSSL] cleanup doing");
    OPENSSL_cleanup();
    KESP_LOG(KESP_LOG_CRIT, "[OSSL] cleanup done");
}
}  // namespace

int zv_worker_shutdown(void)
{
    pthread_t countdown;
    int rc = pthread_create(&countdown, nullptr, main_exit, nullptr);
    if (rc == 0) {
        pthread_detach(countdown);
        KESP_LOG(KESP_LOG_CRIT, "Create main_exit thread successfully");
    } else {
        KESP_LOG(KESP_LOG_ERR, "pthread_create main_exit failed: %s(%d)", strerror(rc), rc);
    }
    KESP_LOG(KESP_LOG_INFO, "wait child threads");
    ModuleMgr *modules = ModuleMgr::GetInstance();
    /* One stop budget for the stop and the release of every module, well inside the
     * count-down, so that the steps after them run. */
    kesp_stop_budget_begin();
    modules->StopAllModules();
    modules->ReleaseAllModules();
    kesp_stop_budget_end();
    FiniHCEngine();
    scancache_flush_all();
    KESPStates::GetInstance()->DeinitStates(); /* no scan cache may be touched after this */
    OpensslCleanup();
    zv_release_wx_log(); /* the modules that might log through wx are gone */
    /* A thread still inside a module that was stopped without it (its scan engine call
     * never came back) runs that module's code and may reach its static data: the
     * exit-time destructors must not run under it, so the process then ends here, with
     * the same status, once the log is written. */
    const int32_t left_behind = kesp_stop_gate_left_behind();
    const bool abandoned = modules->AnyAbandoned();
    if (left_behind > 0 || abandoned)
        KESP_LOG(KESP_LOG_CRIT,
                 "Threads are still inside stopped modules (workers left behind: %d, a module "
                 "left loaded with calls inside: %s): the process ends without its exit handlers",
                 left_behind, abandoned ? "yes" : "no");
    KESP_LOG(KESP_LOG_INFO, "end");
    kesp_log_fini();
    if (left_behind > 0 || abandoned) {
        fflush(nullptr);
        _exit(0);
    }
    return 0;
}

/* ---- signals ---- */

void shutdown_process(int sig)
{
    (void)sig;
    if (g_zv_running.load() == 0) {
        /* The main loop has ended or is ending: the request changes nothing, and an
         * event sent now could still be in a pool thread when the program returns
         * from main and the framework's exit-time destructors run. */
        KESP_LOG(KESP_LOG_INFO, "shutdown process");
        return;
    }
    /* Known to the module manager at once: a configuration waiting for its lock gives
     * up, and the reloads queued before the exit event are not run. */
    ModuleMgr::GetInstance()->AskStop();
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr)
        g_zv_running = 0; /* the loop ends after its current wait */
    /* Logged before the send: run on the main thread, the line always came before the
     * main loop could see the event, and so it does from the signal thread. */
    KESP_LOG(KESP_LOG_INFO, "shutdown process");
    if (event != nullptr) {
        event->target_module_id = KESP_EVENT_MAIN;
        event->event_type = KESP_EVENT_MAIN_EXIT;
        event->source_module_id = 0;
        send_kesp_event_async(event);
        kesp_event_release(event);
    }
}

void inc_debug_level(int sig)
{
    (void)sig;
    int old = g_zv_debug_level.load();
    KESP_LOG(KESP_LOG_EMERG, "debug_level changed: %d->%d\n", old, old + 1);
    zv_set_debug_level(old + 1);
}

void dec_debug_level(int sig)
{
    (void)sig;
    int old = g_zv_debug_level.load();
    KESP_LOG(KESP_LOG_EMERG, "debug_level changed: %d->%d\n", old, old - 1);
    zv_set_debug_level(old - 1);
}

void zv_crash_handler(int sig)
{
    CloseHookDescriptors();
    g_zv_crash_guard = sig;
    g_zv_running = 0;
    if (sig != SIGSEGV)
        zv_fini_pidfile_from_signal();
    abort();
}

void zv_abort_handler(int sig)
{
    if (g_zv_crash_guard.load() == 0) {
        CloseHookDescriptors();
        g_zv_crash_guard = sig;
    }
    g_zv_running = 0;
    zv_fini_pidfile_from_signal();
    g_zv_crash_guard = 0;
}

void zv_install_worker_signals(void)
{
    if (!MakeSignalPipe())
        KESP_LOG(KESP_LOG_ERR, "signal pipe failed: %s", strerror(errno));

    struct Install {
        int sig;
        void (*handler)(int);
    };
    Install installs[2 + 2 + 9 + 2];
    size_t n = 0;
    for (int sig : kExitSignals)
        installs[n++] = {sig, QueueSignal};
    installs[n++] = {SIGUSR1, QueueSignal};
    installs[n++] = {SIGUSR2, QueueSignal};
    for (int sig : kCrashSignals)
        installs[n++] = {sig, zv_crash_handler};
    installs[n++] = {SIGABRT, zv_abort_handler};
    installs[n++] = {SIGPIPE, SIG_IGN};

    for (size_t i = 0; i < n; ++i) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = installs[i].handler;
        sa.sa_flags = 0;
        sigemptyset(&sa.sa_mask);
        if (sigaction(installs[i].sig, &sa, nullptr) != 0)
            return; /* the rest keep their inherited disposition */
    }
}

void zv_startup_signal_mask(void)
{
    sigset_t block, unblock;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGALRM);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGUSR2);
    sigemptyset(&unblock);
    for (int sig : kCrashSignals)
        sigaddset(&unblock, sig);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

void zv_mainloop_signal_mask(void)
{
    if (g_signal_pipe[0] >= 0) {
        pthread_t thread;
        int rc = pthread_create(&thread, nullptr, SignalThread, nullptr);
        if (rc == 0) {
            pthread_detach(thread);
        } else {
            KESP_LOG(KESP_LOG_ERR, "pthread_create signal thread failed: %s(%d)", strerror(rc),
                     rc);
            /* Nobody would read the pipe: the handlers fall back to the running flag. */
            int fd = g_signal_pipe[1];
            g_signal_pipe[1] = -1;
            close(fd);
        }
    }
    sigset_t block, unblock;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGINT);
    sigaddset(&unblock, SIGTERM);
    sigaddset(&unblock, SIGUSR1);
    sigaddset(&unblock, SIGUSR2);
    for (int sig : kCrashSignals)
        sigaddset(&unblock, sig);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}
