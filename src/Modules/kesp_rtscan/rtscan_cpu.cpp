/* CPU limit of an on-demand scan task: with multi-thread scanning off, the single worker
 * sleeps before each file so that its share of one processor stays near the limit. All
 * time goes through the process clock (kespcommon/kesp_clock.h). */
#include <stdio.h>
#include <time.h>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_log.h"
#include "rtscan_module.h"

int GetCPULimit(zva_rtscan_task *task) { return __atomic_load_n(&task->cpu_limit, __ATOMIC_SEQ_CST); }

int SetCPULimit(zva_rtscan_task *task, int limit)
{
    int old = GetCPULimit(task);
    if (limit != old) {
        if (limit > 100 || limit < 0) {
            KESP_LOG(KESP_LOG_ERR, "%s() limit(%d) change to 0", "SetCPULimit", limit);
            limit = 0;
        }
        __atomic_store_n(&task->cpu_limit, limit, __ATOMIC_SEQ_CST);
    }
    KESP_LOG(KESP_LOG_NOTICE, "SetCPULimit %d -> %d", old, limit);
    return GetCPULimit(task);
}

int get_cpu_time() { return static_cast<int>(kesp_clock_thread_cpu_ns() / 1000000u); }

int CheckCPULimit(zva_rtscan_task *task)
{
    const int limit = GetCPULimit(task);
    if (limit < 1 || limit > 99)
        return 0;
    const int64_t now = static_cast<int64_t>(kesp_clock_mono_ns() / 1000u);
    /* CPU clocks are per thread: a value read in another thread (the walk's start, or
     * another pool thread) says nothing about this one. Measuring starts at this
     * thread's first file. */
    if (!task->cpu_check_valid || pthread_equal(task->cpu_check_thread, pthread_self()) == 0) {
        task->cpu_check_thread = pthread_self();
        task->cpu_check_valid = 1;
        task->cpu_check_ms = get_cpu_time();
        task->cpu_check_us = now;
        return 0;
    }
    if (now - task->cpu_check_us <= 100000)
        return 0;
    const int cpu = get_cpu_time();
    if (cpu <= 0)
        return 0;

    /* The product is taken as a 32-bit value before the division. */
    const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(cpu - task->cpu_check_ms) *
                                                 static_cast<uint32_t>(100 - limit));
    int sleep = product / limit;
    if (sleep > 1000)
        sleep = 1000;
    if (sleep > 0) {
        task->cpu_check_ms = cpu;
        task->cpu_check_us = now;
        task->cpu_sleep_ms += sleep;
        return sleep;
    }
    if (sleep < 0) {
        task->cpu_check_ms = cpu;
        task->cpu_check_us = now;
    }
    return 0;
}

int GTimeVal_diff(zva_timeval *result, const zva_timeval *a, const zva_timeval *b)
{
    long usec = a->tv_usec - b->tv_usec;
    long sec = a->tv_sec - b->tv_sec;
    while (usec < 0) {
        usec += 1000000;
        --sec;
    }
    result->tv_sec = sec;
    result->tv_usec = usec;
    return (a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec < b->tv_usec)) ? 1 : 0;
}

namespace {

/* ISO 8601 in UTC with microseconds; false when the time cannot be converted. */
bool Iso8601(const zva_timeval &tv, char *out, size_t size)
{
    time_t sec = static_cast<time_t>(tv.tv_sec);
    struct tm tm;
    if (gmtime_r(&sec, &tm) == nullptr)
        return false;
    char base[32];
    if (strftime(base, sizeof(base), "%Y-%m-%dT%H:%M:%S", &tm) == 0)
        return false;
    return snprintf(out, size, "%s.%06ldZ", base, tv.tv_usec) > 0;
}

}  // namespace

void DumpCPUTime(zva_rtscan_task *task)
{
    if (task == nullptr || !KESP_LOG_ENABLED(KESP_LOG_NOTICE))
        return;
    zva_timeval now;
    zva_timeval_now(&now);
    const int cpu = get_cpu_time();
    zva_timeval run;
    (void)GTimeVal_diff(&run, &now, &task->start_time);
    char start[64];
    char current[64];
    if (!Iso8601(task->start_time, start, sizeof(start)) || !Iso8601(now, current, sizeof(current)))
        return;
    char *text = g_strdup_printf(
        "ODS CPU:%d%% file:%d Start: [%s] Now: [%s] Run: [%ld.%05ld] RealCPU: %d/%d/%d Sleep: "
        "%d/%d",
        GetCPULimit(task), static_cast<int>(__atomic_load_n(&task->nr_file, __ATOMIC_SEQ_CST)),
        start, current, run.tv_sec, run.tv_usec, task->cpu_start_ms, task->cpu_check_ms, cpu,
        task->cpu_sleep_ms, task->cpu_sleep2_ms);
    if (text == nullptr)
        return;
    KESP_LOG(KESP_LOG_NOTICE, "%s", text);
    g_free(text);
}
