/* The settings tree: typed values and their conversions, key rules, views, the dump,
 * plug-in folders, stored settings and agent events. */
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "zv_wx_test_support.h"
#include "zv_test_support.h"
#include "zva_core/agent_event.h"
#include "zva_core/dom.h"

using ZvaCore::CAgentEvent;
using ZvaCore::CDom;

namespace {

/* One reference to a new root tree for a test. */
struct Tree {
    // Holds the single reference that CDom::New returns; the destructor gives it back.
    Tree() : dom(CDom::New()) {}
    ~Tree() { dom->Release(); }
    // Lets a test write t->Set as if the Tree were the tree itself.
    CDom *operator->() const { return dom; }
    CDom *dom;
};

} // namespace

TEST(Dom, TypedValuesReadBackAsStored)
{
    Tree t;
    ASSERT_TRUE(t->Set("app.name", "zv_agent"));
    ASSERT_TRUE(t->Set("app.background", true));
    ASSERT_TRUE(t->Set("app.startTime", static_cast<int64_t>(1700000000123)));
    // A plain int is stored as Int64, as GetType below shows.
    ASSERT_TRUE(t->Set("n.int", 7));
    ASSERT_TRUE(t->Set("n.neg", -5LL));

    std::string s;
    bool b = false;
    int64_t n = 0;
    EXPECT_TRUE(t->Get("app.name", s));
    EXPECT_EQ(s, "zv_agent");
    EXPECT_TRUE(t->Get("app.background", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(t->Get("app.startTime", n));
    EXPECT_EQ(n, 1700000000123);
    EXPECT_TRUE(t->Get("n.neg", n));
    EXPECT_EQ(n, -5);
    EXPECT_EQ(t->GetType("app.name"), CDom::Type::Text);
    EXPECT_EQ(t->GetType("app.background"), CDom::Type::Bool);
    EXPECT_EQ(t->GetType("n.int"), CDom::Type::Int64);
    EXPECT_EQ(t->GetType("app"), CDom::Type::None); /* only keys below it */

    /* A key and the keys below it are independent. */
    ASSERT_TRUE(t->Set("app.name.effective", "zv_agent"));
    ASSERT_TRUE(t->Set("app.name", "other"));
    EXPECT_TRUE(t->Get("app.name.effective", s));
    EXPECT_EQ(s, "zv_agent");
    EXPECT_TRUE(t->Remove("app.name"));
    // The second removal finds nothing and returns false; removing app.name leaves
    // app.name.effective in place.
    EXPECT_FALSE(t->Remove("app.name"));
    EXPECT_FALSE(t->Get("app.name", s));
    EXPECT_TRUE(t->Get("app.name.effective", s));
}

TEST(Dom, ConversionsBetweenTypes)
{
    struct Case {
        const char *text;
        bool asBool;      /* converts to bool */
        bool boolValue;
        bool asInt;       /* converts to int64 */
        int64_t intValue;
    };
    // Text converts to bool for 1, 0, true, false, yes and off. It converts to int64 only when the
    // whole text is a decimal number in range, so a leading space, trailing letters, an empty text
    // or a value beyond int64 are all refused.
    const Case cases[] = {
        {"1", true, true, true, 1},        {"0", true, false, true, 0},
        {"true", true, true, false, 0},    {"false", true, false, false, 0},
        {"yes", true, true, false, 0},     {"off", true, false, false, 0},
        {"42", false, false, true, 42},    {"-9000000000", false, false, true, -9000000000},
        {"12abc", false, false, false, 0}, {"", false, false, false, 0},
        {" 5", false, false, false, 0},    {"99999999999999999999", false, false, false, 0},
    };
    Tree t;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(t->Set("k", c.text));
        // Starting from the opposite value makes the check fail if a reported success leaves b
        // alone.
        bool b = !c.boolValue;
        int64_t n = -77;
        EXPECT_EQ(t->Get("k", b), c.asBool);
        if (c.asBool) {
            EXPECT_EQ(b, c.boolValue);
        }
        EXPECT_EQ(t->Get("k", n), c.asInt);
        EXPECT_EQ(n, c.asInt ? c.intValue : -77); /* unchanged on failure */
    }
    /* Numbers and bools read as text and as each other. */
    std::string s;
    ASSERT_TRUE(t->Set("n", static_cast<int64_t>(-3)));
    EXPECT_TRUE(t->Get("n", s));
    EXPECT_EQ(s, "-3");
    bool b = false;
    // A stored number, here -3, reads as bool true.
    EXPECT_TRUE(t->Get("n", b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(t->Set("b", false));
    EXPECT_TRUE(t->Get("b", s));
    EXPECT_EQ(s, "false");
}

TEST(Dom, KeyRules)
{
    struct Case {
        std::string key;
        bool valid;
    };
    // Keys are dot-separated parts that may hold spaces and dashes, but no empty part and no
    // newline or tab, up to kMaxKeyLength characters inclusive.
    const Case cases[] = {
        {"a", true},
        {"app.path.work", true},
        {"sqlite.config.mmap_size", true},
        {"zva.Heartbeat", true},
        {"with space.and-dash", true},
        {"", false},
        {".a", false},
        {"a.", false},
        {"a..b", false},
        {".", false},
        {"a\nb", false},
        {"tab\there", false},
        {std::string(CDom::kMaxKeyLength, 'k'), true},
        {std::string(CDom::kMaxKeyLength + 1, 'k'), false},
    };
    Tree t;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(CDom::IsValidKey(c.key), c.valid);
        // Set and Get both refuse an invalid key; a valid key reads back the v just stored.
        EXPECT_EQ(t->Set(c.key.c_str(), "v"), c.valid);
        std::string s;
        EXPECT_EQ(t->Get(c.key.c_str(), s), c.valid);
    }
    std::string s;
    EXPECT_FALSE(t->Set(nullptr, "v"));
    EXPECT_FALSE(t->Set("k", static_cast<const char *>(nullptr)));
    EXPECT_FALSE(t->Get(nullptr, s));
}

TEST(Dom, ViewsShareTheStoreBelowTheirPrefix)
{
    Tree root;
    // A view with prefix zva writes into the root's store under zva., and it sees the root's keys
    // below that prefix.
    CDom *plugin = CDom::New("zva", root.dom);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->Set("Heartbeat.interval", 30));
    int64_t n = 0;
    EXPECT_TRUE(root->Get("zva.Heartbeat.interval", n));
    EXPECT_EQ(n, 30);
    ASSERT_TRUE(root->Set("zva.name", "x"));
    std::string s;
    EXPECT_TRUE(plugin->Get("name", s));
    EXPECT_EQ(s, "x");

    std::ostringstream dump;
    plugin->Dump(dump);
    // The dump of a view lists keys relative to its prefix, in key order, one key=value per line.
    EXPECT_EQ(dump.str(), "Heartbeat.interval=30\nname=x\n");

    /* The view keeps the store when the root goes first. */
    CDom *keep = CDom::New("inner", plugin);
    plugin->Release();
    ASSERT_NE(keep, nullptr);
    EXPECT_TRUE(keep->Set("v", true));
    EXPECT_EQ(root->GetType("zva.inner.v"), CDom::Type::Bool);
    keep->Release();

    // An empty or malformed prefix gives no view.
    EXPECT_EQ(CDom::New("", root.dom), nullptr);
    EXPECT_EQ(CDom::New("a..b", root.dom), nullptr);
}

TEST(Dom, ReadOnlyTreeRefusesChanges)
{
    // Creates a tree with a name, no parent, flags 5 and read-only set; the flags come back
    // unchanged from Flags.
    CDom *ro = CDom::New("settings", nullptr, 5, true);
    EXPECT_EQ(ro->Name(), "settings");
    EXPECT_EQ(ro->Flags(), 5u);
    EXPECT_FALSE(ro->Set("a", "b"));
    EXPECT_FALSE(ro->Remove("a"));
    CDom *view = CDom::New("v", ro);
    EXPECT_FALSE(view->Set("a", true)); /* a view of a read-only tree is read-only */
    view->Release();
    ro->Release();
}

TEST(Dom, DumpEscapesLineBreaks)
{
    Tree t;
    t->Set("b", true);
    t->Set("a.text", "one\ntwo\\three\r");
    t->Set("c", static_cast<int64_t>(-1));
    std::ostringstream dump;
    t->Dump(dump);
    // Backslash, newline and carriage return are escaped so that each entry takes one line. The
    // entries come out sorted by key, although b was set first.
    EXPECT_EQ(dump.str(), "a.text=one\\ntwo\\\\three\\r\nb=true\nc=-1\n");
}

TEST(Dom, WxSettersAndGetters)
{
    Tree t;
    // The wx text is stored as UTF-8 bytes and reads back as the same wx text.
    EXPECT_TRUE(t->SetWx("app.path.work", wxString::FromUTF8("/tmp/\xc3\xa9t\xc3\xa9")));
    EXPECT_TRUE(t->SetWx(wxString("flag"), true));
    EXPECT_TRUE(t->SetWx(wxString("count"), static_cast<int64_t>(3)));
    std::string s;
    EXPECT_TRUE(t->Get("app.path.work", s));
    EXPECT_EQ(s, "/tmp/\xc3\xa9t\xc3\xa9");
    wxString w;
    EXPECT_TRUE(t->GetWx("app.path.work", w));
    EXPECT_EQ(w, wxString::FromUTF8("/tmp/\xc3\xa9t\xc3\xa9"));
    EXPECT_EQ(t->GetType("flag"), CDom::Type::Bool);
    EXPECT_EQ(t->GetType("count"), CDom::Type::Int64);
    EXPECT_FALSE(t->SetWx("bad..key", "x"));
}

TEST(Dom, PluginFoldersUnderTheWorkingFolder)
{
    ScratchDir scratch;
    Tree t;
    EXPECT_EQ(t->GetPluginWorkdir("diag"), ""); /* no working folder yet */
    t->Set("app.path.work", scratch / "work/");
    // The trailing slash of the working folder is not doubled: work/ and diag join to work/diag,
    // and the folder is created owner-only.
    std::string diag = t->GetPluginWorkdir("diag");
    EXPECT_EQ(diag, scratch / "work/diag");
    struct stat st;
    ASSERT_EQ(stat(diag.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(t->GetPluginWorkdirWx("diag"), wxString(diag));
    // A plugin file path is the working folder, the plugin name and the file name, joined by
    // slashes.
    EXPECT_EQ(t->GetPluginFile("zva_core", "zv_agent.db"), scratch / "work/zva_core/zv_agent.db");

    // Names that are empty, dot or dot-dot, or that hold a slash, give an empty result for folders
    // and files alike.
    for (const char *bad : {"", ".", "..", "a/b", "../x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(t->GetPluginWorkdir(bad), "");
        EXPECT_EQ(t->GetPluginFile("zva_core", bad), "");
    }
    EXPECT_EQ(t->GetPluginWorkdir(nullptr), "");

    /* A working folder under a file cannot be made: empty, and an error logged. */
    WxLogCapture log;
    WriteFile(scratch / "file", "x");
    t->Set("app.path.work", scratch / "file/work");
    EXPECT_EQ(t->GetPluginWorkdir("diag"), "");
    EXPECT_TRUE(log.Contains("Unable to create folder"));
}

TEST(Dom, SettingRetrieveReadsTheCoreSettingsFile)
{
    ScratchDir scratch;
    Tree t;
    std::string v;
    EXPECT_FALSE(t->SettingRetrieve("zva_version_new", v)); /* no working folder */
    t->Set("app.path.work", scratch.Path());
    EXPECT_FALSE(t->SettingRetrieve("zva_version_new", v)); /* no file */
    // The file lives at zva_core/settings under the working folder. Whitespace around key and
    // value and a trailing carriage return are dropped, and lines without an equals sign are
    // skipped.
    WriteFile(scratch / "zva_core/settings",
              "# stored by the agent core\n"
              "zva_version = 1.0\r\n"
              "  zva_version_new=2.0.1\n"
              "broken line without equals\n"
              "empty=\n"
              "zva_version_new = 2.0.2\n");
    EXPECT_TRUE(t->SettingRetrieve("zva_version_new", v));
    EXPECT_EQ(v, "2.0.2"); /* the last line counts */
    EXPECT_TRUE(t->SettingRetrieve("zva_version", v));
    EXPECT_EQ(v, "1.0");
    EXPECT_TRUE(t->SettingRetrieve("empty", v));
    EXPECT_EQ(v, "");
    // Only a whole key matches, so zva does not find zva_version.
    EXPECT_FALSE(t->SettingRetrieve("zva", v));
    EXPECT_FALSE(t->SettingRetrieve("# stored by the agent core", v));
    EXPECT_FALSE(t->SettingRetrieve("", v));
    EXPECT_FALSE(t->SettingRetrieve(nullptr, v));

    /* A link in place of the file is not followed. */
    ASSERT_EQ(rename((scratch / "zva_core/settings").c_str(), (scratch / "real").c_str()), 0);
    ASSERT_EQ(symlink((scratch / "real").c_str(), (scratch / "zva_core/settings").c_str()), 0);
    EXPECT_FALSE(t->SettingRetrieve("zva_version_new", v));
}

TEST(Dom, AgentEventsAreOneLineEach)
{
    ScratchDir scratch;
    Tree t;
    CAgentEvent ev;
    // Each event is written as milliseconds, seconds, id, severity and text, joined by vertical
    // bars; bars inside the text are kept as they are.
    ev.SetEventId(5101);
    ev.SetSeverity(CAgentEvent::ToSeverity(5));
    ev.SetText("relay|Agent-relay-1|/opt/zv_agent/Agent-relay-1.zvp");
    ev.SetTimeMillis(1700000000123);
    ev.SetTimeSeconds(1700000000);
    {
        WxLogCapture log;
        // Without a working folder there is no file to append to; the capture takes the error this
        // logs.
        EXPECT_FALSE(t->AgentEventWrite(ev)); /* nowhere to write */
    }
    t->Set("app.path.work", scratch.Path());
    EXPECT_TRUE(t->AgentEventWrite(ev));
    ev.SetEventId(5102);
    ev.SetSeverity(CAgentEvent::ToSeverity(2));
    ev.SetText("bad\nname");
    EXPECT_TRUE(t->AgentEventWrite(ev));
    // Both events go to zva_core/agent_events.log. The level-5 event shows severity 0 and the
    // level-2 event shows 3, and the newline in the text is escaped.
    std::string log = ReadFile(scratch / "zva_core/agent_events.log");
    EXPECT_EQ(log, "1700000000123|1700000000|5101|0|relay|Agent-relay-1|/opt/zv_agent/Agent-relay-1.zvp\n"
                   "1700000000123|1700000000|5102|3|bad\\nname\n");
    struct stat st;
    ASSERT_EQ(stat((scratch / "zva_core/agent_events.log").c_str(), &st), 0);
    // The events file is created owner read-write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AgentEvent, SeverityOfLevels)
{
    const struct {
        int level;
        int severity;
    } cases[] = {
        {-4, CAgentEvent::SeverityCritical}, {0, CAgentEvent::SeverityCritical},
        {2, CAgentEvent::SeverityCritical},  {3, CAgentEvent::SeverityError},
        {4, CAgentEvent::SeverityWarning},   {5, CAgentEvent::SeverityInfo},
        {7, CAgentEvent::SeverityInfo},      {100, CAgentEvent::SeverityInfo},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CAgentEvent::ToSeverity(c.level), c.severity) << c.level;
}
