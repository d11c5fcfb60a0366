/* The fuzz body of the lossy UTF-8 decoder, shared by the libFuzzer entry and the unit
 * tests that replay its corpus. */
#ifndef CMDH_FUZZ_UTF8_H
#define CMDH_FUZZ_UTF8_H

#include <stddef.h>
#include <stdint.h>

/* Decodes data and compares it with the C.UTF-8 locale's converter run one character at
 * a time under the same rules; aborts on a difference. Returns 0. */
int FuzzUtf8(const uint8_t *data, size_t size);

#endif
