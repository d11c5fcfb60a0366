/* The streaming scan context: context trees and their limits, the driver loops with
 * small toy scanners over the in-memory io-plugin (pieces of every size give the result
 * of one piece, the stall rule, end of input and deferred findings, failing reads),
 * sniffing of 16-bit text, the pre-scans across piece ends, captures and the tables. */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "kesp_test_support.h"
#include "sapscan_scan.h"
#include "text_reference.h"

namespace {

using textref::InMode;

const int kFound = 7;

/* "evil" in the three encodings, either case. */
struct Keywords {
    bt_str kw[3];
    Keywords()
    {
        for (int e = 0; e < 3; e++)
            bt_str_init(&kw[e], "evil", 4,
                        BT_FLAG_NOCASE | (e == 1 ? BT_FLAG_LE16 : 0) | (e == 2 ? BT_FLAG_BE16 : 0));
    }
    ~Keywords()
    {
        for (bt_str &k : kw)
            bt_str_fini(&k);
    }
};

const Keywords &Evil()
{
    static Keywords k;
    return k;
}

/* What the toy scanners saw. */
struct Seen {
    int calls = 0;
    intmax_t found_at = -1;      /* stream offset of the finding */
    uint64_t last_mask = 0;      /* mask at the last call */
    uint64_t bytes = 0;          /* bytes consumed */
    uint32_t buf_size = 0;
    long longest = 0;
    std::string text;            /* consumed text, in order */
    std::string file;            /* the whole input, for history checks */
    bool history_ok = true;
    int encodings = 0;           /* bit per encoding the scanner was called with */
};
Seen g_seen;

intmax_t StreamOffset(const scan_ctx *ctx, const unsigned char *p)
{
    return static_cast<intmax_t>(ctx->total) - static_cast<intmax_t>(ctx->wpos - p);
}

void Note(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
          int encoding)
{
    g_seen.calls++;
    g_seen.last_mask = ctx->mask;
    g_seen.buf_size = ctx->buf_size;
    g_seen.encodings |= 1 << encoding;
    if (length > g_seen.longest)
        g_seen.longest = length;
    /* The history ends at the text and holds at least the last min(64, offset) bytes of
     * the stream before it. */
    intmax_t off = StreamOffset(ctx, text);
    size_t back = static_cast<size_t>(text - hist);
    size_t want = static_cast<size_t>(off < 64 ? off : 64);
    if (!g_seen.file.empty() && ctx->parent == nullptr) {
        if (back < want || back > static_cast<size_t>(off) ||
            memcmp(hist, g_seen.file.data() + off - static_cast<intmax_t>(back), back) != 0)
            g_seen.history_ok = false;
    }
}

/* Finds "evil"; keeps a possible start cut by the piece end for the next piece. */
int FindEvil(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
             const unsigned char **pos, int encoding)
{
    Note(ctx, hist, text, length, encoding);
    int matched = 0;
    int at = bt_str_search(&Evil().kw[encoding], text, static_cast<int>(length), encoding, &matched);
    long whole = encoding == 0 ? length : length & ~1L;
    if (matched) {
        *pos = text + at + Evil().kw[encoding].size;
        g_seen.found_at = StreamOffset(ctx, text + at);
        return kFound;
    }
    *pos = text + (at < whole ? at : whole);
    g_seen.bytes += static_cast<uint64_t>(*pos - text);
    return 0;
}

/* Consumes everything it is given. */
int TakeAll(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
            const unsigned char **pos, int encoding)
{
    Note(ctx, hist, text, length, encoding);
    g_seen.text.append(reinterpret_cast<const char *>(text), static_cast<size_t>(length));
    g_seen.bytes += static_cast<uint64_t>(length);
    *pos = text + length;
    return 0;
}

/* Consumes half a piece (at least a byte) and asks to be called again. */
int TakeHalf(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
             const unsigned char **pos, int encoding)
{
    Note(ctx, hist, text, length, encoding);
    long n = (length + 1) / 2;
    g_seen.text.append(reinterpret_cast<const char *>(text), static_cast<size_t>(n));
    *pos = text + n;
    return -1;
}

/* Never moves. */
int Stuck(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
          const unsigned char **pos, int encoding)
{
    Note(ctx, hist, text, length, encoding);
    *pos = text;
    return -1;
}

/* Moves its state three times before it consumes: a state change is progress. */
int Thinks(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
           const unsigned char **pos, int encoding)
{
    Note(ctx, hist, text, length, encoding);
    if (ctx->state < 3) {
        ctx->state++;
        *pos = text;
        return -4; /* a fork request: here it acts as -1 */
    }
    ctx->state = 0;
    *pos = text + length;
    g_seen.bytes += static_cast<uint64_t>(length);
    return -1;
}

/* Defers a finding at an 'x' (in the root, or in a stream it makes at its first call),
 * and finds "evil" at once. */
bool g_defer_in_stream = false;
int Defers(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
           const unsigned char **pos, int encoding)
{
    if (memchr(text, 'x', static_cast<size_t>(length)) != nullptr) {
        if (!g_defer_in_stream) {
            ctx->comment_hit = 5;
        } else if (ctx->objs == nullptr) {
            scan_obj *obj = scan_new_obj(ctx, 0, pre_scan_copy, TakeAll);
            if (obj != nullptr) {
                obj->next = ctx->objs;
                ctx->objs = obj;
                obj->ctx->quote_hit = 6;
            }
        }
    }
    return FindEvil(ctx, hist, text, length, pos, encoding);
}

class ScanContext : public testing::Test {
protected:
    void SetUp() override
    {
        g_seen = Seen();
        g_defer_in_stream = false;
        saved_unit_ = sctrl_debug_read_unit;
        bt_decode_init();
    }
    void TearDown() override { sctrl_debug_read_unit = saved_unit_; }

    int ScanText(const std::string &text, scan_func_t scanner, int unit = 0, long max_len = 0,
                 int encoding = 0)
    {
        MemFile file;
        file.data = text;
        KXIOPlugIn io = file.Plugin();
        sctrl_debug_read_unit = unit > 0 ? unit : SCTRL_DEFAULT_DEBUG_READ_UNIT;
        g_seen = Seen();
        g_seen.file = text;
        return scan_file(&io, "upload.html", max_len, encoding, scanner);
    }

    int saved_unit_ = 0;
};

TEST_F(ScanContext, TreeLimitsAndInheritance)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->root, root);
    EXPECT_EQ(root->ctx_count, 1);
    EXPECT_EQ(root->sniffed_encoding, -1);
    EXPECT_EQ(root->data, root->buf + 64);
    EXPECT_EQ(root->keep, root->data);
    EXPECT_EQ(root->wpos, root->data);
    EXPECT_EQ(root->buf_end, root->buf + 4096);
    EXPECT_EQ(scan_new_ctx(nullptr, 64, 0), nullptr);

    root->mask = 0xFFFFFFFFFFFFFFFFull;
    root->state = 4;
    root->value = 9;
    root->tag_id = 11;
    root->container_id = 12;
    scan_ctx *plain = scan_new_ctx(root, 128, 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->mask, SCAN_MASK_INHERIT_35 | SCAN_MASK_INHERIT_37);
    EXPECT_EQ(plain->state, 0u);
    EXPECT_EQ(plain->container_id, 12);
    EXPECT_EQ(plain->depth, 1);
    EXPECT_EQ(plain->root, root);
    EXPECT_EQ(plain->parent, root);

    /* A state copy takes the words and a copy of the parent's child. */
    root->child = plain;
    plain->state = 21;
    plain->tag_id = 22;
    plain->mask = 0x5;
    scan_ctx *copy = scan_new_ctx(root, 128, 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->mask, root->mask);
    EXPECT_EQ(copy->state, 4u);
    EXPECT_EQ(copy->value, 9u);
    EXPECT_EQ(copy->tag_id, 11u);
    ASSERT_NE(copy->child, nullptr);
    EXPECT_EQ(copy->child->state, 21u);
    EXPECT_EQ(copy->child->tag_id, 22u);
    EXPECT_EQ(copy->child->mask, 0x5u);
    EXPECT_EQ(copy->child->depth, 2);
    EXPECT_EQ(root->ctx_count, 4);

    /* Up to 64 contexts per tree: the 65th is refused, as is a copy that needs two. */
    std::vector<scan_obj *> objs;
    while (root->ctx_count < 63) {
        scan_obj *obj = scan_new_obj(root, 0, pre_scan_copy, TakeAll);
        ASSERT_NE(obj, nullptr);
        obj->next = root->objs;
        if (root->objs != nullptr)
            root->objs->prev = obj;
        root->objs = obj;
    }
    EXPECT_EQ(scan_new_ctx(root, 128, 1), nullptr); /* it and its child: 65 */
    EXPECT_EQ(root->ctx_count, 63);
    scan_ctx *last = scan_new_ctx(copy, 128, 0);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(root->ctx_count, 64);
    EXPECT_EQ(scan_new_ctx(copy, 128, 0), nullptr);
    EXPECT_EQ(scan_new_obj(root, 0, pre_scan_copy, TakeAll), nullptr);
    scan_free_ctx(last);
    EXPECT_EQ(root->ctx_count, 63);

    /* Freeing a stream unlinks it, whether first or in the middle. */
    scan_obj *second = root->objs->next;
    scan_free_obj(second);
    scan_free_obj(root->objs);
    EXPECT_EQ(root->ctx_count, 61);
    EXPECT_EQ(root->objs->prev, nullptr);

    scan_free_ctx(copy);
    EXPECT_EQ(root->ctx_count, 59);
    scan_free_ctx(root); /* the child and every stream with it (the leak check sees) */
}

TEST_F(ScanContext, GrowingKeepsTextAndPointers)
{
    scan_ctx *ctx = scan_new_ctx(nullptr, 128, 0);
    ASSERT_NE(ctx, nullptr);
    memcpy(ctx->wpos, "0123456789", 10);
    ctx->wpos += 10;
    ctx->keep = ctx->data - 3;
    memcpy(ctx->keep, "abc", 3);
    ASSERT_EQ(scan_increase_buf(ctx, 5000), 0);
    EXPECT_EQ(ctx->buf_size, 5128u);
    EXPECT_EQ(ctx->buf_end, ctx->buf + 5128);
    EXPECT_EQ(ctx->data, ctx->buf + 64);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ctx->keep), 13), "abc0123456789");
    EXPECT_EQ(ctx->wpos, ctx->data + 10);
    EXPECT_EQ(scan_increase_buf(ctx, UINT32_MAX), -12);
    EXPECT_EQ(ctx->buf_size, 5128u);
    scan_free_ctx(ctx);
    scan_free_ctx(nullptr);
}

/* A keyword split at every position, read in units of 1 to N bytes, gives the result of
 * one read, at the same offset; the history a scanner sees is the stream's. */
TEST_F(ScanContext, PiecesGiveTheResultOfOneRead)
{
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "<p class=ev>e v i l</p>";
    text += "<b>eVIL</b>tail"; /* a keyword is found where its first letter is lower case */
    intmax_t want = static_cast<intmax_t>(text.find("eVIL"));
    ASSERT_EQ(ScanText(text, FindEvil), kFound);
    ASSERT_EQ(g_seen.found_at, want);
    for (int unit = 1; unit <= static_cast<int>(text.size()); unit++) {
        EXPECT_EQ(ScanText(text, FindEvil, unit), kFound) << unit;
        EXPECT_EQ(g_seen.found_at, want) << unit;
        EXPECT_TRUE(g_seen.history_ok) << unit;
    }
    /* Not there: every byte is read, nothing found, in every unit. */
    std::string clean = text.substr(0, text.size() - 15);
    for (int unit : {1, 2, 3, 7, 64, 4031, 0}) {
        EXPECT_EQ(ScanText(clean, FindEvil, unit), 0) << unit;
        EXPECT_EQ(g_seen.found_at, -1);
    }
    /* 16-bit text, split at odd places too. */
    for (int mode = 1; mode < 3; mode++) {
        std::string wide = InMode(text, mode);
        for (int unit : {1, 2, 3, 5, 17, 0}) {
            EXPECT_EQ(ScanText(wide, FindEvil, unit, 0, mode), kFound) << mode << " " << unit;
            EXPECT_EQ(g_seen.found_at, 2 * want) << mode << " " << unit;
        }
    }
}

TEST_F(ScanContext, ReadSizesAndLimits)
{
    std::string big(100 * 1024, 'a');
    EXPECT_EQ(ScanText(big, TakeAll, 0, 1024), 0);
    EXPECT_EQ(g_seen.bytes, 1024u);
    EXPECT_EQ(g_seen.buf_size, 1088u);
    EXPECT_EQ(ScanText(big, TakeAll, 100, 1024), 0);
    EXPECT_EQ(g_seen.bytes, 1024u);
    EXPECT_EQ(ScanText(big, TakeAll), 0);
    EXPECT_EQ(g_seen.bytes, big.size());
    EXPECT_EQ(g_seen.buf_size, 4096u);
    EXPECT_LE(g_seen.longest, 4032);
    EXPECT_EQ(g_seen.text, big);
    EXPECT_EQ(ScanText(big, TakeAll, 0, 5000), 0);
    EXPECT_EQ(g_seen.bytes, 5000u);
    EXPECT_EQ(g_seen.buf_size, 4096u);
    /* A scanner that takes half of what it sees and asks again keeps the history right. */
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += static_cast<char>('a' + i % 26);
    for (int unit : {1, 5, 100, 0}) {
        EXPECT_EQ(ScanText(text, TakeHalf, unit), 0);
        EXPECT_EQ(g_seen.text, text) << unit;
        EXPECT_TRUE(g_seen.history_ok) << unit;
    }
}

TEST_F(ScanContext, EndOfInputAndFailingInput)
{
    /* A 0-byte file: the scanner is never called. */
    EXPECT_EQ(ScanText("", TakeAll), 0);
    EXPECT_EQ(g_seen.calls, 0);

    /* The last call carries the end mark; a cut keyword is not a finding. */
    EXPECT_EQ(ScanText("abc evi", FindEvil, 3), 0);
    EXPECT_NE(g_seen.last_mask & SCAN_MASK_EOF, 0u);

    struct Case {
        const char *what;
        MemFile::Slot slot;
        int fail;
        size_t fail_at;
        uint32_t overrun;
        size_t seen; /* bytes that reach the scanner */
    } cases[] = {
        {"seek fails", MemFile::kSeek, -5, SIZE_MAX, 0, 0},
        {"read fails at once", MemFile::kRead, -5, SIZE_MAX, 0, 0},
        {"read fails at 50", MemFile::kRead, 0, 50, 0, 50},
        {"read claims more than asked", MemFile::kRead, 0, SIZE_MAX, 1, 0},
    };
    std::string text(300, 'z');
    text += "evil";
    for (const Case &c : cases) {
        MemFile file;
        file.data = text;
        file.fail[c.slot] = c.fail;
        file.fail_at = c.fail_at;
        file.overrun = c.overrun;
        sctrl_debug_read_unit = 10;
        g_seen = Seen();
        KXIOPlugIn io = file.Plugin();
        EXPECT_EQ(scan_file(&io, "f", 0, 0, TakeAll), 0) << c.what;
        EXPECT_EQ(g_seen.bytes, c.seen) << c.what;
    }
    /* A plug-in without slots, or none at all. */
    KXIOPlugIn empty;
    memset(&empty, 0, sizeof(empty));
    EXPECT_EQ(scan_file(&empty, "f", 0, 0, TakeAll), 0);
    EXPECT_EQ(scan_file(nullptr, "f", 0, 0, TakeAll), 0);
    /* Reads of one byte at a time from the plug-in itself. */
    MemFile slow;
    slow.data = text;
    slow.chunk = 1;
    KXIOPlugIn io = slow.Plugin();
    sctrl_debug_read_unit = SCTRL_DEFAULT_DEBUG_READ_UNIT;
    EXPECT_EQ(scan_file(&io, "f", 0, 0, FindEvil), kFound);
}

TEST_F(ScanContext, StallRuleEndsAScannerThatMakesNoProgress)
{
    LogCapture log;
    LogMask mask(1 << KESP_LOG_ERR);
    std::string text(100, 'q');
    for (int unit : {1, 7, 0}) {
        EXPECT_LE(ScanText(text, Stuck, unit), 0) << unit;
        /* One call: after it the reading has stopped and the rest of its text is
         * dropped (never read again in a state that belongs to another position). */
        EXPECT_EQ(g_seen.calls, 1) << unit;
    }
    EXPECT_TRUE(log.Contains("scan html content failed (get stuck)"));
    /* A scanner that only moves its state is not stuck (all is taken: the end finds
     * nothing left to scan). */
    EXPECT_EQ(ScanText(text, Thinks, 9), 0);
    EXPECT_EQ(g_seen.bytes, text.size());
    EXPECT_EQ(g_seen.last_mask & SCAN_MASK_STALLED, 0u);
}

TEST_F(ScanContext, DeferredFindingsOnlyAtTheEnd)
{
    struct Case {
        const char *text;
        bool in_stream;
        int want;
    } cases[] = {
        {"aaxaa", false, 5},
        {"aaxaa", true, 6},
        {"aaxa evil a", false, kFound}, /* a piece finding comes first */
        {"aaxa evil a", true, kFound},
        {"aaaa", false, 0},
    };
    for (const Case &c : cases) {
        for (int unit : {1, 3, 0}) {
            g_defer_in_stream = c.in_stream;
            EXPECT_EQ(ScanText(c.text, Defers, unit), c.want) << c.text << " " << unit;
        }
    }
}

/* Feeds a context through scan_next_buf in pieces, offering what a call left over again
 * with the next piece; the last call carries the final flag. */
std::string Feed(pre_scan_func_t pre, const std::string &in, size_t piece, int in_mode,
                 int scan_mode)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_ctx *ctx = scan_new_ctx(root, 128, 0);
    root->child = ctx;
    g_seen = Seen();
    std::string pending;
    size_t fed = 0;
    for (int rounds = 0; rounds < 100000; rounds++) {
        size_t take = in.size() - fed < piece ? in.size() - fed : piece;
        pending.append(in, fed, take);
        fed += take;
        bool last = fed == in.size();
        int result = 0;
        int used = scan_next_buf(ctx, pre, TakeAll, pending.data(), static_cast<int>(pending.size()),
                                 in_mode, scan_mode, last ? 1 : 0, &result);
        EXPECT_GE(used, 0);
        EXPECT_LE(static_cast<size_t>(used), pending.size());
        pending.erase(0, static_cast<size_t>(used));
        if (last && (used == 0 || pending.size() < (in_mode ? 2u : 1u)))
            break;
    }
    scan_free_ctx(root);
    return g_seen.text;
}

TEST_F(ScanContext, PreScansAcrossPieceEnds)
{
    struct Case {
        const char *what;
        pre_scan_func_t pre;
        std::string in;
        std::string out; /* ASCII, in the output encoding */
        bool out_8bit;
    } cases[] = {
        {"decimal reference, leading zeros", pre_scan_html_decode, "a&#00000000000000060;b", "a<b",
         false},
        {"hex reference, leading zeros", pre_scan_html_decode, "<&#x000000000000003c;>", "<<>",
         false},
        {"references run into each other", pre_scan_html_decode,
         "&#0000000000000060&#x00000000000003E;&lt;", "<><", false},
        {"number ends the input", pre_scan_html_decode, "x&#0000000000000000065", "xA", false},
        {"named references", pre_scan_html_decode, "&lt;script&gt;&amp", "<script>&", false},
        {"percent escapes", pre_scan_url_decode, "%3Cscr%69pt%3e", "<script>", true},
        {"base64", pre_scan_base64_decode, "PHNjcmlwdD4=", "<script>", true},
        {"utf-7 run", pre_scan_utf7_decode, "a+ADwAcw-cript+AD4-", "a<script>", false},
        {"copy", pre_scan_copy, "plain", "plain", false},
    };
    for (int mode = 0; mode < 3; mode++) {
        for (const Case &c : cases) {
            std::string in = InMode(c.in, mode);
            int out_mode = c.out_8bit ? 0 : mode;
            std::string want = InMode(c.out, out_mode);
            EXPECT_EQ(Feed(c.pre, in, in.size(), mode, out_mode), want) << c.what << " " << mode;
            for (size_t piece = 1; piece < in.size(); piece++)
                EXPECT_EQ(Feed(c.pre, in, piece, mode, out_mode), want)
                    << c.what << " " << mode << " " << piece;
        }
    }
    /* A number too large for any character is U+10FFFF however it is cut, also past
     * 64 bits. */
    std::string huge = "&#x1000000000000000041;";
    std::string one = Feed(pre_scan_html_decode, huge, huge.size(), 0, 0);
    EXPECT_EQ(one, "\xF4\x8F\xBF\xBF");
    for (size_t piece = 1; piece < huge.size(); piece++)
        EXPECT_EQ(Feed(pre_scan_html_decode, huge, piece, 0, 0), one) << piece;
    /* Dropping TAB, CR and LF, also when written as references across pieces. */
    std::string tabs = "a\t&#00000000000000009;&#x0000000000000a;b";
    for (size_t piece : {size_t(1), size_t(4), tabs.size()}) {
        scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
        g_seen = Seen();
        std::string pending;
        size_t fed = 0;
        while (fed < tabs.size() || !pending.empty()) {
            size_t take = std::min(piece, tabs.size() - fed);
            pending.append(tabs, fed, take);
            fed += take;
            int result = 0;
            int used = scan_next_buf(root, pre_scan_html_decode, TakeAll, pending.data(),
                                     static_cast<int>(pending.size()), 0, 0,
                                     2 | (fed == tabs.size() ? 1u : 0u), &result);
            pending.erase(0, static_cast<size_t>(used));
            if (fed == tabs.size() && used == 0)
                break;
        }
        EXPECT_EQ(g_seen.text, "ab") << piece;
        scan_free_ctx(root);
    }
}

TEST_F(ScanContext, SniffingFindsUtf16WithoutByteOrderMark)
{
    struct Case {
        std::string text;
        int decide;
        int want;
    } cases[] = {
        {"<html><body>", 0, 0},                    /* no zero in four pairs */
        {"<htm", 0, -1},
        {InMode("<ht", 1), 0, -1},                 /* too short to tell */
        {InMode("<ht", 1), 1, 1},
        {InMode("<ht", 2), 1, 2},
        {InMode(std::string(64, 'a'), 1), 0, 1},   /* 128 bytes decide */
        {InMode(std::string(64, 'a'), 2), 0, 2},
        {std::string(16, '\0'), 0, 0},             /* zeros everywhere */
        {std::string("a\0b\0c\0d", 7), 1, 1},      /* trailing odd byte */
        {"", 0, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sniff_encoding(c.text.data(), static_cast<int>(c.text.size()), c.decide), c.want)
            << c.text.size();

    /* A sniffing context reads the text as 8-bit and forks a 16-bit stream of kind 1;
     * a finding in that stream ends the scan, in any piece size. */
    for (int mode = 1; mode < 3; mode++) {
        std::string text = InMode("<p>some text, more text, and more text to read before it "
                                  "comes: <b>evil</b> and more text</p>", mode);
        for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(33), text.size()}) {
            scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
            g_seen = Seen();
            int result = 0;
            size_t at = 0;
            std::string pending;
            while (at < text.size() && result <= 0) {
                size_t take = std::min(piece, text.size() - at);
                pending.append(text, at, take);
                at += take;
                int used = scan_next_buf(root, pre_scan_copy, FindEvil, pending.data(),
                                         static_cast<int>(pending.size()), 0, -1, 0, &result);
                pending.erase(0, static_cast<size_t>(used));
            }
            EXPECT_EQ(result, kFound) << mode << " " << piece;
            EXPECT_EQ(root->sniffed_encoding, mode);
            ASSERT_NE(root->objs, nullptr);
            EXPECT_EQ(root->objs->ctx->kind, SCAN_KIND_SNIFFED);
            /* Both readings ran (the 8-bit one only while the stream had not found). */
            EXPECT_EQ(g_seen.encodings, (piece < 128 ? 1 : 0) | 1 << mode) << piece;
            scan_free_ctx(root);
        }
    }
    /* Short 16-bit text is decided by the final call and still scanned. */
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    std::string shortw = InMode("evil", 1);
    int result = 0;
    g_seen = Seen();
    int used = scan_next_buf(root, pre_scan_copy, FindEvil, shortw.data(),
                             static_cast<int>(shortw.size()), 0, -1, 0, &result);
    EXPECT_EQ(used, static_cast<int>(shortw.size()));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_seen.calls, 0); /* undecided: held */
    scan_next_buf(root, pre_scan_copy, FindEvil, "", 0, 0, -1, 1, &result);
    EXPECT_EQ(result, kFound);
    scan_free_ctx(root);
}

TEST_F(ScanContext, EncodingOfAnUpload)
{
    struct Case {
        std::string head;
        int ret;
        int sniffed;
    } cases[] = {
        {"\xEF\xBB\xBF<html>", 0, 0},
        {std::string("\xFF\xFE<\0h\0", 6), 1, 1},
        {std::string("\xFE\xFF\0<\0h", 6), 2, 2},
        {"\xEF\xBB", 0, 0},
        {InMode(std::string(70, 'x'), 1), 0, 1},
        {InMode(std::string(70, 'x'), 2), 0, 2},
        {"<html><body>", 0, 0},
        {"\xFF", 0, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        MemFile file;
        file.data = c.head;
        file.pos = 3; /* the first read starts at 0 all the same */
        KXIOPlugIn io = file.Plugin();
        int sniffed = -7;
        EXPECT_EQ(sapscan_get_encoding(&io, &sniffed), c.ret) << c.head.size();
        EXPECT_EQ(sniffed, c.sniffed) << c.head.size();
    }
    MemFile broken;
    broken.data = std::string("\xFF\xFE<\0", 4);
    broken.fail[MemFile::kRead] = -5;
    KXIOPlugIn io = broken.Plugin();
    int sniffed = -7;
    EXPECT_EQ(sapscan_get_encoding(&io, &sniffed), 0);
    EXPECT_EQ(sniffed, 0);
}

TEST_F(ScanContext, CaptureAndGrowth)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_ctx *child = scan_new_ctx(root, 128, 0);
    root->child = child;
    child->mask |= SCAN_MASK_CAPTURE;
    std::string a(3000, 'a'), b(2000, 'b'), c(1095, 'c');
    int result = 0;
    g_seen = Seen();
    /* A piece larger than the block grows it and reaches the scanner whole. */
    EXPECT_EQ(scan_next_buf(child, pre_scan_copy, TakeAll, a.data(), 3000, 0, 0, 0, &result), 3000);
    EXPECT_EQ(g_seen.longest, 3000);
    EXPECT_EQ(root->capture_len, 3000u);
    scan_next_buf(child, pre_scan_copy, TakeAll, b.data(), 2000, 0, 0, 0, &result);
    EXPECT_EQ(root->capture_len, 3000u); /* would pass 4095 */
    scan_next_buf(child, pre_scan_copy, TakeAll, c.data(), 1095, 0, 0, 0, &result);
    ASSERT_EQ(root->capture_len, 4095u);
    EXPECT_EQ(std::string(root->capture, 4095), a + c);
    EXPECT_EQ(child->total, 6095u);
    /* No context: nothing is taken unless a finding was already made. */
    result = 0;
    EXPECT_EQ(scan_next_buf(nullptr, pre_scan_copy, TakeAll, "ab", 2, 0, 0, 0, &result), 0);
    result = 3;
    EXPECT_EQ(scan_next_buf(nullptr, pre_scan_copy, TakeAll, "ab", 2, 0, 0, 0, &result), 2);
    /* 16-bit input: an odd last byte waits. */
    result = 0;
    EXPECT_EQ(scan_next_buf(child, pre_scan_copy, TakeAll, "a\0b", 3, 1, 1, 0, &result), 2);
    scan_free_ctx(root);
}

TEST_F(ScanContext, XsltOutputCallbacks)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_xslt_output out = {root, 0};
    std::string text(10000, 't');
    EXPECT_EQ(scan_html_xslt_result(text.data(), static_cast<int>(text.size()), &out), 10000);
    EXPECT_EQ(root->total, 10000u);
    scan_html_xslt_result_final(&out);
    EXPECT_EQ(root->mask & SCAN_MASK_XSLT_FOUND, 0u);
    /* Once a finding is marked nothing more is read. */
    root->mask |= SCAN_MASK_XSLT_FOUND;
    EXPECT_EQ(scan_html_xslt_result("abc", 3, &out), 3);
    EXPECT_EQ(root->total, 10000u);
    scan_html_xslt_result_final(&out);
    scan_free_ctx(root);
}

TEST_F(ScanContext, TablesBuiltAndFreed)
{
    sapscan_scan_init();
    EXPECT_EQ(bt_str_pkzip.size, 4);
    EXPECT_EQ(bt_str_gif_89.size, 6);
    EXPECT_EQ(bt_str_html_comment_end[0].size, 3);
    EXPECT_EQ(bt_str_html_comment_end[1].size, 6);
    EXPECT_EQ(bt_str_asp_php[2].size, 10);
    int matched = 0;
    std::string le = InMode("xx<?PHP", 1);
    EXPECT_EQ(bt_str_search(&bt_str_asp_php[1], le.data(), static_cast<int>(le.size()), 1, &matched),
              4);
    EXPECT_EQ(matched, 1);
    sapscan_scan_fini();
    EXPECT_EQ(bt_str_pkzip.data, nullptr);
    EXPECT_EQ(bt_str_asp_php[1].data, nullptr);
    sapscan_scan_init(); /* a second start after an end */
    EXPECT_EQ(bt_str_asp_php[0].size, 5);
    sapscan_scan_fini();
}

TEST(ScanContextFuzz, ReplaysFuzzCorpus)
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(SCANCTRL_SCAN_CORPUS_DIR)) {
        std::string data = ReadFile(entry.path().string());
        FuzzScanFile(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        count++;
    }
    EXPECT_GE(count, 10);
}

}  // namespace
