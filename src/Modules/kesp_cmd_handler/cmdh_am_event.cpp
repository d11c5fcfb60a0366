/* Detections to the agent side: every detection of a reported scan result becomes one
 * agent detection record (zvam_amEvent). */
#include <inttypes.h>
#include <string.h>

#include <wx/log.h>

#include "cmdh_internal.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_time.h"

namespace {

using ZvaPluginAm::CSqlAmEvent;

/* Daemon action codes. */
constexpr uint32_t kActionDeny = 0;
constexpr uint32_t kActionQuarantine = 2;
constexpr uint32_t kActionClean = 3;
constexpr uint32_t kActionDelete = 4;
constexpr uint32_t kActionPass = 25;
/* Agent action values. */
constexpr int32_t kAgentPass = 1;
constexpr int32_t kAgentDelete = 2;
constexpr int32_t kAgentQuarantine = 3;
constexpr int32_t kAgentClean = 4;
constexpr int32_t kAgentDeny = 5;
constexpr int32_t kAgentCode5 = 6;

constexpr uint32_t kProfileRealtime = 1;
constexpr uint32_t kProfileManual = 2;
constexpr uint32_t kProfileScheduled = 3;
constexpr uint32_t kProfileImChanges = 5;
constexpr uint32_t kScanTypeIm = 3;

template <typename T, typename V>
void put(CSqlAmEvent &record, ZvaCore::XMLAttribute<T> &member, const V &value)
{
    member = static_cast<T>(value);
    record.SetAttributeNull(member, false);
}

/* An inline text of a fixed width, as UTF-8 (empty when not valid). */
wxString inline_utf8(const char *text, size_t width)
{
    // strnlen stops at width, so a name that fills its whole buffer with no terminator is read up
    // to width bytes and no further.
    return wxString::FromUTF8(text, strnlen(text, width));
}

wxString utf8(const char *text) { return wxString::FromUTF8(text); }

bool starts_with(const char *text, const char *prefix)
{
    // Compares only the first strlen(prefix) bytes of text; a text shorter than the prefix stops
    // matching at its terminator.
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* The path part of the target: from volume_offset on when the result says so and the
 * offset lies within the target, else the whole target. */
const char *target_path(const kesp_scan_result *result)
{
    const char *target = result->target;
    if (result->volume_name_known != 1)
        return target;
    // A value that turns negative under this cast is rejected below, the same as one past the end;
    // e.g. target "xx/a" (4 bytes): offset 2 gives "/a", offset 4 gives "", offset 5 gives the
    // whole target.
    int32_t offset = static_cast<int32_t>(result->volume_offset);
    size_t length = strlen(target);
    if (offset < 0 || static_cast<size_t>(offset) > length) {
        KESP_LOG(KESP_LOG_WARNING, "convert_am_event: offset %d outside target '%s' (%zu bytes), whole target used",
                 offset, target, length);
        return target;
    }
    return target + offset;
}

} // namespace

// A deny becomes an agent deny only for the realtime profile or when the result has no
// configuration; otherwise it is reported as pass, e.g. code 0, profile 2, config set gives 1. Any
// code not listed gives 0.
int32_t cmdh_agent_action(uint32_t code, uint32_t profile_type, bool config_none)
{
    switch (code) {
    case kActionDeny:
        return (config_none || profile_type == kProfileRealtime) ? kAgentDeny : kAgentPass;
    case kActionQuarantine:
        return kAgentQuarantine;
    case kActionClean:
        return kAgentClean;
    case kActionDelete:
        return kAgentDelete;
    case 5:
        return config_none ? 0 : kAgentCode5;
    case kActionPass:
        return kAgentPass;
    default:
        return 0;
    }
}

int32_t cmdh_scan_kind(uint32_t profile_type, uint32_t scan_type)
{
    // The IM scan type overrides the profile: with scan type 3, kind is 1 only for profile 5, so
    // profile 2 gives 0 rather than 1. Otherwise manual gives 1, scheduled gives 2 and any other
    // profile gives 0.
    if (scan_type == kScanTypeIm)
        return profile_type == kProfileImChanges ? 1 : 0;
    if (profile_type == kProfileManual)
        return 1;
    if (profile_type == kProfileScheduled)
        return 2;
    return 0;
}

bool cmdh_content_override(int32_t scan_rc, uint32_t content_flag, uint32_t content_done,
                           const kesp_scan_virus_info *d)
{
    // An override needs a virus result, the content flag set and the content step not done yet; a
    // null detection never overrides.
    if (d == nullptr || scan_rc != KESP_SCAN_RC_VIRUS || content_flag == 0 || content_done != 0)
        return false;
    auto cleans = [](uint8_t action) { return action == kActionClean || action == kActionDelete; };
    // A first action that succeeded (result 0) and was clean or delete is enough; e.g. action 3
    // with result 0 gives true, while action 2 with result 0 gives false without looking at the
    // second action.
    if (d->action_1st_result == 0 && cleans(d->action_1st))
        return true;
    // The second action counts only when the first one failed and the second succeeded with clean
    // or delete.
    return d->action_1st_result != 0 && d->action_2nd_result == 0 && cleans(d->action_2nd);
}

int convert_am_event(const kesp_scan_result *result, const kesp_scan_virus_info *detection,
                     ZvAm_VmId &vm, CSqlAmEvent &record)
{
    // A null result returns before vm or record is touched.
    if (result == nullptr)
        return -1;
    cmdh_vm_id_copy(vm, result->vm_id, sizeof(result->vm_id));

    put(record, record.ConfigId, result->config_id);
    // The time has whole-second precision scaled to milliseconds, so 12 s becomes 12000 with no
    // sub-second part.
    put(record, record.EventTimeMs, static_cast<int64_t>(kesp_clock_wall_sec()) * 1000);
    if (detection != nullptr)
        put(record, record.VirusName, inline_utf8(detection->virus_name, sizeof(detection->virus_name)));

    if (result->target != nullptr) {
        /* The drive name goes in front only when the result marks it known: the
         * on-demand scan leaves a flag byte (1) there, which is no name. */
        std::string name;
        // The file name is volume name, then path, then suffix: volume "V", target "xx/a", offset
        // 2 and suffix ":s" give "V/a:s".
        if (result->volume_name_known == 1)
            name.assign(result->volume_name, strnlen(result->volume_name, sizeof(result->volume_name)));
        name += target_path(result);
        if (detection != nullptr && detection->name_suffix != nullptr)
            name += detection->name_suffix;
        put(record, record.FileName, cmdh_utf8_lossy(name));
        // Extra text is set only when a target exists, even if extra_data is present.
        if (result->extra_data != nullptr)
            put(record, record.ExtraText, utf8(result->extra_data));
    }

    put(record, record.ScanKind, cmdh_scan_kind(result->profile_type, result->scan_origin));

    // A config id of -1 marks no configuration. Passed on, it turns a daemon deny into an agent
    // deny for every profile and turns code 5 into 0.
    const bool config_none = result->config_id == -1;
    put(record, record.FirstActionResult, result->first_action_result);
    put(record, record.SecondActionResult, result->second_action_result);
    put(record, record.FirstAction, cmdh_agent_action(result->first_action, result->profile_type, config_none));
    put(record, record.SecondAction, cmdh_agent_action(result->second_action, result->profile_type, config_none));

    // When the override applies, the four action fields just written are replaced with the
    // detection's own, and config_none is forced false for them.
    const bool override =
        cmdh_content_override(result->scan_rc, result->content_flag, result->content_done, detection);
    if (override) {
        // detection is non-null here because cmdh_content_override returns false for null.
        put(record, record.FirstActionResult, detection->action_1st_result);
        put(record, record.SecondActionResult, detection->action_2nd_result);
        put(record, record.FirstAction, cmdh_agent_action(detection->action_1st, result->profile_type, false));
        put(record, record.SecondAction, cmdh_agent_action(detection->action_2nd, result->profile_type, false));
    }

    put(record, record.ErrorCode, result->error_code);

    // Quarantine data is left null when the override applies, so a detection handled by the
    // content actions carries none.
    if (result->quarantine_info != nullptr && !override) {
        put(record, record.QuarantineInfo, utf8(result->quarantine_info));
        put(record, record.QuarantineSize, result->quarantine_size);
        put(record, record.QuarantineType, result->quarantine_type);
    }

    if (detection != nullptr)
        put(record, record.DetectionType, detection->malware_type);
    put(record, record.EngineType, static_cast<uint64_t>(result->engine_type));
    put(record, record.EngineVersion, inline_utf8(result->engine_version, sizeof(result->engine_version)));
    put(record, record.PatternVersion, inline_utf8(result->pattern_version, sizeof(result->pattern_version)));
    if (detection != nullptr) {
        put(record, record.Time1Ms, KESPTimeNsToMs(detection->time_1_ns));
        put(record, record.Time2Ms, KESPTimeNsToMs(detection->time_2_ns));
        if (detection->detail_text != nullptr)
            put(record, record.DetailText, cmdh_utf8_lossy(detection->detail_text, strlen(detection->detail_text)));
    }
    if (result->file_md5_str != nullptr)
        put(record, record.Md5, utf8(result->file_md5_str));
    if (result->file_sha1_str != nullptr)
        put(record, record.Sha1, utf8(result->file_sha1_str));
    if (result->file_sha256_str != nullptr)
        put(record, record.Sha256, utf8(result->file_sha256_str));
    put(record, record.BrenicDetectionLevel, result->brenic_detection_level);
    put(record, record.ProcId, result->pid);
    if (result->proc_img_path != nullptr)
        put(record, record.ProcImgPath, utf8(result->proc_img_path));
    return 0;
}

int handle_am_event(kesp_event *event)
{
    // A payload size of 0 is accepted; only a nonzero size smaller than the result struct is
    // rejected.
    if (event == nullptr || event->payload == nullptr ||
        (event->payload_size != 0 && event->payload_size < sizeof(kesp_scan_result))) {
        KESP_LOG(KESP_LOG_ERR, "handle_am_event: invalid scan result event (payload %s, %" PRIu64 " bytes)",
                 event != nullptr && event->payload != nullptr ? "given" : "(null)",
                 event != nullptr ? event->payload_size : 0);
        return -1;
    }
    const kesp_scan_result *result = static_cast<const kesp_scan_result *>(event->payload);
    // Each detection in the list becomes its own record and call. An empty list sends nothing and
    // still returns 0.
    for (const kesp_scan_virus_info *d = result->virus_first; d != nullptr; d = d->next) {
        // A terminated local copy is used for the prefix test and the logs, since virus_name may
        // fill its field without a terminator.
        char name[KESP_VIRUS_NAME_SIZE + 1];
        size_t length = strnlen(d->virus_name, KESP_VIRUS_NAME_SIZE);
        memcpy(name, d->virus_name, length);
        name[length] = '\0';
        // Detections whose name begins with the unreported prefix produce no record.
        if (starts_with(name, KESP_VIRUS_NAME_UNREPORTED_PREFIX))
            continue;
        // Record and vm are created fresh on each pass, so no field set for one detection carries
        // over to the next.
        CSqlAmEvent record;
        ZvAm_VmId vm;
        // The return value is not checked; result is known non-null here, so conversion cannot
        // fail on it.
        convert_am_event(result, d, vm, record);
        KESP_LOG(KESP_LOG_NOTICE, "zvam_amEvent(%s,'%s',%d, %d, %s)", vm, name, d->malware_type,
                 result->pid, cmdh_text_or_null(result->proc_img_path));
        wxLogVerbose("calling zvam_amEvent");
        int rc = zvam_amEvent(vm, record);
        // A failed call is only logged: the remaining detections are still sent and the function
        // returns 0.
        if (rc < 0)
            KESP_LOG(KESP_LOG_NOTICE, "zvam_amEvent(%s,'%s',%d) failed: %d", vm, name, d->malware_type, rc);
    }
    return 0;
}
