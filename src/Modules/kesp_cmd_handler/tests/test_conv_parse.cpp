/* Parsers of agent values: the action table, the server list and its counting rule,
 * the feature bits, the checksum and SHA-1 texts, the 64-byte file entry, and the
 * replay of the parser fuzz corpus. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmdh_parse.h"
#include "cmdh_conv_test_util.h"
#include "fuzz_parse.h"
#include "kesp_test_support.h"

namespace {

// Table-driven gtest cases fix how the command handler's parsers turn agent values into daemon
// values. Each case array pairs an input with the result the parser must give, and the loop
// streams the input into the failure message so that a broken row names itself. Each server-list
// row builds its own global configuration, parses into it and frees it, so no state passes between
// rows. The checksum, SHA-1 and entry tests take their expected bytes from the shared helpers
// Sha1Digits, Sha1Bytes and EntryBytes. The last test replays every file of the fuzz corpus
// through the fuzz entry point.
TEST(CmdhAction, AgentValuesToDaemonCodes)
{
    // Covers agent values 1 to 5, the values just outside that range and both int32 extremes;
    // every outside value must give 255.
    const struct {
        int32_t agent;
        uint32_t daemon;
    } cases[] = {{1, 25}, {2, 4}, {3, 2}, {4, 3}, {5, 0}, {0, 255}, {6, 255}, {-1, 255}, {INT32_MIN, 255},
                 {INT32_MAX, 255}};
    for (const auto &c : cases)
        EXPECT_EQ(cmdh_map_agent_action(c.agent), c.daemon) << c.agent;
}

// Ten texts fix the counting rule: the empty piece after a final comma is not counted, but every
// other comma adds an item. So leading and doubled commas give empty items, "," gives one empty
// item, ",," gives two, and blanks around names are kept as they are.
TEST(CmdhServers, CountingRuleAndItems)
{
    const struct {
        const char *text;
        std::vector<std::string> items;
    } cases[] = {
        {"", {}},
        {"a.example", {"a.example"}},
        {"a,b", {"a", "b"}},
        {"a,b,", {"a", "b"}},
        {"a,", {"a"}},
        {",a", {"", "a"}},
        {"a,,b", {"a", "", "b"}},
        {",", {""}},
        {",,", {"", ""}},
        {" a , b", {" a ", " b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The configuration starts with 0 slots, yet after parsing the array must be non-null with
        // a null slot after the last item, even for the empty text.
        kesp_global_config *g = kesp_event_new_global_config(0);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(parse_quilm_servers(g, c.text), 0);
        ASSERT_EQ(g->n_quilm_server, static_cast<int>(c.items.size()));
        ASSERT_NE(g->quilm_servers, nullptr);
        for (size_t i = 0; i < c.items.size(); i++)
            EXPECT_STREQ(g->quilm_servers[i], c.items[i].c_str()) << i;
        EXPECT_EQ(g->quilm_servers[c.items.size()], nullptr) << "closing null";
        kesp_event_free_global_config(g);
    }
}

// A null text keeps the count of 2 given at creation, and slot 0, which held a strdup copy, reads
// null afterwards; slot 2, one past the count, is also null. A null configuration returns -1.
TEST(CmdhServers, NullTextKeepsCountAndSlotsAreReplaced)
{
    kesp_global_config *g = kesp_event_new_global_config(2);
    ASSERT_NE(g, nullptr);
    g->quilm_servers[0] = strdup("old");
    ASSERT_EQ(parse_quilm_servers(g, nullptr), 0);
    EXPECT_EQ(g->n_quilm_server, 2);
    EXPECT_EQ(g->quilm_servers[0], nullptr);
    EXPECT_EQ(g->quilm_servers[2], nullptr);
    EXPECT_EQ(parse_quilm_servers(nullptr, "a"), -1);
    kesp_event_free_global_config(g);
}

// Eleven upper-case names map to bits 63 down to 53 in table order. Lower case, a trailing blank,
// the empty name, an unknown name and null all give 0.
TEST(CmdhFeatures, NamesAndBits)
{
    const struct {
        const char *name;
        int bit; /* -1: none */
    } cases[] = {{"AC", 63}, {"AM", 62},    {"DPI", 61}, {"FW", 60},  {"ICAP", 59}, {"IM", 58},
                 {"LI", 57}, {"RELAY", 56}, {"SAP", 55}, {"QXR", 54}, {"SENSOR", 53},
                 {"am", -1}, {"AM ", -1},   {"", -1},    {"XYZ", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(cmdh_feature_bit(c.name), c.bit < 0 ? 0 : 1ull << c.bit) << c.name;
    EXPECT_EQ(cmdh_feature_bit(nullptr), 0u);
}

// Hex digits are read without regard to case, after optional leading blanks and an optional 0x, up
// to the first non-hex character. Beyond eight digits the low 32 bits are kept, until the value
// passes 64 bits and gives 0xffffffff.
TEST(CmdhQuorel, ChecksumTexts)
{
    const struct {
        const char *text;
        uint32_t crc;
    } cases[] = {
        {"abcd", 0xabcd},
        {"AbCd", 0xabcd},
        {"0xabcd", 0xabcd},
        {"0XABCD", 0xabcd},
        {"  abcd", 0xabcd},
        {"abcdg12", 0xabcd},
        {"123456789", 0x23456789},               /* nine digits: low 32 bits */
        {"fedcba9876543210", 0x76543210},        /* sixteen */
        {"1fedcba9876543210", 0xffffffff},       /* seventeen: beyond 64 bits saturates */
        {"g123", 0},
        {"", 0},
        {"-1", 0xffffffff},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quorel_parse_crc(c.text), c.crc) << c.text;
    EXPECT_EQ(quorel_parse_crc(nullptr), 0u);
    /* Only 63 characters are read: 60 zeros then "1234" read as "123". */
    std::string long_text = std::string(60, '0') + "1234";
    EXPECT_EQ(quorel_parse_crc(long_text.c_str()), 0x123u);
}

// quorel_parse_sha1 fills all 20 bytes from the first 40 characters, two per byte and high nibble
// first. Case does not matter, and a character that is not a hex digit counts as 0 while its
// neighbours still decode.
TEST(CmdhQuorel, Sha1Texts)
{
    uint8_t sha1[20];
    std::string digits = Sha1Digits(0x10);
    quorel_parse_sha1(digits.c_str(), sha1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sha1), 20), Sha1Bytes(0x10));

    std::string upper = digits;
    for (char &ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    quorel_parse_sha1(upper.c_str(), sha1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sha1), 20), Sha1Bytes(0x10));

    /* A first character that is no digit: high nibble 0 of byte 0, the rest decodes. */
    std::string bad = "z" + digits.substr(1);
    quorel_parse_sha1(bad.c_str(), sha1);
    EXPECT_EQ(sha1[0], 0x00);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sha1) + 1, 19), Sha1Bytes(0x10).substr(1));

    /* Short: missing digits count 0; "0x" is two characters like any other. */
    quorel_parse_sha1("abc", sha1);
    EXPECT_EQ(sha1[0], 0xab);
    EXPECT_EQ(sha1[1], 0xc0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sha1) + 2, 18), std::string(18, '\0'));
    quorel_parse_sha1("0xff", sha1);
    EXPECT_EQ(sha1[0], 0x00);
    EXPECT_EQ(sha1[1], 0xff);
    /* Long: only 40 digits count. */
    std::string longer = digits + "ffff";
    quorel_parse_sha1(longer.c_str(), sha1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sha1), 20), Sha1Bytes(0x10));
    quorel_parse_sha1(nullptr, sha1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sha1), 20), std::string(20, '\0'));
}

// The rule name is cut to 16 characters, so "Rule_Name_Twenty_Chr" keeps "Rule_Name_Twenty". Agent
// action 2 is stored as daemon code 4, as in cmdh_map_agent_action, and the 64 encoded bytes must
// match EntryBytes exactly.
TEST(CmdhQuorel, EntryBytes)
{
    quorel_config entry;
    quorel_make_entry(&entry, "Rule_Name_Twenty_Chr", "0xA1B2C3D4", Sha1Digits(0x30).c_str(), 2, -7,
                      0x0102030405060708LL);
    EXPECT_STREQ(entry.RuleName, "Rule_Name_Twenty");
    uint8_t bytes[QUOREL_ENTRY_SIZE];
    quorel_entry_encode(&entry, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), 64),
              EntryBytes(0xA1B2C3D4, -7, 4, 0x0102030405060708LL, Sha1Bytes(0x30), "Rule_Name_Twenty"));

    /* Action values 0 and 6 have no code. */
    quorel_make_entry(&entry, nullptr, nullptr, nullptr, 0, 0, 0);
    EXPECT_EQ(entry.DetectedAction, 255u);
    quorel_make_entry(&entry, "", "", "", 6, 0, 0);
    EXPECT_EQ(entry.DetectedAction, 255u);
}

TEST(CmdhParseFuzz, CorpusReplays)
{
    int count = 0;
    // Files are read in directory order, and each must make FuzzCmdhParse return 0. The count
    // check makes an emptied corpus fail rather than pass with nothing replayed.
    for (const auto &file : std::filesystem::directory_iterator(CMDH_PARSE_CORPUS_DIR)) {
        std::string data = ReadFile(file.path().string());
        EXPECT_EQ(FuzzCmdhParse(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0)
            << file.path();
        count++;
    }
    EXPECT_GE(count, 4);
}

}  // namespace
