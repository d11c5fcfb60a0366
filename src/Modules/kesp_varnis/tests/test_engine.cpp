/* The engine against the rating-client stand-in: start and stop, the options byte for
 * byte, re-configuration and its skip rules, the handle pool, the file rating, the
 * health services and the log bridge. */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kesp_healthcheck/kesp_healthcheck.h"
#include "varnis_engine.h"
#include "varnis_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// The leak check is switched on whenever AddressSanitizer is present, whether it is detected
// through the compiler's macro or through __has_feature. The repeated health-check test then runs
// LeakSanitizer in the middle of the test.
#define ZV_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_LEAK_CHECK 1
#endif
#endif
#ifdef ZV_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// These fixed SHA-1 and MD5 digests are what Rate() sends when a test does not pass its own.
const unsigned char kSha1[20] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0xff};
const unsigned char kMd5[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// Each test gets the singleton engine with the rating client reset. Teardown releases held
// ratings, stops a started engine and resets the monitor, so the next test starts from a stopped
// engine.
class EngineTest : public VarnisFixture {
protected:
    void SetUp() override
    {
        VarnisFixture::SetUp();
        engine = VarnisEngine::GetInstance();
        /* The stand-in was reset: hand it the engine's log bridges again. */
        CV_VR_initLog(true, VarnisEngine::cvvre_write_log_cb_func,
                      VarnisEngine::cvvre_check_log_cb_func);
        CV_UF_initLog(true, VarnisEngine::cvufe_write_log_cb_func,
                      VarnisEngine::cvufe_check_log_cb_func);
    }
    void TearDown() override
    {
        // Held ratings are released first, so threads blocked inside a rating can return their
        // handles before the stop waits for busy handles.
        cvufeng_standin_hold_ratings(0);
        if (engine->initialized)
            engine->StopEngine();
        // This runs after every test, whether or not the test touched the monitor, so monitor
        // state set by one test does not carry over into the next.
        engine->monitor.UpdateMonitorStatus(true);
        VarnisFixture::TearDown();
    }
    void Start()
    {
        // The recorded options and the log are cleared after the start, so a test sees only what
        // its own later steps produce.
        ASSERT_TRUE(engine->StartEngine());
        cvufeng_standin_clear_options();
        log.Clear();
    }
    void Apply(const GlobalFields &fields, bool expected = true)
    {
        GlobalConfigPtr g = MakeGlobal(fields);
        // Most updates are expected to succeed. Callers pass false only when they have made a
        // client call fail.
        EXPECT_EQ(engine->UpdateEngineGlobalConfig(g.get()), expected);
    }
    /* One rating; its reply text into *reply when given (threads pass none). */
    int Rate(const char *guid = "vm-guid-1", const unsigned char *sha1 = kSha1,
             const unsigned char *md5 = kMd5, std::string *reply = nullptr)
    {
        std::unique_ptr<tagCV_VR_RATE_DATA> data(new tagCV_VR_RATE_DATA());
        int rc = engine->GetFileRating(*data, guid, sha1, md5);
        // The reply text is copied only on success (rc 1). A null reply pointer lets threads rate
        // without sharing a string.
        if (rc == 1 && reply != nullptr)
            *reply = data->reply;
        return rc;
    }
    std::string Last(int (*getter)(char *, size_t))
    {
        char buf[512];
        return getter(buf, sizeof(buf)) == 0 ? std::string(buf) : std::string("<none>");
    }
    VarnisEngine *engine = nullptr;
};

TEST_F(EngineTest, StartSetsTheDefaultOptionsInOrder)
{
    cvufeng_standin_set_version(4, 5, 6);
    ASSERT_TRUE(engine->StartEngine());
    EXPECT_TRUE(engine->initialized);
    EXPECT_EQ(engine->EngineVersion(), "4.5.6");
    std::vector<RecordedOption> o = RecordedOptions();
    std::vector<int> ids = RecordedOptionIds();
    // The default options go out in this fixed order. Id 3 is the rating type, 17 is
    // SSL_VERIFYPEER and 12 is the auth token, as the failure messages in StartFailures name them.
    // Id 12 is sent last and carries an empty value.
    EXPECT_EQ(ids, (std::vector<int>{1, 3, 4, 6, 8, 9, 16, 17, 18, 19, 12}));
    ASSERT_EQ(o.size(), 11u);
    EXPECT_EQ(o[0].bytes, ServerRecord(443, "")); /* no settings file: empty server */
    EXPECT_EQ(o[1].bytes, U32Bytes(0xA));
    EXPECT_EQ(o[2].bytes, U32Bytes(0x100000));
    EXPECT_EQ(o[3].bytes, U32Bytes(3));
    EXPECT_EQ(o[4].bytes, U32Bytes(3));
    EXPECT_EQ(o[5].bytes, U32Bytes(4));
    // Ids 16 to 19 are sent at start because the default server uses port 443 with protocol 4. The
    // reconfiguration tests send them again only for a 443 server.
    EXPECT_EQ(o[6].bytes, U32Bytes(2));
    EXPECT_EQ(o[7].bytes, U32Bytes(1));
    EXPECT_EQ(o[8].bytes, U32Bytes(1));
    EXPECT_EQ(o[9].bytes, U32Bytes(1));
    EXPECT_TRUE(o[10].bytes.empty());
    EXPECT_TRUE(log.Contains("[VARNIS] Init Varnis engine ok, version=4.5.6 ["));
    EXPECT_TRUE(log.Contains("[VARNIS] No reputation settings in /var/opt/zv_agent/am/varnis.ini"));
    EXPECT_TRUE(log.Contains("[VARNIS] rating engine ready [cvufeng.cpp:0:CV_VR_initEng]"));
    EXPECT_TRUE(VarnisEngine::ShouldRunHCFunc());
    // The client's CV_UF engine has been initialised and uninitialised once each by the time
    // StartEngine returns.
    EXPECT_EQ(cvufeng_standin_calls("CV_UF_initEng"), 1);
    EXPECT_EQ(cvufeng_standin_calls("CV_UF_uninitEng"), 1);

    ASSERT_TRUE(engine->StopEngine());
    EXPECT_FALSE(engine->initialized);
    // Stopping purges the cache once, uninitialises the rating engine once and stops the monitor.
    EXPECT_EQ(cvufeng_standin_calls("CV_VR_purgeCache"), 1);
    EXPECT_EQ(cvufeng_standin_calls("CV_VR_uninitEng"), 1);
    EXPECT_FALSE(engine->monitor.IsStarted());
    log.Clear();
    // After a stop the health check declines to run and logs why at level 7.
    EXPECT_FALSE(VarnisEngine::ShouldRunHCFunc());
    EXPECT_TRUE(log.Contains("[zv_am/7] | [HealthCheck] Varnis engine is not inited, give up"));

    /* A stopped engine starts again; the settings line was said once. */
    log.Clear();
    ASSERT_TRUE(engine->StartEngine());
    EXPECT_FALSE(log.Contains("No reputation settings"));
}

TEST_F(EngineTest, StartFailures)
{
    // Each row names the call to fail, its rc, the expected log line and whether cleanup ran. A
    // failed engine init needs no uninit, but any option failing after init uninitialises the
    // engine. An option counts as failed on any rc other than 1, 0 included.
    struct Case {
        const char *call;
        int rc;
        const char *line;
        bool stopped; /* StopEngine ran */
    } cases[] = {
        {"CV_VR_initEng", -3, "[zv_am/3] | [VARNIS] CV_VR_initEng() failed: rc=-3 [", false},
        {"CV_VR_setOption:3", 0,
         "[zv_am/3] | [VARNIS] CV_VR_setOption(CV_VR_OPTION_RATING_TYPE=0x0000000A) failed: rc=0 [",
         true},
        {"CV_VR_setOption:12", -1,
         "[zv_am/3] | [VARNIS] CV_VR_setOption(CV_VR_OPTION_AUTH_TOKEN) failed: rc=-1 [", true},
        {"CV_VR_setOption:17", 0,
         "[VARNIS] CV_VR_setOption(CV_VR_OPTION_SSL_VERIFYPEER=1) failed: rc=0 [", true},
    };
    for (const Case &c : cases) {
        ResetRecordingRatingClient();
        // The client was just reset, so the log callbacks are installed again, as in SetUp.
        CV_VR_initLog(true, VarnisEngine::cvvre_write_log_cb_func, VarnisEngine::cvvre_check_log_cb_func);
        cvufeng_standin_set_result(c.call, c.rc);
        log.Clear();
        EXPECT_FALSE(engine->StartEngine()) << c.call;
        EXPECT_FALSE(engine->initialized) << c.call;
        EXPECT_TRUE(log.Contains(c.line)) << c.call;
        EXPECT_EQ(cvufeng_standin_calls("CV_VR_uninitEng"), c.stopped ? 1 : 0) << c.call;
        if (c.stopped) {
            EXPECT_TRUE(log.Contains("[VARNIS] SetEngineDefaultConfig() failed [")) << c.call;
        }
        VarnisHandle *h = nullptr;
        // After a failed start the pool refuses handles.
        EXPECT_EQ(engine->GetHandleFromPool(&h), 0) << c.call;
    }
}

TEST_F(EngineTest, ReconfigurationSendsTheRecords)
{
    Start();
    GlobalFields s;
    s.server = "rs1.test:8080";
    s.hostGuid = "HG";
    s.proxyEnable = 1;
    s.proxyType = 1;
    // 73128 − 65536 = 7592, so the record carries port 7592.
    s.proxyPort = 73128; /* cut to 16 bits in the record */
    s.proxyAuth = 1;
    s.proxyAddr = "proxy.test";
    s.proxyUser = "puser";
    s.proxyPass = "proxy-password-xyz";
    Apply(s);
    std::vector<RecordedOption> o = RecordedOptions();
    // A plain server sends only the server record, protocol 1 and the proxy record. The TLS
    // options 16 to 19 are not sent.
    ASSERT_EQ(RecordedOptionIds(), (std::vector<int>{1, 9, 2}));
    EXPECT_EQ(o[0].bytes, ServerRecord(8080, "rs1.test"));
    EXPECT_EQ(o[1].bytes, U32Bytes(1));
    EXPECT_EQ(o[2].bytes, ProxyRecord(2, static_cast<uint16_t>(s.proxyPort), "proxy.test", "puser",
                                      "proxy-password-xyz"));
    // A configuration that differs purges the cache once.
    EXPECT_EQ(cvufeng_standin_calls("CV_VR_purgeCache"), 1);
    EXPECT_TRUE(log.Contains("New global config is different from current one, update"));
    EXPECT_FALSE(log.Contains("proxy-password-xyz"));
    // The display text keeps the uncut port 73128 while the record carries 7592.
    EXPECT_EQ(engine->Config()->serverDisplay,
              "rs1.test:8080 via proxy proxy.test port " + std::to_string(s.proxyPort));

    /* The same reputation part again: skipped, no client call. */
    cvufeng_standin_clear_options();
    log.Clear();
    Apply(s);
    EXPECT_TRUE(RecordedOptions().empty());
    EXPECT_TRUE(log.Contains("New global config is the same as current one, skip"));

    /* Only the proxy password changes: everything is re-applied, free handles dropped. */
    ASSERT_EQ(Rate(), 1);
    EXPECT_EQ(engine->FreeHandleCount(), 1);
    s.proxyPass = "another-pw";
    // The proxy password is one of the compared fields, so changing it re-applies every option and
    // destroys the free handles in the client.
    Apply(s);
    EXPECT_EQ(RecordedOptionIds(), (std::vector<int>{1, 9, 2}));
    EXPECT_EQ(engine->FreeHandleCount(), 0);
    EXPECT_EQ(cvufeng_standin_live_handles(), 0);
}

TEST_F(EngineTest, ReconfigurationPortsAndProtocols)
{
    Start();
    struct Case {
        const char *server;
        // recordPort is the 16-bit port carried in the record, so 70000 becomes 4464 and "abc"
        // becomes 0. Only the 443 row sends the TLS options 16 to 19.
        uint16_t recordPort;
        const char *host;
        std::vector<int> ids;
    } cases[] = {
        {"rs1:70000", static_cast<uint16_t>(70000), "rs1", {1, 9, 2}},
        {"rs1:443", 443, "rs1", {1, 9, 16, 17, 18, 19, 2}},
        {"[fd00::1]:8443", 8443, "[fd00::1]", {1, 9, 2}},
        {"rs1:abc", 0, "rs1", {1, 9, 2}},
    };
    for (const Case &c : cases) {
        cvufeng_standin_clear_options();
        GlobalFields s;
        s.server = c.server;
        Apply(s);
        EXPECT_EQ(RecordedOptionIds(), c.ids) << c.server;
        std::vector<RecordedOption> o = RecordedOptions();
        ASSERT_FALSE(o.empty());
        EXPECT_EQ(o[0].bytes, ServerRecord(c.recordPort, c.host)) << c.server;
        // Without a proxy, the last option is a 364-byte proxy record made of zeros.
        EXPECT_EQ(o.back().bytes, std::vector<uint8_t>(364, 0)) << c.server; /* no proxy */
    }
    /* An over-long host is cut so that its field keeps a NUL. */
    cvufeng_standin_clear_options();
    GlobalFields s;
    std::string longHost(400, 'h');
    s.server = longHost.c_str();
    Apply(s);
    std::vector<RecordedOption> o = RecordedOptions();
    ASSERT_FALSE(o.empty());
    // A 400-character host keeps its first 257 characters, and byte 259 of the record stays zero.
    EXPECT_EQ(o[0].bytes, ServerRecord(443, longHost.substr(0, 257)));
    EXPECT_EQ(o[0].bytes[259], 0);
}

TEST_F(EngineTest, OverLongProxyFieldsAreCut)
{
    Start();
    std::string host(300, 'p'), user(40, 'u'), password(80, 'w');
    GlobalFields s;
    s.proxyEnable = 1;
    s.proxyAuth = 1;
    s.proxyType = 0;
    // 65535 + 81 = 65616, and 65616 − 65536 = 80.
    s.proxyPort = 65535 + 81; /* cut to 16 bits: 80 */
    s.proxyAddr = host.c_str();
    s.proxyUser = user.c_str();
    s.proxyPass = password.c_str();
    Apply(s);
    std::vector<RecordedOption> o = RecordedOptions();
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(o.back().id, 2);
    // Agent proxy type 0 maps to client type 1.
    std::vector<uint8_t> expected = ProxyRecord(1, 80, host, user, password);
    EXPECT_EQ(o.back().bytes, expected);
    EXPECT_EQ(o.back().bytes[262], 0); /* each field keeps its terminator */
    EXPECT_EQ(o.back().bytes[295], 0);
    EXPECT_EQ(o.back().bytes[360], 0);
    // Bytes 296 to 359 hold the first 64 of the 80 password characters, and byte 360 ends them.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&o.back().bytes[296])), password.substr(0, 64));
}

// The proxy option counts as set only when its rc is exactly 1. With rc 2, 0 or -4, the update
// returns false, logs the rc and purges nothing.
TEST_F(EngineTest, ProxyOptionCountsOnlyWithExactlyOne)
{
    Start();
    for (int rc : {2, 0, -4}) {
        cvufeng_standin_set_result("CV_VR_setOption:2", rc);
        GlobalFields s;
        // Each round uses a different server, so the configuration differs from the last one and
        // is not skipped.
        std::string server = "rs" + std::to_string(rc + 10);
        s.server = server.c_str();
        int purges = cvufeng_standin_calls("CV_VR_purgeCache");
        Apply(s, false);
        EXPECT_EQ(cvufeng_standin_calls("CV_VR_purgeCache"), purges) << rc;
        EXPECT_TRUE(log.Contains("failed: rc=" + std::to_string(rc))) << rc;
        /* The engine stays started and hands out handles again. */
        EXPECT_EQ(Rate(), 1) << rc;
    }
}

TEST_F(EngineTest, ConfigurationBeforeStartIsKept)
{
    GlobalFields s;
    s.server = "rs9:8080";
    s.tenant = "TEN";
    s.company = "CMP";
    s.hostGuid = "HG";
    // With the engine not started, the record is stored but nothing is sent, and the log still
    // reports a skip.
    Apply(s);
    EXPECT_EQ(cvufeng_standin_option_count(), 0);
    EXPECT_TRUE(log.Contains("New global config is the same as current one, skip"));
    EXPECT_EQ(engine->Config()->serverHost, "rs9:8080");
    /* A start goes back to the defaults but keeps the tenant and the company. */
    ASSERT_TRUE(engine->StartEngine());
    // There is no settings file, so the defaults applied at start leave the server and host GUID
    // empty.
    EXPECT_EQ(engine->Config()->serverHost, "");
    EXPECT_EQ(engine->Config()->hostGuid, "");
    EXPECT_EQ(engine->Config()->tenantGuid, "TEN");
    EXPECT_EQ(engine->Config()->companyId, "CMP");
}

TEST_F(EngineTest, PoolReusesNewestFirstAndRefuses)
{
    VarnisHandle *h = nullptr;
    // Before a start, the request is refused and no client handle is created.
    EXPECT_EQ(engine->GetHandleFromPool(&h), 0);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [VARNIS] get handle while not allowed ["));
    EXPECT_EQ(cvufeng_standin_created_handles(), 0);

    Start();
    VarnisHandle *a = nullptr, *b = nullptr;
    ASSERT_EQ(engine->GetHandleFromPool(&a), 1);
    ASSERT_EQ(engine->GetHandleFromPool(&b), 1);
    EXPECT_TRUE(log.Contains("[zv_am/6] | [VARNIS] new handle created, free handle count=0, busy handle count=2 ["));
    engine->PutHandleToPool(a);
    engine->PutHandleToPool(b);
    VarnisHandle *x = nullptr, *y = nullptr;
    ASSERT_EQ(engine->GetHandleFromPool(&x), 1);
    ASSERT_EQ(engine->GetHandleFromPool(&y), 1);
    // The pool returns handles newest first: b went back last and comes out first.
    EXPECT_EQ(x, b);
    EXPECT_EQ(y, a);
    EXPECT_EQ(cvufeng_standin_created_handles(), 2);
    // The two reuses create no new client handle and clean a handle twice.
    EXPECT_EQ(cvufeng_standin_calls("CV_UF_cleanHandle"), 2);
    engine->PutHandleToPool(x);
    engine->PutHandleToPool(y);
    // A null handle is accepted without effect.
    engine->PutHandleToPool(nullptr);

    /* 127 busy: one more is made; 128 busy: refused. */
    std::vector<VarnisHandle *> held;
    for (int i = 0; i < 127; ++i) {
        VarnisHandle *k = nullptr;
        ASSERT_EQ(engine->GetHandleFromPool(&k), 1);
        held.push_back(k);
    }
    VarnisHandle *last = nullptr;
    ASSERT_EQ(engine->GetHandleFromPool(&last), 1);
    held.push_back(last);
    log.Clear();
    VarnisHandle *over = nullptr;
    // The 129th request is refused with a null output, even though the log text says "> 128". The
    // client holds exactly 128 handles at this point.
    EXPECT_EQ(engine->GetHandleFromPool(&over), 0);
    EXPECT_EQ(over, nullptr);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [VARNIS] handle count > 128 ["));
    EXPECT_EQ(cvufeng_standin_live_handles(), 128);
    for (VarnisHandle *k : held)
        engine->PutHandleToPool(k);
    EXPECT_EQ(engine->BusyHandleCount(), 0);
    // All 128 handles go back to the free list, and none is destroyed.
    EXPECT_EQ(engine->FreeHandleCount(), 128);

    /* A failed creation is returned unchanged and reserves nothing. */
    engine->DeleteAllHandlesInPool();
    cvufeng_standin_set_result("CV_UF_initHandle", -9);
    // The client's rc is returned as it is.
    EXPECT_EQ(engine->GetHandleFromPool(&h), -9);
    EXPECT_TRUE(log.Contains("[VARNIS] CreateHandle() failed: rc=-9 ["));
    // A failed creation leaves the busy count at 0, so it takes up no slot under the cap.
    EXPECT_EQ(engine->BusyHandleCount(), 0);
}

TEST_F(EngineTest, DeleteAllGivesUpAfterAboutOneSecond)
{
    FakeClock clock;
    Start();
    VarnisHandle *busy = nullptr;
    ASSERT_EQ(engine->GetHandleFromPool(&busy), 1);
    VarnisHandle *other = nullptr;
    ASSERT_EQ(engine->GetHandleFromPool(&other), 1);
    engine->PutHandleToPool(other);
    // The free handle is deleted, but the busy one outlives the wait. The wait gives up after the
    // 1002 sleeps that FakeClock records.
    engine->DeleteAllHandlesInPool();
    EXPECT_TRUE(log.Contains("[VARNIS] delete all busy handle failed: timeout ["));
    std::vector<uint64_t> sleeps = clock.Sleeps();
    EXPECT_EQ(sleeps.size(), 1002u);
    EXPECT_EQ(engine->FreeHandleCount(), 0);
    /* The late handle is cleaned and kept. */
    engine->PutHandleToPool(busy);
    EXPECT_EQ(engine->FreeHandleCount(), 1);
    EXPECT_EQ(cvufeng_standin_live_handles(), 1);
}

TEST_F(EngineTest, RatingSendsGuidHashesAndItems)
{
    Start();
    GlobalFields s;
    s.hostGuid = "HOST-GUID";
    s.tenant = "TEN-1";
    s.company = "CMP-1";
    Apply(s);
    cvufeng_standin_set_reply("{\"score\":7}");

    struct Case {
        const char *guid;
        bool sha1, md5;
        const char *sentGuid;
        const char *kinds;
    } cases[] = {
        {"vm-guid-1", true, true, "vm-guid-1", "1,0"},
        {"0000-0000-0000", true, false, "HOST-GUID", "1"},
        {"0000-0000-0000-suffix", false, true, "HOST-GUID", "0"},
        {"0000-0000-000", true, true, "0000-0000-000", "1,0"},
    };
    for (const Case &c : cases) {
        std::string reply;
        ASSERT_EQ(Rate(c.guid, c.sha1 ? kSha1 : nullptr, c.md5 ? kMd5 : nullptr, &reply), 1) << c.guid;
        EXPECT_EQ(reply, "{\"score\":7}");
        EXPECT_EQ(Last(cvufeng_standin_last_guid), c.sentGuid) << c.guid;
        EXPECT_EQ(Last(cvufeng_standin_last_hash_kinds), c.kinds) << c.guid;
        // Company and tenant are sent as "clpid=<company>;tenantid=<tenant>".
        EXPECT_EQ(Last(cvufeng_standin_last_items), "clpid=CMP-1;tenantid=TEN-1") << c.guid;
    }
    char hex[64];
    ASSERT_EQ(cvufeng_standin_last_hash(0, hex, sizeof(hex)), 0);
    EXPECT_STREQ(hex, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    EXPECT_TRUE(log.Contains("[VARNIS] Company ID: CMP-1 ["));
    EXPECT_TRUE(log.Contains("[VARNIS] Tenant GUID: TEN-1 ["));
    // Every hash handle is released after its rating, and one client handle serves all four
    // ratings.
    EXPECT_EQ(cvufeng_standin_live_hash_handles(), 0);
    EXPECT_EQ(cvufeng_standin_created_handles(), 1); /* one handle reused throughout */
}

TEST_F(EngineTest, RatingItemCounts)
{
    Start();
    Apply(GlobalFields()); /* a configuration without tenant and company clears both */
    ASSERT_EQ(Rate(), 1);
    EXPECT_EQ(Last(cvufeng_standin_last_items), "");
    GlobalFields s;
    s.tenant = "TEN-2";
    Apply(s);
    ASSERT_EQ(Rate(), 1);
    // With only a tenant there is a single item and no separator.
    EXPECT_EQ(Last(cvufeng_standin_last_items), "tenantid=TEN-2");
}

TEST_F(EngineTest, InvalidRatingParameters)
{
    Start();
    // A null GUID gives -1, and the log line describes each of the three parameters.
    EXPECT_EQ(Rate(nullptr), -1);
    EXPECT_TRUE(log.Contains(
        "[zv_am/3] | [VARNIS] Invalid parameters: GUID is NULL, sha1Binary is valid, md5Binary is valid ["));
    EXPECT_EQ(Rate("g", nullptr, nullptr), -1);
    EXPECT_TRUE(log.Contains("GUID is g, sha1Binary is invalid, md5Binary is invalid"));
    // Invalid parameters are refused before any handle is created.
    EXPECT_EQ(cvufeng_standin_created_handles(), 0);
}

TEST_F(EngineTest, FailedStepsDiscardTheHandleAndOnlyRatingsCount)
{
    Start();
    // A failed setup step returns its rc, logs it and discards the handle. The client keeps no
    // handle or hash handle, and the failure is not counted.
    struct Case {
        const char *call;
        int rc;
        const char *line;
        int counted;
    } cases[] = {
        {"CV_UF_setHandleOption", -2, "CV_UF_setHandleOption(CV_UF_HANDLE_OPTION_GUID=vm-guid-1) failed: rc=-2", 0},
        {"CV_VR_initHashHandle", -3, "CV_VR_initHashHandle() failed: rc=-3", 0},
        {"CV_VR_setHashToHandle", -4, "CV_VR_setHashToHandle(CV_VR_HASH_SHA1) failed: rc=-4", 0},
        {"CV_UF_initHandle", -5, "GetHandleFromPool() failed: rc=-5", 0},
    };
    for (const Case &c : cases) {
        cvufeng_standin_set_result(c.call, c.rc);
        log.Clear();
        EXPECT_EQ(Rate(), c.rc) << c.call;
        EXPECT_TRUE(log.Contains(c.line)) << c.call;
        EXPECT_EQ(engine->monitor.GetFailureCount(), 0) << c.call;
        EXPECT_EQ(cvufeng_standin_live_handles(), 0) << c.call;
        EXPECT_EQ(cvufeng_standin_live_hash_handles(), 0) << c.call;
        EXPECT_EQ(engine->BusyHandleCount(), 0) << c.call;
        // The call is set back to 1, so the next row fails only its own step.
        cvufeng_standin_set_result(c.call, 1);
    }
    /* A failed rating is counted, its handle is discarded, the next creates a new one. */
    ASSERT_EQ(Rate(), 1);
    int created = cvufeng_standin_created_handles();
    // The client hands out these results one per rating, in order.
    int results[] = {-727, 1, -2408, -1};
    cvufeng_standin_set_rate_results(results, 4);
    log.Clear();
    EXPECT_EQ(Rate(), -727);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [VARNIS] CV_VR_rateFileCtx() failed: rc=-727 ["));
    EXPECT_TRUE(log.Contains("[zv_am/3] | [VARNIS] DeleteHandle() because of error ["));
    EXPECT_EQ(engine->FreeHandleCount(), 0);
    EXPECT_EQ(engine->monitor.GetFailureCount(), 1);
    EXPECT_EQ(Rate(), 1);
    // The handle used by the failed rating was destroyed, so this rating creates a new one.
    EXPECT_EQ(cvufeng_standin_created_handles(), created + 1);
    EXPECT_EQ(Rate(), -2408);
    EXPECT_FALSE(engine->monitor.IsFailOpened());
    EXPECT_EQ(Rate(), -1);
    // Fail-open starts at the third counted failure (-727, -2408, -1), even with a success between
    // the first two. -1 counts as a failure like any rc other than 1.
    EXPECT_TRUE(engine->monitor.IsFailOpened());
    // Bit 0 of the health engine's fail-open state follows this module's monitor.
    EXPECT_EQ(HCEngine::GetInstance()->GetFailOpenState() & 1u, 1u);
}

TEST_F(EngineTest, StartClearsAStaleFailOpenBit)
{
    HCEngine::GetInstance()->UpdateServiceFailOpenState(0, true);
    Start();
    // A fail-open bit set before the start is cleared by the start.
    EXPECT_EQ(HCEngine::GetInstance()->GetFailOpenState() & 1u, 0u);
}

TEST(HealthMessages, TableByCode)
{
    const std::string m1 = VarnisEngine::GetHCErrorString(-727);
    const std::string m2 = VarnisEngine::GetHCErrorString(-747);
    const std::string m3 = VarnisEngine::GetHCErrorString(-2408);
    const std::string m4 = VarnisEngine::GetHCErrorString(-2504);
    const std::string m5 = VarnisEngine::GetHCErrorString(-2500);
    const std::string m6 = VarnisEngine::GetHCErrorString(-800);
    EXPECT_EQ(m1, "Connection to the Varnis service timed out.  Please check network connectivity to "
                  "__BACKEND_SETTING__ on the agent's host.");
    EXPECT_EQ(m2, "Connection to the Varnis service timed out.  Please check proxy settings in Zorvan "
                  "Manager > Administration > System Settings > Proxies > Zorvan Manager (Software "
                  "Updates, HWQD, Product Registration and Licensing)");
    EXPECT_EQ(m3, "A request to the Varnis service has timed out.  (HTTP error 408)  Please check "
                  "network connectivity to __BACKEND_SETTING__ on the agent's host.  If the problem "
                  "persists, contact your support provider.");
    EXPECT_EQ(m4, "A request to the Varnis service has timed out.  (Gateway error 504)  Please check "
                  "network connectivity to __BACKEND_SETTING__ on the agent's host.  If the problem "
                  "persists, contact your support provider.");
    EXPECT_EQ(m5, "A request to the Varnis service has returned a server error (Server error 500, "
                  "501, 502, 503, 505).  If the problem persists, contact your support provider.");
    EXPECT_EQ(m6, "A request to the Varnis service has timed out.  Please check network connectivity "
                  "to __BACKEND_SETTING__ on the agent's host.  If the problem persists, contact your "
                  "support provider.");
    // The table maps codes to messages this way. Codes above -741, including 0 and positive ones,
    // give m1, and -741 to -799 give m2. From -800 down, codes give m6, except -2408 (m3), -2504
    // (m4) and the rest of -2500 to -2505 (m5).
    struct Case {
        int code;
        // The rows refer to the local strings above, and the array is used only while those
        // strings are alive.
        const std::string &message;
    } cases[] = {
        {0, m1},       {1, m1},       {12345, m1},   {-1, m1},      {-699, m1},    {-700, m1},
        {-720, m1},    {-727, m1},    {-740, m1},    {-741, m2},    {-745, m2},    {-747, m2},
        {-799, m2},    {-800, m6},    {-1500, m6},   {-1999, m6},   {-2000, m6},   {-2408, m3},
        {-2504, m4},   {-2500, m5},   {-2501, m5},   {-2502, m5},   {-2503, m5},   {-2505, m5},
        {-2506, m6},   {-2499, m6},   {-3000, m6},   {-2147483647 - 1, m6},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VarnisEngine::GetHCErrorString(c.code), c.message) << c.code;
}

TEST_F(EngineTest, HealthCheckRetriesAndReportsTheDisplayText)
{
    Start();
    GlobalFields s;
    s.server = "rs7.test";
    s.proxyEnable = 1;
    s.proxyAddr = "px.test";
    s.proxyPort = 3128;
    Apply(s);
    hc_srv_data_t *record = &VarnisEngine::HCData;
    // The retry limit is 3 for the rest of this test.
    ScopedInt retries(HCEngine::MaxRetryCount, 3);

    /* The second probe answers: healthy, no message. */
    int results[] = {-727, 1};
    // The first probe fails and the retry succeeds.
    cvufeng_standin_set_rate_results(results, 2);
    VarnisEngine::HealthCheckCallbackFunc(&record->service);
    EXPECT_TRUE(record->healthy);
    // A healthy record carries no error text.
    EXPECT_EQ(record->errorString, nullptr);
    char hex[64];
    ASSERT_EQ(cvufeng_standin_last_hash(1, hex, sizeof(hex)), 0);
    EXPECT_STREQ(hex, "9717CFDC2D023812DBC84A941674EB23A2A8EF06");

    /* Three failed probes: unhealthy with M1 over the display text, fail-open on. */
    engine->monitor.UpdateMonitorStatus(true);
    // Every probe now returns -727, so all three retries fail.
    cvufeng_standin_set_default_rate_result(-727);
    VarnisEngine::HealthCheckCallbackFunc(&record->service);
    EXPECT_FALSE(record->healthy);
    ASSERT_NE(record->errorString, nullptr);
    // __BACKEND_SETTING__ is replaced by the engine's display text, proxy part included.
    EXPECT_EQ(std::string(record->errorString),
              "Connection to the Varnis service timed out.  Please check network connectivity to "
              "rs7.test via proxy px.test port 3128 on the agent's host.");
    // The test takes ownership of the text and frees it. Setting the pointer to null lets the next
    // check start clean.
    free(record->errorString);
    record->errorString = nullptr;
    EXPECT_TRUE(log.Contains("[zv_am/3] | [VARNIS] [HealthCheck] Lost connectivity to backend service (-727) ["));
    EXPECT_TRUE(engine->monitor.IsFailOpened());

    /* A message without the placeholder is kept as it is. */
    cvufeng_standin_set_default_rate_result(-2503);
    VarnisEngine::HealthCheckCallbackFunc(&record->service);
    ASSERT_NE(record->errorString, nullptr);
    EXPECT_EQ(std::string(record->errorString), VarnisEngine::GetHCErrorString(-2503));
    free(record->errorString);
    record->errorString = nullptr;
}

TEST_F(EngineTest, HealthCheckWithoutRetriesMakesNoProbe)
{
    Start();
    // With no retries, no probe is made. The result is unhealthy with rc 0, which the table maps
    // to the first timeout message.
    ScopedInt retries(HCEngine::MaxRetryCount, 0);
    hc_srv_data_t *record = &VarnisEngine::HCData;
    VarnisEngine::HealthCheckCallbackFunc(&record->service);
    EXPECT_EQ(cvufeng_standin_calls("CV_VR_rateFileCtx"), 0);
    EXPECT_FALSE(record->healthy);
    ASSERT_NE(record->errorString, nullptr);
    EXPECT_EQ(std::string(record->errorString).find("Connection to the Varnis service timed out."), 0u);
    free(record->errorString);
    record->errorString = nullptr;
    EXPECT_TRUE(log.Contains("Lost connectivity to backend service (0)"));
}


/* The rating-client stand-in records the options set only for a test that asked: the
 * installed daemon runs it too and sets the options again at every configuration (the
 * token and the proxy password among them). A reset forgets the request. */
TEST(RatingClientStandIn, OptionsAreRecordedOnlyWhileAsked)
{
    const uint32_t value = 7;
    cvufeng_standin_reset();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(CV_VR_setOption(CV_VR_OPTION_CACHE_SIZE, &value, sizeof(value)), 1);
    EXPECT_EQ(cvufeng_standin_option_count(), 0);
    cvufeng_standin_set_recording(1);
    ASSERT_EQ(CV_VR_setOption(CV_VR_OPTION_CACHE_SIZE, &value, sizeof(value)), 1);
    ASSERT_EQ(cvufeng_standin_option_count(), 1);
    int id = -1;
    uint32_t copy = 0;
    size_t size = 0;
    ASSERT_EQ(cvufeng_standin_option(0, &id, &copy, sizeof(copy), &size), 0);
    EXPECT_EQ(id, CV_VR_OPTION_CACHE_SIZE);
    EXPECT_EQ(size, sizeof(copy));
    EXPECT_EQ(copy, value);
    cvufeng_standin_reset();
    ASSERT_EQ(CV_VR_setOption(CV_VR_OPTION_CACHE_SIZE, &value, sizeof(value)), 1);
    EXPECT_EQ(cvufeng_standin_option_count(), 0);
}
/* While the rating service stays unreachable the health thread checks it again and again
 * and the category stays unhealthy, so nobody takes the record's error text: each failed
 * check replaced the text of the one before, and each good one set it to null, without
 * freeing it. Run through the category as the health thread runs it (the check thread,
 * the judgement, the disconnected event that takes the text on the change to unhealthy);
 * under LeakSanitizer a text lost fails the test here, not only at the program's end. */
TEST_F(EngineTest, RepeatedHealthChecksLoseNoErrorText)
{
    Start();
    ScopedInt retries(HCEngine::MaxRetryCount, 1);
    // The common category runs the check, judges the result and, on a change to unhealthy, takes
    // the record's text through the disconnected event.
    HCCategoryBase *category = HCEngine::GetInstance()->GetCategory(HC_CATEGORY_COMMON);
    ASSERT_NE(category, nullptr);
    // The state is saved so it can be restored at the end, leaving later tests unaffected.
    const uint8_t stateBefore = category->GetState();
    hc_srv_data_t *record = &VarnisEngine::HCData;
    struct Case {
        const char *name;
        const char *probes; /* one check each: F the probe fails, G it answers */
    } cases[] = {
        {"unreachable throughout", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
        {"failing and answering in turn", "FGFGFGFGFGFGFGFGFGFGFGFGFGFGFGFGFGFGFGFG"},
        {"runs of each", "GFFFFFFFFFFGGGGGFFFFFGGFFFFFFFFFF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *p = c.probes; *p != '\0'; ++p) {
            const bool good = *p == 'G';
            // This is read before the check, because the text is taken only when the state changes
            // to unhealthy.
            const bool wasUnhealthy = category->GetState() == HC_STATE_UNHEALTHY;
            cvufeng_standin_set_default_rate_result(good ? 1 : -727);
            category->DoHealthCheck();
            ASSERT_EQ(record->healthy, good) << "check " << (p - c.probes);
            /* The category took the text of the check that made it unhealthy; a later
             * failed check keeps its own text for the next change. */
            if (good || !wasUnhealthy) {
                EXPECT_EQ(record->errorString, nullptr) << "check " << (p - c.probes);
            } else {
                ASSERT_NE(record->errorString, nullptr) << "check " << (p - c.probes);
                EXPECT_EQ(std::string(record->errorString).find("Connection to the Varnis service timed out."), 0u);
            }
        }
    }
#ifdef ZV_LEAK_CHECK
    // The recoverable check reports lost texts now and lets the test continue.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "error texts were lost (leak report above)";
#endif
    free(record->errorString);
    record->errorString = nullptr;
    category->SetState(stateBefore);
}

TEST_F(EngineTest, FailOpenMonitorEndsWithASuccessfulProbe)
{
    Start();
    // Three failed ratings turn fail-open on.
    cvufeng_standin_set_default_rate_result(-2504);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Rate(), -2504);
    ASSERT_TRUE(engine->monitor.IsFailOpened());
    /* Failed probes during fail-open mode change nothing. */
    EXPECT_FALSE(VarnisEngine::FailOpenCallbackFunc());
    EXPECT_TRUE(engine->monitor.IsFailOpened());
    cvufeng_standin_set_default_rate_result(1);
    // The signal wakes the monitor so it probes at once.
    engine->monitor.SendSignal();
    /* The monitor leaves the mode first, then clears the engine's bit. */
    EXPECT_TRUE(WaitFor([&] { return !engine->monitor.IsFailOpened(); }, 5000));
    EXPECT_TRUE(WaitFor([] { return (HCEngine::GetInstance()->GetFailOpenState() & 1u) == 0; }, 5000));
    // A successful probe resets the failure count to zero.
    EXPECT_EQ(engine->monitor.GetFailureCount(), 0);
}

/* A stop while the monitor's probe waits on a slow service cancelled the probe after
 * the one-second wait for busy handles: its client and hash handle stayed alive, the
 * busy count stayed at 1 (every later wait timed out) and the pool's cap shrank. */
TEST_F(EngineTest, StopDuringADelayedProbeLeaksNoHandle)
{
    Start();
    // Every rating call now waits three seconds, longer than the delete-all wait measured in
    // DeleteAllGivesUpAfterAboutOneSecond.
    cvufeng_standin_set_rate_delay_us(3000000);
    engine->monitor.SendSignal();
    // The test waits until the monitor's probe is inside the rating call and holds the one busy
    // handle.
    ASSERT_TRUE(WaitFor([] { return cvufeng_standin_calls("CV_VR_rateFileCtx") == 1; }));
    EXPECT_EQ(engine->BusyHandleCount(), 1);
    EXPECT_TRUE(engine->StopEngine());
    // The stop must not reach the delete-all timeout. The probe's client handle and hash handle
    // are released, and the monitor is no longer checking.
    EXPECT_FALSE(log.Contains("delete all busy handle failed: timeout"));
    EXPECT_EQ(engine->BusyHandleCount(), 0);
    EXPECT_EQ(cvufeng_standin_live_handles(), 0);
    EXPECT_EQ(cvufeng_standin_live_hash_handles(), 0);
    EXPECT_FALSE(engine->monitor.IsChecking());

    /* Started again and re-configured: no wait for a lost handle, the full cap. */
    cvufeng_standin_set_rate_delay_us(0);
    Start();
    GlobalFields fields;
    fields.hostGuid = "H-after-stop";
    Apply(fields);
    EXPECT_FALSE(log.Contains("delete all busy handle failed: timeout"));
    std::vector<VarnisHandle *> held;
    // All VARNIS_MAX_HANDLES handles can be taken, so no slot is still counted for the stopped
    // probe.
    for (int i = 0; i < VARNIS_MAX_HANDLES; ++i) {
        VarnisHandle *h = nullptr;
        ASSERT_EQ(engine->GetHandleFromPool(&h), 1) << i;
        held.push_back(h);
    }
    for (VarnisHandle *h : held)
        engine->PutHandleToPool(h);
    EXPECT_EQ(Rate(), 1);
    EXPECT_EQ(engine->BusyHandleCount(), 0);
}

TEST_F(EngineTest, LogBridgeMapsLevelsAndCutsLongText)
{
    struct Case {
        int level;
        const char *frame;
    } cases[] = {{0, "[zv_am/2] | "}, {1, "[zv_am/3] | "}, {2, "[zv_am/4] | "},
                 {3, "[zv_am/6] | "}, {4, "[zv_am/7] | "}, {9, "[zv_am/7] | "}};
    for (const Case &c : cases) {
        log.Clear();
        cvufeng_standin_log(c.level % 2, c.level, "bridged line");
        if (c.level <= 4) {
            ASSERT_EQ(log.Lines().size(), 1u) << c.level;
            EXPECT_EQ(log.Lines()[0].find(std::string(c.frame) +
                                          "[VARNIS] bridged line [cvufeng.cpp:0:cvufeng_standin_log]"),
                      0u)
                << c.level;
        } else {
            EXPECT_TRUE(log.Lines().empty()); /* the check callback refuses level 9 */
            EXPECT_EQ(VarnisEngine::cvvre_log_level_convert(static_cast<CV_VR_LOG_LEVEL>(9)), 7);
        }
    }
    {
        // A mask with only bit 3 set passes level 3 alone, so a client level-4 line, written at
        // level 7, is dropped.
        LogMask only3(1 << 3);
        log.Clear();
        cvufeng_standin_log(1, 4, "debug line");
        EXPECT_TRUE(log.Lines().empty());
    }
    log.Clear();
    std::string longText(600, 'z');
    VarnisEngine::cvvre_write_log(CV_VR_LOG_ERROR, "fn", "file.cpp", 12, "%s", longText.c_str());
    ASSERT_EQ(log.Lines().size(), 1u);
    // The 600 characters are cut to 255 before the "[file:line:function]" suffix is added.
    EXPECT_NE(log.Lines()[0].find("[VARNIS] " + std::string(255, 'z') + " [file.cpp:12:fn]"),
              std::string::npos);
}

/* ---- concurrency ---- */

TEST_F(EngineTest, PoolHoldsAt128UnderConcurrency)
{
    Start();
    // Held ratings block inside the client until they are released, so each one keeps its handle
    // busy.
    cvufeng_standin_hold_ratings(1);
    const int kThreads = 200;
    std::atomic<int> rated{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            int rc = Rate();
            (rc == 1 ? rated : rc == 0 ? refused : other)++;
        });
    // 128 threads end up held in the client, and the other 72 are refused.
    EXPECT_TRUE(WaitFor([] { return cvufeng_standin_held_ratings() == 128; }, 20000));
    EXPECT_TRUE(WaitFor([&] { return refused.load() == kThreads - 128; }, 20000));
    EXPECT_EQ(engine->BusyHandleCount(), 128);
    cvufeng_standin_hold_ratings(0);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(rated.load(), 128);
    EXPECT_EQ(refused.load(), kThreads - 128);
    EXPECT_EQ(other.load(), 0);
    // The client never held more than 128 handles at once.
    EXPECT_EQ(cvufeng_standin_peak_handles(), 128);
    EXPECT_EQ(engine->FreeHandleCount(), 128);
    EXPECT_EQ(engine->monitor.GetFailureCount(), 0); /* refusals are not counted */
    // Each refused thread logs the refusal exactly once, 72 in all.
    EXPECT_EQ(log.Count("[VARNIS] handle count > 128 ["), static_cast<size_t>(kThreads - 128));
}

TEST_F(EngineTest, ConfigurationChangesWhileRating)
{
    Start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> raters;
    std::atomic<int> bad{0};
    for (int i = 0; i < 8; ++i)
        raters.emplace_back([&] {
            while (!stop) {
                int rc = Rate("0000-0000-0000");
                // While the configuration changes, a rating may succeed or be refused, but no
                // other rc is allowed.
                if (rc != 1 && rc != 0)
                    ++bad;
                std::shared_ptr<const VarnisConfig> c = engine->Config();
                // Config() returns a snapshot, so its tenant must come from the same update as its
                // host ("H-5" goes with "T-5"). An empty tenant is allowed for the record from
                // before the first update.
                if (c->tenantGuid != "" && c->tenantGuid != "T-" + c->hostGuid.substr(2))
                    ++bad;
            }
        });
    for (int i = 0; i < 200; ++i) {
        std::string host = "H-" + std::to_string(i), tenant = "T-" + std::to_string(i);
        GlobalFields s;
        s.hostGuid = host.c_str();
        s.tenant = tenant.c_str();
        // Each update changes the host GUID and the tenant together, so a mixed snapshot would
        // show up in the raters' check.
        Apply(s);
    }
    stop = true;
    for (auto &t : raters)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Once the raters stop, no handle is left busy.
    EXPECT_EQ(engine->BusyHandleCount(), 0);
}

}  // namespace
