/* The few calls that differ between the delivered platform and this build host.
 * A port changes platform_linux.cpp and nothing else. */
#ifndef KESP_PLATFORM_H
#define KESP_PLATFORM_H

#include <stdint.h>

#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_profiling.h"

/* A per-thread integer id for log lines (the LWP id). */
KESP_API uint32_t kesp_platform_thread_id();
/* CPU time (user and system) used so far by the calling thread (LWP), in
 * nanoseconds; 0 when it cannot be read. */
KESP_API uint64_t kesp_platform_thread_cpu_ns();
/* The high-resolution monotonic clock used for profiling. */
KESP_API void kesp_platform_highres_clock(kesp_time_pair *out);

#endif
