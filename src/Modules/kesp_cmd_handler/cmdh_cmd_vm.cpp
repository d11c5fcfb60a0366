/* Commands about a VM's life (saved and restored by a live migration, stopped,
 * deleted), the restore of a quarantined file, new patterns and a new scan engine, the
 * switches of the real-time hook and the SAP module, the readiness report and the
 * shutdown. Each is one event to the module that does the work; the pattern update
 * also rebuilds the links through which the scan engine finds its pattern files in
 * the working folder. */
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmdh_commands.h"
#include "cmdh_internal.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_qtn_restore.h"
#include "kespcommon/module_mgr.h"
#include "zvam/zvam_commands.h"

namespace {

/* The folder of the pattern files, seen from the working folder. */
constexpr const char kPatternFolder[] = "../patterns";
constexpr size_t kPatternPrefix = sizeof(kPatternFolder) - 1; /* 11 */

bool dot_entry(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

/* Sends a heap copy of text (its NUL counted in the payload size) synchronously; none
 * when the copy or the event cannot be had or the send fails, else the event (the caller
 * releases it). */
kesp_event *send_text(uint32_t target, uint32_t type, uint32_t source, const char *text)
{
    char *copy = strdup(text);
    if (copy == nullptr)
        return nullptr;
    kesp_event *event = cmdh_new_event(target, type, copy, strlen(copy) + 1, nullptr, source);
    if (event == nullptr) {
        free(copy);
        return nullptr;
    }
    if (send_kesp_event_sync(event) != 0) {
        kesp_event_release(event);
        return nullptr;
    }
    return event;
}

/* The common steps of the VM commands. */
int vm_command(const char *command, ZvAm_VmId &vm, uint32_t target, uint32_t type,
               bool drop_notifications)
{
    if (!should_execute_ipc_command(command))
        return -1;
    char id[KESP_VM_ID_SIZE];
    if (!cmdh_vm_id_accept(command, vm, id))
        return -1;
    if (drop_notifications)
        cmdh_notifications_remove(id);
    kesp_log_set_uuid(id);
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s(%s) doing", command, id);
    kesp_event *event = send_text(target, type, KESP_EVENT_MAIN, id);
    if (event == nullptr)
        return -1;
    kesp_event_release(event);
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s(%s) done", command, id);
    return 0;
}

/* A 32-bit switch to the real-time hook or the SAP module. */
int send_switch(const char *command, const char *what, uint32_t target, uint32_t type, int value)
{
    if (!should_execute_ipc_command(command))
        return -1;
    kesp_event *event = cmdh_new_event(target, type, nullptr, 0, nullptr, KESP_EVENT_MGMT);
    if (event == nullptr)
        return -1;
    KESP_LOG(KESP_LOG_INFO, "cmd_handler - %s() sending %s (%d) to module", command, what, value);
    int32_t *payload = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (payload == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "cmd_handler - %s() send data failed: %d", command, -EFAULT);
        kesp_event_release(event);
        return -EFAULT;
    }
    *payload = value;
    event->payload = payload;
    event->payload_size = sizeof(*payload);
    int rc = send_kesp_event_sync(event);
    if (rc != 0)
        KESP_LOG(KESP_LOG_CRIT, "cmd_handler - %s() send event sync failed: %d", command, rc);
    kesp_event_release(event);
    return rc;
}

/* Removes the working folder's links into the pattern folder; other files and links
 * stay. */
void remove_pattern_links()
{
    DIR *dir = opendir(".");
    if (dir == nullptr)
        return;
    while (struct dirent *entry = readdir(dir)) {
        if (dot_entry(entry->d_name))
            continue;
        char path[PATH_MAX];
        int n = snprintf(path, sizeof(path), "%s/%s", ".", entry->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
            continue;
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        char target[PATH_MAX];
        ssize_t length = readlink(path, target, sizeof(target) - 1);
        if (length < 0)
            continue;
        target[length] = '\0';
        if (strncmp(target, kPatternFolder, kPatternPrefix) != 0)
            continue;
        KESP_LOG(KESP_LOG_DEBUG, "remove existing symbolic link=%s", path);
        if (unlink(path) != 0)
            KESP_LOG(KESP_LOG_WARNING, "cmd_handler - cannot remove %s: %s", path, strerror(errno));
    }
    closedir(dir);
}

} // namespace

int build_pattern_softlinks()
{
    remove_pattern_links();
    DIR *dir = opendir(kPatternFolder);
    if (dir == nullptr)
        return 0;
    int rc = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (dot_entry(entry->d_name))
            continue;
        char oldpath[PATH_MAX];
        char newpath[PATH_MAX];
        int a = snprintf(oldpath, sizeof(oldpath), "%s/%s", kPatternFolder, entry->d_name);
        int b = snprintf(newpath, sizeof(newpath), "%s/%s", ".", entry->d_name);
        if (a < 0 || b < 0 || static_cast<size_t>(a) >= sizeof(oldpath) ||
            static_cast<size_t>(b) >= sizeof(newpath)) {
            KESP_LOG(KESP_LOG_ERR, "cmd_handler - pattern name too long, no link made: %.64s...",
                     entry->d_name);
            continue;
        }
        rc = symlink(oldpath, newpath);
        if (rc != 0) {
            int error = errno;
            KESP_LOG(KESP_LOG_ERR, "%s(%d), oldpath=%s, newpath=%s symlink() failed, rc=%d",
                     strerror(error), error, oldpath, newpath, rc);
            break;
        }
        KESP_LOG(KESP_LOG_DEBUG, "oldpath=%s, newpath=%s symlink() succeeded", oldpath, newpath);
    }
    closedir(dir);
    return rc;
}

int am_quarantine_file_restore(ZvAm_VmId &vm, char *qtn_id)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    char id[KESP_VM_ID_SIZE];
    if (!cmdh_vm_id_accept(__func__, vm, id))
        return -1;
    if (qtn_id == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "cmd_handler - %s(%s) without a quarantine id", __func__, id);
        return -1;
    }
    kesp_log_set_uuid(id);
    KESP_LOG(KESP_LOG_NOTICE, "%s('%s') -restore file [%s]\n", __func__, id, qtn_id);
    /* The store restores host files only: a restore for another VM must not bring back
     * a host file that happens to have the id. */
    if (strcmp(id, KESP_NO_VM_ID) != 0) {
        KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s(%s) [%s] refused: only the host's files are "
                                  "restored", __func__, id, qtn_id);
        return KESP_QTN_RESTORE_OTHER_VM;
    }
    kesp_event *event = send_text(KESP_EVENT_SCANENGINE, KESP_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE,
                                  KESP_EVENT_MAIN, qtn_id);
    if (event == nullptr)
        return -1;
    /* No answer means nobody restored the file. */
    int reply = cmdh_reply_int(event, -1);
    kesp_event_release(event);
    if (reply != 0) {
        KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s(%s) [%s] failed: %d", __func__, id, qtn_id, reply);
        return reply;
    }
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s(%s) [%s] done", __func__, id, qtn_id);
    return 0;
}

int am_vmotion_save(ZvAm_VmId &vm)
{
    return vm_command(__func__, vm, KESP_EVENT_DISPATCHER, KESP_EVENT_DISPATCHER_VMOTION_SAVE, false);
}

int am_vmotion_restore(ZvAm_VmId &vm)
{
    return vm_command(__func__, vm, KESP_EVENT_RTSCAN, KESP_EVENT_COMMON_VMOTION_RESTORE, false);
}

int am_stop_vm(ZvAm_VmId &vm)
{
    return vm_command(__func__, vm, KESP_EVENT_MANUALSCAN, KESP_EVENT_COMMON_STOP_VM, false);
}

int am_delete_vm(ZvAm_VmId &vm)
{
    return vm_command(__func__, vm, KESP_EVENT_DISPATCHER, KESP_EVENT_DISPATCHER_DELETE_VM, true);
}

int am_update_pattern()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s() doing", __func__);
    /* A failed rebuild is logged there; scan control is told all the same. */
    build_pattern_softlinks();
    kesp_event *event = cmdh_new_event(KESP_EVENT_DISPATCHER, KESP_EVENT_DISPATCHER_PATTERN_UPDATE,
                                       nullptr, 0, nullptr, KESP_EVENT_MAIN);
    if (event == nullptr)
        return -1;
    int rc = send_kesp_event_sync(event);
    kesp_event_release(event);
    if (rc != 0)
        return -1;
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s() done", __func__);
    return 0;
}

int am_update_engine()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s() doing", __func__);
    ModuleMgr *modules = ModuleMgr::GetInstance();
    if (modules->Stopping()) {
        /* A reload queued now would not run. */
        KESP_LOG(KESP_LOG_WARNING, "cmd_handler - %s() refused: the daemon is stopping", __func__);
        zvam_command_refused("the daemon is stopping");
        return -1;
    }
    /* One reload queued and not yet begun loads the engine files as they are when it
     * begins: a later update is answered by it, not queued again (a stop asked after a
     * storm of updates then waits for none of them). */
    if (!modules->MarkReloadQueued(KESP_EVENT_SCANENGINE)) {
        if (modules->Stopping()) {
            KESP_LOG(KESP_LOG_WARNING, "cmd_handler - %s() refused: the daemon is stopping",
                     __func__);
            zvam_command_refused("the daemon is stopping");
            return -1;
        }
        KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s() done: a reload of scan control is queued "
                 "already and loads the engine", __func__);
        return 0;
    }
    uint32_t *module = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    kesp_event *event = nullptr;
    if (module != nullptr) {
        *module = KESP_EVENT_SCANENGINE;
        event = cmdh_new_event(KESP_EVENT_MAIN, KESP_EVENT_MAIN_RELOAD_MODULE, module,
                               sizeof(uint32_t), nullptr, KESP_EVENT_MAIN);
    }
    if (event == nullptr) {
        free(module);
        modules->ReloadNotQueued(KESP_EVENT_SCANENGINE);
        zvam_command_refused("out of memory");
        return -1;
    }
    int rc = send_kesp_event_async(event);
    kesp_event_release(event);
    if (rc != 0) {
        modules->ReloadNotQueued(KESP_EVENT_SCANENGINE);
        /* The main loop takes no events once the worker ends. */
        zvam_command_refused(modules->Stopping() ? "the daemon is stopping"
                                                 : "the reload of scan control cannot be queued");
        return -1;
    }
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s() done", __func__);
    return 0;
}

int am_set_self_protection(int value)
{
    return send_switch(__func__, "enableSelfprotection", KESP_EVENT_RTHOOK,
                       KESP_EVENT_RTHOOK_SET_SELF_PROTECTION, value);
}

int am_set_sapscan_ability(int value)
{
    return send_switch(__func__, "enableSapscan", KESP_EVENT_SAP, KESP_EVENT_SAP_SET_SCAN_ABILITY, value);
}

int am_stop_process()
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    KESP_LOG(KESP_LOG_DEBUG, "Receive shutdown notifitcation from agent");
    kesp_event *event = cmdh_new_event(KESP_EVENT_MAIN, KESP_EVENT_MAIN_EXIT, nullptr, 0, nullptr,
                                       KESP_EVENT_MGMT);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Failed to allocate event to shutdown process");
        return -1;
    }
    int rc = send_kesp_event_async(event);
    kesp_event_release(event);
    /* Known to the module manager at once, not only when the main loop reaches the exit
     * event: a configuration waiting for its lock gives up ("the daemon is stopping"),
     * and the engine reloads queued before the exit event are not run. */
    if (rc == 0)
        ModuleMgr::GetInstance()->AskStop();
    cmdh_close_commands();
    KESP_LOG(KESP_LOG_CRIT, "[CmdHandler] Stop IPC channel, KESP is going to shutdown");
    KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s() done (rc=%d)", __func__, rc);
    return rc;
}

int am_get_zvva_status(ZvaPluginAm::CZvvaStatus &status)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    KESP_LOG(KESP_LOG_NOTICE, "%s(master agent) doing", __func__);
    status.Ready = ModuleMgr::GetInstance()->ActiveModulesReady();
    status.SetAttributeNull(status.Ready, false);
    KESP_LOG(KESP_LOG_NOTICE, "%s(master agent) done", __func__);
    return 0;
}
