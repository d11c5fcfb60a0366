/* Helpers of the compiled filter file's writer and reader, visible to the tests. */
#ifndef ZVX_QKF_INTERNAL_H
#define ZVX_QKF_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qkf_scramble.h"
#include "qkf_sha1.h"

namespace zvx {

/* Output side: every byte goes through obfwrite, which feeds the digest with the plain
 * bytes while hashing is on and writes them scrambled while scrambling is on. The file
 * offset is counted here (the file starts at offset 0), so padding needs no seek. */
class qkf_writer {
public:
    explicit qkf_writer(FILE *file) : file_(file) {}

    /* Writes size x count bytes; returns the number written. A short write prints
     * "obfwrite ..." and sets the error flag; the caller goes on. */
    size_t obfwrite(const void *data, size_t size, size_t count);
    /* Zero bytes up to the next multiple of 8 of the file offset. */
    void pad();
    /* The mark {0xACFEEDAC, sequence}. */
    void mark(uint32_t sequence);
    /* Record bytes, padding, mark with the current sequence, which is then incremented. */
    void ptrwrite(const void *record, size_t size, uint32_t &sequence);
    void vecwrite(const void *table, size_t elsize, size_t count, uint32_t &sequence);

    bool scrambling = false;
    bool hashing = false;
    bool error = false;
    uint64_t offset = 0;
    sha1 digest;
    scramble_state key;

private:
    FILE *file_;
};

/* Input side: a cursor over one buffer, checking every record against the buffer's end
 * before it is touched. Offsets are counted from the buffer start in 64 bits. */
class qkf_reader {
public:
    qkf_reader(uint8_t *buffer, size_t size) : base_(buffer), size_(size) {}

    /* Zeroes the bytes up to the next 8-byte boundary after `at`; returns that boundary,
     * or nothing when it lies beyond the end. The padding is fed to the digest first,
     * as stored, so damaged padding fails the digest check. */
    uint8_t *pad(uint8_t *at);
    /* Pads after a record of `size` bytes at `record`, feeds record and padding to the
     * digest while hashing is on, and checks the mark: returns the address after it, or
     * nothing when the mark is wrong or does not fit. */
    uint8_t *checkmark(uint8_t *record, uint64_t size, uint32_t sequence);
    /* A record of `size` bytes at the cursor: returns its address and moves the cursor
     * past its mark, or nothing. */
    uint8_t *ptrread(uint64_t size, uint8_t **cursor, uint32_t &sequence);
    /* A table of count elements; nothing when the count is negative or does not fit. */
    uint8_t *vecread(uint64_t elsize, int64_t count, uint8_t **cursor, uint32_t &sequence);

    /* Bytes from `at` to the end of the buffer. */
    uint64_t room(const uint8_t *at) const { return size_ - static_cast<uint64_t>(at - base_); }
    uint64_t offset(const uint8_t *at) const { return static_cast<uint64_t>(at - base_); }

    bool hashing = false;
    sha1 digest;

private:
    uint8_t *base_;
    uint64_t size_;
};

} // namespace zvx

#endif
