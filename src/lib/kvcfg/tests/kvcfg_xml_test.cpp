/* Comment-keeping parser, indenting printers and node helpers. */
#include <pthread.h>
#include <string.h>

#include <string>
#include <vector>

#include "kvcfg_test_hooks.h"
#include "kvcfg_test_util.h"

namespace {

struct Doc {
    IXML_Document *doc = nullptr;
    explicit Doc(const std::string &xml) { rc = ixmlParseBufferEx_KV(xml.c_str(), &doc); }
    ~Doc()
    {
        if (doc)
            ixmlDocument_free(doc);
    }
    IXML_Node *root() const
    {
        for (IXML_Node *n = doc->n.firstChild; n; n = n->nextSibling)
            if (n->nodeType == eELEMENT_NODE)
                return n;
        return nullptr;
    }
    int rc;
};

std::string take(DOMString s)
{
    std::string out = s ? s : "<null>";
    ixmlFreeDOMString(s);
    return out;
}

const char kSample[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- top comment -->\n"
    "<cfg>\n"
    "\t<!-- inner comment -->\n"
    "\t<module name=\"scan\">\n"
    "\t\t<param value=\"a&amp;b &lt;&gt; &quot;q&quot; &apos;s&apos;\"/>\n"
    "\t\t<text>hello &amp; bye</text>\n"
    "\t</module>\n"
    "\t<empty/>\n"
    "</cfg>\n";

}  // namespace

TEST(KvcfgXml, SampleRoundTripsByteForByte)
{
    /* The sample is exactly what the printer writes: parse and print give it back. */
    EXPECT_EQ(reprint(kSample), kSample);

    /* The same document written loosely prints in the canonical form. */
    const char loose[] =
        "  <?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- top comment -->"
        "<cfg ><!-- inner comment -->\r\n  <module name='scan'>"
        "<param value=\"a&amp;b &lt;&gt; &quot;q&quot; &apos;s&apos;\"></param>"
        "<text>hello &amp; bye</text></module><empty/></cfg>  ";
    EXPECT_EQ(reprint(loose), kSample);
}

TEST(KvcfgXml, DeclarationAndCommentsBecomeNodes)
{
    Doc d(kSample);
    ASSERT_EQ(d.rc, IXML_SUCCESS);
    EXPECT_STREQ(d.doc->n.nodeValue, "xml version=\"1.0\" encoding=\"UTF-8\"");
    IXML_Node *first = d.doc->n.firstChild;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->nodeType, eCOMMENT_NODE);
    EXPECT_EQ(first->nodeName, nullptr);
    EXPECT_STREQ(first->nodeValue, " top comment ");
    IXML_Node *inner = d.root()->firstChild;
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->nodeType, eCOMMENT_NODE);
    EXPECT_STREQ(inner->nodeValue, " inner comment ");
    /* Without a declaration the document node has no value. */
    Doc plain("<cfg/>");
    ASSERT_EQ(plain.rc, IXML_SUCCESS);
    EXPECT_EQ(plain.doc->n.nodeValue, nullptr);
}

TEST(KvcfgXml, BadInputGivesTheRightCode)
{
    struct Case {
        const char *text;
        int rc;
    } cases[] = {
        {"<a><!--x---></a>", IXML_FAILED},          /* comment ending in '-' */
        {"<a><!----></a>", IXML_FAILED},            /* empty comment */
        {"<a><!-- no end</a>", IXML_FAILED},        /* unterminated comment */
        {"<!-- no end <a/>", IXML_FAILED},
        {"<?xml version=\"1.0\"<a/>", IXML_SYNTAX_ERR}, /* declaration without ?> */
        {"<?xml version=\"1.0\"?><?XML x?><a/>", IXML_SYNTAX_ERR},
        {"<a>", IXML_SYNTAX_ERR},
        {"<a>text", IXML_SYNTAX_ERR},
        {"<a></b>", IXML_SYNTAX_ERR},
        {"<a x=\"1\" x=\"2\"/>", IXML_SYNTAX_ERR},
        {"<a x=1/>", IXML_SYNTAX_ERR},
        {"<a x=\"1/>", IXML_SYNTAX_ERR},
        {"<a>&bogus;</a>", IXML_SYNTAX_ERR},
        {"<a>&#xZZ;</a>", IXML_SYNTAX_ERR},
        {"<a>]]></a>", IXML_SYNTAX_ERR},
        {"<a>\xff\xfe</a>", IXML_SYNTAX_ERR},
        {"<a>\x01</a>", IXML_SYNTAX_ERR},
        {"<a/><b/>", IXML_SYNTAX_ERR},
        {"<a/>trailing", IXML_SYNTAX_ERR},
        {"   ", IXML_SYNTAX_ERR},
        {"<!-- only a comment -->", IXML_SYNTAX_ERR},
        {"just text", IXML_SYNTAX_ERR},
        {"<1a/>", IXML_SYNTAX_ERR},
        {"<a><![CDATA[]]></a>", IXML_SYNTAX_ERR},
        {"<a><![CDATA[x</a>", IXML_SYNTAX_ERR},
        /* LessThanInAttributeIsRefused: a raw '<' in a value is malformed */
        {"<a x=\"<\"/>", IXML_SYNTAX_ERR},
        {"<a x='1<2'/>", IXML_SYNTAX_ERR},
        {"<a><b x=\"<b/>\"/></a>", IXML_SYNTAX_ERR},
        /* a comment or instruction left open inside the DOCTYPE */
        {"<!DOCTYPE a [<!-- it's ]><a/>", IXML_SYNTAX_ERR},
        {"<!DOCTYPE a [<?pi ]><a/>", IXML_SYNTAX_ERR},
        /* found by the text fuzz target: a reserved target printed as a declaration */
        {"<?xMl\n<!-- c --><a/>?><a/>", IXML_SYNTAX_ERR},
        {"<!--c--><?XML\tv?><a/>", IXML_SYNTAX_ERR},
        {"<? pi?><a/>", IXML_SYNTAX_ERR},
        {"<?pi/?><a/>", IXML_SYNTAX_ERR},
    };
    for (const auto &c : cases) {
        IXML_Document *doc = reinterpret_cast<IXML_Document *>(0x1);
        EXPECT_EQ(ixmlParseBufferEx_KV(c.text, &doc), c.rc) << c.text;
        EXPECT_EQ(doc, nullptr) << c.text;
    }
    IXML_Document *doc = nullptr;
    EXPECT_EQ(ixmlParseBufferEx_KV("", &doc), IXML_INVALID_PARAMETER);
    EXPECT_EQ(ixmlParseBufferEx_KV(nullptr, &doc), IXML_INVALID_PARAMETER);
    EXPECT_EQ(ixmlParseBufferEx_KV("<a/>", nullptr), IXML_INVALID_PARAMETER);
    EXPECT_EQ(ixmlLoadDocumentEx_KV(nullptr, &doc), IXML_INVALID_PARAMETER);
    EXPECT_EQ(ixmlLoadDocumentEx_KV("/nonexistent/kvcfg.xml", &doc), IXML_NO_SUCH_FILE);
    EXPECT_EQ(ixmlCreateDocumentEx_KV(nullptr), IXML_INVALID_PARAMETER);
}

TEST(KvcfgXml, AcceptedForms)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        /* leading comment: kept before the root */
        {"<!--c--><a/>", "<!--c-->\n<a/>\n"},
        /* comment after the root is kept too */
        {"<a/><!--tail-->", "<a/>\n<!--tail-->\n"},
        /* processing instructions around the root are kept; inside it, and the
         * DOCTYPE, skipped */
        {"<!DOCTYPE a [<!ELEMENT a ANY>]><?pi x?><a><?pi y?><b/></a>",
         "<?pi x?>\n<a>\n\t<b/>\n</a>\n"},
        /* character references and the predefined entities (names match exactly) */
        {"<a>&#65;&#x42;&amp;&#233;</a>", "<a>AB&amp;\xc3\xa9</a>\n"},
        /* text keeps its inner whitespace; whitespace-only runs are dropped */
        {"<a>\n\t<b> x  y </b>\n</a>", "<a>\n\t<b> x  y </b>\n</a>\n"},
        /* CDATA stays CDATA */
        {"<a><![CDATA[x<y&z]]></a>", "<a><![CDATA[x<y&z]]></a>\n"},
        /* mixed content is printed on one line */
        {"<a>v<!--c--></a>", "<a>v<!--c--></a>\n"},
        {"<a><b/>text<c>d</c></a>", "<a><b/>text<c>d</c></a>\n"},
        /* DoctypeCommentWithApostropheIsAccepted: comments and instructions of the
         * internal subset are passed over whole, quotes and '>' in them included */
        {"<!DOCTYPE a [\n<!-- it's -->\n]>\n<a/>", "<a/>\n"},
        {"<!DOCTYPE a [<!-- a \"b> -->]><a/>", "<a/>\n"},
        {"<!DOCTYPE a [<?pi don't > ?><!ELEMENT a ANY>]><a/>", "<a/>\n"},
        {"<!DOCTYPE a [<!ENTITY e \"<!-- x\">]><a/>", "<a/>\n"},
        /* a raw '>' stays allowed in a value, and prints escaped */
        {"<a x=\"1>2\"/>", "<a x=\"1&gt;2\"/>\n"},
        /* a comment as first child keeps the children indented */
        {"<a><!--c--><b x=\"1\"/></a>", "<a>\n\t<!--c-->\n\t<b x=\"1\"/>\n</a>\n"},
    };
    for (const auto &c : cases) {
        int rc = -1;
        std::string once = reprint(c.in, &rc);
        EXPECT_EQ(rc, IXML_SUCCESS) << c.in;
        EXPECT_EQ(once, c.out) << c.in;
        /* Printing is stable: the output reads back to the same text. */
        EXPECT_EQ(reprint(once), once) << c.in;
    }
    /* The configuration loader takes such a document too (it answered -6). */
    kvcfg_t *cfg = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(kvcfg_load(cfg, "<!DOCTYPE a [\n<!-- it's -->\n]>\n<a><b>1</b></a>"), 0);
    const char *v = nullptr;
    EXPECT_EQ(kvcfg_get(cfg, &v, 0, "b"), 0);
    EXPECT_STREQ(v, "1");
    kvcfg_close(cfg);
}

/* Characters that a reader of XML normalises (tab, line feed and carriage return in
 * an attribute value, carriage return in text) were printed raw, so the printed
 * document meant something else: they are printed as character references. */
TEST(KvcfgXml, NormalisedCharactersPrintAsReferences)
{
    struct Case {
        const char *in;
        const char *out;
        const char *attr; /* the value of x after a reload of the output */
        const char *text; /* the text of the root after a reload, or NULL */
    } cases[] = {
        {"<a x=\"1&#xD;2\"/>", "<a x=\"1&#xD;2\"/>\n", "1\r2", nullptr},
        {"<a x=\"1&#xA;2\"/>", "<a x=\"1&#xA;2\"/>\n", "1\n2", nullptr},
        {"<a x=\"1&#x9;2\"/>", "<a x=\"1&#x9;2\"/>\n", "1\t2", nullptr},
        {"<a x=\"&#13;&#10;&#9; \"/>", "<a x=\"&#xD;&#xA;&#x9; \"/>\n", "\r\n\t ", nullptr},
        {"<a x=\"y\">1&#xD;2</a>", "<a x=\"y\">1&#xD;2</a>\n", "y", "1\r2"},
        /* line feed and tab in text mean themselves and stay as written */
        {"<a x=\"y\">1\n\t2</a>", "<a x=\"y\">1\n\t2</a>\n", "y", "1\n\t2"},
    };
    for (const auto &c : cases) {
        int rc = -1;
        std::string once = reprint(c.in, &rc);
        EXPECT_EQ(rc, IXML_SUCCESS) << c.in;
        EXPECT_EQ(once, c.out) << c.in;
        EXPECT_EQ(reprint(once), once) << c.in;
        Doc d(once);
        ASSERT_EQ(d.rc, IXML_SUCCESS) << c.in;
        IXML_Node *root = d.root();
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->firstAttr, nullptr) << c.in;
        EXPECT_STREQ(root->firstAttr->nodeValue, c.attr) << c.in;
        if (c.text != nullptr) {
            ASSERT_NE(root->firstChild, nullptr) << c.in;
            EXPECT_STREQ(root->firstChild->nodeValue, c.text) << c.in;
        }
    }
}

/* The loader reads line ends and attribute values as XML does: CR LF and a lone CR
 * are one LF everywhere, and a tab or line feed written as itself in an attribute
 * value is a blank. Before, such values kept the raw characters, and the printer's
 * references then wrote a value that no other XML reader sees in the file. Only a
 * character that a reference put there prints as one. */
TEST(KvcfgXml, LineEndsAndAttributeValuesAreReadAsXmlReadsThem)
{
    struct Case {
        const char *in;
        const char *attr; /* the value of x on the root */
        const char *text; /* the root's text, or NULL */
        const char *out;  /* the printed document */
    } cases[] = {
        {"<a x=\"x\ny\tz\"/>", "x y z", nullptr, "<a x=\"x y z\"/>\n"},
        {"<a x=\"1\r\n2\r3\"/>", "1 2 3", nullptr, "<a x=\"1 2 3\"/>\n"},
        {"<a x='\t\n'/>", "  ", nullptr, "<a x=\"  \"/>\n"},
        /* references stay what they name, also beside raw characters */
        {"<a x=\"1&#9;\t&#xA;\n&#xD;\r\n2\"/>", "1\t \n \r 2", nullptr,
         "<a x=\"1&#x9; &#xA; &#xD; 2\"/>\n"},
        /* text: CR LF and lone CR are LF, tab and LF mean themselves */
        {"<a x=\"y\">1\r\n2\r3\t4</a>", "y", "1\n2\n3\t4", "<a x=\"y\">1\n2\n3\t4</a>\n"},
        {"<a x=\"y\">1&#13;\r\n</a>", "y", "1\r\n", "<a x=\"y\">1&#xD;\n</a>\n"},
        /* a whole document written with CR LF prints as the same document with LF */
        {"<?xml version=\"1.0\"?>\r\n<!-- c\r\n d -->\r\n<a x=\"y\">\r\n\t<b/>\r\n</a>\r\n", "y", nullptr,
         "<?xml version=\"1.0\"?>\n<!-- c\n d -->\n<a x=\"y\">\n\t<b/>\n</a>\n"},
    };
    for (const auto &c : cases) {
        int rc = -1;
        std::string once = reprint(c.in, &rc);
        ASSERT_EQ(rc, IXML_SUCCESS) << c.in;
        EXPECT_EQ(once, c.out) << c.in;
        EXPECT_EQ(reprint(once), once) << c.in;
        for (const std::string &text : {std::string(c.in), once}) {
            Doc d(text);
            ASSERT_EQ(d.rc, IXML_SUCCESS) << text;
            IXML_Node *root = d.root();
            ASSERT_NE(root, nullptr);
            ASSERT_NE(root->firstAttr, nullptr) << text;
            EXPECT_STREQ(root->firstAttr->nodeValue, c.attr) << text;
            if (c.text != nullptr) {
                ASSERT_NE(root->firstChild, nullptr) << text;
                EXPECT_STREQ(root->firstChild->nodeValue, c.text) << text;
            }
        }
    }
    /* The configuration calls see the values so too. */
    kvcfg_t *cfg = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(kvcfg_load(cfg, "<cfg>\r\n<m v=\"a\r\nb\"/>\r\n<t>1\r2</t>\r\n</cfg>\r\n"), 0);
    const char *v = nullptr;
    EXPECT_EQ(kvcfg_get(cfg, &v, 0, "m/@v"), 0);
    EXPECT_STREQ(v, "a b");
    EXPECT_EQ(kvcfg_get(cfg, &v, 0, "t"), 0);
    EXPECT_STREQ(v, "1\n2");
    kvcfg_close(cfg);

    /* Values set with tabs and line ends are stored so that they load back whole. */
    ScratchDir dir;
    const std::string path = dir / "conf.xml";
    const char kValue[] = "a\tb\r\nc\rd\ne";
    cfg = kvcfg_open(path.c_str(), KVCFG_OPEN_NOBACKUP);
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(kvcfg_set(cfg, kValue, "m/@v"), 0);
    ASSERT_EQ(kvcfg_set(cfg, kValue, "m/t"), 0);
    ASSERT_EQ(kvcfg_flush(cfg), 0);
    kvcfg_close(cfg);
    cfg = kvcfg_open(path.c_str(), KVCFG_OPEN_READONLY);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(kvcfg_get(cfg, &v, 0, "m/@v"), 0);
    EXPECT_STREQ(v, kValue);
    EXPECT_EQ(kvcfg_get(cfg, &v, 0, "m/t"), 0);
    EXPECT_STREQ(v, kValue);
    kvcfg_close(cfg);
}

/* A refused text says why and where in the log; the caller still gets its code. */
TEST(KvcfgXml, ARefusalLogsItsReasonAndLine)
{
    struct Case {
        const char *in;
        int rc;
        const char *line; /* the log line's end */
    } cases[] = {
        {"<a>\n<b>\n</a>", IXML_SYNTAX_ERR, "line 3: end tag that does not match its start tag"},
        {"<a>\r\n\r\n<b x=\"1\" x=\"2\"/></a>", IXML_SYNTAX_ERR, "line 3: attribute given twice"},
        {"<a>\n&bogus;</a>", IXML_SYNTAX_ERR, "line 2: unknown entity reference"},
        /* regression: predefined names were matched without regard to case, so an
         * undeclared "&AMP;" (or a DOCTYPE's own "AMP") silently became "&" */
        {"<a>\n&AMP;</a>", IXML_SYNTAX_ERR, "line 2: unknown entity reference"},
        {"<a x=\"&Lt;\"/>", IXML_SYNTAX_ERR, "line 1: unknown entity reference"},
        {"<!DOCTYPE r [<!ENTITY AMP \"xyz\">]>\n<r>&AMP;</r>", IXML_SYNTAX_ERR, "line 2: unknown entity reference"},
        {"<!-- c -->\n", IXML_SYNTAX_ERR, "line 2: no root element"},
        {"<a/>\n<b/>", IXML_SYNTAX_ERR, "line 2: content after the root element"},
        {"<a>\n<!-- x --->\n</a>", IXML_FAILED, "line 2: comment without \"-->\", empty, or ending in '-'"},
        {"<a>\n\n<b x=\"1<2\"/></a>", IXML_SYNTAX_ERR, "line 3: '<' in an attribute value"},
        {"<a>\n<b>\xff</b></a>", IXML_SYNTAX_ERR, "line 2: a byte that is no UTF-8 character allowed in XML"},
    };
    for (const auto &c : cases) {
        SyslogCapture log;
        IXML_Document *doc = nullptr;
        EXPECT_EQ(ixmlParseBufferEx_KV(c.in, &doc), c.rc) << c.in;
        EXPECT_EQ(doc, nullptr);
        std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u) << c.in << log.All();
        EXPECT_EQ(lines[0], std::string("ERROR libkvcfg: XML text refused at ") + c.line) << c.in;
    }
    /* kvcfg_load answers -6 and the log has the reason */
    SyslogCapture log;
    kvcfg_t *cfg = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(kvcfg_load(cfg, "<cfg>\n<a></b>\n</cfg>"), KVCFG_ERR_DOM);
    kvcfg_close(cfg);
    EXPECT_EQ(log.Count("XML text refused at line 2: end tag that does not match its start tag"), 1)
        << log.All();
}

TEST(KvcfgXml, TextFollowedBySiblingsIsNotDropped)
{
    Doc d("<a>v<!--c--><b/></a>");
    ASSERT_EQ(d.rc, IXML_SUCCESS);
    /* The printer walks on past the text node and keeps the comment and element. */
    EXPECT_EQ(take(ixmlPrintNode_KV(&d.doc->n)), "<a>v<!--c--><b/></a>\n");
    kvcfg_membuf mb;
    kvcfg_membuf_init(&mb);
    ASSERT_EQ(ixmlPrintDomTreeRecursive_KV(d.root()->firstChild, &mb, 1), IXML_SUCCESS);
    EXPECT_STREQ(mb.buf, "v\t<!--c-->\n\t<b/>\n");
    kvcfg_membuf_destroy(&mb);
}

TEST(KvcfgXml, NestingDepthIsCapped)
{
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; i++)
            s += "<e>";
        for (int i = 0; i < depth; i++)
            s += "</e>";
        return s;
    };
    int rc = -1;
    std::string ok = reprint(nested(200), &rc);
    EXPECT_EQ(rc, IXML_SUCCESS);
    EXPECT_EQ(reprint(ok), ok);
    IXML_Document *doc = nullptr;
    EXPECT_EQ(ixmlParseBufferEx_KV(nested(100000).c_str(), &doc), IXML_FAILED);
    EXPECT_EQ(doc, nullptr);
}

TEST(KvcfgXml, NodePrinters)
{
    Doc d("<a k=\"&lt;v&gt;\"><b>t</b><!--c--><e/></a>");
    ASSERT_EQ(d.rc, IXML_SUCCESS);
    IXML_Node *a = d.root();
    IXML_Node *b = a->firstChild;
    IXML_Node *comment = b->nextSibling;
    EXPECT_EQ(take(ixmlPrintNode_KV(a)),
              "<a k=\"&lt;v&gt;\">\n<b>t</b>\n<!--c-->\n<e/>\n</a>\n");
    EXPECT_EQ(take(ixmlNodetoString_KV(a)), "<a k=\"&lt;v&gt;\"><b>t</b>\n<!--c-->\n<e/>\n</a>");
    EXPECT_EQ(take(ixmlPrintNode_KV(b)), "<b>t</b>\n");
    EXPECT_EQ(take(ixmlNodetoString_KV(b)), "<b>t</b>");
    EXPECT_EQ(take(ixmlPrintNode_KV(comment)), "<!--c-->\n");
    EXPECT_EQ(take(ixmlNodetoString_KV(comment)), "");
    /* An attribute given directly prints unescaped. */
    EXPECT_EQ(take(ixmlPrintNode_KV(a->firstAttr)), "k=\"<v>\"");
    EXPECT_EQ(ixmlPrintNode_KV(nullptr), nullptr);
    EXPECT_EQ(ixmlNodetoString_KV(nullptr), nullptr);
}

TEST(KvcfgXml, ChildrenByTagName)
{
    Doc d("<r>text<!--c--><x/><y/><x/></r>");
    ASSERT_EQ(d.rc, IXML_SUCCESS);
    IXML_NodeList *all = ixmlNode_getChildsByTagName_KV(d.root(), "*");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(ixmlNodeList_length(all), 3u);
    EXPECT_STREQ(ixmlNodeList_item(all, 1)->nodeName, "y");
    ixmlNodeList_free(all);
    IXML_NodeList *xs = ixmlNode_getChildsByTagName_KV(d.root(), "x");
    ASSERT_NE(xs, nullptr);
    EXPECT_EQ(ixmlNodeList_length(xs), 2u);
    ixmlNodeList_free(xs);
    EXPECT_EQ(ixmlNode_getChildsByTagName_KV(d.root(), "none"), nullptr);
    EXPECT_EQ(ixmlNode_getChildsByTagName_KV(nullptr, "x"), nullptr);
}

TEST(KvcfgXml, CommentCreationAndNodeRemoval)
{
    Doc d("<r a=\"1\" b=\"2\"><x><y/></x><z/></r>");
    ASSERT_EQ(d.rc, IXML_SUCCESS);
    IXML_Node *c = nullptr;
    EXPECT_EQ(ixmlDocument_createCommentNodeEx_KV(nullptr, "t", &c), IXML_INVALID_PARAMETER);
    EXPECT_EQ(ixmlDocument_createCommentNodeEx_KV(d.doc, nullptr, &c), IXML_INVALID_PARAMETER);
    ASSERT_EQ(ixmlDocument_createCommentNodeEx_KV(d.doc, " new ", &c), IXML_SUCCESS);
    EXPECT_EQ(c->nodeType, eCOMMENT_NODE);
    EXPECT_EQ(c->parentNode, nullptr);
    EXPECT_EQ(c->ownerDocument, d.doc);
    ASSERT_EQ(ixmlNode_appendChild(d.root(), c), IXML_SUCCESS);

    IXML_Node *x = d.root()->firstChild;
    EXPECT_EQ(ixmlNode_removeNode_KV(x), IXML_SUCCESS);
    EXPECT_EQ(ixmlNode_removeNode_KV(d.root()->firstAttr), IXML_SUCCESS);
    EXPECT_EQ(ixmlNode_removeNode_KV(nullptr), IXML_INVALID_PARAMETER);
    EXPECT_EQ(take(ixmlPrintNode_KV(&d.doc->n)), "<r b=\"2\">\n\t<z/>\n\t<!-- new -->\n</r>\n");
}

TEST(KvcfgXml, LoadFromFile)
{
    ScratchDir dir;
    std::string path = dir / "doc.xml";
    WriteFile(path, kSample);
    IXML_Document *doc = nullptr;
    ASSERT_EQ(ixmlLoadDocumentEx_KV(path.c_str(), &doc), IXML_SUCCESS);
    EXPECT_EQ(take(ixmlPrintNode_KV(&doc->n)), kSample);
    ixmlDocument_free(doc);
    /* A NUL byte inside a file is not XML text. */
    WriteFile(path, std::string("<a>x\0y</a>", 10));
    EXPECT_EQ(ixmlLoadDocumentEx_KV(path.c_str(), &doc), IXML_SYNTAX_ERR);
}

TEST(KvcfgXml, RecordLayoutMatchesTheLibrary)
{
    /* Fields read through the header must be the ones libixml fills in. */
    IXML_Document *doc = nullptr;
    ASSERT_EQ(ixmlCreateDocumentEx_KV(&doc), IXML_SUCCESS);
    IXML_Element *el = nullptr;
    ASSERT_EQ(ixmlDocument_createElementEx(doc, const_cast<char *>("tag"), &el), IXML_SUCCESS);
    EXPECT_EQ(ixmlElement_getTagName(el), el->tagName);
    ASSERT_EQ(ixmlElement_setAttribute(el, const_cast<char *>("a"), const_cast<char *>("1")),
              IXML_SUCCESS);
    EXPECT_EQ(reinterpret_cast<IXML_Attr *>(el->n.firstAttr)->ownerElement, el);
    ixmlElement_free(el);
    ixmlDocument_free(doc);
}

/* Regressions from loading real files and printing them again: a processing
 * instruction before the root (a stylesheet) was dropped; a document declared
 * ISO-8859-1 holding &#169; was printed as UTF-8 bytes under that declaration, which
 * other readers then decoded wrongly. The printer writes UTF-8 and a declaration
 * that says so whenever the text is not plain ASCII. */
TEST(KvcfgXml, RealFilesPrintWhatTheyHold)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?>\n"
         "<cfg><a/></cfg>\n<?tail  data ?>",
         "<?xml version=\"1.0\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?>\n"
         "<cfg>\n\t<a/>\n</cfg>\n<?tail data ?>\n"},
        {"<!--c--><?pi?><a/>", "<!--c-->\n<?pi ?>\n<a/>\n"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a t=\"&#169;\">&#169; 2024</a>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a t=\"\xc2\xa9\">\xc2\xa9 2024</a>\n"},
        {"<?xml version='1.0' encoding = 'windows-1252' standalone='yes'?><a>&#x20AC;</a>",
         "<?xml version='1.0' encoding = 'UTF-8' standalone='yes'?>\n<a>\xe2\x82\xac</a>\n"},
        /* plain ASCII under another declaration: the declaration is true, and kept */
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>x</a>",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>x</a>\n"},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xc3\xa9</a>",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a>\xc3\xa9</a>\n"},
        /* a UTF-8 byte order mark is read over */
        {"\xef\xbb\xbf<?xml version=\"1.0\"?><a/>", "<?xml version=\"1.0\"?>\n<a/>\n"},
    };
    for (const auto &c : cases) {
        int rc = -1;
        std::string once = reprint(c.in, &rc);
        EXPECT_EQ(rc, IXML_SUCCESS) << c.in;
        EXPECT_EQ(once, c.out) << c.in;
        EXPECT_EQ(reprint(once), once) << c.in;
    }

    /* A processing instruction before the root changes neither the root prefix nor
     * the binary form. */
    kvcfg_t *cfg = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(kvcfg_load(cfg, "<?xml-stylesheet href=\"s.xsl\"?><settings><a>1</a></settings>"), 0);
    EXPECT_STREQ(cfg->prefix, "/settings/");
    const char *v = nullptr;
    EXPECT_EQ(kvcfg_get(cfg, &v, 0, "a"), 0);
    void *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(kvcfg_xml_to_buf(cfg, &buf, &len), 0);
    free(buf);
    kvcfg_close(cfg);
}

/* Documents in other encodings than UTF-8 (or plain ASCII) are refused with a log
 * line naming the encoding; before, their bytes were read as UTF-8 when they
 * happened to form it (Latin-1 "\xc3\xa9" as one letter), else refused as a bare
 * syntax error. */
TEST(KvcfgXml, OtherEncodingsAreRefusedByName)
{
    struct Case {
        std::string in;
        const char *named;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xa9</a>", "ISO-8859-1"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xc3\xa9</a>", "ISO-8859-1"},
        {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a n=\"\x82\xa0\"/>", "Shift_JIS"},
        {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>\xc3\xa9</a>", "US-ASCII"},
        {std::string("\xff\xfe<\0a\0/\0>\0", 10), "UTF-16"},
        {std::string("\xfe\xff\0<\0a\0/\0>", 10), "UTF-16"},
        {std::string("<\0?\0x\0m\0l\0", 10), "UTF-16"},
        {std::string("\xff\xfe\0\0<\0\0\0", 8), "UTF-32"},
    };
    for (const auto &c : cases) {
        SyslogCapture log;
        ScratchDir dir;
        std::string path = dir / "doc.xml";
        ASSERT_TRUE(WriteFile(path, c.in));
        EXPECT_EQ(kvcfg_open(path.c_str(), KVCFG_OPEN_READONLY), nullptr) << c.named;
        EXPECT_EQ(log.Count(std::string("encoding \"") + c.named + "\""), 1)
            << c.named << "\n" << log.All();
    }
}

/* Regression: the only free the header offered for a loaded document was libixml's,
 * which recurses once per sibling: a document of very many siblings overflowed the
 * stack (the round-trip tool crashed on a million). The library's own free does not
 * recurse: here it frees 100,000 siblings (elements and comments) on a thread with a
 * small stack. */
TEST(KvcfgXml, ADocumentOfManySiblingsIsFreedWithoutRecursion)
{
    std::string xml = "<r>";
    for (int i = 0; i < 50000; i++)
        xml += "<a x=\"1\"/><!--c-->";
    xml += "</r>";
    struct Job {
        const std::string *xml;
        int rc;
        size_t children;
    } job{&xml, -1, 0};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *arg) -> void * {
                      Job *j = static_cast<Job *>(arg);
                      IXML_Document *doc = nullptr;
                      j->rc = ixmlParseBufferEx_KV(j->xml->c_str(), &doc);
                      if (doc != nullptr) {
                          for (IXML_Node *n = doc->n.firstChild->firstChild; n != nullptr; n = n->nextSibling)
                              j->children++;
                      }
                      ixmlDocument_free_KV(doc);
                      ixmlDocument_free_KV(nullptr);
                      return nullptr;
                  },
                  &job),
              0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(job.rc, IXML_SUCCESS);
    EXPECT_EQ(job.children, 100000u);
}
