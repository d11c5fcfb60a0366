/* The deferred scan queue: its refusals and their order, the key of an entry, the
 * release of what is still queued, and a worker's scan through a stand-in scan
 * control. */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "amscan_core.h"
#include "amscan_deferred.h"
#include "kesp_test_support.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "stop_gate_hold.h"

namespace {

std::atomic<int> g_freed{0};

void FreeRequest(void *payload)
{
    kesp_scan_request *request = static_cast<kesp_scan_request *>(payload);
    if (request->ioplugin != nullptr) {
        if (request->ioplugin->cf_Free != nullptr)
            request->ioplugin->cf_Free(request->ioplugin);
        else
            free(request->ioplugin);
    }
    free(request->target);
    free(request->old_target);
    free(request);
    g_freed++;
}

/* A scan event as the module builds it for the queue. */
kesp_event *ScanEvent(const std::string &target, const char *second = nullptr, uint64_t size = 0)
{
    kesp_event *event = kesp_event_alloc(0);
    kesp_scan_request *request =
        static_cast<kesp_scan_request *>(calloc(1, sizeof(kesp_scan_request)));
    request->profile_type = KESP_SCAN_KIND_HOOK;
    request->target = strdup(target.c_str());
    request->old_target = second != nullptr ? strdup(second) : nullptr;
    request->target_size = size;
    request->option = KESP_SCAN_OPT_ASYNC_COPY;
    event->target_module_id = KESP_EVENT_SCANENGINE;
    event->source_module_id = KESP_EVENT_AMSCAN;
    event->event_type = KESP_EVENT_SCANENGINE_SCAN_REQUEST;
    event->payload = request;
    event->payload_free = FreeRequest;
    event->result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_SCAN);
    event->result_free = EventDispatchResultFree;
    event->result_size = sizeof(EventDispatchResult);
    return event;
}

const char *const kLeftBehindEnded =
    "[AMSCAN] A deferred scan worker left behind by the queue's release has ended";

TEST(AmscanDeferred, RefusalsAndTheirOrder)
{
    g_freed = 0;
    {
        DeferredScan queue(0, 2, 1000, 1000);
        kesp_event *a = ScanEvent("/a");
        kesp_event *a_again = ScanEvent("/a");
        kesp_event *renamed = ScanEvent("/x", "/a");
        kesp_event *b = ScanEvent("/b");
        kesp_event *c = ScanEvent("/c");
        EXPECT_EQ(queue.Enqueue(a), 0);
        EXPECT_EQ(queue.Enqueue(a_again), -2); /* same target */
        EXPECT_EQ(queue.Enqueue(renamed), -2); /* its key is the second path */
        EXPECT_EQ(queue.Enqueue(b), 0);
        EXPECT_EQ(queue.Enqueue(c), -3);
        EXPECT_EQ(queue.Enqueue(a_again), -3); /* full comes before duplicate */
        EXPECT_EQ(queue.Enqueue(nullptr), -4);
        EXPECT_EQ(queue.full_refused.load(), 2u);
        EXPECT_EQ(queue.dup_refused.load(), 2u);
        EXPECT_EQ(queue.QueueCount(), 2u);
        EventDispatchResultMetrics metrics;
        memset(&metrics, 0, sizeof(metrics));
        EXPECT_EQ(queue.GetMetrics(&metrics), 0);
        const uint64_t expected[5] = {2, 0, 2, 2, 0};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(metrics.am_counters[i], expected[i]) << i;
        /* Oldest first; a taken key may be queued again. */
        kesp_event *first = queue.Dequeue();
        EXPECT_EQ(first, a);
        EXPECT_EQ(queue.Enqueue(a_again), 0);
        kesp_event_release(first);
        kesp_event_release(renamed);
        kesp_event_release(c);
        EXPECT_EQ(g_freed.load(), 3);
    }
    EXPECT_EQ(g_freed.load(), 5); /* the queued two are released unscanned */
}

/* A queue destroyed while a worker was still busy (the destruction waits its share of
 * the stop and no longer, and a busy machine runs a worker late) leaves it behind: what
 * the test gave it (its clock, its log, its stand-ins) must outlive it, so these tests
 * count the workers out (GateTailHold) before those go. */
TEST(AmscanDeferred, StopEndsTheWorkers)
{
    FakeClock clock(true);
    GateTailHold gates;
    {
        DeferredScan queue(4, 16, 150000, 10000);
        EXPECT_TRUE(queue.IsEnable());
        queue.StopDeferScan();
        EXPECT_FALSE(queue.IsEnable());
    }
    /* The auto-advancing clock ends the destruction's wait at once: workers the
     * machine had not run by then are left behind, and use the clock until they end. */
    EXPECT_TRUE(gates.WaitLeft(4, 15000));
}

TEST(AmscanDeferred, WorkerScansAndFeedsTheCache)
{
    LogMask mask(0xff);
    LogCapture log;
    ScratchDir dir;
    dir.Write("clean", "0123456789");
    AmscanCore::AMScanCacheMap.FlushCache();
    StandinModule scanctrl(KESP_EVENT_SCANENGINE, "action=1");
    GateTailHold gates;
    {
        DeferredScan queue(1, 16, 1000, 1000);
        std::string clean = dir.Path() + "/clean";
        std::string missing = dir.Path() + "/missing";
        std::string folder = dir.Path();
        ASSERT_EQ(queue.Enqueue(ScanEvent(clean, nullptr, 10)), 0);
        ASSERT_EQ(queue.Enqueue(ScanEvent(folder)), 0);
        ASSERT_EQ(queue.Enqueue(ScanEvent(missing)), 0);
        ASSERT_TRUE(WaitFor([&] { return queue.sent.load() == 1 && queue.QueueCount() == 0; }));
        EXPECT_TRUE(WaitFor([&] {
            return log.Contains("[AMSCAN] Fail to create ioplugin for " + missing + "()");
        }));
        EXPECT_TRUE(log.Contains("[AMSCAN] Fail to create ioplugin for " + folder + "()"));
        EXPECT_TRUE(log.Contains("[AMSCAN] Send " + clean + "() to scan"));
        kesp_event *probe = kesp_event_alloc(0);
        EXPECT_TRUE(AmscanCore::IsEventInScanCache(probe, clean.c_str(), 10, 0));
        kesp_event_release(probe);
        /* A second request for the cached file is not sent. */
        ASSERT_EQ(queue.Enqueue(ScanEvent(clean, nullptr, 10)), 0);
        ASSERT_TRUE(WaitFor([&] {
            return log.Contains("[AMSCAN] Skip send " + clean + " to scan due to cache hit");
        }));
        EXPECT_EQ(queue.sent.load(), 1u);
        EXPECT_EQ(scanctrl.Calls(), 1);
    }
    EXPECT_TRUE(gates.WaitLeft(1, 15000));
    AmscanCore::AMScanCacheMap.FlushCache();
}

/* A deferred file behind root's link in a folder only root can change is sent under the
 * path as reached, which scan control records and acts on; behind a user's link it keeps
 * the given path (its plug-in never acts on it). */
TEST(AmscanDeferred, FileIsSentUnderThePathAsReached)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to a user";
    LogMask mask(0xff);
    LogCapture log;
    ScratchDir scratch;
    char real[PATH_MAX];
    ASSERT_NE(realpath(scratch.Path().c_str(), real), nullptr);
    const std::string top = real;
    ASSERT_EQ(mkdir((top + "/real").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(top + "/real/f", "0123456789"));
    ASSERT_EQ(mkdir((top + "/links").c_str(), 0755), 0);
    ASSERT_EQ(symlink((top + "/real").c_str(), (top + "/links/r").c_str()), 0);
    ASSERT_EQ(mkdir((top + "/home").c_str(), 0755), 0);
    ASSERT_EQ(chown((top + "/home").c_str(), 4242, 4243), 0);
    ASSERT_EQ(symlink((top + "/real").c_str(), (top + "/home/d").c_str()), 0);
    ASSERT_EQ(lchown((top + "/home/d").c_str(), 4242, 4243), 0);
    AmscanCore::AMScanCacheMap.FlushCache();
    StandinModule scanctrl(KESP_EVENT_SCANENGINE, "action=1");
    GateTailHold gates;
    {
        DeferredScan queue(1, 16, 1000, 1000);
        ASSERT_EQ(queue.Enqueue(ScanEvent(top + "/links/r/f", nullptr, 10)), 0);
        ASSERT_TRUE(WaitFor([&] { return queue.sent.load() == 1; }));
        EXPECT_TRUE(log.Contains("[AMSCAN] Send " + top + "/real/f() to scan"));
        AmscanCore::AMScanCacheMap.FlushCache();
        ASSERT_EQ(queue.Enqueue(ScanEvent(top + "/home/d/f", nullptr, 10)), 0);
        ASSERT_TRUE(WaitFor([&] { return queue.sent.load() == 2; }));
        EXPECT_TRUE(log.Contains("[AMSCAN] Send " + top + "/home/d/f() to scan"));
        EXPECT_TRUE(log.Contains(top + "/home/d/f: a link a user can change lies on its way: "
                                       "scanned, never acted on"));
    }
    EXPECT_TRUE(gates.WaitLeft(1, 15000));
    AmscanCore::AMScanCacheMap.FlushCache();
}

/* A scan request that does not come back from scan control does not hold the queue's
 * destruction: it ends after its bounded wait, names the file still in the engine as
 * not scanned and releases what is still queued; the worker left behind finds what
 * it uses alive when its request comes back, drops the late result (no cache entry,
 * no count) and frees the shared part (the sanitizer build checks that nothing freed
 * is touched). */
TEST(AmscanDeferred, DestructionDoesNotWaitForAHungScan)
{
    LogMask mask(0xff);
    LogCapture log;
    ScratchDir dir;
    dir.Write("hung", "0123456789");
    dir.Write("queued", "x");
    AmscanCore::AMScanCacheMap.FlushCache();
    StandinModule scanctrl(KESP_EVENT_SCANENGINE, "action=1");
    std::mutex gate;
    std::condition_variable opened;
    bool held = true;
    std::atomic<int> entered{0};
    scanctrl.on_event = [&](kesp_event *) {
        ++entered;
        std::unique_lock<std::mutex> g(gate);
        opened.wait(g, [&] { return !held; });
    };
    auto release = [&] {
        {
            std::lock_guard<std::mutex> g(gate);
            held = false;
        }
        opened.notify_all();
    };
    g_freed = 0;
    const std::string hung = dir.Path() + "/hung";
    const std::string queued = dir.Path() + "/queued";
    std::unique_ptr<DeferredScan> queue(new DeferredScan(1, 16, 1000, 1000));
    ASSERT_EQ(queue->Enqueue(ScanEvent(hung, nullptr, 10)), 0);
    if (!WaitFor([&] { return entered.load() == 1; }, 15000)) {
        release();
        FAIL() << "the scan request never reached scan control";
    }
    ASSERT_EQ(queue->Enqueue(ScanEvent(queued, nullptr, 1)), 0);

    std::atomic<bool> done{false};
    std::thread destroyer([&] {
        queue.reset();
        done = true;
    });
    const bool in_time = WaitFor([&] { return done.load(); }, 60000);
    const int freed_at_destruction = g_freed.load();
    release(); /* only now does the scan request come back */
    destroyer.join();
    ASSERT_TRUE(in_time) << "the destruction waited for the hung scan request";
    const std::string share = std::to_string(AMSCAN_DEFERRED_STOP_WAIT_MS);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [AMSCAN] Deferred scan of " + hung + " is still in the scan engine " +
                             share + " ms after the stop: counted as not scanned | "));
    EXPECT_TRUE(log.Contains("[AMSCAN] 1 deferred scan workers still busy " + share +
                             " ms after the stop: the queue is released without them"));
    EXPECT_FALSE(log.Contains("Deferred scan of " + queued));
    EXPECT_EQ(freed_at_destruction, 1) << "the queued request is released unscanned";

    ASSERT_TRUE(WaitFor([&] { return log.Contains(kLeftBehindEnded); }, 15000));
    EXPECT_TRUE(log.Contains("[AMSCAN] Deferred scan of " + hung +
                             " came back after the queue was released: its result is dropped"));
    EXPECT_EQ(g_freed.load(), 2);
    EXPECT_EQ(scanctrl.Calls(), 1);
    kesp_event *probe = kesp_event_alloc(0);
    EXPECT_FALSE(AmscanCore::IsEventInScanCache(probe, hung.c_str(), 10, 0)) << "a late result feeds no cache";
    kesp_event_release(probe);
    scanctrl.on_event = nullptr;
    AmscanCore::AMScanCacheMap.FlushCache();
}

/* The destruction waits the queue's share of the stop budget on the kesp clock, and no
 * longer, for a worker whose scan request hangs. The request comes back after it: the
 * worker, the last one out, frees the shared part and is held right after that; let
 * go, it reads nothing of it (the sanitizer build sees any such read). */
TEST(AmscanDeferred, DestructionWaitsItsShareAndTheLateWorkerFreesLast)
{
    LogMask mask(0xff);
    LogCapture log;
    ScratchDir dir;
    dir.Write("hung", "0123456789");
    AmscanCore::AMScanCacheMap.FlushCache();
    StandinModule scanctrl(KESP_EVENT_SCANENGINE, "action=1");
    std::mutex gate;
    std::condition_variable opened;
    bool held = true;
    std::atomic<int> entered{0};
    scanctrl.on_event = [&](kesp_event *) {
        ++entered;
        std::unique_lock<std::mutex> g(gate);
        opened.wait(g, [&] { return !held; });
    };
    auto release = [&] {
        {
            std::lock_guard<std::mutex> g(gate);
            held = false;
        }
        opened.notify_all();
    };
    FakeClock clock(false);
    GateTailHold tail;
    const std::string hung = dir.Path() + "/hung";
    std::unique_ptr<DeferredScan> queue(new DeferredScan(1, 16, 1000, 1000));
    ASSERT_EQ(queue->Enqueue(ScanEvent(hung, nullptr, 10)), 0);
    if (!WaitFor([&] { return entered.load() == 1; }, 15000)) {
        release();
        FAIL() << "the scan request never reached scan control";
    }
    std::atomic<bool> done{false};
    const uint64_t began = clock.Mono();
    std::thread destroyer([&] {
        queue.reset();
        done = true;
    });
    const uint64_t share_ns = AMSCAN_DEFERRED_STOP_WAIT_MS * KESP_CLOCK_NS_PER_MS;
    /* The clock moves only once the destruction waits to the end of its share (a
     * destroyer that runs late takes its deadline from the clock as it finds it). */
    const bool waiting = WaitFor([&] { return clock.WaitAsked(began + share_ns); }, 15000);
    bool early = false;
    bool ended = false;
    if (waiting) {
        const ShareSteps steps =
            StepThroughShare(clock, began, share_ns, [&] { return done.load(); }, 15000);
        early = steps.early;
        ended = steps.ended;
    }
    const uint64_t waited = clock.Mono() - began;
    /* A worker held in its tail while the destruction still waits for it would hold
     * both: the tail is held only when the destruction is done. */
    if (ended)
        tail.Arm();
    release(); /* only now does the scan request come back */
    destroyer.join();
    ASSERT_TRUE(waiting) << "the destruction never waited to the end of its share";
    EXPECT_FALSE(early) << "the destruction ended before its share";
    ASSERT_TRUE(ended);
    EXPECT_EQ(waited, share_ns) << "the destruction waited other than its share";
    ASSERT_TRUE(tail.WaitHeld(15000));
    tail.Open();
    EXPECT_TRUE(tail.WaitGone(15000));
    EXPECT_TRUE(WaitFor([&] { return log.Contains(kLeftBehindEnded); }, 15000));
    scanctrl.on_event = nullptr;
    AmscanCore::AMScanCacheMap.FlushCache();
}

}  // namespace
