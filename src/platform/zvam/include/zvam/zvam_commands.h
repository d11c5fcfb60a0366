/* The daemon's command functions that libzvam calls, one per agent command. They are
 * defined by the daemon's command handler module (libkesp_cmd_handler), which links
 * libzvam: libzvam refers to them by their C++ names as undefined symbols that the
 * dynamic linker resolves against the loaded module, so libzvam itself is linked
 * without "-z defs". The tests resolve them against a fake command library.
 *
 * Unless said otherwise a command returns 0 on success and -1 on failure. */
#ifndef ZVAM_ZVAM_COMMANDS_H
#define ZVAM_ZVAM_COMMANDS_H

#include <stdint.h>

#include <list>
#include <string>

#include <wx/string.h>

#include "zva_core/am_records.h"
#include "zvam/zvam.h"

#define ZVAM_COMMAND_API __attribute__((visibility("default")))

/* Answers of modules outside the daemon's own, passed through unread. */
struct ac_status;
struct ac_running_process_status;
struct im_status;

/* Request size of ac_build_inventory: the command reads exactly this many bytes, so
 * libzvam hands it a zero-padded buffer of at least this size. */
#define ZVAM_AC_INVENTORY_REQUEST_SIZE 1540

/* configuration */
ZVAM_COMMAND_API int am_set_global_config(ZvaPluginAm::CZaVoziriZazuva &config, int *changed,
                                          int conf_from_agent);
ZVAM_COMMAND_API int am_set_vm_config(ZvAm_VmId &vm, ZvaPluginAm::CAmVmConfig &config,
                                      int conf_from_agent);
/* After am_set_global_config, in the same thread: the features it turns on whose
 * modules do not all run, and one line "<library>: <why>" per module that does not run
 * (both empty when everything it turns on runs). */
ZVAM_COMMAND_API void am_global_config_not_running(std::list<std::string> &features,
                                                   std::list<std::string> &modules);
/* After am_set_global_config, in the same thread: the features it turns on that the
 * feature mapping has no module for (an unknown name), which run nothing. */
ZVAM_COMMAND_API void am_global_config_unknown_features(std::list<std::string> &features);

/* scans */
ZVAM_COMMAND_API int am_scan_enqueue_manual(ZvAm_VmId &vm);
ZVAM_COMMAND_API int am_scan_enqueue_scheduled(ZvAm_VmId &vm);
ZVAM_COMMAND_API int im_scan_enqueue_baseline(ZvAm_VmId &vm);
ZVAM_COMMAND_API int im_scan_enqueue_incremental(ZvAm_VmId &vm);
ZVAM_COMMAND_API int am_scan_cancel(ZvAm_VmId &vm);
ZVAM_COMMAND_API int am_scan_get_status(ZvAm_VmId &vm, ZvaPluginAm::CAmStatus &status);
/* Always 0; the outcome is in the JSON reply. */
ZVAM_COMMAND_API int am_scan_sync_manual(ZvAm_VmId &vm, wxString &request, wxString &reply);

/* metrics and top-N lists */
ZVAM_COMMAND_API int am_get_metrics(ZvaPluginAm::CMetricsEvent &metrics);
ZVAM_COMMAND_API int am_get_rts_topn_dir_path(const char *path, int path_length);
ZVAM_COMMAND_API int am_get_rts_topn_busy_process(const char *path, int path_length);
ZVAM_COMMAND_API int am_get_rts_topn_scanned_files(const char *path, int path_length);

/* VM life, quarantine, engine and patterns, daemon */
ZVAM_COMMAND_API int am_quarantine_file_restore(ZvAm_VmId &vm, char *quarantine_id);
ZVAM_COMMAND_API int am_vmotion_save(ZvAm_VmId &vm);
ZVAM_COMMAND_API int am_vmotion_restore(ZvAm_VmId &vm);
ZVAM_COMMAND_API int am_stop_vm(ZvAm_VmId &vm);
ZVAM_COMMAND_API int am_delete_vm(ZvAm_VmId &vm);
ZVAM_COMMAND_API int am_update_pattern();
ZVAM_COMMAND_API int am_update_engine();
ZVAM_COMMAND_API int am_set_self_protection(int value);
ZVAM_COMMAND_API int am_set_sapscan_ability(int value);
ZVAM_COMMAND_API int am_stop_process();
ZVAM_COMMAND_API int am_get_zvva_status(ZvaPluginAm::CZvvaStatus &status);

/* notifications */
ZVAM_COMMAND_API int am_notify(ZvAm_VmId &vm, const char *text, int length);
ZVAM_COMMAND_API int zvam_get_notifications(const char *vm, std::list<std::string> *out);
/* The same for a reply of at most max_bytes: hands over the oldest texts whose JSON
 * strings (escaped, quoted, with a comma) fit in max_bytes together, the oldest one
 * always; the rest stays for the next call. */
ZVAM_COMMAND_API int zvam_get_notifications_upto(const char *vm, size_t max_bytes,
                                                 std::list<std::string> *out);

/* relays to modules outside the daemon's own */
ZVAM_COMMAND_API int ac_get_status(ZvAm_VmId &vm, void *request, int length, ac_status **status);
ZVAM_COMMAND_API int ac_check_running_process_status(ZvAm_VmId &vm, void *request, int length,
                                                     ac_running_process_status **status);
ZVAM_COMMAND_API int ac_set_config(ZvAm_VmId &vm, void *data, int length);
ZVAM_COMMAND_API int ac_set_rulesets(ZvAm_VmId &vm, void *data, int length);
ZVAM_COMMAND_API int ac_build_inventory(ZvAm_VmId &vm, void *data, int length);
ZVAM_COMMAND_API int ac_get_inventory(ZvAm_VmId &vm, void *request, int length, void **inventory);
ZVAM_COMMAND_API int ac_get_metrics(ZvAm_VmId &vm, void **metrics, int *length);
ZVAM_COMMAND_API int im_get_status(ZvAm_VmId &vm, void *request, int length, im_status **status);
ZVAM_COMMAND_API int im_get_baseline(ZvAm_VmId &vm, void *request, int length, void **baseline);
ZVAM_COMMAND_API int im_scan_for_changes(ZvAm_VmId &vm, void *data, int length);
ZVAM_COMMAND_API int im_build_baseline(ZvAm_VmId &vm, void *data, int length);
ZVAM_COMMAND_API int im_set_ruleset(ZvAm_VmId &vm, void *data, int length);
ZVAM_COMMAND_API int im_migrate_baseline(ZvAm_VmId &vm, void *data, int length);
ZVAM_COMMAND_API int rtim_set_config(ZvAm_VmId &vm, void *data, int length);
ZVAM_COMMAND_API int sap_get_status(std::string &json);
ZVAM_COMMAND_API int sensor_set_xdr_config(ZvAm_VmId &vm, void *data, int length);
ZVAM_COMMAND_API int am_get_sensor_activity(wxString &reply, void *request, int length);
ZVAM_COMMAND_API int am_get_sensor_indicator(wxString &reply, void *request, int length);
ZVAM_COMMAND_API int sensor_handle_command(wxString &reply, void *request, int length);
ZVAM_COMMAND_API int am_ipc_hang_test();
ZVAM_COMMAND_API int am_rts_schedule_check();
ZVAM_COMMAND_API int am_set_agent_activation(ZvAm_VmId &vm, int state);
/* Always 0; the answer is in reply. */
ZVAM_COMMAND_API int am_recommendation_scan(ZvAm_VmId &vm, int &timeout, wxString &request,
                                            wxString &reply);

#endif
