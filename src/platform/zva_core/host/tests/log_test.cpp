/* The agent log target, the trace switches and SQLite's set-up. */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "zv_wx_test_support.h"
#include "zv_test_support.h"
#include "zva_core/dom.h"
#include "zva_core/log2disk.h"
#include "zva_core/log_trace.h"
#include "zva_core/sqlite_database.h"

using namespace ZvaCore;

namespace {

/* Makes a CLog2Disk the active target for a scope. */
struct ActiveLog {
    // Makes the new log the active wx target and keeps the target it replaces.
    explicit ActiveLog(const std::string &path) : log(new CLog2Disk(path))
    {
        previous = wxLog::SetActiveTarget(log);
    }
    ~ActiveLog()
    {
        // The previous target goes back before the log is deleted, so wx never points at a deleted
        // target.
        wxLog::SetActiveTarget(previous);
        delete log;
    }
    CLog2Disk *log;
    wxLog *previous;
};

} // namespace

TEST(Log2Disk, OneLinePerMessageWithLevelAndStamp)
{
    ScratchDir scratch;
    std::string path = scratch / "log/agent.log";
    {
        ActiveLog active(path);
        // Current reports the CLog2Disk that is the active target, and nullptr once it is no
        // longer active.
        EXPECT_EQ(CLog2Disk::Current(), active.log);
        EXPECT_EQ(active.log->Path(), path);
        wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
        wxLogError("first %d", 1);
        wxLogWarning("second\nwith a break");
        // wxLogSysError appends the current errno, here ENOENT, as error 2 with its text.
        errno = ENOENT;
        wxLogSysError("Unable to delete %s", "/x");
        // LogTrace is called directly, and its line appears even though no tree enables Appl here.
        LogTrace("Appl", __FILE__, __LINE__, __func__, "traced %s", "text");
    }
    EXPECT_EQ(CLog2Disk::Current(), nullptr);
    std::string content = ReadFile(path);
    EXPECT_NE(content.find("] Error first 1\n"), std::string::npos) << content;
    // A message with a line break is written with the break as it is, not escaped as in the tree
    // dump.
    EXPECT_NE(content.find("] Warning second\nwith a break\n"), std::string::npos) << content;
    EXPECT_NE(content.find("] Error Unable to delete /x (error 2: No such file or directory)\n"), std::string::npos)
        << content;
    EXPECT_NE(content.find("] Trace [Appl] traced text\n"), std::string::npos) << content;
    std::string pid = ":" + std::to_string(getpid()) + ":";
    // The process id appears between colons.
    EXPECT_NE(content.find(pid), std::string::npos);
    /* "YYYY-MM-DD HH:MM:SS.mmm [" at the start of a line. */
    ASSERT_GT(content.size(), 25u);
    // Offsets 4, 19 and 24 are the date dash, the dot before the milliseconds, and the opening
    // bracket after a 23-character stamp and a space.
    EXPECT_EQ(content[4], '-');
    EXPECT_EQ(content[19], '.');
    EXPECT_EQ(content[24], '[');
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The log file is owner read-write, and the folder that had to be made for it is owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((scratch / "log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Log2Disk, DefaultFileIsUnderTheDataFolder)
{
    CLog2Disk log;
    EXPECT_EQ(log.Path(), "/var/opt/zv_agent/log/zv_agent.log");
    EXPECT_EQ(std::string(CLog2Disk::kDataFolder), "/var/opt/zv_agent");
}

TEST(Log2Disk, UnwritableFileFallsBackToStandardError)
{
    ScratchDir scratch;
    // A regular file where a folder should be makes the log path impossible to open.
    WriteFile(scratch / "file", "x");
    ::testing::internal::CaptureStderr();
    {
        ActiveLog active(scratch / "file/sub/agent.log");
        wxLogError("kept anyway");
        wxLogError("and again");
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open the agent log"), std::string::npos) << err;
    EXPECT_NE(err.find("Error kept anyway"), std::string::npos) << err;
    EXPECT_NE(err.find("Error and again"), std::string::npos) << err;
    // Searching from kept anyway finds no second notice, so the open failure is reported once
    // while every message still reaches standard error.
    EXPECT_EQ(err.find("cannot open the agent log", err.find("kept anyway")), std::string::npos)
        << "the failure is said once";
}

TEST(Log2Disk, LargeFileIsMovedAside)
{
    ScratchDir scratch;
    std::string path = scratch / "agent.log";
    // The file is ten bytes short of kMaxSize, so the next line goes over the limit.
    WriteFile(path, std::string(CLog2Disk::kMaxSize - 10, 'o'));
    {
        ActiveLog active(path);
        wxLogError("this line does not fit");
    }
    // The whole old file moves to .1 with its size unchanged, and the new line goes into a fresh
    // file.
    EXPECT_EQ(FileSize(path + ".1"), CLog2Disk::kMaxSize - 10);
    EXPECT_NE(ReadFile(path).find("this line does not fit"), std::string::npos);
}

TEST(LogTrace, ComponentsFromBothTraceLists)
{
    EXPECT_FALSE(LogTraceIsEnabled("Appl")); /* no settings tree */
    CDom *dom = CDom::New();
    EXPECT_FALSE(LogTraceIsEnabled("Appl"));
    // Entries are comma-separated, with spaces around them trimmed; app.trace and app.trace+ both
    // add components.
    dom->Set("app.trace", " Cmd , zva.Heartbeat");
    dom->Set("app.trace+", "Appl,Srvc");
    const struct {
        const char *component;
        bool enabled;
    } cases[] = {
        {"Appl", true},  {"Cmd", true},  {"zva.Heartbeat", true}, {"Srvc", true},
        {"App", false},  {"appl", false}, {"zva", false},         {"", false},
    };
    // Matching is exact and case-sensitive, so App, appl and zva are not enabled.
    for (const auto &c : cases)
        EXPECT_EQ(LogTraceIsEnabled(c.component), c.enabled) << c.component;
    EXPECT_FALSE(LogTraceIsEnabled(nullptr));
    // An asterisk enables every component.
    dom->Set("app.trace", "*");
    EXPECT_TRUE(LogTraceIsEnabled("anything"));

    /* A second root tree is not the process tree. */
    dom->Set("app.trace", "Cmd");
    CDom *other = CDom::New();
    other->Set("app.trace", "Other");
    // The switches come from dom, not from a root tree created later; once dom is released,
    // nothing is enabled.
    EXPECT_FALSE(LogTraceIsEnabled("Other"));
    other->Release();
    dom->Release();
    EXPECT_FALSE(LogTraceIsEnabled("Appl"));
}

TEST(LogTrace, MacroWritesOnlyEnabledComponents)
{
    CDom *dom = CDom::New();
    dom->Set("app.trace+", "Appl");
    WxLogCapture log;
    ZVA_TRACE("Appl", "Running chunk '%s'", "zv_agent");
    ZVA_TRACE("Cmd", "not written %d", 1);
    // The capture holds one line, the trace with a T prefix; the Cmd trace is not written because
    // only Appl is enabled.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"T Running chunk 'zv_agent'"});
    /* Long texts are not cut. */
    std::string big(3000, 'b');
    LogTrace("Appl", __FILE__, __LINE__, __func__, "%s", big.c_str());
    EXPECT_EQ(log.Lines().back(), "T " + big);
    dom->Release();
}

TEST(Sqlite, SettingsFromTheTree)
{
    WxLogCapture log;
    // With no settings nothing is applied, and SQLite still starts.
    EXPECT_TRUE(CSqliteDatabase::InitializeSQLite(nullptr));
    EXPECT_EQ(CSqliteDatabase::AppliedSettings(), 0);

    CDom *dom = CDom::New();
    dom->Set("sqlite.config.memstatus", static_cast<int64_t>(0));
    dom->Set("sqlite.config.lookaside.size", static_cast<int64_t>(128));
    dom->Set("sqlite.config.lookaside.count", static_cast<int64_t>(64));
    dom->Set("sqlite.config.mmap_size", static_cast<int64_t>(1 << 20));
    dom->Set("sqlite.config.threading", static_cast<int64_t>(2));
    EXPECT_TRUE(CSqliteDatabase::InitializeSQLite(dom));
    // memstatus, the lookaside pair, mmap_size and threading count as four settings.
    EXPECT_EQ(CSqliteDatabase::AppliedSettings(), 4);

    /* A database opens after the set-up. */
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    /* Values out of range are refused with a warning; the rest goes on. */
    dom->Set("sqlite.config.threading", static_cast<int64_t>(9));
    dom->Set("sqlite.config.memstatus", static_cast<int64_t>(5));
    dom->Remove("sqlite.config.lookaside.count");
    dom->Set("sqlite.config.mmap_size", static_cast<int64_t>(-1));
    EXPECT_TRUE(CSqliteDatabase::InitializeSQLite(dom));
    // Every value is refused or incomplete, so none is applied, yet the set-up still returns true.
    EXPECT_EQ(CSqliteDatabase::AppliedSettings(), 0);
    EXPECT_TRUE(log.Contains("SQLite refused sqlite.config.threading=9"));
    EXPECT_TRUE(log.Contains("SQLite refused sqlite.config.memstatus=5"));
    EXPECT_TRUE(log.Contains("SQLite lookaside needs both"));
    EXPECT_TRUE(log.Contains("SQLite refused sqlite.config.mmap_size=-1"));

    CSqliteDatabase::ShutdownSQLite();
    CSqliteDatabase::ShutdownSQLite(); /* twice is fine */
    dom->Release();
}
