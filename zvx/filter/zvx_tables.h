/* Growable tables of the rule compiler and the string-area appender.
 *
 * Tables are blocks from malloc/realloc (the writer of the compiled file frees them with
 * free) of fixed-size elements in file byte order. A vector is {block, capacity, count};
 * growing makes room but never changes the count: the caller stores at index count and
 * then increments it. The compiler is a short-lived command: when memory runs out it
 * ends with a message instead of going on without a table. */
#ifndef ZVX_TABLES_H
#define ZVX_TABLES_H

#include <stddef.h>
#include <stdint.h>

#include "zvx_filefmt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* realloc that never fails: "memory allocation failur\n" on standard error and exit 1. */
void *xrealloc(void *block, size_t size);

/* Room for one more element: a missing vector gets 4 zeroed elements; a full one doubles
 * and its new elements are zeroed; otherwise nothing changes. */
void grow(void **vec, int *capacity, int count, size_t elsize);

/* The instruction vector of the payload language: 12-byte subop records. */
struct zvx_opvec {
    uint8_t *ops;
    int count;
    int capacity;
};
/* The zeroed slot at index count (not counted); keeps at least 8 free slots, growing by
 * half (from 8). */
uint8_t *growops(struct zvx_opvec *ops);

/* Appends n bytes to a byte area; returns the offset at which they start. */
int addstrn(uint8_t **area, int32_t *length, const void *bytes, int n);
/* Appends a text and its terminating zero to the string area of the header's
 * pattern_dir; returns its offset. */
int addstr_nt(struct filter_header *header, const char *text);

/* Appends one 36-byte contype record and increments the count. */
void add_ctype(int *count, uint8_t **vec, const uint8_t record[36]);

/* Sets bit n of an array of big-endian u32 words (bit n in word n / 32 as 1 << (n % 32))
 * and returns its previous value (non-zero when it was set). */
int qk_bitarray_set_bit(void *words, unsigned n);

#ifdef __cplusplus
}
#endif

#endif
