/*
 * The change callback: registration and the call with a node's path.
 *
 * The callback path of a node is built from the end of a fixed area towards its
 * start, one ancestor at a time, so no step needs to know the depth in advance.
 * Path changes, content copies and migration call in here; this unit calls
 * nothing else of the library.
 */
#include <string.h>

#include "kvcfg_internal.h"

/* Size of the area the callback path is built in. */
static constexpr size_t KV_HOOK_PATH_AREA = 1024;

extern "C" KVCFG_API int kvcfg_reg_hook(kvcfg_t *cfg, kvcfg_hook_fn fn)
{
    if (cfg == nullptr || fn == nullptr)
        return KVCFG_ERR_ARG;
    cfg->hook = fn;
    return KVCFG_OK;
}

extern "C" KVCFG_API int kvcfg_unreg_hook(kvcfg_t *cfg)
{
    if (cfg == nullptr)
        return KVCFG_ERR_ARG;
    cfg->hook = nullptr;
    return KVCFG_OK;
}

extern "C" KVCFG_API int kvcfg_hook(kvcfg_t *cfg, int op, IXML_Node *node, const char *attr,
                                    const char *old_value)
{
    if (cfg == nullptr || cfg->hook == nullptr)
        return KVCFG_ERR_ARG;
    char area[KV_HOOK_PATH_AREA];
    size_t pos = sizeof(area) - 1;
    area[pos] = '\0';
    auto put = [&](const char *piece) {
        size_t n = piece != nullptr ? strlen(piece) : 0;
        if (n == 0 || n > pos)
            return;
        pos -= n;
        memcpy(area + pos, piece, n);
    };
    if (node != nullptr && node->nodeType == eATTRIBUTE_NODE) {
        put(node->nodeName);
        put("/@");
        node = reinterpret_cast<IXML_Node *>(reinterpret_cast<IXML_Attr *>(node)->ownerElement);
    } else if (attr != nullptr) {
        put(attr);
        put("/@");
    }
    while (node != nullptr && node->parentNode != nullptr &&
           node->parentNode->nodeType != eDOCUMENT_NODE) {
        put(node->nodeName);
        put("/");
        node = node->parentNode;
    }
    const char *path = pos == sizeof(area) - 1 ? "/" : area + pos;
    cfg->hook(cfg, op, path, old_value);
    return KVCFG_OK;
}
