/* libFuzzer entry for the list-text splitter (body in fuzz_strsplit.cpp). */
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzStrsplit(data, size);
}

/* Split items are interned in GLib's process-wide quark table, which is never freed by
 * design; the leak check would report its blocks. */
extern "C" const char *__lsan_default_suppressions(void) { return "leak:libglib-2.0.so\n"; }
