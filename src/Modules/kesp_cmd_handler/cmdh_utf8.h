/* The lossy UTF-8 decoder of the agent events (file names, detail texts) and of the
 * notification texts: one character
 * at a time, like the C.UTF-8 locale's multibyte converter, except that code points
 * above U+10FFFF are no characters either. A byte that starts an invalid or incomplete
 * sequence becomes '?' and decoding goes on with the next byte. Free of the framework
 * and of wx, for the fuzz target. */
#ifndef CMDH_UTF8_H
#define CMDH_UTF8_H

#include <stddef.h>

#include <string>

std::wstring cmdh_utf8_to_wide(const char *text, size_t length);

/* The text as valid UTF-8 with the same rule: each byte that starts an invalid or
 * incomplete sequence becomes '?', everything else stays as it was. */
std::string cmdh_utf8_valid(const char *text, size_t length);

#endif
