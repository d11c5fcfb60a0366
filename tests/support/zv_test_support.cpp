/*
 * Helpers for tests on POSIX: scratch folders made with mkdtemp and torn down by a recursive
 * removal that never follows links, whole-file writes and reads, file metadata, load-scaled
 * waiting and scoped working folders. WriteFile and RunUnprivileged report problems as GoogleTest
 * failures, while most other helpers throw std::runtime_error so a test stops at once.
 * LoadScaledMs turns a quiet-machine bound into the bound WaitFor actually waits. RunUnprivileged
 * forks, drops the child to kZvUnprivilegedUid and turns the child's exit status back into a pass,
 * failure or skip in the parent.
 */
#include "zv_test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

/* Removes the entry name below the open folder parent; a folder is emptied first,
 * after its owner permissions are opened up so that its entries can be reached. */
void RemoveAt(int parent, const char *name)
{
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a symbolic link count as itself, so it is unlinked and never
    // followed into its target; an entry that is already gone is left alone.
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(parent, name, 0);
        return;
    }
    // Without owner read, write and search a folder's entries can be neither listed nor removed;
    // for example a 0500 folder becomes 0700 before it is emptied.
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
        fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0);
    // O_NOFOLLOW keeps the walk from entering a link that took the folder's place since the
    // fstatat.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR *dir = fdopendir(fd);
        if (dir == nullptr) {
            close(fd);
        } else {
            /* Names first, removal after: the folder is not changed while read. */
            std::vector<std::string> names;
            while (struct dirent *entry = readdir(dir)) {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            }
            for (const std::string &child : names)
                RemoveAt(dirfd(dir), child.c_str());
            closedir(dir);
        }
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

std::string MakeTempDir()
{
    const char *tmp = getenv("TMPDIR");
    // mkdtemp replaces the six X and creates the folder with mode 0700; an empty TMPDIR counts as
    // unset.
    std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/zv_test_XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr)
        throw std::runtime_error("mkdtemp " + templ + " failed: " + strerror(errno));
    return templ;
}

void RemoveTree(const std::string &path)
{
    if (!path.empty())
        RemoveAt(AT_FDCWD, path.c_str());
}

ScratchDir::ScratchDir() : m_path(MakeTempDir()) {}

ScratchDir::~ScratchDir() { RemoveTree(m_path); }

std::string ScratchDir::Write(const std::string &name, const std::string &content, int mode) const
{
    std::string path = *this / name;
    if (!WriteFile(path, content, mode))
        throw std::runtime_error("cannot write " + path);
    return path;
}

bool WriteFile(const std::string &path, const std::string &content, int mode)
{
    // trunc replaces any old content; close flushes, so a full disk shows in the stream state
    // checked next.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
        return false;
    }
    // chmod runs after the write so the requested mode holds whatever the umask gave a new file.
    if (mode >= 0 && chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        ADD_FAILURE() << "chmod " << path << " failed: " << strerror(errno);
        return false;
    }
    return true;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool FileExists(const std::string &path)
{
    struct stat st;
    // lstat, so a dangling link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

uint64_t FileSize(const std::string &path)
{
    struct stat st;
    // stat follows links, so a link reports its target's size.
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("stat failed on " + path);
    return static_cast<uint64_t>(st.st_size);
}

void SetMtime(const std::string &path, int64_t seconds, long nanoseconds)
{
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = nanoseconds;
    times[1] = times[0];
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("utimensat failed on " + path);
}

mode_t CurrentUmask()
{
    // umask can only be read by setting it, so it is set to 0 and at once put back.
    mode_t old = umask(0);
    umask(old);
    return old;
}

bool WaitFor(const std::function<bool()> &cond, int timeout_ms)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(LoadScaledMs(timeout_ms));
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check after the deadline, so a condition that turned true during the final sleep
    // still counts.
    return cond();
}

int LoadScaledMs(int ms)
{
    double load = 0.0;
    int runnable = 0;
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        // The first field of /proc/loadavg is the one-minute average and the number before the
        // slash in the fourth is the count of entities runnable now; a partial read counts as no
        // load.
        if (fscanf(f, "%lf %*f %*f %d/", &load, &runnable) != 2) {
            load = 0.0;
            runnable = 0;
        }
        fclose(f);
    }
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const double busiest = runnable > load ? runnable : load;
    // Example: ms 5000, load 3.0, 6 runnable, 4 processors: busiest 6, factor 1 + 6/4 = 2.5,
    // result 12500. Without /proc/loadavg or a processor count the factor stays 1.
    double factor = 1.0 + (cpus > 0 && busiest > 0 ? busiest / static_cast<double>(cpus) : 0.0);
    if (factor > 10.0)
        factor = 10.0;
    const double scaled = ms * factor;
    // Clamped below INT_MAX so the conversion cannot overflow.
    return scaled < 2e9 ? static_cast<int>(scaled) : 2000000000;
}

ScopedChdir::ScopedChdir(const std::string &dir)
{
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
        throw std::runtime_error("getcwd failed");
    m_previous = cwd;
    free(cwd);
    if (chdir(dir.c_str()) != 0)
        throw std::runtime_error("chdir " + dir + " failed");
}

ScopedChdir::~ScopedChdir()
{
    // Staying in the wrong folder would change the meaning of every later relative path in the
    // test program, so the process stops instead.
    if (chdir(m_previous.c_str()) != 0)
        abort();
}

const uid_t kZvUnprivilegedUid = 65534;

namespace {

// Exit statuses by which the child tells the parent why it did not run the body; they differ from
// the 0 and 1 that the body's outcome gives.
const int kChildCannotReach = 77;
const int kChildCannotDrop = 78;

int HandOver(const char *path, const struct stat *, int, struct FTW *)
{
    // lchown changes a link itself rather than its target; -1 stops the nftw walk.
    return lchown(path, kZvUnprivilegedUid, kZvUnprivilegedUid) == 0 ? 0 : -1;
}

}  // namespace

void RunUnprivileged(const std::vector<std::string> &give_away, const std::function<void()> &body)
{
    // Only root passes permission checks by privilege, so for anyone else the body runs in this
    // process.
    if (geteuid() != 0) {
        body();
        return;
    }
    for (const std::string &path : give_away) {
        // FTW_PHYS walks without following links; the root path and every entry below it get the
        // user's uid and gid.
        ASSERT_EQ(nftw(path.c_str(), HandOver, 16, FTW_PHYS), 0)
            << "cannot hand " << path << " to uid " << kZvUnprivilegedUid << ": " << strerror(errno);
    }
    // Buffered output is flushed so that the child does not print it a second time.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0) << strerror(errno);
    if (child == 0) {
        const gid_t gid = kZvUnprivilegedUid;
        // Order matters: supplementary groups and gid can only be changed while the uid is still
        // root; the final geteuid check confirms the drop took effect.
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(kZvUnprivilegedUid, kZvUnprivilegedUid, kZvUnprivilegedUid) != 0 ||
            geteuid() == 0)
            _exit(kChildCannotDrop);
        // A folder on the way that is closed to others would make every check in the body fail for
        // a reason outside the test, so this exit becomes a skip in the parent.
        if (!give_away.empty() && access(give_away.front().c_str(), F_OK) != 0)
            _exit(kChildCannotReach);
        /* Whatever happens in the body, the child ends here: an exception let through
         * would run the rest of the test program as the unprivileged user. */
        try {
            body();
        } catch (const std::exception &e) {
            fprintf(stderr, "RunUnprivileged: the body threw: %s\n", e.what());
            fflush(nullptr);
            _exit(1);
        } catch (...) {
            fprintf(stderr, "RunUnprivileged: the body threw\n");
            fflush(nullptr);
            _exit(1);
        }
        fflush(nullptr);
        // _exit skips atexit handlers and static destructors, so the child does not run the test
        // program's end-of-run work; HasFailure carries the body's failures out as status 1.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    pid_t got;
    do {
        // Retried when a signal interrupts the wait.
        got = waitpid(child, &status, 0);
    } while (got < 0 && errno == EINTR);
    ASSERT_EQ(got, child) << strerror(errno);
    ASSERT_TRUE(WIFEXITED(status)) << "the run as uid " << kZvUnprivilegedUid
                                   << " ended by signal " << WTERMSIG(status);
    // GTEST_SKIP returns from this function, so the checks after it do not run.
    if (WEXITSTATUS(status) == kChildCannotReach)
        GTEST_SKIP() << "uid " << kZvUnprivilegedUid << " cannot reach " << give_away.front();
    ASSERT_NE(WEXITSTATUS(status), kChildCannotDrop)
        << "cannot become uid " << kZvUnprivilegedUid;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run as uid " << kZvUnprivilegedUid
                                      << " failed (its failures are printed above)";
}
