/* VM and AM configuration conversion: every field of an AM configuration, the action
 * rules of both modes, CPU and extraction rules, list lookups, the assignment of
 * configurations to hours by priority, compaction, the scan-cache registrations read
 * back from the framework, the sensor part and kernel exclusions, and the failures. */
#include <gtest/gtest.h>
#include <string.h>

#include <climits>
#include <string>
#include <vector>

#include "cmdh_convert.h"
#include "cmdh_conv_test_util.h"
#include "kesp_test_support.h"
#include "kespcommon/scancache.h"

namespace {

using ZvaPluginAm::CAmConfig;
using ZvaPluginAm::CAmVmConfig;

// Tests of convert_am_config and convert_vm_config build agent configuration objects with the
// shared helpers, convert them to payloads, and then check the fields, the hour table and the log
// lines that LogCapture records. OneConfig gives each AM test a VM with configuration 11 and three
// item lists. A fresh fixture for each loop row keeps the rows independent. VM tests add schedules
// and assignments, and the conversion compacts the configurations to those in use and renumbers
// the manual, scheduled and hourly indexes. Scan-cache registrations are read back and compared
// with digests that the framework computes for a reference VM. kBit17 is flag bit 17, which these
// tests only ever see set or clear together with SFLAG_ACTIVE_SCAN.
constexpr uint32_t kBit17 = 1u << 17;

/* A VM with one AM configuration (id 11) and lists 1 (files), 2 (extensions), 3 (dirs). */
struct OneConfig {
    CAmVmConfig vm;
    CAmConfig *c;
    // Ids 1, 2 and 3 sit in separate containers, one for each kind. So id 2 resolves as an
    // extension list but not as a directory list, which SelectionAndListsThatNameNothing relies
    // on.
    OneConfig()
    {
        c = &AddAmConfig(vm, 11);
        AddItemList(vm.FileLists, 1, W("a.exe,b.exe"));
        AddItemList(vm.ExtLists, 2, W("doc,xls"));
        AddItemList(vm.DirLists, 3, W("/tmp,/var"));
    }
    // Each call converts anew from the current agent objects. Tests assert that the payload's c is
    // not null before reading any field.
    AmPayload Convert() const { return AmPayload(convert_am_config(vm, *c)); }
};

TEST(CmdhAmConfig, FieldsInPerTypeMode)
{
    OneConfig f;
    CAmConfig &c = *f.c;
    c.FileSelection.Set(3);
    c.ExtListId.Set(2);
    c.AmFlag1.Set(1);
    c.ScanMode.Set(2);
    c.ExtractArchive.Set(1);
    c.ExtractSizeMB.Set(2);
    c.ExtractFileCount.Set(7);
    c.ScanLayerDecompress.Set(9);
    c.ScanOle.Set(0);
    c.ScanOleExploit.Set(1);
    c.ScanLayerOle.Set(4);
    c.ScanDirListId.Set(3);
    c.ExceptionDirListId.Set(3);
    c.ExceptionFileListId.Set(1);
    c.ExceptionExtListId.Set(2);
    c.ExceptionProcListId.Set(1);
    c.ExceptionProcWildcard.Set(1);
    c.ActionMode.Set(2);
    c.FirstAction.Set(4);   /* clean: 3 */
    c.SecondAction.Set(3);  /* quarantine: 2 */
    c.ActionOther.Set(2);   /* delete */
    c.TypeAction0.Set(5);   /* entries 0 and 7: deny */
    c.TypeAction2.Set(4);   /* entry 1: clean */
    c.TypeAction1.Set(3);   /* entries 2, 3: quarantine */
    c.TypeAction4.Set(1);   /* entry 4: pass */
    c.TypeAction3.Set(2);   /* entry 5: delete */
    c.ActionGeneric.Set(0); /* entry 6: none becomes pass */
    c.MailTrap.Set(0);
    c.Spyware.Set(0);
    c.CpuUsage.Set(2);
    c.CpuLimit.Set(30);
    c.BrenicLevelAction1.Set(4);
    c.BrenicLevelAction2.Set(3);
    c.BrenicLevelAction3.Set(1);
    c.BrenicLevelAction4.Set(9);
    c.BrenicAggressiveEnabled.Set(1);
    c.BrenicAggressiveLevel.Set(3);
    c.BmEnabled.Set(1);
    c.BmAction.Set(3);
    c.BmOption.Set(6);
    f.vm.BrenicRuleExclusionEnabled.Set(1);
    f.vm.BrenicRuleExclusion.Set(W("rule-1"));
    f.vm.SoDetectionEnabled.Set(1);
    f.vm.SoSubmissionEnabled.Set(0);
    f.vm.BmFlag.Set(5);
    f.vm.BmPathExclusion.Set(W("/opt/x"));
    f.vm.MaxHashFileSizeMB.Set(77);
    f.vm.HashCalcEnabled.Set(1);
    f.vm.HashMd5Wanted.Set(0);
    f.vm.HashSha1Wanted.Set(3); /* bit 0 only */
    f.vm.HashSha256Wanted.Set(2);

    // Label "L" leaves BmEnabled 1 standing in bm_enabled; only "EL" clears it, as
    // CpuLabelElTurnsBehaviourMonitoringOff shows.
    ScopedCpuLabel label("L");
    AmPayload am = f.Convert();
    ASSERT_NE(am.c, nullptr);
    EXPECT_EQ(am->config_id, 11);
    // FileSelection 3 leaves both the active-scan bit and bit 17 clear but sets process-all, and
    // ExtractArchive 1 sets the extraction flag.
    EXPECT_EQ(am->flags & (SFLAG_ACTIVE_SCAN | kBit17), 0u);
    EXPECT_NE(am->flags & SFLAG_PROCESS_ALL_FILE, 0u);
    EXPECT_NE(am->flags & SFLAG_EXTRACT_ARCHIVE, 0u);
    EXPECT_EQ(Text(am->extlist_Process), "doc,xls");
    EXPECT_EQ(am->engine_switch, 1);
    EXPECT_EQ(am->scan_mode, 2);
    // 2 MB times 1048576 gives 2097152 bytes.
    EXPECT_EQ(am->extract_file_size, 2097152);
    EXPECT_EQ(am->extract_file_count, 7);
    EXPECT_EQ(am->scanlayer_decompress, 9);
    EXPECT_EQ(am->cfg_scanole, 0);
    EXPECT_EQ(am->cfg_scanole_exploit, 1);
    EXPECT_EQ(am->scanlayer_ole, 4);
    // Each list id resolves in the container of its own kind. Directory list 3 serves both the
    // scan and the exception directory lists, file list 1 serves both the exception files and the
    // exception processes, and extension list 2 serves both extension fields.
    EXPECT_EQ(Text(am->scan_dir_list), "/tmp,/var");
    EXPECT_EQ(Text(am->exception_dir_list), "/tmp,/var");
    EXPECT_EQ(Text(am->exception_file_list), "a.exe,b.exe");
    EXPECT_EQ(Text(am->extlist_ProcessExclude), "doc,xls");
    EXPECT_EQ(Text(am->exception_proc_list), "a.exe,b.exe");
    EXPECT_EQ(am->exception_proc_wildcard_enabled, 1);
    EXPECT_EQ(am->active_action_enable, 0);
    EXPECT_EQ(am->action_1st, 3);
    EXPECT_EQ(am->action_2nd, 2);
    // ActionOther 2 becomes 4 and ActionGeneric 0 becomes 255 through the same agent action table
    // as cmdh_map_agent_action.
    EXPECT_EQ(am->action_other, 4);
    EXPECT_EQ(am->action_generic, 255);
    // Pass (TypeAction4, 1) and the replaced none in entry 6 both become 25, and deny becomes 0.
    // Entries 8 to 16 keep 255. In the second table only entry 1, the clean entry, has an action.
    const uint8_t first[17] = {0, 3, 2, 2, 25, 4, 25, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    const uint8_t second[17] = {255, 2, 255, 255, 255, 255, 255, 255, 255,
                                255, 255, 255, 255, 255, 255, 255, 255};
    EXPECT_EQ(memcmp(am->type_action_1st, first, 17), 0);
    EXPECT_EQ(memcmp(am->type_action_2nd, second, 17), 0);
    EXPECT_EQ(am->cfg_MailTrap, 0);
    EXPECT_EQ(am->cfg_spyware, 0);
    EXPECT_EQ(am->cpu_usage_level, 2);
    EXPECT_EQ(am->cpu_limit, 30);
    // Level actions 4, 3, 1 and 9 map to 3, 2, 25 and 255, since 9 has no code. Among the second
    // actions only the clean level gets one, 2; the quarantine level gets 255.
    const uint8_t level_first[4] = {3, 2, 25, 255};
    const uint8_t level_second[4] = {2, 255, 25, 25}; /* 25: the allocator's */
    EXPECT_EQ(memcmp(am->brenic_level_action_1st, level_first, 4), 0);
    EXPECT_EQ(memcmp(am->brenic_level_action_2nd, level_second, 4), 0);
    EXPECT_EQ(am->cfg_brenic_aggressive_level, 3);
    EXPECT_EQ(am->brenic_rule_exclusion_enabled, 1);
    EXPECT_EQ(Text(am->brenic_rule_exclusion), "rule-1");
    EXPECT_EQ(am->soDetectionEnabled, 1);
    EXPECT_EQ(am->soSubmissionEnabled, 0);
    EXPECT_EQ(am->hashValueCalEnabled, 1u);
    EXPECT_EQ(am->hash_md5_wanted, 0u);
    // HashSha256Wanted 2 has bit 0 clear, so it reads 0; MaxHashFileSizeMB passes through as 77.
    EXPECT_EQ(am->hash_sha1_wanted, 1u);
    EXPECT_EQ(am->hash_sha256_wanted, 0u);
    EXPECT_EQ(am->maxHashFileSizeMB, 77u);
    EXPECT_EQ(am->hash_bits >> 60, 0xAu);
    EXPECT_EQ(am->bm_enabled, 1u);
    EXPECT_EQ(am->bm_option, 6u);
    // BmAction 3 maps to 2 and marks bm_action_valid. With no BmAction set, as in the
    // automatic-mode test, it stays 255 and is marked invalid.
    EXPECT_EQ(am->bm_action, 2u);
    EXPECT_EQ(am->bm_action_valid, 1u);
    EXPECT_EQ(am->bm_flag, 5u);
    EXPECT_EQ(Text(am->bm_path_exclusion), "/opt/x");
}

// Automatic mode (ActionMode 1) ignores FirstAction and writes 25 to both overall actions, and
// only type entry 6 follows ActionGeneric. Its second action is 2 after clean, 25 after pass or
// none, and 255 otherwise. For example, generic 4 gives 3 then 2, and generic 5 gives 0 then 255.
TEST(CmdhAmConfig, AutomaticModeAndDefaults)
{
    const struct {
        int32_t generic;
        uint8_t first6, second6;
    } cases[] = {{4, 3, 2}, {3, 2, 255}, {2, 4, 255}, {5, 0, 255}, {1, 25, 25}, {0, 255, 25}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.generic);
        OneConfig f;
        f.c->ActionMode.Set(1);
        f.c->ActionGeneric.Set(k.generic);
        f.c->FirstAction.Set(5); /* not read in automatic mode */
        AmPayload am = f.Convert();
        ASSERT_NE(am.c, nullptr);
        EXPECT_EQ(am->active_action_enable, 1);
        EXPECT_EQ(am->action_1st, 25);
        EXPECT_EQ(am->action_2nd, 25);
        EXPECT_EQ(am->type_action_1st[6], k.first6);
        EXPECT_EQ(am->type_action_2nd[6], k.second6);
        EXPECT_EQ(am->type_action_1st[0], 25) << "other entries keep the allocator's";
        const uint8_t level_first[4] = {2, 25, 25, 25};
        const uint8_t level_second[4] = {255, 255, 255, 255};
        EXPECT_EQ(memcmp(am->brenic_level_action_1st, level_first, 4), 0);
        EXPECT_EQ(memcmp(am->brenic_level_action_2nd, level_second, 4), 0);
        /* Intelligent selection, no lists, no rule exclusion. */
        EXPECT_EQ(am->flags & (SFLAG_ACTIVE_SCAN | kBit17), SFLAG_ACTIVE_SCAN | kBit17);
        EXPECT_EQ(am->flags & SFLAG_PROCESS_ALL_FILE, 0u);
        EXPECT_EQ(am->flags & SFLAG_EXTRACT_ARCHIVE, 0u);
        EXPECT_EQ(am->scan_mode, 1);
        EXPECT_EQ(am->extlist_Process, nullptr);
        EXPECT_EQ(am->scan_dir_list, nullptr);
        EXPECT_EQ(am->brenic_rule_exclusion, nullptr);
        EXPECT_EQ(am->bm_path_exclusion, nullptr);
        EXPECT_EQ(am->cfg_brenic_aggressive_level, 0);
        EXPECT_EQ(am->bm_action, 255u);
        EXPECT_EQ(am->bm_action_valid, 0u);
    }
}

// action_2nd keeps SecondAction (2 maps to 4) only when the first action is clean, pass or none;
// quarantine, delete and deny clear it to 255. The type entry's second action is 2 only after
// clean, whatever SecondAction holds.
TEST(CmdhAmConfig, PerTypeSecondActionsFollowTheFirst)
{
    const struct {
        int32_t first_value;
        int16_t first, second;
        uint8_t type_second;
    } cases[] = {{4, 3, 4, 2}, {3, 2, 255, 255}, {2, 4, 255, 255}, {5, 0, 255, 255}, {1, 25, 4, 255},
                 {0, 255, 4, 255}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.first_value);
        OneConfig f;
        f.c->ActionMode.Set(2);
        f.c->FirstAction.Set(k.first_value);
        f.c->SecondAction.Set(2);
        f.c->TypeAction2.Set(k.first_value); /* entry 1 */
        AmPayload am = f.Convert();
        ASSERT_NE(am.c, nullptr);
        EXPECT_EQ(am->action_1st, k.first);
        EXPECT_EQ(am->action_2nd, k.second);
        EXPECT_EQ(am->type_action_2nd[1], k.type_second);
    }
}

// A limit of 0 takes the level's default: 20, 50 or 100 for levels 1, 2 and 3. Usage outside 1 and
// 2 becomes level 3. Limits read as their low 8 bits, so 300 gives 44, and 256 gives 0, which then
// falls back to the default of 100.
TEST(CmdhAmConfig, CpuExtractionAndScanMode)
{
    const struct {
        int32_t usage, limit;
        int32_t level;
        uint8_t cpu_limit;
    } cpu[] = {{1, 0, 1, 20}, {2, 0, 2, 50}, {7, 0, 3, 100}, {0, 0, 3, 100}, {1, 300, 1, 44}, {3, 256, 3, 100},
               {2, 99, 2, 99}};
    for (const auto &k : cpu) {
        OneConfig f;
        f.c->CpuUsage.Set(k.usage);
        f.c->CpuLimit.Set(k.limit);
        AmPayload am = f.Convert();
        ASSERT_NE(am.c, nullptr);
        EXPECT_EQ(am->cpu_usage_level, k.level) << k.usage << "/" << k.limit;
        EXPECT_EQ(am->cpu_limit, k.cpu_limit) << k.usage << "/" << k.limit;
    }
    // Sizes are megabytes times 1048576, so 2047 gives 2146435072, and anything from 2048 up
    // saturates at INT32_MAX instead of wrapping. With 2 MB a count of 0 becomes 10, and negative
    // counts become 0.
    const struct {
        uint32_t size_mb;
        int32_t count;
        int32_t size, file_count;
    } extraction[] = {{2, 0, 2097152, 10}, {0, -5, 0, 0}, {2047, 1, 2146435072, 1},
                      {2048, 3, INT32_MAX, 3}, /* 2 GiB does not fit: saturates */
                      {4096, 3, INT32_MAX, 3}, /* 4 GiB would wrap to 0 */
                      {UINT32_MAX, INT32_MIN, INT32_MAX, 0}};
    for (const auto &k : extraction) {
        OneConfig f;
        f.c->ExtractSizeMB.Set(k.size_mb);
        f.c->ExtractFileCount.Set(k.count);
        AmPayload am = f.Convert();
        ASSERT_NE(am.c, nullptr);
        EXPECT_EQ(am->extract_file_size, k.size) << k.size_mb;
        EXPECT_EQ(am->extract_file_count, k.file_count) << k.count;
    }
    // Only scan modes 2 and 3 pass through; 0, negative values and anything else become 1.
    for (int32_t mode : {-1, 0, 1, 2, 3, 4}) {
        OneConfig f;
        f.c->ScanMode.Set(mode);
        AmPayload am = f.Convert();
        ASSERT_NE(am.c, nullptr);
        EXPECT_EQ(am->scan_mode, mode == 2 || mode == 3 ? mode : 1) << mode;
    }
}

// Extension id 99 names nothing, id 2 is not a directory list, and -1 matches no file list, so
// each of these fields stays null without failing the conversion. Selection 3 still sets
// process-all. With selection 1 a valid extension list is not read, and of the three bits only
// process-all is set.
TEST(CmdhAmConfig, SelectionAndListsThatNameNothing)
{
    OneConfig f;
    f.c->FileSelection.Set(3);
    f.c->ExtListId.Set(99);
    f.c->ScanDirListId.Set(2); /* an extension list's id: not a directory list */
    f.c->ExceptionFileListId.Set(-1);
    AmPayload am = f.Convert();
    ASSERT_NE(am.c, nullptr);
    EXPECT_EQ(am->extlist_Process, nullptr);
    EXPECT_EQ(am->scan_dir_list, nullptr);
    EXPECT_EQ(am->exception_file_list, nullptr);
    EXPECT_NE(am->flags & SFLAG_PROCESS_ALL_FILE, 0u);

    OneConfig all;
    all.c->FileSelection.Set(1);
    all.c->ExtListId.Set(2);
    AmPayload am_all = all.Convert();
    ASSERT_NE(am_all.c, nullptr);
    EXPECT_EQ(am_all->extlist_Process, nullptr) << "the list is read for selection 3 only";
    EXPECT_EQ(am_all->flags & (SFLAG_ACTIVE_SCAN | kBit17 | SFLAG_PROCESS_ALL_FILE), SFLAG_PROCESS_ALL_FILE);
}

// Each label gets one BM log line naming the label, config id 11 and the enabled value that was
// settled on. Only "EL" turns BmEnabled 1 into 0; "L", "UL" and the empty label keep it.
TEST(CmdhAmConfig, CpuLabelElTurnsBehaviourMonitoringOff)
{
    LogCapture log;
    LogMask all(0xff);
    for (const char *label : {"EL", "L", "UL", ""}) {
        ScopedCpuLabel scoped(label);
        OneConfig f;
        f.c->BmEnabled.Set(1);
        AmPayload am = f.Convert();
        ASSERT_NE(am.c, nullptr);
        bool el = strcmp(label, "EL") == 0;
        EXPECT_EQ(am->bm_enabled, el ? 0u : 1u) << label;
        EXPECT_TRUE(log.Contains(std::string("[BM] CpuLabel=") + label +
                                 ", am_config->config_id=11, am_config->bmConfig.enabled=" + (el ? "0" : "1")));
    }
}

// A text that cannot be converted, or one with a NUL inside, leaves its field null while the rest
// of the payload still converts.
TEST(CmdhAmConfig, UnconvertibleTextsStayUnset)
{
    OneConfig f;
    f.vm.ExtLists.At(0)->Items.Set(Unconvertible());
    f.c->FileSelection.Set(3);
    f.c->ExtListId.Set(2);
    f.vm.BrenicRuleExclusion.Set(Unconvertible());
    f.vm.BmPathExclusion.Set(W(std::string("a\0b", 3)));
    AmPayload am = f.Convert();
    ASSERT_NE(am.c, nullptr);
    EXPECT_EQ(am->extlist_Process, nullptr);
    EXPECT_EQ(am->brenic_rule_exclusion, nullptr);
    EXPECT_EQ(am->bm_path_exclusion, nullptr) << "a NUL inside";
    /* Valid UTF-8 beyond ASCII is kept as it is. */
    OneConfig g;
    g.vm.BrenicRuleExclusion.Set(W("r\xc3\xa8gle"));
    AmPayload am2 = g.Convert();
    ASSERT_NE(am2.c, nullptr);
    EXPECT_EQ(Text(am2->brenic_rule_exclusion), "r\xc3\xa8gle");
}

/* ---- VM configurations ---------------------------------------------------------- */

TEST(CmdhVmConfig, CompactionDropsUnusedAndKeepsOrder)
{
    // Configurations 100 and 300 are named by no assignment and are dropped. 200 and 400 keep
    // their list order, so the scheduled index is 0 and the manual index is 1. The real-time
    // assignment through schedule 1 fills hours 0 to 23 with 1 and leaves the other 144 hours at
    // -1. The last argument, 3, comes back as conf_from_agent.
    CAmVmConfig vm;
    AddAmConfig(vm, 100);
    AddAmConfig(vm, 200);
    AddAmConfig(vm, 300);
    AddAmConfig(vm, 400);
    AddSchedule(vm, 1, Hours(0, 24));
    AddAssignment(vm, 1, 400);       /* manual */
    AddAssignment(vm, 2, 200);       /* scheduled */
    AddAssignment(vm, 0, 400, 5, 1); /* real-time, hours 0-23 */
    VmPayload v(convert_vm_config("vm-1", vm, 3));
    ASSERT_NE(v.v, nullptr);
    EXPECT_STREQ(v->vm_id, "vm-1");
    EXPECT_EQ(v->conf_from_agent, 3);
    ASSERT_EQ(v->n_am_config, 2);
    EXPECT_EQ(v->am_configs[0]->config_id, 200);
    EXPECT_EQ(v->am_configs[1]->config_id, 400);
    EXPECT_EQ(v->am_assignment.manual_scan_index, 1);
    EXPECT_EQ(v->am_assignment.schedule_scan_index, 0);
    for (int h = 0; h < 168; h++)
        EXPECT_EQ(v->am_assignment.realtime_scan_index[h], h < 24 ? 1 : -1) << h;
}

TEST(CmdhVmConfig, CompactVmConfigOnAPayload)
{
    // Configuration 0 is named by nothing, so configurations 1 and 2 move down one place, the
    // freed slot 2 becomes null, and every index is rewritten: 2 becomes 1 and 1 becomes 0. The
    // schedule index, never set, stays -1, and a null payload returns 0.
    VmPayload v(kesp_event_new_vm_config("vm", 3));
    ASSERT_NE(v.v, nullptr);
    for (int i = 0; i < 3; i++) {
        v->am_configs[i] = kesp_event_new_am_config();
        v->am_configs[i]->config_id = i;
    }
    v->am_assignment.manual_scan_index = 2;
    v->am_assignment.realtime_scan_index[5] = 2;
    v->am_assignment.realtime_scan_index[6] = 1;
    EXPECT_EQ(compact_vm_config(v.v), 0);
    ASSERT_EQ(v->n_am_config, 2);
    EXPECT_EQ(v->am_configs[0]->config_id, 1);
    EXPECT_EQ(v->am_configs[1]->config_id, 2);
    EXPECT_EQ(v->am_configs[2], nullptr);
    EXPECT_EQ(v->am_assignment.manual_scan_index, 1);
    EXPECT_EQ(v->am_assignment.schedule_scan_index, -1);
    EXPECT_EQ(v->am_assignment.realtime_scan_index[5], 1);
    EXPECT_EQ(v->am_assignment.realtime_scan_index[6], 0);
    EXPECT_EQ(compact_vm_config(nullptr), 0);
}

// Schedule 7 covers hours 0 to 19 and schedule 8 covers hours 10 to 29, so only hours 10 to 19 are
// contested. The smaller priority takes them, a tie goes to the assignment listed first, and a
// priority of 127 or more claims no hour, even unopposed. Priorities are compared as full int32
// values, so -200 beats -100.
TEST(CmdhVmConfig, RealTimeHoursByPriority)
{
    const struct {
        const char *name;
        int32_t first, second; /* priorities of configurations 1 and 2, in list order */
        int winner;            /* config id of hours 10-19, 0 for none */
    } cases[] = {
        {"smaller wins, listed first", 3, 5, 1},
        {"smaller wins, listed second", 5, 3, 2},
        {"equal: the earlier keeps", 4, 4, 1},
        {"127 takes no hour", 127, 200, 0},
        {"126 takes it", 127, 126, 2},
        {"below -128 compares in full", -100, -200, 2},
        {"below -128 is kept in full", -200, -100, 1}, /* an 8-bit table would keep 56 */
        {"most negative", INT32_MIN, -128, 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        CAmVmConfig vm;
        AddAmConfig(vm, 1);
        AddAmConfig(vm, 2);
        AddSchedule(vm, 7, Hours(0, 20));
        AddSchedule(vm, 8, Hours(10, 30));
        AddAssignment(vm, 0, 1, k.first, 7);
        AddAssignment(vm, 0, 2, k.second, 8);
        VmPayload v(convert_vm_config("vm", vm, 0));
        ASSERT_NE(v.v, nullptr);
        // Turns an hour's compacted index back into a config id, or 0 for -1, so that rows compare
        // ids rather than positions that compaction can shift.
        auto id_at = [&](int h) {
            int ix = v->am_assignment.realtime_scan_index[h];
            return ix < 0 ? 0 : v->am_configs[ix]->config_id;
        };
        EXPECT_EQ(id_at(15), k.winner);
        EXPECT_EQ(id_at(40), 0);
        EXPECT_EQ(id_at(5), k.first < 127 ? 1 : 0);
        EXPECT_EQ(id_at(25), k.second < 127 ? 2 : 0);
    }
}

// The hours text is short and holds characters that are not digits. The expected table fixes what
// the first six hours get, and every hour from 6 on must stay -1.
TEST(CmdhVmConfig, ShortAndOddHoursTexts)
{
    CAmVmConfig vm;
    AddAmConfig(vm, 1);
    AddSchedule(vm, 1, "1x0 1");
    AddAssignment(vm, 0, 1, 0, 1);
    VmPayload v(convert_vm_config("vm", vm, 0));
    ASSERT_NE(v.v, nullptr);
    const int8_t expected[6] = {0, 0, -1, 0, 0, -1};
    for (int h = 0; h < 6; h++)
        EXPECT_EQ(v->am_assignment.realtime_scan_index[h], expected[h]) << h;
    for (int h = 6; h < 168; h++)
        ASSERT_EQ(v->am_assignment.realtime_scan_index[h], -1) << h;
}

TEST(CmdhVmConfig, FailuresAndTheirLines)
{
    /* Each failure has its log lines and the words the agent side hears (it heard a bare
     * -1): which assignment names what the VM's lists lack. */
    struct Case {
        const char *name;
        void (*build)(CAmVmConfig &);
        std::vector<std::string> lines;
        const char *words;
    };
    // The assignment numbers in the fault text count from 1 in list order. That is why the
    // real-time row reports assignment 2 when a manual assignment comes first, and assignment 1
    // when it stands alone.
    const Case cases[] = {
        {"configuration id names nothing",
         [](CAmVmConfig &vm) {
             AddAmConfig(vm, 1);
             AddAssignment(vm, 1, 9);
         },
         {"Get object index failed: GetAntiMalwareId=9, ix=-1, count=1"},
         "assignment 1 of Assignments names AM configuration 9 (AntiMalwareId), and AmConfigs "
         "has no configuration of that Id"},
        {"no AM configurations",
         [](CAmVmConfig &vm) { AddAssignment(vm, 2, 1); },
         {"Get object index failed: GetAntiMalwareId=1, ix=-1, count=0"},
         "assignment 1 of Assignments names AM configuration 1 (AntiMalwareId), and AmConfigs "
         "has no configuration of that Id"},
        {"schedule names nothing",
         [](CAmVmConfig &vm) {
             AddAmConfig(vm, 1);
             AddAssignment(vm, 1, 1);
             AddAssignment(vm, 0, 1, 0, 5);
         },
         {"get_hour_of_week() failed", "convert_am_assignment() failed: -1"},
         "assignment 2 of Assignments (real-time) names schedule 5 (ScheduleId), and Schedules "
         "has no schedule of that Id"},
        {"real-time configuration names nothing",
         [](CAmVmConfig &vm) {
             AddAmConfig(vm, 1);
             AddSchedule(vm, 5, Hours(0, 168));
             AddAssignment(vm, 0, 2, 0, 5);
         },
         {"Get object index failed: GetAntiMalwareId=2, ix=-1, count=1"},
         "assignment 1 of Assignments names AM configuration 2 (AntiMalwareId), and AmConfigs "
         "has no configuration of that Id"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        CAmVmConfig vm;
        k.build(vm);
        EXPECT_EQ(convert_vm_config("vm-fail", vm, 0), nullptr);
        for (const std::string &line : k.lines)
            EXPECT_TRUE(log.Contains(line)) << line;
        EXPECT_EQ(cmdh_vm_config_fault(vm), k.words);
    }
    LogCapture log;
    CAmVmConfig vm;
    // A null VM id alone makes the conversion fail. An empty VM still gets a payload with no
    // configurations and an empty fault text.
    EXPECT_EQ(convert_vm_config(nullptr, vm, 0), nullptr);
    /* Without configurations or assignments the VM still gets a payload. */
    VmPayload v(convert_vm_config("empty", vm, 0));
    ASSERT_NE(v.v, nullptr);
    EXPECT_EQ(v->n_am_config, 0);
    EXPECT_EQ(cmdh_vm_config_fault(vm), "");
}

TEST(CmdhVmConfig, ManyConfigurations)
{
    /* 200 listed, two used at positions beyond 127: compacted to 0 and 1. */
    {
        CAmVmConfig vm;
        for (int i = 0; i < 200; i++)
            AddAmConfig(vm, 1000 + i);
        AddSchedule(vm, 1, Hours(0, 168));
        AddAssignment(vm, 1, 1150);
        AddAssignment(vm, 0, 1199, 0, 1);
        VmPayload v(convert_vm_config("many", vm, 0));
        ASSERT_NE(v.v, nullptr);
        ASSERT_EQ(v->n_am_config, 2);
        EXPECT_EQ(v->am_configs[0]->config_id, 1150);
        EXPECT_EQ(v->am_configs[1]->config_id, 1199);
        EXPECT_EQ(v->am_assignment.manual_scan_index, 0);
        EXPECT_EQ(v->am_assignment.realtime_scan_index[100], 1);
    }
    /* 130 in use (manual, scheduled and 128 hours) cannot be named by 8-bit indexes. */
    {
        LogCapture log;
        CAmVmConfig vm;
        for (int i = 0; i < 130; i++) {
            AddAmConfig(vm, i + 1);
            AddSchedule(vm, i + 1, Hours(i, i + 1));
        }
        AddAssignment(vm, 1, 129);
        AddAssignment(vm, 2, 130);
        for (int i = 0; i < 128; i++)
            AddAssignment(vm, 0, i + 1, 0, i + 1);
        EXPECT_EQ(convert_vm_config("too-many", vm, 0), nullptr);
        EXPECT_TRUE(log.Contains("Too many AM configurations in use: 130, at most 128"));
        EXPECT_EQ(cmdh_vm_config_fault(vm),
                  "the assignments use more AM configurations than the 128 a VM may use at once");
        /* One fewer hour: 128 in use still fit. */
        vm.Assignments.Clear();
        // With 126 real-time assignments, 128 configurations are in use. Compaction puts
        // configurations 1 to 126 at indexes 0 to 125 in list order, then 129 at 126 and 130 at
        // 127.
        AddAssignment(vm, 1, 129);
        AddAssignment(vm, 2, 130);
        for (int i = 0; i < 126; i++)
            AddAssignment(vm, 0, i + 1, 0, i + 1);
        VmPayload v(convert_vm_config("just-fits", vm, 0));
        ASSERT_NE(v.v, nullptr);
        EXPECT_EQ(cmdh_vm_config_fault(vm), "");
        EXPECT_EQ(v->n_am_config, 128);
        EXPECT_EQ(v->am_assignment.manual_scan_index, 126);
        EXPECT_EQ(v->am_assignment.schedule_scan_index, 127);
        EXPECT_EQ(v->am_assignment.realtime_scan_index[125], 125);
    }
}

// The normalised text leaves out the id, the action settings, CPU usage and list ids, so a and b
// give the same text despite differing in all of these. A scan setting appears as
// ScanLayerOle="3", and changing it makes the texts differ.
TEST(CmdhVmConfig, NormalisedTextIgnoresNamesListsAndActions)
{
    CAmVmConfig vm;
    CAmConfig &a = AddAmConfig(vm, 1);
    CAmConfig &b = AddAmConfig(vm, 2);
    for (CAmConfig *c : {&a, &b}) {
        c->ScanLayerOle.Set(3);
        c->ExtractSizeMB.Set(5);
    }
    a.ActionMode.Set(2);
    a.FirstAction.Set(4);
    a.CpuUsage.Set(1);
    a.ScanDirListId.Set(8);
    a.TypeAction5.Set(3);
    b.ActionGeneric.Set(5);
    EXPECT_EQ(normalise_am_config(a), normalise_am_config(b));
    EXPECT_EQ(normalise_am_config(a).Find("Id="), wxNOT_FOUND);
    EXPECT_NE(normalise_am_config(a).Find("ScanLayerOle=\"3\""), wxNOT_FOUND);
    b.ScanLayerOle.Set(4);
    EXPECT_NE(normalise_am_config(a), normalise_am_config(b));
    /* The agent's own object is not changed. */
    EXPECT_FALSE(a.Id.IsNull());
    EXPECT_EQ(a.FirstAction.Get(), 4);
}

/* Reads a VM's registration of one cache type: policy, tenant and identity digest. */
struct Registration {
    // found stays false when the framework has no entry for that VM and type, and the other fields
    // then keep their zero or empty values.
    bool found = false;
    uint32_t policy = 0, tenant = 0;
    std::string digest;
};
// Copies the fields out and hands the entry back with scancache_vm_cfg_put, so each get has its
// put. The digest is the whole fixed-size array, compared as raw bytes.
Registration ReadRegistration(const char *vm, int type)
{
    Registration r;
    scancache_vmconfig_s *c = scancache_vm_cfg_get(vm, static_cast<scancache_type_t>(type));
    if (c == nullptr)
        return r;
    r.found = true;
    r.policy = c->policy_id;
    r.tenant = c->tenant_id;
    r.digest.assign(reinterpret_cast<const char *>(c->digest), sizeof(c->digest));
    scancache_vm_cfg_put(c);
    return r;
}

/* The digest the framework computes for policy, tenant and id text. */
std::string ExpectedDigest(uint32_t policy, uint32_t tenant, const wxString &id)
{
    std::string text;
    EXPECT_TRUE(cmdh_agent_text(id, &text));
    // Registers the reference VM with the same policy, tenant and text and reads the digest back,
    // so the expectation comes from the framework's own computation.
    scancache_vm_cfg_set("cmdh-reference", SCANCACHE_AM, policy, tenant, text.c_str());
    return ReadRegistration("cmdh-reference", SCANCACHE_AM).digest;
}

// Each assignment kind registers its configuration under its own cache type, all with tenant 42.
// Real-time, manual and scheduled use policies 11, 12 and 13, and kind 7 registers under type 4
// with policy 0. The IM type gets policy 14 and the digest of an empty text.
TEST(CmdhVmConfig, ScanCacheRegistrationsByKind)
{
    CAmVmConfig vm;
    CAmConfig &rt = AddAmConfig(vm, 1);
    CAmConfig &manual = AddAmConfig(vm, 2);
    CAmConfig &sched = AddAmConfig(vm, 3);
    CAmConfig &other = AddAmConfig(vm, 4);
    rt.ScanLayerOle.Set(1);
    manual.ScanLayerOle.Set(2);
    sched.ScanLayerOle.Set(3);
    other.ScanLayerOle.Set(4);
    AddSchedule(vm, 1, Hours(0, 168));
    AddAssignment(vm, 0, 1, 0, 1);
    AddAssignment(vm, 1, 2);
    AddAssignment(vm, 2, 3);
    AddAssignment(vm, 7, 4);
    vm.RealtimeCachePolicy.Set(11);
    vm.ManualCachePolicy.Set(12);
    vm.ScheduledCachePolicy.Set(13);
    vm.ImCachePolicy.Set(14);
    vm.ScanCacheTenant.Set(42);
    ZvaPluginAm::CScanCachePolicy &p = vm.ScanCachePolicies.Add();
    p.Id.Set(11);
    p.UseUSN.Set(1);
    p.Expiry.Set(3600);
    p.Includes.Set(W("*.exe,*.dll"));
    p.Excludes.Set(Unconvertible());

    VmPayload v(convert_vm_config("vm-cache", vm, 0));
    ASSERT_NE(v.v, nullptr);
    /* Kind 7 fills no slot, so its configuration is dropped; it still registered. */
    EXPECT_EQ(v->n_am_config, 3);

    const struct {
        int type;
        uint32_t policy;
        const CAmConfig *config;
    } expected[] = {{SCANCACHE_AM_RT, 11, &rt}, {SCANCACHE_AM, 12, &manual}, {SCANCACHE_AM_S, 13, &sched},
                    {4, 0, &other}};
    for (const auto &e : expected) {
        SCOPED_TRACE(e.type);
        Registration r = ReadRegistration("vm-cache", e.type);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.policy, e.policy);
        EXPECT_EQ(r.tenant, 42u);
        EXPECT_EQ(r.digest, ExpectedDigest(e.policy, 42, normalise_am_config(*e.config)));
    }
    Registration im = ReadRegistration("vm-cache", SCANCACHE_IM);
    ASSERT_TRUE(im.found);
    EXPECT_EQ(im.policy, 14u);
    EXPECT_EQ(im.digest, ExpectedDigest(14, 42, wxString()));

    // Policy 11 is stored under tenant 42 with its expiry, USN flag and include text. The excludes
    // text cannot be converted and reads as empty.
    scancache_policy_s *policy = scancache_policy_get(42, 11);
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->expiry, 3600u);
    EXPECT_EQ(policy->use_usn, 1u);
    EXPECT_EQ(policy->includes, "*.exe,*.dll");
    EXPECT_EQ(policy->excludes, "");
    scancache_policy_put(policy);
}

// Sensor values are copied across unchanged. The six kernel exclusion texts are copied and logged
// in a fixed order, except one that cannot be converted, which stays null and is not logged. The
// empty text is kept and logged with nothing after the colon.
TEST(CmdhVmConfig, SensorPartAndKernelExclusions)
{
    LogCapture log;
    LogMask all(0xff);
    CAmVmConfig vm;
    vm.SensorFlag1.Set(1);
    vm.SensorFlag2.Set(2);
    vm.SensorFlag3.Set(3);
    vm.SensorValue1.Set(1001);
    vm.SensorValue2.Set(1002);
    vm.SensorText.Set(W("sensor"));
    vm.SensorFlag4.Set(4);
    vm.SensorFlag5.Set(5);
    vm.SensorFlag6.Set(6);
    vm.SensorFlag7.Set(7);
    vm.SensorFlag8.Set(8);
    vm.FolderKernelExclusion.Set(W("/f1"));
    vm.FileKernelExclusion.Set(W("/f2"));
    vm.ProcessKernelExclusion.Set(Unconvertible());
    vm.FolderKernelExclusionAll.Set(W("/a1"));
    vm.FileKernelExclusionAll.Set(W(""));
    vm.ProcessKernelExclusionAll.Set(W("/a3"));
    VmPayload v(convert_vm_config("vm-sensor", vm, 0));
    ASSERT_NE(v.v, nullptr);
    const kesp_sensor_config &s = v->sensor;
    EXPECT_EQ(s.sensor_flag_1, 1u);
    EXPECT_EQ(s.sensor_flag_2, 2u);
    EXPECT_EQ(s.sensor_flag_3, 3u);
    EXPECT_EQ(s.sensor_value_1, 1001u);
    EXPECT_EQ(s.sensor_value_2, 1002u);
    EXPECT_EQ(Text(s.sensor_text), "sensor");
    EXPECT_EQ(s.sensor_flag_4, 4u);
    EXPECT_EQ(s.sensor_flag_5, 5u);
    EXPECT_EQ(s.sensor_flag_6, 6u);
    EXPECT_EQ(s.sensor_flag_7, 7u);
    EXPECT_EQ(s.sensor_flag_8, 8u);
    EXPECT_EQ(Text(v->folder_kernel_exclusion), "/f1");
    EXPECT_EQ(Text(v->file_kernel_exclusion), "/f2");
    EXPECT_EQ(v->process_kernel_exclusion, nullptr);
    EXPECT_EQ(Text(v->folder_kernel_exclusion_all), "/a1");
    EXPECT_EQ(Text(v->file_kernel_exclusion_all), "");
    EXPECT_EQ(Text(v->process_kernel_exclusion_all), "/a3");
    const char *lines[] = {"folder kernel_exclusion: /f1", "file kernel_exclusion: /f2",
                           "folder kernel_exclusion for all: /a1", "file kernel_exclusion for all:  |",
                           "process kernel_exclusion for all: /a3"};
    // Each line's IndexOf position must exceed the one before, so both presence and order in the
    // log are checked.
    int last = -1;
    for (const char *line : lines) {
        int at = log.IndexOf(line);
        EXPECT_GT(at, last) << line;
        last = at;
    }
    EXPECT_FALSE(log.Contains("process kernel_exclusion: "));

    // A sensor text that cannot be converted does not fail the VM; sensor_text then reads as
    // empty.
    vm.SensorText.Set(Unconvertible());
    VmPayload v2(convert_vm_config("vm-sensor", vm, 0));
    ASSERT_NE(v2.v, nullptr);
    EXPECT_EQ(Text(v2->sensor.sensor_text), "");
}

// cmdh_agent_text must give the same bytes as the wxWidgets utf8_str for every ASCII code point
// from 1 and for samples at each UTF-8 length boundary, up to U+10FFFF. NUL, the surrogates and
// values past U+10FFFF are refused, and the output is cleared to empty. An empty wxString converts
// to an empty string.
TEST(CmdhAgentText, AgreesWithWxOnValidTextsAndRefusesTheRest)
{
    std::vector<uint32_t> valid;
    for (uint32_t c = 1; c < 0x80; c++)
        valid.push_back(c);
    for (uint32_t c : {0x80u, 0xE9u, 0x7FFu, 0x800u, 0x20ACu, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u,
                       0x1F600u, 0x10FFFFu})
        valid.push_back(c);
    for (uint32_t c : valid) {
        wxString text("a");
        text.append(1, wxUniChar(c));
        text.append("b");
        std::string ours;
        ASSERT_TRUE(cmdh_agent_text(text, &ours)) << std::hex << c;
        wxScopedCharBuffer reference = text.utf8_str();
        EXPECT_EQ(ours, std::string(reference.data(), reference.length())) << std::hex << c;
    }
    for (uint32_t c : {0u, 0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0x110000u, 0x7FFFFFFFu}) {
        wxString text("a");
        text.append(1, wxUniChar(c));
        std::string ours = "left";
        EXPECT_FALSE(cmdh_agent_text(text, &ours)) << std::hex << c;
        EXPECT_EQ(ours, "") << std::hex << c;
    }
    std::string empty = "left";
    EXPECT_TRUE(cmdh_agent_text(wxString(), &empty));
    EXPECT_EQ(empty, "");
}

// A lookup takes the first object with a matching id, so the second list with id 5 is never found.
// A negative id matches like any other, and an absent id gives -1, null or false. count_idobject
// counts duplicates too.
TEST(CmdhIdObjects, Lookups)
{
    CAmVmConfig vm;
    AddItemList(vm.FileLists, 5, W("x"));
    AddItemList(vm.FileLists, -3, W("neg"));
    AddItemList(vm.FileLists, 5, W("second"));
    EXPECT_EQ(count_idobject(vm.FileLists), 3);
    EXPECT_EQ(get_idobject_index(5, vm.FileLists), 0);
    EXPECT_EQ(get_idobject_index(-3, vm.FileLists), 1);
    EXPECT_EQ(get_idobject_index(4, vm.FileLists), -1);
    EXPECT_EQ(find_idobject(4, vm.FileLists), nullptr);
    EXPECT_EQ(find_idobject(-3, vm.FileLists), vm.FileLists.At(1));
    std::string items;
    EXPECT_TRUE(find_items(5, vm.FileLists, &items));
    EXPECT_EQ(items, "x");
    EXPECT_FALSE(find_items(6, vm.FileLists, &items));
    EXPECT_EQ(count_idobject(vm.DirLists), 0);
}

}  // namespace
