/* The AM scan module's events, run the daemon's way: the module and the real
 * dispatcher loaded through the module manager, stand-ins for scan control, the
 * real-time hook and the on-demand scan module. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "amscan_deferred.h"
#include "amscan_test_host.h"
#include "fuzz_rtconfig.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"

namespace {

// Base for tests that drive the module through AmscanHost; TearDown sets kesp_running_on_zvva and
// kesp_running_platform back to 0, so a test that switches either cannot change the next test's
// host.
class AmscanEventsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        kesp_running_on_zvva = 0;
        kesp_running_platform = 0;
    }
    /* Sends an event the module answers and releases it; the module's result. */
    static int DeliverOnce(AmscanHost &host, kesp_event *event)
    {
        // Reads the module's code before releasing; tests that inspect the event afterwards call
        // host.Deliver and release it themselves.
        int rc = host.Deliver(event);
        kesp_event_release(event);
        return rc;
    }
};

// Each row delivers a bare event with no payload and no result, so every row ends in the module's
// own guards; the scanctrl count of 0 afterwards shows none of them was scanned.
TEST_F(AmscanEventsTest, EveryRowOfTheDispatch)
{
    LogMask mask(0xff);
    LogCapture log;
    AmscanHost host;
    // Null goes straight to receive_event: the module answers -1 and logs the null event at level
    // 3.
    EXPECT_EQ(host.Deliver(nullptr), -1);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [AMSCAN] Receive null event |"));

    // A row holds the event type, the return code the module must give, and a log text that must
    // appear (null: no text checked); among these rows only GET_METRICS without a result and the
    // two configurations without a payload return -1.
    const struct {
        uint32_t type;
        int rc;
        const char *text;
    } rows[] = {
        {KESP_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, 0, nullptr},
        {KESP_EVENT_DISPATCHER_PROC_1, 0, nullptr},
        {0x7a0001, 0, "[zv_am/6] | [AMSCAN] Unsupported event type |"},
        {KESP_EVENT_DISPATCHER_GET_METRICS, -1,
         "[zv_am/3] | [AMSCAN] Invalid result_data of KESP_EVENT_DISPATCHER_GET_METRICS event |"},
        {KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, -1, nullptr}, /* no payload */
        {KESP_EVENT_DISPATCHER_VM_CONFIG, -1,
         "[zv_am/3] | [AMSCAN] Failed to parse am config from VM config |"},
        /* file events without payload: nothing */
        {KESP_EVENT_DISPATCHER_FILE_MS, 0, nullptr},
        {KESP_EVENT_DISPATCHER_FILE_OPEN_PRE, 0, nullptr},
        {KESP_EVENT_DISPATCHER_FILE_1, 0, nullptr},
        {KESP_EVENT_DISPATCHER_FILE_1C1, 0, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.type);
        // Cleared per row, so a matched text comes from this row's event and not an earlier one.
        log.Clear();
        kesp_event *event = kesp_event_alloc(0);
        event->event_type = row.type;
        EXPECT_EQ(DeliverOnce(host, event), row.rc);
        if (row.text != nullptr) {
            EXPECT_TRUE(log.Contains(row.text));
        }
    }
    EXPECT_EQ(host.scanctrl.Calls(), 0);

    /* The pattern update flushes the cache and asks the hook to purge. */
    AmscanCore::AMScanCacheMap.AddCacheNode(AMScanCacheKey(), "x", nullptr, nullptr, 0);
    // Taken as a baseline, so the check counts only the call this pattern update causes.
    const int purges = host.hook.Calls();
    kesp_event *pattern = kesp_event_alloc(0);
    pattern->event_type = KESP_EVENT_DISPATCHER_PATTERN_UPDATE;
    // The node planted above gives the flush something to remove: Size 0 proves this update
    // emptied the cache, and the hook's one new call must be the purge, sent from the AM scan
    // module.
    EXPECT_EQ(DeliverOnce(host, pattern), 0);
    EXPECT_EQ(AmscanCore::AMScanCacheMap.Size(), 0u);
    ASSERT_EQ(host.hook.Calls(), purges + 1);
    EXPECT_EQ(host.hook.Last().type, static_cast<uint32_t>(KESP_EVENT_RTHOOK_PURGE_KERNEL_CACHE));
    EXPECT_EQ(host.hook.Last().source, static_cast<uint32_t>(KESP_EVENT_AMSCAN));
    EXPECT_TRUE(log.Contains("[zv_am/7] | [AMSCAN] Flush AMRT cache due to pattern update |"));
}

TEST_F(AmscanEventsTest, ProviderEventsWithoutWhatTheyNeed)
{
    LogMask mask(0xff);
    LogCapture log;
    AmscanHost host;
    /* no scan request */
    kesp_event *event = ProviderEvent(KESP_EVENT_DISPATCHER_FILE_0, "/f");
    kesp_file_common_t *file = static_cast<kesp_file_common_t *>(event->payload);
    // Freed and nulled here, so the record's free does not reach it again; the module then sees a
    // file record without a request and returns 0.
    kesp_event_free_scan_request(file->scan_request);
    file->scan_request = nullptr;
    EXPECT_EQ(DeliverOnce(host, event), 0);
    /* a payload too small for the record */
    event = ProviderEvent(KESP_EVENT_DISPATCHER_FILE_0, "/f");
    // 8 bytes is below sizeof(kesp_file_common_t), so the record is refused on its size; the
    // scanctrl count of 0 shows neither event was scanned.
    event->payload_size = 8;
    EXPECT_EQ(DeliverOnce(host, event), 0);
    EXPECT_EQ(host.scanctrl.Calls(), 0);
    /* no result, and a result of another type: scanned, nothing written, texts logged */
    event = ProviderEvent(KESP_EVENT_DISPATCHER_FILE_1, "/f", 10, 77, nullptr, 0, 0);
    EXPECT_EQ(DeliverOnce(host, event), 0);
    event = ProviderEvent(KESP_EVENT_DISPATCHER_FILE_1, "/f", 10, 77, nullptr, 0,
                          KESP_DISPATCH_RESULT_TYPE_QUERY_VM);
    EXPECT_EQ(DeliverOnce(host, event), 0);
    EXPECT_EQ(host.scanctrl.Calls(), 2);
    EXPECT_EQ(AmscanCore::AMScanCacheMap.Size(), 0u);

    // Called directly: null logs one text, and a METRICS-type result logs the other, both at level
    // 3; that event was never delivered, so it is released by hand.
    AmscanCore::SetAction(nullptr, 1);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [AMSCAN] SetAction to a NULL recv_data |"));
    event = ProviderEvent(KESP_EVENT_DISPATCHER_FILE_1, "/f", 10, 77, nullptr, 0,
                          KESP_DISPATCH_RESULT_TYPE_METRICS);
    AmscanCore::SetAction(event, 1);
    EXPECT_TRUE(
        log.Contains("[zv_am/3] | [AMSCAN]  SetAction to an invalid event dispatch result |"));
    kesp_event_release(event);
}

TEST_F(AmscanEventsTest, ProviderEventAnswersWithoutScan)
{
    LogMask mask(0xff);
    LogCapture log;
    // Fields: image and target path, event option, host args, volume_type, whether a cache entry
    // is planted, appliance mode, then the expected action and whether scanctrl was reached.
    // Action 2 without a scan is the module answering alone; action 1 with a scan is scanctrl's
    // configured verdict.
    const struct {
        const char *name;
        uint32_t type;
        const char *image;
        const char *target;
        uint32_t option;
        const char *args;
        uint8_t location;
        bool cached;
        bool zvva;
        uint32_t action;
        bool scanned;
    } cases[] = {
        {"container", KESP_EVENT_DISPATCHER_FILE_1, "/usr/bin/dockerd",
         "/var/lib/docker/overlay2/x/f", 0, "", 0, false, false, 2, false},
        {"container image from the options", KESP_EVENT_DISPATCHER_FILE_1, "/opt/podman",
         "/store/f", 0, "containerImg=/opt/podman,containerStorage=/store/", 0, false, false, 2,
         false},
        {"container, check skipped by the event", KESP_EVENT_DISPATCHER_FILE_1,
         "/usr/bin/dockerd", "/var/lib/docker/overlay2/x/f", 0x100, "", 0, false, false, 1, true},
        {"container, check off", KESP_EVENT_DISPATCHER_FILE_1, "/usr/bin/dockerd",
         "/var/lib/docker/overlay2/x/f", 0, "isContainerCheckEnabled=0", 0, false, false, 1, true},
        {"container image only on 0x11908d", KESP_EVENT_DISPATCHER_FILE_0, "/usr/bin/dockerd",
         "/var/lib/docker/overlay2/x/f", 0, "", 0, false, false, 1, true},
        {"other image", KESP_EVENT_DISPATCHER_FILE_1, "/usr/bin/dockerd2",
         "/var/lib/docker/overlay2/x/f", 0, "", 0, false, false, 1, true},
        {"network directory", KESP_EVENT_DISPATCHER_FILE_0, nullptr, "/mnt/nfs/f", 0, "", 2,
         false, false, 1, false},
        {"cached", KESP_EVENT_DISPATCHER_FILE_1C0, nullptr, "/f", 0, "", 0, true, false, 1, false},
        {"cached, virtual appliance", KESP_EVENT_DISPATCHER_FILE_1C0, nullptr, "/f", 0, "", 0,
         true, true, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A host per case, because args reach the module only when it is loaded; for example
        // "other image" differs from "container" only in /usr/bin/dockerd2, and that file is
        // scanned.
        AmscanHost host(c.args);
        if (c.cached) {
            AMScanCacheKey key;
            // Keyed with size 10 and mtime 77, the values ProviderEvent writes into the request,
            // so the lookup finds this entry; in appliance mode the file is scanned despite it.
            key.GenerateCacheKey(c.target, 10, 77);
            AmscanCore::AMScanCacheMap.AddCacheNode(key, c.target, nullptr, nullptr, 0);
        }
        kesp_running_on_zvva = c.zvva ? 1 : 0;
        kesp_event *event = ProviderEvent(c.type, c.target, 10, 77, c.image, c.option);
        // The case's location goes into volume_type: with 2, the /mnt/nfs file gets action 2 and
        // no scan; every other case uses 0.
        static_cast<kesp_file_common_t *>(event->payload)->scan_request->volume_type = c.location;
        EXPECT_EQ(host.Deliver(event), 0);
        EXPECT_EQ(ActionOf(event), c.action);
        EXPECT_EQ(host.scanctrl.Calls(), c.scanned ? 1 : 0);
        kesp_event_release(event);
        kesp_running_on_zvva = 0;
    }
    // Both texts come from the container cases, where /usr/bin/dockerd writes into the overlay2
    // tree.
    EXPECT_TRUE(log.Contains(
        "[zv_am/7] | proc_img_path:\"/usr/bin/dockerd\", target:\"/var/lib/docker/overlay2/x/f\" |"));
    EXPECT_TRUE(log.Contains("[zv_am/7] | Exclude container file path:\"/var/lib/docker/overlay2/x/f\" |"));
}

TEST_F(AmscanEventsTest, ImmediateRoadFeedsTheCacheOnCleanVerdicts)
{
    AmscanHost host;
    const struct {
        uint32_t verdict;
        bool cached;
    } cases[] = {{1, true}, {2, false}, {3, false}};
    // Verdict 1 is the only one that adds a cache entry; 2 and 3 reach the result but leave the
    // cache empty, and the flush per case keeps each Size check to its own verdict.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verdict);
        AmscanCore::AMScanCacheMap.FlushCache();
        host.scanctrl.action = c.verdict;
        kesp_event *event = ProviderEvent(KESP_EVENT_DISPATCHER_FILE_1, "/clean");
        EXPECT_EQ(host.Deliver(event), 0);
        EXPECT_EQ(ActionOf(event), c.verdict);
        EXPECT_EQ(AmscanCore::AMScanCacheMap.Size(), c.cached ? 1u : 0u);
        /* the provider's io-plugin and request are the event's again */
        EXPECT_NE(static_cast<kesp_file_common_t *>(event->payload)->scan_request, nullptr);
        kesp_event_release(event);
    }
    /* An on-demand file event is a manual request: never cached. */
    host.scanctrl.action = 1;
    AmscanCore::AMScanCacheMap.FlushCache();
    kesp_event *event = RequestEvent(KESP_EVENT_DISPATCHER_FILE_MS, "/ms");
    static_cast<kesp_scan_request *>(event->payload)->profile_type = 2;
    // With profile_type 2 set on the request, verdict 1 still reaches the result but nothing is
    // cached.
    EXPECT_EQ(host.Deliver(event), 0);
    EXPECT_EQ(ActionOf(event), 1u);
    EXPECT_EQ(AmscanCore::AMScanCacheMap.Size(), 0u);
    kesp_event_release(event);
}

TEST_F(AmscanEventsTest, GlobalConfigurationCases)
{
    LogMask mask(0xff);
    LogCapture log;
    /* Each step: AM feature, deferred setting of the configuration; expected queue. */
    struct Step {
        bool am;
        uint32_t deferred;
        // configured, active and queue are checked against Core()->configured,
        // deferred_scan_active and whether Deferred() returns a queue.
        bool configured, active, queue;
    };
    const struct {
        const char *name;
        const char *args;
        bool zvva;
        std::vector<Step> steps;
    } cases[] = {
        {"off while never on", "", false, {{false, 1, false, false, false}}},
        {"on with deferred", "", false, {{true, 1, true, true, true}}},
        {"on without deferred", "", false, {{true, 0, true, false, false}}},
        {"on, then off", "", false, {{true, 1, true, true, true}, {false, 1, false, false, false}}},
        {"deferred switched on and off",
         "",
         false,
         {{true, 0, true, false, false},
          {true, 1, true, true, true},
          {true, 1, true, true, true},
          {true, 0, true, false, false}}},
        {"option 0 forbids", "deferred_scan_enable=0", false, {{true, 1, true, false, false}}},
        {"option 1 wants", "deferred_scan_enable=1", false, {{true, 0, true, true, true}}},
        {"virtual appliance", "", true, {{true, 1, true, true, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host per case; in "option 0 forbids" the event asks for deferred 1 but the arg
        // deferred_scan_enable=0 wins, so configured is true while active and queue are false, and
        // "option 1 wants" is the mirror.
        AmscanHost host(c.args);
        kesp_running_on_zvva = c.zvva ? 1 : 0;
        int purges = 0;
        for (const Step &step : c.steps) {
            AMScanCacheKey key;
            // Planted before every step, so Size 0 after it proves this very configuration flushed
            // the cache.
            AmscanCore::AMScanCacheMap.AddCacheNode(key, "x", nullptr, nullptr, 0);
            EXPECT_EQ(DeliverOnce(host, GlobalConfigEvent(step.am, step.deferred)), 0);
            EXPECT_EQ(host.Core()->configured.load(), step.configured);
            // In appliance mode only the queue is checked: none is made even though the event asks
            // for one.
            if (!c.zvva) {
                EXPECT_EQ(host.Core()->deferred_scan_active.load(), step.active);
            }
            EXPECT_EQ(static_cast<bool>(host.Core()->Deferred()), step.queue);
            EXPECT_EQ(AmscanCore::AMScanCacheMap.Size(), 0u);
            // One hook call per global configuration, whatever it holds, the AM-off steps
            // included.
            EXPECT_EQ(host.hook.Calls(), ++purges);
        }
        kesp_running_on_zvva = 0;
    }
    // The gCpuUsage text comes from GlobalConfigEvent's default level 1; the Deferred Scan = 0
    // text from steps that send 0.
    EXPECT_TRUE(log.Contains("[zv_am/7] | HandleGlobalConfig, gCpuUsage = 1 |"));
    EXPECT_TRUE(log.Contains("[zv_am/7] | HandleGlobalConfig, AM feature = 1 |"));
    EXPECT_TRUE(log.Contains("[zv_am/7] | HandleGlobalConfig, Deferred Scan = 0 |"));
}

TEST_F(AmscanEventsTest, MetricsSection)
{
    // No workers, so nothing leaves the queue, and room for one entry, so the second distinct path
    // is the first refusal.
    AmscanHost host("deferred_scan_workers=0,deferred_scan_queue_size=1");
    kesp_event *metrics = kesp_event_alloc(0);
    metrics->event_type = KESP_EVENT_DISPATCHER_GET_METRICS;
    metrics->result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_METRICS);
    metrics->result_free = EventDispatchResultFree;
    EventDispatchResult *result = static_cast<EventDispatchResult *>(metrics->result);
    EventDispatchResultMetrics *body = static_cast<EventDispatchResultMetrics *>(result->body);
    // Every counter starts at 99, so the checks tell the slots the module writes from those it
    // leaves alone.
    for (uint64_t &counter : body->am_counters)
        counter = 99;
    /* Without a queue the first five stay as they are. */
    EXPECT_EQ(host.Deliver(metrics), 0);
    // Without a queue, slots 0 to 4 keep 99 while 5 and 6 read 0, so the module writes those two
    // even then.
    const uint64_t before[7] = {99, 99, 99, 99, 99, 0, 0};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(body->am_counters[i], before[i]) << i;

    /* With a queue (no workers, room for one): one queued, one full, one duplicate is
     * counted as full too. */
    EXPECT_EQ(DeliverOnce(host, GlobalConfigEvent(true, 1)), 0);
    // /a is queued, /b finds the one slot taken, and the repeated /a is refused as full, not as a
    // duplicate; each event still gets action 2 at once.
    for (const char *path : {"/a", "/b", "/a"}) {
        kesp_event *event = RequestEvent(KESP_EVENT_DISPATCHER_FILE_CLOSE_POST, path);
        EXPECT_EQ(host.Deliver(event), 0);
        EXPECT_EQ(ActionOf(event), 2u);
        kesp_event_release(event);
    }
    EXPECT_EQ(host.Deliver(metrics), 0);
    // Two refusals and one queued entry: 2 in slot 0, 1 in slot 3, 0 elsewhere.
    const uint64_t after[7] = {2, 0, 0, 1, 0, 0, 0};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(body->am_counters[i], after[i]) << i;
    // Released by hand, as it was delivered twice.
    kesp_event_release(metrics);
}

TEST_F(AmscanEventsTest, DeferredRoad)
{
    LogMask mask(0xff);
    LogCapture log;
    ScratchDir dir;
    dir.Write("f", "0123456789");
    const std::string path = dir.Path() + "/f";
    // The pause and rest intervals come from the host args; the global configuration with deferred
    // 1 then creates the queue the assert requires.
    AmscanHost host("_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000");
    EXPECT_EQ(DeliverOnce(host, GlobalConfigEvent(true, 1)), 0);
    ASSERT_TRUE(host.Core()->Deferred());

    /* An on-demand file event is scanned at once even now. */
    kesp_event *ms = RequestEvent(KESP_EVENT_DISPATCHER_FILE_MS, path);
    static_cast<kesp_scan_request *>(ms->payload)->profile_type = 2; /* manual: not cached */
    EXPECT_EQ(host.Deliver(ms), 0);
    // One scan and no duplicate request: on-demand events skip the queue even while it exists.
    EXPECT_EQ(host.scanctrl.Calls(), 1);
    EXPECT_EQ(host.dup_requests.load(), 0);
    kesp_event_release(ms);

    /* A deferrable event passes at once; the duplicate is scanned later. */
    kesp_event *close = RequestEvent(KESP_EVENT_DISPATCHER_FILE_CLOSE_POST, path);
    // The close event gets action 2 at once; rtscan copies its request (dup_requests 1), and that
    // copy is what is queued.
    EXPECT_EQ(host.Deliver(close), 0);
    EXPECT_EQ(ActionOf(close), 2u);
    EXPECT_EQ(host.dup_requests.load(), 1);
    /* the incoming request is untouched */
    EXPECT_EQ(static_cast<kesp_scan_request *>(close->payload)->option, 0u);
    kesp_event_release(close);
    // The worker's send is the second scanctrl call; it arrives with source 0, and its option has
    // 0x8000 set and 0x1000 clear, while the original request kept option 0.
    ASSERT_TRUE(WaitFor([&] { return host.scanctrl.Calls() == 2; }));
    EXPECT_EQ(host.scanctrl.Last().source, 0u);
    EXPECT_EQ(host.last_option.load() & 0x9000u, 0x8000u);
    EXPECT_TRUE(log.Contains("[AMSCAN] enqueued: " + path));

    /* With the workers stopped, deferrable events are scanned at once again. */
    host.Core()->StopDeferScan();
    kesp_event *again = RequestEvent(KESP_EVENT_DISPATCHER_FILE_CLOSE_POST, path);
    EXPECT_EQ(host.Deliver(again), 0);
    // After StopDeferScan the same event is scanned in line: action 1 from scanctrl and no new
    // duplicate.
    EXPECT_EQ(ActionOf(again), 1u);
    EXPECT_EQ(host.dup_requests.load(), 1);
    kesp_event_release(again);
}

TEST_F(AmscanEventsTest, DeferredRoadRefusals)
{
    LogMask mask(0xff);
    LogCapture log;
    // Room for two and no workers: /a is queued, the second /a refused as a duplicate, /b queued,
    // /c refused as full, and every event still gets action 2.
    AmscanHost host("deferred_scan_workers=0,deferred_scan_queue_size=2");
    EXPECT_EQ(DeliverOnce(host, GlobalConfigEvent(true, 1)), 0);
    for (const char *path : {"/a", "/a", "/b", "/c"}) {
        kesp_event *event = ProviderEvent(KESP_EVENT_DISPATCHER_FILE_3, path);
        EXPECT_EQ(host.Deliver(event), 0);
        EXPECT_EQ(ActionOf(event), 2u);
        kesp_event_release(event);
    }
    EXPECT_TRUE(log.Contains("[zv_am/7] | [AMSCAN] enqueued: /a |"));
    EXPECT_TRUE(log.Contains("[zv_am/6] | [AMSCAN] drop duplicated events |"));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [AMSCAN] deferred queue is full, drop a new event |"));
    EXPECT_EQ(host.Core()->Deferred()->QueueCount(), 2u);

    /* No on-demand scan module to copy the request: the scan is dropped. */
    host.rtscan.on_event = nullptr;
    // With rtscan.on_event cleared, the duplicate request comes back without a result, so the
    // module logs a level-3 failure and drops the scan: action 2 and still no scanctrl call.
    kesp_event *event = ProviderEvent(KESP_EVENT_DISPATCHER_FILE_1C1, "/d");
    EXPECT_EQ(host.Deliver(event), 0);
    EXPECT_EQ(ActionOf(event), 2u);
    kesp_event_release(event);
    EXPECT_TRUE(
        log.Contains("[zv_am/3] | [AMSCAN] Failed to allocate duplicated scan request data |"));
    EXPECT_EQ(host.scanctrl.Calls(), 0);
}

/* ---------------------------------------------------------------- registration */

/* Whether a synchronous provider event of type reaches the module (and scan control). */
bool Delivered(AmscanHost &host, uint32_t type, bool sync = true)
{
    // WaitForIdle before and after the send, so earlier events cannot raise the count and an
    // asynchronous send has landed before it is read; true only if scanctrl was called, that is,
    // the dispatcher routed the type to the module and the module scanned it.
    WaitForIdle();
    static int serial = 0;
    int before = host.scanctrl.Calls();
    /* a path of its own, so that no answer comes from the cache */
    kesp_event *event = ProviderEvent(type, "/reg/" + std::to_string(++serial));
    if (sync)
        send_kesp_event_sync(event);
    else
        send_kesp_event_async(event);
    kesp_event_release(event);
    WaitForIdle();
    return host.scanctrl.Calls() > before;
}

// host is a member, so it is loaded before SetUp runs, while kesp_running_platform is still 0;
// SetUp then sets 1 and registers a StandinModule for the two AM realtime status events that
// LastStatus reads.
class AmscanRegistrationTest : public AmscanEventsTest {
protected:
    void SetUp() override
    {
        kesp_running_platform = 1;
        status.reset(new StandinModule(0x7a0000));
        KESPDispatchEventItem items[] = {{KESP_EVENT_DISPATCHER_AM_REALTIME_ENABLED, 2, 1, 0},
                                         {KESP_EVENT_DISPATCHER_AM_REALTIME_DISABLED, 2, 1, 0}};
        ASSERT_EQ(KESPDispatchEventRegister(0x7a0000, 2, items), 0);
    }
    uint32_t LastStatus()
    {
        WaitForIdle();
        // 0 while no status event has arrived.
        return status->Calls() > 0 ? status->Last().type : 0;
    }
    AmscanHost host;
    std::unique_ptr<StandinModule> status;
};

TEST_F(AmscanRegistrationTest, PlatformOneFollowsTheHourSlot)
{
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(DeliverOnce(host, GlobalConfigEvent(true, 0)), 0);
    // AM on but no VM configuration: nothing is registered, so FILE_1 does not reach the module.
    EXPECT_FALSE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_1));

    // Slot 0 in every hour registers the realtime events and sends ENABLED; four synchronous types
    // then arrive, and FILE_1C1 only when sent asynchronously.
    EXPECT_EQ(DeliverOnce(host, VmConfigEvent(0)), 0);
    EXPECT_TRUE(log.Contains("[zv_am/7] | [AMSCAN] Am is enabled |"));
    EXPECT_TRUE(log.Contains("[zv_am/7] | [AMSCAN] Register realtime events |"));
    EXPECT_EQ(LastStatus(), static_cast<uint32_t>(KESP_EVENT_DISPATCHER_AM_REALTIME_ENABLED));
    EXPECT_TRUE(log.Contains("[zv_am/6] | [AMSCAN] AM Realtime Enabled. |"));
    for (uint32_t type : {KESP_EVENT_DISPATCHER_FILE_1, KESP_EVENT_DISPATCHER_FILE_0,
                          KESP_EVENT_DISPATCHER_FILE_3, KESP_EVENT_DISPATCHER_FILE_1C0})
        EXPECT_TRUE(Delivered(host, type)) << std::hex << type;
    EXPECT_FALSE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_1C1)); /* asynchronous only */
    EXPECT_TRUE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_1C1, false));

    /* An hour without real-time scanning: everything goes, the status says so. */
    EXPECT_EQ(DeliverOnce(host, VmConfigEvent(-1)), 0);
    EXPECT_EQ(LastStatus(), static_cast<uint32_t>(KESP_EVENT_DISPATCHER_AM_REALTIME_DISABLED));
    for (uint32_t type : {KESP_EVENT_DISPATCHER_FILE_1, KESP_EVENT_DISPATCHER_FILE_0,
                          KESP_EVENT_DISPATCHER_FILE_3, KESP_EVENT_DISPATCHER_FILE_1C0})
        EXPECT_FALSE(Delivered(host, type)) << std::hex << type;

    /* A VM configuration that cannot be converted leaves the entries as they were. */
    EXPECT_EQ(DeliverOnce(host, VmConfigEvent(0)), 0);
    kesp_event *bad = VmConfigEvent(0);
    kesp_vm_config *vm = static_cast<kesp_vm_config *>(bad->payload);
    // "," holds no items, which fails the filter and with it the whole conversion: -1,
    // rtscan_config null, yet FILE_1 is still delivered under the earlier registration.
    vm->am_configs[0]->extlist_ProcessExclude = strdup(",");
    EXPECT_EQ(DeliverOnce(host, bad), -1);
    EXPECT_EQ(host.Core()->rtscan_config, nullptr);
    EXPECT_TRUE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_1));
}

TEST_F(AmscanRegistrationTest, CpuLevelELAndTheNegativeSlot)
{
    LogMask mask(0xff);
    LogCapture log;
    /* Normal level, registered; then level EL in an hour with a slot. */
    EXPECT_EQ(DeliverOnce(host, GlobalConfigEvent(true, 0, 1)), 0);
    EXPECT_EQ(DeliverOnce(host, VmConfigEvent(0)), 0);
    EXPECT_TRUE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_1));
    EXPECT_EQ(DeliverOnce(host, GlobalConfigEvent(true, 0, 3)), 0);
    EXPECT_EQ(DeliverOnce(host, VmConfigEvent(0)), 0);
    EXPECT_TRUE(log.Contains("[zv_am/7] | [AMSCAN] Register realtime events for Cpu Label EL |"));
    EXPECT_FALSE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_1));
    EXPECT_TRUE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_0));
    EXPECT_FALSE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_1C0));
    EXPECT_TRUE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_1C0, false));

    /* Normal level registered, then level EL in an hour without a slot: all six go,
     * 0x11908d included. */
    EXPECT_EQ(DeliverOnce(host, GlobalConfigEvent(true, 0, 1)), 0);
    // Normal registration again first, so the EL-with-slot-minus-1 step below starts from entries
    // that deliver FILE_1.
    EXPECT_EQ(DeliverOnce(host, VmConfigEvent(0)), 0);
    EXPECT_TRUE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_1));
    EXPECT_EQ(DeliverOnce(host, GlobalConfigEvent(true, 0, 3)), 0);
    EXPECT_EQ(DeliverOnce(host, VmConfigEvent(-1)), 0);
    for (uint32_t type : {KESP_EVENT_DISPATCHER_FILE_1, KESP_EVENT_DISPATCHER_FILE_0,
                          KESP_EVENT_DISPATCHER_FILE_3})
        EXPECT_FALSE(Delivered(host, type)) << std::hex << type;

    /* AM feature off: the entries stay as they are. */
    EXPECT_EQ(DeliverOnce(host, VmConfigEvent(0)), 0);
    // With slot 0 registered, AM off followed by slot -1 changes nothing: FILE_0 is still
    // delivered.
    EXPECT_EQ(DeliverOnce(host, GlobalConfigEvent(false, 0, 1)), 0);
    EXPECT_EQ(DeliverOnce(host, VmConfigEvent(-1)), 0);
    EXPECT_TRUE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_0));
}

TEST_F(AmscanRegistrationTest, TheHourComesFromTheClock)
{
    // The hour is read after FakeClock is made, so the slot written below is the hour the module
    // sees.
    FakeClock clock;
    const int hour = kesp_clock_hour_of_week();
    ASSERT_GE(hour, 0);
    EXPECT_EQ(DeliverOnce(host, GlobalConfigEvent(true, 0)), 0);
    /* real-time scanning only in the clock's hour */
    auto only_this_hour = [&] {
        kesp_event *event = VmConfigEvent(-1);
        // Every hour is -1 except the clock's current one, which gets slot 0.
        static_cast<kesp_vm_config *>(event->payload)->am_assignment.realtime_scan_index[hour] = 0;
        return event;
    };
    EXPECT_EQ(DeliverOnce(host, only_this_hour()), 0);
    EXPECT_TRUE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_1));
    EXPECT_EQ(LastStatus(), static_cast<uint32_t>(KESP_EVENT_DISPATCHER_AM_REALTIME_ENABLED));
    /* an hour later the same configuration turns real-time scanning off */
    clock.SetWall(clock.Wall() + 3600ull * KESP_CLOCK_NS_PER_SEC);
    EXPECT_EQ(DeliverOnce(host, only_this_hour()), 0);
    EXPECT_FALSE(Delivered(host, KESP_EVENT_DISPATCHER_FILE_1));
    EXPECT_EQ(LastStatus(), static_cast<uint32_t>(KESP_EVENT_DISPATCHER_AM_REALTIME_DISABLED));
}

TEST_F(AmscanEventsTest, PlatformTwoRegistersOncePerLoad)
{
    LogMask mask(0xff);
    LogCapture log;
    // Set before the host is built here, unlike the registration fixture, whose host loads before
    // SetUp.
    kesp_running_platform = 2;
    AmscanHost host;
    auto delivered = [&](uint32_t type) {
        int before = host.scanctrl.Calls();
        kesp_event *event = RequestEvent(type, "/zvva");
        send_kesp_event_sync(event);
        kesp_event_release(event);
        return host.scanctrl.Calls() > before;
    };
    // Before any VM configuration, OPEN_PRE does not reach the module.
    EXPECT_FALSE(delivered(KESP_EVENT_DISPATCHER_FILE_OPEN_PRE));
    /* AM feature off and no slot: registered all the same */
    EXPECT_EQ(DeliverOnce(host, VmConfigEvent(-1)), 0);
    EXPECT_TRUE(log.Contains("[zv_am/4] | [AMSCAN] Register realtime events for ZVVA 1 |"));
    EXPECT_TRUE(log.Contains("[zv_am/6] | [AMSCAN] kesp_running_platform (2) != "
                             "ZVA_RUNNING_PLATFORM_LINUX and skip  AmscanCore::SendRealtimeStatus() |"));
    EXPECT_TRUE(delivered(KESP_EVENT_DISPATCHER_FILE_OPEN_PRE));
    EXPECT_TRUE(delivered(KESP_EVENT_DISPATCHER_FILE_CLOSE_POST));
    // A second VM configuration logs the done text instead of registering again, so the
    // registration text appears exactly once.
    EXPECT_EQ(DeliverOnce(host, VmConfigEvent(0)), 0);
    EXPECT_TRUE(log.Contains("[zv_am/6] | [AMSCAN] ZVVA AmscanCore::RegisterEvents() (done) |"));
    EXPECT_EQ(log.Count("Register realtime events for ZVVA"), 1u);
}

/* ---------------------------------------------------------------- configuration builders */

TEST(AmscanConfig, CopyStringList)
{
    // Empty items before, between and after commas are dropped: ",a,,b," gives a and b; a text
    // without items gives count 0 and a null list.
    const struct {
        const char *text;
        std::vector<std::string> items;
    } cases[] = {
        {"a,b", {"a", "b"}},   {",a,,b,", {"a", "b"}}, {"only", {"only"}},
        {",", {}},             {"", {}},               {",,,", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int32_t count = -1;
        char **list = AmscanConfigCopyStringList(c.text, &count);
        ASSERT_EQ(count, static_cast<int32_t>(c.items.size()));
        EXPECT_EQ(list == nullptr, c.items.empty());
        for (size_t i = 0; i < c.items.size(); ++i)
            EXPECT_EQ(list[i], c.items[i]);
        AmscanConfigFreeStringList(list, count);
    }
    int32_t count = -1;
    // Null input gives a null list, and count is set to 0 rather than left at -1.
    EXPECT_EQ(AmscanConfigCopyStringList(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(AmscanConfig, FromVmConfiguration)
{
    LogMask mask(0xff);
    LogCapture log;
    // Two AM configurations: the first has all five lists, with item counts 2, 1, 3, 1, 2 expected
    // in its filter; the second has none.
    kesp_vm_config *vm = kesp_event_new_vm_config("vm-7", 2);
    vm->am_configs[0] = kesp_event_new_am_config();
    vm->am_configs[1] = kesp_event_new_am_config();
    kesp_am_config *am = vm->am_configs[0];
    am->scan_dir_list = strdup("/home,/srv");
    am->exception_dir_list = strdup("/proc");
    am->exception_proc_list = strdup("/bin/a,/bin/b,/bin/c");
    am->extlist_Process = strdup("exe");
    am->extlist_ProcessExclude = strdup("log,tmp");
    am->engine_switch = 0;
    vm->am_configs[1]->engine_switch = 1;
    // The indexes carry over: ms_idx 1, ss_idx -1, rts_idx[5] 1, and hour 6, never set, reads -1.
    vm->am_assignment.manual_scan_index = 1;
    vm->am_assignment.schedule_scan_index = -1;
    vm->am_assignment.realtime_scan_index[5] = 1;
    // With this flag, filter 0 gets cfg_not_scan_network_directory 1 and filter 1 gets 0.
    vm->sensor.sensor_flag_2 = 1;

    kesp_rtscan_config *config = AmscanConfigGenerateFromVMConfig(vm);
    ASSERT_NE(config, nullptr);
    EXPECT_STREQ(config->vm_id, "vm-7");
    EXPECT_EQ(config->nr_config, 2);
    EXPECT_EQ(config->ms_idx, 1);
    EXPECT_EQ(config->ss_idx, -1);
    EXPECT_EQ(config->rts_idx[5], 1);
    EXPECT_EQ(config->rts_idx[6], -1);
    EXPECT_EQ(config->rtFeaturesOn, 0x5u);
    const kesp_rtscan_filter *f = config->configs[0];
    EXPECT_EQ(f->nr_include_dir, 2);
    EXPECT_EQ(f->nr_exclude_dir, 1);
    EXPECT_EQ(f->nr_exclude_proc, 3);
    EXPECT_EQ(f->nr_include_ext, 1);
    EXPECT_EQ(f->nr_exclude_ext, 2);
    EXPECT_STREQ(f->exclude_exts[1], "tmp");
    EXPECT_EQ(f->cfg_not_scan_network_directory, 1u);
    EXPECT_EQ(config->configs[1]->nr_include_dir, 0);
    EXPECT_EQ(config->configs[1]->cfg_not_scan_network_directory, 0u);

    AmscanConfigDump(config);
    EXPECT_TRUE(log.Contains(">>> AmscanConfigDump() uuid=vm-7 nr_config=2, ms_idx=1, ss_idx=-1, "
                             "rtFeaturesOn=0x00000005 |"));
    EXPECT_TRUE(log.Contains("  dump filter 0: nr_include_ext=1, nr_include_dir=2, nr_exclude_ext=2, "
                             "nr_exclude_dir=1, nr_exclude_proc=3, cfg_not_scan_network_directory=1 |"));
    EXPECT_TRUE(log.Contains("    exclude_procs[2]=/bin/c |"));
    EXPECT_EQ(log.Count("  rts_idx: *****1****"), 2u);
    EXPECT_TRUE(log.Contains("<<< AmscanConfigDump() |"));
    AmscanConfigFree(config);

    /* A present list without items fails the whole configuration; so does a missing
     * AM configuration. */
    for (const char *text : {",", ""}) {
        free(am->extlist_ProcessExclude);
        am->extlist_ProcessExclude = strdup(text);
        EXPECT_EQ(AmscanConfigGenerateFilter(am), nullptr);
        EXPECT_EQ(AmscanConfigGenerateFromVMConfig(vm), nullptr);
    }
    // Freed and nulled so the VM configuration no longer points at it; the null entry alone fails
    // the conversion.
    kesp_event_free_am_config(vm->am_configs[1]);
    vm->am_configs[1] = nullptr;
    EXPECT_EQ(AmscanConfigGenerateFromVMConfig(vm), nullptr);
    kesp_event_free_vm_config(vm);

    /* No AM configuration at all: a configuration without filters. */
    kesp_vm_config *empty = kesp_event_new_vm_config("vm-8", 0);
    config = AmscanConfigGenerateFromVMConfig(empty);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->nr_config, 0);
    EXPECT_EQ(config->rtFeaturesOn, 0u);
    AmscanConfigFree(config);
    kesp_event_free_vm_config(empty);
    // A null VM configuration gives null, and both free functions accept null.
    EXPECT_EQ(AmscanConfigGenerateFromVMConfig(nullptr), nullptr);
    AmscanConfigFree(nullptr);
    AmscanConfigFreeFilter(nullptr);
}

TEST(AmscanConfig, FuzzCorpusReplays)
{
    int count = 0;
    // Every corpus file goes through FuzzRtconfig, which aborts on any mismatch with its plain
    // reading; at least five files must be there.
    for (const auto &entry : std::filesystem::directory_iterator(AMSCAN_RTCONFIG_CORPUS_DIR)) {
        std::string data = ReadFile(entry.path().string());
        FuzzRtconfig(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        count++;
    }
    EXPECT_GE(count, 5);
}

TEST(AmscanConfig, OnDemandModuleExportsTheSameFamily)
{
    LogMask mask(0xff);
    LogCapture log;
    // RTLD_LOCAL keeps the module's symbols out of the global scope, so dlsym finds them only
    // through this handle.
    void *handle = dlopen(RTSCAN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char *name :
         {"RTScanConfigGenerateFromVMConfig", "RTScanConfigGenerateFilter",
          "RTScanConfigCopyStringList", "RTScanConfigFree", "RTScanConfigFreeFilter",
          "RTScanConfigFreeStringList", "RTScanConfigDump"})
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    auto generate = reinterpret_cast<kesp_rtscan_config *(*)(kesp_vm_config *)>(
        dlsym(handle, "RTScanConfigGenerateFromVMConfig"));
    auto dump = reinterpret_cast<void (*)(kesp_rtscan_config *)>(dlsym(handle, "RTScanConfigDump"));
    auto release = reinterpret_cast<void (*)(kesp_rtscan_config *)>(dlsym(handle, "RTScanConfigFree"));
    // Guarded so a missing symbol fails only its EXPECT above; an empty VM configuration is enough
    // to produce a configuration, and the log texts show the module's own dump ran.
    if (generate != nullptr && dump != nullptr && release != nullptr) {
        kesp_vm_config *vm = kesp_event_new_vm_config("vm-9", 0);
        kesp_rtscan_config *config = generate(vm);
        ASSERT_NE(config, nullptr);
        dump(config);
        EXPECT_TRUE(log.Contains(">>> RTScanConfigDump() uuid=vm-9"));
        EXPECT_TRUE(log.Contains("<<< RTScanConfigDump() | rtscan_module:"));
        release(config);
        kesp_event_free_vm_config(vm);
    }
    dlclose(handle);
}

}  // namespace
