/* The scan path of one file: which configuration of a VM applies to a scan (the hour of
 * the week for real-time scans), whether the file is scanned at all (event type, size,
 * network folder, exclusions), then the engine scan with the configuration's actions, the
 * pseudo detections of the excluded and blocked kinds and the version texts of results
 * with a detection. Also the module's maximum file scan size.
 *
 * Runs without sctrl_mutex except inside the configuration lookup; the configuration a
 * scan uses holds one reference from the lookup to the end of the scan. */
#define SCANCTRL_LOG_SRC "scanctrl_main"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "brenic/brenic.h"
#include "kespcommon/kesp_clock.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* MB; 0 until the first global configuration. */
std::atomic<uint32_t> g_max_file_scan_size_mb{0};

constexpr uint64_t kMiB = 1048576ull;
constexpr uint64_t kDefaultLimit = 2147483648ull; /* 2 GiB */
/* The status of an error entry of a skipped file. */
constexpr int32_t kSkipErrorStatus = -89;
/* Malware type of the pseudo detections. */
constexpr int32_t kPseudoMalwareType = 9;

// Gives an empty string for a null text, so the "%s" logs below never receive a null pointer.
const char *Text(const char *text) { return text != nullptr ? text : ""; }

/* The size limit in bytes of a stored MB value. */
uint64_t LimitBytes(uint32_t mb)
{
    // Only 1 to 2047 MB is used as given, widened to 64 bits by kMiB. For example, 100 gives
    // 104857600 bytes and 2047 gives 2146435072. A stored 0, before any global configuration, and
    // anything above 2047 both fall back to 2 GiB. A negative value set through
    // sctrl_set_max_file_scan_size arrives here as a large unsigned value and also falls back.
    if (mb >= 1 && mb <= 2047)
        return mb * kMiB;
    return kDefaultLimit;
}

// Marks a result that was not scanned: one error entry for the target with status -89, and
// nr_scan_error set to 1.
void AddSkipError(kesp_scan_result *result)
{
    sctrl_scan_add_error_info(result, result->target, kSkipErrorStatus);
    result->nr_scan_error = 1;
}

/* The configuration's actions and hash settings, as the scan and the callbacks read them. */
void CopyActions(const kesp_am_config *config, kesp_scan_result *result)
{
    result->active_action_enable = static_cast<uint8_t>(config->active_action_enable);
    result->first_action = static_cast<uint8_t>(config->action_1st);
    result->second_action = static_cast<uint8_t>(config->action_2nd);
    result->other_action = static_cast<uint8_t>(config->action_other);
    result->generic_action = static_cast<uint8_t>(config->action_generic);
    memcpy(result->type_first_actions, config->type_action_1st, KESP_SCAN_MALWARE_TYPES);
    memcpy(result->type_second_actions, config->type_action_2nd, KESP_SCAN_MALWARE_TYPES);
    result->soSubmissionEnabled = static_cast<uint32_t>(config->soSubmissionEnabled);
    memcpy(result->level_first_actions, config->brenic_level_action_1st, KESP_SCAN_LEVELS);
    memcpy(result->level_second_actions, config->brenic_level_action_2nd, KESP_SCAN_LEVELS);
    result->overwrite_cdf_act = config->overwrite_cdf_act;
    result->overwrite_udf_act = config->overwrite_udf_act;
    // The hash settings are copied by the same configuration into the same result, so they stay
    // consistent with the actions above.
    SctrlHashSetConfig(config, result);
}

/* The pattern and engine version texts of a result with a detection. */
void SetVersions(const scanctrl_am_config_info_t *info, kesp_scan_result *result)
{
    SCANCTRL_LOG(KESP_LOG_WARNING, "[SCAN/%X] No AuEngineType defined for BRENIC Solaris 32-Bits on SPARC",
                 result->scan_id);
    SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] AuEngineType: %d", result->scan_id, 0);
    // Without an engine handle no version text is written and the result keeps whatever
    // pattern_version and engine_version it already had.
    scanctrl_am_engine_t *engine = info->m_pengine;
    if (engine == nullptr || engine->engine == nullptr)
        return;
    // The use_quilm flag picks which pattern family name is queried, and the same flag picks the
    // label in the log below.
    const char *family = result->use_quilm != 0 ? "quilm$oth." : "qrd$kfm.";
    uint32_t version = 0;
    int rc = KXGetPatternProperty(engine->engine, KXPP_PATTERN_VERSION, family, &version);
    if (rc < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] KXGetPatternProperty() failed =0X%X", result->scan_id,
                     static_cast<unsigned>(rc));
    } else {
        // The packed pattern version is split into three decimal fields. For example, 1234567
        // gives 1234567/100000 = 12, (1234567/100)%1000 = 345 and 1234567%100 = 67, so the text is
        // "12.345.67".
        snprintf(result->pattern_version, sizeof(result->pattern_version), "%ld.%03d.%02d",
                 static_cast<long>(version / 100000), static_cast<int>((version / 100) % 1000),
                 static_cast<int>(version % 100));
        if (result->use_quilm != 0)
            SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] Quilm Pattern Version: %s", result->scan_id,
                         result->pattern_version);
        else
            SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] TELVEX Pattern Version: %s", result->scan_id,
                         result->pattern_version);
    }
    // Zeroed first, so the fields hold zeros rather than stack contents if the call fills only
    // part of the structure.
    KXVERSION kx_version;
    memset(&kx_version, 0, sizeof(kx_version));
    if (KXGetVersion(&kx_version) < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] sctrl_scan_callback(): KXGetVersion() failed.",
                     result->scan_id);
        return;
    }
    snprintf(result->engine_version, sizeof(result->engine_version), "%u.%u.%u.%u",
             kx_version.kv_Major, kx_version.kv_Minor, kx_version.kv_Revision, kx_version.kv_Build);
    SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] TELVEX Version: %s", result->scan_id,
                 result->engine_version);
}

/* Steps before the engine: 0 to scan the file, 1 when it was skipped (status set). */
int SkipByRules(KXIOPlugIn *io, scanctrl_am_config_info_t *info, kesp_scan_result *result)
{
    const kesp_am_config *config = info->m_pconfig;
    const unsigned id = result->scan_id;
    // Real-time scans are filtered by event type against the configuration's scan_mode bits. Event
    // 3 is scanned whatever the mode, and is only logged when bit 0x2 is clear. Event 1 needs bit
    // 0x1 and event 2 needs bit 0x2. With mode 1, event 2 is returned as NOT_HANDLED with no error
    // entry, while event 1 goes on. Manual and scheduled scans skip this filter.
    if (result->profile_type == SCTRL_PROFILE_REALTIME) {
        const int32_t mode = config->scan_mode;
        if (result->event_type == 3) {
            SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] RT scan : KESP_FILE_EVENT_OPEN_DIRTY", id);
            if ((mode & 0x2) == 0)
                SCANCTRL_LOG(KESP_LOG_INFO,
                             "[SCAN/%X] write mode - scanning on file dirty open event", id);
        } else if ((result->event_type == 1 && (mode & 0x1) == 0) ||
                   (result->event_type == 2 && (mode & 0x2) == 0)) {
            result->scan_rc = SCTRL_VERDICT_NOT_HANDLED;
            SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] scan target: ignored [%s][event_type=%d]", id,
                         Text(result->target), result->event_type);
            return 1;
        }
    }

    const uint64_t limit = LimitBytes(sctrl_get_max_file_scan_size());
    // The size is asked of the I/O plugin only when the result does not already carry one. On
    // failure, or when the plugin reports a negative size, target_size stays 0 and the file is
    // skipped as empty just below.
    if (result->target_size == 0 && io != nullptr && io->cf_GetSize != nullptr) {
        int32_t size = 0;
        int rc = io->cf_GetSize(io->priv, &size);
        if (rc != 0)
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] [%s] cf_GetSize(%d) error!", id,
                         Text(result->target), rc);
        else
            result->target_size = size > 0 ? static_cast<uint64_t>(size) : 0;
    }
    bool skipped = false;
    if (result->target_size == 0) {
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] [%s] target_size(%llu) skip TELVEX scan:", id,
                     Text(result->target), 0ull);
        skipped = true;
    } else if (result->target_size > limit) {
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] [%s] target_size(%llu) > (%llu) skip TELVEX scan:",
                     id, Text(result->target), (unsigned long long)result->target_size,
                     (unsigned long long)limit);
        skipped = true;
    } else {
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] [%s] target_size(%llu) do TELVEX scan:", id,
                     Text(result->target), (unsigned long long)result->target_size);
        // Checked only for a file within the size range. With engine_switch 0, files on volume
        // type 2 get the same skipped status and error entry as empty or oversized files.
        if (config->engine_switch == 0 && result->volume_type == 2) {
            SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] (Network Directory) skip TELVEX scan: [%s]", id,
                         Text(result->target));
            skipped = true;
        }
    }
    // Every skip in this block ends here: status SKIPPED plus the -89 error entry. The engine
    // later sees engine_ran false, so the entry is not added twice.
    if (skipped) {
        result->scan_rc = SCTRL_VERDICT_SKIPPED;
        AddSkipError(result);
        return 1;
    }

    // Any nonzero answer from the exclusion table becomes the verdict as it stands, with no error
    // entry. Verdicts 5, 9 and the two MIME verdicts later turn into pseudo detections.
    int excluded = file_in_exclude_table(io != nullptr ? io->priv : nullptr, info, result);
    if (excluded != 0) {
        result->scan_rc = excluded;
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] (Exclude table) skip TELVEX scan: [%s]", id,
                     Text(result->target));
        return 1;
    }
    return 0;
}

/* The detections the excluded and blocked kinds add; the error entry of a file the
 * engine skipped. */
void AddPseudoEntries(kesp_scan_result *result, bool engine_ran)
{
    const char *name = nullptr;
    // Maps the verdict left in scan_rc, whether it came from the exclusion table or from the
    // engine, to a pseudo detection carrying that verdict and malware type 9.
    switch (result->scan_rc) {
    case 5:
        name = "CV_EXCLUDED_EXTENSION";
        break;
    case 9:
        name = "CV_BLOCKED_EXTENSION";
        break;
    case SCTRL_VERDICT_MIME_EXCLUDED:
        name = "CV_EXCLUDED_MIME_TYPE";
        break;
    case SCTRL_VERDICT_MIME_BLOCKED:
        name = "CV_BLOCKED_MIME_TYPE";
        break;
    case SCTRL_VERDICT_SKIPPED:
        // A SKIPPED verdict gets its error entry here only when the engine itself set it. When the
        // rules skipped the file, the entry was already added before the engine.
        if (engine_ran)
            AddSkipError(result);
        break;
    default:
        break;
    }
    if (name != nullptr)
        sctrl_scan_add_virus_info(result, nullptr, name, static_cast<uint32_t>(result->scan_rc),
                                  kPseudoMalwareType);
}

}  // namespace

extern "C" {

// Returns the previous value, which is 0 before the first call. The value is stored unchecked, and
// range handling is left to LimitBytes.
int32_t sctrl_set_max_file_scan_size(int32_t mb)
{
    return static_cast<int32_t>(
        g_max_file_scan_size_mb.exchange(static_cast<uint32_t>(mb), std::memory_order_seq_cst));
}

int32_t sctrl_get_max_file_scan_size(void)
{
    return static_cast<int32_t>(g_max_file_scan_size_mb.load(std::memory_order_seq_cst));
}

// Finds the configuration the VM uses for this kind of scan and returns it with one reference
// taken. The caller must drop that reference with am_config_info_ref_dec. Null is returned for a
// null object, an unknown profile type, an unreadable local time, an unknown VM, or a VM with no
// configuration in that place.
scanctrl_am_config_info_t *sctrl_am_get_config_info_by_uuid(sctrl_obj_t *obj, const char *vm_id,
                                                            int profile_type)
{
    if (obj == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] sctrl_am_get_config_info_by_uuid(): sctrlObj is NULL.");
        return nullptr;
    }
    int slot = -1;
    switch (profile_type) {
    case SCTRL_PROFILE_REALTIME:
        // Real-time configurations are kept per hour of the week. The logged weekday and hour are
        // 1-based: slot 50 logs weekday 3, hour 3.
        slot = kesp_clock_hour_of_week();
        if (slot < 0 || slot >= SCTRL_VM_RT_SLOTS) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] sctrl_am_get_config_info_by_uuid(): no local time");
            return nullptr;
        }
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] sctrl_am_get_config_info_by_uuid() weekday:%d, hour:%d",
                     slot / 24 + 1, slot % 24 + 1);
        break;
    case SCTRL_PROFILE_MANUAL:
    case SCTRL_PROFILE_SCHEDULED:
        break;
    default:
        SCANCTRL_LOG(KESP_LOG_ERR,
                     "[SCAN] sctrl_am_get_config_info_by_uuid(): unknown profile type: %d",
                     profile_type);
        return nullptr;
    }
    /* The id as its zero-padded field: bytes after the terminator never take part. */
    char wanted[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(wanted, vm_id);

    // The list walk and the reference increment both happen under the mutex. This means the
    // configuration found cannot lose its last reference between being chosen and being returned.
    pthread_mutex_lock(&sctrl_mutex);
    scanctrl_am_vm_t *found = nullptr;
    sctrl_manager_t *ctx = obj->manager;
    scanctrl_am_vm_manager_t *registry = ctx != nullptr ? ctx->m_pvm_manager : nullptr;
    for (GList *node = registry != nullptr ? registry->m_vmlist : nullptr; node != nullptr;
         node = node->next) {
        auto *vm = static_cast<scanctrl_am_vm_t *>(node->data);
        // Both sides are full zero-padded fields. A stored id compares equal only to the same
        // text, not to a longer id with the same prefix.
        if (vm != nullptr && strncmp(vm->vm_id, wanted, KESP_VM_ID_SIZE) == 0) {
            found = vm;
            break;
        }
    }
    scanctrl_am_config_info_t *info = nullptr;
    if (found != nullptr) {
        if (profile_type == SCTRL_PROFILE_REALTIME)
            info = found->rt_config[slot];
        else if (profile_type == SCTRL_PROFILE_MANUAL)
            info = found->ms_config;
        else
            info = found->ss_config;
        if (info != nullptr) {
            int32_t ref = am_config_info_ref_inc(info);
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] Use config_id=%d ref=%d",
                         info->m_pconfig != nullptr ? info->m_pconfig->config_id : -1, ref);
        } else {
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] Use config_id=NULL");
        }
    }
    pthread_mutex_unlock(&sctrl_mutex);
    // The missing VM is logged after unlocking, from the local copy of the id, so logging does not
    // lengthen the time the mutex is held.
    if (found == nullptr)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] ERROR sctrl_am_get_vm_by_uuid (%.48s) can not found vm.",
                     wanted);
    return info;
}

// Returns 3 for a null object, and 12 for a null result or when no configuration applies.
// Otherwise it returns the engine's code, or 0 when the rules skipped the file; in that case the
// outcome is in result->scan_rc.
int sctrl_do_scan(KXIOPlugIn *io, sctrl_obj_t *obj, kesp_scan_request *request,
                  kesp_scan_result *result)
{
    (void)request; /* the result carries what the scan reads */
    if (obj == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] sctrl_do_scan(): sctrlObj is NULL.");
        return 3;
    }
    if (result == nullptr)
        return 12;
    const unsigned id = result->scan_id;
    auto *info = static_cast<scanctrl_am_config_info_t *>(result->config_info);
    // A configuration already attached to the result is reused if am_config_info_check still
    // accepts it. It takes its own reference, so one decrement at the end serves both paths.
    if (info != nullptr && am_config_info_check(info) != nullptr) {
        am_config_info_ref_inc(info);
    } else {
        char vm_id[KESP_VM_ID_SIZE];
        kesp_vm_id_copy(vm_id, result->vm_id);
        info = sctrl_am_get_config_info_by_uuid(obj, vm_id, result->profile_type);
    }
    // A configuration info without a configuration cannot drive a scan, so the reference just
    // taken is dropped before returning.
    if (info == nullptr || info->m_pconfig == nullptr) {
        if (info != nullptr)
            am_config_info_ref_dec(info);
        // A missing configuration is logged as an error only for manual and scheduled scans.
        if (result->profile_type != SCTRL_PROFILE_REALTIME)
            SCANCTRL_LOG(KESP_LOG_ERR,
                         "[SCAN/%X] sctrl_do_scan(): sctrl_am_get_config_info_by_uuid() return NULL.",
                         id);
        return 12;
    }
    const kesp_am_config *config = info->m_pconfig;
    // Real-time scans run without a CPU limit. Other profiles take the configuration's limit.
    result->cpu_limit = result->profile_type == SCTRL_PROFILE_REALTIME ? 0 : config->cpu_limit;
    result->config_id = config->config_id;
    SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] sctrl_do_scan  target:[%s] config(%d) profile(%d) event(%d)",
                 id, Text(result->target), config->config_id, result->profile_type,
                 result->event_type);

    int rc = 0;
    bool engine_ran = false;
    // The actions are copied only for files that reach the engine. A skipped result carries the
    // verdict and entries set by the rules, and no actions.
    if (SkipByRules(io, info, result) == 0) {
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] do TELVEX scan: [%s]", id, Text(result->target));
        CopyActions(config, result);
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] active scan %d = %d", id, config->active_action_enable,
                     result->active_action_enable);
        rc = am_engine_scanfile_local(io, info->m_pengine, result->target, result);
        engine_ran = true;
    }
    // Runs on both paths, so verdicts from the exclusion table and from the engine both get their
    // pseudo detections.
    AddPseudoEntries(result, engine_ran);
    SCANCTRL_LOG(KESP_LOG_DEBUG,
                 "sctrl_do_scan() handle add_virus_info() & add_error_info() here! -- "
                 "virus_found:%d, error_code:%d, nr_virus:%d, nr_error:%d\n",
                 result->scan_rc, result->error_code, result->nr_virus, result->nr_error);
    // Version texts are filled only when at least one detection was recorded, real or pseudo.
    if (result->virus_first != nullptr)
        SetVersions(info, result);
    const int32_t config_id = config->config_id; /* the info may go with its last reference */
    // Balances the reference taken by either lookup path. Nothing may read the info after this,
    // because this decrement may release it.
    int32_t ref = am_config_info_ref_dec(info);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] <--sctrl_do_scan(%p, id:%d, ref:%d) return %d", id,
                 static_cast<void *>(info), config_id, ref, rc);
    return rc;
}

}  // extern "C"
