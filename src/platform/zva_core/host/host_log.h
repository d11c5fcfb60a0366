/* The host part's own messages. They go to the wx log (host_log.cpp); the fuzz
 * targets link a silent copy instead, so the archive reader builds without wx. */
#ifndef ZVA_HOST_LOG_H
#define ZVA_HOST_LOG_H

namespace ZvaCore {

enum class HostLogLevel { Error, Warning, Info };

void HostLog(HostLogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace ZvaCore

#endif
