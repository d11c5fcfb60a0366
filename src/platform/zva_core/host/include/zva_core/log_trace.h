/* Trace lines of the agent, switched per component.
 *
 * A component is enabled when its name is listed in "app.trace" or "app.trace+" of
 * the process settings tree (comma-separated, blanks around names ignored; "*"
 * enables every component). The caller asks LogTraceIsEnabled and then writes with
 * LogTrace, which always writes: the line goes to the active wx log target at the
 * trace level, carrying the component and the source place. */
#ifndef ZVA_CORE_LOG_TRACE_H
#define ZVA_CORE_LOG_TRACE_H

#include "zva_core/host_export.h"

namespace ZvaCore {

ZVA_HOST_API bool LogTraceIsEnabled(const char *component);
ZVA_HOST_API void LogTrace(const char *component, const char *file, int line,
                           const char *function, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

} // namespace ZvaCore

/* A trace line of component when it is enabled. */
#define ZVA_TRACE(component, ...)                                                          \
    do {                                                                                   \
        if (ZvaCore::LogTraceIsEnabled(component))                                         \
            ZvaCore::LogTrace(component, __FILE__, __LINE__, __func__, __VA_ARGS__);       \
    } while (0)

#endif
