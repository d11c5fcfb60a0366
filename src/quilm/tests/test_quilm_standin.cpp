/* The stand-in handler library's own promises (and the client's error texts over them) that the client's tests rely on: the
 * script file named by the environment, per-URL status answers, the two-call protocol
 * of QuilmErrorStr and the record of calls. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "kesp_quilm/kesp_quilm.h"
#include "kesp_test_support.h"
#include "quilmhdler/quilm_handler.h"

namespace {

struct ScriptEnv {
    explicit ScriptEnv(const std::string &path) { setenv(QUILM_STANDIN_SCRIPT_ENV, path.c_str(), 1); }
    ~ScriptEnv()
    {
        unsetenv(QUILM_STANDIN_SCRIPT_ENV);
        quilm_standin_reset();
    }
};

TEST(QuilmStandin, ScriptFileFromTheEnvironment)
{
    ScratchDir dir;
    dir.Write("script", "# answers\nversion 3.2.1.9\nbloom 77\nQuilmSetScanMode=5\n"
                        "status https://a/ 7 42\n");
    ScriptEnv env(dir.Path() + "/script");
    quilm_standin_reset();
    quilm_standin_set_recording(1);
    uint32_t v[4] = {0, 0, 0, 0};
    ASSERT_EQ(QuilmHandlerGetVersionInfo(v), 0);
    EXPECT_EQ(v[0], 3u);
    EXPECT_EQ(v[3], 9u);
    uint32_t bloom = 0;
    EXPECT_EQ(QuilmGetBloomFilterPatternVersion(&bloom), 0);
    EXPECT_EQ(bloom, 77u);
    EXPECT_EQ(QuilmSetScanMode(QUILM_LOCAL_SCAN), 5);
    EXPECT_EQ(quilm_standin_scan_mode(), QUILM_CLOUD_SCAN);

    QUILM_SERVER_CONFIG_EX server{};
    QUILM_SSL_OPTION ssl{};
    uint32_t timeout = 3000, detail = 0;
    double total = 1;
    const char *urls[] = {"https://a/", "https://b/"};
    for (int i = 0; i < 2; ++i) {
        for (size_t k = 0; urls[i][k] != '\0'; ++k)
            server.base.wszServerPath[k] = static_cast<unsigned char>(urls[i][k]);
        int rc = QuilmChkServerStatusEx(&server, &ssl, &timeout, &detail, &total);
        EXPECT_EQ(rc, i == 0 ? 7 : 0);
        EXPECT_EQ(detail, i == 0 ? 42u : 0u);
    }
    EXPECT_EQ(quilm_standin_call_count("QuilmChkServerStatusEx"), 2u);
    EXPECT_EQ(quilm_standin_call_result(quilm_standin_call_count(nullptr) - 2), 7);
}

TEST(QuilmStandin, BadScriptLinesAreNamed)
{
    quilm_standin_reset();
    EXPECT_EQ(quilm_standin_script("QuilmCachePurge=3\nstatus onlyurl\n"), 2);
    EXPECT_EQ(QuilmCachePurge(), 3); /* lines before the bad one apply */
    EXPECT_EQ(quilm_standin_script("version 1.2.3"), 1);
    EXPECT_EQ(quilm_standin_script("QuilmCachePurge=0"), 0);
    EXPECT_EQ(QuilmCachePurge(), 0);
}

TEST(QuilmStandin, ErrorTextsTakeTwoCalls)
{
    quilm_standin_reset();
    uint64_t elen = 0, dlen = 0;
    ASSERT_EQ(QuilmErrorStr(5, 6, nullptr, &elen, nullptr, &dlen), QUILM_ERR_BUFFER_TOO_SMALL);
    std::string e(elen, 'x'), d(dlen, 'x');
    ASSERT_EQ(QuilmErrorStr(5, 6, &e[0], &elen, &d[0], &dlen), 0);
    EXPECT_STREQ(e.c_str(), "stand-in error 5");
    EXPECT_STREQ(d.c_str(), "stand-in detail 6");
    quilm_standin_script("errorstr fail");
    EXPECT_EQ(QuilmErrorStr(5, 6, nullptr, &elen, nullptr, &dlen), QUILM_ERR_BUFFER_TOO_SMALL);
    EXPECT_NE(QuilmErrorStr(5, 6, &e[0], &elen, &d[0], &dlen), 0);
}

/* The record of calls and the copies of the server records and SSL options given are
 * kept only while a test asked for them: the installed daemon never asks, and its check
 * thread makes a status check per server again and again. A reset forgets the record and
 * the request; 0 ends the recording and keeps what was recorded. */
TEST(QuilmStandin, RecordIsKeptOnlyWhileAsked)
{
    QUILM_SERVER_CONFIG_EX server{};
    QUILM_SSL_OPTION ssl{};
    auto calls = [&] {
        uint32_t timeout = 3000, detail = 0;
        double total = 0;
        QuilmCachePurge();
        QuilmSetServerConfigEx(&server);
        QuilmSetSSLOptionsEx(&ssl);
        QuilmChkServerStatusEx(&server, &ssl, &timeout, &detail, &total);
    };
    auto expect_kept = [](size_t calls, size_t copies) {
        EXPECT_EQ(quilm_standin_call_count(nullptr), calls);
        EXPECT_EQ(quilm_standin_server_config_count(), copies);
        EXPECT_EQ(quilm_standin_ssl_options_count(), copies);
    };
    quilm_standin_reset();
    calls();
    expect_kept(0, 0);
    EXPECT_EQ(quilm_standin_call_name(0), nullptr);

    quilm_standin_set_recording(1);
    server.base.dwProxyPort = 8080;
    calls();
    expect_kept(4, 2);
    const char *names[] = {"QuilmCachePurge", "QuilmSetServerConfigEx", "QuilmSetSSLOptionsEx",
                           "QuilmChkServerStatusEx"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_STREQ(quilm_standin_call_name(i), names[i]);
    EXPECT_EQ(quilm_standin_call_name(4), nullptr);
    QUILM_SERVER_CONFIG_EX copy{};
    ASSERT_EQ(quilm_standin_server_config_at(1, &copy), 0);
    EXPECT_EQ(copy.base.dwProxyPort, 8080u);

    quilm_standin_set_recording(0);
    calls();
    expect_kept(4, 2);

    quilm_standin_set_recording(1);
    quilm_standin_reset(); /* forgets the request too */
    calls();
    expect_kept(0, 0);
}

} // namespace

namespace {

TEST(QuilmErrorInfo, TextsOfAStatusResult)
{
    LogMask mask(0xff);
    LogCapture log;
    quilm_standin_reset();
    quilm_error_info *info = quilm_error_info_new(0x20000003, 42);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->error_code, 0x20000003);
    EXPECT_EQ(info->detail_code, 42);
    EXPECT_STREQ(info->error_text, "stand-in error 536870915");
    EXPECT_STREQ(info->detail_text, "stand-in detail 42");
    EXPECT_EQ(info->error_len, strlen(info->error_text) + 1);
    EXPECT_TRUE(log.Contains("QuilmErrorStr() 536870915:25:'stand-in error 536870915' 42:19:"));
    quilm_error_info_delete(info);
    quilm_error_info_delete(nullptr);

    /* The second call fails: logged, none. */
    quilm_standin_script("errorstr fail");
    EXPECT_EQ(quilm_error_info_new(1, 2), nullptr);
    EXPECT_TRUE(log.Contains("QuilmErrorStr() failed:-2"));
    /* The first call answers anything but "buffers wanted": none, without a line. */
    quilm_standin_reset();
    log.Clear();
    quilm_standin_set_result("QuilmErrorStr", 9);
    EXPECT_EQ(quilm_error_info_new(1, 2), nullptr);
    EXPECT_FALSE(log.Contains("QuilmErrorStr() failed"));
}

} // namespace
