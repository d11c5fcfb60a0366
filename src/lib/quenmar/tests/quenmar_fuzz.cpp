/* Fuzz check of the wildcard matcher against the reference (see quenmar_fuzz.h). */
#include "quenmar_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "quenmar/quenmar.h"
#include "quenmar_reference.h"

namespace {

/* Units per pattern or text: the reference costs their product. */
constexpr size_t kMaxUnits = 512;

using quenmar_ref::u16string;

// Each byte becomes one 16-bit unit, zero-extended: the byte 0xff gives 0x00ff, never 0xffff.
u16string widen(const std::string &s)
{
    u16string out;
    for (unsigned char c : s)
        out.push_back(c);
    return out;
}

/* Pairs of bytes as units, up to the first zero unit. */
u16string pairs(const std::string &s)
{
    u16string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        // Little-endian: the bytes 'a' and 0x01 give 0x0161; an odd last byte is dropped.
        uint16_t unit = static_cast<uint16_t>(static_cast<unsigned char>(s[i]) |
                                              static_cast<unsigned char>(s[i + 1]) << 8);
        // Stopping here gives the matcher, which stops at the first zero unit, and the reference
        // the same string.
        if (unit == 0)
            break;
        out.push_back(unit);
    }
    return out;
}

void agree8(const std::string &p, const std::string &t)
{
    if (match_wildcard_utf8(p.c_str(), t.c_str()) != quenmar_ref::reference(p, t))
        abort();
}

void agree16(const u16string &p, const u16string &t)
{
    if (match_wildcard_string(p.c_str(), t.c_str()) != quenmar_ref::reference(p, t))
        abort();
}

}  // namespace

int quenmar_fuzz(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    const void *nul = memchr(bytes, '\0', size);
    // Without a NUL byte the first half is the pattern: 7 bytes give a 3-byte pattern and a 4-byte
    // text.
    size_t plen = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - bytes)
                                 : size / 2;
    std::string pattern(bytes, plen);
    std::string rest(bytes + plen + (nul != nullptr ? 1 : 0), size - plen - (nul != nullptr ? 1 : 0));
    // The text stops at a further NUL, while pairs gets all of rest, since a zero byte can sit
    // inside a nonzero 16-bit unit.
    std::string text(rest.c_str());
    if (pattern.size() > kMaxUnits || text.size() > kMaxUnits)
        return 0;
    agree8(pattern, text);
    agree16(widen(pattern), widen(text));
    agree16(pairs(pattern), pairs(rest));
    return 0;
}
