/* Markup, attribute-value, URI, meta-content and style scanners of the active-content
 * inspection (sapscan_html.cpp, sapscan_attr.cpp, sapscan_css.cpp): token ids, fork
 * requests, mark bits and keyword tables they share. Each scanner is a scanner callback of
 * the streaming scan context (sapscan_scan.h) and runs in a context of its own; nested
 * readings (attribute values, raw text, URIs) run in the context's `child`. */
#ifndef SAPSCAN_HTML_H
#define SAPSCAN_HTML_H

#include "sapscan_scan.h"

KESP_C_BEGIN

/* Token ids (a finding returns the id of what was found). */
enum {
    SAP_ID_SCRIPT = 1,
    SAP_ID_APPLET = 2,
    SAP_ID_OBJECT = 3,
    SAP_ID_EMBED = 4,
    SAP_ID_ASP = 5,
    SAP_ID_PHP = 6,
    SAP_ID_PDF_JS = 7,
    SAP_ID_EVENT = 10,
    SAP_ID_XML_STYLESHEET = 11,
    SAP_ID_COMMENT = 12,
    SAP_ID_COND_HIDDEN = 13,
    SAP_ID_COND_REVEAL = 14,
    SAP_ID_COND_END = 15,
    SAP_ID_IFRAME = 16,
    SAP_ID_SRCDOC = 17,
    SAP_ID_URI_ATTR = 18,
    SAP_ID_DATA_URI = 19,
    SAP_ID_WEB_URI = 20,
    SAP_ID_JAVASCRIPT = 21,
    SAP_ID_VBSCRIPT = 22,
    SAP_ID_UTF8 = 23,
    SAP_ID_UTF16 = 24,
    SAP_ID_UTF16BE = 25,
    SAP_ID_XSL_ELEMENT = 26,
    SAP_ID_XSL_ATTRIBUTE = 27,
    SAP_ID_NAME = 28,
    SAP_ID_TITLE = 29,
    SAP_ID_STYLE = 30,
    SAP_ID_TEXTAREA = 31,
    SAP_ID_NOFRAMES = 32,
    SAP_ID_NOSCRIPT = 33,
    SAP_ID_META = 34,
    SAP_ID_CONTENT = 35,
    SAP_ID_CHARSET = 36,
    SAP_ID_ASP_COMMENT = 37,
    SAP_ID_XSL_ASP = 38,
    SAP_ID_XSL_PHP = 39,
    SAP_ID_STYLE_ATTR = 40,
    SAP_ID_CSS_URL = 41,
    SAP_ID_CSS_EXPRESSION = 42,
    SAP_ID_IFRAME_END = 43,
    SAP_ID_NOFRAMES_END = 44,
    SAP_ID_NOSCRIPT_END = 45,
    SAP_ID_XSL_ATTRIBUTE_END = 47,
    SAP_ID_XSL_VALUE_OF = 48,
    SAP_ID_XSL_TEXT = 49,
};

/* Fork requests (served by the alternative-reading streams; elsewhere they act as -1). */
#define FORK_SERVER_SCRIPT (-2)
#define FORK_IE_MODE (-3)
#define FORK_COND_HIDDEN (-4)
#define FORK_COND_REVEAL (-5)
#define FORK_OPEN_ML_COMMENT (-6)
#define FORK_UTF7 (-7)
#define FORK_PCDATA_COMMENT (-8)
#define FORK_IGNORED_BLOCK (-9)
#define FORK_OPEN_QUOTE (-10)

/* Mark bit n of a context's mask. */
#define SAP_BIT(n) (1ull << (n))
/* Bits of the element (cleared at every tag end) and of the attribute (cleared at every
 * new attribute and value end); bit 21 (backquote) goes with the value's quote marks. */
#define SAP_TAG_MARKS                                                                              \
    (SAP_BIT(0) | SAP_BIT(1) | SAP_BIT(2) | SAP_BIT(3) | SAP_BIT(4) | SAP_BIT(5) | SAP_BIT(6) |   \
     SAP_BIT(7) | SAP_BIT(8) | SAP_BIT(13) | SAP_BIT(14) | SAP_BIT(15) | SAP_BIT(16) |            \
     SAP_BIT(22) | SAP_BIT(38))
#define SAP_ATTR_MARKS                                                                             \
    (SAP_BIT(0) | SAP_BIT(1) | SAP_BIT(4) | SAP_BIT(5) | SAP_BIT(8) | SAP_BIT(14) | SAP_BIT(15) | \
     SAP_BIT(22) | SAP_BIT(38))
/* Streams forked so far (kinds 2, 3, 6, 7, 8, 9, 10). */
#define SAP_FORKED_ALL                                                                             \
    (SAP_BIT(40) | SAP_BIT(41) | SAP_BIT(42) | SAP_BIT(43) | SAP_BIT(44) | SAP_BIT(45) |         \
     SAP_BIT(46))

/* Classes of bt_chars_html_chars. */
#define HTML_GT 0x1
#define HTML_SPACE 0x2
#define HTML_APOS 0x4
#define HTML_QUOT 0x8
#define HTML_EQUAL 0x10
#define HTML_SLASH 0x20
#define HTML_NUL_VT 0x40
#define HTML_NUL 0x80
#define HTML_LT 0x100
#define HTML_BACKQUOTE 0x200

/* Keyword groups, variant index = encoding (the file tags included). */
extern bt_gstrs bt_gstrs_html_script_tags[3];
extern bt_gstrs bt_gstrs_html_attr_tags[3];
extern bt_gstrs bt_gstrs_html_pcdata_end_tags[3];
extern bt_gstrs bt_gstrs_html_event_tags[3];
extern bt_gstrs bt_gstrs_html_file_tags[3];
extern bt_gstrs bt_gstrs_html_file_leading_tags[3];
extern bt_gstrs bt_gstrs_html_xsl_script_tags[3];
extern bt_gstrs bt_gstrs_uri_scheme_tags[3];
extern bt_gstrs bt_gstrs_uri_charset_tags[3];
extern bt_gstrs bt_gstrs_css_tags[3];
/* Upload type check, server script, PDF (sapscan_dtype.cpp, sapscan_streams.cpp). */
extern bt_gstrs bt_gstrs_file_type_tags[1];
extern bt_gstrs bt_gstrs_vbs_tags[3];
extern bt_gstrs bt_gstrs_pdf_js[1];
extern bt_gstrs bt_gstrs_asp_tags[3];

/* The markup scanner's tag end at the greater-than sign at *pos (shared with the
 * attribute-value scanner); returns -1. */
int sapscan_html_tag_end(scan_ctx *ctx, const unsigned char **pos, int encoding);
/* Makes ctx->child fresh (none when memory is short). */
void sapscan_fresh_child(scan_ctx *ctx);
/* Feeds text to ctx->child through a pre-scan and a scanner; final sets the child's
 * end mark and the pre-scan's final flag. *consumed: input the child took (all of it
 * without a child). Returns the child's result. */
int sapscan_feed_child(scan_ctx *ctx, pre_scan_func_t pre_scan, scan_func_t scanner,
                       const unsigned char *text, long length, int in_encoding,
                       int scan_encoding, uint32_t flags, bool final, long *consumed);
/* Marks the stream of the kind (searched from the context up to the root) finished. */
void sapscan_finish_stream(scan_ctx *ctx, int kind);

/* File-type bits of the file tags at pos (use_file_tags) or of the leading tags; 0. */
KESP_API int match_tags(int use_file_tags, const unsigned char *start, const unsigned char *pos,
                        const unsigned char *end, int encoding);

KESP_API int scan_attr_value_buf_for_active_content(scan_ctx *ctx, const unsigned char *hist,
                                                    const unsigned char *text, long length,
                                                    const unsigned char **pos, int encoding);
KESP_API int scan_attr_value_xsl_buf_for_active_content(scan_ctx *ctx, const unsigned char *hist,
                                                        const unsigned char *text, long length,
                                                        const unsigned char **pos, int encoding);
KESP_API int scan_uri_buf_for_active_content(scan_ctx *ctx, const unsigned char *hist,
                                             const unsigned char *text, long length,
                                             const unsigned char **pos, int encoding);
KESP_API int scan_meta_content_buf_for_active_content(scan_ctx *ctx, const unsigned char *hist,
                                                      const unsigned char *text, long length,
                                                      const unsigned char **pos, int encoding);
KESP_API int scan_css_buf_for_active_content(scan_ctx *ctx, const unsigned char *hist,
                                             const unsigned char *text, long length,
                                             const unsigned char **pos, int encoding);
KESP_API int pre_scan_css(scan_ctx *ctx, const void *in, int length, int *produced, int encoding,
                          uint32_t flags);

/* Upload type check (sapscan_dtype.cpp): text-check bits of the text from start (0: not
 * text or not checked), and the script-keyword scanner (0x40 JavaScript, 0x80 VBScript). */
int check_text_file(KXIOPlugIn *io, int start, int encoding, int sniffed);
KESP_API int scan_js_buf_for_data_type(scan_ctx *ctx, const unsigned char *hist,
                                       const unsigned char *text, long length,
                                       const unsigned char **pos, int encoding);

/* Alternative readings (sapscan_streams.cpp): the markup reading with the streams it
 * forks, and the pre-scan that drops NUL characters. */
KESP_API int scan_bin_buf_for_active_content(scan_ctx *ctx, const unsigned char *hist,
                                             const unsigned char *text, long length,
                                             const unsigned char **pos, int encoding);
KESP_API int pre_scan_strip_nul(scan_ctx *ctx, const void *in, int length, int *produced,
                                int encoding, uint32_t flags);

/* Whether the scanner, in the state the context stands in, would read the 8-bit text
 * [p, p + length) to its end without a finding, a fork, a look back or any change of the
 * context (so that feeding it later, together with what follows, reads the same). Only
 * for a context with nothing left over from its last piece. */
bool sapscan_html_reads_quietly(const scan_ctx *ctx, const unsigned char *p, long length);
bool sapscan_asp_reads_quietly(const scan_ctx *ctx, const unsigned char *p, long length);

/* Server-script reading (sapscan_asp.cpp): 5 a closed server-script block, 6 a PHP
 * opener. */
KESP_API int scan_asp_buf_for_active_content(scan_ctx *ctx, const unsigned char *hist,
                                             const unsigned char *text, long length,
                                             const unsigned char **pos, int encoding);

/* PDF and GIF/JAR scanners (sapscan_pdf.cpp): 1 for a finding. */
KESP_API int scan_pdf_buf_for_active_content(scan_ctx *ctx, const unsigned char *hist,
                                             const unsigned char *text, long length,
                                             const unsigned char **pos, int encoding);
KESP_API int scan_gifar_buf_for_active_content(scan_ctx *ctx, const unsigned char *hist,
                                               const unsigned char *text, long length,
                                               const unsigned char **pos, int encoding);
KESP_API int scan_gifar_jar(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text,
                            long length, const unsigned char **pos, int encoding);

/* Scan entries of the inspection (scanctrl_am_sap.cpp): the scan_file result (> 0 a
 * finding); max_len 0 reads the whole file. */
KESP_API int sapscan_scan_pdf(KXIOPlugIn *io, const char *name, long max_len, int encoding);
KESP_API int sapscan_scan_gifar(KXIOPlugIn *io, const char *name, long max_len, int encoding);
KESP_API int sapscan_scan_gifar_jar(KXIOPlugIn *io, const char *name, int encoding);
KESP_API int sapscan_scan_bin(KXIOPlugIn *io, const char *name, long max_len, int encoding);
KESP_API int sapscan_scan_text(KXIOPlugIn *io, const char *name, long max_len, int encoding);

KESP_C_END

/* A keyword group at p: 1 a keyword (*item), 0 none, -1 undecided. At the end of the
 * input (final) a text that could only grow into a keyword is none. */
static inline int sapscan_match(const bt_gstrs *group, const unsigned char *p,
                                const unsigned char *end, bool final, const bt_str **item)
{
    *item = nullptr;
    int r = bt_gstrs_match(group, p, static_cast<int>(end - p), final ? 1 : 0, item);
    if (r == 0 && *item != nullptr)
        return 1;
    if (r == 0 && !final)
        return -1;
    *item = nullptr;
    return 0;
}

/* Character helpers of the scanners: the unit at p in the encoding, the unit size. */
static inline int sapscan_unit(int encoding)
{
    return encoding == BT_MODE_LE16 || encoding == BT_MODE_BE16 ? 2 : 1;
}

static inline uint32_t sapscan_char(const unsigned char *p, int encoding)
{
    if (encoding == BT_MODE_LE16)
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    if (encoding == BT_MODE_BE16)
        return static_cast<uint32_t>(p[0]) << 8 | p[1];
    return p[0];
}

#endif
