/* libFuzzer entry of the command handler's text parsers (body in fuzz_parse.cpp). */
#include "fuzz_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzCmdhParse(data, size);
}
