/* The shared-memory states: the state file's mapping in each process of the daemon.
 *
 * The file is opened without following a symlink, created owner-only, and used only
 * when it is a regular file of the effective user, of one name when it is to be
 * written; a short file is extended and its blocks are reserved before it is mapped, so
 * no process maps bytes the file does not have: a store into a hole that a full file
 * system cannot fill would end the process with SIGBUS. The worker binds the
 * scan caches' statistics records into the mapping and unbinds them before unmapping. */
#include "kespcommon/kesp_states.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"

const char *kesp_restart_reason_string[KESP_RESTART_REASON_COUNT] = {
    "None", "OOM", "IPC hang", "Change Thread Pool", "FD leaks"};

namespace {

/* Mode of a state file this process creates. */
const mode_t kStateFileMode = 0600;
/* Room for one message of the states' logger; longer texts are cut. */
const size_t kLoggerBufferSize = 1024;
/* Names of the caches in the printed statistics, indexed by scancache_type_t. */
const char *const kCacheNames[SCANCACHE_TYPE_COUNT] = {"AM", "AM-S", "AM-RT", "IM"};

bool severity_enabled(int severity)
{
    return severity >= 0 && severity < 31 && KESP_LOG_ENABLED(severity);
}

uint32_t load_word(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }

} // namespace

#define STATES_LOG(sev, fmt, ...) \
    Logger((sev), __LINE__, __func__, KESP_LOG_SRC_FILE, fmt, ##__VA_ARGS__)

KESPStates *KESPStates::GetInstance()
{
    static KESPStates instance;
    return &instance;
}

KESPStates::KESPStates()
    : m_fd(-1), m_working_folder(KESPPrefix::GetInstance()->GetWorkDir()), m_block(nullptr),
      m_process_type(PROCESS_TYPE_TOOL), m_stats_bound(false), m_read_only(false)
{
}

KESPStates::~KESPStates()
{
    /* Quiet release at process exit: the caches must not write into a dead mapping. */
    if (m_stats_bound) {
        for (int type = 0; type < SCANCACHE_TYPE_COUNT; type++)
            scancache_cfgstats((scancache_type_t)type, nullptr);
    }
    if (m_block != nullptr)
        munmap(m_block, KESP_STATES_FILE_SIZE);
    if (m_fd >= 0)
        close(m_fd);
}

void KESPStates::SetProcessType(PROCESS_TYPE type) { m_process_type = type; }

void KESPStates::SetWorkingFolder(const char *folder)
{
    if (folder != nullptr)
        m_working_folder = folder;
}

bool KESPStates::InitFailed(int err)
{
    Release();
    errno = err;
    return false;
}

bool KESPStates::InitSharedMem()
{
    if (m_block != nullptr)
        return true; /* already mapped */
    std::string path = KESPPrefix::GetInstance()->GetUnixSHMPath();
    /* The statistics tool reads what a daemon wrote: it makes no file and writes none. */
    const bool reader = m_process_type == PROCESS_TYPE_TOOL;

    int fd = reader ? open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                    : open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           kStateFileMode);
    if (fd < 0) {
        int err = errno;
        STATES_LOG(KESP_LOG_ERR, "Open %s failed: %s(%d)", path.c_str(), g_strerror(err), err);
        return InitFailed(err);
    }
    m_fd = fd;

    /* Only our own regular file: never a device, a pipe or a file someone else planted;
     * and, to be written, one of a single name: a second name (a hard link planted at the
     * path) would have the file it names zeroed and grown. Nothing is written before. */
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (st.st_uid != geteuid())
        err = EPERM;
    else if (!reader && st.st_nlink > 1)
        err = EMLINK;
    if (err != 0) {
        /* A second name in the words the pid file and the log use for it. */
        STATES_LOG(KESP_LOG_ERR, "Open %s failed: %s(%d)", path.c_str(),
                   err == EMLINK ? kesp_file_strerror(err) : g_strerror(err), err);
        return InitFailed(err);
    }

    if (reader && st.st_size < KESP_STATES_FILE_SIZE) {
        /* Mapped bytes past the file's end would end the tool with SIGBUS. */
        STATES_LOG(KESP_LOG_ERR, "Open %s failed: it holds %lld bytes, a state file %d",
                   path.c_str(), static_cast<long long>(st.st_size), KESP_STATES_FILE_SIZE);
        return InitFailed(EINVAL);
    }

    if (!reader && st.st_size < KESP_STATES_FILE_SIZE && ftruncate(fd, KESP_STATES_FILE_SIZE) != 0) {
        err = errno;
        STATES_LOG(KESP_LOG_ERR, "Extend %s to %d bytes failed: %s(%d)", path.c_str(),
                   KESP_STATES_FILE_SIZE, g_strerror(err), err);
        return InitFailed(err);
    }

    err = reader ? 0 : posix_fallocate(fd, 0, KESP_STATES_FILE_SIZE);
    if (err != 0) {
        STATES_LOG(KESP_LOG_ERR, "Reserve %d bytes for %s failed: %s(%d)", KESP_STATES_FILE_SIZE,
                   path.c_str(), g_strerror(err), err);
        return InitFailed(err);
    }

    void *addr = mmap(nullptr, KESP_STATES_FILE_SIZE, reader ? PROT_READ : PROT_READ | PROT_WRITE,
                      MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        err = errno;
        STATES_LOG(KESP_LOG_ERR, "mmap %s failed: fd=%d, %s(%d)", path.c_str(), fd,
                   g_strerror(err), err);
        return InitFailed(err);
    }
    m_block = (kesp_states_block *)addr;
    m_read_only = reader;
    STATES_LOG(KESP_LOG_CRIT, "Init shared memory successfully");
    return true;
}

bool KESPStates::InitStates()
{
    if (!InitSharedMem() || (m_read_only && m_process_type != PROCESS_TYPE_TOOL)) {
        int err = m_block != nullptr ? EROFS : errno; /* mapped for reading only */
        STATES_LOG(KESP_LOG_ERR, "Init KESP states failed");
        errno = err;
        return false;
    }
    switch (m_process_type) {
    case PROCESS_TYPE_MONITOR:
        memset(m_block, 0, KESP_STATES_FILE_SIZE);
        break;
    case PROCESS_TYPE_WORKER:
        for (int type = 0; type < SCANCACHE_TYPE_COUNT; type++)
            scancache_cfgstats((scancache_type_t)type, &m_block->stats[type]);
        m_stats_bound = true;
        break;
    default:
        break;
    }
    STATES_LOG(KESP_LOG_ERR, "Init KESP states successfully");
    return true;
}

bool KESPStates::SetRestartReason(KESP_RESTART_REASON reason)
{
    if (m_block == nullptr || m_read_only) {
        STATES_LOG(KESP_LOG_ERR, "Invalid shared memory address");
        return false;
    }
    uint32_t value = (uint32_t)reason;
    if (value == 0 || value >= KESP_RESTART_REASON_COUNT) {
        __atomic_store_n(&m_block->restart_reason, 0u, __ATOMIC_RELAXED);
        return true;
    }
    __atomic_store_n(&m_block->restart_reason, value, __ATOMIC_RELAXED);
    uint32_t count = __atomic_add_fetch(&m_block->restart_count[value - 1], 1u, __ATOMIC_RELAXED);
    STATES_LOG(KESP_LOG_CRIT, "Update restart count for %s, count=%d",
               kesp_restart_reason_string[value], (int)count);
    return true;
}

uint32_t KESPStates::GetAndClearRestartReason()
{
    if (m_block == nullptr || m_read_only) {
        STATES_LOG(KESP_LOG_ERR, "Invalid shared memory address");
        return 0;
    }
    return __atomic_exchange_n(&m_block->restart_reason, 0u, __ATOMIC_RELAXED);
}

bool KESPStates::GetRestartReasonCount(kesp_restart_reason_count_t &counts)
{
    if (m_block == nullptr) {
        STATES_LOG(KESP_LOG_ERR, "Invalid shared memory address");
        return false;
    }
    counts.oom = load_word(&m_block->restart_count[0]);
    counts.ipc_hang = load_word(&m_block->restart_count[1]);
    counts.change_thread_pool = load_word(&m_block->restart_count[2]);
    counts.fd_leaks = load_word(&m_block->restart_count[3]);
    return true;
}

void KESPStates::PrintStates()
{
    if (m_block == nullptr) {
        STATES_LOG(KESP_LOG_ERR, "Can not access shared memory");
        return;
    }
    for (int type = 0; type < SCANCACHE_TYPE_COUNT; type++) {
        const scancache_stats *s = &m_block->stats[type];
        STATES_LOG(KESP_LOG_DEBUG,
                   "%s:\t max=%d \tsize=%d \tadd=%d \texpire=%d \tevict=%d \tcollision=%d",
                   kCacheNames[type], (int)load_word(&s->max), (int)load_word(&s->size),
                   (int)load_word(&s->add), (int)load_word(&s->expire), (int)load_word(&s->evict),
                   (int)load_word(&s->collision));
        STATES_LOG(KESP_LOG_DEBUG, "  \t query=%d \thit=%d \tmiss=%d", (int)load_word(&s->query),
                   (int)load_word(&s->hit), (int)load_word(&s->miss));
    }
    STATES_LOG(KESP_LOG_DEBUG, "Restart reason (%d) count:",
               (int)load_word(&m_block->restart_reason));
    STATES_LOG(KESP_LOG_DEBUG, "\tOut of memory: %d", (int)load_word(&m_block->restart_count[0]));
    STATES_LOG(KESP_LOG_DEBUG, "\tIPC command hang: %d",
               (int)load_word(&m_block->restart_count[1]));
    STATES_LOG(KESP_LOG_DEBUG, "\tChange thread pool mode: %d",
               (int)load_word(&m_block->restart_count[2]));
}

void KESPStates::Release()
{
    /* Unbind first: a late cache call must find no record rather than unmapped memory. */
    if (m_stats_bound) {
        for (int type = 0; type < SCANCACHE_TYPE_COUNT; type++)
            scancache_cfgstats((scancache_type_t)type, nullptr);
        m_stats_bound = false;
    }
    if (m_block != nullptr) {
        if (munmap(m_block, KESP_STATES_FILE_SIZE) != 0) {
            int err = errno;
            STATES_LOG(KESP_LOG_ERR, "munmap failed: %s(%d)", g_strerror(err), err);
        }
        m_block = nullptr;
        m_read_only = false;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

void KESPStates::DeinitSharedMem()
{
    Release();
    STATES_LOG(KESP_LOG_CRIT, "Deinit shared memory successfully");
}

void KESPStates::DeinitStates()
{
    DeinitSharedMem();
    STATES_LOG(KESP_LOG_CRIT, "Deinit KESP states successfully");
}

void KESPStates::Logger(int severity, int line, const char *function, const char *file,
                        const char *format, ...)
{
    /* The tool prints everything; the monitor and the worker test the mask before
     * formatting anything. */
    if (m_process_type != PROCESS_TYPE_TOOL && !severity_enabled(severity))
        return;
    char message[kLoggerBufferSize];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (n < 0)
        return;

    switch (m_process_type) {
    case PROCESS_TYPE_MONITOR: {
        const char *path = kesp_watchdog_log_path;
        if (path == nullptr || !severity_enabled(severity))
            return;
        FILE *out = kesp_file_fopen(path, "a+");
        if (out == nullptr) {
            /* Nowhere to report it but the standard error, once. */
            int err = errno;
            static std::atomic<bool> said{false};
            if (err != ENOENT && !said.exchange(true))
                fprintf(stderr, "[zv_am-M] monitor log %s: %s\n", path, kesp_file_strerror(err));
            return;
        }
        kesp_log_log(out, "[zv_am-M/%d] | [DAEMON] %s [%s:%d:%s] | %s:%d:%s", severity, message,
                     file, line, function, KESP_LOG_SRC_FILE, __LINE__, __func__);
        fclose(out);
        break;
    }
    case PROCESS_TYPE_WORKER:
        if (severity_enabled(severity))
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zv_am/%d] | %s [%s:%d:%s] | %s:%d:%s", severity,
                  message, file, line, function, KESP_LOG_SRC_FILE, __LINE__, __func__);
        break;
    default: {
        /* The tool's failures go to standard error, what it prints to standard output. */
        FILE *out = severity == KESP_LOG_ERR ? stderr : stdout;
        fputs(message, out);
        fputc('\n', out);
        fflush(out);
        break;
    }
    }
}
