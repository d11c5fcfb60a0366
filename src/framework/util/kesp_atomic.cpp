/* The delivered platform builds these on atomic_add_32_nv/atomic_add_64_nv; here the
 * compiler's add-and-fetch gives the same "add and return the new value". */
#include "kespcommon/kesp_atomic.h"

namespace {
// Adds delta, converted to T, with sequentially consistent ordering and returns the value after
// the add; unsigned types wrap modulo their width.
template <typename T, typename D>
T add_nv(volatile T *counter, D delta)
{
    return __atomic_add_fetch(counter, static_cast<T>(delta), __ATOMIC_SEQ_CST);
}
}

int32_t kesp_atomic_add_32(volatile int32_t *c, int32_t d) { return add_nv(c, d); }
uint32_t kesp_atomic_add_u32(volatile uint32_t *c, int32_t d) { return add_nv(c, d); }
int32_t kesp_atomic_increment_32(volatile int32_t *c) { return add_nv(c, 1); }
int32_t kesp_atomic_decrement_32(volatile int32_t *c) { return add_nv(c, -1); }
uint32_t kesp_atomic_increment_u32(volatile uint32_t *c) { return add_nv(c, 1u); }
// Adding 0xffffffff wraps modulo 2^32, so 5 becomes 4, the same as subtracting one.
uint32_t kesp_atomic_decrement_u32(volatile uint32_t *c) { return add_nv(c, 0xffffffffu); }
// A read is an add of zero: a full read-modify-write that returns the current value.
int32_t kesp_atomic_read_32(volatile int32_t *c) { return add_nv(c, 0); }
uint32_t kesp_atomic_read_u32(volatile uint32_t *c) { return add_nv(c, 0u); }

int64_t kesp_atomic_add_64(volatile int64_t *c, int64_t d) { return add_nv(c, d); }
// The signed delta converts to uint64_t, so -1 becomes ~0 and wraps into a decrement.
uint64_t kesp_atomic_add_u64(volatile uint64_t *c, int64_t d) { return add_nv(c, d); }
int64_t kesp_atomic_increment_64(volatile int64_t *c) { return add_nv(c, 1); }
int64_t kesp_atomic_decrement_64(volatile int64_t *c) { return add_nv(c, -1); }
uint64_t kesp_atomic_increment_u64(volatile uint64_t *c) { return add_nv(c, 1u); }
uint64_t kesp_atomic_decrement_u64(volatile uint64_t *c) { return add_nv(c, ~0ULL); }
int64_t kesp_atomic_read_64(volatile int64_t *c) { return add_nv(c, 0); }
uint64_t kesp_atomic_read_u64(volatile uint64_t *c) { return add_nv(c, 0u); }
