/* The command functions that libzvam calls and that this module does not serve yet:
 * each asks the command gate like every command, then refuses with -1 and a line. They
 * exist so that every reference of libzvam resolves when the module is loaded. The
 * deletion of a VM already drops the VM's notifications. */
#include "cmdh_internal.h"
#include "kespcommon/kesp_log.h"
#include "zvam/zvam_commands.h"

namespace {

// Logs a warning naming the command and answers -1; every command below that passes the gate ends
// here, so the caller always sees a failure from it.
int pending(const char *name)
{
    KESP_LOG(KESP_LOG_WARNING, "cmd_handler - %s() is not served by this build", name);
    return -1;
}

} // namespace

// Answers 0 without asking the command gate and does nothing else, unlike every other function in
// this file.
int build_pattern_softlinks() { return 0; }

// Each command asks should_execute_ipc_command with its own name first; when the gate refuses, -1
// comes back and the "not served" warning is not logged. The parameters are unnamed because
// nothing reads them.
int am_set_global_config(ZvaPluginAm::CZaVoziriZazuva &, int *, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_set_vm_config(ZvAm_VmId &, ZvaPluginAm::CAmVmConfig &, int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_scan_enqueue_manual(ZvAm_VmId &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_scan_enqueue_scheduled(ZvAm_VmId &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int im_scan_enqueue_baseline(ZvAm_VmId &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int im_scan_enqueue_incremental(ZvAm_VmId &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_scan_cancel(ZvAm_VmId &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

// The status object is left as the caller passed it, whichever -1 is returned.
int am_scan_get_status(ZvAm_VmId &, ZvaPluginAm::CAmStatus &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_quarantine_file_restore(ZvAm_VmId &, char *)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_vmotion_save(ZvAm_VmId &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_vmotion_restore(ZvAm_VmId &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_stop_vm(ZvAm_VmId &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

// The only command here that acts before refusing: once the gate passes, the VM's notifications
// are removed, and the caller still gets -1.
int am_delete_vm(ZvAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // Runs before pending(), so the removal has already happened when the failure is reported; a
    // gate refusal skips it.
    cmdh_notifications_remove(vm);
    return pending(__func__);
}

int am_update_pattern()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_update_engine()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_set_self_protection(int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_set_sapscan_ability(int)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

int am_stop_process()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}

// The status object is not written on either path.
int am_get_zvva_status(ZvaPluginAm::CZvvaStatus &)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return pending(__func__);
}
