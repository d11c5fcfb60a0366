/* Fuzz body of the command handler's text parsers (fuzz_parse.cpp): the server list
 * against its counting rule, the quorel entry texts against a reference decoding. Any
 * mismatch aborts. */
#ifndef CMDH_FUZZ_PARSE_H
#define CMDH_FUZZ_PARSE_H

#include <stddef.h>
#include <stdint.h>

int FuzzCmdhParse(const uint8_t *data, size_t size);

#endif
