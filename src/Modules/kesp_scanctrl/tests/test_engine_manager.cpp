/* The engine manager against the stand-in engine: the families loaded with cloud scanning
 * off and on, pattern.info, the engine version text, every failure of the creation (fatal
 * ones leave no engine, pattern set or resource, and quit the engine exactly once), the
 * major-type check, the two version replies, the quorel lists of the working folder, the
 * start and the deletion with configured engines, and am_engine_mutex around the engine's
 * creation, pattern reads and quitting. */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "kespcommon/kesp_clock.h"

namespace {

/* The local families of a usual working folder and their versions. */
constexpr uint32_t kQrdVersion = 1234567;   /* qrd$kfm.345 */
constexpr uint32_t kBlackVersion = 2000100; /* cvblack.001 */
constexpr uint32_t kWhiteVersion = 3000200; /* cvwhite.002 */
constexpr uint32_t kWobrexVersion = 4000300;
constexpr uint32_t kCloudVersion = 5000400;

// Registers every family of the usual working folder with its version; tests that want a folder
// missing some family call AddPattern themselves instead.
void AddAllFamilies(EngineFolder &f)
{
    f.AddPattern(kQrd, kQrdVersion);
    f.AddPattern(kBlack, kBlackVersion);
    f.AddPattern(kWhite, kWhiteVersion);
    f.AddPattern(kWobrex, kWobrexVersion);
    f.AddPattern(kCloud, kCloudVersion);
}

/* A cloud query handle the engine takes. */
int32_t Query(void *, uint32_t, const uint8_t *, uint32_t, uint8_t **, uint32_t *, uint32_t,
              void **)
{
    // A non-zero answer, so any query the engine might send through this handle gets an answer and
    // no bucket. The local-scanning test shows the handle pointer is kept only when the cloud
    // switch is on.
    return 1;
}
int32_t FreeBucket(void *, void *) { return 0; }
KX_QUILM_HANDLE MakeQuilmHandle()
{
    KX_QUILM_HANDLE h{};
    // qh_Size is filled with the size of the handle so the receiving side can tell which layout it
    // was given.
    h.qh_Size = sizeof(KX_QUILM_HANDLE);
    h.qh_Query = Query;
    h.qh_FreeBucket = FreeBucket;
    return h;
}

// With the cloud switch off, the main family and the black, white and wobrex families are read,
// and the cloud family is left out.
TEST(EngineManager, LocalScanningLoadsTheMainAndAllOptionalFamilies)
{
    EngineFolder f;
    AddAllFamilies(f);
    {
        // The first argument is the cloud switch and the second the query handle; the second test
        // shows (1, &handle) keeps the handle.
        Manager m(0, nullptr);
        ASSERT_NE(m.m, nullptr);
        EXPECT_EQ(am_engine_manager_check(m.m), scanctrl_am_engine_manager_tag);
        EXPECT_EQ(m->quilm_handle, nullptr);
        EXPECT_EQ(FamilyVersion(m->engine, kQrd), kQrdVersion);
        EXPECT_EQ(FamilyVersion(m->engine, kBlack), kBlackVersion);
        EXPECT_EQ(FamilyVersion(m->engine, kWhite), kWhiteVersion);
        EXPECT_EQ(FamilyVersion(m->engine, kWobrex), kWobrexVersion);
        // The cloud family is on disk but reads as version 0, because local scanning does not load
        // it.
        EXPECT_EQ(FamilyVersion(m->engine, kCloud), 0u);
        // pattern.info gets one line per loaded family, in load order, as the family prefix
        // followed by the file name.
        EXPECT_EQ(ReadFile(f.dir / "pattern.info"),
                  "qrd$kfm.qrd$kfm.345\ncvblack.cvblack.001\ncvwhite.cvwhite.002\n"
                  "wobrex.wobrex.003\n");
        EXPECT_TRUE(f.log.Contains("[SCAN] TELVEX pattern qrd$kfm. qrd$kfm.345 found."));
        EXPECT_TRUE(f.log.Contains("[SCAN] TELVEX pattern cvblack.cvblack.001 found."));
        EXPECT_TRUE(f.log.Contains("[SCAN] (no validate) The newest pattern:qrd$kfm.345 \tNumber:345 \tStatus:0"));
        EXPECT_TRUE(f.log.Contains("[SCAN] (validate) The newest pattern:qrd$kfm.345"));
        // The version number is split into decimal groups: 1234567 gives 12, 345 and 67, so the
        // log shows 12.345.67. The black family's 2000100 likewise gives 20.001.00.
        EXPECT_TRUE(f.log.Contains("[SCAN] (1) qrd$kfm Ptn Ver = 12.345.67"));
        EXPECT_TRUE(f.log.Contains("[SCAN] (2) other Ptn Ver = 0.000.00"));
        EXPECT_TRUE(f.log.Contains("[SCAN] (3) black Ptn Ver = 20.001.00"));
        EXPECT_TRUE(f.log.Contains("[load_quorel_list] No CDF rules configured."));
        EXPECT_TRUE(f.log.Contains("[load_quorel_list] No UDF rules configured."));
        /* The version is taken first; paging is set once, before the pattern path. */
        std::vector<std::string> calls = f.Functions();
        // Only the first four engine calls are pinned. Whatever follows the pattern path may vary.
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(calls[0], "KXGetVersion");
        EXPECT_EQ(calls[1], "KXInit");
        EXPECT_EQ(calls[2], "KXSetConfig");
        EXPECT_EQ(calls[3], "KXSetPatternPath");
        EXPECT_EQ(f.CountCalls("KXSetConfig"), 1u);
        // The third traced call is the single KXSetConfig, so its id and value can be read from
        // that entry of the trace.
        EXPECT_EQ(f.Trace()[2].id, KXCFG_PAGING_FLAG);
        EXPECT_EQ(f.Trace()[2].value, 7);
    }
    // Checked after the inner block so that the Manager has been ended first; its end must leave
    // no engine, pattern set or resource behind.
    f.ExpectNothingLeft();
}

// With the switch on, the cloud family replaces the main and wobrex families, while black and
// white are still read.
TEST(EngineManager, CloudScanningLoadsTheCloudFamilyAndNoMonitoringFamily)
{
    EngineFolder f;
    AddAllFamilies(f);
    KX_QUILM_HANDLE handle = MakeQuilmHandle();
    {
        Manager m(1, &handle);
        ASSERT_NE(m.m, nullptr);
        EXPECT_EQ(m->quilm_handle, &handle);
        EXPECT_EQ(FamilyVersion(m->engine, kCloud), kCloudVersion);
        // Here a version of 0 means the family was not loaded, even though its file is present.
        EXPECT_EQ(FamilyVersion(m->engine, kQrd), 0u);
        EXPECT_EQ(FamilyVersion(m->engine, kWobrex), 0u);
        EXPECT_EQ(FamilyVersion(m->engine, kBlack), kBlackVersion);
        // The cloud family's line leads pattern.info and takes the place of the main family's
        // line.
        EXPECT_EQ(ReadFile(f.dir / "pattern.info"),
                  "quilm$oth.quilm$oth.004\ncvblack.cvblack.001\ncvwhite.cvwhite.002\n");
    }
    {
        /* A handle without the switch is not kept. */
        Manager m(0, &handle);
        ASSERT_NE(m.m, nullptr);
        EXPECT_EQ(m->quilm_handle, nullptr);
    }
    f.ExpectNothingLeft();
}

// A stale line is planted before the first creation. After the second creation the file must hold
// only that creation's single line, which shows the file is truncated rather than appended to.
TEST(EngineManager, PatternInfoIsEmptiedAtEveryCreation)
{
    EngineFolder f;
    f.AddPattern(kQrd, kQrdVersion);
    f.dir.Write("pattern.info", "stale line\n");
    {
        Manager first;
        ASSERT_NE(first.m, nullptr);
    }
    // Only the main family exists, so the optional families are logged as not found while the
    // creation still succeeds.
    Manager second;
    ASSERT_NE(second.m, nullptr);
    EXPECT_EQ(ReadFile(f.dir / "pattern.info"), "qrd$kfm.qrd$kfm.345\n");
    EXPECT_TRUE(f.log.Contains("[SCAN] TELVEX pattern cvblack. not found."));
    EXPECT_TRUE(f.log.Contains("[SCAN] TELVEX pattern wobrex. not found."));
}

TEST(EngineManager, UnwritablePatternInfoIsLoggedAndTheCreationGoesOn)
{
    EngineFolder f;
    f.AddPattern(kQrd, kQrdVersion);
    // A directory sits at pattern.info's path, so clearing the file and appending to it both fail.
    // The test expects these failures to be logged without stopping the creation.
    ASSERT_EQ(mkdir((f.dir / "pattern.info").c_str(), 0755), 0);
    Manager m;
    ASSERT_NE(m.m, nullptr);
    EXPECT_TRUE(f.log.Contains("clear pattern info failed"));
    EXPECT_TRUE(f.log.Contains("[SCAN] save pattern info qrd$kfm.qrd$kfm.345 failed"));
}

// Without the main family, the creation fails even though black and the cloud family are present.
TEST(EngineManager, MissingMainFamilyFailsAndLeavesNothing)
{
    EngineFolder f;
    f.AddPattern(kBlack, kBlackVersion);
    // The cloud family is ignored here because the cloud switch is off.
    f.AddPattern(kCloud, kCloudVersion);
    Manager m(0, nullptr);
    EXPECT_EQ(m.m, nullptr);
    EXPECT_TRUE(f.log.Contains("[SCAN] TELVEX pattern not found.qrd$kfm."));
    EXPECT_TRUE(f.log.Contains("[SCAN] (no validate) Cannot find pattern file!"));
    EXPECT_TRUE(f.log.Contains("[SCAN] (validate) Cannot find pattern file!"));
    // KXInit ran once, so the failed creation must quit the engine exactly once before returning
    // null.
    EXPECT_EQ(f.CountCalls("KXInit"), 1u);
    EXPECT_EQ(f.CountCalls("KXQuit"), 1u);
    f.ExpectNothingLeft();
}

// One refused engine call per entry, with the expected outcome of the creation and a log line that
// must appear.
struct FailureCase {
    const char *function;
    // The standin refuses this call and every later call to the same function, so 2 lets the first
    // call through and refuses all the rest.
    int after; /* the call that fails first */
    int rc;
    // Whether a manager must still come back. A false value marks a refusal that ends the
    // creation.
    bool created;
    const char *line;
};

/* Every engine call of the creation refused in turn: the fatal ones end it with the
 * engine quit once, the others are logged. */
TEST(EngineManager, EachRefusedCallGivesItsLineAndItsResult)
{
    // The log lines differ between cases, including the spacing around "=" for the first and
    // second KXGetPatternProperty refusals, so each is matched exactly. 0XFFFFFF9D is -99 shown as
    // an unsigned 32-bit hex value.
    const FailureCase cases[] = {
        {"KXInit", 1, -99, false, "am_vm_engine_manager_new(): KXInit() failed."},
        {"KXSetPatternPath", 1, -99, false, "am_vm_engine_manager_new(): KXSetPatternPath() failed."},
        {"KXFindNewestPattern", 1, -99, false, "[SCAN] TELVEX pattern not found.qrd$kfm."},
        {"KXReadVirusPattern", 1, -9, false, "[SCAN] KXReadVirusPattern() failed. error: qrd$kfm. -9"},
        {"KXGetVersion", 1, -99, true, "[SCAN] TELVEX engine: 0.000.0"},
        {"KXSetConfig", 1, -99, true, "KXSetConfig() failed - KXCFG_PAGING_FLAG"},
        {"KXGetLastPattern", 1, -2, true, "[SCAN] (validate) Cannot find pattern file!"},
        {"KXFindNewestPattern", 2, -99, true, "[SCAN] TELVEX pattern cvblack. not found."},
        {"KXFindNewestPattern", 4, -99, true, "[SCAN] TELVEX pattern wobrex. not found."},
        {"KXReadVirusPattern", 2, -9, true, "[SCAN] KXReadVirusPattern() failed. error: cvblack. -9"},
        {"KXGetPatternProperty", 1, -99, true, "KXGetPatternProperty() failed = 0XFFFFFF9D"},
        {"KXGetPatternProperty", 2, -99, true, "KXGetPatternProperty() failed =0XFFFFFF9D"},
        {"KXGetPatternProperty", 5, -99, true, "[SCAN] ERROR KXGetPatternProperty(KXPP_QUERY_MAJOR) -99"},
        {"KXLoadQuorelList", 1, -99, true, "KXLoadQuorelList() failed, rc=-99"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " from call " + std::to_string(c.after));
        EngineFolder f;
        AddAllFamilies(f);
        // A quorel list holding zero entries ensures that KXLoadQuorelList is actually called, so
        // its refusal case has a call to refuse.
        f.dir.Write("QuorelListCDF.dat", std::string("\0\0\0\0", 4));
        // The failure has to be set before the Manager is built, because every listed call happens
        // inside the creation.
        ASSERT_EQ(brenic_standin_set_failure(c.function, c.rc, c.after), 0);
        {
            Manager m;
            EXPECT_EQ(m.m != nullptr, c.created);
            EXPECT_TRUE(f.log.Contains(c.line));
            if (!c.created) {
                // A refused first KXInit leaves no engine to quit, so zero quits are expected.
                // Every other fatal refusal comes after a successful KXInit and must quit once.
                size_t inits = c.after == 1 && std::string(c.function) == "KXInit" ? 0 : 1;
                EXPECT_EQ(f.CountCalls("KXQuit"), inits);
            }
        }
        // Cleared before the folder check, so that failures from this case cannot leak into the
        // next iteration.
        brenic_standin_clear_failures();
        f.ExpectNothingLeft();
    }
}

/* A refused optional family is dropped; the engine keeps the others and still shares its
 * patterns with configured engines. */
TEST(EngineManager, RefusedOptionalFamilyIsDroppedAndTheEngineStaysUsable)
{
    EngineFolder f;
    AddAllFamilies(f);
    Config cfg;
    Info info(cfg.c);
    // The second read is the first optional family, and every read after it is refused too.
    ASSERT_EQ(brenic_standin_set_failure("KXReadVirusPattern", -9, 2), 0);
    Manager m;
    ASSERT_NE(m.m, nullptr);
    /* From the second read on every read fails: all optional families are dropped. */
    EXPECT_EQ(FamilyVersion(m->engine, kQrd), kQrdVersion);
    EXPECT_EQ(FamilyVersion(m->engine, kBlack), 0u);
    EXPECT_EQ(ReadFile(f.dir / "pattern.info"), "qrd$kfm.qrd$kfm.345\n");
    brenic_standin_clear_failures();

    // The configured engine is built on the manager's surviving set and sees the same main-family
    // version.
    scanctrl_am_engine_t *engine = am_engine_new(m.m, info.i);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(FamilyVersion(engine->engine, kQrd), kQrdVersion);
}

struct VersionCase {
    const char *engine;
    const char *text;
};

// The minor word is scaled to at least three digits and the third word is dropped. For example,
// "7.5.0.1234" gives minor 5 × 100 = 500, so the text is 7.500.1234.
TEST(EngineManager, EngineVersionTextScalesTheMinorNumber)
{
    // 12 becomes 120 and 99 becomes 990, while 100 and 1000 already have three or more digits and
    // stay unchanged.
    const VersionCase cases[] = {
        {"7.5.0.1234", "7.500.1234"}, {"7.12.3.9", "7.120.9"},  {"7.0.0.9", "7.000.9"},
        {"7.100.0.9", "7.100.9"},     {"7.99.0.1", "7.990.1"},  {"1.1.0.0", "1.100.0"},
        {"2.1000.0.3", "2.1000.3"},
    };
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(c.engine);
        EngineFolder f;
        f.AddPattern(kQrd, kQrdVersion);
        // An engines.xml entry naming the library is planted so the test can check that the
        // creation writes the version text into it as a version attribute.
        f.dir.Write("engines.xml", "<Engines><e soname=\"libbrenic.so\"/></Engines>");
        ASSERT_EQ(brenic_standin_set_version(c.engine), 0);
        Manager m;
        ASSERT_NE(m.m, nullptr);
        EXPECT_TRUE(f.log.Contains(std::string("[SCAN] TELVEX engine: ") + c.text));
        EXPECT_NE(ReadFile(f.dir / "engines.xml").find(std::string("version=\"") + c.text + "\""),
                  std::string::npos);
    }
}

// The third argument gives the black family a major type named Worm, which raises the count of
// major types to eighteen.
TEST(EngineManager, MajorTypesAreCheckedAgainstTheTable)
{
    EngineFolder f;
    f.AddPattern(kQrd, kQrdVersion);
    // The first sixteen types match the table by index and name, and each pair is logged side by
    // side.
    f.AddPattern(kBlack, kBlackVersion, "Worm");
    Manager m;
    ASSERT_NE(m.m, nullptr);
    EXPECT_TRUE(f.log.Contains("[SCAN] The number of major types :(18)"));
    for (int i = 0; i < 16; i++)
        EXPECT_TRUE(f.log.Contains("[SCAN] TELVEX(" + std::to_string(i) + ")[" +
                                   kesp_scan_malware_type_table[i] + "] kesp:(" +
                                   std::to_string(i) + ")[" + kesp_scan_malware_type_table[i] +
                                   "]"))
            << kesp_scan_malware_type_table[i];
    /* The engine's field cuts the last name; the name it begins is found. */
    EXPECT_TRUE(f.log.Contains("[SCAN] TELVEX(16)[Predictive Detect] kesp:(16)[Predictive Detection]"));
    // Worm has no counterpart in the table, so it is the only type reported as BUG!!!, and the
    // count below rules out a second one.
    EXPECT_TRUE(f.log.Contains("[SCAN] BUG!!! (17) Name:Worm"));
    EXPECT_EQ(f.log.Count("BUG!!!"), 1u);
}

// Each quorel file starts with a four-byte entry count followed by fixed-size entries. Here the
// CDF file has one 64-byte entry carrying "CDF_" at offset 44, and the UDF file has none.
TEST(EngineManager, QuorelListsOfTheWorkingFolderAreLoaded)
{
    EngineFolder f;
    f.AddPattern(kQrd, kQrdVersion);
    std::string entry(64, '\0');
    entry.replace(44, 4, "CDF_");
    f.dir.Write("QuorelListCDF.dat", std::string("\0\0\0\1", 4) + entry);
    f.dir.Write("QuorelListUDF.dat", std::string("\0\0\0\0", 4));
    Manager m;
    ASSERT_NE(m.m, nullptr);
    // Both lists are loaded, one call each, even though the UDF list is empty.
    EXPECT_EQ(f.log.Count("KXLoadQuorelList() succeeded, rc=0"), 2u);
    EXPECT_TRUE(f.log.Contains("[load_quorel_list] Total CDF entries is 1"));
    EXPECT_TRUE(f.log.Contains("[load_quorel_list] Total UDF entries is 0"));
}

/* The version records of a reply, in list order. */
std::vector<kesp_patterns_version> Records(const kesp_patterns_version *list)
{
    std::vector<kesp_patterns_version> out;
    // Walks the next chain until null and copies every record by value.
    for (; list != nullptr; list = list->next)
        out.push_back(*list);
    return out;
}

// The reply is built from the families with a known version, with the last family in the table
// first. Each version splits as in the log, so 3000200 becomes major 30, minor 2, build 0.
TEST(EngineManager, PatternVersionReplyListsTheFamiliesInReverseTableOrder)
{
    EngineFolder f;
    f.AddPattern(kQrd, kQrdVersion);
    f.AddPattern(kBlack, kBlackVersion);
    f.AddPattern(kWhite, kWhiteVersion);
    SetMtime(f.dir / "qrd$kfm.345", 1500000000);
    SetMtime(f.dir / "cvblack.001", 1400000000);
    Manager m;
    ASSERT_NE(m.m, nullptr);
    /* The white family's file is gone: its record carries the time of the reply. */
    ASSERT_EQ(unlink((f.dir / "cvwhite.002").c_str()), 0);

    kesp_event event{};
    // A preset size that the reply must leave untouched.
    event.result_size = 77;
    /* Bounded by the clock the reply reads (time() reads the kernel's coarse second,
     * which lags it by up to a tick). */
    uint64_t before = static_cast<uint64_t>(kesp_clock_wall_sec());
    EXPECT_EQ(sctrl_get_patterns_version(m.m, &event), 0);
    uint64_t after = static_cast<uint64_t>(kesp_clock_wall_sec());
    EXPECT_EQ(event.result_free, kesp_event_free_patterns_version);
    EXPECT_EQ(event.result_size, 77u);
    auto records = Records(static_cast<kesp_patterns_version *>(event.result));
    ASSERT_EQ(records.size(), 3u); /* wobrex and the cloud family have no version */
    // White comes first because its file was deleted, so its time falls between the two clock
    // reads around the reply.
    EXPECT_STREQ(records[0].name, "Ombrix Exception Pattern");
    EXPECT_EQ(records[0].major, 30u);
    EXPECT_EQ(records[0].minor, 2u);
    EXPECT_EQ(records[0].build, 0u);
    EXPECT_GE(records[0].time, before);
    EXPECT_LE(records[0].time, after);
    EXPECT_STREQ(records[1].name, "Ombrix Pattern");
    // The time of an existing file is its modification time, set before the manager was created.
    EXPECT_EQ(records[1].time, 1400000000u);
    EXPECT_STREQ(records[2].name, "Virus Pattern");
    EXPECT_EQ(records[2].major, 12u);
    EXPECT_EQ(records[2].minor, 345u);
    EXPECT_EQ(records[2].build, 67u);
    EXPECT_EQ(records[2].time, 1500000000u);
    // Freed through the event's own function, which is the one the reply installs.
    event.result_free(event.result);
}

// When every property query fails, no family has a version and the reply list stays null, yet the
// free function is still set.
TEST(EngineManager, PatternVersionReplyIsEmptyWithoutVersions)
{
    EngineFolder f;
    f.AddPattern(kQrd, kQrdVersion);
    Manager m;
    ASSERT_NE(m.m, nullptr);
    kesp_event event{};
    // Every property query of the reply is refused from the first one on. The test expects five
    // logged refusals.
    brenic_standin_set_failure("KXGetPatternProperty", -99, 1);
    EXPECT_EQ(sctrl_get_patterns_version(m.m, &event), 0);
    EXPECT_EQ(event.result, nullptr);
    EXPECT_EQ(event.result_free, kesp_event_free_patterns_version);
    EXPECT_EQ(f.log.Count("KXGetPatternProperty() failed = 0XFFFFFF9D"), 5u);
    brenic_standin_clear_failures();

    /* No manager, no event: nothing to read, nothing to answer. */
    kesp_event other{};
    // A null manager still returns 0 and leaves the event without a result. A null event also
    // returns 0.
    EXPECT_EQ(sctrl_get_patterns_version(nullptr, &other), 0);
    EXPECT_EQ(other.result, nullptr);
    EXPECT_EQ(sctrl_get_patterns_version(m.m, nullptr), 0);
}

// The engine reply reports major and minor as given, with no scaling, and takes the build from the
// fourth word. From "9.5.3.1234" it yields 9, 5 and 1234.
TEST(EngineManager, EngineVersionReplyTakesTheUnscaledWordsAndTheLibraryTime)
{
    EngineFolder f;
    ASSERT_EQ(brenic_standin_set_version("9.5.3.1234"), 0);
    kesp_event event{};
    uint64_t before = static_cast<uint64_t>(kesp_clock_wall_sec());
    EXPECT_EQ(sctrl_get_engine_version(&event), 0);
    auto *record = static_cast<kesp_patterns_version *>(event.result);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "TELVEX");
    // Unlike the creation's version text, the minor here is 5, not 500.
    EXPECT_EQ(record->major, 9u);
    EXPECT_EQ(record->minor, 5u);
    EXPECT_EQ(record->build, 1234u);
    EXPECT_GE(record->time, before);
    EXPECT_EQ(record->next, nullptr);
    EXPECT_EQ(event.result_free, free);
    free(record);

    // With libtelvex.so present in the working folder, the record takes the library's modification
    // time. When the library is absent, the time is the moment of the reply.
    f.dir.Write("libtelvex.so", "not a library");
    SetMtime(f.dir / "libtelvex.so", 1300000000);
    kesp_event again{};
    EXPECT_EQ(sctrl_get_engine_version(&again), 0);
    record = static_cast<kesp_patterns_version *>(again.result);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->time, 1300000000u);
    free(record);

    // When the version query is refused, the reply returns 0, sets no record, and logs the
    // refusal.
    brenic_standin_set_failure("KXGetVersion", -99, 1);
    kesp_event refused{};
    EXPECT_EQ(sctrl_get_engine_version(&refused), 0);
    EXPECT_EQ(refused.result, nullptr);
    EXPECT_TRUE(f.log.Contains("[SCAN] KXGetVersion() failed: -99"));
}

/* Two configurations, started in a manager and deleted with it. */
TEST(EngineManager, StartMakesAnEngineForEveryConfigurationAndDeleteEndsThem)
{
    // One main family is enough to start a manager and both configured engines.
    EngineFolder f;
    f.AddPattern(kQrd, kQrdVersion);
    scanctrl_am_config_manager_t *configs = scanctrl_am_config_manager_new();
    ASSERT_NE(configs, nullptr);
    Config a, b;
    // The two configurations are given different settings so that each receives its own
    // configuration entry.
    b.c->scanlayer_decompress = 17;
    scanctrl_am_config_info_t *ia = scanctrl_am_config_add(configs, a.c);
    scanctrl_am_config_info_t *ib = scanctrl_am_config_add(configs, b.c);
    ASSERT_NE(ia, nullptr);
    ASSERT_NE(ib, nullptr);
    EXPECT_EQ(ia->m_pengine, nullptr); /* no scan object: no engine yet */

    // The manager exists before start, and start then creates one engine per configuration entry.
    am_eng_info_t *manager = am_engine_manager_new(0, nullptr);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(am_vm_engine_manager_start(configs, manager), 0);
    ASSERT_NE(ia->m_pengine, nullptr);
    ASSERT_NE(ib->m_pengine, nullptr);
    // Each configuration gains one reference from its engine, and deletion drops it back to zero.
    EXPECT_EQ(ia->ref, 1);
    EXPECT_EQ(ib->ref, 1);
    EXPECT_EQ(ia->m_pengine->m_pconfig_info, ia);
    ASSERT_EQ(g_list_length(manager->m_enginelist), 2u);
    /* The configuration list is newest first (b, a); engines are put in front in turn. */
    EXPECT_EQ(manager->m_enginelist->data, ia->m_pengine);
    // Three live engines: the manager's own plus one for each configuration.
    EXPECT_EQ(f.LiveEngines(), 3);

    /* Refused records start nothing. */
    EXPECT_EQ(am_vm_engine_manager_start(nullptr, manager), 0);
    // A configuration manager passed as the engine manager fails the tag check, so nothing is
    // started and the list keeps two entries.
    EXPECT_EQ(am_vm_engine_manager_start(configs, reinterpret_cast<am_eng_info_t *>(configs)), 0);
    EXPECT_EQ(g_list_length(manager->m_enginelist), 2u);

    // Deletion returns the pointer it was given, clears each configuration's engine and releases
    // its reference.
    EXPECT_EQ(am_engine_manager_delete(manager), manager);
    EXPECT_EQ(ia->m_pengine, nullptr);
    EXPECT_EQ(ib->m_pengine, nullptr);
    EXPECT_EQ(ia->ref, 0);
    EXPECT_EQ(ib->ref, 0);
    f.ExpectNothingLeft();
    scanctrl_am_config_manager_delete(configs);
}

// Records whose tag does not match are refused. Deleting one leaves the record as it was, as the
// intact configuration tag shows.
TEST(EngineManager, ChecksRefuseForeignRecords)
{
    EngineFolder f;
    scanctrl_am_config_manager_t *configs = scanctrl_am_config_manager_new();
    auto *foreign = reinterpret_cast<am_eng_info_t *>(configs);
    EXPECT_EQ(am_engine_manager_check(nullptr), nullptr);
    EXPECT_EQ(am_engine_manager_check(foreign), nullptr);
    f.log.Clear();
    // The foreign record is returned unchanged, and the exit trace is still logged.
    EXPECT_EQ(am_engine_manager_delete(foreign), foreign);
    EXPECT_TRUE(f.log.Contains("<--am_engine_manager_delete"));
    EXPECT_EQ(scanctrl_am_config_manager_check(configs), scanctrl_am_config_manager_tag);
    scanctrl_am_config_manager_delete(configs);
}

// Only requires that setup and teardown run in this order without failing.
TEST(EngineManager, SapSetUpAndTearDownRun)
{
    am_engine_sap_init();
    am_engine_sap_fini();
}

/* The creation of a manager and of a configured engine and their ends wait for
 * am_engine_mutex at every KXInit, KXReadVirusPattern and KXQuit. */
TEST(EngineMutexConcurrency, EngineCallsWaitForTheMutex)
{
    // Skipped unless the environment variable is set, since each step waits on a fixed sleep.
    if (getenv("SCANCTRL_CONCURRENCY") == nullptr)
        GTEST_SKIP() << "runs as kesp_scanctrl_concurrency";
    EngineFolder f;
    f.AddPattern(kQrd, kQrdVersion);
    Config cfg;
    Info info(cfg.c);

    // Locks am_engine_mutex, runs the work on another thread, waits, and then checks the function
    // has not been called yet. After unlocking and joining, the call count must have grown.
    auto held_while = [&](const char *function, const std::function<void()> &work) {
        SCOPED_TRACE(function);
        size_t calls = f.CountCalls(function);
        ASSERT_EQ(pthread_mutex_lock(&am_engine_mutex), 0);
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
        });
        // The 100 ms wait gives a worker that ignored the mutex time to reach the engine call,
        // which the count check would then catch.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done.load());
        EXPECT_EQ(f.CountCalls(function), calls);
        ASSERT_EQ(pthread_mutex_unlock(&am_engine_mutex), 0);
        worker.join();
        EXPECT_TRUE(done.load());
        // The call happened only after the mutex was released, which shows it waited for the lock.
        EXPECT_GT(f.CountCalls(function), calls);
    };

    am_eng_info_t *manager = nullptr;
    held_while("KXInit", [&] { manager = am_engine_manager_new(0, nullptr); });
    ASSERT_NE(manager, nullptr);
    scanctrl_am_engine_t *engine = nullptr;
    held_while("KXInit", [&] { engine = am_engine_new(manager, info.i); });
    ASSERT_NE(engine, nullptr);
    // Taken out of the manager's list first, because the manager's deletion ends every engine in
    // that list, as the start test shows, and this engine is deleted on its own just below.
    manager->m_enginelist = g_list_remove(manager->m_enginelist, engine);
    held_while("KXQuit", [&] { am_engine_delete(engine); });
    held_while("KXQuit", [&] { am_engine_manager_delete(manager); });
    // Both deletions have waited for the mutex. Nothing may remain in the folder afterwards.
    f.ExpectNothingLeft();
}

}  // namespace
