/* libFuzzer entry point of the quenmar_fuzz target (see quenmar_fuzz.h). */
#include "quenmar_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return quenmar_fuzz(data, size);
}
