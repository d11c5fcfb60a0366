/* The reply conventions, the generic sender and the watchdog over the command threads. */
#include "cmdh_test_util.h"
#include "kespcommon/kesp_ids.h"

namespace {

using CmdhGate = CmdhTest;

constexpr uint64_t kSec = 1000000000ull;

/* Command threads entered in libzvam's map for the scope of a test. */
struct CommandThreads {
    // Clearing on construction and again on destruction means each test starts with no command
    // threads and leaves none behind for the next one. Only the map is cleared; the key counter
    // keeps running.
    CommandThreads() { Clear(); }
    ~CommandThreads() { Clear(); }
    // Keys come from next, starting at 1, and thread_id is 0x100 plus the key. The first entry is
    // therefore logged as thread[0x101] and the fifth as thread[0x105]. snprintf cuts any name
    // that does not fit the fixed name buffer.
    void Add(int32_t code, uint64_t created, const char *name)
    {
        ZvAmCmdThread t{};
        t.code = code;
        t.thread_id = 0x100 + static_cast<uint32_t>(next);
        t.created_ns = created;
        snprintf(t.name, sizeof(t.name), "%s", name);
        // The map is shared with get_kesp_ipc_cmd_thread_info, so every change is made under the
        // same mutex that the code under test reads it with.
        pthread_mutex_lock(&procCmdThreadMutex);
        activeCmdThreadMap[next++] = t;
        pthread_mutex_unlock(&procCmdThreadMutex);
    }
    void Clear()
    {
        pthread_mutex_lock(&procCmdThreadMutex);
        activeCmdThreadMap.clear();
        pthread_mutex_unlock(&procCmdThreadMutex);
    }
    uint64_t next = 1;
};

struct Timeout {
    // The global connection time-out is saved here and restored by the destructor, so a test's
    // value never leaks into later tests.
    explicit Timeout(int32_t value) : saved(kesp_ipc_conn_timeout) { kesp_ipc_conn_timeout = value; }
    ~Timeout() { kesp_ipc_conn_timeout = saved; }
    int32_t saved;
};

TEST_F(CmdhGate, EmptyMapGivesZerosAndNoSummary)
{
    CommandThreads threads;
    // The fields start at 7 so the test proves that an empty map still overwrites every one of
    // them with zero.
    cmd_handler_ipc_info_t info{7, 7, 7};
    get_kesp_ipc_cmd_thread_info(info);
    EXPECT_EQ(info.numOfActiveCmdThreads, 0);
    EXPECT_EQ(info.numOfActiveCmdThreadsOverTimeout, 0);
    EXPECT_EQ(info.shouldRestart, 0);
    EXPECT_FALSE(log.Contains("IPC info summary"));
}

TEST_F(CmdhGate, ThreadsOverTheTimeoutAreCountedAndOnlyShortCommandsAskForARestart)
{
    FakeClock clock;
    const uint64_t now = clock.Wall();
    Timeout timeout(600);
    CommandThreads threads;
    // A live time of exactly 600 s against a 600 s time-out is not counted, so a thread must live
    // strictly longer than the time-out to be over it.
    threads.Add(3, now - 600 * kSec, "am_scan_cancel");          /* exactly at the time-out: not over */
    threads.Add(18, now - 601 * kSec, "am_scan_sync_manual");    /* long command: over, no restart */
    threads.Add(30, now - 900 * kSec, "am_recommendation_scan"); /* long command: over, no restart */
    threads.Add(1, now - 10 * kSec, "am_set_global_config");
    cmd_handler_ipc_info_t info{};
    get_kesp_ipc_cmd_thread_info(info);
    // All four threads count as active, but only the 601 s and 900 s ones are over. Codes 18 and
    // 30 do not ask for a restart, so the summary logs at level 4.
    EXPECT_EQ(info.numOfActiveCmdThreads, 4);
    EXPECT_EQ(info.numOfActiveCmdThreadsOverTimeout, 2);
    EXPECT_EQ(info.shouldRestart, 0);
    EXPECT_TRUE(log.Contains("[zv_am/7] | [CmdHandler] Cmd processing thread[0x101] name=am_scan_cancel, code=3, "
                             "createdTime=" + std::to_string(now - 600 * kSec) +
                             " (ns), liveTime=600000000000 (ns), timedout=0, shouldRestart=0"));
    EXPECT_TRUE(log.Contains("[zv_am/4] | [CmdHandler] Cmd processing thread[0x102] name=am_scan_sync_manual, "
                             "code=18"));
    EXPECT_TRUE(log.Contains("[zv_am/4] | [CmdHandler] IPC info summary: conn_timeout=600, "
                             "numOfActiveCmdThreads=4, numOfActiveCmdThreadsOverTimeout=2, shouldRestart=0"));

    // The log is emptied but the threads stay. Adding code 7 at 700 s makes three threads over,
    // and this one sets shouldRestart to 1. The per-thread line and the summary then log at level
    // 2.
    log.Clear();
    threads.Add(7, now - 700 * kSec, "am_stop_vm");
    get_kesp_ipc_cmd_thread_info(info);
    EXPECT_EQ(info.numOfActiveCmdThreadsOverTimeout, 3);
    EXPECT_EQ(info.shouldRestart, 1);
    EXPECT_TRUE(log.Contains("[zv_am/2] | [CmdHandler] Cmd processing thread[0x105] name=am_stop_vm, code=7"));
    EXPECT_TRUE(log.Contains("timedout=1, shouldRestart=1"));
    EXPECT_TRUE(log.Contains("[zv_am/2] | [CmdHandler] IPC info summary: conn_timeout=600, numOfActiveCmdThreads=5"));
}

TEST_F(CmdhGate, CreationTimeAheadOfTheClockIsReadAgainAndNeverWraps)
{
    FakeClock clock;
    const uint64_t now = clock.Wall();
    Timeout timeout(600);
    CommandThreads threads;
    // With a creation time 5 s ahead of the clock, the code reads the time again and logs a
    // warning. FakeClock returns the same value, so the live time is clamped to 0 instead of
    // wrapping the unsigned difference.
    threads.Add(1, now + 5 * kSec, "am_notify");
    cmd_handler_ipc_info_t info{};
    get_kesp_ipc_cmd_thread_info(info);
    EXPECT_EQ(info.numOfActiveCmdThreadsOverTimeout, 0);
    EXPECT_EQ(info.shouldRestart, 0);
    EXPECT_TRUE(log.Contains("[zv_am/4] | Warning: Get a new currentTime. " + std::to_string(now) + " (ns) -> " +
                             std::to_string(now) + " (ns)"));
    EXPECT_TRUE(log.Contains("liveTime=0 (ns), timedout=0"));
}

TEST_F(CmdhGate, NoTimeoutMeansNoThreadHangs)
{
    FakeClock clock;
    CommandThreads threads;
    threads.Add(1, clock.Wall() - 100000 * kSec, "am_notify");
    // A time-out of zero or below disables the check: even a 100000 s old thread is not counted as
    // over. Each pass builds its own Timeout, so the old value is restored between values.
    for (int32_t value : {0, -5}) {
        Timeout timeout(value);
        cmd_handler_ipc_info_t info{};
        get_kesp_ipc_cmd_thread_info(info);
        EXPECT_EQ(info.numOfActiveCmdThreads, 1);
        EXPECT_EQ(info.numOfActiveCmdThreadsOverTimeout, 0) << value;
        EXPECT_EQ(info.shouldRestart, 0) << value;
    }
}

TEST_F(CmdhGate, CheckOfTheCommandThreadsWritesTheRestartFlag)
{
    // The handler returns -1 both for a null event and for an event without a result buffer to
    // write into.
    EXPECT_EQ(handle_check_cmd_thread_status(nullptr), -1);
    OwnedEvent no_buffer(KESP_EVENT_MGMT_CHECK_CMD_THREAD_STATUS, nullptr);
    EXPECT_EQ(handle_check_cmd_thread_status(no_buffer.get()), -1);

    FakeClock clock;
    Timeout timeout(60);
    CommandThreads threads;
    OwnedEvent ev(KESP_EVENT_MGMT_CHECK_CMD_THREAD_STATUS, nullptr);
    ev->result = calloc(1, sizeof(int32_t));
    ev->result_size = sizeof(int32_t);
    *static_cast<int32_t *>(ev->result) = 7;
    EXPECT_EQ(handle_check_cmd_thread_status(ev.get()), 0);
    EXPECT_EQ(*static_cast<int32_t *>(ev->result), 0);
    EXPECT_FALSE(log.Contains("Forced to restart"));

    // A thread 61 s old against a 60 s time-out turns the written flag into 1 and logs the
    // forced-restart line.
    threads.Add(2, clock.Wall() - 61 * kSec, "am_set_vm_config");
    EXPECT_EQ(handle_check_cmd_thread_status(ev.get()), 0);
    EXPECT_EQ(*static_cast<int32_t *>(ev->result), 1);
    EXPECT_TRUE(log.Contains(
        "[zv_am/2] | [CmdHandler] Forced to restart KESP since one of IPC thread is over timeout."));
}

TEST_F(CmdhGate, ReplyConventions)
{
    OwnedEvent ev(0x7a0001, nullptr);
    // With no result, cmdh_reply_int returns the fallback it was given. cmdh_reply_take_buffer
    // returns 0 and leaves the out-parameter alone, and cmdh_reply_text leaves the string as it
    // was.
    EXPECT_EQ(cmdh_reply_int(ev.get(), -1), -1);
    EXPECT_EQ(cmdh_reply_int(ev.get(), 0), 0);
    void *out = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(cmdh_reply_take_buffer(ev.get(), &out), 0);
    EXPECT_EQ(out, reinterpret_cast<void *>(0x1)) << "no result leaves the out-parameter";
    wxString text("kept");
    cmdh_reply_text(ev.get(), &text);
    EXPECT_EQ(text, "kept");

    int32_t value = 42;
    ev->result = HeapCopy(value);
    ev->result_size = sizeof(value);
    EXPECT_EQ(cmdh_reply_int(ev.get(), -1), 42);
    // Taking the buffer hands its ownership to the caller. The event's result and size are reset,
    // and the caller must free the buffer.
    EXPECT_EQ(cmdh_reply_take_buffer(ev.get(), &out), 0);
    ASSERT_NE(out, reinterpret_cast<void *>(0x1));
    EXPECT_EQ(*static_cast<int32_t *>(out), 42);
    EXPECT_EQ(ev->result, nullptr);
    EXPECT_EQ(ev->result_size, 0u);
    free(out);

    struct TextCase {
        std::string bytes;
        uint64_t size;
        std::string want;
    };
    // A size of npos reads up to the first NUL, while an explicit size keeps embedded NULs or
    // truncates. Bytes that are not UTF-8 give an empty text, and this holds for both std::string
    // and wxString.
    const TextCase cases[] = {
        {std::string("h\xc3\xa9llo\0tail", 11), static_cast<uint64_t>(wxString::npos), "h\xc3\xa9llo"},
        {std::string("abc\0de", 6), 6, std::string("abc\0de", 6)},
        {"abcdef", 3, "abc"},
        {"bad \xff text", static_cast<uint64_t>(wxString::npos), ""},
    };
    for (const TextCase &c : cases) {
        ev->result = malloc(c.bytes.size() + 1);
        memcpy(ev->result, c.bytes.data(), c.bytes.size());
        // A terminating NUL is added past the copied bytes, so npos-sized reads stop inside the
        // allocation.
        static_cast<char *>(ev->result)[c.bytes.size()] = '\0';
        ev->result_size = c.size;
        std::string got = "old";
        cmdh_reply_text(ev.get(), &got);
        EXPECT_EQ(got, c.want);
        wxString wide = "old";
        cmdh_reply_text(ev.get(), &wide);
        wxScopedCharBuffer utf8 = wide.utf8_str();
        EXPECT_EQ(std::string(utf8.data(), utf8.length()), c.want);
        free(ev->result);
        // After freeing, the pointer is cleared so the event holds no dangling result.
        ev->result = nullptr;
    }
}

TEST_F(CmdhGate, GenericSenderAnswersTheFirstWordOfTheResult)
{
    StandinModule target(0x7a0000, "rc=7");
    int32_t *payload = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    *payload = 5;
    // The target receives the event with source 0x132000 and the given type and payload size. The
    // sender answers 7 from the target's result, and a target that sets no result yields -1.
    EXPECT_EQ(send_command_event(0x7a0000, "vm", 0x7a0003, payload, sizeof(int32_t)), 7);
    ASSERT_EQ(target.Calls(), 1);
    EXPECT_EQ(target.Last().source, 0x132000u);
    EXPECT_EQ(target.Last().type, 0x7a0003u);
    EXPECT_EQ(target.Last().payload_size, sizeof(int32_t));

    StandinModule silent(0x7b0000);
    EXPECT_EQ(send_command_event(0x7b0000, nullptr, 0x7b0001, malloc(8), 8), -1) << "no result: -1";
}

} // namespace
