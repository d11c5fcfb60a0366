/* The agent host's rules: names, domain variables, quotes, path-list merge, tokens,
 * Lua's own search path, exception texts, the maker folder. */
#include <stdexcept>

#include <gtest/gtest.h>

#include "zv_wx_test_support.h"
#include "zva_rules.h"

namespace {

// Brackets each element so empty ones stay visible: {"a", ""} gives "[a][]".
std::string Join(const wxArrayString &list)
{
    std::string out;
    for (const wxString &s : list)
        out += "[" + std::string(s.utf8_str().data()) + "]";
    return out;
}

// Converts through UTF-8 for comparison with C strings.
std::string S(const wxString &s) { return std::string(s.utf8_str().data()); }

} // namespace

TEST(Names, SiblingRule)
{
    // When the executable starts with "kyr" (case-sensitive), a name starting with "kyr" gets "zv"
    // in appName, and a name starting with "zv" gets "kyr" in displayName. For example, "kyr_x"
    // gives app "zv_x", and "zv_y" gives display "kyr_y". effective is then kyr_agent and
    // effectiveShort kyra. Any other executable keeps both names and gives zv_agent and zva.
    const struct {
        const char *exe, *name;
        const char *app, *display, *effective, *effectiveShort;
    } cases[] = {
        {"zv_agent", "zv_agent", "zv_agent", "zv_agent", "zv_agent", "zva"},
        {"zv_agent", "agent2", "agent2", "agent2", "zv_agent", "zva"},
        {"zv_agent", "kyr_agent", "kyr_agent", "kyr_agent", "zv_agent", "zva"}, /* not the sibling */
        {"kyr_agent", "kyr_agent", "zv_agent", "kyr_agent", "kyr_agent", "kyra"},
        {"kyr_agent", "kyr_x", "zv_x", "kyr_x", "kyr_agent", "kyra"},
        {"kyr_agent", "zv_y", "zv_y", "kyr_y", "kyr_agent", "kyra"},
        {"kyr_agent", "other", "other", "other", "kyr_agent", "kyra"},
        {"kyr", "kyr", "zv", "kyr", "kyr_agent", "kyra"},
        {"kyrbox", "zv", "zv", "kyr", "kyr_agent", "kyra"},
        {"Kyr_agent", "kyr_agent", "kyr_agent", "kyr_agent", "zv_agent", "zva"}, /* case counts */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.exe) + " / " + c.name);
        AgentNames n = ResolveNames(c.exe, c.name);
        EXPECT_EQ(S(n.appName), c.app);
        EXPECT_EQ(S(n.displayName), c.display);
        EXPECT_EQ(S(n.effective), c.effective);
        EXPECT_EQ(S(n.effectiveShort), c.effectiveShort);
    }
}

TEST(DomainVar, NameEqualsValue)
{
    // The spec splits at its first '='. The key must be non-empty; the value may be empty or
    // contain more '='.
    const struct {
        const char *spec;
        bool ok;
        const char *key, *value;
    } cases[] = {
        {"k=v", true, "k", "v"},
        {"zva.Heartbeat.interval=30", true, "zva.Heartbeat.interval", "30"},
        {"k=", true, "k", ""},
        {"k=a=b", true, "k", "a=b"},
        {"=v", false, "", ""},
        {"=", false, "", ""},
        {"novalue", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto &c : cases) {
        // The outputs are prefilled but compared only when parsing succeeds.
        wxString key = "unchanged", value = "unchanged";
        EXPECT_EQ(ParseDomainVar(c.spec, key, value), c.ok) << c.spec;
        if (c.ok) {
            EXPECT_EQ(S(key), c.key) << c.spec;
            EXPECT_EQ(S(value), c.value) << c.spec;
        }
    }
    wxString key, value;
    // A non-ASCII key and value come back byte for byte in UTF-8.
    ASSERT_TRUE(ParseDomainVar(wxString::FromUTF8("n\xc3\xa4me=v\xc3\xa4l"), key, value));
    EXPECT_EQ(S(key), "n\xc3\xa4me");
    EXPECT_EQ(S(value), "v\xc3\xa4l");
}

TEST(Trace, QuotesAreRemoved)
{
    // Every quote of either kind is removed wherever it stands, paired or not.
    EXPECT_EQ(S(StripQuotes("'Appl',\"Cmd\",zva.Heartbeat")), "Appl,Cmd,zva.Heartbeat");
    EXPECT_EQ(S(StripQuotes("\"\"''")), "");
    EXPECT_EQ(S(StripQuotes("plain")), "plain");
}

TEST(MergeLuaPathList, PiecesTimesPlugins)
{
    // Each ';' piece is written once per plug-in, with every '@' replaced by that plug-in's name.
    // Pieces without '@' are therefore repeated too: "/b/?.lua" appears twice for "am,fw". An
    // empty name inside the plug-in list gives a piece with the '@' removed ("@/@" gives "/"). A
    // trailing empty piece or name is dropped.
    const struct {
        const char *value, *plugins, *result;
    } cases[] = {
        {"/a/@/?.lua;/b/?.lua", "", "/a/@/?.lua;/b/?.lua"}, /* no plug-ins: unchanged */
        {"/a/@/?.lua;/b/?.lua", "am,fw", "/a/am/?.lua;/a/fw/?.lua;/b/?.lua;/b/?.lua"},
        {"", "am", ""},
        {"@;@", "x", "x;x"},
        {"a;;b", "p", "a;;b"},       /* an empty piece between delimiters stays */
        {"a;", "p,q", "a;a"},        /* the empty piece at the end goes */
        {"a;;", "p", "a;"},          /* only one of them */
        {";a", "p", ";a"},
        {"@/@", "p,,q", "p/p;/;q/q"}, /* an empty plug-in name inside the list */
        {"x@y", "am,", "xamy"},      /* one empty name at the end is dropped */
    };
    for (const auto &c : cases)
        EXPECT_EQ(S(MergeLuaPathList(c.value, c.plugins)), c.result) << c.value << " / " << c.plugins;
}

TEST(LuaOwnPathWithoutRelative, KeepsTheAbsoluteEntriesInOrder)
{
    // Only entries starting with '/' are kept, in their order, joined with ';'. Relative and empty
    // entries are dropped.
    const struct {
        const char *own, *kept;
    } cases[] = {
        /* Lua's built-in defaults end with the current folder */
        {"/usr/local/share/lua/5.4/?.lua;/usr/local/share/lua/5.4/?/init.lua;./?.lua;./?/init.lua",
         "/usr/local/share/lua/5.4/?.lua;/usr/local/share/lua/5.4/?/init.lua"},
        {"/usr/local/lib/lua/5.4/?.so;/usr/local/lib/lua/5.4/loadall.so;./?.so",
         "/usr/local/lib/lua/5.4/?.so;/usr/local/lib/lua/5.4/loadall.so"},
        /* whatever a relative entry looks like, and wherever it stands */
        {"?.lua;/b/?.lua;../x/?.lua;lib/?.so;/c/?.lua;.", "/b/?.lua;/c/?.lua"},
        /* the empty entries a ";;" leaves */
        {";;/a/?.lua;;", "/a/?.lua"},
        {"./?.lua", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LuaOwnPathWithoutRelative(c.own), c.kept) << c.own;
}

TEST(Tokenize, RunsBetweenDelimiters)
{
    const struct {
        const char *text, *delimiters, *tokens;
    } cases[] = {
        {"a;b;c", ";", "[a][b][c]"},
        {";;a;;b;;", ";", "[a][b]"},
        {"", ";", ""},
        {";;;", ";", ""},
        {"a b,c", " ,", "[a][b][c]"},
        {"one", "", "[one]"},
    };
    // Tokens are appended after what the list already holds. Empty runs give no token, and with no
    // delimiters the whole text is one token.
    for (const auto &c : cases) {
        wxArrayString list;
        list.Add("kept");
        Tokenize(list, c.text, c.delimiters);
        EXPECT_EQ(Join(list), std::string("[kept]") + c.tokens) << c.text;
    }
}

TEST(UnhandledException, TextsByType)
{
    struct Thrower {
        void (*fn)();
        const char *text;
    };
    // Lambdas without captures convert to the plain function pointer fn.
    const Thrower cases[] = {
        {[] { throw std::runtime_error("disk full"); },
         "std::exception of type \"St13runtime_error\", what() = \"disk full\""},
        {[] { throw const_cast<char *>("plain"); }, "char * exception 'plain'"},
        {[] { throw "literal"; }, "char * exception 'literal'"},
        {[] { throw L"wide"; }, "wchar_t * exception 'wide'"},
        {[] { throw -3; }, "int exception -3"},
        {[] { throw 3u; }, "unsigned int exception 3"},
        {[] { throw -4L; }, "long exception -4"},
        {[] { throw 4UL; }, "unsigned long exception 4"},
        {[] { throw -5LL; }, "long long exception -5"},
        {[] { throw 5ULL; }, "unsigned long long exception 5"},
        {[] { throw 1.5; }, "<unknown exception>"},
        {[] { throw std::string("no"); }, "<unknown exception>"},
        {[] { throw static_cast<const char *>(nullptr); }, "char * exception '(null)'"},
    };
    for (const Thrower &c : cases) {
        wxString text;
        try {
            c.fn();
        } catch (...) {
            // Called inside catch(...), where the current exception is the one just thrown. A
            // std::exception is reported with its typeid name ("St13runtime_error"), types not in
            // the table give "<unknown exception>", and a null char pointer prints as "(null)".
            text = DescribeCurrentException();
        }
        EXPECT_EQ(S(text), c.text);
    }
}

TEST(MakerFolder, CorvaneParentOrTheProgramFolder)
{
    // The parent of exeDir is returned when that parent contains the folder name these cases use
    // and exeDir has more than one component. Otherwise exeDir itself is returned: "/opt/x/bin"
    // and "/usr/bin" stay as they are.
    const struct {
        const char *exeDir, *maker;
    } cases[] = {
        {"/opt/zv_agent", "/opt/zv_agent"},
        {"/opt/Corvane/bin", "/opt/Corvane"},
        {"/opt/Corvane/agent/bin", "/opt/Corvane/agent"},
        {"/opt/x/bin", "/opt/x/bin"},
        {"/Corvane", "/Corvane"},       /* one component: no parent taken */
        {"/Corvane/bin", "/Corvane"},
        {"/bin", "/bin"},
        {"/usr/bin", "/usr/bin"},       /* the parent "/usr" does not contain it */
    };
    for (const auto &c : cases)
        EXPECT_EQ(S(MakerFolder(c.exeDir)), c.maker) << c.exeDir;
}
