// A whole rule document written by hand (system settings, interface configurations,
// lists, a schedule, a logging policy, five packet filters, a context, two application
// types, two payload filters) compiled by zvc, loaded by zvfc through the driver
// stand-in, and every table of what the driver received compared with the document.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zv_test_support.h"
#include "zvc_internal.h"
#include "zvc_packet.h"
#include "zvc_test_util.h"
#include "zvx_filefmt.h"

using namespace zvctest;
using zvx::rec;
namespace pd = zvx::pd;
namespace kd = zvx::kd;
namespace pf = zvc::pf;
namespace ep = zvc::ep;

namespace {

// Eight '1' then 160 '0' make 168 hour characters; the test expects the eight to pack into byte 0
// of schedule 1 as 0xff and every later byte it checks to be zero.
const std::string kWorkHours = std::string(8, '1') + std::string(160, '0');

// The ports 4118 and 4120 come back as built-in rules, the filter ids 2 and 3 as payload filter
// ids, and the context name "office" as rule 102's context index; interface 1 is not named but is
// expected as a copy of interface 0.
const std::string kDocument =
    "<?xml version=\"1.0\"?>\n"
    "<fset>\n"
    "<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
    "<SystemSetting name=\"managerPort\" value=\"4120\"/>\n"
    "<SystemSetting name=\"BLOCKIPV6\" value=\"true\"/>\n"
    "<SystemSetting name=\"filterIPv4Tunnels\" value=\"2\"/>\n"
    "<InterfaceConfig interface=\"0\" EnableTCPStatefulInspection=\"true\" IncomingConnectionLimit=\"100\"/>\n"
    "<InterfaceConfig interface=\"2\" name=\"eth2\" DenyFragmentedPackets=\"true\" OutgoingConnectionLimit=\"7\"/>\n"
    "<context id=\"7\" name=\"office\"/>\n"
    "<conType ctype=\"1000\" name=\"web\" tcp=\"1\" port=\"80\" inbound=\"1\"/>\n"
    "<conType ctype=\"1001\" name=\"dns\" udp=\"1\" port=\"53\"/>\n"
    "<filter ctype=\"1000\" id=\"2\" name=\"get\">\n"
    "<rule pat=\"GET\">add r1 1\n</rule>\n"
    "</filter>\n"
    "<filter ctype=\"1001\" id=\"3\" name=\"query\">\n"
    "<rule pat=\"xyz\">add r1 2\n</rule>\n"
    "</filter>\n"
    "<PacketEngine>\n"
    "<IpList id=\"3\" items=\"10.0.0.0/8,10.1.1.1-10.1.1.9\"/>\n"
    "<PortList id=\"4\" items=\"80,443,8000-8080\"/>\n"
    "<MacList id=\"5\" items=\"00:11:22:33:44:55\"/>\n"
    "<Schedule id=\"9\" name=\"work\" hourOfWeek=\"" + kWorkHours + "\"/>\n"
    "<LoggingPolicy id=\"5\" priority=\"3\" protocol=\"6\" name=\"web log\">"
    "<Field name=\"DestPort\" from=\"80\"/></LoggingPolicy>\n"
    "<PacketFilter id=\"101\" filterAction=\"1\" protocol=\"6\" frameType=\"0x800\">\n"
    "<SourceInfo ipListId=\"3\" portListId=\"4\"/>\n"
    "</PacketFilter>\n"
    "<PacketFilter id=\"102\" filterAction=\"3\" scheduleId=\"9\" context=\"office\" frameType=\"0x800\">\n"
    "<DestInfo ip=\"192.168.1.1\" ports=\"22\"/>\n"
    "</PacketFilter>\n"
    "<PacketFilter id=\"103\" filterAction=\"2\" protocol=\"17\" packetDirection=\"1\">\n"
    "<SourceInfo macListId=\"5\" macNot=\"true\"/>\n"
    "</PacketFilter>\n"
    "<PacketFilter id=\"104\" filterAction=\"0\" protocol=\"6\">\n"
    "<Flags tcpFlags=\"0x12\"/>\n"
    "</PacketFilter>\n"
    "<PacketFilter id=\"105\" type=\"1\" filterAction=\"5\" interfaces=\"6\" logData=\"true\"/>\n"
    "</PacketEngine>\n"
    "</fset>\n";

/* A file that the driver took, read in place. */
class Loaded {
public:
    // The copy lives in a block aligned to 8 bytes with 8 bytes to spare past the file, and
    // zvx_read_filters works on that copy; its result is kept in rc.
    explicit Loaded(const std::string &bytes)
    {
        void *block = nullptr;
        // posix_memalign returns nonzero on failure, and the test aborts rather than go on without
        // a buffer.
        if (posix_memalign(&block, 8, bytes.size() + 8) != 0)
            abort();
        buffer_ = static_cast<uint8_t *>(block);
        memcpy(buffer_, bytes.data(), bytes.size());
        rc = zvx_read_filters(bytes.size(), buffer_);
    }
    // Every rec and pointer handed out by this object points into buffer_, so none may outlive it.
    ~Loaded() { free(buffer_); }
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;

    // Only a starting value: the constructor always stores the reader's result here.
    int rc = -1;
    rec Header() const { return rec(buffer_, zvx::kHeaderSize); }
    // Pd and Kd follow pointers held in the header; the test uses them only after asserting rc is
    // 0.
    rec Pd() const { return rec(Header().ptr(zvx::hdr::kPatternDir), zvx::kPatternDirSize); }
    rec Kd() const { return rec(Header().ptr(zvx::hdr::kPacketDir), zvx::kPacketDirSize); }
    // Each setting is a 4-byte word from hdr::kSettings on, so index 3 is read at kSettings + 12.
    uint32_t Setting(int index) const { return Header().u32(zvx::hdr::kSettings + 4 * static_cast<size_t>(index)); }
    // packet_dir is an array of kd::kEntrySize entries, one per slot of the enum below, each with
    // a count at kCount and a table pointer at kPtr; slot 1's count is read at kEntrySize +
    // kCount.
    int KdCount(int slot) const { return Kd().i32(static_cast<size_t>(slot) * kd::kEntrySize + kd::kCount); }
    rec KdRecord(int slot, size_t size, uint32_t i) const
    {
        // Record i starts i * size bytes past the slot's pointer; i is not checked against
        // KdCount.
        return rec(Kd().ptr(static_cast<size_t>(slot) * kd::kEntrySize + kd::kPtr) + static_cast<size_t>(i) * size,
                   size);
    }
    // Unlike KdRecord, slot here is a byte offset inside the pattern directory (a pd:: constant),
    // not an index.
    rec PdRecord(size_t slot, size_t size, int i) const
    {
        return rec(Pd().ptr(slot) + static_cast<size_t>(i) * size, size);
    }
    /* The packet rule with this id; null when there is none. */
    const uint8_t *Rule(uint32_t id) const
    {
        // A linear scan of the packet rules; the first with a matching id wins. Built-in rules
        // carry id 0, which the test relies on below.
        for (int i = 0; i < KdCount(1); i++) {
            const rec r = KdRecord(1, zvx::kPfruleSize, static_cast<uint32_t>(i));
            if (r.u32(pf::kId) == id)
                return r.data();
        }
        return nullptr;
    }

private:
    uint8_t *buffer_ = nullptr;
};

/* Packet-table slots of packet_dir. */
enum { kIfconfigs = 0, kRules = 1, kSchedules = 2, kMacs = 3, kPorts = 4, kAddresses = 5, kRanges = 6 };

// Equality lets whole vectors of ranges be compared in one EXPECT_EQ.
struct PortRange {
    uint16_t low, high;
    bool operator==(const PortRange &o) const { return low == o.low && high == o.high; }
};

// An endpoint holds, at ep::kPortList, the first index into the port table and then a count; each
// port entry is a low and a high 16-bit value, so "80,443,8000-8080" reads back as {80,80},
// {443,443}, {8000,8080}.
std::vector<PortRange> Ports(const Loaded &f, const uint8_t *endpoint)
{
    std::vector<PortRange> out;
    const uint32_t first = zvx::ld32(endpoint + ep::kPortList);
    const uint32_t n = zvx::ld32(endpoint + ep::kPortList + 4);
    for (uint32_t k = 0; k < n; k++) {
        const rec e = f.KdRecord(kPorts, zvx::kPortEntrySize, first + k);
        out.push_back({e.u16(0), e.u16(2)});
    }
    return out;
}

class WholeDocument : public testing::Test {
protected:
    void SetUp() override
    {
        dir_.Write("rules.xml", kDocument);
        // "-r" is the raw mode of zvc.h (the document is not encrypted); the program runs in the
        // scratch folder, so rules.qkf is looked for there afterwards.
        const ProgramRun compile = RunProgram({ZVC_BIN, "-r", "-c", "rules.xml"}, dir_.Path());
        ASSERT_EQ(compile.status, 0) << compile.err;
        // Status 0 alone would let a document with warnings or errors through; any such message
        // fails the test.
        EXPECT_EQ(compile.err.find(": error: "), std::string::npos) << compile.err;
        EXPECT_EQ(compile.err.find(": warning: "), std::string::npos) << compile.err;
        ASSERT_EQ(setenv("ZVADRV_RECORD", (dir_ / "requests").c_str(), 1), 0);
        ASSERT_EQ(setenv("ZVADRV_LOADED", (dir_ / "loaded.bin").c_str(), 1), 0);
        load_ = RunProgram({ZVFC_STANDIN_BIN, "-l", dir_ / "rules.qkf"});
        unsetenv("ZVADRV_RECORD");
        unsetenv("ZVADRV_LOADED");
    }
    ScratchDir dir_;
    ProgramRun load_;
};

TEST_F(WholeDocument, TheDriverGetsEveryTableAsTheDocumentSaysIt)
{
    ASSERT_EQ(load_.status, 0) << load_.err;
    EXPECT_EQ(load_.out, "R12.6.0.4123 (5058)\n");
    const std::string requests = ReadFile(dir_ / "requests");
    // The record of requests must include a read that ended with rc 0.
    EXPECT_NE(requests.find("read=0 rc=0\n"), std::string::npos) << requests;
    const std::string bytes = ReadFile(dir_ / "loaded.bin");
    EXPECT_EQ(bytes, ReadFile(dir_ / "rules.qkf")); // handed over unchanged
    Loaded f(bytes);
    ASSERT_EQ(f.rc, 0);

    // ---- system settings
    EXPECT_EQ(f.Setting(zvc::sset::kFirewallEnabled), 1u); // the document has packet rules
    // BLOCKIPV6="true" is stored as 1 and filterIPv4Tunnels passes through as 2.
    EXPECT_EQ(f.Setting(zvc::sset::kBlockIpv6), 1u);
    EXPECT_EQ(f.Setting(zvc::sset::kFilterIpv4Tunnels), 2u);
    EXPECT_EQ(f.Setting(zvc::sset::kDeepPacketInspection), 1u); // it has application types

    // ---- interfaces 0 to 2: 1 copies 0, 2 is its own
    ASSERT_EQ(f.KdCount(kIfconfigs), 3);
    // The document configures only interfaces 0 and 2, yet three records exist; the memcmp below
    // requires record 1 to equal record 0 byte for byte.
    const rec if0 = f.KdRecord(kIfconfigs, zvx::kIfconfigSize, 0);
    const rec if1 = f.KdRecord(kIfconfigs, zvx::kIfconfigSize, 1);
    const rec if2 = f.KdRecord(kIfconfigs, zvx::kIfconfigSize, 2);
    EXPECT_EQ(if0.u32(0), 11u);
    EXPECT_EQ(if0.u32(4), 1u);   // TCP stateful inspection
    EXPECT_EQ(if0.u32(28), 100u); // incoming connection limit
    EXPECT_EQ(memcmp(if0.data(), if1.data(), zvx::kIfconfigSize), 0);
    EXPECT_EQ(if2.u32(0), 11u);
    // Interface 2 does not ask for stateful inspection, so that word stays 0 rather than being
    // taken from interface 0.
    EXPECT_EQ(if2.u32(4), 0u);
    EXPECT_EQ(if2.u32(32), 7u); // outgoing connection limit
    EXPECT_EQ(if2.u32(40), 1u); // fragmented packets denied

    // ---- context: index 0 unused, then id 7
    ASSERT_EQ(f.Pd().i32(pd::kContextCount), 2);
    // Context index 0 is unused, so the count of 2 includes it and id 7 lands at index 1; rule
    // 102, which names "office", is expected to carry context 1.
    EXPECT_EQ(f.PdRecord(pd::kContexts, zvx::kContextDefSize, 1).u32(0), 7u);

    // ---- application types: internal types 0 and 1, each its own group
    ASSERT_EQ(f.Pd().i32(pd::kContypeCount), 2);
    // Application types are numbered in document order: ctype 1000 becomes internal type 0, ctype
    // 1001 type 1, and the 16-bit word at 24 holds each one's group.
    const rec web = f.PdRecord(pd::kContypes, zvx::kContypeSize, 0);
    const rec dns = f.PdRecord(pd::kContypes, zvx::kContypeSize, 1);
    EXPECT_EQ(web.u32(0), 80u);
    EXPECT_EQ(web.u32(4), 80u);
    EXPECT_EQ(web.u16(24), 0);
    EXPECT_EQ(web.u32(16) & 0xf0000000u, 0x60000000u); // inbound, TCP
    EXPECT_EQ(dns.u32(0), 53u);
    EXPECT_EQ(dns.u16(24), 1);
    EXPECT_EQ(dns.u32(16) & 0xf0000000u, 0x10000000u); // outbound, UDP
    // The map sends each internal type to its class; here type 0 to class 0 and type 1 to class 1.
    EXPECT_EQ(f.Pd().u32(pd::kAppTypeMap + 0), 0u);
    EXPECT_EQ(f.Pd().u32(pd::kAppTypeMap + 4), 1u);
    EXPECT_EQ(f.Pd().i32(pd::kClassCount), 2);

    // ---- payload filters: entry 0 stays zero, then one per class in class order
    ASSERT_EQ(f.Pd().i32(pd::kFltdefCount), 3);
    // i = 1 is the filter "get" with class 0 and id 2; i = 2 is "query" with class 1 and id 3.
    for (int i = 1; i <= 2; i++) {
        SCOPED_TRACE(i);
        const rec d = f.PdRecord(pd::kFltdefs, zvx::kFltdefSize, i);
        EXPECT_EQ(d.u16(0), i - 1);               // class
        EXPECT_EQ(d.u32(8), static_cast<uint32_t>(i + 1)); // id 2, 3
    }
    // each pattern is one match entry of one automaton, with its filter's class
    int found[2] = {0, 0};
    const uint8_t *strings = f.Pd().ptr(pd::kStrings);
    // Automata with no states are skipped; match entries are read from 1 to kMatchTaken, each with
    // the class at byte 2, the length at byte 3 and the string-area offset at byte 4. Each pattern
    // must be found exactly once, so a duplicate entry fails as much as a missing one.
    for (uint32_t tag = 0; tag < f.Pd().u32(pd::kAutomatonCount); tag++) {
        const rec a(f.Pd().data() + pd::kAutomata + tag * zvx::kAutomatonSize, zvx::kAutomatonSize);
        if (a.i32(zvx::ac::kStates) == 0)
            continue;
        for (uint32_t k = 1; k <= a.u32(zvx::ac::kMatchTaken); k++) {
            const rec m(a.ptr(zvx::ac::kMatches) + k * zvx::ac::kMatchSize, zvx::ac::kMatchSize);
            const std::string text(reinterpret_cast<const char *>(strings) + m.u32(4), m.u8(3));
            if (text == "GET" && m.u8(2) == 0)
                found[0]++;
            if (text == "xyz" && m.u8(2) == 1)
                found[1]++;
        }
    }
    EXPECT_EQ(found[0], 1);
    EXPECT_EQ(found[1], 1);

    // ---- the schedule: index 0 unused, index 1 the work hours
    ASSERT_EQ(f.KdCount(kSchedules), 2);
    // The hours of the week are packed one bit each, so the eight leading '1' hours fill byte 0.
    const rec sched = f.KdRecord(kSchedules, zvx::kScheduleSize, 1);
    EXPECT_EQ(sched.u8(0), 0xff);
    for (size_t b = 1; b < 24; b++)
        EXPECT_EQ(sched.u8(b), 0) << b;

    // ---- the five packet filters
    const struct {
        // Expected values per rule: filterAction 1, 3, 2, 0 and 5 come out as actions 0, 2, 1, 3
        // and 3; priority 4 for rules 104 and 105; interfaces -1 unless the document names them
        // (105: 6); schedule and context as indexes, not ids.
        uint32_t id;
        uint32_t action;
        uint16_t priority;
        uint16_t protocol;
        uint32_t schedule;
        uint32_t context;
        int32_t interfaces;
        uint16_t flags; /* rule flags the document asks for, beside logging (bit 9) */
    } rules[] = {
        {101, 0, 0, 6, 0, 0, -1, 0},
        {102, 2, 0, 0, 1, 1, -1, 0},
        {103, 1, 0, 17, 0, 0, -1, pf::kDirection},
        {104, 3, 4, 6, 0, 0, -1, pf::kHasFlags},
        {105, 3, 4, 0, 0, 0, 6, pf::kAction5 | pf::kType1 | pf::kLogData},
    };
    // Every one of the five rules must also carry the logging flag besides its own flags.
    for (const auto &want : rules) {
        SCOPED_TRACE(want.id);
        const uint8_t *p = f.Rule(want.id);
        ASSERT_NE(p, nullptr);
        const rec r(const_cast<uint8_t *>(p), zvx::kPfruleSize);
        EXPECT_EQ(r.u32(pf::kAction), want.action);
        EXPECT_EQ(r.u16(pf::kPriority), want.priority);
        EXPECT_EQ(r.u16(pf::kProtocol), want.protocol);
        EXPECT_EQ(r.u32(pf::kSchedule), want.schedule);
        EXPECT_EQ(r.u32(pf::kContext), want.context);
        EXPECT_EQ(r.i32(pf::kInterfaces), want.interfaces);
        EXPECT_EQ(r.u16(pf::kFlags), want.flags | pf::kLogging);
    }
    // 101: its source is the IP list 3 and the port list 4
    const uint8_t *source = f.Rule(101) + pf::kSource;
    // The IP list of an endpoint is four words: first address index, address count, first range
    // index, range count.
    EXPECT_EQ(Ports(f, source), (std::vector<PortRange>{{80, 80}, {443, 443}, {8000, 8080}}));
    ASSERT_EQ(zvx::ld32(source + ep::kIpList + 4), 1u);
    ASSERT_EQ(zvx::ld32(source + ep::kIpList + 12), 1u);
    const rec net = f.KdRecord(kAddresses, 36, zvx::ld32(source + ep::kIpList));
    EXPECT_EQ(net.u32(0), 0x0a000000u);
    EXPECT_EQ(net.u32(16), 0xff000000u);
    const rec range = f.KdRecord(kRanges, 36, zvx::ld32(source + ep::kIpList + 8));
    EXPECT_EQ(range.u32(0), 0x0a010101u);
    EXPECT_EQ(range.u32(16), 0x0a010109u);
    // 102: its destination, one address and one port
    const uint8_t *dest = f.Rule(102) + pf::kDestination;
    EXPECT_EQ(Ports(f, dest), (std::vector<PortRange>{{22, 22}}));
    ASSERT_EQ(zvx::ld32(dest + ep::kIpList + 4), 1u);
    EXPECT_EQ(f.KdRecord(kAddresses, 36, zvx::ld32(dest + ep::kIpList)).u32(0), 0xc0a80101u);
    // 103: the MAC list 5, negated
    const uint8_t *mac_end = f.Rule(103) + pf::kSource;
    // macNot="true" must set kMacNot and nothing else in the endpoint flags.
    EXPECT_EQ(zvx::ld32(mac_end + ep::kFlags), ep::kMacNot);
    ASSERT_EQ(zvx::ld32(mac_end + ep::kMacList + 4), 1u);
    // A MAC record is 10 bytes: a 16-bit length of 6, then the address bytes.
    const rec mac = f.KdRecord(kMacs, 10, zvx::ld32(mac_end + ep::kMacList));
    EXPECT_EQ(mac.u16(0), 6);
    const uint8_t want_mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(memcmp(mac.data() + 2, want_mac, 6), 0);
    // 104: its TCP flags
    EXPECT_EQ(zvx::ld16(f.Rule(104) + pf::kTcpFlags), 0x12);
    // the built-in rules: each agent and manager port and its mirror
    int agent = 0, manager = 0;
    // Only the built-in rules (id 0) are counted; across their source and destination sides, the
    // agent port and the manager port must each appear exactly twice.
    for (int i = 0; i < f.KdCount(kRules); i++) {
        const rec r = f.KdRecord(kRules, zvx::kPfruleSize, static_cast<uint32_t>(i));
        if (r.u32(pf::kId) != 0)
            continue;
        for (size_t side : {pf::kSource, pf::kDestination}) {
            const std::vector<PortRange> ports = Ports(f, r.data() + side);
            agent += ports == std::vector<PortRange>{{4118, 4118}};
            manager += ports == std::vector<PortRange>{{4120, 4120}};
        }
    }
    EXPECT_EQ(agent, 2);
    EXPECT_EQ(manager, 2);

    // ---- the logging policy
    bool policy = false;
    // The logging policy is found by its id 5 in the first 16-bit word; its priority sits at byte
    // 2 and its protocol at byte 38.
    for (int i = 0; i < f.Header().i32(zvx::hdr::kLogRuleCount); i++) {
        const rec p(f.Header().ptr(zvx::hdr::kLogRules) + static_cast<size_t>(i) * zvx::kLogRuleSize,
                    zvx::kLogRuleSize);
        if (p.u16(0) != 5)
            continue;
        policy = true;
        EXPECT_EQ(p.u16(2), 3);
        EXPECT_EQ(p.u8(24 + 14), 6); // protocol
    }
    EXPECT_TRUE(policy);
}

} // namespace
