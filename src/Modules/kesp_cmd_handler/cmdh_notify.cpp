/* The notification store: texts the agent side leaves for a VM with am_notify and
 * collects with zvam_get_notifications, kept in memory per VM (bytes that are no UTF-8
 * as '?', so every text is a valid JSON string), oldest first, without
 * duplicates and at most CMDH_NOTIFICATIONS_PER_VM of them. The store as a whole is
 * bounded too (texts, bytes and VM ids): each text carries a store-wide sequence
 * number, and beyond a bound the oldest text of any VM (or, for a new VM id, the VM
 * whose texts are oldest, an empty one first) is dropped with a log line. A fetch
 * creates no entry, and the bounded fetch leaves what does not fit for the next one. */
#include <string.h>

#include <list>
#include <map>
#include <mutex>
#include <string>

#include "cmdh_internal.h"
#include "cmdh_utf8.h"
#include "kespcommon/kesp_log.h"
#include "zvam/zvam_commands.h"

namespace {

struct StoredText {
    uint64_t seq;
    std::string text;
};
using NotificationMap = std::map<std::string, std::list<StoredText>>;

/* Guards vm_notification_map and the counts; never held while another lock is taken
 * or an event is sent. */
std::mutex vm_notification_mutex;
NotificationMap vm_notification_map;
size_t stored_texts = 0;
size_t stored_bytes = 0;
uint64_t next_seq = 0;

std::string vm_key(const char *vm) { return std::string(vm, strnlen(vm, ZVAM_VM_ID_SIZE - 1)); }

void forget(const StoredText &t)
{
    stored_texts--;
    stored_bytes -= t.text.size();
}

/* The VM whose oldest text is the oldest of the store; end() when none holds any. */
NotificationMap::iterator oldest_vm()
{
    auto oldest = vm_notification_map.end();
    for (auto it = vm_notification_map.begin(); it != vm_notification_map.end(); ++it)
        if (!it->second.empty() &&
            (oldest == vm_notification_map.end() || it->second.front().seq < oldest->second.front().seq))
            oldest = it;
    return oldest;
}

/* Makes room for a new VM id: an empty entry goes first, else the VM with the oldest
 * texts, with all of them. Under the mutex; the dropped VM's id is returned for the
 * log line (empty when the entry had no text). */
std::string drop_a_vm(size_t *texts)
{
    *texts = 0;
    for (auto it = vm_notification_map.begin(); it != vm_notification_map.end(); ++it)
        if (it->second.empty()) {
            vm_notification_map.erase(it);
            return std::string();
        }
    auto oldest = oldest_vm();
    if (oldest == vm_notification_map.end())
        return std::string();
    std::string id = oldest->first;
    for (const StoredText &t : oldest->second)
        forget(t);
    *texts = oldest->second.size();
    vm_notification_map.erase(oldest);
    return id;
}

/* The bytes of text as a JSON string in a reply: escaped (a control at most six
 * bytes, a quote or backslash two), its quotes and a comma. */
size_t reply_size(const std::string &text)
{
    size_t size = text.size() + 3;
    for (unsigned char c : text)
        size += c < 0x20 ? 5 : (c == '"' || c == '\\') ? 1 : 0;
    return size;
}

int take_notifications(const char *name, const char *vm, size_t max_bytes,
                       std::list<std::string> *out)
{
    if (!should_execute_ipc_command(name))
        return -1;
    if (vm == nullptr || out == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "%s() - no %s given", name, vm == nullptr ? "VM id" : "list");
        return -1;
    }
    std::list<std::string> taken;
    {
        std::lock_guard<std::mutex> lock(vm_notification_mutex);
        auto it = vm_notification_map.find(vm_key(vm));
        if (it == vm_notification_map.end())
            return 0; /* nothing for it, and no entry made for it */
        std::list<StoredText> &list = it->second;
        size_t size = 0;
        while (!list.empty()) {
            size_t more = reply_size(list.front().text);
            if (!taken.empty() && (more > max_bytes || size > max_bytes - more))
                break;
            size += more;
            forget(list.front());
            taken.push_back(std::move(list.front().text));
            list.pop_front();
        }
    }
    out->splice(out->begin(), taken);
    return 0;
}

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
    if (static_cast<size_t>(length) > CMDH_NOTIFICATION_BYTES) {
        KESP_LOG(KESP_LOG_ERR, "am_notify() - vm[%s] notification of %d bytes refused: the store "
                               "holds %u bytes at most", key.c_str(), length,
                 static_cast<unsigned>(CMDH_NOTIFICATION_BYTES));
        return -1;
    }
    /* Every fetch hands the texts out as JSON strings: a byte that is no UTF-8 is kept
     * as '?', as in the journal, so that one text cannot spoil the reply of all. */
    std::string notification = cmdh_utf8_valid(text, static_cast<size_t>(length));
    if (notification.compare(0, std::string::npos, text, static_cast<size_t>(length)) != 0)
        KESP_LOG(KESP_LOG_NOTICE, "am_notify() - vm[%s] notification of %d bytes: bytes that "
                                  "are no UTF-8 kept as '?'", key.c_str(), length);
    size_t before;
    size_t after;
    bool duplicate = false;
    std::string dropped_vm;
    size_t dropped_vm_texts = 0;
    bool vm_dropped = false;
    std::map<std::string, int> dropped; /* VM id: texts dropped for the store's bound */
    {
        std::lock_guard<std::mutex> lock(vm_notification_mutex);
        auto it = vm_notification_map.find(key);
        if (it == vm_notification_map.end()) {
            if (vm_notification_map.size() >= CMDH_NOTIFICATION_VMS) {
                dropped_vm = drop_a_vm(&dropped_vm_texts);
                vm_dropped = !dropped_vm.empty();
            }
            it = vm_notification_map.emplace(key, std::list<StoredText>()).first;
        }
        std::list<StoredText> &list = it->second;
        before = list.size();
        for (const StoredText &stored : list) {
            if (stored.text == notification) {
                duplicate = true;
                break;
            }
        }
        if (!duplicate) {
            stored_texts++;
            stored_bytes += notification.size();
            list.push_back({++next_seq, std::move(notification)});
        }
        after = list.size();
        if (after > CMDH_NOTIFICATIONS_PER_VM) {
            forget(list.front());
            list.pop_front();
        }
        /* The store's own bound: the oldest texts of any VM (the new one is the newest,
         * and fits alone). */
        while (stored_texts > CMDH_NOTIFICATIONS_TOTAL || stored_bytes > CMDH_NOTIFICATION_BYTES) {
            auto oldest = oldest_vm();
            dropped[oldest->first]++;
            forget(oldest->second.front());
            oldest->second.pop_front();
        }
    }
    if (vm_dropped)
        KESP_LOG(KESP_LOG_WARNING, "vm[%s] notifications dropped (%d): the store keeps %d VM ids "
                                   "at most", dropped_vm.c_str(), static_cast<int>(dropped_vm_texts),
                 CMDH_NOTIFICATION_VMS);
    for (const auto &d : dropped)
        KESP_LOG(KESP_LOG_WARNING, "vm[%s] oldest notifications dropped (%d): the store keeps %d "
                                   "texts and %u bytes at most", d.first.c_str(), d.second,
                 CMDH_NOTIFICATIONS_TOTAL, static_cast<unsigned>(CMDH_NOTIFICATION_BYTES));
    KESP_LOG(KESP_LOG_INFO, "vm[%s] notifications before:%d after:%d duplicate:%d", key.c_str(),
             static_cast<int>(before), static_cast<int>(after), duplicate ? 1 : 0);
    return 0;
}

int zvam_get_notifications(const char *vm, std::list<std::string> *out)
{
    return take_notifications("zvam_get_notifications", vm, static_cast<size_t>(-1), out);
}

int zvam_get_notifications_upto(const char *vm, size_t max_bytes, std::list<std::string> *out)
{
    return take_notifications("zvam_get_notifications", vm, max_bytes, out);
}

void cmdh_notifications_remove(const char *vm)
{
    if (vm == nullptr)
        return;
    std::lock_guard<std::mutex> lock(vm_notification_mutex);
    auto it = vm_notification_map.find(vm_key(vm));
    if (it == vm_notification_map.end())
        return;
    for (const StoredText &t : it->second)
        forget(t);
    vm_notification_map.erase(it);
}

void cmdh_notifications_clear()
{
    std::lock_guard<std::mutex> lock(vm_notification_mutex);
    vm_notification_map.clear();
    stored_texts = 0;
    stored_bytes = 0;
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
