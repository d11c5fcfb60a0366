/* Applying configurations: comparison and skip, server list and URL rule, global
 * server and proxy, peer verification, user agent, the mended partial failures. */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "kespcommon/agent_version.h"
#include "quilm_test_util.h"

namespace {

constexpr const char *kAgentVersion = "6.1.2.3456";

// Each test gets a fresh fixture: SetUp sets the agent version that the user-agent checks expect,
// and the log capture and mask last for one test only.
class QuilmConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        QuilmHcEngine();
        ASSERT_TRUE(AgentVersion::GetInstance()->SetAgentVersion(kAgentVersion));
        // Recorded handler calls start from zero here, so counts and the Last* helpers see only
        // this test's calls; FailedConfigurationIsNotSkippedWhenSentAgain repeats the reset for
        // each iteration for the same reason.
        ResetRecordingStandIn();
        quilm_set_verify_peer(1);
    }
    // kesp_quilm_verify_local_peer is process-wide and PeerVerificationPerServerKind sets it per
    // case, so it is reset to keep that value out of later tests.
    void TearDown() override { kesp_quilm_verify_local_peer = 0; }

    // Returns the newest server record handed to the handler library. When none was recorded,
    // EXPECT_GT fails the test and the caller gets an all-zero record rather than indeterminate
    // bytes.
    QUILM_SERVER_CONFIG_EX LastServer()
    {
        QUILM_SERVER_CONFIG_EX record;
        size_t n = quilm_standin_server_config_count();
        EXPECT_GT(n, 0u);
        memset(&record, 0, sizeof(record));
        if (n > 0)
            quilm_standin_server_config_at(n - 1, &record);
        return record;
    }
    // Works like LastServer, but for SSL option records; the peer-verification checks read
    // dwVerifyPeer from the newest one.
    QUILM_SSL_OPTION LastSsl()
    {
        QUILM_SSL_OPTION record;
        size_t n = quilm_standin_ssl_options_count();
        EXPECT_GT(n, 0u);
        memset(&record, 0, sizeof(record));
        if (n > 0)
            quilm_standin_ssl_options_at(n - 1, &record);
        return record;
    }

    // Mask 0xff keeps the debug lines the tests search for, such as the comparison messages;
    // HandOverCallsInOrder narrows it to 0x7f to drop the debug dump.
    LogMask mask{0xff};
    LogCapture log;
};

TEST_F(QuilmConfig, SameConfigurationTwiceIsSkipped)
{
    /* The check thread's first pass runs at once; then it waits until the clock moves,
     * so every later call of the handler library comes from the configuration. */
    FakeClock held(false);
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"https://a.example/s"});
    int32_t calls = 0, skips = 0;
    quilm_set_config_counters(&calls, &skips);
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    // The log line carries skip count / call count. The applied first call expects the skip number
    // unchanged and the call number one higher. The skipped second call expects both to be one
    // higher (skips+1 / calls+2).
    EXPECT_TRUE(log.Contains("set config because it's not the same config " + std::to_string(skips) +
                             "/" + std::to_string(calls + 1)));
    ASSERT_EQ(kesp_quilm_start(ctx.get()), 0);
    ASSERT_NE(ctx->m_thread, nullptr);
    pthread_t *thread = ctx->m_thread;
    // Once the thread has blocked on the held clock, its first pass is over. From then on the
    // handler-call count taken next can only move through set_config.
    ASSERT_TRUE(WaitFor([&] { return held.Blocked() == 1; }));

    size_t handler_calls = quilm_standin_call_count(nullptr);
    // The same configuration again is skipped: no handler call is made, and the unchanged thread
    // pointer shows the thread was not restarted.
    EXPECT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    EXPECT_TRUE(log.Contains("Skip set config because it's the same config " +
                             std::to_string(skips + 1) + "/" + std::to_string(calls + 2)));
    EXPECT_EQ(quilm_standin_call_count(nullptr), handler_calls);
    EXPECT_EQ(ctx->m_thread, thread); /* still running */

    /* Fields outside the comparison change nothing either. */
    cfg.tenant_id = "tenant-2";
    // tenant_id and clp_id are not among the fields compared in ComparisonNamesTheFirstDifference.
    // So this third call is the second skip and still makes no handler call.
    cfg.clp_id = "clp-2";
    EXPECT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    EXPECT_EQ(log.Count("Skip set config"), 2u);
    EXPECT_EQ(quilm_standin_call_count(nullptr), handler_calls);
}

// A fresh context's kept copy already equals a configuration that has cloud scan off and otherwise
// default fields, so even the first call is skipped.
TEST_F(QuilmConfig, FirstConfigurationWithCloudScanOffEqualsTheFreshCopy)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.quilm_enable = 0;
    EXPECT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    EXPECT_TRUE(log.Contains("Skip set config because it's the same config"));
}

/* Each compared field, in order, with its debug line. */
TEST_F(QuilmConfig, ComparisonNamesTheFirstDifference)
{
    // Each case changes exactly one field of base(), so exactly one " != pin->" line must appear,
    // and it must name that field. The global server, manager GUID and user agent id lines print
    // both values, with "(null)" for a null; the proxy and server-list lines print no values.
    struct Case {
        void (*change)(TestConfig &);
        const char *line;
    } cases[] = {
        {[](TestConfig &c) { c.quilm_enable = 0; }, "pout->quilm_enable != pin->quilm_enable"},
        {[](TestConfig &c) { c.n_quilm_server = 1; }, "pout->n_quilm_server != pin->n_quilm_server"},
        {[](TestConfig &c) { c.global_server_enable = 1; },
         "pout->global_server_enable != pin->global_server_enable"},
        {[](TestConfig &c) { c.disable_verify_peer = 1; },
         "pout->disable_verify_peer != pin->disable_verify_peer"},
        {[](TestConfig &c) { c.global_server = "g2"; },
         "pout->quilm_global_server(g) != pin->quilm_global_server(g2)"},
        {[](TestConfig &c) { c.global_server = nullptr; },
         "pout->quilm_global_server(g) != pin->quilm_global_server((null))"},
        {[](TestConfig &c) { c.proxy_enable = 0; }, "pout->proxy_enable != pin->proxy_enable"},
        {[](TestConfig &c) { c.proxy_port = 1; }, "pout->proxy_port != pin->proxy_port"},
        {[](TestConfig &c) { c.proxy_addr = "p2"; }, "pout->proxy_addr != pin->proxy_addr"},
        {[](TestConfig &c) { c.proxy_auth_enable = 0; },
         "pout->proxy_auth_enable != pin->proxy_auth_enable"},
        {[](TestConfig &c) { c.proxy_user = "u2"; }, "pout->proxy_auth_user != pin->proxy_auth_user"},
        {[](TestConfig &c) { c.proxy_pass = "w2"; }, "pout->proxy_auth_pass != pin->proxy_auth_pass"},
        {[](TestConfig &c) { c.servers[1] = "s3"; }, "pout->quilm_servers != pin->quilm_servers"},
        {[](TestConfig &c) { c.manager_guid = "m2"; }, "pout->manager_guid(m) != pin->manager_guid(m2)"},
        {[](TestConfig &c) { c.user_agent_id = nullptr; },
         "pout->user_agent_id(u) != pin->user_agent_id((null))"},
    };
    // base() builds a new config for each case, so one case's change cannot leak into the next.
    auto base = [] {
        TestConfig c;
        c.Servers({"s1", "s2"});
        c.global_server = "g";
        c.proxy_enable = 1;
        c.proxy_addr = "p";
        c.proxy_port = 8080;
        c.proxy_auth_enable = 1;
        c.proxy_user = "u";
        c.proxy_pass = "w";
        c.manager_guid = "m";
        c.user_agent_id = "u";
        return c;
    };
    TestConfig kept_cfg = base();
    // Starts zero-initialised so the copy fills null pointers; it is handed to
    // kesp_global_config_freestr at the end of the test.
    kesp_global_config kept{};
    ASSERT_EQ(kesp_global_config_copy(&kept, kept_cfg.Get()), 0);
    TestConfig same = base();
    // The kept copy holds its own texts, as KeptCopyOwnsItsSevenTextsOnly shows, while same points
    // at literals. Equality therefore goes by text content, not by pointer.
    EXPECT_TRUE(kesp_global_config_quilm_equal(&kept, same.Get()));
    EXPECT_TRUE(log.Contains("<--kesp_global_config_quilm_equal return 1"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        log.Clear();
        TestConfig changed = base();
        c.change(changed);
        EXPECT_FALSE(kesp_global_config_quilm_equal(&kept, changed.Get()));
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_EQ(log.Count(" != pin->"), 1u);
        EXPECT_TRUE(log.Contains("-->kesp_global_config_quilm_equal"));
        EXPECT_TRUE(log.Contains("<--kesp_global_config_quilm_equal return 0"));
    }
    kesp_global_config_freestr(&kept);
}

TEST_F(QuilmConfig, KeptCopyOwnsItsSevenTextsOnly)
{
    TestConfig cfg;
    cfg.Servers({"s1"});
    cfg.global_server = "g";
    cfg.proxy_addr = "p";
    cfg.proxy_user = "u";
    cfg.proxy_pass = "w";
    cfg.manager_guid = "m";
    cfg.user_agent_id = "a";
    cfg.tenant_id = "t";
    kesp_global_config kept{};
    kesp_global_config *in = cfg.Get();
    ASSERT_EQ(kesp_global_config_copy(&kept, in), 0);
    // For each of the seven copied texts, the kept pointer differs from the input's while the text
    // matches. The kept copy therefore does not point into the caller's config.
    for (auto pair : {std::make_pair(kept.quilm_global_server, in->quilm_global_server),
                      std::make_pair(kept.proxy_addr, in->proxy_addr),
                      std::make_pair(kept.proxy_auth_user, in->proxy_auth_user),
                      std::make_pair(kept.proxy_auth_pass, in->proxy_auth_pass),
                      std::make_pair(kept.manager_guid, in->manager_guid),
                      std::make_pair(kept.user_agent_id, in->user_agent_id),
                      std::make_pair(kept.quilm_servers[0], in->quilm_servers[0])}) {
        EXPECT_NE(pair.first, pair.second);
        EXPECT_STREQ(pair.first, pair.second);
    }
    // The server vector is copied together with its null end, after its single entry here.
    // tenant_id is not copied and stays null.
    EXPECT_EQ(kept.quilm_servers[1], nullptr);
    EXPECT_EQ(kept.tenant_id, nullptr);
    // Freeing resets the kept fields to null, as checked here for the server vector and the
    // password.
    kesp_global_config_freestr(&kept);
    EXPECT_EQ(kept.quilm_servers, nullptr);
    EXPECT_EQ(kept.proxy_auth_pass, nullptr);
}

TEST_F(QuilmConfig, StrvEqual)
{
    char a[] = "a", b[] = "b", c[] = "c";
    // ab2 holds the same pointers as ab in a separate array, so the {ab, ab2} case checks that
    // arrays are not compared by their address.
    char *ab[] = {a, b, nullptr}, *ab2[] = {a, b, nullptr}, *ac[] = {a, c, nullptr};
    char *abc[] = {a, b, c, nullptr}, *none[] = {nullptr};
    struct Case {
        char **x, **y;
        int equal;
    } cases[] = {
        {ab, ab, 1}, {ab, ab2, 1}, {ab, ac, 0}, {ab, abc, 0}, {abc, ab, 0}, {none, none, 1}, {none, ab, 0},
    };
    // Vectors are equal only when they have the same length. ab vs abc and abc vs ab are both
    // unequal even though one is a prefix of the other, and two empty vectors are equal.
    for (const Case &k : cases)
        EXPECT_EQ(kesp_strv_equal(k.x, k.y), k.equal);
    // A null vector on either side returns 0 and logs an assertion message that names the
    // argument.
    EXPECT_EQ(kesp_strv_equal(nullptr, ab), 0);
    EXPECT_TRUE(log.Contains("kesp_strv_equal: assertion 'strv1 != NULL' failed"));
    EXPECT_EQ(kesp_strv_equal(ab, nullptr), 0);
    EXPECT_TRUE(log.Contains("kesp_strv_equal: assertion 'strv2 != NULL' failed"));
}

TEST_F(QuilmConfig, ServerUrlsFollowTheEndingRule)
{
    QuilmCtx ctx;
    TestConfig cfg;
    // Expected results: " b/xs/ " is only trimmed to "b/xs/" and "  f  " to "f", and "c/x" stays
    // unchanged. "a:80/xs" and "e/S" gain "/?", while "d/xS/" gains only "?".
    cfg.Servers({"a:80/xs", " b/xs/ ", "c/x", "d/xS/", "e/S", "  f  "});
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    EXPECT_EQ(ServerUrls(ctx.get()),
              (std::vector<std::string>{"a:80/xs/?", "b/xs/", "c/x", "d/xS/?", "e/S/?", "f"}));
    // The current server starts at the first list entry, which is the URL that is logged and
    // handed over.
    EXPECT_EQ(ctx->current_server, ctx->server_list->data);
    EXPECT_TRUE(log.Contains("Set Quilm Scan Server= [a:80/xs/?]"));
    EXPECT_TRUE(log.Contains("[SCAN] Use local Quilm [6] servers Only."));
    // The handed-over record carries header 1 and the first URL, and matches ctx->server_config
    // byte for byte.
    QUILM_SERVER_CONFIG_EX given = LastServer();
    EXPECT_EQ(given.qwHeader, 1u);
    EXPECT_EQ(FromWide(given.base.wszServerPath), "a:80/xs/?");
    EXPECT_EQ(memcmp(&given, &ctx->server_config, sizeof(given)), 0);
    // Every entry built from the local list is marked non-global.
    for (GList *l = ctx->server_list; l != nullptr; l = l->next)
        EXPECT_EQ(static_cast<quilm_server_entry *>(l->data)->is_global, 0);
}

TEST_F(QuilmConfig, MissingServerTextStopsTheList)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"s1", "s2"});
    // The count says three but only two texts exist. Building stops at the null third entry and
    // keeps the two before it; an error is logged, yet set_config still returns 0.
    cfg.n_quilm_server = 3;
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    EXPECT_EQ(ServerUrls(ctx.get()).size(), 2u);
    EXPECT_TRUE(log.Contains("Quilm server list[2] == NULL"));
    EXPECT_TRUE(log.Contains("ERROR quilm_serverlist_new()"));

    /* No vector at all. */
    TestConfig absent;
    absent.n_quilm_server = 2;
    // With no server vector at all, the list stays empty and the current server falls back to the
    // context's global_server entry.
    absent.servers_absent = true;
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), absent.Get()), 0);
    EXPECT_TRUE(ServerUrls(ctx.get()).empty());
    EXPECT_TRUE(log.Contains("Quilm server list[0] == NULL"));
    EXPECT_EQ(ctx->current_server, &ctx->global_server);
}

TEST_F(QuilmConfig, LongUrlIsCutAndTerminated)
{
    QuilmCtx ctx;
    // Each length is the whole text, "h/" plus length-2 characters. Lengths 1022 and 1023 are kept
    // whole, 1024 and 1500 are cut to 1023 units, and in every case the last unit of the path
    // array must be zero.
    struct Case {
        size_t length;
        size_t units;
    } cases[] = {{1022, 1022}, {1023, 1023}, {1024, 1023}, {1500, 1023}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        TestConfig cfg;
        cfg.Servers({"h/" + std::string(c.length - 2, 'x')});
        ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
        EXPECT_EQ(WideLength(ctx->server_config.base.wszServerPath), c.units);
        EXPECT_EQ(ctx->server_config.base.wszServerPath[QUILM_PATH_UNITS - 1], 0u);
    }
}

TEST_F(QuilmConfig, GlobalServerReplacesLocalOnesAndTakesTheProxy)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"local1", "local2"});
    // With the global server enabled, the two local URLs are replaced by one entry: the global URL
    // with "/?" appended, while global_server.url keeps the text as configured. The proxy settings
    // reach the record.
    cfg.global_server_enable = 1;
    cfg.global_server = "https://global.example/s";
    cfg.proxy_enable = 1;
    cfg.proxy_addr = "proxy.example";
    cfg.proxy_port = 3128;
    cfg.proxy_user = "pu";
    cfg.proxy_pass = "pp";
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    EXPECT_EQ(ServerUrls(ctx.get()), std::vector<std::string>{"https://global.example/s/?"});
    EXPECT_STREQ(ctx->global_server.url, "https://global.example/s"); /* as configured */
    EXPECT_EQ(ctx->global_server.is_global, 1);
    EXPECT_EQ(static_cast<quilm_server_entry *>(ctx->server_list->data)->is_global, 1);
    EXPECT_TRUE(log.Contains("Add Quilm global server(https://global.example/s) to server list"));
    QUILM_SERVER_CONFIG_EX given = LastServer();
    EXPECT_EQ(given.base.bUseProxy, 1);
    EXPECT_EQ(FromWide(given.base.wszProxyHost), "proxy.example");
    EXPECT_EQ(given.base.dwProxyPort, 3128u);
    EXPECT_EQ(FromWide(given.base.wszProxyUser, QUILM_CRED_UNITS), "pu");
    EXPECT_EQ(FromWide(given.base.wszProxyPassword, QUILM_CRED_UNITS), "pp");
    // disable_verify_peer is left at 0, so the global server gets peer verification on.
    EXPECT_EQ(LastSsl().dwVerifyPeer, 1u);

    /* Global server off: the proxy is not used even when enabled. */
    cfg.global_server_enable = 0;
    // With the global server off, the record has the proxy off and an empty host, user and
    // password, even though proxy_enable is still 1. The local list comes back.
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    given = LastServer();
    EXPECT_EQ(given.base.bUseProxy, 0);
    EXPECT_EQ(given.base.wszProxyHost[0], 0u);
    EXPECT_EQ(given.base.wszProxyUser[0], 0u);
    EXPECT_EQ(given.base.wszProxyPassword[0], 0u);
    EXPECT_EQ(ServerUrls(ctx.get()), (std::vector<std::string>{"local1", "local2"}));

    /* Global server enabled without URL: no server at all. */
    log.Clear();
    // Enabled without a URL: a line is logged and the list is empty. The current server is the
    // global entry with a null URL, and the record's server path is emptied instead of keeping the
    // previous URL.
    cfg.global_server_enable = 1;
    cfg.global_server = nullptr;
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    EXPECT_TRUE(log.Contains("Quilm global server is enabled, but no URL form ZVM"));
    EXPECT_TRUE(ServerUrls(ctx.get()).empty());
    EXPECT_EQ(ctx->current_server, &ctx->global_server);
    EXPECT_EQ(ctx->global_server.url, nullptr);
    EXPECT_EQ(LastServer().base.wszServerPath[0], 0u); /* no stale URL */
}

TEST_F(QuilmConfig, PeerVerificationPerServerKind)
{
    // word is 1 only when disable_verify_peer is not 1 and either the server is global or
    // kesp_quilm_verify_local_peer is set. So {2,1,0} gives 1, because only the value 1 turns
    // verification off, and {0,0,0} gives 0 for a local server. The warning appears exactly when
    // word is 0.
    struct Case {
        uint32_t disable_verify_peer;
        uint32_t global;
        int32_t verify_local;
        uint32_t word;
        bool warned;
    } cases[] = {
        {0, 1, 0, 1, false}, {2, 1, 0, 1, false}, {1, 1, 0, 0, true},
        {0, 0, 0, 0, true},  {1, 0, 0, 0, true},  {0, 0, 1, 1, false},
        {1, 0, 1, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.disable_verify_peer << "/" << c.global << "/"
                                        << c.verify_local);
        QuilmCtx ctx;
        log.Clear();
        kesp_quilm_verify_local_peer = c.verify_local;
        TestConfig cfg;
        cfg.Servers({"local"});
        cfg.global_server_enable = c.global;
        cfg.global_server = "global";
        cfg.disable_verify_peer = c.disable_verify_peer;
        ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
        EXPECT_EQ(LastSsl().dwVerifyPeer, c.word);
        // After set_config has run, quilm_ssl_verify_word given only the global flag must return
        // the same word as the handed-over SSL record.
        EXPECT_EQ(quilm_ssl_verify_word(c.global), c.word);
        EXPECT_EQ(log.Count("Peer verification is off"), c.warned ? 1u : 0u);
        EXPECT_TRUE(log.Contains("global:" + std::to_string(c.global) +
                                 ", QuilmSetSSLOptionsEx verify_peer(" + std::to_string(c.word) + ")"));
    }
}

TEST_F(QuilmConfig, HandOverCallsInOrder)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"s"});
    // Counting starts from the calls already recorded, so only this set_config's calls are named.
    size_t first = quilm_standin_call_count(nullptr);
    {
        LogMask quiet(0x7f); /* no debug dump */
        ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    }
    std::vector<std::string> names;
    for (size_t i = first; i < quilm_standin_call_count(nullptr); ++i)
        names.emplace_back(quilm_standin_call_name(i));
    // Hand-over order: query timeout get and set, forced query period, scan-mode check, server
    // record, cache purge, update-callback registration, then the default SSL options are loaded
    // before the SSL options are set.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "QuilmGetQueryTimeout", "QuilmSetQueryTimeout", "QuilmSetForceQueryPeriod",
                         "QuilmGetScanMode", "QuilmSetServerConfigEx", "QuilmCachePurge",
                         "RegisterQuilmHandlerAskUpdateCallback", "QuilmLoadDefaultSSLOptionEx",
                         "QuilmSetSSLOptionsEx"}));
    EXPECT_TRUE(log.Contains("QuilmGetScanMode(): CLOUD_SCAN"));
    /* No update policy in the record: updates are allowed. */
    EXPECT_EQ(quilm_standin_ask_update(1, 2), 1);
    EXPECT_TRUE(log.Contains("quilm_check_updatable(): Policy check passed, able to update"));
    // Called directly with a non-null third argument, the check refuses and returns 0. The
    // registered callback, with no update policy, returned 1.
    EXPECT_EQ(quilm_check_updatable(1, 2, reinterpret_cast<void *>(1)), 0);
    EXPECT_TRUE(log.Contains("quilm_check_updatable(): Unable to update because of policy setting"));
}

TEST_F(QuilmConfig, ScanModeFailureFailsTheHandOver)
{
    QuilmCtx ctx;
    // A nonzero scan-mode result, 9 here, makes set_config return -1 before any server record is
    // handed over.
    quilm_standin_set_result("QuilmGetScanMode", 9);
    TestConfig cfg;
    cfg.Servers({"s"});
    EXPECT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), -1);
    EXPECT_TRUE(log.Contains("ERROR QuilmGetScanMode() 0X9"));
    EXPECT_EQ(quilm_standin_call_count("QuilmSetServerConfigEx"), 0u);
    // set_server_config checks the scan mode first. It returns -1 while that check fails, and 0
    // once it succeeds, even for a null record, which is only logged.
    EXPECT_EQ(set_server_config(ctx.get(), nullptr, 0), -1);
    quilm_standin_set_result("QuilmGetScanMode", 0);
    EXPECT_EQ(set_server_config(ctx.get(), nullptr, 0), 0);
    EXPECT_TRUE(log.Contains("pserver_config is NULL"));
    /* A refused server record is logged, the rest of the hand-over still runs. */
    quilm_standin_set_result("QuilmSetServerConfigEx", 0x20);
    EXPECT_EQ(set_server_config(ctx.get(), &ctx->server_config, 0), 0);
    EXPECT_TRUE(log.Contains("ERROR QuilmSetServerConfig()0X20"));
}

/* A configuration that failed part way is applied in full when it comes again. */
TEST_F(QuilmConfig, FailedConfigurationIsNotSkippedWhenSentAgain)
{
    // A failure in one of the first three calls makes set_config return -1 before any server
    // record is handed over. QuilmSetSSLOptionsEx comes last in the hand-over, so when it fails
    // its own result, 6, is returned instead.
    for (const char *call : {"QuilmGetQueryTimeout", "QuilmSetQueryTimeout",
                             "QuilmSetForceQueryPeriod", "QuilmSetSSLOptionsEx"}) {
        SCOPED_TRACE(call);
        ResetRecordingStandIn();
        QuilmCtx ctx;
        log.Clear();
        quilm_standin_set_result(call, 6);
        TestConfig cfg;
        cfg.Servers({"s"});
        int rc = kesp_quilm_set_config(ctx.get(), cfg.Get());
        EXPECT_NE(rc, 0);
        EXPECT_EQ(rc, strcmp(call, "QuilmSetSSLOptionsEx") == 0 ? 6 : -1);
        if (rc == -1) {
            EXPECT_TRUE(log.Contains(std::string("ERROR ") + call + "() 6"));
            EXPECT_EQ(quilm_standin_call_count("QuilmSetServerConfigEx"), 0u);
        }
        quilm_standin_set_result(call, 0);
        size_t before = quilm_standin_call_count("QuilmSetServerConfigEx");
        // The failed attempt did not count as applied, so the same config is now applied in full:
        // there is no skip line and one more server record is handed over.
        EXPECT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
        EXPECT_FALSE(log.Contains("Skip set config"));
        EXPECT_EQ(quilm_standin_call_count("QuilmSetServerConfigEx"), before + 1);
        /* Applied now: the third time is skipped. */
        EXPECT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
        EXPECT_TRUE(log.Contains("Skip set config"));
    }
}

TEST_F(QuilmConfig, CloudScanOffDropsTheServersAndStopsTheThread)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"s1", "s2"});
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    ASSERT_EQ(kesp_quilm_start(ctx.get()), 0);
    ASSERT_NE(ctx->m_thread, nullptr);
    // off is a copy of cfg that differs only in having cloud scan turned off.
    TestConfig off = cfg;
    off.quilm_enable = 0;
    // Turning cloud scan off stops the check thread, drops the list and the current server, and
    // leaves zero servers in the kept copy. kesp_quilm_start then returns 0 without starting a
    // thread.
    EXPECT_EQ(kesp_quilm_set_config(ctx.get(), off.Get()), 0);
    EXPECT_EQ(ctx->m_thread, nullptr);
    EXPECT_EQ(ctx->server_list, nullptr);
    EXPECT_EQ(ctx->current_server, nullptr);
    EXPECT_EQ(ctx->config.n_quilm_server, 0);
    EXPECT_EQ(kesp_quilm_start(ctx.get()), 0);
    EXPECT_TRUE(log.Contains("Quilm enable = 0, *NOT* to start check thread."));
    EXPECT_EQ(ctx->m_thread, nullptr);
    /* The same servers again are a change. */
    EXPECT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    // The kept copy now has cloud scan off and no servers, so the original cfg differs from it and
    // both entries are rebuilt.
    EXPECT_EQ(ServerUrls(ctx.get()).size(), 2u);
}

TEST_F(QuilmConfig, UserAgentIsComposedFromTheIdentifiers)
{
    // The agent text is "ZV;", the agent version, manager_guid and user_agent_id joined by ';'.
    // ";TENANT_ID=" and then ";CLP_ID=" are appended, each only when its identifier is set.
    struct Case {
        const char *tenant;
        const char *clp;
        std::string expected;
    } cases[] = {
        {nullptr, nullptr, std::string("ZV;") + kAgentVersion + ";MGR;UA"},
        {"T1", nullptr, std::string("ZV;") + kAgentVersion + ";MGR;UA;TENANT_ID=T1"},
        {nullptr, "C1", std::string("ZV;") + kAgentVersion + ";MGR;UA;CLP_ID=C1"},
        {"T1", "C1", std::string("ZV;") + kAgentVersion + ";MGR;UA;TENANT_ID=T1;CLP_ID=C1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        QuilmCtx ctx;
        TestConfig cfg;
        cfg.Servers({"s"});
        cfg.manager_guid = "MGR";
        cfg.user_agent_id = "UA";
        cfg.tenant_id = c.tenant;
        cfg.clp_id = c.clp;
        ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
        EXPECT_EQ(std::string(quilm_standin_user_agent()), c.expected);
        EXPECT_TRUE(log.Contains("Quilm UserAgent: " + c.expected));
    }
}

TEST_F(QuilmConfig, UserAgentKeepsNonAsciiAndRefusesBrokenText)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"s"});
    // The multibyte identifiers pass into the agent text byte for byte.
    cfg.manager_guid = "M\xc3\xbcller-\xe6\x97\xa5";
    cfg.user_agent_id = "\xf0\x9f\x98\x80";
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    std::string good = std::string("ZV;") + kAgentVersion + ";M\xc3\xbcller-\xe6\x97\xa5;\xf0\x9f\x98\x80";
    EXPECT_EQ(std::string(quilm_standin_user_agent()), good);

    /* Without both identifiers the agent stays. */
    cfg.user_agent_id = nullptr;
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    EXPECT_EQ(std::string(quilm_standin_user_agent()), good);

    /* Broken UTF-8: logged, the previous agent stays. */
    size_t sets = quilm_standin_call_count("QuilmSetUserAgent");
    // The text ends with the same cut sequence that Utf8ToWideConversion rejects, so conversion
    // fails. The count taken just before shows that QuilmSetUserAgent is not called.
    cfg.user_agent_id = "bad\xc3";
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    EXPECT_TRUE(log.Contains("Quilm UserAgent cannot be converted"));
    EXPECT_EQ(quilm_standin_call_count("QuilmSetUserAgent"), sets);
    EXPECT_EQ(std::string(quilm_standin_user_agent()), good);
}

TEST_F(QuilmConfig, ProxyPasswordNeverReachesTheLog)
{
    const char *secret = "pw-S3cr3t-91";
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.global_server_enable = 1;
    cfg.global_server = "g";
    cfg.proxy_enable = 1;
    cfg.proxy_addr = "proxy";
    cfg.proxy_user = "user";
    cfg.proxy_pass = secret;
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    // Only the password changes, so the second call is applied, and the comparison logs the field
    // name without either value.
    cfg.proxy_pass = "pw-Other-92";
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    EXPECT_TRUE(log.Contains("Proxy User = user"));
    EXPECT_TRUE(log.Contains("pout->proxy_auth_pass != pin->proxy_auth_pass"));
    // Every captured line is searched for a fragment of each password.
    for (const std::string &line : log.Lines()) {
        EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
        EXPECT_EQ(line.find("Other-92"), std::string::npos) << line;
    }
    // The new password still reaches the handed-over server record.
    EXPECT_EQ(FromWide(LastServer().base.wszProxyPassword, QUILM_CRED_UNITS), "pw-Other-92");
}

TEST_F(QuilmConfig, Utf8ToWideConversion)
{
    // units counts the zero unit. "abc" with 3 units keeps 'a' and 'b', and with 1 unit only the
    // zero. With 2 units the two-sequence text keeps 0xe9 and drops the next code point whole.
    // Each invalid input returns -1.
    struct Case {
        const char *text;
        size_t units;
        int rc;
        std::vector<uint32_t> expected; /* without the zero unit */
    } cases[] = {
        {"abc", 8, 0, {'a', 'b', 'c'}},
        {"abc", 3, 0, {'a', 'b'}},
        {"abc", 1, 0, {}},
        {"", 4, 0, {}},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 8, 0, {0xe9, 0x20ac, 0x1f600}},
        {"\xc3\xa9\xe2\x82\xac", 2, 0, {0xe9}},
        {"\xc3", 8, -1, {}},              /* cut sequence */
        {"\x80", 8, -1, {}},              /* stray continuation */
        {"\xc0\xaf", 8, -1, {}},          /* overlong */
        {"\xed\xa0\x80", 8, -1, {}},      /* surrogate */
        {"\xf4\x90\x80\x80", 8, -1, {}},  /* above U+10FFFF */
        {"\xff", 8, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // One unit beyond the limit, all filled with 0x55, so a failed call can be seen to leave
        // the first unit unwritten.
        std::vector<QUILM_WCHAR> out(c.units + 1, 0x55);
        EXPECT_EQ(quilm_utf8_to_wchar(out.data(), c.text, c.units), c.rc);
        if (c.rc == 0) {
            for (size_t i = 0; i < c.expected.size(); ++i)
                EXPECT_EQ(out[i], c.expected[i]);
            EXPECT_EQ(out[c.expected.size()], 0u);
        } else {
            EXPECT_EQ(out[0], 0x55u); /* untouched */
        }
    }
    QUILM_WCHAR keep[2] = {7, 0};
    // A null text returns -1, logs two lines and leaves the buffer as it was.
    EXPECT_EQ(quilm_utf8_to_wchar(keep, nullptr, 2), -1);
    EXPECT_EQ(keep[0], 7u);
    EXPECT_TRUE(log.Contains("utf8_str == NULL"));
    EXPECT_TRUE(log.Contains("ERROR quilm_utf8_to_wchar()"));

    QUILM_SERVER_CONFIG_EX record{};
    // quilm_set_server_path converts the URL into the record's path and logs the text before and
    // during conversion; a null record returns -1.
    EXPECT_EQ(quilm_set_server_path(&record, "https://x/"), 0);
    EXPECT_EQ(FromWide(record.base.wszServerPath), "https://x/");
    EXPECT_TRUE(log.Contains("server: https://x/"));
    EXPECT_TRUE(log.Contains("convert to wchar_t https://x/"));
    EXPECT_EQ(quilm_set_server_path(nullptr, "x"), -1);
    EXPECT_TRUE(log.Contains("pserver_config == NULL"));
}

} // namespace
