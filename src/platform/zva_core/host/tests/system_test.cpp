/* System services: unzip (and its refusals), execute, pid files, owner-only
 * permissions, the crash handler, the clock and the profiler hooks. */
#include <dirent.h>
#include <time.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "fs_util.h"
#include "zv_wx_test_support.h"
#include "zip_util.h"
#include "zv_test_support.h"
#include "zv_zip_writer.h"
#include "zva_core/profiler.h"
#include "zva_core/system.h"

using namespace ZvaCore;

namespace {

/* Records the callbacks and answers from a table (default: extract). */
struct Recorder {
    // Parallel lists with one item per entry callback, in archive order: the raw entry name, the
    // path it maps to under the target, and its size.
    std::vector<std::string> names;
    std::vector<std::string> paths;
    std::vector<uint64_t> sizes;
    // Counts the calls made with no entry. Unzip makes that call once, with the target root, after
    // its checking pass and before any entry. onNull is the answer to it, and false stops the
    // whole run.
    int nullCalls = 0;
    // Keyed by the raw entry name, not the normalized one. A name missing from the table is
    // answered true, so it is extracted.
    std::map<std::string, bool> answers;
    bool onNull = true;

    static bool Callback(void *user, const UnzipEntry *entry, const std::string &path)
    {
        Recorder *r = static_cast<Recorder *>(user);
        if (entry == nullptr) {
            r->nullCalls++;
            return r->onNull;
        }
        r->names.push_back(entry->name);
        r->paths.push_back(path);
        r->sizes.push_back(entry->size);
        auto it = r->answers.find(entry->name);
        return it == r->answers.end() ? true : it->second;
    }
};

/* The names in a folder, hidden ones too, sorted, one a line. */
std::string ListDir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return "<none>";
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &n : names)
        out += n + "\n";
    return out;
}

// lstat, so a link reports its own mode, not its target's. 0 on failure makes any mode check on a
// missing path fail.
mode_t ModeOf(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode;
}

} // namespace

TEST(Unzip, ExtractsWhatTheCallbackAccepts)
{
    ScratchDir scratch;
    std::string zip = scratch / "Agent-am-linux.zvp";
    // The entries cover these cases: a folder entry, a file with mode 0755, a file with no mode
    // recorded, a name with "." and an empty component, a set-user-id bit, and an entry the
    // callback turns down.
    ASSERT_TRUE(WriteZip(zip, {{"bin/", ""},
                               {"bin/tool", "#!/bin/sh\n", S_IFREG | 0755},
                               {"lib/libx.so", std::string(100000, 'x')},
                               {"./docs//readme.txt", "hello", S_IFREG | 04644},
                               {"skip.txt", "no"}}));
    std::string target = scratch / "opt";
    Recorder r;
    r.answers["skip.txt"] = false;
    // The trailing slash is stripped by Unzip before paths are built, so the expected paths have
    // no double slash.
    ASSERT_TRUE(Unzip(zip, target + "/", Recorder::Callback, &r));
    EXPECT_EQ(r.nullCalls, 1);
    EXPECT_EQ(r.names, (std::vector<std::string>{"bin/", "bin/tool", "lib/libx.so", "./docs//readme.txt", "skip.txt"}));
    // "bin/" maps to target/bin and "./docs//readme.txt" to target/docs/readme.txt. The callback
    // sees both forms of each name.
    EXPECT_EQ(r.paths, (std::vector<std::string>{target + "/bin", target + "/bin/tool", target + "/lib/libx.so",
                                                 target + "/docs/readme.txt", target + "/skip.txt"}));
    EXPECT_EQ(r.sizes[2], 100000u);
    EXPECT_EQ(ReadFile(target + "/bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(ModeOf(target + "/bin/tool") & 07777, 0755u);
    EXPECT_EQ(FileSize(target + "/lib/libx.so"), 100000u);
    // With mode 0 in the archive, ExtractFile falls back to 0644. The 04644 entry is masked with
    // 0777, which drops the set-id bit.
    EXPECT_EQ(ModeOf(target + "/lib/libx.so") & 07777, 0644u); /* none recorded */
    EXPECT_EQ(ModeOf(target + "/docs/readme.txt") & 07777, 0644u); /* no set-id bit */
    EXPECT_FALSE(FileExists(target + "/skip.txt"));

    /* Extracting again replaces the files; no temporary file stays behind. */
    ASSERT_TRUE(Unzip(zip, target, Recorder::Callback, &r));
    EXPECT_EQ(ReadFile(target + "/docs/readme.txt"), "hello");
    EXPECT_EQ(ListDir(target + "/docs"), "readme.txt\n");
    EXPECT_EQ(ListDir(target + "/lib"), "libx.so\n");
}

TEST(Unzip, HostileArchivesAreRefusedWhole)
{
    struct Case {
        const char *what;
        ZipItem bad;
    };
    // The first five names fail NormalizeEntryName. The other three fail CheckEntries' link, kind
    // and encryption tests.
    const Case cases[] = {
        {"parent folder", {"../escape.txt", "x"}},
        {"parent inside", {"a/../../escape.txt", "x"}},
        {"absolute", {"/tmp/escape.txt", "x"}},
        {"backslash", {"..\\escape.txt", "x"}},
        {"only dots", {"./.", "x"}},
        {"link", {"lib/link", "/etc/passwd", S_IFLNK | 0777}},
        {"fifo", {"fifo", "", S_IFIFO | 0644}},
        {"encrypted", {"secret.txt", "secret", 0, "pw"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        std::string zip = scratch / "hostile.zvp";
        /* The good entry comes first: nothing at all may be written or called back. */
        ASSERT_TRUE(WriteZip(zip, {{"good.txt", "fine"}, c.bad}));
        Recorder r;
        WxLogCapture log;
        // CheckEntries runs over all entries before the null callback. So a refusal means no
        // callback at all, and no folder under the target.
        EXPECT_FALSE(Unzip(zip, scratch / "target", Recorder::Callback, &r));
        EXPECT_EQ(r.nullCalls, 0);
        EXPECT_TRUE(r.names.empty());
        EXPECT_FALSE(FileExists(scratch / "target"));
        EXPECT_FALSE(FileExists(scratch / "escape.txt"));
        // Every refusal from the checking pass is logged as "Unzip '<archive>' refused: <why>".
        EXPECT_TRUE(log.Contains("refused")) << c.what;
    }
}

TEST(Unzip, UnreadableOrDamagedArchives)
{
    ScratchDir scratch;
    Recorder r;
    WxLogCapture log;
    // A missing file and a garbage file both fail to open as an archive, giving the same message
    // twice.
    EXPECT_FALSE(Unzip(scratch / "missing.zvp", scratch / "t", Recorder::Callback, &r));
    WriteFile(scratch / "text.zvp", "PK but not really");
    EXPECT_FALSE(Unzip(scratch / "text.zvp", scratch / "t", Recorder::Callback, &r));
    EXPECT_EQ(log.Count("not a readable zip archive"), 2u);

    ASSERT_TRUE(WriteZip(scratch / "crc.zvp", {{"f.txt", "some content", 0, "", true}}));
    // The CRC is checked when unzCloseCurrentFile runs after the last read. ExtractFile then
    // unlinks its temporary file, so f.txt never appears.
    ASSERT_TRUE(CorruptFirstEntryData(scratch / "crc.zvp"));
    EXPECT_FALSE(Unzip(scratch / "crc.zvp", scratch / "t", Recorder::Callback, &r));
    EXPECT_TRUE(log.Contains("CRC mismatch"));
    EXPECT_FALSE(FileExists(scratch / "t/f.txt"));

    /* No callback, no target: refused. */
    ASSERT_TRUE(WriteZip(scratch / "ok.zvp", {{"f.txt", "x"}}));
    // Both refusals happen before the archive is opened.
    EXPECT_FALSE(Unzip(scratch / "ok.zvp", scratch / "t", nullptr, nullptr));
    EXPECT_FALSE(Unzip(scratch / "ok.zvp", "", Recorder::Callback, &r));
    /* The first call (no entry) can stop the whole run. */
    Recorder stop;
    stop.onNull = false;
    EXPECT_FALSE(Unzip(scratch / "ok.zvp", scratch / "t", Recorder::Callback, &stop));
    EXPECT_TRUE(stop.names.empty());
}

TEST(Unzip, CallbackThatOnlyDeletesExtractsNothing)
{
    /* The removal of a plug-in: the callback deletes the file at the path, answers false. */
    ScratchDir scratch;
    ASSERT_EQ(mkdir((scratch / "opt").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((scratch / "opt/bin").c_str(), 0700), 0);
    WriteFile(scratch / "opt/bin/tool", "old");
    WriteFile(scratch / "opt/keep", "keep");
    ASSERT_TRUE(WriteZip(scratch / "Agent-am.zvu", {{"bin/tool", "new"}, {"other", "o"}}));
    // Deletes whatever sits at each entry's path and answers false, so nothing is extracted. It
    // answers true only to the no-entry call, so the run goes on to the entries.
    auto remove = [](void *, const UnzipEntry *entry, const std::string &path) -> bool {
        if (entry != nullptr)
            unlink(path.c_str());
        return entry == nullptr;
    };
    // Turning every entry down is still a success. The unlink of the missing "other" fails
    // quietly, and files absent from the archive are left alone.
    EXPECT_TRUE(Unzip(scratch / "Agent-am.zvu", scratch / "opt", remove, nullptr));
    EXPECT_FALSE(FileExists(scratch / "opt/bin/tool"));
    EXPECT_FALSE(FileExists(scratch / "opt/other"));
    EXPECT_TRUE(FileExists(scratch / "opt/keep"));
}

TEST(EntryNames, Normalized)
{
    const struct {
        const char *name;
        const char *relative; /* null: refused */
    } cases[] = {
        {"a.txt", "a.txt"},      {"dir/", "dir"},         {"./a//b/./c", "a/b/c"},
        {"a/..b/c..", "a/..b/c.."}, {"...", "..."},       {"", nullptr},
        {"/a", nullptr},         {"..", nullptr},         {"a/../b", nullptr},
        {"a/..", nullptr},       {"a\\b", nullptr},       {"./", nullptr},
    };
    for (const auto &c : cases) {
        std::string rel;
        const char *reason = nullptr;
        bool ok = NormalizeEntryName(c.name, rel, reason);
        EXPECT_EQ(ok, c.relative != nullptr) << c.name;
        if (ok) {
            EXPECT_EQ(rel, c.relative) << c.name;
        } else {
            // A refused name always comes with a reason, which Unzip places after the entry name
            // in its log.
            EXPECT_NE(reason, nullptr) << c.name;
        }
    }
}

TEST(Execute, RunsWithoutAShell)
{
    std::string out, err;
    int code = -5;
    // The list form passes each argument to the program unchanged. "$HOME" and "a b" reach echo as
    // written.
    EXPECT_TRUE(Execute("/bin/echo", std::vector<std::string>{"stopmod", "$HOME", "a b"}, out, code, err));
    EXPECT_EQ(out, "stopmod $HOME a b\n"); /* no expansion, no splitting */
    EXPECT_EQ(code, 0);
    // The string form splits on runs of whitespace and drops leading and trailing blanks, giving
    // two arguments.
    EXPECT_TRUE(Execute("/bin/echo", "  stopmod   now ", out, code, err));
    EXPECT_EQ(out, "stopmod now\n");

    // A non-zero exit returns false and leaves the status in code. The child's standard error ends
    // up in out, while err gets a description.
    EXPECT_FALSE(Execute("/bin/sh", std::vector<std::string>{"-c", "echo to-err >&2; exit 3"}, out, code, err));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(out, "to-err\n");
    EXPECT_NE(err.find("exited with status 3"), std::string::npos) << err;

    // Death by signal sets code to -1 and names the signal in err.
    EXPECT_FALSE(Execute("/bin/sh", std::vector<std::string>{"-c", "kill -9 $$"}, out, code, err));
    EXPECT_EQ(code, -1);
    EXPECT_NE(err.find("signal 9"), std::string::npos) << err;

    EXPECT_FALSE(Execute("/no/such/SunOS.init", "stopmod", out, code, err));
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    // A bare program name is not looked up on PATH, so it fails like a missing file.
    EXPECT_FALSE(Execute("echo", "x", out, code, err)); /* no PATH look-up */
    EXPECT_FALSE(Execute("", "x", out, code, err));
}

TEST(Execute, OutputIsCappedButDrained)
{
    std::string out, err;
    int code = -1;
    // 3,000,000 bytes are written. out stops at kExecuteMaxOutput, but the true result shows the
    // child wrote everything and exited with status 0, so reading went on past the cap.
    EXPECT_TRUE(Execute("/bin/sh", std::vector<std::string>{"-c", "head -c 3000000 /dev/zero"}, out, code, err));
    EXPECT_EQ(out.size(), kExecuteMaxOutput);
}

TEST(PidFile, ReadAndWrite)
{
    ScratchDir scratch;
    std::string pidfile = scratch / "zv_agent.pid";
    // A missing file reads as 0, the same as any unusable content.
    EXPECT_EQ(ReadPidFile(pidfile), 0);
    ASSERT_TRUE(WritePidFile(pidfile));
    EXPECT_EQ(ReadPidFile(pidfile), getpid());
    EXPECT_EQ(ReadFile(pidfile), std::to_string(getpid()) + "\n");
    // Created as 0644 and filtered by the umask in force.
    EXPECT_EQ(ModeOf(pidfile) & 0777, 0644u & ~CurrentUmask());

    const struct {
        const char *text;
        pid_t pid;
    } cases[] = {
        {"123", 123},   {"123\n", 123},        {"42 \r\n", 42},     {"", 0},
        {"\n", 0},      {"abc", 0},             {"12a", 0},          {"-5", 0},
        {" 5", 0},      {"0", 0},               {"2147483647", 2147483647},
        {"2147483648", 0}, {"99999999999999999999", 0}, {"1 2", 0},
    };
    for (const auto &c : cases) {
        WriteFile(pidfile, c.text);
        EXPECT_EQ(ReadPidFile(pidfile), c.pid) << '"' << c.text << '"';
    }
    // One hundred digits, so it is refused by length, whatever the value.
    WriteFile(pidfile, std::string(100, '1')); /* longer than any pid file */
    EXPECT_EQ(ReadPidFile(pidfile), 0);
}

TEST(PidFile, LinksAreNotFollowed)
{
    ScratchDir scratch;
    std::string victim = scratch / "victim";
    WriteFile(victim, "precious");
    std::string pidfile = scratch / "zv_agent.pid";
    ASSERT_EQ(symlink(victim.c_str(), pidfile.c_str()), 0);
    WxLogCapture log;
    // A link at the pid file path is neither written through nor read through. A valid "77" in the
    // target still reads as 0.
    EXPECT_FALSE(WritePidFile(pidfile));
    EXPECT_EQ(ReadFile(victim), "precious");
    WriteFile(victim, "77");
    EXPECT_EQ(ReadPidFile(pidfile), 0);
    EXPECT_TRUE(log.Contains("Unable to write pid file"));
}

TEST(SecureFileOrDirectory, OwnerOnly)
{
    ScratchDir scratch;
    std::string dir = scratch / "work";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    WriteFile(dir + "/a.txt", "a", 0666);
    WriteFile(dir + "/sub/b.txt", "b", 0644);
    WriteFile(scratch / "outside.txt", "o", 0644);
    // Set explicitly, so the umask cannot affect the starting mode of the folder.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(symlink((scratch / "outside.txt").c_str(), (dir + "/link").c_str()), 0);

    // Without recursion, only the named path changes. Folders become 0700 and files 0600.
    EXPECT_TRUE(SecureFileOrDirectory(dir, false));
    EXPECT_EQ(ModeOf(dir) & 07777, 0700u);
    EXPECT_EQ(ModeOf(dir + "/a.txt") & 07777, 0666u); /* not recursive */

    EXPECT_TRUE(SecureFileOrDirectory(dir, true));
    EXPECT_EQ(ModeOf(dir + "/a.txt") & 07777, 0600u);
    EXPECT_EQ(ModeOf(dir + "/sub") & 07777, 0700u);
    EXPECT_EQ(ModeOf(dir + "/sub/b.txt") & 07777, 0600u);
    // The link inside the folder is not followed, so its target keeps 0644.
    EXPECT_EQ(ModeOf(scratch / "outside.txt") & 07777, 0644u); /* the link is not followed */

    EXPECT_TRUE(SecureFileOrDirectory(scratch / "outside.txt", false));
    EXPECT_EQ(ModeOf(scratch / "outside.txt") & 07777, 0600u);

    WxLogCapture log;
    EXPECT_FALSE(SecureFileOrDirectory(scratch / "missing", true));
    EXPECT_TRUE(log.Contains("Unable to secure"));
}

TEST(CrashHandlerDeathTest, WritesAReportAndDiesOfTheSignal)
{
    ScratchDir scratch;
    std::string dump = scratch / "zv_agent.mdmp";
    // unlink before each round, so the report read back comes from that round's crash.
    for (int sig : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(sig);
        unlink(dump.c_str());
        // The child installs the handler and raises the signal. It must die of that same signal,
        // so the handler writes the report and lets the signal end the process. Exit codes 3 and 4
        // would fail the KilledBySignal match.
        EXPECT_EXIT(
            {
                if (!InitCrashHandler(dump, "zv_agent", false))
                    _exit(3);
                raise(sig);
                _exit(4);
            },
            ::testing::KilledBySignal(sig), "");
        std::string report = ReadFile(dump);
        EXPECT_NE(report.find("application: zv_agent\n"), std::string::npos) << report;
        EXPECT_NE(report.find("signal: " + std::to_string(sig) + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find("stack:\n"), std::string::npos) << report;
        EXPECT_EQ(ModeOf(dump) & 0777, 0600u);
    }
}

TEST(CrashHandler, RefusesUnusableDumpNames)
{
    WxLogCapture log;
    EXPECT_FALSE(InitCrashHandler("", "zv_agent", false));
    // An empty name and a 5000-character name are both refused, each with one log line.
    EXPECT_FALSE(InitCrashHandler(std::string(5000, 'd'), "zv_agent", false));
    EXPECT_EQ(log.Count("unusable dump file name"), 2u);
}

TEST(CrashHandlerDeathTest, FullDumpLiftsTheCoreLimit)
{
    ScratchDir scratch;
    // The soft core limit is set to 0 first. A full dump must raise it to the hard limit, and exit
    // code 0 reports that it did.
    EXPECT_EXIT(
        {
            struct rlimit rl;
            getrlimit(RLIMIT_CORE, &rl);
            rl.rlim_cur = 0;
            setrlimit(RLIMIT_CORE, &rl);
            InitCrashHandler(scratch / "d.mdmp", "x", true);
            getrlimit(RLIMIT_CORE, &rl);
            _exit(rl.rlim_cur == rl.rlim_max ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

/* Bounded by the same clock read before and after: time() reads the kernel's coarse
 * second, which can lag the fine clock by a tick, so a bound made from it once put the
 * answer 3 ms past the second it said. */
TEST(Clock, MillisecondsSinceTheEpoch)
{
    auto ms = [] {
        struct timespec ts;
        // For example, tv_sec 2 and tv_nsec 345678901 give 2000 + 345 = 2345 milliseconds.
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    int64_t before = ms();
    int64_t now = TimeNowMillis();
    int64_t after = ms();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    // A value counted in seconds would be about a thousand times smaller than this bound.
    EXPECT_GT(now, int64_t{1500000000000}); /* milliseconds, not seconds */
}

TEST(Profiler, HooksCountIdleAndRunning)
{
    // Read first, so the check holds whatever depth earlier code left. Idle adds one and running
    // takes it back off.
    long depth = profiler_idle_depth();
    profiler_idle();
    EXPECT_EQ(profiler_idle_depth(), depth + 1);
    profiler_running();
    EXPECT_EQ(profiler_idle_depth(), depth);
    // These calls only need to return without harm.
    OpenSSLThreadSetup(); /* nothing to do, nothing to break */
    OpenSSLThreadShutdown();
}
