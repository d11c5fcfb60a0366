/* The last global configuration and the last configuration of each VM that the daemon
 * took through the channel. They are kept in memory as they came (passwords
 * included) and in the store file "config.store" of the "ipc" folder without their
 * password attributes, so that a new worker process can replay them after a restart:
 *   {"global":{"conf_from_agent":1,"config":{...}},
 *    "vms":[{"vm":"...","conf_from_agent":1,"config":{...}}, ...]}
 * A damaged store file is logged and ignored (the agent sends its configurations
 * again on its own). */
#include <cjson/cJSON.h>

#include "kespcommon/kesp_log.h"
#include "zvam_internal.h"
#include "zvam_wire.h"

namespace zvam {

namespace {

/* Largest store file read back. */
constexpr size_t kStoreMaxBytes = 64u << 20;

bool AddEntry(cJSON *parent, const char *name, int conf_from_agent,
              const ZvaCore::XMLObject &config, const std::string *vm) {
    cJSON *entry = cJSON_CreateObject();
    cJSON *json = config.ToJson(ZvaCore::SecretMode::Omit);
    bool ok = entry && json && (!vm || cJSON_AddStringToObject(entry, "vm", vm->c_str())) &&
              cJSON_AddNumberToObject(entry, "conf_from_agent", conf_from_agent) &&
              cJSON_AddItemToObject(entry, "config", json);
    if (!ok) {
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

ConfigStore &ConfigStore::Get() {
    static ConfigStore *store = new ConfigStore(); /* never freed: late threads may store */
    return *store;
}

std::string ConfigStore::Serialise(const StoreSnapshot &snapshot) {
    cJSON *root = cJSON_CreateObject();
    cJSON *vms = cJSON_CreateArray();
    bool ok = root && vms;
    if (ok && snapshot.has_global && snapshot.global)
        ok = AddEntry(root, "global", snapshot.global_conf_from_agent, *snapshot.global, nullptr);
    for (size_t i = 0; ok && i < snapshot.vms.size(); i++)
        ok = AddEntry(vms, nullptr, snapshot.vms[i].conf_from_agent, *snapshot.vms[i].config,
                      &snapshot.vms[i].vm);
    if (ok) {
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

bool ConfigStore::Parse(const std::string &text, StoreSnapshot *snapshot, std::string *error) {
    *snapshot = StoreSnapshot();
    if (ZvaCore::JsonTextHasNul(text.data(), text.size())) {
        *error = "NUL character in a string";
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
            if (!wire::GetString(entry, "vm", &id, &present, error) || !present ||
                id.size() > wire::kMaxVmId) {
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

void ConfigStore::SaveLocked() {
    std::string folder = IpcFolder();
    std::string error;
    std::string text = Serialise(m_data);
    if (text.empty()) {
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "no memory to save the configurations");
        return;
    }
    if (!EnsurePrivateFolder(folder, &error) ||
        !WritePrivateFile(folder + "/" + wire::kStoreName, text, &error))
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "configurations not saved: %s", error.c_str());
}

void ConfigStore::LoadLocked() {
    if (m_loaded)
        return;
    m_loaded = true;
    std::string path = IpcFolder() + "/" + wire::kStoreName;
    std::string text, error;
    if (!ReadPrivateFile(path, kStoreMaxBytes, &text, &error)) {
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

void ConfigStore::SetGlobal(const ZvaPluginAm::CZaVoziriZazuva &config, int conf_from_agent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoadLocked();
    m_data.has_global = true;
    m_data.global_conf_from_agent = conf_from_agent;
    m_data.global = std::make_shared<ZvaPluginAm::CZaVoziriZazuva>(config);
    SaveLocked();
}

void ConfigStore::SetVm(const std::string &vm, const ZvaPluginAm::CAmVmConfig &config,
                        int conf_from_agent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoadLocked();
    StoredVm entry;
    entry.vm = vm;
    entry.conf_from_agent = conf_from_agent;
    entry.config = std::make_shared<ZvaPluginAm::CAmVmConfig>(config);
    bool replaced = false;
    for (StoredVm &v : m_data.vms) {
        if (v.vm == vm) {
            v = entry;
            replaced = true;
        }
    }
    if (!replaced)
        m_data.vms.push_back(entry);
    SaveLocked();
}

void ConfigStore::DropVm(const std::string &vm) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoadLocked();
    size_t before = m_data.vms.size();
    for (size_t i = 0; i < m_data.vms.size();) {
        if (m_data.vms[i].vm == vm)
            m_data.vms.erase(m_data.vms.begin() + static_cast<ptrdiff_t>(i));
        else
            i++;
    }
    if (m_data.vms.size() != before)
        SaveLocked();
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

void ConfigStore::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data = StoreSnapshot();
    m_loaded = false;
}

} // namespace zvam
