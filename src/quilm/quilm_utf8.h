/* UTF-8 to UCS-4 conversion of the cloud-scan client, without logging, so that the
 * fuzz target can build it alone. */
#ifndef QUILM_UTF8_H
#define QUILM_UTF8_H

#include <stddef.h>
#include <stdint.h>

/* Whether text (NUL-terminated) is well-formed UTF-8: no overlong forms, no
 * surrogates, nothing above U+10FFFF, no cut sequence. */
bool quilm_utf8_valid(const char *text);
/* Converts well-formed text into at most units - 1 code points and a zero unit.
 * -1 (destination untouched) for a missing text or destination, units 0, or text that
 * is not well-formed; else 0. */
int quilm_utf8_decode(uint32_t *destination, const char *text, size_t units);

#endif
