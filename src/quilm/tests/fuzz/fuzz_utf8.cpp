/*
 * Checks the client's UTF-8 validator and decoder against an independent reference decoder that
 * tests each byte of a sequence against its allowed range. The first input byte picks the
 * destination's size; the rest, cut at its first NUL, is the text. The reference decides whether
 * the text is well-formed and which code points it holds. quilm_utf8_valid must then agree with
 * it, a refused text must leave the destination as filled, and an accepted one must be cut to
 * units - 1 code points plus a zero, with nothing written beyond. Any difference aborts.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "quilm_fuzz.h"
#include "quilm_utf8.h"

namespace {

/* Reference: the well-formed sequences as ranges of each byte. */
bool Reference(const std::string &text, std::vector<uint32_t> &out)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size(), i = 0;
    // False past the end of the text, so a sequence cut short by the end fails its range test and
    // the whole text is refused.
    auto in = [&](size_t k, unsigned lo, unsigned hi) { return k < n && s[k] >= lo && s[k] <= hi; };
    while (i < n) {
        unsigned b = s[i];
        if (b <= 0x7F) {
            out.push_back(b);
            i += 1;
        } else if (b >= 0xC2 && b <= 0xDF && in(i + 1, 0x80, 0xBF)) {
            // The lead range C2..DF leaves out C0 and C1, the overlong two-byte leads; for
            // example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            out.push_back(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF &&
                   in(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) &&
                   in(i + 2, 0x80, 0xBF)) {
            // After E0 the second byte must be A0..BF, which refuses overlong forms; after ED it
            // must be 80..9F, which refuses the surrogates D800..DFFF.
            out.push_back(((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4 &&
                   in(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) &&
                   in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
            // After F0 the second byte must be 90..BF, which refuses overlong forms; after F4 it
            // must be 80..8F, which refuses anything above U+10FFFF; the leads F5..FF fall through
            // to the refusal.
            out.push_back(((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                          (s[i + 3] & 0x3F));
            i += 4;
        } else {
            // Any other lead byte, a lone continuation byte or a continuation out of range refuses
            // the text.
            return false;
        }
    }
    return true;
}

} // namespace

int QuilmFuzzUtf8(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    /* First byte: the destination's size in units (1 to 64). */
    size_t units = (data[0] % 64) + 1;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    // The client reads NUL-terminated text, so the reference sees only the bytes before the first
    // embedded zero.
    text = text.substr(0, strlen(text.c_str()));

    std::vector<uint32_t> expected;
    bool ok = Reference(text, expected);
    if (quilm_utf8_valid(text.c_str()) != ok)
        abort();
    // One unit more than the decoder is given, and every unit pre-filled, so out[units] shows any
    // write past the destination's end.
    std::vector<uint32_t> out(units + 1, 0xDEADBEEF);
    int rc = quilm_utf8_decode(out.data(), text.c_str(), units);
    if (rc != (ok ? 0 : -1))
        abort();
    if (!ok) {
        if (out[0] != 0xDEADBEEF)
            abort(); /* a refused text leaves the destination */
        return 0;
    }
    // The decoder keeps at most units - 1 code points; with units 1 it keeps none and writes only
    // the zero at out[0].
    size_t kept = expected.size() < units - 1 ? expected.size() : units - 1;
    for (size_t i = 0; i < kept; ++i)
        if (out[i] != expected[i])
            abort();
    if (out[kept] != 0 || out[units] != 0xDEADBEEF)
        abort();
    return 0;
}
