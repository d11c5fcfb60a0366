/* Command line, option list, ini "main" lines, clamps and the debug-level mask. */
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kesp_test_support.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"
#include "kespcommon/kesp_states.h"
#include "zv_am_settings.h"
#include "zv_fuzz_parsers.h"

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { zv_reset_settings(); }
    void TearDown() override { zv_reset_settings(); }

    /* Parses "zv_am" + words; the usage text, if printed, lands in out. */
    ZvParseOutcome Parse(std::vector<std::string> words, std::string *out = nullptr)
    {
        std::vector<std::string> storage{"zv_am"};
        storage.insert(storage.end(), words.begin(), words.end());
        std::vector<char *> argv;
        for (std::string &w : storage)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        ZvParseOutcome outcome =
            zv_parse_command_line(static_cast<int>(storage.size()), argv.data(), options_);
        std::string text = ::testing::internal::GetCapturedStdout();
        if (out != nullptr)
            *out = text;
        return outcome;
    }

    ZvOptions options_;
};

TEST(DebugLevelMask, LevelsMapToTheirLowBits)
{
    struct {
        int level;
        int mask;
    } const cases[] = {
        {-3, 0}, {0, 0}, {1, 1}, {2, 3}, {3, 7}, {5, 31}, {7, 127}, {8, 255}, {9, 255}, {100, 255},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zv_debug_level_to_mask(c.level), c.mask) << "level " << c.level;
}

TEST_F(SettingsTest, UsageTextIsExact)
{
    std::string out;
    ASSERT_EQ(Parse({"-h"}, &out), ZV_PARSE_USAGE);
    const std::string expected =
        "Usage : kesp [-h] [-n] [-v debug_level] [-d workdir] [-g logdir] [-c log file count] "
        "[-M log file size]  [-m module_name] [-m module_name] ...\n"
        "Options(default)\n"
        "  -h              print help\n"
        "  -n              no daemon\n"
        "  -s              print stats\n"
        "  -v              debug level 0(off) ~ 8(verbose)\n"
        "  -d workdir      working directory(/var/opt/zv_agent/am/)\n"
        "  -g logdir\t\t  log directory\n"
        "  -c              log file count (5)\n"
        "  -M              log file size\t(10) MB\n"
        "  -q              log queue size (10000)\n"
        "  -F              enable FIPS mode.\n";
    EXPECT_EQ(out, expected);
}

TEST_F(SettingsTest, UnknownOptionsAndMissingArgumentsGiveTheUsage)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-x"}, {"-m", "mod"}, {"-v"}, {"-s"}, {"-n", "-o"}, {"-d"}, {"-f"},
    };
    for (const auto &words : cases) {
        zv_reset_settings();
        std::string out;
        EXPECT_EQ(Parse(words, &out), ZV_PARSE_USAGE) << words[0];
        EXPECT_EQ(out.rfind("Usage : kesp", 0), 0u) << words[0];
    }
}

/* Regression: a parse that stopped inside a cluster of options ("-xn" stops at x)
 * left getopt's position in that word, and a later parse (the tests parse many command
 * lines in one process) went on from it, through memory that may be gone. */
TEST_F(SettingsTest, EveryParseStartsAfresh)
{
    char program[] = "zv_am";
    char cluster[] = "-xn";
    char help[] = "-h";
    char *first[] = {program, cluster, nullptr};
    char *second[] = {program, help, nullptr};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(zv_parse_command_line(2, first, options_), ZV_PARSE_USAGE);
    EXPECT_EQ(zv_parse_command_line(2, second, options_), ZV_PARSE_USAGE);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(options_.daemon, 1) << "the n left over from the first command line was applied";
}

TEST_F(SettingsTest, OptionsApplyInOrder)
{
    ScratchDir logs;
    ASSERT_EQ(Parse({"-v", "7", "-v", "2", "-n", "-P", "0x1", "-L", "010", "-R", "-F", "-f",
                     "/tmp/some.ini", "-g", logs.Path()}),
              ZV_PARSE_RUN);
    EXPECT_EQ(g_zv_debug_level.load(), 2);
    EXPECT_EQ(kesp_log_mask, 3);
    EXPECT_EQ(options_.daemon, 0);
    EXPECT_EQ(options_.fips, 1);
    EXPECT_EQ(kesp_running_platform, 1);
    EXPECT_EQ(kesp_mem_limit, 8); /* base 0: octal */
    EXPECT_EQ(kesp_rthook_support, 1);
    EXPECT_EQ(kesp_ini_file, "/tmp/some.ini");
    ASSERT_NE(kesp_log_path, nullptr);
    EXPECT_STREQ(kesp_log_path, logs.Path().c_str());
    EXPECT_EQ(options_.work_dir, "/var/opt/zv_agent/am/");
}

TEST_F(SettingsTest, DefaultsWithoutOptions)
{
    ASSERT_EQ(Parse({}), ZV_PARSE_RUN);
    EXPECT_EQ(options_.daemon, 1);
    EXPECT_EQ(options_.fips, 0);
    EXPECT_EQ(g_zv_debug_level.load(), 5);
    EXPECT_EQ(kesp_log_mask, 31);
    EXPECT_EQ(g_zv_exit_timeout.load(), 5);
    EXPECT_EQ(kesp_ini_file, "/var/opt/zv_agent/am/zv_am.ini");
}

TEST_F(SettingsTest, ApplianceModeRaisesTheExitTimeout)
{
    ASSERT_EQ(Parse({"-V"}), ZV_PARSE_RUN);
    EXPECT_EQ(kesp_running_on_zvva, 1);
    EXPECT_EQ(g_zv_exit_timeout.load(), 20);
}

TEST_F(SettingsTest, LogLimitsAreClampedAndDefaulted)
{
    struct {
        std::vector<std::string> words;
        int file_count, file_mb, queue;
        const char *warning; /* substring of the expected warning, or null */
    } const cases[] = {
        {{"-c", "1"}, 2, 10, 10000, "too low or out of bounds"},
        {{"-c", "4294967295"}, 2, 10, 10000, "too low or out of bounds"},
        {{"-c", "5000"}, 1000, 10, 10000, "too high"},
        {{"-c", "7"}, 7, 10, 10000, nullptr},
        {{"-M", "0"}, 5, 1, 10000, "minimum log file MB"},
        {{"-M", "101"}, 5, 100, 10000, "maximum log file MB"},
        {{"-M", "0x20"}, 5, 32, 10000, nullptr},
        {{"-M", "junk"}, 5, 1, 10000, "minimum log file MB"},
        {{"-q", "0"}, 5, 10, 10000, nullptr},
        {{"-q", "junk"}, 5, 10, 10000, nullptr},
        {{"-q", "0x20"}, 5, 10, 10000, nullptr}, /* base 10: "0" */
        {{"-q", "250"}, 5, 10, 250, nullptr},
    };
    for (const auto &c : cases) {
        zv_reset_settings();
        LogCapture log;
        ASSERT_EQ(Parse(c.words), ZV_PARSE_RUN);
        std::string what = c.words[0] + " " + c.words[1];
        EXPECT_EQ(kesp_log_file_count, c.file_count) << what;
        EXPECT_EQ(kesp_log_file_MB, c.file_mb) << what;
        EXPECT_EQ(kesp_log_queue_size, c.queue) << what;
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.Contains("[zv_am/4] | kesp_log_file")) << what;
            EXPECT_TRUE(log.Contains(c.warning)) << what;
        } else {
            EXPECT_FALSE(log.Contains("kesp_log_file")) << what;
        }
    }
}

TEST_F(SettingsTest, WorkDirIsCreatedOrRefused)
{
    ScratchDir dir;
    std::string fresh = dir.Path() + "/new-work";
    ASSERT_EQ(Parse({"-d", fresh}), ZV_PARSE_RUN);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~CurrentUmask());
    EXPECT_EQ(options_.work_dir, fresh + "/");

    std::string out;
    const char *unwritable = "/proc/zv_am_no_such_dir";
    EXPECT_EQ(Parse({"-d", unwritable}, &out), ZV_PARSE_FAIL);
    EXPECT_EQ(out, std::string("fail to write directory ") + unwritable + ", exit.\n");
}

/* Regression: a -d naming a regular file passed the writability test, and the daemon
 * ran in the current folder and wrote its files there; a -g folder that was missing
 * took the log nowhere. Both are folders the daemon writes into: made when missing
 * (-g relative to the working folder, where the log is opened), refused when they are
 * no folder. */
TEST_F(SettingsTest, FoldersThatAreNoFoldersAreRefused)
{
    ScratchDir dir;
    const std::string file = dir.Write("plain", "keep");
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(work + "/in-work", "keep"));
    const struct {
        std::vector<std::string> words;
        const char *refused; /* the folder named in the refusal; null: taken */
        std::string made;    /* the folder that must exist afterwards */
    } cases[] = {
        {{"-d", file}, "plain", ""},
        {{"-d", file + "/sub"}, "plain/sub", ""},
        {{"-g", file}, "plain", ""},
        {{"-g", file + "/sub"}, "plain/sub", ""},
        {{"-g", dir / "logs"}, nullptr, dir / "logs"},
        {{"-g", "rel-logs", "-d", work}, nullptr, work + "/rel-logs"},
        {{"-d", work, "-g", "in-work"}, "in-work", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[1]);
        zv_reset_settings();
        std::string out;
        ZvParseOutcome outcome = Parse(c.words, &out);
        if (c.refused != nullptr) {
            EXPECT_EQ(outcome, ZV_PARSE_FAIL);
            EXPECT_NE(out.find("fail to write directory "), std::string::npos) << out;
            EXPECT_NE(out.find(std::string(c.refused) + ", exit.\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(outcome, ZV_PARSE_RUN) << out;
            EXPECT_EQ(out, "");
            struct stat st;
            ASSERT_EQ(stat(c.made.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
    }
    EXPECT_EQ(ReadFile(file), "keep");
    EXPECT_FALSE(FileExists(dir / "rel-logs")) << "a relative -g is taken in the working folder";

    /* The working folder as the start finds it, the default one included (not made). */
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zv_work_dir_usable(work));
    EXPECT_FALSE(zv_work_dir_usable(file));
    EXPECT_FALSE(zv_work_dir_usable(dir / "missing"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "fail to write directory " + file + ", exit.\nfail to write directory " + (dir / "missing") +
                  ", exit.\n");
    EXPECT_FALSE(FileExists(dir / "missing"));
}

/* Regression: a working folder that another user can change was taken, and the pid
 * file, the state file, the log and the channel's socket were made where that user could
 * replace or rename them under root. Such a folder (another user's; one group or others
 * may write without the sticky bit; one with a folder on its way another user can rename,
 * as the restore judges its way; a symbolic link on the way) is refused before it is
 * made or written into, with a line that names it and says why; the start's own check
 * (the default folder's too) says the same. */
TEST_F(SettingsTest, WorkDirAnotherUserCanChangeIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "folders of another user need root";
    ScratchDir scratch;
    char *real = realpath(scratch.Path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string top = real;
    free(real);
    const uid_t other = 4242;
    auto make = [&](const std::string &name, mode_t mode, uid_t uid) {
        const std::string path = top + "/" + name;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
        ASSERT_EQ(chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path;
    };
    make("theirs", 0755, other);
    make("open", 0777, 0);
    make("group", 0775, 0);
    make("sticky", 01777, 0);
    make("mine", 0755, 0);
    make("theirs-home", 0755, other);
    make("theirs-home/mine", 0755, 0);
    make("open-home", 0777, 0);
    make("open-home/mine", 0755, 0);
    make("sticky/mine", 0755, 0);
    make("sticky/theirs", 0755, other);
    ASSERT_EQ(symlink((top + "/sticky/mine").c_str(), (top + "/link").c_str()), 0);

    const std::string opened = " may be written by group or others without the sticky bit";
    const struct {
        std::string folder;
        std::string why; /* empty: taken */
        bool made;       /* missing before: made when taken */
    } cases[] = {
        {top + "/theirs", top + "/theirs belongs to uid 4242", false},
        {top + "/open", top + "/open" + opened + " (uid 0, mode 0777)", false},
        {top + "/group/", top + "/group" + opened + " (uid 0, mode 0775)", false},
        {top + "/theirs-home/mine",
         "folder " + top + "/theirs-home/mine can be renamed by another user in " + top +
             "/theirs-home (uid 4242, mode 0755)",
         false},
        {top + "/open-home/mine",
         "folder " + top + "/open-home/mine can be renamed by another user in " + top +
             "/open-home (uid 0, mode 0777)",
         false},
        {top + "/sticky/theirs", top + "/sticky/theirs belongs to uid 4242", false},
        {top + "/theirs-home/new", top + "/theirs-home belongs to uid 4242", false},
        {top + "/open-home/new", top + "/open-home" + opened + " (uid 0, mode 0777)", false},
        {top + "/link", top + "/link is a symbolic link", false},
        {top + "/link/new", top + "/link on its way is a symbolic link", false},
        {top + "/link/../mine",
         top + "/link/../mine leads through a symbolic link to another folder than " + top +
             "/mine",
         false},
        {top + "/mine", "", false},
        {top + "/./mine/", "", false},
        {top + "/sticky", "", false},
        {top + "/sticky/mine", "", false},
        {top + "/sticky/new", "", true},
        {top + "/mine/new", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        zv_reset_settings();
        struct stat before;
        const bool was_there = lstat(c.folder.c_str(), &before) == 0;
        std::string out;
        ::testing::internal::CaptureStderr();
        const ZvParseOutcome outcome = Parse({"-d", c.folder}, &out);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (!c.why.empty()) {
            EXPECT_EQ(outcome, ZV_PARSE_FAIL);
            EXPECT_EQ(err, "zv_am: not started: the working folder " + c.folder +
                               " can be changed by a user other than root: " + c.why + "\n");
            EXPECT_EQ(out, "");
            EXPECT_EQ(lstat(c.folder.c_str(), &before) == 0, was_there) << "a folder was made";
            if (was_there) {
                /* The start's own check, which judges the default folder too. */
                ::testing::internal::CaptureStderr();
                EXPECT_FALSE(zv_work_dir_usable(c.folder));
                EXPECT_EQ(::testing::internal::GetCapturedStderr(), err);
            }
        } else {
            EXPECT_EQ(outcome, ZV_PARSE_RUN) << out << err;
            EXPECT_EQ(err, "");
            EXPECT_EQ(was_there, !c.made);
            ::testing::internal::CaptureStderr();
            EXPECT_TRUE(zv_work_dir_usable(options_.work_dir));
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        }
    }
}

/* Regression: -d moved only what the worker opened in its current folder; the state
 * file, the pid file, the ini file and the monitor's log stayed in the default folder
 * (a start without that folder failed, and -n -d opened its state file there). Every
 * file of the working folder follows -d, from the option on; -f names the ini file
 * whatever its place; a relative folder is taken where the program started. */
TEST_F(SettingsTest, WorkDirMovesEveryFileOfTheWorkingFolder)
{
    ScratchDir dir;
    const std::string work = dir / "work";
    const std::string other = dir / "other";
    KESPPrefix *prefix = KESPPrefix::GetInstance();
    const struct {
        std::vector<std::string> words;
        std::string folder; /* the working folder then, with its "/" */
        std::string ini;
    } cases[] = {
        {{"-n"}, "/var/opt/zv_agent/am/", "/var/opt/zv_agent/am/zv_am.ini"},
        {{"-d", work}, work + "/", work + "/zv_am.ini"},
        {{"-d", work + "/"}, work + "/", work + "/zv_am.ini"},
        {{"-d", work, "-d", other}, other + "/", other + "/zv_am.ini"},
        {{"-f", "mine.ini", "-d", work}, work + "/", "mine.ini"},
        {{"-d", work, "-f", "/etc/mine.ini"}, work + "/", "/etc/mine.ini"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.back());
        zv_reset_settings();
        ASSERT_EQ(Parse(c.words), ZV_PARSE_RUN);
        EXPECT_EQ(options_.work_dir, c.folder);
        EXPECT_EQ(prefix->GetWorkDir(), c.folder);
        EXPECT_EQ(prefix->GetPidFile(), c.folder + "zv_am.pid");
        EXPECT_EQ(prefix->GetUnixSHMPath(), c.folder + "zv_am.shm");
        EXPECT_EQ(prefix->GetConfigIni(), c.folder + "zv_am.ini");
        EXPECT_EQ(prefix->GetAgentVersionFilePath(), c.folder + "zv_agent.version");
        EXPECT_EQ(prefix->GetProcExceptWildcardIni(), c.folder + "proc_exception_wildcard.ini");
        EXPECT_EQ(prefix->GetReputationSettingsFile(), c.folder + "varnis.ini");
        EXPECT_EQ(prefix->GetLogFile(nullptr), c.folder + "zv_am.log");
        EXPECT_EQ(kesp_ini_file, c.ini);
    }

    /* A relative folder: taken in the current folder, kept absolute after a chdir. */
    char *cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    zv_reset_settings();
    ZvParseOutcome outcome = Parse({"-d", "rel"});
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    ASSERT_EQ(outcome, ZV_PARSE_RUN);
    EXPECT_EQ(options_.work_dir, dir / "rel/");
    EXPECT_EQ(prefix->GetPidFile(), dir / "rel/zv_am.pid");

    /* The reset (and so the next start) is back on the default folder. */
    zv_reset_settings();
    EXPECT_EQ(prefix->GetWorkDir(), "/var/opt/zv_agent/am/");
    EXPECT_EQ(prefix->GetUnixSHMPath(), "/var/opt/zv_agent/am/zv_am.shm");
}

/* Regression: -s read the default folder's state file whatever -d said before it, made
 * one when there was none, printed zero counters and said "successfully" with exit
 * status 0 where it could not read one. It reads the state file of the working folder
 * as set so far, never makes or changes one, and says on standard error that there are
 * no states to print, and why, with exit status 1. */
TEST_F(SettingsTest, StatesOptionReadsTheWorkingFolderOnly)
{
    ScratchDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::string shm = work + "/zv_am.shm";
    KESP_LOG_MASK_SET(0); /* the tool prints whatever the mask says */

    /* A state file of a daemon: restart reason 3 once, reason pending 3. */
    std::string block(KESP_STATES_FILE_SIZE, '\0');
    const uint32_t reason = 3, count = 1;
    memcpy(&block[offsetof(kesp_states_block, restart_reason)], &reason, 4);
    memcpy(&block[offsetof(kesp_states_block, restart_count[2])], &count, 4);

    const struct {
        const char *what;
        const char *content; /* null: no file; "block": the block above */
        bool printed;
        const char *said;    /* on standard error */
    } cases[] = {
        {"no state file", nullptr, false,
         "zv_am: no states to print: no zv_am daemon has run on the working folder "},
        {"a short file", "short", false, "it holds 5 bytes, a state file 164"},
        {"a daemon's states", "block", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zv_reset_settings();
        KESP_LOG_MASK_SET(0);
        unlink(shm.c_str());
        if (c.content != nullptr) {
            ASSERT_TRUE(WriteFile(shm, strcmp(c.content, "block") == 0 ? block : c.content, 0600));
        }
        const std::string before = ReadFile(shm);
        std::string out;
        ::testing::internal::CaptureStderr();
        ZvParseOutcome outcome = Parse({"-d", work, "-s", "x", "-d", dir / "later"}, &out);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome, c.printed ? ZV_PARSE_STATS : ZV_PARSE_FAIL) << out << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(FileExists(shm), c.content != nullptr) << "a state file was made";
        EXPECT_EQ(ReadFile(shm), before) << "the state file was written";
        EXPECT_FALSE(FileExists(dir / "later")) << "a -d after -s was taken";
        if (c.printed) {
            EXPECT_EQ(err, "");
            EXPECT_NE(out.find("Init shared memory successfully\n"), std::string::npos) << out;
            EXPECT_NE(out.find("Restart reason (3) count:\n"), std::string::npos) << out;
            EXPECT_NE(out.find("\tChange thread pool mode: 1\n"), std::string::npos) << out;
            EXPECT_NE(out.find("Deinit shared memory successfully\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("successfully"), std::string::npos) << out;
            EXPECT_NE(err.find(shm), std::string::npos) << "the state file is not named: " << err;
        }
    }
}

TEST_F(SettingsTest, OptionListAppliesKnownKeysUntilABrokenPiece)
{
    struct {
        const char *list;
        int applied;
        int max_event;
        int level;
    } const cases[] = {
        {"kesp_max_event=10", 1, 10, 5},
        {"unknown_key=4,,kesp_max_event=10", 1, 10, 5},
        {"debug_level=3,broken,kesp_max_event=10", 1, 5000, 3},
        {"debug_level=3,=7,kesp_max_event=10", 1, 5000, 3},
        {"debug_level=3,kesp_max_event=,kesp_max_event=10", 1, 5000, 3},
        {"kesp_max_event=0x10=99", 1, 16, 5}, /* the value ends at the next "=" */
        {"kesp_max_event=junk", 1, 0, 5},
        {",,,", 0, 5000, 5},
        {"", 0, 5000, 5},
    };
    for (const auto &c : cases) {
        zv_reset_settings();
        EXPECT_EQ(zv_apply_option_list(c.list), c.applied) << c.list;
        EXPECT_EQ(kesp_max_event, c.max_event) << c.list;
        EXPECT_EQ(g_zv_debug_level.load(), c.level) << c.list;
    }
}

TEST_F(SettingsTest, OptionListSetsEveryKey)
{
    zv_apply_option_list(
        "debug_level=9,kesp_mem_limit=1024,kesp_max_event=77,kesp_log_file_count=9,"
        "kesp_log_file_MB=0x20,kesp_thread_pool_mode=2,kesp_sync_process_tp_cnt=3,"
        "kesp_sync_file_tp_cnt=4,kesp_async_common_tp_cnt=6,kesp_exit_timeout=0");
    EXPECT_EQ(g_zv_debug_level.load(), 9);
    EXPECT_EQ(kesp_log_mask, 255);
    EXPECT_EQ(kesp_mem_limit, 1024);
    EXPECT_EQ(kesp_max_event, 77);
    EXPECT_EQ(kesp_log_file_count, 9);
    EXPECT_EQ(kesp_log_file_MB, 32);
    EXPECT_EQ(kesp_thread_pool_mode_ini, 2);
    EXPECT_EQ(kesp_sync_process_tp_cnt, 3);
    EXPECT_EQ(kesp_sync_file_tp_cnt, 4);
    EXPECT_EQ(kesp_async_common_tp_cnt, 6);
    EXPECT_EQ(g_zv_exit_timeout.load(), 0);

    zv_apply_option_list("kesp_thread_pool_mode=7");
    EXPECT_EQ(kesp_thread_pool_mode_ini, 0); /* not a valid mode */
    zv_apply_option_list("kesp_log_file_count=4294967295,kesp_log_file_MB=101");
    EXPECT_EQ(kesp_log_file_count, 2);
    EXPECT_EQ(kesp_log_file_MB, 100);
}

TEST_F(SettingsTest, OptionListLooksAtItsFirst511Characters)
{
    const std::string tail = "kesp_max_event=12345";
    std::string list;
    while (list.size() + 8 < kZvOptionListMax - 17)
        list += "other=1,";
    list.append(kZvOptionListMax - 17 - list.size(), ',');
    list += tail; /* only "kesp_max_event=12" lies inside the window */
    ASSERT_GT(list.size(), kZvOptionListMax);
    zv_apply_option_list(list.c_str());
    EXPECT_EQ(kesp_max_event, 12);
}

TEST_F(SettingsTest, IniMainLinesApplyInFileOrder)
{
    ScratchDir dir;
    std::string ini = dir.Write("zv_am.ini",
                                "/opt/zv_agent/lib/libkesp_x.so=a=1,b=2\n"
                                "main=debug_level=3,kesp_max_event=10\n"
                                "mainly=kesp_max_event=99\n"
                                " main=kesp_max_event=98\n"
                                "main=\n"
                                "main=kesp_max_event=20,kesp_log_file_count=1\n");
    ASSERT_EQ(Parse({"-v", "7", "-f", ini}), ZV_PARSE_RUN);
    EXPECT_EQ(zv_read_ini_main(kesp_ini_file.c_str()), 2);
    EXPECT_EQ(g_zv_debug_level.load(), 3); /* the ini line wins over -v */
    EXPECT_EQ(kesp_log_mask, 7);
    EXPECT_EQ(kesp_max_event, 20);
    EXPECT_EQ(kesp_log_file_count, 2);
}

/* A value that is not a number is applied as strtoul reads it, with a warning that
 * names the key and the value (without the ini line's own line end); numbers in any of
 * strtoul's forms, blanks around them, and unknown keys give none. */
TEST_F(SettingsTest, IniValuesThatAreNoNumbersAreNamedInAWarning)
{
    struct {
        const char *line;
        const char *warning; /* nullptr: no warning */
        int level;
        int max_event;
    } const cases[] = {
        {"main=debug_level=verbose\n", "Option debug_level=verbose is not a number: taken as 0", 0, 5000},
        {"main=kesp_max_event=12abc\r\n", "Option kesp_max_event=12abc is not a number: taken as 12", 5, 12},
        {"main=debug_level= \n", "Option debug_level= is not a number: taken as 0", 0, 5000},
        {"main=kesp_max_event=0x20\n", nullptr, 5, 32},
        {"main=kesp_max_event=010 \n", nullptr, 5, 8},
        {"main=debug_level=-1\n", nullptr, -1, 5000},
        {"main=unknown_key=soon\n", nullptr, 5, 5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        zv_reset_settings();
        ScratchDir dir;
        std::string ini = dir.Write("zv_am.ini", c.line);
        LogCapture log;
        EXPECT_EQ(zv_read_ini_main(ini.c_str()), 1);
        EXPECT_EQ(g_zv_debug_level.load(), c.level);
        EXPECT_EQ(kesp_max_event, c.max_event);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.Contains(std::string("[zv_am/4] | ") + c.warning + " | ")) << c.warning;
        } else {
            EXPECT_FALSE(log.Contains("is not a number"));
        }
    }
}

/* The worker reads the ini file before its log pipeline runs, so a warning about a
 * setting then reaches only standard error; it is logged again once the pipeline
 * runs, and a warning after that is logged once. */
TEST_F(SettingsTest, SettingWarningsBeforeTheLogPipelineAreLoggedAgain)
{
    zv_reset_settings();
    {
        LogCapture early;
        zv_apply_option_list("kesp_log_file_MB=big,kesp_log_file_count=1");
        EXPECT_EQ(early.Count("Option kesp_log_file_MB=big is not a number"), 1u);
        EXPECT_EQ(early.Count("kesp_log_file_MB set too low or out of bounds"), 1u);
        EXPECT_EQ(early.Count("kesp_log_file_count set too low or out of bounds"), 1u);
    }
    LogCapture log;
    zv_log_held_setting_warnings();
    EXPECT_EQ(log.Count("[zv_am/4] | Option kesp_log_file_MB=big is not a number: taken as 0"), 1u);
    EXPECT_EQ(log.Count("kesp_log_file_MB set too low or out of bounds"), 1u);
    EXPECT_EQ(log.Count("kesp_log_file_count set too low or out of bounds"), 1u);
    zv_apply_option_list("debug_level=loud");
    zv_log_held_setting_warnings();
    EXPECT_EQ(log.Count("Option debug_level=loud is not a number"), 1u);
}

TEST_F(SettingsTest, MissingIniFileIsReportedAndIgnored)
{
    ScratchDir dir;
    std::string path = dir.Path() + "/missing.ini";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zv_read_ini_main(path.c_str()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "fopen(" + path + ") failed\n");
    EXPECT_EQ(kesp_max_event, 5000);
}

}  // namespace

/* Every committed input of the small-parser fuzz target goes through its check. */
TEST(ParsersFuzzCorpus, ReplaysEveryCommittedInput)
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(ZV_FUZZ_CORPUS_DIR)) {
        std::string data = ReadFile(entry.path().string());
        EXPECT_EQ(zv_fuzz_parsers(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0)
            << entry.path();
        count++;
    }
    EXPECT_GE(count, 5);
    zv_reset_settings();
}
