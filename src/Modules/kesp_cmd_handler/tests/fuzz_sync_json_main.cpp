/* libFuzzer entry for the synchronous manual scan's JSON forms (body in fuzz_sync_json.cpp). */
#include "fuzz_sync_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzSyncJson(data, size);
}
