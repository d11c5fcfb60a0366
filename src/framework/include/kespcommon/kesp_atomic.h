/* Atomic counters: each operation is one atomic add returning the new value; a
 * read is an add of 0. */
#ifndef KESP_ATOMIC_H
#define KESP_ATOMIC_H

#include <stdint.h>

#include "kespcommon/kesp_export.h"

/* Returns the counter's value after the add, so the caller needs no second read: with the counter
   at 5 and delta -2 it returns 3. */
KESP_API int32_t kesp_atomic_add_32(volatile int32_t *counter, int32_t delta);
/* The delta is signed, so this one call both raises and lowers an unsigned counter. */
KESP_API uint32_t kesp_atomic_add_u32(volatile uint32_t *counter, int32_t delta);
KESP_API int32_t kesp_atomic_increment_32(volatile int32_t *counter);
/* Returns the value after the step, so a result of 0 tells the caller it took the counter from 1
   to 0. */
KESP_API int32_t kesp_atomic_decrement_32(volatile int32_t *counter);
KESP_API uint32_t kesp_atomic_increment_u32(volatile uint32_t *counter);
KESP_API uint32_t kesp_atomic_decrement_u32(volatile uint32_t *counter);
KESP_API int32_t kesp_atomic_read_32(volatile int32_t *counter);
KESP_API uint32_t kesp_atomic_read_u32(volatile uint32_t *counter);

/* The 64-bit forms mirror the 32-bit ones, with a 64-bit delta. */
KESP_API int64_t kesp_atomic_add_64(volatile int64_t *counter, int64_t delta);
KESP_API uint64_t kesp_atomic_add_u64(volatile uint64_t *counter, int64_t delta);
KESP_API int64_t kesp_atomic_increment_64(volatile int64_t *counter);
KESP_API int64_t kesp_atomic_decrement_64(volatile int64_t *counter);
KESP_API uint64_t kesp_atomic_increment_u64(volatile uint64_t *counter);
KESP_API uint64_t kesp_atomic_decrement_u64(volatile uint64_t *counter);
KESP_API int64_t kesp_atomic_read_64(volatile int64_t *counter);
KESP_API uint64_t kesp_atomic_read_u64(volatile uint64_t *counter);

#endif
