/* Uploads: the data-type check by content (signatures, byte-order marks, the text check
 * with its tags, delimiter columns and closing root tag, the script keywords, the
 * extension overrides, I/O failures) and the active-content inspection that picks a
 * scanner by the data type (routing, detection names, the 1024-byte limit, the second
 * text scan in the sniffed encoding), the PDF and GIF/JAR scanners, in several read
 * units. */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attack_cases.h"
#include "fuzz_targets.h"
#include "kesp_test_support.h"
#include "sapscan_html.h"

namespace {

// Tests the upload checks: sapscan_check_dtype revising a data-type pair from content and
// extension, the result bits of check_text_file, the PDF and GIF/JAR scanners, and
// am_engine_scan_active_content choosing a scanner and recording a detection. Each case reads from
// a MemFile through its KXIOPlugIn, and most repeat under several read units set in the global
// sctrl_debug_read_unit. The fixture saves that global in SetUp and restores it in TearDown, so a
// test's unit does not carry into the next test. The scanner state is set up once per suite with
// sapscan_scan_init and released with sapscan_scan_fini; the corpus replay, outside the fixture,
// does both itself.
class Upload : public testing::Test {
protected:
    static void SetUpTestSuite() { sapscan_scan_init(); }
    static void TearDownTestSuite() { sapscan_scan_fini(); }
    void SetUp() override { saved_ = sctrl_debug_read_unit; }
    void TearDown() override { sctrl_debug_read_unit = saved_; }
    static void Unit(int unit)
    {
        // A unit of 0 or less selects the default read unit.
        sctrl_debug_read_unit = unit > 0 ? unit : SCTRL_DEFAULT_DEBUG_READ_UNIT;
    }
    int saved_ = 0;
};

// Each byte becomes a unit whose other byte is zero, so only ASCII text is represented as it
// reads.
std::string Utf16(const std::string &text, bool little)
{
    std::string out;
    for (char c : text) {
        if (little) {
            out += c;
            out += '\0';
        } else {
            out += '\0';
            out += c;
        }
    }
    return out;
}

/* ---------------------------------------------------------------- data type */

struct TypeCase {
    const char *label;
    std::string bytes;
    const char *ext; /* none: nullptr */
    int32_t major, minor;
    // major and minor are the pair handed in; want_major and want_minor are the pair expected
    // after the check.
    int32_t want_major, want_minor;
};

const std::string kVarFunction = "var x = 1;\nfunction f(a, b) {\n  return a;\n}\n";

// The same content can give different pairs by extension. "hello\x01world" gives -1/11 with "txt"
// but -1/1 with "js" and -1/2 with "ES", and "JS" acts like "js".
const std::vector<TypeCase> kTypeCases = {
    {"binary byte in text", "hello\x01world", "txt", 28, -1, -1, 11},
    {"binary byte but js", "hello\x01world", "js", 28, -1, -1, 1},
    {"binary byte but es", "hello\x01world", "ES", 28, -1, -1, 2},
    {"plain text", "hello world\n", "txt", 28, -1, 28, -1},
    {"xml then svg", "<?xml version=\"1.0\"?>\n<svg width=\"1\"></svg>\n", "txt", 28, -1, -1, 12},
    {"xml", "<?xml version=\"1.0\"?>\n<a></a>\n", nullptr, -2, -2, -1, 10},
    {"html", "<html><body>x</body></html>", "txt", 28, -1, 28, 1},
    {"html leading blanks", "  \r\n<p>x</p>", nullptr, -2, -2, 28, 1},
    {"xsl", "<?xml version=\"1.0\"?><xsl:stylesheet version=\"1.0\">", "txt", 28, -1, -1, 13},
    {"xhtml",
     "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\">\n<html>", "txt", 28, -1, -1, 15},
    {"hta", "x <HTA:APPLICATION id=a>", "txt", 28, -1, -1, 17},
    {"semicolons", "a;b;c\nd;e;f\ng;h;i\n", "txt", 28, -1, -1, 16},
    {"semicolons in quotes", "a;\"b;x\";c\nd;e;f\n\"g\";h;i\n", "txt", 28, -1, -1, 16},
    {"two lines no end", "a,b,c\r\nd,e,f", "txt", 28, -1, -1, 16},
    {"one line with end", "a,b,c\n", "txt", 28, -1, 28, -1},
    {"counts differ", "a,b\nc;d\ne\tf\n", "txt", 28, -1, 28, -1},
    {"quote left open", "a,\"b\nc,d\n", "txt", 28, -1, 28, -1},
    {"root tag", "<Invoice>\n<Line>1</Line>\n</Invoice>\n\n  \n", "txt", 28, -1, -1, 10},
    {"root tag differs", "<Invoice>\n<Line>1</Line>\n</Order>\n", "txt", 28, -1, 28, -1},
    {"javascript", kVarFunction, "txt", 28, -1, -1, 1},
    {"javascript no var", "x = 1;\nfunction f(a) {\n}\n", "txt", 28, -1, 28, -1},
    {"Var does not count", "Var x = 1;\nfunction f(a, b) {\n}\n", "txt", 28, -1, 28, -1},
    {"function name glued", "var x = 1;\nmyfunction f(a) {\n}\n", "txt", 28, -1, 28, -1},
    {"vbscript sub", "Dim x\nSub Foo()\n  x = 1\nEnd Sub\n", "txt", 28, -1, -1, 14},
    {"vbscript if", "DIM a\nIf a Then\nEND IF\n", "txt", 28, -1, -1, 14},
    {"vbscript function", "Dim a\nFunction F(b)\n", "txt", 28, -1, -1, 14},
    {"js ext skips keywords", kVarFunction, "JS", 28, -1, -1, 1},
    {"car 2.01", "CAR 2.01 whatever", "txt", 28, -1, -1, 4},
    {"car nul 2.00", std::string("CAR\0" "2.00xx", 10), nullptr, 4003, 0, -1, 4},
    {"kep", std::string("P\x02\x00zz", 5), nullptr, 117, 0, -1, 7},
    {"sim", "iTut....", nullptr, -2, -2, -1, 8},
    {"zip xap", "PK\x03\x04....", "XAP", 4003, 0, 4003, 3},
    {"zip other", "PK\x03\x04....", "zip", 4003, 0, 4003, 0},
    {"com not com", "MZ\x90\x01\x02", "exe", 5, 0, -1, 11},
    {"com com", "MZ\x90\x01\x02", "com", 5, 0, 5, 0},
    {"com no ext", "MZ\x90\x01\x02", nullptr, 5, 0, -1, 11},
    {"alf", "plain words\n", "alf", 28, -1, -1, 5},
    {"otf", "plain words\n", "otf", 28, -1, -1, 6},
    {"sapc", "plain words\n", "SAPC", 28, -1, -1, 9},
    {"html keeps html with alf", "<html>", "alf", 28, 1, 28, 1},
    {"jpeg untouched", "\xff\xd8\xff\xe0<script>", "jpg", 4002, 0, 4002, 0},
    {"utf-16le mark", "\xff\xfe" + Utf16("<html><body>", true), nullptr, -2, -2, 28, 1},
    {"utf-16be mark", "\xfe\xff" + Utf16("<?xml ?><svg>", false), nullptr, -2, -2, -1, 12},
    {"utf-16le no mark", Utf16("<p>hello there, a longer text</p>", true), nullptr, 28, -1, 28, 1},
    {"utf-8 mark", "\xef\xbb\xbf<html>", nullptr, -2, -2, 28, 1},
    {"empty", "", "txt", 28, -1, -1, 11},
    {"one byte", "a", "txt", 28, -1, 28, -1},
    {"only mark", "\xff\xfe", "txt", 28, -1, 28, -1},
    {"nul bytes", std::string(1 << 20, '\0'), "txt", 28, -1, 28, -1},
    {"script past 4096", std::string(5000, 'a') + "<html>", "txt", 28, -1, 28, -1},
};

TEST_F(Upload, DataTypeByContentInEveryReadUnit)
{
    for (int unit : {1, 7, 0}) {
        Unit(unit);
        for (const TypeCase &c : kTypeCases) {
            SCOPED_TRACE(std::string(c.label) + " unit " + std::to_string(unit));
            MemFile file;
            file.data = c.bytes;
            // The file hands out at most chunk bytes per read; SIZE_MAX is used for the default
            // unit.
            file.chunk = unit > 0 ? static_cast<size_t>(unit) : SIZE_MAX;
            KXIOPlugIn io = file.Plugin();
            int32_t major = c.major, minor = c.minor;
            EXPECT_EQ(sapscan_check_dtype(&io, c.ext, &major, &minor), 0);
            EXPECT_EQ(major, c.want_major);
            EXPECT_EQ(minor, c.want_minor);
            // Reads stay within 128 + 4096 + 128 + 4096 = 8448 bytes, even for the 1 MiB case of
            // zero bytes.
            EXPECT_LE(file.bytes_read, 128u + 4096u + 128u + 4096u);
        }
    }
}

TEST_F(Upload, DataTypeCheckBitsAndBounds)
{
    struct Bits {
        std::string bytes;
        // want is the exact result: 0x1 for text, 0 for binary or empty, 9 (0x8 | 0x1) when the
        // closing root tag matches the opening one, 0x8 | 0x10 | 0x1 for XML with svg, and 0x81
        // for the tab-separated columns.
        int want;
    } cases[] = {
        {"<?xml version=\"1.0\"?><svg>", 0x8 | 0x10 | 0x1},
        {"<Invoice>\n</Invoice>\r\n\t ", 9},
        {"<Invoice>\n</Inv>", 9}, /* compared over the shorter text */
        {"<Invoice>\n<Invoice>", 0x1},
        {"no tags at all", 0x1},
        {"a\tb\nc\td\n", 0x81},
        {"\x01", 0},
        {"", 0},
        /* a kept name at the very end of what was read never reaches further */
        {std::string(4094, ' ') + "<z", 0x1},
    };
    for (const Bits &c : cases) {
        MemFile file;
        file.data = c.bytes;
        KXIOPlugIn io = file.Plugin();
        EXPECT_EQ(check_text_file(&io, 0, 0, 0), c.want) << c.bytes.substr(0, 40);
    }
    /* An unpaired surrogate in 16-bit text is binary; a pair is text. */
    MemFile bad;
    // In mode 1 these bytes are 'a', D800 and 'b': the high surrogate has no partner, so the
    // result is 0.
    bad.data = std::string("a\0\x00\xd8" "b\0", 6);
    KXIOPlugIn io = bad.Plugin();
    EXPECT_EQ(check_text_file(&io, 0, 1, 1), 0);
    MemFile good;
    // D800 followed by DC00 is a pair, so the text counts as text.
    good.data = std::string("a\0\x00\xd8\x00\xdc", 6);
    io = good.Plugin();
    EXPECT_EQ(check_text_file(&io, 0, 1, 1), 0x1);
}

TEST_F(Upload, DataTypeFailuresLeaveThePairAndKeepTheOverrides)
{
    enum Fail { kSeek, kRead, kGetSize, kLateRead };
    struct Case {
        Fail fail;
        const char *ext;
        int32_t want_major, want_minor;
    } cases[] = {
        {kSeek, "txt", 28, -1},      /* pair stays */
        {kSeek, "js", -1, 1},        /* overrides still run */
        {kRead, "txt", 28, -1},
        {kRead, "alf", -1, 5},
        {kGetSize, "txt", -1, 11},   /* text check answers 0: not text */
        {kLateRead, "txt", 28, -1},  /* the keyword scan's reads fail: nothing found */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fail));
        MemFile file;
        file.data = kVarFunction;
        if (c.fail == kSeek)
            file.fail[MemFile::kSeek] = -5;
        else if (c.fail == kRead)
            file.fail[MemFile::kRead] = -5;
        else if (c.fail == kGetSize)
            file.fail[MemFile::kGetSize] = -5;
        else
            file.seek_fails_after = 2; /* head and text check; the keyword scan's seek fails */
        KXIOPlugIn io = file.Plugin();
        int32_t major = 28, minor = -1;
        // The call returns 0 even when I/O fails; the failure shows only in the pair and the
        // overrides applied.
        EXPECT_EQ(sapscan_check_dtype(&io, c.ext, &major, &minor), 0);
        EXPECT_EQ(major, c.want_major);
        EXPECT_EQ(minor, c.want_minor);
    }
}

/* ---------------------------------------------------------------- scanners */

TEST_F(Upload, PdfAndGifScannersInEveryReadUnit)
{
    // /JS counts in plain form or with #-escaped letters, followed by a literal string, hex
    // string, object reference or name. Lower case and a longer name such as /JSX do not count. A
    // "<<" after /JS is not a hex string, and a name cut at the end counts as nothing.
    struct Case {
        const char *label;
        std::string bytes;
        int pdf, gifar;
    } cases[] = {
        {"literal string", "%PDF-1.4 << /S /JavaScript /JS (app.alert(1)) >>", 1, 0},
        {"object reference", "<< /JS 12 0 R >>", 1, 0},
        {"hex string", "<< /JS <6170703b> >>", 1, 0},
        {"escaped name", "<< /#4aS (x) >>", 1, 0},
        {"escaped both", "<< /#4A#53\n(x) >>", 1, 0},
        {"name script", "<< /JS /SCRIPT >>", 1, 0},
        {"lower case", "<< /js (x) >>", 0, 0},
        {"longer name", "<< /JSX (x) >>", 0, 0},
        {"other value then real", "<< /JS /Other >> << /JS (x) >>", 1, 0},
        {"lt not hex", "<< /JS <<z>> >>", 0, 0},
        {"name at end", "<< /JS", 0, 0},
        {"zip in gif", std::string("GIF89a\x01\x02PK\x03\x04rest", 16), 0, 1},
        {"zip at end", std::string("GIF89aPPPK\x03\x04", 12), 0, 1},
        {"almost zip", std::string("GIF89aPK\x03\x05", 10), 0, 0},
    };
    for (int unit : {1, 2, 7, 0}) {
        Unit(unit);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.label) + " unit " + std::to_string(unit));
            MemFile file;
            file.data = c.bytes;
            KXIOPlugIn io = file.Plugin();
            // Any positive result counts as a finding; zero and negative results do not.
            EXPECT_EQ(sapscan_scan_pdf(&io, "a.pdf", 0, 0) > 0 ? 1 : 0, c.pdf);
            EXPECT_EQ(sapscan_scan_gifar(&io, "a.gif", 0, 0) > 0 ? 1 : 0, c.gifar);
        }
    }
    for (const char *head : {"GIF87a", "GIF89a"}) {
        MemFile file;
        file.data = std::string(head) + "PK\x03\x04";
        KXIOPlugIn io = file.Plugin();
        EXPECT_EQ(sapscan_scan_gifar_jar(&io, "a.jar", 0), 1);
        // The finding comes after reading at most 6 of the 10 bytes.
        EXPECT_LE(file.bytes_read, 6u);
    }
    MemFile jar;
    jar.data = std::string("PK\x03\x04GIF89a", 10);
    KXIOPlugIn io = jar.Plugin();
    // A jar that starts with the zip signature rather than a GIF head gets no GIFAR finding.
    EXPECT_LE(sapscan_scan_gifar_jar(&io, "a.jar", 0), 0);
}

/* ---------------------------------------------------------------- inspection */

struct Inspect {
    const char *label;
    int32_t major, minor;
    std::string bytes;
    const char *want; /* detection name, or nullptr */
};

const std::string kScript = "<p>x</p><script>alert(1)</script>";

// Pairs without a dedicated scanner search only the head of the file: the script at offset 2 is
// found, but the one after 2000 bytes is not.
const std::vector<Inspect> kInspect = {
    {"html script", 28, 1, kScript, "CV_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"html event", 28, 1, "<p onclick=\"x()\">a</p>", "CV_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"html script uri", 28, 1, "<a href=\"javascript:x()\">a</a>", "CV_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"html clean", 28, 1, "<p>hello</p>", nullptr},
    {"text script", 18, 0, kScript, "CV_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"xml script", -1, 10, "<?xml version=\"1.0\"?><a><script>x</script></a>",
     "CV_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"svg event", -1, 12, "<svg onload=\"x()\"></svg>", "CV_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"csv clean", -1, 16, "a;b\nc;d\n", nullptr},
    {"utf-16le no mark", 28, 1, Utf16(kScript, true), "CV_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"utf-16be mark", 28, 1, "\xfe\xff" + Utf16(kScript, false),
     "CV_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"javascript file", -1, 1, "", "CV_ACTIVE_CONTENT_JAVASCRIPT_FILE"},
    {"jpeg script", 4002, 0, "\xff\xd8\xff\xe0....<script>x</script>", "CV_ACTIVE_CONTENT_SCRIPT_JPEG"},
    {"jpeg clean", 4002, 0, "\xff\xd8\xff\xe0....", nullptr},
    {"gif with zip", 6005, 0, std::string("GIF89a..PK\x03\x04..", 14), "CV_ACTIVE_CONTENT_GIFAR"},
    {"gif script", 6005, 0, "GIF89a..<script>x</script>", "CV_ACTIVE_CONTENT_SCRIPT_GIF"},
    {"gif clean", 6005, 0, "GIF89a......", nullptr},
    {"jar gif head", 4049, 0, std::string("GIF89aPK\x03\x04", 10), "CV_ACTIVE_CONTENT_GIFAR"},
    {"jar script", 4049, 0, std::string("PK\x03\x04..<script>x", 15), "CV_ACTIVE_CONTENT_SCRIPT_GIF"},
    {"jar clean", 4049, 0, std::string("PK\x03\x04....", 8), nullptr},
    {"pdf js", 6015, 0, "%PDF-1.4 << /JS (x) >>", "CV_ACTIVE_CONTENT_SCRIPT_PDF"},
    {"pdf clean", 6015, 0, "%PDF-1.4 << /S /GoTo >>", nullptr},
    {"other early script", 117, 0, "\x01\x02<script>x</script>", "CV_ACTIVE_CONTENT_SCRIPT"},
    {"other late script", 117, 0, std::string(2000, '\x01') + "<script>x</script>", nullptr},
    {"unknown pair", -2, -2, "<script>", "CV_ACTIVE_CONTENT_SCRIPT"},
    {"octet-stream", -1, 11, "<script>", "CV_ACTIVE_CONTENT_SCRIPT"},
    {"empty", 28, 1, "", nullptr},
};

TEST_F(Upload, InspectionRoutesByDataTypeInEveryReadUnit)
{
    for (int unit : {1, 7, 0}) {
        Unit(unit);
        for (const Inspect &c : kInspect) {
            SCOPED_TRACE(std::string(c.label) + " unit " + std::to_string(unit));
            MemFile file;
            file.data = c.bytes;
            KXIOPlugIn io = file.Plugin();
            kesp_scan_result *r = kesp_event_new_scan_result();
            ASSERT_NE(r, nullptr);
            r->dt_type = c.major;
            r->dt_subtype = c.minor;
            EXPECT_EQ(am_engine_scan_active_content(&io, r), 0);
            if (c.want == nullptr) {
                EXPECT_EQ(r->scan_rc, 0);
                EXPECT_EQ(r->virus_first, nullptr);
            } else {
                EXPECT_EQ(r->scan_rc, SCTRL_VERDICT_ACTIVE_CONTENT);
                ASSERT_NE(r->virus_first, nullptr);
                EXPECT_STREQ(r->virus_first->virus_name, c.want);
                // A finding is a single list entry with detection code 12 and malware type 8.
                EXPECT_EQ(r->virus_first->detection_code, 12u);
                EXPECT_EQ(r->virus_first->malware_type, 8);
                EXPECT_EQ(r->virus_first->next, nullptr);
            }
            if (c.major == -1 && c.minor == 1) {
                // The -1/1 pair reports its finding without reading the file at all.
                EXPECT_EQ(file.calls[MemFile::kRead], 0);
            }
            kesp_event_free_scan_result(r);
        }
    }
}

/* ---------------------------------------------------------------- alternative readings */

TEST_F(Upload, AlternativeReadingsInEveryReadUnit)
{
    for (int unit : {1, 2, 7, 0}) {
        Unit(unit);
        for (const attack::AlternativeCase &c : attack::kAlternativeCases) {
            SCOPED_TRACE(std::string(c.label) + " unit " + std::to_string(unit));
            MemFile file;
            file.data = c.bytes;
            KXIOPlugIn io = file.Plugin();
            // The text scan must give a positive result exactly for the cases that expect a
            // finding.
            EXPECT_EQ(sapscan_scan_text(&io, "a.html", 0, 0) > 0, c.found);
        }
    }
}

TEST_F(Upload, StripNulDropsZeroCharacters)
{
    scan_ctx *ctx = scan_new_ctx(nullptr, 256, 0);
    ASSERT_NE(ctx, nullptr);
    int produced = 0;
    // All 6 bytes are consumed and the 3 non-zero bytes written; wpos ends just past them.
    EXPECT_EQ(pre_scan_strip_nul(ctx, "a\0b\0\0c", 6, &produced, 0, 0), 6);
    EXPECT_EQ(produced, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ctx->wpos - 3), 3), "abc");
    /* 16-bit: only whole zero units go; a unit with one zero byte stays */
    const char wide[] = {'a', 0, 0, 0, 0, 'b', 'c'};
    // The units 'a'-0 and 0-'b' stay and 0-0 goes; the lone trailing 'c' is no unit and is not
    // consumed, so 6 bytes are used and 4 written.
    EXPECT_EQ(pre_scan_strip_nul(ctx, wide, 7, &produced, 1, 0), 6);
    EXPECT_EQ(produced, 4);
    scan_free_ctx(ctx);
}

TEST_F(Upload, ServerScriptInEveryEncodingAndReadUnit)
{
    for (int encoding : {0, 1, 2}) {
        for (int unit : {1, 7, 0}) {
            Unit(unit);
            for (const attack::ServerScriptCase &c : attack::kServerScriptCases) {
                SCOPED_TRACE(std::string(c.label) + " enc " + std::to_string(encoding) + " unit " +
                             std::to_string(unit));
                MemFile file;
                // Encoding 1 builds little-endian text and encoding 2 big-endian text.
                file.data = encoding == 0 ? c.text : Utf16(c.text, encoding == 1);
                KXIOPlugIn io = file.Plugin();
                int r = scan_file(&io, "a.asp", 0, encoding, scan_asp_buf_for_active_content);
                // Negative results are counted as no finding.
                EXPECT_EQ(r > 0 ? r : 0, c.want);
                if (encoding == 0 && c.want != 0) {
                    // In byte text the general text scan must find the same server script.
                    EXPECT_GT(sapscan_scan_text(&io, "a.asp", 0, 0), 0);
                }
            }
        }
    }
}

/* A full detection list loses the detection but keeps the verdict. */
TEST_F(Upload, FullDetectionListKeepsTheVerdict)
{
    int saved = sctrl_virus_info_count;
    // A count of 0 leaves no room in the detection list; the saved count is restored below so
    // later tests see the real value.
    sctrl_virus_info_count = 0;
    MemFile file;
    KXIOPlugIn io = file.Plugin();
    kesp_scan_result *r = kesp_event_new_scan_result();
    r->dt_type = -1;
    r->dt_subtype = 1;
    am_engine_scan_active_content(&io, r);
    // The verdict is still set even though no detection entry could be recorded.
    EXPECT_EQ(r->scan_rc, SCTRL_VERDICT_ACTIVE_CONTENT);
    kesp_event_free_scan_result(r);
    sctrl_virus_info_count = saved;
}

/* Hostile uploads end without a finding or with one, never with a crash or a hang. */
TEST_F(Upload, HostileUploadsEnd)
{
    std::string storm;
    for (int i = 0; i < 20000; i++)
        storm += "<p\0 a=1><!--[if x]>";
    const std::string cases[] = {
        std::string(1 << 20, '\0'),
        storm,
        "+ADw-script+AD4-" + std::string(100000, '+'),
        std::string(100000, '/') + "JS",
        std::string(100000, 'P'),
    };
    for (const std::string &bytes : cases) {
        // Each input is tried under each of these majors with minor 1.
        for (int32_t major : {28, 6015, 6005, 4049, 117}) {
            MemFile file;
            file.data = bytes;
            KXIOPlugIn io = file.Plugin();
            kesp_scan_result *r = kesp_event_new_scan_result();
            r->dt_type = major;
            r->dt_subtype = 1;
            int32_t t = major, s = 1;
            EXPECT_EQ(sapscan_check_dtype(&io, "txt", &t, &s), 0);
            // Both calls must return 0 and come back, whatever the content and whichever major is
            // given.
            EXPECT_EQ(am_engine_scan_active_content(&io, r), 0);
            kesp_event_free_scan_result(r);
        }
    }
}

TEST(UploadFuzz, ReplaysFuzzCorpus)
{
    sapscan_scan_init();
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(SCANCTRL_UPLOAD_CORPUS_DIR)) {
        std::string data = ReadFile(entry.path().string());
        FuzzUpload(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        count++;
    }
    sapscan_scan_fini();
    // A missing or emptied corpus directory fails here instead of passing with nothing replayed.
    EXPECT_GE(count, 8);
}

}  // namespace
