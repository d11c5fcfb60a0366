/* Opening files of the daemon's folders: only the regular file at the name, never
 * through a planted link, never blocked by a FIFO, never truncating what is refused. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kespcommon/kesp_file.h"
#include "zv_test_support.h"

namespace {

// Each test gets a fresh ScratchDir holding "victim" with the 8 bytes "precious". The kept path
// lets the checks show that refused opens left that file untouched.
class OwnFile : public ::testing::Test {
protected:
    // dir must stay declared before victim: members are initialized in declaration order, and
    // victim's initializer writes into dir.
    ScratchDir dir;
    std::string victim = dir.Write("victim", "precious");
};

}  // namespace

// One of each refused kind is made beside the victim, and kesp_file_fopen is tried on each name
// with several modes. Each case expects either a stream, or null with one exact errno.
TEST_F(OwnFile, RefusesWhatIsNotARegularFileWithOneName)
{
    // "link" points at the victim, so an open that followed it would read or write "precious".
    ASSERT_EQ(symlink(victim.c_str(), (dir / "link").c_str()), 0);
    // "dangling" points at a name that does not exist; a "w" or "a" open that followed it would
    // create "nowhere", which the check after the loop rules out.
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    // The hard link gives the victim a second name. The table expects every writing mode on it to
    // fail with EMLINK, while plain "r" still opens.
    ASSERT_EQ(link(victim.c_str(), (dir / "hardlink").c_str()), 0);
    struct Case {
        const char *name;
        const char *mode;
        int err; /* 0: opens */
    } cases[] = {
        {"link", "r", ELOOP},        {"link", "w", ELOOP},      {"link", "a+", ELOOP},
        {"dangling", "w", ELOOP},    {"dangling", "a", ELOOP},  {"fifo", "r", EINVAL},
        {"fifo", "w", EINVAL},       {"fifo", "a+", EINVAL},    {"folder", "r", EINVAL},
        {"hardlink", "w", EMLINK},   {"hardlink", "a", EMLINK}, {"hardlink", "r+", EMLINK},
        {"hardlink", "r", 0},        {"missing", "r", ENOENT},  {"victim", "x", EINVAL},
    };
    // alarm(10) arms a 10-second signal that ends the run if an open hangs.
    alarm(10); /* an open that waits for the FIFO's other end ends the program */
    for (const Case &c : cases) {
        // Each failure message names the case, such as link "a+".
        SCOPED_TRACE(std::string(c.name) + " \"" + c.mode + "\"");
        // errno is cleared so a value left by an earlier case is not reported as the cause here.
        errno = 0;
        FILE *f = kesp_file_fopen((dir / c.name).c_str(), c.mode);
        if (c.err == 0) {
            EXPECT_NE(f, nullptr) << strerror(errno);
        } else {
            EXPECT_EQ(f, nullptr);
            // errno is compared only for cases expected to fail.
            EXPECT_EQ(errno, c.err) << strerror(errno);
        }
        // A case expected to fail that wrongly opened is closed as well, so no stream leaks into
        // the next case.
        if (f != nullptr)
            fclose(f);
    }
    // alarm(0) cancels the pending alarm once every open has returned, so it cannot fire later in
    // the run.
    alarm(0);
    /* Nothing refused was created, truncated or written through. */
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_FALSE(FileExists(dir / "nowhere"));
    EXPECT_FALSE(FileExists(dir / "missing"));
    // 8 is the length of "precious". The hard link shares the victim's content, so a refused "w"
    // on it truncated nothing.
    EXPECT_EQ(FileSize(dir / "hardlink"), 8u);

    // The three refusal codes get their own texts; ENOENT falls back to the system text.
    EXPECT_STREQ(kesp_file_strerror(ELOOP), "a symbolic link");
    EXPECT_STREQ(kesp_file_strerror(EINVAL), "not a regular file");
    EXPECT_STREQ(kesp_file_strerror(EMLINK), "a file with more than one name");
    EXPECT_STREQ(kesp_file_strerror(ENOENT), strerror(ENOENT));
    // kesp_file_refused marks only the refusals, not ordinary failures such as ENOENT or EACCES.
    EXPECT_TRUE(kesp_file_refused(ELOOP) && kesp_file_refused(EINVAL) && kesp_file_refused(EMLINK));
    EXPECT_FALSE(kesp_file_refused(ENOENT) || kesp_file_refused(EACCES));
}

// Modes open, append, truncate and create as fopen does, and a file created through
// kesp_file_fopen gets mode 0600.
TEST_F(OwnFile, ModesBehaveLikeFopenAndCreateOwnerOnly)
{
    std::string path = dir / "file";
    // "ae" appends with close-on-exec. The file does not exist yet, so it is created, and its mode
    // and flags are checked below.
    FILE *f = kesp_file_fopen(path.c_str(), "ae");
    ASSERT_NE(f, nullptr);
    struct stat st;
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    // FIFOs are refused without waiting, yet the descriptor handed back must be blocking.
    EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
    fputs("one\n", f);
    fclose(f);
    // "a+" writes after "one\n" instead of truncating, giving "one\ntwo\n".
    f = kesp_file_fopen(path.c_str(), "a+");
    ASSERT_NE(f, nullptr);
    fputs("two\n", f);
    fclose(f);
    EXPECT_EQ(ReadFile(path), "one\ntwo\n");

    f = kesp_file_fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[16] = {};
    EXPECT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "one\n");
    // A write through "r" must fail, either at fputs or when the buffered byte is flushed; either
    // failure passes.
    EXPECT_EQ(fputs("x", f) == EOF || fflush(f) == EOF, true) << "written through \"r\"";
    fclose(f);

    // "w" truncates the existing file to 0 bytes at open, before any write.
    f = kesp_file_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(FileSize(path), 0u);
    fputs("new", f);
    fclose(f);
    EXPECT_EQ(ReadFile(path), "new");
    // "wx" creates exclusively, so the existing file makes it fail with EEXIST.
    EXPECT_EQ(kesp_file_fopen(path.c_str(), "wx"), nullptr);
    EXPECT_EQ(errno, EEXIST);

    // With kesp_file_open, the caller's mode is filtered by the umask instead of fixed at 0600.
    // For example, umask 022 leaves 0644 and umask 077 leaves 0600.
    int fd = kesp_file_open((dir / "pid").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~CurrentUmask());
    close(fd);
    // A null path, a null mode or an unknown mode returns failure instead of opening anything.
    EXPECT_EQ(kesp_file_open(nullptr, O_RDONLY, 0), -1);
    EXPECT_EQ(kesp_file_fopen(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(kesp_file_fopen(path.c_str(), "q"), nullptr);
}

// Opening a name relative to a folder descriptor gives the same refusals and errno values as
// opening by path.
TEST_F(OwnFile, NamesUnderAFolderDescriptorGetTheSameChecks)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(victim.c_str(), (dir / "link").c_str()), 0);
    int folder = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    alarm(10); /* an open that waits for the FIFO's writer ends the program */
    errno = 0;
    // The FIFO is refused with EINVAL without waiting for a writer.
    EXPECT_EQ(kesp_file_openat(folder, "fifo", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kesp_file_openat(folder, "link", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(kesp_file_openat(folder, "missing", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    alarm(0);
    int fd = kesp_file_openat(folder, "victim", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
    char text[16] = {};
    // The read asks for 16 bytes and gets 8. The zero-filled rest of text ends the string for
    // STREQ.
    EXPECT_EQ(read(fd, text, sizeof text), 8);
    EXPECT_STREQ(text, "precious");
    close(fd);
    close(folder);
}

/* A path a caller names is walked from "/": a link or a file at a folder on the way, a
 * relative path and a "." or ".." name stop the walk with why and where, before its end
 * is looked at; the folders reached are told "/" first. */
TEST_F(OwnFile, WalkFromTheRootStopsAtALinkOnTheWay)
{
    // realpath resolves any links in the scratch folder's own path, so the expected stop names
    // depend only on the links made here.
    char *real = realpath(dir.Path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string top = real;
    free(real);
    ASSERT_EQ(mkdir((top + "/sub").c_str(), 0700), 0);
    // "link" points at "sub", so "link/new" would land in "sub" if it were followed.
    ASSERT_EQ(symlink((top + "/sub").c_str(), (top + "/link").c_str()), 0);
    const struct {
        std::string path;
        int rc;
        const char *stop; /* the name the walk stopped at */
        // True only when the name the walk stopped at is a symbolic link.
        bool link;
    } cases[] = {
        {top + "/sub/new", 0, "", false},
        {top + "//sub///new", 0, "", false},
        {top + "/link/new", KESP_FILE_LINK_ON_WAY, "link", true},
        {top + "/victim/new", KESP_FILE_NOT_FOLDER_ON_WAY, "victim", false},
        {top + "/missing/new", ENOENT, "missing", false},
        {"sub/new", KESP_FILE_NOT_FULL_PATH, "", false},
        {"new", KESP_FILE_NOT_FULL_PATH, "", false},
        {top + "/sub/../victim", KESP_FILE_NOT_FULL_PATH, "", false},
        {top + "/./victim", KESP_FILE_NOT_FULL_PATH, "", false},
        {top + "/sub/", KESP_FILE_NOT_FULL_PATH, "", false},
        {"/", KESP_FILE_NOT_FULL_PATH, "", false},
        {"", KESP_FILE_NOT_FULL_PATH, "", false},
    };
    // On success, fd is the folder holding the last name, and name is that last name.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        int fd = -1;
        std::string name;
        std::vector<kesp_file_way_folder> way;
        kesp_file_way_stop stop;
        EXPECT_EQ(kesp_file_open_way(c.path, &fd, &name, &way, &stop), c.rc)
            << kesp_file_strerror(c.rc);
        EXPECT_EQ(stop.name, c.stop);
        EXPECT_EQ(stop.link, c.link);
        // A failed walk leaves nothing open, and its code is either a refusal or ENOENT.
        if (c.rc != 0) {
            EXPECT_EQ(fd, -1) << "nothing left open";
            EXPECT_TRUE(kesp_file_refused(c.rc) || c.rc == ENOENT);
            continue;
        }
        EXPECT_EQ(name, "new");
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        close(fd);
        // The way holds at least "/" and top/sub, in walk order. The last entry's inode must match
        // the returned folder.
        ASSERT_GE(way.size(), 2u);
        EXPECT_EQ(way.front().path, "/");
        EXPECT_EQ(way.back().path, top + "/sub");
        EXPECT_EQ(way.back().st.st_ino, st.st_ino);
    }
    EXPECT_STREQ(kesp_file_strerror(KESP_FILE_LINK_ON_WAY), "a folder on the way is a symbolic link");
    // "new" is never created, because the walk only opens the folders on the way.
    EXPECT_FALSE(FileExists(top + "/sub/new")) << "the last name is not looked at";
}
