/* libFuzzer entry for the text toolkit (body in fuzz_text.cpp). */
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzTextToolkit(data, size);
}
