/* Neutral stand-ins for the functions of scan control whose units are not written yet
 * but that written units already call. Each answers what its callers accept as "nothing
 * there": no cloud-scan client is linked, configurations are taken without being applied
 * (the first global configuration only creates the first scan object), no VM has a
 * configuration, scans are skipped, the quarantine store is empty.
 * Whoever writes the real function
 * deletes its stand-in here; the unit goes with the last one. */
#define SCANCTRL_LOG_SRC "scanctrl_placeholder"

#include "scanctrl_internal.h"

extern "C" {

/* No cloud-scan client linked: the front then tries the library by name. */
quilm_module_ope_t *get_quilm_operations(void) { return nullptr; }

/* Global configuration: creates the first scan object, applies nothing else. */
int scanctrl_kesp_module_handle_global_config_event(sctrl_manager_t *ctx, kesp_event *,
                                                    void **, unsigned long *)
{
    if (ctx->working_objs == 0)
        return scanctrl_restart_sctrl(ctx);
    return 0;
}

/* VM configuration: taken, nothing applied. */
int scanctrl_kesp_module_handle_am_assignment_event(sctrl_manager_t *, kesp_event *, void **,
                                                    unsigned long *)
{
    return 0;
}

/* Scans: skipped as a whole. */
int scanctrl_handle_scan_event(sctrl_obj_t *, kesp_event *, void **, unsigned long *) { return 0; }

/* No VM has a configuration. */
scanctrl_am_config_info_t *sctrl_am_get_config_info_by_uuid(sctrl_obj_t *, const char *, int)
{
    return nullptr;
}

kesp_rtscan_filter *generate_rtscan_filter(const scanctrl_am_config_info_t *) { return nullptr; }

}  // extern "C"
