/* The module shell: the argument, the operations table, the listener registration,
 * the command-server thread and the event switch with its lines. */
#include <vector>

#include "cmdh_test_util.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "zvam/zvam_commands.h"

namespace {

// One row of the argument table: the text handed to cmdh_parse_args (null allowed) and the timeout
// expected afterwards.
struct ArgCase {
    const char *args;
    uint32_t timeout;
};

/* Stable, readable test names (the default prints the record's bytes, pointer included). */
void PrintTo(const ArgCase &c, std::ostream *os) { *os << '"' << (c.args ? c.args : "(null)") << '"'; }

class CmdhArgs : public ::testing::TestWithParam<ArgCase> {};

TEST_P(CmdhArgs, SetsTheTimeoutUpToTheFirstMalformedPiece)
{
    // The timeout is a global, so it is reset before and after each case to keep values from
    // leaking into other tests.
    custom_ipc_conn_timeout = 0;
    cmdh_parse_args(GetParam().args);
    EXPECT_EQ(custom_ipc_conn_timeout, GetParam().timeout) << (GetParam().args ? GetParam().args : "(null)");
    custom_ipc_conn_timeout = 0;
}

// Parsing stops at the first malformed piece ("junk", "=5", "other="), so a timeout after one is
// never read. "abc" gives 0, and "45s" keeps its leading 45. A value past 32 bits saturates at
// UINT32_MAX. A repeated key lets the last value win.
INSTANTIATE_TEST_SUITE_P(
    Table, CmdhArgs,
    ::testing::Values(ArgCase{nullptr, 0}, ArgCase{"", 0},
                      ArgCase{"custom_ipc_conn_timeout=30,other=5", 30},
                      ArgCase{"other=5,custom_ipc_conn_timeout=7", 7},
                      ArgCase{"junk,custom_ipc_conn_timeout=30", 0},
                      ArgCase{"=5,custom_ipc_conn_timeout=30", 0},
                      ArgCase{"other=,custom_ipc_conn_timeout=30", 0},
                      ArgCase{"custom_ipc_conn_timeout=abc", 0},
                      ArgCase{"custom_ipc_conn_timeout=45s", 45},
                      ArgCase{"custom_ipc_conn_timeout=99999999999", UINT32_MAX},
                      ArgCase{"custom_ipc_conn_timeout=10,custom_ipc_conn_timeout=20", 20}));

TEST(CmdhArgsLimit, TextPastTheBufferIsCut)
{
    custom_ipc_conn_timeout = 0;
    // "a=" plus 483 x's is 485 characters, and the comma makes 486. The 24-character
    // "custom_ipc_conn_timeout=" ends at 510, so only the "1" of 1234 fits within 511 characters.
    std::string args = "a=" + std::string(483, 'x') + ",custom_ipc_conn_timeout=1234";
    cmdh_parse_args(args.c_str()); /* the value is cut to "1" at 511 characters */
    EXPECT_EQ(custom_ipc_conn_timeout, 1u);
    custom_ipc_conn_timeout = 0;
}

using CmdhShell = CmdhTest;

TEST_F(CmdhShell, OperationsTableAndExportedData)
{
    // get_kesp_operations hands out the module's one static table. Both the module id and the
    // interested-event mask answer 0x132000.
    kesp_module_ope *ope = get_kesp_operations();
    ASSERT_EQ(ope, &cmd_handler_module_ope);
    EXPECT_EQ(ope->module_id(), 0x132000u);
    EXPECT_EQ(ope->interested_event(nullptr), 0x132000u);
    EXPECT_NE(ope->crash, nullptr);
    EXPECT_NE(ope->notify_stop, nullptr);
    EXPECT_EQ(kesp_ipc_conn_timeout, 600);
    EXPECT_EQ(cmdh_cpu_label_get(), "UL");
    cmdh_cpu_label_set("EL");
    EXPECT_STREQ(cpuLabel, "EL");
    // A null label restores the default "UL" rather than clearing the label.
    cmdh_cpu_label_set(nullptr);
    EXPECT_EQ(cmdh_cpu_label_get(), "UL");

    // Closing first lets the test see that init itself reopens the command interface
    // (am_cmd_handler_stop back to 0).
    cmdh_close_commands();
    void *ctx = ope->init("custom_ipc_conn_timeout=12");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(am_cmd_handler_stop, 0) << "init opens the command interface";
    EXPECT_EQ(custom_ipc_conn_timeout, 12u);
    // Init starts no server thread; only a state-ready event does.
    EXPECT_EQ(th_cmd_handler, 0u);
    // A null event is refused with -1, with or without a context.
    EXPECT_EQ(ope->receive_event(nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(ope->receive_event(ctx, nullptr, nullptr, nullptr), -1);
    ope->destroy(ctx);
    custom_ipc_conn_timeout = 0;
}

TEST_F(CmdhShell, StartRegistersTheTwoListenerEntriesAndStopRemovesThem)
{
    // Collects what the module sends to the dispatcher, so its register and unregister requests
    // can be read back. WaitForIdle waits until those requests have been delivered.
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    kesp_module_ope *ope = get_kesp_operations();
    void *ctx = ope->init(nullptr);
    ASSERT_EQ(ope->start(ctx), 0);
    ASSERT_TRUE(WaitForIdle());
    ASSERT_GE(dispatcher.Calls(), 1);
    StandinRecord reg = dispatcher.Last();
    EXPECT_EQ(reg.request_module_id, 0x132000u);
    // One request carries both entries: scan-engine loaded at priority 2 and state ready at
    // priority 1, both in mode 1.
    ASSERT_EQ(reg.request_count, 2u);
    KESPDispatchEventItem items[2];
    memcpy(items, reg.items, sizeof(items));
    EXPECT_EQ(items[0].event_type, KESP_EVENT_DISPATCHER_SCANENGINE_LOADED);
    EXPECT_EQ(items[0].priority, 2);
    EXPECT_EQ(items[0].mode, 1);
    EXPECT_EQ(items[1].event_type, KESP_EVENT_DISPATCHER_STATE_READY);
    EXPECT_EQ(items[1].priority, 1);
    EXPECT_EQ(items[1].mode, 1);

    /* No state-ready event came: stop waits for no thread. */
    ope->notify_stop(ctx);
    // Stop unregisters with UNREGISTER_EX and a count of 0. The dispatcher treats that count as
    // "remove this module from every event type".
    EXPECT_EQ(ope->stop(ctx), 0);
    ASSERT_TRUE(WaitForIdle());
    StandinRecord unreg = dispatcher.Last();
    EXPECT_EQ(unreg.type, static_cast<uint32_t>(KESP_EVENT_DISPATCHER_UNREGISTER_EX));
    EXPECT_EQ(unreg.request_module_id, 0x132000u);
    EXPECT_EQ(unreg.request_count, 0u);
    ope->destroy(ctx);
}

TEST_F(CmdhShell, StateReadyStartsTheServerOnceAndNotifyStopEndsIt)
{
    ScratchDir dir;
    // Points the IPC folder at the scratch directory for the server thread's files. It is reset to
    // "" at the end.
    zvam_testing::SetIpcFolder(dir.Path());
    kesp_module_ope *ope = get_kesp_operations();
    void *ctx = ope->init(nullptr);
    kesp_event ready;
    memset(&ready, 0, sizeof(ready));
    ready.event_type = KESP_EVENT_DISPATCHER_STATE_READY;
    EXPECT_EQ(ope->receive_event(ctx, &ready, nullptr, nullptr), 0);
    // The server thread sets th_cmd_handler itself, so the test polls it with an atomic load.
    EXPECT_TRUE(WaitFor([] { return __atomic_load_n(&th_cmd_handler, __ATOMIC_RELAXED) != 0; }));
    // The log counts below confirm the thread is created once even though the ready event arrives
    // twice.
    EXPECT_EQ(ope->receive_event(ctx, &ready, nullptr, nullptr), 0) << "a second state ready only logs";
    EXPECT_EQ(log.Count("Create cmd_handler_main_thread to accept IPC commands"), 1u);
    EXPECT_TRUE(log.Contains("cmd_handler_main_thread already runs"));
    EXPECT_EQ(log.Count("cmd_handler_module_receive_event() - get state ready event"), 2u);
    EXPECT_TRUE(log.Contains("[zv_am/2] | Create cmd_handler_main_thread"));

    ZvAm_VmId vm = "vm-shell";
    // Commands are accepted while the server loop runs.
    EXPECT_EQ(am_notify(vm, "x", 1), 0) << "commands run while the server runs";
    ope->notify_stop(ctx);
    EXPECT_EQ(ope->stop(ctx), 0) << "stop returns once the server loop ended";
    // Stop joins the server thread, and th_cmd_handler is back to 0 afterwards.
    EXPECT_EQ(th_cmd_handler, 0u);

    /* From notify_stop on every command refuses with its own name. */
    EXPECT_EQ(am_notify(vm, "y", 1), -1);
    EXPECT_EQ(am_scan_cancel(vm), -1);
    std::list<std::string> out;
    EXPECT_EQ(zvam_get_notifications(vm, &out), -1);
    EXPECT_TRUE(log.Contains("cmd_handler - Ingore am_notify() since KESP is not at ready state"));
    EXPECT_TRUE(log.Contains("cmd_handler - Ingore am_scan_cancel() since KESP is not at ready state"));
    EXPECT_TRUE(log.Contains("cmd_handler - Ingore zvam_get_notifications() since KESP is not at ready state"));
    ope->destroy(ctx);
    // Drops notifications queued by am_notify so later tests start with an empty list.
    cmdh_notifications_clear();
    zvam_testing::SetIpcFolder("");
}

// An event type paired with the text its case in the module's switch logs.
struct SwitchCase {
    uint32_t type;
    const char *line;
};

TEST_F(CmdhShell, EveryEventTypeOfTheSwitchWritesItsLineAndAnswersZero)
{
    const SwitchCase cases[] = {
        {KESP_EVENT_MGMT_SCAN_STARTED, "scan vm started"},
        {KESP_EVENT_MGMT_SCAN_PAUSED, "scan vm paused"},
        {KESP_EVENT_MGMT_SCAN_RESUMED, "scan vm resumed"},
        {KESP_EVENT_MGMT_SCAN_STOPPED, "scan vm stopped"},
        {KESP_EVENT_MGMT_SCAN_STALLED, "scan vm stalled"},
        {KESP_EVENT_MGMT_SCAN_DEPTH_EXCEEDED, "scan direcotory depth exceeded"},
        {KESP_EVENT_MGMT_SCAN_RESULT, "scan vm result"},
        {KESP_EVENT_MGMT_QTN_FULL, "scan quarantine full"},
        {KESP_EVENT_MGMT_HC_CAT_COMMON, "health check category common event"},
        {KESP_EVENT_MGMT_QUILM_CONNECTION, "quilm connection event"},
        {KESP_EVENT_MGMT_GET_NOTIFICATIONS, "get notifications event"},
        {KESP_EVENT_MGMT_AC_EVENT, "get ac notifications event"},
        {KESP_EVENT_MGMT_AC_INV_REPORT, "get ac inv report event"},
        {KESP_EVENT_MGMT_RTIM_REPORT, "get rtim report event"},
        {KESP_EVENT_MGMT_BM_REPORT, "get bm report event"},
        {KESP_EVENT_MGMT_IM_BASELINE_SCAN_COMPLETED, "get ImBaselineScanCompleted event"},
        {KESP_EVENT_MGMT_IM_SCAN_FOR_CHANGES_COMPLETE, "get ImScanForChangesComplete event"},
        {KESP_EVENT_MGMT_IM_EVENT_FQ, "get IMEventFQ event"},
        {KESP_EVENT_MGMT_IM_PARTIAL_BASELINE_SCAN_COMPLETED, "get ImPartialBaselineScanCompleted event"},
    };
    kesp_module_ope *ope = get_kesp_operations();
    void *ctx = ope->init(nullptr);
    for (const SwitchCase &c : cases) {
        log.Clear();
        /* Without payload: each handler refuses with a line, the switch still answers 0. */
        OwnedEvent ev(c.type, nullptr);
        // The extra reference lets the event survive the handler's release, so the reference
        // OwnedEvent holds is still valid afterwards.
        if (c.type == KESP_EVENT_MGMT_QUILM_CONNECTION)
            kesp_event_retain(ev.get()); /* its handler releases once */
        EXPECT_EQ(ope->receive_event(ctx, ev.get(), nullptr, nullptr), 0) << c.line;
        EXPECT_TRUE(log.Contains(std::string("[zv_am/6] | cmd_handler_module_receive_event() - ") + c.line))
            << c.line;
    }
    // No sink is reached, because every handler refused its payloadless event.
    EXPECT_TRUE(sinks.Calls().empty());

    /* The check of the command threads answers its own result: -1 without a buffer. */
    OwnedEvent check(KESP_EVENT_MGMT_CHECK_CMD_THREAD_STATUS, nullptr);
    // Unlike the other cases, this event's result comes from its handler, and it returns -1
    // without a result buffer.
    EXPECT_EQ(ope->receive_event(ctx, check.get(), nullptr, nullptr), -1);
    EXPECT_TRUE(log.Contains("cmd_handler_module_receive_event() - get check cmd thread status event"));

    log.Clear();
    // An id inside the module's range but with no case in the switch is answered with 0 and logs
    // nothing.
    OwnedEvent other(0x132fff, nullptr);
    EXPECT_EQ(ope->receive_event(ctx, other.get(), nullptr, nullptr), 0);
    EXPECT_FALSE(log.Contains("cmd_handler_module_receive_event()"));
    ope->destroy(ctx);
}

// All three event types lead to the same reload. The "doing" line must come before the "done" line
// each time.
TEST_F(CmdhShell, EachScanEngineLoadedKindAsksForAReload)
{
    kesp_module_ope *ope = get_kesp_operations();
    void *ctx = ope->init(nullptr);
    for (uint32_t type : {static_cast<uint32_t>(KESP_EVENT_DISPATCHER_SCANENGINE_LOADED),
                          static_cast<uint32_t>(KESP_EVENT_MGMT_RELOAD_ALL_CONFIG),
                          static_cast<uint32_t>(KESP_EVENT_COMMON_SCANENGINE_LOADED)}) {
        log.Clear();
        OwnedEvent ev(type, nullptr);
        EXPECT_EQ(ope->receive_event(ctx, ev.get(), nullptr, nullptr), 0);
        int doing = log.IndexOf("[zv_am/5] | cmd_handler_module_receive_event() - reload all config: doing");
        int done = log.IndexOf("[zv_am/5] | cmd_handler_module_receive_event() - reload all config: done");
        EXPECT_GE(doing, 0) << std::hex << type;
        EXPECT_GT(done, doing) << std::hex << type;
    }
    ope->destroy(ctx);
}

} // namespace
