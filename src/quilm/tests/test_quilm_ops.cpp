/* Operations, init and its unwinding, start and stop, the query slots and the
 * diagnostics of the cloud-scan client, against the stand-in handler library. */
#include <limits.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kespcommon/kesp_log.h"
#include "quilm_test_util.h"

namespace {

class QuilmOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        QuilmHcEngine();
        ResetRecordingStandIn();
    }
    LogMask mask{0xff};
    LogCapture log;
};

std::vector<std::string> CallNames()
{
    std::vector<std::string> names;
    for (size_t i = 0; i < quilm_standin_call_count(nullptr); ++i)
        names.emplace_back(quilm_standin_call_name(i));
    return names;
}

/* Word of a record at a byte offset. */
template <typename T> T At(const void *record, size_t offset)
{
    T value;
    // memcpy reads a word at any byte offset, aligned or not, without casting into the record's
    // type.
    memcpy(&value, static_cast<const char *>(record) + offset, sizeof(value));
    return value;
}

// Checks that the table returned is the module's own and that each of its seven slots points to
// the matching entry point.
TEST_F(QuilmOps, OperationsTableHasTheSevenSlotsInOrder)
{
    quilm_module_ope_t *ops = get_quilm_operations();
    ASSERT_EQ(ops, &quilm_module_ope);
    EXPECT_TRUE(log.Contains("[Quilm] Quilm is supported"));
    EXPECT_EQ(ops->init, &kesp_quilm_init);
    EXPECT_EQ(ops->fini, &kesp_quilm_fini);
    EXPECT_EQ(ops->start, &kesp_quilm_start);
    EXPECT_EQ(ops->stop, &kesp_quilm_stop);
    EXPECT_EQ(ops->get_handle, &kesp_quilm_get_handle);
    EXPECT_EQ(ops->set_config, &kesp_quilm_set_config);
    EXPECT_EQ(ops->freeback_query_fail, &kesp_quilm_freeback_query_fail);
}

TEST_F(QuilmOps, InitHandsTheGlobalRecordOverByteForByte)
{
    QuilmCtx ctx;
    ASSERT_NE(ctx.get(), nullptr);
    // Init's calls in their exact order: reading the version and the default global config comes
    // before initialising, and the two callbacks are registered last.
    EXPECT_EQ(CallNames(), (std::vector<std::string>{
                               "QuilmHandlerGetVersionInfo", "QuilmLoadDefaultGlobalConfigEx",
                               "QuilmHandlerInitializeEx", "QuilmSetUserAgent", "QuilmSetScanMode",
                               "RegisterQuilmHandlerEventCallback",
                               "RegisterQuilmHandlerUpdateProgressCallback"}));
    QUILM_GLOBAL_CONFIG_EX given;
    ASSERT_EQ(quilm_standin_last_global_config(&given), 0);
    EXPECT_EQ(memcmp(&given, &ctx->global_config, sizeof(given)), 0);

    char *cwd = getcwd(nullptr, 0);
    const void *r = &given;
    EXPECT_EQ(At<uint64_t>(r, 0), QUILM_STANDIN_STRUCT_SIZE);
    EXPECT_EQ(At<uint64_t>(r, 8), QUILM_STANDIN_STRUCT_VER);
    EXPECT_EQ(At<uint64_t>(r, 16), 10000u);
    // The three path fields lie 4096 bytes apart (24, 4120, 8216): 1024 wide characters of 4
    // bytes, matching PATH_MAX and wchar_t as SizesOfTheSystem prints them.
    EXPECT_EQ(FromWide(reinterpret_cast<const QUILM_WCHAR *>(static_cast<const char *>(r) + 24)), cwd);
    EXPECT_EQ(FromWide(reinterpret_cast<const QUILM_WCHAR *>(static_cast<const char *>(r) + 4120)),
              "./telvex/tmp");
    EXPECT_EQ(FromWide(reinterpret_cast<const QUILM_WCHAR *>(static_cast<const char *>(r) + 8216)), cwd);
    // 12316 equals sizeof(QUILM_GLOBAL_CONFIG) as SizesOfTheSystem prints it, so this word is the
    // first one after the base record.
    EXPECT_EQ(At<uint32_t>(r, 12316), 5u);
    EXPECT_EQ(At<uint32_t>(r, 12320), 0u);
    EXPECT_EQ(At<uint32_t>(r, 12336), 1u);
    EXPECT_EQ(At<uint8_t>(r, 12340), 1u);
    // Without a log path the field must hold an empty wide string.
    EXPECT_EQ(FromWide(reinterpret_cast<const QUILM_WCHAR *>(static_cast<const char *>(r) + 12352)),
              kesp_log_path != nullptr ? kesp_log_path : "");
    EXPECT_EQ(At<uint8_t>(r, 16547), 0u);
    free(cwd);

    EXPECT_EQ(std::string(quilm_standin_user_agent()), KESP_QUILM_DEFAULT_USER_AGENT);
    EXPECT_EQ(quilm_standin_scan_mode(), QUILM_CLOUD_SCAN);
    EXPECT_TRUE(log.Contains("[Quilm] QuilmGetGlobalConfigEx() dwStructSize(16552) dwStructVer(8)"));
    EXPECT_TRUE(log.Contains("[QUILM] Quilm engine: 1.0.0.1000"));
    EXPECT_TRUE(log.Contains("[Quilm] set bEnableScheduledThread = false"));
    EXPECT_TRUE(log.Contains("[QUILM] QuilmSetScanMode(CLOUD_SCAN) ok"));

    /* The handle: 48 and 0 whatever happens later. */
    KX_QUILM_HANDLE *handle = kesp_quilm_get_handle(ctx.get());
    // The handle is the context pointer itself, so the words read below are the context's first
    // bytes.
    ASSERT_EQ(static_cast<void *>(handle), static_cast<void *>(ctx.get()));
    EXPECT_EQ(At<uint32_t>(handle, 0), 48u);
    EXPECT_EQ(At<uint32_t>(handle, 4), 0u);
    EXPECT_EQ(At<uint64_t>(handle, 8), 0u);
    EXPECT_EQ(handle->qh_Query, &quilm_query_crc);
    EXPECT_EQ(handle->qh_FreeBucket, &quilm_free_bucket);
    EXPECT_EQ(handle->qh_LcrcEnum, &quilm_lcrcenum);
    EXPECT_EQ(handle->qh_VinfEnum, &quilm_vinfenum);
}

// Runs init once for each mode 0, 1 and 2 with the second option field set to 1, which
// m_try_update reflects. The call sequence must not depend on the mode, and modes 0 and 2 must
// hand over identical global records.
TEST_F(QuilmOps, IpresolveModeChangesNoCall)
{
    std::vector<std::string> names[3];
    std::vector<QUILM_GLOBAL_CONFIG_EX> records(3);
    for (int mode = 0; mode < 3; ++mode) {
        ResetRecordingStandIn();
        quilm_init_option option{nullptr, 1, mode};
        kesp_quilm_ctx *ctx = kesp_quilm_init(&option);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->m_try_update, 1);
        names[mode] = CallNames();
        quilm_standin_last_global_config(&records[mode]);
        kesp_quilm_fini(ctx);
    }
    EXPECT_EQ(names[0], names[1]);
    EXPECT_EQ(names[0], names[2]);
    EXPECT_EQ(memcmp(&records[0], &records[2], sizeof(records[0])), 0);
}

/* Every failing step makes init give none and unwind what it built. */
TEST_F(QuilmOps, InitFailsAtEveryStepAndUnwinds)
{
    struct Case {
        const char *call;
        bool deinitialised; /* the handler library was initialised before the failure */
        const char *line;
    } cases[] = {
        {"QuilmLoadDefaultGlobalConfigEx", false, "QuilmLoadDefaultGlobalConfigEx() failed"},
        {"QuilmHandlerInitializeEx", false, "[Quilm] QuilmHandlerInitialize() failed =0X7"},
        {"QuilmSetUserAgent", true, "[Quilm] ERROR QuilmSetUserAgent() failed = 0X7)"},
        {"QuilmSetScanMode", true, "QuilmSetScanMode(CLOUD_SCAN) failed: 7"},
        {"RegisterQuilmHandlerEventCallback", true, "RegisterQuilmHandlerEventCallback() failed"},
        {"RegisterQuilmHandlerUpdateProgressCallback", true,
         "RegisterQuilmHandlerUpdateProgressCallback() failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        ResetRecordingStandIn();
        log.Clear();
        quilm_standin_set_result(c.call, 7);
        quilm_init_option option{nullptr, 0, 0};
        EXPECT_EQ(kesp_quilm_init(&option), nullptr);
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_TRUE(log.Contains("[Quilm] kesp_quilm_init() failed."));
        EXPECT_EQ(quilm_standin_call_count("QuilmHandlerDeinitialize"), c.deinitialised ? 1u : 0u);
        EXPECT_EQ(quilm_standin_initialized(), 0);
        EXPECT_EQ(kesp_quilm_failopen.mutex, nullptr);
    }
}

TEST_F(QuilmOps, InitClearsAPersistedFailOpenBit)
{
    // Sets the bit as a previous run would have left it, before any context exists.
    QuilmHcEngine()->UpdateServiceFailOpenState(KESP_QUILM_HC_SERVICE, true);
    ASSERT_TRUE(CloudFailOpenBit());
    QuilmCtx ctx;
    EXPECT_FALSE(CloudFailOpenBit());
    /* Clear already: init changes nothing. */
    QuilmCtx again;
    EXPECT_FALSE(CloudFailOpenBit());
}

// Each entry point called with a null context returns its own refusal value (-1, or null for the
// handle) and logs. The counts of 2 are exact: two calls log each of those texts.
TEST_F(QuilmOps, MissingContextIsRefusedByEveryOperation)
{
    EXPECT_EQ(kesp_quilm_start(nullptr), -1);
    EXPECT_EQ(kesp_quilm_stop(nullptr), -1);
    EXPECT_EQ(kesp_quilm_get_handle(nullptr), nullptr);
    EXPECT_EQ(kesp_quilm_set_config(nullptr, nullptr), -1);
    kesp_quilm_fini(nullptr);
    kesp_quilm_freeback_query_fail(nullptr, 1);
    EXPECT_EQ(kesp_quilm_check_server_status(nullptr), -1);
    EXPECT_EQ(log.Count("[QUILM] NULL == pctx"), 2u);
    EXPECT_EQ(log.Count("[QUILM] kesp_quilm_ctx calloc() failed."), 2u);
    EXPECT_TRUE(log.Contains("[QUILM] ERROR kesp_quilm_fini()"));
    EXPECT_TRUE(log.Contains("[Quilm] kesp_quilm_set_config()"));
    EXPECT_TRUE(log.Contains("ERROR kesp_quilm_freeback_query_fail()"));
    EXPECT_TRUE(log.Contains("[QUILM] pctx == NULL"));
}

// Any non-zero flag adds one (7 counts like 1), and a zero flag resets the count.
TEST_F(QuilmOps, FreebackCountsFailuresAndZeroClears)
{
    QuilmCtx ctx;
    for (int flag : {1, 1, 1})
        kesp_quilm_freeback_query_fail(ctx.get(), flag);
    EXPECT_EQ(ctx->query_fail_count, 3);
    kesp_quilm_freeback_query_fail(ctx.get(), 7);
    EXPECT_EQ(ctx->query_fail_count, 4);
    kesp_quilm_freeback_query_fail(ctx.get(), 0);
    EXPECT_EQ(ctx->query_fail_count, 0);
}

/* ---- query slots ---- */

TEST_F(QuilmOps, QuerySlotPassesArgumentsAndResultsThrough)
{
    // Codes -1 to -4 each log their own name at notice level; any other non-zero code, 5 or -77,
    // logs UNKNOWN at error level.
    struct Case {
        int32_t rc;
        const char *text; /* none for 0 */
        int severity;
    } cases[] = {
        {0, nullptr, 0},
        {-1, "ERROR QuilmQuery() QUILM_QUERY_FAIL_GET_RESULT", KESP_LOG_NOTICE},
        {-2, "ERROR QuilmQuery() QUILM_QUERY_TIMEOUT", KESP_LOG_NOTICE},
        {-3, "ERROR QuilmQuery() QUILM_QUERY_INVALID_BUCKETID", KESP_LOG_NOTICE},
        {-4, "ERROR QuilmQuery() QUILM_QUERY_REQUIRE_SS", KESP_LOG_NOTICE},
        {5, "ERROR QuilmQuery() UNKNOWN", KESP_LOG_ERR},
        {-77, "ERROR QuilmQuery() UNKNOWN", KESP_LOG_ERR},
    };
    const uint8_t data[20] = {1, 2, 3};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rc);
        log.Clear();
        quilm_standin_set_query(c.rc);
        // Marker values that are only compared, never dereferenced, to show that the wrapper
        // passes the caller's pointers through unchanged.
        uint8_t *result = reinterpret_cast<uint8_t *>(0x1);
        uint32_t result_length = 99;
        void *bucket = reinterpret_cast<void *>(0x2);
        void *handle = reinterpret_cast<void *>(0x1234);
        EXPECT_EQ(quilm_query_crc(handle, 1, data, sizeof(data), &result, &result_length, 3000,
                                  &bucket),
                  c.rc);
        quilm_standin_query q;
        quilm_standin_last_query(&q);
        EXPECT_EQ(q.handle, handle);
        EXPECT_EQ(q.kind, 1u);
        EXPECT_EQ(q.data, data);
        EXPECT_EQ(q.length, sizeof(data));
        EXPECT_EQ(q.result, &result);
        EXPECT_EQ(q.result_length, &result_length);
        EXPECT_EQ(q.timeout_ms, 3000u);
        EXPECT_EQ(q.bucket, &bucket);
        char got[64];
        // The code is logged as unsigned hex, so -1 appears as 0xffffffff.
        snprintf(got, sizeof(got), "quilm_query_crc() get [0x%08x]", static_cast<unsigned>(c.rc));
        EXPECT_TRUE(log.Contains(got));
        if (c.text == nullptr) {
            EXPECT_FALSE(log.Contains("ERROR QuilmQuery()"));
            EXPECT_EQ(result_length, 20u); /* the stand-in's answer reached the caller */
        } else {
            EXPECT_TRUE(log.Contains("[zv_am/" + std::to_string(c.severity) + "] | [QUILM] " + c.text));
            EXPECT_EQ(result_length, 99u);
        }
    }
    quilm_standin_set_query(0);
    log.Clear();
    void *bucket = reinterpret_cast<void *>(0x55);
    quilm_standin_set_result("QuilmFreeBucket", -9);
    EXPECT_EQ(quilm_free_bucket(nullptr, bucket), -9);
    quilm_standin_query q;
    quilm_standin_last_query(&q);
    EXPECT_EQ(q.freed_bucket, bucket);
    EXPECT_TRUE(log.Contains("quilm_free_bucket() get [0xfffffff7]"));
}

// Both enumeration slots return 0, write nothing to their outputs and call nothing in the handler
// library; they only log their entry and exit.
TEST_F(QuilmOps, EnumerationSlotsLeaveTheirOutputsUntouched)
{
    uint8_t marker = 0;
    uint8_t *entries = &marker;
    uint32_t count = 77;
    EXPECT_EQ(quilm_lcrcenum(nullptr, &entries, &count), 0);
    EXPECT_EQ(quilm_vinfenum(nullptr, 3, &entries, &count), 0);
    EXPECT_EQ(entries, &marker);
    EXPECT_EQ(count, 77u);
    EXPECT_TRUE(log.Contains("-->quilm_lcrcenum()"));
    EXPECT_TRUE(log.Contains("<--quilm_vinfenum()"));
    EXPECT_EQ(quilm_standin_call_count(nullptr), 0u);
}

TEST_F(QuilmOps, EventDumpShowsTheThreeFields)
{
    QUILM_EVENT event{};
    event.evtType = 2;
    event.dwParam = 404;
    event.iVersion = -7;
    EXPECT_EQ(Quilm_dump_QUILM_EVENT(&event), &event);
    // dwParam 404 is printed in hex as 0X194; the dump returns the event it was given.
    EXPECT_TRUE(log.Contains("QUILM_EVENT: evtType=2, dwParam=0X194, iVersion=-7"));
}

// Worked numbers: version 1234567 prints as 12.345.67, and 12345 as 0.123.45. The Other row is not
// loaded and repeats the row before it, and white repeats black's version.
TEST_F(QuilmOps, PatternVersionsOfTheEngine)
{
    ScratchDir dir;
    dir.Write("qrd$kfm.345", "BRENIC-PATTERN 1\nversion 1234567\nsig text:QUILMMARK1 Q_One 0 Virus 3 2\n");
    dir.Write("cvblack.123", "BRENIC-PATTERN 1\nversion 12345\nsig text:QUILMMARK2 Q_Two 0 Virus 3 2\n");
    KXHANDLE engine = nullptr;
    ASSERT_EQ(KXInit(0, "KES", nullptr, &engine), 0);
    ASSERT_EQ(KXSetPatternPath(engine, dir.Path().c_str()), 0);
    ASSERT_EQ(KXReadVirusPattern(engine, nullptr, "qrd$kfm.", nullptr), 0);
    ASSERT_EQ(KXReadVirusPattern(engine, nullptr, "cvblack.", nullptr), 0);
    EXPECT_EQ(kesp_show_pattern_version(engine), engine);
    EXPECT_TRUE(log.Contains("(1) qrd$kfm Ptn Ver = 12.345.67"));
    /* A family not loaded leaves the version of the row before. */
    EXPECT_TRUE(log.Contains("(2) Other Ptn Ver = 12.345.67"));
    EXPECT_TRUE(log.Contains("(3) black Ptn Ver = 0.123.45"));
    EXPECT_TRUE(log.Contains("(4) white Ptn Ver = 0.123.45"));
    KXQuit(engine);

    /* Every property call fails on a stale handle: the first row shows 0. */
    log.Clear();
    // The engine was quit above, so each of the four property reads fails and logs, and the first
    // row falls back to 0.000.00.
    kesp_show_pattern_version(engine);
    EXPECT_TRUE(log.Contains("KXGetPatternProperty() failed =0X"));
    EXPECT_TRUE(log.Contains("(1) qrd$kfm Ptn Ver = 0.000.00"));
    EXPECT_EQ(log.Count("KXGetPatternProperty() failed"), 4u);
}

TEST_F(QuilmOps, CheckServerStatusUsesTheConfiguredServer)
{
    QuilmCtx ctx;
    TestConfig cfg;
    cfg.Servers({"https://one.example/s"});
    ASSERT_EQ(kesp_quilm_set_config(ctx.get(), cfg.Get()), 0);
    EXPECT_EQ(kesp_quilm_check_server_status(ctx.get()), 0);
    // The configured URL is checked with "/?" appended.
    EXPECT_TRUE(log.Contains("Checking server status... https://one.example/s/?"));
    EXPECT_TRUE(log.Contains("server status: OK."));

    quilm_standin_set_status("https://one.example/s/?", 0x20000003, 12);
    EXPECT_EQ(kesp_quilm_check_server_status(ctx.get()), 0x20000003);
    EXPECT_TRUE(log.Contains("server status: failed [0X20000003] chkErrorCode=12"));

    quilm_standin_set_result("QuilmGetSSLOptionsEx", 4);
    // Failing to get the SSL options stops the check before the status call and returns -1.
    EXPECT_EQ(kesp_quilm_check_server_status(ctx.get()), -1);
    EXPECT_TRUE(log.Contains("QuilmGetSSLOptions()=4"));
}

TEST_F(QuilmOps, ErrorEventCopiesTheServers)
{
    quilm_server_entry a{}, b{};
    a.url = const_cast<char *>("https://a/");
    a.status = 7;
    a.detail = 70;
    b.url = const_cast<char *>("https://b/");
    b.status = 0;
    GList *list = g_list_append(g_list_append(nullptr, &a), &b);
    kesp_quilm_error_event *event = quilm_error_event_new(list);
    // The event owns deep copies: its URL pointer differs from the source's, so the source list
    // and entries can be freed right after.
    g_list_free(list);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(g_list_length(event->entries), 2u);
    auto *first = static_cast<kesp_quilm_error_entry *>(event->entries->data);
    EXPECT_STREQ(first->url, "https://a/");
    EXPECT_NE(first->url, a.url);
    EXPECT_EQ(first->status, 7u);
    EXPECT_EQ(first->detail, 70u);
    quilm_error_event_delete(event);
    // A null list gives no event and logs; deleting null only logs.
    EXPECT_EQ(quilm_error_event_new(nullptr), nullptr);
    EXPECT_TRUE(log.Contains("ERROR quilm_error_event_new()"));
    quilm_error_event_delete(nullptr);
    EXPECT_TRUE(log.Contains("ERROR quilm_error_event_delete()"));
}

TEST_F(QuilmOps, SizesOfTheSystem)
{
    // check_sizeof_system writes to stdout rather than to the log, so its output is captured here.
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_sizeof_system(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    for (const char *line :
         {"-->check_sizeof_system()\nMAX_PATH not define\nPATH_MAX = 1024\nDWORD not define\n",
          "wchar_t = 4\n", "sizeof(QUILM_GLOBAL_CONFIG) = 12316\n",
          "sizeof(QUILM_SERVER_CONFIG) = 8712\n", "sizeof(kesp_quilm_ctx) = 25896\n",
          "<--check_sizeof_system()\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
}

// Traced: 500000 bytes logs nothing; 1048576 logs at the first MiB; 1500000 adds no line; and the
// jump to 4000000 logs once, not once per MiB crossed. A full 3e6-byte download logs done.
TEST_F(QuilmOps, DownloadProgressIsLoggedPerMegabyte)
{
    quilm_crcz_download(0, 0);
    EXPECT_EQ(quilm_crcz_download(4e6, 500000), 0);
    EXPECT_FALSE(log.Contains("Download CRCZ"));
    quilm_crcz_download(4e6, 1048576);
    EXPECT_TRUE(log.Contains("Download CRCZ 1048576/4000000"));
    quilm_crcz_download(4e6, 1500000);
    EXPECT_EQ(log.Count("Download CRCZ"), 1u);
    quilm_crcz_download(4e6, 4e6);
    EXPECT_EQ(log.Count("Download CRCZ 4000000/4000000"), 1u); /* a step of more than 1 MB */
    quilm_crcz_download(3e6, 3e6);
    EXPECT_TRUE(log.Contains("Download CRCZ 3000000/3000000 done"));
}

} // namespace
