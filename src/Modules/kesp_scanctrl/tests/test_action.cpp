/* Actions on a detected file, taken on an in-memory file with the stand-in engine:
 * which action runs, the stored result bytes, both clean variants with every failure
 * leaving no temporary copy, and the quarantine and backup fields of the result. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "brenic/brenic.h"
#include "kesp_test_support.h"
#include "pardexcache/pardexcache.h"
#include "qtn_test_util.h"

using namespace qtn_test;

namespace {

constexpr uint8_t kDeny = 0, kQuarantine = 2, kClean = 3, kDelete = 4, kBypass = 25;

const char kMarker[] = "VIRUSMARK1";
const char kHard[] = "HARDMARK22";

std::string Infected() { return std::string("head ") + kMarker + " middle " + kMarker + " tail"; }

class Actions : public ::testing::Test {
protected:
    void SetUp() override
    {
        brenic_standin_clear_failures();
        pardexcache_standin_clear_failures();
        kesp_global_config limits = Limits(1 << 20, 100);
        quarantine_set_config(&limits);
        const std::string patterns = tree.Root() + "/patterns";
        Tree::Mkdir(patterns);
        const uint32_t version = 1234567;
        char number[8];
        snprintf(number, sizeof(number), "%03u", (version / 100) % 1000);
        ASSERT_TRUE(WriteFile(patterns + "/act" + number,
                              "BRENIC-PATTERN 1\nversion 1234567\n"
                              "sig text:" + std::string(kMarker) + " Virus_One 0 Virus 3 2\n"
                              "sig text:" + std::string(kHard) + " Hard_Two 2 Trojan 3 2 uncleanable\n"));
        ASSERT_EQ(KXInit(0, "scanctrl-test", nullptr, &engine), 0);
        ASSERT_EQ(KXSetPatternPath(engine, patterns.c_str()), 0);
        ASSERT_EQ(KXReadVirusPattern(engine, nullptr, "act", nullptr), 0);
    }
    void TearDown() override
    {
        if (engine != nullptr)
            KXQuit(engine);
        brenic_standin_clear_failures();
        pardexcache_standin_clear_failures();
        EXPECT_TRUE(Names(tree.CleanTmp()).empty()) << "a clean copy was left";
    }

    /* Takes the actions on file; the result's target is a guest path. */
    void Take(MemFile &file, Result &result, uint8_t first, uint8_t second, bool with_io = true)
    {
        result.r->first_action = first;
        result.r->second_action = second;
        KXIOPlugIn io = file.Plugin();
        EXPECT_EQ(sctrl_engine_take_action_local(with_io ? &io : nullptr, engine, result.r), 0);
    }

    Tree tree;
    KXHANDLE engine = nullptr;
};

TEST(ActionResultByte, NonZeroCodesStayNonZero)
{
    const struct {
        int rc;
        int8_t stored;
    } cases[] = {{0, 0},     {-1, -1},     {-96, -96}, {-81, -81}, {404, -108}, {256, -1},
                 {-256, -1}, {0x1200, -1}, {127, 127}, {-128, -128}, {300, 44}};
    for (const auto &c : cases)
        EXPECT_EQ(sctrl_action_result_byte(c.rc), c.stored) << c.rc;
}

TEST_F(Actions, FirstActionThenSecondOnlyAfterAFailure)
{
    const struct {
        const char *name;
        uint8_t first;
        uint8_t second;
        bool with_io;
        int replace_rc;
        int32_t first_result;
        int32_t second_result;
        bool deleted;
    } cases[] = {
        {"deny", kDeny, kDelete, true, 0, 0, 0, false},
        {"no action 1", 1, kDelete, true, 0, 0, 0, false},
        {"no action 26", 26, kDelete, true, 0, 0, 0, false},
        {"delete", kDelete, kDeny, true, 0, 0, 0, true},
        {"delete fails, deny", kDelete, kDeny, true, -5, -5, 0, false},
        {"delete fails twice", kDelete, kDelete, true, -5, -5, -5, false},
        {"delete without io", kDelete, kDeny, false, 0, -1, 0, false},
        {"quarantine without io", kQuarantine, kDeny, false, 0, -1, 0, false},
        {"clean without io", kClean, kDelete, false, 0, -1, -1, false},
        {"bypass without io", kBypass, kDelete, false, 0, 0, 0, false},
    };
    for (const auto &c : cases) {
        MemFile file;
        file.data = Infected();
        file.fail[MemFile::kReplace] = c.replace_rc;
        Result result(kGuest, "/g/file");
        result.r->second_action_result = 77; /* overwritten in every case */
        Take(file, result, c.first, c.second, c.with_io);
        EXPECT_EQ(result.r->first_action_result, c.first_result) << c.name;
        EXPECT_EQ(result.r->second_action_result, c.second_result) << c.name;
        EXPECT_EQ(file.deleted, c.deleted) << c.name;
        EXPECT_EQ(result.r->quarantine_info, nullptr) << c.name;
    }
}

TEST_F(Actions, CleanBothVariants)
{
    for (uint16_t origin : {1, 0}) {
        MemFile file;
        file.data = Infected();
        file.replace_content = [](void *resource, std::string *content) {
            auto *res = static_cast<RESOURCE *>(resource);
            if (KXLseekResource(res, 0, SEEK_SET) != 0)
                return -1;
            std::string out;
            char buffer[512];
            uint16_t got = 0;
            do {
                if (KXReadResource(res, buffer, sizeof(buffer), &got) != 0)
                    return -1;
                out.append(buffer, got);
            } while (got > 0);
            *content = out;
            return 0;
        };
        Result result(kGuest, "/g/clean");
        result.r->scan_origin = origin;
        Take(file, result, kClean, kDelete);
        EXPECT_EQ(result.r->first_action_result, 0) << origin;
        EXPECT_EQ(result.r->second_action_result, 0);
        EXPECT_EQ(file.data.size(), Infected().size());
        EXPECT_EQ(file.data.find(kMarker), std::string::npos) << file.data;
        EXPECT_EQ(file.data.substr(0, 5), "head ");
        EXPECT_FALSE(file.deleted);
        if (origin == 1) {
            EXPECT_NE(file.replaced_with, nullptr);
        } else {
            EXPECT_EQ(file.replaced_with, nullptr);
        }
    }
}

TEST_F(Actions, CleanOfAnEmptyFile)
{
    for (uint16_t origin : {1, 0}) {
        MemFile file;
        file.replace_content = [](void *, std::string *content) {
            content->clear();
            return 0;
        };
        Result result(kGuest, "/g/empty");
        result.r->scan_origin = origin;
        Take(file, result, kClean, kDelete);
        EXPECT_EQ(result.r->first_action_result, 0);
        EXPECT_EQ(file.data, "");
    }
}

TEST_F(Actions, UncleanableThenQuarantine)
{
    MemFile file;
    file.data = std::string("x") + kHard;
    Result result(kGuest, "/g/hard");
    Take(file, result, kClean, kQuarantine);
    EXPECT_EQ(result.r->first_action_result, -81);
    EXPECT_EQ(result.r->second_action_result, 0);
    EXPECT_TRUE(file.deleted);
    ASSERT_NE(result.r->quarantine_info, nullptr);
    EXPECT_EQ(strlen(result.r->quarantine_info), 6u);
    EXPECT_GT(result.r->quarantine_size, 0);
    EXPECT_EQ(result.r->quarantine_type, 0u);
    EXPECT_TRUE(FileExists(tree.Folder(kGuest) + "/" + result.r->quarantine_info + ".qtn"));
}

int SeekElsewhere(void *, int64_t, int32_t *position, int)
{
    if (position != nullptr)
        *position = 5;
    return 0;
}

TEST_F(Actions, CleanFailuresLeaveTheFileAndNoCopy)
{
    const struct {
        const char *name;
        uint16_t origin;
        MemFile::Slot slot;
        int slot_rc;
        const char *engine_call;
        int engine_rc;
        int32_t expected;
    } cases[] = {
        {"seek", 1, MemFile::kSeek, -6, nullptr, 0, -6},
        {"read", 0, MemFile::kRead, -7, nullptr, 0, -7},
        {"engine other code", 1, MemFile::kSlots, 0, "KXCleanVirus", -30, -30},
        {"engine -1", 0, MemFile::kSlots, 0, "KXCleanVirus", -1, -81},
        {"open resource", 1, MemFile::kSlots, 0, "KXOpenResource", -12, -12},
        {"replace", 1, MemFile::kReplace, -4, nullptr, 0, -4},
        {"setsize", 0, MemFile::kSetSize, -9, nullptr, 0, -9},
        {"write", 0, MemFile::kWrite, -10, nullptr, 0, -10},
    };
    for (const auto &c : cases) {
        MemFile file;
        file.data = Infected();
        if (c.slot != MemFile::kSlots)
            file.fail[c.slot] = c.slot_rc;
        brenic_standin_clear_failures();
        if (c.engine_call != nullptr)
            brenic_standin_set_failure(c.engine_call, c.engine_rc, 1);
        Result result(kGuest, "/g/f");
        result.r->scan_origin = c.origin;
        Take(file, result, kClean, kDeny);
        EXPECT_EQ(result.r->first_action_result, c.expected) << c.name;
        EXPECT_EQ(result.r->second_action_result, 0) << c.name;
        if (c.slot != MemFile::kWrite) {
            EXPECT_EQ(file.data, Infected()) << c.name;
        }
        EXPECT_TRUE(Names(tree.CleanTmp()).empty()) << c.name;
    }
    brenic_standin_clear_failures();

    /* A seek that answers 0 but lands elsewhere abandons the clean. */
    MemFile file;
    file.data = Infected();
    KXIOPlugIn io = file.Plugin();
    io.cf_Seek = SeekElsewhere;
    Result result(kGuest, "/g/elsewhere");
    result.r->first_action = kClean;
    result.r->second_action = kDeny;
    sctrl_engine_take_action_local(&io, engine, result.r);
    EXPECT_EQ(result.r->first_action_result, -96);
    EXPECT_EQ(file.data, Infected());
}

TEST_F(Actions, CleanWithoutItsTemporaryFolder)
{
    ASSERT_EQ(rmdir(tree.CleanTmp().c_str()), 0);
    MemFile file;
    file.data = Infected();
    Result result(kGuest, "/g/f");
    Take(file, result, kClean, kDeny);
    EXPECT_EQ(result.r->first_action_result, -95);
    Tree::Mkdir(tree.CleanTmp());
}

TEST_F(Actions, BypassBacksUpSuspiciousFilesAboveLevelOne)
{
    MemFile file;
    file.data = "suspicious content";
    {
        Result result(kGuest, "/g/level1");
        result.r->soSubmissionEnabled = 1;
        result.r->brenic_detection_level = 1;
        Take(file, result, kBypass, kDelete);
        EXPECT_EQ(result.r->first_action_result, 0);
        EXPECT_EQ(result.r->quarantine_info, nullptr);
        EXPECT_TRUE(Names(tree.Folder(kGuest)).empty());
    }
    {
        Result result(kGuest, "/g/off");
        result.r->soSubmissionEnabled = 0;
        result.r->brenic_detection_level = 3;
        Take(file, result, kBypass, kDelete);
        EXPECT_EQ(result.r->quarantine_info, nullptr);
    }
    Result result(kGuest, "/g/level2");
    result.r->soSubmissionEnabled = 1;
    result.r->brenic_detection_level = 2;
    Take(file, result, kBypass, kDelete);
    EXPECT_EQ(result.r->first_action_result, 0);
    EXPECT_FALSE(file.deleted);
    ASSERT_NE(result.r->quarantine_info, nullptr);
    EXPECT_EQ(strlen(result.r->quarantine_info), 40u);
    EXPECT_EQ(result.r->quarantine_type, 1u);
    EXPECT_GT(result.r->quarantine_size, 0);
    const std::string first_id = result.r->quarantine_info;

    /* The same object again: a hit reports size 0 and leaves the fields alone. */
    Result again(kGuest, "/g/level2");
    again.r->soSubmissionEnabled = 1;
    again.r->brenic_detection_level = 2;
    again.r->quarantine_info = strdup("earlier");
    again.r->quarantine_size = 5;
    Take(file, again, kBypass, kDelete);
    EXPECT_EQ(again.r->first_action_result, 0);
    EXPECT_STREQ(again.r->quarantine_info, "earlier");
    EXPECT_EQ(again.r->quarantine_size, 5);
    EXPECT_EQ(WithSuffix(tree.Folder(kGuest), ".qtn"), std::set<std::string>{first_id + ".qtn"});
}

}  // namespace
