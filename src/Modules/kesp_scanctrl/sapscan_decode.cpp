/* Streaming decoders and encoders of the text toolkit: percent escapes, base64 and
 * character references, with the tables they share (built once by bt_decode_init).
 *
 * A decoder never fails: it stops where its input or its output room ends, or where the
 * text stops being what it decodes, and reports the input it consumed and the output it
 * produced; the caller offers the rest again with more text. Nothing here allocates
 * outside the tables or reads outside [in, in + length). */
#include <stdio.h>
#include <string.h>

#include "sapscan_scan.h"
#include "scanctrl_internal.h"

namespace {

// The base64 alphabet in order of value, 'A' for 0 to '/' for 63; g_base64_value is built from it,
// and both encoders index it.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Set by bt_decode_init and cleared by bt_decode_fini; the decoders call bt_decode_init themselves
// while it is false.
bool g_built;
// For example 'A' holds 1 and '/' holds 64.
uint8_t g_base64_value[256]; /* value + 1 of each base64 symbol, else 0 */
// Indexed by mode and built with no flag, BT_FLAG_LE16 and BT_FLAG_BE16 in that order, so
// g_refs[1] reads little-endian and g_refs[2] big-endian text.
bt_gstrs g_refs[3];          /* the named references and openers, per mode */

// One row of the reference table: an opener's text including its '&', and the id bt_html_decode
// acts on.
struct NamedRef {
    const char *name;
    uint16_t id;
};

// Ids 0 to 19 index kRefChar; 20 opens a hexadecimal and 21 a decimal numeric reference, whose
// digits sapscan_reference_number reads. Upper- and lower-case spellings share an id, as do "&ast"
// and "&midast".
const NamedRef kNamedRefs[] = {
    {"&amp", 0},   {"&AMP", 0},    {"&lt", 1},    {"&LT", 1},      {"&gt", 2},
    {"&GT", 2},    {"&quot", 3},   {"&QUOT", 3},  {"&apos", 4},    {"&equals", 5},
    {"&lpar", 6},  {"&rpar", 7},   {"&excl", 8},  {"&quest", 9},   {"&percnt", 10},
    {"&Tab", 11},  {"&NewLine", 12}, {"&colon", 13}, {"&sol", 14}, {"&semi", 15},
    {"&comma", 16}, {"&plus", 17}, {"&ast", 18},  {"&midast", 18}, {"&num", 19},
    {"&#x", 20},   {"&#X", 20},   {"&#", 21},
};
/* Markup reads "&#X" as "&#x": both open a hexadecimal reference, so a keyword such as
 * "javascript:" written with either cannot slip past the attribute and URI checks. */

/* The characters of references 0 to 19. */
const char kRefChar[20] = {'&', '<', '>', '"', '\'', '=', '(', ')', '!', '?',
                           '%', '\t', '\n', ':', '/', ';', ',', '+', '*', '#'};

// Bytes per character unit: 1 in mode 0, 2 in both 16-bit modes.
inline int UnitOf(int mode)
{
    return mode == 0 ? 1 : 2;
}

// Cuts a length to whole units: a negative length becomes 0, and in a 16-bit mode an odd length
// loses its last byte, so 7 becomes 6.
inline int Whole(int length, int mode)
{
    if (length <= 0)
        return 0;
    return mode == 0 ? length : length & ~1;
}

/* The character at p as one unit (mode 0: the byte). */
inline uint32_t CharAt(const unsigned char *p, int mode)
{
    if (mode == 0)
        return p[0];
    // Any nonzero mode other than BT_MODE_BE16 reads the pair little-endian.
    return mode == BT_MODE_BE16 ? (static_cast<uint32_t>(p[0]) << 8 | p[1])
                                : (static_cast<uint32_t>(p[1]) << 8 | p[0]);
}

// Value of one hex digit of either case, or -1 so that the caller can reject a non-digit.
inline int HexValue(uint32_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

/* A percent escape at p (the "%" included) with left bytes of input: the byte it gives,
 * -1 when it is no escape, -2 when the input ends before it can tell. */
int PercentEscape(const unsigned char *p, int left, int mode)
{
    // Example: "%4a" gives 0x4A, "%4g" gives -1, and "%4" at the end of the input gives -2.
    int unit = UnitOf(mode);
    if (left < 3 * unit)
        return -2;
    int hi = HexValue(CharAt(p + unit, mode));
    int lo = HexValue(CharAt(p + 2 * unit, mode));
    if (hi < 0 || lo < 0)
        return -1;
    return hi << 4 | lo;
}

/* True when the character at p is cut by the end of the text: the start of a UTF-8
 * sequence that more bytes could still complete, or a high surrogate as the last unit. */
bool CutAtEnd(const unsigned char *p, int left, int mode)
{
    // In 16-bit text only the last unit can be cut: a high surrogate, 0xD800 to 0xDBFF, still
    // waiting for its low half.
    if (mode != 0)
        return left == 2 && CharAt(p, mode) >= 0xD800 && CharAt(p, mode) <= 0xDBFF;
    unsigned char b = p[0];
    // Length a UTF-8 lead byte announces: C2-DF two bytes, E0-EF three, F0-F4 four; any other byte
    // is taken as complete.
    int need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
    if (left >= need)
        return false;
    // A byte that is not a continuation shows the sequence is already broken, so waiting would not
    // help.
    for (int i = 1; i < left; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return false;
    }
    // A second byte that no valid sequence allows after E0, F0 or F4 also ends the wait: E2 82 at
    // the end waits, E0 82 does not.
    if (left >= 2 && ((b == 0xE0 && p[1] < 0xA0) || (b == 0xF0 && p[1] < 0x90) ||
                      (b == 0xF4 && p[1] > 0x8F)))
        return false;
    return true;
}

inline bool IsBase64Space(uint32_t c)
{
    // Space plus 0x09 to 0x0D: tab, line feed, vertical tab, form feed and carriage return.
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

/* Writes one output character of an encoder in the mode: 0 without room. */
inline int PutChar(unsigned char *q, int room, uint32_t c, int mode)
{
    // Returns the byte count bt_put_value writes; bt_html_encode passes a room of one unit for
    // each character.
    return bt_put_value(q, room, c, mode);
}

}  // namespace

extern "C" {

// Builds the tables once until bt_decode_fini: g_base64_value and the reference group of each mode
// from kNamedRefs; a later call returns at once, and every call returns 0.
int bt_decode_init(void)
{
    if (g_built)
        return 0;
    memset(g_base64_value, 0, sizeof(g_base64_value));
    for (int i = 0; i < 64; i++)
        g_base64_value[static_cast<unsigned char>(kBase64[i])] = static_cast<uint8_t>(i + 1);
    const int count = static_cast<int>(sizeof(kNamedRefs) / sizeof(kNamedRefs[0]));
    // Rows point at the static names of kNamedRefs; each name is short enough for the uint8_t
    // size.
    bt_str rows[sizeof(kNamedRefs) / sizeof(kNamedRefs[0])];
    for (int i = 0; i < count; i++) {
        rows[i].case_mask = nullptr;
        rows[i].data = reinterpret_cast<unsigned char *>(const_cast<char *>(kNamedRefs[i].name));
        rows[i].size = static_cast<uint8_t>(strlen(kNamedRefs[i].name));
        rows[i].last = 0;
        rows[i].id = kNamedRefs[i].id;
    }
    const uint32_t mode_flags[3] = {0, BT_FLAG_LE16, BT_FLAG_BE16};
    for (int m = 0; m < 3; m++) {
        /* A failed build leaves an empty group, which matches nothing: "&" then stays. */
        bt_gstrs_init(&g_refs[m], rows, count, mode_flags[m]);
    }
    g_built = true;
    return 0;
}

// Frees the three reference groups and clears g_built, so the next bt_decode_init or decoder call
// builds them again.
void bt_decode_fini(void)
{
    if (!g_built)
        return;
    for (bt_gstrs &g : g_refs)
        bt_gstrs_fini(&g);
    g_built = false;
}

// Decodes percent escapes of text in the mode into 8-bit output, each character written with mode
// 0. Returns the input bytes consumed and sets *out_length to the bytes written; with a null
// buffer nothing is consumed.
int bt_url_decode(const void *in, int length, void *out, int *out_length, int mode,
                  uint32_t flags)
{
    const unsigned char *p = static_cast<const unsigned char *>(in);
    unsigned char *q = static_cast<unsigned char *>(out);
    int room = out_length != nullptr ? Whole(*out_length, mode) : 0;
    length = Whole(length, mode);
    int used = 0;
    int produced = 0;
    if (p == nullptr || q == nullptr)
        length = 0;
    while (used < length && produced < room) {
        uint32_t cp;
        int n = bt_get_value(p + used, length - used, &cp, mode);
        if (n <= 0)
            break;
        // A valid escape gives one byte, so "a%41" gives "aA" from 4 input bytes; a '%' without
        // two hex digits is copied as itself; -2 stops so that the escape is read whole on the
        // next call.
        if (cp == '%') {
            int b = PercentEscape(p + used, length - used, mode);
            if (b == -2)
                break;
            if (b >= 0) {
                q[produced++] = static_cast<unsigned char>(b);
                used += 3 * UnitOf(mode);
                continue;
            }
        }
        /* A character cut by the end of a piece waits for the next one, unless final. */
        if (!(flags & 0x1) && CutAtEnd(p + used, length - used, mode))
            break;
        // A w of 0 means the output is full; used stays before the character, so it is read again
        // on the next call.
        int w = bt_put_value(q + produced, room - produced, cp, 0);
        if (w == 0)
            break;
        produced += w;
        used += n;
    }
    if (out_length != nullptr)
        *out_length = produced;
    return used;
}

// Decodes base64 text in the mode, in which a symbol may also be percent-escaped. Flag 0x1 marks
// the final piece, 0x2 makes any '%' stop decoding, and 0x4 makes bare whitespace stop it. Output
// comes in whole groups of four symbols, so when more text or room is needed the return value ends
// at the last whole group.
int bt_base64_decode(const void *in, int length, void *out, int *out_length, int mode,
                     uint32_t flags)
{
    const unsigned char *p = static_cast<const unsigned char *>(in);
    unsigned char *q = static_cast<unsigned char *>(out);
    int room = out_length != nullptr ? *out_length : 0;
    if (room < 0)
        room = 0;
    length = Whole(length, mode);
    if (p == nullptr || q == nullptr)
        length = 0;
    if (!g_built)
        bt_decode_init();
    int unit = UnitOf(mode);
    int produced = 0;
    // group_start is the input offset just after the last group written; returning it makes the
    // caller offer the unfinished group again.
    int group_start = 0;
    int pos = 0;
    uint32_t sym[4];
    int n = 0;
    int bytes = 3; /* of the current group */
    bool padded = false;
    int result;
    for (;;) {
        if (pos >= length) {
            /* The input ends: inside a group it waits for more text unless final. */
            result = (n > 0 && !(flags & 0x1)) ? group_start : length;
            break;
        }
        uint32_t c = CharAt(p + pos, mode);
        int step = unit;
        if (c == '%') {
            if (flags & 0x2) {
                result = -1;
                break;
            }
            int b = PercentEscape(p + pos, length - pos, mode);
            // An escape cut by the end of the input waits like a cut group, unless the piece is
            // final.
            if (b == -2) {
                result = (flags & 0x1) ? length : group_start;
                break;
            }
            if (b == -1) {
                result = -1;
                break;
            }
            c = static_cast<uint32_t>(b);
            step = 3 * unit;
            // Whitespace is skipped only when bare; written as an escape it stops decoding.
            if (IsBase64Space(c)) {
                result = -1;
                break;
            }
        } else if (IsBase64Space(c)) {
            if (flags & 0x4) {
                result = -1;
                break;
            }
            pos += step;
            continue;
        }
        if (c < 256 && g_base64_value[c] != 0) {
            if (padded) {
                result = -1;
                break;
            }
            sym[n++] = g_base64_value[c] - 1u;
        } else if (c == '=') {
            if (n < 2) {
                result = -1;
                break;
            }
            if (n == 2) {
                bytes = 1;
            } else if (!padded) {
                bytes = 2;
            }
            padded = true;
            sym[n++] = 0;
        } else {
            result = -1;
            break;
        }
        pos += step;
        if (n == 4) {
            // Without room for the group's bytes, none of them is written and group_start is
            // returned.
            if (room - produced < bytes) {
                result = group_start;
                break;
            }
            // Four 6-bit symbols make 24 bits, written high byte first; a padded group copies only
            // its first one or two bytes.
            uint32_t v = sym[0] << 18 | sym[1] << 12 | sym[2] << 6 | sym[3];
            unsigned char b3[3] = {static_cast<unsigned char>(v >> 16),
                                   static_cast<unsigned char>(v >> 8),
                                   static_cast<unsigned char>(v)};
            memcpy(q + produced, b3, static_cast<size_t>(bytes));
            produced += bytes;
            group_start = pos;
            n = 0;
            bytes = 3;
            padded = false;
        }
    }
    if (result < 0)
        result = length; /* decoding stopped: the rest is discarded */
    if (out_length != nullptr)
        *out_length = produced;
    return result;
}

// Decodes UTF-7 into the same mode. *state holds bit 0x1, which the caller sets for the final
// piece, and bit 0x2, kept between calls while a base64 run is open. Outside a run units are
// copied as they are; "+-" gives '+', and a '+' before a symbol opens a run.
int bt_utf7_decode(const void *in, int length, void *out, int *out_length, int mode,
                   uint32_t *state)
{
    const unsigned char *p = static_cast<const unsigned char *>(in);
    unsigned char *q = static_cast<unsigned char *>(out);
    int room = out_length != nullptr ? Whole(*out_length, mode) : 0;
    length = Whole(length, mode);
    uint32_t dummy = 0;
    if (state == nullptr)
        state = &dummy;
    if (p == nullptr || q == nullptr)
        length = 0;
    if (length > 0 && !g_built)
        bt_decode_init();
    int unit = UnitOf(mode);
    bool final = (*state & 0x1) != 0;
    bool wrote = false; /* by the run in progress */
    int used = 0;
    int produced = 0;
    while (used < length) {
        if (!(*state & 0x2)) {
            uint32_t c = CharAt(p + used, mode);
            if (c != '+') {
                if (room - produced < unit)
                    break;
                memcpy(q + produced, p + used, static_cast<size_t>(unit));
                produced += unit;
                used += unit;
                continue;
            }
            // A '+' as the last unit cannot be judged yet: it waits, or in the final piece is
            // written as '+'.
            if (used + unit >= length) {
                if (!final)
                    break;
                int w = bt_put_value(q + produced, room - produced, '+', mode);
                if (w == 0)
                    break;
                produced += w;
                used += unit;
                continue;
            }
            uint32_t next = CharAt(p + used + unit, mode);
            if (next == '-') {
                int w = bt_put_value(q + produced, room - produced, '+', mode);
                if (w == 0)
                    break;
                produced += w;
                used += 2 * unit;
                continue;
            }
            used += unit;
            if (next >= 256 || g_base64_value[next] == 0)
                break; /* a "+" before no symbol is dropped; it wrote nothing */
            *state |= 0x2;
            wrote = false;
        }
        /* Inside a run: up to 8 symbols, 48 bits, three units. */
        uint64_t bits = 0;
        // Symbols are read 8 at a time, as 8 symbols hold exactly three 16-bit units; in a
        // non-final piece a run not yet ended waits for all 8, and used stays at the group start.
        int k = 0;
        int pos = used;
        while (k < 8 && pos < length) {
            uint32_t c = CharAt(p + pos, mode);
            if (c >= 256 || g_base64_value[c] == 0)
                break;
            bits = bits << 6 | (g_base64_value[c] - 1u);
            k++;
            pos += unit;
        }
        bool ended = false;
        if (k < 8) {
            // Fewer than 8 symbols followed by more text end the run, and a '-' right after them
            // is consumed as part of that ending.
            if (pos < length) {
                ended = true;
                if (CharAt(p + pos, mode) == '-')
                    pos += unit;
            } else if (!final) {
                break; /* wait for the rest of the group */
            } else {
                ended = true;
            }
        }
        // Units written for k symbols: 1 for up to 5, 2 for 6 or 7, 3 for 8. The bits are moved to
        // the top of 48, and unit i is taken from bits 47-32, 31-16 or 15-0. Example: "+AGE-"
        // holds 0, 6 and 4, which gives 0x0061, 'a'.
        int units = k == 0 ? 0 : k <= 5 ? 1 : k <= 7 ? 2 : 3;
        uint64_t top = k == 0 ? 0 : bits << (48 - 6 * k);
        unsigned char tmp[12];
        int len = 0;
        for (int i = 0; i < units; i++) {
            uint32_t u = static_cast<uint32_t>(top >> (32 - 16 * i)) & 0xFFFF;
            len += bt_put_value(tmp + len, static_cast<int>(sizeof(tmp)) - len, u, mode);
        }
        // A group is written whole or not at all, and used stays at its start until it is.
        if (room - produced < len)
            break; /* the group waits for room */
        memcpy(q + produced, tmp, static_cast<size_t>(len));
        produced += len;
        used = pos;
        if (units > 0)
            wrote = true;
        // An ended run clears bit 0x2; if it wrote nothing, the call stops there with its input
        // consumed.
        if (ended) {
            *state &= ~static_cast<uint32_t>(0x2);
            if (!wrote)
                break;
        }
    }
    if (out_length != nullptr)
        *out_length = produced;
    return used;
}

// Returns the id, 0 to 21, of the reference opening text, or -1 when text does not start with '&',
// the mode is not 0 to 2, or no opener matches.
int bt_html_decode_get_type(const void *text, int length, int mode)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    length = Whole(length, mode);
    if (p == nullptr || length == 0 || CharAt(p, mode) != '&' || mode < 0 || mode > 2)
        return -1;
    if (!g_built)
        bt_decode_init();
    const bt_str *item = nullptr;
    if (bt_gstrs_match(&g_refs[mode], p, length, 1, &item) != 0 || item == nullptr)
        return -1;
    return item->id;
}

// Reads the digits after "&#" or "&#x" in chunks of up to 8 units through bt_decode_number,
// stopping at the first chunk it does not take whole. After each chunk a value above 0x10FFFF is
// set to 0x110000, just above the code point range. Returns the bytes of digits consumed.
int sapscan_reference_number(const void *text, int length, uint64_t *value, int mode, int hex)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    int unit = UnitOf(mode);
    length = Whole(length, mode);
    int used = 0;
    while (used < length) {
        int chunk = length - used < 8 * unit ? length - used : 8 * unit;
        int n = bt_decode_number(p + used, chunk, value, mode, hex);
        if (*value > 0x10FFFF)
            *value = 0x110000;
        used += n;
        if (n < chunk)
            break;
    }
    return used;
}

// Decodes character references into the same mode. Flag 0x1 marks the final piece, and 0x2 drops
// tab, CR and LF whether written plainly or given by a reference. A ';' after a reference is
// optional and is consumed.
int bt_html_decode(const void *in, int length, void *out, int *out_length, int mode,
                   uint32_t flags)
{
    const unsigned char *p = static_cast<const unsigned char *>(in);
    unsigned char *q = static_cast<unsigned char *>(out);
    int room = out_length != nullptr ? Whole(*out_length, mode) : 0;
    length = Whole(length, mode);
    if (p == nullptr || q == nullptr || mode < 0 || mode > 2)
        length = 0;
    if (length > 0 && !g_built)
        bt_decode_init();
    int unit = UnitOf(mode);
    bool final = (flags & 0x1) != 0;
    bool drop = (flags & 0x2) != 0;
    int used = 0;
    int produced = 0;
    while (used < length) {
        uint32_t c = CharAt(p + used, mode);
        if (c != '&') {
            if (drop && (c == '\t' || c == '\r' || c == '\n')) {
                used += unit;
                continue;
            }
            if (room - produced < unit)
                break;
            memcpy(q + produced, p + used, static_cast<size_t>(unit));
            produced += unit;
            used += unit;
            continue;
        }
        const bt_str *item = nullptr;
        int r = bt_gstrs_match(&g_refs[mode], p + used, length - used, final ? 1 : 0, &item);
        if (item == nullptr) {
            if (r == 0 && !final)
                break; /* undecided: wait for more text */
            // Any other miss copies the '&' as a plain character and goes on after it.
            if (room - produced < unit)
                break;
            memcpy(q + produced, p + used, static_cast<size_t>(unit));
            produced += unit;
            used += unit;
            continue;
        }
        int at = used + item->size;
        uint32_t value;
        if (item->id == 20 || item->id == 21) {
            uint64_t number = 0;
            // Example: "&#x3c;" gives id 20, digits "3c" and value 0x3C, '<'; the ';' is consumed
            // below.
            at += sapscan_reference_number(p + at, length - at, &number, mode, item->id == 20);
            // A number reaching the end of a non-final piece waits, since more digits or a ';' may
            // follow; a value above 0x10FFFF is written as 0x10FFFF.
            if (at >= length && !final)
                break;
            value = number > 0x10FFFF ? 0x10FFFFu : static_cast<uint32_t>(number);
        } else {
            // A name at the end of a non-final piece waits too, as more text may lengthen it or
            // add its ';'.
            if (at >= length && !final)
                break;
            value = static_cast<unsigned char>(kRefChar[item->id]);
        }
        if (at < length && CharAt(p + at, mode) == ';')
            at += unit;
        // A dropped character still consumes its whole reference.
        if (drop && (value == '\t' || value == '\r' || value == '\n')) {
            used = at;
            continue;
        }
        // A w of 0 means no room, and the reference is read again on the next call.
        int w = bt_put_value(q + produced, room - produced, value, mode);
        if (w == 0)
            break;
        produced += w;
        used = at;
    }
    if (out_length != nullptr)
        *out_length = produced;
    return used;
}

// Encodes up to three bytes as four base64 symbols, '=' standing for a missing second or third
// byte, each symbol one byte or, when wide, followed by a zero byte. Returns the bytes taken; 0x41
// alone gives "QQ==". With nothing to encode it writes four zero symbols and returns 0.
int base64_encode(const unsigned char *in, int count, void *out, int wide)
{
    unsigned char *q = static_cast<unsigned char *>(out);
    int width = wide ? 2 : 1;
    if (q == nullptr)
        return 0;
    if (count <= 0 || in == nullptr) {
        memset(q, 0, static_cast<size_t>(4 * width));
        return 0;
    }
    int take = count > 3 ? 3 : count;
    uint32_t v = static_cast<uint32_t>(in[0]) << 16;
    if (take > 1)
        v |= static_cast<uint32_t>(in[1]) << 8;
    if (take > 2)
        v |= in[2];
    char sym[4] = {kBase64[v >> 18 & 63], kBase64[v >> 12 & 63],
                   take > 1 ? kBase64[v >> 6 & 63] : '=', take > 2 ? kBase64[v & 63] : '='};
    for (int i = 0; i < 4; i++) {
        if (wide) {
            q[2 * i] = static_cast<unsigned char>(sym[i]);
            q[2 * i + 1] = 0;
        } else {
            q[i] = static_cast<unsigned char>(sym[i]);
        }
    }
    return take;
}

// Encodes group by group while a whole output group fits, 4 bytes or 8 when wide. Returns the
// input consumed and sets *out_length to the bytes written; a length not divisible by three ends
// in padding.
int bt_base64_encode(const void *in, int length, void *out, int *out_length, int wide)
{
    const unsigned char *p = static_cast<const unsigned char *>(in);
    unsigned char *q = static_cast<unsigned char *>(out);
    int room = out_length != nullptr ? *out_length : 0;
    int group = wide ? 8 : 4;
    int used = 0;
    int produced = 0;
    if (p == nullptr || q == nullptr)
        length = 0;
    while (used < length && room - produced >= group) {
        used += base64_encode(p + used, length - used, q + produced, wide);
        produced += group;
    }
    if (out_length != nullptr)
        *out_length = produced;
    return used;
}

// Encodes text of the mode as UTF-7 in the same mode. Characters above 255 are always encoded, as
// is any character in neither list, since flag 0x8 is forced on; flags 0x10 and 0x20 also encode
// the direct and optional lists. Flag 0x4 starts inside an open run, so no '+' comes before its
// first group.
int bt_utf7_encode(const void *in, int length, void *out, int *out_length, int mode,
                   uint32_t flags)
{
    static const char kDirect[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789'(),-./:?";
    static const char kOptional[] = "!\"#$%&*;<=>@[]^_`{|}";
    const unsigned char *p = static_cast<const unsigned char *>(in);
    unsigned char *q = static_cast<unsigned char *>(out);
    int room = out_length != nullptr ? Whole(*out_length, mode) : 0;
    length = Whole(length, mode);
    if (p == nullptr || q == nullptr)
        length = 0;
    flags |= 0x8;
    bool open = (flags & 0x4) != 0;
    int used = 0;
    int produced = 0;
    auto encoded = [&](uint32_t cp) {
        if (cp > 255)
            return true;
        uint32_t cls = 8;
        // cp 0 is tested apart because strchr would find each string's own terminator.
        if (cp != 0 && strchr(kDirect, static_cast<int>(cp)) != nullptr)
            cls = 16;
        else if (cp != 0 && strchr(kOptional, static_cast<int>(cp)) != nullptr)
            cls = 32;
        return (cls & flags) != 0;
    };
    /* Writes the characters of text whole or not at all. */
    auto put = [&](const uint32_t *chars, int count) {
        unsigned char tmp[64];
        int len = 0;
        for (int i = 0; i < count; i++)
            len += bt_put_value(tmp + len, static_cast<int>(sizeof(tmp)) - len, chars[i], mode);
        if (room - produced < len)
            return false;
        memcpy(q + produced, tmp, static_cast<size_t>(len));
        produced += len;
        return true;
    };
    while (used < length) {
        uint32_t cp;
        int n = bt_get_value(p + used, length - used, &cp, mode);
        if (n <= 0)
            break;
        // '+' is never put in a run: it is written as "+-" below.
        if (cp != '+' && encoded(cp)) {
            uint32_t units[3];
            int count = 0;
            int at = used;
            // Up to three encoded characters make one group, each taken as a 16-bit value.
            while (count < 3 && at < length) {
                uint32_t c;
                int m = bt_get_value(p + at, length - at, &c, mode);
                if (m <= 0 || c == '+' || !encoded(c))
                    break;
                units[count++] = c & 0xFFFF;
                at += m;
            }
            uint64_t bits = 0;
            for (int i = 0; i < count; i++)
                bits = bits << 16 | units[i];
            // 16, 32 or 48 bits become 3, 6 or 8 symbols, padded with zero bits to fill the last
            // symbol. Example: 'a' gives 0x61 << 2, symbols 0, 6 and 4, text "+AGE".
            int symbols = count == 1 ? 3 : count == 2 ? 6 : 8;
            bits <<= symbols * 6 - count * 16;
            uint32_t text[9];
            int k = 0;
            if (!open)
                text[k++] = '+';
            for (int i = symbols - 1; i >= 0; i--)
                text[k++] = static_cast<unsigned char>(kBase64[bits >> (6 * i) & 63]);
            // A group is written whole through put, or the call stops before it with used at its
            // start.
            if (!put(text, k))
                break;
            open = true;
            used = at;
            continue;
        }
        uint32_t text[3];
        int k = 0;
        // Leaving a run writes '-' before the next plain character.
        if (open)
            text[k++] = '-';
        text[k++] = cp;
        if (cp == '+')
            text[k++] = '-';
        if (!put(text, k))
            break;
        open = false;
        used += n;
    }
    // Once all input is taken, an open run is closed with '-' if room allows.
    if (used >= length && open) {
        uint32_t dash = '-';
        put(&dash, 1);
    }
    if (out_length != nullptr)
        *out_length = produced;
    return used;
}

// Encodes characters of the mode as references: each character of kRefChar by its named form,
// others as "&#x..;" with flag 0x4 or else in decimal with 0x8, and the rest copied unchanged.
// Example: '<' gives "&lt;", and with 0x4 the character 0xE9 gives "&#xe9;".
int bt_html_encode(const void *in, int length, void *out, int *out_length, int mode,
                   uint32_t flags)
{
    static const char *const kRefText[20] = {
        "&amp;",  "&lt;",    "&gt;",     "&quot;", "&apos;",   "&equals;", "&lpar;",
        "&rpar;", "&excl;",  "&quest;",  "&percnt;", "&Tab;",  "&NewLine;", "&colon;",
        "&sol;",  "&semi;",  "&comma;",  "&plus;", "&ast;",    "&num;"};
    const unsigned char *p = static_cast<const unsigned char *>(in);
    unsigned char *q = static_cast<unsigned char *>(out);
    int room = out_length != nullptr ? Whole(*out_length, mode) : 0;
    length = Whole(length, mode);
    if (p == nullptr || q == nullptr)
        length = 0;
    int unit = UnitOf(mode);
    int used = 0;
    int produced = 0;
    while (used < length) {
        uint32_t cp;
        int n = bt_get_value(p + used, length - used, &cp, mode);
        if (n <= 0)
            break;
        char text[24];
        const char *ref = nullptr;
        bool decimal = false;
        // Only characters below 128 are checked against kRefChar; '*' is written as "&ast;".
        for (int id = 0; id < 20 && cp < 128; id++) {
            if (static_cast<unsigned char>(kRefChar[id]) == cp) {
                ref = kRefText[id];
                break;
            }
        }
        if (ref == nullptr && (flags & 0x4)) {
            snprintf(text, sizeof(text), "&#x%x;", cp);
            ref = text;
        } else if (ref == nullptr && (flags & 0x8)) {
            snprintf(text, sizeof(text), "&#%u;", cp);
            ref = text;
            decimal = true;
        }
        if (ref == nullptr) {
            /* unchanged in the mode */
            if (room - produced < n)
                break;
            memcpy(q + produced, p + used, static_cast<size_t>(n));
            produced += n;
            used += n;
            continue;
        }
        int len = static_cast<int>(strlen(ref));
        // Each character of a reference takes one unit, so "&lt;" needs 4 bytes in mode 0 and 8 in
        // a 16-bit mode; a reference without room stops the call before it.
        int need = len * unit;
        if (room - produced < need || (mode == 0 && decimal && room - produced == need))
            break;
        for (int i = 0; i < len; i++)
            PutChar(q + produced + i * unit, unit, static_cast<unsigned char>(ref[i]), mode);
        produced += need;
        used += n;
    }
    if (out_length != nullptr)
        *out_length = produced;
    return used;
}

}  // extern "C"
