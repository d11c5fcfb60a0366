/* The markup scanner of the active-content inspection: a state machine over the
 * characters of HTML, XHTML, XML and XSL text that finds script elements, applets,
 * objects, embeds, event-handler attributes and (through the nested scanners of its
 * `child`) script URIs and CSS expressions, and asks for alternative readings where
 * browsers disagree (fork requests). States: 0 text, 1 tag name, 2 element, 3 attribute
 * name, 4 space before "=", 5 space after "=", 6 attribute value, 7 comment, 8 short
 * comment, 9 raw text, 10 rest of a downlevel-revealed conditional comment. */
#define SCANCTRL_LOG_SRC "sapscan_html"

#include <stdlib.h>
#include <string.h>

#include "sapscan_html.h"
#include "scanctrl_log.h"

namespace {

inline bool Has(const scan_ctx *ctx, int bit)
{
    return (ctx->mask & SAP_BIT(bit)) != 0;
}

inline bool IeMode(const scan_ctx *ctx)
{
    // IE mode is bit 35 of the mask.
    return Has(ctx, 35);
}

/* The root, or a depth-1 IE-mode stream: where the first-level forks are asked for. */
inline bool TopReading(const scan_ctx *ctx)
{
    return ctx->depth == 0 || (ctx->depth == 1 && IeMode(ctx));
}

// ASCII letters only; a tag name must start with one.
inline bool IsLetter(uint32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool IsNulVt(uint32_t c)
{
    return c == 0 || c == '\v';
}

inline bool IsSpace(uint32_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

/* Offset of the first character of the classes in [p, end) (end - p when none). */
long Find(const unsigned char *p, const unsigned char *end, uint16_t classes, int encoding)
{
    return bt_chars_find(bt_chars_html_chars, classes, p, static_cast<int>(end - p), encoding);
}

long Skip(const unsigned char *p, const unsigned char *end, uint16_t classes, int encoding)
{
    return bt_chars_skip(bt_chars_html_chars, classes, p, static_cast<int>(end - p), encoding);
}

/* The character at p, or -1 when no whole character is left. */
long CharAt(const unsigned char *p, const unsigned char *end, int encoding)
{
    // Example: in 16-bit text with one byte left the result is -1, which most callers treat as
    // waiting for more text unless the end-of-text bit 57 is set.
    if (end - p < sapscan_unit(encoding))
        return -1;
    return static_cast<long>(sapscan_char(p, encoding));
}

/* A keyword counts when the character after it is white space, "/" or ">" (in IE mode
 * also VT or NUL). */
enum Delim { kDelimOk, kDelimEnd, kDelimNulVt, kDelimOther };

// kDelimEnd makes HtmlData wait for more text; outside IE mode NUL or VT yields kDelimNulVt, which
// leads to the IE-mode fork.
Delim DelimiterAfter(const scan_ctx *ctx, const unsigned char *p, const unsigned char *end,
                     int encoding)
{
    long c = CharAt(p, end, encoding);
    if (c < 0)
        return kDelimEnd;
    if (IsSpace(static_cast<uint32_t>(c)) || c == '/' || c == '>')
        return kDelimOk;
    if (IsNulVt(static_cast<uint32_t>(c)))
        return IeMode(ctx) ? kDelimOk : kDelimNulVt;
    return kDelimOther;
}

/* The stylesheet reference of the context's capture as NUL-terminated UTF-8. */
char *CaptureUtf8(const scan_ctx *ctx, int encoding)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ctx->capture);
    int length = static_cast<int>(ctx->capture_len);
    // Room for two output bytes per input byte plus the NUL; when bt_put_value finds no room the
    // whole result is dropped, while a decoding stop keeps what was produced.
    char *out = static_cast<char *>(malloc(static_cast<size_t>(length) * 2 + 1));
    if (out == nullptr)
        return nullptr;
    int produced = 0;
    int at = 0;
    while (at < length) {
        uint32_t c = 0;
        int n = bt_get_value(p + at, length - at, &c, encoding);
        if (n <= 0)
            break;
        int w = bt_put_value(out + produced, length * 2 - produced, c, BT_MODE_8);
        if (w <= 0) {
            free(out);
            return nullptr;
        }
        produced += w;
        at += n;
    }
    out[produced] = '\0';
    return out;
}

/* The XSLT step: the document transformed by the captured stylesheet, its output read as
 * markup in a fresh child. 1 when the output held active content. */
int XsltStep(scan_ctx *ctx, int encoding)
{
    // The root context's name is the document given to xslt_transform and, when the captured
    // reference is "#", also the stylesheet.
    const char *name = ctx->root->name;
    if (name == nullptr || ctx->capture == nullptr)
        return 0;
    char *ref = CaptureUtf8(ctx, encoding);
    if (ref == nullptr)
        return 0;
    const char *sheet = strcmp(ref, "#") == 0 ? name : ref;
    // The child made here receives the transform's output through scan_html_xslt_result as 8-bit
    // text.
    sapscan_fresh_child(ctx);
    int found = 0;
    if (ctx->child != nullptr) {
        scan_xslt_output out = {ctx->child, BT_MODE_8};
        int rc = xslt_transform(name, sheet, &out, scan_html_xslt_result,
                                scan_html_xslt_result_final);
        // A finding needs a zero return and the child's XSLT-found mark; marks 9 to 11 are then
        // cleared so the step is not repeated.
        if (rc == 0 && (ctx->child->mask & SCAN_MASK_XSLT_FOUND) != 0) {
            ctx->mask &= ~(SAP_BIT(9) | SAP_BIT(10) | SAP_BIT(11));
            found = 1;
        }
    }
    free(ref);
    return found;
}

/* State 0: text up to the next "<", forwarded to the child while an xsl:attribute's text
 * is read as markup or as a URI; at "<" the tag keywords. */
int HtmlData(scan_ctx *ctx, const unsigned char *end,
             const unsigned char **pos, int encoding)
{
    const unsigned char *p = *pos;
    int unit = sapscan_unit(encoding);
    bool final = Has(ctx, 57);
    // The UTF-7 fork is asked for before any character is read, in the top reading only, while bit
    // 19 is set and bits 36 and 43 are not.
    if (Has(ctx, 19) && !Has(ctx, 36) && !Has(ctx, 43) && TopReading(ctx))
        return FORK_UTF7;
    long at = Find(p, end, HTML_LT, encoding);
    bool found = p + at < end;
    // After an xsl:attribute start tag (bit 11) its text goes to the child as markup with bit 9,
    // as a URI (flags 2) with bit 10; text with no "<" yet is fed with the final flag off.
    bool markup = Has(ctx, 9) && Has(ctx, 11);
    bool uri = Has(ctx, 10) && Has(ctx, 11);
    if ((markup || uri) && (at > 0 || found)) {
        long consumed = 0;
        int r = markup ? sapscan_feed_child(ctx, pre_scan_html_decode, scan_html_buf_for_active_content,
                                            p, at, encoding, encoding, 0, found, &consumed)
                       : sapscan_feed_child(ctx, pre_scan_html_decode, scan_uri_buf_for_active_content,
                                            p, at, encoding, encoding, 2, found, &consumed);
        // A finding in the child ends this call; with no "<" yet the reading resumes where the
        // child stopped, so the rest is offered again.
        if (r > 0)
            return r;
        if (!found) {
            *pos = p + (consumed < at ? consumed : at);
            return 0;
        }
    }
    if (!found) {
        *pos = end;
        return 0;
    }
    p += at;
    *pos = p;
    // Every "<" ends the nested reading of the text before it.
    scan_free_ctx(ctx->child);
    ctx->child = nullptr;
    // The root asks for the server-script fork at its first "<" until bit 40 is set; *pos stays on
    // the "<".
    if (ctx->depth == 0 && !Has(ctx, 40))
        return FORK_SERVER_SCRIPT;

    const bt_str *item = nullptr;
    int m = sapscan_match(&bt_gstrs_html_script_tags[encoding], p, end, final, &item);
    // Returning with *pos on "<" makes the keyword match run again once more text is there.
    if (m < 0)
        return 0; /* undecided */
    int id = m > 0 ? item->id : 0;
    // Comment and conditional-comment openers stand alone; every other keyword needs a delimiter
    // after it, so "<scripts" falls to the ordinary-tag path below.
    if (id != 0 && (id < SAP_ID_COMMENT || id > SAP_ID_COND_END)) {
        Delim d = DelimiterAfter(ctx, p + item->size, end, encoding);
        if (d == kDelimEnd)
            return 0;
        if (d == kDelimNulVt) {
            if (!Has(ctx, 41))
                return FORK_IE_MODE;
            id = 0;
        } else if (d == kDelimOther) {
            id = 0;
        }
    }
    // Pending XSLT marks (9 to 11) are settled at the next tag, except at the end tag of the
    // xsl:attribute whose text they cover.
    if (id != SAP_ID_XSL_ATTRIBUTE_END && (ctx->mask & (SAP_BIT(9) | SAP_BIT(10) | SAP_BIT(11)))) {
        int x = XsltStep(ctx, encoding);
        ctx->mask &= ~(SAP_BIT(9) | SAP_BIT(10) | SAP_BIT(11));
        if (x > 0)
            return x;
    }
    const unsigned char *past = id != 0 ? p + item->size : p;
    // Inside a remembered container a script start tag is read as raw text and applet, object and
    // embed as ordinary tag names, so none of them is reported there.
    if (id == SAP_ID_SCRIPT && ctx->container_id != 0)
        id = SAP_ID_TITLE; /* raw text of the container */
    if ((id == SAP_ID_APPLET || id == SAP_ID_OBJECT || id == SAP_ID_EMBED) && ctx->container_id != 0)
        id = SAP_ID_XSL_ATTRIBUTE_END;
    switch (id) {
    case SAP_ID_SCRIPT:
        ctx->tag_id = SAP_ID_SCRIPT;
        return SAP_ID_SCRIPT;
    case SAP_ID_APPLET:
    case SAP_ID_OBJECT:
    case SAP_ID_EMBED:
        return id;
    case SAP_ID_TITLE:
    case SAP_ID_STYLE:
    case SAP_ID_TEXTAREA:
        *pos = past;
        // Bit 12 makes sapscan_html_tag_end switch to raw text at ">"; bit 16 adds a fresh child
        // for the CSS scanner.
        ctx->mask |= SAP_BIT(12) | (id == SAP_ID_STYLE ? SAP_BIT(16) : 0);
        /* a script in a container keeps its own end tag */
        ctx->tag_id = item->id == SAP_ID_SCRIPT ? static_cast<uint32_t>(SAP_ID_SCRIPT)
                                                : static_cast<uint32_t>(id);
        ctx->state = 2;
        return -1;
    case SAP_ID_XML_STYLESHEET:
        *pos = past;
        // Bit 3 marks an xml-stylesheet; a URI attribute in it sets bit 38 in Elem while nothing
        // is captured.
        ctx->mask |= SAP_BIT(3);
        ctx->state = 2;
        return -1;
    case SAP_ID_COMMENT:
        // Kind 6 streams read "<!--" as a short comment one unit past "<"; elsewhere the top
        // reading asks for the comment fork until bit 42 is set, then reads a normal comment in
        // state 7.
        if (ctx->kind == 6) {
            *pos = p + unit;
            ctx->state = 8;
            return -1;
        }
        if (!Has(ctx, 42) && TopReading(ctx))
            return FORK_OPEN_ML_COMMENT;
        *pos = past;
        ctx->state = 7;
        return -1;
    case SAP_ID_COND_HIDDEN:
        // In IE mode the fork is returned with *pos and state already past the opener; outside it
        // the IE-mode fork comes first, and once bit 41 is set the opener reads as a plain
        // comment.
        if (IeMode(ctx)) {
            *pos = past;
            ctx->state = 7;
            return FORK_COND_HIDDEN;
        }
        if (!Has(ctx, 41))
            return FORK_IE_MODE;
        *pos = past;
        ctx->state = 7;
        return -1;
    case SAP_ID_COND_REVEAL:
        // In IE mode the revealed part is read as markup (state 1); otherwise, after the IE-mode
        // fork, up to the next ">" as a short comment.
        if (IeMode(ctx)) {
            *pos = past;
            ctx->state = 1;
            return FORK_COND_REVEAL;
        }
        if (!Has(ctx, 41))
            return FORK_IE_MODE;
        *pos = past;
        ctx->state = 8;
        return -1;
    case SAP_ID_COND_END: {
        *pos = past;
        ctx->state = 0;
        const uint64_t quotes = SAP_BIT(0) | SAP_BIT(1) | SAP_BIT(2) | SAP_BIT(3);
        // An IE-mode stream with bits 0 to 3 all set stops at the conditional end.
        if (IeMode(ctx) && (ctx->mask & quotes) == quotes) {
            ctx->mask &= ~quotes;
            ctx->mask |= SCAN_MASK_STALLED; /* this stream is finished */
        }
        return -1;
    }
    case SAP_ID_IFRAME:
    case SAP_ID_NOFRAMES:
    case SAP_ID_NOSCRIPT:
        *pos = past;
        // With bit 37 only the outermost container is remembered; without it the content is raw
        // text, and an iframe also sets bit 2, which lets a srcdoc attribute set bit 4.
        if (Has(ctx, 37)) {
            if (ctx->container_id == 0)
                ctx->container_id = id;
        } else {
            ctx->mask |= SAP_BIT(12) | (id == SAP_ID_IFRAME ? SAP_BIT(2) : 0);
            ctx->tag_id = static_cast<uint32_t>(id);
        }
        ctx->state = 2;
        return -1;
    case SAP_ID_XSL_ELEMENT:
    case SAP_ID_XSL_ATTRIBUTE:
    case SAP_ID_META:
        *pos = past;
        // Elem tests these marks: bit 6 or 7 for the name attribute, bit 13 for charset.
        ctx->mask |= SAP_BIT(id == SAP_ID_XSL_ELEMENT ? 6 : id == SAP_ID_XSL_ATTRIBUTE ? 7 : 13);
        ctx->state = 2;
        return -1;
    case SAP_ID_IFRAME_END:
    case SAP_ID_NOFRAMES_END:
    case SAP_ID_NOSCRIPT_END: {
        int opener = id == SAP_ID_IFRAME_END    ? SAP_ID_IFRAME
                     : id == SAP_ID_NOFRAMES_END ? SAP_ID_NOFRAMES
                                                 : SAP_ID_NOSCRIPT;
        // An end tag clears container_id only when it closes the remembered container:
        // "</noscript>" inside a remembered iframe leaves it.
        if (ctx->container_id == opener)
            ctx->container_id = 0;
        *pos = past;
        ctx->state = 2;
        return -1;
    }
    case SAP_ID_XSL_ATTRIBUTE_END:
    case SAP_ID_XSL_VALUE_OF:
    case SAP_ID_XSL_TEXT:
        *pos = past;
        // These go on as ordinary tag names from the keyword's end.
        ctx->state = 1;
        return -1;
    default:
        break;
    }

    /* No keyword: "<" as an ordinary tag opener. */
    long c = CharAt(p + unit, end, encoding);
    // "<" at the end of the text waits for more, or at end of text consumes the rest.
    if (c < 0) {
        if (!final)
            return 0;
        *pos = end;
        return -1;
    }
    const unsigned char *after = p + unit;
    // In IE mode "<" before a letter, "/", "!" or "?" starts a tag name; any other character
    // leaves "<" as text.
    if (IeMode(ctx)) {
        *pos = after;
        if (IsLetter(static_cast<uint32_t>(c)) || c == '/' || c == '!' || c == '?')
            ctx->state = 1;
        return -1;
    }
    if (c == 0) {
        if (!Has(ctx, 41))
            return FORK_IE_MODE;
        *pos = after;
        return -1;
    }
    // "</" needs the character after the slash: "</a" starts an end tag, "</3" falls to the fork
    // below.
    if (c == '/') {
        long next = CharAt(after + unit, end, encoding);
        if (next < 0 && !final)
            return 0;
        if (next >= 0 && IsLetter(static_cast<uint32_t>(next))) {
            *pos = after;
            ctx->state = 1;
            return -1;
        }
    }
    if (IsLetter(static_cast<uint32_t>(c))) {
        *pos = after;
        ctx->state = 1;
        return -1;
    }
    // "<!x", "<?x" and "</3" are read, after the IE-mode fork, as a short comment up to ">".
    if (c == '/' || c == '!' || c == '?') {
        if (!Has(ctx, 41))
            return FORK_IE_MODE;
        *pos = after;
        ctx->state = 8;
        return -1;
    }
    *pos = after;
    return -1;
}

/* NUL or VT inside markup of a normal stream: stepped over once an IE-mode reading runs,
 * else that reading is asked for. */
int NulVtInMarkup(scan_ctx *ctx, const unsigned char *p, const unsigned char **pos, int encoding)
{
    if (!Has(ctx, 41))
        return FORK_IE_MODE;
    *pos = p + sapscan_unit(encoding);
    return -1;
}

int TagName(scan_ctx *ctx, const unsigned char *end, const unsigned char **pos, int encoding)
{
    const unsigned char *p = *pos;
    // A name reaching the buffer end is consumed and the state kept.
    long at = Find(p, end, HTML_GT | HTML_SPACE | HTML_SLASH | HTML_NUL_VT, encoding);
    if (p + at >= end) {
        *pos = end;
        return 0;
    }
    p += at;
    *pos = p;
    uint32_t c = sapscan_char(p, encoding);
    if (c == '>')
        return sapscan_html_tag_end(ctx, pos, encoding);
    if (IsNulVt(c) && !IeMode(ctx))
        return NulVtInMarkup(ctx, p, pos, encoding);
    *pos = p + sapscan_unit(encoding);
    ctx->state = 2;
    return -1;
}

/* A name of the group at p followed by a delimiter: 1 accepted (*item), 0 not, -1
 * undecided (more text needed). */
int MatchName(const scan_ctx *ctx, const bt_gstrs *group, const unsigned char *p,
              const unsigned char *end, int encoding, const bt_str **item, bool with_equal)
{
    // -1 also when the name matched but the character after it lies beyond the text; "onclickx"
    // gives 0, "onclick=" gives 1 when with_equal is set.
    int m = sapscan_match(group, p, end, Has(ctx, 57), item);
    if (m <= 0)
        return m;
    long c = CharAt(p + (*item)->size, end, encoding);
    if (c < 0)
        return -1;
    uint32_t u = static_cast<uint32_t>(c);
    if (IsSpace(u) || u == '/' || u == '>' || IsNulVt(u) || (with_equal && u == '='))
        return 1;
    return 0;
}

int Elem(scan_ctx *ctx, const unsigned char *end, const unsigned char **pos, int encoding)
{
    const unsigned char *p = *pos;
    int unit = sapscan_unit(encoding);
    // Spaces and slashes between attributes are skipped, NUL and VT too in IE mode.
    uint16_t skip = HTML_SPACE | HTML_SLASH | (IeMode(ctx) ? HTML_NUL_VT : 0);
    p += Skip(p, end, skip, encoding);
    *pos = p;
    if (p >= end || end - p < unit) {
        *pos = end - p < unit ? p : end;
        return 0;
    }
    uint32_t c = sapscan_char(p, encoding);
    // "=" with no name before it: IE mode reads a value next; otherwise, after the IE-mode fork,
    // what follows reads as an attribute name.
    if (c == '=') {
        if (IeMode(ctx)) {
            *pos = p + unit;
            ctx->state = 5;
            return -1;
        }
        if (!Has(ctx, 41))
            return FORK_IE_MODE;
        *pos = p + unit;
        ctx->state = 3;
        return -1;
    }
    if (c == '>')
        return sapscan_html_tag_end(ctx, pos, encoding);
    const bt_str *item = nullptr;
    if (c == 'o' || c == 'O') {
        int m = MatchName(ctx, &bt_gstrs_html_event_tags[encoding], p, end, encoding, &item, true);
        // An undecided match waits for more text unless the end-of-text bit is set and a candidate
        // was found.
        if (m < 0 && !(item != nullptr && Has(ctx, 57)))
            return 0;
        ctx->state = 3;
        // A matched event-handler name is the finding: *pos lies past the name and state 3 goes
        // on.
        if (m > 0) {
            *pos = p + item->size;
            return SAP_ID_EVENT;
        }
        *pos = p + unit;
        return -1;
    }
    if (IsNulVt(c) && !IeMode(ctx) && !Has(ctx, 41))
        return FORK_IE_MODE;
    int m = MatchName(ctx, &bt_gstrs_html_attr_tags[encoding], p, end, encoding, &item, true);
    if (m < 0 && !(item != nullptr && Has(ctx, 57)))
        return 0;
    ctx->state = 3;
    if (m <= 0) {
        *pos = p + unit;
        return -1;
    }
    *pos = p + item->size;
    // These marks make AttrEqualSpace give the value a fresh child: srcdoc in an iframe (4), any
    // URI attribute (5, plus 38 in an xml-stylesheet with nothing captured), name in xsl:element
    // or xsl:attribute (8), content (14), charset in meta (22), style (15).
    switch (item->id) {
    case SAP_ID_SRCDOC:
        if (Has(ctx, 2))
            ctx->mask |= SAP_BIT(4);
        break;
    case SAP_ID_URI_ATTR:
        ctx->mask |= SAP_BIT(5);
        if (Has(ctx, 3) && ctx->capture == nullptr)
            ctx->mask |= SAP_BIT(38);
        break;
    case SAP_ID_NAME:
        if (Has(ctx, 6) || Has(ctx, 7))
            ctx->mask |= SAP_BIT(8);
        break;
    case SAP_ID_CONTENT:
        ctx->mask |= SAP_BIT(14);
        break;
    case SAP_ID_CHARSET:
        if (Has(ctx, 13))
            ctx->mask |= SAP_BIT(22);
        break;
    case SAP_ID_STYLE_ATTR:
        ctx->mask |= SAP_BIT(15);
        break;
    default:
        break;
    }
    return -1;
}

/* "/" inside a tag after an attribute: a new attribute begins. */
int NextAttribute(scan_ctx *ctx)
{
    ctx->state = 2;
    // Clearing the attribute marks and the child keeps one attribute's marks from reaching the
    // next.
    ctx->mask &= ~SAP_ATTR_MARKS;
    scan_free_ctx(ctx->child);
    ctx->child = nullptr;
    return -1;
}

int AttrName(scan_ctx *ctx, const unsigned char *end, const unsigned char **pos, int encoding)
{
    const unsigned char *p = *pos;
    int unit = sapscan_unit(encoding);
    // A name reaching the buffer end is consumed whole.
    long at = Find(p, end, HTML_GT | HTML_SPACE | HTML_EQUAL | HTML_SLASH | HTML_NUL_VT, encoding);
    if (p + at >= end) {
        *pos = end;
        return 0;
    }
    p += at;
    *pos = p;
    uint32_t c = sapscan_char(p, encoding);
    if (c == '=') {
        *pos = p + unit;
        ctx->state = 5;
        return -1;
    }
    if (c == '>')
        return sapscan_html_tag_end(ctx, pos, encoding);
    if (c == '/') {
        *pos = p + unit;
        return NextAttribute(ctx);
    }
    if (IsNulVt(c) && !IeMode(ctx))
        return NulVtInMarkup(ctx, p, pos, encoding);
    *pos = p + unit;
    // White space after the name: state 4 looks for "=".
    ctx->state = 4;
    return -1;
}

int AttrSpaceEqual(scan_ctx *ctx, const unsigned char *end, const unsigned char **pos,
                   int encoding)
{
    const unsigned char *p = *pos;
    int unit = sapscan_unit(encoding);
    p += Skip(p, end, HTML_SPACE | (IeMode(ctx) ? HTML_NUL_VT : 0), encoding);
    *pos = p;
    if (end - p < unit)
        return 0;
    uint32_t c = sapscan_char(p, encoding);
    if (c == '=') {
        *pos = p + unit;
        ctx->state = 5;
        return -1;
    }
    if (c == '>')
        return sapscan_html_tag_end(ctx, pos, encoding);
    if (c == '/') {
        *pos = p + unit;
        return NextAttribute(ctx);
    }
    if (IsNulVt(c) && !IeMode(ctx) && !Has(ctx, 41))
        return FORK_IE_MODE;
    // Any other character begins the next attribute; *pos does not move, so state 2 reads it
    // again.
    return NextAttribute(ctx);
}

int AttrEqualSpace(scan_ctx *ctx, const unsigned char *end, const unsigned char **pos,
                   int encoding)
{
    const unsigned char *p = *pos;
    int unit = sapscan_unit(encoding);
    p += Skip(p, end, HTML_SPACE | (IeMode(ctx) ? HTML_NUL_VT : 0), encoding);
    *pos = p;
    if (end - p < unit)
        return 0;
    const uint64_t scanned_marks = SAP_BIT(4) | SAP_BIT(5) | SAP_BIT(8) | SAP_BIT(14) |
                                   SAP_BIT(15) | SAP_BIT(22);
    // Only a value whose attribute set one of these marks gets a fresh child.
    bool scanned = (ctx->mask & scanned_marks) != 0;
    uint32_t c = sapscan_char(p, encoding);
    // The first quoted value asks for the open-quote fork until bit 46 is set; state, *pos and the
    // quote bit are set first, so the reading goes on inside the value.
    int quoted_result = Has(ctx, 46) ? -1 : FORK_OPEN_QUOTE;
    if (c == '"' || c == '\'' || (c == '`' && IeMode(ctx))) {
        *pos = p + unit;
        // The opening quote is kept as a bit: ' as 0, " as 1, ` (IE mode only) as 21.
        ctx->mask |= SAP_BIT(c == '"' ? 1 : c == '\'' ? 0 : 21);
        ctx->state = 6;
        if (scanned)
            sapscan_fresh_child(ctx);
        return quoted_result;
    }
    // Outside IE mode a backtick, after the IE-mode fork, starts an unquoted value; *pos stays on
    // it, so it is part of the value.
    if (c == '`') {
        if (!Has(ctx, 41))
            return FORK_IE_MODE;
        ctx->state = 6;
        if (scanned)
            sapscan_fresh_child(ctx);
        return -1;
    }
    if (c == '>')
        return sapscan_html_tag_end(ctx, pos, encoding);
    if (IsNulVt(c) && !IeMode(ctx) && !Has(ctx, 41))
        return FORK_IE_MODE;
    ctx->state = 6;
    if (scanned)
        sapscan_fresh_child(ctx);
    return -1;
}

int MlComment(scan_ctx *ctx, const unsigned char *hist, const unsigned char *end,
              const unsigned char **pos, int encoding)
{
    const unsigned char *p = *pos;
    int unit = sapscan_unit(encoding);
    // NUL is a stop only in a normal stream with no IE-mode reading (bit 41).
    bool watch_nul = !IeMode(ctx) && !Has(ctx, 41);
    long at = Find(p, end, HTML_GT | (watch_nul ? HTML_NUL : 0), encoding);
    if (p + at >= end) {
        *pos = end;
        return 0;
    }
    p += at;
    *pos = p;
    uint32_t c = sapscan_char(p, encoding);
    if (c == 0)
        return FORK_IE_MODE;
    // Counts the whole characters between hist and p, so the look-back never reads before the
    // history.
    long before = hist != nullptr && hist <= p ? (p - hist) / unit : 0;
    auto back = [&](int n) { return sapscan_char(p - n * unit, encoding); };
    // "--!>" ends the comment in a normal stream once bit 41 is set (asking for the IE-mode fork
    // first); in IE mode the comment goes on.
    if (before >= 3 && back(3) == '-' && back(2) == '-' && back(1) == '!') {
        if (!IeMode(ctx)) {
            if (!Has(ctx, 41))
                return FORK_IE_MODE;
            ctx->state = 0;
        }
    } else if (before >= 2 && back(2) == '-' && back(1) == '-') {
        // "-->" ends the comment, and with bit 42 the nearest kind-6 stream is stalled; any other
        // ">" is stepped over: "<!-- a > b -->" ends only at "-->".
        if (Has(ctx, 42))
            sapscan_finish_stream(ctx, 6);
        ctx->comment_hit = 0;
        ctx->state = 0;
    }
    *pos = p + unit;
    return -1;
}

int SlComment(scan_ctx *ctx, const unsigned char *end, const unsigned char **pos, int encoding)
{
    const unsigned char *p = *pos;
    long at = Find(p, end, HTML_GT, encoding);
    if (p + at >= end) {
        *pos = end;
        return 0;
    }
    *pos = p + at;
    // *pos stays on ">", so the next state reads it as text; bit 18 sends the rest to state 10 and
    // is used up.
    if (Has(ctx, 18)) {
        ctx->mask &= ~SAP_BIT(18);
        ctx->state = 10;
    } else {
        ctx->state = 0;
    }
    return -1;
}

bool IsContainer(uint32_t id)
{
    return id == SAP_ID_IFRAME || id == SAP_ID_NOFRAMES || id == SAP_ID_NOSCRIPT;
}

/* State 9: raw text up to the element's end tag; a style element's text goes to the
 * style scanner in the child. */
int Pcdata(scan_ctx *ctx, const unsigned char *hist, const unsigned char *end,
           const unsigned char **pos, int encoding)
{
    const unsigned char *p = *pos;
    int unit = sapscan_unit(encoding);
    // Raw text stops at "<"; at ">" too while a comment inside it is open (bit 20); at NUL only in
    // a normal stream before the IE-mode reading.
    uint16_t stops = HTML_LT | (Has(ctx, 20) ? HTML_GT : 0) |
                     (!Has(ctx, 35) && !Has(ctx, 41) ? HTML_NUL : 0);
    long at = Find(p, end, stops, encoding);
    bool found = p + at < end;
    if (ctx->tag_id == SAP_ID_STYLE && (at > 0 || found)) {
        long consumed = 0;
        int r = sapscan_feed_child(ctx, pre_scan_css, scan_css_buf_for_active_content, p, at,
                                   encoding, encoding, 0, found, &consumed);
        if (r > 0)
            return r;
        // When the CSS child took less than all and no stop was found, the reading waits at where
        // it stopped.
        if (!found && consumed < at) {
            *pos = p + consumed;
            return 0;
        }
    }
    if (!found) {
        *pos = end;
        return 0;
    }
    p += at;
    *pos = p;
    uint32_t c = sapscan_char(p, encoding);
    if (c == 0)
        return FORK_IE_MODE;
    if (c == '>') {
        long before = hist != nullptr && hist <= p ? (p - hist) / unit : 0;
        // "-->" closes the comment inside raw text; any other ">" is stepped over.
        if (before >= 2 && sapscan_char(p - 2 * unit, encoding) == '-' &&
            sapscan_char(p - unit, encoding) == '-')
            ctx->mask &= ~SAP_BIT(20);
        *pos = p + unit;
        return -1;
    }
    // A container that is not remembered, in a reading without bits 37 and 45, asks for the
    // ignored-block fork at any "<" but its own end tag.
    bool open_container = IsContainer(ctx->tag_id) && !Has(ctx, 37) && !Has(ctx, 45);
    const bt_str *item = nullptr;
    int m = sapscan_match(&bt_gstrs_html_pcdata_end_tags[encoding], p, end, Has(ctx, 57), &item);
    if (m < 0)
        return 0;
    if (m == 0) {
        if (open_container)
            return FORK_IGNORED_BLOCK;
        *pos = p + unit;
        return -1;
    }
    if (item->id == ctx->tag_id) {
        // With a comment open the raw-text-comment fork is asked for until bit 44 is set, except
        // in kind-8 streams, which step over the end tag and stay in raw text; otherwise raw text
        // ends and state 2 reads the tag's rest.
        if (Has(ctx, 20) && !Has(ctx, 44) && ctx->kind != 8)
            return FORK_PCDATA_COMMENT;
        *pos = p + item->size;
        if (ctx->kind == 8 && Has(ctx, 20))
            return -1;
        ctx->tag_id = 0;
        ctx->state = 2;
        ctx->mask &= ~(SAP_BIT(12) | SAP_BIT(20));
        return -1;
    }
    if (open_container)
        return FORK_IGNORED_BLOCK;
    *pos = p + item->size;
    // Another known end tag is stepped over; "<!--" opens a comment that makes ">" a stop.
    if (item->id == SAP_ID_COMMENT)
        ctx->mask |= SAP_BIT(20);
    return -1;
}

int ExcludingCondReveal(scan_ctx *ctx, const unsigned char *end, const unsigned char **pos,
                        int encoding)
{
    const unsigned char *p = *pos;
    const bt_str *key = &bt_str_html_cond_reveal_end[encoding];
    int matched = 0;
    int at = bt_str_search(key, p, static_cast<int>(end - p), encoding, &matched);
    // Without a match *pos moves by the offset bt_str_search returned; with one it lies past the
    // end key.
    if (!matched) {
        *pos = p + at;
        return 0;
    }
    *pos = p + at + key->size;
    ctx->tag_id = 0;
    ctx->state = 0;
    ctx->mask &= ~SAP_BIT(12);
    scan_ctx *parent = ctx->parent;
    // The stream stalls when its parent is in text with no container and none is open here.
    if (parent != nullptr && parent->state == 0 && parent->container_id == 0 &&
        ctx->container_id == 0)
        ctx->mask |= SCAN_MASK_STALLED; /* this stream is finished */
    return -1;
}

/* The end-of-text pass down a chain of nested readings (see sapscan_feed_child). */
int FinishChain(scan_ctx *ctx)
{
    // Walks down the fed children, marking each as at end of text for its pass and restoring the
    // mark after unless it was already set; the first positive result is returned.
    for (scan_ctx *c = ctx; c != nullptr && c->feed_scanner != nullptr; c = c->child) {
        int result = 0;
        bool eof = Has(c, 57);
        c->mask |= SCAN_MASK_EOF;
        // With neither a feed nor a sniffed encoding, pending data goes through scan_next_buf with
        // empty input and the final flag; otherwise the buffered data is scanned by scan_buf, in 8
        // bits when the feed encoding is negative.
        if (c->feed_encoding < 0 && c->sniffed_encoding < 0 && c->wpos > c->data)
            scan_next_buf(c, pre_scan_copy, c->feed_scanner, "", 0, BT_MODE_8, -1, 1, &result);
        else if (c->wpos > c->data)
            result = scan_buf(c, c->feed_scanner, c->feed_encoding < 0 ? BT_MODE_8 : c->feed_encoding);
        if (!eof)
            c->mask &= ~SCAN_MASK_EOF;
        if (result > 0)
            return result;
    }
    return 0;
}

}  // namespace

/* Text (state 0) with no nested reading to feed and no UTF-7 fork due stops only at "<";
 * comments (7, 8) only at ">" and NUL. Every other state may stop anywhere. */
bool sapscan_html_reads_quietly(const scan_ctx *ctx, const unsigned char *p, long length)
{
    // A child may hold text it has not decided on, so any child gives false.
    if (ctx->child != nullptr)
        return false;
    switch (ctx->state) {
    case 0: {
        if (Has(ctx, 19) && !Has(ctx, 36) && !Has(ctx, 43) && TopReading(ctx))
            return false;
        if ((Has(ctx, 9) || Has(ctx, 10)) && Has(ctx, 11))
            return false;
        /* A step of the forking reading in text mostly ends just past a "<". */
        if (length > 0 && p[length - 1] == '<')
            return false;
        // A byte search: a 16-bit "<" also holds a 0x3C byte, so no "<" is missed, though other
        // 16-bit characters may give false too.
        return memchr(p, '<', static_cast<size_t>(length)) == nullptr;
    }
    case 7:
    case 8:
        // In 16-bit text ASCII characters hold a zero byte, so such comments nearly always give
        // false.
        for (long i = 0; i < length; i++) {
            if (p[i] == '>' || p[i] == 0)
                return false;
        }
        return true;
    default:
        return false;
    }
}

extern "C" {

void sapscan_fresh_child(scan_ctx *ctx)
{
    // If ctx->child is null afterwards, sapscan_feed_child counts its text as consumed without
    // reading it.
    scan_free_ctx(ctx->child);
    ctx->child = nullptr; /* a full tree is searched for room while the new one is made */
    ctx->child = scan_new_ctx(ctx, SCAN_CHILD_BLOCK, 0);
}

int sapscan_feed_child(scan_ctx *ctx, pre_scan_func_t pre_scan, scan_func_t scanner,
                       const unsigned char *text, long length, int in_encoding,
                       int scan_encoding, uint32_t flags, bool final, long *consumed)
{
    scan_ctx *child = ctx->child;
    if (child == nullptr) {
        *consumed = length; /* nothing to read it: the text is skipped */
        return 0;
    }
    // Stored on the child so FinishChain can rerun the same scanner at end of text.
    child->feed_scanner = scanner;
    child->feed_encoding = scan_encoding;
    // Flag value 1 is the final flag: ordinary passes clear it, the end pass sets it.
    flags &= ~1u;
    int result = 0;
    /* A decoder that writes more than it reads (an invalid byte becomes three) stops at
     * the end of the room: the rest is offered again at once, so that what the child
     * reads never depends on where the pieces ended. */
    long done = 0;
    while (done < length && result <= 0) {
        int used = scan_next_buf(child, pre_scan, scanner, text + done,
                                 static_cast<int>(length - done), in_encoding, scan_encoding,
                                 flags, &result);
        // A pass that takes nothing stops the loop; done records what was taken.
        if (used <= 0)
            break;
        done += used;
    }
    /* The end of the text: what is left goes with the final flag and the end mark, and
     * the end reaches the child, and the children it feeds in turn, even when it brings
     * no new text (what each held back waiting for more is read once more, as at the end
     * of a file). The mark holds for this text only: raw text may go on after a stop that
     * was not its end, and what comes then is cut by piece ends like any other text. */
    if (final && result <= 0) {
        child->mask |= SCAN_MASK_EOF;
        do {
            int used = scan_next_buf(child, pre_scan, scanner, text + done,
                                     static_cast<int>(length - done), in_encoding, scan_encoding,
                                     flags | 1u, &result);
            if (used <= 0)
                break;
            done += used;
        } while (done < length && result <= 0);
        // When the child's end pass found nothing, its own fed children get theirs.
        if (result <= 0)
            result = FinishChain(child);
        child->mask &= ~SCAN_MASK_EOF;
    }
    *consumed = result > 0 ? length : done;
    return result;
}

void sapscan_finish_stream(scan_ctx *ctx, int kind)
{
    // Walks from ctx up through its parents, checking each context and then its object list; only
    // the first context of that kind is stalled.
    for (scan_ctx *c = ctx; c != nullptr; c = c->parent) {
        if (c->kind == kind) {
            c->mask |= SCAN_MASK_STALLED;
            return;
        }
        for (scan_obj *obj = c->objs; obj != nullptr; obj = obj->next) {
            if (obj->ctx->kind == kind) {
                obj->ctx->mask |= SCAN_MASK_STALLED;
                return;
            }
        }
    }
}

int sapscan_html_tag_end(scan_ctx *ctx, const unsigned char **pos, int encoding)
{
    *pos += sapscan_unit(encoding);
    // Read before the tag marks are cleared below.
    bool xsl_attribute = Has(ctx, 7);
    // Style raw text gets a fresh child for the CSS scanner; other raw text has none.
    if (Has(ctx, 16)) {
        ctx->mask &= ~SAP_TAG_MARKS;
        ctx->state = 9;
        sapscan_fresh_child(ctx);
        return -1;
    }
    if (Has(ctx, 12)) {
        ctx->mask &= ~SAP_TAG_MARKS;
        ctx->state = 9;
        scan_free_ctx(ctx->child);
        ctx->child = nullptr;
        return -1;
    }
    ctx->state = 0;
    ctx->mask &= ~SAP_TAG_MARKS;
    // After an xsl:attribute start tag, bit 11 and a fresh child make HtmlData forward the text
    // that follows.
    if (xsl_attribute) {
        ctx->mask |= SAP_BIT(11);
        sapscan_fresh_child(ctx);
    } else {
        scan_free_ctx(ctx->child);
        ctx->child = nullptr;
    }
    return -1;
}

int scan_html_buf_for_active_content(scan_ctx *ctx, const unsigned char *hist,
                                     const unsigned char *text, long length,
                                     const unsigned char **pos, int encoding)
{
    // Bad arguments consume the whole buffer when there is one, and return 0.
    if (ctx == nullptr || text == nullptr || pos == nullptr || length <= 0 || encoding < 0 ||
        encoding > 2) {
        if (pos != nullptr && text != nullptr && length > 0)
            *pos = text + length;
        return 0;
    }
    // 16-bit text is cut to an even length so every character is whole.
    if (encoding != BT_MODE_8)
        length &= ~1L;
    const unsigned char *end = text + length;
    // A *pos outside the buffer restarts at its beginning.
    if (*pos < text || *pos > end)
        *pos = text;
    switch (ctx->state) {
    case 0:
        return HtmlData(ctx, end, pos, encoding);
    case 1:
        return TagName(ctx, end, pos, encoding);
    case 2:
        return Elem(ctx, end, pos, encoding);
    case 3:
        return AttrName(ctx, end, pos, encoding);
    case 4:
        return AttrSpaceEqual(ctx, end, pos, encoding);
    case 5:
        return AttrEqualSpace(ctx, end, pos, encoding);
    case 6:
        return scan_attr_value_buf_for_active_content(ctx, hist, text, length, pos, encoding);
    case 7:
        return MlComment(ctx, hist, end, pos, encoding);
    case 8:
        return SlComment(ctx, end, pos, encoding);
    case 9:
        return Pcdata(ctx, hist, end, pos, encoding);
    case 10:
        return ExcludingCondReveal(ctx, end, pos, encoding);
    default:
        *pos = end;
        return 0;
    }
}

int match_tags(int use_file_tags, const unsigned char *, const unsigned char *pos,
               const unsigned char *end, int encoding)
{
    if (pos == nullptr || end == nullptr || pos >= end || encoding < 0 || encoding > 2)
        return 0;
    // use_file_tags picks the file-tag group, 0 the group for tags at the file's start; the match
    // runs with the final flag set.
    const bt_gstrs *group = use_file_tags ? &bt_gstrs_html_file_tags[encoding]
                                          : &bt_gstrs_html_file_leading_tags[encoding];
    const bt_str *item = nullptr;
    if (sapscan_match(group, pos, end, true, &item) <= 0)
        return 0;
    long c = CharAt(pos + item->size, end, encoding);
    if (c < 0)
        return 0;
    // The name must not go on: "<html>" gives the id, "<html5" gives 0; the id is the bit
    // check_text_file collects.
    if (IsLetter(static_cast<uint32_t>(c)) || (c >= '0' && c <= '9'))
        return 0;
    return item->id;
}

}  // extern "C"
