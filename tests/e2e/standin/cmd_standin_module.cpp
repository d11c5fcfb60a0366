/* Stand-in for the command handler (0x132000) in the daemon's end-to-end tests.
 *
 * It answers what the daemon program sends the command handler at start-up (the
 * synchronous reload-all-configuration event) and registers with the dispatcher for
 * the state-ready event. Its argument string (from the feature mapping or the ini
 * file) can make it misbehave so the tests can watch the daemon react:
 *   state=PATH        file counting the module's starts across workers
 *   crash_starts=N    raise SIGSEGV in a module thread on starts 1..N
 *   tpmode_starts=N   ask for a thread-pool mode change on starts 1..N
 *   block_stop=1      never return from stop
 *   fail_start=1      report a failed start
 *   destroy_mark=PATH create PATH when the module is destroyed (unloaded)
 *   action_ms=N       delay of the action above after start (default 300) */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_module.h"

namespace {

// One heap Standin, made by init and freed by destroy, carries both the parsed arguments and the
// action thread's state through the calls in the operations table. Start numbers itself from a
// counter file, registers for the state-ready event and, when that number is within crash_starts
// or tpmode_starts, launches one action thread. Stop sets stopping under the mutex and broadcasts
// so the thread's timed wait ends early, then joins the thread before unregistering. Destroy must
// come after stop, because a running action thread still reads the Standin that destroy deletes.
const uint32_t kStandinId = KESP_EVENT_MGMT; /* 0x132000 */
const int kDefaultActionMs = 300;

struct Standin {
    std::string state_path;
    std::string destroy_mark;
    int crash_starts = 0;
    int tpmode_starts = 0;
    int block_stop = 0;
    int fail_start = 0;
    int action_ms = kDefaultActionMs;
    // One-based number of this start. For example, crash_starts=2 crashes starts 1 and 2, and
    // start 3 runs normally.
    int start_number = 0;

    pthread_t thread{};
    // Set only when pthread_create succeeded, so stop joins a thread only if one exists.
    bool thread_running = false;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    // Guarded by mutex; written by stop and read by WaitActionDelay.
    bool stopping = false;
};

// A missing file, or one without a leading integer, counts as 0, so the first start becomes 1.
int ReadCount(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return 0;
    int n = 0;
    if (fscanf(f, "%d", &n) != 1)
        n = 0;
    fclose(f);
    return n;
}

// A failed write is only logged: this start keeps its number, but the next start reads the old
// count again.
void WriteCount(const std::string &path, int n)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[STANDIN] cannot write %s: %s", path.c_str(), strerror(errno));
        return;
    }
    fprintf(f, "%d\n", n);
    fclose(f);
}

/* Waits the action delay unless stop comes first; true when the delay ran out. */
bool WaitActionDelay(Standin *s)
{
    // The deadline is absolute on CLOCK_REALTIME, the clock pthread_cond_timedwait uses for a
    // default condition variable. With action_ms=1250 and tv_nsec at 900000000, adding 250000000
    // gives 1150000000, which carries to one more second and 150000000.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += s->action_ms / 1000;
    deadline.tv_nsec += (s->action_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&s->mutex);
    int rc = 0;
    // The loop absorbs spurious wake-ups. Expiry is judged by stopping rather than rc, so a stop
    // racing the timeout counts as a stop.
    while (!s->stopping && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&s->cond, &s->mutex, &deadline);
    bool expired = !s->stopping;
    pthread_mutex_unlock(&s->mutex);
    return expired;
}

void *ActionThread(void *arg)
{
    Standin *s = static_cast<Standin *>(arg);
    if (!WaitActionDelay(s))
        return nullptr;
    // Crashing is checked first, so a start within both counts crashes and never asks for the mode
    // change.
    if (s->start_number <= s->crash_starts) {
        KESP_LOG(KESP_LOG_CRIT, "[STANDIN] crashing on start %d", s->start_number);
        raise(SIGSEGV);
        return nullptr;
    }
    if (s->start_number <= s->tpmode_starts) {
        kesp_event *event = kesp_event_alloc(0);
        if (event == nullptr)
            return nullptr;
        event->target_module_id = KESP_EVENT_MAIN;
        event->source_module_id = kStandinId;
        event->event_type = KESP_EVENT_MAIN_CHANGE_THREAD_POOL_MODE;
        send_kesp_event_async(event);
        kesp_event_release(event);
        KESP_LOG(KESP_LOG_CRIT, "[STANDIN] asked for a thread pool mode change on start %d",
                 s->start_number);
    }
    return nullptr;
}

void ParseArgs(Standin *s, const char *args)
{
    std::string text = args != nullptr ? args : "";
    size_t at = 0;
    // Using <= lets an empty string or a trailing comma yield one empty last piece; it has no '='
    // and is skipped.
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        std::string piece = text.substr(at, comma == std::string::npos ? std::string::npos
                                                                       : comma - at);
        // Pieces without '=', and unknown keys, are ignored, and a repeated key overwrites the
        // earlier one. Keys are not trimmed, so " state=x" matches nothing.
        size_t eq = piece.find('=');
        if (eq != std::string::npos) {
            std::string key = piece.substr(0, eq);
            std::string value = piece.substr(eq + 1);
            // Trailing CR and LF are dropped from values only. atoi turns a non-numeric value into
            // 0, which switches that behaviour off.
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
                value.pop_back();
            if (key == "state")
                s->state_path = value;
            else if (key == "crash_starts")
                s->crash_starts = atoi(value.c_str());
            else if (key == "tpmode_starts")
                s->tpmode_starts = atoi(value.c_str());
            else if (key == "block_stop")
                s->block_stop = atoi(value.c_str());
            else if (key == "fail_start")
                s->fail_start = atoi(value.c_str());
            else if (key == "action_ms")
                s->action_ms = atoi(value.c_str());
            else if (key == "destroy_mark")
                s->destroy_mark = value;
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
}

void *standin_init(const char *args)
{
    Standin *s = new Standin;
    ParseArgs(s, args);
    KESP_LOG(KESP_LOG_CRIT, "[STANDIN] init args=%s", args != nullptr ? args : "");
    return s;
}

void standin_destroy(void *ctx)
{
    Standin *s = static_cast<Standin *>(ctx);
    if (!s->destroy_mark.empty()) {
        FILE *f = fopen(s->destroy_mark.c_str(), "w");
        if (f != nullptr)
            fclose(f);
    }
    delete s;
}

int standin_start(void *ctx)
{
    Standin *s = static_cast<Standin *>(ctx);
    // Failing here returns before the counter is touched, so a failed start does not advance the
    // state file.
    if (s->fail_start) {
        KESP_LOG(KESP_LOG_CRIT, "[STANDIN] start fails on purpose");
        return -1;
    }
    s->start_number = 1;
    if (!s->state_path.empty()) {
        s->start_number = ReadCount(s->state_path) + 1;
        WriteCount(s->state_path, s->start_number);
    }
    KESPDispatchEventItem items[] = {
        {static_cast<int32_t>(KESP_EVENT_DISPATCHER_STATE_READY), KESP_DISPATCH_PRIORITY_FIRST,
         KESP_DISPATCH_MODE_ASYNC, KESP_DISPATCH_FLAG_NONE},
    };
    KESPDispatchEventRegister(kStandinId, 1, items);
    // A thread is created only when this start has an action. If creation fails, the start still
    // reports success, just without an action.
    if (s->start_number <= s->crash_starts || s->start_number <= s->tpmode_starts) {
        if (pthread_create(&s->thread, nullptr, ActionThread, s) == 0)
            s->thread_running = true;
    }
    KESP_LOG(KESP_LOG_CRIT, "[STANDIN] started (start %d)", s->start_number);
    return 0;
}

int standin_stop(void *ctx)
{
    Standin *s = static_cast<Standin *>(ctx);
    // Stopping is set under the mutex and broadcast, so a thread already waiting wakes at once
    // instead of waiting out action_ms.
    pthread_mutex_lock(&s->mutex);
    s->stopping = true;
    pthread_cond_broadcast(&s->cond);
    pthread_mutex_unlock(&s->mutex);
    if (s->thread_running) {
        pthread_join(s->thread, nullptr);
        s->thread_running = false;
    }
    KESPDispatchEventUnregister(kStandinId, 0, nullptr);
    // The block comes after the join and the unregistering, so only the caller of stop hangs.
    if (s->block_stop) {
        KESP_LOG(KESP_LOG_CRIT, "[STANDIN] stop blocks");
        while (true)
            pause();
    }
    KESP_LOG(KESP_LOG_CRIT, "[STANDIN] stopped");
    return 0;
}

uint32_t standin_interested_event(void *ctx)
{
    (void)ctx;
    return kStandinId;
}

int standin_receive_event(void *ctx, kesp_event *event, void **result,
                          unsigned long *result_size)
{
    (void)ctx;
    (void)result;
    (void)result_size;
    // Every event is answered with 0, and the result pointers are left untouched.
    switch (event->event_type) {
    case KESP_EVENT_MGMT_RELOAD_ALL_CONFIG:
        KESP_LOG(KESP_LOG_CRIT, "[STANDIN] reload all config: done");
        return 0;
    case KESP_EVENT_DISPATCHER_STATE_READY:
        KESP_LOG(KESP_LOG_CRIT, "[STANDIN] get state ready event");
        return 0;
    default:
        return 0;
    }
}

uint32_t standin_module_id(void)
{
    return kStandinId;
}

// Crash and notify_stop are left null.
kesp_module_ope standin_module_ope = {
    standin_init,              /* init */
    standin_destroy,           /* destroy */
    standin_start,             /* start */
    standin_stop,              /* stop */
    standin_interested_event,  /* interested_event */
    standin_receive_event,     /* receive_event */
    standin_module_id,         /* module_id */
    nullptr,                   /* crash */
    nullptr,                   /* notify_stop */
};

}  // namespace

// The exported entry point hands out the same static table on every call.
extern "C" KESP_API kesp_module_ope *get_kesp_operations(void)
{
    return &standin_module_ope;
}
