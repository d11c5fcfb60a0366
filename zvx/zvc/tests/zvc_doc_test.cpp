// The rule document's elements compiled in this process: the exact error and note
// lines for bad documents, and the records good ones leave in the file's tables.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "zvc_internal.h"
#include "zvc_test_util.h"

using namespace zvctest;
using zvx::rec;

namespace {

namespace pd = zvx::pd;

// Bits of a conType record's flags word, which Flags reads at offset 16.
constexpr uint32_t kSsl = 1u << 31, kInbound = 1u << 30, kTcp = 1u << 29, kUdp = 1u << 28, kIcmp = 1u << 27;
// Set for some port ranges and clear for others, as WidePortCountsAreThirtyTwoBits lists case by
// case.
constexpr uint32_t kWide = 1u << 23;

struct ErrorCase {
    const char *body; /* starts on line 2 */
    const char *errors;
};

// Bad documents: everything on standard error, then the run ends with status 1.
const ErrorCase kErrorCases[] = {
    {"<bogus/>", "2: error: unrecognised element\n1 errors during parsing\n"},
    {"<conType ctype=\"1\" tcp=\"1\"/>", "2: error: invalid port range\n1 errors during parsing\n"},
    {"<conType ctype=\"1\" name=\"x\" port=\"80\" icmp_type=\"3\"/>",
     "2: error: apptype=\"x\": tcp or udp required for port range\n1 errors during parsing\n"},
    {"<conType ctype=\"1\" tcp=\"1\" port=\"http\"/>", "2: error: error parsing port/port range\n1 errors during parsing\n"},
    {"<conType ctype=\"1\" tcp=\"1\" port=\"90-80\"/>", "2: error: invalid port range\n1 errors during parsing\n"},
    {"<conType ctype=\"1\" tcp=\"1\" port=\"1-70000\"/>", "2: error: invalid port range\n1 errors during parsing\n"},
    {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" specificIP=\"1.2.3\"/>",
     "2: error: invalid ip field seperator\n"
     "2: error: unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*\n2 errors during parsing\n"},
    {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" SPECIFICIP=\"1.2.3.*\"/>",
     "2: error: mask not allowed, exact ip address is required\n1 errors during parsing\n"},
    {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" specificIP=\"1.2.3.4x\"/>",
     "2: error: unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*\n1 errors during parsing\n"},
    {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" specificIP=\"1.2.3.256\"/>",
     "2: error: invalid ip - field out of range 1-255\n"
     "2: error: unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*\n2 errors during parsing\n"},
    {"<sslConfig port=\"443\" id=\"0\"/>", "2: error: ssl config id cannot be 0\n1 errors during parsing\n"},
    {"<sslConfig port=\"443\" id=\"7\" ctype=\"3\"/>", "2: error: ssl config ctype should not be specified\n1 errors during parsing\n"},
    {"<sslConfig port=\"443-444\" id=\"7\" specificIP=\"10.0.0.1\"/>",
     "2: error: port range not supported for ssl config with specificip\n1 errors during parsing\n"},
    {"<conType tcp=\"1\" port=\"80\"/>", "2: error: no ctype specified\n1 errors during parsing\n"},
    {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" more=\"1\"/>\n<conType ctype=\"1\" tcp=\"1\" port=\"81\" inbound=\"1\"/>",
     "3: error: not all conType with same ctype are in the same direction\n1 errors during parsing\n"},
    {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"/>\n<conType ctype=\"1\" tcp=\"1\" port=\"81\"/>",
     "3: error: duplicate or out of order contype definitions\n1 errors during parsing\n"},
    {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" dynamic_port=\"ftp-data\"/>",
     "2: error: dynamic port but no dport_id defined\n1 errors during parsing\n"},
    {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" dynamic_port=\"d\" zvm_id=\"5\"/>\n"
     "<conType ctype=\"2\" tcp=\"1\" port=\"81\" dynamic_port=\"d\" zvm_id=\"6\"/>",
     "3: error: duplicate dynamic port definition\n1 errors during parsing\n"},
    {"<filter ctype=\"9\"/>", "2: error: filter using contype which has not been defined\n1 errors during parsing\n"},
    {"<filter name=\"f\" time=\"10:00\"/>",
     "2: error: filter=\"f\" rule=0: expected time attribute time hh:mm,hh:mm\n1 errors during parsing\n"},
    {"<filter day=\"1\"/>", "2: error: expected day attribute day dd,dd\n1 errors during parsing\n"},
    {"<filter date=\"1-2\"/>", "2: error: expected date attribute day mm-dd,mm-dd\n1 errors during parsing\n"},
    {"<filter yr=\"2020\"/>", "2: error: expected yr attribute yy,yy\n1 errors during parsing\n"},
    {"<filter interfaces=\"0\"/>", "2: error: filter defined for 0 interfaces\n1 errors during parsing\n"},
    {"<filter log=\"drop,loud\"/>", "2: error: unrecognised log option\n1 errors during parsing\n"},
    {"<filter colour=\"red\"/>", "2: error: unrecognised attribute\n1 errors during parsing\n"},
    {"<filter schedbits=\"0101\"/>", "2: error: bitmap attribute too short\n1 errors during parsing\n"},
    {"<filter context=\"nope\"/>", "2: error: undefined context nope\n\n1 errors during parsing\n"},
    {"<filter ruleContextId=\"4\"/>", "2: error: undefined context 4\n\n1 errors during parsing\n"},
    {"<context name=\"c\"/>", "2: error: context=\"c\": missing id attribute\n1 errors during parsing\n"},
    {"<context id=\"1\"/>", "2: error: missing name attribute\n1 errors during parsing\n"},
    {"<context id=\"1\" name=\"c\" on_context=\"b\"/>",
     "2: error: context=\"c\": dependent context b not previously defined\n1 errors during parsing\n"},
    {"<context id=\"1\" name=\"c\" byvar=\"novar\"/>",
     "2: error: context=\"c\": missing '/' in tbl var novar\n1 errors during parsing\n"},
    {"<context id=\"1\" name=\"c\" colour=\"1\"/>",
     "2: error: context=\"c\": unrecognised context attribute\n1 errors during parsing\n"},
    {"<InterfaceConfig EnableTCPStatefulInspection=\"true\"/>", "2: error: no interface id specified\n1 errors during parsing\n"},
    {"<InterfaceConfig interface=\"1\" colour=\"x\"/>", "2: error: unexpected attribute\n1 errors during parsing\n"},
    {"<InterfaceConfig interface=\"32\"/>", "2: error: interface id 32 out of range 0-31\n1 errors during parsing\n"},
    {"<SystemSetting name=\"debugMode\"/>", "2: error: invalid system setting\n1 errors during parsing\n"},
    {"<SystemSetting name=\"debugMode\" value=\"yes\"/>",
     "2: error: invalid syntax for bool true/false setting\n1 errors during parsing\n"},
    {"<SystemSetting name=\"checkPAWS\" value=\"4\"/>", "2: error: invalid check setting value\n1 errors during parsing\n"},
    {"<SystemSetting name=\"maxConnectionsUdp\" value=\"5\"/>", "2: error: invalid throttle setting\n1 errors during parsing\n"},
    {"<PacketEngine><IpList/></PacketEngine>", "2: error: missing id attribute\n1 errors during parsing\n"},
    {"<PacketEngine><Bogus/></PacketEngine>", "2: error: unrecognised element\n1 errors during parsing\n"},
    {"<fset><b/></fset><a></b>",
     "2: error: unrecognised element\n2: error: unrecognised element\n2: error: XML syntax error: mismatched tag\n"
     "2: error: XML syntax error: mismatched tag\n4 errors during parsing\n"},
};

TEST(ZvcDocument, BadDocumentsGetTheirMessagesAndEndWithStatusOne)
{
    // Each case is a separate compile, so one case's error count never carries into the next.
    for (const ErrorCase &c : kErrorCases) {
        SCOPED_TRACE(c.body);
        Compiled run(Doc(c.body));
        EXPECT_EQ(run.errors, c.errors);
        EXPECT_EQ(run.exit_status, 1);
        // A failed run shows in two ways: rc -1 from the compile and exit status 1.
        EXPECT_EQ(run.rc, -1);
    }
}

struct NoteCase {
    const char *body;
    const char *notes;
};

// Notes never count: these documents compile.
const NoteCase kNoteCases[] = {
    {"<InterfaceConfig interface=\"0\" AckStormDropConnection=\"1\"/>",
     "2: note: Interface setting is no longer supported 'AckStormDropConnection'\ntotal subops 1\n"},
    {"<InterfaceConfig interface=\"0\"/><SystemSetting name=\"foo\" value=\"1\"/>",
     "2: note: unrecognised system setting foo=1\ntotal subops 1\n"},
    {"<InterfaceConfig interface=\"0\"/><SystemSetting name=\"debugMode\" value=\"true\" extra=\"1\"/>",
     "2: note: unrecognised attribute\ntotal subops 1\n"},
    {"<InterfaceConfig interface=\"0\"/><filter name=\"f\" log=\"disable,drop\"/>",
     "2: note: filter=\"f\" rule=0: can't specify log_disabled with other log options. Remove \"Disable Event "
     "Logging\" and using other log options instead.\ntotal subops 1\n"},
    {"<InterfaceConfig interface=\"0\"/><filter log=\"disable\"/>", "total subops 1\n"},
    {"<InterfaceConfig interface=\"0\"/><conType ctype=\"1\" icmp_type=\"8\"/>", "total subops 1\n"},
    {"", "total subops 1\n4: note: no global interface config provided, using default\n"},
};

TEST(ZvcDocument, NotesDoNotCount)
{
    for (const NoteCase &c : kNoteCases) {
        SCOPED_TRACE(c.body);
        // The note lines appear on standard error next to "total subops", yet rc is 0 and the exit
        // status stays -1, unlike the 1 of failed runs.
        Compiled run(Doc(c.body));
        EXPECT_EQ(run.errors, c.notes);
        EXPECT_EQ(run.exit_status, -1);
        EXPECT_EQ(run.rc, 0);
    }
}

// A document that ends before its root element closes has lost its end: an error (it
// compiled what was read).
TEST(ZvcDocument, ADocumentCutInsideAnElementIsAnError)
{
    Compiled run("<fset><SystemSetting name=\"agentPort\" value=\"1\"/>\n<conType ctype=\"1\" tcp=\"1\" port=\"80\"/>\n"
                 "<InterfaceConfig interface=\"0\"/>\n<conTy");
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.errors, "4: error: XML syntax error: unclosed token: the document ends before its root element is "
                          "closed\n1 errors during parsing\n");
}

// An input without a root element holds no rules: compiled, it was the built-in rules
// alone with the firewall off, and the only sign was "agent port not defined".
TEST(ZvcDocument, EmptyInputIsAnError)
{
    Compiled run("");
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.errors, "1: error: XML syntax error: no element found: the document ends before its root "
                          "element\n1 errors during parsing\n");
}

TEST(ZvcDocument, TheEleventhErrorEndsTheRun)
{
    std::string body;
    for (int i = 0; i < 12; i++)
        body += "<bogus/>\n";
    Compiled run(Doc(body));
    std::string expected;
    for (int i = 0; i < 11; i++)
        expected += std::to_string(i + 2) + ": error: unrecognised element\n";
    expected += "exit after 11 errs\n";
    EXPECT_EQ(run.errors, expected);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.rc, -1);
}

// Regression: a message before the parser exists read a parser that was not there.
TEST(ZvcDocument, MessagesBeforeTheParserExistsNameLineZero)
{
    zvc::parse_info state{};
    StderrCapture capture;
    zvc::errf(&state, "internal error in optable, invalid op");
    zvc::notef(&state, "n %d", 3);
    EXPECT_EQ(capture.Text(), "0: error: internal error in optable, invalid op\n0: note: n 3\n");
    EXPECT_EQ(state.errors, 1);
}

// The flags word of a conType record sits at offset 16.
uint32_t Flags(const rec &r) { return r.u32(16); }

TEST(ZvcConType, RecordsOfAGroupAreSortedByLowThenHighPortKeepingDocumentOrder)
{
    // The group order compares low ports first: records with different low ports
    // were "equal" before, which is no order at all.
    Compiled run(Doc("<conType ctype=\"7\" tcp=\"1\" port=\"90\" more=\"1\"/>\n"
                     "<conType ctype=\"7\" tcp=\"1\" port=\"80-85\" more=\"1\" interfaces=\"2\"/>\n"
                     "<conType ctype=\"7\" tcp=\"1\" port=\"80-81\" more=\"1\"/>\n"
                     "<conType ctype=\"7\" tcp=\"1\" port=\"80-85\" interfaces=\"4\"/>\n"
                     "<InterfaceConfig interface=\"0\"/>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    ASSERT_EQ(run.Count(pd::kContypeCount), 4);
    // 0xffffffff in the interfaces column is what a record without an interfaces attribute holds.
    const uint32_t expected[4][3] = {{80, 81, 0xffffffff}, {80, 85, 2}, {80, 85, 4}, {90, 90, 0xffffffff}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(run.Contype(i).u32(0), expected[i][0]) << i;
        EXPECT_EQ(run.Contype(i).u32(4), expected[i][1]) << i;
        EXPECT_EQ(run.Contype(i).u32(8), expected[i][2]) << i;
        // All four elements share ctype 7, so every record carries internal type 0 at offset 24.
        EXPECT_EQ(run.Contype(i).u16(24), 0) << i;
        EXPECT_EQ(Flags(run.Contype(i)), kTcp) << i;
    }
    EXPECT_EQ(run.Pd().u32(pd::kAppTypeMap), 0u);
}

TEST(ZvcConType, EqualGroupsShareOneInternalType)
{
    FILE *stats = tmpfile();
    ASSERT_NE(stats, nullptr);
    {
        // 1000 and 1001 have the same protocol, port and direction, so 1001 is folded into
        // internal type 0 and produces no record; 1002 becomes internal type 1.
        Compiled run(Doc("<conType ctype=\"1000\" name=\"http\" tcp=\"1\" port=\"80\" inbound=\"1\"/>\n"
                         "<conType ctype=\"1001\" name=\"www\" tcp=\"1\" port=\"80\" inbound=\"1\"/>\n"
                         "<conType ctype=\"1002\" name=\"dns\" udp=\"1\" port=\"53\"/>\n"
                         "<InterfaceConfig interface=\"0\"/>"),
                     stats);
        ASSERT_EQ(run.rc, 0) << run.errors;
        ASSERT_EQ(run.Count(pd::kContypeCount), 2);
        EXPECT_EQ(run.Contype(0).u16(24), 0);
        EXPECT_EQ(Flags(run.Contype(0)), kTcp | kInbound);
        EXPECT_EQ(run.Contype(1).u16(24), 1);
        EXPECT_EQ(Flags(run.Contype(1)), kUdp);
        // The word for the second mapped type holds 1, the internal type 1002 received.
        EXPECT_EQ(run.Pd().u32(pd::kAppTypeMap + 4), 1u);
        EXPECT_EQ(run.Setting(zvc::sset::kDeepPacketInspection), 1u);
        // each name went to the string area and into the last instruction
        const rec op(run.Pd().ptr(pd::kSubops), zvx::kSubopSize);
        EXPECT_EQ(run.String(op.u32(4)), "dns");
    }
    fflush(stats);
    rewind(stats);
    char text[512] = {};
    const size_t n = fread(text, 1, sizeof text - 1, stats);
    fclose(stats);
    EXPECT_EQ(std::string(text, n), "mapping zvm_ctype 1000 to internal ctype 0 (internal)\n"
                                    "compressing zvm_ctype 1001 to equivalent ctype 0 (internal)\n"
                                    "mapping zvm_ctype 1002 to internal ctype 1 (internal)\n");
}

TEST(ZvcConType, WidePortCountsAreThirtyTwoBits)
{
    // 65536 ports wrapped to 0 in a 16-bit count and lost the wide-type flag.
    struct {
        const char *port;
        bool wide;
    } const cases[] = {{"0-65535", true}, {"1-10000", false}, {"0-10000", true}, {"100", false}};
    for (const auto &c : cases) {
        // 0-65535 and 0-10000 set the wide flag, while 1-10000 and a single port leave it clear.
        SCOPED_TRACE(c.port);
        Compiled run(Doc(std::string("<conType ctype=\"5\" tcp=\"1\" port=\"") + c.port +
                         "\"/><InterfaceConfig interface=\"0\"/>"));
        ASSERT_EQ(run.rc, 0) << run.errors;
        EXPECT_EQ((Flags(run.Contype(0)) & kWide) != 0, c.wide);
    }
}

TEST(ZvcConType, TheTwoHundredFiftySeventhTypeIsRefusedBeforeAnyTableIsIndexed)
{
    std::string body;
    for (int i = 0; i < 257; i++)
        body += "<conType ctype=\"" + std::to_string(1000 + i) + "\" tcp=\"1\" port=\"" + std::to_string(i + 1) +
                "\"/>\n";
    Compiled run(Doc(body));
    // Both of the last two elements are refused, and each refusal counts as its own error.
    EXPECT_EQ(run.errors, "257: error: too many application types\n"
                          "258: error: too many application types\n2 errors during parsing\n");
    EXPECT_EQ(run.exit_status, 1);
}

TEST(ZvcConType, TypesTwoHundredFiftyFiveIsTheLastAccepted)
{
    std::string body;
    for (int i = 0; i < 256; i++)
        body += "<conType ctype=\"" + std::to_string(1000 + i) + "\" tcp=\"1\" port=\"" + std::to_string(i + 1) +
                "\"/>\n";
    body += "<sslConfig id=\"3\" port=\"443\"/>\n<InterfaceConfig interface=\"0\"/>\n";
    Compiled run(Doc(body));
    EXPECT_EQ(run.errors, "257: error: too many application types\n1 errors during parsing\n");
    ASSERT_EQ(run.Count(pd::kContypeCount), 257);
    EXPECT_EQ(run.Contype(255).u16(24), 255);
    EXPECT_EQ(run.Pd().u32(pd::kAppTypeMap + 4 * 255), 255u);
}

TEST(ZvcConType, SslConfigurationsKeepTheirFlagsAndLeaveTheTypeMapAlone)
{
    Compiled run(Doc("<conType ctype=\"1\" tcp=\"1\" port=\"80\"/>\n"
                     "<conType ctype=\"2\" tcp=\"1\" port=\"81\"/>\n"
                     "<sslConfig id=\"9\" port=\"443\" sslUmKey=\"true\" specificIP=\"10.1.2.3\"/>\n"
                     "<InterfaceConfig interface=\"0\"/>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    ASSERT_EQ(run.Count(pd::kContypeCount), 3);
    const rec ssl = run.Contype(2);
    // 1u << 24 is set along with the named bits for this element, which has sslUmKey and
    // specificIP.
    EXPECT_EQ(Flags(ssl), kSsl | kInbound | kTcp | (1u << 24));
    EXPECT_EQ(ssl.u32(20), 9u);
    EXPECT_EQ(ssl.u32(12), 0x0a010203u);
    // The first two map words still hold 0 and 1 after the sslConfig, so it takes no type-map
    // slot.
    EXPECT_EQ(run.Pd().u32(pd::kAppTypeMap + 4 * 0), 0u);
    EXPECT_EQ(run.Pd().u32(pd::kAppTypeMap + 4 * 1), 1u);
}

TEST(ZvcConType, AConTypeWithoutCtypeRedefinesTheDefaultType)
{
    Compiled run(Doc("<conType ctype=\"1\" tcp=\"1\" port=\"80\"/>\n"
                     "<conType ctype=\"2\" udp=\"1\" port=\"53\"/>\n"
                     "<conType tcp=\"1\" port=\"8080\"/>\n"
                     "<conType tcp=\"1\" port=\"8081\"/>\n"
                     "<InterfaceConfig interface=\"0\"/>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    // Four elements leave two records, holding 8080 and 8081, so the two ctype-less elements
    // replace what ctype 1 and 2 left.
    ASSERT_EQ(run.Count(pd::kContypeCount), 2);
    EXPECT_EQ(run.Contype(0).u32(0), 8080u);
    EXPECT_EQ(run.Contype(1).u32(0), 8081u);
    EXPECT_EQ(run.Contype(0).u16(24), 0);
}

TEST(ZvcConType, DynamicPortsGetIndexesFromTheCounterAndAListEntry)
{
    Compiled run(Doc("<conType ctype=\"1\" tcp=\"1\" port=\"21\" dynamic_port=\"ftp\" zvm_id=\"77\"/>\n"
                     "<conType ctype=\"2\" tcp=\"1\" port=\"0-65535\" dynamic_port=\"any\" zvm_id=\"78\"/>\n"
                     "<InterfaceConfig interface=\"0\"/>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    // Three records from two elements: the 0-65535 range keeps no record of its own, as the note
    // on record 2 says.
    ASSERT_EQ(run.Count(pd::kContypeCount), 3);
    EXPECT_EQ(run.Contype(0).u32(0), 21u);
    // Dynamic ports take indexes from a counter: 65537 for the first and 65538 for the second,
    // written as both low and high of the record.
    EXPECT_EQ(run.Contype(1).u32(0), 65537u);
    EXPECT_EQ(run.Contype(1).u32(4), 65537u);
    EXPECT_EQ(run.Contype(2).u32(0), 65538u); // the whole range has no record of its own
    // The list holds pairs of words, each zvm_id followed by the index it got, so two dynamic
    // ports give four words.
    ASSERT_EQ(run.Count(pd::kDynPortCount), 4);
    const uint8_t *list = run.Pd().ptr(pd::kDynPorts);
    const uint32_t expected[4] = {77, 65537, 78, 65538};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(zvx::ld32(list + 4 * i), expected[i]) << i;
}

TEST(ZvcContext, ContextsAreNumberedFromOneWithTheirStringsAndCode)
{
    Compiled run(Doc("<context id=\"5\" name=\"first\" cache=\"64\" on_update=\"false\" byvar=\"a/b/tbl/var\"/>\n"
                     "<context id=\"6\" name=\"second\" on_context=\"first\" on_subtree=\"/x/y\" on_locked=\"1\"/>\n"
                     "<InterfaceConfig interface=\"0\"/>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    // Slot 0 is reserved, so two context elements make a count of 3, and they are read at indexes
    // 1 and 2.
    ASSERT_EQ(run.Count(pd::kContextCount), 3);
    const rec first = run.Context(1);
    EXPECT_EQ(first.i32(0), 5);
    EXPECT_EQ(first.i32(4), 64);
    // byvar is split at its last '/', giving "a/b/tbl" at offset 20 and "var" at 32.
    EXPECT_EQ(run.String(first.u32(20)), "a/b/tbl");
    EXPECT_EQ(run.String(first.u32(32)), "var");
    EXPECT_EQ(first.u32(24), 0u); // no code
    EXPECT_EQ(first.u32(36), 1u << 30);
    const rec second = run.Context(2);
    EXPECT_EQ(second.i32(0), 6);
    // on_context="first" stores that context's index, 1, at offset 28.
    EXPECT_EQ(second.u32(28), 1u);
    EXPECT_EQ(run.String(second.u32(20)), "/x/y");
    EXPECT_EQ(second.u32(36), (1u << 29) | (1u << 28));
    // the first instruction, then two BREAKs after each context
    ASSERT_EQ(run.Count(pd::kSubopCount), 5);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(zvx::ld16(run.Pd().ptr(pd::kSubops) + 12 * i), 1) << i;
}

TEST(ZvcInterfaces, EveryInterfaceUpToTheHighestGetsARecord)
{
    // Interface 2 is the highest given, so records 0 to 2 exist; 0x10 is read as hex and lands as
    // 16 in word 7 of record 2.
    Compiled run(Doc("<InterfaceConfig interface=\"2\" EnableTCPStatefulInspection=\"true\" "
                     "IncomingConnectionLimit=\"0x10\" DenyTcpEcnFlags=\"false\" INTERFACENAME=\"eth2\"/>\n"
                     "<InterfaceConfig interface=\"2\" EnableUDPStatefulInspection=\"true\"/>\n"
                     "<SystemSetting name=\"securityPosture\" value=\"1\"/>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    // With no interface-0 element, a default is used, and securityPosture 1 then overrides its
    // disabled stateful setting.
    EXPECT_EQ(run.errors, "total subops 1\n"
                          "6: note: no global interface config provided, using default\n"
                          "6: note: overriding disabled global stateful configuration because of strict mode\n");
    ASSERT_EQ(run.IfconfigCount(), 3);
    const uint32_t defaults[14] = {11, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint32_t iface2[14] = {11, 1, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0};
    for (int w = 0; w < 14; w++) {
        EXPECT_EQ(run.Ifconfig(0).u32(4 * w), defaults[w]) << w;
        EXPECT_EQ(run.Ifconfig(1).u32(4 * w), w == 0 ? 11u : 0u) << w; // copied before the override
        EXPECT_EQ(run.Ifconfig(2).u32(4 * w), iface2[w]) << w;        // the first of a number counts
    }
}

// A filter without rules is dropped, but the record its element built stays in the
// vector's next slot: read there, white-box, to see every field the element sets.
TEST(ZvcFilter, TheRecordAFilterElementBuilds)
{
    // 168 schedule bits: eight ones then 160 zeros, so the first schedule byte is 0xff and the
    // second 0.
    const std::string sched = std::string(8, '1') + std::string(160, '0');
    Compiled run(Doc("<conType ctype=\"1000\" tcp=\"1\" port=\"80\" inbound=\"1\"/>\n"
                     "<context id=\"44\" name=\"ctx\"/>\n"
                     "<filter ctype=\"1000\" init=\"3\" id=\"0x99\" interfaces=\"6\" name=\"Bypass Network Scanner Traffic\" "
                     "time=\"!8:30,17:45\" day=\"1,5\" date=\"3-4,11-12\" yr=\"2020,2030\" log=\"data,passive,modify\" "
                     "log_first_pdu=\"1\" log_first_pdu_time_interval=\"60\" ruleContextId=\"44\" schedbits=\"" +
                     sched + "\"/>\n<InterfaceConfig interface=\"0\"/>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    ASSERT_EQ(run.Count(pd::kFltdefCount), 1);
    // The rule-less filter is dropped, yet its record remains in slot 1, the slot after the kept
    // ones.
    const rec f = run.Record(pd::kFltdefs, zvx::kFltdefSize, 1);
    EXPECT_EQ(f.u16(0), 0);  // internal type of external 1000
    EXPECT_EQ(f.u16(2), 0);  // ordinal
    EXPECT_EQ(f.u16(4), 3);
    EXPECT_EQ(f.u32(8), 0x99u);
    EXPECT_EQ(f.u32(12), 1u); // context index
    EXPECT_EQ(f.i32(16), 6);
    const uint32_t flags = (1u << 20) | (1u << 21) | (1u << 23) | (1u << 24) | (1u << 25) | (1u << 26) | (1u << 28);
    EXPECT_EQ(f.u32(24) & 0xffff0000u, flags);
    EXPECT_EQ(f.u8(26), 0xff); // the schedule's first byte (overlaps the flags word's low half)
    EXPECT_EQ(f.u8(27), 0x00);
    // Six start values, the word 0x8000, then six end values, read as halfwords from offset 50.
    const int16_t window[13] = {8, 30, 2020, 4, 3, 1, static_cast<int16_t>(0x8000), 17, 45, 2030, 12, 11, 5};
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(f.i16(50 + 2 * i), window[i]) << 50 + 2 * i;
    EXPECT_EQ(f.u32(80), 60u);
    EXPECT_EQ(f.u32(88), 1u); // the string area held its first byte when the element began
}

TEST(ZvcFilter, DefaultsOfAPlainFilter)
{
    // A filter with no attributes: offset 16 holds -1 where no interfaces were given, and each
    // start word checked below is -1.
    Compiled run(Doc("<filter/>\n<InterfaceConfig interface=\"0\"/>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    const rec f = run.Record(pd::kFltdefs, zvx::kFltdefSize, 1);
    EXPECT_EQ(f.u16(0), 1);
    EXPECT_EQ(f.u16(4), 1);
    EXPECT_EQ(f.i32(16), -1);
    EXPECT_EQ(f.u32(24), 0u);
    for (size_t off : {50, 54, 56, 58, 60})
        EXPECT_EQ(f.i16(off), -1) << off;
}

TEST(ZvcBackEnd, SeededTablesAndFlags)
{
    Compiled run(Doc("<InterfaceConfig interface=\"0\"/>\n"
                     "<SystemSetting name=\"debugMode\" value=\"true\"/>\n"
                     "<filter log=\"debug\"/>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    const rec p = run.Pd();
    // The string area is seeded with one byte of value 28 before anything else is added.
    EXPECT_EQ(p.i32(pd::kStringLength), 1);
    EXPECT_EQ(p.ptr(pd::kStrings)[0], 28);
    EXPECT_EQ(p.i32(pd::kFltdefCount), 1); // a filter without rules leaves nothing
    EXPECT_EQ(p.i32(pd::kClassCount), 1);
    EXPECT_EQ(p.u32(pd::kLogBands), 0u);
    // Band 0 stays 0 while bands 1 to 8 hold 0xC0000000.
    for (int b = 1; b < 9; b++)
        EXPECT_EQ(p.u32(pd::kLogBands + 4 * b), 0xC0000000u) << b;
    // debugMode together with a filter logging debug gives bits 62 and 61.
    EXPECT_EQ(p.u64(pd::kConfigFlags), (1ull << 62) | (1ull << 61));
    EXPECT_EQ(run.Header().i32(zvx::hdr::kMicroCount), 1);
    EXPECT_EQ(run.Header().u32(zvx::hdr::kWord52), 1024u);

    Compiled plain(Doc("<InterfaceConfig interface=\"0\"/>\n<SystemSetting name=\"debugMode\" value=\"true\"/>"));
    // Without the debug-logging filter, bit 63 replaces 62; profileMode alone sets only bit 61.
    EXPECT_EQ(plain.Pd().u64(pd::kConfigFlags), (1ull << 63) | (1ull << 61));
    Compiled profile(Doc("<InterfaceConfig interface=\"0\"/>\n<SystemSetting name=\"profileMode\" value=\"true\"/>"));
    EXPECT_EQ(profile.Pd().u64(pd::kConfigFlags), 1ull << 61);
}

TEST(ZvcBackEnd, TheResultIsAFileTheReaderAccepts)
{
    Compiled run(Doc("<conType ctype=\"1\" tcp=\"1\" port=\"80\" name=\"web\"/>\n"
                     "<context id=\"1\" name=\"c\"/>\n<InterfaceConfig interface=\"3\"/>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    // The written file must be larger than 4352 bytes, and zvx_read_filters must accept it,
    // returning 0.
    std::vector<uint8_t> file = run.Write();
    ASSERT_GT(file.size(), 4352u);
    EXPECT_EQ(zvx_read_filters(file.size(), file.data()), 0);
}

} // namespace
