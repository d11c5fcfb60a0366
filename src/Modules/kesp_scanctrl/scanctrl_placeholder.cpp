/* Neutral stand-ins for the functions of scan control whose units are not written yet
 * but that written units (or the operations table) already call. Each answers what its
 * callers accept as "nothing there": the module refuses to initialise (so the module
 * manager does not load it), events are refused as before the first scan object, the
 * engine callbacks report nothing and no active-content table is built. Whoever writes
 * the real function deletes its stand-in here; the unit goes with the last one. */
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

/* Engine callbacks: nothing to report, the scan goes on. */
int sctrl_process_file(KXHANDLE, struct KXPFCB *, int, int32_t *) { return 0; }

int sctrl_pre_exact_arch(KXHANDLE, const char *, const char *, void *) { return 0; }

int sctrl_post_exact_arch(KXHANDLE, struct RESOURCE *, void *) { return 0; }

int sctrl_process_ole_embed(KXHANDLE, struct KXOLEEMBEDINFO *, void *) { return 0; }

/* Active-content tables: none built, none to free. */
void sapscan_scan_init(void) {}

void sapscan_scan_fini(void) {}

}  // extern "C"
