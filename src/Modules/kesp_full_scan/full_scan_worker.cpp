/* Workers and the life of a task: the pool's work items take the next task (priority,
 * then manual, then scheduled queue), start or resume it through its backend and run it
 * step by step until it ends or is asked to pause; ended tasks are cleaned up here (the
 * task state file, the backend's stop, the VM's pending task, the stopped event), or
 * wait on the dying list for the dying worker. Every step reports to the command
 * handler with a scan-state event (0x132001 to 0x132004).
 *
 * Work items are pushed once per queued task, plus enough to cover every task the
 * module holds, so a task paused for a more urgent one is taken again later. Time
 * (run steps, waits, the dying time-out) comes from the framework clock. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "full_scan.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"

namespace {

#define TASK_OF(node) \
    reinterpret_cast<kesp_full_scan_task *>(reinterpret_cast<char *>(node) - offsetof(kesp_full_scan_task, link))

const char kGuestsDir[] = "../guests/";
const char kStateFileSuffix[] = "/am/zv_am.vmotion";
const char kStateFolderSuffix[] = "/am";
const char kStateFileName[] = "zv_am.vmotion";
const size_t kStatePathSize = 256;

void *thread_self() { return reinterpret_cast<void *>(static_cast<uintptr_t>(pthread_self())); }

bool is_manual(uint32_t profile_type) { return profile_type == 1 || profile_type == 2; }

/* One running task fewer; the counter is chosen as the task was counted when taken. */
void uncount_running(kesp_full_scan_ctx *ctx, const kesp_full_scan_task *task)
{
    ctx->running--;
    if (task->scan_type == FULL_SCAN_TYPE_PRIORITY)
        ctx->running_priority--;
    else if (is_manual(task->profile_type))
        ctx->running_manual--;
    else
        ctx->running_scheduled--;
}

/* Detections reach the command handler as asynchronous events on the framework's
 * one-thread pool, which delivers them in the order they were sent. The end of a scan
 * must not overtake them: before the stopped event a marker is queued on that pool and
 * the sender waits until the marker has been handled, so every detection sent before
 * it has been delivered. The marker's record is shared by the waiter and the event
 * (whose payload free marks it handled); the last of the two frees it. The wait is
 * bounded, so a pool that never gets to the marker (the process ending) only delays
 * the stopped event. */
constexpr uint64_t kFlushTimeoutNs = 10ull * KESP_CLOCK_NS_PER_SEC;

struct flush_marker {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t handled;
    int32_t refs;
};

void flush_marker_unref(flush_marker *marker)
{
    if (__atomic_sub_fetch(&marker->refs, 1, __ATOMIC_SEQ_CST) != 0)
        return;
    pthread_cond_destroy(&marker->cond);
    pthread_mutex_destroy(&marker->mutex);
    free(marker);
}

void flush_marker_handled(void *payload)
{
    flush_marker *marker = static_cast<flush_marker *>(payload);
    pthread_mutex_lock(&marker->mutex);
    marker->handled = 1;
    pthread_cond_broadcast(&marker->cond);
    pthread_mutex_unlock(&marker->mutex);
    flush_marker_unref(marker);
}

void flush_ordered_events(const char *vm_id)
{
    flush_marker *marker = static_cast<flush_marker *>(calloc(1, sizeof(flush_marker)));
    if (marker == nullptr)
        return;
    if (pthread_mutex_init(&marker->mutex, nullptr) != 0) {
        free(marker);
        return;
    }
    if (kesp_clock_cond_init(&marker->cond) != 0) {
        pthread_mutex_destroy(&marker->mutex);
        free(marker);
        return;
    }
    marker->refs = 2;
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        marker->refs = 1;
        flush_marker_unref(marker);
        return;
    }
    /* Addressed to this module, whose entry ignores a type it does not know. */
    event->target_module_id = KESP_EVENT_MANUALSCAN;
    event->source_module_id = KESP_EVENT_MANUALSCAN;
    event->event_type = KESP_EVENT_MANUALSCAN;
    event->send_flags = KESP_SEND_FLAG_ONE_THREAD;
    event->payload = marker;
    event->payload_size = sizeof(*marker);
    event->payload_free = flush_marker_handled;
    send_kesp_event_async(event);
    kesp_event_release(event); /* a refused push frees the payload here: handled */
    const uint64_t deadline = kesp_clock_deadline_ns(kFlushTimeoutNs);
    pthread_mutex_lock(&marker->mutex);
    int rc = 0;
    while (marker->handled == 0 && rc != ETIMEDOUT)
        rc = kesp_clock_cond_wait_until(&marker->cond, &marker->mutex, deadline);
    const bool handled = marker->handled != 0;
    pthread_mutex_unlock(&marker->mutex);
    if (!handled)
        KESP_LOG(KESP_LOG_WARNING, "send_scan_event(%s): earlier scan events not delivered in %d s",
                 vm_id, static_cast<int>(kFlushTimeoutNs / KESP_CLOCK_NS_PER_SEC));
    flush_marker_unref(marker);
}

/* Sends a scan-state event for the task to the command handler, synchronously; the
 * stopped event after the scan's detections. */
void send_scan_event(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task, uint32_t type, uint32_t reason,
                     int32_t rc, uint32_t alive)
{
    kesp_scan_vm_state *state = static_cast<kesp_scan_vm_state *>(calloc(1, sizeof(kesp_scan_vm_state)));
    if (state == nullptr)
        return;
    pthread_mutex_lock(&ctx->lock);
    kesp_vm_id_copy(state->vm_id, task->vm_id);
    state->profile_type = task->profile_type;
    state->scan_type = task->scan_type;
    state->queue_elapsed = task->queue_elapsed;
    state->pause_elapsed = task->pause_elapsed;
    state->run_elapsed = task->run_elapsed;
    state->files = task->counters[0];
    state->detections = task->counters[1];
    state->errors = task->counters[2];
    pthread_mutex_unlock(&ctx->lock);
    state->reason = reason;
    state->rc = static_cast<uint32_t>(rc);
    state->task_alive = alive;
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        free(state);
        return;
    }
    event->target_module_id = KESP_EVENT_MGMT;
    event->source_module_id = KESP_EVENT_SCANENGINE;
    event->event_type = type;
    event->payload = state;
    event->payload_size = sizeof(*state);
    event->payload_free = free;
    if (type == KESP_EVENT_MGMT_SCAN_STOPPED)
        flush_ordered_events(state->vm_id);
    send_kesp_event_sync(event);
    kesp_event_release(event);
}

void full_scan_end_task(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task, uint32_t code, int32_t detail)
{
    pthread_mutex_lock(&ctx->lock);
    bool dying = code == FULL_SCAN_END_VM_STOPPED && full_scan_dying_timeout != 0;
    if (dying)
        save_task_state(ctx, task);
    list_move_tail(&task->link, dying ? &ctx->dying_list : &ctx->stopping_list);
    task->end_detail = detail;
    task->end_code = code;
    uncount_running(ctx, task);
    pthread_mutex_unlock(&ctx->lock);
    if (!dying)
        do_stop_task(ctx, task);
}

void run_task(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task)
{
    KESP_LOG(KESP_LOG_INFO, "run_task() - running");
    pthread_mutex_lock(&ctx->lock);
    task->state = FULL_SCAN_STATE_RUNNING;
    pthread_mutex_unlock(&ctx->lock);
    while (full_scan_request(task) != FULL_SCAN_REQ_PAUSE) {
        if (full_scan_request(task) == FULL_SCAN_REQ_STOP) {
            KESP_LOG(KESP_LOG_INFO, "run_task() - stopping");
            full_scan_end_task(ctx, task, FULL_SCAN_END_STOPPED, 0);
            return;
        }
        if (task->op->run(ctx, task) != 0) {
            pthread_mutex_lock(&ctx->lock);
            uint32_t code = task->end_code;
            int32_t detail = task->end_detail;
            pthread_mutex_unlock(&ctx->lock);
            full_scan_end_task(ctx, task, code, detail);
            return;
        }
    }
    KESP_LOG(KESP_LOG_INFO, "run_task() - pausing");
    int rc = task->op->pause(ctx, task);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_CRIT, "task->op->pause() failed: %d", rc);
        full_scan_end_task(ctx, task, FULL_SCAN_END_PAUSE_FAILED, rc);
        return;
    }
    send_scan_event(ctx, task, KESP_EVENT_MGMT_SCAN_PAUSED, 0, 0, 1);
    pthread_mutex_lock(&ctx->lock);
    /* Back to the head of the queue it was taken from: a priority task stays one. */
    list_head *queue = task->scan_type == FULL_SCAN_TYPE_PRIORITY ? &ctx->priority_queue
                       : is_manual(task->profile_type)           ? &ctx->manual_queue
                                                                 : &ctx->schedule_queue;
    list_move(&task->link, queue);
    uncount_running(ctx, task);
    full_scan_set_request(task, FULL_SCAN_REQ_NONE);
    task->state = FULL_SCAN_STATE_PAUSED;
    task->run_elapsed += full_scan_elapsed_seconds(task);
    pthread_mutex_unlock(&ctx->lock);
}

void start_task(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task)
{
    int rc = task->op->start(ctx, task);
    if (rc != 0) {
        full_scan_end_task(ctx, task, FULL_SCAN_END_START_FAILED, rc);
        return;
    }
    send_scan_event(ctx, task, KESP_EVENT_MGMT_SCAN_STARTED, 0, 0, 1);
    run_task(ctx, task);
}

void resume_task(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task)
{
    int retries = full_scan_resume_retry;
    int rc = task->op->resume(ctx, task);
    while (rc == -11) {
        if (full_scan_request(task) == FULL_SCAN_REQ_STOP) {
            full_scan_end_task(ctx, task, FULL_SCAN_END_STOPPED, 0);
            return;
        }
        if (retries-- <= 0) {
            full_scan_end_task(ctx, task, FULL_SCAN_END_RESUME_FAILED, -11);
            return;
        }
        rc = task->op->resume(ctx, task);
    }
    if (rc != 0) {
        if (full_scan_request(task) == FULL_SCAN_REQ_STOP)
            full_scan_end_task(ctx, task, FULL_SCAN_END_STOPPED, 0);
        else
            full_scan_end_task(ctx, task, FULL_SCAN_END_RESUME_FAILED, rc);
        return;
    }
    send_scan_event(ctx, task, KESP_EVENT_MGMT_SCAN_RESUMED, 0, 0, 1);
    run_task(ctx, task);
}

void *full_scan_dying_worker(void *arg)
{
    kesp_full_scan_ctx *ctx = static_cast<kesp_full_scan_ctx *>(arg);
    KESP_LOG(KESP_LOG_INFO, "full_scan_dying_worker() started");
    pthread_mutex_lock(&ctx->lock);
    while (!full_scan_stopping(ctx)) {
        if (!list_empty(&ctx->dying_list)) {
            kesp_full_scan_task *task = TASK_OF(ctx->dying_list.next);
            uint64_t now = kesp_clock_mono_ns();
            if (now > task->tick &&
                (now - task->tick) / KESP_CLOCK_NS_PER_SEC >= static_cast<uint64_t>(full_scan_dying_timeout)) {
                list_move_tail(&task->link, &ctx->stopping_list);
                pthread_mutex_unlock(&ctx->lock);
                do_stop_task(ctx, task);
                pthread_mutex_lock(&ctx->lock);
                continue;
            }
        }
        (void)kesp_clock_cond_wait_until(&ctx->dying_cond, &ctx->lock,
                                         kesp_clock_deadline_ns(KESP_CLOCK_NS_PER_SEC));
    }
    pthread_mutex_unlock(&ctx->lock);
    return nullptr;
}

}  // namespace

/* Takes the next task onto the running list, or waits once (at most a second) for one.
 * Nothing is taken, and nothing waited for, once the module stops. */
kesp_full_scan_task *full_scan_get_task(kesp_full_scan_ctx *ctx, uint16_t *previous_state)
{
    pthread_mutex_lock(&ctx->lock);
    if (full_scan_stopping(ctx)) {
        pthread_mutex_unlock(&ctx->lock);
        return nullptr;
    }
    list_head *queues[] = {&ctx->priority_queue, &ctx->manual_queue, &ctx->schedule_queue};
    int32_t *counters[] = {&ctx->running_priority, &ctx->running_manual, &ctx->running_scheduled};
    for (int i = 0; i < 3; i++) {
        if (list_empty(queues[i]))
            continue;
        kesp_full_scan_task *task = TASK_OF(queues[i]->next);
        list_move_tail(&task->link, &ctx->running_list);
        ctx->running++;
        (*counters[i])++;
        *previous_state = task->state;
        task->state = FULL_SCAN_STATE_RUNNING;
        uint32_t elapsed = full_scan_elapsed_seconds(task);
        if (*previous_state == FULL_SCAN_STATE_QUEUED)
            task->queue_elapsed += elapsed;
        else
            task->pause_elapsed += elapsed;
        pthread_mutex_unlock(&ctx->lock);
        return task;
    }
    (void)kesp_clock_cond_wait_until(&ctx->task_cond, &ctx->lock, kesp_clock_deadline_ns(KESP_CLOCK_NS_PER_SEC));
    pthread_mutex_unlock(&ctx->lock);
    return nullptr;
}

/* ---- task state file ---- */

int full_scan_state_file_path(const char *vm_id, char *out, size_t size)
{
    return kesp_vm_id_path(out, size, kGuestsDir, vm_id, kStateFileSuffix);
}

int full_scan_remove_state_file(const char *vm_id)
{
    char folder[kStatePathSize];
    int rc = kesp_vm_id_path(folder, sizeof(folder), kGuestsDir, vm_id, kStateFolderSuffix);
    if (rc != 0)
        return rc;
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return errno == ENOENT ? 0 : -errno;
    rc = 0;
    if (unlinkat(dir, kStateFileName, 0) != 0 && errno != ENOENT) {
        rc = -errno;
        KESP_LOG(KESP_LOG_ERR, "unlink(%s/%s) failed: %d", folder, kStateFileName, rc);
    }
    close(dir);
    return rc;
}

int save_task_state(kesp_full_scan_ctx *, kesp_full_scan_task *task)
{
    if (task == nullptr)
        return -2;
    if (task->scan_type == FULL_SCAN_TYPE_PRIORITY)
        return 0;
    uint32_t elapsed = full_scan_elapsed_seconds(task);
    if (full_scan_request(task) == FULL_SCAN_REQ_STOP || task->state == FULL_SCAN_STATE_QUEUED)
        task->queue_elapsed += elapsed;
    else if (task->state == FULL_SCAN_STATE_RUNNING)
        task->run_elapsed += elapsed;
    else if (task->state == FULL_SCAN_STATE_PAUSED)
        task->pause_elapsed += elapsed;
    char path[kStatePathSize];
    int rc = full_scan_state_file_path(task->vm_id, path, sizeof(path));
    if (rc != 0)
        return rc;
    /* Only a regular file: a FIFO at the name would hold the task for ever. */
    int fd = kesp_file_open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) {
        rc = -errno;
        KESP_LOG(KESP_LOG_ERR, "open(%s) failed: %d", path, rc);
        return rc;
    }
    FILE *file = fdopen(fd, "a");
    if (file == nullptr) {
        rc = -errno;
        close(fd);
        return rc;
    }
    fprintf(file, "profile_type=%d\n", task->profile_type);
    fprintf(file, "scan_type=%d\n", task->scan_type);
    fprintf(file, "state=%d\n", task->state);
    fprintf(file, "queue_elapsed=%d\n", task->queue_elapsed);
    fprintf(file, "pause_elapsed=%d\n", task->pause_elapsed);
    fprintf(file, "run_elapsed=%d\n", task->run_elapsed);
    fprintf(file, "record_time=%ld\n", static_cast<long>(kesp_clock_wall_sec()));
    bool failed = ferror(file) != 0;
    if (fclose(file) != 0 || failed) {
        KESP_LOG(KESP_LOG_ERR, "write(%s) failed", path);
        return -EIO;
    }
    return 0;
}

int do_stop_task(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task)
{
    if (task->end_code != FULL_SCAN_END_SAVED)
        (void)full_scan_remove_state_file(task->vm_id);
    if (task->state != FULL_SCAN_STATE_QUEUED && task->end_code != FULL_SCAN_END_SAVED &&
        task->end_code != FULL_SCAN_END_NO_BACKEND_STOP) {
        int rc = task->op->stop(ctx, task);
        if (rc != 0)
            KESP_LOG(KESP_LOG_NOTICE, "task->op->stop() failed: %d", rc);
    }
    pthread_mutex_lock(&ctx->lock);
    list_del_init(&task->link);
    uint32_t mask = FULL_SCAN_LIVE_LISTS;
    kesp_full_scan_task *next = full_scan_find_task(ctx, task->vm_id, &mask, 0);
    if (next != nullptr && mask == FULL_SCAN_PENDING_LIST) {
        list_del_init(&next->link);
        __kesp_full_scan_queue_task(ctx, 0, next->profile_type, next);
    }
    uint32_t elapsed = full_scan_elapsed_seconds(task);
    if (task->state == FULL_SCAN_STATE_QUEUED)
        task->queue_elapsed += elapsed;
    else if (task->state == FULL_SCAN_STATE_PAUSED)
        task->pause_elapsed += elapsed;
    else if (task->state == FULL_SCAN_STATE_RUNNING)
        task->run_elapsed += elapsed;
    KESP_LOG(KESP_LOG_NOTICE, "do_stop_task() - cleanup task[%s(%d:%d)]/%d\n", task->vm_id, task->profile_type,
             task->scan_type, __atomic_load_n(&ctx->task_count, __ATOMIC_SEQ_CST));
    pthread_mutex_unlock(&ctx->lock);
    if (task->end_code != FULL_SCAN_END_SAVED)
        send_scan_event(ctx, task, KESP_EVENT_MGMT_SCAN_STOPPED, task->end_code, task->end_detail, 0);
    kesp_full_scan_free_task(ctx, task);
    return 0;
}

void new_full_scan_worker(gpointer data, gpointer)
{
    kesp_full_scan_ctx *ctx = static_cast<kesp_full_scan_ctx *>(data);
    kesp_full_scan_task *task = nullptr;
    int32_t active = kesp_stop_gate_enter(&ctx->gate);
    GThreadPool *pool = __atomic_load_n(&ctx->pool, __ATOMIC_SEQ_CST);
    if (pool != nullptr && !full_scan_stopping(ctx) &&
        g_thread_pool_get_num_threads(pool) > static_cast<guint>(g_thread_pool_get_max_threads(pool))) {
        KESP_LOG(KESP_LOG_NOTICE, "(%p) %s(%d) skip enter %u/%d/%d", thread_self(), __func__, active,
                 g_thread_pool_get_num_threads(pool), g_thread_pool_unprocessed(pool),
                 g_thread_pool_get_max_threads(pool));
        (void)g_thread_pool_push(pool, ctx, nullptr);
    } else {
        if (pool != nullptr)
            KESP_LOG(KESP_LOG_NOTICE, "(%p) %s(%d) enter %u/%d/%d", thread_self(), __func__, active,
                     g_thread_pool_get_num_threads(pool), g_thread_pool_unprocessed(pool),
                     g_thread_pool_get_max_threads(pool));
        if (full_scan_stopping(ctx)) {
            KESP_LOG(KESP_LOG_NOTICE, "(%p) %s() skip handle task because ctx->stop=%d", thread_self(), __func__,
                     full_scan_stopping(ctx));
        } else {
            uint16_t previous = FULL_SCAN_STATE_QUEUED;
            task = full_scan_get_task(ctx, &previous);
            KESP_LOG(KESP_LOG_WARNING, "(%p) %s() handle task %p doing  ", thread_self(), __func__,
                     static_cast<void *>(task));
            if (task != nullptr) {
                if (full_scan_stopping(ctx))
                    KESP_LOG(KESP_LOG_WARNING, "(%p) %s() skip handle task because ctx->stop=%d", thread_self(),
                             __func__, full_scan_stopping(ctx));
                else if (previous != FULL_SCAN_STATE_QUEUED)
                    resume_task(ctx, task);
                else
                    start_task(ctx, task);
            }
            KESP_LOG(KESP_LOG_NOTICE, "(%p) %s() handle task %p done  ", thread_self(), __func__,
                     static_cast<void *>(task));
        }
    }
    /* Everything the item says at its end is read before its count-down: once it is
     * down, fini may free the context, and a late item (its backend step came back
     * after the stop gave up) that is the last one out frees it itself. */
    pool = __atomic_load_n(&ctx->pool, __ATOMIC_SEQ_CST);
    if (kesp_stop_gate_inside(&ctx->gate) == 1)
        KESP_LOG(KESP_LOG_WARNING, "(%p) %s() handle task %p nr_worker == 0  ", thread_self(), __func__,
                 static_cast<void *>(task));
    if (!full_scan_stopping(ctx)) {
        if (pool != nullptr)
            KESP_LOG(KESP_LOG_NOTICE, "(%p) %s(%d) exit %u/%d/%d", thread_self(), __func__,
                     kesp_stop_gate_inside(&ctx->gate) - 1, g_thread_pool_get_num_threads(pool),
                     g_thread_pool_unprocessed(pool), g_thread_pool_get_max_threads(pool));
        else
            KESP_LOG(KESP_LOG_ERR, "%s() task:%p thread pool is NULL", __func__, static_cast<void *>(task));
    } else {
        KESP_LOG(KESP_LOG_WARNING, "Fullscan module is stopping and quit task:%p", static_cast<void *>(task));
    }
    /* The last access to the module's data: a last one out of a released context frees
     * it (and says so) in the leave. */
    (void)kesp_stop_gate_leave(&ctx->gate);
}

extern "C" {

void *full_scan_worker(void *arg)
{
    kesp_full_scan_ctx *ctx = static_cast<kesp_full_scan_ctx *>(arg);
    KESP_LOG(KESP_LOG_INFO, "full_scan_worker() started");
    while (!full_scan_stopping(ctx)) {
        uint16_t previous = FULL_SCAN_STATE_QUEUED;
        kesp_full_scan_task *task = full_scan_get_task(ctx, &previous);
        if (task == nullptr)
            continue;
        KESP_LOG(KESP_LOG_INFO, "full_scan_worker() handle task %p doing  ", static_cast<void *>(task));
        if (previous != FULL_SCAN_STATE_QUEUED)
            resume_task(ctx, task);
        else
            start_task(ctx, task);
        KESP_LOG(KESP_LOG_INFO, "full_scan_worker() handle task %p done  ", static_cast<void *>(task));
    }
    return nullptr;
}

int kesp_full_scan_start(kesp_full_scan_ctx *ctx)
{
    GError *err = nullptr;
    GThreadPool *pool = g_thread_pool_new(new_full_scan_worker, ctx, static_cast<gint>(ctx->nr_worker), TRUE, &err);
    if (pool == nullptr) {
        KESP_LOG(KESP_LOG_EMERG, "g_thread_pool_new()");
        g_clear_error(&err);
        abort();
    }
    pthread_mutex_lock(&ctx->lock);
    __atomic_store_n(&ctx->pool, pool, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&ctx->lock);
    int rc = pthread_create(&ctx->dying_thread, nullptr, full_scan_dying_worker, ctx);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_CRIT, "pthread_create() failed: %d", rc);
        return rc;
    }
    ctx->dying_started = 1;
    __atomic_store_n(&ctx->stop, 0u, __ATOMIC_SEQ_CST);
    KESP_LOG(KESP_LOG_INFO, "kesp_full_scan_start ctx->stop=0");
    return 0;
}

int kesp_full_scan_notify_stop(kesp_full_scan_ctx *ctx)
{
    for (;;) {
        pthread_mutex_lock(&ctx->lock);
        list_head *queue = !list_empty(&ctx->manual_queue)     ? &ctx->manual_queue
                           : !list_empty(&ctx->schedule_queue) ? &ctx->schedule_queue
                                                               : nullptr;
        if (queue == nullptr) {
            pthread_mutex_unlock(&ctx->lock);
            break;
        }
        kesp_full_scan_task *task = TASK_OF(queue->next);
        list_move_tail(&task->link, &ctx->stopping_list);
        task->end_code = FULL_SCAN_END_STOPPED;
        task->end_detail = 0;
        pthread_mutex_unlock(&ctx->lock);
        do_stop_task(ctx, task);
    }
    pthread_mutex_lock(&ctx->lock);
    for (list_head *n = ctx->running_list.next; n != &ctx->running_list; n = n->next)
        full_scan_set_request(TASK_OF(n), FULL_SCAN_REQ_STOP);
    pthread_cond_broadcast(&ctx->task_cond);
    pthread_cond_signal(&ctx->dying_cond);
    __atomic_store_n(&ctx->stop, 1u, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&ctx->lock);
    KESP_LOG(KESP_LOG_INFO, "%s() >> set worker thread to 0", __func__);
    pthread_mutex_lock(&ctx->lock);
    if (ctx->pool != nullptr)
        (void)g_thread_pool_set_max_threads(ctx->pool, 0, nullptr);
    ctx->nr_worker = 0;
    pthread_mutex_unlock(&ctx->lock);
    KESP_LOG(KESP_LOG_INFO, "%s() << set worker thread to 0", __func__);
    return 0;
}

int kesp_full_scan_stop(kesp_full_scan_ctx *ctx)
{
    KESP_LOG(KESP_LOG_INFO, ">> %s g_thread_pool_free", "kesp_full_scan_stop");
    /* The pool leaves the context first, so that no request handler pushes into a pool
     * being freed; a stop without notify_stop still ends the dying worker. */
    pthread_mutex_lock(&ctx->lock);
    GThreadPool *pool = ctx->pool;
    __atomic_store_n(&ctx->stop, 1u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&ctx->pool, static_cast<GThreadPool *>(nullptr), __ATOMIC_SEQ_CST);
    pthread_cond_broadcast(&ctx->task_cond);
    pthread_cond_signal(&ctx->dying_cond);
    pthread_mutex_unlock(&ctx->lock);
    /* Running work items end at their next step; one whose step is a scan engine call
     * that does not return is waited for the module's share of the stop budget only,
     * and frees the context itself when it comes back after fini. */
    const uint64_t wait_ms = kesp_stop_budget_wait_ms(FULL_SCAN_STOP_WAIT_MS);
    const int32_t busy = kesp_stop_gate_wait(&ctx->gate, FULL_SCAN_STOP_WAIT_MS);
    if (pool != nullptr) {
        if (busy > 0)
            KESP_LOG(KESP_LOG_ERR,
                     "kesp_full_scan_stop() %d work items still in a backend step %llu ms after the stop (a scan "
                     "engine call does not return): the module stops without them",
                     busy, static_cast<unsigned long long>(wait_ms));
        g_thread_pool_free(pool, TRUE, busy > 0 ? FALSE : TRUE);
    }
    KESP_LOG(KESP_LOG_INFO, "<< %s g_thread_pool_free", "kesp_full_scan_stop");
    if (ctx->dying_started) {
        pthread_join(ctx->dying_thread, nullptr);
        ctx->dying_started = 0;
    }
    return 0;
}

}  // extern "C"
