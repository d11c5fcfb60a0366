/* Kept sends: the payload and the record of an event sent asynchronously come back to
 * the sending thread and are freed there once handled; every event is still handled
 * (or dropped where the in-flight limit says so) and freed exactly once, also when the
 * list overflows or the sending thread ends first. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_event_keep.h"
#include "kesp_test_support.h"

namespace {
constexpr uint32_t kModA = 0x7a0000;

/* Payload frees: how many, and on which threads. */
struct FreeLog {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        threads.clear();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size();
    }
    size_t CountOn(std::thread::id id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (std::thread::id t : threads)
            n += t == id ? 1 : 0;
        return n;
    }
};
FreeLog g_frees;

void logged_free(void *payload)
{
    {
        std::lock_guard<std::mutex> lock(g_frees.mutex);
        g_frees.threads.push_back(std::this_thread::get_id());
    }
    free(payload);
}

kesp_event *new_event(uint32_t flags)
{
    kesp_event *ev = kesp_event_alloc(0);
    ev->target_module_id = kModA;
    ev->event_type = kModA + 3;
    ev->send_flags = flags;
    ev->payload = malloc(64);
    ev->payload_size = 64;
    ev->payload_free = logged_free;
    return ev;
}

/* A kept send as scan control makes it: the sender lets go of its own reference. */
int send_kept(uint32_t flags)
{
    kesp_event *ev = new_event(flags);
    int rc = kesp_event_send_async_kept(ev);
    kesp_event_release(ev);
    return rc;
}

class KeptSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv("KESP_TEST_POOL_MODE") != nullptr)
            GTEST_SKIP() << "runs in the mode-1 process only";
        ASSERT_NE(get_kesp_ctx(), nullptr);
        ASSERT_TRUE(WaitForIdle());
        g_frees.Clear();
        saved_max_ = kesp_max_event;
        saved_kept_max_ = kesp_event_kept_max;
    }
    void TearDown() override
    {
        kesp_max_event = saved_max_;
        kesp_event_kept_max = saved_kept_max_;
        kesp_event_collect_kept();
    }
    int saved_max_ = 0;
    int saved_kept_max_ = 0;
};
} // namespace

/* The fault: the pool thread freed every result the scanning threads allocated, and
 * took their allocator's lock against them on each free. */
TEST_F(KeptSend, HandledPayloadsAreFreedOnTheSendingThread)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    constexpr int kEvents = 300;
    std::thread::id sender_id;
    std::thread sender([&] {
        sender_id = std::this_thread::get_id();
        for (int i = 0; i < kEvents; ++i)
            EXPECT_EQ(send_kept(KESP_SEND_FLAG_ONE_THREAD), 0);
        EXPECT_TRUE(WaitFor([&] { return mod->Calls() == kEvents; }));
        EXPECT_TRUE(WaitForIdle());
        /* each send collected what was handled before it; the rest goes now */
        const size_t freed_before = g_frees.Count();
        EXPECT_EQ(static_cast<size_t>(kesp_event_collect_kept()), kEvents - freed_before);
        EXPECT_EQ(kesp_event_kept_count(), 0);
    });
    sender.join();
    EXPECT_EQ(g_frees.Count(), static_cast<size_t>(kEvents));
    EXPECT_EQ(g_frees.CountOn(sender_id), static_cast<size_t>(kEvents));
}

/* Collection stops at the first event still held; the next send collects the rest. */
TEST_F(KeptSend, EventsStillInFlightStayUntilHandled)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    {
        PauseGuard pause;
        for (int i = 0; i < 3; ++i)
            send_kept(KESP_SEND_FLAG_ONE_THREAD);
        EXPECT_EQ(kesp_event_collect_kept(), 0);
        EXPECT_EQ(kesp_event_kept_count(), 3);
        EXPECT_EQ(g_frees.Count(), 0u);
    }
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(mod->Calls(), 3);
    send_kept(KESP_SEND_FLAG_ONE_THREAD); /* collects the three */
    EXPECT_EQ(g_frees.Count(), 3u);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(kesp_event_collect_kept(), 1);
    EXPECT_EQ(g_frees.CountOn(std::this_thread::get_id()), 4u);
}

/* Drops happen only where the limit says so, are counted, and their events are freed
 * by the next collection. */
TEST_F(KeptSend, DroppedEventsAreCountedAndFreed)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    kesp_ctx *ctx = get_kesp_ctx();
    const uint32_t dropped_before = __atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST);
    kesp_max_event = 2;
    constexpr uint32_t kFlags = KESP_SEND_FLAG_DROPPABLE | KESP_SEND_FLAG_ONE_THREAD;
    {
        PauseGuard pause;
        for (int i = 0; i < 6; ++i)
            send_kept(kFlags);
        /* a send counts itself: the third finds 3 in flight, over the limit of 2 */
        EXPECT_EQ(__atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST) - dropped_before, 4u);
        EXPECT_EQ(kesp_event_kept_count(), 6);
        EXPECT_EQ(g_frees.Count(), 0u);
    }
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(mod->Calls(), 2);
    EXPECT_EQ(kesp_event_collect_kept(), 6);
    EXPECT_EQ(g_frees.CountOn(std::this_thread::get_id()), 6u);
}

/* Past the bound the oldest events are let go to their handler; a thread that ends
 * lets go of the rest. Each payload is freed once. */
TEST_F(KeptSend, BoundAndThreadEndLetGoWithoutLoss)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    kesp_event_kept_max = 16;
    constexpr int kEvents = 16 + 5;
    {
        PauseGuard pause;
        std::thread sender([&] {
            for (int i = 0; i < kEvents; ++i)
                send_kept(KESP_SEND_FLAG_ONE_THREAD);
            EXPECT_EQ(kesp_event_kept_count(), 16);
        });
        sender.join();
        EXPECT_EQ(g_frees.Count(), 0u); /* all still held by the paused pool */
    }
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(mod->Calls(), kEvents);
    EXPECT_EQ(g_frees.Count(), static_cast<size_t>(kEvents));
}
