/* Per-file dispatch of the on-demand scan: the file-event handler that queues a file
 * for the worker pool, the workers, the scan request sent to the event dispatcher with
 * the module's io-plugin over the descriptor the walk opened, the copy of a request
 * for the AM scan module's deferred scans, file ids, the script-extension set and the
 * clean-up helpers.
 *
 * The pool works on chunks: the walk hands over the files of one directory several at
 * a time (one queue push, one directory reference and one give-back of the task
 * references per chunk), so a worker is not woken and the walk not made to wait once
 * per file. Each file of a chunk still gets its own stop check, CPU-limit step, scan
 * request and count, exactly as a file queued alone. */
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_time.h"
#include "rtscan_module.h"
#include "scanfile/scanfile.h"

uint8_t zva_rtscan_script_ext_enabled = 0;

namespace {

int32_t g_file_id = 0;

std::mutex g_ext_lock;
std::set<std::string> g_script_exts; /* filled once by init; read under the lock */

const char *const kScriptExts[] = {".bat", ".class", ".cmd", ".ear", ".jar", ".js",
                                   ".lua", ".php", ".ps1", ".psml", ".pl", ".py",
                                   ".pyc", ".pyz", ".rb", ".vb", ".vbs", ".vbscript",
                                   ".war", ".ws", ".wsf", ".wsh", ".sh"};

void Count(uint32_t *counter) { __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }

const char *Text(const char *s) { return s != nullptr ? s : "(null)"; }

/* Frees the request after a failed build step: its own line, then the common one. */
int BuildFailed(kesp_scan_request *req, const char *line)
{
    kesp_event_free_scan_request(req);
    KESP_LOG(KESP_LOG_CRIT, "%s", line);
    KESP_LOG(KESP_LOG_CRIT, "make_scan_request() failed");
    return 0;
}

uint32_t EventTypeOf(int profile_type)
{
    switch (profile_type) {
    case KESP_SCAN_KIND_AC: return KESP_EVENT_DISPATCHER_FILE_AC;
    case KESP_SCAN_KIND_IM: return KESP_EVENT_DISPATCHER_FILE_IM;
    default: return KESP_EVENT_DISPATCHER_FILE_MS;
    }
}

void DumpRequest(const kesp_scan_request *r, uint32_t type)
{
    if (rtscan_option_value(RTSCAN_HOOK_DUMP_FILE_EVENT) == 0 || r == nullptr)
        return;
    const char *mode = (r->option & KESP_SCAN_OPT_ASYNC_COPY) ? "ASYNC" : "SYNC";
    typedef unsigned long long ull;
    switch (type) {
    case KESP_EVENT_DISPATCHER_FILE_MS:
        KESP_LOG(KESP_LOG_DEBUG,
                 "[RTSEVT] FILE_MS(%s): mode=0x%o, time(a=%llu/c=%llu/m=%llu/op=%llu/proc_c=%llu), "
                 "id(u=%u/g=%u), option=0x%.08x, proc_exec_id=%llu, syscall_rc=%d, "
                 "target_size=%llu, target=%s",
                 mode, static_cast<unsigned>(r->mode), static_cast<ull>(r->a),
                 static_cast<ull>(r->c), static_cast<ull>(r->m), static_cast<ull>(r->op),
                 static_cast<ull>(r->proc_c), static_cast<unsigned>(r->uid),
                 static_cast<unsigned>(r->gid), r->option, static_cast<ull>(r->proc_execid),
                 static_cast<int>(r->syscall_rc), static_cast<ull>(r->target_size),
                 Text(r->target));
        break;
    default:
        break; /* the hook's kinds never leave this build */
    }
}

/* Drops a worker's task reference; the last one removes and frees the task. The drop
 * and the wake-up of the waiting walk happen under the worker mutex, which the walk
 * holds while it tests the count: no wake-up is lost, and a worker that dropped the
 * last reference takes the task only after every other worker has left the mutex.
 * Nothing of the task is touched after the unlock but by the last one. */
void DropTaskReferences(zva_rtscan_task *task, int32_t n)
{
    char id[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(id, task->id);
    pthread_mutex_lock(&task->worker_mutex);
    const int32_t left = __atomic_sub_fetch(&task->refcnt, n, __ATOMIC_SEQ_CST);
    if (left > 0 && (task->walk_wake_at == 0 || left <= task->walk_wake_at)) {
        if (left > 1) {
            KESP_LOG(KESP_LOG_DEBUG,
                     "[RTSCAN][%s][STACK] task %s refcnt is %d now, try to wake up other waiting "
                     "file or zva_rtscan_do_task_thread",
                     __func__, id, left);
            KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s][STACK] lock hold...", __func__);
        }
        pthread_cond_broadcast(&task->worker_cond);
        if (left > 1)
            KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s][STACK] broadcrast signal finished...", __func__);
    }
    pthread_mutex_unlock(&task->worker_mutex);
    if (left == 0) {
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s][STACK] task %s refcnt is ZERO now, I can free this task",
                 __func__, id);
        (void)zva_rtscan_del_task(task);
        return;
    }
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s][STACK] task %s refcnt is %d now, I can't free this task",
             __func__, id, left);
    if (left > 1)
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s][STACK] lock free...", __func__);
}

/* Counts a scan's return code in the task; false for a code counted nowhere. */
void CountCode(zva_rtscan_task *task, int rc)
{
    switch (rc) {
    case 2: Count(&task->nr_virus); break;
    case 3: Count(&task->nr_error); break;
    case 0: case 4: case 5: case 6: case 7: case 8: Count(&task->nr_other); break;
    default: break;
    }
}

void LogFailed(int rc, const char *path)
{
    if (rc < 0)
        KESP_LOG(KESP_LOG_CRIT, "zva_rtscan_scan_file(%s) failed: %d", Text(path), rc);
}

/* Counts a scan's return code in the task. */
void CountResult(zva_rtscan_task *task, int rc, const char *path)
{
    if (task == nullptr)
        return;
    CountCode(task, rc);
    LogFailed(rc, path);
}

/* With the task mutex held: a file of the pool leaves the workers' hands. False when
 * the end of a stopped walk has counted it already (as not scanned). */
bool Settle(zva_rtscan_task *task)
{
    if (task->counts_closed != 0)
        return false;
    __atomic_sub_fetch(&task->outstanding, 1, __ATOMIC_SEQ_CST);
    return true;
}

/* The stop check, the CPU-limit step, the scan and its count of one queued file. While
 * the scan call runs the file is listed in the task's in_engine list, so that a stop
 * that gives up waiting for it can name it. */
void ScanQueued(zva_rtscan_task *task, kesp_zva_rtscan_ctx *ctx, int profile_type, int kind,
                zva_scan_priv *priv, int value, const char *path, int *action, const char *text,
                const struct stat *known)
{
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]--> %s(%s)", "ods_event_worker", Text(path));
    if (task->op->query(task) == ZVA_TASK_STOP) {
        KESP_LOG(KESP_LOG_CRIT,
                 "[RTSCAN][%s]Found task status is ZVA_TASK_STOP, bypass this scan task.",
                 "ods_event_worker");
        pthread_mutex_lock(&task->mutex);
        if (Settle(task))
            Count(&task->nr_skipped); /* reported with the stop, never dropped uncounted */
        pthread_mutex_unlock(&task->mutex);
        return;
    }
    if (ctx != nullptr && ctx->setting != nullptr &&
        __atomic_load_n(&ctx->setting->MTODSEnabled, __ATOMIC_SEQ_CST) == 0) {
        const int ms = CheckCPULimit(task);
        if (ms > 0)
            kesp_clock_sleep_ms(static_cast<uint64_t>(ms));
    }
    zva_engine_file in_engine = {nullptr, nullptr, path};
    pthread_mutex_lock(&task->mutex);
    const bool open = task->counts_closed == 0;
    if (open) {
        in_engine.next = task->in_engine;
        if (in_engine.next != nullptr)
            in_engine.next->prev = &in_engine;
        task->in_engine = &in_engine;
    }
    pthread_mutex_unlock(&task->mutex);
    if (!open)
        return; /* counted as not scanned when the stopped walk gave up on it */
    const int rc =
        zva_rtscan_scan_file_known(task, profile_type, kind, priv, value, path, action, text, known);
    pthread_mutex_lock(&task->mutex);
    if (in_engine.prev != nullptr)
        in_engine.prev->next = in_engine.next;
    else
        task->in_engine = in_engine.next;
    if (in_engine.next != nullptr)
        in_engine.next->prev = in_engine.prev;
    const bool counted = Settle(task);
    /* Undecided in a task that a stop cut (scan control refused it, or was gone): the
     * file was never examined, and counts as not scanned, never as scanned. */
    const bool refused = counted && rc == 0 && task->op->query(task) == ZVA_TASK_STOP;
    if (refused)
        Count(&task->nr_skipped);
    else if (counted)
        CountCode(task, rc);
    pthread_mutex_unlock(&task->mutex);
    if (counted)
        LogFailed(rc, path);
    else
        KESP_LOG(KESP_LOG_WARNING,
                 "[RTSCAN][%s] file %s came back from the scan engine after its stopped task's "
                 "report (rc=%d): it stays counted as not scanned",
                 task->id, Text(path), rc);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<-- %s(%s)", "ods_event_worker", Text(path));
}

/* A work item is done: its hold on the module's context goes (the last one frees it,
 * after the module was destroyed without it, and says so: zva_rtscan_ctx_release). */
void ReleaseItem(kesp_zva_rtscan_ctx *ctx)
{
    if (ctx != nullptr)
        (void)zva_rtscan_ctx_release(ctx);
}

}  // namespace

extern "C" {

zva_walk_file *zva_walk_file_new(const char *path, const char *name)
{
    const size_t plen = strlen(path) + 1;
    const size_t nlen = strlen(name) + 1;
    zva_walk_file *f = static_cast<zva_walk_file *>(malloc(sizeof(zva_walk_file) + plen + nlen));
    if (f == nullptr)
        return nullptr;
    memset(f, 0, sizeof(*f));
    f->priv.fd = -1;
    f->priv.dirfd = -1;
    f->priv.write_fd = -1;
    char *texts = reinterpret_cast<char *>(f + 1);
    memcpy(texts, path, plen);
    memcpy(texts + plen, name, nlen);
    f->priv.path = texts;
    f->priv.name = texts + plen;
    return f;
}

void zva_walk_file_free(zva_walk_file *f)
{
    if (f == nullptr)
        return;
    /* The texts live in this allocation: only the descriptors go through the record. */
    f->priv.path = nullptr;
    f->priv.name = nullptr;
    zva_rtscan_release_scan_priv(&f->priv);
    free(f);
}

void zva_rtscan_count_handed_over(zva_rtscan_task *task, const char *path)
{
    if (task == nullptr)
        return;
    const uint32_t n = __atomic_add_fetch(&task->nr_file, 1, __ATOMIC_SEQ_CST);
    if (n % 1000 == 0) {
        KESP_LOG(KESP_LOG_NOTICE, "[RTSCAN]do zva_rtscan_scan_file(%s) (%d)", Text(path),
                 static_cast<int>(n));
        DumpCPUTime(task);
    }
}

zva_scan_chunk *zva_rtscan_chunk_new(int32_t count)
{
    if (count < 1)
        count = 1;
    const size_t size = offsetof(zva_scan_chunk, files) + sizeof(zva_walk_file *) * static_cast<size_t>(count);
    zva_scan_chunk *c = static_cast<zva_scan_chunk *>(calloc(1, size));
    return c;
}

int zva_rtscan_push_chunk(zva_rtscan_task *task, zva_scan_chunk *chunk)
{
    kesp_zva_rtscan_ctx *ctx = task != nullptr ? task->ctx : nullptr;
    GThreadPool *pool = ctx != nullptr ? ctx->pool : nullptr;
    GError *err = nullptr;
    if (pool != nullptr) {
        __atomic_add_fetch(&task->outstanding, chunk->count, __ATOMIC_SEQ_CST);
        zva_rtscan_ctx_hold(ctx);
        if (g_thread_pool_push(pool, chunk, &err))
            return 0;
        __atomic_sub_fetch(&task->outstanding, chunk->count, __ATOMIC_SEQ_CST);
        (void)zva_rtscan_ctx_release(ctx);
    }
    KESP_LOG(KESP_LOG_INFO, "[RTSCAN][%s] Push event FAILED: %s", "zva_rtscan_file_event_handler",
             err != nullptr ? err->message : "no worker pool");
    g_clear_error(&err);
    for (int32_t i = 0; i < chunk->count; ++i) {
        zva_walk_file_free(chunk->files[i]);
        Count(&task->nr_error);
    }
    zva_dir_ref_release(&chunk->dir, "zva_rtscan_file_event_handler");
    const int32_t refs = chunk->count;
    free(chunk);
    if (refs > 0)
        DropTaskReferences(task, refs);
    return -1;
}

void zva_rtscan_chunk_worker(void *data, void *ctx_p)
{
    zva_scan_chunk *c = static_cast<zva_scan_chunk *>(data);
    kesp_zva_rtscan_ctx *ctx = static_cast<kesp_zva_rtscan_ctx *>(ctx_p);
    if (c == nullptr)
        return;
    if (c->single != nullptr) {
        ods_event_worker(c->single, ctx_p);
        free(c);
        ReleaseItem(ctx);
        return;
    }
    zva_rtscan_task *task = c->task;
    const uint64_t began = kesp_clock_mono_ns();
    for (int32_t i = 0; i < c->count; ++i) {
        zva_walk_file *f = c->files[i];
        int action = 1;
        ScanQueued(task, ctx, c->profile_type, 1, &f->priv, 0, f->priv.path, &action, nullptr, &f->st);
        zva_walk_file_free(f);
        c->files[i] = nullptr;
    }
    const uint64_t ended = kesp_clock_mono_ns();
    if (ended > began && c->count > 0) {
        /* How long a file takes here, for the walk's bound (the task lives on while
         * this chunk's references are held). */
        const int64_t sample = static_cast<int64_t>((ended - began) / static_cast<uint64_t>(c->count));
        const int64_t was = __atomic_load_n(&task->worker_file_ns, __ATOMIC_RELAXED);
        const int64_t now = was <= 0 ? sample : (3 * was + sample) / 4;
        __atomic_store_n(&task->worker_file_ns, now > 0 ? now : 1, __ATOMIC_RELAXED);
    }
    zva_dir_ref_release(&c->dir, "ods_event_worker");
    const int32_t refs = c->count;
    free(c);
    if (refs > 0)
        DropTaskReferences(task, refs);
    ReleaseItem(ctx);
}

void zva_dir_ref_release(zva_dir_ref *ref, const char *who)
{
    if (ref == nullptr || ref->refcnt == nullptr)
        return;
    if (__atomic_sub_fetch(ref->refcnt, 1, __ATOMIC_SEQ_CST) != 0)
        return;
    DIR *dir = static_cast<DIR *>(ref->dir);
    KESP_LOG(KESP_LOG_DEBUG,
             "[RTSCAN][%s][STACK]dir_fd refcnt is ZERO now, worker can free dir_fd = %d", who,
             dir != nullptr ? dirfd(dir) : -1);
    if (dir != nullptr)
        closedir(dir);
    free(ref->refcnt);
    ref->refcnt = nullptr;
    ref->dir = nullptr;
}

void zva_rtscan_cleanup_scan_priv(zva_scan_priv *priv) { zva_rtscan_release_scan_priv(priv); }

void zva_rtscan_cleanup_ods_scan_priv(zva_scan_priv *priv)
{
    if (priv == nullptr)
        return;
    zva_rtscan_cleanup_scan_priv(priv);
    free(priv->data);
    free(priv);
}

void zva_rtscan_cleanup_ods_scan_data(ods_scan_data *data)
{
    if (data == nullptr)
        return;
    free(data->path);
    free(data->text);
    free(data);
}

int zva_get_fileid(void)
{
    int32_t old = __atomic_load_n(&g_file_id, __ATOMIC_SEQ_CST);
    int32_t next;
    do {
        next = old == 0x7fffffff ? 1 : old + 1;
    } while (!__atomic_compare_exchange_n(&g_file_id, &old, next, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    if (old == 0x7fffffff)
        KESP_LOG(KESP_LOG_INFO, "%s(%d) reset file id", __func__, __LINE__);
    return next;
}

void zva_set_fileid(int32_t value) { __atomic_store_n(&g_file_id, value, __ATOMIC_SEQ_CST); }

void zva_rtscan_script_ext_map_init(void)
{
    std::lock_guard<std::mutex> guard(g_ext_lock);
    if (!g_script_exts.empty())
        return;
    for (const char *e : kScriptExts)
        g_script_exts.insert(e);
}

int zva_rtscan_script_ext_matched(const char *path)
{
    if (path == nullptr)
        return 0;
    const char *slash = strrchr(path, '/');
    const char *last = slash != nullptr ? slash + 1 : path;
    const char *dot = strrchr(last, '.');
    if (dot == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(g_ext_lock);
    return g_script_exts.count(dot) != 0 ? 1 : 0;
}

kesp_scan_request *duplicate_scan_request(const kesp_scan_request *request)
{
    if (request == nullptr)
        return nullptr;
    kesp_scan_request *copy = kesp_event_new_scan_request();
    if (copy == nullptr)
        return nullptr;
    *copy = *request;
    /* The copy owns only what is made here: no io-plugin, and not the requester's
     * configuration (it may be gone before the deferred scan runs). */
    copy->ioplugin = nullptr;
    copy->am_config = nullptr;
    char **texts[] = {&copy->target,        &copy->old_target,   &copy->task_text,
                      &copy->proc_img_path, &copy->extra_data,   &copy->extra_text_1,
                      &copy->extra_text_2};
    for (char **t : texts)
        *t = nullptr;
    const char *sources[] = {request->target,        request->old_target, request->task_text,
                             request->proc_img_path, request->extra_data, request->extra_text_1,
                             request->extra_text_2};
    for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); ++i) {
        if (sources[i] == nullptr)
            continue;
        *texts[i] = strdup(sources[i]);
        if (*texts[i] == nullptr) {
            kesp_event_free_scan_request(copy); /* only the copies made so far */
            return nullptr;
        }
    }
    return copy;
}

int zva_rtscan_send_sync_scan(kesp_scan_request *request)
{
    kesp_event *ev = kesp_event_alloc(0);
    if (ev == nullptr) {
        kesp_event_free_scan_request(request);
        KESP_LOG(KESP_LOG_CRIT, "kesp_event_alloc() failed");
        return 0;
    }
    ev->target_module_id = KESP_EVENT_SCANENGINE;
    ev->source_module_id = KESP_EVENT_MANUALSCAN;
    ev->event_type = KESP_EVENT_COMMON_SCAN_SYNC;
    ev->payload = request;
    ev->payload_size = sizeof(*request);
    ev->payload_free = kesp_event_free_scan_request;
    int rc = send_kesp_event_sync(ev);
    if (rc != 0)
        KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_sync(SCAN_SYNC) failed: %d", rc);
    /* Nobody else receives the scan result: it is freed here, not left behind. */
    void *result = ev->result;
    kesp_free_func result_free = ev->result_free;
    ev->result = nullptr;
    ev->result_free = nullptr;
    ev->result_size = 0;
    if (result != nullptr) {
        if (result_free != nullptr)
            result_free(result);
        else
            kesp_event_free_scan_result(result);
    }
    kesp_event_release(ev);
    return rc;
}

int zva_rtscan_scan_file(zva_rtscan_task *task, int profile_type, int kind, zva_scan_priv *priv,
                         int value, const char *path, int *action, int, const char *text)
{
    return zva_rtscan_scan_file_known(task, profile_type, kind, priv, value, path, action, text,
                                      nullptr);
}

int zva_rtscan_scan_file_known(zva_rtscan_task *task, int profile_type, int kind,
                               zva_scan_priv *priv, int value, const char *path, int *action,
                               const char *text, const struct stat *known)
{
    int act = 1;
    if (action != nullptr)
        *action = act;
    kesp_scan_request *req = kesp_event_new_scan_request();
    if (req == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "kesp_event_new_scan_request failed");
        KESP_LOG(KESP_LOG_CRIT, "make_scan_request() failed");
        return 0;
    }
    if (path == nullptr || (req->target = strdup(path)) == nullptr)
        return BuildFailed(req, "kesp_event_free_scan_request()");
    if (text != nullptr && (req->task_text = strdup(text)) == nullptr)
        return BuildFailed(req, "kesp_event_free_scan_request()");
    kesp_vm_id_copy(req->vm_id, task != nullptr ? task->id : KESP_NO_VM_ID);
    req->profile_type = static_cast<uint16_t>(profile_type);
    req->scan_origin = 1;
    req->event_type = static_cast<uint16_t>(kind);
    req->request_flag = 1;
    if (priv != nullptr) {
        req->volume_type = priv->net_class;
        req->volume_name_known = priv->flag2;
        req->volume_name[0] = static_cast<char>(priv->flag3);
    }
    req->volume_offset = static_cast<uint32_t>(value);
    req->file_id = static_cast<uint64_t>(zva_get_fileid());
    req->op = KESPTimeGetTimeStampNS();
    if (profile_type == static_cast<int>(KESP_SCAN_KIND_HOOK)) {
        /* The kernel hook's event record never exists in this build: a file of the
         * synchronous path carries none and is not scanned. */
        return BuildFailed(req, "invalid file event");
    }
    kesp_file_attr_basic attr;
    memset(&attr, 0, sizeof(attr));
    int32_t size = static_cast<int32_t>(sizeof(attr));
    if (priv != nullptr && known != nullptr && priv->kind != ZVA_SCAN_KIND_HOOK) {
        /* The walk typed the file from this descriptor: its status is not asked again. */
        scanfile_fill_basic(reinterpret_cast<unsigned char *>(&attr), known);
    } else if (priv == nullptr ||
               zva_rtscan_local_getattr_ex(priv, KESP_FILE_ATTR_BASIC, &attr, &size) != 0) {
        return BuildFailed(req, "initiate scan_request failed");
    }
    req->mode = static_cast<int32_t>(attr.mode);
    req->a = attr.atime;
    req->m = attr.mtime;
    req->c = attr.ctime;
    req->target_size = attr.size;
    req->uid = static_cast<int32_t>(attr.uid);
    req->gid = static_cast<int32_t>(attr.gid);
    if ((req->option & (KESP_SCAN_OPT_NO_PLUGIN | KESP_SCAN_OPT_ASYNC_COPY)) == 0) {
        req->ioplugin = zva_rtscan_new_ioplugin(priv);
        if (req->ioplugin == nullptr)
            return BuildFailed(req, "initiate scan_request failed");
    }
    kesp_event *ev = kesp_event_alloc(0);
    if (ev == nullptr) {
        kesp_event_free_scan_request(req);
        KESP_LOG(KESP_LOG_CRIT, "kesp_event_alloc() failed");
        return 0;
    }
    EventDispatchResult *result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_SCAN);
    if (result == nullptr) {
        kesp_event_free_scan_request(req);
        kesp_event_release(ev);
        KESP_LOG(KESP_LOG_CRIT, "EventDispatchResultCreate() failed");
        return 0;
    }
    const uint32_t type = EventTypeOf(profile_type);
    DumpRequest(req, type);
    ev->target_module_id = KESP_EVENT_DISPATCHER;
    ev->source_module_id = KESP_EVENT_MANUALSCAN;
    ev->event_type = type;
    ev->payload = req;
    ev->payload_size = sizeof(*req);
    ev->payload_free = kesp_event_free_scan_request;
    ev->result = result;
    ev->result_size = sizeof(EventDispatchResult);
    ev->result_free = EventDispatchResultFree;
    KESP_LOG(KESP_LOG_DEBUG,
             "[RTSCAN] send event type=0x%.08x from KESP_EVENT_MANUALSCAN(0x%.08x) to "
             "KESP_EVENT_DISPATCHER(0x%.08x)",
             type, static_cast<unsigned>(KESP_EVENT_MANUALSCAN),
             static_cast<unsigned>(KESP_EVENT_DISPATCHER));
    int rc = send_kesp_event_sync(ev);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_sync(SCAN_SYNC) failed: %d", rc);
        kesp_event_release(ev);
        return rc;
    }
    int code = 0;
    if (ev->result == nullptr) {
        KESP_LOG(KESP_LOG_NOTICE, "send_kesp_event_sync(SCAN_SYNC) result == NULL");
        code = 14;
    } else {
        const uint32_t flags = ev->dispatch_flags;
        act = (flags & KESP_DISPATCH_REPLY_DENY) ? 3 : (flags & KESP_DISPATCH_REPLY_ALLOW_NO_CACHE) ? 2 : 1;
        EventDispatchResult *res = static_cast<EventDispatchResult *>(ev->result);
        if (IsValidEventDispatchResult(res, KESP_DISPATCH_RESULT_TYPE_SCAN)) {
            const EventDispatchResultScan *body = static_cast<const EventDispatchResultScan *>(res->body);
            code = body->scan_rc;
            if (task != nullptr && body->cpu_limit != GetCPULimit(task))
                (void)SetCPULimit(task, body->cpu_limit);
            KESP_LOG(KESP_LOG_DEBUG,
                     "[RTSCAN] Dispatch result type=0x%.08x, scan_rc=%d, action=%d, target=%s",
                     type, code, act, Text(path));
        } else {
            act = 1;
            KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN] No dispatch result found for type=0x%.08x, target=%s",
                     type, Text(path));
        }
    }
    if (action != nullptr)
        *action = act;
    kesp_event_release(ev);
    return code;
}

int zva_rtscan_file_event_handler(int profile_type, int kind, const char *path, void *task_p,
                                  zva_scan_priv *priv, int value, const char *text)
{
    zva_rtscan_task *task = static_cast<zva_rtscan_task *>(task_p);
    KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]--> %s(%s)", __func__, Text(path));
    zva_rtscan_count_handed_over(task, path);
    if (profile_type != static_cast<int>(KESP_SCAN_KIND_HOOK)) {
        ods_scan_data *d = static_cast<ods_scan_data *>(calloc(1, sizeof(ods_scan_data)));
        zva_scan_chunk *item = zva_rtscan_chunk_new(1);
        char *path_copy = path != nullptr ? strdup(path) : nullptr;
        char *text_copy = text != nullptr ? strdup(text) : nullptr;
        GThreadPool *pool = task != nullptr && task->ctx != nullptr ? task->ctx->pool : nullptr;
        if (d == nullptr || item == nullptr || (path != nullptr && path_copy == nullptr) ||
            (text != nullptr && text_copy == nullptr) || pool == nullptr) {
            KESP_LOG(KESP_LOG_ERR, "[RTSCAN]Memory allocation fail: %s", strerror(ENOMEM));
            free(item);
            free(d);
            free(path_copy);
            free(text_copy);
            zva_rtscan_cleanup_ods_scan_priv(priv);
            if (task != nullptr)
                Count(&task->nr_error);
            return 0;
        }
        d->profile_type = profile_type;
        d->kind = kind;
        d->priv = priv;
        d->value = value;
        d->path = path_copy;
        d->action = 1;
        d->ignored = 0;
        d->text = text_copy;
        d->task = task;
        zva_dir_ref *ref = priv != nullptr ? static_cast<zva_dir_ref *>(priv->data) : nullptr;
        const int32_t task_refs = __atomic_add_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
        int32_t dir_refs = 0;
        if (ref != nullptr && ref->refcnt != nullptr)
            dir_refs = __atomic_add_fetch(ref->refcnt, 1, __ATOMIC_SEQ_CST);
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN][%s] dir_fd = %d, dir_fd_refcnt = %d", __func__,
                 priv != nullptr ? priv->dirfd : -1, dir_refs);
        KESP_LOG(KESP_LOG_DEBUG,
                 "[RTSCAN][%s] Push file event %s with fd=%d into Queue, task refcnt = %d.",
                 __func__, Text(path), priv != nullptr ? priv->fd : -1, task_refs);
        item->task = task;
        item->single = d;
        GError *err = nullptr;
        __atomic_add_fetch(&task->outstanding, 1, __ATOMIC_SEQ_CST);
        zva_rtscan_ctx_hold(task->ctx);
        if (!g_thread_pool_push(pool, item, &err)) {
            __atomic_sub_fetch(&task->outstanding, 1, __ATOMIC_SEQ_CST);
            (void)zva_rtscan_ctx_release(task->ctx);
            free(item);
            __atomic_sub_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
            if (ref != nullptr && ref->refcnt != nullptr)
                dir_refs = __atomic_sub_fetch(ref->refcnt, 1, __ATOMIC_SEQ_CST);
            KESP_LOG(KESP_LOG_INFO, "[RTSCAN][%s] Push event FAILED, recovered dir_fd_refcnt = %d",
                     __func__, dir_refs);
            zva_rtscan_cleanup_ods_scan_priv(priv);
            zva_rtscan_cleanup_ods_scan_data(d);
            g_clear_error(&err);
            Count(&task->nr_error);
        }
        KESP_LOG(KESP_LOG_DEBUG, "[RTSCAN]<-- %s(%s), unprocessed tasks in gthreadpool(%u).",
                 __func__, Text(path), g_thread_pool_unprocessed(pool));
        return 0;
    }
    /* The synchronous path: scanned at once in the caller's thread. */
    int action = 1;
    const int rc = zva_rtscan_scan_file(task, profile_type, kind, priv, 0, path, &action, value, text);
    CountResult(task, rc, path);
    if (action == 2) {
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN]rtscan_scan_file(%s) allow it once.", Text(path));
        return 0;
    }
    if (action == 3) {
        KESP_LOG(KESP_LOG_INFO, "[RTSCAN]rtscan_scan_file(%s) block it", Text(path));
        return -1;
    }
    if (zva_rtscan_script_ext_enabled && rtscan_option_value(RTSCAN_HOOK_MODE) == 0 &&
        zva_rtscan_script_ext_matched(path)) {
        KESP_LOG(KESP_LOG_DEBUG, "Update action to allow once due to script ext matched, target=%s",
                 Text(path));
        return 0;
    }
    KESP_LOG(KESP_LOG_INFO, "[RTSCAN]rtscan_scan_file(%s) allow it", Text(path));
    return 1;
}

void ods_event_worker(void *data, void *ctx_p)
{
    ods_scan_data *d = static_cast<ods_scan_data *>(data);
    kesp_zva_rtscan_ctx *ctx = static_cast<kesp_zva_rtscan_ctx *>(ctx_p);
    if (d == nullptr)
        return;
    zva_rtscan_task *task = d->task;
    ScanQueued(task, ctx, d->profile_type, d->kind, d->priv, d->value, d->path, &d->action,
               d->text, nullptr);
    zva_scan_priv *priv = d->priv;
    if (priv != nullptr && priv->dirfd >= 0 && priv->data != nullptr)
        zva_dir_ref_release(static_cast<zva_dir_ref *>(priv->data), __func__);
    zva_rtscan_cleanup_ods_scan_priv(priv);
    zva_rtscan_cleanup_ods_scan_data(d);
    DropTaskReferences(task, 1);
}

}  // extern "C"
