/* The fuzz entry over the index reader of the de-duplication stand-in. */
#ifndef PARDEX_FUZZ_INDEX_H
#define PARDEX_FUZZ_INDEX_H

#include <stddef.h>
#include <stdint.h>

/* Puts data as the index of a scratch folder and queries it twice; aborts when a
 * status, a copy name or the rewritten index breaks the library's rules. */
int PardexFuzzIndex(const uint8_t *data, size_t size);

#endif
