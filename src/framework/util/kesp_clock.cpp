/* The replaceable clock. The installed slots are one pointer published with a
 * release store and read with an acquire load on every call, so a test may swap
 * clocks while other threads read them; an empty slot (or no record) is the real
 * clock below. Waits measure on the monotonic clock, which is also the clock that
 * kesp_clock_cond_init gives a condition. */
#include "kespcommon/kesp_clock.h"

#include <errno.h>

#include <atomic>

#include "util/kesp_platform.h"

namespace {

std::atomic<const kesp_clock_ops *> g_ops{nullptr};

/* The clock of waits and of kesp_clock_cond_init. */
const clockid_t kWaitClock = CLOCK_MONOTONIC;
/* Longest wait or sleep in one step: a year, far from time_t's end. */
const uint64_t kLongestStepNs = 365ull * 24 * 3600 * KESP_CLOCK_NS_PER_SEC;
const int kSecondsPerHour = 3600;
const int kHoursPerDay = 24;

const kesp_clock_ops *Ops() { return g_ops.load(std::memory_order_acquire); }

uint64_t ReadClock(clockid_t id)
{
    struct timespec ts = {0, 0};
    if (clock_gettime(id, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * KESP_CLOCK_NS_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

struct timespec ToTimespec(uint64_t ns)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / KESP_CLOCK_NS_PER_SEC);
    ts.tv_nsec = static_cast<long>(ns % KESP_CLOCK_NS_PER_SEC);
    return ts;
}

void RealSleep(uint64_t ns)
{
    while (ns > 0) {
        uint64_t step = ns < kLongestStepNs ? ns : kLongestStepNs;
        struct timespec want = ToTimespec(step);
        struct timespec left = {0, 0};
        while (nanosleep(&want, &left) != 0 && errno == EINTR)
            want = left;
        ns -= step;
    }
}

int RealCondWait(pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline_ns)
{
    const uint64_t now = ReadClock(kWaitClock);
    if (deadline_ns > now && deadline_ns - now > kLongestStepNs)
        deadline_ns = now + kLongestStepNs; /* ends early: the caller's loop waits again */
    struct timespec deadline = ToTimespec(deadline_ns);
    int rc = pthread_cond_timedwait(cond, mutex, &deadline);
    if (rc == ETIMEDOUT && ReadClock(kWaitClock) < deadline_ns)
        rc = 0; /* the shortened step ran out, not the deadline */
    return rc;
}

} // namespace

void kesp_clock_set(const kesp_clock_ops *ops) { g_ops.store(ops, std::memory_order_release); }

const kesp_clock_ops *kesp_clock_get(void) { return Ops(); }

uint64_t kesp_clock_wall_ns(void)
{
    const kesp_clock_ops *ops = Ops();
    if (ops != nullptr && ops->wall_ns != nullptr)
        return ops->wall_ns(ops->self);
    return ReadClock(CLOCK_REALTIME);
}

time_t kesp_clock_wall_sec(void)
{
    return static_cast<time_t>(kesp_clock_wall_ns() / KESP_CLOCK_NS_PER_SEC);
}

uint64_t kesp_clock_mono_ns(void)
{
    const kesp_clock_ops *ops = Ops();
    if (ops != nullptr && ops->mono_ns != nullptr)
        return ops->mono_ns(ops->self);
    return ReadClock(CLOCK_MONOTONIC);
}

uint64_t kesp_clock_mono_ms(void) { return kesp_clock_mono_ns() / KESP_CLOCK_NS_PER_MS; }

uint64_t kesp_clock_thread_cpu_ns(void)
{
    const kesp_clock_ops *ops = Ops();
    if (ops != nullptr && ops->thread_cpu_ns != nullptr)
        return ops->thread_cpu_ns(ops->self);
    return kesp_platform_thread_cpu_ns();
}

void kesp_clock_sleep_ns(uint64_t ns)
{
    const kesp_clock_ops *ops = Ops();
    if (ops != nullptr && ops->sleep_ns != nullptr)
        ops->sleep_ns(ops->self, ns);
    else
        RealSleep(ns);
}

void kesp_clock_sleep_ms(uint64_t ms)
{
    const uint64_t limit = UINT64_MAX / KESP_CLOCK_NS_PER_MS;
    kesp_clock_sleep_ns((ms < limit ? ms : limit) * KESP_CLOCK_NS_PER_MS);
}

int kesp_clock_cond_init(pthread_cond_t *cond)
{
    if (cond == nullptr)
        return EINVAL;
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_condattr_setclock(&attr, kWaitClock);
    if (rc == 0)
        rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

uint64_t kesp_clock_deadline_ns(uint64_t ns)
{
    const uint64_t now = kesp_clock_mono_ns();
    return ns > UINT64_MAX - now ? UINT64_MAX : now + ns;
}

int kesp_clock_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline_ns)
{
    if (cond == nullptr || mutex == nullptr)
        return EINVAL;
    const kesp_clock_ops *ops = Ops();
    if (ops != nullptr && ops->cond_wait_until != nullptr)
        return ops->cond_wait_until(ops->self, cond, mutex, deadline_ns);
    return RealCondWait(cond, mutex, deadline_ns);
}

int kesp_clock_hour_of_week_at(time_t seconds)
{
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr)
        return -1;
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_hour < 0 || local.tm_hour >= kHoursPerDay)
        return -1;
    return local.tm_wday * kHoursPerDay + local.tm_hour;
}

int kesp_clock_hour_of_week(void) { return kesp_clock_hour_of_week_at(kesp_clock_wall_sec()); }
