/* The "ipc" folder and the private files in it. The folder is ours with mode 0700 and
 * every file is opened without following links, so nobody else can read the journal
 * or the store, nor lead the daemon to write elsewhere. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "zvam_internal.h"
#include "zvam_wire.h"

namespace zvam {

namespace {

// Guards both folder strings below; IpcFolder and SetIpcFolderOverride take it.
std::mutex g_folder_mutex;
std::string g_folder_override;
std::string g_folder_default;

std::string Errno(const std::string &what, int err) {
    return what + ": " + strerror(err);
}

} // namespace

// An override wins. Otherwise the working folder at the first successful call is cached. When
// getcwd fails, the relative name is returned and nothing is cached, so the next call tries again.
std::string IpcFolder() {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    if (!g_folder_override.empty())
        return g_folder_override;
    if (g_folder_default.empty()) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return std::string(wire::kIpcFolder);
        g_folder_default = std::string(cwd) + "/" + wire::kIpcFolder;
    }
    return g_folder_default;
}

void SetIpcFolderOverride(const std::string &folder) {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    g_folder_override = folder;
    // Clearing the cache means that once the override is set back to empty, the working folder at
    // that later call is used.
    g_folder_default.clear();
}

bool EnsurePrivateFolder(const std::string &path, std::string *error) {
    struct stat st;
    // lstat does not follow a link, so a link in the folder's place fails the S_ISDIR check below
    // instead of leading elsewhere.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *error = Errno("cannot inspect " + path, errno);
            return false;
        }
        // EEXIST is accepted because something may appear between the lstat and the mkdir; the
        // second lstat then checks whatever is there.
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = Errno("cannot create " + path, errno);
            return false;
        }
        if (lstat(path.c_str(), &st) != 0) {
            *error = Errno("cannot inspect " + path, errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = path + " is not a folder";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = path + " belongs to uid " + std::to_string(st.st_uid);
        return false;
    }
    // The mask includes the setuid, setgid and sticky bits, so 0750 or 02700 are both reset to
    // 0700; a folder already at 0700 is not touched.
    if ((st.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) {
        *error = Errno("cannot set the mode of " + path, errno);
        return false;
    }
    return true;
}

int OpenPrivateFile(const std::string &path, int flags, std::string *error) {
    // O_NOFOLLOW makes open fail when the last component is a link. The 0600 mode applies only
    // when the file is created, so the fstat checks below look at the descriptor itself rather
    // than the path.
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        *error = Errno("cannot open " + path, errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = Errno("cannot inspect " + path, errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        *error = path + " is not a regular file of ours";
        close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
        *error = Errno("cannot set the mode of " + path, errno);
        close(fd);
        return -1;
    }
    /* Back to blocking: O_NONBLOCK only kept a FIFO in the file's place from
     * blocking the open. */
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        *error = Errno("cannot set the flags of " + path, errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool WritePrivateFile(const std::string &path, const std::string &text, std::string *error) {
    // The temporary file sits beside the target, so rename replaces it in one step: a reader sees
    // either the old file or the whole new one.
    std::string tmp = path + ".tmp";
    // A leftover temporary file would make O_EXCL fail, so it is removed first.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        *error = Errno("cannot remove " + tmp, errno);
        return false;
    }
    int fd = OpenPrivateFile(tmp, O_WRONLY | O_CREAT | O_EXCL, error);
    if (fd < 0)
        return false;
    size_t done = 0;
    bool ok = true;
    // write may take fewer bytes than asked; the loop resumes at done, and an interrupted call is
    // retried.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = Errno("cannot write " + tmp, errno);
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0) {
        *error = Errno("cannot sync " + tmp, errno);
        ok = false;
    }
    // The close error is reported only when nothing failed before, so the first error is kept.
    if (close(fd) != 0 && ok) {
        *error = Errno("cannot close " + tmp, errno);
        ok = false;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        *error = Errno("cannot rename " + tmp, errno);
        ok = false;
    }
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

bool ReadPrivateFile(const std::string &path, size_t max, std::string *text, std::string *error) {
    error->clear();
    struct stat st;
    // A missing file returns false with *error left empty (cleared above), which is how callers
    // tell missing from refused; other lstat errors fall through to open, which reports them.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return false;
    int fd = OpenPrivateFile(path, O_RDONLY, error);
    if (fd < 0)
        return false;
    std::string out;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = Errno("cannot read " + path, errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        // The check runs before appending: with max 100, reads of 60 then 50 are refused at 110,
        // while a file of exactly 100 bytes is accepted.
        if (out.size() + static_cast<size_t>(n) > max) {
            *error = path + " is larger than " + std::to_string(max) + " bytes";
            close(fd);
            return false;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    // *text is changed only on success.
    text->swap(out);
    return true;
}

} // namespace zvam
