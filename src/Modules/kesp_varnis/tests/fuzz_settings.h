/* Body of the module's fuzz target, shared by the libFuzzer entry and the unit test
 * that replays the corpus. Aborts on a broken property. */
#ifndef VARNIS_FUZZ_SETTINGS_H
#define VARNIS_FUZZ_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

/* A reputation settings text: parsed; its server text split into host and port; both
 * records stay within their fields. */
int FuzzSettings(const uint8_t *data, size_t size);

#endif
