/* The PDF and GIF/JAR scanners of the active-content inspection: JavaScript entries of a
 * PDF file ("/JS" whose value is a string, a hex string, an object reference or the name
 * "/SCRIPT") and a ZIP local-file header inside a GIF image. Both run 8-bit on the root
 * context of their scan and answer 1 for a finding. */
#define SCANCTRL_LOG_SRC "sapscan_pdf"

#include "sapscan_html.h"
#include "sapscan_scan.h"
#include "scanctrl_log.h"

namespace {

constexpr uint16_t kPdfSpace = 0x1;

bool IsHexDigit(uint32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsPdfSpace(uint32_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

/* Offset of the next unit equal to ch, or length. */
long FindUnit(const unsigned char *p, long length, uint32_t ch, int encoding)
{
    int unit = sapscan_unit(encoding);
    long at = 0;
    while (at + unit <= length && sapscan_char(p + at, encoding) != ch)
        at += unit;
    return at + unit <= length ? at : length;
}

}  // namespace

extern "C" {

int scan_pdf_buf_for_active_content(scan_ctx *ctx, const unsigned char *, const unsigned char *text,
                                    long length, const unsigned char **pos, int encoding)
{
    if (ctx == nullptr || pos == nullptr || *pos == nullptr || encoding < 0 || encoding > 2)
        return 0;
    const int unit = sapscan_unit(encoding);
    const unsigned char *end = text + length;
    end -= (end - *pos) % unit;
    const unsigned char *p = *pos;
    switch (ctx->state) {
    case 0: {
        p += FindUnit(p, end - p, '/', encoding);
        if (p >= end) {
            *pos = end;
            return 0;
        }
        const bt_str *item = nullptr;
        int r = encoding == 0
                    ? bt_gstrs_match(&bt_gstrs_pdf_js[0], p, static_cast<int>(end - p), 0, &item)
                    : 1;
        if (r == 0 && item == nullptr) {
            /* A name cut by the piece end: wait for more (at the end of input, no name). */
            if ((ctx->mask & SCAN_MASK_EOF) != 0) {
                *pos = p + unit;
                return -1;
            }
            *pos = p;
            return 0;
        }
        if (r == 0 && item != nullptr) {
            const unsigned char *after = p + item->size;
            if (after >= end) {
                if ((ctx->mask & SCAN_MASK_EOF) != 0) {
                    *pos = end;
                    return 0;
                }
                *pos = p;
                return 0;
            }
            uint32_t c = sapscan_char(after, encoding);
            if (IsPdfSpace(c) || c == '(' || c == '<') {
                SCANCTRL_LOG(KESP_LOG_DEBUG, "[%d:%d]:scan_pdf_data: /JS@%ld\n", ctx->depth,
                             ctx->state, static_cast<long>(p - text));
                *pos = after;
                ctx->state = 1;
                return -1;
            }
        }
        *pos = p + unit;
        return -1;
    }
    case 1: {
        p += bt_chars_skip(bt_chars_pdf_chars, kPdfSpace, p, static_cast<int>(end - p), encoding);
        *pos = p;
        if (p >= end)
            return 0;
        ctx->state = 2;
        return -1;
    }
    case 2: {
        if (p >= end)
            return 0;
        uint32_t c = sapscan_char(p, encoding);
        if (c == '(' || (c >= '0' && c <= '9'))
            return 1;
        if (c == '<') {
            if (p + unit >= end) {
                if ((ctx->mask & SCAN_MASK_EOF) != 0)
                    break;
                return 0;
            }
            if (IsHexDigit(sapscan_char(p + unit, encoding)))
                return 1;
            break;
        }
        if (c == '/' && encoding == 0) {
            int matched = 0;
            int r = bt_str_match(&bt_str_pdf_script, p, static_cast<int>(end - p), &matched);
            if (r == 0 && matched)
                return 1;
            if (r == 0 && (ctx->mask & SCAN_MASK_EOF) == 0)
                return 0;
        }
        break;
    }
    default:
        *pos = end;
        return 0;
    }
    /* A value of no listed form: search on for the next name, so that a decoy entry
     * cannot hide a later one. */
    ctx->state = 0;
    *pos = p;
    return -1;
}

int scan_gifar_buf_for_active_content(scan_ctx *ctx, const unsigned char *, const unsigned char *text,
                                      long length, const unsigned char **pos, int encoding)
{
    if (ctx == nullptr || pos == nullptr || *pos == nullptr || encoding < 0 || encoding > 2)
        return 0;
    const int unit = sapscan_unit(encoding);
    const unsigned char *end = text + length;
    end -= (end - *pos) % unit;
    const unsigned char *p = *pos;
    p += FindUnit(p, end - p, 'P', encoding);
    if (p >= end) {
        *pos = end;
        return 0;
    }
    int matched = 0;
    int r = encoding == 0 ? bt_str_match(&bt_str_pkzip, p, static_cast<int>(end - p), &matched) : 1;
    if (r == 0 && matched) {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[%d:%d]:scan_gifar: PK@%ld\n", ctx->depth, ctx->state,
                     static_cast<long>(p - text));
        return 1;
    }
    if (r == 0 && (ctx->mask & SCAN_MASK_EOF) == 0) {
        *pos = p;
        return 0;
    }
    *pos = p + unit;
    return -1;
}

/* The file starts with a GIF signature (run over the first 6 bytes only). */
int scan_gifar_jar(scan_ctx *ctx, const unsigned char *, const unsigned char *text, long length,
                   const unsigned char **pos, int)
{
    if (ctx == nullptr || pos == nullptr || *pos == nullptr)
        return 0;
    const unsigned char *end = text + length;
    const unsigned char *p = *pos;
    if (p >= end)
        return 0;
    int matched = 0;
    int r87 = bt_str_match(&bt_str_gif_87, p, static_cast<int>(end - p), &matched);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[%d:%d]:bt_str_match(bt_str_gif_87[%d]) = %d,%d@%jd/%jd\n",
                 ctx->depth, ctx->state, 0, r87, matched, static_cast<intmax_t>(p - text),
                 static_cast<intmax_t>(length));
    if (r87 == 0 && matched)
        return 1;
    int undecided = r87 == 0;
    matched = 0;
    int r89 = bt_str_match(&bt_str_gif_89, p, static_cast<int>(end - p), &matched);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[%d:%d]:bt_str_match(bt_str_gif_89[%d]) = %d,%d@%jd/%jd\n",
                 ctx->depth, ctx->state, 0, r89, matched, static_cast<intmax_t>(p - text),
                 static_cast<intmax_t>(length));
    if (r89 == 0 && matched)
        return 1;
    if ((undecided || r89 == 0) && (ctx->mask & SCAN_MASK_EOF) == 0)
        return 0;
    *pos = p + 1;
    return -1;
}

}  // extern "C"
