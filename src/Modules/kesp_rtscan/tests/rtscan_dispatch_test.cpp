/* Per-file dispatch: the request and how its reply is read, the worker's counting and
 * release of references, the synchronous path, file ids, script extensions, the
 * network class of a file and the straight scan request to scan control. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kesp_test_support.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_log.h"
#include "rtscan_module.h"
#include "rtscan_platform.h"

namespace {

// Counts the entries of /proc/self/fd and returns -1 where that folder cannot be read. The count
// includes the descriptor that opendir itself holds, but that is the same in every call, so two
// counts can be compared.
int OpenDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    // Descriptor entries are numeric names, so the only names that start with a dot are "." and
    // "..".
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

/* What the listener saw of one request. */
struct Seen {
    uint32_t type = 0;
    std::string vm;
    uint16_t profile = 0, kind = 0, origin = 0, flag = 0;
    uint64_t file_id = 0;
    bool plugin = false;
    int32_t mode = 0;
    uint64_t size = 0;
};

/* A listener of the three file events that answers as told. */
class Answer {
public:
    Answer() : m_standin(KESP_EVENT_AMSCAN)
    {
        // The request is copied under the lock before any answer is written, so Last and Count
        // report every request, including those whose result was dropped.
        m_standin.on_event = [this](kesp_event *ev) {
            auto *req = static_cast<kesp_scan_request *>(ev->payload);
            Seen s;
            s.type = ev->event_type;
            s.vm = req->vm_id;
            s.profile = req->profile_type;
            s.kind = req->event_type;
            s.origin = req->scan_origin;
            s.flag = req->request_flag;
            s.file_id = req->file_id;
            s.plugin = req->ioplugin != nullptr;
            s.mode = req->mode;
            s.size = req->target_size;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_seen.push_back(s);
            }
            auto *res = static_cast<EventDispatchResult *>(ev->result);
            // Frees the result the dispatcher handed over and clears the pointer, so the requester
            // gets no result at all. The scan test expects the "result == NULL" log for this case.
            if (drop_result) {
                EventDispatchResultFree(res);
                ev->result = nullptr;
                return;
            }
            // The body is filled only when the result checks out as a scan result; any other
            // result goes back as it came.
            if (IsValidEventDispatchResult(res, KESP_DISPATCH_RESULT_TYPE_SCAN)) {
                auto *body = static_cast<EventDispatchResultScan *>(res->body);
                body->scan_rc = scan_rc;
                body->cpu_limit = cpu_limit;
                res->action = verdict;
            }
        };
        KESPDispatchEventItem items[] = {
            {KESP_EVENT_DISPATCHER_FILE_MS, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC, 0},
            {KESP_EVENT_DISPATCHER_FILE_AC, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC, 0},
            {KESP_EVENT_DISPATCHER_FILE_IM, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC, 0},
        };
        KESPDispatchEventRegister(KESP_EVENT_AMSCAN, 3, items);
        WaitForIdle();
    }
    ~Answer()
    {
        // Unregisters with a count of 0 and no item list, then waits for idle again before the
        // members are destroyed.
        KESPDispatchEventUnregister(KESP_EVENT_AMSCAN, 0, nullptr);
        WaitForIdle();
    }
    Seen Last()
    {
        std::lock_guard<std::mutex> g(m_lock);
        // A default Seen is returned when nothing was recorded, so a missing request fails the
        // field checks instead of reading an empty vector.
        return m_seen.empty() ? Seen() : m_seen.back();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_seen.size();
    }

    // These are read by the listener on each event, so a test sets them before each scan it sends.
    // The defaults answer ALLOW with code 0 and limit 0.
    int32_t scan_rc = 0;
    int32_t cpu_limit = 0;
    uint32_t verdict = KESP_DISPATCH_ACTION_ALLOW;
    bool drop_result = false;

private:
    StandinModule m_standin;
    std::mutex m_lock;
    std::vector<Seen> m_seen;
};

class RtscanDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Options are reset for each test. The ten-byte sample is the size 10 that the requests
        // are expected to carry.
        rtscan_options_reset();
        file = dir.Write("sample.bin", "0123456789");
    }
    /* A private record over the sample file opened as the walk opens it. */
    zva_scan_priv *Priv(int kind)
    {
        // The file is opened with O_NOFOLLOW and O_CLOEXEC. The profile passes through as the
        // record's kind, and the folder descriptor is -1.
        int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // Allocated with calloc. Each test hands it either to zva_rtscan_cleanup_ods_scan_priv or
        // to ods_event_worker.
        auto *priv = static_cast<zva_scan_priv *>(calloc(1, sizeof(zva_scan_priv)));
        EXPECT_EQ(zva_rtscan_init_scan_priv(priv, file.c_str(), "sample.bin", -1, fd, kind, 1, 0, nullptr), 0);
        return priv;
    }

    LogMask mask{0xff};
    ManagedModule dispatcher{KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH};
    ScratchDir dir;
    std::string file;
};

// Each row sets what the listener answers and the profile to scan, then checks the code and action
// the scan returns. Profiles 2, 3 and 4 are sent as FILE_MS, 6 as FILE_AC and 7 as FILE_IM. ALLOW
// becomes action 1, ALLOW_NO_CACHE 2 and DENY 3. In the last row the listener drops its result, so
// the call returns code 14 with action 1. The CPU limit stays at 25, the value from the row before
// it.
TEST_F(RtscanDispatch, ReplyGivesTheActionTheCodeAndTheCpuLimit)
{
    Answer answer;
    // The task has no context, and its vm id "vm-d" must come back in every request.
    zva_rtscan_task *task = zva_task_init(nullptr, "vm-d", 2, nullptr, nullptr);
    ASSERT_NE(task, nullptr);
    struct Case {
        int profile;
        uint32_t type;
        uint32_t verdict;
        int32_t scan_rc, cpu;
        bool drop;
        int action, code, limit_after;
    } cases[] = {
        {2, KESP_EVENT_DISPATCHER_FILE_MS, KESP_DISPATCH_ACTION_ALLOW, 0, 100, false, 1, 0, 100},
        {3, KESP_EVENT_DISPATCHER_FILE_MS, KESP_DISPATCH_ACTION_DENY, 2, 40, false, 3, 2, 40},
        {6, KESP_EVENT_DISPATCHER_FILE_AC, KESP_DISPATCH_ACTION_ALLOW_NO_CACHE, 0, 40, false, 2, 0, 40},
        {7, KESP_EVENT_DISPATCHER_FILE_IM, KESP_DISPATCH_ACTION_ALLOW, 5, 25, false, 1, 5, 25},
        {4, KESP_EVENT_DISPATCHER_FILE_MS, KESP_DISPATCH_ACTION_ALLOW, 2, 90, true, 1, 14, 25},
    };
    // File ids must grow from one scan to the next.
    uint64_t last_id = 0;
    for (const Case &c : cases) {
        answer.verdict = c.verdict;
        answer.scan_rc = c.scan_rc;
        answer.cpu_limit = c.cpu;
        answer.drop_result = c.drop;
        zva_scan_priv *priv = Priv(c.profile);
        int action = -1;
        LogCapture log;
        const int code = zva_rtscan_scan_file(task, c.profile, 1, priv, 0, file.c_str(), &action, 0, nullptr);
        EXPECT_EQ(code, c.code) << c.profile;
        EXPECT_EQ(action, c.action) << c.profile;
        EXPECT_EQ(GetCPULimit(task), c.limit_after) << c.profile;
        const Seen s = answer.Last();
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.vm, "vm-d");
        EXPECT_EQ(s.profile, c.profile);
        // kind, origin and flag are each 1 for this call's arguments.
        EXPECT_EQ(s.kind, 1);
        EXPECT_EQ(s.origin, 1);
        EXPECT_EQ(s.flag, 1);
        EXPECT_TRUE(s.plugin);
        EXPECT_EQ(s.size, 10u);
        EXPECT_TRUE(S_ISREG(static_cast<mode_t>(s.mode)));
        EXPECT_GT(s.file_id, last_id);
        last_id = s.file_id;
        if (c.drop) {
            EXPECT_TRUE(log.Contains("send_kesp_event_sync(SCAN_SYNC) result == NULL"));
        }
        zva_rtscan_cleanup_ods_scan_priv(priv);
    }
    /* An unchanged limit is not set again. */
    answer.drop_result = false;
    answer.cpu_limit = 25;
    zva_scan_priv *priv = Priv(2);
    LogCapture log;
    int action = 0;
    (void)zva_rtscan_scan_file(task, 2, 1, priv, 0, file.c_str(), &action, 0, nullptr);
    EXPECT_FALSE(log.Contains("SetCPULimit"));
    zva_rtscan_cleanup_ods_scan_priv(priv);
    zva_task_fini(task);
}

// The worker test lists the task on the context under zva_rtscan_mutex and puts it in the RUN
// state. Five of the six items are sent. The sixth finds the task stopped and is skipped.
TEST_F(RtscanDispatch, WorkerCountsByCodeReleasesReferencesAndTheLastFreesTheTask)
{
    Answer answer;
    kesp_zva_rtscan_ctx *ctx = zva_rtscan_init(nullptr);
    ASSERT_NE(ctx, nullptr);
    zva_rtscan_task *task = zva_task_init(ctx, "vm-w", 2, nullptr, nullptr);
    ASSERT_NE(task, nullptr);
    pthread_mutex_lock(&zva_rtscan_mutex);
    ctx->tasks = g_list_append(ctx->tasks, task);
    pthread_mutex_unlock(&zva_rtscan_mutex);
    task->state = ZVA_TASK_RUN;
    // Taken before the folder and the records are opened, so the final count shows that every
    // descriptor was closed.
    const int fds = OpenDescriptors();
    /* One directory reference for the listing, one per file. */
    DIR *d = opendir(dir.Path().c_str());
    ASSERT_NE(d, nullptr);
    // A shared counter starts at 1 for the listing. Each item's reference raises it by one, and
    // each worker lowers it again, so it ends back at 1.
    int32_t *dir_refs = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    *dir_refs = 1;
    const int32_t codes[] = {2, 3, 5, 9, -1, 0};
    // Gives 1 + 6 = 7: one reference for the command and one for each item. The six workers bring
    // it down to 1.
    task->refcnt = 1 + static_cast<int32_t>(sizeof(codes) / sizeof(codes[0]));
    LogCapture log;
    for (int32_t code : codes) {
        answer.scan_rc = code;
        auto *ref = static_cast<zva_dir_ref *>(malloc(sizeof(zva_dir_ref)));
        ref->refcnt = dir_refs;
        ref->dir = d;
        ++*dir_refs;
        zva_scan_priv *priv = Priv(2);
        priv->dirfd = dirfd(d);
        priv->data = ref;
        auto *item = static_cast<ods_scan_data *>(calloc(1, sizeof(ods_scan_data)));
        item->profile_type = 2;
        item->kind = 1;
        item->priv = priv;
        item->path = strdup(file.c_str());
        item->action = 1;
        item->task = task;
        if (code == 0)
            task->state = ZVA_TASK_STOP; /* the last one: bypassed */
        ods_event_worker(item, ctx);
    }
    EXPECT_EQ(answer.Count(), 5u) << "the stopped task's file was not sent";
    EXPECT_TRUE(log.Contains("Found task status is ZVA_TASK_STOP, bypass this scan task."));
    EXPECT_TRUE(log.Contains("zva_rtscan_scan_file(" + file + ") failed: -1"));
    // Of the five codes sent, only these three counters are checked, one count each. The -1 code
    // shows up as the logged failure.
    EXPECT_EQ(task->nr_virus, 1u);
    EXPECT_EQ(task->nr_error, 1u);
    EXPECT_EQ(task->nr_other, 1u);
    EXPECT_EQ(*dir_refs, 1) << "every file gave its directory reference back";
    EXPECT_EQ(task->refcnt, 1);
    /* The listing's reference closes the directory; the command's frees the task. */
    zva_dir_ref last = {dir_refs, d};
    zva_dir_ref_release(&last, "test");
    EXPECT_EQ(OpenDescriptors(), fds);
    // The last item carries a zeroed folder reference and the task's final reference. Its worker
    // frees the task and removes it from the context's list, so the list pointer becomes null.
    auto *ref = static_cast<zva_dir_ref *>(calloc(1, sizeof(zva_dir_ref)));
    zva_scan_priv *priv = Priv(2);
    priv->data = ref;
    auto *item = static_cast<ods_scan_data *>(calloc(1, sizeof(ods_scan_data)));
    item->priv = priv;
    item->path = strdup(file.c_str());
    item->task = task;
    ods_event_worker(item, ctx);
    EXPECT_TRUE(log.Contains("refcnt is ZERO now, I can free this task"));
    EXPECT_EQ(ctx->tasks, nullptr);
    zva_rtscan_destroy(ctx);
}

// With no listener registered, each of the four files (sample.bin and three .py files) is logged
// as an invalid event and allowed. Each one is counted in nr_other.
TEST_F(RtscanDispatch, SynchronousPathReleasesItsRecordAndDescriptor)
{
    for (int i = 0; i < 3; ++i)
        dir.Write("f" + std::to_string(i) + ".py", "x");
    zva_rtscan_task *task = zva_task_init(nullptr, "vm-1", KESP_SCAN_KIND_HOOK, nullptr, nullptr);
    ASSERT_NE(task, nullptr);
    task->state = ZVA_TASK_RUN;
    const int fds = OpenDescriptors();
    // A writable copy of the path in a 1024-byte buffer is passed next to the const path.
    char path[1024];
    snprintf(path, sizeof(path), "%s", dir.Path().c_str());
    LogCapture log;
    listDir(task, AT_FDCWD, dir.Path().c_str(), path, nullptr, 1);
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(task->nr_file, 4u);
    EXPECT_EQ(task->nr_other, 4u);
    EXPECT_EQ(log.Count("invalid file event"), 4);
    EXPECT_EQ(log.Count("allow it"), 4);
    zva_task_fini(task);
}

// Setting 0x7ffffffe makes the next id 0x7fffffff. The one after that wraps to 1, not to 0 or a
// negative number, and the wrap is logged.
TEST(RtscanDispatchUnit, FileIdsWrapToOne)
{
    LogMask mask(0xff);
    LogCapture log;
    zva_set_fileid(0x7ffffffe);
    EXPECT_EQ(zva_get_fileid(), 0x7fffffff);
    EXPECT_EQ(zva_get_fileid(), 1);
    EXPECT_EQ(zva_get_fileid(), 2);
    EXPECT_TRUE(log.Contains("reset file id"));
}

// Only the extension of the last path component counts, and the case must match. "x.tar.PY" fails
// on case, and "/a.py/noext" fails because the dot is in a folder name. A name that is only ".sh"
// matches, and a null path returns 0.
TEST(RtscanDispatchUnit, ScriptExtensionsMatchTheLastComponentExactly)
{
    zva_rtscan_script_ext_map_init();
    struct Case {
        const char *path;
        int match;
    } cases[] = {{"/tmp/run.sh", 1},   {"/tmp/x.tar.PY", 0}, {"/tmp/noext", 0}, {"/a.py/noext", 0},
                 {"x.vbscript", 1},    {"/t/a.ps1", 1},      {nullptr, 0},     {"/t/.sh", 1}};
    for (const Case &c : cases)
        EXPECT_EQ(zva_rtscan_script_ext_matched(c.path), c.match) << (c.path ? c.path : "(null)");
}

// A path containing "fail" makes the call fail with EIO. Otherwise the first name found as
// "/name/" in the path is returned. The empty type is matched through "/local/", and "" is
// returned when nothing matches. "/smbfs/" does not contain "/smb/", so the order of the names
// does not matter.
int FakeBaseType(int, const char *path, const char **type)
{
    std::string p = path != nullptr ? path : "";
    if (p.find("fail") != std::string::npos) {
        errno = EIO;
        return -1;
    }
    static const char *const names[] = {"nfs", "smb", "smbfs", "cifs", "usbdevfs", ""};
    for (const char *n : names)
        if (p.find(std::string("/") + (*n ? n : "local") + "/") != std::string::npos) {
            *type = n;
            return 0;
        }
    *type = "";
    return 0;
}

// NFS, SMB, SMBFS and CIFS give network class 2. USB and local file systems give 0. A failed type
// lookup also gives 0 and logs the statvfs failure. The hook is reset to null at the end so that
// other tests use the platform call.
TEST(RtscanDispatchUnit, NetworkClassFollowsTheFileSystemType)
{
    LogMask mask(0xff);
    zva_platform_set_fs_base_type(FakeBaseType);
    struct Case {
        const char *path;
        uint8_t net;
        const char *line;
    } cases[] = {
        {"/m/nfs/a", 2, "NFS: /m/nfs/a"},   {"/m/smb/a", 2, "SMB: /m/smb/a"},
        {"/m/smbfs/a", 2, "SMBFS: /m/smbfs/a"}, {"/m/cifs/a", 2, "CIFS: /m/cifs/a"},
        {"/m/usbdevfs/a", 0, "USB: /m/usbdevfs/a"}, {"/m/local/a", 0, nullptr},
        {"/m/fail/a", 0, "statvfs(/m/fail/a) "},
    };
    for (const Case &c : cases) {
        LogCapture log;
        zva_scan_priv priv;
        EXPECT_EQ(zva_rtscan_init_scan_priv(&priv, c.path, "a", -1, -1, 2, 1, 0, nullptr), 0);
        EXPECT_EQ(priv.net_class, c.net) << c.path;
        EXPECT_EQ(priv.flag3, 1);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(c.line)) << c.path;
        }
        zva_rtscan_cleanup_scan_priv(&priv);
    }
    zva_platform_set_fs_base_type(nullptr);
}

TEST(RtscanDispatchUnit, WildcardStartDirectory)
{
    LogMask mask(0xff);
    kesp_rtscan_filter f;
    memset(&f, 0, sizeof(f));
    // The filter's list is changed between the task inits. alone has only the wildcard. covered
    // adds "/export". near adds "/exp", which is a string prefix of the wildcard path but not a
    // folder on its way.
    char wild[] = "/export/*/data", plain[] = "/export", other[] = "/exp";
    char *dirs[] = {wild, plain, other};
    f.include_dirs = dirs;
    f.nr_include_dir = 1;
    zva_rtscan_task *alone = zva_task_init(nullptr, "vm-w1", 2, nullptr, &f);
    f.nr_include_dir = 2;
    zva_rtscan_task *covered = zva_task_init(nullptr, "vm-w2", 2, nullptr, &f);
    dirs[1] = other;
    zva_rtscan_task *near = zva_task_init(nullptr, "vm-w3", 2, nullptr, &f);
    ASSERT_TRUE(alone && covered && near);
    struct Case {
        zva_rtscan_task *task;
        const char *include;
        int accepted;
        const char *start;
    } cases[] = {
        {alone, "/export/*/data", 1, "/export"}, {covered, "/export/*/data", 0, nullptr},
        {near, "/export/*/data", 1, "/export"},  {alone, "/*.d", 1, "/"},
        {alone, "/a/b*", 1, "/a"},               {alone, "rel*", 0, nullptr},
    };
    for (const Case &c : cases) {
        char buffer[1024];
        // The include is copied into a writable buffer because the call rewrites it in place.
        snprintf(buffer, sizeof(buffer), "%s", c.include);
        LogCapture log;
        EXPECT_EQ(try_wildcard_target_dir(c.task, buffer, c.include), c.accepted) << c.include;
        if (c.start != nullptr) {
            EXPECT_STREQ(buffer, c.start);
        }
        if (c.include[0] != '/') {
            EXPECT_TRUE(log.Contains("[RTSCAN]no / symbol in front of * rel*:"));
        }
    }
    zva_task_fini(alone);
    zva_task_fini(covered);
    zva_task_fini(near);
}

TEST(RtscanDispatchUnit, StraightScanRequestFreesTheResultItTakesOut)
{
    LogMask mask(0xff);
    StandinModule engine(KESP_EVENT_SCANENGINE);
    engine.on_event = [](kesp_event *ev) {
        kesp_scan_result *res = kesp_event_new_scan_result();
        res->target = strdup("/x");
        ev->result = res; /* no free callback: the requester frees it */
    };
    kesp_scan_request *req = kesp_event_new_scan_request();
    req->target = strdup("/x");
    EXPECT_EQ(zva_rtscan_send_sync_scan(req), 0);
    EXPECT_EQ(engine.Calls(), 1);
    EXPECT_EQ(engine.Last().type, KESP_EVENT_COMMON_SCAN_SYNC);
    EXPECT_EQ(engine.Last().source, KESP_EVENT_MANUALSCAN);
    /* LeakSanitizer checks that the result went with the call. */
}

}  // namespace
