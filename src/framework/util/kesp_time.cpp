/*
 * Converts between time units by integer multiplication or truncating division, reads the wall
 * clock in nanoseconds, turns stat times into nanoseconds and moves a timespec forward by
 * microseconds. KESPTimeUpdateAddAbsTimeWithUs builds an absolute CLOCK_REALTIME deadline from now
 * plus a delay.
 */
#include "kespcommon/kesp_time.h"

namespace {
constexpr uint64_t kNsPerSec = 1000000000ULL;
constexpr uint64_t kUsPerSec = 1000000ULL;
}

// Divisions truncate: 1999999999 ns gives 1 s.
uint64_t KESPTimeNsToSec(uint64_t ns) { return ns / 1000000000ULL; }
uint64_t KESPTimeNsToMs(uint64_t ns) { return ns / 1000000ULL; }
uint64_t KESPTimeNsToUs(uint64_t ns) { return ns / 1000ULL; }
uint64_t KESPTimeSecToMs(uint64_t s) { return s * 1000ULL; }
uint64_t KESPTimeSecToUs(uint64_t s) { return s * 1000000ULL; }
uint64_t KESPTimeSecToNs(uint64_t s) { return s * 1000000000ULL; }
uint64_t KESPTimeMsToSec(uint64_t ms) { return ms / 1000ULL; }
uint64_t KESPTimeMsToUs(uint64_t ms) { return ms * 1000ULL; }
uint64_t KESPTimeMsToNs(uint64_t ms) { return ms * 1000000ULL; }
uint64_t KESPTimeUsToSec(uint64_t us) { return us / 1000000ULL; }
uint64_t KESPTimeUsToMs(uint64_t us) { return us / 1000ULL; }
uint64_t KESPTimeUsToNs(uint64_t us) { return us * 1000ULL; }

uint64_t KESPTimeGetTimeStampNS()
{
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

// Whole seconds only: the sub-second parts of the stat times are dropped, unlike
// KESPTimeStatToNsExact.
void KESPTimeStatToNs(const struct stat *st, uint64_t *atime, uint64_t *mtime, uint64_t *ctime)
{
    *atime = static_cast<uint64_t>(st->st_atime) * kNsPerSec;
    *mtime = static_cast<uint64_t>(st->st_mtime) * kNsPerSec;
    *ctime = static_cast<uint64_t>(st->st_ctime) * kNsPerSec;
}

namespace {
uint64_t ExactNs(const struct timespec &ts)
{
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

void KESPTimeStatToNsExact(const struct stat *st, uint64_t *atime, uint64_t *mtime,
                           uint64_t *ctime)
{
    *atime = ExactNs(st->st_atim);
    *mtime = ExactNs(st->st_mtim);
    *ctime = ExactNs(st->st_ctim);
}

// Adds whole seconds, then the leftover microseconds as nanoseconds; one carry is enough when
// tv_nsec starts below a second, e.g. 900000000 ns plus 200000 us gives 1100000000 ns, then 1 s
// more and 100000000 ns.
void KESPTimeAddUs(struct timespec *ts, uint64_t us)
{
    ts->tv_sec += static_cast<time_t>(us / kUsPerSec);
    ts->tv_nsec += static_cast<long>((us % kUsPerSec) * 1000ULL);
    if (ts->tv_nsec >= static_cast<long>(kNsPerSec)) {
        ts->tv_sec += 1;
        ts->tv_nsec %= static_cast<long>(kNsPerSec);
    }
}

void KESPTimeUpdateAddAbsTimeWithUs(struct timespec *ts, uint64_t us)
{
    clock_gettime(CLOCK_REALTIME, ts);
    KESPTimeAddUs(ts, us);
}
