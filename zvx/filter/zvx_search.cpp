/* Bit-parallel regular expressions and Horspool string search (see zvx_search.h). */
#include "zvx_search.h"

#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

/* ---------- the regular-expression scan ----------
 *
 * One step per byte, as the record defines it:
 *   L = mask[x] & (start | (repeat & D) | (D << 1))
 *   D = L | (optional & (~(run_last | L) ^ ((run_last | L) - run_before)))
 * The chain through D is long (up to nine dependent operations), so the scan avoids
 * stepping where the result is known: a byte whose mask meets none of the positions
 * the idle state can reach (L = 0) leaves the idle state as it is, where the idle state
 * is what D becomes after any byte with L = 0. While D is idle the scan only looks for
 * the next byte that can wake it (memchr for one such byte, a vector compare for up to
 * four) and steps from there; where more bytes wake, it steps every byte. D, the index returned and the state stored
 * are exactly those of stepping every byte. Short data and anchored records step every
 * byte (an anchored record stops at the first byte that empties the state). */

/* Below this many bytes the scan steps every byte: the native masks and the wake set
 * cost about as much as a few hundred steps. */
constexpr size_t kPrefilterMin = 256;

/* Wake sets of at most this many bytes are searched for; with more the scan steps
 * every byte. */
constexpr int kFewBytes = 4;

struct bp_program {
    uint32_t optional, before, run_last, repeat, start, accept;
    bool anchored;
};

/* The masks as the record holds them (big-endian words) or turned native. */
struct record_masks {
    const uint8_t *p;
    uint32_t operator[](uint8_t b) const { return zvx::ld32(p + 4 * b); }
};
struct native_masks {
    uint32_t w[256];
    uint32_t operator[](uint8_t b) const { return w[b]; }
};

template <bool Optional, class Masks>
inline uint32_t bp_step(const bp_program &p, const Masks &m, uint32_t d, uint8_t x)
{
    const uint32_t l = m[x] & (p.start | (p.repeat & d) | (d << 1));
    if (!Optional)
        return l; /* no optional positions: the closure term is zero */
    const uint32_t f = p.run_last | l;
    return l | (p.optional & (~f ^ (f - p.before)));
}

/* Steps every byte. `Anchored` is a parameter so that the test for an empty state is
 * not a data-dependent branch of records that are not anchored. */
template <bool Optional, bool Anchored, class Masks>
long run_plain(const bp_program &p, const Masks &m, uint32_t *state, const uint8_t *data, size_t count)
{
    uint32_t d = *state;
    for (size_t i = 0; i < count; i++) {
        d = bp_step<Optional>(p, m, d, data[i]);
        if (__builtin_expect((d & p.accept) != 0, 0)) {
            *state = d;
            return static_cast<long>(i);
        }
        if (Anchored && d == 0) {
            *state = 0;
            return static_cast<long>(i);
        }
    }
    *state = d;
    return -1;
}

template <class Masks>
long run_plain_any(const bp_program &p, const Masks &m, uint32_t *state, const uint8_t *data, size_t count)
{
    if (p.anchored)
        return p.optional == 0 ? run_plain<false, true>(p, m, state, data, count)
                               : run_plain<true, true>(p, m, state, data, count);
    return p.optional == 0 ? run_plain<false, false>(p, m, state, data, count)
                           : run_plain<true, false>(p, m, state, data, count);
}

/* The bytes that can wake the idle state, while there are at most kFewBytes of them. */
struct wake_set {
    uint8_t few[kFewBytes] = {};
    int count = 0;
    void add(uint8_t b)
    {
        if (count < kFewBytes)
            few[count] = b;
        count++;
    }
    bool has(uint8_t b) const
    {
        for (int k = 0; k < count && k < kFewBytes; k++)
            if (few[k] == b)
                return true;
        return false;
    }
    /* The first index at or after i whose byte wakes, else n. */
    size_t next(const uint8_t *data, size_t i, size_t n) const
    {
        if (count == 0)
            return n;
        if (count == 1) {
            const void *at = memchr(data + i, few[0], n - i);
            return at == nullptr ? n : static_cast<size_t>(static_cast<const uint8_t *>(at) - data);
        }
#ifdef __SSE2__
        const __m128i b0 = _mm_set1_epi8(static_cast<char>(few[0]));
        const __m128i b1 = _mm_set1_epi8(static_cast<char>(few[1]));
        const __m128i b2 = _mm_set1_epi8(static_cast<char>(few[count > 2 ? 2 : 1]));
        const __m128i b3 = _mm_set1_epi8(static_cast<char>(few[count > 3 ? 3 : 1]));
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, b0), _mm_cmpeq_epi8(v, b1)),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, b2), _mm_cmpeq_epi8(v, b3)));
            const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
            if (bits != 0)
                return i + static_cast<size_t>(__builtin_ctz(bits));
        }
#endif
        for (; i < n; i++)
            if (has(data[i]))
                return i;
        return n;
    }
};

/* Steps while the state is busy; while it is idle, jumps to the next waking byte. */
template <bool Optional>
long run_skipping(const bp_program &p, const native_masks &m, const wake_set &wake, uint32_t idle, uint32_t *state,
                  const uint8_t *data, size_t count)
{
    uint32_t d = *state;
    size_t i = 0;
    while (i < count) {
        if (d == idle) {
            i = wake.next(data, i, count);
            if (i == count)
                break;
        }
        /* Busy: step until a match or until the state is idle again. */
        do {
            d = bp_step<Optional>(p, m, d, data[i]);
            if (__builtin_expect((d & p.accept) != 0, 0)) {
                *state = d;
                return static_cast<long>(i);
            }
            i++;
        } while (d != idle && i < count);
    }
    *state = d;
    return -1;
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
    bp_program p;
    p.optional = zvx::ld32(record + 4 * ZVX_BPREG_OPTIONAL);
    p.before = zvx::ld32(record + 4 * ZVX_BPREG_RUN_BEFORE);
    p.run_last = zvx::ld32(record + 4 * ZVX_BPREG_RUN_LAST);
    p.repeat = zvx::ld32(record + 4 * ZVX_BPREG_REPEAT);
    p.start = zvx::ld32(record + 4 * ZVX_BPREG_START);
    p.accept = zvx::ld32(record + 4 * ZVX_BPREG_ACCEPT);
    p.anchored = (zvx::ld32(record + 4 * ZVX_BPREG_ANCHOR) & (1u << 31)) != 0;
    const uint8_t *masks = record + 4 * ZVX_BPREG_MASKS;
    if (count < kPrefilterMin || p.anchored) {
        /* Short data: the masks are read where they lie. */
        return run_plain_any(p, record_masks{masks}, state, data, count);
    }
    native_masks m;
    for (int b = 0; b < 256; b++)
        m.w[b] = zvx::ld32(masks + 4 * b);
    /* The idle state: what any byte that extends nothing leaves behind. */
    const uint32_t idle = p.optional & (~p.run_last ^ (p.run_last - p.before));
    if ((idle & p.accept) != 0)
        return run_plain_any(p, m, state, data, count);
    const uint32_t reach = p.start | (p.repeat & idle) | (idle << 1);
    wake_set wake;
    for (int b = 0; b < 256; b++)
        if (m.w[b] & reach)
            wake.add(static_cast<uint8_t>(b));
    if (wake.count > kFewBytes) {
        /* Many bytes wake: on common data the search for one would stop every few
         * bytes on a branch it cannot predict, which costs more than stepping. */
        return run_plain_any(p, m, state, data, count);
    }
    return p.optional == 0 ? run_skipping<false>(p, m, wake, idle, state, data, count)
                           : run_skipping<true>(p, m, wake, idle, state, data, count);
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
