/* The check of libquenmar's fuzz target: the matcher gives the reference's answer. */
#ifndef QUENMAR_FUZZ_H
#define QUENMAR_FUZZ_H

#include <stddef.h>
#include <stdint.h>

/* The input is a pattern, a NUL byte and a text (cut at a further NUL). Both
 * functions are asked: bytes as 8-bit units, and each byte as a 16-bit unit, then
 * (for an even count) pairs of bytes as 16-bit units. Aborts on a different answer
 * from the reference; returns 0. */
int quenmar_fuzz(const uint8_t *data, size_t size);

#endif
