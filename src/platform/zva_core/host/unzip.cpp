/* Unzip: two passes over the central directory. The first checks every entry (name,
 * kind, encryption) so that a hostile archive is refused before anything is called
 * back or written; the second calls back per entry and extracts what is accepted,
 * each file through a temporary file beside its place, renamed over it at the end
 * (a running program keeps its old copy, a failure leaves no half file). */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_util.h"
#include "host_log.h"
#include "zip_util.h"
#include "zva_core/system.h"

namespace ZvaCore {

namespace {

/* An open archive, closed with its scope. */
struct ArchiveHandle {
    explicit ArchiveHandle(const std::string &path) : zf(unzOpen64(path.c_str())) {}
    ~ArchiveHandle()
    {
        if (zf != nullptr)
            unzClose(zf);
    }
    unzFile zf;
};

/* Checks every entry; the reason of the first refusal in why. */
bool CheckEntries(unzFile zf, std::string &why)
{
    int rc = unzGoToFirstFile(zf);
    while (rc == UNZ_OK) {
        ZipEntryInfo info;
        if (!CurrentEntryInfo(zf, info)) {
            why = "damaged central directory";
            return false;
        }
        std::string relative;
        const char *reason = nullptr;
        if (!NormalizeEntryName(info.name, relative, reason)) {
            why = "entry '" + info.name + "': " + reason;
            return false;
        }
        if (info.link || info.special) {
            why = "entry '" + info.name + "': " + (info.link ? "a link" : "not a file nor a folder");
            return false;
        }
        if (info.encrypted) {
            why = "entry '" + info.name + "': encrypted";
            return false;
        }
        rc = unzGoToNextFile(zf);
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE) {
        why = "damaged central directory";
        return false;
    }
    return true;
}

bool WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

/* Extracts the current entry to path; error says why not. */
bool ExtractFile(unzFile zf, const ZipEntryInfo &info, const std::string &path, std::string &error)
{
    size_t slash = path.find_last_of('/');
    std::string dir = path.substr(0, slash);
    if (!MakeDirs(dir, 0755)) {
        error = "cannot make folder " + dir + ": " + strerror(errno);
        return false;
    }
    std::string tmp = dir + "/." + path.substr(slash + 1) + ".zvtmp.XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file in " + dir + ": " + strerror(errno);
        return false;
    }
    bool ok = unzOpenCurrentFile(zf) == UNZ_OK;
    if (!ok)
        error = "cannot open the entry";
    char buf[65536];
    bool open = ok;
    while (ok) {
        int n = unzReadCurrentFile(zf, buf, sizeof(buf));
        if (n < 0) {
            error = "damaged entry";
            ok = false;
        } else if (n == 0) {
            break;
        } else if (!WriteAll(fd, buf, static_cast<size_t>(n))) {
            error = std::string("cannot write: ") + strerror(errno);
            ok = false;
        }
    }
    if (open) {
        int rc = unzCloseCurrentFile(zf);
        if (ok && rc != UNZ_OK) {
            error = rc == UNZ_CRCERROR ? "CRC mismatch" : "damaged entry";
            ok = false;
        }
    }
    mode_t mode = info.mode != 0 ? (info.mode & 0777u) : 0644;
    if (ok && fchmod(fd, mode) != 0) {
        error = std::string("cannot set the permissions: ") + strerror(errno);
        ok = false;
    }
    /* On disk before the name moves over the old file: a power loss after the rename
     * finds the new file whole, never empty. */
    if (ok && fsync(fd) != 0) {
        error = std::string("cannot write: ") + strerror(errno);
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        error = std::string("cannot write: ") + strerror(errno);
        ok = false;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        error = std::string("cannot move into place: ") + strerror(errno);
        ok = false;
    }
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

} // namespace

bool Unzip(const std::string &archive, const std::string &target, UnzipCallback callback, void *user)
{
    if (callback == nullptr || target.empty()) {
        HostLog(HostLogLevel::Error, "Unzip '%s': no target or no callback", archive.c_str());
        return false;
    }
    ArchiveHandle handle(archive);
    if (handle.zf == nullptr) {
        HostLog(HostLogLevel::Error, "Unzip '%s': not a readable zip archive", archive.c_str());
        return false;
    }
    std::string why;
    if (!CheckEntries(handle.zf, why)) {
        HostLog(HostLogLevel::Error, "Unzip '%s' refused: %s", archive.c_str(), why.c_str());
        return false;
    }
    std::string root = target;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (!callback(user, nullptr, root))
        return false;

    int rc = unzGoToFirstFile(handle.zf);
    while (rc == UNZ_OK) {
        ZipEntryInfo info;
        std::string relative;
        const char *reason = nullptr;
        if (!CurrentEntryInfo(handle.zf, info) || !NormalizeEntryName(info.name, relative, reason)) {
            HostLog(HostLogLevel::Error, "Unzip '%s': damaged central directory", archive.c_str());
            return false;
        }
        std::string path = (root == "/" ? "" : root) + "/" + relative;
        UnzipEntry entry{info.name, info.size, info.directory};
        if (callback(user, &entry, path)) {
            std::string error;
            if (info.directory) {
                if (!MakeDirs(path, 0755)) {
                    HostLog(HostLogLevel::Error, "Unzip '%s': cannot make folder %s (%s)",
                            archive.c_str(), path.c_str(), strerror(errno));
                    return false;
                }
            } else if (!ExtractFile(handle.zf, info, path, error)) {
                HostLog(HostLogLevel::Error, "Unzip '%s': entry '%s' to %s: %s", archive.c_str(),
                        info.name.c_str(), path.c_str(), error.c_str());
                return false;
            }
        }
        rc = unzGoToNextFile(handle.zf);
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE) {
        HostLog(HostLogLevel::Error, "Unzip '%s': damaged central directory", archive.c_str());
        return false;
    }
    return true;
}

} // namespace ZvaCore
