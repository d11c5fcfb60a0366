/*
 * Accumulates elapsed time as second and nanosecond pairs. profilingTimeStart and
 * profilingTimeStop stamp the platform high-resolution clock, and profilingTimeDiff adds stop
 * minus start into total and counts one interval. The getters turn total into nanoseconds or
 * milliseconds. ScopeTimer times one scope and logs it at NOTICE when ScopeTimerEnabled is set
 * both at construction and at destruction.
 */
#include "kespcommon/kesp_profiling.h"

#include <string.h>

#include "kespcommon/kesp_log.h"
#include "util/kesp_platform.h"

namespace {
constexpr int64_t kNsPerSec = 1000000000LL;
}

// Checked by every ScopeTimer constructor and destructor.
bool ScopeTimer::ScopeTimerEnabled = false;

void profilingInit(kesp_profiling_t *p, const char *name)
{
    memset(p, 0, sizeof(*p));
    if (name != nullptr) {
        /* Bounded and always terminated: a long name is cut to 31 characters. */
        strncpy(p->name, name, sizeof(p->name) - 1);
        p->name[sizeof(p->name) - 1] = '\0';
    }
}

void profilingTimeStart(kesp_profiling_t *p) { kesp_platform_highres_clock(&p->start); }

void profilingTimeStop(kesp_profiling_t *p) { kesp_platform_highres_clock(&p->stop); }

void profileTimeAdd(kesp_profiling_t *p, const kesp_time_pair *delta)
{
    p->total.sec += delta->sec;
    p->total.nsec += delta->nsec;
    // One carry suffices while both nsec parts are below a second: 0.7 s plus 0.6 s gives nsec
    // 1.3e9, which becomes one more second and 3e8 ns.
    if (p->total.nsec > kNsPerSec - 1) {
        p->total.sec += 1;
        p->total.nsec -= kNsPerSec;
    }
}

void profilingTimeDiff(kesp_profiling_t *p)
{
    kesp_time_pair delta;
    delta.sec = p->stop.sec - p->start.sec;
    delta.nsec = p->stop.nsec - p->start.nsec;
    // Borrow: start 1.9 s and stop 2.1 s give 1 s and -8e8 ns, corrected to 0 s and 2e8 ns.
    if (delta.nsec < 0) {
        delta.sec -= 1;
        delta.nsec += kNsPerSec;
    }
    profileTimeAdd(p, &delta);
    p->count += 1;
}

int64_t profilingGetEscapedTimeNS(const kesp_profiling_t *p)
{
    return p->total.sec * kNsPerSec + p->total.nsec;
}

double profilingGetEscapedTimeMS(const kesp_profiling_t *p)
{
    return static_cast<double>(profilingGetEscapedTimeNS(p)) / 1000000.0;
}

double profilingGetAverageTimeNS(const kesp_profiling_t *p)
{
    // No intervals yet, or a disarmed timer's -1, gives 0 instead of a division by zero.
    if (p->count <= 0)
        return 0;
    return static_cast<double>(profilingGetEscapedTimeNS(p)) / p->count;
}

double profilingGetAverageTimeMS(const kesp_profiling_t *p)
{
    if (p->count <= 0)
        return 0;
    return profilingGetEscapedTimeMS(p) / p->count;
}

ScopeTimer::ScopeTimer() : ScopeTimer("") {}

ScopeTimer::ScopeTimer(const char *name)
{
    if (ScopeTimerEnabled) {
        profilingInit(&m_profile, name);
        profilingTimeStart(&m_profile);
    } else {
        // A count of -1 marks a timer made while disabled, so enabling before it ends does not
        // time a profile that never started.
        m_profile.count = -1; /* disarmed: the destructor does nothing */
    }
}

ScopeTimer::~ScopeTimer()
{
    // Disabling mid-scope also skips the stop and the log.
    if (!ScopeTimerEnabled || m_profile.count < 0)
        return;
    profilingTimeStop(&m_profile);
    profilingTimeDiff(&m_profile);
    if (KESP_LOG_ENABLED(KESP_LOG_NOTICE))
        g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zv_am/%d] | [PROFILING] %s used %ld ns, %.3f ms | %s:%d:%s",
              KESP_LOG_NOTICE, m_profile.name, static_cast<long>(profilingGetEscapedTimeNS(&m_profile)),
              profilingGetEscapedTimeMS(&m_profile), "scope_timer", __LINE__, "~ScopeTimer");
}
