/* libFuzzer entry for the dt.ini reader (body in fuzz_dtini.cpp). */
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzDtIni(data, size);
}
