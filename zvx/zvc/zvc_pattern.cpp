/* Pattern strings of payload rules: escapes, hexadecimal runs between "|", character
 * classes, and extended patterns (a class in the middle of a pattern cuts it into a
 * chain of entries). */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_internal.h"

namespace zvc {

namespace {

constexpr size_t kEntry = 32;
constexpr int kInitialPatterns = 128;
constexpr uint64_t kFlagOffsetGiven = 1ull << 39;

/* Entry fields */
constexpr size_t kLength = 3;
constexpr size_t kString = 4;
constexpr size_t kFirst = 12;
constexpr size_t kSecond = 14;
constexpr size_t kLeading = 16;
constexpr size_t kTrailing = 17;
constexpr size_t kXNumber = 19;
constexpr size_t kStartPos = 20;
constexpr size_t kEndPos = 21;
constexpr size_t kFlags = 24;

int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Room for one more entry beyond `count`: false without memory. */
bool make_room(vec &v)
{
    if (v.v != nullptr && v.count < v.cap - (kInitialPatterns - 1))
        return true;
    const int cap = v.v == nullptr ? kInitialPatterns : v.cap + v.cap / 2 + kInitialPatterns;
    if (cap < v.cap)
        return false;
    uint8_t *p = static_cast<uint8_t *>(realloc(v.v, static_cast<size_t>(cap) * kEntry));
    if (p == nullptr)
        return false;
    memset(p + static_cast<size_t>(v.cap) * kEntry, 0, static_cast<size_t>(cap - v.cap) * kEntry);
    v.v = p;
    v.cap = cap;
    return true;
}

uint8_t *entry_at(parse_info *pi, int index)
{
    return pi->tags[pi->current_tag].patterns.v + static_cast<size_t>(index) * kEntry;
}

/* Writes one pattern byte into the string area, growing it when needed. */
void put(parse_info *pi, uint32_t offset, uint8_t byte)
{
    const zvx::rec pd(pi->directory, zvx::kPatternDirSize);
    uint8_t *area = pd.ptr(zvx::pd::kStrings);
    int32_t length = pd.i32(zvx::pd::kStringLength);
    if (static_cast<int64_t>(offset) >= length) {
        const int64_t more = static_cast<int64_t>(offset) + 1 - length;
        const uint8_t zero[64] = {};
        for (int64_t left = more; left > 0; left -= 64)
            addstrn(&area, &length, zero, static_cast<int>(left < 64 ? left : 64));
        pd.set_ptr(zvx::pd::kStrings, area);
        pd.set_i32(zvx::pd::kStringLength, length);
    }
    area[offset] = byte;
}

} // namespace

int getclass(int letter)
{
    switch (letter) {
    case 'a': return 1;
    case 'd': return 2;
    case 'w': return 3;
    case 's': return 4;
    case 'p': return 8;
    case 'c': return 16;
    case 'A': return 254;
    case 'D': return 253;
    case 'W': return 252;
    case 'S': return 251;
    case 'P': return 247;
    case 'C': return 239;
    case '.': return 255;
    default: return -1;
    }
}

int hexpipe(const char *text, int length, uint8_t *out, int *count)
{
    const int allowed = *count;
    int n = 0, high = -1, i = 0;
    for (; i < length; i++) {
        const int c = static_cast<uint8_t>(text[i]);
        if (c == '|')
            break;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-')
            continue;
        const int v = hex_digit(c);
        if (v < 0)
            return -1;
        if (high < 0) {
            high = v;
            continue;
        }
        if (n >= allowed)
            return -1;
        out[n++] = static_cast<uint8_t>(high << 4 | v);
        high = -1;
    }
    if (high >= 0)
        return -1;
    *count = n;
    return i == length ? 0 : length - i;
}

uint8_t *current_pattern(parse_info *pi)
{
    vec &v = pi->tags[pi->current_tag].patterns;
    if (!make_room(v))
        return nullptr;
    return v.v + static_cast<size_t>(v.count) * kEntry;
}

namespace {

/* What reading one segment of a pattern left: its result (the start position plus the
 * bytes it produced, -1 after an error), and, for an extended pattern, where in the
 * text the continuation starts and from which position it is read. */
struct segment {
    int result = -1;
    int index = 0;  /* the segment's record */
    int rest = -1;  /* offset of the continuation in the text, -1 = none */
    int from = 0;   /* start position of the continuation */
};

/* One segment: leading classes, or only trailing classes of the previous segment, or
 * the fixed part; when a continuation follows, the next record is made ready for it.
 * The caller reads the continuation (parsepat, a loop: a pattern of any number of
 * segments needs no deeper stack). */
segment read_segment(parse_info *pi, const char *text, int length, int start, int continuation)
{
    segment out;
    tag_record &tr = pi->tags[pi->current_tag];
    if (current_pattern(pi) == nullptr) {
        errf(pi, "parse error in pattern");
        return out;
    }
    const int index = tr.patterns.count;
    out.index = index;
    zvx::rec r(entry_at(pi, index), kEntry);
    r.set_u8(kLeading, 0);
    const uint32_t offset = r.u32(kString);
    int e = 0;
    int i = 0;

    /* Leading classes. */
    while (i < length && text[i] == '\\') {
        if (length - i < 2) {
            errf(pi, "trailing \\ on pattern");
            return out;
        }
        const int code = getclass(static_cast<uint8_t>(text[i + 1]));
        if (code < 0)
            break;
        put(pi, offset + static_cast<uint32_t>(e++), static_cast<uint8_t>(code));
        r.set_u8(kLeading, static_cast<uint8_t>(r.u8(kLeading) + 1));
        i += 2;
    }
    if (i == length && e > 0) {
        if (!continuation) {
            errf(pi, "invalid pattern: has only char class content and no fixed string part");
            return out;
        }
        /* Trailing classes of the previous segment: a counter on it. */
        const zvx::rec prev(entry_at(pi, index - 1), kEntry);
        prev.set_u8(kTrailing, static_cast<uint8_t>(e));
        prev.set_u8(kLength, static_cast<uint8_t>(prev.u8(kLength) + e));
        prev.set_u8(kStartPos, static_cast<uint8_t>(prev.u8(kStartPos) + e));
        prev.set_u8(kEndPos, static_cast<uint8_t>(start + e));
        tr.counters++;
        if (tr.counters > kMaxCounters)
            errf(pi, "too many counters");
        const uint64_t flags = prev.u64(kFlags);
        prev.set_u64(kFlags, (flags & 0x0000ffffffffffffull) | static_cast<uint64_t>(tr.counters & 0xffff) << 48);
        tr.patterns.count--;
        out.result = start + e;
        return out;
    }

    /* The fixed part. */
    int rest = -1; /* where the continuation starts */
    while (i < length && rest < 0) {
        const int c = static_cast<uint8_t>(text[i]);
        if (c == '|') {
            uint8_t bytes[256];
            int n = static_cast<int>(sizeof bytes);
            const int left = hexpipe(text + i + 1, length - i - 1, bytes, &n);
            if (left <= 0) {
                errf(pi, "parse error in hexpipe");
                return out;
            }
            const int close = length - left;
            if (text[close] != '|') {
                errf(pi, "unterminated hexpipe");
                return out;
            }
            for (int k = 0; k < n; k++)
                put(pi, offset + static_cast<uint32_t>(e++), bytes[k]);
            i = close + 1;
            continue;
        }
        if (c != '\\') {
            put(pi, offset + static_cast<uint32_t>(e++), static_cast<uint8_t>(c));
            i++;
            continue;
        }
        if (i + 1 >= length) {
            errf(pi, "missing escape char");
            return out;
        }
        const int d = static_cast<uint8_t>(text[i + 1]);
        int byte = -1;
        if (d == '\\' || d == '|')
            byte = d;
        else if (d == 'n')
            byte = 10;
        else if (d == 'r')
            byte = 13;
        else if (d == 'x') {
            if (i + 3 >= length) {
                errf(pi, "missing escaped hex byte");
                return out;
            }
            const int hi = hex_digit(static_cast<uint8_t>(text[i + 2]));
            const int lo = hex_digit(static_cast<uint8_t>(text[i + 3]));
            if (hi < 0 || lo < 0) {
                errf(pi, "invalid escaped hex byte");
                return out;
            }
            put(pi, offset + static_cast<uint32_t>(e++), static_cast<uint8_t>(hi << 4 | lo));
            i += 4;
            continue;
        } else if (getclass(d) >= 0) {
            rest = i;
            break;
        } else {
            errf(pi, "unrecognised escape sequence");
            return out;
        }
        put(pi, offset + static_cast<uint32_t>(e++), static_cast<uint8_t>(byte));
        i += 2;
    }

    if (e < 1 || e > 255) { /* the length is one byte */
        errf(pi, "parse error in pattern");
        return out;
    }
    r = zvx::rec(entry_at(pi, index), kEntry);
    r.set_u8(kLength, static_cast<uint8_t>(e));
    r.set_u8(kTrailing, 0);
    const bool offset_given = (r.u64(kFlags) & kFlagOffsetGiven) != 0;
    for (size_t field : {kFirst, kSecond}) {
        int v = r.i16(field);
        if (v == 0)
            continue;
        v += e;
        if (offset_given)
            v -= 1;
        r.set_i16(field, static_cast<int16_t>(v));
    }
    r.set_u8(kStartPos, static_cast<uint8_t>(start + e));
    r.set_u8(kEndPos, static_cast<uint8_t>(start + e));
    out.result = start + e;
    if (rest < 0)
        return out;

    /* An extended pattern: the rest goes into the next entry. */
    if (!continuation) {
        pi->xpatterns++;
        r.set_u8(kXNumber, static_cast<uint8_t>(pi->xpatterns));
        if (pi->xpatterns > kMaxXPatterns)
            errf(pi, "too many extended patterns in filter(16)");
    }
    tr.patterns.count++;
    if (current_pattern(pi) == nullptr) {
        errf(pi, "parse error in pattern");
        out.result = -1;
        return out;
    }
    uint8_t *self = entry_at(pi, index);
    uint8_t *next = entry_at(pi, index + 1);
    memcpy(next, self, kEntry);
    zvx::st32(next + kString, offset + static_cast<uint32_t>(e));
    out.from = continuation ? start + e : 0;
    self[kStartPos] = static_cast<uint8_t>(out.from);
    out.rest = rest;
    return out;
}

} // namespace

int parsepat(parse_info *pi, const char *text, int length, int start, int continuation)
{
    tag_record &tr = pi->tags[pi->current_tag];
    /* Records of the chain whose end position is the result of the segment after them. */
    std::vector<int> waiting;
    std::vector<int> results;
    const int pending = pi->counter_pending;
    int cont = continuation;
    for (;;) {
        const segment seg = read_segment(pi, text, length, start, cont);
        if (seg.result < 0) {
            pi->counter_pending = pending;
            return -1;
        }
        results.push_back(seg.result);
        if (seg.rest < 0)
            break;
        /* The counter pending for the rule is set aside for the rest of the pattern. */
        pi->counter_pending = 0;
        waiting.push_back(seg.index);
        text += seg.rest;
        length -= seg.rest;
        start = seg.from;
        cont = 1;
    }
    for (size_t k = waiting.size(); k-- > 0;)
        entry_at(pi, waiting[k])[kEndPos] = static_cast<uint8_t>(results[k + 1]);
    pi->counter_pending = pending;
    /* The continuation only added trailing classes: not an extended pattern after all. */
    if (!continuation && !waiting.empty() && tr.patterns.count == waiting[0]) {
        pi->xpatterns--;
        entry_at(pi, waiting[0])[kXNumber] = 0;
    }
    return results[0];
}

} // namespace zvc
