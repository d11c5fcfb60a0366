/* Modules and parameters, content copy, migration and change reports. */
#include <string>
#include <vector>

#include "kvcfg_test_util.h"

namespace {

struct Report {
    int op;
    std::string path;
    std::string old;
};
std::vector<Report> g_reports;

void on_change(kvcfg_t *, int op, const char *path, const char *old)
{
    g_reports.push_back({op, path, old ? old : "<none>"});
}

/* Opens `xml` as a writable document in a temporary file. */
class KvcfgModule : public ::testing::Test {
protected:
    ScratchDir dir;
    std::vector<kvcfg_t *> open_;
    void SetUp() override { g_reports.clear(); }
    void TearDown() override
    {
        for (kvcfg_t *c : open_)
            kvcfg_close(c);
    }
    kvcfg_t *doc(const char *name, const char *xml)
    {
        WriteFile(dir / name, xml);
        kvcfg_t *c = kvcfg_open((dir / name).c_str(), KVCFG_OPEN_NOBACKUP);
        EXPECT_NE(c, nullptr);
        if (c != nullptr)
            open_.push_back(c);
        return c;
    }
};

}  // namespace

TEST_F(KvcfgModule, SetParamValueMakesTheModuleOnce)
{
    kvcfg_t *cfg = doc("a.xml", "<cfg><other/></cfg>");
    EXPECT_EQ(kvcfg_set_param_value(cfg, "scan", "exclude", "/tmp", "r"), 0);
    EXPECT_EQ(printed(cfg),
              "<cfg>\n\t<other/>\n\t<scan>\n\t\t<exclude value=\"/tmp\" option=\"r\"/>\n"
              "\t</scan>\n</cfg>\n");
    EXPECT_EQ(cfg->dirty, 1);
    cfg->dirty = 0;
    EXPECT_EQ(kvcfg_set_param_value(cfg, "scan", "exclude", "/tmp", nullptr), 0);
    EXPECT_EQ(cfg->dirty, 0);
    EXPECT_EQ(kvcfg_set_param_value(cfg, "scan", "exclude", "/var", nullptr), 0);
    EXPECT_EQ(cfg->dirty, 1);
    EXPECT_EQ(kvcfg_set_param_value(cfg, "scan", "level", "3", nullptr), 0);
    const char *opt = "untouched";
    EXPECT_STREQ(kvcfg_get_param_value(cfg, "scan", "exclude", &opt), "/var");
    EXPECT_STREQ(opt, "r");
    opt = "untouched";
    EXPECT_STREQ(kvcfg_get_param_value(cfg, "scan", "level", &opt), "3");
    EXPECT_STREQ(opt, "untouched");
    EXPECT_EQ(kvcfg_get_param_value(cfg, "scan", "none", nullptr), nullptr);
    EXPECT_EQ(kvcfg_get_param_value(cfg, "none", "exclude", nullptr), nullptr);
    EXPECT_EQ(kvcfg_set_param_value(cfg, nullptr, "p", "v", nullptr), -1);

    /* Documents without a kept file refuse module changes. */
    kvcfg_t *mem = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    EXPECT_EQ(kvcfg_set_param_value(mem, "m", "p", "v", nullptr), -1);
    EXPECT_EQ(kvcfg_add_param_list_value(mem, "m", "p", "v", nullptr, 0), -1);
    EXPECT_EQ(kvcfg_del_module(mem, "m"), -1);
    EXPECT_EQ(kvcfg_count_param_list(mem, "m", "p"), -2);
    kvcfg_close(mem);
}

TEST_F(KvcfgModule, ParameterLists)
{
    kvcfg_t *cfg = doc("a.xml", "<cfg><scan><p value=\"a\"/><p value=\"b\"/><tail/></scan></cfg>");
    EXPECT_EQ(kvcfg_add_param_list_value(cfg, "scan", "p", "first", nullptr, 0), 3);
    EXPECT_EQ(kvcfg_add_param_list_value(cfg, "scan", "p", "end", "o", 9), 4);
    EXPECT_EQ(printed(cfg),
              "<cfg>\n\t<scan>\n\t\t<p value=\"first\"/>\n\t\t<p value=\"a\"/>\n"
              "\t\t<p value=\"b\"/>\n\t\t<p value=\"end\" option=\"o\"/>\n\t\t<tail/>\n"
              "\t</scan>\n</cfg>\n");
    EXPECT_EQ(kvcfg_count_param_list(cfg, "scan", "p"), 4);
    EXPECT_EQ(kvcfg_count_param_list(cfg, "scan", "q"), 0);
    EXPECT_EQ(kvcfg_count_param_list(cfg, "none", "p"), -2);
    EXPECT_EQ(kvcfg_count_param_list(nullptr, "scan", "p"), -1);

    EXPECT_EQ(kvcfg_set_param_list_value(cfg, "scan", "p", "A", nullptr, 1), 4);
    EXPECT_STREQ(kvcfg_get_param_list_value(cfg, "scan", "p", 1, nullptr), "A");
    EXPECT_EQ(kvcfg_set_param_list_value(cfg, "scan", "p", "new", nullptr, 7), 5);
    EXPECT_EQ(kvcfg_set_param_list_value(cfg, "fresh", "p", "v", nullptr, 3), 1);
    EXPECT_EQ(kvcfg_set_param_list_value(cfg, "scan", "p", "v", nullptr, -1), -2);

    EXPECT_EQ(kvcfg_del_param_list_value(cfg, "scan", "p", 5), -2);
    EXPECT_EQ(kvcfg_del_param_list_value(cfg, "scan", "p", 4), 4);
    EXPECT_EQ(kvcfg_del_param_list_value(cfg, "scan", "q", 0), -3);
    EXPECT_EQ(kvcfg_del_param_list_value(cfg, "none", "p", 0), -3);
    EXPECT_EQ(kvcfg_del_param_list_value(cfg, "scan", "p", -1), -2);
    const char *opt = nullptr;
    EXPECT_STREQ(kvcfg_get_param_list_value(cfg, "scan", "p", 3, &opt), "end");
    EXPECT_STREQ(opt, "o");
    EXPECT_EQ(kvcfg_get_param_list_value(cfg, "scan", "p", 4, nullptr), nullptr);
    EXPECT_EQ(kvcfg_get_param_list_value(cfg, "scan", "p", -1, nullptr), nullptr);

    EXPECT_EQ(kvcfg_del_param(cfg, "scan", "p"), 1);
    EXPECT_EQ(kvcfg_count_param_list(cfg, "scan", "p"), 3);
    EXPECT_EQ(kvcfg_del_param(cfg, "scan", "zzz"), 0);
    EXPECT_EQ(kvcfg_del_module(cfg, "scan"), 1);
    EXPECT_EQ(kvcfg_del_module(cfg, "scan"), 0);
}

TEST_F(KvcfgModule, ModuleLookupScope)
{
    kvcfg_t *cfg = doc("a.xml", "<cfg><group><scan><p value=\"deep\"/></scan></group></cfg>");
    /* Only the root's own children for the single-value reader ... */
    EXPECT_EQ(kvcfg_get_param_value(cfg, "scan", "p", nullptr), nullptr);
    /* ... the first module anywhere for the list reader. */
    EXPECT_STREQ(kvcfg_get_param_list_value(cfg, "scan", "p", 0, nullptr), "deep");
}

TEST_F(KvcfgModule, ContentCopies)
{
    kvcfg_t *src = doc("src.xml",
                       "<cfg><HEAD_CHECK/><m a=\"1\"><!--note--><p/></m><n/><TAIL_CHECK/></cfg>");
    kvcfg_t *dst = doc("dst.xml", "<cfg><keep/></cfg>");
    ASSERT_EQ(kvcfg_reg_hook(dst, on_change), 0);

    EXPECT_EQ(kvcfg_get_content(src, dst, "m"), 0);
    EXPECT_EQ(printed(dst),
              "<cfg>\n\t<keep/>\n\t<m a=\"1\">\n\t\t<!--note-->\n\t\t<p/>\n\t</m>\n</cfg>\n");
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].op, KVCFG_HOOK_ADDED);
    EXPECT_EQ(g_reports[0].path, "/m");
    EXPECT_EQ(kvcfg_get_content(src, dst, "none"), -3);

    /* Add under a path that is made first. */
    EXPECT_EQ(kvcfg_add_content(dst, src, 0, "box"), 0);
    EXPECT_EQ(kvcfg_cnt(dst, "box/m/p"), 1);
    EXPECT_EQ(kvcfg_cnt(dst, "box/n"), 1);
    EXPECT_EQ(kvcfg_cnt(dst, "box/HEAD_CHECK"), -3);
    EXPECT_EQ(kvcfg_add_content(dst, src, KVCFG_CONTENT_NO_MKPATH, "nobox"), -3);

    /* Set replaces each node found by the source's children. */
    g_reports.clear();
    EXPECT_EQ(kvcfg_set_content(dst, src, 0, "keep"), 0);
    EXPECT_EQ(kvcfg_cnt(dst, "keep"), -3);
    EXPECT_EQ(kvcfg_cnt(dst, "n"), 1);
    ASSERT_EQ(g_reports.size(), 3u);
    EXPECT_EQ(g_reports[2].op, KVCFG_HOOK_DELETED);
    EXPECT_EQ(g_reports[2].path, "/keep");

    /* Set at the root replaces the whole root element. */
    g_reports.clear();
    EXPECT_EQ(kvcfg_set_content(dst, src, 0, ""), 0);
    EXPECT_EQ(printed(dst), printed(src));
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].op, KVCFG_HOOK_CHANGED);
    EXPECT_EQ(g_reports[0].path, "/");

    /* A source holding only the check elements has nothing to add. */
    kvcfg_t *checks = doc("checks.xml", "<cfg><HEAD_CHECK/><TAIL_CHECK/></cfg>");
    EXPECT_EQ(kvcfg_add_content(dst, checks, 0, "x"), -1);
    /* The source must have the root "cfg". */
    kvcfg_t *other = doc("other.xml", "<settings><a/></settings>");
    EXPECT_EQ(kvcfg_add_content(dst, other, 0, "x"), -3);
    EXPECT_EQ(kvcfg_get_content(nullptr, dst, "x"), -1);
}

TEST_F(KvcfgModule, MigrationMirrorsTheSource)
{
    kvcfg_t *src = doc("src.xml", "<cfg v=\"9\"><a x=\"1\"><c/></a><a x=\"2\"/></cfg>");
    kvcfg_t *dst = doc("dst.xml",
                       "<cfg><p><a x=\"1\" keep=\"k\"/><a x=\"7\"/><a x=\"8\"/></p></cfg>");
    ASSERT_EQ(kvcfg_reg_hook(dst, on_change), 0);
    EXPECT_EQ(kvcfg_migrate_content(dst, src, 0, "p"), 0);
    EXPECT_EQ(printed(dst),
              "<cfg>\n\t<p>\n\t\t<a x=\"1\" keep=\"k\">\n\t\t\t<c/>\n\t\t</a>\n"
              "\t\t<a x=\"2\"/>\n\t</p>\n</cfg>\n");
    /* Attribute changes and the surplus element are reported; making paths is not. */
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0].op, KVCFG_HOOK_CHANGED);
    EXPECT_EQ(g_reports[0].path, "/p/a/@x");
    EXPECT_EQ(g_reports[0].old, "7");
    EXPECT_EQ(g_reports[1].op, KVCFG_HOOK_DELETED);
    EXPECT_EQ(g_reports[1].path, "/p/a");

    /* Flag 2: what the destination lacks is reported as missing, not made. */
    kvcfg_t *src2 = doc("src2.xml", "<cfg><b y=\"1\"/></cfg>");
    g_reports.clear();
    EXPECT_EQ(kvcfg_migrate_content(dst, src2, KVCFG_MIGRATE_REPORT_MISSING, "p"), 0);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].op, KVCFG_HOOK_MISSING);
    EXPECT_EQ(g_reports[0].path, "p/b");
    EXPECT_EQ(kvcfg_cnt(dst, "p/b"), -3);

    /* Flag 1: the prefix must exist. */
    EXPECT_EQ(kvcfg_migrate_content(dst, src2, KVCFG_MIGRATE_NEED_PREFIX, "q"), -3);
    EXPECT_EQ(kvcfg_migrate_content(dst, src2, 0, "q"), 0);
    EXPECT_EQ(kvcfg_cnt(dst, "q/b[@y=1]"), 1);
    EXPECT_EQ(kvcfg_migrate_content(dst, nullptr, 0, "q"), -1);
}

/* Regression: migrating a document into itself read source nodes that the
 * migration's own changes had freed (use after free). The source is now read as
 * it was when the migration began. */
TEST_F(KvcfgModule, MigratingADocumentIntoItself)
{
    const char *same = "<cfg><a><a y=\"2\"><a/></a></a><a/></cfg>";
    kvcfg_t *cfg = doc("self.xml", same);
    const std::string before = printed(cfg);
    EXPECT_EQ(kvcfg_migrate_content(cfg, cfg, 0, ""), 0);
    EXPECT_EQ(printed(cfg), before);

    kvcfg_t *nested = doc("nested.xml", "<cfg><p><a x=\"1\"/><a/></p><b/></cfg>");
    EXPECT_EQ(kvcfg_migrate_content(nested, nested, 0, "p"), 0);
    EXPECT_EQ(printed(nested),
              "<cfg>\n\t<p>\n\t\t<a x=\"1\"/>\n\t\t<a/>\n\t\t<p>\n\t\t\t<a x=\"1\"/>\n\t\t\t<a/>\n"
              "\t\t</p>\n\t\t<b/>\n\t</p>\n\t<b/>\n</cfg>\n");
}

/* Regression: a content set within one document copied source nodes that an
 * earlier replacement of the same call had freed (use after free). */
TEST_F(KvcfgModule, SettingContentFromTheSameDocument)
{
    kvcfg_t *cfg = doc("same.xml", "<cfg><a><b/></a><a><b/></a><c/></cfg>");
    EXPECT_EQ(kvcfg_set_content(cfg, cfg, 0, "a"), 0);
    /* Each a is replaced by copies of the root's children as they were. */
    const std::string children = "\t<a>\n\t\t<b/>\n\t</a>\n\t<a>\n\t\t<b/>\n\t</a>\n\t<c/>\n";
    EXPECT_EQ(printed(cfg), "<cfg>\n" + children + children + "\t<c/>\n</cfg>\n");
}
