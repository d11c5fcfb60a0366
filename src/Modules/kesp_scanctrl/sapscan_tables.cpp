/* Keyword and character-class tables of the active-content scanners, built once at the
 * module's start (sapscan_scan_init) and freed at its end (sapscan_scan_fini). Keywords
 * of the markup, URI, script and style scanners exist in three variants, one per text
 * encoding (index = encoding), matching ASCII letters in either case; the ZIP, PDF and GIF
 * keywords match exactly and exist once. The keyword groups of the scanner units are
 * listed in kGroups with their source rows. */
#define SCANCTRL_LOG_SRC "sapscan_scan"

#include <string.h>

#include "sapscan_scan.h"
#include "scanctrl_log.h"

extern "C" {

bt_str bt_str_pkzip;
bt_str bt_str_pdf_script;
bt_str bt_str_gif_89;
bt_str bt_str_gif_87;
bt_str bt_str_html_comment_end[3];
bt_str bt_str_html_comment_excl_end[3];
bt_str bt_str_html_style_end[3];
bt_str bt_str_html_cond_reveal_end[3];
bt_str bt_str_uri_charset[3];
bt_str bt_str_uri_base64[3];
bt_str bt_str_meta_content_url[3];
bt_str bt_str_meta_content_charset[3];
bt_str bt_str_meta_content_utf7[3];
bt_str bt_str_js_var[3];
bt_str bt_str_js_function[3];
bt_str bt_str_vbs_dim[3];
bt_str bt_str_vbs_end[3];
bt_str bt_str_asp_rem[3];
bt_str bt_str_asp_comment[3];
bt_str bt_str_asp_comment_end[3];
bt_str bt_str_asp_php[3];
uint16_t bt_chars_html_chars[256];
uint16_t bt_chars_uri_chars[256];
uint16_t bt_chars_meta_content_chars[256];
uint16_t bt_chars_js_chars[256];
uint16_t bt_chars_asp_chars[256];
uint16_t bt_chars_css_chars[256];
uint16_t bt_chars_pdf_chars[256];

}  // extern "C"

namespace {

struct Keyword {
    bt_str *variants; /* three */
    const char *text;
};

const Keyword kKeywords[] = {
    {bt_str_html_comment_end, "-->"},
    {bt_str_html_comment_excl_end, "--!>"},
    {bt_str_html_style_end, "</style"},
    {bt_str_html_cond_reveal_end, "<![endif]>"},
    {bt_str_uri_charset, "charset"},
    {bt_str_uri_base64, "base64"},
    {bt_str_meta_content_url, "url"},
    {bt_str_meta_content_charset, "charset"},
    {bt_str_meta_content_utf7, "utf-7"},
    {bt_str_js_var, "var"},
    {bt_str_js_function, "function"},
    {bt_str_vbs_dim, "dim"},
    {bt_str_vbs_end, "end"},
    {bt_str_asp_rem, "rem"},
    {bt_str_asp_comment, "<%--"},
    {bt_str_asp_comment_end, "--%>"},
    {bt_str_asp_php, "<?php"},
};

struct ExactKeyword {
    bt_str *str;
    const char *text;
    int length;
};

const ExactKeyword kExact[] = {
    {&bt_str_pkzip, "PK\x03\x04", 4},
    {&bt_str_pdf_script, "/SCRIPT", 7},
    {&bt_str_gif_89, "GIF89a", 6},
    {&bt_str_gif_87, "GIF87a", 6},
};

/* A keyword group: its UTF-8 source rows and where its variants go (three for an
 * encoded group, one for an exact one). The scanner units add their groups here. */
struct Group {
    bt_gstrs *variants;
    const bt_str *rows;
    int count;
    bool encoded;
};

const Group kGroups[] = {
    {nullptr, nullptr, 0, false}, /* end */
};

uint16_t *const kCharTables[] = {bt_chars_html_chars, bt_chars_uri_chars,
                                 bt_chars_meta_content_chars, bt_chars_js_chars,
                                 bt_chars_asp_chars, bt_chars_css_chars, bt_chars_pdf_chars};

uint32_t VariantFlags(int encoding)
{
    return BT_FLAG_NOCASE | (encoding == BT_MODE_LE16 ? BT_FLAG_LE16 : 0u) |
           (encoding == BT_MODE_BE16 ? BT_FLAG_BE16 : 0u);
}

/* Character classes of the scanners, filled into the cleared tables. */
void FillCharTables()
{
}

}  // namespace

extern "C" {

void sapscan_scan_init(void)
{
    int rc = xslt_init();
    if (rc != 0)
        SCANCTRL_LOG(KESP_LOG_WARNING, "xslt_init() failed: %d\n", rc);
    else
        SCANCTRL_LOG(KESP_LOG_WARNING, "xslt_init() done\n");
    bt_decode_init();
    for (const ExactKeyword &k : kExact)
        bt_str_init(k.str, k.text, k.length, 0);
    for (const Group *g = kGroups; g->variants != nullptr; g++) {
        if (!g->encoded) {
            bt_gstrs_init(&g->variants[0], g->rows, g->count, 0);
            continue;
        }
        for (int e = 0; e < 3; e++)
            bt_gstrs_init(&g->variants[e], g->rows, g->count, VariantFlags(e));
    }
    for (const Keyword &k : kKeywords) {
        for (int e = 0; e < 3; e++)
            bt_str_init(&k.variants[e], k.text, static_cast<int>(strlen(k.text)), VariantFlags(e));
    }
    for (uint16_t *table : kCharTables)
        bt_chars_init(table);
    FillCharTables();
}

void sapscan_scan_fini(void)
{
    for (const ExactKeyword &k : kExact)
        bt_str_fini(k.str);
    for (const Group *g = kGroups; g->variants != nullptr; g++) {
        for (int e = 0; e < (g->encoded ? 3 : 1); e++)
            bt_gstrs_fini(&g->variants[e]);
    }
    for (const Keyword &k : kKeywords) {
        for (int e = 0; e < 3; e++)
            bt_str_fini(&k.variants[e]);
    }
    bt_decode_fini();
    xslt_fini();
}

}  // extern "C"
