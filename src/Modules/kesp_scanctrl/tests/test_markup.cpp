/* The markup, attribute-value, URI, meta-content and style scanners: one table of
 * inputs and expected results read by scan_file with the markup scanner as the root
 * scanner, in read units 1, 2, 7 and the default, in 8-bit text and in UTF-16 of both
 * byte orders with and without a byte-order mark. The root here stands for the main
 * reading of a document whose alternative readings already run elsewhere (every fork
 * mark set), so fork requests never stop it; the requests themselves are checked on
 * contexts without those marks. */
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "kesp_test_support.h"
#include "sapscan_html.h"
#include "attack_cases.h"
#include "text_reference.h"

namespace {

using textref::InMode;

int MainReading(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
                const unsigned char **pos, int encoding)
{
    ctx->mask |= SAP_FORKED_ALL;
    return scan_html_buf_for_active_content(ctx, hist, text, length, pos, encoding);
}

class Markup : public testing::Test {
protected:
    static void SetUpTestSuite() { sapscan_scan_init(); }
    static void TearDownTestSuite() { sapscan_scan_fini(); }
    void SetUp() override { saved_ = sctrl_debug_read_unit; }
    void TearDown() override { sctrl_debug_read_unit = saved_; }

    /* Result of a scan of the bytes in the read unit (0: default), in the encoding that
     * the upload's head tells. */
    static int Scan(const std::string &bytes, int unit)
    {
        MemFile file;
        file.data = bytes;
        KXIOPlugIn io = file.Plugin();
        int sniffed = 0;
        sapscan_get_encoding(&io, &sniffed);
        sctrl_debug_read_unit = unit > 0 ? unit : SCTRL_DEFAULT_DEBUG_READ_UNIT;
        return scan_file(&io, "upload.html", 0, sniffed, MainReading);
    }

    int saved_ = 0;
};

using attack::kMarkupCases;

TEST_F(Markup, EdgeCasesInEveryReadUnitAndEncoding)
{
    for (const attack::MarkupCase &c : kMarkupCases) {
        std::string text = c.text;
        struct Variant {
            const char *name;
            std::string bytes;
            bool sniffed;
        } variants[] = {
            {"8-bit", text, false},
            {"LE with BOM", "\xFF\xFE" + InMode(text, 1), false},
            {"BE with BOM", "\xFE\xFF" + InMode(text, 2), false},
            {"LE", InMode(text, 1), true},
            {"BE", InMode(text, 2), true},
        };
        for (const Variant &v : variants) {
            /* 16-bit text without a mark is told by its zero bytes. */
            if (v.sniffed && v.bytes.empty())
                continue;
            /* Below 0 is "nothing found" too, and the same in every read unit. */
            int first = Scan(v.bytes, 1);
            EXPECT_EQ(first > 0 ? first : 0, c.want) << v.name << ": " << c.text;
            for (int unit : {2, 7, 0})
                EXPECT_EQ(Scan(v.bytes, unit), first) << v.name << " unit " << unit << ": " << c.text;
        }
    }
}

TEST_F(Markup, LongUtf16WithoutByteOrderMark)
{
    std::string text = "<html><body>" + std::string(200, 'a') + "<p onclick=x>b</p>";
    for (int mode = 1; mode < 3; mode++) {
        for (int unit : {1, 3, 0})
            EXPECT_EQ(Scan(InMode(text, mode), unit), SAP_ID_EVENT) << mode << " " << unit;
    }
    /* A less-than sign is a unit with a zero high byte only. */
    std::string le = InMode("<html>" + std::string(100, 'a'), 1);
    le += std::string("\x3C\x01", 2) + InMode("script>", 1);
    EXPECT_EQ(Scan(le, 0), 0);
}

/* The scanner called directly on a context without fork marks: where it asks for an
 * alternative reading. */
int Direct(const std::string &text, uint64_t mask, uint32_t *state = nullptr, int depth = 0)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_ctx *ctx = root;
    if (depth > 0) {
        ctx = scan_new_ctx(root, 128, 0);
        root->child = ctx;
    }
    ctx->mask |= mask | SCAN_MASK_EOF; /* all of the text is there */
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    int rc = -1;
    for (int calls = 0; calls < 100 && rc < 0 && p < end; calls++) {
        const unsigned char *before = p;
        rc = scan_html_buf_for_active_content(ctx, p, p, end - p, &p, 0);
        if (rc < -1 || (rc == -1 && p == before))
            break;
    }
    if (state != nullptr)
        *state = ctx->state;
    scan_free_ctx(root);
    return rc;
}

TEST_F(Markup, ForkRequests)
{
    const uint64_t all = SAP_FORKED_ALL;
    struct {
        std::string text;
        uint64_t mask;
        int depth;
        int want;
    } cases[] = {
        {"<p>", 0, 0, FORK_SERVER_SCRIPT},
        {"<p>", all & ~SAP_BIT(40), 1, -1}, /* nested: no server-script fork */
        {"<!-- x", all & ~SAP_BIT(42), 0, FORK_OPEN_ML_COMMENT},
        {"<!--[if IE]>", all & ~SAP_BIT(41), 0, FORK_IE_MODE},
        {std::string("<scr\0ipt>", 9), all & ~SAP_BIT(41), 0, FORK_IE_MODE},
        {"<p a=\"x\">", all & ~SAP_BIT(46), 0, FORK_OPEN_QUOTE},
        {"<noscript>a<b>", all & ~SAP_BIT(45), 0, FORK_IGNORED_BLOCK},
        {"<title><!-- </title>", all & ~SAP_BIT(44), 0, FORK_PCDATA_COMMENT},
        {"<p>", SAP_BIT(19) | SAP_BIT(40), 0, FORK_UTF7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Direct(c.text, c.mask, nullptr, c.depth), c.want) << c.text;
    /* With an IE-mode reading running, a NUL in a tag name is stepped over. */
    EXPECT_EQ(Direct(std::string("<scr\0ipt>", 9), all), -1);
    /* In an IE-mode stream a downlevel-hidden comment asks for its own reading. */
    EXPECT_EQ(Direct("<!--[if IE]>", all | SAP_BIT(35)), FORK_COND_HIDDEN);
}

TEST_F(Markup, MetaCharsetUtf7MarksTheMarkupContext)
{
    for (const char *text : {"<meta charset=utf-7>", "<meta content=\"text/html; charset=utf-7\">"}) {
        scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
        root->mask |= SAP_FORKED_ALL;
        int result = 0;
        scan_next_buf(root, pre_scan_copy, scan_html_buf_for_active_content, text,
                      static_cast<int>(strlen(text)), 0, 0, 0, &result);
        EXPECT_NE(root->mask & SAP_BIT(19), 0u) << text;
        scan_free_ctx(root);
    }
}

TEST_F(Markup, FileTags)
{
    struct {
        const char *text;
        int file_tags;
        int want;
    } cases[] = {
        {"<html>", 1, 0x2},  {"<HTML lang=en>", 1, 0x2}, {"<htmlx>", 1, 0},
        {"<script>", 1, 0x6}, {"<svg ", 1, 0x10},       {"<b>", 0, 0x2},
        {"<b>", 1, 0},        {"<html", 1, 0},           {"<HTA:APPLICATION ", 0, 0x100},
        {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0", 1, 0x40},
    };
    for (const auto &c : cases) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(c.text);
        EXPECT_EQ(match_tags(c.file_tags, p, p, p + strlen(c.text), 0), c.want) << c.text;
    }
}

TEST_F(Markup, CssPreScanAcrossPieces)
{
    /* The comment opener split after its slash, a slash at a piece end that is only a
     * slash, and a comment end split after its asterisk. */
    const char *text = "a/*x*/b/c/* y *";
    const char *rest = "/d";
    for (size_t cut = 1; cut < strlen(text); cut++) {
        scan_ctx *ctx = scan_new_ctx(nullptr, 4096, 0);
        std::string out;
        for (const std::string &piece : {std::string(text, cut), std::string(text + cut), std::string(rest)}) {
            int produced = 0;
            int used = pre_scan_css(ctx, piece.data(), static_cast<int>(piece.size()), &produced, 0,
                                    piece == rest ? 1 : 0);
            EXPECT_EQ(used, static_cast<int>(piece.size()));
            out.append(reinterpret_cast<const char *>(ctx->wpos - produced),
                       static_cast<size_t>(produced));
        }
        EXPECT_EQ(out, "ab/cd") << cut;
        scan_free_ctx(ctx);
    }
}

TEST_F(Markup, AdversarialInputsEnd)
{
    std::string lts(100000, '<');
    EXPECT_LE(Scan(lts, 0), 0);
    EXPECT_LE(Scan(lts.substr(0, 5000), 1), 0);
    /* Values nested 10 000 deep (unquoted, so each holds the next): the 64-context
     * limit ends the nesting; a script at depth 10 is still found. */
    std::string nested;
    for (int i = 0; i < 10000; i++)
        nested += "<iframe/srcdoc=";
    EXPECT_LE(Scan(nested + "<script>", 0), 0);
    EXPECT_LE(Scan(nested.substr(0, 1000 * 15) + "<script>", 7), 0);
    std::string shallow;
    for (int i = 0; i < 10; i++)
        shallow += "<iframe/srcdoc=";
    EXPECT_EQ(Scan(shallow + "<script/>", 3), SAP_ID_SCRIPT);
    std::string controls;
    for (int i = 0; i < 3000; i++)
        controls += static_cast<char>(i % 33);
    EXPECT_LE(Scan(controls, 7), 0);
    std::string value = "<a href=\"" + std::string(20000, 'x') + "\" onclick=x>";
    EXPECT_EQ(Scan(value, 0), SAP_ID_EVENT);
}

TEST(MarkupFuzz, ReplaysFuzzCorpus)
{
    sapscan_scan_init();
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(SCANCTRL_MARKUP_CORPUS_DIR)) {
        std::string data = ReadFile(entry.path().string());
        FuzzMarkup(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        count++;
    }
    sapscan_scan_fini();
    EXPECT_GE(count, 8);
}

}  // namespace
