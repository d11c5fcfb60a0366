/* Wildcard matching of paths and names.
 *
 * '*' matches any run of units (the empty run included), '?' matches exactly one
 * unit, every other unit matches itself ignoring case (folded with toupper for
 * bytes, towupper for 16-bit units, in the process's locale). After the first '*'
 * of a pattern, a pattern that ends in '/' also matches any text that shows that
 * '/' at that place followed by anything ("*" "/tmp/" matches "/var/tmp/x/y").
 *
 * The pattern comes first, the text second; both are NUL-terminated and neither is
 * changed. Results: 1 match, 0 no match. A null pointer for either string gives 0.
 * Both functions are pure and may be called from any thread. */
#ifndef QUENMAR_H
#define QUENMAR_H

#include <stdint.h>

#define QUENMAR_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* One unit is one byte: a character encoded in several UTF-8 bytes needs one '?'
 * per byte. */
QUENMAR_API int match_wildcard_utf8(const char *pattern, const char *text);

/* One unit is one unsigned 16-bit value (not wchar_t). */
QUENMAR_API int match_wildcard_string(const uint16_t *pattern, const uint16_t *text);

#ifdef __cplusplus
}
#endif

#endif
