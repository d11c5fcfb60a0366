/* Ten simulated minutes of the check thread with three healthy servers: status calls
 * (all and per server) and the thread's CPU time, beside the expectation of one call per server
 * every 300 seconds (at 0, 300 and 600 s: 3 each). Goal: exactly that number of calls
 * and under 10 ms of CPU in the whole run. The thread's waits run on a simulated
 * clock that moves to each wait's end at once and holds at the ten-minute mark. */
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>

#include <benchmark/benchmark.h>

#include "kesp_quilm/kesp_quilm.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_log.h"

namespace {

constexpr uint64_t kSec = 1000000000ull;
constexpr uint64_t kStartWall = 1700000000ull * kSec;
constexpr uint64_t kRunNs = 600 * kSec;

struct SimClock {
    std::atomic<uint64_t> offset{0}; /* simulated time since the start */
    uint64_t WallAt() const { return kStartWall + offset.load(); }
};
SimClock g_sim;

uint64_t Wall(void *) { return g_sim.WallAt(); }
uint64_t Mono(void *) { return kSec + g_sim.offset.load(); }
void Sleep(void *, uint64_t ns) { g_sim.offset.fetch_add(ns); }
int Wait(void *, pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline)
{
    uint64_t target = deadline - kSec;
    if (target <= kRunNs) {
        uint64_t now = g_sim.offset.load();
        if (target > now)
            g_sim.offset.store(target);
        return ETIMEDOUT;
    }
    /* At the mark: hold the thread until its stop request (early returns of 1 ms). */
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    pthread_cond_timedwait(cond, mutex, &until);
    return 0;
}

void BM_TenSimulatedMinutesThreeServers(benchmark::State &state)
{
    KESP_LOG_MASK_SET(KESP_LOG_DEFAULT_MASK);
    kesp_clock_ops ops{};
    ops.wall_ns = Wall;
    ops.mono_ns = Mono;
    ops.sleep_ns = Sleep;
    ops.cond_wait_until = Wait;
    kesp_clock_set(&ops);
    double calls = 0;
    double cpu_ms = 0;
    for (auto _ : state) {
        g_sim.offset.store(0);
        quilm_standin_reset();
        quilm_init_option option{nullptr, 0, 0};
        kesp_quilm_ctx *ctx = kesp_quilm_init(&option);
        if (ctx == nullptr) {
            state.SkipWithError("kesp_quilm_init failed");
            break;
        }
        kesp_global_config config{};
        char *servers[] = {const_cast<char *>("https://a/"), const_cast<char *>("https://b/"),
                           const_cast<char *>("https://c/"), nullptr};
        config.quilm_enable = 1;
        config.n_quilm_server = 3;
        config.quilm_servers = servers;
        kesp_quilm_set_config(ctx, &config);
        quilm_set_announce(0); /* no command handler here: nothing to announce */
        quilm_standin_reset();
        quilm_standin_set_recording(1); /* the status checks are counted from the record */
        start_check_server(ctx);
        while (g_sim.offset.load() < kRunNs)
            sched_yield();
        /* Let the pass at the mark finish before reading the thread's CPU time. */
        struct timespec pause = {0, 20000000};
        nanosleep(&pause, nullptr);
        clockid_t cpu_clock;
        struct timespec cpu = {0, 0};
        if (pthread_getcpuclockid(*ctx->m_thread, &cpu_clock) == 0)
            clock_gettime(cpu_clock, &cpu);
        cpu_ms = (static_cast<double>(cpu.tv_sec) * 1e3) + static_cast<double>(cpu.tv_nsec) / 1e6;
        stop_check_server(ctx);
        calls = static_cast<double>(quilm_standin_call_count("QuilmChkServerStatusEx"));
        kesp_quilm_fini(ctx);
    }
    kesp_clock_set(nullptr);
    state.counters["status_calls"] = calls;
    state.counters["calls_per_server"] = calls / 3.0;
    state.counters["expected_per_server"] = 1 + static_cast<double>(kRunNs / kSec) / 300.0;
    state.counters["thread_cpu_ms"] = cpu_ms;
}
BENCHMARK(BM_TenSimulatedMinutesThreeServers)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
