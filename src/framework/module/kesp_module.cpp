/* The context check shared by the slot functions of the daemon modules. */
#include "kespcommon/kesp_module.h"

#include "kespcommon/kesp_log.h"

extern "C" KESP_API int kesp_module_ctx_check(const void *ctx, const char *tag, const char *src,
                                              int line, const char *func)
{
    if (ctx != nullptr)
        return 1;
    /* The frame of KESP_LOG, with the caller's place instead of this file's. The tag is
     * an argument, never part of the format. */
    if (tag != nullptr && KESP_LOG_ENABLED(KESP_LOG_ERR))
        g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zv_am/%d] | %s Can not find module ctx | %s:%d:%s",
              KESP_LOG_ERR, tag, src != nullptr ? src : "", line, func != nullptr ? func : "");
    return 0;
}
