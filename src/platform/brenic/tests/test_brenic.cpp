/*
 * Checks that KXResourceDataType names a resource's type from its leading bytes, which it reads
 * through an in-memory plug-in. MemFile serves the bytes and has settings for chunked reads, a
 * read failure at a given offset, overrun counts and seek failures; each case turns on one of
 * them. The engine handle is the address of a static int, so no KXInit is made for these calls.
 * The tests cover the answer itself, that reading stops at the probe, that bad calls leave the
 * answer untouched, and that a failure forced through brenic_standin_fail_data_type reads nothing.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "brenic/brenic.h"
#include "kespcommon/kesp_ioplugin.h"
#include "kesp_test_support.h"

namespace {

// Any non-null address serves as the engine here, and each call returns the same address.
KXHANDLE Engine()
{
    static int engine;
    return &engine;
}

struct TypeCase {
    const char *name;
    std::string content;
    int16_t major;
    int16_t minor;
};

// One 512-byte block with a file name at offset 0, the ustar magic at offset 257 and NUL bytes
// everywhere else.
std::string TarHeader()
{
    std::string block(512, '\0');
    block.replace(0, 8, "file.txt");
    block.replace(257, 5, "ustar");
    return block;
}

}  // namespace

TEST(BrenicDataType, LeadingBytesDecideTheType)
{
    // Contents with embedded NULs are built as std::string with an explicit length, since a plain
    // C string would end at the first NUL.
    const TypeCase cases[] = {
        {"elf", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), KX_DT_EXE_ELF, 0},
        {"mz", "MZ\x90\x00\x03", KX_DT_EXE_MZ, 0},
        {"java class", std::string("\xca\xfe\xba\xbe\0\0\0\x34", 8), KX_DT_JAVA_CLASS, 0},
        {"zip", std::string("PK\x03\x04\x14\0\0\0", 8), KX_DT_ZIP, KX_DST_ZIP},
        {"empty zip", std::string("PK\x05\x06\0\0\0\0", 8), KX_DT_ZIP, KX_DST_ZIP},
        {"gzip", std::string("\x1f\x8b\x08\0", 4), KX_DT_GZIP, 0},
        {"bzip2", "BZh91AY&SY", KX_DT_BZIP2, 0},
        {"rar", std::string("Rar!\x1a\x07\x00", 7), KX_DT_RAR, 0},
        {"tar", TarHeader(), KX_DT_TAR, 0},
        {"ole2", std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1\0\0", 10), KX_DT_MSOFFICE_OLE, 0},
        {"pdf", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", KX_DT_PDF, 0},
        {"rtf", "{\\rtf1\\ansi hello}", KX_DT_RTF, 0},
        {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), KX_DT_PNG, 0},
        {"gif", "GIF89a\x01\x00", KX_DT_GIF, 0},
        {"jpeg", "\xff\xd8\xff\xe0\x00\x10JFIF", KX_DT_JPEG, 0},
        {"shell script", "#!/bin/sh\necho hi\n", KX_DT_TEXT_SCRIPT, KX_DST_SCRIPT_SHEBANG},
        {"script after bom", "\xef\xbb\xbf#!/usr/bin/env python3\n", KX_DT_TEXT_SCRIPT,
         KX_DST_SCRIPT_SHEBANG},
        {"indented '#!' is no interpreter line", "  #!/bin/sh\n", KX_DT_TEXT, KX_DST_PLAIN},
        {"xml", "<?xml version=\"1.0\"?><a/>", KX_DT_NONE, KX_DST_XML},
        {"html doctype", "\n  <!DOCTYPE HTML><html></html>", KX_DT_TEXT, KX_DST_HTML},
        {"html tag", "<HTML><body>x</body></HTML>", KX_DT_TEXT, KX_DST_HTML},
        {"plain text", "hello world\r\n\tline two\n", KX_DT_TEXT, KX_DST_PLAIN},
        {"utf-8 text", "gr\xc3\xbc\xc3\x9f dich\n", KX_DT_TEXT, KX_DST_PLAIN},
        {"binary", std::string("\x01\x02\x03\0abc", 7), KX_DT_UNKNOWN, KX_DST_BINARY},
        {"text with a NUL", std::string("abc\0def", 7), KX_DT_UNKNOWN, KX_DST_BINARY},
        {"empty", "", KX_DT_UNKNOWN, KX_DST_EMPTY},
        {"signature cut short", "\x7f" "EL", KX_DT_UNKNOWN, KX_DST_BINARY},
    };
    for (const TypeCase &c : cases) {
        // Each case is read in 1-byte, 7-byte and 1 MiB chunks, so the type must not depend on how
        // the reads split the data.
        for (size_t chunk : {size_t(1), size_t(7), size_t(1) << 20}) {
            MemFile file;
            file.data = c.content;
            file.chunk = chunk;
            // The modulo keeps the start position inside the data: empty content gives 3 % 1 = 0,
            // and a 3-byte content gives 3 % 4 = 3.
            file.pos = 3 % (c.content.size() + 1); /* the call starts at 0 whatever the position */
            KXIOPlugIn io = file.Plugin();
            // Both fields start at 99, so a field the call fails to set shows up as a mismatch.
            KXDATATYPE type = {99, 99};
            ASSERT_EQ(KXResourceDataType(Engine(), &io, KX_DATATYPE_BY_CONTENT, 0, 0, &type), 0)
                << c.name;
            EXPECT_EQ(type.dt_Type, c.major) << c.name << " chunk " << chunk;
            EXPECT_EQ(type.dt_SubType, c.minor) << c.name << " chunk " << chunk;
            EXPECT_EQ(file.pos, 0u) << c.name << ": the plug-in is sought back to 0";
        }
    }
}

TEST(BrenicDataType, OnlyTheProbeIsRead)
{
    MemFile file;
    // The text is followed by 1 MiB of filler, so reading the whole file would reach fail_at.
    file.data = "plain text" + std::string(1 << 20, 'x');
    file.fail_at = KX_DATATYPE_PROBE_SIZE + 1; /* a read past the probe would fail */
    KXIOPlugIn io = file.Plugin();
    KXDATATYPE type;
    ASSERT_EQ(KXResourceDataType(Engine(), &io, KX_DATATYPE_BY_CONTENT, 0, 0, &type), 0);
    EXPECT_EQ(type.dt_Type, KX_DT_TEXT);
}

TEST(BrenicDataType, BadCallsFailWithoutTouchingTheAnswer)
{
    MemFile file;
    file.data = "MZ";
    KXIOPlugIn good = file.Plugin();
    // Each plug-in is a copy of the good one with exactly one change: a slot cleared, or the
    // record size cut to 16.
    KXIOPlugIn no_read = good;
    no_read.cf_Read = nullptr;
    KXIOPlugIn no_seek = good;
    no_seek.cf_Seek = nullptr;
    KXIOPlugIn short_record = good;
    short_record.size = 16;

    MemFile failing;
    failing.data = std::string(100, 'a');
    failing.chunk = 10;
    failing.fail_at = 50; /* fails in the middle of the probe */
    KXIOPlugIn read_error = failing.Plugin();

    MemFile liar;
    liar.data = "abc";
    liar.overrun = 1000; /* reports more bytes than the room it had */
    KXIOPlugIn overrun = liar.Plugin();

    MemFile unseekable;
    unseekable.data = "abc";
    unseekable.seek_fails_after = 0;
    KXIOPlugIn seek_error = unseekable.Plugin();

    /* reports a position other than the one asked for */
    KXIOPlugIn seek_elsewhere = good;
    // The captureless lambda converts to the seek slot's function pointer; it reports success but
    // gives position 5.
    seek_elsewhere.cf_Seek = [](void *, int64_t, int32_t *position, int) {
        *position = 5;
        return 0;
    };

    // Each row gives an engine, a plug-in, whether an answer pointer is passed, and the error the
    // call must return.
    struct {
        const char *name;
        KXHANDLE engine;
        KXIOPlugIn *io;
        bool with_answer;
        int expected;
    } cases[] = {
        {"no engine", nullptr, &good, true, KXERR_INVALID_HANDLE},
        {"no plug-in", Engine(), nullptr, true, KXERR_INVALID_PARAMETER},
        {"no answer", Engine(), &good, false, KXERR_INVALID_PARAMETER},
        {"no read slot", Engine(), &no_read, true, KXERR_INVALID_IOPLUGIN},
        {"no seek slot", Engine(), &no_seek, true, KXERR_INVALID_IOPLUGIN},
        {"record too short", Engine(), &short_record, true, KXERR_INVALID_IOPLUGIN},
        {"read error", Engine(), &read_error, true, KXERR_READ},
        {"read overrun", Engine(), &overrun, true, KXERR_READ},
        {"seek error", Engine(), &seek_error, true, KXERR_SEEK},
        {"seek to another position", Engine(), &seek_elsewhere, true, KXERR_SEEK},
    };
    for (const auto &c : cases) {
        // The answer starts at 42 and 43, so any write to it on a failing call is seen by the
        // checks below.
        KXDATATYPE type = {42, 43};
        EXPECT_EQ(KXResourceDataType(c.engine, c.io, KX_DATATYPE_BY_CONTENT, 0, 0,
                                     c.with_answer ? &type : nullptr),
                  c.expected)
            << c.name;
        EXPECT_EQ(type.dt_Type, 42) << c.name;
        EXPECT_EQ(type.dt_SubType, 43) << c.name;
    }
}

TEST(BrenicDataType, FailsOnDemand)
{
    MemFile file;
    file.data = "MZ";
    KXIOPlugIn io = file.Plugin();
    KXDATATYPE type = {1, 1};
    // Arms a forced failure of -77; the call returns 0 because no failure was armed before.
    EXPECT_EQ(brenic_standin_fail_data_type(-77), 0);
    EXPECT_EQ(KXResourceDataType(Engine(), &io, KX_DATATYPE_BY_CONTENT, 0, 0, &type), -77);
    // seeks counts the plug-in's seek calls, so 0 shows that the forced failure returns before any
    // I/O.
    EXPECT_EQ(file.seeks, 0) << "a forced failure reads nothing";
    EXPECT_EQ(brenic_standin_fail_data_type(5), -77) << "a positive value switches it off";
    EXPECT_EQ(KXResourceDataType(Engine(), &io, KX_DATATYPE_BY_CONTENT, 0, 0, &type), 0);
    EXPECT_EQ(type.dt_Type, KX_DT_EXE_MZ);
    // Setting 0 leaves nothing armed for later tests; it returns 0 because the positive value had
    // already turned the failure off.
    EXPECT_EQ(brenic_standin_fail_data_type(0), 0);
}
