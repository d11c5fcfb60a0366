/* libFuzzer entry of the backup fuzz target. */
#include "brenic_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return BrenicFuzzBackup(data, size);
}
