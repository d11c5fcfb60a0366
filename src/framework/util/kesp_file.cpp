/* Opening the regular file at a name of the daemon's folders, and nothing else
 * (see kespcommon/kesp_file.h). The file is opened first, without following a link
 * and without blocking, and examined through the descriptor, so that what is checked
 * is what is used. A path walked from "/" (kesp_file_open_way) holds each folder open
 * while the next name is opened in it, so a name swapped behind the walk changes
 * nothing already reached. */
#include "kespcommon/kesp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// close may overwrite errno, so err (the errno of the failed check) is restored after it.
void close_keeping_errno(int fd, int err)
{
    close(fd);
    errno = err;
}

} // namespace

int kesp_file_open(const char *path, int flags, mode_t mode)
{
    // A relative path resolves against the current directory through AT_FDCWD.
    return kesp_file_openat(AT_FDCWD, path, flags, mode);
}

int kesp_file_openat(int dir_fd, const char *path, int flags, mode_t mode)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // O_TRUNC is kept out of the open and applied only after the checks pass, so a linked or
    // non-regular file is never truncated.
    const bool truncate = (flags & O_TRUNC) != 0;
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    // O_NOFOLLOW makes a symbolic link as the last name fail with ELOOP; O_NONBLOCK keeps a FIFO
    // from blocking the open before it can be examined.
    int fd = openat(dir_fd, path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        /* A folder opened for writing, a FIFO without a reader opened for writing, a
         * device that is not there: none of them is a regular file. */
        if (errno == EISDIR || errno == ENXIO)
            errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close_keeping_errno(fd, errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close_keeping_errno(fd, EINVAL);
        return -1;
    }
    // Writing through one name of a file with other hard links is refused with EMLINK; read-only
    // opens allow it.
    if (writing && st.st_nlink > 1) {
        close_keeping_errno(fd, EMLINK);
        return -1;
    }
    // Non-blocking mode is cleared again unless the caller asked for it, then truncation runs on
    // the checked descriptor; any failure closes it keeping that call's errno.
    int status = fcntl(fd, F_GETFL);
    if (status < 0 || ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) ||
        (truncate && writing && ftruncate(fd, 0) != 0)) {
        close_keeping_errno(fd, errno);
        return -1;
    }
    return fd;
}

FILE *kesp_file_fopen(const char *path, const char *mode)
{
    if (mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int flags = 0;
    // Only the first letter sets the base flags: "r" reads, "w" creates and truncates, "a" creates
    // and appends.
    switch (mode[0]) {
    case 'r':
        flags = O_RDONLY;
        break;
    case 'w':
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    /* The mode handed to fdopen: the first letter and an optional "+". */
    char stream_mode[3] = {mode[0], '\0', '\0'};
    // "+" switches to read-write, "x" adds O_EXCL, and "b" and "e" change nothing since
    // kesp_file_openat always sets O_CLOEXEC; any other letter is EINVAL. For example "w+x" gives
    // O_RDWR|O_CREAT|O_TRUNC|O_EXCL and stream mode "w+".
    for (const char *p = mode + 1; *p != '\0'; ++p) {
        switch (*p) {
        case '+':
            flags = (flags & ~O_ACCMODE) | O_RDWR;
            stream_mode[1] = '+';
            break;
        case 'x':
            flags |= O_EXCL;
            break;
        case 'b':
        case 'e':
            break;
        default:
            errno = EINVAL;
            return nullptr;
        }
    }
    int fd = kesp_file_open(path, flags, KESP_FILE_MODE);
    if (fd < 0)
        return nullptr;
    // On success the FILE owns the descriptor; on failure it is closed here.
    FILE *file = fdopen(fd, stream_mode);
    if (file == nullptr)
        close_keeping_errno(fd, errno);
    return file;
}

int kesp_file_open_way(const std::string &path, int *dir_fd, std::string *name,
                       std::vector<kesp_file_way_folder> *way, kesp_file_way_stop *stop)
{
    // The path must begin with "/" and not end with "/", so "/a/" is refused.
    if (path.empty() || path[0] != '/' || path.back() == '/')
        return KESP_FILE_NOT_FULL_PATH;
    std::vector<std::string> parts;
    size_t start = 1;
    // Splits on "/", dropping empty parts from doubled slashes ("/a//b" gives a, b) and refusing
    // "." or "..". The bound start <= size lets the last part after the final slash be read.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part == "." || part == "..")
            return KESP_FILE_NOT_FULL_PATH;
        if (!part.empty())
            parts.push_back(part);
        start = slash + 1;
    }
    if (parts.empty())
        return KESP_FILE_NOT_FULL_PATH;
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    std::string walked;
    // When a way is asked for, note appends the path walked so far and its fstat; it returns the
    // errno of a failed fstat, else 0.
    auto note = [&](int folder) {
        if (way == nullptr)
            return 0;
        kesp_file_way_folder f;
        f.path = walked.empty() ? "/" : walked;
        if (fstat(folder, &f.st) != 0)
            return errno;
        way->push_back(f);
        return 0;
    };
    int err = note(fd);
    // Every part but the last is a folder to enter; the last is handed back as name, to be opened
    // under dir_fd. For "/a/b/f" it opens a, then b, and the way holds "/", "/a", "/a/b".
    for (size_t i = 0; err == 0 && i + 1 < parts.size(); i++) {
        int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            err = errno;
            /* A link opened so answers ENOTDIR, as a file does: its entry tells them apart. */
            struct stat entry;
            // fstatat without following the entry tells a link (also reported as ELOOP) from a
            // plain file, both of which can answer ENOTDIR.
            const bool link = err == ELOOP || (err == ENOTDIR &&
                                               fstatat(fd, parts[i].c_str(), &entry,
                                                       AT_SYMLINK_NOFOLLOW) == 0 &&
                                               S_ISLNK(entry.st_mode));
            close(fd);
            if (stop != nullptr) {
                stop->name = parts[i];
                stop->err = err;
                stop->link = link;
            }
            if (link)
                return KESP_FILE_LINK_ON_WAY;
            return err == ENOTDIR ? KESP_FILE_NOT_FOLDER_ON_WAY : err;
        }
        // The parent closes only once the child is open, so one descriptor is held between steps.
        close(fd);
        fd = next;
        walked += "/" + parts[i];
        err = note(fd);
    }
    if (err != 0) {
        close(fd);
        return err;
    }
    *dir_fd = fd;
    *name = parts.back();
    // On success the caller owns *dir_fd and must close it.
    return 0;
}

// Returns the index of the first folder whose entry someone other than root or owner could rename.
// That is, its parent is owned by another user, or is writable by group or others without the
// sticky bit over a folder of ours. Returns 0 when every folder passes; index 0, the root, is
// never reported. Example: "/", "/tmp", "/tmp/x" with /tmp root-owned mode 1777 and x owned by a
// stranger gives 2.
size_t kesp_file_way_renamable(const std::vector<kesp_file_way_folder> &way, uid_t owner)
{
    auto ours = [&](uid_t uid) { return uid == 0 || uid == owner; };
    for (size_t i = 1; i < way.size(); i++) {
        const struct stat &parent = way[i - 1].st;
        const struct stat &folder = way[i].st;
        const bool open_to_others = (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (ours(parent.st_uid) &&
            (!open_to_others || ((parent.st_mode & S_ISVTX) != 0 && ours(folder.st_uid))))
            continue;
        return i;
    }
    return 0;
}

int kesp_file_refused(int err)
{
    // True for the codes these checks raise when they refuse a file, as distinct from other system
    // errors.
    return err == ELOOP || err == EINVAL || err == EMLINK || err == KESP_FILE_NOT_FULL_PATH ||
           err == KESP_FILE_LINK_ON_WAY || err == KESP_FILE_NOT_FOLDER_ON_WAY;
}

const char *kesp_file_strerror(int err)
{
    // The refusal codes get their own text; every other code goes to strerror.
    switch (err) {
    case ELOOP:
        return "a symbolic link";
    case EINVAL:
        return "not a regular file";
    case EMLINK:
        return "a file with more than one name";
    case KESP_FILE_NOT_FULL_PATH:
        return "not a full path (one from \"/\" without \".\" or \"..\" names)";
    case KESP_FILE_LINK_ON_WAY:
        return "a folder on the way is a symbolic link";
    case KESP_FILE_NOT_FOLDER_ON_WAY:
        return "a name on the way is not a folder";
    default:
        return strerror(err);
    }
}
