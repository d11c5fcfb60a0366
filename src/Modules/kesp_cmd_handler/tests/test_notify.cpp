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

/* A text that is no UTF-8 was handed out raw: the fetch's reply was no JSON and every
 * text of it lost. Such bytes are kept as '?', one each, as the journal has them. */
TEST_F(CmdhNotify, BytesThatAreNoUtf8AreStoredAsQuestionMarks)
{
    const struct {
        std::string sent, kept;
    } cases[] = {
        {"a\xff\xfe" "b\xc0\xaf" "c", "a??b??c"},
        {"\xe2\x82\xac \xc3\xa9", "\xe2\x82\xac \xc3\xa9"}, /* valid: as it came */
        {"cut \xe2\x82", "cut ??"},
        {"\xed\xa0\x80", "???"},        /* a surrogate */
        {"\xf4\x90\x80\x80", "????"},    /* past U+10FFFF */
    };
    for (const auto &c : cases) {
        ASSERT_EQ(am_notify(vm, c.sent.data(), static_cast<int>(c.sent.size())), 0);
        EXPECT_EQ(Collect(vm), Texts{c.kept}) << c.kept;
    }
    /* Two texts that differ only in their bad bytes are one text once stored. */
    EXPECT_EQ(am_notify(vm, "x\xff", 2), 0);
    EXPECT_EQ(am_notify(vm, "x\xfe", 2), 0);
    EXPECT_EQ(Collect(vm), Texts{"x?"});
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

/* The store as a whole was unbounded (any number of VM ids, texts of any size): its
 * texts, bytes and VM ids are bounded now, the oldest dropped with a line. */
TEST_F(CmdhNotify, TheStoreIsBoundedAsAWhole)
{
    LogMask quiet(0x3f); /* the info line of each text is left out */
    struct Case {
        const char *what;
        int vms, per_vm;
        size_t size;
        size_t kept;
        const char *line;
    } cases[] = {
        {"texts", CMDH_NOTIFICATIONS_TOTAL / CMDH_NOTIFICATIONS_PER_VM + 1,
         CMDH_NOTIFICATIONS_PER_VM, 8, CMDH_NOTIFICATIONS_TOTAL,
         "vm[n-0] oldest notifications dropped (1): the store keeps 10000 texts"},
        /* 32 texts of 1 MB and their two bytes of prefix are over 32 MB */
        {"bytes", 4, 10, 1u << 20, 31,
         "vm[n-0] oldest notifications dropped (1): the store keeps 10000 texts and 33554432 bytes"},
        {"vm ids", CMDH_NOTIFICATION_VMS + 1, 1, 4, CMDH_NOTIFICATION_VMS,
         "vm[n-0] notifications dropped (1): the store keeps 1024 VM ids at most"},
    };
    for (const Case &c : cases) {
        log.Clear();
        /* Texts go in one round over the VMs after another: vm n-0's are the oldest. */
        for (int i = 0; i < c.per_vm; ++i)
            for (int v = 0; v < c.vms; ++v) {
                ZvAm_VmId id;
                snprintf(id, sizeof(id), "n-%d", v);
                std::string text = std::to_string(i) + ":" + std::string(c.size, 'x');
                ASSERT_EQ(am_notify(id, text.data(), static_cast<int>(text.size())), 0);
            }
        EXPECT_TRUE(log.Contains(c.line)) << c.what;
        size_t texts = 0, bytes = 0;
        for (int v = 0; v < c.vms; ++v) {
            std::string id = "n-" + std::to_string(v);
            Texts got = Collect(id.c_str());
            texts += got.size();
            for (const std::string &t : got)
                bytes += t.size();
            /* What a VM kept is its newest, in order. */
            if (!got.empty()) {
                EXPECT_EQ(got.back(), std::to_string(c.per_vm - 1) + ":" + std::string(c.size, 'x'))
                    << c.what << " " << id;
            }
        }
        EXPECT_EQ(texts, c.kept) << c.what;
        EXPECT_LE(bytes, static_cast<size_t>(CMDH_NOTIFICATION_BYTES)) << c.what;
        cmdh_notifications_clear();
    }
    /* One text over the whole store's bytes is refused. */
    std::string huge(CMDH_NOTIFICATION_BYTES + 1, 'h');
    EXPECT_EQ(am_notify(vm, huge.data(), static_cast<int>(huge.size())), -1);
    EXPECT_TRUE(log.Contains("notification of 33554433 bytes refused"));
}

/* A fetch for an unknown VM id once added an empty entry each: they no more count
 * against the VM ids a store keeps. */
TEST_F(CmdhNotify, FetchingForANewVmAddsNoEntry)
{
    LogMask quiet(0x3f);
    for (int v = 0; v < 2 * CMDH_NOTIFICATION_VMS; ++v)
        Collect(("unseen-" + std::to_string(v)).c_str());
    for (int v = 0; v < CMDH_NOTIFICATION_VMS; ++v) {
        ZvAm_VmId id;
        snprintf(id, sizeof(id), "seen-%d", v);
        ASSERT_EQ(am_notify(id, "t", 1), 0);
    }
    EXPECT_FALSE(log.Contains("VM ids at most"));
    EXPECT_EQ(Collect("seen-0"), Texts{"t"});
}

/* A fetch bounded by the room of its reply hands over the oldest texts that fit (the
 * oldest one always) and leaves the rest, in order, for the next fetch: once all of
 * a VM's texts were spliced out and lost with a reply cut at its bound. */
TEST_F(CmdhNotify, BoundedFetchLeavesWhatDoesNotFit)
{
    const std::string plain(97, 'p');            /* and a digit: 101 bytes in a reply */
    const std::string controls(10, '\x01');     /* 63: six bytes each escaped */
    const std::string quotes(10, '"');           /* 23 */
    for (const std::string &t : {plain + "1", plain + "2", controls, quotes, plain + "3"})
        ASSERT_EQ(am_notify(vm, t.data(), static_cast<int>(t.size())), 0);
    struct Step {
        size_t room;
        Texts expected;
    } steps[] = {
        {50, {plain + "1"}},            /* over the room alone: handed over all the same */
        {101, {plain + "2"}},
        {85, {controls}},               /* 63 + 23 = 86 > 85 */
        {124, {quotes, plain + "3"}},
        {1000, {}},
    };
    for (const Step &st : steps) {
        std::list<std::string> out;
        EXPECT_EQ(zvam_get_notifications_upto("vm-a", st.room, &out), 0);
        EXPECT_EQ(out, st.expected) << st.room;
    }
    EXPECT_EQ(zvam_get_notifications_upto("vm-a", 10, nullptr), -1);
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
