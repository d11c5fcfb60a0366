/* Path language, resolution, building and the path operations. */
#include <string.h>

#include <string>
#include <vector>

#include "kvcfg_test_util.h"

namespace {

struct HookCall {
    int op;
    std::string path;
    std::string old;
    bool has_old;
};
std::vector<HookCall> g_calls;

void record_hook(kvcfg_t *, int op, const char *path, const char *old)
{
    g_calls.push_back({op, path ? path : "<null>", old ? old : "", old != nullptr});
}

/* An in-memory handle holding `xml`. */
class KvcfgPath : public ::testing::Test {
protected:
    kvcfg_t *cfg = nullptr;
    void SetUp() override
    {
        g_calls.clear();
        cfg = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
        ASSERT_NE(cfg, nullptr);
    }
    void TearDown() override { kvcfg_close(cfg); }
    void load(const char *xml)
    {
        ASSERT_EQ(kvcfg_load(cfg, xml), 0);
        cfg->dirty = 0;
    }
    std::string get(const char *path, int index = 0)
    {
        const char *v = nullptr;
        int rc = kvcfg_get(cfg, &v, index, path);
        if (rc != 0)
            return "rc=" + std::to_string(rc);
        return v;
    }
};

const char kDoc[] =
    "<cfg>"
    "<module name=\"scan\" n=\"010\" v=\"2.5\"><param value=\"1\"/><param value=\"2\"/>"
    "<param value=\"3\"/></module>"
    "<module name=\"upd\"><param value=\"9\" x=\"8\"/></module>"
    "<module name=\"x y\"/>"
    "<list><item>first</item><item/></list>"
    "</cfg>";

}  // namespace

TEST_F(KvcfgPath, QueriesSelectWhatTheLanguageSays)
{
    load(kDoc);
    struct Case {
        const char *path;
        int count;
    } cases[] = {
        {"module", 3},
        {"module[0]", 1},
        {"module[3]", -3},
        {"*", 4},
        {"*/param", 4},
        {"module/param", 4},
        {"module[@*]", 3},
        {"list[@*]", -3},
        {"module[@name]", 3},
        {"module[@name=\"upd\"]/param", 1},
        {"module[@name = \"scan\"]", 1},
        {"module[@name=\"x y\"]", 1},       /* quoted values keep their blanks */
        {"module[@name!=\"scan\"]", 2},
        {"module[@name!\"scan\"]", 2},
        {"module[@n=8]", 1},                /* 010 read as an integer (octal) */
        {"module[@n=010]", 1},
        {"module[@n=0x8]", 1},
        {"module[@n=\"010\"]", 1},          /* quoted: text comparison */
        {"module[@n=\"8\"]", -3},
        {"module[@v<2.6]", 1},              /* doubles */
        {"module[@v>2U]", 1},
        {"module/param[@value>=2]", 3},
        {"module/param[@value>2]", 2},
        {"module/param[@value<=2]", 2},
        {"module/param[@value<2]", 1},
        {"module/param[@value<1.5]", 1},
        {"module/param[@value<=2][1]", 1},  /* positions count before the other predicates */
        {"module/param[last()]", 2},
        {"module[param]", 2},
        {"module[param[2]]", 1},            /* needs at least three params */
        {"module[param[@value=\"3\"]]", 1},
        {"module[param][@x=\"8\"]", 1},     /* applies to the child, like param[@x="8"] */
        {"module[param[last()]]", -3},      /* last() at any depth keeps the last module only */
        {"list[item[last()]]", 1},
        {"module[param[@value=\"3\"]][@name=\"scan\"]", 1},
        {"module[param[@value=\"3\"]][@name=\"upd\"]", -3},
        {"missing", -3},
        {"module/missing", -3},
        {"//module//param/", 4},            /* runs of '/' are one separator */
        {"module[@name=\"scan]", 3},        /* unclosed quote: the rest is ignored */
    };
    for (const auto &c : cases)
        EXPECT_EQ(kvcfg_cnt(cfg, c.path), c.count) << c.path;

    EXPECT_EQ(get("module[1]/@name"), "upd");
    EXPECT_EQ(get("module[last()]/@name"), "x y");
    EXPECT_EQ(get("module[param[@value=\"3\"]]/@name"), "scan");
    EXPECT_EQ(get("module/param/@value", 3), "9");
    EXPECT_EQ(get("module/param/@value", 4), "rc=-3");
    EXPECT_EQ(get("module/param/@value", -1), "rc=-3");
    EXPECT_EQ(get("list/item"), "first");
    EXPECT_EQ(get("list/item", 1), "rc=-4");  /* no text child */
    EXPECT_EQ(get("module"), "rc=-4");
    EXPECT_EQ(get("nothing"), "rc=-3");
    EXPECT_EQ(kvcfg_get(cfg, nullptr, 0, "module"), -1);
}

TEST_F(KvcfgPath, PredicateTableHoldsAtMost256Entries)
{
    load(kDoc);
    /* Positions are counted from 0: [0] holds for the first module only. */
    std::string step = "module";
    for (int i = 0; i < 256; i++)
        step += "[0]";
    EXPECT_EQ(kvcfg_cnt(cfg, step.c_str()), 1);
    /* Predicates past the 256th are ignored, even ones that would fail. */
    for (int i = 0; i < 44; i++)
        step += "[5]";
    EXPECT_EQ(kvcfg_cnt(cfg, step.c_str()), 1);
    std::string failing = "module";
    for (int i = 0; i < 255; i++)
        failing += "[0]";
    failing += "[5]";
    EXPECT_EQ(kvcfg_cnt(cfg, failing.c_str()), -3);
}

TEST_F(KvcfgPath, ResolveReportsTheRest)
{
    load(kDoc);
    char path[] = "/cfg/module/nothing/more";
    char *rest = nullptr;
    IXML_NodeList *list = ixmlNode_parsePath_KV(&cfg->doc->n, path, &rest);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ixmlNodeList_length(list), 3u);
    EXPECT_STREQ(rest, "nothing/more");
    ixmlNodeList_free(list);

    char whole[] = "/cfg/list/item";
    list = ixmlNode_parsePath_KV(&cfg->doc->n, whole, &rest);
    EXPECT_STREQ(rest, "");
    EXPECT_EQ(ixmlNodeList_length(list), 2u);
    ixmlNodeList_free(list);

    /* Nothing matches: the start node alone. */
    char none[] = "other";
    list = ixmlNode_parsePath_KV(&cfg->doc->n, none, &rest);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->nodeItem, &cfg->doc->n);
    EXPECT_STREQ(rest, "other");
    ixmlNodeList_free(list);
}

TEST_F(KvcfgPath, MakingPaths)
{
    load("<cfg><list><item/><item/></list><one><item/></one></cfg>");
    EXPECT_EQ(kvcfg_mkpath(cfg, "list"), -5);
    EXPECT_EQ(cfg->dirty, 0);
    EXPECT_EQ(kvcfg_mkpath(cfg, "list/item[2]"), 0);
    EXPECT_EQ(kvcfg_cnt(cfg, "list/item"), 3);
    EXPECT_EQ(cfg->dirty, 1);
    EXPECT_EQ(kvcfg_mkpath(cfg, "one/item[2]"), -4);
    struct Case {
        const char *path;
        int rc;
    } cases[] = {
        {"a/b/c", 0},
        {"a/b/c", -5},
        {"x[0]/y[0]/z", 0},
        {"p/q[1]", -4},    /* only the first missing step may carry an index */
        {"@attr", -4},
        {"zz/*", -4},
        {"n/@attr", -4},
        {"1abc", -4},
        {"bad[x]", -4},
        {"bad[1", -4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kvcfg_mkpath(cfg, c.path), c.rc) << c.path;
    EXPECT_EQ(printed(cfg),
              "<cfg>\n\t<list>\n\t\t<item/>\n\t\t<item/>\n\t\t<item/>\n\t</list>\n"
              "\t<one>\n\t\t<item/>\n\t</one>\n"
              "\t<a>\n\t\t<b>\n\t\t\t<c/>\n\t\t</b>\n\t</a>\n"
              "\t<x>\n\t\t<y>\n\t\t\t<z/>\n\t\t</y>\n\t</x>\n</cfg>\n");
    EXPECT_EQ(kvcfg_mkpath(nullptr, "a"), -1);
    EXPECT_EQ(kvcfg_mkpath(cfg, nullptr), -1);
}

TEST_F(KvcfgPath, SetReportsAddedThenChangedThenNothing)
{
    ASSERT_EQ(kvcfg_reg_hook(cfg, record_hook), 0);
    ASSERT_EQ(kvcfg_set(cfg, "5", "module/param/@value"), 0);
    EXPECT_EQ(get("module/param/@value"), "5");
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].op, KVCFG_HOOK_ADDED);
    EXPECT_EQ(g_calls[0].path, "/module/param/@value");
    EXPECT_FALSE(g_calls[0].has_old);

    ASSERT_EQ(kvcfg_set(cfg, "6", "module/param/@value"), 0);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].op, KVCFG_HOOK_CHANGED);
    EXPECT_EQ(g_calls[1].path, "/module/param/@value");
    EXPECT_EQ(g_calls[1].old, "5");

    ASSERT_EQ(kvcfg_set(cfg, "6", "module/param/@value"), 0);
    EXPECT_EQ(g_calls.size(), 2u);

    /* Element text: added, then changed with the old text. */
    ASSERT_EQ(kvcfg_set(cfg, "hello", "module/name"), 0);
    EXPECT_EQ(get("module/name"), "hello");
    ASSERT_EQ(kvcfg_set(cfg, "bye", "module/name"), 0);
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(g_calls[3].op, KVCFG_HOOK_CHANGED);
    EXPECT_EQ(g_calls[3].old, "hello");
    /* An attribute of the root element and the root itself. */
    ASSERT_EQ(kvcfg_set(cfg, "2", "/@version"), 0);
    EXPECT_EQ(g_calls.back().path, "/@version");
    EXPECT_EQ(kvcfg_del(cfg, ""), 0);
    EXPECT_EQ(g_calls.back().op, KVCFG_HOOK_DELETED);
    EXPECT_EQ(g_calls.back().path, "/");
    EXPECT_EQ(printed(cfg), "<cfg/>\n");

    /* Text cannot be set on an element holding elements. */
    ASSERT_EQ(kvcfg_mkpath(cfg, "m/p"), 0);
    EXPECT_EQ(kvcfg_set(cfg, "x", "m"), -4);
    EXPECT_EQ(kvcfg_set(cfg, "x", "noslash"), -4);
    EXPECT_EQ(kvcfg_set(cfg, nullptr, "a/b"), -1);
    EXPECT_EQ(kvcfg_unreg_hook(cfg), 0);
    EXPECT_EQ(kvcfg_hook(cfg, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(kvcfg_reg_hook(cfg, nullptr), -1);
}

TEST_F(KvcfgPath, AddUnderEveryBaseNode)
{
    load("<cfg><module/><module/><module/></cfg>");
    ASSERT_EQ(kvcfg_reg_hook(cfg, record_hook), 0);
    ASSERT_EQ(kvcfg_add(cfg, "param/@value", "7", "module"), 0);
    EXPECT_EQ(kvcfg_cnt(cfg, "module/param[@value=7]"), 3);
    ASSERT_EQ(g_calls.size(), 1u); /* reported for the first node only */
    EXPECT_EQ(g_calls[0].path, "/module/param/@value");
    ASSERT_EQ(kvcfg_add(cfg, "/@x", "1", "module"), 0);
    EXPECT_EQ(kvcfg_cnt(cfg, "module[@x=1]"), 3);
    ASSERT_EQ(kvcfg_add(cfg, "note", "t", "module[1]"), 0);
    EXPECT_EQ(get("module[1]/note"), "t");
    /* The base is made when missing. */
    ASSERT_EQ(kvcfg_add(cfg, "leaf", nullptr, "new/base"), 0);
    EXPECT_EQ(kvcfg_cnt(cfg, "new/base/leaf"), 1);
    EXPECT_EQ(kvcfg_add(cfg, "", "v", "module"), -1);
    EXPECT_EQ(kvcfg_add(cfg, "a", "v", nullptr), -1);
    EXPECT_EQ(kvcfg_add(cfg, "@bad[", "v", "module[@x=\"nomatch\"]"), -4);
}

TEST_F(KvcfgPath, DeleteKeepsARootUnderThePrefixName)
{
    load("<settings><a/><a/><b/></settings>");
    EXPECT_STREQ(cfg->prefix, "/settings/");
    EXPECT_EQ(kvcfg_del(cfg, "missing"), -3);
    EXPECT_EQ(kvcfg_del(cfg, "a"), 0);
    EXPECT_EQ(printed(cfg), "<settings>\n\t<b/>\n</settings>\n");
    EXPECT_EQ(kvcfg_del(cfg, ""), 0);
    EXPECT_EQ(printed(cfg), "<settings/>\n");
    /* Later changes land inside that one root. */
    EXPECT_EQ(kvcfg_set(cfg, "1", "m/@v"), 0);
    EXPECT_EQ(printed(cfg), "<settings>\n\t<m v=\"1\"/>\n</settings>\n");
    const char *v = reinterpret_cast<const char *>(1);
    EXPECT_EQ(kvcfg_path_get(cfg, &v, 0, 1, "m/@v"), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(printed(cfg), "<settings>\n\t<m/>\n</settings>\n");
}

/* Regression: names that are not XML names were built, and the saved document
 * then failed to load, losing the whole file at its next open. */
TEST_F(KvcfgPath, UnsavableNamesAreNotBuilt)
{
    load("<cfg/>");
    const char *bad[] = {"a<b", "a b/c", "ok/x\"y", "a=b", "ok/t\xff", "a]"};
    for (const char *path : bad) {
        EXPECT_EQ(kvcfg_mkpath(cfg, path), -4) << path;
        EXPECT_EQ(kvcfg_set(cfg, "1", (std::string(path) + "/@v").c_str()), -4) << path;
        EXPECT_EQ(kvcfg_add(cfg, path, "1", ""), -4) << path;
    }
    EXPECT_EQ(printed(cfg), "<cfg/>\n");
    EXPECT_EQ(kvcfg_mkpath(cfg, "ns:a-b.c_d/t\xc3\xa9t\xc3\xa9"), 0);
    std::string text = printed(cfg);
    int rc = -1;
    EXPECT_EQ(reprint(text, &rc), text);
    EXPECT_EQ(rc, IXML_SUCCESS);
}

/* Regression: the name after '@' was not checked: "a/@", "a/@1" and the like were
 * set, and the saved document no longer loaded; a refused name still made the
 * element before it. Bad attribute names are refused like element names, before
 * anything is built, by every call that takes one. */
TEST_F(KvcfgPath, UnsavableAttributeNamesAreRefusedBeforeAnythingIsBuilt)
{
    const char *bad[] = {"@", "@1", "@[0]ue", "@x y", "@a<b", "@-x", "@x\"", "@t\xff", "@a=b"};
    for (const char *attr : bad) {
        SCOPED_TRACE(attr);
        load("<cfg><module/></cfg>");
        const std::string before = printed(cfg);
        for (const char *elem : {"a", "module", "new/deeper"}) {
            std::string path = std::string(elem) + "/" + attr;
            EXPECT_EQ(kvcfg_set(cfg, "zz", path.c_str()), -4) << path;
            EXPECT_EQ(kvcfg_add(cfg, attr, "zz", elem), -4) << path;
            EXPECT_EQ(kvcfg_add(cfg, (std::string("p/") + attr).c_str(), "zz", elem), -4) << path;
        }
        EXPECT_EQ(printed(cfg), before);
        EXPECT_EQ(cfg->dirty, 0);
    }
    /* Good names still work, and what they make loads again. */
    load("<cfg/>");
    EXPECT_EQ(kvcfg_set(cfg, "1", "a/@_x"), 0);
    EXPECT_EQ(kvcfg_set(cfg, "2", "a/@ns:b-c.d"), 0);
    EXPECT_EQ(kvcfg_add(cfg, "p/@t\xc3\xa9", "3", "a"), 0);
    std::string text = printed(cfg);
    int rc = -1;
    EXPECT_EQ(reprint(text, &rc), text);
    EXPECT_EQ(rc, IXML_SUCCESS);
    EXPECT_EQ(get("a/@ns:b-c.d"), "2");
}

/* Regression: when the paths do not start at the root element's name (a comment
 * before the root keeps the "/cfg/" prefix; a binary form or a content copy put in
 * a root of another name), a change made a second top-level element, and the
 * saved document no longer loaded. */
TEST_F(KvcfgPath, ChangesNeverMakeASecondTopLevelElement)
{
    load("<!--lead--><settings><a>1</a></settings>");
    EXPECT_EQ(cfg->prefix, nullptr);
    const std::string before = printed(cfg);
    EXPECT_EQ(kvcfg_mkpath(cfg, "x/y"), -4);
    EXPECT_EQ(kvcfg_set(cfg, "2", "x/y"), -4);
    EXPECT_EQ(kvcfg_set(cfg, "2", "x/@v"), -4);
    EXPECT_EQ(kvcfg_add(cfg, "p/@v", "1", "x"), -4);
    EXPECT_EQ(printed(cfg), before);

    /* An empty root name makes a prefix without steps: the base is the document. */
    load("<cfg/>");
    ASSERT_EQ(kvcfg_set_xroot(cfg, ""), 0);
    EXPECT_EQ(kvcfg_add(cfg, "p", "1", ""), -4);
    EXPECT_EQ(printed(cfg), "<cfg/>\n");
}

/* Regression found by the path fuzz target: a value made only of blanks was
 * printed as it is, and the next load dropped it (blank runs between tags are not
 * text), so a flushed " " came back as an element without a value. */
TEST_F(KvcfgPath, BlankValuesSurviveAReload)
{
    for (const char *value : {" ", "\t", "\n", " \r\n\t "}) {
        load("<cfg/>");
        SCOPED_TRACE(testing::PrintToString(std::string(value)));
        ASSERT_EQ(kvcfg_set(cfg, value, "s/a"), 0);
        ASSERT_EQ(kvcfg_add(cfg, "item", value, "list"), 0);
        std::string text = printed(cfg);
        kvcfg_t *again = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
        ASSERT_NE(again, nullptr);
        ASSERT_EQ(kvcfg_load(again, text.c_str()), 0);
        const char *v = nullptr;
        EXPECT_EQ(kvcfg_get(again, &v, 0, "s/a"), 0);
        EXPECT_STREQ(v, value);
        EXPECT_EQ(kvcfg_get(again, &v, 0, "list/item"), 0);
        EXPECT_STREQ(v, value);
        EXPECT_EQ(printed(again), text);
        kvcfg_close(again);
    }
    /* Blanks inside other text are written as they are. */
    load("<cfg/>");
    ASSERT_EQ(kvcfg_set(cfg, " a b ", "s/a"), 0);
    EXPECT_EQ(printed(cfg), "<cfg>\n\t<s>\n\t\t<a> a b </a>\n\t</s>\n</cfg>\n");
}

/* Regression found by the path fuzz target: an empty value became an empty text
 * node, printed as "<a></a>", which loads back as an element without a value and
 * prints as "<a/>". An empty value is now no text node at all, before and after a
 * reload alike. */
TEST_F(KvcfgPath, EmptyValuesLoadBackTheSame)
{
    load("<cfg/>");
    ASSERT_EQ(kvcfg_set(cfg, "", "a/b"), 0);
    ASSERT_EQ(kvcfg_add(cfg, "c", "", "a"), 0);
    ASSERT_EQ(kvcfg_set(cfg, "x", "a/d"), 0);
    ASSERT_EQ(kvcfg_set(cfg, "", "a/d"), 0);
    const std::string text = printed(cfg);
    EXPECT_EQ(text, "<cfg>\n\t<a>\n\t\t<b/>\n\t\t<c/>\n\t\t<d/>\n\t</a>\n</cfg>\n");
    EXPECT_EQ(get("a/b"), "rc=-4");
    EXPECT_EQ(get("a/d"), "rc=-4");
    kvcfg_t *again = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(kvcfg_load(again, text.c_str()), 0);
    EXPECT_EQ(printed(again), text);
    kvcfg_close(again);
}

TEST_F(KvcfgPath, OverLongPathsAreRefused)
{
    load(kDoc);
    std::string path(1100, 'a');
    EXPECT_EQ(kvcfg_cnt(cfg, path.c_str()), -1);
    EXPECT_EQ(kvcfg_del(cfg, path.c_str()), -1);
    EXPECT_EQ(kvcfg_set(cfg, "v", ("x/" + path).c_str()), -2);
    EXPECT_EQ(kvcfg_mkpath(cfg, path.c_str()), -2);
    EXPECT_EQ(kvcfg_add(cfg, path.c_str(), "v", "module"), -2);
    /* The limit is on prefix and path together: "/cfg/" + 1017 fits. */
    std::string fits(1017, 'b');
    EXPECT_EQ(kvcfg_mkpath(cfg, fits.c_str()), 0);
    EXPECT_EQ(kvcfg_cnt(cfg, fits.c_str()), 1);
    EXPECT_EQ(kvcfg_mkpath(cfg, (fits + "c").c_str()), -2);
}

/* Regression (path fuzzer): a path nesting more elements than the parser takes built a
 * document that no longer loaded. Up to the limit it is built; one more is refused and
 * changes nothing. */
TEST_F(KvcfgPath, PathsNestingDeeperThanTheParserTakesAreRefused)
{
    load("<cfg/>");
    std::string path = "a";
    for (int depth = 2; depth < 256; depth++) /* the root is the first element */
        path += "/a";
    ASSERT_EQ(kvcfg_mkpath(cfg, path.c_str()), 0);
    const std::string before = printed(cfg);
    EXPECT_EQ(kvcfg_mkpath(cfg, (path + "/a").c_str()), -4);
    EXPECT_EQ(kvcfg_set(cfg, "v", (path + "/b/c").c_str()), -4);
    EXPECT_EQ(printed(cfg), before);
    kvcfg_t *again = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kvcfg_load(again, before.c_str()), 0);
    kvcfg_close(again);
}
