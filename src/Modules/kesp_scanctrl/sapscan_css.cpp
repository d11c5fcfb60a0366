/* The style scanner: CSS of style elements and style attributes, read in the markup
 * context's child. Its pre-scan decodes character references and removes CSS comments
 * (across pieces: a slash at a piece end is held back), so that neither can hide a
 * keyword; the scanner finds "expression(" and hands the URI of "url(" to the URI
 * scanner. */
#define SCANCTRL_LOG_SRC "sapscan_css"

#include <string.h>

#include "sapscan_html.h"
#include "scanctrl_log.h"

namespace {

// Tests one bit of ctx->mask, where the bits below keep state from one piece of text to the next.
inline bool Has(const scan_ctx *ctx, int bit)
{
    return (ctx->mask & SAP_BIT(bit)) != 0;
}

// Bit numbers in ctx->mask for the comment and string state shared by StripComments and
// pre_scan_css: a slash or a star held back at a piece end, inside a comment, and inside a double-
// or single-quoted string.
const int kHeldSlash = 48;
const int kHeldStar = 49;
const int kInComment = 50;
const int kInDouble = 51;
const int kInSingle = 52;

// Writes c as one character of the encoding: two bytes, little- or big-endian, in the 16-bit
// modes, else only its low byte.
void PutChar(unsigned char *q, uint32_t c, int encoding)
{
    if (encoding == BT_MODE_LE16) {
        q[0] = static_cast<unsigned char>(c);
        q[1] = static_cast<unsigned char>(c >> 8);
    } else if (encoding == BT_MODE_BE16) {
        q[0] = static_cast<unsigned char>(c >> 8);
        q[1] = static_cast<unsigned char>(c);
    } else {
        q[0] = static_cast<unsigned char>(c);
    }
}

/* Removes the comments of the text [start, end) in place; returns the new end. */
unsigned char *StripComments(scan_ctx *ctx, unsigned char *start, unsigned char *end,
                             int encoding, bool final)
{
    // Each kept character is copied from r back to w over the same text, so w never passes r; the
    // mask bits carry comment and string state into the next call.
    int unit = sapscan_unit(encoding);
    const unsigned char *r = start;
    unsigned char *w = start;
    while (end - r >= unit) {
        uint32_t c = sapscan_char(r, encoding);
        bool more = end - r >= 2 * unit;
        uint32_t next = more ? sapscan_char(r + unit, encoding) : 0;
        if (Has(ctx, kInComment)) {
            if (c == '*') {
                if (!more) {
                    ctx->mask |= SAP_BIT(kHeldStar);
                    r += unit;
                    continue;
                }
                if (next == '/') {
                    ctx->mask &= ~SAP_BIT(kInComment);
                    r += 2 * unit;
                    continue;
                }
            }
            r += unit; /* dropped */
            continue;
        }
        if (Has(ctx, kInDouble) || Has(ctx, kInSingle)) {
            uint32_t close = Has(ctx, kInDouble) ? '"' : '\'';
            if (c == close)
                ctx->mask &= ~SAP_BIT(Has(ctx, kInDouble) ? kInDouble : kInSingle);
        } else if (c == '"') {
            ctx->mask |= SAP_BIT(kInDouble);
        } else if (c == '\'') {
            ctx->mask |= SAP_BIT(kInSingle);
        } else if (c == '/') {
            // A slash at the end of a non-final piece is not written; pre_scan_css puts it back,
            // or turns it into a comment opening, once the next character is known. In the final
            // piece it stays as text.
            if (!more && !final) {
                ctx->mask |= SAP_BIT(kHeldSlash);
                r += unit;
                continue;
            }
            if (more && next == '*') {
                ctx->mask |= SAP_BIT(kInComment);
                r += 2 * unit;
                continue;
            }
        }
        if (w != r)
            memmove(w, r, static_cast<size_t>(unit));
        w += unit;
        r += unit;
    }
    /* an odd trailing byte of a 16-bit text stays for the scanner to ignore */
    while (r < end)
        *w++ = *r++;
    return w;
}

}  // namespace

extern "C" {

int pre_scan_css(scan_ctx *ctx, const void *in, int length, int *produced, int encoding,
                 uint32_t flags)
{
    int unit = sapscan_unit(encoding);
    bool final = (flags & 1) != 0;
    // A held slash may have to be written in front of the new text, which takes one unit more than
    // the decoded text, so the buffer grows by one unit before decoding.
    if (Has(ctx, kHeldSlash) && ctx->buf_end - ctx->wpos < 2 * unit)
        scan_increase_buf(ctx, static_cast<uint32_t>(unit)); /* else the slash is dropped */
    unsigned char *start = ctx->wpos;
    int decoded = 0;
    // The decoder appends at ctx->wpos, so start to end is this piece's decoded text; used is the
    // input it took.
    int used = pre_scan_html_decode(ctx, in, length, &decoded, encoding, flags & 3);
    unsigned char *end = ctx->wpos;

    // A held slash is settled once new text arrives or the piece is final: if a star follows, both
    // open a comment and are dropped; otherwise the slash is put back in front of the text.
    if (Has(ctx, kHeldSlash) && (end > start || final)) {
        ctx->mask &= ~SAP_BIT(kHeldSlash);
        if (end - start >= unit && sapscan_char(start, encoding) == '*') {
            ctx->mask |= SAP_BIT(kInComment);
            memmove(start, start + unit, static_cast<size_t>(end - start - unit));
            end -= unit;
        } else if (ctx->buf_end - end >= unit) {
            memmove(start + unit, start, static_cast<size_t>(end - start));
            PutChar(start, '/', encoding);
            end += unit;
            start += unit; /* the slash is plain text now */
        }
    } else if (Has(ctx, kHeldStar) && end > start) {
        ctx->mask &= ~SAP_BIT(kHeldStar);
        if (end - start >= unit && sapscan_char(start, encoding) == '/') {
            ctx->mask &= ~SAP_BIT(kInComment);
            memmove(start, start + unit, static_cast<size_t>(end - start - unit));
            end -= unit;
        }
    }
    // first is where this call's output began; produced counts from there, so a slash put back
    // adds a unit, and removed comments and markers take units off.
    unsigned char *first = ctx->wpos - decoded;
    end = StripComments(ctx, start, end, encoding, final);
    ctx->wpos = end;
    *produced = static_cast<int>(end - first);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:pre_scan_css(%d,%x) = in[%d/%d],out[%d]\n", ctx->kind,
                 ctx->depth, encoding, flags, used, length, *produced);
    return used;
}

int scan_css_buf_for_active_content(scan_ctx *ctx, const unsigned char *, const unsigned char *text,
                                    long length, const unsigned char **pos, int encoding)
{
    // In 16-bit text an odd last byte cannot hold a character and is left out of the scan.
    if (encoding != BT_MODE_8)
        length &= ~1L;
    const unsigned char *end = text + length;
    const unsigned char *p = *pos;
    int unit = sapscan_unit(encoding);
    const uint16_t *chars = bt_chars_css_chars;
    // ctx->state keeps the place in the CSS across calls: 0 plain CSS, 1 after a matched item
    // other than the expression keyword, 2 inside the URI. A return of -1 asks for another call
    // from *pos, 0 waits for more text from *pos, and a positive value is a found id.
    switch (ctx->state) {
    case 0: { /* scan_css_data */
        // Jumps to the next character of class 0x1 of the CSS table; if none is left, the whole
        // text is done.
        long at = bt_chars_find(chars, 0x1, p, static_cast<int>(end - p), encoding);
        if (p + at >= end) {
            *pos = end;
            return 0;
        }
        p += at;
        *pos = p;
        const bt_str *item = nullptr;
        int m = sapscan_match(&bt_gstrs_css_tags[encoding], p, end, Has(ctx, 57), &item);
        // A negative match means the text ends inside a possible keyword: *pos stays on its first
        // character so the next call matches it again with more text.
        if (m < 0)
            return 0;
        if (m > 0 && item->id == SAP_ID_CSS_EXPRESSION)
            return SAP_ID_CSS_EXPRESSION;
        if (m > 0) {
            *pos = p + item->size;
            ctx->state = 1;
            return -1;
        }
        *pos = p + unit;
        return -1;
    }
    case 1: { /* scan_css_url */
        // Skips class-0x2 characters; an opening quote is then noted in mask bit 0 (double) or bit
        // 1 (single) so that state 2 knows its closing character.
        p += bt_chars_skip(chars, 0x2, p, static_cast<int>(end - p), encoding);
        *pos = p;
        if (end - p < unit)
            return 0;
        uint32_t c = sapscan_char(p, encoding);
        if (c == '"' || c == '\'') {
            ctx->mask |= SAP_BIT(c == '"' ? 0 : 1);
            *pos = p + unit;
        }
        ctx->state = 2;
        // Starts a new child context for the URI scanner before the first piece of the URI is fed.
        sapscan_fresh_child(ctx);
        return -1;
    }
    case 2: { /* scan_css_url_content */
        // The stop class follows the quote: 0x8 in double quotes, 0x4 in single quotes, 0x2 or
        // 0x10 without quotes.
        uint16_t stops = Has(ctx, 0) ? 0x8 : Has(ctx, 1) ? 0x4 : (0x2 | 0x10);
        long at = bt_chars_find(chars, stops, p, static_cast<int>(end - p), encoding);
        bool found = p + at < end;
        long consumed = 0;
        int r = 0;
        // The text before the stop goes through pre_scan_url_decode to the URI scanner in the
        // child, final once the stop is found; with nothing before a stop not yet found, nothing
        // is fed.
        if (at > 0 || found)
            r = sapscan_feed_child(ctx, pre_scan_url_decode, scan_uri_buf_for_active_content, p, at,
                                   encoding, BT_MODE_8, 0, found || Has(ctx, 57), &consumed);
        else
            consumed = at;
        // A positive result is a finding of the URI scanner and is passed up unchanged.
        if (r > 0)
            return r;
        // When the stop is found or the child took all the text, *pos moves to the stop, which is
        // left for state 0 to read; if the child took only part, the rest is offered again on the
        // next call.
        if (found || consumed >= at) {
            *pos = p + at;
            if (!found)
                return 0;
            ctx->state = 0;
            ctx->mask &= ~(SAP_BIT(0) | SAP_BIT(1));
            return -1;
        }
        *pos = p + consumed;
        return 0;
    }
    default:
        *pos = end;
        return 0;
    }
}

}  // extern "C"
