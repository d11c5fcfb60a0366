#include <gtest/gtest.h>

#include <pwd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_stop_budget.h"
#include "kespcommon/kesp_stop_gate.h"
#include "metainv_credential_cache.h"
#include "metainv_test_support.h"

namespace {

/* IDs that no user or group database of a test machine holds. */
const int32_t kUnknownId = 0x7ffffff0;

std::string NameOfUser(int32_t uid)
{
    struct passwd *pw = getpwuid(static_cast<uid_t>(uid));
    return pw != nullptr ? pw->pw_name : "";
}

class Credentials : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cache.Init()); }
    void TearDown() override
    {
        cache.Deinit();
        CredentialCache::CacheExpireTimePeriodInSecond = saved_expiry;
    }
    /* Queries until the ID has a name (the thread resolves it within about a second). */
    bool Resolves(int type, int32_t id, std::string *name)
    {
        return WaitFor([&] {
            *name = cache.QueryCredentialByType(type, id);
            return !name->empty();
        });
    }
    CredentialCache cache;
    int64_t saved_expiry = CredentialCache::CacheExpireTimePeriodInSecond;
};

}  // namespace

TEST_F(Credentials, FirstQueryIsEmptyThenTheNameArrives)
{
    std::map<int32_t, std::string> users = {{0, "stale text"}, {kUnknownId, "x"}};
    std::map<int32_t, std::string> groups = {{0, ""}};
    MetaUtilQueryCredentialOption_t option = {&users, &groups};
    ASSERT_TRUE(cache.QueryCredential(&option));
    EXPECT_EQ(users[0], "") << "the cache answers at once, before any lookup";
    EXPECT_EQ(users[kUnknownId], "");
    EXPECT_EQ(groups[0], "");

    ASSERT_TRUE(WaitFor([&] {
        cache.QueryCredential(&option);
        return !users[0].empty() && !groups[0].empty();
    }));
    EXPECT_EQ(users[0], NameOfUser(0));
    EXPECT_EQ(groups[0], "root");
    EXPECT_EQ(users[kUnknownId], "") << "an unknown ID never gets a name";
}

TEST_F(Credentials, UsersAndGroupsStayApart)
{
    std::string name;
    ASSERT_TRUE(Resolves(METACRED_TYPE_USER, 0, &name));
    /* The user 0 is cached; the group 0 is not, so its first answer is empty. */
    EXPECT_EQ(cache.QueryCredentialByType(METACRED_TYPE_GROUP, 0), "");
    EXPECT_EQ(cache.QueryCredentialByType(METACRED_TYPE_USER, 0), name);
}

TEST_F(Credentials, UnknownIdsAreQueuedAgainByEveryQuery)
{
    cache.Deinit(); /* no thread: the queue only grows */
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(cache.QueryCredentialByType(METACRED_TYPE_USER, kUnknownId), "");
        EXPECT_EQ(cache.PendingCount(METACRED_TYPE_USER), static_cast<size_t>(i));
    }
    EXPECT_EQ(cache.PendingCount(METACRED_TYPE_GROUP), 0u);
    /* One pass drains what was queued and makes no entry for the unknown ID. */
    cache.QueryPendingNamesByType(METACRED_TYPE_USER);
    EXPECT_EQ(cache.PendingCount(METACRED_TYPE_USER), 0u);
    EXPECT_EQ(cache.QueryCredentialByType(METACRED_TYPE_USER, kUnknownId), "");
    EXPECT_EQ(cache.PendingCount(METACRED_TYPE_USER), 1u);
}

TEST(CredentialPasses, StaleNamesAreAnsweredAndQueuedForRefresh)
{
    /* No thread: each pass of lookups is run here. */
    CredentialCache manual;
    int64_t saved = CredentialCache::CacheExpireTimePeriodInSecond;
    std::string name = NameOfUser(0);

    CredentialCache::CacheExpireTimePeriodInSecond = -10; /* names are stale at once */
    EXPECT_EQ(manual.QueryCredentialByType(METACRED_TYPE_USER, 0), "");
    for (int i = 0; i < 4; ++i)
        manual.QueryCredentialByType(METACRED_TYPE_USER, 0);
    EXPECT_EQ(manual.PendingCount(METACRED_TYPE_USER), 5u);
    manual.QueryPendingNamesByType(METACRED_TYPE_USER);
    EXPECT_EQ(manual.PendingCount(METACRED_TYPE_USER), 0u) << "one pass takes every copy";

    EXPECT_EQ(manual.QueryCredentialByType(METACRED_TYPE_USER, 0), name) << "stale, still answered";
    EXPECT_EQ(manual.PendingCount(METACRED_TYPE_USER), 1u) << "and queued for a refresh";

    CredentialCache::CacheExpireTimePeriodInSecond = 600;
    manual.QueryPendingNamesByType(METACRED_TYPE_USER);
    EXPECT_EQ(manual.QueryCredentialByType(METACRED_TYPE_USER, 0), name);
    EXPECT_EQ(manual.PendingCount(METACRED_TYPE_USER), 0u) << "a fresh name is not queued";
    CredentialCache::CacheExpireTimePeriodInSecond = saved;
}

TEST_F(Credentials, BadOptionsAndQuickStop)
{
    EXPECT_FALSE(cache.QueryCredential(nullptr));
    MetaUtilQueryCredentialOption_t empty = {nullptr, nullptr};
    EXPECT_TRUE(cache.QueryCredential(&empty));

    std::string name;
    ASSERT_TRUE(Resolves(METACRED_TYPE_GROUP, 0, &name));
    auto begin = std::chrono::steady_clock::now();
    cache.Deinit();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    EXPECT_FALSE(cache.IsStarted());
    EXPECT_EQ(cache.QueryCredentialByType(METACRED_TYPE_GROUP, 0), "") << "the maps were emptied";
}

namespace {
/* The lookup of kHeldId waits until released; the others are the real ones. */
const int32_t kHeldId = 4242;
std::atomic<bool> g_held_entered{false};
std::atomic<bool> g_held_released{false};
bool (*g_real_lookup)(int, int32_t, std::string &) = nullptr;
bool HeldLookup(int type, int32_t id, std::string &name)
{
    if (id != kHeldId)
        return g_real_lookup(type, id, name);
    g_held_entered = true;
    while (!g_held_released)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    name = "late";
    return true;
}
}  // namespace

/* A stop that gives up on a lookup leaves the thread to end on its own when the lookup
 * returns; the cache starts again (emptied) beside it, and its end leaves the part they
 * share to the late thread, which frees it when it ends. */
TEST(CredentialPasses, AStopThatGivesUpLeavesTheLateThreadItsPart)
{
    ASSERT_TRUE(WaitFor([] { return kesp_stop_gate_left_behind() == 0; }));
    g_held_entered = false;
    g_held_released = false;
    g_real_lookup = CredentialCache::LookupFunction;
    CredentialCache::LookupFunction = &HeldLookup;
    struct Restore {
        ~Restore()
        {
            g_held_released = true;
            CredentialCache::LookupFunction = g_real_lookup;
        }
    } restore;
    {
        CredentialCache cache;
        ASSERT_TRUE(cache.Init());
        cache.QueryCredentialByType(METACRED_TYPE_USER, kHeldId);
        ASSERT_TRUE(WaitFor([] { return g_held_entered.load(); }));
        {
            FakeClock clock;
            const uint64_t start = clock.Mono();
            cache.Deinit();
            EXPECT_EQ(clock.Mono() - start, KESP_STOP_SHARE_METAINV_MS * KESP_CLOCK_NS_PER_MS);
        }
        EXPECT_FALSE(cache.IsStarted());
        EXPECT_EQ(kesp_stop_gate_left_behind(), 0) << "the cache still holds its part";

        ASSERT_TRUE(cache.Init()) << "a new thread on the emptied maps";
        std::string name;
        ASSERT_TRUE(WaitFor([&] {
            name = cache.QueryCredentialByType(METACRED_TYPE_GROUP, 0);
            return !name.empty();
        }));
        EXPECT_EQ(name, "root");
        cache.Deinit();
        EXPECT_FALSE(cache.IsStarted());
    }
    EXPECT_EQ(kesp_stop_gate_left_behind(), 1) << "the held one only";
    g_held_released = true;
    EXPECT_TRUE(WaitFor([] { return kesp_stop_gate_left_behind() == 0; }));
}

/* Queries go on while the stop gives up on the thread and after it, as events that the
 * module's stop went on without do: they and the late thread use the one part the cache
 * keeps for its whole life (a part swapped under them and freed by the late thread
 * would be read after its free; ThreadSanitizer sees the swap itself). A restart
 * between them gets a thread of its own, and the late one ends when its lookup comes
 * back instead of running beside it. */
TEST(CredentialPasses, QueriesDuringAStopThatGivesUpUseWhatStays)
{
    ASSERT_TRUE(WaitFor([] { return kesp_stop_gate_left_behind() == 0; }));
    g_held_entered = false;
    g_held_released = false;
    g_real_lookup = CredentialCache::LookupFunction;
    CredentialCache::LookupFunction = &HeldLookup;
    struct Restore {
        ~Restore()
        {
            g_held_released = true;
            CredentialCache::LookupFunction = g_real_lookup;
        }
    } restore;
    LogMask mask(0xff);
    LogCapture log;
    {
        CredentialCache cache;
        ASSERT_TRUE(cache.Init());
        cache.QueryCredentialByType(METACRED_TYPE_USER, kHeldId);
        ASSERT_TRUE(WaitFor([] { return g_held_entered.load(); }));
        std::atomic<bool> querying{true};
        std::atomic<int> answers{0};
        std::thread queries[2];
        for (auto &q : queries)
            q = std::thread([&] {
                while (querying.load()) {
                    cache.QueryCredentialByType(METACRED_TYPE_GROUP, 0);
                    cache.QueryCredentialByType(METACRED_TYPE_USER, 0);
                    ++answers;
                }
            });
        cache.Deinit(kesp_clock_mono_ns() + 50 * KESP_CLOCK_NS_PER_MS);
        EXPECT_TRUE(log.Contains("[METACRED] Async query credential thread still busy"));
        ASSERT_TRUE(cache.Init());
        const int before = answers.load();
        EXPECT_TRUE(WaitFor([&] { return answers.load() > before + 100; }));
        g_held_released = true; /* the late thread comes back and ends */
        EXPECT_TRUE(WaitFor([&] { return log.Count("[METACRED] Exit async query credential thread") == 1; }));
        EXPECT_TRUE(cache.IsStarted());
        std::string name;
        EXPECT_TRUE(WaitFor([&] {
            name = cache.QueryCredentialByType(METACRED_TYPE_GROUP, 0);
            return !name.empty();
        })) << "the new thread answers";
        EXPECT_EQ(name, "root");
        querying = false;
        for (auto &q : queries)
            q.join();
        cache.Deinit();
        EXPECT_TRUE(log.Contains("[METACRED] Async query credential thread stopped ..."));
        EXPECT_EQ(log.Count("[METACRED] Exit async query credential thread"), 2u);
    }
    EXPECT_EQ(kesp_stop_gate_left_behind(), 0);
}
