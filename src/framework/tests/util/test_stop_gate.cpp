/* The stop gate: the stop's wait ends at its share of the budget on the kesp clock, or
 * at once when nobody is inside; the owner frees the holder when nobody is left inside
 * at its release, else the last worker out does (once, after its count-down, and the
 * hook then holds it in its tail with the holder gone: the sanitizer build checks that
 * the leave reads nothing of it). A release after a wait that gave up keeps the
 * module's shared object loaded, whoever is inside by then. */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <string>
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

/* The last worker out frees the holder while it still counts as left behind (the free
 * runs the module's code), and leaves that count only then; a worker that enters a
 * released gate all the same (its item was already running when the stop gave up)
 * counts as left behind until it leaves. */
std::atomic<int32_t> g_left_at_free{-1};
void FreeHolderNotingLeftBehind(void *p)
{
    g_left_at_free = kesp_stop_gate_left_behind();
    FreeHolder(p);
}
std::atomic<int32_t> g_left_in_tail{-1};
void NoteLeftBehindHook() { g_left_in_tail = kesp_stop_gate_left_behind(); }

TEST(StopGate, TheLastOneOutIsLeftBehindUntilItHasFreed)
{
    ASSERT_TRUE(WaitFor([] { return kesp_stop_gate_left_behind() == 0; }));
    Holder *h = new Holder;
    ASSERT_EQ(kesp_stop_gate_init(&h->gate), 0);
    kesp_stop_gate_enter(&h->gate);
    EXPECT_EQ(kesp_stop_gate_wait_until(&h->gate, kesp_clock_mono_ns()), 1);
    g_frees = 0;
    ASSERT_EQ(kesp_stop_gate_release(&h->gate, FreeHolderNotingLeftBehind, h, nullptr), 1);
    EXPECT_EQ(kesp_stop_gate_left_behind(), 1);
    kesp_stop_gate_enter(&h->gate); /* late: after the release */
    EXPECT_EQ(kesp_stop_gate_left_behind(), 2);
    g_left_at_free = -1;
    g_left_in_tail = -1;
    kesp_stop_gate_set_leave_hook(NoteLeftBehindHook);
    EXPECT_EQ(kesp_stop_gate_leave(&h->gate), 0);
    EXPECT_EQ(g_left_in_tail.load(), 1);
    EXPECT_EQ(kesp_stop_gate_leave(&h->gate), 1);
    kesp_stop_gate_set_leave_hook(nullptr);
    EXPECT_EQ(g_frees.load(), 1);
    EXPECT_EQ(g_left_at_free.load(), 1) << "the last one out still counted while it freed";
    EXPECT_EQ(g_left_in_tail.load(), 0) << "and no longer after that";
    EXPECT_EQ(kesp_stop_gate_left_behind(), 0);
}

/* True while the library is mapped in the process. */
bool LibraryLoaded(const std::string &path)
{
    void *handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

/* A module's code stays loaded after its close when a wait of its gate gave up, even if
 * the late worker has counted itself down before the release (it is still on its way
 * out through that code); without a give-up the close unloads it. Each case has its
 * own copy of a stand-in module: what is kept, is kept for good. */
TEST(StopGate, AReleaseAfterAGiveUpKeepsTheModuleLoaded)
{
    struct Case {
        const char *file;
        bool gives_up;
        bool out_before_release;
        bool kept;
    } cases[] = {
        {"gate_late_out.so", true, true, true},
        {"gate_late_in.so", true, false, true},
        {"gate_no_give_up.so", false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = std::string(TEST_MODULE_DIR) + "/" + c.file;
        void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        const void *code = dlsym(module, "get_kesp_operations");
        ASSERT_NE(code, nullptr);
        Holder *h = new Holder;
        ASSERT_EQ(kesp_stop_gate_init(&h->gate), 0);
        kesp_stop_gate_enter(&h->gate);
        if (c.gives_up) {
            EXPECT_EQ(kesp_stop_gate_wait_until(&h->gate, kesp_clock_mono_ns()), 1);
        }
        if (c.out_before_release) {
            EXPECT_EQ(kesp_stop_gate_leave(&h->gate), 0);
        }
        if (!c.gives_up) {
            EXPECT_EQ(kesp_stop_gate_wait_until(&h->gate, kesp_clock_mono_ns()), 0);
        }
        g_frees = 0;
        const int32_t inside = kesp_stop_gate_release(&h->gate, FreeHolder, h, code);
        EXPECT_EQ(inside, c.out_before_release ? 0 : 1);
        if (inside == 0)
            FreeHolder(h);
        else
            EXPECT_EQ(kesp_stop_gate_leave(&h->gate), 1);
        EXPECT_EQ(g_frees.load(), 1);
        EXPECT_EQ(dlclose(module), 0);
        EXPECT_EQ(LibraryLoaded(path), c.kept);
    }
}

} // namespace
