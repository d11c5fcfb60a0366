/* The configuration record: server text splitting, conversion from the global
 * configuration, comparison and copy, the dump, the settings-file parser. */
#include <gtest/gtest.h>

#include <string>

#include "varnis_config.h"
#include "varnis_engine.h"
#include "varnis_test_support.h"

namespace {

// Sets a deployment server and token before each test and empties them afterwards, so every record
// a test default-constructs starts from these values.
class ConfigTest : public VarnisFixture {
protected:
    void SetUp() override
    {
        VarnisFixture::SetUp();
        // This runs after the base SetUp, so each VarnisConfig built in the test takes this server
        // and token as its defaults.
        VarnisConfig::SetDeployment("rs.example.test", "abcdef.gh.1234");
    }
    void TearDown() override
    {
        // The deployment values are emptied before the base teardown, so later tests see none.
        VarnisConfig::SetDeployment("", "");
        VarnisFixture::TearDown();
    }
};

TEST_F(ConfigTest, SplitsServerText)
{
    // Each row gives the server text and the host, port and protocol it should produce. In the
    // table, protocol 4 always goes with port 443 and 1 with every other port. The split is made
    // at the last colon unless a bracket closes first, so unbracketed "fd00::1" gives host "fd00:"
    // and port 1. A non-numeric or empty port gives 0, 70000 and -443 are kept as they are, and an
    // overflowing port is held at 2147483647.
    struct Case {
        const char *server;
        const char *host;
        int port;
        uint32_t protocol;
    } cases[] = {
        {"rs1:8080", "rs1", 8080, 1},
        {"rs1:443", "rs1", 443, 4},
        {"rs1", "rs1", 443, 4},
        {"[fd00::1]:443", "[fd00::1]", 443, 4},
        {"[fd00::1]:8443", "[fd00::1]", 8443, 1},
        {"fd00::1", "fd00:", 1, 1},
        {"rs1:abc", "rs1", 0, 1},
        {"rs1:", "rs1", 0, 1},
        {"rs1:70000", "rs1", 70000, 1},
        {"rs1:-443", "rs1", -443, 1},
        {"rs1:99999999999999999999", "rs1", 2147483647, 1},
        {"", "", 443, 4},
    };
    for (const Case &c : cases) {
        VarnisConfig config;
        config.serverHost = c.server;
        // The protocol and the preset host and port are junk values, so every row proves the call
        // overwrites all three outputs.
        config.ratingProtocol = 99;
        std::string host = "x";
        int port = -5;
        config.ConvertServerHostString(host, port);
        EXPECT_EQ(host, c.host) << c.server;
        EXPECT_EQ(port, c.port) << c.server;
        EXPECT_EQ(config.ratingProtocol, c.protocol) << c.server;
    }
    // The split logs what it produced. The 8080 row checks the exact wording of that line.
    EXPECT_TRUE(log.Contains("serverHostRef:rs1, portRef:8080, ratingProtocol:1"));
}

TEST_F(ConfigTest, DefaultsComeFromTheDeployment)
{
    VarnisConfig c;
    EXPECT_EQ(c.serverHost, "rs.example.test");
    EXPECT_EQ(c.serverDisplay, "rs.example.test");
    EXPECT_EQ(c.authToken, "abcdef.gh.1234");
    EXPECT_EQ(c.rsTimeout, 3);
    EXPECT_EQ(c.rsConnTimeout, 3);
    // 0x100000 is 1048576 bytes, the figure the dump shows.
    EXPECT_EQ(c.cacheSize, 0x100000u);
    EXPECT_EQ(c.ratingType, 0xAu);
    EXPECT_EQ(c.ratingProtocol, 4u);
    EXPECT_FALSE(c.useProxy);
    EXPECT_FALSE(c.changed);

    /* SetDefaultConfig keeps changed, the tenant and the company. */
    c.tenantGuid = "t";
    c.companyId = "c";
    c.changed = true;
    c.hostGuid = "h";
    c.useProxy = true;
    // hostGuid and useProxy show that every field except the three kept ones goes back to its
    // default, and the call reports true.
    EXPECT_TRUE(c.SetDefaultConfig());
    EXPECT_EQ(c.tenantGuid, "t");
    EXPECT_EQ(c.companyId, "c");
    EXPECT_TRUE(c.changed);
    EXPECT_EQ(c.hostGuid, "");
    EXPECT_FALSE(c.useProxy);
}

TEST_F(ConfigTest, ConvertsTheGlobalConfiguration)
{
    struct Case {
        uint32_t agentType;
        int32_t clientType;
    } types[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {77, 0}};
    for (const Case &t : types) {
        GlobalFields s;
        s.server = "rs2:8080";
        s.hostGuid = "HG";
        s.tenant = "TG";
        s.company = "CID";
        s.proxyEnable = 1;
        s.proxyType = t.agentType;
        s.proxyPort = 3128;
        s.proxyAuth = 1;
        s.proxyAddr = "px";
        s.proxyUser = "u";
        s.proxyPass = "secret-pw";
        GlobalConfigPtr g = MakeGlobal(s);
        VarnisConfig c(g.get());
        EXPECT_EQ(c.proxyType, t.clientType) << t.agentType;
        EXPECT_TRUE(c.useProxy);
        EXPECT_EQ(c.serverHost, "rs2:8080");
        EXPECT_EQ(c.hostGuid, "HG");
        EXPECT_EQ(c.tenantGuid, "TG");
        EXPECT_EQ(c.companyId, "CID");
        EXPECT_EQ(c.proxyServer, "px");
        EXPECT_EQ(c.proxyPort, 3128);
        EXPECT_EQ(c.proxyUser, "u");
        EXPECT_EQ(c.proxyPassword, "secret-pw");
        // With the proxy on, the display text is the server text, then " via proxy ", the proxy
        // address, " port " and the proxy port.
        EXPECT_EQ(c.serverDisplay, "rs2:8080 via proxy px port 3128");
        EXPECT_EQ(c.authToken, "abcdef.gh.1234"); /* not carried by the global configuration */
    }
}

TEST_F(ConfigTest, ProxyWithoutAddressOrAuth)
{
    GlobalFields s;
    s.proxyEnable = 1;
    s.proxyPort = 8080; /* ignored without an address */
    s.proxyUser = "u";  /* ignored without auth */
    s.proxyPass = "p";
    GlobalConfigPtr g = MakeGlobal(s);
    VarnisConfig c(g.get());
    // An enabled proxy stays enabled even with no address. The port and credentials stay empty,
    // and the display text shows an empty address, so it has two spaces before "port 0".
    EXPECT_TRUE(c.useProxy);
    EXPECT_EQ(c.proxyServer, "");
    EXPECT_EQ(c.proxyPort, 0);
    EXPECT_EQ(c.proxyUser, "");
    EXPECT_EQ(c.proxyPassword, "");
    EXPECT_EQ(c.serverDisplay, "rs.example.test via proxy  port 0");
}

// Equality compares exactly the eleven fields listed first. Assignment makes the target equal to
// the source while leaving the target's rsTimeout untouched.
TEST_F(ConfigTest, ComparesAndCopiesTheElevenFields)
{
    VarnisConfig base;
    base.hostGuid = "h";
    /* Each compared field alone makes the records differ; the others never do. */
    std::vector<void (*)(VarnisConfig &)> compared = {
        [](VarnisConfig &c) { c.useProxy = true; },
        [](VarnisConfig &c) { c.proxyType = 2; },
        [](VarnisConfig &c) { c.proxyPort = 1; },
        [](VarnisConfig &c) { c.serverHost = "other"; },
        [](VarnisConfig &c) { c.proxyServer = "p"; },
        [](VarnisConfig &c) { c.proxyUser = "u"; },
        [](VarnisConfig &c) { c.proxyPassword = "pw"; },
        [](VarnisConfig &c) { c.serverDisplay = "d"; },
        [](VarnisConfig &c) { c.hostGuid = "h2"; },
        [](VarnisConfig &c) { c.tenantGuid = "t"; },
        [](VarnisConfig &c) { c.companyId = "c"; },
    };
    for (size_t i = 0; i < compared.size(); ++i) {
        // Each lambda changes a fresh copy of base, so exactly one compared field differs in each
        // round.
        VarnisConfig other(base);
        compared[i](other);
        EXPECT_FALSE(other == base) << i;
        VarnisConfig target(base);
        target.rsTimeout = 9; /* not copied */
        // The assignment must carry over the one changed field, yet rsTimeout keeps the 9 set just
        // before.
        target = other;
        EXPECT_TRUE(target == other) << i;
        EXPECT_EQ(target.rsTimeout, 9) << i;
    }
    std::vector<void (*)(VarnisConfig &)> ignored = {
        [](VarnisConfig &c) { c.rsTimeout = 7; },
        [](VarnisConfig &c) { c.rsConnTimeout = 7; },
        [](VarnisConfig &c) { c.authToken = "x"; },
        [](VarnisConfig &c) { c.cacheSize = 7; },
        [](VarnisConfig &c) { c.ratingType = 7; },
        [](VarnisConfig &c) { c.ratingProtocol = 1; },
    };
    for (size_t i = 0; i < ignored.size(); ++i) {
        VarnisConfig other(base);
        ignored[i](other);
        // Changing any one of these fields leaves the records equal.
        EXPECT_TRUE(other == base) << i;
    }
}

TEST_F(ConfigTest, UpdateConfigSetsChanged)
{
    GlobalFields s;
    s.server = "rs3";
    s.hostGuid = "HG";
    GlobalConfigPtr g = MakeGlobal(s);
    VarnisConfig c;
    // The return value means the update succeeded, not that something differed. The first update
    // from this global configuration sets changed, and the identical second one clears it.
    EXPECT_TRUE(c.UpdateConfig(g.get()));
    EXPECT_TRUE(c.changed);
    EXPECT_EQ(c.serverHost, "rs3");
    EXPECT_TRUE(c.UpdateConfig(g.get()));
    EXPECT_FALSE(c.changed);
}

TEST_F(ConfigTest, DumpWritesTenLinesWithoutSecrets)
{
    GlobalFields s;
    s.hostGuid = "HG";
    s.proxyEnable = 1;
    s.proxyAuth = 1;
    s.proxyAddr = "px";
    s.proxyPort = 8;
    s.proxyUser = "usr";
    s.proxyPass = "proxy-password-xyz";
    GlobalConfigPtr g = MakeGlobal(s);
    VarnisConfig c(g.get());
    // The log is cleared so that only the dump's own lines are counted.
    log.Clear();
    c.DumpConfig();
    const char *expected[] = {
        "[VARNIS] Dump config start [",
        "[VARNIS] HostGUID: HG [",
        "[VARNIS] CV_VR_OPTION_CACHE_SIZE: 1048576 bytes [",
        "[VARNIS] CV_VR_OPTION_RATING_TYPE: 0x0000000A [",
        "[VARNIS] CV_VR_OPTION_RATING_PROTOCOL: 0x00000004 [",
        "[VARNIS] CV_VR_OPTION_RS_INFO: Server=rs.example.test [",
        "[VARNIS] CV_VR_OPTION_RS_TIMEOUT: 3 seconds [",
        "[VARNIS] CV_VR_OPTION_RS_CONN_TIMEOUT: 3 seconds [",
        "[VARNIS] CV_VR_OPTION_PROXY_INFO: useProxy=1, Server=px, Port=8, type=1, name=usr [",
        "[VARNIS] Dump config end [",
    };
    std::vector<std::string> lines = log.Lines();
    // There are ten lines: the start line, eight value lines and the end line.
    ASSERT_EQ(lines.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
        // Every dump line is written at level 7.
        EXPECT_NE(lines[i].find("[zv_am/7] | "), std::string::npos) << lines[i];
    }
    // Only the proxy user name appears. Neither the proxy password nor the deployment token may
    // reach the log.
    EXPECT_FALSE(log.Contains("proxy-password-xyz"));
    EXPECT_FALSE(log.Contains("abcdef.gh.1234"));
}

// The rows show how lines are read. Surrounding spaces and CR are trimmed, comments and unknown
// keys are skipped, and a repeated key keeps its last value. Spaces before a key are allowed,
// while "servers" and "tokens" don't match. found is true once either key is seen, and a key that
// never appears leaves its output empty.
TEST(SettingsFile, ParsesServerAndToken)
{
    struct Case {
        const char *text;
        bool found;
        const char *server;
        const char *token;
    } cases[] = {
        {"server=rs.test\ntoken=abcdef.gh.1234\n", true, "rs.test", "abcdef.gh.1234"},
        {"token=t1\r\nserver= rs:8080 \r\n", true, "rs:8080", "t1"},
        {"# comment\nother=1\n\n", false, "", ""},
        {"server=a\nserver=b", true, "b", ""},
        {"", false, "", ""},
        {"  token=x", true, "", "x"},
        {"servers=x\ntokens=y", false, "", ""},
    };
    for (const Case &c : cases) {
        std::string server, token;
        EXPECT_EQ(ParseReputationSettings(c.text, strlen(c.text), &server, &token), c.found) << c.text;
        EXPECT_EQ(server, c.server) << c.text;
        EXPECT_EQ(token, c.token) << c.text;
    }
    std::string server, token;
    // A null text is refused even when it has a nonzero size.
    EXPECT_FALSE(ParseReputationSettings(nullptr, 3, &server, &token));
    const char embedded[] = "server=a\0b\ntoken=c";
    // The parser goes by the given size rather than stopping at a NUL byte, so the token on the
    // line after the embedded NUL is still found.
    EXPECT_TRUE(ParseReputationSettings(embedded, sizeof(embedded) - 1, &server, &token));
    EXPECT_EQ(token, "c");
}

}  // namespace

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_settings.h"

TEST(SettingsFile, FuzzCorpusReplays)
{
    int files = 0;
    // Each corpus file is passed in whole to the same fuzz body; a broken property aborts the
    // whole test process.
    for (const auto &entry : std::filesystem::directory_iterator(VARNIS_SETTINGS_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(FuzzSettings(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0);
        ++files;
    }
    // At least five files must have been replayed, so an empty corpus directory does not pass
    // silently.
    EXPECT_GE(files, 5);
}
