/* Fuzz target for the regular-expression compiler and both scanners. The input is an
 * expression up to the first NUL byte, then data: the expression is compiled, and when
 * it compiles, its record must be well formed (bit 0 starts, some position accepts,
 * runs only over optional positions) and is run over the data in two pieces, and over
 * the data repeated to a length where the scan skips idle bytes, where every result
 * must be that of stepping byte by byte; the same bytes also go through the string
 * search as a pattern of its first bytes. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qkf_bytes.h"
#include "zvx_search.h"
#include "zvx_search_reference.h"

namespace {

/* The data repeated to 700 bytes, scanned to the end by both scans. */
void compare_long(const uint8_t *record, const uint8_t *rest, size_t rlen)
{
    uint8_t tiled[700];
    size_t n = 0;
    while (rlen > 0 && n < sizeof tiled) {
        const size_t take = rlen < sizeof tiled - n ? rlen : sizeof tiled - n;
        memcpy(tiled + n, rest, take);
        n += take;
    }
    uint32_t ours = 0, want = 0;
    size_t at = 0;
    while (at < n) {
        const long a = bpreg_scan(record, &ours, tiled + at, n - at);
        const long b = bpreg_scan_reference(record, &want, tiled + at, n - at);
        if (a != b || ours != want)
            abort();
        if (a < 0)
            break;
        at += static_cast<size_t>(a) + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    const size_t plen = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    const uint8_t *rest = nul != nullptr ? nul + 1 : data + size;
    const size_t rlen = static_cast<size_t>(data + size - rest);

    uint8_t record[ZVX_BPREG_SIZE] = {};
    const int rc = bpreg_compile(reinterpret_cast<const char *>(data), plen, record);
    if (rc > 0 || rc < ZVX_BPREG_EARG)
        abort();
    if (rc == 0 && plen > 0 && !(plen == 1 && data[0] == '^')) {
        const uint32_t optional = zvx::ld32(record + 4 * ZVX_BPREG_OPTIONAL);
        if (!(zvx::ld32(record + 4 * ZVX_BPREG_START) & 1u) || zvx::ld32(record + 4 * ZVX_BPREG_ACCEPT) == 0)
            abort();
        if ((zvx::ld32(record + 4 * ZVX_BPREG_RUN_LAST) & ~optional) != 0)
            abort();
        uint32_t state = 0;
        const size_t half = rlen / 2;
        const long a = bpreg_scan(record, &state, rest, half);
        const long b = bpreg_scan(record, &state, rest + half, rlen - half);
        if (a >= static_cast<long>(half) || b >= static_cast<long>(rlen - half) + 0 || a < -1 || b < -1)
            abort();
        compare_long(record, rest, rlen);
    }

    uint8_t hp[ZVX_HP_SIZE] = {};
    const size_t m = plen < 40 ? plen : 40;
    uint8_t pattern[40];
    memcpy(pattern, data, m);
    const int nocase = m > 0 && (data[0] & 1);
    hp_prep(pattern, static_cast<uint32_t>(m), hp, nocase);
    zvx::st32(hp + 4 * ZVX_HP_NOCASE, static_cast<uint32_t>(nocase));
    const long e = hp_scan(hp, pattern, rest, rlen, 0);
    if (e != -1 && (e < static_cast<long>(m) || e > static_cast<long>(rlen)))
        abort();
    return 0;
}
