/* The fuzz targets' copy of the host part's message function: silent, no wx. */
#include "host_log.h"

namespace ZvaCore {

void HostLog(HostLogLevel, const char *, ...) {}

} // namespace ZvaCore
