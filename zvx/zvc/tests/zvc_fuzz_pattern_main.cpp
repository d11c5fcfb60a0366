/* libFuzzer entry of the pattern-string fuzz body (zvc_fuzz_pattern.cpp). */
#include <stddef.h>
#include <stdint.h>

extern "C" int zvc_fuzz_pattern(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return zvc_fuzz_pattern(data, size); }
