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
