/* The daemon's replaceable clock: wall and monotonic time, the calling thread's CPU
 * time, sleeping and timed condition waits, read through one seam.
 *
 * Every part whose behaviour depends on time takes it from here: hour-of-week slots
 * of a schedule, paces of 60 or 300 seconds, fail-open windows, CPU-limit pacing,
 * time-outs of waits. Production never sets the seam and gets the real clocks (the
 * real-time clock, the monotonic clock, the thread's CPU clock, nanosleep,
 * pthread_cond_timedwait on the monotonic clock). A test installs its own slots with
 * kesp_clock_set and so decides what time it is, how long a sleep lasts and when a
 * wait times out, without waiting itself (tests/support has FakeClock).
 *
 * Stamps that only measure or record (event send and handling times, module call
 * times, the dispatcher's metrics: the KESPTime* functions of kesp_time.h) stay on the
 * real clock; they decide nothing.
 *
 * Timed waits take a deadline on the monotonic clock (kesp_clock_deadline_ns), not a
 * length: a wait may end early (a signal, a spurious wake-up, a test clock), and the
 * caller waits again in its loop on its own predicate with the same deadline, so the
 * time-out never stretches. A condition waited on this way is initialised with
 * kesp_clock_cond_init, which makes it measure on the monotonic clock (a change of
 * the wall clock neither stretches nor cuts a wait):
 *
 *     uint64_t deadline = kesp_clock_deadline_ns(10 * KESP_CLOCK_NS_PER_SEC);
 *     pthread_mutex_lock(&m);
 *     while (!done && kesp_clock_cond_wait_until(&c, &m, deadline) != ETIMEDOUT)
 *         ;
 *     pthread_mutex_unlock(&m); */
#ifndef KESP_CLOCK_H
#define KESP_CLOCK_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

/* Nanoseconds per second and per millisecond. */
#define KESP_CLOCK_NS_PER_SEC 1000000000ull
#define KESP_CLOCK_NS_PER_MS 1000000ull
/* Hours of a week: a slot is weekday (Sunday 0) * 24 + hour, local time. */
#define KESP_CLOCK_HOURS_PER_WEEK 168

/* The slots of the seam. Each takes self first; an empty slot falls back to the real
 * clock, so a test may replace only what it needs. */
typedef struct kesp_clock_ops {
    void *self;
    /* Real-time clock: nanoseconds since the epoch. */
    uint64_t (*wall_ns)(void *self);
    /* Monotonic clock: nanoseconds since an arbitrary start; never goes back. */
    uint64_t (*mono_ns)(void *self);
    /* CPU time (user and system) that the calling thread has used, in nanoseconds. */
    uint64_t (*thread_cpu_ns)(void *self);
    /* Sleeps ns nanoseconds (all of them, whatever signals arrive). */
    void (*sleep_ns)(void *self, uint64_t ns);
    /* With mutex locked by the caller: waits on cond until the monotonic clock reaches
     * deadline_ns. 0 when the wait ended before (woken, or early: the caller checks
     * its predicate and waits again), ETIMEDOUT when the deadline has passed, or
     * another error number of the wait; mutex is locked again on return. */
    int (*cond_wait_until)(void *self, pthread_cond_t *cond, pthread_mutex_t *mutex,
                           uint64_t deadline_ns);
} kesp_clock_ops;

/* Installs ops as the clock of the whole process; none restores the real clocks.
 * The record is not copied: it stays in use until the next call, and no thread may
 * still be inside one of its slots when it is replaced and released (tests join
 * their threads first). Safe to call while other threads read the clock. */
KESP_API void kesp_clock_set(const kesp_clock_ops *ops);
/* The ops installed now, or none for the real clocks. */
KESP_API const kesp_clock_ops *kesp_clock_get(void);

KESP_API uint64_t kesp_clock_wall_ns(void);
/* Whole seconds of kesp_clock_wall_ns. */
KESP_API time_t kesp_clock_wall_sec(void);
KESP_API uint64_t kesp_clock_mono_ns(void);
/* Whole milliseconds of kesp_clock_mono_ns. */
KESP_API uint64_t kesp_clock_mono_ms(void);
KESP_API uint64_t kesp_clock_thread_cpu_ns(void);
KESP_API void kesp_clock_sleep_ns(uint64_t ns);
KESP_API void kesp_clock_sleep_ms(uint64_t ms);

/* The monotonic time ns nanoseconds from now (saturating), for a wait's deadline. */
KESP_API uint64_t kesp_clock_deadline_ns(uint64_t ns);
/* Initialises cond for kesp_clock_cond_wait_until (default attributes but the
 * monotonic clock). 0 or an error number (EINVAL for none). */
KESP_API int kesp_clock_cond_init(pthread_cond_t *cond);
/* See the cond_wait_until slot; EINVAL for a null cond or mutex. */
KESP_API int kesp_clock_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                        uint64_t deadline_ns);

/* The hour-of-week slot of the clock's wall time in local time, 0 (Sunday 0:00) to
 * 167 (Saturday 23:00); -1 when the time cannot be converted. */
KESP_API int kesp_clock_hour_of_week(void);
/* The same for a given time in seconds since the epoch. */
KESP_API int kesp_clock_hour_of_week_at(time_t seconds);

KESP_C_END

#endif
