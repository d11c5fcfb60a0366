#include "util/kesp_platform.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

uint32_t kesp_platform_thread_id()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

void kesp_platform_highres_clock(kesp_time_pair *out)
{
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    out->sec = ts.tv_sec;
    out->nsec = ts.tv_nsec;
}

uint64_t kesp_platform_thread_cpu_ns()
{
    struct timespec ts = {0, 0};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
