/* The text toolkit: code points in the three modes, numbers, character classes, keywords
 * and groups (against the plain readings of text_reference.h), and the replay of the fuzz
 * corpus. Texts are placed at odd addresses on purpose: nothing may read a 16-bit unit
 * through a cast pointer. */
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "scanctrl_internal.h"
#include "scanctrl_test_util.h"
#include "text_reference.h"

namespace {

using textref::InMode;

/* A copy of the text at an odd address. */
struct Odd {
    // Tests the toolkit's character primitives: reading and writing code points in byte mode and
    // both 16-bit orders, conversion, number parsing, character classes, keywords and keyword
    // groups. Odd places every text one byte into its own buffer, so the calls get an address one
    // past the buffer's start. Utf16 builds unit sequences with the low byte first in mode 1 and
    // the high byte first in mode 2. Keywords and groups follow an init, use and fini order. The
    // sweep and the corpus replay send each input through FuzzTextToolkit, which compares the
    // group results against the reference reading.
    explicit Odd(const std::string &t) : buf(t.size() + 1, '\0')
    {
        // Writes the text after the pad byte; index 0 stays as padding, and data and size skip it.
        buf.replace(1, t.size(), t);
    }
    const char *data() const { return buf.data() + 1; }
    int size() const { return static_cast<int>(buf.size() - 1); }
    std::string buf;
};

std::string Utf16(const std::vector<uint16_t> &units, int mode)
{
    std::string out;
    for (uint16_t u : units) {
        // Mode 1 writes the low byte first and any other mode the high byte first, so 0x3042
        // becomes 42 30 in mode 1 and 30 42 in mode 2.
        char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += mode == 1 ? lo : hi;
        out += mode == 1 ? hi : lo;
    }
    return out;
}

TEST(TextToolkit, GetValueUtf8Table)
{
    // A broken, overlong, out-of-range or cut sequence consumes one byte and yields 0xDC00 plus
    // that byte: "\xC3\x28" gives DCC3. A three-byte surrogate form is accepted as a whole.
    struct Case {
        std::string bytes;
        uint32_t cp;
        int used;
    } cases[] = {
        {"", 0, 0},
        {"A", 'A', 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xC3\x28", 0xDCC3, 1},         /* broken 2-byte sequence */
        {"\xED\xA0\x80", 0xD800, 3},     /* surrogate in three bytes: accepted */
        {"\xF4\x90\x80\x80", 0xDCF4, 1}, /* above U+10FFFF */
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xF0\x8F\xBF\xBF", 0xDCF0, 1}, /* overlong 4-byte */
        {"\xE0\x9F\xBF", 0xDCE0, 1},     /* overlong 3-byte */
        {"\xE0\xA0\x80", 0x800, 3},
        {"\xC0\x80", 0xDCC0, 1},
        {"\xC1\xBF", 0xDCC1, 1},
        {"\x80", 0xDC80, 1},
        {"\xFF", 0xDCFF, 1},
        {"\xE2\x82", 0xDCE2, 1}, /* cut at the end of the text */
        {"\xF0\x9F\x98", 0xDCF0, 1},
    };
    for (const Case &c : cases) {
        Odd t(c.bytes);
        // Preset to a value no case expects, so the empty case shows that cp is written as 0.
        uint32_t cp = 12345;
        EXPECT_EQ(bt_get_value(t.data(), t.size(), &cp, 0), c.used) << testing::PrintToString(c.bytes);
        EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
    }
}

TEST(TextToolkit, GetValueUtf16BothOrders)
{
    // A high surrogate followed by a low one joins into one code point over 4 bytes: D83D DE00
    // gives 1F600. Any other surrogate is returned alone over 2 bytes.
    struct Case {
        std::vector<uint16_t> units;
        uint32_t cp;
        int used;
    } cases[] = {
        {{0x0041}, 0x41, 2},
        {{0xD83D, 0xDE00}, 0x1F600, 4},
        {{0xDBFF, 0xDFFF}, 0x10FFFF, 4},
        {{0xD800}, 0xD800, 2},         /* lone high surrogate at the end */
        {{0xD800, 0x0041}, 0xD800, 2}, /* high surrogate before a plain unit */
        {{0xDC00, 0xD800}, 0xDC00, 2}, /* low surrogate first */
        {{0x1234}, 0x1234, 2},
    };
    for (int mode = 1; mode <= 2; mode++) {
        for (const Case &c : cases) {
            Odd t(Utf16(c.units, mode));
            uint32_t cp = 0;
            EXPECT_EQ(bt_get_value(t.data(), t.size(), &cp, mode), c.used) << mode;
            EXPECT_EQ(cp, c.cp) << mode;
        }
        /* An odd trailing byte is no character. */
        Odd odd(std::string("\x41", 1));
        uint32_t cp = 7;
        // One byte is not a full unit: nothing is consumed and cp is cleared to 0.
        EXPECT_EQ(bt_get_value(odd.data(), 1, &cp, mode), 0);
        EXPECT_EQ(cp, 0u);
    }
    /* Mode 2 reads the first byte as the high one on every host. */
    Odd be(std::string("\x30\x42", 2));
    uint32_t cp = 0;
    EXPECT_EQ(bt_get_value(be.data(), 2, &cp, 2), 2);
    EXPECT_EQ(cp, 0x3042u);
    // The same two bytes read in mode 1 give the swapped value.
    EXPECT_EQ(bt_get_value(be.data(), 2, &cp, 1), 2);
    EXPECT_EQ(cp, 0x4230u);
}

TEST(TextToolkit, PutValueRoundTripsEveryMode)
{
    // The points sit on each UTF-8 length boundary and in the surrogate range, including DC80 to
    // DCFF, the values given to invalid bytes.
    const uint32_t points[] = {0, 0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDC80,
                               0xDCFF, 0xDFFF, 0xE000, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    for (int mode = 0; mode < 3; mode++) {
        for (uint32_t cp : points) {
            // Five bytes so that writing from index 1 still leaves 4 bytes of room.
            std::string buf(5, '\0');
            int n = bt_put_value(&buf[1], 4, cp, mode);
            ASSERT_GT(n, 0);
            uint32_t back = 0;
            EXPECT_EQ(bt_get_value(&buf[1], n, &back, mode), n) << mode << " " << cp;
            EXPECT_EQ(back, cp) << mode;
            /* One byte less room writes nothing. */
            EXPECT_EQ(bt_put_value(&buf[1], n - 1, cp, mode), 0);
        }
        /* Above the upper limit counts as U+10FFFF. */
        char out[4];
        int n = bt_put_value(out, 4, 0x7FFFFFFF, mode);
        uint32_t back = 0;
        // n is whatever length the clamped value took, and it is used for the read-back.
        EXPECT_EQ(bt_get_value(out, n, &back, mode), n);
        EXPECT_EQ(back, 0x10FFFFu);
    }
    /* Every invalid byte survives decoding and encoding: DC80 to DCFF in three bytes. */
    for (int b = 0x80; b <= 0xFF; b++) {
        char in = static_cast<char>(b);
        uint32_t cp = 0;
        if (bt_get_value(&in, 1, &cp, 0) != 1 || cp < 0xDC80)
            continue;
        EXPECT_EQ(cp, 0xDC00u + static_cast<uint32_t>(b));
        char out[3];
        // DC80 to DCFF is written in three bytes in mode 0, and reading those bytes returns the
        // same value, so a stray byte survives a decode and encode pass.
        ASSERT_EQ(bt_put_value(out, 3, cp, 0), 3);
        uint32_t back = 0;
        EXPECT_EQ(bt_get_value(out, 3, &back, 0), 3);
        EXPECT_EQ(back, cp);
    }
}

TEST(TextToolkit, ConvertTruncatesAndStopsWhenFull)
{
    std::string in = "a\xC3\xA9\xE2\x82\xAC"; /* a, e-acute, euro sign */
    char out[16];
    int room = sizeof(out);
    // All 6 bytes are consumed, producing three big-endian units.
    EXPECT_EQ(bt_convert(in.data(), static_cast<int>(in.size()), 0, out, &room, 2),
              static_cast<int>(in.size()));
    EXPECT_EQ(std::string(out, static_cast<size_t>(room)), Utf16({0x61, 0xE9, 0x20AC}, 2));
    room = sizeof(out);
    EXPECT_EQ(bt_convert(in.data(), static_cast<int>(in.size()), 0, out, &room, 0), 6);
    // Converting to mode 0 keeps only the low byte of each code point: U+E9 becomes E9 and U+20AC
    // becomes AC.
    EXPECT_EQ(std::string(out, static_cast<size_t>(room)), std::string("a\xE9\xAC"));
    room = 3; /* rounded down to one unit */
    // Room 3 rounds down to 2 bytes, one unit, so only the 1-byte 'a' is consumed.
    EXPECT_EQ(bt_convert(in.data(), static_cast<int>(in.size()), 0, out, &room, 1), 1);
    EXPECT_EQ(room, 2);
    std::string le = Utf16({0x41, 0x42}, 1) + "x"; /* odd length */
    room = sizeof(out);
    // The trailing lone byte is not a unit, so 4 of the 5 bytes are consumed and two characters
    // come out.
    EXPECT_EQ(bt_convert(le.data(), static_cast<int>(le.size()), 1, out, &room, 0), 4);
    EXPECT_EQ(std::string(out, static_cast<size_t>(room)), "AB");
}

TEST(TextToolkit, NumbersWrapWithoutOverflowCheck)
{
    const char *end = nullptr;
    EXPECT_EQ(bt_dec32("123x", 4, &end), 123u);
    // end points at the first character not read as a digit.
    EXPECT_STREQ(end, "x");
    // The length limit of 3 stops the parse although digits follow.
    EXPECT_EQ(bt_dec32("12345", 3, &end), 123u);
    EXPECT_STREQ(end, "45");
    // 4294967296 is 2^32: the 32-bit parser wraps to 0 while bt_dec keeps the value, and bt_dec in
    // turn wraps 2^64 to 0.
    EXPECT_EQ(bt_dec32("4294967296", 10, &end), 0u); /* wraps */
    EXPECT_EQ(bt_dec("4294967296", 10, &end), 4294967296ull);
    EXPECT_EQ(bt_dec("18446744073709551616", 20, &end), 0ull);
    EXPECT_EQ(bt_hex32("fFz", 3, &end), 0xFFu);
    EXPECT_STREQ(end, "z");
    EXPECT_EQ(bt_hex("123456789", 9, &end), 0x123456789ull);
    // Only 8 of the 9 characters are read, so the last zero is dropped.
    EXPECT_EQ(bt_hex("100000000", 8, &end), 0x10000000ull);
    EXPECT_EQ(bt_dec32("", 0, &end), 0u);
    for (int mode = 0; mode < 3; mode++) {
        std::string t = InMode("3c;", mode);
        uint64_t v = 0;
        // '3' and 'c' are hex digits and ';' stops the parse, so two characters are consumed.
        EXPECT_EQ(bt_decode_hex(t.data(), static_cast<int>(t.size()), &v, mode), 2 * (mode ? 2 : 1));
        EXPECT_EQ(v, 0x3Cu);
        v = 1;
        EXPECT_EQ(bt_decode_dec(t.data(), static_cast<int>(t.size()), &v, mode), mode ? 2 : 1);
        // v starts at 1 and '3' makes it 1 * 10 + 3 = 13, because the parser extends the value it
        // is given; 'c' then ends the decimal parse.
        EXPECT_EQ(v, 13u); /* continues the value */
    }
    /* In 16-bit modes the whole unit must be the digit. */
    std::string wide = Utf16({0x0131}, 1);
    uint64_t v = 0;
    // U+0131 has the low byte 0x31, '1', but the whole unit is compared, so no digit is read.
    EXPECT_EQ(bt_decode_dec(wide.data(), 2, &v, 1), 0);
}

TEST(TextToolkit, CharacterClassWalksInEveryMode)
{
    uint16_t table[256];
    bt_chars_init(table);
    // Space and tab are added under mask 1, the mask every walk below tests.
    bt_chars_add(table, " \t", 2, 1);
    // find and skip are offsets from the start, where the first member or non-member sits. rfind
    // and rskip are distances from the end: in "ab cd" the space at index 2 gives 5 - 2 = 3. When
    // nothing is found the distance is length + 1, as "abcd" gives 5 and the empty text 1.
    struct Case {
        std::string text;
        int find, skip, rfind, rskip; /* in characters; rfind/rskip as distances */
    } cases[] = {
        {"ab cd", 2, 0, 3, 1},
        {"  ab", 0, 2, 3, 1},
        {"ab  ", 2, 0, 1, 3},
        {"abcd", 4, 0, 5, 1},
        {"  \t ", 0, 4, 1, 5},
        {"", 0, 0, 1, 1},
    };
    for (int mode = 0; mode < 3; mode++) {
        int unit = mode ? 2 : 1;
        for (const Case &c : cases) {
            Odd t(InMode(c.text, mode));
            // Each expected count is scaled by the unit width of the mode.
            EXPECT_EQ(bt_chars_find(table, 1, t.data(), t.size(), mode), c.find * unit) << c.text;
            EXPECT_EQ(bt_chars_skip(table, 1, t.data(), t.size(), mode), c.skip * unit) << c.text;
            EXPECT_EQ(bt_chars_rfind(table, 1, t.data(), t.size(), mode), c.rfind * unit) << c.text;
            EXPECT_EQ(bt_chars_rskip(table, 1, t.data(), t.size(), mode), c.rskip * unit) << c.text;
        }
    }
    /* A unit with a non-zero high byte is outside every class. */
    std::string t = Utf16({0x0120}, 1);
    // U+0120 has the low byte 0x20, a space, but its high byte is not zero. So find runs to the
    // end (2), and rskip stops at the last unit, a distance of 2.
    EXPECT_EQ(bt_chars_find(table, 1, t.data(), 2, 1), 2);
    EXPECT_EQ(bt_chars_rskip(table, 1, t.data(), 2, 1), 2);
    t = Utf16({0x0020}, 2);
    EXPECT_EQ(bt_chars_find(table, 1, t.data(), 2, 2), 0);
    // The bytes 00 20 are a space in mode 2 but read as 0x2000 in mode 1.
    EXPECT_EQ(bt_chars_find(table, 1, t.data(), 2, 1), 2); /* read in the other order */
    // The second argument is the mode: in mode 2 the bytes 00 20 are a space, in mode 1 they are
    // not.
    EXPECT_TRUE(bt_is_space(t.data(), 2));
    EXPECT_FALSE(bt_is_space(t.data(), 1));
    EXPECT_TRUE(bt_is_space("\v", 0));
    // A vertical tab is a space for bt_is_space but not for bt_is_space_no_vt.
    EXPECT_FALSE(bt_is_space_no_vt("\v", 0));
    EXPECT_TRUE(bt_is_alnum("Z", 0));
    EXPECT_FALSE(bt_is_alnum("_", 0));
}

uint32_t ModeFlag(int mode)
{
    return mode == 1 ? BT_FLAG_LE16 : mode == 2 ? BT_FLAG_BE16 : 0;
}

TEST(TextToolkit, KeywordMatchAndSearch)
{
    for (int mode = 0; mode < 3; mode++) {
        bt_str str;
        // NOCASE lets upper and mixed case match. The mode flag builds the keyword in the encoding
        // of the texts it will be compared with.
        ASSERT_EQ(bt_str_init(&str, "<script", 7, BT_FLAG_NOCASE | ModeFlag(mode)), 0);
        // The return value is 0 for a match or a prefix that may still complete, and 1 for a
        // difference. matched is 1 only for a full match, so "<scr" and the empty text give 0 and
        // 0.
        struct Case {
            std::string text;
            int mismatch, matched;
        } cases[] = {
            {"<SCRIPT", 0, 1}, {"<ScRiPt src", 0, 1}, {"<scr", 0, 0}, {"<style", 1, 0},
            {"", 0, 0},        {"script", 1, 0},
        };
        for (const Case &c : cases) {
            Odd t(InMode(c.text, mode));
            int matched = -1;
            EXPECT_EQ(bt_str_match(&str, t.data(), t.size(), &matched), c.mismatch) << c.text;
            EXPECT_EQ(matched, c.matched) << mode << " " << c.text;
        }
        int matched = -1;
        Odd hay(InMode("x <b> <scRIPT> <sc", mode));
        int unit = mode ? 2 : 1;
        // The result is a byte offset: "<scRIPT>" starts at character 6, after "x <b> ".
        EXPECT_EQ(bt_str_search(&str, hay.data(), hay.size(), mode, &matched), 6 * unit);
        EXPECT_EQ(matched, 1);
        /* a possible match running into the end */
        Odd tail(InMode("x <b> <sc", mode));
        // A possible match running into the end returns its offset with matched 0 instead of the
        // text length.
        EXPECT_EQ(bt_str_search(&str, tail.data(), tail.size(), mode, &matched), 6 * unit);
        EXPECT_EQ(matched, 0);
        Odd none(InMode("nothing here", mode));
        // With no candidate the search returns the whole length.
        EXPECT_EQ(bt_str_search(&str, none.data(), none.size(), mode, &matched), none.size());
        EXPECT_EQ(matched, 0);
        bt_str_fini(&str);
        // fini clears data, so the keyword cannot be used by mistake afterwards.
        EXPECT_EQ(str.data, nullptr);
    }
    /* A keyword built for mode 1 does not match the same text in mode 2. */
    bt_str le;
    ASSERT_EQ(bt_str_init(&le, "ab", 2, BT_FLAG_LE16), 0);
    std::string be = InMode("ab", 2);
    int matched = -1;
    // The keyword holds mode-1 units, so the mode-2 bytes of the same letters differ from the
    // first unit on.
    EXPECT_EQ(bt_str_match(&le, be.data(), 4, &matched), 1);
    bt_str_fini(&le);
}

TEST(TextToolkit, KeywordBuildLimits)
{
    bt_str str;
    std::string long_text(255, 'a');
    EXPECT_EQ(bt_str_init(&str, long_text.data(), 255, 0), 0);
    // In byte mode the stored size equals the character count; 255 is the largest accepted and 256
    // returns -22.
    EXPECT_EQ(str.size, 255);
    bt_str_fini(&str);
    EXPECT_EQ(bt_str_init(&str, long_text.data(), 256, 0), -22);
    EXPECT_EQ(str.data, nullptr);
    EXPECT_EQ(bt_str_init(&str, long_text.data(), 127, BT_FLAG_LE16), 0);
    // In a 16-bit mode each character takes 2 bytes: 127 take 254, while 128 would take 256 and
    // are refused.
    EXPECT_EQ(str.size, 254);
    bt_str_fini(&str);
    EXPECT_EQ(bt_str_init(&str, long_text.data(), 128, BT_FLAG_BE16), -22);
    // An empty keyword is refused with -22.
    EXPECT_EQ(bt_str_init(&str, "", 0, 0), -22);
    EXPECT_EQ(bt_str_fini(nullptr), nullptr);
    int matched = -1;
    // str is left by the failed init above, so it holds no data and every match or search reports
    // no hit.
    EXPECT_EQ(bt_str_match(&str, "a", 1, &matched), 1); /* an empty keyword matches nothing */
    EXPECT_EQ(bt_str_search(&str, "a", 1, 0, &matched), 1);
}

bt_str Row(const char *text, uint16_t id)
{
    // The row points at the literal itself rather than a copy, with the literal's length as its
    // size and the given id.
    bt_str row = {nullptr, reinterpret_cast<unsigned char *>(const_cast<char *>(text)),
                  static_cast<uint8_t>(strlen(text)), 0, id};
    return row;
}

TEST(TextToolkit, GroupLongestMatchAndUndecided)
{
    const bt_str rows[] = {Row("&amp", 0), Row("&lt", 1),  Row("&lpar", 6),
                           Row("&#x", 20), Row("&#", 21), Row("&quot", 3)};
    for (int mode = 0; mode < 3; mode++) {
        bt_gstrs g;
        ASSERT_EQ(bt_gstrs_init(&g, rows, 6, ModeFlag(mode)), 0);
        // Every row starts with '&': 1 byte in mode 0 and 2 bytes (26 00) in mode 1. In mode 2 the
        // next unit of every row also opens with 00, which adds a third byte.
        EXPECT_EQ(g.prefix_len, static_cast<uint32_t>(mode + 1)); /* mode 2: 00 26 00 */
        struct Case {
            std::string text;
            // Result 1 means no row can match, and 0 with an item is a match. 0 without an item
            // means the text is still undecided, as "&lp" is even when final. The longest row
            // wins, so "&#x3c;" picks id 20 over 21, and "&#" alone picks 21 only when final.
            int final, result, id; /* id -1: no item */
        } cases[] = {
            {"&#x3c;", 0, 0, 20}, {"&#60;", 0, 0, 21}, {"&lp", 0, 0, -1}, {"&lp", 1, 0, -1},
            {"&lt;", 0, 0, 1},    {"&l", 0, 0, -1},   {"&l", 1, 0, -1},  {"&lx", 0, 1, -1},
            {"&zz", 0, 1, -1},    {"x", 0, 0, -1},    {"amp", 0, 1, -1}, {"&#", 0, 0, -1},
            {"&#", 1, 0, 21},
        };
        for (const Case &c : cases) {
            Odd t(InMode(c.text, mode));
            const bt_str *item = nullptr;
            EXPECT_EQ(bt_gstrs_match(&g, t.data(), t.size(), c.final, &item), c.result)
                << mode << " " << c.text;
            EXPECT_EQ(item ? item->id : -1, c.id) << mode << " " << c.text << " " << c.final;
        }
        bt_gstrs_fini(&g);
    }
    bt_gstrs g;
    // A group with no rows is refused with -22.
    EXPECT_EQ(bt_gstrs_init(&g, rows, 0, 0), -22);
    const bt_str *item = nullptr;
    // g was left by the failed init, so it finds nothing and returns 1.
    EXPECT_EQ(bt_gstrs_match(&g, "&amp", 4, 1, &item), 1); /* an empty group finds nothing */
    std::vector<bt_str> many(256, Row("a", 0));
    // 256 rows exceed the limit and are refused with -22.
    EXPECT_EQ(bt_gstrs_init(&g, many.data(), 256, 0), -22);
    bt_str bad[] = {Row("ok", 1), Row("", 2)};
    // A row with an empty text fails the whole init with -1 and leaves items null, so the match
    // below returns 1.
    EXPECT_EQ(bt_gstrs_init(&g, bad, 2, 0), -1);
    EXPECT_EQ(g.items, nullptr);
    EXPECT_EQ(bt_gstrs_match(&g, "ok", 2, 1, &item), 1);
}

TEST(TextToolkit, GroupFlagsFirstWinsAndShortUndecided)
{
    const bt_str rows[] = {Row("ab", 1), Row("abc", 2)};
    bt_gstrs g;
    ASSERT_EQ(bt_gstrs_init(&g, rows, 2, BT_FLAG_FIRST_WINS), 0);
    const bt_str *item = nullptr;
    EXPECT_EQ(bt_gstrs_match(&g, "abcd", 4, 0, &item), 0);
    // With FIRST_WINS the first listed row that matches is taken, so "ab" wins over the longer
    // "abc".
    EXPECT_EQ(item->id, 1);
    bt_gstrs_fini(&g);
    ASSERT_EQ(bt_gstrs_init(&g, rows, 2, BT_FLAG_SHORT_UNDECIDED), 0);
    // "xy" shares no start with either row, so the result is 1 even under SHORT_UNDECIDED.
    EXPECT_EQ(bt_gstrs_match(&g, "xy", 2, 0, &item), 1);
    EXPECT_EQ(bt_gstrs_match(&g, "abx", 3, 0, &item), 0); /* abc not compared */
    bt_gstrs_fini(&g);
}

/* Groups swept over text lengths and alignments against the plain reading, case ignored
 * or not, in all three modes, including letters whose 16-bit low byte is an upper-case
 * letter (U+0141) beside the letter itself. */
TEST(TextToolkit, GroupSweepAgainstReference)
{
    // The texts mix case and include U+0141 as UTF-8, whose low byte in a 16-bit mode is an
    // upper-case letter.
    const char *words[] = {"<script", "<scr", "<svg", "on", "onload", "\xC5\x81z", "Az", "a"};
    const std::string texts[] = {"<SCRIPT>", "<scrip", "<Svg/onLoad=", "ONLOAD", "\xC5\x81z",
                                 "az", "AZ", "A", "<s", "xyz", "<scr<script"};
    for (int mode = 0; mode < 3; mode++) {
        for (int nocase = 0; nocase < 2; nocase++) {
            std::vector<uint8_t> input;
            // Byte 0 of the target's input holds the mode in its low two bits, 4 for case ignored
            // and, further down, 8 for a final piece.
            input.push_back(static_cast<uint8_t>(mode | (nocase ? 4 : 0)));
            input.push_back(7); /* eight keywords */
            for (const char *w : words) {
                // Each keyword is stored as its length minus one followed by its bytes, so "a" is
                // stored as 0 then 'a'.
                input.push_back(static_cast<uint8_t>(strlen(w) - 1));
                input.insert(input.end(), w, w + strlen(w));
            }
            for (const std::string &t : texts) {
                for (int final = 0; final < 2; final++) {
                    std::vector<uint8_t> case_input = input;
                    case_input[0] = static_cast<uint8_t>(case_input[0] | (final ? 8 : 0));
                    std::string wide = t;
                    if (mode) {
                        /* UTF-8 text as 16-bit units, truncated like the keywords */
                        char out[64];
                        int room = sizeof(out);
                        // 16-bit texts pass through bt_convert, which keeps only the low 16 bits
                        // of each code point.
                        bt_convert(t.data(), static_cast<int>(t.size()), 0, out, &room, mode);
                        wide.assign(out, static_cast<size_t>(room));
                    }
                    // Every prefix is tried, from empty to whole, including cuts through the
                    // middle of a 16-bit unit.
                    for (size_t cut = 0; cut <= wide.size(); cut++) {
                        std::vector<uint8_t> one = case_input;
                        one.insert(one.end(), wide.begin(), wide.begin() + static_cast<long>(cut));
                        FuzzTextToolkit(one.data(), one.size()); /* aborts on a difference */
                    }
                }
            }
        }
    }
}

TEST(TextToolkit, ReplaysFuzzCorpus)
{
    int count = 0;
    // Every file in the corpus directory is fed to the same target as the sweep.
    for (const auto &entry : std::filesystem::directory_iterator(SCANCTRL_TEXT_CORPUS_DIR)) {
        std::string data = ReadFile(entry.path().string());
        FuzzTextToolkit(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        count++;
    }
    // A missing or emptied corpus fails here instead of passing with nothing replayed.
    EXPECT_GE(count, 6);
}

}  // namespace
