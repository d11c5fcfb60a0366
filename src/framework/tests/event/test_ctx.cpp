/*
 * Exercises the event context end to end: synchronous and asynchronous sends to a loaded test
 * module, per-thread sequence numbering, the in-flight, sent and dropped counters, the drop limit,
 * the choice of pool by send flags, and resizing of GLib thread pools. The Ctx tests run only in
 * the process started without KESP_TEST_POOL_MODE and need the context in pool mode 1; the
 * PoolMode2 tests run only where that variable is "2". Each event comes from new_event, is sent,
 * and is then released by the test. PauseGuard holds handlers at a gate, so queued events stay
 * counted in flight until Resume or the end of its scope. Tests that change kesp_max_event save it
 * first and set it back at the end; tests that set the shared sequence counter do so before any
 * send.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <vector>

#include "kespcommon/kesp_atomic.h"
#include "kespcommon/kesp_ctx.h"
#include "kesp_test_support.h"

namespace {
// Target module id of every event sent to the test module. Event types are built by adding to it,
// and the test module answers each type differently: +1 hands back an out-result, +2 stores a
// result of its own and also hands one back.
constexpr uint32_t kModA = 0x7a0000;

// Builds an event with a fixed source id. The caller holds the one reference kesp_event_alloc
// gives and must release it; a send takes its own reference.
kesp_event *new_event(uint32_t target, uint32_t type, uint32_t flags = 0)
{
    kesp_event *ev = kesp_event_alloc(0);
    ev->target_module_id = target;
    ev->source_module_id = 0x100400;
    ev->event_type = type;
    ev->send_flags = flags;
    return ev;
}

int in_flight() { return kesp_ctx_in_flight(); }

// The 64-bit count of events whose wait was recorded under a pool index. The context is shared by
// every test in the process, so tests compare against a value taken before they send.
uint64_t wait_events(int index)
{
    return kesp_atomic_read_u64(&get_kesp_ctx()->wait[index].events);
}

class Ctx : public ::testing::Test {
protected:
    // The environment check comes before get_kesp_ctx, so a process that skips these tests never
    // touches the context here.
    void SetUp() override
    {
        if (getenv("KESP_TEST_POOL_MODE") != nullptr)
            GTEST_SKIP() << "runs in the mode-1 process only";
        ASSERT_NE(get_kesp_ctx(), nullptr);
        ASSERT_EQ(kesp_thread_pool_mode, 1);
    }
};
}

// A synchronous send runs the handler on the calling thread, copies the sequence number into the
// event, stamps the send and handle times, and turns the module's out-parameter into ev->result.
TEST_F(Ctx, SyncSendRunsInCallerAndSetsFields)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    kesp_event *ev = new_event(kModA, kModA + 1);
    EXPECT_EQ(send_kesp_event_sync(ev), 0);
    EXPECT_EQ(mod->Calls(), 1); /* handled before the call returned */
    EXPECT_EQ(mod->Last().sync, 1u);
    EXPECT_EQ(mod->Last().seq, ev->seq);
    EXPECT_NE(ev->send_time_ns, 0u);
    EXPECT_GE(ev->handle_time_ns, ev->send_time_ns);
    /* the out-parameter result became the event's result */
    ASSERT_NE(ev->result, nullptr);
    EXPECT_STREQ(static_cast<char *>(ev->result), "out-result");
    // "out-result" is 10 characters, so 11 counts the terminating NUL.
    EXPECT_EQ(ev->result_size, 11u);
    EXPECT_EQ(ev->ref_count, 1); /* the send's reference is gone */
    // A return of 0 means this released the last reference.
    EXPECT_EQ(kesp_event_release(ev), 0);
}

// The first event arrives with a result already set. The send must keep it rather than replace it
// with the module's.
TEST_F(Ctx, ResultAlreadyPresentIsKeptAndLateOneFreed)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    /* sender placed a result before sending */
    kesp_event *ev = new_event(kModA, kModA + 1);
    ev->result = strdup("sender-result");
    send_kesp_event_sync(ev);
    EXPECT_STREQ(static_cast<char *>(ev->result), "sender-result");
    kesp_event_release(ev);

    /* module stored a result itself and also handed one back: the first one stays,
     * the other is freed (the sanitizer run shows a leak otherwise) */
    ev = new_event(kModA, kModA + 2);
    send_kesp_event_sync(ev);
    EXPECT_STREQ(static_cast<char *>(ev->result), "own-result");
    kesp_event_release(ev);
}

// Every third event is flagged SECOND (i = 0, 3, …, 198: 67 of the 200), so both pools of mode 1
// are used. Releasing right after the send works only because the send holds its own reference
// until the handler is done.
TEST_F(Ctx, AsyncSendIsHandledOnAPoolAndCountedInFlight)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    constexpr int kEvents = 200;
    for (int i = 0; i < kEvents; ++i) {
        kesp_event *ev = new_event(kModA, kModA + 3, (i % 3 == 0) ? KESP_SEND_FLAG_SECOND : 0);
        send_kesp_event_async(ev);
        kesp_event_release(ev); /* the sender may let go at once */
    }
    ASSERT_TRUE(WaitFor([&] { return mod->Calls() == kEvents; }));
    // WaitForIdle also makes sure nothing is left in flight for the next test.
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(mod->Last().sync, 0u);
}

// The counter is 16 bits wide and each thread reserves numbers in blocks of KESP_SEQ_BLOCK taken
// from it.
TEST_F(Ctx, SequenceWrapsAfter65535)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    kesp_ctx *ctx = get_kesp_ctx();
    // Set before the sender thread starts, so that thread's first block begins at 65535.
    __atomic_store_n(&ctx->seq, static_cast<uint16_t>(65534), __ATOMIC_SEQ_CST);
    /* A new thread holds no reserved numbers yet: its block starts after 65534. */
    std::thread sender([&] {
        kesp_event *ev = new_event(kModA, kModA + 4);
        send_kesp_event_sync(ev);
        EXPECT_EQ(ev->seq, 65535);
        send_kesp_event_sync(ev); /* the same record may be sent again */
        // 65535 + 1 wraps to 0 inside the same reserved block.
        EXPECT_EQ(ev->seq, 0);
        kesp_event_release(ev);
    });
    sender.join();
    // One block was reserved: 65534 + KESP_SEQ_BLOCK, truncated to 16 bits by the cast, as the
    // counter itself is.
    EXPECT_EQ(__atomic_load_n(&ctx->seq, __ATOMIC_SEQ_CST),
              static_cast<uint16_t>(65534 + KESP_SEQ_BLOCK));
}

/* Senders on several threads: within the 16-bit window every number is given once, and
 * each sender's numbers increase. */
TEST_F(Ctx, SequenceNumbersAreUniqueAndIncreasePerSender)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    // Reset to 0 so the 8 × 3000 = 24000 numbers, plus each thread's unused block tail, stay below
    // 65536 and never wrap. A wrap would break the strict increase checked below.
    __atomic_store_n(&get_kesp_ctx()->seq, static_cast<uint16_t>(0), __ATOMIC_SEQ_CST);
    constexpr int kThreads = 8;
    constexpr int kSends = 3000; /* with the reserved blocks well inside 65536 */
    std::vector<std::vector<uint16_t>> seen(kThreads);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            kesp_event *ev = new_event(kModA, kModA + 4);
            for (int i = 0; i < kSends; ++i) {
                send_kesp_event_sync(ev);
                seen[t].push_back(ev->seq);
            }
            kesp_event_release(ev);
        });
    for (std::thread &sender : senders)
        sender.join();
    // One flag for each possible 16-bit number. A number given to any two threads, or twice to
    // one, trips the check below.
    std::vector<bool> used(65536, false);
    for (const std::vector<uint16_t> &numbers : seen) {
        for (size_t i = 0; i < numbers.size(); ++i) {
            if (i > 0) {
                EXPECT_LT(numbers[i - 1], numbers[i]);
            }
            EXPECT_FALSE(used[numbers[i]]) << "number " << numbers[i] << " given twice";
            used[numbers[i]] = true;
        }
    }
}

/* Counts kept per thread add up: events queued from several threads while paused are all
 * in flight, none once handled, and every one counts as sent. */
TEST_F(Ctx, InFlightAndSentCountAcrossSenderThreads)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    // Waiting first keeps events left by earlier tests out of the in-flight count.
    ASSERT_TRUE(WaitForIdle());
    constexpr int kThreads = 8;
    constexpr int kSends = 50;
    const uint64_t sent_before = kesp_ctx_events_sent();
    {
        PauseGuard pause;
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t)
            senders.emplace_back([&] {
                for (int i = 0; i < kSends; ++i) {
                    // Odd i go to the SECOND pool, so the totals below add counts from both pools
                    // and from eight sender threads.
                    kesp_event *ev = new_event(kModA, kModA + 3, (i % 2) ? KESP_SEND_FLAG_SECOND : 0);
                    send_kesp_event_async(ev);
                    kesp_event_release(ev);
                }
            });
        for (std::thread &sender : senders)
            sender.join();
        // All 8 × 50 = 400 events are queued but held at the gate. Leaving the scope lets them
        // run, after which in flight returns to 0 and sent grows by exactly 400.
        EXPECT_EQ(in_flight(), kThreads * kSends);
    }
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(in_flight(), 0);
    EXPECT_EQ(kesp_ctx_events_sent() - sent_before, static_cast<uint64_t>(kThreads * kSends));
    EXPECT_EQ(mod->Calls(), kThreads * kSends);
}

// With the limit at 10, ten plain events reach it. An eleventh plain one is still queued (11 in
// flight). Only a DROPPABLE event is refused: in flight stays 11 and dropped grows by one.
TEST_F(Ctx, DroppableEventOverLimitIsDropped)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    const int saved_limit = kesp_max_event;
    constexpr int kLimit = 10;
    kesp_max_event = kLimit;
    uint32_t dropped_before = kesp_atomic_read_u32(&get_kesp_ctx()->dropped);
    {
        PauseGuard pause;
        for (int i = 0; i < kLimit; ++i) {
            kesp_event *ev = new_event(kModA, kModA + 4);
            send_kesp_event_async(ev);
            kesp_event_release(ev);
        }
        EXPECT_EQ(in_flight(), kLimit);

        /* not droppable: queued even over the limit */
        kesp_event *kept = new_event(kModA, kModA + 4);
        send_kesp_event_async(kept);
        kesp_event_release(kept);
        EXPECT_EQ(in_flight(), kLimit + 1);

        kesp_event *ev = new_event(kModA, kModA + 4, KESP_SEND_FLAG_DROPPABLE);
        send_kesp_event_async(ev);
        EXPECT_EQ(in_flight(), kLimit + 1);
        EXPECT_EQ(kesp_atomic_read_u32(&get_kesp_ctx()->dropped), dropped_before + 1);
        // A drop leaves the sender's reference alone, so the test still owns ev, may send it again
        // and must release it.
        EXPECT_EQ(ev->ref_count, 1); /* the sender's reference is still valid */

        /* synchronous sends are never dropped; from another thread since the
         * handler waits at the pause gate */
        std::thread sync_sender([&] { send_kesp_event_sync(ev); });
        pause.Resume();
        sync_sender.join();
        kesp_event_release(ev);
    }
    ASSERT_TRUE(WaitForIdle());
    // 10 + 1 queued events plus the synchronous resend of the dropped one make 12 calls; the
    // dropped asynchronous send itself never reaches the module.
    EXPECT_EQ(mod->Calls(), kLimit + 2);

    /* limit 0: nothing is dropped */
    kesp_max_event = 0;
    {
        PauseGuard pause;
        for (int i = 0; i < 3 * kLimit; ++i) {
            kesp_event *ev = new_event(kModA, kModA + 4, KESP_SEND_FLAG_DROPPABLE);
            send_kesp_event_async(ev);
            kesp_event_release(ev);
        }
    }
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(kesp_atomic_read_u32(&get_kesp_ctx()->dropped), dropped_before + 1);
    kesp_max_event = saved_limit;
}

/* The check a sender makes before it builds a droppable event agrees with the send's
 * own decision, and a drop it reports is counted as the send would count it. */
TEST_F(Ctx, DropBeforeSendAgreesWithTheSendAndCountsTheDrop)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    const int saved_limit = kesp_max_event;
    constexpr int kLimit = 4;
    PauseGuard pause;
    kesp_max_event = kLimit;
    for (int i = 0; i < kLimit - 1; ++i) {
        kesp_event *ev = new_event(kModA, kModA + 4);
        send_kesp_event_async(ev);
        kesp_event_release(ev);
    }
    ASSERT_EQ(in_flight(), kLimit - 1);
    /* In order: the first case's send brings the events in flight to the limit. */
    struct Case {
        const char *what;
        int limit;
        uint32_t flags;
        int dropped;
    } cases[] = {
        {"below the limit: sent", kLimit, KESP_SEND_FLAG_DROPPABLE, 0},
        {"at the limit: dropped", kLimit, KESP_SEND_FLAG_DROPPABLE, 1},
        {"at the limit, one-thread pool: dropped", kLimit,
         KESP_SEND_FLAG_DROPPABLE | KESP_SEND_FLAG_ONE_THREAD, 1},
        {"not droppable: sent", kLimit, 0, 0},
        {"over the limit: dropped", kLimit, KESP_SEND_FLAG_DROPPABLE, 1},
        {"no limit: sent", 0, KESP_SEND_FLAG_DROPPABLE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kesp_max_event = c.limit;
        const uint32_t dropped_before = kesp_atomic_read_u32(&get_kesp_ctx()->dropped);
        const uint64_t sent_before = kesp_ctx_events_sent();
        const int32_t in_flight_before = in_flight();
        // A drop the check reports counts both as dropped and as sent, but never enters the
        // in-flight count.
        EXPECT_EQ(kesp_ctx_drop_before_send(c.flags), c.dropped);
        EXPECT_EQ(kesp_atomic_read_u32(&get_kesp_ctx()->dropped), dropped_before + c.dropped);
        EXPECT_EQ(kesp_ctx_events_sent(), sent_before + static_cast<uint64_t>(c.dropped));
        EXPECT_EQ(in_flight(), in_flight_before);

        /* The send itself decides the same way. */
        kesp_event *ev = new_event(kModA, kModA + 4, c.flags);
        send_kesp_event_async(ev);
        kesp_event_release(ev);
        // When the case drops, the check and the send each count once, hence twice c.dropped.
        EXPECT_EQ(kesp_atomic_read_u32(&get_kesp_ctx()->dropped), dropped_before + 2 * c.dropped);
        EXPECT_EQ(in_flight(), in_flight_before + (c.dropped ? 0 : 1));
    }
    pause.Resume();
    ASSERT_TRUE(WaitForIdle());
    kesp_max_event = saved_limit;
}

// Shows the synchronous sender blocked for 100 ms and the module untouched. Only Resume lets the
// handler run, the send return and the thread be joined.
TEST_F(Ctx, SyncSendWhilePausedBlocksUntilResume)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    std::atomic<bool> returned{false};
    PauseGuard pause;
    std::thread sender([&] {
        kesp_event *ev = new_event(kModA, kModA + 4);
        send_kesp_event_sync(ev);
        returned = true;
        kesp_event_release(ev);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(mod->Calls(), 0);
    pause.Resume();
    sender.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(mod->Calls(), 1);
}

TEST_F(Ctx, OneThreadPoolChoiceAndWaitStatistics)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    kesp_ctx *ctx = get_kesp_ctx();
    // Before values for three counters, since each is shared with earlier tests.
    uint64_t second_before = wait_events(KESP_POOL_SECOND);
    uint64_t first_before = wait_events(KESP_POOL_FIRST);
    uint64_t one_before = wait_events(KESP_POOL_ONE_THREAD);
    {
        PauseGuard pause;
        /* flags 0xC run on the one-thread pool: its single worker takes one event and
         * waits at the gate, the other two stay queued there */
        for (int i = 0; i < 3; ++i) {
            kesp_event *ev = new_event(kModA, kModA + 4,
                                       KESP_SEND_FLAG_ONE_THREAD | KESP_SEND_FLAG_SECOND);
            send_kesp_event_async(ev);
            kesp_event_release(ev);
        }
        // 2 unprocessed means the pool's one worker holds the third event at the gate.
        EXPECT_TRUE(WaitFor([&] { return g_thread_pool_unprocessed(ctx->one_thread_pool) == 2; }));
    }
    ASSERT_TRUE(WaitForIdle());
    /* ... but their wait is counted under the second pool */
    EXPECT_EQ(wait_events(KESP_POOL_SECOND), second_before + 3);
    EXPECT_EQ(wait_events(KESP_POOL_ONE_THREAD), one_before);

    /* 0x10 and 0x20 mean nothing in mode 1: the first pool */
    for (uint32_t flags : {0x10u, 0x20u, 0x0u}) {
        kesp_event *ev = new_event(kModA, kModA + 4, flags);
        send_kesp_event_async(ev);
        kesp_event_release(ev);
    }
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(wait_events(KESP_POOL_FIRST), first_before + 3);

    // ONE_THREAD alone counts under the one-thread pool.
    kesp_event *ev = new_event(kModA, kModA + 4, KESP_SEND_FLAG_ONE_THREAD);
    send_kesp_event_async(ev);
    kesp_event_release(ev);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(wait_events(KESP_POOL_ONE_THREAD), one_before + 1);
}

TEST_F(Ctx, OneThreadPoolKeepsOrder)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    std::vector<uint32_t> seen;
    constexpr int kEvents = 50;
    uint32_t last_type = 0;
    for (int i = 0; i < kEvents; ++i) {
        // Types are kModA + 0x100·(i+1); the last, i = 49, is kModA + 0x3200 (0x7a3200). The test
        // checks that the last event handled is the last one sent and that all 50 arrived.
        kesp_event *ev = new_event(kModA, kModA + 0x100 + static_cast<uint32_t>(i) * 0x100,
                                   KESP_SEND_FLAG_ONE_THREAD);
        send_kesp_event_async(ev);
        kesp_event_release(ev);
    }
    ASSERT_TRUE(WaitForIdle());
    last_type = mod->Last().type;
    EXPECT_EQ(last_type, kModA + 0x100 + (kEvents - 1) * 0x100u);
    EXPECT_EQ(mod->Calls(), kEvents);
}

TEST_F(Ctx, EventForDaemonProgramIsQueuedAndRouted)
{
    LogCapture log;
    kesp_ctx *ctx = get_kesp_ctx();
    // No module is loaded here. An event for KESP_EVENT_MAIN_ID is logged as not found and left on
    // core_queue holding a second reference.
    kesp_event *ev = new_event(KESP_EVENT_MAIN_ID, 0x100401);
    send_kesp_event_sync(ev);
    EXPECT_EQ(ev->ref_count, 2); /* the sender's and the queue's */
    EXPECT_TRUE(log.Contains("Event to module ID 0x00100400 is not found, skipped"));
    kesp_event *popped = static_cast<kesp_event *>(g_async_queue_try_pop(ctx->core_queue));
    ASSERT_EQ(popped, ev);
    // Releasing the queue's reference first leaves the sender's, hence 1; the next release drops
    // the last.
    EXPECT_EQ(kesp_event_release(popped), 1);
    EXPECT_EQ(kesp_event_release(ev), 0);
}

// Pool of 8 threads with 100 tasks blocked on the gate. While tasks wait, each adjust(8, 32)
// returns 1 and raises the maximum by 8: 8→16→24→32. At 32 it returns 3 and stays there. Once the
// queue is empty, each call returns 2 and lowers it by 8: 32→24→16→8. At 8 it returns 0.
TEST(PoolAdjust, GrowsWhileTasksWaitAndShrinksWhenIdle)
{
    std::atomic<bool> gate{false};
    GError *err = nullptr;
    GThreadPool *pool = g_thread_pool_new(
        [](void *, void *user) {
            auto *g = static_cast<std::atomic<bool> *>(user);
            while (!g->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &gate, 8, FALSE, &err);
    ASSERT_NE(pool, nullptr);
    static int token;
    for (int i = 0; i < 100; ++i)
        g_thread_pool_push(pool, &token, nullptr);
    // Growing needs tasks waiting beyond the 8 running, so the test waits until some are queued.
    ASSERT_TRUE(WaitFor([&] { return g_thread_pool_unprocessed(pool) > 0; }));

    const int grow[] = {16, 24, 32};
    for (int expected : grow) {
        EXPECT_EQ(kesp_thread_pool_adjust(pool, 8, 32), 1);
        EXPECT_EQ(g_thread_pool_get_max_threads(pool), expected);
    }
    EXPECT_EQ(kesp_thread_pool_adjust(pool, 8, 32), 3);
    EXPECT_EQ(g_thread_pool_get_max_threads(pool), 32);

    gate = true;
    ASSERT_TRUE(WaitFor([&] { return g_thread_pool_unprocessed(pool) == 0; }));
    const int shrink[] = {24, 16, 8};
    for (int expected : shrink) {
        EXPECT_EQ(kesp_thread_pool_adjust(pool, 8, 32), 2);
        EXPECT_EQ(g_thread_pool_get_max_threads(pool), expected);
    }
    EXPECT_EQ(kesp_thread_pool_adjust(pool, 8, 32), 0);
    // immediate = FALSE lets queued tasks run; wait = TRUE blocks until they finish.
    g_thread_pool_free(pool, FALSE, TRUE);
}

/* Shrinking the maximum parks the workers it leaves out instead of ending them, so the
 * next grow wakes threads rather than creating them. */
TEST(PoolAdjust, ShrunkWorkersAreParkedForTheNextGrow)
{
    get_kesp_ctx(); /* the context sets how many idle workers GLib keeps */
    std::atomic<bool> gate{false};
    GThreadPool *pool = g_thread_pool_new(
        [](void *, void *user) {
            auto *g = static_cast<std::atomic<bool> *>(user);
            while (!g->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &gate, 8, FALSE, nullptr);
    ASSERT_NE(pool, nullptr);
    static int token;
    for (int i = 0; i < 100; ++i)
        g_thread_pool_push(pool, &token, nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kesp_thread_pool_adjust(pool, 8, 32), 1);
    ASSERT_TRUE(WaitFor([&] { return g_thread_pool_get_num_threads(pool) == 32; }));
    // The unused-thread count is global to GLib, so it is compared against this value rather than
    // against zero.
    const guint parked_before = g_thread_pool_get_num_unused_threads();

    gate = true;
    ASSERT_TRUE(WaitFor([&] { return g_thread_pool_unprocessed(pool) == 0; }));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kesp_thread_pool_adjust(pool, 8, 32), 2);
    /* each worker over the maximum leaves after its next task */
    for (int i = 0; i < 64; ++i)
        g_thread_pool_push(pool, &token, nullptr);
    EXPECT_TRUE(WaitFor([&] { return g_thread_pool_get_num_unused_threads() >= parked_before + 24; }))
        << "parked: " << g_thread_pool_get_num_unused_threads() << " (before " << parked_before << ")";
    g_thread_pool_free(pool, FALSE, TRUE);
}

/* These run only in the process that ctest starts with KESP_TEST_POOL_MODE=2, where the
 * context is created in mode 2. */
class PoolMode2 : public ::testing::Test {
protected:
    // Runs once before the suite's tests. Mode 2 is set before get_kesp_ctx is called here.
    static void SetUpTestSuite()
    {
        const char *mode = getenv("KESP_TEST_POOL_MODE");
        if (mode != nullptr && strcmp(mode, "2") == 0) {
            kesp_thread_pool_mode = 2;
            get_kesp_ctx();
        }
    }
    void SetUp() override
    {
        if (kesp_thread_pool_mode != 2)
            GTEST_SKIP() << "set KESP_TEST_POOL_MODE=2 to run";
    }
};

// Mode 2 has no first or second pool. Its process, file and common pools take their maxima from
// the configured counts. Each case sends one event and expects exactly that pool's wait counter to
// grow by one: 0x10 and 0x12 go to process, 0x20 to file, 0x08 to common, and 0x18, 0x04 and 0x00
// to the one-thread pool.
TEST_F(PoolMode2, PoolsAreLaidOutAndChosenByFlags)
{
    kesp_ctx *ctx = get_kesp_ctx();
    EXPECT_EQ(ctx->first_pool, nullptr);
    EXPECT_EQ(ctx->second_pool, nullptr);
    ASSERT_NE(ctx->process_pool, nullptr);
    ASSERT_NE(ctx->file_pool, nullptr);
    ASSERT_NE(ctx->common_pool, nullptr);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->process_pool), kesp_sync_process_tp_cnt);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->file_pool), kesp_sync_file_tp_cnt);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->common_pool), kesp_async_common_tp_cnt);

    LoadedModule mod(TEST_MODULE_DIR "/test_module_a.so");
    struct Case {
        uint32_t flags;
        int index;
    } cases[] = {
        {0x10, KESP_POOL_PROCESS},     {0x20, KESP_POOL_FILE},        {0x08, KESP_POOL_COMMON},
        {0x18, KESP_POOL_ONE_THREAD},  {0x04, KESP_POOL_ONE_THREAD},  {0x00, KESP_POOL_ONE_THREAD},
        {0x12, KESP_POOL_PROCESS},
    };
    for (const Case &c : cases) {
        uint64_t before = wait_events(c.index);
        kesp_event *ev = new_event(kModA, kModA + 4, c.flags);
        send_kesp_event_async(ev);
        kesp_event_release(ev);
        ASSERT_TRUE(WaitForIdle());
        EXPECT_EQ(wait_events(c.index), before + 1) << "flags 0x" << std::hex << c.flags;
    }
    /* the pool maxima are fixed in mode 2 */
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->common_pool), kesp_async_common_tp_cnt);

    /* 0x18 really runs on the one-thread pool */
    {
        PauseGuard pause;
        for (int i = 0; i < 3; ++i) {
            kesp_event *ev = new_event(kModA, kModA + 4, 0x18);
            send_kesp_event_async(ev);
            kesp_event_release(ev);
        }
        // As in mode 1, the single worker holds one event at the gate and two stay queued.
        EXPECT_TRUE(WaitFor([&] { return g_thread_pool_unprocessed(ctx->one_thread_pool) == 2; }));
    }
    ASSERT_TRUE(WaitForIdle());
}
