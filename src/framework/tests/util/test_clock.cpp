/* The replaceable clock: the real clocks behind it, the seam's slots, the
 * hour-of-week slot in local time, and the fake clock of the test support. */
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>

#include "kespcommon/kesp_clock.h"
#include "kesp_test_support.h"

namespace {

const uint64_t kSec = KESP_CLOCK_NS_PER_SEC;
const uint64_t kMs = KESP_CLOCK_NS_PER_MS;

/* TZ set for a scope. */
class ScopedTz {
public:
    explicit ScopedTz(const char *tz)
    {
        // The old value is copied, since setenv may invalidate the pointer getenv returned; tzset
        // makes local-time conversions see each change.
        const char *old = getenv("TZ");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz()
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    std::string m_old;
};

/* A condition made for the clock's waits, with its mutex. */
struct TimedCondition {
    TimedCondition()
    {
        // EXPECT is used because ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(kesp_clock_cond_init(&cond), 0);
        pthread_mutex_init(&mutex, nullptr);
    }
    ~TimedCondition()
    {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }
    pthread_cond_t cond;
    pthread_mutex_t mutex;
};

/* Seam slots that count their calls. */
struct CountingOps {
    int wall = 0;
    int mono = 0;
    uint64_t slept = 0;
    // Zero-initialised, so slots left unset stay null and fall through to the real clock, as the
    // thread CPU reading below shows.
    kesp_clock_ops ops = {};
    CountingOps()
    {
        ops.self = this;
        ops.wall_ns = [](void *self) -> uint64_t {
            ++static_cast<CountingOps *>(self)->wall;
            // The extra 7 ns checks that the seconds reading truncates to 42.
            return 42 * kSec + 7;
        };
        ops.mono_ns = [](void *self) -> uint64_t {
            ++static_cast<CountingOps *>(self)->mono;
            return 5 * kMs;
        };
        ops.sleep_ns = [](void *self, uint64_t ns) { static_cast<CountingOps *>(self)->slept += ns; };
    }
};

} // namespace

/* The wall time is bounded by the real-time clock read before and after, not by time():
 * that reads the kernel's coarse second, which lags the real-time clock by up to a tick. */
TEST(ClockReal, ReadsTheSystemClocks)
{
    // The bounds below only hold when no seam clock is installed.
    ASSERT_EQ(kesp_clock_get(), nullptr) << "production runs on the real clocks";
    auto realtime_ns = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * kSec + static_cast<uint64_t>(ts.tv_nsec);
    };
    const uint64_t before = realtime_ns();
    const uint64_t wall = kesp_clock_wall_ns();
    const time_t wall_sec = kesp_clock_wall_sec();
    const uint64_t after = realtime_ns();
    EXPECT_GE(wall, before);
    EXPECT_LE(wall, after);
    /* whole seconds, truncated as the readings around them are */
    EXPECT_GE(static_cast<uint64_t>(wall_sec), before / kSec);
    EXPECT_LE(static_cast<uint64_t>(wall_sec), after / kSec);
    const uint64_t m0 = kesp_clock_mono_ns();
    kesp_clock_sleep_ms(5);
    const uint64_t m1 = kesp_clock_mono_ns();
    EXPECT_GE(m1 - m0, 5 * kMs);
    EXPECT_GE(kesp_clock_mono_ms(), m1 / kMs);

    const uint64_t cpu0 = kesp_clock_thread_cpu_ns();
    volatile uint64_t spin = 0;
    // Spins until this thread has used 2 ms of CPU; the volatile counter keeps the loop body from
    // being optimised away.
    while (kesp_clock_thread_cpu_ns() - cpu0 < 2 * kMs)
        spin = spin + 1;
    EXPECT_GE(kesp_clock_thread_cpu_ns() - cpu0, 2 * kMs);
}

/* Waits until a deadline: the usual loop ends at it, not before. */
TEST(ClockReal, CondWaitEndsAtTheDeadline)
{
    TimedCondition c;
    pthread_mutex_lock(&c.mutex);
    const uint64_t m0 = kesp_clock_mono_ns();
    const uint64_t deadline = kesp_clock_deadline_ns(20 * kMs);
    int rc = 0;
    // A zero return is a spurious wakeup, so the loop waits again until ETIMEDOUT, as nobody
    // signals.
    while ((rc = kesp_clock_cond_wait_until(&c.cond, &c.mutex, deadline)) == 0)
        ;
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_GE(kesp_clock_mono_ns(), deadline);
    EXPECT_GE(kesp_clock_mono_ns() - m0, 20 * kMs);
    EXPECT_EQ(kesp_clock_cond_wait_until(&c.cond, &c.mutex, m0), ETIMEDOUT) << "a past deadline";
    pthread_mutex_unlock(&c.mutex);
    EXPECT_EQ(kesp_clock_cond_wait_until(nullptr, &c.mutex, 1), EINVAL);
    EXPECT_EQ(kesp_clock_cond_wait_until(&c.cond, nullptr, 1), EINVAL);
    EXPECT_EQ(kesp_clock_cond_init(nullptr), EINVAL);
    // Adding the maximum span to the current time would wrap, so the deadline saturates instead.
    EXPECT_EQ(kesp_clock_deadline_ns(UINT64_MAX), UINT64_MAX) << "saturates";
}

TEST(ClockSeam, EachCallGoesToItsSlotAndEmptySlotsAreReal)
{
    CountingOps counting;
    kesp_clock_set(&counting.ops);
    EXPECT_EQ(kesp_clock_get(), &counting.ops);
    EXPECT_EQ(kesp_clock_wall_ns(), 42 * kSec + 7);
    EXPECT_EQ(kesp_clock_wall_sec(), 42);
    EXPECT_EQ(kesp_clock_mono_ns(), 5 * kMs);
    EXPECT_EQ(kesp_clock_mono_ms(), 5u);
    kesp_clock_sleep_ms(300000);
    kesp_clock_sleep_ns(3);
    // 300000 ms is 300 s, plus the 3 ns, both routed to the sleep slot.
    EXPECT_EQ(counting.slept, 300 * kSec + 3) << "no real sleep of five minutes";
    // Two wall calls come from wall_ns and wall_sec, two mono calls from mono_ns and mono_ms.
    EXPECT_EQ(counting.wall, 2);
    EXPECT_EQ(counting.mono, 2);
    EXPECT_GT(kesp_clock_thread_cpu_ns(), 0u) << "an empty slot reads the real clock";
    // The deadline is the seam's mono of 5 ms plus the 1 s span.
    EXPECT_EQ(kesp_clock_deadline_ns(kSec), 5 * kMs + kSec) << "deadlines on the seam's clock";
    kesp_clock_set(nullptr);
    EXPECT_EQ(kesp_clock_get(), nullptr);
    EXPECT_GT(kesp_clock_wall_sec(), 42);
    // After the seam is cleared, the real clock serves the wall reading and the counter stays at
    // 2.
    EXPECT_EQ(counting.wall, 2);
}

TEST(ClockSeam, HourOfWeekTable)
{
    /* 1970-01-04 was a Sunday. */
    const time_t sunday = 3 * 86400;
    // The expected slot is weekday times 24 plus the local hour, with Sunday as day 0: Thursday
    // midnight gives 96, and EST5 turns Sunday 03:00 UTC into Saturday 22:00, slot 166. UTC-2 is
    // two hours ahead in POSIX, so Sunday 23:00 UTC is Monday 01:00, slot 25.
    struct {
        const char *tz;
        time_t at;
        int slot;
    } cases[] = {
        {"UTC", sunday, 0},
        {"UTC", sunday + 3599, 0},
        {"UTC", sunday + 3600, 1},
        {"UTC", sunday + 23 * 3600, 23},
        {"UTC", sunday + 86400, 24},
        {"UTC", sunday + 7 * 86400 - 1, 167},
        {"UTC", 0, 4 * 24}, /* a Thursday */
        {"EST5", sunday + 3 * 3600, 6 * 24 + 22}, /* still Saturday 22:00 there */
        {"UTC-2", sunday + 23 * 3600, 24 + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tz << " " << c.at);
        ScopedTz tz(c.tz);
        EXPECT_EQ(kesp_clock_hour_of_week_at(c.at), c.slot);
    }
    ScopedTz tz("UTC");
    // Starts the fake wall at Sunday 05:00 UTC, slot 5; advancing one hour gives slot 6.
    FakeClock clock(true, static_cast<uint64_t>(sunday + 5 * 3600) * kSec);
    EXPECT_EQ(kesp_clock_hour_of_week(), 5);
    clock.Advance(3600 * kSec);
    EXPECT_EQ(kesp_clock_hour_of_week(), 6);
    clock.SetWall(static_cast<uint64_t>(sunday) * kSec);
    EXPECT_EQ(kesp_clock_hour_of_week(), 0);
}

TEST(FakeClock, AutoAdvanceReturnsAtOnceWithTheTimeMoved)
{
    {
        FakeClock clock;
        EXPECT_EQ(kesp_clock_wall_ns(), FakeClock::kDefaultWallNs);
        const uint64_t m0 = kesp_clock_mono_ns();
        // With auto advance the sleeps return at once and move mono and wall alike: 300 s plus 60
        // s is 360 s.
        kesp_clock_sleep_ms(300000);
        kesp_clock_sleep_ms(60000);
        EXPECT_EQ(kesp_clock_mono_ns(), m0 + 360 * kSec);
        EXPECT_EQ(kesp_clock_wall_ns(), FakeClock::kDefaultWallNs + 360 * kSec);
        EXPECT_EQ(clock.Sleeps(), (std::vector<uint64_t>{300 * kSec, 60 * kSec}));

        TimedCondition c;
        pthread_mutex_lock(&c.mutex);
        // Nobody signals, so the wait times out at once and the clock jumps to the deadline, 360 s
        // plus 10 s is 370 s.
        EXPECT_EQ(kesp_clock_cond_wait_until(&c.cond, &c.mutex, kesp_clock_deadline_ns(10 * kSec)),
                  ETIMEDOUT);
        pthread_mutex_unlock(&c.mutex);
        EXPECT_EQ(kesp_clock_mono_ns(), m0 + 370 * kSec);
        EXPECT_EQ(clock.Waits(), 1);
        EXPECT_EQ(clock.TimedOut(), 1);

        clock.SetCpu(250 * kMs);
        EXPECT_EQ(kesp_clock_thread_cpu_ns(), 250 * kMs);
        {
            // The inner clock replaces the outer one and puts it back on destruction, with the
            // outer's CPU reading of 250 ms intact.
            FakeClock inner(true, 5 * kSec);
            EXPECT_EQ(kesp_clock_wall_ns(), 5 * kSec);
        }
        EXPECT_EQ(kesp_clock_get() != nullptr, true) << "the outer clock is back";
        EXPECT_EQ(kesp_clock_thread_cpu_ns(), 250 * kMs);
    }
    EXPECT_EQ(kesp_clock_get(), nullptr);
}

/* Without auto advance a sleeping thread is held until the clock passes its end. */
TEST(ClockConcurrency, BlockedSleepEndsWhenTheClockPassesIt)
{
    // Without auto advance a sleep blocks until Advance moves the clock past its end.
    FakeClock clock(false);
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        kesp_clock_sleep_ms(300000);
        done = true;
    });
    // Advancing only after the sleeper is blocked ensures its end is reckoned from the starting
    // time.
    ASSERT_TRUE(WaitFor([&] { return clock.Blocked() == 1; }));
    clock.Advance(299 * kSec);
    // The real 20 ms pause gives the thread a chance to wake early, which would be wrong with 1 s
    // still remaining.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    clock.Advance(kSec);
    sleeper.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(clock.Blocked(), 0);
}

/* A held wait ends at its time-out on the fake clock, or earlier on a signal. */
TEST(ClockConcurrency, BlockedWaitEndsOnTimeOutOrSignal)
{
    FakeClock clock(false);
    TimedCondition c;
    bool flag = false;
    std::atomic<int> rc{-1};
    auto waiter = [&] {
        const uint64_t deadline = kesp_clock_deadline_ns(10 * kSec);
        pthread_mutex_lock(&c.mutex);
        int r = 0;
        // Loops over spurious wakeups until the flag is set or the fake deadline passes.
        while (!flag && r != ETIMEDOUT)
            r = kesp_clock_cond_wait_until(&c.cond, &c.mutex, deadline);
        pthread_mutex_unlock(&c.mutex);
        rc = r;
    };
    std::thread timed(waiter);
    ASSERT_TRUE(WaitFor([&] { return clock.Waits() > 0; }));
    clock.Advance(9 * kSec);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc.load(), -1);
    clock.Advance(kSec);
    timed.join();
    EXPECT_EQ(rc.load(), ETIMEDOUT);

    rc = -1;
    // The count snapshot tells when the second waiter has started its wait.
    const int waits = clock.Waits();
    std::thread signalled(waiter);
    ASSERT_TRUE(WaitFor([&] { return clock.Waits() > waits; }));
    pthread_mutex_lock(&c.mutex);
    // Setting the flag under the mutex means the waiter either sees it before waiting or is woken
    // by the signal.
    flag = true;
    pthread_cond_signal(&c.cond);
    pthread_mutex_unlock(&c.mutex);
    signalled.join();
    EXPECT_EQ(rc.load(), 0);
    // The signalled wait ends with 0, so the time-out count stays at the first thread's one.
    EXPECT_EQ(clock.TimedOut(), 1);
}
