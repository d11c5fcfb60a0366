/* The metrics command, the top-N commands and the relays to the other modules, each
 * against stand-in modules at the targets. */
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cmdh_test_util.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "zvam/zvam_commands.h"

namespace {

// Converts through UTF-8 so tests compare plain byte strings; the copy stops at the first NUL
// because it is built from a C string.
std::string Utf8(const wxString &text) { return std::string(text.utf8_str().data()); }

// The payload length comes from the recorded vector, so any NUL bytes inside the payload are kept
// in the string.
std::string PayloadText(const StandinRecord &record)
{
    return std::string(record.payload.begin(), record.payload.end());
}

} // namespace

// The parser accepts VmSize and VmRSS in either order and skips other lines such as Name. Both
// must be present and numeric for success. On failure both outputs are expected to be 0. The
// second half reads the running test process's own status.
TEST(CmdhProcSizes, ParsesTheProcessStatus)
{
    // Each case gives the status text, the expected result and the two expected sizes. For
    // example, 99999999999 kB is larger than INT32_MAX (2147483647), so that case expects the
    // value to be clamped rather than to fail.
    const struct {
        const char *text;
        bool ok;
        int32_t vsz, rss;
    } cases[] = {
        {"Name:\tzv_am\nVmSize:\t  1234 kB\nVmRSS:\t   567 kB\n", true, 1234, 567},
        {"VmRSS: 5 kB\nVmSize: 6 kB\n", true, 6, 5},
        {"VmSize:\t1234 kB\n", false, 0, 0}, /* one number only */
        {"VmSize: x kB\nVmRSS: 5 kB\n", false, 0, 0},
        {"VmSize: 99999999999 kB\nVmRSS: 5 kB\n", true, INT32_MAX, 5}, /* saturates */
        {"", false, 0, 0},
    };
    for (const auto &c : cases) {
        // The outputs start at -1 so that a parser which leaves them untouched on failure is
        // caught, because every failing case expects 0.
        int32_t vsz = -1, rss = -1;
        EXPECT_EQ(cmdh_proc_sizes_parse(c.text, &vsz, &rss), c.ok) << c.text;
        EXPECT_EQ(vsz, c.vsz) << c.text;
        EXPECT_EQ(rss, c.rss) << c.text;
    }
    // This is the real call, with no text given. `opened` reports that the status source could be
    // read. A live process always has positive virtual and resident sizes.
    int32_t vsz = 0, rss = 0;
    bool opened = false;
    EXPECT_TRUE(cmdh_proc_sizes(&vsz, &rss, &opened));
    EXPECT_TRUE(opened);
    EXPECT_GT(vsz, 0);
    EXPECT_GT(rss, 0);
}

// The fixture supplies `log`, which the tests below search for the command's log lines.
class CmdhMetrics : public CmdhTest {};

// The dispatcher module here answers without changing the result. The command must still send
// exactly one GET_METRICS event and fill the process facts it gathers itself. Sensor metrics stay
// null, and a log line records that.
TEST_F(CmdhMetrics, NoListenerStillGivesTheProcessFacts)
{
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    ZvaPluginAm::CMetricsEvent metrics;
    ASSERT_EQ(am_get_metrics(metrics), 0);
    ASSERT_EQ(dispatcher.Calls(), 1);
    EXPECT_EQ(dispatcher.Last().type, static_cast<uint32_t>(KESP_EVENT_DISPATCHER_GET_METRICS));
    EXPECT_FALSE(metrics.CurrentTimeUs.IsNull());
    EXPECT_FALSE(metrics.UptimeSec.IsNull());
    EXPECT_EQ(metrics.ProcPid.Get(), static_cast<int32_t>(getpid()));
    EXPECT_EQ(metrics.ProcPPid.Get(), static_cast<int32_t>(getppid()));
    EXPECT_GT(metrics.ProcVszKB.Get(), 0);
    // The maxima are peaks, so they can never be below the current values read in the same call.
    EXPECT_GE(metrics.ProcMaxVszKB.Get(), metrics.ProcVszKB.Get());
    EXPECT_GE(metrics.ProcMaxRssKB.Get(), metrics.ProcRssKB.Get());
    // kesp_mem_limit is in bytes and the metric is in KB. For example, 1073741824 bytes gives
    // 1048576.
    EXPECT_EQ(metrics.ProcMemLimitKB.Get(), kesp_mem_limit / 1024);
    EXPECT_FALSE(metrics.NumOfActiveCmdThreads.IsNull());
    EXPECT_FALSE(metrics.IpcReserved.IsNull());
    // The six provider groups come from the result the dispatcher left in place.
    // BodyIsCopiedInOrder shows that index 1 is sync-process and index 5 holds the network blocks.
    EXPECT_EQ(metrics.Providers.Count(), 6u);
    EXPECT_TRUE(metrics.SensorMetrics.IsNull());
    EXPECT_TRUE(log.Contains("No Sensor Metrics"));
    // Event counters and pool figures come only from a context. get_kesp_ctx may return null in a
    // test run, so these checks are skipped then.
    if (get_kesp_ctx() != nullptr) {
        EXPECT_FALSE(metrics.MaxEvent.IsNull());
        EXPECT_FALSE(metrics.EventsInFlight.IsNull());
        EXPECT_FALSE(metrics.EventsDropped.IsNull());
        ASSERT_GE(metrics.ThreadPools.Count(), 1u);
        // In the default pool mode, the last pool listed has exactly one thread, both as minimum
        // and maximum.
        auto *last = metrics.ThreadPools.At(metrics.ThreadPools.Count() - 1);
        EXPECT_EQ(last->MinThreads.Get(), 1);
        EXPECT_EQ(last->MaxThreads.Get(), 1);
    }
    /* Pool mode 2: each pool reports its configured count as minimum and maximum. */
    if (get_kesp_ctx() != nullptr) {
        // The global pool settings are saved first and restored right after the call, before any
        // ASSERT can return early. This keeps later tests from seeing the overridden mode and
        // counts.
        const int mode = kesp_thread_pool_mode;
        const int counts[3] = {kesp_sync_process_tp_cnt, kesp_sync_file_tp_cnt,
                               kesp_async_common_tp_cnt};
        kesp_thread_pool_mode = 2;
        kesp_sync_process_tp_cnt = 5;
        kesp_sync_file_tp_cnt = 6;
        kesp_async_common_tp_cnt = 7;
        ZvaPluginAm::CMetricsEvent mode2;
        EXPECT_EQ(am_get_metrics(mode2), 0);
        kesp_thread_pool_mode = mode;
        kesp_sync_process_tp_cnt = counts[0];
        kesp_sync_file_tp_cnt = counts[1];
        kesp_async_common_tp_cnt = counts[2];
        EXPECT_EQ(mode2.ThreadPoolMode.Get(), 2);
        // Mode 2 gives the three configured pools plus a fourth named "one-thread". Pool i reports
        // 5+i as both minimum and maximum; for example, the file pool reports 6.
        ASSERT_EQ(mode2.ThreadPools.Count(), 4u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(mode2.ThreadPools.At(i)->MinThreads.Get(), 5 + i);
            EXPECT_EQ(mode2.ThreadPools.At(i)->MaxThreads.Get(), 5 + i);
        }
        EXPECT_EQ(Utf8(mode2.ThreadPools.At(3)->Name.Get()), "one-thread");
    }
    /* A listener that takes the result away: nothing is touched. */
    dispatcher.on_event = [](kesp_event *event) {
        // The listener frees the result and clears both pointers. The command then finds no
        // result, and the dispatcher has nothing left to free. am_get_metrics still returns 0 but
        // leaves StartTimeUs null and Providers empty.
        EventDispatchResultFree(event->result);
        event->result = nullptr;
        event->result_free = nullptr;
    };
    ZvaPluginAm::CMetricsEvent untouched;
    EXPECT_EQ(am_get_metrics(untouched), 0);
    EXPECT_TRUE(untouched.StartTimeUs.IsNull());
    EXPECT_EQ(untouched.Providers.Count(), 0u);
}

// The listener writes into the body the dispatcher already allocated. Each field gets a distinct
// value, so the test can check that every value lands in its matching metrics member.
TEST_F(CmdhMetrics, BodyIsCopiedInOrder)
{
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    dispatcher.on_event = [](kesp_event *event) {
        auto *result = static_cast<EventDispatchResult *>(event->result);
        auto *body = static_cast<EventDispatchResultMetrics *>(result->body);
        body->MTODSEnabled = 1;
        body->numOfBypassScan = 7;
        for (int i = 0; i < 15; ++i)
            body->ods_counters[i] = 100 + i;
        strcpy(body->metainv_version, "1.2.3");
        // The field is filled with no NUL at all. The copy must stop at the field's size, so the
        // expected text is exactly 172 'z' characters.
        memset(body->text_16572, 'z', sizeof(body->text_16572)); /* no NUL */
        body->sensor_metrics = strdup("sensor-data");
        body->top_scanned_files = strdup("{\"top\":1}");
        // Every slot of block 3 gets four values that differ per slot (10+slot, 20+slot, 30+slot,
        // 40+slot). This makes the reordering of slots into agent perf entries visible below.
        for (int slot = 0; slot < KESP_DISPATCH_METRICS_SLOTS; ++slot)
            body->provider_async.net.block[3].slot[slot] = {10u + slot, 20u + slot, 30u + slot,
                                                            40u + slot};
        // From these totals, the first value (1) is expected as EventCount and the fourth (4) as
        // OtherNs2.
        body->provider_sync.proc.totals = {1, 2, 3, 4};
        // Counters 0..92 get 1000+i. Index 90 is then overwritten with 1 and read as ModuleFlag.
        // The output array skips it, so output index 89 holds 1089 but output index 90 holds input
        // 91's value, 1091.
        for (int i = 0; i < 93; ++i)
            body->module_counters[i] = 1000 + i;
        body->module_counters[90] = 1; /* the flag byte at 16480 */
        body->flags_16568[2] = 9;
    };
    ZvaPluginAm::CMetricsEvent metrics;
    ASSERT_EQ(am_get_metrics(metrics), 0);
    EXPECT_TRUE(metrics.MTODSEnabled.Get());
    EXPECT_EQ(metrics.NumOfBypassScan.Get(), 7);
    EXPECT_EQ(metrics.OdsCounters[14], 114u);
    // The body's pointer text for the ODS text is never set, so OdsText must stay null rather than
    // become an empty string.
    EXPECT_TRUE(metrics.OdsText.IsNull()) << "unset pointer text stays absent";
    EXPECT_EQ(Utf8(metrics.MetaInvVersion.Get()), "1.2.3");
    EXPECT_EQ(Utf8(metrics.Text16572.Get()), std::string(172, 'z')) << "bounded by the field";
    EXPECT_EQ(Utf8(metrics.SensorMetrics.Get()), "sensor-data");
    EXPECT_TRUE(log.Contains("sensor_metrics_data: sensor-data"));
    EXPECT_EQ(Utf8(metrics.TopScannedFiles.Get()), "{\"top\":1}");
    EXPECT_TRUE(metrics.ModuleFlag.Get());
    EXPECT_EQ(metrics.ModuleCounters[89], 1089u);
    EXPECT_EQ(metrics.ModuleCounters[90], 1091u) << "the flag is not a counter";
    EXPECT_EQ(metrics.ModuleCounters[91], 1092u);
    EXPECT_EQ(metrics.Flags16568[2], 9u);

    ASSERT_EQ(metrics.Providers.Count(), 6u);
    auto *sync_proc = metrics.Providers.At(1);
    EXPECT_EQ(Utf8(sync_proc->Group.Get()), "sync-process");
    EXPECT_EQ(sync_proc->EventCount.Get(), 1u);
    EXPECT_EQ(sync_proc->OtherNs2.Get(), 4u);
    // The sync-process group lists one entry per process block, whatever values those blocks hold.
    EXPECT_EQ(sync_proc->Entries.Count(), static_cast<size_t>(KESP_PROVIDER_PROC_BLOCKS));
    auto *async_net = metrics.Providers.At(5);
    ASSERT_EQ(async_net->Entries.Count(), static_cast<size_t>(KESP_PROVIDER_NET_BLOCKS));
    auto *entry = async_net->Entries.At(3);
    /* Slots AM, AC, IM, SENSOR, METAINV, BM, reputation, Total go to the agent's
     * Total, AM, AC, IM, SENSOR, BM, METAINV, reputation. */
    const int slot_of_perf[8] = {7, 0, 1, 2, 3, 5, 4, 6};
    for (int perf = 0; perf < 8; ++perf) {
        auto *item = entry->Perf.At(perf);
        EXPECT_EQ(item->Count.Get(), 10u + slot_of_perf[perf]) << perf;
        EXPECT_EQ(item->Time.Get(), 20u + slot_of_perf[perf]) << perf;
        EXPECT_EQ(item->OtherNs2.Get(), 40u + slot_of_perf[perf]) << perf;
        EXPECT_FALSE(item->Count.IsNull());
    }
}

class CmdhTopN : public CmdhTest {};

// The path is sent as a NUL-terminated payload of at most `length` characters. "/tmp/out.txt" with
// length 12 sends 13 bytes. Length 4 cuts it to "/tmp". Length 4096 for "/p" stops at its NUL.
// Each call returns the send status, 0, not the module's rc=4.
TEST_F(CmdhTopN, SendsTheBoundedPath)
{
    StandinModule rthook(KESP_EVENT_RTHOOK, "rc=4");
    StandinModule engine(KESP_EVENT_SCANENGINE, "rc=0");
    std::string seen;
    // One capture serves both modules, so `seen` always holds the last payload sent to either of
    // them, read as a C string.
    auto capture = [&seen](kesp_event *event) {
        seen = event->payload != nullptr ? static_cast<const char *>(event->payload) : "(none)";
    };
    rthook.on_event = capture;
    engine.on_event = capture;
    EXPECT_EQ(am_get_rts_topn_dir_path("/tmp/out.txt", 12), 0) << "the send status";
    EXPECT_EQ(rthook.Last().type, static_cast<uint32_t>(KESP_EVENT_RTHOOK_GET_TOPN_DIR_PATH));
    EXPECT_EQ(seen, "/tmp/out.txt");
    EXPECT_EQ(rthook.Last().payload_size, 13u) << "the path with its NUL";
    EXPECT_EQ(am_get_rts_topn_busy_process("/tmp/out.txt", 4), 0);
    EXPECT_EQ(rthook.Last().type, static_cast<uint32_t>(KESP_EVENT_RTHOOK_GET_TOPN_BUSY_PROCESS));
    EXPECT_EQ(seen, "/tmp") << "the shortened path";
    EXPECT_EQ(am_get_rts_topn_scanned_files("/p", 4096), 0) << "never read past the NUL";
    EXPECT_EQ(engine.Last().type,
              static_cast<uint32_t>(KESP_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES));
    EXPECT_EQ(seen, "/p");
    EXPECT_TRUE(log.Contains("cmd_handler - am_get_rts_topn_scanned_files() done (rc=0)"));

    // A zero length, a negative length or a null path is rejected with -1 before any event is
    // sent. The unchanged call count below proves nothing reached the module.
    int calls = rthook.Calls();
    EXPECT_EQ(am_get_rts_topn_dir_path("/tmp/x", 0), -1);
    EXPECT_EQ(am_get_rts_topn_dir_path(nullptr, 5), -1);
    EXPECT_EQ(am_get_rts_topn_dir_path("/tmp/x", -3), -1);
    EXPECT_EQ(rthook.Calls(), calls) << "nothing sent";
    EXPECT_TRUE(log.Contains("Invalid parameter: outputPath=/tmp/x, outputPathLen=0"));
}

/* Scan control's answer why it wrote no listing reaches the channel in words, whatever
 * its errno: EPERM (an immutable file) is 1, and was once taken for the command's own
 * failure and answered -1 without a reason. */
TEST_F(CmdhTopN, ScanControlsReasonReachesTheChannel)
{
    // Each config sets the code that scan control answers with. Each case expects the command to
    // return -1 and log the reason in words. By the expected texts, the negative codes are
    // reported as refusals before anything was opened. The positive 28 is reported as a failure
    // after the file was opened. An empty config means no answer.
    const struct {
        const char *config;
        const char *words;
    } cases[] = {
        {"rc=-1", "/out/top.txt: Operation not permitted; nothing there was opened or changed"},
        {"rc=-40", "/out/top.txt: a symbolic link; nothing there was opened or changed"},
        {"rc=-65538",
         "/out/top.txt: a folder on the way is a symbolic link; nothing there was opened or changed"},
        {"rc=-65537", "/out/top.txt: not a full path"},
        {"rc=28", "/out/top.txt: No space left on device (after the file was opened)"},
        {"", "/out/top.txt: scan control gave no answer"},
    };
    for (const auto &c : cases) {
        // A fresh module is registered per case, and the trace tags any failure with that case's
        // config.
        SCOPED_TRACE(c.config);
        StandinModule engine(KESP_EVENT_SCANENGINE, c.config);
        EXPECT_EQ(am_get_rts_topn_scanned_files("/out/top.txt", 12), -1);
        EXPECT_TRUE(log.Contains(std::string("cmd_handler - am_get_rts_topn_scanned_files() "
                                             "refused: the top-N listing was not written to ") +
                                 c.words));
    }
}

class CmdhRelay : public CmdhTest {};

// Each relay sends one synchronous event to its module, with the payload copied from `data`, and
// returns the module's rc. The table also expects three things. Null data sends size 0.
// im_scan_for_changes and im_build_baseline send no payload despite length 6.
// sensor_set_xdr_config returns 0 although its module answers rc=3.
TEST_F(CmdhRelay, CopiesAndSizes)
{
    StandinModule ac(KESP_EVENT_AC, "rc=6");
    StandinModule im(KESP_EVENT_IM, "rc=8");
    StandinModule wbhx(KESP_EVENT_WBHX, "rc=3");
    ZvAm_VmId vm = "vm-2";
    char data[] = "abcdef";
    const struct {
        const char *name;
        std::function<int()> call;
        Standin *target;
        uint32_t type;
        uint64_t size;
        int rc;
    } cases[] = {
        {"ac_set_config", [&] { return ac_set_config(vm, data, 6); }, &ac, KESP_EVENT_AC_SET_CONFIG, 6, 6},
        {"ac_set_config null", [&] { return ac_set_config(vm, nullptr, 6); }, &ac,
         KESP_EVENT_AC_SET_CONFIG, 0, 6},
        {"ac_set_rulesets", [&] { return ac_set_rulesets(vm, data, 3); }, &ac,
         KESP_EVENT_AC_SET_RULESETS, 3, 6},
        {"im_set_ruleset", [&] { return im_set_ruleset(vm, data, 2); }, &im, KESP_EVENT_IM_SET_RULESET,
         2, 8},
        {"im_migrate_baseline", [&] { return im_migrate_baseline(vm, data, 0); }, &im,
         KESP_EVENT_IM_MIGRATE_BASELINE, 0, 8},
        {"im_scan_for_changes", [&] { return im_scan_for_changes(vm, data, 6); }, &im,
         KESP_EVENT_IM_SCAN_FOR_CHANGES, 0, 8},
        {"im_build_baseline", [&] { return im_build_baseline(vm, data, 6); }, &im,
         KESP_EVENT_IM_BUILD_BASELINE, 0, 8},
        {"rtim_set_config", [&] { return rtim_set_config(vm, data, 5); }, &im,
         KESP_EVENT_IM_SET_RTIM_CONFIG, 5, 8},
        {"sensor_set_xdr_config", [&] { return sensor_set_xdr_config(vm, data, 4); }, &wbhx,
         KESP_EVENT_WBHX_SET_XDR_CONFIG, 4, 0},
    };
    for (const auto &c : cases) {
        // Comparing the call count before and after proves that each relay sends exactly one
        // event.
        int before = c.target->Calls();
        EXPECT_EQ(c.call(), c.rc) << c.name;
        ASSERT_EQ(c.target->Calls(), before + 1) << c.name;
        StandinRecord last = c.target->Last();
        EXPECT_EQ(last.type, c.type) << c.name;
        EXPECT_EQ(last.source, 0x132000u) << c.name;
        EXPECT_EQ(last.sync, 1u) << c.name;
        EXPECT_EQ(last.payload_size, c.size) << c.name;
        // A zero size means no payload pointer at all, not an empty buffer.
        EXPECT_EQ(last.payload_present, c.size != 0) << c.name;
        if (c.size != 0) {
            EXPECT_EQ(PayloadText(last), std::string(data, c.size)) << c.name;
        }
    }
    // rtim_set_config differs from ac_set_config: it refuses null data or a zero length with -1
    // instead of sending an empty payload.
    EXPECT_EQ(rtim_set_config(vm, nullptr, 5), -1);
    EXPECT_EQ(rtim_set_config(vm, data, 0), -1);
    EXPECT_TRUE(log.Contains("rtim_set_config len = 0"));

    /* A fixed-size inventory request; a shorter one is refused unread. */
    std::vector<char> inventory(ZVAM_AC_INVENTORY_REQUEST_SIZE + 10, 'i');
    // A request shorter than ZVAM_AC_INVENTORY_REQUEST_SIZE returns -1 without being read. A
    // longer one sends exactly that fixed size, dropping the extra 10 bytes, and returns the
    // module's rc of 6.
    EXPECT_EQ(ac_build_inventory(vm, inventory.data(), 3), -1);
    EXPECT_EQ(ac_build_inventory(vm, inventory.data(), ZVAM_AC_INVENTORY_REQUEST_SIZE + 10), 6);
    EXPECT_EQ(ac.Last().type, static_cast<uint32_t>(KESP_EVENT_AC_BUILD_INVENTORY));
    EXPECT_EQ(ac.Last().payload_size, static_cast<uint64_t>(ZVAM_AC_INVENTORY_REQUEST_SIZE));
}

// This test covers three ownership patterns. The AC status calls take a malloc'd request, which
// the test never frees. The IM calls borrow the caller's buffer. Answers come back as new heap
// buffers that the caller frees.
TEST_F(CmdhRelay, BuffersGivenLentAndAnswered)
{
    ZvAm_VmId vm = "vm-3";
    {
        // With "buffer=16", the test expects a 16-byte answer whose byte i equals i, so byte 15 is
        // 15 and byte 3 is 3.
        StandinModule ac(KESP_EVENT_AC, "buffer=16");
        /* Given up: the event frees it. */
        void *request = malloc(8);
        memset(request, 'r', 8);
        ac_status *status = nullptr;
        EXPECT_EQ(ac_get_status(vm, request, 8, &status), 0);
        EXPECT_EQ(ac.Last().payload_size, 8u);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(status)[15], 15);
        free(status);
        ac_running_process_status *running = nullptr;
        EXPECT_EQ(ac_check_running_process_status(vm, malloc(4), 4, &running), 0);
        EXPECT_EQ(ac.Last().type, static_cast<uint32_t>(KESP_EVENT_AC_CHECK_RUNNING_PROCESS_STATUS));
        free(running);

        void *metrics = nullptr;
        int length = 0;
        EXPECT_EQ(ac_get_metrics(vm, &metrics, &length), 0);
        EXPECT_EQ(length, 16);
        ASSERT_NE(metrics, nullptr);
        EXPECT_EQ(static_cast<uint8_t *>(metrics)[3], 3);
        free(metrics);

        /* Gate closed: the given buffer does not leak. */
        cmdh_close_commands();
        EXPECT_EQ(ac_get_status(vm, malloc(8), 8, &status), -1);
        cmdh_open_commands();
    }
    {
        // With no config, the module answers without a result. The commands return 0 and write
        // nothing to their outputs.
        StandinModule ac(KESP_EVENT_AC);
        ac_status *status = nullptr;
        EXPECT_EQ(ac_get_status(vm, malloc(4), 4, &status), 0);
        EXPECT_EQ(status, nullptr) << "no answer leaves it alone";
        void *inventory = nullptr;
        EXPECT_EQ(ac_get_inventory(vm, nullptr, 0, &inventory), 0);
        EXPECT_EQ(inventory, nullptr) << "no answer, nothing stored";
    }
    {
        StandinModule ac(KESP_EVENT_AC, "text=5");
        void *inventory = nullptr;
        // "text=5" yields five 'x' characters, copied into a new NUL-terminated buffer. The
        // request "req" travels as the payload.
        EXPECT_EQ(ac_get_inventory(vm, const_cast<char *>("req"), 3, &inventory), 0);
        ASSERT_NE(inventory, nullptr);
        EXPECT_STREQ(static_cast<char *>(inventory), "xxxxx");
        free(inventory);
        EXPECT_EQ(PayloadText(ac.Last()), "req");
        /* An answer without a NUL within its size is copied up to its size only. */
        ac.on_event = [](kesp_event *event) {
            free(event->result);
            char *bytes = static_cast<char *>(malloc(3));
            memcpy(bytes, "abc", 3);
            event->result = bytes;
            event->result_size = 3;
            event->result_free = free;
        };
        inventory = nullptr;
        EXPECT_EQ(ac_get_inventory(vm, nullptr, 0, &inventory), 0);
        ASSERT_NE(inventory, nullptr);
        EXPECT_STREQ(static_cast<char *>(inventory), "abc");
        free(inventory);
    }
    {
        StandinModule im(KESP_EVENT_IM, "buffer=4");
        // `lent` is a stack array, so freeing it would crash. Its unchanged content shows the
        // command only read it.
        char lent[] = "keep-me";
        im_status *status = nullptr;
        EXPECT_EQ(im_get_status(vm, lent, 7, &status), 0);
        EXPECT_STREQ(lent, "keep-me") << "the caller keeps its buffer";
        EXPECT_EQ(im.Last().payload_size, 7u);
        ASSERT_NE(status, nullptr);
        free(status);
        void *baseline = nullptr;
        EXPECT_EQ(im_get_baseline(vm, lent, 7, &baseline), 0);
        ASSERT_NE(baseline, nullptr);
        free(baseline);
        EXPECT_TRUE(log.Contains("cmd_handler - im_get_baseline done"));
    }
}

TEST_F(CmdhRelay, SapSensorsAndTheRest)
{
    // The string starts as "old" to show that every failing path clears it.
    std::string json = "old";
    EXPECT_EQ(sap_get_status(json), -1);
    EXPECT_EQ(json, "") << "no SAP module: empty";
    {
        // The SAP status needs six 64-bit values, 48 bytes, so a 47-byte answer is refused.
        StandinModule sap(KESP_EVENT_SAP, "buffer=47");
        EXPECT_EQ(sap_get_status(json), -1) << "too short an answer";
        EXPECT_EQ(json, "");
    }
    {
        StandinModule sap(KESP_EVENT_SAP);
        // The six values 10..60 are printed in order as session, sessionRejected, sessionTotal,
        // sessionLastTime, scanTotal and scanLastTime.
        sap.on_event = [](kesp_event *event) {
            uint64_t *values = static_cast<uint64_t *>(malloc(6 * sizeof(uint64_t)));
            for (int i = 0; i < 6; ++i)
                values[i] = 10 * (i + 1);
            event->result = values;
            event->result_size = 6 * sizeof(uint64_t);
            event->result_free = free;
        };
        EXPECT_EQ(sap_get_status(json), 0);
        EXPECT_EQ(json, "{\"session\":10,\"sessionRejected\":20,\"sessionTotal\":30,"
                        "\"sessionLastTime\":40,\"scanTotal\":50,\"scanLastTime\":60}");
        cmdh_close_commands();
        EXPECT_EQ(sap_get_status(json), -1);
        EXPECT_EQ(json, "") << "cleared also when refused";
        cmdh_open_commands();
    }
    {
        StandinModule wbhx(KESP_EVENT_WBHX, "text=3");
        std::string seen;
        // The listener reads three payload bytes directly. The request reaches the module even
        // though its recorded payload_size is 0.
        wbhx.on_event = [&seen](kesp_event *event) {
            seen = event->payload != nullptr ? std::string(static_cast<const char *>(event->payload), 3)
                                             : "(none)";
        };
        wxString reply;
        char request[] = "ask";
        EXPECT_EQ(am_get_sensor_activity(reply, request, 3), 0);
        EXPECT_EQ(Utf8(reply), "xxx");
        EXPECT_EQ(wbhx.Last().payload_size, 0u) << "no size";
        EXPECT_EQ(seen, "ask");
        EXPECT_EQ(am_get_sensor_indicator(reply, nullptr, 0), 0);
        EXPECT_EQ(wbhx.Last().type, static_cast<uint32_t>(KESP_EVENT_WBHX_GET_SENSOR_INDICATOR));
        EXPECT_EQ(sensor_handle_command(reply, request, 3), 0);
        EXPECT_STREQ(request, "ask") << "the caller keeps it";
        // A null request is refused with -1 and logged as "Empty request", whatever the length
        // given.
        EXPECT_EQ(sensor_handle_command(reply, nullptr, 3), -1);
        EXPECT_TRUE(log.Contains("Empty request"));
    }
    // No WBHX module is registered here, so the call still returns 0 and the reply keeps its
    // previous value.
    wxString reply = "kept";
    EXPECT_EQ(am_get_sensor_indicator(reply, nullptr, 0), 0) << "no module: no answer";
    EXPECT_EQ(Utf8(reply), "kept");

    {
        StandinModule hang(KESP_EVENT_HANG_TEST);
        EXPECT_EQ(am_ipc_hang_test(), 0);
        // The hang test is sent from the main id, unlike the relays above, which send from
        // 0x132000.
        EXPECT_EQ(hang.Last().source, static_cast<uint32_t>(KESP_EVENT_MAIN_ID));
        EXPECT_TRUE(log.Contains("cmd_handler - am_ipc_hang_test() done"));
    }
    // No module is registered, yet 0 is returned, because sending the check is the whole command.
    EXPECT_EQ(am_rts_schedule_check(), 0) << "sent is enough";

    ZvAm_VmId vm;
    // The id has no NUL, so the command must terminate it itself. Byte 46 of the payload is still
    // 'v' and byte 47 is 0.
    memset(vm, 'v', sizeof(vm)); /* no NUL within the id */
    {
        StandinModule agent(KESP_EVENT_AGENT);
        EXPECT_EQ(am_set_agent_activation(vm, 256), 0);
        const StandinRecord last = agent.Last();
        EXPECT_EQ(last.type, static_cast<uint32_t>(KESP_EVENT_COMMON_AGENT_ACTIVATION));
        ASSERT_EQ(last.payload.size(), sizeof(kesp_agent_activation));
        EXPECT_EQ(last.payload[46], 'v');
        EXPECT_EQ(last.payload[47], 0) << "byte 47 forced to 0";
        EXPECT_EQ(last.payload[48], 0) << "256 sends the state byte 0";
        // With return_rc set, the module's rc becomes the call's result. Here 5 is returned and
        // logged as a failure.
        agent.return_rc = true;
        agent.rc = 5;
        EXPECT_EQ(am_set_agent_activation(vm, 1), 5);
        EXPECT_TRUE(log.Contains("cmd_handler - am_set_agent_activation() failed: 5"));
    }
    {
        StandinModule rec(KESP_EVENT_RECOMMENDATION, "text=4");
        int timeout = 30;
        wxString request = "{\"r\":1}";
        wxString out = "unchanged";
        ZvAm_VmId id = "vm-4";
        std::string seen;
        // The payload is read as a cmdh_recommendation_scan record holding the vm id, timeout and
        // request text. Its size is checked to be 64 bytes below. "text=4" yields the reply
        // "xxxx".
        rec.on_event = [&seen](kesp_event *event) {
            auto *record = static_cast<cmdh_recommendation_scan *>(event->payload);
            seen = std::string(record->vm_id) + "|" + std::to_string(record->timeout) + "|" +
                   record->request;
        };
        EXPECT_EQ(am_recommendation_scan(id, timeout, request, out), 0);
        EXPECT_EQ(seen, "vm-4|30|{\"r\":1}");
        EXPECT_EQ(rec.Last().payload_size, 64u);
        EXPECT_EQ(rec.Last().source, static_cast<uint32_t>(KESP_EVENT_MAIN_ID));
        EXPECT_EQ(Utf8(out), "xxxx");
    }
}
