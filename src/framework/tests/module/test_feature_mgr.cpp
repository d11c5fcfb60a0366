/*
 * Tests FeatureMgr, which reads an encrypted mapping of features and their modules for the running
 * platform. It then answers which module IDs, paths and arguments a list of active features needs.
 * The fixture writes the mapping through the cipher, builds a fresh TestFeatureMgr, calls Init and
 * then LoadFeatureSetMappingFile in that order, and keeps the load's result in loaded.
 * ParseArgumentFile, the lookups and the dump routines then work on the maps that the load filled.
 * The tests pin their results and their log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "mgr_test_util.h"
#include "kesp_test_support.h"

namespace {

// Module names are joined to this folder; with the trailing slash, liba.so becomes
// /lib/dir/liba.so.
const char *const kLib = "/lib/dir/";

class Features : public ::testing::Test {
protected:
    // cipher is declared after dir, so the key file is written before the cipher is built. mapping
    // names the encrypted file that each Load rewrites.
    Features() : cipher(MakeKeyFile(dir)), mapping(dir / "feature_set_mapping.cfg") {}

    /* A fresh manager for the platform, loaded from xml; the load's result in loaded. */
    std::unique_ptr<TestFeatureMgr> Load(const std::string &xml, int platform = 1,
                                         bool rthook = false)
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(WriteMapping(cipher, mapping, xml));
        std::unique_ptr<TestFeatureMgr> fm(new TestFeatureMgr(kLib, mapping, &cipher));
        fm->Init(static_cast<ZVA_RUNNING_PLATFORM>(platform), rthook);
        loaded = fm->LoadFeatureSetMappingFile();
        return fm;
    }

    // Lists each module as its hex ID, full path and bracketed args, in the order
    // GetModuleInfoList gives them. The tests show this order is ascending ID, whatever order the
    // document uses.
    static std::vector<std::string> Records(FeatureMgr &fm)
    {
        std::vector<KESPModuleInfo_t> list;
        fm.GetModuleInfoList(list);
        std::vector<std::string> out;
        // 16 bytes hold any 32-bit value in hex (at most 8 digits) plus the terminator.
        char id[16];
        for (const auto &info : list) {
            snprintf(id, sizeof(id), "%x", info.module_id);
            out.push_back(std::string(id) + " " + info.path + " [" + info.args + "]");
        }
        return out;
    }

    // features is taken by value, because GetModuleIDByActiveFeatures appends CORE and TEST to the
    // vector it is given.
    static std::vector<uint32_t> Ids(FeatureMgr &fm, std::vector<std::string> features)
    {
        std::vector<uint32_t> ids;
        fm.GetModuleIDByActiveFeatures(features, ids);
        return ids;
    }

    ScratchDir dir;
    ContentMgr cipher;
    std::string mapping;
    bool loaded = false;
    // Lets debug lines through for each test, so the conversion and dump lines can be checked.
    FullLogMask mask;
};

// Gives the tests several cases to check. There is an entry without a platform and two entries for
// platform 1. IDs appear with and without 0x, and one module sits in two features with different
// args. It also has an empty feature, a name in a subfolder, a name starting with two dots and a
// platform that is not a number.
const char *const kMapping = R"(<?xml version="1.0"?>
<mapping>
  <entry>
    <feature name="CORE"><module name="libzero.so" id="0x500000" args="p0"/></feature>
  </entry>
  <entry platform="1">
    <feature name="CORE">
      <module name="libb.so" id="0x7d0400" args="b-core"/>
      <module name="liba.so" id="7d0000"/>
    </feature>
    <feature name="EMPTY"></feature>
    <feature name="AV">
      <module name="libb.so" id="0x7d0400" args="b-av"/>
      <module name="sub/libc.so" id="0x7d0800" args="c"/>
    </feature>
  </entry>
  <entry platform="2"><feature name="CORE"><module name="libtwo.so" id="0x600000"/></feature></entry>
  <entry platform="1">
    <feature name="TEST"><module name="..libt.so" id="0x7d0c00" args="t"/></feature>
  </entry>
  <entry platform="abc"><feature name="TEST"><module name="libabc.so" id="0x500400"/></feature></entry>
</mapping>
)";

}  // namespace

TEST_F(Features, RunningPlatformEntriesAreReadAndTheFirstDefinitionWins)
{
    auto fm = Load(kMapping, 1);
    ASSERT_TRUE(loaded);
    // Both platform-1 entries are merged. libb.so keeps b-core because it is first defined under
    // CORE. ..libt.so is accepted, since two dots not followed by a slash are part of a plain
    // name.
    EXPECT_EQ(Records(*fm), (std::vector<std::string>{
                                "7d0000 /lib/dir/liba.so []",
                                "7d0400 /lib/dir/libb.so [b-core]",
                                "7d0800 /lib/dir/sub/libc.so [c]",
                                "7d0c00 /lib/dir/..libt.so [t]",
                            }));
    /* 0x7d0400 stands in both features; asked together it comes once. */
    EXPECT_EQ(Ids(*fm, {}), (std::vector<uint32_t>{0x7d0000, 0x7d0400, 0x7d0c00}));
    // Asking for AV adds 0x7d0800 from libc.so. The IDs come back sorted and with no repeats.
    EXPECT_EQ(Ids(*fm, {"AV"}), (std::vector<uint32_t>{0x7d0000, 0x7d0400, 0x7d0800, 0x7d0c00}));

    /* Platform 0: the entries without a readable platform attribute. */
    auto fm0 = Load(kMapping, 0);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(Records(*fm0), (std::vector<std::string>{
                                 "500000 /lib/dir/libzero.so [p0]",
                                 "500400 /lib/dir/libabc.so []",
                             }));
}

TEST_F(Features, ActiveFeaturesAlwaysAddCoreAndTest)
{
    auto fm = Load(kMapping, 1);
    ASSERT_TRUE(loaded);
    std::vector<std::string> features;
    std::vector<uint32_t> ids;
    // An empty list is filled with CORE and TEST, so the caller's own vector is changed.
    fm->GetModuleIDByActiveFeatures(features, ids);
    EXPECT_EQ(features, (std::vector<std::string>{"CORE", "TEST"}));
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x7d0000, 0x7d0400, 0x7d0c00}));

    features = {"CORE", "NOPE", "EMPTY"};
    ids = {0x900000, 0x7d0400};
    // The given features are kept and CORE and TEST are appended even if already present. NOPE and
    // EMPTY add no modules. The IDs already in ids are merged, sorted and made unique, so 0x7d0400
    // appears once and 0x900000 sorts last.
    fm->GetModuleIDByActiveFeatures(features, ids);
    EXPECT_EQ(features, (std::vector<std::string>{"CORE", "NOPE", "EMPTY", "CORE", "TEST"}));
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x7d0000, 0x7d0400, 0x7d0c00, 0x900000}));

    /* A lookup of an unknown name creates no feature. */
    LogCapture log;
    // The map holds 3 features, CORE, AV and TEST. EMPTY has no modules and is not kept, and the
    // lookups of NOPE and EMPTY above added no entry.
    fm->DumpFeatureSetMap();
    EXPECT_TRUE(log.Contains("[zv_am/7] | >>> DumpFeatureSetMap(), m_featureSetMap.size()=3 | "));
}

TEST_F(Features, LookUpOneModule)
{
    auto fm = Load(kMapping, 1);
    // info starts with marker values, so the test can see that a miss leaves it untouched.
    KESPModuleInfo_t info{0x1, "untouched", "args"};
    // 0x7d1000 does not appear anywhere in the mapping.
    EXPECT_FALSE(fm->GetModuleInfoByModuleID(0x7d1000, info));
    EXPECT_EQ(info.module_id, 0x1u);
    EXPECT_EQ(info.path, "untouched");
    ASSERT_TRUE(fm->GetModuleInfoByModuleID(0x7d0800, info));
    EXPECT_EQ(info.path, "/lib/dir/sub/libc.so");
    EXPECT_EQ(info.args, "c");
}

TEST_F(Features, BadMappingsFailWithTheirLogLine)
{
    struct Case {
        const char *what;
        std::string xml;
        std::string line;
    } cases[] = {
        {"no running platform", R"(<m><e platform="2"><f name="CORE"><x name="a.so" id="1"/></f></e></m>)",
         "[zv_am/2] | No features found from the XML content | "},
        {"empty root", "<m/>", "[zv_am/2] | No features found from the XML content | "},
        {"only empty features", R"(<m><e platform="1"><f name="CORE"/></e></m>)",
         "[zv_am/2] | No features found from the XML content | "},
        {"feature without name", R"(<m><e platform="1"><f><x name="a.so" id="1"/></f></e></m>)",
         "[zv_am/2] | product platform 1, can not find feature name | "},
        {"module without id", R"(<m><e platform="1"><f name="CORE"><x name="a.so"/></f></e></m>)",
         "[zv_am/2] | Invalid feature attributes | "},
        {"module without name", R"(<m><e platform="1"><f name="CORE"><x id="1"/></f></e></m>)",
         "[zv_am/2] | Invalid feature attributes | "},
        {"absolute name", R"(<m><e platform="1"><f name="CORE"><x name="/tmp/evil.so" id="1"/></f></e></m>)",
         "[zv_am/2] | Invalid module name \"/tmp/evil.so\": outside the library folder | "},
        {"parent name", R"(<m><e platform="1"><f name="CORE"><x name="../evil.so" id="1"/></f></e></m>)",
         "[zv_am/2] | Invalid module name \"../evil.so\": outside the library folder | "},
        {"inner parent", R"(<m><e platform="1"><f name="CORE"><x name="sub/../../evil.so" id="1"/></f></e></m>)",
         "Invalid module name \"sub/../../evil.so\""},
        {"trailing parent", R"(<m><e platform="1"><f name="CORE"><x name="sub/.." id="1"/></f></e></m>)",
         "Invalid module name \"sub/..\""},
        {"empty name", R"(<m><e platform="1"><f name="CORE"><x name="" id="1"/></f></e></m>)",
         "Invalid module name \"\""},
        /* Two modules under one ID once gave a daemon without one of them. */
        {"two modules under one id",
         R"(<m><e platform="1"><f name="CORE"><x name="liba.so" id="0x132000"/></f>)"
         R"(<f name="AV"><x name="libz.so" id="132000"/></f></e></m>)",
         "[zv_am/2] | Module ID 0x00132000 names two modules: /lib/dir/liba.so and "
         "/lib/dir/libz.so; mapping refused | "},
        {"not XML", "this is not a mapping", "[zv_am/3] | Parse XML buffer failed: rc="},
        {"empty document", "", "[zv_am/3] | Parse XML buffer failed: rc="},
    };
    // Each bad document fails the whole load and logs the line that names its cause. The elements
    // are called m, e, f and x here, so only their nesting and attributes are read, not their tag
    // names.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto fm = Load(c.xml, 1);
        EXPECT_FALSE(loaded);
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
}

TEST_F(Features, UnreadableMappingFileFails)
{
    struct Case {
        const char *what;
        std::string mapping_path;
        std::string key_path;
        std::string line;
    } cases[] = {
        {"missing mapping", dir / "missing.cfg", MakeKeyFile(dir), "Open input file"},
        {"missing key file", mapping, dir / "no.key", "Open content key file"},
    };
    // The mapping is written with the fixture's cipher. The second case reads it through a key
    // file that does not exist.
    ASSERT_TRUE(WriteMapping(cipher, mapping, kMapping));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ContentMgr key(c.key_path);
        TestFeatureMgr fm(kLib, c.mapping_path, &key);
        fm.Init(ZVA_RUNNING_PLATFORM_LINUX, false);
        LogCapture log;
        EXPECT_FALSE(fm.LoadFeatureSetMappingFile());
        EXPECT_TRUE(log.Contains(c.line));
        // Both causes are also reported as a failure to decrypt the mapping file.
        EXPECT_TRUE(log.Contains("[zv_am/3] | Decrypt file " + c.mapping_path + " failed | "));
    }

    /* Random bytes decrypt to garbage, which the XML reader rejects. */
    WriteFile(mapping, std::string("\x01\x9f\x33garbage\xff", 11));
    TestFeatureMgr fm(kLib, mapping, &cipher);
    fm.Init(ZVA_RUNNING_PLATFORM_LINUX, false);
    LogCapture log;
    EXPECT_FALSE(fm.LoadFeatureSetMappingFile());
    EXPECT_TRUE(log.Contains("Parse XML buffer failed"));
}

TEST_F(Features, ModuleIdConversion)
{
    struct Case {
        const char *text;
        uint32_t id;
        bool error;
    } cases[] = {
        {"0x119000", 0x119000, false},
        {"119000", 0x119000, false},
        {"  0X7d0400", 0x7d0400, false},
        {"0x119000z", 0x119000, true},
        {"0x119000 ", 0x119000, true},
        {"zz", 0, true},
        {"", 0, false},
        {"0x1ffffffff", 0xffffffff, false},
        {"-1", 0xffffffff, false},
    };
    // Trailing characters after the number, even a space, log an error, yet the number read so far
    // is returned. Leading spaces and 0X are accepted, and an empty string gives 0 with no error.
    // A value wider than 32 bits and -1 both come out as 0xffffffff.
    auto fm = Load(kMapping, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        EXPECT_EQ(fm->CovertModuleID(c.text), c.id);
        // A successful conversion logs the value in decimal: 0x119000 is logged as 1150976.
        std::string line = c.error ? std::string("[zv_am/3] | Covert plugin ID failed: moduleIDString=") + c.text
                                   : std::string("[zv_am/7] | Covert module ID from ") + c.text + " to " +
                                         std::to_string(c.id);
        EXPECT_TRUE(log.Contains(line + " | ")) << line;
    }

    /* In a mapping the module is registered under the number read. */
    LogCapture log;
    // The bad ID still loads. The module is kept under 0x119000, and only the conversion line
    // reports the trailing z.
    auto bad_id = Load(R"(<m><e platform="1"><f name="CORE"><x name="a.so" id="0x119000z"/></f></e></m>)");
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(log.Contains("Covert plugin ID failed: moduleIDString=0x119000z"));
    EXPECT_EQ(Records(*bad_id), std::vector<std::string>{"119000 /lib/dir/a.so []"});
}

TEST_F(Features, RealTimeHookOverridesAndArgumentLines)
{
    const std::string xml = R"(<m><e platform="1"><f name="CORE">
        <x name="libkesp_zva_rtscan.so" id="0x319000" args="doc-rt"/>
        <x name="libkesp_bmadapter.so" id="0x519000" args="doc-bm"/>
        <x name="liba.so" id="0x7d0000" args="doc-a"/>
    </f></e></m>)";
    struct Case {
        int platform;
        bool rthook;
        const char *rt_args;
        const char *bm_args;
    } cases[] = {
        {1, true, "rtscan_hook_enable=0", "bm_hook_enable=1"},
        {1, false, "doc-rt", "doc-bm"},
        {2, true, nullptr, nullptr}, /* platform 2 has no entry */
    };
    // On platform 1 with the hook flag, the two hook modules get fixed args in place of the
    // document's. Without the flag, or on platform 2, the document's args stay.
    for (const auto &c : cases) {
        // The trace label packs both values: 11 stands for platform 1 with the hook flag set.
        SCOPED_TRACE(c.platform * 10 + c.rthook);
        std::string platform_xml = xml;
        if (c.platform == 2)
            platform_xml.replace(platform_xml.find("platform=\"1\""), 12, "platform=\"2\"");
        auto fm = Load(platform_xml, c.platform, c.rthook);
        ASSERT_TRUE(loaded);
        KESPModuleInfo_t info;
        ASSERT_TRUE(fm->GetModuleInfoByModuleID(0x319000, info));
        EXPECT_EQ(info.args, c.rt_args != nullptr ? c.rt_args : "doc-rt");
        ASSERT_TRUE(fm->GetModuleInfoByModuleID(0x519000, info));
        EXPECT_EQ(info.args, c.bm_args != nullptr ? c.bm_args : "doc-bm");
    }

    /* Argument lines come after the overrides and win over them. */
    auto fm = Load(xml, 1, true);
    std::string ini = dir / "zv_am.ini";
    WriteFile(ini, "main=-v 7\n"
                   "/lib/dir/libkesp_zva_rtscan.so=rtscan_hook_enable=1\n"
                   "/lib/dir/liba.so=first\n"
                   "x=\n"
                   "\n"
                   "no equals sign\n"
                   "=abc\n"
                   "/lib/dir/liba.so=second\n"
                   "/lib/dir/libkesp_bmadapter.so=crlf\r\n"
                   "/lib/dir/nothing.so=ignored\n"
                   "/lib/dir/liba.so=k=v");
    LogCapture log;
    // Each line is split at its first '=' into a path and args. A later line for the same path
    // replaces an earlier one and any override, so liba.so ends with k=v and rtscan gets =1. A
    // carriage return stays in the args. Names not in the map change nothing. The line "x=", the
    // empty line and the line without '=' are the three failures, while "=abc" parses with an
    // empty name.
    EXPECT_TRUE(fm->ParseArgumentFile(ini.c_str()));
    EXPECT_EQ(Records(*fm), (std::vector<std::string>{
                                "319000 /lib/dir/libkesp_zva_rtscan.so [rtscan_hook_enable=1]",
                                "519000 /lib/dir/libkesp_bmadapter.so [crlf\r]",
                                "7d0000 /lib/dir/liba.so [k=v]",
                            }));
    EXPECT_EQ(log.Count("[zv_am/4] | Parse argument line failed: "), 3u);
    EXPECT_TRUE(log.Contains("[zv_am/4] | Parse argument line failed: \"x=\" | "));
    EXPECT_TRUE(log.Contains("[zv_am/4] | Parse argument line failed: \"\" | "));
    EXPECT_TRUE(log.Contains("[zv_am/7] | pluginName=, pluginArgs=abc | "));
    EXPECT_TRUE(log.Contains("[zv_am/7] | pluginName=main, pluginArgs=-v 7 | "));

    /* An argument file that cannot be opened changes nothing. */
    EXPECT_TRUE(fm->ParseArgumentFile((dir / "missing.ini").c_str()));
    EXPECT_EQ(Records(*fm).size(), 3u);
}

TEST_F(Features, DumpAndClearLogFormats)
{
    auto fm = Load(R"(<m><e platform="1">
        <f name="TEST"><x name="libt.so" id="0x7d0c00" args="t"/></f>
        <f name="CORE"><x name="liba.so" id="0x7d0000" args="a"/><x name="libt.so" id="0x7d0c00"/></f>
    </e></m>)");
    ASSERT_TRUE(loaded);
    LogCapture log;
    // Features print sorted by name, even though TEST comes first in the document. libt.so keeps
    // args t from that first definition.
    fm->Dump();
    std::vector<std::string> texts;
    for (const auto &line : log.Lines())
        texts.push_back(line.substr(0, line.find(" | feature_mgr.cpp:")));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "[zv_am/7] | >>> DumpFeatureSetMap(), m_featureSetMap.size()=2",
                         "[zv_am/7] |   Feature CORE contains modules:",
                         "[zv_am/7] |     Module ID: 0x007d0000",
                         "[zv_am/7] |     Module ID: 0x007d0c00",
                         "[zv_am/7] |   Feature TEST contains modules:",
                         "[zv_am/7] |     Module ID: 0x007d0c00",
                         "[zv_am/7] | <<< DumpFeatureSetMap()",
                         "[zv_am/7] | >>> DumpModuleInfoMap(), m_ModuleInfoMap.size()=2",
                         "[zv_am/7] |   Module ID=0x007d0000, Name=/lib/dir/liba.so, Args=a",
                         "[zv_am/7] |   Module ID=0x007d0c00, Name=/lib/dir/libt.so, Args=t",
                         "[zv_am/7] | <<< DumpModuleInfoMap()",
                     }));
    log.Clear();
    // Destroying the manager logs how it empties both maps, in the same key order as the dump.
    fm.reset();
    texts.clear();
    for (const auto &line : log.Lines())
        texts.push_back(line.substr(0, line.find(" | feature_mgr.cpp:")));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "[zv_am/7] | m_featureSetMap.size()=2",
                         "[zv_am/7] | Erasing feature CORE",
                         "[zv_am/7] | Erasing feature TEST",
                         "[zv_am/7] | m_moduleInfoMap.size()=2",
                         "[zv_am/7] | Erasing module info key=0x007d0000",
                         "[zv_am/7] | Erasing module info key=0x007d0c00",
                     }));
}

/* Damaged documents and argument files, made from good ones by seeded random edits:
 * each loads or fails with a log line, and never crashes (run under the sanitizers). */
TEST_F(Features, RandomlyDamagedInputsFailCleanly)
{
    const int kRounds = 600;
    // A fixed seed makes every run apply the same edits, so a failure can be replayed.
    std::mt19937 gen(20240611);
    const std::string good = kMapping;
    const std::string ini_good = "/lib/dir/liba.so=x=1\n=a\nb=\n\n/lib/dir/libb.so=y\r\n";
    std::string ini = dir / "zv_am.ini";
    int loaded_count = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::string doc = good;
        int edits = 1 + static_cast<int>(gen() % 4);
        // !doc.empty() keeps the modulo by doc.size() from dividing by zero once the edits have
        // cut the document to nothing.
        for (int e = 0; e < edits && !doc.empty(); ++e) {
            size_t at = gen() % doc.size();
            switch (gen() % 4) {
            case 0: doc[at] = static_cast<char>(gen()); break;           /* flip a byte */
            case 1: doc.erase(at, 1 + gen() % 16); break;                /* cut a piece */
            // substr stops at the end of the string, so the repeated piece may be shorter than 8
            // bytes.
            case 2: doc.insert(at, doc.substr(gen() % doc.size(), 8)); break; /* repeat a piece */
            default: doc.resize(at); break;                              /* truncate */
            }
        }
        LogCapture log;
        auto fm = Load(doc, 1);
        if (loaded) {
            ++loaded_count;
        } else {
            EXPECT_FALSE(log.Lines().empty()) << "a failed load says why";
        }
        std::string lines = ini_good;
        // One byte of the argument text is replaced, which can add or remove an '=' or break a
        // line.
        lines[gen() % lines.size()] = static_cast<char>(gen());
        WriteFile(ini, lines);
        // ParseArgumentFile returns true whatever the lines hold, and it runs even after a failed
        // load, on empty maps.
        EXPECT_TRUE(fm->ParseArgumentFile(ini.c_str()));
        std::vector<uint32_t> ids = Ids(*fm, {"AV", "EMPTY"});
        // Even after damage, the IDs come back in ascending order.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    }
    // At least one damaged document must still load, so the later calls also run on filled maps.
    EXPECT_GT(loaded_count, 0);
}
