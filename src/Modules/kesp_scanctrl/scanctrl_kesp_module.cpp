/* The front of scan control: its module options and process-wide values, and the
 * operations table that the module manager takes from get_kesp_operations. The slot
 * functions are declared in scanctrl_internal.h. */
#define SCANCTRL_LOG_SRC "scanctrl_kesp_module"

#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_module.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

extern "C" {

/* Module options, at their defaults until the argument string is parsed. */
int sctrl_mmap_threshold = SCTRL_DEFAULT_MMAP_THRESHOLD;
int sctrl_audit_performance = SCTRL_DEFAULT_AUDIT_PERFORMANCE;
int sctrl_extract_file_count = SCTRL_DEFAULT_EXTRACT_FILE_COUNT;
int sctrl_extract_file_ratio = SCTRL_DEFAULT_EXTRACT_FILE_RATIO;
int sctrl_extract_file_size = SCTRL_DEFAULT_EXTRACT_FILE_SIZE;
int sctrl_active_content_quick = SCTRL_DEFAULT_ACTIVE_CONTENT_QUICK;
int sctrl_debug_cvdt = SCTRL_DEFAULT_DEBUG_CVDT;
int sctrl_virus_info_count = SCTRL_DEFAULT_VIRUS_INFO_COUNT;
int sctrl_object_info_count = SCTRL_DEFAULT_OBJECT_INFO_COUNT;
int sctrl_error_info_count = SCTRL_DEFAULT_ERROR_INFO_COUNT;
int sctrl_debug_read_unit = SCTRL_DEFAULT_DEBUG_READ_UNIT;
int sctrl_brenic_paging_enable = SCTRL_DEFAULT_BRENIC_PAGING_ENABLE;
int sctrl_telvexx_enable = SCTRL_DEFAULT_TELVEXX_ENABLE;
int sctrl_filetype_cache_enable = SCTRL_DEFAULT_FILETYPE_CACHE_ENABLE;
int sctrl_quilm_try_update = SCTRL_DEFAULT_QUILM_TRY_UPDATE;
int sctrl_process_wildcard_exclusion_enable = SCTRL_DEFAULT_PROCESS_WILDCARD_EXCLUSION_ENABLE;
int sctrl_quilm_ipresolve_mode = SCTRL_DEFAULT_QUILM_IPRESOLVE_MODE;

int sctrl_sap_enable = 0;
int sctrl_is_going_to_stop = 0;
pthread_mutex_t sctrl_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t sctrl_cond = PTHREAD_COND_INITIALIZER;

uint32_t scanctrl_kesp_module_interested_event(void *) { return KESP_EVENT_SCANENGINE; }

uint32_t scanctrl_kesp_module_id(void) { return KESP_EVENT_SCANENGINE; }

KESP_API kesp_module_ope scanctrl_kesp_module_ope = {
    scanctrl_kesp_module_init,             /* 0 init: options, data-type table, managers */
    scanctrl_kesp_module_destroy,          /* 1 destroy: scan objects, managers, the context */
    scanctrl_kesp_module_start,            /* 2 start: registers with the dispatcher */
    scanctrl_kesp_module_stop,             /* 3 stop: waits for scans in flight */
    scanctrl_kesp_module_interested_event, /* 4 interested_event: 0x47d000 */
    scanctrl_kesp_module_receive_event,    /* 5 receive_event: configurations, scans, queries */
    scanctrl_kesp_module_id,               /* 6 module_id: 0x47d000 */
    nullptr,                               /* 7 crash: none */
    scanctrl_kesp_module_notify_stop,      /* 8 notify_stop: scans are skipped from now on */
};

KESP_API kesp_module_ope *get_kesp_operations(void) { return &scanctrl_kesp_module_ope; }

}  // extern "C"
