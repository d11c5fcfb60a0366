/* The roads that replace an output through a temporary file (WriteWhole, and Output's
 * Open and Commit as zvc takes them) where the tools cannot take them: the new file's
 * flush to disk fails, or its write is cut short by the file size limit. Either way the
 * old output stays whole and no temporary file is left beside it; the folder is flushed
 * once the new file is in place, and a folder that cannot be flushed fails nothing.
 *
 * The test program defines fsync itself: the library's calls reach it first, and it
 * passes them on to the C library unless a case has armed it. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "outfile/outfile.h"
#include "zv_run_command.h"
#include "zv_test_support.h"

namespace {

/* fsync of a file of this kind (S_IFREG, S_IFDIR) fails with EIO; 0: none does. */
mode_t g_failing_kind = 0;
/* At each flush of a folder: the folder, and the inode the watched name held then. */
std::string g_watched;
struct FolderFlush {
    ino_t folder;
    ino_t watched;
};
std::vector<FolderFlush> g_folder_flushes;

class FsyncHook {
public:
    explicit FsyncHook(mode_t failing_kind, const std::string &watched = std::string())
    {
        g_failing_kind = failing_kind;
        g_watched = watched;
        g_folder_flushes.clear();
    }
    ~FsyncHook() { g_failing_kind = 0; }
    FsyncHook(const FsyncHook &) = delete;
    FsyncHook &operator=(const FsyncHook &) = delete;
};

} // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd)
{
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            struct stat name;
            g_folder_flushes.push_back(
                {st.st_ino, !g_watched.empty() && lstat(g_watched.c_str(), &name) == 0 ? name.st_ino : 0});
        }
        if (g_failing_kind != 0 && (st.st_mode & S_IFMT) == g_failing_kind) {
            errno = EIO;
            return -1;
        }
    }
    return real(fd);
}

namespace {

enum class Road { WriteWholeInPlace, WriteWholeRefused, Output };

const char *NameOf(Road road)
{
    switch (road) {
    case Road::WriteWholeInPlace:
        return "WriteWhole, a device written in place";
    case Road::WriteWholeRefused:
        return "WriteWhole, a device refused";
    case Road::Output:
        return "Output";
    }
    return "";
}

/* Replaces path with content by road; false with the reason in why. */
bool Replace(Road road, const std::string &path, const std::string &content, std::string &why)
{
    if (road != Road::Output)
        return outfile::WriteWhole(path, content.data(), content.size(), 0600,
                                   road == Road::WriteWholeRefused ? outfile::Special::Refused
                                                                   : outfile::Special::WrittenInPlace,
                                   why);
    /* as zvc does: the caller writes and closes, Output commits */
    outfile::Output out;
    const int fd = out.Open(path, 0600, why);
    if (fd < 0)
        return false;
    size_t done = 0;
    ssize_t n = 0;
    while (done < content.size() && (n = write(fd, content.data() + done, content.size() - done)) > 0)
        done += static_cast<size_t>(n);
    const int err = errno;
    close(fd);
    if (done < content.size()) {
        why = strerror(err);
        out.Discard();
        return false;
    }
    if (!out.Commit()) {
        why = strerror(errno);
        return false;
    }
    return true;
}

std::string Listing(const ScratchDir &dir) { return RunCommand({"/bin/ls", "-A", dir.Path()}).out; }

const Road kRoads[] = {Road::WriteWholeInPlace, Road::WriteWholeRefused, Road::Output};

/* Regression: the new file was renamed over the old one without being flushed to disk,
 * so a power loss right after a run could leave an empty or short output where the old
 * whole one was. When the new file's bytes never reach the disk (its flush fails) or
 * are cut short (the file size limit), the output is not replaced: an old one stays
 * whole, and the folder holds nothing more than before. */
TEST(OutfileReplace, AFailedWriteOrFlushLeavesTheOldFileWholeAndNoTemporary)
{
    const std::string content(64 * 1024, 'n');
    const struct {
        const char *what;
        bool flush; /* the flush fails, else the write */
        std::string reason;
    } failures[] = {
        {"a flush to disk that fails", true, strerror(EIO)},
        {"a write cut short by the file size limit", false, strerror(EFBIG)},
    };
    for (const auto &failure : failures) {
        for (Road road : kRoads) {
            for (bool old : {true, false}) {
                SCOPED_TRACE(std::string(failure.what) + "; " + NameOf(road) + (old ? "; over an old file" : ""));
                ScratchDir dir;
                const std::string out = dir / "out";
                if (old)
                    dir.Write("out", "old");
                const std::string before = Listing(dir);
                std::string why;
                bool replaced;
                if (failure.flush) {
                    FsyncHook hook(S_IFREG);
                    replaced = Replace(road, out, content, why);
                } else {
                    struct rlimit saved;
                    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
                    struct sigaction ignore {};
                    ignore.sa_handler = SIG_IGN;
                    struct sigaction previous;
                    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
                    struct rlimit small = saved;
                    small.rlim_cur = 4096;
                    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
                    replaced = Replace(road, out, content, why);
                    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
                    ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);
                }
                EXPECT_FALSE(replaced);
                EXPECT_EQ(why, road == Road::Output ? failure.reason : "cannot write " + out + ": " + failure.reason);
                EXPECT_EQ(Listing(dir), before);
                if (old) {
                    EXPECT_TRUE(ReadFile(out) == "old") << "the old file was not kept whole";
                }
            }
        }
    }
}

/* Once the new file is in place its folder is flushed, so the rename outlasts a power
 * loss too; a folder that cannot be flushed fails nothing (the rename is done). */
TEST(OutfileReplace, TheFolderIsFlushedOnceTheNewFileIsInPlace)
{
    for (Road road : kRoads) {
        for (mode_t failing : {mode_t{0}, mode_t{S_IFDIR}}) {
            SCOPED_TRACE(std::string(NameOf(road)) + (failing != 0 ? "; the folder's flush fails" : ""));
            ScratchDir dir;
            const std::string out = dir.Write("out", "old");
            std::string why;
            FsyncHook hook(failing, out);
            EXPECT_TRUE(Replace(road, out, "new", why)) << why;
            EXPECT_EQ(ReadFile(out), "new");
            EXPECT_EQ(Listing(dir), "out\n");
            struct stat folder;
            struct stat now;
            ASSERT_EQ(stat(dir.Path().c_str(), &folder), 0);
            ASSERT_EQ(lstat(out.c_str(), &now), 0);
            bool flushed = false;
            for (const FolderFlush &flush : g_folder_flushes)
                flushed = flushed || (flush.folder == folder.st_ino && flush.watched == now.st_ino);
            EXPECT_TRUE(flushed) << "the folder was not flushed after the rename";
        }
    }
}

} // namespace
