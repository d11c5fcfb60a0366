/*
 * Tests ModuleMgr::HandleEvent through a helper that builds an event for a target module ID and
 * event type, routes it, and drops its reference. An ID with no registry entry and an entry
 * holding a null record are both logged and return -1. A module that is loaded but not started
 * returns 0 without being called or logging anything. A started module hands back its result
 * buffer. A stop-and-drain loop checks that no event enters a module after its started flag is
 * cleared and its calls have drained.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kespcommon/kesp_ctx.h"
#include "kesp_test_support.h"

namespace {
constexpr uint32_t kModA = 0x7a0000;
constexpr uint32_t kModB = 0x7b0000;
constexpr uint32_t kUnknown = 0x7c0000;

// Routes directly rather than through a send, so the test sees HandleEvent's return code and
// result. The event is released straight away, and the caller owns any result afterwards; the
// started-module test frees it.
int route(uint32_t target, uint32_t type, void **result, unsigned long *size)
{
    kesp_event *ev = kesp_event_alloc(0);
    ev->target_module_id = target;
    ev->event_type = type;
    int rc = ModuleMgr::GetInstance()->HandleEvent(ev, result, size);
    kesp_event_release(ev);
    return rc;
}
}

TEST(Routing, UnknownTargetIsLoggedAndSkipped)
{
    LogCapture log;
    void *result = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(route(kUnknown, kUnknown + 1, &result, &size), -1);
    EXPECT_EQ(result, nullptr);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind at position 0 is a prefix check: the line must start with this tag and text, and then
    // carry a source frame that includes the function name checked next.
    EXPECT_EQ(lines[0].rfind("[zv_am/4] | Event to module ID 0x007c0000 is not found, skipped | ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find(":HandleEvent"), std::string::npos);

    /* a send to it still returns 0 */
    kesp_event *ev = kesp_event_alloc(0);
    ev->target_module_id = kUnknown;
    EXPECT_EQ(send_kesp_event_sync(ev), 0);
    kesp_event_release(ev);
}

TEST(Routing, EntryWithoutRecordIsLogged)
{
    LogCapture log;
    // operator[] inserts the key with a null record. The entry is erased right after routing, so
    // later tests do not see it.
    ModuleMgr::GetInstance()->Modules()[kUnknown] = nullptr;
    void *result = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(route(kUnknown, kUnknown + 1, &result, &size), -1);
    ModuleMgr::GetInstance()->Modules().erase(kUnknown);
    EXPECT_TRUE(log.Contains("Module instance of module ID  0x007c0000 is invalid, skipped"));
}

TEST(Routing, NotStartedModuleIsSkippedSilently)
{
    LoadedModule mod(TEST_MODULE_DIR "/test_module_b.so", "", /*start=*/false);
    LogCapture log;
    void *result = nullptr;
    unsigned long size = 0;
    // An unstarted module counts as handled: the result is 0, with no call, no result and no log
    // line.
    EXPECT_EQ(route(kModB, kModB + 1, &result, &size), 0);
    EXPECT_EQ(mod->Calls(), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(Routing, StartedModuleReceivesAndHandsBackResult)
{
    LoadedModule a(TEST_MODULE_DIR "/test_module_a.so");
    LoadedModule b(TEST_MODULE_DIR "/test_module_b.so");
    void *result = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(route(kModB, kModB + 1, &result, &size), 0);
    EXPECT_EQ(b->Calls(), 1);
    EXPECT_EQ(a->Calls(), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(static_cast<char *>(result), "out-result");
    // 11 is the length of "out-result" (10) plus its terminating null.
    EXPECT_EQ(size, 11u);
    free(result);
}

TEST(Routing, StoppedModuleIsNotEnteredAfterDrain)
{
    LoadedModule a(TEST_MODULE_DIR "/test_module_a.so");
    // Four threads keep sending synchronously to module A while the main thread stops and restarts
    // it 200 times.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            while (!stop.load()) {
                kesp_event *ev = kesp_event_alloc(0);
                ev->target_module_id = kModA;
                ev->event_type = kModA + 4;
                send_kesp_event_sync(ev);
                kesp_event_release(ev);
            }
        });
    for (int round = 0; round < 200; ++round) {
        // The stop order under test is to clear started and then wait for the drain. Once the wait
        // returns, Calls must not move while the flag stays false.
        a.Record()->started = false;
        ModuleMgr::WaitForCallsToDrain(a.Record());
        int seen = a->Calls();
        std::this_thread::yield();
        EXPECT_EQ(a->Calls(), seen) << "an event entered a stopped module";
        // Restarted so that the senders' events are handled again in the next round.
        a.Record()->started = true;
    }
    // Set before the join, because the senders read it only between sends.
    stop = true;
    for (auto &t : senders)
        t.join();
}
