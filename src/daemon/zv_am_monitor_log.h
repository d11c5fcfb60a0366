/* The monitor's log: lines framed "[zv_am-M/%d] | ", written straight to the
 * watchdog log file. */
#ifndef ZV_AM_MONITOR_LOG_H
#define ZV_AM_MONITOR_LOG_H

/* Writes one line to the monitor log when it is set and the severity is enabled.
 * Returns 0 when the line was written, -1 when there was nothing to write (no monitor
 * log, or the severity is off), else the errno of the log's failed opening. */
int zv_monitor_log(int severity, const char *file, int line, const char *function,
                   const char *format, ...) __attribute__((format(printf, 5, 6)));

#ifdef __FILE_NAME__
#define ZV_MLOG_FILE __FILE_NAME__
#else
#define ZV_MLOG_FILE __FILE__
#endif
#define ZV_MLOG(sev, fmt, ...) \
    zv_monitor_log((sev), ZV_MLOG_FILE, __LINE__, __func__, fmt, ##__VA_ARGS__)

#endif
