/* The real-time configuration builders under this module's names. The one
 * implementation lives beside the AM scan module (amscan_rtconfig); this module
 * exports it and calls none of it. */
#include "amscan_rtconfig.h"
#include "kespcommon/kesp_export.h"

extern "C" {

KESP_API kesp_rtscan_config *RTScanConfigGenerateFromVMConfig(kesp_vm_config *vm)
{
    return rtconfig_generate_from_vm_config(vm);
}

KESP_API kesp_rtscan_filter *RTScanConfigGenerateFilter(kesp_am_config *am)
{
    return rtconfig_generate_filter(am);
}

KESP_API char **RTScanConfigCopyStringList(const char *text, int32_t *count)
{
    return rtconfig_copy_string_list(text, count);
}

KESP_API void RTScanConfigFree(kesp_rtscan_config *config) { rtconfig_free(config); }

KESP_API void RTScanConfigFreeFilter(kesp_rtscan_filter *filter) { rtconfig_free_filter(filter); }

KESP_API void RTScanConfigFreeStringList(char **list, int32_t count)
{
    rtconfig_free_string_list(list, count);
}

KESP_API void RTScanConfigDump(kesp_rtscan_config *config)
{
    rtconfig_dump(config, "RTScanConfigDump", "rtscan_module");
}
}
