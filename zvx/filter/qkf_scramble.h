/* Scrambler of the compiled filter file.
 *
 * Everything after the header's mark (file offset 4352) up to the trailing magic passes
 * a byte-wise rolling scrambler: state {k, kix}, both 0 at the first scrambled byte; for
 * each plain byte p: k += pokey[kix]; stored = (k & 0xff) ^ p; k += p; kix = (kix+1) % 9.
 *
 * `pokey` is a constant of the file format shared by the compiler, the loader's readers
 * and the kernel driver; its values are this project's own. Scrambling only hides the
 * tables from a casual look and the SHA-1 digest in the header only detects damage: the
 * key is no secret and anyone can rebuild a valid digest, so neither authenticates a
 * file. Who may load a configuration is decided by who may open the driver's device. */
#ifndef ZVX_QKF_SCRAMBLE_H
#define ZVX_QKF_SCRAMBLE_H

#include <stddef.h>
#include <stdint.h>

extern "C" {
/* Nine words, each below 256. */
extern const uint32_t pokey[9];
}

namespace zvx {

constexpr unsigned kPokeyLength = 9;

/* Running state of one pass over a file. Only the low 8 bits of k reach the output
 * (carries of the additions run upward), so the 32-bit sum of the format is kept as
 * such but only its low byte matters. */
struct scramble_state {
    uint32_t k = 0;
    unsigned kix = 0;
};

/* Scrambles n plain bytes from `in` into `out` (may be the same) and advances the state. */
void scramble(scramble_state &st, const uint8_t *in, uint8_t *out, size_t n);
/* Unscrambles, in place, n stored bytes that begin at the first scrambled byte of a file. */
void unscramble_region(uint8_t *buf, size_t n);

/* The plain loops of the format, kept as the reference the fast paths are tested against. */
void scramble_ref(scramble_state &st, const uint8_t *in, uint8_t *out, size_t n);
void unscramble_ref(scramble_state &st, uint8_t *buf, size_t n);
/* The portable fast path of unscramble_region, and the AVX2 one (false when this
 * machine has no AVX2 and nothing was done). */
void unscramble_region_generic(uint8_t *buf, size_t n);
bool unscramble_region_avx2(uint8_t *buf, size_t n);

} // namespace zvx

#endif
