/* Scan results per second through the command handler: 100 000 synthetic results with 1
 * to 3 detections each, sent asynchronously and droppable on the one-thread pool to the
 * module's receive_event, beside the same results handed to handle_am_event directly
 * in one thread. Both paths convert every detection into an agent record, call a no-op
 * zvam_amEvent and free the result. Seven runs; the ratio module/direct (results the
 * module handled per second, so drops do not count) is reported as median, minimum and
 * maximum, with the events the context dropped during each burst.
 * The goal: at least 0.7 of the direct rate. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

double Direct()
{
    std::vector<kesp_scan_result *> results = MakeResults();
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
    return kResults / took.count();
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

double ThroughModule(uint32_t *dropped, double *pool_busy)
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
        send_kesp_event_async(event);
        kesp_event_release(event);
    }
    while (kesp_ctx_in_flight() != 0)
        usleep(200); /* leaves the CPU to the pool thread */
    std::chrono::duration<double> took = Clock::now() - start;
    *dropped = __atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST) - dropped_before;
    *pool_busy = (PoolCpuSeconds() - cpu_before) / took.count();
    /* Only the results the module handled count; dropped ones are reported apart. */
    return (kResults - *dropped) / took.count();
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

    std::vector<double> ratios;
    printf("%-4s %14s %14s %7s %8s %10s\n", "run", "direct/s", "module/s", "ratio", "dropped", "pool cpu");
    for (int run = 0; run < kRuns; ++run) {
        double direct = Direct();
        uint32_t dropped = 0;
        double pool_busy = 0;
        double module = ThroughModule(&dropped, &pool_busy);
        ratios.push_back(module / direct);
        printf("%-4d %14.0f %14.0f %7.3f %8u %9.0f%%\n", run + 1, direct, module, module / direct, dropped,
               pool_busy * 100);
    }
    std::sort(ratios.begin(), ratios.end());
    printf("module/direct: median %.3f, min %.3f, max %.3f (goal >= 0.7); agent records %llu\n",
           ratios[ratios.size() / 2], ratios.front(), ratios.back(),
           static_cast<unsigned long long>(g_am_events.load()));

    record.started = false;
    ModuleMgr::WaitForCallsToDrain(&record);
    ModuleMgr::GetInstance()->Modules().erase(KESP_EVENT_MGMT);
    ope->destroy(module_ctx);
    return 0;
}
