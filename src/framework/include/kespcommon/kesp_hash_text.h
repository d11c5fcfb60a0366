/* Hash values between bytes and hexadecimal text. */
#ifndef KESP_HASH_TEXT_H
#define KESP_HASH_TEXT_H

#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

/* Writes 2*len digits and a NUL into text (room for 2*len+1 bytes). */
KESP_API void hash_binary_to_string(const unsigned char *data, char *text, int len, int lower);
/* Reads len bytes from 2*len hex digits; a pair that does not parse repeats the
 * previous byte (0 before the first). */
KESP_API void hash_string_to_binary(const char *text, unsigned char *data, int len);

KESP_C_END

#endif
