// Logging policies: the records LoggingPolicy and Field elements build, their messages,
// the end markers, and the preset and ignore policies added at the end of PacketEngine,
// read from the header's logrule table in the order the back end sorts them.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zvc_internal.h"
#include "zvc_test_util.h"

using namespace zvctest;
using zvx::rec;

namespace {

// Reads the number of policies from the header's kLogRuleCount word; callers check it before
// indexing with Policy.
int PolicyCount(const Compiled &run) { return run.Header().i32(zvx::hdr::kLogRuleCount); }
// Views policy i of the header's logrule table, kLogRuleSize bytes per record. The index is not
// checked against PolicyCount.
rec Policy(const Compiled &run, int i)
{
    return rec(run.Header().ptr(zvx::hdr::kLogRules) + static_cast<size_t>(i) * zvx::kLogRuleSize, zvx::kLogRuleSize);
}
// Field k starts 24 bytes into a policy and fields are 24 bytes apart. Twenty fields (k = 0 to 19)
// end at 24 + 24 * 20 = 504, the offset where the tests read the field count.
size_t Field(int k) { return 24 + 24 * static_cast<size_t>(k); }
// A field's kind is its byte 3. Zero means the field is untouched.
int Kind(const rec &p, int k) { return p.u8(Field(k) + 3); }

const char kIface[] = "<InterfaceConfig interface=\"0\"/>\n";

// Places the interface line, the optional settings and a PacketEngine element around the given
// text. The line numbers in the expected messages below ("4:", "6:") rest on this layout, so
// changing the newlines here changes every expected message.
std::string Engine(const std::string &inside, const std::string &settings = "")
{
    return Doc(std::string(kIface) + settings + "<PacketEngine>\n" + inside + "\n</PacketEngine>");
}

TEST(ZvcLogPolicy, ThePolicyAnElementBuilds)
{
    // One policy with eight Field elements: a wildcard, a from-only value, an address, an
    // interface text, a list reference and one ignored field.
    Compiled run(Engine("<PortList id=\"3\" items=\"22\"/>\n"
                        "<LoggingPolicy id=\"5\" priority=\"3\" memory=\"960\" pdu=\"64\" syslog=\"false\" protocol=\"6\" "
                        "frameType=\"0x800\" name=\"p\">"
                        "<Field name=\"Status\" value=\"*\"/><Field name=\"Note\" from=\"5\"/>"
                        "<Field name=\"DestPort\" from=\"80\"/><Field name=\"SourceIP\" value=\"10.0.0.1\"/>"
                        "<Field name=\"Interface\" value=\"00:11\"/><Field name=\"FilterID\" value=\"7\"/>"
                        "<Field name=\"SourcePort\" listId=\"3\"/><Field name=\"Action\" ignore=\"true\" value=\"x\"/>"
                        "</LoggingPolicy>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    EXPECT_EQ(NoSubops(run.errors), "");
    ASSERT_EQ(PolicyCount(run), 1);
    const rec p = Policy(run, 0);
    EXPECT_EQ(p.u16(0), 5);
    EXPECT_EQ(p.u16(2), 3);
    EXPECT_EQ(p.u32(4), 20u);
    EXPECT_EQ(p.u32(8), 64u);
    EXPECT_EQ(p.u64(16), 1ull << 31);
    // Field 0 has kind 1 and carries the element's frameType at +12 and protocol at +14.
    EXPECT_EQ(Kind(p, 0), 1);
    EXPECT_EQ(p.u16(Field(0) + 12), 0x800);
    EXPECT_EQ(p.u8(Field(0) + 14), 6);
    EXPECT_EQ(p.u8(Field(0) + 15), 3);
    // Expected kind and low/high words per field index. Entry 0 is only a placeholder, because
    // field 0 is checked above and the loop starts at 1.
    const struct {
        int kind;
        uint32_t low, high;
    } want[] = {{1, 0, 0x00000000}, {6, 0, 0xffffffffu}, {7, 5, 0xffffffffu}, {11, 1, 1},  {10, 0, 0},
                {2, 0, 1},          {5, 7, 7},           {12, 0, 1},          {18, 0, 1},  {19, 0, 0xffffffffu}};
    // The policy has ten fields: field 0 plus the nine filled in from the elements and markers
    // listed in want.
    ASSERT_EQ(p.u32(504), 10u);
    for (int k = 1; k < 10; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(Kind(p, k), want[k].kind);
        // The kind 10 field holds 16-bit address-list values rather than low/high words, so it is
        // checked on its own after the loop.
        if (want[k].kind == 10)
            continue;
        EXPECT_EQ(p.u32(Field(k) + 8), want[k].low);
        EXPECT_EQ(p.u32(Field(k) + 12), want[k].high);
    }
    // the address field: first address entry, range count, address count as 16-bit values
    EXPECT_EQ(p.u16(Field(4) + 8), 0);
    EXPECT_EQ(p.u16(Field(4) + 10), 0);
    EXPECT_EQ(p.u16(Field(4) + 12), 1);
    // Field 10 lies past the count of 10. It still has kind 0 and an all-ones high word, so unused
    // fields match anything.
    EXPECT_EQ(Kind(p, 10), 0); // untouched fields match anything
    EXPECT_EQ(p.u32(Field(10) + 12), 0xffffffffu);
}

// Rank r goes to field r + 1, behind field 0. Ranks 0 to 18 therefore fill fields 1 to 19, twenty
// fields in all, which reach offset 504 and leave no room for an end marker.
TEST(ZvcLogPolicy, TwentyFieldsLeaveNoRoomForTheMarkers)
{
    std::string fields;
    for (int r = 0; r <= 18; r++)
        fields += "<Field rank=\"" + std::to_string(r) + "\" name=\"Flags\" value=\"" + std::to_string(r) + "\"/>";
    Compiled run(Engine("<LoggingPolicy>" + fields + "</LoggingPolicy><LoggingPolicy protocol=\"1\"/>"
                        "<LoggingPolicy bypass=\"1\" priority=\"9\"/>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    ASSERT_EQ(PolicyCount(run), 3);
    // The bypass policy has priority 9, so the descending sort puts it first. It has a single
    // field and no markers.
    EXPECT_EQ(Policy(run, 0).u32(504), 1u); // bypass: no markers; sorted first by priority
    // The two remaining policies share priority 0 and may come in either order, so they are told
    // apart by their field count.
    const rec full = Policy(run, 1).u32(504) == 20 ? Policy(run, 1) : Policy(run, 2);
    const rec icmp = Policy(run, 1).u32(504) == 20 ? Policy(run, 2) : Policy(run, 1);
    EXPECT_EQ(full.u32(504), 20u);
    EXPECT_EQ(Kind(full, 19), 8);
    // The Flags field of rank 18 sits at field 19 and keeps its value 18.
    EXPECT_EQ(full.u32(Field(19) + 8), 18u);
    // With protocol 1 the policy gets field 0 and then only the kind 19 marker, at field 1.
    EXPECT_EQ(icmp.u32(504), 2u); // ICMP: only the kind 19 marker
    EXPECT_EQ(Kind(icmp, 1), 19);
}

struct ErrorCase {
    const char *inside;
    const char *errors;
};

// Each document puts the policy on the fourth line of the Engine layout, so every expected message
// begins with "4:".
const ErrorCase kErrorCases[] = {
    {"<LoggingPolicy memory=\"959\"/>", "4: error: memory is set too low\n"},
    {"<LoggingPolicy protocol=\"300\" frameType=\"70000\" colour=\"1\" memory=\"960\"/>",
     "4: error: invalid protocol\n4: error: invalid frametype\n4: error: unrecognised attribute\n"},
    {"<LoggingPolicy><Field rank=\"19\" name=\"Note\"/></LoggingPolicy>", "4: error: invalid rank\n"},
    {"<LoggingPolicy><Field rank=\"-2\" name=\"Note\"/></LoggingPolicy>", "4: error: invalid rank\n"},
    {"<LoggingPolicy><Field name=\"Colour\"/></LoggingPolicy>",
     "4: error: unknown log policy field name\n4: error: Missing field of rank 1\n"}, // its kind stays 0
    {"<LoggingPolicy><Bogus/></LoggingPolicy>",
     "4: error: unknown log policy element\n4: error: Missing log policy field\n"},
    {"<LoggingPolicy><Field value=\"1\"/></LoggingPolicy>", "4: error: Missing log policy field\n"},
    {"<LoggingPolicy><Field name=\"Note\" from=\"1\" value=\"2\"/><Field name=\"Note\" value=\"1\" listId=\"2\"/>"
     "</LoggingPolicy>",
     "4: error: multiple values\n4: error: multiple values\n"},
    {"<LoggingPolicy><Field name=\"Note\" from=\"5\" to=\"3\"/><Field name=\"Note\" listId=\"1\"/></LoggingPolicy>",
     "4: error: 3 is smaller then 5\n4: error: unrecognised attribute\n"},
    {"<LoggingPolicy><Field rank=\"1\" name=\"Note\"/></LoggingPolicy>", "4: error: Missing field of rank 1\n"},
    {"<LoggingPolicy><Field name=\"DestMAC\" listId=\"4\"/><Field name=\"DestPort\" listId=\"4\"/>"
     "<Field name=\"DestIP\" listId=\"4\"/></LoggingPolicy>",
     "4: error: mac list id not previously defined\n4: error: port list id not previously defined\n"
     "4: error: ip list id not previously defined\n"},
};

TEST(ZvcLogPolicy, BadPoliciesGetTheirMessages)
{
    for (const ErrorCase &c : kErrorCases) {
        SCOPED_TRACE(c.inside);
        Compiled run(Engine(c.inside));
        int n = 0;
        // Counts the ": error: " markers to build the "N errors during parsing" line that the gate
        // adds after the messages.
        for (const char *p = c.errors; (p = strstr(p, ": error: ")) != nullptr; p++)
            n++;
        const bool rank = strstr(c.errors, "invalid rank") != nullptr;
        // an invalid rank ends the run at once; the others are counted at the gate
        EXPECT_EQ(NoSubops(run.errors), rank ? std::string(c.errors) : std::string(c.errors) + std::to_string(n) + " errors during parsing\n");
        EXPECT_EQ(run.exit_status, 1);
        // Every bad policy makes the run exit with status 1 and return -1, whether it stopped at
        // once or at the gate.
        EXPECT_EQ(run.rc, -1);
    }
}

// Each logRules bit selects a preset policy. Preset n gets id 100 + n (see PresetRecords), so -1
// yields 100 to 106 here.
TEST(ZvcLogPolicy, PresetsAndIgnorePolicies)
{
    struct {
        const char *settings;
        // The ids are compared as a sorted multiset. The order is checked separately, by priority
        // only.
        std::vector<int> ids; /* in the sorted table */
    } const cases[] = {
        {"<SystemSetting name=\"logRules\" value=\"-1\"/>\n", {106, 105, 104, 103, 102, 101, 100}},
        {"<SystemSetting name=\"logRules\" value=\"-1\"/>\n<SystemSetting name=\"networkDriverGlobalDetectOnlyMode\" value=\"true\"/>\n",
         {116, 117, 126, 106, 105, 104, 103, 102, 101, 100}},
        {"<SystemSetting name=\"logRules\" value=\"0\"/>\n<SystemSetting name=\"ignoreStatus0\" value=\"5\"/>\n", {}},
        {"<SystemSetting name=\"logRules\" value=\"0x80\"/>\n<SystemSetting name=\"ignoreStatus2\" value=\"-5\"/>\n", {202}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        Compiled run(Engine("", c.settings));
        ASSERT_EQ(run.rc, 0) << run.errors;
        ASSERT_EQ(PolicyCount(run), static_cast<int>(c.ids.size()));
        std::vector<int> ids;
        for (int i = 0; i < PolicyCount(run); i++)
            ids.push_back(Policy(run, i).u16(0));
        // equal priorities may come in any order after the sort: compare as sets per priority
        std::vector<int> want = c.ids, got = ids;
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        // Priorities never rise from one record to the next, so the table is sorted in descending
        // priority.
        for (int i = 1; i < PolicyCount(run); i++)
            EXPECT_GE(Policy(run, i - 1).u16(2), Policy(run, i).u16(2));
    }
}

TEST(ZvcLogPolicy, PresetRecords)
{
    // 0x200020 sets bits 5 and 21. They are noted in that order and become the policies with ids
    // 105 and 121.
    Compiled run(Engine("", "<SystemSetting name=\"logRules\" value=\"0x200020\"/>\n"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    EXPECT_EQ(NoSubops(run.errors), "6: note: adding preset log policy 5\n6: note: adding preset log policy 21\n");
    ASSERT_EQ(PolicyCount(run), 2);
    // Preset 21 has priority 10 and preset 5 has priority 6, so preset 21 comes first in the
    // sorted table.
    const rec p21 = Policy(run, 0); // priority 10 before 6
    EXPECT_EQ(p21.u16(0), 121);
    EXPECT_EQ(p21.u64(16), (1ull << 31) | (1ull << 30) | (1ull << 29));
    EXPECT_EQ(p21.u32(Field(5) + 8), 0xffffff31u);
    EXPECT_EQ(p21.u32(Field(5) + 12), 0xffffff38u);
    // Preset 21 fills ten fields; kinds 14 and 13 sit at fields 8 and 9.
    EXPECT_EQ(p21.u32(504), 10u);
    EXPECT_EQ(Kind(p21, 8), 14);
    EXPECT_EQ(Kind(p21, 9), 13);
    const rec p5 = Policy(run, 1);
    EXPECT_EQ(p5.u16(0), 105);
    EXPECT_EQ(p5.u16(2), 6);
    EXPECT_EQ(p5.u8(Field(0) + 14), 6);
    EXPECT_EQ(p5.u16(Field(0) + 12), 0x800);
    EXPECT_EQ(p5.u32(Field(2) + 8), 2u);
    EXPECT_EQ(p5.u32(Field(2) + 12), 3u);
    // source side, TCP: SourceMAC, SourceIP, DestMAC, SourcePort, DestIP, DestPort, then a
    // 64-bit TimeStamp and the two markers
    const int kinds[] = {1, 2, 3, 4, 5, 6, 7, 8, 14, 10, 13, 12, 9, 11, 16, 18, 19};
    ASSERT_EQ(p5.u32(504), 17u);
    for (int k = 0; k < 17; k++)
        EXPECT_EQ(Kind(p5, k), kinds[k]) << k;
    // The TimeStamp field at index 14 has an all-ones 64-bit value at +16.
    EXPECT_EQ(p5.u64(Field(14) + 16), ~0ull);
}

} // namespace
