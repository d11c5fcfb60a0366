/* Neutral stand-ins for the functions of scan control whose units are not written yet
 * but that written units already call. Each answers what its callers accept as "nothing
 * there": no cloud-scan client is linked, no active content is found and upload data
 * types stay as the engine named them. Whoever writes the real function
 * deletes its stand-in here; the unit goes with the last one. */
#define SCANCTRL_LOG_SRC "scanctrl_placeholder"

#include "scanctrl_internal.h"

extern "C" {

/* No cloud-scan client linked: the front then tries the library by name. */
quilm_module_ope_t *get_quilm_operations(void) { return nullptr; }

/* Active-content inspection: nothing found. */
int am_engine_scan_active_content(KXIOPlugIn *, kesp_scan_result *) { return 0; }

/* Re-classification of an upload's data type: the pair stays as the engine named it. */
int sapscan_check_dtype(KXIOPlugIn *, const char *, int32_t *, int32_t *) { return 0; }

}  // extern "C"
