/* The lossy UTF-8 decoder; see cmdh_utf8.h. */
#include "cmdh_utf8.h"

#include <stdint.h>

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

/* Length of the valid UTF-8 sequence at text[0] (0 when it is invalid or incomplete)
 * and its code point: no over-long forms and no surrogates, as the C.UTF-8 locale's
 * converter has it, and nothing above U+10FFFF, which that converter would pass. */
size_t decode_one(const unsigned char *text, size_t left, wchar_t *out)
{
    unsigned char c = text[0];
    if (c < 0x80) {
        *out = c;
        return 1;
    }
    size_t length;
    uint32_t code;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        code = c & 0x0F;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        code = c & 0x07;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < length)
        return 0;
    if (text[1] < low || text[1] > high)
        return 0;
    code = (code << 6) | (text[1] & 0x3F);
    for (size_t i = 2; i < length; ++i) {
        if (!is_continuation(text[i]))
            return 0;
        code = (code << 6) | (text[i] & 0x3F);
    }
    *out = static_cast<wchar_t>(code);
    return length;
}

/* Walks text, handing each well-formed character to take(code, bytes, length) and each
 * byte that starts none to bad(). */
template <typename Take, typename Bad>
void walk_utf8(const char *text, size_t length, Take take, Bad bad)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t at = 0;
    while (at < length) {
        wchar_t c = 0;
        size_t used = decode_one(bytes + at, length - at, &c);
        if (used == 0) {
            bad();
            ++at;
        } else {
            take(c, text + at, used);
            at += used;
        }
    }
}

} // namespace

std::wstring cmdh_utf8_to_wide(const char *text, size_t length)
{
    std::wstring wide;
    wide.reserve(length);
    walk_utf8(
        text, length, [&](wchar_t c, const char *, size_t) { wide.push_back(c); },
        [&] { wide.push_back(L'?'); });
    return wide;
}

std::string cmdh_utf8_valid(const char *text, size_t length)
{
    std::string valid;
    valid.reserve(length);
    walk_utf8(
        text, length, [&](wchar_t, const char *at, size_t used) { valid.append(at, used); },
        [&] { valid.push_back('?'); });
    return valid;
}
