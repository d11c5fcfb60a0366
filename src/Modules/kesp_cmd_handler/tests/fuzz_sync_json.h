/* The fuzz body of the synchronous manual scan's request parser and reply printer,
 * shared by the libFuzzer entry and the unit tests that replay its corpus. */
#ifndef CMDH_FUZZ_SYNC_JSON_H
#define CMDH_FUZZ_SYNC_JSON_H

#include <stddef.h>
#include <stdint.h>

/* Parses data as a request, checks what the record holds, prints the reply of the
 * record and checks that it is JSON that echoes the ids; aborts on a fault. Returns 0. */
int FuzzSyncJson(const uint8_t *data, size_t size);

#endif
