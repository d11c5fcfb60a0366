/* Write-back of cleaned content and checked removal of a scanned file (see scanfile.h).
 *
 * Root acts here on files that their owners can rename and relink at will, so nothing
 * is done by path: the file's folder is reached one component at a time without
 * following a link, and the entry is checked against the open descriptor (device and
 * inode, the entry itself not followed) right before the unlinkat or renameat that acts
 * on it. A link on the way or another file at the name is refused with
 * SCANFILE_ERR_MOVED and touches nothing. The check and the act are two calls: a rename
 * into the name between them is the one window left.
 *
 * scanfile_replace works on a directory descriptor and the entry's name inside it: the
 * one given, or the path's own folder reached as above. The new content is written to
 * ".<name>.zvclean-<random>" created there with O_CREAT|O_EXCL|O_NOFOLLOW (a planted
 * link or file makes the create fail, never redirects it), with the content's runs of
 * zeros left as holes, then renameat() puts it in place in one step. Until that rename
 * the user's file is not touched, and the rename happens only when the file's size,
 * modification and change time are still those taken at the start (a write meanwhile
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

// Has the file's content stayed as it was: the same size, modification and change time?
bool SameContent(const struct stat &was, const struct stat &now) {
    return was.st_size == now.st_size && was.st_mtim.tv_sec == now.st_mtim.tv_sec &&
           was.st_mtim.tv_nsec == now.st_mtim.tv_nsec && was.st_ctim.tv_sec == now.st_ctim.tv_sec &&
           was.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

// The folder of path reached as scanfile_open_parent does. A link on the way is followed
// only where it is a standing part of the tree (a folder such as /home linked elsewhere):
// the folder it leads to now is the very folder where the open file fd lies, under the
// same last name. The walk then goes down the file's own path, again without links; a
// folder swapped for a link while the file was scanned leads elsewhere and stays refused.
int OpenParentOfFile(const char *path, int fd, int *dirfd, char *name, size_t size) {
    if (scanfile_open_parent(path, dirfd, name, size) == 0) return 0;
    int err = errno;
    if (!LinkOnTheWay(err) || fd < 0) {
        errno = err;
        return -1;
    }
    char where[SCANFILE_FD_PATH_MAX + 1];
    std::string given(path);
    size_t slash = given.find_last_of('/');
    ssize_t n = scanfile_fd_path(fd, where, sizeof(where), nullptr);
    if (n <= 0 || where[0] != '/' || slash == std::string::npos || (size_t)n >= sizeof(where) - 1) {
        errno = err;
        return -1;
    }
    std::string actual(where);
    size_t actual_slash = actual.find_last_of('/');
    std::string actual_folder = actual_slash == 0 ? "/" : actual.substr(0, actual_slash);
    std::string given_folder = slash == 0 ? "/" : given.substr(0, slash);
    char *resolved = realpath(given_folder.c_str(), nullptr);
    bool same = resolved != nullptr && actual_folder == resolved &&
                actual.compare(actual_slash + 1, std::string::npos, given, slash + 1,
                               std::string::npos) == 0;
    free(resolved);
    if (!same) {
        errno = err;
        return -1;
    }
    return scanfile_open_parent(where, dirfd, name, size);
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
        if (OpenParentOfFile(t->path, t->fd, &dirfd, last, sizeof(last)) != 0) return false;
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
    if (unlinkat(dirfd, name, 0) == 0) return 0;
    return errno == ENOENT ? SCANFILE_ERR_NOENT : SCANFILE_ERR_FAILED;
}

namespace {

// Removes the file of fd under path (walked without links, checked). A link or a
// non-folder on the way is a refusal: SCANFILE_ERR_MOVED, logged.
int UnlinkUnder(const char *path, int fd, const char *shown) {
    int dirfd = -1;
    char name[NAME_MAX + 1];
    if (OpenParentOfFile(path, fd, &dirfd, name, sizeof(name)) != 0) {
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
