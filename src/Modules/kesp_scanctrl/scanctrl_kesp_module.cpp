/* The front of scan control: its module options and process-wide values, the operations
 * table that the module manager takes from get_kesp_operations, the life cycle (init,
 * start, stop, destroy), the scan objects and their replacement, and the one entry
 * through which every event reaches the module with the handlers small enough to live
 * there. The slot functions are declared in scanctrl_internal.h. */
#define SCANCTRL_LOG_SRC "scanctrl_kesp_module"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kesp_lrucache.h"
#include "kesp_quilm/kesp_quilm.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_module.h"
#include "kespcommon/kesp_stop_budget.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

/* Lives from the library's load to its unload. */
sctrl_topn_cache_t topNScannedFiles;

extern "C" {

/* Module options, at their defaults until the argument string is parsed. */
int sctrl_mmap_threshold = SCTRL_DEFAULT_MMAP_THRESHOLD;
// Each option global below is reset to its default and then overwritten through kOptions by
// parse_arg at every init, and its effective value is logged once parsing ends.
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
// Passed as try_update in the init option that load_quilm_module gives to the cloud-scan client,
// so it is read only once per init, after parse_arg.
int sctrl_quilm_try_update = SCTRL_DEFAULT_QUILM_TRY_UPDATE;
int sctrl_process_wildcard_exclusion_enable = SCTRL_DEFAULT_PROCESS_WILDCARD_EXCLUSION_ENABLE;
// Clamped by parse_arg to the range 0 to 2, with 0 taken for anything outside it; for example -1
// or 3 both become 0 before it reaches the client as ipresolve_mode.
int sctrl_quilm_ipresolve_mode = SCTRL_DEFAULT_QUILM_IPRESOLVE_MODE;

int sctrl_sap_enable = 0;
// Cleared by init and set to 1 by notify_stop; both writes are made without sctrl_mutex.
int sctrl_is_going_to_stop = 0;
// Guards the manager context's working_objs, is_stopping, access_index and object slots, and each
// object's threads and shutdown counters. receive_event, stop and the cleaning helpers touch these
// only while holding it, and sctrl_cond is always waited on with this mutex.
pthread_mutex_t sctrl_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Made to measure on the monotonic clock when the library is loaded. */
pthread_cond_t sctrl_cond = PTHREAD_COND_INITIALIZER;

}  // extern "C"

namespace {

/* Dispatched events the module listens to: synchronous delivery, priority 2. */
KESPDispatchEventItem kListenerTable[] = {
    {KESP_EVENT_DISPATCHER_QUERY_VM, 2, KESP_DISPATCH_MODE_SYNC, KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_DELETE_VM, 2, KESP_DISPATCH_MODE_SYNC, KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, KESP_DISPATCH_MODE_SYNC, KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_VM_CONFIG, 2, KESP_DISPATCH_MODE_SYNC, KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_PATTERN_UPDATE, 2, KESP_DISPATCH_MODE_SYNC, KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_GET_METRICS, 2, KESP_DISPATCH_MODE_SYNC, KESP_DISPATCH_FLAG_NONE},
};
// Derived from the array size, so a row added to kListenerTable is registered by start without any
// other change; the table has six rows now.
const int32_t kListenerCount = sizeof(kListenerTable) / sizeof(kListenerTable[0]);

// Opened only when the linked get_quilm_operations returns null; with no slash in the name, dlopen
// searches the dynamic linker's usual library paths.
const char kQuilmLibrary[] = "libkesp_quilm.so";
// Looked up with dlsym in the opened library and called with the same signature as the linked
// get_quilm_operations, so the library must export it with that signature.
const char kQuilmEntry[] = "get_quilm_operations";
/* Longest pause between two cleanings of stop; the whole wait is scan control's share
 * of the stop budget (KESP_STOP_SHARE_SCANCTRL_MS). */
const uint64_t kStopCleaningPauseNs = KESP_CLOCK_NS_PER_SEC;
/* Entries of a top-N listing or metrics array. */
const uint32_t kTopNShown = 10;

// Runs at library load, before any module entry can wait on sctrl_cond. The statically initialized
// condition is destroyed and rebuilt through kesp_clock_cond_init; if that returns nonzero, a
// condition with default attributes is created instead, so sctrl_cond is never left in a destroyed
// state.
__attribute__((constructor)) void scanctrl_so_loaded()
{
    pthread_cond_destroy(&sctrl_cond);
    if (kesp_clock_cond_init(&sctrl_cond) != 0)
        pthread_cond_init(&sctrl_cond, nullptr);
    SCANCTRL_LOG(KESP_LOG_WARNING, "*** scanctrl_so_loaded() ***\n");
}

// Only logs; topNScannedFiles is a global object, so the C++ runtime destroys it at unload on its
// own.
__attribute__((destructor)) void scanctrl_so_unloading()
{
    SCANCTRL_LOG(KESP_LOG_WARNING, "*** scanctrl_so_unloading() ***\n");
}

// Both pointers are required because load_quilm_module stores quilm_ops even when the client's
// init returns null; every call through quilm_ops checks this and then the particular function
// pointer.
bool QuilmBound(const sctrl_manager_t *ctx)
{
    return ctx->quilm_ops != nullptr && ctx->quilm_ctx != nullptr;
}

// A failed lock is only logged; nothing is returned, so callers go on as if the mutex were held.
void Lock()
{
    int rc = pthread_mutex_lock(&sctrl_mutex);
    if (rc != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] pthread_mutex_lock() failed: %d", rc);
}

// Like Lock, a failure here is logged and not reported to the caller.
void Unlock()
{
    int rc = pthread_mutex_unlock(&sctrl_mutex);
    if (rc != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] pthread_mutex_unlock() failed: %d", rc);
}

/* ---------------------------------------------------------------- options */

struct OptionEntry {
    // Matched against an item's key with strcmp, so matching is exact and case-sensitive.
    const char *key;
    // Points at the global that parse_arg writes, either with the fallback or with atoi of the
    // item's value.
    int *value;
    int fallback; /* the default */
};

// File-local; parse_arg clamps it to 1..SCTRL_MAX_OBJS, and init copies it into ctx->max_objs as a
// uint16_t.
int g_max_objs_option = SCTRL_DEFAULT_MAX_OBJS;

// An item whose key is not listed here is silently ignored; a key given twice in the argument
// string keeps its last value, since every match overwrites.
const OptionEntry kOptions[] = {
    {"max_objs", &g_max_objs_option, SCTRL_DEFAULT_MAX_OBJS},
    {"mmap_threshold", &sctrl_mmap_threshold, SCTRL_DEFAULT_MMAP_THRESHOLD},
    {"audit_performance", &sctrl_audit_performance, SCTRL_DEFAULT_AUDIT_PERFORMANCE},
    {"extract_file_count", &sctrl_extract_file_count, SCTRL_DEFAULT_EXTRACT_FILE_COUNT},
    {"extract_file_ratio", &sctrl_extract_file_ratio, SCTRL_DEFAULT_EXTRACT_FILE_RATIO},
    {"extract_file_size", &sctrl_extract_file_size, SCTRL_DEFAULT_EXTRACT_FILE_SIZE},
    {"active_content_quick", &sctrl_active_content_quick, SCTRL_DEFAULT_ACTIVE_CONTENT_QUICK},
    {"debug_cvdt", &sctrl_debug_cvdt, SCTRL_DEFAULT_DEBUG_CVDT},
    {"virus_info_count", &sctrl_virus_info_count, SCTRL_DEFAULT_VIRUS_INFO_COUNT},
    {"object_info_count", &sctrl_object_info_count, SCTRL_DEFAULT_OBJECT_INFO_COUNT},
    {"error_info_count", &sctrl_error_info_count, SCTRL_DEFAULT_ERROR_INFO_COUNT},
    {"debug_read_unit", &sctrl_debug_read_unit, SCTRL_DEFAULT_DEBUG_READ_UNIT},
    {"brenic_paging_enable", &sctrl_brenic_paging_enable, SCTRL_DEFAULT_BRENIC_PAGING_ENABLE},
    {"telvexx_enable", &sctrl_telvexx_enable, SCTRL_DEFAULT_TELVEXX_ENABLE},
    {"filetype_cache_enable", &sctrl_filetype_cache_enable, SCTRL_DEFAULT_FILETYPE_CACHE_ENABLE},
    {"quilm_try_update", &sctrl_quilm_try_update, SCTRL_DEFAULT_QUILM_TRY_UPDATE},
    {"process_wildcard_exclusion_enable", &sctrl_process_wildcard_exclusion_enable, SCTRL_DEFAULT_PROCESS_WILDCARD_EXCLUSION_ENABLE},
    {"quilm_ipresolve_mode", &sctrl_quilm_ipresolve_mode, SCTRL_DEFAULT_QUILM_IPRESOLVE_MODE},
};

/* "key=value,key=value": the first item without a key or a value ends the parsing. */
void parse_arg(const char *args)
{
    /* Each init starts from the defaults (a library kept loaded between two loads of
     * the module forgets the earlier argument string). */
    for (const OptionEntry &option : kOptions)
        *option.value = option.fallback;
    // A null argument string returns with every option at its default and skips the clamps and the
    // logging below.
    if (args == nullptr)
        return;
    // strtok_r writes into its input, so the const argument is copied first; snprintf cuts
    // anything past 511 characters, which can leave the last item with a shortened value.
    char buffer[512];
    snprintf(buffer, sizeof(buffer), "%s", args);
    char *save_items = nullptr;
    // Items are split on commas, and strtok_r skips empty tokens, so "a=1,,b=2" yields two items
    // and nothing stops at the empty one.
    for (char *item = strtok_r(buffer, ",", &save_items); item != nullptr;
         item = strtok_r(nullptr, ",", &save_items)) {
        char *save_pair = nullptr;
        // For "max_objs=4" the key is "max_objs" and the value "4". For "debug_cvdt" with no '=',
        // or for "=5" (leading '=' is skipped, so the key is "5"), the value is null and the loop
        // stops there, dropping every later item even if it is well formed.
        char *key = strtok_r(item, "=", &save_pair);
        // Only the second token is read, so "max_objs=4=9" sets 4 and the rest after the second
        // '=' is ignored.
        char *value = key != nullptr ? strtok_r(nullptr, "=", &save_pair) : nullptr;
        if (key == nullptr || value == nullptr)
            break;
        // atoi gives 0 for text that is not a number and reports no error; "max_objs=abc" gives 0,
        // which the clamp below then turns into SCTRL_MAX_OBJS.
        for (const OptionEntry &option : kOptions)
            if (strcmp(option.key, key) == 0)
                *option.value = atoi(value);
    }
    // Out-of-range values go to the maximum, not to the default: "max_objs=0" and a value above
    // SCTRL_MAX_OBJS both end as SCTRL_MAX_OBJS.
    if (g_max_objs_option < 1 || g_max_objs_option > SCTRL_MAX_OBJS)
        g_max_objs_option = SCTRL_MAX_OBJS;
    // Any mode outside 0..2 becomes 0, so the client never sees another value.
    if (sctrl_quilm_ipresolve_mode < 0 || sctrl_quilm_ipresolve_mode > 2)
        sctrl_quilm_ipresolve_mode = 0;

    // These logs run after the clamps, so they show the values actually used; max_objs is not
    // among them.
    SCANCTRL_LOG(KESP_LOG_NOTICE, "mmap_threshold=%d", sctrl_mmap_threshold);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "audit_performance=%d", sctrl_audit_performance);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "extract_file_count=%d", sctrl_extract_file_count);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "extract_file_radio=%d", sctrl_extract_file_ratio);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "extract_file_size=%d", sctrl_extract_file_size);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "active_content_quick=%d", sctrl_active_content_quick);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "sctrl_debug_cvdt=%d", sctrl_debug_cvdt);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "virus_info_count=%d", sctrl_virus_info_count);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "object_info_count=%d", sctrl_object_info_count);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "error_info_count=%d", sctrl_error_info_count);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "debug_read_unit=%d", sctrl_debug_read_unit);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "brenic_paging_enable=%d", sctrl_brenic_paging_enable);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "telvexx_enable=%d", sctrl_telvexx_enable);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "filetype_cache_enable=%d", sctrl_filetype_cache_enable);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "quilm_try_update=%d", sctrl_quilm_try_update);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "process_wildcard_exclusion_enable=%d",
                 sctrl_process_wildcard_exclusion_enable);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "quilm_ipresolve_mode=%d", sctrl_quilm_ipresolve_mode);
}

/* The client's purge callback (a new bloom-filter pattern arrived); it has no result. */
void PurgeCacheForTheClient(void)
{
    scanctrl_send_purge_cache_event();
}

/* Binds the cloud-scan client: the linked entry, else the library opened by name. */
void load_quilm_module(sctrl_manager_t *ctx)
{
    // The linked entry is tried first; only a null result leads to opening the library by name.
    quilm_module_ope_t *ops = get_quilm_operations();
    if (ops == nullptr) {
        // RTLD_NOW resolves every symbol at open, so a library with an unresolved symbol fails
        // here rather than on a later call; the handle is kept so destroy can dlclose it after the
        // client's fini.
        ctx->quilm_lib = dlopen(kQuilmLibrary, RTLD_NOW);
        if (ctx->quilm_lib != nullptr) {
            SCANCTRL_LOG(KESP_LOG_CRIT, "[SCAN] dlopen(libkesp_quilm.so) success %p",
                         ctx->quilm_lib);
            // Clears any earlier error so that the dlerror read after dlsym refers to this lookup
            // only.
            dlerror();
            void *entry = dlsym(ctx->quilm_lib, kQuilmEntry);
            const char *error = dlerror();
            // The entry is called only with no error and a non-null address; with no error and a
            // null address nothing is logged here and ops stays null, which ends in the
            // not-supported log below.
            if (error == nullptr && entry != nullptr)
                ops = reinterpret_cast<quilm_module_ope_t *(*)(void)>(entry)();
            else if (error != nullptr)
                SCANCTRL_LOG(KESP_LOG_CRIT, "%s", error);
        } else {
            const char *error = dlerror();
            SCANCTRL_LOG(KESP_LOG_CRIT, "[SCAN] %s", error != nullptr ? error : "dlopen failed");
        }
    }
    // Stored even when the client's init fails below; QuilmBound then reports false because
    // quilm_ctx stays null.
    ctx->quilm_ops = ops;
    if (ops != nullptr) {
        // Only three members of the init option are set here, and it lives on this function's
        // stack.
        quilm_init_option option;
        // The client calls this back, and it turns into a synchronous purge-all-cache event sent
        // to the real-time scan module.
        option.purge_cache_callback = PurgeCacheForTheClient;
        option.try_update = sctrl_quilm_try_update;
        option.ipresolve_mode = sctrl_quilm_ipresolve_mode;
        // A client table without an init function is handled like a failed init: quilm_ctx stays
        // null and the same error is logged.
        ctx->quilm_ctx = ops->init != nullptr ? ops->init(&option) : nullptr;
        if (ctx->quilm_ctx == nullptr)
            SCANCTRL_LOG(KESP_LOG_CRIT, "initialization Quilm module error");
    } else {
        SCANCTRL_LOG(KESP_LOG_CRIT, "[SCAN] Quilm is not supporterd.");
    }
}

/* Sends a payload-less event from 0x47d000: the send result, or -1 without an event. */
int SendBare(uint32_t target, uint32_t type, bool sync)
{
    // The event has no payload and is released right after the send in both the synchronous and
    // the asynchronous case.
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr)
        return -1;
    event->target_module_id = target;
    event->source_module_id = KESP_EVENT_SCANENGINE;
    event->event_type = type;
    // The send's own result is passed through unchanged; -1 is returned only when no event could
    // be allocated.
    int rc = sync ? send_kesp_event_sync(event) : send_kesp_event_async(event);
    kesp_event_release(event);
    return rc;
}

/* ---------------------------------------------------------------- event handlers */

void dump_global_config(const kesp_global_config *c)
{
    // The whole dump, about twenty log calls, is skipped unless debug logging is on; a null
    // payload is skipped as well.
    if (!KESP_LOG_ENABLED(KESP_LOG_DEBUG) || c == nullptr)
        return;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] conf_from_agent: %d", c->conf_from_agent);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] [Quilm Setting]");
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] quilm_enable = %d", (int)c->quilm_enable);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] global_server_enable = %d", (int)c->global_server_enable);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] quilm_global_server = [%s]",
                 c->quilm_global_server != nullptr ? c->quilm_global_server : "");
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] n_quilm_server = %d", c->n_quilm_server);
    // Stops at n_quilm_server entries or at the first null entry, whichever comes first; a null
    // server list prints no entries.
    for (int32_t i = 0; c->quilm_servers != nullptr && i < c->n_quilm_server; i++) {
        if (c->quilm_servers[i] == nullptr)
            break;
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] quilm_servers[%d] = %s", i, c->quilm_servers[i]);
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] proxy_enable = %d", (int)c->proxy_enable);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] proxy_addr = %s",
                 c->proxy_addr != nullptr ? c->proxy_addr : "");
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] proxy_port = %d", (int)c->proxy_port);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] proxy_auth_enable = %d", (int)c->proxy_auth_enable);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] proxy_auth_user = %s",
                 c->proxy_auth_user != nullptr ? c->proxy_auth_user : "");
    // The password's text is never logged, only whether it is set and non-empty.
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] proxy_auth_pass = %s",
                 c->proxy_auth_pass != nullptr && c->proxy_auth_pass[0] != '\0' ? "(set)"
                                                                               : "(not set)");
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] [Quarantine Setting]");
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] max_quarantined_space_mb = %d",
                 c->max_quarantined_space_mb);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] max_guest_quarantined_space_mb = %d",
                 c->max_guest_quarantined_space_mb);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] max_quarantined_file_size_b = %d",
                 c->max_quarantined_file_size_b);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] [Scan Setting]");
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] max_file_scan_size_mb = %d",
                 (int)c->max_file_scan_size_mb);
    // Feature flags are read from the most significant end: bit 63 is ac, bit 62 am, down to bit
    // 53 for sensor. For example, feature_set 0xC000000000000000 logs ac=1, am=1 and 0 for the
    // other nine.
    int bits[11];
    for (int i = 0; i < 11; i++)
        bits[i] = (c->feature_set >> (63 - i)) & 1u ? 1 : 0;
    SCANCTRL_LOG(KESP_LOG_DEBUG,
                 "[SCAN] [Enabled Features]: ac=%d, am=%d, dpi=%d, fw=%d, icap=%d, im=%d, li=%d, "
                 "relay=%d, sap=%d, qxr=%d, sensor=%d",
                 bits[0], bits[1], bits[2], bits[3], bits[4], bits[5], bits[6], bits[7], bits[8],
                 bits[9], bits[10]);
}

/* The VM id text of a payload, bounded by its size when it has one. */
std::string PayloadText(const kesp_event *event, size_t cap)
{
    // Callers check that the payload is non-null before calling; this function does not.
    const char *text = static_cast<const char *>(event->payload);
    // The bound is the smaller of cap and a positive payload_size: payload_size 8 with cap 4096
    // gives 8, while payload_size 0 leaves the full cap.
    size_t limit = cap;
    if (event->payload_size > 0 && event->payload_size < limit)
        limit = static_cast<size_t>(event->payload_size);
    // strnlen stops at the first NUL, so a payload "vm01\0..." yields "vm01", and a payload with
    // no NUL yields exactly limit bytes.
    return std::string(text, strnlen(text, limit));
}

int handle_delete_vm(sctrl_manager_t *ctx, kesp_event *event)
{
    // Every outcome of this handler, found or not, returns 0; failures show only in the log.
    if (ctx->m_pvm_manager == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] NULL == sctrl_M->m_pvm_manager %s", __func__);
        return 0;
    }
    if (event->payload == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] vm not found %s %s", "(null)", __func__);
        return 0;
    }
    std::string id = PayloadText(event, KESP_VM_ID_SIZE);
    scanctrl_am_vm_manager_t *registry = ctx->m_pvm_manager;
    // Linear walk of the VM list; only the first matching VM is removed and the function returns
    // right after it.
    for (GList *node = registry->m_vmlist; node != nullptr; node = node->next) {
        auto *vm = static_cast<scanctrl_am_vm_t *>(node->data);
        // The comparison is ASCII case-insensitive over at most KESP_VM_ID_SIZE characters, so
        // "VM01" and "vm01" match the same entry.
        if (vm != nullptr && g_ascii_strncasecmp(vm->vm_id, id.c_str(), KESP_VM_ID_SIZE) == 0) {
            // vm_id can fill all KESP_VM_ID_SIZE bytes without a NUL, so a terminated copy is made
            // for the log.
            char shown[KESP_VM_ID_SIZE + 1];
            memcpy(shown, vm->vm_id, KESP_VM_ID_SIZE);
            shown[KESP_VM_ID_SIZE] = '\0';
            // The node is unlinked before the VM is deleted, so the list never points at a freed
            // VM; returning at once keeps the freed node from being used to advance the loop.
            registry->m_vmlist = g_list_delete_link(registry->m_vmlist, node);
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] vm found, and delete %s", shown);
            scanctrl_am_vm_delete(vm);
            return 0;
        }
    }
    SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] vm not found %s %s", id.c_str(), __func__);
    return 0;
}

/* The top-N listing at the event's path; the 4-byte reply is 0 once written, else the
 * errno or kesp_file code of why not (kesp_file_strerror): negative when nothing there
 * was opened or changed, positive when the file was opened and writing it failed. A
 * path not written is said in the log too. */
void handle_topn_dump(kesp_event *event, void **result, unsigned long *result_size)
{
    // The target path is bounded to 4096 bytes of the payload.
    std::string path = PayloadText(event, 4096);
    bool opened = false;
    // DumpTopNToFile reports through opened whether the file was opened before any failure; err is
    // the value given to kesp_file_strerror.
    int err = DumpTopNToFile(topNScannedFiles, "Scanned File", path.c_str(), &opened);
    if (err != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] top-N listing not written to %s: %s%s", path.c_str(),
                     kesp_file_strerror(err), opened ? " (after it was opened)" : "");
    // Without both result out-parameters the outcome is recorded only in the log.
    if (result == nullptr || result_size == nullptr)
        return;
    // The reply is malloc'd and its ownership passes to the caller through *result; if malloc
    // fails, *result and *result_size are left untouched.
    auto *reply = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (reply == nullptr)
        return;
    *reply = opened ? err : -err;
    *result = reply;
    *result_size = sizeof(int32_t);
}

/* The 4-byte reply is allocated first: without it no restore is attempted. */
int handle_quarantine_restore(sctrl_manager_t *ctx, kesp_event *event, void **result,
                              unsigned long *result_size)
{
    // Allocating before any check means a malloc failure returns 0 with no reply set and no
    // restore attempted.
    auto *reply = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (reply == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] malloc() failed %s", __func__);
        return 0;
    }
    int32_t value;
    // The reply is -1 when there is no VM manager or no payload; otherwise it is restore_file's
    // own result.
    if (ctx->m_pvm_manager == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] NULL == sctrl_M->m_pvm_manager %s", __func__);
        value = -1;
    } else if (event->payload == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] NULL == qid %s", __func__);
        value = -1;
    } else {
        // The quarantine id is bounded to 4096 bytes of the payload.
        std::string id = PayloadText(event, 4096);
        value = restore_file(id.c_str());
    }
    *reply = value;
    // The reply is handed over only when both out-parameters are given; otherwise it is freed
    // here, since no one else holds it.
    if (result != nullptr && result_size != nullptr) {
        *result = reply;
        *result_size = sizeof(int32_t);
    } else {
        free(reply);
    }
    return 0;
}

int handle_metrics(kesp_event *event)
{
    // event->result must be a dispatch result prepared by the sender; its type is checked as the
    // metrics kind before body is cast.
    auto *dispatch = static_cast<EventDispatchResult *>(event->result);
    if (!IsValidEventDispatchResult(dispatch, KESP_DISPATCH_RESULT_TYPE_METRICS)) {
        SCANCTRL_LOG(KESP_LOG_ERR, "Invalide dispatch result pointer");
        // 15 is returned only for a bad result pointer; every later failure in this handler
        // returns 0.
        return 15;
    }
    cJSON *array = cJSON_CreateArray();
    // If the array cannot be created, the metrics body keeps whatever string it already held.
    if (array == nullptr)
        return 0;
    uint32_t count = 0;
    TopNResult<KESPTopNScannedFilesValue> *top = nullptr;
    // GetTopN fills count and a new[]-allocated array; the array is deleted after the loop whether
    // or not GetTopN succeeded, and delete[] of a null pointer does nothing.
    if (topNScannedFiles.GetTopN(&count, &top)) {
        // At most kTopNShown entries are written: a count of 25 gives 10 items, a count of 3 gives
        // 3.
        uint32_t shown = count < kTopNShown ? count : kTopNShown;
        for (uint32_t i = 0; i < shown; i++) {
            cJSON *item = cJSON_CreateObject();
            // An item that fails to allocate is skipped, so the array can hold fewer entries than
            // shown.
            if (item == nullptr)
                continue;
            cJSON_AddStringToObject(item, "item", top[i].value.file_name.c_str());
            // cJSON stores numbers as double, so counts and times above 2^53 lose precision in the
            // output.
            cJSON_AddNumberToObject(item, "count", (double)top[i].use_count);
            cJSON_AddNumberToObject(item, "timeInUs", (double)top[i].processed_time);
            topNScannedFiles.GetTopNMetadataMetrics(item, top[i].value);
            cJSON_AddItemToArray(array, item);
        }
    }
    delete[] top;
    // The tree is printed and then deleted; the printed text alone outlives it and becomes owned
    // by the metrics body.
    char *text = cJSON_PrintUnformatted(array);
    cJSON_Delete(array);
    if (text != nullptr) {
        auto *metrics = static_cast<EventDispatchResultMetrics *>(dispatch->body);
        // The previous string is freed before the new one is stored, so repeated metrics queries
        // do not pile up strings; if printing fails, the previous string stays in place.
        free(metrics->top_scanned_files);
        metrics->top_scanned_files = text;
    }
    return 0;
}

/* The VM id and profile of a 56-byte query payload, or false for a missing or short one. */
bool ProfileQuery(const kesp_event *event, std::string &vm_id, int &profile)
{
    // Payloads shorter than the query structure are rejected; longer ones are accepted and the
    // extra bytes are ignored.
    if (event->payload == nullptr || event->payload_size < sizeof(kesp_vm_profile_query))
        return false;
    const auto *query = static_cast<const kesp_vm_profile_query *>(event->payload);
    // The VM id can fill its array without a NUL, so strnlen bounds the copy to KESP_VM_ID_SIZE.
    vm_id.assign(query->vm_id, strnlen(query->vm_id, KESP_VM_ID_SIZE));
    profile = query->profile_type;
    return true;
}

int handle_query_vm_config(sctrl_obj_t *obj, kesp_event *event, void **result,
                           unsigned long *result_size)
{
    // -2 is the reply for a malformed query, for no matching config info, and for info without a
    // config.
    int32_t id = -2;
    std::string vm_id;
    int profile = 0;
    if (ProfileQuery(event, vm_id, profile)) {
        // The returned info holds a reference, released right after config_id has been read.
        scanctrl_am_config_info_t *info =
            sctrl_am_get_config_info_by_uuid(obj, vm_id.c_str(), profile);
        if (info != nullptr) {
            if (info->m_pconfig != nullptr)
                id = info->m_pconfig->config_id;
            am_config_info_ref_dec(info);
        }
    }
    // The reply is handed over only with both out-parameters; the handler returns 0 in every case,
    // so the caller reads the outcome from the reply value alone.
    auto *reply = static_cast<int32_t *>(calloc(1, sizeof(int32_t)));
    if (reply != nullptr && result != nullptr && result_size != nullptr) {
        *reply = id;
        *result = reply;
        *result_size = sizeof(int32_t);
    } else {
        free(reply);
    }
    return 0;
}

// Every failure returns -2; success returns 0 with a copy of the config placed in event->result.
int handle_get_dup_ms_config(sctrl_obj_t *obj, kesp_event *event)
{
    std::string vm_id;
    int profile = 0;
    if (!ProfileQuery(event, vm_id, profile))
        return -2;
    scanctrl_am_config_info_t *info = sctrl_am_get_config_info_by_uuid(obj, vm_id.c_str(), profile);
    if (info == nullptr)
        return -2;
    // The copy is taken while the reference is still held, so the result does not depend on the
    // info staying alive after the release on the next line.
    kesp_am_config *copy = info->m_pconfig != nullptr ? kesp_am_config_copy(info->m_pconfig) : nullptr;
    am_config_info_ref_dec(info);
    if (copy == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] kesp_am_config_t_copy() ERROR.");
        return -2;
    }
    // The result is paired with kesp_event_free_am_config as its free function, so whoever frees
    // the event's result uses the matching release.
    event->result = copy;
    event->result_free = kesp_event_free_am_config;
    return 0;
}

int handle_start_ods(sctrl_obj_t *obj, kesp_event *event)
{
    // A missing or short payload returns 0 with no result set; the caller can tell this case only
    // by event->result being left as it was.
    if (event->payload == nullptr || event->payload_size < sizeof(kesp_event_ods_cmd))
        return 0;
    const auto *cmd = static_cast<const kesp_event_ods_cmd *>(event->payload);
    std::string vm_id(cmd->vm_id, strnlen(cmd->vm_id, KESP_VM_ID_SIZE));
    scanctrl_am_config_info_t *info =
        sctrl_am_get_config_info_by_uuid(obj, vm_id.c_str(), (int)cmd->profile_type);
    if (info == nullptr)
        return 0;
    // The filter is built while the info reference is held, then the reference is released whether
    // or not a filter came back.
    kesp_rtscan_filter *filter = generate_rtscan_filter(info);
    am_config_info_ref_dec(info);
    if (filter != nullptr) {
        event->result = filter;
        event->result_free = kesp_event_free_rtscan_filter;
    }
    return 0;
}

// Types listed here go straight to scanctrl_handle_scan_event from handle_on_object, without the
// receive logs that other object-bound events get.
bool IsScanKind(uint32_t type)
{
    switch (type) {
    case 0x119005: /* KESP_EVENT_DISPATCHER_FILE_MS */
    case 0x119080: /* KESP_EVENT_DISPATCHER_FILE_OPEN_PRE */
    case 0x119083: /* KESP_EVENT_DISPATCHER_FILE_CLOSE_POST */
    case KESP_EVENT_SCANENGINE_SCAN_REQUEST:
    case KESP_EVENT_SCANENGINE_SCAN_REQUEST2:
    case KESP_EVENT_SCANENGINE_SCAN_REQUEST_RESULT:
    case 0xffffc0d: /* KESP_EVENT_COMMON_SCAN_SYNC */
    case 0xffffc0e: /* KESP_EVENT_COMMON_SCAN_ASYNC */
        return true;
    default:
        return false;
    }
}

/* The log label of a type of the second table, or none. */
const char *SecondTableLabel(uint32_t type)
{
    // Both query-VM types share one label; STOP_ODS has a label but no case in handle_on_object,
    // so it is only logged and returns 0.
    switch (type) {
    case KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG:
        return "KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG";
    case KESP_EVENT_SCANENGINE_GET_DUP_MS_CONFIG:
        return "KESP_EVENT_SCANENGINE_GET_DUP_MS_CONFIG";
    case KESP_EVENT_SCANENGINE_GET_PATTERNS_VER:
        return "KESP_EVENT_SCANENGINE_GET_PATTERNS_VER";
    case KESP_EVENT_COMMON_START_ODS:
        return "KESP_EVENT_COMMON_START_ODS";
    case KESP_EVENT_COMMON_STOP_ODS:
        return "KESP_EVENT_COMMON_STOP_ODS";
    case KESP_EVENT_DISPATCHER_QUERY_VM:
    case KESP_EVENT_COMMON_QUERY_VM:
        return "KESP_EVENT_SCANENGINE_QUERY_VM";
    default:
        return nullptr;
    }
}

/* A type of the second table on the current object (its threads raised). */
int handle_on_object(sctrl_obj_t *obj, kesp_event *event, void **result,
                     unsigned long *result_size)
{
    // The caller has already raised obj->threads, so cleaning cannot free obj while this runs,
    // even after the mutex is released.
    uint32_t type = event->event_type;
    if (IsScanKind(type))
        return scanctrl_handle_scan_event(obj, event, result, result_size);
    const char *label = SecondTableLabel(type);
    if (label != nullptr)
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] >>Receive Event: %s", label);
    int rc = 0;
    switch (type) {
    case KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG:
        rc = handle_query_vm_config(obj, event, result, result_size);
        break;
    case KESP_EVENT_SCANENGINE_GET_DUP_MS_CONFIG:
        rc = handle_get_dup_ms_config(obj, event);
        break;
    case KESP_EVENT_SCANENGINE_GET_PATTERNS_VER:
        rc = sctrl_get_patterns_version(obj->eng_info, event);
        break;
    case KESP_EVENT_COMMON_START_ODS:
        rc = handle_start_ods(obj, event);
        break;
    case KESP_EVENT_DISPATCHER_QUERY_VM:
    case KESP_EVENT_COMMON_QUERY_VM:
        // Both query-VM types only reset the quarantine status here, and the result stays 0.
        quarantine_reset_status();
        break;
    default:
        break;
    }
    if (label != nullptr)
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] <<Receive Event: %s", label);
    return rc;
}

/* With the mutex held: clean retired objects when more than one is alive, then the
 * purge-cache check. */
void CleanAndCheck(sctrl_manager_t *ctx)
{
    // More than one working object means a replaced object may be waiting for its threads to drop
    // to 0; cleaning frees those that are idle and marked for shutdown.
    if (ctx->working_objs > 1) {
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] We found that there are more than 1 working objects: %d",
                     (int)ctx->working_objs);
        sctrl_manager_clean(ctx);
    }
    // Runs even after a cleaning, so the object left alone by it gets its first purge event in
    // this same call.
    sctrl_manager_check_state(ctx);
}

}  // namespace

extern "C" {

/* ---------------------------------------------------------------- life cycle */

void *scanctrl_kesp_module_init(const char *args)
{
    /* A new instance scans until its own stop (a library kept loaded between two loads
     * of the module keeps the earlier instance's switch otherwise). */
    sctrl_is_going_to_stop = 0;
    // Reset before parsing so a new instance does not inherit an earlier instance's limit.
    sctrl_set_max_file_scan_size(0);
    parse_arg(args);
    // Both the data-type table and its debug dump use paths relative to the process's working
    // directory.
    InitDataTypeTable("./dt.ini");
    if (sctrl_debug_cvdt != 0)
        DumpDataTypeTable("./dt_cvdt.dbg");
    // Because SAP is set up before the context is allocated, the allocation-failure path below
    // undoes it together with the data-type table.
    am_engine_sap_init();

    // calloc zeroes every field, so all object slots, quilm_lib, quilm_ops and quilm_ctx start
    // null.
    auto *ctx = static_cast<sctrl_manager_t *>(calloc(1, sizeof(sctrl_manager_t)));
    if (ctx == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] SCTRL initialization failed.");
        am_engine_sap_fini();
        ResetDataTypeTable(nullptr);
        return nullptr;
    }
    ctx->max_objs = static_cast<uint16_t>(g_max_objs_option);
    ctx->working_objs = 0;
    // An index of SCTRL_MAX_OBJS means there is no current object: receive_event refuses
    // object-bound events with 3 until a restart sets a real slot.
    ctx->access_index = SCTRL_MAX_OBJS;
    ctx->is_stopping = 0;
    ctx->m_pconfig_manager = scanctrl_am_config_manager_new();
    ctx->m_pvm_manager = scanctrl_am_vm_manager_new();

    // The client is loaded even if a manager failed, since destroy below finishes it and closes
    // its library in either case.
    load_quilm_module(ctx);

    // Destroy handles a partly built context: null managers are skipped and the client's fini runs
    // only when QuilmBound holds.
    if (ctx->m_pconfig_manager == nullptr || ctx->m_pvm_manager == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s", __func__);
        // Destroy also calls am_engine_sap_fini and ResetDataTypeTable, so they are not repeated
        // on this path.
        scanctrl_kesp_module_destroy(ctx);
        return nullptr;
    }
    quarantine_open_store();
    quarantine_check_usage();
    /* Scanning goes on without it; each clean then fails with its own result. */
    if (sctrl_make_clean_folder() != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] clean folder ./telvex/tmp unusable: clean actions fail "
                     "until it is the daemon's own folder");
    // New objects created by a restart copy this flag, so they start with the client disabled
    // until something changes it.
    ctx->quilm_enable = 0;
    // The back-pointer is set only once every step has succeeded, just before the context is
    // returned.
    ctx->m_pconfig_manager->m_sctrl_manager = ctx;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] SCTRL module has initialized.");
    return ctx;
}

void scanctrl_kesp_module_destroy(void *context)
{
    auto *ctx = static_cast<sctrl_manager_t *>(context);
    if (ctx == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] scanctrl_kesp_module_destroy(): sctrl_M is null.");
        return;
    }
    // Walks every slot up to SCTRL_MAX_OBJS, not only max_objs, and ends each object whatever its
    // thread count; working_objs is not adjusted because the context is freed below.
    for (int i = 0; i < SCTRL_MAX_OBJS; i++) {
        sctrl_do_end(ctx->sctrl_obj[i]);
        ctx->sctrl_obj[i] = nullptr;
    }
    if (ctx->m_pvm_manager != nullptr)
        scanctrl_am_vm_manager_delete(ctx->m_pvm_manager);
    if (ctx->m_pconfig_manager != nullptr)
        scanctrl_am_config_manager_delete(ctx->m_pconfig_manager);
    // fini runs before dlclose because the ops table and its functions can live in the library
    // that dlclose may unload.
    if (QuilmBound(ctx) && ctx->quilm_ops->fini != nullptr)
        ctx->quilm_ops->fini(ctx->quilm_ctx);
    if (ctx->quilm_lib != nullptr)
        dlclose(ctx->quilm_lib);
    // The context goes first, then SAP and the data-type table, the reverse of the order in which
    // init set them up.
    free(ctx);
    am_engine_sap_fini();
    ResetDataTypeTable(nullptr);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] SCTRL module has destroyed.");
}

int scanctrl_kesp_module_start(void *context)
{
    auto *ctx = static_cast<sctrl_manager_t *>(context);
    // Returns 3 when the module manager passes no usable context.
    if (!KESP_MODULE_CTX_SET(ctx)) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] scanctrl_kesp_module_start(): sctrl_M is null.");
        return 3;
    }
    Lock();
    // Cleared under the mutex so that a start after a stop accepts events again.
    ctx->is_stopping = 0;
    Unlock();
    // Registration comes after the flag is cleared, so events arriving at once are not refused as
    // stopping.
    KESPDispatchEventRegister(KESP_EVENT_SCANENGINE, kListenerCount, kListenerTable);
    // Tells the dispatcher asynchronously that the scan engine is loaded; its result is only
    // logged.
    scanctrl_loaded();
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] SCTRL module has started.");
    return 0;
}

int scanctrl_kesp_module_stop(void *context)
{
    auto *ctx = static_cast<sctrl_manager_t *>(context);
    if (!KESP_MODULE_CTX_SET(ctx))
        return 3;
    /* Told first, and synchronously: the on-demand scan ends its running tasks as
     * stopped before any file of theirs is refused here, so that none is counted as
     * scanned. */
    kesp_event *event = kesp_event_alloc(0);
    // If the event cannot be allocated, the notice is skipped and stopping goes on.
    if (event != nullptr) {
        event->target_module_id = KESP_EVENT_RTSCAN;
        event->source_module_id = KESP_EVENT_SCANENGINE;
        event->event_type = KESP_EVENT_COMMON_SCANENGINE_UNLOADED;
        int rc = send_kesp_event_sync(event);
        kesp_event_release(event);
        if (rc == 0)
            SCANCTRL_LOG(KESP_LOG_NOTICE, "scanctrl - scanctrl_unloaded() ok");
        else
            SCANCTRL_LOG(KESP_LOG_CRIT, "scanctrl - scanctrl_unloaded() failed: %d", rc);
    }
    // Unregistering is called with a count of 0 and no table.
    KESPDispatchEventUnregister(KESP_EVENT_SCANENGINE, 0, nullptr);

    /* Objects still busy (a scan in the engine) are cleaned as they come back, until
     * the share runs out; those left then stay for destroy, which the module manager
     * runs only once the calls inside the module have returned. */
    const uint64_t deadline = kesp_stop_budget_deadline_ns(KESP_STOP_SHARE_SCANCTRL_MS);
    // The mutex is held through the loop except inside the wait and between the unlock and lock at
    // its end.
    Lock();
    for (;;) {
        // Marked again on every round under the lock; with is_stopping set, receive_event returns
        // 3 before it can reach a restart, so no new object appears while waiting.
        ctx->is_stopping = 1;
        for (int i = 0; i < SCTRL_MAX_OBJS; i++)
            if (ctx->sctrl_obj[i] != nullptr)
                ctx->sctrl_obj[i]->shutdown = 1;
        // With no working object there is nothing to clean or wait for.
        if (ctx->working_objs == 0)
            break;
        // Frees each object whose threads have dropped to 0 and whose shutdown is set, lowering
        // working_objs once per object freed.
        sctrl_manager_clean(ctx);
        /* Nothing left after this cleaning: no need to wait. */
        const uint64_t now = kesp_clock_mono_ns();
        if (ctx->working_objs == 0 || now >= deadline)
            break;
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] SCTRL module stop pending...");
        // Each pause ends at most one second from now and never after the overall deadline: with
        // 300 ms left, the wait ends at the deadline; with 3 s left, it ends after 1 s.
        const uint64_t pause = kesp_clock_deadline_ns(kStopCleaningPauseNs);
        // receive_event signals sctrl_cond whenever an object's thread count drops, so the wait
        // can end early and the loop then cleans again.
        int rc = kesp_clock_cond_wait_until(&sctrl_cond, &sctrl_mutex, pause < deadline ? pause : deadline);
        // ETIMEDOUT is the expected result when no thread finished during the pause.
        if (rc != 0 && rc != ETIMEDOUT)
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] stop: wait failed: %d", rc);
        // Releases the mutex for a moment so threads waiting to lower a thread count can take it
        // before the next round.
        Unlock();
        Lock();
    }
    // Read under the mutex so the count logged matches the state when waiting ended.
    const int busy = ctx->working_objs;
    Unlock();
    if (busy != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] SCTRL module stop: %d scan objects still busy at the end "
                     "of its wait; scans still in the engine are abandoned", busy);

    // The client is stopped only after the scan objects have been cleaned or abandoned.
    if (QuilmBound(ctx) && ctx->quilm_ops->stop != nullptr)
        ctx->quilm_ops->stop(ctx->quilm_ctx);
    topNScannedFiles.FlushCache();
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] SCTRL module has stopped.");
    return 0;
}

// Only sets the flag; it takes no lock and does not touch the context.
void scanctrl_kesp_module_notify_stop(void *) { sctrl_is_going_to_stop = 1; }

// The interested event is the same id that module_id returns.
uint32_t scanctrl_kesp_module_interested_event(void *) { return KESP_EVENT_SCANENGINE; }

uint32_t scanctrl_kesp_module_id(void) { return KESP_EVENT_SCANENGINE; }

/* ---------------------------------------------------------------- scan objects */

sctrl_obj_t *sctrl_do_init(int32_t quilm_enable, void *quilm_handle)
{
    // calloc leaves threads, shutdown and manager at zero.
    auto *obj = static_cast<sctrl_obj_t *>(calloc(1, sizeof(sctrl_obj_t)));
    if (obj == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] sctrl_do_init(): malloc() failed.");
        return nullptr;
    }
    obj->quilm_enable = quilm_enable;
    // On failure the object is freed at once, so a null return leaves nothing behind.
    obj->eng_info = am_engine_manager_new(quilm_enable, quilm_handle);
    if (obj->eng_info == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] sctrl_do_init(): am_engine_manager_new() failed.");
        free(obj);
        return nullptr;
    }
    // check_state turns this into RUNNING after sending a purge, once this object is the only
    // working one.
    obj->state = SCTRL_STATE_INIT;
    return obj;
}

// Returns 3 only for a null object; a null manager is stored as is and the engine start is
// skipped.
int sctrl_do_start(sctrl_manager_t *ctx, sctrl_obj_t *obj)
{
    if (obj == nullptr)
        return 3;
    obj->manager = ctx;
    if (ctx != nullptr)
        am_vm_engine_manager_start(ctx->m_pconfig_manager, obj->eng_info);
    return 0;
}

// Does nothing beyond the null check: 3 for null, 0 otherwise.
int sctrl_do_stop(sctrl_obj_t *obj) { return obj == nullptr ? 3 : 0; }

void sctrl_do_end(sctrl_obj_t *obj)
{
    if (obj == nullptr)
        return;
    // The engine manager is deleted before the object itself is freed.
    if (obj->eng_info != nullptr)
        am_engine_manager_delete(obj->eng_info);
    free(obj);
}

int scanctrl_restart_sctrl(sctrl_manager_t *ctx)
{
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] -->scanctrl_restart_sctrl()");
    int slot = -1;
    // Takes the first empty slot among the first max_objs: with max_objs 2 and slots 0 and 1 both
    // taken, the table is full and the result is 11.
    for (int i = 0; i < ctx->max_objs && i < SCTRL_MAX_OBJS; i++) {
        if (ctx->sctrl_obj[i] == nullptr) {
            slot = i;
            break;
        }
    }
    int rc = 0;
    if (slot < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] SCTRL Object table is full. (Couldn't restart now)");
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] ERROR scanctrl_restart_sctrl()");
        rc = 11;
    } else {
        void *handle = nullptr;
        // The handle stays null when the client is not bound or has no get_handle; the object
        // still gets ctx->quilm_enable.
        if (QuilmBound(ctx) && ctx->quilm_ops->get_handle != nullptr)
            handle = ctx->quilm_ops->get_handle(ctx->quilm_ctx);
        sctrl_obj_t *obj = sctrl_do_init(ctx->quilm_enable, handle);
        // Stored before the null check, so a failed create leaves the slot empty as before.
        ctx->sctrl_obj[slot] = obj;
        if (obj == nullptr) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] Create new SCTRL object failed. (unable to restart)");
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] ERROR scanctrl_restart_sctrl()");
            rc = 9;
        } else if (sctrl_do_start(ctx, obj) != 0) {
            sctrl_do_end(obj);
            ctx->sctrl_obj[slot] = nullptr;
            SCANCTRL_LOG(KESP_LOG_ERR,
                         "[SCAN] Initialize new SCTRL object failed. (unable to restart)");
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] ERROR scanctrl_restart_sctrl()");
            rc = 10;
        } else if (ctx->access_index < SCTRL_MAX_OBJS &&
                   ctx->sctrl_obj[ctx->access_index] == nullptr) {
            // Reached when the current index points at an empty slot; rc stays 0, and neither
            // access_index nor working_objs changes.
            SCANCTRL_LOG(KESP_LOG_ERR,
                         "ERROR scanctrl_restart_sctrl(), access object index:%hu illegal when "
                         "shutdown",
                         ctx->access_index);
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] ERROR scanctrl_restart_sctrl()");
        } else {
            // The old current object is marked for shutdown, and cleaning frees it once its
            // threads drop to 0. For example, with index 0 current and slot 1 new, slot 0 is
            // marked, index becomes 1 and working_objs goes from 1 to 2.
            if (ctx->access_index < SCTRL_MAX_OBJS)
                ctx->sctrl_obj[ctx->access_index]->shutdown = 1;
            ctx->access_index = static_cast<uint16_t>(slot);
            // Already zero from calloc; it is set again before the object becomes current.
            obj->threads = 0;
            // working_objs counts the current object plus every replaced object not freed yet.
            ctx->working_objs++;
        }
    }
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] <--scanctrl_restart_sctrl()");
    return rc;
}

void sctrl_manager_clean(sctrl_manager_t *ctx)
{
    // Only the first max_objs slots are examined here, while the count below walks all
    // SCTRL_MAX_OBJS slots.
    for (int i = 0; i < ctx->max_objs && i < SCTRL_MAX_OBJS; i++) {
        sctrl_obj_t *obj = ctx->sctrl_obj[i];
        if (obj == nullptr)
            continue;
        // Outside stop, the current object never has shutdown set, so only replaced objects are
        // freed here.
        if (obj->threads == 0 && obj->shutdown == 1) {
            SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] sctrl_manager_clean() - Cleaning objects: %d", i);
            sctrl_do_stop(obj);
            sctrl_do_end(obj);
            ctx->sctrl_obj[i] = nullptr;
            ctx->working_objs--;
        } else {
            SCANCTRL_LOG(KESP_LOG_NOTICE,
                         "[SCAN] sctrl_manager_clean() - don't clean objects: %d, shutdown=%d, "
                         "threads=%d",
                         i, obj->shutdown, obj->threads);
        }
    }
    // Counts surviving objects that have the client enabled; with none, the client is told to
    // stop.
    int count = 0;
    for (int i = 0; i < SCTRL_MAX_OBJS; i++) {
        sctrl_obj_t *obj = ctx->sctrl_obj[i];
        if (obj == nullptr)
            continue;
        if (obj->quilm_enable != 0)
            count++;
        SCANCTRL_LOG(KESP_LOG_INFO,
                     "[SCAN] sctrl_manager_get_quilm_enable() [%d] count=%d, shutdown=%d, "
                     "threads=%d",
                     i, count, obj->shutdown, obj->threads);
    }
    SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] sctrl_manager_get_quilm_enable() %d", count);
    // A count of 0 includes the case of no objects at all, and the stop call is repeated on every
    // cleaning while the count stays 0.
    if (count == 0) {
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] Do not need to check server, stop it!");
        if (QuilmBound(ctx) && ctx->quilm_ops->stop != nullptr)
            ctx->quilm_ops->stop(ctx->quilm_ctx);
    }
}

void sctrl_manager_check_state(sctrl_manager_t *ctx)
{
    // Acts only when exactly one object is working and the current index lies inside both limits.
    if (ctx->working_objs != 1 || ctx->access_index >= ctx->max_objs ||
        ctx->access_index >= SCTRL_MAX_OBJS)
        return;
    sctrl_obj_t *obj = ctx->sctrl_obj[ctx->access_index];
    // Only an object still in INIT qualifies, so each object triggers at most one purge here.
    if (obj == nullptr || obj->state != SCTRL_STATE_INIT)
        return;
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] SCTRL_STATE_INIT send Purge cache event!");
    // The send's result is not checked: the state becomes RUNNING even if the purge event failed.
    scanctrl_send_purge_cache_event();
    obj->state = SCTRL_STATE_RUNNING;
}

// Synchronous send; returns the send's result, or -1 when no event could be allocated.
int scanctrl_send_purge_cache_event(void)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] --> purge_cache_event_new_and_send()");
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        SCANCTRL_LOG(KESP_LOG_CRIT, "[SCAN] kesp_event_alloc() failed");
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s", __func__);
        return -1;
    }
    event->target_module_id = KESP_EVENT_RTSCAN;
    event->source_module_id = KESP_EVENT_SCANENGINE;
    event->event_type = KESP_EVENT_RTSCAN_PURGE_ALL_CACHE;
    SCANCTRL_LOG(KESP_LOG_INFO,
                 "[SCAN] send_kesp_event_sync(KESP_EVENT_RTSCAN_PURGE_ALL_CACHE) start");
    int rc = send_kesp_event_sync(event);
    kesp_event_release(event);
    if (rc != 0)
        SCANCTRL_LOG(KESP_LOG_CRIT,
                     "[SCAN] send_kesp_event_sync(KESP_EVENT_RTSCAN_PURGE_ALL_CACHE) failed: %d",
                     rc);
    SCANCTRL_LOG(KESP_LOG_INFO,
                 "[SCAN] send_kesp_event_sync(KESP_EVENT_RTSCAN_PURGE_ALL_CACHE) finished");
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] <-- purge_cache_event_new_and_send()");
    return rc;
}

// Asynchronous, to the dispatcher; the result is logged and returned.
int scanctrl_loaded(void)
{
    int rc = SendBare(KESP_EVENT_DISPATCHER, KESP_EVENT_DISPATCHER_SCANENGINE_LOADED, false);
    if (rc == 0)
        SCANCTRL_LOG(KESP_LOG_NOTICE, "scanctrl - scanctrl_loaded() ok");
    else
        SCANCTRL_LOG(KESP_LOG_CRIT, "scanctrl - scanctrl_loaded() failed: %d", rc);
    return rc;
}

/* ---------------------------------------------------------------- the event entry */

int scanctrl_kesp_module_receive_event(void *context, kesp_event *event, void **result,
                                       unsigned long *result_size)
{
    // Returns 3 for a missing context and 8 for a missing event, both before the mutex is taken.
    auto *ctx = static_cast<sctrl_manager_t *>(context);
    if (ctx == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] SCTRL object has NOT been initialized.");
        return 3;
    }
    if (event == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] Event is empty.");
        return 8;
    }
    Lock();
    // Cleaning runs before the stopping check, so even refused events free idle replaced objects.
    CleanAndCheck(ctx);
    // Set by stop; every event from then on is refused with 3 until start clears it.
    if (ctx->is_stopping == 1) {
        Unlock();
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] Receiving shutdown. SCTRL object might be destroyed.");
        return 3;
    }

    const uint32_t type = event->event_type;
    int rc = 0;
    switch (type) {
    // Handled under the mutex with the top-N cache flushed first; no current object is needed.
    case KESP_EVENT_DISPATCHER_GLOBAL_CONFIG:
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] >>Receive Event: KESP_EVENT_DISPATCHER_GLOBAL_CONFIG");
        dump_global_config(static_cast<const kesp_global_config *>(event->payload));
        topNScannedFiles.FlushCache();
        rc = scanctrl_kesp_module_handle_global_config_event(ctx, event, result, result_size);
        Unlock();
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] <<Receive Event: KESP_EVENT_DISPATCHER_GLOBAL_CONFIG");
        return rc;
    // A restart replaces the current object only when one is working; with none, no object is made
    // here and the dispatcher is told again that the engine is loaded.
    case KESP_EVENT_SCANENGINE_RESTART:
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] >>Receive Event: KESP_EVENT_SCANENGINE_RESTART");
        if (ctx->working_objs != 0)
            rc = scanctrl_restart_sctrl(ctx);
        else
            scanctrl_loaded();
        // Cleaning again at once frees the replaced object if it is idle; working_objs then drops
        // back to 1, so check_state sends the new object's purge in this same call.
        CleanAndCheck(ctx);
        Unlock();
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] <<Receive Event: KESP_EVENT_SCANENGINE_RESTART");
        return rc;
    // The mutex is released first; the update is turned into an asynchronous restart sent to this
    // module, which comes back through this entry and takes the restart case under the lock.
    case KESP_EVENT_DISPATCHER_PATTERN_UPDATE:
        Unlock();
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] >>Receive Event: KESP_EVENT_DISPATCHER_PATTERN_UPDATE");
        topNScannedFiles.FlushCache();
        {
            kesp_event *restart = kesp_event_alloc(0);
            // Returns 15 when the restart event cannot be allocated; the mutex is already
            // released.
            if (restart == nullptr)
                return 15;
            restart->target_module_id = KESP_EVENT_SCANENGINE;
            restart->source_module_id = KESP_EVENT_SCANENGINE;
            restart->event_type = KESP_EVENT_SCANENGINE_RESTART;
            rc = send_kesp_event_async(restart);
            kesp_event_release(restart);
        }
        if (rc != 0)
            SCANCTRL_LOG(KESP_LOG_ERR, "Send event to restart SCTRLENGINE failed: %d", rc);
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] <<Receive Event: KESP_EVENT_DISPATCHER_PATTERN_UPDATE");
        return rc;
    default:
        break;
    }

    // Every event below needs a current index, so until a restart sets one they are all refused
    // with 3, even those that do not use the object.
    if (ctx->access_index > SCTRL_MAX_OBJS - 1) {
        Unlock();
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] SCTRL object has NOT been initialized.");
        return 3;
    }

    switch (type) {
    // Handled under the mutex, with the top-N cache flushed first.
    case KESP_EVENT_DISPATCHER_VM_CONFIG:
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] >>Receive Event: KESP_EVENT_DISPATCHER_VM_CONFIG");
        topNScannedFiles.FlushCache();
        rc = scanctrl_kesp_module_handle_am_assignment_event(ctx, event, result, result_size);
        Unlock();
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] <<Receive Event: KESP_EVENT_DISPATCHER_VM_CONFIG");
        return rc;
    case KESP_EVENT_DISPATCHER_DELETE_VM:
    case KESP_EVENT_COMMON_DELETE_VM:
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] >>Receive Event: KESP_EVENT_COMMON_DELETE_VM");
        rc = handle_delete_vm(ctx, event);
        Unlock();
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] <<Receive Event: KESP_EVENT_COMMON_DELETE_VM");
        return rc;
    case KESP_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE:
        SCANCTRL_LOG(KESP_LOG_INFO,
                     "[SCAN] >>Receive Event: KESP_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE");
        rc = handle_quarantine_restore(ctx, event, result, result_size);
        Unlock();
        SCANCTRL_LOG(KESP_LOG_INFO,
                     "[SCAN] <<Receive Event: KESP_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE");
        return rc;
    // Read after the mutex is released, so no object state is used.
    case KESP_EVENT_SCANENGINE_GET_ENGINE_VER:
        Unlock();
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] >>Receive Event: KESP_EVENT_SCANENGINE_GET_ENGINE_VER");
        rc = sctrl_get_engine_version(event);
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] <<Receive Event: KESP_EVENT_SCANENGINE_GET_ENGINE_VER");
        return rc;
    // Handled without the mutex; a null payload returns 0 without any reply being set.
    case KESP_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES:
        Unlock();
        SCANCTRL_LOG(KESP_LOG_INFO,
                     "[SCAN] >>Receive Event: KESP_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES");
        if (event->payload != nullptr)
            handle_topn_dump(event, result, result_size);
        SCANCTRL_LOG(KESP_LOG_INFO,
                     "[SCAN] <<Receive Event: KESP_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES");
        return 0;
    // Handled without the mutex; the result is handle_metrics's own code.
    case KESP_EVENT_DISPATCHER_GET_METRICS:
        Unlock();
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] >>Receive Event: KESP_EVENT_SCANENGINE_GET_METRICS");
        rc = handle_metrics(event);
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] <<Receive Event: KESP_EVENT_SCANENGINE_GET_METRICS");
        return rc;
    default:
        break;
    }

    // Every remaining type runs on the current object.
    sctrl_obj_t *obj = ctx->sctrl_obj[ctx->access_index];
    if (obj == nullptr) {
        Unlock();
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] SCTRL object has NOT been initialized.");
        return 3;
    }
    // Raised under the mutex so cleaning will not free the object and stop will wait for it.
    obj->threads++;
    Unlock();

    // Runs without the mutex, so several threads can work on the same object at once.
    rc = handle_on_object(obj, event, result, result_size);

    Lock();
    // Lowered and signalled under the mutex so a waiting stop cleans again; pthread_cond_signal
    // wakes at most one waiter.
    obj->threads--;
    int left = obj->threads;
    pthread_cond_signal(&sctrl_cond);
    Unlock();
    // The count logged is the value right after this thread's decrement.
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN]<<Receive Event: KESP_EVENT_SCANENGINE_SCAN_SYNC (%d)", left);
    return rc;
}

// Positional initializer: the order must match the member order of kesp_module_ope, which the
// numbered comments follow.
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

// Returns the address of the static table, the same pointer on every call.
KESP_API kesp_module_ope *get_kesp_operations(void) { return &scanctrl_kesp_module_ope; }

}  // extern "C"
