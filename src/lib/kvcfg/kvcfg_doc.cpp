/*
 * Configuration documents bound to files: open under an fcntl record lock, backup
 * of the document as loaded, flush, rollback and close.
 *
 * The file is read and written through the handle's own descriptor only. POSIX
 * record locks belong to the process and are dropped when any descriptor of the
 * file is closed, so reopening the path to load it would silently give up the
 * lock.
 *
 * Rewriting the file: the new text is written over the old one from offset 0 and
 * the file is then cut to the new length. When a write, the cut or the sync
 * fails (full disk, file size limit), the old bytes, read before, are put back as
 * far as possible and the failure is reported; the handle stays dirty.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "kvcfg_internal.h"

/* Mode given to a configuration file that kvcfg_open creates (before umask). */
static constexpr mode_t KV_NEW_FILE_MODE = 0666;

/* ---------------------------------------------------------- file helpers */

/* Takes (or changes, or releases) the whole-file record lock, waiting for it.
 * Interrupted waits are repeated; other failures are ignored, as the lock is
 * advisory. */
static void kv_lock(int fd, short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    while (fcntl(fd, F_SETLKW, &fl) == -1 && errno == EINTR) {
    }
}

static int kv_pwrite_all(int fd, const char *data, size_t len, off_t off)
{
    while (len > 0) {
        ssize_t n = pwrite(fd, data, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        data += n;
        len -= static_cast<size_t>(n);
        off += n;
    }
    return 0;
}

static int kv_write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

/* The whole content of the file behind fd, read from offset 0. */
static int kv_pread_all(int fd, std::string &out)
{
    out.clear();
    try {
        char chunk[65536];
        off_t off = 0;
        for (;;) {
            ssize_t n = pread(fd, chunk, sizeof(chunk), off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                return 0;
            out.append(chunk, static_cast<size_t>(n));
            off += n;
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

/* Which step of a rewrite failed, for the caller's log line. */
enum class RewriteStep { none, read, write, truncate, sync };

/* Replaces the file's content by `text`. On failure the old content is put back
 * as far as possible and errno tells the cause. */
static RewriteStep kv_rewrite(int fd, const char *text, size_t len)
{
    std::string old;
    if (kv_pread_all(fd, old) != 0)
        return RewriteStep::read;
    RewriteStep failed = RewriteStep::none;
    if (kv_pwrite_all(fd, text, len, 0) != 0)
        failed = RewriteStep::write;
    else if (ftruncate(fd, static_cast<off_t>(len)) != 0)
        failed = RewriteStep::truncate;
    else if (fsync(fd) != 0)
        return RewriteStep::sync;
    if (failed != RewriteStep::none) {
        int saved = errno;
        if (kv_pwrite_all(fd, old.data(), old.size(), 0) == 0)
            (void)!ftruncate(fd, static_cast<off_t>(old.size()));
        (void)fsync(fd);
        errno = saved;
    }
    return failed;
}

/* Loads a backup, opened without following a link planted at its name and
 * without blocking, and only when it is a regular file; ixml codes. */
static int kv_load_backup(const char *name, IXML_Document **doc)
{
    *doc = nullptr;
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return IXML_NO_SUCH_FILE;
    struct stat st;
    int rc = IXML_FAILED;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && kv_pread_all(fd, text) == 0)
        rc = kv_parse(text.data(), text.size(), doc);
    close(fd);
    return rc;
}

/* Name of the backup file of `path`: "<path>.bak" for a regular file, the link's
 * target (taken relative to the link's folder when it is relative) followed by
 * ".bak" for a symbolic link. NULL on failure, with errno set. */
char *kv_backup_name(const char *path)
{
    struct stat st;
    if (path == nullptr || lstat(path, &st) != 0)
        return nullptr;
    std::string name;
    try {
        if (S_ISLNK(st.st_mode)) {
            char target[KVCFG_LINK_BUF];
            ssize_t n = readlink(path, target, sizeof(target));
            if (n < 0)
                return nullptr;
            if (static_cast<size_t>(n) >= sizeof(target) || n == 0) {
                errno = ENAMETOOLONG;
                return nullptr;
            }
            const char *slash = strrchr(path, '/');
            if (target[0] != '/' && slash != nullptr)
                name.assign(path, static_cast<size_t>(slash - path) + 1);
            name.append(target, static_cast<size_t>(n));
        } else if (S_ISREG(st.st_mode)) {
            name = path;
        } else {
            errno = EINVAL;
            return nullptr;
        }
        name += KVCFG_BAK_SUFFIX;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
    return strdup(name.c_str());
}

/* Writes the backup without following a link planted at its name, accepting only
 * a regular file, created with `mode`. 0, or -1 with errno and the failing step. */
int kv_write_backup(const char *name, const char *data, size_t len, mode_t mode, const char **step)
{
    *step = "open";
    int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    *step = "write";
    int rc = 0;
    if (ftruncate(fd, 0) != 0 || kv_write_all(fd, data, len) != 0 || fsync(fd) != 0)
        rc = -1;
    int saved = errno;
    if (close(fd) != 0 && rc == 0) {
        rc = -1;
        saved = errno;
    }
    if (rc != 0) {
        /* A cut-off backup must never be taken for the document. */
        unlink(name);
        errno = saved;
    }
    return rc;
}

/* ----------------------------------------------------------- root prefix */

static void kv_drop_prefix(kvcfg_t *cfg)
{
    free(cfg->prefix);
    cfg->prefix = nullptr;
    cfg->prefix_len = 0;
}

/* The prefix follows the document's first child when that is an element not
 * named "cfg"; otherwise the default applies. */
static void kv_prefix_from_doc(kvcfg_t *cfg)
{
    kv_drop_prefix(cfg);
    IXML_Node *first = cfg->doc != nullptr ? cfg->doc->n.firstChild : nullptr;
    if (first != nullptr && first->nodeType == eELEMENT_NODE && first->nodeName != nullptr &&
        strcmp(first->nodeName, KVCFG_DEFAULT_ROOT) != 0)
        kvcfg_set_xroot(cfg, first->nodeName);
}

extern "C" KVCFG_API int kvcfg_set_xroot(kvcfg_t *cfg, const char *name)
{
    if (cfg == nullptr || name == nullptr)
        return KVCFG_ERR_ARG;
    kv_drop_prefix(cfg);
    char buf[KVCFG_PREFIX_MAX + 1];
    snprintf(buf, sizeof(buf), "/%s/", name);
    cfg->prefix = strdup(buf);
    if (cfg->prefix != nullptr)
        cfg->prefix_len = static_cast<int>(strlen(cfg->prefix));
    return KVCFG_OK;
}

/* ------------------------------------------------------------ operations */

extern "C" KVCFG_API int kvcfg_close(kvcfg_t *cfg)
{
    if (cfg == nullptr)
        return KVCFG_ERR_ARG;
    kv_free_doc(cfg->doc);
    cfg->doc = nullptr;
    if (cfg->fp != nullptr) {
        if (cfg->locked) {
            kv_lock(fileno(cfg->fp), F_UNLCK);
            cfg->locked = 0;
        }
        fclose(cfg->fp);
        cfg->fp = nullptr;
    }
    if (cfg->type == KVCFG_OPEN_BACKUP && cfg->dirty && cfg->flushed) {
        char *bak = kv_backup_name(cfg->path);
        if (bak == nullptr)
            KVCFG_LOG("ERROR %s kvcfg_close: gen backup file name %s%s %m", KVCFG_LOG_NAME,
                      cfg->path, KVCFG_BAK_SUFFIX);
        else
            unlink(bak);
        free(bak);
    }
    free(cfg->path);
    kv_drop_prefix(cfg);
    free(cfg);
    return KVCFG_OK;
}

extern "C" KVCFG_API kvcfg_t *kvcfg_open(const char *path, int type)
{
    kvcfg_t *cfg = static_cast<kvcfg_t *>(calloc(1, sizeof(kvcfg_t)));
    if (cfg == nullptr) {
        KVCFG_LOG("ERROR %s kvcfg_open: malloc: %m", KVCFG_LOG_NAME);
        return nullptr;
    }
    cfg->type = static_cast<uint32_t>(type);
    bool writable = type == KVCFG_OPEN_BACKUP || type == KVCFG_OPEN_NOBACKUP;

    if (path == nullptr) {
        if (type != KVCFG_OPEN_NOBACKUP) {
            KVCFG_LOG("ERROR %s kvcfg_open: strdup(%s): %m", KVCFG_LOG_NAME, "(null)");
            free(cfg);
            return nullptr;
        }
        cfg->doc = kv_new_cfg_document();
        if (cfg->doc == nullptr) {
            KVCFG_LOG("ERROR %s kvcfg_open: ixmlCreateDocumentEx_KV: %m", KVCFG_LOG_NAME);
            free(cfg);
            return nullptr;
        }
        cfg->dirty = 1;
        return cfg;
    }

    cfg->path = strdup(path);
    if (cfg->path == nullptr) {
        KVCFG_LOG("ERROR %s kvcfg_open: strdup(%s): %m", KVCFG_LOG_NAME, path);
        kvcfg_close(cfg);
        return nullptr;
    }

    int fd = writable ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, KV_NEW_FILE_MODE)
                      : open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        cfg->fp = fdopen(fd, writable ? "r+" : "r");
        if (cfg->fp == nullptr)
            close(fd);
    }
    if (cfg->fp == nullptr) {
        KVCFG_LOG("ERROR %s kvcfg_open: open %s for \"%s\": %m", KVCFG_LOG_NAME, path,
                  writable ? "a+" : "r");
        kvcfg_close(cfg);
        return nullptr;
    }
    fd = fileno(cfg->fp);
    rewind(cfg->fp);
    kv_lock(fd, writable ? F_WRLCK : F_RDLCK);
    cfg->locked = 1;

    struct stat st;
    if (fstat(fd, &st) != 0) {
        KVCFG_LOG("ERROR %s kvcfg_open: stat %s: %m", KVCFG_LOG_NAME, path);
        kvcfg_close(cfg);
        return nullptr;
    }
    if (type == KVCFG_OPEN_NOBACKUP && st.st_size == 0) {
        cfg->doc = kv_new_cfg_document();
        if (cfg->doc != nullptr)
            cfg->dirty = 1;
    } else {
        std::string text;
        int rc = kv_pread_all(fd, text) == 0 ? kv_parse(text.data(), text.size(), &cfg->doc)
                                             : IXML_FAILED;
        if (rc != IXML_SUCCESS)
            KVCFG_LOG("ERROR %s kvcfg_open: ixmlLoadDocumentEx_KV(%s): %d", KVCFG_LOG_NAME, path,
                      rc);
    }
    if (cfg->doc == nullptr || cfg->doc->n.firstChild == nullptr) {
        kvcfg_close(cfg);
        return nullptr;
    }
    kv_prefix_from_doc(cfg);

    if (type == KVCFG_OPEN_BACKUP) {
        DOMString text = ixmlPrintNode_KV(&cfg->doc->n);
        if (text == nullptr) {
            KVCFG_LOG("ERROR %s kvcfg_open: ixmlPrintDocument_KV: %s %m", KVCFG_LOG_NAME, path);
            kvcfg_close(cfg);
            return nullptr;
        }
        char *bak = kv_backup_name(path);
        if (bak == nullptr) {
            KVCFG_LOG("ERROR %s kvcfg_open: gen backup file name %s%s %m", KVCFG_LOG_NAME, path,
                      KVCFG_BAK_SUFFIX);
            ixmlFreeDOMString(text);
            kvcfg_close(cfg);
            return nullptr;
        }
        const char *step = "open";
        mode_t mode = S_ISREG(st.st_mode) ? (st.st_mode & 07777) : KVCFG_BAK_DEFAULT_MODE;
        if (kv_write_backup(bak, text, strlen(text), mode, &step) != 0) {
            if (strcmp(step, "open") == 0)
                KVCFG_LOG("ERROR %s kvcfg dumpBackFile: open %s for \"w+\": %m", KVCFG_LOG_NAME,
                          bak);
            else
                KVCFG_LOG("ERROR %s kvcfg dumpBackFile: write %s: %m", KVCFG_LOG_NAME, bak);
            KVCFG_LOG("ERROR %s kvcfg_open: dump backup file name %s%s %m", KVCFG_LOG_NAME, path,
                      KVCFG_BAK_SUFFIX);
        }
        free(bak);
        ixmlFreeDOMString(text);
    } else if (!writable) {
        kv_lock(fd, F_UNLCK);
        cfg->locked = 0;
        fclose(cfg->fp);
        cfg->fp = nullptr;
    }
    return cfg;
}

/* Logs a failed rewrite once, naming the step. */
static void kv_log_rewrite(const char *op, RewriteStep step, int fd, const char *path)
{
    const char *what = step == RewriteStep::read       ? "read"
                       : step == RewriteStep::write    ? "write"
                       : step == RewriteStep::truncate ? "ftruncate"
                                                       : "fsync";
    KVCFG_LOG("ERROR %s %s: %s(%d): %s: %m", KVCFG_LOG_NAME, op, what, fd, path);
}

extern "C" KVCFG_API int kvcfg_flush(kvcfg_t *cfg)
{
    if (cfg == nullptr || cfg->fp == nullptr || !cfg->locked)
        return KVCFG_ERR_ARG;
    int fd = fileno(cfg->fp);
    /* After an earlier flush only a read lock is held: take the write lock back so
     * that readers never see a half-written file. */
    kv_lock(fd, F_WRLCK);
    if (cfg->dirty) {
        DOMString text = ixmlPrintNode_KV(&cfg->doc->n);
        if (text == nullptr) {
            KVCFG_LOG("ERROR %s kvcfg_flush: ixmlPrintDocument_KV(%d): %s", KVCFG_LOG_NAME, fd,
                      cfg->path);
            return KVCFG_ERR_ARG;
        }
        RewriteStep step = kv_rewrite(fd, text, strlen(text));
        ixmlFreeDOMString(text);
        if (step != RewriteStep::none) {
            kv_log_rewrite("kvcfg_flush", step, fd, cfg->path);
            return KVCFG_ERR_ARG;
        }
        rewind(cfg->fp);
        cfg->flushed = 1;
    }
    kv_lock(fd, F_RDLCK);
    return KVCFG_OK;
}

extern "C" KVCFG_API int kvcfg_rollback(kvcfg_t *cfg)
{
    if (cfg == nullptr || cfg->fp == nullptr || !cfg->locked)
        return KVCFG_ERR_ARG;
    int fd = fileno(cfg->fp);
    kv_lock(fd, F_WRLCK);
    if (!cfg->dirty)
        return KVCFG_OK;
    char *bak = kv_backup_name(cfg->path);
    if (bak == nullptr) {
        KVCFG_LOG("ERROR %s kvcfg_rollback: gen backup file name %s%s %m", KVCFG_LOG_NAME,
                  cfg->path, KVCFG_BAK_SUFFIX);
        return KVCFG_ERR_NOMEM;
    }
    /* The backup is loaded beside the current document, which is replaced only
     * once the file holds the backup's text. */
    IXML_Document *restored = nullptr;
    if (kv_load_backup(bak, &restored) != IXML_SUCCESS || restored == nullptr ||
        restored->n.firstChild == nullptr) {
        KVCFG_LOG("ERROR %s kvcfg_rollback: ixmlLoadDocumentEx_KV: %s %m", KVCFG_LOG_NAME, bak);
        kv_free_doc(restored);
        free(bak);
        return KVCFG_ERR_NOMEM;
    }
    DOMString text = ixmlPrintNode_KV(&restored->n);
    if (text == nullptr) {
        KVCFG_LOG("ERROR %s kvcfg_rollback: ixmlPrintDocument_KV: %s %m", KVCFG_LOG_NAME, bak);
        kv_free_doc(restored);
        free(bak);
        return KVCFG_ERR_NOTFOUND;
    }
    free(bak);
    RewriteStep step = kv_rewrite(fd, text, strlen(text));
    ixmlFreeDOMString(text);
    if (step != RewriteStep::none) {
        kv_log_rewrite("kvcfg_rollback", step, fd, cfg->path);
        kv_free_doc(restored);
        return KVCFG_ERR_NOTFOUND;
    }
    rewind(cfg->fp);
    kv_free_doc(cfg->doc);
    cfg->doc = restored;
    kv_prefix_from_doc(cfg);
    cfg->dirty = 0;
    cfg->flushed = 0;
    return KVCFG_OK;
}

extern "C" KVCFG_API int kvcfg_load(kvcfg_t *cfg, const char *xml)
{
    if (cfg == nullptr || xml == nullptr)
        return KVCFG_ERR_ARG;
    IXML_Document *doc = nullptr;
    if (ixmlParseBufferEx_KV(xml, &doc) != IXML_SUCCESS || doc == nullptr)
        return KVCFG_ERR_DOM;
    kv_free_doc(cfg->doc);
    cfg->doc = doc;
    kv_prefix_from_doc(cfg);
    cfg->dirty = 1;
    return KVCFG_OK;
}

extern "C" KVCFG_API DOMString kvcfg_print(kvcfg_t *cfg)
{
    if (cfg == nullptr || cfg->doc == nullptr)
        return nullptr;
    return ixmlPrintNode_KV(&cfg->doc->n);
}

extern "C" KVCFG_API int kvcfg_dump(kvcfg_t *cfg, int fd)
{
    if (cfg == nullptr || fd < 0)
        return KVCFG_ERR_ARG;
    DOMString text = kvcfg_print(cfg);
    if (text == nullptr)
        return KVCFG_ERR_DOM;
    int rc = kv_write_all(fd, text, strlen(text) + 1) == 0 ? KVCFG_OK : KVCFG_ERR_ARG;
    ixmlFreeDOMString(text);
    return rc;
}
