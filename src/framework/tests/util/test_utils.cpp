/*
 * These tests exercise the kespcommon helpers directly and check exact results, mostly through
 * case tables so that a failure names its input. Log lines are checked through LogCapture, which
 * collects what the helpers log. Several tests change process-wide state (the log mask,
 * ScopeTimer::ScopeTimerEnabled, kesp_thread_pool_mode and kesp_thread_pool_mode_ini), and each
 * restores it before ending. The pool mode fixture runs every test in a fresh working folder,
 * because the config reader loads ./zozedeze.xml relative to it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "kespcommon/kesp_atomic.h"
#include "kespcommon/kesp_buffer.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_hash_text.h"
#include "kespcommon/kesp_profiling.h"
#include "kespcommon/kesp_spread_counter.h"
#include "kespcommon/kesp_time.h"
#include "kespcommon/lock_mutex.h"
#include "kesp_test_support.h"

// Conversions to a coarser unit truncate. Most inputs sit just below the next whole unit:
// 1999999999 ns gives 1 s, and 999999 us gives 0 s.
TEST(Time, Conversions)
{
    struct Case {
        // Each helper has the shape uint64_t(uint64_t), so one table covers them all.
        uint64_t (*fn)(uint64_t);
        uint64_t in, out;
    } cases[] = {
        {KESPTimeNsToSec, 1999999999, 1}, {KESPTimeNsToMs, 1999999, 1},
        {KESPTimeNsToUs, 1999, 1},        {KESPTimeSecToMs, 3, 3000},
        {KESPTimeSecToUs, 3, 3000000},    {KESPTimeSecToNs, 3, 3000000000ULL},
        {KESPTimeMsToSec, 1999, 1},       {KESPTimeMsToUs, 7, 7000},
        {KESPTimeMsToNs, 7, 7000000},     {KESPTimeUsToSec, 999999, 0},
        {KESPTimeUsToMs, 1999, 1},        {KESPTimeUsToNs, 7, 7000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}

// KESPTimeAddUs must carry a tv_nsec overflow into tv_sec. For example, 999999000 ns plus 1 us is
// exactly 1000000000 ns, which becomes 11 s and 0 ns.
TEST(Time, AddMicrosecondsCarries)
{
    struct timespec ts = {10, 999999000};
    KESPTimeAddUs(&ts, 1);
    EXPECT_EQ(ts.tv_sec, 11);
    EXPECT_EQ(ts.tv_nsec, 0);

    ts = {10, 100};
    // 2500000 us is 2 s plus 500000000 ns, which fits without a carry: 12 s and 500000100 ns.
    KESPTimeAddUs(&ts, 2500000);
    EXPECT_EQ(ts.tv_sec, 12);
    EXPECT_EQ(ts.tv_nsec, 500000100);

    ts = {10, 600000000};
    // 1500000 us is 1 s plus 500000000 ns. Added to 600000000 ns, that gives 1100000000 ns, so a
    // second carries: 12 s and 100000000 ns.
    KESPTimeAddUs(&ts, 1500000);
    EXPECT_EQ(ts.tv_sec, 12);
    EXPECT_EQ(ts.tv_nsec, 100000000);

    // Only bounds are checked: the result must be at least 1 s past a timestamp taken before the
    // call, with tv_nsec kept below one second.
    uint64_t before = KESPTimeGetTimeStampNS();
    KESPTimeUpdateAddAbsTimeWithUs(&ts, 1000000);
    uint64_t target = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + ts.tv_nsec;
    EXPECT_GE(target, before + 1000000000ULL);
    EXPECT_LT(ts.tv_nsec, 1000000000L);
}

// KESPTimeStatToNs drops the nanoseconds, so 5 s and 123 ns gives 5000000000.
TEST(Time, StatToNsUsesWholeSeconds)
{
    struct stat st = {};
    st.st_atim = {5, 123};
    st.st_mtim = {6, 456};
    st.st_ctim = {7, 789};
    uint64_t a, m, c;
    KESPTimeStatToNs(&st, &a, &m, &c);
    EXPECT_EQ(a, 5000000000ULL);
    EXPECT_EQ(m, 6000000000ULL);
    EXPECT_EQ(c, 7000000000ULL);
}

/* What decides whether a file is unchanged: two times of one second stay apart. */
TEST(Time, StatToNsExactKeepsTheNanoseconds)
{
    struct stat st = {};
    st.st_atim = {5, 123};
    st.st_mtim = {6, 456};
    // 999999999 ns is the largest valid value, and it must be added without spilling into the
    // seconds.
    st.st_ctim = {7, 999999999};
    uint64_t a, m, c;
    KESPTimeStatToNsExact(&st, &a, &m, &c);
    EXPECT_EQ(a, 5000000123ULL);
    EXPECT_EQ(m, 6000000456ULL);
    EXPECT_EQ(c, 7999999999ULL);
    // Times one nanosecond apart must give different values; the whole-second version above would
    // make them equal.
    st.st_mtim.tv_nsec = 457;
    uint64_t m2;
    KESPTimeStatToNsExact(&st, &a, &m2, &c);
    EXPECT_NE(m2, m);
}

// Each helper returns the value after the operation. The unsigned ones wrap: 0 minus 1 gives
// 0xffffffff, and adding -1 to 0 wraps the same way.
TEST(Atomic, AddReturnsNewValue)
{
    volatile int32_t i32 = 5;
    EXPECT_EQ(kesp_atomic_add_32(&i32, 3), 8);
    EXPECT_EQ(kesp_atomic_increment_32(&i32), 9);
    EXPECT_EQ(kesp_atomic_decrement_32(&i32), 8);
    EXPECT_EQ(kesp_atomic_read_32(&i32), 8);

    volatile uint32_t u32 = 0;
    EXPECT_EQ(kesp_atomic_decrement_u32(&u32), 0xffffffffu);
    EXPECT_EQ(kesp_atomic_increment_u32(&u32), 0u);
    EXPECT_EQ(kesp_atomic_add_u32(&u32, -1), 0xffffffffu);
    EXPECT_EQ(kesp_atomic_read_u32(&u32), 0xffffffffu);

    // 1 << 40 checks that the 64-bit helpers keep bits above 32.
    volatile int64_t i64 = 1LL << 40;
    EXPECT_EQ(kesp_atomic_add_64(&i64, 1), (1LL << 40) + 1);
    EXPECT_EQ(kesp_atomic_decrement_64(&i64), 1LL << 40);
    EXPECT_EQ(kesp_atomic_increment_64(&i64), (1LL << 40) + 1);
    EXPECT_EQ(kesp_atomic_read_64(&i64), (1LL << 40) + 1);

    volatile uint64_t u64 = 0;
    EXPECT_EQ(kesp_atomic_decrement_u64(&u64), ~0ULL);
    EXPECT_EQ(kesp_atomic_increment_u64(&u64), 0u);
    EXPECT_EQ(kesp_atomic_add_u64(&u64, 10), 10u);
    EXPECT_EQ(kesp_atomic_read_u64(&u64), 10u);
}

// A new buffer starts at count 0. Two addrefs make 2, one release makes 1, and the last release
// frees both the data and the holder.
TEST(Buffer, FreedOnLastRelease)
{
    kesp_buffer *buf = kesp_buffer_alloc(malloc(32));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->ref_count, 0);
    EXPECT_EQ(kesp_buffer_addref(buf), buf);
    kesp_buffer_addref(buf);
    kesp_buffer_release(buf);
    EXPECT_EQ(buf->ref_count, 1);
    kesp_buffer_release(buf); /* frees data and holder: ASan reports otherwise */
    // Releasing null must do nothing.
    kesp_buffer_release(nullptr);
}

// profilingTimeDiff adds stop minus start to total and counts one run. 6.1 s minus 5.9 s borrows a
// second and gives 0 s 200000000 ns.
TEST(Profiling, DiffBorrowsAndAccumulates)
{
    kesp_profiling_t p;
    profilingInit(&p, "unit");
    EXPECT_STREQ(p.name, "unit");
    // With no runs counted, both averages are 0.0 instead of a division by zero.
    EXPECT_EQ(profilingGetAverageTimeMS(&p), 0.0);
    EXPECT_EQ(profilingGetAverageTimeNS(&p), 0.0);

    p.start = {5, 900000000};
    p.stop = {6, 100000000};
    profilingTimeDiff(&p);
    EXPECT_EQ(p.total.sec, 0);
    EXPECT_EQ(p.total.nsec, 200000000);
    EXPECT_EQ(p.count, 1);

    p.start = {1, 0};
    p.stop = {1, 900000000};
    // Adding 0.9 s makes 1.1 s, which carries into total.sec. Over the 2 runs, the average is 1100
    // / 2 = 550 ms.
    profilingTimeDiff(&p);
    EXPECT_EQ(p.total.sec, 1);
    EXPECT_EQ(p.total.nsec, 100000000);
    EXPECT_EQ(profilingGetEscapedTimeNS(&p), 1100000000);
    EXPECT_DOUBLE_EQ(profilingGetEscapedTimeMS(&p), 1100.0);
    EXPECT_DOUBLE_EQ(profilingGetAverageTimeMS(&p), 550.0);

    // On the real clock, stop must not be before start.
    profilingTimeStart(&p);
    profilingTimeStop(&p);
    EXPECT_GE(p.stop.sec * 1000000000LL + p.stop.nsec, p.start.sec * 1000000000LL + p.start.nsec);
}

TEST(Profiling, LongNameIsCutAndTerminated)
{
    kesp_profiling_t p;
    std::string name(40, 'x');
    // The name field keeps 31 characters plus the terminator, so the 40 x's are cut to 31.
    profilingInit(&p, name.c_str());
    EXPECT_EQ(std::string(p.name), std::string(31, 'x'));
}

// A ScopeTimer logs when destroyed, but only if the switch was on at construction and severity 5
// is in the log mask.
TEST(ScopeTimer, LogsOnlyWhenArmed)
{
    LogCapture log;
    { ScopeTimer quiet("quiet"); }
    EXPECT_TRUE(log.Lines().empty());

    const int saved = KESP_LOG_MASK_GET();
    // 0xff enables every severity, including 5.
    KESP_LOG_MASK_SET(0xff);
    ScopeTimer::ScopeTimerEnabled = true;
    { ScopeTimer timed("GetFileRating"); }
    {
        /* made while the switch was off: must not act when it is on */
        ScopeTimer::ScopeTimerEnabled = false;
        ScopeTimer unarmed("unarmed");
        ScopeTimer::ScopeTimerEnabled = true;
    }
    KESP_LOG_MASK_SET(0x1f); /* severity 5 off */
    { ScopeTimer muted("muted"); }
    KESP_LOG_MASK_SET(saved);
    ScopeTimer::ScopeTimerEnabled = false;

    auto lines = log.Lines();
    // Only "timed" logs: "unarmed" was made with the switch off, and "muted" ran with severity 5
    // masked out.
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 is a starts-with test for the expected prefix.
    EXPECT_EQ(lines[0].rfind("[zv_am/5] | [PROFILING] GetFileRating used ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" ms | scope_timer:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(":~ScopeTimer"), std::string::npos) << lines[0];
}

// Flag 1 writes lowercase and 0 writes uppercase. Three bytes need 6 characters plus the NUL, so 7
// in all.
TEST(HashText, RoundTrip)
{
    const unsigned char bytes[] = {0xAB, 0x01, 0xFF};
    char text[7];
    hash_binary_to_string(bytes, text, 3, 1);
    EXPECT_STREQ(text, "ab01ff");
    hash_binary_to_string(bytes, text, 3, 0);
    EXPECT_STREQ(text, "AB01FF");

    unsigned char back[3] = {};
    // Parsing accepts mixed case.
    hash_string_to_binary("ab01FF", back, 3);
    EXPECT_EQ(memcmp(back, bytes, 3), 0);

    /* a pair that does not parse repeats the previous byte; short text does not overrun */
    unsigned char odd[4] = {9, 9, 9, 9};
    // The first pair, "zz", does not parse and has no byte before it, so it gives 0. The third
    // pair repeats 0x12, and the fourth byte, past the text's 3 pairs, still gets 0x12 without
    // reading beyond the string.
    hash_string_to_binary("zz12zz", odd, 4);
    EXPECT_EQ(odd[0], 0);
    EXPECT_EQ(odd[1], 0x12);
    EXPECT_EQ(odd[2], 0x12);
    EXPECT_EQ(odd[3], 0x12);

    // A length of 0 writes nothing, not even a terminator.
    char untouched[2] = {'q', 0};
    hash_binary_to_string(bytes, untouched, 0, 1);
    EXPECT_EQ(untouched[0], 'q');
}

// The directory and file name form one single-quoted word, and each argument forms another. The
// tail is appended unquoted, and a quote inside a word becomes '\'', as in 'it'\''s'.
TEST(CmdLine, QuotesEveryWordAndFitsExactly)
{
    const char *args[] = {"a b", nullptr};
    const std::string expected = "'/opt/zv_agent/it'\\''s' 'a b' 2>&1 > /dev/null";
    char buf[256];
    EXPECT_EQ(kesp_gen_cmdline(buf, sizeof(buf), "/opt/zv_agent", "it's", args, "2>&1 > /dev/null"), 0);
    EXPECT_EQ(std::string(buf), expected);

    /* exactly big enough (text + NUL), then one too small */
    std::vector<char> exact(expected.size() + 1);
    EXPECT_EQ(kesp_gen_cmdline(exact.data(), exact.size(), "/opt/zv_agent", "it's", args,
                               "2>&1 > /dev/null"),
              0);
    EXPECT_EQ(std::string(exact.data()), expected);
    // Every size from 1 up to the text length, which leaves no room for the NUL, must fail with -1
    // and leave an empty string instead of a cut command.
    for (size_t size = 1; size <= expected.size(); ++size) {
        std::vector<char> small(size, 'X');
        EXPECT_EQ(kesp_gen_cmdline(small.data(), size, "/opt/zv_agent", "it's", args,
                                   "2>&1 > /dev/null"),
                  -1)
            << size;
        EXPECT_EQ(small[0], '\0') << "a cut command is left behind at size " << size;
    }

    /* no file name: the directory alone; no arguments, no tail */
    EXPECT_EQ(kesp_gen_cmdline(buf, sizeof(buf), "/usr/bin", nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(buf, "'/usr/bin'");
    EXPECT_EQ(kesp_gen_cmdline(buf, sizeof(buf), "/usr/bin", "", nullptr, ""), 0);
    EXPECT_STREQ(buf, "'/usr/bin'");
    // A size of 0 fails.
    EXPECT_EQ(kesp_gen_cmdline(buf, 0, "/usr/bin", "", nullptr, ""), -1);
}

TEST(CmdLine, EscapeReportsWantedLength)
{
    char buf[64];
    // escape_snprintf returns the escaped length, as snprintf does. Each quote grows to 4
    // characters, so "a'b'c" needs 3 + 2 * 4 = 11.
    EXPECT_EQ(escape_snprintf(buf, sizeof(buf), "a'b'c"), 11);
    EXPECT_STREQ(buf, "a'\\''b'\\''c");
    EXPECT_EQ(escape_snprintf(buf, sizeof(buf), "plain"), 5);
    char tiny[4];
    // "a'b" needs 6 characters, and the return reports at least the 4 available. The output is cut
    // and terminated at the last byte of tiny.
    EXPECT_GE(escape_snprintf(tiny, sizeof(tiny), "a'b"), 4);
    EXPECT_EQ(tiny[3], '\0');
}

// Four threads each add 10000 under ScopeLock. Any lost update from unlocked increments would
// leave counter below 40000.
TEST(Lock, ScopeLockLocksAndUnlocks)
{
    LockMutex mutex;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                ScopeLock guard(&mutex);
                ++counter;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
    ScopeLock none(nullptr); /* a null mutex is allowed */
}

namespace {
/* Runs the thread-pool mode settle in a scratch working folder. */
class PoolModeConfig : public ::testing::Test {
protected:
    // Each test gets a fresh temporary folder as its working folder, and the two mode globals are
    // saved for TearDown.
    void SetUp() override
    {
        char tmpl[] = "/tmp/kesp_mode_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ASSERT_NE(getcwd(m_old, sizeof(m_old)), nullptr);
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
        m_saved_mode = kesp_thread_pool_mode;
        m_saved_ini = kesp_thread_pool_mode_ini;
    }
    void TearDown() override
    {
        kesp_thread_pool_mode = m_saved_mode;
        kesp_thread_pool_mode_ini = m_saved_ini;
        // The file is removed first so that rmdir finds the folder empty.
        unlink("zozedeze.xml");
        ASSERT_EQ(chdir(m_old), 0);
        rmdir(m_dir.c_str());
    }
    void Write(const std::string &text) { std::ofstream("zozedeze.xml") << text; }

    std::string m_dir;
    char m_old[4096];
    int m_saved_mode = 1, m_saved_ini = 0;
};
}

// A non-zero ini value wins over the file. The file counts only when its root is ZaVoziriZazuva or
// ZaVoziriZazuvaPlus with a threadPoolMode of 1 or 2. Anything else reads as 0 and settles on the
// default, 1.
TEST_F(PoolModeConfig, SettlesFromIniThenFileThenDefault)
{
    struct Case {
        const char *file; /* null: no file */
        int ini;
        int from_file;
        int settled;
    } cases[] = {
        {"<ZaVoziriZazuva threadPoolMode=\"1\"/>", 2, 1, 2},
        {"<ZaVoziriZazuva threadPoolMode=\"2\"/>", 0, 2, 2},
        {"<ZaVoziriZazuva threadPoolMode=\"0\"/>", 0, 0, 1},
        {"<ZaVoziriZazuvaPlus threadPoolMode=\"2\"/>", 0, 2, 2},
        {"<Other threadPoolMode=\"2\"/>", 0, 0, 1},
        {"<ZaVoziriZazuva threadPoolMode=\"3\"/>", 0, 0, 1},
        {"<ZaVoziriZazuva threadPoolMode=\"two\"/>", 0, 0, 1},
        {"<ZaVoziriZazuva/>", 0, 0, 1},
        {"<ZaVoziriZazuva threadPoolMode=\"2\">", 0, 0, 1}, /* broken document */
        {"", 0, 0, 1},
        {nullptr, 0, 0, 1},
        {nullptr, 2, 0, 2},
    };
    for (const Case &c : cases) {
        // Each case starts without the previous case's file.
        unlink("zozedeze.xml");
        if (c.file != nullptr)
            Write(c.file);
        kesp_thread_pool_mode_ini = c.ini;
        EXPECT_EQ(kesp_thread_pool_mode_get_from_config(), c.from_file) << (c.file ? c.file : "none");
        kesp_thread_pool_mode_set_default();
        EXPECT_EQ(kesp_thread_pool_mode, c.settled) << (c.file ? c.file : "none");
    }
}

// A value read from the file logs at severity 2, and a file that fails to load logs at severity 3.
TEST_F(PoolModeConfig, LogLines)
{
    LogCapture log;
    EXPECT_EQ(kesp_thread_pool_mode_get_from_config(), 0);
    EXPECT_TRUE(log.Lines().empty()); /* a missing file is silent */
    Write("<ZaVoziriZazuva threadPoolMode=\"2\"/>");
    EXPECT_EQ(kesp_thread_pool_mode_get_from_config(), 2);
    EXPECT_TRUE(log.Contains("[zv_am/2] | Thread pool mode from config is 2 | "));
    Write("<broken");
    EXPECT_EQ(kesp_thread_pool_mode_get_from_config(), 0);
    EXPECT_TRUE(log.Contains("[zv_am/3] | Failed to load ./zozedeze.xml | "));
}

// 0 to 2 are valid, yet set accepts only 1 and 2. changed is true only with the ini value at 0 and
// a new valid, non-zero mode that differs from the current one.
TEST(PoolModeRules, ValidSetAndChanged)
{
    EXPECT_TRUE(kesp_thread_pool_mode_valid(0));
    EXPECT_TRUE(kesp_thread_pool_mode_valid(2));
    EXPECT_FALSE(kesp_thread_pool_mode_valid(3));
    EXPECT_FALSE(kesp_thread_pool_mode_valid(-1));
    EXPECT_FALSE(kesp_thread_pool_mode_set(0));
    EXPECT_TRUE(kesp_thread_pool_mode_set(1));
    EXPECT_TRUE(kesp_thread_pool_mode_set(2));

    // The globals are shared with other tests, so they are restored at the end.
    const int saved_mode = kesp_thread_pool_mode, saved_ini = kesp_thread_pool_mode_ini;
    kesp_thread_pool_mode = 1;
    kesp_thread_pool_mode_ini = 1;
    EXPECT_FALSE(kesp_thread_pool_mode_changed(2)); /* the ini line fixes the mode */
    kesp_thread_pool_mode_ini = 0;
    EXPECT_TRUE(kesp_thread_pool_mode_changed(2));
    EXPECT_FALSE(kesp_thread_pool_mode_changed(1));
    EXPECT_FALSE(kesp_thread_pool_mode_changed(0));
    EXPECT_FALSE(kesp_thread_pool_mode_changed(7));
    kesp_thread_pool_mode = saved_mode;
    kesp_thread_pool_mode_ini = saved_ini;
}

/* Rounds of threads that live together, each round started after the last ended: a
 * round's threads and the main thread hold distinct slots. Slots handed out
 * round-robin and never given back put the second round onto the main thread's slot,
 * so every spread counter and read-mostly lock those threads touched bounced one line. */
TEST(ThreadSlots, LiveThreadsHoldDistinctSlotsAfterEarlierThreadsEnded)
{
    const unsigned kThreads = 8;
    // The main thread's slot joins each round's set, so no round may reuse it.
    const unsigned mine = kesp_thread_slot();
    EXPECT_EQ(kesp_thread_slot(), mine) << "fixed for the thread's life";
    for (int round = 0; round < 4; round++) {
        std::mutex mutex;
        std::condition_variable all_in;
        unsigned arrived = 0;
        std::vector<unsigned> slots(kThreads, ~0u);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; t++) {
            // t is captured by value so that each thread writes only its own entry in slots.
            threads.emplace_back([&, t] {
                slots[t] = kesp_thread_slot();
                std::unique_lock<std::mutex> lock(mutex);
                // The last thread to arrive wakes the rest. The 30-second cap keeps a round from
                // hanging if a thread never arrives.
                if (++arrived == kThreads)
                    all_in.notify_all();
                /* Every thread of the round is alive while the others take their slots. */
                all_in.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == kThreads; });
            });
        }
        // Joining ends the round before the next one starts, so its threads are the "earlier
        // threads" that have ended.
        for (std::thread &thread : threads)
            thread.join();
        std::set<unsigned> distinct(slots.begin(), slots.end());
        distinct.insert(mine);
        // Eight thread slots plus the main thread's slot must give 9 distinct values.
        EXPECT_EQ(distinct.size(), kThreads + 1) << "round " << round;
        // Every slot must fall within the spread counter's slot range.
        for (unsigned slot : slots)
            EXPECT_LT(slot, KespSpreadCounter::kSlots);
    }
}
