// Attribute and operand readers, and the system settings with their defaults.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>

#include "zvc_internal.h"
#include "zvc_test_util.h"

using namespace zvctest;

namespace {

// boolattr is false only for "false" in any case and exactly "0", so "00" and the empty text are
// true. intattr takes C prefixes ("0x1F" is 31, "017" is 15), stops at the first non-digit
// ("12abc" is 12), and keeps the low 32 bits ("4294967295" becomes -1).
TEST(ZvcAttr, BoolAndIntAttributes)
{
    struct {
        const char *text;
        bool b;
        int i;
    } const cases[] = {
        {"false", false, 0}, {"FaLsE", false, 0}, {"0", false, 0},     {"00", true, 0},
        {"", true, 0},       {"true", true, 0},   {"1", true, 1},      {"0x1F", true, 31},
        {"017", true, 15},   {"12abc", true, 12}, {"4294967295", true, -1}, {"-1", true, -1},
        {"99999999999", true, static_cast<int>(99999999999ull & 0xffffffffu)}, /* cut to 32 bits */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zvc::boolattr(c.text), c.b);
        EXPECT_EQ(zvc::intattr(c.text), c.i);
    }
}

// A "#" number must lie in 0..15. Names match in any case. Bare digits are taken as the tag,
// except "0", which is reported as an invalid name.
TEST(ZvcAttr, TagsByNumberAndName)
{
    struct {
        const char *text;
        int tag;
        const char *error;
    } const cases[] = {
        {"#15", 15, ""},
        {"#16", 0, "0: error: tag out of range\n"},
        {"#-1", 0, "0: error: tag out of range\n"}, /* negative numbers are out of range too */
        {"uri", 2, ""},
        {"URI", 2, ""},
        {"SetCount", 4, ""},
        {"7", 7, ""},
        {"0", 0, "0: error: invalid tag name\n"},
        {"nosuch", 0, "0: error: invalid tag name\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        zvc::parse_info state{};
        StderrCapture capture;
        EXPECT_EQ(zvc::get_tag(&state, c.text), c.tag);
        EXPECT_EQ(capture.Text(), c.error);
    }
}

// r, b and t registers come out as their digit, while c adds 8 (c3 is 11). r8 is still accepted
// with an error, r12 is refused with an error that names it, and text that is no register is
// refused silently with reg untouched.
TEST(ZvcAttr, Registers)
{
    struct {
        const char *text;
        int is;
        int reg;
        const char *error;
    } const cases[] = {
        {"r0", 1, 0, ""},   {"b7", 1, 7, ""}, {"c3", 1, 11, ""}, {"t5 ", 1, 5, ""},
        {"r8", 1, 8, "0: error: invalid register\n"},
        {"r12", 0, -1, "0: error: invalid register r12\n"},
        {"x1", 0, -1, ""},  {"r", 0, -1, ""}, {"rx", 0, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        zvc::parse_info state{};
        StderrCapture capture;
        int reg = -1;
        EXPECT_EQ(zvc::isreg(&state, c.text, &reg), c.is);
        EXPECT_EQ(reg, c.reg);
        EXPECT_EQ(capture.Text(), c.error);
    }
}

// Regression: the byte before the text was read even at the start of the buffer.
TEST(ZvcAttr, ARegisterAfterAQuoteIsNoRegisterAndTheStartHasNoByteBefore)
{
    zvc::parse_info state{};
    const char line[] = "\"r1\" r2";
    int reg = -1;
    // The fourth argument is the buffer start. A quote just before the text makes it no register,
    // and text at the very start has no byte before it to test.
    EXPECT_EQ(zvc::isreg(&state, line + 1, &reg, line), 0);
    EXPECT_EQ(zvc::isreg(&state, line + 5, &reg, line), 1);
    EXPECT_EQ(reg, 2);
    char alone[] = "r3";
    EXPECT_EQ(zvc::isreg(&state, alone, &reg, alone), 1);
    EXPECT_EQ(reg, 3);
}

// Fields may be hex or octal ("010" is 8), and a final "*" gives field 0 with mask 0xffffff00. The
// returned pointer is the text after the address, so a "/24" or a range is left to the caller and
// does not change the mask. A bad field reports two lines.
TEST(ZvcAttr, DottedAddresses)
{
    struct {
        const char *text;
        bool ok;
        uint32_t address, mask;
        const char *rest;
        const char *error;
    } const cases[] = {
        {"10.1.2.3", true, 0x0a010203, 0xffffffff, "", ""},
        {"10.1.2.*", true, 0x0a010200, 0xffffff00, "", ""},
        {"0x0a.010.0.1/24", true, 0x0a080001, 0xffffffff, "/24", ""},
        {"1.2.3.4-1.2.3.9", true, 0x01020304, 0xffffffff, "-1.2.3.9", ""},
        {"1.2.3", false, 0, 0, "", "0: error: invalid ip field seperator\n"},
        {"1.2.3.256", false, 0, 0, "", "0: error: invalid ip - field out of range 1-255\n"},
        {"1.x.3.4", false, 0, 0, "", "0: error: invalid ip field\n0: error: invalid ip field seperator\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        zvc::parse_info state{};
        StderrCapture capture;
        uint32_t a = 0, m = 0;
        const char *rest = zvc::parseIpv4(&state, c.text, &a, &m);
        EXPECT_EQ(rest != nullptr, c.ok);
        if (rest != nullptr) {
            EXPECT_EQ(a, c.address);
            EXPECT_EQ(m, c.mask);
            EXPECT_STREQ(rest, c.rest);
        }
        EXPECT_EQ(capture.Text(), c.error);
    }
}

// The bitmap has 168 characters, one per hour of the week. Hour i goes to byte i / 8 as 1 << (i %
// 8), so hour 9 is 0x02 in byte 1 and hour 167 is 0x80 in byte 20. All ones restricts nothing, and
// all zeros is an error yet returns false. A bad length or character returns true with an error.
TEST(ZvcAttr, HourOfWeekBitmaps)
{
    const std::string ones(168, '1');
    const std::string zeros(168, '0');
    std::string mixed(168, '0');
    mixed[0] = mixed[9] = mixed[167] = '1';
    struct {
        std::string text;
        bool restricts;
        const char *error;
    } const cases[] = {
        {ones, false, ""},
        {zeros, false, "0: error: schedule makes filter null\n"},
        {mixed, true, ""},
        {mixed + "1", true, "0: error: bitmap schedule too long\n"},
        {"0101", true, "0: error: bitmap attribute too short\n"},
        {"01x1", true, "0: error: invalid bit in bitmap\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        zvc::parse_info state{};
        StderrCapture capture;
        // bits is left uninitialized and is examined only for the mixed case.
        uint8_t bits[21];
        EXPECT_EQ(zvc::schedattr(&state, c.text.c_str(), bits), c.restricts);
        EXPECT_EQ(capture.Text(), c.error);
        if (c.text == mixed) {
            EXPECT_EQ(bits[0], 0x01);
            EXPECT_EQ(bits[1], 0x02);
            EXPECT_EQ(bits[20], 0x80);
        }
    }
}

// scan_ints returns how many numbers it converted, stopping at the first mismatch as sscanf does
// ("8x" against "%d-%d" gives 1). An overflowing number saturates to INT32_MAX.
TEST(ZvcAttr, ScanIntsLikeScanf)
{
    int v[4] = {};
    EXPECT_EQ(zvc::scan_ints("10:20,30:40", "%d:%d,%d:%d", v, 4), 4);
    EXPECT_EQ(v[3], 40);
    EXPECT_EQ(zvc::scan_ints(" -5-7", "%d-%d", v, 2), 2);
    EXPECT_EQ(v[0], -5);
    EXPECT_EQ(v[1], 7);
    EXPECT_EQ(zvc::scan_ints("8x", "%d-%d", v, 2), 1);
    EXPECT_EQ(zvc::scan_ints("x", "%d", v, 1), 0);
    EXPECT_EQ(zvc::scan_ints("99999999999", "%d", v, 1), 1);
    EXPECT_EQ(v[0], INT32_MAX);
}

// ---- system settings ----

TEST(ZvcSettings, TheTableHas141NamedRowsAndEveryIndexHasItsDefault)
{
    // 141 named rows, then a row with a null name at index 141 that ends the table.
    EXPECT_EQ(zvc::kSystemSettingRows, 141u);
    EXPECT_EQ(zvc::systemsettings[141].name, nullptr);
    // A document with only an interface element compiles to the default settings.
    Compiled run(Doc("<InterfaceConfig interface=\"0\"/>"));
    ASSERT_EQ(run.rc, 0);
    std::map<int, uint32_t> expected;
    for (size_t i = 0; i < zvc::kSystemSettingRows; i++)
        expected[zvc::systemsettings[i].index] = zvc::systemsettings[i].fallback;
    // Indices whose written value differs from the table's fallback.
    expected[29] = 4096;
    expected[30] = 16182;
    expected[49] = 60;
    expected[32] = 1000000;
    expected[34] = 1000000;
    expected[36] = 20000;
    // the back end's overrides: no packet rules, no application types
    for (int i : {20, 76, 77, 85, 86, 87, 88, 90, 91})
        expected[i] = 0;
    // Every index from 0 to 150 is checked, and any index without a table row must be written as
    // 0.
    for (int i = 0; i < 151; i++)
        EXPECT_EQ(run.Setting(i), expected.count(i) ? expected[i] : 0u) << "setting " << i;
    // Spot checks that hold whatever the table says.
    EXPECT_EQ(run.Setting(0), 60000u);
    EXPECT_EQ(run.Setting(68), 0xffffffffu);
    EXPECT_EQ(run.Setting(95), static_cast<uint32_t>(-999));
    EXPECT_EQ(run.Setting(147), 0x10000u);
}

// A document fragment and the setting words expected after compiling it. Words not listed are not
// checked.
struct SettingCase {
    const char *elements;
    std::map<int, uint32_t> words;
};

TEST(ZvcSettings, ReadersAndSpecialSettings)
{
    // Setting names match in any case. maxConnectionsTcp 100 also writes 80 to word 31 and 10 to
    // word 38, and 38 becomes 1 when the cleanup setting is 0. An ICMP limit of 4000000000 puts
    // 3200000000 in word 35 without 32-bit overflow. standbySecret1 splits 4294967298 into low 2
    // and high 1. A pduStatefulPeriod of 1999 is written as 1.
    const SettingCase cases[] = {
        {"<SystemSetting name=\"maxconnectionstcp\" value=\"100\"/>", {{31, 80}, {32, 100}, {38, 10}}},
        {"<SystemSetting name=\"maxConnectionsPacketizedCleanup\" value=\"0\"/>"
         "<SystemSetting name=\"maxConnectionsTcp\" value=\"100\"/>",
         {{31, 80}, {32, 100}, {38, 1}}},
        {"<SystemSetting name=\"maxConnectionsIcmp\" value=\"4000000000\"/>", {{35, 3200000000u}, {36, 4000000000u}}},
        {"<SystemSetting name=\"checkTcpPAWSZero\" value=\"-1\"/><SystemSetting name=\"checkPAWS\" value=\"TRUE\"/>"
         "<SystemSetting name=\"checkTCPZeroFlags\" value=\"2\"/>",
         {{96, 0xffffffffu}, {97, 3}, {99, 2}}},
        {"<SystemSetting name=\"standbySecret1\" value=\"4294967298\"/>", {{56, 2}, {57, 1}}},
        {"<SystemSetting name=\"standbyDestIp\" value=\"192.168.1.2\"/>", {{60, 0xc0a80102}}},
        {"<SystemSetting name=\"TIMEOUTUDP\" value=\"0x20\"/><SystemSetting name=\"nodeMax\" value=\"7\"/>",
         {{9, 32}, {41, 7}}},
        {"<SystemSetting name=\"logNodeMax\" value=\"8\"/>", {{41, 8}}},
        {"<SystemSetting name=\"pduStatefulPeriod\" value=\"1999\"/>", {{49, 1}}},
        {"<SystemSetting name=\"failureHandlingMode\" value=\"4\"/>"
         "<SystemSetting name=\"checkFailOpenSanityFailure\" value=\"3\"/>",
         {{110, 3}, {111, 3}, {112, 3}}},
        {"<SystemSetting name=\"failureHandlingMode\" value=\"1\"/>", {{110, 1}, {111, 1}, {112, 1}}},
        // a fail-open check that is not both-ways forces the failure handling to 3
        {"<SystemSetting name=\"failureHandlingMode\" value=\"1\"/>"
         "<SystemSetting name=\"checkFailOpenSystemFailure\" value=\"2\"/>",
         {{110, 3}, {111, 3}, {112, 3}, {116, 2}}},
        {"<SystemSetting name=\"securityPosture\" value=\"1\"/>",
         {{70, 3}, {71, 3}, {97, 3}, {101, 3}, {107, 3}, {108, 3}, {109, 3}, {113, 0}}},
        {"<SystemSetting name=\"securityPosture\" value=\"2\"/>", {{71, 0}, {101, 0}, {107, 0}, {108, 0}, {113, 1}}},
        {"<SystemSetting name=\"securityPosture\" value=\"100\"/>",
         {{71, 2}, {97, 2}, {98, 2}, {99, 2}, {100, 2}, {101, 2}, {102, 2}, {103, 2}, {104, 2}, {105, 2}, {106, 2},
          {114, 2}, {70, 0}}},
        {"<SystemSetting name=\"securityPosture\" value=\"101\"/><SystemSetting name=\"checkPAWS\" value=\"1\"/>",
         {{71, 0}, {97, 1}, {99, 0}, {114, 0}}},
    };
    for (const SettingCase &c : cases) {
        SCOPED_TRACE(c.elements);
        // Each case compiles on its own after the interface element.
        Compiled run(Doc(std::string("<InterfaceConfig interface=\"0\"/>") + c.elements));
        ASSERT_EQ(run.rc, 0) << run.errors;
        for (const auto &w : c.words)
            EXPECT_EQ(run.Setting(w.first), w.second) << "setting " << w.first;
    }
}

TEST(ZvcSettings, BadValuesStillWriteWhatTheReaderSays)
{
    Compiled run(Doc("<SystemSetting name=\"maxConnectionsUdp\" value=\"5\"/>\n"
                     "<SystemSetting name=\"debugMode\" value=\"maybe\"/>\n"
                     "<SystemSetting name=\"checkPAWS\" value=\"2\"/>\n"
                     "<SystemSetting name=\"checkPAWS\" value=\"7\"/>"));
    EXPECT_EQ(run.errors, "2: error: invalid throttle setting\n3: error: invalid syntax for bool true/false setting\n"
                          "5: error: invalid check setting value\n3 errors during parsing\n");
    EXPECT_EQ(run.Setting(33), 4u);
    EXPECT_EQ(run.Setting(34), 5u);
    EXPECT_EQ(run.Setting(44), 0u);
    EXPECT_EQ(run.Setting(97), 2u);
}

} // namespace

// ---- the driver's paths and the host helpers ----

namespace {

// The folder is the text before the last "/" or "\", and it is empty when the only separator is a
// leading "/". The output keeps the folder and replaces only an extension of the last component. A
// name with no extension, or one that is only a leading dot, gets ".qkf" appended.
TEST(ZvcDriver, InputFolderAndDefaultOutput)
{
    struct {
        const char *input;
        const char *folder;
        const char *output;
    } const cases[] = {
        {"a.xml", "", "a.qkf"},
        {"dir.old/rules", "dir.old", "dir.old/rules.qkf"},
        // Regression: the last dot of the whole path was taken, so a dot in a folder
        // name cut the path there ("./rules" wrote the hidden "./.qkf").
        {"./rules", ".", "./rules.qkf"},
        {"../up", "..", "../up.qkf"},
        {".rules", "", ".rules.qkf"},
        {"dir/.rules.xml", "dir", "dir/.rules.qkf"},
        {"c:\\dir.old\\rules", "c:\\dir.old", "c:\\dir.old\\rules.qkf"},
        {"rules", "", "rules.qkf"},
        {"/etc/zv/rules.xml", "/etc/zv", "/etc/zv/rules.qkf"},
        {"/rules.xml", "", "/rules.qkf"},
        {"c:\\rules\\in.xml", "c:\\rules", "c:\\rules\\in.qkf"},
        {"a\\b/c.d.e", "a\\b", "a\\b/c.d.qkf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(zvc::input_folder(c.input), c.folder);
        EXPECT_EQ(zvc::default_output(c.input), c.output);
    }
    // A 3000-character input gives the full name back, with no length limit.
    const std::string long_input = std::string(3000, 'x') + ".xml";
    EXPECT_EQ(zvc::default_output(long_input), std::string(3000, 'x') + ".qkf"); // no length limit
}

TEST(ZvcHost, CaseTables)
{
    // After filling, only A-Z and a-z differ from the identity.
    zvc_fill_case_tables();
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(trlower[c], (c >= 'A' && c <= 'Z') ? c + 32 : c) << c;
        EXPECT_EQ(trupper[c], (c >= 'a' && c <= 'z') ? c - 32 : c) << c;
    }
}

// QK_Fingerprint_Debug writes a formatted line to stderr. qk_warn writes to stdout without a
// newline and writes nothing for a null format. produce_output writes only when the flag it points
// to is non-zero. qk_panic prints its message on stderr and exits with 1.
TEST(ZvcHost, HelpersOfTheSharedFilterCode)
{
    StderrCapture capture;
    QK_Fingerprint_Debug("fp %d", 7);
    EXPECT_EQ(capture.Text(), "fp 7\n");
    testing::internal::CaptureStdout();
    qk_warn("w %s", "x");
    qk_warn(nullptr);
    const int on = 1;
    const int off = 0;
    produce_output(nullptr, "abc", 3, &on);
    produce_output(nullptr, "zzz", 3, &off);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "w xabc");
    EXPECT_EXIT(qk_panic(), testing::ExitedWithCode(1), "^internal error\\.\\.\\.exiting$");
}

} // namespace
