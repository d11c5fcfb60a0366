/* libFuzzer entry of the container fuzz target. */
#include "brenic_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return BrenicFuzzContainer(data, size);
}
