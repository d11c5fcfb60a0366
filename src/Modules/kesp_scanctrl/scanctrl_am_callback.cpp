/* The engine's callbacks during one scan: for every object the engine looks at (the file
 * at layer 0, members of archives and embedded documents deeper) they collect into the
 * scan's result the detections with their malware types and prescribed actions, the
 * unscannable objects and errors, the actions the engine took on members, the data
 * types of members and JavaScript embedded in OLE documents.
 *
 * One object may be hit at once by the user-defined list (UDF), the central list (CDF)
 * and a pattern (GLOBAL): each hit fills its slot of the result's detection events and
 * the final-action step picks the slot that decides. The slots are cleared only when the
 * next detected object with a virus record arrives.
 *
 * Everything lives in the result reached through the user record of the scan; the
 * callbacks run in the scanning thread and take no lock. */
#define SCANCTRL_LOG_SRC "scanctrl_am_engine"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "brenic/brenic.h"
#include "kesp_utilMetaInv/metainv_util.h"
#include "kespcommon/kesp_hash_text.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"
#include "zvinveng/zvinv_types.h"

namespace {

// Indices into result->detection_events and kSlotNames, so each debug and final-decision log line
// prints the list name of the slot it reports on.
enum Slot { kSlotUdf = 0, kSlotCdf = 1, kSlotGlobal = 2 };
const char *const kSlotNames[KESP_DETECTION_EVENTS] = {"UDF", "CDF", "GLOBAL"};


/* Malware types used here. */
constexpr uint32_t kMalwareGeneric = 6;
// Used as the type and as the action-table index in three cases: levels above KESP_SCAN_LEVELS,
// negative levels, and a major-type name that matches no table entry.
constexpr uint32_t kMalwareOther = 7;
// Recorded with SCTRL_VERDICT_ACTIVE_CONTENT both for office macro names and for JavaScript
// members of OLE documents, instead of counting them as viruses.
constexpr int32_t kMalwareActiveContent = 8;
constexpr uint32_t kMalwareCve = 10;
constexpr uint32_t kMalwareHeuristic = 11;
constexpr uint32_t kMalwareCdf = 12;
constexpr uint32_t kMalwareUdf = 13;
// One past the last valid index of kesp_scan_malware_type_table, so MajorTypeActions must map it
// to kMalwareOther before it indexes any action array.
constexpr uint32_t kMalwareUnknown = KESP_MALWARE_TYPES; /* 17: no name matched */

// Any decided name with this prefix raises pacp_count. The corrupted prefix below starts with the
// same text, so a corrupted hit also counts here.
const char kPacpPrefix[] = "PACP_";
const char kCorruptedPrefix[] = "PACP_CORRUPTPE.STD";
const char kOleJavaScript[] = "CV_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED";

/* Engine statuses of objects it cannot scan; -66 counts only in the scan call. */
const int32_t kUnscannable[] = {-92, -91, -82, -74, -73, -66, -65};
// The error callback counts statuses outside this list in nr_scan_error. A -66 that reaches it is
// therefore a scan error, while the scan callback counts -66 as unscannable.
const int32_t kUnscannableInErrorCall[] = {-92, -91, -82, -74, -73, -65};

// Matched whole-name and case-insensitively by IsOfficeMacro. A match under
// SCTRL_OPT_ACTIVE_CONTENT adds an active-content entry to the result instead of a detection.
const char *const kOfficeMacros[] = {
    "GenericMac",       "GenericMac5_WM",   "GenericMac7_WM",  "GenericMac7_XM",  "GenericMac8_P97M",
    "GenericMac8_W97M", "GenericMac8_X97M", "GenericMac_W97M", "GenericMac_XM",
};

// Byte length of a SHA-1 digest. FillListSlot sizes its text buffer as two characters per byte
// plus a terminator, which is 41 bytes.
constexpr size_t kSha1Size = 20;
// Extension keeps this many characters at most, so a 40-character suffix is cut to its first 31.
constexpr size_t kExtensionMax = 31;
// A member with this data type and an extension other than "com" is re-marked by
// sctrl_post_exact_arch as type -1 with kSubtypeNotComFile.
constexpr int32_t kTypeExecutable = 5;
constexpr int32_t kSubtypeNotComFile = 11;

// Turns null into an empty string, so log formats and std::string concatenation never receive a
// null pointer.
const char *Text(const char *text) { return text != nullptr ? text : ""; }

// Linear search over a fixed status table. N is deduced from the array, so entries can be added to
// a table without changing any caller.
template <size_t N> bool Contains(const int32_t (&codes)[N], int32_t status)
{
    return std::find(codes, codes + N, status) != codes + N;
}

// A null text never matches. An empty prefix matches any non-null text, because strncmp with
// length 0 returns 0.
bool StartsWith(const char *text, const char *prefix)
{
    return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

// The engine's user pointer is the scan's sctrl_scan_user_t. A null pointer yields a null result,
// and every callback checks for that before it touches any state.
kesp_scan_result *ResultOf(void *user)
{
    return user != nullptr ? static_cast<sctrl_scan_user_t *>(user)->result : nullptr;
}

/* The object's layer, with the member names of the control block in reach: at most
 * KX_MAX_LAYER, never below 0. */
int Layer(const KXPFCB *pfcb)
{
    // Clamping keeps the loops over pfcb_NameInArchive within entries 0 to KX_MAX_LAYER - 1, even
    // when the engine reports a negative or oversized layer.
    return std::max(0, std::min<int>(pfcb->pfcb_CompressLayer, KX_MAX_LAYER));
}

/* The member path text of an object inside the file, empty at layer 0: the enclosing
 * members each opened with "(", the object's own name in parentheses, then the closing
 * parentheses; only the own name with the short form. Cut at SCTRL_MEMBER_TEXT_MAX. */
std::string MemberText(const KXPFCB *pfcb, uint32_t options)
{
    std::string text;
    int layer = Layer(pfcb);
    if (layer == 0)
        return text;
    // The own name prefers pfcb_FileName. Without it, the archive name at index layer - 1, the
    // deepest layer, is used.
    const char *own = pfcb->pfcb_FileName != nullptr ? pfcb->pfcb_FileName
                                                       : pfcb->pfcb_NameInArchive[layer - 1];
    if ((options & SCTRL_OPT_SHORT_MEMBER_TEXT) != 0) {
        // Example of the short form: a member at layer 3 named c.txt gives "(c.txt)" and leaves
        // out the names of all enclosing members.
        text = std::string("(") + Text(own) + ")";
    } else {
        // Opens one parenthesis per enclosing member, entries 0 to layer - 2. Example: a.zip,
        // b.tar and own c.txt at layer 3 build "(a.zip(b.tar", then "(c.txt)", then two closers,
        // giving "(a.zip(b.tar(c.txt)))".
        for (int i = 0; i + 1 < layer; i++) {
            text += "(";
            text += Text(pfcb->pfcb_NameInArchive[i]);
            // The break only stops adding outer names. The own name and all closers are still
            // appended, and the final resize trims the whole text.
            if (text.size() > SCTRL_MEMBER_TEXT_MAX)
                break;
        }
        text += "(";
        text += Text(own);
        text += ")";
        // layer - 1 closers match the openers of the enclosing members written by the loop.
        text.append(static_cast<size_t>(layer - 1), ')');
    }
    // The cut can drop closing parentheses, so a text longer than SCTRL_MEMBER_TEXT_MAX is stored
    // unbalanced.
    if (text.size() > SCTRL_MEMBER_TEXT_MAX)
        text.resize(SCTRL_MEMBER_TEXT_MAX);
    return text;
}

/* The member text for a list node: none for the file itself. */
struct MemberName {
    // The text is owned by this object, so a pointer from Get stays valid only while the
    // MemberName lives.
    MemberName(const KXPFCB *pfcb, uint32_t options) : text(MemberText(pfcb, options)) {}
    // Null for the layer-0 file, whose text is empty, so list nodes for the top file carry no
    // member name.
    const char *Get() const { return text.empty() ? nullptr : text.c_str(); }
    std::string text;
};

/* The object's name as the lines show it: empty for the file itself. */
const char *ObjectName(const KXPFCB *pfcb)
{
    // Unlike MemberText, this reads only pfcb_FileName and ignores the archive names, so a member
    // without a file name logs as empty.
    return pfcb->pfcb_CompressLayer > 0 ? Text(pfcb->pfcb_FileName) : "";
}

/* The virus name of the engine's record, bounded by its field. */
std::string VirusName(const KXVIRUSRECORD *record)
{
    // vi_VirusName may fill its whole array without a terminator. strnlen stops at the array size,
    // so the copy never reads past the field.
    return std::string(record->vi_VirusName,
                       strnlen(record->vi_VirusName, sizeof(record->vi_VirusName)));
}

bool Holds(const kesp_scan_detection_event &slot)
{
    // A slot counts as filled only when its virus name is non-empty. After ClearSlot the pointer
    // is null, so a cleared slot never holds.
    return slot.virus_name != nullptr && slot.virus_name[0] != '\0';
}

void ClearSlot(kesp_scan_detection_event *slot)
{
    // g_free accepts null, so clearing an already zeroed slot is harmless. The memset that follows
    // also resets the actions, the type and the level to 0.
    g_free(slot->virus_name);
    g_free(slot->long_name);
    g_free(slot->malware_name);
    g_free(slot->detected_sha1);
    memset(slot, 0, sizeof(*slot));
}

void ErrorInfoForMember(kesp_scan_result *result, const KXPFCB *pfcb)
{
    // Only members (layer above 0) with SCTRL_OPT_MEMBER_ERRORS set add an error node. Their
    // member text is never empty, so member.text is passed directly.
    if (pfcb->pfcb_CompressLayer > 0 && (result->options & SCTRL_OPT_MEMBER_ERRORS) != 0) {
        MemberName member(pfcb, result->options);
        sctrl_scan_add_error_info(result, member.text.c_str(), pfcb->pfcb_Status);
    }
}

/* A list hit (CDF or UDF) into its slot. */
void FillListSlot(kesp_scan_result *result, const std::string &virus,
                  const KXDETECTIONENTRY &entry)
{
    // Every kind other than UDF lands in the CDF slot. The scan callback sends pattern kinds to
    // FillPatternSlot and drops kinds above UDF, so only list kinds reach here.
    bool udf = entry.de_Kind == KX_DETECT_UDF;
    kesp_scan_detection_event *slot = &result->detection_events[udf ? kSlotUdf : kSlotCdf];
    // Clearing before filling means that a later entry of the same kind in one record replaces the
    // earlier one, so the last entry wins.
    ClearSlot(slot);
    slot->virus_name = g_strdup(virus.c_str());
    slot->long_name = g_strdup(entry.de_LongName);
    if (entry.de_Sha1 != nullptr) {
        char hex[2 * kSha1Size + 1];
        // The binary digest is rendered as text into a buffer sized for two characters per byte
        // plus a terminator, then duplicated into the slot.
        hash_binary_to_string(entry.de_Sha1, hex, static_cast<int>(kSha1Size), 0);
        slot->detected_sha1 = g_strdup(hex);
    }
    slot->malware_type = udf ? kMalwareUdf : kMalwareCdf;
    slot->malware_name = g_strdup(udf ? "UDF_DETECTION" : "CDF_DETECTION");
    // An override other than SCTRL_ACTION_NONE replaces the entry's own first action. The second
    // action of a list hit is always bypass.
    uint8_t overwrite = udf ? result->overwrite_udf_act : result->overwrite_cdf_act;
    slot->action_1st = overwrite != SCTRL_ACTION_NONE ? overwrite : static_cast<int16_t>(entry.de_Action);
    slot->action_2nd = SCTRL_ACTION_BYPASS;
    // A level of 0 marks a list hit. DetermineFinalAction copies this level into
    // brenic_detection_level.
    slot->level = 0;
}

/* The first malware type whose name begins the major-type name, else 17. */
uint32_t MalwareTypeOfMajor(const char *major)
{
    // The first table name that begins the major-type text wins, so a shorter name placed earlier
    // in the table shadows a longer one that starts the same way.
    for (uint32_t t = 0; t < KESP_MALWARE_TYPES; t++)
        if (StartsWith(major, kesp_scan_malware_type_table[t]))
            return t;
    return kMalwareUnknown;
}

/* The actions of a pattern detection by its malware type T (0 to 17). */
void MajorTypeActions(kesp_scan_result *result, uint32_t type, bool have_property,
                      const KXVIRUSPROPERTY &property, kesp_scan_detection_event *slot)
{
    // With active actions enabled, the property's own actions are used, or bypass when the
    // property query failed. Only the Generic type can still be overridden by a configured first
    // action, and the return skips the per-type tables.
    if (result->active_action_enable != 0) {
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] Global pattern: set active action!", result->scan_id);
        slot->action_1st = have_property ? static_cast<int16_t>(property.vp_FirstAction) : SCTRL_ACTION_BYPASS;
        slot->action_2nd = have_property ? static_cast<int16_t>(property.vp_SecondAction) : SCTRL_ACTION_BYPASS;
        if (type == kMalwareGeneric && result->type_first_actions[kMalwareGeneric] != SCTRL_ACTION_NONE) {
            slot->action_1st = result->type_first_actions[kMalwareGeneric];
            slot->action_2nd = result->type_second_actions[kMalwareGeneric];
        }
        return;
    }
    uint32_t index = type;
    // The only out-of-range type that can arrive is 17 from MalwareTypeOfMajor. It is logged as an
    // error and falls back to the Other actions.
    if (type >= KESP_MALWARE_TYPES) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] Global pattern: error malware type = %d",
                     result->scan_id, static_cast<int>(type));
        index = kMalwareOther;
    }
    slot->action_1st = result->type_first_actions[index];
    slot->action_2nd = result->type_second_actions[index];
}

/* A pattern hit into the GLOBAL slot, its type and actions by the detection level. */
void FillPatternSlot(KXHANDLE engine, kesp_scan_result *result, const std::string &virus,
                     int32_t level, const KXDETECTIONENTRY &entry)
{
    kesp_scan_detection_event *slot = &result->detection_events[kSlotGlobal];
    ClearSlot(slot);
    KXVIRUSPROPERTY property;
    // Zeroing first means a failed query leaves vp_MajorType empty and both property actions 0, so
    // malware_name becomes an empty string.
    memset(&property, 0, sizeof(property));
    bool have_property =
        KXGetVirusPropertyByName(engine, virus.c_str(), KXVPN_QUERY_MAJOR, 0, &property) >= 0;
    if (!have_property) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] KXGetVirusPropertyByName(KXVPN_QUERY_MAJOR) failed.",
                     result->scan_id);
        memset(&property, 0, sizeof(property));
    }
    char major[KX_MAJOR_TYPE_NAME_SIZE + 1];
    // The major-type field is copied by its full size and terminated here, so it can be used as
    // text even if the field fills its array.
    memcpy(major, property.vp_MajorType, KX_MAJOR_TYPE_NAME_SIZE);
    major[KX_MAJOR_TYPE_NAME_SIZE] = '\0';

    // The level chooses the type: 1 gives CVE (10), 2 to KESP_SCAN_LEVELS give heuristic (11),
    // higher levels give Other, 0 matches by major-type name, and negative levels give Other
    // through MajorTypeActions.
    if (level == 1) {
        slot->malware_type = kMalwareCve;
    } else if (level >= 2 && level <= KESP_SCAN_LEVELS) {
        slot->malware_type = kMalwareHeuristic;
    } else if (level > KESP_SCAN_LEVELS) {
        /* No per-level actions beyond the fourth level: those of "Other". */
        slot->malware_type = kMalwareOther;
        slot->action_1st = result->type_first_actions[kMalwareOther];
        slot->action_2nd = result->type_second_actions[kMalwareOther];
    } else {
        // Reached for level 0 and for negative levels. For example, level -1 takes type 7 and then
        // the Other actions in MajorTypeActions, unless active actions are enabled.
        uint32_t type = level == 0 ? MalwareTypeOfMajor(major) : kMalwareOther;
        slot->malware_type = type;
        MajorTypeActions(result, type, have_property, property, slot);
    }
    // For levels 1 to KESP_SCAN_LEVELS, the per-level actions replace any actions set above,
    // including those of the CVE and heuristic branches, which set none themselves.
    if (level >= 1 && level <= KESP_SCAN_LEVELS) {
        /* Level L reads element L - 1: the command handler's conversion writes the
         * agent's actions of levels 1 to 4 (BrenicLevelAction1 to 4) at elements 0 to 3
         * of brenic_level_action_1st/2nd, and the scan result copies them unchanged.
         * Both sides keep this encoding; reading element L would give each level the
         * action of the next one. */
        slot->action_1st = result->level_first_actions[level - 1];
        slot->action_2nd = result->level_second_actions[level - 1];
    }
    // Names are filled in after the actions. malware_name is the major-type text, empty when the
    // property query failed. A pattern slot never carries a SHA-1.
    slot->virus_name = g_strdup(virus.c_str());
    slot->long_name = g_strdup(entry.de_LongName);
    slot->malware_name = g_strdup(major);
    slot->level = static_cast<uint32_t>(level);
}

void DumpSlots(const kesp_scan_result *result)
{
    // Returns before the loop when debug logging is off, so the per-slot formatting costs nothing
    // in normal runs.
    if (!KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    for (int i = 0; i < KESP_DETECTION_EVENTS; i++) {
        const kesp_scan_detection_event &slot = result->detection_events[i];
        if (Holds(slot))
            SCANCTRL_LOG(KESP_LOG_DEBUG,
                         "[SCAN/%X] %s detection event: virus(%s/%s) malware(%s/%d) action(%d/%d) "
                         "level=%d detectedSHA1=%s target=%s",
                         result->scan_id, kSlotNames[i], slot.virus_name, Text(slot.long_name),
                         Text(slot.malware_name), static_cast<int>(slot.malware_type),
                         slot.action_1st, slot.action_2nd, static_cast<int>(slot.level),
                         Text(slot.detected_sha1), Text(result->target));
        else
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] %s detection event: no matched, target=%s",
                         result->scan_id, kSlotNames[i], Text(result->target));
    }
}

/* The action handed back to the engine for a detected member. */
void MemberAction(kesp_scan_result *result, int32_t *action)
{
    // Runs after the decided slot's actions are copied into first_action and second_action. The
    // order of tests matters: an earlier action error bypasses every later member, and quarantine
    // plus clean or delete acts on the member itself. A plain quarantine or deny only raises a
    // counter and leaves the engine's action as it was passed in.
    uint8_t first = result->first_action;
    uint8_t second = result->second_action;
    if (result->nr_action_error != 0)
        *action = SCTRL_ACTION_BYPASS;
    else if (first == SCTRL_ACTION_QUARANTINE && second == SCTRL_ACTION_CLEAN)
        *action = SCTRL_ACTION_CLEAN;
    else if (first == SCTRL_ACTION_QUARANTINE && second == SCTRL_ACTION_DELETE)
        *action = SCTRL_ACTION_DELETE;
    else if (first == SCTRL_ACTION_QUARANTINE)
        result->nr_action_quarantine++;
    else if (first == SCTRL_ACTION_CLEAN)
        *action = SCTRL_ACTION_CLEAN;
    else if (first == SCTRL_ACTION_DELETE || second == SCTRL_ACTION_DELETE)
        *action = SCTRL_ACTION_DELETE;
    else if (first == SCTRL_ACTION_DENY)
        result->nr_action_deny++;
}

// Chooses the deciding slot. UDF beats the others. GLOBAL comes next, unless its first action is
// bypass while CDF holds, in which case CDF decides. CDF alone comes last. Example: GLOBAL with
// bypass plus a CDF hit means the CDF actions and name are used.
int DetermineFinalAction(kesp_scan_result *result, const KXPFCB *pfcb, int32_t *action)
{
    DumpSlots(result);
    kesp_scan_detection_event *events = result->detection_events;
    int chosen = -1;
    if (Holds(events[kSlotUdf]))
        chosen = kSlotUdf;
    else if (Holds(events[kSlotGlobal]))
        chosen = events[kSlotGlobal].action_1st == SCTRL_ACTION_BYPASS && Holds(events[kSlotCdf])
                     ? kSlotCdf
                     : kSlotGlobal;
    else if (Holds(events[kSlotCdf]))
        chosen = kSlotCdf;
    // Reached when a positive status has no record, or when no entry filled any slot. The object
    // is then counted clean and the action stays untouched.
    if (chosen < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR,
                     "[SCAN/%X] No virus detection event found for judging final action! Target=%s",
                     result->scan_id, Text(result->target));
        result->nr_clean++;
        return 0;
    }
    const kesp_scan_detection_event &slot = events[chosen];
    // The int16_t slot actions are narrowed to uint8_t. MemberAction and the action callbacks read
    // these fields later for the same object.
    result->first_action = static_cast<uint8_t>(slot.action_1st);
    result->second_action = static_cast<uint8_t>(slot.action_2nd);
    result->brenic_detection_level = static_cast<int32_t>(slot.level);
    free(result->detected_sha1);
    result->detected_sha1 = nullptr;
    // Only list slots carry a SHA-1, so a GLOBAL decision leaves detected_sha1 null.
    if (chosen != kSlotGlobal && slot.detected_sha1 != nullptr)
        result->detected_sha1 = strdup(slot.detected_sha1);
    SCANCTRL_LOG(KESP_LOG_NOTICE,
                 "[SCAN/%X] Final detection event (%s): virus(%s/%s) malware(%s/%d) action(%d/%d) "
                 "level=%d target=%s",
                 result->scan_id, kSlotNames[chosen], slot.virus_name, Text(slot.long_name),
                 Text(slot.malware_name), static_cast<int>(slot.malware_type), slot.action_1st,
                 slot.action_2nd, static_cast<int>(slot.level), Text(result->target));

    bool has_long = slot.long_name != nullptr && slot.long_name[0] != '\0';
    // A non-empty long name is preferred. The same name drives the PACP counting and is the name
    // recorded in the virus list.
    const char *name = has_long ? slot.long_name : slot.virus_name;
    if (StartsWith(name, kPacpPrefix)) {
        result->pacp_count++;
        if (StartsWith(name, kCorruptedPrefix)) {
            result->corrupted = 1;
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] Found corrupted file %s", result->scan_id,
                         Text(result->target));
        }
    }
    MemberName member(pfcb, result->options);
    // The member text is null for the top file, so its node carries no member name.
    sctrl_scan_add_virus_info(result, member.Get(), name, SCTRL_VERDICT_VIRUS,
                              static_cast<int32_t>(slot.malware_type));
    if (has_long)
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] @@%s (%s) long name (%zd, %s)", result->scan_id,
                     Text(slot.malware_name), slot.virus_name,
                     static_cast<ssize_t>(strlen(slot.long_name)), slot.long_name);
    else
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] @@virus (%s)", result->scan_id, slot.virus_name);
    free(result->detected_sha1);
    result->detected_sha1 = nullptr;
    // nr_virus and virus_flag are raised once per decided object, including members inside
    // archives.
    result->nr_virus++;
    result->virus_flag = 1;

    // Only members get an action from MemberAction. For the layer-0 file the engine's action is
    // left as it was passed in.
    if (pfcb->pfcb_CompressLayer > 0) {
        result->nr_virus_in_compressed_file++;
        MemberAction(result, action);
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN/%X] compressed layer= %d, nr_action_error(%d) action=%d",
                     result->scan_id, pfcb->pfcb_CompressLayer, result->nr_action_error, *action);
    }
    SCANCTRL_LOG(KESP_LOG_NOTICE,
                 "[SCAN/%X] [Virus Found]: %s %s (%s) (%s) (brenic_detection_level=%d) "
                 "(action: %d, %d)",
                 result->scan_id, Text(slot.malware_name), slot.virus_name, Text(result->target),
                 ObjectName(pfcb), result->brenic_detection_level, result->first_action,
                 result->second_action);
    return 0;
}

bool IsOfficeMacro(const std::string &name)
{
    // Whole-name ASCII case-insensitive compare: "genericmac" matches, while "GenericMac_X" does
    // not, because prefixes and suffixes are never matched.
    for (const char *macro : kOfficeMacros)
        if (g_ascii_strcasecmp(name.c_str(), macro) == 0)
            return true;
    return false;
}

void DumpPfcb(const kesp_scan_result *result, const KXPFCB *pfcb, int time, int32_t action)
{
    if (!KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    SCANCTRL_LOG(KESP_LOG_DEBUG,
                 "[SCAN/%X] %s time=%d,action=%d,status[%d],FilePath[%s],Filename=[%s],"
                 "CompressLayer=[%d],NewName=[%s]",
                 result->scan_id, "dump_pfcb", time, action, pfcb->pfcb_Status,
                 Text(pfcb->pfcb_FilePath), Text(pfcb->pfcb_FileName), pfcb->pfcb_CompressLayer,
                 Text(pfcb->pfcb_NewName));
    // The loop is bounded by the clamped layer, so an oversized pfcb_CompressLayer cannot step
    // past KX_MAX_LAYER entries.
    for (int i = 0; i < Layer(pfcb); i++)
        SCANCTRL_LOG(KESP_LOG_DEBUG,
                     "[SCAN/%X] =>pfcb_NameInArchive[%d]=%s,pfcb_Type[%d]=%d,pfcb_SubType[%d]=%d\n",
                     result->scan_id, i, Text(pfcb->pfcb_NameInArchive[i]), i, pfcb->pfcb_Type[i],
                     i, pfcb->pfcb_SubType[i]);
}

/* The extension of a member's name (after its last dot, at most 31 characters). */
std::string Extension(const char *name)
{
    int separator = 0;
    int dot = 0;
    // scanctrl_get_fname_offset fills the separator and dot offsets. A dot offset of 0, or one
    // before the separator offset, means the name has no extension and an empty string is
    // returned.
    scanctrl_get_fname_offset(name, &separator, &dot, nullptr);
    if (dot == 0 || dot < separator)
        return std::string();
    std::string ext(name + dot);
    if (ext.size() > kExtensionMax)
        ext.resize(kExtensionMax);
    return ext;
}

}  // namespace

extern "C" {

// Dispatches by time. At scan time, action none goes to the scan callback and any other action
// goes to the error callback. ACTION1 and ACTION2 go to their action callbacks. An unknown time is
// logged and returns 0.
int sctrl_process_file(KXHANDLE engine, struct KXPFCB *pfcb, int time, int32_t *action)
{
    if (pfcb == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "%s: pfcb NULL", "sctrl_process_file");
        return 0;
    }
    kesp_scan_result *result = ResultOf(pfcb->pfcb_UserData);
    if (result == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "%s: sresult NULL", "sctrl_process_file");
        return 0;
    }
    // A null action pointer is replaced by a local one holding KX_ACTION_NONE, so a null pointer
    // at scan time is dispatched to the scan callback with this local.
    int32_t none = KX_ACTION_NONE;
    if (action == nullptr)
        action = &none;
    SCANCTRL_LOG(KESP_LOG_DEBUG,
                 "[SCAN/%X] time=%d, action=%d,status[%d],Filename=[%s],CompressLayer=[%d],"
                 "NewName=[%s]",
                 result->scan_id, time, *action, pfcb->pfcb_Status, Text(pfcb->pfcb_FileName),
                 pfcb->pfcb_CompressLayer, Text(pfcb->pfcb_NewName));
    DumpPfcb(result, pfcb, time, *action);
    switch (time) {
    case KX_TIME_SCAN:
        if (*action == KX_ACTION_NONE)
            return sctrl_scan_callback(engine, pfcb, action);
        return sctrl_scan_error_callback(engine, pfcb);
    case KX_TIME_ACTION1:
        return sctrl_action_callback(engine, pfcb, action);
    case KX_TIME_ACTION2:
        return sctrl_action2_callback(engine, pfcb, action);
    default:
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s time:%d", "sctrl_process_file", time);
        return 0;
    }
}

// The sign of the status decides the path. Negative means unscannable or error, zero means clean
// unless a UDF or CDF slot still holds, and positive fills the slots from the virus record and
// decides.
int sctrl_scan_callback(KXHANDLE engine, struct KXPFCB *pfcb, int32_t *action)
{
    kesp_scan_result *result = pfcb != nullptr ? ResultOf(pfcb->pfcb_UserData) : nullptr;
    if (result == nullptr || action == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "%s: sresult NULL", "sctrl_scan_callback");
        return 0;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] -->%s", result->scan_id, "sctrl_scan_callback");
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] status=%d action=%d", result->scan_id,
                 pfcb->pfcb_Status, *action);
    // max_layer keeps the deepest layer seen across all objects of the scan, and only ever grows.
    if (pfcb->pfcb_CompressLayer > 0 &&
        static_cast<uint32_t>(pfcb->pfcb_CompressLayer) > result->max_layer)
        result->max_layer = static_cast<uint32_t>(pfcb->pfcb_CompressLayer);

    int32_t status = pfcb->pfcb_Status;
    if (status < 0) {
        ErrorInfoForMember(result, pfcb);
        // error_code keeps the most recent negative status, so a later error overwrites an earlier
        // one.
        result->error_code = status;
        // Unscannable statuses return 0. Any other negative status raises nr_error and returns
        // SCTRL_VERDICT_NOT_HANDLED to the engine.
        if (Contains(kUnscannable, status)) {
            result->nr_unscannable++;
            SCANCTRL_LOG(KESP_LOG_NOTICE,
                         "[SCAN/%X] sctrl_scan_error_callback(%s(%s)) scan error = unscanable(%d)",
                         result->scan_id, Text(result->target), ObjectName(pfcb), status);
            return 0;
        }
        result->nr_error++;
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] sctrl_scan_callback(%s(%s)) scan error = %d",
                     result->scan_id, Text(result->target), ObjectName(pfcb), status);
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s", "sctrl_scan_callback");
        return SCTRL_VERDICT_NOT_HANDLED;
    }
    if (status == 0) {
        // Slots survive from an earlier record. Example: after a CDF hit on one member, a later
        // member with status 0 is decided from that CDF slot and counted as a virus, not as clean.
        if (Holds(result->detection_events[kSlotUdf]) || Holds(result->detection_events[kSlotCdf]))
            return DetermineFinalAction(result, pfcb, action);
        result->nr_clean++;
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] sctrl_scan_callback(%s(%s)) scan ok: layer(%d)",
                     result->scan_id, Text(result->target), ObjectName(pfcb),
                     pfcb->pfcb_CompressLayer);
        return 0;
    }
    const KXVIRUSRECORD *record = pfcb->pfcb_VirusRecord;
    // A positive status without a record is decided from whatever slots still hold, or counted
    // clean when none does.
    if (record == nullptr)
        return DetermineFinalAction(result, pfcb, action);

    std::string virus = VirusName(record);
    // The macro test runs before the slots are cleared. An office macro therefore leaves the
    // earlier slots as they were and is not counted in nr_virus.
    if ((result->options & SCTRL_OPT_ACTIVE_CONTENT) != 0) {
        SCANCTRL_LOG(KESP_LOG_NOTICE, "FIXME-1000 >> target:%s vi_VirusName:%s",
                     Text(result->target), virus.c_str());
        if (IsOfficeMacro(virus)) {
            MemberName member(pfcb, result->options);
            sctrl_scan_add_virus_info(result, member.Get(), virus.c_str(),
                                      SCTRL_VERDICT_ACTIVE_CONTENT, kMalwareActiveContent);
            result->scan_rc = SCTRL_VERDICT_ACTIVE_CONTENT;
            SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN/%X] sctrl_scan_callback(%s(%s)) scan ok: found office_macros",
                         result->scan_id, Text(result->target), ObjectName(pfcb));
            return 0;
        }
    }
    // All three slots are cleared, so the final decision reflects only this record's entries.
    for (int i = 0; i < KESP_DETECTION_EVENTS; i++)
        ClearSlot(&result->detection_events[i]);
    // A record smaller than KX_VIRUS_RECORD_ENTRIES_MIN, or one without entries, fills no slot,
    // and DetermineFinalAction then counts the object clean.
    if (record->vi_Size >= KX_VIRUS_RECORD_ENTRIES_MIN && record->vi_Entries != nullptr) {
        for (uint16_t i = 0; i < record->vi_EntryCount; i++) {
            const KXDETECTIONENTRY &entry = record->vi_Entries[i];
            // Invalid entries and kinds above UDF are skipped. Entry order matters, because a
            // later entry of the same kind replaces an earlier one.
            if (entry.de_Valid == 0 || entry.de_Kind > KX_DETECT_UDF)
                continue;
            if (entry.de_Kind == KX_DETECT_PATTERN)
                FillPatternSlot(engine, result, virus, record->vi_Level, entry);
            else
                FillListSlot(result, virus, entry);
        }
    }
    return DetermineFinalAction(result, pfcb, action);
}

int sctrl_scan_error_callback(KXHANDLE engine, struct KXPFCB *pfcb)
{
    (void)engine;
    // Counts into nr_unscannable or nr_scan_error, the latter being a different counter from the
    // nr_error used by the scan callback. It always returns 0, so the engine goes on.
    kesp_scan_result *result = pfcb != nullptr ? ResultOf(pfcb->pfcb_UserData) : nullptr;
    if (result == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "%s: sresult NULL", "sctrl_scan_error_callback");
        return 0;
    }
    int32_t status = pfcb->pfcb_Status;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] %s() status=%d", result->scan_id,
                 "sctrl_scan_error_callback", status);
    ErrorInfoForMember(result, pfcb);
    result->error_code = status;
    if (Contains(kUnscannableInErrorCall, status)) {
        result->nr_unscannable++;
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN/%d] scan error(unscanable). file: %s (%s) (%d)",
                     static_cast<int>(result->scan_id), Text(result->target), ObjectName(pfcb),
                     status);
    } else {
        result->nr_scan_error++;
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] %ssctrl_scan_error_callback(): scan error. file: %s (%s) (%d)",
                     "", Text(result->target), ObjectName(pfcb), status);
    }
    return 0;
}

// Handles the result of the first action. For the layer-0 file it records the status, and a
// failure counts an action error and bypasses. For members it records the result on the last virus
// node, then picks the follow-up by the configured second action.
int sctrl_action_callback(KXHANDLE engine, struct KXPFCB *pfcb, int32_t *action)
{
    (void)engine;
    kesp_scan_result *result = pfcb != nullptr ? ResultOf(pfcb->pfcb_UserData) : nullptr;
    if (result == nullptr || action == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "%s: sresult NULL", "sctrl_action_callback");
        return 0;
    }
    int32_t status = pfcb->pfcb_Status;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] -->%s status=%d action=%d", result->scan_id,
                 "sctrl_action_callback", status, *action);
    if (pfcb->pfcb_CompressLayer <= 0) {
        result->top_action_status = status;
        if (status != 0) {
            result->nr_action_error++;
            *action = SCTRL_ACTION_BYPASS;
        }
        return 0;
    }
    // Slot 2 selects the first-action fields of the node, and only the low byte of the action is
    // stored.
    sctrl_scan_set_action_result(result, 2, static_cast<uint8_t>(*action & 0xff), status);
    int rc = 0;
    // Once any action error is counted, every later member is bypassed without looking at its
    // status.
    if (result->nr_action_error != 0) {
        *action = SCTRL_ACTION_BYPASS;
    } else if (status == 0) {
        if (*action == SCTRL_ACTION_CLEAN || *action == SCTRL_ACTION_DELETE)
            result->nr_virus_cleaned++;
    } else if (result->second_action == SCTRL_ACTION_DENY) {
        result->nr_action_deny++;
        *action = SCTRL_ACTION_BYPASS;
    } else if (result->second_action == SCTRL_ACTION_BYPASS) {
        *action = SCTRL_ACTION_BYPASS;
    } else if (result->first_action == SCTRL_ACTION_CLEAN && result->second_action == SCTRL_ACTION_QUARANTINE) {
        // A failed clean with quarantine as the second action marks an action error and returns
        // SCTRL_STOP_FILE, so the whole file is left for the quarantine step.
        SCANCTRL_LOG(KESP_LOG_DEBUG,
                     "[SCAN/%X] Clean compressed file failed (%d) and break TELVEX scanning to take "
                     "2nd action to quarantine master file!",
                     result->scan_id, status);
        result->nr_action_error = 1;
        *action = SCTRL_ACTION_BYPASS;
        rc = SCTRL_STOP_FILE;
    } else if (*action == SCTRL_ACTION_DELETE) {
        // A delete that failed is not retried. It is marked as an action error and bypassed.
        result->nr_action_error = 1;
        *action = SCTRL_ACTION_BYPASS;
    } else if (result->first_action == SCTRL_ACTION_DELETE || result->second_action == SCTRL_ACTION_DELETE) {
        *action = SCTRL_ACTION_DELETE;
        // A failed non-delete action, with delete configured as either action, is retried as
        // delete, and the callback returns 1.
        rc = 1;
    } else {
        result->nr_action_error = 1;
        *action = SCTRL_ACTION_BYPASS;
    }
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN/%X] compressed layer=%d, nr_action_error(%d) action=%d",
                 result->scan_id, pfcb->pfcb_CompressLayer, result->nr_action_error, *action);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] <--%s", result->scan_id, "sctrl_action_callback");
    return rc;
}

// Handles the result of the second action. Unlike the first, a member's failure only counts an
// action error and never changes the action or stops the scan. At layer 0 a failure also bypasses.
int sctrl_action2_callback(KXHANDLE engine, struct KXPFCB *pfcb, int32_t *action)
{
    (void)engine;
    kesp_scan_result *result = pfcb != nullptr ? ResultOf(pfcb->pfcb_UserData) : nullptr;
    if (result == nullptr || action == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "%s: sresult NULL", "sctrl_action2_callback");
        return 0;
    }
    int32_t status = pfcb->pfcb_Status;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s%s", "-->", "sctrl_action2_callback");
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s status=%d action=%d", "sctrl_action2_callback", status,
                 *action);
    if (pfcb->pfcb_CompressLayer <= 0) {
        if (status != 0) {
            result->nr_action_error++;
            *action = SCTRL_ACTION_BYPASS;
        }
        return 0;
    }
    // Slot 3 selects the second-action fields of the same last virus node.
    sctrl_scan_set_action_result(result, 3, static_cast<uint8_t>(*action & 0xff), status);
    if (status != 0)
        result->nr_action_error++;
    else if (*action == SCTRL_ACTION_CLEAN || *action == SCTRL_ACTION_DELETE)
        result->nr_virus_cleaned++;
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] %s%d, nr_error(%d) action=%d", "compressed layer=",
                 pfcb->pfcb_CompressLayer, result->nr_error, *action);
    return 0;
}

// Writes to result->virus_last only. It returns -1 when there is no node yet, or when which is
// neither 2 (first action) nor 3 (second action).
int sctrl_scan_set_action_result(kesp_scan_result *result, int which, uint8_t action,
                                 int32_t status)
{
    if (result == nullptr || result->virus_last == nullptr || (which != 2 && which != 3))
        return -1;
    kesp_scan_virus_info *node = result->virus_last;
    if (which == 2) {
        node->action_1st = action;
        node->action_1st_result = status;
    } else {
        node->action_2nd = action;
        node->action_2nd_result = status;
    }
    SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] sctrl_scan_set_action_result(%d(%d),%d(%d)) done",
                 result->scan_id, which, action, which, status);
    return 0;
}

int sctrl_pre_exact_arch(KXHANDLE engine, const char *path, const char *archive_name, void *user)
{
    (void)engine;
    kesp_scan_result *result = ResultOf(user);
    // Only logs. The result may be null here, and then the scan id prints as 0.
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%d] path=[%s] archivename=[%s]",
                 result != nullptr ? static_cast<int>(result->scan_id) : 0, Text(path),
                 Text(archive_name));
    return 0;
}

int sctrl_post_exact_arch(KXHANDLE engine, struct RESOURCE *resource, void *user)
{
    if (resource == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "%s: NULL Res", "sctrl_post_exact_arch");
        return 0;
    }
    kesp_scan_result *result = ResultOf(user);
    if (result == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "%s: NULL sresult", "sctrl_post_exact_arch");
        return 0;
    }
    // Member types are collected only with SCTRL_OPT_MEMBER_TYPES set. Otherwise the callback
    // returns at once.
    if ((result->options & SCTRL_OPT_MEMBER_TYPES) == 0)
        return 0;
    const char *name = Text(resource->r_Name);
    const int id = static_cast<int>(result->scan_id);
    int32_t type = -1;
    int32_t subtype = -1;
    KXRESHANDLE *handle = resource->r_Handle;
    // The handle's current data type is the starting value. A missing handle, or a data type of
    // -1, starts from (-1, -1).
    if (handle != nullptr && handle->h_DataType != -1) {
        type = handle->h_DataType;
        subtype = handle->h_DataSubType;
    }
    if (sctrl_filetype_cache_enable != 0) {
        int32_t t = type;
        int32_t s = subtype;
        // With the cache enabled, the type comes from the metainv query with operation 0. Its
        // values are adopted only when the query returns 0, and the handle's values are kept
        // otherwise.
        if (am_engine_metainv_filetype_query(engine, static_cast<sctrl_scan_user_t *>(user)->io,
                                             result, name, 0, &t, &s) == 0) {
            type = t;
            subtype = s;
        }
    } else if (handle != nullptr) {
        // Without the cache, the engine types the handle again. On failure the starting values
        // remain and are recorded as they are.
        int rc = KXDataTypeFD(engine, handle);
        if (rc >= 0) {
            type = handle->h_DataType;
            subtype = handle->h_DataSubType;
        } else {
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%d] KXDataTypeFD() = %d Failed: RESOURCE[%s][%d]: dt(%d,%d)",
                         id, rc, name, resource->r_Type, type, subtype);
        }
    } else {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%d] RESOURCE[%s(%d)]: no r_Handle", id, name,
                     resource->r_Type);
    }
    std::string ext = Extension(name);
    // Example: a member with extension "exe" and type 5 is recorded as (-1, 11). A member whose
    // extension is "COM" keeps its type, since the compare ignores case.
    if (type == kTypeExecutable && g_ascii_strcasecmp(ext.c_str(), "com") != 0) {
        type = -1;
        subtype = kSubtypeNotComFile;
    }
    sctrl_scan_add_object_info(result, name, ext.c_str(), type, subtype, nullptr);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%d] RESOURCE[%s][%d]: dt(%d,%d)", id, name,
                 resource->r_Type, type, subtype);
    return 0;
}

int sctrl_process_ole_embed(KXHANDLE engine, struct KXOLEEMBEDINFO *info, void *user)
{
    (void)engine;
    kesp_scan_result *result = ResultOf(user);
    if (result == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "%s: sresult NULL", "sctrl_process_ole_embed");
        return 0;
    }
    // Only the SCTRL_OPT_OLE_JAVASCRIPT bit is kept. It is printed in the logs and gates the
    // JavaScript check below.
    const unsigned bit = result->options & SCTRL_OPT_OLE_JAVASCRIPT;
    if (info == nullptr) {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] sctrl_process_ole_embed(%d) oei=NULL",
                     result->scan_id, bit);
        return 0;
    }
    const RESOURCE *resource = info->oei_Resource;
    if (resource == nullptr) {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] sctrl_process_ole_embed(%d) Layer=[%d] RType[none] DType[%d,%d]",
                     result->scan_id, bit, info->oei_Layer, -1, -1);
        return 0;
    }
    const KXRESHANDLE *handle = resource->r_Handle;
    SCANCTRL_LOG(KESP_LOG_DEBUG,
                 "[SCAN/%X] sctrl_process_ole_embed(%d) Layer=[%d] RType[%d] DType[%d,%d]",
                 result->scan_id, bit, info->oei_Layer, resource->r_Type,
                 handle != nullptr ? handle->h_DataType : -1,
                 handle != nullptr ? handle->h_DataSubType : -1);
    if (bit == 0 || resource->r_Name == nullptr)
        return 0;
    // The last dot decides: "a.min.js" and "b.JS" match, while a name without a dot or one ending
    // in ".json" does not.
    const char *dot = strrchr(resource->r_Name, '.');
    if (dot != nullptr && g_ascii_strcasecmp(dot, ".js") == 0) {
        result->scan_rc = SCTRL_VERDICT_ACTIVE_CONTENT;
        // The entry has no member text and a fixed name, so each matching embedded script adds its
        // own identical entry.
        sctrl_scan_add_virus_info(result, nullptr, kOleJavaScript, SCTRL_VERDICT_ACTIVE_CONTENT,
                                  kMalwareActiveContent);
    }
    return 0;
}

// Returns 0 with type and subtype written, METAINV_UTIL_QUERY_FAILED for null arguments, or the
// utility's own error code from QueryMeta or GetFileType.
int am_engine_metainv_filetype_query(KXHANDLE engine, KXIOPlugIn *io, kesp_scan_result *result,
                                     const char *name, int operation, int32_t *type,
                                     int32_t *subtype)
{
    if (result == nullptr || type == nullptr || subtype == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "QueryMeta failed: %d path=%s", METAINV_UTIL_QUERY_FAILED,
                     Text(name));
        return METAINV_UTIL_QUERY_FAILED;
    }
    /* The query copies the VM id as text: a bounded copy of the result's field. */
    char vm_id[KESP_VM_ID_SIZE + 1];
    // The field may fill its array without a terminator, so it is copied and terminated. An empty
    // id is passed on as a null vmId.
    memcpy(vm_id, result->vm_id, KESP_VM_ID_SIZE);
    vm_id[KESP_VM_ID_SIZE] = '\0';

    MetaInvUtil util;
    MetaUtilQueryOption_t option;
    memset(&option, 0, sizeof(option));
    option.queryFlags = ZVINV_QUERY_FILE_TYPE;
    // The caller chooses the operation. sctrl_post_exact_arch passes 0.
    option.invOperation = static_cast<uint32_t>(operation);
    option.vmId = vm_id[0] != '\0' ? vm_id : nullptr;
    option.path = name;
    option.size = result->target_size;
    option.mtime = result->target_mtime;
    /* The file's identity and change time, as for the hash query. */
    sctrl_content_state file;
    // The file's device, inode and change time are taken from the io plugin, so the query is keyed
    // to this file's identity.
    sctrl_content_state_take(io, &file);
    option.deviceID = file.attr.dev;
    option.fileID = file.attr.ino;
    util.SetQueryOption(&option);
    util.SetFileChangeTime(file.attr.ctime);
    // user_data points at io and at this local copy of the engine handle. Both live only for this
    // call, which is long enough, since util is also local.
    KXHANDLE handle = engine;
    MetaUtilUserData_t user_data = {io, &handle};
    util.SetPrivateUserData(&user_data);
    // GetFileType is called only after QueryMeta succeeds, so the caller's type and subtype are
    // never passed to it after a failed query.
    uint32_t rc = util.QueryMeta();
    if (rc != METAINV_UTIL_OK) {
        SCANCTRL_LOG(KESP_LOG_ERR, "QueryMeta failed: %d path=%s", static_cast<int>(rc),
                     Text(result->target));
        return static_cast<int>(rc);
    }
    rc = util.GetFileType(type, subtype);
    if (rc != METAINV_UTIL_OK) {
        SCANCTRL_LOG(KESP_LOG_ERR, "GetFileType failed: %d path=%s", static_cast<int>(rc),
                     Text(result->target));
        return static_cast<int>(rc);
    }
    return 0;
}

}  // extern "C"
