/* The streaming decoders and encoders of the text toolkit: the edge cases of each as a
 * table run in all three modes (inputs written in the mode, outputs compared in the
 * decoder's output encoding), and round trips. */
#include <gtest/gtest.h>

#include <string>

#include "scanctrl_internal.h"
#include "text_reference.h"

namespace {

using textref::InMode;

// Drives the text toolkit's streaming decoders and encoders through tables of edge cases. Each
// table runs in byte mode 0 and the two 16-bit modes: the input is rewritten with InMode, and the
// expected consumed count is doubled in the 16-bit modes. Decode and Utf7 share one calling
// pattern. The input is copied one byte into a padded string, the output is written one byte into
// a larger buffer, and one int carries the capacity in and the produced length out. SetUp calls
// bt_decode_init before every test, and the round trips feed each encoder's output back through
// the matching decoder.
struct Out {
    int used;
    std::string text;
};

// Makes one decoder call with room bytes of output capacity and returns the count of input bytes
// consumed together with the produced bytes. The produced text is cut to the length the decoder
// reported back through produced.
Out Decode(int (*dec)(const void *, int, void *, int *, int, uint32_t), const std::string &in,
        int mode, uint32_t flags, int room = 256)
{
    // One byte more than room, because writing starts at index 1 so the output, like the input,
    // begins one byte past its buffer's start.
    std::string buf(static_cast<size_t>(room) + 1, '\0');
    // Goes in as the capacity and comes back as the count of bytes written, which the substr below
    // relies on.
    int produced = room;
    /* odd address on purpose */
    std::string src = " " + in;
    // The length passed is that of in, not src, so the pad byte at index 0 is never part of the
    // input.
    int used = dec(src.data() + 1, static_cast<int>(in.size()), &buf[1], &produced, mode, flags);
    return {used, buf.substr(1, static_cast<size_t>(produced))};
}

class TextDecode : public testing::Test {
protected:
    void SetUp() override { bt_decode_init(); }
};

TEST_F(TextDecode, UrlDecodeTable)
{
    // Flags bit 1 marks the final piece. "%4" without it consumes nothing, keeping the partial
    // escape for the next call. "ab%" stops at 2 before the dangling percent, and the invalid
    // escape in "x%zz1" is copied unchanged.
    struct Case {
        std::string in;
        uint32_t flags;
        int used; /* characters */
        std::string out;
    } cases[] = {
        {"a%41b", 0, 5, "aAb"},   {"%4", 0, 0, ""},       {"%", 1, 0, ""},
        {"x%zz1", 0, 5, "x%zz1"}, {"%2f%2F", 0, 6, "//"}, {"ab%", 0, 2, "ab"},
    };
    for (int mode = 0; mode < 3; mode++) {
        for (const Case &c : cases) {
            Out o = Decode(bt_url_decode, InMode(c.in, mode), mode, c.flags);
            // Counts in the table are in characters: "a%41b" consumes 5 characters, so 5 bytes in
            // mode 0 and 10 in either 16-bit mode.
            EXPECT_EQ(o.used, c.used * (mode ? 2 : 1)) << mode << " " << c.in;
            // The expected text is not converted with InMode, because this decoder writes UTF-8
            // whatever the input mode.
            EXPECT_EQ(o.text, c.out) << mode << " " << c.in;
        }
    }
    /* Output is UTF-8; an invalid byte becomes the 3-byte form of DC80 to DCFF. */
    Out o = Decode(bt_url_decode, "\xFF", 0, 1);
    // 0xFF maps to 0xDC00 + 0xFF = DCFF, and these three bytes are the UTF-8 form of DCFF.
    EXPECT_EQ(o.text, "\xED\xB3\xBF");
    /* A sequence cut by the end of a piece waits for the next one unless final. */
    o = Decode(bt_url_decode, "a\xE2\x82", 0, 0);
    // Only the 'a' is consumed; the two bytes of the unfinished sequence are left for the next
    // piece.
    EXPECT_EQ(o.used, 1);
    o = Decode(bt_url_decode, "a\xE2\x82", 0, 1);
    // With the final flag the cut bytes are consumed as well, so all 3 bytes count.
    EXPECT_EQ(o.used, 3);
    // In mode 1 these two bytes form the unit D83D, a high surrogate with no partner after it.
    std::string hs("\x3D\xD8", 2);
    // Not final: the surrogate waits for its partner, so nothing is consumed.
    EXPECT_EQ(Decode(bt_url_decode, hs, 1, 0).used, 0);
    // Final: the lone surrogate is consumed anyway.
    EXPECT_EQ(Decode(bt_url_decode, hs, 1, 1).used, 2);
    /* No room: nothing used. */
    EXPECT_EQ(Decode(bt_url_decode, "\xC3\xA9", 0, 1, 1).used, 0);
}

TEST_F(TextDecode, Base64DecodeTable)
{
    // "QU" consumes nothing unless final, and even then yields no output. "QUJDQU" without the
    // final flag stops after the complete group, at 4. "QUI=QUJD" shows that decoding continues
    // after a padded group. "QUJD%5" holds back the partial escape unless final.
    struct Case {
        std::string in;
        uint32_t flags;
        int used; /* characters; -1: all */
        std::string out;
    } cases[] = {
        {"QUJD", 0, -1, "ABC"},        {"QU", 0, 0, ""},          {"QU", 1, -1, ""},
        {"QU=D", 0, -1, ""},           {"QUI=QUJD", 0, -1, "ABABC"}, {"QQ==", 0, -1, "A"},
        {"QU JD\n", 0, -1, "ABC"},     {"QU JD", 4, -1, ""},      {"=QUJD", 0, -1, ""},
        {"QUJD!QUJD", 0, -1, "ABC"},   {"QUJDQU", 0, 4, "ABC"},   {"%51UJD", 0, -1, "ABC"},
        {"%51UJD", 2, -1, ""},         {"QUJD%5", 0, 4, "ABC"},   {"QUJD%5", 1, -1, "ABC"},
        {"QUJD%20", 0, -1, "ABC"},
    };
    for (int mode = 0; mode < 3; mode++) {
        for (const Case &c : cases) {
            std::string in = InMode(c.in, mode);
            Out o = Decode(bt_base64_decode, in, mode, c.flags);
            // -1 stands for every byte of the converted input, so "QUJD" counts 4 bytes in mode 0
            // and 8 in mode 2. Other counts are characters times the unit width.
            int used = c.used < 0 ? static_cast<int>(in.size()) : c.used * (mode ? 2 : 1);
            EXPECT_EQ(o.used, used) << mode << " " << c.in;
            EXPECT_EQ(o.text, c.out) << mode << " " << c.in;
        }
    }
    /* Room for less than a group: stop before it. */
    Out o = Decode(bt_base64_decode, "QUJDQUJD", 0, 1, 5);
    // Room 5 holds the 3 bytes of one group but not 6, so the second four-character group stays
    // unconsumed.
    EXPECT_EQ(o.used, 4);
    EXPECT_EQ(o.text, "ABC");
}

TEST_F(TextDecode, HtmlDecodeTable)
{
    // "&lt" and "&lp" consume nothing unless final, because a longer name could still follow. When
    // final, "&lp" is copied as it stands while "&lt" decodes, and "&#;" decodes to a NUL
    // character. A hex reference may open with "&#X" as well as "&#x".
    struct Case {
        std::string in;
        uint32_t flags;
        int used; /* characters */
        std::string out;
    } cases[] = {
        {"&#60;x", 0, 6, "<x"},       {"a&#60", 0, 1, "a"},       {"a&#60", 1, 5, "a<"},
        {"&lt", 1, 3, "<"},           {"&lt", 0, 0, ""},          {"&lt;b", 0, 5, "<b"},
        {"&foo;", 1, 5, "&foo;"},     {"&lp", 0, 0, ""},          {"&lp", 1, 3, "&lp"},
        {"&#x3c;&#x", 0, 6, "<"},     {"&AMP;&amp", 1, 9, "&&"},  {"a\tb&NewLine;c", 2, 13, "abc"},
        {"&#;", 1, 3, std::string(1, '\0')}, {"&", 0, 0, ""},     {"&", 1, 1, "&"},
        {"&midast;&ast;", 1, 13, "**"},
        /* UpperCaseHexReferenceIsDecoded: "&#X" opens a hexadecimal reference like "&#x". */
        {"&#X6A;", 0, 6, "j"},        {"&#X3C&#x3e;", 0, 11, "<>"}, {"a&#X6a", 0, 1, "a"},
        {"&#X6a", 1, 5, "j"},
    };
    for (int mode = 0; mode < 3; mode++) {
        for (const Case &c : cases) {
            Out o = Decode(bt_html_decode, InMode(c.in, mode), mode, c.flags);
            EXPECT_EQ(o.used, c.used * (mode ? 2 : 1)) << mode << " " << c.in;
            // This decoder writes in the input's mode, so the expected text is converted with
            // InMode too, unlike in the URL table.
            EXPECT_EQ(o.text, InMode(c.out, mode)) << mode << " " << c.in;
        }
    }
    // 1114112 is 0x110000, one past U+10FFFF; the output is the UTF-8 form of U+10FFFF.
    EXPECT_EQ(Decode(bt_html_decode, "&#1114112;", 0, 1).text, "\xF4\x8F\xBF\xBF");
    std::string be = InMode("&#x1F600;", 2);
    // In mode 2 a code point above FFFF is written as a surrogate pair, high unit first: 1F600
    // becomes D83D DE00.
    EXPECT_EQ(Decode(bt_html_decode, be, 2, 1).text, std::string("\xD8\x3D\xDE\x00", 4));
    for (int mode = 0; mode < 3; mode++) {
        struct {
            const char *text;
            int type;
        } types[] = {{"&#x3c;", 20}, {"&#X3C;", 20}, {"&#60", 21}, {"&lt;", 1}, {"&lpar", 6}, {"&lp", -1},
                     {"x", -1},      {"&quest", 9}};
        for (const auto &t : types) {
            std::string in = InMode(t.text, mode);
            EXPECT_EQ(bt_html_decode_get_type(in.data(), static_cast<int>(in.size()), mode), t.type)
                << mode << " " << t.text;
        }
    }
}

// Same pattern as Decode, but the last argument is a state word read and updated across calls in
// place of flags.
Out Utf7(const std::string &in, int mode, uint32_t *state, int room = 256)
{
    std::string buf(static_cast<size_t>(room) + 1, '\0');
    int produced = room;
    std::string src = " " + in;
    int used = bt_utf7_decode(src.data() + 1, static_cast<int>(in.size()), &buf[1], &produced,
                              mode, state);
    return {used, buf.substr(1, static_cast<size_t>(produced))};
}

TEST_F(TextDecode, Utf7DecodeTable)
{
    // In these cases bit 0 of state marks the final piece and bit 1 an open run. So 2 means inside
    // a run, 3 a final piece inside a run, and 1 a final piece outside. "x+AGE" ends with state 2
    // because its three symbols are held back.
    struct Case {
        std::string in;
        uint32_t state;
        int used; /* characters */
        std::string out;
        uint32_t state_after;
    } cases[] = {
        {"+AGEAYgBj-", 0, 10, "abc", 0},
        {"x+AGE", 0, 2, "x", 2},     /* three symbols wait for more */
        {"AGE", 2, 0, "", 2},        /* continued run, still short */
        {"AGE", 3, 3, "a", 1},       /* final: the available bits */
        {"+-", 0, 2, "+", 0},        {"a+", 0, 1, "a", 0},       {"a+", 1, 2, "a+", 1},
        {"+!x", 0, 1, "", 0},        /* a dropped plus ends the call */
        {"+AGE.x", 0, 6, "a.x", 0},  /* ended by another character, copied as it is */
        {"+-x", 0, 3, "+x", 0},
    };
    for (int mode = 0; mode < 3; mode++) {
        for (const Case &c : cases) {
            uint32_t state = c.state;
            Out o = Utf7(InMode(c.in, mode), mode, &state);
            EXPECT_EQ(o.used, c.used * (mode ? 2 : 1)) << mode << " " << c.in;
            EXPECT_EQ(o.text, InMode(c.out, mode)) << mode << " " << c.in;
            // State is compared too, since a run cut at the end must resume correctly on the next
            // call.
            EXPECT_EQ(state, c.state_after) << mode << " " << c.in;
        }
    }
    /* A run whose group does not fit stays unconsumed. */
    uint32_t state = 0;
    Out o = Utf7("+AGEAYgBj-", 0, &state, 2);
    // Only the opening plus is consumed and nothing is written; the state of 2 records the open
    // run, so a later call can go on from "AGEA".
    EXPECT_EQ(o.used, 1);
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(state, 2u);
}

TEST_F(TextDecode, Utf7EncodeRoundTrip)
{
    char out[256];
    int room = sizeof(out);
    std::string in = "Hi Mom -+!";
    EXPECT_EQ(bt_utf7_encode(in.data(), static_cast<int>(in.size()), out, &room, 0, 0),
              static_cast<int>(in.size()));
    // With flags 0 each space becomes the run "+ACA-" and a '+' becomes "+-", while '-' and '!'
    // are written unchanged.
    EXPECT_EQ(std::string(out, static_cast<size_t>(room)), "Hi+ACA-Mom+ACA--+-!");
    const std::string texts[] = {"Hi Mom -+!", "a\xE2\x98\xBA-b", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E x",
                                 "++--", "<a href=\"x\">"};
    for (int mode = 0; mode < 3; mode++) {
        // Every combination of the flag bits 0x10 and 0x20 must still decode back to the input.
        for (uint32_t flags : {0u, 0x10u, 0x20u, 0x30u}) {
            for (const std::string &utf8 : texts) {
                std::string t = utf8;
                if (mode) {
                    char wide[128];
                    int w = sizeof(wide);
                    // The UTF-8 sample is converted into the mode's 16-bit form, so the encoder
                    // sees its input in its own mode.
                    bt_convert(utf8.data(), static_cast<int>(utf8.size()), 0, wide, &w, mode);
                    t.assign(wide, static_cast<size_t>(w));
                }
                char enc[512];
                int r = sizeof(enc);
                ASSERT_EQ(bt_utf7_encode(t.data(), static_cast<int>(t.size()), enc, &r, mode, flags),
                          static_cast<int>(t.size()));
                // State 1 starts the decode as a final piece outside any run, so a run still open
                // at the end of enc is flushed.
                uint32_t state = 1;
                Out o = Utf7(std::string(enc, static_cast<size_t>(r)), mode, &state, 512);
                EXPECT_EQ(o.text, t) << mode << " " << flags << " " << utf8;
            }
        }
    }
    /* No room for the run: nothing used. */
    room = 3;
    // Room 3 cannot hold "+ACA-", so nothing is consumed and room comes back as 0.
    EXPECT_EQ(bt_utf7_encode(" ", 1, out, &room, 0, 0), 0);
    EXPECT_EQ(room, 0);
}

TEST_F(TextDecode, EncodersRoundTrip)
{
    unsigned char group[8];
    // base64_encode encodes one group: the single byte 'A' gives "QQ==" and the call returns the
    // count of input bytes.
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char *>("A"), 1, group, 0), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(group), 4), "QQ==");
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char *>("AB"), 2, group, 1), 2);
    // With the last argument set, the group is written as mode-1 16-bit units: 8 bytes for four
    // characters.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(group), 8), InMode("QUI=", 1));
    EXPECT_EQ(base64_encode(nullptr, 0, group, 0), 0);
    // Empty input returns 0 and still writes four zero bytes over the group.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(group), 4), std::string(4, '\0'));

    std::string bytes;
    for (int i = 0; i < 256; i++)
        bytes += static_cast<char>(i);
    // wide selects byte output or mode-1 output. Lengths 0 through 9 cover every remainder of a
    // 3-byte group.
    for (int wide = 0; wide < 2; wide++) {
        for (size_t n = 0; n < 10; n++) {
            std::string in = bytes.substr(100, n);
            char enc[64];
            int room = sizeof(enc);
            EXPECT_EQ(bt_base64_encode(in.data(), static_cast<int>(n), enc, &room, wide),
                      static_cast<int>(n));
            // Decoded as final, so a last group padded with '=' is accepted.
            Out o = Decode(bt_base64_decode, std::string(enc, static_cast<size_t>(room)), wide, 1);
            EXPECT_EQ(o.text, in) << n;
        }
        /* Room for one group only. */
        char enc[8];
        int room = wide ? 8 : 4;
        // Four characters (eight bytes when wide) hold exactly one group, so only 3 of the 9 input
        // bytes are consumed.
        EXPECT_EQ(bt_base64_encode(bytes.data(), 9, enc, &room, wide), 3);
    }
    for (int mode = 0; mode < 3; mode++) {
        std::string in = InMode("a<b & \"c\"\t\xC3", mode);
        for (uint32_t flags : {0u, 4u, 8u}) {
            char enc[512];
            int room = sizeof(enc);
            int used = bt_html_encode(in.data(), static_cast<int>(in.size()), enc, &room, mode, flags);
            // Every encoder call must consume the whole input, in every mode and with every flag
            // value.
            EXPECT_EQ(used, static_cast<int>(in.size()));
            Out o = Decode(bt_html_decode, std::string(enc, static_cast<size_t>(room)), mode, 1, 512);
            // For mode 0 with flags 4 or 8 the decoded text is not compared; only the consumed
            // count above is checked.
            if (mode != 0 || flags == 0) {
                EXPECT_EQ(o.text, in) << mode << " " << flags;
            }
        }
    }
    std::string in = "<";
    char enc[4];
    int room = 3; /* "&lt;" does not fit: nothing */
    // A reference is written whole or not at all: nothing is consumed and room comes back as 0.
    EXPECT_EQ(bt_html_encode(in.data(), 1, enc, &room, 0, 0), 0);
    EXPECT_EQ(room, 0);
}

}  // namespace
