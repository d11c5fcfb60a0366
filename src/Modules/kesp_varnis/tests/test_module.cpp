/* The module loaded the way the daemon loads it: through the module manager beside the
 * event dispatcher, over the rating-client stand-in. Events are sent as their senders
 * send them; the codes that the framework does not pass on are read by calling the
 * module's receive_event slot. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/module_mgr.h"
#include "varnis_module.h"
#include "varnis_test_support.h"

namespace {

// Drives the varnis module as the daemon does: each ModuleTest case loads the dispatcher and then
// the module through ManagedModule, scripts the rating client's results, and sends events either
// synchronously through the framework or straight into the module's receive_event slot. Each case
// then checks the return code, the reply buffer, the captured log lines and the client's recorded
// calls and options. ModuleLoadTest defers loading so a case can script the client before
// start-up, and the shared loadedBefore flag lets cases that need a freshly mapped library skip.
// The deployment case builds its own settings file and modules outside the fixture.
const char kToken[] = "abcdef.gh.1234";
// Distinct secret values, so the log checks can search for them and prove that neither is ever
// written to a log line.
const char kProxyPassword[] = "proxy-pass-987";

// Lets an EventPtr hand the event back through kesp_event_release on scope exit, including when an
// ASSERT returns early from a case.
struct EventDeleter {
    void operator()(kesp_event *e) const { kesp_event_release(e); }
};
using EventPtr = std::unique_ptr<kesp_event, EventDeleter>;

// Builds an event addressed to the varnis module from a fixed source id; the event takes the
// payload pointer as given, and payload_free is nullptr in every call here except the global
// config in the deployment case.
EventPtr NewEvent(uint32_t type, void *payload, uint64_t size, kesp_free_func payload_free)
{
    EventPtr e(kesp_event_alloc(0));
    e->target_module_id = KESP_EVENT_VARNIS;
    e->source_module_id = 0x7a0000;
    e->event_type = type;
    e->payload = payload;
    e->payload_size = size;
    e->payload_free = payload_free;
    return e;
}

// Heap rating from calloc, so all other fields are zero; snprintf bounds the GUID copy to the
// field and terminates it, and sha1 is bytes 0..19 and md5 bytes 0x80..0x8f, so every request
// carries the same hashes.
kesp_varnis_file_rating *NewRating(const char *guid)
{
    kesp_varnis_file_rating *r =
        static_cast<kesp_varnis_file_rating *>(calloc(1, sizeof(kesp_varnis_file_rating)));
    snprintf(r->guid, sizeof(r->guid), "%s", guid);
    for (int i = 0; i < 20; ++i)
        r->sha1[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 16; ++i)
        r->md5[i] = static_cast<unsigned char>(0x80 + i);
    return r;
}

/* The module library may stay mapped after an unload, and its engine with it: a case
 * that needs the engine as first made runs only where nothing loaded it before (CTest
 * runs each case in a process of its own). */
bool loadedBefore = false;

// Owns the dispatcher and varnis modules; TearDown destroys varnis before the dispatcher, the
// reverse of the order Load creates them.
class ModuleTest : public VarnisFixture {
protected:
    void SetUp() override
    {
        VarnisFixture::SetUp();
        // ModuleLoadTest clears loadInSetUp, so its cases can script the client first and then
        // call Load themselves.
        if (loadInSetUp)
            Load();
    }
    void Load()
    {
        // Set before loading, so any later case in the same process knows the library was mapped
        // and can skip.
        loadedBefore = true;
        dispatcher.reset(new ManagedModule(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH));
        varnis.reset(new ManagedModule(KESP_EVENT_VARNIS, VARNIS_MODULE_PATH));
        // Only the dispatcher's start is asserted here, because FailedStartLeavesTheModuleStopping
        // expects the varnis module not to start.
        ASSERT_TRUE(dispatcher->Started());
    }
    void TearDown() override
    {
        // Releases held ratings before unloading, so no rating call is left held in the client
        // while the module stops.
        cvufeng_standin_hold_ratings(0);
        varnis.reset();
        dispatcher.reset();
        VarnisFixture::TearDown();
    }
    /* receive_event of the loaded module, with its own context. */
    int Receive(kesp_event *event, void *ctx = reinterpret_cast<void *>(-1))
    {
        _kesp_module *m = varnis->Record();
        // The -1 sentinel default means the module's own context, so an explicit nullptr can test
        // the no-context path; the framework is bypassed and receive_event's return code comes
        // back as is.
        return m->ope->receive_event(ctx == reinterpret_cast<void *>(-1) ? m->context : ctx, event,
                                     nullptr, nullptr);
    }
    /* A rating sent synchronously as a requester sends it; the reply text or "<none>". */
    std::string SendRating(const char *guid)
    {
        EventPtr e = NewEvent(KESP_EVENT_VARNIS_RATE_FILE, NewRating(guid),
                              sizeof(kesp_varnis_file_rating), nullptr);
        send_kesp_event_sync(e.get());
        if (e->result == nullptr)
            return "<none>";
        // result_size must count the terminator: a reply of "rating:ok" is 9 characters, so 10.
        EXPECT_EQ(e->result_size, strlen(static_cast<char *>(e->result)) + 1);
        return static_cast<char *>(e->result);
    }
    int ReceiveRating(const char *guid)
    {
        // Same request as SendRating, but delivered straight to receive_event, returning its code
        // instead of a reply.
        EventPtr e = NewEvent(KESP_EVENT_VARNIS_RATE_FILE, NewRating(guid),
                              sizeof(kesp_varnis_file_rating), nullptr);
        return Receive(e.get());
    }
    /* A global configuration through the dispatcher, as the command handler sends it. */
    void DispatchGlobal(const GlobalFields &fields)
    {
        // g.release() stops the GlobalConfigPtr from freeing the config, and payload_free names
        // kesp_event_free_global_config for the event's own cleanup.
        GlobalConfigPtr g = MakeGlobal(fields);
        EventPtr e(kesp_event_alloc(0));
        // Sent to the dispatcher, not to varnis, so the options recorded afterwards show the
        // config reached the module through the dispatcher.
        e->target_module_id = KESP_EVENT_DISPATCHER;
        e->source_module_id = KESP_EVENT_MGMT;
        e->event_type = KESP_EVENT_DISPATCHER_GLOBAL_CONFIG;
        e->payload = g.release();
        e->payload_free = kesp_event_free_global_config;
        send_kesp_event_sync(e.get());
    }

    std::unique_ptr<ManagedModule> dispatcher, varnis;
    // When false, SetUp leaves dispatcher and varnis empty until a case calls Load().
    bool loadInSetUp = true;
};

/* Loads the module only after the test has scripted the stand-in. */
class ModuleLoadTest : public ModuleTest {
protected:
    ModuleLoadTest() { loadInSetUp = false; }
};

TEST_F(ModuleTest, StartsAndAnswersTheVersion)
{
    ASSERT_TRUE(varnis->Started());
    EXPECT_TRUE(log.Contains("[zv_am/4] | [VARNIS] *** kesp_varnis_so_loaded()*** |"));
    EXPECT_TRUE(log.Contains("[zv_am/4] | [VARNIS] varnis_module_init() done. |"));
    EXPECT_TRUE(log.Contains("[zv_am/2] | [VARNIS] varnis_module_start() >> |"));
    EXPECT_TRUE(log.Contains("[zv_am/2] | [VARNIS] varnis_module_start() <<\n |"));
    // The module reports the same id as its module_id and as its interest value, and offers no
    // crash handler.
    EXPECT_EQ(varnis->Record()->ope->module_id(), 0x44b000u);
    EXPECT_EQ(varnis->Record()->ope->interested_event(nullptr), 0x44b000u);
    EXPECT_EQ(varnis->Record()->ope->crash, nullptr);

    EventPtr e = NewEvent(KESP_EVENT_VARNIS_GET_ENGINE_VER, nullptr, 0, nullptr);
    send_kesp_event_sync(e.get());
    ASSERT_NE(e->result, nullptr);
    EXPECT_STREQ(static_cast<char *>(e->result), "1.0.0");
    // result_size counts the terminator: "1.0.0" is 5 characters plus 1.
    EXPECT_EQ(e->result_size, 6u);
    EXPECT_TRUE(log.Contains("[zv_am/6] | [VARNIS] varnis_module_receive_event( 4501505 ) >> |"));
    EXPECT_TRUE(log.Contains("[zv_am/6] | [VARNIS] >> KESP_EVENT 4501505 << |"));
    EXPECT_TRUE(log.Contains("[zv_am/6] | [VARNIS] varnis_module_receive_event(), rc=0 << |"));

    log.Clear();
    // Resetting only varnis unloads it while the dispatcher stays up; the log was cleared just
    // before, so only shutdown lines are matched, and the engine must be uninitialised exactly
    // once.
    varnis.reset();
    EXPECT_TRUE(log.Contains("[zv_am/5] | [VARNIS] varnis_module_notify_stop() >> |"));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [VARNIS] varnis_module_stop() >> |"));
    EXPECT_TRUE(log.Contains("[zv_am/4] | [VARNIS] varnis_module_stop() << |"));
    EXPECT_TRUE(log.Contains("[zv_am/4] | [VARNIS] varnis_module_destroy() done |"));
    EXPECT_EQ(cvufeng_standin_calls("CV_VR_uninitEng"), 1);
}

TEST_F(ModuleLoadTest, VersionIsEmptyWhenNeverRead)
{
    // An engine kept from an earlier load in this process would not repeat the scripted failing
    // version read, so the case can only run in a fresh process.
    if (loadedBefore)
        GTEST_SKIP() << "needs a process where the module was not loaded before";
    // Scripted before Load, so the version read at start-up fails; the reply is then the empty
    // string with result_size 1.
    cvufeng_standin_set_result("CV_UF_getEngineVersion", -1);
    Load();
    ASSERT_TRUE(varnis->Started());
    EventPtr e = NewEvent(KESP_EVENT_VARNIS_GET_ENGINE_VER, nullptr, 0, nullptr);
    EXPECT_EQ(Receive(e.get()), 0);
    ASSERT_NE(e->result, nullptr);
    EXPECT_STREQ(static_cast<char *>(e->result), "");
    EXPECT_EQ(e->result_size, 1u);
    EXPECT_TRUE(log.Contains("[VARNIS] Can not get Varnis engine version: rc=-1 ["));
}

TEST_F(ModuleLoadTest, FailedStartLeavesTheModuleStopping)
{
    // A failing engine init makes start fail, yet the module's context must still exist afterwards
    // with stopping set to 1.
    cvufeng_standin_set_result("CV_VR_initEng", -7);
    Load();
    EXPECT_FALSE(varnis->Started());
    EXPECT_TRUE(log.Contains("[zv_am/3] | [VARNIS] varnis_module_start(): Init Varnis engine failed |"));
    EXPECT_TRUE(log.Contains("[zv_am/3] | [VARNIS] varnis_module_start() encounter error, apply clean up. |"));
    auto *ctx = static_cast<varnis_module_ctx *>(varnis->Context());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->stopping.load(), 1);
}

TEST_F(ModuleTest, GlobalConfigurationThroughTheDispatcher)
{
    // Cleared so only the options set by this configuration are recorded.
    cvufeng_standin_clear_options();
    GlobalFields s;
    s.server = "rs1.test:8080";
    s.hostGuid = "HOST-1";
    s.tenant = "TEN";
    s.company = "CMP";
    s.proxyEnable = 1;
    s.proxyType = 2;
    s.proxyAuth = 1;
    s.proxyAddr = "px";
    s.proxyPort = 8080;
    s.proxyUser = "pu";
    s.proxyPass = kProxyPassword;
    DispatchGlobal(s);
    std::vector<RecordedOption> o = RecordedOptions();
    // Three options in this order: the server record with host and port split, a 4-byte value of
    // 1, and the proxy record, where proxy type 2 in the config is recorded as 3.
    ASSERT_EQ(RecordedOptionIds(), (std::vector<int>{1, 9, 2}));
    EXPECT_EQ(o[0].bytes, ServerRecord(8080, "rs1.test"));
    EXPECT_EQ(o[1].bytes, U32Bytes(1));
    EXPECT_EQ(o[2].bytes, ProxyRecord(3, 8080, "px", "pu", kProxyPassword));

    cvufeng_standin_clear_options();
    // The identical config a second time must set no option at all; the module logs the skip
    // instead.
    DispatchGlobal(s);
    EXPECT_EQ(cvufeng_standin_option_count(), 0);
    EXPECT_TRUE(log.Contains("New global config is the same as current one, skip"));

    /* Ratings for this host carry the host GUID and the identity items. */
    cvufeng_standin_set_reply("rating:ok");
    // The default GUID "0000-0000-0000" is replaced by the configured host GUID, while "vm-7"
    // below is passed through unchanged; identity items come from company and tenant.
    EXPECT_EQ(SendRating("0000-0000-0000"), "rating:ok");
    char buf[256];
    ASSERT_EQ(cvufeng_standin_last_guid(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "HOST-1");
    ASSERT_EQ(cvufeng_standin_last_items(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "clpid=CMP;tenantid=TEN");
    ASSERT_EQ(cvufeng_standin_last_hash_kinds(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "1,0");
    EXPECT_EQ(SendRating("vm-7"), "rating:ok");
    ASSERT_EQ(cvufeng_standin_last_guid(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "vm-7");
    // The proxy password must not appear in any captured line.
    EXPECT_FALSE(log.Contains(kProxyPassword));
}

TEST_F(ModuleTest, BadInput)
{
    ASSERT_TRUE(varnis->Started());
    struct Case {
        const char *name;
        uint32_t type;
        size_t payloadBytes; /* allocated and zeroed; 0 = no payload */
        // The checks go by payloadSize, not by the allocation: 84 allocated bytes claimed as 0
        // still fail as "0 bytes".
        uint64_t payloadSize;
        int rc;
        const char *line;
    } cases[] = {
        {"rate without payload", KESP_EVENT_VARNIS_RATE_FILE, 0, 0, -1, "[zv_am/3] | [VARNIS] NULL == file_rating |"},
        {"rate too short", KESP_EVENT_VARNIS_RATE_FILE, 83, 83, -1, "[VARNIS] file_rating too short: 83 bytes"},
        {"rate size unknown", KESP_EVENT_VARNIS_RATE_FILE, 84, 0, -1, "[VARNIS] file_rating too short: 0 bytes"},
        {"global without payload", KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, 0, 0, -1, "[zv_am/3] | [VARNIS] NULL == pglobal_config |"},
        {"global too short", KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, 100, 100, -1, "[VARNIS] pglobal_config too short: 100 bytes"},
        {"registered but unsupported", KESP_EVENT_DISPATCHER_AM_REALTIME_ENABLED, 0, 0, -48,
         "[zv_am/6] | [VARNIS] The event type(1151373) is not supported |"},
        {"unknown", 0x44b0ff, 0, 0, -48, "The event type(4501759) is not supported"},
    };
    // Each case gets a fresh log so its line is matched only against its own call, and no case may
    // leave a result.
    for (const Case &c : cases) {
        void *payload = c.payloadBytes != 0 ? calloc(1, c.payloadBytes) : nullptr;
        EventPtr e = NewEvent(c.type, payload, c.payloadSize, nullptr);
        log.Clear();
        EXPECT_EQ(Receive(e.get()), c.rc) << c.name;
        EXPECT_TRUE(log.Contains(c.line)) << c.name;
        EXPECT_EQ(e->result, nullptr) << c.name;
    }
    // None of the refused events reached the rating client.
    EXPECT_EQ(cvufeng_standin_calls("CV_VR_rateFileCtx"), 0);

    /* A GUID without its terminator within 48 bytes. */
    kesp_varnis_file_rating *r = NewRating("x");
    // Fills every GUID byte so no NUL remains; the module must return -1 rather than use the
    // field.
    memset(r->guid, 'g', sizeof(r->guid));
    EventPtr e = NewEvent(KESP_EVENT_VARNIS_RATE_FILE, r, sizeof(*r), nullptr);
    EXPECT_EQ(Receive(e.get()), -1);
    EXPECT_TRUE(log.Contains("[VARNIS] file_rating guid has no terminator"));

    /* No context, no event. */
    EXPECT_EQ(Receive(e.get(), nullptr), -22);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [VARNIS] module not init! |"));
    EXPECT_EQ(Receive(nullptr), -22);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [VARNIS] receive NULL event! |"));

    /* Unsupported types without bit 6: -48 at once, no line. */
    LogMask quiet(1 << 3);
    log.Clear();
    EventPtr u = NewEvent(0x44b0ff, nullptr, 0, nullptr);
    EXPECT_EQ(Receive(u.get()), -48);
    // An empty log proves this path logs nothing at this mask, and it still never reaches the
    // client.
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(cvufeng_standin_calls("CV_VR_rateFileCtx"), 0);
}

TEST_F(ModuleTest, EventsAfterNotifyStopAreRefused)
{
    // NotifyStopModule only signals the stop while the module stays loaded, so receive_event can
    // still be called and must return -143 without rating.
    ModuleMgr::GetInstance()->NotifyStopModule(varnis->Record());
    log.Clear();
    EXPECT_EQ(ReceiveRating("vm"), -143);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [VARNIS] Receive shutdown. VARNIS object might be destroyed. |"));
    EXPECT_EQ(cvufeng_standin_calls("CV_VR_rateFileCtx"), 0);
}

TEST_F(ModuleTest, FailOpenOnAndOffThroughTheMonitor)
{
    // Every rating now fails with -727; three failed requests are enough for the next request to
    // find fail-open mode on.
    cvufeng_standin_set_default_rate_result(-727);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ReceiveRating("vm"), -1);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [VARNIS] GetFileRating() failed, rc=-727 |"));
    int rated = cvufeng_standin_calls("CV_VR_rateFileCtx");
    EXPECT_EQ(rated, 3);

    /* In fail-open mode a request fails at once and wakes the monitor, whose probe
     * still fails: the mode stays on. */
    cvufeng_standin_hold_ratings(1);
    log.Clear();
    EXPECT_EQ(ReceiveRating("vm"), -1);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [VARNIS] fail opened |"));
    // Waits until the probe is held in the client: exactly one call in flight.
    EXPECT_TRUE(WaitFor([] { return cvufeng_standin_held_ratings() == 1; }, 5000));
    /* A second request while the probe runs: -1 as well, and no second probe. */
    EXPECT_EQ(ReceiveRating("vm"), -1);
    EXPECT_TRUE(log.Contains("Doing monitor checking, give up"));
    // Releasing lets the probe finish: four calls in all, three requests plus one probe, since the
    // fail-open requests never reached the client.
    cvufeng_standin_hold_ratings(0);
    EXPECT_TRUE(WaitFor([] { return cvufeng_standin_calls("CV_VR_rateFileCtx") == 4; }, 5000));

    /* The service answers again: the next wake-up ends fail-open mode. */
    cvufeng_standin_set_default_rate_result(1);
    // Each attempt both asks for a rating and wakes the monitor; the loop repeats until a request
    // returns 0, which happens once a successful probe has ended fail-open mode.
    EXPECT_TRUE(WaitFor([&] {
        // Built by hand so each retry allocates and releases its own event inside the lambda.
        kesp_event *e = kesp_event_alloc(0);
        e->event_type = KESP_EVENT_VARNIS_RATE_FILE;
        e->payload = NewRating("vm");
        e->payload_size = sizeof(kesp_varnis_file_rating);
        int rc = Receive(e);
        kesp_event_release(e);
        return rc == 0;
    }, 5000));
    EXPECT_TRUE(WaitFor([&] { return log.Contains("Turn OFF Fail-Open mode"); }, 5000));
}

TEST_F(ModuleTest, FailOpenOffRatesEveryRequest)
{
    /* Two failures stay below the trigger: requests keep reaching the service. */
    int results[] = {-1, -1};
    // The first two rating calls return -1 and the third succeeds, so the third request returns 0.
    cvufeng_standin_set_rate_results(results, 2);
    EXPECT_EQ(ReceiveRating("vm"), -1);
    EXPECT_EQ(ReceiveRating("vm"), -1);
    EXPECT_EQ(ReceiveRating("vm"), 0);
    // All three requests reached the client and fail-open was never logged.
    EXPECT_EQ(cvufeng_standin_calls("CV_VR_rateFileCtx"), 3);
    EXPECT_FALSE(log.Contains("fail opened"));
}

/* The deployment's settings file in a private root: the token goes to the client and
 * nowhere else. Runs only under tests/helpers/zv_private_root.sh. */
TEST(DeploymentPrivate, TokenFromTheSettingsFile)
{
    // Skips unless the variable is set, because the case writes a fixed absolute path.
    if (getenv("VARNIS_PRIVATE_ROOT") == nullptr)
        GTEST_SKIP() << "needs the private root";
    EnterScratchWorkDir();
    // Not a fixture case, so it sets up its work dir, client and log capture itself.
    ResetRecordingRatingClient();
    LogCapture log;
    LogMask mask(0xff);
    const char *path = "/var/opt/zv_agent/am/varnis.ini";
    std::string text = std::string("server=rs.deploy.test:8080\ntoken=") + kToken + "\n";
    // Mode 0600, which the module accepts; the second half of the case loosens it to 0644.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(close(fd), 0);
    {
        // The modules live in this block, so both unload before the log is scanned below.
        ManagedModule dispatcher(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH);
        ManagedModule varnis(KESP_EVENT_VARNIS, VARNIS_MODULE_PATH);
        ASSERT_TRUE(varnis.Started());
        std::vector<RecordedOption> o = RecordedOptions();
        /* Port 8080: protocol 1, no TLS options; the token last, without terminator. */
        ASSERT_EQ(RecordedOptionIds(), (std::vector<int>{1, 3, 4, 6, 8, 9, 12}));
        EXPECT_EQ(o[0].bytes, ServerRecord(8080, "rs.deploy.test"));
        EXPECT_EQ(o[5].bytes, U32Bytes(1));
        // Compared as raw bytes: the recorded option is exactly the token text.
        EXPECT_EQ(std::string(o[6].bytes.begin(), o[6].bytes.end()), kToken);
        EXPECT_TRUE(log.Contains("[zv_am/4] | [VARNIS] Authentication token travels without TLS"));
        EXPECT_FALSE(log.Contains("No reputation settings"));

        GlobalFields s;
        s.proxyEnable = 1;
        s.proxyAuth = 1;
        s.proxyAddr = "px";
        s.proxyUser = "pu";
        s.proxyPass = kProxyPassword;
        GlobalConfigPtr g = MakeGlobal(s);
        // Delivered straight to receive_event after the token is set, with an authenticated proxy,
        // so the final log scan also covers proxy handling and a following rating.
        EventPtr e = NewEvent(KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, g.release(), 0,
                              kesp_event_free_global_config);
        EXPECT_EQ(varnis.Record()->ope->receive_event(varnis.Context(), e.get(), nullptr, nullptr), 0);
        EventPtr r = NewEvent(KESP_EVENT_VARNIS_RATE_FILE, NewRating("vm"),
                              sizeof(kesp_varnis_file_rating), nullptr);
        EXPECT_EQ(varnis.Record()->ope->receive_event(varnis.Context(), r.get(), nullptr, nullptr), 0);
    }
    // Every captured line, shutdown included, must be free of both secrets.
    for (const std::string &line : log.Lines()) {
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        EXPECT_EQ(line.find(kProxyPassword), std::string::npos) << line;
    }

    /* A file that group or others may read is refused: server and token stay empty. */
    ASSERT_EQ(chmod(path, 0644), 0);
    // Reset so only the second load's options are recorded.
    ResetRecordingRatingClient();
    {
        ManagedModule dispatcher(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH);
        ManagedModule varnis(KESP_EVENT_VARNIS, VARNIS_MODULE_PATH);
        ASSERT_TRUE(varnis.Started());
        std::vector<RecordedOption> o = RecordedOptions();
        ASSERT_FALSE(o.empty());
        EXPECT_EQ(o[0].bytes, ServerRecord(443, ""));
        EXPECT_TRUE(o.back().bytes.empty());
    }
}

}  // namespace
