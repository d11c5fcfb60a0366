/* VM configuration: the agent's CAmVmConfig becomes a kesp_vm_config with one
 * kesp_am_config per agent AM configuration and the assignment of configurations to
 * manual, scheduled and real-time scanning (one index per hour of the week).
 *
 * Positions are worked out as int and the configurations no assignment uses are
 * dropped before the payload's 8-bit indexes are written, so a VM may list any number
 * of configurations as long as at most 128 of them are used. Each hour keeps its best
 * real-time priority as a 32-bit value (start 127: priorities of 127 and more take no
 * hour; a smaller value wins, an equal one keeps the earlier assignment).
 *
 * The scan-cache registrations (per assignment, the policies, the integrity cache)
 * take effect in the framework at once, also when the conversion fails later. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "cmdh_convert.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/scancache.h"

namespace {

using ZvaPluginAm::CAmAssignment;
using ZvaPluginAm::CAmConfig;
using ZvaPluginAm::CAmVmConfig;

// Set and cleared together with SFLAG_ACTIVE_SCAN in convert_am_config.
constexpr uint32_t kFlagSmartSelection = 1u << 17;
// Used by ExtractSize to turn the agent's MiB count into bytes.
constexpr uint64_t kMiB = 1048576;
// Replaces an ExtractFileCount of 0.
constexpr int32_t kExtractCountDefault = 10;
// Defaults for cpu_limit when the agent sends a limit whose low byte is 0, chosen by usage level
// 1, 2 and 3 in that order.
constexpr uint8_t kCpuLimitLow = 20;
constexpr uint8_t kCpuLimitMedium = 50;
constexpr uint8_t kCpuLimitHigh = 100;
/* Malware-type entries that per-type mode fills, and the entry of generic malware. */
constexpr int kTypedEntries = 8;
// Position of the generic-malware entry in the type action arrays. In per-type mode it is filled
// from ActionGeneric.
constexpr int kGenericEntry = 6;
/* Cache type of assignments of an unknown kind. */
constexpr int kOtherCacheType = 4;
/* Configurations a VM may use at once: the indexes are signed 8-bit positions. */
constexpr int kMaxUsedConfigs = CMDH_MAX_AM_INDEX + 1;

// Values of the agent's assignment Kind. convert_am_assignment ignores any other value, and
// RegisterCacheConfig gives it kOtherCacheType.
enum AssignmentKind { kRealtime = 0, kManual = 1, kScheduled = 2 };

/* The second action that goes with a first one: none after deny, quarantine or
 * delete, quarantine after a clean, else `keep`. */
uint8_t SecondFor(uint32_t first, uint8_t keep)
{
    if (first == CMDH_ACTION_DENY || first == CMDH_ACTION_QUARANTINE || first == CMDH_ACTION_DELETE)
        return CMDH_ACTION_NONE;
    if (first == CMDH_ACTION_CLEAN)
        return CMDH_ACTION_QUARANTINE;
    return keep;
}

/* Copies the list text of `id` into *field when the list exists; false only when out
 * of memory. */
bool CopyListText(int32_t id, const ZvaCore::XMLObjectList &lists, char **field)
{
    // A missing list leaves the field as it was and counts as success. The old text is freed only
    // after the copy exists, so a failed strdup leaves the field intact.
    std::string items;
    if (!find_items(id, lists, &items))
        return true;
    char *copy = strdup(items.c_str());
    if (copy == nullptr)
        return false;
    free(*field);
    *field = copy;
    return true;
}

/* Copies an agent text that is convertible and not empty; false only when out of
 * memory. */
bool CopyNonEmpty(const wxString &text, char **field)
{
    std::string utf8;
    if (!cmdh_agent_text(text, &utf8) || utf8.empty())
        return true;
    char *copy = strdup(utf8.c_str());
    if (copy == nullptr)
        return false;
    free(*field);
    *field = copy;
    return true;
}

// Multiplies in 64 bits and clamps to INT32_MAX. Example: 100 MiB gives 104857600; 2048 MiB would
// be 2147483648 and gives 2147483647.
int32_t ExtractSize(uint32_t mib)
{
    uint64_t bytes = static_cast<uint64_t>(mib) * kMiB;
    return bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(bytes);
}

// Two modes. When ActionMode is not 2, the active action is switched on, both main actions are
// PASS, and only the generic type entry is set from ActionGeneric. Its second action comes from
// SecondFor, keeping the entry's current second. The Brenic levels are fixed: QUARANTINE for the
// first level, PASS for the rest, and no second action. In mode 2 every action comes from the
// agent.
void SetActions(const CAmConfig &c, kesp_am_config *am)
{
    if (c.ActionMode.Get() != 2) {
        am->active_action_enable = 1;
        am->action_1st = CMDH_ACTION_PASS;
        am->action_2nd = CMDH_ACTION_PASS;
        uint32_t generic = cmdh_map_agent_action(c.ActionGeneric.Get());
        am->type_action_1st[kGenericEntry] = static_cast<uint8_t>(generic);
        am->type_action_2nd[kGenericEntry] = SecondFor(generic, am->type_action_2nd[kGenericEntry]);
        const uint8_t first[KESP_BRENIC_LEVELS] = {CMDH_ACTION_QUARANTINE, CMDH_ACTION_PASS,
                                                   CMDH_ACTION_PASS, CMDH_ACTION_PASS};
        memcpy(am->brenic_level_action_1st, first, sizeof(first));
        memset(am->brenic_level_action_2nd, CMDH_ACTION_NONE, sizeof(am->brenic_level_action_2nd));
        return;
    }
    am->active_action_enable = 0;
    am->action_1st = static_cast<int16_t>(cmdh_map_agent_action(c.FirstAction.Get()));
    uint32_t second = cmdh_map_agent_action(c.SecondAction.Get());
    uint32_t first = static_cast<uint32_t>(am->action_1st);
    // The same forced "none" as SecondFor, but the main second action is not turned into
    // QUARANTINE after a clean. It keeps the agent's second action then.
    if (first == CMDH_ACTION_DENY || first == CMDH_ACTION_QUARANTINE || first == CMDH_ACTION_DELETE)
        second = CMDH_ACTION_NONE;
    am->action_2nd = static_cast<int16_t>(second);

    // Both type arrays are reset first, so any entry the typed table below does not reach reads
    // NONE.
    memset(am->type_action_1st, CMDH_ACTION_NONE, sizeof(am->type_action_1st));
    memset(am->type_action_2nd, CMDH_ACTION_NONE, sizeof(am->type_action_2nd));
    // Order follows the payload's type entries, not the agent's numbering. TypeAction1 fills two
    // entries, TypeAction0 fills entries 0 and 7, and ActionGeneric lands on kGenericEntry.
    const int32_t typed[kTypedEntries] = {c.TypeAction0.Get(), c.TypeAction2.Get(),
                                          c.TypeAction1.Get(), c.TypeAction1.Get(),
                                          c.TypeAction4.Get(), c.TypeAction3.Get(),
                                          c.ActionGeneric.Get(), c.TypeAction0.Get()};
    for (int i = 0; i < kTypedEntries; i++)
        am->type_action_1st[i] = static_cast<uint8_t>(cmdh_map_agent_action(typed[i]));
    // In per-type mode the generic entry is never left without an action.
    if (am->type_action_1st[kGenericEntry] == CMDH_ACTION_NONE)
        am->type_action_1st[kGenericEntry] = CMDH_ACTION_PASS;
    for (int i = 0; i < KESP_MALWARE_TYPES; i++)
        am->type_action_2nd[i] = SecondFor(am->type_action_1st[i], CMDH_ACTION_NONE);

    // The Brenic second-action array is not reset in this branch. SecondFor therefore keeps each
    // level's current second action unless the first action forces one.
    const int32_t levels[KESP_BRENIC_LEVELS] = {c.BrenicLevelAction1.Get(), c.BrenicLevelAction2.Get(),
                                                c.BrenicLevelAction3.Get(), c.BrenicLevelAction4.Get()};
    for (int i = 0; i < KESP_BRENIC_LEVELS; i++) {
        am->brenic_level_action_1st[i] = static_cast<uint8_t>(cmdh_map_agent_action(levels[i]));
        am->brenic_level_action_2nd[i] =
            SecondFor(am->brenic_level_action_1st[i], am->brenic_level_action_2nd[i]);
    }
}

/* The registration of one assignment's configuration with the VM's scan cache. */
void RegisterCacheConfig(const char *vm_id, const CAmVmConfig &vm, int32_t kind,
                         const CAmConfig &config)
{
    // Unknown kinds keep type kOtherCacheType with policy 0.
    int type = kOtherCacheType;
    uint32_t policy = 0;
    switch (kind) {
    case kRealtime:
        type = SCANCACHE_AM_RT;
        policy = vm.RealtimeCachePolicy.Get();
        break;
    case kManual:
        type = SCANCACHE_AM;
        policy = vm.ManualCachePolicy.Get();
        break;
    case kScheduled:
        type = SCANCACHE_AM_S;
        policy = vm.ScheduledCachePolicy.Get();
        break;
    default:
        break;
    }
    // The cache id is the normalised text of the AM configuration. Two configurations that differ
    // only in the attributes normalise_am_config nulls register the same id. An unconvertible text
    // registers "".
    std::string id;
    if (!cmdh_agent_text(normalise_am_config(config), &id))
        id.clear();
    scancache_vm_cfg_set(vm_id, static_cast<scancache_type_t>(type), policy,
                         vm.ScanCacheTenant.Get(), id.c_str());
}

// Children that are not CScanCachePolicy are skipped. Include and exclude texts that do not
// convert are registered as "". Each policy goes under the VM's tenant with its own Id.
void RegisterCachePolicies(const CAmVmConfig &vm)
{
    for (ZvaCore::XMLObject *object : vm.ScanCachePolicies.Children()) {
        auto *policy = dynamic_cast<const ZvaPluginAm::CScanCachePolicy *>(object);
        if (policy == nullptr)
            continue;
        std::string includes, excludes;
        if (!cmdh_agent_text(policy->Includes.Get(), &includes))
            includes.clear();
        if (!cmdh_agent_text(policy->Excludes.Get(), &excludes))
            excludes.clear();
        scancache_policy_set(vm.ScanCacheTenant.Get(), static_cast<uint32_t>(policy->Id.Get()),
                             policy->Expiry.Get(), policy->UseUSN.Get(), includes.c_str(),
                             excludes.c_str());
    }
}

/* Copies the text when it converts (null otherwise); false only when out of memory. */
bool CopyConvertible(const wxString &text, char **field)
{
    // An unconvertible text leaves *field unchanged and counts as success.
    std::string utf8;
    if (!cmdh_agent_text(text, &utf8))
        return true;
    *field = strdup(utf8.c_str());
    return *field != nullptr;
}

// Cases follow the order of the fields array in SetSensorAndExclusions; any value above 4 logs as
// the process-for-all line.
void LogExclusion(int which, const char *text)
{
    switch (which) {
    case 0:
        KESP_LOG(KESP_LOG_INFO, "folder kernel_exclusion: %s", text);
        break;
    case 1:
        KESP_LOG(KESP_LOG_INFO, "file kernel_exclusion: %s", text);
        break;
    case 2:
        KESP_LOG(KESP_LOG_INFO, "process kernel_exclusion: %s", text);
        break;
    case 3:
        KESP_LOG(KESP_LOG_INFO, "folder kernel_exclusion for all: %s", text);
        break;
    case 4:
        KESP_LOG(KESP_LOG_INFO, "file kernel_exclusion for all: %s", text);
        break;
    default:
        KESP_LOG(KESP_LOG_INFO, "process kernel_exclusion for all: %s", text);
        break;
    }
}

// Returns false only when a strdup fails. sensor_text is always a string, "" when the agent text
// does not convert. Each exclusion is logged only when it was copied.
bool SetSensorAndExclusions(const CAmVmConfig &vm, kesp_vm_config *v)
{
    kesp_sensor_config &s = v->sensor;
    s.sensor_flag_1 = vm.SensorFlag1.Get();
    s.sensor_flag_2 = vm.SensorFlag2.Get();
    s.sensor_flag_3 = vm.SensorFlag3.Get();
    s.sensor_value_1 = vm.SensorValue1.Get();
    s.sensor_value_2 = vm.SensorValue2.Get();
    std::string text;
    if (!cmdh_agent_text(vm.SensorText.Get(), &text))
        text.clear();
    s.sensor_text = strdup(text.c_str());
    if (s.sensor_text == nullptr)
        return false;
    s.sensor_flag_4 = vm.SensorFlag4.Get();
    s.sensor_flag_5 = vm.SensorFlag5.Get();
    s.sensor_flag_6 = vm.SensorFlag6.Get();
    s.sensor_flag_7 = vm.SensorFlag7.Get();
    s.sensor_flag_8 = vm.SensorFlag8.Get();

    // The fields and texts arrays pair by position, and their positions are the cases of
    // LogExclusion.
    char **fields[KESP_VM_CONFIG_TEXTS] = {
        &v->folder_kernel_exclusion,     &v->file_kernel_exclusion,
        &v->process_kernel_exclusion,    &v->folder_kernel_exclusion_all,
        &v->file_kernel_exclusion_all,   &v->process_kernel_exclusion_all,
    };
    const wxString *texts[KESP_VM_CONFIG_TEXTS] = {
        &vm.FolderKernelExclusion.Get(),    &vm.FileKernelExclusion.Get(),
        &vm.ProcessKernelExclusion.Get(),   &vm.FolderKernelExclusionAll.Get(),
        &vm.FileKernelExclusionAll.Get(),   &vm.ProcessKernelExclusionAll.Get(),
    };
    for (int i = 0; i < KESP_VM_CONFIG_TEXTS; i++) {
        if (!CopyConvertible(*texts[i], fields[i]))
            return false;
        if (*fields[i] != nullptr)
            LogExclusion(i, *fields[i]);
    }
    return true;
}

}  // namespace

// Every hour starts with no configuration. Hours that no real-time assignment claims keep the
// negative index, which compaction leaves alone.
cmdh_am_assignment::cmdh_am_assignment()
{
    for (int &index : realtime_scan_index)
        index = KESP_AM_INDEX_NONE;
}

// False only when no schedule has the id. A schedule whose hours text does not convert yields ""
// and true, so it claims no hour.
bool get_hour_of_week(int32_t id, const ZvaCore::XMLObjectList &schedules, std::string *hours)
{
    auto *schedule = dynamic_cast<ZvaPluginAm::CAmSchedule *>(find_idobject(id, schedules));
    if (schedule == nullptr)
        return false;
    if (!cmdh_agent_text(schedule->Hours.Get(), hours))
        hours->clear();
    return true;
}

// Works on a copy, marks the listed attributes null and serialises the rest. The resulting text
// serves as the configuration's scan-cache identity, so ids, names, actions and CPU usage do not
// affect it.
wxString normalise_am_config(const CAmConfig &config)
{
    CAmConfig copy(config);
    ZvaCore::XMLAttributeBase *nulled[] = {
        &copy.Id,           &copy.Name,           &copy.ExtListId,          &copy.AmFlag1,
        &copy.ScanMode,     &copy.ScanDirListId,  &copy.ExceptionDirListId, &copy.ExceptionFileListId,
        &copy.ExceptionExtListId, &copy.ExceptionProcListId, &copy.ActionMode, &copy.FirstAction,
        &copy.SecondAction, &copy.ActionOther,    &copy.TypeAction1,        &copy.TypeAction2,
        &copy.TypeAction3,  &copy.TypeAction4,    &copy.ActionGeneric,      &copy.TypeAction5,
        &copy.TypeAction0,  &copy.CpuUsage,
    };
    for (ZvaCore::XMLAttributeBase *attribute : nulled)
        copy.SetAttributeNull(*attribute, true);
    return copy.toString();
}

// Every copy that can fail is folded into ok. Any failure frees the whole payload and returns
// null.
kesp_am_config *convert_am_config(const CAmVmConfig &vm, const CAmConfig &c)
{
    kesp_am_config *am = kesp_event_new_am_config();
    if (am == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "kesp_event_new_am_config() failed");
        return nullptr;
    }
    am->config_id = c.Id.Get();
    bool ok = true;

    // Selection 1 or 3 processes all files, and 3 also copies the extension list. Any other value,
    // for example 2, switches to active scan with smart selection.
    int32_t selection = c.FileSelection.Get();
    if (selection == 1 || selection == 3) {
        am->flags &= ~(SFLAG_ACTIVE_SCAN | kFlagSmartSelection);
        am->flags |= SFLAG_PROCESS_ALL_FILE;
        if (selection == 3)
            ok = CopyListText(c.ExtListId.Get(), vm.ExtLists, &am->extlist_Process);
    } else {
        am->flags |= SFLAG_ACTIVE_SCAN | kFlagSmartSelection;
        am->flags &= ~SFLAG_PROCESS_ALL_FILE;
    }

    int32_t mode = c.ScanMode.Get();
    // Only 2 and 3 are kept; any other scan mode becomes 1.
    am->scan_mode = mode == 2 || mode == 3 ? mode : 1;
    if (c.ExtractArchive.Get() != 0)
        am->flags |= SFLAG_EXTRACT_ARCHIVE;
    else
        am->flags &= ~SFLAG_EXTRACT_ARCHIVE;
    am->extract_file_size = ExtractSize(c.ExtractSizeMB.Get());
    int32_t count = c.ExtractFileCount.Get();
    // Example: 0 gives 10, -5 gives 0, 25 stays 25.
    am->extract_file_count = count == 0 ? kExtractCountDefault : count < 0 ? 0 : count;
    am->scanlayer_decompress = static_cast<int32_t>(c.ScanLayerDecompress.Get());

    // Short-circuits: after the first failed copy, the remaining lists are not copied and ok stays
    // false.
    ok = ok && CopyListText(c.ScanDirListId.Get(), vm.DirLists, &am->scan_dir_list) &&
         CopyListText(c.ExceptionDirListId.Get(), vm.DirLists, &am->exception_dir_list) &&
         CopyListText(c.ExceptionFileListId.Get(), vm.FileLists, &am->exception_file_list) &&
         CopyListText(c.ExceptionExtListId.Get(), vm.ExtLists, &am->extlist_ProcessExclude) &&
         CopyListText(c.ExceptionProcListId.Get(), vm.FileLists, &am->exception_proc_list);
    am->exception_proc_wildcard_enabled = c.ExceptionProcWildcard.Get();

    SetActions(c, am);

    int32_t usage = c.CpuUsage.Get();
    // Usage 1 or 2 is kept, any other value becomes 3. Only the low byte of CpuLimit is used.
    // Example: CpuLimit 256 with usage 2 gives low byte 0, so the limit becomes 50.
    am->cpu_usage_level = usage == 1 || usage == 2 ? usage : 3;
    am->cpu_limit = static_cast<uint8_t>(c.CpuLimit.Get() & 0xff);
    if (am->cpu_limit == 0)
        am->cpu_limit = am->cpu_usage_level == 1   ? kCpuLimitLow
                        : am->cpu_usage_level == 2 ? kCpuLimitMedium
                                                   : kCpuLimitHigh;

    am->cfg_scanole = c.ScanOle.Get();
    am->cfg_scanole_exploit = c.ScanOleExploit.Get();
    am->scanlayer_ole = static_cast<int32_t>(c.ScanLayerOle.Get());
    am->engine_switch = c.AmFlag1.Get();
    am->action_other = static_cast<int16_t>(cmdh_map_agent_action(c.ActionOther.Get()));
    am->action_generic = static_cast<int16_t>(cmdh_map_agent_action(c.ActionGeneric.Get()));
    am->cfg_MailTrap = c.MailTrap.Get();
    am->cfg_spyware = c.Spyware.Get();
    am->cfg_brenic_aggressive_level =
        c.BrenicAggressiveEnabled.Get() != 0 ? static_cast<int32_t>(c.BrenicAggressiveLevel.Get()) : 0;

    am->brenic_rule_exclusion_enabled = vm.BrenicRuleExclusionEnabled.Get();
    am->soDetectionEnabled = vm.SoDetectionEnabled.Get();
    am->soSubmissionEnabled = vm.SoSubmissionEnabled.Get();
    ok = ok && CopyNonEmpty(vm.BrenicRuleExclusion.Get(), &am->brenic_rule_exclusion);
    // Only the lowest bit of each agent value is kept.
    am->hashValueCalEnabled = vm.HashCalcEnabled.Get() & 1;
    am->hash_md5_wanted = vm.HashMd5Wanted.Get() & 1;
    am->hash_sha1_wanted = vm.HashSha1Wanted.Get() & 1;
    am->hash_sha256_wanted = vm.HashSha256Wanted.Get() & 1;
    am->maxHashFileSizeMB = vm.MaxHashFileSizeMB.Get();

    std::string label = cmdh_cpu_label_get();
    // The label from the latest global conversion overrides the configuration: with "EL",
    // behaviour monitoring is off whatever BmEnabled says.
    am->bm_enabled = label == "EL" ? 0 : c.BmEnabled.Get();
    KESP_LOG(KESP_LOG_DEBUG, "[BM] CpuLabel=%s, am_config->config_id=%d, am_config->bmConfig.enabled=%d",
             label.c_str(), am->config_id, static_cast<int>(am->bm_enabled));
    am->bm_option = c.BmOption.Get();
    am->bm_action = cmdh_map_agent_action(c.BmAction.Get());
    // The BM action counts as valid unless the mapping gives NONE.
    am->bm_action_valid = am->bm_action != CMDH_ACTION_NONE ? 1 : 0;
    am->bm_flag = vm.BmFlag.Get();
    ok = ok && CopyNonEmpty(vm.BmPathExclusion.Get(), &am->bm_path_exclusion);

    if (!ok) {
        KESP_LOG(KESP_LOG_CRIT, "strdup() failed");
        kesp_event_free_am_config(am);
        return nullptr;
    }
    return am;
}

int convert_am_assignment(const CAmVmConfig &vm, const CAmAssignment &assignment,
                          cmdh_am_assignment &out, int32_t priorities[KESP_HOURS_PER_WEEK])
{
    // An unknown AntiMalwareId gives -1 here. The function still stores it without failing, and
    // convert_vm_config rejects it afterwards.
    int ix = get_idobject_index(assignment.AntiMalwareId.Get(), vm.AmConfigs);
    switch (assignment.Kind.Get()) {
    // A later manual or scheduled assignment overwrites an earlier one of the same kind.
    case kManual:
        out.manual_scan_index = ix;
        return 0;
    case kScheduled:
        out.schedule_scan_index = ix;
        return 0;
    case kRealtime:
        break;
    default:
        return 0;
    }
    std::string hours;
    if (!get_hour_of_week(assignment.ScheduleId.Get(), vm.Schedules, &hours)) {
        KESP_LOG(KESP_LOG_CRIT, "get_hour_of_week() failed");
        return -1;
    }
    int32_t priority = assignment.Priority.Get();
    // One character per hour. Only the first KESP_HOURS_PER_WEEK characters count, and a shorter
    // text leaves the later hours untouched. Any character other than '0' claims the hour.
    size_t known = hours.size() < KESP_HOURS_PER_WEEK ? hours.size() : KESP_HOURS_PER_WEEK;
    for (size_t h = 0; h < known; h++) {
        // priorities is shared across all of a VM's assignments by the caller. Example: A with
        // priority 5 takes hour 3; B with 5 then skips it; C with 2 takes it over.
        if (hours[h] == '0' || priority >= priorities[h])
            continue;
        out.realtime_scan_index[h] = ix;
        priorities[h] = priority;
    }
    return 0;
}

// Counts how often the assignment refers to each position. Configurations never referred to are
// freed and nulled, and used ones move down in their original order. Each reference is then
// renumbered: negative values stay, and positions at or beyond count become KESP_AM_INDEX_NONE.
// Example: count 4, manual and schedule 2, every hour 0. Configurations 1 and 3 are freed, 2 moves
// to 1, manual and schedule become 1, the hours stay 0, and 2 is returned.
int compact_am_positions(kesp_am_config **configs, int count, cmdh_am_assignment &a)
{
    // With no configurations, the assignment is returned untouched.
    if (count <= 0)
        return 0;
    std::vector<int> uses(static_cast<size_t>(count), 0);
    auto use = [&](int p) {
        if (p >= 0 && p < count)
            uses[static_cast<size_t>(p)]++;
    };
    use(a.manual_scan_index);
    use(a.schedule_scan_index);
    for (int p : a.realtime_scan_index)
        use(p);

    std::vector<int> moved(static_cast<size_t>(count), KESP_AM_INDEX_NONE);
    int kept = 0;
    for (int i = 0; i < count; i++) {
        if (uses[static_cast<size_t>(i)] == 0) {
            kesp_event_free_am_config(configs[i]);
            configs[i] = nullptr;
            continue;
        }
        moved[static_cast<size_t>(i)] = kept;
        if (kept != i) {
            configs[kept] = configs[i];
            configs[i] = nullptr;
        }
        kept++;
    }
    auto renumber = [&](int &p) {
        if (p >= 0)
            p = p < count ? moved[static_cast<size_t>(p)] : KESP_AM_INDEX_NONE;
    };
    renumber(a.manual_scan_index);
    renumber(a.schedule_scan_index);
    for (int &p : a.realtime_scan_index)
        renumber(p);
    return kept;
}

// C entry point: widens the payload's 8-bit indexes to int, compacts, and narrows them back. A
// null payload and every other path return 0.
extern "C" int compact_vm_config(kesp_vm_config *v)
{
    if (v == nullptr)
        return 0;
    cmdh_am_assignment a;
    a.manual_scan_index = v->am_assignment.manual_scan_index;
    a.schedule_scan_index = v->am_assignment.schedule_scan_index;
    for (int h = 0; h < KESP_HOURS_PER_WEEK; h++)
        a.realtime_scan_index[h] = v->am_assignment.realtime_scan_index[h];
    v->n_am_config = compact_am_positions(v->am_configs, v->n_am_config, a);
    /* Fewer or as many positions as before: each still fits its 8 bits. */
    v->am_assignment.manual_scan_index = static_cast<int8_t>(a.manual_scan_index);
    v->am_assignment.schedule_scan_index = static_cast<int8_t>(a.schedule_scan_index);
    for (int h = 0; h < KESP_HOURS_PER_WEEK; h++)
        v->am_assignment.realtime_scan_index[h] = static_cast<int8_t>(a.realtime_scan_index[h]);
    return 0;
}

// Returns "" when the VM configuration would pass, else a sentence about the first bad assignment,
// numbered from 1. Checks the same things convert_vm_config fails on: a real-time schedule that is
// missing, an unknown AM id, and more than kMaxUsedConfigs distinct configurations in use. Two
// assignments naming the same id count once.
std::string cmdh_vm_config_fault(const CAmVmConfig &vm)
{
    const int n = count_idobject(vm.AmConfigs);
    std::vector<bool> used(static_cast<size_t>(n > 0 ? n : 0), false);
    for (size_t k = 0; k < vm.Assignments.Count(); k++) {
        const CAmAssignment &assignment = *vm.Assignments.At(k);
        const std::string which = "assignment " + std::to_string(k + 1) + " of Assignments";
        std::string hours;
        if (assignment.Kind.Get() == kRealtime &&
            !get_hour_of_week(assignment.ScheduleId.Get(), vm.Schedules, &hours))
            return which + " (real-time) names schedule " +
                   std::to_string(assignment.ScheduleId.Get()) +
                   " (ScheduleId), and Schedules has no schedule of that Id";
        int ix = get_idobject_index(assignment.AntiMalwareId.Get(), vm.AmConfigs);
        if (ix < 0 || ix >= n)
            return which + " names AM configuration " +
                   std::to_string(assignment.AntiMalwareId.Get()) +
                   " (AntiMalwareId), and AmConfigs has no configuration of that Id";
        used[static_cast<size_t>(ix)] = true;
    }
    const auto in_use = std::count(used.begin(), used.end(), true);
    if (in_use > kMaxUsedConfigs)
        return "the assignments use more AM configurations than the " +
               std::to_string(kMaxUsedConfigs) + " a VM may use at once";
    return std::string();
}

// Steps, in order: allocate n slots, convert each AM configuration, walk the assignments
// (positions plus cache registration), register the policies and the integrity cache, compact,
// narrow the indexes, then set the sensor fields. Any failure frees the payload and returns null.
kesp_vm_config *convert_vm_config(const char *vm_id, const CAmVmConfig &vm, int conf_from_agent)
{
    if (vm_id == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "kesp_event_new_vm_config() failed");
        return nullptr;
    }
    int n = count_idobject(vm.AmConfigs);
    kesp_vm_config *v = kesp_event_new_vm_config(vm_id, n);
    if (v == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "kesp_event_new_vm_config() failed");
        return nullptr;
    }
    v->conf_from_agent = conf_from_agent;

    // Agent objects are kept by position because am_configs holds converted payloads, and cache
    // registration needs the agent's configuration.
    std::vector<const CAmConfig *> agent(static_cast<size_t>(n), nullptr);
    for (int i = 0; i < n; i++) {
        agent[static_cast<size_t>(i)] = vm.AmConfigs.At(static_cast<size_t>(i));
        v->am_configs[i] = convert_am_config(vm, *agent[static_cast<size_t>(i)]);
        if (v->am_configs[i] == nullptr) {
            KESP_LOG(KESP_LOG_CRIT, "convert_am_config() failed");
            kesp_event_free_vm_config(v);
            return nullptr;
        }
    }

    cmdh_am_assignment positions;
    int32_t priorities[KESP_HOURS_PER_WEEK];
    for (int32_t &p : priorities)
        p = CMDH_PRIORITY_NONE;
    for (size_t k = 0; k < vm.Assignments.Count(); k++) {
        const CAmAssignment &assignment = *vm.Assignments.At(k);
        int rc = convert_am_assignment(vm, assignment, positions, priorities);
        if (rc != 0) {
            KESP_LOG(KESP_LOG_CRIT, "convert_am_assignment() failed: %d", rc);
            kesp_event_free_vm_config(v);
            return nullptr;
        }
        // Re-checks the index for every kind, including unknown kinds that convert_am_assignment
        // ignores. This is where an unknown AntiMalwareId fails the conversion.
        int ix = get_idobject_index(assignment.AntiMalwareId.Get(), vm.AmConfigs);
        if (ix < 0 || ix >= n) {
            KESP_LOG(KESP_LOG_CRIT, "Get object index failed: GetAntiMalwareId=%d, ix=%d, count=%d",
                     assignment.AntiMalwareId.Get(), ix, n);
            kesp_event_free_vm_config(v);
            return nullptr;
        }
        if (agent[static_cast<size_t>(ix)] == nullptr) {
            KESP_LOG(KESP_LOG_CRIT, "Invalid AmConfig found, ix=%d, count=%d", ix, n);
            kesp_event_free_vm_config(v);
            return nullptr;
        }
        // Registered with the raw Kind, so an unknown kind registers as kOtherCacheType.
        RegisterCacheConfig(v->vm_id, vm, assignment.Kind.Get(), *agent[static_cast<size_t>(ix)]);
    }
    RegisterCachePolicies(vm);
    // The integrity cache is registered with an empty configuration id.
    scancache_vm_cfg_set(v->vm_id, SCANCACHE_IM, vm.ImCachePolicy.Get(), vm.ScanCacheTenant.Get(), "");

    // Compaction happens before the limit check, so only configurations actually referred to count
    // toward kMaxUsedConfigs.
    v->n_am_config = compact_am_positions(v->am_configs, n, positions);
    if (v->n_am_config > kMaxUsedConfigs) {
        KESP_LOG(KESP_LOG_CRIT, "Too many AM configurations in use: %d, at most %d", v->n_am_config,
                 kMaxUsedConfigs);
        kesp_event_free_vm_config(v);
        return nullptr;
    }
    // After the check every kept position is at most kMaxUsedConfigs - 1, which fits the signed
    // 8-bit field.
    v->am_assignment.manual_scan_index = static_cast<int8_t>(positions.manual_scan_index);
    v->am_assignment.schedule_scan_index = static_cast<int8_t>(positions.schedule_scan_index);
    for (int h = 0; h < KESP_HOURS_PER_WEEK; h++)
        v->am_assignment.realtime_scan_index[h] = static_cast<int8_t>(positions.realtime_scan_index[h]);

    // Runs last; on failure the converted AM configurations are freed together with the payload.
    if (!SetSensorAndExclusions(vm, v)) {
        KESP_LOG(KESP_LOG_CRIT, "strdup() failed");
        kesp_event_free_vm_config(v);
        return nullptr;
    }
    return v;
}
