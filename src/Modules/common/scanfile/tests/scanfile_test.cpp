// Write-back of cleaned content: the original is intact after every failure, the new
// content lands whole with the kept owner, group and mode, links are never followed.
#include "scanfile/scanfile.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <limits.h>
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

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace {
// What this program removes and syncs, in order, while g_watch is set: "unlink NAME" and
// "fsync FOLDER" (the folder a synced descriptor names). Both go on to the C library's.
std::atomic<bool> g_watch{false};
std::mutex g_calls_lock;
std::vector<std::string> g_calls;

std::string FdName(int fd) {
    char link[64], where[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, where, sizeof(where) - 1);
    return n > 0 ? std::string(where, (size_t)n) : "?";
}
}  // namespace

extern "C" int unlinkat(int dirfd, const char *name, int flags) {
    using Unlinkat = int (*)(int, const char *, int);
    static const Unlinkat next = reinterpret_cast<Unlinkat>(dlsym(RTLD_NEXT, "unlinkat"));
    if (g_watch) {
        std::lock_guard<std::mutex> guard(g_calls_lock);
        g_calls.push_back("unlink " + FdName(dirfd) + "/" + name);
    }
    return next(dirfd, name, flags);
}

extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const Fsync next = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    if (g_watch) {
        std::lock_guard<std::mutex> guard(g_calls_lock);
        g_calls.push_back("fsync " + FdName(fd));
    }
    return next(fd);
}

namespace {

// A cleaned-content resource over bytes; failures come from the stand-in's rules.
struct Resource {
    explicit Resource(const std::string &data) {
        EXPECT_EQ(brenic_standin_buffer_resource(data.data(), (uint32_t)data.size(), &res), 0);
    }
    ~Resource() {
        if (res != nullptr) KXCloseResource(res);
    }
    RESOURCE *res = nullptr;
};

struct FailureRules {
    ~FailureRules() { brenic_standin_clear_failures(); }
};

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

std::string Big(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + i % 26);
    return s;
}

class ScanFileReplace : public ::testing::Test {
protected:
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
        scanfile_target t = {fd, -1, nullptr, path.c_str()};
        return scanfile_replace(&t, r.res);
    }
    ScratchDir dir;
    std::string path;
    int fd = -1;
    FailureRules rules;
};

TEST_F(ScanFileReplace, NewContentKeepsOwnerGroupAndModeAndLeavesNoTemporary) {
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
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"victim.bin"});
}

TEST_F(ScanFileReplace, EmptyResourceGivesEmptyFile) {
    ASSERT_EQ(Replace(""), 0);
    EXPECT_EQ(FileSize(path), 0);
}

// Every failure: its code, and the original whole with nothing left beside it.
TEST_F(ScanFileReplace, FailuresLeaveTheOriginal) {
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
        brenic_standin_clear_failures();
        EXPECT_TRUE(log.Contains(c.log));
        EXPECT_EQ(ReadFile(path), "INFECTED-CONTENT");
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"victim.bin"});
    }
}

TEST_F(ScanFileReplace, ClosedDescriptorIsAStatFailure) {
    Resource r("x");
    scanfile_target t = {-1, -1, nullptr, path.c_str()};
    EXPECT_EQ(scanfile_replace(&t, r.res), SCANFILE_ERR_REWIND);
    EXPECT_EQ(ReadFile(path), "INFECTED-CONTENT");
}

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
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {2048, 2048};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
        Resource r(Big(10000));
        scanfile_target t = {fd, -1, nullptr, path.c_str()};
        _exit(-scanfile_replace(&t, r.res));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), -SCANFILE_ERR_WRITE);
    EXPECT_EQ(ReadFile(path), "INFECTED-CONTENT");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"victim.bin"});
}

// The owner writes the file while the new content is made (the temporary file beside it
// shows the moment): the rename would lose that write, so the file is kept as written,
// the temporary goes, and the result is SCANFILE_ERR_CHANGED, with words in the log. A
// write by appending, in place of the same size, or a change of mode (change time only).
TEST_F(ScanFileReplace, WriteWhileReplacingKeepsTheFile) {
    static std::string g_path;
    static int g_kind;
    const struct {
        const char *name;
        std::string expected;
    } cases[] = {
        {"appended", "INFECTED-CONTENTa line\n"},
        {"same size in place", "infected-CONTENT"},
        {"mode changed", "INFECTED-CONTENT"},
    };
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(cases[kind].name);
        ASSERT_TRUE(WriteFile(path, "INFECTED-CONTENT"));
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        g_path = path;
        g_kind = kind;
        scanfile_step_hook = [](const char *step) {
            if (strcmp(step, "replace-rename") != 0) return;
            if (g_kind == 2) {
                EXPECT_EQ(chmod(g_path.c_str(), 0600), 0);
                return;
            }
            int w = open(g_path.c_str(), g_kind == 0 ? (O_WRONLY | O_APPEND) : O_WRONLY);
            ASSERT_GE(w, 0);
            const char *text = g_kind == 0 ? "a line\n" : "infected";
            EXPECT_EQ(write(w, text, strlen(text)), (ssize_t)strlen(text));
            close(w);
        };
        LogMask mask(0xff);
        LogCapture log;
        int rc = Replace("clean");
        scanfile_step_hook = nullptr;
        EXPECT_EQ(rc, SCANFILE_ERR_CHANGED);
        EXPECT_EQ(ReadFile(path), cases[kind].expected);
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"victim.bin"});
        EXPECT_TRUE(log.Contains("replace(" + path +
                                 ") refused: the file was written after it was copied"));
    }
    // Left alone, the same replace goes through.
    EXPECT_EQ(Replace("clean"), 0);
    EXPECT_EQ(ReadFile(path), "clean");
}

// Cleaned content with long runs of zeros (a sparse file's holes) is written with its
// holes kept: the new file takes no more room than its data.
TEST_F(ScanFileReplace, HolesOfTheContentStayHoles) {
    std::string content(8u << 20, '\0');
    memcpy(&content[0], "head", 4);
    memcpy(&content[content.size() - 4], "tail", 4);
    ASSERT_EQ(Replace(content), 0);
    EXPECT_EQ(ReadFile(path), content);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ((size_t)st.st_size, content.size());
    EXPECT_LT((uint64_t)st.st_blocks * 512u, 1u << 20) << "the zeros were written";
}

// The entry is a link planted to another file: it is not the file that was opened, so
// nothing is replaced and the file it points to is never written.
TEST_F(ScanFileReplace, PlantedLinkIsReplacedNotFollowed) {
    std::string other = dir.Write("other.txt", "DO-NOT-TOUCH");
    std::string link = dir / "link";
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    Resource r("clean");
    scanfile_target t = {fd, -1, nullptr, link.c_str()};
    ASSERT_EQ(scanfile_replace(&t, r.res), SCANFILE_ERR_MOVED);
    EXPECT_EQ(ReadFile(other), "DO-NOT-TOUCH");
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(path), "INFECTED-CONTENT");
}

// The file was moved after it was opened: the clean content lands at the path, and the
// moved copy (found through the descriptor) is removed.
TEST_F(ScanFileReplace, MovedFileIsRemovedWhereItWent) {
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
    scanfile_target t = {fd, dirfd, "victim.bin", "/nowhere/victim.bin"};
    EXPECT_EQ(scanfile_replace(&t, r.res), 0);
    close(dirfd);
    EXPECT_EQ(ReadFile(path), "clean");
}

// What happens to the name of a scanned file between its scan and the act on it, and what
// a delete and a replace then do: the act reaches only the file that was opened, through
// folders that are no links; anything else is refused with SCANFILE_ERR_MOVED and
// touches nothing. Every case runs with the path alone and with a folder descriptor
// (the on-demand walk's), for delete and for replace.
TEST(ScanFileChecked, ActsOnlyOnTheOpenedFile) {
    enum Change {
        kNone,
        kFolderSwappedForLink,
        kFolderBehindAStandingLink,
        kSavedAnewOverIt,
        kLinkAtTheName,
        kMoved,
        kRemoved
    };
    struct Case {
        const char *name;
        Change change;
        int delete_rc;         // path alone
        int delete_rc_dirfd;   // with the folder descriptor
        int replace_rc;
        int replace_rc_dirfd;
    } cases[] = {
        {"unchanged", kNone, 0, 0, 0, 0},
        // the folder descriptor still holds the real folder, where the file still is
        {"folder swapped for a link", kFolderSwappedForLink, SCANFILE_ERR_MOVED, 0,
         SCANFILE_ERR_MOVED, 0},
        // a link that leads where the file is (a linked /home): acted on through it
        {"folder behind a standing link", kFolderBehindAStandingLink, 0, 0, 0, 0},
        {"saved anew over it", kSavedAnewOverIt, SCANFILE_ERR_MOVED, SCANFILE_ERR_MOVED,
         SCANFILE_ERR_MOVED, SCANFILE_ERR_MOVED},
        {"link at the name", kLinkAtTheName, SCANFILE_ERR_MOVED, SCANFILE_ERR_MOVED,
         SCANFILE_ERR_MOVED, SCANFILE_ERR_MOVED},
        {"moved in its folder", kMoved, 0, SCANFILE_ERR_NOENT, 0, 0},
        {"removed", kRemoved, SCANFILE_ERR_NOENT, SCANFILE_ERR_NOENT, 0, 0},
    };
    for (const Case &c : cases) {
        for (bool with_dirfd : {false, true}) {
            for (bool replace : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (with_dirfd ? ", folder descriptor" : ", path") +
                             (replace ? ", replace" : ", delete"));
                ScratchDir top;
                ASSERT_EQ(mkdir((top / "d").c_str(), 0755), 0);
                ASSERT_EQ(mkdir((top / "other").c_str(), 0755), 0);
                const std::string path = top / "d/victim";
                const std::string others = top.Write("other/victim", "SOMEONE-ELSES");
                ASSERT_TRUE(WriteFile(path, "DETECTED"));
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                int dirfd = open((top / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_GE(dirfd, 0);
                switch (c.change) {
                case kNone:
                    break;
                case kFolderSwappedForLink:
                    ASSERT_EQ(rename((top / "d").c_str(), (top / "d.old").c_str()), 0);
                    ASSERT_EQ(symlink((top / "other").c_str(), (top / "d").c_str()), 0);
                    break;
                case kFolderBehindAStandingLink:
                    ASSERT_EQ(rename((top / "d").c_str(), (top / "d.real").c_str()), 0);
                    ASSERT_EQ(symlink((top / "d.real").c_str(), (top / "d").c_str()), 0);
                    break;
                case kSavedAnewOverIt:
                    ASSERT_TRUE(WriteFile(top / "d/.victim.new", "NEW-VERSION"));
                    ASSERT_EQ(rename((top / "d/.victim.new").c_str(), path.c_str()), 0);
                    break;
                case kLinkAtTheName:
                    ASSERT_EQ(unlink(path.c_str()), 0);
                    ASSERT_EQ(symlink(others.c_str(), path.c_str()), 0);
                    break;
                case kMoved:
                    ASSERT_EQ(rename(path.c_str(), (top / "d/moved").c_str()), 0);
                    break;
                case kRemoved:
                    ASSERT_EQ(unlink(path.c_str()), 0);
                    break;
                }
                int rc;
                LogMask mask(0xff);
                LogCapture log;
                if (replace) {
                    Resource r("CLEANED");
                    scanfile_target t = {fd, with_dirfd ? dirfd : -1, "victim", path.c_str()};
                    rc = scanfile_replace(&t, r.res);
                    EXPECT_EQ(rc, with_dirfd ? c.replace_rc_dirfd : c.replace_rc);
                } else {
                    rc = with_dirfd ? scanfile_unlink_checked(dirfd, "victim", fd, path.c_str())
                                    : scanfile_unlink_path_checked(path.c_str(), fd);
                    EXPECT_EQ(rc, with_dirfd ? c.delete_rc_dirfd : c.delete_rc);
                }
                // Someone else's file is never touched, whatever the road.
                EXPECT_EQ(ReadFile(others), "SOMEONE-ELSES");
                if (rc == SCANFILE_ERR_MOVED) {
                    EXPECT_TRUE(log.Contains(std::string(replace ? "replace(" : "unlink(") + path +
                                             ") refused: "))
                        << testing::PrintToString(log.Lines());
                    if (c.change == kSavedAnewOverIt) {
                        EXPECT_EQ(ReadFile(path), "NEW-VERSION");
                    }
                    if (c.change == kFolderSwappedForLink) {
                        EXPECT_EQ(ReadFile(top / "d.old/victim"), "DETECTED");
                    }
                    if (c.change == kLinkAtTheName) {
                        struct stat st;
                        ASSERT_EQ(lstat(path.c_str(), &st), 0);
                        EXPECT_TRUE(S_ISLNK(st.st_mode));
                    }
                }
                if (rc == 0) {
                    const bool swapped = c.change == kFolderSwappedForLink;
                    if (replace) {
                        EXPECT_EQ(ReadFile(swapped ? top / "d.old/victim" : path), "CLEANED");
                        if (c.change == kMoved) {
                            EXPECT_FALSE(FileExists(top / "d/moved"));
                        }
                    } else {
                        // The detected file is gone wherever it was.
                        EXPECT_FALSE(FileExists(swapped            ? top / "d.old/victim"
                                                : c.change == kMoved ? top / "d/moved"
                                                                     : path));
                    }
                }
                for (const std::string &folder : {top / "d", top / "d.old", top / "d.real", top / "other"})
                    for (const std::string &n : Entries(folder))
                        EXPECT_EQ(n.find(".zvclean-"), std::string::npos) << folder << "/" << n;
                close(fd);
                close(dirfd);
            }
        }
    }
}

// The folder walk: links and non-folders on the way are refused, the name is handed back.
TEST(ScanFileChecked, OpenParentWalksWithoutLinks) {
    ScratchDir top;
    ASSERT_EQ(mkdir((top / "real").c_str(), 0755), 0);
    top.Write("real/f", "x");
    top.Write("plain", "x");
    ASSERT_EQ(symlink((top / "real").c_str(), (top / "link").c_str()), 0);
    struct Case {
        std::string path;
        int err;  // 0: opened
    } cases[] = {
        {top / "real/f", 0},
        {top / "real//f", 0},
        {top / "link/f", ELOOP},
        {top / "plain/f", ENOTDIR},
        {top / "missing/f", ENOENT},
        {top / "real/../real/f", EINVAL},
        {top / "real/", EINVAL},
        {"", EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int dirfd = -1;
        char name[256];
        errno = 0;
        int rc = scanfile_open_parent(c.path.c_str(), &dirfd, name, sizeof(name));
        if (c.err == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_STREQ(name, "f");
            struct stat st;
            EXPECT_EQ(fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW), 0);
            close(dirfd);
        } else {
            EXPECT_EQ(rc, -1);
            // O_NOFOLLOW on a link to a folder answers ELOOP or ENOTDIR by kernel.
            if (c.err == ELOOP)
                EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
            else
                EXPECT_EQ(errno, c.err);
        }
    }
}

// The scan's open and the acts' walk follow a link only where no user but root can make
// or change it: root's link in a folder of root's that group and others cannot write.
TEST(ScanFileWalk, FollowsOnlyRootsLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give links and folders to a user";
    constexpr uid_t kUser = 4242;
    ScratchDir scratch;
    char real[PATH_MAX];
    ASSERT_NE(realpath(scratch.Path().c_str(), real), nullptr);
    const std::string top = real;
    auto folder = [&](const std::string &name, mode_t mode, uid_t owner) {
        ASSERT_EQ(mkdir((top + "/" + name).c_str(), mode), 0);
        ASSERT_EQ(chmod((top + "/" + name).c_str(), mode), 0);
        ASSERT_EQ(chown((top + "/" + name).c_str(), owner, owner), 0);
    };
    auto link = [&](const std::string &target, const std::string &name, uid_t owner) {
        ASSERT_EQ(symlink(target.c_str(), (top + "/" + name).c_str()), 0);
        ASSERT_EQ(lchown((top + "/" + name).c_str(), owner, owner), 0);
    };
    folder("secret", 0700, 0);  // root's private folder with root's file
    WriteFile(top + "/secret/f", "ROOT'S");
    folder("root", 0755, 0);  // links nobody else can change
    folder("groupw", 0775, 0);
    folder("sticky", 01777, 0);
    folder("home", 0755, kUser);  // a user's own folder
    link(top + "/secret", "root/abs", 0);
    link("../secret", "root/rel", 0);
    link(top + "/secret", "root/users", kUser);  // a user's link in root's folder: chown'd
    link(top + "/secret", "groupw/l", 0);
    link(top + "/secret", "sticky/l", 0);
    link(top + "/secret", "home/d", kUser);  // the attack: ~/d is a link to root's folder
    link(top + "/secret", "home/rootlink", 0);  // root's link in a user's folder
    link(top + "/home", "root/tohome", 0);  // root's link to the user's folder, then its link
    link(top + "/root/loop2", "root/loop1", 0);
    link(top + "/root/loop1", "root/loop2", 0);
    link(top + "/secret/f", "root/atend", 0);
    const std::string file = top + "/secret/f";

    struct Case {
        const char *path;   // under top
        int trusted_rc;     // scanfile_open_regular without READ_THROUGH: 0 opened, else -errno
        bool read_through;  // opened with READ_THROUGH, *user_link set
    } cases[] = {
        {"secret/f", 0, false},
        {"root/abs/f", 0, false},
        {"root/rel/f", 0, false},
        {"root/./rel/../root/abs/f", 0, false},  // ".." from where the link led
        {"root/users/f", -ELOOP, true},
        {"groupw/l/f", -ELOOP, true},
        {"sticky/l/f", -ELOOP, true},
        {"home/d/f", -ELOOP, true},
        {"home/rootlink/f", -ELOOP, true},
        {"root/tohome/d/f", -ELOOP, true},
        {"root/loop1/f", -ELOOP, false},
        {"root/atend", -ELOOP, false},
        {"secret", -EISDIR, false},
        {"root/missing/f", -ENOENT, false},
    };
    for (const Case &c : cases) {
        const std::string path = top + "/" + c.path;
        SCOPED_TRACE(path);
        char reached[PATH_MAX];
        int user_link = -1;
        int fd = scanfile_open_regular(path.c_str(), SCANFILE_OPEN_TRUSTED_LINKS, reached,
                                       sizeof(reached), &user_link);
        if (c.trusted_rc == 0) {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(user_link, 0);
            EXPECT_EQ(std::string(reached), file);  // the path as reached: no link in it
            EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
            close(fd);
        } else {
            EXPECT_EQ(fd, c.trusted_rc);
        }
        // The acts' walk to the folder agrees with the open.
        int dirfd = -1;
        char name[NAME_MAX + 1];
        int prc = scanfile_open_parent_trusted(path.c_str(), &dirfd, name, sizeof(name), reached,
                                               sizeof(reached));
        if (c.trusted_rc == -ELOOP && c.read_through) {
            EXPECT_EQ(prc, -1);
            EXPECT_EQ(errno, ELOOP);
        }
        if (prc == 0) close(dirfd);
        user_link = -1;
        fd = scanfile_open_regular(path.c_str(), SCANFILE_OPEN_READ_THROUGH, reached,
                                   sizeof(reached), &user_link);
        if (c.read_through) {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(user_link, 1);
            EXPECT_EQ(std::string(reached), path);  // kept as given: never acted on
            close(fd);
        } else if (c.trusted_rc == 0) {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(user_link, 0);
            EXPECT_EQ(std::string(reached), file);
            close(fd);
        } else {
            EXPECT_EQ(fd, c.trusted_rc);
        }
    }

    // Removal by path, as every road acts: a user's link on the way is refused, before
    // the scan and when swapped in during it; root's own link is acted through.
    enum When { kBefore, kDuring };
    struct Act {
        const char *name;
        When when;
        bool users;  // the link the user owns, in the user's folder; else root's in root's
        int rc;
    } acts[] = {
        {"user's link before", kBefore, true, SCANFILE_ERR_MOVED},
        {"user's link swapped in", kDuring, true, SCANFILE_ERR_MOVED},
        {"root's link before", kBefore, false, 0},
    };
    for (const Act &a : acts) {
        for (bool replace : {false, true}) {
            SCOPED_TRACE(std::string(a.name) + (replace ? ", replace" : ", delete"));
            ASSERT_TRUE(WriteFile(file, "ROOT'S"));
            const std::string base = top + (a.users ? "/home" : "/root");
            const std::string via = base + "/w";
            if (a.when == kBefore) {
                link(top + "/secret", (a.users ? "home/w" : "root/w"), a.users ? kUser : 0);
            } else {
                ASSERT_EQ(mkdir(via.c_str(), 0755), 0);
                ASSERT_TRUE(WriteFile(via + "/f", "USER'S"));
            }
            const std::string path = via + "/f";
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            if (a.when == kDuring) {
                // The user's own file was scanned; root's is at the end of the new link.
                ASSERT_EQ(unlink(path.c_str()), 0);
                ASSERT_EQ(rmdir(via.c_str()), 0);
                link(top + "/secret", "home/w", kUser);
            }
            int rc;
            if (replace) {
                Resource r("CLEANED");
                scanfile_target t = {fd, -1, nullptr, path.c_str()};
                rc = scanfile_replace(&t, r.res);
            } else {
                rc = scanfile_unlink_path_checked(path.c_str(), fd);
            }
            EXPECT_EQ(rc, a.rc);
            if (a.rc != 0) EXPECT_EQ(ReadFile(file), "ROOT'S");
            else if (replace) EXPECT_EQ(ReadFile(file), "CLEANED");
            else EXPECT_FALSE(FileExists(file));
            close(fd);
            ASSERT_EQ(unlink(via.c_str()), 0);
        }
    }
}

// A removal is on disk before the caller hears of it: the folder it was made in is synced
// after the unlink and before the return (a quarantine drops its removal marker next; a
// power loss in between must not bring back a file whose record says it went).
TEST(ScanFileChecked, ARemovalIsSyncedBeforeItReturns) {
    ScratchDir dir;
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
    const std::string folder = real;
    ASSERT_EQ(mkdir((folder + "/went").c_str(), 0755), 0);
    const struct {
        const char *name;
        bool with_dirfd;
        bool moved; /* renamed into went/ before the removal */
    } cases[] = {
        {"by folder descriptor", true, false},
        {"by path", false, false},
        {"by path, the file renamed away", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/victim";
        const std::string removed = c.moved ? folder + "/went/victim" : path;
        const std::string synced = c.moved ? folder + "/went" : folder;
        ASSERT_TRUE(WriteFile(path, "x"));
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (c.moved) {
            ASSERT_EQ(rename(path.c_str(), removed.c_str()), 0);
        }
        int dirfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd, 0);
        {
            std::lock_guard<std::mutex> guard(g_calls_lock);
            g_calls.clear();
        }
        g_watch = true;
        int rc = c.with_dirfd ? scanfile_unlink_checked(dirfd, "victim", fd, path.c_str())
                              : scanfile_unlink_path_checked(path.c_str(), fd);
        g_watch = false;
        EXPECT_EQ(rc, 0);
        EXPECT_FALSE(FileExists(removed));
        std::vector<std::string> calls;
        {
            std::lock_guard<std::mutex> guard(g_calls_lock);
            calls = g_calls;
        }
        const std::vector<std::string> expected = {"unlink " + removed, "fsync " + synced};
        EXPECT_EQ(calls, expected);
        close(dirfd);
        close(fd);
    }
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
    char real[PATH_MAX];
    ASSERT_NE(realpath(b.c_str(), real), nullptr);
    EXPECT_EQ(std::string(where), std::string(real));
    char tiny[4];
    EXPECT_EQ(scanfile_fd_path(fd, tiny, sizeof(tiny), nullptr), 3);
    EXPECT_EQ(strlen(tiny), 3u);
    close(fd);
    EXPECT_LT(scanfile_fd_path(-1, where, sizeof(where), link), 0);
}

}  // namespace
