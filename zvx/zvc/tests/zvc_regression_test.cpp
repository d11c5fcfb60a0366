// Faults of the compiler, each pinned by the document that showed it: the firewall
// switch, tags without pattern bytes, very long extended patterns, preloaded
// application types, repeated list and schedule ids, documents cut before their end.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "zv_test_support.h"
#include "zvc_internal.h"
#include "zvc_packet.h"
#include "zvc_test_util.h"

using namespace zvctest;
using zvx::rec;
namespace pd = zvx::pd;

namespace {

const char kIface[] = "<InterfaceConfig interface=\"0\"/>\n";

/* The settings an all-packet-rules-gone document forces to 0, set to 1 by the document. */
const char kIpv6Settings[] = "<SystemSetting name=\"BLOCKIPV6\" value=\"true\"/>\n"
                             "<SystemSetting name=\"filterIPv4Tunnels\" value=\"1\"/>\n"
                             "<SystemSetting name=\"filterIPv6Tunnels\" value=\"1\"/>\n"
                             "<SystemSetting name=\"dropIPv6SiteLocal\" value=\"true\"/>\n"
                             "<SystemSetting name=\"dropIPv6Reserved\" value=\"true\"/>\n"
                             "<SystemSetting name=\"dropIPv6Bogons\" value=\"true\"/>\n"
                             "<SystemSetting name=\"drop6to4Bogons\" value=\"true\"/>\n";

const int kForcedOff[] = {zvc::sset::kBlockIpv6,        zvc::sset::kFilterIpv4Tunnels, zvc::sset::kFilterIpv6Tunnels,
                          zvc::sset::kDropIpv6SiteLocal, zvc::sset::kDropIpv6Reserved,  zvc::sset::kDropIpv6Bogons,
                          zvc::sset::kDrop6to4Bogons};

// Regression: the packet rules were counted in a member nothing wrote, so the
// firewall was never switched on and the IPv6 settings were always forced to 0.
TEST(ZvcRegression, TheFirewallIsOnExactlyWhenTheDocumentHasPacketRules)
{
    const struct {
        const char *name;
        const char *engine;
        uint32_t firewall;
        uint32_t ipv6; /* the value the seven settings keep */
    } cases[] = {
        {"one packet rule", "<PacketEngine><PacketFilter id=\"1\" filterAction=\"1\"/></PacketEngine>", 1, 1},
        {"two packet rules",
         "<PacketEngine><PacketFilter id=\"1\" filterAction=\"1\"/><PacketFilter id=\"2\"/></PacketEngine>", 1, 1},
        {"lists but no rule", "<PacketEngine><PortList id=\"1\" items=\"80\"/></PacketEngine>", 0, 0},
        {"no packet engine", "", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Compiled run(Doc(std::string(kIface) + kIpv6Settings + c.engine));
        ASSERT_EQ(run.rc, 0) << run.errors;
        EXPECT_EQ(run.Setting(zvc::sset::kFirewallEnabled), c.firewall);
        for (int index : kForcedOff)
            EXPECT_EQ(run.Setting(index), c.ipv6) << "setting " << index;
    }
}

zvx::rec Automaton(const Compiled &run, int tag)
{
    return zvx::rec(run.Pd().data() + pd::kAutomata + static_cast<size_t>(tag) * zvx::kAutomatonSize,
                    zvx::kAutomatonSize);
}

const char kApp[] = "<conType ctype=\"5\" tcp=\"1\" port=\"80\" name=\"http\"/>\n";

// Regression: a tag whose only rules carry no pattern bytes got no automaton arrays,
// and numbering its init rule as a counter wrote through them (SIGSEGV).
TEST(ZvcRegression, ATagWithoutPatternBytesStillGetsItsAutomaton)
{
    const struct {
        const char *name;
        const char *rules;
        uint32_t reserved; /* extra match entries (init and counter rules) */
    } cases[] = {
        {"one init rule", "<init>add r1 4\n</init>\n", 1},
        {"two init rules", "<init>add r1 4\n</init>\n<init>add r2 4\n</init>\n", 2},
        {"a counter rule", "<rule pat=\"q\">startcount\n</rule><counter>add r1 1\n</counter>\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Compiled run(Doc(std::string(kIface) + kApp + "<filter ctype=\"5\" id=\"2\" name=\"f\">\n" + c.rules +
                         "</filter>"));
        ASSERT_EQ(run.rc, 0) << run.errors;
        const rec a = Automaton(run, 0);
        EXPECT_GE(a.i32(zvx::ac::kStates), 1);
        EXPECT_EQ(a.u32(zvx::ac::kMatchReserved), c.reserved);
        ASSERT_NE(a.ptr(zvx::ac::kCounterMap), nullptr);
        ASSERT_NE(a.ptr(zvx::ac::kMatches), nullptr);
        // every counter (init rules numbered as counters) names a match entry
        const int counters = static_cast<int>(a.u32(zvx::ac::kCounters));
        for (int k = 1; k <= counters; k++)
            EXPECT_NE(zvx::ld32(a.ptr(zvx::ac::kCounterMap) + 4 * k), 0u) << "counter " << k;
        // the file reads back
        const std::vector<uint8_t> bytes = run.Write();
        std::vector<uint8_t> copy(bytes);
        EXPECT_EQ(zvx_read_filters(copy.size(), copy.data()), 0);
    }
}

// Regression: each class-separated segment of a pattern took one more stack frame, so
// a long pattern overflowed the stack.
TEST(ZvcRegression, APatternOfFiftyThousandSegmentsCompiles)
{
    std::string pattern = "ab";
    for (int i = 0; i < 50000; i++)
        pattern += "\\dx";
    ASSERT_GT(pattern.size(), 150000u);
    Compiled run(Doc(std::string(kIface) + kApp + "<filter ctype=\"5\" id=\"2\" name=\"f\">\n<rule pat=\"" + pattern +
                     "\">add r1 1\n</rule>\n</filter>"));
    ASSERT_EQ(run.rc, 0) << run.errors.substr(0, 2000);
    // one entry per segment, chained: each ends where the next one's bytes end
    const rec a = Automaton(run, 0);
    EXPECT_EQ(a.u32(zvx::ac::kMatchTaken), 50001u);
}

class ZvcPreloadTypes : public testing::Test {
protected:
    ScratchDir dir_;
};

// Regression: the document's first application type reused internal type 0 of the
// preloaded types and took their records into its own group.
TEST_F(ZvcPreloadTypes, TheDocumentsTypesAreNumberedAfterThePreloadedOnes)
{
    {
        Compiled first(Doc(std::string(kIface) + "<conType ctype=\"5\" tcp=\"1\" port=\"80\"/>\n"
                                                 "<conType ctype=\"6\" tcp=\"1\" port=\"81\"/>\n"));
        ASSERT_EQ(first.rc, 0) << first.errors;
        const std::vector<uint8_t> bytes = first.Write();
        dir_.Write("preload.qkf", std::string(bytes.begin(), bytes.end()));
    }
    Compiled run(Doc(std::string(kIface) + "<conType ctype=\"7\" tcp=\"1\" port=\"90\"/>\n"
                                           "<conType ctype=\"8\" tcp=\"1\" port=\"91\"/>\n"),
                 nullptr, dir_.Path());
    ASSERT_EQ(run.rc, 0) << run.all_errors;
    ASSERT_EQ(run.Count(pd::kContypeCount), 4);
    const struct {
        uint32_t low;
        uint16_t type;
    } expected[] = {{80, 0}, {81, 1}, {90, 2}, {91, 3}};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run.Contype(i).u32(0), expected[i].low);
        EXPECT_EQ(run.Contype(i).u16(24), expected[i].type);
        // each type's first record is where the type map points
        EXPECT_EQ(run.Pd().u32(pd::kAppTypeMap + 4 * expected[i].type), static_cast<uint32_t>(i));
    }
    EXPECT_EQ(run.Pd().i32(pd::kClassCount), 4);
}

// Regression: a repeated list or schedule id was an error; the first one is kept.
TEST(ZvcRegression, RepeatedListAndScheduleIdsKeepTheFirstWithAWarning)
{
    const std::string sched = std::string(8, '1') + std::string(160, '0');
    const std::string other = std::string(160, '0') + std::string(8, '1');
    Compiled run(Doc(std::string(kIface) + "<PacketEngine>\n"
                                           "<PortList id=\"4\" items=\"80\"/>\n"
                                           "<PortList id=\"4\" items=\"443\"/>\n"
                                           "<IpList id=\"3\" items=\"10.0.0.1\"/>\n"
                                           "<IpList id=\"3\" items=\"10.0.0.2\"/>\n"
                                           "<MacList id=\"5\" items=\"00:11\"/>\n"
                                           "<MacList id=\"5\" items=\"00:22\"/>\n"
                                           "<Schedule id=\"9\" hourOfWeek=\"" + sched + "\"/>\n"
                                           "<Schedule id=\"9\" hourOfWeek=\"" + other + "\"/>\n"
                                           "<PacketFilter id=\"1\" scheduleId=\"9\">"
                                           "<SourceInfo portListId=\"4\" ipListId=\"3\" macListId=\"5\"/>"
                                           "</PacketFilter>\n</PacketEngine>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    EXPECT_EQ(WithoutPreloadLine(NoSubops(run.errors)),
              "5: warning: duplicate list id 4, the first list with this id is used\n"
              "7: warning: duplicate list id 3, the first list with this id is used\n"
              "9: warning: duplicate list id 5, the first list with this id is used\n"
              "11: warning: duplicate schedule id 9, the first schedule with this id is used\n");
    const rec kd = run.Kd();
    const uint8_t *rules = kd.ptr(1 * zvx::kd::kEntrySize + zvx::kd::kPtr);
    const int count = kd.i32(1 * zvx::kd::kEntrySize + zvx::kd::kCount);
    const uint8_t *rule = nullptr;
    for (int i = 0; i < count; i++)
        if (zvx::ld32(rules + static_cast<size_t>(i) * zvx::kPfruleSize + zvc::pf::kId) == 1)
            rule = rules + static_cast<size_t>(i) * zvx::kPfruleSize;
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(zvx::ld32(rule + zvc::pf::kSchedule), 1u); /* the first schedule */
    const uint8_t *source = rule + zvc::pf::kSource;
    const uint8_t *ports = kd.ptr(4 * zvx::kd::kEntrySize + zvx::kd::kPtr);
    const uint32_t first_port = zvx::ld32(source + zvc::ep::kPortList);
    EXPECT_EQ(zvx::ld32(source + zvc::ep::kPortList + 4), 1u);
    EXPECT_EQ(zvx::ld16(ports + 4 * first_port), 80); /* the first list */
    const uint8_t *ips = kd.ptr(5 * zvx::kd::kEntrySize + zvx::kd::kPtr);
    const uint32_t first_ip = zvx::ld32(source + zvc::ep::kIpList);
    EXPECT_EQ(ips[36 * first_ip + 3], 1); /* 10.0.0.1 */
    const uint8_t *macs = kd.ptr(3 * zvx::kd::kEntrySize + zvx::kd::kPtr);
    const uint32_t first_mac = zvx::ld32(source + zvc::ep::kMacList);
    EXPECT_EQ(macs[10 * first_mac + 3], 0x11);
    const uint8_t *schedules = kd.ptr(2 * zvx::kd::kEntrySize + zvx::kd::kPtr);
    EXPECT_EQ(schedules[24], 0xff); /* schedule 1: the first eight hours */
}

// Regression: a document whose root element was not closed compiled what was read,
// quietly losing the rest.
TEST(ZvcRegression, ADocumentCutBeforeItsRootElementClosesIsAnError)
{
    const std::string whole = "<fset><SystemSetting name=\"agentPort\" value=\"1\"/>\n"
                              "<conType ctype=\"1\" tcp=\"1\" port=\"80\"/>\n<InterfaceConfig interface=\"0\"/>\n";
    const struct {
        const char *name;
        std::string text;
        const char *error; /* the message's start, or nullptr: it compiles */
    } cases[] = {
        {"cut inside an element", whole + "<conTy", "4: error: XML syntax error: unclosed token: "},
        {"cut between elements", whole, "4: error: XML syntax error: no element found: "},
        {"cut inside a nested element", whole + "<PacketEngine>\n<PortList id=\"1\" items=\"80\"/>\n",
         "6: error: XML syntax error: no element found: "},
        {"whole", whole + "</fset>\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Compiled run(c.text);
        if (c.error == nullptr) {
            EXPECT_EQ(run.rc, 0) << run.errors;
            continue;
        }
        EXPECT_EQ(run.rc, -1);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.errors.rfind(c.error, 0), 0u) << run.errors;
        EXPECT_NE(run.errors.find("the document ends before its root element is closed\n1 errors during parsing\n"),
                  std::string::npos)
            << run.errors;
    }
}

// Regression: an input without a root element (empty, only a declaration or comments,
// or cut before the root's start tag ends) compiled to the built-in rules with the
// firewall off; the only sign was "agent port not defined".
TEST(ZvcRegression, AnInputWithoutARootElementIsAnError)
{
    const struct {
        const char *name;
        const char *text;
        const char *error;
    } cases[] = {
        {"empty", "", "1: error: XML syntax error: no element found: "},
        {"blank lines", "\n\n  \n", "4: error: XML syntax error: no element found: "},
        {"only a declaration", "<?xml version=\"1.0\"?>\n", "2: error: XML syntax error: no element found: "},
        {"declaration and comment", "<?xml version=\"1.0\"?>\n<!-- rules -->\n",
         "3: error: XML syntax error: no element found: "},
        {"cut inside the root's start tag", "<?xml version=\"1.0\"?>\n<fset name=\"a",
         "2: error: XML syntax error: unclosed token: "},
        {"cut inside a comment before the root", "<!-- rules\n", "1: error: XML syntax error: unclosed token: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Compiled run(c.text);
        EXPECT_EQ(run.rc, -1);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.errors, std::string(c.error) + "the document ends before its root element\n1 errors during parsing\n");
    }
}

} // namespace
