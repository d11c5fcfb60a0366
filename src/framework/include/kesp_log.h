/* Logging convention of the daemon's components: test bit (1 << severity) of
 * kesp_log_mask, then hand the framed text to GLib at message level. The frame is
 * "[zv_am/<severity>] | <text> | <file>:<line>:<function>". */
#ifndef KESP_LOG_H
#define KESP_LOG_H

#include <glib.h>

#include "kesp_export.h"

KESP_C_BEGIN

/* Severity mask: bit (1 << severity) lets messages of that severity through. */
KESP_API extern int kesp_log_mask;

KESP_C_END

#ifdef __FILE_NAME__
#define KESP_LOG_SRC_FILE __FILE_NAME__
#else
#define KESP_LOG_SRC_FILE __FILE__
#endif

/* Severities follow syslog. */
#define KESP_LOG_EMERG 0
#define KESP_LOG_ALERT 1
#define KESP_LOG_CRIT 2
#define KESP_LOG_ERR 3
#define KESP_LOG_WARNING 4
#define KESP_LOG_NOTICE 5
#define KESP_LOG_INFO 6
#define KESP_LOG_DEBUG 7

#define KESP_LOG_ENABLED(sev) ((kesp_log_mask & (1 << (sev))) != 0)

/* KESP_LOG(severity, "format", args...): a suppressed call costs one test. */
#define KESP_LOG(sev, fmt, ...)                                                        \
    do {                                                                               \
        if (KESP_LOG_ENABLED(sev))                                                     \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zv_am/%d] | " fmt " | %s:%d:%s", (sev), \
                  ##__VA_ARGS__, KESP_LOG_SRC_FILE, __LINE__, __func__);               \
    } while (0)

#endif
