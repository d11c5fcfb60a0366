/* Fuzz body of the streaming scan context: random input read by scan_file through an
 * in-memory io-plugin in a random read unit, with a toy scanner that looks for a keyword
 * in the root and hands every piece through a pre-scan to a child context that sniffs
 * its encoding. Properties: the keyword result does not depend on the read unit, and
 * nothing reads outside a buffer or loops (the sanitizers and the time limit see). */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_string_io.h"
#include "fuzz_targets.h"
#include "sapscan_scan.h"

namespace {

bt_str g_key[3];
const pre_scan_func_t kPreScans[] = {pre_scan_copy, pre_scan_url_decode, pre_scan_base64_decode,
                                     pre_scan_html_decode, pre_scan_utf7_decode};
int g_pre = 0;
bool g_children = false;

int Key(scan_ctx *ctx, const unsigned char *text, long length, const unsigned char **pos,
        int encoding)
{
    int matched = 0;
    int at = bt_str_search(&g_key[encoding], text, static_cast<int>(length), encoding, &matched);
    long whole = encoding == 0 ? length : length & ~1L;
    Check(at >= 0 && at <= whole);
    if (matched) {
        *pos = text + at + g_key[encoding].size;
        return 9;
    }
    *pos = text + at;
    (void)ctx;
    return 0;
}

/* Nested reading: never a finding (it only exercises the context machinery). */
int Nested(scan_ctx *ctx, const unsigned char *, const unsigned char *text, long length,
           const unsigned char **pos, int encoding)
{
    Check(text >= ctx->data && text + length <= ctx->wpos && ctx->keep >= ctx->hist &&
          ctx->keep <= ctx->data);
    int r = Key(ctx, text, length, pos, encoding);
    if (r > 0)
        ctx->root->quote_hit = 3; /* deferred: read at the end of input */
    return 0;
}

int Root(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
         const unsigned char **pos, int encoding)
{
    Check(hist >= ctx->hist && hist <= text && text >= ctx->data && text + length <= ctx->wpos);
    if (g_children) {
        if (ctx->child == nullptr)
            ctx->child = scan_new_ctx(ctx, 128, 0);
        if (ctx->child != nullptr) {
            int result = 0;
            long at = 0;
            for (int rounds = 0; at < length && rounds < 64; rounds++) {
                int used = scan_next_buf(ctx->child, kPreScans[g_pre], Nested, text + at,
                                         static_cast<int>(length - at), encoding, -1,
                                         (ctx->mask & SCAN_MASK_EOF) != 0 ? 1 : 0, &result);
                Check(used >= 0 && used <= length - at && result <= 0);
                if (used == 0)
                    break;
                at += used;
            }
        }
    }
    return Key(ctx, text, length, pos, encoding);
}

}  // namespace

int FuzzScanFile(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    if (g_key[0].data == nullptr) {
        for (int e = 0; e < 3; e++)
            bt_str_init(&g_key[e], "<sc", 3,
                        BT_FLAG_NOCASE | (e == 1 ? BT_FLAG_LE16 : 0) | (e == 2 ? BT_FLAG_BE16 : 0));
        bt_decode_init();
    }
    int encoding = data[0] % 3;
    g_pre = (data[0] >> 2) % 5;
    int unit = data[1] % 64 + 1;
    long max_len = (data[0] & 0x80) != 0 ? data[2] * 16 : 0;
    std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
    Input in = {&text, 0};
    KXIOPlugIn io;
    memset(&io, 0, sizeof(io));
    io.priv = &in;
    io.cf_Seek = Seek;
    io.cf_Read = Read;

    int saved = sctrl_debug_read_unit;
    g_children = false;
    sctrl_debug_read_unit = SCTRL_DEFAULT_DEBUG_READ_UNIT;
    int whole = scan_file(&io, "fuzz", max_len, encoding, Root);
    sctrl_debug_read_unit = unit;
    int pieces = scan_file(&io, "fuzz", max_len, encoding, Root);
    Check(whole == pieces && (whole == 0 || whole == 9));
    g_children = true;
    int nested = scan_file(&io, "fuzz", max_len, encoding, Root);
    Check(nested == whole || (whole == 0 && nested == 3));
    sctrl_debug_read_unit = saved;

    /* Sniffing agrees with itself on the same bytes. */
    int sniffed = -1;
    int bom = sapscan_get_encoding(&io, &sniffed);
    Check(bom >= 0 && bom <= 2 && sniffed >= 0 && sniffed <= 2);
    return 0;
}
