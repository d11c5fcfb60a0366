/* Binary form: layout, writer limits, the untrusted reader, file save and load. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kvcfg_fuzz.h"
#include "kvcfg_test_util.h"

namespace {

/* Builds binary forms by hand, lengths in this host's byte order. */
struct Bytes {
    std::vector<uint8_t> b;
    Bytes &u32(uint32_t v)
    {
        uint8_t raw[4];
        memcpy(raw, &v, 4);
        b.insert(b.end(), raw, raw + 4);
        return *this;
    }
    Bytes &raw(const std::string &s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes &str(const std::string &s)
    {
        u32(static_cast<uint32_t>(s.size() + 1));
        raw(s);
        b.push_back(0);
        return *this;
    }
    Bytes &add(const Bytes &o)
    {
        b.insert(b.end(), o.b.begin(), o.b.end());
        return *this;
    }
};

/* One element record from its parts. */
Bytes element(const std::string &name, const Bytes &attrs, const Bytes &children)
{
    Bytes body;
    body.str(name).u32(static_cast<uint32_t>(attrs.b.size())).add(attrs);
    body.u32(static_cast<uint32_t>(children.b.size())).add(children);
    Bytes rec;
    rec.u32(static_cast<uint32_t>(body.b.size())).add(body);
    return rec;
}

/* The form of <cfg><a x="1"/></cfg>: root cfg holding a with x="1" (50 bytes). */
Bytes cfg_a_x1_form()
{
    Bytes attrs;
    attrs.str("x").str("1");
    return element("cfg", Bytes(), element("a", attrs, Bytes()));
}

class KvcfgBin : public ::testing::Test {
protected:
    ScratchDir dir;
    kvcfg_t *cfg = nullptr;
    void SetUp() override
    {
        cfg = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
        ASSERT_NE(cfg, nullptr);
    }
    void TearDown() override { kvcfg_close(cfg); }
    std::vector<uint8_t> write_form()
    {
        void *buf = nullptr;
        uint32_t len = 0;
        if (kvcfg_xml_to_buf(cfg, &buf, &len) != 0)
            return {};
        std::vector<uint8_t> out(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + len);
        free(buf);
        return out;
    }
    int read_form(const std::vector<uint8_t> &b)
    {
        return kvcfg_buf_to_xml(cfg, b.data(), static_cast<int>(b.size()));
    }
};

}  // namespace

TEST_F(KvcfgBin, CfgAX1FormByteForByte)
{
    Bytes ex = cfg_a_x1_form();
    ASSERT_EQ(ex.b.size(), 50u);
    /* The first length and the child's attribute list, as the layout gives them. */
    uint32_t v;
    memcpy(&v, ex.b.data(), 4);
    EXPECT_EQ(v, 46u);
    memcpy(&v, ex.b.data() + 16, 4);
    EXPECT_EQ(v, 30u);
    memcpy(&v, ex.b.data() + 20, 4);
    EXPECT_EQ(v, 26u);

    ASSERT_EQ(kvcfg_load(cfg, "<cfg><a x=\"1\"/></cfg>"), 0);
    EXPECT_EQ(write_form(), ex.b);
    cfg->dirty = 0;
    ASSERT_EQ(kvcfg_load(cfg, "<cfg><other/></cfg>"), 0);
    ASSERT_EQ(read_form(ex.b), 0);
    EXPECT_EQ(cfg->dirty, 1);
    EXPECT_EQ(printed(cfg), "<cfg>\n\t<a x=\"1\"/>\n</cfg>\n");
    EXPECT_EQ(write_form(), ex.b);

    EXPECT_STREQ(complex_type_string[0], "XML");
    EXPECT_STREQ(complex_type_string[1], "Attr_List");
    EXPECT_STREQ(complex_type_string[2], "XML_List");
    EXPECT_STREQ(complex_type_string[3], "Invalid");
}

TEST_F(KvcfgBin, TextAndCommentsAreNotKept)
{
    ASSERT_EQ(kvcfg_load(cfg, "<cfg>hello<!--c--></cfg>"), 0);
    std::vector<uint8_t> form = write_form();
    ASSERT_EQ(form.size(), 20u);
    uint32_t l;
    memcpy(&l, form.data(), 4);
    EXPECT_EQ(l, 16u);
    /* An empty attribute value is a one-byte string. */
    ASSERT_EQ(kvcfg_load(cfg, "<cfg e=\"\"/>"), 0);
    Bytes attrs;
    attrs.str("e").str("");
    EXPECT_EQ(write_form(), element("cfg", attrs, Bytes()).b);
    /* A comment before the root element has no name: nothing to write. */
    ASSERT_EQ(kvcfg_load(cfg, "<!--lead--><cfg/>"), 0);
    void *buf = reinterpret_cast<void *>(1);
    uint32_t len = 7;
    EXPECT_EQ(kvcfg_xml_to_buf(cfg, &buf, &len), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(kvcfg_xml_to_buf(nullptr, &buf, &len), -1);
    EXPECT_EQ(kvcfg_xml_to_buf(cfg, nullptr, &len), -1);
}

TEST_F(KvcfgBin, FormsOver16MiBCannotBeWritten)
{
    std::string big(17u << 20, 'v');
    ASSERT_EQ(kvcfg_set(cfg, big.c_str(), "/@huge"), 0);
    void *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(kvcfg_xml_to_buf(cfg, &buf, &len), -1);
    EXPECT_EQ(buf, nullptr);
    /* Just under the ceiling still fits. */
    std::string fits((16u << 20) - 64, 'v');
    ASSERT_EQ(kvcfg_set(cfg, fits.c_str(), "/@huge"), 0);
    ASSERT_EQ(kvcfg_xml_to_buf(cfg, &buf, &len), 0);
    EXPECT_GT(len, 16000000u);
    free(buf);
}

TEST_F(KvcfgBin, BadTopRecordsLeaveTheDocumentWhole)
{
    ASSERT_EQ(kvcfg_load(cfg, "<cfg><keep/></cfg>"), 0);
    const std::string before = printed(cfg);
    std::vector<uint8_t> ex = cfg_a_x1_form().b;
    std::vector<std::vector<uint8_t>> bad = {
        {},
        {1, 2, 3},
        std::vector<uint8_t>(ex.begin(), ex.end() - 1),           /* shorter than L + 4 */
        Bytes().u32(0xffffffffu).raw("xxxx").b,                   /* length past the end */
        Bytes().u32(3).raw("abc").b,                               /* L below 4 */
        element("", Bytes(), Bytes()).b,                           /* zero-length name ... */
        Bytes().u32(8).u32(0).u32(0).b,                            /* ... and a length-0 string */
        Bytes().u32(12).u32(4).raw("cfgX").u32(0).b,               /* name without its NUL */
        Bytes().u32(13).u32(5).raw("cf").b,                        /* name past the record */
        element("a b", Bytes(), Bytes()).b,                        /* not an XML name */
        element("<x", Bytes(), Bytes()).b,
        Bytes().u32(10).str("cfg").u32(0xfffffff0u).b,             /* attr list past the end */
        Bytes().u32(16).str("cfg").u32(0).u32(0x7fffffffu).b,      /* element list past the end */
    };
    for (size_t i = 0; i < bad.size(); i++) {
        EXPECT_EQ(kvcfg_buf_to_xml(cfg, bad[i].empty() ? reinterpret_cast<const uint8_t *>("")
                                                       : bad[i].data(),
                                   static_cast<int>(bad[i].size())),
                  -1)
            << "case " << i;
        EXPECT_EQ(printed(cfg), before) << "case " << i;
    }
    EXPECT_EQ(kvcfg_buf_to_xml(cfg, nullptr, 4), -1);
    EXPECT_EQ(kvcfg_buf_to_xml(nullptr, ex.data(), 50), -1);
    EXPECT_EQ(kvcfg_buf_to_xml(cfg, ex.data(), -5), -1);
}

/* Regression: a refused child record was skipped (with its subtree) and the read
 * still answered 0, so a form lost elements without a word. Any refused part
 * below the root now refuses the whole form, and the document stays as it was. */
TEST_F(KvcfgBin, RefusedPartsRefuseTheWholeForm)
{
    ASSERT_EQ(kvcfg_load(cfg, "<cfg><keep/></cfg>"), 0);
    const std::string before = printed(cfg);
    const Bytes first = element("first", Bytes(), Bytes());
    const Bytes last = element("last", Bytes().str("k").str("v"), Bytes());
    struct Case {
        const char *what;
        Bytes attrs;
        Bytes bad_kid;
    } cases[] = {
        {"name string longer than its record", Bytes(), Bytes().u32(12).u32(200).raw("longname")},
        {"bad attribute name", Bytes(), element("bad", Bytes().str("1x").str("v"), Bytes())},
        {"record longer than the list", Bytes(), Bytes().u32(400).raw("abcd")},
        {"bytes that form no record", Bytes(), Bytes().raw("ab")},
        {"grandchild refused", Bytes(),
         element("mid", Bytes(), element("a b", Bytes(), Bytes()))},
        {"attribute pair without its value", Bytes().str("a").str("1").str("b"), Bytes()},
        {"attribute bytes that form no pair", Bytes().str("a").str("1").raw("xy"), Bytes()},
    };
    for (const Case &c : cases) {
        Bytes kids;
        kids.add(first).add(c.bad_kid).add(last);
        EXPECT_EQ(read_form(element("cfg", c.attrs, kids).b), -1) << c.what;
        EXPECT_EQ(printed(cfg), before) << c.what;
    }
    Bytes kids;
    kids.add(first).add(last);
    ASSERT_EQ(read_form(element("cfg", Bytes(), kids).b), 0);
    EXPECT_EQ(printed(cfg), "<cfg>\n\t<first/>\n\t<last k=\"v\"/>\n</cfg>\n");

    /* Attribute pairs: a later equal name replaces the value. */
    Bytes attrs;
    attrs.str("a").str("1").str("a").str("2");
    ASSERT_EQ(read_form(element("cfg", attrs, Bytes()).b), 0);
    EXPECT_EQ(printed(cfg), "<cfg a=\"2\"/>\n");
}

/* Regression: names and values that XML text cannot hold (bytes that are not
 * UTF-8, control characters) were read, and the document then printed to a text
 * that did not load again: a flushed file was lost at its next open. */
TEST_F(KvcfgBin, RecordsTheTextFormCannotHoldAreRefused)
{
    struct Case {
        const char *what;
        Bytes attrs;
        const char *name;
    } cases[] = {
        {"name not UTF-8", Bytes(), "a\xff"},
        {"name cut UTF-8", Bytes(), "a\xc3"},
        {"value with a control byte", Bytes().str("x").str("v\x01"), "a"},
        {"value not UTF-8", Bytes().str("x").str("\xc0\x80"), "a"},
        {"value with a surrogate", Bytes().str("x").str("\xed\xa0\x80"), "a"},
        {"attribute name not UTF-8", Bytes().str("x\xfe").str("1"), "a"},
    };
    ASSERT_EQ(kvcfg_load(cfg, "<cfg><keep/></cfg>"), 0);
    const std::string before = printed(cfg);
    for (const auto &c : cases) {
        /* As a child or as the top record: the whole form is refused. */
        Bytes kids;
        kids.add(element(c.name, c.attrs, Bytes())).add(element("ok", Bytes(), Bytes()));
        EXPECT_EQ(read_form(element("cfg", Bytes(), kids).b), -1) << c.what;
        EXPECT_EQ(read_form(element(c.name, c.attrs, Bytes()).b), -1) << c.what;
        EXPECT_EQ(printed(cfg), before) << c.what;
    }
    /* Text that XML can hold loads, prints and loads again. */
    ASSERT_EQ(read_form(element("cfg", Bytes().str("x").str("caf\xc3\xa9 <&>\t\"'"), Bytes()).b), 0);
    std::string text = printed(cfg);
    int rc = -1;
    EXPECT_EQ(reprint(text, &rc), text);
    EXPECT_EQ(rc, IXML_SUCCESS);
}

/* Regression: a document with a non-ASCII attribute name loaded from text and was
 * written, and the reader refused it as the top record or, below the root, dropped
 * the element and still answered 0. Whatever the text form loads, the binary form
 * carries whole. */
TEST_F(KvcfgBin, WhatTheTextFormLoadsTheBinaryFormCarriesWhole)
{
    std::string deepest;
    for (int i = 0; i < 255; i++)
        deepest += "<e>";
    deepest += "<e/>";
    for (int i = 0; i < 255; i++)
        deepest += "</e>";
    const std::string docs[] = {
        "<m n\xc3\xa9=\"1\"/>",
        "<cfg><m n\xc3\xa9=\"1\"/><n/></cfg>",
        "<cfg><\xc3\xa9l x=\"1\"><\xc3\xbc _a=\"\" b-c.d=\"&lt;&amp;&#169;\"/></\xc3\xa9l></cfg>",
        "<cfg><a ns:x=\"\xe2\x82\xac\" y=\"&#x1F600;\"/></cfg>",
        deepest,
    };
    for (const std::string &text : docs) {
        SCOPED_TRACE(text.substr(0, 60));
        ASSERT_EQ(kvcfg_load(cfg, text.c_str()), 0);
        std::vector<uint8_t> form = write_form();
        ASSERT_FALSE(form.empty());
        kvcfg_t *back = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(kvcfg_buf_to_xml(back, form.data(), static_cast<int>(form.size())), 0);
        EXPECT_EQ(printed(back), printed(cfg));
        kvcfg_close(back);
    }
    /* A tree the text form could not hold (built through ixml itself) is not
     * written: the save fails instead of handing out a form that loses it. */
    ASSERT_EQ(kvcfg_load(cfg, "<cfg><a/></cfg>"), 0);
    IXML_Node *a = cfg->doc->n.firstChild->firstChild;
    ASSERT_EQ(ixmlElement_setAttribute(reinterpret_cast<IXML_Element *>(a),
                                       const_cast<char *>("x"), const_cast<char *>("v\x01")),
              IXML_SUCCESS);
    void *buf = reinterpret_cast<void *>(1);
    uint32_t len = 7;
    EXPECT_EQ(kvcfg_xml_to_buf(cfg, &buf, &len), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
}

/* Nesting is capped where the text parser caps it: 256 levels are read, a
 * deeper form is refused whole (it was cut at 256 levels, answering 0). */
TEST_F(KvcfgBin, NestingIsCapped)
{
    ASSERT_EQ(kvcfg_load(cfg, "<cfg><keep/></cfg>"), 0);
    const std::string before = printed(cfg);
    Bytes rec = element("e", Bytes(), Bytes());
    for (int i = 0; i < 300; i++)
        rec = element("e", Bytes(), rec);
    EXPECT_EQ(read_form(rec.b), -1);
    EXPECT_EQ(printed(cfg), before);

    rec = element("e", Bytes(), Bytes());
    for (int i = 1; i < 256; i++)
        rec = element("e", Bytes(), rec);
    ASSERT_EQ(read_form(rec.b), 0);
    int depth = 0;
    for (IXML_Node *n = cfg->doc->n.firstChild; n != nullptr; n = n->firstChild)
        depth++;
    EXPECT_EQ(depth, 256);
}

TEST_F(KvcfgBin, SaveAndLoadFiles)
{
    ASSERT_EQ(kvcfg_load(cfg, "<cfg><a x=\"1\"/></cfg>"), 0);
    std::string path = dir / "conf.bin";
    ASSERT_EQ(kvcfg_save_to_bin(cfg, path.c_str()), 0);
    const std::vector<uint8_t> ex = cfg_a_x1_form().b;
    std::string expect(ex.begin(), ex.end());
    EXPECT_EQ(ReadFile(path), expect);
    EXPECT_EQ(ReadFile(path + ".bak"), expect);

    kvcfg_t *other = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    ASSERT_EQ(kvcfg_load_from_bin(other, path.c_str()), 0);
    EXPECT_EQ(printed(other), "<cfg>\n\t<a x=\"1\"/>\n</cfg>\n");
    kvcfg_close(other);

    /* A form that cannot be built leaves the old file whole. */
    ASSERT_EQ(kvcfg_load(cfg, "<!--lead--><cfg/>"), 0);
    EXPECT_EQ(kvcfg_save_to_bin(cfg, path.c_str()), -1);
    EXPECT_EQ(ReadFile(path), expect);

    ASSERT_EQ(kvcfg_load(cfg, "<cfg/>"), 0);
    EXPECT_EQ(kvcfg_save_to_bin(cfg, (dir / "nodir/conf.bin").c_str()), -1);
    EXPECT_FALSE(FileExists(dir / "nodir"));
    EXPECT_EQ(kvcfg_save_to_bin(cfg, nullptr), -1);

    /* Through an open stream of a file that does not exist yet. */
    std::string fresh = dir / "fresh.bin";
    FILE *fp = fopen(fresh.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    unlink(fresh.c_str());
    EXPECT_EQ(kvcfg_save_to_binfp(cfg, fresh.c_str(), fp), 0);
    fclose(fp);
    EXPECT_TRUE(FileExists(fresh + ".bak"));
    EXPECT_EQ(kvcfg_save_to_binfp(cfg, "nofolder", stdout), -1);

    /* Loading: empty, missing and bad files fail and keep the document. */
    std::string empty = dir / "empty.bin";
    WriteFile(empty, "");
    EXPECT_EQ(kvcfg_load_from_bin(cfg, empty.c_str()), -1);
    EXPECT_EQ(kvcfg_load_from_bin(cfg, (dir / "missing.bin").c_str()), -1);
    WriteFile(empty, "\x30\x00\x00\x00garbage");
    EXPECT_EQ(kvcfg_load_from_bin(cfg, empty.c_str()), -1);
    EXPECT_EQ(printed(cfg), "<cfg/>\n");
    EXPECT_EQ(kvcfg_load_from_binfp(cfg, nullptr), -1);
}

/* Regression: the save emptied the file before it wrote the backup, so a backup
 * that could not be written (a folder or a link planted at its name) lost the file. */
TEST_F(KvcfgBin, FailedBackupLeavesTheFileWhole)
{
    std::string path = dir / "conf.bin";
    ASSERT_EQ(kvcfg_load(cfg, "<cfg><a x=\"1\"/></cfg>"), 0);
    ASSERT_EQ(kvcfg_save_to_bin(cfg, path.c_str()), 0);
    const std::string saved = ReadFile(path);
    ASSERT_EQ(unlink((path + ".bak").c_str()), 0);
    ASSERT_EQ(mkdir((path + ".bak").c_str(), 0700), 0);
    ASSERT_EQ(kvcfg_load(cfg, "<cfg><b/></cfg>"), 0);
    EXPECT_EQ(kvcfg_save_to_bin(cfg, path.c_str()), -1);
    EXPECT_EQ(ReadFile(path), saved);
    ASSERT_EQ(rmdir((path + ".bak").c_str()), 0);
    std::string victim = dir / "victim";
    WriteFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), (path + ".bak").c_str()), 0);
    EXPECT_EQ(kvcfg_save_to_bin(cfg, path.c_str()), -1);
    EXPECT_EQ(ReadFile(path), saved);
    EXPECT_EQ(ReadFile(victim), "precious");
}

/* Every committed input of each fuzz target goes through its check again. */
TEST(KvcfgFuzzCorpus, ReplaysEveryCommittedInput)
{
    const struct {
        const char *folder;
        int (*check)(const uint8_t *, size_t);
        int at_least;
    } targets[] = {
        {"fuzz_corpus", kvcfg_fuzz_bin, 5},
        {"fuzz_corpus_text", kvcfg_fuzz_text, 5},
        {"fuzz_corpus_path", kvcfg_fuzz_path, 5},
    };
    for (const auto &t : targets) {
        int count = 0;
        for (const auto &entry :
             std::filesystem::directory_iterator(std::string(KVCFG_FUZZ_CORPUS_DIR) + "/" + t.folder)) {
            SCOPED_TRACE(entry.path().string());
            std::string data = ReadFile(entry.path().string());
            EXPECT_EQ(t.check(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0);
            count++;
        }
        EXPECT_GE(count, t.at_least) << t.folder;
    }
}
