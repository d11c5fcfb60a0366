/* The configuration commands: the agent's global configuration and the configuration of
 * one VM, converted, handed to every interested module and followed by a health check.
 * The global command also applies what only this module applies: a thread-pool mode
 * change (answered by a restart of the worker), the agent version and its file, the
 * pattern links, the module set of the active features, the SAP settings, the number
 * of full-scan workers and the file-system types that on-demand scans skip. A global
 * configuration after which scan control runs without an engine (cloud scan on without
 * its pattern, no local pattern) is answered with a failure that says why. */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "cmdh_commands.h"
#include "cmdh_convert.h"
#include "cmdh_internal.h"
#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kespcommon/agent_version.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kespcommon/module_mgr.h"
#include "zvam/zvam_commands.h"

pthread_mutex_t cmd_handler_config_mutex = PTHREAD_MUTEX_INITIALIZER;
int32_t last_quilm_enabled = -1;

namespace {

constexpr uint32_t kSource = KESP_EVENT_MGMT;

/* Sends a side notification synchronously; what fails is logged with name and the
 * command goes on. The payload's size travels with it: receivers read no record whose
 * size is not stated. */
void notify(const char *name, uint32_t target, uint32_t type, void *payload, uint64_t size,
            bool payload_made, kesp_free_func payload_free, bool log_missing_event)
{
    kesp_event *event = cmdh_new_event(target, type, nullptr, 0, nullptr, kSource);
    if (event == nullptr) {
        if (log_missing_event)
            KESP_LOG(KESP_LOG_CRIT, "cmd_handler - kesp_event_alloc() fail.");
        if (payload_free != nullptr && payload != nullptr)
            payload_free(payload);
        else
            free(payload);
        return;
    }
    if (!payload_made) {
        KESP_LOG(KESP_LOG_CRIT, "cmd_handler - %s() failed: %d", name, -ENOMEM);
        kesp_event_release(event);
        return;
    }
    event->payload = payload;
    event->payload_size = payload != nullptr ? size : 0;
    event->payload_free = payload_free;
    int rc = send_kesp_event_sync(event);
    if (rc != 0)
        KESP_LOG(KESP_LOG_CRIT, "cmd_handler - %s() failed: %d", name, rc);
    kesp_event_release(event);
}

void notify_sap_config(const kesp_global_config *g)
{
    KESP_LOG(KESP_LOG_INFO, "[CMD] SAP_ON:%d expiry:%jd", static_cast<int>(g->sap_on),
             static_cast<intmax_t>(g->sap_expiry));
    int64_t *expiry = static_cast<int64_t *>(malloc(sizeof(int64_t)));
    if (expiry != nullptr)
        *expiry = g->sap_on != 0 ? g->sap_expiry : 0;
    notify("notify_sap_config", KESP_EVENT_SAP, KESP_EVENT_SAP_SET_GLOBAL_CONFIG, expiry,
           sizeof(int64_t), expiry != nullptr, nullptr, true);
}

void notify_num_workers(const kesp_global_config *g)
{
    if (g->num_worker == 0) {
        KESP_LOG(KESP_LOG_INFO, "cmd_handler - %s() num_worker is zero. SKIP!", "notify_num_workers");
        return;
    }
    int32_t *number = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (number != nullptr)
        *number = g->num_worker;
    notify("notify_num_workers", KESP_EVENT_MANUALSCAN, KESP_EVENT_MANUALSCAN_SET_WORKER, number,
           sizeof(int32_t), number != nullptr, nullptr, false);
}

/* Hands the record over to the dispatcher; it is freed with the event (at once when no
 * event can be had). */
void notify_and_free_global_config(kesp_global_config *g)
{
    kesp_event *event = cmdh_new_event(KESP_EVENT_DISPATCHER, KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, g,
                                       sizeof(*g), kesp_event_free_global_config, kSource);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "cmd_handler - kesp_event_alloc() fail.");
        kesp_event_free_global_config(g);
        return;
    }
    int rc = send_kesp_event_sync(event);
    if (rc != 0)
        KESP_LOG(KESP_LOG_CRIT, "cmd_handler - %s() failed: %d", "notify_and_free_global_config", rc);
    kesp_event_release(event);
}

void notify_skip_ODS_file_system(ZvaPluginAm::CZaVoziriZazuva &config)
{
    char *text = nullptr;
    bool made = true;
    if (!config.SkipODSFileSystemType.WasParsed()) {
        KESP_LOG(KESP_LOG_DEBUG, "No SkipODSFileSystemType attribute");
    } else {
        std::string value;
        if (!cmdh_agent_text(config.SkipODSFileSystemType.Get(), &value))
            value.clear();
        if (config.SkipODSFileSystemType.Get().empty())
            config.SkipODSFileSystemType.Set(wxString(":"));
        if (!value.empty() && value[0] == ':')
            value.clear();
        KESP_LOG(KESP_LOG_DEBUG, "SkipODSFileSystemType is '%s'", value.c_str());
        text = strdup(value.c_str());
        made = text != nullptr;
    }
    notify("notify_skip_ODS_file_system", KESP_EVENT_RTSCAN, KESP_EVENT_RTSCAN_SKIP_FILE_SYSTEM, text,
           text != nullptr ? strlen(text) + 1 : 0, made, nullptr, true);
}

/* Asks the running scan control for the list of its patterns (an engine answers it, the
 * result comes with its own free function). Null when scan control does not run or no
 * event could be made; the caller releases the event. */
kesp_event *ask_patterns()
{
    if (!ModuleMgr::GetInstance()->IsModuleStarted(KESP_EVENT_SCANENGINE))
        return nullptr;
    kesp_event *event = cmdh_new_event(KESP_EVENT_SCANENGINE, KESP_EVENT_SCANENGINE_GET_PATTERNS_VER,
                                       nullptr, 0, nullptr, kSource);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "cmd_handler - kesp_event_alloc() fail.");
        return nullptr;
    }
    send_kesp_event_sync(event);
    return event;
}

bool local_pattern_linked();

/* Looks at scan control this many times when each look finds it reloaded meanwhile. */
constexpr int kEngineLooks = 3;

/* What scan control says of its engine. */
enum class EngineState {
    kReady,     /* an engine answers, or nothing is known against one */
    kDown,      /* the load that runs, given the configuration, has no engine */
    kReloading, /* no engine answers while scan control is (to be) reloaded */
};

/* Whether scan control, when it runs, has an engine to scan with: only then does it
 * answer the list of its patterns. Without scan control nothing scans, so nothing is
 * refused; nor while its stop has begun (an engine update reloads it), since the load
 * that answers next is not known yet. A load that did not answer says the engine is
 * down only when it is the one that still runs: one stopped or replaced between the
 * look and the question (a reload) answers nothing of the engine that runs now, which
 * is asked in its turn. Nor is it a failed start while an engine update's reload is
 * queued or runs, or (given: the turn of the load a global configuration was handed
 * to) when the load that runs came after the configuration: a new load has no engine
 * until the configurations are given to it again, which the reload asks for. */
EngineState scan_engine_state(const uint64_t *given)
{
    ModuleMgr *modules = ModuleMgr::GetInstance();
    for (int look = 0; look < kEngineLooks; look++) {
        uint64_t asked = 0;
        if (!modules->ModuleRuns(KESP_EVENT_SCANENGINE, &asked))
            return EngineState::kReady;
        kesp_event *event = ask_patterns();
        const bool ready = event != nullptr && event->result != nullptr;
        if (event != nullptr)
            kesp_event_release(event);
        if (ready)
            return EngineState::kReady;
        uint64_t now = 0;
        if (!modules->ModuleRuns(KESP_EVENT_SCANENGINE, &now) || now != asked)
            continue;
        if (modules->ReloadPending(KESP_EVENT_SCANENGINE) || (given != nullptr && *given != asked))
            return EngineState::kReloading;
        return EngineState::kDown;
    }
    /* Reloaded at every look: nothing is known against the engine. */
    return EngineState::kReady;
}

/* The words for scan control without an engine while it is reloaded. */
const char kEngineReloadingWhy[] =
    "the scan engine is being reloaded (an engine update): it scans again once it has loaded "
    "and been given the configurations";

/* The words for the engine's state; empty when ready. */
std::string engine_down_why(EngineState state)
{
    if (state == EngineState::kReady)
        return std::string();
    if (state == EngineState::kReloading)
        return kEngineReloadingWhy;
    std::string why = "the scan engine is not running: ";
    if (last_quilm_enabled > 0)
        why += "cloud scan is on but the scan engine did not start (is its pattern missing?)";
    else if (!local_pattern_linked())
        why += "pattern not found (no pattern file 'qrd$kfm.NNN' in the pattern folder "
               "/var/opt/zv_agent/patterns/)";
    else
        why += "it did not start (the daemon's log says why)";
    return why;
}

/* Whether the engine that scan control scans with was built for cloud scan: only such an
 * engine loads the cloud pattern ("Brisklane Agent Pattern" in its list of patterns).
 * Cloud scan turned on while an engine runs replaces that engine; without the cloud
 * pattern the new one does not start and the running one stays, scanning with the local
 * pattern. True when there is nothing to say (scan control not running, no answer). */
bool cloud_engine_running()
{
    kesp_event *event = ask_patterns();
    if (event == nullptr)
        return true;
    /* Only a list of patterns is read as one (it comes with its own free function). */
    bool cloud = event->result == nullptr || event->result_free != kesp_event_free_patterns_version;
    for (const kesp_patterns_version *p = static_cast<const kesp_patterns_version *>(event->result);
         p != nullptr && !cloud; p = p->next)
        cloud = strncmp(p->name, "Brisklane Agent Pattern", sizeof(p->name)) == 0;
    kesp_event_release(event);
    return cloud;
}

/* Whether the working folder, where the pattern files are linked, holds a local pattern
 * of the engine ("qrd$kfm." and three digits). */
bool local_pattern_linked()
{
    static const char kLocalPattern[] = "qrd$kfm.";
    const size_t prefix = sizeof(kLocalPattern) - 1;
    DIR *dir = opendir(".");
    if (dir == nullptr)
        return true; /* nothing to say about it */
    bool found = false;
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (strncmp(name, kLocalPattern, prefix) == 0 && strlen(name) == prefix + 3 &&
            isdigit(static_cast<unsigned char>(name[prefix])) &&
            isdigit(static_cast<unsigned char>(name[prefix + 1])) &&
            isdigit(static_cast<unsigned char>(name[prefix + 2]))) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

/* The restart of the worker for a new thread-pool mode. */
int change_thread_pool_mode(int32_t requested)
{
    KESP_LOG(KESP_LOG_CRIT, "cmd_handler - Thread pool mode changed from %u to %u",
             static_cast<unsigned>(kesp_thread_pool_mode), static_cast<unsigned>(requested));
    kesp_event *event = cmdh_new_event(KESP_EVENT_MAIN, KESP_EVENT_MAIN_CHANGE_THREAD_POOL_MODE,
                                       nullptr, 0, nullptr, kSource);
    if (event == nullptr) {
        /* Nothing was applied: the agent side must send the configuration again. */
        KESP_LOG(KESP_LOG_ERR, "cmd_handler - create event for thread pool mode change failed");
        return -1;
    }
    int rc = send_kesp_event_async(event);
    if (rc != 0)
        KESP_LOG(KESP_LOG_ERR, "cmd_handler - create event for thread pool mode change failed");
    else
        KESP_LOG(KESP_LOG_CRIT, "cmd_handler - send event for thread pool mode change successfully");
    kesp_event_release(event);
    /* The worker ends for its restart: known to the module manager at once, like a stop
     * (a configuration waiting for its lock gives up, queued reloads are not run). */
    if (rc == 0)
        ModuleMgr::GetInstance()->AskStop();
    return rc != 0 ? -1 : 0;
}

} // namespace

std::string cmdh_scan_engine_down_why()
{
    return engine_down_why(scan_engine_state(nullptr));
}

std::string cmdh_scan_control_waits_why()
{
    ModuleMgr *modules = ModuleMgr::GetInstance();
    if (modules->IsModuleStarted(KESP_EVENT_SCANENGINE) ||
        !modules->LoadWaitsForCalls(KESP_EVENT_SCANENGINE))
        return std::string();
    return std::string("scan control is being reloaded: ") + ModuleMgr::LoadWaitsWhy;
}

std::string cmdh_scan_refused_why()
{
    std::string why = cmdh_scan_control_waits_why();
    return why.empty() ? cmdh_scan_engine_down_why() : why;
}

int cmdh_update_version_file(const char *path, const char *version)
{
    if (path == nullptr || version == nullptr)
        return 0;
    char current[CMDH_VERSION_COMPARE + 1];
    memset(current, 0, sizeof(current));
    int fd = kesp_file_open(path, O_RDONLY, 0);
    if (fd >= 0) {
        ssize_t got = read(fd, current, CMDH_VERSION_COMPARE);
        close(fd);
        if (got >= 0 && strncmp(current, version, CMDH_VERSION_COMPARE) == 0)
            return 0;
    }
    fd = kesp_file_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        KESP_LOG(KESP_LOG_WARNING, "cmd_handler - cannot write the agent version file %s: %s", path,
                 kesp_file_strerror(errno));
        return 1;
    }
    size_t length = strlen(version) + 1;
    const char *at = version;
    while (length > 0) {
        ssize_t put = write(fd, at, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            KESP_LOG(KESP_LOG_WARNING, "cmd_handler - write of the agent version file %s failed: %s",
                     path, put < 0 ? strerror(errno) : "no progress");
            break;
        }
        at += put;
        length -= static_cast<size_t>(put);
    }
    if (close(fd) != 0)
        KESP_LOG(KESP_LOG_WARNING, "cmd_handler - close of the agent version file %s failed: %s", path,
                 strerror(errno));
    return 1;
}

namespace {

/* What the last global configuration of this thread left not running (its reply). */
thread_local std::list<std::string> t_features_not_running;
thread_local std::list<std::string> t_modules_not_running;
thread_local std::list<std::string> t_features_unknown;

/* Whether the feature mapping gives the feature a module of its own: a name it lacks
 * (names are matched as written) starts nothing. CORE and TEST are active whatever the
 * configuration says. */
bool feature_known(const std::string &feature)
{
    if (feature == FeatureMgr::CoreFeature || feature == FeatureMgr::TestFeature)
        return true;
    std::vector<std::string> none, one{feature};
    std::vector<uint32_t> always, ids;
    FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(none, always);
    FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(one, ids);
    return ids != always;
}

void NoteNotRunning(const std::vector<std::string> &features,
                    const std::vector<KESPModuleNotStarted> &not_started)
{
    t_features_not_running.clear();
    t_modules_not_running.clear();
    t_features_unknown.clear();
    for (const std::string &feature : features) {
        if (feature_known(feature))
            continue;
        t_features_unknown.push_back(feature);
        KESP_LOG(KESP_LOG_ERR, "cmd_handler - %s(): feature %s is turned on, but the feature "
                               "mapping has no module for it",
                 "am_set_global_config", feature.c_str());
    }
    for (const KESPModuleNotStarted &m : not_started) {
        const char *slash = strrchr(m.path.c_str(), '/');
        const std::string library = slash != nullptr ? slash + 1 : m.path;
        t_modules_not_running.push_back(library + ": " + m.why);
        KESP_LOG(KESP_LOG_ERR, "cmd_handler - %s(): module %s does not run: %s",
                 "am_set_global_config", m.path.c_str(), m.why.c_str());
    }
    for (const std::string &feature : features) {
        std::vector<std::string> one{feature};
        std::vector<uint32_t> ids;
        FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(one, ids);
        for (const KESPModuleNotStarted &m : not_started) {
            if (std::find(ids.begin(), ids.end(), m.module_id) != ids.end()) {
                t_features_not_running.push_back(feature);
                break;
            }
        }
    }
}

/* A global configuration that comes while the daemon stops: refused, with the words
 * the channel answers. */
int refuse_while_stopping()
{
    KESP_LOG(KESP_LOG_WARNING, "cmd_handler - %s() refused: the daemon is stopping",
             "am_set_global_config");
    zvam_command_refused("the daemon is stopping");
    return -1;
}

} // namespace

void am_global_config_not_running(std::list<std::string> &features, std::list<std::string> &modules)
{
    features = t_features_not_running;
    modules = t_modules_not_running;
}

void am_global_config_unknown_features(std::list<std::string> &features)
{
    features = t_features_unknown;
}

int am_set_global_config(ZvaPluginAm::CZaVoziriZazuva &config, int *changed, int conf_from_agent)
{
    t_features_not_running.clear();
    t_modules_not_running.clear();
    t_features_unknown.clear();
    if (!should_execute_ipc_command(__func__)) {
        /* The gate closes only when the daemon stops. */
        zvam_command_refused("the daemon is stopping");
        return -1;
    }
    if (ModuleMgr::GetInstance()->Stopping())
        return refuse_while_stopping();
    int lists_changed = 0;
    kesp_global_config *g = convert_global_config(config, conf_from_agent, lists_changed);
    if (g == nullptr)
        return -1;

    if (kesp_thread_pool_mode_changed(g->thread_pool_mode)) {
        int32_t requested = g->thread_pool_mode;
        kesp_event_free_global_config(g);
        return change_thread_pool_mode(requested);
    }

    pthread_mutex_lock(&cmd_handler_config_mutex);
    AgentVersion *version = AgentVersion::GetInstance();
    version->SetAgentVersion(g->agent_version);

    const int32_t quilm = static_cast<int32_t>(g->quilm_enable);
    if (changed != nullptr && quilm != -1) {
        std::string text;
        version->GetAgentFullVersionString(text);
        std::string path = KESPPrefix::GetInstance()->GetAgentVersionFilePath();
        int file_changed = cmdh_update_version_file(path.c_str(), text.c_str());
        if (file_changed != 0 || quilm != last_quilm_enabled)
            *changed = 1;
    }
    last_quilm_enabled = quilm;

    if (lists_changed == 1)
        am_update_pattern();

    std::vector<std::string> features;
    get_active_features(config.Features, features);
    std::vector<KESPModuleNotStarted> not_started;
    ModuleMgr::GetInstance()->ReactToActiveFeatures(features, &not_started);
    if (ModuleMgr::GetInstance()->Stopping()) {
        /* The stop began meanwhile: the modules are not loaded, and nothing else is
         * sent to them or to the services the stop ends. */
        kesp_event_free_global_config(g);
        pthread_mutex_unlock(&cmd_handler_config_mutex);
        return refuse_while_stopping();
    }
    NoteNotRunning(features, not_started);

    notify_sap_config(g);
    notify_num_workers(g);
    /* The load of scan control the configuration is handed to: only its answer says
     * whether the engine starts with it. */
    uint64_t given = 0;
    (void)ModuleMgr::GetInstance()->ModuleRuns(KESP_EVENT_SCANENGINE, &given);
    notify_and_free_global_config(g);
    notify_skip_ODS_file_system(config);
    /* Scan control left without an engine (cloud scan on without its pattern, no local
     * pattern): every scan is refused from now on, which the agent side must hear. While
     * an engine update reloads it, its new load is given this configuration again once
     * it has loaded (the reload asks for the configurations): not a failure. */
    const EngineState engine = scan_engine_state(&given);
    if (engine == EngineState::kReloading)
        KESP_LOG(KESP_LOG_NOTICE, "cmd_handler - %s(): %s; the configuration is taken",
                 "am_set_global_config", kEngineReloadingWhy);
    std::string down = engine == EngineState::kReloading ? std::string() : engine_down_why(engine);
    /* Cloud scan on while the engine that runs is not the cloud one (its start failed, the
     * former engine kept): scans go on with the local pattern, which the agent side must
     * hear as well. */
    const bool cloud_missing = down.empty() && quilm > 0 && !cloud_engine_running();
    if (cloud_missing)
        down = "cloud scan is not running: the scan engine could not be started for it (is its "
               "pattern 'quilm$oth.NNN' missing?); the running engine stays and scans with the "
               "local pattern, and the rest of the configuration is taken";
    pthread_mutex_unlock(&cmd_handler_config_mutex);
    if (!down.empty() && ModuleMgr::GetInstance()->Stopping())
        return refuse_while_stopping(); /* the engine is down because the daemon stops */

    DoHealthCheck();
    if (!down.empty()) {
        /* Applied all the same: the channel keeps it as the configuration in force. */
        zvam_config_in_force();
        zvam_command_refused(down.c_str());
        if (cloud_missing)
            KESP_LOG(KESP_LOG_CRIT, "cmd_handler - %s(): %s", "am_set_global_config", down.c_str());
        else if (quilm > 0)
            KESP_LOG(KESP_LOG_CRIT,
                     "cmd_handler - %s(): cloud scan is on but the scan engine did not start (is "
                     "its pattern missing?): scans are refused",
                     "am_set_global_config");
        else
            KESP_LOG(KESP_LOG_CRIT, "cmd_handler - %s(): %s: scans are refused",
                     "am_set_global_config", down.c_str());
        return -1;
    }
    KESP_LOG(KESP_LOG_CRIT, "cmd_handler - %s()", "am_set_global_config");
    return 0;
}

void cmdh_fill_sap_vm_config(const ZvaPluginAm::CAmVmConfig &config, const char *rule_text,
                             cmdh_sap_vm_config *out)
{
    memset(out, 0, sizeof(*out));
    uint32_t bits = 0;
    bits |= static_cast<uint32_t>(config.HashCalcEnabled.Get() & 1u) << 31;
    bits |= static_cast<uint32_t>(config.HashMd5Wanted.Get() & 1u) << 30;
    bits |= static_cast<uint32_t>(config.HashSha1Wanted.Get() & 1u) << 29;
    bits |= static_cast<uint32_t>(config.HashSha256Wanted.Get() & 1u) << 28;
    out->hash_bits = bits;
    out->max_hash_file_size_mb = config.MaxHashFileSizeMB.Get();
    out->brenic_rule_exclusion_enabled = config.BrenicRuleExclusionEnabled.Get() != 0 ? 1 : 0;
    out->brenic_rule_exclusion = rule_text;
}

int am_set_vm_config(ZvAm_VmId &vm, ZvaPluginAm::CAmVmConfig &config, int conf_from_agent)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    char id[KESP_VM_ID_SIZE];
    if (!cmdh_vm_id_accept(__func__, vm, id))
        return -1;
    kesp_log_set_uuid(id);
    kesp_vm_config *v = convert_vm_config(id, config, conf_from_agent);
    if (v == nullptr) {
        /* Nothing applied: the agent side hears which part of it is refused. */
        const std::string fault = cmdh_vm_config_fault(config);
        if (!fault.empty()) {
            KESP_LOG(KESP_LOG_ERR, "cmd_handler - %s('%s') refused: %s", "am_set_vm_config", id,
                     fault.c_str());
            zvam_command_refused(fault.c_str());
        }
        return -1;
    }

    pthread_mutex_lock(&cmd_handler_config_mutex);

    /* The rule text lives for the synchronous send only. */
    std::string rule_text;
    if (!cmdh_agent_text(config.BrenicRuleExclusion.Get(), &rule_text))
        rule_text.clear();
    cmdh_sap_vm_config *sap = static_cast<cmdh_sap_vm_config *>(malloc(sizeof(cmdh_sap_vm_config)));
    if (sap == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "cmd_handler - %s() No enough memory", "notify_sap_config");
    } else {
        kesp_event *event = cmdh_new_event(KESP_EVENT_SAP, KESP_EVENT_SAP_SET_VM_CONFIG, nullptr, 0,
                                           nullptr, kSource);
        if (event == nullptr) {
            KESP_LOG(KESP_LOG_CRIT, "cmd_handler - %s() kesp_event_alloc() failed", "notify_sap_config");
            free(sap);
        } else {
            cmdh_fill_sap_vm_config(config, rule_text.c_str(), sap);
            event->payload = sap;
            event->payload_size = sizeof(*sap);
            int rc = send_kesp_event_sync(event);
            if (rc != 0)
                KESP_LOG(KESP_LOG_CRIT, "cmd_handler - %s() failed: %d", "notify_sap_config", rc);
            kesp_event_release(event);
        }
    }

    kesp_event *event = cmdh_new_event(KESP_EVENT_DISPATCHER, KESP_EVENT_DISPATCHER_VM_CONFIG, v,
                                       sizeof(*v), kesp_event_free_vm_config, kSource);
    if (event == nullptr) {
        kesp_event_free_vm_config(v);
        pthread_mutex_unlock(&cmd_handler_config_mutex);
        return -1;
    }
    int rc = send_kesp_event_sync(event);
    kesp_event_release(event);
    pthread_mutex_unlock(&cmd_handler_config_mutex);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_CRIT, "cmd_handler - %s() failed: %d", "notify_vm_config", rc);
        /* Scan control takes no VM configuration while it has no engine: say why. */
        const std::string down = cmdh_scan_engine_down_why();
        if (!down.empty()) {
            KESP_LOG(KESP_LOG_ERR, "cmd_handler - %s('%s') refused: %s", "am_set_vm_config", id,
                     down.c_str());
            zvam_command_refused(down.c_str());
        }
        return -1;
    }
    DoHealthCheck();
    /* Taken, but nothing scans with it while scan control has no engine: the agent side
     * hears why, and the channel keeps it for the replay after the engine loads. */
    const std::string down = cmdh_scan_engine_down_why();
    if (!down.empty()) {
        KESP_LOG(KESP_LOG_ERR, "cmd_handler - %s('%s') stored, not in use: %s", "am_set_vm_config",
                 id, down.c_str());
        zvam_config_in_force();
        zvam_command_refused(
            (down + "; the configuration is kept and applied when the engine starts").c_str());
        return -1;
    }
    KESP_LOG(KESP_LOG_INFO, "cmd_handler - %s('%s')", "am_set_vm_config", id);
    return 0;
}
