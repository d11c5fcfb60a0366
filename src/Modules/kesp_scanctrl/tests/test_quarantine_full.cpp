/* The quarantine store and the restore on file systems that fill up: a small tmpfs over
 * a VM's store, or over the folder a restored file goes back to, filled at one write
 * point after another. Each failure says what failed (the store's or the former path's
 * file system is full) with the system's reason in the log, keeps the scanned file
 * whole or the backup with its record, leaves nothing half-written, and gives the room
 * it reserved back. The mounts need a private mount namespace: the CTest test
 * kesp_scanctrl_full_disk runs these cases under unshare (SCANCTRL_PRIVATE_MOUNTS set);
 * elsewhere they skip. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brenic/brenic.h"
#include "kesp_test_support.h"
#include "kespcommon/kesp_qtn_restore.h"
#include "kespcommon/kesp_qtn_write.h"
#include "pardexcache/pardexcache.h"
#include "qtn_test_util.h"

using namespace qtn_test;

namespace {

bool PrivateMounts() { return getenv("SCANCTRL_PRIVATE_MOUNTS") != nullptr; }

/* A tmpfs of the given size over folder for its lifetime, the daemon's alone (0700). */
class SmallFs {
public:
    SmallFs(const std::string &folder, const std::string &size, const char *mode = "0700")
        : m_folder(folder)
    {
        const std::string options = "size=" + size + ",mode=" + mode;
        m_mounted = mount("zv-full", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!m_mounted)
            ADD_FAILURE() << "tmpfs over " << folder << ": " << strerror(errno);
    }
    ~SmallFs()
    {
        if (m_mounted && umount2(m_folder.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount " << m_folder << ": " << strerror(errno);
    }
    SmallFs(const SmallFs &) = delete;
    SmallFs &operator=(const SmallFs &) = delete;
    bool Mounted() const { return m_mounted; }

private:
    std::string m_folder;
    bool m_mounted = false;
};

/* Writes path until its file system takes no byte more. */
bool Fill(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<char> block(65536, 'z');
    for (;;) {
        ssize_t n = write(fd, block.data(), block.size());
        if (n > 0)
            continue;
        const bool full = n < 0 && errno == ENOSPC;
        close(fd);
        return full;
    }
}

/* The step at which the step hook fills the file system of g_fill_path. */
const char *g_fill_step = nullptr;
std::string g_fill_path;
bool g_filled = false;

void FillAtStep(const char *step)
{
    if (g_fill_step != nullptr && !g_filled && strcmp(step, g_fill_step) == 0)
        g_filled = Fill(g_fill_path);
}

class FillHook {
public:
    FillHook(const char *step, const std::string &path)
    {
        g_fill_step = step;
        g_fill_path = path;
        g_filled = false;
        sctrl_qtn_step_hook = FillAtStep;
    }
    ~FillHook()
    {
        sctrl_qtn_step_hook = nullptr;
        g_fill_step = nullptr;
    }
    FillHook(const FillHook &) = delete;
    FillHook &operator=(const FillHook &) = delete;
    bool Filled() const { return g_filled; }
};

class QuarantineFullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PrivateMounts())
            GTEST_SKIP() << "mounts only in a private mount namespace (kesp_scanctrl_full_disk)";
        brenic_standin_clear_failures();
        pardexcache_standin_clear_failures();
    }
};

/* Every write of a quarantine into a full store, for the host (encoded in the scanning
 * thread) and a guest (encoded in a thread of its own): the store's file system is full
 * (-118), said in the log with the system's reason; the scanned file is untouched; the
 * store holds nothing; and the room reserved at the check is given back: a file that
 * takes nearly the whole room is stored right after. */
TEST_F(QuarantineFullDisk, EveryWriteIntoAFullStoreSaysSoAndKeepsTheFile)
{
    const std::string content = std::string(1000 * 1024 - 9, 'q') + "VIRUSMARK"; /* 1000 kB */
    for (const char *vm : {kHost, kGuest}) {
        for (const char *step : {"copy", "record-pending", "encode", "verify", "record-done"}) {
            SCOPED_TRACE(std::string(vm) + ", the store filled at " + step);
            Tree tree;
            kesp_global_config limits = Limits(4 << 20, 1); /* room for 1024 kB */
            quarantine_set_config(&limits);
            const std::string vm_folder = tree.Root() + "/guests/" + vm;
            SmallFs fs(vm_folder, "3m");
            ASSERT_TRUE(fs.Mounted());
            const std::string folder = tree.Folder(vm);
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            const std::string filler = vm_folder + "/filler";

            MemFile file;
            file.data = content;
            file.attr.uid = geteuid();
            file.attr.gid = getegid();
            Result result(vm, tree.Data("full.bin"));
            LogCapture log;
            Outcome out;
            {
                FillHook hook(step, filler);
                out = Quarantine(file, result.r);
                ASSERT_TRUE(hook.Filled()) << "the step was never reached";
            }
            EXPECT_EQ(out.rc, KESP_QTN_STORE_FULL);
            EXPECT_EQ(out.size, 0);
            EXPECT_EQ(out.id, "");
            EXPECT_TRUE(log.Contains("No space left on device(28)"));
            EXPECT_FALSE(file.deleted);
            EXPECT_EQ(file.data, content) << "the scanned file is kept whole";
            EXPECT_EQ(Names(folder), std::set<std::string>{}) << "left in the store";
            EXPECT_EQ(Total(), 0);

            ASSERT_EQ(unlink(filler.c_str()), 0);
            MemFile next;
            next.data = content;
            next.attr = file.attr;
            Result next_result(vm, tree.Data("next.bin"));
            out = Quarantine(next, next_result.r);
            EXPECT_EQ(out.rc, 0) << "the failed quarantine kept room reserved";
            EXPECT_EQ(Total(), 1000);
            EXPECT_EQ(VmUsage(vm), 1000);
        }
    }
    ASSERT_TRUE(WaitForIdle());
}

/* A restore whose write a full file system refuses: the former path's (the restored
 * file's own write) or the store's (the copy is decoded there first). The answer names
 * which one with the errno (KESP_QTN_RESTORE_TARGET_WRITE or _STORE_WRITE + ENOSPC),
 * the log says why; nothing is written at the former path, the backup and its record
 * stay with their usage; with room again the same restore gives the file back. */
TEST_F(QuarantineFullDisk, ARestoreIntoAFullFileSystemKeepsTheCopy)
{
    struct Case {
        const char *name;
        bool target; /* the former path's file system full, else the store's */
        int rc;
    } cases[] = {
        {"the former path's file system is full", true, KESP_QTN_RESTORE_TARGET_WRITE + ENOSPC},
        {"the store's file system is full", false, KESP_QTN_RESTORE_STORE_WRITE + ENOSPC},
    };
    const std::string content = std::string(300 * 1024, 'r') + "VIRUSMARK";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        kesp_global_config limits = Limits(4 << 20, 100);
        quarantine_set_config(&limits);
        const std::string vm_folder = tree.Root() + "/guests/" + kHost;
        SmallFs store_fs(vm_folder, "3m");
        ASSERT_TRUE(store_fs.Mounted());
        const std::string folder = tree.Folder(kHost);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string data = tree.Root() + "/data";
        SmallFs data_fs(data, "1m", "0755");
        ASSERT_TRUE(data_fs.Mounted());

        const std::string path = tree.Data("report.txt");
        ASSERT_TRUE(WriteFile(path, content, 0640));
        MemFile file;
        file.data = content;
        file.attr.mode = 0100640;
        file.attr.uid = geteuid();
        file.attr.gid = getegid();
        Result result(kHost, path);
        Outcome out = Quarantine(file, result.r);
        ASSERT_EQ(out.rc, 0);
        ASSERT_EQ(unlink(path.c_str()), 0); /* what the plug-in's removal does */
        const int64_t usage = VmUsage(kHost);
        ASSERT_GT(usage, 0);

        const std::string filler = (c.target ? data : vm_folder) + "/filler";
        LogCapture log;
        int rc;
        if (c.target) {
            ASSERT_TRUE(Fill(filler));
            rc = restore_file(out.id.c_str());
        } else {
            FillHook hook("restore-decode", filler);
            rc = restore_file(out.id.c_str());
            ASSERT_TRUE(hook.Filled());
        }
        EXPECT_EQ(rc, c.rc);
        EXPECT_TRUE(log.Contains("No space left on device(28); nothing was written at the former "
                                 "path, the copy stays in quarantine"));
        const std::set<std::string> beside =
            c.target ? std::set<std::string>{"filler"} : std::set<std::string>{};
        EXPECT_EQ(Names(data), beside) << "nothing written beside the former path";
        EXPECT_EQ(Names(folder), (std::set<std::string>{out.id + ".qtn", out.id + ".inf"}))
            << "the backup and its record stay, nothing else";
        EXPECT_EQ(VmUsage(kHost), usage);

        ASSERT_EQ(unlink(filler.c_str()), 0);
        ASSERT_EQ(restore_file(out.id.c_str()), 0);
        EXPECT_EQ(ReadFile(path), content);
        EXPECT_TRUE(Names(folder).empty());
        EXPECT_EQ(VmUsage(kHost), 0);
    }
}

}  // namespace
