/* The task backends: the local walk over a scratch tree with its io-plugin, and the
 * provider backend against the real on-demand scan module. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "full_scan_test_support.h"

namespace {

// Fixture for the local walk. It points the global local root at a fresh "root" folder under the
// scratch dir, wraps scan control's event hook so every sync scan request is also read through its
// io-plugin, and creates one local task. The destructor stops and frees that task, then puts the
// previous root back.
class FullScanLocal : public FullScanTest {
protected:
    FullScanLocal()
    {
        Idle();
        m_root = m_dir / "root";
        mkdir(m_root.c_str(), 0700);
        // The old root is saved for the destructor. The global then points into m_root's buffer,
        // so m_root must outlive every walk.
        m_saved_root = full_scan_local_root;
        full_scan_local_root = m_root.c_str();
        /* Scan control also reads each file through the request's io-plugin. */
        auto answer = m_scanctrl->on_event;
        // The wrapper captures the previous handler by value and always calls it after recording.
        // Scan control's scripted verdict (clean, infected or failed) therefore still decides each
        // result.
        m_scanctrl->on_event = [this, answer](kesp_event *e) {
            if (e->event_type == KESP_EVENT_COMMON_SCAN_SYNC) {
                const kesp_scan_request *req = static_cast<const kesp_scan_request *>(e->payload);
                KXIOPlugIn *p = req->ioplugin;
                int32_t size = -1;
                char buf[64] = {};
                uint32_t got = 0;
                std::string content;
                // At most 63 bytes are read, and only after the size query succeeds. A request
                // without a plug-in, or one whose slots fail, records an empty string, so m_read
                // still shows the file was offered.
                if (p != nullptr && p->cf_GetSize(p->priv, &size) == 0 && p->cf_Read(p->priv, buf, 63, &got) == 0)
                    content.assign(buf, got);
                // The test body reads m_read and m_kinds under this mutex after WaitForIdle, so
                // the hook writes them under it as well.
                std::lock_guard<std::mutex> hold(m_mutex);
                m_read[req->target] = content;
                // A set of four-field tuples: a walk whose requests all look alike leaves exactly
                // one entry, which the walk test expects to be {2, 1, 0, 1}.
                m_kinds.insert({req->profile_type, req->scan_origin, req->event_type, req->request_flag});
            }
            answer(e);
        };
        // Profile type 2 here is the first field of the expected request kind {2, 1, 0, 1}.
        m_task = kesp_full_scan_new_task(m_ctx, "vm-local", 2, FULL_SCAN_TYPE_LOCAL);
    }

    ~FullScanLocal() override
    {
        // Stopping before freeing lets a walk that never reached its end release what it left
        // open.
        if (m_task != nullptr) {
            m_task->op->stop(m_ctx, m_task);
            kesp_full_scan_free_task(m_ctx, m_task);
        }
        full_scan_local_root = m_saved_root;
    }

    /* Runs the walk to its end: the run steps' results in order. */
    std::vector<int> Walk()
    {
        std::vector<int> steps;
        // start must return 0 before any run call.
        EXPECT_EQ(m_task->op->start(m_ctx, m_task), 0);
        // Each run returns 0 while there is more to walk, 1 when the walk ends, and a negative
        // code on error. The loop stops at the first nonzero code, so that code is always the last
        // element. The 10000 bound keeps a walk that never ends from hanging the test.
        for (int i = 0; i < 10000; i++) {
            int rc = m_task->op->run(m_ctx, m_task);
            steps.push_back(rc);
            if (rc != 0)
                break;
        }
        return steps;
    }

    std::string m_root;
    const char *m_saved_root;
    kesp_full_scan_task *m_task = nullptr;
    std::mutex m_mutex;
    // Target path mapped to the first bytes the hook read through the plug-in, with one entry per
    // file offered to scan control.
    std::map<std::string, std::string> m_read;
    // Distinct {profile_type, scan_origin, event_type, request_flag} tuples seen across all
    // requests.
    std::set<std::vector<int>> m_kinds;
};

TEST_F(FullScanLocal, EmptyRootAnswersZeroForDotsThenOne)
{
    // An empty root gives two steps of 0, one for each dot entry, and then 1 when the folder is
    // exhausted.
    EXPECT_EQ(Walk(), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(m_task->counters[0] + m_task->counters[1] + m_task->counters[2], 0u);
    // After the end, a further run has nothing open and returns -1.
    EXPECT_EQ(m_task->op->run(m_ctx, m_task), -1); /* nothing open any more */
}

TEST_F(FullScanLocal, WalksRegularFilesRelaysInfectionsAndFollowsNoLinks)
{
    std::string outside = m_dir / "outside";
    mkdir(outside.c_str(), 0700);
    WriteFile(outside + "/secret", "secret");
    WriteFile(m_root + "/a.txt", "alpha");
    WriteFile(m_root + "/virus.bin", "bad");
    WriteFile(m_root + "/broken.dat", "x");
    mkdir((m_root + "/sub").c_str(), 0700);
    WriteFile(m_root + "/sub/b.txt", "beta");
    mkdir((m_root + "/sub/deeper").c_str(), 0700);
    WriteFile(m_root + "/sub/deeper/c.txt", "gamma");
    // A link to a file and a link to a folder, both outside the root, plus a FIFO. None is
    // scanned, which leaves five regular files: a.txt, virus.bin, broken.dat, sub/b.txt and
    // sub/deeper/c.txt.
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (m_root + "/file-link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (m_root + "/dir-link").c_str()), 0);
    ASSERT_EQ(mkfifo((m_root + "/fifo").c_str(), 0600), 0);

    LogCapture log;
    std::vector<int> steps = Walk();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), 1);
    // Results reach the handler asynchronously, so the test waits before it reads counters and
    // handler events.
    WaitForIdle();
    EXPECT_EQ(m_task->counters[0], 5u); /* files */
    EXPECT_EQ(m_task->counters[1], 1u); /* infections */
    // The log lines checked below show virus.bin infected and broken.dat failed. That gives 5
    // files, 1 infection and 1 failure.
    EXPECT_EQ(m_task->counters[2], 1u); /* failures */
    EXPECT_EQ(m_scanctrl_script.scans, 5);
    std::lock_guard<std::mutex> hold(m_mutex);
    EXPECT_EQ(m_read.size(), 5u);
    EXPECT_EQ(m_read[m_root + "/sub/deeper/c.txt"], "gamma");
    EXPECT_EQ(m_read[m_root + "/a.txt"], "alpha");
    // Neither the link's own path nor its target outside the root was ever read.
    EXPECT_EQ(m_read.count(outside + "/secret"), 0u);
    EXPECT_EQ(m_read.count(m_root + "/file-link"), 0u);
    EXPECT_EQ(m_kinds, (std::set<std::vector<int>>{{2, 1, 0, 1}}));
    /* The infection goes on to the command handler, asynchronously, with its result. */
    ASSERT_EQ(CountOf(*m_handler, KESP_EVENT_MGMT_SCAN_RESULT), 1);
    for (const StandinRecord &r : m_handler->Events())
        if (r.type == KESP_EVENT_MGMT_SCAN_RESULT) {
            EXPECT_EQ(r.sync, 0u);
            EXPECT_EQ(r.payload_size, sizeof(kesp_scan_result));
            EXPECT_EQ(r.source, KESP_EVENT_MANUALSCAN);
        }
    // Each log line carries the path, the verdict and its numeric code.
    EXPECT_TRUE(log.Contains("virus.bin) virus found: 2"));
    EXPECT_TRUE(log.Contains("broken.dat) failed: 3"));
    EXPECT_TRUE(log.Contains("a.txt) not found: 1"));
}

TEST_F(FullScanLocal, ThirtyThreeLevelsEndTheWalk)
{
    struct Case {
        // The root itself is one more level, so 32 folders below it make the 33 levels of the test
        // name.
        int levels; /* folders below the root */
        int last;
    } cases[] = {{31, 1}, {32, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.levels);
        // Each case rebuilds the root from scratch so the previous case's chain does not add
        // depth.
        RemoveTree(m_root);
        mkdir(m_root.c_str(), 0700);
        std::string path = m_root;
        for (int i = 0; i < c.levels; i++) {
            path += "/d";
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        }
        EXPECT_EQ(Walk().back(), c.last);
        // Stopping between cases lets the next start begin with nothing open.
        m_task->op->stop(m_ctx, m_task);
    }
}

TEST_F(FullScanLocal, FinishedReportAsksTheWalkToStop)
{
    // For a local task, finished only records a stop request and returns 0.
    EXPECT_EQ(m_task->op->finished(m_ctx, m_task), 0);
    EXPECT_EQ(full_scan_request(m_task), FULL_SCAN_REQ_STOP);
    EXPECT_EQ(m_task->op->pause(m_ctx, m_task), 0);
    EXPECT_EQ(m_task->op->resume(m_ctx, m_task), 0);
}

/* getsize around the 32-bit limits, on sparse files (no disk used): a size the signed
 * 32 bits cannot hold is the slot's failure, with its words, never a wrapped number. */
TEST(FullScanLocalPlugin, SizePast2GiBIsAFailureNeverWrapped)
{
    const struct {
        off_t length;
        int rc;
    } cases[] = {
        {(2ll << 30) - 1, 0},
        {2ll << 30, -1},
        {4ll << 30, -1},
        {(4ll << 30) + (64 << 10), -1},
    };
    ScratchDir dir;
    // The file starts empty and ftruncate only extends it sparsely.
    std::string path = dir.Write("big", "");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    KXIOPlugIn p = full_scan_local_ioplugin;
    full_scan_local_file file;
    ASSERT_EQ(full_scan_local_file_init(&file, fd, nullptr), 0);
    p.priv = &file;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(ftruncate(fd, c.length), 0);
        LogCapture log;
        // 12345 is a sentinel: a failing call must leave the output untouched.
        int32_t size = 12345;
        EXPECT_EQ(p.cf_GetSize(p.priv, &size), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(size, static_cast<int32_t>(c.length));
        } else {
            EXPECT_EQ(size, 12345);
            EXPECT_TRUE(log.Contains("does not fit the 32-bit size"));
        }
    }
    close(fd);
}

TEST(FullScanLocalPlugin, LargeFileSizeSeekReadAndNoReplace)
{
    ScratchDir dir;
    std::string path = dir.Write("big", "0123456789");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const off_t big = (4ll << 30) + 3;
    ASSERT_EQ(ftruncate(fd, big), 0);
    KXIOPlugIn p = full_scan_local_ioplugin;
    EXPECT_EQ(p.size, 72u);
    EXPECT_EQ(p.cf_Free, nullptr);
    full_scan_local_file file;
    ASSERT_EQ(full_scan_local_file_init(&file, fd, nullptr), 0);
    p.priv = &file;
    int32_t size = 0;
    /* A size the slot's signed 32 bits cannot hold fails, never wraps (once 3 here);
     * the table of sizes is below. */
    EXPECT_EQ(p.cf_GetSize(p.priv, &size), -1);
    EXPECT_EQ(size, 0);
    int32_t pos = -1;
    // Seeking to 2 and reading 3 bytes gives "234" and leaves the position at 5. The refused seek
    // below is checked against that 5.
    EXPECT_EQ(p.cf_Seek(p.priv, 2, &pos, SEEK_SET), 0);
    EXPECT_EQ(pos, 2);
    char buf[4] = {};
    uint32_t got = 0;
    EXPECT_EQ(p.cf_Read(p.priv, buf, 3, &got), 0);
    EXPECT_EQ(std::string(buf, got), "234");
    /* Past 2 GiB with a 32-bit position: refused, the position stays. */
    EXPECT_EQ(p.cf_Seek(p.priv, 3ll << 30, &pos, SEEK_SET), -1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);
    // The output position may be null. SEEK_END lands 4 bytes before the real end, which is big -
    // 4.
    EXPECT_EQ(p.cf_Seek(p.priv, -4, nullptr, SEEK_END), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), big - 4);
    // 9 is no known seek origin, so the call is refused.
    EXPECT_EQ(p.cf_Seek(p.priv, 0, nullptr, 9), -1);
    /* No clean and no delete through the walk's plug-in. */
    EXPECT_EQ(p.cf_Replace(p.priv, nullptr), -1);
    EXPECT_EQ(p.cf_GetAttrEx(p.priv, KESP_FILE_ATTR_STAT, buf, nullptr), -1);
    /* The state record alone: what keys the inventory's cached hashes. */
    {
        kesp_file_attr_state state;
        int32_t room = static_cast<int32_t>(sizeof(state));
        ASSERT_EQ(p.cf_GetAttrEx(p.priv, KESP_FILE_ATTR_STATE, &state, &room), 0);
        // On success, room comes back as the record's size.
        EXPECT_EQ(room, static_cast<int32_t>(sizeof(state)));
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(state.type, KESP_FILE_ATTR_STATE);
        EXPECT_EQ(state.ino, static_cast<uint64_t>(st.st_ino));
        EXPECT_EQ(state.size, static_cast<uint64_t>(big));
        // ctime is packed as whole seconds times 1e9 plus nanoseconds in one 64-bit value.
        EXPECT_EQ(state.ctime, static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                                   static_cast<uint64_t>(st.st_ctim.tv_nsec));
        // A buffer one byte short of the record fails.
        room = static_cast<int32_t>(sizeof(state)) - 1;
        EXPECT_EQ(p.cf_GetAttrEx(p.priv, KESP_FILE_ATTR_STATE, &state, &room), -1);
        room = static_cast<int32_t>(sizeof(state));
        // Asking for the state record together with another kind fails.
        EXPECT_EQ(p.cf_GetAttrEx(p.priv, KESP_FILE_ATTR_STATE | KESP_FILE_ATTR_STAT, &state, &room),
                  -1);
    }
    EXPECT_TRUE(FileExists(path));
    EXPECT_EQ(FileSize(path), static_cast<uint64_t>(big));
    // Set-size truncates to "0123". Writing "ab" at offset 0 then gives "ab23" once the descriptor
    // is closed.
    EXPECT_EQ(p.cf_SetSize(p.priv, 4), 0);
    EXPECT_EQ(FileSize(path), 4u);
    EXPECT_EQ(p.cf_Seek(p.priv, 0, nullptr, SEEK_SET), 0);
    EXPECT_EQ(p.cf_Write(p.priv, const_cast<char *>("ab"), 2, &got), 0);
    EXPECT_EQ(got, 2u);
    close(fd);
    EXPECT_EQ(ReadFile(path), "ab23");
    /* A closed descriptor: each slot fails. */
    EXPECT_EQ(p.cf_GetSize(p.priv, &size), -1);
    EXPECT_EQ(p.cf_Read(p.priv, buf, 1, &got), -1);
    EXPECT_EQ(p.cf_Write(p.priv, buf, 1, &got), -1);
    EXPECT_EQ(p.cf_SetSize(p.priv, 1), -1);
}

/* A file that grows while it is scanned is read no further than it was when the walk
 * opened it (a scan once read 50 GiB of a file its owner kept growing sparsely); the
 * daemon's own set-size and writes move the end. */
TEST(FullScanLocalPlugin, ReadsStopAtTheSizeAtOpen)
{
    for (bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "grown sparsely" : "appended");
        ScratchDir dir;
        std::string path = dir.Write("f", "0123456789");
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        KXIOPlugIn p = full_scan_local_ioplugin;
        full_scan_local_file file;
        ASSERT_EQ(full_scan_local_file_init(&file, fd, nullptr), 0);
        p.priv = &file;
        // init has already recorded the size at open, 10 bytes. The file then grows to 1 GiB
        // sparsely, or to 31 bytes by being rewritten.
        if (sparse)
            ASSERT_EQ(ftruncate(fd, off_t(1) << 30), 0);
        else
            WriteFile(path, "0123456789 and what came later");
        std::string got;
        char buf[4];
        uint32_t count = 0;
        // Four bytes per call give "0123", "4567", "89" and then a count of 0, so the loop ends on
        // the fourth read.
        for (int i = 0; i < 64; i++) { /* what lies past the size at open is never reached */
            ASSERT_EQ(p.cf_Read(p.priv, buf, sizeof(buf), &count), 0);
            if (count == 0)
                break;
            got.append(buf, count);
        }
        EXPECT_EQ(got, "0123456789");
        // SEEK_END counts from the file's current end, which lies past the size at open. The read
        // there returns nothing.
        ASSERT_EQ(p.cf_Seek(p.priv, -4, nullptr, SEEK_END), 0);
        ASSERT_EQ(p.cf_Read(p.priv, buf, sizeof(buf), &count), 0);
        EXPECT_EQ(count, 0u);
        // Set-size to 12 and a 2-byte write at 12 make the file 14 bytes. Reading from 8 then
        // returns 14 - 8 = 6 bytes, matching the file's own tail in both cases.
        ASSERT_EQ(p.cf_SetSize(p.priv, 12), 0);
        ASSERT_EQ(p.cf_Seek(p.priv, 12, nullptr, SEEK_SET), 0);
        ASSERT_EQ(p.cf_Write(p.priv, const_cast<char *>("ab"), 2, &count), 0);
        ASSERT_EQ(p.cf_Seek(p.priv, 8, nullptr, SEEK_SET), 0);
        char all[16];
        ASSERT_EQ(p.cf_Read(p.priv, all, sizeof(all), &count), 0);
        EXPECT_EQ(std::string(all, count), ReadFile(path).substr(8));
        EXPECT_EQ(count, 6u);
        close(fd);
    }
}

TEST_F(FullScanTest, ProviderCommandsCarryTheTaskAndFailWithoutCommand)
{
    Idle();
    // Profile type 4 and scan type 3 make this a provider task rather than a local walk.
    kesp_full_scan_task *t = kesp_full_scan_new_task(m_ctx, "vm-cmd", 4, 3);
    ASSERT_NE(t, nullptr);
    // The command copies the task's VM id, the given profile and scan types, and the null filter.
    // The root folder is left null.
    kesp_event_ods_cmd *cmd = make_ods_cmd(t, 4, 3, nullptr);
    ASSERT_NE(cmd, nullptr);
    EXPECT_STREQ(cmd->vm_id, "vm-cmd");
    EXPECT_EQ(cmd->profile_type, 4u);
    EXPECT_EQ(cmd->scan_type, 3u);
    EXPECT_EQ(cmd->filter, nullptr);
    EXPECT_EQ(cmd->root_dir, nullptr);
    kesp_event_free_ods_cmd(cmd);
    struct Case {
        uint32_t scan_type;
        uint32_t module;
    } cases[] = {{2, 0x47d000}, {3, 0x532000}, {4, 0x54b000}, {5, 0x525800}, {6, 0x596000}, {7, 0x47d000}};
    for (const Case &c : cases)
        EXPECT_EQ(full_scan_provider_module(c.scan_type), c.module) << c.scan_type;
    /* Without reply the commands fail with -12. */
    m_rtscan_script.reply = false;
    EXPECT_EQ(t->op->pause(m_ctx, t), -12);
    EXPECT_EQ(t->op->resume(m_ctx, t), -12);
    EXPECT_EQ(t->op->stop(m_ctx, t), -12);
    m_rtscan_script.reply = true;
    // With a reply, the backend's own code, -11 here, is passed back unchanged.
    m_rtscan_script.resume_rc = -11;
    EXPECT_EQ(t->op->resume(m_ctx, t), -11);
    kesp_full_scan_free_task(m_ctx, t);
}

class FullScanRealRtscan : public FullScanTest {};

TEST_F(FullScanRealRtscan, AmScanThroughTheOnDemandModule)
{
    // The test's own on-demand module object is dropped, so the real module loaded next handles
    // the events.
    m_rtscan.reset();
    {
        LoadedModule rtscan(RTSCAN_MODULE_PATH);
        Start(1);
        LogMask all(0xff);
        LogCapture log;
        ASSERT_EQ(Add("vm-real", 2, 2), 0);
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STARTED, 1));
        EXPECT_TRUE(log.Contains("send_kesp_event_sync(START_ODS) ok"));
        /* The on-demand module walked the filter's empty include folder and counted
         * nothing, so the report's counts stay. */
        ASSERT_EQ(Finish("vm-real", 2, 0, 0, {5, 1, 0}), 0);
        ASSERT_TRUE(WaitForStates(KESP_EVENT_MGMT_SCAN_STOPPED, 1));
        kesp_scan_vm_state s = States(KESP_EVENT_MGMT_SCAN_STOPPED)[0].state;
        EXPECT_EQ(s.reason, 0u);
        EXPECT_EQ(s.files, 5u);
        EXPECT_EQ(s.detections, 1u);
        EXPECT_TRUE(log.Contains("send_kesp_event_sync(STOP_ODS) ok: 5,1,0"));
        Shutdown();
    }
}

}  // namespace
