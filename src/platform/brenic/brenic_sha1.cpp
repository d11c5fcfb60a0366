/* SHA-1 (of objects, for the quorel lists and cloud queries) and CRC-32 (of backup
 * bodies), so that the engine links nothing but the C++ runtime. */
#include <string.h>

#include "brenic_internal.h"

namespace brenic {

namespace {

// Callers pass only 1, 5 and 30; a count of 0 would shift by 32.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Folds one 64-byte block, read as big-endian words, into the five-word state h; the working
// copies a to e are added back at the end.
void Compress(uint32_t h[5], const uint8_t block[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 |
               (uint32_t)block[4 * i + 2] << 8 | block[4 * i + 3];
    for (int i = 16; i < 80; ++i)
        w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

Sha1::Sha1() : h{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0} {}

void Sha1::Update(const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    length += size;
    while (size > 0) {
        // With nothing buffered, whole blocks are compressed straight from the caller's bytes,
        // skipping the copy into block.
        if (used == 0 && size >= 64) {
            Compress(h, p);
            p += 64;
            size -= 64;
            continue;
        }
        // Copies the lesser of the room left and the input left: with 60 bytes buffered and 10
        // given, 4 complete the block and 6 start the next.
        size_t n = 64 - used < size ? 64 - used : size;
        memcpy(block + used, p, n);
        used += n;
        p += n;
        size -= n;
        if (used == 64) {
            Compress(h, block);
            used = 0;
        }
    }
}

void Sha1::Final(uint8_t digest[20])
{
    // The bit count is taken before padding, since the Update calls below add to length.
    uint64_t bits = length * 8;
    uint8_t pad = 0x80;
    Update(&pad, 1);
    uint8_t zero = 0;
    // The zeros stop where 8 bytes remain for the length; if the 0x80 landed past byte 55, the
    // loop fills and compresses that block and goes on to byte 56 of the next.
    while (used != 56)
        Update(&zero, 1);
    uint8_t tail[8];
    for (int i = 0; i < 8; ++i)
        tail[i] = (uint8_t)(bits >> (56 - 8 * i));
    Update(tail, 8);
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = (uint8_t)(h[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(h[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(h[i] >> 8);
        digest[4 * i + 3] = (uint8_t)h[i];
    }
}

// Table-driven reflected CRC-32 with the table built once; the inversions on entry and exit let
// calls chain, starting from 0 and passing each result back in.
uint32_t Crc32(uint32_t crc, const void *data, size_t size)
{
    static uint32_t table[256];
    static std::once_flag once;
    std::call_once(once, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    });
    const uint8_t *p = static_cast<const uint8_t *>(data);
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

} // namespace brenic
