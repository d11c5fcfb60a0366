/* The command table: every command of the channel with its code and the handler that
 * reads its arguments from the request, calls the daemon's command function and puts
 * the out-values into the reply. A handler that refuses its arguments sets the
 * context's error and calls nothing. A command the daemon fails with its words
 * (zvam_command_refused: its command gate while it stops, a refused configuration) is
 * answered with them, whichever the command: RunDaemonCommand, which runs every daemon
 * command of the table, takes them (a handler that calls the daemon more than once
 * takes each call's words itself).
 *
 * Codes count up in table order from 1, skipping 18 and 30, which belong to the two
 * long commands (the daemon's watchdog lets commands of those codes run past its
 * time-out). The built-in commands (ping, subscribe, journal, quarantine_list) are
 * served by libzvam itself; scan_path is libzvam's too, over two commands of the daemon:
 * it merges the manual scan of a path into the VM's stored configuration, sends that,
 * and queues the manual scan.
 *
 * The configuration commands take the order lock (zvam_store.cpp) from their store to
 * the daemon's answer. One that waits for the lock, or has it, once the daemon's stop has
 * begun is refused ("the daemon is stopping") and writes nothing: the store keeps only
 * what the daemon was given before its stop, no write runs on while the process ends,
 * and no command waits behind one the stop cuts short or that never returns. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <list>
#include <memory>
#include <set>
#include <unordered_map>

#include <cjson/cJSON.h>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "zvam/zvam_commands.h"
#include "zvam/zvam_testing.h"
#include "zvam_internal.h"
#include "zvam_wire.h"

namespace zvam {

namespace {

using ZvaCore::SecretMode;

/* ---- argument helpers ------------------------------------------------------------- */

bool Text(CommandContext &c, const char *name, std::string *out, bool required) {
    bool present = false;
    if (!wire::GetString(c.args, name, out, &present, &c.error))
        return false;
    if (!present && required) {
        c.error = std::string(name) + " wanted";
        return false;
    }
    return true;
}

bool Int(CommandContext &c, const char *name, int64_t min, int64_t max, int64_t *out,
         bool required) {
    bool present = false;
    if (!wire::GetInt(c.args, name, min, max, out, &present, &c.error))
        return false;
    if (!present && required) {
        c.error = std::string(name) + " wanted";
        return false;
    }
    return true;
}

/* The request bytes ("data" or "data_hex"). */
bool Data(CommandContext &c, std::string *out) {
    bool present = false;
    if (!wire::GetBytes(c.args, out, &present, &c.error))
        return false;
    if (out->size() > INT32_MAX) {
        c.error = "data too long";
        return false;
    }
    return true;
}

/* A heap copy of bytes, padded with zeros to at least min_size; null for no bytes
 * (and no padding). */
void *HeapCopy(const std::string &bytes, size_t min_size = 0) {
    size_t size = bytes.size() > min_size ? bytes.size() : min_size;
    if (size == 0)
        return nullptr;
    void *p = calloc(1, size);
    if (p && !bytes.empty())
        memcpy(p, bytes.data(), bytes.size());
    return p;
}

/* Reads the record in args[name]. */
bool Record(CommandContext &c, const char *name, ZvaCore::XMLObject *record) {
    const cJSON *json = c.args ? cJSON_GetObjectItemCaseSensitive(c.args, name) : nullptr;
    if (!json) {
        c.error = std::string(name) + " wanted";
        return false;
    }
    std::string error;
    if (!record->FromJson(json, &error)) {
        c.error = std::string(name) + ": " + error;
        return false;
    }
    return true;
}

bool OutRecord(CommandContext &c, const char *name, const ZvaCore::XMLObject &record) {
    cJSON *json = record.ToJson(SecretMode::Mask);
    if (!json || !cJSON_AddItemToObject(c.out, name, json)) {
        cJSON_Delete(json);
        return false;
    }
    return true;
}

void OutText(CommandContext &c, const char *name, const std::string &text) {
    cJSON_AddStringToObject(c.out, name, text.c_str());
}

std::string Utf8(const wxString &text) {
    wxScopedCharBuffer b = text.utf8_str();
    return std::string(b.data(), b.length());
}

wxString FromUtf8(const std::string &text) { return wxString::FromUTF8(text.data(), text.size()); }

int NoMemory(CommandContext &c) {
    c.error = "out of memory";
    return -1;
}

/* The daemon's words for a failure it said while the command ran, as the reply's error. */
int WithRefusal(CommandContext &c, int rc) {
    std::string why = TakeCommandRefusal();
    if (rc != 0 && !why.empty())
        c.error = why;
    return rc;
}

/* ---- configuration -------------------------------------------------------------- */

/* A configuration the store file cannot take is not given to the daemon: a later worker
 * would replay the older one. Refused with the reason; the one in force stays. */
int StoreRefused(CommandContext &c, const char *what, const std::string &error,
                 const char *words = "not taken, the configuration in force is kept") {
    KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "%s refused: the stored configurations cannot be "
                                        "written", what);
    c.error = std::string(words) + ": the stored configurations cannot be written (" + error + ")";
    return -1;
}

/* The order lock for a configuration command, before its store: one that comes once the
 * daemon's stop has begun, or is still waiting for the lock then, is refused and changes
 * nothing (false, *order not held). */
bool TakeOrder(CommandContext &c, const char *what, ConfigOrderLock *order) {
    if (LockConfigOrderUnlessStopping(order) && !DaemonStopping())
        return true;
    order->Release();
    KESP_LOG(KESP_LOG_WARNING, ZVAM_LOG_TAG "%s refused: the daemon is stopping", what);
    c.error = "the daemon is stopping";
    return false;
}

int SetGlobalConfig(CommandContext &c, bool *ran) {
    ZvaPluginAm::CZaVoziriZazuva config;
    int64_t cfa = 1, want = 1;
    if (!Record(c, "config", &config) ||
        !Int(c, "conf_from_agent", INT32_MIN, INT32_MAX, &cfa, false) ||
        !Int(c, "want_changed", 0, 1, &want, false))
        return -1;
    /* What is stored is what the agent sent, before the command marks it up. */
    ZvaPluginAm::CZaVoziriZazuva sent(config);
    ConfigOrderLock order;
    if (!TakeOrder(c, "global configuration", &order))
        return -1;
    ModeFileState mode_before;
    std::string error;
    if (!RecordThreadPoolMode(sent, &mode_before, &error)) {
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "global configuration refused: %s", error.c_str());
        c.error = "the thread-pool mode cannot be recorded: " + error;
        return -1;
    }
    StoredGlobal previous;
    if (!ConfigStore::Get().SetGlobal(sent, static_cast<int>(cfa), &previous, &error)) {
        RestoreThreadPoolMode(mode_before);
        return StoreRefused(c, "global configuration", error);
    }
    int changed = 0;
    /* A new thread-pool mode is taken by a new worker: the command handler only asks for
     * the restart. Decided before the call, which may end this worker. */
    const int32_t new_mode = sent.ThreadPoolMode.Get();
    const bool restarts = kesp_thread_pool_mode_changed(new_mode) != 0;
    *ran = true;
    ExpectConfigInForce();
    ExpectCommandRefusal();
    int rc = am_set_global_config(config, want ? &changed : nullptr, static_cast<int>(cfa));
    if (rc != 0 && ConfigSaidInForce()) {
        /* Refused after it was applied: the daemon runs it, so the store keeps it (a
         * replay after the next engine load then sends it again). */
        KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "global configuration kept: the daemon runs it "
                                               "although it answered %d", rc);
    } else if (rc != 0) {
        ConfigStore::Get().RestoreGlobal(previous);
        RestoreThreadPoolMode(mode_before);
    }
    cJSON_AddNumberToObject(c.out, "changed", changed);
    if (rc == 0 && restarts)
        cJSON_AddNumberToObject(c.out, "restart_for_thread_pool_mode", new_mode);
    if (rc == 0) {
        /* What now runs: the features the configuration turns on whose modules all
         * started; the modules that did not, each with why ("not_running"). */
        std::list<std::string> idle_features, idle_modules, unknown;
        am_global_config_not_running(idle_features, idle_modules);
        /* A name the feature mapping lacks runs nothing: named apart ("unknown_features"). */
        am_global_config_unknown_features(unknown);
        cJSON *names = cJSON_AddArrayToObject(c.out, "features");
        for (const std::string &name : ActiveFeatures(sent))
            if (names && std::find(idle_features.begin(), idle_features.end(), name) == idle_features.end() &&
                std::find(unknown.begin(), unknown.end(), name) == unknown.end())
                cJSON_AddItemToArray(names, cJSON_CreateString(name.c_str()));
        if (!unknown.empty()) {
            cJSON *list = cJSON_AddArrayToObject(c.out, "unknown_features");
            for (const std::string &name : unknown)
                if (list)
                    cJSON_AddItemToArray(list, cJSON_CreateString(name.c_str()));
        }
        if (!idle_modules.empty()) {
            cJSON *idle = cJSON_AddArrayToObject(c.out, "not_running");
            for (const std::string &line : idle_modules)
                if (idle)
                    cJSON_AddItemToArray(idle, cJSON_CreateString(line.c_str()));
        }
    }
    return WithRefusal(c, rc);
}

int SetVmConfig(CommandContext &c, bool *ran) {
    ZvaPluginAm::CAmVmConfig config;
    int64_t cfa = 1;
    if (!Record(c, "config", &config) ||
        !Int(c, "conf_from_agent", INT32_MIN, INT32_MAX, &cfa, false))
        return -1;
    ZvaPluginAm::CAmVmConfig sent(config);
    ConfigOrderLock order;
    if (!TakeOrder(c, "configuration of a VM", &order))
        return -1;
    StoredVmSlot previous;
    std::string error;
    if (!ConfigStore::Get().SetVm(c.vm, sent, static_cast<int>(cfa), &previous, &error))
        return StoreRefused(c, "configuration of a VM", error);
    *ran = true;
    ExpectConfigInForce();
    ExpectCommandRefusal();
    int rc = am_set_vm_config(c.vm, config, static_cast<int>(cfa));
    if (rc != 0 && ConfigSaidInForce())
        KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "configuration of a VM kept: the daemon holds it "
                                               "although it answered %d", rc);
    else if (rc != 0)
        ConfigStore::Get().RestoreVm(c.vm, previous);
    return WithRefusal(c, rc);
}

/* ---- commands on one VM without arguments ----------------------------------------- */

template <int (*Fn)(ZvAm_VmId &)>
int VmOnly(CommandContext &c, bool *ran) {
    *ran = true;
    ExpectCommandRefusal();
    return WithRefusal(c, Fn(c.vm));
}

int DeleteVm(CommandContext &c, bool *ran) {
    /* A replay must not bring back the configuration of a VM deleted meanwhile. */
    ConfigOrderLock order;
    if (!TakeOrder(c, "deletion of a VM", &order))
        return -1;
    StoredVmSlot previous;
    std::string error;
    if (!ConfigStore::Get().DropVm(c.vm, &previous, &error))
        return StoreRefused(c, "deletion of a VM", error, "not deleted, the VM is kept");
    *ran = true;
    int rc = am_delete_vm(c.vm);
    if (rc != 0 && previous.has)
        ConfigStore::Get().RestoreVm(c.vm, previous);
    return rc;
}

template <int (*Fn)()>
int NoArgs(CommandContext &, bool *ran) {
    *ran = true;
    return Fn();
}

/* ---- scans -------------------------------------------------------------------------- */

int ScanGetStatus(CommandContext &c, bool *ran) {
    ZvaPluginAm::CAmStatus status;
    *ran = true;
    ExpectCommandRefusal();
    int rc = am_scan_get_status(c.vm, status);
    if (!OutRecord(c, "status", status))
        return NoMemory(c);
    return WithRefusal(c, rc);
}

/* Longest path the manual scan of a path takes. */
constexpr size_t kMaxScanPath = 4096;

/* Keeps the items of list for which keep is true, in their order. */
template <typename T, typename Keep>
void KeepItems(ZvaCore::XMLObjectListOf<T> &list, Keep keep) {
    std::vector<T *> kept;
    for (size_t i = 0; i < list.Count(); i++)
        if (keep(*list.At(i)))
            kept.push_back(new T(*list.At(i)));
    if (kept.size() == list.Count()) {
        for (T *t : kept)
            delete t;
        return;
    }
    list.Clear();
    for (T *t : kept)
        list.Append(t);
}

template <typename T>
int32_t NextId(const ZvaCore::XMLObjectListOf<T> &list) {
    int32_t top = 0;
    for (size_t i = 0; i < list.Count(); i++)
        if (list.At(i)->Id.Get() > top)
            top = list.At(i)->Id.Get();
    return top < INT32_MAX ? top + 1 : top;
}

bool IsPathScanItem(const ZvaCore::CIdNameObject &item) {
    return item.Name.Get() == wxString(kPathScanName);
}

/* After a refused manual scan of a path: the VM's former configuration stored and sent
 * again, so the refusal changes nothing. Empty when so; else what stays changed. */
std::string PutBackAfterRefusedScan(ZvAm_VmId &vm, const StoredVmSlot &previous,
                                    const std::string &path) {
    if (!previous.has) {
        /* Nothing to put back: the daemon keeps the default configuration it was given,
         * and so does the store, so that it is what a restart sends again. */
        return "VM " + std::string(vm) + " had no manual-scan configuration: the default one, "
               "with " + path + " as its folder, is stored and in use";
    }
    ConfigStore::Get().RestoreVm(vm, previous);
    ZvaPluginAm::CAmVmConfig former(*previous.entry.config);
    ExpectConfigInForce();
    ExpectCommandRefusal();
    int rc = am_set_vm_config(vm, former, previous.entry.conf_from_agent);
    std::string why = TakeCommandRefusal();
    if (rc == 0 || ConfigSaidInForce())
        return std::string();
    KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "configuration of VM %s not put back after a refused scan "
                                        "of %s: rc=%d %s",
             vm, path.c_str(), rc, why.c_str());
    return "the former configuration is stored again, but the daemon did not take it back (rc=" +
           std::to_string(rc) + (why.empty() ? "" : ": " + why) + "): until it is sent again, "
           "the manual scan's folder is " + path;
}

/* scan_path: the manual scan of one path, merged into the VM's stored configuration
 * (nothing else of it changes), then queued; a scan that is refused leaves the former
 * configuration in force. */
int ScanPath(CommandContext &c, bool *ran) {
    std::string path;
    if (!Text(c, "path", &path, true))
        return -1;
    if (path.empty() || path[0] != '/') {
        c.error = "path is not absolute";
        return -1;
    }
    if (path.size() > kMaxScanPath) {
        c.error = "path too long";
        return -1;
    }
    if (path.find(',') != std::string::npos) {
        /* The daemon reads its folder lists as comma-separated items. */
        c.error = "a comma in the path";
        return -1;
    }
    /* The scan's modules run only while the last global configuration turns feature AM
     * on; a scan queued without them would be answered as queued and never run. */
    StoredGlobal global = ConfigStore::Get().GetGlobal();
    bool am_on = false;
    if (global.has)
        for (const std::string &name : ActiveFeatures(*global.config))
            am_on = am_on || name == "AM";
    if (!am_on) {
        c.error = global.has ? "feature AM is off: the last global configuration does not turn "
                               "it on, so no anti-malware module runs"
                             : "feature AM is off: no global configuration has turned it on, so "
                               "no anti-malware module runs";
        return -1;
    }
    ConfigOrderLock order;
    if (!TakeOrder(c, "manual scan", &order))
        return -1;
    StoredVmSlot stored = ConfigStore::Get().GetVm(c.vm);
    ZvaPluginAm::CAmVmConfig config = stored.has ? *stored.entry.config : ZvaPluginAm::CAmVmConfig();
    int cfa = stored.has ? stored.entry.conf_from_agent : 1;
    MergePathScan(&config, path);
    ZvaPluginAm::CAmVmConfig sent(config);
    StoredVmSlot previous;
    std::string error;
    if (!ConfigStore::Get().SetVm(c.vm, sent, cfa, &previous, &error))
        return StoreRefused(c, "manual scan", error);
    *ran = true;
    ExpectConfigInForce();
    ExpectCommandRefusal();
    int rc = am_set_vm_config(c.vm, config, cfa);
    if (rc != 0 && ConfigSaidInForce()) {
        /* Taken while no engine runs: the scan's own refusal says so below. */
        rc = 0;
    }
    if (rc != 0) {
        ConfigStore::Get().RestoreVm(c.vm, previous);
        cJSON_AddStringToObject(c.out, "failed", "am_set_vm_config");
        return WithRefusal(c, rc);
    }
    /* The order lock stays held: a refused scan puts the former configuration back
     * before any other configuration comes in. */
    ExpectCommandRefusal();
    rc = am_scan_enqueue_manual(c.vm);
    if (rc == 0)
        return 0;
    std::string why = TakeCommandRefusal();
    cJSON_AddStringToObject(c.out, "failed", "am_scan_enqueue_manual");
    std::string changed = PutBackAfterRefusedScan(c.vm, previous, path);
    if (!why.empty() || !changed.empty())
        c.error = (why.empty() ? "am_scan_enqueue_manual failed: rc=" + std::to_string(rc) : why) +
                  (changed.empty() ? "; nothing was changed" : "; " + changed);
    return rc;
}

int ScanSyncManual(CommandContext &c, bool *ran) {
    /* The request is a JSON text or the JSON object itself. */
    std::string request;
    const cJSON *node = c.args ? cJSON_GetObjectItemCaseSensitive(c.args, "request") : nullptr;
    if (cJSON_IsObject(node)) {
        request = wire::Print(node);
        if (request.empty())
            return NoMemory(c);
    } else if (!Text(c, "request", &request, true)) {
        return -1;
    }
    wxString req = FromUtf8(request), reply;
    *ran = true;
    ExpectCommandRefusal();
    int rc = am_scan_sync_manual(c.vm, req, reply);
    OutText(c, "reply", Utf8(reply));
    return WithRefusal(c, rc);
}

/* ---- metrics, top-N --------------------------------------------------------------- */

int GetMetrics(CommandContext &c, bool *ran) {
    ZvaPluginAm::CMetricsEvent metrics;
    *ran = true;
    int rc = am_get_metrics(metrics);
    if (!OutRecord(c, "metrics", metrics))
        return NoMemory(c);
    return rc;
}

/* kAnswers: a listing the daemon did not write is refused with the daemon's words
 * (zvam_command_refused), whatever its code. */
template <int (*Fn)(const char *, int), bool kAnswers = false>
int TopN(CommandContext &c, bool *ran) {
    std::string path;
    if (!Text(c, "path", &path, true))
        return -1;
    if (path.size() > 4096) {
        c.error = "path too long";
        return -1;
    }
    *ran = true;
    if (!kAnswers)
        return Fn(path.c_str(), static_cast<int>(path.size()));
    ExpectCommandRefusal();
    int rc = Fn(path.c_str(), static_cast<int>(path.size()));
    return WithRefusal(c, rc);
}

/* ---- VM life, quarantine, switches ------------------------------------------------- */

int QuarantineRestore(CommandContext &c, bool *ran) {
    std::string id;
    if (!Text(c, "id", &id, true))
        return -1;
    std::string copy = id; /* the command takes a char* */
    *ran = true;
    int rc = am_quarantine_file_restore(c.vm, &copy[0]);
    if (rc == 0) {
        cJSON *fields = cJSON_CreateObject();
        if (fields && !cJSON_AddStringToObject(fields, "id", id.c_str())) {
            cJSON_Delete(fields);
            fields = nullptr;
        }
        if (!fields || !Journal::Get().Publish("restored", c.vm, fields))
            KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "restore of %s not journaled", id.c_str());
    }
    return rc;
}

template <int (*Fn)(int)>
int Switch(CommandContext &c, bool *ran) {
    int64_t value = 0;
    if (!Int(c, "value", INT32_MIN, INT32_MAX, &value, true))
        return -1;
    *ran = true;
    return Fn(static_cast<int>(value));
}

int GetZvvaStatus(CommandContext &c, bool *ran) {
    ZvaPluginAm::CZvvaStatus status;
    *ran = true;
    int rc = am_get_zvva_status(status);
    if (!OutRecord(c, "status", status))
        return NoMemory(c);
    return rc;
}

/* ---- notifications ------------------------------------------------------------------ */

int Notify(CommandContext &c, bool *ran) {
    std::string text;
    if (!Text(c, "text", &text, true))
        return -1;
    if (text.size() > INT32_MAX)
        return NoMemory(c);
    *ran = true;
    return am_notify(c.vm, text.data(), static_cast<int>(text.size()));
}

int GetNotifications(CommandContext &c, bool *ran) {
    std::list<std::string> texts;
    *ran = true;
    /* Only what its reply can carry leaves the store; the rest waits for the next call
     * (the frame of the reply is well inside the margin). */
    const size_t kFrame = 64;
    int rc = zvam_get_notifications_upto(c.vm, c.reply_room > kFrame ? c.reply_room - kFrame : 0,
                                         &texts);
    cJSON *array = cJSON_AddArrayToObject(c.out, "notifications");
    if (!array)
        return NoMemory(c);
    for (const std::string &t : texts)
        cJSON_AddItemToArray(array, cJSON_CreateString(t.c_str()));
    return rc;
}

/* ---- relays ------------------------------------------------------------------------- */

/* Buffer put into the event and freed by it: the caller gives it up. */
template <typename T, int (*Fn)(ZvAm_VmId &, void *, int, T **)>
int GivenRequestStatus(CommandContext &c, bool *ran) {
    std::string data;
    if (!Data(c, &data))
        return -1;
    void *request = HeapCopy(data);
    if (!data.empty() && !request)
        return NoMemory(c);
    T *status = nullptr;
    *ran = true;
    int rc = Fn(c.vm, request, static_cast<int>(data.size()), &status);
    /* The answer's layout belongs to the module that wrote it: only its presence
     * travels. */
    cJSON_AddBoolToObject(c.out, "answered", status != nullptr);
    free(status);
    return rc;
}

/* Buffer lent for the call: the caller keeps it. */
int ImGetStatus(CommandContext &c, bool *ran) {
    std::string data;
    if (!Data(c, &data))
        return -1;
    im_status *status = nullptr;
    *ran = true;
    int rc = im_get_status(c.vm, data.empty() ? nullptr : &data[0], static_cast<int>(data.size()),
                           &status);
    cJSON_AddBoolToObject(c.out, "answered", status != nullptr);
    free(status);
    return rc;
}

int ImGetBaseline(CommandContext &c, bool *ran) {
    std::string data;
    if (!Data(c, &data))
        return -1;
    void *baseline = nullptr;
    *ran = true;
    int rc = im_get_baseline(c.vm, data.empty() ? nullptr : &data[0],
                             static_cast<int>(data.size()), &baseline);
    cJSON_AddBoolToObject(c.out, "answered", baseline != nullptr);
    free(baseline);
    return rc;
}

/* Request copied by the command. */
template <int (*Fn)(ZvAm_VmId &, void *, int)>
int DataCommand(CommandContext &c, bool *ran) {
    std::string data;
    if (!Data(c, &data))
        return -1;
    *ran = true;
    return Fn(c.vm, data.empty() ? nullptr : &data[0], static_cast<int>(data.size()));
}

int AcBuildInventory(CommandContext &c, bool *ran) {
    std::string data;
    if (!Data(c, &data))
        return -1;
    /* The command reads a fixed-size record whatever the length says. */
    std::string padded = data;
    if (padded.size() < ZVAM_AC_INVENTORY_REQUEST_SIZE)
        padded.resize(ZVAM_AC_INVENTORY_REQUEST_SIZE, '\0');
    *ran = true;
    return ac_build_inventory(c.vm, &padded[0], static_cast<int>(data.size()));
}

int AcGetInventory(CommandContext &c, bool *ran) {
    std::string data;
    if (!Data(c, &data))
        return -1;
    void *inventory = nullptr;
    *ran = true;
    int rc = ac_get_inventory(c.vm, data.empty() ? nullptr : &data[0],
                              static_cast<int>(data.size()), &inventory);
    if (inventory)
        OutText(c, "inventory", static_cast<const char *>(inventory));
    free(inventory);
    return rc;
}

int AcGetMetrics(CommandContext &c, bool *ran) {
    void *metrics = nullptr;
    int length = 0;
    *ran = true;
    int rc = ac_get_metrics(c.vm, &metrics, &length);
    if (metrics && length > 0)
        OutText(c, "metrics_hex", wire::HexEncode(metrics, static_cast<size_t>(length)));
    free(metrics);
    return rc;
}

int SapGetStatus(CommandContext &c, bool *ran) {
    std::string json;
    *ran = true;
    int rc = sap_get_status(json);
    OutText(c, "status", json);
    return rc;
}

/* Sensor requests: a copy or a lent buffer, a text reply. */
template <int (*Fn)(wxString &, void *, int)>
int SensorCommand(CommandContext &c, bool *ran) {
    std::string data;
    if (!Data(c, &data))
        return -1;
    wxString reply;
    *ran = true;
    int rc = Fn(reply, data.empty() ? nullptr : &data[0], static_cast<int>(data.size()));
    OutText(c, "reply", Utf8(reply));
    return rc;
}

int SetAgentActivation(CommandContext &c, bool *ran) {
    int64_t state = 0;
    if (!Int(c, "state", INT32_MIN, INT32_MAX, &state, true))
        return -1;
    *ran = true;
    return am_set_agent_activation(c.vm, static_cast<int>(state));
}

int RecommendationScan(CommandContext &c, bool *ran) {
    int64_t timeout = 0;
    std::string request;
    if (!Int(c, "timeout", INT32_MIN, INT32_MAX, &timeout, false) ||
        !Text(c, "request", &request, false))
        return -1;
    int t = static_cast<int>(timeout);
    wxString req = FromUtf8(request), reply;
    *ran = true;
    int rc = am_recommendation_scan(c.vm, t, req, reply);
    OutText(c, "reply", Utf8(reply));
    cJSON_AddNumberToObject(c.out, "timeout", t);
    return rc;
}

/* ---- built-ins ---------------------------------------------------------------------- */

/* The administrator's stop: counted as asked for before the call, which sets the flag
 * the server ends on; a failure takes it back (a daemon already stopping to restart its
 * worker refuses it, and that end is no stop). */
int StopProcess(CommandContext &, bool *ran) {
    *ran = true;
    AddStopAsked(1);
    const int rc = am_stop_process();
    if (rc != 0)
        AddStopAsked(-1);
    return rc;
}

int Ping(CommandContext &, bool *ran) {
    *ran = true;
    return 0;
}

int JournalLines(CommandContext &c, bool *ran) {
    int64_t max = 1000;
    if (!Int(c, "max", 1, 1000000, &max, false))
        return -1;
    std::vector<std::string> lines;
    std::string error;
    *ran = true;
    if (!Journal::Get().ReadLines(&lines, &error)) {
        c.error = error;
        return -1;
    }
    cJSON *array = cJSON_AddArrayToObject(c.out, "events");
    if (!array)
        return NoMemory(c);
    size_t first = lines.size() > static_cast<size_t>(max) ? lines.size() - static_cast<size_t>(max)
                                                            : 0;
    for (size_t i = first; i < lines.size(); i++) {
        if (i % 256 == 255 && c.ClientGone()) {
            c.error = "the client has left";
            return -1;
        }
        wire::EventLine line;
        std::string ignored;
        bool parsed = line.Parse(lines[i], &ignored);
        std::string().swap(lines[i]); /* its tree stands for it now */
        if (!parsed)
            continue;
        cJSON_AddItemToArray(array, cJSON_Duplicate(line.root, 1));
    }
    return 0;
}

int QuarantineListCommand(CommandContext &c, bool *ran) {
    cJSON *array = cJSON_AddArrayToObject(c.out, "detections");
    if (!array)
        return NoMemory(c);
    std::string error;
    *ran = true;
    if (!QuarantineList(array, c.reply_room, &c, &error)) {
        c.error = error;
        return -1;
    }
    return 0;
}

/* subscribe is served by the connection itself (zvam_server.cpp). */
int Subscribe(CommandContext &, bool *ran) {
    *ran = true;
    return 0;
}

std::vector<CommandSpec> BuildTable() {
    const bool VM = true, NOVM = false;
    std::vector<CommandSpec> t = {
        {"am_set_global_config", 0, NOVM, kDaemonCommand, SetGlobalConfig},
        {"am_set_vm_config", 0, VM, kDaemonCommand, SetVmConfig},
        {"am_scan_enqueue_manual", 0, VM, kDaemonCommand, VmOnly<am_scan_enqueue_manual>},
        {"am_scan_enqueue_scheduled", 0, VM, kDaemonCommand, VmOnly<am_scan_enqueue_scheduled>},
        {"im_scan_enqueue_baseline", 0, VM, kDaemonCommand, VmOnly<im_scan_enqueue_baseline>},
        {"im_scan_enqueue_incremental", 0, VM, kDaemonCommand,
         VmOnly<im_scan_enqueue_incremental>},
        {"am_scan_cancel", 0, VM, kDaemonCommand, VmOnly<am_scan_cancel>},
        {"am_scan_get_status", 0, VM, kDaemonCommand, ScanGetStatus},
        {"am_scan_sync_manual", 18, VM, kDaemonCommand, ScanSyncManual},
        {"am_get_metrics", 0, NOVM, kDaemonCommand, GetMetrics},
        {"am_get_rts_topn_dir_path", 0, NOVM, kDaemonCommand, TopN<am_get_rts_topn_dir_path>},
        {"am_get_rts_topn_busy_process", 0, NOVM, kDaemonCommand,
         TopN<am_get_rts_topn_busy_process>},
        {"am_get_rts_topn_scanned_files", 0, NOVM, kDaemonCommand,
         TopN<am_get_rts_topn_scanned_files, true>},
        {"am_quarantine_file_restore", 0, VM, kDaemonCommand, QuarantineRestore},
        {"am_vmotion_save", 0, VM, kDaemonCommand, VmOnly<am_vmotion_save>},
        {"am_vmotion_restore", 0, VM, kDaemonCommand, VmOnly<am_vmotion_restore>},
        {"am_stop_vm", 0, VM, kDaemonCommand, VmOnly<am_stop_vm>},
        {"am_delete_vm", 0, VM, kDaemonCommand, DeleteVm},
        {"am_update_pattern", 0, NOVM, kDaemonCommand, NoArgs<am_update_pattern>},
        {"am_update_engine", 0, NOVM, kDaemonCommand, NoArgs<am_update_engine>},
        {"am_set_self_protection", 0, NOVM, kDaemonCommand, Switch<am_set_self_protection>},
        {"am_set_sapscan_ability", 0, NOVM, kDaemonCommand, Switch<am_set_sapscan_ability>},
        {"am_stop_process", 0, NOVM, kDaemonCommand, StopProcess},
        {"am_get_zvva_status", 0, NOVM, kDaemonCommand, GetZvvaStatus},
        {"am_notify", 0, VM, kDaemonCommand, Notify},
        {"zvam_get_notifications", 0, VM, kDaemonCommand, GetNotifications},
        {"ac_get_status", 0, VM, kDaemonCommand, GivenRequestStatus<ac_status, ac_get_status>},
        {"ac_check_running_process_status", 0, VM, kDaemonCommand,
         GivenRequestStatus<ac_running_process_status, ac_check_running_process_status>},
        {"ac_set_config", 0, VM, kDaemonCommand, DataCommand<ac_set_config>},
        {"ac_set_rulesets", 0, VM, kDaemonCommand, DataCommand<ac_set_rulesets>},
        {"ac_build_inventory", 0, VM, kDaemonCommand, AcBuildInventory},
        {"ac_get_inventory", 0, VM, kDaemonCommand, AcGetInventory},
        {"ac_get_metrics", 0, VM, kDaemonCommand, AcGetMetrics},
        {"im_get_status", 0, VM, kDaemonCommand, ImGetStatus},
        {"im_get_baseline", 0, VM, kDaemonCommand, ImGetBaseline},
        {"im_scan_for_changes", 0, VM, kDaemonCommand, DataCommand<im_scan_for_changes>},
        {"im_build_baseline", 0, VM, kDaemonCommand, DataCommand<im_build_baseline>},
        {"im_set_ruleset", 0, VM, kDaemonCommand, DataCommand<im_set_ruleset>},
        {"im_migrate_baseline", 0, VM, kDaemonCommand, DataCommand<im_migrate_baseline>},
        {"rtim_set_config", 0, VM, kDaemonCommand, DataCommand<rtim_set_config>},
        {"sap_get_status", 0, NOVM, kDaemonCommand, SapGetStatus},
        {"sensor_set_xdr_config", 0, VM, kDaemonCommand, DataCommand<sensor_set_xdr_config>},
        {"am_get_sensor_activity", 0, NOVM, kDaemonCommand, SensorCommand<am_get_sensor_activity>},
        {"am_get_sensor_indicator", 0, NOVM, kDaemonCommand,
         SensorCommand<am_get_sensor_indicator>},
        {"sensor_handle_command", 0, NOVM, kDaemonCommand, SensorCommand<sensor_handle_command>},
        {"am_ipc_hang_test", 0, NOVM, kDaemonCommand, NoArgs<am_ipc_hang_test>},
        {"am_rts_schedule_check", 0, NOVM, kDaemonCommand, NoArgs<am_rts_schedule_check>},
        {"am_set_agent_activation", 0, VM, kDaemonCommand, SetAgentActivation},
        {"am_recommendation_scan", 30, VM, kDaemonCommand, RecommendationScan},
        {"ping", 0, NOVM, kBuiltin, Ping},
        {"subscribe", 0, NOVM, kBuiltin, Subscribe},
        {"journal", 0, NOVM, kBuiltin, JournalLines},
        {"quarantine_list", 0, NOVM, kBuiltin, QuarantineListCommand},
        /* Added last, so that the codes above stay as they were. */
        {"scan_path", 0, VM, kDaemonCommand, ScanPath},
    };
    int32_t next = 1;
    for (CommandSpec &s : t) {
        if (s.code != 0)
            continue;
        while (next == 18 || next == 30)
            next++;
        s.code = next++;
    }
    return t;
}

} // namespace

void MergePathScan(ZvaPluginAm::CAmVmConfig *config, const std::string &path) {
    using ZvaPluginAm::CAmAssignment;
    using ZvaPluginAm::CAmConfig;
    using ZvaPluginAm::CAmItemList;
    constexpr int32_t kManual = 1;
    /* The scan takes the VM's own manual-scan configuration (exclusions, actions, file
     * selection, limits) and only scans path in place of its folders; the defaults
     * stand in where the VM has none. */
    std::unique_ptr<CAmConfig> base;
    for (size_t i = 0; i < config->Assignments.Count() && !base; i++) {
        const CAmAssignment &a = *config->Assignments.At(i);
        if (a.Kind.Get() != kManual)
            continue;
        for (size_t k = 0; k < config->AmConfigs.Count(); k++)
            if (config->AmConfigs.At(k)->Id.Get() == a.AntiMalwareId.Get()) {
                base.reset(new CAmConfig(*config->AmConfigs.At(k)));
                break;
            }
    }
    /* The manual-scan assignment is the one thing replaced; the AM configuration and
     * folder list of an earlier scan of a path go unless something else still names
     * them. */
    KeepItems(config->Assignments, [](const CAmAssignment &a) { return a.Kind.Get() != kManual; });
    std::set<int32_t> named_am;
    for (size_t i = 0; i < config->Assignments.Count(); i++)
        named_am.insert(config->Assignments.At(i)->AntiMalwareId.Get());
    KeepItems(config->AmConfigs, [&](const CAmConfig &am) {
        return !IsPathScanItem(am) || named_am.count(am.Id.Get()) != 0;
    });
    std::set<int32_t> named_dirs;
    for (size_t i = 0; i < config->AmConfigs.Count(); i++) {
        named_dirs.insert(config->AmConfigs.At(i)->ScanDirListId.Get());
        named_dirs.insert(config->AmConfigs.At(i)->ExceptionDirListId.Get());
    }
    if (base)
        named_dirs.insert(base->ExceptionDirListId.Get());
    KeepItems(config->DirLists, [&](const CAmItemList &list) {
        return !IsPathScanItem(list) || named_dirs.count(list.Id.Get()) != 0;
    });

    int32_t dir_id = NextId(config->DirLists);
    CAmItemList &dirs = config->DirLists.Add();
    dirs.Id.Set(dir_id);
    dirs.Name.Set(wxString(kPathScanName));
    dirs.Items.Set(wxString::FromUTF8(path.data(), path.size()));

    int32_t am_id = NextId(config->AmConfigs);
    const bool stored = base != nullptr;
    CAmConfig *am = stored ? base.release() : new CAmConfig();
    if (!stored) {
        am->FileSelection.Set(1); /* all files */
        am->ActionMode.Set(2);    /* per malware type */
        for (ZvaCore::XMLAttribute<int32_t> *a :
             {&am->FirstAction, &am->ActionOther, &am->TypeAction0, &am->TypeAction1,
              &am->TypeAction2, &am->TypeAction3, &am->TypeAction4, &am->TypeAction5,
              &am->ActionGeneric})
            a->Set(3); /* quarantine */
        am->SecondAction.Set(2); /* delete, where the daemon keeps a second action */
    }
    am->Id.Set(am_id);
    am->Name.Set(wxString(kPathScanName));
    am->ScanDirListId.Set(dir_id);
    config->AmConfigs.Append(am);

    CAmAssignment &manual = config->Assignments.Add();
    manual.Kind.Set(kManual);
    manual.AntiMalwareId.Set(am_id);
}

std::vector<std::string> ActiveFeatures(const ZvaPluginAm::CZaVoziriZazuva &config) {
    std::vector<std::string> names;
    for (size_t i = 0; i < config.Features.Count(); i++) {
        const ZvaPluginAm::CAmFeature &f = *config.Features.At(i);
        if (f.State.Get() == 1)
            names.push_back(Utf8(f.Name.Get()));
    }
    return names;
}

const std::vector<CommandSpec> &CommandTable() {
    static const std::vector<CommandSpec> *table = new std::vector<CommandSpec>(BuildTable());
    return *table;
}

int RunDaemonCommand(const CommandSpec &spec, CommandContext &c, bool *ran) {
    /* Words said before this command (a replay on this thread, say) are not its own. */
    ExpectCommandRefusal();
    const int rc = spec.handler(c, ran);
    const std::string why = TakeCommandRefusal();
    if (*ran && rc != 0 && c.error.empty() && !why.empty())
        c.error = why;
    return rc;
}

const CommandSpec *FindCommand(const std::string &name) {
    static const std::unordered_map<std::string, const CommandSpec *> *index = [] {
        auto *m = new std::unordered_map<std::string, const CommandSpec *>();
        for (const CommandSpec &s : CommandTable())
            (*m)[s.name] = &s;
        return m;
    }();
    auto it = index->find(name);
    return it == index->end() ? nullptr : it->second;
}

} // namespace zvam

std::vector<std::string> zvam_testing::CommandNames() {
    std::vector<std::string> names;
    for (const zvam::CommandSpec &s : zvam::CommandTable())
        names.push_back(s.name);
    return names;
}

std::string zvam_testing::TakeCommandRefusal() { return zvam::TakeCommandRefusal(); }

int zvam_command_code(const char *name) {
    const zvam::CommandSpec *spec = name ? zvam::FindCommand(name) : nullptr;
    return spec ? spec->code : -1;
}
