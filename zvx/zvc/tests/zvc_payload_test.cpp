/* The payload language: instructions assembled from element text, pragmas, edit
 * strings, type definitions, application-type and payload-filter bodies, and the
 * back-end steps that resolve them. Documents are compiled in process and the tables
 * are read back record by record. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zv_test_support.h"
#include "zvc_test_util.h"

using namespace zvctest;

namespace {

// One decoded instruction record: its opcode, its flag word and its two 32-bit operands. Equality
// compares all four fields, so a whole vector of ops can be checked in one EXPECT_EQ.
struct Op {
    int code;
    int flags;
    int32_t v1;
    int32_t v2;
    bool operator==(const Op &o) const { return code == o.code && flags == o.flags && v1 == o.v1 && v2 == o.v2; }
};

// Lets gtest print a mismatched op readably, with the flags in hex, as {11, 0x1000, 7, 0}, so
// register nibbles such as 0x1000 are easy to spot.
std::ostream &operator<<(std::ostream &os, const Op &o)
{
    return os << "{" << o.code << ", 0x" << std::hex << o.flags << std::dec << ", " << o.v1 << ", " << o.v2 << "}";
}

// Reads instruction record i from the kSubops table: code and flags as 16-bit fields at offsets 0
// and 2, operands as signed 32-bit fields at 4 and 8. The caller keeps i below the kSubopCount
// count.
Op OpAt(const Compiled &run, int i)
{
    const zvx::rec r = run.Record(zvx::pd::kSubops, zvx::kSubopSize, i);
    return {r.u16(0), r.u16(2), r.i32(4), r.i32(8)};
}

// One entry of a type program: its kind and a signed value, which is often an entry index or a
// table index.
struct Lexop {
    int kind;
    int32_t value;
    bool operator==(const Lexop &o) const { return kind == o.kind && value == o.value; }
};

std::ostream &operator<<(std::ostream &os, const Lexop &l) { return os << "{" << l.kind << ", " << l.value << "}"; }

// Copies every type-program entry in table order, using the count stored in the header at
// kLexopCount.
std::vector<Lexop> Lexops(const Compiled &run)
{
    std::vector<Lexop> out;
    for (int i = 0; i < run.Count(zvx::pd::kLexopCount); i++) {
        const zvx::rec r = run.Record(zvx::pd::kLexops, zvx::kLexopSize, i);
        out.push_back({r.i32(0), r.i32(4)});
    }
    return out;
}

// The automata of all tags sit back to back in fixed-size records. Tag 3, for example, starts at
// kAutomata + 3 * kAutomatonSize. The tag is not checked against kAutomatonCount.
zvx::rec Automaton(const Compiled &run, int tag)
{
    return zvx::rec(run.Pd().data() + zvx::pd::kAutomata + static_cast<size_t>(tag) * zvx::kAutomatonSize,
                    zvx::kAutomatonSize);
}

/* Match entry k of a tag's automaton: the rule entries in pattern order from 1. */
zvx::rec Match(const Compiled &run, int tag, int k)
{
    // Match entries are 32 bytes each, starting at the pointer stored at ac::kMatches in the tag's
    // automaton. Entry k is at byte k * 32 from there.
    return zvx::rec(Automaton(run, tag).ptr(zvx::ac::kMatches) + static_cast<size_t>(k) * 32, 32);
}

// Application type 5, which most filter tests build on. Tests refer to it by name: the type h:t,
// the event ev, the connection variables h:v and h:w, the global h:g and the sub s1.
const char kApp[] = "<conType ctype=\"5\" tcp=\"1\" port=\"80\" name=\"http\">\n"
                    "<type name=\"h:t\"><byte/></type>\n"
                    "<event name=\"ev\"/>\n"
                    "<var name=\"h:v\" scope=\"connection\"/>\n"
                    "<var name=\"h:w\" scope=\"connection\"/>\n"
                    "<var name=\"h:g\" scope=\"global\"/>\n"
                    "<sub name=\"s1\">add r1 1\n</sub>\n"
                    "</conType>\n";

/* The application type above and a filter whose one rule holds the code. */
std::string RuleDoc(const std::string &code, const std::string &rule_attrs = "pat=\"abc\"")
{
    // rule_attrs is spliced raw into the rule's start tag. A caller can therefore end the tag
    // early and insert its own elements, as the options test does.
    return Doc(std::string(kApp) + "<filter ctype=\"5\" id=\"7\" name=\"f\"><rule " + rule_attrs + ">\n" + code +
               "\n</rule></filter>");
}

/* The instructions of the document's one pattern rule, up to its closing BREAKs. */
std::vector<Op> RuleOps(const Compiled &run)
{
    // A failed compile returns an empty vector, so the comparison fails with a diff instead of
    // reading tables that were never built.
    std::vector<Op> out;
    if (run.rc != 0)
        return out;
    // Field 8 of the first match entry holds the index of the rule's first instruction.
    const int start = Match(run, 0, 1).i32(8);
    for (int i = start; i < run.Count(zvx::pd::kSubopCount); i++) {
        const Op o = OpAt(run, i);
        // A lone code 1 is kept as an op. Only two in a row end the rule, and the look-ahead stays
        // inside the instruction count.
        if (o.code == 1 && i + 1 < run.Count(zvx::pd::kSubopCount) && OpAt(run, i + 1).code == 1)
            break;
        out.push_back(o);
    }
    return out;
}

// Worked examples from the table: "add r1 7" puts register 1 into the 0x1000 nibble and the
// literal 7 into v1. "add r1 r2" also sets 0x0800 and puts register number 2 into v1. "strset r1 3
// 4" packs 3<<8|4 = 772, and "copy r0 5 6" packs 6<<16|5. In the multi-statement line, ';' splits
// statements and '#' drops the rest of the line, so "add r4 4" yields nothing. A line holding only
// a comment, blanks and ';' yields no ops at all.
TEST(ZvcAssembler, StatementsBecomeInstructions)
{
    struct Case {
        const char *code;
        std::vector<Op> ops;
    } cases[] = {
        {"!eq r0 5", {{130, 0x0000, 5, 0}}},
        {"add r1 r2", {{11, 0x1800, 2, 0}}},
        {"add r1 7", {{11, 0x1000, 7, 0}}},
        {"eq 5 r1", {{2, 0, 5, 0}}},
        {"add c3 0x10", {{11, 0xb000, 16, 0}}},
        {"loadbe r0 4 r3", {{26, 0x0800, 3, 0}}},
        {"loadle r2 2 -6", {{25, 0x2000, -6, 0}}},
        {"strset r1 3 4", {{82, 0x1000, 3 << 8 | 4, 0}}},
        {"copy r0 5 6", {{46, 0x0000, 6 << 16 | 5, 0}}},
        {"stateset r4 9", {{21, 0, 9, 0}}},
        {"table_set t1 r2 5", {{116, 0x1800, 2, 5}}},
        {"table_get t2 r1 r3", {{115, 0x2c00, 1, 3}}},
        {"pgall", {{37, 0, 255, 0}}},
        {"pgany", {{165, 0, 0, 0}}},
        {"pgcntne r1 2", {{165, 0x1000, 2, 0}}},
        {"drule_proto udp", {{94, 0, 17, 0}}},
        {"drule_incoming false", {{96, 0, 0, 0}}},
        {"modinsert uri 3", {{70, 0x5000, 3, 0}}},
        {"loadvar r0 h:w", {{28, 0x0000, 1, 0}}},
        {"gloadvar r0 h:g", {{30, 0x0000, 0, 0}}},
        {"call s1", {{63, 0, 1, 0}}},
        {"open uri", {{57, 0, 2, 0}}},
        {"flush -3", {{60, 0, -3, 0}}},
        {"signal ev", {{111, 0, 0, 0}}},
        {"lexregion h:t", {{68, 0, 1, 0}, {58, 0, 0, 0}, {71, 0, 1, 0}}},
        {"modinsert h:t 4", {{70, 0x2000, 4, 1}}},
        {"add r1 1;add r2 2#add r4 4;add r3 3", {{11, 0x1000, 1, 0}, {11, 0x2000, 2, 0}, {11, 0x3000, 3, 0}}},
        {"# only a comment\n\n  ;", {}},
    };
    // Each statement is compiled as its own document, so one case's errors cannot mask another's.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Compiled run(RuleDoc(c.code));
        ASSERT_EQ(run.rc, 0) << run.errors;
        // Passes only if the errors, after NoSubops, contain no "error" text. Notes are allowed.
        EXPECT_EQ(NoSubops(run.errors).find("error"), std::string::npos) << run.errors;
        EXPECT_EQ(RuleOps(run), c.ops);
    }
}

TEST(ZvcAssembler, JumpsAndStringsGetTheirValues)
{
    // A backward or zero jump compiles but leaves a note.
    Compiled jump(RuleDoc("jump 0\nadd r1 1"));
    ASSERT_EQ(jump.rc, 0) << jump.errors;
    EXPECT_NE(jump.errors.find("note: filter=\"f\" rule=1: invalid non forward jump"), std::string::npos);
    const int start = Match(jump, 0, 1).i32(8);
    // The jump's value is an absolute instruction index: "jump 0" targets the rule's own start.
    EXPECT_EQ(OpAt(jump, start), (Op{64, 0, start, 0}));

    // The ';' and '#' inside the quotes stay in the string rather than splitting or ending the
    // statement.
    Compiled log(RuleDoc("log \"a;b#c\""));
    ASSERT_EQ(log.rc, 0) << log.errors;
    const std::vector<Op> ops = RuleOps(log);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].code, 55);
    // For log, v1 is an offset that String resolves straight into the string table.
    EXPECT_EQ(log.String(static_cast<uint32_t>(ops[0].v1)), "a;b#c");

    // edit strings: one length byte, then the bytes with escapes and hex pipes read
    Compiled edit(RuleDoc("replace \"ab\\x41|42 43|\\n\" r2"));
    // Worked length: "ab", then \x41 as 'A', then the hex pipe 42 43 as "BC", then \n. That is 6
    // bytes, stored after a 6 length byte.
    ASSERT_EQ(edit.rc, 0) << edit.errors;
    const std::vector<Op> e = RuleOps(edit);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].code, 42);
    EXPECT_EQ(e[0].flags, 0x0800);
    // For replace, v1's high half holds the register (r2), and flag 0x0800 marks that a register
    // was given.
    EXPECT_EQ(e[0].v1 >> 16, 2);
    // v1's low half is relative: it is added to the filter's string base, read from word 88 of
    // filter-definition record 1.
    const uint32_t first = edit.Record(zvx::pd::kFltdefs, zvx::kFltdefSize, 1).u32(88);
    const uint32_t at = first + static_cast<uint32_t>(e[0].v1 & 0xffff);
    const uint8_t *strings = edit.Pd().ptr(zvx::pd::kStrings);
    ASSERT_EQ(strings[at], 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(strings) + at + 1, 6), "abABC\n");

    // a dynamic port used before its application type is announced and mapped later
    Compiled drule(Doc(std::string(kApp) +
                       "<conType ctype=\"6\" tcp=\"1\" port=\"21\" dynamic_port=\"ftp\" zvm_id=\"77\"/>\n"
                       "<filter ctype=\"5\" name=\"f\"><rule pat=\"x\">drule_alloc ftp\ndrule_add\n"
                       "drule_alloc nowhere\n</rule></filter>"));
    // The ftp dynamic port is defined after the filter text names it, yet it still resolves to the
    // type's zvm_id.
    ASSERT_EQ(drule.rc, 0) << drule.errors;
    const std::vector<Op> d = RuleOps(drule);
    ASSERT_EQ(d.size(), 3u);
    // drule_add carries the same 77 as the drule_alloc before it. An unknown port name gives 0,
    // plus the two messages checked below.
    EXPECT_EQ(d[0], (Op{87, 0, 77, 0}));
    EXPECT_EQ(d[1], (Op{97, 0, 77, 0}));
    EXPECT_EQ(d[2], (Op{87, 0, 0, 0}));
    EXPECT_NE(drule.errors.find("dynamic port nowhere->65538 is referenced but not defined (apptype not applied)"),
              std::string::npos)
        << drule.errors;
    EXPECT_NE(drule.errors.find("could not map virtual port 65538"), std::string::npos) << drule.errors;
}

// Every statement here must end the run with exit status 1 and its own message. A negated add and
// a bare counter statement are both turned away with the op-table message.
TEST(ZvcAssembler, BadStatementsGetTheirMessages)
{
    struct Case {
        const char *code;
        const char *message;
    } cases[] = {
        {"frob r1", "unrecognised instruction"},
        {"counter 1", "internal op table check failed, instruction counter 1"},
        {"!add r1 r2", "internal op table check failed, instruction !add r1 r2"},
        {"add r8 1", "invalid register"},
        {"add r1x 1", "invalid register r1x"},
        {"add r1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", "cmd too long in one line"},
        {"loadbe r0 3", "invalid load size"},
        {"call nosub", "sub name not found"},
        {"lex no:type", "lex type not defined"},
        {"loadvar r0 nothing", "undefined variable name nothing"},
        {"signal nothing", "event name 'nothing' not defined"},
        {"modinsert nothing 1", "unrecognised module/type name"},
        {"table_set t1 r2", "incorrect 2 args for table_set (requires 3)"},
        {"table_set r1 t2 5", "invalid arg 2 type for table_set"},
        {"table_find 5 r1 t2", "dst not reg"},
        {"jump 5", "jump outside instruction block"},
        {"replace \"\\q\"", "unrecognised escape char"},
        {"replace \"\\x4\"", "missing hex byte"},
        {"replace \"\\xzz\"", "invalid hex byte"},
        {"replace \"|41\"", "unterminated hexpipe"},
        {"replace \"|4g|\"", "parse error in hexpipe"},
        {"strload r0 abc\\", "missing escape char"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Compiled run(RuleDoc(c.code));
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    }
    // an edit string longer than 255 bytes, and one that takes the filter past 255
    Compiled long_edit(RuleDoc("replace \"" + std::string(256, 'a') + "\""));
    EXPECT_NE(long_edit.errors.find("edit string too long"), std::string::npos) << long_edit.errors;
    // Two 200-byte strings each fit alone, but together they pass the filter's string budget.
    Compiled far(RuleDoc("replace \"" + std::string(200, 'a') + "\"\nreplace \"" + std::string(200, 'b') + "\""));
    EXPECT_NE(far.errors.find("per filter string data limit exceeded"), std::string::npos) << far.errors;

    // counters of a tag: 8190 are taken, the next is refused and taken back
    std::string counters;
    // 8191 rule/counter pairs. If rules are numbered from 1 and each pair takes two numbers, the
    // startcount of pair i is rule 2i+1. The last pair is then rule 16381, which is refused, while
    // rule 16379 (the 8190th) is accepted.
    for (int i = 0; i < 8191; i++)
        counters += "<rule pat=\"a\">startcount\n</rule><counter>add r1 1\n</counter>\n";
    Compiled many(Doc(std::string(kApp) + "<filter ctype=\"5\" name=\"f\">" + counters + "</filter>"));
    EXPECT_EQ(many.exit_status, 1);
    EXPECT_NE(many.errors.find("error: filter=\"f\" rule=16381: too many counters"), std::string::npos)
        << many.errors.substr(0, 2000);
    EXPECT_EQ(many.errors.find("rule=16379: too many counters"), std::string::npos);

    // edit and logging ops belong to filter rules only; subs never take edit mnemonics
    Compiled in_sub(Doc("<conType ctype=\"5\" tcp=\"1\" port=\"80\"><sub name=\"s\">log \"x\"\nreplace \"y\"\n"
                        "</sub></conType>"));
    // In a sub, log is known but rejected for the context, while replace is not recognised at all.
    EXPECT_NE(in_sub.errors.find("instruction not allowed in this context"), std::string::npos) << in_sub.errors;
    EXPECT_NE(in_sub.errors.find("unrecognised instruction"), std::string::npos) << in_sub.errors;
    Compiled startcount(Doc("<conType ctype=\"5\" tcp=\"1\" port=\"80\"><sub name=\"s\">startcount\n</sub></conType>"));
    EXPECT_NE(startcount.errors.find("cannot use startcount in sub"), std::string::npos) << startcount.errors;
}

TEST(ZvcAssembler, PragmasChooseAndNameTags)
{
    Compiled tag(Doc(std::string(kApp) + "<filter ctype=\"5\" name=\"f\">\n#pragma tag(3)\n"
                                         "<rule pat=\"abc\">add r1 1</rule></filter>"));
    // tag(3) sends the rule to tag 3, so automata 0 through 3 are built and tag 3's has states.
    ASSERT_EQ(tag.rc, 0) << tag.errors;
    EXPECT_EQ(tag.Pd().u32(zvx::pd::kAutomatonCount), 4u);
    EXPECT_GT(Automaton(tag, 3).i32(zvx::ac::kStates), 0);

    Compiled named(Doc(std::string(kApp) + "<filter ctype=\"5\" name=\"f\">\n"
                                           "#pragma declare_tag(9, \"mine\")\n#pragma use_tag(\"mine\")\n"
                                           "<rule pat=\"abc\">add r1 1</rule></filter>"));
    ASSERT_EQ(named.rc, 0) << named.errors;
    // Declaring tag 9 and using it by name grows the automaton count to 10.
    EXPECT_EQ(named.Pd().u32(zvx::pd::kAutomatonCount), 10u);

    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"#pragma declare_tag(16, \"x\")", "invalid tag value"},
        {"#pragma declare_tag(-1, \"x\")", "invalid tag value"},
        {"#pragma declare_tag(16, \"x\")", "tag name already defined"},
        {"#pragma declare_tag(3 \"x\")", "syntax error in declare_tag pragma"},
        {"#pragma use_tag(nothing)", "syntax error in use_tag pragma"},
        {"#pragma tag(x)", "syntax error in tag pragma"},
        {"#pragma tag(16)", "invalid tag value"},
        {"#pragma use_tag(\"nothing\")", "invalid tag name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Compiled run(Doc(std::string("<filter>\n") + c.text + "\n</filter>"));
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    }
    Compiled other(Doc("<filter>\n#pragma once\nstray text\n</filter>"));
    EXPECT_NE(other.errors.find("note: unrecognised pragma #pragma once"), std::string::npos) << other.errors;
    Compiled stray(Doc("<filter>\nstray text\n</filter>"));
    EXPECT_NE(stray.errors.find("note: spurious non comment text between elements"), std::string::npos)
        << stray.errors;
}

/* ---------- type definitions ---------- */

std::string TypeDoc(const std::string &body)
{
    // Type h:s holds one byte. The body under test becomes type h:t, whose entries follow h:s's in
    // the table.
    return Doc("<conType ctype=\"5\" tcp=\"1\" port=\"80\">\n<type name=\"h:s\"><byte/></type>\n"
               "<type name=\"h:t\">" +
               body + "</type>\n</conType>");
}

/* The entries of the second type: after {55, name} of the first type, its byte and
 * its closing {55, 0}, and the second type's own {55, name}. */
std::vector<Lexop> TypeEntries(const Compiled &run)
{
    // Fewer than five entries means the second type never got its own entries, so an empty vector
    // is returned.
    std::vector<Lexop> all = Lexops(run);
    return all.size() > 4 ? std::vector<Lexop>(all.begin() + 4, all.end()) : std::vector<Lexop>();
}

TEST(ZvcTypedef, ElementsBecomeLexops)
{
    struct Case {
        const char *body;
        std::vector<Lexop> entries; /* the type's entries, its closing {55, 0} included */
    } cases[] = {
        {"<le/><int2/><be/><int2/><int min=\"2\" max=\"9\"/>", {{1, 0}, {3, 0}, {4, 0}, {24, 2}, {25, 9}, {55, 0}}},
        {"<peek/><hex/><num base=\"8\"/><blob len=\"5\"/>", {{17, 1}, {50, 0}, {18, 16}, {50, 0}, {18, 8}, {5, 5}, {55, 0}}},
        {"<bytescan byte=\"10\"/><bytescan pat=\"A\"/><skip levels=\"2\"/>", {{14, 10}, {14, 65}, {27, 2}, {28, 2}, {55, 0}}},
        {"<plug plug=\"http:socks\"/><ret/><t/><f/>", {{51, 16}, {55, 0}, {53, 0}, {54, 0}, {55, 0}}},
        {"<struct name=\"h:s\"/><h:s/><onerror handler=\"h:s\"/>", {{6, 1}, {6, 1}, {34, 1}, {55, 0}}},
        {"<scan tag=\"uri\"/><process break=\"1\"/>", {{27, 0}, {29, 2}, {26, 0}, {55, 0}}},
        {"<loop/><byte/><rep/>", {{31, 0}, {0, 1}, {32, 5}, {55, 0}}},
        {"<dstring reg=\"r3\" nocase=\"1\" hold=\"1\"/>", {{11, 3}, {8, -1}, {12, 1}, {55, 0}}},
        // while at 4: byte, do at 5; limit at 6; break leaves the limit (7) and jumps past the loop (8)
        {"<while><byte/><do/><limit len=\"3\"><break/></limit></while>",
         {{0, 1}, {38, 11}, {40, 3}, {39, 1}, {36, 11}, {41, 7}, {36, 4}, {55, 0}}},
        // if at 4: condition, then, else jump to the end
        {"<if><byte/><then/><peek/><else/><hex/></if>",
         {{0, 1}, {37, 8}, {17, 1}, {36, 10}, {50, 0}, {18, 16}, {55, 0}}},
        // try at 4 with a catch: the catch's jump leaves the try, its second entry names it
        {"<try><byte/><catch/><peek/></try>", {{42, 7}, {0, 1}, {36, 10}, {44, 4}, {17, 1}, {45, 4}, {43, 4}, {55, 0}}},
        // a try without catch gets the catch entries at its end
        {"<try><byte/></try>", {{42, 7}, {0, 1}, {36, 9}, {44, 4}, {45, 4}, {43, 4}, {55, 0}}},
        {"<choice><case val=\"1\"><t/></case><case default=\"1\"><f/></case></choice>",
         {{20, 0}, {22, 1}, {53, 0}, {33, 12}, {23, 0}, {54, 0}, {33, 12}, {21, 0}, {55, 0}}},
        {"<tokbuf><tok delim=\",\"/><tokclr/></tokbuf>", {{46, 0}, {48, 0}, {16, -2}, {48, 0}, {47, 5}, {55, 0}}},
    };
    // In the while case, entries are numbered from 4. The do at 5 and the break at 8 both target
    // 11, the type's closing entry, and {36, 4} loops back to the while. In the if case, {37, 8}
    // sends a false condition to the else body at 8, and {36, 10} jumps to the closing entry. In
    // the choice case, each case body ends with {33, 12}, one past the choice's end entry at 11.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        Compiled run(TypeDoc(c.body));
        ASSERT_EQ(run.rc, 0) << run.errors;
        // got is a copy, so masking values below leaves the table untouched.
        std::vector<Lexop> got = TypeEntries(run);
        // edit-string offsets are not fixed by the case: -2 stands for any offset
        for (size_t i = 0; i < got.size() && i < c.entries.size(); i++)
            if (c.entries[i].value == -2)
                got[i].value = -2;
        // Both vectors must also match in length; the mask loop stops at the shorter one.
        EXPECT_EQ(got, c.entries);
    }
}

TEST(ZvcTypedef, RecordsOfSearchesExpressionsAndSets)
{
    Compiled run(TypeDoc("<istr pat=\"ABC\"/><str pat=\"xY\" hold=\"1\"/><munch pat=\"^ab\"/><munch pat=\"ab\"/>"
                         "<regex pat=\"a+b\"/>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    // Each str, istr, munch and regex becomes one entry whose value indexes its own record table.
    EXPECT_EQ(TypeEntries(run),
              (std::vector<Lexop>{{7, 0}, {8, 1}, {15, 0}, {15, 1}, {13, 0}, {55, 0}}));
    // Only istr and str create search records; munch and regex use their own tables.
    ASSERT_EQ(run.Count(zvx::pd::kStrSearchCount), 2);
    const zvx::rec s0 = run.Record(zvx::pd::kStrSearch, zvx::kStrSearchSize, 0);
    // The istr record holds 1 at word 258, and the str record below holds 0. The pattern length,
    // 3, is at word 256.
    EXPECT_EQ(s0.u32(4 * 258), 1u);
    EXPECT_EQ(s0.u32(4 * 256), 3u);
    const uint32_t at = s0.u32(4 * 257);
    const uint8_t *strings = run.Pd().ptr(zvx::pd::kStrings);
    // Word 257 points at a length-prefixed copy in the string table: "ABC" is stored as \3 then
    // "abc".
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(strings) + at, 4), std::string("\3abc"));
    EXPECT_EQ(run.Record(zvx::pd::kStrSearch, zvx::kStrSearchSize, 1).u32(4 * 258), 0u);

    // Each munch set is 256 bytes, one per byte value.
    ASSERT_EQ(run.Count(zvx::pd::kMunchCount), 2);
    const zvx::rec m0 = run.Record(zvx::pd::kMunch, zvx::kMunchSize, 0);
    const zvx::rec m1 = run.Record(zvx::pd::kMunch, zvx::kMunchSize, 1);
    // "^ab" sets 255 for every byte except 'a' and 'b', so 254 members. "ab" sets exactly those
    // two to 1.
    int members = 0;
    for (int b = 0; b < 256; b++) {
        members += m0.u8(static_cast<size_t>(b)) == 255;
        EXPECT_EQ(m1.u8(static_cast<size_t>(b)), (b == 'a' || b == 'b') ? 1 : 0);
    }
    EXPECT_EQ(members, 254);
    EXPECT_EQ(m0.u8('a'), 0);
    EXPECT_EQ(run.Count(zvx::pd::kRegexCount), 1);
}

// Every body must make the run exit with status 1 and report its own message. Both a bad bracket
// and a doubled star fail regex compilation.
TEST(ZvcTypedef, BadElementsGetTheirMessages)
{
    struct Case {
        const char *body;
        const char *message;
    } cases[] = {
        {"<int2/>", "no preceeding default endian in type"},
        {"<le/><int min=\"5\" max=\"3\"/>", "int constraint error min > max"},
        {"<if><byte/><else/></if>", "else without preceding <then> clause"},
        {"<then/>", "<then/> not directly inside <if>"},
        {"<if><byte/><then/><then/></if>", "misplaced <then/> clause"},
        {"<if><byte/></if>", "missing <then> clause"},
        {"<break/>", "break/continue not within loop"},
        {"<while><byte/></while>", "error in while loop, possible missing <do/> clause?"},
        {"<do/>", "do must be inside while loop"},
        {"<catch/>", "catch must be at top level inside try block"},
        {"<loop/><loop/><rep/>", "nested loop not allowed"},
        {"<rep/>", "no loop start defined for rep"},
        {"<case val=\"1\"/>", "case can only be used inside a choice"},
        {"<choice><choice/></choice>", "choices can not be nested"},
        {"<str/>", "missing pat attribute"},
        {"<regex pat=\"[a\"/>", "error in regexp"},
        {"<regex pat=\"a**\"/>", "error in regexp"},
        {"<bytescan byte=\"300\"/>", "byte scan out of range"},
        {"<bytescan pat=\"\xc3\xa9\"/>", "byte scan out of range"},
        {"<munch/>", "missing munch set"},
        {"<num base=\"17\"/>", "unsupported base"},
        {"<struct name=\"no:such\"/>", "struct name not found"},
        {"<limit/>", "limit missing required len attribute"},
        {"<tok/>", "missing delim set"},
        {"<onerror/>", "missing handler= for <onerror>"},
        {"<byte colour=\"red\"/>", "unrecognised attribute"},
        {"<nothing/>", "unrecognised element"},
    };
    // Each body is compiled as the second type of a fresh application type.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        Compiled run(TypeDoc(c.body));
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    }
    // An unknown plug name is only a note: the compile still returns 0.
    Compiled plug(TypeDoc("<plug plug=\"http:nothing\"/>"));
    EXPECT_EQ(plug.rc, 0) << plug.errors;
    EXPECT_NE(plug.errors.find("note: plug name 'http:nothing' not known"), std::string::npos) << plug.errors;
}

// Statement text between elements becomes a {30, index} entry pointing into the instruction table.
// An empty exec block adds a note but no entry, which is why there are exactly six.
TEST(ZvcTypedef, CodeBetweenElementsAndExecBlocks)
{
    Compiled run(TypeDoc("<byte/>add r1 1\n<peek/><exec>modinsert lex 2\n</exec><exec></exec>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    EXPECT_NE(run.errors.find("note: empty exec block"), std::string::npos) << run.errors;
    const std::vector<Lexop> e = TypeEntries(run);
    // Six entries: byte, code, peek, skip, exec code and the close.
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0], (Lexop{0, 1}));
    EXPECT_EQ(e[1].kind, 30);
    // The value of a kind-30 entry is an instruction index, so OpAt reads the compiled add.
    EXPECT_EQ(OpAt(run, e[1].value), (Op{11, 0x1000, 1, 0}));
    EXPECT_EQ(e[2], (Lexop{17, 1}));
    EXPECT_EQ(e[3], (Lexop{27, 0})); // the exec inserts modules: a skip entry goes first
    EXPECT_EQ(e[4].kind, 30);
    // modinsert lex 2 in an exec block compiles with the 0x3000 nibble.
    EXPECT_EQ(OpAt(run, e[4].value), (Op{70, 0x3000, 2, 0}));
    EXPECT_EQ(e[5], (Lexop{55, 0}));
}

// Sixty nested empty trys close one after another.
TEST(ZvcTypedef, ClosingElementsGrowTheProgramAsTheyGo)
{
    // each try end adds up to five entries with no start element in between
    const int depth = 60;
    // Each empty try yields the {42}, {36}, {44}, {45} and {43} entries seen in the
    // try-without-catch case. That is five per try, plus the closing entry: 301 in all.
    std::string body;
    for (int i = 0; i < depth; i++)
        body += "<try>";
    for (int i = 0; i < depth; i++)
        body += "</try>";
    Compiled run(TypeDoc(body));
    ASSERT_EQ(run.rc, 0) << run.errors;
    const std::vector<Lexop> e = TypeEntries(run);
    ASSERT_EQ(e.size(), static_cast<size_t>(depth * 5 + 1));
    EXPECT_EQ(e.back(), (Lexop{55, 0}));
    int jumps = 0;
    for (const Lexop &l : e)
        jumps += l.kind == 36;
    EXPECT_EQ(jumps, depth); // every label resolved
}

/* ---------- application types and payload filters ---------- */

TEST(ZvcPayloadFilter, RuleEntriesAndTheirTags)
{
    // Filter 3 places its rules on different tags: pattern rules on tag 0, bwd on tag 1 and uri on
    // tag 2. The bwd of inbound type 6 goes on tag 7. The init and event rules add no pattern
    // entries.
    Compiled run(Doc(std::string(kApp) +
                     "<conType ctype=\"6\" tcp=\"1\" port=\"81\" inbound=\"1\"/>\n"
                     "<filter ctype=\"5\" id=\"3\" name=\"f\" state=\"4\" cmask=\"3\" ctest=\"5\">\n"
                     "<rule pat=\"abc\" dist=\"5\" case=\"1\">add r1 1</rule>\n"
                     "<bwd pat=\"xyz\" dist=\"2,9\">add r1 2</bwd>\n"
                     "<uri pat=\"u\" offset=\"3\">add r1 3</uri>\n"
                     "<init>add r1 4</init>\n"
                     "<rule event=\"ev\">add r1 5</rule>\n"
                     "</filter>\n"
                     "<filter ctype=\"6\" name=\"g\"><bwd pat=\"in\">add r1 6</bwd></filter>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    const zvx::rec r = Match(run, 0, 1);
    EXPECT_EQ(r.u8(2), 0);   // class of ctype 5
    EXPECT_EQ(r.u8(3), 3);   // length
    EXPECT_EQ(r.i16(12), 8); // 5 + pattern length
    EXPECT_EQ(r.i16(14), 8);
    // Byte 22 holds the filter's state="4".
    EXPECT_EQ(r.u8(22), 4);
    const uint64_t flags = r.u64(24);
    // Bits 44 to 47 carry cmask="3" and bits 40 to 43 carry ctest="5".
    EXPECT_EQ((flags >> 44) & 0xf, 3u);
    EXPECT_EQ((flags >> 40) & 0xf, 5u);
    EXPECT_TRUE(flags & (1ull << 37));
    EXPECT_TRUE(flags & (1ull << 33)); // a TCP application type
    const zvx::rec b = Match(run, 1, 1);
    // dist="2,9" plus the pattern length 3 gives 5 and 12.
    EXPECT_EQ(b.i16(12), 5);
    EXPECT_EQ(b.i16(14), 12);
    // Only the uri rule's entry is checked for bit 39.
    EXPECT_TRUE(Match(run, 2, 1).u64(24) & (1ull << 39));
    // the inbound type's bwd rule goes to tag 7
    EXPECT_EQ(run.Pd().u32(zvx::pd::kAutomatonCount), 8u);
    EXPECT_EQ(Match(run, 7, 1).u8(2), 1);
    // the init rule is an extra match entry of tag 0, and marks the type for both tags
    EXPECT_EQ(Automaton(run, 0).u32(zvx::ac::kMatchReserved), 1u);
    // Both bits of 0x6000000 must be set in word 16 of type 5's record.
    EXPECT_EQ(run.Contype(0).u32(16) & 0x6000000u, 0x6000000u);
    // one event rule and the sentinel
    ASSERT_EQ(run.Count(zvx::pd::kEventRuleCount), 2);
    EXPECT_EQ(run.Record(zvx::pd::kEventRules, 32, 0).u32(4), 0u);
    EXPECT_EQ(run.Record(zvx::pd::kEventRules, 32, 1).u32(4), 2u);
    EXPECT_EQ(run.Count(zvx::pd::kEventCount), 1);
    // class tables: class 0 has one filter, class 1 one; variables of class 0: 2
    EXPECT_EQ(run.Pd().i32(zvx::pd::kClassCount), 2);
    EXPECT_EQ(zvx::ld32(run.Pd().ptr(zvx::pd::kClassFilters)), 1u);
    EXPECT_EQ(zvx::ld32(run.Pd().ptr(zvx::pd::kClassVars)), 2u);
    EXPECT_EQ(run.Pd().i32(zvx::pd::kGlobalCount), 1);
    EXPECT_EQ(zvx::ld32(run.Pd().ptr(zvx::pd::kClassFirst) + 4), 2u);
}

TEST(ZvcPayloadFilter, IfElseAndForResolveTheirJumps)
{
    // The rule's code starts with an if/then/else, followed by a for loop over table t0.
    Compiled run(RuleDoc("add r1 0\n<if>eq r1 0\n<then/>add r2 1\n<else/>add r2 2\n</if>\n"
                         "<for map=\"t0\" i=\"r1\" v=\"r2\">add r3 1\n<break/><continue/></for>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    const std::vector<Op> ops = RuleOps(run);
    const int s = Match(run, 0, 1).i32(8);
    // s: add; if at s+1: eq; then: nop, ifthen; add; else: nop, jump; add; end: nop
    ASSERT_GE(ops.size(), 17u);
    EXPECT_EQ(ops[2], (Op{0, 0, 0, 0}));
    // With ops[0] at s, the if spans s+1 to s+8. The false branch of ifthen lands at s+7, the else
    // body's add, and the jump at s+6 skips to s+9, just past the if's closing nop.
    EXPECT_EQ(ops[3], (Op{65, 0, s + 7, 0})); // a false condition goes past the else jump
    EXPECT_EQ(ops[6], (Op{64, 0, s + 9, 0})); // the else jump goes to the end of the if
    EXPECT_EQ(ops[8], (Op{0, 0, 0, 0}));
    // for at s+9: table_first, ifthen; body: add, break, continue; next, jump, endfor
    EXPECT_EQ(ops[9], (Op{118, 0x0400, 1, 2}));
    // An empty table, or the end of the table, leaves through this ifthen to endfor at s+16.
    EXPECT_EQ(ops[10], (Op{65, 0, s + 16, 0}));
    EXPECT_EQ(ops[12], (Op{64, 0, s + 16, 0})); // break
    EXPECT_EQ(ops[13], (Op{64, 0, s + 14, 0})); // continue
    // The step op for the next entry sits at s+14, which is where continue (ops[13]) lands.
    EXPECT_EQ(ops[14], (Op{119, 0x0400, 1, 2}));
    // The back jump returns to the ifthen at s+10, not to table_first, so the loop re-tests after
    // each step.
    EXPECT_EQ(ops[15], (Op{64, 0, s + 10, 0}));
    EXPECT_EQ(ops[16], (Op{120, 0, 0, 0}));
}

// Here the for is the first thing inside the if's condition, so both blocks open at s. The for's
// continue target and the if's else target must stay apart.
TEST(ZvcPayloadFilter, AnIfAndAForStartingTogetherKeepTheirOwnTargets)
{
    Compiled run(RuleDoc("<if><for map=\"t0\" i=\"r1\" v=\"r2\"><continue/></for><then/>add r2 1\n"
                         "<else/>add r2 2\n</if>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    const std::vector<Op> ops = RuleOps(run);
    const int s = Match(run, 0, 1).i32(8);
    // for at s: first, ifthen, continue, next, jump, endfor; then: nop, ifthen; add; else: nop, jump; add; nop
    ASSERT_EQ(ops.size(), 13u);
    // The for's next op is at s+3, and continue goes there rather than to any of the if's labels.
    EXPECT_EQ(ops[2], (Op{64, 0, s + 3, 0}));  // continue: on to the next entry
    EXPECT_EQ(ops[10], (Op{64, 0, s + 13, 0})); // else: past the end of the if
}

TEST(ZvcPayloadFilter, OptionsVariablesAndBadElements)
{
    // The second argument closes the rule tag early, so the options, the filter variable and a
    // second rule are spliced into the document.
    Compiled opts(RuleDoc("", "pat=\"abc\"><urioptions raw_disallowed=\"|00 0a|\" max_pathlen=\"300\" "
                              "latin1_uri=\"1\"/><log_options band=\"uri\" drop=\"0\" data=\"1\"/>"
                              "<filter_options debug_mode=\"1\" packet_reset=\"1\"/><var name=\"x\" scope=\"filter\"/"
                              "><rule pat=\"q\">loadvar r0 x\n</rule"));
    ASSERT_EQ(opts.rc, 0) << opts.errors;
    // All three option elements land in one option record of 122 bytes.
    ASSERT_EQ(opts.Pd().i16(zvx::pd::kOptionCount), 1);
    ASSERT_EQ(opts.Pd().u32(zvx::pd::kOptionBytesCount), 122u);
    const uint8_t *u = opts.Pd().ptr(zvx::pd::kOptionBytes);
    EXPECT_EQ(u[0], 0x01);
    EXPECT_EQ(u[1], 0x04);
    // The uri options set bits 0x80 and 0x10 of byte 100.
    EXPECT_EQ(u[100], 0x80 | 0x10);
    // max_pathlen="300" is stored as a 16-bit value at byte 98.
    EXPECT_EQ(zvx::ld16(u + 98), 300);
    // The log options land in word 5 of the log-band table, and its top two bits read as 1.
    EXPECT_EQ(opts.Pd().u32(zvx::pd::kLogBands + 4 * 5) >> 30, 1u);
    // Both bits of 0x80400000 must be set in word 24 of filter-definition record 1.
    EXPECT_EQ(opts.Record(zvx::pd::kFltdefs, zvx::kFltdefSize, 1).u32(24) & 0x80400000u, 0x80400000u);

    struct Case {
        const char *body;
        const char *message;
    } cases[] = {
        {"<for map=\"t0\" i=\"r1\"/>", "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">"},
        {"<break/>", "<break/continue> not inside <for>"},
        {"<var name=\"a:b\" scope=\"filter\"/>", "filter scoped variable 'a:b' does not have prefix:name form"},
        {"<var name=\"b\" scope=\"global\"/>", "global variable 'b' must be defined in conType"},
        {"<var name=\"b\"/>", "scope=filter|local must be specified for variable 'b'"},
        {"<log_options band=\"#9\"/>", "invalid log band"},
        {"<log_options band=\"#-1\"/>", "invalid log band"},
        {"<log_options drop=\"1\"/>", "no log band specified"},
        {"<log_options band=\"uri\" colour=\"1\"/>", "unrecognised log option"},
        {"<urioptions raw_disallowed=\"00\"/>", "invalid hex char list"},
        {"<rule pat=\"a\" gap=\"\\d\"/>", "must specify (max)distance constraint with gap"},
        {"<rule event=\"nothing\"/>", "event name 'nothing' not defined"},
        {"<rule event=\"ev\" pat=\"a\"/>", "pattern cannot be specified for event rule"},
        {"<counter/>", "counter without rule"},
        {"<rule pat=\"a\">startcount\n</rule><rule pat=\"b\"/>", "missing counter"},
        {"<rule pat=\"a\"></rule>", "rule does not have code block"},
        {"<nothing/>", "unexpected element"},
    };
    // Each body is followed by a valid rule, so only the message the body itself triggers decides
    // the case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        Compiled run(Doc(std::string(kApp) + "<filter ctype=\"5\" id=\"4\" name=\"f\">" + c.body +
                         "<rule pat=\"z\">add r1 1\n</rule></filter>"));
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    }
    struct TypeCase {
        const char *body;
        const char *message;
    } type_cases[] = {
        {"<var name=\"v\" scope=\"global\"/>", "variable name v is not of form prefix:name"},
        {"<var name=\"h:v\"/>", "scope=connection|global must be specified for variable h:v"},
        {"<var name=\"h:v\" scope=\"global\"/><var name=\"h:v\" scope=\"connection\"/>",
         "variable h:v is not globally unique"},
        {"<sub name=\"s\"/><sub name=\"s\"/>", "duplicate sub definition"},
        {"<type name=\"plain\"/>", "type name plain is not of form prefix:name"},
        {"<event name=\"e\"/><event name=\"e\"/>", "duplicate event definition e"},
        {"<fwd></fwd>", "empty fwd init code"},
        {"<sub name=\"s\"><var name=\"g:x\" scope=\"connection\"/></sub>",
         "variable name g:x only global scope allowed in sub/context"},
        {"<nothing/>", "unrecognised element"},
    };
    // These cases check elements directly inside a conType, such as variables, subs, types, events
    // and fwd blocks.
    for (const TypeCase &c : type_cases) {
        SCOPED_TRACE(c.body);
        Compiled run(Doc(std::string("<conType ctype=\"5\" tcp=\"1\" port=\"80\">") + c.body + "</conType>"));
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    }
}

TEST(ZvcPayloadFilter, TheEndOfAStraySubLeavesAContextOpen)
{
    Compiled run(Doc("<context id=\"1\" name=\"c\"><sub name=\"s\"/><if>eq r1 1\n<then/>add r1 1\n</if></context>"));
    EXPECT_EQ(NoSubops(run.errors), "2: error: context=\"c\": unexpected element\n1 errors during parsing\n");
    EXPECT_EQ(run.exit_status, 1);
}

TEST(ZvcPayloadFilter, ForwardCodeChainsAndEventsThatNoRuleUses)
{
    Compiled run(Doc("<conType ctype=\"5\" tcp=\"1\" port=\"80\"><event name=\"used\"/><event name=\"idle\"/>"
                     "<fwd>add r1 1\n</fwd><fwd>add r1 2\n</fwd></conType>\n"
                     "<filter ctype=\"5\"><rule event=\"used\">add r1 3\n</rule></filter>"));
    ASSERT_EQ(run.rc, 0) << run.errors;
    EXPECT_NE(run.errors.find("note: event \"idle\" defined but never used\n"), std::string::npos) << run.errors;
    // Word 28 of the type record points at the later fwd block.
    const uint32_t second = run.Contype(0).u32(28);
    EXPECT_EQ(OpAt(run, static_cast<int>(second)), (Op{11, 0x1000, 2, 0}));
    // That block ends with a jump to instruction 1, so both fwd blocks run in one chain.
    EXPECT_EQ(OpAt(run, static_cast<int>(second) + 1), (Op{64, 0, 1, 0})); // on to the first fwd block
    ASSERT_EQ(run.Count(zvx::pd::kEventCount), 2);
    // The second event, idle, has no rules, and its index entry is 0.
    EXPECT_EQ(zvx::ld32(run.Pd().ptr(zvx::pd::kEventIndex) + 4), 0u);
    EXPECT_EQ(run.Record(zvx::pd::kEventRules, 32, 1).u32(4), 3u); // sentinel: count + 1
}

/* ---------- back end ---------- */

TEST(ZvcBackEnd, FiltersOfAClassNoTypeDefinedAreRefused)
{
    // A filter without ctype refers to a class that no conType defined, so the build is refused.
    Compiled run(Doc("<filter><rule pat=\"abc\">add r1 1\n</rule></filter>"));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.errors.find("filter using contype which has not been defined"), std::string::npos) << run.errors;
}

TEST(ZvcBackEnd, OverlappingPortsOfOneTypeAreReportedPerPort)
{
    // Type 5's ranges 80-81 and 81-82 share only port 81. Type 6's port 81 belongs to a different
    // type.
    Compiled run(Doc("<conType ctype=\"4\" tcp=\"1\" port=\"70\"/>"
                     "<conType ctype=\"5\" tcp=\"1\" port=\"80-81\" more=\"1\"/>"
                     "<conType ctype=\"5\" tcp=\"1\" port=\"81-82\"/>"
                     "<conType ctype=\"6\" tcp=\"1\" port=\"81\"/>"));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.errors.find("application type 1 has duplicate ports or overlapping port ranges for port 81"),
              std::string::npos)
        << run.errors;
    // The report is per port, so ports 80 and 82, which are not shared, are never named.
    EXPECT_EQ(run.errors.find("for port 80"), std::string::npos);
    EXPECT_EQ(run.errors.find("for port 82"), std::string::npos);
}

// Each test gets its own scratch folder, where preload.qkf can be written before compiling.
class ZvcPreload : public testing::Test {
protected:

    /* Compiles a document into the scratch folder's preload.qkf, then lets `patch`
     * change its bytes. */
    void MakePreload(const std::string &document, void (*patch)(std::vector<uint8_t> &) = nullptr)
    {
        // The preload document must compile cleanly, or the file would hold nothing worth
        // checking.
        Compiled first(document);
        ASSERT_EQ(first.rc, 0) << first.errors;
        // Write gives the serialised file bytes, which patch may change in place before they are
        // saved.
        std::vector<uint8_t> bytes = first.Write();
        if (patch != nullptr)
            patch(bytes);
        dir_.Write("preload.qkf", std::string(bytes.begin(), bytes.end()));
    }
    ScratchDir dir_;
};

const char kPreloaded[] = "<conType ctype=\"5\" tcp=\"1\" port=\"80\"><type name=\"p:t\"><byte/></type>"
                          "<sub name=\"ps\">add r5 5\n</sub></conType>";

TEST_F(ZvcPreload, TheTablesOfThePreloadFileComeFirst)
{
    // Type p:t and sub ps are compiled into the preload file, and the document then adds q:t.
    MakePreload(Doc(kPreloaded));
    Compiled run(Doc("<conType ctype=\"5\" tcp=\"1\" port=\"80\"><type name=\"q:t\"><peek/></type></conType>"), nullptr,
                 dir_.Path());
    ASSERT_EQ(run.rc, 0) << run.all_errors;
    EXPECT_EQ(run.all_errors.find("can't open preload file"), std::string::npos);
    const std::vector<Lexop> l = Lexops(run);
    ASSERT_GE(l.size(), 6u);
    // The preloaded type's entries come first, at indices 1 and 2; the document's peek follows at
    // 4.
    EXPECT_EQ(l[1], (Lexop{0, 1}));  // the preloaded type
    EXPECT_EQ(l[2], (Lexop{55, 0}));
    EXPECT_EQ(l[3].kind, 55);        // the document's type follows
    EXPECT_EQ(l[4], (Lexop{17, 1}));
    bool found = false;
    // The preloaded sub's "add r5 5" (register 5 in the 0x5000 nibble) must be somewhere in the
    // instruction table.
    for (int i = 0; i < run.Count(zvx::pd::kSubopCount); i++)
        found = found || OpAt(run, i) == (Op{11, 0x5000, 5, 0});
    EXPECT_TRUE(found);
}

TEST_F(ZvcPreload, ADocumentWithoutAFolderLooksBesideItselfNotAtTheRoot)
{
    // Without a folder the file is looked up under the bare name, and the message must be the very
    // first error text.
    Compiled run(Doc(""));
    EXPECT_EQ(run.all_errors.rfind("can't open preload file - ignored preload.qkf\n", 0), 0u) << run.all_errors;
    // With a folder given, the path is the folder, a slash and preload.qkf.
    Compiled in_folder(Doc(""), nullptr, dir_.Path());
    EXPECT_EQ(in_folder.all_errors.rfind("can't open preload file - ignored " + dir_.Path() + "/preload.qkf\n", 0),
              0u)
        << in_folder.all_errors;
}

TEST_F(ZvcPreload, OtherVersionsAndDamagedFilesAreIgnoredOrRefused)
{
    // name labels the trace, messages must all appear, absent must not appear, and used tells
    // whether the preloaded entries reach the tables.
    struct Case {
        const char *name;
        void (*patch)(std::vector<uint8_t> &);
        std::vector<const char *> messages;
        const char *absent;
        bool used;
    } cases[] = {
        {"as written", nullptr, {}, "preload", true},
        // the build is digested: a changed one is read on, and then fails the digest
        {"other build", [](std::vector<uint8_t> &b) { zvx::st32(b.data() + 20, 4122); },
         {"revision missmatch info=12.6.0.4122:rev=5058 expecting=12.6.0.4123:rev=5058\n",
          "corrupted preload file - ignored\n"},
         nullptr, false},
        {"other minor", [](std::vector<uint8_t> &b) { zvx::st32(b.data() + 12, 5); },
         {"revision missmatch info=12.5.0.4123:rev=5058 expecting=12.6.0.4123:rev=5058\n"}, "corrupted", false},
        {"trailing magic", [](std::vector<uint8_t> &b) { b.back() ^= 1; }, {"bad trailing magic acfeedad, corrupt blob\n"},
         "corrupted", false},
        {"corrupt", [](std::vector<uint8_t> &b) { b[b.size() / 2] ^= 0x40; }, {"corrupted preload file - ignored\n"},
         nullptr, false},
        {"short", [](std::vector<uint8_t> &b) { b.resize(100); }, {"corrupted preload file - ignored\n"}, nullptr,
         false},
    };
    // For every case the preload file is rewritten, patched and then read by compiling an empty
    // document.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The patch edits the file bytes: the word at offset 20 or 12, the last byte, a middle
        // byte, or the length cut to 100.
        MakePreload(Doc(kPreloaded), c.patch);
        Compiled run(Doc(""), nullptr, dir_.Path());
        for (const char *m : c.messages)
            EXPECT_NE(run.all_errors.find(m), std::string::npos) << run.all_errors;
        if (c.absent != nullptr) {
            EXPECT_EQ(run.all_errors.find(c.absent), std::string::npos) << run.all_errors;
        }
        // No case fails the compile: a bad preload file is skipped and the empty document still
        // builds.
        ASSERT_EQ(run.rc, 0) << run.all_errors;
        // An empty document has no type entries of its own, so any entries must come from the
        // preload file.
        EXPECT_EQ(run.Count(zvx::pd::kLexopCount) > 0, c.used);
    }
}

} // namespace
