/*
 * Builds a seeded, fully populated filter header for the writer and reader tests, and offers
 * helpers around the file the writer produces. The fixture constructor allocates the header and
 * both directory records, fills every table from one mt19937 stream, and keeps a plain copy of
 * each table in expect under its tag. write() runs zvx_write_filters into a temporary file and
 * sets written, and from then on release() frees only the header. plain_image and scramble_image
 * convert between the file and its unscrambled image. image_digest recomputes the SHA-1, and
 * expected_layout derives every offset from the counts alone, so tests can check the writer's
 * output against it.
 */
#include "qkf_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "qkf_scramble.h"

using namespace zvx;

namespace zvx_test {

namespace {

// Rounds up to the next multiple of 8 by adding 7 and clearing the low three bits, e.g. 13 gives
// 20 & ~7 = 16, and 16 stays 16.
size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Returns a malloc'd block of n random bytes and stores the same bytes in *copy. The caller places
// the pointer in a table slot, and the block is later released with free, either by release() or
// through the writer.
uint8_t *random_block(std::mt19937 &rng, size_t n, bytes *copy)
{
    // A zero-length table still gets a non-null one-byte block, so its slot is set and can be
    // freed like any other.
    uint8_t *p = static_cast<uint8_t *>(malloc(n == 0 ? 1 : n));
    if (p == nullptr)
        throw std::bad_alloc();
    for (size_t i = 0; i < n; i++)
        p[i] = static_cast<uint8_t>(rng());
    copy->assign(p, p + n);
    return p;
}

// Total bytes of one automaton block in the file, which must equal the sum of the eight slot sizes
// in the constructor. Two state-sized slots of 4 bytes give states * 8, and the 32- and 16-byte
// match slots give matches * 48. For the default {3, 2, 5, 2, 1, 2}: 2048 + 12 + 20 + 24 + 4 * 48
// + 3 * 4 = 2308.
uint64_t block_size(const automaton_spec &a)
{
    // One more than taken plus reserved, widened to 64 bits before the addition so it cannot wrap.
    const uint64_t matches = static_cast<uint64_t>(a.taken) + a.reserved + 1;
    return static_cast<uint64_t>(a.dense_rows) * 1024 + static_cast<uint64_t>(a.states) * 4 +
           static_cast<uint64_t>(a.branches) * 4 + static_cast<uint64_t>(a.states) * 8 + matches * 48 +
           (static_cast<uint64_t>(a.counters) + 1) * 4;
}

} // namespace

// expect has 300 slots, so tag 200 + j fits for automaton indices below 100.
fixture::fixture(const fixture_spec &s) : spec(s), expect(300)
{
    // A single generator seeded from the spec, so two fixtures built from equal specs produce
    // byte-identical tables and therefore identical files.
    std::mt19937 rng(s.seed);
    // calloc leaves every count zero and every pointer slot null, so release() can free every slot
    // without checking which ones were set.
    header = static_cast<filter_header *>(calloc(1, sizeof(filter_header)));
    uint8_t *pdp = static_cast<uint8_t *>(calloc(1, kPatternDirSize));
    uint8_t *kdp = static_cast<uint8_t *>(calloc(1, kPacketDirSize));
    if (header == nullptr || pdp == nullptr || kdp == nullptr)
        throw std::bad_alloc();
    // rec views over the three raw records, giving typed accessors at byte offsets.
    const rec h(header->bytes, kHeaderSize);
    const rec pdr(pdp, kPatternDirSize);
    const rec kdr(kdp, kPacketDirSize);
    // The writer reaches both directories only through these header slots.
    h.set_ptr(hdr::kPatternDir, pdp);
    h.set_ptr(hdr::kPacketDir, kdp);
    h.set_u32(hdr::kWord52, 1024);
    for (size_t i = 0; i < hdr::kSettingCount; i++)
        h.set_u32(hdr::kSettings + 4 * i, static_cast<uint32_t>(rng()));
    // 32 interface map entries, each in the range 0 to 3.
    for (size_t i = 0; i < 32; i++)
        h.set_i32(hdr::kInterfaceMap + 4 * i, static_cast<int32_t>(rng() % 4));

    // Writes count at count_off unless count_off is SIZE_MAX, then allocates count * elsize random
    // bytes into the slot at ptr_off and records them under tag. SIZE_MAX marks tables whose count
    // is stored elsewhere, with another width, or not at all. Example: logrules 3 gives a 3 *
    // kLogRuleSize block and expect[4].
    const auto table = [&](const rec &r, size_t ptr_off, size_t count_off, int count, size_t elsize, int tag) {
        if (count_off != SIZE_MAX)
            r.set_i32(count_off, count);
        r.set_ptr(ptr_off, random_block(rng, static_cast<size_t>(count) * elsize, &expect[static_cast<size_t>(tag)]));
    };
    // One count serves both micro tables, so both table calls below pass SIZE_MAX.
    h.set_i32(hdr::kMicroCount, s.micro);
    table(h, hdr::kMicroA, SIZE_MAX, s.micro, kMicroTableSize, 2);
    table(h, hdr::kMicroB, SIZE_MAX, s.micro, kMicroTableSize, 3);
    table(h, hdr::kLogRules, hdr::kLogRuleCount, s.logrules, kLogRuleSize, 4);

    pdr.set_i32(pd::kClassCount, s.classes);
    table(pdr, pd::kClassFirst, SIZE_MAX, s.classes, 4, 7);
    // Tables 8 and 9 live in fixture-owned vectors, one byte longer than classes * 4. expect keeps
    // only the first classes * 4 bytes, and release() must not free these pointers.
    class_filters.resize(static_cast<size_t>(s.classes) * 4 + 1);
    class_vars.resize(static_cast<size_t>(s.classes) * 4 + 1);
    for (auto &b : class_filters)
        b = static_cast<uint8_t>(rng());
    for (auto &b : class_vars)
        b = static_cast<uint8_t>(rng());
    pdr.set_ptr(pd::kClassFilters, class_filters.data());
    pdr.set_ptr(pd::kClassVars, class_vars.data());
    expect[8].assign(class_filters.begin(), class_filters.begin() + s.classes * 4);
    expect[9].assign(class_vars.begin(), class_vars.begin() + s.classes * 4);
    table(pdr, pd::kGlobals, pd::kGlobalCount, s.globals, 4, 10);
    table(pdr, pd::kContypes, pd::kContypeCount, s.contypes, kContypeSize, 11);
    for (size_t i = 0; i < 256; i++)
        pdr.set_u32(pd::kAppTypeMap + 4 * i, static_cast<uint32_t>(rng()));
    table(pdr, pd::kDynPorts, pd::kDynPortCount, s.dynports, 4, 12);
    // The packet directory holds seven 16-byte entries, with the pointer at e * 16 and the count
    // at e * 16 + 8, and they take tags 13 to 19 in this order.
    const int kd_counts[7] = {s.ifconfigs, s.pfrules, s.schedules, s.macs, s.ports, s.ips18, s.ips19};
    const size_t kd_sizes[7] = {kIfconfigSize, kPfruleSize, kScheduleSize, kMacEntrySize,
                                kPortEntrySize, kIpEntrySize, kIpEntrySize};
    for (int e = 0; e < 7; e++)
        table(kdr, static_cast<size_t>(e) * 16, static_cast<size_t>(e) * 16 + 8, kd_counts[e], kd_sizes[e], 13 + e);
    table(pdr, pd::kContexts, pd::kContextCount, s.contexts, kContextDefSize, 20);
    // Both one-byte tables always have 256 entries of 32 bytes, i.e. 8192 bytes, which matches
    // tags 21 and 22 in expected_layout.
    table(pdr, pd::kOneByteA, SIZE_MAX, 256, 32, 21);
    table(pdr, pd::kOneByteB, SIZE_MAX, 256, 32, 22);
    table(pdr, pd::kStrings, pd::kStringLength, s.strings, 1, 100);
    // The option count is a 16-bit field, so it is written here and not by table.
    pdr.set_i16(pd::kOptionCount, static_cast<int16_t>(s.options));
    table(pdr, pd::kOptionIndex, SIZE_MAX, s.options, 8, 101);
    // The option byte count is a separate 32-bit field, and the option byte table is sized from
    // it.
    pdr.set_u32(pd::kOptionBytesCount, s.option_bytes);
    table(pdr, pd::kOptionBytes, SIZE_MAX, static_cast<int>(s.option_bytes), 1, 102);
    for (size_t i = 0; i < 9; i++)
        pdr.set_u32(pd::kLogBands + 4 * i, static_cast<uint32_t>(rng()));
    table(pdr, pd::kEventIndex, pd::kEventCount, s.events, 4, 23);
    table(pdr, pd::kEventRules, pd::kEventRuleCount, s.eventrules, kEventRuleSize, 24);
    table(pdr, pd::kSubops, pd::kSubopCount, s.subops, kSubopSize, 25);
    table(pdr, pd::kLexops, pd::kLexopCount, s.lexops, kLexopSize, 26);
    table(pdr, pd::kMunch, pd::kMunchCount, s.munch, kMunchSize, 27);
    table(pdr, pd::kRegex, pd::kRegexCount, s.regex, kRegexSize, 28);
    table(pdr, pd::kStrSearch, pd::kStrSearchCount, s.strsearch, kStrSearchSize, 29);
    table(pdr, pd::kFltdefs, pd::kFltdefCount, s.fltdefs, kFltdefSize, 30);
    pdr.set_u64(pd::kConfigFlags, 1ull << 61);

    // The count includes automata without states.
    pdr.set_u32(pd::kAutomatonCount, static_cast<uint32_t>(s.automata.size()));
    for (size_t j = 0; j < s.automata.size(); j++) {
        const automaton_spec &a = s.automata[j];
        // Automaton j's record sits inside the pattern directory at kAutomata + j *
        // kAutomatonSize.
        const rec r(pdp + pd::kAutomata + j * kAutomatonSize, kAutomatonSize);
        r.set_i32(ac::kStates, a.states);
        // A stateless automaton keeps zeros in all other fields and slots and gets no expect
        // entry, so expect[200 + j] stays empty.
        if (a.states == 0)
            continue;
        r.set_u32(ac::kDenseRows, a.dense_rows);
        r.set_u32(ac::kStates2, static_cast<uint32_t>(a.states));
        r.set_u32(ac::kBranchCount, a.branches);
        r.set_u32(ac::kMatchTaken, a.taken);
        r.set_u32(ac::kMatchReserved, a.reserved);
        r.set_i32(ac::kCounterMapSize, a.counters);
        r.set_u32(ac::kCounters, 1);
        r.set_u32(ac::kFirstOneWay, a.dense_rows);
        r.set_u32(ac::kFirstMatching, a.dense_rows);
        const uint64_t matches = static_cast<uint64_t>(a.taken) + a.reserved + 1;
        // Sizes of the eight slots in kSlots order. Their sum is exactly block_size(a), which
        // expected_layout uses for the block length.
        const uint64_t sizes[8] = {a.dense_rows * 1024ull, a.states * 4ull, a.branches * 4ull, a.states * 4ull,
                                   a.states * 4ull, matches * 32, matches * 16, (a.counters + 1ull) * 4};
        // The slot blocks are concatenated in slot order, which is the order the reader tests
        // expect inside the file's automaton block.
        bytes &all = expect[200 + j];
        for (int i = 0; i < 8; i++) {
            bytes part;
            r.set_ptr(ac::kSlots[i], random_block(rng, sizes[i], &part));
            all.insert(all.end(), part.begin(), part.end());
        }
    }
}

fixture::~fixture() { release(); }

// Safe to call more than once, because the header pointer is cleared at the end.
void fixture::release()
{
    if (header == nullptr)
        return;
    // Before a write the fixture still owns every malloc'd table, so each one is freed here.
    if (!written) {
        /* Same release as the writer's: write to nowhere is not possible, so free here. */
        const rec h(header->bytes, kHeaderSize);
        free(h.ptr(hdr::kMicroA));
        free(h.ptr(hdr::kMicroB));
        free(h.ptr(hdr::kLogRules));
        uint8_t *pdp = h.ptr(hdr::kPatternDir);
        uint8_t *kdp = h.ptr(hdr::kPacketDir);
        if (pdp != nullptr) {
            const rec pdr(pdp, kPatternDirSize);
            // Table 8 and table 9 point into class_filters and class_vars, which the vectors free
            // themselves.
            for (size_t off : kPatternDirSlots)
                if (off != pd::kClassFilters && off != pd::kClassVars)
                    free(pdr.ptr(off));
            // All kMaxAutomata records are visited, not just the specified ones; unused slots are
            // null from calloc, and free(nullptr) does nothing.
            for (size_t j = 0; j < kMaxAutomata; j++)
                for (size_t off : ac::kSlots)
                    free(pdr.ptr(pd::kAutomata + j * kAutomatonSize + off));
        }
        if (kdp != nullptr)
            for (size_t e = 0; e < 7; e++)
                free(rec(kdp, kPacketDirSize).ptr(e * 16));
        free(pdp);
        free(kdp);
    }
    // The header itself is always freed, whether or not a write ran.
    free(header);
    header = nullptr;
}

// written is set before the writer runs and stays set even if it fails, so release() afterwards
// frees only the header.
bytes fixture::write(int *rc)
{
    written = true;
    return write_header(header, rc);
}

// Writes to an anonymous tmpfile, sets *rc when rc is given, then measures the file with fseek and
// ftell and reads all of it back. A writer that produced nothing yields an empty vector, because
// fread is skipped when n is 0.
bytes write_header(filter_header *h, int *rc)
{
    FILE *f = tmpfile();
    if (f == nullptr)
        throw std::runtime_error("tmpfile");
    const int r = zvx_write_filters(h, f);
    if (rc != nullptr)
        *rc = r;
    bytes out;
    if (fseek(f, 0, SEEK_END) != 0)
        throw std::runtime_error("fseek");
    const long n = ftell(f);
    rewind(f);
    out.resize(static_cast<size_t>(n));
    if (n > 0 && fread(out.data(), 1, out.size(), f) != out.size())
        throw std::runtime_error("fread");
    // Closing a tmpfile stream also removes the file.
    fclose(f);
    return out;
}

// Unscrambles from kScrambleStart up to but not including the last four bytes, which stay plain. A
// file no longer than kScrambleStart + 4 is returned unchanged. A fresh scramble_state means the
// keystream starts at kScrambleStart.
bytes plain_image(const bytes &file)
{
    bytes p = file;
    if (p.size() > kScrambleStart + 4) {
        scramble_state st;
        unscramble_ref(st, p.data() + kScrambleStart, p.size() - kScrambleStart - 4);
    }
    return p;
}

// Scrambles the same range in place (source and destination are the same pointer), starting from a
// fresh state, so it is the inverse of plain_image.
bytes scramble_image(const bytes &plain)
{
    bytes f = plain;
    if (f.size() > kScrambleStart + 4) {
        scramble_state st;
        scramble_ref(st, f.data() + kScrambleStart, f.data() + kScrambleStart, f.size() - kScrambleStart - 4);
    }
    return f;
}

// Hashes the bytes from 0 to dir_start, followed by the bytes from dir_end up to four before the
// end, with the digest field zeroed in the copy. This assumes dir_start lies past the digest field
// and that dir_end is no greater than size - 4.
bytes image_digest(const bytes &plain, size_t dir_start, size_t dir_end)
{
    bytes b(plain.begin(), plain.begin() + static_cast<long>(dir_start));
    b.insert(b.end(), plain.begin() + static_cast<long>(dir_end), plain.end() - 4);
    memset(b.data() + hdr::kDigest, 0, kDigestSize);
    bytes d(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("sha1");
    // Trims the EVP_MAX_MD_SIZE buffer to the length actually written, which is 20 bytes for
    // SHA-1.
    d.resize(n);
    return d;
}

// The block is aligned to 8, and data_ starts offset_in_block bytes into it, so an offset of 4
// yields a buffer that is deliberately misaligned for the readers. An empty input still allocates
// 8 bytes so posix_memalign gets a non-zero size.
aligned_copy::aligned_copy(const bytes &b, size_t offset_in_block) : size_(b.size())
{
    /* Exactly offset + size bytes, so that one byte past the end is outside the block. */
    const size_t n = offset_in_block + b.size();
    if (posix_memalign(&block_, 8, n == 0 ? 8 : n) != 0)
        throw std::bad_alloc();
    data_ = static_cast<uint8_t *>(block_) + offset_in_block;
    if (!b.empty())
        memcpy(data_, b.data(), b.size());
}

aligned_copy::~aligned_copy() { free(block_); }

// The readers rewrite the buffer in place, so each call works on a fresh exact-size copy and
// leaves file unchanged.
int read_copy(const bytes &file, bool mini)
{
    aligned_copy c(file);
    return mini ? zvx_read_filters_mini(c.size(), c.data()) : zvx_read_filters(c.size(), c.data());
}

// Builds the layout from the counts alone. rec_at puts a record at off, pads to 8, and places its
// 8-byte mark there. For tag 1: the record runs 0..4344, 4344 is already a multiple of 8, the mark
// sits at 4344, and tag 2 starts at 4352.
layout expected_layout(const fixture_spec &s)
{
    layout l;
    size_t off = 0;
    const auto rec_at = [&](int tag, size_t size) {
        l.record[tag] = off;
        off = align8(off + size);
        l.mark[tag] = off;
        off += 8;
    };
    rec_at(1, 4344);
    rec_at(2, static_cast<size_t>(s.micro) * 16416);
    rec_at(3, static_cast<size_t>(s.micro) * 16416);
    rec_at(4, static_cast<size_t>(s.logrules) * 512);
    rec_at(5, 3152);
    rec_at(6, 112);
    rec_at(7, static_cast<size_t>(s.classes) * 4);
    rec_at(8, static_cast<size_t>(s.classes) * 4);
    rec_at(9, static_cast<size_t>(s.classes) * 4);
    rec_at(10, static_cast<size_t>(s.globals) * 4);
    rec_at(11, static_cast<size_t>(s.contypes) * 36);
    rec_at(12, static_cast<size_t>(s.dynports) * 4);
    rec_at(13, static_cast<size_t>(s.ifconfigs) * 56);
    rec_at(14, static_cast<size_t>(s.pfrules) * 128);
    rec_at(15, static_cast<size_t>(s.schedules) * 24);
    // Ten-byte MAC entries make padding: 3 entries end at 30, and the mark is at 32.
    rec_at(16, static_cast<size_t>(s.macs) * 10);
    rec_at(17, static_cast<size_t>(s.ports) * 4);
    rec_at(18, static_cast<size_t>(s.ips18) * 36);
    rec_at(19, static_cast<size_t>(s.ips19) * 36);
    rec_at(20, static_cast<size_t>(s.contexts) * 40);
    rec_at(21, 8192);
    rec_at(22, 8192);
    // The mid magic is 4 bytes placed right after mark 22 with no padding, so the strings start 4
    // bytes past a multiple of 8; the mini part ends at mid_magic + 4.
    l.mid_magic = off;
    off += 4;
    l.strings = off;
    off = align8(off + static_cast<size_t>(s.strings));
    l.options = off;
    // The option index (8 bytes per option) and the option bytes are contiguous and padded only
    // once at the end; the defaults give 8 + 122 = 130 bytes.
    off = align8(off + static_cast<size_t>(s.options) * 8 + s.option_bytes);
    rec_at(23, static_cast<size_t>(s.events) * 4);
    rec_at(24, static_cast<size_t>(s.eventrules) * 32);
    rec_at(25, static_cast<size_t>(s.subops) * 12);
    rec_at(26, static_cast<size_t>(s.lexops) * 8);
    rec_at(27, static_cast<size_t>(s.munch) * 256);
    rec_at(28, static_cast<size_t>(s.regex) * 1052);
    rec_at(29, static_cast<size_t>(s.strsearch) * 1036);
    rec_at(30, static_cast<size_t>(s.fltdefs) * 104);
    l.automata = off;
    // Stateless automata take no space, and blocks follow one another with no marks or padding.
    for (const automaton_spec &a : s.automata)
        if (a.states != 0)
            off += static_cast<size_t>(block_size(a));
    l.trailing = off;
    // Adds the 4-byte trailing magic.
    l.size = off + 4;
    return l;
}

// Returns the whole file as bytes.
bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace zvx_test
