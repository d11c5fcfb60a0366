/* Scrambler fast paths.
 *
 * Scrambling (writer): k before byte i is k0 + sum over j < i of (c_j + p_j) + c_i, with
 * c_j = pokey[j mod 9]: an exclusive prefix sum of bytes, done 16 bytes at a time with
 * SSE2 shifts.
 *
 * Unscrambling (readers): with t = k + c and p = t ^ s, the next state is
 * t + (t ^ s) = s + 2 (t & ~s) (mod 256). Bit j of the next state depends only on bits
 * 0 to j-1 of the previous one, so after 8 bytes the state no longer depends on where
 * it started: the state before byte i is fixed by the 8 stored bytes before it. Each
 * byte from offset 8 on is therefore unscrambled on its own, from stored bytes i-8..i,
 * 32 bytes at a time in vectors; blocks run from the back so that the stored bytes they
 * read are not yet replaced. The first 8 bytes take the plain loop from state 0. */
#include "qkf_scramble.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
const uint32_t pokey[9] = {0x5b, 0xc3, 0x27, 0x91, 0xe4, 0x3d, 0xa8, 0x6f, 0x12};
}

namespace zvx {

namespace {

constexpr size_t kVec = 32;
typedef uint8_t v32 __attribute__((vector_size(kVec)));

inline unsigned next_kix(unsigned kix) { return kix == kPokeyLength - 1 ? 0 : kix + 1; }

/* Key bytes for a vector whose first byte has key position `phase`. */
struct key_vectors {
    v32 v[kPokeyLength];
    key_vectors()
    {
        for (unsigned ph = 0; ph < kPokeyLength; ph++)
            for (unsigned l = 0; l < kVec; l++)
                v[ph][l] = static_cast<uint8_t>(pokey[(ph + l) % kPokeyLength]);
    }
};

const key_vectors &keys()
{
    static const key_vectors k;
    return k;
}

inline __attribute__((always_inline)) void unscramble_blocks(uint8_t *b, size_t n)
{
    const key_vectors &kv = keys();
    const size_t nb = (n - 8) / kVec;
    const size_t tail = 8 + nb * kVec;

    /* Tail after the last whole vector: the state from the 8 bytes before it. */
    uint8_t k = 0;
    for (size_t j = tail - 8; j < tail; j++) {
        const uint8_t t = static_cast<uint8_t>(k + pokey[j % kPokeyLength]);
        k = static_cast<uint8_t>(b[j] + 2 * (t & ~b[j]));
    }
    for (size_t j = tail; j < n; j++) {
        const uint8_t t = static_cast<uint8_t>(k + pokey[j % kPokeyLength]);
        const uint8_t s = b[j];
        b[j] = static_cast<uint8_t>(t ^ s);
        k = static_cast<uint8_t>(t + (t ^ s));
    }

    for (size_t blk = nb; blk-- > 0;) {
        const size_t i0 = 8 + blk * kVec;
        v32 kk = {};
        size_t ph = (i0 - 8) % kPokeyLength;
        for (size_t m = 0; m < 8; m++) {
            v32 s;
            memcpy(&s, b + i0 - 8 + m, kVec);
            const v32 t = kk + kv.v[ph];
            const v32 u = t & ~s;
            kk = s + u + u;
            ph = next_kix(static_cast<unsigned>(ph));
        }
        v32 s;
        memcpy(&s, b + i0, kVec);
        const v32 out = (kk + kv.v[ph]) ^ s;
        memcpy(b + i0, &out, kVec);
    }

    scramble_state st;
    unscramble_ref(st, b, 8);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void unscramble_blocks_avx2(uint8_t *b, size_t n)
{
    unscramble_blocks(b, n);
}
#endif

} // namespace

void scramble_ref(scramble_state &st, const uint8_t *in, uint8_t *out, size_t n)
{
    uint32_t k = st.k;
    unsigned kix = st.kix;
    for (size_t i = 0; i < n; i++) {
        k += pokey[kix];
        const uint8_t p = in[i];
        out[i] = static_cast<uint8_t>(k) ^ p;
        k += p;
        kix = (kix + 1) % kPokeyLength;
    }
    st.k = k;
    st.kix = kix;
}

void unscramble_ref(scramble_state &st, uint8_t *buf, size_t n)
{
    uint32_t k = st.k;
    unsigned kix = st.kix;
    for (size_t i = 0; i < n; i++) {
        k += pokey[kix];
        const uint8_t p = static_cast<uint8_t>(k) ^ buf[i];
        buf[i] = p;
        k += p;
        kix = (kix + 1) % kPokeyLength;
    }
    st.k = k;
    st.kix = kix;
}

void scramble(scramble_state &st, const uint8_t *in, uint8_t *out, size_t n)
{
    uint32_t k = st.k;
    unsigned kix = st.kix;
    size_t i = 0;
#if defined(__SSE2__)
    if (n >= 16) {
        __m128i key[kPokeyLength];
        for (unsigned ph = 0; ph < kPokeyLength; ph++) {
            uint8_t t[16];
            for (unsigned l = 0; l < 16; l++)
                t[l] = static_cast<uint8_t>(pokey[(ph + l) % kPokeyLength]);
            key[ph] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t));
        }
        __m128i kv = _mm_set1_epi8(static_cast<char>(k));
        for (; i + 16 <= n; i += 16) {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
            __m128i x = _mm_add_epi8(key[kix], p);
            x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
            /* state before byte l (its key added) = k + inclusive prefix - p */
            const __m128i ks = _mm_sub_epi8(_mm_add_epi8(kv, x), p);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_xor_si128(ks, p));
            const __m128i hi = _mm_unpackhi_epi8(x, x);
            kv = _mm_add_epi8(kv, _mm_shuffle_epi32(_mm_unpackhi_epi16(hi, hi), 0xff));
            kix = (kix + 16) % kPokeyLength;
        }
        k = static_cast<uint8_t>(_mm_cvtsi128_si32(kv));
    }
#endif
    for (; i < n; i++) {
        k += pokey[kix];
        const uint8_t p = in[i];
        out[i] = static_cast<uint8_t>(k) ^ p;
        k += p;
        kix = next_kix(kix);
    }
    st.k = k;
    st.kix = kix;
}

void unscramble_region_generic(uint8_t *buf, size_t n)
{
    if (n < 8 + kVec) {
        scramble_state st;
        unscramble_ref(st, buf, n);
        return;
    }
    unscramble_blocks(buf, n);
}

bool unscramble_region_avx2(uint8_t *buf, size_t n)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (!__builtin_cpu_supports("avx2"))
        return false;
    if (n < 8 + kVec) {
        scramble_state st;
        unscramble_ref(st, buf, n);
        return true;
    }
    unscramble_blocks_avx2(buf, n);
    return true;
#else
    (void)buf;
    (void)n;
    return false;
#endif
}

void unscramble_region(uint8_t *buf, size_t n)
{
    if (!unscramble_region_avx2(buf, n))
        unscramble_region_generic(buf, n);
}

} // namespace zvx
