/* The Lua archive search path, on a scratch program folder. */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zv_test_support.h"
#include "zv_wx_test_support.h"
#include "zva_core/dom.h"
#include "zva_zippath.h"

namespace {

std::string S(const wxString &s) { return std::string(s.utf8_str().data()); }

class Zippath : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* The process settings tree switches the traces on. */
        dom = ZvaCore::CDom::New();
        dom->Set("app.trace", "Appl");
        bin = scratch / "opt";
        Dir("opt");
        Dir("opt/zva_core");
    }
    void TearDown() override { dom->Release(); }
    void Dir(const std::string &rel) { ASSERT_EQ(mkdir((scratch / rel).c_str(), 0755), 0) << rel; }
    std::string File(const std::string &rel)
    {
        WriteFile(scratch / rel, "PK");
        return scratch / rel;
    }
    std::string Expand(const std::string &app, const std::string &ext, std::string &zip)
    {
        wxString z = wxString::FromUTF8(zip.c_str());
        wxString r = ExpandZippathList(wxString::FromUTF8(bin.c_str()), app, wxString::FromUTF8(ext.c_str()), z);
        zip = S(z);
        return S(r);
    }
    ScratchDir scratch;
    std::string bin;
    ZvaCore::CDom *dom = nullptr;
    WxLogCapture log;
};

} // namespace

TEST_F(Zippath, FixedArchivesOwnThenShared)
{
    std::string own = File("opt/zva_core/zv_agent.zve");
    std::string shared = File("opt/zva_core/zva.zve");
    std::string zip;
    EXPECT_EQ(Expand("zv_agent", "", zip), own + ";" + shared);
    EXPECT_EQ(zip, "");
    EXPECT_TRUE(log.Contains("T zipFilespec: "));
    /* The application "zva" has one archive, taken once. */
    EXPECT_EQ(Expand("zva", "", zip), shared);
    /* Only the shared one present. */
    unlink(own.c_str());
    EXPECT_EQ(Expand("zv_agent", "", zip), shared);
}

TEST_F(Zippath, NamesWithWildcardsAreNotPatterns)
{
    File("opt/zva_core/zv_agent.zve");
    std::string shared = File("opt/zva_core/zva.zve");
    std::string zip;
    EXPECT_EQ(Expand("zv*", "", zip), shared);
    EXPECT_EQ(Expand("zv?agent", "", zip), shared);
    EXPECT_EQ(Expand("../zva_core/zva", "", zip), shared); /* a path in the name finds nothing else */
}

TEST_F(Zippath, SpecificationsInOrderWithTheirWarnings)
{
    Dir("extra");
    std::string b = File("extra/b.zve"), a = File("extra/a.zve");
    File("extra/.hidden.zve");
    File("extra/c.txt");
    Dir("extra/sub.zve");
    Dir("opt/rel");
    std::string r = File("opt/rel/r.zve");
    std::string one = File("one.zve");
    setenv("ZVA_TEST_DIR", scratch.Path().c_str(), 1);
    unsetenv("ZVA_TEST_UNSET");
    std::string zip = ";$ZVA_TEST_DIR/extra/*.zve;;missing.zve;$ZVA_TEST_UNSET/x.zve;nomatch*.zve;rel/*.zve;" +
                      one + ";" + scratch / "nofolder/x?.zve;";
    EXPECT_EQ(Expand("zv_agent", "", zip), a + ";" + b + ";" + r + ";" + one);
    EXPECT_EQ(log.Count("W missing.zve: no matches"), 1u);
    EXPECT_EQ(log.Count("W $ZVA_TEST_UNSET/x.zve: no matches"), 1u);
    EXPECT_EQ(log.Count("no matches"), 2u); /* the wildcards that match nothing say nothing */
    EXPECT_TRUE(log.Contains("T Adding extension file '" + a + "' to the search path."));
    EXPECT_TRUE(log.Contains("T Adding extension file '" + one + "' to the search path."));
}

TEST_F(Zippath, ExtensionFolderAndItsTwin)
{
    Dir("ext");
    Dir("extp");
    std::string b = File("ext/b.zve"), a = File("ext/a.zve"), c = File("extp/c.zve");
    File("ext/not.zip");
    std::string zip = scratch / "one.zve";
    File("one.zve");
    EXPECT_EQ(Expand("zv_agent", scratch / "ext/", zip), scratch / "one.zve;" + a + ";" + b + ";" + c);
    EXPECT_EQ(zip, scratch / "one.zve;" + scratch / "ext/*.zve;" + scratch / "extp/*.zve");

    /* Relative to the program folder; a twin that does not exist is left out. */
    Dir("opt/plug");
    std::string p = File("opt/plug/p.zve");
    zip.clear();
    EXPECT_EQ(Expand("zv_agent", "plug", zip), p);
    EXPECT_EQ(zip, bin + "/plug/*.zve");

    /* An extension folder without archives adds a pattern that matches nothing. */
    Dir("empty");
    zip.clear();
    EXPECT_EQ(Expand("zv_agent", scratch / "empty", zip), "");
    EXPECT_EQ(zip, scratch / "empty/*.zve");
    EXPECT_EQ(log.Count("no matches"), 0u);
    /* A folder that does not exist adds nothing. */
    zip.clear();
    EXPECT_EQ(Expand("zv_agent", scratch / "none", zip), "");
    EXPECT_EQ(zip, "");
}

/* Root reads every file: as root the expansion is made by an ordinary user. */
TEST_F(Zippath, UnreadableArchivesAreSkipped)
{
    std::string a = File("a.zve"), b = File("b.zve");
    ASSERT_EQ(chmod(a.c_str(), 0), 0);
    RunUnprivileged({scratch.Path()}, [&] {
        std::string zip = scratch / "*.zve";
        EXPECT_EQ(Expand("zv_agent", "", zip), b);
        EXPECT_TRUE(log.Contains("W Extension file '" + a + "' isn't readable"));
    });
}
