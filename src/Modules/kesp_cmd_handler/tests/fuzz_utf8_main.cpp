/* libFuzzer entry for the lossy UTF-8 decoder (body in fuzz_utf8.cpp). */
#include "fuzz_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return FuzzUtf8(data, size); }
