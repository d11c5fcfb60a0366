/* Neutral stand-ins for the functions of scan control whose units are not written yet
 * but that written units already call. Each answers what its callers accept as "nothing
 * there": no cloud-scan client is linked. Whoever writes the real function
 * deletes its stand-in here; the unit goes with the last one. */
#define SCANCTRL_LOG_SRC "scanctrl_placeholder"

#include "scanctrl_internal.h"

extern "C" {

/* No cloud-scan client linked: the front then tries the library by name. */
quilm_module_ope_t *get_quilm_operations(void) { return nullptr; }

}  // extern "C"
