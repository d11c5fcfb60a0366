/* The last global configuration and the last configuration of each VM that the daemon
 * took through the channel. They are kept in memory as they came (passwords
 * included) and in the store file "config.store" of the "ipc" folder without their
 * password attributes, so that a new worker process can replay them after a restart:
 *   {"global":{"conf_from_agent":1,"config":{...}},
 *    "vms":[{"vm":"...","conf_from_agent":1,"config":{...}}, ...]}
 * A damaged store file is logged and ignored (the agent sends its configurations
 * again on its own).
 *
 * Order: the configuration commands and the replay of the stored configurations (asked
 * for by the daemon at start and whenever its scan engine has been loaded) take one
 * lock, so they are applied one after the other in the order they were accepted, and a
 * replay reads the store only once no command is between its store and its answer.
 *
 * The thread-pool mode the agent chose is written where a new worker reads it at start
 * ("zozedeze.xml" in the working folder), before the daemon is given the configuration:
 * a mode change restarts the worker, and the new worker must start in the new mode, or
 * the replay of the same configuration would restart it again and again. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <cjson/cJSON.h>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "zvam/zvam_commands.h"
#include "zvam_internal.h"
#include "zvam_wire.h"

namespace zvam {

namespace {

/* Largest store file read back. */
constexpr size_t kStoreMaxBytes = 64u << 20;

// Builds one store entry from a configuration, its password attributes left out, and hangs it
// under name in an object parent or appends it to an array parent when name is null; a non-null vm
// adds the "vm" member. On any failure it frees what no parent took and returns false, so parent
// never holds a half-built entry.
bool AddEntry(cJSON *parent, const char *name, int conf_from_agent,
              const ZvaCore::XMLObject &config, const std::string *vm) {
    cJSON *entry = cJSON_CreateObject();
    cJSON *json = config.ToJson(ZvaCore::SecretMode::Omit);
    bool ok = entry && json && (!vm || cJSON_AddStringToObject(entry, "vm", vm->c_str())) &&
              cJSON_AddNumberToObject(entry, "conf_from_agent", conf_from_agent) &&
              cJSON_AddItemToObject(entry, "config", json);
    if (!ok) {
        // json belongs to entry only once it was added under "config"; before that step it must be
        // freed on its own, and after it freeing it here as well would free it twice.
        if (!cJSON_GetObjectItemCaseSensitive(entry, "config"))
            cJSON_Delete(json);
        cJSON_Delete(entry);
        return false;
    }
    ok = name ? cJSON_AddItemToObject(parent, name, entry) : cJSON_AddItemToArray(parent, entry);
    if (!ok)
        cJSON_Delete(entry);
    return ok;
}

bool ReadEntry(const cJSON *entry, int *conf_from_agent, ZvaCore::XMLObject *config,
               std::string *error) {
    if (!cJSON_IsObject(entry)) {
        *error = "entry is not an object";
        return false;
    }
    // The value is bounded to the int range here, so the cast on the next line cannot overflow.
    int64_t cfa = 1;
    bool present = false;
    if (!wire::GetInt(entry, "conf_from_agent", INT32_MIN, INT32_MAX, &cfa, &present, error))
        return false;
    *conf_from_agent = static_cast<int>(cfa);
    const cJSON *json = cJSON_GetObjectItemCaseSensitive(entry, "config");
    if (!json) {
        *error = "entry without config";
        return false;
    }
    return config->FromJson(json, error);
}

} // namespace

// One store for the whole process, made on the first call; C++ makes the initialisation of a
// function-local static run once, even when threads race.
ConfigStore &ConfigStore::Get() {
    static ConfigStore *store = new ConfigStore(); /* never freed: late threads may store */
    return *store;
}

// The global entry goes first, then the "vms" array in the snapshot's order. An empty result means
// building or printing failed (SaveLocked reports it as out of memory); otherwise the text ends
// with a newline.
std::string ConfigStore::Serialise(const StoreSnapshot &snapshot) {
    cJSON *root = cJSON_CreateObject();
    cJSON *vms = cJSON_CreateArray();
    bool ok = root && vms;
    // A global flagged as present but holding no object is written as no global at all.
    if (ok && snapshot.has_global && snapshot.global)
        ok = AddEntry(root, "global", snapshot.global_conf_from_agent, *snapshot.global, nullptr);
    for (size_t i = 0; ok && i < snapshot.vms.size(); i++)
        ok = AddEntry(vms, nullptr, snapshot.vms[i].conf_from_agent, *snapshot.vms[i].config,
                      &snapshot.vms[i].vm);
    if (ok) {
        // Once attached, the array belongs to root, so vms is cleared to keep the delete below
        // from freeing it a second time; if it was not attached, that delete frees it.
        ok = cJSON_AddItemToObject(root, "vms", vms);
        if (ok)
            vms = nullptr;
    }
    std::string text = ok ? wire::Print(root) : std::string();
    cJSON_Delete(vms);
    cJSON_Delete(root);
    if (!text.empty())
        text += '\n';
    return text;
}

// The snapshot is emptied on entry and again on any failure, so the caller sees either the whole
// store or nothing.
bool ConfigStore::Parse(const std::string &text, StoreSnapshot *snapshot, std::string *error) {
    *snapshot = StoreSnapshot();
    if (const char *fault = ZvaCore::JsonTextStringFault(text.data(), text.size())) {
        *error = fault;
        return false;
    }
    cJSON *root = cJSON_ParseWithLength(text.data(), text.size());
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        *error = "not a JSON object";
        return false;
    }
    bool ok = true;
    const cJSON *global = cJSON_GetObjectItemCaseSensitive(root, "global");
    // Both "global" and "vms" may be absent; an absent one simply leaves that part of the snapshot
    // empty.
    if (global) {
        auto config = std::make_shared<ZvaPluginAm::CZaVoziriZazuva>();
        ok = ReadEntry(global, &snapshot->global_conf_from_agent, config.get(), error);
        snapshot->global = config;
        snapshot->has_global = ok;
    }
    const cJSON *vms = cJSON_GetObjectItemCaseSensitive(root, "vms");
    if (ok && vms && !cJSON_IsArray(vms)) {
        *error = "vms is not an array";
        ok = false;
    }
    const cJSON *entry = nullptr;
    if (ok && vms) {
        cJSON_ArrayForEach(entry, vms) {
            StoredVm vm;
            std::string id;
            bool present = false;
            // Each VM entry needs a string "vm" of at most wire::kMaxVmId characters. Duplicate
            // names are accepted here; the next write through PutVmLocked keeps only the first of
            // them.
            if (!wire::GetString(entry, "vm", &id, &present, error) || !present ||
                id.size() > wire::kMaxVmId) {
                // GetString's own error text is kept only when it failed on an absent member and
                // gave a text; every other case gets the generic text.
                if (error->empty() || present)
                    *error = "entry without a valid vm";
                ok = false;
                break;
            }
            vm.vm = id;
            vm.config = std::make_shared<ZvaPluginAm::CAmVmConfig>();
            if (!ReadEntry(entry, &vm.conf_from_agent, vm.config.get(), error)) {
                ok = false;
                break;
            }
            snapshot->vms.push_back(vm);
        }
    }
    cJSON_Delete(root);
    if (!ok)
        *snapshot = StoreSnapshot();
    return ok;
}

// Rewrites the whole store file from m_data; the caller holds m_mutex. A failure is logged here
// and leaves its text in error.
bool ConfigStore::SaveLocked(std::string *error) {
    std::string folder = IpcFolder();
    std::string text = Serialise(m_data);
    if (text.empty()) {
        *error = "out of memory";
    } else if (EnsurePrivateFolder(folder, error) &&
               WritePrivateFile(folder + "/" + wire::kStoreName, text, error)) {
        return true;
    }
    KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "configurations not saved: %s", error->c_str());
    return false;
}

// Keeps memory and file in step: when the save fails, m_data goes back to before, so memory
// matches what the file last received.
bool ConfigStore::CommitLocked(const StoreSnapshot &before, std::string *error) {
    if (SaveLocked(error))
        return true;
    m_data = before; /* held objects are never changed, only replaced */
    return false;
}

// Reads the store once, on the first access under m_mutex. m_loaded is set before the read, so a
// missing or damaged file is not read again until Reset.
void ConfigStore::LoadLocked() {
    if (m_loaded)
        return;
    m_loaded = true;
    std::string path = IpcFolder() + "/" + wire::kStoreName;
    std::string text, error;
    if (!ReadPrivateFile(path, kStoreMaxBytes, &text, &error)) {
        // A missing file comes back with an empty error, as RecordThreadPoolMode also expects, and
        // is not logged.
        if (!error.empty())
            KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "stored configurations not read: %s",
                     error.c_str());
        return;
    }
    StoreSnapshot loaded;
    if (!Parse(text, &loaded, &error)) {
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "stored configurations in %s ignored: %s",
                 path.c_str(), error.c_str());
        return;
    }
    m_data = loaded;
    KESP_LOG(KESP_LOG_INFO, ZVAM_LOG_TAG "read %s configuration(s) and %zu VM configuration(s)",
             m_data.has_global ? "the global" : "no global", m_data.vms.size());
}

// Hands the former global back through previous, so that the caller can put it back with
// RestoreGlobal when the daemon refuses the new one. The store keeps its own copy of config.
bool ConfigStore::SetGlobal(const ZvaPluginAm::CZaVoziriZazuva &config, int conf_from_agent,
                            StoredGlobal *previous, std::string *error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoadLocked();
    *previous = StoredGlobal();
    previous->has = m_data.has_global;
    previous->conf_from_agent = m_data.global_conf_from_agent;
    previous->config = m_data.global; /* held objects are never changed, only replaced */
    // before shares the held objects with m_data; nothing is copied deeply for the rollback.
    const StoreSnapshot before = m_data;
    m_data.has_global = true;
    m_data.global_conf_from_agent = conf_from_agent;
    m_data.global = std::make_shared<ZvaPluginAm::CZaVoziriZazuva>(config);
    return CommitLocked(before, error);
}

void ConfigStore::RestoreGlobal(const StoredGlobal &previous) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoadLocked();
    // A previous global flagged as present but without an object is put back as no global.
    m_data.has_global = previous.has && previous.config;
    m_data.global_conf_from_agent = previous.conf_from_agent;
    m_data.global = m_data.has_global ? previous.config : nullptr;
    std::string error;
    // A failed save leaves memory restored while the file still holds the refused configuration.
    if (!SaveLocked(&error))
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "the refused global configuration stays in %s until "
                                            "the next configuration is saved",
                 wire::kStoreName);
}

// Gives vm the slot's entry, or removes vm when slot.has is false. The first match is replaced,
// every later match is erased, and the entry is appended when there is no match. Example: [a,b,a]
// with a present gives [a',b]; with a absent it gives [b].
void ConfigStore::PutVmLocked(const std::string &vm, const StoredVmSlot &slot) {
    bool placed = false;
    for (size_t i = 0; i < m_data.vms.size();) {
        if (m_data.vms[i].vm != vm) {
            i++;
        } else if (slot.has && !placed) {
            m_data.vms[i] = slot.entry;
            placed = true;
            i++;
        } else {
            // i stays where it is, because erasing moves the next entry into place i.
            m_data.vms.erase(m_data.vms.begin() + static_cast<ptrdiff_t>(i));
        }
    }
    if (slot.has && !placed)
        m_data.vms.push_back(slot.entry);
}

bool ConfigStore::SetVm(const std::string &vm, const ZvaPluginAm::CAmVmConfig &config,
                        int conf_from_agent, StoredVmSlot *previous, std::string *error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoadLocked();
    *previous = StoredVmSlot();
    // With duplicate names, previous ends up holding the last match.
    for (const StoredVm &v : m_data.vms) {
        if (v.vm == vm) {
            previous->has = true;
            previous->entry = v;
        }
    }
    const StoreSnapshot before = m_data;
    StoredVmSlot slot;
    slot.has = true;
    slot.entry.vm = vm;
    slot.entry.conf_from_agent = conf_from_agent;
    slot.entry.config = std::make_shared<ZvaPluginAm::CAmVmConfig>(config);
    PutVmLocked(vm, slot);
    return CommitLocked(before, error);
}

void ConfigStore::RestoreVm(const std::string &vm, const StoredVmSlot &previous) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoadLocked();
    PutVmLocked(vm, previous);
    std::string error;
    if (!SaveLocked(&error))
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "the refused configuration of VM %s stays in %s until "
                                            "the next configuration is saved",
                 vm.c_str(), wire::kStoreName);
}

StoredGlobal ConfigStore::GetGlobal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoadLocked();
    StoredGlobal global;
    global.has = m_data.has_global && m_data.global;
    global.conf_from_agent = m_data.global_conf_from_agent;
    global.config = m_data.global; /* held objects are never changed, only replaced */
    return global;
}

// The last match wins. Its config is copied deeply, so a caller that changes it does not touch the
// stored object.
StoredVmSlot ConfigStore::GetVm(const std::string &vm) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoadLocked();
    StoredVmSlot slot;
    for (const StoredVm &v : m_data.vms) {
        if (v.vm == vm && v.config) {
            slot.has = true;
            slot.entry = v;
            slot.entry.config = std::make_shared<ZvaPluginAm::CAmVmConfig>(*v.config);
        }
    }
    return slot;
}

// Removes every entry of vm; previous holds the last one removed. When nothing matched, the file
// is not rewritten and the call succeeds.
bool ConfigStore::DropVm(const std::string &vm, StoredVmSlot *previous, std::string *error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoadLocked();
    *previous = StoredVmSlot();
    const StoreSnapshot before = m_data;
    for (size_t i = 0; i < m_data.vms.size();) {
        if (m_data.vms[i].vm == vm) {
            previous->has = true;
            previous->entry = m_data.vms[i];
            m_data.vms.erase(m_data.vms.begin() + static_cast<ptrdiff_t>(i));
        } else {
            i++;
        }
    }
    return !previous->has || CommitLocked(before, error);
}

StoreSnapshot ConfigStore::Snapshot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoadLocked();
    /* Deep copies: the commands may change the objects they are given. */
    StoreSnapshot copy;
    copy.has_global = m_data.has_global;
    copy.global_conf_from_agent = m_data.global_conf_from_agent;
    if (m_data.global)
        copy.global = std::make_shared<ZvaPluginAm::CZaVoziriZazuva>(*m_data.global);
    for (const StoredVm &v : m_data.vms) {
        StoredVm c = v;
        c.config = std::make_shared<ZvaPluginAm::CAmVmConfig>(*v.config);
        copy.vms.push_back(c);
    }
    return copy;
}

// Clears memory only; the store file stays, and the next access reads it again.
void ConfigStore::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data = StoreSnapshot();
    m_loaded = false;
}

/* ---- order of the configurations ---------------------------------------------------- */

namespace {

/* How long the replay and the commands wait for the lock between two looks at the
 * daemon's stop. */
constexpr int kOrderPollMs = 20;
/* Largest mode file read. */
constexpr size_t kModeFileMaxBytes = 64u << 10;

/* The lock itself: a flag under a mutex, so that the replay can wait with a bound and
 * look at the stop flag in between. */
std::mutex g_order_mutex;
// Woken on each release; the commands and the replay wait on it.
std::condition_variable g_order_cv;
bool g_order_held = false;
// Counts replays waiting for the lock, read through ConfigOrderWaiters.
std::atomic<int> g_order_waiters{0};
// Counts commands waiting for the lock, read through ConfigCommandsQueued.
std::atomic<int> g_order_commands{0};

// Mode 2 gives <ZaVoziriZazuva threadPoolMode="2"/> and a newline. RecordThreadPoolMode compares
// the file with this text byte for byte.
std::string ModeFileText(int mode) {
    return "<ZaVoziriZazuva threadPoolMode=\"" + std::to_string(mode) + "\"/>\n";
}

} // namespace

// The target gives up its own hold before taking over the other's, so only one object ever
// releases a given hold.
ConfigOrderLock &ConfigOrderLock::operator=(ConfigOrderLock &&other) noexcept {
    if (this != &other) {
        Release();
        m_held = other.m_held;
        other.m_held = false;
    }
    return *this;
}

// The flag is cleared under the mutex and waiters are notified after it is unlocked; notify_all
// wakes commands and replays alike.
void ConfigOrderLock::Release() {
    if (!m_held)
        return;
    m_held = false;
    {
        std::lock_guard<std::mutex> lock(g_order_mutex);
        g_order_held = false;
    }
    g_order_cv.notify_all();
}

// Waits without a bound and never looks at any stop flag.
ConfigOrderLock LockConfigOrder() {
    std::unique_lock<std::mutex> lock(g_order_mutex);
    g_order_cv.wait(lock, [] { return !g_order_held; });
    g_order_held = true;
    ConfigOrderLock order;
    order.m_held = true;
    return order;
}

// Checks DaemonStopping every kOrderPollMs (20 ms) while the lock is held. The stop is looked at
// before the lock, so a stopping daemon gets false even when the lock is free.
bool LockConfigOrderUnlessStopping(ConfigOrderLock *order) {
    std::unique_lock<std::mutex> lock(g_order_mutex);
    g_order_commands++;
    bool stopping = false;
    while (!(stopping = DaemonStopping()) && g_order_held)
        g_order_cv.wait_for(lock, std::chrono::milliseconds(kOrderPollMs));
    g_order_commands--;
    if (stopping)
        return false;
    g_order_held = true;
    lock.unlock();
    *order = ConfigOrderLock();
    order->m_held = true;
    return true;
}

// Gives up only when a stop is requested and the lock is still held; if a stop is requested but
// the lock is free, the replay still takes it.
bool LockConfigOrderForReplay(ConfigOrderLock *order) {
    std::unique_lock<std::mutex> lock(g_order_mutex);
    g_order_waiters++;
    while (g_order_held && !StopRequested())
        g_order_cv.wait_for(lock, std::chrono::milliseconds(kOrderPollMs));
    g_order_waiters--;
    if (g_order_held)
        return false;
    g_order_held = true;
    lock.unlock();
    *order = ConfigOrderLock();
    order->m_held = true;
    return true;
}

int ConfigOrderWaiters() { return g_order_waiters.load(); }

int ConfigCommandsQueued() { return g_order_commands.load(); }

/* ---- the thread-pool mode file -------------------------------------------------------- */

std::string ThreadPoolModeFile() {
    std::string folder = IpcFolder();
    size_t slash = folder.find_last_of('/');
    std::string work = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    std::string name = KESP_THREAD_POOL_MODE_FILE;
    if (name.compare(0, 2, "./") == 0)
        name.erase(0, 2);
    return (work == "/" ? work : work + "/") + name;
}

// Only modes 1 and 2 are written; any other mode returns true with before unknown, so
// RestoreThreadPoolMode then leaves the file alone. before keeps the former content so the write
// can be undone.
bool RecordThreadPoolMode(const ZvaPluginAm::CZaVoziriZazuva &config, ModeFileState *before,
                          std::string *error) {
    *before = ModeFileState();
    int mode = config.ThreadPoolMode.Get();
    if (mode != 1 && mode != 2)
        return true;
    std::string path = ThreadPoolModeFile();
    std::string text, read_error;
    if (ReadPrivateFile(path, kModeFileMaxBytes, &text, &read_error)) {
        before->known = true;
        before->had = true;
        before->text = text;
    } else {
        // A read that fails with an error text leaves the former state unknown, and a later
        // restore will not touch the file.
        before->known = read_error.empty(); /* missing: known to be absent */
    }
    std::string wanted = ModeFileText(mode);
    // A file that already holds the wanted text is not written again.
    if (before->had && text == wanted)
        return true;
    if (!WritePrivateFile(path, wanted, error))
        return false;
    KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "thread-pool mode %d recorded in %s", mode,
             path.c_str());
    return true;
}

// Puts back the former text, or removes the file when it was known to be absent. A file that is
// already gone counts as removed.
void RestoreThreadPoolMode(const ModeFileState &before) {
    if (!before.known)
        return;
    std::string path = ThreadPoolModeFile();
    std::string error;
    if (before.had) {
        if (!WritePrivateFile(path, before.text, &error))
            KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "%s not put back: %s", path.c_str(), error.c_str());
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "%s not removed: %s", path.c_str(), strerror(errno));
    }
}

/* ---- a configuration answered with a failure but applied --------------------------------- */

namespace {
// Per thread: ExpectConfigInForce clears the flag before a command, zvam_config_in_force sets it
// from the same thread, and ConfigSaidInForce reads it afterwards.
thread_local bool t_config_in_force = false;
} // namespace

void ExpectConfigInForce() { t_config_in_force = false; }
bool ConfigSaidInForce() { return t_config_in_force; }

namespace {
// Per thread, like the flag above; TakeCommandRefusal hands the text over and leaves it empty for
// the next command.
thread_local std::string t_command_refusal;
} // namespace

void ExpectCommandRefusal() { t_command_refusal.clear(); }
std::string TakeCommandRefusal() {
    std::string why;
    why.swap(t_command_refusal);
    return why;
}

/* ---- the replay ------------------------------------------------------------------------- */

void ReplayConfigurations() {
    // The replay holds the order lock, so no configuration command runs between reading the
    // snapshot and sending it again.
    ConfigOrderLock order;
    if (!LockConfigOrderForReplay(&order)) {
        KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "reload: not done, the server stops");
        return;
    }
    // The snapshot is a deep copy, so the commands, and the mode reset below, change only the copy
    // and never the store.
    StoreSnapshot snap = ConfigStore::Get().Snapshot();
    if (!snap.has_global && snap.vms.empty()) {
        KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "reload: no configuration to send again");
        return;
    }
    if (snap.has_global) {
        /* The worker must already run in the mode the configuration asks for; where the
         * file cannot say so, the mode is left out rather than restart workers in a loop. */
        ModeFileState before;
        std::string error;
        if (!RecordThreadPoolMode(*snap.global, &before, &error)) {
            KESP_LOG(KESP_LOG_ERR,
                     ZVAM_LOG_TAG "reload: thread-pool mode %d sent without effect, as it "
                                  "cannot be recorded: %s",
                     snap.global->ThreadPoolMode.Get(), error.c_str());
            // Only the replayed copy loses its mode; the stored global keeps it.
            snap.global->ThreadPoolMode.Set(0);
        }
        const CommandSpec *spec = FindCommand("am_set_global_config");
        CmdThreadEntry entry(spec->code, spec->name);
        // The changed output is not used by the replay.
        int changed = 0;
        int rc = am_set_global_config(*snap.global, &changed, snap.global_conf_from_agent);
        KESP_LOG(rc == 0 ? KESP_LOG_NOTICE : KESP_LOG_ERR,
                 ZVAM_LOG_TAG "reload: global configuration sent again, rc=%d", rc);
    }
    for (StoredVm &vm : snap.vms) {
        // A stop is looked at only between VM configurations; the global is sent even when the
        // stop came after the lock was taken.
        if (StopRequested())
            return;
        const CommandSpec *spec = FindCommand("am_set_vm_config");
        CmdThreadEntry entry(spec->code, spec->name);
        ZvAm_VmId id;
        // snprintf always ends the id with a NUL and cuts a longer name to the size of ZvAm_VmId.
        snprintf(id, sizeof id, "%s", vm.vm.c_str());
        int rc = am_set_vm_config(id, *vm.config, vm.conf_from_agent);
        KESP_LOG(rc == 0 ? KESP_LOG_NOTICE : KESP_LOG_ERR,
                 ZVAM_LOG_TAG "reload: configuration of VM %s sent again, rc=%d", id, rc);
    }
}

} // namespace zvam

// Sets the flag for the calling thread only, which is the thread the command runs on.
void zvam_config_in_force() { zvam::t_config_in_force = true; }

// Copying why can throw when memory runs out; the exception is kept from leaving the call, and the
// refusal text is then left empty. A null why also leaves it empty.
void zvam_command_refused(const char *why) {
    try {
        zvam::t_command_refusal = why != nullptr ? why : "";
    } catch (...) {
        zvam::t_command_refusal.clear(); /* out of memory: the bare code is answered */
    }
}
