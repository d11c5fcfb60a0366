/* Reader of the compiled filter file, in place.
 *
 * The buffer is the file: after the checks the tables stay where they are and the
 * pointer slots of the header and the directories are pointed at them, so the driver
 * (and the compiler's preload) use the tables without a copy. Order:
 *   trailing magic (before anything is changed) -> digest bytes set aside and zeroed ->
 *   header and mark 1 -> everything after it unscrambled in one pass -> records in file
 *   order, each with its padding and mark -> digest compared.
 *
 * The input is untrusted. Every count comes from the directory records, which the digest
 * does not cover, so each is refused when negative and every size is formed in 64 bits
 * and compared with the room left before a byte of it is touched. After the automaton
 * blocks the trailing magic must follow at once: bytes no digest covers are refused. */
#include <string.h>

#include "qkf_bytes.h"
#include "qkf_internal.h"
#include "qkf_layout.h"
#include "zvx_filefmt.h"

namespace zvx {

namespace {

constexpr int kFail = -1;
constexpr int kNoMagic = -28;

bool debug() { return zvx_debug != 0; }

bool mul_size(uint64_t a, uint64_t b, uint64_t *out) { return !__builtin_mul_overflow(a, b, out); }
bool add_size(uint64_t a, uint64_t b, uint64_t *out) { return !__builtin_add_overflow(a, b, out); }

} // namespace

uint8_t *qkf_reader::pad(uint8_t *at)
{
    const uint64_t n = (kAlign - reinterpret_cast<uintptr_t>(at) % kAlign) % kAlign;
    if (debug())
        printf("pad @%lx pad=%d\n", static_cast<unsigned long>(offset(at)), static_cast<int>(n));
    if (n > room(at))
        return nullptr;
    if (hashing)
        digest.update(at, n);
    memset(at, 0, n);
    return at + n;
}

uint8_t *qkf_reader::checkmark(uint8_t *record, uint64_t size, uint32_t sequence)
{
    uint8_t *m = nullptr;
    if (size <= room(record)) {
        if (hashing)
            digest.update(record, size);
        m = pad(record + size);
    }
    if (m == nullptr || room(m) < kMarkSize) {
        if (debug())
            printf("structure integrity check failed at tag %d\n", static_cast<int>(sequence));
        return nullptr;
    }
    const uint32_t magic = ld32(m);
    const uint32_t tag = ld32(m + 4);
    if (debug())
        printf("check @%lx magic=%x tag=%d\n", static_cast<unsigned long>(offset(m)), magic,
               static_cast<int>(tag));
    if (hashing)
        digest.update(m, kMarkSize);
    if (magic != kMagic || tag != sequence) {
        if (debug())
            printf("structure integrity check failed at tag %d\n", static_cast<int>(sequence));
        return nullptr;
    }
    return m + kMarkSize;
}

uint8_t *qkf_reader::ptrread(uint64_t size, uint8_t **cursor, uint32_t &sequence)
{
    uint8_t *r = *cursor;
    if (debug())
        printf("ptrread @%lx sz %d tag %d\n", static_cast<unsigned long>(offset(r)), static_cast<int>(size),
               static_cast<int>(sequence));
    uint8_t *next = checkmark(r, size, sequence);
    if (next == nullptr)
        return nullptr;
    *cursor = next;
    sequence++;
    return r;
}

uint8_t *qkf_reader::vecread(uint64_t elsize, int64_t count, uint8_t **cursor, uint32_t &sequence)
{
    uint8_t *r = *cursor;
    if (debug())
        printf("vecread @%lx sz %d n=%d tag %d\n", static_cast<unsigned long>(offset(r)),
               static_cast<int>(elsize), static_cast<int>(count), static_cast<int>(sequence));
    uint64_t size = 0;
    if (count < 0 || !mul_size(elsize, static_cast<uint64_t>(count), &size)) {
        if (debug())
            printf("structure integrity check failed at tag %d\n", static_cast<int>(sequence));
        return nullptr;
    }
    uint8_t *next = checkmark(r, size, sequence);
    if (next == nullptr)
        return nullptr;
    *cursor = next;
    sequence++;
    return r;
}

} // namespace zvx

using namespace zvx;

namespace {

/* Reads one table of the list at the cursor and points its slot at it. */
bool read_table(qkf_reader &rd, const table_desc &t, const rec &h, const rec &pdr, const rec &kdr,
                uint8_t **cursor, uint32_t &seq)
{
    const rec &r = t.where == base::header ? h : t.where == base::pattern_dir ? pdr : kdr;
    const int64_t count =
        t.kind == count_kind::fixed256 ? static_cast<int64_t>(kOneByteEntries) : r.i32(t.count_off);
    uint8_t *p = rd.vecread(t.elsize, count, cursor, seq);
    if (p == nullptr)
        return false;
    r.set_ptr(t.ptr_off, p);
    return true;
}

/* Block sizes of one automaton in block order; false when a count is negative. */
bool automaton_block(const rec &a, uint64_t size[8])
{
    const int32_t states = a.i32(ac::kStates);
    const int32_t counters = a.i32(ac::kCounterMapSize);
    if (states < 0 || counters < 0)
        return false;
    const uint64_t matches = static_cast<uint64_t>(a.u32(ac::kMatchTaken)) + a.u32(ac::kMatchReserved) + 1;
    size[0] = static_cast<uint64_t>(a.u32(ac::kDenseRows)) * ac::kDenseRowSize;
    size[1] = static_cast<uint64_t>(a.u32(ac::kStates2)) * 4;
    size[2] = static_cast<uint64_t>(a.u32(ac::kBranchCount)) * 4;
    size[3] = static_cast<uint64_t>(states) * 4;
    size[4] = size[3];
    size[5] = matches * ac::kMatchSize;
    size[6] = matches * ac::kEntry16Size;
    size[7] = (static_cast<uint64_t>(counters) + 1) * 4;
    return true;
}

void clear_automaton_slots(const rec &pdr, size_t from)
{
    for (size_t j = from; j < kMaxAutomata; j++)
        for (size_t off : ac::kSlots)
            pdr.set_u64(pd::kAutomata + j * kAutomatonSize + off, 0);
}

} // namespace

extern "C" int zvx_read_filters_gen(size_t size, void *buffer, int mini)
{
    uint8_t *const b = static_cast<uint8_t *>(buffer);
    if (b == nullptr || reinterpret_cast<uintptr_t>(b) % kAlign != 0)
        return kFail;
    if (!mini && (size < 4 || ld32(b + size - 4) != kMagic))
        return kNoMagic;
    if (size < kScrambleStart + (mini ? 0 : 4))
        return kFail;

    qkf_reader rd(b, size);
    const rec h(b, kHeaderSize);
    uint8_t saved[kDigestSize];
    memcpy(saved, b + hdr::kDigest, kDigestSize);
    memset(b + hdr::kDigest, 0, kDigestSize);
    if (!rd.digest.start())
        return kFail;
    rd.hashing = true;

    uint32_t seq = 1;
    uint8_t *cursor = b;
    if (rd.ptrread(kHeaderSize, &cursor, seq) == nullptr)
        return kFail;

    unscramble_region(b + kScrambleStart, size - kScrambleStart - (mini ? 0 : 4));

    const rec none(nullptr, 0);
    for (const table_desc &t : kFrontTables)
        if (!read_table(rd, t, h, none, none, &cursor, seq))
            return kFail;

    rd.hashing = false;
    uint8_t *const pdp = rd.ptrread(kPatternDirSize, &cursor, seq);
    if (pdp == nullptr)
        return kFail;
    uint8_t *const kdp = rd.ptrread(kPacketDirSize, &cursor, seq);
    if (kdp == nullptr)
        return kFail;
    h.set_ptr(hdr::kPatternDir, pdp);
    h.set_ptr(hdr::kPacketDir, kdp);
    rd.hashing = true;
    const rec pdr(pdp, kPatternDirSize);
    const rec kdr(kdp, kPacketDirSize);

    for (const table_desc &t : kMiddleTables)
        if (!read_table(rd, t, h, pdr, kdr, &cursor, seq))
            return kFail;
    pdr.set_u64(pd::kZero2888, 0);

    if (mini) {
        for (const table_desc &t : kBackTables) {
            pdr.set_u64(t.ptr_off, 0);
            pdr.set_u32(t.count_off, 0);
        }
        pdr.set_u64(pd::kStrings, 0);
        pdr.set_u32(pd::kStringLength, 0);
        pdr.set_u64(pd::kOptionIndex, 0);
        pdr.set_u16(pd::kOptionCount, 0);
        pdr.set_u64(pd::kOptionBytes, 0);
        pdr.set_u32(pd::kOptionBytesCount, 0);
        pdr.set_u32(pd::kAutomatonCount, 0);
        clear_automaton_slots(pdr, 0);
        return 0;
    }

    /* Mid magic word: the mini part ends after it. */
    if (rd.room(cursor) < 4)
        return kFail;
    rd.digest.update(cursor, 4);
    cursor += 4;
    h.set_u32(hdr::kMiniSize, static_cast<uint32_t>(rd.offset(cursor)));

    /* String area, then the option-block index and bytes, each padded, no marks. */
    const int32_t strings = pdr.i32(pd::kStringLength);
    if (strings < 0 || static_cast<uint64_t>(strings) > rd.room(cursor))
        return kFail;
    rd.digest.update(cursor, static_cast<size_t>(strings));
    pdr.set_ptr(pd::kStrings, cursor);
    cursor = rd.pad(cursor + strings);
    if (cursor == nullptr)
        return kFail;

    const int16_t options = pdr.i16(pd::kOptionCount);
    uint64_t option_bytes = 0;
    if (options < 0 ||
        !add_size(static_cast<uint64_t>(options) * kOptionIndexEntry, pdr.u32(pd::kOptionBytesCount), &option_bytes) ||
        option_bytes > rd.room(cursor))
        return kFail;
    rd.digest.update(cursor, static_cast<size_t>(option_bytes));
    pdr.set_ptr(pd::kOptionIndex, cursor);
    pdr.set_ptr(pd::kOptionBytes, cursor + static_cast<uint64_t>(options) * kOptionIndexEntry);
    cursor = rd.pad(cursor + option_bytes);
    if (cursor == nullptr)
        return kFail;

    for (const table_desc &t : kBackTables)
        if (!read_table(rd, t, h, pdr, kdr, &cursor, seq))
            return kFail;

    /* Automaton blocks, one per automaton with states, no padding, no marks. */
    const uint32_t automata = pdr.u32(pd::kAutomatonCount);
    if (automata > kMaxAutomata)
        return kFail;
    for (uint32_t j = 0; j < automata; j++) {
        const rec a(pdp + pd::kAutomata + j * kAutomatonSize, kAutomatonSize);
        if (a.i32(ac::kStates) == 0) {
            for (size_t off : ac::kSlots)
                a.set_u64(off, 0);
            continue;
        }
        uint64_t sizes[8];
        if (!automaton_block(a, sizes))
            return kFail;
        uint8_t *const start = cursor;
        for (int i = 0; i < 8; i++) {
            if (sizes[i] > rd.room(cursor))
                return kFail;
            a.set_ptr(ac::kSlots[i], cursor);
            cursor += sizes[i];
        }
        rd.digest.update(start, static_cast<size_t>(cursor - start));
    }
    clear_automaton_slots(pdr, automata);

    /* Only the trailing magic may follow. */
    if (rd.room(cursor) != 4)
        return kFail;

    if (!rd.digest.finish(b + hdr::kDigest))
        return kFail;
    if (memcmp(saved, b + hdr::kDigest, kDigestSize) != 0) {
        if (debug())
            printf("HASH check failed");
        return kFail;
    }
    return 0;
}

extern "C" int zvx_read_filters(size_t size, void *buffer) { return zvx_read_filters_gen(size, buffer, 0); }

extern "C" int zvx_read_filters_mini(size_t size, void *buffer)
{
    const int rc = zvx_read_filters_gen(size, buffer, 1);
    if (rc == 0 && ld32(static_cast<uint8_t *>(buffer) + size - 4) != kMagic)
        return kNoMagic;
    return rc;
}
