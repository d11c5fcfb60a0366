/* Tasks, the seven lists and the requests that add, cancel, finish, restore, query,
 * save and drop tasks.
 *
 * A task lives on exactly one list. Adding puts it on the priority queue (scan type 4),
 * the manual queue (profile type 1 or 2) or the schedule queue, or on the pending list
 * while the VM has another task; a worker moves it to the running list; ending moves it
 * to the stopping list (or the dying list for code 6), and clean-up frees it. Queueing a
 * manual task while every active worker runs and one of them runs a scheduled task asks
 * that task to pause; a priority task does the same to a scheduled task, else to a
 * manual one. Every handler takes the context lock for its list work and releases it
 * before it cleans a task up, sleeps or sends an event. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "full_scan.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"

namespace {

// Turns a link node back into its task by subtracting the offset of the embedded link. It is valid
// only for a node that is a task's link, never for a list head, which is why every walk stops at
// the head.
#define TASK_OF(node) \
    reinterpret_cast<kesp_full_scan_task *>(reinterpret_cast<char *>(node) - offsetof(kesp_full_scan_task, link))

/* Record of the configuration query to scan control. */
struct vm_config_query {
    char vm_id[KESP_VM_ID_SIZE];
    uint32_t profile_type;
    uint32_t reserved;
};
// Pins the record at 56 bytes, the size check_vm_config sends as the payload size.
static_assert(sizeof(vm_config_query) == 56, "configuration query size");

// full_scan_find_task returns the first match in this order, so a VM's queued task is found before
// its running one. Init and full_scan_free_ctx walk all seven heads through it.
const uint32_t kListOrder[] = {FULL_SCAN_PRIORITY_QUEUE, FULL_SCAN_MANUAL_QUEUE,
                               FULL_SCAN_SCHEDULE_QUEUE, FULL_SCAN_RUNNING_LIST,
                               FULL_SCAN_STOPPING_LIST,  FULL_SCAN_DYING_LIST,
                               FULL_SCAN_PENDING_LIST};

// Each single list bit maps to its head; any other value, a combined mask included, falls to the
// pending list, so only one bit at a time may be passed.
list_head *list_of(kesp_full_scan_ctx *ctx, uint32_t bit)
{
    switch (bit) {
    case FULL_SCAN_PRIORITY_QUEUE: return &ctx->priority_queue;
    case FULL_SCAN_MANUAL_QUEUE: return &ctx->manual_queue;
    case FULL_SCAN_SCHEDULE_QUEUE: return &ctx->schedule_queue;
    case FULL_SCAN_RUNNING_LIST: return &ctx->running_list;
    case FULL_SCAN_STOPPING_LIST: return &ctx->stopping_list;
    case FULL_SCAN_DYING_LIST: return &ctx->dying_list;
    default: return &ctx->pending_list;
    }
}

bool is_manual(uint32_t profile_type) { return profile_type == 1 || profile_type == 2; }

// Counts the work items inside the stop gate; queueing compares it with ctx->running to tell
// whether every active worker is busy.
int32_t active_workers(kesp_full_scan_ctx *ctx) { return kesp_stop_gate_inside(&ctx->gate); }

// Read atomically because tasks are created and freed both with and without the context lock
// (restore creates before locking, agent activation frees after unlocking).
uint32_t task_count(kesp_full_scan_ctx *ctx) { return __atomic_load_n(&ctx->task_count, __ATOMIC_SEQ_CST); }

/* Asks scan control for the VM's configuration of the profile type: its id (0 or
 * more), -12 out of memory, -1 no answer, -2 no configuration. */
int check_vm_config(const char *vm_id, uint32_t profile_type)
{
    // The query goes out synchronously and its answer is the first 4 bytes of the result, copied
    // out with memcpy. A missing or shorter result gives -1, a negative id -2.
    // kesp_full_scan_add_task calls it before taking the context lock, so the wait for the answer
    // blocks no other handler.
    vm_config_query *query = static_cast<vm_config_query *>(calloc(1, sizeof(vm_config_query)));
    if (query == nullptr)
        return -12;
    kesp_vm_id_copy(query->vm_id, vm_id);
    query->profile_type = profile_type;
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        // Until payload_free is set the query is owned here, so it is freed directly; afterwards
        // kesp_event_release frees it with the event.
        free(query);
        return -12;
    }
    event->target_module_id = KESP_EVENT_SCANENGINE;
    event->source_module_id = KESP_EVENT_MANUALSCAN;
    event->event_type = KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG;
    event->payload = query;
    event->payload_size = sizeof(*query);
    event->payload_free = free;
    send_kesp_event_sync(event);
    int rc = -1;
    if (event->result != nullptr && event->result_size >= sizeof(int32_t)) {
        int32_t id = 0;
        memcpy(&id, event->result, sizeof(id));
        rc = id < 0 ? -2 : id;
    }
    kesp_event_release(event);
    return rc;
}

// Each pushed item hands ctx to one pool worker. After the first push, more items are pushed to
// cover the gap between task_count and the items not yet processed: with 5 tasks and 2 unprocessed
// items, 3 more are pushed. The gap is taken once before the loop, and the first failed push ends
// it. Without a pool the task is only listed.
void push_work_items(kesp_full_scan_ctx *ctx, int pending, uint32_t profile_type, kesp_full_scan_task *task)
{
    if (ctx->pool == nullptr)
        return;
    GError *err = nullptr;
    if (!g_thread_pool_push(ctx->pool, ctx, &err)) {
        KESP_LOG(KESP_LOG_ERR, "g_thread_pool_push() failed: %s", err != nullptr ? err->message : "?");
        g_clear_error(&err);
        return;
    }
    int extra = static_cast<int>(task_count(ctx)) - static_cast<int>(g_thread_pool_unprocessed(ctx->pool));
    for (int left = extra; left > 0; left--) {
        KESP_LOG(KESP_LOG_NOTICE, "__kesp_full_scan_queue_task(%s,%d/%d/%d) task: %d/%d/%d/%d/%d %d",
                 task->vm_id, profile_type, task->scan_type, pending, active_workers(ctx), ctx->running,
                 ctx->running_scheduled, task_count(ctx), g_thread_pool_unprocessed(ctx->pool), left);
        if (!g_thread_pool_push(ctx->pool, ctx, &err)) {
            KESP_LOG(KESP_LOG_ERR, "g_thread_pool_push() failed: %s", err != nullptr ? err->message : "?");
            g_clear_error(&err);
            return;
        }
    }
}

/* The first running task the walk may pause: manual or not as asked, not already
 * asked to pause, and never a priority task (pausing one would not free a worker for
 * anything more urgent). */
kesp_full_scan_task *preemptable(kesp_full_scan_ctx *ctx, bool manual)
{
    for (list_head *n = ctx->running_list.next; n != &ctx->running_list; n = n->next) {
        kesp_full_scan_task *t = TASK_OF(n);
        if (t->scan_type == FULL_SCAN_TYPE_PRIORITY || is_manual(t->profile_type) != manual)
            continue;
        // A task already asked to pause is passed over, so the next eligible task is chosen rather
        // than the same one again.
        if (full_scan_request(t) != FULL_SCAN_REQ_PAUSE)
            return t;
    }
    return nullptr;
}

// These names serve only the agent-activation log, which searches just these three lists.
const char *list_name(uint32_t bit)
{
    switch (bit) {
    case FULL_SCAN_MANUAL_QUEUE: return "Manual";
    case FULL_SCAN_SCHEDULE_QUEUE: return "Schedule";
    case FULL_SCAN_PENDING_LIST: return "Pending";
    default: return "Unknown";
    }
}

/* Ends the VM's tasks that wait (queued, paused or pending): each goes to the stopping
 * list as cancelled and into clean for clean-up after the lock. A running task is asked
 * to stop; its worker ends it after its current step. Under the context lock. */
void end_vm_tasks_locked(kesp_full_scan_ctx *ctx, const char *id, std::vector<kesp_full_scan_task *> &clean)
{
    // Only waiting lists: running tasks are handled below, and tasks already on the stopping or
    // dying list stay where they are.
    const uint32_t waiting[] = {FULL_SCAN_PRIORITY_QUEUE, FULL_SCAN_MANUAL_QUEUE, FULL_SCAN_SCHEDULE_QUEUE,
                                FULL_SCAN_PENDING_LIST};
    for (uint32_t bit : waiting) {
        list_head *head = list_of(ctx, bit);
        // next is saved before the move because list_move_tail relinks n into the stopping list,
        // and following n->next afterwards would walk that list instead.
        for (list_head *n = head->next, *next = n->next; n != head; n = next, next = n->next) {
            kesp_full_scan_task *t = TASK_OF(n);
            if (strcmp(t->vm_id, id) != 0)
                continue;
            list_move_tail(&t->link, &ctx->stopping_list);
            t->end_code = FULL_SCAN_END_STOPPED;
            t->end_detail = 0;
            clean.push_back(t);
        }
    }
    for (list_head *n = ctx->running_list.next; n != &ctx->running_list; n = n->next) {
        kesp_full_scan_task *t = TASK_OF(n);
        // A stop request replaces a pause request; one already set is not written again.
        if (strcmp(t->vm_id, id) == 0 && full_scan_request(t) != FULL_SCAN_REQ_STOP)
            full_scan_set_request(t, FULL_SCAN_REQ_STOP);
    }
}

}  // namespace

/* ---- shared helpers ---- */

uint16_t full_scan_request(const kesp_full_scan_task *task)
{
    // Atomic so that the request can be read and written without the context lock.
    return __atomic_load_n(&task->request, __ATOMIC_SEQ_CST);
}

void full_scan_set_request(kesp_full_scan_task *task, uint16_t request)
{
    __atomic_store_n(&task->request, request, __ATOMIC_SEQ_CST);
}

int full_scan_stopping(const kesp_full_scan_ctx *ctx) { return __atomic_load_n(&ctx->stop, __ATOMIC_SEQ_CST) != 0; }

// Returns whole seconds since the last call and restarts the tick, so the remainder is lost: calls
// 2.7 s apart return 2 and the 0.7 s is dropped. A clock reading not after the tick returns 0.
uint32_t full_scan_elapsed_seconds(kesp_full_scan_task *task)
{
    uint64_t now = kesp_clock_mono_ns();
    uint64_t diff = now > task->tick ? now - task->tick : 0;
    task->tick = now;
    return static_cast<uint32_t>(diff / KESP_CLOCK_NS_PER_SEC);
}

// mask works both ways: on entry it is the set of list bits to search, on return the single bit
// where the task was found, or 0. A scan_type of 0 matches any task of the VM. Because the mask is
// overwritten, callers reset it before every search, and they hold the context lock.
kesp_full_scan_task *full_scan_find_task(kesp_full_scan_ctx *ctx, const char *vm_id, uint32_t *mask,
                                         uint32_t scan_type)
{
    for (uint32_t bit : kListOrder) {
        if ((*mask & bit) == 0)
            continue;
        list_head *head = list_of(ctx, bit);
        for (list_head *n = head->next; n != head; n = n->next) {
            kesp_full_scan_task *t = TASK_OF(n);
            if (strcmp(t->vm_id, vm_id) == 0 && (scan_type == 0 || t->scan_type == scan_type)) {
                *mask = bit;
                return t;
            }
        }
    }
    *mask = 0;
    return nullptr;
}

kesp_full_scan_task *kesp_full_scan_new_task(kesp_full_scan_ctx *ctx, const char *vm_id,
                                             uint32_t profile_type, uint32_t scan_type)
{
    // calloc leaves state, request, end code, counters and elapsed times at zero.
    kesp_full_scan_task *task = static_cast<kesp_full_scan_task *>(calloc(1, sizeof(kesp_full_scan_task)));
    if (task == nullptr)
        return nullptr;
    kesp_vm_id_copy(task->vm_id, vm_id);
    task->profile_type = profile_type;
    task->scan_type = scan_type;
    // The local scan type gets the local operations, every other type the epsec ones.
    task->op = scan_type == FULL_SCAN_TYPE_LOCAL ? &kesp_full_scan_local_op : &kesp_full_scan_epsec_op;
    // A self-linked node lets list_del_init and the list moves work even before the task is
    // queued.
    task->link.next = &task->link;
    task->link.prev = &task->link;
    // fini runs even after a failed init, so it must accept a half-built task. task_count is not
    // raised on this path, which is why free is called directly instead of
    // kesp_full_scan_free_task.
    if (task->op->init(ctx, task) != 0) {
        task->op->fini(ctx, task);
        free(task);
        return nullptr;
    }
    task->tick = kesp_clock_mono_ns();
    // Counted only once init succeeds, matching the decrement in kesp_full_scan_free_task.
    __atomic_add_fetch(&ctx->task_count, 1, __ATOMIC_SEQ_CST);
    return task;
}

// Does not unlink: callers take the task off its list first.
void kesp_full_scan_free_task(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task)
{
    if (task == nullptr)
        return;
    task->op->fini(ctx, task);
    free(task);
    __atomic_sub_fetch(&ctx->task_count, 1, __ATOMIC_SEQ_CST);
}

// Called with the context lock held. A pending task waits on the pending list with no signal. A
// priority or manual task may ask one running task to pause, but only when every active worker is
// busy: a priority task picks a scheduled task first, then a manual one, while a manual task picks
// only a scheduled one. Every other task goes to the schedule queue. It always returns 0.
int __kesp_full_scan_queue_task(kesp_full_scan_ctx *ctx, int pending, uint32_t profile_type,
                                kesp_full_scan_task *task)
{
    if (pending) {
        list_add_tail(&task->link, &ctx->pending_list);
    } else if (task->scan_type == FULL_SCAN_TYPE_PRIORITY) {
        list_add_tail(&task->link, &ctx->priority_queue);
        // Example: 4 active workers, 4 running, one of them scheduled: the scheduled task is asked
        // to pause. With only 3 running a worker is free and nothing is paused.
        if (ctx->running == active_workers(ctx) && ctx->running_manual + ctx->running_scheduled != 0) {
            kesp_full_scan_task *victim = preemptable(ctx, false);
            if (victim != nullptr) {
                full_scan_set_request(victim, FULL_SCAN_REQ_PAUSE);
                KESP_LOG(KESP_LOG_CRIT, "preempt_schedule_task(%s) done", victim->vm_id);
            } else if ((victim = preemptable(ctx, true)) != nullptr) {
                full_scan_set_request(victim, FULL_SCAN_REQ_PAUSE);
                KESP_LOG(KESP_LOG_CRIT, "preempt_manual_task(%s) done", victim->vm_id);
            }
        }
        // One waiter on task_cond is woken per queued task.
        pthread_cond_signal(&ctx->task_cond);
    } else if (is_manual(profile_type)) {
        list_add_tail(&task->link, &ctx->manual_queue);
        if (ctx->running == active_workers(ctx) && ctx->running_scheduled != 0) {
            kesp_full_scan_task *victim = preemptable(ctx, false);
            if (victim != nullptr) {
                full_scan_set_request(victim, FULL_SCAN_REQ_PAUSE);
                KESP_LOG(KESP_LOG_CRIT, "preempt_task(%s) done", victim->vm_id);
            }
        }
        pthread_cond_signal(&ctx->task_cond);
    } else {
        list_add_tail(&task->link, &ctx->schedule_queue);
        pthread_cond_signal(&ctx->task_cond);
    }
    // Work items are pushed for pending tasks too, still under the lock.
    push_work_items(ctx, pending, profile_type, task);
    KESP_LOG(KESP_LOG_CRIT, "__kesp_full_scan_queue_task(%s,%d/%d/%d) done: %d/%d/%d/%d/%d", task->vm_id,
             profile_type, task->scan_type, pending, active_workers(ctx), ctx->running, ctx->running_scheduled,
             task_count(ctx), ctx->pool != nullptr ? g_thread_pool_unprocessed(ctx->pool) : 0);
    return 0;
}

namespace {
/* The last work item out after fini frees the context; its line is written here, while
 * it still counts as left behind (after its leave it reaches nothing of the module). */
void FreeCtx(void *ctx)
{
    KESP_LOG(KESP_LOG_WARNING, "(%p) %s() the last work item after the module's release frees its context",
             reinterpret_cast<void *>(static_cast<uintptr_t>(pthread_self())), "new_full_scan_worker");
    full_scan_free_ctx(static_cast<kesp_full_scan_ctx *>(ctx));
}
}  // namespace

/* ---- handlers ---- */

extern "C" {

// Each failed step undoes only what earlier steps created, in reverse order, so no half-built
// context is left. All seven heads start empty, and the worker count is only stored; no pool is
// made here.
int kesp_full_scan_init(uint32_t nr_worker, kesp_full_scan_ctx **out)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    kesp_full_scan_ctx *ctx = static_cast<kesp_full_scan_ctx *>(calloc(1, sizeof(kesp_full_scan_ctx)));
    if (ctx == nullptr)
        return -1;
    if (pthread_mutex_init(&ctx->lock, nullptr) != 0) {
        free(ctx);
        return -1;
    }
    if (kesp_clock_cond_init(&ctx->task_cond) != 0) {
        pthread_mutex_destroy(&ctx->lock);
        free(ctx);
        return -1;
    }
    if (kesp_clock_cond_init(&ctx->dying_cond) != 0) {
        pthread_cond_destroy(&ctx->task_cond);
        pthread_mutex_destroy(&ctx->lock);
        free(ctx);
        return -1;
    }
    if (kesp_stop_gate_init(&ctx->gate) != 0) {
        pthread_cond_destroy(&ctx->dying_cond);
        pthread_cond_destroy(&ctx->task_cond);
        pthread_mutex_destroy(&ctx->lock);
        free(ctx);
        return -1;
    }
    for (uint32_t bit : kListOrder) {
        list_head *head = list_of(ctx, bit);
        head->next = head;
        head->prev = head;
    }
    ctx->nr_worker = nr_worker;
    *out = ctx;
    return 0;
}

void kesp_full_scan_fini(kesp_full_scan_ctx *ctx)
{
    if (ctx == nullptr)
        return;
    // The gate returns how many work items are still inside. With any left, the last of them calls
    // FreeCtx on ctx, so the context must not be touched here afterwards.
    const int32_t busy = kesp_stop_gate_release(&ctx->gate, FreeCtx, ctx, reinterpret_cast<const void *>(&FreeCtx));
    if (busy > 0) {
        KESP_LOG(KESP_LOG_ERR, "kesp_full_scan_fini() %d work items are still in a backend step: the last of "
                 "them releases the context", busy);
        return;
    }
    // No work item is inside, so the context is freed at once.
    full_scan_free_ctx(ctx);
}

// Tasks are freed first because their fini operation receives the context; then come the gate,
// both conditions and the mutex. No lock is taken, since this runs only when no work item is
// inside the gate.
void full_scan_free_ctx(kesp_full_scan_ctx *ctx)
{
    /* Tasks the stop left behind (priority, pending and dying tasks, a task taken while
     * the module stopped) go with the context. */
    for (uint32_t bit : kListOrder) {
        list_head *head = list_of(ctx, bit);
        while (!list_empty(head)) {
            kesp_full_scan_task *t = TASK_OF(head->next);
            list_del_init(&t->link);
            kesp_full_scan_free_task(ctx, t);
        }
    }
    kesp_stop_gate_destroy(&ctx->gate);
    pthread_cond_destroy(&ctx->dying_cond);
    pthread_cond_destroy(&ctx->task_cond);
    pthread_mutex_destroy(&ctx->lock);
    free(ctx);
}

// The configuration query runs before the lock. Under the lock, a task of the same VM and scan
// type on any list answers -16. Another task of the VM makes the new task pending, except that a
// priority start while the VM's other task runs answers -16. Example: a VM with a scheduled task
// queued gets a manual start pending behind it.
int kesp_full_scan_add_task(kesp_full_scan_ctx *ctx, const char *vm_id, const kesp_scan_task_start *request)
{
    if (ctx == nullptr || vm_id == nullptr || request == nullptr)
        return -1;
    char id[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(id, vm_id);
    // Only scan types 1 and 2 are checked; a failed query returns its negative code and no task is
    // made.
    if (full_scan_check_vm_config != 0 && (request->scan_type == 1 || request->scan_type == 2)) {
        int rc = check_vm_config(id, request->profile_type);
        if (rc < 0) {
            KESP_LOG(KESP_LOG_CRIT, "kesp_full_scan_add_task() - check_vm_config() failed: %d", rc);
            return rc;
        }
        KESP_LOG(KESP_LOG_CRIT, "kesp_full_scan_add_task() - done(): config_id=%d", rc);
    }
    pthread_mutex_lock(&ctx->lock);
    uint32_t mask = FULL_SCAN_ALL_LISTS;
    if (full_scan_find_task(ctx, id, &mask, request->scan_type) != nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "kesp_full_scan_add_task(%s) failed:  %d/%d/%d rc=%d", id, active_workers(ctx),
                 ctx->running, ctx->running_scheduled, -16);
        pthread_mutex_unlock(&ctx->lock);
        return -16;
    }
    // The first search overwrote mask, so it is reset before searching for any task of the VM.
    mask = FULL_SCAN_ALL_LISTS;
    int pending = 0;
    if (full_scan_find_task(ctx, id, &mask, 0) != nullptr) {
        if (request->scan_type == FULL_SCAN_TYPE_PRIORITY && mask == FULL_SCAN_RUNNING_LIST) {
            pthread_mutex_unlock(&ctx->lock);
            return -16;
        }
        pending = 1;
    }
    // Created under the lock, so the operation's init runs with the lock held.
    kesp_full_scan_task *task = kesp_full_scan_new_task(ctx, id, request->profile_type, request->scan_type);
    if (task == nullptr) {
        pthread_mutex_unlock(&ctx->lock);
        return -1;
    }
    KESP_LOG(KESP_LOG_INFO, "__kesp_full_scan_queue_task %p (%s) doing:  %d/%d/%d rc=%d", static_cast<void *>(task),
             id, active_workers(ctx), ctx->running, ctx->running_scheduled, 0);
    __kesp_full_scan_queue_task(ctx, pending, request->profile_type, task);
    KESP_LOG(KESP_LOG_INFO, "__kesp_full_scan_queue_task %p (%s) done:  %d/%d/%d rc=%d", static_cast<void *>(task),
             id, active_workers(ctx), ctx->running, ctx->running_scheduled, 0);
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}

// Only live lists are searched. A running task just gets a stop request and its worker ends it, so
// 0 comes back before it has stopped. Any other task is cancelled on the stopping list and cleaned
// up after the unlock. -2 means no such task.
int kesp_full_scan_del_task(kesp_full_scan_ctx *ctx, const char *vm_id, const kesp_scan_task_stop *request)
{
    if (ctx == nullptr || vm_id == nullptr || request == nullptr)
        return -2;
    char id[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(id, vm_id);
    pthread_mutex_lock(&ctx->lock);
    uint32_t mask = FULL_SCAN_LIVE_LISTS;
    kesp_full_scan_task *task = full_scan_find_task(ctx, id, &mask, request->scan_type);
    if (task == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "kesp_full_scan_del_task(%s) failed:  %d/%d/%d rc=%d", id, active_workers(ctx),
                 ctx->running, ctx->running_scheduled, -2);
        pthread_mutex_unlock(&ctx->lock);
        return -2;
    }
    if (mask == FULL_SCAN_RUNNING_LIST) {
        full_scan_set_request(task, FULL_SCAN_REQ_STOP);
        task = nullptr;
    } else {
        list_move_tail(&task->link, &ctx->stopping_list);
        task->end_code = FULL_SCAN_END_STOPPED;
        task->end_detail = 0;
    }
    pthread_mutex_unlock(&ctx->lock);
    if (task != nullptr)
        do_stop_task(ctx, task);
    return 0;
}

// Only the two queues and the running list are searched; a report for any other task is ignored. A
// running task goes through its operation's finished step and only records the end code. A queued
// task is parked on the dying list with its state saved when the VM stopped and a dying timeout is
// set, else cleaned up at once. It always returns 0.
int kesp_full_scan_task_finished(kesp_full_scan_ctx *ctx, const char *vm_id, const kesp_scan_vm_state *report)
{
    if (ctx == nullptr || vm_id == nullptr || report == nullptr)
        return 0;
    char id[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(id, vm_id);
    pthread_mutex_lock(&ctx->lock);
    uint32_t mask = FULL_SCAN_MANUAL_QUEUE | FULL_SCAN_SCHEDULE_QUEUE | FULL_SCAN_RUNNING_LIST;
    kesp_full_scan_task *task = full_scan_find_task(ctx, id, &mask, report->scan_type);
    if (task == nullptr) {
        pthread_mutex_unlock(&ctx->lock);
        return 0;
    }
    task->counters[0] = report->files;
    task->counters[1] = report->detections;
    task->counters[2] = report->errors;
    kesp_full_scan_task *clean = nullptr;
    if (mask == FULL_SCAN_RUNNING_LIST) {
        task->op->finished(ctx, task);
        task->end_code = report->reason;
        task->end_detail = static_cast<int32_t>(report->rc);
    } else {
        // Parked there, the task can be replaced by a restore of the same scan type or ended by a
        // later save or stop of the VM.
        if (report->reason == FULL_SCAN_END_VM_STOPPED && full_scan_dying_timeout != 0) {
            save_task_state(ctx, task);
            list_move_tail(&task->link, &ctx->dying_list);
        } else {
            list_move_tail(&task->link, &ctx->stopping_list);
            clean = task;
        }
        task->end_code = report->reason;
        task->end_detail = static_cast<int32_t>(report->rc);
    }
    pthread_mutex_unlock(&ctx->lock);
    if (clean != nullptr)
        do_stop_task(ctx, clean);
    return 0;
}

// The task is built and filled from the record before locking, so its operation's init runs
// without the lock. With no task of the same scan type it is queued, pending if the VM has another
// task. A same-type task on the dying list is freed and replaced. Any other match answers -16, and
// the new task is freed after the unlock.
int kesp_full_scan_restore_task(kesp_full_scan_ctx *ctx, const char *vm_id, const kesp_event_scan_restore *record)
{
    if (ctx == nullptr || vm_id == nullptr || record == nullptr)
        return -1;
    char id[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(id, vm_id);
    KESP_LOG(KESP_LOG_NOTICE, "kesp_full_scan_restore_task(%s) new_task profile_type=%d scan_type=%d", id,
             record->profile_type, record->scan_type);
    kesp_full_scan_task *task = kesp_full_scan_new_task(ctx, id, record->profile_type, record->scan_type);
    if (task == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "kesp_full_scan_new_task() failed");
        return -12;
    }
    task->state = static_cast<uint16_t>(record->state);
    task->queue_elapsed = record->queue_elapsed;
    task->pause_elapsed = record->pause_elapsed;
    task->run_elapsed = record->run_elapsed;
    memcpy(task->counters, record->counters, sizeof(task->counters));

    pthread_mutex_lock(&ctx->lock);
    int rc = 0;
    uint32_t mask = FULL_SCAN_ALL_LISTS;
    kesp_full_scan_task *old = full_scan_find_task(ctx, id, &mask, record->scan_type);
    if (old == nullptr) {
        // A fresh mask is needed because the failed search above set mask to 0.
        uint32_t any = FULL_SCAN_ALL_LISTS;
        int pending = full_scan_find_task(ctx, id, &any, 0) != nullptr ? 1 : 0;
        __kesp_full_scan_queue_task(ctx, pending, task->profile_type, task);
    } else if (mask == FULL_SCAN_DYING_LIST) {
        list_del_init(&old->link);
        kesp_full_scan_free_task(ctx, old);
        __kesp_full_scan_queue_task(ctx, 0, task->profile_type, task);
    } else {
        rc = -16;
        KESP_LOG(KESP_LOG_CRIT, "kesp_full_scan_restore_task(%s) failed:  %d/%d/%d rc=%d", id,
                 active_workers(ctx), ctx->running, ctx->running_scheduled, rc);
    }
    pthread_mutex_unlock(&ctx->lock);
    if (rc != 0)
        kesp_full_scan_free_task(ctx, task);
    return rc;
}

// Gives profile 1 and FULL_SCAN_QUERY_NONE when nothing matches. A stop request reports stopping
// whatever the state, and states above paused report none. The profile is written even when ctx or
// vm_id is null.
int kesp_full_scan_query_task(kesp_full_scan_ctx *ctx, const char *vm_id, uint32_t scan_type, uint32_t *profile_type)
{
    uint32_t profile = 1;
    int state = FULL_SCAN_QUERY_NONE;
    if (ctx != nullptr && vm_id != nullptr) {
        char id[KESP_VM_ID_SIZE];
        kesp_vm_id_copy(id, vm_id);
        pthread_mutex_lock(&ctx->lock);
        uint32_t mask = FULL_SCAN_ALL_LISTS;
        kesp_full_scan_task *task = full_scan_find_task(ctx, id, &mask, scan_type);
        if (task != nullptr) {
            profile = task->profile_type;
            if (full_scan_request(task) == FULL_SCAN_REQ_STOP)
                state = FULL_SCAN_QUERY_STOPPING;
            else if (task->state <= FULL_SCAN_STATE_PAUSED)
                state = task->state;
        }
        pthread_mutex_unlock(&ctx->lock);
    }
    if (profile_type != nullptr)
        *profile_type = profile;
    return state;
}

int kesp_full_scan_handle_set_worker(kesp_full_scan_ctx *ctx, uint32_t count)
{
    // Counts above the maximum are refused before the context is checked.
    if (count > FULL_SCAN_MAX_WORKERS) {
        KESP_LOG(KESP_LOG_ERR, "%s() nr = %d", __func__, static_cast<int>(count));
        return -1;
    }
    if (ctx == nullptr)
        return -1;
    pthread_mutex_lock(&ctx->lock);
    if (ctx->pool != nullptr) {
        GError *err = nullptr;
        if (!g_thread_pool_set_max_threads(ctx->pool, static_cast<gint>(count), &err)) {
            KESP_LOG(KESP_LOG_ERR, "g_thread_pool_set_max_threads(%u) failed: %s", count,
                     err != nullptr ? err->message : "?");
            g_clear_error(&err);
        }
        // Read back from the pool, so a rejected change leaves the previous limit in nr_worker.
        ctx->nr_worker = static_cast<uint32_t>(g_thread_pool_get_max_threads(ctx->pool));
    } else {
        ctx->nr_worker = count;
    }
    // The first value is glib's process-wide limit on idle threads, not a setting of this pool.
    KESP_LOG(KESP_LOG_NOTICE, "%s() The new worker thread (%d/%d)", __func__, g_thread_pool_get_max_unused_threads(),
             ctx->nr_worker);
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}

// Repeats until no live task of the VM is left. Each pass cancels waiting tasks, asks running ones
// to stop and ends a dying task as VM-stopped, cleaning up outside the lock. While a task remains
// it sleeps one second and tries again, giving up after 21 passes or once the module is stopping.
// It always returns 0.
int kesp_full_scan_handle_stop_vm(kesp_full_scan_ctx *ctx, const char *vm_id)
{
    if (ctx == nullptr || vm_id == nullptr)
        return 0;
    char id[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(id, vm_id);
    /* Every try searches all lists again: the VM is stopped once none of its tasks is
     * left, wherever the last one sat. The VM's scans end with it: waiting tasks are
     * cancelled at once, running ones are asked to stop (no scan of a stopped VM goes
     * on unseen). */
    for (int attempt = 1;; attempt++) {
        std::vector<kesp_full_scan_task *> clean;
        pthread_mutex_lock(&ctx->lock);
        end_vm_tasks_locked(ctx, id, clean);
        uint32_t mask = FULL_SCAN_LIVE_LISTS;
        kesp_full_scan_task *task = full_scan_find_task(ctx, id, &mask, 0);
        if (task != nullptr) {
            if (mask == FULL_SCAN_DYING_LIST) {
                list_move(&task->link, &ctx->stopping_list);
                task->end_code = FULL_SCAN_END_VM_STOPPED;
                task->end_detail = 0;
                clean.push_back(task);
            }
            KESP_LOG(KESP_LOG_NOTICE, "kesp_full_scan_handle_stop_vm(%s): find task on queue(%d) try %d", id, mask,
                     attempt);
        }
        pthread_mutex_unlock(&ctx->lock);
        for (kesp_full_scan_task *t : clean)
            do_stop_task(ctx, t);
        if (task == nullptr)
            break;
        // attempt > 20 lets passes 1 to 21 run, with at most 20 one-second sleeps between them.
        if (attempt > 20 || full_scan_stopping(ctx)) {
            KESP_LOG(KESP_LOG_WARNING, "kesp_full_scan_handle_stop_vm(%s): timeout(%d) or shutdown(%d)", id, attempt,
                     full_scan_stopping(ctx));
            break;
        }
        kesp_clock_sleep_ns(KESP_CLOCK_NS_PER_SEC);
    }
    return 0;
}

// Only the first live task of the VM in list order is handled. A dying task is ended as saved and
// cleaned up after the unlock. Any other live task has its state saved under the lock and stays
// where it is. It always returns 0.
int kesp_full_scan_handle_zv_am_save(kesp_full_scan_ctx *ctx, const char *vm_id)
{
    if (ctx == nullptr || vm_id == nullptr)
        return 0;
    char id[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(id, vm_id);
    pthread_mutex_lock(&ctx->lock);
    uint32_t mask = FULL_SCAN_LIVE_LISTS;
    kesp_full_scan_task *task = full_scan_find_task(ctx, id, &mask, 0);
    kesp_full_scan_task *clean = nullptr;
    if (task != nullptr) {
        if (mask == FULL_SCAN_DYING_LIST) {
            list_move(&task->link, &ctx->stopping_list);
            task->end_code = FULL_SCAN_END_SAVED;
            task->end_detail = 0;
            clean = task;
        } else {
            save_task_state(ctx, task);
        }
    }
    pthread_mutex_unlock(&ctx->lock);
    if (clean != nullptr)
        do_stop_task(ctx, clean);
    return 0;
}

// Only a state of 0 acts. Every task of the VM waiting on the manual, schedule or pending list is
// unlinked under the lock; priority and running tasks are left alone. The removed tasks go to no
// stopping list: after the unlock they are stopped if needed and freed directly.
int kesp_full_scan_handle_agent_activation(kesp_full_scan_ctx *ctx, const kesp_agent_activation *record)
{
    if (record == nullptr)
        return -1;
    if (ctx == nullptr || record->state != 0)
        return 0;
    char id[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(id, record->vm_id);
    std::vector<kesp_full_scan_task *> dropped;
    pthread_mutex_lock(&ctx->lock);
    for (;;) {
        // The mask is rebuilt on each pass because each search overwrites it.
        uint32_t mask = FULL_SCAN_MANUAL_QUEUE | FULL_SCAN_SCHEDULE_QUEUE | FULL_SCAN_PENDING_LIST;
        kesp_full_scan_task *task = full_scan_find_task(ctx, id, &mask, 0);
        if (task == nullptr)
            break;
        list_del_init(&task->link);
        KESP_LOG(KESP_LOG_DEBUG, "%s() uuid:[%s], delete a %s task", "kesp_full_scan_handle_agent_activation", id,
                 list_name(mask));
        dropped.push_back(task);
    }
    pthread_mutex_unlock(&ctx->lock);
    /* A paused task was started: its on-demand task (a paused walk) is stopped before
     * the task goes, else it would stay behind and refuse the VM's later starts. */
    for (kesp_full_scan_task *task : dropped) {
        if (task->state != FULL_SCAN_STATE_QUEUED) {
            int rc = task->op->stop(ctx, task);
            // A failed stop is only logged; the task is freed anyway.
            if (rc != 0)
                KESP_LOG(KESP_LOG_NOTICE, "task->op->stop() failed: %d", rc);
        }
        kesp_full_scan_free_task(ctx, task);
    }
    return 0;
}

}  // extern "C"
