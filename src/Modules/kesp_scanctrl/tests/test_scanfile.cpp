/* One file scanned with a configured engine of the stand-in engine through the in-memory
 * io-plugin: verdicts and return values, detections and their malware types and actions,
 * scan errors and unscannable objects, the archive rule over members the engine acted
 * on, member paths, error and object infos of members, the content checks with and
 * without a configuration given with the request, the list caps, hashes, timing, and the
 * failures of the clone and of the resource. The slot rules that a real scan cannot
 * reach (several hits on one object, odd records, every branch of the action calls) are
 * driven with hand-made control blocks. */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brenic_test_util.h"
#include "engine_test_util.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "qtn_test_util.h"

namespace {

using brenic_test::Eicar;
using brenic_test::Embed;
using brenic_test::Pack;

// Pattern version that ScanEnv puts into both the pattern file's name and its text; the two uses
// only have to agree with each other.
constexpr uint32_t kVersion = 1234567;
// Scan id set on every Scan. Log lines checked below carry it in upper-case hex as "[SCAN/2A]", so
// changing it means changing those expected strings.
constexpr uint32_t kScanId = 0x2a;
// Action codes as the result's action fields hold them. kBypass is also the 25 expected in log
// text such as "(25/255)". In the type and overwrite fields, 255 leaves the choice to something
// else, as the generic-type and overwrite cases show.
constexpr uint8_t kDeny = 0, kQuarantine = 2, kClean = 3, kDelete = 4, kBypass = 25;

/* Signatures of the working folder's main family: marker, name, level, major type, the
 * recommended actions, flags. */
const std::vector<std::string> kRows = {
    "sig text:VIRUSMARK1 Virus_One 0 Virus 3 2",
    "sig text:HARDMARK22 Hard_Two 0 Trojan_XYZ 3 2 uncleanable",
    "sig text:LEVELONE11 Level_One 1 Exploit 5 6",
    "sig text:LEVELTWO22 Level_Two 2 Heur 5 6",
    "sig text:LEVELTHREE Level_Three 3 Heur 5 6",
    "sig text:LEVELFOUR4 Level_Four 4 Heur 5 6",
    "sig text:LEVELFIVE5 Level_Five 5 Heur 5 6",
    "sig text:LEVELMINUS Level_Minus -1 Heur 5 6",
    "sig text:ZZZMAJOR99 Zzz_Major 0 Zzz 5 6",
    "sig text:GENERICMK1 Generic_Row 0 Generic 44 45",
    "sig text:PACPMARK01 PACP_Sample 0 Other 3 2",
    "sig text:CORRUPTPE1 PACP_CORRUPTPE.STD 0 Other 3 2",
    "sig text:MACROMARK1 GENERICMAC_XM 0 Macro 3 2",
    "sig text:UNSCANMARK Unscan_Row 0 Virus 3 2 unscannable=-73",
    "sig text:UNSCAN66MK Unscan_66 0 Virus 3 2 unscannable=-66",
    "sig text:ERRORMARK1 Error_Row 0 Virus 3 2 error=-5",
    "sig text:SHORTMARK1 Short_Row 0 Virus 3 2 short",
};

// Release function that does nothing. GiveConfig stores it in config_info_release, and ~Scan
// checks for it to tell a lent configuration from an owned one.
void NoRelease(void *) {}

/* A scratch daemon tree as working folder with the pattern family, a configured engine
 * of config (changed by tweak first), the engine's trace and the log. */
struct ScanEnv {
    // The order matters. The pattern file and the quarantine limits come first, then the tweak
    // changes cfg, and only then is Info built from cfg. A tweak therefore shapes the engine, and
    // files it writes into the working folder, such as the list files, exist before am_engine_new
    // runs.
    explicit ScanEnv(const std::function<void(kesp_am_config *)> &tweak = nullptr)
    {
        EXPECT_TRUE(WriteFile(PatternFileName(kQrd, kVersion),
                              brenic_test::PatternText(kVersion, kRows)));
        // Process-wide quarantine configuration. It is set before any engine exists so that cases
        // where the whole file goes to the store have limits to check against.
        kesp_global_config limits = qtn_test::Limits(1 << 20, 100);
        quarantine_set_config(&limits);
        // Runs against cfg.c before Info copies it, so changes made after construction would not
        // reach env.engine.
        if (tweak)
            tweak(cfg.c);
        info = std::make_unique<Info>(cfg.c);
        manager = std::make_unique<Manager>();
        // The configured engine every Scan::Run uses. A failed creation is only reported, so later
        // calls in the test would get a null engine.
        engine = am_engine_new(manager->m, info->i);
        EXPECT_NE(engine, nullptr);
        // Start-up work is dropped from the trace and the log, so CountCalls, LiveEngines checks
        // and log.Contains in a test see only what happens after set-up.
        folder.ClearTrace();
        folder.log.Clear();
    }
    // Resets manager first, then info, which is the same order member destruction would use. Both
    // are gone before the ScopedInt caps are restored and before the tree and folder they were
    // made in are removed.
    ~ScanEnv()
    {
        manager.reset();
        info.reset();
    }
    ScanEnv(const ScanEnv &) = delete;
    ScanEnv &operator=(const ScanEnv &) = delete;

    // Declared before tree and destroyed after it, so the engine folder outlives the working
    // folder that tree makes current.
    EngineFolder folder;
    qtn_test::Tree tree; /* the working folder from here on */
    // The info caps are reset to their defaults for each environment. A test that lowers the
    // globals directly, as ListCapsDropNodesButKeepCounting does, gets them back when the
    // environment ends.
    ScopedInt virus_cap{sctrl_virus_info_count, SCTRL_DEFAULT_VIRUS_INFO_COUNT};
    ScopedInt error_cap{sctrl_error_info_count, SCTRL_DEFAULT_ERROR_INFO_COUNT};
    ScopedInt object_cap{sctrl_object_info_count, SCTRL_DEFAULT_OBJECT_INFO_COUNT};
    // The file-type cache is off by default, so data types come from the resource query. Only
    // tests that enable it in their own scope ask the inventory instead.
    ScopedInt filetype_cache{sctrl_filetype_cache_enable, 0};
    Config cfg;
    std::unique_ptr<Info> info;
    std::unique_ptr<Manager> manager;
    // Raw pointer to the engine made from manager and info; not freed by ScanEnv itself.
    scanctrl_am_engine_t *engine = nullptr;
};

/* A scan result as the scan path leaves it: actions deny/bypass for every type and
 * level unless a case says otherwise. */
struct Scan {
    // Builds a result as the scan path would fill it before the engine runs. Besides the type
    // tables, every field set here is a recognisable value that a case can check for being kept or
    // replaced.
    explicit Scan(uint32_t options = SCTRL_OPT_MEMBER_TYPES, const char *target = "/g/file.txt")
        : r(kesp_event_new_scan_result())
    {
        r->target = strdup(target);
        r->scan_id = kScanId;
        r->options = options;
        // The guest VM id; archive cases look for the quarantined file in the folder of this same
        // guest.
        kesp_vm_id_copy(r->vm_id, qtn_test::kGuest);
        r->file_ext = strdup("txt");
        // The node's time_2_ns later reads 777, both in MemberActionsRecordedOnTheNode and in
        // VirusAndErrorInfoNodes. So this mtime is what ends up in that field.
        r->target_mtime = 777;
        // 99 and 98 match none of the action codes above. A clean scan that expects 99/98
        // therefore proves that nothing rewrote the actions.
        r->first_action = 99;
        r->second_action = 98;
        r->other_action = kDeny;
        for (int i = 0; i < KESP_SCAN_MALWARE_TYPES; i++) {
            r->type_first_actions[i] = kDeny;
            r->type_second_actions[i] = kBypass;
        }
        // Level L takes element L - 1 of these tables. For example, a level 2 detection yields 41
        // and 51, which PatternLevelsAndMajorTypes expects.
        for (int i = 0; i < KESP_SCAN_LEVELS; i++) {
            r->level_first_actions[i] = static_cast<uint8_t>(40 + i);
            r->level_second_actions[i] = static_cast<uint8_t>(50 + i);
        }
        // 255 leaves the list entry's own action in force. DecidingSlotAndItsActions sets 3
        // instead and gets 3 as the first action.
        r->overwrite_cdf_act = 255;
        r->overwrite_udf_act = 255;
    }
    // A configuration lent through GiveConfig belongs to ScanEnv's Info. It is detached here
    // before the result is freed, so freeing the result leaves the info to its owner.
    ~Scan()
    {
        if (r->config_info_release == NoRelease)
            r->config_info = nullptr;
        kesp_event_free_scan_result(r);
    }
    Scan(const Scan &) = delete;
    Scan &operator=(const Scan &) = delete;

    /* The SHA-1 values a hash calculation leaves (the quarantine store needs them). */
    void SetHashes()
    {
        r->file_sha1 = static_cast<unsigned char *>(malloc(20));
        r->path_sha1 = static_cast<unsigned char *>(malloc(20));
        memset(r->file_sha1, 0xa1, 20);
        memset(r->path_sha1, 0xb2, 20);
    }
    void SetTypeActions(int type, uint8_t first, uint8_t second)
    {
        r->type_first_actions[type] = first;
        r->type_second_actions[type] = second;
    }
    /* The configuration given with the request (not owned by the result here). */
    void GiveConfig(scanctrl_am_config_info_t *info)
    {
        r->config_info = info;
        r->config_info_release = NoRelease;
    }
    // Wraps the MemFile in an io-plugin and scans the result's own target with the environment's
    // engine. It returns the scan call's value: 0, 14 for checks that ended the scan, or a
    // negative engine error.
    int Run(ScanEnv &env, MemFile &file)
    {
        KXIOPlugIn io = file.Plugin();
        return am_engine_scanfile_local(&io, env.engine, r->target, r);
    }

    kesp_scan_result *r;
};

// One detection flattened to text, so that whole detection lists can be compared as one string.
struct Node {
    std::string name;
    std::string member; /* "-" for none */
    uint32_t code;
    int32_t type;
};

// Walks the virus list from virus_first in insertion order. A node without a member suffix is
// recorded with "-".
std::vector<Node> Nodes(const kesp_scan_result *r)
{
    std::vector<Node> out;
    for (const kesp_scan_virus_info *v = r->virus_first; v != nullptr; v = v->next)
        out.push_back({v->virus_name, v->name_suffix != nullptr ? v->name_suffix : "-",
                       v->detection_code, v->malware_type});
    return out;
}

// Format per node: "[name member code/type]". For example, a member "a" hit by Virus_One with code
// 2 and type 2 gives "[Virus_One (a) 2/2]", and an empty list gives "".
std::string Describe(const std::vector<Node> &nodes)
{
    std::string out;
    for (const Node &n : nodes)
        out += "[" + n.name + " " + n.member + " " + std::to_string(n.code) + "/" +
               std::to_string(n.type) + "]";
    return out;
}

// The form a logged message takes in the captured log. For example, Framed(KESP_LOG_WARNING, text)
// gives "[zv_am/<severity>] | text | ", matched as a substring.
std::string Framed(int severity, const std::string &text)
{
    return "[zv_am/" + std::to_string(severity) + "] | " + text + " | ";
}

/* ---------------------------------------------------------------- verdicts */

struct VerdictCase {
    const char *name;
    std::string content;
    uint32_t options;
    std::function<void(Scan &)> setup;
    int ret;
    int32_t verdict;
    // Compared through Describe, so the order of the detections matters as well as their content.
    std::string nodes; /* Describe() of the detection list */
    int first_action;  /* -1: not compared */
    int second_action;
};

// The expected return value and verdict separate the cases. A scan error alone gives -5 and
// verdict 3. An error after a detection keeps verdict 2 but still returns -5. Content checks that
// decide the verdict (PACP only gives 8, active content gives 12) return 14.
TEST(ScanFile, VerdictsReturnValuesAndDetections)
{
    const std::string pacp_and_virus =
        Pack({{"p.txt", "PACPMARK01"}, {"v.txt", "x VIRUSMARK1 y"}});
    const VerdictCase cases[] = {
        {"clean", "just text", 1, nullptr, 0, 1, "", 99, 98},
        {"pattern at level 0", "a VIRUSMARK1 b", 1, nullptr, 0, 2, "[Virus_One - 2/2]", kDeny,
         kBypass},
        {"test file", Eicar(), 1, nullptr, 0, 2, "[Eicar_test_file - 2/3]", kDeny, kBypass},
        {"scan error, nothing found", "ERRORMARK1", 1, nullptr, -5, 3, "[ - 3/7]", kBypass,
         kBypass},
        {"scan error after a detection", Pack({{"a", "VIRUSMARK1"}, {"b", "ERRORMARK1"}}), 1,
         nullptr, -5, 2, "[Virus_One (a) 2/2]", kDeny, kBypass},
        {"only PACP detections", "PACPMARK01", 1, nullptr, 14, 8, "", kBypass, 255},
        {"PACP beside a virus", pacp_and_virus, 1, nullptr, 0, 2,
         "[PACP_Sample (p.txt) 2/7][Virus_One (v.txt) 2/2]", kDeny, kBypass},
        {"unscannable", "UNSCANMARK", 1, [](Scan &s) { s.r->other_action = kDeny; }, 0, 4,
         "[ - 4/7]", kDeny, kBypass},
        {"unscannable, other action bypass", "UNSCANMARK", 1,
         [](Scan &s) { s.r->other_action = kBypass; }, 0, 4, "[ - 4/7]", kBypass, kBypass},
        {"cloud code -66 in the scan call", "UNSCAN66MK", 1, nullptr, 0, 4, "[ - 4/7]", kDeny,
         kBypass},
        {"record without entries", "SHORTMARK1", 1, nullptr, 0, 1, "", 99, 98},
        {"office macro with bit 0x4", "MACROMARK1", 1 | SCTRL_OPT_ACTIVE_CONTENT, nullptr, 14, 12,
         "[GENERICMAC_XM - 12/8]", 99, 98},
        {"office macro without bit 0x4", "MACROMARK1", 1, nullptr, 0, 2,
         "[GENERICMAC_XM - 2/17]", kDeny, kBypass},
    };
    // Each case gets a fresh environment, so clone counts and the log cover that case alone.
    for (const VerdictCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScanEnv env;
        Scan scan(c.options);
        if (c.setup)
            c.setup(scan);
        MemFile file;
        file.data = c.content;
        EXPECT_EQ(scan.Run(env, file), c.ret);
        EXPECT_EQ(scan.r->scan_rc, c.verdict);
        EXPECT_EQ(Describe(Nodes(scan.r)), c.nodes);
        // scanned is set even when the scan ends in an error or a content verdict.
        EXPECT_EQ(scan.r->scanned, 1);
        if (c.first_action >= 0) {
            EXPECT_EQ(scan.r->first_action, c.first_action);
            EXPECT_EQ(scan.r->second_action, c.second_action);
        }
        /* The clone is gone, the configured engine and the manager's remain. */
        EXPECT_EQ(env.folder.LiveEngines(), 2);
        EXPECT_EQ(env.folder.CountCalls("KXQuit"), 1u);
        EXPECT_TRUE(env.folder.log.Contains("am_engine_scanfile_local() << ret:" +
                                            std::to_string(c.ret)));
    }
}

/* The content fields the command handler relays: set from the verdict (they stayed 0
 * whatever was found, so the agent never learnt that active content decided). */
TEST(ScanFile, ContentFieldsFollowTheVerdict)
{
    const struct {
        const char *name;
        std::string content;
        uint32_t options;
        int32_t verdict;
        uint32_t flag, done, engine;
    } cases[] = {
        {"clean", "just text", 1 | SCTRL_OPT_ACTIVE_CONTENT, 1, 0, 0, KESP_SCAN_ENGINE_PATTERN},
        {"virus", "a VIRUSMARK1 b", 1 | SCTRL_OPT_ACTIVE_CONTENT, 2, 0, 0, KESP_SCAN_ENGINE_PATTERN},
        {"office macro decides", "MACROMARK1", 1 | SCTRL_OPT_ACTIVE_CONTENT, 12, 1, 1,
         KESP_SCAN_ENGINE_ACTIVE_CONTENT},
        {"office macro beside a virus", Pack({{"m", "MACROMARK1"}, {"v", "x VIRUSMARK1 y"}}),
         1 | SCTRL_OPT_ACTIVE_CONTENT, 2, 1, 0, KESP_SCAN_ENGINE_PATTERN},
        {"office macro read as a virus", "MACROMARK1", 1, 2, 0, 0, KESP_SCAN_ENGINE_PATTERN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScanEnv env;
        Scan scan(c.options);
        MemFile file;
        file.data = c.content;
        scan.Run(env, file);
        EXPECT_EQ(scan.r->scan_rc, c.verdict);
        EXPECT_EQ(scan.r->content_flag, c.flag);
        EXPECT_EQ(scan.r->content_done, c.done);
        EXPECT_EQ(scan.r->engine_type, c.engine);
    }
}

// Checks three counters and their log lines. A scan error sets error_code and nr_scan_error. A
// corrupt PE of the PACP family returns 14, takes verdict 8 and overwrites the actions to 25/255.
// A record with no entries counts the file as clean.
TEST(ScanFile, CountersErrorCodeAndPacpLines)
{
    {
        ScanEnv env;
        Scan scan;
        MemFile file;
        file.data = "ERRORMARK1";
        EXPECT_EQ(scan.Run(env, file), -5);
        EXPECT_EQ(scan.r->error_code, -5);
        EXPECT_EQ(scan.r->nr_scan_error, 1u);
        EXPECT_TRUE(env.folder.log.Contains(Framed(KESP_LOG_WARNING, "[SCAN] scan error - ret=-5(-5)")));
    }
    {
        ScanEnv env;
        Scan scan;
        MemFile file;
        file.data = "CORRUPTPE1";
        EXPECT_EQ(scan.Run(env, file), 14);
        EXPECT_EQ(scan.r->scan_rc, 8);
        EXPECT_EQ(scan.r->corrupted, 1u);
        EXPECT_EQ(scan.r->pacp_count, 1u);
        EXPECT_EQ(scan.r->virus_count, 0);
        EXPECT_TRUE(env.folder.log.Contains(
            "Overwrite PACP file virus_found to 8, actions to (25/255), target=/g/file.txt"));
    }
    {
        ScanEnv env;
        Scan scan;
        MemFile file;
        file.data = "SHORTMARK1";
        EXPECT_EQ(scan.Run(env, file), 0);
        EXPECT_EQ(scan.r->nr_clean, 1u);
        EXPECT_EQ(scan.r->nr_virus, 0u);
        EXPECT_TRUE(env.folder.log.Contains(
            "[SCAN/2A] No virus detection event found for judging final action! Target=/g/file.txt"));
    }
}

/* Pattern detections: malware type and actions by level and major type. */
TEST(ScanFile, PatternLevelsAndMajorTypes)
{
    const struct {
        const char *marker;
        bool active_actions;
        uint32_t type;
        int first, second;
        uint32_t level;
    } cases[] = {
        /* Level L takes element L - 1 of the per-level tables (40 + i, 50 + i), the
         * command handler's encoding of the agent's level actions 1 to 4. */
        {"LEVELONE11", false, 10, 40, 50, 1},
        {"LEVELTWO22", false, 11, 41, 51, 2},
        {"LEVELTHREE", false, 11, 42, 52, 3},
        /* The fourth level takes the last element of the per-level tables. */
        {"LEVELFOUR4", false, 11, 43, 53, 4},
        /* Beyond the tables: the actions of "Other". */
        {"LEVELFIVE5", false, 7, 77, 78, 5},
        {"LEVELMINUS", false, 7, 77, 78, static_cast<uint32_t>(-1)},
        {"HARDMARK22", false, 1, 11, 12, 0},
        {"VIRUSMARK1", false, 2, 21, 22, 0},
        {"ZZZMAJOR99", false, 17, 77, 78, 0},
        {"VIRUSMARK1", true, 2, 3, 2, 0},
        {"ZZZMAJOR99", true, 17, 5, 6, 0},
        {"GENERICMK1", false, 6, 61, 62, 0},
        {"GENERICMK1", true, 6, 61, 62, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.marker) + (c.active_actions ? " active" : ""));
        ScanEnv env;
        Scan scan;
        // Distinct per-type actions (11/12, 21/22, 61/62, 77/78). The resulting first and second
        // actions name the table element that was chosen.
        scan.SetTypeActions(1, 11, 12);
        scan.SetTypeActions(2, 21, 22);
        scan.SetTypeActions(6, 61, 62);
        scan.SetTypeActions(7, 77, 78);
        scan.r->active_action_enable = c.active_actions;
        MemFile file;
        file.data = std::string("x ") + c.marker;
        EXPECT_EQ(scan.Run(env, file), 0);
        EXPECT_EQ(scan.r->scan_rc, 2);
        ASSERT_EQ(scan.r->virus_count, 1);
        EXPECT_EQ(static_cast<uint32_t>(scan.r->virus_first->malware_type), c.type);
        EXPECT_EQ(scan.r->detection_events[2].malware_type, c.type);
        EXPECT_EQ(scan.r->first_action, c.first);
        EXPECT_EQ(scan.r->second_action, c.second);
        EXPECT_EQ(static_cast<uint32_t>(scan.r->brenic_detection_level), c.level);
        // The error line for major type 17 is logged only when type actions are used. With active
        // actions the row's own actions are taken, so the lookup that fails never runs.
        EXPECT_EQ(env.folder.log.Contains("Global pattern: error malware type = 17"),
                  c.type == 17 && !c.active_actions);
    }
}

// With active actions on, the generic type normally keeps its type actions (61/62). When its first
// action is 255, the row's recommended 44 and 45 are used instead.
TEST(ScanFile, GenericTypeActionUnsetTakesThePatternsActions)
{
    ScanEnv env;
    Scan scan;
    scan.SetTypeActions(6, 255, 62);
    scan.r->active_action_enable = 1;
    MemFile file;
    file.data = "GENERICMK1";
    scan.Run(env, file);
    EXPECT_EQ(scan.r->first_action, 44);
    EXPECT_EQ(scan.r->second_action, 45);
}

/* ---------------------------------------------------------------- list hits */

std::string Be32(uint32_t v)
{
    // Big-endian encoding. For example, Be32(1) gives the four bytes 00 00 00 01, which is the
    // entry count ListFile puts in front.
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xff),
                       static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}

// Returns the raw 20-byte digest for list entries, or the upper-case hex text that detections
// carry in detail_text.
std::string Sha1Of(const std::string &data, bool upper_text = false)
{
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sum, reinterpret_cast<const guchar *>(data.data()),
                      static_cast<gssize>(data.size()));
    std::string out;
    if (upper_text) {
        out = g_checksum_get_string(sum);
        for (char &ch : out)
            ch = static_cast<char>(g_ascii_toupper(ch));
    } else {
        guint8 digest[20];
        gsize length = sizeof(digest);
        g_checksum_get_digest(sum, digest, &length);
        out.assign(reinterpret_cast<const char *>(digest), length);
    }
    g_checksum_free(sum);
    return out;
}

/* A list file of the command handler with one entry for content. */
std::string ListFile(const std::string &content, uint32_t action, const std::string &name)
{
    // Entry layout: 64 bytes, with the action as big-endian at offset 8, the raw SHA-1 at 24 to 43
    // and the name from 44. A name longer than 20 bytes would make the entry longer than 64.
    std::string entry(64, '\0');
    entry.replace(8, 4, Be32(action));
    entry.replace(24, 20, Sha1Of(content));
    entry.replace(44, name.size(), name);
    return Be32(1) + entry;
}

// Who wins, and with which actions. A UDF hit beats a pattern hit and brings its delete action. A
// CDF hit beats the pattern only when the pattern's first action is bypass. Otherwise the pattern
// node and its type actions stand. file.deleted follows a first action of kDelete.
TEST(ScanFile, ListHitsThroughTheEngine)
{
    const std::string listed = "listed words";
    const std::string listed_virus = "listed VIRUSMARK1";
    const struct {
        const char *name;
        std::string content;
        const char *udf; /* list files holding the content, or none */
        const char *cdf;
        uint8_t virus_first;
        std::string nodes;
        int first, second;
        bool deleted;
    } cases[] = {
        {"UDF hit", listed, "UDF_listed", nullptr, kDeny, "[UDF_listed - 2/13]", kDelete, kBypass,
         true},
        {"UDF over pattern", listed_virus, "UDF_listed", nullptr, kDeny, "[UDF_listed - 2/13]",
         kDelete, kBypass, true},
        {"CDF over a bypassing pattern", listed_virus, nullptr, "CDF_listed", kBypass,
         "[CDF_listed - 2/12]", kDeny, kBypass, false},
        {"pattern over CDF", listed_virus, nullptr, "CDF_listed", kDelete, "[Virus_One - 2/2]",
         kDelete, kDeny, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // soDetectionEnabled and the list files are set in the tweak, so both are in place when
        // the engine is created from this configuration.
        ScanEnv env([&](kesp_am_config *config) {
            config->soDetectionEnabled = 1;
            if (c.udf != nullptr) {
                EXPECT_TRUE(WriteFile("QuorelListUDF.dat", ListFile(c.content, kDelete, c.udf)));
            }
            if (c.cdf != nullptr) {
                EXPECT_TRUE(WriteFile("QuorelListCDF.dat", ListFile(c.content, kDeny, c.cdf)));
            }
        });
        Scan scan;
        scan.SetTypeActions(2, c.virus_first, kDeny);
        MemFile file;
        file.data = c.content;
        EXPECT_EQ(scan.Run(env, file), 0);
        EXPECT_EQ(scan.r->scan_rc, 2);
        EXPECT_EQ(Describe(Nodes(scan.r)), c.nodes);
        EXPECT_EQ(scan.r->first_action, c.first);
        EXPECT_EQ(scan.r->second_action, c.second);
        EXPECT_EQ(file.deleted, c.deleted);
        ASSERT_NE(scan.r->virus_first, nullptr);
        const bool list = c.nodes.find("_listed") != std::string::npos;
        // A list hit carries the content's SHA-1 as upper-case hex in detail_text; a pattern hit
        // carries none. In both cases detected_sha1 is left null once the node exists.
        if (list) {
            EXPECT_EQ(std::string(scan.r->virus_first->detail_text != nullptr
                                      ? scan.r->virus_first->detail_text
                                      : ""),
                      Sha1Of(c.content, true));
        } else {
            EXPECT_EQ(scan.r->virus_first->detail_text, nullptr);
        }
        EXPECT_EQ(scan.r->detected_sha1, nullptr);
    }
}

/* ---------------------------------------------------------------- archives */

struct ArchiveCase {
    const char *name;
    std::string content;
    // The same pair is set for types 1 and 2, so the archive with the uncleanable Trojan_XYZ
    // marker gets the same actions as the plain virus.
    uint8_t first, second; /* actions of malware type 2 ("Virus") and 1 ("Trojan") */
    std::function<void(MemFile &)> setup;
    int ret;
    uint8_t first_after, second_after;
    // False when the log shows the whole-file action step was skipped, because the member actions
    // already settled the file.
    bool actions_taken;
    uint32_t cleaned, deny, quarantine, action_error;
    bool marker_left; /* the member's marker still in the file */
};

// The archive rule in the table. Cleaning or deleting the member counts as cleaned and reports
// kClean as the first action, with no action on the file. A member quarantine, or a failed clean
// or delete before quarantine, quarantines the whole file. A deny keeps the member marker in
// place.
TEST(ScanFile, ArchiveRuleOverTheMemberActions)
{
    const std::string one = Pack({{"a.txt", "head VIRUSMARK1 tail"}, {"b.txt", "clean"}});
    const std::string hard = Pack({{"a.txt", "head HARDMARK22 tail"}});
    const ArchiveCase cases[] = {
        {"member cleaned", one, kClean, kQuarantine, nullptr, 0, kClean, kQuarantine, false, 1, 0,
         0, 0, false},
        {"member deleted", one, kDelete, kDeny, nullptr, 0, kClean, kDeny, false, 1, 0, 0, 0,
         false},
        {"quarantine then clean: clean", one, kQuarantine, kClean, nullptr, 0, kClean, kClean,
         false, 1, 0, 0, 0, false},
        {"deny", one, kDeny, kBypass, nullptr, 0, kDeny, kBypass, false, 0, 1, 0, 0, true},
        {"quarantine: the whole file", one, kQuarantine, kDeny, nullptr, 0, kQuarantine, kDeny,
         true, 0, 0, 1, 0, true},
        {"bypass: nothing done", one, kBypass, kBypass, nullptr, 0, kBypass, kBypass, false, 0,
         0, 0, 0, true},
        /* A failed clean before a quarantine stops the engine and quarantines the file. */
        {"failed clean, quarantine", hard, kClean, kQuarantine, nullptr, 0, kQuarantine, kDeny,
         true, 0, 0, 0, 1, true},
        {"failed clean, delete", hard, kClean, kDelete, nullptr, 0, kClean, kDelete, false, 1, 0,
         0, 0, false},
        {"failed clean, deny", hard, kClean, kDeny, nullptr, 0, kDeny, kDeny, false, 0, 1, 0, 0,
         true},
        {"failed delete", one, kDelete, kClean,
         [](MemFile &f) { f.fail[MemFile::kSetSize] = -5; }, 0, kQuarantine, kDeny, true, 0, 0,
         0, 1, true},
        {"failed clean, clean again", hard, kClean, kClean, nullptr, 0, kQuarantine, kDeny, true,
         0, 0, 0, 1, true},
    };
    for (const ArchiveCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScanEnv env;
        // The archive target name and SetHashes give a whole-file quarantine what the store needs.
        Scan scan(1, "/g/archive.pk");
        scan.SetHashes();
        scan.SetTypeActions(2, c.first, c.second);
        scan.SetTypeActions(1, c.first, c.second);
        MemFile file;
        file.data = c.content;
        if (c.setup)
            c.setup(file);
        int ret = scan.Run(env, file);
        // c.name is a plain pointer, so it is compared as a std::string. Only this case has the
        // extra log line about stopping the scan after the failed clean.
        if (c.name == std::string("failed clean, quarantine")) {
            EXPECT_TRUE(env.folder.log.Contains(
                "Clean compressed file failed (-1) and break TELVEX scanning"));
        }
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(scan.r->scan_rc, 2);
        EXPECT_EQ(scan.r->max_layer, 1u);
        EXPECT_EQ(scan.r->nr_virus, 1u);
        EXPECT_EQ(scan.r->nr_virus_in_compressed_file, 1u);
        EXPECT_EQ(scan.r->first_action, c.first_after);
        EXPECT_EQ(scan.r->second_action, c.second_after);
        EXPECT_EQ(scan.r->nr_virus_cleaned, c.cleaned);
        EXPECT_EQ(scan.r->nr_action_deny, c.deny);
        EXPECT_EQ(scan.r->nr_action_quarantine, c.quarantine);
        EXPECT_EQ(scan.r->nr_action_error, c.action_error);
        // Whether a cleaning or deleting action reached the member's bytes in the MemFile.
        EXPECT_EQ(file.data.find("MARK") != std::string::npos, c.marker_left);
        const bool skipped = env.folder.log.Contains("SKIP sctrl_engine_take_action_local(");
        EXPECT_EQ(skipped, !c.actions_taken);
        if (!c.actions_taken) {
            EXPECT_EQ(scan.r->first_action_result, 0);
        }
        // For a whole-file quarantine, one .qtn file is expected in the guest's store folder and
        // quarantine_info is set.
        if (c.first_after == kQuarantine && c.actions_taken) {
            /* The whole file went to the store. */
            EXPECT_EQ(scan.r->first_action_result, 0);
            EXPECT_NE(scan.r->quarantine_info, nullptr);
            EXPECT_EQ(qtn_test::WithSuffix(env.tree.Folder(qtn_test::kGuest), ".qtn").size(), 1u);
        }
    }
}

// Uncleanable member with clean then delete. The node records action_1st clean with result -1 and
// action_2nd delete with result 0. time_2_ns carries the target mtime 777, while time_1_ns stays
// 0.
TEST(ScanFile, MemberActionsRecordedOnTheNode)
{
    ScanEnv env;
    Scan scan(1, "/g/archive.pk");
    scan.SetTypeActions(1, kClean, kDelete);
    MemFile file;
    file.data = Pack({{"a.txt", "head HARDMARK22 tail"}});
    scan.Run(env, file);
    ASSERT_EQ(scan.r->virus_count, 1);
    const kesp_scan_virus_info *node = scan.r->virus_first;
    EXPECT_EQ(node->action_1st, kClean);
    EXPECT_EQ(node->action_1st_result, -1); /* uncleanable */
    EXPECT_EQ(node->action_2nd, kDelete);
    EXPECT_EQ(node->action_2nd_result, 0);
    EXPECT_EQ(node->time_1_ns, 0u);
    EXPECT_EQ(node->time_2_ns, 777u);
    EXPECT_TRUE(env.folder.log.Contains("[SCAN/2A] sctrl_scan_set_action_result(2(3),2(-1)) done"));
}

// Nested members read outermost first, as "outer.pk(b.doc(macro1))"; the short option keeps only
// the innermost name. With SCTRL_OPT_MEMBER_ERRORS, each failing member gets an error node with
// its status, and the mix of an unscannable and an erroring member gives verdict 3. A top-level
// file gets no error node.
TEST(ScanFile, MemberPathTextsAndErrorInfos)
{
    const std::string deep = Pack({{"outer.pk", Pack({{"b.doc", Pack({{"macro1", "VIRUSMARK1"}})}})}});
    const struct {
        const char *name;
        std::string content;
        uint32_t options;
        std::string nodes;
        std::vector<std::pair<std::string, int32_t>> errors;
    } cases[] = {
        {"three layers", deep, 1, "[Virus_One (outer.pk(b.doc(macro1))) 2/2]", {}},
        {"short form", deep, 1 | SCTRL_OPT_SHORT_MEMBER_TEXT, "[Virus_One (macro1) 2/2]", {}},
        {"member errors", Pack({{"u.bin", "UNSCANMARK"}, {"e.bin", "ERRORMARK1"}}),
         1 | SCTRL_OPT_MEMBER_ERRORS, "[ - 3/7]", {{"(u.bin)", -73}, {"(e.bin)", -5}}},
        {"member errors not asked for", Pack({{"u.bin", "UNSCANMARK"}}), 1, "[ - 4/7]", {}},
        {"the file itself has none", "UNSCANMARK", 1 | SCTRL_OPT_MEMBER_ERRORS, "[ - 4/7]", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScanEnv env;
        Scan scan(c.options);
        MemFile file;
        file.data = c.content;
        scan.Run(env, file);
        EXPECT_EQ(Describe(Nodes(scan.r)), c.nodes);
        std::vector<std::pair<std::string, int32_t>> errors;
        for (const kesp_scan_error_info *e = scan.r->error_first; e != nullptr; e = e->next)
            errors.push_back({e->text != nullptr ? e->text : "-", e->status});
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(scan.r->error_count, c.errors.size());
    }
}

TEST(ScanFile, ObjectInfosOfTheFileAndItsMembers)
{
    const std::string content = Pack({{"a.txt", "plain words"}, {"dir/b.EXE", "MZ\x90rest"}});
    // Option bit 1 turns object infos on; with 0 the list stays empty.
    for (uint32_t options : {1u, 0u}) {
        SCOPED_TRACE(options);
        ScanEnv env;
        Scan scan(options, "/g/archive.pk");
        free(scan.r->file_ext);
        scan.r->file_ext = strdup("pk");
        MemFile file;
        file.data = content;
        EXPECT_EQ(scan.Run(env, file), 0);
        std::vector<std::string> objects;
        for (const kesp_scan_object_info *o = scan.r->object_first; o != nullptr; o = o->next)
            objects.push_back(std::string(o->name != nullptr ? o->name : "-") + " " +
                              (o->file_ext != nullptr ? o->file_ext : "-") + " " +
                              std::to_string(static_cast<int32_t>(o->major_type)) + "/" +
                              std::to_string(static_cast<int32_t>(o->minor_type)));
        if (options == 0) {
            EXPECT_TRUE(objects.empty());
            continue;
        }
        /* Members come first (the file's own node is made before the engine scans). */
        ASSERT_EQ(objects.size(), 3u);
        EXPECT_EQ(objects[0], "- pk " + std::to_string(KX_DT_BRENIC_PACK) + "/0");
        // 28/0 is the pair that plain text gets throughout this file. The extension is taken from
        // the member's name, keeping its case, as "EXE" shows.
        EXPECT_EQ(objects[1], "(a.txt) txt 28/0");
        EXPECT_EQ(objects[2], "(dir/b.EXE) EXE 7/0");
        EXPECT_EQ(scan.r->dt_type, KX_DT_BRENIC_PACK);
    }
}

// With SCTRL_OPT_OLE_JAVASCRIPT, an embedded member ending in ".js" in any case is reported as
// active content (ret 14, verdict 12). ".json" and a bare "js" are not. Without the option, ".js"
// passes as clean.
TEST(ScanFile, OleEmbeddedJavaScript)
{
    const struct {
        const char *member;
        uint32_t options;
        int ret;
        int32_t verdict;
        std::string nodes;
    } cases[] = {
        {"x.JS", 1 | SCTRL_OPT_OLE_JAVASCRIPT, 14, 12,
         "[CV_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED - 12/8]"},
        {"x.js", 1, 0, 1, ""},
        {"x.json", 1 | SCTRL_OPT_OLE_JAVASCRIPT, 0, 1, ""},
        {"js", 1 | SCTRL_OPT_OLE_JAVASCRIPT, 0, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member);
        // scanlayer_ole is raised in the tweak so the engine goes into the embedded member.
        ScanEnv env([](kesp_am_config *config) { config->scanlayer_ole = 3; });
        Scan scan(c.options, "/g/doc.bin");
        MemFile file;
        file.data = Embed({{c.member, "alert(1)"}});
        EXPECT_EQ(scan.Run(env, file), c.ret);
        EXPECT_EQ(scan.r->scan_rc, c.verdict);
        EXPECT_EQ(Describe(Nodes(scan.r)), c.nodes);
    }
}

/* ---------------------------------------------------------------- content checks */

TEST(ScanFile, DataTypeExtensionAndMimeLists)
{
    struct Lists {
        // MIME type lists of the configuration; null leaves a list unset.
        const char *process, *exclude, *block;
    };
    const struct {
        const char *name;
        const char *ext;
        uint32_t options;
        Lists lists;
        // When false, the request carries no configuration. The lists, although set in cfg, then
        // have no effect, as the "looked-up configuration" case expects clean.
        bool given; /* configuration given with the request */
        int ret;
        int32_t verdict;
        std::string nodes;
    } cases[] = {
        {"fitting extension", "txt", 3, {nullptr, nullptr, nullptr}, true, 0, 1, ""},
        {"unsuitable extension blocked", "exe", 3 | 0x20, {nullptr, nullptr, nullptr}, true, 14,
         13, "[CV_BLOCK_UNSUITABLE_EXTENSION - 13/9]"},
        {"unsuitable beats the MIME lists", "exe", 3 | 0x20, {nullptr, "text/plain", nullptr},
         true, 14, 13, "[CV_BLOCK_UNSUITABLE_EXTENSION - 13/9]"},
        {"unsuitable not blocked", "exe", 3, {nullptr, nullptr, nullptr}, true, 0, 1, ""},
        {"not in the process list", "txt", 3, {"image/*", nullptr, nullptr}, true, 14, 10, ""},
        {"in the process list", "txt", 3, {"text/*", nullptr, nullptr}, true, 0, 1, ""},
        {"excluded", "txt", 3, {nullptr, "text/plain", nullptr}, true, 14, 10, ""},
        {"blocked and not processed", "txt", 3, {"image/*", nullptr, "text/plain"}, true, 14, 11,
         ""},
        {"lists of a looked-up configuration", "txt", 3, {"image/*", nullptr, "text/plain"},
         false, 0, 1, ""},
        {"no MIME check without bit 0x2", "txt", 1, {"image/*", nullptr, "text/plain"}, true, 0,
         1, ""},
    };
    // The verdicts in the table follow these rules. Bit 0x2 enables the MIME check and bit 0x20
    // blocks unsuitable extensions (13), which takes precedence over the lists. Missing from the
    // process list or present in the exclude list gives 10, and a blocked type gives 11.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScanEnv env([&](kesp_am_config *config) {
            auto set = [](char *&field, const char *value) {
                free(field);
                field = value != nullptr ? strdup(value) : nullptr;
            };
            set(config->mime_typelist_Process, c.lists.process);
            set(config->mime_typelist_ProcessExclude, c.lists.exclude);
            set(config->mime_typelist_ProcessBlock, c.lists.block);
        });
        Scan scan(c.options);
        free(scan.r->file_ext);
        scan.r->file_ext = strdup(c.ext);
        if (c.given)
            scan.GiveConfig(env.info->i);
        MemFile file;
        file.data = "plain words";
        EXPECT_EQ(scan.Run(env, file), c.ret);
        EXPECT_EQ(scan.r->scan_rc, c.verdict);
        EXPECT_EQ(Describe(Nodes(scan.r)), c.nodes);
        EXPECT_STREQ(scan.r->mime_type, "text/plain");
        EXPECT_EQ(scan.r->dt_type, 28);
        EXPECT_EQ(scan.r->dt_subtype, 0);
        // A content check that ends the scan with 14 comes before the scan call, so KXScanResource
        // is not reached.
        EXPECT_EQ(env.folder.CountCalls("KXScanResource"), c.ret == 14 ? 0u : 1u);
        // The data type is looked up, and logged, even in the cases the checks then stop.
        EXPECT_TRUE(env.folder.log.Contains("am_engine_check_dtype() doing: dt_type(28,0) path[/g/file.txt]"));
    }
}

TEST(ScanFile, DataTypeFailuresLeaveTheUnknownPair)
{
    {
        ScanEnv env;
        Scan scan(3);
        // The data-type query fails with -4. The result keeps the pair -2/-2 and the scan itself
        // still returns 0.
        brenic_standin_fail_data_type(-4);
        MemFile file;
        file.data = "plain words";
        EXPECT_EQ(scan.Run(env, file), 0);
        // Cleared right after the scan, so the failure cannot reach later environments.
        brenic_standin_fail_data_type(0);
        EXPECT_EQ(scan.r->dt_type, -2);
        EXPECT_EQ(scan.r->dt_subtype, -2);
        EXPECT_TRUE(env.folder.log.Contains("KXResourceDataType() failed: -4"));
    }
    {
        /* The file-type cache without an inventory to answer. */
        ScanEnv env;
        // With the cache on but without the dispatcher and inventory modules loaded, GetFileType
        // fails. The resource query is not used as a fallback, so the pair stays -2.
        ScopedInt cache(sctrl_filetype_cache_enable, 1);
        Scan scan(3);
        MemFile file;
        file.data = "plain words";
        EXPECT_EQ(scan.Run(env, file), 0);
        EXPECT_EQ(scan.r->dt_type, -2);
        EXPECT_TRUE(env.folder.log.Contains("GetFileType failed: 1 path=/g/file.txt"));
        EXPECT_EQ(env.folder.CountCalls("KXResourceDataType"), 0u);
    }
    {
        /* Re-classification of uploads keeps the pair until it is written. */
        ScanEnv env;
        // With SCTRL_OPT_RECLASSIFY the pair is 28 even though this environment has the cache off.
        Scan scan(3 | SCTRL_OPT_RECLASSIFY);
        MemFile file;
        file.data = "plain words";
        EXPECT_EQ(scan.Run(env, file), 0);
        EXPECT_EQ(scan.r->dt_type, 28);
    }
}

// A mime_type already on the result is freed and replaced by the detected one, and the release is
// logged.
TEST(ScanFile, MimeTypeReplacesAnEarlierOne)
{
    ScanEnv env;
    Scan scan(3);
    scan.r->mime_type = strdup("old/type");
    MemFile file;
    file.data = "plain words";
    scan.Run(env, file);
    EXPECT_STREQ(scan.r->mime_type, "text/plain");
    EXPECT_TRUE(env.folder.log.Contains("releasing mime_type(old/type) which was allocated previously"));
}

/* ---------------------------------------------------------------- paths and failures */

TEST(ScanFile, WithoutIoPluginTheEngineReadsThePath)
{
    ScanEnv env;
    ASSERT_TRUE(WriteFile("eicar.com", Eicar()));
    std::string path = env.tree.Root() + "/am/eicar.com";
    Scan scan(3 | SCTRL_OPT_ACTIVE_CONTENT, path.c_str());
    EXPECT_EQ(am_engine_scanfile_local(nullptr, env.engine, path.c_str(), scan.r), 0);
    EXPECT_EQ(scan.r->scan_rc, 2);
    EXPECT_EQ(scan.r->object_count, 0u); /* no content checks */
    EXPECT_EQ(scan.r->scanned, 1);
    EXPECT_EQ(env.folder.CountCalls("KXOpenResource"), 0u);
}

// An open failure becomes both the return value and error_code, with verdict 3. No scan call
// follows, and the clone is still released, leaving two live engines.
TEST(ScanFile, ResourceThatCannotBeOpened)
{
    ScanEnv env;
    brenic_standin_set_failure("KXOpenResource", KXERR_OPEN, 1);
    Scan scan(3);
    MemFile file;
    file.data = Eicar();
    EXPECT_EQ(scan.Run(env, file), KXERR_OPEN);
    EXPECT_EQ(scan.r->scan_rc, 3);
    EXPECT_EQ(scan.r->error_code, KXERR_OPEN);
    EXPECT_EQ(scan.r->scanned, 1);
    EXPECT_EQ(scan.r->object_count, 0u);
    EXPECT_EQ(env.folder.CountCalls("KXScanResource"), 0u);
    EXPECT_TRUE(env.folder.log.Contains("[SCAN/2A] KXOpenResource() failed: -7, file=/g/file.txt"));
    EXPECT_EQ(env.folder.LiveEngines(), 2);
}

// A null engine, an engine argument that is really an Info record, or a null result each return 14
// before any scan. The result stays untouched, with scan_rc and scanned at 0.
TEST(ScanFile, NoEngineOrCloneFailures)
{
    {
        ScanEnv env;
        Scan scan;
        MemFile file;
        file.data = Eicar();
        KXIOPlugIn io = file.Plugin();
        EXPECT_EQ(am_engine_scanfile_local(&io, nullptr, "", scan.r), 14);
        EXPECT_TRUE(env.folder.log.Contains("sctrl_enginfo_scanfile_local(): enginfo is NULL."));
        /* A record of another kind is no engine either. */
        EXPECT_EQ(am_engine_scanfile_local(&io, reinterpret_cast<scanctrl_am_engine_t *>(env.info->i),
                                           "", scan.r),
                  14);
        EXPECT_EQ(am_engine_scanfile_local(&io, env.engine, "", nullptr), 14);
        EXPECT_EQ(scan.r->scan_rc, 0);
        EXPECT_EQ(scan.r->scanned, 0);
    }
    // A clone that cannot be initialised, or cannot read its pattern, returns 14 and scans
    // nothing. No extra engine is left behind.
    for (const char *failing : {"KXInit", "KXReadVirusPattern"}) {
        SCOPED_TRACE(failing);
        ScanEnv env;
        Scan scan;
        MemFile file;
        file.data = Eicar();
        brenic_standin_set_failure(failing, -6, 1);
        EXPECT_EQ(scan.Run(env, file), 14);
        brenic_standin_clear_failures();
        EXPECT_EQ(scan.r->scan_rc, 0);
        EXPECT_EQ(scan.r->scanned, 0);
        EXPECT_EQ(env.folder.LiveEngines(), 2);
        EXPECT_EQ(env.folder.CountCalls("KXScanResource"), 0u);
        EXPECT_TRUE(env.folder.log.Contains(std::string("sctrl_engine_scanfile_local(): ") +
                                            (failing == std::string("KXInit") ? "KXIinit()" : "KXReadVirusPattern()") +
                                            " failed. error code: -6"));
    }
}

/* ---------------------------------------------------------------- caps, hashes, timing */

TEST(ScanFile, ListCapsDropNodesButKeepCounting)
{
    ScanEnv env;
    sctrl_virus_info_count = 2;
    sctrl_error_info_count = 1;
    sctrl_object_info_count = 2;
    Scan scan(1 | SCTRL_OPT_MEMBER_ERRORS);
    MemFile file;
    file.data = Pack({{"1", "VIRUSMARK1"}, {"2", "VIRUSMARK1"}, {"3", "VIRUSMARK1"},
                      {"4", "UNSCANMARK"}, {"5", "UNSCANMARK"}});
    scan.Run(env, file);
    EXPECT_EQ(scan.r->nr_virus, 3u);
    EXPECT_EQ(scan.r->virus_count, 2);
    EXPECT_EQ(scan.r->nr_unscannable, 2u);
    EXPECT_EQ(scan.r->error_count, 1u);
    EXPECT_EQ(scan.r->object_count, 2u);
    EXPECT_EQ(scan.r->scan_rc, 2);
}

// The scan and action times start at -1, so values of 0 or more prove the scan wrote them.
TEST(ScanFile, Timing)
{
    ScanEnv env;
    Scan scan;
    am_time_info *timing = am_time_info_new();
    ASSERT_NE(timing, nullptr);
    timing->scan = timing->action = -1;
    scan.r->time_info = timing;
    MemFile file;
    file.data = Eicar();
    EXPECT_EQ(scan.Run(env, file), 0);
    EXPECT_GE(timing->scan, 0.0);
    EXPECT_GE(timing->action, 0.0);
    timing->total = 1.5;
    timing->scan = 0.25;
    timing->action = 0.125;
    // Prints the scan and action times, then the total, with four decimals, for example "(0.2500
    // 0.1250)/ 1.5000 label".
    am_time_info_show(3, timing, "label");
    EXPECT_TRUE(env.folder.log.Contains(
        Framed(KESP_LOG_NOTICE, "[SCAN] (3) time:(0.2500 0.1250)/ 1.5000 label")));
    am_time_info_delete(timing);
    scan.r->time_info = nullptr;
    // A null time info is logged as an error by both show and delete, and is not read.
    am_time_info_show(1, nullptr, "x");
    am_time_info_delete(nullptr);
    EXPECT_TRUE(env.folder.log.Contains(Framed(KESP_LOG_ERR, "[SCAN] am_time_info_show")));
    EXPECT_TRUE(env.folder.log.Contains(Framed(KESP_LOG_ERR, "[SCAN] am_time_info_delete")));
}

// The dispatcher and inventory modules are loaded once per suite, because hashing and the
// file-type inventory need them running. They are torn down in reverse order of loading.
class ScanFileHashes : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dispatcher = new ManagedModule(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH);
        metainv = new ManagedModule(KESP_EVENT_METAINV, METAINV_MODULE_PATH, "debug=0");
    }
    static void TearDownTestSuite()
    {
        delete metainv;
        delete dispatcher;
        metainv = dispatcher = nullptr;
    }
    static ManagedModule *dispatcher;
    static ManagedModule *metainv;
};
ManagedModule *ScanFileHashes::dispatcher = nullptr;
ManagedModule *ScanFileHashes::metainv = nullptr;

// Hash strings exist only for infected files. MD5 is added only when kesp_fips_mode_on is 0, while
// SHA-1 is computed in both modes.
TEST_F(ScanFileHashes, DetectedFilesAreHashedMd5NotInFipsMode)
{
    ASSERT_TRUE(dispatcher->Started());
    ASSERT_TRUE(metainv->Started());
    for (int fips : {0, 1}) {
        for (bool infected : {true, false}) {
            SCOPED_TRACE(std::to_string(fips) + (infected ? " infected" : " clean"));
            ScopedInt mode(kesp_fips_mode_on, fips);
            ScanEnv env;
            Scan scan;
            Config config;
            config.c->hashValueCalEnabled = 1;
            config.c->hash_md5_wanted = 1;
            config.c->hash_sha1_wanted = 1;
            config.c->maxHashFileSizeMB = 100;
            // Copies the hash settings of a separate configuration onto the result, the way a
            // request's configuration would.
            SctrlHashSetConfig(config.c, scan.r);
            MemFile file;
            file.data = infected ? Eicar() : std::string("clean words");
            EXPECT_EQ(scan.Run(env, file), 0);
            EXPECT_EQ(scan.r->file_sha1_str != nullptr, infected);
            EXPECT_EQ(scan.r->file_md5_str != nullptr, infected && fips == 0);
        }
    }
}

/* With the file-type cache the data types come from the inventory, which asks the
 * per-scan engine through the engine context of the query. */
TEST_F(ScanFileHashes, DataTypesFromTheInventory)
{
    ASSERT_TRUE(dispatcher->Started());
    ASSERT_TRUE(metainv->Started());
    ScanEnv env;
    ScopedInt cache(sctrl_filetype_cache_enable, 1);
    Scan scan(3);
    MemFile file;
    file.data = "plain words";
    EXPECT_EQ(scan.Run(env, file), 0);
    EXPECT_EQ(scan.r->dt_type, 28);
    EXPECT_EQ(scan.r->dt_subtype, 0);
    EXPECT_STREQ(scan.r->mime_type, "text/plain");
    EXPECT_FALSE(env.folder.log.Contains("QueryMeta failed"));
}

// Without the suite's modules the hash step fails with rc=5. That failure is only logged; the
// verdict stays 2 and the scan returns 0.
TEST(ScanFile, HashFailureIsLoggedOnly)
{
    ScanEnv env;
    Scan scan;
    scan.r->hash_value_cal_enabled = 1;
    scan.r->wanted_hash_types = SCTRL_HASH_SHA1;
    scan.r->max_hash_file_size_bytes = 1 << 20;
    MemFile file;
    file.data = Eicar();
    EXPECT_EQ(scan.Run(env, file), 0);
    EXPECT_EQ(scan.r->scan_rc, 2);
    EXPECT_TRUE(env.folder.log.Contains("[SCAN/2A] calculate file hash failed: rc=5, file=/g/file.txt"));
}

/* ---------------------------------------------------------------- lists */

TEST(ScanLists, VirusAndErrorInfoNodes)
{
    ScopedInt virus_cap(sctrl_virus_info_count, 2);
    ScopedInt error_cap(sctrl_error_info_count, 1);
    Scan scan;
    scan.r->detected_sha1 = strdup("ABCDEF");
    const std::string long_name(100, 'n');
    EXPECT_EQ(sctrl_scan_add_virus_info(scan.r, "(m)", long_name.c_str(), 2, 5), 0);
    free(scan.r->detected_sha1);
    scan.r->detected_sha1 = nullptr;
    EXPECT_EQ(sctrl_scan_add_virus_info(scan.r, nullptr, nullptr, 3, 7), 0);
    EXPECT_EQ(sctrl_scan_add_virus_info(scan.r, nullptr, "third", 2, 1), -1);
    EXPECT_EQ(sctrl_scan_add_virus_info(nullptr, nullptr, "x", 2, 1), -1);
    ASSERT_EQ(scan.r->virus_count, 2);
    const kesp_scan_virus_info *first = scan.r->virus_first;
    EXPECT_EQ(std::string(first->virus_name), long_name.substr(0, 63));
    EXPECT_STREQ(first->name_suffix, "(m)");
    EXPECT_STREQ(first->detail_text, "ABCDEF");
    EXPECT_EQ(first->time_2_ns, 777u);
    EXPECT_EQ(first->next, scan.r->virus_last);
    EXPECT_EQ(scan.r->virus_last->detail_text, nullptr);
    EXPECT_STREQ(scan.r->virus_last->virus_name, "");

    kesp_scan_error_info *e = sctrl_scan_add_error_info(scan.r, "(a)", -73);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "(a)");
    EXPECT_EQ(e->status, -73);
    EXPECT_EQ(sctrl_scan_add_error_info(scan.r, nullptr, -5), nullptr);
    EXPECT_EQ(scan.r->error_count, 1u);
    // Raising the cap lets a further error node through. It is appended at the tail of the list.
    sctrl_error_info_count = 5;
    e = sctrl_scan_add_error_info(scan.r, nullptr, -5);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text, nullptr);
    EXPECT_EQ(scan.r->error_last, e);
}

/* ---------------------------------------------------------------- callbacks by hand */

/* A control block for one object of a scan of result, with a virus record when asked. */
struct Object {
    // Minimal control block for one object, pointing at result through the user data. Archive
    // names l1 to l20 fill every layer slot, so member texts can be read off by name.
    Object(kesp_scan_result *result, int32_t status, int32_t layer = 0)
    {
        user.result = result;
        user.io = nullptr;
        memset(&pfcb, 0, sizeof(pfcb));
        memset(&record, 0, sizeof(record));
        pfcb.pfcb_Status = status;
        pfcb.pfcb_CompressLayer = layer;
        pfcb.pfcb_UserData = &user;
        pfcb.pfcb_FileName = "obj";
        for (int i = 0; i < KX_MAX_LAYER; i++)
            pfcb.pfcb_NameInArchive[i] = names[i].c_str();
    }
    /* A record of the extended form with the given entries. */
    void WithRecord(const char *virus, int32_t level, std::vector<KXDETECTIONENTRY> list)
    {
        entries = std::move(list);
        snprintf(record.vi_VirusName, sizeof(record.vi_VirusName), "%s", virus);
        record.vi_Size = KX_VIRUS_RECORD_FULL;
        record.vi_Level = level;
        record.vi_EntryCount = static_cast<uint16_t>(entries.size());
        record.vi_Entries = entries.data();
        pfcb.pfcb_VirusRecord = &record;
    }
    // The action is kept in a member, so a test can read what the callback handed back to the
    // engine.
    int Report(KXHANDLE engine, int32_t action = KX_ACTION_NONE)
    {
        this->action = action;
        return sctrl_process_file(engine, &pfcb, KX_TIME_SCAN, &this->action);
    }

    sctrl_scan_user_t user;
    KXPFCB pfcb;
    KXVIRUSRECORD record;
    std::vector<KXDETECTIONENTRY> entries;
    std::string names[KX_MAX_LAYER] = {"l1", "l2", "l3", "l4", "l5", "l6", "l7",
                                       "l8", "l9", "l10", "l11", "l12", "l13", "l14",
                                       "l15", "l16", "l17", "l18", "l19", "l20"};
    int32_t action = KX_ACTION_NONE;
};

// Hash given to list entries. kShaText is the form the tests expect to find in detail_text.
const uint8_t kSha[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc,
                          0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0x00, 0xff, 0x0a, 0xa0};
const char kShaText[] = "0123456789ABCDEFFEDCBA987654321000FF0AA0";

// Kind 0 is a pattern hit, kind 1 a CDF hit and kind 2 a UDF hit, shown by codes 12 and 13 in
// Describe. Entries with de_Valid 0 or a kind above 2 are skipped.
KXDETECTIONENTRY Entry(uint16_t kind, uint16_t action, const char *long_name,
                       const uint8_t *sha = nullptr, uint16_t valid = 1)
{
    KXDETECTIONENTRY e;
    memset(&e, 0, sizeof(e));
    e.de_Valid = valid;
    e.de_Kind = kind;
    e.de_Action = action;
    e.de_LongName = long_name;
    e.de_Sha1 = sha;
    return e;
}

// Worked example, "UDF action overwritten": the entry's action 4 is replaced by overwrite_udf 3,
// giving a first action of 3. The second action 25 comes from type 2's kBypass. When two entries
// of one kind appear, the later one decides, and its null SHA-1 leaves detail_text null.
TEST(ScanCallbacks, DecidingSlotAndItsActions)
{
    const struct {
        const char *name;
        std::vector<KXDETECTIONENTRY> entries;
        uint8_t overwrite_cdf, overwrite_udf;
        uint8_t type2_first; /* "Virus_One" is of type 2 */
        std::string node;
        int first, second;
        const char *sha1;
    } cases[] = {
        {"UDF over pattern",
         {Entry(0, 0, "Virus_One"), Entry(2, 4, "UDF_one", kSha)}, 255, 255, kDeny,
         "[UDF_one - 2/13]", 4, 25, kShaText},
        {"UDF action overwritten", {Entry(2, 4, "UDF_one", kSha)}, 255, 3, kDeny,
         "[UDF_one - 2/13]", 3, 25, kShaText},
        {"CDF over a bypassing pattern",
         {Entry(0, 0, "Virus_One"), Entry(1, 2, "CDF_one", kSha)}, 255, 255, kBypass,
         "[CDF_one - 2/12]", 2, 25, kShaText},
        {"pattern over CDF", {Entry(1, 2, "CDF_one", kSha), Entry(0, 0, "Virus_One")}, 255, 255,
         kDeny, "[Virus_One - 2/2]", kDeny, 25, nullptr},
        {"CDF action overwritten", {Entry(1, 2, "CDF_one", kSha)}, 3, 255, kDeny,
         "[CDF_one - 2/12]", 3, 25, kShaText},
        {"later entry of a kind wins",
         {Entry(2, 4, "UDF_one", kSha), Entry(2, 3, "UDF_two", nullptr)}, 255, 255, kDeny,
         "[UDF_two - 2/13]", 3, 25, nullptr},
        {"invalid entries and kinds above 2 skipped",
         {Entry(2, 4, "UDF_one", kSha, 0), Entry(3, 4, "odd"), Entry(0, 0, "Virus_One")}, 255,
         255, kDeny, "[Virus_One - 2/2]", kDeny, 25, nullptr},
        {"no long name: the virus name", {Entry(1, 2, nullptr, kSha)}, 255, 255, kDeny,
         "[Virus_One - 2/12]", 2, 25, kShaText},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScanEnv env;
        Scan scan;
        scan.r->overwrite_cdf_act = c.overwrite_cdf;
        scan.r->overwrite_udf_act = c.overwrite_udf;
        scan.SetTypeActions(2, c.type2_first, kBypass);
        Object object(scan.r, 1);
        object.WithRecord("Virus_One", 0, c.entries);
        EXPECT_EQ(object.Report(env.engine->engine), 0);
        EXPECT_EQ(Describe(Nodes(scan.r)), c.node);
        EXPECT_EQ(scan.r->first_action, c.first);
        EXPECT_EQ(scan.r->second_action, c.second);
        ASSERT_NE(scan.r->virus_first, nullptr);
        EXPECT_STREQ(scan.r->virus_first->detail_text, c.sha1);
        EXPECT_EQ(scan.r->detected_sha1, nullptr);
        EXPECT_EQ(scan.r->nr_virus, 1u);
        EXPECT_EQ(scan.r->virus_flag, 1u);
    }
}

// After a CDF hit at layer 1, a later clean object in the same scan is counted as a virus too
// (nr_virus 2, nr_clean 0). After a pattern hit, the clean object counts as clean.
TEST(ScanCallbacks, ListSlotsRepeatForLaterCleanObjectsGlobalDoesNot)
{
    for (bool list : {true, false}) {
        SCOPED_TRACE(list);
        ScanEnv env;
        Scan scan;
        Object hit(scan.r, 1, 1);
        hit.WithRecord("Virus_One", 0, {list ? Entry(1, 2, "CDF_one", kSha) : Entry(0, 0, "Virus_One")});
        EXPECT_EQ(hit.Report(env.engine->engine), 0);
        Object later(scan.r, 0, 1);
        EXPECT_EQ(later.Report(env.engine->engine), 0);
        EXPECT_EQ(scan.r->nr_virus, list ? 2u : 1u);
        EXPECT_EQ(scan.r->virus_count, list ? 2 : 1);
        EXPECT_EQ(scan.r->nr_clean, list ? 0u : 1u);
        EXPECT_EQ(scan.r->nr_virus_in_compressed_file, list ? 2u : 1u);
    }
}

// Levels 1 to 4 give type 10 or 11, with per-level actions 40 to 43. Any other level, such as 5,
// 1000 or -7, falls back to type 7 and its actions. A name without properties gets type 17, an
// empty malware name, and a logged lookup failure.
TEST(ScanCallbacks, PatternLevelsByHand)
{
    const struct {
        int32_t level;
        const char *virus;
        uint32_t type;
        int first;
        const char *malware_name;
    } cases[] = {
        {1, "Virus_One", 10, 40, "Virus"},  {2, "Virus_One", 11, 41, "Virus"},
        {4, "Virus_One", 11, 43, "Virus"},  {5, "Virus_One", 7, 77, "Virus"},
        {1000, "Virus_One", 7, 77, "Virus"}, {-7, "Virus_One", 7, 77, "Virus"},
        {0, "Virus_One", 2, 21, "Virus"},   {0, "Hard_Two", 1, 11, "Trojan_XYZ"},
        /* An unknown name: no property, no major type. */
        {0, "Nobody", 17, 77, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.virus);
        ScanEnv env;
        Scan scan;
        scan.SetTypeActions(1, 11, 12);
        scan.SetTypeActions(2, 21, 22);
        scan.SetTypeActions(7, 77, 78);
        Object object(scan.r, 1);
        object.WithRecord(c.virus, c.level, {Entry(0, 0, c.virus)});
        EXPECT_EQ(object.Report(env.engine->engine), 0);
        const kesp_scan_detection_event &slot = scan.r->detection_events[2];
        EXPECT_EQ(slot.malware_type, c.type);
        EXPECT_EQ(slot.action_1st, c.first);
        EXPECT_STREQ(slot.malware_name, c.malware_name);
        EXPECT_EQ(slot.level, static_cast<uint32_t>(c.level));
        EXPECT_EQ(env.folder.log.Contains("KXGetVirusPropertyByName(KXVPN_QUERY_MAJOR) failed."),
                  std::string(c.virus) == "Nobody");
    }
}

// The action handed back for a member at layer 2. Quarantine first hands on the second action when
// that is clean or delete. Quarantine or deny without a member action returns -1 and counts the
// quarantine or the deny. Clean first after an earlier action error is turned into bypass.
TEST(ScanCallbacks, MemberActionGivenBackToTheEngine)
{
    const struct {
        uint8_t first, second;
        uint32_t action_error;
        int32_t action;
        uint32_t quarantine, deny;
    } cases[] = {
        {kQuarantine, kClean, 0, kClean, 0, 0},   {kQuarantine, kDelete, 0, kDelete, 0, 0},
        {kQuarantine, kDeny, 0, -1, 1, 0},        {kClean, kQuarantine, 0, kClean, 0, 0},
        {kDelete, kDeny, 0, kDelete, 0, 0},       {kBypass, kDelete, 0, kDelete, 0, 0},
        {kDeny, kBypass, 0, -1, 0, 1},            {kBypass, kBypass, 0, -1, 0, 0},
        {kClean, kDelete, 1, kBypass, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.second));
        ScanEnv env;
        Scan scan;
        scan.SetTypeActions(2, c.first, c.second);
        scan.r->nr_action_error = c.action_error;
        Object object(scan.r, 1, 2);
        object.WithRecord("Virus_One", 0, {Entry(0, 0, "Virus_One")});
        EXPECT_EQ(object.Report(env.engine->engine), 0);
        EXPECT_EQ(object.action, c.action);
        EXPECT_EQ(scan.r->nr_action_quarantine, c.quarantine);
        EXPECT_EQ(scan.r->nr_action_deny, c.deny);
        EXPECT_EQ(scan.r->max_layer, 2u);
        // Layer 2 uses one archive name, then the object's own file name.
        EXPECT_EQ(Describe(Nodes(scan.r)), "[Virus_One (l1(obj)) 2/2]");
    }
}

// Time 2 is the first action and time 3 the second. For members, the node records the action and
// status in the slot of that time. For the file itself, the node's results stay 0 and
// top_action_status takes the status. A failed action usually returns bypass and counts an action
// error.
TEST(ScanCallbacks, ActionCalls)
{
    const struct {
        const char *name;
        int time;
        int32_t layer, status;
        uint8_t first, second;
        uint32_t action_error_before;
        int32_t action;
        int rc;
        int32_t action_after;
        uint32_t action_error, cleaned, deny;
    } cases[] = {
        {"file: done", 2, 0, 0, kClean, kDelete, 0, kClean, 0, kClean, 0, 0, 0},
        {"file: failed", 2, 0, -1, kClean, kDelete, 0, kClean, 0, kBypass, 1, 0, 0},
        {"member after an error", 2, 1, 0, kClean, kDelete, 1, kClean, 0, kBypass, 1, 0, 0},
        {"member cleaned", 2, 1, 0, kClean, kDelete, 0, kClean, 0, kClean, 0, 1, 0},
        {"member deleted", 2, 1, 0, kDelete, kDeny, 0, kDelete, 0, kDelete, 0, 1, 0},
        {"member bypassed", 2, 1, 0, kBypass, kBypass, 0, kBypass, 0, kBypass, 0, 0, 0},
        {"failed, then deny", 2, 1, -1, kClean, kDeny, 0, kClean, 0, kBypass, 0, 0, 1},
        {"failed, then bypass", 2, 1, -1, kClean, kBypass, 0, kClean, 0, kBypass, 0, 0, 0},
        {"failed clean, quarantine", 2, 1, -1, kClean, kQuarantine, 0, kClean, -88, kBypass, 1, 0,
         0},
        {"failed delete", 2, 1, -1, kDelete, kClean, 0, kDelete, 0, kBypass, 1, 0, 0},
        {"failed clean, delete", 2, 1, -1, kClean, kDelete, 0, kClean, 1, kDelete, 0, 0, 0},
        {"failed clean, clean", 2, 1, -1, kClean, kClean, 0, kClean, 0, kBypass, 1, 0, 0},
        {"second: file failed", 3, 0, -1, kClean, kDelete, 0, kDelete, 0, kBypass, 1, 0, 0},
        {"second: member deleted", 3, 1, 0, kClean, kDelete, 0, kDelete, 0, kDelete, 0, 1, 0},
        {"second: member failed", 3, 1, -1, kClean, kDelete, 0, kDelete, 0, kDelete, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scan scan;
        // The node that the action results are written to; without it,
        // sctrl_scan_set_action_result returns -1.
        ASSERT_EQ(sctrl_scan_add_virus_info(scan.r, "(m)", "v", 2, 2), 0);
        scan.r->first_action = c.first;
        scan.r->second_action = c.second;
        scan.r->nr_action_error = c.action_error_before;
        Object object(scan.r, c.status, c.layer);
        int32_t action = c.action;
        EXPECT_EQ(sctrl_process_file(nullptr, &object.pfcb, c.time, &action), c.rc);
        EXPECT_EQ(action, c.action_after);
        EXPECT_EQ(scan.r->nr_action_error, c.action_error);
        EXPECT_EQ(scan.r->nr_virus_cleaned, c.cleaned);
        EXPECT_EQ(scan.r->nr_action_deny, c.deny);
        const kesp_scan_virus_info *node = scan.r->virus_last;
        if (c.layer > 0 && c.time == 2) {
            EXPECT_EQ(node->action_1st, static_cast<uint8_t>(c.action));
            EXPECT_EQ(node->action_1st_result, c.status);
        } else if (c.layer > 0) {
            EXPECT_EQ(node->action_2nd, static_cast<uint8_t>(c.action));
            EXPECT_EQ(node->action_2nd_result, c.status);
        } else {
            EXPECT_EQ(node->action_1st_result, 0);
        }
        if (c.time == 2 && c.layer == 0) {
            EXPECT_EQ(scan.r->top_action_status, c.status);
        }
    }
    // Setting a result returns -1 when there is no node, when the time is 4, or when the result is
    // null.
    Scan empty;
    EXPECT_EQ(sctrl_scan_set_action_result(empty.r, 2, 3, 0), -1);
    ASSERT_EQ(sctrl_scan_add_virus_info(empty.r, nullptr, "v", 2, 2), 0);
    EXPECT_EQ(sctrl_scan_set_action_result(empty.r, 4, 3, 0), -1);
    EXPECT_EQ(sctrl_scan_set_action_result(nullptr, 2, 3, 0), -1);
}

// Routing of statuses. -66 counts as unscannable through the scan call but as a scan error through
// the error call. -5 through the scan call returns 14 and counts nr_error. In every case,
// error_code takes the status.
TEST(ScanCallbacks, ScanAndErrorCallsOnEngineStatuses)
{
    const struct {
        int32_t status;
        int32_t action; /* -1: the scan call, else the error call */
        int rc;
        uint32_t unscannable, error, scan_error;
    } cases[] = {
        {-66, -1, 0, 1, 0, 0},  {-66, 0, 0, 0, 0, 1},  {-65, 0, 0, 1, 0, 0},
        {-92, -1, 0, 1, 0, 0},  {-91, 0, 0, 1, 0, 0},  {-5, -1, 14, 0, 1, 0},
        {-5, 0, 0, 0, 0, 1},    {-82, -1, 0, 1, 0, 0}, {-74, 0, 0, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.action));
        Scan scan;
        Object object(scan.r, c.status, 1);
        EXPECT_EQ(object.Report(nullptr, c.action), c.rc);
        EXPECT_EQ(scan.r->nr_unscannable, c.unscannable);
        EXPECT_EQ(scan.r->nr_error, c.error);
        EXPECT_EQ(scan.r->nr_scan_error, c.scan_error);
        EXPECT_EQ(scan.r->error_code, c.status);
    }
}

// A null control block, missing user data, or user data without a result each return 0. Only the
// first and last of these are logged.
TEST(ScanCallbacks, BadInputIsAnsweredWithZero)
{
    LogMask mask(0xff);
    LogCapture log;
    int32_t action = -1;
    EXPECT_EQ(sctrl_process_file(nullptr, nullptr, 1, &action), 0);
    EXPECT_TRUE(log.Contains("sctrl_process_file: pfcb NULL"));
    KXPFCB pfcb;
    memset(&pfcb, 0, sizeof(pfcb));
    EXPECT_EQ(sctrl_process_file(nullptr, &pfcb, 1, &action), 0);
    sctrl_scan_user_t user = {nullptr, nullptr};
    pfcb.pfcb_UserData = &user;
    EXPECT_EQ(sctrl_process_file(nullptr, &pfcb, 1, &action), 0);
    EXPECT_TRUE(log.Contains("sctrl_process_file: sresult NULL"));

    Scan scan;
    // Layer 25 is beyond the 20 names of the block. The member text stops after l19 and ends with
    // the file name, yet max_layer still records 25.
    Object object(scan.r, 1, 25); /* a layer count beyond the names of the block */
    /* A name that fills its whole field, without a terminator. */
    memset(object.record.vi_VirusName, 'V', sizeof(object.record.vi_VirusName));
    object.record.vi_Size = KX_VIRUS_RECORD_FULL;
    object.entries = {Entry(1, 2, nullptr, kSha)};
    object.record.vi_EntryCount = 1;
    object.record.vi_Entries = object.entries.data();
    object.pfcb.pfcb_VirusRecord = &object.record;
    EXPECT_EQ(sctrl_process_file(nullptr, &object.pfcb, 7, &action), 0);
    EXPECT_TRUE(log.Contains("[SCAN] sctrl_process_file time:7"));
    // A null action pointer is accepted. The virus list still holds one node, because this second
    // report did not add another.
    EXPECT_EQ(sctrl_process_file(nullptr, &object.pfcb, 1, nullptr), 0);
    ASSERT_EQ(scan.r->virus_count, 1);
    EXPECT_EQ(std::string(scan.r->virus_first->virus_name), std::string(63, 'V'));
    std::string member = scan.r->virus_first->name_suffix;
    EXPECT_EQ(member.substr(0, 7), "(l1(l2(");
    EXPECT_NE(member.find("(l19(obj)"), std::string::npos);
    EXPECT_EQ(member.find("l20"), std::string::npos);
    EXPECT_EQ(scan.r->max_layer, 25u);

    /* Records shorter than the extended form carry no entries to read. */
    Scan short_record;
    Object shorter(short_record.r, 1);
    shorter.WithRecord("Virus_One", 0, {Entry(1, 2, "CDF_one", kSha)});
    shorter.record.vi_Size = KX_VIRUS_RECORD_ENTRIES_MIN - 1;
    EXPECT_EQ(shorter.Report(nullptr), 0);
    EXPECT_EQ(short_record.r->virus_count, 0);
    EXPECT_EQ(short_record.r->nr_clean, 1u);
}

// Two names of 3000 characters exceed the member text length, which is cut to exactly
// SCTRL_MEMBER_TEXT_MAX characters.
TEST(ScanCallbacks, MemberPathTextIsCut)
{
    Scan scan;
    Object object(scan.r, 1, 3);
    const std::string long_name(3000, 'x');
    object.names[0] = long_name;
    object.names[1] = long_name;
    object.pfcb.pfcb_NameInArchive[0] = object.names[0].c_str();
    object.pfcb.pfcb_NameInArchive[1] = object.names[1].c_str();
    object.WithRecord("v", 0, {Entry(2, 2, "UDF_one", kSha)});
    EXPECT_EQ(object.Report(nullptr), 0);
    ASSERT_EQ(scan.r->virus_count, 1);
    EXPECT_EQ(strlen(scan.r->virus_first->name_suffix), static_cast<size_t>(SCTRL_MEMBER_TEXT_MAX));
}

// The handle's type is kept for a ".com" name of type 5 and for other types such as 28. Type 5
// under any other name becomes -1/11. No handle gives -1/-1, and options 0 record no object at
// all.
TEST(ScanCallbacks, PostExtractDataTypes)
{
    const struct {
        const char *name;
        int16_t type, subtype;
        bool handle;
        uint32_t options;
        std::string object; /* "" for none */
    } cases[] = {
        {"x.com", 5, 0, true, 1, "(x.com) com 5/0"},
        {"x.COM", 5, 0, true, 1, "(x.COM) COM 5/0"},
        {"x.exe", 5, 0, true, 1, "(x.exe) exe -1/11"},
        {"noext", 5, 0, true, 1, "(noext)  -1/11"},
        {"d.x/noext", 28, 0, true, 1, "(d.x/noext)  28/0"},
        {"a.txt", 28, 0, false, 1, "(a.txt) txt -1/-1"},
        {"a.txt", 28, 0, true, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogMask mask(0xff);
        LogCapture log;
        Scan scan(c.options);
        sctrl_scan_user_t user = {scan.r, nullptr};
        KXRESHANDLE handle;
        memset(&handle, 0, sizeof(handle));
        handle.h_Size = sizeof(handle);
        handle.h_DataType = c.type;
        handle.h_DataSubType = c.subtype;
        RESOURCE resource;
        memset(&resource, 0, sizeof(resource));
        resource.r_Size = sizeof(resource);
        resource.r_Type = KX_RESOURCE_MEMBER;
        resource.r_Name = c.name;
        resource.r_Handle = c.handle ? &handle : nullptr;
        handle.h_Resource = &resource; /* not one of the engine's: its type query fails */
        KXHANDLE engine = nullptr;
        // A real engine handle from KXInit for sctrl_post_exact_arch, quit again at the end of
        // each case.
        ASSERT_EQ(KXInit(0, "KES", nullptr, &engine), 0);
        EXPECT_EQ(sctrl_post_exact_arch(engine, &resource, &user), 0);
        KXQuit(engine);
        std::string object;
        if (const kesp_scan_object_info *o = scan.r->object_first)
            object = std::string(o->name) + " " + o->file_ext + " " +
                     std::to_string(static_cast<int32_t>(o->major_type)) + "/" +
                     std::to_string(static_cast<int32_t>(o->minor_type));
        EXPECT_EQ(object, c.object);
        if (c.options != 0) {
            EXPECT_TRUE(log.Contains(c.handle ? "KXDataTypeFD() = " : "]: no r_Handle"));
        }
    }
    // Null arguments to the archive and OLE callbacks return 0 and leave scan_rc at 0. Null
    // resources, results and OLE infos are logged.
    LogMask mask(0xff);
    LogCapture log;
    Scan scan;
    sctrl_scan_user_t user = {scan.r, nullptr};
    EXPECT_EQ(sctrl_post_exact_arch(nullptr, nullptr, &user), 0);
    EXPECT_TRUE(log.Contains("sctrl_post_exact_arch: NULL Res"));
    RESOURCE resource;
    memset(&resource, 0, sizeof(resource));
    EXPECT_EQ(sctrl_post_exact_arch(nullptr, &resource, nullptr), 0);
    EXPECT_TRUE(log.Contains("sctrl_post_exact_arch: NULL sresult"));
    EXPECT_EQ(sctrl_process_ole_embed(nullptr, nullptr, &user), 0);
    EXPECT_TRUE(log.Contains("sctrl_process_ole_embed(0) oei=NULL"));
    KXOLEEMBEDINFO info = {sizeof(KXOLEEMBEDINFO), 2, nullptr};
    EXPECT_EQ(sctrl_process_ole_embed(nullptr, &info, &user), 0);
    EXPECT_EQ(sctrl_pre_exact_arch(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(scan.r->scan_rc, 0);
}

/* Control blocks and records of every odd shape: layers far out of range, missing and
 * huge names, unterminated virus names, sizes and entry lists that disagree, any level,
 * kind, status, time and action. Nothing may read out of bounds (the sanitizers watch)
 * and the lists stay consistent with their counts. */
TEST(ScanCallbacks, OddRecordsNeverCrash)
{
    // A fixed seed makes every run pick the same 4000 rounds. The ranges deliberately straddle the
    // valid bounds, for example layers from -5 to 40 and sizes from 0 to 64.
    LogMask quiet(0);
    std::mt19937 random(20261215);
    auto pick = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    Scan scan;
    KXHANDLE engine = nullptr;
    ASSERT_EQ(KXInit(0, "KES", nullptr, &engine), 0);
    std::vector<std::string> pool = {"", "a", "x.js", "b.doc", std::string(5000, 'n'), "..",
                                     "dir/x.com"};
    for (int round = 0; round < 4000; round++) {
        scan.r->options = static_cast<uint32_t>(pick(0, 0xff));
        scan.r->first_action = static_cast<uint8_t>(pick(0, 255));
        scan.r->second_action = static_cast<uint8_t>(pick(0, 255));
        scan.r->overwrite_cdf_act = static_cast<uint8_t>(pick(0, 255));
        scan.r->active_action_enable = static_cast<uint8_t>(pick(0, 1));
        Object object(scan.r, pick(-100, 3), pick(-5, 40));
        for (int i = 0; i < KX_MAX_LAYER; i++)
            object.pfcb.pfcb_NameInArchive[i] =
                pick(0, 5) == 0 ? nullptr : pool[static_cast<size_t>(pick(0, 6))].c_str();
        object.pfcb.pfcb_FileName =
            pick(0, 3) == 0 ? nullptr : pool[static_cast<size_t>(pick(0, 6))].c_str();
        if (pick(0, 3) != 0) {
            for (char &ch : object.record.vi_VirusName)
                ch = static_cast<char>(pick(1, 255));
            if (pick(0, 1) == 0)
                snprintf(object.record.vi_VirusName, sizeof(object.record.vi_VirusName), "%s",
                         pick(0, 1) == 0 ? "GenericMac_XM" : "PACP_CORRUPTPE.STD.x");
            object.record.vi_Size = static_cast<uint16_t>(pick(0, 64));
            object.record.vi_Level = pick(-3, 9);
            const int count = pick(0, 5);
            for (int i = 0; i < count; i++)
                object.entries.push_back(Entry(static_cast<uint16_t>(pick(0, 4)),
                                               static_cast<uint16_t>(pick(0, 300)),
                                               pick(0, 2) == 0 ? nullptr : "long",
                                               pick(0, 1) == 0 ? nullptr : kSha,
                                               static_cast<uint16_t>(pick(0, 2))));
            object.record.vi_EntryCount = static_cast<uint16_t>(object.entries.size());
            object.record.vi_Entries = object.entries.empty() ? nullptr : object.entries.data();
            object.pfcb.pfcb_VirusRecord = &object.record;
        }
        int32_t action = pick(-2, 30);
        // Any time from 0 to 4 and, in one case out of ten, a null action pointer. The only return
        // values allowed are 0, 1, 14 and SCTRL_STOP_FILE.
        int rc = sctrl_process_file(engine, &object.pfcb, pick(0, 4), pick(0, 9) == 0 ? nullptr : &action);
        EXPECT_TRUE(rc == 0 || rc == 1 || rc == 14 || rc == SCTRL_STOP_FILE) << rc;
        // Clears the virus list once it passes 200 nodes, so it cannot grow across all rounds. The
        // final walk checks the nodes left after the last clear.
        if (scan.r->virus_count > 200)
            kesp_event_free_virus_info(scan.r);
    }
    KXQuit(engine);
    int32_t counted = 0;
    for (const kesp_scan_virus_info *v = scan.r->virus_first; v != nullptr; v = v->next) {
        EXPECT_LT(strlen(v->virus_name), sizeof(v->virus_name));
        if (v->name_suffix != nullptr) {
            EXPECT_LE(strlen(v->name_suffix), static_cast<size_t>(SCTRL_MEMBER_TEXT_MAX));
        }
        counted++;
    }
    EXPECT_EQ(counted, scan.r->virus_count);
}

/* ---------------------------------------------------------------- concurrency */

/* Scans of clean, infected and archived files on one configured engine from many threads:
 * each result is its own scan's, and every clone is gone afterwards. */
TEST(ScanFileConcurrency, ManyScansOnOneEngine)
{
    // Runs only when SCANCTRL_CONCURRENCY is set, so the regular suite skips it.
    if (getenv("SCANCTRL_CONCURRENCY") == nullptr)
        GTEST_SKIP() << "runs as kesp_scanctrl_concurrency";
    ScanEnv env;
    LogMask quiet(0x1f);
    const int kThreads = 8;
    const int kRounds = 150;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&env, &wrong, t] {
            for (int i = 0; i < kRounds; i++) {
                // (i + t) % 3 gives each thread a mix of all three kinds, out of step with the
                // other threads.
                const int kind = (i + t) % 3;
                Scan scan(1);
                scan.SetTypeActions(2, kClean, kDeny);
                MemFile file;
                file.data = kind == 0   ? std::string("clean words ") + std::to_string(i)
                            : kind == 1 ? Eicar()
                                        : Pack({{"a.txt", "x VIRUSMARK1 y"}, {"b", "clean"}});
                int rc = scan.Run(env, file);
                const int32_t verdict = kind == 0 ? 1 : 2;
                // The test file is reported as type 3 and the packed virus as type 2, as in
                // VerdictsReturnValuesAndDetections. The clean first action must clean the archive
                // member and remove its marker from the file.
                const int32_t type = kind == 1 ? 3 : 2;
                if (rc != 0 || scan.r->scan_rc != verdict ||
                    (kind != 0 && (scan.r->virus_count != 1 ||
                                   scan.r->virus_first->malware_type != type)) ||
                    (kind == 2 && (scan.r->nr_virus_cleaned != 1 ||
                                   file.data.find("VIRUSMARK1") != std::string::npos)))
                    wrong++;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(env.folder.LiveEngines(), 2);
}

/* ---------------------------------------------------------------- uploads */

/* Upload types x active constructs through the whole one-file scan with options 0x87
 * (member types, MIME check, active content, re-typing by content): the detection of
 * each cell, the same in read units 1, 7 and the default. */
TEST(ScanFile, UploadMatrixOfTypesAndActiveConstructs)
{
    // The matrix runs between sapscan_scan_init and sapscan_scan_fini.
    sapscan_scan_init();
    struct Type {
        const char *name;
        const char *ext;
        std::string head;
    } types[] = {
        {"html", "html", "<html><body><p>a</p>\n"},
        /* conditional comments that fill the tree of alternative readings */
        {"html with conditional comments", "html",
         "<html><head><!--[if--><!--[if--><!--[if--><!--[if--><!--[if--><![if><!--></head>"
         "<body><p>a</p>\n"},
        {"xml", "xml", "<?xml version=\"1.0\"?>\n<doc>\n"},
        {"svg", "svg", "<?xml version=\"1.0\"?>\n<svg width=\"1\">\n"},
        {"text", "txt", "plain words here\n"},
        {"javascript", "js", "var a = 1;\n"},
        {"pdf", "pdf", "%PDF-1.4\n"},
        {"gif", "gif", "GIF89a\x01\x02\x03"},
        {"jar", "jar", std::string("PK\x05\x06", 4) + std::string(18, '\x01')},
        {"jpeg", "jpg", "\xff\xd8\xff\xe0\x01\x02"},
        {"binary", "bin", std::string("\x01\x02\x03\0", 4)},
    };
    struct Construct {
        const char *name;
        std::string body;
    } constructs[] = {
        {"none", "nothing active\n"},
        {"script", "<script>x()</script>\n"},
        {"event", "<p onclick=\"x()\">a</p>\n"},
        {"script uri", "<a href=\"javascript:x()\">a</a>\n"},
        {"css expression", "<p style=\"width:expression(x())\">a</p>\n"},
        {"server script", "<p>a</p><% x() %>\n"},
        {"pdf javascript", "<< /S /JavaScript /JS (app.alert(1)) >>\n"},
        {"gif archive", std::string("PK\x03\x04", 4) + "zz\n"},
    };
    /* Expected detection name by (type, construct), "" for none. */
    auto expected = [](const std::string &type, const std::string &construct) -> std::string {
        // Markup constructs count only for types that can hold them. The PDF JavaScript and
        // GIF-archive constructs have their own detection names.
        const bool markup = construct == "script" || construct == "event" ||
                            construct == "script uri" || construct == "css expression" ||
                            construct == "server script";
        if (type == "javascript") /* unless the archive bytes make it binary */
            return construct == "gif archive" ? "" : "CV_ACTIVE_CONTENT_JAVASCRIPT_FILE";
        if (type == "pdf")
            return construct == "pdf javascript" ? "CV_ACTIVE_CONTENT_SCRIPT_PDF" : "";
        if (type == "gif") {
            if (construct == "gif archive")
                return "CV_ACTIVE_CONTENT_GIFAR";
            return markup ? "CV_ACTIVE_CONTENT_SCRIPT_GIF" : "";
        }
        if (type == "jpeg")
            return markup ? "CV_ACTIVE_CONTENT_SCRIPT_JPEG" : "";
        if (type == "jar" || type == "binary")
            return markup ? "CV_ACTIVE_CONTENT_SCRIPT" : "";
        return markup ? "CV_ACTIVE_CONTENT_JAVASCRIPT_HTML" : "";
    };
    // The global read unit is saved and restored after the loops, so later tests see the value
    // they started with.
    const int saved_unit = sctrl_debug_read_unit;
    for (const Type &t : types) {
        for (const Construct &c : constructs) {
            std::string first;
            for (int unit : {0, 1, 7}) {
                SCOPED_TRACE(std::string(t.name) + " x " + c.name + " unit " +
                             std::to_string(unit));
                // Unit 0 in the loop stands for the default read unit. Results with units 1 and 7
                // must equal the default's result for the same cell.
                sctrl_debug_read_unit = unit > 0 ? unit : SCTRL_DEFAULT_DEBUG_READ_UNIT;
                ScanEnv env;
                std::string target = std::string("/g/upload.") + t.ext;
                Scan scan(0x87, target.c_str());
                free(scan.r->file_ext);
                scan.r->file_ext = strdup(t.ext);
                MemFile file;
                file.data = t.head + c.body;
                scan.Run(env, file);
                std::string got = Describe(Nodes(scan.r));
                if (unit == 0)
                    first = got;
                else
                    EXPECT_EQ(got, first);
                std::string want = expected(t.name, c.name);
                if (unit == 0) {
                    // Only the default-unit run is checked against the expected name, as "[name -
                    // 12/8]" with verdict active content, or as empty and clean.
                    EXPECT_EQ(got, want.empty() ? "" : "[" + want + " - 12/8]");
                    EXPECT_EQ(scan.r->scan_rc, want.empty() ? SCTRL_VERDICT_CLEAN
                                                            : SCTRL_VERDICT_ACTIVE_CONTENT);
                }
            }
        }
    }
    sctrl_debug_read_unit = saved_unit;
    sapscan_scan_fini();
}

}  // namespace
