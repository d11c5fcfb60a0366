/* Configured engines against the stand-in engine, read through its call trace: the calls
 * of a creation and their values in order, the archive extension rule, the extract limits
 * from options, the grey flag written back, Telvex-X, the rule exclusions, the cloud-scan
 * handle, every refused call of the creation (nothing left behind) and of the settings
 * (its exact line, the engine still made), deletion and the checks of foreign records. */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "engine_test_util.h"

namespace {

// Marks a trace value as not compared, for calls such as the pattern read, the two paths and the
// rule exclusions, whose values differ from run to run.
constexpr long long kAny = LLONG_MIN;

struct Expected {
    const char *function;
    unsigned long long id;
    long long value; /* kAny: not compared */
};

/* A working folder with the main family and a manager over it. */
struct EngineCase {
    // Each case gets its own folder with a kQrd pattern of version 1234567, which creation must
    // load; the creation test reads that version back from the engine.
    EngineCase() { folder.AddPattern(kQrd, 1234567); }
    EngineFolder folder;
};

/* The configuration whose settings are traced: every value told apart. */
void Distinctive(Config &cfg)
{
    // Each field gets a value unlike its neighbours, so a setting fed from the wrong field, or two
    // calls swapped, shows up in the trace; with every other bit of flags set, the boolean setters
    // do not all read the same.
    kesp_am_config *c = cfg.c;
    c->flags = 0x55555u; /* bits 0, 2, ..., 18 */
    c->scanlayer_decompress = 7;
    c->scanlayer_ole = 3;
    c->extract_file_count = 10;
    c->extract_file_ratio = 20;
    c->extract_file_size = 30000;
    c->cfg_spyware = 1;
    // Spyware on with greyarea 0: the grey flag must come out as 255 and be written back into the
    // configuration.
    c->cfg_greyarea = 0;
    c->cfg_product_id = 0x1234;
    c->cfg_PETrapSensitivity = 2;
    c->cfg_ScriptPatternOption = 0xFF; /* a signed byte: -1 */
    c->cfg_MailTrap = 1;
    c->cfg_aggressive = 2;
    c->heuristic_level = 3;
    c->memory_decompress_size = 4096;
    c->verbose_level = 5;
    c->cfg_strip_macro = -1;
    c->cfg_scanole = 1;
    c->soDetectionEnabled = 1;
    c->cfg_brenic_aggressive_level = 3;
    c->brenic_rule_exclusion_enabled = 1;
    // After the empty piece is dropped, three rules remain, which gives three KXSetConfigEx calls
    // at the end of the trace.
    cfg.Set(&kesp_am_config::brenic_rule_exclusion, "a;b;;c");
}

TEST(EngineConfig, CreationMakesTheCallsInOrderWithTheConfigurationsValues)
{
    EngineCase t;
    Config cfg;
    Distinctive(cfg);
    // Info wraps the configuration; am_engine_new stores the new engine in it and takes a
    // reference.
    Info info(cfg.c);
    Manager m;
    ASSERT_NE(m.m, nullptr);
    // Clearing after the manager is made keeps the manager's own engine setup out of the trace, so
    // only this am_engine_new is recorded.
    t.folder.ClearTrace();
    scanctrl_am_engine_t *engine = am_engine_new(m.m, info.i);
    ASSERT_NE(engine, nullptr);

    // The exact sequence am_engine_new makes, with the configuration's values carried straight
    // through: layer counts, extract limits, product id, heuristic and verbose levels, strip-macro
    // flag. The paging flag is set before the pattern is read, and the archive rule's clear call
    // follows KXSetProcessAllFileInArcFlag.
    const Expected expected[] = {
        {"KXInit", 0, 0},
        {"KXSetConfig", KXCFG_PAGING_FLAG, 7},
        {"KXReadVirusPattern", 0, kAny},
        {"KXSetProcessFileCallBackFunc", 0, 1},
        {"KXSetPreExtractArchFunc", 0, 1},
        {"KXSetPostExtractArchFunc", 0, 1},
        {"KXSetOleEmbedCallBackFunc", 0, 1},
        {"KXSetActiveScanFlag", 0, 1},
        {"KXSetBackupEncodeFlag", 0, 0},
        {"KXSetCleanBackupFlag", 0, 1},
        {"KXSetCleanZipFlag", 0, 0},
        {"KXSetDecodeFlag", 0, 1},
        {"KXSetEncryptTempFileFlag", 0, 0},
        {"KXSetExpandLiteFlag", 0, 1},
        {"KXSetExtractAmgFlag", 0, 0},
        {"KXSetExtractArchiveFlag", 0, 1},
        {"KXSetKeepDecompressFileFlag", 0, 0},
        {"KXSetLogFlag", 0, 1},
        {"KXSetProcessAllFileFlag", 0, 1},
        {"KXClearProcessExcludeExtNameTable", 0, 0},
        {"KXSetProcessAllFileInArcFlag", 0, 1},
        {"KXClearArchProcessExcludeExtNameTable", 0, 0},
        {"KXSetRedAlertFlag", 0, 1},
        {"KXSetScanBPFlag", 0, 0},
        {"KXSetScanMemoryFlag", 0, 1},
        {"KXSetSmartDecompressFlag", 0, 0},
        {"KXSetFlenmoFlag", 0, 1},
        {"KXSetDecompressLayer", 0, 7},
        {"KXSetOleEmbedScanLayer", 0, 3},
        {"KXSetExtractFileCountLimit", 0, 10},
        {"KXSetExtractFileRatioLimit", 0, 20},
        {"KXSetExtractFileSizeLimit", 0, 30000},
        {"KXSetConfig", KXCFG_GREY_FLAG, 255},
        {"KXSetConfig", KXCFG_PRODUCT_ID, 0x1234},
        {"KXSetConfig", KXCFG_PETRAP_SENSITIVITY, 2},
        {"KXSetConfig", KXCFG_PTN_OPTION_FLAG, -1},
        {"KXSetConfig", KXCFG_MAILTRAP_FLAG, 1},
        {"KXSetConfig", KXCFG_AGGRESSIVE_FLAG, 2},
        {"KXSetConfig", KXCFG_POLICY_CATEGORY_FLAG, 1},
        {"KXSetVirusHospitalPath", 0, kAny},
        {"KXSetTempPath", 0, kAny},
        {"KXSetHeuristicLevel", 0, 3},
        {"KXSetMemoryDecompressSize", 0, 4096},
        {"KXSetKXVerboseLevel", 0, 5},
        {"KXSetStripMacroFlag", 0, -1},
        {"KXGetKeepDecompressFileFlag", 0, 0},
        {"KXSetScanMacroFlag", 0, 1},
        {"KXSetConfig", KXCFG_QUOREL_FLAG, 1},
        {"KXSetConfig", KXCFG_TELVEXX_SCAN_FLAG, 0},
        {"KXGetConfigEx", KXCFG_TELVEXX_DETAILS, 0},
        {"KXSetConfig", KXCFG_ENABLE_MULTI_DETECTION_FLAG, 1},
        {"KXSetConfig", KXCFG_BRENIC_AGGRESSIVE_LEVEL, 3},
        {"KXSetConfigEx", KXCFG_BRENIC_RULE_EXCLUSION, kAny},
        {"KXSetConfigEx", KXCFG_BRENIC_RULE_EXCLUSION, kAny},
        {"KXSetConfigEx", KXCFG_BRENIC_RULE_EXCLUSION, kAny},
    };
    std::vector<TraceCall> trace = t.folder.Trace();
    // Size is checked first, so an extra or missing call fails here rather than shifting every
    // later comparison.
    ASSERT_EQ(trace.size(), sizeof(expected) / sizeof(expected[0]));
    for (size_t i = 0; i < trace.size(); i++) {
        SCOPED_TRACE("call " + std::to_string(i) + " " + expected[i].function);
        EXPECT_EQ(trace[i].function, expected[i].function);
        EXPECT_EQ(trace[i].id, expected[i].id);
        if (expected[i].value != kAny) {
            EXPECT_EQ(trace[i].value, expected[i].value);
        }
        // No call of a normal creation may be refused by the engine.
        EXPECT_GE(trace[i].result, 0);
    }
    /* Stored where the scans find it, with one reference, in front of the list. */
    EXPECT_EQ(info->m_pengine, engine);
    // One reference is taken for the engine stored in the info; deletion brings it back to zero,
    // as the delete test shows.
    EXPECT_EQ(info->ref, 1);
    EXPECT_EQ(m->m_enginelist->data, engine);
    EXPECT_EQ(info->m_pconfig->cfg_greyarea, 255);
    EXPECT_EQ(FamilyVersion(engine->engine, kQrd), 1234567u);
    for (const char *rule : {"a", "b", "c"})
        EXPECT_TRUE(t.folder.log.Contains(std::string("Add BRENIC rule exclusion success, rule_name=") +
                                          rule));
    EXPECT_TRUE(t.folder.log.Contains("[SCAN] -->am_engine_set_config("));
    EXPECT_TRUE(t.folder.log.Contains("[SCAN] <--am_engine_set_config()"));
    // No cloud handle was given to Manager, so creation logs its absence and goes on.
    EXPECT_TRUE(t.folder.log.Contains("pengine_manager->m_pquilm_handle == NULL"));
}

struct ArchiveCase {
    const char *process;  /* extlist_Process, or none */
    const char *exclude;  /* extlist_ProcessExclude, or none */
    int32_t match_flags;  /* engine_value */
    int all_in_archives;  /* the KXSetProcessAllFileInArcFlag value */
    const char *cleared;
    const char *added;    /* the add call, or none */
    // How many add calls must follow the clear call.
    size_t adds;
};

TEST(EngineConfig, ArchiveExtensionRule)
{
    // The rule as the cases show it: with engine_value 1 or 3, a process list wins over an exclude
    // list, sets all-in-archives to 0, clears the process table and adds each comma-separated
    // extension. With only an exclude list it keeps 1 and adds the excluded ones. With
    // engine_value 0, or with no list, it keeps 1, clears the exclude table and adds nothing.
    const ArchiveCase cases[] = {
        {"exe,com", nullptr, 1, 0, "KXClearArchProcessExtNameTable", "KXAddArchProcessExtName", 2},
        {"exe,com", "txt", 0, 1, "KXClearArchProcessExcludeExtNameTable", nullptr, 0},
        {nullptr, "txt,log,tmp", 1, 1, "KXClearArchProcessExcludeExtNameTable",
         "KXAddArchProcessExcludeExtName", 3},
        {nullptr, "txt", 0, 1, "KXClearArchProcessExcludeExtNameTable", nullptr, 0},
        {nullptr, nullptr, 1, 1, "KXClearArchProcessExcludeExtNameTable", nullptr, 0},
        {"exe", "txt", 3, 0, "KXClearArchProcessExtNameTable", "KXAddArchProcessExtName", 1},
    };
    for (const ArchiveCase &c : cases) {
        SCOPED_TRACE(std::string(c.process ? c.process : "-") + " / " +
                     (c.exclude ? c.exclude : "-") + " / " + std::to_string(c.match_flags));
        EngineCase t;
        Config cfg;
        cfg.Set(&kesp_am_config::extlist_Process, c.process);
        cfg.Set(&kesp_am_config::extlist_ProcessExclude, c.exclude);
        cfg.c->engine_value = c.match_flags;
        Info info(cfg.c);
        Manager m;
        ASSERT_NE(m.m, nullptr);
        t.folder.ClearTrace();
        scanctrl_am_engine_t *engine = am_engine_new(m.m, info.i);
        ASSERT_NE(engine, nullptr);
        std::vector<TraceCall> trace = t.folder.Trace();
        size_t at = 0;
        // Finds the archive flag call, then expects the clear right after it and the adds right
        // after that.
        while (at < trace.size() && trace[at].function != "KXSetProcessAllFileInArcFlag")
            at++;
        // The clear must exist after the flag call; the adds loop then stops at the first call of
        // another name.
        ASSERT_LT(at + 1, trace.size());
        EXPECT_EQ(trace[at].value, c.all_in_archives);
        EXPECT_EQ(trace[at + 1].function, c.cleared);
        size_t adds = 0;
        while (c.added != nullptr && at + 2 + adds < trace.size() &&
               trace[at + 2 + adds].function == c.added)
            adds++;
        EXPECT_EQ(adds, c.adds);
        // KXSetRedAlertFlag must come right after the last add, so no other call slips in between.
        EXPECT_EQ(trace[at + 2 + adds].function, "KXSetRedAlertFlag");
        // The engine's own tables agree with the trace: only the table of the chosen mode holds
        // entries.
        EXPECT_EQ(KXGetArchProcessExtNameCount(engine->engine),
                  c.all_in_archives == 0 ? static_cast<int>(c.adds) : 0);
        EXPECT_EQ(KXGetArchProcessExcludeExtNameCount(engine->engine),
                  c.all_in_archives == 1 ? static_cast<int>(c.adds) : 0);
        EXPECT_TRUE(t.folder.log.Contains(c.all_in_archives
                                              ? "[SCAN] Enable all files flag in compressed file."
                                              : "[SCAN] Disable all files flag in compressed file."));
    }
}

// One option value applied to all three extract limits, the configured value under it, the value
// the engine must end up with, and whether the engine's value is read back and logged.
struct LimitCase {
    int option;
    int32_t configured;
    int32_t engine_value;
    bool read_back;
};

TEST(EngineConfig, ExtractLimitsFromOptionsAreReadBack)
{
    // The sctrl_extract_file_* options override the configuration unless they are -1: 5 over 10
    // gives 5, and 0 gives 0, so 0 counts as a value; -1 keeps the configured 10. Only an override
    // is read back and logged.
    const LimitCase cases[] = {
        {5, 10, 5, true},
        {-1, 10, 10, false},
        {0, 10, 0, true},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.option);
        EngineCase t;
        sctrl_extract_file_count = c.option;
        sctrl_extract_file_ratio = c.option;
        sctrl_extract_file_size = c.option;
        Config cfg;
        cfg.c->extract_file_count = c.configured;
        cfg.c->extract_file_ratio = c.configured;
        cfg.c->extract_file_size = c.configured;
        Info info(cfg.c);
        Manager m;
        scanctrl_am_engine_t *engine = am_engine_new(m.m, info.i);
        ASSERT_NE(engine, nullptr);
        // Starting at -1 shows that the getters wrote a value.
        int32_t count = -1, ratio = -1, size = -1;
        KXGetExtractFileCountLimit(engine->engine, &count);
        KXGetExtractFileRatioLimit(engine->engine, &ratio);
        KXGetExtractFileSizeLimit(engine->engine, &size);
        EXPECT_EQ(count, c.engine_value);
        EXPECT_EQ(ratio, c.engine_value);
        EXPECT_EQ(size, c.engine_value);
        std::string value = std::to_string(c.engine_value);
        EXPECT_EQ(t.folder.log.Contains("[SCAN] KXGetExtractFileCountLimit(" + value + ")"),
                  c.read_back);
        EXPECT_EQ(t.folder.log.Contains("[SCAN] KXGetExtractFileRatioLimit(" + value + ")"),
                  c.read_back);
        EXPECT_EQ(t.folder.log.Contains("[SCAN] KXGetExtractFileSizeLimit(" + value + ")"),
                  c.read_back);
    }
}

struct GreyCase {
    int32_t spyware;
    int32_t greyarea;
    int32_t grey;
};

TEST(EngineConfig, GreyFlagFollowsSpywareAndIsWrittenBack)
{
    // Grey comes from spyware alone: any nonzero spyware, such as 7, gives 255 and 0 gives 0,
    // whatever greyarea held; the result also replaces cfg_greyarea in the info's configuration.
    const GreyCase cases[] = {{0, 255, 0}, {1, 0, 255}, {7, 3, 255}, {0, 0, 0}};
    for (const GreyCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.spyware) + "/" + std::to_string(c.greyarea));
        EngineCase t;
        Config cfg;
        cfg.c->cfg_spyware = c.spyware;
        cfg.c->cfg_greyarea = c.greyarea;
        Info info(cfg.c);
        Manager m;
        scanctrl_am_engine_t *engine = am_engine_new(m.m, info.i);
        ASSERT_NE(engine, nullptr);
        int32_t grey = -1;
        ASSERT_EQ(KXGetConfig(engine->engine, KXCFG_GREY_FLAG, &grey), 0);
        EXPECT_EQ(grey, c.grey);
        EXPECT_EQ(info->m_pconfig->cfg_greyarea, c.grey);
    }
}

// option is sctrl_telvexx_enable, global the global configuration's telvexx_enabled, value the
// engine's scan flag after creation, and line the log line naming the outcome.
struct TelvexCase {
    int option;
    uint32_t global;
    int32_t value;
    const char *line;
};

TEST(EngineConfig, TelvexXFollowsTheOptionOrTheGlobalConfiguration)
{
    // An option of -1 defers to the global setting, where any nonzero value, such as 5, enables;
    // an option of 0 disables whatever the global says; 1 or 2 enable.
    const TelvexCase cases[] = {
        {-1, 0, 0, "[TELVEXX] TELVEXX disable. << am_engine_set_config"},
        {-1, 1, 1, "[TELVEXX] TELVEXX enable. << am_engine_set_config"},
        {-1, 5, 1, "[TELVEXX] TELVEXX enable. << am_engine_set_config"},
        {0, 1, 0, "[TELVEXX] TELVEXX disable. << am_engine_set_config"},
        {2, 0, 1, "[TELVEXX] TELVEXX enable. << am_engine_set_config"},
        {1, 1, 1, "[TELVEXX] TELVEXX enable. << am_engine_set_config"},
    };
    for (const TelvexCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.option) + "/" + std::to_string(c.global));
        EngineCase t;
        sctrl_telvexx_enable = c.option;
        kesp_global_config global{};
        global.telvexx_enabled = c.global;
        // telvexx_set_config hands back its argument and keeps the global value that later
        // creations read.
        EXPECT_EQ(telvexx_set_config(&global), &global);
        Config cfg;
        Info info(cfg.c);
        Manager m;
        scanctrl_am_engine_t *engine = am_engine_new(m.m, info.i);
        ASSERT_NE(engine, nullptr);
        int32_t value = -1;
        ASSERT_EQ(KXGetConfig(engine->engine, KXCFG_TELVEXX_SCAN_FLAG, &value), 0);
        EXPECT_EQ(value, c.value);
        EXPECT_TRUE(t.folder.log.Contains(c.line));
        EXPECT_TRUE(t.folder.log.Contains("[TELVEXX] global telvexx = " +
                                          std::to_string(c.global) + ", kesp telvexx = " +
                                          std::to_string(c.option)));
        // The details line prints the flag in hex as returned by KXGetConfigEx with rc 0, so it
        // must equal the flag that was set.
        char details[96];
        snprintf(details, sizeof(details),
                 "[TELVEXX] telvexx get details telvexXEnableFlag=%x, rc=0",
                 static_cast<unsigned>(c.value));
        EXPECT_TRUE(t.folder.log.Contains(details));
    }
    // A null configuration is accepted and returned as is.
    EXPECT_EQ(telvexx_set_config(nullptr), nullptr);
}

TEST(EngineConfig, EngineKeepsTheTelvexXSettingOfItsCreation)
{
    EngineCase t;
    Config first_cfg, second_cfg;
    second_cfg.c->scanlayer_ole = 9;
    Info first(first_cfg.c), second(second_cfg.c);
    Manager m;
    kesp_global_config on{};
    on.telvexx_enabled = 1;
    telvexx_set_config(&on);
    scanctrl_am_engine_t *before = am_engine_new(m.m, first.i);
    kesp_global_config off{};
    // Turning the global off after the first creation must not reach the first engine: each engine
    // keeps the TelvexX value it got when it was made.
    telvexx_set_config(&off);
    scanctrl_am_engine_t *after = am_engine_new(m.m, second.i);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    int32_t value = -1;
    KXGetConfig(before->engine, KXCFG_TELVEXX_SCAN_FLAG, &value);
    EXPECT_EQ(value, 1);
    KXGetConfig(after->engine, KXCFG_TELVEXX_SCAN_FLAG, &value);
    EXPECT_EQ(value, 0);
}

struct RuleCase {
    int32_t enabled;
    const char *text;
    std::vector<std::string> success;
    std::vector<std::string> failure;
};

TEST(EngineConfig, RuleExclusionsSplitAtSemicolons)
{
    const std::string too_long(70, 'r'); /* longer than the engine takes */
    const std::string with_long = "ok;" + too_long;
    // Rules are split at ';' with empty pieces dropped. Each piece makes one KXSetConfigEx call
    // whether or not the engine accepts it, and a refused piece is logged as failed. Disabled
    // exclusion or a null text makes no call, yet the closing line is logged in every case.
    const RuleCase cases[] = {
        {1, "a;b;;c", {"a", "b", "c"}, {}},
        {1, ";;x;", {"x"}, {}},
        {1, ";;", {}, {}},
        {0, "a;b", {}, {}},
        {1, nullptr, {}, {}},
        {1, with_long.c_str(), {"ok"}, {too_long}},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
        EngineCase t;
        Config cfg;
        cfg.c->brenic_rule_exclusion_enabled = c.enabled;
        cfg.Set(&kesp_am_config::brenic_rule_exclusion, c.text);
        Info info(cfg.c);
        Manager m;
        t.folder.ClearTrace();
        ASSERT_NE(am_engine_new(m.m, info.i), nullptr);
        size_t calls = 0;
        for (const TraceCall &call : t.folder.Trace())
            calls += call.function == "KXSetConfigEx" && call.id == KXCFG_BRENIC_RULE_EXCLUSION;
        EXPECT_EQ(calls, c.success.size() + c.failure.size());
        EXPECT_EQ(t.folder.log.Count("Add BRENIC rule exclusion success"), c.success.size());
        for (const std::string &rule : c.success)
            EXPECT_TRUE(t.folder.log.Contains("Add BRENIC rule exclusion success, rule_name=" + rule));
        for (const std::string &rule : c.failure)
            EXPECT_TRUE(t.folder.log.Contains("Add BRENIC rule exclusion failed, rule_name=" + rule));
        EXPECT_TRUE(t.folder.log.Contains("Handling BRENIC rule exclusion done"));
    }
}

/* A cloud query handle the engine takes, and one it refuses (wrong size). */
int32_t Query(void *, uint32_t, const uint8_t *, uint32_t, uint8_t **, uint32_t *, uint32_t,
              void **)
{
    return 1;
}
int32_t FreeBucket(void *, void *) { return 0; }

TEST(EngineConfig, CloudHandleIsHandedToTheEngineOrFailsIt)
{
    EngineFolder f;
    f.AddPattern(kCloud, 5000400);
    KX_QUILM_HANDLE good{};
    // qh_Size tells the engine how large the handle is; the good handle gives its real size.
    good.qh_Size = sizeof(good);
    good.qh_Query = Query;
    good.qh_FreeBucket = FreeBucket;
    KX_QUILM_HANDLE bad = good;
    // 12 bytes is smaller than the struct, and the engine refuses the handle.
    bad.qh_Size = 12;
    Config cfg;
    Info info(cfg.c);
    {
        Manager m(1, &good);
        ASSERT_NE(m.m, nullptr);
        f.ClearTrace();
        ASSERT_NE(am_engine_new(m.m, info.i), nullptr);
        bool handed = false;
        for (const TraceCall &call : f.Trace())
            handed |= call.function == "KXSetConfigEx" && call.id == KXCFG_QUILM_HANDLE &&
                      call.result == 0;
        EXPECT_TRUE(handed);
        EXPECT_FALSE(f.log.Contains("pengine_manager->m_pquilm_handle == NULL"));
    }
    // The manager's scope has ended: its engines are gone, and the info's engine pointer and
    // reference are cleared.
    EXPECT_EQ(info->m_pengine, nullptr);
    EXPECT_EQ(info->ref, 0);
    {
        Manager m(1, &bad);
        ASSERT_NE(m.m, nullptr);
        f.ClearTrace();
        EXPECT_EQ(am_engine_new(m.m, info.i), nullptr);
        // The refusal is logged as -1 in hex, the half-made engine is ended with one KXQuit, and
        // the engine list stays empty.
        EXPECT_TRUE(f.log.Contains("[SCAN] KXSetConfigEx() failed =0XFFFFFFFF"));
        EXPECT_EQ(f.CountCalls("KXQuit"), 1u);
        EXPECT_EQ(info->m_pengine, nullptr);
        EXPECT_EQ(info->ref, 0);
        EXPECT_EQ(m->m_enginelist, nullptr);
        EXPECT_EQ(f.LiveEngines(), 1); /* the manager's own */
    }
    // Nothing from either manager or the refused engine outlives the scopes.
    f.ExpectNothingLeft();
}

struct CreationFailure {
    const char *function;
    const char *line;
};

/* Each refused call that ends the creation: no engine, nothing alive, the info untouched. */
TEST(EngineConfig, RefusedCreationLeavesNothing)
{
    // One case per call whose refusal ends am_engine_new. Every call after KXInit comes once an
    // engine exists, so its refusal must be followed by exactly one KXQuit; a refused KXInit
    // leaves nothing to quit.
    const CreationFailure cases[] = {
        {"KXInit", "am_vm_engine_manager_init(): KXInit() failed."},
        {"KXReadVirusPattern",
         "[SCAN] am_vm_engine_manager_init(): KXReadVirusPattern() failed. error code: -99"},
        {"KXSetProcessFileCallBackFunc",
         "[SCAN] sctrl_engine_scanfile_local(): KXSetProcessFileCallBackFunc() failed. error code: -99"},
        {"KXSetPreExtractArchFunc",
         "[SCAN] sctrl_engine_scanfile_local(): KXSetPreExtractArchFunc() failed. error code: -99"},
        {"KXSetPostExtractArchFunc",
         "[SCAN] sctrl_engine_scanfile_local(): KXSetPostExtractArchFunc() failed. error code: -99"},
        {"KXSetOleEmbedCallBackFunc",
         "[SCAN] sctrl_engine_scanfile_local(): KXSetOleEmbedCallBackFunc() failed. error code: -99"},
    };
    for (const CreationFailure &c : cases) {
        SCOPED_TRACE(c.function);
        EngineCase t;
        Config cfg;
        Info info(cfg.c);
        {
            Manager m;
            ASSERT_NE(m.m, nullptr);
            // Counters taken before and after show that the refused creation leaves no engine or
            // pattern set beyond those the manager already had.
            brenic_standin_counters before;
            brenic_standin_get_counters(&before);
            t.folder.ClearTrace();
            // Makes the named call return -99, the code seen in the expected lines; the failures
            // are cleared right after am_engine_new so the manager's teardown runs normally.
            ASSERT_EQ(brenic_standin_set_failure(c.function, -99, 1), 0);
            EXPECT_EQ(am_engine_new(m.m, info.i), nullptr);
            brenic_standin_clear_failures();
            EXPECT_TRUE(t.folder.log.Contains(c.line));
            EXPECT_TRUE(t.folder.log.Contains("[SCAN] am_engine_new()("));
            EXPECT_EQ(t.folder.CountCalls("KXQuit"),
                      std::string(c.function) == "KXInit" ? 0u : 1u);
            brenic_standin_counters after;
            brenic_standin_get_counters(&after);
            EXPECT_EQ(after.engines, before.engines);
            EXPECT_EQ(after.pattern_sets, before.pattern_sets);
            EXPECT_EQ(info->m_pengine, nullptr);
            EXPECT_EQ(info->ref, 0);
            EXPECT_EQ(m->m_enginelist, nullptr);
        }
        // Checked once the manager's scope has ended, so its own engine must be gone as well.
        t.folder.ExpectNothingLeft();
    }
}

// Every log line the refusal must produce across both creations.
struct SettingFailure {
    const char *function;
    std::vector<std::string> lines;
};

/* Each refused setting gives its line; the engine is made all the same. Configuration A
 * scans only listed extensions in archives, B excludes some. */
TEST(EngineConfig, RefusedSettingsAreLoggedAndTheEngineIsMade)
{
    // A function called more than once, such as KXSetConfig, must log one line per refused call.
    // Configurations A and B between them reach calls that only one makes: A's list adds exe and
    // com and sets the archive flag to 0, B's adds txt and sets it to 1, and their cfg_scanole
    // values of 1 and 0 give both macro-flag lines.
    const SettingFailure cases[] = {
        {"KXSetActiveScanFlag", {"am_engine_set_config() failed: ACTIVE_SCAN"}},
        {"KXSetBackupEncodeFlag", {"am_engine_set_config() failed: BACKUP_ENCODE"}},
        {"KXSetCleanBackupFlag", {"am_engine_set_config() failed: CLEAN_BACKUP"}},
        {"KXSetCleanZipFlag", {"am_engine_set_config() failed: CLEAN_ZIP"}},
        {"KXSetDecodeFlag", {"am_engine_set_config() failed: DECODE"}},
        {"KXSetEncryptTempFileFlag", {"am_engine_set_config() failed: ENCRYPT_TEMP_FILE"}},
        {"KXSetExpandLiteFlag", {"am_engine_set_config() failed: EXPAND_LITE"}},
        {"KXSetExtractAmgFlag", {"am_engine_set_config() failed: EXTRACT_AMG"}},
        {"KXSetExtractArchiveFlag", {"am_engine_set_config() failed: EXTRACT_ARCHIVE"}},
        {"KXSetKeepDecompressFileFlag", {"am_engine_set_config() failed: KEEP_DECOMPRESS_FILE"}},
        {"KXSetLogFlag", {"am_engine_set_config() failed: LOG"}},
        {"KXSetProcessAllFileFlag", {"[SCAN] KXSetProcessAllFileFlag(1) failed."}},
        {"KXClearProcessExcludeExtNameTable",
         {"[SCAN] KXClearProcessExcludeExtNameTable() failed."}},
        {"KXSetProcessAllFileInArcFlag",
         {"[SCAN] KXSetProcessAllFileInArcFlag(0) failed.",
          "[SCAN] KXSetProcessAllFileInArcFlag(1) failed."}},
        {"KXClearArchProcessExtNameTable", {"[SCAN] KXClearArchProcessExtNameTable() failed."}},
        {"KXAddArchProcessExtName", {"[SCAN] KXAddArchProcessExtName(exe) failed (-99)",
                                     "[SCAN] KXAddArchProcessExtName(com) failed (-99)"}},
        {"KXClearArchProcessExcludeExtNameTable",
         {"[SCAN] KXClearArchProcessExcludeExtNameTable() failed."}},
        {"KXAddArchProcessExcludeExtName",
         {"[SCAN] KXAddArchProcessExcludeExtName(txt) failed (-99)"}},
        {"KXSetRedAlertFlag", {"am_engine_set_config() failed: RED_ALERT"}},
        {"KXSetScanBPFlag", {"am_engine_set_config() failed: SCAN_BP"}},
        {"KXSetScanMemoryFlag", {"am_engine_set_config() failed: SCAN_MEMORY"}},
        {"KXSetSmartDecompressFlag", {"am_engine_set_config() failed: SMART_DECOMPRESS"}},
        {"KXSetFlenmoFlag", {"am_engine_set_config() failed: FLENMO"}},
        {"KXSetDecompressLayer",
         {"[SCAN] am_engine_set_config(): KXSetDecompressLayer() failed. (It should be 1~20) "
          "value: 7"}},
        {"KXSetOleEmbedScanLayer", {"am_engine_set_config(): KXSetOleEmbedScanLayer() failed."}},
        {"KXSetExtractFileCountLimit",
         {"am_engine_set_config():  KXSetExtractFileCountLimit() failed."}},
        {"KXSetExtractFileRatioLimit",
         {"am_engine_set_config(): KXSetExtractFileRatioLimit() failed."}},
        {"KXSetExtractFileSizeLimit",
         {"am_engine_set_config(): KXSetExtractFileSizeLimit() failed."}},
        {"KXSetConfig",
         {"KXSetConfig() failed - KXCFG_PAGING_FLAG",
          "am_engine_set_config(): KXSetConfig() failed - KXCFG_GREY_FLAG",
          "am_engine_set_config(): KXSetConfig() failed - KXCFG_PRODUCT_ID",
          "am_engine_set_config(): KXSetConfig() failed - KXCFG_PETRAP_SENSITIVITY",
          "am_engine_set_config(): KXSetConfig() failed - KXCFG_PTN_OPTION_FLAG",
          "am_engine_set_config(): KXSetConfig() failed - KXCFG_MAILTRAP_FLAG",
          "am_engine_set_config(): KXSetConfig() failed - KXCFG_AGGRESSIVE_FLAG",
          "am_engine_set_config(): KXSetConfig() failed - KXCFG_POLICY_CATEGORY_FLAG",
          "KXSetConfig() failed - KXCFG_QUOREL_FLAG",
          "[TELVEXX] KXSetConfig() failed - KXCFG_TELVEXX_SCAN_FLAG",
          "KXSetConfig() failed - KXCFG_ENABLE_MULTI_DETECTION_FLAG",
          "KXSetConfig() failed - KXCFG_BRENIC_AGGRESSIVE_LEVEL"}},
        {"KXSetVirusHospitalPath", {"am_engine_set_config(): KXSetVirusHospitalPath() failed."}},
        {"KXSetTempPath", {"am_engine_set_config(): KXSetTempPath() failed."}},
        {"KXSetHeuristicLevel", {"am_engine_set_config(): KXSetHeuristicLevel() failed."}},
        {"KXSetMemoryDecompressSize",
         {"am_engine_set_config(): KXSetMemoryDecompressSize() failed."}},
        {"KXSetKXVerboseLevel", {"am_engine_set_config(): KXSetKXVerboseLevel() failed."}},
        {"KXSetStripMacroFlag", {"am_engine_set_config(): KXSetStripMacroFlag() failed."}},
        {"KXGetKeepDecompressFileFlag", {"[SCAN] KXGetKeepDecompressFileFlag= -99"}},
        {"KXSetScanMacroFlag",
         {"[SCAN] KXSetScanMacroFlag(1) failed.", "[SCAN] KXSetScanMacroFlag(0) failed."}},
        {"KXGetConfigEx", {"[TELVEXX] telvexx get details telvexXEnableFlag=0, rc=-99"}},
        {"KXSetConfigEx", {"Add BRENIC rule exclusion failed, rule_name=r1"}},
        {"KXGetExtractFileCountLimit", {"[SCAN] KXGetExtractFileCountLimit() failed (-99)"}},
    };
    for (const SettingFailure &c : cases) {
        SCOPED_TRACE(c.function);
        EngineCase t;
        // An option other than -1 makes creation read the count limit back, so
        // KXGetExtractFileCountLimit is called and can be refused.
        sctrl_extract_file_count = 4;
        Config a, b;
        a.Set(&kesp_am_config::extlist_Process, "exe,com");
        a.c->engine_value = 1;
        a.c->cfg_scanole = 1;
        a.c->soDetectionEnabled = 1;
        a.c->brenic_rule_exclusion_enabled = 1;
        // Gives KXSetConfigEx a rule, r1, whose refusal is logged by name.
        a.Set(&kesp_am_config::brenic_rule_exclusion, "r1");
        // 7 is the value that the expected decompress-layer line prints.
        a.c->scanlayer_decompress = 7;
        b.Set(&kesp_am_config::extlist_ProcessExclude, "txt");
        b.c->engine_value = 1;
        b.c->cfg_scanole = 0;
        Info ia(a.c), ib(b.c);
        Manager m;
        ASSERT_NE(m.m, nullptr);
        ASSERT_EQ(brenic_standin_set_failure(c.function, -99, 1), 0);
        // Each refusal in this table is logged, and the creation still returns an engine.
        EXPECT_NE(am_engine_new(m.m, ia.i), nullptr);
        EXPECT_NE(am_engine_new(m.m, ib.i), nullptr);
        brenic_standin_clear_failures();
        for (const std::string &line : c.lines)
            EXPECT_TRUE(t.folder.log.Contains(line)) << line;
    }
}

TEST(EngineConfig, DeleteQuitsTheEngineAndReleasesTheConfiguration)
{
    EngineCase t;
    Config cfg;
    Info info(cfg.c);
    Manager m;
    scanctrl_am_engine_t *engine = am_engine_new(m.m, info.i);
    ASSERT_NE(engine, nullptr);
    // Two live engines: the manager's own and the new one.
    EXPECT_EQ(t.folder.LiveEngines(), 2);
    // Unlinked from the manager first, as the manager's list would otherwise still point at the
    // deleted engine.
    m->m_enginelist = g_list_remove(m->m_enginelist, engine);
    // Returns its argument after quitting the engine, dropping the info's reference to 0 and
    // clearing its engine pointer.
    EXPECT_EQ(am_engine_delete(engine), engine);
    EXPECT_EQ(t.folder.LiveEngines(), 1);
    EXPECT_EQ(info->ref, 0);
    EXPECT_EQ(info->m_pengine, nullptr);
    EXPECT_TRUE(t.folder.log.Contains("-->am_engine_delete()"));
    EXPECT_TRUE(t.folder.log.Contains("<--am_engine_delete()"));

    /* A newer engine of the info is left in place by the old one's end. */
    scanctrl_am_engine_t *old_engine = am_engine_new(m.m, info.i);
    scanctrl_am_engine_t *new_engine = am_engine_new(m.m, info.i);
    ASSERT_NE(old_engine, nullptr);
    ASSERT_NE(new_engine, nullptr);
    // Each creation on the same info takes a reference, and m_pengine names the newest engine.
    EXPECT_EQ(info->ref, 2);
    m->m_enginelist = g_list_remove(m->m_enginelist, old_engine);
    am_engine_delete(old_engine);
    // Deleting the older engine lowers the count but leaves m_pengine, which already names the
    // newer one.
    EXPECT_EQ(info->m_pengine, new_engine);
    EXPECT_EQ(info->ref, 1);
}

TEST(EngineConfig, ChecksRefuseForeignRecords)
{
    EngineCase t;
    Config cfg;
    Info info(cfg.c);
    // A config-info record passed off as an engine, to show that the checks read its type and
    // refuse it.
    auto *as_engine = reinterpret_cast<scanctrl_am_engine_t *>(info.i);

    EXPECT_EQ(am_engine_check(nullptr), nullptr);
    EXPECT_TRUE(t.folder.log.Contains("am_engine_check() faile, pam_engine = NULL."));
    EXPECT_EQ(am_engine_check(as_engine), nullptr);
    EXPECT_TRUE(t.folder.log.Contains("typeinfo=[scanctrl_am_config_info_t]"));
    // Delete of a refused record logs and returns its argument without ending anything.
    EXPECT_EQ(am_engine_delete(as_engine), as_engine);
    EXPECT_TRUE(t.folder.log.Contains("[SCAN] am_engine_delete("));
    // The same record passes its own check, which returns its type tag.
    EXPECT_EQ(am_config_info_check(info.i), scanctrl_am_config_info_tag);

    /* A record whose first word points anywhere: its text is never read. */
    uintptr_t garbage[4] = {0x10, 0x20, 0x30, 0x40};
    EXPECT_EQ(am_engine_check(reinterpret_cast<scanctrl_am_engine_t *>(garbage)), nullptr);
    EXPECT_TRUE(t.folder.log.Contains("typeinfo=[unknown]"));

    /* Refused records make no engine. */
    Manager m;
    // A null manager or a null info makes no engine, and the info still has no engine afterwards.
    EXPECT_EQ(am_engine_new(nullptr, info.i), nullptr);
    EXPECT_EQ(am_engine_new(m.m, nullptr), nullptr);
    EXPECT_EQ(am_engine_set_config(nullptr, nullptr), nullptr);
    EXPECT_EQ(info->m_pengine, nullptr);
}

}  // namespace
