/*
 * Converts between bytes and hexadecimal text. hash_binary_to_string writes two digits per byte
 * plus a terminator, so text needs 2*len+1 bytes, and hash_string_to_binary parses the pairs back.
 */
#include "kespcommon/kesp_hash_text.h"

#include <stdio.h>
#include <string.h>

void hash_binary_to_string(const unsigned char *data, char *text, int len, int lower)
{
    for (int i = 0; i < len; ++i)
        snprintf(text + 2 * i, 3, lower ? "%02x" : "%02X", data[i]);
}

void hash_string_to_binary(const char *text, unsigned char *data, int len)
{
    if (len <= 0)
        return;
    // At most 2*len characters are read. Bytes past the end of text are not parsed and repeat the
    // last value, so "ab" with len 2 gives 0xab, 0xab.
    size_t avail = strnlen(text, 2 * static_cast<size_t>(len));
    unsigned int value = 0; /* keeps the last parsed value across pairs that fail */
    for (int i = 0; i < len; ++i) {
        size_t at = 2 * static_cast<size_t>(i);
        if (at < avail) {
            // A lone final digit is parsed by itself: "a" gives 0x0a.
            char pair[3] = {text[at], at + 1 < avail ? text[at + 1] : '\0', '\0'};
            sscanf(pair, "%02X", &value);
        }
        data[i] = static_cast<unsigned char>(value & 0xff);
    }
}
