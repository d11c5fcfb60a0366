/* Pattern strings, the tag automata and the back end's automaton steps.
 *
 * The compiled automaton is checked by a walker that runs the tables as the driver
 * does (dense rows, sparse branch lists with their fail words, match runs); on random
 * data it must report exactly what a plain search of every pattern reports. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_automaton.h"
#include "zvc_internal.h"
#include "zvc_test_util.h"

// Tests the pattern compiler at three layers: building a case-folding trie with fail links and
// compiling it into an automaton record, parsing pattern strings into 32-byte entries of a per-tag
// list, and the back end that turns every tag's entries into one automaton and two one-byte class
// tables. The automaton tests always call addpattern1 for each pattern, then add_faillinks,
// optimizepattern and compilepattern, in that order. They read the record's tables through a
// walker that steps through them byte by byte, and compare its matches with a plain search or with
// tables recomputed from the patterns. The string tests share the global pinfo, which the fixture
// rebuilds around each test with a fresh directory and string area. The last test replays the
// committed fuzz inputs through zvc_fuzz_pattern.
extern "C" int zvc_fuzz_pattern(const uint8_t *data, size_t size);

using namespace zvc;
using zvctest::StderrCapture;

namespace {

/* ---------- the walker ---------- */

struct compiled {
    // The automaton record that compilepattern fills in. It is zero-initialised, so slots that
    // were never compiled start out zero. The arrays its pointer slots name are owned by this
    // object.
    uint8_t rec[zvx::kAutomatonSize] = {};
    // Frees the array behind every pointer slot in kSlots. A copy of a record owned elsewhere must
    // be cleared before it is destroyed, as the back-end test does, or the arrays would be freed
    // twice.
    ~compiled()
    {
        const zvx::rec a(rec, sizeof rec);
        for (size_t off : zvx::ac::kSlots)
            free(a.ptr(off));
    }
    // The record view takes a non-const pointer; the walker and the table checks only read through
    // it.
    zvx::rec a() const { return zvx::rec(const_cast<uint8_t *>(rec), sizeof rec); }
};

// Tables are arrays of 4-byte words, so entry `index` starts at byte 4 * index; index 3 reads
// bytes 12 to 15.
uint32_t word(const uint8_t *base, uint64_t index) { return zvx::ld32(base + 4 * index); }

/* (end index, rule id) of every match; the rule id is the entry's word at 8. */
std::multiset<std::pair<size_t, int>> walk(const compiled &c, const std::string &data)
{
    // For each input byte: a dense state (number below `dense`) reads its 256-word row, where the
    // code holds the target in bits 2 and up, a rules flag in bit 0 and a sparse flag in bit 1. A
    // sparse state scans its branch list from starts[s] up to the end word 256. If no branch fits,
    // it takes its fail word, whose bits 1 and up give the next state and whose bit 0 is the
    // sparse flag, and tries again. The search ends as soon as a dense row is reached.
    const zvx::rec a = c.a();
    const uint32_t dense = a.u32(zvx::ac::kDenseRows);
    const uint8_t *rows = a.ptr(zvx::ac::kDense);
    const uint8_t *starts = a.ptr(zvx::ac::kSparseStart);
    const uint8_t *list = a.ptr(zvx::ac::kBranches);
    const uint8_t *fails = a.ptr(zvx::ac::kFail);
    const uint8_t *match_start = a.ptr(zvx::ac::kMatchStart);
    const uint8_t *matches = a.ptr(zvx::ac::kMatches);
    std::multiset<std::pair<size_t, int>> out;
    // Every walk starts at the root, state 0.
    uint32_t s = 0;
    for (size_t i = 0; i < data.size(); i++) {
        const uint8_t x = static_cast<uint8_t>(data[i]);
        uint32_t t = 0;
        bool has_rules = false;
        for (;;) {
            // The row is indexed by the raw byte, so case folding must already be built into the
            // rows: upper-case slots hold the same code as their lower-case letter.
            if (s < dense) {
                const uint32_t code = word(rows, static_cast<uint64_t>(s) * 256 + x);
                t = code >> 2;
                has_rules = code & 1;
                // The sparse bit of a code must agree with where its target lies.
                EXPECT_EQ((code & 2) != 0, t >= dense);
                break;
            }
            bool found = false;
            // Branch bytes are compared with the lower-cased input byte, so branch words store the
            // folded byte in their low 8 bits.
            for (uint32_t k = word(starts, s);; k++) {
                const uint32_t w = word(list, k);
                // The end word is exactly 256. A real branch word always has its target bits above
                // bit 13 set, so it never equals 256.
                if (w == 256)
                    break;
                if ((w & 0xff) == trlower[x]) {
                    // Branch word layout: byte in bits 0 to 7, rules flag at bit 12, sparse flag
                    // at bit 13, target from bit 14.
                    t = w >> 14;
                    has_rules = (w >> 12) & 1;
                    EXPECT_EQ(((w >> 13) & 1) != 0, t >= dense);
                    found = true;
                    break;
                }
            }
            if (found)
                break;
            // No branch fits, so fall back along the fail chain and retry the same byte from that
            // state.
            const uint32_t f = word(fails, s);
            EXPECT_EQ((f & 1) != 0, (f >> 1) >= dense);
            s = f >> 1;
        }
        s = t;
        // A match_start word of 0 means "no rules", so match runs start at entry 1 or later. The
        // rules flag in the code must agree with this.
        EXPECT_EQ(has_rules, word(match_start, t) != 0);
        if (!has_rules)
            continue;
        // A run is a sequence of consecutive 32-byte entries. The rule id is the word at byte 8,
        // and the flags word at 24 ends the run once kRunLast is set.
        for (uint32_t k = word(match_start, t);; k++) {
            const uint8_t *e = matches + static_cast<size_t>(k) * 32;
            // Matches are keyed by the index of the byte they end on, inclusive.
            out.emplace(i, zvx::ld32(e + 8));
            if (zvx::ld32(e + 24) & kRunLast)
                break;
        }
    }
    return out;
}

// Reference search. For every pattern and every end position e (exclusive), it compares the folded
// bytes and records (e - 1, p + 1), which matches the 1-based ids that build assigns. For "ab" in
// "xab", e = 2 compares "xa" and e = 3 compares "ab", which records (2, 1).
std::multiset<std::pair<size_t, int>> naive(const std::vector<std::string> &patterns, const std::string &data)
{
    std::multiset<std::pair<size_t, int>> out;
    for (size_t p = 0; p < patterns.size(); p++) {
        const std::string &pat = patterns[p];
        // Starting e at the pattern length keeps e - pat.size() from going below zero.
        for (size_t e = pat.size(); e <= data.size(); e++) {
            // Empty patterns report nothing here. The sweep below only generates patterns of at
            // least one byte, so the two searches stay comparable.
            if (pat.empty())
                continue;
            bool ok = true;
            for (size_t j = 0; j < pat.size() && ok; j++)
                ok = trlower[static_cast<uint8_t>(data[e - pat.size() + j])] == trlower[static_cast<uint8_t>(pat[j])];
            if (ok)
                out.emplace(e - 1, static_cast<int>(p + 1));
        }
    }
    return out;
}

// A minimal match entry: length in byte 3, rule id in the word at 8, and every other byte zero,
// including the run flags at 24.
void entry_for(uint8_t e[32], int id, size_t length)
{
    memset(e, 0, 32);
    // The length is cut to 8 bits; the sweep's patterns are at most 12 bytes long.
    e[3] = static_cast<uint8_t>(length);
    zvx::st32(e + 8, static_cast<uint32_t>(id));
}

// Gives pattern p the id p + 1 and runs the four compile steps in the order they require.
void build(compiled &c, const std::vector<std::string> &patterns, pattern_trie &trie)
{
    for (size_t p = 0; p < patterns.size(); p++) {
        uint8_t e[32];
        entry_for(e, static_cast<int>(p + 1), patterns[p].size());
        addpattern1(&trie, reinterpret_cast<const uint8_t *>(patterns[p].data()), static_cast<int>(patterns[p].size()), e);
    }
    add_faillinks(&trie);
    optimizepattern(&trie);
    // zvc_stdout is set to 0 only for the compile and is restored afterwards, so later tests see
    // its earlier value.
    const int saved = zvc_stdout;
    zvc_stdout = 0;
    compilepattern(&pinfo, &trie, c.rec);
    zvc_stdout = saved;
}

TEST(PatternAutomaton, SweepAgainstAPlainSearch)
{
    // A fixed seed, so a failing round can be reproduced.
    std::mt19937 rng(4803);
    const std::string alphabet = "abcAB\x00\xe1-";
    for (int round = 0; round < 35; round++) {
        // Rounds 0 to 29 use 1 to 12 patterns. Rounds 30 to 34 use 300 to 1499 patterns with
        // shorter data.
        const size_t count = round < 30 ? 1 + rng() % 12 : 300 + rng() % 1200;
        // Every third round caps patterns at 3 bytes, so many patterns overlap and share suffixes.
        const size_t longest = round % 3 == 0 ? 3 : 12;
        std::vector<std::string> patterns;
        for (size_t p = 0; p < count; p++) {
            std::string s;
            const size_t n = 1 + rng() % longest;
            for (size_t k = 0; k < n; k++)
                s += alphabet[rng() % alphabet.size()];
            patterns.push_back(s);
        }
        pattern_trie trie;
        compiled c;
        build(c, patterns, trie);
        std::string data;
        // Data is 0 to 2999 bytes long in the small rounds and 0 to 599 in the large ones.
        const size_t n = round < 30 ? rng() % 3000 : rng() % 600;
        for (size_t k = 0; k < n; k++)
            data += alphabet[rng() % alphabet.size()];
        /* a planted copy of some patterns, upper-cased now and then */
        for (int k = 0; k < 5 && !patterns.empty(); k++) {
            // Planting pattern copies ensures matches occur even when the random data holds none.
            // Upper-casing half of them exercises folding in the rows and the branch lists.
            std::string p = patterns[rng() % patterns.size()];
            if (rng() % 2)
                std::transform(p.begin(), p.end(), p.begin(), [](char ch) { return static_cast<char>(trupper[static_cast<uint8_t>(ch)]); });
            // The insert position ranges over 0 to data.size() inclusive, so a copy can land at
            // either end.
            data.insert(rng() % (data.size() + 1), p);
        }
        // The comparison is between multisets, so duplicate patterns must each report their own id
        // at every end position.
        ASSERT_EQ(walk(c, data), naive(patterns, data)) << "round " << round << " patterns " << count;
        trie_clear(&trie);
    }
}

/* The state reached from the root along `path`, or -1. */
int state_of(const pattern_trie &trie, const std::string &path)
{
    // Follows trie_child byte by byte from the root and gives up on a negative child. Bytes are
    // used as given, so callers must pass folded paths.
    int s = 0;
    for (char ch : path) {
        s = trie_child(trie.states[static_cast<size_t>(s)], static_cast<uint8_t>(ch));
        if (s < 0)
            return -1;
    }
    return s;
}

std::string path_of(const pattern_trie &trie, int s)
{
    std::string path;
    // Walks parent links up to the root, prepending each state's byte; the root's path is empty.
    for (; s != 0; s = trie.states[static_cast<size_t>(s)].parent)
        path.insert(path.begin(), static_cast<char>(trie.states[static_cast<size_t>(s)].byte));
    return path;
}

std::string lowered(std::string t)
{
    for (char &ch : t)
        ch = static_cast<char>(trlower[static_cast<uint8_t>(ch)]);
    return t;
}

/* Every table of the compiled automaton against its definition, computed from the
 * patterns alone: a state's match run lists the rules of every pattern that is a suffix
 * of its path, in id order; a dense row leads on each byte to the state of the longest
 * suffix of path + byte that is in the trie (upper-case letters as their lower case),
 * with the code's sparse and rules bits; a dense state's branch count is the number of
 * bytes that lead deeper than one byte. Pattern sets mix shared prefixes, case, an empty
 * pattern, duplicates and busy deep states (dense below depth 4). */
TEST(PatternAutomaton, TablesMatchTheirDefinitionOnGeneratedPatterns)
{
    std::mt19937 rng(5907);
    // The explicit length keeps the NUL byte, giving a 7-byte alphabet.
    const std::string alphabet = std::string("abcAB\x00-", 7);
    for (int round = 0; round < 40; round++) {
        std::vector<std::string> patterns;
        // Rounds 0 to 19 use up to 40 patterns; later rounds use up to 400.
        const size_t count = 1 + rng() % (round < 20 ? 40 : 400);
        for (size_t p = 0; p < count; p++) {
            std::string t;
            // Empty patterns appear only in rounds where round % 4 == 3, and then with one chance
            // in ten each.
            const size_t n = round % 4 == 3 && rng() % 10 == 0 ? 0 : 1 + rng() % 7;
            for (size_t k = 0; k < n; k++)
                t += alphabet[rng() % alphabet.size()];
            patterns.push_back(t);
        }
        if (round % 3 == 0) /* a busy state at depth 5 */
            for (char last : std::string("abcdefg"))
                patterns.push_back(std::string("abcab") + last);
        // Seven patterns "-abcab" + x make "-abcab" a state with seven children. Adding "abcabz"
        // makes "abcab" exist as a state, so "-abcab" has a non-root fail target.
        if (round % 3 == 1) { /* a busy state at depth 6 that fails to a sparse one */
            for (char last : std::string("abcdefg"))
                patterns.push_back(std::string("-abcab") + last);
            patterns.push_back("abcabz");
        }
        pattern_trie trie;
        compiled c;
        build(c, patterns, trie);
        const zvx::rec a = c.a();
        const uint32_t dense = a.u32(zvx::ac::kDenseRows);
        const uint8_t *rows = a.ptr(zvx::ac::kDense);
        const uint8_t *match_start = a.ptr(zvx::ac::kMatchStart);
        const uint8_t *matches = a.ptr(zvx::ac::kMatches);
        // The trie paths are compared with folded patterns, which relies on the trie storing
        // lower-cased bytes.
        std::vector<std::string> low;
        for (const std::string &t : patterns)
            low.push_back(lowered(t));
        for (size_t k = 0; k < trie.states.size(); k++) {
            const trie_state &s = trie.states[k];
            const std::string path = path_of(trie, static_cast<int>(k));
            std::vector<int> want;
            // The wanted run is the ids of every pattern that is a suffix of the path, in
            // ascending id order. An empty pattern has length 0 and so is a suffix of every path,
            // which puts its id in every state's run.
            for (size_t p = 0; p < low.size(); p++)
                if (low[p].size() <= path.size() && path.compare(path.size() - low[p].size(), low[p].size(), low[p]) == 0)
                    want.push_back(static_cast<int>(p + 1));
            std::vector<int> run;
            // The tables are indexed by the state's compiled number, not by its trie index k.
            if (uint32_t m = word(match_start, static_cast<uint32_t>(s.number)); m != 0)
                for (;; m++) {
                    run.push_back(static_cast<int>(zvx::ld32(matches + static_cast<size_t>(m) * 32 + 8)));
                    if (zvx::ld32(matches + static_cast<size_t>(m) * 32 + 24) & kRunLast)
                        break;
                }
            ASSERT_EQ(run, want) << "round " << round << " state " << k;
            ASSERT_EQ(s.rules.size(), want.size());
            // Sparse states have no row, so only dense states get the row checks below.
            if (static_cast<uint32_t>(s.number) >= dense)
                continue;
            int deeper = 0;
            // For each byte, the expected target is the longest suffix of path + folded byte that
            // is a trie state. Starting from offset 0 tries the longest suffix first, and the root
            // is used when none exists. With the patterns ab and bc, path "ab" plus 'c' gives
            // "abc", which is not a state, then "bc", which is.
            for (int b = 0; b < 256; b++) {
                const std::string next = path + static_cast<char>(trlower[b]);
                int t = 0;
                for (size_t from = 0; from < next.size(); from++)
                    if ((t = state_of(trie, next.substr(from))) >= 0)
                        break;
                if (t < 0)
                    t = 0;
                const trie_state &ts = trie.states[static_cast<size_t>(t)];
                const uint32_t code = word(rows, static_cast<uint64_t>(s.number) * 256 + static_cast<uint64_t>(b));
                ASSERT_EQ(code >> 2, static_cast<uint32_t>(ts.number)) << "round " << round << " state " << k << " byte " << b;
                // The sparse bit may be set only for a non-root target numbered at or above dense.
                ASSERT_EQ((code & 2) != 0, t != 0 && static_cast<uint32_t>(ts.number) >= dense);
                ASSERT_EQ((code & 1) != 0, !ts.rules.empty());
                // Only bytes with trlower[b] == b are counted, so an upper-case slot, which
                // repeats its letter's target, is not counted twice.
                if (trlower[b] == b) /* upper-case slots copy their letter's; the trie counts the others */
                    deeper += ts.depth >= 2 ? 1 : 0;
            }
            // The root's branch count is not checked.
            if (k != 0) {
                EXPECT_EQ(s.branches, deeper) << "round " << round << " state " << k;
            }
        }
        trie_clear(&trie);
    }
}

TEST(PatternAutomaton, CaseFoldingAndSharedStates)
{
    pattern_trie trie;
    compiled c;
    // After folding, all three patterns lie on one path, so the trie has 4 states. State 3 holds
    // both "abc" (id 1) and "ABC" (id 2). In "xaBc", "Ab" (id 3) ends at index 2 and ids 1 and 2
    // end at index 3.
    build(c, {"abc", "ABC", "Ab"}, trie);
    EXPECT_EQ(trie.states.size(), 4u); /* root, a, ab, abc */
    EXPECT_EQ(trie.states[3].rules.size(), 2u);
    EXPECT_EQ(walk(c, "xaBc"), (std::multiset<std::pair<size_t, int>>{{2, 3}, {3, 1}, {3, 2}}));
    trie_clear(&trie);
}

TEST(PatternAutomaton, DeepStatesAreSparse)
{
    pattern_trie trie;
    compiled c;
    // "abcde" makes 6 states. The first four (root, a, ab, abc) get dense rows, and states 4 and 5
    // are sparse.
    build(c, {"abcde"}, trie);
    const zvx::rec a = c.a();
    EXPECT_EQ(a.i32(zvx::ac::kStates), 6);
    EXPECT_EQ(a.u32(zvx::ac::kDenseRows), 4u);
    EXPECT_EQ(a.u32(zvx::ac::kFirstOneWay), 4u);
    // State 4's list is one branch and the end word (indices 0 and 1). State 5's list is only the
    // end word (index 2), so there are 3 words.
    EXPECT_EQ(a.u32(zvx::ac::kBranchCount), 3u); /* d-state: one branch + end, e-state: end */
    const uint8_t *list = a.ptr(zvx::ac::kBranches);
    const uint8_t *starts = a.ptr(zvx::ac::kSparseStart);
    EXPECT_EQ(word(starts, 4), 0u);
    // 'e' (101) + rules bit 4096 + sparse bit 8192 + target 5 << 14 (81920) = 94209. The rules bit
    // is set because "abcde" ends at state 5, and the sparse bit because 5 >= 4.
    EXPECT_EQ(word(list, 0), static_cast<uint32_t>('e') | 1u << 12 | 1u << 13 | 5u << 14);
    EXPECT_EQ(word(list, 1), 256u);
    EXPECT_EQ(word(starts, 5), 2u);
    EXPECT_EQ(word(list, 2), 256u);
    /* the row of "a": 'b' leads on, 'B' folds onto it, 'a' goes back to "a", the rest to the root */
    const uint8_t *rows = a.ptr(zvx::ac::kDense);
    // Row 1 starts at word 256. 'b' gives state 2 with no flags: "ab" has no rule and 2 < 4 is
    // dense, so the code is 2 << 2 = 8.
    EXPECT_EQ(word(rows, 256 + 'b'), 2u << 2);
    EXPECT_EQ(word(rows, 256 + 'B'), 2u << 2);
    EXPECT_EQ(word(rows, 256 + 'a'), 1u << 2);
    EXPECT_EQ(word(rows, 256 + 'z'), 0u);
    trie_clear(&trie);
}

TEST(PatternAutomaton, MergedOutputsAndRunFlags)
{
    pattern_trie trie;
    compiled c;
    /* "bc" and "c" are suffixes of "abc": their rules join its list in id order */
    build(c, {"c", "abc", "bc", "xy"}, trie);
    const zvx::rec a = c.a();
    // Descends root to 'a' to 'b' to 'c' to reach the "abc" state.
    const int abc = trie_child(trie.states[static_cast<size_t>(trie_child(trie.states[static_cast<size_t>(trie_child(trie.states[0], 'a'))], 'b'))], 'c');
    ASSERT_GT(abc, 0);
    const trie_state &s = trie.states[static_cast<size_t>(abc)];
    ASSERT_EQ(s.rules.size(), 3u);
    EXPECT_LT(trie.rules[s.rules[0]].id, trie.rules[s.rules[1]].id);
    EXPECT_LT(trie.rules[s.rules[1]].id, trie.rules[s.rules[2]].id);
    const uint8_t *matches = a.ptr(zvx::ac::kMatches);
    const uint32_t first = word(a.ptr(zvx::ac::kMatchStart), static_cast<uint32_t>(s.number));
    const uint32_t w0 = zvx::ld32(matches + first * 32 + 24);
    // The run of "abc" lists c, abc and bc, whose lengths are 1, 3 and 2, so kRunSameLength stays
    // clear on the first entry.
    EXPECT_EQ(w0 & kRunSameLength, 0u); /* lengths 1, 3 and 2 */
    // Only the third and last entry of the run carries kRunLast.
    EXPECT_EQ(zvx::ld32(matches + (first + 2) * 32 + 24) & kRunLast, kRunLast);
    EXPECT_EQ(zvx::ld32(matches + (first + 1) * 32 + 24) & kRunLast, 0u);
    // Entries are copied once per state run: abc's run holds 3, bc's holds 2 (bc, c), c's holds 1
    // and xy's holds 1, for a total of 7.
    EXPECT_EQ(a.u32(zvx::ac::kMatchTaken), 3u + 2u + 1u + 1u); /* abc, bc (bc, c), c, xy */
    trie_clear(&trie);

    // Built by hand rather than through build, because build's entries carry zero run flags and
    // this case needs kRunBit1 and kRunBit0 preset at byte 24.
    pattern_trie same;
    compiled d;
    uint8_t e[32];
    entry_for(e, 1, 2);
    zvx::st32(e + 24, kRunBit1);
    addpattern1(&same, reinterpret_cast<const uint8_t *>("ab"), 2, e);
    entry_for(e, 2, 2);
    zvx::st32(e + 24, kRunBit0);
    addpattern1(&same, reinterpret_cast<const uint8_t *>("AB"), 2, e);
    add_faillinks(&same);
    optimizepattern(&same);
    const int saved = zvc_stdout;
    zvc_stdout = 0;
    compilepattern(&pinfo, &same, d.rec);
    zvc_stdout = saved;
    const uint8_t *m = d.a().ptr(zvx::ac::kMatches);
    // "ab" and "AB" fold onto one state, and its run starts at entry 1 (byte 32). Here the first
    // entry holds both patterns' bits plus kRunSameLength, since both lengths are 2. The second
    // entry, at byte 64, keeps its own kRunBit0 and gains kRunLast.
    EXPECT_EQ(zvx::ld32(m + 32 + 24), kRunBit1 | kRunBit0 | kRunSameLength);
    EXPECT_EQ(zvx::ld32(m + 64 + 24), kRunBit0 | kRunLast);
    trie_clear(&same);
}

TEST(PatternAutomaton, DenseRowsFollowTheFailChain)
{
    pattern_trie trie;
    compiled c;
    // The expected target of 'a' from "ab" is state number 1, which the check takes to be the "a"
    // state.
    build(c, {"ab", "bc", "cd"}, trie);
    const zvx::rec a = c.a();
    const uint8_t *rows = a.ptr(zvx::ac::kDense);
    const int ab = trie_child(trie.states[static_cast<size_t>(trie_child(trie.states[0], 'a'))], 'b');
    const int bc = trie_child(trie.states[static_cast<size_t>(trie_child(trie.states[0], 'b'))], 'c');
    const int c1 = trie_child(trie.states[0], 'c');
    const uint32_t row = static_cast<uint32_t>(trie.states[static_cast<size_t>(ab)].number) * 256;
    /* "ab" fails to "b": its 'c' leads to "bc"; 'd' to the root; 'a' to the root's child */
    EXPECT_EQ(word(rows, row + 'c') >> 2, static_cast<uint32_t>(trie.states[static_cast<size_t>(bc)].number));
    EXPECT_EQ(word(rows, row + 'C'), word(rows, row + 'c'));
    // Neither "b" nor the root has a child 'd' ("cd" starts with 'c'), so 'd' from "ab" leads to
    // the root with code 0.
    EXPECT_EQ(word(rows, row + 'd'), 0u);
    EXPECT_EQ(word(rows, row + 'a') >> 2, 1u);
    (void)c1;
    trie_clear(&trie);
}

TEST(PatternAutomaton, DumpsAndEmptyPattern)
{
    pattern_trie trie;
    compiled c;
    // The empty pattern gets id 2 and puts a rule on the root itself.
    build(c, {"a\x01", ""}, trie);
    EXPECT_EQ(trie.states[0].rules.size(), 1u);
    // Row 0, byte 'q': target root (0 << 2) plus the rules flag, because the root now has a rule,
    // giving 1.
    EXPECT_EQ(word(c.a().ptr(zvx::ac::kDense), 'q'), 1u); /* the root with a rule */
    char name[256];
    // PN formats a state for dumps, escaping the non-printing byte as \x01.
    EXPECT_STREQ(PN(&trie, 2, name), "id 2 depth 2: a\\x01*!");
    EXPECT_STREQ(PN(&trie, 0, name), "root");
    // dumppset writes to stdout, so gtest captures it for an exact comparison.
    testing::internal::CaptureStdout();
    dumppset(&trie);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "3 nodes\n"
                   "node 000 (root"
                   "node 001 (a) * \n\t01 '.' -> 2 (id 2 depth 2: a\\x01*!)\n"
                   "node 002 (a\\x01) * ! \n"
                   "\n");
    uint8_t record[zvx::kAutomatonSize];
    // The record is filled with 7 first, so any byte that initpattern leaves unwritten shows up as
    // nonzero.
    memset(record, 7, sizeof record);
    initpattern(record);
    for (uint8_t b : record)
        EXPECT_EQ(b, 0);
    trie_clear(&trie);

    pattern_trie longest;
    const std::string deep(300, '\x02');
    uint8_t e[32] = {};
    // A 300-byte path of \x02 bytes, whose escaped form is longer than the 256-byte buffer. PN's
    // text for state 300 must still fit, with a terminating NUL.
    addpattern1(&longest, reinterpret_cast<const uint8_t *>(deep.data()), 300, e);
    EXPECT_LE(strlen(PN(&longest, 300, name)), 255u);
    trie_clear(&longest);
}

/* ---------- pattern strings ---------- */

class PatternStrings : public testing::Test {
protected:
    // Installed as zvc_exit_hook for each test in place of the saved hook, which TearDown puts
    // back.
    static void KeepGoing(int) {}
    void SetUp() override
    {
        saved_hook_ = zvc_exit_hook;
        zvc_exit_hook = KeepGoing;
        // Parse state is released and pinfo value-initialised, so no tag lists or counters carry
        // over between tests.
        release_parse_state();
        pinfo = parse_info();
        pinfo.directory = static_cast<uint8_t *>(calloc(1, zvx::kPatternDirSize));
        const zvx::rec pd(pinfo.directory, zvx::kPatternDirSize);
        uint8_t *area = nullptr;
        int32_t length = 0;
        // The string area is seeded with one byte, so the first parsed text starts at offset 1.
        const uint8_t first = 28;
        addstrn(&area, &length, &first, 1);
        pd.set_ptr(zvx::pd::kStrings, area);
        pd.set_i32(zvx::pd::kStringLength, length);
    }
    void TearDown() override
    {
        // Frees everything SetUp and the tests attached: the string area, the slot arrays of all
        // kMaxTags automata stored in the directory, and the directory itself.
        const zvx::rec pd(pinfo.directory, zvx::kPatternDirSize);
        free(pd.ptr(zvx::pd::kStrings));
        for (int j = 0; j < kMaxTags; j++) {
            const zvx::rec a(pinfo.directory + zvx::pd::kAutomata + static_cast<size_t>(j) * zvx::kAutomatonSize,
                             zvx::kAutomatonSize);
            for (size_t off : zvx::ac::kSlots)
                free(a.ptr(off));
        }
        free(pinfo.directory);
        pinfo.directory = nullptr;
        release_parse_state();
        pinfo = parse_info();
        zvc_exit_hook = saved_hook_;
    }
    void (*saved_hook_)(int) = nullptr;
    zvx::rec Pd() { return zvx::rec(pinfo.directory, zvx::kPatternDirSize); }
    /* Starts a pattern entry of the tag at the end of the string area, as the rule does. */
    zvx::rec Begin(int tag = 0, uint64_t flags = 0, int16_t first = 0, int16_t second = 0)
    {
        // The entry written is the one at the tag's current count, so tests choose the entry index
        // by setting patterns.count first.
        pinfo.current_tag = tag;
        uint8_t *e = current_pattern(&pinfo);
        zvx::rec r(e, 32);
        // The entry's text offset is set to the current end of the string area, which is where
        // Parse will append the text.
        r.set_u32(4, static_cast<uint32_t>(Pd().i32(zvx::pd::kStringLength)));
        r.set_u64(24, flags);
        r.set_i16(12, first);
        r.set_i16(14, second);
        return r;
    }
    // A tag's entries are consecutive 32-byte records in patterns.v.
    zvx::rec Entry(int index, int tag = 0) { return zvx::rec(pinfo.tags[tag].patterns.v + 32 * index, 32); }
    std::string Bytes(const zvx::rec &r)
    {
        // The stored bytes are the area's text at the entry's offset (word at 4), with the entry's
        // length (byte 3).
        return std::string(reinterpret_cast<const char *>(Pd().ptr(zvx::pd::kStrings)) + r.u32(4), r.u8(3));
    }
    /* As a rule does, the text goes into the string area first and is parsed there. */
    int Parse(const std::string &text, int cont = 0)
    {
        const zvx::rec e(current_pattern(&pinfo), 32);
        const zvx::rec pd = Pd();
        // The text is appended only while the entry still points at the area's end and the text is
        // non-empty. A test that points the entry at text already in the area, as
        // ManyPatternsGrowTheVector does, appends nothing.
        if (e.u32(4) == static_cast<uint32_t>(pd.i32(zvx::pd::kStringLength)) && !text.empty()) {
            uint8_t *area = pd.ptr(zvx::pd::kStrings);
            int32_t length = pd.i32(zvx::pd::kStringLength);
            addstrn(&area, &length, text.data(), static_cast<int>(text.size()));
            pd.set_ptr(zvx::pd::kStrings, area);
            pd.set_i32(zvx::pd::kStringLength, length);
        }
        // The stored bytes can differ from the text ("|41 42-43|x" is stored as "ABCx"), so
        // parsepat rewrites the area at the entry's offset.
        return parsepat(&pinfo, text.data(), static_cast<int>(text.size()), 0, cont);
    }
};

TEST_F(PatternStrings, WorkedCases)
{
    Begin();
    // A plain string returns its length and has no leading (byte 16) or trailing (byte 17) class.
    EXPECT_EQ(Parse("GET"), 3);
    EXPECT_EQ(Bytes(Entry(0)), "GET");
    EXPECT_EQ(Entry(0).u8(16), 0);
    EXPECT_EQ(Entry(0).u8(17), 0);

    pinfo.tags[0].patterns.count = 1;
    Begin();
    // The hex bytes 41, 42 and 43 become "ABC", then x, giving 4 bytes.
    EXPECT_EQ(Parse("|41 42-43|x"), 4);
    EXPECT_EQ(Bytes(Entry(1)), "ABCx");

    pinfo.tags[0].patterns.count = 2;
    Begin();
    // A class only at the end stays in one record. The return value 3 is the fixed part, while the
    // stored length is 4 (the class code 2 of \d appended), and the tag gains one counter.
    EXPECT_EQ(Parse("abc\\d"), 3);
    EXPECT_EQ(pinfo.tags[0].patterns.count, 2); /* one record */
    EXPECT_EQ(Entry(2).u8(3), 4);
    EXPECT_EQ(Entry(2).u8(17), 1);
    EXPECT_EQ(Bytes(Entry(2)), std::string("abc\x02"));
    EXPECT_EQ(Entry(2).u64(24) >> 48, 1u);
    EXPECT_EQ(pinfo.tags[0].counters, 1);
    EXPECT_EQ(Entry(2).u8(19), 0);
    EXPECT_EQ(pinfo.xpatterns, 0u);

    pinfo.tags[0].patterns.count = 3;
    Begin();
    // A class in the middle splits the pattern. "ab" is counted and carries extended number 1 in
    // byte 19. The second record, "\x02cd", starts 2 bytes later with one leading class and is
    // left as the current, uncounted entry. Bytes 20 and 21 hold 0 and 3 for the first record and
    // 3 and 3 for the second.
    EXPECT_EQ(Parse("ab\\dcd"), 2);
    EXPECT_EQ(pinfo.tags[0].patterns.count, 4);
    EXPECT_EQ(Entry(3).u8(3), 2);
    EXPECT_EQ(Entry(3).u8(19), 1);
    EXPECT_EQ(Bytes(Entry(3)), "ab");
    EXPECT_EQ(Entry(4).u8(16), 1);
    EXPECT_EQ(Bytes(Entry(4)), std::string("\x02" "cd"));
    EXPECT_EQ(Entry(4).u32(4), Entry(3).u32(4) + 2);
    EXPECT_EQ(Entry(3).u8(20), 0);
    EXPECT_EQ(Entry(3).u8(21), 3); /* end of the chain */
    EXPECT_EQ(Entry(4).u8(20), 3);
}

TEST_F(PatternStrings, EscapesClassesAndOffsets)
{
    // Each case gives the text, the bytes stored for it and the count of leading class bytes (byte
    // 16).
    struct ok_case {
        std::string text;
        std::string bytes;
        int leading;
    } const cases[] = {
        {"a\\\\b", "a\\b", 0},
        {"a\\|b", "a|b", 0},
        {"\\n\\r", "\n\r", 0},
        {"\\x41\\x7a", "Az", 0},
        {"\\a\\D\\.x", std::string("\x01\xfd\xff" "x"), 3},
        {"\\w\\W\\s\\S\\p\\P\\c\\Cq", std::string("\x03\xfc\x04\xfb\x08\xf7\x10\xef" "q"), 8},
        {"||", "", 0},
        {"||z", "z", 0},
        {std::string("a\x00\xfe", 3), std::string("a\x00\xfe", 3), 0},
    };
    // index advances only on success, so a failing case's entry slot is reused by the next case.
    int index = 0;
    for (const auto &c : cases) {
        pinfo.tags[0].patterns.count = index;
        Begin();
        const int rc = Parse(c.text);
        if (c.bytes.empty()) {
            EXPECT_EQ(rc, -1) << c.text;
            continue;
        }
        EXPECT_EQ(rc, static_cast<int>(c.bytes.size())) << c.text;
        EXPECT_EQ(Bytes(Entry(index)), c.bytes) << c.text;
        EXPECT_EQ(Entry(index).u8(16), c.leading) << c.text;
        index++;
    }
    // Captures stderr output from the offset cases so it does not reach the test log.
    StderrCapture capture;
    (void)capture;

    pinfo.tags[1].patterns.count = 0;
    // With the pair (5, 9) at bytes 12 and 14, parsing "abcd" leaves (9, 13). With bit 39 set in
    // the flags, (0, 9) becomes (0, 12).
    Begin(1, 0, 5, 9);
    EXPECT_EQ(Parse("abcd"), 4);
    EXPECT_EQ(Entry(0, 1).i16(12), 9);
    EXPECT_EQ(Entry(0, 1).i16(14), 13);
    pinfo.tags[1].patterns.count = 1;
    Begin(1, 1ull << 39, 0, 9);
    EXPECT_EQ(Parse("abcd"), 4);
    EXPECT_EQ(Entry(1, 1).i16(12), 0);
    EXPECT_EQ(Entry(1, 1).i16(14), 12);
}

TEST_F(PatternStrings, Errors)
{
    struct bad {
        std::string text;
        const char *message;
    } const cases[] = {
        {"\\", "trailing \\ on pattern"},
        {"\\d\\", "trailing \\ on pattern"},
        {"\\d\\d", "invalid pattern: has only char class content and no fixed string part"},
        {"ab|41", "parse error in hexpipe"},
        {"ab|4|", "parse error in hexpipe"},
        {"ab|4g|", "parse error in hexpipe"},
        {"ab\\", "missing escape char"},
        {"ab\\x4", "missing escaped hex byte"},
        {"\\x4", "missing escaped hex byte"},
        {"ab\\xzz", "invalid escaped hex byte"},
        {"ab\\q", "unrecognised escape sequence"},
        {"", "parse error in pattern"},
        {"||", "parse error in pattern"},
        {std::string(256, 'a'), "parse error in pattern"},
    };
    for (const auto &c : cases) {
        pinfo.tags[0].patterns.count = 0;
        Begin();
        // The error counter is zeroed before each case, so the check is for exactly one more
        // error.
        pinfo.errors = 0;
        const int errors = pinfo.errors;
        StderrCapture capture;
        EXPECT_EQ(Parse(c.text), -1) << c.text;
        EXPECT_EQ(capture.Text(), std::string("0: error: ") + c.message + "\n") << c.text;
        EXPECT_EQ(pinfo.errors, errors + 1);
    }
}

TEST_F(PatternStrings, SixteenthExtendedPatternIsReportedAndBuilt)
{
    // Each round adds one "ab\dcd" pattern, which numbers a new extended pattern. The 16th reports
    // "too many", yet parse still returns 2 and the record still gets number 16.
    for (int k = 1; k <= 16; k++) {
        pinfo.tags[0].patterns.count += 1;
        Begin();
        StderrCapture capture;
        EXPECT_EQ(Parse("ab\\dcd"), 2);
        EXPECT_EQ(capture.Text(), k == 16 ? "0: error: too many extended patterns in filter(16)\n" : "");
        // parsepat counts the first record of the chain, so count - 1 is that first record.
        EXPECT_EQ(Entry(pinfo.tags[0].patterns.count - 1).u8(19), k);
    }
}

TEST_F(PatternStrings, ChainsOfSegmentsKeepTheirFields)
{
    struct Fields {
        // Fields read from entry bytes: length 3, leading 16, trailing 17, extended number 19, and
        // 20 and 21 for the values the cases list as start and end.
        int length, leading, trailing, xnumber, start, end;
        bool operator==(const Fields &o) const
        {
            return length == o.length && leading == o.leading && trailing == o.trailing && xnumber == o.xnumber &&
                   start == o.start && end == o.end;
        }
    };
    const struct {
        const char *text;
        int result;
        int counted; /* records the tag's count grew by */
        std::vector<Fields> records;
    } cases[] = {
        {"ab\\dcd", 2, 1, {{2, 0, 0, 1, 0, 3}, {3, 1, 0, 1, 3, 3}}},
        {"ab\\dcd\\wef", 2, 2, {{2, 0, 0, 1, 0, 3}, {3, 1, 0, 1, 3, 6}, {3, 1, 0, 1, 6, 6}}},
        {"ab\\dcd\\d", 2, 1, {{2, 0, 0, 1, 0, 3}, {4, 1, 1, 1, 4, 4}}},
        {"abc\\d", 3, 0, {{4, 0, 1, 0, 1, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const int first = pinfo.tags[0].patterns.count;
        // xpatterns is reset so every case's extended number starts at 1, and counter_pending is
        // set to 7 to check that it comes back unchanged.
        pinfo.xpatterns = 0;
        pinfo.counter_pending = 7;
        Begin();
        EXPECT_EQ(Parse(c.text), c.result);
        EXPECT_EQ(pinfo.counter_pending, 7); /* set aside for the pattern, then restored */
        EXPECT_EQ(pinfo.tags[0].patterns.count - first, c.counted);
        for (size_t k = 0; k < c.records.size(); k++) {
            const zvx::rec e = Entry(first + static_cast<int>(k));
            const Fields got = {e.u8(3), e.u8(16), e.u8(17), e.u8(19), e.u8(20), e.u8(21)};
            EXPECT_TRUE(got == c.records[k]) << "record " << k << ": " << got.length << " " << got.leading << " "
                                             << got.trailing << " " << got.xnumber << " " << got.start << " "
                                             << got.end;
        }
        // Moves the count past all of the case's records, so the next case starts on a fresh
        // entry.
        pinfo.tags[0].patterns.count = first + static_cast<int>(c.records.size());
    }
}

// Regression: every class-separated segment took a stack frame of the reader, so a
// pattern of 50,000 segments overflowed the stack.
TEST_F(PatternStrings, FiftyThousandSegmentsNeedNoDeepStack)
{
    // 50,000 "\dx" segments after "ab" give 50,001 records: "ab", then one "\x02x" per segment.
    // The last stays uncounted, so the count is 50000.
    std::string text = "ab";
    for (int i = 0; i < 50000; i++)
        text += "\\dx";
    Begin();
    EXPECT_EQ(Parse(text), 2);
    EXPECT_EQ(pinfo.tags[0].patterns.count, 50000);
    EXPECT_EQ(Entry(0).u8(19), 1);
    EXPECT_EQ(Entry(49999).u8(16), 1); /* each later segment: a class, then x */
    EXPECT_EQ(Bytes(Entry(50000)), std::string("\x02" "x"));
}

TEST_F(PatternStrings, ManyPatternsGrowTheVector)
{
    /* every text in the string area at once, then 100 000 rules parse theirs in place */
    std::string blob;
    std::vector<std::pair<uint32_t, std::string>> texts;
    // All 100,000 texts "p0" to "p99999" are appended once. Each rule then points its entry at its
    // own text instead of going through Parse.
    const uint32_t base = static_cast<uint32_t>(Pd().i32(zvx::pd::kStringLength));
    for (int k = 0; k < 100000; k++) {
        texts.emplace_back(base + static_cast<uint32_t>(blob.size()), "p" + std::to_string(k));
        blob += texts.back().second;
    }
    uint8_t *area = Pd().ptr(zvx::pd::kStrings);
    int32_t length = Pd().i32(zvx::pd::kStringLength);
    addstrn(&area, &length, blob.data(), static_cast<int>(blob.size()));
    Pd().set_ptr(zvx::pd::kStrings, area);
    Pd().set_i32(zvx::pd::kStringLength, length);
    for (const auto &t : texts) {
        Begin(2).set_u32(4, t.first);
        ASSERT_EQ(parsepat(&pinfo, t.second.data(), static_cast<int>(t.second.size()), 0, 0),
                  static_cast<int>(t.second.size()));
        pinfo.tags[2].patterns.count++;
    }
    // The string length must be unchanged, so parsing in place never grew the area.
    EXPECT_EQ(Pd().i32(zvx::pd::kStringLength), length); /* nothing had to grow */
    EXPECT_EQ(Bytes(Entry(99999, 2)), "p99999");
    EXPECT_GE(pinfo.tags[2].patterns.cap, 100000 + 127);
    StderrCapture capture;
    build_automata(&pinfo);
    // The pattern chars are 10 x 2 + 90 x 3 + 900 x 4 + 9000 x 5 + 90000 x 6 = 588890.
    EXPECT_NE(capture.Text().find("tag 2: rules=100000 pattern chars=588890;"), std::string::npos);
}

TEST_F(PatternStrings, HexpipeAndGetclass)
{
    uint8_t out[4];
    // n goes in as the room in out and comes back as the number of bytes written. The return value
    // is the position of the closing '|' (5 in "41 4a|rest"), or 0 when the text ends without one.
    int n = 4;
    EXPECT_EQ(hexpipe("41 4a|rest", 10, out, &n), 5);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(out[1], 0x4a);
    n = 4;
    EXPECT_EQ(hexpipe("0102", 4, out, &n), 0);
    EXPECT_EQ(n, 2);
    n = 1;
    // With room for only 1 byte, the two bytes of "0102" fail with -1.
    EXPECT_EQ(hexpipe("0102|", 5, out, &n), -1);
    n = 4;
    // An odd number of hex digits before '|' is an error.
    EXPECT_EQ(hexpipe("012|", 4, out, &n), -1);
    n = 4;
    EXPECT_EQ(hexpipe("0-1|", 4, out, &n), 1);
    EXPECT_EQ(out[0], 0x01);
    const std::string letters = "adwspcADWSPC.";
    // Lower-case classes map to 1, 2, 3, 4, 8 and 16. Each upper-case class is 255 minus its
    // lower-case code (D = 255 - 2 = 253), and '.' is 255.
    const int codes[] = {1, 2, 3, 4, 8, 16, 254, 253, 252, 251, 247, 239, 255};
    for (size_t k = 0; k < letters.size(); k++)
        EXPECT_EQ(getclass(letters[k]), codes[k]);
    EXPECT_EQ(getclass('x'), -1);
    EXPECT_EQ(getclass('n'), -1);
}

/* ---------- the back end ---------- */

TEST_F(PatternStrings, BackEndBuildsOneAutomatonPerTag)
{
    // Each rule gives its tag, text, class number (stored in entry byte 2) and flags. Bit 36 marks
    // an init rule, which also raises the tag's init_rules.
    const struct {
        int tag;
        const char *text;
        int cls;
        uint64_t flags;
    } rules[] = {
        {0, "A", 3, 0}, {0, "a", 70, 0}, {0, "GET", 3, 0}, {1, "x", 5, 0}, {6, "\\x01", 200, 0},
        {2, "ab\\d", 1, 0}, {2, "zz", 1, 1ull << 36},
    };
    for (const auto &r : rules) {
        zvx::rec e = Begin(r.tag, r.flags);
        e.set_u8(2, static_cast<uint8_t>(r.cls));
        ASSERT_GE(Parse(r.text), 1) << r.text;
        if (r.flags & (1ull << 36))
            pinfo.tags[r.tag].init_rules++;
        pinfo.tags[r.tag].patterns.count++;
    }
    // pinfo.ops.count is the number that appears in the summary as "total subops" and as the
    // directory's automaton count.
    pinfo.tags[2].init_counter_rules = 1;
    pinfo.ops.count = 7;
    StderrCapture capture;
    build_automata(&pinfo);
    const std::string text = capture.Text();
    // Tag 0 reports all 3 rules, including the two one-byte patterns, and 1 + 1 + 3 = 5 pattern
    // chars.
    EXPECT_NE(text.find("tag 0: rules=3 pattern chars=5; orig states=5, total states=5; compressed states=5 "
                        "firstoneway=5; firstmatching=5 total accepting=0; rulesize=3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("tag 2: rules=2 pattern chars=5;"), std::string::npos) << text;
    EXPECT_NE(text.find("total subops 7\n"), std::string::npos);
    EXPECT_EQ(Pd().u32(zvx::pd::kAutomatonCount), 7u);

    /* one-byte table A: "A" and "a" share the entry of 'a' */
    const uint8_t *a_entry = pinfo.one_byte_a + 'a' * 32;
    EXPECT_EQ(zvx::ld64(a_entry), 1ull << 3);
    EXPECT_EQ(zvx::ld64(a_entry + 8), 1ull << (70 - 64));
    EXPECT_EQ(zvx::ld64(pinfo.one_byte_a + 'A' * 32), 0u);
    // "\x01" of tag 6 has class 200, which is word 3, bit 8, of byte 1's entry.
    EXPECT_EQ(zvx::ld64(pinfo.one_byte_a + 1 * 32 + 24), 1ull << (200 - 192));
    // Tag 1's one-byte pattern goes into the second table, one_byte_b.
    EXPECT_EQ(zvx::ld64(pinfo.one_byte_b + 'x' * 32), 1ull << 5);

    /* tag 2: "ab" carries counter 1 (trailing class), "zz" is an init rule: counter 2 */
    const zvx::rec a(pinfo.directory + zvx::pd::kAutomata + 2 * zvx::kAutomatonSize, zvx::kAutomatonSize);
    // Tag 2 has two counters: one from the trailing class of "ab\d" and one for the init rule. The
    // automaton itself records 1.
    EXPECT_EQ(a.i32(zvx::ac::kCounterMapSize), 2);
    EXPECT_EQ(a.u32(zvx::ac::kCounters), 1u);
    EXPECT_EQ(pinfo.tags[2].counters, 2);
    const uint8_t *map = a.ptr(zvx::ac::kCounterMap);
    const uint8_t *matches = a.ptr(zvx::ac::kMatches);
    EXPECT_EQ(a.u32(zvx::ac::kMatchTaken), 2u);
    // Two entries are taken by the states' runs (1 and 2), and the init rule's copy is placed
    // after them at entry 3.
    EXPECT_EQ(word(map, 2), 3u); /* the init rule's copy after the two taken entries */
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(Pd().ptr(zvx::pd::kStrings)) + zvx::ld32(matches + 3 * 32 + 4), 2), "zz");
    const uint32_t ab_entry = word(map, 1);
    // Either taken entry may be the one for "ab"; it keeps its trailing-class flag at byte 17.
    ASSERT_TRUE(ab_entry == 1 || ab_entry == 2);
    EXPECT_EQ(matches[ab_entry * 32 + 17], 1);

    /* the trie of tag 2 holds "ab" without its trailing class */
    pattern_trie check;
    (void)check;
    compiled copy;
    // The copy shares the slot arrays owned by the directory, which TearDown frees.
    memcpy(copy.rec, a.data(), zvx::kAutomatonSize);
    // The walk finds "ab" (the \d class is not part of the trie) and "zz".
    const auto found = walk(copy, "xxab1 zz");
    EXPECT_EQ(found.size(), 2u);
    // Clearing the copy means its destructor frees nothing, leaving the arrays to TearDown.
    memset(copy.rec, 0, sizeof copy.rec); /* the test fixture frees the arrays */
}

TEST(PatternFuzzCorpus, ReplaysEveryCommittedInput)
{
    int files = 0;
    // Every file in the corpus directory is fed to the fuzz entry point. Its return value is
    // ignored, so a run fails only by crashing.
    for (const auto &entry : std::filesystem::directory_iterator(ZVC_PATTERN_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        zvc_fuzz_pattern(data.data(), data.size());
        files++;
    }
    // Requiring at least 5 inputs catches an empty or wrong corpus directory.
    EXPECT_GE(files, 5);
}

} // namespace
