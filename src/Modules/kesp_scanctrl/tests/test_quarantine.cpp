/* The quarantine store in a scratch daemon tree: quarantine and restore of host and
 * guest files, limits and the one full notice, de-duplicated backups, and failures at
 * every step, each leaving no temporary file and the original in place. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brenic/brenic.h"
#include "kesp_test_support.h"
#include "kespcommon/kesp_qtn_restore.h"
#include "pardexcache/pardexcache.h"
#include "qtn_test_util.h"

using namespace qtn_test;

namespace {

/* The plug-in's file is the test's own, as a file on disk would be. */
void OwnedByUs(MemFile &file)
{
    file.attr.uid = geteuid();
    file.attr.gid = getegid();
}

int32_t Status()
{
    int32_t status = -1;
    quarantine_get_state(nullptr, nullptr, nullptr, &status);
    return status;
}

class QuarantineStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        brenic_standin_clear_failures();
        pardexcache_standin_clear_failures();
        kesp_global_config limits = Limits(1 << 20, 100);
        quarantine_set_config(&limits);
    }
    void TearDown() override
    {
        brenic_standin_clear_failures();
        pardexcache_standin_clear_failures();
        pardexcache_standin_set_time(0);
    }

    Tree tree;
};

TEST(QuarantineUsage, EveryStartedBlockCountsWhole)
{
    EXPECT_EQ(quarantine_usage_kb(0), 0u);
    EXPECT_EQ(quarantine_usage_kb(1), 4u);
    EXPECT_EQ(quarantine_usage_kb(4096), 4u);
    EXPECT_EQ(quarantine_usage_kb(4097), 8u);
}

TEST_F(QuarantineStore, HostFileQuarantinedAndRestoredByteForByte)
{
    const std::string content = "infected host file\n" + std::string(5000, 'x');
    const std::string path = tree.Data("victim.bin");
    ASSERT_TRUE(WriteFile(path, content, 0640));
    MemFile file;
    file.data = content;
    file.attr.mode = 0100640;
    OwnedByUs(file);
    Result result(kHost, path);

    Outcome out = Quarantine(file, result.r);
    ASSERT_EQ(out.rc, 0);
    EXPECT_TRUE(file.deleted) << "the file is removed through replace";
    EXPECT_EQ(out.id.size(), 6u);
    const std::string folder = tree.Folder(kHost);
    EXPECT_EQ(WithSuffix(folder, ".qtn"), std::set<std::string>{out.id + ".qtn"});
    EXPECT_EQ(WithSuffix(folder, ".inf"), std::set<std::string>{out.id + ".inf"}) << "every backup has its record";
    EXPECT_TRUE(Leftovers(folder).empty());
    struct stat st;
    ASSERT_EQ(stat((folder + "/" + out.id + ".qtn").c_str(), &st), 0);
    EXPECT_EQ(out.size, st.st_size);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(VmUsage(kHost), 8);
    EXPECT_EQ(Total(), 8);

    /* The daemon's side removes the file; the restore brings it back. */
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(restore_file(out.id.c_str()), 0);
    EXPECT_EQ(ReadFile(path), content);
    struct stat rst;
    ASSERT_EQ(stat(path.c_str(), &rst), 0);
    EXPECT_EQ(rst.st_mode & 07777, 0640u);
    EXPECT_EQ(rst.st_uid, geteuid());
    EXPECT_TRUE(Names(folder).empty());
    EXPECT_EQ(VmUsage(kHost), 0);
    EXPECT_EQ(Total(), 0);
}

TEST_F(QuarantineStore, OwnerAndGroupTravelWithTheRecord)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "owner changes need root";
    const std::string path = tree.Data("owned.bin");
    ASSERT_TRUE(WriteFile(path, "owned content", 0600));
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
    MemFile file;
    file.data = "owned content";
    file.attr.uid = 4321;
    file.attr.gid = 4322;
    file.attr.mode = 0100600;
    Result result(kHost, path);
    Outcome out = Quarantine(file, result.r);
    ASSERT_EQ(out.rc, 0);
    struct stat st;
    ASSERT_EQ(stat((tree.Folder(kHost) + "/" + out.id + ".qtn").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the backup is the daemon's";
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(restore_file(out.id.c_str()), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(ReadFile(path), "owned content");

    /* A host file that cannot be read by name: the io-plugin's owner and mode. */
    MemFile gone;
    gone.data = "seen only through the plug-in";
    gone.attr.uid = 777;
    gone.attr.gid = 778;
    gone.attr.mode = 0104755; /* set-user-ID: given back with the owner, never before */
    const std::string gone_path = tree.Data("gone.bin");
    Result gone_result(kHost, gone_path);
    out = Quarantine(gone, gone_result.r);
    ASSERT_EQ(out.rc, 0);
    ASSERT_EQ(stat((tree.Folder(kHost) + "/" + out.id + ".qtn").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(restore_file(out.id.c_str()), 0);
    ASSERT_EQ(stat(gone_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u) << "set after the owner";
    EXPECT_EQ(st.st_uid, 777u);
    EXPECT_EQ(st.st_gid, 778u);
}

TEST_F(QuarantineStore, HostFileReadThroughThePluginIsRestoredToItsPlace)
{
    /* Not on disk under its name: the copy is encoded, and the .inf keeps the place. */
    const std::string path = tree.Data("only-in-plugin.bin");
    MemFile file;
    file.data = std::string(20000, 'q');
    file.attr.mode = 0100640;
    OwnedByUs(file);
    Result result(kHost, path);
    Outcome out = Quarantine(file, result.r);
    ASSERT_EQ(out.rc, 0);
    const std::string folder = tree.Folder(kHost);
    EXPECT_EQ(WithSuffix(folder, ".inf"), std::set<std::string>{out.id + ".inf"});
    EXPECT_EQ(ReadFile(folder + "/" + out.id + ".inf").substr(0, path.size() + 1),
              path + std::string(1, '\0'));
    EXPECT_TRUE(Leftovers(folder).empty());
    ASSERT_EQ(restore_file(out.id.c_str()), 0);
    EXPECT_EQ(ReadFile(path), file.data);
    EXPECT_TRUE(Names(folder).empty());
}

TEST_F(QuarantineStore, LongFormerPathGetsAnInfFile)
{
    /* A path of 1100 bytes through nested folders of 200 characters. */
    std::string path = tree.Data("");
    path.pop_back();
    while (path.size() < 1100 - 210) {
        path += "/" + std::string(200, 'd');
        Tree::Mkdir(path);
    }
    path += "/" + std::string(1100 - path.size() - 1, 'f');
    ASSERT_EQ(path.size(), 1100u);
    ASSERT_TRUE(WriteFile(path, "long"));
    MemFile file;
    file.data = "long";
    OwnedByUs(file);
    Result result(kHost, path);
    Outcome out = Quarantine(file, result.r);
    ASSERT_EQ(out.rc, 0);
    const std::string inf = tree.Folder(kHost) + "/" + out.id + ".inf";
    EXPECT_EQ(ReadFile(inf).substr(0, path.size() + 1), path + std::string(1, '\0'));
    struct stat st;
    ASSERT_EQ(stat(inf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(restore_file(out.id.c_str()), 0);
    EXPECT_EQ(ReadFile(path), "long");
}

TEST_F(QuarantineStore, GuestFileEncodedFromACopyInItsOwnThread)
{
    FakeClock clock; /* every wait times out at once: the force tick is seen */
    MemFile file;
    file.data = std::string(100000, 'g');
    Result result(kGuest, "C:\\guest\\file.exe");
    Outcome out = Quarantine(file, result.r);
    ASSERT_EQ(out.rc, 0);
    EXPECT_TRUE(file.deleted);
    const std::string folder = tree.Folder(kGuest);
    EXPECT_EQ(WithSuffix(folder, ".qtn"), std::set<std::string>{out.id + ".qtn"});
    EXPECT_TRUE(Leftovers(folder).empty());
    EXPECT_EQ(WithSuffix(folder, ".inf"), std::set<std::string>{out.id + ".inf"});
    EXPECT_EQ(VmUsage(kGuest), (int64_t)quarantine_usage_kb(100000));
    /* The backup decodes to the file's bytes. */
    const std::string restored = tree.Data("decoded");
    ASSERT_EQ(KXRestoreFile((folder + "/" + out.id + ".qtn").c_str(), restored.c_str()), 0);
    EXPECT_EQ(ReadFile(restored), file.data);
}

TEST_F(QuarantineStore, TheEncodingWaitTicksThePluginWithoutSpinning)
{
    /* The engine's trace goes to a pipe that nobody reads yet: the encoding thread stays
     * inside its call while the test moves the clock. */
    const std::string fifo = tree.Root() + "/trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FakeClock clock(false);
    LogMask mask(0xff);
    LogCapture log;
    MemFile file;
    file.data = std::string(64, 'g');
    Result result(kGuest, "/guest/slow");
    brenic_standin_set_trace(fifo.c_str());
    std::atomic<int> rc{1};
    std::thread worker([&] {
        KXIOPlugIn io = file.Plugin();
        char id[SCTRL_QTN_ID_SIZE] = {0};
        int64_t size = 0;
        rc = quarantine_file(&io, result.r, id, &size, SCTRL_QTN_MODE_QUARANTINE);
    });
    /* Each timed-out wait ticks once and waits 10 seconds more, never at once again. */
    for (int ticks = 1; ticks <= 2; ticks++) {
        /* the encoding's wait has taken its deadline: the clock moves only then */
        ASSERT_TRUE(WaitFor([&] { return clock.WaitAsked(clock.Mono() + 10 * KESP_CLOCK_NS_PER_SEC); }, 5000));
        clock.Advance(10 * KESP_CLOCK_NS_PER_SEC);
        ASSERT_TRUE(WaitFor([&] { return log.Count("force tick") >= (size_t)ticks; }, 5000));
        usleep(50000);
        EXPECT_EQ(log.Count("force tick"), (size_t)ticks);
        EXPECT_EQ(clock.TimedOut(), ticks);
    }
    EXPECT_GE(file.calls[MemFile::kSeek], 3) << "the copy's seek and one per tick";
    int fd = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    std::thread drain([&] {
        while (read(fd, buffer, sizeof(buffer)) > 0) {
        }
    });
    worker.join();
    brenic_standin_set_trace(nullptr);
    close(fd);
    drain.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_TRUE(file.deleted);
}

TEST_F(QuarantineStore, SizeLimitAndTheOneFullNotice)
{
    std::vector<kesp_qtn_full_t> notices;
    std::mutex m;
    StandinModule mgmt(KESP_EVENT_MGMT);
    mgmt.on_event = [&](kesp_event *event) {
        if (event->event_type == KESP_EVENT_MGMT_QTN_FULL && event->payload != nullptr) {
            std::lock_guard<std::mutex> hold(m);
            notices.push_back(*static_cast<kesp_qtn_full_t *>(event->payload));
        }
    };
    kesp_global_config limits = Limits(100, 10);
    quarantine_set_config(&limits);

    /* One byte over the file limit: refused, no notice; exactly the limit passes. */
    MemFile big;
    big.data = std::string(101, 'b');
    Result big_result(kGuest, "/g/big");
    Outcome out = Quarantine(big, big_result.r);
    EXPECT_EQ(out.rc, -77);
    EXPECT_EQ(out.id, "");
    EXPECT_FALSE(big.deleted);
    MemFile fits;
    fits.data = std::string(100, 'b');
    Result fits_result(kGuest, "/g/fits");
    EXPECT_EQ(Quarantine(fits, fits_result.r).rc, 0);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_TRUE(notices.empty());

    /* 10236 kB in use (the 100-byte file above counts 4 kB, a backup of an older store
     * without a record its own size: a sparse file of 10232 kB) and a limit of 10 MiB:
     * an 8 kB file does not fit (10244 >= 10240). */
    const std::string filler = tree.Folder(kHost) + "/filler.qtn";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 10232 * 1024), 0);
    close(fd);
    quarantine_check_usage();
    ASSERT_EQ(Total(), 10236);
    limits = Limits(100000, 10);
    quarantine_set_config(&limits);
    MemFile over;
    over.data = std::string(4097, 'o');
    Result over_result(kGuest, "/g/over");
    out = Quarantine(over, over_result.r);
    EXPECT_EQ(out.rc, -77);
    EXPECT_FALSE(over.deleted);
    ASSERT_TRUE(WaitForIdle());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_STREQ(notices[0].vm_id, kGuest);
    EXPECT_EQ(notices[0].limit_kind, 0u);
    EXPECT_EQ(notices[0].used_kb, 10236u);
    EXPECT_EQ(notices[0].limit_mb, 10u);
    EXPECT_EQ(notices[0].file_size, 4097);
    EXPECT_EQ(Status(), 1);

    /* A second refusal before two VM queries: no notice. */
    EXPECT_EQ(Quarantine(over, over_result.r).rc, -77);
    quarantine_reset_status();
    EXPECT_EQ(Status(), 2);
    EXPECT_EQ(Quarantine(over, over_result.r).rc, -77);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(notices.size(), 1u);
    quarantine_reset_status();
    EXPECT_EQ(Status(), 0);
    quarantine_reset_status();
    EXPECT_EQ(Status(), 0);
    EXPECT_EQ(Quarantine(over, over_result.r).rc, -77);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(notices.size(), 2u);
    /* A file of 4 kB still fits (10236 + 4 = 10240 is not below 10240: refused too). */
    MemFile small;
    small.data = std::string(1, 's');
    Result small_result(kGuest, "/g/small");
    EXPECT_EQ(Quarantine(small, small_result.r).rc, -77);
    EXPECT_TRUE(Leftovers(tree.Folder(kGuest)).empty());
}

class QuarantineConcurrency : public QuarantineStore {};

/* Runs only in the ctest entry labelled concurrency (kesp_scanctrl_concurrency). */
TEST_F(QuarantineConcurrency, RefusalsSendOneNotice)
{
    if (getenv("SCANCTRL_CONCURRENCY") == nullptr)
        GTEST_SKIP() << "runs as kesp_scanctrl_concurrency";
    std::atomic<int> notices{0};
    StandinModule mgmt(KESP_EVENT_MGMT);
    mgmt.on_event = [&](kesp_event *event) {
        if (event->event_type == KESP_EVENT_MGMT_QTN_FULL)
            notices++;
    };
    kesp_global_config limits = Limits(100000, 0); /* nothing fits */
    quarantine_set_config(&limits);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            MemFile file;
            file.data = "x";
            Result result(kGuest, "/g/c");
            EXPECT_EQ(Quarantine(file, result.r).rc, -77);
        });
    for (auto &t : threads)
        t.join();
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(notices.load(), 1);
}

/* Each thread that passes the room check waits at its next step until every other has
 * passed it or been refused: all checks come before any backup is stored. */
struct RoomRace {
    std::mutex mutex;
    std::condition_variable changed;
    int threads = 0;
    int passed = 0;
    int refused = 0;
    bool timed_out = false;
};
RoomRace *g_race = nullptr;

void WaitForEveryCheck(const char *step)
{
    if (strcmp(step, "temp-create") != 0 || g_race == nullptr)
        return;
    std::unique_lock<std::mutex> lock(g_race->mutex);
    g_race->passed++;
    g_race->changed.notify_all();
    /* A generous bound: every other thread has only its check to make. */
    if (!g_race->changed.wait_for(lock, std::chrono::seconds(240), [] {
            return g_race->passed + g_race->refused == g_race->threads;
        }))
        g_race->timed_out = true;
}

/* Regression: the room check and the usage were apart, with nothing reserved between:
 * quarantines at once all passed the check of a store with room for a few, and the
 * store took them all. Now exactly the files that fit are stored, the usage stays
 * within the room, and every other file is refused (-77) and left in place. */
TEST_F(QuarantineConcurrency, QuarantinesAtOnceStayWithinTheRoom)
{
    if (getenv("SCANCTRL_CONCURRENCY") == nullptr)
        GTEST_SKIP() << "runs as kesp_scanctrl_concurrency";
    constexpr int kThreads = 24;
    constexpr int kFileKb = 100;
    /* 1024 kB of room: 10 files of 100 kB fit (1000 + 100 is not below 1024). */
    constexpr int kFit = 10;
    kesp_global_config limits = Limits(1 << 20, 1);
    quarantine_set_config(&limits);
    RoomRace race;
    race.threads = kThreads;
    g_race = &race;
    sctrl_qtn_step_hook = WaitForEveryCheck;
    std::vector<int> results(kThreads, 1);
    std::vector<int> deleted(kThreads, 0); /* one int a thread (no packed bits) */
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            MemFile file;
            file.data = std::string(kFileKb * 1024, (char)('a' + i % 26));
            Result result(kGuest, "/g/room" + std::to_string(i));
            results[i] = Quarantine(file, result.r).rc;
            deleted[i] = file.deleted ? 1 : 0;
            if (results[i] == -77) {
                std::lock_guard<std::mutex> lock(race.mutex);
                race.refused++;
                race.changed.notify_all();
            }
        });
    for (auto &t : threads)
        t.join();
    sctrl_qtn_step_hook = nullptr;
    g_race = nullptr;
    EXPECT_FALSE(race.timed_out) << "a thread never made its check";
    int stored = 0;
    for (int i = 0; i < kThreads; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[i] == 0 || results[i] == -77) << results[i];
        EXPECT_EQ(deleted[i] != 0, results[i] == 0) << "only a stored file leaves its place";
        stored += results[i] == 0 ? 1 : 0;
    }
    EXPECT_EQ(stored, kFit);
    EXPECT_EQ(WithSuffix(tree.Folder(kGuest), ".qtn").size(), (size_t)kFit);
    EXPECT_EQ(Total(), kFit * kFileKb);
    EXPECT_LT(Total(), 1024) << "the store took more than its room";
    EXPECT_TRUE(Leftovers(tree.Folder(kGuest)).empty());
    ASSERT_TRUE(WaitForIdle());
}

/* A quarantine that fails after its room check gives back what it reserved: a file that
 * takes nearly the whole room is stored after each failure. */
TEST_F(QuarantineStore, FailedQuarantinesGiveTheirRoomBack)
{
    kesp_global_config limits = Limits(1 << 20, 1);
    quarantine_set_config(&limits);
    const std::string content(1000 * 1024, 'r'); /* 1000 kB of a room of 1024 */
    struct Case {
        const char *name;
        MemFile::Slot slot; /* kSlots: the engine's encoding fails */
        int rc;
    } cases[] = {
        {"the copy's read fails", MemFile::kRead, -5},
        {"the encoding fails", MemFile::kSlots, -5},
        {"the removal finds another file", MemFile::kReplace, KX_IOPLUGIN_ERR_MOVED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemFile file;
        file.data = content;
        if (c.slot == MemFile::kSlots)
            ASSERT_EQ(brenic_standin_set_failure("KXEncBackupFile", c.rc, 1), 0);
        else
            file.fail[c.slot] = c.rc;
        Result result(kGuest, "/g/fails");
        EXPECT_NE(Quarantine(file, result.r).rc, 0);
        brenic_standin_clear_failures();
        EXPECT_FALSE(file.deleted);
        EXPECT_EQ(Total(), 0);
    }
    MemFile file;
    file.data = content;
    Result result(kGuest, "/g/fits");
    EXPECT_EQ(Quarantine(file, result.r).rc, 0);
    EXPECT_EQ(Total(), 1000);
    ASSERT_TRUE(WaitForIdle());
}

TEST_F(QuarantineStore, UsageRecountsFolderAndFlagFiles)
{
    const std::string host = tree.Folder(kHost);
    ASSERT_TRUE(WriteFile(host + "/a.qtn", std::string(5000, 'a')));
    ASSERT_TRUE(WriteFile(host + "/b.qtn", ""));
    Tree::Mkdir(host + "/not-a-file");
    ASSERT_EQ(symlink("a.qtn", (host + "/link").c_str()), 0);
    ASSERT_TRUE(WriteFile(tree.Root() + "/guests/qtn_flag", ""));
    quarantine_check_usage();
    EXPECT_EQ(VmUsage(kHost), 8);
    EXPECT_EQ(VmUsage(kGuest), 0);
    EXPECT_EQ(VmUsage("qtn_flag"), 0) << "every name is taken for a VM";
    EXPECT_EQ(Total(), 8);

    /* A restore subtracting more than was counted stops at 0. */
    {
        const std::string path = tree.Data("counted");
        ASSERT_TRUE(WriteFile(path, std::string(9000, 'k')));
        MemFile file;
        file.data = std::string(9000, 'k');
        OwnedByUs(file);
        Result result(kHost, path);
        Outcome out = Quarantine(file, result.r);
        ASSERT_EQ(out.rc, 0);
        quarantine_reset_state(); /* the count forgets the backup */
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(restore_file(out.id.c_str()), 0);
        EXPECT_EQ(VmUsage(kHost), 0);
        EXPECT_EQ(Total(), 0);
    }
    ASSERT_TRUE(WriteFile(host + "/big.qtn", "x"));

    /* A flag file more than 60 seconds newer than the last count makes a recount. */
    quarantine_reset_state();
    quarantine_update_usage(kHost);
    EXPECT_EQ(VmUsage(kHost), 12);
    ASSERT_TRUE(WriteFile(host + "/c.qtn", std::string(4096, 'c')));
    MemFile file;
    file.data = "z";
    Result result(kHost, tree.Data("nothere"));
    FakeClock clock(true, (uint64_t)(time(nullptr) - 3600) * 1000000000ull);
    quarantine_update_usage(kHost); /* last count an hour ago */
    EXPECT_EQ(VmUsage(kHost), 16);
    ASSERT_TRUE(WriteFile(host + "/d.qtn", std::string(4096, 'd')));
    ASSERT_TRUE(WriteFile(host + "/qtn_flag", ""));
    ASSERT_EQ(Quarantine(file, result.r).rc, 0);
    /* 16 + d.qtn 4 + the flag 0 + the new backup's 4 kB of content. */
    EXPECT_EQ(VmUsage(kHost), 24);
}

TEST_F(QuarantineStore, DeduplicatedBackups)
{
    MemFile file;
    file.data = "suspicious";
    Result result(kGuest, "/g/suspicious");
    pardexcache_standin_set_time(1000000);

    Outcome miss = Quarantine(file, result.r, SCTRL_QTN_MODE_BACKUP);
    ASSERT_EQ(miss.rc, 0);
    EXPECT_EQ(miss.id.size(), 40u);
    EXPECT_GT(miss.size, 0);
    EXPECT_FALSE(file.deleted) << "a backup leaves the file";
    const std::string folder = tree.Folder(kGuest);
    EXPECT_EQ(WithSuffix(folder, ".qtn"), std::set<std::string>{miss.id + ".qtn"});
    EXPECT_TRUE(Leftovers(folder).empty());
    int64_t usage = VmUsage(kGuest);

    Outcome hit = Quarantine(file, result.r, SCTRL_QTN_MODE_BACKUP);
    EXPECT_EQ(hit.rc, 0);
    EXPECT_EQ(hit.size, 0);
    EXPECT_EQ(hit.id, "");
    EXPECT_EQ(VmUsage(kGuest), usage);

    pardexcache_standin_set_time(1000000 + (time_t)dedup_cache_ttl);
    Outcome expired = Quarantine(file, result.r, SCTRL_QTN_MODE_BACKUP);
    EXPECT_EQ(expired.rc, 0);
    EXPECT_EQ(expired.id, miss.id);
    EXPECT_EQ(expired.size, miss.size);
    EXPECT_EQ(WithSuffix(folder, ".qtn").size(), 1u);

    /* A library error gives up quietly. */
    pardexcache_standin_set_failure(0xE0000003u, 1);
    Result other(kGuest, "/g/other");
    Outcome error = Quarantine(file, other.r, SCTRL_QTN_MODE_BACKUP);
    EXPECT_EQ(error.rc, 0);
    EXPECT_EQ(error.size, 0);
    EXPECT_EQ(WithSuffix(folder, ".qtn").size(), 1u);
    pardexcache_standin_clear_failures();

    /* Without a virus name nothing is asked. */
    Result nameless(kGuest, "/g/nameless", nullptr);
    unsigned long calls = pardexcache_standin_calls();
    EXPECT_EQ(Quarantine(file, nameless.r, SCTRL_QTN_MODE_BACKUP).rc, -1);
    EXPECT_EQ(pardexcache_standin_calls(), calls);
    EXPECT_TRUE(Leftovers(folder).empty());
}

TEST_F(QuarantineStore, RefusedVmIdsMakeNoFile)
{
    for (const char *vm : {"../vm-1", "..", "a/b", ""}) {
        MemFile file;
        file.data = "x";
        Result result(vm, "/x");
        EXPECT_EQ(Quarantine(file, result.r).rc, -95) << vm;
        EXPECT_FALSE(file.deleted);
    }
    EXPECT_TRUE(Names(tree.Folder(kGuest)).empty());
    EXPECT_TRUE(Names(tree.Folder(kHost)).empty());
}

TEST_F(QuarantineStore, MissingGuestFolder)
{
    MemFile file;
    file.data = "x";
    Result result("vm-unknown", "/x");
    EXPECT_EQ(Quarantine(file, result.r).rc, -95);
    EXPECT_FALSE(file.deleted);
    EXPECT_EQ(Quarantine(file, result.r, SCTRL_QTN_MODE_BACKUP).rc, 0) << "a library error";
}

/* Every failure: its code, the file untouched, nothing but finished backups left. */
struct FailureCase {
    const char *name;
    const char *vm;
    bool on_disk; /* host file readable by name */
    MemFile::Slot slot;
    int slot_rc;
    const char *engine_call;
    int engine_rc;
    int expected;
};

class QuarantineFailure : public QuarantineStore,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QuarantineFailure, LeavesNoTemporaryFileAndTheOriginal)
{
    const FailureCase &c = GetParam();
    const std::string path = tree.Data("victim");
    if (c.on_disk) {
        ASSERT_TRUE(WriteFile(path, std::string(40000, 'v')));
    }
    MemFile file;
    file.data = std::string(40000, 'v');
    if (c.slot != MemFile::kSlots)
        file.fail[c.slot] = c.slot_rc;
    if (c.engine_call != nullptr)
        brenic_standin_set_failure(c.engine_call, c.engine_rc, 1);
    Result result(c.vm, path);
    Outcome out = Quarantine(file, result.r);
    EXPECT_EQ(out.rc, c.expected);
    EXPECT_EQ(out.size, 0);
    EXPECT_FALSE(file.deleted);
    const std::string folder = tree.Folder(c.vm);
    EXPECT_EQ(Names(folder), std::set<std::string>());
    EXPECT_LE(VmUsage(c.vm), 0);
    if (c.on_disk) {
        EXPECT_EQ(ReadFile(path), file.data);
    }
}

const FailureCase kFailures[] = {
    {"GetSize", kGuest, false, MemFile::kGetSize, -5, nullptr, 0, -5},
    {"GuestSeek", kGuest, false, MemFile::kSeek, -6, nullptr, 0, -6},
    {"GuestRead", kGuest, false, MemFile::kRead, -7, nullptr, 0, -96},
    {"HostCopyRead", kHost, false, MemFile::kRead, -7, nullptr, 0, -96},
    {"HostGetAttr", kHost, false, MemFile::kGetAttrEx, -8, nullptr, 0, -8},
    {"GuestEncodeMinus1", kGuest, false, MemFile::kSlots, 0, "KXEncBackupFile", -1, -72},
    {"GuestEncodeOther", kGuest, false, MemFile::kSlots, 0, "KXEncBackupFile", -20, -20},
    {"HostEncode", kHost, true, MemFile::kSlots, 0, "KXEncBackupFile", -3, -72},
    {"HostCopyEncode", kHost, false, MemFile::kSlots, 0, "KXEncBackupFile", -2, -72},
};

INSTANTIATE_TEST_SUITE_P(Steps, QuarantineFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(QuarantineStore, ReplaceAndSetSizeFailureKeepsTheBackup)
{
    MemFile file;
    file.data = "keep";
    file.fail[MemFile::kReplace] = -4;
    Result result(kGuest, "/g/keep");
    Outcome out = Quarantine(file, result.r);
    EXPECT_EQ(out.rc, 0) << "setsize(0) empties it";
    EXPECT_EQ(file.data, "");
    file.data = "keep";
    file.fail[MemFile::kSetSize] = -9;
    Result again(kGuest, "/g/keep2");
    out = Quarantine(file, again.r);
    EXPECT_EQ(out.rc, -9);
    EXPECT_GT(out.size, 0);
    EXPECT_EQ(file.data, "keep");
    EXPECT_EQ(WithSuffix(tree.Folder(kGuest), ".qtn").size(), 2u);
    EXPECT_EQ(VmUsage(kGuest), 8);
}

TEST_F(QuarantineStore, HashFailureEndsBeforeAnyFile)
{
    /* No metadata inventory is loaded: the hash query fails. */
    MemFile file;
    file.data = "x";
    Result result(kGuest, "/g/nohash", "Virus_One", false);
    Outcome out = Quarantine(file, result.r);
    EXPECT_NE(out.rc, 0);
    EXPECT_FALSE(file.deleted);
    EXPECT_TRUE(Names(tree.Folder(kGuest)).empty());
}

TEST_F(QuarantineStore, FullDiskLeavesNoTemporaryFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string folder = tree.Folder(kGuest);
    if (system(("mount -t tmpfs -o size=64k tmpfs " + folder + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "tmpfs mount not allowed here";
    MemFile file;
    file.data = std::string(200000, 'f');
    Result result(kGuest, "/g/full");
    Outcome out = Quarantine(file, result.r);
    EXPECT_NE(out.rc, 0);
    EXPECT_FALSE(file.deleted);
    EXPECT_TRUE(Names(folder).empty());
    EXPECT_EQ(system(("umount " + folder).c_str()), 0);
}

TEST_F(QuarantineStore, RestoreRefusesWhatNamesNoBackup)
{
    const std::string host = tree.Folder(kHost);
    ASSERT_TRUE(WriteFile(tree.Root() + "/guests/outside.qtn", "x"));
    ASSERT_TRUE(WriteFile(host + "/abc.qtn", "not a backup"));
    quarantine_check_usage();
    int64_t total = Total();
    for (const std::string &id :
         {std::string("missing"), std::string(""), std::string(".."), std::string("../outside"),
          std::string("../../guests/outside"), std::string("ab\nc"), std::string(300, 'a')})
        EXPECT_EQ(restore_file(id.c_str()), 404) << id;
    EXPECT_EQ(restore_file(nullptr), 404);
    EXPECT_EQ(Total(), total);
    /* A backup without its record: refused, the backup kept. */
    EXPECT_EQ(restore_file("abc"), KESP_QTN_RESTORE_NO_RECORD);
    EXPECT_TRUE(FileExists(host + "/abc.qtn"));
}

TEST_F(QuarantineStore, RestoreWithAnEmptyRecordIsRefused)
{
    const std::string path = tree.Data("plain");
    ASSERT_TRUE(WriteFile(path, "plain"));
    MemFile file;
    file.data = "plain";
    OwnedByUs(file);
    Result result(kHost, path);
    Outcome out = Quarantine(file, result.r);
    ASSERT_EQ(out.rc, 0);
    ASSERT_TRUE(WriteFile(tree.Folder(kHost) + "/" + out.id + ".inf", ""));
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(restore_file(out.id.c_str()), KESP_QTN_RESTORE_NO_RECORD);
    EXPECT_FALSE(FileExists(path));
    EXPECT_TRUE(FileExists(tree.Folder(kHost) + "/" + out.id + ".qtn"));
}

}  // namespace
