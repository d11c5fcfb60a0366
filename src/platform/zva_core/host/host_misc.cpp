/* The clock, the crypto library's thread set-up and the profiler hooks. */
#include <time.h>

#include <atomic>

#include "zva_core/profiler.h"
#include "zva_core/system.h"

namespace ZvaCore {

int64_t TimeNowMillis()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return static_cast<int64_t>(time(nullptr)) * 1000;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* OpenSSL 3 brings its own locking and per-thread clean-up. */
void OpenSSLThreadSetup() {}

void OpenSSLThreadShutdown() {}

} // namespace ZvaCore

namespace {
std::atomic<long> g_idleDepth{0};
}

extern "C" void profiler_idle(void) { g_idleDepth.fetch_add(1); }

extern "C" void profiler_running(void) { g_idleDepth.fetch_sub(1); }

extern "C" long profiler_idle_depth(void) { return g_idleDepth.load(); }
