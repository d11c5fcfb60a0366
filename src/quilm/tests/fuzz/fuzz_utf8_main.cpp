/* libFuzzer entry of the UTF-8 fuzz target. */
#include "quilm_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return QuilmFuzzUtf8(data, size);
}
