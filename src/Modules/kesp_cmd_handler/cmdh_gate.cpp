/* The command gate, the reply conventions of the command functions, the generic sender
 * and the watchdog over libzvam's command threads. */
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "cmdh_internal.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"

// Guards am_cmd_handler_stop. Writers and readers take it around the atomic store or load, so a
// command never sees the gate half-changed.
pthread_mutex_t cmd_handler_stop_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Turns the time-out in seconds into the nanoseconds the clock reports.
constexpr uint64_t kNsPerSec = 1000000000ull;
/* The two long commands whose threads may run past the time-out. */
constexpr int32_t kLongCommandSync = 18;
// The watchdog compares these codes with thread.code. A thread with either code still counts as
// over the time-out but never asks for a restart.
constexpr int32_t kLongCommandRecommendation = 30;

// The release store pairs with the acquire load in should_execute_ipc_command, so a command
// admitted after the gate opens sees what was written before it opened.
void set_stop_flag(int value)
{
    pthread_mutex_lock(&cmd_handler_stop_mutex);
    __atomic_store_n(&am_cmd_handler_stop, value, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&cmd_handler_stop_mutex);
}

/* The text bytes of a result: up to the NUL for the no-position size, else exactly
 * the result size. */
std::string result_bytes(const kesp_event *event)
{
    const char *data = static_cast<const char *>(event->result);
    if (event->result_size == static_cast<uint64_t>(wxString::npos))
        return std::string(data);
    return std::string(data, static_cast<size_t>(event->result_size));
}

} // namespace

// Closing sets the flag to 1 and opening sets it back to 0. should_execute_ipc_command refuses
// every command while the flag is nonzero.
void cmdh_close_commands() { set_stop_flag(1); }

void cmdh_open_commands() { set_stop_flag(0); }

bool should_execute_ipc_command(const char *name)
{
    pthread_mutex_lock(&cmd_handler_stop_mutex);
    int stopped = __atomic_load_n(&am_cmd_handler_stop, __ATOMIC_ACQUIRE);
    pthread_mutex_unlock(&cmd_handler_stop_mutex);
    if (stopped != 0) {
        KESP_LOG(KESP_LOG_WARNING, "cmd_handler - Ingore %s() since KESP is not at ready state",
                 cmdh_text_or_null(name));
        /* The client hears why, whichever command it sent (a bare failure said nothing). */
        zvam_command_refused("the daemon is stopping");
        return false;
    }
    return true;
}

kesp_event *cmdh_new_event(uint32_t target, uint32_t type, void *payload, uint64_t size,
                           kesp_free_func payload_free, uint32_t source)
{
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr)
        return nullptr;
    event->target_module_id = target;
    event->source_module_id = source;
    event->event_type = type;
    event->payload = payload;
    event->payload_size = size;
    event->payload_free = payload_free;
    return event;
}

// Reads the first four result bytes as an int32. A null event or result gives none_value, and so
// does a size of 1 to 3 bytes (logged). For example, a 2-byte result returns none_value.
int cmdh_reply_int(const kesp_event *event, int none_value)
{
    if (event == nullptr || event->result == nullptr)
        return none_value;
    if (event->result_size != 0 && event->result_size < sizeof(int32_t)) {
        KESP_LOG(KESP_LOG_ERR, "event 0x%X: result of %" PRIu64 " bytes is too short for a reply",
                 event->event_type, event->result_size);
        return none_value;
    }
    int32_t value;
    memcpy(&value, event->result, sizeof(value));
    return value;
}

// Moves the result buffer to the caller and clears the event's result, size and free function, so
// releasing the event leaves the buffer alone. *out is untouched when there is no result, and the
// return is 0 in every case.
int cmdh_reply_take_buffer(kesp_event *event, void **out)
{
    if (event != nullptr && out != nullptr && event->result != nullptr && event->result_size != 0) {
        *out = event->result;
        event->result = nullptr;
        event->result_size = 0;
        event->result_free = nullptr;
    }
    return 0;
}

void cmdh_reply_text(const kesp_event *event, wxString *out)
{
    if (event == nullptr || out == nullptr || event->result == nullptr)
        return;
    std::string bytes = result_bytes(event);
    *out = wxString::FromUTF8(bytes.data(), bytes.size());
}

// Hands back the raw bytes only when they decode as UTF-8 to a non-empty text. Undecodable or
// empty bytes give an empty string.
void cmdh_reply_text(const kesp_event *event, std::string *out)
{
    if (event == nullptr || out == nullptr || event->result == nullptr)
        return;
    std::string bytes = result_bytes(event);
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    *out = text.empty() ? std::string() : bytes;
}

int send_command_event(uint32_t target, const char *, uint32_t type, void *payload, uint64_t size)
{
    kesp_event *event = cmdh_new_event(target, type, payload, size, nullptr);
    if (event == nullptr) {
        /* The caller gave the payload up: it goes with the failed send. */
        free(payload);
        return -1;
    }
    // A failed synchronous send gives -1. Otherwise the reply's int32 is returned, with -1 when
    // the reply carries no result.
    int rc = send_kesp_event_sync(event) != 0 ? -1 : cmdh_reply_int(event, -1);
    kesp_event_release(event);
    return rc;
}

void get_kesp_ipc_cmd_thread_info(cmd_handler_ipc_info_t &info)
{
    // Read once before the lock. It is refreshed below when a thread's creation time is not behind
    // it.
    uint64_t now = kesp_clock_wall_ns();
    const int32_t timeout = __atomic_load_n(&kesp_ipc_conn_timeout, __ATOMIC_RELAXED);
    info.numOfActiveCmdThreads = 0;
    info.numOfActiveCmdThreadsOverTimeout = 0;
    info.shouldRestart = 0;

    pthread_mutex_lock(&procCmdThreadMutex);
    info.numOfActiveCmdThreads = static_cast<int64_t>(activeCmdThreadMap.size());
    int summary_severity = KESP_LOG_NOTICE;
    for (const auto &entry : activeCmdThreadMap) {
        const ZvAmCmdThread &thread = entry.second;
        if (thread.created_ns >= now) {
            uint64_t again = kesp_clock_wall_ns();
            KESP_LOG(KESP_LOG_WARNING, "Warning: Get a new currentTime. %ju (ns) -> %ju (ns)",
                     static_cast<uintmax_t>(now), static_cast<uintmax_t>(again));
            now = again;
        }
        /* A creation time still ahead of the clock is a thread that just began. */
        uint64_t live = thread.created_ns < now ? now - thread.created_ns : 0;
        // A time-out of zero or less means no thread is ever over.
        bool over = timeout > 0 && live > static_cast<uint64_t>(timeout) * kNsPerSec;
        bool restart = false;
        int severity = KESP_LOG_DEBUG;
        if (over) {
            ++info.numOfActiveCmdThreadsOverTimeout;
            // Any other command over the time-out sets shouldRestart for the whole report.
            restart = thread.code != kLongCommandSync && thread.code != kLongCommandRecommendation;
            if (restart)
                info.shouldRestart = 1;
            severity = restart ? KESP_LOG_CRIT : KESP_LOG_WARNING;
            // The summary is logged at the severity of the last over-time thread met in the map.
            summary_severity = severity;
        }
        // thread.name may fill all ZVAM_CMD_NAME_SIZE bytes without a NUL, so it is copied into a
        // buffer one byte longer and terminated.
        char name[ZVAM_CMD_NAME_SIZE + 1];
        memcpy(name, thread.name, ZVAM_CMD_NAME_SIZE);
        name[ZVAM_CMD_NAME_SIZE] = '\0';
        KESP_LOG(severity,
                 "[CmdHandler] Cmd processing thread[0x%X] name=%s, code=%d, createdTime=%ju (ns), "
                 "liveTime=%ju (ns), timedout=%d, shouldRestart=%d",
                 thread.thread_id, name, thread.code, static_cast<uintmax_t>(thread.created_ns),
                 static_cast<uintmax_t>(live), over ? 1 : 0, restart ? 1 : 0);
    }
    // The summary is logged only when at least one command thread is active.
    if (!activeCmdThreadMap.empty()) {
        KESP_LOG(summary_severity,
                 "[CmdHandler] IPC info summary: conn_timeout=%d, numOfActiveCmdThreads=%jd, "
                 "numOfActiveCmdThreadsOverTimeout=%jd, shouldRestart=%d",
                 timeout, static_cast<intmax_t>(info.numOfActiveCmdThreads),
                 static_cast<intmax_t>(info.numOfActiveCmdThreadsOverTimeout), info.shouldRestart);
    }
    // The lock is held across the whole scan, so the counts come from one consistent view of
    // activeCmdThreadMap.
    pthread_mutex_unlock(&procCmdThreadMutex);
}

// Answers a status query by writing the restart flag as an int32 into the caller's result buffer.
// A null event or result, or a buffer of 1 to 3 bytes, returns -1 and writes nothing.
int handle_check_cmd_thread_status(kesp_event *event)
{
    if (event == nullptr || event->result == nullptr)
        return -1;
    if (event->result_size != 0 && event->result_size < sizeof(int32_t)) {
        KESP_LOG(KESP_LOG_ERR, "check cmd thread status: result buffer of %" PRIu64 " bytes",
                 event->result_size);
        return -1;
    }
    cmd_handler_ipc_info_t info;
    get_kesp_ipc_cmd_thread_info(info);
    int32_t flag = info.shouldRestart;
    // The flag is 1 when a thread other than the two long commands is over the time-out, otherwise
    // 0.
    memcpy(event->result, &flag, sizeof(flag));
    if (flag == 1)
        KESP_LOG(KESP_LOG_CRIT,
                 "[CmdHandler] Forced to restart KESP since one of IPC thread is over timeout.");
    return 0;
}
