/* Engines, settings, pattern files, versions, quorel lists and the test hooks. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>

#include "brenic/brenic.h"
#include "brenic_test_util.h"
#include "zv_test_support.h"

using namespace brenic_test;

namespace {

// Scoped engine: KXInit in the constructor (cloning parent if one is given) and KXQuit in the
// destructor, both checked with EXPECT so a failure is reported and the test goes on.
struct EngineGuard {
    KXHANDLE h = nullptr;
    explicit EngineGuard(KXHANDLE parent = nullptr) { EXPECT_EQ(KXInit(0, "KES", parent, &h), 0); }
    ~EngineGuard()
    {
        // Skipped when KXInit failed and left h null.
        if (h != nullptr) {
            EXPECT_EQ(KXQuit(h), 0);
        }
    }
};

// Fixture with a scratch folder; Put writes a pattern file whose name comes from the prefix and
// the version.
class PatternFolder : public ::testing::Test {
protected:
    ScratchDir dir;
    void Put(const std::string &prefix, uint32_t version, const std::vector<std::string> &rows)
    {
        dir.Write(PatternFileName(prefix, version), PatternText(version, rows));
    }
};

} // namespace

TEST(BrenicEngine, CloneTakesOverSettingsTablesAndCallbacksButNotPatterns)
{
    EngineGuard parent;
    ASSERT_EQ(KXSetDecompressLayer(parent.h, 5), 0);
    ASSERT_EQ(KXSetActiveScanFlag(parent.h, 1), 0);
    // Returns the new count of excluded extensions, which is 1 here.
    ASSERT_EQ(KXAddArchProcessExcludeExtName(parent.h, "txt"), 1);
    // An arbitrary key with the value 42, which the clone must carry over.
    ASSERT_EQ(KXSetConfig(parent.h, 0x12345678, 42, nullptr), 0);
    ASSERT_EQ(KXSetProcessFileCallBackFunc(parent.h, Recorder::ProcessFile), 0);
    EngineGuard clone(parent.h);
    EXPECT_EQ(KXGetDecompressLayer(clone.h), 5);
    EXPECT_EQ(KXGetActiveScanFlag(clone.h), 1);
    EXPECT_EQ(KXGetArchProcessExcludeExtNameCount(clone.h), 1);
    int32_t value = 0;
    EXPECT_EQ(KXGetConfig(clone.h, 0x12345678, &value), 0);
    EXPECT_EQ(value, 42);
    // The target has no resource, and the clone has loaded or shared no patterns.
    KXSCANTARGET target = {"x", "x", nullptr, 0};
    EXPECT_EQ(KXScanResource(clone.h, &target, nullptr), KXERR_NO_PATTERN)
        << "a clone scans only after sharing patterns";
}

TEST(BrenicEngine, SettersStoreTheirValuesWithinTheirRanges)
{
    EngineGuard e;
    // Each row gives a setter, a getter, a value inside the range and one just outside it; for
    // example, the decompress layer takes 20 but refuses 21 and 0.
    struct {
        const char *name;
        int (*set)(KXHANDLE, int32_t);
        int (*get)(KXHANDLE);
        int32_t good;
        int32_t bad;
    } ranges[] = {
        {"decompress layer", KXSetDecompressLayer, KXGetDecompressLayer, 20, 21},
        {"decompress layer 0", KXSetDecompressLayer, KXGetDecompressLayer, 1, 0},
        {"ole layer", KXSetOleEmbedScanLayer, KXGetOleEmbedScanLayer, 0, -1},
        {"verbose", KXSetKXVerboseLevel, KXGetKXVerboseLevel, 9, 10},
    };
    for (const auto &r : ranges) {
        EXPECT_EQ(r.set(e.h, r.good), 0) << r.name;
        EXPECT_EQ(r.get(e.h), r.good) << r.name;
        EXPECT_EQ(r.set(e.h, r.bad), KXERR_INVALID_PARAMETER) << r.name;
        EXPECT_EQ(r.get(e.h), r.good) << r.name << ": a refused value changes nothing";
    }
    EXPECT_EQ(KXSetHeuristicLevel(e.h, 3), 0);
    EXPECT_EQ(KXGetHeuristicLevel(e.h), 3);
    EXPECT_EQ(KXSetHeuristicLevel(e.h, 5), KXERR_INVALID_PARAMETER);

    // previous starts at -5 so the first call is seen writing the old limit, 0, and the next call
    // writes 10.
    int32_t previous = -5, value = 0;
    EXPECT_EQ(KXSetExtractFileCountLimit(e.h, 10, &previous), 0);
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(KXSetExtractFileCountLimit(e.h, 5, &previous), 0);
    EXPECT_EQ(previous, 10);
    EXPECT_EQ(KXGetExtractFileCountLimit(e.h, &value), 0);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(KXSetExtractFileSizeLimit(e.h, 1000, &previous), 0);
    EXPECT_EQ(KXGetExtractFileSizeLimit(e.h, &value), 0);
    EXPECT_EQ(value, 1000);
    // A negative ratio is refused, and a nullptr for previous is allowed.
    EXPECT_EQ(KXSetExtractFileRatioLimit(e.h, -1, &previous), KXERR_INVALID_PARAMETER);
    EXPECT_EQ(KXSetExtractFileRatioLimit(e.h, 50, nullptr), 0);
    EXPECT_EQ(KXGetExtractFileRatioLimit(e.h, &value), 0);
    EXPECT_EQ(value, 50);

    // The grey flag takes 255 but refuses 256.
    EXPECT_EQ(KXSetConfig(e.h, KXCFG_GREY_FLAG, 255, &previous), 0);
    EXPECT_EQ(KXSetConfig(e.h, KXCFG_GREY_FLAG, 256, &previous), KXERR_INVALID_PARAMETER);
    EXPECT_EQ(KXSetConfig(e.h, KXCFG_TELVEXX_SCAN_FLAG, 1, nullptr), 0);
    // A cq_Size of 8 is accepted and 4 is refused; cq_Value starts at -1 so the value read back is
    // visible.
    KXCONFIGQUERY query = {8, -1};
    EXPECT_EQ(KXGetConfigEx(e.h, KXCFG_TELVEXX_DETAILS, &query), 0);
    EXPECT_EQ(query.cq_Value, 1);
    query.cq_Size = 4;
    EXPECT_EQ(KXGetConfigEx(e.h, KXCFG_TELVEXX_DETAILS, &query), KXERR_INVALID_PARAMETER);

    EXPECT_EQ(KXSetTempPath(e.h, "/tmp/x"), 0);
    // An 8-byte buffer holds /tmp/x plus its NUL, 7 bytes in all; 6 bytes cannot, so the later
    // call fails.
    char path[8];
    EXPECT_EQ(KXGetTempPath(e.h, path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/tmp/x");
    EXPECT_EQ(KXGetTempPath(e.h, path, 6), KXERR_INVALID_PARAMETER);
    uint32_t size = 0;
    EXPECT_EQ(KXSetMemoryDecompressSize(e.h, 4096), 0);
    EXPECT_EQ(KXGetMemoryDecompressSize(e.h, &size), 0);
    EXPECT_EQ(size, 4096u);

    /* Flags: every one of them stores its own value. */
    EXPECT_EQ(KXSetKeepDecompressFileFlag(e.h, 1), 0);
    EXPECT_EQ(KXGetKeepDecompressFileFlag(e.h), 1);
    EXPECT_EQ(KXGetLogFlag(e.h), 0);
    EXPECT_EQ(KXGetProcessAllFileInArcFlag(e.h), 1) << "every member is scanned by default";
}

TEST(BrenicEngine, CloudHandleIsCheckedBeforeItIsKept)
{
    EngineGuard e;
    KX_QUILM_HANDLE handle;
    memset(&handle, 0, sizeof(handle));
    // A 48-byte record with no query slot is refused; once both slots are filled it is kept, and a
    // 40-byte record is then refused even with the same slots.
    handle.qh_Size = 48;
    EXPECT_EQ(KXSetConfigEx(e.h, KXCFG_QUILM_HANDLE, &handle, 0), KXERR_INVALID_PARAMETER)
        << "no query slot";
    handle.qh_Query = [](void *, uint32_t, const uint8_t *, uint32_t, uint8_t **, uint32_t *,
                         uint32_t, void **) -> int32_t { return 0; };
    handle.qh_FreeBucket = [](void *, void *) -> int32_t { return 0; };
    EXPECT_EQ(KXSetConfigEx(e.h, KXCFG_QUILM_HANDLE, &handle, 0), 0);
    handle.qh_Size = 40;
    EXPECT_EQ(KXSetConfigEx(e.h, KXCFG_QUILM_HANDLE, &handle, 0), KXERR_INVALID_PARAMETER);
    // Rule exclusion takes a rule name and refuses a zero-length one.
    EXPECT_EQ(KXSetConfigEx(e.h, KXCFG_BRENIC_RULE_EXCLUSION, (void *)"Rule_A", 0), 0);
    EXPECT_EQ(KXSetConfigEx(e.h, KXCFG_BRENIC_RULE_EXCLUSION, (void *)"", 0),
              KXERR_INVALID_PARAMETER);
}

TEST(BrenicEngine, StaleAndForeignHandlesAreRefused)
{
    KXHANDLE h = nullptr;
    ASSERT_EQ(KXInit(0, "KES", nullptr, &h), 0);
    ASSERT_EQ(KXQuit(h), 0);
    int foreign = 0;
    // Three bad handles, refused alike by every call: one already quit, the address of a plain
    // int, and nullptr.
    for (KXHANDLE bad : {h, (KXHANDLE)&foreign, (KXHANDLE) nullptr}) {
        EXPECT_EQ(KXQuit(bad), KXERR_INVALID_HANDLE);
        EXPECT_EQ(KXSetLogFlag(bad, 1), KXERR_INVALID_HANDLE);
        EXPECT_EQ(KXSetPatternPath(bad, "."), KXERR_INVALID_HANDLE);
        KXHANDLE clone = nullptr;
        // For nullptr the foreign address is passed as the parent instead, because a null parent
        // makes a fresh engine.
        EXPECT_EQ(KXInit(0, "KES", bad == nullptr ? (KXHANDLE)&foreign : bad, &clone),
                  KXERR_INVALID_HANDLE);
        // A refused init leaves the output handle null.
        EXPECT_EQ(clone, nullptr);
    }
}

TEST_F(PatternFolder, NewestVersionWinsAndItsNumberNamesTheFile)
{
    // The suffix comes from the version's digits 3 to 5: 1234567 names qrd$kfm.345, and the broken
    // 1234667 below sits in qrd$kfm.346.
    Put("qrd$kfm.", 1234567, {"sig text:MARKER1 Virus_One 0 Virus 3 2"});
    Put("qrd$kfm.", 1234467, {"sig text:MARKER0 Virus_Old 0 Virus 3 2"});
    dir.Write("qrd$kfm.999", "BRENIC-PATTERN 1\nversion 1234567\n"); /* name disagrees */
    dir.Write("qrd$kfm.346", "BRENIC-PATTERN 1\nversion 1234667\nsig bogus\n"); /* broken */
    EngineGuard e;
    char name[KX_PATTERN_FILE_NAME_SIZE] = "";
    ASSERT_EQ(KXFindNewestPattern(e.h, dir.Path().c_str(), "qrd$kfm.", name), 0);
    EXPECT_STREQ(name, "qrd$kfm.345") << "the broken newer file is passed over";

    KXPATTERNINFO info;
    ASSERT_EQ(KXGetLastPattern(dir.Path().c_str(), "qrd$kfm.", &info, 0), 0);
    EXPECT_STREQ(info.pi_FileName, "qrd$kfm.346") << "without validation the head decides";
    EXPECT_EQ(info.pi_Status, 0);
    // With validation on, the same newest file is reported with its format error and its number,
    // 346.
    ASSERT_EQ(KXGetLastPattern(dir.Path().c_str(), "qrd$kfm.", &info, 1), 0);
    EXPECT_EQ(info.pi_Status, KXERR_PATTERN_FORMAT);
    EXPECT_EQ(info.pi_Number, 346);
    EXPECT_EQ(KXGetLastPattern(dir.Path().c_str(), "cvblack.", &info, 0), KXERR_PATTERN_NOT_FOUND);

    ASSERT_EQ(KXSetPatternPath(e.h, dir.Path().c_str()), 0);
    uint64_t set = 0;
    // set receives the version that was loaded.
    ASSERT_EQ(KXReadVirusPattern(e.h, nullptr, "qrd$kfm.", &set), 0);
    EXPECT_EQ(set, 1234567u);
    uint32_t version = 0;
    EXPECT_EQ(KXGetPatternProperty(e.h, KXPP_PATTERN_VERSION, "qrd$kfm.", &version), 0);
    EXPECT_EQ(version, 1234567u);
    version = 77;
    EXPECT_EQ(KXGetPatternProperty(e.h, KXPP_PATTERN_VERSION, "cvwhite.", &version), 0);
    EXPECT_EQ(version, 77u) << "a family not loaded leaves the value alone";
    // No file of this family exists, so both reading and finding fail with KXERR_NO_PATTERN.
    EXPECT_EQ(KXReadVirusPattern(e.h, nullptr, "cvwhite.", nullptr), KXERR_NO_PATTERN);
    EXPECT_EQ(KXFindNewestPattern(e.h, dir.Path().c_str(), "cvwhite.", name), KXERR_NO_PATTERN);
}

TEST_F(PatternFolder, BadPatternFilesAreRefusedWithAnError)
{
    // Each text is wrong in one way: empty, wrong format number, no version, version 0, a
    // 3-character marker, an odd-length or non-hex hex marker, a missing or out-of-range action, a
    // major type too long, a positive unscannable code, an unknown option, or an unknown line.
    const char *bad[] = {
        "",
        "BRENIC-PATTERN 2\nversion 100\n",
        "BRENIC-PATTERN 1\n",
        "BRENIC-PATTERN 1\nversion 0\n",
        "BRENIC-PATTERN 1\nversion 100\nsig text:ABC Short 0 Virus 3 2\n",
        "BRENIC-PATTERN 1\nversion 100\nsig hex:4142434 Odd 0 Virus 3 2\n",
        "BRENIC-PATTERN 1\nversion 100\nsig hex:414243zz Bad 0 Virus 3 2\n",
        "BRENIC-PATTERN 1\nversion 100\nsig text:ABCD Name 0 Virus 3\n",
        "BRENIC-PATTERN 1\nversion 100\nsig text:ABCD Name 0 Virus 3 256\n",
        "BRENIC-PATTERN 1\nversion 100\nsig text:ABCD Name 0 AMajorTypeFarTooLong 3 2\n",
        "BRENIC-PATTERN 1\nversion 100\nsig text:ABCD Name 0 Virus 3 2 unscannable=5\n",
        "BRENIC-PATTERN 1\nversion 100\nsig text:ABCD Name 0 Virus 3 2 whatever\n",
        "BRENIC-PATTERN 1\nversion 100\nother line\n",
    };
    EngineGuard e;
    ASSERT_EQ(KXSetPatternPath(e.h, dir.Path().c_str()), 0);
    for (const char *text : bad) {
        // The same file name is rewritten for each case, so only one bad file exists at a time.
        dir.Write("fam.001", text);
        EXPECT_EQ(KXReadVirusPattern(e.h, nullptr, "fam.", nullptr), KXERR_NO_PATTERN) << text;
    }
    // CRLF line ends, a comment, a blank line and the known options are all accepted.
    dir.Write("fam.001", "BRENIC-PATTERN 1\r\nversion 100\r\n# comment\r\n\r\n"
                         "sig hex:41424344 Name 0 Virus 3 2 delay=0 short\r\n");
    EXPECT_EQ(KXReadVirusPattern(e.h, nullptr, "fam.", nullptr), 0);
}

TEST_F(PatternFolder, MajorTypesAreTheStandardOnesAndThoseOfLoadedRows)
{
    Put("qrd$kfm.", 100, {"sig text:AAAAx A 0 Trojan_XYZ 3 2", "sig text:BBBBx B 0 Virus 3 2"});
    EngineGuard e;
    ASSERT_EQ(KXSetPatternPath(e.h, dir.Path().c_str()), 0);
    ASSERT_EQ(KXReadVirusPattern(e.h, nullptr, "qrd$kfm.", nullptr), 0);
    /* The calls as scan control makes them: the count, then the same query with only
     * the array put in (the count call left the count there; it used to leave 0, and
     * the second call filled nothing). */
    KXMAJORTYPEQUERY query = {0, 0, nullptr};
    // With no array, the call returns the count, 18: 17 standard types plus Trojan_XYZ from the
    // loaded rows, while Virus adds nothing as a standard type.
    int count = KXGetPatternProperty(e.h, KXPP_QUERY_MAJOR, nullptr, &query);
    ASSERT_EQ(count, 18);
    EXPECT_EQ(query.mq_Count, 18);
    // Each record is taken as 22 bytes with the name at offset 4, and the 0xAA fill makes
    // unwritten bytes visible.
    std::vector<uint8_t> raw(22 * count, 0xAA);
    query.mq_Types = reinterpret_cast<KXMAJORTYPE *>(raw.data());
    ASSERT_EQ(KXGetPatternProperty(e.h, KXPP_QUERY_MAJOR, nullptr, &query), count);
    EXPECT_STREQ(reinterpret_cast<char *>(raw.data() + 4), "Joke");
    /* 18 bytes hold no more than 17 characters: the last standard name is cut, and
     * terminated. */
    EXPECT_STREQ(reinterpret_cast<char *>(raw.data() + 22 * 16 + 4), "Predictive Detect");
    // Index 17, right after the standard types, is the type from the loaded rows.
    EXPECT_STREQ(reinterpret_cast<char *>(raw.data() + 22 * 17 + 4), "Trojan_XYZ");
    /* A smaller count fills no more than it says. */
    std::vector<uint8_t> few(22 * 3, 0xAA);
    // A count of 3 limits both the fill and the return value, and the third record is Virus.
    KXMAJORTYPEQUERY small = {3, 0, reinterpret_cast<KXMAJORTYPE *>(few.data())};
    EXPECT_EQ(KXGetPatternProperty(e.h, KXPP_QUERY_MAJOR, nullptr, &small), 3);
    EXPECT_STREQ(reinterpret_cast<char *>(few.data() + 22 * 2 + 4), "Virus");

    KXVIRUSPROPERTY property;
    ASSERT_EQ(KXGetVirusPropertyByName(e.h, "A", KXVPN_QUERY_MAJOR, 0, &property), 0);
    EXPECT_EQ(property.vp_FirstAction, 3);
    EXPECT_EQ(property.vp_SecondAction, 2);
    EXPECT_STREQ(property.vp_MajorType, "Trojan_XYZ");
    // A built-in name resolves even though no loaded row names it.
    ASSERT_EQ(KXGetVirusPropertyByName(e.h, BRENIC_STANDIN_EICAR_NAME, KXVPN_QUERY_MAJOR, 0,
                                       &property), 0);
    EXPECT_STREQ(property.vp_MajorType, BRENIC_STANDIN_EICAR_MAJOR);
    EXPECT_EQ(KXGetVirusPropertyByName(e.h, "Nope", KXVPN_QUERY_MAJOR, 0, &property),
              KXERR_NO_PATTERN);
}

TEST_F(PatternFolder, SharedPatternsOutliveTheEngineThatLoadedThem)
{
    Put("qrd$kfm.", 100, {"sig text:SHAREDMARK Shared 0 Virus 3 2"});
    // The counters taken before, during and after show the engines and pattern sets made and
    // freed.
    brenic_standin_counters before, during, after;
    brenic_standin_get_counters(&before);
    KXHANDLE manager = nullptr, configured = nullptr, clone = nullptr;
    ASSERT_EQ(KXInit(0, "KES", nullptr, &manager), 0);
    ASSERT_EQ(KXSetPatternPath(manager, dir.Path().c_str()), 0);
    ASSERT_EQ(KXReadVirusPattern(manager, nullptr, "qrd$kfm.", nullptr), 0);
    ASSERT_EQ(KXInit(0, "KES", nullptr, &configured), 0);
    ASSERT_EQ(KXReadVirusPattern(configured, manager, nullptr, nullptr), 0);
    ASSERT_EQ(KXInit(0, "KES", configured, &clone), 0);
    ASSERT_EQ(KXReadVirusPattern(clone, configured, nullptr, nullptr), 0);
    brenic_standin_get_counters(&during);
    EXPECT_EQ(during.engines, before.engines + 3);
    EXPECT_EQ(during.pattern_sets, before.pattern_sets + 1) << "shared, not copied";
    ASSERT_EQ(KXQuit(manager), 0);
    // Both the engine that loaded the patterns and the one it fed have quit, so only the clone
    // holds the patterns now.
    ASSERT_EQ(KXQuit(configured), 0);

    std::string content = "xx SHAREDMARK yy";
    ScratchDir files;
    files.Write("f", content);
    Recorder rec;
    KXSetProcessFileCallBackFunc(clone, Recorder::ProcessFile);
    std::string path = (files / "f");
    // The target gives a path and no resource handle.
    KXSCANTARGET target = {path.c_str(), path.c_str(), nullptr, 0};
    EXPECT_EQ(KXScanResource(clone, &target, &rec), 0);
    ASSERT_EQ(rec.Detections().size(), 1u);
    EXPECT_EQ(rec.Detections()[0].virus, "Shared");
    ASSERT_EQ(KXQuit(clone), 0);
    brenic_standin_get_counters(&after);
    // Quitting the clone frees the last engine and the shared set, so the counters return to where
    // they started.
    EXPECT_EQ(after.engines, before.engines);
    EXPECT_EQ(after.pattern_sets, before.pattern_sets);
}

TEST(BrenicQuorel, RecordsShorterThanTheirCountAreRefused)
{
    EngineGuard e;
    // A 12-byte header (two 32-bit and two 16-bit values) followed by 2 records of 48 bytes makes
    // 108 bytes; one byte fewer is refused.
    std::string record = U32(12) + U32(2) + U16(1) + U16(1) + std::string(48 * 2, '\0');
    EXPECT_EQ(KXLoadQuorelList(e.h, (uint32_t)record.size(), record.data()), 0);
    EXPECT_EQ(KXLoadQuorelList(e.h, (uint32_t)record.size() - 1, record.data()),
              KXERR_QUOREL_FORMAT);
    // A count of 0xFFFFFFFF needs far more than the 12 bytes given, so the list is refused.
    std::string huge = U32(12) + U32(0xFFFFFFFF) + U16(1) + U16(2);
    EXPECT_EQ(KXLoadQuorelList(e.h, (uint32_t)huge.size(), huge.data()), KXERR_QUOREL_FORMAT);
    // A last header field of 3 is refused even with no records.
    std::string bad_source = U32(12) + U32(0) + U16(1) + U16(3);
    EXPECT_EQ(KXLoadQuorelList(e.h, 12, bad_source.data()), KXERR_QUOREL_FORMAT);
    // Eleven bytes are fewer than the 12-byte header and give KXERR_INVALID_PARAMETER rather than
    // a format error.
    EXPECT_EQ(KXLoadQuorelList(e.h, 11, record.data()), KXERR_INVALID_PARAMETER);
}

TEST(BrenicHooks, VersionTraceAndFailuresFollowTheControlCalls)
{
    KXVERSION v;
    // A four-part string sets major, minor and build, and the third part is not checked; a
    // two-part string is refused with -1, and nullptr is accepted.
    ASSERT_EQ(brenic_standin_set_version("12.34.5.6789"), 0);
    ASSERT_EQ(KXGetVersion(&v), 0);
    EXPECT_EQ(v.kv_Major, 12u);
    EXPECT_EQ(v.kv_Minor, 34u);
    EXPECT_EQ(v.kv_Build, 6789u);
    EXPECT_EQ(brenic_standin_set_version("1.2"), -1);
    ASSERT_EQ(brenic_standin_set_version(nullptr), 0);

    ScratchDir dir;
    std::string trace = dir / "trace";
    ASSERT_EQ(brenic_standin_set_trace(trace.c_str()), 0);
    KXHANDLE h = nullptr;
    // Arms the second KXSetConfig call to return -55.
    ASSERT_EQ(brenic_standin_set_failure("KXSetConfig", -55, 2), 0);
    ASSERT_EQ(KXInit(0, "KES", nullptr, &h), 0);
    EXPECT_EQ(KXSetConfig(h, 0xFF000002, 7, nullptr), 0) << "the first call still runs";
    EXPECT_EQ(KXSetConfig(h, 0xFF000002, 8, nullptr), -55);
    int32_t value = 0;
    EXPECT_EQ(KXGetConfig(h, 0xFF000002, &value), 0);
    EXPECT_EQ(value, 7) << "an injected failure does nothing";
    brenic_standin_clear_failures();
    EXPECT_EQ(KXSetConfig(h, 0xFF000002, 8, nullptr), 0);
    ASSERT_EQ(KXQuit(h), 0);
    ASSERT_EQ(brenic_standin_set_trace(nullptr), 0);
    std::string text = ReadFile(trace);
    EXPECT_NE(text.find("KXSetConfig "), std::string::npos) << text;
    // The trace line holds the key in hex, the value and the return code.
    EXPECT_NE(text.find(" 0xff000002 8 -55\n"), std::string::npos) << text;
    EXPECT_NE(text.find("KXQuit "), std::string::npos) << text;
}

TEST(BrenicHooks, EnvironmentIsReadOnReload)
{
    ScratchDir dir;
    std::string trace = dir / "env-trace";
    setenv("BRENIC_STANDIN_VERSION", "3.2.1.0", 1);
    // The same syntax as the call, name=code@nth; Broken has no = and does not stop the KXQuit
    // entry from taking effect.
    setenv("BRENIC_STANDIN_FAIL", "KXQuit=-7@1,Broken", 1);
    setenv("BRENIC_STANDIN_TRACE", trace.c_str(), 1);
    brenic_standin_reload_environment();
    KXVERSION v;
    EXPECT_EQ(KXGetVersion(&v), 0);
    EXPECT_EQ(v.kv_Major, 3u);
    KXHANDLE h = nullptr;
    ASSERT_EQ(KXInit(0, "KES", nullptr, &h), 0);
    // The injected failure leaves h alive, so the quit after the reload frees it.
    EXPECT_EQ(KXQuit(h), -7);
    unsetenv("BRENIC_STANDIN_VERSION");
    unsetenv("BRENIC_STANDIN_FAIL");
    unsetenv("BRENIC_STANDIN_TRACE");
    // Reloading with the variables unset clears the failure.
    brenic_standin_reload_environment();
    EXPECT_EQ(KXQuit(h), 0);
    EXPECT_NE(ReadFile(trace).find("KXQuit"), std::string::npos);
}

TEST(BrenicHooks, BufferResourceReadsWithInjectableFailures)
{
    RESOURCE *res = nullptr;
    std::string data(3000, 'c');
    // A RESOURCE over a 3000-byte buffer.
    ASSERT_EQ(brenic_standin_buffer_resource(data.data(), (uint32_t)data.size(), &res), 0);
    // A negative offset is refused, and SEEK_END with 0 returns the length.
    EXPECT_EQ(KXLseekResource(res, -1, SEEK_SET), KXERR_SEEK);
    EXPECT_EQ(KXLseekResource(res, 0, SEEK_END), 3000);
    EXPECT_EQ(KXLseekResource(res, 0, SEEK_SET), 0);
    std::string back;
    char buffer[1024];
    uint16_t count = 0;
    // Reads of up to 1024 bytes until the count is zero: 1024, 1024, 952, then 0.
    do {
        ASSERT_EQ(KXReadResource(res, buffer, sizeof(buffer), &count), 0);
        back.append(buffer, count);
    } while (count > 0);
    EXPECT_EQ(back, data);
    // Counting starts at the arming: the next seek fails, the next read runs, and the read after
    // that fails with -96.
    brenic_standin_set_failure("KXReadResource", -96, 2);
    brenic_standin_set_failure("KXLseekResource", -72, 1);
    EXPECT_EQ(KXLseekResource(res, 0, SEEK_SET), -72);
    EXPECT_EQ(KXReadResource(res, buffer, sizeof(buffer), &count), 0);
    EXPECT_EQ(KXReadResource(res, buffer, sizeof(buffer), &count), -96);
    brenic_standin_clear_failures();
    EXPECT_EQ(KXCloseResource(res), 0);
    // Closing nullptr is refused.
    EXPECT_EQ(KXCloseResource(nullptr), KXERR_INVALID_PARAMETER);
}
