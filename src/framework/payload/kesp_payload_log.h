/* Logging of the payload and telemetry records: the framework's frame with a fixed
 * source-file label (such as "kesp_am_config") in place of the compiler's file name,
 * so dump lines read the same whichever file implements them (the record tables'
 * walker writes every dump line under its record's label). */
#ifndef KESP_PAYLOAD_LOG_H
#define KESP_PAYLOAD_LOG_H

#include "kespcommon/kesp_log.h"

#define KESP_LOG_AS(src, sev, fmt, ...)                                                \
    do {                                                                               \
        if (KESP_LOG_ENABLED(sev))                                                     \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zv_am/%d] | " fmt " | %s:%d:%s", (sev), \
                  ##__VA_ARGS__, (src), __LINE__, __func__);                           \
    } while (0)

#endif
