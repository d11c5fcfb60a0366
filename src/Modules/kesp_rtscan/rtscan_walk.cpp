/* The traversal thread of an on-demand scan task: it walks the include directories
 * (or the root), skips pseudo, linked, excluded and remote directories (walking the
 * local mounts below a remote one as roots of their own), expands wildcard include
 * directories, filters files by extension and hands every accepted regular file to the
 * workers (the hook's kind: to the file-event handler) with the descriptor it opened,
 * keeping each directory open while its files wait in the worker queue.
 *
 * Entries are opened without following links and never blocking, and their type is
 * taken from the open descriptor: an entry swapped after its fstatat is skipped by
 * what it became. An entry the directory lists as a regular file is opened at once,
 * with no fstatat first, and typed by an fstat of that descriptor; that status goes
 * with the file to the scan request, and the file system's type is asked once per
 * device. Entries of any other or no listed type are looked at with fstatat first, so
 * no device or FIFO is ever opened.
 *
 * Files are handed to the workers in chunks: they gather per directory and go when
 * enough of them wait (split between as many workers as keep pace with the walk), when
 * the directory ends or a subdirectory is entered, when the oldest has waited a little
 * while, and before the walk waits (for the workers, or out a pause). The files in
 * flight are bounded (each holds its descriptor), and the walk waits for the workers
 * to work the backlog down to half that bound. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "quenmar/quenmar.h"

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_log.h"
#include "rtscan_module.h"
#include "rtscan_platform.h"
#include "scanfile/scanfile.h"

namespace {

constexpr int kPathMax = 1024;

void ListRoot(zva_rtscan_task *t, const char *start, char *path, const char *wildcard, int hier);
constexpr int kDepthLimit = 511;
constexpr int kEntryFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
/* 100-ms steps between the progress lines of the end-of-walk wait (about 5 s). */
constexpr int kWaitLogSteps = 50;
/* Files in flight (handed over or gathering, each with its open descriptor): what the
 * workers get through in about 10 ms at their recent pace, at least four per worker
 * (all until their pace is known: with half of them gathering and the walk going on
 * at half, each worker still has a file queued) and at most 128. Gathered files go when half of the
 * bound waits. */
constexpr uint64_t kAheadNs = 10ull * KESP_CLOCK_NS_PER_MS;
constexpr int32_t kInFlightMax = 128;
constexpr int32_t kGatherMax = kInFlightMax / 2;
/* A gathered file waits about this long at most for the rest of its chunk (the clock
 * is read every few entries). */
constexpr uint64_t kGatherWaitNs = 20ull * KESP_CLOCK_NS_PER_MS;
constexpr uint32_t kGatherClockEvery = 16;
/* Files of one chunk where several workers share a gathering. Each chunk can wake a
 * worker: with workers faster than the walk, 16 spent a sixth of the walk's time in
 * wake-ups; 32 still leaves a held-up worker only a quarter of the bound. */
constexpr int32_t kChunkFiles = 32;
/* The task's own reference and the walk's (WalkRoot) beside the files in flight. */
constexpr int32_t kWalkRefs = 2;
/* The stop's wait for the files in the scan engine, the module's share of the stop
 * budget (tests change it). */
uint32_t g_stop_wait_ms = ZVA_RTSCAN_STOP_WAIT_MS;
/* Reason of the end report of a walk that was stopped before its end: the full-scan
 * module's end code of a stopped task, so its task ends as stopped, not completed. */
constexpr kesp_scan_vm_rc_t kWalkStopped = static_cast<kesp_scan_vm_rc_t>(1);

bool EndsWith(const char *text, const char *suffix)
{
    const size_t n = strlen(text);
    const size_t m = strlen(suffix);
    return m <= n && memcmp(text + n - m, suffix, m) == 0;
}

/* path := path + "/" + name (name alone after a trailing "/"), cut at 1023
 * characters; returns the old length to cut back to. */
size_t Extend(char *path, const char *name)
{
    const size_t old = strlen(path);
    if (old > 0 && path[old - 1] == '/')
        snprintf(path + old, kPathMax - old, "%s", name);
    else
        snprintf(path + old, kPathMax - old, "/%s", name);
    return old;
}

/* The directory checks: depth, pseudo file systems, links, exact exclusions. True
 * when the directory is not listed. */
bool DirSkipped(zva_rtscan_task *t, const char *path, int hier)
{
    if (hier > kDepthLimit) {
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN]SKIP - The depth (%d) of the folder [%s] is reached.",
                 kDepthLimit + 1, path);
        (void)zva_rtscan_send_scan_result(t, KESP_EVENT_MGMT_SCAN_DEPTH_EXCEEDED,
                                          KESP_SCAN_VM_RC_DEPTH_EXCEEDED, 0, 1, path);
        return true;
    }
    if (strcmp(path, "/proc") == 0 || strcmp(path, "/sys") == 0) {
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN]SKIP Linux system directory %s", path);
        return true;
    }
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN]SKIP Linux symbolic directory %s", path);
        return true;
    }
    for (GList *l = t->exclude_dirs; l != nullptr; l = l->next) {
        const char *ex = static_cast<const char *>(l->data);
        if (strcmp(ex, path) == 0) {
            KESP_LOG(KESP_LOG_INFO, "[RTSCAN]SKIP Linux excluded directory:[%s] [%s]", ex, path);
            return true;
        }
    }
    return false;
}

/* A directory on a remote file system is not listed; the local mounts below it are
 * walked once each as roots of their own. True when the directory was remote. */
bool TryListRemoteDir(zva_rtscan_task *t, const char *path, int hier)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        const int err = errno;
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN](%s) is not a folder %d:%s", path, err, strerror(err));
        return false;
    }
    char *real = realpath(path, nullptr);
    if (real == nullptr) {
        const int err = errno;
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]canonicalize_file_name(%s) %d:%s", path, err, strerror(err));
        return false;
    }
    const zva_mount_fs *best = nullptr;
    size_t best_len = 0;
    for (GList *l = t->mounts; l != nullptr; l = l->next) {
        const zva_mount_fs *m = static_cast<const zva_mount_fs *>(l->data);
        const size_t len = strlen(m->mount_point);
        const bool prefix =
            strncmp(real, m->mount_point, len) == 0 &&
            (real[len] == '\0' || real[len] == '/' || (len > 0 && m->mount_point[len - 1] == '/'));
        if (!prefix)
            continue;
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s] prefix matched. prealdir=%s, target=%s",
                 "trylistRemoteDir", real, m->mount_point);
        if (best == nullptr || len > best_len) {
            best = m;
            best_len = len;
        }
    }
    bool remote = false;
    if (best != nullptr) {
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN]Check Linux directory %s:[%s] [%s:%s]", best->fstype,
                 best->mount_point, path, real);
        remote = zva_rtscan_fs_is_remote(best->fstype) != 0;
    }
    free(real);
    if (!remote)
        return false;
    KESP_LOG(KESP_LOG_INFO, "[RTSCAN]SKIP Linux Network directory [%s:%s]", best->fstype, path);
    KESP_LOG(KESP_LOG_INFO, "[RTSCAN]network directory [%s]", path);
    const size_t plen = strlen(path);
    for (GList *l = t->mounts; l != nullptr; l = l->next) {
        zva_mount_fs *m = static_cast<zva_mount_fs *>(l->data);
        if (strlen(m->mount_point) < plen || strncmp(m->mount_point, path, plen) != 0 ||
            zva_rtscan_fs_is_remote(m->fstype))
            continue;
        if (m->scanned) {
            KESP_LOG(KESP_LOG_INFO, "[RTSCAN]Scanned local directory [%s] in network directory [%s]",
                     m->mount_point, path);
            continue;
        }
        const char next = m->mount_point[plen];
        if (next != '\0' && next != '/')
            continue;
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN]Scan local directory [%s] in network directory [%s]",
                 m->mount_point, path);
        m->scanned = 1;
        char buffer[kPathMax];
        snprintf(buffer, sizeof(buffer), "%s", m->mount_point);
        ListRoot(t, m->mount_point, buffer, nullptr, hier);
    }
    return true;
}

/* The extension rule: include extensions win; else exclude extensions skip. */
bool ExtAccepted(zva_rtscan_task *t, const char *path)
{
    if (t->include_exts != nullptr) {
        for (GList *l = t->include_exts; l != nullptr; l = l->next) {
            const char *ext = static_cast<const char *>(l->data);
            if (EndsWith(path, ext)) {
                KESP_LOG(KESP_LOG_INFO, "[RTSCAN]HIT Linux exts:[%s] [%s]", ext, path);
                return true;
            }
        }
        return false;
    }
    for (GList *l = t->exclude_exts; l != nullptr; l = l->next) {
        const char *ext = static_cast<const char *>(l->data);
        if (EndsWith(path, ext)) {
            KESP_LOG(KESP_LOG_INFO, "[RTSCAN]SKIP Linux exts:[%s] [%s]", ext, path);
            return false;
        }
    }
    return true;
}

int32_t Workers(zva_rtscan_task *t)
{
    int32_t threads = 1;
    if (t->ctx != nullptr && t->ctx->setting != nullptr)
        threads = __atomic_load_n(&t->ctx->setting->multiThreadScanCount, __ATOMIC_SEQ_CST);
    return threads < 1 ? 1 : threads;
}

int32_t InFlightLimit(zva_rtscan_task *t, int32_t workers)
{
    const int64_t least = 4 * static_cast<int64_t>(workers);
    const int64_t per_file = __atomic_load_n(&t->worker_file_ns, __ATOMIC_RELAXED);
    int64_t n = least;
    if (per_file > 0)
        n = static_cast<int64_t>(workers) * static_cast<int64_t>(kAheadNs / static_cast<uint64_t>(per_file));
    if (n < least)
        n = least;
    return static_cast<int32_t>(n > kInFlightMax ? (least > kInFlightMax ? least : kInFlightMax) : n);
}

/* Files of the directory being listed that wait for their hand-over. */
struct Gathered {
    zva_rtscan_task *t;
    int dirfd;
    DIR *dir;
    int32_t *dir_refcnt;
    int32_t count;
    uint64_t first_ns; /* when the oldest was gathered */
    zva_walk_file *files[kGatherMax];
};

/* Gives up files that could not be handed over: counted as errors, released, their task
 * references given back (the walk holds its own, so the task stays). */
void DropGathered(zva_rtscan_task *t, zva_walk_file **files, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        zva_walk_file_free(files[i]);
        __atomic_add_fetch(&t->nr_error, 1, __ATOMIC_SEQ_CST);
    }
    __atomic_sub_fetch(&t->refcnt, n, __ATOMIC_SEQ_CST);
}

/* Workers the walk keeps busy at the present paces: as many as a file of theirs takes
 * times the walk's time per file, at least one and at most all (all while their pace
 * is not known yet). Each chunk wakes a worker, so no more chunks than that. */
int32_t BusyWorkers(zva_rtscan_task *t, int32_t workers, uint64_t walk_ns_per_file)
{
    const int64_t per_file = __atomic_load_n(&t->worker_file_ns, __ATOMIC_RELAXED);
    if (per_file <= 0)
        return workers;
    const uint64_t walk = walk_ns_per_file > 0 ? walk_ns_per_file : 1;
    const uint64_t needed = (static_cast<uint64_t>(per_file) + walk - 1) / walk;
    return needed >= static_cast<uint64_t>(workers) ? workers : static_cast<int32_t>(needed);
}

/* Hands the gathered files over: in one chunk per busy worker when a full gathering
 * goes, else in two per busy worker (few files: every idle worker gets some). */
void Flush(Gathered *g, bool full)
{
    if (g == nullptr || g->count == 0)
        return;
    zva_rtscan_task *t = g->t;
    const uint64_t now = kesp_clock_mono_ns();
    const uint64_t walk_ns = now > g->first_ns ? (now - g->first_ns) / static_cast<uint64_t>(g->count) : 0;
    const int32_t workers = Workers(t);
    const int32_t busy = BusyWorkers(t, workers, walk_ns);
    /* Chunks of at most kChunkFiles among several workers: a worker held up (a slow
     * file, or no processor for a while) holds up few files. */
    const int32_t small = (g->count + kChunkFiles - 1) / kChunkFiles;
    int32_t pieces = full ? busy : 2 * busy;
    if (pieces < small)
        pieces = small;
    if (pieces > (full ? workers : 2 * workers))
        pieces = full ? workers : 2 * workers;
    if (pieces > g->count)
        pieces = g->count;
    int32_t start = 0;
    for (int32_t k = 0; k < pieces; ++k) {
        const int32_t left = g->count - start;
        const int32_t n = (left + (pieces - k) - 1) / (pieces - k);
        zva_scan_chunk *c = zva_rtscan_chunk_new(n);
        if (c == nullptr) {
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN][%s][STACK] Memory allocation fail", "listDir");
            DropGathered(t, g->files + start, n);
            start += n;
            continue;
        }
        c->task = t;
        c->profile_type = static_cast<int32_t>(t->profile_type);
        c->count = n;
        __atomic_add_fetch(g->dir_refcnt, 1, __ATOMIC_SEQ_CST);
        c->dir.refcnt = g->dir_refcnt;
        c->dir.dir = g->dir;
        for (int32_t i = 0; i < n; ++i) {
            c->files[i] = g->files[start + i];
            c->files[i]->priv.data = &c->dir;
        }
        start += n;
        (void)zva_rtscan_push_chunk(t, c);
    }
    g->count = 0;
}

void FlushBeforePause(void *g) { Flush(static_cast<Gathered *>(g), false); }

/* Waits while the task's files in flight run ahead of the workers: at the bound, what
 * is gathered goes, and the walk goes on when half the bound is left. */
void Throttle(zva_rtscan_task *t, Gathered *g)
{
    const int32_t limit = InFlightLimit(t, Workers(t));
    if (__atomic_load_n(&t->refcnt, __ATOMIC_SEQ_CST) < limit + kWalkRefs)
        return;
    Flush(g, true);
    /* The count is tested under the worker mutex, under which workers drop their
     * references and wake this walk. */
    pthread_mutex_lock(&t->worker_mutex);
    t->walk_wake_at = limit / 2 + kWalkRefs;
    while (__atomic_load_n(&t->refcnt, __ATOMIC_SEQ_CST) > limit / 2 + kWalkRefs &&
           __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) != ZVA_TASK_STOP) {
        const uint64_t deadline = kesp_clock_deadline_ns(100ull * KESP_CLOCK_NS_PER_MS);
        const int rc = kesp_clock_cond_wait_until(&t->worker_cond, &t->worker_mutex, deadline);
        if (rc != 0 && rc != ETIMEDOUT)
            KESP_LOG(KESP_LOG_INFO, "[RTSCAN][%s][STACK] pthread_cond_timedwait return error %d",
                     "listDir", rc);
    }
    t->walk_wake_at = 0;
    pthread_mutex_unlock(&t->worker_mutex);
}

/* The base type name of the file system of an open file, asked once per device; none
 * when it cannot be told (the record then asks and says why). */
const char *FsTypeOf(zva_rtscan_task *t, int fd, const char *path, dev_t dev)
{
    const int32_t n = t->fs_cached < 4 ? t->fs_cached : 4;
    for (int32_t i = 0; i < n; ++i)
        if (t->fs_dev[i] == dev)
            return t->fs_type[i];
    const char *type = "";
    if (zva_platform_fs_base_type(fd, path, &type) != 0)
        return nullptr;
    const int32_t slot = t->fs_cached % 4;
    t->fs_dev[slot] = dev;
    t->fs_type[slot] = type;
    ++t->fs_cached;
    return type;
}

/* Gathers an opened regular file for the workers (the descriptor is taken in every
 * case); a full gathering goes at once. */
void Gather(Gathered *g, const char *path, const char *name, int fd, const struct stat *st)
{
    zva_rtscan_task *t = g->t;
    zva_walk_file *f = zva_walk_file_new(path, name);
    if (f == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN][%s][STACK] Memory allocation fail", "listDir");
        close(fd);
        return;
    }
    (void)zva_rtscan_init_scan_priv_lent(&f->priv, f->priv.path, f->priv.name, g->dirfd, fd,
                                         static_cast<int>(t->profile_type), 1, 0, nullptr,
                                         FsTypeOf(t, fd, path, st->st_dev), st);
    f->st = *st;
    zva_rtscan_count_handed_over(t, path);
    const int32_t refs = __atomic_add_fetch(&t->refcnt, 1, __ATOMIC_SEQ_CST);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s] Push file event %s with fd=%d into Queue, task refcnt = %d.",
             "zva_rtscan_file_event_handler", path, fd, refs);
    if (g->count == 0)
        g->first_ns = kesp_clock_mono_ns();
    g->files[g->count++] = f;
    if (g->count >= InFlightLimit(t, Workers(t)) / 2 || g->count >= kGatherMax)
        Flush(g, true);
}

/* Hands a regular file over with its open descriptor (taken in every case). */
void HandOver(zva_rtscan_task *t, int dirfd_, DIR *dir, int32_t *dir_refcnt, const char *path,
              const char *name, int fd)
{
    zva_dir_ref *ref = static_cast<zva_dir_ref *>(malloc(sizeof(zva_dir_ref)));
    zva_scan_priv *priv = static_cast<zva_scan_priv *>(calloc(1, sizeof(zva_scan_priv)));
    if (ref != nullptr) {
        ref->refcnt = dir_refcnt;
        ref->dir = dir;
    }
    if (ref == nullptr || priv == nullptr ||
        zva_rtscan_init_scan_priv(priv, path, name, dirfd_, fd, static_cast<int>(t->profile_type),
                                  1, 0, ref) != 0) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN][%s][STACK] Memory allocation fail", "listDir");
        free(ref);
        free(priv);
        close(fd);
        return;
    }
    (void)zva_rtscan_file_event_handler(static_cast<int>(t->profile_type), 1, path, t, priv, 0,
                                        nullptr);
    if (t->profile_type == KESP_SCAN_KIND_HOOK) {
        /* Scanned in this thread: the record and its descriptor go now. */
        zva_rtscan_cleanup_ods_scan_priv(priv);
    }
}

/* A regular file whose full path would not fit the walk's path: not scanned, and
 * counted so (a file and an error of the task, as every file the walk cannot scan),
 * never dropped unseen. True when it is so. */
bool PathTooLong(zva_rtscan_task *t, const char *path, const char *name)
{
    if (strlen(path) + strlen(name) <= static_cast<size_t>(kPathMax) - 2)
        return false;
    KESP_LOG(KESP_LOG_DEBUG,
             "[RTSCAN]File name will be exceeded absolute_fname buffer length, skip "
             "scanning. (file=%s/%s)",
             path, name);
    KESP_LOG(KESP_LOG_WARNING, "[RTSCAN][%s] file %s/%s not scanned: its path is longer than %d bytes",
             t->id, path, name, kPathMax - 1);
    zva_rtscan_count_handed_over(t, path);
    __atomic_add_fetch(&t->nr_error, 1, __ATOMIC_SEQ_CST);
    return true;
}

/* The line of an entry that is neither a directory nor a regular file. */
void LogOtherType(mode_t mode, const char *path, const char *name)
{
    if (S_ISCHR(mode))
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]character device %s/%s", path, name);
    else if (S_ISBLK(mode))
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]block device %s/%s", path, name);
    else if (S_ISFIFO(mode))
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]FIFO %s/%s", path, name);
    else if (S_ISSOCK(mode))
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]socket %s/%s", path, name);
    else if (S_ISLNK(mode))
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]symbolic file %s/%s", path, name);
    else
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]unknown type file=%s/%s", path, name);
}

/* An opened regular file of the listing (path: its directory): over to the workers (or,
 * for the hook's kind, scanned here) when its extension is accepted; the descriptor is
 * taken in every case. */
void Regular(zva_rtscan_task *t, Gathered **gathered, int dirfd_, DIR *dir, int32_t *dir_refcnt,
             char *path, const char *name, int fd, const struct stat *st)
{
    const size_t old = Extend(path, name);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]regular file=%s", path);
    if (!ExtAccepted(t, path)) {
        close(fd);
    } else if (t->profile_type == KESP_SCAN_KIND_HOOK) {
        Throttle(t, nullptr);
        HandOver(t, dirfd_, dir, dir_refcnt, path, name, fd);
    } else {
        if (*gathered == nullptr) {
            Gathered *g = static_cast<Gathered *>(malloc(sizeof(Gathered)));
            if (g == nullptr) {
                KESP_LOG(KESP_LOG_ERR, "[RTSCAN][%s][STACK] Memory allocation fail", "listDir");
                close(fd);
                path[old] = '\0';
                return;
            }
            g->t = t;
            g->dirfd = dirfd_;
            g->dir = dir;
            g->dir_refcnt = dir_refcnt;
            g->count = 0;
            g->first_ns = 0;
            *gathered = g;
        }
        Gather(*gathered, path, name, fd, st);
        Throttle(t, *gathered);
    }
    path[old] = '\0';
}

/* Walks a start folder: its parent reached from "/" through root's links only, and the
 * folder walked under the path as reached (path, kPathMax bytes; kept as given under a
 * wildcard, which is matched against it; a start folder that is itself a link is
 * skipped as ever). A link a user can change on the way: the folder is not walked,
 * since what the walk finds is acted on by its folder's descriptor. */
void ListRoot(zva_rtscan_task *t, const char *start, char *path, const char *wildcard, int hier)
{
    std::string folder(start);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder == "/") {
        listDir(t, AT_FDCWD, "/", path, wildcard, hier);
        return;
    }
    int parent = -1;
    char name[NAME_MAX + 1];
    char reached[kPathMax];
    if (scanfile_open_parent_trusted(folder.c_str(), &parent, name, sizeof(name), reached,
                                     sizeof(reached)) != 0) {
        const int err = errno;
        if (err == ELOOP)
            KESP_LOG(KESP_LOG_ERR,
                     "[RTSCAN]Open current dir %s failed: a link a user can change lies on its way",
                     path);
        else
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN]Open current dir %s failed: %s", path, strerror(err));
        return;
    }
    if (wildcard == nullptr)
        snprintf(path, kPathMax, "%s", reached);
    listDir(t, parent, name, path, wildcard, hier);
    close(parent);
}

/* Walks one root with an extra task reference. */
void WalkRoot(zva_rtscan_task *t, const char *name, char *path, const char *wildcard)
{
    __atomic_add_fetch(&t->refcnt, 1, __ATOMIC_SEQ_CST);
    ListRoot(t, name, path, wildcard, 1);
    __atomic_sub_fetch(&t->refcnt, 1, __ATOMIC_SEQ_CST);
}

/* Waits until the workers have scanned or released every file the walk handed over:
 * only then are the task's counts final and its end report true. A stopped task's
 * queued files are released at once; a file being scanned takes its own time, so
 * while the task runs the wait has no time limit and only says now and then how many
 * files are left. Once the task is stopped, the files still with the workers get the
 * stop's wait (the engine call of one may never return) and then count as not
 * scanned. */
void WaitForWorkers(zva_rtscan_task *t)
{
    KESP_LOG(KESP_LOG_WARNING, "Start waiting for scan worker finished ...");
    int steps = 0;
    uint64_t stop_deadline = 0;
    pthread_mutex_lock(&t->worker_mutex);
    int32_t left;
    while ((left = __atomic_load_n(&t->refcnt, __ATOMIC_SEQ_CST)) > 1) {
        const uint64_t now = kesp_clock_mono_ns();
        if (stop_deadline == 0 && __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == ZVA_TASK_STOP)
            stop_deadline = zva_rtscan_stop_deadline_ns(t->ctx, __atomic_load_n(&g_stop_wait_ms, __ATOMIC_RELAXED));
        if (stop_deadline != 0 && now >= stop_deadline)
            break;
        uint64_t deadline = now + 100ull * KESP_CLOCK_NS_PER_MS;
        if (stop_deadline != 0 && deadline > stop_deadline)
            deadline = stop_deadline;
        (void)kesp_clock_cond_wait_until(&t->worker_cond, &t->worker_mutex, deadline);
        if (++steps % kWaitLogSteps == 0)
            KESP_LOG(KESP_LOG_NOTICE, "[RTSCAN] Task traveler still waits for %d files with the workers",
                     left - 1);
    }
    pthread_mutex_unlock(&t->worker_mutex);
    KESP_LOG(KESP_LOG_WARNING, "Stop waiting for scan worker finished ...");
    if (left > 1) {
        KESP_LOG(KESP_LOG_CRIT,
                 "[RTSCAN] Task traveler wait 5s, but still some worker not yet finish, just leave "
                 "anyway with refcnt %d.",
                 left);
        zva_rtscan_give_up_files(t);
    }
}

}  // namespace

extern "C" {

void zva_rtscan_set_stop_wait_ms(uint32_t ms)
{
    __atomic_store_n(&g_stop_wait_ms, ms != 0 ? ms : ZVA_RTSCAN_STOP_WAIT_MS, __ATOMIC_RELAXED);
}

void zva_rtscan_give_up_files(zva_rtscan_task *t)
{
    const uint32_t waited = __atomic_load_n(&g_stop_wait_ms, __ATOMIC_RELAXED);
    int32_t in_engine = 0;
    pthread_mutex_lock(&t->mutex);
    t->counts_closed = 1;
    int32_t left = __atomic_exchange_n(&t->outstanding, 0, __ATOMIC_SEQ_CST);
    if (left < 0)
        left = 0;
    __atomic_add_fetch(&t->nr_skipped, static_cast<uint32_t>(left), __ATOMIC_SEQ_CST);
    for (const zva_engine_file *f = t->in_engine; f != nullptr; f = f->next) {
        ++in_engine;
        /* The bounded stop working as designed, not a fault of its own. */
        KESP_LOG(KESP_LOG_NOTICE,
                 "[RTSCAN][%s] file %s is still in the scan engine %u ms after the stop: counted as "
                 "not scanned (the stop waits no longer; its worker ends when the engine returns)",
                 t->id, f->path != nullptr ? f->path : "(null)", waited);
    }
    pthread_mutex_unlock(&t->mutex);
    if (left > in_engine)
        KESP_LOG(KESP_LOG_NOTICE, "[RTSCAN][%s] %d queued files wait behind workers busy in the scan engine: "
                 "counted as not scanned",
                 t->id, left - in_engine);
}

void zva_timeval_now(zva_timeval *tv)
{
    const uint64_t ns = kesp_clock_wall_ns();
    tv->tv_sec = static_cast<long>(ns / KESP_CLOCK_NS_PER_SEC);
    tv->tv_usec = static_cast<long>((ns % KESP_CLOCK_NS_PER_SEC) / 1000u);
}

void *zva_rtscan_do_task_thread(void *arg)
{
    zva_rtscan_task *t = static_cast<zva_rtscan_task *>(arg);
    (void)kesp_log_set_uuid(t->id);
    /* The start operation holds the task mutex until the thread is recorded. */
    pthread_mutex_lock(&t->mutex);
    pthread_mutex_unlock(&t->mutex);
    zva_timeval_now(&t->walk_time);
    t->cpu_start_ms = get_cpu_time();
    t->cpu_check_ms = t->cpu_start_ms;
    DumpCPUTime(t);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]-->%s()", __func__);
    const int state = t->op->query(t);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]status:%d", state);
    if (state != ZVA_TASK_STOP)
        zva_rtscan_walk_roots(t);
    WaitForWorkers(t);
    pthread_mutex_lock(&t->mutex);
    zva_timeval_now(&t->walk_time);
    t->run_elapsed = static_cast<int32_t>(t->walk_time.tv_sec - t->start_time.tv_sec);
    pthread_mutex_unlock(&t->mutex);
    if (t->skipped_dirs != nullptr) {
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s], Send skipped dirs list to module.", t->id);
        if (t->profile_type == KESP_SCAN_KIND_AC)
            (void)zva_rtscan_send_scan_skipped_dirs(t, KESP_EVENT_MANUALSCAN_SKIPPED_DIRS,
                                                    KESP_EVENT_AC);
        else if (t->profile_type == KESP_SCAN_KIND_IM)
            (void)zva_rtscan_send_scan_skipped_dirs(t, KESP_EVENT_MANUALSCAN_SKIPPED_DIRS,
                                                    KESP_EVENT_IM);
    }
    DumpCPUTime(t);
    /* The report is the last use of the task: its handler (full scan, in this thread)
     * may stop and free it. */
    const bool stopped = t->op->query(t) == ZVA_TASK_STOP;
    const uint32_t skipped = __atomic_load_n(&t->nr_skipped, __ATOMIC_SEQ_CST);
    if (skipped != 0)
        KESP_LOG(KESP_LOG_WARNING, "[RTSCAN] task [%s] stopped: %u of %u files not scanned", t->id,
                 skipped, __atomic_load_n(&t->nr_file, __ATOMIC_SEQ_CST));
    kesp_scan_vm_state *report = zva_rtscan_make_scan_state(
        t, stopped ? kWalkStopped : KESP_SCAN_VM_RC_OK, 0, 0, nullptr);
    zva_task_walk_done(t);
    if (report != nullptr)
        (void)zva_rtscan_send_scan_state(report, KESP_EVENT_MANUALSCAN_FINISHED);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<--%s()", "zva_rtscan_do_task_thread");
    (void)kesp_log_set_uuid(nullptr);
    return nullptr;
}

void zva_rtscan_walk_roots(zva_rtscan_task *t)
{
    char path[kPathMax];
    if (t->include_dirs == nullptr) {
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN]HIT - Scan Linux specified directory:[%s].", t->root_dir);
        snprintf(path, sizeof(path), "%s", t->root_dir);
        WalkRoot(t, t->root_dir, path, nullptr);
        return;
    }
    for (GList *l = t->include_dirs; l != nullptr; l = l->next) {
        const char *inc = static_cast<const char *>(l->data);
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN]HIT - Scan Linux included directory:[%s].", inc);
        if (strchr(inc, '*') != nullptr) {
            char start[kPathMax];
            snprintf(start, sizeof(start), "%s", inc);
            if (!try_wildcard_target_dir(t, start, inc))
                continue;
            snprintf(path, sizeof(path), "%s", start);
            WalkRoot(t, start, path, inc);
        } else {
            snprintf(path, sizeof(path), "%s", inc);
            WalkRoot(t, inc, path, nullptr);
        }
    }
}

int try_wildcard_target_dir(zva_rtscan_task *t, char *buffer, const char *include_dir)
{
    char *star = strchr(buffer, '*');
    if (star != nullptr)
        star[1] = '\0';
    char *slash = strrchr(buffer, '/');
    if (slash == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]no / symbol in front of * %s:", buffer);
        return 0;
    }
    if (slash == buffer)
        buffer[1] = '\0';
    else
        *slash = '\0';
    for (GList *l = t != nullptr ? t->include_dirs : nullptr; l != nullptr; l = l->next) {
        const char *other = static_cast<const char *>(l->data);
        if (g_strcmp0(other, include_dir) == 0)
            continue;
        const size_t len = strlen(other);
        /* The start directory lies in (or is) the other include directory. */
        if (strncmp(buffer, other, len) == 0 && (buffer[len] == '/' || buffer[len] == '\0')) {
            KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]skip found target_dir: [%s] parent scan dir[%s]",
                     buffer, other);
            return 0;
        }
    }
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]wildcard dir target path[%s]", buffer);
    return 1;
}

void listDir(zva_rtscan_task *t, int parent, const char *name, char *path, const char *wildcard,
             int hier)
{
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]--> %s(%s)", __func__, path);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s][STACK] hier=%d, current_dir_fd address=%p", path, hier,
             static_cast<void *>(&parent));
    if (t == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR task == NULL");
        return;
    }
    if (zva_task_check(t) == ZVA_TASK_STOP) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR task_status == ZVA_TASK_STOP");
        return;
    }
    if (DirSkipped(t, path, hier) || TryListRemoteDir(t, path, hier))
        return;
    const int fd = openat(parent, name, kEntryFlags | O_DIRECTORY);
    if (fd < 0) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]Open current dir %s failed: %s", path, strerror(errno));
        return;
    }
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]Retrieve DIR point of current dir %s failed: %s", path,
                 strerror(errno));
        close(fd);
        return;
    }
    int32_t *refcnt = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (refcnt == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]Memory allocation failed: %s", strerror(errno));
        closedir(dir);
        return;
    }
    *refcnt = 1;
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s][STACK] current_dir_fd = %d, current_dir_refcnt = %d",
             path, fd, *refcnt);
    int bad = 0;
    /* Files for the pool gather here (allocated with the first of them). */
    Gathered *gathered = nullptr;
    uint32_t entries = 0;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (entry == nullptr)
            break;
        if (++entries % kGatherClockEvery == 0 && gathered != nullptr && gathered->count > 0 &&
            kesp_clock_mono_ns() - gathered->first_ns >= kGatherWaitNs)
            Flush(gathered, false);
        if (zva_task_check_before_wait(t, FlushBeforePause, gathered) == ZVA_TASK_STOP)
            break;
        const char *ename = entry->d_name;
        if (strcmp(ename, ".") == 0 || strcmp(ename, "..") == 0)
            continue;
        if (entry->d_type == DT_REG) {
            /* Listed as a regular file: only a directory match counts in a wildcard
             * walk; else opened once and typed from the descriptor. */
            if (wildcard != nullptr)
                continue;
            if (PathTooLong(t, path, ename))
                continue;
            const int efd = openat(fd, ename, kEntryFlags);
            struct stat st;
            if (efd < 0) {
                const int err = errno;
                if (fstatat(fd, ename, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    ++bad;
                    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s] stat file %s failed: %s, number of bad fd: %d",
                             path, ename, strerror(errno), bad);
                } else if (!S_ISREG(st.st_mode)) {
                    LogOtherType(st.st_mode, path, ename); /* swapped since the listing */
                } else {
                    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s] open file failed: filename=%s, error=%s",
                             path, ename, strerror(err));
                }
                continue;
            }
            if (fstat(efd, &st) != 0) {
                KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s] open file failed: filename=%s, error=%s",
                         path, ename, strerror(errno));
                close(efd);
                continue;
            }
            if (!S_ISREG(st.st_mode)) {
                LogOtherType(st.st_mode, path, ename); /* swapped since the listing */
                close(efd);
                continue;
            }
            Regular(t, &gathered, fd, dir, refcnt, path, ename, efd, &st);
            continue;
        }
        struct stat st;
        if (fstatat(fd, ename, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ++bad;
            KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s] stat file %s failed: %s, number of bad fd: %d",
                     path, ename, strerror(errno), bad);
            continue;
        }
        int efd = -1;
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
            efd = openat(fd, ename, kEntryFlags | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
            if (efd < 0) {
                const int err = errno;
                struct stat now;
                if ((err == ELOOP || err == ENOTDIR) &&
                    fstatat(fd, ename, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
                    LogOtherType(now.st_mode, path, ename); /* swapped since the fstatat */
                } else {
                    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s] open file failed: filename=%s, error=%s",
                             path, ename, strerror(err));
                }
                continue;
            }
            struct stat opened;
            if (fstat(efd, &opened) != 0) {
                KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s] open file failed: filename=%s, error=%s",
                         path, ename, strerror(errno));
                close(efd);
                continue;
            }
            if ((opened.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
                LogOtherType(opened.st_mode, path, ename); /* swapped since the fstatat */
                close(efd);
                continue;
            }
            st = opened;
        }
        if (wildcard != nullptr) {
            if (efd >= 0)
                close(efd);
            if (!S_ISDIR(st.st_mode))
                continue;
            Flush(gathered, false);
            const size_t old = Extend(path, ename);
            if (match_wildcard_utf8(wildcard, path)) {
                KESP_LOG(KESP_LOG_INFO, "[RTSCAN]matched %s ==> %s", path, wildcard);
                listDir(t, fd, ename, path, nullptr, hier + 1);
            } else {
                KESP_LOG(KESP_LOG_DEBUG,
                         "[RTSCAN]not matched, pass wildcard_dir to next recursion %s:", path);
                listDir(t, fd, ename, path, wildcard, hier + 1);
            }
            path[old] = '\0';
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            close(efd);
            Flush(gathered, false);
            const size_t old = Extend(path, ename);
            listDir(t, fd, ename, path, nullptr, hier + 1);
            path[old] = '\0';
        } else if (S_ISREG(st.st_mode)) {
            if (PathTooLong(t, path, ename)) {
                close(efd);
                continue;
            }
            Regular(t, &gathered, fd, dir, refcnt, path, ename, efd, &st);
        } else {
            LogOtherType(st.st_mode, path, ename);
        }
    }
    Flush(gathered, false);
    free(gathered);
    t->nr_bad = bad;
    if (bad > 0) {
        char *copy = strdup(path);
        if (copy != nullptr)
            t->skipped_dirs = g_list_append(t->skipped_dirs, copy);
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]Append [%s] to skipped_dirs. num of bad fd: %d", path, bad);
        t->nr_bad = 0;
    }
    if (__atomic_sub_fetch(refcnt, 1, __ATOMIC_SEQ_CST) == 0) {
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN][%s][STACK] hier=%d, free current_dir_fd address=%p", path,
                 hier, static_cast<void *>(&parent));
        closedir(dir);
        free(refcnt);
    }
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<-- %s()", __func__);
}

}  // extern "C"
