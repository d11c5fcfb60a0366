/* Fuzz entry of the client's UTF-8 conversion: checks it against a reference decoder
 * written from the table of well-formed byte sequences; aborts on any difference. */
#ifndef QUILM_FUZZ_H
#define QUILM_FUZZ_H

#include <stddef.h>
#include <stdint.h>

int QuilmFuzzUtf8(const uint8_t *data, size_t size);

#endif
