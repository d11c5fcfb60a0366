/* What the served command functions (cmdh_cmd_*.cpp) share with each other and with
 * their tests: the configuration mutex, the VM-id check every VM command runs first,
 * the SAP VM payload, the scan starter and the status mapping. */
#ifndef CMDH_COMMANDS_H
#define CMDH_COMMANDS_H

#include <pthread.h>
#include <stdint.h>

#include <string>

#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "zva_core/am_records.h"
#include "zvam/zvam.h"

/* Held while a converted configuration is applied: global and VM configurations are
 * applied one at a time. */
extern pthread_mutex_t cmd_handler_config_mutex;
/* The cloud-scan switch of the previous global configuration; -1 before the first. */
extern int32_t last_quilm_enabled;

/* Empty while scan control has an engine to scan with, or does not run; else why not,
 * in words for the agent side ("the scan engine is not running: ...", or "the scan
 * engine is being reloaded ..." while an engine update's reload is queued or runs). Asks scan
 * control (a synchronous event), so it is called where a command has failed or is
 * answered. */
std::string cmdh_scan_engine_down_why();
/* Empty unless scan control is being reloaded and waits for a call still inside the
 * engine (its previous load); else that, in words for the agent side, the same words a
 * global configuration gives for it. Takes no lock of the module manager's walks. */
std::string cmdh_scan_control_waits_why();
/* Why a scan that failed, or is about to be refused, does not run: scan control being
 * reloaded, else cmdh_scan_engine_down_why(). */
std::string cmdh_scan_refused_why();

/* Bytes of the agent version file that are compared with the version text. */
#define CMDH_VERSION_COMPARE 128

/* Brings the agent version file up to version (the text and its NUL) unless its first
 * CMDH_VERSION_COMPARE bytes already hold it. 1 when the file was (re)written or could
 * not be opened for writing, 0 when it was current. */
int cmdh_update_version_file(const char *path, const char *version);

/* Payload of the SAP module's VM settings (24 bytes, freed with free). */
struct cmdh_sap_vm_config {
    uint32_t hash_bits;                     /* bits 31..28: calculate, MD5, SHA-1, SHA-256 */
    uint32_t max_hash_file_size_mb;
    uint32_t brenic_rule_exclusion_enabled; /* 0 or 1 */
    uint32_t reserved;                      /* zero */
    const char *brenic_rule_exclusion;      /* valid during the synchronous send only */
};
static_assert(sizeof(cmdh_sap_vm_config) == 24, "SAP VM payload size");

/* Fills the SAP VM payload from the agent's VM configuration; what the payload leaves
 * unset is zero. */
void cmdh_fill_sap_vm_config(const ZvaPluginAm::CAmVmConfig &config, const char *rule_text,
                             cmdh_sap_vm_config *out);

/* Copies the agent's VM id into out (cut to 47 characters) and checks it with
 * kesp_vm_id_valid: VM ids become folder names in the scan-task modules. A refused id
 * is logged with the command's name; false then. */
bool cmdh_vm_id_accept(const char *command, const char *vm, char out[KESP_VM_ID_SIZE]);

/* Queues a scan task of the VM at the full-scan module: 0, the module's non-zero
 * reply, or -1 when nothing could be sent. */
int start_am_scan(const char *vm, uint32_t profile_type, uint32_t scan_type);

/* Presets the type-5 status body: a VM that no listener knows reads as no task. */
void cmdh_preset_vm_status(EventDispatchResultVmStatus *status);
/* Sets the nine attributes of the agent's status object from the status body (each
 * marked present). */
void cmdh_map_vm_status(const EventDispatchResultVmStatus &status, ZvaPluginAm::CAmStatus &out);

#endif
