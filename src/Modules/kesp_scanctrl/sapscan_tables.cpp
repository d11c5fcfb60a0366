/* Keyword and character-class tables of the active-content scanners, built once at the
 * module's start (sapscan_scan_init) and freed at its end (sapscan_scan_fini). Keywords
 * of the markup, URI, script and style scanners exist in three variants, one per text
 * encoding (index = encoding), matching ASCII letters in either case; the ZIP, PDF and GIF
 * keywords match exactly and exist once. The keyword groups of the scanner units are
 * listed in kGroups with their source rows. */
#define SCANCTRL_LOG_SRC "sapscan_scan"

#include <string.h>

#include "sapscan_html.h"
#include "sapscan_scan.h"
#include "scanctrl_log.h"

extern "C" {

// Exact keywords, one instance each. sapscan_scan_init builds them from kExact with flags 0, so
// they are 8-bit, carry no case mask and compare bytes as written; sapscan_scan_fini releases
// them.
bt_str bt_str_pkzip;
bt_str bt_str_pdf_script;
bt_str bt_str_gif_89;
bt_str bt_str_gif_87;
// Encoded keywords. Each array is indexed by encoding, and its three entries are built from the
// same kKeywords text with VariantFlags(index). Every entry carries a case mask for ASCII letters;
// only the unit layout differs between them.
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
// Character-class tables, one uint16_t per byte value. Each bit is a class of that scanner, and a
// byte may carry several bits, since bt_chars_add ORs them in. sapscan_scan_init clears these
// tables and then fills them.
uint16_t bt_chars_html_chars[256];
uint16_t bt_chars_uri_chars[256];
uint16_t bt_chars_meta_content_chars[256];
uint16_t bt_chars_js_chars[256];
uint16_t bt_chars_asp_chars[256];
uint16_t bt_chars_css_chars[256];
uint16_t bt_chars_pdf_chars[256];
// Keyword groups of the encoded scanners: three bt_gstrs per group, indexed by encoding, each
// filled from one kGroups entry. A match hands the caller the item, and with it the item's id.
bt_gstrs bt_gstrs_html_script_tags[3];
bt_gstrs bt_gstrs_html_attr_tags[3];
bt_gstrs bt_gstrs_html_pcdata_end_tags[3];
bt_gstrs bt_gstrs_html_event_tags[3];
bt_gstrs bt_gstrs_html_file_tags[3];
bt_gstrs bt_gstrs_html_file_leading_tags[3];
bt_gstrs bt_gstrs_html_xsl_script_tags[3];
bt_gstrs bt_gstrs_uri_scheme_tags[3];
bt_gstrs bt_gstrs_uri_charset_tags[3];
bt_gstrs bt_gstrs_css_tags[3];
// This one and bt_gstrs_pdf_js are exact groups. kGroups marks them not encoded, so init and fini
// touch only their single element; building or releasing three variants here would run past the
// array.
bt_gstrs bt_gstrs_file_type_tags[1];
bt_gstrs bt_gstrs_vbs_tags[3];
bt_gstrs bt_gstrs_pdf_js[1];
bt_gstrs bt_gstrs_asp_tags[3];

}  // extern "C"

namespace {

// Ties an encoded keyword's UTF-8 text to its three-entry array. The length is taken with strlen
// at init, so the text ends at its first zero byte.
struct Keyword {
    bt_str *variants; /* three */
    const char *text;
};

// Each row becomes three bt_str variants at init. The same text may appear in two rows, as charset
// does, because each scanner owns its own array.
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

// An 8-bit keyword matched byte for byte. Its length is given rather than measured, so the length
// holds even for a text that contains a zero byte.
struct ExactKeyword {
    bt_str *str;
    const char *text;
    int length;
};

// Built with flags 0 and so with no case mask: /SCRIPT here matches only upper-case bytes, and
// each signature matches only its exact bytes.
const ExactKeyword kExact[] = {
    {&bt_str_pkzip, "PK\x03\x04", 4},
    {&bt_str_pdf_script, "/SCRIPT", 7},
    {&bt_str_gif_89, "GIF89a", 6},
    {&bt_str_gif_87, "GIF87a", 6},
};

// Builds a source row from a string literal. sizeof minus one drops only the closing NUL, so
// embedded zero bytes count: "CAR\0" "2.00" gives 8 bytes. The literal is split there because
// "\02" would read as one octal escape. setup_gstrs reads only the text, size and id of a row.
#define ROW(text, id) {nullptr, (unsigned char *)(text), sizeof(text) - 1, 0, (id)}

/* Source rows of the keyword groups (UTF-8; ids are the token ids of sapscan_html.h, or
 * file-type bits for the file tags). */
const bt_str utf8_html_script_tags[] = {
    ROW("<script", 1),
    ROW("<applet", 2),
    ROW("<object", 3),
    ROW("<embed", 4),
    ROW("<?xml-stylesheet", 11),
    ROW("<!--", 12),
    ROW("<!--!>", 12),
    ROW("<!---!>", 12),
    ROW("<!--[if", 13),
    ROW("<![if", 14),
    ROW("<![endif]-->", 15),
    ROW("<iframe", 16),
    ROW("<xsl:element", 26),
    ROW("<xsl:attribute", 27),
    ROW("</xsl:attribute", 47),
    ROW("<xsl:value-of", 48),
    ROW("<xsl:text", 49),
    ROW("<noframes", 32),
    ROW("<noscript", 33),
    ROW("<style", 30),
    ROW("<textarea", 31),
    ROW("<title", 29),
    ROW("<meta", 34),
    ROW("</iframe", 43),
    ROW("</noframes", 44),
    ROW("</noscript", 45),
};
// Row order is free: bt_gstrs_init sorts the converted items by their lowered bytes, and each item
// keeps its id. Many names share id 18, so the caller tells them apart through the item, not the
// id.
const bt_str utf8_html_attr_tags[] = {
    ROW("action", 18),
    ROW("background", 18),
    ROW("cite", 18),
    ROW("classid", 18),
    ROW("codebase", 18),
    ROW("content", 35),
    ROW("data", 18),
    ROW("dynsrc", 18),
    ROW("formaction", 18),
    ROW("href", 18),
    ROW("icon", 18),
    ROW("longdesc", 18),
    ROW("lowsrc", 18),
    ROW("manifest", 18),
    ROW("name", 28),
    ROW("profile", 18),
    ROW("poster", 18),
    ROW("src", 18),
    ROW("srcdoc", 17),
    ROW("usemap", 18),
    ROW("style", 40),
    ROW("charset", 36),
};
// The comment opener shares id 12 with the script-tag group, so both groups report it alike.
const bt_str utf8_html_pcdata_end_tags[] = {
    ROW("</iframe", 16),
    ROW("</noframes", 32),
    ROW("</noscript", 33),
    ROW("</script", 1),
    ROW("</style", 30),
    ROW("</textarea", 31),
    ROW("</title", 29),
    ROW("<!--", 12),
};
// All rows start with "on" and the shortest have five bytes, so the 8-bit variant gets the prefix
// "on" and dispatches on the third byte. A group holds at most 255 rows: bt_gstrs_init refuses
// more, because its index stores position + 1 as a uint8_t.
const bt_str utf8_html_event_tags[] = {
    ROW("onabort", 10),
    ROW("onactivate", 10),
    ROW("onafterprint", 10),
    ROW("onafterupdate", 10),
    ROW("onbeforeactivate", 10),
    ROW("onbeforecopy", 10),
    ROW("onbeforecut", 10),
    ROW("onbeforedeactivate", 10),
    ROW("onbeforeeditfocus", 10),
    ROW("onbeforepaste", 10),
    ROW("onbeforeprint", 10),
    ROW("onbeforeunload", 10),
    ROW("onbeforeupdate", 10),
    ROW("onbegin", 10),
    ROW("onblur", 10),
    ROW("onbounce", 10),
    ROW("oncanplay", 10),
    ROW("oncanplaythrough", 10),
    ROW("oncellchange", 10),
    ROW("onchange", 10),
    ROW("onclick", 10),
    ROW("oncontextmenu", 10),
    ROW("oncontrolselect", 10),
    ROW("oncopy", 10),
    ROW("oncut", 10),
    ROW("ondataavailable", 10),
    ROW("ondatasetchanged", 10),
    ROW("ondatasetcomplete", 10),
    ROW("ondblclick", 10),
    ROW("ondeactivate", 10),
    ROW("ondrag", 10),
    ROW("ondragdrop", 10),
    ROW("ondragend", 10),
    ROW("ondragenter", 10),
    ROW("ondragleave", 10),
    ROW("ondragover", 10),
    ROW("ondragstart", 10),
    ROW("ondrop", 10),
    ROW("ondurationchange", 10),
    ROW("onemptied", 10),
    ROW("onend", 10),
    ROW("onended", 10),
    ROW("onerror", 10),
    ROW("onerrorupdate", 10),
    ROW("onfilterchange", 10),
    ROW("onfinish", 10),
    ROW("onfocus", 10),
    ROW("onfocusin", 10),
    ROW("onfocusout", 10),
    ROW("onhashchange", 10),
    ROW("onhelp", 10),
    ROW("oninput", 10),
    ROW("oninvalid", 10),
    ROW("onkeydown", 10),
    ROW("onkeypress", 10),
    ROW("onkeyup", 10),
    ROW("onlayoutcomplete", 10),
    ROW("onload", 10),
    ROW("onloadeddata", 10),
    ROW("onloadedmetadata", 10),
    ROW("onloadstart", 10),
    ROW("onlosecapture", 10),
    ROW("onmediacomplete", 10),
    ROW("onmediaerror", 10),
    ROW("onmessage", 10),
    ROW("onmousedown", 10),
    ROW("onmouseenter", 10),
    ROW("onmouseleave", 10),
    ROW("onmousemove", 10),
    ROW("onmouseout", 10),
    ROW("onmouseover", 10),
    ROW("onmouseup", 10),
    ROW("onmousewheel", 10),
    ROW("onmove", 10),
    ROW("onmoveend", 10),
    ROW("onmovestart", 10),
    ROW("onoffline", 10),
    ROW("ononline", 10),
    ROW("onopen", 10),
    ROW("onoutofsync", 10),
    ROW("onpagehide", 10),
    ROW("onpageshow", 10),
    ROW("onpaste", 10),
    ROW("onpause", 10),
    ROW("onplay", 10),
    ROW("onplaying", 10),
    ROW("onpopstate", 10),
    ROW("onprogress", 10),
    ROW("onpropertychange", 10),
    ROW("onratechange", 10),
    ROW("onreadystatechange", 10),
    ROW("onrepeat", 10),
    ROW("onreset", 10),
    ROW("onresize", 10),
    ROW("onresizeend", 10),
    ROW("onresizestart", 10),
    ROW("onresume", 10),
    ROW("onreverse", 10),
    ROW("onrowsdelete", 10),
    ROW("onrowexit", 10),
    ROW("onrowsinserted", 10),
    ROW("onrowenter", 10),
    ROW("onscroll", 10),
    ROW("onsearch", 10),
    ROW("onseeked", 10),
    ROW("onseeking", 10),
    ROW("onselect", 10),
    ROW("onselectionchange", 10),
    ROW("onselectstart", 10),
    ROW("onshow", 10),
    ROW("onstalled", 10),
    ROW("onstart", 10),
    ROW("onstop", 10),
    ROW("onstorage", 10),
    ROW("onsubmit", 10),
    ROW("onsuspend", 10),
    ROW("onsyncrestored", 10),
    ROW("ontimeupdate", 10),
    ROW("ontoggle", 10),
    ROW("ontouchcancel", 10),
    ROW("ontouchend", 10),
    ROW("ontouchmove", 10),
    ROW("ontouchstart", 10),
    ROW("ontrackchange", 10),
    ROW("onundo", 10),
    ROW("onunload", 10),
    ROW("onurlflip", 10),
    ROW("onvolumechange", 10),
    ROW("onwaiting", 10),
    ROW("onwheel", 10),
};
// Ids here are bits; "<script" carries 6, that is 2 | 4. The DOCTYPE row has 40 characters, which
// become 80 bytes in the 16-bit variants, within bt_str_init's 255-byte cap. Like every row here,
// it is lowered and carries a case mask.
const bt_str utf8_html_file_tags[] = {
    ROW("<a href", 2),
    ROW("<body", 2),
    ROW("<head", 2),
    ROW("<html", 2),
    ROW("<img", 2),
    ROW("<pre", 2),
    ROW("<script", 6),
    ROW("<table", 2),
    ROW("<title", 2),
    ROW("<?xml", 8),
    ROW("<svg", 16),
    ROW("<xsl:stylesheet", 32),
    ROW("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML", 64),
    ROW("<HTA:APPLICATION", 256),
};
// The shortest rows ("<a", "<b", "<p") have two bytes, so the prefix is at most one byte, "<", and
// the index dispatches on the second byte. No flag of these groups stops the walk at the first
// full match, so the last one in sorted order is kept: for "<abbr>", "<a" matches first and then
// "<abbr" replaces it.
const bt_str utf8_html_file_leading_tags[] = {
    ROW("<a", 2),
    ROW("<abbr", 2),
    ROW("<acronym", 2),
    ROW("<address", 2),
    ROW("<applet", 2),
    ROW("<area", 2),
    ROW("<b", 2),
    ROW("<base", 2),
    ROW("<bdo", 2),
    ROW("<big", 2),
    ROW("<blockquote", 2),
    ROW("<body", 2),
    ROW("<br", 2),
    ROW("<button", 2),
    ROW("<div", 2),
    ROW("<font", 2),
    ROW("<h1", 2),
    ROW("<head", 2),
    ROW("<html", 2),
    ROW("<iframe", 2),
    ROW("<img", 2),
    ROW("<meta", 2),
    ROW("<p", 2),
    ROW("<param", 2),
    ROW("<pre", 2),
    ROW("<script", 2),
    ROW("<style", 2),
    ROW("<table", 2),
    ROW("<title", 2),
    ROW("<?xml", 8),
    ROW("<svg", 16),
    ROW("<xsl:stylesheet", 32),
    ROW("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML", 64),
    ROW("<HTA:APPLICATION", 256),
};
// The one-byte row "%" makes min_size 1, so this group has no shared prefix and dispatches on the
// first byte.
const bt_str utf8_html_xsl_script_tags[] = {
    ROW("script", 1),
    ROW("applet", 2),
    ROW("object", 3),
    ROW("embed", 4),
    ROW("%", 38),
    ROW("?php", 39),
};
const bt_str utf8_uri_scheme_tags[] = {
    ROW("data:", 19),
    ROW("http://", 20),
    ROW("https://", 20),
    ROW("javascript:", 21),
    ROW("vbscript:", 22),
};
// The shared prefix is "utf-", and dispatch is on '8' or '1'. For "utf-16le", both "utf-16" and
// "utf-16le" match fully; the longer one sorts later and is kept, and both carry id 24.
const bt_str utf8_uri_charset_tags[] = {
    ROW("utf-8", 23),
    ROW("utf-16", 24),
    ROW("utf-16le", 24),
    ROW("utf-16be", 25),
};
// Both rows end with the opening parenthesis, so a match covers it as well.
const bt_str utf8_css_tags[] = {
    ROW("url(", 41),
    ROW("expression(", 42),
};

/* Signatures of upload files (exact, at offset 0; ids: 1 SAR archive, 2 KEP, 3 SIM, 4 to
 * 6 byte-order marks of UTF-8, UTF-16LE and UTF-16BE). */
const bt_str file_type_tags[] = {
    ROW("CAR 2.00", 1), ROW("CAR\0" "2.00", 1), ROW("CAR 2.01", 1), ROW("CAR\0" "2.01", 1),
    ROW("P\x02\x00", 2), ROW("iTut", 3), ROW("\xEF\xBB\xBF", 4), ROW("\xFF\xFE", 5),
    ROW("\xFE\xFF", 6),
};
// The prefix is "<", and dispatch is on '%' or '?'. For "<%--", the row "<%" matches first and
// "<%--" then replaces it, so the text reports 37 rather than 5.
const bt_str utf8_asp_tags[] = {
    ROW("<%", 5),
    ROW("<%--", 37),
    ROW("<?php", 6),
};
// The rows share no first byte, so the group has no prefix and dispatches on the first byte.
const bt_str utf8_vbs_tags[] = {
    ROW("sub", 1),
    ROW("if", 2),
};
/* The name JS with either letter written as a hex escape (exact). */
const bt_str pdf_js_tags[] = {
    ROW("/JS", 7), ROW("/#4aS", 7), ROW("/#4AS", 7), ROW("/J#53", 7), ROW("/#4a#53", 7),
    ROW("/#4A#53", 7),
};

#undef ROW

/* A keyword group: its UTF-8 source rows and where its variants go (three for an
 * encoded group, one for an exact one). The scanner units add their groups here. */
struct Group {
    // The first of the group's bt_gstrs: three for an encoded group, one for an exact one. A null
    // value marks the end of kGroups.
    bt_gstrs *variants;
    const bt_str *rows;
    // The number of rows; bt_gstrs_init refuses a group of more than 255.
    int count;
    // False means the group is built once with flags 0, as 8-bit with no case mask. True means it
    // is built three times with VariantFlags.
    bool encoded;
};

// The count comes from the array's sizeof, so rows must name an array, not a pointer.
#define GROUP(variants, rows) {variants, rows, sizeof(rows) / sizeof(rows[0]), true}
// sapscan_scan_init and sapscan_scan_fini both walk this table up to the entry whose variants are
// null, so that entry must stay last. A group placed after it would be neither built nor released.
const Group kGroups[] = {
    GROUP(bt_gstrs_html_script_tags, utf8_html_script_tags),
    GROUP(bt_gstrs_html_attr_tags, utf8_html_attr_tags),
    GROUP(bt_gstrs_html_pcdata_end_tags, utf8_html_pcdata_end_tags),
    GROUP(bt_gstrs_html_event_tags, utf8_html_event_tags),
    GROUP(bt_gstrs_html_file_tags, utf8_html_file_tags),
    GROUP(bt_gstrs_html_file_leading_tags, utf8_html_file_leading_tags),
    GROUP(bt_gstrs_html_xsl_script_tags, utf8_html_xsl_script_tags),
    GROUP(bt_gstrs_uri_scheme_tags, utf8_uri_scheme_tags),
    GROUP(bt_gstrs_uri_charset_tags, utf8_uri_charset_tags),
    GROUP(bt_gstrs_css_tags, utf8_css_tags),
    {bt_gstrs_file_type_tags, file_type_tags, sizeof(file_type_tags) / sizeof(file_type_tags[0]),
     false},
    GROUP(bt_gstrs_vbs_tags, utf8_vbs_tags),
    GROUP(bt_gstrs_asp_tags, utf8_asp_tags),
    {bt_gstrs_pdf_js, pdf_js_tags, sizeof(pdf_js_tags) / sizeof(pdf_js_tags[0]), false},
    {nullptr, nullptr, 0, false}, /* end */
};
#undef GROUP

// Every table listed here is cleared before FillCharTables runs, because bt_chars_add only ORs
// bits in.
uint16_t *const kCharTables[] = {bt_chars_html_chars, bt_chars_uri_chars,
                                 bt_chars_meta_content_chars, bt_chars_js_chars,
                                 bt_chars_asp_chars, bt_chars_css_chars, bt_chars_pdf_chars};

// Flags of the variant at index encoding. Every variant gets the case flag. BT_MODE_LE16 or
// BT_MODE_BE16 adds its unit flag, and any other index stays 8-bit.
uint32_t VariantFlags(int encoding)
{
    return BT_FLAG_NOCASE | (encoding == BT_MODE_LE16 ? BT_FLAG_LE16 : 0u) |
           (encoding == BT_MODE_BE16 ? BT_FLAG_BE16 : 0u);
}

/* Character classes of the scanners, filled into the cleared tables. */
void FillCharTables()
{
    // A byte can carry several HTML classes: NUL gets both HTML_NUL_VT and HTML_NUL below. Counts
    // are given rather than measured, so a "\0" in a literal really adds byte 0.
    uint16_t *t = bt_chars_html_chars;
    bt_chars_add(t, ">", 1, HTML_GT);
    bt_chars_add(t, " \t\r\n\f", 5, HTML_SPACE);
    bt_chars_add(t, "'", 1, HTML_APOS);
    bt_chars_add(t, "\"", 1, HTML_QUOT);
    bt_chars_add(t, "=", 1, HTML_EQUAL);
    bt_chars_add(t, "/", 1, HTML_SLASH);
    bt_chars_add(t, "\0\v", 2, HTML_NUL_VT);
    bt_chars_add(t, "\0", 1, HTML_NUL);
    bt_chars_add(t, "<", 1, HTML_LT);
    bt_chars_add(t, "`", 1, HTML_BACKQUOTE);

    t = bt_chars_uri_chars;
    // The tables are indexed by raw byte with no case folding, so letters are listed in both
    // cases.
    bt_chars_add(t, "jJ", 2, 0x1);
    bt_chars_add(t, "dD", 2, 0x2);
    bt_chars_add(t, " \t\r\n\v\f", 6, 0x4);
    bt_chars_add(t, ",;", 2, 0x8);
    // Bytes 1 to 32 plus the backquote make 33 entries. Byte 0 stays out of class 0x10, and space
    // lands here as well as in class 0x4.
    char controls[33];
    for (int c = 1; c <= 32; c++)
        controls[c - 1] = static_cast<char>(c);
    controls[32] = '`';
    bt_chars_add(t, controls, 33, 0x10);

    t = bt_chars_meta_content_chars;
    bt_chars_add(t, " \t\r\n\v\f", 6, 0x1);
    bt_chars_add(t, ";,", 2, 0x2);

    t = bt_chars_js_chars;
    bt_chars_add(t, "vfFdDeE", 7, 0x1);
    // 26 + 26 + 10 + 2 = 64 characters, which matches the count.
    bt_chars_add(t, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$", 64, 0x2);
    bt_chars_add(t, " \t\f\v", 4, 0x4);
    bt_chars_add(t, "\r\n", 2, 0x8);
    bt_chars_add(t, "(){", 3, 0x10);

    t = bt_chars_asp_chars;
    // Room for 162. The loops add 28 bytes (1 to 31 without tab, LF and CR) and 129 bytes (127 to
    // 255), so n ends at 157. Byte 0 is left out.
    char odd[33 + 129];
    int n = 0;
    for (int c = 1; c < 32; c++) {
        if (c != '\t' && c != '\n' && c != '\r')
            odd[n++] = static_cast<char>(c);
    }
    for (int c = 127; c <= 255; c++)
        odd[n++] = static_cast<char>(c);
    bt_chars_add(t, odd, n, 0x1);
    // The quote, '<' and '%' also get bits of their own below, so each can be looked for alone as
    // well as within this set.
    bt_chars_add(t, "'Rr/<%\"", 7, 0x2);
    bt_chars_add(t, "\n", 1, 0x4);
    bt_chars_add(t, "*", 1, 0x8);
    bt_chars_add(t, "-", 1, 0x10);
    bt_chars_add(t, "\"", 1, 0x20);
    bt_chars_add(t, "<", 1, 0x40);
    bt_chars_add(t, "%", 1, 0x80);

    t = bt_chars_pdf_chars;
    bt_chars_add(t, " \t\r\n\f\v", 6, 0x1);

    t = bt_chars_css_chars;
    // Again both cases are listed, since the table does not fold case.
    bt_chars_add(t, "ueUE", 4, 0x1);
    bt_chars_add(t, " \t\r\n\f", 5, 0x2);
    bt_chars_add(t, "'", 1, 0x4);
    bt_chars_add(t, "\"", 1, 0x8);
    bt_chars_add(t, ")", 1, 0x10);
    bt_chars_add(t, "/", 1, 0x20);
}

}  // namespace

extern "C" {

// The result of xslt_init only decides which log line is written; the rest of the start-up runs
// either way. The class tables are cleared before FillCharTables, which only ORs bits in.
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
    // Stops at the null end entry of kGroups.
    for (const Group *g = kGroups; g->variants != nullptr; g++) {
        if (!g->encoded) {
            // Exact group: one variant with flags 0, so its rows compare as raw bytes.
            bt_gstrs_init(&g->variants[0], g->rows, g->count, 0);
            continue;
        }
        // Three variants are built from the same UTF-8 rows, one per encoding index.
        for (int e = 0; e < 3; e++)
            bt_gstrs_init(&g->variants[e], g->rows, g->count, VariantFlags(e));
    }
    for (const Keyword &k : kKeywords) {
        // The length comes from strlen, so the keyword text ends at its first zero byte.
        for (int e = 0; e < 3; e++)
            bt_str_init(&k.variants[e], k.text, static_cast<int>(strlen(k.text)), VariantFlags(e));
    }
    for (uint16_t *table : kCharTables)
        bt_chars_init(table);
    FillCharTables();
}

// Releases what init built, using the same loops, and then shuts down decoding and XSLT in the
// reverse of the order in which init started them.
void sapscan_scan_fini(void)
{
    for (const ExactKeyword &k : kExact)
        bt_str_fini(k.str);
    for (const Group *g = kGroups; g->variants != nullptr; g++) {
        // Must count variants as init did: three only for encoded groups, because the exact groups
        // are one-element arrays.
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
