// Write-back of cleaned content: the original is intact after every failure, the new
// content lands whole with the kept owner, group and mode, links are never followed.
#include "scanfile/scanfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenic/brenic.h"
#include "brenic/brenic_standin.h"
#include "kesp_test_support.h"
#include "zv_test_support.h"

namespace {

// A cleaned-content resource over bytes; failures come from the stand-in's rules.
struct Resource {
    // A failed build is recorded as a test failure and leaves res null, which the destructor
    // checks before closing.
    explicit Resource(const std::string &data) {
        EXPECT_EQ(brenic_standin_buffer_resource(data.data(), (uint32_t)data.size(), &res), 0);
    }
    ~Resource() {
        if (res != nullptr) KXCloseResource(res);
    }
    RESOURCE *res = nullptr;
};

// Clears every failure rule when the fixture is destroyed, so a rule left set by an assertion that
// returned early cannot reach the next test.
struct FailureRules {
    ~FailureRules() { brenic_standin_clear_failures(); }
};

// Lists a folder's names without "." and ".."; a folder that cannot be opened gives an empty list.
// Comparing against a one-name list shows that no ".<name>.zvclean-..." temporary was left beside
// the entry.
std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

// Bytes cycle through 'a' to 'z' and contain no zero, so the hole-keeping copy writes every block.
// For example, 5000 bytes are four 1024-byte blocks and one of 904.
std::string Big(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + i % 26);
    return s;
}

class ScanFileReplace : public ::testing::Test {
protected:
    // The victim is opened read-only. replace uses the descriptor only for fstat and for its /proc
    // path, and never writes through it.
    void SetUp() override {
        path = dir.Write("victim.bin", "INFECTED-CONTENT", 0640);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
    }
    int Replace(const std::string &content) {
        Resource r(content);
        // A dirfd of -1 makes replace reach the path's folder itself, one component at a time.
        scanfile_target t = {fd, -1, nullptr, path.c_str()};
        return scanfile_replace(&t, r.res);
    }
    ScratchDir dir;
    std::string path;
    int fd = -1;
    FailureRules rules;
};

TEST_F(ScanFileReplace, NewContentKeepsOwnerGroupAndModeAndLeavesNoTemporary) {
    // Only root can hand the file to other ids. Otherwise the ids stay the caller's own, and
    // fchown to them still succeeds.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::string content = Big(5000);
    ASSERT_EQ(Replace(content), 0);
    EXPECT_EQ(ReadFile(path), content);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // A different inode shows that a new file was renamed into place rather than the old one being
    // written over.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"victim.bin"});
}

// The first read returns zero bytes, so the copy ends with a total of 0 and ftruncate leaves an
// empty file.
TEST_F(ScanFileReplace, EmptyResourceGivesEmptyFile) {
    ASSERT_EQ(Replace(""), 0);
    EXPECT_EQ(FileSize(path), 0);
}

// Every failure: its code, and the original whole with nothing left beside it.
TEST_F(ScanFileReplace, FailuresLeaveTheOriginal) {
    // Each case names a call that is made to return rc under the rule set with after, and gives
    // the code and log line replace must produce.
    struct Case {
        const char *function;
        int rc;
        int after;
        int expect;
        const char *log;
    } cases[] = {
        {"KXLseekResource", -5, 1, SCANFILE_ERR_REWIND, "KXLseekResource() failed: -5"},
        {"KXReadResource", -7, 1, SCANFILE_ERR_READ_RES, "KXReadResource() failed: -7"},
        {"KXReadResource", -7, 3, SCANFILE_ERR_READ_RES, "KXReadResource() failed: -7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.function) + "@" + std::to_string(c.after));
        LogMask mask(0xff);
        LogCapture log;
        ASSERT_EQ(brenic_standin_set_failure(c.function, c.rc, c.after), 0);
        EXPECT_EQ(Replace(Big(4000)), c.expect);
        // The rule is cleared right after the call, so the next case starts with only its own
        // rule.
        brenic_standin_clear_failures();
        EXPECT_TRUE(log.Contains(c.log));
        EXPECT_EQ(ReadFile(path), "INFECTED-CONTENT");
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"victim.bin"});
    }
}

// A negative descriptor fails the fstat check before any folder is opened, so the result is -72.
TEST_F(ScanFileReplace, ClosedDescriptorIsAStatFailure) {
    Resource r("x");
    scanfile_target t = {-1, -1, nullptr, path.c_str()};
    EXPECT_EQ(scanfile_replace(&t, r.res), SCANFILE_ERR_REWIND);
    EXPECT_EQ(ReadFile(path), "INFECTED-CONTENT");
}

// The missing folder fails the walk with ENOENT, which is not a link error, so the result is
// SCANFILE_ERR_NO_WRITE rather than a refusal.
TEST_F(ScanFileReplace, MissingDirectoryCannotBeWritten) {
    Resource r("x");
    std::string gone = dir / "no-such-dir/victim.bin";
    scanfile_target t = {fd, -1, nullptr, gone.c_str()};
    EXPECT_EQ(scanfile_replace(&t, r.res), SCANFILE_ERR_NO_WRITE);
    EXPECT_EQ(ReadFile(path), "INFECTED-CONTENT");
}

// Root writes into read-only folders: as root the write is made by an ordinary user.
TEST_F(ScanFileReplace, ReadOnlyFolderKeepsTheOriginal) {
    RunUnprivileged({dir.Path()}, [&] {
        // In a 0555 folder the exclusive create fails, so nothing is written. The mode is restored
        // before the checks so the scratch folder can still be emptied.
        ASSERT_EQ(chmod(dir.Path().c_str(), 0555), 0);
        int rc = Replace("clean");
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        EXPECT_EQ(rc, SCANFILE_ERR_NO_WRITE);
        EXPECT_EQ(ReadFile(path), "INFECTED-CONTENT");
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"victim.bin"});
    });
}

// A full file system (a file-size limit in a child process) fails the write: -97.
TEST_F(ScanFileReplace, FullFileSystemKeepsTheOriginal) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the 2048-byte limit returns EFBIG instead of killing
        // the child. The third 1024-byte block is the one that fails, giving -97.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {2048, 2048};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
        Resource r(Big(10000));
        scanfile_target t = {fd, -1, nullptr, path.c_str()};
        // The code is negated because an exit status holds only 0 to 255, so -97 leaves the child
        // as 97.
        _exit(-scanfile_replace(&t, r.res));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), -SCANFILE_ERR_WRITE);
    EXPECT_EQ(ReadFile(path), "INFECTED-CONTENT");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"victim.bin"});
}

// The entry is a link planted to another file: the link is replaced, the file it points
// to is never written.
TEST_F(ScanFileReplace, PlantedLinkIsReplacedNotFollowed) {
    std::string other = dir.Write("other.txt", "DO-NOT-TOUCH");
    std::string link = dir / "link";
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    Resource r("clean");
    scanfile_target t = {fd, -1, nullptr, link.c_str()};
    ASSERT_EQ(scanfile_replace(&t, r.res), 0);
    EXPECT_EQ(ReadFile(other), "DO-NOT-TOUCH");
    struct stat st;
    // lstat, not stat, so the check sees the entry itself rather than what a link points to.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(link), "clean");
}

// The file was moved after it was opened: the clean content lands at the path, and the
// moved copy (found through the descriptor) is removed.
TEST_F(ScanFileReplace, MovedFileIsRemovedWhereItWent) {
    // After the rename nothing is named victim.bin, so the temporary is linked in at that name.
    // The moved file, whose path comes from /proc through the descriptor, is then unlinked under
    // the same checks.
    std::string moved = dir / "moved.bin";
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(Replace("clean"), 0);
    EXPECT_EQ(ReadFile(path), "clean");
    EXPECT_FALSE(FileExists(moved));
}

TEST_F(ScanFileReplace, RelativeToDirectoryDescriptor) {
    int dirfd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    Resource r("clean");
    // The path is only used for logs when a dirfd is given; "/nowhere" shows that the entry is
    // found through dirfd and entry alone.
    scanfile_target t = {fd, dirfd, "victim.bin", "/nowhere/victim.bin"};
    EXPECT_EQ(scanfile_replace(&t, r.res), 0);
    close(dirfd);
    EXPECT_EQ(ReadFile(path), "clean");
}

TEST(ScanFileHelpers, FdPathFollowsRenames) {
    ScratchDir dir;
    std::string a = dir.Write("a", "x");
    int fd = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string b = dir / "b";
    ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
    char where[SCANFILE_FD_PATH_MAX + 1];
    char link[32];
    ASSERT_GT(scanfile_fd_path(fd, where, sizeof(where), link), 0);
    EXPECT_EQ(std::string(link), "/proc/self/fd/" + std::to_string(fd));
    // /proc reports the resolved path, so it is compared with the realpath of the new name in case
    // the scratch folder sits under a link.
    char real[PATH_MAX];
    ASSERT_NE(realpath(b.c_str(), real), nullptr);
    EXPECT_EQ(std::string(where), std::string(real));
    char tiny[4];
    // readlink gets size - 1 = 3 bytes and a NUL follows, so a too-small buffer gives a cut path
    // and 3, not a failure.
    EXPECT_EQ(scanfile_fd_path(fd, tiny, sizeof(tiny), nullptr), 3);
    EXPECT_EQ(strlen(tiny), 3u);
    close(fd);
    // readlink of "/proc/self/fd/-1" fails, so the result is -1, while link is still filled.
    EXPECT_LT(scanfile_fd_path(-1, where, sizeof(where), link), 0);
}

}  // namespace
