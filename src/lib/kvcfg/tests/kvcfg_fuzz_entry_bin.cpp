/* libFuzzer entry point of the kvcfg_fuzz_bin target (see kvcfg_fuzz.h). */
#include "kvcfg_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return kvcfg_fuzz_bin(data, size);
}
