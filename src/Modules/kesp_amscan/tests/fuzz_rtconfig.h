/* Fuzz body of the list-text reading of the real-time configuration (AM configuration
 * lists from the agent side); the libFuzzer entry and the corpus replay call it. */
#ifndef AMSCAN_FUZZ_RTCONFIG_H
#define AMSCAN_FUZZ_RTCONFIG_H

#include <stddef.h>
#include <stdint.h>

int FuzzRtconfig(const uint8_t *data, size_t size);

#endif
