/* The module's shell behind its slots: the exported data, the module argument, the
 * command-server thread and the switch that hands each event to its handler. */
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "cmdh_internal.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"

extern "C" {
int32_t kesp_ipc_conn_timeout = CMDH_IPC_CONN_TIMEOUT_DEFAULT;
// Set only by cmdh_parse_args; it stays 0 when the module argument lacks the key, and the key's
// value becomes 0 when it has no leading digits.
uint32_t custom_ipc_conn_timeout = 0;
// Read and written through cmdh_cpu_label_get and cmdh_cpu_label_set under g_cpu_label_mutex. It
// starts as "UL", the same text that cmdh_cpu_label_set stores for a null label.
char cpuLabel[CMDH_CPU_LABEL_SIZE] = "UL";
// Kernel thread id of the command-server thread: stored atomically when the thread starts and
// reset to 0 after the join.
uint32_t th_cmd_handler = 0;
}

namespace {

std::mutex g_cpu_label_mutex;

/* The command-server thread; joined only when it was started. */
std::mutex g_server_mutex;
pthread_t g_server_thread;
// Both variables are touched only under g_server_mutex; g_server_thread holds a joinable thread
// only while g_server_started is true.
bool g_server_started = false;

// Longer argument texts are cut to this many characters before parsing.
constexpr size_t kArgsMax = 511;
const char kTimeoutKey[] = "custom_ipc_conn_timeout";

/* Digits at the start of text as an unsigned number (saturated); 0 without digits. */
uint32_t leading_unsigned(const char *text)
{
    // Checking after each digit keeps value at or below UINT32_MAX before the next step, so
    // value*10+9 cannot overflow 64 bits. For example, "30s" gives 30 and "4294967296" gives
    // UINT32_MAX.
    uint64_t value = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

void *cmd_handler_main_thread(void *)
{
    // The id is published before any other work of the thread.
    __atomic_store_n(&th_cmd_handler, static_cast<uint32_t>(syscall(SYS_gettid)), __ATOMIC_RELAXED);
    KESP_LOG(KESP_LOG_INFO, "%s()\n", "cmd_handler_main_thread");
    (void)build_pattern_softlinks();
    // Runs until am_cmd_handler returns; cmdh_join_server_thread waits for exactly that.
    am_cmd_handler();
    return nullptr;
}

/* "cmd_handler_module_receive_event() - <text>" at info level. */
#define CMDH_EVENT_INFO(text) \
    KESP_LOG(KESP_LOG_INFO, "cmd_handler_module_receive_event() - %s", text)

} // namespace

void cmdh_cpu_label_set(const char *label)
{
    std::lock_guard<std::mutex> lock(g_cpu_label_mutex);
    // snprintf cuts a longer label to CMDH_CPU_LABEL_SIZE-1 characters and always ends it with a
    // NUL.
    snprintf(cpuLabel, sizeof(cpuLabel), "%s", label != nullptr ? label : "UL");
}

std::string cmdh_cpu_label_get()
{
    std::lock_guard<std::mutex> lock(g_cpu_label_mutex);
    // The copy is taken under the lock so that a concurrent set is never seen half written.
    return std::string(cpuLabel, strnlen(cpuLabel, sizeof(cpuLabel)));
}

void cmdh_parse_args(const char *args)
{
    if (args == nullptr)
        return;
    char buffer[kArgsMax + 1];
    // Works on a local copy, cut to kArgsMax characters, because commas and '=' signs are
    // overwritten with NULs.
    snprintf(buffer, sizeof(buffer), "%s", args);
    char *piece = buffer;
    while (piece != nullptr) {
        char *next = strchr(piece, ',');
        if (next != nullptr)
            *next++ = '\0';
        char *value = strchr(piece, '=');
        // For "x=1,custom_ipc_conn_timeout=30" the timeout becomes 30. In
        // "custom_ipc_conn_timeout=30,bad,y=2" parsing stops at "bad" and keeps the 30. A piece
        // starting with '=' or ending right after it also stops parsing, and an empty text stops
        // at once.
        if (value == nullptr || value == piece || value[1] == '\0')
            return; /* a piece without a key or a value ends the parsing */
        *value++ = '\0';
        // Unknown keys are skipped, and a key given twice keeps its last value.
        if (strcmp(piece, kTimeoutKey) == 0)
            custom_ipc_conn_timeout = leading_unsigned(value);
        piece = next;
    }
}

int cmdh_start_server_thread(void *ctx)
{
    std::lock_guard<std::mutex> lock(g_server_mutex);
    // A second start while a thread is recorded only logs and reports success.
    if (g_server_started) {
        KESP_LOG(KESP_LOG_WARNING, "cmd_handler_main_thread already runs, state ready event ignored");
        return 0;
    }
    int rc = pthread_create(&g_server_thread, nullptr, cmd_handler_main_thread, ctx);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_CRIT, "Can not create cmd_handler_main_thread");
        // g_server_started stays false, so a later call tries again; rc is the pthread_create
        // error number.
        return rc;
    }
    g_server_started = true;
    KESP_LOG(KESP_LOG_CRIT, "Create cmd_handler_main_thread to accept IPC commands");
    return 0;
}

void cmdh_join_server_thread()
{
    // The lock is held through the join, so a start call waits until the thread has ended.
    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (!g_server_started)
        return;
    int rc = pthread_join(g_server_thread, nullptr);
    if (rc != 0)
        KESP_LOG(KESP_LOG_ERR, "cmd_handler_main_thread join failed: %d", rc);
    // Cleared even when the join fails, so the next start creates a new thread.
    g_server_started = false;
    __atomic_store_n(&th_cmd_handler, 0u, __ATOMIC_RELAXED);
}

int cmdh_receive_event(kesp_event *event)
{
    // Every listed branch returns 0 except the thread-status check, which returns its handler's
    // value. The other handlers' results are dropped, and unlisted types also give 0.
    switch (event->event_type) {
    // These three event types lead to the same full reload, logged before and after it.
    case KESP_EVENT_DISPATCHER_SCANENGINE_LOADED:
    case KESP_EVENT_MGMT_RELOAD_ALL_CONFIG:
    case KESP_EVENT_COMMON_SCANENGINE_LOADED:
        KESP_LOG(KESP_LOG_NOTICE, "cmd_handler_module_receive_event() - %s", "reload all config: doing");
        zvam_reload();
        KESP_LOG(KESP_LOG_NOTICE, "cmd_handler_module_receive_event() - %s", "reload all config: done");
        return 0;
    // Each scan state goes to handle_agent_event, which drops priority scans, completes integrity
    // scans, forwards AC and IM profiles or sends the agent text.
    case KESP_EVENT_MGMT_SCAN_STARTED:
        CMDH_EVENT_INFO("scan vm started");
        handle_agent_event(event);
        return 0;
    case KESP_EVENT_MGMT_SCAN_PAUSED:
        CMDH_EVENT_INFO("scan vm paused");
        handle_agent_event(event);
        return 0;
    case KESP_EVENT_MGMT_SCAN_RESUMED:
        CMDH_EVENT_INFO("scan vm resumed");
        handle_agent_event(event);
        return 0;
    case KESP_EVENT_MGMT_SCAN_STOPPED:
        CMDH_EVENT_INFO("scan vm stopped");
        handle_agent_event(event);
        return 0;
    case KESP_EVENT_MGMT_SCAN_STALLED:
        CMDH_EVENT_INFO("scan vm stalled");
        handle_agent_event(event);
        return 0;
    case KESP_EVENT_MGMT_SCAN_DEPTH_EXCEEDED:
        CMDH_EVENT_INFO("scan direcotory depth exceeded");
        handle_agent_event(event);
        return 0;
    case KESP_EVENT_MGMT_SCAN_RESULT:
        CMDH_EVENT_INFO("scan vm result");
        handle_am_event(event);
        return 0;
    case KESP_EVENT_MGMT_QTN_FULL:
        CMDH_EVENT_INFO("scan quarantine full");
        handle_qtn_full_event(event);
        return 0;
    case KESP_EVENT_MGMT_HC_CAT_COMMON:
        CMDH_EVENT_INFO("health check category common event");
        handle_hc_cat_common_event(event);
        return 0;
    case KESP_EVENT_MGMT_QUILM_CONNECTION:
        CMDH_EVENT_INFO("quilm connection event");
        handle_quilm_connection_event(event);
        return 0;
    case KESP_EVENT_MGMT_GET_NOTIFICATIONS:
        CMDH_EVENT_INFO("get notifications event");
        handle_zvam_get_notification_event(event);
        return 0;
    case KESP_EVENT_MGMT_AC_EVENT:
        CMDH_EVENT_INFO("get ac notifications event");
        handle_ac_event(event);
        return 0;
    case KESP_EVENT_MGMT_AC_INV_REPORT:
        CMDH_EVENT_INFO("get ac inv report event");
        handle_ac_inv_report(event);
        return 0;
    case KESP_EVENT_MGMT_RTIM_REPORT:
        CMDH_EVENT_INFO("get rtim report event");
        handle_rtim_report(event);
        return 0;
    case KESP_EVENT_MGMT_BM_REPORT:
        CMDH_EVENT_INFO("get bm report event");
        handle_bm_report(event);
        return 0;
    case KESP_EVENT_MGMT_CHECK_CMD_THREAD_STATUS:
        CMDH_EVENT_INFO("get check cmd thread status event");
        return handle_check_cmd_thread_status(event);
    // The four integrity events share handle_im_event and are told apart by the ZvAmEvtHdr code
    // passed with them.
    case KESP_EVENT_MGMT_IM_BASELINE_SCAN_COMPLETED:
        CMDH_EVENT_INFO("get ImBaselineScanCompleted event");
        handle_im_event(event, ZvAmEvtHdr::EVT_IM_BASELINE_SCAN_COMPLETED);
        return 0;
    case KESP_EVENT_MGMT_IM_SCAN_FOR_CHANGES_COMPLETE:
        CMDH_EVENT_INFO("get ImScanForChangesComplete event");
        handle_im_event(event, ZvAmEvtHdr::EVT_IM_SCAN_FOR_CHANGES_COMPLETE);
        return 0;
    case KESP_EVENT_MGMT_IM_EVENT_FQ:
        CMDH_EVENT_INFO("get IMEventFQ event");
        handle_im_event(event, ZvAmEvtHdr::EVT_IM_EVENT_FQ);
        return 0;
    case KESP_EVENT_MGMT_IM_PARTIAL_BASELINE_SCAN_COMPLETED:
        CMDH_EVENT_INFO("get ImPartialBaselineScanCompleted event");
        handle_im_event(event, ZvAmEvtHdr::EVT_IM_PARTIAL_BASELINE_SCAN_COMPLETED);
        return 0;
    default:
        return 0;
    }
}
