/* The command functions that libzvam calls and that this module does not serve yet:
 * each asks the command gate like every command, then refuses with -1 and a line. They
 * exist so that every reference of libzvam resolves when the module is loaded. */
#include "cmdh_internal.h"
#include "kespcommon/kesp_log.h"
#include "zvam/zvam_commands.h"

namespace {

int pending(const char *name)
{
    KESP_LOG(KESP_LOG_WARNING, "cmd_handler - %s() is not served by this build", name);
    return -1;
}

} // namespace

int am_scan_sync_manual(ZvAm_VmId &, wxString &, wxString &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_get_metrics(ZvaPluginAm::CMetricsEvent &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_get_rts_topn_dir_path(const char *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_get_rts_topn_busy_process(const char *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_get_rts_topn_scanned_files(const char *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int ac_get_status(ZvAm_VmId &, void *, int, ac_status **)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int ac_check_running_process_status(ZvAm_VmId &, void *, int, ac_running_process_status **)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int ac_set_config(ZvAm_VmId &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int ac_set_rulesets(ZvAm_VmId &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int ac_build_inventory(ZvAm_VmId &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int ac_get_inventory(ZvAm_VmId &, void *, int, void **)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int ac_get_metrics(ZvAm_VmId &, void **, int *)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int im_get_status(ZvAm_VmId &, void *, int, im_status **)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int im_get_baseline(ZvAm_VmId &, void *, int, void **)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int im_scan_for_changes(ZvAm_VmId &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int im_build_baseline(ZvAm_VmId &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int im_set_ruleset(ZvAm_VmId &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int im_migrate_baseline(ZvAm_VmId &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int rtim_set_config(ZvAm_VmId &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int sap_get_status(std::string &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int sensor_set_xdr_config(ZvAm_VmId &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_get_sensor_activity(wxString &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_get_sensor_indicator(wxString &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int sensor_handle_command(wxString &, void *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_ipc_hang_test()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_rts_schedule_check()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_set_agent_activation(ZvAm_VmId &, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_recommendation_scan(ZvAm_VmId &, int &, wxString &, wxString &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}
