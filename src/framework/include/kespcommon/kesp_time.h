/* Time conversions (truncating divisions, unchecked multiplications) and stamps. */
#ifndef KESP_TIME_H
#define KESP_TIME_H

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include "kespcommon/kesp_export.h"

KESP_API uint64_t KESPTimeNsToSec(uint64_t ns);
KESP_API uint64_t KESPTimeNsToMs(uint64_t ns);
KESP_API uint64_t KESPTimeNsToUs(uint64_t ns);
KESP_API uint64_t KESPTimeSecToMs(uint64_t s);
KESP_API uint64_t KESPTimeSecToUs(uint64_t s);
KESP_API uint64_t KESPTimeSecToNs(uint64_t s);
KESP_API uint64_t KESPTimeMsToSec(uint64_t ms);
KESP_API uint64_t KESPTimeMsToUs(uint64_t ms);
KESP_API uint64_t KESPTimeMsToNs(uint64_t ms);
KESP_API uint64_t KESPTimeUsToSec(uint64_t us);
KESP_API uint64_t KESPTimeUsToMs(uint64_t us);
KESP_API uint64_t KESPTimeUsToNs(uint64_t us);

/* The real-time clock in nanoseconds. */
KESP_API uint64_t KESPTimeGetTimeStampNS();
/* Access, modification and change times of st in whole seconds, as nanoseconds. */
KESP_API void KESPTimeStatToNs(const struct stat *st, uint64_t *atime, uint64_t *mtime,
                               uint64_t *ctime);
/* The same times to the nanosecond: seconds × 10^9 + the nanosecond part (a time before
 * 1970 wraps, still one value per time). What decides whether a file is unchanged uses
 * these; the records of KESPTimeStatToNs keep whole seconds. */
KESP_API void KESPTimeStatToNsExact(const struct stat *st, uint64_t *atime, uint64_t *mtime,
                                    uint64_t *ctime);
/* ts = the real-time clock now + us microseconds, for timed condition waits. */
KESP_API void KESPTimeUpdateAddAbsTimeWithUs(struct timespec *ts, uint64_t us);
/* The arithmetic of KESPTimeUpdateAddAbsTimeWithUs on a given start time. */
KESP_API void KESPTimeAddUs(struct timespec *ts, uint64_t us);

#endif
