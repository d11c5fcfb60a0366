/* Bit-parallel regular expressions and Horspool string search (see zvx_search.h). */
#include "zvx_search.h"

#include <string.h>

#include "qkf_bytes.h"

namespace {

constexpr uint8_t make_lower(int c) { return static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c); }
constexpr uint8_t make_upper(int c) { return static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c); }

struct case_tables {
    uint8_t lower[256];
    uint8_t upper[256];
    constexpr case_tables() : lower(), upper()
    {
        for (int c = 0; c < 256; c++) {
            lower[c] = make_lower(c);
            upper[c] = make_upper(c);
        }
    }
};
constexpr case_tables kCase;

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* Whether byte c belongs to the class of a lower-case class letter or ".". */
bool in_class(int letter, int c)
{
    switch (letter) {
    case 'd': return is_digit(c);
    case 'a': return is_letter(c);
    case 'w': return is_letter(c) || is_digit(c);
    case 's': return is_space(c);
    case 'p': return c >= 32 && c <= 126 && !is_letter(c) && !is_digit(c) && !is_space(c);
    case 'c': return false;
    default: return true; /* "." */
    }
}

bool class_letter(int letter)
{
    return letter == '.' || strchr("adwspcADWSPC", letter) != nullptr;
}

/* The 256 bytes of a class letter as a set (bit c % 8 of byte c / 8). */
void class_set(int letter, uint8_t set[32])
{
    const bool complement = letter >= 'A' && letter <= 'Z';
    const int lower = complement ? letter + 32 : letter;
    for (int c = 0; c < 256; c++)
        if (in_class(lower, c) != complement)
            set[c / 8] = static_cast<uint8_t>(set[c / 8] | (1u << (c % 8)));
}

int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* One escape at text[i] == '\\': a literal byte (>= 0, *cls = 0) or a class (*cls set
 * to its letter); *used gets the characters taken. Negative on an error. */
int read_escape(const char *text, size_t length, size_t i, int *cls, size_t *used)
{
    *cls = 0;
    if (i + 1 >= length)
        return ZVX_BPREG_EENDESCAPE;
    const int e = static_cast<uint8_t>(text[i + 1]);
    *used = 2;
    if (e == 'n')
        return '\n';
    if (e == 'r')
        return '\r';
    if (e == '"' || e == '\\' || (e != 0 && strchr("|?*+[^-]", e) != nullptr))
        return e;
    if (class_letter(e)) {
        *cls = e;
        return 0;
    }
    if (e == 'x') {
        if (i + 3 >= length)
            return ZVX_BPREG_EBADESCAPE;
        const int hi = hex_value(static_cast<uint8_t>(text[i + 2]));
        const int lo = hex_value(static_cast<uint8_t>(text[i + 3]));
        if (hi < 0 || lo < 0)
            return ZVX_BPREG_EBADESCAPE;
        *used = 4;
        return hi << 4 | lo;
    }
    return ZVX_BPREG_EBADESCAPE;
}

void set_bit(uint8_t set[32], int c) { set[c / 8] = static_cast<uint8_t>(set[c / 8] | (1u << (c % 8))); }

/* A bracket class from text[i] == '['; *end gets the position after "]". */
int read_bracket(const char *text, size_t length, size_t i, uint8_t set[32], size_t *end)
{
    i++;
    bool complement = false;
    if (i < length && text[i] == '^') {
        complement = true;
        i++;
    }
    int held = -1;       /* a literal that may still open a range */
    int range_from = -1; /* after "x-" */
    for (;;) {
        if (i >= length)
            return ZVX_BPREG_EBRACKET;
        const int c = static_cast<uint8_t>(text[i]);
        if (c == ']') {
            if (range_from >= 0)
                return ZVX_BPREG_EBRACKET;
            if (held >= 0)
                set_bit(set, held);
            i++;
            break;
        }
        if (c == '^')
            return ZVX_BPREG_EBRACKET;
        if (c == '-') {
            if (held < 0 || range_from >= 0)
                return ZVX_BPREG_EBRACKET;
            range_from = held;
            held = -1;
            i++;
            continue;
        }
        int literal = c;
        size_t used = 1;
        if (c == '\\') {
            int cls = 0;
            literal = read_escape(text, length, i, &cls, &used);
            if (literal < 0)
                return literal;
            if (cls != 0) {
                if (range_from >= 0)
                    return ZVX_BPREG_EBRACKET;
                if (held >= 0)
                    set_bit(set, held);
                held = -1;
                class_set(cls, set);
                i += used;
                continue;
            }
        }
        i += used;
        if (range_from >= 0) {
            for (int x = range_from; x <= literal; x++)
                set_bit(set, x);
            range_from = -1;
            continue;
        }
        if (held >= 0)
            set_bit(set, held);
        held = literal;
    }
    if (complement)
        for (int k = 0; k < 32; k++)
            set[k] = static_cast<uint8_t>(~set[k]);
    *end = i;
    return 0;
}

} // namespace

extern "C" {

unsigned char trlower[256] = {
#define R(n) kCase.lower[n], kCase.lower[n + 1], kCase.lower[n + 2], kCase.lower[n + 3]
#define R16(n) R(n), R(n + 4), R(n + 8), R(n + 12)
    R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R
};
unsigned char trupper[256] = {
#define R(n) kCase.upper[n], kCase.upper[n + 1], kCase.upper[n + 2], kCase.upper[n + 3]
    R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R
#undef R16
};

int fillspecial(uint8_t *record, int position, int letter, uint8_t *set)
{
    if (!class_letter(letter))
        return -1;
    if (set != nullptr) {
        class_set(letter, set);
        return 0;
    }
    if (record == nullptr || position < 0 || position >= ZVX_BPREG_MAX_POSITIONS)
        return -1;
    uint8_t bytes[32] = {};
    class_set(letter, bytes);
    for (int c = 0; c < 256; c++)
        if (bytes[c / 8] & (1u << (c % 8))) {
            uint8_t *w = record + 4 * (ZVX_BPREG_MASKS + c);
            zvx::st32(w, zvx::ld32(w) | (1u << position));
        }
    return 0;
}

int bpreg_compile(const char *pattern, size_t length, uint8_t *record)
{
    if (record == nullptr || (pattern == nullptr && length > 0))
        return ZVX_BPREG_EARG;
    size_t i = 0;
    const bool anchored = length > 0 && pattern[0] == '^';
    if (anchored)
        i = 1;
    if (i == length)
        return 0;

    uint32_t mask[256] = {};
    uint32_t optional = 0, repeat = 0, start = 0, accept = 0;
    int pos = -1;
    enum { kNone, kPosition, kQuantifier, kAlternative } last = kNone;
    bool next_starts = false;

    while (i < length) {
        const int c = static_cast<uint8_t>(pattern[i]);
        if (c == '?' || c == '*' || c == '+') {
            if (last != kPosition && last != kQuantifier)
                return ZVX_BPREG_EQUANT;
            if (c != '+')
                optional |= 1u << pos;
            if (c != '?')
                repeat |= 1u << pos;
            last = kQuantifier;
            i++;
            continue;
        }
        if (c == '|') {
            if (anchored || last != kPosition)
                return ZVX_BPREG_EALTERN;
            accept |= 1u << pos;
            next_starts = true;
            last = kAlternative;
            i++;
            continue;
        }
        uint8_t set[32] = {};
        if (c == '\\') {
            int cls = 0;
            size_t used = 0;
            const int b = read_escape(pattern, length, i, &cls, &used);
            if (b < 0)
                return b;
            if (cls != 0)
                class_set(cls, set);
            else
                set_bit(set, b);
            i += used;
        } else if (c == '[') {
            const int rc = read_bracket(pattern, length, i, set, &i);
            if (rc < 0)
                return rc;
        } else {
            set_bit(set, c);
            i++;
        }
        if (pos + 1 >= ZVX_BPREG_MAX_POSITIONS)
            return ZVX_BPREG_ETOOLONG;
        pos++;
        if (next_starts)
            start |= 1u << pos;
        next_starts = false;
        for (int b = 0; b < 256; b++)
            if (set[b / 8] & (1u << (b % 8)))
                mask[b] |= 1u << pos;
        last = kPosition;
    }
    if (last == kQuantifier)
        return ZVX_BPREG_EQUANT;
    if (last == kAlternative)
        return ZVX_BPREG_EALTERN;

    start |= 1u;
    accept |= 1u << pos;
    uint32_t before = 0, run_last = 0;
    for (int k = 0; k <= pos; k++) {
        if (!(optional & (1u << k)))
            continue;
        if (k == 0 || !(optional & (1u << (k - 1))))
            before |= k == 0 ? 1u << 31 : 1u << (k - 1);
        if (k == pos || !(optional & (1u << (k + 1))))
            run_last |= 1u << k;
    }
    zvx::st32(record + 4 * ZVX_BPREG_OPTIONAL, optional);
    zvx::st32(record + 4 * ZVX_BPREG_RUN_BEFORE, before);
    zvx::st32(record + 4 * ZVX_BPREG_RUN_LAST, run_last);
    for (int b = 0; b < 256; b++)
        zvx::st32(record + 4 * (ZVX_BPREG_MASKS + b), mask[b]);
    zvx::st32(record + 4 * ZVX_BPREG_REPEAT, repeat);
    zvx::st32(record + 4 * ZVX_BPREG_START, start);
    zvx::st32(record + 4 * ZVX_BPREG_ACCEPT, accept);
    zvx::st32(record + 4 * ZVX_BPREG_ANCHOR, anchored ? 1u << 31 : 0);
    return 0;
}

long bpreg_scan(const uint8_t *record, uint32_t *state, const uint8_t *data, size_t count)
{
    const uint32_t optional = zvx::ld32(record + 4 * ZVX_BPREG_OPTIONAL);
    const uint32_t before = zvx::ld32(record + 4 * ZVX_BPREG_RUN_BEFORE);
    const uint32_t run_last = zvx::ld32(record + 4 * ZVX_BPREG_RUN_LAST);
    const uint32_t repeat = zvx::ld32(record + 4 * ZVX_BPREG_REPEAT);
    const uint32_t start = zvx::ld32(record + 4 * ZVX_BPREG_START);
    const uint32_t accept = zvx::ld32(record + 4 * ZVX_BPREG_ACCEPT);
    const bool anchored = (zvx::ld32(record + 4 * ZVX_BPREG_ANCHOR) & (1u << 31)) != 0;
    const uint8_t *masks = record + 4 * ZVX_BPREG_MASKS;
    uint32_t d = *state;
    size_t i = 0;
    if (optional == 0 && !anchored) {
        /* No optional positions: the closure term is zero. */
        for (; i < count; i++) {
            d = zvx::ld32(masks + 4 * data[i]) & (start | (repeat & d) | (d << 1));
            if (__builtin_expect((d & accept) != 0, 0)) {
                *state = d;
                return static_cast<long>(i);
            }
        }
        *state = d;
        return -1;
    }
    for (; i < count; i++) {
        const uint32_t l = zvx::ld32(masks + 4 * data[i]) & (start | (repeat & d) | (d << 1));
        const uint32_t f = run_last | l;
        d = l | (optional & (~f ^ (f - before)));
        if (__builtin_expect((d & accept) != 0 || (d == 0 && anchored), 0)) {
            if (d & accept) {
                *state = d;
                return static_cast<long>(i);
            }
            *state = 0;
            return static_cast<long>(i);
        }
    }
    *state = d;
    return -1;
}

void hp_prep(uint8_t *pattern, uint32_t m, uint8_t *record, int nocase)
{
    for (int b = 0; b < 256; b++)
        zvx::st32(record + 4 * b, m);
    for (uint32_t i = 0; i < m; i++) {
        uint8_t b = pattern[i];
        if (nocase) {
            b = trlower[b];
            pattern[i] = b;
        }
        if (i + 1 >= m)
            break;
        zvx::st32(record + 4 * b, m - 1 - i);
        if (nocase)
            zvx::st32(record + 4 * trupper[b], m - 1 - i);
    }
    zvx::st32(record + 4 * ZVX_HP_LENGTH, m);
}

} // extern "C"

namespace {

/* The search loop over a skip table of native words (`Fold`: compare lower-cased). */
template <bool Fold>
long hp_loop(const uint32_t *skip, const uint8_t *pattern, size_t m, const uint8_t *data, size_t length, size_t e)
{
    const uint8_t last = pattern[m - 1];
    while (e <= length) {
        const uint8_t x = data[e - 1];
        if ((Fold ? trlower[x] : x) == last) {
            const uint8_t *w = data + e - m;
            size_t j = m - 1;
            while (j > 0 && (Fold ? trlower[w[j - 1]] : w[j - 1]) == pattern[j - 1])
                j--;
            if (j == 0)
                return static_cast<long>(e);
        }
        e += skip[x];
    }
    return -1;
}

} // namespace

extern "C" {

long hp_scan(const uint8_t *record, const uint8_t *pattern, const uint8_t *data, size_t length, size_t start)
{
    const size_t m = zvx::ld32(record + 4 * ZVX_HP_LENGTH);
    const bool nocase = zvx::ld32(record + 4 * ZVX_HP_NOCASE) != 0;
    if (start > length || m > length - start)
        return -1;
    if (m == 0)
        return static_cast<long>(start);
    /* Big-endian words turned native once; a damaged zero skip still moves on. */
    uint32_t skip[256];
    for (int b = 0; b < 256; b++) {
        const uint32_t v = zvx::ld32(record + 4 * b);
        skip[b] = v == 0 ? 1 : v;
    }
    return nocase ? hp_loop<true>(skip, pattern, m, data, length, start + m)
                  : hp_loop<false>(skip, pattern, m, data, length, start + m);
}

} // extern "C"
