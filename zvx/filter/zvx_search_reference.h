/* The expression scan as a record defines it: one step per byte, nothing skipped.
 * bpreg_scan must agree with it index for index and state for state; the tests, the
 * fuzz target and the matching benchmark compare against it. Not part of the library. */
#ifndef ZVX_SEARCH_REFERENCE_H
#define ZVX_SEARCH_REFERENCE_H

#include <stddef.h>
#include <stdint.h>

#include "qkf_bytes.h"
#include "zvx_search.h"

inline long bpreg_scan_reference(const uint8_t *record, uint32_t *state, const uint8_t *data, size_t count)
{
    const uint32_t optional = zvx::ld32(record + 4 * ZVX_BPREG_OPTIONAL);
    const uint32_t before = zvx::ld32(record + 4 * ZVX_BPREG_RUN_BEFORE);
    const uint32_t run_last = zvx::ld32(record + 4 * ZVX_BPREG_RUN_LAST);
    const uint32_t repeat = zvx::ld32(record + 4 * ZVX_BPREG_REPEAT);
    const uint32_t start = zvx::ld32(record + 4 * ZVX_BPREG_START);
    const uint32_t accept = zvx::ld32(record + 4 * ZVX_BPREG_ACCEPT);
    const bool anchored = (zvx::ld32(record + 4 * ZVX_BPREG_ANCHOR) & (1u << 31)) != 0;
    const uint8_t *masks = record + 4 * ZVX_BPREG_MASKS;
    uint32_t d = *state;
    for (size_t i = 0; i < count; i++) {
        const uint32_t l = zvx::ld32(masks + 4 * data[i]) & (start | (repeat & d) | (d << 1));
        const uint32_t f = run_last | l;
        d = l | (optional & (~f ^ (f - before)));
        if ((d & accept) != 0 || (d == 0 && anchored)) {
            *state = (d & accept) != 0 ? d : 0;
            return static_cast<long>(i);
        }
    }
    *state = d;
    return -1;
}

#endif
