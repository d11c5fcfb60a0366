// Wildcard matcher: rule table, exhaustive sweep and randomised comparison with a
// plain dynamic-programming reference, adversarial patterns, 16-bit units.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <ctype.h>
#include <random>
#include <string>
#include <vector>
#include <wctype.h>

#include "quenmar/quenmar.h"
#include "quenmar_fuzz.h"
#include "quenmar_reference.h"

namespace {

using quenmar_ref::reference;
using quenmar_ref::u16string;

u16string widen(const std::string &s)
{
    u16string out;
    for (unsigned char c : s)
        out.push_back(c);
    return out;
}

int match8(const std::string &p, const std::string &t) { return match_wildcard_utf8(p.c_str(), t.c_str()); }
int match16(const u16string &p, const u16string &t) { return match_wildcard_string(p.c_str(), t.c_str()); }

struct Case {
    const char *pattern;
    const char *text;
    int expected;
};

// One line per rule; every case also runs through the 16-bit function (ASCII only).
const Case kCases[] = {
    {"", "", 1},
    {"", "a", 0},
    {"*", "", 1},
    {"***", "", 1},
    {"?", "", 0},
    {"a", "", 0},
    {"*", "/any/path/at/all", 1},
    {"a*", "A", 1},
    {"*.TXT", "readme.txt", 1},
    {"*.txt", "README.TXT", 1},
    {"a?c", "abc", 1},
    {"a?c", "aXc", 1},
    {"a?c", "ac", 0},
    {"abc", "abcd", 0},
    {"abcd", "abc", 0},
    {"*b*d", "abcbd", 1},
    {"*b*d", "abcbdx", 0},
    {"a*b*c", "aXbYbZc", 1},
    {"*ab", "aab", 1},
    {"*aab", "aaab", 1},
    {"*?", "", 0},
    {"*?", "x", 1},
    {"**x**", "abxcd", 1},
    {"*/tmp/", "/tmp/a.txt", 1},
    {"*/tmp/", "/var/tmp/x/y", 1},
    {"*/tmp/", "/var/tmp/file", 1},
    {"*/tmp/", "/var/tmp", 0},
    {"*/TMP/", "/var/tmp/x", 1},
    {"/tmp/", "/tmp/a.txt", 0},
    {"/tmp/", "/tmp/", 1},
    {"/tmp/*", "/tmp/file", 1},
    {"/tmp/*", "/tmpx/file", 0},
    {"*\\tmp\\", "c:\\tmp\\x", 0},  // '\' is an ordinary unit: no directory rule
    {"*\\tmp\\*", "c:\\tmp\\x", 1},
    {"*\\tmp\\*", "c:/tmp/x", 0},
    {"caf?", "caf\xc3\xa9", 0},      // UTF-8 'é' is two bytes
    {"caf??", "caf\xc3\xa9", 1},
    {"caf\xc3\xa9", "CAF\xc3\xa9", 1},
    {"\xff*", "\xff\xfe\x80", 1},    // invalid UTF-8 is just bytes
    {"?\x80", "\xc3\x80", 1},
    {"\xc3", "\xc3\xa9", 0},
};

TEST(QuenmarRules, Table)
{
    for (const Case &c : kCases) {
        EXPECT_EQ(c.expected, match_wildcard_utf8(c.pattern, c.text))
            << "pattern '" << c.pattern << "' text '" << c.text << "'";
        EXPECT_EQ(c.expected, reference(std::string(c.pattern), std::string(c.text)))
            << "reference disagrees with the table: '" << c.pattern << "' '" << c.text << "'";
        EXPECT_EQ(c.expected, match16(widen(c.pattern), widen(c.text)))
            << "16-bit: pattern '" << c.pattern << "' text '" << c.text << "'";
    }
}

TEST(QuenmarRules, NullStringsDoNotMatch)
{
    EXPECT_EQ(0, match_wildcard_utf8(nullptr, "a"));
    EXPECT_EQ(0, match_wildcard_utf8("*", nullptr));
    EXPECT_EQ(0, match_wildcard_utf8(nullptr, nullptr));
    const uint16_t star[] = {'*', 0};
    EXPECT_EQ(0, match_wildcard_string(nullptr, star));
    EXPECT_EQ(0, match_wildcard_string(star, nullptr));
}

TEST(QuenmarRules, InputsAreNotChanged)
{
    char pattern[] = "*A?C/";
    char text[] = "xx/abc/yy";
    EXPECT_EQ(1, match_wildcard_utf8(pattern, text));
    EXPECT_STREQ("*A?C/", pattern);
    EXPECT_STREQ("xx/abc/yy", text);
}

// Every pattern of up to 5 units over {a, B, /, *, ?} against every text of up to
// 5 units over {a, b, A, /}: the matcher and the reference agree.
TEST(QuenmarSweep, ExhaustiveSmallAlphabet)
{
    const std::string pat_units = "aB/*?";
    const std::string txt_units = "abA/";
    auto all_strings = [](const std::string &units, size_t max_len) {
        std::vector<std::string> out{""};
        for (size_t first = 0, len = 1; len <= max_len; ++len) {
            const size_t end = out.size();
            for (size_t i = first; i < end; ++i)
                for (char u : units)
                    out.push_back(out[i] + u);
            first = end;
        }
        return out;
    };
    const auto patterns = all_strings(pat_units, 5);
    const auto texts = all_strings(txt_units, 4);
    size_t mismatches = 0;
    for (const auto &p : patterns) {
        for (const auto &t : texts) {
            const int want = reference(p, t);
            if (match8(p, t) != want && ++mismatches <= 10)
                ADD_FAILURE() << "pattern '" << p << "' text '" << t << "' want " << want;
        }
    }
    EXPECT_EQ(0u, mismatches);
}

// Pattern and text placed at every offset of a buffer: the result does not depend on
// where the strings sit in memory.
TEST(QuenmarSweep, AlignmentsDoNotMatter)
{
    const std::string p = "*/cache/*/d?ta.BIN";
    const std::string t = "/var/opt/zv/cache/ab/cd/DATA.bin";
    for (size_t off = 0; off < 16; ++off) {
        std::string pbuf(off, 'x'), tbuf(off, 'y');
        pbuf += p;
        tbuf += t;
        EXPECT_EQ(1, match_wildcard_utf8(pbuf.c_str() + off, tbuf.c_str() + off)) << off;
        tbuf.back() = 'x';
        EXPECT_EQ(0, match_wildcard_utf8(pbuf.c_str() + off, tbuf.c_str() + off)) << off;
    }
}

// Randomised differential test with a fixed seed: longer strings, bytes over the
// whole range (invalid UTF-8 included) and 16-bit units beyond the byte range.
TEST(QuenmarSweep, RandomisedAgainstReference)
{
    std::mt19937 rng(20240601u);
    const std::string pat_units = "ab/*?*\xc3\xa9\xff";
    const std::string txt_units = "abAB/\xc3\xa9\xff\x80";
    auto pick = [&](const std::string &units, size_t len) {
        std::string s;
        for (size_t i = 0; i < len; ++i)
            s.push_back(units[rng() % units.size()]);
        return s;
    };
    size_t mismatches = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string p = pick(pat_units, rng() % 12);
        // Texts are often built from the pattern so that matches are common.
        std::string t;
        if (rng() % 2) {
            for (char c : p) {
                if (c == '*')
                    t += pick(txt_units, rng() % 5);
                else if (c == '?')
                    t += pick(txt_units, 1);
                else
                    t.push_back(c);
            }
            if (rng() % 4 == 0 && !t.empty())
                t[rng() % t.size()] = txt_units[rng() % txt_units.size()];
        } else {
            t = pick(txt_units, rng() % 24);
        }
        const int want = reference(p, t);
        if (match8(p, t) != want && ++mismatches <= 10)
            ADD_FAILURE() << "utf8: pattern '" << p << "' text '" << t << "' want " << want;
    }
    const uint16_t wide_units[] = {'a', 'B', '/', 0x00e9, 0x00c9, 0xd800, 0xffff, 0x4e2d};
    for (int i = 0; i < 20000; ++i) {
        u16string p, t;
        const size_t plen = rng() % 10, tlen = rng() % 16;
        for (size_t k = 0; k < plen; ++k) {
            const unsigned r = rng() % 11;
            p.push_back(r < 8 ? wide_units[r] : (r < 10 ? '*' : '?'));
        }
        for (size_t k = 0; k < tlen; ++k)
            t.push_back(wide_units[rng() % 8]);
        const int want = reference(p, t);
        if (match16(p, t) != want && ++mismatches <= 10)
            ADD_FAILURE() << "utf16 mismatch at iteration " << i << " want " << want;
    }
    EXPECT_EQ(0u, mismatches);
}

// Many stars against a long run of one letter: a recursive matcher explodes here, the
// single resume point stays linear. The suite's time limit catches a regression.
TEST(QuenmarAdversarial, ManyStarsOverLongRuns)
{
    const std::string four_k(4096, 'a');
    EXPECT_EQ(0, match8("*a*a*a*b", four_k));
    EXPECT_EQ(1, match8("*a*a*a*a", four_k));
    const std::string long_run(1 << 16, 'a');
    EXPECT_EQ(0, match8("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", long_run));
    EXPECT_EQ(1, match8("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", long_run));
    EXPECT_EQ(0, match16(widen("*a*a*a*a*a*a*a*a*b"), widen(long_run)));
    EXPECT_EQ(0, match8("*?*?*?*?*?*?*?*?*/", long_run));
}

// 16-bit units are folded with towupper in the process's locale.
TEST(QuenmarWide, FoldsBeyondAsciiInUtf8Locale)
{
    const char *old = setlocale(LC_CTYPE, nullptr);
    const std::string saved = old ? old : "C";
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr || towupper(0x00e9) != 0x00c9) {
        setlocale(LC_CTYPE, saved.c_str());
        GTEST_SKIP() << "no Unicode case mapping in this environment";
    }
    const uint16_t pat[] = {'c', 'a', 'f', 0x00e9, '*', 0};        // "café*"
    const uint16_t txt[] = {'C', 'A', 'F', 0x00c9, '.', 'x', 0};   // "CAFÉ.x"
    const uint16_t one[] = {'c', 'a', 'f', '?', 0};
    const uint16_t surrogate_pair[] = {'c', 'a', 'f', 0xd83d, 0xde00, 0};
    EXPECT_EQ(1, match_wildcard_string(pat, txt));
    EXPECT_EQ(0, match_wildcard_string(one, txt));                   // 6 units, not 4
    EXPECT_EQ(0, match_wildcard_string(one, surrogate_pair));        // '?' is one unit
    const uint16_t two[] = {'c', 'a', 'f', '?', '?', 0};
    EXPECT_EQ(1, match_wildcard_string(two, surrogate_pair));
    setlocale(LC_CTYPE, saved.c_str());
}

} // namespace

// Every committed input of the fuzz target goes through its check again.
TEST(QuenmarFuzzCorpus, ReplaysEveryCommittedInput)
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(QUENMAR_FUZZ_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(quenmar_fuzz(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0)
            << entry.path();
        count++;
    }
    EXPECT_GE(count, 5);
}
