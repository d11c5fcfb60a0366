/* The quarantine store: engine-encoded copies of detected and suspicious files, one
 * folder per VM ("../guests/<vm>/quarantined", relative to the daemon's working folder),
 * the space they use against the global configuration's limits, the one quarantine-full
 * notice, de-duplication of suspicious copies and the restore of host files.
 *
 * A quarantined file is removed only after its ".qtn" backup is complete and synced
 * (the file and the folder entry); every failure removes the temporary copy (and an
 * ".inf" written for it), so the folder holds only finished backups. Paths holding a VM
 * id are formed by kesp_vm_id_path: an id that could leave the guests folder is refused
 * before any file is made.
 *
 * qtn_info_lock guards the usage table and the global record; a recount holds it for the
 * whole folder walk. Encoding and copying run without it. */
#define SCANCTRL_LOG_SRC "quarantine"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "brenic/brenic.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "pardexcache/pardexcache.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

pthread_mutex_t qtn_info_lock = PTHREAD_MUTEX_INITIALIZER;

extern "C" {
KESP_API uint64_t dedup_cache_ttl = SCTRL_DEDUP_CACHE_TTL_DEFAULT;
}

namespace {

const char kGuests[] = "../guests";
const char kGuestsFlag[] = "../guests/qtn_flag";
const char kHostVm[] = SCTRL_QTN_HOST_VM;
constexpr size_t kQtnPathSize = 4096;
constexpr size_t kCopyChunk = 16384;
constexpr time_t kFlagSlack = 60;
constexpr uint64_t kForceTickNs = 10 * KESP_CLOCK_NS_PER_SEC;
/* Tries of mkstemp before a name with no backup beside it is found. */
constexpr int kNameTries = 16;

struct qtn_info {
    time_t last_check = 0;
    int32_t status = 0;
    int64_t usage_kb = 0;
};

/* Guarded by qtn_info_lock. */
std::map<std::string, qtn_info> g_usage;
qtn_info g_global;
int64_t g_max_file_size_b = 100000;
int64_t g_max_space_mb = 10;
int64_t g_max_guest_space_mb = 10;

struct Hold {
    Hold() { pthread_mutex_lock(&qtn_info_lock); }
    ~Hold() { pthread_mutex_unlock(&qtn_info_lock); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
};

void AddUsage(qtn_info *entry, int64_t kb)
{
    entry->usage_kb += kb;
    if (entry->usage_kb < 0)
        entry->usage_kb = 0;
    g_global.usage_kb += kb;
    if (g_global.usage_kb < 0)
        g_global.usage_kb = 0;
    time_t now = kesp_clock_wall_sec();
    entry->last_check = now;
    g_global.last_check = now;
}

/* The quarantine folder of vm (with a trailing "/" when slash is set): 0, or -95 for an
 * id that cannot be part of a path (logged by the path maker). */
int QuarantineFolder(char *out, size_t size, const char *vm_id, bool slash)
{
    return kesp_vm_id_path(out, size, "../guests/", vm_id, slash ? "/quarantined/" : "/quarantined") == 0
               ? 0
               : -95;
}

/* Recount of one VM's folder; caller holds the lock. */
void UpdateUsageLocked(const char *vm_id)
{
    char folder[kQtnPathSize];
    if (QuarantineFolder(folder, sizeof(folder), vm_id, false) != 0)
        return;
    qtn_info &entry = g_usage[vm_id];
    int64_t usage = 0;
    struct stat st;
    if (stat(folder, &st) != 0) {
        int err = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "get usage of %s failed: get stat failed: %s(%d)\n", folder,
                     strerror(err), err);
    } else if (!S_ISDIR(st.st_mode)) {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "get usage of %s failed: not a dir\n", folder);
    } else {
        DIR *dir = opendir(folder);
        if (dir == nullptr) {
            int err = errno;
            SCANCTRL_LOG(KESP_LOG_ERR, "get usage of %s failed: opendir failed: %s(%d)\n", folder,
                         strerror(err), err);
        } else {
            struct dirent *de;
            while ((de = readdir(dir)) != nullptr) {
                if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
                    continue;
                std::string path = std::string(folder) + "/" + de->d_name;
                struct stat fst;
                if (lstat(path.c_str(), &fst) != 0) {
                    int err = errno;
                    SCANCTRL_LOG(KESP_LOG_ERR,
                                 "get stat of %s failed: get stat failed: %s(%d)\n",
                                 path.c_str(), strerror(err), err);
                    continue;
                }
                if (!S_ISREG(fst.st_mode)) {
                    SCANCTRL_LOG(KESP_LOG_DEBUG, "%s is not a regular file\n", path.c_str());
                    continue;
                }
                usage += (int64_t)quarantine_usage_kb((uint64_t)fst.st_size);
            }
            closedir(dir);
            SCANCTRL_LOG(KESP_LOG_DEBUG, "check usage of %s at %lu kB\n", folder,
                         (unsigned long)usage);
        }
    }
    g_global.usage_kb += usage - entry.usage_kb;
    if (g_global.usage_kb < 0)
        g_global.usage_kb = 0;
    entry.usage_kb = usage;
    time_t now = kesp_clock_wall_sec();
    entry.last_check = now;
    g_global.last_check = now;
}

void CheckUsageLocked()
{
    DIR *dir = opendir(kGuests);
    if (dir == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "open ../guests dir failed\n");
        return;
    }
    struct dirent *de;
    while ((de = readdir(dir)) != nullptr) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        SCANCTRL_LOG(KESP_LOG_DEBUG, "find %s in the ../guests\n", de->d_name);
        UpdateUsageLocked(de->d_name);
    }
    closedir(dir);
}

/* 1 when the flag file is more than a minute newer than the last check. */
int IsUpdated(time_t last_check, const char *flag)
{
    struct stat st;
    if (stat(flag, &st) != 0) {
        if (errno != ENOENT)
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%s", "can't stat", flag);
        return 0;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, "check last upd %s = %ld vs %ld last check\n", flag,
                 (long)st.st_mtime, (long)last_check);
    return st.st_mtime > last_check + kFlagSlack ? 1 : 0;
}

int SendQtnFullEvent(const char *vm_id, uint64_t used_kb, uint64_t limit_mb, int64_t file_size)
{
    kesp_qtn_full_t *notice =
        kesp_event_new_qtn_full(vm_id, KESP_QTN_LIMIT_APPLIANCE, used_kb, limit_mb, file_size);
    if (notice == nullptr) {
        SCANCTRL_LOG(KESP_LOG_CRIT, "calloc(kesp_qtn_full_t) failed");
        return -1;
    }
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        kesp_event_free_qtn_full(notice);
        SCANCTRL_LOG(KESP_LOG_CRIT, "kesp_event_alloc() failed");
        return -1;
    }
    event->target_module_id = KESP_EVENT_MGMT;
    event->source_module_id = KESP_EVENT_SCANENGINE;
    event->event_type = KESP_EVENT_MGMT_QTN_FULL;
    event->payload = notice;
    event->payload_size = sizeof(*notice);
    event->payload_free = kesp_event_free_qtn_full;
    int rc = send_kesp_event_async(event);
    kesp_event_release(event);
    if (rc != 0)
        SCANCTRL_LOG(KESP_LOG_CRIT, "send_kesp_event_sync(QTN_FULL) failed: %d", rc);
    return rc;
}

/* Copies size bytes of the io-plugin's file into fd from its start: 0, the seek's code,
 * or -96 for any failed, short, over-long or unwritable read. */
int CopyFile(KXIOPlugIn *io, int fd, int32_t size)
{
    if (io->cf_Seek == nullptr || io->cf_Read == nullptr)
        return -96;
    int32_t pos = -1;
    int rc = io->cf_Seek(io->priv, 0, &pos, 0);
    if (rc != 0)
        return rc;
    if (pos != 0)
        return -96;
    static thread_local char buffer[kCopyChunk];
    int64_t remaining = size;
    while (remaining > 0) {
        uint32_t want = remaining > (int64_t)kCopyChunk ? (uint32_t)kCopyChunk : (uint32_t)remaining;
        uint32_t got = 0;
        rc = io->cf_Read(io->priv, buffer, want, &got);
        if (rc != 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d", "quarantine, cf_Read() failed ", rc);
            return -96;
        }
        if (got == 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d", "cf_Read() 0 Bytes (sz = %d). ", size);
            return -96;
        }
        if (got > want)
            return -96;
        size_t done = 0;
        while (done < got) {
            ssize_t n = write(fd, buffer + done, got - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d", "quarantine, write() failed ", errno);
                return -96;
            }
            done += (size_t)n;
        }
        remaining -= got;
    }
    if (remaining != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d", "quarantine failed ", (int)remaining);
        return -96;
    }
    return 0;
}

struct BackupJob {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER; /* on the monotonic clock for a wait */
    const char *source = nullptr;
    const char *qtn = nullptr;
    int result = 0;
    int done = 0;
};

void ExecEncBackupFile(BackupJob *job)
{
    struct stat st;
    bool have_owner = stat(job->source, &st) == 0;
    if (!have_owner)
        SCANCTRL_LOG(KESP_LOG_ERR, "stat() error %d", errno);
    int rc = KXEncBackupFile(job->source, job->qtn);
    /* A source that could not be examined leaves the backup with the daemon's owner. */
    if (rc == 0 && have_owner && chown(job->qtn, st.st_uid, st.st_gid) != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "chown() error %d", errno);
    pthread_mutex_lock(&job->mutex);
    job->result = rc;
    job->done = 1;
    pthread_cond_signal(&job->cond);
    pthread_mutex_unlock(&job->mutex);
}

void *DoEncBackupFile(void *arg)
{
    ExecEncBackupFile(static_cast<BackupJob *>(arg));
    return nullptr;
}

/* Reads the last four bytes of the scanned file, so that the requester sees activity
 * while a long encoding runs. */
void ForceTick(KXIOPlugIn *io)
{
    if (io->cf_Seek != nullptr && io->cf_Read != nullptr &&
        io->cf_Seek(io->priv, -4, nullptr, 2) == 0) {
        char tail[4];
        uint32_t got = 0;
        (void)io->cf_Read(io->priv, tail, sizeof(tail), &got);
    }
    SCANCTRL_LOG(KESP_LOG_INFO, "quarantine_file(): force tick");
}

/* Runs the encoding in a thread of its own and waits for it, ticking the io-plugin every
 * 10 seconds of the clock seam. */
int EncodeInThread(KXIOPlugIn *io, const char *source, const char *qtn)
{
    BackupJob job;
    job.source = source;
    job.qtn = qtn;
    pthread_cond_destroy(&job.cond);
    int rc = kesp_clock_cond_init(&job.cond);
    if (rc != 0)
        return rc;
    pthread_t thread;
    rc = pthread_create(&thread, nullptr, DoEncBackupFile, &job);
    if (rc != 0) {
        pthread_cond_destroy(&job.cond);
        return rc;
    }
    pthread_mutex_lock(&job.mutex);
    uint64_t deadline = kesp_clock_deadline_ns(kForceTickNs);
    while (!job.done) {
        int wrc = kesp_clock_cond_wait_until(&job.cond, &job.mutex, deadline);
        if (job.done)
            break;
        if (wrc != 0) {
            pthread_mutex_unlock(&job.mutex);
            ForceTick(io);
            pthread_mutex_lock(&job.mutex);
            deadline = kesp_clock_deadline_ns(kForceTickNs);
        }
    }
    rc = job.result;
    pthread_mutex_unlock(&job.mutex);
    pthread_join(thread, nullptr);
    pthread_cond_destroy(&job.cond);
    pthread_mutex_destroy(&job.mutex);
    return rc;
}

/* Makes the finished backup durable: its content and its folder entry. */
int SyncBackup(const char *qtn, const char *folder)
{
    int fd = open(qtn, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    close(fd);
    if (rc != 0)
        return -1;
    int dfd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    rc = fsync(dfd);
    close(dfd);
    return rc == 0 ? 0 : -1;
}

/* The .inf file: the former path and its NUL, mode 0600. 0, -95 or -97. */
int SaveQtnInfo(const char *former, const char *inf)
{
    int fd = open(inf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int err = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", former, inf,
                     strerror(err), err);
        return -95;
    }
    size_t len = strlen(former) + 1;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, former + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    int err = errno;
    bool ok = done == len && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        SCANCTRL_LOG(KESP_LOG_ERR, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", former, inf,
                     strerror(err), err);
        unlink(inf);
        return -97;
    }
    return 0;
}

/* Mode 0: a temporary copy from mkstemp whose ".qtn" and ".inf" names are free (an old
 * backup is never overwritten). fd and the paths out; -95 on failure. */
int MakeQuarantineTemp(const char *folder, std::string *tmp, int *fd)
{
    for (int i = 0; i < kNameTries; i++) {
        std::string name = std::string(folder) + "/XXXXXX";
        int f = mkstemp(&name[0]);
        if (f < 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "quarantine failed - mkstemp(%s): %s(%d)", name.c_str(),
                         strerror(errno), errno);
            return -95;
        }
        struct stat st;
        if (lstat((name + ".qtn").c_str(), &st) != 0 && errno == ENOENT &&
            lstat((name + ".inf").c_str(), &st) != 0 && errno == ENOENT) {
            *tmp = name;
            *fd = f;
            return 0;
        }
        close(f);
        unlink(name.c_str());
    }
    SCANCTRL_LOG(KESP_LOG_ERR, "quarantine failed - no free quarantine id in %s", folder);
    return -95;
}

/* A copy name of the de-duplication library that can be a file name in the folder. */
bool UsableCopyName(const char *name, size_t size)
{
    size_t len = strnlen(name, size);
    if (len == 0 || len >= size)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c == '/' || c == '.' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

}  // namespace

extern "C" {

uint64_t quarantine_usage_kb(uint64_t bytes) { return ((bytes + 4095) / 4096) * 4; }

void quarantine_set_config(const kesp_global_config *global_config)
{
    if (global_config == nullptr)
        return;
    Hold hold;
    g_max_file_size_b = global_config->max_quarantined_file_size_b;
    g_max_space_mb = global_config->max_quarantined_space_mb;
    g_max_guest_space_mb = global_config->max_guest_quarantined_space_mb;
}

void quarantine_reset_status(void)
{
    Hold hold;
    if (g_global.status == 1)
        g_global.status = 2;
    else if (g_global.status == 2)
        g_global.status = 0;
}

void quarantine_check_usage(void)
{
    Hold hold;
    CheckUsageLocked();
}

void quarantine_update_usage(const char *vm_id)
{
    Hold hold;
    UpdateUsageLocked(vm_id);
}

int quarantine_get_state(const char *vm_id, int64_t *vm_usage_kb, int64_t *total_kb,
                         int32_t *status)
{
    Hold hold;
    if (vm_usage_kb != nullptr) {
        auto it = vm_id != nullptr ? g_usage.find(vm_id) : g_usage.end();
        *vm_usage_kb = it == g_usage.end() ? -1 : it->second.usage_kb;
    }
    if (total_kb != nullptr)
        *total_kb = g_global.usage_kb;
    if (status != nullptr)
        *status = g_global.status;
    return 0;
}

void quarantine_reset_state(void)
{
    Hold hold;
    g_usage.clear();
    g_global = qtn_info();
    g_max_file_size_b = 100000;
    g_max_space_mb = 10;
    g_max_guest_space_mb = 10;
}

int quarantine_file(KXIOPlugIn *io, kesp_scan_result *result, char *id, int64_t *size, int mode)
{
    if (io == nullptr || result == nullptr || id == nullptr || size == nullptr ||
        (mode != SCTRL_QTN_MODE_QUARANTINE && mode != SCTRL_QTN_MODE_BACKUP)) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] quarantine_file(): bad arguments");
        return -1;
    }
    /* 1. The former path, the size. */
    const char *former = result->target;
    if (former == nullptr || former[0] == '\0') {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] quarantine_file(): no target");
        return -1;
    }
    if (!kesp_vm_id_valid(result->vm_id)) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] quarantine_file(): VM id refused, target=%s",
                     result->scan_id, former);
        return -95;
    }
    const char *vm_id = result->vm_id;
    const bool host = strcmp(vm_id, kHostVm) == 0;
    if (io->cf_GetSize == nullptr)
        return -1;
    int32_t fsize = 0;
    int rc = io->cf_GetSize(io->priv, &fsize);
    if (rc != 0)
        return rc;

    /* 2., 3. Folder, flag file, the size check. */
    char folder[kQtnPathSize];
    char folder_slash[kQtnPathSize];
    if (QuarantineFolder(folder, sizeof(folder), vm_id, false) != 0 ||
        QuarantineFolder(folder_slash, sizeof(folder_slash), vm_id, true) != 0)
        return -95;
    const std::string flag = std::string(folder) + "/qtn_flag";
    int64_t max_file;
    int64_t limit_mb;
    {
        Hold hold;
        max_file = g_max_file_size_b;
        limit_mb = g_max_space_mb;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, " check qtn file size %lu vs max %lu\n",
                 (unsigned long)(int64_t)fsize, (unsigned long)max_file);
    if ((uint64_t)(int64_t)fsize > (uint64_t)max_file) {
        id[0] = '\0';
        SCANCTRL_LOG(KESP_LOG_INFO, "qtn space check failed");
        return -77;
    }

    /* 4., 5. Usage, recounts, the space check and the one notice. */
    const int64_t kb = (int64_t)quarantine_usage_kb((uint64_t)(int64_t)fsize);
    bool fits;
    bool send_notice = false;
    int64_t used_kb;
    {
        Hold hold;
        qtn_info &entry = g_usage[vm_id];
        SCANCTRL_LOG(KESP_LOG_DEBUG, "vm(%s) last cached usage %ld @ %ld", vm_id,
                     (long)entry.usage_kb, (long)entry.last_check);
        if (IsUpdated(entry.last_check, flag.c_str()))
            UpdateUsageLocked(vm_id);
        SCANCTRL_LOG(KESP_LOG_DEBUG, "last global cached usage %ld", (long)g_global.usage_kb);
        if (IsUpdated(g_global.last_check, kGuestsFlag))
            CheckUsageLocked();
        SCANCTRL_LOG(KESP_LOG_DEBUG, "check used %ld + sz kB %ld > %ld", (long)g_global.usage_kb,
                     (long)kb, (long)(g_max_space_mb * 1024));
        fits = g_global.usage_kb + kb < g_max_space_mb * 1024;
        used_kb = g_global.usage_kb;
        limit_mb = g_max_space_mb;
        /* The status is taken before the notice goes out: concurrent refusals send one. */
        if (!fits && g_global.status == 0) {
            g_global.status = 1;
            send_notice = true;
        }
    }
    if (!fits) {
        if (send_notice &&
            SendQtnFullEvent(vm_id, (uint64_t)used_kb, (uint64_t)limit_mb, (int64_t)fsize) != 0) {
            Hold hold;
            if (g_global.status == 1)
                g_global.status = 0;
        }
        id[0] = '\0';
        SCANCTRL_LOG(KESP_LOG_INFO, "qtn space check failed");
        return -77;
    }

    /* 6. Hashes. */
    if (result->file_sha1 == nullptr || result->path_sha1 == nullptr) {
        rc = SctrlCalculateFileSHA1Hash(io, result);
        if (rc == 0 && (result->file_sha1 == nullptr || result->path_sha1 == nullptr))
            rc = -1;
        if (rc != 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "Calculate quarantine SHA1 failed: ret=%d, target=%s", rc,
                         former);
            return rc;
        }
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] fileSHA1=%s, pathSHA1=%s, target=%s",
                     result->scan_id, result->file_sha1_str ? result->file_sha1_str : "",
                     result->path_sha1_str ? result->path_sha1_str : "", former);
    }

    /* 7. The temporary copy. */
    std::string tmp;
    std::string qid;
    int fd = -1;
    if (mode == SCTRL_QTN_MODE_QUARANTINE) {
        rc = MakeQuarantineTemp(folder, &tmp, &fd);
        if (rc != 0)
            return rc;
        qid = tmp.substr(tmp.size() - 6);
    } else {
        if (result->virus_first == nullptr || result->virus_first->virus_name[0] == '\0') {
            SCANCTRL_LOG(KESP_LOG_ERR, "No virus_info for querying dedup cache");
            return -1;
        }
        char virus_name[KESP_VIRUS_NAME_SIZE + 1];
        snprintf(virus_name, sizeof(virus_name), "%.*s", (int)KESP_VIRUS_NAME_SIZE,
                 result->virus_first->virus_name);
        char copy_name[64] = {0};
        uint32_t copy_size = sizeof(copy_name);
        uint32_t status =
            query_copy_file(folder_slash, result->file_sha1, result->path_sha1,
                            result->brenic_detection_level, virus_name, dedup_cache_ttl,
                            &copy_size, copy_name);
        copy_name[sizeof(copy_name) - 1] = '\0';
        SCANCTRL_LOG(KESP_LOG_DEBUG,
                     "PardexCache Query: brenic_detection_level=%d, virus_name=%s, "
                     "dedup_cache_ttl=%lu, status=0x%08X, copyFileName=%s, target=%s",
                     result->brenic_detection_level, virus_name, (unsigned long)dedup_cache_ttl,
                     status, copy_name, former);
        if (status == PARDEX_STATUS_HIT) {
            SCANCTRL_LOG(KESP_LOG_INFO, "PardexCache HIT: give up copying file %s", former);
            return 0;
        }
        if ((status == PARDEX_STATUS_EXPIRED || status == PARDEX_STATUS_MISS) &&
            !UsableCopyName(copy_name, sizeof(copy_name))) {
            SCANCTRL_LOG(KESP_LOG_ERR, "PardexCache Error: status=0x%.08X, give up copying file %s",
                         status, former);
            return 0;
        }
        if (status == PARDEX_STATUS_EXPIRED) {
            std::string stored = std::string(folder_slash) + copy_name + ".qtn";
            struct stat st;
            int sfd = open(stored.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (sfd >= 0) {
                if (fstat(sfd, &st) == 0)
                    *size = st.st_size;
                close(sfd);
            }
            snprintf(id, SCTRL_QTN_ID_SIZE, "%s", copy_name);
            SCANCTRL_LOG(KESP_LOG_INFO,
                         "PardexCache TTL EXPIRED: send event again (qid=%s, qsz=%lu, target=%s)",
                         copy_name, (unsigned long)*size, former);
            return 0;
        }
        if (status != PARDEX_STATUS_MISS) {
            SCANCTRL_LOG(KESP_LOG_ERR, "PardexCache Error: status=0x%.08X, give up copying file %s",
                         status, former);
            return 0;
        }
        tmp = std::string(folder_slash) + copy_name;
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "quarantine failed - open(%s): %s(%d)", tmp.c_str(),
                         strerror(errno), errno);
            return -95;
        }
        qid = copy_name;
        SCANCTRL_LOG(KESP_LOG_INFO, "PardexCache MISS: copy %s to %s", former,
                     (tmp + ".qtn").c_str());
    }
    const std::string qtn = tmp + ".qtn";
    const std::string inf = tmp + ".inf";

    /* 8. The encoded backup. */
    *size = 0;
    int enc_rc;
    bool inf_written = false;
    if (!host) {
        rc = CopyFile(io, fd, fsize);
        if (close(fd) != 0 && rc == 0)
            rc = -96;
        if (rc != 0) {
            unlink(tmp.c_str());
            return rc;
        }
        enc_rc = EncodeInThread(io, tmp.c_str(), qtn.c_str());
    } else {
        struct stat st;
        bool by_name = lstat(former, &st) == 0 && S_ISREG(st.st_mode);
        const char *source = former;
        if (!by_name) {
            rc = CopyFile(io, fd, fsize);
            if (rc == 0) {
                kesp_file_attr_stat attr;
                memset(&attr, 0, sizeof(attr));
                int32_t attr_size = (int32_t)sizeof(attr);
                rc = io->cf_GetAttrEx != nullptr
                         ? io->cf_GetAttrEx(io->priv, KESP_FILE_ATTR_STAT, &attr, &attr_size)
                         : -1;
                if (rc == 0 && (attr.type != KESP_FILE_ATTR_STAT || attr_size < (int32_t)sizeof(attr)))
                    rc = -1;
                if (rc != 0) {
                    SCANCTRL_LOG(KESP_LOG_ERR, "quarantine failed - copy_filte_attr() = %d", rc);
                } else {
                    if (fchown(fd, attr.uid, attr.gid) != 0)
                        SCANCTRL_LOG(KESP_LOG_WARNING, "quarantine: fchown(%s) failed: %d",
                                     tmp.c_str(), errno);
                    /* The permission bits only: no copy keeps set-id or sticky bits. */
                    if (fchmod(fd, attr.mode & 0777) != 0)
                        SCANCTRL_LOG(KESP_LOG_WARNING, "quarantine: fchmod(%s) failed: %d",
                                     tmp.c_str(), errno);
                }
            }
            if (close(fd) != 0 && rc == 0)
                rc = -96;
            if (rc != 0) {
                unlink(tmp.c_str());
                return rc;
            }
            source = tmp.c_str();
        } else if (close(fd) != 0) {
            unlink(tmp.c_str());
            return -96;
        }
        /* A restore takes the path inside the backup, which is the copy's when the copy
         * was encoded: then the former path goes into the .inf file too. */
        if (strlen(former) + 1 > SCTRL_QTN_ID_SIZE || !by_name) {
            rc = SaveQtnInfo(former, inf.c_str());
            if (rc != 0) {
                unlink(tmp.c_str());
                return rc;
            }
            inf_written = true;
        }
        BackupJob job;
        job.source = source;
        job.qtn = qtn.c_str();
        ExecEncBackupFile(&job);
        enc_rc = job.result;
        pthread_cond_destroy(&job.cond);
        pthread_mutex_destroy(&job.mutex);
    }

    /* 9. The copy goes; a failed encoding leaves nothing behind. */
    unlink(tmp.c_str());
    if (enc_rc == 0 && SyncBackup(qtn.c_str(), folder) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s quarantine_file(): backup %s not synced: %d", "",
                     qtn.c_str(), errno);
        enc_rc = -1;
    }
    struct stat qst;
    if (enc_rc == 0 && stat(qtn.c_str(), &qst) != 0)
        enc_rc = -1;
    if (enc_rc != 0) {
        unlink(qtn.c_str());
        if (inf_written)
            unlink(inf.c_str());
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s quarantine_file(): KXEncBackupFile() failed.: %d", "",
                     enc_rc);
        return (enc_rc == -1 || enc_rc == -2 || enc_rc == -3) ? -72 : enc_rc;
    }

    /* 10. The id and the size. */
    snprintf(id, SCTRL_QTN_ID_SIZE, "%s", qid.c_str());
    *size = qst.st_size;

    /* 11. The scanned file goes, now that its backup is safe. */
    int ret = 0;
    if (mode == SCTRL_QTN_MODE_QUARANTINE) {
        rc = io->cf_Replace != nullptr ? io->cf_Replace(io->priv, nullptr) : -1;
        if (rc != 0) {
            rc = io->cf_SetSize != nullptr ? io->cf_SetSize(io->priv, 0) : -1;
            if (rc != 0) {
                SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s quarantine_file() - cf_Replace()/cf_SetSize() failed: %d",
                             former, rc);
                ret = rc;
            }
        }
    }

    /* 12. Usage. */
    {
        Hold hold;
        AddUsage(&g_usage[vm_id], kb);
    }
    return ret;
}

int restore_file(const char *quarantine_id)
{
    const char *qid = quarantine_id != nullptr ? quarantine_id : "";
    bool usable = qid[0] != '\0' && strlen(qid) <= SCTRL_QTN_RESTORE_ID_MAX &&
                  strchr(qid, '/') == nullptr && strcmp(qid, "..") != 0 && strcmp(qid, ".") != 0;
    for (const char *p = qid; usable && *p != '\0'; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7f)
            usable = false;
    char folder[kQtnPathSize];
    if (QuarantineFolder(folder, sizeof(folder), kHostVm, false) != 0)
        return -1;
    std::string qtn = std::string(folder) + "/" + (usable ? qid : "") + ".qtn";
    std::string inf = std::string(folder) + "/" + (usable ? qid : "") + ".inf";
    SCANCTRL_LOG(KESP_LOG_INFO, "-->%s() %s (%s)", __func__, qtn.c_str(), usable ? qid : "");

    struct stat qst;
    if (!usable || lstat(qtn.c_str(), &qst) != 0 || !S_ISREG(qst.st_mode)) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR stat (%s) = %d", qtn.c_str(), usable ? errno : ENOENT);
        SCANCTRL_LOG(KESP_LOG_DEBUG, "<-- %s() (%s)", __func__, usable ? qid : "");
        return 404;
    }
    KXBACKUPINFO info;
    memset(&info, 0, sizeof(info));
    int rc = KXGetBackupFileInfo(qtn.c_str(), &info);
    if (rc != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR KXGetBackupFileInfo() %d", rc);
        SCANCTRL_LOG(KESP_LOG_DEBUG, "<-- %s() (%s)", __func__, qid);
        return rc;
    }
    info.FileName[sizeof(info.FileName) - 1] = '\0';
    info.PlatformName[sizeof(info.PlatformName) - 1] = '\0';

    std::string target = info.FileName;
    int ifd = open(inf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (ifd >= 0) {
        char buffer[4096];
        size_t have = 0;
        while (have < sizeof(buffer) - 1) {
            ssize_t n = read(ifd, buffer + have, sizeof(buffer) - 1 - have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            have += (size_t)n;
        }
        close(ifd);
        buffer[have] = '\0';
        if (have > 0 && buffer[0] != '\0')
            target = buffer;
    }
    SCANCTRL_LOG(KESP_LOG_INFO, "FileName [%s]\n", info.FileName);
    SCANCTRL_LOG(KESP_LOG_INFO, "PlatformName [%s]\n", info.PlatformName);
    SCANCTRL_LOG(KESP_LOG_INFO, "FileAttrib [%ld]\n", (long)info.FileAttrib);
    SCANCTRL_LOG(KESP_LOG_INFO, "IsUnicode [%x]\n", (unsigned)info.IsUnicode);
    SCANCTRL_LOG(KESP_LOG_INFO, "backupTime [%x]\n", (unsigned)info.backupTime);
    SCANCTRL_LOG(KESP_LOG_INFO, "====================================\n");
    SCANCTRL_LOG(KESP_LOG_INFO, "src [%s] --> target [%s]\n", qtn.c_str(), target.c_str());

    rc = KXRestoreFile(qtn.c_str(), target.c_str());
    if (rc != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR KXReStoreFile() %d", rc);
        SCANCTRL_LOG(KESP_LOG_DEBUG, "<-- %s() (%s)", __func__, qid);
        return rc;
    }
    if (chown(target.c_str(), qst.st_uid, qst.st_gid) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR chown() %d", errno);
        SCANCTRL_LOG(KESP_LOG_DEBUG, "<-- %s() (%s)", __func__, qid);
        return -1;
    }
    int ret = 0;
    if (unlink(qtn.c_str()) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR unlink() %d", errno);
        ret = -1;
    }
    unlink(inf.c_str());
    {
        Hold hold;
        AddUsage(&g_usage[kHostVm], -(int64_t)quarantine_usage_kb((uint64_t)qst.st_size));
    }
    return ret;
}

}  // extern "C"
