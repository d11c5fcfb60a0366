/*
 * Configuration documents bound to files: open under an fcntl record lock, backup
 * of the document as loaded, flush, rollback and close.
 *
 * The file is read and written through the handle's own descriptor only. POSIX
 * record locks belong to the process and are dropped when any descriptor of the
 * file is closed, so reopening the path to load it would silently give up the
 * lock.
 *
 * Rewriting the file keeps its inode, so that other processes' record locks go on
 * guarding it: the new text is written over the old one from offset 0 and the file
 * is then cut to the new length. A process killed in between would leave a torn or
 * mixed document, so the new text is first made durable beside the file, in the
 * journal "<file>.journal" (written as "<file>.journal.tmp", synced, renamed, and
 * the folder synced), and the journal is removed once the file holds the text.
 * While the journal exists the file may be cut: every open, under its lock, first
 * looks for it; a writer copies it back into the file and removes it, a reader
 * loads the journal instead of the file. Both log that they did.
 *
 * A folder that refuses new files leaves no room for the journal: the file is then
 * rewritten in place without it, with a log line. When a write, the cut or the sync
 * of the file fails (full disk, file size limit), the old bytes, read before, are
 * put back as far as possible and the failure is reported; the handle stays dirty.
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

/* Replaces the file's content by `text` in place. On failure the old content is put
 * back as far as possible (*restored tells whether it was, whole) and errno tells
 * the cause. */
static RewriteStep kv_rewrite(int fd, const char *text, size_t len, bool *restored)
{
    *restored = false;
    std::string old;
    if (kv_pread_all(fd, old) != 0) {
        *restored = true;
        return RewriteStep::read;
    }
    RewriteStep failed = RewriteStep::none;
    if (kv_pwrite_all(fd, text, len, 0) != 0)
        failed = RewriteStep::write;
    else if (ftruncate(fd, static_cast<off_t>(len)) != 0)
        failed = RewriteStep::truncate;
    else if (fsync(fd) != 0)
        return RewriteStep::sync;
    if (failed != RewriteStep::none) {
        int saved = errno;
        *restored = kv_pwrite_all(fd, old.data(), old.size(), 0) == 0 &&
                    ftruncate(fd, static_cast<off_t>(old.size())) == 0;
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
        rc = kv_parse(text.data(), text.size(), doc, name);
    close(fd);
    return rc;
}

/* Name of a file kept beside `path`: "<path><suffix>" for a regular file, the
 * link's target (taken relative to the link's folder when it is relative) followed
 * by the suffix for a symbolic link. NULL on failure, with errno set. */
static char *kv_side_name(const char *path, const char *suffix)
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
        name += suffix;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
    return strdup(name.c_str());
}

char *kv_backup_name(const char *path)
{
    return kv_side_name(path, KVCFG_BAK_SUFFIX);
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

/* ---------------------------------------------------------------- journal */

/* Names of the journal of `path` and of the file it is written as first. */
static bool kv_journal_names(const char *path, std::string &journal, std::string &tmp)
{
    char *j = kv_side_name(path, KVCFG_JOURNAL_SUFFIX);
    char *t = kv_side_name(path, KVCFG_JOURNAL_TMP_SUFFIX);
    bool ok = j != nullptr && t != nullptr;
    int saved = errno;
    try {
        if (ok) {
            journal = j;
            tmp = t;
        }
    } catch (const std::bad_alloc &) {
        ok = false;
        saved = ENOMEM;
    }
    free(j);
    free(t);
    errno = saved;
    return ok;
}

/* Syncs the folder holding `name`, so that a rename in it lasts. */
static int kv_sync_folder(const std::string &name)
{
    size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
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

/* Replaces the content of the file at `path` (open as fd) by `text` through the
 * journal; `op` names the caller in log lines. 0, or -1 with the failure logged.
 * The file holds the old text or the new one whole, or the journal holds the new
 * one for the next open. */
static int kv_safe_rewrite(const char *op, const char *path, int fd, const char *text,
                           size_t len)
{
    std::string journal, tmp;
    if (!kv_journal_names(path, journal, tmp)) {
        KVCFG_LOG("ERROR %s %s: gen journal file name %s%s %m", KVCFG_LOG_NAME, op, path,
                  KVCFG_JOURNAL_SUFFIX);
        return -1;
    }
    struct stat st;
    mode_t mode = fstat(fd, &st) == 0 ? (st.st_mode & 07777) : KVCFG_BAK_DEFAULT_MODE;
    bool journaled = false;
    const char *step = "open";
    /* Whatever a killed writer (or anyone) left at the temporary name goes. */
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT && errno != EACCES && errno != EPERM &&
        errno != EROFS)
        KVCFG_LOG("ERROR %s %s: unlink %s: %m", KVCFG_LOG_NAME, op, tmp.c_str());
    if (kv_write_backup(tmp.c_str(), text, len, mode, &step) == 0) {
        if (rename(tmp.c_str(), journal.c_str()) != 0) {
            KVCFG_LOG("ERROR %s %s: rename %s to %s: %m", KVCFG_LOG_NAME, op, tmp.c_str(),
                      journal.c_str());
            unlink(tmp.c_str());
            return -1;
        }
        if (kv_sync_folder(journal) != 0) {
            KVCFG_LOG("ERROR %s %s: fsync folder of %s: %m", KVCFG_LOG_NAME, op, journal.c_str());
            unlink(journal.c_str());
            return -1;
        }
        journaled = true;
    } else if (strcmp(step, "open") == 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        KVCFG_LOG("ERROR %s %s: no journal beside %s (%m): rewritten in place", KVCFG_LOG_NAME,
                  op, path);
    } else {
        KVCFG_LOG("ERROR %s %s: %s journal %s: %m", KVCFG_LOG_NAME, op, step, tmp.c_str());
        return -1;
    }
    bool restored = false;
    RewriteStep failed = kv_rewrite(fd, text, len, &restored);
    if (failed != RewriteStep::none) {
        kv_log_rewrite(op, failed, fd, path);
        /* A file that could not be put back is cut: the journal stays for the next open. */
        if (journaled && restored)
            unlink(journal.c_str());
        return -1;
    }
    if (journaled && unlink(journal.c_str()) != 0)
        KVCFG_LOG("ERROR %s %s: unlink %s: %m", KVCFG_LOG_NAME, op, journal.c_str());
    return 0;
}

/* Under an open's lock: the document of the journal an interrupted rewrite left, or
 * NULL when there is none (or it is unusable, which is logged). A writer copies the
 * journal into the file first and removes it; a reader leaves both as they are. */
static IXML_Document *kv_recover(const char *path, int fd, bool writable)
{
    std::string journal, tmp;
    if (!kv_journal_names(path, journal, tmp))
        return nullptr;
    if (writable && unlink(tmp.c_str()) != 0 && errno != ENOENT)
        KVCFG_LOG("ERROR %s kvcfg_open: unlink %s: %m", KVCFG_LOG_NAME, tmp.c_str());
    int jfd = open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (jfd < 0) {
        if (errno != ENOENT)
            KVCFG_LOG("ERROR %s kvcfg_open: open %s: %m", KVCFG_LOG_NAME, journal.c_str());
        return nullptr;
    }
    struct stat st;
    std::string text;
    IXML_Document *doc = nullptr;
    bool usable = fstat(jfd, &st) == 0 && S_ISREG(st.st_mode) && kv_pread_all(jfd, text) == 0 &&
                  kv_parse(text.data(), text.size(), &doc, journal.c_str()) == IXML_SUCCESS && doc != nullptr &&
                  doc->n.firstChild != nullptr;
    close(jfd);
    if (!usable) {
        KVCFG_LOG("ERROR %s kvcfg_open: journal %s of %s is unusable, left out", KVCFG_LOG_NAME,
                  journal.c_str(), path);
        kv_free_doc(doc);
        if (writable)
            unlink(journal.c_str());
        return nullptr;
    }
    if (!writable) {
        KVCFG_LOG("ERROR %s kvcfg_open: %s was cut by an interrupted write: read from %s",
                  KVCFG_LOG_NAME, path, journal.c_str());
        return doc;
    }
    bool restored = false;
    RewriteStep step = kv_rewrite(fd, text.data(), text.size(), &restored);
    if (step != RewriteStep::none) {
        /* The journal stays for the next open; this one works on its document. */
        kv_log_rewrite("kvcfg_open", step, fd, path);
        return doc;
    }
    KVCFG_LOG("ERROR %s kvcfg_open: %s was cut by an interrupted write: restored from %s",
              KVCFG_LOG_NAME, path, journal.c_str());
    if (unlink(journal.c_str()) != 0)
        KVCFG_LOG("ERROR %s kvcfg_open: unlink %s: %m", KVCFG_LOG_NAME, journal.c_str());
    return doc;
}

/* ----------------------------------------------------------- root prefix */

static void kv_drop_prefix(kvcfg_t *cfg)
{
    free(cfg->prefix);
    cfg->prefix = nullptr;
    cfg->prefix_len = 0;
}

/* The prefix follows the document's first child (processing instructions such as
 * a stylesheet aside) when that is an element not named "cfg"; otherwise the
 * default applies. */
static void kv_prefix_from_doc(kvcfg_t *cfg)
{
    kv_drop_prefix(cfg);
    IXML_Node *first = kv_first_content(cfg->doc);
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
    IXML_Document *recovered = kv_recover(path, fd, writable);
    if (recovered != nullptr) {
        cfg->doc = recovered;
    } else if (type == KVCFG_OPEN_NOBACKUP && st.st_size == 0) {
        cfg->doc = kv_new_cfg_document();
        if (cfg->doc != nullptr)
            cfg->dirty = 1;
    } else {
        std::string text;
        int rc = kv_pread_all(fd, text) == 0
                     ? kv_parse(text.data(), text.size(), &cfg->doc, path)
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
        int rc = kv_safe_rewrite("kvcfg_flush", cfg->path, fd, text, strlen(text));
        ixmlFreeDOMString(text);
        if (rc != 0)
            return KVCFG_ERR_ARG;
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
    int rc = kv_safe_rewrite("kvcfg_rollback", cfg->path, fd, text, strlen(text));
    ixmlFreeDOMString(text);
    if (rc != 0) {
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
