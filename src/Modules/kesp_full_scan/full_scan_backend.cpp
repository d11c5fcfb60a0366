/* The two task backends.
 *
 * The provider backend (every scan type but 1) asks the provider module of the scan
 * type to start (scan control answers the VM's filter), then the on-demand scan module
 * with that filter; each run step waits up to a second for the finished report, which
 * sets the done flag under the context lock. Pause and resume go to the on-demand scan
 * module only; stop goes to both and takes the on-demand module's counts.
 *
 * The local walk (scan type 1) walks a directory tree from "/tmp" itself, one entry per
 * run step, depth first, at most 32 levels, and sends each regular file to scan control
 * with an io-plugin over the open descriptor. Entries are examined with lstat and files
 * opened without following links, so a link in the tree leads nowhere else. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "full_scan.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "scanfile/scanfile.h"

// Implements the two operation tables the core drives through a task's op pointer, each keeping
// its own record in task->data from init to fini: a wait record for the provider backend, a
// directory walk for the local backend. Run is called step by step, and a non-zero answer ends the
// task. Finished comes from outside the step. It either wakes the provider step that is waiting or
// sets the local task's stop request. Provider commands are built by make_ods_cmd and sent as
// synchronous events whose payload_free releases the command. The local walk hands each file to
// scan control through a copy of the io-plugin table, whose private record bounds reads to the
// size the file had when opened.
const char *full_scan_local_root = "/tmp";

namespace {

/* ---- provider backend ---- */

/* The slice of a run step's wait for the finished report between two looks at a stop. */
constexpr uint64_t kRunSliceNs = 50 * KESP_CLOCK_NS_PER_MS;

// Wait record of the provider backend. done goes from 0 to 1 once, in finished, and run reads it
// under the same mutex, so a report that arrives between two waits is still seen.
struct epsec_ods_sync {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t done;
};

// Valid only between epsec_ods_init and epsec_ods_fini; fini resets data to null and checks for
// it.
epsec_ods_sync *sync_of(kesp_full_scan_task *task) { return static_cast<epsec_ods_sync *>(task->data); }

/* A new event of the command to target; none when out of memory (the command is then
 * freed). */
kesp_event *command_event(uint32_t target, uint32_t type, kesp_event_ods_cmd *cmd)
{
    // When allocation fails, the command is freed here, so callers must not free cmd after this
    // call; once attached, payload_free releases it with the event.
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        kesp_event_free_ods_cmd(cmd);
        KESP_LOG(KESP_LOG_CRIT, "kesp_event_alloc() failed");
        return nullptr;
    }
    event->target_module_id = target;
    event->source_module_id = KESP_EVENT_MANUALSCAN;
    event->event_type = type;
    event->payload = cmd;
    event->payload_size = sizeof(*cmd);
    event->payload_free = kesp_event_free_ods_cmd;
    return event;
}

/* The on-demand module's answer to a command: its code, or -12 without one. */
int command_reply(kesp_event *event, kesp_event_ods_cmd_result **reply)
{
    *reply = static_cast<kesp_event_ods_cmd_result *>(event->result);
    // reply points into the event's result, so callers read it before releasing the event; a
    // module that leaves no result yields the fixed -12, counted as a failure.
    return *reply != nullptr ? (*reply)->rc : -12;
}

// First half of the provider start. It answers -12 only when no command can be built; a lost event
// or a missing filter still answers 0 with *filter null, and start_rtscan_ods then sends an
// unfiltered command.
int start_module_ods(kesp_full_scan_ctx *, kesp_full_scan_task *task, kesp_rtscan_filter **filter)
{
    *filter = nullptr;
    KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_sync(start module ods) scan_type: %d", task->scan_type);
    kesp_event_ods_cmd *cmd = make_ods_cmd(task, task->profile_type, task->scan_type, nullptr);
    if (cmd == nullptr)
        return -12;
    kesp_event *event =
        command_event(full_scan_provider_module(task->scan_type), KESP_EVENT_COMMON_START_ODS, cmd);
    if (event == nullptr)
        return 0; /* the start goes on without filter */
    send_kesp_event_sync(event);
    /* Only a filter is taken; any other answer goes with the event. */
    if (event->result != nullptr && event->result_free == kesp_event_free_rtscan_filter) {
        *filter = static_cast<kesp_rtscan_filter *>(event->result);
        // Clearing result and its size hands the filter to the caller, so kesp_event_release below
        // does not free it.
        event->result = nullptr;
        event->result_size = 0;
    }
    kesp_event_release(event);
    KESP_LOG(KESP_LOG_NOTICE, "kesp_event_release(start module ods) done: %p", static_cast<void *>(*filter));
    return 0;
}

// Sends START_ODS carrying the filter to the on-demand scan module and answers that module's code,
// -12 when it gives none, or -1 when no event could be made.
int start_rtscan_ods(kesp_full_scan_task *task, kesp_rtscan_filter *filter)
{
    kesp_event_ods_cmd *cmd = make_ods_cmd(task, task->profile_type, task->scan_type, filter);
    // Without a command nothing else holds the filter taken from start_module_ods, so it is freed
    // here.
    if (cmd == nullptr) {
        kesp_event_free_rtscan_filter(filter);
        return -12;
    }
    kesp_event *event = command_event(KESP_EVENT_RTSCAN, KESP_EVENT_COMMON_START_ODS, cmd);
    if (event == nullptr)
        return -1;
    send_kesp_event_sync(event);
    kesp_event_ods_cmd_result *reply = nullptr;
    int rc = command_reply(event, &reply);
    kesp_event_release(event);
    if (rc != 0)
        KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_sync(START_ODS) failed: %d", rc);
    else
        KESP_LOG(KESP_LOG_NOTICE, "send_kesp_event_sync(START_ODS) ok");
    return rc;
}

// Each failure path undoes only what was set up before it, and task->data is set only after both
// primitives exist, so fini never destroys a half-made record; the cond comes from
// kesp_clock_cond_init, the same clock helpers run uses for its deadlines.
int epsec_ods_init(kesp_full_scan_ctx *, kesp_full_scan_task *task)
{
    epsec_ods_sync *sync = static_cast<epsec_ods_sync *>(calloc(1, sizeof(epsec_ods_sync)));
    if (sync == nullptr)
        return -1;
    if (pthread_mutex_init(&sync->mutex, nullptr) != 0) {
        free(sync);
        return -1;
    }
    if (kesp_clock_cond_init(&sync->cond) != 0) {
        pthread_mutex_destroy(&sync->mutex);
        free(sync);
        return -1;
    }
    task->data = sync;
    KESP_LOG(KESP_LOG_INFO, "%s() done", "epsec_ods_init");
    return 0;
}

// A provider failure returns before the on-demand module is asked; otherwise the answer is the
// on-demand module's code.
int epsec_ods_start(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task)
{
    kesp_rtscan_filter *filter = nullptr;
    int rc = start_module_ods(ctx, task, &filter);
    if (rc != 0)
        return rc;
    return start_rtscan_ods(task, filter);
}

// The provider's stop is sent best-effort: its answer is ignored, and a failed event allocation
// skips it. The result is the on-demand module's answer.
int epsec_ods_stop(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task)
{
    kesp_event_ods_cmd *cmd = make_ods_cmd(task, task->profile_type, task->scan_type, nullptr);
    if (cmd == nullptr)
        return -12;
    kesp_event *event = command_event(full_scan_provider_module(task->scan_type), KESP_EVENT_COMMON_STOP_ODS, cmd);
    if (event != nullptr) {
        send_kesp_event_sync(event);
        kesp_event_release(event);
        KESP_LOG(KESP_LOG_NOTICE, "kesp_event_release(stop module ods) done");
    }

    cmd = make_ods_cmd(task, task->profile_type, task->scan_type, nullptr);
    if (cmd == nullptr)
        return -12;
    event = command_event(KESP_EVENT_RTSCAN, KESP_EVENT_COMMON_STOP_ODS, cmd);
    if (event == nullptr)
        return -1;
    send_kesp_event_sync(event);
    kesp_event_ods_cmd_result *reply = nullptr;
    int rc = command_reply(event, &reply);
    pthread_mutex_lock(&ctx->lock);
    // The module's counts replace the task's only when at least one is non-zero; summing in 64
    // bits keeps large counts from wrapping to zero, e.g. files 0xFFFFFFFF plus detections 1 gives
    // 0x100000000, not 0.
    if (reply != nullptr && static_cast<uint64_t>(reply->files) + reply->detections + reply->errors != 0) {
        task->counters[0] = reply->files;
        task->counters[1] = reply->detections;
        task->counters[2] = reply->errors;
    }
    // Copied under the lock so the log line reads one consistent triple without holding the
    // context lock across the release.
    uint32_t counts[3] = {task->counters[0], task->counters[1], task->counters[2]};
    pthread_mutex_unlock(&ctx->lock);
    kesp_event_release(event);
    if (rc != 0)
        KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_sync(STOP_ODS) failed: %d", rc);
    else
        KESP_LOG(KESP_LOG_NOTICE, "send_kesp_event_sync(STOP_ODS) ok: %d,%d,%d", counts[0], counts[1], counts[2]);
    return rc;
}

// Shared body of pause and resume: one command of the given type goes to the on-demand module
// only, never to the provider, and its code is answered; name only labels the log.
int rtscan_command(kesp_full_scan_task *task, uint32_t type, const char *name)
{
    kesp_event_ods_cmd *cmd = make_ods_cmd(task, task->profile_type, task->scan_type, nullptr);
    if (cmd == nullptr)
        return -12;
    kesp_event *event = command_event(KESP_EVENT_RTSCAN, type, cmd);
    if (event == nullptr)
        return -1;
    send_kesp_event_sync(event);
    kesp_event_ods_cmd_result *reply = nullptr;
    int rc = command_reply(event, &reply);
    kesp_event_release(event);
    if (rc != 0)
        KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_sync(%s) failed: %d", name, rc);
    else
        KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_sync(%s) ok", name);
    return rc;
}

int pause_rtscan_ods(kesp_full_scan_ctx *, kesp_full_scan_task *task)
{
    return rtscan_command(task, KESP_EVENT_COMMON_PAUSE_ODS, "PAUSE_ODS");
}

int resume_rtscan_ods(kesp_full_scan_ctx *, kesp_full_scan_task *task)
{
    return rtscan_command(task, KESP_EVENT_COMMON_RESUME_ODS, "RESUME_ODS");
}

// One run step waits at most one second for the finished report, waking every 50 ms to look for a
// task stop request or a module stop. It answers done: 0 (go on) on a timeout or a stop, and 1
// once finished has run.
int epsec_ods_run(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task)
{
    epsec_ods_sync *sync = sync_of(task);
    const uint64_t deadline = kesp_clock_deadline_ns(KESP_CLOCK_NS_PER_SEC);
    pthread_mutex_lock(&sync->mutex);
    /* In slices, so that a stop (of the task or the module) ends the step well within
     * the module's share of the stop budget. */
    while (sync->done == 0 && full_scan_request(task) != FULL_SCAN_REQ_STOP && !full_scan_stopping(ctx)) {
        // Each slice is capped at the step's deadline; e.g. with 30 ms left, the wait ends at the
        // deadline rather than 50 ms later.
        uint64_t until = kesp_clock_mono_ns() + kRunSliceNs;
        if (until > deadline)
            until = deadline;
        // A timeout inside a slice only loops to recheck; a timeout at the deadline itself ends
        // the step, and any other wake rechecks done.
        if (kesp_clock_cond_wait_until(&sync->cond, &sync->mutex, until) == ETIMEDOUT && until == deadline)
            break;
    }
    int done = sync->done;
    pthread_mutex_unlock(&sync->mutex);
    return done;
}

// Sets done under the record's mutex and signals, so a run step that is waiting or about to wait
// sees it; done is never cleared, so every later step answers 1 at once.
int epsec_ods_finished(kesp_full_scan_ctx *, kesp_full_scan_task *task)
{
    epsec_ods_sync *sync = sync_of(task);
    pthread_mutex_lock(&sync->mutex);
    sync->done = 1;
    pthread_cond_signal(&sync->cond);
    pthread_mutex_unlock(&sync->mutex);
    return 0;
}

// Does nothing when data is null, as after a failed init or an earlier fini.
int epsec_ods_fini(kesp_full_scan_ctx *, kesp_full_scan_task *task)
{
    epsec_ods_sync *sync = sync_of(task);
    if (sync == nullptr)
        return 0;
    pthread_cond_destroy(&sync->cond);
    pthread_mutex_destroy(&sync->mutex);
    free(sync);
    task->data = nullptr;
    KESP_LOG(KESP_LOG_INFO, "%s() done", "epsec_ods_fini");
    return 0;
}

/* ---- local walk ---- */

struct full_scan_local_walk {
    // One open stream per level, with dirs[depth-1] the one being read; lengths[i] is how many
    // characters level i appended to path, so popping a level cuts path back exactly.
    DIR *dirs[FULL_SCAN_LOCAL_DEPTH];
    int32_t lengths[FULL_SCAN_LOCAL_DEPTH];
    int32_t depth;
    // The current level's directory with its trailing slash; an entry's full path is this plus the
    // entry's name.
    char path[FULL_SCAN_LOCAL_PATH]; /* ends in "/" */
    int32_t path_len;
};

full_scan_local_walk *walk_of(kesp_full_scan_task *task) { return static_cast<full_scan_local_walk *>(task->data); }

// which indexes counters: 0 files, 1 infections, 2 failures. The count is taken under the context
// lock, which guards every task field but request.
void count(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task, int which)
{
    pthread_mutex_lock(&ctx->lock);
    task->counters[which]++;
    pthread_mutex_unlock(&ctx->lock);
}

/* Opens path + name + "/" as the next level; the path is never cut. */
int local_scan_push_dir(full_scan_local_walk *walk, const char *name)
{
    // A full path or a full stack is refused before path is touched.
    if (walk->path_len >= FULL_SCAN_LOCAL_PATH || walk->depth >= FULL_SCAN_LOCAL_DEPTH)
        return -1;
    size_t room = FULL_SCAN_LOCAL_PATH - static_cast<size_t>(walk->path_len);
    int added = snprintf(walk->path + walk->path_len, room, "%s/", name);
    // Truncation shows as added >= room, and the partial append is undone by restoring the
    // terminator. E.g. path_len 1020 leaves room 4, and "abcd/" needs 5, so it is refused.
    if (added < 0 || static_cast<size_t>(added) >= room) {
        walk->path[walk->path_len] = '\0';
        return -1;
    }
    // O_NOFOLLOW refuses a symlink as the last component, and O_DIRECTORY refuses a non-directory,
    // even if the entry changed since its lstat.
    int fd = open(walk->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // On success fdopendir takes over fd; fd is closed here only when fdopendir fails.
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0)
            close(fd);
        walk->path[walk->path_len] = '\0';
        return -1;
    }
    walk->dirs[walk->depth] = dir;
    // Kept so the pop in local_scan_run can restore path_len to the parent's.
    walk->lengths[walk->depth] = added;
    walk->depth++;
    walk->path_len += added;
    return 0;
}

// Takes ownership of result: it is freed here if no event can be made, otherwise by payload_free
// with the asynchronous event to management.
void relay_scan_result(kesp_scan_result *result)
{
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        kesp_event_free_scan_result(result);
        KESP_LOG(KESP_LOG_CRIT, "kesp_event_alloc() failed");
        return;
    }
    event->target_module_id = KESP_EVENT_MGMT;
    event->source_module_id = KESP_EVENT_MANUALSCAN;
    event->event_type = KESP_EVENT_MGMT_SCAN_RESULT;
    event->payload = result;
    event->payload_size = sizeof(*result);
    event->payload_free = kesp_event_free_scan_result;
    send_kesp_event_async(event);
    kesp_event_release(event);
}

/* The scan result scan control answered, taken out of the event; none when the
 * answer is not one. */
kesp_scan_result *take_scan_result(kesp_event *event)
{
    // An answer counts as a scan result if its free function is the scan-result one, or if it has
    // none and its size matches kesp_scan_result; anything else stays with the event and goes with
    // its release.
    if (event->result == nullptr)
        return nullptr;
    bool typed = event->result_free == kesp_event_free_scan_result ||
                 (event->result_free == nullptr && event->result_size == sizeof(kesp_scan_result));
    if (!typed)
        return nullptr;
    kesp_scan_result *result = static_cast<kesp_scan_result *>(event->result);
    event->result = nullptr;
    event->result_size = 0;
    return result;
}

// Scans one file. Each failure before the engine call counts one failure and returns; the
// descriptor opened here is closed on every path, after the synchronous scan has finished reading
// it.
void send_scan_request(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task, const char *path)
{
    /* From "/" through root's links only, or read through a user's link (this plug-in
     * never acts on a file); the path as reached is the one scan control records. */
    char reached[FULL_SCAN_LOCAL_PATH + 1];
    int user_link = 0;
    int fd = scanfile_open_regular(path, SCANFILE_OPEN_READ_THROUGH, reached, sizeof(reached),
                                   &user_link);
    if (fd < 0) {
        count(ctx, task, 2);
        KESP_LOG(KESP_LOG_CRIT, "open(%s) failed: %d", path, -fd);
        return;
    }
    struct stat st;
    // Rechecked on the open descriptor, because the earlier lstat was on the path and the entry
    // may have changed since.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        count(ctx, task, 2);
        KESP_LOG(KESP_LOG_CRIT, "open(%s) failed: not a regular file", path);
        close(fd);
        return;
    }
    kesp_scan_request *request = kesp_event_new_scan_request();
    if (request == nullptr) {
        count(ctx, task, 2);
        KESP_LOG(KESP_LOG_CRIT, "allocate scan_request() failed");
        close(fd);
        return;
    }
    kesp_vm_id_copy(request->vm_id, task->vm_id);
    request->profile_type = static_cast<uint16_t>(task->profile_type);
    request->scan_origin = 1;
    request->event_type = 0;
    request->request_flag = 1;
    // reached, not path, becomes the target; the log lines below fall back to path only when the
    // result carries no target.
    request->target = strdup(reached);
    /* The plug-in and its file record in one block, freed plainly with the request. */
    struct LocalPlugin {
        KXIOPlugIn plugin;
        full_scan_local_file file;
    };
    LocalPlugin *block = static_cast<LocalPlugin *>(calloc(1, sizeof(LocalPlugin)));
    // Set before the checks, so the block goes with the request when kesp_event_free_scan_request
    // runs on the failure path.
    request->ioplugin = block != nullptr ? &block->plugin : nullptr;
    // The record is filled from the fstat just taken, so read_end is the size at open, and reads
    // stop there even if the file grows.
    if (request->target == nullptr || request->ioplugin == nullptr ||
        full_scan_local_file_init(&block->file, fd, &st) != 0) {
        kesp_event_free_scan_request(request);
        count(ctx, task, 2);
        KESP_LOG(KESP_LOG_CRIT, "initiate scan_request failed");
        close(fd);
        return;
    }
    *request->ioplugin = full_scan_local_ioplugin;
    request->ioplugin->priv = &block->file;
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        kesp_event_free_scan_request(request);
        count(ctx, task, 2);
        KESP_LOG(KESP_LOG_CRIT, "kesp_event_alloc() failed");
        close(fd);
        return;
    }
    event->target_module_id = KESP_EVENT_SCANENGINE;
    event->source_module_id = KESP_EVENT_MANUALSCAN;
    event->event_type = KESP_EVENT_COMMON_SCAN_SYNC;
    event->payload = request;
    event->payload_size = sizeof(*request);
    event->payload_free = kesp_event_free_scan_request;
    // Synchronous: the plug-in's reads on fd happen inside this call, which is why fd is closed
    // only after the event is released.
    send_kesp_event_sync(event);
    kesp_scan_result *result = take_scan_result(event);
    kesp_event_release(event);
    if (result != nullptr) {
        const char *target = result->target != nullptr ? result->target : path;
        // Only a virus counts an infection and moves the result on to management, with result
        // nulled so it is not freed twice; a failure counts one failure; 0 and any other code only
        // log.
        switch (result->scan_rc) {
        case KESP_SCAN_RC_VIRUS:
            count(ctx, task, 1);
            KESP_LOG(KESP_LOG_CRIT, "full_scan(%s) virus found: %d", target, result->scan_rc);
            relay_scan_result(result);
            result = nullptr;
            break;
        case KESP_SCAN_RC_FAILED:
            count(ctx, task, 2);
            KESP_LOG(KESP_LOG_CRIT, "full_scan(%s) failed: %d", target, result->scan_rc);
            break;
        case 0:
            KESP_LOG(KESP_LOG_CRIT, "full_scan(%s) unknown: %d", target, result->scan_rc);
            break;
        default:
            KESP_LOG(KESP_LOG_CRIT, "full_scan(%s) not found: %d", target, result->scan_rc);
            break;
        }
        kesp_event_free_scan_result(result);
    }
    close(fd);
}

// The zeroed walk starts at depth 0 with an empty path, so start's push builds the path from
// nothing.
int local_scan_init(kesp_full_scan_ctx *, kesp_full_scan_task *task)
{
    KESP_LOG(KESP_LOG_INFO, "local_scan_init()");
    task->data = calloc(1, sizeof(full_scan_local_walk));
    return task->data != nullptr ? 0 : -1;
}

int local_scan_start(kesp_full_scan_ctx *, kesp_full_scan_task *task)
{
    KESP_LOG(KESP_LOG_INFO, "local_scan_start()");
    // E.g. root "/tmp" becomes path "/tmp/", with path_len 5 and lengths[0] 5; failing to open the
    // root fails the start.
    return local_scan_push_dir(walk_of(task), full_scan_local_root);
}

// Reads one entry per call. At the end of a directory it pops the level and answers 1 only when
// the root itself is done, else 0. Entries whose full path does not fit 1024 bytes, or that cannot
// be lstat'ed, are skipped without a count.
int local_scan_run(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task)
{
    full_scan_local_walk *walk = walk_of(task);
    // Depth 0 means the root was already popped or a stop closed the walk, so the task ends.
    if (walk->depth < 1)
        return -1;
    DIR *dir = walk->dirs[walk->depth - 1];
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (entry == nullptr) {
        closedir(dir);
        walk->depth--;
        walk->dirs[walk->depth] = nullptr;
        // E.g. "/tmp/a/" (7) minus the 2 that "a/" added gives "/tmp/" (5).
        walk->path_len -= walk->lengths[walk->depth];
        walk->path[walk->path_len] = '\0';
        return walk->depth == 0 ? 1 : 0;
    }
    char full[FULL_SCAN_LOCAL_PATH];
    int n = snprintf(full, sizeof(full), "%s%s", walk->path, entry->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(full))
        return 0;
    struct stat st;
    if (lstat(full, &st) != 0)
        return 0;
    if (S_ISDIR(st.st_mode)) {
        // lstat reports "." and ".." as directories; pushing them would revisit the same tree.
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            return 0;
        // A directory found at the depth limit answers -1, which ends the whole task.
        if (walk->depth >= FULL_SCAN_LOCAL_DEPTH)
            return -1;
        // A directory that cannot be opened is logged and skipped, and the walk goes on at the
        // same level.
        if (local_scan_push_dir(walk, entry->d_name) != 0)
            KESP_LOG(KESP_LOG_INFO, "local_scan_run() opendir(%s) failed", full);
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        KESP_LOG(KESP_LOG_INFO, "local_scan_run() file: %s", full);
        // Counted as a file before the scan, so a file whose scan then fails adds to both files
        // and failures.
        count(ctx, task, 0);
        send_scan_request(ctx, task, full);
    }
    // Links, devices and other non-regular entries are neither counted nor scanned.
    return 0;
}

// The walk advances only when run is called, so pausing keeps no state here.
int local_scan_pause(kesp_full_scan_ctx *, kesp_full_scan_task *)
{
    KESP_LOG(KESP_LOG_INFO, "local_scan_pause()");
    return 0;
}

int local_scan_resume(kesp_full_scan_ctx *, kesp_full_scan_task *)
{
    KESP_LOG(KESP_LOG_INFO, "local_scan_resume()");
    return 0;
}

// The local walk has no report to wait for; a finished call sets the task's stop request instead.
int local_scan_finished(kesp_full_scan_ctx *, kesp_full_scan_task *task)
{
    KESP_LOG(KESP_LOG_INFO, "local_scan_finished()");
    full_scan_set_request(task, FULL_SCAN_REQ_STOP);
    return 0;
}

// Closes every open level, deepest first, and empties path; run then answers -1 at depth 0, and a
// second stop finds nothing to close.
int local_scan_stop(kesp_full_scan_ctx *, kesp_full_scan_task *task)
{
    KESP_LOG(KESP_LOG_INFO, "local_scan_stop()");
    full_scan_local_walk *walk = walk_of(task);
    if (walk == nullptr)
        return 0;
    while (walk->depth > 0) {
        walk->depth--;
        closedir(walk->dirs[walk->depth]);
        walk->dirs[walk->depth] = nullptr;
    }
    walk->path_len = 0;
    walk->path[0] = '\0';
    return 0;
}

int local_scan_fini(kesp_full_scan_ctx *ctx, kesp_full_scan_task *task)
{
    KESP_LOG(KESP_LOG_INFO, "local_scan_fini()");
    full_scan_local_walk *walk = walk_of(task);
    if (walk != nullptr && walk->depth > 0) /* a task freed without its stop */
        local_scan_stop(ctx, task);
    free(walk);
    task->data = nullptr;
    return 0;
}

/* ---- local io-plugin: the private value is a full_scan_local_file ---- */

full_scan_local_file *file_of(void *priv) { return static_cast<full_scan_local_file *>(priv); }
int fd_of(void *priv) { return file_of(priv)->fd; }

// Uses a fresh fstat rather than read_end, so it reports the file's current size.
int full_scan_local_getsize(void *priv, int32_t *size)
{
    struct stat st;
    if (fstat(fd_of(priv), &st) != 0) {
        KESP_LOG(KESP_LOG_CRIT, "fstat(%ld) = %d\n", static_cast<long>(fd_of(priv)), errno);
        return -1;
    }
    /* The slot's size is signed 32-bit: a larger file is a failure, never a wrapped size. */
    if (st.st_size > INT32_MAX) {
        KESP_LOG(KESP_LOG_CRIT, "fstat(%ld): size %jd does not fit the 32-bit size\n",
                 static_cast<long>(fd_of(priv)), static_cast<intmax_t>(st.st_size));
        return -1;
    }
    if (size != nullptr)
        *size = static_cast<int32_t>(st.st_size);
    return 0;
}

// The 32-bit limit applies only when the caller asks for the new position; without new_position
// any off_t result is kept.
int full_scan_local_seek(void *priv, int64_t offset, int32_t *new_position, int whence)
{
    full_scan_local_file *file = file_of(priv);
    int fd = file->fd;
    /* A position the caller's 32 bits cannot hold fails and leaves the position. */
    off_t before = -1;
    if (new_position != nullptr && whence == SEEK_SET && offset > INT32_MAX)
        return -1;
    // The position before the move, kept so that a result beyond 32 bits can be undone; the
    // tracked read_at saves an lseek when known. SEEK_SET needs none, since a large absolute
    // offset was already refused.
    if (new_position != nullptr && whence != SEEK_SET)
        before = file->read_at_known ? static_cast<off_t>(file->read_at) : lseek(fd, 0, SEEK_CUR);
    off_t pos = lseek(fd, static_cast<off_t>(offset), whence);
    if (pos < 0) {
        KESP_LOG(KESP_LOG_CRIT, "lseek() = %d\n", errno);
        return -1;
    }
    if (new_position != nullptr) {
        if (pos > INT32_MAX) {
            // back is the restore's result, or -1 when no earlier position was taken, and it goes
            // to scanfile_read_moved as the descriptor's position.
            off_t back = before >= 0 ? lseek(fd, before, SEEK_SET) : -1;
            scanfile_read_moved(&file->read_at, &file->read_at_known, back);
            return -1;
        }
        *new_position = static_cast<int32_t>(pos);
    }
    // Keeps read_at in step with the descriptor after each successful seek.
    scanfile_read_moved(&file->read_at, &file->read_at_known, pos);
    return 0;
}

int full_scan_local_read(void *priv, char *buffer, uint32_t length, uint32_t *count_out)
{
    /* A file that grows while it is scanned is read no further than it was at open. */
    full_scan_local_file *file = file_of(priv);
    ssize_t n = scanfile_read_kept(file->fd, buffer, length, file->read_end, &file->read_at,
                                   &file->read_at_known);
    if (n < 0) {
        KESP_LOG(KESP_LOG_CRIT, "read() = %d\n", errno);
        return -1;
    }
    if (count_out != nullptr)
        *count_out = static_cast<uint32_t>(n);
    return 0;
}

int full_scan_local_write(void *priv, char *buffer, uint32_t length, uint32_t *count_out)
{
    // Writes at the descriptor's current position; scanfile_read_wrote then gets the byte count to
    // update read_end and the tracked position.
    ssize_t n = write(fd_of(priv), buffer, length);
    if (n < 0) {
        KESP_LOG(KESP_LOG_CRIT, "write() = %d\n", errno);
        return -1;
    }
    full_scan_local_file *file = file_of(priv);
    scanfile_read_wrote(file->fd, &file->read_end, &file->read_at, &file->read_at_known,
                        static_cast<size_t>(n));
    if (count_out != nullptr)
        *count_out = static_cast<uint32_t>(n);
    return 0;
}

int full_scan_local_setsize(void *priv, int32_t size)
{
    // A negative size is refused before ftruncate; a successful truncate moves read_end to the new
    // size, so later reads stop there.
    if (size < 0 || ftruncate(fd_of(priv), static_cast<off_t>(size)) != 0) {
        KESP_LOG(KESP_LOG_CRIT, "ftruncate() = %d\n", errno);
        return -1;
    }
    file_of(priv)->read_end = static_cast<uint64_t>(size);
    return 0;
}

/* The walk's files are opened read-only: neither a clean nor a delete can be done, and
 * saying otherwise would make scan control report an action that did not happen. */
int full_scan_local_replace(void *, void *) { return -1; }

/* Only the state record (kind 0x2000): the device, inode and change time of the file the
 * walk has open key the metadata inventory's cached hashes. Other kinds fail as before. */
int full_scan_local_getattr_ex(void *priv, unsigned long kinds, void *buffer, int32_t *size)
{
    // Served only for a state-record request whose buffer holds at least one record; on success
    // *size becomes the bytes written.
    if (kinds != KESP_FILE_ATTR_STATE || buffer == nullptr || size == nullptr ||
        *size < static_cast<int32_t>(sizeof(kesp_file_attr_state)))
        return -1;
    struct stat st;
    if (fstat(fd_of(priv), &st) != 0) {
        KESP_LOG(KESP_LOG_CRIT, "fstat(%ld) = %d\n", static_cast<long>(fd_of(priv)), errno);
        return -1;
    }
    kesp_file_attr_state r;
    kesp_file_attr_state_fill(&r, &st);
    memcpy(buffer, &r, sizeof(r));
    *size = static_cast<int32_t>(sizeof(r));
    return 0;
}

}  // namespace

// With opened, the size comes from the caller's stat, a negative size clamps to 0, and the
// position is known to be 0. Without it, scanfile_read_end takes the size from fd and the position
// stays marked unknown.
int full_scan_local_file_init(full_scan_local_file *file, int fd, const struct stat *opened)
{
    if (file == nullptr)
        return -1;
    file->fd = fd;
    file->read_end = 0;
    file->read_at = 0;
    file->read_at_known = 0;
    if (opened == nullptr)
        return scanfile_read_end(fd, &file->read_end);
    file->read_end = opened->st_size > 0 ? static_cast<uint64_t>(opened->st_size) : 0;
    file->read_at_known = 1; /* just opened: at its start */
    return 0;
}

// Scan types 3 to 6 each have their own provider; every other type, 2 included, goes to the scan
// engine module.
uint32_t full_scan_provider_module(uint32_t scan_type)
{
    switch (scan_type) {
    case 3: return KESP_EVENT_ODS_TYPE3;
    case 4: return KESP_EVENT_RECOMMENDATION;
    case 5: return KESP_EVENT_AC;
    case 6: return KESP_EVENT_IM;
    default: return KESP_EVENT_SCANENGINE;
    }
}

// The filter pointer is stored as given; in this file it is non-null only for the START_ODS sent
// to the on-demand module.
kesp_event_ods_cmd *make_ods_cmd(const kesp_full_scan_task *task, uint32_t profile_type, uint32_t scan_type,
                                 kesp_rtscan_filter *filter)
{
    kesp_event_ods_cmd *cmd = kesp_event_new_ods_cmd();
    if (cmd == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "malloc(get_rtscan_filter) failed");
        return nullptr;
    }
    kesp_vm_id_copy(cmd->vm_id, task->vm_id);
    cmd->profile_type = profile_type;
    cmd->scan_type = scan_type;
    cmd->filter = filter;
    return cmd;
}

extern "C" {

// Positional, in kesp_full_scan_op's order: init, start, stop, pause, resume, run, finished, fini;
// swapping two entries would call the wrong step.
const kesp_full_scan_op kesp_full_scan_local_op = {
    local_scan_init,   local_scan_start, local_scan_stop,     local_scan_pause,
    local_scan_resume, local_scan_run,   local_scan_finished, local_scan_fini,
};

// Here pause and resume are the on-demand-only commands, and stop is the two-module
// epsec_ods_stop.
const kesp_full_scan_op kesp_full_scan_epsec_op = {
    epsec_ods_init,    epsec_ods_start, epsec_ods_stop,     pause_rtscan_ods,
    resume_rtscan_ods, epsec_ods_run,   epsec_ods_finished, epsec_ods_fini,
};

// Positional table copied into each scan request, whose copy then gets priv set to its file
// record; the null slots are operations the walk does not offer.
const KXIOPlugIn full_scan_local_ioplugin = {
    KX_IOPLUGIN_ENGINE_SIZE,
    0,
    nullptr,
    full_scan_local_getsize,
    full_scan_local_seek,
    full_scan_local_read,
    full_scan_local_write,
    full_scan_local_setsize,
    full_scan_local_replace,
    nullptr,
    full_scan_local_getattr_ex,
    nullptr,
    nullptr,
};

}  // extern "C"
