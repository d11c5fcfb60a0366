/* libFuzzer entry point of the zv_fuzz_parsers target (see zv_fuzz_parsers.h). */
#include "zv_fuzz_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return zv_fuzz_parsers(data, size);
}
