/* UTF-8 decoding by the client's own rules (not the C library's locale): every
 * configuration text reads the same whatever locale the daemon runs in. */
#include "quilm_utf8.h"

namespace {

/* Decodes one sequence at p: the code point, or -1 for a malformed one. */
int32_t DecodeOne(const unsigned char *&p)
{
    unsigned char c = *p++;
    if (c < 0x80)
        return c;
    int extra;
    int32_t cp, min;
    if ((c & 0xE0) == 0xC0)
        extra = 1, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
        extra = 2, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0)
        extra = 3, cp = c & 0x07, min = 0x10000;
    else
        return -1;
    for (int i = 0; i < extra; ++i) {
        if ((*p & 0xC0) != 0x80)
            return -1; /* also stops at the NUL of a cut sequence */
        cp = (cp << 6) | (*p++ & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    return cp;
}

} // namespace

bool quilm_utf8_valid(const char *text)
{
    if (text == nullptr)
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0)
        if (DecodeOne(p) < 0)
            return false;
    return true;
}

int quilm_utf8_decode(uint32_t *destination, const char *text, size_t units)
{
    if (destination == nullptr || text == nullptr || units == 0 || !quilm_utf8_valid(text))
        return -1;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = 0;
    while (*p != 0 && n + 1 < units)
        destination[n++] = static_cast<uint32_t>(DecodeOne(p));
    destination[n] = 0;
    return 0;
}
