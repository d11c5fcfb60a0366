/* Attack cases of the active-content scanners, shared by the tests that read them one
 * way each: the markup scanner alone (test_markup.cpp), the whole text scan with its
 * alternative readings (test_upload_content.cpp) and the comparison of the two through
 * the upload checks (test_upload_prefix.cpp). */
#ifndef SCANCTRL_ATTACK_CASES_H
#define SCANCTRL_ATTACK_CASES_H

#include <string>

#include "sapscan_html.h"

namespace attack {

/* Markup read by the markup scanner alone: the token id it reports (0: none). */
struct MarkupCase {
    // The markup given to the markup scanner, as a NUL-terminated literal. The last row's empty
    // string is a case of its own and must report 0.
    const char *text;
    // The token id from sapscan_html.h that the scanner must report, or 0 when it must report
    // nothing. Many 0 rows are near misses of a found row, such as "<scripts>" beside
    // "<script/src=a.js>", or "onclickx" beside "onclick".
    int want;
};

// Defined inline in the header, so every test that includes it reads the same table. Rows are
// grouped by what carries the content: elements, event handlers, srcdoc, URIs, meta, style, XSL
// and broken markup. The broken-markup rows end in the middle of a token and all expect 0.
inline const MarkupCase kMarkupCases[] = {
    /* elements */
    {"<script>alert(1)</script>", SAP_ID_SCRIPT},
    {"<html><body><p>x</p><SCRIPT src=a.js></SCRIPT>", SAP_ID_SCRIPT},
    {"<script/src=a.js>", SAP_ID_SCRIPT},
    {"<scripts>x</scripts>", 0},
    {"<p>just text &lt;script&gt;</p>", 0},
    {"<applet code=a>", SAP_ID_APPLET},
    {"<object data=a>", SAP_ID_OBJECT},
    {"<embed src=a>", SAP_ID_EMBED},
    {"<title><script>x</script></title><p>", 0},
    {"<textarea><object></textarea>", 0},
    {"<noscript><script>x</script></noscript>", 0},
    {"<noscript>a</noscript><script>", SAP_ID_SCRIPT},
    {"<!-- <script>x</script> -->", 0},
    {"<!-- a -- b --><script>", SAP_ID_SCRIPT},
    {"<![endif]--><embed>", SAP_ID_EMBED},
    /* event handlers */
    {"<p onclick=\"x()\">a</p>", SAP_ID_EVENT},
    {"<P ONCLICK=x>a</P>", SAP_ID_EVENT},
    {"<img src=a onerror = x>", SAP_ID_EVENT},
    {"<p onclickx=1>a</p>", 0},
    {"<p title=\"onclick=x\">a</p>", 0},
    {"<a/onmouseover=x>", SAP_ID_EVENT},
    /* srcdoc */
    {"<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>", SAP_ID_SCRIPT},
    {"<iframe srcdoc=\"&lt;script&gt;x\"></iframe>", SAP_ID_SCRIPT},
    {"<iframe srcdoc='<p onload=x>'></iframe>", SAP_ID_EVENT},
    {"<p srcdoc=\"<script>x</script>\">a</p>", 0},
    /* URIs */
    {"<a href=\"javascript:alert(1)\">a</a>", SAP_ID_JAVASCRIPT},
    {"<a href=' \t\x01JAVASCRIPT:x'>a</a>", SAP_ID_JAVASCRIPT},
    {"<a href=\"&#106;avascript:x\">a</a>", SAP_ID_JAVASCRIPT},
    {"<a href=\"&#x6A;&#x61;vascript:x\">a</a>", SAP_ID_JAVASCRIPT},
    {"<a href=\"java&#x09;script:x\">a</a>", SAP_ID_JAVASCRIPT},
    /* an upper-case X opens a hexadecimal reference too */
    {"<a href=\"&#X6A;&#X61;vascript:x\">a</a>", SAP_ID_JAVASCRIPT},
    {"<p style=\"background:url(&#X6a;avascript:x)\">a</p>", SAP_ID_JAVASCRIPT},
    {"<form action=vbscript:x>", SAP_ID_VBSCRIPT},
    {"<a href=\"http://example.com/\">a</a>", 0},
    {"<a href=\"http://e/x javascript:y\">a</a>", 0},
    {"<a href=\"nothing javascript:y\">a</a>", 0},
    {"<?xml-stylesheet href=\"http://e/a.xsl\"?>", SAP_ID_WEB_URI},
    {"<iframe src=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">",
     SAP_ID_SCRIPT},
    {"<iframe src=\"data:text/html,%3Cscript%3Ealert(1)%3C/script%3E\">", SAP_ID_SCRIPT},
    {"<iframe src=\"data:text/html;charset=utf-16le;base64,PABzAGMAcgBpAHAAdAA+AA==\">",
     SAP_ID_SCRIPT},
    {"<iframe src=\"data:text/html;base64,!!!!\">", 0},
    /* the nested reading asks for an IE-mode reading at "<!", nobody serves it there,
     * and it stops */
    {"<iframe src=\"data:text/html,<!DOCTYPE html><script>\">", 0},
    /* the XSLT step runs (the hook transforms nothing) */
    {"<?xml-stylesheet href=\"#\"?><xsl:attribute name=\"src\">a</xsl:attribute><p>", 0},
    {"<img src=\"data:image/png;base64,iVBORw0KGgo=\">", 0},
    /* meta */
    {"<meta http-equiv=refresh content=\"0;url=javascript:alert(1)\">", SAP_ID_JAVASCRIPT},
    {"<meta http-equiv=refresh content=\"0; URL='javascript:x'\">", SAP_ID_JAVASCRIPT},
    {"<meta http-equiv=refresh content=\"0;url=vbscript:x\">", 0},
    {"<meta http-equiv=refresh content=\"0;url=http://e/\">", 0},
    {"<meta content=\"0;url=data:text/html;base64,PHNjcmlwdD4=\">", SAP_ID_SCRIPT},
    /* style */
    {"<style>a{x:expression(alert(1))}</style>", SAP_ID_CSS_EXPRESSION},
    {"<style>a{x:EXPRESSION(1)}</style>", SAP_ID_CSS_EXPRESSION},
    {"<style>a{x:expr/* c */ession(1)}</style>", SAP_ID_CSS_EXPRESSION},
    {"<style>a{x:&#101;xpression(1)}</style>", SAP_ID_CSS_EXPRESSION},
    {"<style>a{x:\"expression(1)\"}</style>", SAP_ID_CSS_EXPRESSION},
    {"<style>/* expression( */ a{}</style>", 0},
    {"<style>a{b:url(javascript:x)}</style>", SAP_ID_JAVASCRIPT},
    {"<style>a{b:url( 'javascript:x')}</style>", SAP_ID_JAVASCRIPT},
    {"<style>a{b:url(\"java'script:x\")}</style>", 0},
    {"<style>a{b:url(data:text/html;base64,PHNjcmlwdD4=)}</style>", SAP_ID_SCRIPT},
    {"<style>a{color:red}</style><p>", 0},
    {"<p style=\"width:expression(1)\">a</p>", SAP_ID_CSS_EXPRESSION},
    {"<p style=\"background:url(&#106;avascript:x)\">a</p>", SAP_ID_JAVASCRIPT},
    {"<p style=\"color:red\">expression(</p>", 0},
    /* XSL */
    {"<xsl:element name=\"script\">x</xsl:element>", SAP_ID_SCRIPT},
    {"<xsl:element name=\"p\">x</xsl:element>", 0},
    {"<xsl:attribute name=\"onclick\">x</xsl:attribute>", SAP_ID_EVENT},
    {"<xsl:attribute name=\"href\">javascript:x</xsl:attribute>", SAP_ID_JAVASCRIPT},
    {"<xsl:attribute name=\"href\">http://e/</xsl:attribute>", 0},
    /* broken markup */
    {"<a href=\"javascript", 0},
    {"<p onclick", 0},
    {"<iframe srcdoc=\"<script", 0},
    {"<<<<<<<<<<<<<<<<<<<<<<<<", 0},
    {"<p \"'`=>x</p><script>", SAP_ID_SCRIPT},
    {"<style>a{x:url(", 0},
    {"<!--", 0},
    {"", 0},
};

/* Markup whose alternative readings decide (found by the whole text scan). */
struct AlternativeCase {
    // Names the case so a failing row can be told apart in the test output.
    const char *label;
    // Built with an explicit length because some rows hold an embedded NUL, which a plain C string
    // would end at. For example, "<p>a\0b</p>" is 3 + 1 + 1 + 1 + 4 = 10 bytes, and the first row
    // adds up to 29 the same way.
    std::string bytes;
    // Whether the whole text scan must report active content. The two UTF-7 rows carry the same
    // encoded script, and only the one after a meta charset of "utf-7" expects true.
    bool found;
};

// Each NUL row is paired with a control. A NUL inside a tag name or before an attribute expects a
// finding, while a NUL in plain text expects none.
inline const AlternativeCase kAlternativeCases[] = {
    {"nul in tag name", std::string("<p>a</p><scr\0ipt>x()</script>", 29), true},
    {"nul before event", std::string("<p\0 onclick=x()>a</p>", 21), true},
    {"nul in plain text", std::string("<p>a\0b</p>", 10), false},
    {"utf-7 document", "<meta charset=\"utf-7\"><p>+ADw-script+AD4-x()+ADw-/script+AD4-", true},
    {"utf-7 text without declaration", "<p>+ADw-script+AD4-x()</p>", false},
    {"closed comment", "<!-- <script>x</script> --><p>a</p>", false},
    {"closed quote", "<a title=\"<script>x\">a</a>", false},
    {"plain page", "<html><body><p class=\"a\">hello</p></body></html>", false},
    {"script", "<html><body><script>x()</script>", true},
};

/* Server-side script blocks: what the server-script scanner reports (5 ASP, 6 PHP). */
struct ServerScriptCase {
    // Names the case in the test output.
    const char *label;
    // Held as a std::string so the "\x80" row is stored as written.
    std::string text;
    // Expected result of the server-script scanner: 5 for ASP, 6 for PHP, 0 for none. Rows with no
    // "<%" or "<?php" opener, such as "100% sure" or "a %> b", expect 0.
    int want;
};

inline const ServerScriptCase kServerScriptCases[] = {
    {"php opener", "<p>a</p><?php echo 1; ?>", 6},
    {"php in comment", "<!-- <?PHP x --> <p>", 6},
    {"php in attribute", "<a title=\"<?php x\">a</a>", 6},
    {"asp block", "<p>a</p><% Response.Write(1) %>", 5},
    {"asp at start", "<%x%>", 5},
    {"asp abandoned", "<% x \x80 %>", 0},
    {"server comment then close", "<%-- c --%> x %>", 5},
    {"close in string", "<% x = \"%>\"", 0},
    {"close in string then real", "<% x = \"%>\" %>", 5},
    {"close in remark", "<% ' note %>", 5},
    {"close in rem", "<% REM note %>", 5},
    {"close in line comment", "<% // note %>", 5},
    {"slash comment", "<% /* %> */ x", 0},
    {"plain", "<p>100% sure</p>", 0},
    {"no block", "a %> b", 0},
};

}  // namespace attack

#endif
