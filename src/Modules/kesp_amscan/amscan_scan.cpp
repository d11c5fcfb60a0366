/* The hand-off to scan control: the module's own verdicts, the immediate and the
 * deferred road of a file event, and the synchronous manual scan of a list of paths. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "amscan_core.h"
#include "amscan_deferred.h"
#include "amscan_ioplugin.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"

namespace {

bool IsDeferrable(uint32_t type)
{
    return type == KESP_EVENT_DISPATCHER_FILE_CLOSE_POST || type == KESP_EVENT_DISPATCHER_FILE_0 ||
           type == KESP_EVENT_DISPATCHER_FILE_3 || type == KESP_EVENT_DISPATCHER_FILE_1C1;
}

/* Clears what a scan event borrowed from the incoming event. */
void Detach(kesp_event *scan)
{
    scan->payload = nullptr;
    scan->payload_size = 0;
    scan->payload_free = nullptr;
    scan->result = nullptr;
    scan->result_size = 0;
    scan->result_free = nullptr;
}

/* Asks the on-demand scan module for a private copy of request; none when it gives
 * none (or something that is not a request). */
kesp_scan_request *DuplicateRequest(kesp_scan_request *request)
{
    kesp_event *dup = kesp_event_alloc(0);
    if (dup == nullptr)
        return nullptr;
    dup->target_module_id = KESP_EVENT_RTSCAN;
    dup->source_module_id = KESP_EVENT_AMSCAN;
    dup->event_type = KESP_EVENT_RTSCAN_DUP_SCAN_REQUEST;
    dup->payload = request; /* lent */
    dup->payload_size = sizeof(kesp_scan_request);
    dup->payload_free = kesp_event_free_scan_request;
    send_kesp_event_sync(dup);
    void *result = dup->result;
    uint64_t result_size = dup->result_size;
    kesp_free_func result_free = dup->result_free;
    dup->payload = nullptr;
    dup->payload_free = nullptr;
    dup->result = nullptr;
    dup->result_free = nullptr;
    kesp_event_release(dup);
    if (result != nullptr && result_size != 0 && result_size < sizeof(kesp_scan_request)) {
        /* not a request: give it back to its own free */
        if (result_free != nullptr)
            result_free(result);
        else
            free(result);
        return nullptr;
    }
    return static_cast<kesp_scan_request *>(result);
}

}  // namespace

void AmscanCore::SetAction(kesp_event *event, uint32_t action)
{
    EventDispatchResult *result =
        event != nullptr ? static_cast<EventDispatchResult *>(event->result) : nullptr;
    if (result == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] SetAction to a NULL recv_data");
        return;
    }
    if (!IsValidEventDispatchResult(result, KESP_DISPATCH_RESULT_TYPE_SCAN)) {
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN]  SetAction to an invalid event dispatch result");
        return;
    }
    __atomic_store_n(&result->action, action, __ATOMIC_RELAXED);
}

int AmscanCore::DoScan(kesp_event *event, kesp_scan_request *request)
{
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Get AM scan request");
    kesp_event *scan = kesp_event_alloc(0);
    if (scan == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Failed to allocate scan event");
        SetAction(event, KESP_DISPATCH_ACTION_ALLOW_NO_CACHE);
        return -1;
    }
    scan->target_module_id = KESP_EVENT_SCANENGINE;
    scan->event_type = KESP_EVENT_SCANENGINE_SCAN_REQUEST;
    scan->source_module_id = 0;
    scan->payload = request;
    scan->payload_size = sizeof(kesp_scan_request);
    scan->payload_free = kesp_event_free_scan_request;
    scan->result = event->result;
    scan->result_size = event->result_size;
    scan->result_free = event->result_free;

    /* Held for the whole hand-off: a configuration that removes the queue meanwhile
     * destroys it after this call. */
    std::shared_ptr<DeferredScan> queue;
    if (IsDeferrable(event->event_type))
        queue = Deferred();
    if (!queue || !queue->IsEnable()) {
        send_kesp_event_sync(scan);
        UpdateScanCacheByEvent(scan, request);
        Detach(scan);
        kesp_event_release(scan);
        return 0;
    }

    SetAction(event, KESP_DISPATCH_ACTION_ALLOW_NO_CACHE);
    Detach(scan);
    kesp_scan_request *copy = DuplicateRequest(request);
    if (copy == nullptr) {
        kesp_event_release(scan);
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Failed to allocate duplicated scan request data");
        return 0;
    }
    copy->option |= AMSCAN_OPT_DEFERRED_DUP;
    scan->payload = copy;
    scan->payload_size = sizeof(kesp_scan_request);
    scan->payload_free = kesp_event_free_scan_request;
    scan->result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_SCAN);
    scan->result_size = sizeof(EventDispatchResult);
    scan->result_free = EventDispatchResultFree;
    int rc = scan->result != nullptr ? queue->Enqueue(scan) : -1;
    switch (rc) {
    case 0:
        KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] enqueued: %s",
                 request->target != nullptr ? request->target : "");
        return 0;
    case -1:
        KESP_LOG(KESP_LOG_NOTICE, "[AMSCAN] out of memory, drop a new event");
        break;
    case -2:
        KESP_LOG(KESP_LOG_INFO, "[AMSCAN] drop duplicated events");
        break;
    case -3:
        KESP_LOG(KESP_LOG_NOTICE, "[AMSCAN] deferred queue is full, drop a new event");
        break;
    default:
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Unknown error while pushing in deferred scan queue");
        break;
    }
    kesp_event_release(scan);
    return 0;
}

/* ---------------------------------------------------------------- synchronous manual scan */

namespace {

/* Quarantine, clean, delete: second actions that stand for the failed first. */
bool RemovesThreat(uint32_t action) { return action == 2 || action == 3 || action == 4; }

}  // namespace

void AmscanSyncOutcome(const kesp_scan_result *result, uint32_t *action, int32_t *error)
{
    /* Scan control takes actions only on a detection or an unscannable file; any other
     * status left the file as it was, and the status itself is what is reported. */
    if (result->scan_rc != KESP_SCAN_RC_VIRUS && result->scan_rc != AMSCAN_SYNC_STATUS_UNSCANNABLE) {
        *action = AMSCAN_SYNC_ACTION_NONE;
        /* an undecided status is a scan that did not finish */
        *error = result->scan_rc != 0 ? result->scan_rc : KESP_SCAN_RC_FAILED;
        return;
    }
    const uint32_t first = result->first_action;
    const uint32_t second = result->second_action;
    if (result->first_action_result == 0) {
        *action = first;
        *error = 0;
    } else if (RemovesThreat(second) && result->second_action_result == 0) {
        *action = second;
        *error = 0;
    } else {
        /* The configured action failed and nothing was done to the file in its place (a
         * pass, a denied access or no second action): report that one's failure. */
        *action = first;
        *error = result->first_action_result;
    }
    /* An unscannable file passed as it was: the status is what there is to report. */
    if (result->scan_rc == AMSCAN_SYNC_STATUS_UNSCANNABLE && *error == 0 && !RemovesThreat(*action) &&
        *action != 0)
        *error = AMSCAN_SYNC_STATUS_UNSCANNABLE;
}

namespace {

/* Payload of the configuration query to scan control: VM id and profile type. */
struct VmProfileQuery {
    char vm_id[KESP_VM_ID_SIZE];
    int32_t profile_type;
    int32_t reserved;
};
static_assert(sizeof(VmProfileQuery) == 56, "query payload");

const int32_t kProfileManual = 2;

/* A copy of the VM's manual-scan configuration from scan control, or none. */
kesp_am_config *GetDupMsConfig(const char *vm_id)
{
    VmProfileQuery *query = static_cast<VmProfileQuery *>(calloc(1, sizeof(VmProfileQuery)));
    kesp_event *event = query != nullptr ? kesp_event_alloc(0) : nullptr;
    if (event == nullptr) {
        free(query);
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] kesp_event_alloc() failed");
        return nullptr;
    }
    kesp_vm_id_copy(query->vm_id, vm_id);
    query->profile_type = kProfileManual;
    event->target_module_id = KESP_EVENT_SCANENGINE;
    event->source_module_id = KESP_EVENT_AMSCAN;
    event->event_type = KESP_EVENT_SCANENGINE_GET_DUP_MS_CONFIG;
    event->payload = query;
    event->payload_size = sizeof(VmProfileQuery);
    event->payload_free = free;
    int rc = send_kesp_event_sync(event);
    kesp_am_config *config = nullptr;
    if (rc != 0) {
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] send_kesp_event_sync(GET_DUP_MS_CONFIG) failed: %d", rc);
    } else if (event->result != nullptr &&
               (event->result_size == 0 || event->result_size >= sizeof(kesp_am_config))) {
        config = static_cast<kesp_am_config *>(event->result);
        event->result = nullptr;
        event->result_free = nullptr;
    }
    kesp_event_release(event);
    return config;
}

/* Sets every first action of config to the custom action (255: none). */
void ApplyCustomAction(kesp_am_config *config, int action)
{
    if (action == KESP_ODS_SYNC_ACTION_NONE) {
        KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] custom_action is %d, don't use custom action", action);
        return;
    }
    if (config == nullptr)
        return;
    config->action_1st = static_cast<int16_t>(action);
    for (uint8_t &a : config->type_action_1st)
        a = static_cast<uint8_t>(action);
    for (uint8_t &a : config->brenic_level_action_1st)
        a = static_cast<uint8_t>(action);
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] set custom_action to %d", action);
}

char *DupText(const char *text) { return text != nullptr ? strdup(text) : nullptr; }

/* Appends a node to the response's list; false without memory. */
bool AppendNode(const char *path, const char *virus_name, int32_t major_type, uint32_t action,
                int32_t error_code, const char *quarantine_id, kesp_ods_sync_infected_file ***tail)
{
    kesp_ods_sync_infected_file *node = kesp_event_new_ods_sync_infected_file();
    if (node == nullptr)
        return false;
    node->path = DupText(path);
    node->virus_name = DupText(virus_name);
    node->major_type = static_cast<uint32_t>(major_type);
    node->action = action;
    node->error_code = static_cast<uint32_t>(error_code);
    node->quarantine_id = DupText(quarantine_id);
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] convert new am event (%s/%s/%d/%d)", path != nullptr ? path : "",
             virus_name != nullptr ? virus_name : "", major_type, static_cast<int>(action));
    **tail = node;
    *tail = &node->next;
    return true;
}

/* The first detection's name, for a status that carries a pseudo detection. */
const char *FirstName(const kesp_scan_result *result, char name[KESP_VIRUS_NAME_SIZE])
{
    name[0] = '\0';
    if (result->virus_first == nullptr)
        return nullptr;
    memcpy(name, result->virus_first->virus_name, KESP_VIRUS_NAME_SIZE);
    name[KESP_VIRUS_NAME_SIZE - 1] = '\0';
    return name;
}

/* Appends what scan control reported for one path; true when it found a virus. */
bool ConvertResult(const kesp_scan_result *result, const char *path,
                   kesp_ods_sync_infected_file ***tail)
{
    if (result->scan_rc == AMSCAN_SYNC_STATUS_CLEAN)
        return false;
    uint32_t action = 0;
    int32_t error = 0;
    AmscanSyncOutcome(result, &action, &error);
    /* The copy is named only when the action that stands succeeded. */
    const char *qtn = error == 0 ? result->quarantine_info : nullptr;
    if (result->scan_rc != KESP_SCAN_RC_VIRUS) {
        char name[KESP_VIRUS_NAME_SIZE];
        AppendNode(path, FirstName(result, name), 0, action, error, qtn, tail);
        return false;
    }
    bool reported = false;
    for (const kesp_scan_virus_info *v = result->virus_first; v != nullptr; v = v->next) {
        char name[KESP_VIRUS_NAME_SIZE];
        memcpy(name, v->virus_name, sizeof(name));
        name[sizeof(name) - 1] = '\0';
        if (strncmp(name, KESP_VIRUS_NAME_UNREPORTED_PREFIX,
                    strlen(KESP_VIRUS_NAME_UNREPORTED_PREFIX)) == 0)
            continue;
        if (!AppendNode(path, name, v->malware_type, action, error, qtn, tail))
            break;
        reported = true;
    }
    return reported;
}

/* Scans one path through scan control: the result, or none with *error set (a negative
 * error number when the path could not be opened, AMSCAN_SYNC_STATUS_FAILED when scan
 * control gave no result). */
kesp_scan_result *ScanPath(const char *path, const char *vm_id, kesp_am_config *config, int32_t *error)
{
    *error = KESP_SCAN_RC_FAILED;
    /* The path as reached (root's links resolved) is the one recorded and acted on; a
     * file read through a user's link is scanned but never acted on. */
    char *reached = nullptr;
    int no_act = 0;
    int fd = AmscanOpenScanFile(path, &reached, &no_act);
    if (fd < 0) {
        KESP_LOG(KESP_LOG_NOTICE, "[AMSCAN] sync scan: %s not scanned: %s(%d)", path, strerror(-fd), fd);
        *error = fd;
        return nullptr;
    }
    kesp_scan_request *request = kesp_event_new_scan_request();
    if (request == nullptr) {
        free(reached);
        close(fd);
        return nullptr;
    }
    kesp_vm_id_copy(request->vm_id, vm_id);
    request->profile_type = KESP_SCAN_TASK_PROFILE_MANUAL;
    request->scan_origin = 1;
    request->request_flag = 1;
    request->target = reached; /* the request owns it now */
    request->am_config = config; /* stays ours */
    request->ioplugin = CreateAmscanIOPlugin(reached, nullptr, 0, 0, fd, nullptr); /* takes fd */
    if (request->ioplugin != nullptr)
        static_cast<AmscanIOPluginData *>(request->ioplugin->priv)->no_act = no_act;
    if (request->target == nullptr || request->ioplugin == nullptr) {
        KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Fail to create ioplugin for %s(%s)", path, "");
        kesp_event_free_scan_request(request);
        return nullptr;
    }
    int32_t size = 0;
    if (request->ioplugin->cf_GetSize != nullptr &&
        request->ioplugin->cf_GetSize(request->ioplugin->priv, &size) == 0 && size >= 0)
        request->target_size = static_cast<uint64_t>(size);
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        kesp_event_free_scan_request(request);
        return nullptr;
    }
    event->target_module_id = KESP_EVENT_SCANENGINE;
    event->source_module_id = KESP_EVENT_AMSCAN;
    event->event_type = KESP_EVENT_COMMON_SCAN_SYNC;
    event->payload = request;
    event->payload_size = sizeof(kesp_scan_request);
    event->payload_free = kesp_event_free_scan_request;
    send_kesp_event_sync(event);
    kesp_scan_result *result = nullptr;
    if (event->result != nullptr &&
        (event->result_size == 0 || event->result_size >= sizeof(kesp_scan_result)) &&
        (event->result_free == nullptr || event->result_free == kesp_event_free_scan_result)) {
        result = static_cast<kesp_scan_result *>(event->result);
        event->result = nullptr;
        event->result_free = nullptr;
    } else {
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] sync scan: scan control gave no result for %s", path);
    }
    kesp_event_release(event);
    return result;
}

}  // namespace

/* One path of a synchronous scan in the hands of its own thread. The caller and the
 * thread each hold a reference; each counts itself down last, under the lock, and the
 * last one out frees the job, so a result that comes after a stop gave up on it is
 * freed by the thread and touches nothing of the module's context. */
struct AmscanSyncJob {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    int refs = 2;
    bool done = false;      /* the thread has left the engine */
    bool abandoned = false; /* a stop gave up: the caller leaves without the result */
    std::string path;
    char vm_id[KESP_VM_ID_SIZE] = {};
    kesp_am_config *config = nullptr; /* the job's own copy */
    kesp_scan_result *result = nullptr;
    int32_t error = KESP_SCAN_RC_FAILED;
};

namespace {

void FreeSyncJob(AmscanSyncJob *job)
{
    kesp_event_free_scan_result(job->result);
    kesp_event_free_am_config(job->config);
    pthread_cond_destroy(&job->cond);
    pthread_mutex_destroy(&job->mutex);
    delete job;
}

/* With job->mutex held: counts one holder out; true for the last one. */
bool ReleaseSyncJob(AmscanSyncJob *job) { return --job->refs == 0; }

void *RunSyncJob(void *arg)
{
    AmscanSyncJob *job = static_cast<AmscanSyncJob *>(arg);
    int32_t error = KESP_SCAN_RC_FAILED;
    kesp_scan_result *result = ScanPath(job->path.c_str(), job->vm_id, job->config, &error);
    pthread_mutex_lock(&job->mutex);
    job->result = result;
    job->error = error;
    job->done = true;
    pthread_cond_broadcast(&job->cond);
    const bool last = ReleaseSyncJob(job);
    pthread_mutex_unlock(&job->mutex);
    if (last)
        FreeSyncJob(job);
    return nullptr;
}

} // namespace

kesp_scan_result *AmscanCore::ScanPathUntilStop(const char *path, const char *vm_id,
                                                kesp_am_config *config, int32_t *error)
{
    *error = AMSCAN_SYNC_ERROR_STOPPED;
    AmscanSyncJob *job = new (std::nothrow) AmscanSyncJob();
    if (job == nullptr || kesp_clock_cond_init(&job->cond) != 0) {
        delete job;
        *error = KESP_SCAN_RC_FAILED;
        return nullptr;
    }
    job->path = path;
    kesp_vm_id_copy(job->vm_id, vm_id);
    job->config = config != nullptr ? kesp_am_config_copy(config) : nullptr;
    if (config != nullptr && job->config == nullptr) {
        job->refs = 1;
        FreeSyncJob(job);
        *error = KESP_SCAN_RC_FAILED;
        return nullptr;
    }
    pthread_mutex_lock(&sync_mutex);
    const bool stopping = sync_stopping;
    if (!stopping)
        sync_jobs.push_back(job);
    pthread_mutex_unlock(&sync_mutex);
    if (stopping) {
        KESP_LOG(KESP_LOG_NOTICE, "[AMSCAN] sync scan: %s not scanned: the module is stopping", path);
        FreeSyncJob(job);
        return nullptr;
    }
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, RunSyncJob, job);
    if (rc == 0) {
        pthread_mutex_lock(&job->mutex);
        while (!job->done && !job->abandoned)
            pthread_cond_wait(&job->cond, &job->mutex);
        pthread_mutex_unlock(&job->mutex);
    }
    /* Out of the list before the caller's count-down: a stop walks the list. */
    pthread_mutex_lock(&sync_mutex);
    for (auto it = sync_jobs.begin(); it != sync_jobs.end(); ++it) {
        if (*it == job) {
            sync_jobs.erase(it);
            break;
        }
    }
    pthread_mutex_unlock(&sync_mutex);
    if (rc != 0) {
        /* No thread: the scan runs here, as it did before stops could cut it. */
        KESP_LOG(KESP_LOG_WARNING, "[AMSCAN] sync scan: no thread for %s (%d), scanned by the caller",
                 path, rc);
        job->refs = 1;
        FreeSyncJob(job);
        return ScanPath(path, vm_id, config, error);
    }
    kesp_scan_result *result = nullptr;
    pthread_mutex_lock(&job->mutex);
    const bool done = job->done;
    if (done) {
        result = job->result;
        job->result = nullptr;
        *error = job->error;
    }
    const bool last = ReleaseSyncJob(job);
    pthread_mutex_unlock(&job->mutex);
    if (done) {
        /* The thread has left the engine; it ends without touching the job again. */
        pthread_join(thread, nullptr);
    } else {
        pthread_detach(thread);
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] sync scan: %s not scanned: the module stopped while the "
                 "engine still held it", path);
    }
    if (last)
        FreeSyncJob(job);
    return result;
}

void AmscanCore::AbandonSyncJobs()
{
    for (AmscanSyncJob *job : sync_jobs) {
        pthread_mutex_lock(&job->mutex);
        job->abandoned = true;
        pthread_cond_broadcast(&job->cond);
        pthread_mutex_unlock(&job->mutex);
    }
}

void AmscanCore::SyncWorkerEnter()
{
    pthread_mutex_lock(&sync_mutex);
    sync_workers++;
    pthread_mutex_unlock(&sync_mutex);
}

void AmscanCore::SyncWorkerLeave()
{
    pthread_mutex_lock(&sync_mutex);
    sync_workers--;
    pthread_cond_broadcast(&sync_cond);
    pthread_mutex_unlock(&sync_mutex);
}

int AmscanCore::HandleSyncScan(kesp_event *event)
{
    if (event->result != nullptr) {
        /* the result record is the sender's: never replaced */
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Sync scan event already carries a result");
        return 0;
    }
    SyncWorkerEnter();
    kesp_convert_ods_sync_result *answer = kesp_event_new_convert_ods_sync_result();
    kesp_ods_sync_response *response = answer != nullptr ? kesp_event_new_ods_sync_response()
                                                         : nullptr;
    if (response == nullptr) {
        kesp_event_free_convert_ods_sync_result(answer);
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Failed to allocate sync scan result");
        SyncWorkerLeave();
        return 0;
    }
    answer->response = response;
    /* The answer takes the request over. */
    kesp_ods_sync_request *request = nullptr;
    if (event->payload != nullptr &&
        (event->payload_size == 0 || event->payload_size >= sizeof(kesp_ods_sync_request)) &&
        (event->payload_free == nullptr || event->payload_free == kesp_event_free_ods_sync_request)) {
        request = static_cast<kesp_ods_sync_request *>(event->payload);
        event->payload = nullptr;
        event->payload_free = nullptr;
        event->payload_size = 0;
    }
    answer->request = request;
    if (request == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Sync scan without request");
        answer->rc = -1;
    } else {
        /* The VM the request names, else the one of the last VM configuration. */
        char vm_id[KESP_VM_ID_SIZE] = KESP_NO_VM_ID;
        if (request->vm_id[0] != '\0') {
            kesp_vm_id_copy(vm_id, request->vm_id);
        } else {
            ScopeLock lock(&core_lock);
            if (rtscan_config != nullptr) {
                memcpy(vm_id, rtscan_config->vm_id, KESP_VM_ID_SIZE);
                vm_id[KESP_VM_ID_SIZE - 1] = '\0';
            }
        }
        kesp_am_config *config = GetDupMsConfig(vm_id);
        ApplyCustomAction(config, request->action);
        /* Every path is answered: scanned, or listed with what kept it from the scan. A
         * path scan control gave no result or an undecided one for makes the whole answer
         * an error: the scan could not run. */
        kesp_ods_sync_infected_file **tail = &response->infected;
        const int32_t count = request->files != nullptr ? request->file_count : 0;
        int32_t unanswered = 0;
        for (int32_t i = 0; i < count; ++i) {
            const char *path = request->files[i];
            if (path == nullptr)
                continue;
            int32_t error = 0;
            kesp_scan_result *result = ScanPathUntilStop(path, vm_id, config, &error);
            if (result == nullptr) {
                if (error == KESP_SCAN_RC_FAILED)
                    unanswered++;
                AppendNode(path, nullptr, 0, AMSCAN_SYNC_ACTION_NONE, error, nullptr, &tail);
                continue;
            }
            /* An undecided result: scan control had no configuration to scan with. */
            if (result->scan_rc == 0)
                unanswered++;
            if (result->scanned != 0)
                response->numOfFileScanned++;
            if (ConvertResult(result, path, &tail))
                response->numOfFileInfected++;
            kesp_event_free_scan_result(result);
        }
        kesp_event_free_am_config(config);
        answer->rc = unanswered == 0 ? 0 : AMSCAN_SYNC_RC_NOT_SCANNED;
        if (unanswered != 0)
            KESP_LOG(KESP_LOG_ERR, "[AMSCAN] sync scan: %d of %d paths not scanned by scan control",
                     unanswered, count);
    }
    event->result = answer;
    event->result_size = sizeof(kesp_convert_ods_sync_result);
    event->result_free = kesp_event_free_convert_ods_sync_result;
    SyncWorkerLeave();
    return 0;
}
