/* Log pipeline: line format, message limits, thread uuids, the queue bound, the log
 * thread end to end, rotation, guest logs and the guest list, an unopenable folder.
 * The pipeline's state is process-wide: every test starts and stops it inside the
 * fixture, in its own temporary folder, and puts the globals back. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"
#include "kesp_test_support.h"

/* Exported by the framework: the per-thread id printed in log lines. */
uint32_t kesp_platform_thread_id();

namespace fs = std::filesystem;

namespace {

// getline splits on '\n', so a trailing newline adds no empty last entry, and a '\r' stays inside
// its line.
std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Each search restarts one past the previous match, so overlapping matches count: "aa" in "aaa"
// gives 2.
size_t CountOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// Returns bare file names, sorted by the set; directory_iterator throws if dir does not exist.
std::set<std::string> Listing(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Upper-case hex with no prefix or leading zeros, matching how the expected frames print the pid
// and thread id: 4660 gives "1234".
std::string Hex(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%X", v);
    return buf;
}

/* Sends one file descriptor (1 or 2) into a file until Stop. */
class FdCapture {
public:
    // Both stdio streams are flushed first, so that text buffered before the capture does not end
    // up in the file. A copy of the original descriptor is kept in m_saved, and fd is then pointed
    // at the new file.
    FdCapture(int fd, std::string path) : m_fd(fd), m_path(std::move(path))
    {
        fflush(stdout);
        fflush(stderr);
        m_saved = dup(fd);
        int f = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(f, fd);
        close(f);
    }
    ~FdCapture() { Stop(); }
    // The first call flushes what stdio buffered into the capture, puts the saved descriptor back
    // and closes the copy. Later calls, including the destructor's, only reread the file.
    std::string Stop()
    {
        if (m_saved >= 0) {
            fflush(stdout);
            fflush(stderr);
            dup2(m_saved, m_fd);
            close(m_saved);
            m_saved = -1;
        }
        return ReadFile(m_path);
    }

private:
    int m_fd;
    std::string m_path;
    // Reset to -1 once the descriptor is restored; Stop uses this to tell whether it already ran.
    int m_saved = -1;
};

/* A temporary root with log/ (the log folder and working folder) and cap/ (captures). */
class LogTest : public ::testing::Test {
protected:
    // mkdtemp rewrites its template in place, so the string is copied into a writable,
    // null-terminated buffer. TMPDIR is used only when it is set and non-empty.
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                            "/kesp_log_test.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        m_root = buf.data();
        m_dir = m_root + "/log";
        m_cap = m_root + "/cap";
        fs::create_directory(m_dir);
        fs::create_directory(m_cap);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        m_old_cwd = cwd;
        // The working folder becomes log/, so relative names such as zv_am-guest.ini, in the tests
        // and in TearDown, resolve there.
        ASSERT_EQ(chdir(m_dir.c_str()), 0);

        // The caller's globals are saved before the mask is opened to every level, so TearDown can
        // put them back.
        m_saved_mask = kesp_log_mask;
        m_saved_mb = kesp_log_file_MB;
        m_saved_count = kesp_log_file_count;
        m_saved_queue = kesp_log_queue_size;
        KESP_LOG_SET_MASK(0xff);
        ASSERT_EQ(kesp_log_key_init(), 0);
        /* The fixed paths log once when first made; let that happen outside the counts. */
        KESPPrefix::GetInstance();
        // The old path string is freed before it is replaced, and every log file of the test goes
        // to the temporary log/.
        g_free(kesp_log_path);
        kesp_log_path = g_strdup(m_dir.c_str());
        // Messages left queued by the setup above are discarded first, and only then is the drop
        // counter sampled, so the tests measure drops against this baseline.
        DrainQueue();
        m_drops0 = q_drop_len;
    }

    void TearDown() override
    {
        // A test that failed between Start and Stop still has its log thread stopped here.
        if (m_running)
            Stop();
        /* Forget any guest list: without the file the list is emptied. */
        unlink("zv_am-guest.ini");
        // Running the monitor after the guest file is removed empties the list; its report is
        // written to /dev/null.
        FILE *null_file = fopen("/dev/null", "w");
        if (null_file != nullptr) {
            kesp_log_monitor(null_file);
            fclose(null_file);
        }
        // Clears any uuid that a test set on the test thread itself.
        kesp_log_set_uuid(nullptr);
        // Discards what a test left queued, such as messages logged after fini.
        DrainQueue();
        g_free(kesp_log_path);
        kesp_log_path = nullptr;
        KESP_LOG_SET_MASK(m_saved_mask);
        kesp_log_file_MB = m_saved_mb;
        kesp_log_file_count = m_saved_count;
        kesp_log_queue_size = m_saved_queue;
        EXPECT_EQ(chdir(m_old_cwd.c_str()), 0);
        std::error_code ec;
        // Owner permissions are restored on the root before removal; failures go into ec instead
        // of throwing.
        fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::add, ec);
        // Setting KESP_LOG_TEST_KEEP leaves the temporary folder on disk for inspection.
        if (getenv("KESP_LOG_TEST_KEEP") == nullptr)
            fs::remove_all(m_root, ec);
    }

    // Pops without blocking until the queue is empty and deletes each message with the framework's
    // own function. A null queue means the pipeline was never created.
    static void DrainQueue()
    {
        if (kesp_log_queue == nullptr)
            return;
        gpointer item;
        while ((item = g_async_queue_try_pop(kesp_log_queue)) != nullptr)
            kesp_log_message_delete(static_cast<kesp_log_message *>(item));
    }

    void Start()
    {
        kesp_log_init();
        m_running = true;
    }

    void Stop()
    {
        // fini leaves kesp_log_handler installed as GLib's default handler, as the fini test
        // relies on, so the GLib default is put back to keep later messages off the stopped queue.
        kesp_log_fini();
        g_log_set_default_handler(g_log_default_handler, nullptr);
        m_running = false;
    }

    std::string LogPath(const std::string &name) const { return m_dir + "/" + name; }
    std::string CapPath(const std::string &name) const { return m_cap + "/" + name; }

    std::string m_root, m_dir, m_cap, m_old_cwd;
    int m_saved_mask = 0, m_saved_mb = 0, m_saved_count = 0, m_saved_queue = 0;
    int m_drops0 = 0;
    bool m_running = false;
};

/* Runs fn in a new thread that carries the given uuid (or none). */
void InThread(const char *uuid, const std::function<void()> &fn)
{
    // Captures by reference; the join before return keeps uuid and fn alive while the thread runs.
    // A new thread starts with no uuid, so a null uuid runs fn with none.
    std::thread t([&] {
        if (uuid != nullptr)
            kesp_log_set_uuid(uuid);
        fn();
    });
    t.join();
}

// Local time to the second; the caller appends the microseconds from the message's own timestamp.
std::string ExpectedDate(long sec)
{
    time_t t = sec;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

} // namespace

/* ---- line format and messages, without the log thread */

TEST_F(LogTest, FormatWritesOneLineToFileStdoutAndSecondFile)
{
    // shown_text is the text as the line must show it: each '\r' and '\n' becomes a space, so
    // "a\rb\nc\r\n" becomes "a b c  ", and a null text shows as empty.
    struct Case {
        const char *domain;
        const char *uuid;
        const char *text;
        const char *shown_text;
    } cases[] = {
        {"dom", "vm-7", "a\rb\nc\r\n", "a b c  "},
        {nullptr, nullptr, "plain", "plain"},
        {"log", "0000-0000-0000", nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown_text);
        std::string expected;
        std::string out;
        {
            FILE *first = fopen(LogPath("first").c_str(), "w");
            FILE *second = fopen(LogPath("second").c_str(), "w");
            ASSERT_TRUE(first && second);
            // The message is built inside the thread, so it takes that thread's uuid, thread id
            // and sequence number. The expected line is then built from the message's own fields.
            InThread(c.uuid, [&] {
                kesp_log_message *m = kesp_log_message_new(c.domain, 32, c.text);
                ASSERT_NE(m, nullptr);
                char usec[16];
                snprintf(usec, sizeof(usec), "%06ld", m->time.tv_usec);
                // Frame layout: date.microseconds, ": ", text, " | PID:TID:SEQ:uuid:domain". An
                // absent uuid or domain prints as an empty field.
                expected = ExpectedDate(m->time.tv_sec) + "." + usec + ": " + c.shown_text +
                           " | " + Hex(getpid()) + ":" + Hex(kesp_platform_thread_id()) + ":" +
                           std::to_string(m->seq) + ":" + (c.uuid ? c.uuid : "") + ":" +
                           (c.domain ? c.domain : "") + "\n";
                FdCapture cap(1, CapPath("stdout"));
                // With 1 as the third argument the line also reaches stdout, which is captured
                // here, so the same line must appear in all three places.
                kesp_log_format_log(first, m, 1, second);
                out = cap.Stop();
                kesp_log_message_delete(m);
            });
            fclose(first);
            fclose(second);
        }
        EXPECT_EQ(ReadFile(LogPath("first")), expected);
        EXPECT_EQ(ReadFile(LogPath("second")), expected);
        EXPECT_EQ(out, expected);
    }
}

TEST_F(LogTest, MessageCapsTextsAndCountsEveryMessage)
{
    const std::string big(10 * 1024, 'x');
    const std::string long_name(100, 'd');
    // The new and delete counters are process-wide, so the test checks how much they change rather
    // than their values.
    int new0 = g_log_new_count, del0 = g_log_delete_count;

    // The thread's 60-character uuid comes back cut to its first 47 characters in the message.
    InThread(std::string(60, 'u').c_str(), [&] {
        kesp_log_message *a = kesp_log_message_new(long_name.c_str(), 32, big.c_str());
        kesp_log_message *b = kesp_log_message_new(nullptr, 32, nullptr);
        ASSERT_TRUE(a && b);
        // An overlong text and domain are cut to the framework limits rather than refused.
        EXPECT_EQ(strlen(a->text), size_t(KESP_LOG_TEXT_MAX));
        EXPECT_EQ(strlen(a->domain), size_t(KESP_LOG_NAME_MAX));
        EXPECT_EQ(std::string(a->uuid), std::string(47, 'u'));
        EXPECT_EQ(b->text, nullptr);
        EXPECT_EQ(b->domain, nullptr);
        // Messages made one after the other get consecutive seq values.
        EXPECT_EQ(b->seq, a->seq + 1);
        EXPECT_EQ(a->pid, uint32_t(getpid()));
        EXPECT_EQ(a->tid, kesp_platform_thread_id());
        kesp_log_message_delete(a);
        kesp_log_message_delete(b);
        kesp_log_message_delete(nullptr); /* counted too */
    });
    EXPECT_EQ(g_log_new_count - new0, 2);
    EXPECT_EQ(g_log_delete_count - del0, 3);

    /* The direct writer cuts at its buffer and names its lines "log". */
    FILE *f = fopen(LogPath("direct").c_str(), "w");
    ASSERT_NE(f, nullptr);
    {
        FdCapture cap(1, CapPath("stdout"));
        // kesp_log_log returns the FILE it was given.
        EXPECT_EQ(kesp_log_log(f, "%s", big.c_str()), f);
    }
    fclose(f);
    std::string line = ReadFile(LogPath("direct"));
    ASSERT_EQ(SplitLines(line).size(), 1u);
    // The text sits between the first ": " after the time and the first " | "; the direct writer
    // keeps one byte less than its buffer, leaving room for the terminator.
    size_t start = line.find(": ") + 2;
    size_t end = line.find(" | ", start);
    EXPECT_EQ(end - start, size_t(KESP_LOG_DIRECT_BUF - 1));
    // The frame ends with an empty uuid followed by the domain "log".
    EXPECT_EQ(line.substr(line.size() - 6), "::log\n");
}

TEST_F(LogTest, SequenceWrapsToOneAndIdsFollowAFork)
{
    // Setting the counter just below INT32_MAX shows that seq comes from it: the next message gets
    // INT32_MAX, and the one after wraps to 1 rather than 0 or a negative value.
    g_log_new_count = INT32_MAX - 1;
    kesp_log_message *a = kesp_log_message_new(nullptr, 32, "a");
    kesp_log_message *b = kesp_log_message_new(nullptr, 32, "b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->seq, INT32_MAX);
    EXPECT_EQ(b->seq, 1);
    kesp_log_message_delete(a);
    kesp_log_message_delete(b);

    /* A forked child (the monitor's new worker) stamps its own ids. */
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kesp_log_message *m = kesp_log_message_new(nullptr, 32, "child");
        bool ok = m != nullptr && m->pid == uint32_t(getpid()) && m->tid == kesp_platform_thread_id();
        // _exit skips atexit handlers and gtest's teardown in the child; only the exit status
        // reports the result.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LogTest, ThreadUuidShownOnlyWhenItCanNameAFile)
{
    // As the table shows, a uuid containing '/', '.' or a space, or starting with '_', is refused
    // and the thread gets none. "-x" and "" are kept for display but cannot name a guest log.
    struct Case {
        const char *set;
        const char *got; /* nullptr: the thread's lines carry no uuid */
        int valid;       /* may name a guest log */
    } cases[] = {
        {"0000-0000-0000", "0000-0000-0000", 1},
        {"Vm9-a", "Vm9-a", 1},
        {"../x", nullptr, 0},
        {"a/b", nullptr, 0},
        {"a.b", nullptr, 0},
        {"_x", nullptr, 0},
        {"a b", nullptr, 0},
        {"-x", "-x", 0},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set);
        InThread(c.set, [&] {
            const char *got = kesp_log_get_uuid();
            if (c.got == nullptr) {
                EXPECT_EQ(got, nullptr);
            } else {
                EXPECT_STREQ(got, c.got);
            }
        });
        // Validity depends on the string alone, not on the thread that set it.
        EXPECT_EQ(kesp_log_uuid_valid(c.set), c.valid);
    }
    InThread(nullptr, [] { EXPECT_EQ(kesp_log_get_uuid(), nullptr); });
    InThread("vm", [] {
        // Setting null clears the existing uuid and returns 0.
        EXPECT_EQ(kesp_log_set_uuid(nullptr), 0);
        EXPECT_EQ(kesp_log_get_uuid(), nullptr);
    });
}

TEST_F(LogTest, UuidChangeIsLoggedOnce)
{
    LogCapture capture;
    InThread(nullptr, [] {
        // Only a switch from one uuid to a different one is logged, so the first set and the
        // repeat of vm-a are silent and the log holds exactly one change line.
        EXPECT_EQ(kesp_log_set_uuid("vm-a"), 4);
        EXPECT_EQ(kesp_log_set_uuid("vm-a"), 4);
        EXPECT_EQ(kesp_log_set_uuid("vm-b"), 4);
    });
    EXPECT_EQ(capture.Count("thread uuid change"), 1u);
    EXPECT_TRUE(capture.Contains("[zv_am/5] | thread uuid change 'vm-a' -> 'vm-b' | "));
}

TEST_F(LogTest, HandlerDropsAtTheBoundAndCountsTheDrops)
{
    // Runs without the log thread, so nothing consumes the queue and its length shows exactly what
    // the handler kept.
    ASSERT_EQ(kesp_log_thread, nullptr);
    if (kesp_log_queue == nullptr)
        kesp_log_queue = g_async_queue_new();
    struct Case {
        int bound;
        int sent;
        int queued;
    } cases[] = {{3, 5, 3}, {1, 4, 1}, {0, 4, 1}, {-5, 3, 1}, {10000, 50, 50}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bound);
        kesp_log_queue_size = c.bound;
        int drops0 = q_drop_len;
        for (int i = 0; i < c.sent; ++i)
            kesp_log_handler(nullptr, G_LOG_LEVEL_MESSAGE, "m", nullptr);
        EXPECT_EQ(g_async_queue_length(kesp_log_queue), c.queued);
        // Every message that was not queued is counted in q_drop_len.
        EXPECT_EQ(q_drop_len - drops0, c.sent - c.queued);
        // Emptied between cases, so each bound starts from an empty queue.
        DrainQueue();
    }
}

TEST_F(LogTest, GlibMessageInsideTheLogThreadBypassesTheQueue)
{
    ASSERT_EQ(kesp_log_thread, nullptr);
    if (kesp_log_queue == nullptr)
        kesp_log_queue = g_async_queue_new();
    kesp_log_info *main_log = kesp_log_info_new("zv_am", nullptr);
    ASSERT_NE(main_log, nullptr);
    ASSERT_NE(main_log->file, nullptr);
    kesp_am_log = main_log;
    // Setting kesp_log_tid to this thread's id makes the handler treat the caller as the log
    // thread.
    kesp_log_tid = kesp_platform_thread_id(); /* pretend to be the log thread */
    {
        FdCapture cap(1, CapPath("stdout"));
        // On the log thread, messages from domain "GLib" or "glib" go straight to kesp_am_log with
        // a ">> Log from log module:" prefix, and a null message shows as "none". "GLib-GIO" is
        // not matched, and a message from another thread is queued, so two messages end up queued
        // and none of them in the file.
        kesp_log_handler("GLib", G_LOG_LEVEL_CRITICAL, "inside", nullptr);
        kesp_log_handler("glib", G_LOG_LEVEL_CRITICAL, nullptr, nullptr);
        kesp_log_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, "queued-1", nullptr);
        std::thread([] { kesp_log_handler("GLib", G_LOG_LEVEL_CRITICAL, "queued-2", nullptr); })
            .join();
    }
    // Reset before main_log is deleted, so later handler calls do not write through the deleted
    // record.
    kesp_log_tid = 0;
    kesp_am_log = nullptr;
    kesp_log_info_delete(main_log);

    std::string log = ReadFile(LogPath("zv_am.log"));
    EXPECT_EQ(CountOf(log, "[zv_am/5] | >> Log from log module: inside | "), 1u);
    EXPECT_EQ(CountOf(log, "[zv_am/5] | >> Log from log module: none | "), 1u);
    EXPECT_EQ(log.find("queued"), std::string::npos);
    EXPECT_EQ(g_async_queue_length(kesp_log_queue), 2);
}

/* ---- the log thread end to end */

TEST_F(LogTest, PipelineWritesEveryLineOnceEchoedToStdout)
{
    // Three threads with distinct uuids log 200 lines each; the checks below need every line to
    // arrive once, in its thread's order.
    const int kThreads = 3, kEach = 200;
    std::string out, err;
    {
        FdCapture cap_out(1, CapPath("stdout"));
        FdCapture cap_err(2, CapPath("stderr"));
        Start();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                std::string uuid = "vm-" + std::to_string(t);
                kesp_log_set_uuid(uuid.c_str());
                for (int i = 0; i < kEach; ++i)
                    KESP_LOG(KESP_LOG_ERR, "t%d n%d", t, i);
            });
        for (auto &t : threads)
            t.join();
        // The embedded "\r\n" becomes two spaces, checked below as "multi  line".
        KESP_LOG(KESP_LOG_ERR, "multi\r\nline");
        KESP_LOG(KESP_LOG_ERR, "%s", std::string(10 * 1024, 'k').c_str());
        Stop();
        out = cap_out.Stop();
        err = cap_err.Stop();
    }
    std::string log = ReadFile(LogPath("zv_am.log"));
    std::vector<std::string> lines = SplitLines(log);
    for (int t = 0; t < kThreads; ++t) {
        int next = 0;
        int last_seq = -1;
        // The frame is searched from the end of the line, so text inside the message cannot be
        // taken for it.
        const std::string tag = " | " + Hex(getpid()) + ":";
        for (const auto &line : lines) {
            std::string needle = "[zv_am/3] | t" + std::to_string(t) + " n";
            size_t at = line.find(needle);
            if (at == std::string::npos)
                continue;
            // atoi stops at the first non-digit, so it reads only the counter after "n".
            int n = atoi(line.c_str() + at + needle.size());
            EXPECT_EQ(n, next) << line;
            next = n + 1;
            /* "... | PID:TID:SEQ:vm-t:" with an empty domain */
            size_t frame = line.rfind(tag);
            ASSERT_NE(frame, std::string::npos) << line;
            std::vector<std::string> f;
            std::stringstream ss(line.substr(frame + 3));
            std::string part;
            while (std::getline(ss, part, ':'))
                f.push_back(part);
            // Four fields: pid, tid, seq and uuid. getline yields no field for the empty domain
            // after the last colon.
            ASSERT_EQ(f.size(), 4u) << line;
            EXPECT_EQ(f[3], "vm-" + std::to_string(t));
            int seq = atoi(f[2].c_str());
            EXPECT_GT(seq, last_seq);
            last_seq = seq;
            EXPECT_EQ(line.back(), ':');
        }
        EXPECT_EQ(next, kEach) << "thread " << t;
    }
    EXPECT_EQ(CountOf(log, "multi  line"), 1u);
    size_t k = log.find("[zv_am/3] | kkk");
    ASSERT_NE(k, std::string::npos);
    // The "[zv_am/3] | " prefix is part of the capped text, so the distance from k to the next
    // separator is exactly KESP_LOG_TEXT_MAX. The search starts 12 characters in, past the
    // prefix's own " | ".
    EXPECT_EQ(log.find(" | ", k + 12) - k, size_t(KESP_LOG_TEXT_MAX)); /* cut: no source frame */
    /* every line of the file was echoed */
    for (const auto &line : lines)
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line;
    // On stderr, the log thread reports opening the file and entering and leaving its main loop.
    EXPECT_NE(err.find("fopen " + LogPath("zv_am.log") + " ok.\n"), std::string::npos);
    EXPECT_NE(err.find("--> kesp_log_mainloop()\n"), std::string::npos);
    EXPECT_NE(err.find("<-- kesp_log_mainloop()\n"), std::string::npos);
}

TEST_F(LogTest, FiniWritesWhatWaitsAndLaterMessagesStayQueued)
{
    const int kCount = 5000;
    {
        FdCapture cap(1, CapPath("stdout"));
        Start();
        for (int i = 0; i < kCount; ++i)
            KESP_LOG(KESP_LOG_ERR, "drain %d", i);
        kesp_log_fini(); /* the handler stays installed */
        KESP_LOG(KESP_LOG_ERR, "after fini");
        KESP_LOG(KESP_LOG_ERR, "after fini");
        g_log_set_default_handler(g_log_default_handler, nullptr);
        m_running = false;
    }
    std::string log = ReadFile(LogPath("zv_am.log"));
    // All 5000 lines logged before fini are written and none is dropped, so fini writes out what
    // is queued before the thread ends.
    EXPECT_EQ(CountOf(log, "[zv_am/3] | drain "), size_t(kCount));
    EXPECT_EQ(q_drop_len, m_drops0);
    // Messages logged after fini are neither written nor dropped: they stay queued as two entries,
    // and TearDown drains them.
    EXPECT_EQ(log.find("after fini"), std::string::npos);
    EXPECT_EQ(g_async_queue_length(kesp_log_queue), 2);
    // fini also frees and clears kesp_log_path and sets kesp_log_stop.
    EXPECT_EQ(kesp_log_path, nullptr);
    EXPECT_EQ(kesp_log_stop, 1);
}

TEST_F(LogTest, BurstFromEightThreadsNeverBlocksAndAccountsForEveryMessage)
{
    const int kThreads = 8, kEach = 2000;
    // A bound of 64 against 16000 messages from eight threads forces drops. The handler must not
    // block, and written plus dropped must add up to everything sent.
    kesp_log_queue_size = 64;
    {
        FdCapture cap(1, CapPath("stdout"));
        Start();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < kEach; ++i)
                    KESP_LOG(KESP_LOG_ERR, "burst");
            });
        for (auto &t : threads)
            t.join();
        Stop();
    }
    std::string log = ReadFile(LogPath("zv_am.log"));
    size_t written = CountOf(log, "[zv_am/3] | burst | ");
    size_t dropped = size_t(q_drop_len - m_drops0);
    EXPECT_EQ(written + dropped, size_t(kThreads * kEach));
}

/* ---- rotation */

TEST_F(LogTest, RotationKeepsTheFileCountAndShiftsTheNumbers)
{
    // With kesp_log_file_MB at 1, a 1048576-byte pad after the first line counts as reaching the
    // limit, as the big cases show.
    kesp_log_file_MB = 1;
    const std::string pad(1024 * 1024, '.');
    struct Case {
        int count;
        std::vector<std::string> existing; /* numbered files before */
        bool big;                          /* current file at the limit */
        std::set<std::string> after;
        std::vector<std::string> rotated_lines; /* in the file that became -01 */
    } cases[] = {
        {5, {}, true, {"zv_am.log", "zv_am-01.log"},
         {"Check log rotate zv_am 0/5 drop:", "acceess file " + LogPath("zv_am-03.log") + " failed (2) ",
          "acceess file " + LogPath("zv_am-02.log") + " failed (2) ",
          "acceess file " + LogPath("zv_am-01.log") + " failed (2) ",
          "mv " + LogPath("zv_am.log") + " -> " + LogPath("zv_am-01.log") + " success"}},
        {2, {"zv_am-01.log"}, true, {"zv_am.log", "zv_am-01.log"}, {"mv " + LogPath("zv_am.log")}},
        {3, {"zv_am-01.log", "zv_am-02.log"}, true, {"zv_am.log", "zv_am-01.log", "zv_am-02.log"},
         {"mv " + LogPath("zv_am-01.log") + " -> " + LogPath("zv_am-02.log") + " success"}},
        {5, {}, false, {"zv_am.log"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        // The folder is emptied before each case, so files from the previous case do not count.
        for (const auto &name : Listing(m_dir))
            fs::remove(LogPath(name));
        for (const auto &name : c.existing)
            WriteFile(LogPath(name), "old " + name + "\n");
        kesp_log_file_count = c.count;
        kesp_log_info *info = kesp_log_info_new("zv_am", nullptr);
        ASSERT_TRUE(info && info->file);
        fputs("current-generation\n", info->file);
        if (c.big)
            fwrite(pad.data(), 1, pad.size(), info->file);
        fflush(info->file);
        {
            FdCapture cap(1, CapPath("stdout"));
            kesp_log_rotate(info);
        }
        // One rotation is counted when the file was big. Otherwise nothing is moved, and only the
        // check line "0/5" is written.
        EXPECT_EQ(info->rotate_count, c.big ? 1 : 0);
        // After rotating, the record holds a newly opened current file.
        ASSERT_NE(info->file, nullptr);
        kesp_log_info_delete(info);
        EXPECT_EQ(Listing(m_dir), c.after);
        if (c.big) {
            std::string rotated = ReadFile(LogPath("zv_am-01.log"));
            // rfind at 0 is a prefix check: the file now named -01 begins with what was written
            // before the rotation.
            EXPECT_EQ(rotated.rfind("current-generation\n", 0), 0u);
            for (const auto &l : c.rotated_lines)
                EXPECT_NE(rotated.find(l), std::string::npos) << l;
            if (c.count == 3) {
                EXPECT_EQ(ReadFile(LogPath("zv_am-02.log")), "old zv_am-01.log\n");
            }
        } else {
            EXPECT_NE(ReadFile(LogPath("zv_am.log")).find("Check log rotate zv_am 0/5"),
                      std::string::npos);
        }
    }

    /* A count below 2 never rotates. */
    kesp_log_file_count = 1;
    // A count of 1 logs that rotation is disabled and never creates -01, even past the size limit.
    kesp_log_info *info = kesp_log_info_new("zv_am", nullptr);
    ASSERT_TRUE(info && info->file);
    fwrite(pad.data(), 1, pad.size(), info->file);
    fflush(info->file);
    {
        FdCapture cap(1, CapPath("stdout"));
        kesp_log_rotate(info);
    }
    kesp_log_info_delete(info);
    EXPECT_NE(ReadFile(LogPath("zv_am.log")).find("Disable log rotate because log count = 1"),
              std::string::npos);
    EXPECT_EQ(Listing(m_dir).count("zv_am-01.log"), 0u);
}

TEST_F(LogTest, RotationRepeatedKeepsNewestGenerations)
{
    kesp_log_file_MB = 1;
    kesp_log_file_count = 3;
    const std::string pad(1024 * 1024, '.');
    kesp_log_info *info = kesp_log_info_new("zv_am", nullptr);
    ASSERT_TRUE(info && info->file);
    {
        FdCapture cap(1, CapPath("stdout"));
        // Each generation line is written first and then pushed over the limit. With count 3 only
        // the two newest rotated generations remain, 4 in -01 and 3 in -02; older ones fall off.
        for (int gen = 1; gen <= 4; ++gen) {
            fprintf(info->file, "generation %d\n", gen);
            fwrite(pad.data(), 1, pad.size(), info->file);
            fflush(info->file);
            kesp_log_rotate(info);
        }
    }
    EXPECT_EQ(info->rotate_count, 2);
    kesp_log_info_delete(info);
    EXPECT_EQ(Listing(m_dir), (std::set<std::string>{"zv_am.log", "zv_am-01.log", "zv_am-02.log"}));
    EXPECT_EQ(ReadFile(LogPath("zv_am-01.log")).rfind("generation 4\n", 0), 0u);
    EXPECT_EQ(ReadFile(LogPath("zv_am-02.log")).rfind("generation 3\n", 0), 0u);
}

TEST_F(LogTest, PipelineLooksAtTheSizeOnTheFirstAndEveryThousandthLine)
{
    kesp_log_file_MB = 1;
    kesp_log_file_count = 3;
    // The current file already holds 1 MiB plus a newline, so the first line written finds it
    // full.
    WriteFile(LogPath("zv_am.log"), std::string(1024 * 1024, '.') + "\n");
    const std::string body(1100, 'b');
    {
        FdCapture cap(1, CapPath("stdout"));
        Start();
        KESP_LOG(KESP_LOG_ERR, "line-1");
        for (int i = 2; i <= 1000; ++i)
            KESP_LOG(KESP_LOG_ERR, "line-%d %s", i, body.c_str());
        KESP_LOG(KESP_LOG_ERR, "line-1001");
        KESP_LOG(KESP_LOG_ERR, "line-1002");
        Stop();
    }
    EXPECT_EQ(Listing(m_dir), (std::set<std::string>{"zv_am.log", "zv_am-01.log", "zv_am-02.log"}));
    /* line 1 found the old file full: rotated right after it */
    std::string oldest = ReadFile(LogPath("zv_am-02.log"));
    EXPECT_NE(oldest.find("[zv_am/3] | line-1 | "), std::string::npos);
    EXPECT_EQ(oldest.find("line-2 "), std::string::npos);
    /* lines 2..1000 crossed the limit, but only line 1001 looked again */
    std::string middle = ReadFile(LogPath("zv_am-01.log"));
    EXPECT_NE(middle.find("[zv_am/3] | line-2 "), std::string::npos);
    EXPECT_NE(middle.find("[zv_am/3] | line-1001 | "), std::string::npos);
    EXPECT_NE(middle.find("Check log rotate zv_am 1/3"), std::string::npos);
    std::string current = ReadFile(LogPath("zv_am.log"));
    EXPECT_NE(current.find("[zv_am/3] | line-1002 | "), std::string::npos);
    EXPECT_EQ(current.find("line-1001"), std::string::npos);
}

/* ---- guest logs and the guest list */

TEST_F(LogTest, GuestLinesCopiedOnlyForListedValidUuids)
{
    // Only vm-1 ends up listed: vm-2's line keeps its carriage return, the other names fail
    // validation, and the empty last line lists nothing.
    WriteFile("zv_am-guest.ini", "vm-1\nvm-2\r\n../x\na/b\n_x\n\n");
    {
        FdCapture cap(1, CapPath("stdout"));
        Start();
        struct Sender {
            const char *uuid;
            const char *text;
        } senders[] = {{"vm-1", "from-vm-1"}, {"vm-2", "from-vm-2"}, {"../x", "from-dotdot"},
                       {"a/b", "from-slash"},  {"_x", "from-underscore"}, {"-x", "from-dash"},
                       {"", "from-empty"},      {"vm-9", "from-unlisted"}};
        for (const auto &s : senders)
            InThread(s.uuid, [&] { KESP_LOG(KESP_LOG_ERR, "%s", s.text); });
        Stop();
    }
    // A guest file is created only for a listed, valid uuid and only in the log folder; nothing
    // new appears in the root beside log/ and cap/.
    EXPECT_EQ(Listing(m_dir),
              (std::set<std::string>{"zv_am.log", "zv_am-guest.ini", "zv_am-guest-vm-1.log"}));
    EXPECT_TRUE(Listing(m_root).count("log") && Listing(m_root).size() == 2u);

    std::string guest = ReadFile(LogPath("zv_am-guest-vm-1.log"));
    EXPECT_EQ(CountOf(guest, "from-"), 1u);
    std::string copied;
    for (const auto &line : SplitLines(guest))
        if (line.find("[zv_am/3] | from-vm-1 | ") != std::string::npos)
            copied = line;
    ASSERT_FALSE(copied.empty());
    // The copied line keeps its uuid frame and ends ":vm-1:" with an empty domain.
    EXPECT_EQ(copied.substr(copied.size() - 6), ":vm-1:");

    std::string log = ReadFile(LogPath("zv_am.log"));
    EXPECT_NE(log.find(copied + "\n"), std::string::npos);
    EXPECT_NE(log.find(">>create log for vm-1 | "), std::string::npos);
    // A uuid kept for display but not valid as a file name, such as "-x" or "", gets a ">> BUG"
    // note in the main log.
    EXPECT_NE(log.find(">> BUG below message should be fixed: (-x)  | "), std::string::npos);
    EXPECT_NE(log.find(">> BUG below message should be fixed: ()  | "), std::string::npos);
    for (const char *hidden : {"from-dotdot", "from-slash", "from-underscore"}) {
        size_t at = log.find(hidden);
        ASSERT_NE(at, std::string::npos) << hidden;
        size_t eol = log.find('\n', at);
        // Refused uuids are not shown: the frame ends in two colons, an empty uuid and an empty
        // domain.
        EXPECT_EQ(log.substr(eol - 2, 2), "::") << hidden; /* no uuid shown */
    }
}

TEST_F(LogTest, GuestListFollowsTheFileAndAnEmptiedFileMeansNoGuests)
{
    FILE *main_file = fopen(LogPath("main.log").c_str(), "w");
    ASSERT_NE(main_file, nullptr);
    // Runs without the log thread: kesp_log_handle_message is called directly with the table of
    // open guest logs, and kesp_log_monitor is called by hand to reload the list.
    GHashTable *guests = kesp_log_guest_table_new();
    auto guest_lines = [&](const char *text) {
        InThread("vm-1", [&] {
            kesp_log_message *m = kesp_log_message_new(nullptr, 32, text);
            kesp_log_handle_message(nullptr, guests, m);
            kesp_log_message_delete(m);
        });
        auto *info = static_cast<kesp_log_info *>(g_hash_table_lookup(guests, "vm-1"));
        if (info != nullptr && info->file != nullptr)
            fflush(info->file);
        // Counts the copies in vm-1's guest file, which grows only while vm-1 is listed.
        return CountOf(ReadFile(LogPath("zv_am-guest-vm-1.log")), "copy-");
    };
    auto main_lines = [&] {
        fflush(main_file);
        return SplitLines(ReadFile(LogPath("main.log"))).size();
    };
    auto filter = [] {
        std::vector<std::string> v;
        // uuid_filter is a null-terminated array, and a null array means no list.
        for (char **e = uuid_filter; e != nullptr && *e != nullptr; ++e)
            v.push_back(*e);
        return v;
    };
    const std::string ini = "zv_am-guest.ini";

    WriteFile(ini, "vm-1\nvm-2\n");
    SetMtime(ini, 1000000);
    kesp_log_monitor(main_file);
    // The parsed list ends with an empty entry after the file's final newline.
    EXPECT_EQ(filter(), (std::vector<std::string>{"vm-1", "vm-2", ""}));
    EXPECT_EQ(guest_lines("copy-a"), 1u);
    size_t lines = main_lines();
    kesp_log_monitor(main_file); /* unchanged: nothing read, nothing written */
    EXPECT_EQ(main_lines(), lines);

    /* Emptied: an empty list, remembered, no error and no repetition. */
    WriteFile(ini, "");
    SetMtime(ini, 1000010);
    // An emptied file empties the filter and clears uuid_contents; monitoring it again writes
    // nothing more.
    kesp_log_monitor(main_file);
    EXPECT_TRUE(filter().empty());
    EXPECT_EQ(uuid_contents, nullptr);
    lines = main_lines();
    for (int i = 0; i < 3; ++i)
        kesp_log_monitor(main_file);
    EXPECT_EQ(main_lines(), lines); /* flushed */
    std::string log = ReadFile(LogPath("main.log"));
    // Reading an empty file logs no read error.
    EXPECT_EQ(log.find("fread("), std::string::npos);
    EXPECT_NE(log.find(">> LOG: zv_am-guest.ini modifytime changed! 1000000 -> 1000010 done | "),
              std::string::npos);
    EXPECT_EQ(guest_lines("copy-b"), 1u); /* copies stopped */

    /* Same second, other nanoseconds: still a change. */
    WriteFile(ini, "vm-1");
    // The same second with different nanoseconds still counts as a change, so the monitor compares
    // sub-second times too.
    SetMtime(ini, 1000010, 500);
    kesp_log_monitor(main_file);
    EXPECT_EQ(filter(), (std::vector<std::string>{"vm-1"}));
    // vm-1 is listed again, so copy-c is copied and the guest file holds two copies.
    EXPECT_EQ(guest_lines("copy-c"), 2u);

    /* A line with a carriage return does not list the VM. */
    WriteFile(ini, "vm-1\r\n");
    SetMtime(ini, 1000020);
    kesp_log_monitor(main_file);
    // "vm-1\r\n" does not list vm-1, so copy-d is not copied and the count stays at 2.
    EXPECT_EQ(guest_lines("copy-d"), 2u);

    /* Deleted: no list. */
    unlink(ini.c_str());
    kesp_log_monitor(main_file);
    EXPECT_TRUE(filter().empty());
    fflush(main_file);
    // A deleted file is reported as mtime 0.
    EXPECT_NE(ReadFile(LogPath("main.log")).find("changed! 1000020 -> 0 done"), std::string::npos);

    /* Binary content and a directory in its place: handled, checked once. */
    WriteFile(ini, std::string("vm-1\n\xff\xfe\0zz\n", 11));
    SetMtime(ini, 1000030);
    kesp_log_monitor(main_file);
    EXPECT_EQ(filter(), (std::vector<std::string>{"vm-1", "\xff\xfe"}));
    unlink(ini.c_str());
    ASSERT_EQ(mkdir(ini.c_str(), 0700), 0);
    // A directory at the path empties the list, and checking it again writes nothing.
    kesp_log_monitor(main_file);
    EXPECT_TRUE(filter().empty());
    lines = main_lines();
    kesp_log_monitor(main_file);
    EXPECT_EQ(main_lines(), lines);
    rmdir(ini.c_str());

    /* Unreadable (only meaningful without root's override). */
    if (geteuid() != 0) {
        WriteFile(ini, "vm-1\n");
        chmod(ini.c_str(), 0);
        kesp_log_monitor(main_file);
        EXPECT_TRUE(filter().empty());
        lines = main_lines();
        kesp_log_monitor(main_file);
        EXPECT_EQ(main_lines(), lines);
        unlink(ini.c_str());
    }

    g_hash_table_destroy(guests);
    fclose(main_file);
}

TEST_F(LogTest, GuestListReloadedByTheRunningLogThread)
{
    WriteFile("zv_am-guest.ini", "vm-1\n");
    {
        FdCapture cap(1, CapPath("stdout"));
        Start();
        InThread("vm-1", [] { KESP_LOG(KESP_LOG_ERR, "copy-one"); });
        // Waits until the log thread has written the copy while vm-1 was still listed.
        ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(LogPath("zv_am.log")), "copy-one") == 1; }));
        unlink("zv_am-guest.ini");
        /* the next check, within about a second, empties the list */
        ASSERT_TRUE(WaitFor(
            [&] { return ReadFile(LogPath("zv_am.log")).find("-> 0 done") != std::string::npos; },
            5000));
        InThread("vm-1", [] { KESP_LOG(KESP_LOG_ERR, "copy-two"); });
        Stop();
    }
    std::string guest = ReadFile(LogPath("zv_am-guest-vm-1.log"));
    EXPECT_EQ(CountOf(guest, "copy-one"), 1u);
    // copy-two was logged after the list was emptied, so it reaches only the main log.
    EXPECT_EQ(CountOf(guest, "copy-two"), 0u);
    EXPECT_EQ(CountOf(ReadFile(LogPath("zv_am.log")), "copy-two"), 1u);
}

/* ---- bad places */

TEST_F(LogTest, UnopenableFolderStillEchoesToStdout)
{
    const std::string missing = m_dir + "/no-such-dir";
    g_free(kesp_log_path);
    // The log path points at a folder that does not exist, and the pipeline must not create it.
    kesp_log_path = g_strdup(missing.c_str());
    std::string out, err;
    {
        FdCapture cap_out(1, CapPath("stdout"));
        FdCapture cap_err(2, CapPath("stderr"));
        Start();
        KESP_LOG(KESP_LOG_ERR, "still-here");
        Stop();
        out = cap_out.Stop();
        err = cap_err.Stop();
    }
    // Lines still reach stdout when the file cannot be opened, while the failed open and the
    // failed rotation check are reported on stderr.
    EXPECT_NE(out.find("[zv_am/3] | still-here | "), std::string::npos);
    EXPECT_NE(err.find(">> ERROR fopen " + missing + "/zv_am.log failed.\n"), std::string::npos);
    EXPECT_NE(err.find(">> ERROR Check log rotate zv_am 0/5 drop:"), std::string::npos);
    EXPECT_FALSE(fs::exists(missing));
}
