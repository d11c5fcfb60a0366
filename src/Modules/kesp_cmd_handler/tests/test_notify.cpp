/* The notification store: duplicates, the per-VM limit, collection, removal, bad input
 * and many command threads at once. */
#include <atomic>
#include <thread>
#include <vector>

#include "cmdh_test_util.h"
#include "kespcommon/kesp_ids.h"
#include "zvam/zvam_commands.h"

namespace {

class CmdhNotify : public CmdhTest {
protected:
    void TearDown() override
    {
        cmdh_notifications_clear();
        CmdhTest::TearDown();
    }
    std::list<std::string> Collect(const char *vm)
    {
        std::list<std::string> out;
        EXPECT_EQ(zvam_get_notifications(vm, &out), 0);
        return out;
    }
    ZvAm_VmId vm = "vm-a";
};

using Texts = std::list<std::string>;

TEST_F(CmdhNotify, DuplicatesAreStoredOnceAndPrefixesAreDistinct)
{
    EXPECT_EQ(am_notify(vm, "disk low", 8), 0);
    EXPECT_EQ(am_notify(vm, "disk low", 8), 0);
    EXPECT_EQ(am_notify(vm, "disk low", 4), 0); /* "disk": a prefix, another text */
    EXPECT_EQ(am_notify(vm, "a\0b", 3), 0);     /* any bytes */
    EXPECT_EQ(am_notify(vm, "", 0), 0);         /* length 0: the empty text */
    EXPECT_TRUE(log.Contains("[zv_am/6] | vm[vm-a] notifications before:0 after:1 duplicate:0"));
    EXPECT_TRUE(log.Contains("[zv_am/6] | vm[vm-a] notifications before:1 after:1 duplicate:1"));
    EXPECT_EQ(Collect(vm), (Texts{"disk low", "disk", std::string("a\0b", 3), ""}));
}

TEST_F(CmdhNotify, TheHundredAndFirstTextDropsTheOldest)
{
    for (int i = 0; i < 101; ++i) {
        std::string text = "n" + std::to_string(i);
        ASSERT_EQ(am_notify(vm, text.data(), static_cast<int>(text.size())), 0);
    }
    EXPECT_TRUE(log.Contains("vm[vm-a] notifications before:100 after:101 duplicate:0"));
    Texts got = Collect(vm);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front(), "n1");
    EXPECT_EQ(got.back(), "n100");
}

TEST_F(CmdhNotify, CollectingMovesTheTextsToTheFrontOnce)
{
    am_notify(vm, "one", 3);
    am_notify(vm, "two", 3);
    std::list<std::string> out{"held"};
    EXPECT_EQ(zvam_get_notifications(vm, &out), 0);
    EXPECT_EQ(out, (Texts{"one", "two", "held"}));
    EXPECT_EQ(Collect(vm), Texts{}) << "the second collection finds none";

    std::list<std::string> untouched{"x"};
    EXPECT_EQ(zvam_get_notifications("never-seen", &untouched), 0);
    EXPECT_EQ(untouched, Texts{"x"});
}

TEST_F(CmdhNotify, VmsAreApartAndRemovalDropsOneVm)
{
    ZvAm_VmId other = "vm-b";
    am_notify(vm, "for a", 5);
    am_notify(other, "for b", 5);
    cmdh_notifications_remove("vm-a");
    cmdh_notifications_remove("no-such-vm");
    cmdh_notifications_remove(nullptr);
    EXPECT_EQ(Collect("vm-a"), Texts{});
    EXPECT_EQ(Collect("vm-b"), Texts{"for b"});
}

TEST_F(CmdhNotify, DeletingAVmDropsItsNotifications)
{
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    am_notify(vm, "gone", 4);
    EXPECT_EQ(am_delete_vm(vm), 0);
    EXPECT_EQ(dispatcher.Calls(), 1);
    EXPECT_EQ(dispatcher.Last().type, KESP_EVENT_DISPATCHER_DELETE_VM);
    EXPECT_EQ(Collect(vm), Texts{});
}

TEST_F(CmdhNotify, BadInputIsRefused)
{
    EXPECT_EQ(am_notify(vm, nullptr, 3), -1);
    EXPECT_EQ(am_notify(vm, "abc", -1), -1);
    EXPECT_EQ(zvam_get_notifications(nullptr, nullptr), -1);
    EXPECT_EQ(zvam_get_notifications("vm-a", nullptr), -1);
    EXPECT_EQ(Collect(vm), Texts{});

    /* A VM id of 48 characters without NUL is read up to 47 of them. */
    ZvAm_VmId full;
    memset(full, 'v', sizeof(full));
    EXPECT_EQ(am_notify(full, "t", 1), 0);
    EXPECT_EQ(Collect(std::string(47, 'v').c_str()), Texts{"t"});
}

TEST_F(CmdhNotify, TheNotificationEventCollectsForItsVm)
{
    am_notify(vm, "via event", 9);
    std::list<std::string> out;
    kesp_get_notifications request{const_cast<char *>("vm-a"), &out};
    OwnedEvent ev(KESP_EVENT_MGMT_GET_NOTIFICATIONS, &request, sizeof(request));
    EXPECT_EQ(handle_zvam_get_notification_event(ev.get()), 0);
    ev->payload = nullptr; /* the request lives on the stack */
    EXPECT_EQ(out, Texts{"via event"});

    OwnedEvent empty(KESP_EVENT_MGMT_GET_NOTIFICATIONS, nullptr);
    EXPECT_EQ(handle_zvam_get_notification_event(empty.get()), -1);
    OwnedEvent short_one(KESP_EVENT_MGMT_GET_NOTIFICATIONS, malloc(4), 4);
    EXPECT_EQ(handle_zvam_get_notification_event(short_one.get()), -1);
}

TEST_F(CmdhNotify, ClosedGateRefusesBoth)
{
    cmdh_close_commands();
    std::list<std::string> out;
    EXPECT_EQ(am_notify(vm, "x", 1), -1);
    EXPECT_EQ(zvam_get_notifications("vm-a", &out), -1);
    EXPECT_TRUE(log.Contains("[zv_am/4] | cmd_handler - Ingore am_notify() since KESP is not at ready state"));
    cmdh_open_commands();
    EXPECT_EQ(Collect(vm), Texts{});
}

using CmdhConcurrency = CmdhNotify;

TEST_F(CmdhConcurrency, NotifyAndCollectOnManyThreadsLoseNothing)
{
    LogMask quiet(0);
    constexpr int kThreads = 4;
    constexpr int kTexts = 90;
    std::atomic<int> done{0};
    std::vector<std::list<std::string>> collected(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &done] {
            ZvAm_VmId id;
            snprintf(id, sizeof(id), "vm-%d", t);
            for (int i = 0; i < kTexts; ++i) {
                std::string text = std::to_string(i);
                am_notify(id, text.data(), static_cast<int>(text.size()));
            }
            done.fetch_add(1);
        });
    }
    std::thread collector([&] {
        while (done.load() < kThreads) {
            for (int t = 0; t < kThreads; ++t) {
                std::string id = "vm-" + std::to_string(t);
                std::list<std::string> got;
                zvam_get_notifications(id.c_str(), &got);
                collected[t].splice(collected[t].end(), got);
            }
        }
    });
    for (auto &th : threads)
        th.join();
    collector.join();
    for (int t = 0; t < kThreads; ++t) {
        std::string id = "vm-" + std::to_string(t);
        std::list<std::string> rest;
        zvam_get_notifications(id.c_str(), &rest);
        collected[t].splice(collected[t].end(), rest);
        EXPECT_EQ(collected[t].size(), static_cast<size_t>(kTexts)) << id;
    }
}

} // namespace
