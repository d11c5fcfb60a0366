/* Walk and dispatch of an on-demand scan task over a tree of small files (200 000 by
 * default), next to a plain openat/fstatat walk of the same tree in the same run:
 *
 *   entry rate ratio = plain walk time / task time (1.0: as fast as the plain walk)
 *   overhead per file = (task time - plain walk time) / files
 *   peak descriptors = the most open descriptors seen during the task, less those
 *                      open before it
 *
 * The task runs with multi-thread scanning off (one pool thread) and with 8 pool
 * threads; the file-event listener answers at once. Then the realised CPU share of the
 * single worker at CPU limits 10, 25 and 50: the listener burns 0.5 ms of CPU per file
 * and asks for the limit; share = worker CPU time from its first to its last file /
 * wall time from its first file to the STOP, 2 seconds after the START.
 *
 * Each figure is the median of RUNS runs (default 5) with min and max.
 * Usage: rtscan_bench [files] [runs] [tree]   (tree: an existing tree of that many
 * files in 1000-file folders, kept afterwards; else one is made and removed)
 *
 * RTSCAN_BENCH_ONLY=plain|1|8 runs only that walk, RUNS times, and no CPU-limit part:
 * for a profile or a system-call count of one road (strace -c -f, perf record -g). */
#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kespcommon/module_mgr.h"

namespace {

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double ThreadCpu()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
int OpenDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

/* ---- in-process listener and full-scan records ---- */

std::atomic<int> g_cpu_limit{0};
std::atomic<bool> g_burn{false};
std::atomic<long> g_files{0};
std::atomic<bool> g_done{false};
std::atomic<double> g_done_at{0}; /* when the end-of-walk report came */
/* The end-of-walk report wakes the bench (no poll loop beside the measured threads). */
std::mutex g_done_lock;
std::condition_variable g_done_cv;
std::atomic<bool> g_measuring{false}; /* calls after the STOP are not measured */
std::atomic<pthread_t> g_worker{}; /* CPU clocks are per thread: one worker is measured */
std::atomic<double> g_first_wall{0}, g_last_wall{0}, g_first_cpu{0}, g_last_cpu{0};
std::atomic<double> g_stop_wall{0}; /* when the measured run was stopped */
int g_token;

int ListenerReceive(void *, kesp_event *ev, void **, unsigned long *)
{
    /* The thread's CPU clock is a system call: it is read only where the CPU share is
     * measured, so the entry rates compare the walk's road alone with the plain walk. */
    const bool burn = g_burn.load();
    if (burn) {
        const double until = ThreadCpu() + 0.0005;
        while (ThreadCpu() < until) {
        }
    }
    const double wall = Now(), cpu = burn ? ThreadCpu() : 0.0;
    if (g_measuring.load()) {
        if (g_files.fetch_add(1) == 0) {
            g_worker = pthread_self();
            g_first_wall = wall;
            g_first_cpu = cpu;
        }
        if (pthread_equal(g_worker.load(), pthread_self())) {
            g_last_wall = wall;
            g_last_cpu = cpu;
        }
    }
    auto *res = static_cast<EventDispatchResult *>(ev->result);
    if (IsValidEventDispatchResult(res, KESP_DISPATCH_RESULT_TYPE_SCAN)) {
        auto *body = static_cast<EventDispatchResultScan *>(res->body);
        body->scan_rc = 0;
        body->cpu_limit = g_cpu_limit.load();
        res->action = KESP_DISPATCH_ACTION_ALLOW;
    }
    return 0;
}
int FullScanReceive(void *, kesp_event *ev, void **, unsigned long *)
{
    if (ev->event_type != KESP_EVENT_MANUALSCAN_FINISHED)
        return 0;
    {
        std::lock_guard<std::mutex> guard(g_done_lock);
        g_done_at = Now();
        g_done = true;
    }
    g_done_cv.notify_all();
    return 0;
}
void *Init(const char *) { return &g_token; }
void Destroy(void *) {}
int Start(void *) { return 0; }
int Stop(void *) { return 0; }
uint32_t Interested(void *) { return 0; }
uint32_t Id() { return 0; }
kesp_module_ope g_listener_ope = {Init, Destroy, Start, Stop, Interested, ListenerReceive, Id, nullptr, nullptr};
kesp_module_ope g_fullscan_ope = {Init, Destroy, Start, Stop, Interested, FullScanReceive, Id, nullptr, nullptr};

_kesp_module *InProcess(uint32_t id, kesp_module_ope *ope)
{
    auto *record = new _kesp_module();
    record->module_id = id;
    record->path = "in-process";
    record->handle = &g_token;
    record->ope = ope;
    record->context = &g_token;
    record->started = true;
    ModuleMgr::GetInstance()->Modules()[id] = record;
    return record;
}

_kesp_module *Load(uint32_t id, const char *path)
{
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    auto *m = new _kesp_module();
    m->module_id = id;
    m->path = path;
    if (!mgr->LoadModule(m) || !mgr->StartModule(m))
        throw std::runtime_error(std::string("cannot load ") + path);
    mgr->Modules()[id] = m;
    return m;
}

int Send(uint32_t type, void *payload, kesp_free_func payload_free)
{
    kesp_event *ev = kesp_event_alloc(0);
    ev->target_module_id = KESP_EVENT_RTSCAN;
    ev->source_module_id = KESP_EVENT_MANUALSCAN;
    ev->event_type = type;
    ev->payload = payload;
    ev->payload_free = payload_free;
    send_kesp_event_sync(ev);
    int rc = -99;
    if (type >= KESP_EVENT_COMMON_START_ODS && type <= KESP_EVENT_COMMON_STOP_ODS && ev->result != nullptr)
        rc = static_cast<kesp_event_ods_cmd_result *>(ev->result)->rc;
    kesp_event_release(ev);
    return rc;
}

void Threads(int n)
{
    auto *cfg = static_cast<kesp_global_config *>(calloc(1, sizeof(kesp_global_config)));
    cfg->ods_multi_thread_enabled = n > 1 ? 1 : 0;
    cfg->event_thread_scan_count = static_cast<uint32_t>(n);
    Send(KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, cfg, free);
}

kesp_event_ods_cmd *Command(const std::string &root)
{
    kesp_event_ods_cmd *cmd = kesp_event_new_ods_cmd();
    snprintf(cmd->vm_id, sizeof(cmd->vm_id), "vm-bench");
    cmd->profile_type = 2;
    cmd->root_dir = strdup(root.c_str());
    return cmd;
}

/* One task over the tree: seconds from START to the end-of-walk report, and the peak
 * of open descriptors above the level before it. stop_after > 0 stops it early. */
double RunTask(const std::string &root, int *peak, double stop_after = 0)
{
    g_done = false;
    g_files = 0;
    g_measuring = true;
    const int base = OpenDescriptors();
    std::atomic<int> most{base};
    /* Only when asked: the watcher's own system calls would count with the walk's. */
    std::atomic<bool> watching{peak != nullptr};
    std::thread watcher([&] {
        while (watching.load()) {
            int n = OpenDescriptors();
            if (n > most.load())
                most = n;
            usleep(500);
        }
    });
    /* The previous task may still be held by a worker finishing its last file. */
    const double give_up = Now() + 10;
    double t0 = Now();
    while (Send(KESP_EVENT_COMMON_START_ODS, Command(root), kesp_event_free_ods_cmd) != 0) {
        if (Now() > give_up)
            throw std::runtime_error("START refused");
        usleep(10000);
        t0 = Now();
    }
    {
        std::unique_lock<std::mutex> lock(g_done_lock);
        auto done = [] { return g_done.load(); };
        if (stop_after > 0)
            g_done_cv.wait_for(lock, std::chrono::duration<double>(stop_after - (Now() - t0)), done);
        else
            g_done_cv.wait(lock, done);
    }
    const double t1 = g_done.load() ? g_done_at.load() : Now();
    g_measuring = false;
    g_stop_wall = t1;
    Send(KESP_EVENT_COMMON_STOP_ODS, Command(root), kesp_event_free_ods_cmd);
    {
        std::unique_lock<std::mutex> lock(g_done_lock);
        g_done_cv.wait(lock, [] { return g_done.load(); });
    }
    watching = false;
    watcher.join();
    if (peak != nullptr)
        *peak = most.load() - base;
    return t1 - t0;
}

/* ---- the plain walk ---- */

long PlainWalk(int parent, const char *name)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR *d = fdopendir(fd);
    long files = 0;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            files += PlainWalk(fd, e->d_name);
        } else if (S_ISREG(st.st_mode)) {
            int f = openat(fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (f >= 0) {
                close(f);
                ++files;
            }
        }
    }
    closedir(d);
    return files;
}

void MakeTree(const std::string &root, long files)
{
    const long per_dir = 1000;
    for (long i = 0; i < files; ++i) {
        std::string dir = root + "/d" + std::to_string(i / per_dir);
        if (i % per_dir == 0 && mkdir(dir.c_str(), 0755) != 0)
            throw std::runtime_error("mkdir " + dir);
        std::string path = dir + "/f" + std::to_string(i % per_dir);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || write(fd, "data", 4) != 4)
            throw std::runtime_error("write " + path);
        close(fd);
    }
}

void RemoveTree(const std::string &root)
{
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", root.c_str());
}

struct Stat {
    double median, min, max;
};
Stat Summary(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}
void Print(const char *what, const Stat &s, const char *unit)
{
    printf("%-46s median %9.3f %s  (min %9.3f, max %9.3f)\n", what, s.median, unit, s.min, s.max);
}

/* Every walk RUNS times, then the CPU share under a limit (below main). */
void RunAll(const std::string &root, long files, int runs);

}  // namespace

int main(int argc, char **argv)
{
    const long files = argc > 1 ? atol(argv[1]) : 200000;
    const int runs = argc > 2 ? atoi(argv[2]) : 5;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    KESP_LOG_MASK_SET(0x3); /* severities 0-1 only: logging is not what is measured */
    char tmpl[] = "/tmp/rtscan_bench_XXXXXX";
    const bool given = argc > 3;
    std::string root;
    if (given) {
        root = argv[3];
    } else {
        if (mkdtemp(tmpl) == nullptr)
            return 1;
        root = tmpl;
        printf("building a tree of %ld files in %s ...\n", files, root.c_str());
        MakeTree(root, files);
    }

    get_kesp_ctx();
    _kesp_module *dispatcher = Load(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH);
    InProcess(KESP_EVENT_AMSCAN, &g_listener_ope);
    InProcess(KESP_EVENT_MANUALSCAN, &g_fullscan_ope);
    KESPDispatchEventItem item = {KESP_EVENT_DISPATCHER_FILE_MS, KESP_DISPATCH_PRIORITY_NORMAL,
                                  KESP_DISPATCH_MODE_SYNC, 0};
    KESPDispatchEventRegister(KESP_EVENT_AMSCAN, 1, &item);
    usleep(100000);
    _kesp_module *rtscan = Load(KESP_EVENT_RTSCAN, RTSCAN_MODULE_PATH);

    const char *only = getenv("RTSCAN_BENCH_ONLY");
    if (only != nullptr && *only != '\0') {
        const std::string which = only;
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) {
            const double t0 = Now();
            long seen = files;
            if (which == "plain") {
                seen = PlainWalk(AT_FDCWD, root.c_str());
            } else {
                Threads(which == "8" ? 8 : 1);
                RunTask(root, nullptr);
                seen = g_files.load();
            }
            times.push_back(Now() - t0);
            if (seen != files)
                fprintf(stderr, "%s saw %ld files\n", which.c_str(), seen);
        }
        printf("\n%ld files, %d runs, %s only\n", files, runs, which.c_str());
        Print("walk time", Summary(times), "s ");
    } else {
        RunAll(root, files, runs);
    }

    ModuleMgr *mgr = ModuleMgr::GetInstance();
    mgr->UnloadModule(rtscan);
    KESPDispatchEventUnregister(KESP_EVENT_AMSCAN, 0, nullptr);
    usleep(100000);
    mgr->UnloadModule(dispatcher);
    if (!given)
        RemoveTree(root);
    return 0;
}

namespace {

void RunAll(const std::string &root, long files, int runs)
{
    std::vector<double> plain, single, pool, ratio1, ratio8, over1, over8, peak1, peak8;
    for (int r = 0; r < runs; ++r) {
        double t0 = Now();
        long seen = PlainWalk(AT_FDCWD, root.c_str());
        double tp = Now() - t0;
        if (seen != files)
            fprintf(stderr, "plain walk saw %ld files\n", seen);
        int peak = 0;
        Threads(1);
        double t1 = RunTask(root, &peak);
        if (g_files.load() != files)
            fprintf(stderr, "single-thread task scanned %ld files\n", g_files.load());
        peak1.push_back(peak);
        Threads(8);
        double t8 = RunTask(root, &peak);
        if (g_files.load() != files)
            fprintf(stderr, "8-thread task scanned %ld files\n", g_files.load());
        peak8.push_back(peak);
        plain.push_back(tp);
        single.push_back(t1);
        pool.push_back(t8);
        ratio1.push_back(tp / t1);
        ratio8.push_back(tp / t8);
        over1.push_back((t1 - tp) / static_cast<double>(files) * 1e6);
        over8.push_back((t8 - tp) / static_cast<double>(files) * 1e6);
    }
    printf("\n%ld files, %d runs\n", files, runs);
    Print("plain openat/fstatat walk", Summary(plain), "s ");
    Print("task, multi-thread off (1 worker)", Summary(single), "s ");
    Print("task, 8 pool threads", Summary(pool), "s ");
    Print("entry rate ratio, 1 worker (task/plain)", Summary(ratio1), "x ");
    Print("entry rate ratio, 8 threads (task/plain)", Summary(ratio8), "x ");
    Print("overhead per file, 1 worker", Summary(over1), "us");
    Print("overhead per file, 8 threads", Summary(over8), "us");
    Print("peak descriptors above base, 1 worker", Summary(peak1), "  ");
    Print("peak descriptors above base, 8 threads", Summary(peak8), "  ");

    /* CPU share of the single worker under a limit. */
    Threads(1);
    g_burn = true;
    for (int limit : {10, 25, 50}) {
        g_cpu_limit = limit;
        RunTask(root, nullptr, 1.0); /* warm-up: the pool settles on its one thread */
        usleep(1100000);
        std::vector<double> share;
        for (int r = 0; r < runs; ++r) {
            RunTask(root, nullptr, 2.0);
            usleep(1100000); /* a worker may still sleep out its last limit step */
            /* Up to the STOP: a worker asleep then used no CPU since its last file. */
            const double wall = g_stop_wall.load() - g_first_wall.load();
            const double cpu = g_last_cpu.load() - g_first_cpu.load();
            share.push_back(wall > 0 ? 100.0 * cpu / wall : 0);
        }
        char what[64];
        snprintf(what, sizeof(what), "worker CPU share at limit %d", limit);
        Print(what, Summary(share), "% ");
    }
    g_burn = false;
}

}  // namespace
