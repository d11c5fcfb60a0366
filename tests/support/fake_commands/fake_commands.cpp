/* The fake command functions; see fake_commands.h. */
#include "fake_commands.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>

#include "zvam/zvam_commands.h"

namespace fake_commands {

namespace {

// All fake state, with every field read or written under mutex.
struct State {
    std::mutex mutex;
    // Every command call in order, including those whose code is nonzero.
    std::vector<FakeCall> calls;
    // Return code per command name. A name not set returns 0.
    std::map<std::string, int> rc;
    // Per-command callbacks, run inside the command after it is recorded.
    std::map<std::string, std::function<void()>> hooks;
    // Texts handed back by the reply commands. An unset name gives an empty text.
    std::map<std::string, std::string> replies;
    int changed = 0;
    std::vector<std::string> not_running_features;
    std::vector<std::string> not_running_modules;
    std::vector<std::string> unknown_features;
};

// The State is created on first use and never deleted, so calls made while other static objects
// are destroyed still find it.
State &S() {
    static State *state = new State();
    return *state;
}

// Reads at most 48 bytes, so the recorded id ends at the first NUL or after 48 characters. A null
// id records as empty.
std::string Vm(const char *vm) { return vm ? std::string(vm, strnlen(vm, 48)) : std::string(); }

// Copies exactly length bytes, embedded NULs included. Null data or a length of zero or less
// records as empty.
std::string Bytes(const void *data, int length) {
    return (data && length > 0) ? std::string(static_cast<const char *>(data), length)
                                : std::string();
}

// Takes the length from the buffer, so the bytes are kept whole even with embedded NULs.
std::string Utf8(const wxString &text) {
    wxScopedCharBuffer b = text.utf8_str();
    return std::string(b.data(), b.length());
}

/* Records the call, runs the hook, returns the code set. */
int Record(const char *name, const std::string &vm, const std::string &args) {
    // The hook is copied out under the lock and run after it is released. A hook may therefore
    // call SetRc, SetReply or Calls without locking the mutex a second time.
    std::function<void()> hook;
    int rc = 0;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        S().calls.push_back({name, vm, args});
        auto h = S().hooks.find(name);
        if (h != S().hooks.end())
            hook = h->second;
        auto r = S().rc.find(name);
        if (r != S().rc.end())
            rc = r->second;
    }
    if (hook)
        hook();
    return rc;
}

// An unset name gives an empty string, which the callers pass on as an empty reply.
std::string Reply(const char *name) {
    std::lock_guard<std::mutex> lock(S().mutex);
    auto r = S().replies.find(name);
    return r == S().replies.end() ? std::string() : r->second;
}

// The copy includes the terminator, so "ac" takes 3 bytes. The caller frees the result with free.
// A failed malloc returns null.
void *Copy(const std::string &text) {
    void *p = malloc(text.size() + 1);
    if (p)
        memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

} // namespace

// Clears every field, so each test can begin with no calls, codes, hooks or replies.
void Reset() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().calls.clear();
    S().rc.clear();
    S().hooks.clear();
    S().replies.clear();
    S().changed = 0;
    S().not_running_features.clear();
    S().not_running_modules.clear();
    S().unknown_features.clear();
}

// Returns a copy, so callers can walk it while commands keep recording on other threads.
std::vector<FakeCall> Calls() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().calls;
}

// Counts over a snapshot from Calls. A name never called gives 0.
size_t Count(const std::string &name) {
    size_t n = 0;
    for (const FakeCall &c : Calls())
        n += c.name == name;
    return n;
}

void SetRc(const std::string &name, int rc) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().rc[name] = rc;
}

void SetHook(const std::string &name, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().hooks[name] = hook;
}

void SetReply(const std::string &name, const std::string &text) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().replies[name] = text;
}

void SetChanged(int changed) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().changed = changed;
}

void SetNotRunning(const std::vector<std::string> &features, const std::vector<std::string> &modules) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().not_running_features = features;
    S().not_running_modules = modules;
}

void SetUnknownFeatures(const std::vector<std::string> &features) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().unknown_features = features;
}

} // namespace fake_commands

using fake_commands::Bytes;
using fake_commands::Record;
using fake_commands::Reply;
using fake_commands::Utf8;
using fake_commands::Vm;

// assign replaces what the lists held, and does not append.
void am_global_config_not_running(std::list<std::string> &features, std::list<std::string> &modules) {
    std::lock_guard<std::mutex> lock(fake_commands::S().mutex);
    features.assign(fake_commands::S().not_running_features.begin(),
                    fake_commands::S().not_running_features.end());
    modules.assign(fake_commands::S().not_running_modules.begin(),
                   fake_commands::S().not_running_modules.end());
}

void am_global_config_unknown_features(std::list<std::string> &features) {
    std::lock_guard<std::mutex> lock(fake_commands::S().mutex);
    features.assign(fake_commands::S().unknown_features.begin(),
                    fake_commands::S().unknown_features.end());
}

int am_set_global_config(ZvaPluginAm::CZaVoziriZazuva &config, int *changed, int conf_from_agent) {
    // The JSON is taken before the skip-list rewrite below, so the recorded args show the object
    // as passed in. conf_from_agent is not recorded here, unlike in am_set_vm_config.
    int rc = Record(__func__, "", config.ToJsonString());
    /* As the daemon does: an empty skip list becomes ":" in the object. */
    if (config.AttributeWasParsed(config.SkipODSFileSystemType) &&
        config.SkipODSFileSystemType.Get().empty())
        config.SkipODSFileSystemType.Set(":");
    // A null changed pointer is skipped.
    if (changed) {
        std::lock_guard<std::mutex> lock(fake_commands::S().mutex);
        *changed = fake_commands::S().changed;
    }
    (void)conf_from_agent;
    return rc;
}

int am_set_vm_config(ZvAm_VmId &vm, ZvaPluginAm::CAmVmConfig &config, int conf_from_agent) {
    // Args are the JSON, a bar, then the flag, for example "{...}|1".
    return Record(__func__, Vm(vm), config.ToJsonString() + "|" + std::to_string(conf_from_agent));
}

int am_scan_enqueue_manual(ZvAm_VmId &vm) { return Record(__func__, Vm(vm), ""); }
int am_scan_enqueue_scheduled(ZvAm_VmId &vm) { return Record(__func__, Vm(vm), ""); }
int im_scan_enqueue_baseline(ZvAm_VmId &vm) { return Record(__func__, Vm(vm), ""); }
int im_scan_enqueue_incremental(ZvAm_VmId &vm) { return Record(__func__, Vm(vm), ""); }
int am_scan_cancel(ZvAm_VmId &vm) { return Record(__func__, Vm(vm), ""); }

// The fixed values are set whatever the code, and each is marked not null so the caller reads it
// as present.
int am_scan_get_status(ZvAm_VmId &vm, ZvaPluginAm::CAmStatus &status) {
    int rc = Record(__func__, Vm(vm), "");
    status.AmScanState = 1;
    status.SetAttributeNull(status.AmScanState, false);
    status.AmScanKind = 1;
    status.SetAttributeNull(status.AmScanKind, false);
    return rc;
}

int am_scan_sync_manual(ZvAm_VmId &vm, wxString &request, wxString &reply) {
    int rc = Record(__func__, Vm(vm), Utf8(request));
    std::string r = Reply(__func__);
    // The reply is set even when the code is nonzero.
    reply = wxString::FromUTF8(r.data(), r.size());
    return rc;
}

int am_get_metrics(ZvaPluginAm::CMetricsEvent &metrics) {
    int rc = Record(__func__, "", "");
    metrics.UptimeSec.Set(5);
    return rc;
}

int am_get_rts_topn_dir_path(const char *path, int length) {
    return Record(__func__, "", Bytes(path, length));
}
int am_get_rts_topn_busy_process(const char *path, int length) {
    return Record(__func__, "", Bytes(path, length));
}
int am_get_rts_topn_scanned_files(const char *path, int length) {
    return Record(__func__, "", Bytes(path, length));
}

int am_quarantine_file_restore(ZvAm_VmId &vm, char *id) {
    return Record(__func__, Vm(vm), id ? id : "");
}
int am_vmotion_save(ZvAm_VmId &vm) { return Record(__func__, Vm(vm), ""); }
int am_vmotion_restore(ZvAm_VmId &vm) { return Record(__func__, Vm(vm), ""); }
int am_stop_vm(ZvAm_VmId &vm) { return Record(__func__, Vm(vm), ""); }
int am_delete_vm(ZvAm_VmId &vm) { return Record(__func__, Vm(vm), ""); }
int am_update_pattern() { return Record(__func__, "", ""); }
int am_update_engine() { return Record(__func__, "", ""); }
int am_set_self_protection(int value) { return Record(__func__, "", std::to_string(value)); }
int am_set_sapscan_ability(int value) { return Record(__func__, "", std::to_string(value)); }
int am_stop_process() { return Record(__func__, "", ""); }

int am_get_zvva_status(ZvaPluginAm::CZvvaStatus &status) {
    int rc = Record(__func__, "", "");
    status.Ready.Set(true);
    return rc;
}

int am_notify(ZvAm_VmId &vm, const char *text, int length) {
    return Record(__func__, Vm(vm), Bytes(text, length));
}

// out must not be null. A set reply is appended as the only notification. Otherwise "n2" and then
// "n1" go to the front, so an empty list becomes n1, n2, and a list holding x becomes n1, n2, x.
int zvam_get_notifications(const char *vm, std::list<std::string> *out) {
    int rc = Record(__func__, Vm(vm), "");
    std::string set = Reply(__func__);
    if (!set.empty()) {
        out->push_back(set);
        return rc;
    }
    out->push_front("n2");
    out->push_front("n1");
    return rc;
}

// The limit is ignored, and this answers exactly as zvam_get_notifications does.
int zvam_get_notifications_upto(const char *vm, size_t, std::list<std::string> *out) {
    return zvam_get_notifications(vm, out);
}

int ac_get_status(ZvAm_VmId &vm, void *request, int length, ac_status **status) {
    int rc = Record(__func__, Vm(vm), Bytes(request, length));
    // The caller must not free request after this call. The status handed back is a malloc copy of
    // "ac", which the caller frees.
    free(request); /* the event took it */
    *status = static_cast<ac_status *>(fake_commands::Copy("ac"));
    return rc;
}

int ac_check_running_process_status(ZvAm_VmId &vm, void *request, int length,
                                    ac_running_process_status **status) {
    int rc = Record(__func__, Vm(vm), Bytes(request, length));
    free(request);
    *status = static_cast<ac_running_process_status *>(fake_commands::Copy("proc"));
    return rc;
}

int ac_set_config(ZvAm_VmId &vm, void *data, int length) {
    return Record(__func__, Vm(vm), Bytes(data, length));
}
int ac_set_rulesets(ZvAm_VmId &vm, void *data, int length) {
    return Record(__func__, Vm(vm), Bytes(data, length));
}
int ac_build_inventory(ZvAm_VmId &vm, void *data, int length) {
    /* The daemon reads the fixed-size record whatever the length. */
    (void)length;
    // The record always takes ZVAM_AC_INVENTORY_REQUEST_SIZE bytes, so data must point to at least
    // that many.
    return Record(__func__, Vm(vm), Bytes(data, ZVAM_AC_INVENTORY_REQUEST_SIZE));
}
int ac_get_inventory(ZvAm_VmId &vm, void *request, int length, void **inventory) {
    int rc = Record(__func__, Vm(vm), Bytes(request, length));
    *inventory = fake_commands::Copy("inventory-text");
    return rc;
}
// The two bytes are followed by the terminator that Copy adds, and length reports only the two.
int ac_get_metrics(ZvAm_VmId &vm, void **metrics, int *length) {
    int rc = Record(__func__, Vm(vm), "");
    *metrics = fake_commands::Copy("\x01\x02");
    *length = 2;
    return rc;
}
// Unlike ac_get_status, the request stays with the caller here.
int im_get_status(ZvAm_VmId &vm, void *request, int length, im_status **status) {
    int rc = Record(__func__, Vm(vm), Bytes(request, length));
    *status = static_cast<im_status *>(fake_commands::Copy("im"));
    return rc;
}
int im_get_baseline(ZvAm_VmId &vm, void *request, int length, void **baseline) {
    int rc = Record(__func__, Vm(vm), Bytes(request, length));
    *baseline = fake_commands::Copy("baseline");
    return rc;
}
int im_scan_for_changes(ZvAm_VmId &vm, void *data, int length) {
    return Record(__func__, Vm(vm), Bytes(data, length));
}
int im_build_baseline(ZvAm_VmId &vm, void *data, int length) {
    return Record(__func__, Vm(vm), Bytes(data, length));
}
int im_set_ruleset(ZvAm_VmId &vm, void *data, int length) {
    return Record(__func__, Vm(vm), Bytes(data, length));
}
int im_migrate_baseline(ZvAm_VmId &vm, void *data, int length) {
    return Record(__func__, Vm(vm), Bytes(data, length));
}
int rtim_set_config(ZvAm_VmId &vm, void *data, int length) {
    return Record(__func__, Vm(vm), Bytes(data, length));
}
// json is overwritten with the set reply, or with an empty string when none is set.
int sap_get_status(std::string &json) {
    int rc = Record(__func__, "", "");
    json = Reply(__func__);
    return rc;
}
int sensor_set_xdr_config(ZvAm_VmId &vm, void *data, int length) {
    return Record(__func__, Vm(vm), Bytes(data, length));
}

namespace {
// Shared by the three sensor commands. Each passes its own name, so the call is recorded and the
// reply looked up under that name, always with an empty vm.
int SensorReply(const char *name, wxString &reply, void *request, int length) {
    int rc = Record(name, "", Bytes(request, length));
    std::string r = Reply(name);
    reply = wxString::FromUTF8(r.data(), r.size());
    return rc;
}
} // namespace

int am_get_sensor_activity(wxString &reply, void *request, int length) {
    return SensorReply(__func__, reply, request, length);
}
int am_get_sensor_indicator(wxString &reply, void *request, int length) {
    return SensorReply(__func__, reply, request, length);
}
int sensor_handle_command(wxString &reply, void *request, int length) {
    return SensorReply(__func__, reply, request, length);
}
int am_ipc_hang_test() { return Record(__func__, "", ""); }
int am_rts_schedule_check() { return Record(__func__, "", ""); }
int am_set_agent_activation(ZvAm_VmId &vm, int state) {
    return Record(__func__, Vm(vm), std::to_string(state));
}
int am_recommendation_scan(ZvAm_VmId &vm, int &timeout, wxString &request, wxString &reply) {
    // Args are the timeout, a bar, then the request, for example "30|{}" for timeout 30. The
    // timeout is not changed.
    int rc = Record(__func__, Vm(vm), std::to_string(timeout) + "|" + Utf8(request));
    std::string r = Reply(__func__);
    reply = wxString::FromUTF8(r.data(), r.size());
    return rc;
}
