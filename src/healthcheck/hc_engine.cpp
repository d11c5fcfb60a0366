/* The health-check engine: one thread that runs the checks on request, the category
 * map, the fail-open word and the persistent state file.
 *
 * Wake-up: a request and the end flag are set under the wait mutex before the
 * condition is signalled, and the thread tests both under that mutex before it
 * waits, so neither is lost; a request made while a check runs is dropped by the
 * busy test instead.
 *
 * State file: ten bytes in native byte order, {u32 count = 2; state of category 0;
 * state of category 1; u32 fail-open word}. It is replaced atomically (a temporary
 * file written whole, then renamed over it) and never through a symbolic link; a
 * file of any other shape is ignored, so nothing in it can size a read. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"

namespace {

/* Layout of the state file. */
const size_t kCountSize = sizeof(uint32_t);
const size_t kWordSize = sizeof(uint32_t);
const uint32_t kWrittenCount = HC_CATEGORY_COUNT;
// One count word, one state byte per category, one fail-open word: with two categories 4 + 2 + 4 =
// 10 bytes.
const size_t kWrittenSize = kCountSize + kWrittenCount + kWordSize;
/* The most state bytes a readable file may hold (a later writer may keep more
 * categories; only the first HC_CATEGORY_COUNT are taken). */
const uint32_t kMaxStoredCount = 64;
// Largest file accepted, 4 + 64 + 4 = 72 bytes; the read buffer is one byte longer so a bigger
// file shows as oversized instead of being cut to a valid length.
const size_t kMaxFileSize = kCountSize + kMaxStoredCount + kWordSize;
/* Suffix of the temporary file a write goes through. */
const char kTempSuffix[] = ".tmp";
const mode_t kStateFileMode = 0644;

// Same folding as in the categories: the fail-open word holds one bit per service number modulo
// HC_SERVICE_BITS.
uint32_t ServiceBit(uint32_t service) { return 1u << (service % HC_SERVICE_BITS); }

std::string StatePathHere()
{
    // The path is made absolute once, at construction, so a later change of working directory does
    // not move the state file; if getcwd fails the name stays relative.
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[HealthCheck] getcwd failed: %s(%d); using a relative %s",
                 strerror(errno), errno, HC_STATE_FILE);
        return HC_STATE_FILE;
    }
    std::string path = std::string(cwd) + "/" + HC_STATE_FILE;
    free(cwd);
    return path;
}

bool WriteAll(int fd, const unsigned char *data, size_t size)
{
    // Loops over short writes and retries on EINTR; any other error returns false with errno as
    // write left it.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

/* Reads at most max bytes of fd; -1 on a read error. */
ssize_t ReadUpTo(int fd, unsigned char *buffer, size_t max)
{
    size_t total = 0;
    // Stops at end of file or once max bytes are in; EINTR is retried.
    while (total < max) {
        ssize_t n = read(fd, buffer + total, max - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

} // namespace

int HCEngine::MaxRetryCount = 1;

HCEngine *HCEngine::GetInstance()
{
    /* Made on first use, safely against concurrent first calls; destroyed at exit. */
    static HCEngine instance;
    return &instance;
}

// m_statePath is set before the body runs, which ReadPersistantStates needs.
HCEngine::HCEngine()
    : m_thread(), m_threadCreated(false), m_busy(false), m_DoHCThreadTerminate(false),
      m_requestPending(false), m_states{HC_STATE_UNKNOWN, HC_STATE_UNKNOWN}, m_failOpenState(0),
      m_statePath(StatePathHere())
{
    pthread_mutex_init(&m_statesMutex, nullptr);
    pthread_mutex_init(&m_fileMutex, nullptr);
    pthread_mutex_init(&m_busyMutex, nullptr);
    pthread_mutex_init(&m_waitMutex, nullptr);
    pthread_cond_init(&m_cond, nullptr);

    // Stored states are read before the category is mapped, then copied into each category in the
    // map; category numbers without an object keep their state only in m_states.
    ReadPersistantStates();
    m_common.SetNumber(HC_CATEGORY_COMMON);
    m_categories[HC_CATEGORY_COMMON] = &m_common;
    for (uint32_t n = 0; n < HC_CATEGORY_COUNT; ++n) {
        auto it = m_categories.find(n);
        if (it != m_categories.end())
            it->second->SetState(m_states[n]);
    }
}

HCEngine::~HCEngine()
{
    // The states are written before the check thread is stopped and joined.
    WritePersistantStates();
    FiniHCEngine();
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_waitMutex);
    pthread_mutex_destroy(&m_busyMutex);
    pthread_mutex_destroy(&m_fileMutex);
    pthread_mutex_destroy(&m_statesMutex);
    m_categories.clear();
}

const std::string &HCEngine::StateFilePath() const { return m_statePath; }

HCCategoryBase *HCEngine::GetCategory(uint32_t number)
{
    auto it = m_categories.find(number);
    return it != m_categories.end() ? it->second : nullptr;
}

uint8_t HCEngine::GetCategoryState(uint32_t number)
{
    // Out-of-range numbers read as UNKNOWN rather than indexing past m_states.
    if (number >= HC_CATEGORY_COUNT)
        return HC_STATE_UNKNOWN;
    pthread_mutex_lock(&m_statesMutex);
    uint8_t state = m_states[number];
    pthread_mutex_unlock(&m_statesMutex);
    return state;
}

uint32_t HCEngine::GetFailOpenState()
{
    pthread_mutex_lock(&m_statesMutex);
    uint32_t word = m_failOpenState;
    pthread_mutex_unlock(&m_statesMutex);
    return word;
}

void HCEngine::InitHCSrvData(uint32_t type, uint32_t service, hc_srv_data_t *record,
                             hc_thread_start_func thread_start, hc_should_run_func should_run)
{
    if (record == nullptr)
        return;
    record->thread_start = thread_start;
    record->service = service;
    record->type = type;
    // A record starts unhealthy with no error text until its first check.
    record->healthy = false;
    record->errorString = nullptr;
    record->should_run = should_run;
}

void HCEngine::RegisterSrv(hc_srv_data_t *record)
{
    if (record == nullptr)
        return;
    // type picks the category; a record of a type with no category is dropped without a log, and
    // the result of the category's registration is not passed on.
    HCCategoryBase *category = GetCategory(record->type);
    if (category == nullptr)
        return;
    category->DumpSrv(record);
    category->RegisterSrv(record);
}

void HCEngine::UnregisterSrv(hc_srv_data_t *record)
{
    if (record == nullptr)
        return;
    HCCategoryBase *category = GetCategory(record->type);
    if (category != nullptr)
        category->UnregisterSrv(record);
}

void HCEngine::UpdateServiceFailOpenState(uint32_t service, bool on)
{
    pthread_mutex_lock(&m_statesMutex);
    uint32_t before = m_failOpenState;
    // E.g. word 0x1 with service 3 turned on gives 0x9; the file is rewritten only when the word
    // changes, and after the mutex is dropped.
    uint32_t after = on ? (before | ServiceBit(service)) : (before & ~ServiceBit(service));
    m_failOpenState = after;
    pthread_mutex_unlock(&m_statesMutex);
    if (after == before)
        return;
    KESP_LOG(KESP_LOG_DEBUG, "[HealthCheck] Update service failopen state to 0x%.08X", after);
    WritePersistantStates();
}

const char *HCEngine::ParseStateFile(const unsigned char *data, size_t size, uint8_t *states,
                                     uint32_t *taken)
{
    *taken = 0;
    // Returns null on success or a short reason; e.g. count 2 needs exactly 4 + 2 + 4 = 10 bytes,
    // while count 3 in an 11-byte file is taken with only its first HC_CATEGORY_COUNT states.
    if (size < kCountSize)
        return "truncated";
    uint32_t count = 0;
    // The count is read in native byte order, as WritePersistantStates stores it; zero or more
    // than 64 is rejected before it sizes anything.
    memcpy(&count, data, kCountSize);
    if (count == 0 || count > kMaxStoredCount)
        return "invalid count";
    if (size != kCountSize + count + kWordSize)
        return size < kCountSize + count + kWordSize ? "truncated" : "oversized";
    uint32_t n = count < HC_CATEGORY_COUNT ? count : HC_CATEGORY_COUNT;
    for (uint32_t i = 0; i < n; ++i) {
        // Any state byte above HC_STATE_UNHEALTHY fails the whole file; states already copied out
        // are not applied, since the caller drops everything on a reason.
        if (data[kCountSize + i] > HC_STATE_UNHEALTHY)
            return "invalid state";
        states[i] = data[kCountSize + i];
    }
    *taken = n;
    return nullptr;
}

void HCEngine::ReadPersistantStates()
{
    const char *path = m_statePath.c_str();
    int fd = kesp_file_open(path, O_RDONLY, 0);
    if (fd < 0) {
        // A missing file is the normal first start and is not logged.
        if (errno != ENOENT)
            KESP_LOG(KESP_LOG_WARNING, "[HealthCheck] Ignore health state file %s: %s(%d)", path,
                     kesp_file_strerror(errno), errno);
        return;
    }
    unsigned char buffer[kMaxFileSize + 1];
    struct stat st;
    ssize_t size = -1;
    const char *problem = nullptr;
    // Only a regular file is read; anything else is ignored with a warning.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if ((size = ReadUpTo(fd, buffer, sizeof(buffer))) < 0)
        problem = "read failed";
    close(fd);

    uint8_t read_states[HC_CATEGORY_COUNT];
    uint32_t taken = 0;
    // size is only used when no problem was found, so it is never the -1 of a failed read here.
    if (problem == nullptr)
        problem = ParseStateFile(buffer, static_cast<size_t>(size), read_states, &taken);
    if (problem != nullptr) {
        KESP_LOG(KESP_LOG_WARNING, "[HealthCheck] Ignore health state file %s: %s", path, problem);
        return;
    }

    /* The stored fail-open word is not taken over: every service starts out of
     * fail-open mode in a new process. */
    pthread_mutex_lock(&m_statesMutex);
    // All or nothing: states are taken only from a file that parsed whole; categories past taken
    // keep what they had.
    for (uint32_t i = 0; i < taken; ++i)
        m_states[i] = read_states[i];
    uint8_t states[HC_CATEGORY_COUNT];
    memcpy(states, m_states, sizeof(states));
    pthread_mutex_unlock(&m_statesMutex);
    for (uint32_t i = 0; i < HC_CATEGORY_COUNT; ++i)
        KESP_LOG(KESP_LOG_DEBUG, "[HealthCheck] Read health state for category[%d]=0x%.02X",
                 static_cast<int>(i), states[i]);
}

void HCEngine::WritePersistantStates()
{
    // The file mutex serializes whole writes, so two writers never share the temporary file.
    pthread_mutex_lock(&m_fileMutex);
    /* Taken inside the file lock: the last write carries the newest values. */
    pthread_mutex_lock(&m_statesMutex);
    uint8_t states[HC_CATEGORY_COUNT];
    memcpy(states, m_states, sizeof(states));
    uint32_t word = m_failOpenState;
    pthread_mutex_unlock(&m_statesMutex);

    unsigned char data[kWrittenSize];
    memcpy(data, &kWrittenCount, kCountSize);
    memcpy(data + kCountSize, states, HC_CATEGORY_COUNT);
    memcpy(data + kCountSize + HC_CATEGORY_COUNT, &word, kWordSize);

    const std::string temp = m_statePath + kTempSuffix;
    const char *failed = nullptr;
    int err = 0;
    /* A leftover temporary file (or a link planted in its place) goes first; the new
     * one is created exclusively, so no link is ever followed. */
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
        failed = "remove temporary file";
        err = errno;
    }
    int fd = -1;
    if (failed == nullptr) {
        // O_EXCL with O_CREAT fails on any existing name, link included, and O_NOFOLLOW refuses a
        // link as the last component.
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStateFileMode);
        if (fd < 0) {
            failed = "create temporary file";
            err = errno;
        }
    }
    if (failed == nullptr && !WriteAll(fd, data, sizeof(data))) {
        failed = "write";
        err = errno;
    }
    // The data is flushed before the rename makes it the state file.
    if (failed == nullptr && fsync(fd) != 0) {
        failed = "fsync";
        err = errno;
    }
    if (fd >= 0 && close(fd) != 0 && failed == nullptr) {
        failed = "close";
        err = errno;
    }
    // rename replaces the old file in one step, so a reader sees either the old or the new
    // contents, never a partial file.
    if (failed == nullptr && rename(temp.c_str(), m_statePath.c_str()) != 0) {
        failed = "rename";
        err = errno;
    }
    // The temporary file is removed only if this call created it.
    if (failed != nullptr && fd >= 0)
        unlink(temp.c_str());
    pthread_mutex_unlock(&m_fileMutex);

    if (failed != nullptr) {
        KESP_LOG(KESP_LOG_WARNING, "[HealthCheck] Write health state file %s failed (%s): %s(%d)",
                 m_statePath.c_str(), failed, strerror(err), err);
        return;
    }
    for (uint32_t i = 0; i < HC_CATEGORY_COUNT; ++i)
        KESP_LOG(KESP_LOG_DEBUG, "[HealthCheck] Write health state for category[%d]=0x%.02X",
                 static_cast<int>(i), states[i]);
    KESP_LOG(KESP_LOG_DEBUG, "[HealthCheck] Write services fail-oepn state: 0x%.08X", word);
}

bool HCEngine::IsDoHCThreadDoing()
{
    pthread_mutex_lock(&m_busyMutex);
    bool busy = m_busy;
    pthread_mutex_unlock(&m_busyMutex);
    return busy;
}

void HCEngine::SetDoHCThreadDoing(bool doing)
{
    pthread_mutex_lock(&m_busyMutex);
    m_busy = doing;
    pthread_mutex_unlock(&m_busyMutex);
}

void HCEngine::SignalDoHCThread()
{
    // A request during a running check is dropped rather than queued; the busy flag is set only by
    // the check thread around each run.
    if (IsDoHCThreadDoing()) {
        KESP_LOG(KESP_LOG_DEBUG, "[HealthCheck] Doing health check now, give up");
        return;
    }
    // One category that wants a check is enough to wake the thread; the thread then walks all
    // categories itself.
    for (uint32_t n = 0; n < HC_CATEGORY_COUNT; ++n) {
        HCCategoryBase *category = GetCategory(n);
        if (category == nullptr || !category->ShouldRunHC())
            continue;
        pthread_mutex_lock(&m_waitMutex);
        m_requestPending = true;
        pthread_cond_signal(&m_cond);
        pthread_mutex_unlock(&m_waitMutex);
        KESP_LOG(KESP_LOG_DEBUG, "[HealthCheck] Send signal to DoHealthCheck Thread");
        return;
    }
}

bool HCEngine::WaitDoHCThread()
{
    pthread_mutex_lock(&m_waitMutex);
    // Both flags are tested under the mutex before each wait, so a signal sent earlier is not
    // lost, and spurious wake-ups loop.
    while (!m_DoHCThreadTerminate && !m_requestPending)
        pthread_cond_wait(&m_cond, &m_waitMutex);
    // Termination wins over a pending request, and the request is consumed either way.
    bool run = !m_DoHCThreadTerminate;
    m_requestPending = false;
    pthread_mutex_unlock(&m_waitMutex);
    return run;
}

void *HCEngine::DoHealthThreadFunc(void *arg)
{
    HCEngine *engine = static_cast<HCEngine *>(arg);
    while (engine->WaitDoHCThread()) {
        engine->SetDoHCThreadDoing(true);
        engine->DoHealthCheck();
        engine->SetDoHCThreadDoing(false);
    }
    KESP_LOG(KESP_LOG_INFO, "[HealthCheck] m_DoHCThreadTerminate = true and skip health check");
    return nullptr;
}

void HCEngine::DoHealthCheck()
{
    bool changed = false;
    // A category's state is copied into m_states after its check; one that gave up on its trylock
    // keeps its state, so nothing changes.
    for (uint32_t n = 0; n < HC_CATEGORY_COUNT; ++n) {
        HCCategoryBase *category = GetCategory(n);
        if (category == nullptr || !category->ShouldRunHC())
            continue;
        uint8_t before = GetCategoryState(n);
        category->DoHealthCheck();
        uint8_t after = category->GetState();
        pthread_mutex_lock(&m_statesMutex);
        m_states[n] = after;
        pthread_mutex_unlock(&m_statesMutex);
        if (after != before)
            changed = true;
        KESP_LOG(KESP_LOG_DEBUG, "[HealthCheck] %s: m_states[%d]=0x%.02X", "DoHealthCheck",
                 static_cast<int>(n), after);
    }
    // One file write for the whole pass, and only when some category changed.
    if (changed)
        WritePersistantStates();
}

int HCEngine::InitHCEngine()
{
    KESP_LOG(KESP_LOG_INFO, "[HealthCheck] >> %s", "InitHCEngine");
    // A second call while the thread runs returns 0 and starts nothing.
    if (m_threadCreated) {
        /* A second thread would be lost to FiniHCEngine. */
        KESP_LOG(KESP_LOG_WARNING, "[HealthCheck] DOHCThread is already running");
        KESP_LOG(KESP_LOG_INFO, "[HealthCheck] << %s", "InitHCEngine");
        return 0;
    }
    // Clears the flags a previous FiniHCEngine left set, so the new thread does not end at once.
    pthread_mutex_lock(&m_waitMutex);
    m_DoHCThreadTerminate = false;
    m_requestPending = false;
    pthread_mutex_unlock(&m_waitMutex);
    int rc = pthread_create(&m_thread, nullptr, &HCEngine::DoHealthThreadFunc, this);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_ERR, "pthread_create failed: %s(%d)", strerror(rc), rc);
    } else {
        m_threadCreated = true;
        KESP_LOG(KESP_LOG_ERR, "Create DOHCThread successfully");
    }
    KESP_LOG(KESP_LOG_INFO, "[HealthCheck] << %s", "InitHCEngine");
    return rc;
}

void HCEngine::FiniHCEngine()
{
    KESP_LOG(KESP_LOG_INFO, "[HealthCheck] >> %s", "FiniHCEngine");
    pthread_mutex_lock(&m_waitMutex);
    // Set under the wait mutex before the signal, so the thread cannot miss it between its test
    // and its wait.
    m_DoHCThreadTerminate = true;
    pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_waitMutex);
    if (m_threadCreated) {
        int rc = pthread_join(m_thread, nullptr);
        if (rc != 0)
            KESP_LOG(KESP_LOG_ERR, "[HealthCheck] AIX pthread_join return %d", rc);
        // Cleared after the join, so a later call joins nothing and InitHCEngine can start a new
        // thread.
        m_threadCreated = false;
    }
    KESP_LOG(KESP_LOG_INFO, "[HealthCheck] << %s", "FiniHCEngine");
}

extern "C" {

int InitHCEngine(void) { return HCEngine::GetInstance()->InitHCEngine(); }

void FiniHCEngine(void) { HCEngine::GetInstance()->FiniHCEngine(); }

// Only signals the check thread; no check runs on the caller's thread.
void DoHealthCheck(void) { HCEngine::GetInstance()->SignalDoHCThread(); }

}
