/* The synchronous manual scan answered with verdicts, and the deferred queue's life
 * while event handlers use it. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amscan_deferred.h"
#include "amscan_test_host.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"

namespace {

/* Scan control for the synchronous scan: a manual-scan configuration on request, and
 * a scan result with two detections (one unreported) for paths holding "bad". */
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
                kesp_scan_result *result = kesp_event_new_scan_result();
                if (strstr(request->target, "bad") != nullptr) {
                    for (const char *name : {"PACP_Probe", "Eicar_test_file"}) {
                        kesp_scan_virus_info *info = kesp_event_new_virus_info();
                        strncpy(info->virus_name, name, sizeof(info->virus_name) - 1);
                        info->malware_type = 3;
                        info->action_1st = 2;
                        kesp_event_append_virus_info(result, info);
                    }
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
};

kesp_event *SyncEvent(const std::vector<std::string> &paths, int16_t action)
{
    kesp_ods_sync_request *request = kesp_event_new_ods_sync_request();
    request->batchID = strdup("batch-1");
    strcpy(request->traceID, "trace-1");
    request->action = action;
    request->file_count = static_cast<int32_t>(paths.size());
    request->files = static_cast<char **>(calloc(paths.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < paths.size(); ++i)
        request->files[i] = strdup(paths[i].c_str());
    kesp_event *event = kesp_event_alloc(0);
    event->target_module_id = KESP_EVENT_AMSCAN;
    event->source_module_id = 0x132000;
    event->event_type = KESP_EVENT_AMSCAN_MS_SYNC;
    event->payload = request;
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
                  4);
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
    EXPECT_STREQ(node->quarantine_id, "q1");
    EXPECT_EQ(node->next, nullptr);
    EXPECT_EQ(scanctrl.config_queries.load(), 1);
    EXPECT_EQ(scanctrl.queried_vm, "vm-1");
    EXPECT_EQ(scanctrl.scans.load(), 2);
    EXPECT_TRUE(scanctrl.seen_plugin.load());
    EXPECT_EQ(scanctrl.seen_action.load(), 4);
    EXPECT_TRUE(log.Contains("[zv_am/7] | [AMSCAN] set custom_action to 4 |"));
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
TEST(AmscanConcurrency, StopWaitsForTheSynchronousScan)
{
    ScratchDir dir;
    dir.Write("f", "0123");
    AmscanHost host;
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false;
    host.scanctrl.on_event = [&](kesp_event *event) {
        if (event->event_type != KESP_EVENT_COMMON_SCAN_SYNC)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    kesp_event *event = SyncEvent({dir.Path() + "/f"}, KESP_ODS_SYNC_ACTION_NONE);
    std::thread scan([&] { host.Deliver(event); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return inside; });
    }
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        host.Core()->StopODSSyncWorkers();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stopped.load());
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    scan.join();
    stop.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_NE(event->result, nullptr);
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
