/* libFuzzer entry for the exclusion test (body in fuzz_exclude.cpp). */
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzExclude(data, size);
}
