/* Actions on a detected file: deny, quarantine, clean, delete, bypass with a backup of a
 * suspicious file. The first action is taken, the second only when the first failed;
 * each result is stored as a signed byte that is never 0 for a failure.
 *
 * Clean works on a private copy in "./telvex/tmp/" (mode 0600, made through the descriptor
 * of that folder once it is checked to be the daemon's own: a refused folder fails the
 * clean with kCleanFolderRefused), cleaned by
 * the engine and written back over the file: as an engine resource through replace for
 * the daemon's own scan requests (the engine's clean call serialised), through setsize,
 * seek and write for the others. The copy keeps the file's holes (blocks of zeros are
 * skipped) and is refused when the folder's file system lacks room for it with
 * kCleanRoomSpare to spare. The copy is held against the state taken right before it
 * (sctrl_copy_held): a file grown since its open, which the plug-in reads no further
 * than its size then, is refused as written meanwhile (KX_IOPLUGIN_ERR_CHANGED). The
 * copy is removed whatever the outcome. Right before the
 * write-back, and before a delete, the file's state (device, inode, size, and the
 * modification and change times to the nanosecond) is compared with that taken at the
 * copy (for a delete: before the engine read it); a write since fails the action with
 * KX_IOPLUGIN_ERR_CHANGED and keeps the file. An action
 * that needs the file's io-plugin fails (-1) without one. The folder is made at start
 * (sctrl_make_clean_folder), root's alone like the quarantine store. */
#define SCANCTRL_LOG_SRC "scanctrl_am_action"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "brenic/brenic.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

pthread_mutex_t sctrl_clean_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

enum : uint8_t {
    kActionDeny = 0,
    kActionQuarantine = 2,
    kActionClean = 3,
    kActionDelete = 4,
    kActionBypass = 25,
};

const char kCleanTemplate[] = "./telvex/tmp/clean_virus.XXXXXX";
const char kCleanPrefix[] = "clean_virus.";
constexpr size_t kCleanChunk = 1024;
/* Room the clean's copy leaves free on the working folder's file system. */
constexpr uint64_t kCleanRoomSpare = 64ull << 20;

/* The state of the file the engine reads on this thread (sctrl_scanned_state_set). */
thread_local const sctrl_content_state *t_scanned = nullptr;

void ActionStep(const char *step)
{
    void (*hook)(const char *) = sctrl_qtn_step_hook;
    if (hook != nullptr)
        hook(step);
}

bool StatOf(KXIOPlugIn *io, kesp_file_attr_stat *attr)
{
    if (io == nullptr || io->cf_GetAttrEx == nullptr)
        return false;
    memset(attr, 0, sizeof(*attr));
    int32_t size = (int32_t)sizeof(*attr);
    return io->cf_GetAttrEx(io->priv, KESP_FILE_ATTR_STAT, attr, &size) == 0 &&
           attr->type == KESP_FILE_ATTR_STAT && size >= (int32_t)sizeof(*attr);
}

/* Clean's result when its folder is refused (a link, another user's, or not openable as
 * ours): no copy of the file is made. */
constexpr int kCleanFolderRefused = -98;
/* Tries of a random copy name before the clean gives up (-95). */
constexpr int kCleanNameTries = 64;

/* Opens the folder name inside parent (making it first when missing and make is set),
 * never through a link, and makes it the daemon's alone (0700). The descriptor, or -1:
 * logged, except a folder missing where make is not set (errno ENOENT). */
int SecureSubFolder(int parent, const char *name, const char *shown, bool make);

/* "./telvex/tmp" as SecureSubFolder checks it, both levels; the descriptor or -1. */
int OpenCleanFolder(bool make)
{
    int top = SecureSubFolder(AT_FDCWD, "telvex", "./telvex", make);
    if (top < 0)
        return -1;
    int tmp = SecureSubFolder(top, "tmp", "./telvex/tmp", make);
    const int err = errno;
    close(top);
    errno = err;
    return tmp;
}

/* The name of a copy inside the folder: what follows "./telvex/tmp/" in a path made
 * from kCleanTemplate. */
constexpr size_t kCleanNameAt = sizeof("./telvex/tmp/") - 1;

/* Makes a new copy (0600) inside the checked folder dir: path, a copy of
 * kCleanTemplate, gets its X's replaced by the name made. The descriptor, or -1. */
int MakeCleanCopy(int dir, char *path)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const size_t random = sizeof(kCleanTemplate) - 1 - kCleanNameAt - (sizeof(kCleanPrefix) - 1);
    char *letters = path + kCleanNameAt + sizeof(kCleanPrefix) - 1;
    for (int attempt = 0; attempt < kCleanNameTries; attempt++) {
        unsigned char bytes[16];
        if (getrandom(bytes, random, 0) != static_cast<ssize_t>(random))
            return -1;
        for (size_t i = 0; i < random; i++)
            letters[i] = kLetters[bytes[i] % (sizeof(kLetters) - 1)];
        int fd = openat(dir, path + kCleanNameAt, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

const char *Target(const kesp_scan_result *result)
{
    return result->target != nullptr ? result->target : "";
}

/* Takes the id and size of a quarantine or backup into the result. */
void StoreCopy(kesp_scan_result *result, const char *id, int64_t size, uint32_t type)
{
    if (size == 0)
        return;
    char *copy = strdup(id);
    if (copy == nullptr)
        return;
    free(result->quarantine_info);
    result->quarantine_info = copy;
    result->quarantine_size = size;
    result->quarantine_type = type;
}

int Quarantine(KXIOPlugIn *io, kesp_scan_result *result)
{
    if (io == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] sctrl_engine_take_action_local() iolpugin == NULL",
                     result->scan_id);
        return -1;
    }
    char id[SCTRL_QTN_ID_SIZE] = {0};
    int64_t size = 0;
    int rc = quarantine_file(io, result, id, &size, SCTRL_QTN_MODE_QUARANTINE);
    StoreCopy(result, id, size, 0);
    SCANCTRL_LOG(KESP_LOG_INFO,
                 "[SCAN/%X] sctrl_engine_take_action_local() - quarantine virus file: %s ret=%d",
                 result->scan_id, Target(result), rc);
    return rc;
}

int Bypass(KXIOPlugIn *io, kesp_scan_result *result)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG,
                 "[SCAN/%X] bypass file: soSubmissionEnabled=%d, brenic_detection_level=%d, "
                 "target=%s",
                 result->scan_id, (int)result->soSubmissionEnabled, result->brenic_detection_level,
                 Target(result));
    if (result->soSubmissionEnabled == 0 || result->brenic_detection_level <= 1)
        return 0;
    if (io == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR,
                     "[SCAN/%X] Backup suspicious file failed - ioplugin == NULL "
                     "(brenic_detection_level=%d, target=%s)",
                     result->scan_id, result->brenic_detection_level, Target(result));
        return 0;
    }
    char id[SCTRL_QTN_ID_SIZE];
    memset(id, 0, sizeof(id));
    int64_t size = 0;
    int rc = quarantine_file(io, result, id, &size, SCTRL_QTN_MODE_BACKUP);
    StoreCopy(result, id, size, 1);
    SCANCTRL_LOG(KESP_LOG_INFO,
                 "[SCAN/%X] Backup suspicious file done - ret=%d, quarantine_info=%s, "
                 "quarantine_size=%jd, quarantine_type=%d, brenic_detection_level=%d, target=%s",
                 result->scan_id, rc, result->quarantine_info ? result->quarantine_info : "",
                 (intmax_t)result->quarantine_size, (int)result->quarantine_type,
                 result->brenic_detection_level, Target(result));
    return rc;
}

int Delete(KXIOPlugIn *io, kesp_scan_result *result)
{
    int rc = -1;
    if (io == nullptr || io->cf_Replace == nullptr)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] sctrl_engine_take_action_local() iolpugin == NULL",
                     result->scan_id);
    else {
        ActionStep("delete-remove");
        rc = t_scanned != nullptr
                 ? sctrl_content_state_check(io, t_scanned, Target(result), "delete")
                 : 0;
        if (rc == 0)
            rc = io->cf_Replace(io->priv, nullptr);
    }
    SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] sctrl_engine_take_action_local() - delete virus file:%s ret=%d",
                 result->scan_id, Target(result), rc);
    return rc;
}

/* Is there room for the copy of the io-plugin's file (its data blocks: holes stay holes)
 * beside fd, with kCleanRoomSpare left? Unknown sizes pass: a full disk still fails the
 * write. */
bool CopyFits(KXIOPlugIn *io, int fd, const char *target)
{
    kesp_file_attr_stat attr;
    struct statvfs fs;
    if (!StatOf(io, &attr) || fstatvfs(fd, &fs) != 0)
        return true;
    uint64_t need = attr.blocks * 512u;
    if (need > attr.size)
        need = attr.size;
    const uint64_t room = (uint64_t)fs.f_bavail * (uint64_t)fs.f_frsize;
    if (room >= kCleanRoomSpare && room - kCleanRoomSpare >= need)
        return true;
    SCANCTRL_LOG(KESP_LOG_ERR,
                 "[SCAN] clean of %s refused: its copy needs %llu bytes, ./telvex/tmp has %llu free",
                 target, (unsigned long long)need, (unsigned long long)room);
    return false;
}

bool AllZero(const char *buffer, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (buffer[i] != 0)
            return false;
    return true;
}

/* Copies the io-plugin's file into fd (1024 bytes a read; blocks of zeros are skipped, so
 * holes stay holes) and cuts fd to what was copied, given in copied: 0 or the action's
 * code. The copy is held against the clean's state by sctrl_copy_held. */
int CopyForClean(KXIOPlugIn *io, int fd, bool local, uint64_t *copied_out)
{
    int32_t pos = -1;
    int rc = io->cf_Seek(io->priv, 0, &pos, 0);
    if (rc != 0 || pos != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ioplugin->cf_Seek() = %d failed: %d", pos, rc);
        /* A seek that lands elsewhere reports 0 itself: the clean is abandoned as a
         * failed copy. */
        return rc != 0 ? rc : -96;
    }
    char buffer[kCleanChunk];
    uint64_t copied = 0;
    for (;;) {
        uint32_t got = 0;
        rc = io->cf_Read(io->priv, buffer, sizeof(buffer), &got);
        if (rc != 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "ioplugin->cf_Read() = %d failed: %d", (int)got, rc);
            return rc;
        }
        if (got == 0)
            break;
        if (got > sizeof(buffer)) {
            SCANCTRL_LOG(KESP_LOG_ERR, "ioplugin->cf_Read() = %d failed: %d", (int)got, -96);
            return -96;
        }
        ssize_t n;
        if (AllZero(buffer, got)) {
            n = lseek(fd, (off_t)got, SEEK_CUR) < 0 ? -1 : (ssize_t)got;
        } else {
            do {
                n = write(fd, buffer, got);
            } while (n < 0 && errno == EINTR);
        }
        if (n != (ssize_t)got) {
            SCANCTRL_LOG(KESP_LOG_ERR, "write() = %d failed: %d", (int)n, errno);
            return -97;
        }
        copied += got;
    }
    *copied_out = copied;
    rc = ftruncate(fd, (off_t)copied);
    if (rc != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] ftruncate(%d, %ul) = %d failed: %d", fd,
                     (unsigned)copied, rc, errno);
        return rc;
    }
    if (local)
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] ftruncate(%d, %ul) ok\n", fd, (unsigned)copied);
    return 0;
}

/* Writes the cleaned copy at path back through setsize, seek and write. */
int WriteBackPlain(KXIOPlugIn *io, const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %sstat(%s) failed: %d", "", path, errno);
        return -72;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s %d failed: %d", "ioplugin->cf_Read() =", fd, errno);
        return -94;
    }
    int rc = 0;
    if (io->cf_SetSize == nullptr || io->cf_Write == nullptr || st.st_size > INT32_MAX) {
        rc = -1;
    } else if ((rc = io->cf_SetSize(io->priv, (int32_t)st.st_size)) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %sioplugin->cf_SetSize(%d) failed: %d", "",
                     (int)st.st_size, rc);
    } else {
        int32_t pos = -1;
        rc = io->cf_Seek(io->priv, 0, &pos, 0);
        if (rc != 0 || pos != 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s %d failed: %d", "ioplugin->cf_Seek() =", pos, rc);
            if (rc == 0)
                rc = -96;
        }
        char buffer[kCleanChunk];
        while (rc == 0) {
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d", "ioplugin->cf_Read() failed: ", errno);
                rc = -96;
                break;
            }
            if (n == 0)
                break;
            uint32_t done = 0;
            while (rc == 0 && done < (uint32_t)n) {
                uint32_t written = 0;
                rc = io->cf_Write(io->priv, buffer + done, (uint32_t)n - done, &written);
                if (rc == 0 && (written == 0 || written > (uint32_t)n - done))
                    rc = -96;
                if (rc != 0)
                    SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d/%d failed: %d", "write() ", (int)written,
                                 (int)n, rc);
                done += written;
            }
        }
    }
    close(fd);
    return rc;
}

int Clean(KXIOPlugIn *io, KXHANDLE engine, kesp_scan_result *result)
{
    const bool local = result->scan_origin == 1;
    if (io == nullptr || io->cf_Seek == nullptr || io->cf_Read == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] sctrl_engine_take_action_local() iolpugin == NULL",
                     result->scan_id);
        return -1;
    }
    /* The copy is made only inside the folder checked here (ours, 0700, no link on the
     * way), through its descriptor. */
    const int dir = OpenCleanFolder(false);
    if (dir < 0 && errno != ENOENT) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] clean of %s refused: its folder ./telvex/tmp is not "
                     "the daemon's own", result->scan_id, Target(result));
        return kCleanFolderRefused;
    }
    char path[sizeof(kCleanTemplate)];
    memcpy(path, kCleanTemplate, sizeof(kCleanTemplate));
    int fd = dir >= 0 ? MakeCleanCopy(dir, path) : -1;
    if (fd < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "open() failed: %d", errno);
        if (dir >= 0)
            close(dir);
        return -95;
    }
    /* The cleaned content rests on this copy: a write after it is never overwritten. */
    sctrl_content_state copied;
    int rc = -97;
    if (CopyFits(io, fd, Target(result))) {
        ActionStep("clean-copy");
        rc = sctrl_copy_held(io, Target(result), "clean", &copied, [&](uint64_t *bytes) {
            return CopyForClean(io, fd, local, bytes);
        });
    }
    if (close(fd) != 0 && rc == 0)
        rc = -97;
    if (rc == 0) {
        if (local)
            pthread_mutex_lock(&sctrl_clean_mutex);
        rc = KXCleanVirus(engine, path, 0, 0, 0);
        if (local)
            pthread_mutex_unlock(&sctrl_clean_mutex);
        if (rc != 0) {
            int err = errno;
            if (local)
                SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXCleanVirus (%s) = %d failed: %s(%d)", path, rc,
                             strerror(err), err);
            else
                SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s(%s) failed: %d", "KXCleanVirus", path, rc);
            if (rc == -1)
                rc = -81;
        }
    }
    if (rc == 0 && local) {
        RESOURCE *resource = nullptr;
        rc = KXOpenResource(path, KX_RESOURCE_PATH, 0, 0, 0, &resource);
        if (rc != 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXOpenResource(%s) failed.", path);
        } else {
            ActionStep("clean-replace");
            rc = sctrl_content_state_check(io, &copied, Target(result), "clean");
            if (rc == 0)
                rc = io->cf_Replace != nullptr ? io->cf_Replace(io->priv, resource) : -1;
            if (rc != 0)
                SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] ioplugin->replace() failed.");
            KXCloseResource(resource);
        }
    } else if (rc == 0) {
        ActionStep("clean-replace");
        rc = sctrl_content_state_check(io, &copied, Target(result), "clean");
        if (rc == 0)
            rc = WriteBackPlain(io, path);
    }
    if (unlinkat(dir, path + kCleanNameAt, 0) != 0 && !local)
        SCANCTRL_LOG(KESP_LOG_ERR, "unlink(%s) failed: %s(%d)", path, strerror(errno), errno);
    close(dir);
    SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] sctrl_engine_take_action_local() - KXCleanVirus():%s ret=%d",
                 result->scan_id, Target(result), rc);
    return rc;
}

int TakeAction(KXIOPlugIn *io, KXHANDLE engine, kesp_scan_result *result, uint8_t action)
{
    switch (action) {
    case kActionDeny:
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] sctrl_engine_take_action_local() - Deny Access:%s ret=%d",
                     result->scan_id, Target(result), 0);
        return 0;
    case kActionQuarantine:
        return Quarantine(io, result);
    case kActionClean:
        return Clean(io, engine, result);
    case kActionDelete:
        return Delete(io, result);
    case kActionBypass:
        return Bypass(io, result);
    default:
        return 0;
    }
}

int SecureSubFolder(int parent, const char *name, const char *shown, bool make)
{
    if (make && mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        SCANCTRL_LOG(KESP_LOG_ERR, "clean folder %s not made: %s(%d)", shown, strerror(errno), errno);
        return -1;
    }
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && !make && errno == ENOENT)
        return -1; /* missing: the caller says so */
    if (fd < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "clean folder %s refused: %s(%d)", shown, strerror(errno), errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        SCANCTRL_LOG(KESP_LOG_ERR, "clean folder %s refused: owned by uid %u", shown,
                     (unsigned)st.st_uid);
        close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "clean folder %s: chmod 0700 failed: %s(%d)", shown,
                     strerror(errno), errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" {

int sctrl_make_clean_folder(void)
{
    int tmp = OpenCleanFolder(true);
    if (tmp < 0)
        return -1;
    /* Copies of cleans that a stopped daemon never finished. */
    DIR *dir = fdopendir(tmp);
    if (dir == nullptr) {
        close(tmp);
        return 0;
    }
    while (struct dirent *de = readdir(dir)) {
        if (strncmp(de->d_name, kCleanPrefix, sizeof(kCleanPrefix) - 1) != 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            unlinkat(dirfd(dir), de->d_name, 0) == 0)
            SCANCTRL_LOG(KESP_LOG_NOTICE, "clean folder: removed ./telvex/tmp/%s", de->d_name);
    }
    closedir(dir);
    return 0;
}

void sctrl_content_state_take(KXIOPlugIn *io, sctrl_content_state *state)
{
    *state = sctrl_content_state();
    if (io == nullptr || io->cf_GetAttrEx == nullptr)
        return;
    kesp_file_attr_state exact;
    memset(&exact, 0, sizeof(exact));
    int32_t size = (int32_t)sizeof(exact);
    if (io->cf_GetAttrEx(io->priv, KESP_FILE_ATTR_STATE, &exact, &size) == 0 &&
        exact.type == KESP_FILE_ATTR_STATE && size >= (int32_t)sizeof(exact)) {
        state->known = true;
        state->exact = true;
        state->attr = exact;
        return;
    }
    /* A plug-in without the state record: its stat record, to the second. */
    kesp_file_attr_stat attr;
    if (!StatOf(io, &attr))
        return;
    state->known = true;
    state->attr.type = KESP_FILE_ATTR_STATE;
    state->attr.body_size = KESP_FILE_ATTR_STATE_BODY;
    state->attr.dev = attr.dev;
    state->attr.ino = attr.ino;
    state->attr.size = attr.size;
    state->attr.mtime = attr.mtime;
    state->attr.ctime = attr.ctime;
}

int sctrl_content_state_check(KXIOPlugIn *io, const sctrl_content_state *state, const char *path,
                              const char *action)
{
    if (state == nullptr || !state->known)
        return 0;
    sctrl_content_state now;
    sctrl_content_state_take(io, &now);
    if (now.known && now.exact == state->exact &&
        kesp_file_attr_state_same(&state->attr, &now.attr))
        return 0;
    SCANCTRL_LOG(KESP_LOG_ERR,
                 "[SCAN] %s %s refused: the file was written after it was %s, it is kept "
                 "(size %llu, now %llu): %d",
                 path != nullptr ? path : "", action,
                 strcmp(action, "delete") == 0 ? "scanned" : "copied",
                 (unsigned long long)state->attr.size, (unsigned long long)now.attr.size,
                 KX_IOPLUGIN_ERR_CHANGED);
    return KX_IOPLUGIN_ERR_CHANGED;
}

}  // extern "C"

int sctrl_copy_held(KXIOPlugIn *io, const char *path, const char *action,
                    sctrl_content_state *state, const std::function<int(uint64_t *copied)> &copy)
{
    sctrl_content_state_take(io, state);
    uint64_t copied = 0;
    const int rc = copy(&copied);
    if (rc != 0 || !state->known || copied == state->attr.size)
        return rc;
    SCANCTRL_LOG(KESP_LOG_ERR,
                 "[SCAN] %s %s refused: the file was written meanwhile, it is kept (copied %ju of "
                 "%ju bytes): %d",
                 path != nullptr ? path : "", action, (uintmax_t)copied,
                 (uintmax_t)state->attr.size, KX_IOPLUGIN_ERR_CHANGED);
    return KX_IOPLUGIN_ERR_CHANGED;
}

extern "C" {

void sctrl_scanned_state_set(const sctrl_content_state *state)
{
    t_scanned = state;
}

int8_t sctrl_action_result_byte(int rc)
{
    int8_t low = (int8_t)(uint8_t)((unsigned)rc & 0xffu);
    return (rc != 0 && low == 0) ? (int8_t)-1 : low;
}

int sctrl_engine_take_action_local(KXIOPlugIn *io, KXHANDLE engine, kesp_scan_result *result)
{
    if (result == nullptr)
        return 0;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] sctrl_engine_take_action_local(): taking 1st action: %d",
                 result->scan_id, result->first_action);
    result->first_action_result =
        sctrl_action_result_byte(TakeAction(io, engine, result, result->first_action));
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] sctrl_engine_take_action_local(): 1st action result: %d",
                 result->scan_id, result->first_action_result);
    if (result->first_action_result == 0) {
        result->second_action_result = 0;
        return 0;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] sctrl_engine_take_action_local(): taking 2nd action: %d",
                 result->scan_id, result->second_action);
    result->second_action_result =
        sctrl_action_result_byte(TakeAction(io, engine, result, result->second_action));
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] sctrl_engine_take_action_local(): 2nd action result: %d",
                 result->scan_id, result->second_action_result);
    return 0;
}

}  // extern "C"
