/* One on-demand scan task: its creation from the START command (quarantine folder,
 * mount table, filter lists), its release, its five operations, the pause point of the
 * walk and the two reports it sends.
 *
 * The traversal thread is joined exactly once: whoever takes thread_owned (under the
 * task mutex) joins it, or, when the stop runs inside the thread itself (the
 * end-of-walk report can lead there), hands it to the context's finished threads,
 * which the next command, notify_stop, stop or destroy join. A stop that finds the
 * thread taken by somebody else waits until the walk has ended, so the task is never
 * freed under a running walk. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "rtscan_module.h"
#include "rtscan_platform.h"

namespace {

/* thread_state of a task. */
enum { kThreadNone = 0, kThreadWalking = 1, kThreadDone = 2 };

// Default creator: a joinable thread with default attributes. Tests can put another in through
// zva_rtscan_set_thread_create.
int DefaultThreadCreate(pthread_t *thread, void *(*fn)(void *), void *arg)
{
    return pthread_create(thread, nullptr, fn, arg);
}
// Every walk is started through this pointer. It is never null, because the setter falls back to
// DefaultThreadCreate.
zva_thread_create_func g_create_thread = DefaultThreadCreate;

// The state is read and written with sequentially consistent atomics. The walk thread polls it
// without the task mutex while command threads change it.
int LoadState(zva_rtscan_task *t) { return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST); }
void StoreState(zva_rtscan_task *t, int s) { __atomic_store_n(&t->state, s, __ATOMIC_SEQ_CST); }

// Every element of these text lists comes from strdup, so free is the matching release.
void FreeTextList(GList *list) { g_list_free_full(list, free); }

/* The VM's quarantine folder "../guests/<id>/quarantined", one level, never through a
 * link: made by the one maker every quarantining road shares. */
void MakeQuarantineFolder(const char *id)
{
    // The path is built only for the log lines. When the id does not fit into 1024 bytes, nothing
    // is made.
    char path[1024];
    if (kesp_vm_id_path(path, sizeof(path), "../guests/", id, "/quarantined") != 0)
        return;
    // The result is 0 on success or a negated errno. -EEXIST means the folder is already there and
    // is logged only at debug level.
    const int rc = kesp_vm_quarantine_folder_make(id, 0775);
    if (rc == 0)
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN]create PATH (%s) is successful", path);
    else if (rc == -EEXIST)
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]PATH (%s) exists", path);
    else
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]create PATH (%s) is failed: %s errno=%d rc=%d", path,
                 strerror(-rc), -rc, -1);
}

// Builds a new list of malloc'd copies of the first n texts. Null entries and copies that fail are
// skipped, and a null array gives a null (empty) list.
GList *CopyDirs(char **texts, int32_t n)
{
    GList *out = nullptr;
    for (int32_t i = 0; texts != nullptr && i < n; ++i) {
        if (texts[i] == nullptr)
            continue;
        char *copy = strdup(texts[i]);
        if (copy == nullptr)
            continue;
        size_t len = strlen(copy);
        // One trailing slash is dropped when the text is longer than one byte: "/home/" becomes
        // "/home", while "/" stays "/".
        if (len > 1 && copy[len - 1] == '/')
            copy[len - 1] = '\0';
        out = g_list_append(out, copy);
    }
    return out;
}

// Copies extension texts so that each has a leading dot: "exe" becomes ".exe", and ".txt" is kept
// as it is. Null entries and failed copies are skipped.
GList *CopyExts(char **texts, int32_t n)
{
    GList *out = nullptr;
    for (int32_t i = 0; texts != nullptr && i < n; ++i) {
        if (texts[i] == nullptr)
            continue;
        char *copy = texts[i][0] == '.' ? strdup(texts[i]) : g_strdup_printf(".%s", texts[i]);
        if (copy == nullptr)
            continue;
        if (texts[i][0] != '.') { /* g_strdup_printf's text moves to the malloc heap */
            char *plain = strdup(copy);
            g_free(copy);
            copy = plain;
            if (copy == nullptr)
                continue;
        }
        out = g_list_append(out, copy);
    }
    return out;
}

// Frees every heap member the task owns. free and g_list_free_full both accept null, so a task
// that failed part-way through zva_task_init can come here too.
void FreeOwned(zva_rtscan_task *t)
{
    free(t->root_dir);
    FreeTextList(t->include_dirs);
    FreeTextList(t->exclude_dirs);
    FreeTextList(t->include_exts);
    FreeTextList(t->exclude_exts);
    FreeTextList(t->skipped_dirs);
    // The mount records hold four strings each, so they need zva_mount_fs_free rather than plain
    // free.
    g_list_free_full(t->mounts, zva_mount_fs_free);
}

/* The four synchronisation objects, in order; sync_objects counts those made. */
bool InitSync(zva_rtscan_task *t)
{
    int rc = pthread_mutex_init(&t->mutex, nullptr);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR pthread_mutex_init() %d", rc);
        return false;
    }
    // sync_objects rises after each success, so DestroySync releases only what was initialised. A
    // failing worker_mutex, for example, leaves 2, and only mutex and cond are destroyed.
    t->sync_objects = 1;
    rc = kesp_clock_cond_init(&t->cond);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR pthread_cond_init() %d", rc);
        return false;
    }
    t->sync_objects = 2;
    rc = pthread_mutex_init(&t->worker_mutex, nullptr);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR pthread_mutex_init() %d", rc);
        return false;
    }
    t->sync_objects = 3;
    rc = kesp_clock_cond_init(&t->worker_cond);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR pthread_cond_init() %d", rc);
        return false;
    }
    t->sync_objects = 4;
    return true;
}

// Destroys objects in the same order as InitSync, and only up to sync_objects. Mutex failures are
// only logged. The result is that of the last condition destroy attempted, or 0 when there was
// none.
int DestroySync(zva_rtscan_task *t)
{
    int last = 0;
    int rc;
    if (t->sync_objects >= 1 && (rc = pthread_mutex_destroy(&t->mutex)) != 0)
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR pthread_mutex_destroy() %d", rc);
    if (t->sync_objects >= 2 && (last = pthread_cond_destroy(&t->cond)) != 0)
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR pthread_cond_destroy() %d", last);
    if (t->sync_objects >= 3 && (rc = pthread_mutex_destroy(&t->worker_mutex)) != 0)
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR pthread_mutex_destroy() %d", rc);
    if (t->sync_objects >= 4 && (last = pthread_cond_destroy(&t->worker_cond)) != 0)
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR pthread_cond_destroy() %d", last);
    return last;
}

/* ---- operations ---- */

int zva_task_start(zva_rtscan_task *t)
{
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]-->%s()", __func__);
    if (t == nullptr)
        return 0;
    /* The thread may stop (and free) its own task at the end of a short walk: it
     * takes the task mutex first, so nothing here is touched after the unlock. */
    pthread_mutex_lock(&t->mutex);
    // The start time is set before the thread exists, under the mutex the thread takes first, so
    // the walk finds it already in place.
    zva_timeval_now(&t->start_time);
    // RUN is stored before the thread is created, so the new thread never sees the STOP that
    // zva_task_init left.
    StoreState(t, ZVA_TASK_RUN);
    int rc = g_create_thread(&t->thread, zva_rtscan_do_task_thread, t);
    if (rc == 0) {
        // thread_owned means one later stop must join this thread or hand it off. kThreadWalking
        // lets a stop that did not take ownership wait for the walk to end.
        t->thread_owned = 1;
        __atomic_store_n(&t->thread_state, kThreadWalking, __ATOMIC_SEQ_CST);
    } else {
        // A failed create leaves no thread. The state goes back to STOP, thread_owned stays 0, and
        // the creator's error number is returned.
        StoreState(t, ZVA_TASK_STOP);
    }
    pthread_mutex_unlock(&t->mutex);
    if (rc != 0)
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR %s()", __func__);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<--%s()", __func__);
    return rc;
}

int zva_task_stop(zva_rtscan_task *t)
{
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]-->%s()", __func__);
    if (t == nullptr)
        return 0;
    pthread_mutex_lock(&t->mutex);
    // STOP together with the broadcast wakes a walk that is parked in zva_task_check_before_wait,
    // and that walk then returns STOP.
    StoreState(t, ZVA_TASK_STOP);
    pthread_cond_broadcast(&t->cond);
    // mine means this call took ownership. self means the caller is the traversal thread itself,
    // for example a stop reached from its end-of-walk report. thread_owned is cleared under the
    // mutex, so any second stop finds nothing to join.
    const bool mine = t->thread_owned != 0;
    const bool self = mine && pthread_equal(t->thread, pthread_self()) != 0;
    const pthread_t thread = t->thread;
    t->thread_owned = 0;
    // A caller without ownership waits on cond, which zva_task_walk_done broadcasts. The
    // pthread_equal test keeps the traversal thread from waiting on its own walk.
    if (!mine && !self) {
        /* Somebody else joins the thread: wait for the end of its walk. */
        while (__atomic_load_n(&t->thread_state, __ATOMIC_SEQ_CST) == kThreadWalking &&
               pthread_equal(t->thread, pthread_self()) == 0)
            pthread_cond_wait(&t->cond, &t->mutex);
    }
    pthread_mutex_unlock(&t->mutex);
    // The worker condition is broadcast as well, under its own mutex, so anything waiting on
    // worker_cond wakes and finds STOP.
    pthread_mutex_lock(&t->worker_mutex);
    pthread_cond_broadcast(&t->worker_cond);
    pthread_mutex_unlock(&t->worker_mutex);
    int rc = 0;
    // A thread cannot join itself. Its handle goes onto the context's finished_threads under
    // zva_rtscan_mutex for a later joiner. It is detached instead when there is no context or the
    // handle copy cannot be allocated.
    if (mine && self) {
        kesp_zva_rtscan_ctx *ctx = t->ctx;
        pthread_t *keep = static_cast<pthread_t *>(malloc(sizeof(pthread_t)));
        if (ctx == nullptr || keep == nullptr) {
            free(keep);
            pthread_detach(thread); /* nobody could join it */
        } else {
            *keep = thread;
            pthread_mutex_lock(&zva_rtscan_mutex);
            ctx->finished_threads = g_list_prepend(ctx->finished_threads, keep);
            pthread_mutex_unlock(&zva_rtscan_mutex);
        }
    } else if (mine) {
        // A join failure is logged and returned, but ownership is already cleared, so no one else
        // will join this thread.
        rc = pthread_join(thread, nullptr);
        if (rc != 0)
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN](%s) pthraed_join (%d)", t->id, rc);
    }
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<--%s()", __func__);
    return rc;
}

int zva_task_pause(zva_rtscan_task *t)
{
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]-->%s()", __func__);
    if (t == nullptr)
        return 0;
    pthread_mutex_lock(&t->mutex);
    /* A stopped task stays stopped: a pause must not hold up the join of its walk. */
    if (LoadState(t) != ZVA_TASK_STOP) {
        // zva_task_resume subtracts pause_start to get pause_elapsed.
        zva_timeval_now(&t->pause_start);
        StoreState(t, ZVA_TASK_PAUSE);
    }
    pthread_mutex_unlock(&t->mutex);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<--%s()", __func__);
    return 0;
}

int zva_task_resume(zva_rtscan_task *t)
{
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]-->%s()", __func__);
    if (t == nullptr)
        return 0;
    int rc = 0;
    pthread_mutex_lock(&t->mutex);
    if (LoadState(t) != ZVA_TASK_STOP) {
        // The state becomes RESUME rather than RUN. The walk, woken by the broadcast, turns RESUME
        // into RUN itself with a compare-exchange in zva_task_check_before_wait.
        StoreState(t, ZVA_TASK_RESUME);
        rc = pthread_cond_broadcast(&t->cond);
        zva_timeval now;
        zva_timeval_now(&now);
        // Counts whole seconds of the latest pause and replaces any earlier value: a pause at 100
        // s that is resumed at 107 s gives 7.
        t->pause_elapsed = static_cast<int32_t>(now.tv_sec - t->pause_start.tv_sec);
    }
    pthread_mutex_unlock(&t->mutex);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<--%s()", __func__);
    return rc;
}

int zva_task_query(zva_rtscan_task *t)
{
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]-->%s()", __func__);
    if (t == nullptr)
        return 0;
    // The state is read without the mutex, so a command thread may change it right after this
    // read.
    int state = LoadState(t);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]task status:%d", state);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<--%s()", __func__);
    return state;
}

// Orders and matches mounts by their mount point text. g_strcmp0 places null before any text.
gint CompareMount(gconstpointer a, gconstpointer b)
{
    return g_strcmp0(static_cast<const zva_mount_fs *>(a)->mount_point,
                     static_cast<const zva_mount_fs *>(b)->mount_point);
}

zva_mount_fs *NewMount(char **fields)
{
    zva_mount_fs *m = static_cast<zva_mount_fs *>(calloc(1, sizeof(zva_mount_fs)));
    if (m == nullptr)
        return nullptr;
    // Fields 1 and 0 go through g_strcompress, which turns escapes such as \040 back into bytes.
    // The results are copied with strdup so that zva_mount_fs_free can release every string with
    // free.
    gchar *point = g_strcompress(fields[1]);
    gchar *resource = g_strcompress(fields[0]);
    m->mount_point = point != nullptr ? strdup(point) : nullptr;
    m->resource = resource != nullptr ? strdup(resource) : nullptr;
    m->fstype = strdup(fields[2]);
    m->options = strdup(fields[3]);
    g_free(point);
    g_free(resource);
    // If any copy failed, the partial record is freed and null is returned. The caller has already
    // checked that there are at least four fields.
    if (m->mount_point == nullptr || m->resource == nullptr || m->fstype == nullptr ||
        m->options == nullptr) {
        zva_mount_fs_free(m);
        return nullptr;
    }
    return m;
}

}  // namespace

// The entries follow the order start, stop, pause, resume, query, and every task's op points to
// this table.
const kesp_zva_rtscan_task_op zva_rtscan_task_ops = {
    zva_task_start, zva_task_stop, zva_task_pause, zva_task_resume, zva_task_query,
};

extern "C" {

void zva_rtscan_set_thread_create(zva_thread_create_func fn)
{
    // Passing null restores the default creator.
    g_create_thread = fn != nullptr ? fn : DefaultThreadCreate;
}

void zva_mount_fs_free(void *p)
{
    zva_mount_fs *m = static_cast<zva_mount_fs *>(p);
    // Accepts null. It frees the four strings first and the record last.
    if (m == nullptr)
        return;
    free(m->mount_point);
    free(m->resource);
    free(m->fstype);
    free(m->options);
    free(m);
}

GList *zva_mount_fs_init(void)
{
    char separator = ' ';
    // Reads the mount table into a list sorted by mount point, with one record per point. It
    // returns null when the table cannot be opened.
    const char *table = zva_platform_mount_table(&separator);
    // The "e" in the mode asks the C library to open the file close-on-exec.
    FILE *f = fopen(table, "re");
    if (f == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]fopen(%s) failed: %s\n", table, strerror(errno));
        return nullptr;
    }
    GList *list = nullptr;
    char line[1024];
    // g_strsplit needs the one-character separator as a string.
    const char sep[2] = {separator, '\0'};
    const bool last_wins = zva_platform_mount_last_line_wins() != 0;
    int number = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        size_t len = strlen(line);
        // A line that ends in a newline loses it. Otherwise the rest of an over-long line is read
        // and dropped, so only its first 1023 bytes are parsed.
        if (len > 0 && line[len - 1] == '\n') {
            line[--len] = '\0';
        } else if (!feof(f)) { /* a longer line: the rest is dropped */
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n')
                ;
        }
        ++number;
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN](%d) %s", number, line);
        // The line splits into at most five pieces, and the fifth keeps the rest of the line
        // unsplit. "proc /proc proc rw,nosuid 0 0" gives "proc", "/proc", "proc", "rw,nosuid" and
        // "0 0". Fewer than four pieces, as on a blank line, skips the line.
        gchar **fields = g_strsplit(line, sep, 5);
        if (fields == nullptr || g_strv_length(fields) < 4) {
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN]Skip an invalid zva_mount_fs entry...");
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN]zva_mount_fs_init() failed.");
            g_strfreev(fields);
            continue;
        }
        zva_mount_fs *m = NewMount(fields);
        g_strfreev(fields);
        if (m == nullptr) {
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN]Out of memory - malloc()");
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN]zva_mount_fs_init() failed.");
            continue;
        }
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]=> target:%s source:%s fstype:%s options:%s",
                 m->mount_point, m->resource, m->fstype, m->options);
        // Each line searches the whole list, so the work grows with the square of the number of
        // mounts.
        GList *same = g_list_find_custom(list, m, CompareMount);
        if (same == nullptr) {
            // New points are prepended, and the whole list is sorted once after reading.
            list = g_list_prepend(list, m);
        } else if (last_wins) {
            /* Stacked on the same point: the later mount hides the earlier one, and
             * the walk must judge the directory by the one it sees. */
            zva_mount_fs_free(same->data);
            same->data = m;
        } else {
            zva_mount_fs_free(m); /* the first line of a mount point wins */
        }
    }
    fclose(f);
    list = g_list_sort(list, CompareMount);
    for (GList *l = list; l != nullptr; l = l->next) {
        zva_mount_fs *m = static_cast<zva_mount_fs *>(l->data);
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]target:%s source:%s fstype:%s options:%s",
                 m->mount_point, m->resource, m->fstype, m->options);
        // Remote file systems are only logged here. The list still keeps every mount.
        if (zva_rtscan_fs_is_remote(m->fstype))
            KESP_LOG(KESP_LOG_INFO, "[RTSCAN]Remote file system:%s [%s]", m->fstype,
                     m->mount_point);
    }
    return list;
}

// Matches the exact text only: "/mnt" does not match "/mnt/x", and "/mnt/" does not match "/mnt".
// Returns 1 on a match, otherwise 0.
int zva_mount_fs_find(GList *mounts, const char *path)
{
    for (GList *l = mounts; l != nullptr; l = l->next)
        if (g_strcmp0(static_cast<zva_mount_fs *>(l->data)->mount_point, path) == 0)
            return 1;
    return 0;
}

zva_rtscan_task *zva_task_init(kesp_zva_rtscan_ctx *ctx, const char *id, uint32_t profile_type,
                               const char *root_dir, const kesp_rtscan_filter *filter)
{
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]-->%s()", __func__);
    /* The id becomes a folder name: only ids kesp_vm_id_valid accepts. */
    if (!kesp_vm_id_valid(id)) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN] invalid task id, no task created");
        return nullptr;
    }
    zva_rtscan_task *t = static_cast<zva_rtscan_task *>(calloc(1, sizeof(zva_rtscan_task)));
    if (t == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR %s()", __func__);
        return nullptr;
    }
    // The id was validated above before it was copied into the fixed field.
    kesp_vm_id_copy(t->id, id);
    t->ctx = ctx;
    t->profile_type = profile_type;
    // The task starts as STOP. thread_owned, thread_state and sync_objects start at 0 from calloc.
    StoreState(t, ZVA_TASK_STOP);
    t->op = &zva_rtscan_task_ops;
    // A null root means "/". A failed strdup is caught by the check below.
    t->root_dir = strdup(root_dir != nullptr ? root_dir : "/");

    MakeQuarantineFolder(t->id);

    t->cpu_limit = 100;
    // The CPU check starts from the monotonic clock, converted from nanoseconds to microseconds.
    t->cpu_check_us = static_cast<int64_t>(kesp_clock_mono_ns() / 1000u);
    zva_timeval_now(&t->start_time);
    t->walk_time = t->start_time;

    // The mount table is read once, at creation. If it cannot be read, mounts stays null.
    t->mounts = zva_mount_fs_init();

    // The filter arrays are copied, so the task does not depend on the command's memory.
    if (filter != nullptr) {
        t->include_dirs = CopyDirs(filter->include_dirs, filter->nr_include_dir);
        t->exclude_dirs = CopyDirs(filter->exclude_dirs, filter->nr_exclude_dir);
        t->include_exts = CopyExts(filter->include_exts, filter->nr_include_ext);
        t->exclude_exts = CopyExts(filter->exclude_exts, filter->nr_exclude_ext);
    }

    // On failure, DestroySync relies on sync_objects. When root_dir failed, it is 0 and nothing is
    // destroyed.
    if (t->root_dir == nullptr || !InitSync(t)) {
        DestroySync(t);
        FreeOwned(t);
        free(t);
        KESP_LOG(KESP_LOG_ERR, "[RTSCAN]ERROR %s()", __func__);
        return nullptr;
    }
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<--%s()", __func__);
    return t;
}

int zva_task_fini(zva_rtscan_task *task)
{
    if (task == nullptr)
        return 0;
    // Nothing here waits for or joins the traversal thread. It destroys the sync objects, frees
    // the owned members and frees the task.
    int rc = DestroySync(task);
    FreeOwned(task);
    free(task);
    return rc;
}

int zva_task_check(zva_rtscan_task *t) { return zva_task_check_before_wait(t, nullptr, nullptr); }

// This is the walk's pause point. Any state other than PAUSE is returned at once. A RESUME seen
// here is swapped to RUN, but RESUME is still returned to the caller.
int zva_task_check_before_wait(zva_rtscan_task *t, void (*before_wait)(void *), void *arg)
{
    if (t == nullptr)
        return 0;
    int state = LoadState(t);
    if (state != ZVA_TASK_PAUSE) {
        if (state == ZVA_TASK_RESUME)
            __atomic_compare_exchange_n(&t->state, &state, ZVA_TASK_RUN, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST);
        return state;
    }
    // The hook runs once, and only when the walk is really about to wait.
    if (before_wait != nullptr)
        before_wait(arg);
    int timeouts = 0;
    for (;;) {
        // Each round waits up to 5 s. Every second time-out logs the total, so after 4 time-outs
        // it reports "pause 20 seconds".
        const uint64_t deadline = kesp_clock_deadline_ns(5ull * KESP_CLOCK_NS_PER_SEC);
        pthread_mutex_lock(&t->mutex);
        int rc;
        do { /* an early or spurious return waits again for the same deadline */
            rc = kesp_clock_cond_wait_until(&t->cond, &t->mutex, deadline);
            state = LoadState(t);
        } while (rc == 0 && state == ZVA_TASK_PAUSE && kesp_clock_mono_ns() < deadline);
        pthread_mutex_unlock(&t->mutex);
        /* Still paused, the deadline passed between an early return and the look: a
         * time-out, not a signal (it was logged as a BUG and its 5 s went uncounted). */
        if (rc == 0 && state == ZVA_TASK_PAUSE)
            rc = ETIMEDOUT;
        // A time-out while still paused starts another round. A time-out after the state changed
        // is logged and ends the wait.
        if (rc == ETIMEDOUT) {
            ++timeouts;
            if (timeouts % 2 == 0)
                KESP_LOG(KESP_LOG_INFO, "[RTSCAN]scan task(%p) pause %d seconds.",
                         static_cast<void *>(t), timeouts * 5);
            if (state != ZVA_TASK_PAUSE) {
                KESP_LOG(KESP_LOG_ERR, "[RTSCAN]BUG!!! (no singal) state = %d", state);
                break;
            }
            continue;
        }
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN](singal) ODS state = %d", state);
        // A wake-up that still finds PAUSE is logged and waits again.
        if (state == ZVA_TASK_PAUSE) {
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN]BUG!!! state = %d", state);
            continue;
        }
        break;
    }
    // The swap to RUN happens only if the state is still RESUME, so a STOP that arrived meanwhile
    // is kept.
    if (state == ZVA_TASK_RESUME) {
        int expected = ZVA_TASK_RESUME;
        __atomic_compare_exchange_n(&t->state, &expected, ZVA_TASK_RUN, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
    }
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<--%s() state (%d) nr_file (%d)", "zva_task_check", state,
             static_cast<int>(__atomic_load_n(&t->nr_file, __ATOMIC_SEQ_CST)));
    return state;
}

/* Marks the walk of the calling traversal thread as ended: a stop waiting for it goes
 * on, and the task may be freed from now on. */
void zva_task_walk_done(zva_rtscan_task *t)
{
    // thread_state is set and cond broadcast under the task mutex, so a stop waiting in its loop
    // cannot miss the change.
    pthread_mutex_lock(&t->mutex);
    __atomic_store_n(&t->thread_state, kThreadDone, __ATOMIC_SEQ_CST);
    pthread_cond_broadcast(&t->cond);
    pthread_mutex_unlock(&t->mutex);
}

// The error count reported is nr_error plus nr_skipped. Each counter is read atomically on its
// own.
void zva_rtscan_read_counts(zva_rtscan_task *task, uint32_t *files, uint32_t *detections,
                            uint32_t *errors)
{
    *files = __atomic_load_n(&task->nr_file, __ATOMIC_SEQ_CST);
    *detections = __atomic_load_n(&task->nr_virus, __ATOMIC_SEQ_CST);
    *errors = __atomic_load_n(&task->nr_error, __ATOMIC_SEQ_CST) +
              __atomic_load_n(&task->nr_skipped, __ATOMIC_SEQ_CST);
}

kesp_scan_vm_state *zva_rtscan_make_scan_state(zva_rtscan_task *task, kesp_scan_vm_rc_t reason,
                                               int rc, int task_alive, const void *path)
{
    // The payload comes from calloc and is released with free. path is stored as a pointer, not
    // copied, so it must outlive the event.
    kesp_scan_vm_state *s = static_cast<kesp_scan_vm_state *>(calloc(1, sizeof(*s)));
    if (s == nullptr)
        return nullptr;
    kesp_vm_id_copy(s->vm_id, task->id);
    s->profile_type = task->profile_type;
    s->scan_type = 0;
    s->reason = static_cast<uint32_t>(reason);
    s->rc = static_cast<uint32_t>(rc);
    s->task_alive = static_cast<uint32_t>(task_alive);
    s->queue_elapsed = 0;
    /* A resume writes the pause time under the task mutex, from a command thread. */
    pthread_mutex_lock(&task->mutex);
    // Both elapsed times are read under the task mutex, because a resume writes pause_elapsed from
    // a command thread.
    s->pause_elapsed = static_cast<uint32_t>(task->pause_elapsed);
    s->run_elapsed = static_cast<uint32_t>(task->run_elapsed);
    pthread_mutex_unlock(&task->mutex);
    zva_rtscan_read_counts(task, &s->files, &s->detections, &s->errors);
    s->path = static_cast<const char *>(path);
    return s;
}

// Takes ownership of state. It is freed here if no event can be allocated; otherwise the event
// releases it with free. The send's result is only logged, so the return is -1 only when
// allocation fails, and 0 otherwise.
int zva_rtscan_send_scan_state(kesp_scan_vm_state *state, int event_type)
{
    kesp_event *ev = kesp_event_alloc(0);
    if (ev == nullptr) {
        free(state);
        return -1;
    }
    // Depth-exceeded events go to the management module, and all other events go to manual scan.
    ev->target_module_id = static_cast<uint32_t>(event_type) == KESP_EVENT_MGMT_SCAN_DEPTH_EXCEEDED
                               ? KESP_EVENT_MGMT
                               : KESP_EVENT_MANUALSCAN;
    ev->source_module_id = KESP_EVENT_RTSCAN;
    ev->event_type = static_cast<uint32_t>(event_type);
    ev->payload = state;
    ev->payload_size = sizeof(*state);
    ev->payload_free = free;
    int rc = send_kesp_event_sync(ev);
    if (rc != 0)
        KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_sync() failed: %d", rc);
    else
        KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_sync(KESP_EVENT_RTSCAN) done");
    kesp_event_release(ev);
    return 0;
}

int zva_rtscan_send_scan_result(zva_rtscan_task *task, int event_type, kesp_scan_vm_rc_t reason,
                                int rc, int task_alive, const void *path)
{
    if (task == nullptr)
        return -1;
    // Builds the report and sends it synchronously. It returns -1 for a null task or a failed
    // allocation.
    kesp_scan_vm_state *s = zva_rtscan_make_scan_state(task, reason, rc, task_alive, path);
    if (s == nullptr)
        return -1;
    return zva_rtscan_send_scan_state(s, event_type);
}

void zva_rtscan_free_scan_skipped_dirs(void *list)
{
    // This is the payload release for the skipped-directories event. It frees the texts and the
    // list.
    FreeTextList(static_cast<GList *>(list));
}

int zva_rtscan_send_scan_skipped_dirs(zva_rtscan_task *task, int event_type, int target_module_id)
{
    if (task == nullptr)
        return -1;
    kesp_event *ev = kesp_event_alloc(0);
    if (ev == nullptr)
        return -1;
    ev->target_module_id = static_cast<uint32_t>(target_module_id);
    ev->source_module_id = KESP_EVENT_RTSCAN;
    ev->event_type = static_cast<uint32_t>(event_type);
    // The list moves into the event, and the task's pointer is cleared so FreeOwned does not free
    // it a second time. payload_size is the size of the list pointer. When event allocation fails,
    // the list stays with the task.
    ev->payload = task->skipped_dirs;
    ev->payload_size = sizeof(GList *);
    ev->payload_free = zva_rtscan_free_scan_skipped_dirs;
    task->skipped_dirs = nullptr;
    // The send is asynchronous, and its result is only logged.
    int rc = send_kesp_event_async(ev);
    if (rc != 0)
        KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_async() failed: %d", rc);
    else
        KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_async(KESP_EVENT_RTSCAN) done");
    kesp_event_release(ev);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<--%s()", __func__);
    return 0;
}

}  // extern "C"
