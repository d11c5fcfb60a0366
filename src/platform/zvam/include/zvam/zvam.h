/* libzvam: the agent-side channel inside the daemon.
 *
 * am_cmd_handler() runs the command server on the thread the command handler starts:
 * a Unix-domain stream socket "zvam.sock" in the folder "ipc" of the daemon's working
 * folder, one JSON object per line in each direction (see zvam/zvam_wire.h). Each
 * accepted client is checked first (its uid must be 0 or the daemon's own) and then
 * served on a thread of its own; each command it sends is entered in
 * activeCmdThreadMap while the daemon's command function runs.
 *
 * The event functions below are called by the command handler with the daemon's
 * events for the agent side; each event is appended to the event journal in the
 * "ipc" folder and streamed to the clients that subscribed. */
#ifndef ZVAM_ZVAM_H
#define ZVAM_ZVAM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "zva_core/am_records.h"

#define ZVAM_API __attribute__((visibility("default")))

/* A VM id on the agent side: at most 47 characters and a NUL. */
#define ZVAM_VM_ID_SIZE 48
typedef char ZvAm_VmId[ZVAM_VM_ID_SIZE];

/* Header of the agent's events; EvtType numbers the kinds of reports. */
struct ZvAmEvtHdr {
    enum EvtType : uint32_t {
        EVT_AC_INVENTORY_REPORT = 12,
        EVT_IM_BASELINE_SCAN_COMPLETED = 18,
        EVT_IM_SCAN_FOR_CHANGES_COMPLETE = 19,
        EVT_IM_EVENT_FQ = 20,
        EVT_IM_PARTIAL_BASELINE_SCAN_COMPLETED = 21,
    };
};

/* One running command: the value of an activeCmdThreadMap entry. */
#define ZVAM_CMD_NAME_SIZE 64
struct ZvAmCmdThread {
    int32_t code;        /* command code (zvam_command_code) */
    uint32_t thread_id;  /* platform thread id of the thread running it */
    uint64_t created_ns; /* start, on the clock of KESPTimeGetTimeStampNS */
    char name[ZVAM_CMD_NAME_SIZE]; /* command name, NUL-terminated */
};

/* Non-zero once the command interface is closed: the server loop returns. */
ZVAM_API extern int am_cmd_handler_stop;
/* Guards activeCmdThreadMap. */
ZVAM_API extern pthread_mutex_t procCmdThreadMutex;
/* The running commands, in the order they started (key: start sequence). */
ZVAM_API extern std::map<uint64_t, ZvAmCmdThread> activeCmdThreadMap;

/* The command server loop; returns soon after am_cmd_handler_stop is set, once its
 * command threads have ended or its share of the stop budget (KESP_STOP_SHARE_CHANNEL_MS)
 * and KESP_STOP_SHARE_CHANNEL_OUT_MS more have run out (the clients of those outside
 * the daemon's commands are cut before the second): those still running then are
 * counted as left behind (kesp_stop_gate_left_behind), and the process must end without
 * its exit handlers. */
ZVAM_API void am_cmd_handler();
/* Asks for the last global and VM configurations to be sent again. Only records the
 * request: the server thread replays them (also after a restart, from the store). */
ZVAM_API void zvam_reload();
/* Said by the daemon's configuration command, on the thread that runs it, when it
 * answers with a failure a configuration it has applied all the same (cloud scan
 * turned on without a scan engine, a VM's taken while no engine runs): the channel
 * keeps that configuration stored, as it is the one the daemon runs, instead of
 * putting the former one back. */
ZVAM_API void zvam_config_in_force();
/* Said by a daemon command, on the thread that runs it, when it fails for a reason a
 * person can act on (the scan engine not running, and why): the channel answers the
 * command with these words as its error rather than with a bare code. */
ZVAM_API void zvam_command_refused(const char *why);

/* Events for the agent side; 0 when the event was taken. */
ZVAM_API int zvam_amEvent(ZvAm_VmId &vm, ZvaPluginAm::CSqlAmEvent &event);
ZVAM_API int zvam_bmEvent(ZvAm_VmId &vm, ZvaPluginAm::CSqlDrenskEvent &event);
ZVAM_API int zvam_agentEvent(ZvAm_VmId &vm, const std::string &text, const char *source);
ZVAM_API int zvam_agentSysEvent(const std::string &text);
ZVAM_API int zvam_acEvent(const char *vm, const void *data, size_t size);
ZVAM_API int zvam_rtimEvent(const char *vm, const void *data, size_t size);
ZVAM_API int zvam_imEvent2(const char *vm, ZvAmEvtHdr::EvtType type, const void *data,
                           size_t size);
ZVAM_API int zvam_ac_inv_report(const char *vm, ZvAmEvtHdr::EvtType code, const char *text,
                                size_t length);
ZVAM_API int zvam_im_scan_complete(ZvAm_VmId &vm);

/* Code of a command of the channel by name; -1 for an unknown name. Only the two long
 * commands am_scan_sync_manual and am_recommendation_scan have the codes 18 and 30. */
ZVAM_API int zvam_command_code(const char *name);

#endif
