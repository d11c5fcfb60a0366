/* Logging of the metadata inventory module: the daemon's frame with the module's own
 * source-file labels ("metainv_core", "metainv_hash", ...) in place of the compiler's
 * file names. Each source file defines METAINV_LOG_SRC before including this. */
#ifndef METAINV_LOG_H
#define METAINV_LOG_H

#include "kespcommon/kesp_log.h"

#define METAINV_LOG(sev, fmt, ...)                                                     \
    do {                                                                               \
        if (KESP_LOG_ENABLED(sev))                                                     \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zv_am/%d] | " fmt " | %s:%d:%s", (sev), \
                  ##__VA_ARGS__, METAINV_LOG_SRC, __LINE__, __func__);                 \
    } while (0)

#endif
