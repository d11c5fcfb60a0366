/* libFuzzer entry of the pattern fuzz target. */
#include "brenic_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return BrenicFuzzPattern(data, size);
}
