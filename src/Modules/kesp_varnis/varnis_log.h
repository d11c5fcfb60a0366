/* Logging of the reputation module: its own lines and those of the rating client go
 * through one function with the client's five levels (0 critical, 1 error, 2 warning,
 * 3 info, 4 debug), written as "[VARNIS] %s [%s:%d:%s]" at the mapped severity
 * (varnis_engine.cpp). */
#ifndef VARNIS_LOG_H
#define VARNIS_LOG_H

#include "cvufeng/cvufeng.h"
#include "kespcommon/kesp_log.h"

/* Formats into a 256-byte buffer (longer text is cut) and writes it at level. */
void varnis_write_log(CV_VR_LOG_LEVEL level, const char *function, const char *file, unsigned line,
                      const char *format, ...) G_GNUC_PRINTF(5, 6);

#define VARNIS_VLOG(level, fmt, ...) \
    varnis_write_log((level), __func__, KESP_LOG_SRC_FILE, __LINE__, fmt, ##__VA_ARGS__)

#endif
