/* libFuzzer entry of the list-text reading (body in fuzz_rtconfig.cpp). The reading is
 * built alone here: the log mask it tests is this one, every line off. */
#include "fuzz_rtconfig.h"

extern "C" {
int kesp_log_mask = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzRtconfig(data, size);
}
