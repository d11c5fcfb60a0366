/* The on-demand scan module's shell: options, remote file-system list, worker-pool
 * setting, metrics, VM query, the four commands with their task list, and the event
 * table's answers. The module's objects are called directly. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kesp_test_support.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_log.h"
#include "rtscan_module.h"

namespace {

/* An event on the stack; the result, when the module attached one, is freed. */
struct Event {
    // Only result is released by the destructor; payload is never freed here, so tests may point
    // it at stack data.
    kesp_event ev;
    explicit Event(uint32_t type, void *payload = nullptr)
    {
        // Zeroing leaves result and result_free null, so the destructor frees nothing when the
        // module attached no result.
        memset(&ev, 0, sizeof(ev));
        ev.target_module_id = KESP_EVENT_RTSCAN;
        ev.event_type = type;
        ev.payload = payload;
    }
    ~Event()
    {
        if (ev.result != nullptr) {
            // Results made by EventDispatchResultCreate carry their own free function; anything
            // else, such as a calloc'd block, goes to plain free.
            if (ev.result_free != nullptr)
                ev.result_free(ev.result);
            else
                free(ev.result);
        }
    }
    // Reads the result as an ODS command reply, which is what the START, PAUSE, RESUME and STOP
    // commands attach.
    const kesp_event_ods_cmd_result *Reply() const
    {
        return static_cast<const kesp_event_ods_cmd_result *>(ev.result);
    }
};

// Each test gets freshly reset options and a new module context; TearDown destroys that context
// and puts the stop wait back.
class RtscanModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Option state outlives a context, so it is reset before each init.
        rtscan_options_reset();
        // No option text is passed; the option tests call parse_arg themselves.
        ctx = zva_rtscan_init(nullptr);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override
    {
        zva_rtscan_destroy(ctx);
        // Undoes the longer stop wait that the held-file test sets, so later tests are not
        // affected.
        zva_rtscan_set_stop_wait_ms(0);
    }

    /* Sends a command for id; returns receive_event's answer. */
    int Command(uint32_t type, const char *id, Event &e)
    {
        // memset leaves profile_type, scan_type and filter zero or null, so only the id and the
        // root folder vary between commands.
        kesp_event_ods_cmd cmd;
        memset(&cmd, 0, sizeof(cmd));
        // snprintf cuts an id longer than the field and always ends it with a NUL, so the module
        // never sees an unterminated id from here.
        snprintf(cmd.vm_id, sizeof(cmd.vm_id), "%s", id);
        cmd.root_dir = const_cast<char *>(empty.Path().c_str()); /* a walk of nothing */
        e.ev.event_type = type;
        // payload points at the local cmd, so it is cleared after the call, before cmd goes out of
        // scope; e keeps only the reply.
        e.ev.payload = &cmd;
        int rc = zva_rtscan_receive_event(ctx, &e.ev, nullptr, nullptr);
        e.ev.payload = nullptr;
        return rc;
    }
    // Commands return -1 from receive_event and carry their real status in the reply's rc; -99
    // marks that no reply was attached, which none of the tests expect.
    int32_t Reply(uint32_t type, const char *id)
    {
        Event e(type);
        EXPECT_EQ(Command(type, id, e), -1);
        if (e.Reply() == nullptr)
            return -99;
        return e.Reply()->rc;
    }
    // Counts the tasks held in the context's GLib list.
    size_t Tasks() { return g_list_length(ctx->tasks); }

    kesp_zva_rtscan_ctx *ctx = nullptr;
    LogMask mask{0xff};
    // An empty scratch folder used as every command's root, so each started walk has nothing to
    // visit.
    ScratchDir empty;
};

TEST_F(RtscanModule, OptionsParseAutomaticBaseAndStopAtTheFirstBadToken)
{
    // Per case: a 0x prefix reads as hex (mode 1), an unknown key is skipped, a key without '='
    // stops parsing (dump stays 0), 010 reads as octal 8, and an empty value or an empty key stops
    // before the next pair.
    struct Case {
        const char *args;
        int32_t mode, dump, fcount;
    } cases[] = {
        {"rtscan_hook_mode=0x1,unknown=3,rtscan_hook_dump_file_event=1", 1, 1, 0},
        {"rtscan_hook_mode,rtscan_hook_dump_file_event=1", 0, 0, 0},
        {"rtscan_hook_max_fcount=010,rtscan_hook_mode=7", 7, 0, 8},
        {"rtscan_hook_mode=,rtscan_hook_max_fcount=5", 0, 0, 0},
        {"=1,rtscan_hook_max_fcount=5", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        rtscan_options_reset();
        parse_arg(c.args);
        EXPECT_EQ(rtscan_option_value(RTSCAN_HOOK_MODE), c.mode) << c.args;
        EXPECT_EQ(rtscan_option_value(RTSCAN_HOOK_DUMP_FILE_EVENT), c.dump) << c.args;
        EXPECT_EQ(rtscan_option_value(RTSCAN_HOOK_MAX_FCOUNT), c.fcount) << c.args;
        // None of the texts names rtscan_async_queue_thread, so it keeps its reset value of 1 in
        // every case.
        EXPECT_EQ(rtscan_option_value(RTSCAN_ASYNC_QUEUE_THREAD), 1) << c.args;
    }
    /* A text longer than the buffer is cut, not overrun. */
    std::string big = "rtscan_hook_mode=2," + std::string(900, 'x') + "=1";
    // The valid pair comes first, 19 characters, before the 900-character key, so it is read
    // before the cut takes effect.
    rtscan_options_reset();
    parse_arg(big.c_str());
    EXPECT_EQ(rtscan_option_value(RTSCAN_HOOK_MODE), 2);

    LogCapture log;
    // With no text, parse_arg only logs the current values, enable first and then the async queue
    // thread.
    parse_arg(nullptr);
    EXPECT_TRUE(log.Contains("rtscan_hook_enable=0"));
    EXPECT_TRUE(log.Contains("rtscan_async_queue_thread=1"));
    EXPECT_LT(log.IndexOf("rtscan_hook_enable="), log.IndexOf("rtscan_async_queue_thread="));
}

std::vector<std::string> SkipList()
{
    // Names are gathered in the order the foreach walks the list; a null name is recorded as
    // "<null>" so it would show up in the comparisons.
    std::vector<std::string> out;
    zva_rtscan_foreach_skip_filesystems(
        [](const char *fs, void *user) {
            static_cast<std::vector<std::string> *>(user)->push_back(fs != nullptr ? fs : "<null>");
        },
        &out);
    return out;
}

TEST_F(RtscanModule, SkipFileSystemListIsReplacedReversedAndKeepsEmptyNames)
{
    // Two colons leave an empty name between them, and the list comes back reversed: cifs, the
    // empty name, nfs.
    char twoColons[] = "nfs::cifs";
    Event a(KESP_EVENT_RTSCAN_SKIP_FILE_SYSTEM, twoColons);
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &a.ev, nullptr, nullptr), 0);
    a.ev.payload = nullptr;
    EXPECT_EQ(SkipList(), (std::vector<std::string>{"cifs", "", "nfs"}));
    // fs_is_remote answers from the same list: 1 for a listed name, 0 for any other.
    EXPECT_EQ(zva_rtscan_fs_is_remote("cifs"), 1);
    EXPECT_EQ(zva_rtscan_fs_is_remote("ext4"), 0);

    {
        LogCapture log;
        // An event without payload puts back the built-in list of 9 names, each logged with its
        // position counted from 1.
        Event b(KESP_EVENT_RTSCAN_SKIP_FILE_SYSTEM);
        EXPECT_EQ(zva_rtscan_receive_event(ctx, &b.ev, nullptr, nullptr), 0);
        std::vector<std::string> defaults = SkipList();
        ASSERT_EQ(defaults.size(), 9u);
        EXPECT_EQ(defaults.front(), "fuse.glusterfs");
        EXPECT_EQ(defaults.back(), "nfs");
        EXPECT_TRUE(log.Contains("[RTSCAN] 1:[fuse.glusterfs]"));
        EXPECT_TRUE(log.Contains("[RTSCAN] 9:[nfs]"));
    }

    LogCapture log;
    // An empty text empties the list instead of restoring the defaults, so afterwards even nfs is
    // not treated as remote.
    char empty[] = "";
    Event c(KESP_EVENT_RTSCAN_SKIP_FILE_SYSTEM, empty);
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &c.ev, nullptr, nullptr), 0);
    c.ev.payload = nullptr;
    EXPECT_TRUE(SkipList().empty());
    EXPECT_EQ(zva_rtscan_fs_is_remote("nfs"), 0);
    EXPECT_TRUE(log.Contains("[RTSCAN]g_skip_filesystem_list is empty"));
}

TEST_F(RtscanModule, WorkerPoolSettingClampsAndMetricsReportIt)
{
    // With multithreading off the count is 1 whatever was asked; with it on, 0 and 1 become 2, 33
    // becomes 32, each with a log line, and 7 is kept.
    struct Case {
        uint32_t on;
        uint32_t requested;
        int32_t threads;
        const char *line;
    } cases[] = {
        {0, 5, 1, nullptr},
        {1, 0, 2, "event_thread_scan_count is invalid, default as 2."},
        {1, 1, 2, "event_thread_scan_count is invalid, default as 2."},
        {1, 33, 32, "event_thread_scan_count over MAX limit, force it as 32."},
        {1, 7, 7, nullptr},
        {0, 33, 1, nullptr},
    };
    for (const Case &c : cases) {
        kesp_global_config cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.ods_multi_thread_enabled = c.on;
        cfg.event_thread_scan_count = c.requested;
        LogCapture log;
        Event e(KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, &cfg);
        EXPECT_EQ(zva_rtscan_receive_event(ctx, &e.ev, nullptr, nullptr), 0);
        e.ev.payload = nullptr;
        // The config event writes both the thread count and the enabled flag into the context's
        // setting.
        EXPECT_EQ(ctx->setting->multiThreadScanCount, c.threads) << c.requested;
        EXPECT_EQ(ctx->setting->MTODSEnabled, c.on ? 1 : 0);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(c.line)) << c.requested;
        }

        Event m(KESP_EVENT_DISPATCHER_GET_METRICS);
        // The request arrives with a metrics result already attached; the module fills in its body
        // and does not allocate one.
        m.ev.result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_METRICS);
        m.ev.result_free = EventDispatchResultFree;
        ASSERT_NE(m.ev.result, nullptr);
        EXPECT_EQ(zva_rtscan_receive_event(ctx, &m.ev, nullptr, nullptr), 0);
        const EventDispatchResultMetrics *body = static_cast<const EventDispatchResultMetrics *>(
            static_cast<EventDispatchResult *>(m.ev.result)->body);
        EXPECT_EQ(body->numOfThreadScanCount, c.threads);
        EXPECT_EQ(body->MTODSEnabled, c.on ? 1 : 0);
        // No scan was started, so the queued-task count reads 0.
        EXPECT_EQ(body->numOfnumOfQueuedTask, 0);
    }
}

TEST_F(RtscanModule, MetricsWithoutResultOrBodyAnswerMinusOne)
{
    LogCapture log;
    Event none(KESP_EVENT_DISPATCHER_GET_METRICS);
    // Without an attached result the module answers -1 and leaves result null.
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &none.ev, nullptr, nullptr), -1);
    EXPECT_EQ(none.ev.result, nullptr);
    EXPECT_TRUE(log.Contains("[RTSCAN]Invalid recv_data of KESP_EVENT_DISPATCHER_GET_METRICS event"));

    Event wrong(KESP_EVENT_DISPATCHER_GET_METRICS);
    // A result of another type is refused too, with a log line of its own.
    wrong.ev.result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_QUERY_VM);
    wrong.ev.result_free = EventDispatchResultFree;
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &wrong.ev, nullptr, nullptr), -1);
    EXPECT_TRUE(log.Contains("[RTSCAN]Invalid result_data of KESP_EVENT_DISPATCHER_GET_METRICS event"));
}

TEST_F(RtscanModule, VmQueryWritesTheDriverStatusOnly)
{
    // With nothing attached, the module makes a query-VM result itself, 32 bytes long, with
    // value[5] set to 1.
    Event noVm(KESP_EVENT_COMMON_QUERY_VM);
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &noVm.ev, nullptr, nullptr), 0);
    ASSERT_TRUE(IsValidEventDispatchResult(static_cast<EventDispatchResult *>(noVm.ev.result),
                                           KESP_DISPATCH_RESULT_TYPE_QUERY_VM));
    EXPECT_EQ(noVm.ev.result_size, 32u);
    auto *body = static_cast<EventDispatchResultVmStatus *>(
        static_cast<EventDispatchResult *>(noVm.ev.result)->body);
    EXPECT_EQ(body->value[5], 1);

    char vm[] = "vm-1";
    Event given(KESP_EVENT_DISPATCHER_QUERY_VM, vm);
    EventDispatchResult *res = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_QUERY_VM);
    ASSERT_NE(res, nullptr);
    auto *b2 = static_cast<EventDispatchResultVmStatus *>(res->body);
    // Every element starts at 7 so that any element the module writes would show up.
    for (int i = 0; i < KESP_VM_STATUS_VALUES; ++i)
        b2->value[i] = 7;
    given.ev.result = res;
    given.ev.result_free = EventDispatchResultFree;
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &given.ev, nullptr, nullptr), 0);
    given.ev.payload = nullptr;
    // A supplied result is kept in place, and only value[5] changes, to 0 for this event type.
    EXPECT_EQ(given.ev.result, res);
    EXPECT_EQ(b2->value[5], 0);
    EXPECT_EQ(b2->value[4], 7);
    EXPECT_EQ(b2->value[6], 7);

    /* A record that is not a type-5 result is left alone. */
    Event foreign(KESP_EVENT_COMMON_QUERY_VM);
    // A plain calloc'd block with no dispatch-result header; it is not written, and the destructor
    // frees it with free because result_free is null.
    int32_t *other = static_cast<int32_t *>(calloc(16, sizeof(int32_t)));
    foreign.ev.result = other;
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &foreign.ev, nullptr, nullptr), 0);
    EXPECT_EQ(foreign.ev.result, other);
    EXPECT_EQ(other[5], 0);
}

TEST_F(RtscanModule, CommandsAnswerThroughTheReplyAndKeepTheTaskList)
{
    // Each START adds one task; a second START for an id already listed is refused with rc -1 and
    // leaves the first task as it was.
    EXPECT_EQ(Reply(KESP_EVENT_COMMON_START_ODS, "vm-a"), 0);
    EXPECT_EQ(Reply(KESP_EVENT_COMMON_START_ODS, "vm-b"), 0);
    EXPECT_EQ(Tasks(), 2u);
    {
        LogCapture log;
        EXPECT_EQ(Reply(KESP_EVENT_COMMON_START_ODS, "vm-a"), -1);
        EXPECT_TRUE(log.Contains("[RTSCAN][RTSCAN] the task already in the list!!!"));
        EXPECT_TRUE(log.Contains("[RTSCAN]>>Receive event: KESP_EVENT_RTSCAN_START_ODS"));
        EXPECT_TRUE(log.Contains("[RTSCAN]<<Receive event: KESP_EVENT_RTSCAN_START_ODS"));
    }
    zva_rtscan_task *a = zva_rtscan_find_task(ctx, "vm-a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->state, 1) << "the running task is left as it is";
    /* Its walk of the empty folder ends; the task stays listed until its STOP. */
    ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&a->thread_state, __ATOMIC_SEQ_CST) == 2; }));

    // PAUSE and RESUME change the state of a task whose walk has already reached thread_state 2;
    // RESUME sets 3, not 1.
    EXPECT_EQ(Reply(KESP_EVENT_COMMON_PAUSE_ODS, "vm-a"), 0);
    EXPECT_EQ(a->state, 2);
    EXPECT_EQ(Reply(KESP_EVENT_COMMON_RESUME_ODS, "vm-a"), 0);
    EXPECT_EQ(a->state, 3) << "resume asks; the walk's next pause point runs again";

    // Counters are set by hand so the STOP reply can be checked to copy them: 11 files, 2
    // detections, 3 errors.
    a->nr_file = 11;
    a->nr_virus = 2;
    a->nr_error = 3;
    Event stop(KESP_EVENT_COMMON_STOP_ODS);
    // STOP also returns -1 from receive_event with rc 0 in its reply; the task then leaves the
    // list, and only vm-b remains.
    EXPECT_EQ(Command(KESP_EVENT_COMMON_STOP_ODS, "vm-a", stop), -1);
    ASSERT_NE(stop.Reply(), nullptr);
    EXPECT_EQ(stop.Reply()->rc, 0);
    EXPECT_EQ(stop.Reply()->files, 11u);
    EXPECT_EQ(stop.Reply()->detections, 2u);
    EXPECT_EQ(stop.Reply()->errors, 3u);
    EXPECT_EQ(stop.Reply()->filter, nullptr);
    EXPECT_EQ(Tasks(), 1u);
    EXPECT_EQ(zva_rtscan_find_task(ctx, "vm-a"), nullptr);
    EXPECT_EQ(Reply(KESP_EVENT_COMMON_START_ODS, "vm-a"), 0) << "a stopped id may start again";

    /* Unknown ids: rc -1 and zero counters. */
    for (uint32_t type : {KESP_EVENT_COMMON_PAUSE_ODS, KESP_EVENT_COMMON_RESUME_ODS,
                          KESP_EVENT_COMMON_STOP_ODS}) {
        // PAUSE, RESUME and STOP for an id that was never started still attach a reply, with rc -1
        // and all counters 0.
        Event e(type);
        EXPECT_EQ(Command(type, "vm-none", e), -1);
        ASSERT_NE(e.Reply(), nullptr);
        EXPECT_EQ(e.Reply()->rc, -1);
        EXPECT_EQ(e.Reply()->files + e.Reply()->detections + e.Reply()->errors, 0u);
    }
}

TEST_F(RtscanModule, StartRefusesIdsThatCannotNameAFolder)
{
    const std::string tooLong(47, 'a');
    // Path parts, slashes, a space and the empty id are refused before any task is added, each
    // still logging the Add task line.
    for (const char *id : {"../x", "a/b", "..", ".", "", "a b"}) {
        LogCapture log;
        EXPECT_EQ(Reply(KESP_EVENT_COMMON_START_ODS, id), -1) << id;
        EXPECT_TRUE(log.Contains("[RTSCAN][RTSCAN] Add task [")) << id;
    }
    EXPECT_EQ(Tasks(), 0u);
    /* 47 characters are the most an id holds. */
    EXPECT_EQ(Reply(KESP_EVENT_COMMON_START_ODS, tooLong.c_str()), 0);
    /* A 48-byte field without NUL is cut to 47 characters: the same task. */
    kesp_event_ods_cmd cmd;
    // cmd is not memset; every field the module reads is set by hand, and vm_id is filled
    // completely, with no terminator.
    memset(cmd.vm_id, 'a', sizeof(cmd.vm_id));
    cmd.profile_type = 0;
    cmd.scan_type = 0;
    cmd.filter = nullptr;
    cmd.root_dir = const_cast<char *>(empty.Path().c_str());
    Event e(KESP_EVENT_COMMON_START_ODS, &cmd);
    // The id, cut to 47 characters, matches the task started just above, so the START is refused
    // and the list still holds one task.
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &e.ev, nullptr, nullptr), -1);
    e.ev.payload = nullptr;
    ASSERT_NE(e.Reply(), nullptr);
    EXPECT_EQ(e.Reply()->rc, -1);
    EXPECT_EQ(Tasks(), 1u);
}

/* A file a worker still holds keeps the walk waiting, and the STOP with it (its counts
 * would not be final before): the STOP answers once the worker lets the file go, and
 * the task is freed then, with no stop bypassed. */
TEST_F(RtscanModule, StopWithAFileHeldWaitsForItsWorker)
{
    zva_rtscan_set_stop_wait_ms(60000); /* within the stop's bound, however loaded the machine */
    LogCapture log;
    EXPECT_EQ(Reply(KESP_EVENT_COMMON_START_ODS, "vm-w"), 0);
    zva_rtscan_task *t = zva_rtscan_find_task(ctx, "vm-w");
    ASSERT_NE(t, nullptr);
    __atomic_add_fetch(&t->refcnt, 1, __ATOMIC_SEQ_CST); /* a worker holds a file */
    std::atomic<int32_t> stop_rc{-99};
    // STOP runs on its own thread because it blocks while refcnt is raised; stop_rc stays -99
    // until Reply returns.
    std::thread stopper([&] { stop_rc = Reply(KESP_EVENT_COMMON_STOP_ODS, "vm-w"); });
    // The log line shows STOP has reached its wait, so the check that no answer has come yet is
    // not made too early.
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Start waiting for scan worker finished"); }));
    EXPECT_EQ(stop_rc.load(), -99) << "no answer while the file is held";
    /* The worker lets the file go as ods_event_worker does. */
    pthread_mutex_lock(&t->worker_mutex);
    __atomic_sub_fetch(&t->refcnt, 1, __ATOMIC_SEQ_CST);
    pthread_cond_broadcast(&t->worker_cond);
    pthread_mutex_unlock(&t->worker_mutex);
    stopper.join();
    EXPECT_EQ(stop_rc.load(), 0);
    // The task was freed in the normal way rather than left behind for its refcount, and no scan
    // was counted as bypassed.
    EXPECT_FALSE(log.Contains("can't be free because of refcnt"));
    EXPECT_EQ(__atomic_load_n(&ctx->setting->numOfBypassScan, __ATOMIC_SEQ_CST), 0);
    EXPECT_EQ(Tasks(), 0u);
    EXPECT_EQ(Reply(KESP_EVENT_COMMON_START_ODS, "vm-w"), 0) << "the id is free again";
    // The second task is stopped too, so the fixture destroys a context with an empty list.
    EXPECT_EQ(Reply(KESP_EVENT_COMMON_STOP_ODS, "vm-w"), 0);
}

TEST_F(RtscanModule, EventTableAnswers)
{
    /* Commands without payload: -1, no reply. */
    for (uint32_t type : {KESP_EVENT_COMMON_START_ODS, KESP_EVENT_COMMON_STOP_ODS}) {
        Event e(type);
        EXPECT_EQ(zva_rtscan_receive_event(ctx, &e.ev, nullptr, nullptr), -1);
        EXPECT_EQ(e.ev.result, nullptr);
    }
    // Each row is accepted with 0 and logs its line; some DISPATCHER events are logged under a
    // COMMON name, and some only on entry (>>) instead of exit (<<).
    struct Row {
        uint32_t type;
        const char *line;
    } rows[] = {
        {KESP_EVENT_DISPATCHER_VM_CONFIG, "[RTSCAN]<<Receive event: KESP_EVENT_DISPATCHER_VM_CONFIG"},
        {KESP_EVENT_RTSCAN_CONFIG, "[RTSCAN]<<Receive event: KESP_EVENT_RTSCAN_CONFIG"},
        {KESP_EVENT_RTSCAN_PURGE_ALL_CACHE, "[RTSCAN]<<Receive event: KESP_EVENT_RTSCAN_PURGE_ALL_CACHE"},
        {KESP_EVENT_DISPATCHER_SCANENGINE_LOADED,
         "[RTSCAN]>>Receive event: KESP_EVENT_COMMON_SCANENGINE_LOADED"},
        {KESP_EVENT_COMMON_SCANENGINE_UNLOADED,
         "[RTSCAN]<<Receive event: KESP_EVENT_COMMON_SCANENGINE_UNLOADED"},
        {KESP_EVENT_DISPATCHER_DELETE_VM, "[RTSCAN]>>Receive event: KESP_EVENT_COMMON_DELETE_VM<<"},
        {KESP_EVENT_DISPATCHER_VMOTION_SAVE, "[RTSCAN]>>Receive event: KESP_EVENT_COMMON_VMOTION_SAVE"},
        {KESP_EVENT_COMMON_VMOTION_RESTORE,
         "[RTSCAN]<<Receive event: KESP_EVENT_COMMON_VMOTION_RESTORE"},
        {KESP_EVENT_COMMON_SCAN_ASYNC, "[RTSCAN]<<Receive event: KESP_EVENT_COMMON_SCAN_ASYNC"},
        {KESP_EVENT_DISPATCHER_DISABLE_HOOK,
         "[RTSCAN]<<Receive event: KESP_EVENT_DISPATCHER_DISABLE_HOOK"},
    };
    for (const Row &r : rows) {
        LogCapture log;
        Event e(r.type);
        EXPECT_EQ(zva_rtscan_receive_event(ctx, &e.ev, nullptr, nullptr), 0) << r.line;
        EXPECT_TRUE(log.Contains(r.line)) << r.line;
        // Every handled event also logs the function's entry line.
        EXPECT_TRUE(log.Contains("[RTSCAN]--> zva_rtscan_receive_event()"));
    }
    LogCapture log;
    // An unknown type answers -1, and the log shows the type as a decimal number.
    Event unknown(0x319077);
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &unknown.ev, nullptr, nullptr), -1);
    EXPECT_TRUE(log.Contains("unknown event: 3248247"));
    // A null context or a null event is only logged and answered with 0, unlike an unknown type.
    EXPECT_EQ(zva_rtscan_receive_event(nullptr, &unknown.ev, nullptr, nullptr), 0);
    EXPECT_TRUE(log.Contains("[RTSCAN]ctx is NULL"));
    EXPECT_EQ(zva_rtscan_receive_event(ctx, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(log.Contains("[RTSCAN]event is NULL"));
}

}  // namespace

namespace {

TEST(RtscanCpuLimit, SleepFollowsTheCpuUsedSinceTheLastCheck)
{
    FakeClock clock;
    // A task made without a context; it starts with a limit of 100.
    zva_rtscan_task *t = zva_task_init(nullptr, "vm-c", 0, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(GetCPULimit(t), 100);
    // Limits 0 and 100 both mean no throttling: no sleep, however much CPU was used.
    for (int off : {0, 100}) {
        SetCPULimit(t, off);
        clock.Advance(200000000ull);
        clock.SetCpu(500000000ull);
        EXPECT_EQ(CheckCPULimit(t), 0) << off;
    }
    {
        LogCapture log;
        // A limit above 100 is stored as 0, and the call still returns 0.
        EXPECT_EQ(SetCPULimit(t, 150), 0);
        EXPECT_TRUE(log.Contains("SetCPULimit() limit(150) change to 0"));
    }
    struct Case {
        int limit;
        uint64_t cpu_ms;
        int sleep;
    } cases[] = {{50, 200, 200}, {25, 100, 300}, {1, 20, 1000}};
    uint64_t cpu_ms = 1000;
    for (const Case &c : cases) {
        SetCPULimit(t, c.limit);
        clock.Advance(200000000ull);
        clock.SetCpu(cpu_ms * 1000000ull);
        // cpu_check_ms holds the CPU reading from the last check; matching it to the clock makes
        // this first check a fresh baseline.
        t->cpu_check_ms = static_cast<int32_t>(cpu_ms);
        (void)CheckCPULimit(t);
        clock.Advance(200000000ull);
        cpu_ms += c.cpu_ms;
        clock.SetCpu(cpu_ms * 1000000ull);
        // Set back to the earlier reading so the next check sees exactly c.cpu_ms of use over the
        // 200 ms step.
        t->cpu_check_ms = static_cast<int32_t>(cpu_ms - c.cpu_ms);
        EXPECT_EQ(CheckCPULimit(t), c.sleep) << c.limit;
        /* A second check within 100 ms: nothing. */
        cpu_ms += 50;
        clock.SetCpu(cpu_ms * 1000000ull);
        clock.Advance(50000000ull);
        EXPECT_EQ(CheckCPULimit(t), 0) << c.limit;
    }
    zva_task_fini(t);
}

TEST(RtscanCpuLimit, FirstCheckInAThreadStartsItsOwnMeasure)
{
    FakeClock clock;
    zva_rtscan_task *t = zva_task_init(nullptr, "vm-t", 0, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    SetCPULimit(t, 50);
    t->cpu_check_ms = 3; /* the walk's thread at its start */
    clock.SetCpu(5000ull * 1000000ull); /* the worker has run for 5 s before */
    clock.Advance(200000000ull);
    int first = -1, second = -1;
    // The first check on a new thread takes its own baseline instead of comparing its 5 s against
    // the walk's 3 ms, so it returns 0; the next, 100 ms of CPU later at 50%, sleeps 100.
    std::thread worker([&] {
        first = CheckCPULimit(t);
        clock.Advance(200000000ull);
        clock.SetCpu(5100ull * 1000000ull);
        second = CheckCPULimit(t);
    });
    worker.join();
    EXPECT_EQ(first, 0) << "no sleep from another thread's clock";
    EXPECT_EQ(second, 100);
    zva_task_fini(t);
}

TEST(RtscanCpuLimit, TimeDifferenceBorrowsSeconds)
{
    // The result is a minus b, and the return is 1 when a is earlier: 5.000100 minus 3.000200
    // borrows a second, giving 1 s and 999900 us. A usec of 1000000 is passed through, not carried
    // into seconds.
    struct Case {
        zva_timeval a, b, out;
        int earlier;
    } cases[] = {
        {{5, 100}, {3, 200}, {1, 999900}, 0},
        {{3, 200}, {5, 100}, {-2, 100}, 1},
        {{4, 0}, {4, 0}, {0, 0}, 0},
        {{4, 1000000}, {4, 0}, {0, 1000000}, 0},
    };
    for (const Case &c : cases) {
        zva_timeval r{};
        EXPECT_EQ(GTimeVal_diff(&r, &c.a, &c.b), c.earlier);
        EXPECT_EQ(r.tv_sec, c.out.tv_sec);
        EXPECT_EQ(r.tv_usec, c.out.tv_usec);
    }
}

}  // namespace

#include <dlfcn.h>

#include "kespcommon/kesp_module.h"

namespace {

/* The library as the module manager sees it: its table, its ID, its load line. */
TEST(RtscanLibrary, TableAndIdentity)
{
    LogMask mask(0xff);
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so every call goes through
    // the table it returns.
    void *h = dlopen(RTSCAN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto entry = reinterpret_cast<get_kesp_operations_func>(dlsym(h, "get_kesp_operations"));
    ASSERT_NE(entry, nullptr);
    kesp_module_ope *ops = entry();
    ASSERT_NE(ops, nullptr);
    // module_id and interested_event, here given a null argument, return the same value.
    EXPECT_EQ(ops->module_id(), 0x319000u);
    EXPECT_EQ(ops->interested_event(nullptr), 0x319000u);
    // init takes the same option text that parse_arg reads; notify_stop is sent before destroy, as
    // the manager would.
    void *ctx = ops->init("rtscan_hook_mode=1");
    ASSERT_NE(ctx, nullptr);
    ops->notify_stop(ctx);
    ops->destroy(ctx);
    LogCapture log;
    // destroy with a null context logs an error line and then the release line.
    ops->destroy(nullptr);
    EXPECT_TRUE(log.Contains("[RTSCAN]ERROR zva_rtscan_destroy()"));
    EXPECT_TRUE(log.Contains("[RTSCAN]rtscan module is released"));
    // dlclose returning 0 shows the handle was released without error.
    EXPECT_EQ(dlclose(h), 0);
}

}  // namespace
