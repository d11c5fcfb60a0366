/* libFuzzer entry for the reputation settings text (body in fuzz_settings.cpp). */
#include <stdarg.h>

#include "fuzz_settings.h"
#include "varnis_log.h"

/* The module's log function writes nothing here. */
void varnis_write_log(CV_VR_LOG_LEVEL, const char *, const char *, unsigned, const char *, ...) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzSettings(data, size);
}
