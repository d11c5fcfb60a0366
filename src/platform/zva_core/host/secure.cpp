/*
 * Restricts a file to owner read-write and a folder to owner read-write-search, either for one
 * path or for a whole tree. SecureFileOrDirectory checks the path with lstat. It then either
 * secures that one entry, or walks the tree with nftw, whose Visit callback secures each entry.
 * Because nftw passes no user data, the walk's result lives in g_walkOk, which g_walkMu guards so
 * that only one walk runs at a time.
 */
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>

#include "host_log.h"
#include "zva_core/system.h"

namespace ZvaCore {

namespace {

const mode_t kFolderMode = 0700;
const mode_t kFileMode = 0600;

bool SecureOne(const char *path, const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return true; /* never through a link */
    mode_t mode = S_ISDIR(st.st_mode) ? kFolderMode : kFileMode;
    // The comparison includes the set-id and sticky bits, so a file at 04600 is still changed to
    // 0600, while a file already at 0600 needs no call.
    if ((st.st_mode & 07777) == mode)
        return true;
    if (fchmodat(AT_FDCWD, path, mode, 0) != 0) {
        HostLog(HostLogLevel::Warning, "Unable to restrict the permissions of %s (%s)", path,
                strerror(errno));
        return false;
    }
    return true;
}

std::mutex g_walkMu; /* nftw has no user data: one walk at a time */
bool g_walkOk;

int Visit(const char *path, const struct stat *st, int type, struct FTW *)
{
    // An entry nftw cannot stat, or a folder it cannot read, fails the whole result, but the walk
    // goes on because returning 0 keeps nftw going.
    if (type == FTW_NS || type == FTW_DNR) {
        HostLog(HostLogLevel::Warning, "Unable to read %s", path);
        g_walkOk = false;
        return 0;
    }
    if (!SecureOne(path, *st))
        g_walkOk = false;
    return 0;
}

} // namespace

bool SecureFileOrDirectory(const std::string &path, bool recursive)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        HostLog(HostLogLevel::Warning, "Unable to secure %s (%s)", path.c_str(), strerror(errno));
        return false;
    }
    if (!recursive || !S_ISDIR(st.st_mode))
        return SecureOne(path.c_str(), st);
    /* A folder is made owner-only before its content is walked (pre-order). */
    std::lock_guard<std::mutex> lock(g_walkMu);
    g_walkOk = true;
    // FTW_PHYS keeps nftw from following links; Visit always returns 0, so a nonzero result here
    // comes from nftw itself.
    if (nftw(path.c_str(), Visit, 32, FTW_PHYS) != 0) {
        HostLog(HostLogLevel::Warning, "Unable to walk %s (%s)", path.c_str(), strerror(errno));
        return false;
    }
    return g_walkOk;
}

} // namespace ZvaCore
