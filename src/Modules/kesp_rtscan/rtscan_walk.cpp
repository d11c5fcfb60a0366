/* The traversal thread of an on-demand scan task. */
#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_log.h"
#include "rtscan_module.h"

namespace {

/* Waits about 5 seconds at most while workers still hold files of the task. */
void WaitForWorkers(zva_rtscan_task *t)
{
    KESP_LOG(KESP_LOG_WARNING, "Start waiting for scan worker finished ...");
    const time_t begin = kesp_clock_wall_sec();
    while (__atomic_load_n(&t->refcnt, __ATOMIC_SEQ_CST) > 1 &&
           kesp_clock_wall_sec() - begin <= 4) {
        const uint64_t deadline = kesp_clock_deadline_ns(100ull * KESP_CLOCK_NS_PER_MS);
        pthread_mutex_lock(&t->worker_mutex);
        (void)kesp_clock_cond_wait_until(&t->worker_cond, &t->worker_mutex, deadline);
        pthread_mutex_unlock(&t->worker_mutex);
    }
    KESP_LOG(KESP_LOG_WARNING, "Stop waiting for scan worker finished ...");
    int left = __atomic_load_n(&t->refcnt, __ATOMIC_SEQ_CST);
    if (left > 1)
        KESP_LOG(KESP_LOG_CRIT,
                 "[RTSCAN] Task traveler wait 5s, but still some worker not yet finish, just "
                 "leave anyway with refcnt %d.",
                 left);
}

}  // namespace

extern "C" {

void zva_timeval_now(zva_timeval *tv)
{
    const uint64_t ns = kesp_clock_wall_ns();
    tv->tv_sec = static_cast<long>(ns / KESP_CLOCK_NS_PER_SEC);
    tv->tv_usec = static_cast<long>((ns % KESP_CLOCK_NS_PER_SEC) / 1000u);
}

void *zva_rtscan_do_task_thread(void *arg)
{
    zva_rtscan_task *t = static_cast<zva_rtscan_task *>(arg);
    (void)kesp_log_set_uuid(t->id);
    /* The start operation holds the task mutex until the thread is recorded. */
    pthread_mutex_lock(&t->mutex);
    pthread_mutex_unlock(&t->mutex);
    zva_timeval_now(&t->walk_time);
    t->cpu_start_ms = get_cpu_time();
    t->cpu_check_ms = t->cpu_start_ms;
    DumpCPUTime(t);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]-->%s()", __func__);
    const int state = t->op->query(t);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]status:%d", state);
    if (state != ZVA_TASK_STOP)
        zva_rtscan_walk_roots(t);
    WaitForWorkers(t);
    pthread_mutex_lock(&t->mutex);
    zva_timeval_now(&t->walk_time);
    t->run_elapsed = static_cast<int32_t>(t->walk_time.tv_sec - t->start_time.tv_sec);
    pthread_mutex_unlock(&t->mutex);
    if (t->skipped_dirs != nullptr) {
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s], Send skipped dirs list to module.", t->id);
        if (t->profile_type == KESP_SCAN_KIND_AC)
            (void)zva_rtscan_send_scan_skipped_dirs(t, KESP_EVENT_MANUALSCAN_SKIPPED_DIRS,
                                                    KESP_EVENT_AC);
        else if (t->profile_type == KESP_SCAN_KIND_IM)
            (void)zva_rtscan_send_scan_skipped_dirs(t, KESP_EVENT_MANUALSCAN_SKIPPED_DIRS,
                                                    KESP_EVENT_IM);
    }
    DumpCPUTime(t);
    /* The report is the last use of the task: its handler (full scan, in this thread)
     * may stop and free it. */
    kesp_scan_vm_state *report = zva_rtscan_make_scan_state(t, KESP_SCAN_VM_RC_OK, 0, 0, nullptr);
    zva_task_walk_done(t);
    if (report != nullptr)
        (void)zva_rtscan_send_scan_state(report, KESP_EVENT_MANUALSCAN_FINISHED);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<--%s()", "zva_rtscan_do_task_thread");
    (void)kesp_log_set_uuid(nullptr);
    return nullptr;
}

/* The walk comes with the directory traversal; until then a task walks nothing. */
void zva_rtscan_walk_roots(zva_rtscan_task *) {}

}  // extern "C"
