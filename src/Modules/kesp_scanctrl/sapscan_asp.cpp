/* The server-script reading: PHP openers anywhere, and ASP-style blocks "<%" closed by
 * "%>" while read as script (remarks, slash comments, server comments and strings
 * followed), over the raw text from the first less-than sign of the file on. Findings:
 * 5 a closed server-script block, 6 a PHP opener. */
#define SCANCTRL_LOG_SRC "sapscan_asp"

#include <string.h>

#include "sapscan_html.h"
#include "sapscan_scan.h"
#include "scanctrl_log.h"

namespace {

/* Search masks of bt_chars_asp_chars. */
constexpr uint16_t kScript = 0x43;
constexpr uint16_t kSlComment = 0xc4;
constexpr uint16_t kSlashComment = 0x48;
constexpr uint16_t kServerComment = 0x50;
constexpr uint16_t kString = 0x60;

constexpr int kFoundBlock = SAP_ID_ASP;
constexpr int kFoundPhp = SAP_ID_PHP;

long FindClass(uint16_t mask, const unsigned char *p, const unsigned char *end, int encoding)
{
    return bt_chars_find(bt_chars_asp_chars, mask, p, static_cast<int>(end - p), encoding);
}

/* The ASCII character at p, or -1 (a 16-bit unit with a non-zero other byte). */
long Ascii(const unsigned char *p, int encoding)
{
    uint32_t c = sapscan_char(p, encoding);
    return encoding != 0 && c > 0xff ? -1 : static_cast<long>(c);
}

/* A server tag at p: 1 with *item, 0 none, -1 undecided. */
int MatchTags(scan_ctx *ctx, const unsigned char *p, const unsigned char *end, int encoding,
              const bt_str **item)
{
    return sapscan_match(&bt_gstrs_asp_tags[encoding], p, end, (ctx->mask & SCAN_MASK_EOF) != 0,
                         item);
}

/* "%>" at p (p holds a percent sign): 1 yes, 0 at the piece end, -1 no. */
int CloseAt(const unsigned char *p, const unsigned char *end, int unit, int encoding)
{
    // A percent sign in the last unit of the piece can't be decided yet. For example, with 2-byte
    // units and p == end - 2, p + 2 >= end, so the result is 0 and the caller decides whether to
    // wait or finish.
    if (p + unit >= end)
        return 0;
    return Ascii(p + unit, encoding) == '>' ? 1 : -1;
}

/* A less-than sign inside a comment or string: only "<?php" counts. */
int LtInComment(scan_ctx *ctx, const unsigned char *p, const unsigned char *end,
                const unsigned char **pos, int unit, int encoding)
{
    int matched = 0;
    // bt_str_match returning 0 with matched set means the whole "<?php" opener is here. Returning
    // 0 without matched means the piece ended partway through a possible match.
    int r = bt_str_match(&bt_str_asp_php[encoding], p, static_cast<int>(end - p), &matched);
    if (r == 0 && matched)
        return kFoundPhp;
    // A partial match before end of input leaves *pos on the '<' so it is read again with more
    // text. At end of input it counts as a mismatch, and only the '<' is skipped.
    if (r == 0 && (ctx->mask & SCAN_MASK_EOF) == 0) {
        *pos = p;
        return 0;
    }
    *pos = p + unit;
    return -1;
}

/* The characters each state stops at (bt_chars_asp_chars); 0 for none. */
uint16_t StopsOf(uint32_t state)
{
    switch (state) {
    case 0:
        return 0x40;
    case 1:
        return kScript;
    case 2:
        return kSlComment;
    case 3:
        return kSlashComment;
    case 4:
        return kServerComment;
    case 5:
        return kString;
    default:
        return 0;
    }
}

}  // namespace

/* Every state but the last searches for its class and takes all the text when none of
 * it is there. */
bool sapscan_asp_reads_quietly(const scan_ctx *ctx, const unsigned char *p, long length)
{
    // An unknown state gets no stop set, so the reading is never reported as quiet there.
    uint16_t stops = StopsOf(ctx->state);
    if (stops == 0)
        return false;
    // State 0 stops only at '<'. A piece holding no '<' at all is taken whole.
    if (ctx->state == 0) /* only "<" */
        return !(length > 0 && p[length - 1] == '<') &&
               memchr(p, '<', static_cast<size_t>(length)) == nullptr;
    // Bytes are looked up one at a time in the class table, whatever the encoding.
    for (long i = 0; i < length; i++) {
        if ((bt_chars_asp_chars[p[i]] & stops) != 0)
            return false;
    }
    return true;
}

extern "C" {

int scan_asp_buf_for_active_content(scan_ctx *ctx, const unsigned char *, const unsigned char *text,
                                    long length, const unsigned char **pos, int encoding)
{
    // The encoding must be 0, 1 or 2. Any other value, or a missing ctx or *pos, ends the call
    // with 0 and leaves *pos untouched.
    if (ctx == nullptr || pos == nullptr || *pos == nullptr || encoding < 0 || encoding > 2)
        return 0;
    const int unit = sapscan_unit(encoding);
    const unsigned char *end = text + length;
    // This pulls end back so whole units are left after *pos. For example, with a unit of 2 and 7
    // bytes left, end moves back 1 and 3 units remain. The odd byte is read with the next piece.
    end -= (end - *pos) % unit;
    const unsigned char *p = *pos;
    const bt_str *item = nullptr;
    switch (ctx->state) {
    case 0: {
        p += FindClass(0x40, p, end, encoding);
        if (p >= end) {
            *pos = end;
            return 0;
        }
        // A 1 from MatchTags gives a tag in item, 0 gives none, and -1 means undecided. When
        // undecided, *pos stays on the '<' until more text arrives.
        int m = MatchTags(ctx, p, end, encoding, &item);
        if (m < 0) {
            *pos = p;
            return 0;
        }
        // A PHP opener is reported at once, with *pos left where it was.
        if (m > 0 && item->id == kFoundPhp)
            return kFoundPhp;
        if (m > 0) {
            *pos = p + item->size;
            // A server-comment opener starts in state 4 and any other server tag starts the script
            // state. Both continue after the whole tag.
            ctx->state = item->id == SAP_ID_ASP_COMMENT ? 4 : 1;
            return -1;
        }
        *pos = p + unit;
        return -1;
    }
    case 1: {
        p += FindClass(kScript, p, end, encoding);
        if (p >= end) {
            *pos = end;
            return 0;
        }
        // Ascii yields -1 for a 16-bit unit above 0xff, so no branch below can take it.
        long c = Ascii(p, encoding);
        if (c == '<') {
            int m = MatchTags(ctx, p, end, encoding, &item);
            if (m < 0) {
                *pos = p;
                return 0;
            }
            if (m > 0 && item->id == kFoundPhp)
                return kFoundPhp;
            if (m > 0 && item->id == SAP_ID_ASP_COMMENT) {
                *pos = p + item->size;
                ctx->state = 4;
                return -1;
            }
            *pos = p + unit;
            return -1;
        }
        // "REM" goes to the line-remark state. A partial match waits at p before end of input and
        // otherwise skips one unit.
        if (c == 'R' || c == 'r') {
            int matched = 0;
            int r = bt_str_match(&bt_str_asp_rem[encoding], p, static_cast<int>(end - p), &matched);
            if (r == 0 && matched) {
                *pos = p + bt_str_asp_rem[encoding].size;
                ctx->state = 2;
                return -1;
            }
            if (r == 0 && (ctx->mask & SCAN_MASK_EOF) == 0) {
                *pos = p;
                return 0;
            }
            *pos = p + unit;
            return -1;
        }
        if (c == '%') {
            int r = CloseAt(p, end, unit, encoding);
            if (r > 0)
                return kFoundBlock;
            if (r == 0) {
                *pos = (ctx->mask & SCAN_MASK_EOF) != 0 ? end : p;
                return 0;
            }
            *pos = p + unit;
            return -1;
        }
        if (c == '\'') {
            *pos = p + unit;
            ctx->state = 2;
            return -1;
        }
        if (c == '/') {
            if (p + unit >= end) {
                *pos = (ctx->mask & SCAN_MASK_EOF) != 0 ? end : p;
                return 0;
            }
            long n = Ascii(p + unit, encoding);
            if (n == '/' || n == '*') {
                *pos = p + 2 * unit;
                ctx->state = n == '/' ? 2 : 3;
                return -1;
            }
            *pos = p + unit;
            return -1;
        }
        if (c == '"') {
            *pos = p + unit;
            ctx->state = 5;
            return -1;
        }
        /* a control character or one from 127 on: not script */
        *pos = p + unit;
        ctx->state = 0;
        return -1;
    }
    case 2:
    case 3:
    case 4:
    case 5: {
        // States 2 to 5 share one dispatch below. Only characters in the state's own mask can
        // reach a branch, so each state sees only its own enders.
        const uint16_t mask = ctx->state == 2   ? kSlComment
                              : ctx->state == 3 ? kSlashComment
                              : ctx->state == 4 ? kServerComment
                                                : kString;
        p += FindClass(mask, p, end, encoding);
        if (p >= end) {
            *pos = end;
            return 0;
        }
        long c = Ascii(p, encoding);
        // Inside comments and strings, only a PHP opener counts. Other server tags are not
        // recognised here.
        if (c == '<')
            return LtInComment(ctx, p, end, pos, unit, encoding);
        // "%>" closes the block even inside a comment or string, and is reported as a finding.
        if (c == '%') {
            int r = CloseAt(p, end, unit, encoding);
            if (r > 0)
                return kFoundBlock;
            if (r == 0) {
                *pos = (ctx->mask & SCAN_MASK_EOF) != 0 ? end : p;
                return 0;
            }
            *pos = p + unit;
            return -1;
        }
        // A newline or '"' returns to script, including from a remark or string whose mask lets it
        // through.
        if (c == '\n' || c == '"') {
            *pos = p + unit;
            ctx->state = 1;
            return -1;
        }
        if (c == '*') {
            if (p + unit >= end) {
                *pos = (ctx->mask & SCAN_MASK_EOF) != 0 ? end : p;
                return 0;
            }
            if (Ascii(p + unit, encoding) == '/') {
                *pos = p + 2 * unit;
                ctx->state = 1;
                return -1;
            }
            *pos = p + unit;
            return -1;
        }
        // The server-comment end string is matched here. A partial match waits before end of
        // input.
        if (c == '-') {
            int matched = 0;
            int r = bt_str_match(&bt_str_asp_comment_end[encoding], p, static_cast<int>(end - p),
                                 &matched);
            if (r == 0 && matched) {
                *pos = p + bt_str_asp_comment_end[encoding].size;
                ctx->state = 1;
                return -1;
            }
            if (r == 0 && (ctx->mask & SCAN_MASK_EOF) == 0) {
                *pos = p;
                return 0;
            }
            *pos = p + unit;
            return -1;
        }
        *pos = p + unit;
        return -1;
    }
    default:
        *pos = end;
        return 0;
    }
}

}  // extern "C"
