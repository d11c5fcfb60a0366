/* Regular-expression records and Horspool search: the worked cases, every syntax
 * error, and sweeps against independent references (std::regex for the expressions, a
 * plain window compare for the string search) over random patterns, data, lengths,
 * starting offsets and buffer splits. */
#include <stdint.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qkf_bytes.h"
#include "zvx_search.h"
#include "zvx_search_reference.h"

// Tests for the regular-expression compiler bpreg_compile, its scanner bpreg_scan, and the
// Horspool search hp_prep/hp_scan. Each regex test compiles text into a zeroed record and reads
// its 32-bit words back through regex_record. Scans run through all_results, which carries the
// state across calls and buffer pieces and resumes one byte past each reported match, as a caller
// would. The results are compared with std::regex, with the byte-by-byte bpreg_scan_reference, and
// for the string search with a naive window compare. The last test feeds every committed fuzz
// corpus file to LLVMFuzzerTestOneInput, which is declared here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// A compiled record starts as zero bytes. word(k) loads the 32-bit word at byte offset 4k with
// zvx::ld32. mask(c) is word ZVX_BPREG_MASKS + c, whose bit i is set when byte c may fill position
// i: with "[^0-9]" and its single position, mask(c) is 1 for non-digits and 0 for digits.
struct regex_record {
    uint8_t b[ZVX_BPREG_SIZE] = {};
    uint32_t word(int k) const { return zvx::ld32(b + 4 * k); }
    uint32_t mask(int c) const { return word(ZVX_BPREG_MASKS + c); }
};

// The length comes from size(), not from a terminator, so embedded zero bytes count. The return is
// bpreg_compile's code, 0 on success.
int compile(const std::string &text, regex_record &r) { return bpreg_compile(text.data(), text.size(), r.b); }

/* Every (index, state) the scanner reports over data cut at `cuts`, going on after each
 * match as a caller does; `scan` is bpreg_scan or the reference. */
template <class Scan>
std::vector<std::pair<long, uint32_t>> all_results(Scan scan, const std::string &data, const std::vector<size_t> &cuts,
                                                   uint32_t state)
{
    std::vector<std::pair<long, uint32_t>> out;
    size_t from = 0;
    // The cuts must be ascending and no larger than the data size. The data end is added as the
    // last bound, so the bytes after the last cut are scanned too. An empty piece, such as a cut
    // at 0, makes no call at all.
    std::vector<size_t> bounds = cuts;
    bounds.push_back(data.size());
    for (size_t to : bounds) {
        size_t at = from;
        while (at < to) {
            // The same state goes into every call, so a match that begins in one piece and ends in
            // the next is still reported.
            const long k = scan(&state, reinterpret_cast<const uint8_t *>(data.data()) + at, to - at);
            // k counts from the start of the piece, so it is shifted to a whole-data index. A miss
            // records -1 and the state, then moves on to the next piece.
            out.emplace_back(k < 0 ? -1 : static_cast<long>(at) + k, state);
            if (k < 0)
                break;
            // The scan resumes one past the reported byte. For "xxabbbbc" in one piece the call
            // returns 7, at becomes 8, which equals to, and the loop ends.
            at += static_cast<size_t>(k) + 1;
        }
        from = to;
    }
    return out;
}

/* Every index at which a match ends, the data cut into pieces at `cuts`. */
std::vector<long> scan_ends(const regex_record &r, const std::string &data, const std::vector<size_t> &cuts = {})
{
    // Starts from state 0 and keeps only the non-negative indices, dropping the -1 that ends each
    // piece.
    std::vector<long> ends;
    for (const auto &result : all_results(
             [&r](uint32_t *state, const uint8_t *d, size_t n) { return bpreg_scan(r.b, state, d, n); }, data,
             cuts, 0))
        if (result.first >= 0)
            ends.push_back(result.first);
    return ends;
}

// In "ab*c" the positions are a=bit 0, b=bit 1, c=bit 2. START is 1 (a) and ACCEPT is 4 (c). "*"
// sets b in both OPTIONAL and REPEAT (2). The optional run is b alone, so RUN_LAST is 2 and
// RUN_BEFORE is the bit before it, a (1).
TEST(BpregCompile, WorkedCases)
{
    regex_record r;
    ASSERT_EQ(compile("ab*c", r), 0);
    for (const char *hit : {"ac", "abc", "abbc", "xxabbbbc"})
        EXPECT_EQ(scan_ends(r, hit), std::vector<long>{static_cast<long>(strlen(hit)) - 1}) << hit;
    EXPECT_TRUE(scan_ends(r, "ab").empty());
    EXPECT_EQ(r.word(ZVX_BPREG_OPTIONAL), 2u);
    EXPECT_EQ(r.word(ZVX_BPREG_REPEAT), 2u);
    EXPECT_EQ(r.word(ZVX_BPREG_RUN_BEFORE), 1u);
    EXPECT_EQ(r.word(ZVX_BPREG_RUN_LAST), 2u);
    EXPECT_EQ(r.word(ZVX_BPREG_START), 1u);
    EXPECT_EQ(r.word(ZVX_BPREG_ACCEPT), 4u);
    EXPECT_EQ(r.word(ZVX_BPREG_ANCHOR), 0u);

    regex_record refused;
    // A pattern that ends on an optional position is refused with EQUANT.
    EXPECT_EQ(compile("ab*", refused), ZVX_BPREG_EQUANT);
}

// The anchor word is bit 31. Over "axab", the anchored "ab" stops at index 1, where 'x' leaves no
// position alive, and the state is 0.
TEST(BpregCompile, AnchoredStopsAtTheFirstByteThatEmptiesTheState)
{
    regex_record anchored, plain;
    ASSERT_EQ(compile("^ab", anchored), 0);
    ASSERT_EQ(compile("ab", plain), 0);
    EXPECT_EQ(anchored.word(ZVX_BPREG_ANCHOR), 1u << 31);
    const uint8_t data[] = {'a', 'x', 'a', 'b'};
    uint32_t state = 77;
    state = 0;
    EXPECT_EQ(bpreg_scan(anchored.b, &state, data, sizeof data), 1);
    EXPECT_EQ(state, 0u);
    state = 0;
    const uint8_t miss[] = {'a', 'x', 'y', 'a'};
    // The unanchored "ab" finds nothing in "axya" but keeps bit 0 for the trailing 'a'. Scanning
    // "b" in a fresh call then reports index 0, so a partial match survives between calls.
    EXPECT_EQ(bpreg_scan(plain.b, &state, miss, sizeof miss), -1);
    EXPECT_EQ(state, 1u); /* the last "a" is still under way */
    const uint8_t rest[] = {'b'};
    EXPECT_EQ(bpreg_scan(plain.b, &state, rest, 1), 0);
}

TEST(BpregCompile, BracketClassesAndClassEscapes)
{
    regex_record r;
    ASSERT_EQ(compile("[^0-9]", r), 0);
    // A one-position class: every one of the 256 bytes is checked, and only digits may have mask
    // 0.
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(r.mask(c), (c >= '0' && c <= '9') ? 0u : 1u) << c;

    struct cls_case {
        const char *text;
        const char *members;
        const char *others;
    } const cases[] = {
        {"\\d", "0189", "a \x7f"},
        {"\\a", "azAZ", "09_ "},
        {"\\w", "az09Z", "_ -"},
        {"\\s", " \t\n\r", "a\v\f"},
        {"\\p", "!/:@[`{~", " a0\x7f\x1f"},
        {"\\c", "", "a \x01"},
        {"\\D", "a \x7f", "09"},
        {"[a-c\\d]", "abc05", "dA"},
        {"[c-a]", "", "abc"},
        {"[[\\]\\-]", "[]-", "a"},
        {"[]", "", "a]"},
        {"[a\\-z]", "a-z", "b"},
        {"[\\x41-\\x43]", "ABC", "D"},
        {"-", "-", "a"},
        {"]", "]", "a"},
        {".", ".", "a"},
        {"\\.", "a.\x01\xff", ""},
        {"\\n", "\n", "n"},
        {"\\r", "\r", "r"},
        {"\\\"", "\"", "a"},
        {"\\x7e", "~", "a"},
    };
    // For each entry, bytes in members must have mask 1 and bytes in others mask 0. The table
    // shows that "." is a literal dot, "\." is any byte, "[]" and "[c-a]" are empty, and "-" and
    // "]" are literal outside brackets.
    for (const auto &c : cases) {
        regex_record k;
        ASSERT_EQ(compile(c.text, k), 0) << c.text;
        for (const char *m = c.members; *m; m++)
            EXPECT_EQ(k.mask(static_cast<uint8_t>(*m)), 1u) << c.text << " " << int(*m);
        for (const char *m = c.others; *m; m++)
            EXPECT_EQ(k.mask(static_cast<uint8_t>(*m)), 0u) << c.text << " " << int(*m);
    }
    // The length 2 is given explicitly to check byte 0 for "\.", since a NUL cannot appear in the
    // NUL-terminated members strings above.
    regex_record nul;
    ASSERT_EQ(bpreg_compile("\\.", 2, nul.b), 0);
    EXPECT_EQ(nul.mask(0), 1u);
}

// Positions are numbered in text order across alternatives. Here a,b = bits 0,1; c,d = 2,3; e,f =
// 4,5. The starts are 1|4|16 and the accepts 2|8|32. The optional c gives RUN_BEFORE 2 (b) and
// RUN_LAST 4.
TEST(BpregCompile, PositionsAndAlternatives)
{
    regex_record r;
    ASSERT_EQ(compile("ab|c?d|e+f", r), 0);
    EXPECT_EQ(r.word(ZVX_BPREG_START), 1u | 4u | 16u);
    EXPECT_EQ(r.word(ZVX_BPREG_ACCEPT), 2u | 8u | 32u);
    EXPECT_EQ(r.word(ZVX_BPREG_OPTIONAL), 4u);
    EXPECT_EQ(r.word(ZVX_BPREG_REPEAT), 16u);
    EXPECT_EQ(r.word(ZVX_BPREG_RUN_BEFORE), 2u);
    EXPECT_EQ(r.word(ZVX_BPREG_RUN_LAST), 4u);

    regex_record lead;
    ASSERT_EQ(compile("a?b", lead), 0);
    // When the optional run begins at position 0, the bit before it wraps to bit 31.
    EXPECT_EQ(lead.word(ZVX_BPREG_RUN_BEFORE), 1u << 31);

    // 32 positions fill the word, so ACCEPT is bit 31. Over 33 x's the unanchored match ends at
    // both 31 and 32. A 33rd position gives ETOOLONG. A bracket class and an escape also count as
    // one position each, so 1+31+1 = 33 is refused as well.
    const std::string p32(32, 'x');
    regex_record full, over;
    EXPECT_EQ(compile(p32, full), 0);
    EXPECT_EQ(full.word(ZVX_BPREG_ACCEPT), 1u << 31);
    EXPECT_EQ(scan_ends(full, std::string(33, 'x')), (std::vector<long>{31, 32}));
    EXPECT_EQ(compile(p32 + "y", over), ZVX_BPREG_ETOOLONG);
    EXPECT_EQ(compile("[ab]" + std::string(31, '\x01') + "\\d", over), ZVX_BPREG_ETOOLONG);
}

TEST(BpregCompile, ErrorsLeaveTheRecordAlone)
{
    struct bad {
        std::string text;
        int rc;
    } const cases[] = {
        {"a\\", ZVX_BPREG_EENDESCAPE},
        {"\\", ZVX_BPREG_EENDESCAPE},
        {"a\\q", ZVX_BPREG_EBADESCAPE},
        {"\\x4", ZVX_BPREG_EBADESCAPE},
        {"\\x4g", ZVX_BPREG_EBADESCAPE},
        {"\\xzz", ZVX_BPREG_EBADESCAPE},
        {"*a", ZVX_BPREG_EQUANT},
        {"a|?b", ZVX_BPREG_EQUANT},
        {"a+", ZVX_BPREG_EQUANT},
        {"ab?", ZVX_BPREG_EQUANT},
        {"|a", ZVX_BPREG_EALTERN},
        {"a||b", ZVX_BPREG_EALTERN},
        {"a*|b", ZVX_BPREG_EALTERN},
        {"a|", ZVX_BPREG_EALTERN},
        {"^a|b", ZVX_BPREG_EALTERN},
        {"[0-9", ZVX_BPREG_EBRACKET},
        {"[", ZVX_BPREG_EBRACKET},
        {"[^^a]", ZVX_BPREG_EBRACKET},
        {"[a^]", ZVX_BPREG_EBRACKET},
        {"[-a]", ZVX_BPREG_EBRACKET},
        {"[a-]", ZVX_BPREG_EBRACKET},
        {"[a-c-e]", ZVX_BPREG_EBRACKET},
        {"[a-\\d]", ZVX_BPREG_EBRACKET},
        {"[\\", ZVX_BPREG_EENDESCAPE},
        {"[\\q]", ZVX_BPREG_EBADESCAPE},
    };
    // Each bad text must return its own code and leave every byte of the 0xa5-filled record
    // untouched, so a failed compile writes nothing.
    for (const auto &c : cases) {
        regex_record r;
        memset(r.b, 0xa5, sizeof r.b);
        EXPECT_EQ(compile(c.text, r), c.rc) << c.text;
        for (uint8_t x : r.b)
            ASSERT_EQ(x, 0xa5) << c.text;
    }
    // Empty text and a lone "^" return 0 yet also write nothing to the record.
    for (const char *empty : {"", "^"}) {
        regex_record r;
        memset(r.b, 0x5a, sizeof r.b);
        EXPECT_EQ(compile(empty, r), 0);
        for (uint8_t x : r.b)
            ASSERT_EQ(x, 0x5a);
    }
    EXPECT_EQ(bpreg_compile(nullptr, 1, regex_record().b), ZVX_BPREG_EARG);
    EXPECT_EQ(bpreg_compile("a", 1, nullptr), ZVX_BPREG_EARG);
}

// Position 3 with 'd' puts bit 8 into the digit masks. Position 32 is out of range and 'q' is not
// a class letter, so both return -1. With a null record and a 32-byte set, byte c is bit c%8 of
// set[c/8]: 'S' leaves the space bit clear and sets 'x'.
TEST(BpregCompile, FillspecialAddsToAPositionOrASet)
{
    regex_record r;
    EXPECT_EQ(fillspecial(r.b, 3, 'd', nullptr), 0);
    EXPECT_EQ(r.mask('5'), 8u);
    EXPECT_EQ(r.mask('a'), 0u);
    EXPECT_EQ(fillspecial(r.b, 32, 'd', nullptr), -1);
    EXPECT_EQ(fillspecial(r.b, 0, 'q', nullptr), -1);
    uint8_t set[32] = {};
    EXPECT_EQ(fillspecial(nullptr, 0, 'S', set), 0);
    EXPECT_EQ(set[' ' / 8] & (1 << (' ' % 8)), 0);
    EXPECT_NE(set['x' / 8] & (1 << ('x' % 8)), 0);
}

/* Random expressions of the plain form (no alternative starts or ends with an optional
 * position, at most 31 positions) against std::regex: every prefix of the data that
 * ends with a match of the expression. */
TEST(BpregScan, SweepAgainstStdRegex)
{
    // Each atom pairs this syntax with an equivalent std::regex form, for example "\x63" with "c".
    // The '|' in the data alphabet exercises the escaped "\|".
    std::mt19937 rng(4801);
    const char *atoms[][2] = {
        {"a", "a"}, {"b", "b"}, {"c", "c"}, {"\\d", "[0-9]"}, {"[ab]", "[ab]"},
        {"[^a]", "[^a]"}, {"[a-b0]", "[a-b0]"}, {"\\x63", "c"}, {"\\|", "\\|"},
    };
    const char *quants[] = {"", "", "?", "*", "+"};
    const std::string alphabet = "abc01|";
    for (int round = 0; round < 250; round++) {
        std::string ours, theirs;
        int positions = 0;
        const int alts = 1 + static_cast<int>(rng() % 3);
        for (int a = 0; a < alts; a++) {
            const int n = 1 + static_cast<int>(rng() % 5);
            if (a > 0) {
                ours += "|";
                theirs += "|";
            }
            for (int k = 0; k < n; k++) {
                const auto &atom = atoms[rng() % (sizeof atoms / sizeof atoms[0])];
                const char *q = quants[rng() % 5];
                // Keeps the plain form. The first and last atoms of an alternative take no '?' or
                // '*', the final atom of the whole expression takes no quantifier, and '+' is
                // dropped from the last atom of an alternative, which the compiler refuses with
                // EQUANT.
                if ((k == 0 || k == n - 1) && (*q == '?' || *q == '*'))
                    q = "";
                if (k == n - 1 && a == alts - 1)
                    q = "";
                if (*q == '+' && k == n - 1)
                    q = "";
                ours += atom[0];
                ours += q;
                theirs += std::string("(?:") + atom[1] + ")" + q;
                positions++;
            }
        }
        regex_record r;
        ASSERT_EQ(compile(ours, r), 0) << ours;
        // Wrapping the expression in a group and adding "$", then searching each prefix
        // data[0..i], puts i in want exactly when some match ends at byte i.
        const std::regex re("(?:" + theirs + ")$");
        std::string data;
        const size_t len = rng() % 60;
        for (size_t i = 0; i < len; i++)
            data += alphabet[rng() % alphabet.size()];
        std::vector<long> want;
        for (size_t i = 0; i < data.size(); i++)
            if (std::regex_search(data.substr(0, i + 1), re))
                want.push_back(static_cast<long>(i));
        std::vector<size_t> cuts;
        // The cuts begin at 0, an empty first piece that all_results skips, and step by 1 to 9
        // bytes. Both whole and cut scans must give the same ends.
        for (size_t c = 0; c < data.size(); c += 1 + rng() % 9)
            cuts.push_back(c);
        EXPECT_EQ(scan_ends(r, data), want) << ours << " over " << data;
        EXPECT_EQ(scan_ends(r, data, cuts), want) << ours << " (cut) over " << data;
    }
}

/* The scan as the record defines it, one step per byte and nothing skipped: the
 * reference the scanner must agree with, index for index and state for state. */
long reference_scan(const regex_record &r, uint32_t *state, const uint8_t *data, size_t count)
{
    return bpreg_scan_reference(r.b, state, data, count);
}


/* The skipping scan against the byte-by-byte reference: generated expressions (optional
 * runs, alternatives, classes, anchors; from one waking byte to many) and, as a damaged
 * file could hold, records of random words, over data of lengths on both sides of the
 * point where the scan starts skipping, cut at random places, from random start states. */
TEST(BpregScan, SkippingScanAgreesWithStepByStep)
{
    std::mt19937 rng(5901);
    const char *atoms[] = {"G", "E", "T", "\\x00", "\\xff", "[ab]", "[^a]", "\\d", "\\w", ".", "[a-e]", "x", "\\s"};
    const char *quants[] = {"", "", "", "?", "*", "+"};
    const std::string alphabets[] = {"GETab0 x", std::string("\x00\xff\x01" "ab", 5), "abcdefgh"};
    int skipped_paths = 0;
    for (int round = 0; round < 600; round++) {
        regex_record r;
        std::string text;
        // Every fifth round fills every word of the record with random values. Mask words, from
        // ZVX_BPREG_MASKS up to ZVX_BPREG_REPEAT, are thinned by AND-ing two more random words in
        // three cases of four.
        if (round % 5 == 4) {
            for (int k = 0; k < ZVX_BPREG_WORDS; k++) {
                uint32_t w = rng();
                if (k >= ZVX_BPREG_MASKS && k < ZVX_BPREG_REPEAT && rng() % 4 != 0)
                    w &= rng() & rng(); /* sparse masks: some bytes never wake */
                zvx::st32(r.b + 4 * k, w);
            }
            text = "random record";
        } else {
            // Every seventh generated round is anchored and has one alternative only, since "^a|b"
            // is refused.
            if (round % 7 == 0)
                text = "^";
            const int alts = text.empty() ? 1 + static_cast<int>(rng() % 3) : 1;
            for (int a = 0; a < alts; a++) {
                if (a > 0)
                    text += "|";
                const int n = 1 + static_cast<int>(rng() % 6);
                for (int k = 0; k < n; k++) {
                    text += atoms[rng() % (sizeof atoms / sizeof atoms[0])];
                    // No quantifier follows the very last atom. Texts the compiler still refuses
                    // are skipped by the continue below, and those rounds add nothing to the
                    // count.
                    if (k < n - 1 || a < alts - 1)
                        text += quants[rng() % 6];
                }
            }
            if (compile(text, r) != 0)
                continue;
        }
        const std::string &alphabet = alphabets[rng() % 3];
        std::string data;
        // One round in three uses fewer than 300 bytes; the others use 200 to 3199. A quarter of
        // the bytes are random, the rest come from the chosen alphabet.
        const size_t len = round % 3 == 0 ? rng() % 300 : 200 + rng() % 3000;
        for (size_t i = 0; i < len; i++)
            data += rng() % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
        std::vector<size_t> cuts;
        if (round % 2)
            for (size_t c = rng() % 700; c < data.size(); c += 1 + rng() % 900)
                cuts.push_back(c);
        // One round in four starts from a random state rather than 0, so both scanners must handle
        // arbitrary state bits the same way.
        const uint32_t start_state = round % 4 == 1 ? static_cast<uint32_t>(rng()) : 0;
        const auto ours = all_results([&r](uint32_t *st, const uint8_t *d, size_t n) { return bpreg_scan(r.b, st, d, n); },
                                      data, cuts, start_state);
        const auto want = all_results([&r](uint32_t *st, const uint8_t *d, size_t n) { return reference_scan(r, st, d, n); },
                                      data, cuts, start_state);
        // Every (index, state) pair must be equal, including the -1 entries at the end of each
        // piece.
        ASSERT_EQ(ours, want) << text << " round " << round << " length " << data.size();
        // Counts the rounds of at least 256 bytes. More than 250 of the 600 are required, so long
        // buffers are really covered.
        skipped_paths += data.size() >= 256 ? 1 : 0;
    }
    EXPECT_GT(skipped_paths, 250);
}

/* A single waking byte far into a long buffer, at every alignment near a 16-byte block
 * and at the very end: the index must be exact wherever the search lands. */
TEST(BpregScan, WakingByteAtEveryOffsetOfALongBuffer)
{
    // The data is all 'q' except "Gx" at at and at+1. The start of at runs over the last 40
    // positions, up to len-2, where 'x' is the final byte. The match must end at at+1, and the end
    // state must equal the reference's.
    for (const char *expr : {"Gx", "[GH]x", "[GHIJ]x", "[G-N]x", "a?Gx"}) {
        regex_record r;
        ASSERT_EQ(compile(expr, r), 0) << expr;
        for (size_t len : {256u, 257u, 300u, 1024u}) {
            for (size_t at = len - 40; at + 2 <= len; at++) {
                std::string data(len, 'q');
                data[at] = 'G';
                data[at + 1] = 'x';
                uint32_t s1 = 0, s2 = 0;
                const uint8_t *d = reinterpret_cast<const uint8_t *>(data.data());
                EXPECT_EQ(bpreg_scan(r.b, &s1, d, len), static_cast<long>(at + 1)) << expr << " " << len << " " << at;
                EXPECT_EQ(reference_scan(r, &s2, d, len), static_cast<long>(at + 1));
                EXPECT_EQ(s1, s2);
            }
        }
    }
}

struct hp_record {
    uint8_t b[ZVX_HP_SIZE] = {};
};

// Returns e, one past the end of the first match that lies wholly at or after start, or -1. Case
// folding goes through trlower. For "BC" in "xABCx" from 0 it returns 4. An empty pattern returns
// start when start ≤ size.
long naive_find(const std::string &p, const std::string &d, size_t start, bool nocase)
{
    for (size_t e = start + p.size(); e <= d.size(); e++) {
        bool ok = true;
        for (size_t j = 0; j < p.size() && ok; j++)
            ok = nocase ? trlower[static_cast<uint8_t>(d[e - p.size() + j])] == trlower[static_cast<uint8_t>(p[j])]
                        : d[e - p.size() + j] == p[j];
        if (ok)
            return static_cast<long>(e);
    }
    return -1;
}

TEST(HorspoolSearch, WorkedCases)
{
    hp_record r;
    uint8_t pat[] = {'a', 'B', 'c'};
    // With nocase 1, hp_prep lowers the pattern in place: 'B' becomes 'b', as the memcmp checks.
    // The test stores the NOCASE word itself after prep.
    hp_prep(pat, 3, r.b, 1);
    zvx::st32(r.b + 4 * ZVX_HP_NOCASE, 1);
    EXPECT_EQ(memcmp(pat, "abc", 3), 0);
    const std::string data = "xABCx";
    // "ABC" ends at index 3, so the scan returns 4, one past it, as naive_find does.
    EXPECT_EQ(hp_scan(r.b, pat, reinterpret_cast<const uint8_t *>(data.data()), data.size(), 0), 4);
    // The skip table holds one word per byte value at offset 4 times the byte. It stores m-1-j for
    // the last j below m-1 holding that byte, in both cases when folding: 'a' gives 2 and 'b'/'B'
    // give 1. Other bytes, such as 'c', which appears only last, get m = 3.
    EXPECT_EQ(zvx::ld32(r.b + 4 * 'a'), 2u);
    EXPECT_EQ(zvx::ld32(r.b + 4 * 'A'), 2u);
    EXPECT_EQ(zvx::ld32(r.b + 4 * 'B'), 1u);
    EXPECT_EQ(zvx::ld32(r.b + 4 * 'c'), 3u);
    EXPECT_EQ(zvx::ld32(r.b + 4 * ZVX_HP_LENGTH), 3u);

    hp_record empty;
    hp_prep(pat, 0, empty.b, 0);
    // An empty pattern matches at start itself: 2 gives 2. A start of 6, beyond the 5-byte data,
    // gives -1.
    EXPECT_EQ(hp_scan(empty.b, pat, reinterpret_cast<const uint8_t *>(data.data()), data.size(), 2), 2);
    EXPECT_EQ(hp_scan(empty.b, pat, reinterpret_cast<const uint8_t *>(data.data()), data.size(), 6), -1);

    hp_record exact;
    uint8_t p2[] = {'B', 'C'};
    hp_prep(p2, 2, exact.b, 0);
    EXPECT_EQ(hp_scan(exact.b, p2, reinterpret_cast<const uint8_t *>(data.data()), data.size(), 0), 4);
    // From 3, the only window is "Cx", so there is no match. A start far past the end also returns
    // -1.
    EXPECT_EQ(hp_scan(exact.b, p2, reinterpret_cast<const uint8_t *>(data.data()), data.size(), 3), -1);
    EXPECT_EQ(hp_scan(exact.b, p2, reinterpret_cast<const uint8_t *>(data.data()), data.size(), 99), -1);

    hp_record damaged; /* zero skips and a length beyond the data still end */
    zvx::st32(damaged.b + 4 * ZVX_HP_LENGTH, 2);
    // An all-zero record with only the length set to 2 still finds "BC" at 4. A length of
    // 0xffffffff returns -1 rather than running on.
    EXPECT_EQ(hp_scan(damaged.b, p2, reinterpret_cast<const uint8_t *>(data.data()), data.size(), 0), 4);
    zvx::st32(damaged.b + 4 * ZVX_HP_LENGTH, 0xffffffffu);
    EXPECT_EQ(hp_scan(damaged.b, p2, reinterpret_cast<const uint8_t *>(data.data()), data.size(), 0), -1);
}

TEST(HorspoolSearch, SweepAgainstAWindowCompare)
{
    std::mt19937 rng(4802);
    // The alphabet mixes cases, a NUL byte and 0xff, so folding and byte compares are exercised on
    // edge values.
    const std::string alphabet = "abAB\x00\xff";
    for (int round = 0; round < 3000; round++) {
        const bool nocase = round % 2 == 1;
        const size_t m = rng() % 12;
        std::string p, d;
        for (size_t i = 0; i < m; i++)
            p += alphabet[rng() % alphabet.size()];
        const size_t n = rng() % 200;
        for (size_t i = 0; i < n; i++)
            d += alphabet[rng() % alphabet.size()];
        /* the data sits at an odd address now and then */
        std::vector<uint8_t> block(d.size() + 8);
        const size_t shift = rng() % 8;
        memcpy(block.data() + shift, d.data(), d.size());
        std::vector<uint8_t> pat(p.begin(), p.end());
        // The pattern buffer holds m bytes plus one zero byte; only m is passed as the length.
        pat.push_back(0);
        hp_record r;
        hp_prep(pat.data(), static_cast<uint32_t>(m), r.b, nocase);
        zvx::st32(r.b + 4 * ZVX_HP_NOCASE, nocase);
        // Starts run up to n+1, so starting at the end and past it are covered.
        const size_t start = rng() % (n + 2);
        EXPECT_EQ(hp_scan(r.b, pat.data(), block.data() + shift, d.size(), start), naive_find(p, d, start, nocase))
            << "m=" << m << " n=" << n << " start=" << start << " nocase=" << nocase;
    }
}

TEST(SearchFuzzCorpus, ReplaysEveryCommittedInput)
{
    int files = 0;
    // Each file in ZVX_SEARCH_CORPUS_DIR is fed whole to the fuzz entry point. The test passes
    // when every input returns and at least five files were found.
    for (const auto &entry : std::filesystem::directory_iterator(ZVX_SEARCH_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(data.data(), data.size());
        files++;
    }
    EXPECT_GE(files, 5);
}

} // namespace
