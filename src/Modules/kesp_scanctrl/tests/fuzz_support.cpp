/* What the fuzzed units need of their neighbours when they are built alone for
 * libFuzzer: the log mask (all lines off), the module switches, and the framework and
 * engine functions that the configuration unit calls elsewhere. The fuzzed functions
 * never reach those: each aborts, so a path that does shows at once. The exclusion test
 * may make a process-found event: here none can be allocated, which it must survive. */
#include <stdlib.h>

#include <string>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_prefix.h"
#include "scanctrl_internal.h"

extern "C" {
int kesp_log_mask = 0;
int sctrl_sap_enable = 0;
int sctrl_process_wildcard_exclusion_enable = SCTRL_DEFAULT_PROCESS_WILDCARD_EXCLUSION_ENABLE;

kesp_am_config *kesp_am_config_copy(const kesp_am_config *) { abort(); }
int kesp_am_config_t_equal(const kesp_am_config *, const kesp_am_config *) { abort(); }
int dump_am_config(const kesp_am_config *) { abort(); }
void kesp_event_free_am_config(void *) { abort(); }
scanctrl_am_engine_t *am_engine_new(am_eng_info_t *, scanctrl_am_config_info_t *) { abort(); }
kesp_event *kesp_event_alloc(uint64_t) { return nullptr; }
int send_kesp_event_sync(kesp_event *) { abort(); }
int kesp_event_release(kesp_event *) { abort(); }
uint64_t kesp_clock_wall_ns(void) { abort(); }
}

KESPPrefix *KESPPrefix::GetInstance() { abort(); }
std::string KESPPrefix::GetProcExceptWildcardIni() const { abort(); }
KESPPrefix::~KESPPrefix() {} /* brings the class's type information (sanitizer checks) */
