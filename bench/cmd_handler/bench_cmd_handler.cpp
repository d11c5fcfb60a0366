/* Scan results per second through the command handler: 100 000 synthetic results with 1
 * to 3 detections each, sent asynchronously and droppable on the one-thread pool to the
 * module's receive_event, beside the same results handed to handle_am_event directly
 * in one thread. Both paths convert every detection into an agent record, call a no-op
 * zvam_amEvent and free the result. The module path is sent twice per run: as scan
 * control sends (a kept send: the handled result comes back to the sending thread and
 * is freed there, and every drop collects) and as a plain send (the pool thread frees
 * what the sender allocated), the latter as the peer of the change. Seven runs; the
 * ratio module/direct (results the module handled per second, so drops do not count)
 * is reported as median, minimum and maximum, with the events the context dropped
 * during each burst and the pool thread's share of a CPU. On a loaded machine the pool
 * thread gets only a share of a CPU; the results handled per CPU second of the pool
 * thread beside those of the direct thread show the handling cost apart from the
 * scheduling.
 * The goal: at least 0.7 of the direct rate. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "cmdh_internal.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_event_keep.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/module_mgr.h"

/* ---- the agent side: no-op libzvam symbols ------------------------------------------ */

int am_cmd_handler_stop = 0;
pthread_mutex_t procCmdThreadMutex = PTHREAD_MUTEX_INITIALIZER;
std::map<uint64_t, ZvAmCmdThread> activeCmdThreadMap;
static std::atomic<uint64_t> g_am_events{0};

void am_cmd_handler() {}
void zvam_reload() {}
int zvam_amEvent(ZvAm_VmId &, ZvaPluginAm::CSqlAmEvent &)
{
    g_am_events.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
int zvam_bmEvent(ZvAm_VmId &, ZvaPluginAm::CSqlDrenskEvent &) { return 0; }
int zvam_agentEvent(ZvAm_VmId &, const std::string &, const char *) { return 0; }
int zvam_agentSysEvent(const std::string &) { return 0; }
int zvam_acEvent(const char *, const void *, size_t) { return 0; }
int zvam_rtimEvent(const char *, const void *, size_t) { return 0; }
int zvam_imEvent2(const char *, ZvAmEvtHdr::EvtType, const void *, size_t) { return 0; }
int zvam_ac_inv_report(const char *, ZvAmEvtHdr::EvtType, const char *, size_t) { return 0; }
int zvam_im_scan_complete(ZvAm_VmId &) { return 0; }
int zvam_command_code(const char *) { return -1; }

namespace {

constexpr int kResults = 100000;
constexpr int kRuns = 7;
using Clock = std::chrono::steady_clock;

kesp_scan_result *MakeResult(int i)
{
    kesp_scan_result *r = kesp_event_new_scan_result();
    snprintf(r->vm_id, sizeof(r->vm_id), "vm-%d", i % 16);
    r->profile_type = 1 + static_cast<uint16_t>(i % 3);
    r->scan_origin = 1;
    char path[96];
    snprintf(path, sizeof(path), "/srv/share/dir%d/file-%d.bin", i % 97, i);
    r->target = strdup(path);
    r->scan_rc = KESP_SCAN_RC_VIRUS;
    r->config_id = 3;
    r->first_action = 2;
    r->second_action = 4;
    r->quarantine_info = strdup("q-0001");
    r->pid = 1000 + i;
    r->proc_img_path = strdup("/usr/bin/cp");
    r->file_sha1_str = strdup("3395856ce81f2b7382dee72602f798b642f14140");
    snprintf(r->engine_version, sizeof(r->engine_version), "12.0.1");
    snprintf(r->pattern_version, sizeof(r->pattern_version), "18.555.00");
    for (int d = 0; d < 1 + i % 3; ++d) {
        kesp_scan_virus_info *v = kesp_event_new_virus_info();
        snprintf(v->virus_name, sizeof(v->virus_name), "Test_Virus_%d", d);
        v->malware_type = d;
        v->time_1_ns = 1000000ull * static_cast<uint64_t>(i);
        kesp_event_append_virus_info(r, v);
    }
    return r;
}

std::vector<kesp_scan_result *> MakeResults()
{
    std::vector<kesp_scan_result *> out;
    out.reserve(kResults);
    for (int i = 0; i < kResults; ++i)
        out.push_back(MakeResult(i));
    return out;
}

double ThreadCpuSeconds()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct DirectRun {
    double rate = 0;   /* results handled per second */
    double per_cpu = 0; /* results handled per CPU second of the thread */
};

DirectRun Direct()
{
    std::vector<kesp_scan_result *> results = MakeResults();
    double cpu_before = ThreadCpuSeconds();
    auto start = Clock::now();
    for (kesp_scan_result *r : results) {
        kesp_event event;
        memset(&event, 0, sizeof(event));
        event.event_type = KESP_EVENT_MGMT_SCAN_RESULT;
        event.payload = r;
        event.payload_size = sizeof(*r);
        handle_am_event(&event);
        kesp_event_free_scan_result(r);
    }
    std::chrono::duration<double> took = Clock::now() - start;
    DirectRun run;
    run.rate = kResults / took.count();
    double cpu = ThreadCpuSeconds() - cpu_before;
    run.per_cpu = cpu > 0 ? kResults / cpu : 0;
    return run;
}

/* CPU seconds the event context's pool threads ("pool") have used so far. */
double PoolCpuSeconds()
{
    double total = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr)
            continue;
        char line[1024];
        size_t n = fread(line, 1, sizeof(line) - 1, f);
        fclose(f);
        line[n] = '\0';
        const char *close = strrchr(line, ')');
        if (close == nullptr || strstr(line, "(pool") == nullptr)
            continue;
        unsigned long utime = 0, stime = 0;
        /* fields after the name: state, then 10 numbers, then utime and stime */
        if (sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    closedir(dir);
    return total;
}

struct ModuleRun {
    double rate = 0;      /* results handled per second */
    uint32_t dropped = 0; /* events the context dropped */
    double pool_busy = 0; /* the pool threads' CPU over the run's time */
};

ModuleRun ThroughModule(bool kept)
{
    std::vector<kesp_scan_result *> results = MakeResults();
    kesp_ctx *ctx = get_kesp_ctx();
    uint32_t dropped_before = __atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST);
    double cpu_before = PoolCpuSeconds();
    auto start = Clock::now();
    for (kesp_scan_result *r : results) {
        /* As scan control sends: a result the context would drop makes no event. */
        if (kesp_ctx_drop_before_send(KESP_SEND_FLAG_DROPPABLE | KESP_SEND_FLAG_ONE_THREAD)) {
            kesp_event_free_scan_result(r);
            if (kept)
                kesp_event_collect_kept();
            continue;
        }
        kesp_event *event = kesp_event_alloc(0);
        event->target_module_id = KESP_EVENT_MGMT;
        event->source_module_id = KESP_EVENT_SCANENGINE;
        event->event_type = KESP_EVENT_MGMT_SCAN_RESULT;
        event->payload = r;
        event->payload_size = sizeof(*r);
        event->payload_free = kesp_event_free_scan_result;
        event->send_flags = KESP_SEND_FLAG_DROPPABLE | KESP_SEND_FLAG_ONE_THREAD;
        if (kept)
            kesp_event_send_async_kept(event);
        else
            send_kesp_event_async(event);
        kesp_event_release(event);
    }
    while (kesp_ctx_in_flight() != 0)
        usleep(200); /* leaves the CPU to the pool thread */
    if (kept)
        kesp_event_collect_kept(); /* the sender frees the last handled results */
    std::chrono::duration<double> took = Clock::now() - start;
    ModuleRun run;
    run.dropped = __atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST) - dropped_before;
    run.pool_busy = (PoolCpuSeconds() - cpu_before) / took.count();
    /* Only the results the module handled count; dropped ones are reported apart. */
    run.rate = (kResults - run.dropped) / took.count();
    return run;
}

struct Summary {
    std::vector<double> ratios;
    std::vector<double> per_cpu;
    void Add(const ModuleRun &run, const DirectRun &direct)
    {
        ratios.push_back(run.rate / direct.rate);
        if (run.pool_busy > 0 && direct.per_cpu > 0)
            per_cpu.push_back(run.rate / run.pool_busy / direct.per_cpu);
    }
};

void PrintSpread(const char *name, std::vector<double> values)
{
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    printf("%s: median %.3f, min %.3f, max %.3f\n", name, values[values.size() / 2], values.front(),
           values.back());
}

} // namespace

int main()
{
    KESP_LOG_MASK_SET(KESP_LOG_DEFAULT_MASK);
    /* The daemon's default limit of events in flight; BENCH_MAX_EVENT=0 lifts it, so
     * that the whole burst is queued and the handler's own rate shows. */
    const char *max_event = getenv("BENCH_MAX_EVENT");
    kesp_max_event = max_event != nullptr ? atoi(max_event) : 5000;
    printf("kesp_max_event=%d\n", kesp_max_event);
    get_kesp_ctx();

    kesp_module_ope *ope = get_kesp_operations();
    void *module_ctx = ope->init(nullptr);
    _kesp_module record;
    record.module_id = KESP_EVENT_MGMT;
    record.path = "bench";
    record.context = module_ctx;
    record.ope = ope;
    record.started = true;
    ModuleMgr::GetInstance()->Modules()[KESP_EVENT_MGMT] = &record;

    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        printf("load average %.2f %.2f %.2f, %ld CPUs\n", load[0], load[1], load[2],
               sysconf(_SC_NPROCESSORS_ONLN));
    Summary kept_summary, plain_summary;
    printf("%-4s %10s | %10s %7s %7s %8s | %10s %7s %7s %8s\n", "run", "direct/s", "kept/s", "ratio",
           "dropped", "pool cpu", "plain/s", "ratio", "dropped", "pool cpu");
    for (int run = 0; run < kRuns; ++run) {
        DirectRun direct = Direct();
        /* The order alternates so that neither send always follows the direct pass. */
        ModuleRun kept, plain;
        if (run % 2 == 0) {
            kept = ThroughModule(true);
            plain = ThroughModule(false);
        } else {
            plain = ThroughModule(false);
            kept = ThroughModule(true);
        }
        kept_summary.Add(kept, direct);
        plain_summary.Add(plain, direct);
        printf("%-4d %10.0f | %10.0f %7.3f %7u %7.0f%% | %10.0f %7.3f %7u %7.0f%%\n", run + 1,
               direct.rate, kept.rate, kept.rate / direct.rate, kept.dropped, kept.pool_busy * 100,
               plain.rate, plain.rate / direct.rate, plain.dropped, plain.pool_busy * 100);
    }
    PrintSpread("kept send, module/direct (goal >= 0.7)", kept_summary.ratios);
    PrintSpread("kept send, per CPU second: pool thread/direct thread", kept_summary.per_cpu);
    PrintSpread("plain send, module/direct", plain_summary.ratios);
    PrintSpread("plain send, per CPU second: pool thread/direct thread", plain_summary.per_cpu);
    printf("agent records %llu\n", static_cast<unsigned long long>(g_am_events.load()));

    record.started = false;
    ModuleMgr::WaitForCallsToDrain(&record);
    ModuleMgr::GetInstance()->Modules().erase(KESP_EVENT_MGMT);
    ope->destroy(module_ctx);
    return 0;
}
