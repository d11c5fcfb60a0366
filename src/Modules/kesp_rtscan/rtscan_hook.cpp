/* The on-demand scan module's kernel-hook entry points. This build has no kernel hook:
 * each entry point is a stub that touches none of its arguments; the ones a working
 * build should never reach log "Unexpected function call: %s". */
#include "rtscan_ioplugin.h"

#include "kespcommon/kesp_log.h"

#define RTSCAN_UNEXPECTED() KESP_LOG(KESP_LOG_ERR, "Unexpected function call: %s", __func__)

extern "C" {

int zva_rtscan_hook_getattr(zva_scan_priv *, struct stat *) {
    RTSCAN_UNEXPECTED();
    return 0;
}
int zva_rtscan_hook_getattr_onaccess(zva_scan_priv *, kesp_file_attr_onaccess *) {
    RTSCAN_UNEXPECTED();
    return 0;
}
int zva_rtscan_hook_truncate(zva_scan_priv *, uint64_t) {
    RTSCAN_UNEXPECTED();
    return 0;
}
int zva_rtscan_hook_reopen(zva_scan_priv *, int) {
    RTSCAN_UNEXPECTED();
    return 0;
}
int zva_rtscan_hook_unlink(zva_scan_priv *) {
    RTSCAN_UNEXPECTED();
    return 0;
}
int zva_rtscan_hook_load(void) {
    RTSCAN_UNEXPECTED();
    return 0;
}
int zva_rtscan_hook_unload(void) {
    RTSCAN_UNEXPECTED();
    return 0;
}
void zva_rtscan_handle_crash(void) { RTSCAN_UNEXPECTED(); }
void zva_rtscan_handle_set_kernel_exclusion(kesp_event *) { RTSCAN_UNEXPECTED(); }
int zva_rtscan_handle_async_scan(kesp_event *) {
    RTSCAN_UNEXPECTED();
    return 0;
}
void *rtscan_config_fn(void *) {
    RTSCAN_UNEXPECTED();
    return nullptr;
}
void *rtscan_hook_fn(void *) {
    RTSCAN_UNEXPECTED();
    return nullptr;
}
int zva_rtscan_handle_config(kesp_rtscan_config *) { return 0; }
int zva_rtscan_handle_purge_cache(void) { return 0; }
int rtscan_handle_query_driver_status(void) { return 0; }
int zva_rtscan_handle_global_config(kesp_event *) { return 0; }
int zva_rtscan_handle_vm_config(kesp_event *) { return 0; }
int zva_rtscan_handle_reg_file_events(kesp_event *) { return 0; }
int zva_rtscan_handle_disable_hook(void) { return 0; }

}  // extern "C"
