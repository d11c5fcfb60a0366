/* Profiler hooks: a thread tells the profiler that it waits (idle) and that it works
 * again (running). This build has no profiler; the hooks only count the calls. */
#ifndef ZVA_CORE_PROFILER_H
#define ZVA_CORE_PROFILER_H

#include "zva_core/host_export.h"

#ifdef __cplusplus
extern "C" {
#endif

ZVA_HOST_API void profiler_idle(void);
ZVA_HOST_API void profiler_running(void);
/* Calls of profiler_idle less calls of profiler_running, over all threads. */
ZVA_HOST_API long profiler_idle_depth(void);

#ifdef __cplusplus
}
#endif

#endif
