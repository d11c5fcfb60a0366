/* The marker search against a search that tries every position in turn: the same hits in
 * the same order (offset, then signature order), whatever the probe step the markers
 * allow, across the chunk ends of a source, with the distinct and hit-limit rules. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "brenic_internal.h"

using namespace brenic;

namespace {

struct Case {
    const char *name;
    std::vector<std::string> markers; /* empty entries: filled with random bytes */
    std::vector<size_t> random_lengths;
    size_t data_size;
    int plants;
    bool distinct;
    size_t max_hits;
};

/* The hits of a search that tries every position, in that order (at each position the
 * signatures whose first four bytes are there, in their order). */
std::vector<Hit> Reference(const std::string &data, const std::vector<const Signature *> &sigs,
                           bool distinct, size_t max_hits)
{
    std::unordered_map<std::string, std::vector<const Signature *>> by_head;
    for (const Signature *sig : sigs)
        by_head[sig->marker.substr(0, kMinMarker)].push_back(sig);
    std::vector<Hit> hits;
    for (size_t p = 0; p + kMinMarker <= data.size(); ++p) {
        auto it = by_head.find(data.substr(p, kMinMarker));
        if (it == by_head.end())
            continue;
        for (const Signature *sig : it->second) {
            const std::string &m = sig->marker;
            if (p + m.size() > data.size() || data.compare(p, m.size(), m) != 0)
                continue;
            if (hits.size() >= max_hits)
                continue;
            bool seen = false;
            for (const Hit &h : hits)
                seen = seen || (distinct && h.signature == sig);
            if (!seen)
                hits.push_back(Hit{sig, (int64_t)p});
        }
    }
    return hits;
}

std::string RandomBytes(std::mt19937_64 &random, size_t n, bool narrow)
{
    std::string s(n, '\0');
    for (char &c : s)
        c = narrow ? (char)('a' + random() % 3) : (char)random();
    return s;
}

void Check(const Case &c, bool narrow)
{
    std::mt19937_64 random(1234);
    std::vector<Signature> storage;
    for (const std::string &m : c.markers) {
        Signature s;
        s.marker = m;
        storage.push_back(s);
    }
    for (size_t n : c.random_lengths) {
        Signature s;
        s.marker = RandomBytes(random, n, narrow);
        storage.push_back(s);
    }
    std::vector<const Signature *> sigs;
    for (size_t i = 0; i < storage.size(); ++i) {
        storage[i].name = "Sig_" + std::to_string(i);
        sigs.push_back(&storage[i]);
    }
    std::string data = RandomBytes(random, c.data_size, narrow);
    /* Plants: some end just past a read of the source (64 KiB each), some start just
     * before the end of a search window (where the bytes kept for the next read begin),
     * the rest anywhere, overlaps included. */
    size_t keep = kMinMarker - 1;
    for (const Signature &sig : storage)
        keep = std::max(keep, sig.marker.size() - 1);
    for (int i = 0; i < c.plants; ++i) {
        const std::string &m = storage[random() % storage.size()].marker;
        size_t chunk_end = (size_t)(i / 3 + 1) * 65536;
        size_t at = i % 3 == 0   ? chunk_end - 1 - random() % (m.size() - 1)
                    : i % 3 == 1 ? chunk_end - keep - 1 - random() % 40
                                 : (size_t)(random() % data.size());
        if (at + m.size() <= data.size())
            data.replace(at, m.size(), m);
    }
    Matcher matcher(sigs);
    std::unique_ptr<Source> source = BufferSource(data);
    std::vector<Hit> hits;
    int64_t n = FindMarkers(source.get(), 0, -1, matcher, nullptr, &hits, c.max_hits, c.distinct,
                            nullptr);
    ASSERT_EQ(n, (int64_t)data.size());
    std::vector<Hit> want = Reference(data, sigs, c.distinct, c.max_hits);
    ASSERT_EQ(hits.size(), want.size()) << c.name << " step " << matcher.Step();
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(hits[i].offset, want[i].offset) << c.name << " hit " << i;
        EXPECT_EQ(hits[i].signature, want[i].signature) << c.name << " hit " << i;
    }
}

const Case kCases[] = {
    {"equal long markers", {}, std::vector<size_t>(50, 24), 300000, 60, false, 65536},
    {"mixed lengths", {}, {5, 9, 17, 33, 64, 100, 256, 7, 40}, 300000, 80, false, 65536},
    {"one four-byte marker", {"ABCD"}, {30, 30, 30}, 200000, 40, false, 65536},
    {"self-overlapping markers", {"AAAAAAAAAAAA", "AAAAAAAB", "ABABABABAB"}, {},
     200000, 90, false, 65536},
    {"shared prefixes", {"PREFIX-ONE-xxxxxx", "PREFIX-ONE-yyyyyyyyy", "PREFIX-TWO"}, {},
     200000, 60, false, 65536},
    {"distinct, hit limit", {}, {12, 12, 20, 20, 31}, 300000, 120, true, 3},
    {"many markers, smaller step", {}, std::vector<size_t>(3000, 40), 200000, 50, false, 65536},
};

TEST(BrenicMatcher, SampledSearchReportsWhatEveryPositionReports)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Check(c, false);
        Check(c, true); /* a three-letter alphabet: markers meet everywhere */
    }
}

TEST(BrenicMatcher, StepFollowsTheShortestMarker)
{
    std::vector<Signature> storage(2);
    storage[0].marker = std::string(24, 'x');
    storage[1].marker = std::string(68, 'y');
    EXPECT_EQ(Matcher({&storage[0], &storage[1]}).Step(), 21u);
    storage[0].marker = "abcd";
    EXPECT_EQ(Matcher({&storage[0], &storage[1]}).Step(), 1u);
    EXPECT_EQ(Matcher({}).Step(), 1u);
}

} // namespace

namespace {

/* Objects hardly longer than a marker: the whole object is one short read. */
TEST(BrenicMatcher, MarkersInObjectsOfTheirOwnSize)
{
    std::vector<Signature> storage(3);
    storage[0].marker = "ZV_DEMO_PATTERN_MARKER";
    storage[1].marker = "ZV_SLOW_SCAN_MARKER";
    storage[2].marker = std::string(68, 'E');
    std::vector<const Signature *> sigs = {&storage[0], &storage[1], &storage[2]};
    Matcher matcher(sigs);
    const std::string objects[] = {
        "ZV_SLOW_SCAN_MARKER",       "ZV_SLOW_SCAN_MARKER\n",   "xZV_SLOW_SCAN_MARKER",
        "abcdefgZV_SLOW_SCAN_MARKER", "ZV_DEMO_PATTERN_MARKER\n", std::string(68, 'E') + "\n",
        "..ZV_SLOW_SCAN_MARKERZV_DEMO_PATTERN_MARKER",
    };
    for (const std::string &data : objects) {
        std::unique_ptr<Source> source = BufferSource(data);
        std::vector<Hit> hits;
        FindMarkers(source.get(), 0, -1, matcher, nullptr, &hits, 64, false, nullptr);
        std::vector<Hit> want = Reference(data, sigs, false, 64);
        ASSERT_EQ(hits.size(), want.size()) << data;
        EXPECT_FALSE(want.empty()) << data;
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(hits[i].offset, want[i].offset) << data;
    }
}

} // namespace
