/*
 * Growable tables for the rule compiler, all built on xrealloc, which ends the program instead of
 * returning null, so no caller ever tests an allocation result. Size products and capacity steps
 * are checked for overflow and end the same way. grow doubles a generic vector and zeroes its new
 * tail. growops keeps spare slots for 12-byte subops and grows by half. addstrn and addstr_nt
 * append bytes to a byte area, the second one to the string area of the header's pattern
 * directory, and return where the bytes start. add_ctype appends one contype record per call.
 * qk_bitarray_set_bit does read-modify-write on big-endian words through ld32/st32.
 */
#include "zvx_tables.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qkf_bytes.h"
#include "qkf_layout.h"

using namespace zvx;

namespace {

// The size given to a vector that does not exist yet, and the restart size for an existing block
// whose capacity is zero.
constexpr int kFirstCapacity = 4;
constexpr int kFirstOpsCapacity = 8;
constexpr int kOpsHeadroom = 8;

// stdout is flushed first so output already buffered there comes out before the message. A short
// fwrite is only tested, since exit follows in every case.
[[noreturn]] void out_of_memory()
{
    static const char msg[] = "memory allocation failur\n";
    fflush(stdout);
    if (fwrite(msg, 1, sizeof msg - 1, stderr) != sizeof msg - 1) {
        /* nothing more to tell */
    }
    exit(1);
}

// count * elsize with an overflow check, so a huge count ends the program instead of wrapping to a
// small allocation.
size_t bytes_for(size_t count, size_t elsize)
{
    size_t n = 0;
    if (__builtin_mul_overflow(count, elsize, &n))
        out_of_memory();
    return n;
}

} // namespace

extern "C" void *xrealloc(void *block, size_t size)
{
    /* no object is larger than the largest pointer difference */
    if (size > static_cast<size_t>(PTRDIFF_MAX))
        out_of_memory();
    // A zero size is raised to 1 because realloc(block, 0) may return null, and that could not be
    // told apart from a failure.
    void *p = realloc(block, size == 0 ? 1 : size);
    if (p == nullptr)
        out_of_memory();
    return p;
}

extern "C" void grow(void **vec, int *capacity, int count, size_t elsize)
{
    // A missing vector gets 4 zeroed elements from calloc whatever count says. An element size of
    // 0 is treated as 1 byte.
    if (*vec == nullptr) {
        *capacity = kFirstCapacity;
        *vec = calloc(kFirstCapacity, elsize == 0 ? 1 : elsize);
        if (*vec == nullptr)
            out_of_memory();
        return;
    }
    if (count < *capacity)
        return;
    int cap = *capacity;
    // Example: capacity 4 and count 4 give capacity 8, and elements 4..7 are zeroed. An int
    // overflow of the doubling exits.
    if (cap == 0)
        cap = kFirstCapacity;
    else if (__builtin_mul_overflow(cap, 2, &cap))
        out_of_memory();
    uint8_t *p = static_cast<uint8_t *>(xrealloc(*vec, bytes_for(static_cast<size_t>(cap), elsize)));
    // A negative count is taken as 0, so the whole new block is zeroed.
    const size_t from = count < 0 ? 0 : static_cast<size_t>(count);
    memset(p + from * elsize, 0, (static_cast<size_t>(cap) - from) * elsize);
    *vec = p;
    *capacity = cap;
}

extern "C" uint8_t *growops(struct zvx_opvec *v)
{
    // This grows when fewer than 9 slots would stay free past count. Capacity 0 becomes 8, then 8
    // becomes 12 on the first call (0 + 8 >= 8), then 12 becomes 18.
    if (v->count + kOpsHeadroom >= v->capacity) {
        int cap = v->capacity;
        if (cap == 0)
            cap = kFirstOpsCapacity;
        else if (__builtin_add_overflow(cap, cap / 2, &cap))
            out_of_memory();
        v->ops = static_cast<uint8_t *>(xrealloc(v->ops, bytes_for(static_cast<size_t>(cap), kSubopSize)));
        v->capacity = cap;
    }
    // The slot is zeroed on every call, even without growth, so fields a caller leaves unset read
    // as zero. count is left for the caller to increment.
    uint8_t *slot = v->ops + static_cast<size_t>(v->count) * kSubopSize;
    memset(slot, 0, kSubopSize);
    return slot;
}

extern "C" int addstrn(uint8_t **area, int32_t *length, const void *bytes, int n)
{
    const int32_t old = *length;
    int32_t len = 0;
    if (n < 0 || __builtin_add_overflow(old, n, &len))
        out_of_memory();
    // The area is reallocated to exactly old + n bytes, with no spare room. The old length is the
    // offset returned. A negative n or an int32 overflow ends the program.
    uint8_t *p = static_cast<uint8_t *>(xrealloc(*area, static_cast<size_t>(len)));
    if (n > 0)
        memcpy(p + old, bytes, static_cast<size_t>(n));
    *area = p;
    *length = len;
    return old;
}

extern "C" int addstr_nt(struct filter_header *header, const char *text)
{
    const rec h(header->bytes, kHeaderSize);
    // The string area and its length live in the pattern directory that the header points to. Both
    // are read, appended to, and written back, because xrealloc may move the area.
    const rec pdr(h.ptr(hdr::kPatternDir), kPatternDirSize);
    uint8_t *area = pdr.ptr(pd::kStrings);
    int32_t len = pdr.i32(pd::kStringLength);
    const size_t n = strlen(text) + 1;
    // The text and its zero must fit the int count of addstrn.
    if (n > INT_MAX)
        out_of_memory();
    const int off = addstrn(&area, &len, text, static_cast<int>(n));
    pdr.set_ptr(pd::kStrings, area);
    pdr.set_i32(pd::kStringLength, len);
    return off;
}

extern "C" void add_ctype(int *count, uint8_t **vec, const uint8_t record[36])
{
    int n = 0;
    if (__builtin_add_overflow(*count, 1, &n))
        out_of_memory();
    // The block grows by exactly one record per call. The first block comes from calloc, and the
    // new record goes into its last kContypeSize bytes.
    const size_t bytes = bytes_for(static_cast<size_t>(n), kContypeSize);
    uint8_t *p = *vec == nullptr ? static_cast<uint8_t *>(calloc(1, bytes))
                                 : static_cast<uint8_t *>(xrealloc(*vec, bytes));
    if (p == nullptr)
        out_of_memory();
    memcpy(p + bytes - kContypeSize, record, kContypeSize);
    *vec = p;
    *count = n;
}

extern "C" int qk_bitarray_set_bit(void *words, unsigned n)
{
    // Example: n = 37 selects the word at bytes 4..7 and the bit 1 << 5. The function returns 1 if
    // that bit was already set.
    uint8_t *w = static_cast<uint8_t *>(words) + static_cast<size_t>(n / 32) * 4;
    const uint32_t bit = 1u << (n % 32);
    const uint32_t old = ld32(w);
    st32(w, old | bit);
    return (old & bit) != 0;
}
