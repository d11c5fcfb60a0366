/* Shared-memory states and the agent version file at their fixed places.
 *
 * Tests that touch /var/opt/zv_agent run only inside the private mount namespace of
 * tests/helpers/zv_private_root.sh: PrivateRoot.StatesAndAgentVersion re-runs this
 * program there with KESP_TEST_IN_PRIVATE_ROOT=1 and the StatesPrivate and
 * VersionPrivate tests; in the ordinary run those skip. Restart reasons travel between
 * this process (the monitor) and kesp_states_helper processes (workers, the statistics
 * tool) started by fork/exec. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kespcommon/agent_version.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"
#include "kespcommon/kesp_states.h"
#include "kesp_test_support.h"

namespace {

// Both runs of this program read this variable. The outer run sets it only in the child started by
// RunProgram, so the same binary either re-launches itself inside the private root or runs the
// private tests there. Tests that need the fixed places skip when it is absent.
const char kPrivateEnv[] = "KESP_TEST_IN_PRIVATE_ROOT";
// The fixture unlinks this path before and after each private test, so every such test starts with
// no state file. OpenFailure builds its expected messages around this exact path.
const char kStateFile[] = "/var/opt/zv_agent/am/zv_am.shm";
// UnwritableFolder and FullFileSystemRefusesTheStates mount over this folder and detach the mount
// again at the end, so later tests in the run see the folder as it was.
const char kWorkDir[] = "/var/opt/zv_agent/am";
// The helper is expected next to this test program; HelperPath joins this name to this program's
// own folder.
const char kHelperName[] = "kesp_states_helper";

std::string SelfPath()
{
    char path[4096];
    // readlink does not add a NUL, so one byte is kept free for the terminator written at path[n].
    // Failure or an empty result gives an empty string.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return std::string();
    path[n] = '\0';
    return path;
}

std::string HelperPath()
{
    std::string self = SelfPath();
    // Everything up to and including the last slash is kept. For example,
    // "/build/tests/test_states" gives "/build/tests/kesp_states_helper". With an empty self path,
    // rfind returns npos, npos + 1 wraps to 0, and the result is the bare name.
    return self.substr(0, self.rfind('/') + 1) + kHelperName;
}

/* Runs argv, collecting its standard output; returns its wait status, -1 on failure. */
int RunProgram(const std::vector<std::string> &args, std::string *out = nullptr,
        const char *env_name = nullptr)
{
    // The pipe carries the child's standard output back to this process.
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    // If fork fails, both pipe ends are closed so no descriptor leaks, and the caller gets the
    // same -1 as for a pipe failure.
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // After dup2 only the child's standard output holds the write end. The parent's read then
        // ends once that output is closed.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        // setenv runs only in the child, so this process's environment is unchanged. The tests
        // check the variable only for presence.
        if (env_name != nullptr)
            setenv(env_name, "1", 1);
        // The pointers refer to the strings in args, which stay valid in the child's copy of
        // memory until execv replaces it.
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // execv takes args[0] as a path and does no PATH search, so callers pass full paths such
        // as /bin/bash or HelperPath().
        execv(argv[0], argv.data());
        // _exit skips this process's exit handlers and test teardown in the child. A failed exec
        // then shows up as exit status 127, which Exited0 rejects.
        _exit(127);
    }
    // The parent must drop its own write end, or read would never see end of file.
    close(fds[1]);
    std::string collected;
    char buffer[4096];
    ssize_t n;
    // Output is drained before waitpid, so a child writing more than a pipe holds cannot block
    // forever. EINTR retries without appending; the loop ends on end of file or any other error.
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            collected.append(buffer, (size_t)n);
    close(fds[0]);
    int status = -1;
    // waitpid is retried on EINTR. On any other failure, status keeps its initial -1.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Without an out string, the child's output is echoed to this process's standard output so it
    // appears in the test log.
    if (out != nullptr)
        *out = collected;
    else
        fputs(collected.c_str(), stdout);
    // This returns the raw wait status. Comparing it to 0 means a normal exit with code 0; Exited0
    // decodes it fully.
    return status;
}

// Failure to start (-1), death by a signal, and a nonzero exit code all count as failure.
bool Exited0(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string OpenFailure(int err)
{
    // This builds the exact message the tests expect for a failed open of the state file. EMLINK
    // takes its text from kesp_file_strerror, every other code from g_strerror, and the number
    // follows in parentheses.
    return std::string("Open ") + kStateFile + " failed: " +
           (err == EMLINK ? kesp_file_strerror(err) : g_strerror(err)) + "(" +
           std::to_string(err) + ")";
}

/* Restores the singleton's process type and unmaps it whatever a test did. */
struct StatesReset {
    // The destructor also runs when an ASSERT leaves a test early. The next test in this process
    // then finds the singleton unmapped and typed as the tool.
    ~StatesReset()
    {
        KESPStates::GetInstance()->DeinitSharedMem();
        KESPStates::GetInstance()->SetProcessType(KESPStates::PROCESS_TYPE_TOOL);
    }
};

/* Fixture of the tests that use the fixed places: each starts without a state file. */
class StatesPrivate : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the variable, SetUp skips before states is assigned, so TearDown does nothing.
        if (getenv(kPrivateEnv) == nullptr)
            GTEST_SKIP() << "runs inside PrivateRoot.StatesAndAgentVersion";
        /* Never touch the machine's own folders: the helper mounts tmpfs on /var/opt. */
        struct statfs fs;
        ASSERT_EQ(statfs("/var/opt", &fs), 0);
        // The cast matches the width of f_type, whose type differs between platforms. The check
        // refuses to run unless /var/opt is a tmpfs.
        ASSERT_EQ(fs.f_type, (decltype(fs.f_type))TMPFS_MAGIC) << "not in the private root";
        states = KESPStates::GetInstance();
        // The singleton is unmapped first, in case an earlier test in this process left a mapping
        // behind. The worker type is the default each private test starts from.
        states->DeinitSharedMem();
        states->SetProcessType(KESPStates::PROCESS_TYPE_WORKER);
        unlink(kStateFile);
    }

    void TearDown() override
    {
        // states stays null when SetUp skipped or an ASSERT stopped it early; there is then
        // nothing to undo.
        if (states == nullptr)
            return;
        states->DeinitSharedMem();
        states->SetProcessType(KESPStates::PROCESS_TYPE_TOOL);
        unlink(kStateFile);
    }

    kesp_states_block ReadBlock()
    {
        kesp_states_block block;
        // The 0xee filler means a missing or short file never compares equal to a zeroed
        // structure, so such a file fails the checks instead of passing them.
        memset(&block, 0xee, sizeof(block));
        std::string bytes = ReadFile(kStateFile);
        // Only the leading bytes of one block are copied; a shorter file leaves the filler in
        // place.
        if (bytes.size() >= sizeof(block))
            memcpy(&block, bytes.data(), sizeof(block));
        return block;
    }

    KESPStates *states = nullptr;
};

} // namespace

TEST(PrivateRoot, StatesAndAgentVersion)
{
    // The child runs with the variable set, so this check stops it from launching yet another
    // private root.
    if (getenv(kPrivateEnv) != nullptr)
        GTEST_SKIP() << "already inside";
    // mkdtemp replaces the X's in place, so scratch holds the created folder's path afterwards.
    char scratch[] = "/tmp/kesp_states_XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    // The child runs this same program under the script, filtered to the private tests. Its exit
    // status reflects their results.
    int status = RunProgram({"/bin/bash", ZV_PRIVATE_ROOT, scratch, SelfPath(),
                      "--gtest_filter=StatesPrivate.*:VersionPrivate.*"},
                     nullptr, kPrivateEnv);
    EXPECT_TRUE(Exited0(status)) << "status " << status;
    EXPECT_EQ(RunProgram({"/bin/rm", "-rf", scratch}), 0);
}

TEST(States, LayoutAndReasonTexts)
{
    const char *expected[] = {"None", "OOM", "IPC hang", "Change Thread Pool", "FD leaks"};
    // Index 0 is the "None" text. Indices 1 to 4 are the reasons that GetRestartReasonCount
    // reports as oom, ipc_hang, change_thread_pool and fd_leaks.
    for (int i = 0; i < KESP_RESTART_REASON_COUNT; i++)
        EXPECT_STREQ(kesp_restart_reason_string[i], expected[i]);
    // Two calls return the same object, so state set through one pointer is seen through any
    // other.
    EXPECT_EQ(KESPStates::GetInstance(), KESPStates::GetInstance());
}

TEST(States, UnmappedOperationsFail)
{
    StatesReset reset;
    KESPStates *states = KESPStates::GetInstance();
    states->DeinitSharedMem();
    states->SetProcessType(KESPStates::PROCESS_TYPE_WORKER);
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_FALSE(states->SetRestartReason(KESP_RESTART_REASON_CHANGE_THREAD_POOL));
    EXPECT_EQ(states->GetAndClearRestartReason(), 0u);
    kesp_restart_reason_count_t counts = {7, 7, 7, 7};
    EXPECT_FALSE(states->GetRestartReasonCount(counts));
    EXPECT_EQ(counts.oom + counts.ipc_hang + counts.change_thread_pool + counts.fd_leaks, 28u);
    states->PrintStates();
    // Exactly three "Invalid shared memory address" lines are expected from these calls;
    // PrintStates adds its own "Can not access shared memory" line.
    EXPECT_EQ(log.Count("Invalid shared memory address"), 3u);
    EXPECT_TRUE(log.Contains("Can not access shared memory"));
    /* The worker's frame: caller's place, then the logger's own. */
    bool framed = false;
    // rfind(prefix, 0) == 0 is a starts-with test. The loop looks for a line that begins with the
    // worker tag and message, then names the caller's place in SetRestartReason, then a second
    // place in a Logger function.
    for (const auto &line : log.Lines())
        framed |= line.rfind("[zv_am/3] | Invalid shared memory address [kesp_states.cpp:", 0) ==
                      0 &&
                  line.find(":SetRestartReason] | kesp_states.cpp:") != std::string::npos &&
                  line.find(":Logger") != std::string::npos;
    EXPECT_TRUE(framed);
}

TEST(States, MonitorLogsToTheWatchdogFile)
{
    StatesReset reset;
    ScratchDir dir;
    std::string path = dir / "zv_am.log";
    char *saved_path = kesp_watchdog_log_path;
    kesp_watchdog_log_path = const_cast<char *>(path.c_str());
    KESPStates *states = KESPStates::GetInstance();
    states->SetProcessType(KESPStates::PROCESS_TYPE_MONITOR);
    {
        LogMask mask(0x1f);
        EXPECT_EQ(states->GetAndClearRestartReason(), 0u);
    }
    {
        LogMask mask(0x7); /* severity 3 off */
        EXPECT_FALSE(states->SetRestartReason(KESP_RESTART_REASON_OOM));
    }
    kesp_watchdog_log_path = saved_path;
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("[zv_am-M/3] | [DAEMON] Invalid shared memory address [kesp_states.cpp:"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(":GetAndClearRestartReason] | kesp_states.cpp:"), std::string::npos);
    EXPECT_EQ(text.find("SetRestartReason"), std::string::npos);
}

TEST(States, ToolPrintsWithoutMask)
{
    StatesReset reset;
    KESPStates *states = KESPStates::GetInstance();
    states->SetProcessType(KESPStates::PROCESS_TYPE_TOOL);
    LogMask mask(0);
    // Both captures are read back before the test ends; a capture left running would swallow later
    // output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    states->PrintStates();
    /* Its failures go to standard error, its output proper to standard output. */
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can not access shared memory\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(StatesPrivate, FreshFileForEveryProcessType)
{
    struct Case {
        KESPStates::PROCESS_TYPE type;
        bool full_init;
        // A worker's full start writes SCANCACHE_DEFAULT_CAPACITY into every cache's max. A
        // monitor leaves max at 0, whichever start it uses.
        uint32_t max; /* what the statistics blocks' max shows afterwards */
    } cases[] = {
        {KESPStates::PROCESS_TYPE_MONITOR, false, 0},
        {KESPStates::PROCESS_TYPE_MONITOR, true, 0},
        {KESPStates::PROCESS_TYPE_WORKER, true, SCANCACHE_DEFAULT_CAPACITY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((int)c.type);
        unlink(kStateFile);
        states->SetProcessType(c.type);
        // The first case maps with InitSharedMem alone, the other two with InitStates.
        // DeinitStates at the end of the loop is called in both cases.
        ASSERT_TRUE(c.full_init ? states->InitStates() : states->InitSharedMem());
        struct stat st;
        ASSERT_EQ(lstat(kStateFile, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, KESP_STATES_FILE_SIZE);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        kesp_states_block block = ReadBlock();
        for (int t = 0; t < SCANCACHE_TYPE_COUNT; t++) {
            // A zero-initialized record with only max set is compared byte for byte against each
            // cache type's record read from the file.
            scancache_stats zero = {};
            zero.max = c.max;
            EXPECT_EQ(memcmp(&block.stats[t], &zero, sizeof(zero)), 0) << t;
        }
        EXPECT_EQ(block.restart_reason, 0u);
        states->DeinitStates();
    }
}

/* The statistics tool reads what a daemon left: without a state file it makes none and
 * fails with ENOENT, saying so on standard error (it once made the file and printed its
 * zeroes as the daemon's states). */
TEST_F(StatesPrivate, ToolMakesNoStateFile)
{
    states->SetProcessType(KESPStates::PROCESS_TYPE_TOOL);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // errno is cleared first, so the ENOENT seen can only come from InitSharedMem.
    errno = 0;
    EXPECT_FALSE(states->InitSharedMem());
    // errno is saved at once, because the capture calls that follow may change it.
    int err = errno;
    std::string err_text = testing::internal::GetCapturedStderr();
    std::string out_text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(FileExists(kStateFile));
    EXPECT_EQ(err_text, OpenFailure(ENOENT) + "\n");
    EXPECT_EQ(out_text, "") << "a failed start has nothing to deinit";
}

TEST_F(StatesPrivate, ShortFileIsExtended)
{
    // Ten bytes of 0xff are shorter than a state file. The tool must refuse this file; a worker
    // must keep these bytes and extend the file.
    ASSERT_TRUE(WriteFile(kStateFile, std::string(10, '\xff')));
    /* The tool refuses it (it would read past the file's end) and leaves it alone. */
    states->SetProcessType(KESPStates::PROCESS_TYPE_TOOL);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(states->InitSharedMem());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Open ") + kStateFile + " failed: it holds 10 bytes, a state file 164\n");
    EXPECT_EQ(ReadFile(kStateFile), std::string(10, '\xff'));
    /* The daemon's processes extend it. */
    states->SetProcessType(KESPStates::PROCESS_TYPE_WORKER);
    ASSERT_TRUE(states->InitSharedMem());
    std::string bytes = ReadFile(kStateFile);
    ASSERT_EQ(bytes.size(), (size_t)KESP_STATES_FILE_SIZE);
    EXPECT_EQ(bytes.substr(0, 10), std::string(10, '\xff'));
    // Extension keeps the ten original bytes and fills the rest with zeroes.
    EXPECT_EQ(bytes.substr(10), std::string(KESP_STATES_FILE_SIZE - 10, '\0'));
}

TEST_F(StatesPrivate, WorkerKeepsWhatAMonitorStartClears)
{
    kesp_states_block block;
    memset(&block, 0, sizeof(block));
    block.stats[SCANCACHE_AM].hit = 9;
    block.stats[SCANCACHE_IM].add = 4;
    // restart_count is indexed by reason minus one, because reason 0 ("None") has no counter.
    block.restart_count[KESP_RESTART_REASON_CHANGE_THREAD_POOL - 1] = 5;
    ASSERT_TRUE(WriteFile(kStateFile, std::string((const char *)&block, sizeof(block))));

    states->SetProcessType(KESPStates::PROCESS_TYPE_WORKER);
    // A worker start keeps the counters already in the file and only sets each cache's max.
    ASSERT_TRUE(states->InitStates());
    kesp_restart_reason_count_t counts;
    ASSERT_TRUE(states->GetRestartReasonCount(counts));
    EXPECT_EQ(counts.change_thread_pool, 5u);
    states->DeinitStates();
    kesp_states_block after = ReadBlock();
    EXPECT_EQ(after.stats[SCANCACHE_AM].hit, 9u);
    EXPECT_EQ(after.stats[SCANCACHE_IM].add, 4u);
    EXPECT_EQ(after.stats[SCANCACHE_AM].max, SCANCACHE_DEFAULT_CAPACITY);

    states->SetProcessType(KESPStates::PROCESS_TYPE_MONITOR);
    ASSERT_TRUE(states->InitStates());
    states->DeinitStates();
    // A monitor start clears the whole file, counters and restart reason included.
    EXPECT_EQ(ReadFile(kStateFile), std::string(KESP_STATES_FILE_SIZE, '\0'));
}

TEST_F(StatesPrivate, RefusesWhatIsNotItsOwnFile)
{
    static const char target[] = "/var/opt/zv_agent/planted";
    struct Case {
        const char *what;
        int err;
        bool (*plant)();
    } cases[] = {
        {"symlink", ELOOP,
         [] { return WriteFile(target, "keep") && symlink(target, kStateFile) == 0; }},
        {"fifo", EINVAL, [] { return mkfifo(kStateFile, 0600) == 0; }},
        {"directory", EISDIR, [] { return mkdir(kStateFile, 0700) == 0; }},
        /* A second name: the file it names was zeroed and grown to a state file. */
        {"second name", EMLINK,
         [] { return WriteFile(target, "keep") && link(target, kStateFile) == 0; }},
        {"foreign owner", EPERM,
         [] {
             // The file has the full size and is all zeroes, so ownership is the only thing wrong
             // with it.
             return WriteFile(kStateFile, std::string(KESP_STATES_FILE_SIZE, '\0')) &&
                    chown(kStateFile, geteuid() + 4242, (gid_t)-1) == 0;
         }},
    };
    LogMask mask(0x1f);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The planted target, a file at the state path, or a directory there are all removed,
        // whichever the previous case left.
        unlink(target);
        unlink(kStateFile);
        rmdir(kStateFile);
        if (!c.plant()) {
            // Only the foreign-owner case may be skipped, and only when chown itself was refused
            // for lack of privilege.
            if (c.err == EPERM && errno == EPERM)
                continue; /* chown needs privilege */
            FAIL() << "cannot plant: " << g_strerror(errno);
        }
        LogCapture log;
        EXPECT_FALSE(states->InitSharedMem());
        kesp_restart_reason_count_t counts;
        // Nothing is mapped after the refusal, so counting fails too.
        EXPECT_FALSE(states->GetRestartReasonCount(counts));
        EXPECT_TRUE(log.Contains(OpenFailure(c.err))) << OpenFailure(c.err);
        EXPECT_FALSE(states->InitStates());
        EXPECT_TRUE(log.Contains("Init KESP states failed"));
        // For the symlink and the second link, the file they point to must still hold "keep".
        if (c.err == ELOOP || c.err == EMLINK) {
            EXPECT_EQ(ReadFile(target), "keep"); /* the linked file is left alone */
        }
    }
    // The last case's plant is removed here, since the loop only cleans up before each case.
    unlink(target);
    unlink(kStateFile);
    rmdir(kStateFile);
}

TEST_F(StatesPrivate, UnwritableFolder)
{
    // The folder is first bind-mounted onto itself so the read-only remount affects only that
    // mount and leaves the tmpfs below writable.
    if (mount(kWorkDir, kWorkDir, nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount: " << g_strerror(errno);
    if (mount(nullptr, kWorkDir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        // If the remount fails, the bind mount is detached before skipping, so the next tests see
        // the folder as before.
        umount2(kWorkDir, MNT_DETACH);
        GTEST_SKIP() << "cannot remount read-only: " << g_strerror(errno);
    }
    LogMask mask(0x1f);
    LogCapture log;
    // SetUp removed the state file, so the open must create it, which fails with EROFS.
    EXPECT_FALSE(states->InitSharedMem());
    EXPECT_TRUE(log.Contains(OpenFailure(EROFS)));
    EXPECT_EQ(umount2(kWorkDir, MNT_DETACH), 0);
}

/* Regression: on a full file system the state file was extended sparsely and mapped,
 * and the first store into it ended the process with SIGBUS. */
TEST_F(StatesPrivate, FullFileSystemRefusesTheStates)
{
    // A 64k tmpfs is mounted over the work folder; detaching it at the end uncovers the original
    // folder.
    if (mount("zv-full", kWorkDir, "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small file system: " << g_strerror(errno);
    std::string filler = std::string(kWorkDir) + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    // Writes continue until one returns 0 or -1; the next line expects that to be ENOSPC.
    while (write(fd, block, sizeof(block)) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    LogMask mask(0x1f);
    LogCapture log;
    EXPECT_FALSE(states->InitStates());
    EXPECT_TRUE(log.Contains(std::string("Reserve 164 bytes for ") + kStateFile +
                             " failed: No space left on device(28)"));
    // Even after the failed start, setting a reason must fail, showing that nothing was mapped.
    EXPECT_FALSE(states->SetRestartReason(KESP_RESTART_REASON_OOM)); /* nothing mapped */
    EXPECT_EQ(umount2(kWorkDir, MNT_DETACH), 0);
}

TEST_F(StatesPrivate, RestartReasonsAcrossWorkers)
{
    states->SetProcessType(KESPStates::PROCESS_TYPE_MONITOR);
    ASSERT_TRUE(states->InitStates());
    struct Step {
        unsigned reason; /* what the worker sets */
        int read;        /* what the monitor reads afterwards, -1: it does not read */
        // Counts are cumulative across steps, in the order oom, ipc_hang, change_thread_pool,
        // fd_leaks. For example, after steps 0 to 3 change_thread_pool is 3, while reason 3 was
        // read only twice.
        kesp_restart_reason_count_t counts;
    } steps[] = {
        {3, 3, {0, 0, 1, 0}},
        {0, 0, {0, 0, 1, 0}},
        {3, -1, {0, 0, 2, 0}}, /* set twice: counted twice, pending once */
        {3, 3, {0, 0, 3, 0}},
        {3, -1, {0, 0, 4, 0}}, /* 0 clears a pending reason without counting */
        {0, 0, {0, 0, 4, 0}},
        {9, 0, {0, 0, 4, 0}}, /* out of range: cleared, not counted */
        {1, 1, {1, 0, 4, 0}},
        {4, 4, {1, 0, 4, 1}},
    };
    int n = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        // Each step is a separate worker process writing into the file this monitor has mapped.
        ASSERT_TRUE(Exited0(RunProgram({HelperPath(), "worker", std::to_string(s.reason)}, nullptr)));
        if (s.read >= 0) {
            // Reading clears the reason, so a second read right after must return 0.
            EXPECT_EQ(states->GetAndClearRestartReason(), (uint32_t)s.read);
            EXPECT_EQ(states->GetAndClearRestartReason(), 0u);
        }
        kesp_restart_reason_count_t counts;
        ASSERT_TRUE(states->GetRestartReasonCount(counts));
        // memcmp compares the whole struct; the message lists the four counters when they differ.
        EXPECT_EQ(memcmp(&counts, &s.counts, sizeof(counts)), 0)
            << counts.oom << " " << counts.ipc_hang << " " << counts.change_thread_pool << " "
            << counts.fd_leaks;
    }
    /* A new monitor starts from zero. */
    states->DeinitStates();
    // A second monitor start clears the file, as in WorkerKeepsWhatAMonitorStartClears, so every
    // counter reads 0.
    ASSERT_TRUE(states->InitStates());
    kesp_restart_reason_count_t counts;
    ASSERT_TRUE(states->GetRestartReasonCount(counts));
    EXPECT_EQ(counts.oom + counts.ipc_hang + counts.change_thread_pool + counts.fd_leaks, 0u);
}

TEST_F(StatesPrivate, StatisticsToolPrintsWhatTheWorkerCounted)
{
    states->SetProcessType(KESPStates::PROCESS_TYPE_MONITOR);
    ASSERT_TRUE(states->InitStates());
    /* The helper also checks that cache calls after its shutdown write nowhere. */
    ASSERT_TRUE(Exited0(RunProgram({HelperPath(), "worker-cache"}, nullptr)));
    ASSERT_TRUE(Exited0(RunProgram({HelperPath(), "worker", "3"}, nullptr)));
    std::string out;
    ASSERT_TRUE(Exited0(RunProgram({HelperPath(), "tool"}, &out)));
    // A cache type with no queries prints this line.
    const char *idle = "  \t query=0 \thit=0 \tmiss=0\n";
    // Only AM shows activity: one add, then two lookups giving one hit and one miss. The cache
    // calls the helper makes after its shutdown add nothing. The restart lines come from the
    // second worker's reason 3.
    std::string expected = std::string("Init shared memory successfully\n") +
                           "AM:\t max=100000 \tsize=0 \tadd=1 \texpire=0 \tevict=0 \tcollision=0\n" +
                           "  \t query=2 \thit=1 \tmiss=1\n" +
                           "AM-S:\t max=100000 \tsize=0 \tadd=0 \texpire=0 \tevict=0 \tcollision=0\n" +
                           idle +
                           "AM-RT:\t max=100000 \tsize=0 \tadd=0 \texpire=0 \tevict=0 \tcollision=0\n" +
                           idle +
                           "IM:\t max=100000 \tsize=0 \tadd=0 \texpire=0 \tevict=0 \tcollision=0\n" +
                           idle + "Restart reason (3) count:\n" + "\tOut of memory: 0\n" +
                           "\tIPC command hang: 0\n" + "\tChange thread pool mode: 1\n" +
                           "Deinit shared memory successfully\n";
    EXPECT_EQ(out, expected);
    // The tool only prints the reason and leaves it pending, so the monitor still reads 3
    // afterwards.
    EXPECT_EQ(states->GetAndClearRestartReason(), 3u);
}

TEST(AgentVersionParse, Table)
{
    AgentVersion *version = AgentVersion::GetInstance();
    struct Case {
        const char *text;
        bool ok;
        unsigned a, b, c, d;
    } cases[] = {
        {"20.0.1.3690", true, 20, 0, 1, 3690},
        {"1.2.3.4-beta", true, 1, 2, 3, 4},
        {" 1. 2.+3.4", true, 1, 2, 3, 4}, /* as the C library reads "%d.%d.%d.%d" */
        {"-1.0.0.0", true, 4294967295u, 0, 0, 0},
        {"20.0.1", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
        {"a.b.c.d", false, 0, 0, 0, 0},
        {"1 .2.3.4", false, 0, 0, 0, 0},
        {"1.2.3.", false, 0, 0, 0, 0},
        {"99999999999999999999.1.1.1", true, 4294967295u, 1, 1, 1},
    };
    LogMask mask(0x1f);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        unsigned a = 9, b = 9, cc = 9, d = 9;
        EXPECT_EQ(version->TearDownVersionString(c.text, a, b, cc, d), c.ok);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
        EXPECT_EQ(cc, c.c);
        EXPECT_EQ(d, c.d);
        // The "Inavlid" line is expected exactly when parsing fails.
        EXPECT_EQ(log.Contains(std::string("[zv_am/3] | Inavlid agent version string format: ") +
                               c.text + " | agent_version.cpp:"),
                  !c.ok);
    }
    LogCapture log;
    unsigned a = 9, b = 9, c = 9, d = 9;
    EXPECT_FALSE(version->TearDownVersionString(nullptr, a, b, c, d));
    EXPECT_EQ(a + b + c + d, 36u); /* left as they were */
    EXPECT_TRUE(log.Contains("Invalid agent version string format: empty string"));
}

TEST(AgentVersionSet, KeepsSuffixAndRefusesGarbage)
{
    AgentVersion *version = AgentVersion::GetInstance();
    ASSERT_TRUE(version->SetAgentVersion("1.2.3.4-beta"));
    LogMask mask(0xff);
    // The cast makes the initializer list deduce const char * for all four elements. Each bad
    // value is refused without changing the stored version.
    for (const char *bad : {"no numbers", "", "1.2.3", static_cast<const char *>(nullptr)}) {
        EXPECT_FALSE(version->SetAgentVersion(bad));
    }
    std::string text;
    EXPECT_TRUE(version->GetAgentFullVersionString(text));
    EXPECT_EQ(text, "1.2.3.4-beta");
    unsigned a, b, c, d;
    EXPECT_TRUE(version->GetAgentVersionIntegers(a, b, c, d));
    EXPECT_EQ(std::vector<unsigned>({a, b, c, d}), std::vector<unsigned>({1, 2, 3, 4}));
    LogCapture log;
    version->DumpAgentVersion();
    // DumpAgentVersion logs at severity 5, which mask 0xff lets through.
    EXPECT_TRUE(log.Contains("[zv_am/5] | Agent Version is 1.2.3.4-beta | agent_version.cpp:"));
}

TEST(VersionPrivate, ReadFromFile)
{
    if (getenv(kPrivateEnv) == nullptr)
        GTEST_SKIP() << "runs inside PrivateRoot.StatesAndAgentVersion";
    AgentVersion *version = AgentVersion::GetInstance();
    std::string path = KESPPrefix::GetInstance()->GetAgentVersionFilePath();
    // The stored text is expected to be cut to the first KESP_AGENT_VERSION_READ_MAX characters
    // while the four numbers still parse.
    std::string long_word = "1.2.3.4" + std::string(400, 'x');
    struct Case {
        const char *what;
        std::string content;
        bool ok;
        std::string text;
        unsigned a, b, c, d;
    } cases[] = {
        {"NUL", std::string("20.0.1.3690\0", 12), true, "20.0.1.3690", 20, 0, 1, 3690},
        {"line feed", "20.0.1.3690\n", true, "20.0.1.3690", 20, 0, 1, 3690},
        {"blanks around", "  7.8.9.10 trailing words\n", true, "7.8.9.10", 7, 8, 9, 10},
        {"suffix", "6.0.0.1-rc1", true, "6.0.0.1-rc1", 6, 0, 0, 1},
        {"three numbers", "20.0.1\n", false, "", 0, 0, 0, 0},
        {"letters", "a.b.c.d", false, "", 0, 0, 0, 0},
        {"empty", "", false, "", 0, 0, 0, 0},
        {"only blanks", "\n \n", false, "", 0, 0, 0, 0},
        {"NUL first", std::string("\0" "1.2.3.4", 8), false, "", 0, 0, 0, 0},
        {"long word cut by the bounded read", long_word, true,
         long_word.substr(0, KESP_AGENT_VERSION_READ_MAX), 1, 2, 3, 4},
        {"big file", "5.6.7.8 " + std::string(1 << 20, 'y'), true, "5.6.7.8", 5, 6, 7, 8},
    };
    LogMask mask(0x1f);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(version->SetAgentVersion("9.9.9.9"));
        ASSERT_TRUE(WriteFile(path.c_str(), c.content));
        EXPECT_EQ(version->ReadAgentVersionFromFile(), c.ok);
        std::string text;
        unsigned a, b, cc, d;
        version->GetAgentFullVersionString(text);
        version->GetAgentVersionIntegers(a, b, cc, d);
        if (c.ok) {
            EXPECT_EQ(text, c.text);
            EXPECT_EQ(std::vector<unsigned>({a, b, cc, d}),
                      std::vector<unsigned>({c.a, c.b, c.c, c.d}));
        } else {
            EXPECT_EQ(text, "9.9.9.9");
            EXPECT_EQ(std::vector<unsigned>({a, b, cc, d}), std::vector<unsigned>({9, 9, 9, 9}));
        }
    }

    /* A missing file: false, and not a word logged; a folder in its place: false. */
    unlink(path.c_str());
    // Every severity is enabled, so the empty log after the missing-file read means nothing was
    // logged, not that it was filtered.
    LogMask all(0xff);
    LogCapture log;
    EXPECT_FALSE(version->ReadAgentVersionFromFile());
    EXPECT_TRUE(log.Lines().empty());
    // A folder at the file's path makes the read fail and log "Read <path> failed", unlike the
    // missing file.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_FALSE(version->ReadAgentVersionFromFile());
    rmdir(path.c_str());
    EXPECT_TRUE(log.Contains("Read " + path + " failed: "));
}
