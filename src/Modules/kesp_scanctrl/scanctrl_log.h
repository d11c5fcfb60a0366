/* Logging of scan control: the daemon's frame with the module's own source labels
 * ("scanctrl_am_config", "scanctrl_am_vm", "cvdt", ...) in place of the compiler's file
 * names. Each source file defines SCANCTRL_LOG_SRC before including this. The texts
 * carry the component tag themselves ("[SCAN] ..."), since a few lines go without it. */
#ifndef SCANCTRL_LOG_H
#define SCANCTRL_LOG_H

#include "kespcommon/kesp_log.h"

#define SCANCTRL_LOG(sev, fmt, ...)                                                                \
    do {                                                                                           \
        if (KESP_LOG_ENABLED(sev))                                                                 \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zv_am/%d] | " fmt " | %s:%d:%s", (sev),             \
                  ##__VA_ARGS__, SCANCTRL_LOG_SRC, __LINE__, __func__);                            \
    } while (0)

#endif
