/* The command handler's insides, shared by its files and its tests: the exported
 * data, the command gate and the reply helpers every command function uses, the
 * IPC-thread watchdog, the notification store and the handlers of the events that
 * go to the agent side.
 *
 * The command handler is the daemon's door to the agent side: libzvam runs its
 * command server on the thread this module starts and calls the command functions
 * (zvam/zvam_commands.h) on command threads of its own; the daemon's events for the
 * agent side come in through receive_event and leave through libzvam's event
 * functions. */
#ifndef CMDH_INTERNAL_H
#define CMDH_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include <wx/string.h>

#include "cmdh_sync_json.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_module.h"
#include "kespcommon/kesp_scan_payload.h"
#include "zva_core/am_records.h"
#include "zvam/zvam.h"

/* ---- exported data ------------------------------------------------------------------ */

/* Bytes of cpuLabel, its NUL included. */
#define CMDH_CPU_LABEL_SIZE 64
/* Default of kesp_ipc_conn_timeout, in seconds. */
#define CMDH_IPC_CONN_TIMEOUT_DEFAULT 600

extern "C" {
/* Seconds after which a command thread of the server counts as hanging; <= 0: never.
 * Set by the conversion of the global configuration. */
KESP_API extern int32_t kesp_ipc_conn_timeout;
/* IPC connection time-out from the module argument; 0 = none. */
KESP_API extern uint32_t custom_ipc_conn_timeout;
/* CPU usage label as the agent reports it ("UL" when none was given). Written and read
 * through cmdh_cpu_label_set / cmdh_cpu_label_get, which hold a lock. */
KESP_API extern char cpuLabel[CMDH_CPU_LABEL_SIZE];
/* Platform thread id of the command-server thread; 0 while none runs. */
KESP_API extern uint32_t th_cmd_handler;

/* The operations table and the module's entry. */
KESP_API extern kesp_module_ope cmd_handler_module_ope;
KESP_API kesp_module_ope *get_kesp_operations(void);
}

/* Sets cpuLabel (cut to CMDH_CPU_LABEL_SIZE - 1 bytes; null gives "UL"). */
void cmdh_cpu_label_set(const char *label);
std::string cmdh_cpu_label_get();

/* ---- module shell ------------------------------------------------------------------- */

/* Parses the module argument ("key=value,..."): only "custom_ipc_conn_timeout" is read.
 * A piece without a key or a value ends the parsing. */
void cmdh_parse_args(const char *args);
/* The event switch of receive_event. */
int cmdh_receive_event(kesp_event *event);
/* Starts the command-server thread once; a second call only logs. 0 or the creation
 * error. */
int cmdh_start_server_thread(void *ctx);
/* Waits for the command-server thread when one was started. */
void cmdh_join_server_thread();
/* Closes the command interface: every command refuses from now on and the server loop
 * ends. */
void cmdh_close_commands();
/* Opens it again (init of a new load). */
void cmdh_open_commands();

extern "C" {
/* Rebuilds the links of the pattern files in the working folder (run by the server
 * thread first and by every pattern update): 0, or the first failed symlink's result. */
KESP_API int build_pattern_softlinks(void);
}

/* ---- command gate and reply helpers ------------------------------------------------- */

/* Guards every read of am_cmd_handler_stop by the gate and every write of it here. */
extern pthread_mutex_t cmd_handler_stop_mutex;

/* True while commands may run; logs "cmd_handler - Ingore %s() since KESP is not at
 * ready state" with name once the interface is closed. */
bool should_execute_ipc_command(const char *name);

/* A command's event: no payload of its own, the given target, type, payload (owned by
 * the event from now on), size and free callback; source KESP_EVENT_MGMT unless given.
 * Null when no event could be had (the payload is then not freed). */
kesp_event *cmdh_new_event(uint32_t target, uint32_t type, void *payload, uint64_t size,
                           kesp_free_func payload_free, uint32_t source = 0x132000u);

/* Reply conventions of the command functions, applied to a sent event. */
/* The first 32-bit integer of the result, or none_value without a result. */
int cmdh_reply_int(const kesp_event *event, int none_value);
/* Takes the result buffer over into *out when result and size are both set (the event
 * no longer frees it); *out stays as it was otherwise. Returns 0. */
int cmdh_reply_take_buffer(kesp_event *event, void **out);
/* Sets *out from the result bytes read as UTF-8: up to their NUL when the result size is
 * the text type's no-position value, else exactly the result size; bytes that are not
 * valid UTF-8 give an empty text. Without a result *out stays as it was. */
void cmdh_reply_text(const kesp_event *event, wxString *out);
void cmdh_reply_text(const kesp_event *event, std::string *out);

/* The generic sender: sends payload (a heap block the caller gives up, freed with free
 * by the event) synchronously to target; the first 32-bit integer of the result, -1
 * without a result or when no event could be had (the payload is then freed). */
int send_command_event(uint32_t target, const char *vm, uint32_t type, void *payload,
                       uint64_t size);

/* ---- IPC-thread watchdog ------------------------------------------------------------ */

struct cmd_handler_ipc_info_t {
    int64_t numOfActiveCmdThreads;
    int64_t numOfActiveCmdThreadsOverTimeout;
    int32_t shouldRestart;
};

extern "C" {
/* Scans activeCmdThreadMap: counts the command threads, those older than
 * kesp_ipc_conn_timeout, and asks for a restart when one of those is not a long
 * command (codes 18 and 30). */
KESP_API void get_kesp_ipc_cmd_thread_info(cmd_handler_ipc_info_t &info);
/* KESP_EVENT_MGMT_CHECK_CMD_THREAD_STATUS: the watchdog's shouldRestart into the first
 * 32 bits of the event's result buffer; -1 without event or buffer. */
KESP_API int handle_check_cmd_thread_status(kesp_event *event);
}

/* ---- notification store -------------------------------------------------------------- */

/* At most this many notifications are kept per VM; the store as a whole keeps at
 * most CMDH_NOTIFICATIONS_TOTAL texts of CMDH_NOTIFICATION_BYTES bytes together, for
 * at most CMDH_NOTIFICATION_VMS VM ids (beyond either the oldest go, with a line). */
#define CMDH_NOTIFICATIONS_PER_VM 100
#define CMDH_NOTIFICATIONS_TOTAL 10000
#define CMDH_NOTIFICATION_BYTES (32u << 20)
#define CMDH_NOTIFICATION_VMS 1024

/* Drops a VM's notifications (for the deletion of a VM); a VM without any is fine. */
void cmdh_notifications_remove(const char *vm);
/* Drops every VM's notifications (for tests; a new load of the module starts empty). */
void cmdh_notifications_clear();

/* ---- text helpers ------------------------------------------------------------------- */

/* text, or "(null)" for none. */
const char *cmdh_text_or_null(const char *text);
/* Decodes UTF-8 one character at a time; a byte that starts an invalid or incomplete
 * sequence becomes '?' and decoding goes on with the next byte. */
wxString cmdh_utf8_lossy(const char *text, size_t length);
wxString cmdh_utf8_lossy(const std::string &text);
/* Copies a VM id (at most 47 characters, NUL-terminated; empty for none). */
void cmdh_vm_id_copy(ZvAm_VmId &out, const char *vm, size_t width = ZVAM_VM_ID_SIZE);

/* ---- detections and scan states ------------------------------------------------------ */

/* Daemon action code to agent action value (config_none: the row of a result without a
 * configuration, config_id -1). */
int32_t cmdh_agent_action(uint32_t daemon_code, uint32_t profile_type, bool config_none);
/* Scan kind of the agent: 0 real-time, 1 manual, 2 scheduled (1 for an integrity scan for
 * changes). */
int32_t cmdh_scan_kind(uint32_t profile_type, uint32_t scan_type);
/* True when a detection's own actions replace the result's: a virus whose content
 * still waits (content_flag set, content_done 0) and the detection cleaned or deleted
 * it in its first action, or in its second after a failed first. */
bool cmdh_content_override(int32_t scan_rc, uint32_t content_flag, uint32_t content_done,
                           const kesp_scan_virus_info *detection);

/* One agent record for one detection of a scan result; -1 for a null result. */
int convert_am_event(const kesp_scan_result *result, const kesp_scan_virus_info *detection,
                     ZvAm_VmId &vm, ZvaPluginAm::CSqlAmEvent &record);
/* KESP_EVENT_MGMT_SCAN_RESULT: one zvam_amEvent per detection not named "PACP_...".
 * 0, or -1 for a missing or short payload. */
int handle_am_event(kesp_event *event);

/* The agent text of a scan-state event (empty for a type without one); returns 0. */
int convert_agent_event(const kesp_event *event, ZvAm_VmId &vm, std::string &text);
/* KESP_EVENT_MGMT_SCAN_* states: the text to the agent, the end of an integrity scan,
 * or the event passed on to the application-control or integrity-monitoring module.
 * zvam_agentEvent's result, 0, or -1 for a missing or short payload. */
int handle_agent_event(kesp_event *event);
/* Sends a new event that takes over payload (freed here when no event can be had):
 * -1 then or on a failed send, else the first 32 bits of the result or 0. */
int forward_agent_event(uint32_t target, uint32_t type, void *payload, uint64_t size,
                        kesp_free_func payload_free);

/* ---- other agent events ------------------------------------------------------------- */

/* Application-control inventory report (KESP_EVENT_MGMT_AC_INV_REPORT). */
struct cmdh_ac_inv_report {
    uint32_t code; /* a ZvAmEvtHdr::EvtType value */
    int64_t values[3];
};

int handle_qtn_full_event(kesp_event *event);
int handle_hc_cat_common_event(kesp_event *event);
/* Releases the event once after use: its sender keeps no reference. */
int handle_quilm_connection_event(kesp_event *event);
int handle_zvam_get_notification_event(kesp_event *event);
int handle_ac_event(kesp_event *event);
int handle_ac_inv_report(kesp_event *event);
int handle_rtim_report(kesp_event *event);
int handle_im_event(kesp_event *event, ZvAmEvtHdr::EvtType type);
int handle_bm_report(kesp_event *event);
/* Fills the behaviour-monitoring record from a report; returns 0. */
int convert_bm_event(const kesp_bm_report_event_t *report, ZvAm_VmId &vm,
                     ZvaPluginAm::CSqlDrenskEvent &record);
/* Agent action value of a behaviour-monitoring action code (26 entries, 0 above). */
int32_t cmdh_bm_action(uint32_t code);

int issue_agent_event_vm_qtn_full(const kesp_qtn_full_t *full, uint64_t used, uint64_t limit,
                                  int64_t file_size);
int issue_agent_event_sys_qtn_full(const kesp_qtn_full_t *full, uint64_t used, uint64_t limit,
                                   int64_t file_size);
int issue_agent_event_hc_cat_common(int code, const char *text);
int issue_agent_event_quilm_server_connected(const char *server);
int issue_agent_event_quilm_server_disconnected(const char *server, const char *error);

extern "C" {
/* Sends text as an agent event of the VM (id cut to 47 characters): zvam_agentEvent's
 * result, -1 for a null VM id or text. */
KESP_API int issue_agent_event(const char *vm, const char *text);
}

/* ---- synchronous manual scan, metrics, top-N, relays --------------------------------- */

extern "C" {
/* Copies the first length bytes of path (up to a NUL) and sends them synchronously
 * to target as type; the send status, -1 for no path, length 0 or no event.
 * am_get_rts_topn_scanned_files reads scan control's answer too: 0 once the listing is
 * written, else -1, and a listing scan control did not write (or no answer) is told to
 * the channel in words through zvam_command_refused ("the top-N listing was not
 * written to PATH: REASON; nothing there was opened or changed"). */
KESP_API int am_get_topn_info_internal(const char *path, int length, uint32_t target,
                                       uint32_t type);
}

/* The process's own virtual and resident sizes in KB, read from its status without a
 * shell. false (both 0) when they cannot be had; *opened tells whether the status could
 * be opened at all. */
bool cmdh_proc_sizes(int32_t *vsz_kb, int32_t *rss_kb, bool *opened);
/* The two sizes from the text of a Linux process status ("VmSize:" and "VmRSS:" lines,
 * in kB; a size above INT32_MAX gives INT32_MAX); false (both 0) unless both are there
 * as numbers. */
bool cmdh_proc_sizes_parse(const char *text, int32_t *vsz_kb, int32_t *rss_kb);
/* Highest sizes seen by the metrics command (0 at load; never lowered). */
extern int32_t max_vsz_kb;
extern int32_t max_rss_kb;

/* Payload of KESP_EVENT_RECOMMENDATION_SCAN (64 bytes, zeroed, freed with free). */
struct cmdh_recommendation_scan {
    char vm_id[ZVAM_VM_ID_SIZE];
    int32_t timeout;
    uint32_t reserved;
    const char *request; /* UTF-8, valid only during the synchronous send */
};
static_assert(sizeof(cmdh_recommendation_scan) == 64, "recommendation-scan record");

#endif
