/* The text toolkit of the active-content scanners: one code point in and out, numbers,
 * character classes, single keywords and sorted keyword groups.
 *
 * Everything here reads untrusted text of any length and alignment: 16-bit units are
 * assembled from bytes in the byte order of the mode (never through a cast pointer), every
 * length is rounded down to whole units before use, and no function reads outside
 * [text, text + length). Nothing logs; only the builders allocate. */
#include <stdlib.h>
#include <string.h>

#include "scanctrl_internal.h"

namespace {

// Bytes per unit: 1 in mode 0, 2 in either 16-bit mode.
inline int UnitOf(int mode)
{
    return mode == 0 ? 1 : 2;
}

// A negative length becomes 0, and a 16-bit length drops a trailing odd byte: 7 in a 16-bit mode
// gives 6.
inline int Whole(int length, int mode)
{
    if (length <= 0)
        return 0;
    return mode == 0 ? length : length & ~1;
}

// BE16 puts the high byte first; every other mode reads the low byte first. The unit is built from
// bytes, so any alignment works.
inline uint32_t Unit(const unsigned char *p, int mode)
{
    return mode == BT_MODE_BE16 ? (static_cast<uint32_t>(p[0]) << 8 | p[1])
                                : (static_cast<uint32_t>(p[1]) << 8 | p[0]);
}

// Writes the low 16 bits of unit in the mode's byte order, the inverse of Unit.
inline void PutUnit(unsigned char *p, uint32_t unit, int mode)
{
    if (mode == BT_MODE_BE16) {
        p[0] = static_cast<unsigned char>(unit >> 8);
        p[1] = static_cast<unsigned char>(unit);
    } else {
        p[0] = static_cast<unsigned char>(unit);
        p[1] = static_cast<unsigned char>(unit >> 8);
    }
}

// A UTF-8 continuation byte has the form 10xxxxxx.
inline bool Cont(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

/* The byte of a character that the class tables index, or -1 when the character lies
 * outside every class (a 16-bit unit with a non-zero high byte). */
inline int ClassByte(const unsigned char *p, int mode)
{
    // In mode 0 every byte indexes the table, including bytes from 0x80 up.
    if (mode == 0)
        return p[0];
    uint32_t u = Unit(p, mode);
    return u > 0xFF ? -1 : static_cast<int>(u);
}

// classes is a bit set; the character counts if it carries any one of those bits.
inline bool InClass(const uint16_t *table, uint16_t classes, const unsigned char *p, int mode)
{
    int b = ClassByte(p, mode);
    return b >= 0 && (table[b] & classes) != 0;
}

// The value of one ASCII digit, or -1. The letters a to f and A to F count only when hexadecimal
// is set.
int DigitValue(uint32_t c, bool hexadecimal)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (!hexadecimal)
        return -1;
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Reads at most count digits and stops at the first non-digit. *end gets the first unread
// character, or null when text is null. Values too wide for T wrap, as unsigned arithmetic does:
// nine hex digits in a uint32_t lose the top one.
template <typename T>
T ParseDigits(const char *text, int count, const char **end, bool hexadecimal)
{
    T value = 0;
    int i = 0;
    if (text != nullptr) {
        for (; i < count; i++) {
            int d = DigitValue(static_cast<unsigned char>(text[i]), hexadecimal);
            if (d < 0)
                break;
            value = static_cast<T>(value * (hexadecimal ? 16u : 10u) + static_cast<unsigned>(d));
        }
    }
    if (end != nullptr)
        *end = text == nullptr ? nullptr : text + i;
    return value;
}

// LE16 is checked first, so a flag word with both 16-bit bits reads as LE16; neither bit gives
// BT_MODE_8.
int ModeOfFlags(uint32_t flags)
{
    if (flags & BT_FLAG_LE16)
        return BT_MODE_LE16;
    if (flags & BT_FLAG_BE16)
        return BT_MODE_BE16;
    return BT_MODE_8;
}

/* text[0, n) equals data[0, n) under the case mask. */
inline bool MaskedEqual(const unsigned char *text, const unsigned char *data,
                        const unsigned char *mask, size_t n)
{
    if (mask == nullptr)
        return memcmp(text, data, n) == 0;
    for (size_t i = 0; i < n; i++) {
        // The mask ORs 0x20 into the text byte, and the stored keyword byte was lowered with the
        // same mask. So at a letter position, 'A' (0x41) and 'a' (0x61) both give 0x61.
        if ((text[i] | mask[i]) != data[i])
            return false;
    }
    return true;
}

// Orders by bytes, shorter first when one item is a prefix of the other: "<%" sorts before "<%--".
// bt_gstrs_init relies on this order to make items with the same byte after the prefix sit next to
// each other.
int CompareItems(const void *a, const void *b)
{
    const bt_str *x = static_cast<const bt_str *>(a);
    const bt_str *y = static_cast<const bt_str *>(b);
    size_t n = x->size < y->size ? x->size : y->size;
    int c = n == 0 ? 0 : memcmp(x->data, y->data, n);
    if (c != 0)
        return c;
    return static_cast<int>(x->size) - static_cast<int>(y->size);
}

/* Walks the run of group items that starts at index entry first (1-based, 0: none).
 * Returns true when a first full match ends the match at once (flag 0x2). */
bool WalkRun(const bt_gstrs *group, uint8_t first, const unsigned char *p, int length,
             int final, const bt_str **item, int *result)
{
    // Index entry 0 means no item has this byte after the prefix.
    if (first == 0)
        return false;
    // The end of the run is kept on its first item; the i < count test also bounds the walk.
    uint32_t last = group->items[first - 1].last;
    for (uint32_t i = first - 1u; i <= last && i < group->count; i++) {
        const bt_str *it = &group->items[i];
        // The text ends inside this item.
        if (it->size > static_cast<uint32_t>(length)) {
            // With this flag, any item longer than the text leaves the result undecided without a
            // compare.
            if (group->flags & BT_FLAG_SHORT_UNDECIDED) {
                *result = 0;
            } else if (MaskedEqual(p, it->data, it->case_mask, static_cast<size_t>(length))) {
                *result = 0;
                // The text could still grow into this longer item. Unless the text is final, a
                // shorter full match found earlier is therefore withdrawn; when the text is final,
                // that shorter match stands.
                if (!final)
                    *item = nullptr;
            }
        } else if (MaskedEqual(p, it->data, it->case_mask, it->size)) {
            *item = it;
            *result = 0;
            // With this flag, the first full match in sorted order ends the walk.
            if (group->flags & BT_FLAG_FIRST_WINS)
                return true;
        }
    }
    // Without that flag the walk goes on, so the last full match in sorted order is kept.
    return false;
}

/* How common a byte is in text (higher: more common), for choosing the byte of a
 * keyword that a search looks for beside its first one. */
int Commonness(unsigned char c)
{
    static const unsigned char kLetters[26] = {80, 28, 45, 55, 90, 38, 33, 65, 76, 6,  15, 60, 40,
                                               75, 78, 35, 5,  70, 72, 85, 42, 20, 32, 8,  30, 4};
    // Folds upper-case letters so that both cases score alike.
    if (c >= 'A' && c <= 'Z')
        c = static_cast<unsigned char>(c | 0x20);
    if (c >= 'a' && c <= 'z')
        return kLetters[c - 'a'];
    if (c == ' ')
        return 100;
    if (c >= '0' && c <= '9')
        return 30;
    if (c == '<' || c == '>' || c == '=' || c == '"' || c == '/' || c == '\n')
        return 40;
    // Other ASCII bytes score 10, and bytes from 0x80 up score 5.
    return c < 0x80 ? 10 : 5;
}

/* First full match of an 8-bit keyword starting at 0..last (last >= 0), looking for its
 * first byte and its least common other byte together, 16 positions at a time; -1 when
 * there is none. A full match is decided by bt_str_match as everywhere. */
int SearchFull(const bt_str *str, const unsigned char *p, int length, int last)
{
    // A GCC vector of 16 bytes. Comparing two of them gives 0xFF in each equal lane and 0
    // elsewhere.
    typedef unsigned char v16 __attribute__((vector_size(16)));
    int size = str->size;
    int j = 0;
    // j is the position after the first byte with the lowest score, the earliest one on a tie. For
    // "-->" it is 1, since '-' scores 10 and '>' scores 40. The caller passes only keywords of two
    // bytes or more, so j is at least 1.
    for (int k = 1; k < size; k++) {
        if (j == 0 || Commonness(str->data[k]) < Commonness(str->data[j]))
            j = k;
    }
    unsigned char c = str->data[0];
    unsigned char anchor = str->data[j];
    // The anchor byte is folded with its own case-mask byte, which is 0 when the keyword has no
    // mask; the first byte is compared as stored.
    unsigned char fold = str->case_mask != nullptr ? str->case_mask[j] : 0;
    v16 first_v, anchor_v, fold_v;
    for (int k = 0; k < 16; k++) {
        first_v[k] = c;
        anchor_v[k] = anchor;
        fold_v[k] = fold;
    }
    int at = 0;
    // Full blocks only: every start from at to at + 15 is at most last. The second load ends at at
    // + 15 + j ≤ last + j < length, because last is length − size and j < size.
    for (; at + 15 <= last; at += 16) {
        v16 a, b;
        // memcpy loads allow any alignment.
        memcpy(&a, p + at, sizeof(a));
        memcpy(&b, p + at + j, sizeof(b));
        v16 hit = (v16)(a == first_v) & (v16)((b | fold_v) == anchor_v);
        uint64_t words[2];
        memcpy(words, &hit, sizeof(words));
        // When no lane has both bytes, the whole block is skipped.
        if ((words[0] | words[1]) == 0)
            continue;
        for (int k = 0; k < 16; k++) {
            int m = 0;
            // Lanes are confirmed in order, so the lowest matching start is returned. m is set
            // only for a full match.
            if (hit[k] != 0 && bt_str_match(str, p + at + k, length - at - k, &m) == 0 && m)
                return at + k;
        }
    }
    // The remaining starts are tried one at a time, under the same two-byte test.
    for (; at <= last; at++) {
        int m = 0;
        if (p[at] == c && (p[at + j] | fold) == anchor &&
            bt_str_match(str, p + at, length - at, &m) == 0 && m)
            return at;
    }
    return -1;
}


}  // namespace

extern "C" {

// Decodes one code point and returns the bytes used, which is 0 at the end or for null text. In
// 16-bit modes a high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D
// << 10) + 0x200 = 0x1F600. A lone surrogate is returned as itself, with 2 bytes used.
int bt_get_value(const void *text, int length, uint32_t *value, int mode)
{
    uint32_t cp = 0;
    int used = 0;
    const unsigned char *p = static_cast<const unsigned char *>(text);
    length = Whole(length, mode);
    if (p == nullptr || length == 0) {
        /* the end: code point 0, nothing used */
    } else if (mode != 0) {
        uint32_t u = Unit(p, mode);
        cp = u;
        used = 2;
        if (u >= 0xD800 && u <= 0xDBFF && length >= 4) {
            uint32_t v = Unit(p + 2, mode);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                cp = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
                used = 4;
            }
        }
    } else {
        unsigned char b = p[0];
        // A byte that starts no well-formed sequence is returned as 0xDC00 + byte, with one byte
        // used. So 0xFF gives 0xDCFF, and distinct bad bytes stay distinct.
        cp = 0xDC00 + b;
        used = 1;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (length >= 2 && Cont(p[1])) {
                cp = static_cast<uint32_t>(b & 0x1F) << 6 | (p[1] & 0x3F);
                used = 2;
            }
        } else if (b >= 0xE0 && b <= 0xEF) {
            // After E0, the second byte must be A0 or more, which keeps overlong three-byte forms
            // out.
            if (length >= 3 && Cont(p[1]) && Cont(p[2]) && (b != 0xE0 || p[1] >= 0xA0)) {
                cp = static_cast<uint32_t>(b & 0x0F) << 12 |
                     static_cast<uint32_t>(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
                used = 3;
            }
        } else if (b >= 0xF0 && b <= 0xF4) {
            // After F0 the second byte must be 90 or more, and after F4 at most 8F, which keeps
            // the result between 0x10000 and 0x10FFFF.
            if (length >= 4 && Cont(p[1]) && Cont(p[2]) && Cont(p[3]) &&
                (b != 0xF0 || p[1] >= 0x90) && (b != 0xF4 || p[1] <= 0x8F)) {
                cp = static_cast<uint32_t>(b & 0x07) << 18 |
                     static_cast<uint32_t>(p[1] & 0x3F) << 12 |
                     static_cast<uint32_t>(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
                used = 4;
            }
        }
    }
    if (value != nullptr)
        *value = cp;
    return used;
}

// Encodes one code point and returns the bytes written, or 0 with nothing written when room is too
// small. Values above 0x10FFFF are clamped to 0x10FFFF.
int bt_put_value(void *out, int room, uint32_t value, int mode)
{
    unsigned char *p = static_cast<unsigned char *>(out);
    if (p == nullptr || room <= 0)
        return 0;
    if (value > 0x10FFFF)
        value = 0x10FFFF;
    if (mode != 0) {
        // Below 0x10000 the value takes one unit whatever it is, including 0xD800 to 0xDFFF.
        if (value < 0x10000) {
            if (room < 2)
                return 0;
            PutUnit(p, value, mode);
            return 2;
        }
        if (room < 4)
            return 0;
        // Surrogate pair: 0x1F600 − 0x10000 = 0xF600, which gives D83D and DE00.
        value -= 0x10000;
        PutUnit(p, 0xD800 + (value >> 10), mode);
        PutUnit(p + 2, 0xDC00 + (value & 0x3FF), mode);
        return 4;
    }
    if (value < 0x80) {
        p[0] = static_cast<unsigned char>(value);
        return 1;
    }
    if (value < 0x800) {
        if (room < 2)
            return 0;
        p[0] = static_cast<unsigned char>(0xC0 | value >> 6);
        p[1] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        return 2;
    }
    if (value < 0x10000) {
        if (room < 3)
            return 0;
        p[0] = static_cast<unsigned char>(0xE0 | value >> 12);
        p[1] = static_cast<unsigned char>(0x80 | (value >> 6 & 0x3F));
        p[2] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        return 3;
    }
    if (room < 4)
        return 0;
    p[0] = static_cast<unsigned char>(0xF0 | value >> 18);
    p[1] = static_cast<unsigned char>(0x80 | (value >> 12 & 0x3F));
    p[2] = static_cast<unsigned char>(0x80 | (value >> 6 & 0x3F));
    p[3] = static_cast<unsigned char>(0x80 | (value & 0x3F));
    return 4;
}

// Converts code point by code point and writes exactly one output unit for each: the low byte in
// mode 0, the low 16 bits otherwise. Returns the input bytes used and sets *out_length to the
// bytes written. It stops when the input ends or the next unit would not fit. C3 A9 from mode 0 to
// LE16 gives E9 00, with 2 used and 2 written.
int bt_convert(const void *in, int length, int in_mode, void *out, int *out_length,
               int out_mode)
{
    const unsigned char *p = static_cast<const unsigned char *>(in);
    unsigned char *q = static_cast<unsigned char *>(out);
    int room = out_length != nullptr ? Whole(*out_length, out_mode) : 0;
    length = Whole(length, in_mode);
    int used = 0;
    int produced = 0;
    int unit = UnitOf(out_mode);
    if (p != nullptr && q != nullptr) {
        while (used < length && produced + unit <= room) {
            uint32_t cp;
            int n = bt_get_value(p + used, length - used, &cp, in_mode);
            if (n <= 0)
                break;
            if (out_mode == 0)
                q[produced] = static_cast<unsigned char>(cp);
            else
                PutUnit(q + produced, cp & 0xFFFF, out_mode);
            produced += unit;
            used += n;
        }
    }
    if (out_length != nullptr)
        *out_length = produced;
    return used;
}

uint32_t bt_dec32(const char *text, int count, const char **end)
{
    return ParseDigits<uint32_t>(text, count, end, false);
}

uint64_t bt_dec64(const char *text, int count, const char **end)
{
    return ParseDigits<uint64_t>(text, count, end, false);
}

// Nine decimal digits, at most 999,999,999, fit in 32 bits, so a length under 10 takes the 32-bit
// parser.
uint64_t bt_dec(const char *text, int length, const char **end)
{
    return length < 10 ? bt_dec32(text, length, end) : bt_dec64(text, length, end);
}

uint32_t bt_hex32(const char *text, int count, const char **end)
{
    return ParseDigits<uint32_t>(text, count, end, true);
}

uint64_t bt_hex64(const char *text, int count, const char **end)
{
    return ParseDigits<uint64_t>(text, count, end, true);
}

// Eight hex digits fit in 32 bits, so a length under 9 takes the 32-bit parser.
uint64_t bt_hex(const char *text, int length, const char **end)
{
    return length < 9 ? bt_hex32(text, length, end) : bt_hex64(text, length, end);
}

// Accumulates onto whatever *value already holds and returns the bytes used, that is, units times
// unit size. In 16-bit modes a unit above 0xFF is never a digit. A value too wide for 64 bits
// wraps modulo 2^64.
int bt_decode_number(const void *text, int length, uint64_t *value, int mode, int hexadecimal)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    int unit = UnitOf(mode);
    length = Whole(length, mode);
    if (p == nullptr || value == nullptr)
        return 0;
    uint64_t v = *value;
    int used = 0;
    while (used < length) {
        uint32_t c = mode == 0 ? p[used] : Unit(p + used, mode);
        int d = DigitValue(c, hexadecimal != 0);
        if (d < 0)
            break;
        v = v * (hexadecimal ? 16u : 10u) + static_cast<unsigned>(d);
        used += unit;
    }
    *value = v;
    return used;
}

int bt_decode_hex(const void *text, int length, uint64_t *value, int mode)
{
    return bt_decode_number(text, length, value, mode, 1);
}

int bt_decode_dec(const void *text, int length, uint64_t *value, int mode)
{
    return bt_decode_number(text, length, value, mode, 0);
}

int bt_chars_init(uint16_t *table)
{
    if (table != nullptr)
        memset(table, 0, 256 * sizeof(uint16_t));
    return 0;
}

// ORs classes into the entry of each listed byte and keeps the bits already there. count is
// explicit, so byte 0 can be listed.
uint16_t *bt_chars_add(uint16_t *table, const char *chars, int count, uint16_t classes)
{
    if (table == nullptr || chars == nullptr)
        return table;
    for (int i = 0; i < count; i++)
        table[static_cast<unsigned char>(chars[i])] |= classes;
    return table;
}

// Returns the byte offset of the first unit that carries any of classes, or the rounded length
// when none does. A 16-bit unit above 0xFF is never in a class.
int bt_chars_find(const uint16_t *table, uint16_t classes, const void *text, int length,
                  int mode)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    int unit = UnitOf(mode);
    length = Whole(length, mode);
    if (table == nullptr || p == nullptr)
        return length;
    int at = 0;
    while (at < length && !InClass(table, classes, p + at, mode))
        at += unit;
    return at;
}

// Returns the byte offset of the first unit outside classes, or the rounded length when all units
// are inside.
int bt_chars_skip(const uint16_t *table, uint16_t classes, const void *text, int length,
                  int mode)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    int unit = UnitOf(mode);
    length = Whole(length, mode);
    if (table == nullptr || p == nullptr)
        return 0;
    int at = 0;
    while (at < length && InClass(table, classes, p + at, mode))
        at += unit;
    return at;
}

// Scans back from the last unit and returns length − at, the distance from the matching unit's
// start to the end: in "ab>c" with '>' as the class, 4 − 2 = 2. No match gives length + unit, one
// unit more than any hit can return.
int bt_chars_rfind(const uint16_t *table, uint16_t classes, const void *text, int length,
                   int mode)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    int unit = UnitOf(mode);
    length = Whole(length, mode);
    if (table != nullptr && p != nullptr) {
        for (int at = length - unit; at >= 0; at -= unit) {
            if (InClass(table, classes, p + at, mode))
                return length - at;
        }
    }
    return length + unit;
}

// Works like bt_chars_rfind, but for the last unit outside classes.
int bt_chars_rskip(const uint16_t *table, uint16_t classes, const void *text, int length,
                   int mode)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    int unit = UnitOf(mode);
    length = Whole(length, mode);
    if (table != nullptr && p != nullptr) {
        for (int at = length - unit; at >= 0; at -= unit) {
            if (!InClass(table, classes, p + at, mode))
                return length - at;
        }
    }
    return length + unit;
}

// Reads one unit at text. Space and 0x09 to 0x0D count, vertical tab included.
int bt_is_space(const void *text, int mode)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    if (p == nullptr)
        return 0;
    uint32_t c = mode == 0 ? p[0] : Unit(p, mode);
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Same as bt_is_space, but without 0x0B.
int bt_is_space_no_vt(const void *text, int mode)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    if (p == nullptr)
        return 0;
    uint32_t c = mode == 0 ? p[0] : Unit(p, mode);
    return c == ' ' || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D;
}

// Only ASCII letters and digits count; in 16-bit modes any unit above 0x7A fails.
int bt_is_alnum(const void *text, int mode)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    if (p == nullptr)
        return 0;
    uint32_t c = mode == 0 ? p[0] : Unit(p, mode);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Builds a keyword from UTF-8 text in the mode given by flags. str is zeroed first, so after any
// error it holds no buffers. Returns -22 for bad input or a result over 255 bytes, and -12 when
// allocation fails.
int bt_str_init(bt_str *str, const char *text, int length, uint32_t flags)
{
    if (str == nullptr)
        return -22;
    memset(str, 0, sizeof(*str));
    /* An empty keyword would match everywhere and cannot stand in a group. */
    if (text == nullptr || length <= 0)
        return -22;
    int mode = ModeOfFlags(flags);
    int size;
    unsigned char *data;
    if (mode == 0) {
        // The size must fit in 255.
        if (length > 255)
            return -22;
        data = static_cast<unsigned char *>(malloc(static_cast<size_t>(length)));
        if (data == nullptr)
            return -12;
        memcpy(data, text, static_cast<size_t>(length));
        size = length;
    } else {
        /* Each character gives at most one unit: twice the length is room enough. */
        int room = length > 128 ? 256 : 2 * length;
        data = static_cast<unsigned char *>(malloc(static_cast<size_t>(room)));
        if (data == nullptr)
            return -12;
        int produced = room;
        int used = bt_convert(text, length, 0, data, &produced, mode);
        // Rejects input that was not wholly converted, a result over 255 bytes, and an empty
        // result.
        if (used != length || produced > 255 || produced == 0) {
            free(data);
            return -22;
        }
        size = produced;
    }
    str->data = data;
    str->size = static_cast<uint8_t>(size);
    // The case mask puts 0x20 at the low byte of each unit that is an ASCII letter, and that byte
    // is lowered in data. In BE16 the low byte comes second: 'A' as 00 41 gets its mask at offset
    // 1 and becomes 00 61.
    if (flags & BT_FLAG_NOCASE) {
        unsigned char *mask = static_cast<unsigned char *>(calloc(static_cast<size_t>(size), 1));
        if (mask == nullptr) {
            bt_str_fini(str);
            return -12;
        }
        int unit = UnitOf(mode);
        for (int at = 0; at + unit <= size; at += unit) {
            // The letter test reads the whole unit, so U+0141 (01 41) gets no mask even though its
            // low byte is 'A'.
            uint32_t c = mode == 0 ? data[at] : Unit(data + at, mode);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
                int low = mode == BT_MODE_BE16 ? at + 1 : at;
                mask[low] = 0x20;
                data[low] |= 0x20;
            }
        }
        str->case_mask = mask;
    }
    return 0;
}

// Frees both buffers and zeroes str. free ignores null pointers, so a zeroed or already released
// str passes through unchanged.
bt_str *bt_str_fini(bt_str *str)
{
    if (str == nullptr)
        return nullptr;
    free(str->data);
    free(str->case_mask);
    memset(str, 0, sizeof(*str));
    return str;
}

// Compares the keyword against the start of text only. Returns 1 on a mismatch, 0 with *matched 1
// on a full match, and 0 with *matched 0 when the text ends while still agreeing. With keyword
// "-->", the text "--" gives 0 and the text "-x" gives 1.
int bt_str_match(const bt_str *str, const void *text, int length, int *matched)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    int dummy;
    if (matched == nullptr)
        matched = &dummy;
    *matched = 0;
    if (str == nullptr || str->data == nullptr || str->size == 0)
        return 1;
    if (length < 0 || (p == nullptr && length > 0))
        length = 0;
    size_t n = length < str->size ? static_cast<size_t>(length) : str->size;
    if (n > 0 && !MaskedEqual(p, str->data, str->case_mask, n))
        return 1;
    if (n < str->size)
        return 0;
    *matched = 1;
    return 0;
}

// Returns the byte offset of the first start where the keyword matches fully or the text ends
// while still agreeing, with *matched telling which case it was. Returns length when there is no
// such start.
int bt_str_search(const bt_str *str, const void *text, int length, int mode, int *matched)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    int dummy;
    if (matched == nullptr)
        matched = &dummy;
    *matched = 0;
    length = Whole(length, mode);
    if (str == nullptr || str->data == nullptr || str->size == 0 || p == nullptr)
        return length;
    if (mode == BT_MODE_BE16 && str->size < 2)
        return length;
    // In BE16 a unit's first byte is its high byte, so the search looks for the low byte, data[1];
    // the check above ensures the keyword has at least one unit.
    unsigned char c = mode == BT_MODE_BE16 ? str->data[1] : str->data[0];
    size_t len = static_cast<size_t>(length);
    size_t from = mode == BT_MODE_BE16 ? 1 : 0;
    // 8-bit path for keywords of two bytes or more. SearchFull tries every start where the whole
    // keyword fits; the memchr loop then takes only the last size − 1 starts. With length 10 and
    // size 3, SearchFull covers starts 0 to 7 and the loop covers 8 and 9.
    if (mode == BT_MODE_8 && str->size >= 2 && length >= str->size) {
        /* Every start where the whole keyword fits, both bytes at once; then only the
         * starts whose match would run into the end are left. */
        int at = SearchFull(str, p, length, length - str->size);
        if (at >= 0) {
            *matched = 1;
            return at;
        }
        from = static_cast<size_t>(length - str->size + 1);
    }
    while (from < len) {
        const void *hit = memchr(p + from, c, len - from);
        if (hit == nullptr)
            return length;
        size_t off = static_cast<size_t>(static_cast<const unsigned char *>(hit) - p);
        size_t cand = off;
        if (mode == BT_MODE_LE16) {
            // LE16: the hit must start a unit (an even offset) whose high byte, the next byte, is
            // 0. A hit on the last byte cannot qualify.
            if ((off & 1) != 0 || off + 1 >= len || p[off + 1] != 0) {
                from = off + 1;
                continue;
            }
        } else if (mode == BT_MODE_BE16) {
            // BE16: the hit must be a unit's low byte (an odd offset) after a 0 high byte, and the
            // candidate starts one byte earlier. from starts at 1, so off − 1 is never negative.
            if ((off & 1) == 0 || p[off - 1] != 0) {
                from = off + 1;
                continue;
            }
            cand = off - 1;
        }
        int m = 0;
        int mismatch = bt_str_match(str, p + cand, length - static_cast<int>(cand), &m);
        if (mismatch == 0) {
            *matched = m;
            return static_cast<int>(cand);
        }
        // Moves past this hit by one unit.
        from = off + static_cast<size_t>(UnitOf(mode));
    }
    return length;
}

// Converts each row into an owned item under flags and copies its id, since bt_str_init zeroes the
// item. Records the shortest and longest size. On any failure it frees the items built so far and
// returns -1.
int setup_gstrs(bt_gstrs *group, const bt_str *rows, int count, uint32_t flags)
{
    if (group == nullptr || rows == nullptr || count <= 0 || count > 255)
        return -1;
    bt_str *items = static_cast<bt_str *>(calloc(static_cast<size_t>(count), sizeof(bt_str)));
    if (items == nullptr)
        return -1;
    uint32_t max_size = 0;
    uint32_t min_size = UINT32_MAX;
    for (int i = 0; i < count; i++) {
        if (bt_str_init(&items[i], reinterpret_cast<const char *>(rows[i].data), rows[i].size,
                        flags) != 0) {
            for (int j = 0; j < i; j++)
                bt_str_fini(&items[j]);
            free(items);
            return -1;
        }
        items[i].id = rows[i].id;
        if (items[i].size > max_size)
            max_size = items[i].size;
        if (items[i].size < min_size)
            min_size = items[i].size;
    }
    group->items = items;
    group->count = static_cast<uint32_t>(count);
    group->max_size = max_size;
    group->min_size = min_size;
    return 0;
}

// Builds the items, sorts them, finds the shared prefix and its mask, fills the byte index and
// then the upper-case aliases; the index needs the sorted order. On a failed build the group is
// left zeroed.
int bt_gstrs_init(bt_gstrs *group, const bt_str *rows, int count, uint32_t flags)
{
    if (group == nullptr)
        return -22;
    memset(group, 0, sizeof(*group));
    group->flags = flags;
    if (rows == nullptr || count <= 0 || count > 255)
        return -22;
    if (setup_gstrs(group, rows, count, flags) != 0) {
        memset(group, 0, sizeof(*group));
        return -1;
    }
    bt_str *items = group->items;
    qsort(items, group->count, sizeof(bt_str), CompareItems);

    /* The shared prefix: at most 32 bytes and at least one byte shorter than every item,
     * so the byte at prefix_len exists in each. */
    uint32_t limit = group->min_size - 1;
    if (limit > sizeof(group->prefix))
        limit = sizeof(group->prefix);
    uint32_t plen = 0;
    // Compares byte plen of every item and stops at the first difference or at the limit.
    while (plen < limit) {
        unsigned char b = items[0].data[plen];
        bool same = true;
        for (uint32_t i = 1; i < group->count && same; i++)
            same = items[i].data[plen] == b;
        if (!same)
            break;
        plen++;
    }
    group->prefix_len = plen;
    // Taken from the first item, since these bytes are equal in all items.
    memcpy(group->prefix, items[0].data, plen);
    /* The prefix compare only sorts out texts: each item compares again under its own
     * mask. In the 16-bit modes equal lowered bytes need not carry equal masks (the low
     * byte 0x61 of U+0061 has one, that of U+0161 none), so the prefix takes every item's
     * letters. */
    if (flags & BT_FLAG_NOCASE) {
        for (uint32_t i = 0; i < group->count; i++) {
            for (uint32_t b = 0; b < plen && items[i].case_mask != nullptr; b++)
                group->prefix_mask[b] |= items[i].case_mask[b];
        }
    }

    // Sorting puts items with the same byte at plen next to each other. index[b] stores the run's
    // first position + 1, and that first item's last field holds the run's final position. For
    // "<%", "<%--" and "<?php" with prefix "<", index['%'] is 1 with last 1, and index['?'] is 3
    // with last 2.
    for (uint32_t i = 0; i < group->count; i++) {
        unsigned char b = items[i].data[plen];
        if (group->index[b] == 0) {
            group->index[b] = static_cast<uint8_t>(i + 1);
            items[i].last = static_cast<uint8_t>(i);
        } else {
            items[group->index[b] - 1].last = static_cast<uint8_t>(i);
        }
    }
    // An upper-case byte without a run of its own takes the run of its lowered letter, so an 'A'
    // in 8-bit text reaches items stored with 'a'.
    if (flags & BT_FLAG_NOCASE) {
        for (int b = 'A'; b <= 'Z'; b++) {
            if (group->index[b] == 0)
                group->index[b] = group->index[b | 0x20];
        }
    }
    return 0;
}

// Releases each item and the item array, then zeroes the group.
bt_gstrs *bt_gstrs_fini(bt_gstrs *group)
{
    if (group == nullptr)
        return nullptr;
    if (group->items != nullptr) {
        for (uint32_t i = 0; i < group->count; i++)
            bt_str_fini(&group->items[i]);
        free(group->items);
    }
    memset(group, 0, sizeof(*group));
    return group;
}

// Returns 1 when no item can match, 0 with *item set for a match, and 0 with *item null while more
// text could still decide. A text shorter than the shortest item returns 0 at once, without any
// compare.
int bt_gstrs_match(const bt_gstrs *group, const void *text, int length, int final,
                   const bt_str **item)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    const bt_str *dummy = nullptr;
    if (item == nullptr)
        item = &dummy;
    if (group == nullptr || group->count == 0 || group->items == nullptr)
        return 1;
    if (length < 0 || p == nullptr)
        length = 0;
    if (static_cast<uint32_t>(length) < group->min_size)
        return 0;
    *item = nullptr;
    uint32_t plen = group->prefix_len;
    const unsigned char *pmask = (group->flags & BT_FLAG_NOCASE) ? group->prefix_mask : nullptr;
    if (plen > 0 && !MaskedEqual(p, group->prefix, pmask, plen))
        return 1;
    // The byte after the prefix exists, because length ≥ min_size > prefix_len.
    unsigned char b = p[plen];
    int result = 1;
    // A true return means a flag ended the walk at a full match.
    if (WalkRun(group, group->index[b], p, length, final, item, &result))
        return 0;
    /* In the 16-bit modes an upper-case byte may start a run of its own (the low byte of
     * U+0141) beside the run of its lowered letter; both are walked. At most one of them
     * can meet the text, as the byte after them tells a letter from the other. */
    if ((group->flags & BT_FLAG_NOCASE) && b >= 'A' && b <= 'Z' &&
        group->index[b | 0x20] != group->index[b]) {
        if (WalkRun(group, group->index[b | 0x20], p, length, final, item, &result))
            return 0;
    }
    return result;
}

}  // extern "C"
