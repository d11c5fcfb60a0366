/* Neutral stand-ins for the functions of scan control whose units are not written yet
 * but that written units (or the operations table) already call. Each answers what its
 * callers accept as "nothing there": the module refuses to initialise (so the module
 * manager does not load it), events are refused as before the first scan object, and a
 * configuration info gets no engine. Whoever writes the real function deletes its
 * stand-in here; the unit goes with the last one. */
#define SCANCTRL_LOG_SRC "scanctrl_placeholder"

#include "scanctrl_internal.h"

extern "C" {

/* Front: no context, so the module is not loaded. */
void *scanctrl_kesp_module_init(const char *) { return nullptr; }

void scanctrl_kesp_module_destroy(void *) {}

/* 3: the module has no context. */
int scanctrl_kesp_module_start(void *) { return 3; }

int scanctrl_kesp_module_stop(void *) { return 3; }

void scanctrl_kesp_module_notify_stop(void *) { sctrl_is_going_to_stop = 1; }

/* 3: no scan object. */
int scanctrl_kesp_module_receive_event(void *, kesp_event *, void **, unsigned long *) { return 3; }

/* Engine configuration: no engine, which the configuration info allows. */
scanctrl_am_engine_t *am_engine_new(am_eng_info_t *, scanctrl_am_config_info_t *)
{
    return nullptr;
}

}  // extern "C"
