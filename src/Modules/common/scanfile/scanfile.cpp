/* Write-back of cleaned content and checked removal of a scanned file (see scanfile.h).
 *
 * Root acts here on files that their owners can rename and relink at will, so nothing
 * is done by path: the file's folder is reached one component at a time from "/",
 * following a link only where no user but root can make or change it (root's link in a
 * folder of root's that group and others cannot write: a linked /home), and the entry is
 * checked against the open descriptor (device and inode, the entry itself not followed)
 * right before the unlinkat or renameat that acts on it. A user's link on the way or
 * another file at the name is refused with SCANFILE_ERR_MOVED and touches nothing. The
 * check and the act are two calls: a rename into the name between them is the one window
 * left. The scan's own open (scanfile_open_regular) walks the same way and hands back
 * the path as reached, so what is recorded and acted on later names no link at all.
 *
 * scanfile_replace works on a directory descriptor and the entry's name inside it: the
 * one given, or the path's own folder reached as above. The new content is written to
 * ".<name>.zvclean-<random>" created there with O_CREAT|O_EXCL|O_NOFOLLOW (a planted
 * link or file makes the create fail, never redirects it), with the content's runs of
 * zeros left as holes, then renameat() puts it in place in one step. Until that rename
 * the user's file is not touched, and the rename happens only when the file's device, inode,
 * size, and modification and change times (to the nanosecond) are still those taken at
 * the start (a write meanwhile
 * would be lost: SCANFILE_ERR_CHANGED, the file kept). */
#include "scanfile/scanfile.h"

#include <stddef.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brenic/brenic.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_time.h"

namespace {

// Attempts at a free temporary name before the create counts as failed.
constexpr int kTempNameAttempts = 16;
// Bytes of the entry's name kept in the temporary name (NAME_MAX is 255).
constexpr size_t kTempBaseMax = 200;
constexpr const char *kTempTag = ".zvclean-";

int CloseKeepErrno(int fd) {
    int saved = errno;
    int rc = close(fd);
    errno = saved;
    return rc;
}

bool LinkOnTheWay(int err) { return err == ELOOP || err == ENOTDIR; }

// Has the file stayed as it was (kesp_file_attr_state_same: device, inode, size, and the
// modification and change times to the nanosecond)?
bool SameContent(const struct stat &was, const struct stat &now) {
    kesp_file_attr_state a, b;
    kesp_file_attr_state_fill(&a, &was);
    kesp_file_attr_state_fill(&b, &now);
    return kesp_file_attr_state_same(&a, &b) != 0;
}

// The folder of path as an act reaches it: a link on the way is followed only where no
// user but root can make or change it (scanfile_open_parent_trusted); a user's link, or
// a folder swapped for one while the file was scanned, is refused (ELOOP).
int OpenParentOfFile(const char *path, int *dirfd, char *name, size_t size) {
    return scanfile_open_parent_trusted(path, dirfd, name, size, nullptr, 0);
}

// The directory and name a write-back works on. Owns dirfd when own_dir is set.
struct EntryDir {
    int dirfd = -1;
    bool own_dir = false;
    std::string name;

    ~EntryDir() {
        if (own_dir && dirfd >= 0) CloseKeepErrno(dirfd);
    }
    bool Open(const scanfile_target *t) {
        if (t->dirfd >= 0) {
            if (t->entry == nullptr || t->entry[0] == '\0' || strchr(t->entry, '/') != nullptr) {
                errno = EINVAL;
                return false;
            }
            dirfd = t->dirfd;
            name = t->entry;
            return true;
        }
        char last[NAME_MAX + 1];
        if (OpenParentOfFile(t->path, &dirfd, last, sizeof(last)) != 0) return false;
        own_dir = true;
        name = last;
        return true;
    }
};


int CopyResource(RESOURCE *resource, int fd, uint64_t *written, bool keep_holes);

// Creates a fresh temporary file beside the entry; returns its descriptor or -1.
int CreateTemp(const EntryDir &dir, std::string *temp_name) {
    std::string base = dir.name.substr(0, kTempBaseMax);
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        uint64_t random = 0;
        if (getrandom(&random, sizeof(random), GRND_NONBLOCK) != (ssize_t)sizeof(random)) {
            random = ((uint64_t)getpid() << 32) ^ (uint64_t)(uintptr_t)&random ^
                     (uint64_t)attempt * 0x9e3779b97f4a7c15ull;
        }
        char suffix[17];
        snprintf(suffix, sizeof(suffix), "%016llx", (unsigned long long)random);
        *temp_name = "." + base + kTempTag + suffix;
        int fd = openat(dir.dirfd, temp_name->c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}


// Flags of every folder the walks open: never through a link, never a terminal.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Flags of the scan's own open of a file: never through a link, never blocking on a FIFO
// or device swapped in, never a controlling terminal.
constexpr int kScanOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

void SplitInto(const char *text, std::vector<std::string> *parts) {
    const char *p = text;
    while (*p != '\0') {
        const char *slash = strchr(p, '/');
        size_t length = slash != nullptr ? (size_t)(slash - p) : strlen(p);
        if (length > 0) parts->emplace_back(p, length);
        if (slash == nullptr) break;
        p = slash + 1;
    }
}

// Can no user but root make or change the link name inside folder? The link is root's,
// and the folder holding it is root's and writable by neither group nor others.
bool TrustedLink(int folder, const struct stat &link) {
    struct stat st;
    if (link.st_uid != 0 || fstat(folder, &st) != 0) return false;
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Walks to the folder that holds path's last component, following root's links (see
// scanfile_open_parent_trusted) and, with read_through, a user's links too (*user_link
// then set). 0 with *dirfd, the folder walked (no link in it) and the last component,
// or -1 with errno.
int WalkToParent(const char *path, bool read_through, int *dirfd, std::string *folder,
                 std::string *last, bool *user_link) {
    *user_link = false;
    if (path == nullptr || path[0] == '\0' || path[strlen(path) - 1] == '/') {
        errno = EINVAL;  // a path ending in "/" names a folder, never a scanned file
        return -1;
    }
    std::vector<std::string> done;  // the folders walked from "/"
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) return -1;
        SplitInto(cwd, &done);
    }
    std::vector<std::string> todo;  // what is left, the next component last
    SplitInto(path, &todo);
    if (todo.empty() || todo.back() == "." || todo.back() == "..") {
        errno = EINVAL;
        return -1;
    }
    *last = todo.back();
    todo.pop_back();
    std::reverse(todo.begin(), todo.end());
    int fd = open(path[0] == '/' ? "/" : ".", kFolderFlags);
    if (fd < 0) return -1;
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            int up = openat(fd, "..", kFolderFlags);
            CloseKeepErrno(fd);
            if (up < 0) return -1;
            fd = up;
            if (!done.empty()) done.pop_back();
            continue;
        }
        int next = openat(fd, part.c_str(), kFolderFlags);
        if (next >= 0) {
            CloseKeepErrno(fd);
            fd = next;
            done.push_back(std::move(part));
            continue;
        }
        int err = errno;
        struct stat st;
        if (!LinkOnTheWay(err) || fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            CloseKeepErrno(fd);
            errno = LinkOnTheWay(err) ? ENOTDIR : err;
            return -1;
        }
        bool trusted = TrustedLink(fd, st);
        if ((!trusted && !read_through) || ++links > SCANFILE_LINKS_MAX) {
            CloseKeepErrno(fd);
            errno = ELOOP;
            return -1;
        }
        if (!trusted) *user_link = true;
        char target[PATH_MAX];
        ssize_t n = readlinkat(fd, part.c_str(), target, sizeof(target));
        if (n <= 0 || (size_t)n >= sizeof(target)) {
            CloseKeepErrno(fd);
            errno = n < 0 ? errno : (n == 0 ? ENOENT : ENAMETOOLONG);
            return -1;
        }
        target[n] = '\0';
        if (target[0] == '/') {
            int root = open("/", kFolderFlags);
            CloseKeepErrno(fd);
            if (root < 0) return -1;
            fd = root;
            done.clear();
        }
        std::vector<std::string> more;
        SplitInto(target, &more);
        for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(std::move(*it));
    }
    folder->clear();
    for (const std::string &part : done) *folder += "/" + part;
    if (folder->empty()) *folder = "/";
    *dirfd = fd;
    return 0;
}

std::string Joined(const std::string &folder, const std::string &last) {
    return folder == "/" ? "/" + last : folder + "/" + last;
}
}  // namespace

extern "C" {

void (*scanfile_step_hook)(const char *step) = nullptr;

int scanfile_write_all(int fd, const void *data, size_t length) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        p += n;
        length -= (size_t)n;
    }
    return 0;
}

int scanfile_read_end(int fd, uint64_t *end) {
    struct stat st;
    if (end == nullptr || fstat(fd, &st) != 0) return -1;
    *end = st.st_size > 0 ? (uint64_t)st.st_size : 0;
    return 0;
}

ssize_t scanfile_read_kept(int fd, void *buffer, size_t length, uint64_t end, uint64_t *at,
                           uint32_t *at_known) {
    if (!*at_known) {
        off_t now = lseek(fd, 0, SEEK_CUR);
        if (now < 0) return -1;
        *at = (uint64_t)now;
        *at_known = 1;
    }
    if (*at >= end) return 0;
    if (length > end - *at) length = (size_t)(end - *at);
    ssize_t n;
    do {
        n = read(fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    if (n > 0) *at += (uint64_t)n;
    return n;
}

void scanfile_read_moved(uint64_t *at, uint32_t *at_known, off_t position) {
    *at_known = position >= 0 ? 1u : 0u;
    *at = position >= 0 ? (uint64_t)position : 0;
}

void scanfile_read_wrote(int fd, uint64_t *end, uint64_t *at, uint32_t *at_known,
                         size_t written) {
    if (*at_known) {
        *at += written;
    } else {
        off_t now = lseek(fd, 0, SEEK_CUR);
        if (now < 0) return;
        *at = (uint64_t)now;
        *at_known = 1;
    }
    if (*at > *end) *end = *at;
}

ssize_t scanfile_fd_path(int fd, char *path, size_t size, char link[32]) {
    char name[32];
    snprintf(name, sizeof(name), "/proc/self/fd/%d", fd);
    if (link != nullptr) memcpy(link, name, sizeof(name));
    if (path == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = readlink(name, path, size - 1);
    if (n < 0) {
        path[0] = '\0';
        return -1;
    }
    path[n] = '\0';
    return n;
}

int scanfile_open_parent(const char *path, int *dirfd, char *name, size_t size) {
    if (path == nullptr || path[0] == '\0' || dirfd == nullptr || name == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> parts;
    const char *p = path;
    while (*p != '\0') {
        const char *slash = strchr(p, '/');
        size_t length = slash != nullptr ? (size_t)(slash - p) : strlen(p);
        if (length > 0) {
            std::string part(p, length);
            if (part == "." || part == "..") {
                errno = EINVAL;
                return -1;
            }
            parts.push_back(part);
        }
        if (slash == nullptr) break;
        p = slash + 1;
    }
    // A path ending in "/" names a folder, never a scanned file.
    if (parts.empty() || path[strlen(path) - 1] == '/') {
        errno = EINVAL;
        return -1;
    }
    if (parts.back().size() >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        CloseKeepErrno(fd);
        if (next < 0) return -1;
        fd = next;
    }
    *dirfd = fd;
    memcpy(name, parts.back().c_str(), parts.back().size() + 1);
    return 0;
}

int scanfile_open_parent_trusted(const char *path, int *dirfd, char *name, size_t size,
                                 char *reached, size_t reached_size) {
    if (dirfd == nullptr || name == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = -1;
    bool user_link = false;
    std::string folder, last;
    if (WalkToParent(path, false, &fd, &folder, &last, &user_link) != 0) return -1;
    std::string full = Joined(folder, last);
    if (last.size() >= size || (reached != nullptr && full.size() >= reached_size)) {
        CloseKeepErrno(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(name, last.c_str(), last.size() + 1);
    if (reached != nullptr) memcpy(reached, full.c_str(), full.size() + 1);
    *dirfd = fd;
    return 0;
}

int scanfile_open_regular(const char *path, unsigned how, char *reached, size_t reached_size,
                          int *user_link) {
    if (user_link != nullptr) *user_link = 0;
    int dirfd = -1;
    bool through_user_link = false;
    std::string folder, last;
    if (WalkToParent(path, (how & SCANFILE_OPEN_READ_THROUGH) != 0, &dirfd, &folder, &last,
                     &through_user_link) != 0)
        return -errno;
    // A file reached through a user's link keeps the name it was given: it is never
    // acted on, and the real path would tell where root's folders lead.
    std::string full = through_user_link ? std::string(path) : Joined(folder, last);
    int rc;
    // lstat first: a link is refused without looking at what it names, and nothing that
    // is not a regular file (a device, a FIFO) is ever opened.
    struct stat before, after;
    if (reached != nullptr && full.size() >= reached_size) {
        rc = -ENAMETOOLONG;
    } else if (fstatat(dirfd, last.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        rc = -errno;
    } else if (S_ISLNK(before.st_mode)) {
        rc = -ELOOP;
    } else if (!S_ISREG(before.st_mode)) {
        rc = S_ISDIR(before.st_mode) ? -EISDIR : -EINVAL;
    } else if ((rc = openat(dirfd, last.c_str(), kScanOpenFlags)) < 0) {
        rc = -errno;
    } else if (fstat(rc, &after) != 0 || !S_ISREG(after.st_mode) ||
               after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        // What was opened is not what was looked at.
        close(rc);
        rc = -EAGAIN;
    }
    close(dirfd);
    if (rc >= 0) {
        if (reached != nullptr) memcpy(reached, full.c_str(), full.size() + 1);
        if (user_link != nullptr) *user_link = through_user_link ? 1 : 0;
    }
    return rc;
}

int scanfile_check_entry(int dirfd, const char *name, const struct stat *was) {
    struct stat now;
    if (fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? SCANFILE_ERR_NOENT : SCANFILE_ERR_FAILED;
    if (now.st_dev != was->st_dev || now.st_ino != was->st_ino) return SCANFILE_ERR_MOVED;
    return 0;
}

int scanfile_unlink_checked(int dirfd, const char *name, int fd, const char *path) {
    const char *shown = path != nullptr ? path : (name != nullptr ? name : "");
    struct stat was;
    if (fd < 0) {
        errno = EBADF;
        return SCANFILE_ERR_FAILED;
    }
    if (name == nullptr || fstat(fd, &was) != 0) return SCANFILE_ERR_FAILED;
    int rc = scanfile_check_entry(dirfd, name, &was);
    if (rc == SCANFILE_ERR_MOVED) {
        KESP_LOG(KESP_LOG_NOTICE, "unlink(%s) refused: the name no longer names the scanned file",
                 shown);
        return rc;
    }
    if (rc == SCANFILE_ERR_NOENT) {
        errno = ENOENT;
        return rc;
    }
    if (rc != 0) return rc;
    if (unlinkat(dirfd, name, 0) != 0)
        return errno == ENOENT ? SCANFILE_ERR_NOENT : SCANFILE_ERR_FAILED;
    // The removal is on disk before the caller goes on: a quarantine drops its removal
    // marker next, and a power loss must not bring back a file whose record says it went.
    if (fsync(dirfd) != 0)
        KESP_LOG(KESP_LOG_NOTICE, "fsync of the folder of %s failed: %s(%d)", shown,
                 strerror(errno), errno);
    return 0;
}

namespace {

// Removes the file of fd under path (walked without links, checked). A link or a
// non-folder on the way is a refusal: SCANFILE_ERR_MOVED, logged.
int UnlinkUnder(const char *path, int fd, const char *shown) {
    int dirfd = -1;
    char name[NAME_MAX + 1];
    if (OpenParentOfFile(path, &dirfd, name, sizeof(name)) != 0) {
        int err = errno;
        if (LinkOnTheWay(err)) {
            KESP_LOG(KESP_LOG_NOTICE,
                     "unlink(%s) refused: a link or a non-folder lies on its way: %s(%d)", shown,
                     strerror(err), err);
            return SCANFILE_ERR_MOVED;
        }
        errno = err;
        return err == ENOENT ? SCANFILE_ERR_NOENT : SCANFILE_ERR_FAILED;
    }
    int rc = scanfile_unlink_checked(dirfd, name, fd, shown);
    CloseKeepErrno(dirfd);
    return rc;
}

}  // namespace

int scanfile_unlink_path_checked(const char *path, int fd) {
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return SCANFILE_ERR_FAILED;
    }
    int rc;
    if (fd < 0) {
        errno = EBADF;  // nothing to check the name against: nothing is removed
        rc = SCANFILE_ERR_FAILED;
    } else {
        rc = UnlinkUnder(path, fd, path);
    }
    if (rc == 0 || rc == SCANFILE_ERR_MOVED) return rc;
    char where[SCANFILE_FD_PATH_MAX + 1] = "";
    bool tried_resolved = false;
    if (rc == SCANFILE_ERR_NOENT && scanfile_fd_path(fd, where, sizeof(where), nullptr) > 0 &&
        where[0] == '/' && strcmp(where, path) != 0) {
        // The file left its path: it is removed where it went, under the same checks.
        tried_resolved = true;
        rc = UnlinkUnder(where, fd, where);
        if (rc == 0 || rc == SCANFILE_ERR_MOVED) return rc;
        if (rc == SCANFILE_ERR_NOENT) errno = ENOENT;
    }
    int err = errno;
    if (tried_resolved)
        KESP_LOG(KESP_LOG_NOTICE, "unlink(%s(org_path=%s)) failed: %s(%d)", where, path,
                 strerror(err), err);
    else
        KESP_LOG(KESP_LOG_NOTICE, "unlink(%s) failed: %s(%d)", path, strerror(err), err);
    errno = err;
    return rc;
}

int scanfile_copy_resource(RESOURCE *resource, int fd, uint64_t *written) {
    return CopyResource(resource, fd, written, false);
}

}  // extern "C"

namespace {

// The copy of scanfile_copy_resource; with keep_holes (a fresh file) a block of zeros is
// skipped, not written, and the file is cut to the copied length at the end, so a sparse
// file's holes stay holes.
int CopyResource(RESOURCE *resource, int fd, uint64_t *written, bool keep_holes) {
    if (written != nullptr) *written = 0;
    int64_t pos = KXLseekResource(resource, 0, SEEK_SET);
    if (pos < 0) {
        KESP_LOG(KESP_LOG_INFO, "KXLseekResource() failed: %d", (int)pos);
        return SCANFILE_ERR_REWIND;
    }
    char block[SCANFILE_COPY_BLOCK];
    uint64_t total = 0;
    for (;;) {
        uint16_t count = 0;
        int rc = KXReadResource(resource, block, (uint16_t)sizeof(block), &count);
        if (rc < 0) {
            KESP_LOG(KESP_LOG_ERR, "KXReadResource() failed: %d", rc);
            return SCANFILE_ERR_READ_RES;
        }
        if (count == 0) break;
        if (count > sizeof(block)) count = (uint16_t)sizeof(block);
        bool zeros = keep_holes;
        for (uint16_t i = 0; zeros && i < count; ++i) zeros = block[i] == 0;
        if (zeros ? lseek(fd, (off_t)count, SEEK_CUR) < 0
                  : scanfile_write_all(fd, block, count) != 0) {
            KESP_LOG(KESP_LOG_ERR, "write(%d) = %d failed: %s", (int)count, -1, strerror(errno));
            return SCANFILE_ERR_WRITE;
        }
        total += count;
        if (written != nullptr) *written = total;
    }
    if (keep_holes && ftruncate(fd, (off_t)total) != 0) {
        KESP_LOG(KESP_LOG_ERR, "ftruncate(%d, %ju) failed: %s", fd, (uintmax_t)total, strerror(errno));
        return SCANFILE_ERR_WRITE;
    }
    return 0;
}

}  // namespace

extern "C" {

int scanfile_replace(const scanfile_target *target, RESOURCE *resource) {
    if (target == nullptr || resource == nullptr) return SCANFILE_ERR_FAILED;
    const char *path = target->path != nullptr ? target->path : "";
    int64_t pos = KXLseekResource(resource, 0, SEEK_SET);
    if (pos < 0) {
        KESP_LOG(KESP_LOG_INFO, "KXLseekResource() failed: %d", (int)pos);
        return SCANFILE_ERR_REWIND;
    }
    struct stat kept;
    if (target->fd < 0 || fstat(target->fd, &kept) != 0) {
        KESP_LOG(KESP_LOG_INFO, " fstat() failed: %d", target->fd < 0 ? EBADF : errno);
        return SCANFILE_ERR_REWIND;
    }

    EntryDir dir;
    if (!dir.Open(target)) {
        int err = errno;
        if (target->dirfd < 0 && LinkOnTheWay(err)) {
            KESP_LOG(KESP_LOG_NOTICE,
                     "replace(%s) refused: a link or a non-folder lies on its way: %s(%d)", path,
                     strerror(err), err);
            return SCANFILE_ERR_MOVED;
        }
        KESP_LOG(KESP_LOG_ERR, "open(%s) failed: %s", path, strerror(err));
        return SCANFILE_ERR_NO_WRITE;
    }
    std::string temp;
    int out = CreateTemp(dir, &temp);
    if (out < 0) {
        KESP_LOG(KESP_LOG_ERR, "open(%s) failed: %s", path, strerror(errno));
        return SCANFILE_ERR_NO_WRITE;
    }

    int result = CopyResource(resource, out, nullptr, true);
    if (result == 0 && fchown(out, kept.st_uid, kept.st_gid) != 0) {
        KESP_LOG(KESP_LOG_ERR, "fchown(%s, %u, %u) failed: %s", path, (unsigned)kept.st_uid,
                 (unsigned)kept.st_gid, strerror(errno));
        result = SCANFILE_ERR_WRITE;
    }
    if (result == 0 && fchmod(out, kept.st_mode & 07777) != 0) {
        KESP_LOG(KESP_LOG_ERR, "fchmod(%s, %o) failed: %s", path, (unsigned)(kept.st_mode & 07777),
                 strerror(errno));
        result = SCANFILE_ERR_WRITE;
    }
    if (result == 0 && fsync(out) != 0) {
        KESP_LOG(KESP_LOG_ERR, "fsync(%s) failed: %s", path, strerror(errno));
        result = SCANFILE_ERR_WRITE;
    }
    if (close(out) != 0 && result == 0) {
        KESP_LOG(KESP_LOG_ERR, "close(%s) failed: %s", path, strerror(errno));
        result = SCANFILE_ERR_WRITE;
    }

    // The name must still name the file that was scanned, checked right before the act.
    // When nothing has the name any more, the file was moved or removed meanwhile: the
    // content is linked in at the name (never over a file that appeared there) and the
    // moved file is removed where it went.
    bool moved = false;
    if (result == 0) {
        // A write since the start (the cleaned content rests on an older copy) would be
        // lost by the rename: the file stays as it is.
        void (*hook)(const char *) = scanfile_step_hook;
        if (hook != nullptr) hook("replace-rename");
        struct stat now;
        if (fstat(target->fd, &now) != 0 || !SameContent(kept, now)) {
            KESP_LOG(KESP_LOG_NOTICE, "replace(%s) refused: the file was written after it was copied",
                     path);
            result = SCANFILE_ERR_CHANGED;
        }
    }
    if (result == 0) {
        int check = scanfile_check_entry(dir.dirfd, dir.name.c_str(), &kept);
        if (check == 0) {
            if (renameat(dir.dirfd, temp.c_str(), dir.dirfd, dir.name.c_str()) != 0) {
                KESP_LOG(KESP_LOG_ERR, "open(%s) failed: %s", path, strerror(errno));
                result = SCANFILE_ERR_NO_WRITE;
            }
        } else if (check == SCANFILE_ERR_NOENT) {
            if (linkat(dir.dirfd, temp.c_str(), dir.dirfd, dir.name.c_str(), 0) == 0) {
                moved = true;
                if (unlinkat(dir.dirfd, temp.c_str(), 0) != 0)
                    KESP_LOG(KESP_LOG_ERR, "unlink(%s) failed: %s(%d)", temp.c_str(),
                             strerror(errno), errno);
            } else if (errno == EEXIST) {
                check = SCANFILE_ERR_MOVED;
            } else {
                KESP_LOG(KESP_LOG_ERR, "open(%s) failed: %s", path, strerror(errno));
                result = SCANFILE_ERR_NO_WRITE;
            }
        } else if (check != SCANFILE_ERR_MOVED) {
            KESP_LOG(KESP_LOG_ERR, "open(%s) failed: %s", path, strerror(errno));
            result = SCANFILE_ERR_NO_WRITE;
        }
        if (check == SCANFILE_ERR_MOVED) {
            KESP_LOG(KESP_LOG_NOTICE,
                     "replace(%s) refused: the name no longer names the scanned file", path);
            result = SCANFILE_ERR_MOVED;
        }
    }
    if (result != 0) {
        if (unlinkat(dir.dirfd, temp.c_str(), 0) != 0)
            KESP_LOG(KESP_LOG_ERR, "unlink(%s) failed: %s(%d)", temp.c_str(), strerror(errno), errno);
        return result;
    }

    if (moved) {
        char where[SCANFILE_FD_PATH_MAX + 1];
        if (scanfile_fd_path(target->fd, where, sizeof(where), nullptr) > 0 && where[0] == '/') {
            int rc = UnlinkUnder(where, target->fd, where);
            if (rc != 0 && rc != SCANFILE_ERR_NOENT && rc != SCANFILE_ERR_MOVED)
                KESP_LOG(KESP_LOG_NOTICE, "unlink(%s(org_path=%s)) failed: %s(%d)", where, path,
                         strerror(errno), errno);
        }
    }
    return 0;
}

void scanfile_fill_stat(kesp_file_attr_stat *r, const struct stat *st)
{
    r->type = KESP_FILE_ATTR_STAT;
    r->body_size = KESP_FILE_ATTR_STAT_BODY;
    r->dev = (uint64_t)st->st_dev;
    r->ino = (uint64_t)st->st_ino;
    r->mode = (uint32_t)st->st_mode;
    r->nlink = (uint32_t)st->st_nlink;
    r->uid = (uint32_t)st->st_uid;
    r->gid = (uint32_t)st->st_gid;
    r->rdev = (uint64_t)st->st_rdev;
    r->size = (uint64_t)st->st_size;
    r->blksize = (int64_t)st->st_blksize;
    r->blocks = (uint64_t)st->st_blocks;
    KESPTimeStatToNs(st, &r->atime, &r->mtime, &r->ctime);
}

/* Field by field: the two unwritten gaps of the basic record keep the caller's bytes. */
void scanfile_fill_basic(unsigned char *at, const struct stat *st)
{
    kesp_file_attr_basic r;
    r.type = KESP_FILE_ATTR_BASIC;
    r.body_size = KESP_FILE_ATTR_BASIC_BODY;
    r.reserved = 0;
    r.mode = (uint32_t)st->st_mode;
    KESPTimeStatToNs(st, &r.atime, &r.mtime, &r.ctime);
    r.size = (uint64_t)st->st_size;
    r.uid = (uint32_t)st->st_uid;
    r.gid = (uint32_t)st->st_gid;
    memcpy(at, &r, offsetof(kesp_file_attr_basic, reserved2));
    memcpy(at + offsetof(kesp_file_attr_basic, ctime), &r.ctime,
           offsetof(kesp_file_attr_basic, usn) - offsetof(kesp_file_attr_basic, ctime));
    memcpy(at + offsetof(kesp_file_attr_basic, uid), &r.uid, 2 * sizeof(uint32_t));
}

}  // extern "C"
