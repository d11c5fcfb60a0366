/* The notification store: texts the agent side leaves for a VM with am_notify and
 * collects with zvam_get_notifications, kept in memory per VM, oldest first, without
 * duplicates and at most CMDH_NOTIFICATIONS_PER_VM of them. */
#include <string.h>

#include <list>
#include <map>
#include <mutex>
#include <string>

#include "cmdh_internal.h"
#include "kespcommon/kesp_log.h"
#include "zvam/zvam_commands.h"

namespace {

using NotificationMap = std::map<std::string, std::list<std::string>>;

/* Guards vm_notification_map; never held while another lock is taken or an event is
 * sent. */
std::mutex vm_notification_mutex;
NotificationMap vm_notification_map;

std::string vm_key(const char *vm) { return std::string(vm, strnlen(vm, ZVAM_VM_ID_SIZE - 1)); }

} // namespace

int am_notify(ZvAm_VmId &vm, const char *text, int length)
{
    if (!should_execute_ipc_command("am_notify"))
        return -1;
    if (text == nullptr || length < 0) {
        KESP_LOG(KESP_LOG_ERR, "am_notify() - invalid notification (text %s, length %d)",
                 text == nullptr ? "(null)" : "given", length);
        return -1;
    }
    const std::string key = vm_key(vm);
    std::string notification(text, static_cast<size_t>(length));
    size_t before;
    size_t after;
    bool duplicate = false;
    {
        std::lock_guard<std::mutex> lock(vm_notification_mutex);
        std::list<std::string> &list = vm_notification_map[key];
        before = list.size();
        for (const std::string &stored : list) {
            if (stored == notification) {
                duplicate = true;
                break;
            }
        }
        if (!duplicate)
            list.push_back(std::move(notification));
        after = list.size();
        if (after > CMDH_NOTIFICATIONS_PER_VM)
            list.pop_front();
    }
    KESP_LOG(KESP_LOG_INFO, "vm[%s] notifications before:%d after:%d duplicate:%d", key.c_str(),
             static_cast<int>(before), static_cast<int>(after), duplicate ? 1 : 0);
    return 0;
}

int zvam_get_notifications(const char *vm, std::list<std::string> *out)
{
    if (!should_execute_ipc_command("zvam_get_notifications"))
        return -1;
    if (vm == nullptr || out == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "zvam_get_notifications() - no %s given",
                 vm == nullptr ? "VM id" : "list");
        return -1;
    }
    std::lock_guard<std::mutex> lock(vm_notification_mutex);
    std::list<std::string> &list = vm_notification_map[vm_key(vm)];
    out->splice(out->begin(), list);
    return 0;
}

void cmdh_notifications_remove(const char *vm)
{
    if (vm == nullptr)
        return;
    std::lock_guard<std::mutex> lock(vm_notification_mutex);
    vm_notification_map.erase(vm_key(vm));
}

void cmdh_notifications_clear()
{
    std::lock_guard<std::mutex> lock(vm_notification_mutex);
    vm_notification_map.clear();
}

int handle_zvam_get_notification_event(kesp_event *event)
{
    if (event == nullptr || event->payload == nullptr ||
        (event->payload_size != 0 && event->payload_size < sizeof(kesp_get_notifications))) {
        KESP_LOG(KESP_LOG_ERR, "get notifications event: invalid payload");
        return -1;
    }
    const kesp_get_notifications *request = static_cast<const kesp_get_notifications *>(event->payload);
    return zvam_get_notifications(static_cast<const char *>(request->first),
                                  static_cast<std::list<std::string> *>(request->second));
}
