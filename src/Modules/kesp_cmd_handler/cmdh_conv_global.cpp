/* Global configuration: the agent's CZaVoziriZazuva becomes a kesp_global_config.
 * On the way the conversion applies what takes effect at once in this process (the
 * scan-cache sizes, the IPC command time-out, the CPU usage label) and writes the two
 * suspicious-object list files. Only the first steps (payload, global server, server
 * list) can fail the conversion; everything after them is applied whenever a payload
 * is produced.
 *
 * One global conversion runs at a time: the list files have fixed names, and two
 * conversions must not interleave their temporary files. Proxy passwords travel only
 * inside the payload and are never logged. */
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "cmdh_convert.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/scancache.h"

namespace {

using ZvaPluginAm::CAmProxy;
using ZvaPluginAm::CZaVoziriZazuva;

// Allocated on first call and never deleted, so no exit-time destructor runs on it. Each
// convert_global_config holds it from start to return, which also covers the process-wide settings
// written on the way.
std::mutex &ConversionLock()
{
    static std::mutex *lock = new std::mutex;
    return *lock;
}

/* A copy of a convertible text, null otherwise (or when out of memory). */
char *Dup(const wxString &text)
{
    std::string utf8;
    if (!cmdh_agent_text(text, &utf8))
        return nullptr;
    return strdup(utf8.c_str());
}

/* A copy of the text, an empty one when it cannot be converted. */
char *DupOrEmpty(const wxString &text)
{
    std::string utf8;
    if (!cmdh_agent_text(text, &utf8))
        utf8.clear();
    return strdup(utf8.c_str());
}

// True only when the user text converts and is not empty. It alone decides whether authentication
// is switched on: with an empty user the password is not copied either.
bool UserGiven(const CAmProxy &proxy)
{
    std::string user;
    return cmdh_agent_text(proxy.User.Get(), &user) && !user.empty();
}

CAmProxy *FindProxy(int32_t id, const CZaVoziriZazuva &config)
{
    return dynamic_cast<CAmProxy *>(find_idobject(id, config.Proxies));
}

// Id 0 means no proxy and leaves the payload's proxy fields as allocated. An id that names no
// proxy is logged and the proxy stays off. The address is copied with DupOrEmpty, so it holds ""
// rather than null when it does not convert; user and password are copied with Dup and are null
// when they do not convert.
void SetQuilmProxy(kesp_global_config *g, const CZaVoziriZazuva &config)
{
    int32_t id = config.QuilmProxyId.Get();
    if (id == 0)
        return;
    CAmProxy *proxy = FindProxy(id, config);
    if (proxy == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "ERROR %s() invalid proxy setting", "convert_global_config");
        return;
    }
    g->proxy_enable = 1;
    g->proxy_port = proxy->Port.Get();
    g->proxy_addr = DupOrEmpty(proxy->Address.Get());
    if (UserGiven(*proxy)) {
        g->proxy_auth_enable = 1;
        g->proxy_auth_user = Dup(proxy->User.Get());
        g->proxy_auth_pass = Dup(proxy->Password.Get());
    }
}

/* The manager's or the reputation service's proxy; false when the id names nothing. */
bool SetProxy(kesp_proxy_config *target, int32_t id, const CZaVoziriZazuva &config)
{
    if (id == 0)
        return true;
    CAmProxy *proxy = FindProxy(id, config);
    if (proxy == nullptr)
        return false;
    target->enable = 1;
    target->type = proxy->ProxyType.Get();
    target->port = proxy->Port.Get();
    target->addr = Dup(proxy->Address.Get());
    if (UserGiven(*proxy)) {
        target->auth_enable = 1;
        target->user = Dup(proxy->User.Get());
        target->pass = Dup(proxy->Password.Get());
    }
    return true;
}

// lists_changed is passed by reference to both writers. The two entry vectors are freed on every
// path, whether or not convert_quorel_list_config succeeded.
void WriteQuorelLists(const CZaVoziriZazuva &config, int &lists_changed)
{
    std::vector<quorel_config *> cdf, udf;
    if (convert_quorel_list_config(config.SuspiciousObjects, cdf, udf)) {
        /* Each result is logged by the writer; the configuration goes on either way. */
        (void)write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, cdf, lists_changed);
        (void)write_quorel_list_data(QUOREL_UDF_TMP, QUOREL_UDF_DAT, udf, lists_changed);
    }
    quorel_free_entries(cdf);
    quorel_free_entries(udf);
}

// "EL" gives level 3, "L" level 2, any other convertible text (including "") level 1. An
// unconvertible label leaves cpu_usage_label unset but still sets the process-wide label to "UL".
// convert_am_config reads that label later, so a VM conversion sees the label of the latest global
// conversion.
void SetCpuLabel(kesp_global_config *g, const CZaVoziriZazuva &config)
{
    std::string label;
    if (cmdh_agent_text(config.CpuUsageLabel.Get(), &label)) {
        g->cpu_usage_label = strdup(label.c_str());
        g->cpu_usage_level = label == "EL" ? 3 : label == "L" ? 2 : 1;
    } else {
        label = "UL";
        g->cpu_usage_level = 1;
    }
    cmdh_cpu_label_set(label.c_str());
    KESP_LOG(KESP_LOG_DEBUG, "copy global cpu usage to cpuLabel = %s  ", label.c_str());
}

}  // namespace

// Appends the names of features whose State is 1 and whose name converts. Names are not cleared
// first. The function always returns true.
bool get_active_features(const ZvaCore::XMLObjectList &features, std::vector<std::string> &names)
{
    for (ZvaCore::XMLObject *object : features.Children()) {
        auto *feature = dynamic_cast<const ZvaPluginAm::CAmFeature *>(object);
        std::string name;
        if (feature != nullptr && feature->State.Get() == 1 && cmdh_agent_text(feature->Name.Get(), &name))
            names.push_back(name);
    }
    return true;
}

// On a failure in the first steps, everything allocated so far is freed with
// kesp_event_free_global_config and null is returned. Otherwise the caller receives the payload.
// The lock is held until return, so the scan-cache sizes, time-out and label written on the way
// come from one configuration.
kesp_global_config *convert_global_config(const CZaVoziriZazuva &config, int conf_from_agent,
                                          int &lists_changed)
{
    std::lock_guard<std::mutex> guard(ConversionLock());

    /* 1 */
    kesp_global_config *g = kesp_event_new_global_config(0);
    if (g == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "kesp_event_new_global_config() failed");
        return nullptr;
    }
    /* 2 */
    g->conf_from_agent = conf_from_agent;
    // Fields filled with DupOrEmpty hold "" when the agent text does not convert; fields filled
    // with Dup are null then.
    g->option_flag_5 = config.OptionFlag5.Get();
    g->option_text_5 = DupOrEmpty(config.OptionText5.Get());
    g->manager_guid = DupOrEmpty(config.ManagerGuid.Get());
    g->user_agent_id = Dup(config.UserAgentId.Get());
    g->option_text_3 = Dup(config.OptionText3.Get());
    g->agent_version = Dup(config.AgentVersion.Get());
    g->host_guid = Dup(config.HostGuid.Get());
    g->option_text_1 = Dup(config.OptionText1.Get());
    g->option_value_1 = config.OptionValue1.Get();
    g->tenant_id = Dup(config.TenantId.Get());
    g->option_text_2 = Dup(config.OptionText2.Get());
    g->option_value_2 = config.OptionValue2.Get();
    g->clp_id = Dup(config.ClpId.Get());

    /* 3 */
    g->global_server_enable = config.GlobalServerEnable.Get();
    // The global server is copied only when it is enabled and its text converts and is not empty.
    // A failed strdup fails the whole conversion; an empty text just leaves the field unset.
    g->quilm_enable = config.QuilmEnable.Get();
    std::string text;
    if (g->global_server_enable && cmdh_agent_text(config.QuilmGlobalServer.Get(), &text) && !text.empty()) {
        g->quilm_global_server = strdup(text.c_str());
        if (g->quilm_global_server == nullptr) {
            KESP_LOG(KESP_LOG_CRIT, "strdup() quilm_global_server failed");
            kesp_event_free_global_config(g);
            return nullptr;
        }
    }
    /* 4 */
    if (cmdh_agent_text(config.QuilmServers.Get(), &text)) {
        int rc = parse_quilm_servers(g, text.c_str());
        if (rc != 0) {
            KESP_LOG(KESP_LOG_CRIT, "convert_quilm_servers() failed: %d", rc);
            kesp_event_free_global_config(g);
            return nullptr;
        }
    } else if (g->global_server_enable != 1) {
        KESP_LOG(KESP_LOG_CRIT, "invalid global_config: no brisklane servers");
        kesp_event_free_global_config(g);
        return nullptr;
    }
    /* 5 */
    SetQuilmProxy(g, config);
    /* 6 */
    g->max_quarantined_space_mb = static_cast<int32_t>(config.MaxQuarantinedSpaceMB.Get());
    g->max_guest_quarantined_space_mb = static_cast<int32_t>(config.MaxGuestQuarantinedSpaceMB.Get());
    g->max_quarantined_file_size_b = static_cast<int32_t>(config.MaxQuarantinedFileSizeB.Get());
    g->max_file_scan_size_mb = config.MaxFileScanSizeMB.Get();
    g->ods_multi_thread_enabled = config.OdsMultiThreadEnabled.Get() ? 1 : 0;
    g->event_thread_scan_count = config.EventThreadScanCount.Get();
    /* 7 */
    scancache_config_s sizes;
    sizes.im = config.ImScanCacheSize.Get();
    sizes.am = config.AmScanCacheSize.Get();
    sizes.am_rt = config.AmRtScanCacheSize.Get();
    // Takes effect in the scan cache before the payload is returned, so the sizes stay applied
    // even if the payload is later discarded.
    scancache_cfg(&sizes);
    /* 8 */
    g->num_worker = static_cast<int32_t>(config.NumWorker.Get());
    g->disable_verify_peer = config.DisableVerifyPeer.Get();
    g->sap_on = config.SapOn.Get() ? 1 : 0;
    g->sap_expiry = config.SapExpiry.Get();
    /* 9 */
    WriteQuorelLists(config, lists_changed);
    /* 10 */
    g->telvexx_enabled = config.TelvexxEnabled.Get();
    g->option_flag_1 = config.OptionFlag1.Get();
    /* 11 */
    if (!SetProxy(&g->zvm_proxy, config.ZvmProxyId.Get(), config))
        KESP_LOG(KESP_LOG_ERR, "ERROR %s() invalid ZVM proxy setting", "convert_global_config");
    /* 12 */
    g->varnis_server = Dup(config.VarnisServer.Get());
    if (!SetProxy(&g->varnis_proxy, config.VarnisProxyId.Get(), config))
        KESP_LOG(KESP_LOG_ERR, "ERROR %s() invalid proxy setting", "convert_global_config");
    /* 13 */
    std::vector<std::string> active;
    // Each active feature's bit is ORed into whatever feature_set held after allocation; a name
    // listed twice adds nothing.
    get_active_features(config.Features, active);
    for (const std::string &name : active)
        g->feature_set |= cmdh_feature_bit(name.c_str());
    /* 14 */
    g->deferred_scan = config.DeferredScan.Get();
    g->option_flag_2 = config.OptionFlag2.Get() ? 1 : 0;
    g->option_flag_3 = config.OptionFlag3.Get() ? 1 : 0;
    /* 15 */
    uint32_t custom = __atomic_load_n(&custom_ipc_conn_timeout, __ATOMIC_RELAXED);
    int32_t timeout = static_cast<int32_t>(custom != 0 ? custom : config.IpcConnTimeout.Get());
    __atomic_store_n(&kesp_ipc_conn_timeout, timeout, __ATOMIC_RELAXED);
    /* 16 */
    int32_t mode = config.ThreadPoolMode.Get();
    // A mode that kesp_thread_pool_mode_valid rejects is replaced by 0.
    g->thread_pool_mode = kesp_thread_pool_mode_valid(mode) ? mode : 0;
    g->option_flag_4 = config.OptionFlag4.Get();
    g->option_flag_6 = config.OptionFlag6.Get();
    // The two arrays pair by position. Example: option_texts[2] receives OptionText8. Reordering
    // one array without the other would swap fields.
    char **option_texts[] = {&g->option_text_6,  &g->option_text_7,  &g->option_text_8,
                             &g->option_text_9,  &g->option_text_10, &g->option_text_11,
                             &g->option_text_12, &g->option_text_13};
    const wxString *agent_texts[] = {&config.OptionText6.Get(),  &config.OptionText7.Get(),
                                     &config.OptionText8.Get(),  &config.OptionText9.Get(),
                                     &config.OptionText10.Get(), &config.OptionText11.Get(),
                                     &config.OptionText12.Get(), &config.OptionText13.Get()};
    // The element count comes from sizeof, so the loop runs eight times and follows any entry
    // added to option_texts; agent_texts must grow with it.
    for (size_t i = 0; i < sizeof(option_texts) / sizeof(option_texts[0]); i++)
        *option_texts[i] = Dup(*agent_texts[i]);
    /* 17 */
    SetCpuLabel(g, config);
    /* 18 */
    g->option_text_14 = Dup(config.OptionText14.Get());
    return g;
}
