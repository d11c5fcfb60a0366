/* MetaInvCore: the module context. Its mutex guards initialisation, stopping and the
 * state check of each event; the in-flight counter is raised under that mutex, so once
 * Stop has cleared the state and read the counter no event can slip in. Queries run
 * without the mutex; the engine and the credential cache guard themselves. */
#define METAINV_LOG_SRC "metainv_core"

#include "metainv_core.h"

#include <dlfcn.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kespcommon/kesp_atomic.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_stop_budget.h"
#include "metainv_log.h"
#include "zvinveng/zvinv_api.h"

// Set by ParseArguments together with g_procinfo_table_enable, so code outside this file sees the
// parsed value; it keeps the default when the arguments carry no procinfo_table_enable pair.
int process_info_table_enable_from_parse = METAINV_DEFAULT_PROCINFO_TABLE_ENABLE;
// Changed only by a "debug" pair in the arguments; unlike the other settings, ParseArguments does
// not log it.
int process_info_table_debug = METAINV_DEFAULT_DEBUG;

namespace {

/* Name of the daemon program's exported running platform. */
const char kRunningPlatformSymbol[] = "kesp_running_platform";

// Defaults until Init parses its arguments; MetaInvSettings hands callers a copy of all three.
int g_procinfo_table_enable = METAINV_DEFAULT_PROCINFO_TABLE_ENABLE;
int g_procinfo_table_capacity = METAINV_DEFAULT_PROCINFO_TABLE_CAPACITY;
// ParseArguments zero-fills this buffer and copies at most size-1 bytes into it, so its last byte
// stays '\0' and the path stays terminated.
char g_procfs_path[METAINV_PROCFS_PATH_SIZE] = METAINV_DEFAULT_PROCFS_PATH;

// Holds the address of the daemon's exported int, not its value, so each MetaInvRunningPlatform
// call reads the current value; null when the symbol was not found.
std::atomic<const int *> g_running_platform{nullptr};

// Given to zvinv_init in Init; the engine calls these helpers back for hashes and file types.
const metadata_query_fptrs_s kQueryCallbacks = {HashHelper, FileTypeHelper};

/* Lowers the in-flight counter on every way out of the event handler. */
class InFlightGuard {
public:
    // Takes a counter that ReceiveEvent has already raised under the mutex; the guard only lowers
    // it.
    explicit InFlightGuard(volatile int32_t *counter) : m_counter(counter) {}
    // Built right after the increment, so each return out of the switch lowers the counter exactly
    // once.
    ~InFlightGuard() { kesp_atomic_decrement_32(m_counter); }

private:
    volatile int32_t *m_counter;
};

/* "key=value" pairs separated by ","; a pair without key or value ends the parsing. */
void ParseArguments(const char *args)
{
    // strtok_r writes into what it splits, so the arguments are copied first; longer input is cut
    // at size-1 bytes.
    char buffer[METAINV_ARGS_BUFFER_SIZE];
    strncpy(buffer, args, sizeof(buffer) - 1);
    buffer[sizeof(buffer) - 1] = '\0';

    char *pairs = nullptr;
    // Empty fields between commas are skipped by strtok_r. For example, "debug=1,,procfs_path=/p"
    // yields two pairs.
    for (char *pair = strtok_r(buffer, ",", &pairs); pair != nullptr;
         pair = strtok_r(nullptr, ",", &pairs)) {
        char *rest = nullptr;
        char *key = strtok_r(pair, "=", &rest);
        // Only the second token is taken, so "a=b=c" sets a to "b". For "debug=,procfs_path=/x"
        // the value is null, the loop breaks, and procfs_path is never applied.
        char *value = key != nullptr ? strtok_r(nullptr, "=", &rest) : nullptr;
        if (key == nullptr || value == nullptr)
            break;
        if (strcmp(key, "procinfo_table_enable") == 0) {
            // Base 10; text that does not start with digits gives 0.
            g_procinfo_table_enable = static_cast<int>(strtoul(value, nullptr, 10));
            process_info_table_enable_from_parse = g_procinfo_table_enable;
        } else if (strcmp(key, "procinfo_table_capacity") == 0) {
            g_procinfo_table_capacity = static_cast<int>(strtoul(value, nullptr, 10));
        } else if (strcmp(key, "procfs_path") == 0) {
            memset(g_procfs_path, 0, sizeof(g_procfs_path));
            strncpy(g_procfs_path, value, sizeof(g_procfs_path) - 1);
        } else if (strcmp(key, "debug") == 0) {
            process_info_table_debug = static_cast<int>(strtoul(value, nullptr, 10));
        }
    }
    // Logs the resulting values whether or not the arguments changed them.
    METAINV_LOG(KESP_LOG_NOTICE, "procinfo_table_enable=%d", g_procinfo_table_enable);
    METAINV_LOG(KESP_LOG_NOTICE, "procinfo_table_capacity=%d", g_procinfo_table_capacity);
    METAINV_LOG(KESP_LOG_NOTICE, "procfs_path=%s", g_procfs_path);
}

// Writes the 8 bytes with memcpy, so body+offset needs no alignment for int64_t.
void CopyCounter(uint8_t *body, size_t offset, int64_t value)
{
    memcpy(body + offset, &value, sizeof(value));
}

}  // namespace

void MetaInvResolvePlatform()
{
    // Clears any pending error from earlier dl calls before the lookup.
    dlerror();
    // RTLD_DEFAULT searches the process's global scope, so the symbol is found only if the daemon
    // program exports it.
    void *symbol = dlsym(RTLD_DEFAULT, kRunningPlatformSymbol);
    g_running_platform.store(static_cast<const int *>(symbol), std::memory_order_release);
    if (symbol == nullptr)
        METAINV_LOG(KESP_LOG_DEBUG, "[METAINV] %s not found, running platform taken as 0",
                    kRunningPlatformSymbol);
}

// Returns 0 while the symbol is unresolved or was not found.
int MetaInvRunningPlatform()
{
    const int *platform = g_running_platform.load(std::memory_order_acquire);
    return platform != nullptr ? *platform : 0;
}

// Returns the settings by value, so callers hold no pointer into the globals that ParseArguments
// rewrites.
metainv_settings_t MetaInvSettings()
{
    metainv_settings_t settings;
    settings.procinfo_table_enable = g_procinfo_table_enable;
    settings.procinfo_table_capacity = g_procinfo_table_capacity;
    memcpy(settings.procfs_path, g_procfs_path, sizeof(settings.procfs_path));
    return settings;
}

// Maps engine levels 0 to 3 to crit, err, warning and info, and any other level to debug; level 7,
// for instance, logs at debug. The message is used as a C string and length is ignored.
extern "C" void ZVInvLogCallback(uint32_t level, uint32_t line, const char *function,
                                 const char *file, const char *message, uint32_t length)
{
    (void)length;
    int severity;
    switch (level) {
    case 0: severity = KESP_LOG_CRIT; break;
    case 1: severity = KESP_LOG_ERR; break;
    case 2: severity = KESP_LOG_WARNING; break;
    case 3: severity = KESP_LOG_INFO; break;
    default: severity = KESP_LOG_DEBUG; break;
    }
    if (!KESP_LOG_ENABLED(severity))
        return;
    // Null strings print as empty. The text goes out at GLib's message level, with the mapped
    // severity written into the text.
    g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zv_am/%d] | [ZVINVENG] %s | %s:%u:%s | %s:%d:%s", severity,
          message != nullptr ? message : "", file != nullptr ? file : "", line,
          function != nullptr ? function : "", METAINV_LOG_SRC, __LINE__, "ZVInvLogCallback");
}

// Starts inactive with no events in flight; the hash limit stays at "none" until a VM
// configuration sets one.
MetaInvCore::MetaInvCore()
    : m_state(METAINV_STATE_INACTIVE), m_inFlight(0),
      m_hashSizeLimit(METAINV_HASH_SIZE_LIMIT_NONE)
{
}

MetaInvCore::~MetaInvCore() {}

// A second Init while active returns 0 without reparsing. If zvinv_init fails, Init returns -1 and
// the state stays inactive, so ReceiveEvent rejects every event.
int MetaInvCore::Init(const char *args)
{
    ScopeLock guard(&m_mutex);
    if (m_state == METAINV_STATE_ACTIVE) {
        METAINV_LOG(KESP_LOG_WARNING, "[METAINV] Metainv has initialized");
        return 0;
    }
    if (args != nullptr)
        ParseArguments(args);
    MetaInvResolvePlatform();
    // Registered before zvinv_init so that messages from the engine's own initialisation reach the
    // log.
    zvinv_register_log_cb(ZVInvLogCallback);
    uint32_t rc = zvinv_init(&kQueryCallbacks);
    if (rc != ZVINV_STATUS_OK) {
        METAINV_LOG(KESP_LOG_ERR, "[METAINV] Engine initialized failed: rc=%d", static_cast<int>(rc));
        return -1;
    }
    METAINV_LOG(KESP_LOG_NOTICE, "[METAINV] Engine initialized successfully");
    // The credential cache is set up only after the engine has started.
    m_credentials.Init();
    /* The counter is 0 from construction and every handled event lowers what it raised;
     * it is not reset here, so events left over from a forced stop still count. */
    m_state = METAINV_STATE_ACTIVE;
    return 0;
}

int MetaInvCore::Start() { return 0; }

int MetaInvCore::NotifyStop() { return 0; }

// The state goes inactive first, so a later ReceiveEvent fails its check. The mutex is held
// through the whole wait, so State and new events block until Stop returns.
int MetaInvCore::Stop()
{
    ScopeLock guard(&m_mutex);
    if (m_state == METAINV_STATE_INACTIVE) {
        METAINV_LOG(KESP_LOG_WARNING, "[METAINV] Metainv has stopped");
        return 0;
    }
    m_state = METAINV_STATE_INACTIVE;

    int retry = 0;
    // An absolute monotonic deadline taken from this module's share of the stop budget; the
    // credential cache later uses what is left of it.
    const uint64_t deadline = kesp_stop_budget_deadline_ns(KESP_STOP_SHARE_METAINV_MS);
    int32_t working = kesp_atomic_read_32(&m_inFlight);
    for (uint64_t now = kesp_clock_mono_ns(); working != 0 && now < deadline;
         now = kesp_clock_mono_ns()) {
        METAINV_LOG(KESP_LOG_DEBUG, "[METAINV] Waiting for threads(%d) to leave, retry=%d",
                    working, retry);
        const uint64_t pause = METAINV_STOP_WAIT_MS * KESP_CLOCK_NS_PER_MS;
        // Sleeps the shorter of the pause and the time left, so the loop does not run past the
        // deadline. For example, with 3 ms left and a longer pause, it sleeps 3 ms.
        kesp_clock_sleep_ns(deadline - now < pause ? deadline - now : pause);
        ++retry;
        working = kesp_atomic_read_32(&m_inFlight);
    }
    if (working == 0)
        METAINV_LOG(KESP_LOG_WARNING, "[METAINV] All threads leaves successfully, retry=%d", retry);
    else
        METAINV_LOG(KESP_LOG_ERR, "[METAINV] Forced to stop, still %d working threads", working);

    // Teardown goes ahead after the wait whether or not events are still counted.
    m_credentials.Deinit(deadline); /* the same share: what the events left of it */
    zvinv_dump_metrics();
    uint32_t rc = zvinv_deinit();
    if (rc == ZVINV_STATUS_OK)
        METAINV_LOG(KESP_LOG_NOTICE, "[METAINV] Engine de-initialized successfully");
    else
        METAINV_LOG(KESP_LOG_ERR, "[METAINV] Engine de-initialized failed: rc=%d", static_cast<int>(rc));
    // Returns 0 even when engine deinitialisation fails; the failure is only logged.
    return 0;
}

// Takes the mutex, so it waits while Stop is draining events.
int32_t MetaInvCore::State()
{
    ScopeLock guard(&m_mutex);
    return m_state;
}

// Reads the counter without the mutex; the value is a snapshot that can change at once.
int32_t MetaInvCore::InFlight() { return kesp_atomic_read_32(&m_inFlight); }

// The state check and the increment happen under one mutex. Only an inactive state gives -1;
// unsupported event types still return 0.
int MetaInvCore::ReceiveEvent(kesp_event *event)
{
    {
        ScopeLock guard(&m_mutex);
        if (m_state != METAINV_STATE_ACTIVE) {
            METAINV_LOG(KESP_LOG_WARNING,
                        "[METAINV] Reject event due to state is not active, state=%d", m_state);
            return -1;
        }
        kesp_atomic_increment_32(&m_inFlight);
    }
    InFlightGuard in_flight(&m_inFlight);

    switch (event->event_type) {
    case KESP_EVENT_DISPATCHER_GLOBAL_CONFIG:
        return 0;
    case KESP_EVENT_DISPATCHER_VM_CONFIG:
        return HandleVmConfig(event);
    case KESP_EVENT_DISPATCHER_GET_METRICS:
        return HandleMetrics(event);
    case KESP_EVENT_METAINV_QUERY:
        return HandleQuery(event);
    case KESP_EVENT_METAINV_QUERY_CREDENTIAL:
        return HandleCredential(event);
    case KESP_EVENT_METAINV_QUERY_PROCESS:
    case KESP_EVENT_METAINV_QUERY_PROCESS + 1:
    case KESP_EVENT_METAINV_IS_PROCINFO_TABLE_ENABLE:
        return 0; /* accepted without an answer */
    case KESP_EVENT_DISPATCHER_PROC_2:
    case KESP_EVENT_DISPATCHER_PROC_4:
    case KESP_EVENT_DISPATCHER_PROC_8:
        return 0; /* not registered for */
    default:
        METAINV_LOG(KESP_LOG_WARNING, "[METAINV] Unsupported event: %x", event->event_type);
        return 0;
    }
}

// A null payload returns -1 without setting rc, while missing meta fields set rc to
// INVALID_PARAMETER. A file skipped for size returns 0 and leaves rc as the caller set it.
int MetaInvCore::HandleQuery(kesp_event *event)
{
    MetaInvQueryData_t *query = static_cast<MetaInvQueryData_t *>(event->payload);
    if (query == nullptr) {
        METAINV_LOG(KESP_LOG_ERR, "[METAINV] Invalid data for KESP_EVENT_METAINV_QUERY event");
        return -1;
    }
    if (query->metaIn == nullptr || query->metaOut == nullptr || query->userData == nullptr) {
        query->rc = ZVINV_STATUS_INVALID_PARAMETER;
        METAINV_LOG(KESP_LOG_ERR, "[METAINV] Invalid query meta parameters");
        return -1;
    }
    uint32_t option = query->option != nullptr ? *query->option : 0;
    // Relaxed ordering is enough: the limit is a standalone value and no other data is published
    // with it.
    uint64_t limit = m_hashSizeLimit.load(std::memory_order_relaxed);
    // A file is skipped only on the size-limited platform, without the NO_SIZE_LIMIT option bit,
    // and only when it is strictly larger than the limit; a file of exactly the limit is queried.
    if (MetaInvRunningPlatform() == METAINV_PLATFORM_SIZE_LIMITED &&
        (option & METAINV_OPTION_NO_SIZE_LIMIT) == 0 && query->metaIn->size > limit) {
        METAINV_LOG(KESP_LOG_DEBUG, "[METAINV] skip file %s(size=%ju, limit=%ju)",
                    query->metaIn->path != nullptr ? query->metaIn->path : "",
                    static_cast<uintmax_t>(query->metaIn->size), static_cast<uintmax_t>(limit));
        return 0;
    }
    query->rc = static_cast<int32_t>(zvinv_query(query->metaIn, query->metaOut, query->userData));
    METAINV_LOG(KESP_LOG_DEBUG, "[METAINV] zvinv_query rc=%d, queryData->rc=%d", query->rc,
                query->rc);
    return 0;
}

// A null payload and the zvva platform leave the limit unchanged. Only the first hour of the week
// whose realtime index falls within n_am_config decides the limit.
int MetaInvCore::HandleVmConfig(kesp_event *event)
{
    const kesp_vm_config *config = static_cast<const kesp_vm_config *>(event->payload);
    if (config == nullptr || kesp_running_on_zvva)
        return 0;
    for (int hour = 0; hour < KESP_HOURS_PER_WEEK; ++hour) {
        int index = config->am_assignment.realtime_scan_index[hour];
        if (index < 0 || index >= config->n_am_config)
            continue;
        /* The first qualifying hour decides, even when its configuration is missing. */
        if (config->am_configs == nullptr || config->am_configs[index] == nullptr)
            return 0;
        // Casting to 64 bits before the multiply keeps large MB values from overflowing 32 bits;
        // 32 MB, for example, becomes 32 * METAINV_BYTES_PER_MB bytes.
        uint64_t limit =
            static_cast<uint64_t>(config->am_configs[index]->maxHashFileSizeMB) * METAINV_BYTES_PER_MB;
        m_hashSizeLimit.store(limit, std::memory_order_relaxed);
        METAINV_LOG(KESP_LOG_DEBUG, "[METAINV] Hash Size Limit for is %ju",
                    static_cast<uintmax_t>(limit));
        return 0;
    }
    return 0;
}

// The result must be a valid metrics result, else -1. If the engine call fails, the struct is
// zeroed again, so zeros are reported rather than partial data.
int MetaInvCore::HandleMetrics(kesp_event *event)
{
    METAINV_LOG(KESP_LOG_DEBUG, "[METAINV] Received KESP_EVENT_DISPATCHER_GET_METRICS event");
    EventDispatchResult *result = static_cast<EventDispatchResult *>(event->result);
    if (result == nullptr || !IsValidEventDispatchResult(result, KESP_DISPATCH_RESULT_TYPE_METRICS)) {
        METAINV_LOG(KESP_LOG_ERR,
                    "[METAINV] Invalid result_data of KESP_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    uint8_t *body = static_cast<uint8_t *>(result->body);
    zvinv_metrics_s metrics;
    memset(&metrics, 0, sizeof(metrics));
    uint32_t copied = 0;
    uint32_t rc = zvinv_get_metrics(&metrics, sizeof(metrics), &copied);
    if (rc != ZVINV_STATUS_OK) {
        METAINV_LOG(KESP_LOG_ERR, "[METAINV] Get MetaInv Engine Metrics failed: rc=%d",
                    static_cast<int>(rc));
        memset(&metrics, 0, sizeof(metrics));
    }
    memcpy(body + METAINV_METRICS_VERSION_OFFSET, metrics.version, sizeof(metrics.version));
    // The order of this array fixes the layout: counter i is written at
    // METAINV_METRICS_CACHE_OFFSET + 8*i.
    const int64_t cache_counters[METAINV_METRICS_CACHE_COUNT] = {
        metrics.cacheQuery,        metrics.cacheMiss,          metrics.cacheHit,
        metrics.cachePartialHit,   metrics.cacheOutOfDate,     metrics.cacheWipeOuts,
        metrics.fileTypeCacheHit,  metrics.fileTypeCacheMiss,  metrics.fileTypeCacheOutOfDate,
        metrics.fileTypeCacheWipeOuts, metrics.fileTypeNumOfHelpFuncCalled};
    // For example, cacheHit has index 2 and lands 16 bytes after the start of the cache block.
    for (int i = 0; i < METAINV_METRICS_CACHE_COUNT; ++i)
        CopyCounter(body, METAINV_METRICS_CACHE_OFFSET + 8 * i, cache_counters[i]);
    CopyCounter(body, METAINV_METRICS_HELP_CALLS_OFFSET, metrics.numOfHelpFuncCalled);
    CopyCounter(body, METAINV_METRICS_HASH_WAITS_OFFSET, metrics.numOfWaitInHashCalculation);
    return 0;
}

// Maps the cache's boolean answer to 0 for success or -1 for failure; a null payload also gives
// -1.
int MetaInvCore::HandleCredential(kesp_event *event)
{
    METAINV_LOG(KESP_LOG_DEBUG, "[METAINV] Received KESP_EVENT_METAINV_QUERY_CREDENTIAL event");
    if (event->payload == nullptr) {
        METAINV_LOG(KESP_LOG_ERR,
                    "[METAINV] Invalid send_data of KESP_EVENT_METAINV_QUERY_CREDENTIAL event");
        return -1;
    }
    auto *option = static_cast<MetaUtilQueryCredentialOption_t *>(event->payload);
    return m_credentials.QueryCredential(option) ? 0 : -1;
}

// These checks tie the hand-written offsets to EventDispatchResultMetrics, so a change to its
// layout fails the build instead of writing counters into the wrong fields.
static_assert(METAINV_METRICS_VERSION_OFFSET == offsetof(EventDispatchResultMetrics, metainv_version),
              "metrics: engine version");
static_assert(METAINV_METRICS_CACHE_OFFSET == offsetof(EventDispatchResultMetrics, metainv_counters),
              "metrics: cache counters");
static_assert(METAINV_METRICS_CACHE_OFFSET + 8 * METAINV_METRICS_CACHE_COUNT == 576,
              "metrics: cache counters end before 576");
// The hash callback counter goes in slot 11, the twelfth 8-byte slot of the counters_608 block,
// and the hash wait counter follows directly after it.
static_assert(METAINV_METRICS_HELP_CALLS_OFFSET ==
                  offsetof(EventDispatchResultMetrics, counters_608) + 8 * 11,
              "metrics: hash callback calls");
static_assert(METAINV_METRICS_HASH_WAITS_OFFSET == METAINV_METRICS_HELP_CALLS_OFFSET + 8,
              "metrics: hash waits");
