/* The check of the daemon's small-parser fuzz target. The first byte of an input
 * picks the parser, the rest is its text:
 *   0  an option list (-o, and the value of the ini file's "main" lines)
 *   1  an ini file (its "main" lines)
 *   2  a health_state file
 *   3  an agent version file
 *   4  a decrypted feature-mapping document
 * Every input is taken without a crash, and what is taken keeps its promises:
 * settings within their bounds, health states known ones, a version that parses
 * again to the same numbers, module paths inside the library folder. Aborts on a
 * broken promise; returns 0. */
#ifndef ZV_FUZZ_PARSERS_H
#define ZV_FUZZ_PARSERS_H

#include <stddef.h>
#include <stdint.h>

int zv_fuzz_parsers(const uint8_t *data, size_t size);

#endif
