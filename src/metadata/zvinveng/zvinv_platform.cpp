/* The few calls that differ between the delivered platform and this build host.
 * Solaris builds the counters on atomic_add_32_nv/atomic_add_64_nv and profiles with
 * CLOCK_HIGHRES; here the compiler's add-and-fetch and CLOCK_MONOTONIC do the same. */
#include "zvinv_helpers.h"

#include <errno.h>
#include <time.h>

namespace {
// Adds delta and returns the counter's new value, with sequentially consistent ordering, so each
// wrapper below gets the value after its own change.
template <typename T>
T add_nv(volatile T *counter, T delta)
{
    return __atomic_add_fetch(counter, delta, __ATOMIC_SEQ_CST);
}
} // namespace

int32_t ZVINV_atomic_add_32(volatile int32_t *c, int32_t d) { return add_nv(c, d); }
int64_t ZVINV_atomic_add_64(volatile int64_t *c, int64_t d) { return add_nv(c, d); }
int32_t ZVINV_atomic_increment_32(volatile int32_t *c) { return add_nv(c, int32_t{1}); }
int64_t ZVINV_atomic_increment_64(volatile int64_t *c) { return add_nv(c, int64_t{1}); }
int32_t ZVINV_atomic_decrement_32(volatile int32_t *c) { return add_nv(c, int32_t{-1}); }
int64_t ZVINV_atomic_decrement_64(volatile int64_t *c) { return add_nv(c, int64_t{-1}); }
// Adding zero makes an atomic read: it returns the current value and leaves the counter unchanged.
int32_t ZVINV_atomic_read_32(volatile int32_t *c) { return add_nv(c, int32_t{0}); }
int64_t ZVINV_atomic_read_64(volatile int64_t *c) { return add_nv(c, int64_t{0}); }

uint64_t ZVINVTimeGetTimeStampNS()
{
    struct timespec ts;
    // A failed clock read gives a stamp of 0; otherwise, for example, 2 s and 5 ns give
    // 2000000005.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void ZVINVPlatformHighResClock(int64_t *seconds, int64_t *nanoseconds)
{
    struct timespec ts = {0, 0};
    // A failed read reports zero seconds and nanoseconds instead of leaving the outputs unset.
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        ts.tv_sec = 0;
        ts.tv_nsec = 0;
    }
    *seconds = ts.tv_sec;
    *nanoseconds = ts.tv_nsec;
}

void ZVINVPlatformSleepMs(uint32_t milliseconds)
{
    struct timespec req;
    // Splits the delay into whole seconds and nanoseconds: 1250 ms becomes 1 s and 250000000 ns.
    req.tv_sec = milliseconds / 1000;
    req.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // nanosleep writes the time left back into req, so an interrupted sleep resumes for only the
    // rest; any other error ends the wait.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}
