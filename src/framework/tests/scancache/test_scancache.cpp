/* Scan caches: keys, VM configurations and policies, GreedyDual eviction, expiry,
 * statistics, blob ownership and bad arguments. The caches are process-wide, so every
 * test starts from flushed slots, default capacities, no policies and a fake clock. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kespcommon/kesp_ioplugin.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/scancache.h"
#include "kesp_test_support.h"

namespace {

// The fake clock counts seconds and is atomic because the concurrency tests read it from several
// threads; SetUp and the scenario loops put it back to 1000000.
std::atomic<uint32_t> g_now{1000000};
// Installed through internal_scancache_clock_for_test, so cache expiries follow g_now instead of
// the real time.
uint32_t FakeClock() { return g_now.load(); }

const uint32_t kTenant = 5;
const uint32_t kPolicy = 9;
const char kVm[] = "vm-a";

// The defaults 11, 22, 33 and 44 reappear in the "hashing key" line of LogLines, and KeyMaterial
// changes one of them at a time.
kesp_file_attr_basic Attr(uint64_t ctime = 11, uint64_t mtime = 22, uint64_t size = 33,
                          uint64_t usn = 44)
{
    kesp_file_attr_basic attr;
    // Fields not set below are zeroed, so two calls with the same arguments give equal structures.
    memset(&attr, 0, sizeof(attr));
    attr.type = KESP_FILE_ATTR_BASIC;
    attr.body_size = KESP_FILE_ATTR_BASIC_BODY;
    attr.ctime = ctime;
    attr.mtime = mtime;
    attr.size = size;
    attr.usn = usn;
    return attr;
}

// A heap copy whose ownership passes to scancache_add, including for adds that are dropped.
void *Blob(const char *text) { return strdup(text); }

class ScanCacheTest : public ::testing::Test {
protected:
    // The records are bound first so the resize to default capacities and the flush reach them;
    // then they are zeroed and bound again, which has the caches write their current max into the
    // fresh records (AmAndAmSShareSlotZero reads slot 1's max) while every counter starts at 0.
    void SetUp() override
    {
        g_now = 1000000;
        internal_scancache_clock_for_test(&FakeClock);
        internal_scancache_policy_reset_for_test();
        for (int t = 0; t < SCANCACHE_TYPE_COUNT; t++)
            scancache_cfgstats((scancache_type_t)t, &stats[t]);
        // A capacity of 0 selects SCANCACHE_DEFAULT_CAPACITY, as
        // ResizeDropsLowestWithoutCountingEvictions checks.
        scancache_config_s sizes = {0, 0, 0};
        scancache_cfg(&sizes);
        scancache_flush_all();
        memset(stats, 0, sizeof(stats));
        for (int t = 0; t < SCANCACHE_TYPE_COUNT; t++)
            scancache_cfgstats((scancache_type_t)t, &stats[t]);
        // kVm's AM configuration points at (kTenant, kPolicy) with the id text "id-a"; the policy
        // keeps entries 3600 seconds, ignores the USN and, with empty include and exclude lists,
        // matches every name.
        scancache_vm_cfg_set(kVm, SCANCACHE_AM, kPolicy, kTenant, "id-a");
        scancache_policy_set(kTenant, kPolicy, 3600, 0, "", "");
    }

    void TearDown() override
    {
        // The records are unbound with nullptr before the fixture that owns stats goes away, and
        // the real clock is restored.
        scancache_flush_all();
        for (int t = 0; t < SCANCACHE_TYPE_COUNT; t++)
            scancache_cfgstats((scancache_type_t)t, nullptr);
        internal_scancache_policy_reset_for_test();
        internal_scancache_clock_for_test(nullptr);
    }

    // The fields are the IM, AM and AM-RT capacities in that order (LogLines logs {1, 2, 3} as
    // im=1 am=2 am-rt=3); the zeros put the other two back to their default.
    static void SetAmCapacity(uint32_t capacity)
    {
        scancache_config_s sizes = {0, capacity, 0};
        scancache_cfg(&sizes);
    }

    // The extra length comes from strlen and the blob size counts its NUL, so Blob("old") is added
    // as 4 bytes; a null blob goes in with size 0.
    static void Add(const char *name, uint32_t cost, scancache_type_t type = SCANCACHE_AM,
                    const char *vm = kVm, kesp_file_attr_basic attr = Attr(),
                    const char *extra = "", void *blob = nullptr)
    {
        scancache_add(vm, type, name, cost, &attr, extra, (uint32_t)strlen(extra), blob,
                      blob != nullptr ? (uint32_t)strlen((char *)blob) + 1 : 0);
    }

    // Returns 1 on a hit and 0 otherwise; no copy of the blob is asked for.
    static int Get(const char *name, scancache_type_t type = SCANCACHE_AM, const char *vm = kVm,
                   kesp_file_attr_basic attr = Attr(), const char *extra = "")
    {
        return scancache_get(vm, type, name, &attr, extra, (uint32_t)strlen(extra), nullptr,
                             nullptr);
    }

    // One record per slot, indexed by type: slot 0 serves AM and AM-S, slot 2 AM-RT and slot 3 IM,
    // while slot 1 gets no traffic in these tests.
    scancache_stats stats[SCANCACHE_TYPE_COUNT];
};

} // namespace

TEST(ScanCacheCost, Table)
{
    // end_after is the end time as the call leaves it.
    struct Case {
        scancache_time_s start, end;
        uint32_t ms;
        scancache_time_s end_after;
    } cases[] = {
        {{10, 900000}, {12, 100000}, 1200, {12, 1100000}}, /* borrow into end's microseconds */
        {{10, 100000}, {12, 900000}, 2800, {12, 900000}},
        {{10, 5}, {10, 1004}, 0, {10, 1004}},  /* under a millisecond */
        {{7, 0}, {7, 0}, 0, {7, 0}},
    };
    // Row one: 10.900000 to 12.100000 is 1.2 s, so 1200 ms, and end comes back with usec 1100000
    // and sec still 12; row two: 2 s plus 800000 us is 2800 ms with end unchanged; row three: 999
    // us truncates to 0 ms.
    for (auto &c : cases) {
        // A copy, because scancache_cost may change its end argument.
        scancache_time_s end = c.end;
        EXPECT_EQ(scancache_cost(&c.start, &end), c.ms);
        EXPECT_EQ(end.sec, c.end_after.sec);
        EXPECT_EQ(end.usec, c.end_after.usec);
    }
    // Null times give a cost of 0.
    EXPECT_EQ(scancache_cost(nullptr, nullptr), 0u);
    // scancache_stamp reads the current time; only its ranges are checked.
    scancache_time_s now = scancache_stamp();
    EXPECT_GT(now.sec, 0u);
    EXPECT_LT(now.usec, 1000000u);
}

TEST_F(ScanCacheTest, TypesOutOfRangeAreIgnored)
{
    // None of these values names a slot, so the cache and every statistics record must stay
    // untouched.
    for (int type : {4, -1, 100}) {
        SCOPED_TRACE(type);
        scancache_vm_cfg_set(kVm, (scancache_type_t)type, kPolicy, kTenant, "id-a");
        Add("/x", 10, (scancache_type_t)type, kVm, Attr(), "", Blob("dropped")); /* freed */
        // Junk presets show that the miss resets the out-parameters to null and 0.
        void *blob = (void *)&stats;
        unsigned size = 99;
        kesp_file_attr_basic attr = Attr();
        EXPECT_EQ(scancache_get(kVm, (scancache_type_t)type, "/x", &attr, nullptr, 0, &blob, &size),
                  0);
        EXPECT_EQ(blob, nullptr);
        EXPECT_EQ(size, 0u);
        scancache_flush((scancache_type_t)type);
        // max must come back as 77: cfgstats with a bad type leaves the record alone.
        scancache_stats record = {};
        record.max = 77;
        scancache_cfgstats((scancache_type_t)type, &record);
        EXPECT_EQ(record.max, 77u);
    }
    /* The setter keeps such a type under its own key. */
    scancache_vmconfig_s *config = scancache_vm_cfg_get(kVm, (scancache_type_t)4);
    ASSERT_NE(config, nullptr);
    // The key is the VM id, a slash and the type number padded with a space, the same form as
    // "vm-a/ 0" for AM.
    EXPECT_STREQ(config->key, "vm-a/ 4");
    scancache_vm_cfg_put(config);
    // No add or query reached any slot.
    for (const auto &s : stats)
        EXPECT_EQ(s.add + s.query, 0u);
}

TEST_F(ScanCacheTest, MissingConfigurationOrPolicy)
{
    /* No VM configuration: nothing is added, a lookup is still counted. */
    Add("/a", 10, SCANCACHE_AM, "vm-unknown", Attr(), "", Blob("x"));
    // stats[0] is the AM slot: the add without a configuration left the add count at 0, yet the
    // lookup counts as a query and a miss.
    EXPECT_EQ(stats[0].add, 0u);
    EXPECT_EQ(Get("/a", SCANCACHE_AM, "vm-unknown"), 0);
    EXPECT_EQ(stats[0].query, 1u);
    EXPECT_EQ(stats[0].miss, 1u);

    /* A configuration whose policy is missing. */
    scancache_vm_cfg_set("vm-nopolicy", SCANCACHE_AM, 4242, kTenant, "id");
    // Policy 4242 does not exist, so this add is dropped as well.
    Add("/a", 10, SCANCACHE_AM, "vm-nopolicy", Attr(), "", Blob("x"));
    EXPECT_EQ(stats[0].add, 0u);
    EXPECT_EQ(Get("/a", SCANCACHE_AM, "vm-nopolicy"), 0);

    /* Bad arguments. */
    kesp_file_attr_basic attr = Attr();
    // A null name, null attributes or a null VM id: the adds are ignored and the lookups return 0.
    scancache_add(kVm, SCANCACHE_AM, nullptr, 1, &attr, nullptr, 0, Blob("x"), 2);
    scancache_add(kVm, SCANCACHE_AM, "/a", 1, nullptr, nullptr, 0, Blob("x"), 2);
    scancache_add(nullptr, SCANCACHE_AM, "/a", 1, &attr, nullptr, 0, Blob("x"), 2);
    EXPECT_EQ(scancache_get(kVm, SCANCACHE_AM, nullptr, &attr, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(scancache_get(kVm, SCANCACHE_AM, "/a", nullptr, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(stats[0].add, 0u);
}

TEST_F(ScanCacheTest, HitHandsOutTheCallersOwnCopy)
{
    Add("/bin/ls", 25, SCANCACHE_AM, kVm, Attr(), "", Blob("verdict:clean"));
    void *copy = nullptr;
    unsigned size = 0;
    kesp_file_attr_basic attr = Attr();
    ASSERT_EQ(scancache_get(kVm, SCANCACHE_AM, "/bin/ls", &attr, "", 0, &copy, &size), 1);
    ASSERT_NE(copy, nullptr);
    // 14 is strlen("verdict:clean") plus the stored NUL.
    EXPECT_EQ(size, 14u);
    /* The entry goes; the copy stays valid (ASan would see a freed block). */
    scancache_flush(SCANCACHE_AM);
    EXPECT_STREQ((char *)copy, "verdict:clean");
    free(copy);

    /* No blob out-parameter, and an entry without a blob. */
    Add("/bin/cat", 25);
    EXPECT_EQ(Get("/bin/cat"), 1);
    // Non-null and non-zero presets show that a hit on an entry without a blob clears both.
    copy = (void *)1;
    size = 5;
    EXPECT_EQ(scancache_get(kVm, SCANCACHE_AM, "/bin/cat", &attr, "", 0, &copy, &size), 1);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(ScanCacheTest, KeyMaterial)
{
    // vm-usn uses policy kPolicy + 1 with use_usn 1, while kVm's policy has use_usn 0; both share
    // the id text "id-a".
    scancache_vm_cfg_set("vm-usn", SCANCACHE_AM, kPolicy + 1, kTenant, "id-a");
    scancache_policy_set(kTenant, kPolicy + 1, 3600, 1, nullptr, nullptr);
    struct Case {
        const char *what;
        const char *name;
        kesp_file_attr_basic attr;
        const char *extra;
        int hit_plain; /* policy without use_usn */
        int hit_usn;   /* policy with use_usn */
    } cases[] = {
        {"same", "/f", Attr(), "x", 1, 1},
        {"usn", "/f", Attr(11, 22, 33, 45), "x", 1, 0},
        {"name", "/g", Attr(), "x", 0, 0},
        {"ctime", "/f", Attr(12, 22, 33, 44), "x", 0, 0},
        {"mtime", "/f", Attr(11, 23, 33, 44), "x", 0, 0},
        {"size", "/f", Attr(11, 22, 34, 44), "x", 0, 0},
        {"extra", "/f", Attr(), "y", 0, 0},
        {"no extra", "/f", Attr(), "", 0, 0},
    };
    // Both VMs get the same entry: name "/f", default attributes, extra "x".
    Add("/f", 10, SCANCACHE_AM, kVm, Attr(), "x");
    Add("/f", 10, SCANCACHE_AM, "vm-usn", Attr(), "x");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A changed USN misses only under the USN policy; a change to name, ctime, mtime, size or
        // extra misses under both.
        EXPECT_EQ(Get(c.name, SCANCACHE_AM, kVm, c.attr, c.extra), c.hit_plain);
        EXPECT_EQ(Get(c.name, SCANCACHE_AM, "vm-usn", c.attr, c.extra), c.hit_usn);
    }
    // Every lookup lands in exactly one of hit, miss or expire.
    EXPECT_EQ(stats[0].query, stats[0].hit + stats[0].miss + stats[0].expire);
}

TEST_F(ScanCacheTest, VmIdentityDigestAndSharing)
{
    /* The digest: SHA-256 of policy id and tenant id (native order) and the id text. */
    scancache_vmconfig_s *config = scancache_vm_cfg_get(kVm, SCANCACHE_AM);
    ASSERT_NE(config, nullptr);
    // The expected digest is rebuilt here with GLib's SHA-256 over the same inputs.
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    // The two words go in as raw memory, so the digest depends on the machine's byte order; the id
    // text follows without its NUL.
    uint32_t words[2] = {kPolicy, kTenant};
    g_checksum_update(sum, (const guchar *)words, sizeof(words));
    g_checksum_update(sum, (const guchar *)"id-a", 4);
    guint8 expected[32];
    gsize len = sizeof(expected);
    g_checksum_get_digest(sum, expected, &len);
    g_checksum_free(sum);
    EXPECT_EQ(memcmp(config->digest, expected, 32), 0);
    EXPECT_STREQ(config->key, "vm-a/ 0");
    scancache_vm_cfg_put(config);

    /* Equal settings share entries; another id text does not. */
    scancache_vm_cfg_set("vm-twin", SCANCACHE_AM, kPolicy, kTenant, "id-a");
    scancache_vm_cfg_set("vm-other", SCANCACHE_AM, kPolicy, kTenant, "id-b");
    // vm-twin has kVm's policy, tenant and id text, so the entry added under kVm is found through
    // it; vm-other differs only in its id text and misses.
    Add("/shared", 10);
    EXPECT_EQ(Get("/shared", SCANCACHE_AM, "vm-twin"), 1);
    EXPECT_EQ(Get("/shared", SCANCACHE_AM, "vm-other"), 0);
}

TEST_F(ScanCacheTest, AmAndAmSShareSlotZero)
{
    // AM-S and AM-RT get the same settings as AM, so only the slot decides the outcome.
    scancache_vm_cfg_set(kVm, SCANCACHE_AM_S, kPolicy, kTenant, "id-a");
    scancache_vm_cfg_set(kVm, SCANCACHE_AM_RT, kPolicy, kTenant, "id-a");
    Add("/s", 10, SCANCACHE_AM_S);
    // The AM-S add is found by an AM lookup because both map to slot 0.
    EXPECT_EQ(Get("/s", SCANCACHE_AM), 1);
    EXPECT_EQ(Get("/s", SCANCACHE_AM_RT), 0); /* a slot of its own */
    // The add and the entry are counted in stats[0]; stats[1] keeps the default max and no
    // traffic, and the AM-RT miss lands in stats[2].
    EXPECT_EQ(stats[0].add, 1u);
    EXPECT_EQ(stats[0].size, 1u);
    EXPECT_EQ(stats[1].max, SCANCACHE_DEFAULT_CAPACITY);
    EXPECT_EQ(stats[1].add + stats[1].query + stats[1].size, 0u);
    EXPECT_EQ(stats[2].query, 1u);
    // Flushing through AM-S empties the shared slot 0.
    scancache_flush(SCANCACHE_AM_S);
    EXPECT_EQ(stats[0].size, 0u);
    EXPECT_EQ(Get("/s", SCANCACHE_AM), 0);
}

/* Eviction scenarios on the AM slot: every H is L + cost at the time of the add or hit,
 * so the expectations hold whatever L the slot has reached before. */
TEST_F(ScanCacheTest, GreedyDualScenarios)
{
    // value is the cost for 'a', the expected Get result for 'g' and the seconds to add for 't'.
    struct Step {
        char op; /* 'a' add with cost, 'g' get expecting value, 't' advance the clock */
        const char *name;
        uint32_t value;
    };
    struct Scenario {
        const char *what;
        uint32_t capacity;
        uint32_t expiry;
        std::vector<Step> steps;
    } scenarios[] = {
        {"an add after an eviction is worth more than its cost alone", 2, 3600,
         {{'a', "A", 100}, {'a', "B", 300}, {'a', "C", 250}, /* evicts A, L=100, C=350 */
          {'a', "D", 1000},                                  /* evicts B (300), not C */
          {'g', "A", 0}, {'g', "B", 0}, {'g', "C", 1}, {'g', "D", 1}}},
        {"a hit lifts an entry above a dearer one", 3, 3600,
         {{'a', "A", 1000}, {'a', "B", 1500}, {'a', "C", 1200}, {'a', "D", 5000}, /* evicts A */
          {'g', "C", 1},                                                          /* C=2200 */
          {'a', "E", 5000},                                                       /* evicts B */
          {'g', "B", 0}, {'g', "C", 1}, {'g', "D", 1}, {'g', "E", 1}}},
        {"a hit gives L + cost, not the top place", 3, 3600,
         {{'a', "A", 300}, {'a', "B", 2000}, {'a', "C", 100}, {'a', "D", 5000}, /* evicts C */
          {'g', "A", 1},                                                        /* A=400 */
          {'a', "E", 5000},                                                     /* evicts A */
          {'g', "A", 0}, {'g', "B", 1}, {'g', "D", 1}, {'g', "E", 1}}},
        {"the remaining lifetime caps a refreshed cost", 2, 10,
         {{'a', "A", 20000}, {'a', "B", 6000}, {'t', "", 5},
          {'g', "A", 1},                      /* cost cut to 5000 ms */
          {'a', "C", 30000},                  /* evicts A */
          {'g', "A", 0}, {'g', "B", 1}}},
        {"without the cut the refreshed entry stays", 2, 10,
         {{'a', "A", 20000}, {'a', "B", 6000},
          {'g', "A", 1},                      /* cost cut to 10000 ms only */
          {'a', "C", 30000},                  /* evicts B */
          {'g', "B", 0}, {'g', "A", 1}}},
        {"a hit in the expiry second itself gives H = L", 2, 10,
         {{'a', "A", 500}, {'a', "B", 1}, {'t', "", 10}, {'g', "A", 1}, {'a', "C", 100},
          {'g', "A", 0}, {'g', "B", 1}}},
        {"a long lifetime does not wrap the remaining milliseconds", 2, 5000000,
         {{'a', "A", 800000000}, {'a', "B", 750000000},
          {'g', "A", 1}, /* 5e9 ms left: the cost stays 800000000 */
          {'a', "C", 0}, /* evicts B */
          {'g', "B", 0}, {'g', "A", 1}}},
    };
    // Each scenario restarts from an empty AM slot, the first clock value, its capacity and its
    // expiry. Trace of the fourth: A costs 20000 and B 6000; after 5 of 10 seconds A's hit keeps
    // only the 5000 ms left, so A = L + 5000 falls below B = L + 6000 and adding C evicts A;
    // without the 5 seconds the cut is 10000 and B goes instead.
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.what);
        scancache_flush(SCANCACHE_AM);
        g_now = 1000000;
        SetAmCapacity(s.capacity);
        scancache_policy_set(kTenant, kPolicy, s.expiry, 0, nullptr, nullptr);
        for (const auto &step : s.steps) {
            SCOPED_TRACE(std::string(1, step.op) + " " + step.name);
            if (step.op == 'a')
                Add(step.name, step.value);
            else if (step.op == 'g')
                EXPECT_EQ(Get(step.name), (int)step.value);
            else
                g_now += step.value;
        }
    }
}

/* The GreedyDual rule kept plainly: each hit refreshes at once, its cost cut to the
 * entry's remaining lifetime; an expired entry is gone at its next lookup. */
class ReferenceGreedyDual {
public:
    // capacity counts entries and expiry is in seconds, like the policy expiry of the cache.
    explicit ReferenceGreedyDual(size_t capacity, uint32_t expiry = 3600)
        : m_capacity(capacity), m_expiry(expiry)
    {
    }
    // now is in seconds; callers that never pass it keep every entry alive, since now stays 0 and
    // never exceeds expire.
    void Add(const std::string &name, uint32_t cost, uint32_t now = 0)
    {
        // The sequence number is taken even when the name is already present, so later events
        // still order after this one.
        uint32_t seq = m_next_seq++;
        // Eviction comes before the duplicate check: adding a held name to a full cache evicts one
        // entry and then keeps the old entry (unless the victim was that name, which is then added
        // afresh), as FullCacheRefusesAKeyItHolds expects of the cache.
        if (m_entries.size() >= m_capacity) {
            auto victim = m_entries.begin();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
                if (Before(it->second, victim->second))
                    victim = it;
            // L rises to the victim's H, so every later add or hit starts from that level.
            m_l = victim->second.h;
            m_entries.erase(victim);
        }
        // A new entry's H is L plus its full cost, and its expiry counts from now.
        if (m_entries.count(name) == 0)
            m_entries[name] = Entry{m_l + cost, seq, cost, now + m_expiry};
    }
    bool Get(const std::string &name, uint32_t now = 0)
    {
        auto it = m_entries.find(name);
        if (it == m_entries.end())
            return false;
        // The entry is still live in its expiry second itself; only a later second removes it.
        if (now > it->second.expire) {
            m_entries.erase(it);
            return false;
        }
        // Computed in 64 bits: 5000000 seconds left is 5e9 ms, beyond the 32-bit range, and must
        // not wrap before the comparison.
        uint64_t remaining_ms = (uint64_t)(it->second.expire - now) * 1000;
        // The cost used is the smaller of the stored cost and the milliseconds left; with 0
        // seconds left, H becomes L.
        uint32_t cost = remaining_ms < it->second.cost ? (uint32_t)remaining_ms : it->second.cost;
        // A hit sets H from the current L and may lower it when the cut is large; the stored cost
        // stays as it was.
        it->second.h = m_l + cost;
        // The fresh sequence number makes this hit the newest event for tie-breaks.
        it->second.seq = m_next_seq++;
        return true;
    }

private:
    struct Entry {
        uint32_t h, seq, cost, expire;
    };
    // Lower H goes first; among equal H the older event goes first.
    static bool Before(const Entry &a, const Entry &b)
    {
        return a.h != b.h ? a.h < b.h : a.seq < b.seq;
    }
    size_t m_capacity;
    uint32_t m_expiry;
    uint32_t m_l = 0;
    uint32_t m_next_seq = 0;
    // Keyed by name, so one entry per name, like one cache entry per key.
    std::map<std::string, Entry> m_entries;
};

/* Hits are applied to the priorities later, in batches: from one thread every lookup
 * must still answer as if each hit had refreshed its entry at once, through long runs
 * of hits and evicting adds. */
TEST_F(ScanCacheTest, EvictionsMatchPlainGreedyDual)
{
    // 50 names over 20 places make most adds evict.
    const size_t kCapacity = 20;
    SetAmCapacity((uint32_t)kCapacity);
    // The reference keeps the default 3600 s expiry with now 0, and the fake clock does not move
    // here, so no entry expires on either side.
    ReferenceGreedyDual ref(kCapacity);
    std::mt19937 rng(29u);
    for (int round = 0; round < 8; round++) {
        for (int i = 0; i < 600; i++) {
            std::string name = "/gd/" + std::to_string(rng() % 50);
            // About one step in three adds, with a cost from 1 to 5000.
            if (rng() % 3 == 0) {
                uint32_t cost = 1 + rng() % 5000;
                Add(name.c_str(), cost);
                ref.Add(name, cost);
            } else {
                ASSERT_EQ(Get(name.c_str()), ref.Get(name) ? 1 : 0) << round << " " << i << " " << name;
            }
        }
        for (int i = 0; i < 400; i++) { /* more hits in a row than one batch */
            std::string name = "/gd/" + std::to_string(rng() % 50);
            ASSERT_EQ(Get(name.c_str()), ref.Get(name) ? 1 : 0) << round << " " << name;
        }
    }
    // No expire term, since the clock stands still in this test.
    EXPECT_EQ(stats[0].query, stats[0].hit + stats[0].miss);
}

/* Hits reach the priority tree lazily: many equal priorities (the order of events
 * decides between them) and costs cut by the remaining lifetime (a hit that moves its
 * entry down) must still evict as the plain rule does, through expiries too. */
TEST_F(ScanCacheTest, LazyRefreshesEvictAsThePlainRuleWithTiesAndCuts)
{
    struct Case {
        const char *what;
        uint32_t max_cost; /* costs drawn from 0 .. max_cost */
        uint32_t expiry;   /* seconds */
        uint32_t tick_one_in; /* the clock advances a second once in this many steps */
    } cases[] = {
        {"equal costs: order of events only", 0, 3600, 0},
        {"few costs: many ties", 2, 3600, 0},
        {"costs cut near expiry", 9000, 8, 7},
        {"ties and cuts with expiries", 3, 2, 5},
    };
    const size_t kCapacity = 16;
    // Cost 0 makes every H equal L so only event order decides; costs up to 2 or 3 give many ties;
    // an 8 s expiry with costs up to 9000 ms cuts most refreshed costs; a 2 s expiry makes entries
    // expire.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        scancache_flush(SCANCACHE_AM);
        g_now = 1000000;
        SetAmCapacity((uint32_t)kCapacity);
        scancache_policy_set(kTenant, kPolicy, c.expiry, 0, nullptr, nullptr);
        ReferenceGreedyDual ref(kCapacity, c.expiry);
        std::mt19937 rng(31u);
        for (int i = 0; i < 6000; i++) {
            // Both sides read the same g_now, so the reference expires exactly the entries the
            // cache does.
            if (c.tick_one_in != 0 && rng() % c.tick_one_in == 0)
                g_now += 1;
            std::string name = "/lz/" + std::to_string(rng() % 40);
            if (rng() % 4 == 0) {
                // rng() % (max_cost + 1) draws from 0 to max_cost inclusive.
                uint32_t cost = c.max_cost == 0 ? 0 : rng() % (c.max_cost + 1);
                Add(name.c_str(), cost);
                // The reference counts its expiry from the same second as the cache.
                ref.Add(name, cost, g_now.load());
            } else {
                ASSERT_EQ(Get(name.c_str()), ref.Get(name, g_now.load()) ? 1 : 0) << i << " " << name;
            }
        }
    }
}

/* A hit on another thread, whose refresh that thread never applied, still lifts the
 * entry before the next add evicts. */
TEST_F(ScanCacheTest, ConcurrentHitOnAnotherThreadCountsBeforeEviction)
{
    // Trace: A 1000, B 1500 and C 1200 fill three places; D evicts A and sets L to 1000.
    SetAmCapacity(3);
    Add("A", 1000);
    Add("B", 1500);
    Add("C", 1200);
    Add("D", 5000); /* evicts A, L = 1000 */
    std::thread reader([] { EXPECT_EQ(Get("C"), 1); }); /* C = 2200 */
    reader.join();
    // B at 1500 is now the lowest, below C at 2200 and D at 6000.
    Add("E", 5000); /* evicts B, not C */
    EXPECT_EQ(Get("B"), 0);
    EXPECT_EQ(Get("C"), 1);
}

/* Many threads hitting while another adds (each add evicts): the recorded refreshes
 * never outlive their entries, blobs stay whole and the counts add up. */
TEST_F(ScanCacheTest, ConcurrentHitsWhileAddsEvict)
{
    // 200 entries fill the slot, costs cycling from 1 to 100.
    const uint32_t kPresent = 200;
    SetAmCapacity(kPresent);
    kesp_file_attr_basic attr = Attr();
    for (uint32_t i = 0; i < kPresent; i++) {
        std::string name = "/h/" + std::to_string(i);
        scancache_add(kVm, SCANCACHE_AM, name.c_str(), 1 + i % 100, &attr, nullptr, 0,
                      strdup(name.c_str()), (uint32_t)name.size() + 1);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([t, &wrong] {
            kesp_file_attr_basic a = Attr();
            for (int i = 0; i < 3000; i++) {
                // Each thread walks the 200 names from its own offset, so threads hit the same
                // entries in different orders.
                std::string name = "/h/" + std::to_string((i * 13 + t * 31) % kPresent);
                void *blob = nullptr;
                unsigned size = 0;
                // A hit must carry a blob holding its own name; anything else counts as wrong.
                if (scancache_get(kVm, SCANCACHE_AM, name.c_str(), &a, nullptr, 0, &blob, &size) == 1 &&
                    (blob == nullptr || name != (char *)blob))
                    wrong++;
                // free(nullptr) is allowed, so misses need no check.
                free(blob);
            }
        });
    }
    // Every add of a new "/n/" name to a full slot evicts.
    threads.emplace_back([&stop] {
        kesp_file_attr_basic a = Attr();
        for (int i = 0; !stop.load(); i++) {
            std::string name = "/n/" + std::to_string(i);
            scancache_add(kVm, SCANCACHE_AM, name.c_str(), 50, &a, nullptr, 0, strdup(name.c_str()),
                          (uint32_t)name.size() + 1);
            // At i = 499 the capacity drops to 100, at i = 999 it returns to 200, and so on every
            // 500 adds.
            if (i % 500 == 499)
                SetAmCapacity(i % 1000 == 499 ? kPresent / 2 : kPresent);
        }
    });
    for (int t = 0; t < 6; t++)
        threads[t].join();
    // The adding thread stops only after every reader is done, so reads overlap adds throughout.
    stop = true;
    threads.back().join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(stats[0].query, stats[0].hit + stats[0].miss + stats[0].expire);
    // Size may not exceed 200, the larger of the two capacities.
    EXPECT_LE(stats[0].size, kPresent);
}

TEST_F(ScanCacheTest, FullCacheRefusesAKeyItHolds)
{
    // Trace: /a (1000) and /b (10) fill both places; the second add of /a first evicts /b, the
    // lowest, then finds /a held and is refused as a collision.
    SetAmCapacity(2);
    Add("/a", 1000, SCANCACHE_AM, kVm, Attr(), "", Blob("old"));
    Add("/b", 10);
    Add("/a", 5, SCANCACHE_AM, kVm, Attr(), "", Blob("new")); /* evicts /b, then refused */
    // The refused add still counts among adds.
    EXPECT_EQ(stats[0].add, 3u);
    EXPECT_EQ(stats[0].evict, 1u);
    EXPECT_EQ(stats[0].collision, 1u);
    EXPECT_EQ(stats[0].size, 1u);
    void *blob = nullptr;
    unsigned size = 0;
    kesp_file_attr_basic attr = Attr();
    ASSERT_EQ(scancache_get(kVm, SCANCACHE_AM, "/a", &attr, "", 0, &blob, &size), 1);
    // The entry keeps its first blob, "old".
    EXPECT_STREQ((char *)blob, "old");
    free(blob);
    EXPECT_EQ(Get("/b"), 0);
}

TEST_F(ScanCacheTest, ExpiryIsCountedAndRemoves)
{
    // With a 10 s expiry the entry added at 1000000 lives through second 1000010.
    scancache_policy_set(kTenant, kPolicy, 10, 0, nullptr, nullptr);
    Add("/e", 100);
    g_now += 10;
    EXPECT_EQ(Get("/e"), 1); /* still live in its expiry second */
    g_now += 1;
    // At 1000011 the entry is past expiry: counted as expire, not miss, and removed.
    EXPECT_EQ(Get("/e"), 0);
    EXPECT_EQ(stats[0].expire, 1u);
    EXPECT_EQ(stats[0].miss, 0u);
    EXPECT_EQ(stats[0].size, 0u);
    // Nothing is left, so this lookup is a plain miss: 3 queries = 1 hit + 1 expire + 1 miss.
    EXPECT_EQ(Get("/e"), 0);
    EXPECT_EQ(stats[0].miss, 1u);
    EXPECT_EQ(stats[0].query, 3u);
    EXPECT_EQ(stats[0].hit, 1u);
}

TEST_F(ScanCacheTest, ResizeDropsLowestWithoutCountingEvictions)
{
    for (uint32_t cost : {40u, 10u, 50u, 20u, 30u})
        Add(("/r" + std::to_string(cost)).c_str(), cost);
    scancache_config_s sizes = {7, 2, 9};
    // The fields go to slot 3, slot 0 and slot 2 in that order; shrinking slot 0 from five entries
    // (/r10 to /r50) to 2 keeps the two highest, /r40 and /r50.
    scancache_cfg(&sizes);
    EXPECT_EQ(stats[0].max, 2u);
    EXPECT_EQ(stats[0].size, 2u);
    EXPECT_EQ(stats[0].evict, 0u);
    EXPECT_EQ(stats[2].max, 9u);
    EXPECT_EQ(stats[3].max, 7u);
    EXPECT_EQ(stats[1].max, SCANCACHE_DEFAULT_CAPACITY); /* slot 1 is never resized */
    EXPECT_EQ(Get("/r40"), 1);
    EXPECT_EQ(Get("/r50"), 1);
    EXPECT_EQ(Get("/r10"), 0);
    sizes = {0, 0, 0};
    scancache_cfg(&sizes);
    for (int t : {0, 2, 3})
        EXPECT_EQ(stats[t].max, SCANCACHE_DEFAULT_CAPACITY) << t;
    scancache_cfg(nullptr);
}

TEST(ScanCachePolicy, PatternLists)
{
    struct Case {
        const char *includes;
        const char *excludes;
        const char *name;
        bool match;
    } cases[] = {
        {"", "", "/any/thing", true},
        {nullptr, nullptr, "/any/thing", true},
        {"*.exe", "*/tmp/*", "/home/a.EXE", true},
        {"*.exe", "*/tmp/*", "/tmp/a.exe", false},
        {"*.exe", "*/tmp/*", "/home/a.txt", false},
        {"", "*/TMP/*", "/tmp/a.txt", false},    /* patterns are lower-cased too */
        {" *.exe", "", "/a.exe", false},          /* items are not trimmed */
        {",,*.exe,", "", "/a.exe", true},         /* empty items are skipped */
        {"/a?c", "", "/abc", true},
        {"/a?c", "", "/abbc", false},
        {"*.exe", "", "/bad\xff\xfe.txt", true}, /* a name that cannot be lower-cased */
        {"*.ÄXE", "", "/b.äxe", true},            /* UTF-8 aware */
    };
    // Names and patterns compare in lower case, items are comma-separated and used as written, '*'
    // and '?' are wildcards, an exclude match wins over an include match, empty or null lists
    // match everything, and a name that cannot be lower-cased is let through.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.includes ? c.includes : "(none)") + " / " +
                     (c.excludes ? c.excludes : "(none)") + " / " + c.name);
        // Each row replaces the same (1, 2) policy.
        scancache_policy_set(1, 2, 60, 0, c.includes, c.excludes);
        scancache_policy_s *policy = scancache_policy_get(1, 2);
        ASSERT_NE(policy, nullptr);
        EXPECT_EQ(scancache_policy_match(policy, c.name), c.match);
        scancache_policy_put(policy);
    }
    // A null policy matches nothing.
    EXPECT_FALSE(scancache_policy_match(nullptr, "/a"));

    /* Items that lower-case alike keep one spec; a broken item is skipped with a line. */
    LogMask mask(0xff);
    LogCapture log;
    // use_usn 3 comes back as 1, and the raw includes text is kept as given.
    scancache_policy_set(1, 3, 60, 3, "*.EXE,*.exe,\xc3(", "");
    scancache_policy_s *policy = scancache_policy_get(1, 3);
    ASSERT_NE(policy, nullptr);
    // include_specs is keyed by the lower-cased pattern, so "*.EXE" and "*.exe" share one entry
    // and the item that failed to convert is absent.
    auto *wrapper = static_cast<PolicyWrapper *>(policy);
    ASSERT_EQ(wrapper->include_specs.size(), 1u);
    EXPECT_EQ(wrapper->include_specs.begin()->first, "*.exe");
    EXPECT_EQ(policy->use_usn, 1u);
    EXPECT_EQ(policy->includes, "*.EXE,*.exe,\xc3(");
    EXPECT_TRUE(log.Contains("Can't convert utf8 string to lower cases. | scancache/policy.cpp:"));
    EXPECT_TRUE(scancache_policy_match(policy, "/X.Exe"));
    // The debug line names the lower-cased item that matched.
    EXPECT_TRUE(log.Contains("filename /X.Exe matches inclusion item *.exe"));
    scancache_policy_put(policy);
    // After the reset no policy remains for (1, 3).
    internal_scancache_policy_reset_for_test();
    EXPECT_EQ(scancache_policy_get(1, 3), nullptr);
}

TEST_F(ScanCacheTest, HitExcludedByTheCurrentPolicy)
{
    // The entry goes in while the policy still has empty lists.
    Add("/w/setup.exe", 10);
    scancache_policy_set(kTenant, kPolicy, 3600, 0, "", "*.exe");
    LogMask mask(0xff);
    LogCapture log;
    // The lookup finds the entry and counts a hit, yet returns 0 because the current policy
    // excludes the name.
    EXPECT_EQ(Get("/w/setup.exe"), 0);
    EXPECT_EQ(stats[0].hit, 1u);
    EXPECT_TRUE(log.Contains("fn=/w/setup.exe scancache hit but excluded by policy"));
    /* Nor is such a name added. */
    Add("/w/other.exe", 10);
    EXPECT_TRUE(log.Contains("scancache policy match(/w/other.exe) -> false not adding"));
    // The excluded name is not added, so the add count stays at the earlier one.
    EXPECT_EQ(stats[0].add, 1u);
}

TEST_F(ScanCacheTest, ReferencesOutliveReplacement)
{
    scancache_vmconfig_s *config = scancache_vm_cfg_get(kVm, SCANCACHE_AM);
    scancache_policy_s *policy = scancache_policy_get(kTenant, kPolicy);
    ASSERT_NE(config, nullptr);
    ASSERT_NE(policy, nullptr);
    // Count 2: one reference held by the registry, one by this test.
    EXPECT_EQ(config->refcnt, 2);
    EXPECT_EQ(policy->refcnt, 2);
    // Replacing both records drops the registry's references; the old records live on through the
    // test's.
    scancache_vm_cfg_set(kVm, SCANCACHE_AM, 77, kTenant, "id-new");
    scancache_policy_set(kTenant, kPolicy, 1, 0, "*.new", "");
    /* The replaced records are still ours (ASan checks they are not freed yet). */
    EXPECT_EQ(config->refcnt, 1);
    EXPECT_EQ(config->policy_id, kPolicy);
    EXPECT_EQ(policy->refcnt, 1);
    // The old policy still has empty lists, so "/old.txt" matches, which "*.new" would not.
    EXPECT_TRUE(scancache_policy_match(policy, "/old.txt"));
    scancache_vm_cfg_put(config);
    scancache_policy_put(policy);
    // put accepts nullptr.
    scancache_policy_put(nullptr);
    scancache_vm_cfg_put(nullptr);
    scancache_vmconfig_s *fresh = scancache_vm_cfg_get(kVm, SCANCACHE_AM);
    ASSERT_NE(fresh, nullptr);
    // A new get returns the replacement record with policy 77.
    EXPECT_EQ(fresh->policy_id, 77u);
    scancache_vm_cfg_put(fresh);
}

TEST_F(ScanCacheTest, LogLines)
{
    LogMask mask(0xff);
    LogCapture log;
    scancache_vm_cfg_set("vm-log", SCANCACHE_AM_RT, 7, 3, "abc");
    // Only names matching "*.a" are included, so "/log" is not added, while "/log.a" is looked up
    // and missed.
    scancache_policy_set(3, 7, 60, 1, "*.a", nullptr);
    scancache_config_s sizes = {1, 2, 3};
    scancache_cfg(&sizes);
    Add("/log", 5, SCANCACHE_AM_RT, "vm-log", Attr(), "\x01\xab");
    EXPECT_EQ(Get("/log.a", SCANCACHE_AM_RT, "vm-log"), 0);
    // Each needle must appear somewhere in the captured log; their order is not checked.
    for (const char *needle : {
             "[zv_am/5] | set config for <vm-log> type 2 policy=7 tenant=3 id=/ 2->abc\n | "
             "scancache/config.cpp:",
             "[zv_am/5] | policy set tenant=3 policy=7 expiry=60 use_usn=1 includes=*.a excludes= "
             "| scancache/policy.cpp:",
             "[zv_am/5] | resizing caches to im=1 am=2 am-rt=3 | scancache/cache.cpp:",
             "scancache policy match(/log) -> false not adding",
             "scancache_get uuid=vm-log type=2 fn=/log.a",
             "get config for <vm-log> type 2 -> policy=7",
             "get policy tenant_id=3 policy_id=7 -> ok",
             "hashing key policy_id=7 use_usn=1 ctime=11 mtime=22 size=33 usn=44 digest=",
             "scancache fn=/log.a not in cache",
             "scancache fn=/log.a cache status -> 0",
         })
        EXPECT_TRUE(log.Contains(needle)) << needle;
}

TEST_F(ScanCacheTest, ConcurrentUseKeepsCountsAndBlobsSound)
{
    // 64 places for 150 names, with an add on every step, keep the slot evicting.
    SetAmCapacity(64);
    scancache_vm_cfg_set(kVm, SCANCACHE_AM_S, kPolicy, kTenant, "id-a");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            kesp_file_attr_basic attr = Attr();
            for (int i = 0; i < 400; i++) {
                std::string name = "/c/" + std::to_string((i * 7 + t) % 150);
                // Odd steps use AM and even ones AM-S, both slot 0.
                scancache_type_t type = (i & 1) ? SCANCACHE_AM : SCANCACHE_AM_S;
                scancache_add(kVm, type, name.c_str(), (uint32_t)(i % 50), &attr, nullptr, 0,
                              strdup(name.c_str()), (uint32_t)name.size() + 1);
                void *blob = nullptr;
                unsigned size = 0;
                if (scancache_get(kVm, type, name.c_str(), &attr, nullptr, 0, &blob, &size) == 1 &&
                    blob != nullptr) {
                    // A hit must return a blob holding its own name.
                    EXPECT_EQ(std::string((char *)blob), name);
                    free(blob);
                }
                // Flushes at i = 0, 97, 194, 291 and 388 empty the slot under the other threads.
                if (i % 97 == 0)
                    scancache_flush(type);
            }
        });
    }
    threads.emplace_back([&stop] {
        for (int i = 0; !stop.load(); i++) {
            // Both include lists match every "/c/" name, so the churn only replaces records under
            // the workers.
            scancache_policy_set(kTenant, kPolicy, 3600, 0, (i & 1) ? "/c/*" : "", "");
            scancache_vm_cfg_set(kVm, SCANCACHE_AM, kPolicy, kTenant, "id-a");
        }
    });
    for (int t = 0; t < 4; t++)
        threads[t].join();
    stop = true;
    threads.back().join();
    EXPECT_EQ(stats[0].query, stats[0].hit + stats[0].miss + stats[0].expire);
    // Size may not exceed the 64 places.
    EXPECT_LE(stats[0].size, 64u);
}

/* Lookups on several threads at once add their statistics into the record in batches;
 * nothing is lost: the next add brings the record to the exact totals, and so does
 * unbinding it (the daemon unbinds before it unmaps the state file). */
TEST_F(ScanCacheTest, ConcurrentLookupStatisticsReachTheRecordWhole)
{
    const int kThreads = 3;
    const int kRounds = 7; /* lookups per thread: not a multiple of a batch */
    const int kLookups = 50 * kRounds;
    for (int i = 0; i < 10; i++)
        Add(("/s/" + std::to_string(i)).c_str(), 10);
    // Zeroing and binding again drops the counts of the ten setup adds.
    memset(stats, 0, sizeof(stats));
    for (int t = 0; t < SCANCACHE_TYPE_COUNT; t++)
        scancache_cfgstats((scancache_type_t)t, &stats[t]); /* a fresh record, counts from 0 */

    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            // Each thread starts its lookups only once all three exist.
            threads.emplace_back([&ready, t] {
                /* All threads live at once, so each holds a slot of its own. */
                ready++;
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                // Even i names "/s/" + (i / 2 + t) % 10, one of the ten added entries; odd i names
                // "/s/" + (100 + t), never added; 350 lookups per thread give 175 hits and 175
                // misses, so a pass totals 1050 lookups and 525 hits.
                for (int i = 0; i < kLookups; i++) /* hits on even i, misses on odd */
                    Get(("/s/" + std::to_string(i & 1 ? 100 + t : (i / 2 + t) % 10)).c_str());
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        const uint32_t total = (uint32_t)(kThreads * kLookups);
        // Right after the joins the record may still lack lookups not yet passed on, so only upper
        // bounds hold.
        EXPECT_LE(stats[0].query, total * (pass + 1));
        EXPECT_LE(stats[0].hit, total / 2 * (pass + 1));
        EXPECT_EQ(stats[0].query, stats[0].hit + stats[0].miss); /* whole batches only */
        if (pass == 0) {
            Add("/s/next", 10); /* any use of the whole lock */
        } else {
            // In the second pass, unbinding the record passes on what remains.
            scancache_cfgstats(SCANCACHE_AM, nullptr);
        }
        // Totals accumulate over passes: 1050 after the first, 2100 after the second.
        EXPECT_EQ(stats[0].query, total * (pass + 1));
        EXPECT_EQ(stats[0].hit, total / 2 * (pass + 1));
        EXPECT_EQ(stats[0].miss, total / 2 * (pass + 1));
    }
    // The record is bound again after the unbinding in the second pass.
    scancache_cfgstats(SCANCACHE_AM, &stats[0]);
}
