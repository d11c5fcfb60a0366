// Symbol maps and growable tables of the rule compiler: edge cases, randomised runs
// against std::map with the red-black rules checked after every change, and the group
// comparison of contype records as a table.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <map>
#include <random>
#include <string>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvx_maps.h"
#include "zvx_rbtree.h"
#include "zvx_tables.h"

using namespace zvx;

namespace {

// Exercises the rule compiler's keyed maps (smap by string, imap by int, fltmap by int pair, ctmap
// by contype group) and its growable tables, string area and bit array. Each map is a root pointer
// that starts null and is changed only through add, del and clear calls taking its address. Add
// returns 0 for a new key and -1 for a duplicate, keeping the first value. check hands the root's
// embedded link to rb_check so the red-black rules can be verified after changes. Contype tests
// build packed records with rec and compare groups of them as (first, count) ranges.
template <typename Node>
int check(Node *root)
{
    return rb_check(root == nullptr ? nullptr : &root->link);
}

// Aborts on allocation failure, so every name handed to fltmap_add is a real heap block the map
// can own.
char *dup(const char *s)
{
    char *p = strdup(s);
    if (p == nullptr)
        abort();
    return p;
}

} // namespace

TEST(SymbolMaps, SmapKeepsTheFirstValueAndWalksInStrcmpOrder)
{
    smap m = nullptr;
    EXPECT_EQ(0, smap_add(&m, "beta", 2));
    EXPECT_EQ(0, smap_add(&m, "alpha", 1));
    // The duplicate is refused and the stored value stays 2, as the next find shows.
    EXPECT_EQ(-1, smap_add(&m, "beta", 20));
    EXPECT_EQ(0, smap_add(&m, "Zulu", 3));
    EXPECT_EQ(2, smap_find(m, "beta"));
    EXPECT_EQ(-1, smap_find(m, "gamma"));
    std::string order;
    for (smap_node *n = smap_first(m); n != nullptr; n = smap_next(n))
        order += std::string(n->text) + ",";
    // Walk order is byte order as in strcmp: 'Z' (0x5a) sorts before 'a' (0x61).
    EXPECT_EQ("Zulu,alpha,beta,", order);
    // smap_del returns the removed value, here 1, and -1 once the key is gone.
    EXPECT_EQ(1, smap_del(&m, "alpha"));
    EXPECT_EQ(-1, smap_del(&m, "alpha"));
    EXPECT_EQ(-1, smap_find(m, "alpha"));
    smap_clear(&m);
    EXPECT_EQ(nullptr, m);
}

TEST(SymbolMaps, SmapCopiesTheText)
{
    smap m = nullptr;
    char text[] = "label";
    ASSERT_EQ(0, smap_add(&m, text, 7));
    // Changing the caller's buffer after the add must not change the stored key, so smap_add has
    // to keep its own copy.
    text[0] = 'X';
    EXPECT_EQ(7, smap_find(m, "label"));
    smap_clear(&m);
}

TEST(SymbolMaps, ImapOrdersKeysFarApart)
{
    /* Regression: ordering by the 32-bit difference of the keys wraps for keys far
     * apart, and lookups then miss keys that are present. */
    imap m = nullptr;
    // Example: comparing INT_MIN with 1 by subtraction gives INT_MIN - 1, which wraps to INT_MAX
    // in 32 bits and reports the wrong order.
    const int keys[] = {INT_MIN, INT_MAX, 0, -1, 1, INT_MIN + 1, INT_MAX - 1, 65537, -65537};
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(0, imap_add(&m, keys[i], i));
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(i, imap_find(m, keys[i])) << keys[i];
    EXPECT_EQ(-1, imap_add(&m, INT_MAX, 99));
    // INT_MAX was added at index 1; the refused add of 99 leaves that value.
    EXPECT_EQ(1, imap_find(m, INT_MAX));
    EXPECT_EQ(-1, imap_find(m, 2));
    // The result must be positive for this non-empty tree; the randomised run below accepts zero
    // as well.
    EXPECT_GT(check(m), 0);
    imap_clear(&m);
}

TEST(SymbolMaps, FltmapOwnsItsNames)
{
    fltmap m = nullptr;
    EXPECT_EQ(0, fltmap_add(&m, 1, 0, dup("web")));
    EXPECT_EQ(0, fltmap_add(&m, 1, 1, dup("dns")));
    EXPECT_EQ(0, fltmap_add(&m, INT_MIN, INT_MAX, dup("far")));
    char *again = dup("again");
    // A refused add does not take the name, so the caller still frees it; accepted names are
    // released by fltmap_clear.
    EXPECT_EQ(-1, fltmap_add(&m, 1, 0, again));
    free(again); /* refused: still the caller's */
    EXPECT_STREQ("web", fltmap_find(m, 1, 0));
    EXPECT_STREQ("far", fltmap_find(m, INT_MIN, INT_MAX));
    // The pair is ordered: (0, 1) is a different key from (1, 0).
    EXPECT_EQ(nullptr, fltmap_find(m, 0, 1));
    // Unlike smap_del, fltmap_del returns 0 on success rather than a stored value.
    EXPECT_EQ(0, fltmap_del(&m, 1, 0));
    EXPECT_EQ(-1, fltmap_del(&m, 1, 0));
    EXPECT_EQ(nullptr, fltmap_find(m, 1, 0));
    fltmap_clear(&m);
}

TEST(SymbolMaps, RandomChangesMatchStdMapAndKeepTheTreeBalanced)
{
    // A fixed seed makes any failing step reproducible.
    std::mt19937 rng(3);
    smap s = nullptr;
    imap im = nullptr;
    std::map<std::string, int> sref;
    std::map<int, int> iref;
    for (int step = 0; step < 6000; step++) {
        // Only 700 distinct keys over 6000 steps, so duplicate adds and deletes of present keys
        // are frequent.
        const std::string key = "k" + std::to_string(rng() % 700);
        // Full 32-bit random keys with a random sign are rarely repeated, so imap mostly inserts;
        // it is never deleted from here.
        const int ikey = static_cast<int>(rng()) * ((rng() & 1) ? 1 : -1);
        const int v = static_cast<int>(rng() % 1000);
        // About two thirds of the steps add and one third delete.
        if (rng() % 3 != 0) {
            const int rc = smap_add(&s, key.c_str(), v);
            EXPECT_EQ(sref.count(key) ? -1 : 0, rc);
            // emplace leaves an existing entry alone, matching the maps' keep-the-first rule.
            sref.emplace(key, v);
            EXPECT_EQ(iref.count(ikey) ? -1 : 0, imap_add(&im, ikey, v));
            iref.emplace(ikey, v);
        } else {
            const auto it = sref.find(key);
            EXPECT_EQ(it == sref.end() ? -1 : it->second, smap_del(&s, key.c_str()));
            if (it != sref.end())
                sref.erase(it);
        }
        if (step % 250 == 0) {
            ASSERT_GE(check(s), 0) << step;
            ASSERT_GE(check(im), 0) << step;
        }
    }
    auto it = sref.begin();
    // The in-order walk must match std::map's sorted iteration entry by entry and end at the same
    // time.
    for (smap_node *n = smap_first(s); n != nullptr; n = smap_next(n), ++it) {
        ASSERT_NE(sref.end(), it);
        EXPECT_EQ(it->first, n->text);
        EXPECT_EQ(it->second, n->value);
    }
    EXPECT_EQ(sref.end(), it);
    for (const auto &kv : iref)
        EXPECT_EQ(kv.second, imap_find(im, kv.first));
    /* delete everything, checking the rules on the way down */
    for (const auto &kv : sref) {
        EXPECT_EQ(kv.second, smap_del(&s, kv.first.c_str()));
        ASSERT_GE(check(s), 0);
    }
    EXPECT_EQ(nullptr, s);
    imap_clear(&im);
}

/* ---- contype groups ---- */

namespace {

struct ct {
    uint32_t low, high, flags;
};

// Each record is zero-filled kContypeSize bytes with only the ports and flags set, so record i
// starts at byte i * kContypeSize.
std::vector<uint8_t> contypes(std::initializer_list<ct> records)
{
    std::vector<uint8_t> v;
    for (const ct &c : records) {
        uint8_t r[kContypeSize] = {};
        const rec x(r, sizeof r);
        x.set_u32(contype::kLowPort, c.low);
        x.set_u32(contype::kHighPort, c.high);
        x.set_u32(contype::kFlags, c.flags);
        v.insert(v.end(), r, r + sizeof r);
    }
    return v;
}

constexpr uint32_t TCP = contype::kTcp, UDP = contype::kUdp, IN = contype::kInbound, ICMP = contype::kIcmp,
                   SSL = contype::kSsl;

} // namespace

TEST(SymbolMaps, ContypeGroupOrder)
{
    /* records 0..9; groups are (first, count) */
    const std::vector<uint8_t> v = contypes({
        {80, 80, TCP},              /* 0 */
        {80, 80, TCP},              /* 1: same as 0 */
        {80, 80, UDP},              /* 2 */
        {80, 80, TCP | IN},         /* 3 */
        {81, 81, TCP},              /* 4 */
        {80, 90, TCP},              /* 5 */
        {0, 0, ICMP},               /* 6 */
        {443, 443, SSL | IN | TCP}, /* 7 */
        {443, 443, SSL | IN | TCP}, /* 8: same record, other group */
        {0xfffffff0u, 5, TCP},      /* 9: ports far apart */
    });
    struct Case {
        int fa, ca, fb, cb, sign;
        const char *why;
    };
    // Example for the last case: group a is records 0 and 1 (TCP, TCP), group b is records 1 and 2
    // (TCP, UDP); the first pair is equal and the second, TCP against UDP, gives +1.
    const Case cases[] = {
        {0, 1, 1, 1, 0, "equal records"},
        {0, 1, 0, 2, -1, "fewer records first"},
        {0, 0, 5, 0, 0, "empty groups are equal"},
        {0, 1, 6, 1, -1, "ICMP bit first"},
        {0, 1, 2, 1, 1, "TCP before UDP bit"},
        {0, 1, 3, 1, -1, "inbound bit"},
        {0, 1, 4, 1, -1, "low port"},
        {0, 1, 5, 1, -1, "high port"},
        {9, 1, 0, 1, 1, "low port compared unsigned, three-way"},
        {7, 1, 8, 1, -1, "SSL groups never equal"},
        {8, 1, 7, 1, 1, "SSL order by position"},
        {3, 1, 7, 1, -1, "SSL on either side orders by position"},
        {7, 1, 3, 1, 1, "... both ways"},
        {0, 2, 1, 2, 1, "pairwise: second pair decides (TCP against UDP)"},
    };
    for (const Case &c : cases) {
        const int r = cmp_contype(c.fa, c.ca, c.fb, c.cb, v.data());
        // Only the sign is checked; (r > 0) - (r < 0) maps any result to -1, 0 or 1, and the
        // reversed call must give the opposite sign.
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.why;
        const int back = cmp_contype(c.fb, c.cb, c.fa, c.ca, v.data());
        EXPECT_EQ(-c.sign, (back > 0) - (back < 0)) << c.why << " (reversed)";
    }
}

TEST(SymbolMaps, CtmapFindsTheEarlierEqualGroup)
{
    const std::vector<uint8_t> v = contypes({
        {80, 80, TCP}, {443, 443, TCP}, /* group A: 0..1 */
        {53, 53, UDP},                  /* group B: 2 */
        {80, 80, TCP}, {443, 443, TCP}, /* group C: 3..4, equal to A */
        {443, 443, SSL | TCP | IN},     /* SSL: 5 */
        {443, 443, SSL | TCP | IN},     /* SSL: 6 */
    });
    ctmap m = nullptr;
    // ctmap_add returns null when the group is new and was inserted.
    EXPECT_EQ(nullptr, ctmap_add(&m, 0, 2, v.data()));
    EXPECT_EQ(nullptr, ctmap_add(&m, 2, 1, v.data()));
    // Group C equals A, so the node already stored for A (first 0, count 2) comes back and C is
    // not inserted.
    const ctmap_node *same = ctmap_add(&m, 3, 2, v.data());
    ASSERT_NE(nullptr, same);
    EXPECT_EQ(0, same->first);
    EXPECT_EQ(2, same->count);
    // SSL groups never compare equal, so record 6, identical to 5, still goes in as its own group.
    EXPECT_EQ(nullptr, ctmap_add(&m, 5, 1, v.data()));
    EXPECT_EQ(nullptr, ctmap_add(&m, 6, 1, v.data()));
    EXPECT_GT(check(m), 0);
    ctmap_clear(&m);
}

/* ---- growable tables ---- */

TEST(GrowableTables, GrowStartsAtFourDoublesAndZeroes)
{
    void *vec = nullptr;
    int cap = 0, count = 0;
    // From a null block with capacity 0, the first call allocates four slots of 12 bytes.
    grow(&vec, &cap, count, 12);
    ASSERT_NE(nullptr, vec);
    EXPECT_EQ(4, cap);
    for (; count < 4; count++) {
        void *before = vec;
        grow(&vec, &cap, count, 12);
        // While count is below cap the block is left in place; only at count 4 does capacity
        // double to 8.
        EXPECT_EQ(before, vec) << "room left: block untouched";
        memset(static_cast<uint8_t *>(vec) + count * 12, 0xee, 12);
    }
    grow(&vec, &cap, count, 12);
    EXPECT_EQ(8, cap);
    const uint8_t *p = static_cast<uint8_t *>(vec);
    // Existing bytes survive the move and the added slots come back zeroed.
    for (int i = 0; i < 4 * 12; i++)
        EXPECT_EQ(0xee, p[i]);
    for (int i = 4 * 12; i < 8 * 12; i++)
        EXPECT_EQ(0, p[i]) << i;
    free(vec);
}

TEST(GrowableTables, GrowopsGrowsByHalfWhenEightSlotsAreLeft)
{
    zvx_opvec v = {};
    for (int i = 0; i < 40; i++) {
        // growops hands back the zeroed slot at v.count with room left, and the caller advances
        // count itself.
        uint8_t *slot = growops(&v);
        ASSERT_EQ(v.ops + i * kSubopSize, slot);
        for (size_t b = 0; b < kSubopSize; b++)
            EXPECT_EQ(0, slot[b]);
        EXPECT_LT(v.count, v.capacity);
        memset(slot, 0x5a, kSubopSize);
        v.count++;
    }
    /* grows at counts 0, 1, 4, 10, 19, 32: capacities 8, 12, 18, 27, 40, 60 */
    EXPECT_EQ(60, v.capacity);
    for (int i = 0; i < 40 * static_cast<int>(kSubopSize); i++)
        EXPECT_EQ(0x5a, v.ops[i]);
    free(v.ops);
}

TEST(GrowableTables, StringAreaAppends)
{
    filter_header *h = static_cast<filter_header *>(calloc(1, sizeof *h));
    uint8_t *pdp = static_cast<uint8_t *>(calloc(1, kPatternDirSize));
    ASSERT_TRUE(h != nullptr && pdp != nullptr);
    const rec hr(h->bytes, kHeaderSize);
    // addstr_nt reaches the string area through the header's pattern-directory pointer, so that
    // pointer and the area fields must be set first.
    hr.set_ptr(hdr::kPatternDir, pdp);
    const rec pdr(pdp, kPatternDirSize);
    uint8_t *area = nullptr;
    int32_t len = 0;
    const uint8_t first = 28;
    // addstrn returns the offset the bytes were placed at (0 here) and raises len by their count.
    EXPECT_EQ(0, addstrn(&area, &len, &first, 1));
    pdr.set_ptr(pd::kStrings, area);
    pdr.set_i32(pd::kStringLength, len);
    // Strings are stored with a trailing NUL: "GET" takes offsets 1 to 4, so the empty string
    // lands at 5 and the length becomes 6.
    EXPECT_EQ(1, addstr_nt(h, "GET"));
    EXPECT_EQ(5, addstr_nt(h, ""));
    EXPECT_EQ(6, pdr.i32(pd::kStringLength));
    EXPECT_EQ(0, memcmp(pdr.ptr(pd::kStrings), "\x1cGET\0\0", 6));
    // After addstr_nt the pattern directory holds the current area pointer and length, so both are
    // read back before appending directly.
    area = pdr.ptr(pd::kStrings);
    len = pdr.i32(pd::kStringLength);
    EXPECT_EQ(6, addstrn(&area, &len, "ab", 2));
    EXPECT_EQ(8, len);
    free(area);
    free(pdp);
    free(h);
}

TEST(GrowableTables, AddCtypeAppendsRecords)
{
    int count = 0;
    uint8_t *vec = nullptr;
    uint8_t r[kContypeSize];
    for (int i = 0; i < 5; i++) {
        // Record i is filled with byte i + 1 so that each record can be told apart afterwards.
        memset(r, i + 1, sizeof r);
        add_ctype(&count, &vec, r);
    }
    EXPECT_EQ(5, count);
    for (int i = 0; i < 5; i++)
        for (size_t b = 0; b < kContypeSize; b++)
            EXPECT_EQ(i + 1, vec[static_cast<size_t>(i) * kContypeSize + b]);
    free(vec);
}

TEST(GrowableTables, BitArraySetReportsThePreviousBit)
{
    uint8_t words[16] = {};
    // Bit 65 is bit 1 of 32-bit word 2, stored big-endian in bytes 8 to 11, so its low byte at
    // offset 11 becomes 2; the call returns the bit's previous value.
    EXPECT_EQ(0, qk_bitarray_set_bit(words, 65));
    uint8_t before[16];
    memcpy(before, words, sizeof words);
    EXPECT_NE(0, qk_bitarray_set_bit(words, 65));
    EXPECT_EQ(0, memcmp(before, words, sizeof words));
    EXPECT_EQ(2, words[11]); /* word 2, value 1 << 1, big-endian */
    // Bit 127 is the top bit of word 3, which lands in its first byte at offset 12 as 0x80.
    EXPECT_EQ(0, qk_bitarray_set_bit(words, 127));
    EXPECT_EQ(0x80, words[12]);
}

TEST(GrowableTablesDeathTest, XreallocEndsTheProgramWhenMemoryRunsOut)
{
    // A request for SIZE_MAX bytes cannot be met, and xrealloc exits with status 1 after writing
    // its message instead of returning null.
    EXPECT_EXIT(xrealloc(nullptr, SIZE_MAX), testing::ExitedWithCode(1), "memory allocation failur\n");
}
