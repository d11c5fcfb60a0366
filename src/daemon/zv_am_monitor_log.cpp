/* The monitor's log: one line per call, appended to the watchdog log file. */
#include "zv_am_monitor_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"

namespace {
const int kMonitorLogBuffer = 2048;
}  // namespace

int zv_monitor_log(int severity, const char *file, int line, const char *function,
                   const char *format, ...)
{
    if (kesp_watchdog_log_path == nullptr || !KESP_LOG_ENABLED(severity))
        return -1;
    char text[kMonitorLogBuffer];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    FILE *out = kesp_file_fopen(kesp_watchdog_log_path, "a+");
    if (out == nullptr) {
        /* The monitor log is best effort; a file that is refused is said once. */
        int err = errno;
        static std::atomic<bool> said{false};
        if (err != ENOENT && !said.exchange(true))
            fprintf(stderr, "[zv_am-M] monitor log %s: %s\n", kesp_watchdog_log_path,
                    kesp_file_strerror(err));
        return err;
    }
    kesp_log_log(out, "[zv_am-M/%d] | %s | %s:%d:%s", severity, text, file, line, function);
    fclose(out);
    return 0;
}
