/* The quarantine store: engine-encoded copies of detected and suspicious files, one
 * folder per VM ("../guests/<vm>/quarantined", relative to the daemon's working folder),
 * the space they use against the global configuration's limits, the one quarantine-full
 * notice, de-duplication of suspicious copies and the restore of host files.
 *
 * The store's folders are the daemon's alone (the VM folder and its quarantine folder
 * are set to 0700; a folder owned by another user is refused), and every file in them is
 * the daemon's, mode 0600: the owner of a detected file never reaches its backup.
 *
 * Quarantine, in this order, so that a kill at any step leaves the file in place or in
 * the store with its record: the file is copied through the io-plugin to its end (never
 * trusting the plug-in's 32-bit size) into a temporary copy, hashing it (SHA-256); a
 * pending record "<id>.inf" is written; the engine encodes the copy into "<id>.qtn";
 * the backup is decoded once more and must give the copy's length and digest; the
 * record is completed with a keyed digest (HMAC-SHA-256) of the backup and of itself and
 * renamed over the pending one; backup, record and folder are synced; only then is the
 * scanned file removed. The plug-in removes it only while its name still names the file
 * that was copied; when it refuses (KX_IOPLUGIN_ERR_MOVED: a new version saved over the
 * name, a folder swapped for a link), or when the file was written after its copy (its
 * size, modification or change time differ right before the removal:
 * KX_IOPLUGIN_ERR_CHANGED, the file kept), the backup and its record go again and the
 * quarantine fails with that result, so the store keeps nothing no detection accounts
 * for. The record (kespcommon/kesp_qtn_record.h) starts with the former path and its
 * NUL, as the former-path file always did, then the detection, for a host file its place
 * (the device, inode and generation of the file and of the folder it left, taken right
 * after the copy), and a fixed tail bound to its id and to the key that sealed it. Its
 * key "qtn.key" in the working folder is made once from random bytes and read as a
 * secret file; backups sealed under another key are refused as such, not as changed.
 *
 * Restore first takes the store's folders as the quarantine does (the daemon's alone,
 * no link), then trusts only a completed record of its own id whose digests match: its
 * target is the recorded former path, walked from "/" one folder at a time without
 * following links, to a folder of root's or of the file's owner, and either the very
 * folder the file left or, where the record does not know it or the path leads to
 * another folder, one that no user but root and the file's owner can have put there
 * (no folder on the way can be renamed by anyone else); the backup is decoded inside
 * the store into a file that is opened once and unnamed, whose descriptor is checked
 * against the record and copied into an unnamed file of the target folder (mode 0600),
 * given its owner and then its mode, and linked in under its name only when the name
 * is free. Before the link a marker "<id>.rsp" is made durable in the store and it goes
 * last, after the backup and its record: a restore killed in between is finished at
 * the next start when the file at the former path is the one restored (its owner, size
 * and digest), and rolled back (the marker dropped, the backup kept) otherwise.
 *
 * Usage has one measure for storing, restoring and recounting: each finished backup
 * counts the usage unit of the quarantined file's size, as its record holds it. The room
 * check reserves what the quarantine will take (the size first seen, grown to the size
 * copied), so quarantines at once never take more than the room; the reservation is
 * given back when the quarantine fails and becomes usage when its backup is stored.
 *
 * A quarantine that removes a host file makes a marker "<id>.rmv" durable before its
 * record is finished and drops it once the removal is done (or its backup and record
 * went again). At start (quarantine_open_store) temporary files are removed, a backup
 * whose record is still pending is removed when its file still stands at its former
 * path, and so is one whose record is finished and whose removal marker is still there
 * while the file it was made of (its owner, size, content, and identity where recorded)
 * still stands there, the kill having come before its removal; a finished record
 * without that marker is never rolled back, whatever stands at its former path, and
 * that path is not looked at. Restores a kill left behind are finished or rolled back.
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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/fs.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "brenic/brenic.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_qtn_record.h"
#include "kespcommon/kesp_qtn_restore.h"
#include "kespcommon/kesp_qtn_write.h"
#include "kespcommon/kesp_secret_file.h"
#include "pardexcache/pardexcache.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

pthread_mutex_t qtn_info_lock = PTHREAD_MUTEX_INITIALIZER;
void (*sctrl_qtn_step_hook)(const char *step) = nullptr;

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
/* kB reserved by quarantines between their room check and their usage. */
int64_t g_reserved_kb = 0;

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

/* Does kb more fit beside the usage and what running quarantines reserved? Caller
 * holds the lock. */
bool FitsLocked(int64_t kb)
{
    return g_global.usage_kb + g_reserved_kb + kb < g_max_space_mb * 1024;
}

/* The room a quarantine takes in the store, reserved at its check (under the lock that
 * the check holds) so that quarantines at once never take more than the room: given
 * back when the quarantine fails, turned into usage when its backup is stored. */
class Reservation {
public:
    Reservation() = default;
    ~Reservation()
    {
        if (m_kb != 0) {
            Hold hold;
            Release(m_kb);
        }
    }
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;

    /* The check's own reservation; caller holds the lock. */
    void TakeLocked(int64_t kb)
    {
        g_reserved_kb += kb;
        m_kb += kb;
    }
    /* Reserves up to kb in all, when that fits: false (nothing more reserved) when not. */
    bool GrowTo(int64_t kb)
    {
        if (kb <= m_kb)
            return true;
        Hold hold;
        if (!FitsLocked(kb - m_kb))
            return false;
        TakeLocked(kb - m_kb);
        return true;
    }
    /* The stored backup: its usage takes the reservation's place. */
    void Store(const char *vm_id, int64_t usage_kb)
    {
        Hold hold;
        Release(m_kb);
        m_kb = 0;
        AddUsage(&g_usage[vm_id], usage_kb);
    }

private:
    static void Release(int64_t kb)
    {
        g_reserved_kb -= kb;
        if (g_reserved_kb < 0)
            g_reserved_kb = 0;
    }
    int64_t m_kb = 0;
};

/* The quarantine folder of vm (with a trailing "/" when slash is set): 0, or -95 for an
 * id that cannot be part of a path (logged by the path maker). */
int QuarantineFolder(char *out, size_t size, const char *vm_id, bool slash)
{
    return kesp_vm_id_path(out, size, "../guests/", vm_id, slash ? "/quarantined/" : "/quarantined") == 0
               ? 0
               : -95;
}

int ReadRecordBytes(int dir_fd, const std::string &name, std::string *bytes);

/* What one backup counts in the usage, the same when it is stored, restored and
 * recounted: the usage unit of the quarantined file's size, as its record holds it. A
 * backup whose record is pending (being made, or left by a kill) counts nothing; one
 * without a record of the current or previous form (older stores) counts its own
 * size. */
int64_t BackupUsageKb(const std::string &folder, const std::string &qtn_name, uint64_t qtn_size)
{
    std::string bytes;
    kesp_qtn::Record record;
    const std::string inf = folder + "/" + qtn_name.substr(0, qtn_name.size() - 4) + ".inf";
    if (ReadRecordBytes(AT_FDCWD, inf, &bytes) == 0) {
        kesp_qtn::Form form = kesp_qtn::Parse(bytes, &record);
        if (form == kesp_qtn::Form::kV1 || form == kesp_qtn::Form::kV2) {
            if (record.tail.state != kesp_qtn::kDone)
                return 0;
            return (int64_t)quarantine_usage_kb(record.tail.size);
        }
    }
    return (int64_t)quarantine_usage_kb(qtn_size);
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
                /* Backups count; their records, the de-duplication index, the flag
                 * file and copies being made do not. */
                const size_t len = strlen(de->d_name);
                if (len > 4 && strcmp(de->d_name + len - 4, ".qtn") == 0)
                    usage += BackupUsageKb(folder, de->d_name, (uint64_t)fst.st_size);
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

/* ---- Test seam: a step about to change a file (the crash-point test stops there). */
void Step(const char *step)
{
    void (*hook)(const char *) = sctrl_qtn_step_hook;
    if (hook != nullptr)
        hook(step);
}

/* ---- The store's key and digests. */
const char kKeyFile[] = "qtn.key";
constexpr size_t kKeySize = 32;
constexpr size_t kDigestSize = 32;

pthread_mutex_t g_key_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned char g_key[kKeySize]; /* guarded by g_key_lock */
bool g_key_loaded = false;

bool WriteAllFd(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC; /* a write that takes nothing: no room */
            return false;
        }
        p += n;
        size -= (size_t)n;
    }
    return true;
}

/* Makes the key file when there is none: written under a temporary name and linked
 * into place, so it is never seen half-written. 0, or -1 (logged). */
int MakeKeyFile()
{
    std::string tmp = std::string(kKeyFile) + ".tmpXXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "quarantine key %s not made: %s(%d)", kKeyFile, strerror(errno),
                     errno);
        return -1;
    }
    unsigned char fresh[kKeySize];
    bool ok = RAND_bytes(fresh, sizeof(fresh)) == 1 && WriteAllFd(fd, fresh, sizeof(fresh)) &&
              fsync(fd) == 0;
    kesp_secret_wipe(fresh, sizeof(fresh));
    if (close(fd) != 0)
        ok = false;
    int rc = 0;
    if (!ok || (link(tmp.c_str(), kKeyFile) != 0 && errno != EEXIST)) {
        SCANCTRL_LOG(KESP_LOG_ERR, "quarantine key %s not made: %s(%d)", kKeyFile, strerror(errno),
                     errno);
        rc = -1;
    }
    unlink(tmp.c_str());
    return rc;
}

/* Backups in the store's folders: those a key made anew leaves unrestorable. */
size_t CountBackups()
{
    size_t n = 0;
    DIR *guests = opendir(kGuests);
    if (guests == nullptr)
        return 0;
    while (struct dirent *de = readdir(guests)) {
        char folder[kQtnPathSize];
        if (de->d_name[0] == '.' || !kesp_vm_id_valid(de->d_name) ||
            QuarantineFolder(folder, sizeof(folder), de->d_name, false) != 0)
            continue;
        DIR *dir = opendir(folder);
        if (dir == nullptr)
            continue;
        while (struct dirent *f = readdir(dir)) {
            size_t len = strlen(f->d_name);
            if (len > 4 && strcmp(f->d_name + len - 4, ".qtn") == 0)
                n++;
        }
        closedir(dir);
    }
    closedir(guests);
    return n;
}

constexpr size_t kKeyIdSize = kesp_qtn::kKeyIdSize;
unsigned char g_key_id[kKeyIdSize]; /* guarded by g_key_lock */

/* 0 with the key loaded, or -1 when the key file cannot be used (logged). A missing key
 * is made anew; that the backups already stored cannot be restored with it is said. */
int LoadKeyLocked()
{
    if (g_key_loaded)
        return 0;
    struct stat st;
    if (lstat(kKeyFile, &st) != 0 && errno == ENOENT) {
        if (MakeKeyFile() != 0)
            return -1;
        size_t backups = CountBackups();
        if (backups > 0)
            SCANCTRL_LOG(KESP_LOG_WARNING,
                         "quarantine key %s was missing and is made anew: %zu backup(s) stored "
                         "before cannot be restored with it (keep %s with the store to keep "
                         "backups restorable)",
                         kKeyFile, backups, kKeyFile);
        else
            SCANCTRL_LOG(KESP_LOG_NOTICE, "quarantine key %s made", kKeyFile);
    }
    unsigned char buffer[KESP_SECRET_FILE_MAX_BYTES];
    size_t length = 0;
    if (kesp_secret_file_read(kKeyFile, "quarantine key file", buffer, sizeof(buffer), &length) !=
        KESP_SECRET_OK)
        return -1;
    if (length != kKeySize) {
        kesp_secret_wipe(buffer, sizeof(buffer));
        SCANCTRL_LOG(KESP_LOG_ERR, "quarantine key file %s: %zu bytes, %zu expected", kKeyFile,
                     length, kKeySize);
        return -1;
    }
    /* The key's id: a keyed digest of a fixed text, so records tell which key made them
     * without showing anything of it. */
    static const unsigned char kIdText[] = "zv quarantine key id";
    unsigned char id[kDigestSize];
    size_t id_length = 0;
    bool ok = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, buffer, kKeySize, kIdText,
                        sizeof(kIdText) - 1, id, sizeof(id), &id_length) != nullptr &&
              id_length == kDigestSize;
    if (ok) {
        memcpy(g_key, buffer, kKeySize);
        memcpy(g_key_id, id, kKeyIdSize);
    }
    kesp_secret_wipe(buffer, sizeof(buffer));
    if (!ok)
        return -1;
    g_key_loaded = true;
    return 0;
}

/* 0 with the id of the store's key, or -1 when the key cannot be used. */
int StoreKeyId(unsigned char id[kKeyIdSize])
{
    pthread_mutex_lock(&g_key_lock);
    int rc = LoadKeyLocked();
    if (rc == 0)
        memcpy(id, g_key_id, kKeyIdSize);
    pthread_mutex_unlock(&g_key_lock);
    return rc;
}
/* An incremental digest: keyed (HMAC-SHA-256 under the store's key) or plain SHA-256. */
class Digest {
public:
    explicit Digest(bool keyed)
    {
        if (!keyed) {
            m_md = EVP_MD_CTX_new();
            m_ok = m_md != nullptr && EVP_DigestInit_ex(m_md, EVP_sha256(), nullptr) == 1;
            return;
        }
        pthread_mutex_lock(&g_key_lock);
        unsigned char key[kKeySize];
        bool have_key = LoadKeyLocked() == 0;
        if (have_key)
            memcpy(key, g_key, kKeySize);
        pthread_mutex_unlock(&g_key_lock);
        if (!have_key)
            return;
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        m_mac = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
        EVP_MAC_free(mac);
        char sha256[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256, 0),
                               OSSL_PARAM_construct_end()};
        m_ok = m_mac != nullptr && EVP_MAC_init(m_mac, key, kKeySize, params) == 1;
        kesp_secret_wipe(key, sizeof(key));
    }
    ~Digest()
    {
        EVP_MD_CTX_free(m_md);
        EVP_MAC_CTX_free(m_mac);
    }
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    void Update(const void *data, size_t size)
    {
        if (!m_ok || size == 0)
            return;
        if (m_md != nullptr)
            m_ok = EVP_DigestUpdate(m_md, data, size) == 1;
        else
            m_ok = EVP_MAC_update(m_mac, static_cast<const unsigned char *>(data), size) == 1;
    }
    bool Final(unsigned char out[kDigestSize])
    {
        if (!m_ok)
            return false;
        if (m_md != nullptr) {
            unsigned int n = 0;
            return EVP_DigestFinal_ex(m_md, out, &n) == 1 && n == kDigestSize;
        }
        size_t n = 0;
        return EVP_MAC_final(m_mac, out, &n, kDigestSize) == 1 && n == kDigestSize;
    }

private:
    EVP_MD_CTX *m_md = nullptr;
    EVP_MAC_CTX *m_mac = nullptr;
    bool m_ok = false;
};

/* Digest and length of what remains of an open file, read from its current offset.
 * false when it cannot be read. */
bool DigestFd(int fd, bool keyed, unsigned char out[kDigestSize], uint64_t *length)
{
    Digest digest(keyed);
    std::vector<char> chunk(kCopyChunk); /* on the heap: pool threads have small stacks */
    char *buffer = chunk.data();
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, kCopyChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        digest.Update(buffer, (size_t)n);
        total += (uint64_t)n;
    }
    if (length != nullptr)
        *length = total;
    return ok && digest.Final(out);
}

/* Digest and length of a whole file of the store, opened as the regular file at its
 * name and nothing else. false when it cannot be read. */
bool DigestFile(const char *path, bool keyed, unsigned char out[kDigestSize], uint64_t *length)
{
    int fd = kesp_file_open(path, O_RDONLY, 0);
    if (fd < 0)
        return false;
    bool ok = DigestFd(fd, keyed, out, length);
    close(fd);
    return ok;
}

/* ---- The quarantine record "<id>.inf" (kespcommon/kesp_qtn_record.h). */
using QtnRecord = kesp_qtn::Record;
using QtnRecordTail = kesp_qtn::Tail;
constexpr const char *kRecordMagic = kesp_qtn::kMagicV2;
constexpr size_t kRecordMagicSize = sizeof(kesp_qtn::kMagicV2);
constexpr uint32_t kRecordVersion = kesp_qtn::kVersion2;
constexpr uint32_t kRecordPending = kesp_qtn::kPending;
constexpr uint32_t kRecordDone = kesp_qtn::kDone;

/* The keyed digest of a record: of the current form, all its bytes before the digest
 * (the id and the state among them); of the previous version's, its path and tail. */
bool RecordMac(const QtnRecord &record, unsigned char out[kDigestSize])
{
    Digest digest(true);
    if (record.version == kesp_qtn::kVersion1) {
        digest.Update(record.path.data(), record.path.size() + 1);
        digest.Update(&record.v1, offsetof(kesp_qtn::TailV1, record_mac));
    } else {
        std::string bytes = kesp_qtn::Bytes(record);
        digest.Update(bytes.data(), bytes.size() - kDigestSize);
    }
    return digest.Final(out);
}

/* Writes the record of id, in the current form and sealed with the store's key, under
 * a temporary name renamed over "<id>.inf". 0, -95 (not creatable) or -97 (not
 * writable), or the store's result where its file system refused the write (full,
 * quota, I/O error: kesp_qtn_store_write_code); logged. */
int WriteRecord(QtnRecord *record, const std::string &inf, const std::string &id)
{
    QtnRecordTail &t = record->tail;
    record->version = kRecordVersion;
    memcpy(t.magic, kRecordMagic, kRecordMagicSize);
    t.version = kRecordVersion;
    t.path_length = (uint32_t)record->path.size();
    if (record->detection.size() > kesp_qtn::kMaxDetection)
        record->detection.resize(kesp_qtn::kMaxDetection);
    t.detection_length = (uint32_t)record->detection.size();
    t.place_length = record->has_place ? (uint32_t)sizeof(record->place) : 0;
    memset(t.id, 0, sizeof(t.id));
    snprintf(t.id, sizeof(t.id), "%s", id.c_str());
    if (StoreKeyId(t.key_id) != 0 || !RecordMac(*record, t.record_mac)) {
        SCANCTRL_LOG(KESP_LOG_ERR, "quarantine failed - save_qnt_info(%s,%s): no digest",
                     record->path.c_str(), inf.c_str());
        return -97;
    }
    const std::string tmp = inf + ".tmp";
    int fd = kesp_file_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        int err = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "quarantine failed - save_qnt_info(%s,%s): %s(%d)",
                     record->path.c_str(), inf.c_str(), kesp_file_strerror(err), err);
        return kesp_qtn_write_refused(err) ? kesp_qtn_store_write_code(err) : -95;
    }
    const std::string bytes = kesp_qtn::Bytes(*record);
    bool ok = WriteAllFd(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) {
        Step("record-rename");
        ok = rename(tmp.c_str(), inf.c_str()) == 0;
        err = errno;
    }
    if (!ok) {
        SCANCTRL_LOG(KESP_LOG_ERR, "quarantine failed - save_qnt_info(%s,%s): %s(%d)",
                     record->path.c_str(), inf.c_str(), strerror(err), err);
        unlink(tmp.c_str());
        return kesp_qtn_store_write_code(err);
    }
    return 0;
}

/* Reads a record's bytes (name relative to dir_fd): only a regular file, never through
 * a link and never waiting on a FIFO put in its place. -1 when there is none (errno
 * ENOENT) or it is refused (logged), cannot be read or is too long. */
int ReadRecordBytes(int dir_fd, const std::string &name, std::string *bytes)
{
    int fd = kesp_file_openat(dir_fd, name.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        int err = errno;
        if (kesp_file_refused(err))
            SCANCTRL_LOG(KESP_LOG_ERR, "quarantine record %s refused: %s", name.c_str(),
                         kesp_file_strerror(err));
        errno = err;
        return -1;
    }
    char buffer[4096];
    int rc = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            rc = -1;
        if (n <= 0)
            break;
        bytes->append(buffer, (size_t)n);
        if (bytes->size() > kesp_qtn::kMaxRecordSize) {
            rc = -1;
            errno = EFBIG;
            break;
        }
    }
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

/* kNone: no file; kLegacy: a former path alone (the oldest stores: no digest); kBad:
 * damaged, or its keyed digest does not match; kOtherId: a sound form that belongs to
 * another id; kKeyChanged: made under another key than the store's; kNoKey: the store's
 * key cannot be used; kPending / kDone: the state of a sound record (a pending record's
 * path is only a hint). */
enum class RecordRead { kNone, kLegacy, kBad, kOtherId, kKeyChanged, kNoKey, kPending, kDone };

/* Reads the record "<id>.inf" of id in dir_fd (AT_FDCWD with a path for inf). A record
 * of the previous version has no id and no key id: a finished one is sound when its
 * digest matches; a pending one when it has no digest (that version sealed finished
 * records only; one with a digest is a finished record changed to pending). */
RecordRead ReadRecord(int dir_fd, const std::string &inf, const std::string &id, QtnRecord *record)
{
    std::string bytes;
    if (ReadRecordBytes(dir_fd, inf, &bytes) != 0)
        return errno == ENOENT ? RecordRead::kNone : RecordRead::kBad;
    kesp_qtn::Form form = kesp_qtn::Parse(bytes, record);
    if (form == kesp_qtn::Form::kLegacy)
        return RecordRead::kLegacy;
    if (form == kesp_qtn::Form::kBad)
        return RecordRead::kBad;
    const QtnRecordTail &t = record->tail;
    if (t.state != kRecordPending && t.state != kRecordDone)
        return RecordRead::kBad;
    unsigned char key_id[kKeyIdSize];
    const bool have_key = StoreKeyId(key_id) == 0;
    if (form == kesp_qtn::Form::kV2) {
        if (strncmp(t.id, id.c_str(), sizeof(t.id)) != 0)
            return RecordRead::kOtherId;
        if (!have_key)
            return RecordRead::kNoKey;
        if (CRYPTO_memcmp(t.key_id, key_id, kKeyIdSize) != 0)
            return RecordRead::kKeyChanged;
    } else {
        static const unsigned char kNone[kDigestSize] = {0};
        if (t.state == kRecordPending)
            return memcmp(t.record_mac, kNone, kDigestSize) == 0 ? RecordRead::kPending
                                                                 : RecordRead::kBad;
        if (!have_key)
            return RecordRead::kNoKey;
    }
    unsigned char mac[kDigestSize];
    if (!RecordMac(*record, mac) || CRYPTO_memcmp(mac, t.record_mac, kDigestSize) != 0)
        return RecordRead::kBad;
    return t.state == kRecordPending ? RecordRead::kPending : RecordRead::kDone;
}

RecordRead ReadRecord(const std::string &inf, const std::string &id, QtnRecord *record)
{
    return ReadRecord(AT_FDCWD, inf, id, record);
}

/* ---- Folders of the store: the daemon's alone. */

/* Opens path as a folder without following a link and makes it the daemon's alone
 * (0700). 0; ENOENT when it is missing; -1, logged, when it is a link, another user's,
 * not a folder or not settable. */
int SecureFolder(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "quarantine folder %s refused: %s(%d)", path, strerror(err),
                     err);
        return err == ENOENT ? ENOENT : -1;
    }
    struct stat st;
    int rc = fstat(fd, &st) == 0 ? 0 : -1;
    if (rc == 0 && st.st_uid != geteuid()) {
        SCANCTRL_LOG(KESP_LOG_ERR, "quarantine folder %s refused: owned by uid %u", path,
                     (unsigned)st.st_uid);
        rc = -1;
    }
    if (rc == 0 && (st.st_mode & 07777) != 0700) {
        if (fchmod(fd, 0700) != 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "quarantine folder %s: chmod 0700 failed: %s(%d)", path,
                         strerror(errno), errno);
            rc = -1;
        } else {
            SCANCTRL_LOG(KESP_LOG_NOTICE, "quarantine folder %s: mode %04o set to 0700", path,
                         (unsigned)(st.st_mode & 07777));
        }
    }
    close(fd);
    return rc;
}

/* The VM's folder and its quarantine folder, made the daemon's alone: 0, ENOENT when
 * one is missing, -1 when one is refused. */
int SecureStoreRc(const char *vm_id)
{
    char vm_folder[kQtnPathSize];
    char folder[kQtnPathSize];
    if (kesp_vm_id_path(vm_folder, sizeof(vm_folder), "../guests/", vm_id, "") != 0 ||
        QuarantineFolder(folder, sizeof(folder), vm_id, false) != 0)
        return -1;
    int rc = SecureFolder(vm_folder);
    return rc != 0 ? rc : SecureFolder(folder);
}

bool SecureStore(const char *vm_id) { return SecureStoreRc(vm_id) == 0; }

/* ---- The restore's target: a path walked without links, a file made by descriptor. */

/* A folder on the way to a former path: its path and what fstat said of the folder
 * opened. */
using WayFolder = kesp_file_way_folder;

/* Opens the folder holding path's last component, from "/" one component at a time,
 * never following a link (kesp_file_open_way). 0 with *dir_fd and *name, or a
 * KESP_QTN_RESTORE_* code (logged unless quiet). With way, the folders opened, "/" first
 * and the folder of *dir_fd last. */
int OpenTargetFolder(const std::string &path, int *dir_fd, std::string *name,
                     std::vector<WayFolder> *way = nullptr, bool quiet = false)
{
    kesp_file_way_stop stop;
    int rc = kesp_file_open_way(path, dir_fd, name, way, &stop);
    if (rc == 0)
        return 0;
    if (rc == KESP_FILE_NOT_FULL_PATH)
        return KESP_QTN_RESTORE_BAD_PATH;
    if (stop.name.empty())
        return -1; /* "/" or a folder opened could not be looked at */
    const int err = stop.err;
    if (!quiet)
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR restore target %s: folder %s: %s(%d)", path.c_str(),
                     stop.name.c_str(), strerror(err), err);
    if (err == ENOENT)
        return KESP_QTN_RESTORE_NO_FOLDER;
    return err == ELOOP || err == ENOTDIR ? KESP_QTN_RESTORE_LINK : -1;
}

/* True when no user but root and owner can have put the folders of way where they
 * stand: each one's entry lies in a folder of root's or of owner's that no one else may
 * write, or, in a sticky folder others may write, is itself root's or owner's (only
 * they and the folder's owner rename it there: kesp_file_way_renamable). Otherwise false,
 * with *why. */
bool WayKeptFromOthers(const std::vector<WayFolder> &way, uid_t owner, std::string *why)
{
    const size_t i = kesp_file_way_renamable(way, owner);
    if (i == 0)
        return true;
    const struct stat &parent = way[i - 1].st;
    char text[160];
    snprintf(text, sizeof(text), " (uid %lu, mode %04o)", (unsigned long)parent.st_uid,
             (unsigned)(parent.st_mode & 07777));
    *why = "folder " + way[i].path + " can be renamed by a user other than root or the "
           "file's owner in " + way[i - 1].path + text;
    return false;
}

/* The generation of fd's inode, where its file system tells one: a reused inode number
 * comes with another generation. */
bool Generation(int fd, uint32_t *out)
{
    int generation = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &generation) != 0)
        return false;
    *out = (uint32_t)generation;
    return true;
}

/* Where the file of attr (a host file) stands at path: the file itself, and the folder
 * holding it when that folder's entry at path, reached without links, is that very
 * file (with their generations where told). removes: the quarantine removes the
 * file. */
kesp_qtn::Place PlaceOf(const char *path, const kesp_file_attr_stat &attr, bool removes)
{
    kesp_qtn::Place place;
    memset(&place, 0, sizeof(place));
    if (removes)
        place.flags |= kesp_qtn::kPlaceRemoved;
    if (attr.ino == 0)
        return place; /* a plug-in that does not know the file's identity */
    place.flags |= kesp_qtn::kPlaceFile;
    place.file_dev = attr.dev;
    place.file_ino = attr.ino;
    int dir_fd = -1;
    std::string name;
    if (OpenTargetFolder(path, &dir_fd, &name, nullptr, true) != 0)
        return place;
    struct stat entry;
    struct stat folder;
    if (fstatat(dir_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(entry.st_mode) && (uint64_t)entry.st_dev == attr.dev &&
        (uint64_t)entry.st_ino == attr.ino && fstat(dir_fd, &folder) == 0) {
        place.flags |= kesp_qtn::kPlaceFolder;
        place.folder_dev = (uint64_t)folder.st_dev;
        place.folder_ino = (uint64_t)folder.st_ino;
        if (Generation(dir_fd, &place.folder_generation))
            place.flags |= kesp_qtn::kPlaceFolderGeneration;
        int fd = kesp_file_openat(dir_fd, name.c_str(), O_RDONLY, 0);
        struct stat file;
        if (fd >= 0 && fstat(fd, &file) == 0 && (uint64_t)file.st_dev == attr.dev &&
            (uint64_t)file.st_ino == attr.ino && Generation(fd, &place.file_generation))
            place.flags |= kesp_qtn::kPlaceFileGeneration;
        if (fd >= 0)
            close(fd);
    }
    close(dir_fd);
    return place;
}

/* Copies src to dst from their starts, leaving blocks of zeros as holes; dst ends at
 * exactly the bytes copied. false on a failed read or write. */
bool CopySparse(int src, int dst, uint64_t *copied)
{
    std::vector<char> chunk(kCopyChunk); /* on the heap: pool threads have small stacks */
    char *buffer = chunk.data();
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(src, buffer, kCopyChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        bool zero = true;
        for (ssize_t i = 0; i < n && zero; i++)
            zero = buffer[i] == 0;
        if (!zero) {
            size_t done = 0;
            while (done < (size_t)n) {
                ssize_t w = pwrite(dst, buffer + done, (size_t)n - done, (off_t)(total + done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return false;
                done += (size_t)w;
            }
        }
        total += (uint64_t)n;
    }
    *copied = total;
    return ftruncate(dst, (off_t)total) == 0;
}

/* The answer of a restore whose write the file system of the former path (target) or of
 * the store refused with err (logged: what failed, its reason, that nothing was written
 * there and the copy stays), or fallback when err is no such refusal. */
int RestoreWriteRefused(bool target, const std::string &path, int err, int fallback)
{
    if (!kesp_qtn_write_refused(err) || err >= KESP_QTN_RESTORE_ERRNO_SPAN)
        return fallback;
    SCANCTRL_LOG(KESP_LOG_ERR,
                 "ERROR restore %s: %s refused the write: %s(%d); nothing was written at the "
                 "former path, the copy stays in quarantine",
                 path.c_str(),
                 target ? "the former path's file system"
                        : "the quarantine store's file system (the copy is decoded there first)",
                 strerror(err), err);
    return (target ? KESP_QTN_RESTORE_TARGET_WRITE : KESP_QTN_RESTORE_STORE_WRITE) + err;
}

/* Puts the content of src under name in dir_fd, a new file that never replaces one:
 * an unnamed file (or a temporary name where the file system has none) filled, synced,
 * given its owner and then its mode, then linked in. 0, KESP_QTN_RESTORE_TAKEN,
 * KESP_QTN_RESTORE_TARGET_WRITE + errno when the file system refused the file, or -1
 * (logged). */
int PlaceFile(int src, int dir_fd, const std::string &name, const std::string &path,
              const QtnRecordTail &tail)
{
    std::string tmp_name;
    Step("restore-create");
    int fd = openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0) {
        tmp_name = "." + name.substr(0, 200) + ".zvrXXXXXX";
        for (int i = 0; i < kNameTries && fd < 0; i++) {
            std::string candidate = tmp_name;
            static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
            unsigned char random[6];
            if (RAND_bytes(random, sizeof(random)) != 1)
                break;
            for (size_t k = 0; k < 6; k++)
                candidate[candidate.size() - 6 + k] = kChars[random[k] % (sizeof(kChars) - 1)];
            fd = openat(dir_fd, candidate.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
                tmp_name = candidate;
        }
        if (fd < 0) {
            const int err = errno;
            SCANCTRL_LOG(KESP_LOG_ERR, "ERROR restore %s: create failed: %s(%d)", path.c_str(),
                         strerror(err), err);
            return RestoreWriteRefused(true, path, err, -1);
        }
    }
    uint64_t copied = 0;
    int rc = 0;
    errno = 0;
    if (!CopySparse(src, fd, &copied) || copied != tail.size || fsync(fd) != 0) {
        const int err = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR restore %s: write failed: %s(%d)", path.c_str(),
                     strerror(err), err);
        rc = RestoreWriteRefused(true, path, err, -1);
    }
    /* The owner first (which drops any set-id bit), the mode last. */
    if (rc == 0 && fchown(fd, tail.uid, tail.gid) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR chown() %d", errno);
        rc = -1;
    }
    if (rc == 0 && fchmod(fd, (mode_t)(tail.mode & 07777)) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR restore %s: chmod failed: %s(%d)", path.c_str(),
                     strerror(errno), errno);
        rc = -1;
    }
    if (rc == 0) {
        Step("restore-link");
        int lrc;
        if (tmp_name.empty()) {
            char proc[64];
            snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
            lrc = linkat(AT_FDCWD, proc, dir_fd, name.c_str(), AT_SYMLINK_FOLLOW);
        } else {
            lrc = renameat2(dir_fd, tmp_name.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE);
            if (lrc == 0)
                tmp_name.clear(); /* nothing left to remove */
            else if (errno == EINVAL || errno == ENOSYS)
                lrc = linkat(dir_fd, tmp_name.c_str(), dir_fd, name.c_str(), 0);
        }
        if (lrc != 0) {
            int err = errno;
            SCANCTRL_LOG(KESP_LOG_ERR, "ERROR restore %s: %s(%d)", path.c_str(), strerror(err), err);
            rc = err == EEXIST ? KESP_QTN_RESTORE_TAKEN : RestoreWriteRefused(true, path, err, -1);
        }
    }
    close(fd);
    if (!tmp_name.empty())
        unlinkat(dir_fd, tmp_name.c_str(), 0);
    if (rc == 0 && fsync(dir_fd) != 0)
        SCANCTRL_LOG(KESP_LOG_WARNING, "restore %s: folder not synced: %d", path.c_str(), errno);
    return rc;
}

/* A marker of the store, an empty file made durable (it and the folder synced): true,
 * or false with errno set and nothing left. */
bool MakeMarker(int dir_fd, const std::string &name)
{
    unlinkat(dir_fd, name.c_str(), 0);
    int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && fsync(fd) == 0;
    int err = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && fsync(dir_fd) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlinkat(dir_fd, name.c_str(), 0);
        errno = err;
    }
    return ok;
}

/* The marker of a restore under way, "<id>.rsp": made and synced before the file is
 * linked in at its former path. 0, KESP_QTN_RESTORE_STORE_WRITE + errno when the store's
 * file system refused it, or -1 (logged). */
const char kRestoreMarker[] = ".rsp";

int MarkRestore(int dir_fd, const std::string &id)
{
    const std::string name = id + kRestoreMarker;
    if (!MakeMarker(dir_fd, name)) {
        const int err = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR restore of %s: marker %s not made: %s(%d)", id.c_str(),
                     name.c_str(), strerror(err), err);
        return RestoreWriteRefused(false, id, err, -1);
    }
    return 0;
}

/* The marker of a removal under way, "<id>.rmv": a quarantine that removes a host file
 * makes it durable before its record is finished and drops it once the removal is done
 * (or the quarantine failed and took its backup and record again); a removal that
 * failed leaves it, for the start to roll back. Only a finished
 * record with this marker beside it can be one whose file was never removed: the start
 * rolls back no other, whatever stands at its former path. A file of its own beside the
 * record, not a state of the record, so that records keep their form. */
const char kRemovalMarker[] = ".rmv";

class RemovalMark {
public:
    RemovalMark(const char *folder, const std::string &id)
        : m_folder(folder), m_name(id + kRemovalMarker)
    {
    }
    ~RemovalMark()
    {
        if (m_dir_fd < 0)
            return;
        Step("removal-unmark");
        unlinkat(m_dir_fd, m_name.c_str(), 0);
        (void)fsync(m_dir_fd);
        close(m_dir_fd);
    }
    RemovalMark(const RemovalMark &) = delete;
    RemovalMark &operator=(const RemovalMark &) = delete;
    /* 0, the store's result where its file system refused the marker, or -1 (logged). */
    int Make()
    {
        int dir_fd = open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_fd < 0 || !MakeMarker(dir_fd, m_name)) {
            int err = errno;
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] quarantine_file(): marker %s/%s not made: %s(%d)",
                         m_folder.c_str(), m_name.c_str(), strerror(err), err);
            if (dir_fd >= 0)
                close(dir_fd);
            return kesp_qtn_write_refused(err) ? kesp_qtn_store_write_code(err) : -1;
        }
        m_dir_fd = dir_fd;
        return 0;
    }
    /* Left in the store: the file was not removed, and the next start rolls back. */
    void Keep()
    {
        if (m_dir_fd >= 0)
            close(m_dir_fd);
        m_dir_fd = -1;
    }

private:
    std::string m_folder;
    std::string m_name;
    int m_dir_fd = -1;
};

/* True when the file at the record's former path (reached without links) is the
 * recorded one: a regular file of the recorded owner with the recorded size and content
 * (what a restore puts there) and, with same_file where the record holds the file's
 * identity, the very file that was copied. A folder on the way that is gone is no
 * fault: nothing is in place. */
bool FileInPlace(const QtnRecord &record, bool same_file)
{
    int dir_fd = -1;
    std::string name;
    if (OpenTargetFolder(record.path, &dir_fd, &name, nullptr, true) != 0)
        return false;
    int fd = kesp_file_openat(dir_fd, name.c_str(), O_RDONLY, 0);
    close(dir_fd);
    if (fd < 0)
        return false;
    struct stat st;
    unsigned char content[kDigestSize];
    uint64_t length = 0;
    const kesp_qtn::Place &place = record.place;
    const uint32_t told = same_file && record.has_place ? place.flags : 0;
    uint32_t generation = 0;
    bool same = fstat(fd, &st) == 0 && st.st_uid == record.tail.uid &&
                st.st_gid == record.tail.gid && (uint64_t)st.st_size == record.tail.size &&
                ((told & kesp_qtn::kPlaceFile) == 0 ||
                 ((uint64_t)st.st_dev == place.file_dev && (uint64_t)st.st_ino == place.file_ino)) &&
                ((told & kesp_qtn::kPlaceFileGeneration) == 0 ||
                 (Generation(fd, &generation) && generation == place.file_generation)) &&
                DigestFd(fd, false, content, &length) && length == record.tail.size &&
                memcmp(content, record.tail.content_sha256, kDigestSize) == 0;
    close(fd);
    return same;
}

/* Length of the ids a quarantine that removes its file gives (mkstemp's "XXXXXX"); a
 * suspicious file's backup, which leaves the file in place, is named by the
 * de-duplication index (PARDEX_COPY_NAME_LEN). */
constexpr size_t kQuarantineIdLength = 6;
static_assert(PARDEX_COPY_NAME_LEN != kQuarantineIdLength, "the two kinds of id differ in length");

/* True for a finished record of a quarantine that removes its file whose former path
 * still holds that file (its owner, size and content, and the very file where the
 * record holds its identity). Asked only of a record whose removal marker a kill left:
 * the kill came after the record was finished and before the file was removed. A record
 * without a place tells the kind of quarantine by its id. */
bool RemovalLeftUndone(const QtnRecord &record, const std::string &id)
{
    const bool removes = record.has_place
                             ? (record.place.flags & kesp_qtn::kPlaceRemoved) != 0
                             : id.size() == kQuarantineIdLength;
    return removes && FileInPlace(record, true);
}

/* The file's size as far as the io-plugin knows it: the 64-bit size of the stat record
 * when the plug-in gives one, else its 32-bit size taken unsigned. A getsize that fails
 * for a size its 32 bits cannot hold is no failure when the stat record has the size. */
int KnownSize(KXIOPlugIn *io, uint64_t *size, kesp_file_attr_stat *attr, int *attr_rc)
{
    *attr_rc = -1;
    if (io->cf_GetAttrEx != nullptr) {
        memset(attr, 0, sizeof(*attr));
        int32_t attr_size = (int32_t)sizeof(*attr);
        *attr_rc = io->cf_GetAttrEx(io->priv, KESP_FILE_ATTR_STAT, attr, &attr_size);
        if (*attr_rc == 0 &&
            (attr->type != KESP_FILE_ATTR_STAT || attr_size < (int32_t)sizeof(*attr)))
            *attr_rc = -1;
    }
    const bool have_attr = *attr_rc == 0;
    if (io->cf_GetSize == nullptr)
        return -1;
    int32_t fsize = 0;
    int rc = io->cf_GetSize(io->priv, &fsize);
    if (rc != 0 && !(have_attr && attr->size > (uint64_t)INT32_MAX))
        return rc;
    *size = have_attr ? attr->size : (uint64_t)(uint32_t)fsize;
    return 0;
}

/* A write into the store (what names it) that failed with err: logged with its reason,
 * the store's result for it. */
int StoreWriteFailed(const char *what, const std::string &path, int err)
{
    SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] quarantine failed - %s %s: %s(%d)", what, path.c_str(),
                 strerror(err), err);
    return kesp_qtn_store_write_code(err);
}

/* Copies the io-plugin's file from its start to its end into fd, the temporary copy tmp
 * (zeros left as holes), hashing it: 0, the seek's code, -96 for a failed or over-long
 * read, -77 when the file proves larger than limit, or the store's result of a write
 * that failed (kesp_qtn_store_write_code: the file system full ...). */
int CopyToEnd(KXIOPlugIn *io, int fd, const std::string &tmp, uint64_t limit, uint64_t *copied,
              unsigned char sha256[kDigestSize])
{
    if (io->cf_Seek == nullptr || io->cf_Read == nullptr)
        return -96;
    int32_t pos = -1;
    int rc = io->cf_Seek(io->priv, 0, &pos, 0);
    if (rc != 0)
        return rc;
    if (pos != 0)
        return -96;
    Digest digest(false);
    std::vector<char> chunk(kCopyChunk); /* on the heap: pool threads have small stacks */
    char *buffer = chunk.data();
    uint64_t total = 0;
    for (;;) {
        uint32_t got = 0;
        rc = io->cf_Read(io->priv, buffer, (uint32_t)kCopyChunk, &got);
        if (rc != 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d", "quarantine, cf_Read() failed ", rc);
            return -96;
        }
        if (got == 0)
            break;
        if (got > kCopyChunk)
            return -96;
        if (total + got > limit) {
            SCANCTRL_LOG(KESP_LOG_INFO, "qtn space check failed");
            return -77;
        }
        digest.Update(buffer, got);
        bool zero = true;
        for (uint32_t i = 0; i < got && zero; i++)
            zero = buffer[i] == 0;
        size_t done = zero ? got : 0;
        while (done < got) {
            ssize_t n = pwrite(fd, buffer + done, got - done, (off_t)(total + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return StoreWriteFailed("write of the copy", tmp, n < 0 ? errno : ENOSPC);
            done += (size_t)n;
        }
        total += got;
    }
    if (ftruncate(fd, (off_t)total) != 0 || fsync(fd) != 0)
        return StoreWriteFailed("write of the copy", tmp, errno);
    if (!digest.Final(sha256)) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d", "quarantine failed ", -96);
        return -96;
    }
    *copied = total;
    return 0;
}

struct BackupJob {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER; /* on the monotonic clock for a wait */
    const char *source = nullptr;
    const char *qtn = nullptr;
    int result = 0;
    int err = 0; /* errno the engine left: why a write of the backup failed */
    int done = 0;
};

/* The backup stays the daemon's (mode 0600 from the engine): the owner of the file it
 * keeps never reaches it; the owner is kept in the record for the restore. */
void ExecEncBackupFile(BackupJob *job)
{
    errno = 0; /* what the engine leaves tells why it failed, never an older failure */
    int rc = KXEncBackupFile(job->source, job->qtn);
    const int err = errno;
    pthread_mutex_lock(&job->mutex);
    job->result = rc;
    job->err = rc != 0 ? err : 0;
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
 * 10 seconds of the clock seam; *err the errno the encoding left when it failed. */
int EncodeInThread(KXIOPlugIn *io, const char *source, const char *qtn, int *err)
{
    *err = 0;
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
    *err = job.err;
    pthread_mutex_unlock(&job.mutex);
    pthread_join(thread, nullptr);
    pthread_cond_destroy(&job.cond);
    pthread_mutex_destroy(&job.mutex);
    return rc;
}

/* Makes the finished backup durable: its content and its folder entry. 0, or -1 with
 * errno set. */
int SyncBackup(const char *qtn, const char *folder)
{
    int fd = kesp_file_open(qtn, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    if (rc != 0) {
        errno = err;
        return -1;
    }
    int dfd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    rc = fsync(dfd);
    err = errno;
    close(dfd);
    errno = err;
    return rc == 0 ? 0 : -1;
}

/* The result of an engine call that wrote into the store (what, into path) and failed
 * with rc, err the errno it left: the store's result when the file system refused the
 * write (full, quota, I/O error ...), logged with its reason; else the engine's code. */
int EngineWriteResult(const char *what, const std::string &path, int rc, int err)
{
    if (rc == 0 || !kesp_qtn_write_refused(err))
        return rc;
    SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] quarantine failed - %s %s: %d, %s(%d)", what,
                 path.c_str(), rc, strerror(err), err);
    return kesp_qtn_store_write_code(err);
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
    g_reserved_kb = 0;
    pthread_mutex_lock(&g_key_lock);
    kesp_secret_wipe(g_key, sizeof(g_key));
    g_key_loaded = false;
    pthread_mutex_unlock(&g_key_lock);
}

int quarantine_file(KXIOPlugIn *io, kesp_scan_result *result, char *id, int64_t *size, int mode)
{
    if (io == nullptr || result == nullptr || id == nullptr || size == nullptr ||
        (mode != SCTRL_QTN_MODE_QUARANTINE && mode != SCTRL_QTN_MODE_BACKUP)) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] quarantine_file(): bad arguments");
        return -1;
    }
    /* 1. The former path (the request's, when it named one), the size. */
    const char *former = result->old_target != nullptr && result->old_target[0] != '\0'
                             ? result->old_target
                             : result->target;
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
    uint64_t fsize = 0;
    kesp_file_attr_stat attr;
    int attr_rc = -1;
    int rc = KnownSize(io, &fsize, &attr, &attr_rc);
    if (rc != 0)
        return rc;
    const bool have_attr = attr_rc == 0;
    /* A host file's owner and mode go into the record: without them no restore. */
    if (host && !have_attr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "quarantine failed - copy_filte_attr() = %d", attr_rc);
        return attr_rc;
    }

    /* 2., 3. Folder, flag file, the size check. */
    char folder[kQtnPathSize];
    char folder_slash[kQtnPathSize];
    if (QuarantineFolder(folder, sizeof(folder), vm_id, false) != 0 ||
        QuarantineFolder(folder_slash, sizeof(folder_slash), vm_id, true) != 0)
        return -95;
    /* Made on first use by whichever road quarantines (the store then takes it as its
     * own below); without "../guests/<vm>" the store stays missing and the copy fails. */
    if (kesp_vm_quarantine_folder_make(vm_id, 0700) == 0)
        SCANCTRL_LOG(KESP_LOG_INFO, "quarantine folder %s made", folder);
    const std::string flag = std::string(folder) + "/qtn_flag";
    int64_t max_file;
    int64_t limit_mb;
    {
        Hold hold;
        max_file = g_max_file_size_b;
        limit_mb = g_max_space_mb;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, " check qtn file size %lu vs max %lu\n", (unsigned long)fsize,
                 (unsigned long)max_file);
    if (fsize > (uint64_t)max_file) {
        id[0] = '\0';
        SCANCTRL_LOG(KESP_LOG_INFO, "qtn space check failed");
        return -77;
    }

    /* 4., 5. Usage, recounts, the space check with its reservation and the one notice. */
    const int64_t kb = (int64_t)quarantine_usage_kb(fsize);
    Reservation room;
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
        SCANCTRL_LOG(KESP_LOG_DEBUG, "check used %ld + reserved %ld + sz kB %ld > %ld",
                     (long)g_global.usage_kb, (long)g_reserved_kb, (long)kb,
                     (long)(g_max_space_mb * 1024));
        fits = FitsLocked(kb);
        if (fits)
            room.TakeLocked(kb);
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
    /* 7. The temporary copy, in a store made the daemon's alone first. */
    std::string tmp;
    std::string qid;
    int fd = -1;
    if (mode == SCTRL_QTN_MODE_QUARANTINE) {
        if (!SecureStore(vm_id))
            return -95;
        Step("temp-create");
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
        Step("dedup-query");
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
            int sfd = kesp_file_open(stored.c_str(), O_RDONLY, 0);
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
        if (!SecureStore(vm_id))
            return -95;
        tmp = std::string(folder_slash) + copy_name;
        Step("temp-create");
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
    const std::string vfy = tmp + ".vfy";

    /* 8. The copy, to the file's end, with its digest; the owner and mode for the record.
     * The engine encodes this copy, never the former path, which its owner could have
     * turned into a link. */
    *size = 0;
    QtnRecord record;
    memset(&record.tail, 0, sizeof(record.tail));
    memcpy(record.tail.magic, kRecordMagic, kRecordMagicSize);
    record.tail.version = kRecordVersion;
    record.tail.state = kRecordPending;
    record.path = former;
    if (result->virus_first != nullptr)
        record.detection.assign(result->virus_first->virus_name,
                                strnlen(result->virus_first->virus_name, KESP_VIRUS_NAME_SIZE));
    Step("copy");
    /* The removal rests on this copy, held against the state taken right before it: a
     * file grown before that state (the copy reads no further than the size at open),
     * or written after it, is kept (here, or at step 12). */
    sctrl_content_state at_copy;
    uint64_t copied = 0;
    rc = sctrl_copy_held(io, former, "quarantine", &at_copy, [&](uint64_t *bytes) {
        const int copy_rc = CopyToEnd(io, fd, tmp, (uint64_t)max_file, &copied,
                                      record.tail.content_sha256);
        *bytes = copied;
        return copy_rc;
    });
    if (rc == 0 && !at_copy.known && have_attr && copied != attr.size) {
        /* No state to hold the copy to: the size of the first check. */
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s quarantine refused: the file was written meanwhile, "
                     "it is kept (copied %lu of %lu bytes): %d", former, (unsigned long)copied,
                     (unsigned long)attr.size, KX_IOPLUGIN_ERR_CHANGED);
        rc = KX_IOPLUGIN_ERR_CHANGED;
    }
    /* The room reserved at the check is the size first seen: a larger copy reserves the
     * rest, or is refused as not fitting. */
    if (rc == 0 && !room.GrowTo((int64_t)quarantine_usage_kb(copied))) {
        SCANCTRL_LOG(KESP_LOG_INFO, "qtn space check failed");
        rc = -77;
    }
    if (close(fd) != 0 && rc == 0)
        rc = StoreWriteFailed("write of the copy", tmp, errno);
    if (rc != 0) {
        if (rc == -77)
            id[0] = '\0';
        unlink(tmp.c_str());
        return rc;
    }
    record.tail.size = copied;
    record.tail.usage_kb = (int64_t)quarantine_usage_kb(copied);
    record.tail.uid = have_attr ? attr.uid : (uint32_t)geteuid();
    record.tail.gid = have_attr ? attr.gid : (uint32_t)getegid();
    record.tail.mode = have_attr ? (attr.mode & 07777) : 0600;
    /* A host file's place: its restore goes back into the folder it left, and a start
     * after a kill before its removal finds it still in place. */
    if (host) {
        record.has_place = true;
        record.place = PlaceOf(former, attr, mode == SCTRL_QTN_MODE_QUARANTINE);
    }
    Step("record-pending");
    rc = WriteRecord(&record, inf, qid);
    if (rc != 0) {
        unlink(tmp.c_str());
        return rc;
    }

    /* 9. The encoding; the copy goes; the backup must decode to the copy. */
    Step("encode");
    int enc_rc;
    int enc_err = 0;
    if (!host) {
        enc_rc = EncodeInThread(io, tmp.c_str(), qtn.c_str(), &enc_err);
    } else {
        BackupJob job;
        job.source = tmp.c_str();
        job.qtn = qtn.c_str();
        ExecEncBackupFile(&job);
        enc_rc = job.result;
        enc_err = job.err;
        pthread_cond_destroy(&job.cond);
        pthread_mutex_destroy(&job.mutex);
    }
    enc_rc = EngineWriteResult("the engine's write of the backup", qtn, enc_rc, enc_err);
    Step("temp-remove");
    unlink(tmp.c_str());
    if (enc_rc == 0) {
        Step("verify");
        unsigned char check[kDigestSize];
        uint64_t check_length = 0;
        errno = 0;
        int vrc = KXRestoreFile(qtn.c_str(), vfy.c_str());
        vrc = EngineWriteResult("the engine's check decode of the backup", vfy, vrc, errno);
        bool same = vrc == 0 && DigestFile(vfy.c_str(), false, check, &check_length) &&
                    check_length == copied &&
                    memcmp(check, record.tail.content_sha256, kDigestSize) == 0;
        unlink(vfy.c_str());
        if (!same) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] quarantine_file(): backup %s does not give back %s: %d",
                         qtn.c_str(), former, vrc);
            enc_rc = vrc != 0 ? vrc : -1;
        }
    }
    if (enc_rc == 0 && chmod(qtn.c_str(), 0600) != 0)
        enc_rc = -1;
    /* The removal marker before the record is finished, dropped on every return. */
    RemovalMark removal_mark(folder, qid);
    if (enc_rc == 0 && host && mode == SCTRL_QTN_MODE_QUARANTINE) {
        Step("removal-mark");
        enc_rc = removal_mark.Make();
    }

    /* 10. The record completed with the backup's keyed digest; all of it synced. */
    struct stat qst;
    if (enc_rc == 0) {
        record.tail.state = kRecordDone;
        if (!DigestFile(qtn.c_str(), true, record.tail.backup_mac, nullptr)) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] quarantine_file(): no digest of %s", qtn.c_str());
            enc_rc = -1;
        } else {
            Step("record-done");
            int wrc = WriteRecord(&record, inf, qid);
            if (wrc != 0)
                enc_rc = wrc;
        }
    }
    if (enc_rc == 0)
        Step("backup-sync");
    if (enc_rc == 0 && SyncBackup(qtn.c_str(), folder) != 0) {
        const int err = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s quarantine_file(): backup %s not synced: %d", "",
                     qtn.c_str(), err);
        enc_rc = kesp_qtn_write_refused(err) ? StoreWriteFailed("sync of the backup", qtn, err)
                                             : -1;
    }
    if (enc_rc == 0 && stat(qtn.c_str(), &qst) != 0)
        enc_rc = -1;
    if (enc_rc != 0) {
        Step("fail-remove");
        unlink(qtn.c_str());
        unlink(inf.c_str());
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s quarantine_file(): KXEncBackupFile() failed.: %d", "",
                     enc_rc);
        return (enc_rc == -1 || enc_rc == -2 || enc_rc == -3) ? -72 : enc_rc;
    }

    /* 11. The id and the size. */
    snprintf(id, SCTRL_QTN_ID_SIZE, "%s", qid.c_str());
    *size = qst.st_size;

    /* 12. The scanned file goes, now that its backup is safe. */
    int ret = 0;
    if (mode == SCTRL_QTN_MODE_QUARANTINE) {
        Step("original-remove");
        rc = sctrl_content_state_check(io, &at_copy, former, "quarantine");
        if (rc == 0)
            rc = io->cf_Replace != nullptr ? io->cf_Replace(io->priv, nullptr) : -1;
        if (rc == KX_IOPLUGIN_ERR_MOVED || rc == KX_IOPLUGIN_ERR_NOENT || rc == KX_IOPLUGIN_ERR_CHANGED) {
            /* The name no longer names the file that was copied (a file saved anew over
             * it, a folder swapped for a link, the file deleted or renamed away), or the
             * file was written after its copy: that file stays as it is (never
             * truncated), nothing else is touched, and its backup goes with the failed
             * quarantine, so the store holds nothing that no detection accounts for. */
            Step("moved-remove");
            unlink(qtn.c_str());
            unlink(inf.c_str());
            id[0] = '\0';
            *size = 0;
            SCANCTRL_LOG(KESP_LOG_ERR,
                         "[SCAN] %s quarantine_file() - %s, backup %s dropped: %d", former,
                         rc == KX_IOPLUGIN_ERR_CHANGED
                             ? "the file was written after it was copied"
                             : "the name no longer names the scanned file",
                         qtn.c_str(), rc);
            return rc;
        }
        if (rc != 0) {
            rc = io->cf_SetSize != nullptr ? io->cf_SetSize(io->priv, 0) : -1;
            if (rc != 0) {
                SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s quarantine_file() - cf_Replace()/cf_SetSize() failed: %d",
                             former, rc);
                ret = rc;
                removal_mark.Keep();
            }
        }
    }

    /* 13. Usage: the file's real size, as the restore subtracts it, in place of what was
     * reserved. */
    room.Store(vm_id, record.tail.usage_kb);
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
    const std::string id = usable ? qid : "";
    const std::string base = std::string(folder) + "/" + id;
    const std::string qtn = base + ".qtn";
    const std::string rst = base + ".rst";
    SCANCTRL_LOG(KESP_LOG_INFO, "-->%s() %s (%s)", __func__, qtn.c_str(), id.c_str());
    auto refuse = [&](int code) {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "<-- %s() (%s)", "restore_file", id.c_str());
        return code;
    };
    auto not_found = [&](int err) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR stat (%s) = %d", qtn.c_str(), err);
        return refuse(KESP_QTN_RESTORE_NOT_FOUND);
    };
    if (!usable)
        return not_found(ENOENT);

    /* The store's folders as the quarantine takes them (the daemon's alone, no link)
     * before anything in them is read; then everything by the folder's descriptor. */
    int store = SecureStoreRc(kHostVm);
    if (store == ENOENT)
        return not_found(ENOENT);
    int dir_fd = store == 0 ? open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct stat dst;
    if (dir_fd < 0 || fstat(dir_fd, &dst) != 0 || dst.st_uid != geteuid() ||
        (dst.st_mode & 077) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR quarantine folder %s refused: not restored", folder);
        if (dir_fd >= 0)
            close(dir_fd);
        return refuse(KESP_QTN_RESTORE_STORE);
    }
    /* Only the regular file at the name: a FIFO put there must not hold the restore,
     * nor the store's lock, for ever. */
    int qfd = kesp_file_openat(dir_fd, (id + ".qtn").c_str(), O_RDONLY, 0);
    if (qfd < 0) {
        int err = errno;
        close(dir_fd);
        if (!kesp_file_refused(err))
            return not_found(err);
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR quarantine backup %s refused: %s: not restored",
                     qtn.c_str(), kesp_file_strerror(err));
        return refuse(KESP_QTN_RESTORE_NOT_FOUND);
    }
    auto done = [&](int code) {
        close(qfd);
        close(dir_fd);
        return refuse(code);
    };

    /* The record names the target and vouches for the backup; nothing else is trusted. */
    QtnRecord record;
    switch (ReadRecord(dir_fd, id + ".inf", id, &record)) {
    case RecordRead::kDone:
        break;
    case RecordRead::kNone:
    case RecordRead::kLegacy:
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR no quarantine record of %s: not restored", qtn.c_str());
        return done(KESP_QTN_RESTORE_NO_RECORD);
    case RecordRead::kOtherId:
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR quarantine record of %s belongs to id %.*s: not restored",
                     qtn.c_str(), (int)sizeof(record.tail.id), record.tail.id);
        return done(KESP_QTN_RESTORE_OTHER_ID);
    case RecordRead::kKeyChanged:
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR quarantine record of %s was made under another key "
                     "than %s: not restored", qtn.c_str(), kKeyFile);
        return done(KESP_QTN_RESTORE_KEY_CHANGED);
    case RecordRead::kNoKey:
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR quarantine key %s cannot be used: %s not restored",
                     kKeyFile, qtn.c_str());
        return done(KESP_QTN_RESTORE_KEY_UNUSABLE);
    case RecordRead::kBad:
    case RecordRead::kPending:
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR quarantine record or backup of %s changed: not restored",
                     qtn.c_str());
        return done(KESP_QTN_RESTORE_TAMPERED);
    }
    unsigned char mac[kDigestSize];
    if (!DigestFd(qfd, true, mac, nullptr) ||
        CRYPTO_memcmp(mac, record.tail.backup_mac, kDigestSize) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR quarantine record or backup of %s changed: not restored",
                     qtn.c_str());
        return done(KESP_QTN_RESTORE_TAMPERED);
    }
    /* The engine reads the very file whose digest was checked. */
    char qtn_fd_path[64];
    snprintf(qtn_fd_path, sizeof(qtn_fd_path), "/proc/self/fd/%d", qfd);
    KXBACKUPINFO info;
    memset(&info, 0, sizeof(info));
    int rc = KXGetBackupFileInfo(qtn_fd_path, &info);
    if (rc != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR KXGetBackupFileInfo() %d", rc);
        return done(rc);
    }
    info.FileName[sizeof(info.FileName) - 1] = '\0';
    info.PlatformName[sizeof(info.PlatformName) - 1] = '\0';
    const std::string &target = record.path;
    SCANCTRL_LOG(KESP_LOG_INFO, "FileName [%s]\n", info.FileName);
    SCANCTRL_LOG(KESP_LOG_INFO, "PlatformName [%s]\n", info.PlatformName);
    SCANCTRL_LOG(KESP_LOG_INFO, "FileAttrib [%ld]\n", (long)info.FileAttrib);
    SCANCTRL_LOG(KESP_LOG_INFO, "IsUnicode [%x]\n", (unsigned)info.IsUnicode);
    SCANCTRL_LOG(KESP_LOG_INFO, "backupTime [%x]\n", (unsigned)info.backupTime);
    SCANCTRL_LOG(KESP_LOG_INFO, "====================================\n");
    SCANCTRL_LOG(KESP_LOG_INFO, "src [%s] --> target [%s]\n", qtn.c_str(), target.c_str());

    /* The target's folder, reached without links; a taken name is refused before any
     * byte is written (and again, atomically, when the file is linked in). */
    int target_dir = -1;
    std::string name;
    std::vector<WayFolder> way;
    rc = OpenTargetFolder(target, &target_dir, &name, &way);
    if (rc != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR restore target [%s] refused: %d", target.c_str(), rc);
        return done(rc);
    }
    /* Only into a folder of root's or of the file's own owner: whatever became of the
     * former path since, no one else is handed the file. */
    struct stat fst;
    if (fstat(target_dir, &fst) != 0 || (fst.st_uid != 0 && fst.st_uid != record.tail.uid)) {
        SCANCTRL_LOG(KESP_LOG_ERR,
                     "ERROR restore target [%s] refused: its folder belongs to uid %ld, neither "
                     "root nor the file's owner %lu",
                     target.c_str(), (long)fst.st_uid, (unsigned long)record.tail.uid);
        close(target_dir);
        return done(KESP_QTN_RESTORE_FOREIGN_FOLDER);
    }
    /* Into the folder the file left. Where the record does not know it (made before
     * records kept it) or the path now leads to another folder, only when no user but
     * root and the file's owner can have put the folders on the way where they stand:
     * else one could rename root's folders so that another of them stands at the path,
     * and be handed the file there. */
    const kesp_qtn::Place &place = record.place;
    uint32_t generation = 0;
    const bool left_folder = record.has_place && (place.flags & kesp_qtn::kPlaceFolder) != 0 &&
                             (uint64_t)fst.st_dev == place.folder_dev &&
                             (uint64_t)fst.st_ino == place.folder_ino &&
                             ((place.flags & kesp_qtn::kPlaceFolderGeneration) == 0 ||
                              (Generation(target_dir, &generation) &&
                               generation == place.folder_generation));
    std::string why;
    if (!left_folder && !WayKeptFromOthers(way, (uid_t)record.tail.uid, &why)) {
        SCANCTRL_LOG(KESP_LOG_ERR,
                     "ERROR restore target [%s] refused: %s, and %s: not restored", target.c_str(),
                     record.has_place && (place.flags & kesp_qtn::kPlaceFolder) != 0
                         ? "its folder is not the one the file left"
                         : "its record does not tell the folder the file left",
                     why.c_str());
        close(target_dir);
        return done(KESP_QTN_RESTORE_MOVABLE_FOLDER);
    }
    struct stat tst;
    if (fstatat(target_dir, name.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR restore target [%s] is taken: not restored", target.c_str());
        close(target_dir);
        return done(KESP_QTN_RESTORE_TAKEN);
    }

    /* Decoded inside the store, opened once and unnamed at once: the check of its
     * content and the copy into place read that one descriptor. */
    Step("restore-decode");
    unlinkat(dir_fd, (id + ".rst").c_str(), 0);
    errno = 0;
    rc = KXRestoreFile(qtn_fd_path, rst.c_str());
    if (rc != 0) {
        const int err = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR KXReStoreFile() %d", rc);
        unlinkat(dir_fd, (id + ".rst").c_str(), 0);
        close(target_dir);
        return done(RestoreWriteRefused(false, target, err, rc));
    }
    Step("restore-open");
    int src = kesp_file_openat(dir_fd, (id + ".rst").c_str(), O_RDONLY, 0);
    struct stat sst;
    bool own = src >= 0 && fstat(src, &sst) == 0 && S_ISREG(sst.st_mode) &&
               sst.st_uid == geteuid() && sst.st_nlink == 1;
    Step("restore-cleanup");
    unlinkat(dir_fd, (id + ".rst").c_str(), 0);
    unsigned char content[kDigestSize];
    uint64_t length = 0;
    if (!own || !DigestFd(src, false, content, &length) || length != record.tail.size ||
        memcmp(content, record.tail.content_sha256, kDigestSize) != 0 ||
        lseek(src, 0, SEEK_SET) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR decoded %s does not match its record: not restored",
                     qtn.c_str());
        if (src >= 0)
            close(src);
        close(target_dir);
        return done(KESP_QTN_RESTORE_TAMPERED);
    }
    rc = MarkRestore(dir_fd, id);
    if (rc == 0)
        rc = PlaceFile(src, target_dir, name, target, record.tail);
    close(src);
    close(target_dir);
    if (rc != 0) {
        unlinkat(dir_fd, (id + kRestoreMarker).c_str(), 0);
        return done(rc);
    }
    int ret = 0;
    Step("restore-drop");
    if (unlinkat(dir_fd, (id + ".qtn").c_str(), 0) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ERROR unlink() %d", errno);
        ret = -1;
    }
    unlinkat(dir_fd, (id + ".inf").c_str(), 0);
    (void)fsync(dir_fd);
    /* The marker last: until it goes, a restart finishes this restore. */
    unlinkat(dir_fd, (id + kRestoreMarker).c_str(), 0);
    (void)fsync(dir_fd);
    close(qfd);
    close(dir_fd);
    /* What the quarantine added and a recount counts. */
    {
        Hold hold;
        AddUsage(&g_usage[kHostVm], -(int64_t)quarantine_usage_kb(record.tail.size));
    }
    return ret;
}

/* Made ready at start: the folders the daemon's alone, and what a kill left behind
 * removed: temporary files, backups whose record is still pending (the file they were
 * made of was never removed: for the host it is checked to be still in place), and
 * backups whose removal marker is left while their file is still in place. */
void quarantine_open_store(void)
{
    DIR *guests = opendir(kGuests);
    if (guests == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "open ../guests dir failed\n");
        return;
    }
    {
        /* The key first: a key made anew with backups already stored is said now. */
        unsigned char key_id[kKeyIdSize];
        if (StoreKeyId(key_id) != 0)
            SCANCTRL_LOG(KESP_LOG_ERR, "quarantine key %s cannot be used: no backup is made or "
                         "restored until it is mended", kKeyFile);
    }
    std::vector<std::string> vms;
    while (struct dirent *de = readdir(guests))
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0 && kesp_vm_id_valid(de->d_name))
            vms.push_back(de->d_name);
    closedir(guests);
    for (const std::string &vm : vms) {
        char folder[kQtnPathSize];
        struct stat fst;
        if (QuarantineFolder(folder, sizeof(folder), vm.c_str(), false) != 0 ||
            lstat(folder, &fst) != 0 || !S_ISDIR(fst.st_mode) || !SecureStore(vm.c_str()))
            continue;
        const bool host = vm == kHostVm;
        DIR *dir = opendir(folder);
        if (dir == nullptr)
            continue;
        std::vector<std::string> names;
        while (struct dirent *de = readdir(dir))
            if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
                names.push_back(de->d_name);
        closedir(dir);
        auto has = [&](const std::string &n) {
            return std::find(names.begin(), names.end(), n) != names.end();
        };
        auto drop = [&](const std::string &n, const char *why) {
            std::string path = std::string(folder) + "/" + n;
            if (unlink(path.c_str()) == 0)
                SCANCTRL_LOG(KESP_LOG_NOTICE, "quarantine: removed %s (%s)", path.c_str(), why);
            else
                SCANCTRL_LOG(KESP_LOG_ERR, "quarantine: %s not removed: %s(%d)", path.c_str(),
                             strerror(errno), errno);
        };
        /* Restores a kill interrupted after their marker: finished when the file at the
         * former path is the one restored, else rolled back (the backup kept). */
        std::vector<std::string> finished;
        for (const std::string &n : names) {
            const size_t len = n.size();
            const size_t mlen = sizeof(kRestoreMarker) - 1;
            if (len <= mlen || n.compare(len - mlen, mlen, kRestoreMarker) != 0 ||
                n.find('.') != len - mlen)
                continue;
            const std::string stem = n.substr(0, len - mlen);
            QtnRecord record;
            if (host && has(stem + ".qtn") &&
                ReadRecord(std::string(folder) + "/" + stem + ".inf", stem, &record) == RecordRead::kDone &&
                FileInPlace(record, false)) {
                drop(stem + ".qtn", "backup of a restore finished at start");
                drop(stem + ".inf", "record of a restore finished at start");
                finished.push_back(stem);
                SCANCTRL_LOG(KESP_LOG_NOTICE, "quarantine: restore of %s/%s to %s finished at start",
                             folder, stem.c_str(), record.path.c_str());
            } else if (has(stem + ".qtn")) {
                SCANCTRL_LOG(KESP_LOG_NOTICE, "quarantine: restore of %s/%s did not finish: its "
                             "backup is kept", folder, stem.c_str());
            }
            struct stat mst;
            if (lstat((std::string(folder) + "/" + n).c_str(), &mst) == 0 && S_ISREG(mst.st_mode))
                drop(n, "marker of an interrupted restore");
        }
        /* Quarantines a kill stopped between their finished record and the removal of
         * their file (their removal marker still here): rolled back when the file is
         * still in place, as an unfinished one is; kept when it was removed. Only these
         * former paths are looked at: no other finished quarantine is rolled back. */
        for (const std::string &n : names) {
            const size_t len = n.size();
            const size_t mlen = sizeof(kRemovalMarker) - 1;
            if (len <= mlen || n.compare(len - mlen, mlen, kRemovalMarker) != 0 ||
                n.find('.') != len - mlen)
                continue;
            struct stat mst;
            if (lstat((std::string(folder) + "/" + n).c_str(), &mst) != 0 ||
                !S_ISREG(mst.st_mode))
                continue;
            const std::string stem = n.substr(0, len - mlen);
            const std::string inf = std::string(folder) + "/" + stem + ".inf";
            QtnRecord record;
            if (has(stem + ".qtn") && ReadRecord(inf, stem, &record) == RecordRead::kDone) {
                if (host && RemovalLeftUndone(record, stem)) {
                    drop(stem + ".qtn",
                         "backup of a quarantine that did not finish: its file is still in place");
                    drop(stem + ".inf", "record of a quarantine that did not finish");
                    finished.push_back(stem);
                    SCANCTRL_LOG(KESP_LOG_NOTICE, "quarantine: %s/%s rolled back at start: %s still "
                                 "holds the file it was made of", folder, stem.c_str(),
                                 record.path.c_str());
                } else {
                    SCANCTRL_LOG(KESP_LOG_NOTICE, "quarantine: %s/%s kept: %s no longer holds the "
                                 "file it was made of", folder, stem.c_str(), record.path.c_str());
                }
            }
            drop(n, "marker of an interrupted removal");
        }
        for (const std::string &stem : finished)
            names.erase(std::remove_if(names.begin(), names.end(),
                                       [&](const std::string &n) {
                                           return n == stem + ".qtn" || n == stem + ".inf";
                                       }),
                        names.end());
        for (const std::string &n : names) {
            if (n == PARDEX_INDEX_NAME || n == "qtn_flag")
                continue;
            size_t dot = n.find('.');
            std::string stem = n.substr(0, dot);
            std::string suffix = dot == std::string::npos ? "" : n.substr(dot);
            if (suffix == ".qtn") {
                QtnRecord record;
                const std::string inf = std::string(folder) + "/" + stem + ".inf";
                RecordRead state = ReadRecord(inf, stem, &record);
                if (state == RecordRead::kDone && record.version == kesp_qtn::kVersion1) {
                    /* The previous version's record: sealed anew, bound to its id. */
                    if (WriteRecord(&record, inf, stem) == 0)
                        SCANCTRL_LOG(KESP_LOG_NOTICE, "quarantine: record %s sealed to its id",
                                     inf.c_str());
                    continue;
                }
                if (state != RecordRead::kPending)
                    continue; /* finished, or an older store's backup: kept */
                struct stat ost;
                if (host && lstat(record.path.c_str(), &ost) != 0) {
                    SCANCTRL_LOG(KESP_LOG_ERR, "quarantine: %s/%s kept: its record is unfinished "
                                 "and %s is gone", folder, n.c_str(), record.path.c_str());
                    continue;
                }
                drop(n, "unfinished backup of a file still in place");
                drop(stem + ".inf", "record of an unfinished backup");
            } else if (suffix == ".inf") {
                if (has(stem + ".qtn"))
                    continue;
                QtnRecord record;
                RecordRead state = ReadRecord(std::string(folder) + "/" + n, stem, &record);
                if (state == RecordRead::kPending || state == RecordRead::kDone)
                    drop(n, "record without a backup");
            } else if (suffix.empty() || suffix == ".vfy" || suffix == ".rst" ||
                       suffix == ".inf.tmp" || suffix.find(".brn") != std::string::npos) {
                struct stat tst;
                std::string path = std::string(folder) + "/" + n;
                if (lstat(path.c_str(), &tst) == 0 && S_ISREG(tst.st_mode))
                    drop(n, "temporary file");
            }
        }
    }
}

}  // extern "C"
