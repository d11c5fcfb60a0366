/* Attribute values of the markup scanner and the scanners they are handed to: the value
 * end by quote kind, the nested reading chosen by the attribute's marks (markup for an
 * iframe srcdoc, URI, meta content, style, XSL names and the meta charset), the URI
 * scanner (script schemes, data URIs read as markup) and the meta-content scanner
 * (refresh URL, charset). Each nested scanner runs in the markup context's child. */
#define SCANCTRL_LOG_SRC "sapscan_attr"

#include "sapscan_html.h"
#include "scanctrl_log.h"

namespace {

// Bits are given by number to SAP_BIT. Bit 57 is passed wherever a partial match must count as
// finished at the end of input.
inline bool Has(const scan_ctx *ctx, int bit)
{
    return (ctx->mask & SAP_BIT(bit)) != 0;
}

inline bool IsAlnum(uint32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/* State of a URI context that skips the rest of its value. */
const uint32_t kUriSkipValue = 8;

/* A keyword group at p: 1 match (*item), 0 none, -1 undecided. */
int GroupAt(const scan_ctx *ctx, const bt_gstrs *group, const unsigned char *p,
            const unsigned char *end, const bt_str **item)
{
    // Bit 57 tells sapscan_match that no text follows, so a partial keyword counts as settled
    // instead of undecided.
    return sapscan_match(group, p, end, Has(ctx, 57), item);
}

/* A single keyword at p: 1 match, 0 none, -1 undecided (undecided at the end of the
 * input is a mismatch). */
int KeywordAt(const scan_ctx *ctx, const bt_str *key, const unsigned char *p,
              const unsigned char *end)
{
    int matched = 0;
    // A non-zero result from bt_str_match is a mismatch. A zero result without matched is a prefix
    // cut off by the piece end.
    if (bt_str_match(key, p, static_cast<int>(end - p), &matched) != 0)
        return 0;
    if (matched)
        return 1;
    return Has(ctx, 57) ? 0 : -1;
}

long SkipClasses(const uint16_t *table, uint16_t classes, const unsigned char *p,
                 const unsigned char *end, int encoding)
{
    return bt_chars_skip(table, classes, p, static_cast<int>(end - p), encoding);
}

long FindClasses(const uint16_t *table, uint16_t classes, const unsigned char *p,
                 const unsigned char *end, int encoding)
{
    return bt_chars_find(table, classes, p, static_cast<int>(end - p), encoding);
}

/* Offset of the first unit c in [p, end), or end - p. */
long FindChar(uint32_t c, const unsigned char *p, const unsigned char *end, int encoding)
{
    int unit = sapscan_unit(encoding);
    // n rounds down to whole units. For example, 5 bytes in 2-byte units gives n = 4. A trailing
    // half unit is never compared, and the result is then 5.
    long n = (end - p) / unit * unit;
    for (long at = 0; at < n; at += unit) {
        if (sapscan_char(p + at, encoding) == c)
            return at;
    }
    return end - p;
}

/* Offset of the first character in [p, end) that ends base64 text (neither a symbol,
 * "=", "%" nor white space), or end - p. */
long Base64End(const unsigned char *p, const unsigned char *end, int encoding)
{
    int unit = sapscan_unit(encoding);
    long n = (end - p) / unit * unit;
    for (long at = 0; at < n; at += unit) {
        uint32_t c = sapscan_char(p + at, encoding);
        // '=', '%' and white space also count as base64, so padding, escapes and line breaks don't
        // end it. For example, "ab+/ cd!" ends at offset 7, the '!'.
        bool symbol = IsAlnum(c) || c == '+' || c == '/' || c == '=' || c == '%';
        bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        if (!symbol && !space)
            return at;
    }
    return end - p;
}

/* The XSL-name states 1 (xsl:element name), 2 (xsl:attribute name), 3 (meta charset). */
int XslName(scan_ctx *ctx, const unsigned char *end, const unsigned char **pos, int encoding)
{
    const unsigned char *p = *pos;
    int unit = sapscan_unit(encoding);
    // Every state below reads at least one unit, so less than one unit waits.
    if (end - p < unit)
        return 0;
    const bt_str *item = nullptr;
    switch (ctx->state) {
    case 1: {
        // The xsl:element name is tested against the script tag group. A match is returned as a
        // finding. A mismatch sets state 0, which reaches the default branch and takes the rest of
        // the value, so only the name's start is ever tested.
        int m = GroupAt(ctx, &bt_gstrs_html_xsl_script_tags[encoding], p, end, &item);
        if (m < 0)
            return 0;
        if (m > 0)
            return item->id;
        *pos = p + unit;
        ctx->state = 0;
        return -1;
    }
    case 2: {
        uint32_t c = sapscan_char(p, encoding);
        // A name starting with 'o' is tested against the event attribute group, and any other
        // against the plain attribute group.
        const bt_gstrs *group = c == 'o' || c == 'O' ? &bt_gstrs_html_event_tags[encoding]
                                                     : &bt_gstrs_html_attr_tags[encoding];
        int m = GroupAt(ctx, group, p, end, &item);
        if (m < 0)
            return 0;
        if (m == 0) {
            *pos = p + unit;
            ctx->state = 0;
            return -1;
        }
        const unsigned char *after = p + item->size;
        // When the name ends the piece, the scanner waits unless bit 57 marks end of input. In
        // that case the name counts as complete.
        if (end - after < unit) {
            if (!Has(ctx, 57))
                return 0;
        } else if (IsAlnum(sapscan_char(after, encoding))) {
            ctx->state = 0; /* a longer name */
            return -1;
        }
        switch (item->id) {
        case SAP_ID_NAME:
            ctx->state = 0;
            return -1;
        case SAP_ID_SRCDOC:
        case SAP_ID_URI_ATTR:
            // SRCDOC sets bit 9 and a URI attribute sets bit 10 on this child.
            // scan_attr_value_buf_for_active_content copies both to its own mask after the call.
            ctx->mask |= SAP_BIT(item->id == SAP_ID_SRCDOC ? 9 : 10);
            *pos = after;
            ctx->state = 0;
            return -1;
        default:
            return item->id;
        }
    }
    case 3: {
        int m = KeywordAt(ctx, &bt_str_meta_content_utf7[encoding], p, end);
        if (m < 0)
            return 0;
        if (m > 0) {
            // A UTF-7 meta charset is recorded as bit 19 on the parent. The value itself gives no
            // finding.
            if (ctx->parent != nullptr)
                ctx->parent->mask |= SAP_BIT(19);
            *pos = p + bt_str_meta_content_utf7[encoding].size;
        } else {
            *pos = p + unit;
        }
        ctx->state = 0;
        return -1;
    }
    default:
        *pos = end;
        return 0;
    }
}

/* A data URI's content, or a URI after a scheme match: see scan_uri_buf_for_active_content. */
int UriScheme(scan_ctx *ctx, const unsigned char *p, const unsigned char *end,
              const unsigned char **pos, int encoding)
{
    const bt_str *item = nullptr;
    int m = GroupAt(ctx, &bt_gstrs_uri_scheme_tags[encoding], p, end, &item);
    // An undecided scheme leaves *pos unmoved and waits. An unknown scheme skips the whole value.
    if (m < 0)
        return 0;
    if (m == 0) {
        *pos = end;
        ctx->state = kUriSkipValue;
        return -1;
    }
    switch (item->id) {
    // After "data:", the mime type is read in state 1, past the scheme.
    case SAP_ID_DATA_URI:
        *pos = p + item->size;
        ctx->state = 1;
        return -1;
    case SAP_ID_WEB_URI:
        // Web URIs are reported only when bit 47 is set. scan_attr_value_buf_for_active_content
        // sets it from its own bit 3 before feeding this scanner.
        if (Has(ctx, 47))
            return SAP_ID_WEB_URI;
        *pos = end;
        ctx->state = kUriSkipValue;
        return -1;
    default:
        return item->id;
    }
}

}  // namespace

extern "C" {

int scan_attr_value_xsl_buf_for_active_content(scan_ctx *ctx, const unsigned char *,
                                               const unsigned char *text, long length,
                                               const unsigned char **pos, int encoding)
{
    // For 16-bit encodings the length is rounded down to even. For example, 7 bytes becomes 6.
    if (encoding != BT_MODE_8)
        length &= ~1L;
    return XslName(ctx, text + length, pos, encoding);
}

int scan_attr_value_buf_for_active_content(scan_ctx *ctx, const unsigned char *,
                                           const unsigned char *text, long length,
                                           const unsigned char **pos, int encoding)
{
    if (encoding != BT_MODE_8)
        length &= ~1L;
    const unsigned char *end = text + length;
    const unsigned char *p = *pos;
    int unit = sapscan_unit(encoding);
    bool ie = Has(ctx, 35);
    uint16_t stops;
    // Bit 0 means an apostrophe-quoted value, bit 1 a double-quoted one and bit 21 a backquoted
    // one. Each ends only at its own quote. An unquoted value ends at '>' or white space.
    if (Has(ctx, 0) || Has(ctx, 1) || Has(ctx, 21)) {
        stops = Has(ctx, 0) ? HTML_APOS : Has(ctx, 1) ? HTML_QUOT : HTML_BACKQUOTE;
        // NUL ends a quoted value unless bit 41 is set. An unquoted value also stops at VT, and
        // does so even with bit 41 when IE mode (bit 35) is on.
        if (!Has(ctx, 41))
            stops |= HTML_NUL;
    } else {
        stops = HTML_GT | HTML_SPACE;
        if (ie || !Has(ctx, 41))
            stops |= HTML_NUL_VT;
    }
    // at is the offset of the first stop character, or end - p when there is none.
    long at = bt_chars_find(bt_chars_html_chars, stops, p, static_cast<int>(end - p), encoding);
    bool found = p + at < end;
    /* A NUL or VT asks for the IE-mode reading there; the value read so far still goes to
     * the nested reading first (as a piece that goes on), as it would without the fork. */
    bool fork_ie = false;
    if (found) {
        uint32_t c = sapscan_char(p + at, encoding);
        // A NUL or VT outside IE mode, without bit 41, is not an end. The value is fed as
        // unfinished and FORK_IE_MODE is returned below.
        if ((c == 0 || c == '\v') && !ie && !Has(ctx, 41)) {
            fork_ie = true;
            found = false;
        } else {
            if (Has(ctx, 46))
                sapscan_finish_stream(ctx, 10);
            ctx->quote_hit = 0;
        }
    }

    // The nested scanner may lower consumed when it leaves text for the next piece. Otherwise it
    // stays at at.
    long consumed = at;
    int r = 0;
    scan_ctx *child = ctx->child;
    // A value that ends here is fed even when empty, so the nested scanner is told it is complete.
    if (at > 0 || found) {
        // Only one nested reading runs. Bit 4 is checked first, then 5, 14, 15, the XSL names (8
        // with 6 or 7) and the meta charset (22).
        if (Has(ctx, 4)) {
            r = sapscan_feed_child(ctx, pre_scan_html_decode, scan_html_buf_for_active_content, p,
                                   at, encoding, encoding, 0, found, &consumed);
        } else if (Has(ctx, 5)) {
            if (child != nullptr) {
                if (Has(ctx, 3))
                    child->mask |= SAP_BIT(47);
                if (Has(ctx, 38))
                    child->mask |= SCAN_MASK_CAPTURE;
            }
            r = sapscan_feed_child(ctx, pre_scan_html_decode, scan_uri_buf_for_active_content, p,
                                   at, encoding, encoding, 2, found, &consumed);
        } else if (Has(ctx, 14)) {
            r = sapscan_feed_child(ctx, pre_scan_html_decode,
                                   scan_meta_content_buf_for_active_content, p, at, encoding,
                                   encoding, 2, found, &consumed);
        } else if (Has(ctx, 15)) {
            r = sapscan_feed_child(ctx, pre_scan_css, scan_css_buf_for_active_content, p, at,
                                   encoding, encoding, 2, found, &consumed);
        } else if (Has(ctx, 8) && (Has(ctx, 6) || Has(ctx, 7))) {
            bool element = Has(ctx, 6);
            // On the child's first piece, its state is seeded with 1 for an xsl:element name or 2
            // for an xsl:attribute name. Once the child is back in state 0, bit 8 is cleared and
            // later pieces skip this branch.
            if (child != nullptr && child->total == 0 && child->state == 0)
                child->state = element ? 1 : 2;
            r = sapscan_feed_child(ctx, pre_scan_html_decode,
                                   scan_attr_value_xsl_buf_for_active_content, p, at, encoding,
                                   encoding, 0, found, &consumed);
            if (child != nullptr) {
                // For an attribute name, the SRCDOC and URI marks found by the child are kept on
                // this context.
                if (!element)
                    ctx->mask |= child->mask & (SAP_BIT(9) | SAP_BIT(10));
                if (child->state == 0)
                    ctx->mask &= ~SAP_BIT(8);
            }
        } else if (Has(ctx, 22)) {
            // The meta charset is read in the child's state 3, and bit 22 is dropped once the
            // child has decided.
            if (child != nullptr && child->total == 0 && child->state == 0)
                child->state = 3;
            r = sapscan_feed_child(ctx, pre_scan_html_decode,
                                   scan_attr_value_xsl_buf_for_active_content, p, at, encoding,
                                   encoding, 0, found, &consumed);
            if (child != nullptr && child->state == 0)
                ctx->mask &= ~SAP_BIT(22);
        }
    }
    // A finding from the nested scanner takes priority over the fork and the value end.
    if (r > 0)
        return r;
    if (fork_ie) {
        *pos = p + (consumed < at ? consumed : at);
        return FORK_IE_MODE;
    }
    if (!found) {
        *pos = consumed < at ? p + consumed : end;
        return 0;
    }
    *pos = p + at;
    uint32_t c = sapscan_char(p + at, encoding);
    ctx->mask &= ~SAP_BIT(21);
    // An unquoted '>' ends the tag through sapscan_html_tag_end.
    if (c == '>' && !(Has(ctx, 0) || Has(ctx, 1)))
        return sapscan_html_tag_end(ctx, pos, encoding);
    *pos = p + at + unit;
    ctx->state = 2;
    ctx->mask &= ~SAP_ATTR_MARKS;
    scan_free_ctx(ctx->child);
    ctx->child = nullptr;
    return -1;
}

int scan_uri_buf_for_active_content(scan_ctx *ctx, const unsigned char *,
                                    const unsigned char *text, long length,
                                    const unsigned char **pos, int encoding)
{
    if (encoding != BT_MODE_8)
        length &= ~1L;
    const unsigned char *end = text + length;
    const unsigned char *p = *pos;
    int unit = sapscan_unit(encoding);
    const uint16_t *chars = bt_chars_uri_chars;
    // These are class bits of bt_chars_uri_chars, local to this scanner.
    const uint16_t kSpace = 0x4, kSeparator = 0x8, kControl = 0x10;
    const bt_str *item = nullptr;
    uint32_t c;
    switch (ctx->state) {
    case 0: /* scan_uri_keyword */
        // Leading white space and control characters before the scheme are skipped.
        p += SkipClasses(chars, kSpace | kControl, p, end, encoding);
        *pos = p;
        if (end - p < unit)
            return 0;
        return UriScheme(ctx, p, end, pos, encoding);
    case 1: /* scan_uri_data_mime_type */
        p += SkipClasses(chars, kSpace, p, end, encoding);
        *pos = p;
        if (end - p < unit)
            return 0;
        ctx->state = 2;
        return -1;
    case 2: { /* scan_uri_data_attr */
        // A ',' after the mime type starts the content. Any other separator starts a parameter in
        // state 3.
        long at = FindClasses(chars, kSeparator, p, end, encoding);
        if (p + at >= end) {
            *pos = end;
            return 0;
        }
        c = sapscan_char(p + at, encoding);
        *pos = p + at + unit;
        ctx->state = c == ',' ? 6 : 3;
        return -1;
    }
    case 3: /* scan_uri_data_attr_space */
        p += SkipClasses(chars, kSpace, p, end, encoding);
        *pos = p;
        if (end - p < unit)
            return 0;
        c = sapscan_char(p, encoding);
        if (c == ',' || c == ';') {
            *pos = p + unit;
            if (c == ',')
                ctx->state = 6;
            return -1;
        }
        // "base64" sets bit 0 and reads on to the next separator. "charset" goes on to look for
        // '='.
        if (c == 'b' || c == 'B' || c == 'c' || c == 'C') {
            bool base64 = c == 'b' || c == 'B';
            const bt_str *key = base64 ? &bt_str_uri_base64[encoding] : &bt_str_uri_charset[encoding];
            int m = KeywordAt(ctx, key, p, end);
            if (m < 0)
                return 0;
            if (m > 0) {
                *pos = p + key->size;
                if (base64)
                    ctx->mask |= SAP_BIT(0);
                ctx->state = base64 ? 2 : 4;
                return -1;
            }
        }
        *pos = p + unit;
        ctx->state = 2;
        return -1;
    case 4: /* scan_uri_data_attr_charset_space */
        p += SkipClasses(chars, kSpace, p, end, encoding);
        *pos = p;
        if (end - p < unit)
            return 0;
        c = sapscan_char(p, encoding);
        *pos = p + unit;
        // After "charset", ',' goes to the content, '=' to the value, and anything else back to
        // the parameter state.
        ctx->state = c == ',' ? 6 : c == '=' ? 5 : 3;
        return -1;
    case 5: { /* scan_uri_data_attr_charset_value */
        p += SkipClasses(chars, kSpace, p, end, encoding);
        *pos = p;
        if (end - p < unit)
            return 0;
        c = sapscan_char(p, encoding);
        if (c == ',' || c == ';') {
            *pos = p + unit;
            ctx->state = c == ',' ? 6 : 3;
            return -1;
        }
        int m = GroupAt(ctx, &bt_gstrs_uri_charset_tags[encoding], p, end, &item);
        if (m < 0)
            return 0;
        if (m > 0) {
            // UTF-16 sets bit 2 and UTF-16BE sets bit 3. State 7 turns them into the content's
            // encoding.
            if (item->id == SAP_ID_UTF16)
                ctx->mask |= SAP_BIT(2);
            else if (item->id == SAP_ID_UTF16BE)
                ctx->mask |= SAP_BIT(3);
            *pos = p + item->size;
        } else {
            *pos = p + unit;
        }
        ctx->state = 3;
        return -1;
    }
    case 6: /* scan_uri_data_content */
        p += SkipClasses(chars, kSpace, p, end, encoding);
        *pos = p;
        if (end - p < unit)
            return 0;
        ctx->state = 7;
        // Each data URI's content gets a fresh child markup context.
        sapscan_fresh_child(ctx);
        return -1;
    case 7: { /* the content, read as markup */
        // Bit 2 selects little-endian 16-bit content and bit 3 big-endian. When neither is set, -1
        // is passed.
        int content = Has(ctx, 2) ? BT_MODE_LE16 : Has(ctx, 3) ? BT_MODE_BE16 : -1;
        long n = end - p;
        /* Base64 ends at the first character that is not part of it: the content is
         * complete there, and nothing after it is read, however the pieces fall (the
         * decoder alone would start over with the next piece). */
        long stop = Has(ctx, 0) ? Base64End(p, end, encoding) : n;
        long consumed = 0;
        int r = sapscan_feed_child(ctx, Has(ctx, 0) ? pre_scan_base64_decode : pre_scan_url_decode,
                                   scan_html_buf_for_active_content, p, stop, encoding, content,
                                   0, Has(ctx, 57) || stop < n, &consumed);
        if (stop < n) {
            *pos = end;
            ctx->state = kUriSkipValue;
            return r > 0 ? r : -1;
        }
        *pos = p + (consumed < n ? consumed : n);
        return r;
    }
    default:
        *pos = end;
        return 0;
    }
}

int scan_meta_content_buf_for_active_content(scan_ctx *ctx, const unsigned char *,
                                             const unsigned char *text, long length,
                                             const unsigned char **pos, int encoding)
{
    if (encoding != BT_MODE_8)
        length &= ~1L;
    const unsigned char *end = text + length;
    const unsigned char *p = *pos;
    int unit = sapscan_unit(encoding);
    const uint16_t *chars = bt_chars_meta_content_chars;
    const uint16_t kSpace = 0x1, kSeparator = 0x2;
    const bt_str *item = nullptr;
    uint32_t c;
    /* A scheme at p ("d", "j"): data: hands the URI to the child, others are findings. */
    auto scheme = [&]() -> int {
        int m = GroupAt(ctx, &bt_gstrs_uri_scheme_tags[encoding], p, end, &item);
        if (m < 0)
            return 0;
        if (m == 0) {
            *pos = p + unit;
            ctx->state = 1;
            return -1;
        }
        if (item->id == SAP_ID_DATA_URI) {
            ctx->state = 4;
            sapscan_fresh_child(ctx);
            return -1;
        }
        return item->id;
    };
    switch (ctx->state) {
    case 0: /* scan_meta_content_keyword */
        p += SkipClasses(chars, kSpace, p, end, encoding);
        *pos = p;
        if (end - p < unit)
            return 0;
        c = sapscan_char(p, encoding);
        // A value may start directly with a scheme. "url" and "charset" keywords set bit 2 or 3
        // and then look for '='.
        if (c == 'd' || c == 'D' || c == 'j' || c == 'J')
            return scheme();
        if (c == 'u' || c == 'U' || c == 'c' || c == 'C') {
            bool url = c == 'u' || c == 'U';
            const bt_str *key = url ? &bt_str_meta_content_url[encoding]
                                    : &bt_str_meta_content_charset[encoding];
            int m = KeywordAt(ctx, key, p, end);
            if (m < 0)
                return 0;
            if (m > 0) {
                *pos = p + key->size;
                ctx->mask |= SAP_BIT(url ? 2 : 3);
                ctx->state = 2;
                return -1;
            }
        }
        *pos = p + unit;
        ctx->state = 1;
        return -1;
    case 1: { /* scan_meta_content */
        long at = FindClasses(chars, kSeparator, p, end, encoding);
        if (p + at >= end) {
            *pos = end;
            return 0;
        }
        *pos = p + at + unit;
        // A separator clears both keyword marks and starts the next keyword.
        ctx->mask &= ~(SAP_BIT(2) | SAP_BIT(3));
        ctx->state = 0;
        return -1;
    }
    case 2: /* scan_meta_content_keyword_space */
        p += SkipClasses(chars, kSpace, p, end, encoding);
        *pos = p;
        if (end - p < unit)
            return 0;
        c = sapscan_char(p, encoding);
        *pos = p + unit;
        ctx->state = c == '=' ? 3 : 1;
        return -1;
    case 3: /* scan_meta_content_equal_space */
        p += SkipClasses(chars, kSpace, p, end, encoding);
        *pos = p;
        if (end - p < unit)
            return 0;
        c = sapscan_char(p, encoding);
        // An opening quote sets bit 0 or 1. State 4 then reads the URI up to the matching quote.
        if (c == '\'' || c == '"') {
            ctx->mask |= SAP_BIT(c == '\'' ? 0 : 1);
            *pos = p + unit;
            return -1;
        }
        if (c == 'd' || c == 'D' || c == 'j' || c == 'J') {
            // A scheme counts only after "url=". After "charset=", a 'd' or 'j' is skipped.
            if (Has(ctx, 2))
                return scheme();
            *pos = p + unit;
            ctx->state = 1;
            return -1;
        }
        // After "charset=", only UTF-7 is looked for. It is recorded as bit 19 on the parent.
        if ((c == 'u' || c == 'U') && Has(ctx, 3)) {
            int m = KeywordAt(ctx, &bt_str_meta_content_utf7[encoding], p, end);
            if (m < 0)
                return 0;
            if (m > 0) {
                if (ctx->parent != nullptr)
                    ctx->parent->mask |= SAP_BIT(19);
                *pos = p + bt_str_meta_content_utf7[encoding].size;
            } else {
                *pos = p + unit;
            }
            ctx->state = 1;
            return -1;
        }
        if (c != 'u' && c != 'U')
            ctx->mask &= ~(SAP_BIT(2) | SAP_BIT(3));
        *pos = p + unit;
        ctx->state = 1;
        return -1;
    case 4: { /* scan_meta_content_uri */
        // An unquoted URI takes the whole piece. A quoted one stops at its closing quote.
        long at = end - p;
        if (Has(ctx, 0) || Has(ctx, 1))
            at = FindChar(Has(ctx, 0) ? '\'' : '"', p, end, encoding);
        bool closed = p + at < end;
        long consumed = 0;
        int r = sapscan_feed_child(ctx, pre_scan_copy, scan_uri_buf_for_active_content, p, at,
                                   encoding, encoding, 0, closed || Has(ctx, 57), &consumed);
        if (r > 0)
            return r;
        if (!closed) {
            *pos = p + (consumed < at ? consumed : at);
            return r;
        }
        *pos = p + at;
        // After the quote, state 1 skips to the next separator.
        ctx->state = 1;
        return -1;
    }
    default:
        *pos = end;
        return 0;
    }
}

}  // extern "C"
