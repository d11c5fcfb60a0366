/* Conversions of the agent's configuration records into the daemon's configuration
 * payloads, and the suspicious-object (quorel) list files written on the way.
 *
 * The agent records (zva_core/am_records.h) are read, never written. Every converter
 * returns a new payload that the caller owns, or null after freeing what it built; a
 * list id or proxy id that names nothing is not a failure (the field stays unset).
 * Agent texts are taken as UTF-8; a text that cannot be converted counts as missing.
 *
 * Process-wide settings written by the global conversion: the IPC command time-out
 * (kesp_ipc_conn_timeout, unless the module argument fixed custom_ipc_conn_timeout) and
 * the CPU usage label that the AM conversion reads. One global conversion runs at a
 * time (its list files have fixed names); the label has a lock of its own. */
#ifndef CMDH_CONVERT_H
#define CMDH_CONVERT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_export.h"
#include "cmdh_parse.h"
#include "zva_core/am_records.h"

/* ---- process-wide settings (the module's; defined in cmdh_shell.cpp) ---------------- */

/* Bytes of cpuLabel, its NUL included. */
#define CMDH_CPU_LABEL_SIZE 64
/* Default of kesp_ipc_conn_timeout until the first global configuration. */
#define CMDH_IPC_CONN_TIMEOUT_DEFAULT 600

extern "C" {
/* Seconds after which a command thread counts as hanging; replaced by every global
 * configuration (written with __atomic builtins). */
KESP_API extern int32_t kesp_ipc_conn_timeout;
/* The module argument's time-out; 0 = none (then the agent's value applies). */
KESP_API extern uint32_t custom_ipc_conn_timeout;
/* CPU usage label as the agent reports it ("UL" when none was given); written and read
 * through cmdh_cpu_label_set and cmdh_cpu_label_get, which hold a lock. */
KESP_API extern char cpuLabel[CMDH_CPU_LABEL_SIZE];
}

/* Sets cpuLabel (cut to CMDH_CPU_LABEL_SIZE - 1 bytes; null gives "UL"). */
void cmdh_cpu_label_set(const char *label);
std::string cmdh_cpu_label_get();

/* ---- agent actions and id-object lists ------------------------------------------- */

/* Number of items. */
KESP_API int count_idobject(const ZvaCore::XMLObjectList &list);
/* Position of the first item whose id is `id`, or -1. */
KESP_API int get_idobject_index(int32_t id, const ZvaCore::XMLObjectList &list);
/* The first item whose id is `id`, or null. */
KESP_API ZvaCore::CIdObject *find_idobject(int32_t id, const ZvaCore::XMLObjectList &list);
/* UTF-8 items text of the first item list whose id is `id`; false when no item has
 * that id (or the items text cannot be converted). */
KESP_API bool find_items(int32_t id, const ZvaCore::XMLObjectList &list, std::string *items);

/* Agent text as UTF-8; false when it cannot be converted (invalid code points or a
 * NUL inside). */
KESP_API bool cmdh_agent_text(const wxString &text, std::string *out);

/* ---- VM, AM and assignment configurations ---------------------------------------- */

/* Largest number of configurations an assignment index can name (signed 8 bits). */
#define CMDH_MAX_AM_INDEX 127
/* Best-priority start value of an hour: priorities of 127 and more take no hour. */
#define CMDH_PRIORITY_NONE 127

KESP_API kesp_vm_config *convert_vm_config(const char *vm_id,
                                           const ZvaPluginAm::CAmVmConfig &config,
                                           int conf_from_agent);
KESP_API kesp_am_config *convert_am_config(const ZvaPluginAm::CAmVmConfig &vm,
                                           const ZvaPluginAm::CAmConfig &config);
/* An assignment with int positions (-1 none): filled and compacted before the
 * payload's 8-bit indexes are written, so no position wraps. */
struct cmdh_am_assignment {
    int manual_scan_index = KESP_AM_INDEX_NONE;
    int schedule_scan_index = KESP_AM_INDEX_NONE;
    int realtime_scan_index[KESP_HOURS_PER_WEEK];
    cmdh_am_assignment();
};

/* Fills the assignment's index (manual, scheduled) or its real-time hours from one
 * agent assignment; priorities holds each hour's best priority so far (started at
 * CMDH_PRIORITY_NONE; a smaller value wins, an equal one keeps the earlier
 * assignment). 0, or -1 when no schedule has the assignment's schedule id. */
KESP_API int convert_am_assignment(const ZvaPluginAm::CAmVmConfig &vm,
                                   const ZvaPluginAm::CAmAssignment &assignment,
                                   cmdh_am_assignment &out,
                                   int32_t priorities[KESP_HOURS_PER_WEEK]);
/* Why convert_vm_config refuses the configuration for what it holds (an assignment that
 * names an AM configuration or a schedule the VM's lists lack, too many configurations
 * in use), in words that name the assignment by its position (from 1); empty when
 * nothing in it is refused. */
KESP_API std::string cmdh_vm_config_fault(const ZvaPluginAm::CAmVmConfig &vm);
/* The hours text (UTF-8, 168 characters, "0" = off) of schedule `id`; false when no
 * schedule has that id. A text that cannot be converted gives an empty text. */
KESP_API bool get_hour_of_week(int32_t id, const ZvaCore::XMLObjectList &schedules,
                               std::string *hours);
/* The configuration's XML text with the members that do not change a scan nulled:
 * equal texts for configurations that scan alike. */
KESP_API wxString normalise_am_config(const ZvaPluginAm::CAmConfig &config);
/* Frees the configurations no index uses, renumbers the indexes, keeps the order;
 * the new count. */
KESP_API int compact_am_positions(kesp_am_config **configs, int count,
                                  cmdh_am_assignment &assignment);
/* The same on a payload's own 8-bit indexes; 0. */
KESP_C_BEGIN
KESP_API int compact_vm_config(kesp_vm_config *config);
KESP_C_END

/* ---- global configuration ---------------------------------------------------------- */

KESP_API kesp_global_config *convert_global_config(const ZvaPluginAm::CZaVoziriZazuva &config,
                                                   int conf_from_agent, int &lists_changed);
/* Names of the features at state 1, in list order, appended to names; true. */
KESP_API bool get_active_features(const ZvaCore::XMLObjectList &features,
                                  std::vector<std::string> &names);

/* ---- suspicious-object list files ------------------------------------------------ */

/* Converts the agent's list into entries appended to cdf (source type 0) or udf;
 * false when an entry could not be allocated (then both lists are emptied). */
KESP_API bool convert_quorel_list_config(const ZvaCore::XMLObjectList &list,
                                         std::vector<quorel_config *> &cdf,
                                         std::vector<quorel_config *> &udf);
/* Writes the entries to tmp_name, then replaces final_name when the content differs
 * (deletes both for an empty list); lists_changed := 1 when final_name changed.
 * 0 or minus the system error number. */
KESP_API int write_quorel_list_data(const char *tmp_name, const char *final_name,
                                    const std::vector<quorel_config *> &entries,
                                    int &lists_changed);
KESP_API void quorel_free_entries(std::vector<quorel_config *> &entries);

#endif
