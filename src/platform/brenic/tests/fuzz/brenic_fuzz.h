/* The fuzz entries of the stand-in engine: each takes any bytes and must end without a
 * crash, a leak or a broken invariant (it aborts then). The libFuzzer programs call them
 * from their main files; the unit tests replay the corpora through them. */
#ifndef BRENIC_FUZZ_H
#define BRENIC_FUZZ_H

#include <stddef.h>
#include <stdint.h>

/* Pattern file text. */
int BrenicFuzzPattern(const uint8_t *data, size_t size);
/* A file scanned through a writable in-memory io-plugin, members acted on. */
int BrenicFuzzContainer(const uint8_t *data, size_t size);
/* A .qtn backup read, and the bytes as a file backed up and restored. */
int BrenicFuzzBackup(const uint8_t *data, size_t size);

#endif
