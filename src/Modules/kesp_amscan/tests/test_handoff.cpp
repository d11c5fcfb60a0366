/* The synchronous manual scan answered with verdicts, and the deferred queue's life
 * while event handlers use it. */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amscan_deferred.h"
#include "amscan_test_host.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_stop_budget.h"

namespace {

/* How the stand-in scan control answers one path, keyed by the file's name: what the
 * real one records in a result (the verdict in scan_rc, the actions it took on the file
 * and their results in the result's own fields; the detection nodes carry no actions
 * for a file that is not inside an archive). */
struct Verdict {
    const char *name;
    int32_t scan_rc;
    uint8_t scanned;
    int32_t first_result;  /* the first action is the configuration's */
    uint8_t second_action;
    int32_t second_result;
    const char *virus;     /* a detection node, or none */
    bool answered;         /* false: no result at all (not initialised) */
};

const Verdict kVerdicts[] = {
    {"clean", 1, 1, 0, 25, 0, nullptr, true},
    {"bad", 2, 1, 0, 25, 0, "Eicar_test_file", true},
    {"qtn_failed", 2, 1, -95, 25, 0, "Eicar_test_file", true},
    {"qtn_failed_deleted", 2, 1, -95, 4, 0, "Eicar_test_file", true},
    {"both_failed", 2, 1, -95, 4, -1, "Eicar_test_file", true},
    {"dir_excluded", 6, 0, 0, 0, 0, nullptr, true},
    {"ext_excluded", 5, 0, 0, 0, 0, "CV_EXCLUDED_EXTENSION", true},
    {"unanswered", 0, 0, 0, 0, 0, nullptr, false},
    {"undecided", 0, 0, 0, 0, 0, nullptr, true}, /* no configuration to scan with */
};

const Verdict *VerdictFor(const char *target)
{
    const char *slash = strrchr(target, '/');
    const char *name = slash != nullptr ? slash + 1 : target;
    for (const Verdict &v : kVerdicts)
        if (strcmp(v.name, name) == 0)
            return &v;
    return &kVerdicts[0];
}

/* Scan control for the synchronous scan: a manual-scan configuration on request, and
 * results as the real scan control makes them (kVerdicts). */
struct SyncScanControl {
    explicit SyncScanControl(AmscanHost &host)
    {
        host.scanctrl.on_event = [this](kesp_event *event) {
            if (event->event_type == KESP_EVENT_SCANENGINE_GET_DUP_MS_CONFIG) {
                config_queries++;
                if (event->payload != nullptr)
                    queried_vm = static_cast<const char *>(event->payload);
                kesp_am_config *config = kesp_event_new_am_config();
                config->action_1st = 7;
                event->result = config;
                event->result_size = sizeof(kesp_am_config);
                event->result_free = kesp_event_free_am_config;
            } else if (event->event_type == KESP_EVENT_COMMON_SCAN_SYNC) {
                const kesp_scan_request *request =
                    static_cast<const kesp_scan_request *>(event->payload);
                scans++;
                if (request->am_config != nullptr)
                    seen_action = request->am_config->action_1st;
                seen_plugin = request->ioplugin != nullptr;
                scanned_vm = request->vm_id;
                const Verdict *v = VerdictFor(request->target);
                if (!v->answered)
                    return;
                kesp_scan_result *result = kesp_event_new_scan_result();
                result->scan_rc = v->scan_rc;
                result->scanned = v->scanned;
                if (v->virus != nullptr) {
                    if (v->scan_rc == KESP_SCAN_RC_VIRUS) {
                        kesp_scan_virus_info *probe = kesp_event_new_virus_info();
                        strncpy(probe->virus_name, "PACP_Probe", sizeof(probe->virus_name) - 1);
                        kesp_event_append_virus_info(result, probe);
                    }
                    kesp_scan_virus_info *info = kesp_event_new_virus_info();
                    strncpy(info->virus_name, v->virus, sizeof(info->virus_name) - 1);
                    info->malware_type = v->scan_rc == KESP_SCAN_RC_VIRUS ? 3 : 9;
                    kesp_event_append_virus_info(result, info);
                }
                if (v->scan_rc == KESP_SCAN_RC_VIRUS) {
                    result->first_action =
                        static_cast<uint8_t>(request->am_config != nullptr ? request->am_config->action_1st : 2);
                    result->first_action_result = v->first_result;
                    result->second_action = v->second_action;
                    result->second_action_result = v->first_result != 0 ? v->second_result : 0;
                    if (result->first_action == 2 && v->first_result == 0)
                        result->quarantine_info = strdup("q1");
                }
                event->result = result;
                event->result_size = sizeof(kesp_scan_result);
                event->result_free = kesp_event_free_scan_result;
            }
        };
    }
    std::atomic<int> config_queries{0};
    std::atomic<int> scans{0};
    std::atomic<int> seen_action{-1};
    std::atomic<bool> seen_plugin{false};
    std::string queried_vm;
    std::string scanned_vm;
};

kesp_event *SyncEvent(const std::vector<std::string> &paths, int16_t action, const char *vm = "")
{
    kesp_ods_sync_request *request = kesp_event_new_ods_sync_request();
    request->batchID = strdup("batch-1");
    strcpy(request->traceID, "trace-1");
    request->action = action;
    request->file_count = static_cast<int32_t>(paths.size());
    request->files = static_cast<char **>(calloc(paths.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < paths.size(); ++i)
        request->files[i] = strdup(paths[i].c_str());
    kesp_vm_id_copy(request->vm_id, vm);
    kesp_event *event = kesp_event_alloc(0);
    event->target_module_id = KESP_EVENT_AMSCAN;
    event->source_module_id = 0x132000;
    event->event_type = KESP_EVENT_AMSCAN_MS_SYNC;
    event->payload = request;
    event->payload_size = sizeof(*request);
    event->payload_free = kesp_event_free_ods_sync_request;
    return event;
}

TEST(AmscanSyncScan, AnsweredWithVerdicts)
{
    LogMask mask(0xff);
    LogCapture log;
    ScratchDir dir;
    dir.Write("clean", "0123");
    dir.Write("bad", "X5O!");
    AmscanHost host;
    SyncScanControl scanctrl(host);
    EXPECT_EQ(host.Apply(VmConfigEvent(-1)), 0); /* the VM the configuration is asked for */

    kesp_event *event =
        SyncEvent({dir.Path() + "/clean", dir.Path() + "/bad", dir.Path() + "/missing", dir.Path()},
                  2);
    kesp_ods_sync_request *request = static_cast<kesp_ods_sync_request *>(event->payload);
    EXPECT_EQ(send_kesp_event_sync(event), 0);
    ASSERT_NE(event->result, nullptr);
    EXPECT_EQ(event->payload, nullptr); /* the answer took the request over */
    const kesp_convert_ods_sync_result *answer =
        static_cast<const kesp_convert_ods_sync_result *>(event->result);
    EXPECT_EQ(answer->rc, 0);
    EXPECT_EQ(answer->request, request);
    EXPECT_STREQ(answer->request->batchID, "batch-1");
    ASSERT_NE(answer->response, nullptr);
    EXPECT_EQ(answer->response->numOfFileScanned, 2u);
    EXPECT_EQ(answer->response->numOfFileInfected, 1u);
    const kesp_ods_sync_infected_file *node = answer->response->infected;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->path, dir.Path() + "/bad");
    EXPECT_STREQ(node->virus_name, "Eicar_test_file");
    EXPECT_EQ(node->major_type, 3u);
    EXPECT_EQ(node->action, 2u);
    EXPECT_EQ(node->error_code, 0u);
    EXPECT_STREQ(node->quarantine_id, "q1");
    /* A missing path and a folder are listed with why they were not scanned. */
    node = node->next;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->path, dir.Path() + "/missing");
    EXPECT_EQ(static_cast<int32_t>(node->error_code), -ENOENT);
    node = node->next;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->path, dir.Path());
    EXPECT_EQ(static_cast<int32_t>(node->error_code), -EISDIR);
    EXPECT_EQ(node->next, nullptr);
    EXPECT_EQ(scanctrl.config_queries.load(), 1);
    EXPECT_EQ(scanctrl.queried_vm, "vm-1");
    EXPECT_EQ(scanctrl.scans.load(), 2);
    EXPECT_TRUE(scanctrl.seen_plugin.load());
    EXPECT_EQ(scanctrl.seen_action.load(), 2);
    EXPECT_TRUE(log.Contains("[zv_am/7] | [AMSCAN] set custom_action to 2 |"));
    EXPECT_TRUE(log.Contains("[AMSCAN] convert new am event (" + dir.Path() +
                             "/bad/Eicar_test_file/3/2)"));
    EXPECT_FALSE(log.Contains("PACP_Probe/"));
    EXPECT_EQ(host.Core()->sync_workers, 0);
    kesp_event_release(event);

    /* No custom action: the configuration's own */
    event = SyncEvent({dir.Path() + "/clean"}, KESP_ODS_SYNC_ACTION_NONE);
    send_kesp_event_sync(event);
    EXPECT_EQ(scanctrl.seen_action.load(), 7);
    EXPECT_TRUE(log.Contains("[zv_am/7] | [AMSCAN] custom_action is 255, don't use custom action |"));
    kesp_event_release(event);
}

/* Every path of the request is answered with what happened to it: the action scan
 * control took and its result as it recorded them (the per-detection action fields,
 * which it fills only for archive members, were read before and reported a quarantined
 * file as passed, a failed quarantine as done), a status that kept the file from the
 * scan, or the reason the path could not be opened; a link is never followed. */
TEST(AmscanSyncScan, EachPathReportedAsWhatHappened)
{
    LogMask mask(0xff);
    LogCapture log;
    ScratchDir dir;
    for (const Verdict &v : kVerdicts)
        dir.Write(v.name, "content");
    ASSERT_EQ(symlink((dir.Path() + "/bad").c_str(), (dir.Path() + "/link").c_str()), 0);
    AmscanHost host;
    SyncScanControl scanctrl(host);
    EXPECT_EQ(host.Apply(VmConfigEvent(-1)), 0);

    const struct {
        const char *name;
        bool listed;
        const char *virus;
        uint32_t action;
        int32_t error;
        const char *qtn;
    } cases[] = {
        {"clean", false, "", 0, 0, nullptr},
        {"bad", true, "Eicar_test_file", 2, 0, "q1"},
        {"qtn_failed", true, "Eicar_test_file", 2, -95, nullptr},
        {"qtn_failed_deleted", true, "Eicar_test_file", 4, 0, nullptr},
        {"both_failed", true, "Eicar_test_file", 2, -95, nullptr},
        {"dir_excluded", true, "", 25, 6, nullptr},
        {"ext_excluded", true, "CV_EXCLUDED_EXTENSION", 25, 5, nullptr},
        {"unanswered", true, "", 25, KESP_SCAN_RC_FAILED, nullptr},
        {"undecided", true, "", 25, KESP_SCAN_RC_FAILED, nullptr},
        {"missing", true, "", 25, -ENOENT, nullptr},
        {"link", true, "", 25, -ELOOP, nullptr},
    };
    std::vector<std::string> paths;
    for (const auto &c : cases)
        paths.push_back(dir.Path() + "/" + c.name);
    kesp_event *event = SyncEvent(paths, 2 /* quarantine */);
    EXPECT_EQ(send_kesp_event_sync(event), 0);
    const auto *answer = static_cast<const kesp_convert_ods_sync_result *>(event->result);
    ASSERT_NE(answer, nullptr);
    /* scan control gave no result, or an undecided one, for a path: the scan did not
     * fully run */
    EXPECT_EQ(answer->rc, AMSCAN_SYNC_RC_NOT_SCANNED);
    EXPECT_EQ(answer->response->numOfFileScanned, 5u);
    EXPECT_EQ(answer->response->numOfFileInfected, 4u);
    const kesp_ods_sync_infected_file *node = answer->response->infected;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.listed)
            continue;
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->path, dir.Path() + "/" + c.name);
        EXPECT_EQ(node->virus_name != nullptr ? node->virus_name : "", std::string(c.virus));
        EXPECT_EQ(node->action, c.action);
        EXPECT_EQ(static_cast<int32_t>(node->error_code), c.error);
        EXPECT_EQ(node->quarantine_id != nullptr ? node->quarantine_id : "(none)",
                  std::string(c.qtn != nullptr ? c.qtn : "(none)"));
        node = node->next;
    }
    EXPECT_EQ(node, nullptr);
    /* the link's target was not opened through the link */
    EXPECT_EQ(scanctrl.scans.load(), 9);
    kesp_event_release(event);
}

/* The scan takes the manual-scan configuration of the VM the request names; without
 * one, that of the last VM configuration received. */
TEST(AmscanSyncScan, RequestsVmDecides)
{
    ScratchDir dir;
    dir.Write("clean", "0123");
    AmscanHost host;
    SyncScanControl scanctrl(host);
    EXPECT_EQ(host.Apply(VmConfigEvent(-1)), 0); /* vm-1 */
    const struct {
        const char *named;
        const char *used;
    } cases[] = {{"vm-9", "vm-9"}, {"", "vm-1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named);
        kesp_event *event = SyncEvent({dir.Path() + "/clean"}, 1, c.named);
        EXPECT_EQ(send_kesp_event_sync(event), 0);
        EXPECT_EQ(scanctrl.queried_vm, c.used);
        EXPECT_EQ(scanctrl.scanned_vm, c.used);
        kesp_event_release(event);
    }
}

TEST(AmscanSyncOutcome, ActionAndResultAsScanControlRecorded)
{
    const struct {
        int32_t scan_rc;
        uint8_t first, second;
        int32_t first_result, second_result;
        uint32_t action;
        int32_t error;
    } cases[] = {
        {2, 2, 25, 0, 0, 2, 0},       /* quarantined */
        {2, 2, 25, -95, 0, 2, -95},   /* quarantine failed, the pass after it hides nothing */
        {2, 2, 4, -95, 0, 4, 0},      /* quarantine failed, deleted instead */
        {2, 2, 4, -95, -1, 2, -95},   /* both failed: the configured one's failure */
        {2, 3, 255, -1, 0, 3, -1},    /* clean failed, no second action */
        {2, 2, 0, -77, 0, 2, -77},    /* quarantine failed, access denied: the file stays */
        {2, 3, 2, -1, 0, 2, 0},       /* clean failed, quarantined instead */
        {2, 0, 25, 0, 0, 0, 0},       /* access denied */
        {4, 2, 25, 0, 0, 2, 0},       /* unscannable, quarantined by the other action */
        {4, 25, 25, 0, 0, 25, 4},     /* unscannable, passed: its status */
        {3, 2, 25, 0, 0, 25, 3},      /* scan failed: nothing done */
        {6, 2, 25, 0, 0, 25, 6},      /* directory excluded */
        {8, 0, 0, 0, 0, 25, 8},       /* skipped */
        {0, 0, 0, 0, 0, 25, 3},       /* undecided: a scan that did not finish */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.scan_rc << "/" << int(c.first) << "/" << c.first_result);
        kesp_scan_result *result = kesp_event_new_scan_result();
        result->scan_rc = c.scan_rc;
        result->first_action = c.first;
        result->second_action = c.second;
        result->first_action_result = c.first_result;
        result->second_action_result = c.second_result;
        uint32_t action = 77;
        int32_t error = 77;
        AmscanSyncOutcome(result, &action, &error);
        EXPECT_EQ(action, c.action);
        EXPECT_EQ(error, c.error);
        kesp_event_free_scan_result(result);
    }
}

TEST(AmscanSyncScan, BadRequests)
{
    LogMask mask(0xff);
    LogCapture log;
    AmscanHost host;
    SyncScanControl scanctrl(host);
    /* no request: an answer with an error code and nothing scanned */
    kesp_event *event = kesp_event_alloc(0);
    event->event_type = KESP_EVENT_AMSCAN_MS_SYNC;
    EXPECT_EQ(host.Deliver(event), 0);
    ASSERT_NE(event->result, nullptr);
    const kesp_convert_ods_sync_result *answer =
        static_cast<const kesp_convert_ods_sync_result *>(event->result);
    EXPECT_EQ(answer->rc, -1);
    EXPECT_EQ(answer->request, nullptr);
    ASSERT_NE(answer->response, nullptr);
    EXPECT_EQ(answer->response->numOfFileScanned, 0u);
    kesp_event_release(event);
    /* a list without paths, and a count without a list */
    event = SyncEvent({}, 1);
    EXPECT_EQ(host.Deliver(event), 0);
    EXPECT_EQ(static_cast<kesp_convert_ods_sync_result *>(event->result)->rc, 0);
    kesp_event_release(event);
    event = SyncEvent({}, 1);
    kesp_ods_sync_request *request = static_cast<kesp_ods_sync_request *>(event->payload);
    free(request->files);
    request->files = nullptr;
    request->file_count = 3;
    EXPECT_EQ(host.Deliver(event), 0);
    kesp_event_release(event);
    /* a result already there stays the sender's */
    event = SyncEvent({"/x"}, 1);
    event->result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_SCAN);
    event->result_free = EventDispatchResultFree;
    EXPECT_EQ(host.Deliver(event), 0);
    EXPECT_NE(event->payload, nullptr);
    kesp_event_release(event);
    EXPECT_EQ(scanctrl.scans.load(), 0);
}

/* A configuration that removes the queue while a handler is inside the hand-off: the
 * handler keeps using the queue it holds, which goes with the handler. */
TEST(AmscanDeferredLife, QueueOutlivesTheConfigurationThatRemovesIt)
{
    AmscanHost host("deferred_scan_workers=0");
    ASSERT_EQ(host.Apply(GlobalConfigEvent(true, 1)), 0);
    std::weak_ptr<DeferredScan> seen = host.Core()->Deferred();
    ASSERT_FALSE(seen.expired());
    host.rtscan.on_event = [&](kesp_event *event) {
        kesp_event *off = GlobalConfigEvent(true, 0);
        EXPECT_EQ(host.Deliver(off), 0);
        kesp_event_release(off);
        EXPECT_FALSE(host.Core()->Deferred());
        EXPECT_FALSE(seen.expired()); /* the handler below still holds it */
        event->result = CopyRequest(static_cast<kesp_scan_request *>(event->payload));
        event->result_size = sizeof(kesp_scan_request);
        event->result_free = kesp_event_free_scan_request;
    };
    kesp_event *event = RequestEvent(KESP_EVENT_DISPATCHER_FILE_CLOSE_POST, "/a");
    EXPECT_EQ(host.Deliver(event), 0);
    EXPECT_EQ(ActionOf(event), 2u);
    EXPECT_TRUE(seen.expired());
    kesp_event_release(event);
    EXPECT_EQ(host.scanctrl.Calls(), 0); /* the queued copy was released unscanned */
}

/* A synchronous scan counts as a sync worker: stopping waits for it. */
/* A stop waits for a synchronous scan in the engine at most for the AM scan's share of
 * the stop budget, then lets its caller go: the file is answered not scanned (stopped),
 * a later scan is refused at once, and the engine's late result, returned after the
 * module is gone, is freed by the scan's own thread. */
TEST(AmscanConcurrency, StopWaitsForTheSynchronousScan)
{
    ScratchDir dir;
    dir.Write("f", "0123");
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int inside = 0;
    bool returned = false;
    kesp_event *event = SyncEvent({dir.Path() + "/f"}, KESP_ODS_SYNC_ACTION_NONE);
    AmscanHost host;
    {
        host.scanctrl.on_event = [&](kesp_event *scan) {
            if (scan->event_type != KESP_EVENT_COMMON_SCAN_SYNC)
                return;
            std::unique_lock<std::mutex> lock(mutex);
            inside++;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            kesp_scan_result *result = kesp_event_new_scan_result();
            result->scan_rc = AMSCAN_SYNC_STATUS_CLEAN;
            result->scanned = 1;
            scan->result = result;
            scan->result_size = sizeof(*result);
            scan->result_free = kesp_event_free_scan_result;
            returned = true;
            changed.notify_all();
        };
        std::thread scan([&] { host.Deliver(event); });
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return inside == 1; });
        }
        {
            FakeClock clock;
            const uint64_t start = clock.Mono();
            host.Core()->StopODSSyncWorkers();
            /* It gives up before the end of its share, to leave the callers time to go,
             * and ends at the latest with its share. */
            const uint64_t waited = clock.Mono() - start;
            EXPECT_GE(waited, KESP_STOP_SHARE_AMSCAN_SYNC_MS * KESP_CLOCK_NS_PER_MS / 2);
            EXPECT_LE(waited, KESP_STOP_SHARE_AMSCAN_SYNC_MS * KESP_CLOCK_NS_PER_MS);
        }
        scan.join(); /* the caller left while the engine still holds the file */
        ASSERT_NE(event->result, nullptr);
        const auto *answer = static_cast<const kesp_convert_ods_sync_result *>(event->result);
        EXPECT_EQ(answer->rc, 0);
        ASSERT_NE(answer->response, nullptr);
        EXPECT_EQ(answer->response->numOfFileScanned, 0u);
        const kesp_ods_sync_infected_file *node = answer->response->infected;
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->path, dir.Path() + "/f");
        EXPECT_EQ(node->virus_name, nullptr);
        EXPECT_EQ(static_cast<int32_t>(node->error_code), AMSCAN_SYNC_ERROR_STOPPED);
        EXPECT_EQ(node->next, nullptr);
        EXPECT_EQ(host.Core()->sync_workers, 0);

        /* After the stop, a scan is answered at once and never reaches scan control. */
        kesp_event *later = SyncEvent({dir.Path() + "/f"}, KESP_ODS_SYNC_ACTION_NONE);
        host.Deliver(later);
        ASSERT_NE(later->result, nullptr);
        node = static_cast<const kesp_convert_ods_sync_result *>(later->result)->response->infected;
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(static_cast<int32_t>(node->error_code), AMSCAN_SYNC_ERROR_STOPPED);
        kesp_event_release(later);
    }
    host.module.reset(); /* the module is unloaded with the engine still holding the file */
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_EQ(inside, 1);
        release = true;
        changed.notify_all();
        changed.wait(lock, [&] { return returned; });
    }
    /* The late thread frees its result and its job (ASan: nothing of the module's
     * context is read); give it the moment it needs to end. */
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kesp_event_release(event);
}

/* Eight threads send deferrable events while deferred scanning is switched on and off. */
TEST(AmscanConcurrency, DeferredScanningSwitchedWhileEventsArrive)
{
    AmscanHost host("deferred_scan_workers=2,_deferred_scan_pause_interval=100,"
                    "_deferred_scan_rest_interval=100");
    ASSERT_EQ(host.Apply(GlobalConfigEvent(true, 1)), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, unanswered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&, t] {
            const uint32_t types[] = {KESP_EVENT_DISPATCHER_FILE_3, KESP_EVENT_DISPATCHER_FILE_0,
                                      KESP_EVENT_DISPATCHER_FILE_1C1,
                                      KESP_EVENT_DISPATCHER_FILE_CLOSE_POST};
            for (int i = 0; !stop.load() || i < 50; ++i) {
                uint32_t type = types[i % 4];
                std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i % 64);
                kesp_event *event = type == KESP_EVENT_DISPATCHER_FILE_CLOSE_POST
                                        ? RequestEvent(type, path)
                                        : ProviderEvent(type, path, 10, static_cast<uint64_t>(i));
                host.Deliver(event);
                uint32_t action = ActionOf(event);
                (action == 1 || action == 2 ? answered : unanswered)++;
                kesp_event_release(event);
            }
        });
    }
    for (int round = 0; round < 100; ++round) {
        kesp_event *config = GlobalConfigEvent(round % 3 != 2, round % 2);
        host.Deliver(config);
        kesp_event_release(config);
    }
    stop = true;
    for (auto &sender : senders)
        sender.join();
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_GE(answered.load(), 400);
    kesp_event *off = GlobalConfigEvent(false, 0);
    host.Deliver(off);
    kesp_event_release(off);
    EXPECT_FALSE(host.Core()->Deferred());
}

}  // namespace
