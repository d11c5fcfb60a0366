/* The stop gate: the stop's wait ends at its share of the budget on the kesp clock, or
 * at once when nobody is inside; the owner frees the holder when nobody is left inside
 * at its release, else the last worker out does (once, after its count-down, and the
 * hook then holds it in its tail with the holder gone: the sanitizer build checks that
 * the leave reads nothing of it). */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_stop_budget.h"
#include "kespcommon/kesp_stop_gate.h"
#include "kesp_test_support.h"
#include "zv_test_support.h"

namespace {

const uint64_t kMs = KESP_CLOCK_NS_PER_MS;

struct Holder {
    kesp_stop_gate gate;
    int payload = 7;
};

std::atomic<int> g_frees{0};

void FreeHolder(void *p)
{
    Holder *h = static_cast<Holder *>(p);
    kesp_stop_gate_destroy(&h->gate);
    delete h;
    ++g_frees;
}

std::atomic<int> g_hooked{0};
void CountHook() { ++g_hooked; }

TEST(StopGate, WaitEndsAtItsShareOnTheTestClock)
{
    FakeClock clock(false);
    Holder *h = new Holder;
    ASSERT_EQ(kesp_stop_gate_init(&h->gate), 0);
    EXPECT_EQ(kesp_stop_gate_wait(&h->gate, 400), 0); /* nobody inside: at once */
    EXPECT_EQ(kesp_stop_gate_enter(&h->gate), 1);

    std::atomic<bool> done{false};
    std::atomic<int32_t> left{-1};
    std::thread stopper([&] {
        left = kesp_stop_gate_wait(&h->gate, 400);
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return clock.Waits() > 0; }));
    clock.Advance(399 * kMs);
    EXPECT_FALSE(WaitFor([&] { return done.load(); }, 100)) << "the wait ended before its share";
    clock.Advance(1 * kMs);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }, 15000));
    stopper.join();
    EXPECT_EQ(left.load(), 1);

    /* In an open budget with less left than the share, the wait takes what is left. */
    kesp_stop_budget_begin();
    clock.Advance((KESP_STOP_BUDGET_MS - 50) * kMs);
    done = false;
    const uint64_t began = clock.Mono();
    std::thread late([&] {
        left = kesp_stop_gate_wait(&h->gate, 400);
        done = true;
    });
    clock.Advance(50 * kMs);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }, 15000));
    late.join();
    kesp_stop_budget_end();
    EXPECT_EQ(clock.Mono() - began, 50 * kMs);

    g_frees = 0;
    EXPECT_EQ(kesp_stop_gate_release(&h->gate, FreeHolder, h, nullptr), 1);
    EXPECT_EQ(kesp_stop_gate_left_behind(), 1);
    EXPECT_EQ(g_frees.load(), 0);
    EXPECT_EQ(kesp_stop_gate_leave(&h->gate), 1); /* the last one out frees */
    EXPECT_EQ(g_frees.load(), 1);
    EXPECT_EQ(kesp_stop_gate_left_behind(), 0);
}

TEST(StopGate, TheOwnerFreesWhenNobodyIsLeftInside)
{
    Holder *h = new Holder;
    ASSERT_EQ(kesp_stop_gate_init(&h->gate), 0);
    kesp_stop_gate_enter(&h->gate);
    kesp_stop_gate_set_leave_hook(CountHook);
    g_hooked = 0;
    EXPECT_EQ(kesp_stop_gate_leave(&h->gate), 0); /* not released: the owner's */
    kesp_stop_gate_set_leave_hook(nullptr);
    EXPECT_EQ(g_hooked.load(), 1);
    g_frees = 0;
    EXPECT_EQ(kesp_stop_gate_release(&h->gate, FreeHolder, h, nullptr), 0);
    EXPECT_EQ(g_frees.load(), 0) << "the caller frees";
    FreeHolder(h);
    EXPECT_EQ(kesp_stop_gate_left_behind(), 0);
}

/* Many workers leave while the owner releases: exactly one frees, and the workers left
 * behind are counted until they are out. */
TEST(StopGate, ExactlyOneFreesWhateverTheOrder)
{
    for (int round = 0; round < 200; ++round) {
        Holder *h = new Holder;
        ASSERT_EQ(kesp_stop_gate_init(&h->gate), 0);
        const int kWorkers = 4;
        for (int i = 0; i < kWorkers; ++i)
            kesp_stop_gate_enter(&h->gate);
        g_frees = 0;
        std::atomic<int> freed_by_workers{0};
        std::thread workers[kWorkers];
        for (auto &w : workers)
            w = std::thread([&] { freed_by_workers += kesp_stop_gate_leave(&h->gate); });
        const int32_t inside = kesp_stop_gate_release(&h->gate, FreeHolder, h, nullptr);
        for (auto &w : workers)
            w.join();
        if (inside == 0)
            FreeHolder(h);
        ASSERT_EQ(g_frees.load(), 1) << "round " << round;
        ASSERT_EQ(freed_by_workers.load(), inside > 0 ? 1 : 0);
        ASSERT_EQ(kesp_stop_gate_left_behind(), 0);
    }
}

} // namespace
