/* The on-demand scan module's shell: options, context, worker pool, task list and the
 * handlers of receive_event. */
#include "rtscan_module.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_log.h"
#include "rtscan_platform.h"

// Guards ctx->tasks, ctx->finished_threads and the metrics snapshot, and is held while a global
// configuration is applied. StopAllTasks and CutRunningTasks take it before each task's mutex and
// then its worker_mutex, so code that holds a task's lock must not take this one afterwards.
pthread_mutex_t zva_rtscan_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

/* ---- options ---- */

struct OptionRow {
    const char *key;
    int32_t fallback;
};
// Indexed by rtscan_option, so the rows must stay in the enum's order. parse_arg matches keys by
// exact text, and rtscan_options_reset copies each fallback back.
const OptionRow kOptions[RTSCAN_OPTION_COUNT] = {
    {"rtscan_hook_enable", 0},          {"rtscan_hook_mode", 0},
    {"rtscan_hook_kern_method", 0},     {"rtscan_hook_user_method", 0},
    {"rtscan_hook_max_fcount", 0},      {"rtscan_hook_fallback", 0},
    {"rtscan_hook_exclude_zv_agent", 0}, {"rtscan_hook_exclude_sap", 0},
    {"rtscan_hook_scan_other_ns", 0},   {"rtscan_hook_dump_file_event", 0},
    {"rtscan_hook_exclude_docker_untar", 0}, {"rtscan_async_queue_thread", 1},
};
// Starts equal to the fallbacks, so options read before parse_arg are the defaults. parse_arg only
// overwrites the keys it finds, and an option left out of a later argument string keeps its
// earlier value.
int32_t g_options[RTSCAN_OPTION_COUNT] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

/* ---- remote file-system list ---- */

GMutex g_skip_lock;
// Holds g_strdup'd file-system type names, guarded by g_skip_lock. While it is empty (before the
// first parse_skip_filesystem and after destroy), zva_rtscan_fs_is_remote finds no hit for any
// type.
GList *g_skip_filesystem_list = nullptr;

// Used only when parse_skip_filesystem gets no text. Each name is prepended, so the list holds
// them in reverse order: "fuse.glusterfs" first, "nfs" last.
const char *const kDefaultSkip[] = {"nfs",  "nfs4",      "smb",      "smbfs",         "cifs",
                                    "glusterfs", "fuse.nfs", "fuse.cifs", "fuse.glusterfs"};

// Logs each entry with a 1-based position under the list's lock, so it must not be called while
// g_skip_lock is held.
void zva_rtscan_strings_dump()
{
    g_mutex_lock(&g_skip_lock);
    if (g_skip_filesystem_list == nullptr) {
        KESP_LOG(KESP_LOG_NOTICE, "[RTSCAN]g_skip_filesystem_list is empty");
    } else {
        int n = 1;
        for (GList *l = g_skip_filesystem_list; l != nullptr; l = l->next, ++n) {
            const char *s = static_cast<const char *>(l->data);
            if (s == nullptr)
                KESP_LOG(KESP_LOG_ERR, "[RTSCAN] %d:[%s]", n, "(null)");
            else
                KESP_LOG(KESP_LOG_NOTICE, "[RTSCAN] %d:[%s]", n, s);
        }
    }
    g_mutex_unlock(&g_skip_lock);
}

/* ---- tasks ---- */

zva_rtscan_task *find_task_locked(GList *list, const char *id)
{
    // The caller holds zva_rtscan_mutex. At most KESP_VM_ID_SIZE bytes of each id are compared,
    // and the first match is returned, with no reference taken. pos only serves the log.
    int pos = 0;
    for (GList *l = list; l != nullptr; l = l->next, ++pos) {
        zva_rtscan_task *t = static_cast<zva_rtscan_task *>(l->data);
        if (t != nullptr && strncmp(t->id, id, KESP_VM_ID_SIZE) == 0) {
            KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN](%d) found [%s:%s]", pos, id, t->id);
            return t;
        }
    }
    return nullptr;
}

/* Joins the traversal threads that stopped their own task. block: wait for each
 * (notify_stop, stop, destroy); else only those that have ended (commands). The
 * calling thread's own handle stays listed. */
void ReapFinishedThreads(kesp_zva_rtscan_ctx *ctx, bool block)
{
    // The whole list is taken and the field cleared under the lock, so the joins below run without
    // it and other threads can add handles meanwhile.
    pthread_mutex_lock(&zva_rtscan_mutex);
    GList *all = ctx->finished_threads;
    ctx->finished_threads = nullptr;
    pthread_mutex_unlock(&zva_rtscan_mutex);
    GList *keep = nullptr;
    for (GList *l = all; l != nullptr; l = l->next) {
        pthread_t *th = static_cast<pthread_t *>(l->data);
        // EBUSY stands for "not joined": the caller's own handle never reaches a join, since a
        // thread cannot join itself, and so it stays listed.
        int rc = EBUSY;
        if (pthread_equal(*th, pthread_self()) == 0)
            rc = block ? pthread_join(*th, nullptr) : pthread_tryjoin_np(*th, nullptr);
        if (rc == 0) {
            free(th);
        } else {
            keep = g_list_prepend(keep, th);
        }
    }
    g_list_free(all);
    if (keep != nullptr) {
        pthread_mutex_lock(&zva_rtscan_mutex);
        // The kept handles are appended to whatever arrived during the joins, so nothing listed
        // meanwhile is lost.
        ctx->finished_threads = g_list_concat(ctx->finished_threads, keep);
        pthread_mutex_unlock(&zva_rtscan_mutex);
    }
}

/* Work items in the pool or with a worker. */
/* Frees the context: destroy, or the last work item out after it. */
void FreeCtx(void *p)
{
    // The pool is not touched here. destroy has already freed it, and on init's failure path it is
    // null.
    kesp_zva_rtscan_ctx *ctx = static_cast<kesp_zva_rtscan_ctx *>(p);
    kesp_stop_gate_destroy(&ctx->gate);
    g_list_free(ctx->tasks); /* empty by now: the last holder unlisted its task */
    free(ctx->setting);
    free(ctx);
}

/* The same by the last work item out after destroy, which says so here: it still counts
 * as left behind (after its leave it reaches nothing of the module). */
void FreeCtxLate(void *p)
{
    KESP_LOG(KESP_LOG_WARNING, "[RTSCAN] the last work item of the released module is done");
    FreeCtx(p);
}

/* Opens the module's share of the stop budget for the stop under way (once). */
void OpenStopShare(kesp_zva_rtscan_ctx *ctx)
{
    // The compare-exchange only succeeds while the field is 0. The first stop fixes the deadline,
    // and a later call (notify_stop, then destroy) keeps it instead of starting a fresh budget.
    uint64_t none = 0;
    const uint64_t deadline = kesp_stop_budget_deadline_ns(ZVA_RTSCAN_STOP_WAIT_MS);
    (void)__atomic_compare_exchange_n(&ctx->stop_deadline_ns, &none, deadline, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST);
}

/* Sets every listed task to stopped, wakes it and joins its traversal thread. */
void StopAllTasks(kesp_zva_rtscan_ctx *ctx)
{
    // Handles are gathered under the locks and joined only after zva_rtscan_mutex is released.
    // Clearing thread_owned makes sure each thread is joined once, even if StopAllTasks runs
    // again. The calling thread's own task is set to stopped but not joined.
    GList *threads = nullptr;
    pthread_mutex_lock(&zva_rtscan_mutex);
    for (GList *l = ctx->tasks; l != nullptr; l = l->next) {
        zva_rtscan_task *t = static_cast<zva_rtscan_task *>(l->data);
        pthread_mutex_lock(&t->mutex);
        __atomic_store_n(&t->state, ZVA_TASK_STOP, __ATOMIC_SEQ_CST);
        pthread_cond_broadcast(&t->cond);
        if (t->thread_owned && pthread_equal(t->thread, pthread_self()) == 0) {
            pthread_t *th = static_cast<pthread_t *>(malloc(sizeof(pthread_t)));
            if (th != nullptr) {
                *th = t->thread;
                t->thread_owned = 0;
                threads = g_list_prepend(threads, th);
            }
        }
        pthread_mutex_unlock(&t->mutex);
        // The worker condition is woken after the task's mutex is released, so threads blocked on
        // either condition see the STOP state.
        pthread_mutex_lock(&t->worker_mutex);
        pthread_cond_broadcast(&t->worker_cond);
        pthread_mutex_unlock(&t->worker_mutex);
    }
    pthread_mutex_unlock(&zva_rtscan_mutex);
    for (GList *l = threads; l != nullptr; l = l->next) {
        pthread_t *th = static_cast<pthread_t *>(l->data);
        int rc = pthread_join(*th, nullptr);
        if (rc != 0)
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN]%s() pthread_join (%d)", __func__, rc);
    }
    g_list_free_full(threads, free);
    // Threads that stopped their own task put their handles on finished_threads rather than
    // keeping thread_owned, so they are joined here, waiting for each.
    ReapFinishedThreads(ctx, true);
}

/* Scan control is stopping (feature AM off, the daemon's stop, a reload of it): no file
 * handed over from now on is examined, so every running task ends as stopped, its queued
 * files counted as not scanned. Only the state changes here (this may be any thread);
 * each task's STOP joins its thread as usual. */
void CutRunningTasks(kesp_zva_rtscan_ctx *ctx)
{
    // Unlike StopAllTasks, no thread is joined, so this can run on a dispatcher thread. cut counts
    // only tasks that were not already stopped, so a repeated unload logs nothing.
    if (ctx == nullptr)
        return;
    int cut = 0;
    pthread_mutex_lock(&zva_rtscan_mutex);
    for (GList *l = ctx->tasks; l != nullptr; l = l->next) {
        zva_rtscan_task *t = static_cast<zva_rtscan_task *>(l->data);
        pthread_mutex_lock(&t->mutex);
        if (__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) != ZVA_TASK_STOP) {
            __atomic_store_n(&t->state, ZVA_TASK_STOP, __ATOMIC_SEQ_CST);
            pthread_cond_broadcast(&t->cond);
            ++cut;
        }
        pthread_mutex_unlock(&t->mutex);
        pthread_mutex_lock(&t->worker_mutex);
        pthread_cond_broadcast(&t->worker_cond);
        pthread_mutex_unlock(&t->worker_mutex);
    }
    pthread_mutex_unlock(&zva_rtscan_mutex);
    if (cut > 0)
        KESP_LOG(KESP_LOG_NOTICE, "[RTSCAN] scan control is stopping: %d running tasks end as stopped",
                 cut);
}

// Called only with the four command types, so the default stands for STOP.
const char *CommandName(uint32_t type)
{
    switch (type) {
    case KESP_EVENT_COMMON_START_ODS: return "KESP_EVENT_RTSCAN_START_ODS";
    case KESP_EVENT_COMMON_PAUSE_ODS: return "KESP_EVENT_RTSCAN_PAUSE_ODS";
    case KESP_EVENT_COMMON_RESUME_ODS: return "KESP_EVENT_RTSCAN_RESUME_ODS";
    default: return "KESP_EVENT_RTSCAN_STOP_ODS";
    }
}

// Always returns -1 and always answers through event->result. The reply's rc is 0 on success and
// -1 when the task is missing or cannot be started. Its counters are filled for PAUSE, RESUME and
// STOP; for START they stay 0 from calloc.
int zva_handle_ods_cmd(kesp_zva_rtscan_ctx *ctx, kesp_event *event)
{
    const kesp_event_ods_cmd *cmd = static_cast<const kesp_event_ods_cmd *>(event->payload);
    if (cmd == nullptr)
        return -1;
    kesp_event_ods_cmd_result *reply =
        static_cast<kesp_event_ods_cmd_result *>(calloc(1, sizeof(kesp_event_ods_cmd_result)));
    if (reply == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "[RTSCAN] error: malloc return data\n");
        return -1;
    }
    char id[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(id, cmd->vm_id);
    // Threads that ended since the last command are joined now without blocking, so their handles
    // do not pile up between stops.
    ReapFinishedThreads(ctx, false);
    zva_rtscan_task *task = nullptr;
    int rc = -1;
    switch (event->event_type) {
    case KESP_EVENT_COMMON_START_ODS:
        task = zva_rtscan_add_task(ctx, cmd); /* with the command's reference */
        if (task != nullptr) {
            if (task->op->start(task) != 0) {
                /* No thread: the task goes again and the START is refused. */
                (void)zva_rtscan_del_task(task);
            } else {
                rc = 0; /* the counters are 0; the running task may already be gone */
            }
            task = nullptr;
        }
        break;
    case KESP_EVENT_COMMON_PAUSE_ODS:
    case KESP_EVENT_COMMON_RESUME_ODS:
        task = zva_rtscan_find_task(ctx, id);
        if (task == nullptr) {
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN][RTSCAN] task [%s] not found", id);
            break;
        }
        if (event->event_type == KESP_EVENT_COMMON_PAUSE_ODS)
            (void)task->op->pause(task);
        else
            (void)task->op->resume(task);
        rc = 0;
        break;
    default: /* STOP */
        task = zva_rtscan_find_task(ctx, id);
        if (task == nullptr) {
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN]task [%s] not found", id);
            break;
        }
        /* The stop joins the walk, which waits until every file it handed over has
         * been scanned or released, or counted as not scanned when its engine call
         * outlasted the stop's wait: the counts below are final. */
        (void)task->op->stop(task);
        zva_rtscan_read_counts(task, &reply->files, &reply->detections, &reply->errors);
        rc = 0;
        // The exchange lets only one STOP drop the command's reference, however many STOPs arrive.
        if (__atomic_exchange_n(&task->cmd_ref, 0, __ATOMIC_SEQ_CST) == 0) {
            /* A second STOP: the command's reference went with the first. */
            KESP_LOG(KESP_LOG_WARNING, "[RTSCAN] task [%s] was stopped already", id);
        } else {
            // When workers still hold the task, it stays listed with cmd_ref 0.
            // zva_rtscan_add_task then treats it as ended, and numOfBypassScan counts the case for
            // the metrics.
            int32_t left = __atomic_sub_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
            if (left == 0) {
                (void)zva_rtscan_del_task(task);
            } else {
                KESP_LOG(KESP_LOG_CRIT, "[RTSCAN] task [%s] can't be free because of refcnt %d.",
                         id, left);
                __atomic_add_fetch(&ctx->setting->numOfBypassScan, 1, __ATOMIC_SEQ_CST);
            }
        }
        task = nullptr;
        break;
    }
    if (rc == 0 && task != nullptr)
        zva_rtscan_read_counts(task, &reply->files, &reply->detections, &reply->errors);
    reply->rc = rc;
    // Any earlier result is released with its own free function when it has one, and otherwise
    // with plain free, before the reply replaces it.
    if (event->result != nullptr && event->result_free != nullptr)
        event->result_free(event->result);
    else
        free(event->result);
    event->result = reply;
    event->result_free = free;
    event->result_size = 0;
    return -1;
}

/* ---- metrics and query ---- */

int zva_rtscan_getOdsMetrics(kesp_zva_rtscan_ctx *ctx, kesp_event *event)
{
    // The dispatcher must provide a metrics-typed result; otherwise -1 is returned and nothing is
    // written. The fields are copied under zva_rtscan_mutex, so MTODSEnabled and the thread count
    // come from the same configuration step.
    EventDispatchResult *res = static_cast<EventDispatchResult *>(event->result);
    if (res == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]Invalid recv_data of KESP_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    if (!IsValidEventDispatchResult(res, KESP_DISPATCH_RESULT_TYPE_METRICS)) {
        KESP_LOG(KESP_LOG_ERR,
                 "[RTSCAN]Invalid result_data of KESP_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    EventDispatchResultMetrics *m = static_cast<EventDispatchResultMetrics *>(res->body);
    pthread_mutex_lock(&zva_rtscan_mutex);
    m->MTODSEnabled = ctx->setting->MTODSEnabled;
    m->numOfThreadScanCount = g_thread_pool_get_max_threads(ctx->pool);
    m->numOfnumOfQueuedTask = static_cast<int32_t>(g_thread_pool_unprocessed(ctx->pool));
    m->numOfBypassScan = __atomic_load_n(&ctx->setting->numOfBypassScan, __ATOMIC_SEQ_CST);
    KESP_LOG(KESP_LOG_DEBUG,
             "[RTSCAN][ODS] Metrics: MTODSEnabled=%s, numOfThreadScanCount=%d, "
             "numOfnumOfQueuedTask=%d, numOfBypassScan=%d",
             m->MTODSEnabled ? "yes" : "no", m->numOfThreadScanCount, m->numOfnumOfQueuedTask,
             m->numOfBypassScan);
    pthread_mutex_unlock(&zva_rtscan_mutex);
    return 0;
}

// Always returns 0. status is 1 only when no VM name is given, and only value[5] is written. A
// result of another type is left alone. When there is none, a fresh one is created and attached
// with a size of 32.
int zva_handle_query_vm(kesp_event *event)
{
    const char *vm = static_cast<const char *>(event->payload);
    /* The kernel hook's driver status is 0 in this build. */
    int32_t status = vm != nullptr ? 0 : 1;
    EventDispatchResult *res = static_cast<EventDispatchResult *>(event->result);
    bool fresh = false;
    if (res != nullptr && !IsValidEventDispatchResult(res, KESP_DISPATCH_RESULT_TYPE_QUERY_VM))
        return 0; /* somebody else's record: left as it is */
    if (res == nullptr) {
        res = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_QUERY_VM);
        if (res == nullptr)
            return 0;
        fresh = true;
    }
    EventDispatchResultVmStatus *body = static_cast<EventDispatchResultVmStatus *>(res->body);
    body->value[5] = status;
    KESP_LOG(status != 0 ? KESP_LOG_WARNING : KESP_LOG_INFO, "handle_query_zva(%s) = %d,%d,%d\n",
             vm != nullptr ? vm : "(null)", body->value[1], body->value[0], status);
    if (fresh) {
        event->result = res;
        event->result_size = 32;
        event->result_free = EventDispatchResultFree;
    }
    return 0;
}

// Returns -1 with an empty result when the payload is null or the copy fails. On success the event
// owns the copy, and kesp_event_free_scan_request releases it.
int zva_rtscan_dup_scan_request(kesp_event *event)
{
    /* The answer's fields are cleared first: a stale result is never read back. */
    event->result = nullptr;
    event->result_free = nullptr;
    event->result_size = 0;
    const kesp_scan_request *req = static_cast<const kesp_scan_request *>(event->payload);
    if (req == nullptr)
        return -1;
    kesp_scan_request *copy = duplicate_scan_request(req);
    if (copy == nullptr)
        return -1;
    event->result = copy;
    event->result_free = kesp_event_free_scan_request;
    event->result_size = sizeof(*copy);
    return 0;
}

void LogIn(const char *name) { KESP_LOG(KESP_LOG_INFO, "[RTSCAN]>>Receive event: %s", name); }
void LogOut(const char *name) { KESP_LOG(KESP_LOG_INFO, "[RTSCAN]<<Receive event: %s", name); }

// Returns -1 for the ODS commands and unknown types, and passes on the result of the metrics and
// duplicate handlers; every other type returns 0. Many types are only logged.
int HandleEvent(kesp_zva_rtscan_ctx *ctx, kesp_event *event)
{
    const uint32_t type = event->event_type;
    int rc = 0;
    switch (type) {
    case KESP_EVENT_COMMON_START_ODS:
    case KESP_EVENT_COMMON_PAUSE_ODS:
    case KESP_EVENT_COMMON_RESUME_ODS:
    case KESP_EVENT_COMMON_STOP_ODS:
        LogIn(CommandName(type));
        (void)zva_handle_ods_cmd(ctx, event);
        LogOut(CommandName(type));
        return -1;
    case KESP_EVENT_DISPATCHER_GLOBAL_CONFIG:
        LogIn("KESP_EVENT_DISPATCHER_GLOBAL_CONFIG");
        // The setting is changed under zva_rtscan_mutex, so the metrics handler never sees
        // MTODSEnabled and multiThreadScanCount from two different configurations.
        pthread_mutex_lock(&zva_rtscan_mutex);
        if (event->payload != nullptr)
            zva_rtscan_handle_worker_pool_setting(ctx, event->payload);
        pthread_mutex_unlock(&zva_rtscan_mutex);
        LogOut("KESP_EVENT_DISPATCHER_GLOBAL_CONFIG");
        return 0;
    case KESP_EVENT_DISPATCHER_VM_CONFIG:
        LogIn("KESP_EVENT_DISPATCHER_VM_CONFIG");
        LogOut("KESP_EVENT_DISPATCHER_VM_CONFIG");
        return 0;
    case KESP_EVENT_DISPATCHER_GET_METRICS:
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]>>Receive KESP_EVENT_DISPATCHER_GET_METRICS event");
        rc = zva_rtscan_getOdsMetrics(ctx, event);
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<<Receive KESP_EVENT_DISPATCHER_GET_METRICS event");
        return rc;
    case KESP_EVENT_RTSCAN_SKIP_FILE_SYSTEM:
        LogIn("KESP_EVENT_RTSCAN_SKIP_FILE_SYSTEM");
        parse_skip_filesystem(static_cast<const char *>(event->payload));
        LogOut("KESP_EVENT_RTSCAN_SKIP_FILE_SYSTEM");
        return 0;
    case KESP_EVENT_RTSCAN_DUP_SCAN_REQUEST:
        LogIn("KESP_EVENT_RTSCAN_DUP_SCAN_REQUEST");
        rc = zva_rtscan_dup_scan_request(event);
        LogOut("KESP_EVENT_RTSCAN_DUP_SCAN_REQUEST");
        return rc;
    case KESP_EVENT_RTSCAN_CONFIG:
        LogIn("KESP_EVENT_RTSCAN_CONFIG");
        LogOut("KESP_EVENT_RTSCAN_CONFIG");
        return 0;
    case KESP_EVENT_RTSCAN_PURGE_CACHE:
        LogIn("KESP_EVENT_RTSCAN_PURGE_CACHE");
        LogOut("KESP_EVENT_RTSCAN_PURGE_CACHE");
        return 0;
    case KESP_EVENT_RTSCAN_PURGE_ALL_CACHE:
        LogIn("KESP_EVENT_RTSCAN_PURGE_ALL_CACHE");
        LogOut("KESP_EVENT_RTSCAN_PURGE_ALL_CACHE");
        return 0;
    case KESP_EVENT_RTSCAN_SET_KERNEL_EXCLUSION:
        LogIn("KESP_EVENT_RTSCAN_SET_KERNEL_EXCLUSION");
        LogOut("KESP_EVENT_RTSCAN_SET_KERNEL_EXCLUSION");
        return 0;
    case KESP_EVENT_DISPATCHER_NOTIFY_EVENT:
        LogIn("KESP_EVENT_DISPATCHER_NOTIFY_EVENT");
        LogOut("KESP_EVENT_DISPATCHER_NOTIFY_EVENT");
        return 0;
    case KESP_EVENT_DISPATCHER_DISABLE_HOOK:
        LogIn("KESP_EVENT_DISPATCHER_DISABLE_HOOK");
        LogOut("KESP_EVENT_DISPATCHER_DISABLE_HOOK");
        return 0;
    case KESP_EVENT_COMMON_QUERY_VM:
    case KESP_EVENT_DISPATCHER_QUERY_VM:
        LogIn("KESP_EVENT_COMMON_QUERY_VM<<");
        return zva_handle_query_vm(event);
    case KESP_EVENT_COMMON_SCANENGINE_LOADED:
    case KESP_EVENT_DISPATCHER_SCANENGINE_LOADED:
        LogIn("KESP_EVENT_COMMON_SCANENGINE_LOADED");
        LogOut("KESP_EVENT_COMMON_SCANENGINE_LOADED");
        return 0;
    case KESP_EVENT_COMMON_SCANENGINE_UNLOADED:
        LogIn("KESP_EVENT_COMMON_SCANENGINE_UNLOADED");
        // Once the scan engine is gone, every running task is marked stopped; the joins happen at
        // each task's STOP.
        CutRunningTasks(ctx);
        LogOut("KESP_EVENT_COMMON_SCANENGINE_UNLOADED");
        return 0;
    case KESP_EVENT_COMMON_SCAN_ASYNC:
        LogIn("KESP_EVENT_COMMON_SCAN_ASYNC");
        LogOut("KESP_EVENT_COMMON_SCAN_ASYNC");
        return 0;
    case KESP_EVENT_COMMON_DELETE_VM:
    case KESP_EVENT_DISPATCHER_DELETE_VM:
        LogIn("KESP_EVENT_COMMON_DELETE_VM<<");
        return 0;
    case KESP_EVENT_COMMON_VMOTION_SAVE:
    case KESP_EVENT_DISPATCHER_VMOTION_SAVE:
        LogIn("KESP_EVENT_COMMON_VMOTION_SAVE");
        LogOut("KESP_EVENT_COMMON_VMOTION_SAVE");
        return 0;
    case KESP_EVENT_COMMON_VMOTION_RESTORE:
        LogIn("KESP_EVENT_COMMON_VMOTION_RESTORE");
        LogOut("KESP_EVENT_COMMON_VMOTION_RESTORE");
        return 0;
    default:
        KESP_LOG(KESP_LOG_WARNING, "unknown event: %d", static_cast<int>(type));
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR %s()", __func__);
        return -1;
    }
}

}  // namespace

/* ---- options ---- */

int32_t rtscan_option_value(rtscan_option option) { return g_options[option]; }

// Resets the table only; rtscan_hook_mode keeps its value until the next parse_arg.
void rtscan_options_reset()
{
    for (int i = 0; i < RTSCAN_OPTION_COUNT; ++i)
        g_options[i] = kOptions[i].fallback;
}

void parse_arg(const char *args)
{
    if (args != nullptr) {
        // Arguments are copied into a 512-byte buffer, so anything past 511 characters is dropped
        // before parsing.
        char buf[512];
        snprintf(buf, sizeof(buf), "%s", args);
        char *save = nullptr;
        for (char *tok = strtok_r(buf, ",", &save); tok != nullptr;
             tok = strtok_r(nullptr, ",", &save)) {
            char *eq = strchr(tok, '=');
            // A token with no '=', an empty key or an empty value ends the parse:
            // "rtscan_hook_mode=2,bad,rtscan_hook_enable=1" sets only rtscan_hook_mode. Unknown
            // keys are skipped without stopping.
            if (eq == nullptr || eq == tok || eq[1] == '\0')
                break;
            *eq = '\0';
            for (int i = 0; i < RTSCAN_OPTION_COUNT; ++i) {
                if (strcmp(tok, kOptions[i].key) == 0) {
                    // Base 0 accepts hex and octal prefixes, so "0x10" gives 16 and "010" gives 8.
                    // Characters after the number are ignored.
                    g_options[i] = static_cast<int32_t>(strtoul(eq + 1, nullptr, 0));
                    break;
                }
            }
        }
    }
    for (int i = 0; i < RTSCAN_OPTION_COUNT; ++i)
        KESP_LOG(KESP_LOG_NOTICE, "%s=%d", kOptions[i].key, g_options[i]);
    rtscan_hook_mode = g_options[RTSCAN_HOOK_MODE];
}

/* ---- remote file-system list ---- */

void parse_skip_filesystem(const char *text)
{
    // The text is colon-separated. "nfs:cifs" gives the list cifs, nfs, since names are prepended.
    // An empty string gives an empty list, so no file system counts as remote, and "a::b" adds an
    // empty name.
    GList *list = nullptr;
    if (text != nullptr) {
        gchar **names = g_strsplit(text, ":", -1);
        if (names == nullptr) {
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN]parse string error: [%s]", text);
        } else {
            for (gchar **n = names; *n != nullptr; ++n)
                list = g_list_prepend(list, g_strdup(*n));
            g_strfreev(names);
        }
    } else {
        for (const char *name : kDefaultSkip)
            list = g_list_prepend(list, g_strdup(name));
    }
    // The new list is built outside the lock and swapped in under it, and the old one is freed
    // after unlocking, so lookups wait only for the swap.
    g_mutex_lock(&g_skip_lock);
    GList *old = g_skip_filesystem_list;
    g_skip_filesystem_list = list;
    g_mutex_unlock(&g_skip_lock);
    g_list_free_full(old, g_free);
    zva_rtscan_strings_dump();
}

// Matches on exact text only; g_strcmp0 lets a null fstype be compared without crashing, and it
// matches no g_strdup'd entry. Returns 1 on a hit, else 0.
int zva_rtscan_fs_is_remote(const char *fstype)
{
    int hit = 0;
    g_mutex_lock(&g_skip_lock);
    for (GList *l = g_skip_filesystem_list; l != nullptr; l = l->next) {
        if (g_strcmp0(static_cast<const char *>(l->data), fstype) == 0) {
            KESP_LOG(KESP_LOG_INFO, "[RTSCAN]HIT Linux filesystem:[%s] [%s]",
                     static_cast<const char *>(l->data), fstype != nullptr ? fstype : "(null)");
            hit = 1;
            break;
        }
    }
    g_mutex_unlock(&g_skip_lock);
    return hit;
}

void zva_rtscan_foreach_skip_filesystems(void (*callback)(const char *, void *), void *user)
{
    // The callback runs with g_skip_lock held, and GMutex is not recursive, so the callback must
    // not call parse_skip_filesystem, zva_rtscan_fs_is_remote or zva_rtscan_strings_dump.
    if (callback == nullptr)
        return;
    g_mutex_lock(&g_skip_lock);
    for (GList *l = g_skip_filesystem_list; l != nullptr; l = l->next)
        callback(static_cast<const char *>(l->data), user);
    g_mutex_unlock(&g_skip_lock);
}

/* ---- worker pool ---- */

void zva_rtscan_handle_worker_pool_setting(kesp_zva_rtscan_ctx *ctx, const void *global_config)
{
    KESP_LOG(KESP_LOG_CRIT, "[RTSCAN] --> %s()", __func__);
    // The caller holds zva_rtscan_mutex and passes a non-null configuration; HandleEvent checks
    // the payload first.
    const kesp_global_config *cfg = static_cast<const kesp_global_config *>(global_config);
    // Only the flag's low byte counts. When the flag is off, the pool gets one thread. When it is
    // on, event_thread_scan_count is clamped to 2..32: 0 gives 2, 40 gives 32, 8 stays 8.
    const bool on = (cfg->ods_multi_thread_enabled & 0xffu) != 0;
    int32_t count = 1;
    if (on) {
        count = static_cast<int32_t>(cfg->event_thread_scan_count);
        if (count < 2) {
            count = 2;
            KESP_LOG(KESP_LOG_INFO, "[RTSCAN] event_thread_scan_count is invalid, default as 2.");
        } else if (count > 32) {
            count = 32;
            KESP_LOG(KESP_LOG_INFO,
                     "[RTSCAN] event_thread_scan_count over MAX limit, force it as %d.", 32);
        }
    }
    __atomic_store_n(&ctx->setting->MTODSEnabled, static_cast<uint8_t>(on ? 1 : 0), __ATOMIC_SEQ_CST);
    // The pool is resized only when the count changes, so repeating the same configuration leaves
    // the pool as it is.
    if (count != __atomic_load_n(&ctx->setting->multiThreadScanCount, __ATOMIC_SEQ_CST)) {
        __atomic_store_n(&ctx->setting->multiThreadScanCount, count, __ATOMIC_SEQ_CST);
        KESP_LOG(KESP_LOG_INFO,
                 "[RTSCAN] worker_pool_setting is changed and need update, new "
                 "multiThreadScanCount is %d",
                 count);
        GError *err = nullptr;
        if (!g_thread_pool_set_max_threads(ctx->pool, count, &err)) {
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN] set max threads %d failed: %s", count,
                     err != nullptr ? err->message : "?");
            g_clear_error(&err);
        }
    }
    KESP_LOG(KESP_LOG_CRIT, "[RTSCAN] <-- %s()", __func__);
}

/* ---- tasks ---- */

zva_rtscan_task *zva_rtscan_find_task(kesp_zva_rtscan_ctx *ctx, const char *id)
{
    pthread_mutex_lock(&zva_rtscan_mutex);
    zva_rtscan_task *t = find_task_locked(ctx->tasks, id);
    pthread_mutex_unlock(&zva_rtscan_mutex);
    return t;
}

// Fails (null) when a task for the same VM is still live. A listed task whose command reference a
// STOP already dropped is unlisted first and left to its last worker.
zva_rtscan_task *zva_rtscan_add_task(kesp_zva_rtscan_ctx *ctx, const kesp_event_ods_cmd *cmd)
{
    char id[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(id, cmd->vm_id);
    zva_rtscan_task *task = nullptr;
    pthread_mutex_lock(&zva_rtscan_mutex);
    zva_rtscan_task *listed = find_task_locked(ctx->tasks, id);
    if (listed != nullptr && __atomic_load_n(&listed->cmd_ref, __ATOMIC_SEQ_CST) == 0) {
        /* A task whose STOP gave up waiting for its files in the scan engine: its walk
         * has ended, its report and its counts are final, and only the workers of those
         * files still hold it (the last one frees it; unlisting it under this lock is
         * safe, as that worker unlists it under the lock before it frees it). It no
         * longer keeps its VM from a new scan, which runs beside it. */
        ctx->tasks = g_list_remove(ctx->tasks, listed);
        KESP_LOG(KESP_LOG_NOTICE,
                 "[RTSCAN][RTSCAN] task [%s] stopped earlier still has files in the scan engine: "
                 "it leaves the list to its last worker, the new task runs beside it",
                 id);
        listed = nullptr;
    }
    if (listed != nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN][RTSCAN] the task already in the list!!!");
    } else {
        task = zva_task_init(ctx, id, cmd->profile_type, cmd->root_dir, cmd->filter);
        if (task != nullptr) {
            /* The command's reference, taken before the lock goes: a listed task without
             * it is one a STOP ended (above). */
            __atomic_add_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
            __atomic_store_n(&task->cmd_ref, 1, __ATOMIC_SEQ_CST);
            ctx->tasks = g_list_append(ctx->tasks, task);
            KESP_LOG(KESP_LOG_INFO, "[RTSCAN][RTSCAN] add new task [%s]", id);
        }
    }
    pthread_mutex_unlock(&zva_rtscan_mutex);
    if (task == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN][RTSCAN] Add task [%s] failed", id);
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN][RTSCAN] ERROR %s", __func__);
    }
    return task;
}

// A null task or one with no context returns 0 and does nothing. Otherwise the task is unlisted
// under the lock and finished outside it, and zva_task_fini's result is returned.
int zva_rtscan_del_task(zva_rtscan_task *task)
{
    if (task == nullptr || task->ctx == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN] %s() NULL== ctx", __func__);
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN] %s", __func__);
        return 0;
    }
    KESP_LOG(KESP_LOG_INFO, "[RTSCAN][RTSCAN] -->%s", __func__);
    pthread_mutex_lock(&zva_rtscan_mutex);
    task->ctx->tasks = g_list_remove(task->ctx->tasks, task);
    pthread_mutex_unlock(&zva_rtscan_mutex);
    int rc = zva_task_fini(task);
    KESP_LOG(KESP_LOG_INFO, "[RTSCAN][RTSCAN] <--%s", __func__);
    return rc;
}

/* ---- slots ---- */

kesp_zva_rtscan_ctx *zva_rtscan_init(const char *args)
{
    // The options are parsed before any allocation, so they take effect even when init fails and
    // returns null.
    parse_arg(args);
    kesp_zva_rtscan_ctx *ctx =
        static_cast<kesp_zva_rtscan_ctx *>(calloc(1, sizeof(kesp_zva_rtscan_ctx)));
    if (ctx == nullptr)
        return nullptr;
    zva_rtscan_script_ext_map_init();
    if (kesp_stop_gate_init(&ctx->gate) != 0) {
        free(ctx);
        return nullptr;
    }
    ctx->setting = static_cast<worker_pool_setting *>(calloc(1, sizeof(worker_pool_setting)));
    if (ctx->setting != nullptr) {
        ctx->setting->multiThreadScanCount = 1;
        GError *err = nullptr;
        // The pool starts with one exclusive thread, matching multiThreadScanCount 1. Each item
        // pushed to it is handed to zva_rtscan_chunk_worker with ctx as user data.
        ctx->pool = g_thread_pool_new(reinterpret_cast<GFunc>(zva_rtscan_chunk_worker), ctx, 1,
                                      TRUE, &err);
        if (ctx->pool == nullptr) {
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN] create worker pool failed: %s",
                     err != nullptr ? err->message : "?");
            g_clear_error(&err);
        }
    }
    if (ctx->setting == nullptr || ctx->pool == nullptr) {
        // The gate is initialized by now, so FreeCtx can destroy it; free tolerates a null
        // setting.
        FreeCtx(ctx);
        return nullptr;
    }
    return ctx;
}

// Each work item enters the gate, which destroy waits on and whose release hands the freeing to
// the last item out.
void zva_rtscan_ctx_hold(kesp_zva_rtscan_ctx *ctx) { (void)kesp_stop_gate_enter(&ctx->gate); }

int zva_rtscan_ctx_release(kesp_zva_rtscan_ctx *ctx) { return kesp_stop_gate_leave(&ctx->gate); }

// Once a module stop has opened its share, every wait gets that single deadline; before that, each
// caller gets a fresh budget of ms.
uint64_t zva_rtscan_stop_deadline_ns(kesp_zva_rtscan_ctx *ctx, uint32_t ms)
{
    const uint64_t module_stop = ctx != nullptr ? __atomic_load_n(&ctx->stop_deadline_ns, __ATOMIC_SEQ_CST) : 0;
    if (module_stop != 0)
        return module_stop;
    return kesp_stop_budget_deadline_ns(ms);
}

void zva_rtscan_destroy(void *p)
{
    kesp_zva_rtscan_ctx *ctx = static_cast<kesp_zva_rtscan_ctx *>(p);
    if (ctx == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR %s()", __func__);
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN]rtscan module is released");
        return;
    }
    /* No traversal thread outlives the module: each is stopped and joined (a stopped
     * walk waits a bounded time for the files in the scan engine). */
    OpenStopShare(ctx);
    StopAllTasks(ctx);
    g_mutex_lock(&g_skip_lock);
    GList *skip = g_skip_filesystem_list;
    g_skip_filesystem_list = nullptr;
    g_mutex_unlock(&g_skip_lock);
    g_list_free_full(skip, g_free);
    /* Queued work runs first (files of stopped tasks are dropped at once). A worker
     * whose scan engine call does not return is waited for a bounded time only: it
     * then keeps what it uses (the context, its task, the module's code) and releases
     * it when the call comes back. */
    if (ctx->pool != nullptr) {
        // busy is the number of work items still inside the gate when the deadline passes, or 0
        // once they have all left.
        const int32_t busy =
            kesp_stop_gate_wait_until(&ctx->gate, zva_rtscan_stop_deadline_ns(ctx, ZVA_RTSCAN_STOP_WAIT_MS));
        if (busy > 0)
            KESP_LOG(KESP_LOG_ERR,
                     "[RTSCAN] %d work items still with the workers after the stop's wait (a scan "
                     "engine call does not return): the module is released without them",
                     busy);
        // Queued items are not dropped (immediate is FALSE). The pool waits for its threads only
        // when none is stuck, so a hung engine call cannot block destroy.
        g_thread_pool_free(ctx->pool, FALSE, busy > 0 ? FALSE : TRUE);
        ctx->pool = nullptr;
    }
    /* The tasks still listed lose the command's reference, under the list's lock: a
     * worker that drops a task's last reference takes that lock to unlist it before
     * it frees it, so every task looked at here is still there. One a worker still
     * holds stays listed and is unlisted and freed by that worker. */
    GList *unheld = nullptr;
    pthread_mutex_lock(&zva_rtscan_mutex);
    for (GList *l = ctx->tasks; l != nullptr;) {
        GList *next = l->next;
        zva_rtscan_task *t = static_cast<zva_rtscan_task *>(l->data);
        // The reference is dropped only when cmd_ref was still set, so a task a STOP already
        // released is not decremented twice. Tasks that reach 0 are collected here and finished
        // outside the lock.
        if (__atomic_exchange_n(&t->cmd_ref, 0, __ATOMIC_SEQ_CST) != 0 &&
            __atomic_sub_fetch(&t->refcnt, 1, __ATOMIC_SEQ_CST) == 0) {
            ctx->tasks = g_list_delete_link(ctx->tasks, l);
            unheld = g_list_prepend(unheld, t);
        }
        l = next;
    }
    pthread_mutex_unlock(&zva_rtscan_mutex);
    for (GList *l = unheld; l != nullptr; l = l->next)
        (void)zva_task_fini(static_cast<zva_rtscan_task *>(l->data));
    g_list_free(unheld);
    // Traversal threads that ended while the pool drained are joined before the context can go
    // away.
    ReapFinishedThreads(ctx, true);
    // When no work item is left, the gate returns 0 and the context is freed here. Otherwise the
    // last item to leave frees it through FreeCtxLate.
    if (kesp_stop_gate_release(&ctx->gate, FreeCtxLate, ctx, reinterpret_cast<const void *>(&zva_rtscan_destroy)) ==
        0)
        FreeCtx(ctx);
    KESP_LOG(KESP_LOG_INFO, "[RTSCAN]rtscan module is released");
}

// Runs the same stop as the start of destroy, but keeps the context, the pool and the task list,
// which destroy frees later.
int zva_rtscan_notify_stop(void *p)
{
    kesp_zva_rtscan_ctx *ctx = static_cast<kesp_zva_rtscan_ctx *>(p);
    if (ctx != nullptr) {
        OpenStopShare(ctx);
        StopAllTasks(ctx);
    }
    return 0;
}

int zva_rtscan_receive_event(void *p, kesp_event *event, void **, unsigned long *)
{
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]--> %s()", __func__);
    int rc = 0;
    // A null context or event is only logged, and 0 is returned; otherwise the result is
    // HandleEvent's. The two output parameters are never used.
    if (p == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ctx is NULL");
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR %s()", __func__);
    } else if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]event is NULL");
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR %s()", __func__);
    } else {
        rc = HandleEvent(static_cast<kesp_zva_rtscan_ctx *>(p), event);
    }
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<-- %s()", __func__);
    return rc;
}
