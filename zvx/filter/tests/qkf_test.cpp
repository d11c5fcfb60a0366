// Compiled filter file: record layer, scrambler, writer and readers. Layout checks use
// a layout computed in the test from the counts alone; reader checks use exact-size
// buffers so that the address sanitizer sees any read past the end.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <iterator>
#include <random>
#include <string>

#include "qkf_bytes.h"
#include "qkf_fixture.h"
#include "qkf_internal.h"
#include "qkf_layout.h"
#include "qkf_scramble.h"
#include "zvx_filefmt.h"
#include "zvx_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

using namespace zvx;
using namespace zvx_test;

namespace {

// Formats the first four bytes as eight lowercase hex digits, the form of the writer's hash line.
std::string hex4(const uint8_t *p)
{
    char s[16];
    snprintf(s, sizeof s, "%02x%02x%02x%02x", p[0], p[1], p[2], p[3]);
    return s;
}

/* The default fixture, written once. */
struct written {
    fixture_spec spec;
    layout lay;
    bytes file;
    bytes plain;
    // Per-tag plain copies, taken before the write.
    std::vector<bytes> expect;
    int rc = 0;
};

// Built once on first use as a function-local static and shared by every test, so tests copy its
// bytes before changing them.
const written &sample()
{
    static const written w = [] {
        written s;
        fixture fx(s.spec);
        s.expect = fx.expect;
        // Tables 8 and 9 are taken from the fixture's own vectors, using exactly classes * 4
        // bytes.
        s.expect[8] = bytes(fx.class_filters.begin(), fx.class_filters.begin() + fx.spec.classes * 4);
        s.expect[9] = bytes(fx.class_vars.begin(), fx.class_vars.begin() + fx.spec.classes * 4);
        // Swallows the hash line the writer prints on stdout.
        testing::internal::CaptureStdout();
        s.file = fx.write(&s.rc);
        testing::internal::GetCapturedStdout();
        s.lay = expected_layout(s.spec);
        // Stored so that tests can index landmarks in the plain image without unscrambling again.
        s.plain = plain_image(s.file);
        return s;
    }();
    return w;
}

/* Patches the plain image of the sample and scrambles it again. */
bytes patched(size_t off, const bytes &value)
{
    // The digest is left unchanged, so a patch anywhere in the hashed bytes makes the result fail
    // its hash check, while a patch inside the two directory records does not.
    bytes p = sample().plain;
    std::copy(value.begin(), value.end(), p.begin() + static_cast<long>(off));
    return scramble_image(p);
}

// Encodes v with st32, the same helper the tests use to write 32-bit file fields.
bytes be32v(uint32_t v)
{
    bytes b(4);
    st32(b.data(), v);
    return b;
}

bytes be16v(uint16_t v)
{
    bytes b(2);
    st16(b.data(), v);
    return b;
}

} // namespace

/* ---------------- record layer ---------------- */

TEST(QkfRecords, FieldsAreBigEndianAtTheirOffsets)
{
    uint8_t b[32] = {};
    const rec r(b, sizeof b);
    r.set_u16(0, 0x1234);
    r.set_u32(2, 0x89abcdef);
    r.set_u64(8, 0x0102030405060708ull);
    r.set_i16(16, -2);
    r.set_i32(20, -3);
    // Two's complement appears big-endian: -2 as i16 is ff fe and -3 as i32 is ff ff ff fd; bytes
    // 6 and 7 lie between the u32 at 2 and the u64 at 8 and stay zero.
    const uint8_t want[24] = {0x12, 0x34, 0x89, 0xab, 0xcd, 0xef, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                              0xff, 0xfe, 0, 0, 0xff, 0xff, 0xff, 0xfd};
    EXPECT_EQ(0, memcmp(b, want, sizeof want));
    EXPECT_EQ(0x1234, r.u16(0));
    EXPECT_EQ(0x89abcdefu, r.u32(2));
    EXPECT_EQ(0x0102030405060708ull, r.u64(8));
    EXPECT_EQ(-2, r.i16(16));
    EXPECT_EQ(-3, r.i32(20));
    r.set_ptr(24, b);
    EXPECT_EQ(b, r.ptr(24));
}

TEST(QkfRecords, OverlappingViewsAgree)
{
    /* fltdef: the flags word at 24 spans the schedule's first two bytes. */
    uint8_t f[kFltdefSize] = {};
    const rec fd(f, sizeof f);
    fd.set_u8(fltdef::kSchedule, 0xa5);
    fd.set_u8(fltdef::kSchedule + 1, 0x5a);
    // The schedule bytes form the low half of the big-endian flags word.
    EXPECT_EQ(0xa55au, fd.u32(fltdef::kFlags) & 0xffff);
    // Setting bits 24 and 29 changes only the word's first byte, to 0x21 (bits 0 and 5), and
    // leaves the schedule bytes alone.
    fd.set_u32(fltdef::kFlags, fd.u32(fltdef::kFlags) | 1u << 24 | 1u << 29);
    EXPECT_EQ(0xa5, fd.u8(fltdef::kSchedule));
    EXPECT_EQ(0x5a, fd.u8(fltdef::kSchedule + 1));
    EXPECT_EQ(0x21, fd.u8(fltdef::kFlags));

    /* pfrule: TCP flags and rule flags are also one word. */
    uint8_t p[kPfruleSize] = {};
    const rec pr(p, sizeof p);
    pr.set_u16(pfrule::kTcpFlags, 0x0012);
    pr.set_u16(pfrule::kRuleFlags, 0x4508);
    // TCP flags form the high half of the word and rule flags the low half.
    EXPECT_EQ(0x00124508u, pr.u32(pfrule::kFlagWord));
    pr.set_u32(pfrule::kFlagWord, 0x00024108);
    EXPECT_EQ(0x0002, pr.u16(pfrule::kTcpFlags));
    EXPECT_EQ(0x4108, pr.u16(pfrule::kRuleFlags));

    /* micro-table bitmaps: bit n in u32 word n / 32; one-byte tables: u64 words. */
    uint8_t m[32] = {};
    // Bitmaps use big-endian u32 words: bit 0 lands in byte 3 as 1, and bit 33 (word 1, bit 1)
    // lands in byte 7 as 2.
    EXPECT_EQ(0, qk_bitarray_set_bit(m, 0));
    EXPECT_EQ(0, qk_bitarray_set_bit(m, 33));
    EXPECT_EQ(1, m[3]);
    EXPECT_EQ(2, m[7]);
    uint8_t t[32] = {};
    const rec tr(t, sizeof t);
    // Bit 70 is bit 6 of u64 word 1 (bytes 8 to 15), so it sets the last byte of that word to
    // 0x40.
    tr.set_u64(8, tr.u64(8) | 1ull << (70 % 64));
    EXPECT_EQ(0x40, t[15]);
}

TEST(QkfRecordsDeathTest, AccessOutsideTheRecordAborts)
{
    uint8_t b[8] = {};
    const rec r(b, sizeof b);
    // Each access crosses the end of the 8-byte record: u32 at 5 covers 5..8, u64 at 1 covers
    // 1..8, and u8 at 8 is one past the end.
    EXPECT_DEATH(r.u32(5), "");
    EXPECT_DEATH(r.set_u64(1, 0), "");
    EXPECT_DEATH(r.u8(8), "");
}

/* ---------------- scrambler ---------------- */

TEST(QkfScramble, KeyTableIsNineWordsBelow256)
{
    for (unsigned i = 0; i < kPokeyLength; i++)
        EXPECT_LT(pokey[i], 256u) << i;
}

// Every length from 0 to 300, plus a few larger ones, is checked against the reference scrambler.
TEST(QkfScramble, FastPathsMatchTheReferenceOverLengthsAndSplits)
{
    std::mt19937 rng(7);
    bytes plain(5000);
    for (auto &b : plain)
        b = static_cast<uint8_t>(rng());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; n++)
        lengths.push_back(n);
    for (size_t n : {511u, 1023u, 4096u, 4099u, 5000u})
        lengths.push_back(n);
    for (size_t n : lengths) {
        bytes ref(n), fast(n);
        scramble_state a, b;
        scramble_ref(a, plain.data(), ref.data(), n);
        /* the fast scrambler in uneven pieces, state carried between them */
        for (size_t off = 0, piece = 1; off < n; off += piece, piece = piece % 37 + 5)
            scramble(b, plain.data() + off, fast.data() + off, std::min(piece, n - off));
        ASSERT_EQ(ref, fast) << "length " << n;

        // Three unscramble paths are compared with the reference: generic, AVX2, and the
        // dispatcher.
        bytes u1 = ref, u2 = ref, u3 = ref;
        scramble_state c;
        unscramble_ref(c, u1.data(), n);
        ASSERT_EQ(bytes(plain.begin(), plain.begin() + static_cast<long>(n)), u1) << n;
        unscramble_region_generic(u2.data(), n);
        ASSERT_EQ(u1, u2) << "generic, length " << n;
        // The AVX2 result is compared only when the function reports that it ran.
        if (unscramble_region_avx2(u3.data(), n)) {
            ASSERT_EQ(u1, u3) << "avx2, length " << n;
        }
        u3 = ref;
        unscramble_region(u3.data(), n);
        ASSERT_EQ(u1, u3) << n;
    }
}

TEST(QkfScramble, EveryByteValueAtEveryKeyPosition)
{
    /* 9 x 256 plain bytes: each value meets each key position, in both directions. */
    bytes plain;
    for (unsigned v = 0; v < 256; v++)
        for (unsigned k = 0; k < 9; k++)
            plain.push_back(static_cast<uint8_t>(v * 7 + k));
    bytes s(plain.size());
    scramble_state st;
    scramble(st, plain.data(), s.data(), plain.size());
    unscramble_region(s.data(), s.size());
    EXPECT_EQ(plain, s);
}

/* ---------------- writer ---------------- */

TEST(QkfWriter, PlacesEveryRecordAndMarkWhereTheFormatSays)
{
    const written &w = sample();
    ASSERT_EQ(0, w.rc);
    const layout &l = w.lay;
    const bytes &p = w.plain;
    ASSERT_EQ(l.size, w.file.size());
    // Every mark must be 8-aligned and hold the magic word followed by its tag as the sequence
    // number.
    for (int tag = 1; tag <= 30; tag++) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(0u, l.mark[tag] % 8);
        EXPECT_EQ(kMagic, ld32(&p[l.mark[tag]]));
        EXPECT_EQ(static_cast<uint32_t>(tag), ld32(&p[l.mark[tag] + 4]));
        // The header and the two directory records have no expect copies, and their pointer slots
        // differ in the file.
        if (tag == 1 || tag == 5 || tag == 6)
            continue;
        const bytes &e = w.expect[static_cast<size_t>(tag)];
        EXPECT_TRUE(std::equal(e.begin(), e.end(), p.begin() + static_cast<long>(l.record[tag])));
        // Bytes between a record's end and its mark must be zero.
        for (size_t i = l.record[tag] + e.size(); i < l.mark[tag]; i++)
            EXPECT_EQ(0, p[i]) << "padding at " << i;
    }
    EXPECT_EQ(kMagic, ld32(&p[l.mid_magic]));
    const bytes &strings = w.expect[100];
    EXPECT_TRUE(std::equal(strings.begin(), strings.end(), p.begin() + static_cast<long>(l.strings)));
    bytes options = w.expect[101];
    options.insert(options.end(), w.expect[102].begin(), w.expect[102].end());
    EXPECT_TRUE(std::equal(options.begin(), options.end(), p.begin() + static_cast<long>(l.options)));
    // Blocks 200 and 202 are adjacent in the file, because the stateless automaton 1 takes no
    // space.
    bytes blocks = w.expect[200];
    blocks.insert(blocks.end(), w.expect[202].begin(), w.expect[202].end());
    EXPECT_TRUE(w.expect[201].empty());
    EXPECT_TRUE(std::equal(blocks.begin(), blocks.end(), p.begin() + static_cast<long>(l.automata)));
    EXPECT_EQ(l.trailing, l.automata + blocks.size());
    // Read from the file rather than the plain image, since the last four bytes are never
    // scrambled.
    EXPECT_EQ(kMagic, ld32(&w.file[l.trailing])) << "trailing magic is plain";
    /* a table with count 0 costs its mark only */
    EXPECT_EQ(l.record[19], l.mark[19]);
}

TEST(QkfWriter, HeaderCarriesVersionAndNoAddresses)
{
    const written &w = sample();
    const rec h(const_cast<uint8_t *>(w.file.data()), kHeaderSize);
    EXPECT_EQ(5058u, h.u32(hdr::kRevision));
    EXPECT_EQ(12u, h.u32(hdr::kMajor));
    EXPECT_EQ(6u, h.u32(hdr::kMinor));
    EXPECT_EQ(0u, h.u32(hdr::kThird));
    EXPECT_EQ(4123u, h.u32(hdr::kBuild));
    EXPECT_EQ(1024u, h.u32(hdr::kWord52));
    EXPECT_EQ(0u, h.u32(hdr::kMiniSize));
    // Header pointer fields are all written as zero.
    for (size_t off : {hdr::kMicroA, hdr::kMicroB, hdr::kLogRules, hdr::kPacketDir, hdr::kPatternDir})
        EXPECT_EQ(0u, h.u64(off)) << off;
    EXPECT_EQ(2, h.i32(hdr::kMicroCount));

    /* directory records: every pointer slot written as zero */
    const layout &l = w.lay;
    const rec pdr(const_cast<uint8_t *>(&w.plain[l.record[5]]), kPatternDirSize);
    const rec kdr(const_cast<uint8_t *>(&w.plain[l.record[6]]), kPacketDirSize);
    EXPECT_EQ(kMagic, pdr.u32(pd::kMagic));
    for (size_t off : kPatternDirSlots)
        EXPECT_EQ(0u, pdr.u64(off)) << off;
    for (size_t j = 0; j < kMaxAutomata; j++)
        for (size_t off : ac::kSlots)
            EXPECT_EQ(0u, pdr.u64(pd::kAutomata + j * kAutomatonSize + off));
    for (size_t e = 0; e < kd::kEntries; e++)
        EXPECT_EQ(0u, kdr.u64(e * kd::kEntrySize));
    // Packet directory entry 1 holds the pfrule count, which is 3 by default.
    EXPECT_EQ(3, kdr.i32(1 * kd::kEntrySize + kd::kCount));
}

TEST(QkfWriter, HeaderAndItsMarkArePlainTheRestScrambled)
{
    const written &w = sample();
    EXPECT_TRUE(std::equal(w.file.begin(), w.file.begin() + kScrambleStart, w.plain.begin()));
    size_t differ = 0;
    for (size_t i = kScrambleStart; i + 4 < w.file.size(); i++)
        differ += w.file[i] != w.plain[i];
    // Scrambling must change more than half of the bytes in the scrambled range, which excludes
    // the last four.
    EXPECT_GT(differ, (w.file.size() - kScrambleStart) / 2);
}

TEST(QkfWriter, DigestCoversAllButTheDirectoriesAndTheTrailingMagic)
{
    const written &w = sample();
    // The excluded span starts at record 5 and ends after mark 6, covering both directory records.
    const bytes d = image_digest(w.plain, w.lay.record[5], w.lay.mark[6] + kMarkSize);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), w.file.begin() + hdr::kDigest));
}

TEST(QkfWriter, PrintsTheHashLine)
{
    fixture fx;
    testing::internal::CaptureStdout();
    int rc = 0;
    const bytes f = fx.write(&rc);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, rc);
    // The hash line shows only the first four digest bytes.
    EXPECT_EQ("hash: " + hex4(&f[hdr::kDigest]) + "\n", out);
}

TEST(QkfWriter, QuietWithoutCompilerOutput)
{
    // zvc_stdout is global, so it is restored right after the capture.
    zvc_stdout = 0;
    fixture fx;
    testing::internal::CaptureStdout();
    int rc = 0;
    fx.write(&rc);
    const std::string out = testing::internal::GetCapturedStdout();
    zvc_stdout = 1;
    EXPECT_EQ(0, rc);
    EXPECT_EQ("", out);
}

TEST(QkfWriter, SameTablesGiveTheSameFile)
{
    fixture a, b;
    testing::internal::CaptureStdout();
    const bytes fa = a.write();
    const bytes fb = b.write();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fa, fb);
}

TEST(QkfWriter, ShortWriteFailsWithItsMessage)
{
    // Every write to /dev/full fails; the test is skipped where that device is absent.
    FILE *f = fopen("/dev/full", "wb");
    if (f == nullptr)
        GTEST_SKIP() << "no /dev/full";
    fixture fx;
    // The writer is called directly, so written is set by hand to keep release() from freeing
    // tables the writer has taken over.
    fx.written = true;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int rc = zvx_write_filters(fx.header, f);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    fclose(f);
    EXPECT_EQ(-1, rc);
    EXPECT_NE(std::string::npos, err.find("bytes, but only ")) << err;
}

TEST(QkfWriter, DigestFailuresFailTheWrite)
{
    struct Case {
        bool fail_start, fail_finish;
        const char *messages;
    };
    const Case cases[] = {
        {true, false, "failed to initialize sha\nfailed to finalize sha\n"},
        {false, true, "failed to finalize sha\n"},
    };
    for (const Case &c : cases) {
        fixture fx;
        // Injected SHA-1 faults; the global is reset to its defaults before the expectations, so
        // later tests hash normally.
        g_sha1_faults.fail_start = c.fail_start;
        g_sha1_faults.fail_finish = c.fail_finish;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int rc = 0;
        const bytes f = fx.write(&rc);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        g_sha1_faults = sha1_faults();
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(c.messages, err);
        EXPECT_EQ("", out) << "no hash line for a file without digest";
        // The file is still written, but its digest field stays zero.
        EXPECT_EQ(bytes(kDigestSize, 0), bytes(f.begin() + hdr::kDigest, f.begin() + hdr::kDigest + kDigestSize));
    }
}

TEST(QkfWriter, RefusesAHeaderThatDescribesMissingTables)
{
    struct Case {
        const char *what;
        void (*spoil)(const rec &h, const rec &pdr);
    };
    const Case cases[] = {
        {"count without table", [](const rec &, const rec &pdr) {
             // Frees the subop table and clears its pointer while its count stays 5.
             free(pdr.ptr(pd::kSubops));
             pdr.set_u64(pd::kSubops, 0);
         }},
        {"negative count", [](const rec &, const rec &pdr) { pdr.set_i32(pd::kLexopCount, -1); }},
        {"17 automata", [](const rec &, const rec &pdr) { pdr.set_u32(pd::kAutomatonCount, 17); }},
        {"negative micro count", [](const rec &h, const rec &) { h.set_i32(hdr::kMicroCount, -2); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fixture fx;
        const rec h(fx.header->bytes, kHeaderSize);
        c.spoil(h, rec(h.ptr(hdr::kPatternDir), kPatternDirSize));
        testing::internal::CaptureStderr();
        int rc = 0;
        const bytes f = fx.write(&rc);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(-1, rc);
        // A refused header produces no bytes at all.
        EXPECT_TRUE(f.empty());
        EXPECT_NE(std::string::npos, err.find("zvx_write_filters")) << err;
    }
}

/* ---------------- readers ---------------- */

TEST(QkfReader, ReadsEveryTableInPlace)
{
    const written &w = sample();
    const layout &l = w.lay;
    aligned_copy c(w.file);
    // The reader works in place: on success, header and directory pointers point into the buffer
    // at the computed record offsets.
    ASSERT_EQ(0, zvx_read_filters(c.size(), c.data()));
    uint8_t *b = c.data();
    const rec h(b, kHeaderSize);
    EXPECT_TRUE(std::equal(w.file.begin() + hdr::kDigest, w.file.begin() + hdr::kDigest + kDigestSize,
                           b + hdr::kDigest));
    // The mini size field becomes the length of the mini part.
    EXPECT_EQ(l.mid_magic + 4, h.u32(hdr::kMiniSize));
    EXPECT_EQ(b + l.record[2], h.ptr(hdr::kMicroA));
    EXPECT_EQ(b + l.record[3], h.ptr(hdr::kMicroB));
    EXPECT_EQ(b + l.record[4], h.ptr(hdr::kLogRules));
    EXPECT_EQ(b + l.record[5], h.ptr(hdr::kPatternDir));
    EXPECT_EQ(b + l.record[6], h.ptr(hdr::kPacketDir));
    const rec pdr(h.ptr(hdr::kPatternDir), kPatternDirSize);
    const rec kdr(h.ptr(hdr::kPacketDir), kPacketDirSize);
    std::vector<table_desc> tables(std::begin(kMiddleTables), std::end(kMiddleTables));
    tables.insert(tables.end(), std::begin(kBackTables), std::end(kBackTables));
    {
        for (const table_desc &t : tables) {
            SCOPED_TRACE(t.tag);
            const rec &r = t.where == base::pattern_dir ? pdr : kdr;
            EXPECT_EQ(b + l.record[t.tag], r.ptr(t.ptr_off));
            const bytes &e = w.expect[static_cast<size_t>(t.tag)];
            // An empty table such as tag 19 is checked only for where its pointer points.
            EXPECT_TRUE(e.empty() || memcmp(r.ptr(t.ptr_off), e.data(), e.size()) == 0);
        }
    }
    EXPECT_EQ(b + l.strings, pdr.ptr(pd::kStrings));
    EXPECT_EQ(b + l.options, pdr.ptr(pd::kOptionIndex));
    // With one option, the option bytes start 8 bytes after the index.
    EXPECT_EQ(b + l.options + 8, pdr.ptr(pd::kOptionBytes));
    EXPECT_EQ(0u, pdr.u64(pd::kZero2888));
    /* automata: slots in block order; the one without states has none */
    const rec a0(pdr.data() + pd::kAutomata, kAutomatonSize);
    const rec a1(pdr.data() + pd::kAutomata + kAutomatonSize, kAutomatonSize);
    const rec a2(pdr.data() + pd::kAutomata + 2 * kAutomatonSize, kAutomatonSize);
    EXPECT_EQ(b + l.automata, a0.ptr(ac::kDense));
    // Sparse starts follow automaton 0's two dense rows of 1024 bytes.
    EXPECT_EQ(b + l.automata + 2 * 1024, a0.ptr(ac::kSparseStart));
    // The counter map is the last slot, (2 + 1) * 4 = 12 bytes before the end of block 200.
    EXPECT_EQ(b + l.automata + w.expect[200].size() - 3 * 4, a0.ptr(ac::kCounterMap));
    for (size_t off : ac::kSlots)
        EXPECT_EQ(0u, a1.u64(off));
    // Automaton 2's block begins right where block 200 ends.
    EXPECT_EQ(b + l.automata + w.expect[200].size(), a2.ptr(ac::kDense));
    EXPECT_EQ(0, memcmp(a2.ptr(ac::kDense), w.expect[202].data(), w.expect[202].size()));
}

TEST(QkfReader, ReadsTheMiniPart)
{
    const written &w = sample();
    // The mini part is the file prefix up to and including the mid magic.
    const bytes mini(w.file.begin(), w.file.begin() + static_cast<long>(w.lay.mid_magic + 4));
    aligned_copy c(mini);
    ASSERT_EQ(0, zvx_read_filters_mini(c.size(), c.data()));
    const rec h(c.data(), kHeaderSize);
    const rec pdr(h.ptr(hdr::kPatternDir), kPatternDirSize);
    EXPECT_EQ(c.data() + w.lay.record[22], pdr.ptr(pd::kOneByteB));
    for (const table_desc &t : kBackTables) {
        EXPECT_EQ(0u, pdr.u64(t.ptr_off)) << t.tag;
        EXPECT_EQ(0u, pdr.u32(t.count_off)) << t.tag;
    }
    for (size_t off : {pd::kStrings, pd::kOptionIndex, pd::kOptionBytes})
        EXPECT_EQ(0u, pdr.u64(off));
    EXPECT_EQ(0u, pdr.u32(pd::kStringLength));
    EXPECT_EQ(0u, pdr.u16(pd::kOptionCount));
    EXPECT_EQ(0u, pdr.u32(pd::kOptionBytesCount));
    EXPECT_EQ(0u, pdr.u32(pd::kAutomatonCount));
    // The mini reader leaves the digest field zero.
    EXPECT_EQ(bytes(kDigestSize, 0), bytes(c.data() + hdr::kDigest, c.data() + hdr::kDigest + kDigestSize));

    /* a part that does not end with the magic word */
    bytes longer(w.file.begin(), w.file.begin() + static_cast<long>(w.lay.mid_magic + 8));
    // A prefix 4 bytes longer and the whole file are both refused with -28.
    EXPECT_EQ(-28, read_copy(longer, true));
    EXPECT_EQ(-28, read_copy(w.file, true));
}

TEST(QkfReader, MissingTrailingMagicIsRefusedBeforeTheBufferChanges)
{
    bytes f = sample().file;
    f.back() ^= 1;
    aligned_copy c(f);
    EXPECT_EQ(-28, zvx_read_filters(c.size(), c.data()));
    // The buffer is compared byte for byte with the input, showing that the trailing check happens
    // before any in-place change.
    EXPECT_EQ(f, c.contents());
}

TEST(QkfReader, BuffersTooSmallForAHeader)
{
    for (size_t n = 0; n < kScrambleStart + 8; n++) {
        bytes b(n, 0);
        if (n >= 4)
            st32(&b[n - 4], kMagic);
        // Below 4 bytes there is no room for the magic, which gives -28; otherwise the result is
        // -1. The mini reader gives -1 for every size here.
        EXPECT_EQ(n < 4 ? -28 : -1, read_copy(b)) << n;
        EXPECT_EQ(-1, read_copy(b, true)) << n;
    }
}

TEST(QkfReader, UnalignedBufferIsRefused)
{
    // Offset 4 in an 8-aligned block leaves data four bytes off alignment.
    aligned_copy c(sample().file, 4);
    EXPECT_EQ(-1, zvx_read_filters(c.size(), c.data()));
    EXPECT_EQ(-1, zvx_read_filters_mini(c.size(), c.data()));
}

TEST(QkfReader, TruncatedFilesFail)
{
    const written &w = sample();
    std::vector<size_t> cuts;
    // Cuts include every prefix through the first 64 bytes past the header, cuts within 12 bytes
    // of each mark, one every 997 bytes, and one every 61 bytes in the automaton blocks.
    for (size_t i = 0; i < kScrambleStart + 64; i++)
        cuts.push_back(i);
    for (int tag = 2; tag <= 30; tag++)
        for (long d = -12; d <= 12; d++)
            cuts.push_back(static_cast<size_t>(static_cast<long>(w.lay.mark[tag]) + d));
    for (size_t i = kScrambleStart; i < w.file.size(); i += 997)
        cuts.push_back(i);
    for (size_t i = w.lay.automata; i < w.file.size(); i += 61)
        cuts.push_back(i);
    for (size_t cut : cuts) {
        if (cut >= w.file.size())
            continue;
        const bytes part(w.file.begin(), w.file.begin() + static_cast<long>(cut));
        const int rc = read_copy(part);
        // The result is -28 or -1 depending on whether the cut happens to end on a magic word.
        EXPECT_TRUE(rc == -1 || rc == -28) << cut;
        /* the same cut with a trailing magic put back */
        bytes again = part;
        again.insert(again.end(), {0xac, 0xfe, 0xed, 0xac});
        // With a magic word appended, only the structure or hash checks remain, and they give -1.
        EXPECT_EQ(-1, read_copy(again)) << cut;
    }
}

TEST(QkfReader, OneFlippedByteInAnyHashedAreaFails)
{
    const written &w = sample();
    const layout &l = w.lay;
    struct Area {
        const char *name;
        size_t at;
    };
    const Area areas[] = {
        {"revision", 0},
        {"digest", hdr::kDigest + 5},
        {"mini size", hdr::kMiniSize},
        {"settings", hdr::kSettings + 41},
        {"interface map", hdr::kInterfaceMap + 7},
        {"mark 1", 4344},
        {"mark 1 sequence", 4351},
        {"micro table A", l.record[2] + 100},
        {"micro table B end", l.mark[3] - 1},
        {"mark 3", l.mark[3] + 2},
        {"log rules", l.record[4] + 511},
        {"class table", l.record[7]},
        {"mac padding", l.record[16] + 30},
        {"mark 14", l.mark[14] + 7},
        {"one-byte table B", l.record[22] + 4000},
        {"mid magic", l.mid_magic + 1},
        {"string area", l.strings + 3},
        {"string padding", l.strings + 13},
        {"option bytes", l.options + 8 + 121},
        {"option padding", l.options + 8 + 122 + 1},
        {"event rules", l.record[24] + 9},
        {"fltdef", l.record[30] + 103},
        {"mark 30", l.mark[30]},
        {"automaton block", l.automata + 17},
        {"last block byte", l.trailing - 1},
    };
    for (const Area &a : areas) {
        bytes f = w.file;
        // Flips bit 4. Padding, marks and the mid magic are hashed too, so each flip must fail.
        f[a.at] ^= 0x10;
        EXPECT_EQ(-1, read_copy(f)) << a.name;
    }
    bytes f = w.file;
    f[f.size() - 2] ^= 0x10;
    // A damaged trailing magic gives -28 rather than a hash failure.
    EXPECT_EQ(-28, read_copy(f)) << "trailing magic";
}

TEST(QkfReader, ChangedDirectoryPointerSlotsStillRead)
{
    const layout &l = sample().lay;
    const bytes junk = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};
    for (size_t at : {l.record[5] + pd::kClassFirst, l.record[5] + pd::kFltdefs, l.record[5] + pd::kStrings,
                      l.record[5] + pd::kAutomata + ac::kMatches, l.record[5] + pd::kZero2888,
                      l.record[6] + 0, l.record[6] + 6 * kd::kEntrySize})
        EXPECT_EQ(0, read_copy(patched(at, junk))) << at;
}

TEST(QkfReader, NegativeAndHugeCountsAreRefused)
{
    const layout &l = sample().lay;
    // A is the first automaton record in the pattern directory.
    const size_t P = l.record[5], K = l.record[6], A = P + pd::kAutomata;
    struct Case {
        const char *what;
        size_t at;
        bytes value;
    };
    const Case cases[] = {
        {"classes -1", P + pd::kClassCount, be32v(0xffffffff)},
        {"classes huge", P + pd::kClassCount, be32v(0x7fffffff)},
        {"contypes -5", P + pd::kContypeCount, be32v(static_cast<uint32_t>(-5))},
        {"string length -1", P + pd::kStringLength, be32v(0xffffffff)},
        {"string length huge", P + pd::kStringLength, be32v(0x7fffffff)},
        {"option count -1", P + pd::kOptionCount, be16v(0xffff)},
        {"option count huge", P + pd::kOptionCount, be16v(0x7fff)},
        {"option bytes huge", P + pd::kOptionBytesCount, be32v(0xffffffff)},
        {"events -1", P + pd::kEventCount, be32v(0xffffffff)},
        {"fltdefs huge", P + pd::kFltdefCount, be32v(0x7fffffff)},
        {"contexts -1", P + pd::kContextCount, be32v(0xffffffff)},
        {"ifconfigs -1", K + 8, be32v(0xffffffff)},
        {"ip list huge", K + 6 * 16 + 8, be32v(0x7fffffff)},
        {"17 automata", P + pd::kAutomatonCount, be32v(17)},
        {"automata huge", P + pd::kAutomatonCount, be32v(0xffffffff)},
        {"states -1", A + ac::kStates, be32v(0xffffffff)},
        {"states huge", A + ac::kStates, be32v(0x7fffffff)},
        {"dense rows huge", A + ac::kDenseRows, be32v(0xffffffff)},
        {"branches huge", A + ac::kBranchCount, be32v(0xffffffff)},
        {"sparse starts huge", A + ac::kStates2, be32v(0xffffffff)},
        {"matches huge", A + ac::kMatchTaken, be32v(0xffffffff)},
        {"reserved huge", A + ac::kMatchReserved, be32v(0xfffffffe)},
        {"counter map -1", A + ac::kCounterMapSize, be32v(0xffffffff)},
        {"counter map huge", A + ac::kCounterMapSize, be32v(0x7fffffff)},
        {"micro tables -1", hdr::kMicroCount, be32v(0xffffffff)},
        {"log rules huge", hdr::kLogRuleCount, be32v(0x7fffffff)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(-1, read_copy(patched(c.at, c.value))) << c.what;
}

TEST(QkfReader, WrongMarksAndSequencesFail)
{
    const layout &l = sample().lay;
    struct Case {
        const char *what;
        size_t at;
        bytes value;
    };
    const Case cases[] = {
        {"mark 1 sequence 2", 4348, be32v(2)},
        {"mark 7 magic", l.mark[7], be32v(0xacfeedad)},
        {"mark 7 sequence 8", l.mark[7] + 4, be32v(8)},
        {"mark 5 sequence 6", l.mark[5] + 4, be32v(6)},
        {"mark 30 sequence 0", l.mark[30] + 4, be32v(0)},
        {"mark 23 magic 0", l.mark[23], be32v(0)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(-1, read_copy(patched(c.at, c.value))) << c.what;
    /* marks 7 and 8 swapped */
    bytes p = sample().plain;
    std::swap_ranges(p.begin() + static_cast<long>(l.mark[7]), p.begin() + static_cast<long>(l.mark[7] + 8),
                     p.begin() + static_cast<long>(l.mark[8]));
    EXPECT_EQ(-1, read_copy(scramble_image(p)));
}

TEST(QkfReader, BytesBeforeTheTrailingMagicAreRefused)
{
    bytes p = sample().plain;
    // Eight zero bytes are inserted just before the trailing magic.
    p.insert(p.end() - 4, 8, 0);
    EXPECT_EQ(-1, read_copy(scramble_image(p)));
}

TEST(QkfReader, TracesUnderDebug)
{
    const written &w = sample();
    zvx_debug = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, read_copy(w.file));
    std::string out = testing::internal::GetCapturedStdout();
    // Trace offsets are hex: 0x10f8 is 4344 (mark 1) and 0x1100 is 4352 (tag 2).
    EXPECT_EQ(0u, out.find("ptrread @0 sz 4344 tag 1\npad @10f8 pad=0\ncheck @10f8 magic=acfeedac tag=1\n"
                           "vecread @1100 sz 16416 n=2 tag 2\n"))
        << out.substr(0, 300);

    bytes f = w.file;
    f[hdr::kDigest] ^= 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, read_copy(f));
    out = testing::internal::GetCapturedStdout();
    // The hash failure line must be the last output.
    EXPECT_EQ(out.size() - strlen("HASH check failed"), out.rfind("HASH check failed"));

    testing::internal::CaptureStdout();
    // Mark 7's sequence word is set to 9.
    EXPECT_EQ(-1, read_copy(patched(w.lay.mark[7] + 4, be32v(9))));
    out = testing::internal::GetCapturedStdout();
    zvx_debug = 0;
    EXPECT_NE(std::string::npos, out.find("check @" + [&] {
        char s[32];
        snprintf(s, sizeof s, "%lx magic=acfeedac tag=9\n", static_cast<unsigned long>(w.lay.mark[7]));
        return std::string(s);
    }())) << out;
    EXPECT_NE(std::string::npos, out.find("structure integrity check failed at tag 7\n"));
}

TEST(QkfReader, DigestFailuresFailTheRead)
{
    const bytes &f = sample().file;
    g_sha1_faults.fail_start = true;
    // A start failure fails both readers; a finish failure is tried on the full reader; after the
    // reset the same shared file reads with 0 because read_copy copied it each time.
    EXPECT_EQ(-1, read_copy(f));
    EXPECT_EQ(-1, read_copy(bytes(f.begin(), f.begin() + static_cast<long>(sample().lay.mid_magic + 4)), true));
    g_sha1_faults = sha1_faults();
    g_sha1_faults.fail_finish = true;
    EXPECT_EQ(-1, read_copy(f));
    g_sha1_faults = sha1_faults();
    EXPECT_EQ(0, read_copy(f));
}

TEST(QkfReader, NothingPrintedWithoutDebug)
{
    bytes f = sample().file;
    // Byte 100 lies in the hashed header, so the read fails, with nothing printed while zvx_debug
    // is 0.
    f[100] ^= 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, read_copy(f));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(QkfFuzzCorpus, ReplaysEveryCommittedInput)
{
    int count = 0, valid = 0;
    // Every corpus input goes through the fuzz entry point.
    for (const auto &entry : std::filesystem::directory_iterator(ZVX_FUZZ_CORPUS_DIR)) {
        const bytes data = read_file(entry.path().string());
        LLVMFuzzerTestOneInput(data.data(), data.size());
        count++;
        /* inputs named valid_* are whole files (mode byte 0) that must read */
        if (entry.path().filename().string().rfind("valid_", 0) == 0) {
            ASSERT_FALSE(data.empty());
            // The leading mode byte is dropped, and the rest must read as a whole file.
            EXPECT_EQ(0, read_copy(bytes(data.begin() + 1, data.end()))) << entry.path();
            valid++;
        }
    }
    // The corpus must hold at least 8 inputs, at least 2 of them valid.
    EXPECT_GE(count, 8);
    EXPECT_GE(valid, 2);
}
