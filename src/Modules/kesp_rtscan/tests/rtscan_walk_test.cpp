/* The walk and the dispatch of on-demand scan tasks, end to end in the test program:
 * the real event dispatcher delivers each file event to a stand-in listener (in place
 * of the AM scan module and scan control), a stand-in full-scan module receives the
 * end-of-walk report and stops the task from inside it, and the module itself runs
 * in-process (its objects) or loaded through the module manager (shutdown and unload
 * during a scan). */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kesp_test_support.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/module_mgr.h"
#include "rtscan_module.h"
#include "rtscan_platform.h"
#include "stop_gate_hold.h"

namespace {

int OpenDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

void MakeDir(const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }

std::string Real(const std::string &p)
{
    char *r = realpath(p.c_str(), nullptr);
    std::string out = r != nullptr ? r : p;
    free(r);
    return out;
}

/* The listener of the file events: what reached it, read through the request's
 * io-plugin, answered with a scan code by file name. */
class Listener {
public:
    explicit Listener(int delay_us = 0) : m_standin(KESP_EVENT_AMSCAN, "ioplugin=read"), m_delay(delay_us)
    {
        m_standin.on_recorded_event = [this](kesp_event *ev, const StandinRecord &rec) {
            OnEvent(ev, rec);
        };
        KESPDispatchEventItem items[] = {
            {KESP_EVENT_DISPATCHER_FILE_MS, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC, 0},
            {KESP_EVENT_DISPATCHER_FILE_AC, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC, 0},
            {KESP_EVENT_DISPATCHER_FILE_IM, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC, 0},
        };
        KESPDispatchEventRegister(KESP_EVENT_AMSCAN, 3, items);
        WaitForIdle();
    }
    ~Listener()
    {
        KESPDispatchEventUnregister(KESP_EVENT_AMSCAN, 0, nullptr);
        WaitForIdle();
    }
    std::map<std::string, int> Seen()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_seen;
    }
    /* Size and mode the request carried, by path. */
    std::map<std::string, std::pair<uint64_t, int32_t>> Attrs()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_attrs;
    }
    std::map<std::string, std::string> Content()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_content;
    }
    size_t Calls()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls;
    }
    std::set<uint32_t> Types()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_types;
    }
    std::atomic<int> cpu_limit{0};
    /* Answers as a scan control that is stopping: nothing examined. */
    std::atomic<bool> refusing{false};
    /* Microseconds a file whose name holds "slow" takes (the slow files of a tree). */
    std::atomic<int> slow_us{0};
    /* While held, every file waits in its worker after it was counted. */
    void Hold()
    {
        std::lock_guard<std::mutex> g(m_gate_lock);
        m_held = true;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> g(m_gate_lock);
            m_held = false;
        }
        m_gate.notify_all();
    }

private:
    void OnEvent(kesp_event *ev, const StandinRecord &rec)
    {
        auto *req = static_cast<kesp_scan_request *>(ev->payload);
        if (req == nullptr || req->target == nullptr)
            return;
        std::string path = req->target;
        auto *res = static_cast<EventDispatchResult *>(ev->result);
        if (IsValidEventDispatchResult(res, KESP_DISPATCH_RESULT_TYPE_SCAN)) {
            auto *body = static_cast<EventDispatchResultScan *>(res->body);
            /* As scan control answers a file it examined: a detection, or clean (1); a
             * refusing one (stopping) leaves the answer undecided (0). */
            body->scan_rc = refusing.load() ? 0 : path.find("virus") != std::string::npos ? KESP_SCAN_RC_VIRUS : 1;
            body->scanned = refusing.load() ? 0 : 1;
            body->cpu_limit = cpu_limit.load();
            res->action = KESP_DISPATCH_ACTION_ALLOW;
        }
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_seen[path];
            ++m_calls;
            m_types.insert(ev->event_type);
            if (rec.ioplugin_called && rec.ioplugin_rc == 0)
                m_content[path] = rec.ioplugin_data;
            m_attrs[path] = {req->target_size, req->mode};
        }
        if (m_delay > 0)
            usleep(static_cast<useconds_t>(m_delay));
        if (path.find("slow") != std::string::npos && slow_us.load() > 0)
            usleep(static_cast<useconds_t>(slow_us.load()));
        std::unique_lock<std::mutex> g(m_gate_lock);
        m_gate.wait(g, [this] { return !m_held; });
    }

    StandinModule m_standin;
    int m_delay;
    std::mutex m_lock;
    std::map<std::string, int> m_seen;
    std::map<std::string, std::string> m_content;
    std::map<std::string, std::pair<uint64_t, int32_t>> m_attrs;
    std::set<uint32_t> m_types;
    size_t m_calls = 0;
    std::mutex m_gate_lock;
    std::condition_variable m_gate;
    bool m_held = false;
};

/* A START command's payload (owned by the caller). */
struct Command {
    kesp_event_ods_cmd cmd;
    kesp_rtscan_filter filter;
    std::vector<std::string> texts[4];
    std::vector<char *> ptrs[4];
    std::string root;

    Command(const std::string &id, const std::string &root_dir, uint32_t profile = 2) : root(root_dir)
    {
        memset(&cmd, 0, sizeof(cmd));
        memset(&filter, 0, sizeof(filter));
        snprintf(cmd.vm_id, sizeof(cmd.vm_id), "%s", id.c_str());
        cmd.profile_type = profile;
        cmd.root_dir = const_cast<char *>(root.c_str());
    }
    /* 0 include dirs, 1 exclude dirs, 2 include exts, 3 exclude exts */
    void Add(int list, const std::string &text)
    {
        texts[list].push_back(text);
        ptrs[list].clear();
        for (std::string &s : texts[list])
            ptrs[list].push_back(const_cast<char *>(s.c_str()));
        int32_t n = static_cast<int32_t>(ptrs[list].size());
        char **a = ptrs[list].data();
        switch (list) {
        case 0: filter.include_dirs = a; filter.nr_include_dir = n; break;
        case 1: filter.exclude_dirs = a; filter.nr_exclude_dir = n; break;
        case 2: filter.include_exts = a; filter.nr_include_ext = n; break;
        default: filter.exclude_exts = a; filter.nr_exclude_ext = n; break;
        }
        cmd.filter = &filter;
    }
};

kesp_event_ods_cmd_result SendCommand(kesp_zva_rtscan_ctx *ctx, uint32_t type, kesp_event_ods_cmd *cmd)
{
    kesp_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.target_module_id = KESP_EVENT_RTSCAN;
    ev.event_type = type;
    ev.payload = cmd;
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &ev, nullptr, nullptr), -1);
    kesp_event_ods_cmd_result out;
    memset(&out, 0, sizeof(out));
    out.rc = -99;
    if (ev.result != nullptr)
        out = *static_cast<kesp_event_ods_cmd_result *>(ev.result);
    free(ev.result);
    return out;
}

/* The full-scan stand-in: keeps each end-of-walk report and stops the task from
 * inside it, as the full-scan module does. */
class FullScan {
public:
    explicit FullScan(kesp_zva_rtscan_ctx *ctx) : m_standin(KESP_EVENT_MANUALSCAN), m_ctx(ctx)
    {
        m_standin.on_event = [this](kesp_event *ev) {
            if (ev->event_type != KESP_EVENT_MANUALSCAN_FINISHED)
                return;
            kesp_scan_vm_state state = *static_cast<kesp_scan_vm_state *>(ev->payload);
            kesp_event_ods_cmd stop;
            memset(&stop, 0, sizeof(stop));
            memcpy(stop.vm_id, state.vm_id, sizeof(stop.vm_id));
            kesp_event_ods_cmd_result reply = SendCommand(m_ctx, KESP_EVENT_COMMON_STOP_ODS, &stop);
            std::lock_guard<std::mutex> g(m_lock);
            m_reports.push_back(state);
            m_replies.push_back(reply);
        };
    }
    bool WaitDone(size_t n = 1, int ms = 20000)
    {
        return WaitFor(
            [&] {
                std::lock_guard<std::mutex> g(m_lock);
                return m_replies.size() >= n;
            },
            ms);
    }
    kesp_scan_vm_state Report(size_t i = 0)
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_reports.at(i);
    }
    kesp_event_ods_cmd_result Reply(size_t i = 0)
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_replies.at(i);
    }

private:
    StandinModule m_standin;
    kesp_zva_rtscan_ctx *m_ctx;
    std::mutex m_lock;
    std::vector<kesp_scan_vm_state> m_reports;
    std::vector<kesp_event_ods_cmd_result> m_replies;
};

class RtscanWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        rtscan_options_reset();
        fds_before = OpenDescriptors();
        ctx = zva_rtscan_init(nullptr);
        ASSERT_NE(ctx, nullptr);
        root = Real(scratch.Path());
    }
    void TearDown() override
    {
        zva_platform_set_mount_table(nullptr, ' ');
        zva_rtscan_destroy(ctx); /* empties the remote file-system list too */
        zva_rtscan_set_stop_wait_ms(0);
        EXPECT_EQ(OpenDescriptors(), fds_before) << "descriptors return to their level";
    }
    void Threads(uint32_t n)
    {
        kesp_global_config cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.ods_multi_thread_enabled = n > 1 ? 1 : 0;
        cfg.event_thread_scan_count = n;
        kesp_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.event_type = KESP_EVENT_DISPATCHER_GLOBAL_CONFIG;
        ev.payload = &cfg;
        EXPECT_EQ(zva_rtscan_receive_event(ctx, &ev, nullptr, nullptr), 0);
    }
    std::string Write(const std::string &rel, const std::string &content)
    {
        std::string p = root + "/" + rel;
        EXPECT_TRUE(WriteFile(p, content));
        return p;
    }

    LogMask mask{0xff};
    ManagedModule dispatcher{KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH};
    ScratchDir scratch;
    std::string root;
    kesp_zva_rtscan_ctx *ctx = nullptr;
    int fds_before = 0;
};

TEST_F(RtscanWalk, EveryAcceptedFileReachesTheListenerOnceThroughItsDescriptor)
{
    MakeDir(root + "/sub");
    MakeDir(root + "/sub/deeper");
    MakeDir(root + "/excluded");
    Write("a.txt", "alpha");
    Write("virus.sh", "eicar-ish");
    Write("c.log", "skipped");
    Write("keep.LOG", "case matters");
    Write("sub/d.txt", "delta");
    Write("sub/deeper/e.txt", "echo");
    Write("excluded/x.txt", "never");
    ASSERT_EQ(symlink((root + "/sub").c_str(), (root + "/link_dir").c_str()), 0);
    ASSERT_EQ(symlink((root + "/a.txt").c_str(), (root + "/link_file").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/sock", root.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);

    Listener listener;
    listener.cpu_limit = 100;
    FullScan fullScan(ctx);
    Command start("vm-walk", root);
    start.Add(1, root + "/excluded/");
    start.Add(3, "log");
    LogCapture log;
    EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
    ASSERT_TRUE(fullScan.WaitDone());
    close(sock);

    const std::map<std::string, int> want = {{root + "/a.txt", 1},     {root + "/virus.sh", 1},
                                             {root + "/keep.LOG", 1},  {root + "/sub/d.txt", 1},
                                             {root + "/sub/deeper/e.txt", 1}};
    EXPECT_EQ(listener.Seen(), want);
    EXPECT_EQ(listener.Content()[root + "/sub/deeper/e.txt"], "echo") << "read through the plug-in";
    EXPECT_EQ(listener.Types(), (std::set<uint32_t>{KESP_EVENT_DISPATCHER_FILE_MS}));
    const kesp_event_ods_cmd_result reply = fullScan.Reply();
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.files, 5u);
    EXPECT_EQ(reply.detections, 1u);
    EXPECT_EQ(reply.errors, 0u);
    const kesp_scan_vm_state report = fullScan.Report();
    EXPECT_STREQ(report.vm_id, "vm-walk");
    EXPECT_EQ(report.files, 5u);
    EXPECT_EQ(report.task_alive, 0u);
    EXPECT_TRUE(log.Contains("[RTSCAN]SKIP Linux excluded directory:[" + root + "/excluded] [" + root +
                             "/excluded]"));
    EXPECT_TRUE(log.Contains("[RTSCAN]SKIP Linux exts:[.log] [" + root + "/c.log]"));
    EXPECT_TRUE(log.Contains("[RTSCAN]FIFO " + root + "/fifo"));
    EXPECT_TRUE(log.Contains("[RTSCAN]socket " + root + "/sock"));
    EXPECT_TRUE(log.Contains("[RTSCAN]symbolic file " + root + "/link_dir"));
    EXPECT_TRUE(log.Contains("[RTSCAN]symbolic file " + root + "/link_file"));
    EXPECT_TRUE(log.Contains("[RTSCAN]HIT - Scan Linux specified directory:[" + root + "]."));
    EXPECT_TRUE(ctx->tasks == nullptr) << "the STOP from the report freed the task";
}

// A start folder is reached from "/" through root's links only: behind root's link in a
// folder only root can change it is walked under the path as reached; behind a user's
// link it is not walked at all (what the walk finds is acted on by its folder).
TEST_F(RtscanWalk, StartFolderBehindALinkOnlyRootCanChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to a user";
    MakeDir(root + "/real");
    MakeDir(root + "/real/in");
    Write("real/in/a.txt", "alpha");
    MakeDir(root + "/links");
    ASSERT_EQ(chmod((root + "/links").c_str(), 0755), 0);
    ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/links/r").c_str()), 0);
    MakeDir(root + "/home");
    ASSERT_EQ(chown((root + "/home").c_str(), 4242, 4243), 0);
    ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/home/d").c_str()), 0);
    ASSERT_EQ(lchown((root + "/home/d").c_str(), 4242, 4243), 0);
    struct Case {
        std::string start;
        std::map<std::string, int> seen;
    } cases[] = {
        {root + "/links/r/in", {{root + "/real/in/a.txt", 1}}},
        {root + "/links/r/in/", {{root + "/real/in/a.txt", 1}}},
        {root + "/home/d/in", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        Listener listener;
        listener.cpu_limit = 100;
        FullScan fullScan(ctx);
        Command start("vm-link", c.start);
        start.Add(3, "log");
        LogCapture log;
        EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
        ASSERT_TRUE(fullScan.WaitDone());
        EXPECT_EQ(listener.Seen(), c.seen);
        if (c.seen.empty()) {
            EXPECT_TRUE(log.Contains("[RTSCAN]Open current dir " + c.start +
                                     " failed: a link a user can change lies on its way"));
        }
    }
}

/* A regular file whose full path does not fit the walk's 1023 bytes is not scanned, and
 * counted so with its reason (a file and an error of the task), never dropped unseen. */
TEST_F(RtscanWalk, FileUnderTooLongAPathIsCountedAsNotScanned)
{
    std::string rel;
    for (int i = 0; i < 3; ++i) {
        rel += (rel.empty() ? "" : "/") + std::string(250, static_cast<char>('a' + i));
        MakeDir(root + "/" + rel);
    }
    const std::string name(255, 'f');
    const std::string full = root + "/" + rel + "/" + name;
    ASSERT_GT(full.size(), 1023u);
    ASSERT_LT((root + "/" + rel).size(), 1023u);
    Write(rel + "/" + name, "eicar-ish");
    Write("short.txt", "short");

    Listener listener;
    listener.cpu_limit = 100;
    FullScan fullScan(ctx);
    Command start("vm-long", root);
    LogCapture log;
    EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
    ASSERT_TRUE(fullScan.WaitDone());
    EXPECT_EQ(listener.Seen(), (std::map<std::string, int>{{root + "/short.txt", 1}}));
    const kesp_event_ods_cmd_result reply = fullScan.Reply();
    EXPECT_EQ(reply.files, 2u);
    EXPECT_EQ(reply.errors, 1u);
    EXPECT_EQ(fullScan.Report().files, 2u);
    EXPECT_EQ(fullScan.Report().errors, 1u);
    EXPECT_TRUE(log.Contains("[RTSCAN][vm-long] file " + full + " not scanned: its path is longer than 1023 bytes"));
}

TEST_F(RtscanWalk, IncludeExtensionsWinAndWildcardDirectoriesExpand)
{
    for (const char *d : {"/export", "/export/A", "/export/A/data", "/export/B", "/export/B/other",
                          "/export/C", "/export/C/data", "/export/C/data/in"})
        MakeDir(root + d);
    Write("export/A/data/f1.sh", "1");
    Write("export/A/data/f1.log", "x");
    Write("export/B/other/f2.sh", "2");
    Write("export/C/data/in/f3.sh", "3");
    Listener listener;
    {
        FullScan fullScan(ctx);
        Command start("vm-wild", "/");
        start.Add(0, root + "/export/*/data");
        start.Add(2, ".sh");
        start.Add(3, ".sh"); /* ignored: include extensions win */
        EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
        ASSERT_TRUE(fullScan.WaitDone());
    }
    std::map<std::string, int> want = {{root + "/export/A/data/f1.sh", 1},
                                       {root + "/export/C/data/in/f3.sh", 1}};
    EXPECT_EQ(listener.Seen(), want);
    {
        /* A covering include directory refuses the wildcard: everything once. */
        LogCapture log;
        FullScan fullScan(ctx);
        Command start("vm-wild2", "/");
        start.Add(0, root + "/export/*/data");
        start.Add(0, root + "/export");
        start.Add(2, ".sh");
        EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
        ASSERT_TRUE(fullScan.WaitDone());
        EXPECT_TRUE(log.Contains("[RTSCAN]skip found target_dir: [" + root + "/export] parent scan dir[" +
                                 root + "/export]"));
    }
    want[root + "/export/A/data/f1.sh"] = 2;
    want[root + "/export/C/data/in/f3.sh"] = 2;
    want[root + "/export/B/other/f2.sh"] = 1;
    EXPECT_EQ(listener.Seen(), want);
}

TEST_F(RtscanWalk, RemoteDirectoriesAreSkippedAndLocalMountsBelowWalkedOnce)
{
    MakeDir(root + "/net");
    MakeDir(root + "/net/local");
    Write("net/remote.txt", "r");
    Write("net/local/here.txt", "h");
    Write("top.txt", "t");
    ScratchDir elsewhere;
    std::string table = elsewhere.Write("mounts.tab", "/dev/sda1 / ext4 rw 0 0\n"
                                                    "srv:/x " + root + "/net tmpfs rw 0 0\n"
                                                    "/dev/sdb1 " + root + "/net/local ext4 rw 0 0\n");
    zva_platform_set_mount_table(table.c_str(), ' ');
    char tmpfs[] = "tmpfs";
    kesp_event skip;
    memset(&skip, 0, sizeof(skip));
    skip.event_type = KESP_EVENT_RTSCAN_SKIP_FILE_SYSTEM;
    skip.payload = tmpfs;
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &skip, nullptr, nullptr), 0);
    Listener listener;
    FullScan fullScan(ctx);
    Command start("vm-net", root);
    start.Add(0, root);
    start.Add(0, root + "/net");
    LogCapture log;
    EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
    ASSERT_TRUE(fullScan.WaitDone());
    const std::map<std::string, int> want = {{root + "/top.txt", 1},
                                             {root + "/net/local/here.txt", 1}};
    EXPECT_EQ(listener.Seen(), want) << "the local mount is walked once for both include dirs";
    EXPECT_TRUE(log.Contains("[RTSCAN]SKIP Linux Network directory [tmpfs:" + root + "/net]"));
    EXPECT_TRUE(log.Contains("[RTSCAN]Scan local directory [" + root + "/net/local] in network directory [" +
                             root + "/net]"));
    EXPECT_TRUE(log.Contains("[RTSCAN]Scanned local directory [" + root +
                             "/net/local] in network directory [" + root + "/net]"));
}

TEST_F(RtscanWalk, DepthLimitReportsOnceAndTheWalkGoesOn)
{
    StandinModule mgmt(KESP_EVENT_MGMT);
    std::vector<std::string> reported;
    mgmt.on_event = [&](kesp_event *ev) {
        auto *s = static_cast<kesp_scan_vm_state *>(ev->payload);
        reported.push_back(s->path != nullptr ? s->path : "");
        EXPECT_EQ(s->reason, 10u);
        EXPECT_EQ(s->task_alive, 1u);
    };
    /* 520 levels: "d" names keep the path below the buffer's limit only part way. */
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 520; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        if (i == 100) {
            ASSERT_EQ(close(openat(fd, "f100.txt", O_CREAT | O_WRONLY, 0644)), 0);
        }
    }
    close(fd);
    Write("top.txt", "t");
    Listener listener;
    FullScan fullScan(ctx);
    Command start("vm-deep", root);
    LogCapture log;
    EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
    ASSERT_TRUE(fullScan.WaitDone());
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_EQ(log.Count("[RTSCAN]SKIP - The depth (512) of the folder"), 1);
    EXPECT_EQ(listener.Calls(), 2u) << "top.txt and the file 101 levels down";
    EXPECT_EQ(fullScan.Reply().files, 2u);
}

TEST_F(RtscanWalk, PoolThreadsScanEveryFileExactlyOnce)
{
    Threads(8);
    for (int d = 0; d < 10; ++d) {
        MakeDir(root + "/d" + std::to_string(d));
        for (int f = 0; f < 30; ++f)
            Write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin", std::to_string(d * 100 + f));
    }
    Listener listener(200);
    listener.cpu_limit = 100;
    FullScan fullScan(ctx);
    Command start("vm-pool", root);
    EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
    ASSERT_TRUE(fullScan.WaitDone());
    /* The report waits for the workers: every file was scanned before it. */
    std::map<std::string, int> seen = listener.Seen();
    for (const auto &e : seen) {
        EXPECT_EQ(e.second, 1) << e.first;
    }
    EXPECT_EQ(seen.size(), 300u);
    EXPECT_EQ(fullScan.Report().files, 300u);
    EXPECT_EQ(fullScan.Report().reason, 0u);
    EXPECT_EQ(listener.Content()[root + "/d3/f7.bin"], "307");
}

std::atomic<int> g_base_type_calls{0};
int CountedBaseType(int, const char *, const char **type)
{
    ++g_base_type_calls;
    *type = "";
    return 0;
}

/* Files go to the workers several at a time, each opened once by the walk: the request
 * carries the status of that descriptor (size and mode as the file has them), and the
 * file system's type is asked once for the device, not once per file. */
TEST_F(RtscanWalk, EveryFileKeepsItsStatusAndTheFileSystemIsAskedOncePerDevice)
{
    Threads(4);
    std::map<std::string, std::pair<uint64_t, int32_t>> want;
    for (int d = 0; d < 3; ++d) {
        MakeDir(root + "/d" + std::to_string(d));
        for (int f = 0; f < 70; ++f) {
            const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f);
            const std::string p = Write(rel, std::string(static_cast<size_t>(d * 70 + f), 'x'));
            ASSERT_EQ(chmod(p.c_str(), f % 2 == 0 ? 0640 : 0604), 0);
            struct stat st;
            ASSERT_EQ(stat(p.c_str(), &st), 0);
            want[p] = {static_cast<uint64_t>(st.st_size), static_cast<int32_t>(st.st_mode)};
        }
    }
    ASSERT_EQ(mkfifo((root + "/d1/fifo").c_str(), 0644), 0);
    g_base_type_calls = 0;
    zva_platform_set_fs_base_type(CountedBaseType);
    Listener listener;
    FullScan fullScan(ctx);
    Command start("vm-once", root);
    LogCapture log;
    EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
    const bool done = fullScan.WaitDone();
    zva_platform_set_fs_base_type(nullptr);
    ASSERT_TRUE(done);
    EXPECT_EQ(listener.Attrs(), want);
    for (const auto &e : listener.Seen()) {
        EXPECT_EQ(e.second, 1) << e.first;
    }
    EXPECT_EQ(g_base_type_calls.load(), 1) << "one device, one question";
    EXPECT_EQ(fullScan.Report().files, 210u);
    EXPECT_EQ(fullScan.Report().errors, 0u);
    EXPECT_TRUE(log.Contains("[RTSCAN]FIFO " + root + "/d1/fifo"));
}

/* The slowest file comes last (its own include directory, walked after the others)
 * and takes longer than the walk ever waited for its workers: the end report still
 * comes after it, with its detection, for one pool thread and for eight. */
TEST_F(RtscanWalk, SlowFileAtTheEndIsScannedBeforeTheReport)
{
    Listener listener;
    listener.slow_us = 6 * 1000 * 1000;
    for (uint32_t threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        Threads(threads);
        const std::string base = "t" + std::to_string(threads);
        MakeDir(root + "/" + base);
        MakeDir(root + "/" + base + "/plain");
        MakeDir(root + "/" + base + "/tail");
        for (int f = 0; f < 10; ++f)
            Write(base + "/plain/f" + std::to_string(f), "x");
        Write(base + "/tail/slow-virus.bin", "x");
        FullScan fullScan(ctx);
        Command start("vm-" + base, root);
        start.Add(0, root + "/" + base + "/plain");
        start.Add(0, root + "/" + base + "/tail");
        EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
        ASSERT_TRUE(fullScan.WaitDone(1, 60000));
        const kesp_scan_vm_state report = fullScan.Report();
        EXPECT_EQ(report.reason, 0u) << "completed";
        EXPECT_EQ(report.files, 11u);
        EXPECT_EQ(report.detections, 1u) << "the slow file's detection is in the report";
        EXPECT_EQ(report.errors, 0u);
        EXPECT_EQ(fullScan.Reply().detections, 1u);
        EXPECT_EQ(listener.Seen()[root + "/" + base + "/tail/slow-virus.bin"], 1);
        EXPECT_EQ(__atomic_load_n(&ctx->setting->numOfBypassScan, __ATOMIC_SEQ_CST), 0);
    }
}

/* A STOP while files wait in the queue: the queued ones are released unscanned and
 * counted (among the errors and in a log line), the ones being scanned finish first,
 * and the STOP answers with final counts; the end report says stopped, not completed. */
TEST_F(RtscanWalk, StopWithFilesQueuedCountsTheFilesNotScanned)
{
    Threads(4); /* four workers; the walk queues up to eight files ahead */
    zva_rtscan_set_stop_wait_ms(60000); /* the held files come back within the stop's bound */
    for (int f = 0; f < 40; ++f)
        Write("f" + std::to_string(f), "x");
    Listener listener;
    listener.Hold();
    StandinModule reports(KESP_EVENT_MANUALSCAN);
    Command start("vm-cancel", root);
    LogCapture log;
    EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
    /* Four files held in the workers, the rest of the walk's allowance queued. */
    ASSERT_TRUE(WaitFor([&] { return listener.Calls() == 4 && g_thread_pool_unprocessed(ctx->pool) >= 3; }));
    kesp_event_ods_cmd id;
    memset(&id, 0, sizeof(id));
    snprintf(id.vm_id, sizeof(id.vm_id), "vm-cancel");
    kesp_event_ods_cmd_result reply;
    memset(&reply, 0, sizeof(reply));
    zva_rtscan_task *task = zva_rtscan_find_task(ctx, "vm-cancel");
    ASSERT_NE(task, nullptr);
    std::thread stopper([&] { reply = SendCommand(ctx, KESP_EVENT_COMMON_STOP_ODS, &id); });
    /* The STOP has marked the task stopped and waits for the walk, which waits for the
     * workers; the held files go on now. */
    ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&task->state, __ATOMIC_SEQ_CST) == ZVA_TASK_STOP; }));
    listener.Release();
    stopper.join();
    EXPECT_EQ(reply.rc, 0);
    const uint32_t scanned = static_cast<uint32_t>(listener.Calls());
    EXPECT_EQ(scanned, 4u) << "only the files being scanned were scanned";
    ASSERT_GT(reply.files, scanned);
    EXPECT_EQ(reply.errors, reply.files - scanned) << "every file not scanned is counted";
    EXPECT_TRUE(log.Contains("[RTSCAN] task [vm-cancel] stopped: " + std::to_string(reply.files - scanned) +
                             " of " + std::to_string(reply.files) + " files not scanned"));
    ASSERT_EQ(reports.Calls(), 1);
    const StandinRecord last = reports.Last();
    kesp_scan_vm_state report;
    memset(&report, 0, sizeof(report));
    ASSERT_GE(last.payload.size(), offsetof(kesp_scan_vm_state, reserved));
    memcpy(&report, last.payload.data(), std::min(last.payload.size(), sizeof(report)));
    EXPECT_EQ(report.reason, 1u) << "stopped, not completed";
    EXPECT_EQ(report.files, reply.files);
    EXPECT_EQ(report.errors, reply.errors);
    pthread_mutex_lock(&zva_rtscan_mutex);
    EXPECT_EQ(ctx->tasks, nullptr) << "the STOP freed the task: no worker held it any more";
    pthread_mutex_unlock(&zva_rtscan_mutex);
}

/* Scan control stopping under a running walk (feature AM off): it tells the module
 * first, the task ends as stopped, not completed, and only the files scan control
 * examined count as scanned: the files in the engine at the cut when it examined them,
 * none when it refused them (answered undecided) as a stopping scan control does. */
TEST_F(RtscanWalk, ScanControlStoppingEndsTheTaskAsStopped)
{
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the files in the engine refused" : "the files in the engine examined");
        Threads(4);
        zva_rtscan_set_stop_wait_ms(60000); /* the held files come back within the stop's bound */
        const std::string id = refused ? "vm-cut-refused" : "vm-cut";
        ASSERT_EQ(mkdir((root + "/" + id).c_str(), 0755), 0);
        for (int f = 0; f < 40; ++f)
            Write(id + "/f" + std::to_string(f), "x");
        Listener listener;
        listener.refusing = refused;
        listener.Hold();
        FullScan fullScan(ctx);
        Command start(id, root + "/" + id);
        LogCapture log;
        EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
        ASSERT_TRUE(WaitFor([&] { return listener.Calls() == 4; }));
        zva_rtscan_task *task = zva_rtscan_find_task(ctx, id.c_str());
        ASSERT_NE(task, nullptr);
        kesp_event unloaded;
        memset(&unloaded, 0, sizeof(unloaded));
        unloaded.target_module_id = KESP_EVENT_RTSCAN;
        unloaded.source_module_id = KESP_EVENT_SCANENGINE;
        unloaded.event_type = KESP_EVENT_COMMON_SCANENGINE_UNLOADED;
        EXPECT_EQ(zva_rtscan_receive_event(ctx, &unloaded, nullptr, nullptr), 0);
        EXPECT_EQ(__atomic_load_n(&task->state, __ATOMIC_SEQ_CST), ZVA_TASK_STOP);
        EXPECT_TRUE(log.Contains("[RTSCAN] scan control is stopping: 1 running tasks end as stopped"));
        listener.Release();
        ASSERT_TRUE(fullScan.WaitDone());
        const kesp_scan_vm_state report = fullScan.Report();
        EXPECT_EQ(report.reason, 1u) << "stopped, not completed";
        ASSERT_GT(report.files, 4u);
        EXPECT_EQ(report.errors, refused ? report.files : report.files - 4u);
        EXPECT_EQ(listener.Calls(), 4u) << "nothing more was sent after the cut";
    }
}

/* An engine call that never comes back (the listener holds every file) does not hold
 * the STOP: it answers once the stop's wait is over, with every file not scanned
 * counted (the ones in the engine named in a line each), and the end report says
 * so. When the calls come back later, their workers count nothing more and free the
 * task, touching nothing freed (the sanitizer build checks that). */
TEST_F(RtscanWalk, StopWithFilesHungInTheEngineEndsWithinItsWait)
{
    zva_rtscan_set_stop_wait_ms(200);
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        Threads(threads);
        const std::string id = "vm-hung" + std::to_string(threads);
        MakeDir(root + "/" + id);
        for (int f = 0; f < 30; ++f)
            Write(id + "/f" + std::to_string(f), "x");
        Listener listener;
        listener.Hold();
        StandinModule reports(KESP_EVENT_MANUALSCAN);
        Command start(id, root + "/" + id);
        LogCapture log;
        ASSERT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
        ASSERT_TRUE(WaitFor([&] { return listener.Calls() == threads; }, 20000));
        kesp_event_ods_cmd stop;
        memset(&stop, 0, sizeof(stop));
        snprintf(stop.vm_id, sizeof(stop.vm_id), "%s", id.c_str());
        kesp_event_ods_cmd_result reply;
        memset(&reply, 0, sizeof(reply));
        std::atomic<bool> answered{false};
        std::thread stopper([&] {
            reply = SendCommand(ctx, KESP_EVENT_COMMON_STOP_ODS, &stop);
            answered = true;
        });
        const bool in_time = WaitFor([&] { return answered.load(); }, 60000);
        const size_t calls = listener.Calls();
        listener.Release(); /* only now do the engine calls come back */
        stopper.join();
        ASSERT_TRUE(in_time) << "the STOP waited for the hung engine calls";
        EXPECT_EQ(calls, threads) << "nothing more was sent after the stop";
        EXPECT_EQ(reply.rc, 0);
        EXPECT_GT(reply.files, threads);
        EXPECT_EQ(reply.errors, reply.files) << "no file was scanned to its end";
        for (const auto &e : listener.Seen())
            EXPECT_TRUE(log.Contains("[RTSCAN][" + id + "] file " + e.first +
                                     " is still in the scan engine 200 ms after the stop: counted as not scanned"))
                << e.first;
        ASSERT_EQ(reports.Calls(), 1);
        kesp_scan_vm_state report;
        memset(&report, 0, sizeof(report));
        const StandinRecord last = reports.Last();
        memcpy(&report, last.payload.data(), std::min(last.payload.size(), sizeof(report)));
        EXPECT_EQ(report.reason, 1u) << "stopped";
        EXPECT_EQ(report.errors, report.files);
        /* The workers come back, count nothing more, and the last one frees the task. */
        ASSERT_TRUE(WaitFor([&] {
            pthread_mutex_lock(&zva_rtscan_mutex);
            bool gone = ctx->tasks == nullptr;
            pthread_mutex_unlock(&zva_rtscan_mutex);
            return gone;
        }, 20000));
        EXPECT_TRUE(log.Contains("after its stopped task's report (rc=1): it stays counted as not scanned"));
        EXPECT_EQ(listener.Calls(), calls) << "the queued files were released unscanned";
    }
    EXPECT_EQ(__atomic_load_n(&ctx->setting->numOfBypassScan, __ATOMIC_SEQ_CST), 2);
}

/* A STOP that gave up on a file in a hung engine call leaves its task to the file's
 * worker. A new scan of the same VM was refused while that task was still listed
 * ("starting vm scan failed"); now it starts at once, runs beside the stopped task
 * (its files wait behind the busy worker), and completes with its own counts; the
 * stopped task's late file counts nowhere, and its worker frees it. */
TEST_F(RtscanWalk, StartAfterAStopThatGaveUpRunsBesideTheStoppedTask)
{
    zva_rtscan_set_stop_wait_ms(200);
    const int files = 5;
    for (int f = 0; f < files; ++f)
        Write("f" + std::to_string(f), "x");
    Listener listener;
    listener.Hold();
    std::mutex lock;
    std::vector<kesp_scan_vm_state> reports;
    StandinModule fullScan(KESP_EVENT_MANUALSCAN);
    fullScan.on_event = [&](kesp_event *ev) {
        if (ev->event_type != KESP_EVENT_MANUALSCAN_FINISHED || ev->payload == nullptr)
            return;
        std::lock_guard<std::mutex> g(lock);
        reports.push_back(*static_cast<kesp_scan_vm_state *>(ev->payload));
    };
    auto reported = [&] {
        std::lock_guard<std::mutex> g(lock);
        return reports.size();
    };
    Command start("vm-again", root);
    kesp_event_ods_cmd id;
    memset(&id, 0, sizeof(id));
    snprintf(id.vm_id, sizeof(id.vm_id), "%s", "vm-again");
    LogCapture log;
    ASSERT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
    if (!WaitFor([&] { return listener.Calls() == 1; }, 20000)) {
        listener.Release();
        FAIL() << "no file reached the engine";
    }
    zva_rtscan_task *stopped = zva_rtscan_find_task(ctx, "vm-again");
    EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_STOP_ODS, &id).rc, 0);
    EXPECT_TRUE(log.Contains("can't be free because of refcnt"));
    ASSERT_TRUE(WaitFor([&] { return reported() == 1; }, 20000));

    /* The engine call is still out: the new scan of the VM starts all the same. */
    const kesp_event_ods_cmd_result again = SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd);
    zva_rtscan_task *fresh = zva_rtscan_find_task(ctx, "vm-again");
    EXPECT_NE(fresh, stopped) << "commands reach the new task";
    EXPECT_TRUE(log.Contains("[RTSCAN][RTSCAN] task [vm-again] stopped earlier still has files in the scan engine"));
    listener.Release(); /* the late file comes back */
    ASSERT_EQ(again.rc, 0) << "the new scan was refused while the stopped task's file was in the engine";
    ASSERT_TRUE(WaitFor([&] { return reported() == 2; }, 20000));
    kesp_scan_vm_state second;
    {
        std::lock_guard<std::mutex> g(lock);
        second = reports[1];
    }
    EXPECT_EQ(second.reason, 0u) << "the new scan completed";
    EXPECT_EQ(second.files, static_cast<uint32_t>(files));
    EXPECT_EQ(second.errors, 0u);
    EXPECT_TRUE(WaitFor([&] { return log.Contains("after its stopped task's report (rc=1): it stays counted as not scanned"); }, 20000));
    const kesp_event_ods_cmd_result end = SendCommand(ctx, KESP_EVENT_COMMON_STOP_ODS, &id);
    EXPECT_EQ(end.rc, 0);
    EXPECT_EQ(end.files, static_cast<uint32_t>(files));
    EXPECT_EQ(end.errors, 0u);
    /* The stopped task went with its worker, the new one with its STOP. */
    ASSERT_TRUE(WaitFor([&] {
        pthread_mutex_lock(&zva_rtscan_mutex);
        bool gone = ctx->tasks == nullptr;
        pthread_mutex_unlock(&zva_rtscan_mutex);
        return gone;
    }, 20000));
    EXPECT_EQ(listener.Calls(), 1u + files);
    EXPECT_EQ(__atomic_load_n(&ctx->setting->numOfBypassScan, __ATOMIC_SEQ_CST), 1);
}

/* The module released while a worker is in a hung engine call: destroy returns after
 * its bounded waits, and the worker, when its call comes back, finishes with the
 * context and the task it kept, and frees them. */
TEST_F(RtscanWalk, DestroyDuringAHungEngineCallLeavesTheWorkerWhatItUses)
{
    zva_rtscan_set_stop_wait_ms(200);
    for (int f = 0; f < 10; ++f)
        Write("f" + std::to_string(f), "x");
    Listener listener;
    listener.Hold();
    StandinModule reports(KESP_EVENT_MANUALSCAN);
    Command start("vm-gone", root);
    LogCapture log;
    ASSERT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
    ASSERT_TRUE(WaitFor([&] { return listener.Calls() == 1; }, 20000));
    std::atomic<bool> released{false};
    std::thread destroyer([&] {
        zva_rtscan_destroy(ctx);
        released = true;
    });
    const bool in_time = WaitFor([&] { return released.load(); }, 60000);
    listener.Release();
    destroyer.join();
    ctx = nullptr;
    ASSERT_TRUE(in_time) << "destroy waited for the hung engine call";
    EXPECT_TRUE(log.Contains("work items still with the workers after the stop's wait"));
    ASSERT_EQ(reports.Calls(), 1);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("the last work item of the released module is done"); }, 20000));
    EXPECT_EQ(listener.Calls(), 1u);
}

/* The module's stop waits (the stopped walk's, then destroy's for its pool) share the
 * module's share of the stop budget, on the kesp clock: destroy under a hung engine
 * call ends when that share has passed, not later. The call comes back after destroy:
 * the last work item out frees the context and is held right after that; let go, it
 * reads nothing of it (the sanitizer build sees any such read). */
TEST_F(RtscanWalk, DestroyWaitsItsShareAndTheLateWorkerFreesLast)
{
    for (int f = 0; f < 10; ++f)
        Write("f" + std::to_string(f), "x");
    Listener listener;
    listener.Hold();
    StandinModule reports(KESP_EVENT_MANUALSCAN);
    Command start("vm-late", root);
    LogCapture log;
    FakeClock clock(false);
    GateTailHold tail;
    ASSERT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
    if (!WaitFor([&] { return listener.Calls() == 1; }, 20000)) {
        listener.Release();
        FAIL() << "no file reached the engine";
    }
    std::atomic<bool> released{false};
    const uint64_t began = clock.Mono();
    std::thread destroyer([&] {
        zva_rtscan_destroy(ctx);
        released = true;
    });
    /* The clock moves only once destroy has opened the module's share, which its waits
     * end at (a destroyer that starts late takes it from the clock as it finds it).
     * The engine call keeps the context until then. */
    const uint64_t share_ns = ZVA_RTSCAN_STOP_WAIT_MS * KESP_CLOCK_NS_PER_MS;
    const bool opened =
        WaitFor([&] { return __atomic_load_n(&ctx->stop_deadline_ns, __ATOMIC_SEQ_CST) != 0; }, 20000);
    bool early = false;
    bool in_time = false;
    if (opened) {
        const ShareSteps steps =
            StepThroughShare(clock, began, share_ns, [&] { return released.load(); }, 20000);
        early = steps.early;
        in_time = steps.ended;
    }
    const uint64_t waited = clock.Mono() - began;
    /* A worker held in its tail while destroy still waits for the pool would hold
     * both: the tail is held only when destroy is done. */
    if (in_time)
        tail.Arm();
    listener.Release(); /* only now does the engine call come back */
    destroyer.join();
    ctx = nullptr;
    ASSERT_TRUE(opened) << "destroy did not open the module's share";
    EXPECT_FALSE(early) << "destroy ended before the module's share";
    ASSERT_TRUE(in_time) << "destroy still waited when the module's share had passed";
    EXPECT_EQ(waited, share_ns) << "the module's waits took other than its share";
    EXPECT_TRUE(tail.WaitHeld(20000));
    tail.Open();
    EXPECT_TRUE(tail.WaitGone(20000));
    ASSERT_TRUE(WaitFor([&] { return log.Contains("the last work item of the released module is done"); }, 20000));
    EXPECT_EQ(listener.Calls(), 1u);
}

/* Two mounts stacked on one mount point: the walk judges the directory by the one on
 * top (the later line of the table), whichever of the two is the remote kind. */
TEST_F(RtscanWalk, StackedMountsAreJudgedByTheVisibleOne)
{
    MakeDir(root + "/point");
    Write("point/inside.txt", "i");
    Write("top.txt", "t");
    char tmpfs[] = "tmpfs";
    parse_skip_filesystem(tmpfs);
    struct Case {
        const char *first;
        const char *second;
        bool walked;
    } cases[] = {
        {"ext4", "tmpfs", false}, /* a skipped kind on top of a local one */
        {"tmpfs", "ext4", true},  /* a local kind on top of a skipped one */
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " under " + c.second);
        ScratchDir elsewhere;
        std::string table = elsewhere.Write("mounts.tab", std::string("/dev/sda1 / ext4 rw 0 0\n") + "one " + root +
                                                              "/point " + c.first + " rw 0 0\n" + "two " + root +
                                                              "/point " + c.second + " rw 0 0\n");
        zva_platform_set_mount_table(table.c_str(), ' ');
        Listener listener;
        FullScan fullScan(ctx);
        Command start("vm-stack" + std::to_string(n++), root);
        EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
        ASSERT_TRUE(fullScan.WaitDone());
        std::map<std::string, int> want = {{root + "/top.txt", 1}};
        if (c.walked)
            want[root + "/point/inside.txt"] = 1;
        EXPECT_EQ(listener.Seen(), want);
    }
}

/* The same with real mounts, in a private mount namespace (the test program is run so
 * by the CTest test kesp_zva_rtscan_stacked_mounts, which sets ZV_PRIVATE_MOUNTS):
 * /proc/self/mounts lists the hidden mount first and the visible one after it. */
TEST_F(RtscanWalk, StackedMountsInAPrivateNamespace)
{
    if (getenv("ZV_PRIVATE_MOUNTS") == nullptr)
        GTEST_SKIP() << "runs in a private mount namespace only";
    char ramfs[] = "ramfs";
    parse_skip_filesystem(ramfs);
    Write("top.txt", "t");
    struct Case {
        const char *lower;
        const char *upper;
        bool walked;
    } cases[] = {
        {"tmpfs", "ramfs", false}, /* a skipped kind on top of a local one */
        {"ramfs", "tmpfs", true},  /* a local kind on top of a skipped one */
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.upper) + " on " + c.lower);
        const std::string point = root + "/point" + std::to_string(n);
        MakeDir(point);
        ASSERT_EQ(mount("zv-lower", point.c_str(), c.lower, 0, nullptr), 0) << strerror(errno);
        Write("point" + std::to_string(n) + "/hidden.txt", "h");
        ASSERT_EQ(mount("zv-upper", point.c_str(), c.upper, 0, nullptr), 0) << strerror(errno);
        Write("point" + std::to_string(n) + "/inside.txt", "i");
        {
            Listener listener;
            FullScan fullScan(ctx);
            Command start("vm-ns" + std::to_string(n), root);
            EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
            ASSERT_TRUE(fullScan.WaitDone());
            std::map<std::string, int> want = {{root + "/top.txt", 1}};
            if (c.walked)
                want[point + "/inside.txt"] = 1;
            EXPECT_EQ(listener.Seen(), want);
        }
        EXPECT_EQ(umount2(point.c_str(), MNT_DETACH), 0);
        EXPECT_EQ(umount2(point.c_str(), MNT_DETACH), 0);
        ++n;
    }
}

TEST_F(RtscanWalk, StopDuringAPausedWalkEndsItAndTheReportIsStillSent)
{
    for (int f = 0; f < 200; ++f)
        Write("f" + std::to_string(f), "x");
    Listener listener(2000);
    StandinModule reports(KESP_EVENT_MANUALSCAN);
    Command start("vm-stop", root);
    EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
    ASSERT_TRUE(WaitFor([&] { return listener.Calls() >= 3; }));
    kesp_event_ods_cmd id;
    memset(&id, 0, sizeof(id));
    snprintf(id.vm_id, sizeof(id.vm_id), "vm-stop");
    EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_PAUSE_ODS, &id).rc, 0);
    const kesp_event_ods_cmd_result reply = SendCommand(ctx, KESP_EVENT_COMMON_STOP_ODS, &id);
    EXPECT_EQ(reply.rc, 0);
    EXPECT_LT(reply.files, 200u);
    EXPECT_EQ(reports.Calls(), 1) << "the end-of-walk report was sent before the STOP returned";
    EXPECT_EQ(reports.Last().type, KESP_EVENT_MANUALSCAN_FINISHED);
    /* Queued files are dropped, not scanned, once the task is stopped. */
    ASSERT_TRUE(WaitFor([&] {
        pthread_mutex_lock(&zva_rtscan_mutex);
        bool gone = ctx->tasks == nullptr;
        pthread_mutex_unlock(&zva_rtscan_mutex);
        return gone;
    }));
    EXPECT_LE(listener.Calls(), static_cast<size_t>(reply.files));
}

TEST_F(RtscanWalk, PauseLongerThanTenSecondsAndResume)
{
    Threads(2); /* the workers then read no clock: only the paused walk does */
    for (int f = 0; f < 20; ++f)
        Write("f" + std::to_string(f), "x");
    Listener listener(20000);
    FullScan fullScan(ctx);
    Command start("vm-pause", root);
    LogCapture log;
    EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_START_ODS, &start.cmd).rc, 0);
    kesp_event_ods_cmd id;
    memset(&id, 0, sizeof(id));
    snprintf(id.vm_id, sizeof(id.vm_id), "vm-pause");
    ASSERT_TRUE(WaitFor([&] { return listener.Calls() >= 1; }));
    {
        FakeClock clock; /* the pause's 5-second steps pass at once */
        EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_PAUSE_ODS, &id).rc, 0);
        ASSERT_TRUE(WaitFor([&] { return log.Contains("pause 20 seconds."); }));
        EXPECT_EQ(SendCommand(ctx, KESP_EVENT_COMMON_RESUME_ODS, &id).rc, 0);
        ASSERT_TRUE(fullScan.WaitDone());
        /* Every file has left its worker before the clock goes. */
        ASSERT_TRUE(WaitFor([&] {
            pthread_mutex_lock(&zva_rtscan_mutex);
            bool gone = ctx->tasks == nullptr;
            pthread_mutex_unlock(&zva_rtscan_mutex);
            return gone;
        }));
    }
    EXPECT_TRUE(log.Contains("pause 10 seconds."));
    /* The resume is seen at the wake-up or, with steps passing at once, at a time-out. */
    EXPECT_TRUE(log.Contains("[RTSCAN](singal) ODS state = 3") ||
                log.Contains("[RTSCAN]BUG!!! (no singal) state = 3"));
    EXPECT_EQ(fullScan.Reply().files, 20u) << "the walk went on to the end after the resume";
    for (const auto &e : listener.Seen()) {
        EXPECT_EQ(e.second, 1) << e.first;
    }
}

/* ---- the module loaded through the manager: shutdown and unload during a scan ---- */

class RtscanLoaded : public ::testing::Test {
protected:
    void SetUp() override
    {
        fds_before = OpenDescriptors();
        for (int d = 0; d < 20; ++d) {
            std::string dir = scratch.Path() + "/d" + std::to_string(d);
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            for (int f = 0; f < 100; ++f)
                ASSERT_TRUE(WriteFile(dir + "/f" + std::to_string(f), "data"));
        }
    }
    /* START through the framework, as the full-scan module sends it. */
    int Start()
    {
        kesp_event_ods_cmd *cmd = kesp_event_new_ods_cmd();
        snprintf(cmd->vm_id, sizeof(cmd->vm_id), "vm-load");
        cmd->profile_type = 2;
        cmd->root_dir = strdup(scratch.Path().c_str());
        kesp_event *ev = kesp_event_alloc(0);
        ev->target_module_id = KESP_EVENT_RTSCAN;
        ev->source_module_id = KESP_EVENT_MANUALSCAN;
        ev->event_type = KESP_EVENT_COMMON_START_ODS;
        ev->payload = cmd;
        ev->payload_free = kesp_event_free_ods_cmd;
        (void)send_kesp_event_sync(ev);
        int rc = ev->result != nullptr ? static_cast<kesp_event_ods_cmd_result *>(ev->result)->rc : -99;
        kesp_event_release(ev);
        return rc;
    }

    LogMask mask{0x3f};
    ScratchDir scratch;
    int fds_before = 0;
};

TEST_F(RtscanLoaded, DaemonShutdownDuringAScanJoinsTheWalk)
{
    ManagedModule dispatcher(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH);
    StandinModule reports(KESP_EVENT_MANUALSCAN);
    {
        Listener listener(500);
        ManagedModule rtscan(KESP_EVENT_RTSCAN, RTSCAN_MODULE_PATH);
        ASSERT_TRUE(rtscan.Started());
        EXPECT_EQ(Start(), 0);
        ASSERT_TRUE(WaitFor([&] { return listener.Calls() >= 20; }));
        /* The daemon's shutdown order: notify_stop, stop, then the unload. */
        ModuleMgr *manager = ModuleMgr::GetInstance();
        {
            ScopeLock guard(manager->Lock());
            manager->NotifyStopModule(rtscan.Record());
            manager->StopModule(rtscan.Record());
        }
        const size_t calls = listener.Calls();
        EXPECT_EQ(reports.Calls(), 1) << "the walk ended with its report before notify_stop returned";
        EXPECT_LT(calls, 2000u);
        usleep(50000);
        EXPECT_LE(listener.Calls(), calls + 2) << "queued files of the stopped task are dropped";
    }
    EXPECT_EQ(OpenDescriptors(), fds_before);
}

TEST_F(RtscanLoaded, FeatureUnloadDuringAScan)
{
    ManagedModule dispatcher(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH);
    StandinModule reports(KESP_EVENT_MANUALSCAN);
    Listener listener(500);
    {
        ManagedModule rtscan(KESP_EVENT_RTSCAN, RTSCAN_MODULE_PATH);
        ASSERT_TRUE(rtscan.Started());
        EXPECT_EQ(Start(), 0);
        ASSERT_TRUE(WaitFor([&] { return listener.Calls() >= 20; }));
    } /* unloaded here: notify_stop, stop, destroy, dlclose */
    const size_t calls = listener.Calls();
    usleep(50000);
    EXPECT_EQ(listener.Calls(), calls) << "nothing of the module runs after its unload";
    EXPECT_EQ(reports.Calls(), 1);
    EXPECT_EQ(OpenDescriptors(), fds_before);
}

/* A feature unload while the engine call of a file never comes back: the unload ends
 * within the module's bounded waits, and the worker, whose call comes back after it,
 * runs on in the module's code, which stays loaded for it. */
TEST_F(RtscanLoaded, UnloadDuringAHungEngineCall)
{
    ManagedModule dispatcher(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH);
    StandinModule reports(KESP_EVENT_MANUALSCAN);
    Listener listener;
    listener.Hold();
    LogCapture log;
    std::atomic<bool> started{false};
    std::atomic<bool> unloaded{false};
    std::thread unloader([&] {
        {
            ManagedModule rtscan(KESP_EVENT_RTSCAN, RTSCAN_MODULE_PATH);
            if (rtscan.Started() && Start() == 0)
                started = WaitFor([&] { return listener.Calls() == 1; }, 20000);
        } /* unloaded here: notify_stop, stop, destroy, dlclose */
        unloaded = true;
    });
    const bool in_time = WaitFor([&] { return unloaded.load(); }, 60000);
    listener.Release(); /* only now does the engine call come back */
    unloader.join();
    ASSERT_TRUE(started.load()) << "a file reached the engine";
    ASSERT_TRUE(in_time) << "the unload waited for the hung engine call";
    EXPECT_EQ(reports.Calls(), 1);
    EXPECT_TRUE(log.Contains("is still in the scan engine " + std::to_string(ZVA_RTSCAN_STOP_WAIT_MS) +
                             " ms after the stop: counted as not scanned"));
    ASSERT_TRUE(WaitFor([&] { return log.Contains("the last work item of the released module is done"); }, 20000));
    EXPECT_EQ(listener.Calls(), 1u);
    EXPECT_EQ(OpenDescriptors(), fds_before);
}

}  // namespace
