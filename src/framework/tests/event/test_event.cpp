/*
 * Checks the reference-counted event record. kesp_event_alloc gives a record holding one reference
 * and, for a nonzero size, a zeroed payload of that size. kesp_event_retain adds a reference and
 * returns the same pointer. kesp_event_release returns 1 while references remain and 0 on the last
 * one, and only then passes a non-null payload and result to their free callbacks. The destructor
 * registry is tested by key: set fills the two slots, a null argument leaves a slot as it was, and
 * clear removes the entry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <vector>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_event.h"

namespace {
// Atomic so that any thread may update it; each test that reads these counters resets them first,
// so the checks see only its own frees.
std::atomic<int> g_payload_frees{0};
std::atomic<int> g_result_frees{0};
void count_payload_free(void *p)
{
    g_payload_frees++;
    free(p);
}
void count_result_free(void *p)
{
    g_result_frees++;
    free(p);
}
// Three distinct function addresses that let the registry test tell which callback sits in which
// slot; their bodies do nothing.
void cb_a(void *) {}
void cb_b(void *) {}
void cb_c(void *) {}
}

TEST(Event, AllocZeroGivesEmptyRecord)
{
    kesp_event *ev = kesp_event_alloc(0);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->payload, nullptr);
    EXPECT_EQ(ev->payload_size, 0u);
    // A fresh record holds only the caller's reference, so the single release at the end must
    // return 0.
    EXPECT_EQ(ev->ref_count, 1);
    EXPECT_EQ(ev->reserved, 100u);
    EXPECT_EQ(ev->sync, 0u);
    EXPECT_EQ(ev->send_flags, 0u);
    EXPECT_EQ(ev->result, nullptr);
    EXPECT_EQ(kesp_event_release(ev), 0);
}

TEST(Event, AllocWithSizeGivesZeroedPayload)
{
    kesp_event *ev = kesp_event_alloc(64);
    ASSERT_NE(ev, nullptr);
    ASSERT_NE(ev->payload, nullptr);
    EXPECT_EQ(ev->payload_size, 64u);
    std::vector<char> zeros(64, 0);
    EXPECT_EQ(memcmp(ev->payload, zeros.data(), 64), 0);
    EXPECT_EQ(ev->payload_free, nullptr); /* plain free at the last release */
    EXPECT_EQ(kesp_event_release(ev), 0);
}

TEST(Event, LastReleaseFreesPayloadAndResultThroughCallbacks)
{
    g_payload_frees = 0;
    g_result_frees = 0;
    kesp_event *ev = kesp_event_alloc(0);
    ev->payload = malloc(8);
    ev->payload_free = count_payload_free;
    ev->result = malloc(8);
    ev->result_free = count_result_free;

    // The count goes to 2 here, so the next release returns 1 and must free nothing.
    EXPECT_EQ(kesp_event_retain(ev), ev);
    EXPECT_EQ(kesp_event_release(ev), 1);
    EXPECT_EQ(g_payload_frees, 0);
    EXPECT_EQ(g_result_frees, 0);
    // This release drops the last reference, so each callback runs exactly once and frees its
    // malloc'd block.
    EXPECT_EQ(kesp_event_release(ev), 0);
    EXPECT_EQ(g_payload_frees, 1);
    EXPECT_EQ(g_result_frees, 1);
}

TEST(Event, NullPayloadAndResultCallNoCallback)
{
    g_payload_frees = 0;
    g_result_frees = 0;
    kesp_event *ev = kesp_event_alloc(16);
    /* a receiver that took the payload over clears the pointer before the release */
    free(ev->payload);
    // With payload null, the release skips payload_free even though it is set; result stays null,
    // so result_free is skipped as well.
    ev->payload = nullptr;
    ev->payload_free = count_payload_free;
    ev->result_free = count_result_free;
    EXPECT_EQ(kesp_event_release(ev), 0);
    EXPECT_EQ(g_payload_frees, 0);
    EXPECT_EQ(g_result_frees, 0);
}

TEST(Event, ConcurrentRetainReleaseLosesNoUpdate)
{
    g_payload_frees = 0;
    kesp_event *ev = kesp_event_alloc(0);
    ev->payload = malloc(4);
    ev->payload_free = count_payload_free;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    // The main thread's reference from alloc keeps the count at 1 or more the whole time, so no
    // thread's release can be the last one, and each must return 1.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([ev] {
            for (int i = 0; i < kRounds; ++i)
                kesp_event_retain(ev);
            for (int i = 0; i < kRounds; ++i)
                EXPECT_EQ(kesp_event_release(ev), 1);
        });
    for (auto &t : threads)
        t.join();
    // A retain or release lost under contention would leave the count other than 1 here.
    EXPECT_EQ(ev->ref_count, 1);
    EXPECT_EQ(g_payload_frees, 0);
    EXPECT_EQ(kesp_event_release(ev), 0);
    EXPECT_EQ(g_payload_frees, 1);
}

TEST(EventDestructorRegistry, SetGetClear)
{
    const uint32_t key = 0xabc001;
    // The key has no entry yet, so the lookup returns null rather than an empty entry.
    EXPECT_EQ(get_kesp_event_destructor(key), nullptr);
    EXPECT_EQ(set_kesp_event_destructor(key, cb_a, nullptr), 0);
    kesp_event_destructor *entry = get_kesp_event_destructor(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->key, key);
    EXPECT_EQ(entry->first, cb_a);
    EXPECT_EQ(entry->second, nullptr);

    /* a null argument keeps that slot */
    EXPECT_EQ(set_kesp_event_destructor(key, nullptr, cb_b), 0);
    entry = get_kesp_event_destructor(key);
    EXPECT_EQ(entry->first, cb_a);
    EXPECT_EQ(entry->second, cb_b);
    // Setting first again replaces cb_a, while the earlier cb_b in second stays.
    EXPECT_EQ(set_kesp_event_destructor(key, cb_c, nullptr), 0);
    EXPECT_EQ(get_kesp_event_destructor(key)->first, cb_c);
    EXPECT_EQ(get_kesp_event_destructor(key)->second, cb_b);

    // Clear returns 0, and a later lookup no longer finds the entry.
    EXPECT_EQ(clear_kesp_event_destructor(key), 0);
    EXPECT_EQ(get_kesp_event_destructor(key), nullptr);
    EXPECT_EQ(clear_kesp_event_destructor(key), 0); /* clearing twice is harmless */
}
