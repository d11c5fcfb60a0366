/* Uploads whose alternative readings outgrow the scan tree: a run of conditional comments
 * makes every IE-mode reading fork more conditional-comment readings until the tree holds
 * its 64 contexts. A fork the tree has no room for is not made, and the reading that asked
 * for it goes on: the markup reading of the document still reports what follows. Checked
 * through the upload checks (the data-type check by content, then the inspection), on a
 * full tree for every kind of fork, and as a comparison over the attack cases of the
 * scanner tests: the whole scan reports at least what the markup reading alone reports,
 * with and without the run of comments in front. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "attack_cases.h"
#include "kesp_test_support.h"
#include "sapscan_html.h"
#include "text_reference.h"

namespace {

using textref::InMode;

/* Five conditional comments, a downlevel-revealed one and a short comment (61 bytes). */
const std::string kCondPrefix = "<!--[if--><!--[if--><!--[if--><!--[if--><!--[if--><![if><!-->";

const char kHtmlFinding[] = "CV_ACTIVE_CONTENT_JAVASCRIPT_HTML";

/* The markup reading alone: with every fork mark set it never asks for another reading. */
int MainReading(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
                const unsigned char **pos, int encoding)
{
    ctx->mask |= SAP_FORKED_ALL;
    return scan_html_buf_for_active_content(ctx, hist, text, length, pos, encoding);
}

class UploadPrefix : public testing::Test {
protected:
    static void SetUpTestSuite() { sapscan_scan_init(); }
    static void TearDownTestSuite() { sapscan_scan_fini(); }
    void SetUp() override { saved_ = sctrl_debug_read_unit; }
    void TearDown() override { sctrl_debug_read_unit = saved_; }
    static void Unit(int unit)
    {
        sctrl_debug_read_unit = unit > 0 ? unit : SCTRL_DEFAULT_DEBUG_READ_UNIT;
    }

    /* The upload road of one file typed HTML by the engine: the check by content, then
     * the inspection. The detection name, "" for none. */
    static std::string Road(const std::string &bytes)
    {
        MemFile file;
        file.data = bytes;
        KXIOPlugIn io = file.Plugin();
        kesp_scan_result *r = kesp_event_new_scan_result();
        if (r == nullptr)
            return "no memory";
        int32_t major = 28, minor = 1;
        sapscan_check_dtype(&io, "html", &major, &minor);
        r->dt_type = major;
        r->dt_subtype = minor;
        am_engine_scan_active_content(&io, r);
        std::string name;
        if (r->scan_rc == SCTRL_VERDICT_ACTIVE_CONTENT)
            name = r->virus_first != nullptr ? r->virus_first->virus_name : "(lost)";
        kesp_event_free_scan_result(r);
        return name;
    }

    /* The markup reading alone over the bytes, in the encoding their head tells. */
    static bool MainFinds(const std::string &bytes)
    {
        MemFile file;
        file.data = bytes;
        KXIOPlugIn io = file.Plugin();
        int sniffed = 0;
        sapscan_get_encoding(&io, &sniffed);
        return scan_file(&io, "upload.html", 0, sniffed, MainReading) > 0;
    }

    int saved_ = 0;
};

TEST_F(UploadPrefix, ConditionalCommentsBeforeEachKindOfActiveContent)
{
    struct Body {
        const char *label;
        std::string text;
        bool found;
    } bodies[] = {
        {"script", "<script>alert(1)</script>", true},
        {"img onerror", "<img src=x onerror=alert(1)>", true},
        {"javascript uri", "<a href=\"javascript:alert(1)\">a</a>", true},
        {"iframe srcdoc", "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>", true},
        {"svg onload", "<svg onload=alert(1)></svg>", true},
        {"utf-7 script", "<meta charset=\"utf-7\"><p>+ADw-script+AD4-alert(1)+ADw-/script+AD4-</p>",
         true},
        {"php", "<?php system($_GET['c']); ?>", true},
        {"asp", "<% Response.Write(1) %>", true},
        {"clean", "<p class=\"a\">hello</p>", false},
    };
    for (int unit : {1, 2, 7, 0}) {
        Unit(unit);
        for (const Body &b : bodies) {
            const std::string want = b.found ? kHtmlFinding : "";
            /* The bare prefix as the first line, and a page with the prefix in its head. */
            const std::string bare = kCondPrefix + "\n" + b.text + "\n";
            const std::string page = "<!DOCTYPE html>\n<html><head>" + kCondPrefix +
                                     "<title>t</title></head><body>\n" + b.text +
                                     "\n</body></html>\n";
            EXPECT_EQ(Road(b.text), want) << b.label << " alone, unit " << unit;
            EXPECT_EQ(Road(bare), want) << b.label << " after the prefix, unit " << unit;
            EXPECT_EQ(Road(page), want) << b.label << " in a page, unit " << unit;
        }
    }
}

/* Any number of conditional comments in front: each forks readings of its own until the
 * tree is full, and the script after them is still found. */
TEST_F(UploadPrefix, AnyNumberOfConditionalComments)
{
    for (int unit : {1, 7, 0}) {
        Unit(unit);
        for (int n : {0, 1, 4, 5, 6, 8, 12, 40, 400}) {
            std::string head;
            for (int i = 0; i < n; i++)
                head += i % 3 == 2 ? "<!--[if IE]><p>a</p><![endif]-->" : "<!--[if-->";
            EXPECT_EQ(Road(head + "<![if><!-->\n<script>alert(1)</script>\n"), kHtmlFinding)
                << n << " comments, unit " << unit;
            EXPECT_EQ(Road(head + "<![if><!-->\n<p>a</p>\n"), "") << n << " comments, unit " << unit;
        }
    }
}

/* ---------------------------------------------------------------- full tree */

long g_root_calls = 0;

int CountingRoot(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
                 const unsigned char **pos, int encoding)
{
    g_root_calls++;
    return scan_bin_buf_for_active_content(ctx, hist, text, length, pos, encoding);
}

struct TreeScan {
    int result = 0;
    bool root_stalled = false;
    int contexts = 0;
};

/* The whole text scan over a tree that already holds 64 contexts: every fork is refused. */
TreeScan ScanInFullTree(const std::string &text, size_t unit)
{
    TreeScan out;
    scan_ctx *root = scan_new_ctx(nullptr, SCAN_ROOT_BLOCK, 0);
    if (root == nullptr)
        return out;
    std::vector<scan_ctx *> held;
    while (root->ctx_count < SCAN_MAX_CTX) {
        scan_ctx *c = scan_new_ctx(root, SCAN_CHILD_BLOCK, 0);
        if (c == nullptr)
            break;
        held.push_back(c);
    }
    out.contexts = root->ctx_count;
    int result = 0;
    for (size_t at = 0; at < text.size() && result <= 0; at += unit) {
        size_t n = text.size() - at < unit ? text.size() - at : unit;
        scan_next_buf(root, pre_scan_copy, CountingRoot, text.data() + at, static_cast<int>(n), 0,
                      0, 0, &result);
    }
    if (result <= 0) {
        root->mask |= SCAN_MASK_EOF;
        result = scan_buf(root, CountingRoot, 0);
    }
    out.result = result;
    out.root_stalled = (root->mask & SCAN_MASK_STALLED) != 0;
    if (root->ctx_count > out.contexts)
        out.contexts = root->ctx_count;
    for (scan_ctx *c : held)
        scan_free_ctx(c);
    scan_free_ctx(root);
    return out;
}

TEST_F(UploadPrefix, RefusedForkOfEveryKindLeavesTheMainReading)
{
    struct Case {
        const char *fork;
        std::string text;
    } cases[] = {
        {"server script", "<p>a</p>"},
        {"IE mode", std::string("<p\0 a=1>b</p>", 13)},
        {"conditional comment", "<!--[if IE]><p>a</p><![endif]-->"},
        {"open comment", "<!-- a -->"},
        {"utf-7", "<meta charset=utf-7><p>a</p>"},
        {"comment in raw text", "<title><!-- </title>"},
        {"ignored block", "<noscript>a<b></noscript>"},
        {"open quote", "<p a=\"x\">b</p>"},
        {"conditional comments", kCondPrefix},
    };
    for (const Case &c : cases) {
        for (int repeat : {1, 300}) {
            std::string head;
            for (int i = 0; i < repeat; i++)
                head += c.text;
            const std::string text = head + "<script>x()</script>";
            for (size_t unit : {size_t{1}, size_t{7}, size_t{4000}}) {
                g_root_calls = 0;
                TreeScan s = ScanInFullTree(text, unit);
                EXPECT_EQ(s.result, SAP_ID_SCRIPT) << c.fork << " x" << repeat << " unit " << unit;
                EXPECT_FALSE(s.root_stalled) << c.fork << " x" << repeat << " unit " << unit;
                EXPECT_EQ(s.contexts, SCAN_MAX_CTX) << c.fork;
                /* A refused fork is asked for once per construct, not again and again at the
                 * same place: the calls stay in proportion to the text. */
                EXPECT_LE(g_root_calls, static_cast<long>(4 * text.size() + 16))
                    << c.fork << " x" << repeat << " unit " << unit;
            }
        }
    }
}

/* ---------------------------------------------------------------- comparison */

struct Input {
    std::string label;
    std::string bytes;
};

/* Every attack case of the scanner tests, in the variants those tests read them, with
 * the run of conditional comments in front (in the same encoding, after the mark) or
 * without it. */
std::vector<Input> AttackInputs(bool prefixed)
{
    const std::string head = prefixed ? kCondPrefix : "";
    std::vector<Input> out;
    for (const attack::MarkupCase &c : attack::kMarkupCases) {
        const std::string text = head + c.text;
        out.push_back({std::string("8-bit: ") + c.text, text});
        out.push_back({std::string("LE with mark: ") + c.text, "\xFF\xFE" + InMode(text, 1)});
        out.push_back({std::string("BE with mark: ") + c.text, "\xFE\xFF" + InMode(text, 2)});
        if (!text.empty()) {
            out.push_back({std::string("LE: ") + c.text, InMode(text, 1)});
            out.push_back({std::string("BE: ") + c.text, InMode(text, 2)});
        }
    }
    for (const attack::AlternativeCase &c : attack::kAlternativeCases)
        out.push_back({c.label, head + c.bytes});
    for (const attack::ServerScriptCase &c : attack::kServerScriptCases)
        out.push_back({c.label, head + c.text});
    return out;
}

TEST_F(UploadPrefix, WholeScanReportsWhatTheMarkupReadingAloneReports)
{
    for (bool prefixed : {false, true}) {
        const std::vector<Input> inputs = AttackInputs(prefixed);
        for (int unit : {1, 2, 7, 0}) {
            Unit(unit);
            int main_found = 0, full_found = 0, missed = 0;
            for (const Input &in : inputs) {
                const bool main = MainFinds(in.bytes);
                const bool full = !Road(in.bytes).empty();
                main_found += main ? 1 : 0;
                full_found += full ? 1 : 0;
                if (main && !full) {
                    missed++;
                    ADD_FAILURE() << (prefixed ? "with" : "without") << " the prefix, unit " << unit
                                  << ": the markup reading finds, the whole scan does not: "
                                  << in.label;
                }
            }
            const std::string key = std::string(prefixed ? "prefixed" : "plain") + "_unit" +
                                    std::to_string(unit);
            RecordProperty(key, std::to_string(inputs.size()) + " inputs, markup reading finds " +
                                    std::to_string(main_found) + ", whole scan finds " +
                                    std::to_string(full_found) + ", missed " +
                                    std::to_string(missed));
        }
    }
}

}  // namespace
