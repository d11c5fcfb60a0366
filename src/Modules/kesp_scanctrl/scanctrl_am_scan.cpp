/* Scanning one file: a private clone of the configured engine for the one scan, the file
 * opened as an engine resource over the requester's io-plugin, the data-type, MIME and
 * active-content checks, the engine scan (the callbacks collect into the result), then
 * the verdict, the hashes of a detected file and the actions on it. Also the two list
 * builders of the result (detections, errors) and the scan timing record.
 *
 * The clone is made, given the configured engine's patterns and quit under
 * am_engine_mutex; the resource, the scan and the callbacks run without a lock and touch
 * only this scan's result. */
#define SCANCTRL_LOG_SRC "scanctrl_am_engine"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "brenic/brenic.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

// Product name passed to KXInit each time a per-scan clone is made.
const char kProduct[] = "KES";
/* Malware types of the result's own entries. */
constexpr int32_t kMalwareOther = 7;
// Used only for the result's own entry when an unsuitable extension is blocked;
// kUnsuitableExtension below is that entry's name.
constexpr int32_t kMalwareBlockedType = 9;
const char kUnsuitableExtension[] = "CV_BLOCK_UNSUITABLE_EXTENSION";

// Maps a null text to an empty one, so the log lines' %s never receives null.
const char *Text(const char *text) { return text != nullptr ? text : ""; }


// KXQuit runs under the engine lock. A negative return is only logged: callers do not use the
// handle afterwards in either case.
void QuitClone(KXHANDLE clone)
{
    int rc;
    {
        EngineLock lock;
        rc = KXQuit(clone);
    }
    if (rc < 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXQuit(%p) failed: %d", clone, rc);
}

/* The clone of the configured engine with its patterns, or none (logged). */
KXHANDLE CloneEngine(KXHANDLE configured)
{
    // Stays null when KXInit fails, so nothing is quit on that path.
    KXHANDLE clone = nullptr;
    int rc;
    {
        EngineLock lock;
        rc = KXInit(0, kProduct, configured, &clone);
        if (rc < 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d",
                         "sctrl_engine_scanfile_local(): KXIinit() failed. error code: ", rc);
            return nullptr;
        }
        // Reading the patterns counts as failed on any nonzero return, while KXInit counts as
        // failed only on a negative one.
        rc = KXReadVirusPattern(clone, configured, nullptr, nullptr);
    }
    if (rc != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d",
                     "sctrl_engine_scanfile_local(): KXReadVirusPattern() failed. error code: ",
                     rc);
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s", "am_engine_scanfile_local");
        // Called after the lock's scope has closed, since QuitClone takes the engine lock itself.
        QuitClone(clone);
        return nullptr;
    }
    return clone;
}

// Gives 0.0 when there is no timing record, or when its timer could not be created; the scan and
// action times then come out as 0.
double Elapsed(const am_time_info *timing)
{
    return timing != nullptr && timing->timer != nullptr ? g_timer_elapsed(timing->timer, nullptr)
                                                         : 0.0;
}

/* Every detection was a "PACP_" one: skipped, no action, no detection reported. */
void ApplyPacpRule(kesp_scan_result *result)
{
    result->scan_rc = SCTRL_VERDICT_SKIPPED;
    result->first_action = SCTRL_ACTION_BYPASS;
    result->second_action = SCTRL_ACTION_NONE;
    kesp_event_free_virus_info(result);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "Overwrite PACP file virus_found to %d, actions to (%d/%d), target=%s",
                 result->scan_rc, result->first_action, result->second_action,
                 Text(result->target));
}

// Traced cases: scan_rc=-5 with no detections gives an error verdict, sets error_code to -5 unless
// it was already set, and adds one error entry. Two detections that are both PACP ones give
// skipped. Two detections with one PACP give virus.
void DecideVerdict(kesp_scan_result *result, int scan_rc)
{
    if (scan_rc != 0) {
        if (result->nr_virus == 0) {
            result->scan_rc = SCTRL_VERDICT_ERROR;
            if (result->error_code == 0)
                result->error_code = scan_rc;
            sctrl_scan_add_virus_info(result, nullptr, nullptr, SCTRL_VERDICT_ERROR, kMalwareOther);
        } else if (result->nr_virus == result->pacp_count) {
            ApplyPacpRule(result);
        } else {
            result->scan_rc = SCTRL_VERDICT_VIRUS;
        }
        return;
    }
    // A clean scan (scan_rc 0) with detections follows the same PACP rule as above.
    if (result->nr_virus != 0) {
        if (result->nr_virus == result->pacp_count)
            ApplyPacpRule(result);
        else
            result->scan_rc = SCTRL_VERDICT_VIRUS;
    } else if (result->nr_unscannable != 0) {
        result->scan_rc = SCTRL_VERDICT_UNSCANNABLE;
        sctrl_scan_add_virus_info(result, nullptr, nullptr, SCTRL_VERDICT_UNSCANNABLE,
                                  kMalwareOther);
    } else if (result->scan_rc == SCTRL_VERDICT_UNDECIDED) {
        result->scan_rc = SCTRL_VERDICT_CLEAN;
    }
}

void LogArchiveRule(const kesp_scan_result *result, bool skipped)
{
    // The nr_virus pair prints the cleaned count first, then the detected count. The prefix "SKIP
    // " marks the case where no action is taken on the file.
    SCANCTRL_LOG(KESP_LOG_INFO,
                 "[SCAN/%X] %ssctrl_engine_take_action_local(%d,%d) for compressed file "
                 "nr_error(%d), nr_action_error(%d), nr_virus(%d/%d), "
                 "nr_virus_in_compressed_file(%d), nr_action_deny(%d) nr_action_quarantine(%d)",
                 result->scan_id, skipped ? "SKIP " : "", result->first_action,
                 result->second_action, result->nr_error, result->nr_action_error,
                 result->nr_virus_cleaned, result->nr_virus, result->nr_virus_in_compressed_file,
                 result->nr_action_deny, result->nr_action_quarantine);
}

/* The archive rule: true when the actions are to be taken on the file. The engine has
 * already acted on the members. */
bool ArchiveRuleTakesActions(kesp_scan_result *result)
{
    // A file that is not an archive (max_layer 0), or whose virus_flag is not 1, keeps its
    // configured actions.
    if (result->max_layer == 0 || result->virus_flag != 1)
        return true;
    // Errors or quarantines among the members force quarantine, then deny, on the whole file.
    if (result->nr_error != 0 || result->nr_action_error != 0 ||
        result->nr_action_quarantine != 0) {
        result->first_action = SCTRL_ACTION_QUARANTINE;
        result->second_action = SCTRL_ACTION_DENY;
        LogArchiveRule(result, false);
        return true;
    }
    // The first matching case wins. Example: nr_virus=3 and nr_virus_cleaned=3 with no deny gives
    // first action clean, and no action is taken on the file. Only when no case matches are the
    // configured actions taken.
    bool take = false;
    if (result->nr_action_deny != 0)
        result->first_action = SCTRL_ACTION_DENY;
    else if (result->nr_virus_cleaned == result->nr_virus)
        result->first_action = SCTRL_ACTION_CLEAN;
    else if (result->nr_virus_in_compressed_file != 0)
        result->first_action = SCTRL_ACTION_BYPASS;
    else
        take = true;
    if (take) {
        LogArchiveRule(result, false);
        return true;
    }
    // The first action's result is reset to 0 because no action is performed.
    result->first_action_result = 0;
    LogArchiveRule(result, true);
    return false;
}

/* Takes the verdict's consequences: the scan's return value. */
int ActOnVerdict(KXIOPlugIn *io, KXHANDLE clone, kesp_scan_result *result, int scan_rc)
{
    int ret;
    switch (result->scan_rc) {
    // A clean verdict returns 0 with no hashes and no actions.
    case SCTRL_VERDICT_CLEAN:
        return 0;
    case SCTRL_VERDICT_VIRUS:
        // The hashes are computed before any action, while the file is still as scanned.
        sctrl_engine_hash_file(io, result);
        ret = ArchiveRuleTakesActions(result) ? sctrl_engine_take_action_local(io, clone, result)
                                              : scan_rc;
        SCANCTRL_LOG(KESP_LOG_WARNING, "[SCAN] %ssctrl_engine_take_action_local(%d(%d),%d(%d)) ret=%d(%d)",
                     "", result->first_action, result->first_action_result,
                     result->second_action, result->second_action_result, ret,
                     result->error_code);
        return ret;
    case SCTRL_VERDICT_ERROR:
        // On a scan error both actions are recorded as bypass, and nothing is done to the file.
        result->first_action = SCTRL_ACTION_BYPASS;
        result->second_action = SCTRL_ACTION_BYPASS;
        SCANCTRL_LOG(KESP_LOG_WARNING, "[SCAN] %sscan error - ret=%d(%d)", "", scan_rc,
                     result->error_code);
        return scan_rc;
    case SCTRL_VERDICT_UNSCANNABLE:
        sctrl_engine_hash_file(io, result);
        // An unscannable file takes its first action from other_action. Only a bypass is logged at
        // notice level; any other action is logged as a warning.
        result->first_action = result->other_action;
        result->second_action = SCTRL_ACTION_BYPASS;
        ret = sctrl_engine_take_action_local(io, clone, result);
        if (result->first_action == SCTRL_ACTION_BYPASS)
            SCANCTRL_LOG(KESP_LOG_NOTICE,
                         "[SCAN] %ssctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)",
                         "", result->other_action, result->first_action_result, ret,
                         result->error_code);
        else
            SCANCTRL_LOG(KESP_LOG_WARNING,
                         "[SCAN] %ssctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)",
                         "", result->other_action, result->first_action_result, ret,
                         result->error_code);
        return ret;
    default:
        // Every other verdict (skipped, MIME excluded or blocked, unsuitable extension, active
        // content) returns without hashing or actions.
        return SCTRL_VERDICT_NOT_HANDLED;
    }
}

/* The configuration given with the request, when it is one: its MIME lists decide. */
void CheckMimeLists(kesp_scan_result *result, const char *mime)
{
    auto *info = static_cast<scanctrl_am_config_info_t *>(result->config_info);
    // The lists apply only when the request's config_info carries the configuration-info tag.
    if (info == nullptr || scanctrl_tag_check(info, scanctrl_am_config_info_tag) == nullptr)
        return;
    // The checks run in order and a later one overwrites an earlier one. Example: a MIME type
    // matching both the exclude list and the block list ends blocked.
    if (info->mime_typelist_Process != nullptr &&
        !scanctrl_mime_type_matching(mime, info->mime_typelist_Process))
        result->scan_rc = SCTRL_VERDICT_MIME_EXCLUDED;
    if (info->mime_typelist_ProcessExclude != nullptr &&
        scanctrl_mime_type_matching(mime, info->mime_typelist_ProcessExclude))
        result->scan_rc = SCTRL_VERDICT_MIME_EXCLUDED;
    if (info->mime_typelist_ProcessBlock != nullptr &&
        scanctrl_mime_type_matching(mime, info->mime_typelist_ProcessBlock))
        result->scan_rc = SCTRL_VERDICT_MIME_BLOCKED;
}

}  // namespace

extern "C" {

void sctrl_scan_mark_content(kesp_scan_result *result)
{
    if (result == nullptr)
        return;
    bool content = false;
    // content_flag is set when any entry of the list has the active-content detection code,
    // whichever verdict the scan reached.
    for (const kesp_scan_virus_info *v = result->virus_first; v != nullptr; v = v->next)
        content = content || v->detection_code == SCTRL_VERDICT_ACTIVE_CONTENT;
    const bool decided_by_content = result->scan_rc == SCTRL_VERDICT_ACTIVE_CONTENT;
    result->content_flag = content ? 1u : 0u;
    /* Final when the finding is the verdict itself; beside a virus the engine's own
     * handling of the content (its per-detection actions) still tells what was done. */
    result->content_done = content && decided_by_content ? 1u : 0u;
    // The active-content engine type is reported only when that finding is the verdict itself.
    result->engine_type = decided_by_content ? KESP_SCAN_ENGINE_ACTIVE_CONTENT : KESP_SCAN_ENGINE_PATTERN;
}

int sctrl_scan_add_virus_info(kesp_scan_result *result, const char *member_text, const char *name,
                              uint32_t detection_code, int32_t malware_type)
{
    if (result == nullptr)
        return -1;
    // Once the list holds sctrl_virus_info_count entries, further entries are refused with -1.
    if (static_cast<int64_t>(result->virus_count) >= sctrl_virus_info_count)
        return -1;
    kesp_scan_virus_info *node = kesp_event_new_virus_info();
    if (node == nullptr)
        return -1;
    node->detection_code = detection_code;
    node->malware_type = malware_type;
    node->time_1_ns = 0;
    // The entry's second time is the target's modification time.
    node->time_2_ns = result->target_mtime;
    if (member_text != nullptr) {
        node->name_suffix = strdup(member_text);
        if (node->name_suffix == nullptr) {
            free(node);
            return -1;
        }
    }
    if (name != nullptr)
        g_strlcpy(node->virus_name, name, sizeof(node->virus_name));
    // Entries added after the file was hashed carry a copy of its SHA-1 text.
    if (result->detected_sha1 != nullptr)
        node->detail_text = g_strdup(result->detected_sha1);
    kesp_event_append_virus_info(result, node);
    return 0;
}

kesp_scan_error_info *sctrl_scan_add_error_info(kesp_scan_result *result, const char *text,
                                                int32_t status)
{
    if (result == nullptr)
        return nullptr;
    // Once the list holds sctrl_error_info_count entries, further errors are not recorded and null
    // is returned.
    if (static_cast<int64_t>(result->error_count) >= sctrl_error_info_count)
        return nullptr;
    auto *node = static_cast<kesp_scan_error_info *>(calloc(1, sizeof(kesp_scan_error_info)));
    if (node == nullptr)
        return nullptr;
    if (text != nullptr) {
        node->text = strdup(text);
        if (node->text == nullptr) {
            free(node);
            return nullptr;
        }
    }
    node->status = status;
    // New entries are appended at the tail, so the list keeps the order in which errors were
    // added.
    if (result->error_last != nullptr)
        result->error_last->next = node;
    else
        result->error_first = node;
    result->error_last = node;
    result->error_count++;
    // The node is returned so the caller can fill in more of it.
    return node;
}

am_time_info *am_time_info_new(void)
{
    auto *info = static_cast<am_time_info *>(calloc(1, sizeof(am_time_info)));
    if (info == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "g_new0() fail.");
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s", "am_time_info_new");
        return nullptr;
    }
    // A failed timer creation is logged but the record is still returned. Its times then read as 0
    // through Elapsed.
    info->timer = g_timer_new();
    if (info->timer == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "g_timer_new() fail.");
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s", "am_time_info_new");
    }
    return info;
}

void am_time_info_show(int number, const am_time_info *info, const char *label)
{
    if (info == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s", "am_time_info_show");
        return;
    }
    // The scan, action and total times are printed in seconds, to four decimals.
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] (%d) time:(%.04f %.04f)/ %.04f %s", number, info->scan,
                 info->action, info->total, Text(label));
}

void am_time_info_delete(am_time_info *info)
{
    if (info == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s", "am_time_info_delete");
        return;
    }
    if (info->timer != nullptr)
        g_timer_destroy(info->timer);
    free(info);
}

void sctrl_engine_hash_file(KXIOPlugIn *io, kesp_scan_result *result)
{
    // Hashing happens only when it is enabled for this scan. A failure is only logged, and the
    // scan and actions go on.
    if (result == nullptr || result->hash_value_cal_enabled == 0)
        return;
    int rc = SctrlCalculateFileHashes(io, result);
    if (rc != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] calculate file hash failed: rc=%d, file=%s",
                     result->scan_id, rc, Text(result->target));
}

KXHANDLE am_engine_scan_content(KXHANDLE engine, KXIOPlugIn *io, kesp_scan_result *result)
{
    if (result == nullptr)
        return engine;
    kesp_scan_object_info *node = nullptr;
    int mismatch = 0;
    // The MIME check option takes precedence over the member-types option; only one of the two
    // paths runs.
    if ((result->options & SCTRL_OPT_MIME_CHECK) != 0) {
        am_engine_check_mime_type(engine, io, result);
        node = sctrl_scan_add_object_info(result, nullptr, result->file_ext, result->dt_type,
                                          result->dt_subtype, &mismatch);
        const char *mime = node != nullptr ? node->mime_type : nullptr;
        // A type/extension mismatch under the blocking option adds the blocked entry and sets that
        // verdict. The MIME lists are not consulted in that case.
        if (mismatch != 0 && (result->options & SCTRL_OPT_BLOCK_UNSUITABLE_EXT) != 0) {
            sctrl_scan_add_virus_info(result, nullptr, kUnsuitableExtension,
                                      SCTRL_VERDICT_UNSUITABLE_EXT, kMalwareBlockedType);
            result->scan_rc = SCTRL_VERDICT_UNSUITABLE_EXT;
        } else if (mime != nullptr) {
            CheckMimeLists(result, mime);
        }
        if (mime != nullptr)
            SCANCTRL_LOG(KESP_LOG_NOTICE,
                         "am_engine_scanfile_local() - dt_type(%d,%d),mime_type(%s),mismatch(%d)\n",
                         result->dt_type, result->dt_subtype, mime, mismatch);
        else
            SCANCTRL_LOG(KESP_LOG_NOTICE, "am_engine_scanfile_local() - dt_type(%d,%d),mismatch(%d)\n",
                         result->dt_type, result->dt_subtype, mismatch);
    } else if ((result->options & SCTRL_OPT_MEMBER_TYPES) != 0) {
        am_engine_check_mime_type(engine, io, result);
        node = sctrl_scan_add_object_info(result, nullptr, result->file_ext, result->dt_type,
                                          result->dt_subtype, &mismatch);
        SCANCTRL_LOG(KESP_LOG_NOTICE, "am_engine_scanfile_local() - dt_type(%d,%d),mime_mismatch(%d)\n",
                     result->dt_type, result->dt_subtype, mismatch);
    }
    // The result's MIME type is replaced only when the copy succeeds; otherwise the earlier one is
    // kept.
    if (node != nullptr && node->mime_type != nullptr) {
        char *copy = strdup(node->mime_type);
        if (copy != nullptr) {
            if (result->mime_type != nullptr) {
                SCANCTRL_LOG(KESP_LOG_NOTICE,
                             "am_engine_scanfile_local() - releasing mime_type(%s) which was "
                             "allocated previously\n",
                             result->mime_type);
                free(result->mime_type);
            }
            result->mime_type = copy;
        }
    }
    // Active content is scanned only while no earlier check has set a verdict.
    if (result->scan_rc == SCTRL_VERDICT_UNDECIDED &&
        (result->options & SCTRL_OPT_ACTIVE_CONTENT) != 0)
        am_engine_scan_active_content(io, result);
    return engine;
}

int am_engine_scanfile_local(KXIOPlugIn *io, scanctrl_am_engine_t *engine, const char *target,
                             kesp_scan_result *result)
{
    (void)target; /* the result's target is the one scanned */
    // The engine must carry its tag and a configured engine handle.
    if (engine == nullptr || scanctrl_tag_check(engine, scanctrl_am_engine_tag) == nullptr ||
        engine->engine == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "sctrl_enginfo_scanfile_local(): enginfo is NULL.");
        return SCTRL_VERDICT_NOT_HANDLED;
    }
    if (result == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s: sresult NULL", "am_engine_scanfile_local");
        return SCTRL_VERDICT_NOT_HANDLED;
    }
    // Each scan works on its own clone, which is quit at the end on every path after this point.
    KXHANDLE clone = CloneEngine(engine->engine);
    if (clone == nullptr)
        return SCTRL_VERDICT_NOT_HANDLED;

    KXSCANTARGET scan_target;
    memset(&scan_target, 0, sizeof(scan_target));
    scan_target.st_Path = result->target;
    scan_target.st_Path2 = result->target;
    // The engine callbacks receive this pair, which is how they reach this scan's result and
    // io-plugin.
    sctrl_scan_user_t user = {result, io};
    auto *timing = static_cast<am_time_info *>(result->time_info);
    double start = 0.0;
    if (timing != nullptr) {
        timing->scan = 0.0;
        timing->action = 0.0;
        start = Elapsed(timing);
    }

    /* A delete rests on what the engine read: the state before it reads. */
    sctrl_content_state scanned;
    if (io != nullptr)
        sctrl_content_state_take(io, &scanned);
    int scan_rc = 0;
    if (io != nullptr) {
        RESOURCE *resource = nullptr;
        int rc = KXOpenResource(io, KX_RESOURCE_IOPLUGIN, 1, 0, 0, &resource);
        // A zero return with no resource is turned into KXERR_OPEN, so that DecideVerdict sees a
        // nonzero code and records an error.
        if (rc != 0 || resource == nullptr) {
            if (rc == 0)
                rc = KXERR_OPEN;
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] KXOpenResource() failed: %d, file=%s",
                         result->scan_id, rc, Text(result->target));
            // The file is marked scanned even when opening it failed.
            result->scanned = 1;
            scan_rc = rc;
        } else {
            am_engine_scan_content(clone, io, result);
            // When a content check has already decided, the engine scan is skipped. scan_rc then
            // stays 0, so DecideVerdict keeps that verdict.
            if (result->scan_rc == SCTRL_VERDICT_UNDECIDED) {
                scan_target.st_Resource = resource;
                scan_target.st_Kind = KX_RESOURCE_IOPLUGIN;
                scan_rc = KXScanResource(clone, &scan_target, &user);
            }
            // The resource is closed before the verdict and actions; the actions use the io-plugin
            // directly.
            KXCloseResource(resource);
            result->scanned = 1;
        }
    } else {
        // Without an io-plugin the engine scans by path, with no resource and a zeroed kind.
        scan_rc = KXScanResource(clone, &scan_target, &user);
        result->scanned = 1;
    }

    DecideVerdict(result, scan_rc);
    sctrl_scan_mark_content(result);
    if (timing != nullptr) {
        double now = Elapsed(timing);
        timing->scan = now - start;
        start = now;
    }
    /* The engine's own cleans of members wrote the file: the state after them. */
    if (io != nullptr && result->nr_virus_cleaned != 0)
        sctrl_content_state_take(io, &scanned);
    // The scanned state is visible only while the actions run, and is cleared right after them.
    sctrl_scanned_state_set(&scanned);
    int ret = ActOnVerdict(io, clone, result, scan_rc);
    sctrl_scanned_state_set(nullptr);
    if (timing != nullptr)
        timing->action = Elapsed(timing) - start;

    QuitClone(clone);
    SCANCTRL_LOG(KESP_LOG_INFO, "am_engine_scanfile_local() << ret:%d\n", ret);
    return ret;
}

}  // extern "C"
