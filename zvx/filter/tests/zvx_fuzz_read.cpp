/* Fuzz target for the compiled filter file readers. The first input byte chooses the
 * mode: bit 0 = the rest is a plain image, scrambled here first (so that mutations reach
 * the structure behind the scrambler; the digest then fails last, after every record
 * was walked); bit 1 = read it as a mini part. The rest is copied into an 8-byte-aligned
 * block of exactly its size. Any result but 0, -1 and -28 aborts; on success every
 * pointer slot must be zero or name a table that lies wholly inside the buffer. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "qkf_scramble.h"
#include "zvx_filefmt.h"

using namespace zvx;

namespace {

void in_buffer(const uint8_t *b, size_t size, const uint8_t *p, uint64_t n)
{
    if (p == nullptr)
        return;
    if (p < b || static_cast<uint64_t>(p - b) > size || n > size - static_cast<uint64_t>(p - b))
        abort();
}

void check_slots(uint8_t *b, size_t size)
{
    const rec h(b, kHeaderSize);
    uint8_t *pdp = h.ptr(hdr::kPatternDir);
    uint8_t *kdp = h.ptr(hdr::kPacketDir);
    in_buffer(b, size, pdp, kPatternDirSize);
    in_buffer(b, size, kdp, kPacketDirSize);
    if (pdp == nullptr || kdp == nullptr)
        abort();
    const rec pdr(pdp, kPatternDirSize);
    const rec kdr(kdp, kPacketDirSize);
    const auto table = [&](const table_desc &t) {
        const rec &r = t.where == base::header ? h : t.where == base::pattern_dir ? pdr : kdr;
        const int64_t n = t.kind == count_kind::fixed256 ? 256 : r.i32(t.count_off);
        if (n < 0)
            abort();
        in_buffer(b, size, r.ptr(t.ptr_off), static_cast<uint64_t>(n) * t.elsize);
    };
    for (const table_desc &t : kFrontTables)
        table(t);
    for (const table_desc &t : kMiddleTables)
        table(t);
    for (const table_desc &t : kBackTables)
        table(t);
    in_buffer(b, size, pdr.ptr(pd::kStrings), static_cast<uint32_t>(pdr.i32(pd::kStringLength)));
    in_buffer(b, size, pdr.ptr(pd::kOptionIndex), static_cast<uint64_t>(static_cast<uint16_t>(pdr.i16(pd::kOptionCount))) * 8);
    in_buffer(b, size, pdr.ptr(pd::kOptionBytes), pdr.u32(pd::kOptionBytesCount));
    for (size_t j = 0; j < kMaxAutomata; j++) {
        const rec a(pdp + pd::kAutomata + j * kAutomatonSize, kAutomatonSize);
        for (size_t off : ac::kSlots)
            in_buffer(b, size, a.ptr(off), 0);
        if (a.ptr(ac::kDense) != nullptr)
            in_buffer(b, size, a.ptr(ac::kDense), static_cast<uint64_t>(a.u32(ac::kDenseRows)) * ac::kDenseRowSize);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const size_t n = size - 1;
    void *block = nullptr;
    if (posix_memalign(&block, 8, n == 0 ? 8 : n) != 0)
        return 0;
    uint8_t *b = static_cast<uint8_t *>(block);
    if (n > 0)
        memcpy(b, data + 1, n);
    if ((mode & 1) && n > kScrambleStart + 4) {
        scramble_state st;
        scramble(st, b + kScrambleStart, b + kScrambleStart, n - kScrambleStart - ((mode & 2) ? 0 : 4));
    }
    const int rc = (mode & 2) ? zvx_read_filters_mini(n, b) : zvx_read_filters(n, b);
    if (rc != 0 && rc != -1 && rc != -28)
        abort();
    if (rc == 0)
        check_slots(b, n);
    free(block);
    return 0;
}
