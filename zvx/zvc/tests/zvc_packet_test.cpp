// The packet engine's readers and elements: address, port and MAC texts into their
// entries, lists, schedules and packet filters into the file's packet tables (read
// back through the record layer), the DHCP client rules and the table orders.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zvc_internal.h"
#include "zvc_packet.h"
#include "zvc_test_util.h"

using namespace zvctest;
using zvx::rec;
namespace pf = zvc::pf;
namespace ep = zvc::ep;

namespace {

/* A parse state of its own for the readers; released at the end. */
struct State {
    // The parse state is owned by this State. It is made fresh for each case, so table indexes
    // start at 0.
    zvc::parse_info *pi;
    State() : pi(new zvc::parse_info())
    {
        // No rule is current when the readers run on their own.
        pi->current_rule = -1;
    }
    ~State()
    {
        // Frees the packet tables that the readers filled, before the state itself is deleted.
        zvc::release_packet_state(pi);
        delete pi;
    }
    // Views element i of v, each elsize bytes. Neither i nor the vector's count is checked.
    rec Entry(const zvc::vec &v, size_t elsize, int i) const
    {
        return rec(v.v + static_cast<size_t>(i) * elsize, elsize);
    }
};

// Lowercase hex, two digits per byte, high nibble first. For example, bytes 0x0a 0xff give "0aff",
// which is how the expected entries below are written.
std::string Hex(const uint8_t *p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// One IP list text, the messages it prints, the counts the list words get, and the expected first
// entry. A null first skips the entry check.
struct IpCase {
    const char *text;
    const char *errors;
    int addresses; /* entries the list counts */
    int ranges;
    const char *first; /* hex of the first 36-byte entry (address entry, else range entry) */
};

// An entry is 36 bytes: a 16-byte address, 16 bytes of mask (or the range's end), and a word whose
// first byte is 0x80 for IPv6 entries and 0 for IPv4. Several texts with errors still count one
// entry.
const IpCase kIpCases[] = {
    {"10.1.*.*", "", 1, 0, "0a010000000000000000000000000000ffff0000000000000000000000000000" "00000000"},
    {"10.1.2.3/8", "", 1, 0, "0a010203000000000000000000000000ff000000ffffffffffffffffffffffff" "00000000"},
    {"10.1.2.3/40", "0: error: invalid cidr > 32\n", 1, 0,
     "0a010203000000000000000000000000ffffffffffffffffffffffffffffffff" "00000000"},
    {"10.1.2.3/0", "", 1, 0, "0a01020300000000000000000000000000000000ffffffffffffffffffffffff" "00000000"},
    {"10.1.2.3/-4", "", 1, 0, "0a010203000000000000000000000000ffffffffffffffffffffffffffffffff" "00000000"},
    {"10.1.2.3/255.255.*.0", "", 1, 0,
     "0a010203000000000000000000000000ffff0000ffffffffffffffffffffffff" "00000000"},
    {"10.0.0.1-10.0.0.9", "", 0, 1, "0a0000010000000000000000000000000a000009000000000000000000000000" "00000000"},
    {"10.0.0.1+5", "0: error: invalid ip format, cidr/mask expected\n", 0, 0, nullptr},
    {"1.2.3.4,10.0.0.1+5,5.6.7.8", "0: error: invalid ip format, cidr/mask expected\n", 0, 0, nullptr},
    {"1.2.3", "0: error: invalid ip field seperator\n", 1, 0,
     "00000000000000000000000000000000ffffffff000000000000000000000000" "00000000"},
    {"1.2.3.300", "0: error: invalid ip - field out of range 1-255\n", 1, 0,
     "00000000000000000000000000000000ffffffff000000000000000000000000" "00000000"},
    {"fe80::1/64", "", 1, 0,
     "fe800000000000000000000000000001ffffffffffffffff0000000000000000" "80000000"},
    {"fe80::1/0", "", 1, 0,
     "fe800000000000000000000000000001ffffffffffffffffffffffffffffffff" "80000000"},
    {"fe80::1/200", "0: error: invalid cidr > 128\n", 1, 0,
     "fe800000000000000000000000000001ffffffffffffffffffffffffffffffff" "80000000"},
    {"::ffff:1.2.3.4", "", 1, 0,
     "00000000000000000000ffff01020304ffffffffffffffffffffffffffffffff" "80000000"},
    {"1:2:3:4:5:6:7:8", "", 1, 0,
     "00010002000300040005000600070008ffffffffffffffffffffffffffffffff" "80000000"},
    {"fe80::1-fe80::9", "", 0, 1,
     "fe800000000000000000000000000001fe800000000000000000000000000009" "80000000"},
    {":1::2", "0: error: invalid start sequence\n\n", 1, 0, nullptr},
    {"fe80:", "0: error: IPv6 input buffer error\n", 1, 0, nullptr},
    {"fe80::g", "0: error: IPv6 addr error\n", 1, 0, nullptr},
    {"1:2:3:4:5:6:7:8::", "0: error: IPv6 address len error\n", 1, 0, nullptr},
    {"1::2::3", "", 1, 0, nullptr},
    {"12345::1", "", 1, 0, nullptr},
    {"1:2:3", "", 1, 0, nullptr},
    {"1.2.3.4,5.6.7.8-5.6.7.9,fe80::/10", "", 2, 1,
     "01020304000000000000000000000000ffffffff000000000000000000000000" "00000000"},
};

// The 16-byte list holds two (start index, count) pairs, one for addresses at 0 and one for ranges
// at 8. The start indexes are 0 because each case has a fresh State.
TEST(ZvcPacketReaders, IpListTexts)
{
    for (const IpCase &c : kIpCases) {
        SCOPED_TRACE(c.text);
        State s;
        uint8_t list[16];
        StderrCapture capture;
        zvc::parseIpv4List(s.pi, c.text, list);
        EXPECT_EQ(capture.Text(), c.errors);
        EXPECT_EQ(zvx::ld32(list + 0), 0u);
        EXPECT_EQ(static_cast<int>(zvx::ld32(list + 4)), c.addresses);
        EXPECT_EQ(zvx::ld32(list + 8), 0u);
        EXPECT_EQ(static_cast<int>(zvx::ld32(list + 12)), c.ranges);
        if (c.first != nullptr) {
            // The first entry is read from the address table when the list counts any addresses,
            // and from the range table otherwise.
            const zvc::vec &table = c.addresses > 0 ? s.pi->ip_entries : s.pi->ip_ranges;
            ASSERT_GE(table.count, 1);
            EXPECT_EQ(Hex(table.v, 36), c.first);
        }
    }
}

// parseIpv6 returns the position of the dash. "2001:db8::7" is 11 characters long, so the result
// is text + 11, where a range reader can go on.
TEST(ZvcPacketReaders, IpV6ReaderStopsAtADash)
{
    State s;
    uint8_t address[16], mask[16] = {};
    const char *text = "2001:db8::7-2001:db8::9";
    EXPECT_EQ(zvc::parseIpv6(s.pi, text, address, mask), text + 11);
    EXPECT_EQ(Hex(address, 16), "20010db8000000000000000000000007");
    EXPECT_EQ(Hex(mask, 16), std::string(32, '0')); // the mask is left alone before a range
}

// A port entry is a 16-bit low and high port ("0050005a" is 80 to 90). A MAC entry is a 16-bit
// byte count followed by eight address bytes, so "1:2" gives "0002" "0102".
TEST(ZvcPacketReaders, PortAndMacLists)
{
    struct {
        bool mac;
        const char *text;
        const char *errors;
        std::vector<std::string> entries;
    } const cases[] = {
        {false, "80-90,443", "", {"0050005a", "01bb01bb"}},
        {false, "0x10,010", "", {"00100010", "00080008"}},
        {false, "70000", "0: error: port out of range 0-65535\n", {}},
        {false, "80-70000,22", "0: error: port out of range 0-65535\n", {"00160016"}},
        {false, "http,", "0: error: port out of range 0-65535\n0: error: port out of range 0-65535\n", {}},
        {false, "80x", "0: error: invalid port/port range format\n", {}},
        {false, "90-80", "", {"005a0050"}}, // kept as written; the micro tables refuse it
        {true, "00:1a:2B:3c:4d:5e", "", {"0006001a2b3c4d5e0000"}},
        {true, "1:2,3", "", {"00020102000000000000", "00010300000000000000"}},
        {true, "1:2:3:4:5:6:7:8:9", "0: error: mac address too long\n", {"00070102030405060700"}},
        {true, "1ff:2", "0: error: invalid mac address\n", {"0002ff02000000000000"}},
        {true, "1-2", "0: error: invalid mac seperator\n", {"00010100000000000000"}},
        {true, "", "0: error: invalid mac address\n", {"00010000000000000000"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        State s;
        // The 8-byte list is one (start index, count) pair into the port or MAC table.
        uint8_t list[8];
        StderrCapture capture;
        if (c.mac)
            zvc::parseMacList(s.pi, c.text, list);
        else
            zvc::parsePortList(s.pi, c.text, list);
        EXPECT_EQ(capture.Text(), c.errors);
        const zvc::vec &table = c.mac ? s.pi->mac_entries : s.pi->port_entries;
        const size_t elsize = c.mac ? zvx::kMacEntrySize : zvx::kPortEntrySize;
        EXPECT_EQ(zvx::ld32(list), 0u);
        ASSERT_EQ(zvx::ld32(list + 4), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); i++)
            EXPECT_EQ(Hex(table.v + i * elsize, elsize), c.entries[i]) << i;
    }
}

/* Attributes as expat gives them. */
struct Attrs {
    std::vector<const char *> v;
    Attrs(std::initializer_list<const char *> list) : v(list) { v.push_back(nullptr); }
    const char **get() { return v.data(); }
};

// ruleFilters3bPortList reports whether a rule of this document already covers the given agent
// port text. Only filter actions 3 and 4 with TCP count. Port 4500 falls inside 4000-5000, and
// with portNot the cover is turned around, so only 22 is covered.
TEST(ZvcPacketRules, AgentPortCoverage)
{
    struct {
        const char *filter_action;
        const char *protocol;
        const char *port_not;
        const char *ports;
        int covered;
    } const cases[] = {
        {"3", "6", "false", "4500", 1},   // priority 4 is set by hand below
        {"3", "6", "true", "4500", 0},
        {"3", "6", "true", "22", 1},
        {"4", "6", "false", "4500", 1},
        {"2", "6", "false", "4500", 0},
        {"3", "17", "false", "4500", 0},
        {"3", "1536", "false", "4500", 1}, // the second protocol field is 6
        {"3", "6", "false", "22,4500", 1},
        {"3", "6", "false", "22", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.filter_action) + " " + c.protocol + " " + c.port_not + " " + c.ports);
        State s;
        Attrs filter{"filterAction", c.filter_action, "protocol", c.protocol, "priority", "4"};
        zvc::parsePacketFilter(s.pi, "PacketFilter", filter.get());
        Attrs dest{"ports", "4000-5000", "portNot", c.port_not};
        zvc::parsePacketRule(s.pi, "DestInfo", dest.get());
        EXPECT_EQ(zvc::ruleFilters3bPortList(s.pi, 0, true, c.ports), c.covered);
    }
    State s;
    Attrs filter{"filterAction", "3", "protocol", "6", "priority", "4"};
    zvc::parsePacketFilter(s.pi, "PacketFilter", filter.get());
    StderrCapture capture;
    // A port text that cannot be read counts as not covered and prints its own message.
    EXPECT_EQ(zvc::ruleFilters3bPortList(s.pi, 0, true, "45x"), 0);
    EXPECT_EQ(capture.Text(), "0: error: error in agent port list\n");
}

// force_dhcp_dns 1 adds no rule, while -1 adds a UDP rule pair. The pair's two rules have their
// source and destination ports swapped.
TEST(ZvcPacketRules, DhcpClientRulesOnlyWhenForced)
{
    State s;
    s.pi->force_dhcp_dns = 1;
    zvc::add_antiAgentOffLine_DHCPClient(s.pi, 0x800, 68, 67);
    EXPECT_EQ(s.pi->pfrules.count, 0);
    s.pi->force_dhcp_dns = -1; // compared unsigned
    zvc::add_antiAgentOffLine_DHCPClient(s.pi, 0x86DD, 546, 547);
    ASSERT_EQ(s.pi->pfrules.count, 2);
    const rec a = s.Entry(s.pi->pfrules, zvx::kPfruleSize, 0);
    const rec b = s.Entry(s.pi->pfrules, zvx::kPfruleSize, 1);
    EXPECT_EQ(a.u32(pf::kType), 1u);
    EXPECT_EQ(a.u16(pf::kProtocol), 17);
    EXPECT_EQ(a.i32(pf::kInterfaces), -1);
    EXPECT_EQ(a.u16(pf::kFrameType), 0x86DD);
    EXPECT_EQ(a.u32(pf::kAction), 2u);
    EXPECT_EQ(a.u16(pf::kPriority), 4);
    EXPECT_EQ(a.u32(zvx::pfrule::kFlagWord), 0x4108u);
    EXPECT_EQ(b.u32(zvx::pfrule::kFlagWord), 0x4508u);
    // Checks that an endpoint's port list has exactly one entry whose low and high ports are
    // equal, and returns that port.
    const auto port = [&](const rec &r, size_t end) {
        const uint32_t i = r.u32(end + ep::kPortList);
        EXPECT_EQ(r.u32(end + ep::kPortList + 4), 1u);
        const uint8_t *e = s.pi->port_entries.v + 4 * static_cast<size_t>(i);
        EXPECT_EQ(zvx::ld16(e), zvx::ld16(e + 2));
        return zvx::ld16(e);
    };
    EXPECT_EQ(port(a, pf::kSource), 546);
    EXPECT_EQ(port(a, pf::kDestination), 547);
    EXPECT_EQ(port(b, pf::kSource), 547);
    EXPECT_EQ(port(b, pf::kDestination), 546);
}

TEST(ZvcPacketRules, TableOrders)
{
    // pfrule: priority down, then action down; qsort over records in file order.
    const int keys[][2] = {{0, 1}, {4, 2}, {4, 4}, {2, 9}, {4, 3}};
    std::vector<uint8_t> rules(5 * zvx::kPfruleSize);
    for (int i = 0; i < 5; i++) {
        const rec r(rules.data() + i * zvx::kPfruleSize, zvx::kPfruleSize);
        r.set_u16(pf::kPriority, static_cast<uint16_t>(keys[i][0]));
        r.set_u32(pf::kAction, static_cast<uint32_t>(keys[i][1]));
    }
    qsort(rules.data(), 5, zvx::kPfruleSize, zvc::cmp_pfrule);
    const int want[][2] = {{4, 4}, {4, 3}, {4, 2}, {2, 9}, {0, 1}};
    for (int i = 0; i < 5; i++) {
        const rec r(rules.data() + i * zvx::kPfruleSize, zvx::kPfruleSize);
        EXPECT_EQ(r.u16(pf::kPriority), want[i][0]) << i;
        EXPECT_EQ(r.u32(pf::kAction), static_cast<uint32_t>(want[i][1])) << i;
    }
    // Filter definitions compare by their 16-bit word at 0 and then the one at 2. With equal first
    // words, 0x8000 sorts after 1; a larger first word decides before the second is looked at.
    uint8_t x[104] = {}, y[104] = {};
    zvx::st16(x, 1);
    zvx::st16(x + 2, 0x8000); // ordinals compare unsigned
    zvx::st16(y, 1);
    zvx::st16(y + 2, 1);
    EXPECT_GT(zvc::cmp_fltdef(x, y), 0);
    zvx::st16(y, 2);
    EXPECT_LT(zvc::cmp_fltdef(x, y), 0);
    // Event rules compare their 32-bit words at 4 and then at 8, unsigned. 0x80000000 must sort
    // after 1 rather than wrap to a negative difference.
    uint8_t e1[32] = {}, e2[32] = {};
    zvx::st32(e1 + 4, 0x80000000u); // words compare unsigned, no 32-bit differences
    zvx::st32(e2 + 4, 1);
    EXPECT_GT(zvc::cmp_eventrule(e1, e2), 0);
    zvx::st32(e2 + 4, 0x80000000u);
    zvx::st32(e2 + 8, 1);
    EXPECT_LT(zvc::cmp_eventrule(e1, e2), 0);
    // Logrules compare by the priority at offset 2, with the higher one first. So priority 3
    // against 9 gives a positive result.
    uint8_t l1[512] = {}, l2[512] = {};
    zvx::st16(l1 + 2, 3);
    zvx::st16(l2 + 2, 9);
    EXPECT_GT(zvc::cmp_logrule(l1, l2), 0);
}

/* Documents through the compiler, the tables read from packet_dir. */
rec KdTable(const Compiled &run, int slot, size_t elsize, int i)
{
    // Packet-directory slot n holds a pointer and a count. Slot 1 is the packet rules, 2
    // schedules, 3 MAC entries, 4 port entries, 5 IP address entries and 6 IP ranges, as the tests
    // below read them.
    const rec kd = run.Kd();
    return rec(kd.ptr(slot * zvx::kd::kEntrySize + zvx::kd::kPtr) + static_cast<size_t>(i) * elsize, elsize);
}
int KdCount(const Compiled &run, int slot) { return run.Kd().i32(slot * zvx::kd::kEntrySize + zvx::kd::kCount); }
/* The packet rule with this id (the built-in rules have id 0); aborts the test when none. */
rec Rule(const Compiled &run, uint32_t id)
{
    // A linear scan that returns the first rule with a matching id.
    for (int i = 0; i < KdCount(run, 1); i++)
        if (KdTable(run, 1, zvx::kPfruleSize, i).u32(pf::kId) == id)
            return KdTable(run, 1, zvx::kPfruleSize, i);
    ADD_FAILURE() << "no rule " << id;
    // After a reported failure the caller still gets a zeroed record of the right size, so its
    // reads stay in bounds. The buffer is shared by every call.
    static uint8_t none[zvx::kPfruleSize];
    return rec(none, sizeof none);
}
// The same scan as Rule, but it does not report a failure when no rule matches.
bool HasRule(const Compiled &run, uint32_t id)
{
    for (int i = 0; i < KdCount(run, 1); i++)
        if (KdTable(run, 1, zvx::kPfruleSize, i).u32(pf::kId) == id)
            return true;
    return false;
}

const char kIface[] = "<InterfaceConfig interface=\"0\"/>\n";

TEST(ZvcPacketDocument, AFilterWithListsAndASchedule)
{
    // 168 hours of the week: the first eight are set. They pack into the schedule entry's first
    // byte as 0xff.
    const std::string sched = std::string(8, '1') + std::string(160, '0');
    // protocol 1542 is 0x0606, so both protocol fields become 6. The context is named by its name,
    // "cx".
    Compiled run(Doc(std::string(kIface) + "<context id=\"7\" name=\"cx\"/>\n<PacketEngine>\n"
                     "<IpList id=\"3\" items=\"10.0.0.0/8,10.1.1.1-10.1.1.9\"/>\n"
                     "<PortList id=\"4\" items=\"80,443\"/>\n"
                     "<MacList id=\"5\" items=\"00:11:22:33:44:55\"/>\n"
                     "<Schedule id=\"9\" name=\"work\" hourOfWeek=\"" + sched + "\"/>\n"
                     "<PacketFilter type=\"1\" id=\"0x42\" interfaces=\"6\" protocol=\"1542\" frameType=\"0x800\" "
                     "frameTypeNot=\"true\" protocolNot=\"1\" priority=\"9\" filterAction=\"5\" packetDirection=\"1\" "
                     "logData=\"true\" logPduFirst=\"1\" name=\"x PCAP HDR\" scheduleId=\"9\" context=\"cx\">\n"
                     "<Flags not=\"true\" anyFlags=\"1\" tcpFlags=\"0x12\" icmpType=\"3\"/>\n"
                     "<SourceInfo ipListId=\"3\" portListId=\"4\" macListId=\"5\" ipNot=\"1\" portNot=\"1\" macNot=\"1\"/>\n"
                     "<DestInfo ip=\"192.168.1.1\" ports=\"22\" mac=\"aa:bb\"/>\n"
                     "</PacketFilter>\n"
                     "<PacketFilter id=\"0x43\" filterAction=\"1\" priority=\"2\" disableLog=\"true\" logPduFirst=\"1\" "
                     "logPduPeriod=\"5\"><DestInfo ipFrom=\"fe80::1\" ipTo=\"fe80::5\"/></PacketFilter>\n"
                     "</PacketEngine>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    const rec a = Rule(run, 0x42);
    EXPECT_EQ(a.u32(pf::kType), 1u);
    EXPECT_EQ(a.u32(pf::kId), 0x42u);
    EXPECT_EQ(a.u16(pf::kProtocol), 6);
    EXPECT_EQ(a.u16(pf::kProtocol2), 6);
    EXPECT_EQ(a.i32(pf::kInterfaces), 6);
    EXPECT_EQ(a.u16(pf::kFrameType), 0x800);
    // Schedule and context are stored as table indexes. Both are 1 because index 0 of those tables
    // is not used by this rule.
    EXPECT_EQ(a.u32(pf::kSchedule), 1u);
    EXPECT_EQ(a.u32(pf::kContext), 1u);
    EXPECT_EQ(a.u32(pf::kAction), 3u);
    EXPECT_EQ(a.u16(pf::kPriority), 4); // filterAction after priority replaces it
    EXPECT_EQ(a.u16(pf::kIcmpType), 3);
    // TCP flags above, rule flags below, as the driver reads them: bits 5 to 15 (bit 4,
    // first PDU without an interval, became bit 5 at the end of the element)
    EXPECT_EQ(a.u32(zvx::pfrule::kFlagWord), 0x00120000u | 0xFFE0u);
    const rec src(a.data() + pf::kSource, ep::kSize);
    // The source endpoint holds (start, count) pairs for addresses (0, 1), ranges (0, 1), ports
    // (0, 2) and MACs (0, 1). Its last word is set only here, where all three Not attributes are
    // given.
    EXPECT_EQ(Hex(src.data(), 36), "00000000000000010000000000000001" "0000000000000002" "0000000000000001" "e0000000");
    const rec dst(a.data() + pf::kDestination, ep::kSize);
    // address run 1 (+1), range run from 1 (the source list's range came first), empty
    EXPECT_EQ(Hex(dst.data(), 36), "00000001000000010000000100000000" "0000000200000001" "0000000100000001" "00000000");
    const rec b = Rule(run, 0x43);
    EXPECT_EQ(b.u16(pf::kPriority), 2);
    EXPECT_EQ(b.u32(pf::kAction), 0u);
    EXPECT_EQ(b.u32(zvx::pfrule::kFlagWord), 0x10u);
    EXPECT_EQ(b.u32(pf::kPduInterval), 5u);
    // The IPv6 range from ipFrom/ipTo is range 1, after the IPv4 range from the source list. No
    // address is counted.
    EXPECT_EQ(Hex(b.data() + pf::kDestination, 16), "00000002000000000000000100000001");

    // The schedule table holds two entries and the one filled by this document is entry 1.
    ASSERT_EQ(KdCount(run, 2), 2); // schedule 0 is never used
    EXPECT_EQ(Hex(KdTable(run, 2, zvx::kScheduleSize, 1).data(), 24), "ff" + std::string(46, '0'));
    ASSERT_EQ(KdCount(run, 3), 2);
    // "aa:bb" gives a two-byte MAC entry.
    EXPECT_EQ(Hex(KdTable(run, 3, zvx::kMacEntrySize, 1).data(), 10), "0002aabb000000000000");
    ASSERT_GE(KdCount(run, 4), 3);
    // Port entry 2 is 22, stored after the source list's 80 and 443.
    EXPECT_EQ(Hex(KdTable(run, 4, zvx::kPortEntrySize, 2).data(), 4), "00160016");
    ASSERT_EQ(KdCount(run, 5), 2);
    EXPECT_EQ(Hex(KdTable(run, 5, zvx::kIpEntrySize, 1).data(), 36),
              "c0a80101000000000000000000000000ffffffffffffffffffffffffffffffff00000000");
    ASSERT_EQ(KdCount(run, 6), 2);
    EXPECT_EQ(Hex(KdTable(run, 6, zvx::kIpEntrySize, 1).data(), 36),
              "fe800000000000000000000000000001fe80000000000000000000000000000580000000");

    // The written file must also pass the reader.
    std::vector<uint8_t> file = run.Write();
    EXPECT_EQ(zvx_read_filters(file.size(), file.data()), 0);
}

TEST(ZvcPacketDocument, SolicitedIcmpRepliesMatchAnyType)
{
    // The two filters differ only in the name. The name "Allow solicited ICMP replies" clears the
    // ICMP type and code and drops the flag bits, leaving only logging.
    Compiled run(Doc(std::string(kIface) + "<PacketEngine><PacketFilter id=\"1\" name=\"Allow solicited ICMP replies\">"
                                           "<Flags icmpType=\"8\" anyFlags=\"1\"/></PacketFilter>"
                                           "<PacketFilter id=\"2\"><Flags icmpType=\"8\" anyFlags=\"1\"/></PacketFilter>"
                                           "</PacketEngine>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    const rec a = Rule(run, 1);
    EXPECT_EQ(a.u16(pf::kIcmpType), 0);
    EXPECT_EQ(a.u16(pf::kIcmpCode), 0);
    EXPECT_EQ(a.u16(pf::kFlags), pf::kLogging);
    const rec b = Rule(run, 2);
    EXPECT_EQ(b.u16(pf::kIcmpType), 8);
    EXPECT_EQ(b.u16(pf::kFlags), pf::kLogging | pf::kHasFlags | pf::kAnyFlags);
}

TEST(ZvcPacketDocument, AGuestDropsRulesWithAContext)
{
    // The guest flag is cleared before any assertion runs, so a failing assertion cannot leave it
    // set for later tests.
    zvc_is_guest = 1;
    Compiled run(Doc(std::string(kIface) + "<context id=\"7\" name=\"cx\"/><PacketEngine>"
                                           "<PacketFilter id=\"1\" ruleContextId=\"7\"><Flags tcpFlags=\"2\"/></PacketFilter>"
                                           "<PacketFilter id=\"2\"/></PacketEngine>"));
    zvc_is_guest = 0;
    ASSERT_EQ(run.rc, 0) << run.errors;
    EXPECT_FALSE(HasRule(run, 1));
    // Rule 2 reuses the slot that rule 1 left and must not keep that rule's TCP flags.
    EXPECT_EQ(Rule(run, 2).u16(pf::kTcpFlags), 0); // the slot was cleared for reuse
}

struct ErrorCase {
    const char *body;
    const char *errors;
};

const ErrorCase kErrorCases[] = {
    {"<PortList items=\"80\"/>", "2: error: missing id attribute\n"},
    {"<PortList id=\"1\"/>", "2: error: missing items attribute\n"},
    {"<Schedule hourOfWeek=\"01\" colour=\"red\"/>",
     "2: error: bitmap attribute too short\n2: error: unrecognised schedule attribute\n2: error: missing id attribute\n"},
    {"<Schedule id=\"1\" hourOfWeek=\"" "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000\"/>",
     "2: error: schedule makes filter null\n"},
    {"<PacketFilter interfaces=\"0\" filterAction=\"6\" scheduleId=\"3\" context=\"none\"/>",
     "2: error: filter defined for 0 interfaces\n2: error: invalid packet filter action\n"
     "2: error: schedule list id not previously defined\n2: error: undefined context none\n\n"},
    {"<PacketFilter><Flags colour=\"1\"/><SourceInfo size=\"1\" ipListId=\"1\" portListId=\"2\" macListId=\"3\"/>"
     "</PacketFilter>",
     "2: error: unrecognised attribute\n2: error: unrecognised attribute\n2: error: port list id not previously defined\n"
     "2: error: mac list id not previously defined\n2: error: ip list id not previously defined\n"},
    {"<PacketFilter><DestInfo ip=\"1.2.3.4\" ipTo=\"1.2.3.5\"/><SourceInfo ipFrom=\"1.2.3.4\" ipMask=\"1\"/></PacketFilter>",
     "2: error: multiple ip definitions\n2: error: multiple ip definitions\n2: error: missing ipTo or ipFrom\n"},
};

TEST(ZvcPacketDocument, BadElementsGetTheirMessages)
{
    for (const ErrorCase &c : kErrorCases) {
        SCOPED_TRACE(c.body);
        Compiled run(Doc(std::string("<PacketEngine>") + c.body + "</PacketEngine>"));
        int n = 0;
        // Counts the ": error: " markers to build the expected gate line.
        for (const char *p = c.errors; (p = strstr(p, ": error: ")) != nullptr; p++)
            n++;
        EXPECT_EQ(NoSubops(run.errors), std::string(c.errors) + std::to_string(n) + " errors during parsing\n");
        EXPECT_EQ(run.exit_status, 1);
    }
}


/* ---- built-in rules, the rule order and the micro tables ---- */

uint8_t *Micro(const Compiled &run, bool inbound, int table)
{
    // Inbound tables start at kMicroA and outbound tables at kMicroB, with table t at t times
    // kMicroTableSize.
    return run.Header().ptr(inbound ? zvx::hdr::kMicroA : zvx::hdr::kMicroB) +
           static_cast<size_t>(table) * zvx::kMicroTableSize;
}
// Bit n is bit n % 32 of 32-bit word n / 32. For example, n = 47 is bit 15 of word 1.
bool Bit(const uint8_t *bitmap, unsigned n) { return (zvx::ld32(bitmap + 4 * (n / 32)) >> (n % 32) & 1) != 0; }

// The fields of a packet rule that the built-in rule tests compare.
struct RuleShape {
    uint16_t frame;
    uint16_t protocol;
    uint32_t flag_word; /* TCP flags << 16 | rule flags */
    int dest_port;      /* -1: no port list */
    int source_port;
};

std::vector<RuleShape> Shapes(const Compiled &run)
{
    std::vector<RuleShape> out;
    // Gives -1 when an endpoint has no port list, else the low port of its first entry.
    const auto port = [&](const rec &r, size_t end) {
        if (r.u32(end + ep::kPortList + 4) == 0)
            return -1;
        return static_cast<int>(KdTable(run, 4, zvx::kPortEntrySize, static_cast<int>(r.u32(end + ep::kPortList))).u16(0));
    };
    for (int i = 0; i < KdCount(run, 1); i++) {
        const rec r = KdTable(run, 1, zvx::kPfruleSize, i);
        out.push_back({r.u16(pf::kFrameType), r.u16(pf::kProtocol), r.u32(zvx::pfrule::kFlagWord),
                       port(r, pf::kDestination), port(r, pf::kSource)});
    }
    return out;
}

TEST(ZvcBuiltinRules, ADocumentWithoutRulesBypassesEverything)
{
    Compiled run(Doc(kIface));
    ASSERT_EQ(run.rc, 0) << run.errors;
    EXPECT_EQ(NoSubops(run.errors), "");
    for (bool inbound : {true, false}) {
        const uint8_t *t = Micro(run, inbound, 0);
        // The first 32 + 8192 bytes, 256 + 65536 bits, are all set. The UDP ports byte checked
        // next lies past them and is clear.
        for (size_t b = 0; b < 32 + 8192; b++)
            ASSERT_EQ(t[b], 0xff) << b;
        EXPECT_EQ(t[zvx::micro::kUdpPorts], 0);
    }
    // ARP and its inbound copy, DNS, the four DHCP client rules, ICMP type 3 code 4
    const std::vector<RuleShape> shapes = Shapes(run);
    // With no rules in the document, only the eight built-in rules listed above remain.
    ASSERT_EQ(shapes.size(), 8u);
    size_t arp = 0, dhcp = 0, icmp = 0, dns = 0;
    for (const RuleShape &r : shapes) {
        if (r.frame == 0x806) {
            arp++;
            EXPECT_TRUE(r.flag_word == 0x4108 || r.flag_word == 0x4508);
        }
        if (r.protocol == 17 && r.dest_port == 53) {
            dns++;
            EXPECT_EQ(r.flag_word, 0x4108u);
        }
        // DHCP rules are the UDP rules with flag bit 3 that are not the DNS rule.
        if (r.protocol == 17 && (r.flag_word & 8) && r.dest_port != 53)
            dhcp++;
        if (r.protocol == 1) {
            icmp++;
            EXPECT_EQ(r.flag_word, 0x508u);
        }
    }
    EXPECT_EQ(arp, 2u);
    EXPECT_EQ(dns, 1u); // a global interface configuration was given: no mirror
    EXPECT_EQ(dhcp, 4u);
    EXPECT_EQ(icmp, 1u);
}

TEST(ZvcBuiltinRules, AgentAndManagerPortsWithTheirMirrors)
{
    // forceAllowDhcpDns and forceAllowIcmpT3C4 set to 0 leave out the DHCP, DNS and ICMP
    // built-ins. What remains is agent port 4118, the two manager ports (each with a rule and its
    // mirror) and the ARP pair.
    Compiled run(Doc(std::string(kIface) +
                     "<SystemSetting name=\"managerPort\" value=\"4120,4121\"/>\n"
                     "<SystemSetting name=\"forceAllowDhcpDns\" value=\"0\"/>\n"
                     "<SystemSetting name=\"forceAllowIcmpT3C4\" value=\"0\"/>\n"
                     "<PacketEngine><PacketFilter id=\"9\" filterAction=\"1\"/></PacketEngine>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    const std::vector<RuleShape> shapes = Shapes(run);
    // sorted: the built-ins (priority 4, action 2) keep their order before the document's rule
    std::vector<RuleShape> want = {
        {0x800, 6, 0x4508, 4118, -1}, {0x800, 6, 0x4108, -1, 4118},
        {0x800, 6, 0x4108, 4120, -1}, {0x800, 6, 0x28508, -1, 4120},
        {0x800, 6, 0x4108, 4121, -1}, {0x800, 6, 0x28508, -1, 4121},
        {0x806, 0, 0x4108, -1, -1},   {0x806, 0, 0x4508, -1, -1},
    };
    // One more rule, the document's rule 9. It sorts after the built-ins.
    ASSERT_EQ(shapes.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shapes[i].frame, want[i].frame);
        EXPECT_EQ(shapes[i].protocol, want[i].protocol);
        EXPECT_EQ(shapes[i].flag_word, want[i].flag_word);
        EXPECT_EQ(shapes[i].dest_port, want[i].dest_port);
        EXPECT_EQ(shapes[i].source_port, want[i].source_port);
    }
    EXPECT_EQ(KdTable(run, 1, zvx::kPfruleSize, static_cast<int>(want.size())).u32(pf::kId), 9u);
}

// Rule 1 covers agent port 4118 with 4000-5000 and rule 2 covers manager port 4120. Neither port
// gets a TCP built-in with flag bit 3.
TEST(ZvcBuiltinRules, PortsAPacketRuleFiltersGetNoBuiltInRule)
{
    Compiled run(Doc(std::string(kIface) +
                     "<SystemSetting name=\"managerPort\" value=\"4120\"/>\n"
                     "<PacketEngine><PacketFilter id=\"1\" protocol=\"6\" filterAction=\"3\" priority=\"4\" packetDirection=\"1\">"
                     "<DestInfo ports=\"4000-5000\"/></PacketFilter>"
                     "<PacketFilter id=\"2\" protocol=\"6\" filterAction=\"3\" priority=\"4\">"
                     "<DestInfo ports=\"4120\"/></PacketFilter></PacketEngine>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    for (const RuleShape &r : Shapes(run))
        EXPECT_NE(r.protocol == 6 && (r.flag_word & 8) != 0, true);
}

TEST(ZvcBuiltinRules, MessagesOfTheBackEnd)
{
    // No managerPort setting is given. The message is printed, but the run still returns 0.
    Compiled missing("<fset><InterfaceConfig interface=\"0\"/></fset>");
    EXPECT_EQ(missing.rc, 0); // counted after the gate: the file is still made
    EXPECT_EQ(NoSubops(missing.errors), "1: error: agent port not defined\n");
    Compiled bad(Doc(std::string(kIface) + "<SystemSetting name=\"managerPort\" value=\"41x,4120\"/>\n"
                                           "<PacketEngine><PacketFilter/></PacketEngine>"));
    EXPECT_EQ(bad.rc, 0);
    EXPECT_EQ(NoSubops(bad.errors), "6: error: error in zvm port list\n"); // reported at the end of the document
    // 1 + 2 + 2 + 2 + 1 + 4 + 1 = 13 rules. The unreadable manager port list adds no built-in.
    EXPECT_EQ(Shapes(bad).size(), 1u + 2u + 2u + 2u + 1u + 4u + 1u); // the document's rule and the built-ins
}

TEST(ZvcMicroTables, BypassRulesBecomeBits)
{
    // Only rules with filterAction 4 at priority 4 become micro table bits. Rule 8 also names an
    // address and rule 9 has action 2, so neither becomes bits.
    Compiled run(Doc(std::string(kIface) +
                     "<PacketEngine>\n"
                     "<PacketFilter id=\"5\" frameType=\"0x800\" protocol=\"6\" filterAction=\"4\" priority=\"4\"><SourceInfo ports=\"100-102,90-80\"/></PacketFilter>\n"
                     "<PacketFilter id=\"6\" frameType=\"0x800\" protocol=\"17\" filterAction=\"4\" priority=\"4\" interfaces=\"6\" packetDirection=\"1\">"
                     "<DestInfo ports=\"7\"/></PacketFilter>\n"
                     "<PacketFilter id=\"7\" frameType=\"0x800\" protocol=\"47\" filterAction=\"4\" priority=\"4\"/>\n"
                     "<PacketFilter id=\"8\" frameType=\"0x800\" protocol=\"6\" filterAction=\"4\" priority=\"4\"><SourceInfo ports=\"200\" ip=\"1.2.3.4\"/></PacketFilter>\n"
                     "<PacketFilter id=\"9\" frameType=\"0x800\" protocol=\"6\" filterAction=\"2\" priority=\"4\"><SourceInfo ports=\"300\"/></PacketFilter>\n"
                     "</PacketEngine>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    EXPECT_NE(run.errors.find("note: bypass rule 5 will be handled by micro packet filter as port bypass\n"), std::string::npos);
    EXPECT_NE(run.errors.find("port range 90-80 of bypass rule 5 is reversed, ignored\n"), std::string::npos);
    EXPECT_NE(run.errors.find("bypass rule 7 will be handled by micro packet filter as ip bypass\n"), std::string::npos);
    EXPECT_EQ(run.errors.find("bypass rule 8"), std::string::npos);
    const uint8_t *out0 = Micro(run, false, 0);
    // Of ports 79 to 103, only 100 to 102 are set. The reversed range 90-80 sets nothing.
    for (unsigned p = 79; p <= 103; p++)
        EXPECT_EQ(Bit(out0 + zvx::micro::kTcpPorts, p), p >= 100 && p <= 102) << p;
    EXPECT_FALSE(Bit(out0 + zvx::micro::kTcpPorts, 200));
    EXPECT_FALSE(Bit(out0 + zvx::micro::kTcpPorts, 300));
    EXPECT_TRUE(Bit(out0 + zvx::micro::kProtocols, 47));
    EXPECT_TRUE(Bit(out0 + zvx::micro::kProtocols, 0)); // the second protocol field, 0
    // interfaces 1 and 2 got tables 1 and 2 of both vectors; table 0 is ORed into them
    const rec h = run.Header();
    // interfaces="6" is binary 110, interfaces 1 and 2. They get micro tables 1 and 2, so the
    // count is 3 with table 0. The interface map has a 4-byte entry per interface.
    EXPECT_EQ(h.i32(zvx::hdr::kMicroCount), 3);
    EXPECT_EQ(h.i32(zvx::hdr::kInterfaceMap + 4), 1);
    EXPECT_EQ(h.i32(zvx::hdr::kInterfaceMap + 8), 2);
    for (int t : {1, 2}) {
        // Rule 6 is inbound UDP port 7 on interfaces 1 and 2 only. Tables 1 and 2 also carry table
        // 0's outbound TCP port 101 and protocol 47.
        EXPECT_TRUE(Bit(Micro(run, true, t) + zvx::micro::kUdpPorts, 7)) << t;
        EXPECT_TRUE(Bit(Micro(run, false, t) + zvx::micro::kTcpPorts, 101)) << t;
        EXPECT_TRUE(Bit(Micro(run, false, t) + zvx::micro::kProtocols, 47)) << t;
    }
    // Table 0 does not get the interface-only rule.
    EXPECT_FALSE(Bit(Micro(run, true, 0) + zvx::micro::kUdpPorts, 7));
    std::vector<uint8_t> file = run.Write();
    EXPECT_EQ(zvx_read_filters(file.size(), file.data()), 0);
}

} // namespace
