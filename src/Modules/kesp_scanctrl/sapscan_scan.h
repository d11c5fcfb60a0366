/* Streaming scan context of the active-content scanners (sapscan_scan.cpp).
 *
 * An upload is never loaded whole: scan_file reads it through the requester's io-plugin
 * into the root context's buffer and hands each piece to a scanner callback, a state
 * machine that may stop anywhere and resume with the next piece. Nested or alternative
 * readings of the same text run in child contexts (the one `child` a scanner keeps) and
 * in streams (`scan_obj` records on `objs`), fed through scan_next_buf with a pre-scan
 * that decodes the text on its way in.
 *
 * Buffer of a context: 64 bytes of history, then the data area. Text enters at `wpos`,
 * scanners read from `data`; after a scanner consumed text, up to 64 consumed bytes stay
 * in the history, right-aligned against `data` and starting at `keep`.
 *
 * Encodings: 0 = 8-bit text, 1 = UTF-16 little-endian, 2 = UTF-16 big-endian; -1 given
 * to scan_next_buf as the scan encoding sniffs the text. Everything here is used by one
 * scan's thread only; the tables of sapscan_scan_init are read-only between init and
 * fini. */
#ifndef SAPSCAN_SCAN_H
#define SAPSCAN_SCAN_H

#include <stdint.h>

#include "scanctrl_internal.h"

KESP_C_BEGIN

/* Mark bits of scan_ctx.mask owned by the context machinery (the others belong to the
 * scanner running in the context). */
#define SCAN_MASK_HEX_REF (1ull << 32)     /* "&#x" number decoded across pieces */
#define SCAN_MASK_DEC_REF (1ull << 33)     /* "&#" number decoded across pieces */
#define SCAN_MASK_UTF7_RUN (1ull << 34)    /* UTF-7 decoder inside a base64 run */
#define SCAN_MASK_INHERIT_35 (1ull << 35)  /* taken over by every new context */
#define SCAN_MASK_INHERIT_37 (1ull << 37)  /* taken over by every new context */
#define SCAN_MASK_STALLED (1ull << 56)     /* the scanner made no progress */
#define SCAN_MASK_EOF (1ull << 57)         /* the piece is the last one */
#define SCAN_MASK_CAPTURE (1ull << 59)     /* pieces are appended to the parent's capture */
#define SCAN_MASK_XSLT_FOUND (1ull << 60)  /* the XSLT output held active content */

#define SCAN_HIST_SIZE 64
#define SCAN_MAX_CTX 64          /* contexts per tree */
#define SCAN_CAPTURE_MAX 4095    /* bytes of a capture */
#define SCAN_ROOT_BLOCK 4096     /* root block without a smaller max_len */
#define SCAN_CHILD_BLOCK 128     /* first block of every other context */
#define SCAN_KIND_SNIFFED 1      /* the stream of a sniffed 16-bit encoding */

typedef struct scan_ctx scan_ctx;
typedef struct scan_obj scan_obj;

/* Scanner callback: examines [text, text + length), moves *pos over what it consumed
 * and returns > 0 for a finding (ends the whole scan), 0 for "more input, please" or
 * < 0 to be called again on the rest (-2 to -10 ask for a fork; here they act as -1).
 * hist is the start of the retained history (`keep`). */
typedef int (*scan_func_t)(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text,
                           long length, const unsigned char **pos, int encoding);
/* Pre-scan: writes what it makes of the input at ctx->wpos (room: buf_end - wpos),
 * advances wpos, stores the bytes written in *produced and returns the input bytes it
 * consumed. */
typedef int (*pre_scan_func_t)(scan_ctx *ctx, const void *in, int length, int *produced,
                               int encoding, uint32_t flags);

struct scan_ctx {
    uint64_t mask;
    uint32_t state;
    uint32_t value;          /* number of a character reference cut by a piece end */
    uint32_t tag_id;
    int32_t container_id;
    int32_t comment_hit;     /* deferred findings, read at the end of input */
    int32_t quote_hit;
    int32_t sniffed_encoding; /* -1 undecided */
    uint8_t depth;
    uint8_t kind;
    uint16_t ctx_count;      /* root only: live contexts of the tree */
    uint64_t total;          /* bytes that entered the context */
    uint32_t buf_size;
    unsigned char *buf;
    unsigned char *hist;
    unsigned char *data;
    unsigned char *buf_end;
    unsigned char *keep;
    unsigned char *wpos;
    scan_ctx *root;
    scan_ctx *parent;
    scan_ctx *child;
    scan_obj *objs;
    char *capture;
    uint32_t capture_len;
    const char *name;
    /* How a scanner of the parent last fed this child (sapscan_feed_child), so that the
     * end of a text can be passed down a chain of nested readings. */
    scan_func_t feed_scanner;
    int32_t feed_encoding;
    /* Root only: freed contexts of the tree kept with their first block for the next new
     * one (streams and nested readings come and go at every quoted value). */
    scan_ctx *spare;
    uint32_t spare_count;
    /* Fork marks set for forks the tree had no room for (sapscan_streams.cpp): the
     * reading goes on as if the stream ran, and asks again once it has moved past
     * `refused_at` (its offset in the context's text). */
    uint64_t refused_marks;
    uint64_t refused_at;
    /* The markup reading of this context got stuck and ended; the streams it forked
     * are still fed (sapscan_streams.cpp). */
    uint8_t reading_ended;
};

struct scan_obj {
    scan_ctx *ctx;
    pre_scan_func_t pre_scan;
    scan_func_t scanner;
    scan_obj *prev;
    scan_obj *next;
    uint32_t pending;
    /* Bytes just before the forking reading's current step that this stream has not been
     * fed yet because it would read them without effect (see sapscan_streams.cpp). */
    uint32_t quiet;
    /* The mark its fork set in the forking context (0 none): cleared when the stream is
     * dropped to make room for the main reading. */
    uint64_t fork_mark;
};

/* copy bit 0: take over the parent's state words (and a copy of its child's). None when
 * the tree already has 64 contexts, size <= 64 or memory runs out. A nested reading (a
 * context made for a `child`) is not refused for streams deeper than the reading it
 * belongs to: the deepest of them is dropped to make room, so the main reading (the root
 * and what it reaches through `child`) never loses a nested reading to a stream. */
KESP_API scan_ctx *scan_new_ctx(scan_ctx *parent, uint32_t size, int copy);
KESP_API void scan_free_ctx(scan_ctx *ctx);
/* The caller links the record at the head of parent->objs. */
KESP_API scan_obj *scan_new_obj(scan_ctx *parent, int copy, pre_scan_func_t pre_scan,
                                scan_func_t scanner);
/* Frees the record and its context, unlinking it from its parent's list first. */
KESP_API void scan_free_obj(scan_obj *obj);
/* 0, or -12 with the context unchanged. */
KESP_API int scan_increase_buf(scan_ctx *ctx, uint32_t extra);

KESP_API int scan_buf(scan_ctx *ctx, scan_func_t scanner, int encoding);
KESP_API int scan_next_buf(scan_ctx *ctx, pre_scan_func_t pre_scan, scan_func_t scanner,
                           const void *in, int length, int in_encoding, int scan_encoding,
                           uint32_t flags, int *result);
/* > 0: a finding. max_len 0 reads the whole file. */
KESP_API int scan_file(KXIOPlugIn *io, const char *name, long max_len, int encoding,
                       scan_func_t scanner);

/* The encoding a byte-order mark tells (0 without one); *sniffed: the best guess. */
KESP_API int sapscan_get_encoding(KXIOPlugIn *io, int *sniffed);
/* -1 (undecided), 0, 1 or 2. */
KESP_API int sniff_encoding(const void *text, int length, int decide);

KESP_API int pre_scan_copy(scan_ctx *ctx, const void *in, int length, int *produced,
                           int encoding, uint32_t flags);
KESP_API int pre_scan_url_decode(scan_ctx *ctx, const void *in, int length, int *produced,
                                 int encoding, uint32_t flags);
KESP_API int pre_scan_base64_decode(scan_ctx *ctx, const void *in, int length, int *produced,
                                    int encoding, uint32_t flags);
KESP_API int pre_scan_html_decode(scan_ctx *ctx, const void *in, int length, int *produced,
                                  int encoding, uint32_t flags);
KESP_API int pre_scan_utf7_decode(scan_ctx *ctx, const void *in, int length, int *produced,
                                  int encoding, uint32_t flags);
/* Continues a character reference's number (hex or decimal) into ctx->value; writes the
 * character at wpos once the digits end (unless drop and it is TAB, LF or CR). Returns
 * the bytes consumed; all of them while the number is still open. */
KESP_API int strip_invalid_encoding(scan_ctx *ctx, const void *in, int length, int encoding,
                                    int hex, int drop);

/* Digits of a character reference continuing *value (sapscan_decode.cpp): like
 * bt_decode_number, but a value past U+10FFFF stays at 0x110000 however many digits
 * follow, so a long number never wraps into a small one. Returns the bytes used. */
int sapscan_reference_number(const void *text, int length, uint64_t *value, int mode, int hex);

/* Output callbacks of the XSLT hook; output is a scan_xslt_output. */
typedef struct scan_xslt_output {
    scan_ctx *ctx;
    int encoding;
} scan_xslt_output;
KESP_API int scan_html_xslt_result(const char *text, int length, void *output);
KESP_API void scan_html_xslt_result_final(void *output);

/* The markup scanner (sapscan_html.cpp). */
KESP_API int scan_html_buf_for_active_content(scan_ctx *ctx, const unsigned char *hist,
                                              const unsigned char *text, long length,
                                              const unsigned char **pos, int encoding);

/* Keywords and character classes built by sapscan_scan_init (variant index = encoding). */
extern bt_str bt_str_pkzip;
extern bt_str bt_str_pdf_script;
extern bt_str bt_str_gif_89;
extern bt_str bt_str_gif_87;
extern bt_str bt_str_html_comment_end[3];
extern bt_str bt_str_html_comment_excl_end[3];
extern bt_str bt_str_html_style_end[3];
extern bt_str bt_str_html_cond_reveal_end[3];
extern bt_str bt_str_uri_charset[3];
extern bt_str bt_str_uri_base64[3];
extern bt_str bt_str_meta_content_url[3];
extern bt_str bt_str_meta_content_charset[3];
extern bt_str bt_str_meta_content_utf7[3];
extern bt_str bt_str_js_var[3];
extern bt_str bt_str_js_function[3];
extern bt_str bt_str_vbs_dim[3];
extern bt_str bt_str_vbs_end[3];
extern bt_str bt_str_asp_rem[3];
extern bt_str bt_str_asp_comment[3];
extern bt_str bt_str_asp_comment_end[3];
extern bt_str bt_str_asp_php[3];
extern uint16_t bt_chars_html_chars[256];
extern uint16_t bt_chars_uri_chars[256];
extern uint16_t bt_chars_meta_content_chars[256];
extern uint16_t bt_chars_js_chars[256];
extern uint16_t bt_chars_asp_chars[256];
extern uint16_t bt_chars_css_chars[256];
extern uint16_t bt_chars_pdf_chars[256];

KESP_C_END

#endif
