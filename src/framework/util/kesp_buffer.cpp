/*
 * Reference-counted wrapper around a heap block: kesp_buffer_alloc takes ownership of data,
 * kesp_buffer_addref raises the count and kesp_buffer_release drops it. The release that finds the
 * count at one frees both data and wrapper. calloc leaves ref_count at zero.
 */
#include "kespcommon/kesp_buffer.h"

#include <stdlib.h>

namespace {
/* Compare-and-swap loop; returns the value before the change. */
int32_t cas_add(volatile int32_t *count, int32_t delta)
{
    int32_t seen = __atomic_load_n(count, __ATOMIC_SEQ_CST);
    // A failed compare-exchange reloads seen with the current count, so the loop retries until no
    // other thread changed it between the read and the swap.
    while (!__atomic_compare_exchange_n(count, &seen, seen + delta, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
    return seen;
}
}

kesp_buffer *kesp_buffer_alloc(void *data)
{
    kesp_buffer *buffer = static_cast<kesp_buffer *>(calloc(1, sizeof(kesp_buffer)));
    if (buffer == nullptr)
        return nullptr;
    buffer->data = data;
    return buffer;
}

kesp_buffer *kesp_buffer_addref(kesp_buffer *buffer)
{
    cas_add(&buffer->ref_count, 1);
    return buffer;
}

void kesp_buffer_release(kesp_buffer *buffer)
{
    if (buffer == nullptr)
        return;
    // cas_add returns the count before the decrement, so only the caller that takes it from 1 to 0
    // frees.
    if (cas_add(&buffer->ref_count, -1) == 1) {
        free(buffer->data);
        free(buffer);
    }
}
