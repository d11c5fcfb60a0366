/* Actions on a detected file, taken on an in-memory file with the stand-in engine:
 * which action runs, the stored result bytes, both clean variants with every failure
 * leaving no temporary copy, and the quarantine and backup fields of the result. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "brenic/brenic.h"
#include "kesp_test_support.h"
#include "pardexcache/pardexcache.h"
#include "amscan_ioplugin.h"
#include "qtn_test_util.h"
#include "rtscan_ioplugin.h"
#include "scanfile/scanfile.h"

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

/* The daemon's own plug-ins with a change made right before their remove or replace slot
 * runs, i.e. between the copy of the file (quarantine, clean) and the act on its name. */
std::function<void()> g_before_replace;
kx_replace_func g_real_replace = nullptr;

int ReplaceAfterChange(void *priv, void *resource)
{
    if (g_before_replace) {
        g_before_replace();
        g_before_replace = nullptr;
    }
    return g_real_replace(priv, resource);
}

/* Every action that removes or rewrites a detected file, on both plug-in roads (the AM
 * scan's by path, the on-demand walk's with its folder descriptor): when the folder is
 * swapped for a link to another folder that holds a file of the same name, or a new
 * version is saved over the name, the act is refused with its own result, the file at
 * the name stays, and the store keeps no backup. A file deleted or renamed away meanwhile
 * is never truncated in its stead: the act fails with its own result, and the store
 * keeps no backup of it either. */
TEST_F(Actions, RemovalsReachOnlyTheScannedFile)
{
    enum Change { kNone, kFolderSwapped, kSavedAnew, kDeleted, kRenamedAway };
    enum Road { kAmscan, kOnDemand };
    struct Case {
        const char *name;
        Road road;
        Change change;
        int8_t expected;
        bool no_clean; /* the clean's replace of a file that left its name is another matter */
    } cases[] = {
        {"AM, unchanged", kAmscan, kNone, 0, false},
        {"AM, folder swapped for a link", kAmscan, kFolderSwapped, KX_IOPLUGIN_ERR_MOVED, false},
        {"AM, saved anew over the name", kAmscan, kSavedAnew, KX_IOPLUGIN_ERR_MOVED, false},
        {"on-demand, unchanged", kOnDemand, kNone, 0, false},
        /* the walk's folder descriptor still holds the real folder: the scanned file is
         * acted on where it is, the link's folder is never reached */
        {"on-demand, folder swapped for a link", kOnDemand, kFolderSwapped, 0, false},
        {"on-demand, saved anew over the name", kOnDemand, kSavedAnew, KX_IOPLUGIN_ERR_MOVED, false},
        {"AM, deleted", kAmscan, kDeleted, KX_IOPLUGIN_ERR_NOENT, true},
        {"on-demand, deleted", kOnDemand, kDeleted, KX_IOPLUGIN_ERR_NOENT, true},
        {"on-demand, renamed away", kOnDemand, kRenamedAway, KX_IOPLUGIN_ERR_NOENT, true},
    };
    int round = 0;
    for (const Case &c : cases) {
        for (uint8_t action : {kQuarantine, kDelete, kClean}) {
            if (action == kClean && c.no_clean)
                continue;
            SCOPED_TRACE(std::string(c.name) + ", action " + std::to_string(action));
            const std::string dir = tree.Data("user" + std::to_string(round));
            const std::string others = tree.Data("others" + std::to_string(round++));
            Tree::Mkdir(dir);
            Tree::Mkdir(others);
            const std::string path = dir + "/passwd";
            ASSERT_TRUE(WriteFile(path, Infected(), 0640));
            ASSERT_TRUE(WriteFile(others + "/passwd", "ROOT'S OWN FILE", 0600));
            const std::string fresh = std::string("new version, ") + kMarker + " kept";

            KXIOPlugIn *am = nullptr;
            zva_scan_priv priv;
            int dirfd = -1;
            KXIOPlugIn io;
            if (c.road == kAmscan) {
                am = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
                ASSERT_NE(am, nullptr);
                io = *am;
            } else {
                dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ASSERT_GE(dirfd, 0);
                /* the walk hands over the file it opened */
                const int fd = openat(dirfd, "passwd", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(zva_rtscan_init_scan_priv(&priv, path.c_str(), "passwd", dirfd, fd, 2, 1, 0,
                                                    nullptr),
                          0);
                io = zva_rtscan_local_ioplugin;
                io.priv = &priv;
            }
            g_real_replace = io.cf_Replace;
            io.cf_Replace = ReplaceAfterChange;
            g_before_replace = [&] {
                if (c.change == kFolderSwapped) {
                    ASSERT_EQ(rename(dir.c_str(), (dir + ".old").c_str()), 0);
                    ASSERT_EQ(symlink(others.c_str(), dir.c_str()), 0);
                } else if (c.change == kSavedAnew) {
                    ASSERT_TRUE(WriteFile(dir + "/.passwd.swp", fresh));
                    ASSERT_EQ(rename((dir + "/.passwd.swp").c_str(), path.c_str()), 0);
                } else if (c.change == kDeleted) {
                    ASSERT_EQ(unlink(path.c_str()), 0);
                } else if (c.change == kRenamedAway) {
                    ASSERT_EQ(rename(path.c_str(), (dir + "/moved").c_str()), 0);
                }
            };
            Result result(kHost, path);
            result.r->scan_origin = 1;
            result.r->first_action = action;
            result.r->second_action = kDeny;
            EXPECT_EQ(sctrl_engine_take_action_local(&io, engine, result.r), 0);
            EXPECT_FALSE(g_before_replace) << "the act never reached the plug-in";
            g_before_replace = nullptr;
            EXPECT_EQ(result.r->first_action_result, c.expected);

            /* Someone else's file is never touched. */
            EXPECT_EQ(ReadFile(others + "/passwd"), "ROOT'S OWN FILE");
            const std::string scanned = c.change == kFolderSwapped ? dir + ".old/passwd"
                                        : c.change == kRenamedAway ? dir + "/moved"
                                                                    : path;
            if (c.expected != 0) {
                EXPECT_EQ(result.r->quarantine_info, nullptr);
                EXPECT_EQ(result.r->quarantine_size, 0);
                EXPECT_TRUE(WithSuffix(tree.Folder(kHost), ".qtn").empty());
                EXPECT_TRUE(WithSuffix(tree.Folder(kHost), ".inf").empty());
                if (c.change == kSavedAnew) {
                    EXPECT_EQ(ReadFile(path), fresh);
                } else if (c.change == kDeleted) {
                    EXPECT_FALSE(FileExists(path));
                } else {
                    EXPECT_EQ(ReadFile(scanned), Infected());
                }
            } else if (action == kClean) {
                const std::string cleaned = ReadFile(scanned);
                EXPECT_EQ(cleaned.size(), Infected().size());
                EXPECT_EQ(cleaned.find(kMarker), std::string::npos) << cleaned;
                struct stat st;
                ASSERT_EQ(stat(scanned.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0640u);
            } else {
                EXPECT_FALSE(FileExists(scanned));
                if (action == kQuarantine) {
                    EXPECT_TRUE(result.r->quarantine_info != nullptr &&
                                FileExists(tree.Folder(kHost) + "/" + result.r->quarantine_info + ".qtn"));
                }
            }
            /* No clean's temporary file is left beside the file or in the link's folder. */
            for (const std::string &folder : {dir, dir + ".old", others})
                for (const std::string &n : Names(folder))
                    EXPECT_EQ(n.find(".zvclean-"), std::string::npos) << folder << "/" << n;

            if (am != nullptr)
                FreeAmscanIOPlugin(am);
            if (c.road == kOnDemand) {
                zva_rtscan_release_scan_priv(&priv);
                close(dirfd);
            }
            for (const std::string &n : WithSuffix(tree.Folder(kHost), ".qtn")) {
                unlink((tree.Folder(kHost) + "/" + n).c_str());
                unlink((tree.Folder(kHost) + "/" + n.substr(0, n.size() - 4) + ".inf").c_str());
            }
            quarantine_reset_state();
        }
    }
}

/* The owner writes the detected file after the copy the action rests on (quarantine,
 * clean) or after the engine read it (delete), right before the removal or replacement
 * (the actions' step seam), or while clean's new content is written beside it (the
 * write-back's seam): on both plug-in roads the act is refused with
 * KX_IOPLUGIN_ERR_CHANGED, the file keeps every byte written, the store keeps no backup
 * and no temporary file is left. */
std::string g_written_path;
std::string g_write_step;
bool g_wrote = false;

void AppendAtStep(const char *step)
{
    if (g_wrote || g_write_step != step)
        return;
    g_wrote = true;
    int fd = open(g_written_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "a line of the owner\n", 20), 20);
    close(fd);
}

/* The owner saves the file anew in place at the same size and puts its modification time
 * back into the second it had, another nanosecond in it; its change time stays in its
 * second too unless a second ended meanwhile (g_same_second is then false). A check to
 * the second takes such a file as unchanged. */
std::string g_rewrite;
bool g_same_second = false;

void RewriteInTheSameSecondAtStep(const char *step)
{
    if (g_wrote || g_write_step != step)
        return;
    g_wrote = true;
    int fd = open(g_written_path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat before, after;
    ASSERT_EQ(fstat(fd, &before), 0);
    EXPECT_EQ(pwrite(fd, g_rewrite.data(), g_rewrite.size(), 0), (ssize_t)g_rewrite.size());
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = before.st_mtim;
    times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000L;
    EXPECT_EQ(futimens(fd, times), 0);
    ASSERT_EQ(fstat(fd, &after), 0);
    close(fd);
    g_same_second = after.st_size == before.st_size &&
                    after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                    after.st_ctim.tv_sec == before.st_ctim.tv_sec;
}

enum WriteRoad { kAmscan, kOnDemand };
struct WriteCase {
    uint8_t action;
    const char *step;
    bool in_write_back; /* the seam inside the plug-in's replace */
};
const WriteCase kWriteCases[] = {
    {kQuarantine, "original-remove", false},
    {kDelete, "delete-remove", false},
    {kClean, "clean-replace", false},
    {kClean, "replace-rename", true},
};

/* Takes c's action (then delete) on a fresh file of folder dir through the road's real
 * plug-in, the state taken as the scan does; writer runs at c's step. The act must be
 * refused with every byte of expected kept and nothing left behind, the log saying so
 * (said, when given, in place of the refusal of a write after the copy). */
void ExpectWriteKept(Tree &tree, KXHANDLE engine, WriteRoad road, const WriteCase &c,
                     const std::string &dir, void (*writer)(const char *),
                     const std::string &expected, const char *said = nullptr)
{
    Tree::Mkdir(dir);
    const std::string path = dir + "/app.log";
    ASSERT_TRUE(WriteFile(path, Infected(), 0640));

    KXIOPlugIn *am = nullptr;
    zva_scan_priv priv;
    int dirfd = -1;
    KXIOPlugIn io;
    if (road == kAmscan) {
        am = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        ASSERT_NE(am, nullptr);
        io = *am;
    } else {
        dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd, 0);
        const int fd = openat(dirfd, "app.log", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(zva_rtscan_init_scan_priv(&priv, path.c_str(), "app.log", dirfd, fd, 2, 1, 0,
                                            nullptr),
                  0);
        io = zva_rtscan_local_ioplugin;
        io.priv = &priv;
    }
    /* As the scan does: the state before the engine reads the file. */
    sctrl_content_state scanned;
    sctrl_content_state_take(&io, &scanned);
    ASSERT_TRUE(scanned.known);
    EXPECT_TRUE(scanned.exact) << "the real plug-ins give the state to the nanosecond";
    sctrl_scanned_state_set(&scanned);

    g_written_path = path;
    g_write_step = c.step;
    g_wrote = false;
    if (c.in_write_back)
        scanfile_step_hook = writer;
    else
        sctrl_qtn_step_hook = writer;
    LogMask mask(0xff);
    LogCapture log;
    Result result(kHost, path);
    result.r->scan_origin = 1;
    result.r->first_action = c.action;
    result.r->second_action = kDelete; /* a second act is refused alike */
    EXPECT_EQ(sctrl_engine_take_action_local(&io, engine, result.r), 0);
    sctrl_qtn_step_hook = nullptr;
    scanfile_step_hook = nullptr;
    sctrl_scanned_state_set(nullptr);
    EXPECT_TRUE(g_wrote) << "the step was never reached";

    EXPECT_EQ(result.r->first_action_result, KX_IOPLUGIN_ERR_CHANGED);
    EXPECT_EQ(result.r->second_action_result, KX_IOPLUGIN_ERR_CHANGED);
    EXPECT_EQ(ReadFile(path), expected);
    EXPECT_EQ(result.r->quarantine_info, nullptr);
    EXPECT_TRUE(WithSuffix(tree.Folder(kHost), ".qtn").empty());
    EXPECT_TRUE(WithSuffix(tree.Folder(kHost), ".inf").empty());
    EXPECT_EQ(Names(dir), std::set<std::string>{"app.log"});
    EXPECT_TRUE(log.Contains(said != nullptr ? said
                             : c.action == kDelete
                                 ? "delete refused: the file was written after it was scanned"
                                 : "refused: the file was written after it was copied"));

    if (am != nullptr)
        FreeAmscanIOPlugin(am);
    if (road == kOnDemand) {
        zva_rtscan_release_scan_priv(&priv);
        close(dirfd);
    }
    quarantine_reset_state();
}

TEST_F(Actions, WritesAfterTheCopyAreNeverLost)
{
    int round = 0;
    for (WriteRoad road : {kAmscan, kOnDemand}) {
        for (const WriteCase &c : kWriteCases) {
            SCOPED_TRACE(std::string(road == kAmscan ? "AM" : "on-demand") + ", action " +
                         std::to_string(c.action) + " at " + c.step);
            ExpectWriteKept(tree, engine, road, c, tree.Data("writer" + std::to_string(round++)),
                            AppendAtStep, Infected() + "a line of the owner\n");
        }
    }
}

/* Regression: the quarantine held its copy to the size of its first look at the file,
 * and took the state its removal rests on only later: a line appended between the two
 * was in neither the copy nor a change the removal saw, and "done" lost it. A line
 * appended right before the state the copy rests on (the plug-ins read no further than
 * the size at open) refuses the quarantine, and the clean alike, on both plug-in roads. */
TEST_F(Actions, LinesAddedBeforeTheCopysStateAreNeverLost)
{
    const WriteCase cases[] = {
        {kQuarantine, "copy", false},
        {kClean, "clean-copy", false},
    };
    int round = 0;
    for (WriteRoad road : {kAmscan, kOnDemand}) {
        for (const WriteCase &c : cases) {
            SCOPED_TRACE(std::string(road == kAmscan ? "AM" : "on-demand") + ", action " +
                         std::to_string(c.action) + " at " + c.step);
            const std::string action = c.action == kQuarantine ? "quarantine" : "clean";
            const std::string said = action + " refused: the file was written meanwhile, it is kept";
            ExpectWriteKept(tree, engine, road, c, tree.Data("grower" + std::to_string(round++)),
                            AppendAtStep, Infected() + "a line of the owner\n", said.c_str());
        }
    }
}

/* Regression: the check after the copy compared whole seconds, so a rewrite of the same
 * size within the second of the file's last write passed it and the action removed or
 * replaced the new content. Every action, on both plug-in roads, refuses it. A round in
 * which a second ended between the two writes (the change time's second moved) shows
 * nothing and is made again. */
TEST_F(Actions, SameSecondRewritesAfterTheCopyAreNeverLost)
{
    std::string rewrite = Infected();
    rewrite.replace(0, 4, "HEAD");
    g_rewrite = rewrite;
    int round = 0;
    for (WriteRoad road : {kAmscan, kOnDemand}) {
        for (const WriteCase &c : kWriteCases) {
            SCOPED_TRACE(std::string(road == kAmscan ? "AM" : "on-demand") + ", action " +
                         std::to_string(c.action) + " at " + c.step);
            g_same_second = false;
            for (int attempt = 0; attempt < 5 && !g_same_second; attempt++)
                ExpectWriteKept(tree, engine, road, c,
                                tree.Data("rewriter" + std::to_string(round++)),
                                RewriteInTheSameSecondAtStep, rewrite);
            EXPECT_TRUE(g_same_second) << "no round kept the rewrite within its second";
        }
    }
}

/* The plug-ins read a file no further than it was at open: an action's copy of a file
 * that grew since is shorter than the file. A clean resting on that copy would have cut
 * what was added; each action is refused as the file was written meanwhile, and the
 * file keeps every byte. */
TEST_F(Actions, GrownSinceOpenIsNeverCutByAnAction)
{
    int round = 0;
    for (uint8_t action : {kClean, kQuarantine}) {
        SCOPED_TRACE("action " + std::to_string(action));
        const std::string dir = tree.Data("grown" + std::to_string(round++));
        Tree::Mkdir(dir);
        const std::string path = dir + "/app.log";
        ASSERT_TRUE(WriteFile(path, Infected(), 0640));
        KXIOPlugIn *am = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        ASSERT_NE(am, nullptr);
        {
            std::ofstream out(path, std::ios::app | std::ios::binary);
            out << "a line of the owner\n";
        }
        LogMask mask(0xff);
        Result result(kHost, path);
        result.r->scan_origin = 1;
        result.r->first_action = action;
        result.r->second_action = action == kClean ? kQuarantine : kDeny;
        EXPECT_EQ(sctrl_engine_take_action_local(am, engine, result.r), 0);
        FreeAmscanIOPlugin(am);
        EXPECT_EQ(result.r->first_action_result, KX_IOPLUGIN_ERR_CHANGED);
        if (action == kClean) {
            EXPECT_EQ(result.r->second_action_result, KX_IOPLUGIN_ERR_CHANGED);
        }
        EXPECT_EQ(ReadFile(path), Infected() + "a line of the owner\n");
        EXPECT_TRUE(WithSuffix(tree.Folder(kHost), ".qtn").empty());
        EXPECT_TRUE(WithSuffix(tree.Folder(kHost), ".inf").empty());
        EXPECT_EQ(Names(dir), std::set<std::string>{"app.log"});
        EXPECT_TRUE(Names(tree.CleanTmp()).empty());
        quarantine_reset_state();
    }
}

/* The clean's copy in the working folder keeps a sparse file's holes as holes: a file of
 * 64 MiB with a few KiB of data costs the folder a few KiB, and its cleaned content comes
 * back whole. */
TEST_F(Actions, CleanCopyKeepsHoles)
{
    const std::string path = tree.Data("sparse.img");
    ASSERT_TRUE(WriteFile(path, Infected(), 0640));
    ASSERT_EQ(truncate(path.c_str(), (off_t)64 << 20), 0);
    KXIOPlugIn *am = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
    ASSERT_NE(am, nullptr);
    static std::string clean_tmp;
    static uint64_t copy_bytes;
    clean_tmp = tree.CleanTmp();
    copy_bytes = ~0ull;
    sctrl_qtn_step_hook = [](const char *step) {
        if (strcmp(step, "clean-replace") != 0)
            return;
        for (const std::string &n : Names(clean_tmp)) {
            struct stat st;
            if (stat((clean_tmp + "/" + n).c_str(), &st) == 0 && st.st_size == (off_t)64 << 20)
                copy_bytes = (uint64_t)st.st_blocks * 512u;
        }
    };
    Result result(kHost, path);
    result.r->scan_origin = 1;
    result.r->first_action = kClean;
    result.r->second_action = kDeny;
    EXPECT_EQ(sctrl_engine_take_action_local(am, engine, result.r), 0);
    sctrl_qtn_step_hook = nullptr;
    FreeAmscanIOPlugin(am);
    EXPECT_EQ(result.r->first_action_result, 0);
    EXPECT_LT(copy_bytes, 1u << 20) << "the copy wrote the holes (or was not seen)";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (off_t)64 << 20);
    EXPECT_LT((uint64_t)st.st_blocks * 512u, 1u << 20) << "the cleaned file lost its holes";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string head(Infected().size(), '\0');
    EXPECT_EQ(read(fd, &head[0], head.size()), (ssize_t)head.size());
    close(fd);
    EXPECT_EQ(head.find(kMarker), std::string::npos) << head;
    EXPECT_EQ(head.size(), Infected().size());
}

/* The clean action's folder, made at start: the daemon's alone, never through a link,
 * and emptied of clean copies a stopped daemon left. */
TEST_F(Actions, CleanFolderIsMadeAtStart)
{
    const std::string top = tree.Root() + "/am/telvex";
    ASSERT_EQ(rmdir(tree.CleanTmp().c_str()), 0);
    ASSERT_EQ(rmdir(top.c_str()), 0);
    ASSERT_EQ(sctrl_make_clean_folder(), 0);
    struct stat st;
    for (const std::string &f : {top, tree.CleanTmp()}) {
        ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u) << f;
        EXPECT_EQ(st.st_uid, geteuid());
    }
    /* An existing folder of a looser mode is tightened; a left clean copy goes, other
     * names stay. */
    ASSERT_EQ(chmod(tree.CleanTmp().c_str(), 0777), 0);
    ASSERT_TRUE(WriteFile(tree.CleanTmp() + "/clean_virus.AbC123", "left"));
    ASSERT_TRUE(WriteFile(tree.CleanTmp() + "/keep", "kept"));
    ASSERT_EQ(sctrl_make_clean_folder(), 0);
    ASSERT_EQ(stat(tree.CleanTmp().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(Names(tree.CleanTmp()), std::set<std::string>{"keep"});
    ASSERT_EQ(unlink((tree.CleanTmp() + "/keep").c_str()), 0);

    /* A link in the folder's place is refused and its target left alone; a clean then
     * fails with its own result (-98) and makes no copy there, though the link leads
     * to a "tmp" anyone may write in. */
    const std::string elsewhere = tree.Data("elsewhere");
    Tree::Mkdir(elsewhere);
    ASSERT_EQ(chmod(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(rmdir(tree.CleanTmp().c_str()), 0);
    ASSERT_EQ(rmdir(top.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), top.c_str()), 0);
    EXPECT_EQ(sctrl_make_clean_folder(), -1);
    EXPECT_TRUE(Names(elsewhere).empty());
    ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    Tree::Mkdir(elsewhere + "/tmp");
    ASSERT_EQ(chmod((elsewhere + "/tmp").c_str(), 0777), 0);
    for (int32_t origin : {0, 1}) {
        MemFile file;
        file.data = Infected();
        Result result(kGuest, "/g/f");
        result.r->scan_origin = origin;
        Take(file, result, kClean, kDeny);
        EXPECT_EQ(result.r->first_action_result, -98) << origin;
        EXPECT_EQ(file.data, Infected()) << origin;
        EXPECT_TRUE(Names(elsewhere + "/tmp").empty()) << origin;
    }
    ASSERT_EQ(unlink(top.c_str()), 0);
    ASSERT_EQ(sctrl_make_clean_folder(), 0);

    /* Another user's folder is refused the same way. */
    if (geteuid() == 0) {
        ASSERT_EQ(chown(tree.CleanTmp().c_str(), 65534, 65534), 0);
        MemFile file;
        file.data = Infected();
        Result result(kGuest, "/g/f");
        Take(file, result, kClean, kDeny);
        EXPECT_EQ(result.r->first_action_result, -98);
        EXPECT_TRUE(Names(tree.CleanTmp()).empty());
        ASSERT_EQ(chown(tree.CleanTmp().c_str(), 0, 0), 0);
    }
}

}  // namespace
