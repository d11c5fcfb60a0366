/* Configuration infos and their manager: the list splitter (a table of cases and a
 * randomised comparison with a second reading of the rule), the vectors of an info in
 * their order, the wildcard list where no file is read, adding equal and new
 * configurations, ids, type checks of foreign records and the reference counts, also
 * from many threads at once. The wildcard file itself is read in
 * test_wildcard_private.cpp, under a private root. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_targets.h"
#include "kesp_test_support.h"
#include "scanctrl_test_util.h"
#include "split_reference.h"

namespace {

using Strings = std::vector<std::string>;

// One row of the comma table: the input text, whether blank items are kept, and the expected
// vector, where nullopt stands for a null return from the splitter rather than an empty vector.
struct SplitCase {
    const char *text;
    bool allow_blank;
    std::optional<Strings> items; /* none: no vector */
};

// Turns the splitter's GLib vector into a comparable value: a null result becomes nullopt,
// otherwise the items are copied into std::strings and the vector is freed with g_strfreev, so no
// call leaves an allocation behind. allow_blank is passed as 1 or 0.
std::optional<Strings> Split(const std::string &text, bool allow_blank)
{
    gchar **v = am_config_strsplit(text.c_str(), allow_blank ? 1 : 0);
    if (v == nullptr)
        return std::nullopt;
    Strings out = Items(v);
    g_strfreev(v);
    return out;
}

TEST(Split, CommaRules)
{
    // Beyond the commented rows, a single leading or trailing comma yields an empty item only when
    // blanks are allowed. A text that yields no item at all gives null, not an empty vector: ","
    // without blanks is null, while with blanks it gives one empty item.
    const SplitCase cases[] = {
        {"a,b", false, Strings{"a", "b"}},
        {"a,,b", false, Strings{"a", "b"}},
        {"a,,b", true, Strings{"a", "b"}},     /* two commas make no empty item */
        {"a,,,b", false, Strings{"a,b"}},      /* three: a literal comma */
        {"a,,,,b", false, Strings{"a,", "b"}}, /* four: literal, then separator */
        {"a,,,,,b", false, Strings{"a,", "b"}},
        {"a,,,,,,b", true, Strings{"a,,b"}},
        {",a", true, Strings{"", "a"}},
        {",a", false, Strings{"a"}},
        {"a,", true, Strings{"a", ""}},
        {"a,", false, Strings{"a"}},
        {"a,,", true, Strings{"a", ""}},
        {"a,b,", true, Strings{"a", "b", ""}},
        {",,,", false, Strings{","}},
        {",,,,", true, Strings{",", ""}},
        {" a , b ", false, Strings{" a ", " b "}}, /* nothing is trimmed */
        {"*.exe,/tmp/*", false, Strings{"*.exe", "/tmp/*"}},
        {"", false, std::nullopt},
        {"", true, std::nullopt},
        {",", false, std::nullopt},
        {",", true, Strings{""}},
        {",,", false, std::nullopt},
        {",,", true, Strings{""}},
    };
    // Each failure prints the text and the blank flag, because many rows differ only in the length
    // of a comma run.
    for (const auto &c : cases)
        EXPECT_EQ(Split(c.text, c.allow_blank), c.items)
            << "'" << c.text << "' blanks " << c.allow_blank;
    // Null input gives null; only the blanks-on mode is checked here.
    EXPECT_EQ(am_config_strsplit(nullptr, 1), nullptr);
}

// Items of 1023 bytes are accepted and 1024 are refused. One oversized item makes the whole call
// return null, even between valid items and with blanks allowed.
TEST(Split, ItemLengthLimitFailsTheWholeList)
{
    std::string max(1023, 'x');
    std::string over(1024, 'y');
    EXPECT_EQ(Split(max, false), Strings{max});
    EXPECT_EQ(Split("a," + max + ",b", false), (Strings{"a", max, "b"}));
    EXPECT_EQ(Split(over, false), std::nullopt);
    EXPECT_EQ(Split("a," + over + ",b", true), std::nullopt);
    /* A literal comma counts towards the item's length. */
    EXPECT_EQ(Split(std::string(1022, 'z') + ",,,", false), Strings{std::string(1022, 'z') + ","});
    // 1023 'z' plus the literal comma from ",,," make a 1024-byte item, one over the limit, so the
    // whole list fails. With 1022 'z' the item is 1023 bytes and passes.
    EXPECT_EQ(Split(std::string(1023, 'z') + ",,,", false), std::nullopt);
}

/* Every text of commas and one letter up to 9 bytes (the splitter treats all other bytes
 * alike), then lengths around the item limit. Kept below 2048 distinct items: GLib leaves
 * its old quark index behind each time the table passes a multiple of 2048. */
TEST(Split, AgreesWithTheReferenceReading)
{
    // For each length, bit i of bits picks 'a' or ',' at position i. For example, length 3 with
    // bits 5 (binary 101) gives "a,a". Lengths 0 to 9 give 1023 texts, each checked in both blank
    // modes, and ASSERT stops at the first disagreement.
    for (size_t length = 0; length <= 9; length++) {
        for (unsigned bits = 0; bits < (1u << length); bits++) {
            std::string text;
            for (size_t i = 0; i < length; i++)
                text.push_back((bits >> i) & 1 ? 'a' : ',');
            for (bool blank : {false, true})
                ASSERT_EQ(Split(text, blank), ReferenceSplit(text, blank))
                    << "'" << text << "' blanks " << blank;
        }
    }
    // The same comma run is put on both sides of 1018 to 1028 'q's, so the item length crosses the
    // limit with and without literal commas. With edge ",,," each side adds one literal comma, so
    // 1021 'q's make a 1023-byte item and 1022 make 1024.
    for (size_t length = 1018; length <= 1028; length++) {
        for (const char *edge : {"", ",", ",,", ",,,", ",,,,"}) {
            std::string text = edge + std::string(length, 'q') + edge;
            for (bool blank : {false, true})
                ASSERT_EQ(Split(text, blank), ReferenceSplit(text, blank))
                    << length << " edge '" << edge << "'";
        }
    }
}

// The log is captured before the split so its debug lines are seen. Afterwards both items must be
// known to GLib as quarks, since g_quark_try_string returns 0 for strings never interned. The two
// items are logged in different forms: "beta" at index 1 with its quark number, "alpha" at index 0
// as char**.
TEST(Split, ItemsAreInternedAndLogged)
{
    LogMask mask(0xff);
    LogCapture log;
    auto items = Split("alpha,beta", false);
    ASSERT_TRUE(items.has_value());
    EXPECT_NE(g_quark_try_string("alpha"), 0u);
    EXPECT_NE(g_quark_try_string("beta"), 0u);
    // The quark number is read back from GLib at run time, because it depends on how many strings
    // the process has interned before.
    std::string quark = std::to_string(g_quark_try_string("beta"));
    EXPECT_TRUE(
        log.Contains("[zv_am/7] | [SCAN] glist: (1) (" + quark + ")[beta] | scanctrl_am_config:"));
    EXPECT_TRUE(log.Contains("[zv_am/7] | [SCAN] char**: (0) [alpha] | scanctrl_am_config:"));
}

TEST(Split, FuzzCorpusReplays)
{
    int count = 0;
    // Each corpus file is fed to FuzzStrsplit, and nothing is checked per file. Requiring at least
    // four files catches a wrong or empty corpus directory, which would otherwise pass silently.
    for (const auto &entry : std::filesystem::directory_iterator(SCANCTRL_STRSPLIT_CORPUS_DIR)) {
        std::string data = ReadFile(entry.path().string());
        FuzzStrsplit(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        count++;
    }
    EXPECT_GE(count, 4);
}

// count tracks the slots including the terminating null. After one append it is 2, after three it
// is 4, and v[3] is the null slot.
TEST(StrvAppend, GrowsAndKeepsTheEmptySlot)
{
    gchar **v = nullptr;
    int32_t count = 0;
    EXPECT_EQ(am_config_strv_append(&v, &count, "one"), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Items(v), Strings{"one"});
    EXPECT_EQ(am_config_strv_append(&v, &count, "two"), 1);
    EXPECT_EQ(am_config_strv_append(&v, &count, "three"), 1);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Items(v), (Strings{"one", "two", "three"}));
    EXPECT_EQ(v[3], nullptr);
    // A null vector pointer, count pointer or text each return 0 and leave count at 4.
    EXPECT_EQ(am_config_strv_append(nullptr, &count, "x"), 0);
    EXPECT_EQ(am_config_strv_append(&v, nullptr, "x"), 0);
    EXPECT_EQ(am_config_strv_append(&v, &count, nullptr), 0);
    EXPECT_EQ(count, 4);
    g_strfreev(v);
}

// The wildcard and SAP switches are globals shared by every test. SetUp turns both off, so a test
// that needs them sets them itself.
class InfoTest : public ::testing::Test {
protected:
    Options options;
    void SetUp() override
    {
        sctrl_process_wildcard_exclusion_enable = 0; /* no wildcard file outside the private root */
        sctrl_sap_enable = 0;
    }
};

// The list texts exercise the comma rules through an info. "a.txt,,b.txt" separates on a double
// comma, "exe,com,,,dll" keeps a literal comma in "com,dll", and the null MIME list yields no
// vector.
TEST_F(InfoTest, VectorsFollowTheirLists)
{
    Config cfg;
    cfg.Set(&kesp_am_config::scan_dir_list, "/srv,/home")
        .Set(&kesp_am_config::exception_dir_list, "/proc")
        .Set(&kesp_am_config::exception_file_list, "a.txt,,b.txt")
        .Set(&kesp_am_config::exception_proc_list, "/bin/sh,/usr/*/x")
        .Set(&kesp_am_config::extlist_ProcessExclude, "tmp")
        .Set(&kesp_am_config::extlist_ProcessBlock, "scr,pif")
        .Set(&kesp_am_config::extlist_Process, "exe,com,,,dll")
        .Set(&kesp_am_config::mime_typelist_ProcessExclude, "text/*")
        .Set(&kesp_am_config::mime_typelist_ProcessBlock, "application/x-msdownload")
        .Set(&kesp_am_config::mime_typelist_Process, nullptr)
        .Set(&kesp_am_config::extlist_ArchProcess, "zip");
    // engine_value is expected back unchanged as extlist_match_flags (3 gives 3u).
    cfg.c->engine_value = 3;
    // Release hands the configuration to am_config_info_new, which keeps that same pointer in
    // m_pconfig. scanctrl_am_config_add, by contrast, stores a copy.
    kesp_am_config *owned = cfg.Release();
    scanctrl_am_config_info_t *info = am_config_info_new(owned);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(am_config_info_check(info), scanctrl_am_config_info_tag);
    EXPECT_EQ(info->m_pconfig, owned);
    // A new info starts with no engine and a reference count of 0.
    EXPECT_EQ(info->ref, 0);
    EXPECT_EQ(info->m_pengine, nullptr);
    EXPECT_EQ(info->extlist_match_flags, 3u);
    EXPECT_GT(info->m_create_time, 0);
    EXPECT_EQ(Items(info->scan_dir_array), (Strings{"/srv", "/home"}));
    EXPECT_EQ(Items(info->exception_dir_list), Strings{"/proc"});
    EXPECT_EQ(Items(info->exception_file_list), (Strings{"a.txt", "b.txt"}));
    EXPECT_EQ(Items(info->exception_proc_list), (Strings{"/bin/sh", "/usr/*/x"}));
    EXPECT_EQ(Items(info->extlist_ProcessExclude), Strings{"tmp"});
    EXPECT_EQ(Items(info->extlist_ProcessBlock), (Strings{"scr", "pif"}));
    EXPECT_EQ(Items(info->extlist_Process), (Strings{"exe", "com,dll"}));
    EXPECT_EQ(Items(info->mime_typelist_ProcessExclude), Strings{"text/*"});
    EXPECT_EQ(Items(info->mime_typelist_ProcessBlock), Strings{"application/x-msdownload"});
    EXPECT_EQ(info->mime_typelist_Process, nullptr); /* absent list, absent vector */
    // With both wildcard switches cleared in SetUp, there is no wildcard vector and its count is
    // 0.
    EXPECT_EQ(info->exception_proc_list_array_wildcard, nullptr);
    EXPECT_EQ(info->exception_proc_list_array_wildcard_count, 0);
    am_config_info_delete(info); /* frees the configuration too (ASan checks) */
}

// Every list gets the same text "x*", so only the label names and their log positions tell the
// splits apart. Any change in split order fails the index comparison.
TEST_F(InfoTest, ListsAreSplitAndLoggedInOrder)
{
    Config cfg;
    for (auto field :
         {&kesp_am_config::scan_dir_list, &kesp_am_config::exception_dir_list,
          &kesp_am_config::exception_file_list, &kesp_am_config::exception_proc_list,
          &kesp_am_config::extlist_ProcessExclude, &kesp_am_config::extlist_ProcessBlock,
          &kesp_am_config::extlist_Process, &kesp_am_config::mime_typelist_ProcessExclude,
          &kesp_am_config::mime_typelist_ProcessBlock, &kesp_am_config::mime_typelist_Process})
        cfg.Set(field, "x*");
    sctrl_sap_enable = 1; /* brings the wildcard entries, logged between the lists */
    LogMask mask(0xff);
    LogCapture log;
    Info info(cfg.c);
    ASSERT_NE(info.i, nullptr);
    // The expected order puts the SAP wildcard entry after exception_proc_list and before
    // extlist_ProcessExclude.
    const char *labels[] = {"add scan_dir_array(0)[x*]",
                            "add exception_dir_list(0)[x*]",
                            "add exception_file_list(0)[x*]",
                            "add exception_proc_list(0)[x*]",
                            "add exception_proc_list_array_wildcard(0)[/usr/sap/*/*/exe/disp+work]",
                            "add extlist_ProcessExclude(0)[x*]",
                            "add extlist_ProcessBlock(0)[x*]",
                            "add extlist_Process(0)[x*]",
                            "add mime_typelist_ProcessExclude(0)[x*]",
                            "add mime_typelist_ProcessBlock(0)[x*]",
                            "add mime_typelist_Process(0)[x*]"};
    // Starting at -1 lets the first label be found at position 0.
    int previous = -1;
    for (const char *label : labels) {
        int at = log.IndexOf(std::string("[zv_am/7] | [SCAN] ") + label + " | scanctrl_am_config:");
        EXPECT_GT(at, previous) << label;
        previous = at;
    }
}

// With blanks off, both "" and ",," split to null, so both vectors stay absent. Exactly one
// failure line is logged per list, giving 2, so the unset lists log none.
TEST_F(InfoTest, EmptyListTextLeavesTheVectorAbsent)
{
    Config cfg;
    cfg.Set(&kesp_am_config::scan_dir_list, "").Set(&kesp_am_config::exception_dir_list, ",,");
    // Blanks must be off: with blanks on, ",," splits into one empty item and exception_dir_list
    // would not be absent.
    cfg.c->list_allow_blank_item = 0;
    LogMask mask(0xff);
    LogCapture log;
    Info info(cfg.c);
    ASSERT_NE(info.i, nullptr);
    EXPECT_EQ(info->scan_dir_array, nullptr);
    EXPECT_EQ(info->exception_dir_list, nullptr);
    EXPECT_EQ(log.Count("[zv_am/5] | [SCAN] am_config_strsplit() failed | scanctrl_am_config:"),
              2u);
}

// option and sap set the two globals, config_switch sets the per-configuration switch, and
// sap_patterns is the expected result.
struct WildcardCase {
    int option;            /* process_wildcard_exclusion_enable */
    int32_t config_switch; /* exception_proc_wildcard_enabled */
    int sap;
    bool sap_patterns; /* else: absent (the on cases read the file: private root) */
};

TEST_F(InfoTest, WildcardListWithoutTheFile)
{
    // Only off combinations are listed. The SAP patterns appear exactly when sap is 1, whichever
    // switch turned wildcards off; for example option 2 still gives them with config_switch 1.
    const WildcardCase cases[] = {
        {0, 1, 1, true},  /* off: SAP defaults */
        {0, 1, 0, false}, /* off, no SAP: absent */
        {-1, 0, 1, true}, /* the configuration says off */
        {2, 1, 1, true},  /* any other value is off */
        {-1, 0, 0, false},
    };
    // Each row sets the globals and builds a fresh configuration and info, so no state carries
    // over from the previous row.
    for (const auto &c : cases) {
        sctrl_process_wildcard_exclusion_enable = c.option;
        sctrl_sap_enable = c.sap;
        Config cfg;
        cfg.Set(&kesp_am_config::exception_proc_list, "/opt/*");
        cfg.c->exception_proc_wildcard_enabled = c.config_switch;
        Info info(cfg.c);
        ASSERT_NE(info.i, nullptr);
        if (c.sap_patterns) {
            EXPECT_EQ(Items(info->exception_proc_list_array_wildcard),
                      (Strings{"/usr/sap/*/*/exe/disp+work", "/usr/sap/*/*/exe/jlaunch",
                               "/sapmnt/*/exe/linux*/*/hdbxsengine"}))
                << c.option;
            // Three patterns give a count of 4 because the count includes the terminating null
            // slot, as with am_config_strv_append.
            EXPECT_EQ(info->exception_proc_list_array_wildcard_count, 4);
        } else {
            EXPECT_EQ(info->exception_proc_list_array_wildcard, nullptr) << c.option;
            EXPECT_EQ(info->exception_proc_list_array_wildcard_count, 0);
        }
    }
}

// Every test gets a fresh manager, and TearDown deletes it. A test that deletes it earlier sets
// manager to null, and the delete refuses null, as RefusalsAreLogged shows.
class ManagerTest : public InfoTest {
protected:
    void SetUp() override
    {
        InfoTest::SetUp();
        manager = scanctrl_am_config_manager_new();
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override { scanctrl_am_config_manager_delete(manager); }
    scanctrl_am_config_manager_t *manager = nullptr;
};

// Adding an equal configuration with the same id returns the stored info. Changing only config_id
// creates a second info, placed at the head of the list.
TEST_F(ManagerTest, EqualConfigurationSharesTheInfo)
{
    LogMask mask(0xff);
    LogCapture log;
    Config first;
    first.Set(&kesp_am_config::scan_dir_list, "/a");
    first.c->config_id = 7;
    scanctrl_am_config_info_t *info = scanctrl_am_config_add(manager, first.c);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->m_pconfig, first.c); /* a deep copy: the caller's stays the caller's */
    // The expected count follows m_pengine: apart from an attached engine, adding takes no
    // reference.
    EXPECT_EQ(info->ref, info->m_pengine != nullptr ? 1 : 0);
    EXPECT_TRUE(log.Contains("[zv_am/5] | scanctrl_am_config_add() new: 1 | scanctrl_am_config:"));
    EXPECT_TRUE(log.Contains("[SCAN] ADD new am_config_info("));

    Config again;
    again.Set(&kesp_am_config::scan_dir_list, "/a");
    again.c->config_id = 7;
    int32_t before = info->ref;
    EXPECT_EQ(scanctrl_am_config_add(manager, again.c), info);
    EXPECT_EQ(info->ref, before); /* no reference taken for the caller */
    EXPECT_EQ(g_list_length(manager->m_configlist), 1u);
    EXPECT_TRUE(log.Contains("[zv_am/5] | scanctrl_am_config_add() old: 1 | scanctrl_am_config:"));
    EXPECT_TRUE(log.Contains("[SCAN] pconfig is found, old_id["));
    // On a match, the incoming configuration is logged before the stored one.
    EXPECT_LT(log.IndexOf("[SCAN] config from ZVM:"), log.IndexOf("[SCAN] config in ZVVA:"));

    Config other; /* the id takes part in the comparison */
    other.Set(&kesp_am_config::scan_dir_list, "/a");
    other.c->config_id = 8;
    scanctrl_am_config_info_t *second = scanctrl_am_config_add(manager, other.c);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, info);
    EXPECT_EQ(manager->m_configlist->data, second); /* newest first */
    EXPECT_TRUE(log.Contains("scanctrl_am_config_add() new: 2"));
}

// A null manager and a null configuration are refused, each with its own log line.
TEST_F(ManagerTest, RefusalsAreLogged)
{
    LogMask mask(0xff);
    LogCapture log;
    Config cfg;
    EXPECT_EQ(scanctrl_am_config_add(nullptr, cfg.c), nullptr);
    EXPECT_TRUE(log.Contains(
        "[zv_am/3] | [SCAN] ERROR kesp_am_config_t_add(): pconfig_manager type error.\n |"));
    EXPECT_EQ(scanctrl_am_config_add(manager, nullptr), nullptr);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [SCAN] kesp_am_config_t_add(): pconfig is NULL. |"));

    /* A record of another kind whose first word points at an equal text elsewhere. */
    static const char lookalike[] = "scanctrl_am_config_manager_t";
    // The tag points at a text equal to the manager's tag name but at another address. The check
    // compares addresses, so add, get_new_id and delete all refuse this stack record instead of
    // using or freeing it.
    scanctrl_am_config_manager_t foreign = {lookalike, nullptr, 0, nullptr};
    EXPECT_EQ(scanctrl_am_config_add(&foreign, cfg.c), nullptr);
    EXPECT_EQ(kesp_am_config_get_new_id(&foreign), -1);
    // Clearing the log here leaves only the two refused deletes, the foreign manager and null, for
    // the count below.
    log.Clear();
    scanctrl_am_config_manager_delete(&foreign); /* refused: nothing freed */
    EXPECT_TRUE(log.Contains("[zv_am/3] | [SCAN] scanctrl_am_config_manager_check() failed. |"));
    scanctrl_am_config_manager_delete(nullptr);
    EXPECT_EQ(log.Count("scanctrl_am_config_manager_check() failed."), 2u);

    static const char info_lookalike[] = "scanctrl_am_config_info_t";
    // A zeroed info with only a look-alike tag. Because ref_inc returns the new count, its result
    // of 0 can only mean a refusal, and ref stays 0.
    scanctrl_am_config_info_t foreign_info = {};
    foreign_info.type_tag = info_lookalike;
    am_config_info_delete(&foreign_info); /* refused: nothing freed */
    EXPECT_TRUE(log.Contains("[zv_am/3] | [SCAN] ERROR am_config_info_delete()("));
    EXPECT_EQ(am_config_info_ref_inc(&foreign_info), 0);
    EXPECT_EQ(foreign_info.ref, 0);
}

// Ids start at 1 for each manager and rise by one. A refused call returns -1 without using an id,
// so the next one is 3.
TEST_F(ManagerTest, IdsCountUp)
{
    EXPECT_EQ(kesp_am_config_get_new_id(manager), 1);
    EXPECT_EQ(kesp_am_config_get_new_id(manager), 2);
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(kesp_am_config_get_new_id(nullptr), -1);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [SCAN] SCTRL object has NOT been initialized. |"));
    EXPECT_EQ(kesp_am_config_get_new_id(manager), 3);
}

// held is read before the delete because the info is freed with the manager even while it is
// referenced. The warning carries that count. manager is nulled so TearDown does not delete it
// twice.
TEST_F(ManagerTest, DeletingAHeldInfoIsLoggedAndFreed)
{
    Config cfg;
    scanctrl_am_config_info_t *info = scanctrl_am_config_add(manager, cfg.c);
    ASSERT_NE(info, nullptr);
    // The extra reference makes the count at least 1, so the warning appears whether or not an
    // engine holds the info.
    am_config_info_ref_inc(info);
    int32_t held = info->ref;
    LogMask mask(0xff);
    LogCapture log;
    scanctrl_am_config_manager_delete(manager);
    manager = nullptr;
    EXPECT_TRUE(log.Contains(
        "[zv_am/3] | [SCAN] pconfig_info_delete() but ref=" + std::to_string(held) + " |"));
    EXPECT_TRUE(log.Contains("[SCAN] <--kesp_am_config_manager_delete()"));
}

TEST(TypeTags, ChecksCompareAddressesNotTexts)
{
    /* Equal texts at other addresses: each record kind's tag, as a foreign record. */
    static const char config_manager[] = "scanctrl_am_config_manager_t";
    static const char config_info[] = "scanctrl_am_config_info_t";
    static const char vm_manager[] = "scanctrl_am_vm_manager_t";
    static const char vm[] = "scanctrl_am_vm_t";
    // Each array is one pointer wide, laid out as a record whose first word points at a text equal
    // to that kind's tag name, but at another address.
    const void *foreign_config_manager[] = {config_manager};
    const void *foreign_info[] = {config_info};
    const void *foreign_vm_manager[] = {vm_manager};
    const void *foreign_vm[] = {vm};
    EXPECT_EQ(scanctrl_am_config_manager_check(static_cast<const scanctrl_am_config_manager_t *>(
                  (const void *)foreign_config_manager)),
              nullptr);
    EXPECT_EQ(am_config_info_check(
                  static_cast<const scanctrl_am_config_info_t *>((const void *)foreign_info)),
              nullptr);
    EXPECT_EQ(scanctrl_am_vm_manager_check(
                  static_cast<const scanctrl_am_vm_manager_t *>((const void *)foreign_vm_manager)),
              nullptr);
    EXPECT_EQ(scanctrl_am_vm_check(static_cast<const scanctrl_am_vm_t *>((const void *)foreign_vm)),
              nullptr);
    // Every check also returns null for a null record.
    EXPECT_EQ(scanctrl_am_config_manager_check(nullptr), nullptr);
    EXPECT_EQ(am_config_info_check(nullptr), nullptr);
    EXPECT_EQ(scanctrl_am_vm_manager_check(nullptr), nullptr);
    EXPECT_EQ(scanctrl_am_vm_check(nullptr), nullptr);
    /* A record of one kind is foreign to the other checks. */
    scanctrl_am_config_manager_t *manager = scanctrl_am_config_manager_new();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(scanctrl_am_config_manager_check(manager), scanctrl_am_config_manager_tag);
    // A real manager passed as an info carries the manager's tag address, so the info check fails
    // and ref_inc returns 0 without touching it.
    EXPECT_EQ(am_config_info_check(reinterpret_cast<scanctrl_am_config_info_t *>(manager)),
              nullptr);
    EXPECT_EQ(am_config_info_ref_inc(reinterpret_cast<scanctrl_am_config_info_t *>(manager)), 0);
    scanctrl_am_config_manager_delete(manager);
}

// ref_inc and ref_dec return the new count, and null gives 0 for both. Deleting at count 0 logs no
// "but ref=" warning.
TEST(RefCount, ChangesReturnTheNewCount)
{
    Options options;
    sctrl_process_wildcard_exclusion_enable = 0;
    Config cfg;
    Info info(cfg.c);
    ASSERT_NE(info.i, nullptr);
    EXPECT_EQ(am_config_info_ref_inc(info.i), 1);
    EXPECT_EQ(am_config_info_ref_inc(info.i), 2);
    EXPECT_EQ(am_config_info_ref_dec(info.i), 1);
    EXPECT_EQ(am_config_info_ref_dec(info.i), 0);
    EXPECT_EQ(am_config_info_ref_inc(nullptr), 0);
    EXPECT_EQ(am_config_info_ref_dec(nullptr), 0);
    LogMask mask(0xff);
    LogCapture log;
    am_config_info_delete(info.i); /* count 0: no complaint */
    info.i = nullptr;
    EXPECT_FALSE(log.Contains("but ref="));
}

/* Runs only in the ctest entry labelled concurrency (kesp_scanctrl_concurrency). */
TEST(RefCountConcurrency, ManyThreadsKeepTheBalance)
{
    // The test is skipped unless SCANCTRL_CONCURRENCY is set in the environment.
    if (getenv("SCANCTRL_CONCURRENCY") == nullptr)
        GTEST_SKIP() << "runs as kesp_scanctrl_concurrency";
    Options options;
    sctrl_process_wildcard_exclusion_enable = 0;
    Config cfg;
    Info info(cfg.c);
    ASSERT_NE(info.i, nullptr);
    // Even-numbered threads increment then decrement, and odd ones only increment. The four odd
    // threads add 4 × 20000 = 80000, so any lost update under contention shows as a different
    // final count.
    const int kThreads = 8;
    const int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&info, t] {
            for (int i = 0; i < kRounds; i++) {
                am_config_info_ref_inc(info.i);
                if (t % 2 == 0)
                    am_config_info_ref_dec(info.i);
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(info->ref, (kThreads / 2) * kRounds);
    // Releasing the 80000 references one by one brings the count back to 0.
    for (int i = 0; i < (kThreads / 2) * kRounds; i++)
        am_config_info_ref_dec(info.i);
    EXPECT_EQ(info->ref, 0);
}

}  // namespace
