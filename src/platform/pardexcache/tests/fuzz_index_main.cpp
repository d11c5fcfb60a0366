/*
 * Hands each libFuzzer input to PardexFuzzIndex.
 */
#include "fuzz_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return PardexFuzzIndex(data, size);
}
