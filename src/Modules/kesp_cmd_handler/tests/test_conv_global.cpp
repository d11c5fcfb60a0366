/* Global configuration conversion: every field from an agent record, the server-list
 * and global-server rules, the three proxies (and no password in any log line), the
 * feature bits, the IPC time-out rule, the CPU label, the thread-pool mode, the
 * scan-cache resize, the list files, and two conversions at once. */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cmdh_convert.h"
#include "cmdh_conv_test_util.h"
#include "kesp_test_support.h"

namespace {

using ZvaPluginAm::CAmProxy;
using ZvaPluginAm::CZaVoziriZazuva;

// Owns one converted configuration and frees it with kesp_event_free_global_config when the scope
// ends, including after an ASSERT returns early. Copying is deleted so the pointer is freed by
// exactly one owner. Tests check g.g against null before reading fields through operator->.
struct GlobalPayload {
    kesp_global_config *g;
    explicit GlobalPayload(kesp_global_config *p) : g(p) {}
    ~GlobalPayload() { kesp_event_free_global_config(g); }
    GlobalPayload(const GlobalPayload &) = delete;
    GlobalPayload &operator=(const GlobalPayload &) = delete;
    kesp_global_config *operator->() const { return g; }
};

/* The process-wide settings put back after each test. */
struct Settings {
    // The conversion writes these process-wide values, as EveryField checks through
    // cmdh_cpu_label_get and kesp_ipc_conn_timeout. Snapshotting them here and restoring them in
    // the destructor lets each test or table case start from the same state.
    Settings() : label(cmdh_cpu_label_get()), timeout(kesp_ipc_conn_timeout), custom(custom_ipc_conn_timeout) {}
    ~Settings()
    {
        cmdh_cpu_label_set(label.c_str());
        kesp_ipc_conn_timeout = timeout;
        custom_ipc_conn_timeout = custom;
    }
    // Held as a std::string, so the value restored later is this test's own copy, whatever
    // cmdh_cpu_label_get returns.
    std::string label;
    int32_t timeout;
    uint32_t custom;
};

/* A working folder for the list files. */
struct Folder {
    // The list files are read back as f.dir / name, so the conversion writes them into the current
    // directory. cd is declared after dir, so it is built from an existing dir.Path() and is
    // destroyed before dir.
    ScratchDir dir;
    ScopedChdir cd{dir.Path()};
};

// The Id is the number that QuilmProxyId, ZvmProxyId and VarnisProxyId refer to. An id with no
// matching entry makes the conversion log an error and leave that proxy disabled (see
// ProxiesThatNameNothing).
CAmProxy &AddProxy(CZaVoziriZazuva &g, int32_t id, const char *addr, uint32_t port, uint32_t type,
                   const char *user, const char *pass)
{
    CAmProxy &p = g.Proxies.Add();
    p.Id.Set(id);
    p.Address.Set(W(addr));
    p.Port.Set(port);
    p.ProxyType.Set(type);
    p.User.Set(W(user));
    p.Password.Set(W(pass));
    return p;
}

void AddFeature(CZaVoziriZazuva &g, const char *name, int32_t state)
{
    ZvaPluginAm::CAmFeature &f = g.Features.Add();
    // Set after Add, so features get ids 1, 2, 3 and so on in the order they were added.
    f.Id.Set(static_cast<int32_t>(g.Features.Count()));
    f.Name.Set(W(name));
    f.State.Set(state);
}

/* A record with every member the conversion reads set to a value of its own. */
void Fill(CZaVoziriZazuva &g)
{
    // Every member gets a distinct value, so any field crossed in the conversion fails an
    // expectation in EveryField. For example, the four quarantine and scan limits 801 to 804 must
    // map one to one.
    g.GlobalServerEnable.Set(true);
    g.QuilmGlobalServer.Set(W("global.example"));
    g.QuilmEnable.Set(true);
    g.QuilmServers.Set(W("s1.example,s2.example"));
    g.DisableVerifyPeer.Set(true);
    g.QuilmProxyId.Set(1);
    g.MaxQuarantinedSpaceMB.Set(801);
    g.MaxGuestQuarantinedSpaceMB.Set(802);
    g.MaxQuarantinedFileSizeB.Set(803);
    g.MaxFileScanSizeMB.Set(804);
    g.OdsMultiThreadEnabled.Set(true);
    g.EventThreadScanCount.Set(6);
    g.DeferredScan.Set(true);
    g.OptionText14.Set(W("t14"));
    g.TelvexxEnabled.Set(true);
    g.OptionFlag1.Set(true);
    // Proxy ids 1, 2 and 3 are matched by QuilmProxyId 1, ZvmProxyId 2 and VarnisProxyId 3. Proxy
    // 3 has an empty user, and EveryField expects its user and password to be null and auth
    // disabled.
    AddProxy(g, 1, "proxy.example", 3128, 2, "quser", "qsecret-pw");
    AddProxy(g, 2, "zvm-proxy.example", 8080, 5, "zuser", "zsecret-pw");
    AddProxy(g, 3, "rep-proxy.example", 8081, 1, "", "unused-pw");
    g.AmScanCacheSize.Set(1111);
    g.AmRtScanCacheSize.Set(2222);
    g.ImScanCacheSize.Set(3333);
    g.NumWorker.Set(4);
    AddFeature(g, "AM", 1);
    AddFeature(g, "FW", 0);
    AddFeature(g, "SENSOR", 1);
    g.OptionFlag5.Set(true);
    g.OptionText5.Set(W("t5"));
    g.ManagerGuid.Set(W("mgr-guid"));
    g.UserAgentId.Set(W("ua-id"));
    g.IpcConnTimeout.Set(321);
    g.SapOn.Set(true);
    // A negative expiry passes through unchanged as sap_expiry -5.
    g.SapExpiry.Set(-5);
    g.VarnisServer.Set(W("rep.example"));
    g.VarnisProxyId.Set(3);
    g.ZvmProxyId.Set(2);
    g.OptionText3.Set(W("t3"));
    g.OptionFlag3.Set(true);
    g.OptionFlag4.Set(true);
    g.AgentVersion.Set(W("20.0.1"));
    g.OptionValue1.Set(71);
    g.HostGuid.Set(W("host-guid"));
    g.OptionText1.Set(W("t1"));
    g.OptionValue2.Set(72);
    g.TenantId.Set(W("tenant"));
    g.OptionText2.Set(W("t2"));
    g.ClpId.Set(W("clp"));
    g.OptionFlag2.Set(true);
    // 2 is the top of the accepted range 0..2. The mode loop shows that values outside it become
    // 0.
    g.ThreadPoolMode.Set(2);
    const char *texts[] = {"t6", "t7", "t8", "t9", "t10", "t11", "t12", "t13"};
    ZvaCore::XMLAttribute<wxString> *members[] = {&g.OptionText6,  &g.OptionText7,  &g.OptionText8,
                                                  &g.OptionText9,  &g.OptionText10, &g.OptionText11,
                                                  &g.OptionText12, &g.OptionText13};
    for (size_t i = 0; i < 8; i++)
        members[i]->Set(W(texts[i]));
    g.OptionFlag6.Set(true);
    // "L" gives cpu_usage_level 2. The label table maps EL to 3, L to 2 and everything else to 1.
    g.CpuUsageLabel.Set(W("L"));
}

// Converts the full record with conf_from_agent 7. There are no suspicious objects, so no list
// changes and changed stays 0.
TEST(CmdhGlobalConfig, EveryField)
{
    Folder f;
    Settings s;
    LogCapture log;
    // Every severity is enabled so that the password scan at the end also covers low-severity
    // lines.
    LogMask all(0xff);
    CZaVoziriZazuva agent;
    Fill(agent);
    int changed = 0;
    GlobalPayload g(convert_global_config(agent, 7, changed));
    ASSERT_NE(g.g, nullptr);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(g->conf_from_agent, 7);
    EXPECT_EQ(g->quilm_enable, 1u);
    // "s1.example,s2.example" splits on the comma into 2 entries, and index 2 holds the null
    // terminator.
    ASSERT_EQ(g->n_quilm_server, 2);
    EXPECT_EQ(Text(g->quilm_servers[0]), "s1.example");
    EXPECT_EQ(Text(g->quilm_servers[1]), "s2.example");
    EXPECT_EQ(g->quilm_servers[2], nullptr);
    EXPECT_EQ(g->global_server_enable, 1u);
    EXPECT_EQ(g->disable_verify_peer, 1u);
    EXPECT_EQ(Text(g->quilm_global_server), "global.example");
    EXPECT_EQ(g->proxy_enable, 1u);
    EXPECT_EQ(Text(g->proxy_addr), "proxy.example");
    EXPECT_EQ(g->proxy_port, 3128u);
    EXPECT_EQ(g->proxy_auth_enable, 1u);
    EXPECT_EQ(Text(g->proxy_auth_user), "quser");
    EXPECT_EQ(Text(g->proxy_auth_pass), "qsecret-pw");
    EXPECT_EQ(Text(g->manager_guid), "mgr-guid");
    EXPECT_EQ(Text(g->user_agent_id), "ua-id");
    EXPECT_EQ(g->max_quarantined_space_mb, 801);
    EXPECT_EQ(g->max_guest_quarantined_space_mb, 802);
    EXPECT_EQ(g->max_quarantined_file_size_b, 803);
    EXPECT_EQ(g->max_file_scan_size_mb, 804u);
    EXPECT_EQ(g->num_worker, 4);
    EXPECT_EQ(g->option_value_1, 71u);
    EXPECT_EQ(Text(g->host_guid), "host-guid");
    EXPECT_EQ(Text(g->option_text_1), "t1");
    EXPECT_EQ(g->option_value_2, 72u);
    EXPECT_EQ(Text(g->tenant_id), "tenant");
    EXPECT_EQ(Text(g->option_text_2), "t2");
    EXPECT_EQ(Text(g->clp_id), "clp");
    EXPECT_EQ(g->sap_on, 1);
    EXPECT_EQ(g->sap_expiry, -5);
    EXPECT_EQ(g->telvexx_enabled, 1u);
    EXPECT_EQ(g->option_flag_1, 1u);
    EXPECT_EQ(Text(g->varnis_server), "rep.example");
    EXPECT_EQ(g->varnis_proxy.enable, 1u);
    EXPECT_EQ(g->varnis_proxy.type, 1u);
    EXPECT_EQ(g->varnis_proxy.port, 8081u);
    EXPECT_EQ(Text(g->varnis_proxy.addr), "rep-proxy.example");
    EXPECT_EQ(g->varnis_proxy.auth_enable, 0u);
    EXPECT_EQ(g->varnis_proxy.user, nullptr);
    EXPECT_EQ(g->varnis_proxy.pass, nullptr);
    // AM and SENSOR have state 1. FW has state 0, so it contributes no bit.
    EXPECT_EQ(g->feature_set, KESP_FEATURE_AM | KESP_FEATURE_SENSOR);
    EXPECT_EQ(Text(g->option_text_3), "t3");
    EXPECT_EQ(Text(g->agent_version), "20.0.1");
    EXPECT_EQ(g->deferred_scan, 1u);
    EXPECT_EQ(g->option_flag_2, 1);
    EXPECT_EQ(g->option_flag_3, 1);
    EXPECT_EQ(g->thread_pool_mode, 2);
    EXPECT_EQ(g->option_flag_4, 1u);
    EXPECT_EQ(g->ods_multi_thread_enabled, 1u);
    EXPECT_EQ(g->event_thread_scan_count, 6u);
    EXPECT_EQ(g->option_flag_5, 1u);
    EXPECT_EQ(Text(g->option_text_5), "t5");
    EXPECT_EQ(g->option_flag_6, 1u);
    const char *texts[] = {g->option_text_6,  g->option_text_7,  g->option_text_8,  g->option_text_9,
                           g->option_text_10, g->option_text_11, g->option_text_12, g->option_text_13};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(Text(texts[i]), "t" + std::to_string(i + 6));
    EXPECT_EQ(Text(g->option_text_14), "t14");
    EXPECT_EQ(g->zvm_proxy.enable, 1u);
    EXPECT_EQ(g->zvm_proxy.type, 5u);
    EXPECT_EQ(g->zvm_proxy.port, 8080u);
    EXPECT_EQ(Text(g->zvm_proxy.addr), "zvm-proxy.example");
    EXPECT_EQ(g->zvm_proxy.auth_enable, 1u);
    EXPECT_EQ(Text(g->zvm_proxy.user), "zuser");
    EXPECT_EQ(Text(g->zvm_proxy.pass), "zsecret-pw");
    EXPECT_EQ(Text(g->cpu_usage_label), "L");
    EXPECT_EQ(g->cpu_usage_level, 2);

    /* Applied at once in the process. */
    EXPECT_EQ(cmdh_cpu_label_get(), "L");
    // The agent's 321 reaches the process-wide timeout. The timeout table below gives the rule
    // against a nonzero custom_ipc_conn_timeout.
    EXPECT_EQ(kesp_ipc_conn_timeout, 321);
    // The line lists im, am and am-rt, taken from ImScanCacheSize 3333, AmScanCacheSize 1111 and
    // AmRtScanCacheSize 2222, which is not the order Fill sets them in.
    EXPECT_TRUE(log.Contains("resizing caches to im=3333 am=1111 am-rt=2222"));
    EXPECT_TRUE(log.Contains("copy global cpu usage to cpuLabel = L   |"));
    /* No secret anywhere in the log, at any severity. */
    for (const std::string &line : log.Lines())
        EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;
}

// Splitting traced by the table: "a," gives 1 because the trailing empty piece is dropped, "a,,b"
// gives 3 and ",a" gives 2 because inner and leading empty pieces count. The global server field
// is set only when global is enabled and the name converts. Only the case with global off and an
// unconvertible list returns null.
TEST(CmdhGlobalConfig, ServerListAndGlobalServerRules)
{
    const struct {
        const char *name;
        bool global_enable;
        wxString global, servers;
        bool produced;
        int count;
        const char *global_field; /* null: unset */
        const char *line;
    } cases[] = {
        {"both", true, W("g"), W("a,b"), true, 2, "g", nullptr},
        {"trailing comma", false, W("g"), W("a,"), true, 1, nullptr, nullptr},
        {"doubled comma", false, W(""), W("a,,b"), true, 3, nullptr, nullptr},
        {"leading comma", false, W(""), W(",a"), true, 2, nullptr, nullptr},
        {"empty list", false, W(""), W(""), true, 0, nullptr, nullptr},
        {"global on, empty, no convertible list", true, W(""), Unconvertible(), true, 0, nullptr, nullptr},
        {"global off, no convertible list", false, W("g"), Unconvertible(), false, 0, nullptr,
         "invalid global_config: no brisklane servers"},
        {"unconvertible global server", true, Unconvertible(), W("a"), true, 1, nullptr, nullptr},
    };
    // Each case builds its own folder, settings snapshot and log capture, so no case sees
    // another's files, globals or log lines.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Folder f;
        Settings s;
        LogCapture log;
        CZaVoziriZazuva agent;
        agent.GlobalServerEnable.Set(k.global_enable);
        agent.QuilmGlobalServer.Set(k.global);
        agent.QuilmServers.Set(k.servers);
        int changed = 0;
        GlobalPayload g(convert_global_config(agent, 0, changed));
        ASSERT_EQ(g.g != nullptr, k.produced);
        if (k.line != nullptr) {
            EXPECT_TRUE(log.Contains(k.line));
        }
        if (!k.produced)
            continue;
        EXPECT_EQ(g->n_quilm_server, k.count);
        /* No convertible list: no array at all (the count stays 0). */
        if (g->quilm_servers != nullptr)
            EXPECT_EQ(g->quilm_servers[k.count], nullptr);
        else
            EXPECT_EQ(k.count, 0);
        // A null field is compared as "(null)", the same text the table's null global_field stands
        // for.
        EXPECT_EQ(Text(g->quilm_global_server), k.global_field ? k.global_field : "(null)");
    }
}

// Only proxy 4 exists, so ids 9, 10 and 11 name nothing. The QuilmProxyId and VarnisProxyId misses
// each log the generic line, and the ZvmProxyId miss logs its own line.
TEST(CmdhGlobalConfig, ProxiesThatNameNothing)
{
    Folder f;
    Settings s;
    LogCapture log;
    CZaVoziriZazuva agent;
    agent.QuilmServers.Set(W("a"));
    AddProxy(agent, 4, "p", 1, 1, "u", "hidden-pw");
    agent.QuilmProxyId.Set(9);
    agent.ZvmProxyId.Set(10);
    agent.VarnisProxyId.Set(11);
    int changed = 0;
    GlobalPayload g(convert_global_config(agent, 0, changed));
    ASSERT_NE(g.g, nullptr);
    EXPECT_EQ(g->proxy_enable, 0u);
    EXPECT_EQ(g->proxy_addr, nullptr);
    EXPECT_EQ(g->zvm_proxy.enable, 0u);
    EXPECT_EQ(g->varnis_proxy.enable, 0u);
    EXPECT_EQ(log.Count("ERROR convert_global_config() invalid proxy setting"), 2u);
    EXPECT_EQ(log.Count("ERROR convert_global_config() invalid ZVM proxy setting"), 1u);

    /* Id 0: no proxy and no line. */
    log.Clear();
    // Id 0 requests no proxy, so no lookup is reported.
    agent.QuilmProxyId.Set(0);
    agent.ZvmProxyId.Set(0);
    agent.VarnisProxyId.Set(0);
    GlobalPayload g2(convert_global_config(agent, 0, changed));
    ASSERT_NE(g2.g, nullptr);
    EXPECT_FALSE(log.Contains("invalid"));

    /* A cloud-scan proxy without user, with an address that does not convert. */
    agent.Proxies.At(0)->User.Set(W(""));
    agent.Proxies.At(0)->Address.Set(Unconvertible());
    agent.QuilmProxyId.Set(4);
    GlobalPayload g3(convert_global_config(agent, 0, changed));
    ASSERT_NE(g3.g, nullptr);
    EXPECT_EQ(g3->proxy_enable, 1u);
    EXPECT_EQ(Text(g3->proxy_addr), "");
    EXPECT_EQ(g3->proxy_auth_enable, 0u);
    EXPECT_EQ(g3->proxy_auth_pass, nullptr);
}

TEST(CmdhGlobalConfig, FeaturesTimeoutLabelAndThreadPoolMode)
{
    Folder f;
    Settings s;
    CZaVoziriZazuva agent;
    agent.QuilmServers.Set(W("a"));
    AddFeature(agent, "AM", 1);
    AddFeature(agent, "FW", 0);
    AddFeature(agent, "am", 1);
    AddFeature(agent, "QXR", 1);
    AddFeature(agent, "AC", 2);
    std::vector<std::string> names{"kept"};
    // get_active_features appends to the vector and keeps the earlier "kept". Only state 1 counts:
    // FW (state 0) and AC (state 2) are left out, while "am" is listed under its own name.
    EXPECT_TRUE(get_active_features(agent.Features, names));
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "AM", "am", "QXR"}));
    int changed = 0;
    {
        GlobalPayload g(convert_global_config(agent, 0, changed));
        ASSERT_NE(g.g, nullptr);
        EXPECT_EQ(g->feature_set, KESP_FEATURE_AM | KESP_FEATURE_QXR);
    }

    const struct {
        uint32_t custom, agent;
        int32_t timeout;
    } timeouts[] = {{900, 30, 900}, {900, 0, 900}, {0, 0, 0}, {0, 45, 45}};
    for (const auto &k : timeouts) {
        custom_ipc_conn_timeout = k.custom;
        agent.IpcConnTimeout.Set(k.agent);
        GlobalPayload g(convert_global_config(agent, 0, changed));
        ASSERT_NE(g.g, nullptr);
        EXPECT_EQ(kesp_ipc_conn_timeout, k.timeout) << k.custom << "/" << k.agent;
    }

    const struct {
        wxString label;
        const char *field, *process_label;
        int32_t level;
    } labels[] = {{W("EL"), "EL", "EL", 3},     {W("L"), "L", "L", 2},    {W("UL"), "UL", "UL", 1},
                  {W(""), "", "", 1},           {W("el"), "el", "el", 1}, {W("XL"), "XL", "XL", 1},
                  {Unconvertible(), nullptr, "UL", 1}};
    for (const auto &k : labels) {
        // Reset before each case, so the check on cmdh_cpu_label_get proves this conversion
        // overwrote the label.
        cmdh_cpu_label_set("before");
        agent.CpuUsageLabel.Set(k.label);
        GlobalPayload g(convert_global_config(agent, 0, changed));
        ASSERT_NE(g.g, nullptr);
        EXPECT_EQ(Text(g->cpu_usage_label), k.field ? k.field : "(null)");
        EXPECT_EQ(g->cpu_usage_level, k.level);
        EXPECT_EQ(cmdh_cpu_label_get(), k.process_label);
    }

    // -1, 3 and 100 are expected to become 0, while 0, 1 and 2 stay as they are.
    for (int32_t mode : {-1, 0, 1, 2, 3, 100}) {
        agent.ThreadPoolMode.Set(mode);
        GlobalPayload g(convert_global_config(agent, 0, changed));
        ASSERT_NE(g.g, nullptr);
        EXPECT_EQ(g->thread_pool_mode, mode >= 0 && mode <= 2 ? mode : 0) << mode;
    }
}

// Unconvertible texts do not all end the same way: manager_guid and option_text_5 become empty
// strings, user_agent_id becomes null, a NUL inside host_guid makes it null, and UTF-8 bytes in
// tenant_id are kept byte for byte.
TEST(CmdhGlobalConfig, UnconvertibleTexts)
{
    Folder f;
    Settings s;
    CZaVoziriZazuva agent;
    agent.QuilmServers.Set(W("a"));
    agent.ManagerGuid.Set(Unconvertible());
    agent.OptionText5.Set(Unconvertible());
    agent.UserAgentId.Set(Unconvertible());
    agent.HostGuid.Set(W(std::string("a\0b", 3)));
    agent.TenantId.Set(W("t\xc3\xa9nant"));
    int changed = 0;
    GlobalPayload g(convert_global_config(agent, 0, changed));
    ASSERT_NE(g.g, nullptr);
    EXPECT_EQ(Text(g->manager_guid), "");
    EXPECT_EQ(Text(g->option_text_5), "");
    EXPECT_EQ(g->user_agent_id, nullptr);
    EXPECT_EQ(g->host_guid, nullptr) << "a NUL inside";
    EXPECT_EQ(Text(g->tenant_id), "t\xc3\xa9nant");
}

// One suspicious object with SourceType 1 lands in the UDF file only. FilterCRC "10" is read as
// hexadecimal, giving 0x10 in the entry.
TEST(CmdhGlobalConfig, ListFilesAndListsChanged)
{
    Folder f;
    Settings s;
    CZaVoziriZazuva agent;
    agent.QuilmServers.Set(W("a"));
    ZvaPluginAm::CSuspiciousObject &o = agent.SuspiciousObjects.Add();
    o.RuleName.Set(W("R"));
    o.FilterCRC.Set(W("10"));
    o.SHA1.Set(W(Sha1Digits(5)));
    o.Action.Set(5);
    o.SourceType.Set(1);
    int changed = 0;
    {
        GlobalPayload g(convert_global_config(agent, 0, changed));
        ASSERT_NE(g.g, nullptr);
    }
    EXPECT_EQ(changed, 1);
    EXPECT_FALSE(FileExists(f.dir / QUOREL_CDF_DAT));
    // The file holds a big-endian entry count followed by the entries, here a count of 1 and one
    // entry.
    EXPECT_EQ(ReadFile(f.dir / QUOREL_UDF_DAT), Be32(1) + EntryBytes(0x10, 1, 0, 0, Sha1Bytes(5), "R"));
    // Converting the same objects again reports no change.
    changed = 0;
    {
        GlobalPayload g(convert_global_config(agent, 0, changed));
        ASSERT_NE(g.g, nullptr);
    }
    EXPECT_EQ(changed, 0);
    /* A failed conversion writes nothing. */
    agent.SuspiciousObjects.Clear();
    agent.QuilmServers.Set(Unconvertible());
    // An empty global server with an unconvertible list fails the conversion. The UDF file written
    // earlier is kept and changed stays 0.
    EXPECT_EQ(convert_global_config(agent, 0, changed), nullptr);
    EXPECT_TRUE(FileExists(f.dir / QUOREL_UDF_DAT));
    EXPECT_EQ(changed, 0);
}

/* Two global configurations at once: each list file is always one of the two complete
 * contents, never a mix, and the label is one of the two. */
TEST(CmdhGlobalConfigConcurrency, TwoConversionsAtOnce)
{
    // The agents hold 200 and 201 entries, so their files differ in length as well as content.
    Folder f;
    Settings s;
    // Logging is silenced while two threads convert repeatedly.
    LogMask quiet(0);
    CZaVoziriZazuva agents[2];
    std::string expected[2];
    for (int a = 0; a < 2; a++) {
        agents[a].QuilmServers.Set(W("a"));
        agents[a].CpuUsageLabel.Set(W(a == 0 ? "EL" : "L"));
        std::string content = Be32(static_cast<uint32_t>(200 + a));
        for (int i = 0; i < 200 + a; i++) {
            ZvaPluginAm::CSuspiciousObject &o = agents[a].SuspiciousObjects.Add();
            o.RuleName.Set(W("R" + std::to_string(a)));
            o.FilterCRC.Set(W(std::to_string(i)));
            o.SHA1.Set(W(Sha1Digits(static_cast<unsigned>(a))));
            o.Action.Set(1);
            // FilterCRC is the decimal text of i but is read as hexadecimal; for example, i = 10
            // gives "10", which is 0x10 = 16.
            content += EntryBytes(static_cast<uint32_t>(std::stoul(std::to_string(i), nullptr, 16)), 0, 25, 0,
                                  Sha1Bytes(static_cast<unsigned>(a)), "R" + std::to_string(a));
        }
        expected[a] = content;
    }
    std::atomic<bool> failed{false};
    auto run = [&](int a) {
        for (int round = 0; round < 20; round++) {
            int changed = 0;
            // Problems are recorded in the atomic flag and checked only after both threads are
            // joined.
            kesp_global_config *g = convert_global_config(agents[a], 0, changed);
            if (g == nullptr)
                failed = true;
            kesp_event_free_global_config(g);
            std::string label = cmdh_cpu_label_get();
            if (label != "EL" && label != "L")
                failed = true;
        }
    };
    std::thread t0(run, 0), t1(run, 1);
    // Polls the file while both threads run. An empty read is allowed, but any other content must
    // equal one complete expected file.
    for (int i = 0; i < 50; i++) {
        std::string now = ReadFile(f.dir / QUOREL_CDF_DAT);
        if (!now.empty() && now != expected[0] && now != expected[1])
            failed = true;
    }
    t0.join();
    t1.join();
    EXPECT_FALSE(failed);
    std::string last = ReadFile(f.dir / QUOREL_CDF_DAT);
    EXPECT_TRUE(last == expected[0] || last == expected[1]);
    // No QUOREL_CDF_TMP file may remain once both threads have finished.
    EXPECT_FALSE(FileExists(f.dir / QUOREL_CDF_TMP));
}

}  // namespace
