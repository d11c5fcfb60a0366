/* On-demand scan tasks: creation (quarantine folder, mount table, filter lists), the
 * pause point on the process clock, the two reports, the request copy, and the
 * thread rules of the commands (failed start, a stop from inside the walk). */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kesp_test_support.h"
#include "kespcommon/kesp_log.h"
#include "rtscan_module.h"
#include "rtscan_platform.h"

namespace {

// Copies each node's data, read as a C string, into a vector in list order so that whole lists can
// be compared with ==. A null list gives an empty vector. The strings stay owned by the list.
std::vector<std::string> Texts(GList *list)
{
    std::vector<std::string> out;
    for (GList *l = list; l != nullptr; l = l->next)
        out.push_back(static_cast<const char *>(l->data));
    return out;
}

/* The mount table of a test, restored afterwards. */
struct MountTable {
    // The constructor points the platform's mount-table reader at the given file with a space
    // separator, and the destructor passes nullptr. Tying the two to a scope ends the override
    // even when an ASSERT leaves the test early.
    explicit MountTable(const std::string &path) { zva_platform_set_mount_table(path.c_str(), ' '); }
    ~MountTable() { zva_platform_set_mount_table(nullptr, ' '); }
};

TEST(RtscanTask, QuarantineFolderIsMadeBelowTheGuestsFolderNeverThroughALink)
{
    LogMask mask(0xff);
    ScratchDir root;
    // Builds root/work, root/guests/vm-q and root/elsewhere, then makes guests/vm-l a symbolic
    // link to elsewhere. This tests that a link is never followed into a folder outside guests.
    ASSERT_EQ(mkdir((root / "work").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "guests").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "guests/vm-q").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(symlink((root / "elsewhere").c_str(), (root / "guests/vm-l").c_str()), 0);
    // The logged paths are relative ("../guests/vm-q/quarantined"), so the working directory must
    // be root/work for them to resolve into the scratch root.
    ScopedChdir cwd(root / "work");

    {
        LogCapture log;
        zva_rtscan_task *t = zva_task_init(nullptr, "vm-q", 2, nullptr, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(log.Contains("[RTSCAN]create PATH (../guests/vm-q/quarantined) is successful"));
        struct stat st;
        ASSERT_EQ(stat((root / "guests/vm-q/quarantined").c_str(), &st), 0);
        // The folder is created with mode 0775, so what is left after the process umask must match
        // exactly.
        EXPECT_EQ(st.st_mode & 07777, 0775u & ~CurrentUmask());
        // With a null root the task scans "/", starts stopped and has a cpu_limit of 100.
        EXPECT_STREQ(t->root_dir, "/");
        EXPECT_EQ(t->state, ZVA_TASK_STOP);
        EXPECT_EQ(t->cpu_limit, 100);
        EXPECT_EQ(zva_task_fini(t), 0);
    }
    {
        LogCapture log;
        // A second task for the same id finds the folder already there and logs "exists" instead
        // of creating it. The given root "/srv" is kept as is.
        zva_rtscan_task *t = zva_task_init(nullptr, "vm-q", 2, "/srv", nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(log.Contains("[RTSCAN]PATH (../guests/vm-q/quarantined) exists"));
        EXPECT_STREQ(t->root_dir, "/srv");
        zva_task_fini(t);
    }
    // vm-l resolves through a link and vm-missing has no guest folder. In both cases init still
    // returns a task but logs a failure.
    for (const char *id : {"vm-l", "vm-missing"}) {
        LogCapture log;
        zva_rtscan_task *t = zva_task_init(nullptr, id, 2, nullptr, nullptr);
        ASSERT_NE(t, nullptr) << "the task goes on without its folder";
        EXPECT_TRUE(log.Contains("is failed: ")) << id;
        zva_task_fini(t);
    }
    // Checks that nothing was created at the link's target.
    EXPECT_FALSE(FileExists(root / "elsewhere/quarantined"));
    /* Ids that cannot name a folder make nothing at all. */
    const std::string tooLong(48, 'a');
    // Path separators, "..", and a 48-character id are all refused before any folder work, so init
    // returns nullptr.
    for (const char *id : {"../vm-q", "a/b", "..", tooLong.c_str()}) {
        EXPECT_EQ(zva_task_init(nullptr, id, 2, nullptr, nullptr), nullptr) << id;
    }
    EXPECT_FALSE(FileExists(root / "quarantined"));
}

TEST(RtscanTask, MountTableVisibleLineWinsSortedEscapesDecoded)
{
    LogMask mask(0xff);
    ScratchDir dir;
    // The table covers an escaped space (\040 decodes to " "), a line with only three fields, an
    // empty line, and /tmp mounted twice.
    std::string table = dir.Write("mounts",
                                  "/dev/sda1 / ext4 rw 0 0\n"
                                  "srv:/export /mnt/nfs\\040share nfs rw 0 0\n"
                                  "tmpfs /tmp tmpfs rw 0 0\n"
                                  "broken /x ext4\n"
                                  "other /tmp ext4 ro 0 0\n"
                                  "\n");
    MountTable use(table);
    char nfs[] = "nfs";
    // Marks nfs as a remote file system type, which is why the NFS entry is logged as remote
    // below.
    parse_skip_filesystem(nfs);
    LogCapture log;
    GList *mounts = zva_mount_fs_init();
    std::vector<std::string> points;
    for (GList *l = mounts; l != nullptr; l = l->next)
        points.push_back(static_cast<zva_mount_fs *>(l->data)->mount_point);
    // The points come back sorted with each point once. The remote NFS mount is still listed.
    EXPECT_EQ(points, (std::vector<std::string>{"/", "/mnt/nfs share", "/tmp"}));
    const zva_mount_fs *tmp = static_cast<zva_mount_fs *>(g_list_last(mounts)->data);
    /* Two mounts stacked on /tmp: the later one is on top, the one a walk sees. */
    EXPECT_STREQ(tmp->fstype, "ext4") << "the last line of a mount point wins";
    EXPECT_STREQ(tmp->options, "ro");
    // Both bad lines, the three-field one and the empty one, log a skip and an init failure each,
    // so both counts are 2.
    EXPECT_EQ(log.Count("[RTSCAN]Skip an invalid zva_mount_fs entry..."), 2); /* 3 fields, empty */
    EXPECT_EQ(log.Count("[RTSCAN]zva_mount_fs_init() failed."), 2);
    EXPECT_TRUE(log.Contains("[RTSCAN]Remote file system:nfs [/mnt/nfs share]"));
    EXPECT_TRUE(log.Contains("[RTSCAN](4) broken /x ext4"));
    // find returns 1 only for an exact mount point. "/tm", a prefix of "/tmp", gives 0.
    EXPECT_EQ(zva_mount_fs_find(mounts, "/tmp"), 1);
    EXPECT_EQ(zva_mount_fs_find(mounts, "/tm"), 0);
    g_list_free_full(mounts, zva_mount_fs_free);

    // A table file that cannot be opened makes init return nullptr and log the fopen failure with
    // the path.
    MountTable missing(dir / "none");
    LogCapture log2;
    EXPECT_EQ(zva_mount_fs_init(), nullptr);
    EXPECT_TRUE(log2.Contains("[RTSCAN]fopen(" + (dir / "none") + ") failed: "));
    parse_skip_filesystem(nullptr);
}

TEST(RtscanTask, FilterListsTrimOneSlashAndPrefixADot)
{
    // The include dirs show the trimming rules. "tmp/" loses its slash, "/" stays whole, the
    // nullptr entry is dropped, and "a//" loses only one slash to become "a/".
    char tmp[] = "tmp/", slash[] = "/", deep[] = "a//", exe[] = "exe", dexe[] = ".exe", log[] = "log";
    char *inc_dirs[] = {tmp, slash, nullptr, deep};
    char *exts[] = {exe, dexe};
    char *exc_exts[] = {log};
    kesp_rtscan_filter f;
    // Zeroing leaves every list the test does not set empty, with a count of 0.
    memset(&f, 0, sizeof(f));
    f.include_dirs = inc_dirs;
    f.nr_include_dir = 4;
    f.include_exts = exts;
    f.nr_include_ext = 2;
    f.exclude_exts = exc_exts;
    f.nr_exclude_ext = 1;
    zva_rtscan_task *t = zva_task_init(nullptr, "vm-f", 2, nullptr, &f);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Texts(t->include_dirs), (std::vector<std::string>{"tmp", "/", "a/"}));
    // An extension gets a dot in front only when it lacks one. Duplicates are kept, so ".exe"
    // appears twice.
    EXPECT_EQ(Texts(t->include_exts), (std::vector<std::string>{".exe", ".exe"}));
    EXPECT_EQ(Texts(t->exclude_exts), (std::vector<std::string>{".log"}));
    // An exclude-dir list with no entries stays a null GList.
    EXPECT_EQ(t->exclude_dirs, nullptr);
    zva_task_fini(t);
}

TEST(RtscanTask, PausePointWaitsInFiveSecondStepsUntilResumeOrStop)
{
    LogMask mask(0xff);
    zva_rtscan_task *t = zva_task_init(nullptr, "vm-p", 2, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    // The state is set directly. A running task passes the pause point at once and check returns
    // RUN.
    t->state = ZVA_TASK_RUN;
    EXPECT_EQ(zva_task_check(t), ZVA_TASK_RUN);
    {
        FakeClock clock(false);
        LogCapture log;
        EXPECT_EQ(t->op->pause(t), 0);
        std::atomic<int> got{-1};
        std::thread walker([&] { got = zva_task_check(t); });
        // Four 5-second time-outs are driven one at a time, for 20 seconds in all. Each step waits
        // until the walker is blocked on the clock before advancing it.
        for (int i = 1; i <= 4; ++i) {
            ASSERT_TRUE(WaitFor([&] { return clock.Blocked() == 1; }));
            clock.Advance(5ull * KESP_CLOCK_NS_PER_SEC);
            /* Taken as a time-out once the walker waits for the next deadline (the wait
             * may have seen it pass as a time-out or between two of its short steps). */
            const uint64_t next = clock.Mono() + 5ull * KESP_CLOCK_NS_PER_SEC;
            // Seeing the new deadline proves the walker has counted the previous step and gone
            // back to waiting.
            ASSERT_TRUE(WaitFor([&] { return clock.LastDeadline() == next; })) << i;
        }
        ASSERT_TRUE(WaitFor([&] { return clock.Blocked() == 1; }));
        // Resume is sent while the walker is blocked. check then returns RESUME and leaves the
        // task running.
        EXPECT_EQ(t->op->resume(t), 0);
        walker.join();
        EXPECT_EQ(got.load(), ZVA_TASK_RESUME);
        EXPECT_EQ(t->state, ZVA_TASK_RUN) << "the pause point turns resume into running";
        // The four 5-second steps add up to the pause_elapsed of 20. The progress log appears at
        // 10 and at 20 seconds, once each.
        EXPECT_EQ(t->pause_elapsed, 20);
        EXPECT_EQ(log.Count("pause 10 seconds."), 1);
        EXPECT_EQ(log.Count("pause 20 seconds."), 1);
        EXPECT_TRUE(log.Contains("[RTSCAN](singal) ODS state = 3"));
        EXPECT_FALSE(log.Contains("BUG!!!"));
    }
    {
        /* A stop while paused ends the wait at once; a later pause leaves it stopped. */
        FakeClock clock(false);
        // Reuses the same task, now running again, for a pause that is ended by stop.
        t->op->pause(t);
        std::atomic<int> got{-1};
        std::thread walker([&] { got = zva_task_check(t); });
        ASSERT_TRUE(WaitFor([&] { return clock.Blocked() == 1; }));
        // stop returns 0 because this task was never given a thread.
        EXPECT_EQ(t->op->stop(t), 0) << "no thread: nothing to join";
        walker.join();
        EXPECT_EQ(got.load(), ZVA_TASK_STOP);
        // Once stopped, neither pause nor resume changes the state, so query still reports STOP.
        t->op->pause(t);
        t->op->resume(t);
        EXPECT_EQ(t->op->query(t), ZVA_TASK_STOP);
    }
    {
        /* State changed without a signal: seen at the time-out. */
        FakeClock clock(false);
        LogCapture log;
        // PAUSE is stored with no signal, so the walker can only notice a later change when its
        // wait times out.
        t->state = ZVA_TASK_PAUSE;
        std::atomic<int> got{-1};
        std::thread walker([&] { got = zva_task_check(t); });
        ASSERT_TRUE(WaitFor([&] { return clock.Blocked() == 1; }));
        /* Under the task's mutex, so the walker's next look (a slice of the test clock's
         * wait) sees the new state only together with the time-out. */
        pthread_mutex_lock(&t->mutex);
        __atomic_store_n(&t->state, ZVA_TASK_RUN, __ATOMIC_SEQ_CST);
        clock.Advance(5ull * KESP_CLOCK_NS_PER_SEC);
        pthread_mutex_unlock(&t->mutex);
        walker.join();
        EXPECT_EQ(got.load(), ZVA_TASK_RUN);
        EXPECT_TRUE(log.Contains("[RTSCAN]BUG!!! (no singal) state = 1"));
    }
    // The op table is copied so that query and stop can be called with a null task. Both return 0.
    kesp_zva_rtscan_task_op none = *t->op;
    EXPECT_EQ(none.query(nullptr), 0);
    EXPECT_EQ(none.stop(nullptr), 0);
    zva_task_fini(t);
}

/* A wait that returns early (0) with its deadline passed meanwhile, still paused, was
 * taken for a signal: "BUG!!! state = 3" was logged and the 5 s went uncounted. A clock
 * whose every wait ends early just after its deadline shows it; the third wait's
 * caller resumes the task without a signal. */
struct EarlyClock {
    // Monotonic time in nanoseconds. It starts at one second and only ever moves forward, through
    // Sleep and Wait.
    std::atomic<uint64_t> mono{1000000000ull};
    std::atomic<int> waits{0};
    // Must be set before the task's check runs, because the third Wait writes to this task's
    // state.
    zva_rtscan_task *task = nullptr;
    static uint64_t Mono(void *self) { return static_cast<EarlyClock *>(self)->mono.load(); }
    static uint64_t Wall(void *self) { return Mono(self); }
    static uint64_t Cpu(void *) { return 0; }
    // A sleep just adds its length to the monotonic time, with no real delay.
    static void Sleep(void *self, uint64_t ns) { static_cast<EarlyClock *>(self)->mono += ns; }
    // Each wait jumps the clock to its deadline yet returns 0 rather than a time-out code. The
    // third wait stores RESUME without signalling. So waits one and two must count as two
    // time-outs (2 × 5 s = 10 s), and the third must be read as the resume.
    static int Wait(void *self, pthread_cond_t *, pthread_mutex_t *, uint64_t deadline)
    {
        EarlyClock *c = static_cast<EarlyClock *>(self);
        c->mono = deadline;
        if (++c->waits == 3)
            __atomic_store_n(&c->task->state, ZVA_TASK_RESUME, __ATOMIC_SEQ_CST);
        return 0;
    }
};

TEST(RtscanTask, AWaitEndedEarlyPastItsDeadlineIsATimeOut)
{
    LogMask mask(0xff);
    zva_rtscan_task *t = zva_task_init(nullptr, "vm-e", 2, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    EarlyClock clock;
    clock.task = t;
    kesp_clock_ops ops;
    // Zeroing leaves any clock hook not set here null.
    memset(&ops, 0, sizeof(ops));
    ops.self = &clock;
    ops.wall_ns = EarlyClock::Wall;
    ops.mono_ns = EarlyClock::Mono;
    ops.thread_cpu_ns = EarlyClock::Cpu;
    ops.sleep_ns = EarlyClock::Sleep;
    ops.cond_wait_until = EarlyClock::Wait;
    // The previous clock is kept and put back right after the one check call, so nothing later
    // runs on the fake clock.
    const kesp_clock_ops *before = kesp_clock_get();
    kesp_clock_set(&ops);
    LogCapture log;
    t->state = ZVA_TASK_PAUSE;
    const int got = zva_task_check(t);
    kesp_clock_set(before);
    EXPECT_EQ(got, ZVA_TASK_RESUME);
    EXPECT_EQ(t->state, ZVA_TASK_RUN);
    EXPECT_EQ(log.Count("pause 10 seconds."), 1) << "two time-outs counted before the resume";
    EXPECT_FALSE(log.Contains("BUG!!! state = 3"));
    zva_task_fini(t);
}

/* What a stand-in receiver saw of a scan-state record. */
struct SeenState {
    kesp_scan_vm_state state;
    std::string path;
};

TEST(RtscanTask, ReportsReachFullScanTheCommandHandlerAndTheProviders)
{
    LogMask mask(0xff);
    StandinModule fullScan(KESP_EVENT_MANUALSCAN);
    StandinModule mgmt(KESP_EVENT_MGMT);
    StandinModule ac(KESP_EVENT_AC);
    std::vector<SeenState> seen;
    std::mutex seenLock;
    // Copies the whole record and its path text under a lock. Both receivers use this callback, so
    // seen keeps the order the reports arrived in.
    auto keep = [&](kesp_event *ev) {
        auto *s = static_cast<kesp_scan_vm_state *>(ev->payload);
        std::lock_guard<std::mutex> g(seenLock);
        seen.push_back({*s, s->path != nullptr ? s->path : ""});
    };
    fullScan.on_event = keep;
    mgmt.on_event = keep;
    std::vector<std::string> skipped;
    ac.on_event = [&](kesp_event *ev) { skipped = Texts(static_cast<GList *>(ev->payload)); };

    zva_rtscan_task *t = zva_task_init(nullptr, "vm-r", KESP_SCAN_KIND_AC, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    t->nr_file = 7;
    t->nr_virus = 2;
    t->nr_error = 1;
    t->pause_elapsed = 3;
    t->run_elapsed = 9;
    // The finished report carries the task's counters and elapsed times, no path, and task_alive
    // 0.
    EXPECT_EQ(zva_rtscan_send_scan_result(t, KESP_EVENT_MANUALSCAN_FINISHED, KESP_SCAN_VM_RC_OK, 0,
                                          0, nullptr),
              0);
    // The depth report goes to the command handler module with task_alive 1 and the directory that
    // was too deep.
    EXPECT_EQ(zva_rtscan_send_scan_result(t, KESP_EVENT_MGMT_SCAN_DEPTH_EXCEEDED,
                                          KESP_SCAN_VM_RC_DEPTH_EXCEEDED, 0, 1, "/deep/dir"),
              0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(fullScan.Last().type, KESP_EVENT_MANUALSCAN_FINISHED);
    EXPECT_EQ(fullScan.Last().source, KESP_EVENT_RTSCAN);
    // The scan-result reports are sent with sync 1, and seen already holds both records when the
    // send returns.
    EXPECT_EQ(fullScan.Last().sync, 1u);
    EXPECT_STREQ(seen[0].state.vm_id, "vm-r");
    EXPECT_EQ(seen[0].state.profile_type, KESP_SCAN_KIND_AC);
    EXPECT_EQ(seen[0].state.scan_type, 0u);
    EXPECT_EQ(seen[0].state.reason, 0u);
    EXPECT_EQ(seen[0].state.task_alive, 0u);
    EXPECT_EQ(seen[0].state.queue_elapsed, 0u);
    EXPECT_EQ(seen[0].state.pause_elapsed, 3u);
    EXPECT_EQ(seen[0].state.run_elapsed, 9u);
    EXPECT_EQ(seen[0].state.files, 7u);
    EXPECT_EQ(seen[0].state.detections, 2u);
    EXPECT_EQ(seen[0].state.errors, 1u);
    EXPECT_EQ(mgmt.Last().type, KESP_EVENT_MGMT_SCAN_DEPTH_EXCEEDED);
    EXPECT_EQ(seen[1].state.reason, 10u);
    EXPECT_EQ(seen[1].state.task_alive, 1u);
    EXPECT_EQ(seen[1].path, "/deep/dir");

    // The list entries are strdup'd because the list is handed over with the event and freed by
    // its new owner, not by the task.
    t->skipped_dirs = g_list_append(t->skipped_dirs, strdup("/a"));
    t->skipped_dirs = g_list_append(t->skipped_dirs, strdup("/b"));
    EXPECT_EQ(zva_rtscan_send_scan_skipped_dirs(t, KESP_EVENT_MANUALSCAN_SKIPPED_DIRS, KESP_EVENT_AC), 0);
    EXPECT_EQ(t->skipped_dirs, nullptr) << "handed over with the event";
    // The skipped-dirs event is sent with sync 0, so the test waits for delivery before reading
    // what the AC receiver got.
    WaitForIdle();
    EXPECT_EQ(ac.Calls(), 1);
    EXPECT_EQ(ac.Last().sync, 0u);
    EXPECT_EQ(skipped, (std::vector<std::string>{"/a", "/b"}));
    zva_task_fini(t);
}

TEST(RtscanTask, DuplicateRequestCopiesTextsButNoPlugin)
{
    kesp_scan_request *req = kesp_event_new_scan_request();
    ASSERT_NE(req, nullptr);
    req->target = strdup("/t");
    req->old_target = strdup("/o");
    req->proc_img_path = strdup("/bin/p");
    req->extra_text_2 = strdup("x2");
    req->file_id = 42;
    req->option = 0x1000;
    MemFile file;
    file.data = "abc";
    req->ioplugin = file.NewPlugin();

    kesp_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.event_type = KESP_EVENT_RTSCAN_DUP_SCAN_REQUEST;
    ev.payload = req;
    // The stale pointer checks that the handler clears result before doing anything else.
    ev.result = reinterpret_cast<void *>(0x1); /* stale: cleared first */
    LogMask mask(0xff);
    kesp_zva_rtscan_ctx *ctx = zva_rtscan_init(nullptr);
    ASSERT_NE(ctx, nullptr);
    // The copy comes back in result. result_free is set to the request free function, so whoever
    // takes the result can release it.
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &ev, nullptr, nullptr), 0);
    auto *copy = static_cast<kesp_scan_request *>(ev.result);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(ev.result_free, kesp_event_free_scan_request);
    // The target is a new allocation with equal text, not the same pointer.
    EXPECT_NE(copy->target, req->target);
    EXPECT_STREQ(copy->target, "/t");
    EXPECT_STREQ(copy->old_target, "/o");
    EXPECT_STREQ(copy->proc_img_path, "/bin/p");
    EXPECT_STREQ(copy->extra_text_2, "x2");
    // task_text was never set on the original, and the I/O plugin is not carried over, so both
    // stay null in the copy.
    EXPECT_EQ(copy->task_text, nullptr);
    EXPECT_EQ(copy->ioplugin, nullptr);
    EXPECT_EQ(copy->file_id, 42u);
    kesp_event_free_scan_request(copy);

    kesp_event none;
    memset(&none, 0, sizeof(none));
    none.event_type = KESP_EVENT_RTSCAN_DUP_SCAN_REQUEST;
    none.result = reinterpret_cast<void *>(0x1);
    // An event with no request payload fails with -1 and leaves result cleared.
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &none, nullptr, nullptr), -1);
    EXPECT_EQ(none.result, nullptr);
    zva_rtscan_destroy(ctx);
    kesp_event_free_scan_request(req); /* the given request is still whole */
}

// Stands in for thread creation and always fails with EAGAIN, so a start command cannot get a walk
// thread.
int FailCreate(pthread_t *, void *(*)(void *), void *) { return EAGAIN; }

/* An empty folder to walk. */
const std::string &EmptyRoot()
{
    // Static, so the folder lasts for the whole program and every command's root_dir pointer stays
    // valid. Being empty, it makes each walk end quickly.
    static ScratchDir dir;
    return dir.Path();
}

kesp_event_ods_cmd Cmd(const char *id)
{
    kesp_event_ods_cmd cmd;
    memset(&cmd, 0, sizeof(cmd));
    // snprintf cuts the id to the size of vm_id and always ends it with a zero byte.
    snprintf(cmd.vm_id, sizeof(cmd.vm_id), "%s", id);
    cmd.profile_type = 2;
    // Points at the static folder's path. The const_cast only fits the type of the command field.
    cmd.root_dir = const_cast<char *>(EmptyRoot().c_str());
    return cmd;
}

int32_t Send(kesp_zva_rtscan_ctx *ctx, uint32_t type, const char *id)
{
    kesp_event_ods_cmd cmd = Cmd(id);
    kesp_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.event_type = type;
    ev.payload = &cmd;
    // The handler answers these commands with -1 and puts the outcome in result. The reply's rc is
    // read from there, -99 stands for no reply at all, and the reply is released with free.
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &ev, nullptr, nullptr), -1);
    int32_t rc = ev.result != nullptr ? static_cast<kesp_event_ods_cmd_result *>(ev.result)->rc : -99;
    free(ev.result);
    return rc;
}

TEST(RtscanTaskThread, FailedStartFreesTheTask)
{
    LogMask mask(0xff);
    kesp_zva_rtscan_ctx *ctx = zva_rtscan_init(nullptr);
    ASSERT_NE(ctx, nullptr);
    // Every start from here until the next line fails to get a thread.
    zva_rtscan_set_thread_create(FailCreate);
    LogCapture log;
    EXPECT_EQ(Send(ctx, KESP_EVENT_COMMON_START_ODS, "vm-x"), -1);
    zva_rtscan_set_thread_create(nullptr);
    EXPECT_TRUE(log.Contains("[RTSCAN]ERROR zva_task_start()"));
    // The failed start leaves no task in the list, so stopping vm-x fails and a new start for the
    // same id succeeds.
    EXPECT_EQ(ctx->tasks, nullptr);
    EXPECT_EQ(Send(ctx, KESP_EVENT_COMMON_STOP_ODS, "vm-x"), -1);
    EXPECT_EQ(Send(ctx, KESP_EVENT_COMMON_START_ODS, "vm-x"), 0) << "the id is free again";
    zva_rtscan_destroy(ctx);
}

TEST(RtscanTaskThread, StopFromInsideTheWalkHandsTheThreadOnAndIsJoinedLater)
{
    LogMask mask(0xff);
    kesp_zva_rtscan_ctx *ctx = zva_rtscan_init(nullptr);
    ASSERT_NE(ctx, nullptr);
    StandinModule fullScan(KESP_EVENT_MANUALSCAN);
    std::atomic<int32_t> stopRc{-99};
    std::atomic<bool> inWalkThread{false};
    // The finished report is sent from the walk thread itself. The test checks that, then stops
    // the task from there, so stop must not try to join the thread it is running on.
    fullScan.on_event = [&](kesp_event *ev) {
        if (ev->event_type != KESP_EVENT_MANUALSCAN_FINISHED)
            return;
        auto *s = static_cast<kesp_scan_vm_state *>(ev->payload);
        zva_rtscan_task *t = zva_rtscan_find_task(ctx, s->vm_id);
        inWalkThread = t != nullptr && pthread_equal(t->thread, pthread_self()) != 0;
        stopRc = Send(ctx, KESP_EVENT_COMMON_STOP_ODS, s->vm_id);
    };
    kesp_event_ods_cmd cmd = Cmd("vm-s");
    kesp_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.event_type = KESP_EVENT_COMMON_START_ODS;
    ev.payload = &cmd;
    EXPECT_EQ(zva_rtscan_receive_event(ctx, &ev, nullptr, nullptr), -1);
    ASSERT_NE(ev.result, nullptr);
    EXPECT_EQ(static_cast<kesp_event_ods_cmd_result *>(ev.result)->rc, 0);
    free(ev.result);
    ASSERT_TRUE(WaitFor([&] { return stopRc.load() != -99; }));
    EXPECT_TRUE(inWalkThread.load());
    EXPECT_EQ(stopRc.load(), 0);
    // The task list is read under the module mutex, because the walk thread changes it.
    ASSERT_TRUE(WaitFor([&] {
        pthread_mutex_lock(&zva_rtscan_mutex);
        bool gone = ctx->tasks == nullptr;
        pthread_mutex_unlock(&zva_rtscan_mutex);
        return gone;
    }));
    /* The handed-on thread is joined by the next command once it has ended. */
    ASSERT_TRUE(WaitFor([&] {
        (void)Send(ctx, KESP_EVENT_COMMON_PAUSE_ODS, "vm-none");
        pthread_mutex_lock(&zva_rtscan_mutex);
        bool joined = ctx->finished_threads == nullptr;
        pthread_mutex_unlock(&zva_rtscan_mutex);
        return joined;
    }));
    zva_rtscan_destroy(ctx);
}

}  // namespace
