/* Comment-keeping parser, indenting printers and node helpers. */
#include <string.h>

#include <string>
#include <vector>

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
        /* processing instructions and DOCTYPE are skipped */
        {"<!DOCTYPE a [<!ELEMENT a ANY>]><?pi x?><a><?pi y?><b/></a>", "<a>\n\t<b/>\n</a>\n"},
        /* character references and case-insensitive entity names, as ixml reads them */
        {"<a>&#65;&#x42;&AMP;&#233;</a>", "<a>AB&amp;\xc3\xa9</a>\n"},
        /* text keeps its inner whitespace; whitespace-only runs are dropped */
        {"<a>\n\t<b> x  y </b>\n</a>", "<a>\n\t<b> x  y </b>\n</a>\n"},
        /* CDATA stays CDATA */
        {"<a><![CDATA[x<y&z]]></a>", "<a><![CDATA[x<y&z]]></a>\n"},
        /* mixed content is printed on one line */
        {"<a>v<!--c--></a>", "<a>v<!--c--></a>\n"},
        {"<a><b/>text<c>d</c></a>", "<a><b/>text<c>d</c></a>\n"},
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
