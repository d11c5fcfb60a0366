/* Atomic counters and time conversions of the inventory engine. The engine links no
 * library of the system, so it keeps its own copies: each counter operation is one
 * atomic add that returns the new value; a read is an add of 0. */
#ifndef ZVINV_HELPERS_H
#define ZVINV_HELPERS_H

#include <stdint.h>

int32_t ZVINV_atomic_add_32(volatile int32_t *counter, int32_t delta);
int64_t ZVINV_atomic_add_64(volatile int64_t *counter, int64_t delta);
int32_t ZVINV_atomic_increment_32(volatile int32_t *counter);
int64_t ZVINV_atomic_increment_64(volatile int64_t *counter);
int32_t ZVINV_atomic_decrement_32(volatile int32_t *counter);
int64_t ZVINV_atomic_decrement_64(volatile int64_t *counter);
int32_t ZVINV_atomic_read_32(volatile int32_t *counter);
int64_t ZVINV_atomic_read_64(volatile int64_t *counter);

/* Real-time clock as seconds * 10^9 + nanoseconds. */
uint64_t ZVINVTimeGetTimeStampNS();

/* Platform calls: the high-resolution clock for profiling and a plain sleep. */
void ZVINVPlatformHighResClock(int64_t *seconds, int64_t *nanoseconds);
void ZVINVPlatformSleepMs(uint32_t milliseconds);

/* Conversions; divisions truncate. */
inline uint64_t ZVINVTimeNsToSec(uint64_t v) { return v / 1000000000ull; }
inline uint64_t ZVINVTimeNsToMs(uint64_t v) { return v / 1000000ull; }
inline uint64_t ZVINVTimeNsToUs(uint64_t v) { return v / 1000ull; }
inline uint64_t ZVINVTimeSecToMs(uint64_t v) { return v * 1000ull; }
inline uint64_t ZVINVTimeSecToUs(uint64_t v) { return v * 1000000ull; }
inline uint64_t ZVINVTimeSecToNs(uint64_t v) { return v * 1000000000ull; }
inline uint64_t ZVINVTimeMsToSec(uint64_t v) { return v / 1000ull; }
inline uint64_t ZVINVTimeMsToUs(uint64_t v) { return v * 1000ull; }
inline uint64_t ZVINVTimeMsToNs(uint64_t v) { return v * 1000000ull; }
inline uint64_t ZVINVTimeUsToSec(uint64_t v) { return v / 1000000ull; }
inline uint64_t ZVINVTimeUsToMs(uint64_t v) { return v / 1000ull; }
inline uint64_t ZVINVTimeUsToNs(uint64_t v) { return v * 1000ull; }

#endif
