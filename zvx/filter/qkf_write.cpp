/* Writer of the compiled filter file.
 *
 * One pass in file order (see qkf_layout.h): header and mark 1 plain, then scrambling on
 * for the rest; the digest covers everything but the two directory records (tags 5 and
 * 6, with their padding and marks) and the trailing magic. At the end the digest goes
 * into the header and the first 48 header bytes are written again.
 *
 * The directory records are written from copies whose pointer slots are zero: the
 * slots mean nothing in the file (readers overwrite them), and zeros keep the output
 * the same from run to run and free of this process's addresses.
 *
 * Output is scrambled into a stack chunk and handed to stdio a chunk at a time. */
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include <algorithm>
#include <vector>

#include "qkf_bytes.h"
#include "qkf_internal.h"
#include "qkf_layout.h"
#include "zvx_filefmt.h"

namespace zvx {

namespace {

// Size of the stack buffer that obfwrite scrambles into; a longer write loops chunk by chunk while
// key carries the state along.
constexpr size_t kChunk = 16384;
// Source of padding bytes; pad never asks for more than kAlign - 1 of them.
const uint8_t kZeros[kAlign] = {};

// Copies into *out the record that holds this table's count and pointer slot, and returns that
// record's bytes.
uint8_t *table_base(const table_desc &t, const rec &h, const rec &pdr, const rec &kdr, rec *out)
{
    switch (t.where) {
    case base::header:
        *out = h;
        break;
    case base::pattern_dir:
        *out = pdr;
        break;
    case base::packet_dir:
        *out = kdr;
        break;
    }
    return out->data();
}

/* Count of a table as the directories give it; -1 when it is negative. */
int64_t table_count(const table_desc &t, const rec &r)
{
    // Fixed tables have kOneByteEntries elements whatever the directories say; every other count
    // is a signed 32-bit field at count_off.
    if (t.kind == count_kind::fixed256)
        return static_cast<int64_t>(kOneByteEntries);
    return r.i32(t.count_off);
}

struct automaton_arrays {
    uint64_t size[8];
};

automaton_arrays automaton_sizes(const rec &a)
{
    // One match entry more than taken plus reserved, summed in 64 bits. For example, taken 3 and
    // reserved 2 give 6 entries for both size[5] and size[6].
    const uint64_t matches = static_cast<uint64_t>(a.u32(ac::kMatchTaken)) + a.u32(ac::kMatchReserved) + 1;
    const int32_t states = a.i32(ac::kStates);
    const int32_t counters = a.i32(ac::kCounterMapSize);
    automaton_arrays s;
    s.size[0] = static_cast<uint64_t>(a.u32(ac::kDenseRows)) * ac::kDenseRowSize;
    s.size[1] = static_cast<uint64_t>(a.u32(ac::kStates2)) * 4;
    s.size[2] = static_cast<uint64_t>(a.u32(ac::kBranchCount)) * 4;
    // A negative count counts as zero here. check_tables refuses such an automaton before anything
    // is written. The eight sizes are in ac::kSlots order, the order the reader's automaton_block
    // uses.
    s.size[3] = static_cast<uint64_t>(states < 0 ? 0 : states) * 4;
    s.size[4] = s.size[3];
    s.size[5] = matches * ac::kMatchSize;
    s.size[6] = matches * ac::kEntry16Size;
    // The counter map holds one word more than its count, so a count of 0 still gives 4 bytes.
    s.size[7] = (static_cast<uint64_t>(counters < 0 ? 0 : counters) + 1) * 4;
    return s;
}

// Diagnostics are printed only when zvc_stdout is set.
bool say() { return zvc_stdout != 0; }

/* The header must describe only tables it holds; a compiler bug must not turn into a
 * read of a null table or a negative count into a huge one. */
bool check_tables(const rec &h, const rec &pdr, const rec &kdr)
{
    // Refuses a negative count, and a positive count whose pointer slot is null. A zero count with
    // a null pointer passes, because obfwrite writes and hashes nothing for zero bytes.
    auto check = [&](const table_desc &t) {
        rec r(nullptr, 0);
        table_base(t, h, pdr, kdr, &r);
        const int64_t n = table_count(t, r);
        if (n < 0 || (n > 0 && r.ptr(t.ptr_off) == nullptr)) {
            if (say())
                fprintf(stderr, "zvx_write_filters: table %d has count %lld but no data\n", t.tag,
                        static_cast<long long>(n));
            return false;
        }
        return true;
    };
    for (const table_desc &t : kFrontTables)
        if (!check(t))
            return false;
    for (const table_desc &t : kMiddleTables)
        if (!check(t))
            return false;
    for (const table_desc &t : kBackTables)
        if (!check(t))
            return false;
    // The string area and option blocks sit outside the table lists, so they get the same check
    // here. The option byte count is unsigned, so only its null pointer is tested.
    const int32_t strings = pdr.i32(pd::kStringLength);
    const int16_t options = pdr.i16(pd::kOptionCount);
    if (strings < 0 || (strings > 0 && pdr.ptr(pd::kStrings) == nullptr) || options < 0 ||
        (options > 0 && pdr.ptr(pd::kOptionIndex) == nullptr) ||
        (pdr.u32(pd::kOptionBytesCount) > 0 && pdr.ptr(pd::kOptionBytes) == nullptr)) {
        if (say())
            fprintf(stderr, "zvx_write_filters: string area or option blocks missing\n");
        return false;
    }
    const uint32_t automata = pdr.u32(pd::kAutomatonCount);
    // Same bound the reader enforces on kAutomatonCount.
    if (automata > kMaxAutomata) {
        if (say())
            fprintf(stderr, "zvx_write_filters: %u automata, at most %zu\n", automata, kMaxAutomata);
        return false;
    }
    for (uint32_t j = 0; j < automata; j++) {
        const rec a(pdr.data() + pd::kAutomata + j * kAutomatonSize, kAutomatonSize);
        // Automata without states are neither written nor read, so their slots are not checked.
        if (a.i32(ac::kStates) == 0)
            continue;
        const automaton_arrays s = automaton_sizes(a);
        for (int i = 0; i < 8; i++) {
            // A negative state or counter count fails even though automaton_sizes clamped it, and
            // every nonempty block needs a pointer.
            if (a.i32(ac::kStates) < 0 || a.i32(ac::kCounterMapSize) < 0 ||
                (s.size[i] > 0 && a.ptr(ac::kSlots[i]) == nullptr)) {
                if (say())
                    fprintf(stderr, "zvx_write_filters: automaton %u is incomplete\n", j);
                return false;
            }
        }
    }
    return true;
}

/* Frees the directories and every table they and the header point to, each block once;
 * tables 8 and 9 stay with the caller. */
void release_tables(uint8_t *micro_a, uint8_t *micro_b, uint8_t *logrules, uint8_t *pdp, uint8_t *kdp)
{
    // Every pointer is collected before anything is freed, because the directory slots live inside
    // pdp and kdp, which are freed too. Sorting and unique then free a block shared by two slots
    // only once.
    std::vector<uint8_t *> blocks = {micro_a, micro_b, logrules};
    std::vector<uint8_t *> keep;
    if (pdp != nullptr) {
        const rec pdr(pdp, kPatternDirSize);
        for (size_t off : kPatternDirSlots)
            blocks.push_back(pdr.ptr(off));
        // All kMaxAutomata slots are scanned, not just the counted ones, so any slot past the
        // count that is set gets freed as well.
        for (size_t j = 0; j < kMaxAutomata; j++) {
            const rec a(pdp + pd::kAutomata + j * kAutomatonSize, kAutomatonSize);
            for (size_t off : ac::kSlots)
                blocks.push_back(a.ptr(off));
        }
        keep.push_back(pdr.ptr(pd::kClassFilters));
        keep.push_back(pdr.ptr(pd::kClassVars));
    }
    if (kdp != nullptr) {
        const rec kdr(kdp, kPacketDirSize);
        for (size_t e = 0; e < kd::kEntries; e++)
            blocks.push_back(kdr.ptr(e * kd::kEntrySize + kd::kPtr));
    }
    blocks.push_back(pdp);
    blocks.push_back(kdp);
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    for (uint8_t *b : blocks)
        if (b != nullptr && std::find(keep.begin(), keep.end(), b) == keep.end())
            free(b);
}

} // namespace

size_t qkf_writer::obfwrite(const void *data, size_t size, size_t count)
{
    // The digest sees the plain bytes before scrambling; the reader likewise hashes after
    // unscrambling.
    const size_t total = size * count;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    if (hashing)
        digest.update(in, total);
    size_t written = 0;
    if (!scrambling) {
        // The plain path, used for the header and its mark and for the trailing magic.
        written = total == 0 ? 0 : fwrite(in, 1, total, file_);
    } else {
        uint8_t chunk[kChunk];
        while (written < total) {
            const size_t n = std::min(kChunk, total - written);
            // key carries the scrambler state across chunks and calls, so the split into chunks
            // does not change the output.
            scramble(key, in + written, chunk, n);
            const size_t w = fwrite(chunk, 1, n, file_);
            written += w;
            // A short write stops the loop. offset then counts only the bytes that really went
            // out.
            if (w != n)
                break;
        }
    }
    // offset is the file position that pad aligns to. The reader aligns on addresses in a
    // kAlign-aligned buffer, which gives the same positions.
    offset += written;
    if (written != total) {
        if (say())
            fprintf(stderr, "obfwrite %ld*%ld bytes, but only %ld was written\n", static_cast<long>(size),
                    static_cast<long>(count), static_cast<long>(written));
        // The flag stays set, and zvx_write_filters returns -1 at the end.
        error = true;
    }
    return written;
}

void qkf_writer::pad()
{
    // The outer modulo turns a full kAlign into 0, so an offset that is already aligned gets no
    // padding.
    const size_t n = static_cast<size_t>((kAlign - offset % kAlign) % kAlign);
    if (n > 0)
        obfwrite(kZeros, 1, n);
}

void qkf_writer::mark(uint32_t sequence)
{
    // Magic word at +0 and the sequence number at +4, which is where the reader's checkmark looks.
    uint8_t m[kMarkSize];
    st32(m, kMagic);
    st32(m + 4, sequence);
    obfwrite(m, 1, sizeof m);
}

// Writes the record, padding, then a mark with the current tag, and advances the tag. The reader
// expects the tags in the same order, starting at 1.
void qkf_writer::ptrwrite(const void *record, size_t size, uint32_t &sequence)
{
    obfwrite(record, 1, size);
    pad();
    mark(sequence);
    sequence++;
}

void qkf_writer::vecwrite(const void *table, size_t elsize, size_t count, uint32_t &sequence)
{
    // Writes elsize * count bytes, then the same padding and mark as ptrwrite.
    obfwrite(table, elsize, count);
    pad();
    mark(sequence);
    sequence++;
}

} // namespace zvx

using namespace zvx;

extern "C" int zvx_write_filters(struct filter_header *header, FILE *file)
{
    const rec h(header->bytes, kHeaderSize);
    uint8_t *const micro_a = h.ptr(hdr::kMicroA);
    uint8_t *const micro_b = h.ptr(hdr::kMicroB);
    uint8_t *const logrules = h.ptr(hdr::kLogRules);
    uint8_t *const kdp = h.ptr(hdr::kPacketDir);
    uint8_t *const pdp = h.ptr(hdr::kPatternDir);

    // Tables are released on every failing return as well, so after this call the caller no longer
    // owns them.
    if (pdp == nullptr || kdp == nullptr) {
        if (say())
            fprintf(stderr, "zvx_write_filters: header without pattern_dir or packet_dir\n");
        release_tables(micro_a, micro_b, logrules, pdp, kdp);
        return -1;
    }
    const rec pdr(pdp, kPatternDirSize);
    const rec kdr(kdp, kPacketDirSize);
    // Sets the directory's magic field, which later supplies the four bytes written as the mid and
    // trailing magic words.
    pdr.set_u32(pd::kMagic, kMagic);
    if (!check_tables(h, pdr, kdr)) {
        release_tables(micro_a, micro_b, logrules, pdp, kdp);
        return -1;
    }

    qkf_writer w(file);
    // A digest that cannot start does not stop the writing, but the call then returns -1.
    bool digest_ok = w.digest.start();
    if (!digest_ok && say())
        fprintf(stderr, "failed to initialize sha\n");

    h.set_u32(hdr::kRevision, kRevision);
    h.set_u32(4, 0);
    h.set_u32(hdr::kMajor, kVersionMajor);
    h.set_u32(hdr::kMinor, kVersionMinor);
    h.set_u32(hdr::kThird, kVersionThird);
    h.set_u32(hdr::kBuild, kVersionBuild);
    h.set_u32(24, 0);
    // The digest field is zero while it is hashed, as the reader zeroes it before hashing.
    memset(h.data() + hdr::kDigest, 0, kDigestSize);
    h.set_u32(hdr::kMiniSize, 0);
    // Pointer slots go out as zeros, so the file carries no addresses of this process.
    for (size_t off : {hdr::kMicroA, hdr::kMicroB, hdr::kLogRules, hdr::kPacketDir, hdr::kPatternDir})
        h.set_u64(off, 0);

    uint32_t seq = 1;
    w.hashing = true;
    // The header and mark 1 are hashed but plain. Scrambling starts only after them, matching the
    // reader's unscrambling from kScrambleStart.
    w.ptrwrite(h.data(), kHeaderSize, seq);

    w.scrambling = true;
    const auto write_table = [&](const table_desc &t) {
        rec r(nullptr, 0);
        table_base(t, h, pdr, kdr, &r);
        // The header slots are now zero, so header tables take the saved pointers: tag 2 micro_a,
        // tag 3 micro_b, any other tag logrules.
        uint8_t *p = t.where == base::header ? (t.tag == 2 ? micro_a : t.tag == 3 ? micro_b : logrules)
                                             : r.ptr(t.ptr_off);
        // check_tables has already refused negative counts, so this cast cannot turn one into a
        // huge size.
        w.vecwrite(p, t.elsize, static_cast<size_t>(table_count(t, r)), seq);
    };
    for (const table_desc &t : kFrontTables)
        write_table(t);

    /* Directory records: outside the digest, pointer slots zero. */
    uint8_t pd_copy[kPatternDirSize];
    uint8_t kd_copy[kPacketDirSize];
    // The copies are written instead of the directories, which keeps pdp and kdp intact for the
    // later tables and for release_tables.
    memcpy(pd_copy, pdp, sizeof pd_copy);
    memcpy(kd_copy, kdp, sizeof kd_copy);
    const rec pdc(pd_copy, sizeof pd_copy);
    const rec kdc(kd_copy, sizeof kd_copy);
    for (size_t off : kPatternDirSlots)
        pdc.set_u64(off, 0);
    for (size_t j = 0; j < kMaxAutomata; j++)
        for (size_t off : ac::kSlots)
            pdc.set_u64(pd::kAutomata + j * kAutomatonSize + off, 0);
    pdc.set_u64(pd::kZero2888, 0);
    for (size_t e = 0; e < kd::kEntries; e++)
        kdc.set_u64(e * kd::kEntrySize + kd::kPtr, 0);
    // The directory records are scrambled but left out of the digest; the reader stops hashing for
    // the same two records.
    w.hashing = false;
    w.ptrwrite(pd_copy, sizeof pd_copy, seq);
    w.ptrwrite(kd_copy, sizeof kd_copy, seq);
    w.hashing = true;

    for (const table_desc &t : kMiddleTables)
        write_table(t);

    /* Mid magic: the mini part ends here. */
    w.obfwrite(pdp + pd::kMagic, 4, 1);

    // The string area has no mark, only padding after it; the reader takes its length from the
    // directory's kStringLength.
    w.obfwrite(pdr.ptr(pd::kStrings), 1, static_cast<size_t>(pdr.i32(pd::kStringLength)));
    w.pad();
    // Index and option bytes are written back to back with one padding after both. The reader
    // places kOptionBytes at the index plus options * kOptionIndexEntry.
    w.obfwrite(pdr.ptr(pd::kOptionIndex), kOptionIndexEntry, static_cast<size_t>(pdr.i16(pd::kOptionCount)));
    w.obfwrite(pdr.ptr(pd::kOptionBytes), 1, pdr.u32(pd::kOptionBytesCount));
    w.pad();

    for (const table_desc &t : kBackTables)
        write_table(t);

    const uint32_t automata = pdr.u32(pd::kAutomatonCount);
    // Blocks follow one another with no padding or marks, so the reader has to derive the same
    // eight sizes to find each one.
    for (uint32_t j = 0; j < automata; j++) {
        const rec a(pdp + pd::kAutomata + j * kAutomatonSize, kAutomatonSize);
        if (a.i32(ac::kStates) == 0)
            continue;
        const automaton_arrays s = automaton_sizes(a);
        for (int i = 0; i < 8; i++)
            w.obfwrite(a.ptr(ac::kSlots[i]), 1, static_cast<size_t>(s.size[i]));
    }

    /* Trailing magic: plain, outside the digest. */
    w.hashing = false;
    w.scrambling = false;
    // The trailing magic is plain and unhashed; the reader checks these last four bytes before it
    // unscrambles.
    w.obfwrite(pdp + pd::kMagic, 4, 1);

    if (w.digest.finish(h.data() + hdr::kDigest)) {
        // Rewrites the leading kRewriteSize header bytes, now with the digest, unscrambled. It
        // needs a seekable file: on a pipe fseek fails and the call returns -1.
        if (fseek(file, 0, SEEK_SET) != 0 || fwrite(h.data(), 1, hdr::kRewriteSize, file) != hdr::kRewriteSize) {
            if (say())
                fprintf(stderr, "zvx_write_filters: rewriting the header failed\n");
            w.error = true;
        } else if (say()) {
            // Only the first four digest bytes are shown.
            printf("hash: %02x%02x%02x%02x\n", h.u8(hdr::kDigest), h.u8(hdr::kDigest + 1),
                   h.u8(hdr::kDigest + 2), h.u8(hdr::kDigest + 3));
        }
    } else {
        if (say())
            fprintf(stderr, "failed to finalize sha\n");
        digest_ok = false;
    }
    // Write errors still buffered by stdio surface here and count as failure.
    if (fflush(file) != 0) {
        if (say())
            fprintf(stderr, "zvx_write_filters: flush failed\n");
        w.error = true;
    }

    // Runs on success too, so the caller must not free these tables again.
    release_tables(micro_a, micro_b, logrules, pdp, kdp);
    return w.error || !digest_ok ? -1 : 0;
}

extern "C" void zvx_free_filters(struct filter_header *header)
{
    // Frees what the header and directories point to, then zeroes the header slots so a second
    // call finds only nulls.
    const rec h(header->bytes, kHeaderSize);
    release_tables(h.ptr(hdr::kMicroA), h.ptr(hdr::kMicroB), h.ptr(hdr::kLogRules), h.ptr(hdr::kPatternDir),
                   h.ptr(hdr::kPacketDir));
    for (size_t off : {hdr::kMicroA, hdr::kMicroB, hdr::kLogRules, hdr::kPacketDir, hdr::kPatternDir})
        h.set_u64(off, 0);
}
