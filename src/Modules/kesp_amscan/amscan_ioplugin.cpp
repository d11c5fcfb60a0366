/* The AM scan io-plugin (see amscan_ioplugin.h).
 *
 * One heap block of private data per plug-in, one descriptor, no lock: a plug-in is
 * used by one scan at a time. The slots do one system call each and report a failure as
 * a negative result; nothing is retried. A replace writes the cleaned content into a
 * new file beside the original and renames it into place (libscanfile), so the user's
 * file is never lost to a failed clean. Delete and replace act only on the file the
 * plug-in opened: its folder is reached without following a link a user can change and
 * the name is checked against the descriptor right before the unlink or rename
 * (AMSCAN_ERR_MOVED else). A file read through a user's link is never acted on. Reads
 * stop at the file's size when the plug-in was made: a file that grows while it is
 * scanned, hashed or copied for an action is read no further than it was then. */
#include "amscan_ioplugin.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_time.h"
#include "scanfile/scanfile.h"

namespace {

constexpr int32_t kStatRecordSize = (int32_t)sizeof(kesp_file_attr_stat);
constexpr int32_t kBasicRecordSize = (int32_t)sizeof(kesp_file_attr_basic);
constexpr int32_t kStateRecordSize = (int32_t)sizeof(kesp_file_attr_state);

AmscanIOPluginData *Data(void *priv) { return static_cast<AmscanIOPluginData *>(priv); }

bool Open(const AmscanIOPluginData *d) { return d != nullptr && d->fd >= 0; }

char *CopyText(const char *text, bool *failed) {
    if (text == nullptr) return nullptr;
    char *copy = strdup(text);
    if (copy == nullptr) *failed = true;
    return copy;
}

void ReleaseData(AmscanIOPluginData *d) {
    if (d == nullptr) return;
    if (d->fd >= 0 && close(d->fd) != 0)
        KESP_LOG(KESP_LOG_NOTICE, "close(%d) failed: %s(%d)", d->fd, strerror(errno), errno);
    free(d->path);
    free(d->proc_img_path);
    free(d->extra);
    free(d);
}

}  // namespace

extern "C" {

namespace {

// Opens path for a scan (scanfile_open_regular) and logs a refusal once, at debug level.
int OpenLogged(const char *path, unsigned how, char *reached, size_t size, int *user_link) {
    if (path == nullptr || path[0] == '\0')
        return -EINVAL;
    int fd = scanfile_open_regular(path, how, reached, size, user_link);
    if (fd == -ELOOP)
        KESP_LOG(KESP_LOG_DEBUG, "%s is a symbolic link, skip", path);
    else if (fd == -EISDIR || fd == -EINVAL)
        KESP_LOG(KESP_LOG_DEBUG, "%s is not a regular file, skip", path);
    else if (fd == -EAGAIN)
        KESP_LOG(KESP_LOG_DEBUG, "%s changed while it was opened, skip", path);
    else if (fd < 0)
        KESP_LOG(KESP_LOG_DEBUG, "lstat(%s) failed: %d(%s)", path, -fd, strerror(-fd));
    return fd;
}

}  // namespace

int AmscanOpenRegularFile(const char *path) {
    return OpenLogged(path, SCANFILE_OPEN_TRUSTED_LINKS, nullptr, 0, nullptr);
}

int AmscanOpenScanFile(const char *path, char **reached, int *no_act) {
    *reached = nullptr;
    *no_act = 0;
    std::vector<char> where(PATH_MAX + strlen(path != nullptr ? path : "") + 1);
    int fd = OpenLogged(path, SCANFILE_OPEN_READ_THROUGH, where.data(), where.size(), no_act);
    if (fd < 0)
        return fd;
    *reached = strdup(where.data());
    if (*reached == nullptr) {
        close(fd);
        return -ENOMEM;
    }
    if (*no_act != 0)
        KESP_LOG(KESP_LOG_NOTICE,
                 "%s: a link a user can change lies on its way: scanned, never acted on", path);
    return fd;
}

KXIOPlugIn *CreateAmscanIOPlugin(const char *path, const char *proc_img_path, uint32_t value1,
                                 uint32_t value2, int fd, const char *extra) {
    if (path == nullptr || path[0] == '\0') {
        KESP_LOG(KESP_LOG_ERR, "Invalid parameter");
        return nullptr;
    }
    char *reached = nullptr;
    int no_act = 0;
    if (fd < 0) {
        fd = AmscanOpenScanFile(path, &reached, &no_act);
        if (fd < 0)
            return nullptr;
    }
    // What is scanned is the file as it is now: a file that grows meanwhile is read no
    // further (by the engine, the hashes or an action's copy).
    uint64_t read_end = 0;
    if (scanfile_read_end(fd, &read_end) != 0) {
        KESP_LOG(KESP_LOG_ERR, "fstat(%s) failed: %s(%d)", path, strerror(errno), errno);
        free(reached);
        close(fd);
        return nullptr;
    }
    bool failed = false;
    auto *d = static_cast<AmscanIOPluginData *>(calloc(1, sizeof(AmscanIOPluginData)));
    auto *plugin = static_cast<KXIOPlugIn *>(calloc(1, sizeof(KXIOPlugIn)));
    if (d == nullptr || plugin == nullptr) {
        free(d);
        free(plugin);
        free(reached);
        close(fd);
        return nullptr;
    }
    d->fd = fd;
    d->read_end = read_end;
    d->path = reached != nullptr ? reached : CopyText(path, &failed);
    d->no_act = no_act;
    d->proc_img_path = CopyText(proc_img_path, &failed);
    d->extra = CopyText(extra, &failed);
    d->value1 = value1;
    d->value2 = value2;
    if (failed) {
        ReleaseData(d);
        free(plugin);
        return nullptr;
    }
    plugin->size = KX_IOPLUGIN_ENGINE_SIZE;
    plugin->priv = d;
    plugin->cf_GetSize = ioplugin_getsize;
    plugin->cf_Seek = ioplugin_seek;
    plugin->cf_Read = ioplugin_read;
    plugin->cf_Write = ioplugin_write;
    plugin->cf_SetSize = ioplugin_setsize;
    plugin->cf_Replace = ioplugin_replace;
    plugin->cf_GetAttr = ioplugin_getattr;
    plugin->cf_GetAttrEx = ioplugin_getattr_ex;
    plugin->cf_Free = FreeAmscanIOPlugin;
    plugin->cf_Ioctl = ioplugin_ioctl;
    return plugin;
}

void FreeAmscanIOPlugin(KXIOPlugIn *plugin) {
    if (plugin == nullptr) return;
    ReleaseData(Data(plugin->priv));
    free(plugin);
}

int ioplugin_getsize(void *priv, int32_t *size) {
    AmscanIOPluginData *d = Data(priv);
    struct stat st;
    int rc = Open(d) ? fstat(d->fd, &st) : -1;
    if (rc != 0 || size == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "fstat(%d) = %d", d != nullptr ? d->fd : -1, rc);
        return -1;
    }
    // The slot's size is signed 32-bit: a larger file is a failure, never a wrapped size.
    if (st.st_size > INT32_MAX) {
        KESP_LOG(KESP_LOG_ERR, "fstat(%d): size %jd does not fit the 32-bit size", d->fd,
                 (intmax_t)st.st_size);
        return -1;
    }
    *size = (int32_t)st.st_size;
    return 0;
}

int ioplugin_seek(void *priv, int64_t offset, int32_t *new_position, int whence) {
    AmscanIOPluginData *d = Data(priv);
    if (!Open(d) || whence < SEEK_SET || whence > SEEK_END) {
        KESP_LOG(KESP_LOG_ERR, "lseek() = %d", -1);
        return -1;
    }
    // A position the caller's 32 bits cannot hold fails and leaves the position.
    off_t before = -1;
    if (new_position != nullptr) {
        if (whence == SEEK_SET) {
            if (offset > INT32_MAX) {
                KESP_LOG(KESP_LOG_ERR, "lseek() = %d", -1);
                return -1;
            }
        } else {
            before = lseek(d->fd, 0, SEEK_CUR);
        }
    }
    off_t pos = lseek(d->fd, (off_t)offset, whence);
    if (pos < 0) {
        KESP_LOG(KESP_LOG_ERR, "lseek() = %d", (int)pos);
        return -1;
    }
    if (new_position != nullptr) {
        if (pos > INT32_MAX) {
            off_t back = before >= 0 ? lseek(d->fd, before, SEEK_SET) : -1;
            scanfile_read_moved(&d->read_at, &d->read_at_known, back);
            KESP_LOG(KESP_LOG_ERR, "lseek() = %d", (int)pos);
            return -1;
        }
        *new_position = (int32_t)pos;
    }
    scanfile_read_moved(&d->read_at, &d->read_at_known, pos);
    return 0;
}

int ioplugin_read(void *priv, char *buffer, uint32_t length, uint32_t *count) {
    AmscanIOPluginData *d = Data(priv);
    ssize_t n = Open(d) && count != nullptr ? scanfile_read_kept(d->fd, buffer, length, d->read_end,
                                                                 &d->read_at, &d->read_at_known)
                                            : -1;
    if (n < 0) {
        KESP_LOG(KESP_LOG_ERR, "read() = %d", (int)n);
        return -1;
    }
    *count = (uint32_t)n;
    return 0;
}

int ioplugin_write(void *priv, char *buffer, uint32_t length, uint32_t *count) {
    AmscanIOPluginData *d = Data(priv);
    ssize_t n = Open(d) && count != nullptr ? write(d->fd, buffer, length) : -1;
    if (n < 0) {
        KESP_LOG(KESP_LOG_ERR, "write() = %d", (int)n);
        return -1;
    }
    scanfile_read_wrote(d->fd, &d->read_end, &d->read_at, &d->read_at_known, (size_t)n);
    *count = (uint32_t)n;
    return 0;
}

int ioplugin_setsize(void *priv, int32_t size) {
    AmscanIOPluginData *d = Data(priv);
    int rc = Open(d) && size >= 0 ? ftruncate(d->fd, (off_t)size) : -1;
    if (rc != 0) {
        printf("ftruncate() = %d\n", rc);
        return -1;
    }
    d->read_end = (uint64_t)size;
    return 0;
}

int ioplugin_replace(void *priv, void *resource) {
    AmscanIOPluginData *d = Data(priv);
    int rc;
    if (resource != nullptr) {
        KESP_LOG(KESP_LOG_NOTICE, "ioplugin_replace() - amscan_replace(): doing");
        rc = amscan_replace(d, static_cast<RESOURCE *>(resource));
        KESP_LOG(KESP_LOG_NOTICE, "ioplugin_replace() - amscan_replace(): done = %d", rc);
    } else {
        KESP_LOG(KESP_LOG_NOTICE, "ioplugin_replace() - amscan_delete(): doing");
        rc = amscan_unlink(d);
        KESP_LOG(KESP_LOG_NOTICE, "ioplugin_replace() - amscan_delete(): done = %d", rc);
    }
    return rc;
}

int ioplugin_getattr(void *priv, int kind, void *times) {
    AmscanIOPluginData *d = Data(priv);
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] >> ioplugin_getattr()");
    if (!Open(d) || times == nullptr) return AMSCAN_ERR_BAD_STATE;
    if (kind != 1) {
        KESP_LOG(KESP_LOG_ERR, "KXIOPlugInGetAttrFunc(%d) failed: NO_SUPP_ERR(%d)", d->fd, kind);
        return NO_SUPP_ERR;
    }
    struct stat st;
    if (fstat(d->fd, &st) != 0) {
        KESP_LOG(KESP_LOG_NOTICE, "fstat(%d) failed: %s(%d)\n", d->fd, strerror(errno), errno);
        return -1;
    }
    auto *ft = static_cast<FILETIMEDATA *>(times);
    if (ft->size < sizeof(FILETIMEDATA)) {
        KESP_LOG(KESP_LOG_ERR, "pfd->size (%ju) < sizeof(FILETIMEDATA) (%ju)", (uintmax_t)ft->size,
                 (uintmax_t)sizeof(FILETIMEDATA));
        return AMSCAN_ERR_BAD_STATE;
    }
    ft->CreateTime = 0;
    ft->LastAccessTime = (int64_t)st.st_atime;
    ft->LastWriteTime = (int64_t)st.st_mtime;
    ft->flags = KX_FILETIME_FLAGS;
    KESP_LOG(KESP_LOG_DEBUG, "LastAccessTime:%jd LastWriteTime:%jd CreateTime:%jd",
             (intmax_t)ft->LastAccessTime, (intmax_t)ft->LastWriteTime, (intmax_t)ft->CreateTime);
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] << ioplugin_getattr()");
    return 0;
}

int ioplugin_getattr_ex(void *priv, unsigned long kinds, void *buffer, int32_t *size) {
    AmscanIOPluginData *d = Data(priv);
    if (!Open(d) || size == nullptr || (buffer == nullptr && *size != 0)) return -1;
    int32_t available = *size;
    auto *at = static_cast<unsigned char *>(buffer);
    int32_t written = 0;
    struct stat st;
    if (kinds & KESP_FILE_ATTR_STAT) {
        if (available < kStatRecordSize) {
            KESP_LOG(KESP_LOG_NOTICE, "ioplugin_getattr_ex(%d) failed: buffer too small(%d<%d)\n",
                     d->fd, available, kStatRecordSize);
            return -1;
        }
        if (fstat(d->fd, &st) != 0) {
            KESP_LOG(KESP_LOG_NOTICE, "fstat(%d) failed: %s(%d)\n", d->fd, strerror(errno), errno);
            return -1;
        }
        // The reserved word stays as the caller had it.
        kesp_file_attr_stat r;
        memcpy(&r, at, sizeof(r));
        scanfile_fill_stat(&r, &st);
        memcpy(at, &r, sizeof(r));
        written += kStatRecordSize;
    }
    if (kinds & KESP_FILE_ATTR_BASIC) {
        int32_t left = available - written;
        if (left < kBasicRecordSize) {
            KESP_LOG(KESP_LOG_NOTICE, "ioplugin_getattr_ex(%d) failed: buffer too small(%d<%d)\n",
                     d->fd, left, kBasicRecordSize);
            return -1;
        }
        if (fstat(d->fd, &st) != 0) {
            KESP_LOG(KESP_LOG_NOTICE, "fstat(%d) failed: %s(%d)\n", d->fd, strerror(errno), errno);
            return -1;
        }
        scanfile_fill_basic(at + written, &st);
        written += kBasicRecordSize;
    }
    if (kinds & KESP_FILE_ATTR_STATE) {
        int32_t left = available - written;
        if (left < kStateRecordSize) {
            KESP_LOG(KESP_LOG_NOTICE, "ioplugin_getattr_ex(%d) failed: buffer too small(%d<%d)\n",
                     d->fd, left, kStateRecordSize);
            return -1;
        }
        if (fstat(d->fd, &st) != 0) {
            KESP_LOG(KESP_LOG_NOTICE, "fstat(%d) failed: %s(%d)\n", d->fd, strerror(errno), errno);
            return -1;
        }
        kesp_file_attr_state r;
        kesp_file_attr_state_fill(&r, &st);
        memcpy(at + written, &r, sizeof(r));
        written += kStateRecordSize;
    }
    if (kinds & KESP_FILE_ATTR_ONACCESS) return AMSCAN_ERR_NO_ONACCESS;
    *size = written;
    return 0;
}

int ioplugin_ioctl(void *priv, unsigned long request, void *argument) {
    AmscanIOPluginData *d = Data(priv);
    KESP_LOG(KESP_LOG_DEBUG, "ioplugin_ioctl() - request = 0x%x, argp = 0x%x", (unsigned)request,
             (unsigned)(uintptr_t)argument);
    int rc = Open(d) ? ioctl(d->fd, (unsigned)request, argument) : -1;
    KESP_LOG(KESP_LOG_DEBUG, "ioplugin_ioctl() - rc = %d", rc);
    return rc;
}

int amscan_unlink(AmscanIOPluginData *d) {
    if (d == nullptr || d->path == nullptr) return -1;
    if (d->no_act) {
        KESP_LOG(KESP_LOG_NOTICE, "unlink(%s) refused: a link a user can change lies on its way",
                 d->path);
        return AMSCAN_ERR_MOVED;
    }
    // The name is checked against the open descriptor right before it goes; a folder
    // swapped for a link or a file saved anew over the name is refused, nothing removed.
    int rc = scanfile_unlink_path_checked(d->path, d->fd);
    if (rc == 0 && d->fd >= 0) {
        if (close(d->fd) != 0)
            KESP_LOG(KESP_LOG_NOTICE, "close(%d) failed: %s(%d)", d->fd, strerror(errno), errno);
        d->fd = -1;
    }
    return rc;
}

int amscan_replace(AmscanIOPluginData *d, RESOURCE *resource) {
    if (d == nullptr || d->path == nullptr) return -1;
    if (d->no_act) {
        KESP_LOG(KESP_LOG_NOTICE, "replace(%s) refused: a link a user can change lies on its way",
                 d->path);
        return AMSCAN_ERR_MOVED;
    }
    scanfile_target target = {d->fd, -1, nullptr, d->path};
    int rc = scanfile_replace(&target, resource);
    if (rc == 0 && d->fd >= 0) {
        // The descriptor stands for the replaced file, which is gone now.
        if (close(d->fd) != 0)
            KESP_LOG(KESP_LOG_NOTICE, "close(%d) failed: %s(%d)", d->fd, strerror(errno), errno);
        d->fd = -1;
    }
    return rc;
}

}  // extern "C"
