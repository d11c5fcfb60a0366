/* The on-demand scan io-plugin over local files (see rtscan_ioplugin.h).
 *
 * The record carries the read descriptor the traversal opened (or none: the first seek,
 * read or delete opens the path, links not followed, regular files only). Writes and
 * set-size go through a second, write-only descriptor opened on first use on the same
 * file; a write lands at the read descriptor's position and moves it, so scan control's
 * seek-then-write clean works across the two. Replacing content writes a new file beside
 * the original and renames it into place (libscanfile): the user's file is never lost
 * to a failed clean. Delete and replace act only on the file that was opened: the name
 * is checked against the descriptor right before the unlink or rename, and a folder
 * given by path is reached without following links (ZVA_RTSCAN_ERR_MOVED else).
 * Reads stop at the file's size when the read descriptor was opened: a file that grows
 * while it is scanned, hashed or copied for an action is read no further than it was.
 * No lock: one request's callbacks run on one thread at a time. */
#include "rtscan_ioplugin.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "brenic/brenic.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_time.h"
#include "scanfile/scanfile.h"
#include "rtscan_platform.h"

int rtscan_hook_mode = 0;

namespace {

constexpr int32_t kStatRecordSize = (int32_t)sizeof(kesp_file_attr_stat);
constexpr int32_t kBasicRecordSize = (int32_t)sizeof(kesp_file_attr_basic);
constexpr int32_t kStateRecordSize = (int32_t)sizeof(kesp_file_attr_state);
constexpr int32_t kOnAccessHead = 24;
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kWriteFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr uint8_t kNetClassRemote = 2;

zva_scan_priv *Priv(void *p) { return static_cast<zva_scan_priv *>(p); }

bool HookAccess(const zva_scan_priv *p) {
    return p->kind == ZVA_SCAN_KIND_HOOK && rtscan_hook_mode == 0;
}

void CloseLogged(int fd) {
    if (close(fd) != 0)
        KESP_LOG(KESP_LOG_NOTICE, "close(%d) failed: %s(%d)", fd, strerror(errno), errno);
}

void LogCallbackError(const char *name) { KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR %s", name); }

// Takes the read end from the open descriptor: the size of the file as it is scanned.
void TakeReadEnd(zva_scan_priv *p) {
    p->read_end_set = p->fd >= 0 && scanfile_read_end(p->fd, &p->read_end) == 0 ? 1u : 0u;
}

// Opens (when needed) the second, write-only descriptor. Returns it or -1.
int WriteFd(zva_scan_priv *p) {
    if (p->write_fd_open) return p->write_fd;
    int fd = zva_rtscan_local_reopen(p);
    if (fd < 0) {
        KESP_LOG(KESP_LOG_ERR, "open(%s) failed: %s", p->path ? p->path : "", strerror(errno));
        return -1;
    }
    p->write_fd = fd;
    p->write_fd_open = 1;
    return fd;
}

void CloseWriteFd(zva_scan_priv *p) {
    if (p->write_fd_open) CloseLogged(p->write_fd);
    p->write_fd_open = 0;
    p->write_fd = -1;
}

// Checks that a descriptor opened for writing is the record's own regular file.
bool SameFile(const zva_scan_priv *p, int fd) {
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    if (!S_ISREG(now.st_mode)) {
        errno = EINVAL;
        return false;
    }
    struct stat was;
    if (p->fd >= 0 && fstat(p->fd, &was) == 0 &&
        (was.st_dev != now.st_dev || was.st_ino != now.st_ino)) {
        errno = ESTALE;
        return false;
    }
    return true;
}

// stat of the record's file for getattr_ex: the hook, or fstat of the open descriptor.
int StatForAttr(zva_scan_priv *p, bool hook, struct stat *st) {
    memset(st, 0, sizeof(*st));
    if (hook) {
        int rc = zva_rtscan_hook_getattr(p, st);
        if (rc != 0)
            KESP_LOG(KESP_LOG_NOTICE, "zva_rtscan_hook_getattr(%d) failed: %s(%d)\n", p->fd,
                     strerror(errno), errno);
        return rc != 0 ? -1 : 0;
    }
    if (fstat(p->fd, st) != 0) {
        KESP_LOG(KESP_LOG_NOTICE, "fstat(%d) failed: %s(%d)\n", p->fd, strerror(errno), errno);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

const KXIOPlugIn zva_rtscan_local_ioplugin = {
    KX_IOPLUGIN_ENGINE_SIZE,     /* size */
    0,                           /* reserved */
    nullptr,                     /* priv: set per request */
    zva_rtscan_local_getsize,    /* cf_GetSize */
    zva_rtscan_local_seek,       /* cf_Seek */
    zva_rtscan_local_read,       /* cf_Read */
    zva_rtscan_local_write,      /* cf_Write */
    zva_rtscan_local_setsize,    /* cf_SetSize */
    zva_rtscan_local_replace,    /* cf_Replace */
    nullptr,                     /* cf_GetAttr: none */
    zva_rtscan_local_getattr_ex, /* cf_GetAttrEx */
    nullptr,                     /* cf_Free: the request frees the copy plainly */
    nullptr,                     /* cf_Ioctl: none */
};

int zva_rtscan_init_scan_priv(zva_scan_priv *priv, const char *path, const char *name, int dirfd,
                              int fd, int kind, int a, int b, void *data) {
    return zva_rtscan_init_scan_priv_fs(priv, path, name, dirfd, fd, kind, a, b, data, nullptr);
}

namespace {

int FillScanPriv(zva_scan_priv *priv, const char *path, const char *name, int dirfd, int fd,
                 int kind, int a, int b, void *data, const char *fstype, bool copy,
                 const struct stat *opened);

}  // namespace

int zva_rtscan_init_scan_priv_fs(zva_scan_priv *priv, const char *path, const char *name,
                                 int dirfd, int fd, int kind, int a, int b, void *data,
                                 const char *fstype) {
    return FillScanPriv(priv, path, name, dirfd, fd, kind, a, b, data, fstype, true, nullptr);
}

int zva_rtscan_init_scan_priv_lent(zva_scan_priv *priv, char *path, char *name, int dirfd, int fd,
                                   int kind, int a, int b, void *data, const char *fstype,
                                   const struct stat *opened) {
    return FillScanPriv(priv, path, name, dirfd, fd, kind, a, b, data, fstype, false, opened);
}

}  // extern "C"

namespace {

int FillScanPriv(zva_scan_priv *priv, const char *path, const char *name, int dirfd, int fd,
                 int kind, int a, int b, void *data, const char *fstype, bool copy,
                 const struct stat *opened) {
    if (priv == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN] %s()", "zva_rtscan_init_scan_priv");
        return -1;
    }
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]--> %s(%s)", "zva_rtscan_init_scan_priv",
             path != nullptr ? path : "(null)");
    memset(priv, 0, sizeof(*priv));
    priv->fd = fd;
    // The walk's own status of the descriptor it just opened serves as the read end.
    if (opened != nullptr && fd >= 0) {
        priv->read_end = opened->st_size > 0 ? (uint64_t)opened->st_size : 0;
        priv->read_end_set = 1;
        priv->read_at = 0; /* just opened */
        priv->read_at_known = 1;
    } else {
        TakeReadEnd(priv);
    }
    priv->dirfd = dirfd;
    priv->write_fd = -1;
    priv->flag3 = 1;
    priv->kind = (uint32_t)kind;
    priv->value = a;
    priv->flags = (uint32_t)b;
    priv->data = data;
    if (!copy) {
        priv->path = const_cast<char *>(path);
        priv->name = const_cast<char *>(name);
    } else {
        priv->path = path != nullptr ? strdup(path) : nullptr;
        priv->name = name != nullptr ? strdup(name) : nullptr;
    }
    if ((path != nullptr && priv->path == nullptr) || (name != nullptr && priv->name == nullptr)) {
        free(priv->path);
        free(priv->name);
        priv->path = priv->name = nullptr;
        return -1;
    }
    const char *shown = path != nullptr ? path : "(null)";
    const char *type = fstype != nullptr ? fstype : "";
    if (fstype == nullptr && zva_platform_fs_base_type(fd, path, &type) != 0) {
        KESP_LOG(KESP_LOG_ERR, "statvfs(%s) %s", shown, strerror(errno));
        return 0;
    }
    bool remote = true;
    if (strcmp(type, "nfs") == 0)
        KESP_LOG(KESP_LOG_INFO, "NFS: %s", shown);
    else if (strcmp(type, "smb") == 0)
        KESP_LOG(KESP_LOG_INFO, "SMB: %s", shown);
    else if (strcmp(type, "smbfs") == 0)
        KESP_LOG(KESP_LOG_INFO, "SMBFS: %s", shown);
    else if (strcmp(type, "cifs") == 0)
        KESP_LOG(KESP_LOG_INFO, "CIFS: %s", shown);
    else
        remote = false;
    if (remote) priv->net_class = kNetClassRemote;
    if (strcmp(type, "usbdevfs") == 0)
        KESP_LOG(KESP_LOG_INFO, "USB: %s", shown);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<-- %s(%s)", "zva_rtscan_init_scan_priv", shown);
    return 0;
}

}  // namespace

extern "C" {

void zva_rtscan_release_scan_priv(zva_scan_priv *priv) {
    if (priv == nullptr) return;
    if (priv->fd >= 0) CloseLogged(priv->fd);
    priv->fd = -1;
    CloseWriteFd(priv);
    free(priv->path);
    free(priv->name);
    priv->path = priv->name = nullptr;
}

KXIOPlugIn *zva_rtscan_new_ioplugin(zva_scan_priv *priv) {
    auto *plugin = static_cast<KXIOPlugIn *>(calloc(1, sizeof(KXIOPlugIn)));
    if (plugin == nullptr) return nullptr;
    *plugin = zva_rtscan_local_ioplugin;
    plugin->priv = priv;
    return plugin;
}

int zva_rtscan_local_open(zva_scan_priv *p) {
    if (p == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]%s priv == NULL", "zva_rtscan_local_open");
        return -1;
    }
    if (p->fd >= 0) return 0;
    if (p->path == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR open(%s) %d (%s)", "(null)", EINVAL, strerror(EINVAL));
        return -1;
    }
    // From the walk's folder when there is one; else from "/", through root's links only
    // (a user's link on the way: read, never acted on).
    int fd;
    if (p->dirfd >= 0 && p->name != nullptr) {
        fd = openat(p->dirfd, p->name, kReadFlags);
        if (fd < 0) fd = -errno;
    } else {
        int user_link = 0;
        fd = scanfile_open_regular(p->path, SCANFILE_OPEN_READ_THROUGH, nullptr, 0, &user_link);
        if (fd >= 0 && user_link) {
            KESP_LOG(KESP_LOG_NOTICE,
                     "%s: a link a user can change lies on its way: scanned, never acted on",
                     p->path);
            p->flags |= ZVA_SCAN_FLAG_USER_LINK;
        }
    }
    if (fd == -EISDIR || fd == -EINVAL) {
        KESP_LOG(KESP_LOG_ERR, "%s is not a regular file, skip", p->path);
        return -1;
    }
    if (fd < 0) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR open(%s) %d (%s)", p->path, -fd, strerror(-fd));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        KESP_LOG(KESP_LOG_ERR, "%s is not a regular file, skip", p->path);
        close(fd);
        return -1;
    }
    p->fd = fd;
    p->read_end = st.st_size > 0 ? (uint64_t)st.st_size : 0;
    p->read_end_set = 1;
    p->read_at = 0;
    p->read_at_known = 1;
    return 0;
}

int zva_rtscan_local_reopen(zva_scan_priv *p) {
    if (p == nullptr) return -1;
    int fd;
    if (p->dirfd >= 0 && p->name != nullptr) {
        fd = openat(p->dirfd, p->name, kWriteFlags);
    } else if (p->path != nullptr) {
        fd = open(p->path, kWriteFlags);
        if (fd < 0 && errno == ENOENT) {
            // The file left its path: find it where the descriptor says it is.
            char where[SCANFILE_FD_PATH_MAX + 1];
            char link[32];
            if (scanfile_fd_path(p->fd, where, sizeof(where), link) < 0)
                KESP_LOG(KESP_LOG_NOTICE, "readlink(%s) failed: %s(%d)\n", link, strerror(errno),
                         errno);
            else
                fd = open(where, kWriteFlags);
        }
    } else {
        errno = EINVAL;
        return -1;
    }
    if (fd < 0 && errno == ENOENT && p->fd >= 0) {
        // Removed meanwhile: the descriptor's own file is reopened for writing.
        char link[32];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", p->fd);
        fd = open(link, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    if (!SameFile(p, fd)) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int zva_rtscan_local_unlink(zva_scan_priv *p) {
    if (p == nullptr) return -1;
    // Only the file the walk opened goes: the name is checked against the descriptor
    // right before the unlink (a file saved anew over it, or a link, is refused).
    if (p->dirfd >= 0 && p->name != nullptr) {
        int rc = scanfile_unlink_checked(p->dirfd, p->name, p->fd, p->path ? p->path : p->name);
        if (rc == 0 || rc == ZVA_RTSCAN_ERR_MOVED) return rc;
        int err = errno;
        KESP_LOG(KESP_LOG_NOTICE, "unlink(%s) failed: %s(%d)", p->path ? p->path : p->name,
                 strerror(err), err);
        return rc == SCANFILE_ERR_NOENT ? ZVA_RTSCAN_ERR_NOENT : -1;
    }
    if (p->path == nullptr) return -1;
    int rc = scanfile_unlink_path_checked(p->path, p->fd);
    if (rc == SCANFILE_ERR_NOENT) return ZVA_RTSCAN_ERR_NOENT;
    return rc == 0 || rc == ZVA_RTSCAN_ERR_MOVED ? rc : -1;
}

int zva_rtscan_local_getsize(void *priv, int32_t *size) {
    zva_scan_priv *p = Priv(priv);
    if (p == nullptr || size == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]%s priv == NULL", __func__);
        LogCallbackError(__func__);
        return -1;
    }
    struct stat st;
    memset(&st, 0, sizeof(st));
    int rc;
    if (HookAccess(p)) {
        rc = zva_rtscan_hook_getattr(p, &st);
        if (rc != 0)
            KESP_LOG(KESP_LOG_CRIT, "zva_rtscan_hook_getattr(%d) = %d %s", p->fd, rc, strerror(errno));
    } else if (p->fd == -1) {
        KESP_LOG(KESP_LOG_DEBUG, "zva_priv->fd == -1");
        rc = p->path != nullptr ? lstat(p->path, &st) : -1;
        if (rc != 0)
            KESP_LOG(KESP_LOG_CRIT, "lstat(%s) = %d %s", p->path ? p->path : "(null)", rc,
                     strerror(errno));
    } else {
        rc = fstat(p->fd, &st);
        if (rc != 0) KESP_LOG(KESP_LOG_CRIT, "fstat(%d) = %d %s", p->fd, rc, strerror(errno));
    }
    // The slot's size is signed 32-bit: a larger file is a failure, never a wrapped size.
    if (rc == 0 && st.st_size > INT32_MAX) {
        KESP_LOG(KESP_LOG_CRIT, "%s: size %jd does not fit the 32-bit size",
                 p->path != nullptr ? p->path : "", (intmax_t)st.st_size);
        rc = -1;
    }
    if (rc != 0) {
        LogCallbackError(__func__);
        return -1;
    }
    *size = (int32_t)st.st_size;
    return 0;
}

int zva_rtscan_local_seek(void *priv, int64_t offset, int32_t *new_position, int whence) {
    zva_scan_priv *p = Priv(priv);
    if (zva_rtscan_local_open(p) != 0) {
        LogCallbackError(__func__);
        return -1;
    }
    if (whence < SEEK_SET || whence > SEEK_END ||
        (new_position != nullptr && whence == SEEK_SET && offset > INT32_MAX)) {
        KESP_LOG(KESP_LOG_CRIT, "lseek() = %d\n", -1);
        LogCallbackError(__func__);
        return -1;
    }
    // A position the caller's 32 bits cannot hold fails and leaves the position.
    off_t before = new_position != nullptr && whence != SEEK_SET ? lseek(p->fd, 0, SEEK_CUR) : -1;
    off_t pos = lseek(p->fd, (off_t)offset, whence);
    if (pos >= 0 && new_position != nullptr && pos > INT32_MAX) {
        off_t back = before >= 0 ? lseek(p->fd, before, SEEK_SET) : -1;
        scanfile_read_moved(&p->read_at, &p->read_at_known, back);
        errno = EOVERFLOW;
        pos = -1;
    }
    if (pos >= 0) scanfile_read_moved(&p->read_at, &p->read_at_known, pos);
    if (pos < 0) {
        KESP_LOG(KESP_LOG_CRIT, "lseek() = %d\n", (int)pos);
        LogCallbackError(__func__);
        return -1;
    }
    if (new_position != nullptr) *new_position = (int32_t)pos;
    return 0;
}

int zva_rtscan_local_read(void *priv, char *buffer, uint32_t length, uint32_t *count) {
    zva_scan_priv *p = Priv(priv);
    if (zva_rtscan_local_open(p) != 0 || count == nullptr) {
        LogCallbackError(__func__);
        return -1;
    }
    // A file that grows while it is scanned is read no further than it was at open.
    if (!p->read_end_set) TakeReadEnd(p);
    ssize_t n = p->read_end_set ? scanfile_read_kept(p->fd, buffer, length, p->read_end,
                                                     &p->read_at, &p->read_at_known)
                                : -1;
    if (n < 0) {
        KESP_LOG(KESP_LOG_CRIT, "read(%d) failed(%d): %s(%d)\n", p->fd, (int)n, strerror(errno),
                 errno);
        LogCallbackError(__func__);
        return -1;
    }
    *count = (uint32_t)n;
    return 0;
}

int zva_rtscan_local_write(void *priv, char *buffer, uint32_t length, uint32_t *count) {
    zva_scan_priv *p = Priv(priv);
    if (zva_rtscan_local_open(p) != 0 || count == nullptr) {
        LogCallbackError(__func__);
        return -1;
    }
    int wfd = WriteFd(p);
    off_t pos = wfd < 0 ? -1 : p->read_at_known ? (off_t)p->read_at : lseek(p->fd, 0, SEEK_CUR);
    ssize_t n = -1;
    if (pos >= 0) {
        do {
            n = pwrite(wfd, buffer, length, pos);
        } while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        KESP_LOG(KESP_LOG_CRIT, "write(%d) failed(%d): %s(%d)\n", wfd, (int)n, strerror(errno),
                 errno);
        LogCallbackError(__func__);
        return -1;
    }
    // The write moves the one position the callers see.
    if (lseek(p->fd, pos + n, SEEK_SET) < 0) {
        p->read_at_known = 0;
        KESP_LOG(KESP_LOG_CRIT, "lseek() = %d\n", -1);
        LogCallbackError(__func__);
        return -1;
    }
    scanfile_read_moved(&p->read_at, &p->read_at_known, pos + n);
    if (p->read_end_set && p->read_at > p->read_end) p->read_end = p->read_at;
    *count = (uint32_t)n;
    return 0;
}

int zva_rtscan_local_setsize(void *priv, int32_t size) {
    zva_scan_priv *p = Priv(priv);
    if (zva_rtscan_local_open(p) != 0) {
        LogCallbackError(__func__);
        return -1;
    }
    int rc;
    if (HookAccess(p)) {
        rc = zva_rtscan_hook_truncate(p, (uint64_t)(uint32_t)size);
    } else if (size < 0) {
        errno = EINVAL;
        rc = -1;
    } else {
        int wfd = WriteFd(p);
        rc = wfd >= 0 ? ftruncate(wfd, (off_t)size) : -1;
    }
    if (rc != 0) {
        KESP_LOG(KESP_LOG_CRIT, "ftruncate() = %d\n", rc);
        LogCallbackError(__func__);
        return -1;
    }
    p->read_end = (uint64_t)(uint32_t)size;
    p->read_end_set = 1;
    return 0;
}

int zva_rtscan_local_replace(void *priv, void *resource) {
    zva_scan_priv *p = Priv(priv);
    if (p == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]%s priv == NULL", __func__);
        return -1;
    }
    auto *res = static_cast<RESOURCE *>(resource);
    int rc;
    if (res != nullptr && p->kind == ZVA_SCAN_KIND_HOOK) {
        KESP_LOG(KESP_LOG_NOTICE, "zva_rtscan_local_replace() - modify_local_file(): doing");
        rc = modify_local_file(p, res);
        KESP_LOG(KESP_LOG_NOTICE, "zva_rtscan_local_replace() - modify_local_file(): done = %d", rc);
    } else if (res != nullptr) {
        KESP_LOG(KESP_LOG_NOTICE, "zva_rtscan_local_replace() - replace_local_file(): doing");
        rc = replace_local_file(p, res);
        KESP_LOG(KESP_LOG_NOTICE, "zva_rtscan_local_replace() - replace_local_file(): done = %d",
                 rc);
    } else {
        KESP_LOG(KESP_LOG_NOTICE, "zva_rtscan_local_replace() - delete_local_file(): doing");
        rc = delete_local_file(p);
        KESP_LOG(KESP_LOG_NOTICE, "zva_rtscan_local_replace() - delete_local_file(): done = %d", rc);
    }
    return rc;
}

int zva_rtscan_local_getattr_ex(void *priv, unsigned long kinds, void *buffer, int32_t *size) {
    zva_scan_priv *p = Priv(priv);
    if (p == nullptr || size == nullptr || (buffer == nullptr && *size != 0)) return -1;
    const int32_t capacity = *size;
    auto *at = static_cast<unsigned char *>(buffer);
    int32_t written = 0;
    struct stat st;
    if (kinds & KESP_FILE_ATTR_STAT) {
        if (capacity < kStatRecordSize) {
            KESP_LOG(KESP_LOG_NOTICE,
                     "zva_rtscan_local_getattr_ex(%d) failed: buffer too small(%d<%d)\n", p->fd,
                     capacity, kStatRecordSize);
            return -1;
        }
        if (StatForAttr(p, HookAccess(p), &st) != 0) return -1;
        kesp_file_attr_stat r;
        memcpy(&r, at, sizeof(r)); /* the reserved word keeps the caller's bytes */
        scanfile_fill_stat(&r, &st);
        memcpy(at, &r, sizeof(r));
        written += kStatRecordSize;
    }
    if (kinds & KESP_FILE_ATTR_BASIC) {
        int32_t left = capacity - written;
        if (left < kBasicRecordSize) {
            KESP_LOG(KESP_LOG_NOTICE,
                     "zva_rtscan_local_getattr_ex(%d) failed: buffer too small(%d<%d)\n", p->fd,
                     left, kBasicRecordSize);
            return -1;
        }
        if (StatForAttr(p, p->kind == ZVA_SCAN_KIND_HOOK, &st) != 0) return -1;
        scanfile_fill_basic(at + written, &st);
        written += kBasicRecordSize;
    }
    if (kinds & KESP_FILE_ATTR_STATE) {
        int32_t left = capacity - written;
        if (left < kStateRecordSize) {
            KESP_LOG(KESP_LOG_NOTICE,
                     "zva_rtscan_local_getattr_ex(%d) failed: buffer too small(%d<%d)\n", p->fd,
                     left, kStateRecordSize);
            return -1;
        }
        if (StatForAttr(p, HookAccess(p), &st) != 0) return -1;
        kesp_file_attr_state r;
        kesp_file_attr_state_fill(&r, &st);
        memcpy(at + written, &r, sizeof(r));
        written += kStateRecordSize;
    }
    if (!(kinds & KESP_FILE_ATTR_ONACCESS)) {
        *size = written;
        return 0;
    }
    int32_t left = capacity - written;
    if (left < ZVA_RTSCAN_ONACCESS_ROOM) {
        KESP_LOG(KESP_LOG_NOTICE, "rtscan_epsec_getattr_ex() failed: buffer too small");
        return ZVA_RTSCAN_ERR_NO_ROOM;
    }
    if (!HookAccess(p)) return ZVA_RTSCAN_ERR_NO_ONACCESS;
    int rc = zva_rtscan_hook_getattr_onaccess(p, reinterpret_cast<kesp_file_attr_onaccess *>(at + written));
    if (rc != 0) {
        KESP_LOG(KESP_LOG_NOTICE, "zva_rtscan_hook_getattr(%d) failed: %s(%d)\n", p->fd,
                 strerror(errno), errno);
        return rc;
    }
    uint32_t body = 0;
    memcpy(&body, at + written + offsetof(kesp_file_attr_onaccess, body_size), sizeof(body));
    // The hook's size must fit what is left, or the out size would point past the buffer.
    if ((int64_t)body + kOnAccessHead > (int64_t)left) {
        KESP_LOG(KESP_LOG_NOTICE, "rtscan_epsec_getattr_ex() failed: buffer too small");
        return ZVA_RTSCAN_ERR_NO_ROOM;
    }
    *size = written + (int32_t)body + kOnAccessHead;
    return 0;
}

int modify_local_file(zva_scan_priv *p, RESOURCE *resource) {
    if (p == nullptr || resource == nullptr) return -1;
    const char *path = p->path != nullptr ? p->path : "";
    int64_t pos = KXLseekResource(resource, 0, SEEK_SET);
    if (pos < 0) {
        KESP_LOG(KESP_LOG_INFO, "KXLseekResource() failed: %d", (int)pos);
        return ZVA_RTSCAN_ERR_REWIND;
    }
    // The file keeps its inode, so the content is rewritten in place. To keep the
    // original whenever that can be known beforehand, the resource is read through
    // once (a read failure changes nothing) and the space for the new content is
    // reserved before the first byte is overwritten.
    uint64_t total = 0;
    {
        char block[SCANFILE_COPY_BLOCK];
        for (;;) {
            uint16_t count = 0;
            int rc = KXReadResource(resource, block, (uint16_t)sizeof(block), &count);
            if (rc < 0) {
                KESP_LOG(KESP_LOG_ERR, "KXReadResource() failed: %d", rc);
                return ZVA_RTSCAN_ERR_READ_RES;
            }
            if (count == 0) break;
            total += count;
        }
    }
    const bool hook = HookAccess(p);
    // The stub hook's reopen answers 0, which is no descriptor of the file: refused.
    int fd = hook ? zva_rtscan_hook_reopen(p, 1) : zva_rtscan_local_reopen(p);
    if (fd <= 0) {
        KESP_LOG(KESP_LOG_ERR, "open(%s) failed: %s", path, fd < 0 ? strerror(errno) : "no descriptor");
        return ZVA_RTSCAN_ERR_NO_WRITE;
    }
    int result = 0;
    struct stat before;
    if (fstat(fd, &before) != 0) {
        result = -1;
        KESP_LOG(KESP_LOG_ERR, "fstat(%s(%d)) failed: %s(%d)", path, fd, strerror(errno), errno);
    } else if (total > 0) {
        int err = posix_fallocate(fd, 0, (off_t)total);
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
            KESP_LOG(KESP_LOG_ERR, "write(%d) = %d failed: %s", (int)total, -1, strerror(err));
            // Only what lay past the old end may have changed.
            if (ftruncate(fd, before.st_size) != 0)
                KESP_LOG(KESP_LOG_ERR, "ftruncate(%s(%d),%jd) failed: %s(%d)", path, fd,
                         (intmax_t)before.st_size, strerror(errno), errno);
            result = ZVA_RTSCAN_ERR_WRITE;
        }
    }
    if (result == 0 && lseek(fd, 0, SEEK_SET) < 0) {
        result = -1;
        KESP_LOG(KESP_LOG_ERR, "lseek(%s(%d),0,0) failed: %s(%d)", path, fd, strerror(errno), errno);
    }
    if (result == 0) {
        uint64_t written = 0;
        result = scanfile_copy_resource(resource, fd, &written);
        if (result == 0) {
            result = hook ? zva_rtscan_hook_truncate(p, written) : ftruncate(fd, (off_t)written);
            if (result != 0)
                KESP_LOG(KESP_LOG_ERR, "ftruncate(%s(%d),%ju) failed: %s(%d)", path, fd,
                         (uintmax_t)written, strerror(errno), errno);
        }
    }
    CloseLogged(fd);
    return result;
}

int replace_local_file(zva_scan_priv *p, RESOURCE *resource) {
    if (p == nullptr || resource == nullptr) return -1;
    const char *path = p->path != nullptr ? p->path : "";
    if (p->flags & ZVA_SCAN_FLAG_NO_UNLINK) {
        KESP_LOG(KESP_LOG_INFO, "replace_local_file(%s) failed: can't be unlinked", path);
        return ZVA_RTSCAN_ERR_NO_WRITE;
    }
    if (p->fd < 0 && zva_rtscan_local_open(p) != 0)
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR %s", __func__);
    if (p->flags & ZVA_SCAN_FLAG_USER_LINK) {
        KESP_LOG(KESP_LOG_NOTICE, "replace(%s) refused: a link a user can change lies on its way",
                 path);
        return ZVA_RTSCAN_ERR_MOVED;
    }
    scanfile_target target = {p->fd, p->dirfd, p->name, path};
    int rc = scanfile_replace(&target, resource);
    if (rc == 0) {
        // Both descriptors stand for the replaced file, which is gone: a later read
        // opens the new content.
        if (p->fd >= 0) CloseLogged(p->fd);
        p->fd = -1;
        CloseWriteFd(p);
    }
    return rc;
}

int delete_local_file(zva_scan_priv *p) {
    if (p == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]%s priv == NULL", __func__);
        return -1;
    }
    const char *path = p->path != nullptr ? p->path : "";
    if (p->flags & ZVA_SCAN_FLAG_NO_UNLINK) {
        KESP_LOG(KESP_LOG_INFO, "delete_local_file(%s) failed: can't be unlinked", path);
        return ZVA_RTSCAN_ERR_NO_WRITE;
    }
    if (p->fd < 0 && zva_rtscan_local_open(p) != 0) return -1;
    if (p->flags & ZVA_SCAN_FLAG_USER_LINK) {
        KESP_LOG(KESP_LOG_NOTICE, "unlink(%s) refused: a link a user can change lies on its way",
                 path);
        return ZVA_RTSCAN_ERR_MOVED;
    }
    const bool hook = HookAccess(p);
    int rc = hook ? zva_rtscan_hook_unlink(p) : zva_rtscan_local_unlink(p);
    // The file left its name (deleted, or renamed away by its owner): a refused delete,
    // never a truncation of the file wherever it went.
    if (rc == ZVA_RTSCAN_ERR_NOENT)
        KESP_LOG(KESP_LOG_NOTICE, "delete_local_file(%s) refused: the file left its name; nothing is truncated",
                 path);
    return rc;
}

}  // extern "C"
