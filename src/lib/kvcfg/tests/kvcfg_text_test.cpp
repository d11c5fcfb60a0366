/* Values and texts that a saved document could not carry (control characters,
 * invalid UTF-8) are refused by every call that stores them, leaving the
 * document as it was; everything else is kept and loads again after a save. */
#include <string>
#include <vector>

#include "kvcfg_test_util.h"

namespace {

// One text to store, the label shown in the trace, and whether every storing call must accept it
// (ok) or refuse it.
struct TextCase {
    std::string label;
    std::string text;
    bool ok;
};

// A fresh list on each call: fixed UTF-8 cases on both sides of each limit, plus every C0 control
// except tab, line feed and carriage return.
std::vector<TextCase> text_cases()
{
    std::vector<TextCase> cases = {
        {"ascii", "plain value", true},
        {"escapable", "a<b>&\"'c", true},
        {"tab, line feed, carriage return", "a\tb\nc\rd", true},
        {"DEL", "a\x7f" "b", true},
        {"two-byte", "caf\xC3\xA9", true},
        {"C1 control as UTF-8", "a\xC2\x85" "b", true},
        {"three-byte", "\xE2\x82\xAC 5", true},
        {"U+D7FF", "\xED\x9F\xBF", true},
        {"U+E000", "\xEE\x80\x80", true},
        {"U+FFFD", "\xEF\xBF\xBD", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation byte", "a\x80", false},
        {"cut two-byte sequence", "a\xC3", false},
        {"cut three-byte sequence", "\xE2\x82", false},
        {"bad continuation byte", "\xC3(", false},
        {"byte FE", "\xFE", false},
        {"byte FF", "a\xFF" "b", false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", false},
        {"overlong '/' in two bytes", "\xC0\xAF", false},
        {"overlong U+007F", "\xC1\xBF", false},
        {"overlong '/' in three bytes", "\xE0\x80\xAF", false},
        {"overlong '/' in four bytes", "\xF0\x80\x80\xAF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"surrogate pair as two sequences", "\xED\xA0\xBD\xED\xB8\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"U+FFFE", "\xEF\xBF\xBE", false},
        {"U+FFFF", "\xEF\xBF\xBF", false},
    };
    // 0x00 is left out because a NUL would end the C string passed to the calls right after "a".
    // From 0x01 to 0x1F, skipping the three allowed blanks, this adds 28 refused cases.
    for (int c = 0x01; c < 0x20; c++) {
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        // Each control sits between two letters, so c = 1 gives "a\x01b", and the bad byte is
        // neither first nor last.
        cases.push_back({"control " + std::to_string(c), std::string("a") + static_cast<char>(c) + "b",
                         false});
    }
    return cases;
}

/* One call that stores caller text, and the code it refuses bad text with. */
struct Store {
    // The code expected for refused text: -6 from kvcfg_set and kvcfg_add, -1 from the module
    // setters.
    const char *label;
    int refused;
    // Each entry's lambda captures nothing, so it converts to this plain function pointer.
    int (*call)(kvcfg_t *cfg, const char *text);
};

// The paths depend on kBase: m/p/@value and m/t already exist, while fresh, q and new/base are
// made by the call. The module setters use mod/p, whose value and option both exist, and mod2,
// which does not.
const Store kStores[] = {
    {"kvcfg_set on an existing attribute", -6,
     [](kvcfg_t *c, const char *t) { return kvcfg_set(c, t, "m/p/@value"); }},
    {"kvcfg_set making its path", -6,
     [](kvcfg_t *c, const char *t) { return kvcfg_set(c, t, "fresh/chain/@v"); }},
    {"kvcfg_set on existing element text", -6,
     [](kvcfg_t *c, const char *t) { return kvcfg_set(c, t, "m/t"); }},
    {"kvcfg_set on a new element's text", -6,
     [](kvcfg_t *c, const char *t) { return kvcfg_set(c, t, "fresh/text"); }},
    {"kvcfg_add attribute of a new chain", -6,
     [](kvcfg_t *c, const char *t) { return kvcfg_add(c, "q/@v", t, "m"); }},
    {"kvcfg_add text of a new chain", -6,
     [](kvcfg_t *c, const char *t) { return kvcfg_add(c, "q", t, "m"); }},
    {"kvcfg_add attribute on a base it makes", -6,
     [](kvcfg_t *c, const char *t) { return kvcfg_add(c, "/@w", t, "new/base"); }},
    {"kvcfg_set_param_value making the module", -1,
     [](kvcfg_t *c, const char *t) { return kvcfg_set_param_value(c, "mod2", "p", t, nullptr); }},
    {"kvcfg_set_param_value changing the value", -1,
     [](kvcfg_t *c, const char *t) { return kvcfg_set_param_value(c, "mod", "p", t, nullptr); }},
    {"kvcfg_set_param_value changing the option", -1,
     [](kvcfg_t *c, const char *t) { return kvcfg_set_param_value(c, "mod", "p", "v", t); }},
    {"kvcfg_add_param_list_value value", -1,
     [](kvcfg_t *c, const char *t) { return kvcfg_add_param_list_value(c, "mod", "p", t, nullptr, 0); }},
    {"kvcfg_add_param_list_value option", -1,
     [](kvcfg_t *c, const char *t) { return kvcfg_add_param_list_value(c, "mod", "p", "v", t, 9); }},
    {"kvcfg_set_param_list_value changing the value", -1,
     [](kvcfg_t *c, const char *t) { return kvcfg_set_param_list_value(c, "mod", "p", t, nullptr, 0); }},
    {"kvcfg_set_param_list_value changing the option", -1,
     [](kvcfg_t *c, const char *t) { return kvcfg_set_param_list_value(c, "mod", "p", nullptr, t, 0); }},
};

// m holds an element with a value attribute and a text element; mod holds p with both value and
// option for the module setters.
const char kBase[] =
    "<cfg><m><p value=\"old\"/><t>old</t></m><mod><p value=\"v\" option=\"o\"/></mod></cfg>";

// Counts hook reports. reset zeroes it, and a refused store must leave it at 0.
int g_reports = 0;
void count_report(kvcfg_t *, int, const char *, const char *)
{
    g_reports++;
}

/* A writable document in a temporary file (the module setters want one). */
class KvcfgText : public ::testing::Test {
protected:
    ScratchDir dir;
    // Built from dir, so dir must stay declared above it: members are initialised in declaration
    // order.
    std::string conf = dir / "conf.xml";
    kvcfg_t *cfg = nullptr;
    void SetUp() override
    {
        cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_NOBACKUP);
        ASSERT_NE(cfg, nullptr);
        // Registered once per test; reset reloads the document but keeps this hook.
        ASSERT_EQ(kvcfg_reg_hook(cfg, count_report), 0);
    }
    void TearDown() override { kvcfg_close(cfg); }
    // Reloads the document and clears both dirty and the report count, so any change seen after
    // the next call comes from that call alone.
    void reset(const char *xml = kBase)
    {
        ASSERT_EQ(kvcfg_load(cfg, xml), 0);
        cfg->dirty = 0;
        g_reports = 0;
    }
};

/* True when both our parser and ixml's own load the text. */
bool loads_again(const std::string &xml)
{
    IXML_Document *ours = nullptr;
    // Only the return code is kept and the other result is only tested against null, so freeing
    // both documents first does not change the answer.
    int rc = ixmlParseBufferEx_KV(xml.c_str(), &ours);
    ixmlDocument_free(ours);
    IXML_Document *theirs = ixmlParseBuffer(xml.c_str());
    ixmlDocument_free(theirs);
    return rc == IXML_SUCCESS && theirs != nullptr;
}

}  // namespace

// Every store is tried with every text. Accepted text must give a non-negative code, set dirty,
// change the print and still parse. Refused text must return the store's code and leave the print,
// dirty and the report count as they were.
TEST_F(KvcfgText, EveryStoringCallRefusesTextTheSavedDocumentCouldNotCarry)
{
    for (const Store &store : kStores) {
        for (const TextCase &tc : text_cases()) {
            SCOPED_TRACE(std::string(store.label) + " / " + tc.label);
            // Reset before each pair, so a value stored by an earlier case cannot hide a change or
            // a refusal.
            reset();
            std::string before = printed(cfg);
            int rc = store.call(cfg, tc.text.c_str());
            if (tc.ok) {
                EXPECT_GE(rc, 0);
                EXPECT_EQ(cfg->dirty, 1);
                EXPECT_NE(printed(cfg), before);
                EXPECT_TRUE(loads_again(printed(cfg))) << printed(cfg);
            } else {
                EXPECT_EQ(rc, store.refused);
                EXPECT_EQ(printed(cfg), before);
                EXPECT_EQ(cfg->dirty, 0);
                EXPECT_EQ(g_reports, 0);
            }
        }
    }
}

TEST_F(KvcfgText, ModuleSettersRefuseNamesTheDocumentCouldNotCarry)
{
    // In each pair one name is not an XML name: a blank, '<', a leading digit, empty, a control
    // byte, or a cut two-byte sequence.
    const struct {
        const char *module;
        const char *param;
    } names[] = {
        {"a b", "p"}, {"m", "p<"}, {"1m", "p"}, {"m", ""}, {"m\x01", "p"}, {"m", "p\xC3"},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(std::string(n.module) + " / " + n.param);
        reset();
        std::string before = printed(cfg);
        EXPECT_EQ(kvcfg_set_param_value(cfg, n.module, n.param, "v", nullptr), -1);
        EXPECT_EQ(kvcfg_add_param_list_value(cfg, n.module, n.param, "v", nullptr, 0), -1);
        EXPECT_EQ(kvcfg_set_param_list_value(cfg, n.module, n.param, "v", nullptr, 0), -1);
        EXPECT_EQ(printed(cfg), before);
        EXPECT_EQ(cfg->dirty, 0);
    }
    /* A root made again after the old one was deleted takes its name from the
     * root prefix only when that is an XML name: the prefix may hold a
     * predicate or '*', which select the root but name nothing. */
    const struct {
        const char *xroot;
        const char *left;
    } roots[] = {{"settings[0]", "<settings/>\n"}, {"*", "<cfg/>\n"}, {"*[0]", "<cfg/>\n"}};
    for (const auto &r : roots) {
        SCOPED_TRACE(r.xroot);
        reset("<settings><a/></settings>");
        // Set after reset, so the loaded root named settings is the one the new prefix selects and
        // then deletes.
        ASSERT_EQ(kvcfg_set_xroot(cfg, r.xroot), 0);
        ASSERT_EQ(kvcfg_del(cfg, ""), 0);
        EXPECT_EQ(printed(cfg), r.left);
    }
}

// Each accepted text is stored three ways under its own name (e0, e1, ...), flushed to the file,
// and read back through a read-only reopen.
TEST_F(KvcfgText, AcceptedTextsSurviveFlushAndReopen)
{
    reset("<cfg/>");
    std::vector<std::string> kept;
    for (const TextCase &tc : text_cases())
        if (tc.ok)
            kept.push_back(tc.text);
    for (size_t i = 0; i < kept.size(); i++) {
        std::string n = "e" + std::to_string(i);
        const char *t = kept[i].c_str();
        ASSERT_EQ(kvcfg_set(cfg, t, ("attrs/" + n + "/@a").c_str()), 0);
        ASSERT_EQ(kvcfg_set(cfg, t, ("texts/" + n).c_str()), 0);
        // The same text is used as both the value and the option, so the read-back below checks
        // both.
        ASSERT_EQ(kvcfg_set_param_value(cfg, "params", n.c_str(), t, t), 0);
    }
    /* A refused value between the accepted ones costs nothing of the rest. */
    EXPECT_EQ(kvcfg_set(cfg, "bad\x01", "attrs/e0/@a"), -6);
    ASSERT_EQ(kvcfg_flush(cfg), 0);
    kvcfg_close(cfg);
    // Cleared so no code path works on the closed handle before it is reopened at the end.
    cfg = nullptr;

    kvcfg_t *again = kvcfg_open(conf.c_str(), KVCFG_OPEN_READONLY);
    // On failure the saved file is printed, to show what did not load.
    ASSERT_NE(again, nullptr) << ReadFile(conf);
    for (size_t i = 0; i < kept.size(); i++) {
        SCOPED_TRACE(i);
        std::string n = "e" + std::to_string(i);
        const char *v = nullptr;
        ASSERT_EQ(kvcfg_get(again, &v, 0, ("attrs/" + n + "/@a").c_str()), 0);
        EXPECT_EQ(std::string(v), kept[i]);
        ASSERT_EQ(kvcfg_get(again, &v, 0, ("texts/" + n).c_str()), 0);
        EXPECT_EQ(std::string(v), kept[i]);
        const char *opt = nullptr;
        v = kvcfg_get_param_value(again, "params", n.c_str(), &opt);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(v), kept[i]);
        EXPECT_EQ(std::string(opt), kept[i]);
    }
    kvcfg_close(again);
    // TearDown closes cfg without checking it, so it needs an open handle again.
    cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_NOBACKUP); /* for TearDown */
}
