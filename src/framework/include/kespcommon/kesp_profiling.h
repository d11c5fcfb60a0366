/* Profiling timers over the high-resolution monotonic clock, and ScopeTimer. */
#ifndef KESP_PROFILING_H
#define KESP_PROFILING_H

#include <stdint.h>

#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

#define KESP_PROFILING_NAME_LEN 32

typedef struct _kesp_time_pair {
    int64_t sec;
    int64_t nsec;
} kesp_time_pair;

typedef struct _kesp_profiling_t {
    int32_t count; /* completed measurements */
    kesp_time_pair start;
    kesp_time_pair stop;
    kesp_time_pair total; /* nanoseconds kept below 10^9 */
    char name[KESP_PROFILING_NAME_LEN];
} kesp_profiling_t;

KESP_API void profilingInit(kesp_profiling_t *p, const char *name);
KESP_API void profilingTimeStart(kesp_profiling_t *p);
KESP_API void profilingTimeStop(kesp_profiling_t *p);
KESP_API void profilingTimeDiff(kesp_profiling_t *p);
KESP_API void profileTimeAdd(kesp_profiling_t *p, const kesp_time_pair *delta);
KESP_API int64_t profilingGetEscapedTimeNS(const kesp_profiling_t *p);
KESP_API double profilingGetEscapedTimeMS(const kesp_profiling_t *p);
KESP_API double profilingGetAverageTimeNS(const kesp_profiling_t *p);
KESP_API double profilingGetAverageTimeMS(const kesp_profiling_t *p);

KESP_C_END

#ifdef __cplusplus
/* Logs how long a scope took, only while ScopeTimer::ScopeTimerEnabled is set. A timer
 * made while the switch was off stays disarmed (count -1) and does nothing. */
class KESP_API ScopeTimer {
public:
    ScopeTimer();
    explicit ScopeTimer(const char *name);
    ~ScopeTimer();

    static bool ScopeTimerEnabled;

private:
    ScopeTimer(const ScopeTimer &) = delete;
    ScopeTimer &operator=(const ScopeTimer &) = delete;
    kesp_profiling_t m_profile;
};
#endif

#endif
