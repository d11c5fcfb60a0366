/* Platform calls of the AM scan module (see amscan_platform.h). */
#include "amscan_platform.h"

#include "kespcommon/kesp_module.h"
#include <errno.h>
#include <time.h>

// A function of this module locates the shared object to keep.
int amscan_pin_module(void)
{
    return kesp_module_pin(reinterpret_cast<const void *>(&amscan_pin_module));
}

uint64_t amscan_real_mono_ns(void)
{
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds on one scale: 3 s and 5 ns give 3000000005.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int amscan_cond_wait_real(pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline_ns)
{
    // A deadline already passed returns ETIMEDOUT without waiting at all.
    if (amscan_real_mono_ns() >= deadline_ns)
        return ETIMEDOUT;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000ull);
    const int rc = pthread_cond_timedwait(cond, mutex, &ts);
    // Any other result, including a plain wake-up, reports 0.
    return rc == ETIMEDOUT ? ETIMEDOUT : 0;
}
