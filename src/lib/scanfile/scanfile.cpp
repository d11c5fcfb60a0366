/* Write-back of cleaned content (see scanfile.h).
 *
 * scanfile_replace works on a directory descriptor and the entry's name inside it: the
 * one given, or the path's own directory opened once. The new content is written to
 * ".<name>.zvclean-<random>" created there with O_CREAT|O_EXCL|O_NOFOLLOW (a planted
 * link or file makes the create fail, never redirects it), then renameat() puts it in
 * place in one step. Until that rename the user's file is not touched. */
#include "scanfile/scanfile.h"

#include <stddef.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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
        if (t->path == nullptr || t->path[0] == '\0') {
            errno = EINVAL;
            return false;
        }
        std::string path(t->path);
        size_t slash = path.rfind('/');
        std::string dir;
        if (slash == std::string::npos) {
            dir = ".";
            name = path;
        } else {
            dir = slash == 0 ? "/" : path.substr(0, slash);
            name = path.substr(slash + 1);
        }
        if (name.empty() || name == "." || name == "..") {
            errno = EISDIR;
            return false;
        }
        dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0) return false;
        own_dir = true;
        return true;
    }
};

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

int scanfile_copy_resource(RESOURCE *resource, int fd, uint64_t *written) {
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
        if (scanfile_write_all(fd, block, count) != 0) {
            KESP_LOG(KESP_LOG_ERR, "write(%d) = %d failed: %s", (int)count, -1, strerror(errno));
            return SCANFILE_ERR_WRITE;
        }
        total += count;
        if (written != nullptr) *written = total;
    }
    return 0;
}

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
        KESP_LOG(KESP_LOG_ERR, "open(%s) failed: %s", path, strerror(errno));
        return SCANFILE_ERR_NO_WRITE;
    }
    std::string temp;
    int out = CreateTemp(dir, &temp);
    if (out < 0) {
        KESP_LOG(KESP_LOG_ERR, "open(%s) failed: %s", path, strerror(errno));
        return SCANFILE_ERR_NO_WRITE;
    }

    int result = scanfile_copy_resource(resource, out, nullptr);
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

    // Has the file left its path since it was opened? Then the original flow removed it
    // where it went; the cleaned content still lands at the path.
    bool moved = false;
    if (result == 0 && target->dirfd < 0) {
        struct stat now;
        if (fstatat(dir.dirfd, dir.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            moved = errno == ENOENT;
        } else {
            moved = now.st_dev != kept.st_dev || now.st_ino != kept.st_ino;
        }
    }
    if (result == 0 && renameat(dir.dirfd, temp.c_str(), dir.dirfd, dir.name.c_str()) != 0) {
        KESP_LOG(KESP_LOG_ERR, "open(%s) failed: %s", path, strerror(errno));
        result = SCANFILE_ERR_NO_WRITE;
    }
    if (result != 0) {
        if (unlinkat(dir.dirfd, temp.c_str(), 0) != 0)
            KESP_LOG(KESP_LOG_ERR, "unlink(%s) failed: %s(%d)", temp.c_str(), strerror(errno), errno);
        return result;
    }

    if (moved) {
        char where[SCANFILE_FD_PATH_MAX + 1];
        struct stat there;
        if (scanfile_fd_path(target->fd, where, sizeof(where), nullptr) > 0 && where[0] == '/' &&
            lstat(where, &there) == 0 && there.st_dev == kept.st_dev &&
            there.st_ino == kept.st_ino && unlink(where) != 0) {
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
