/* Documents bound to files: open types, locks across processes, backup, flush,
 * rollback and close, including failing disks and planted links. */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>

#include "kvcfg_test_util.h"

namespace {

const char kOriginal[] = "<cfg>\n\t<a x=\"1\"/>\n</cfg>\n";
const char kChanged[] = "<cfg>\n\t<b/>\n</cfg>\n";

/* Permission bits do not bind root: tests of read-only folders drop to this
 * user and group in a child when started as root. */
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;
/* Exit statuses of such a child that could not be bound by permission bits,
 * or could not reach the test folder. */
constexpr int kChildNotBound = 77;
constexpr int kChildNoFolder = 78;

class KvcfgDoc : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string conf = dir / "conf.xml";
    std::string bak = dir / "conf.xml.bak";
};

/* Runs fn in a child process; the child's exit status (0 = pass). */
template <typename Fn>
int in_child(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* True when the pipe becomes readable within ms. */
bool readable_within(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

}  // namespace

TEST_F(KvcfgDoc, NewDocumentForMissingOrEmptyFileWithType2)
{
    for (bool create_empty : {false, true}) {
        if (create_empty)
            WriteFile(conf, "");
        kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_NOBACKUP);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->dirty, 1);
        EXPECT_EQ(cfg->locked, 1);
        EXPECT_EQ(cfg->prefix, nullptr);
        EXPECT_EQ(printed(cfg), "<cfg/>\n");
        EXPECT_EQ(ReadFile(conf), "");
        EXPECT_EQ(kvcfg_flush(cfg), 0);
        EXPECT_EQ(ReadFile(conf), "<cfg/>\n");
        EXPECT_EQ(cfg->dirty, 1);   /* a flush leaves the handle dirty */
        EXPECT_EQ(cfg->flushed, 1);
        EXPECT_EQ(kvcfg_close(cfg), 0);
        EXPECT_FALSE(FileExists(bak));
        unlink(conf.c_str());
    }
    /* In-memory document: no file, no lock; flush and rollback refuse it. */
    kvcfg_t *mem = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->fp, nullptr);
    EXPECT_EQ(mem->locked, 0);
    EXPECT_EQ(printed(mem), "<cfg/>\n");
    EXPECT_EQ(kvcfg_flush(mem), -1);
    EXPECT_EQ(kvcfg_rollback(mem), -1);
    EXPECT_EQ(kvcfg_close(mem), 0);
    EXPECT_EQ(kvcfg_open(nullptr, KVCFG_OPEN_READONLY), nullptr);
    EXPECT_EQ(kvcfg_open(nullptr, KVCFG_OPEN_BACKUP), nullptr);
}

TEST_F(KvcfgDoc, UnusableFilesFailToOpenForEveryType)
{
    struct Case {
        const char *content;
        bool ok[3];  /* result for types 0, 1, 2 */
    } cases[] = {
        {"", {false, false, true}},
        {"not xml", {false, false, false}},
        {"<cfg><!-- unterminated </cfg>", {false, false, false}},
        {"<cfg><!-- dash ---></cfg>", {false, false, false}},
        {"<cfg>", {false, false, false}},
        {kOriginal, {true, true, true}},
    };
    for (const auto &c : cases) {
        for (int type = 0; type < 3; type++) {
            WriteFile(conf, c.content);
            kvcfg_t *cfg = kvcfg_open(conf.c_str(), type);
            EXPECT_EQ(cfg != nullptr, c.ok[type]) << "type " << type << ": " << c.content;
            kvcfg_close(cfg);
            /* A failed open leaves the file as it was. */
            EXPECT_EQ(ReadFile(conf), c.content);
            unlink(bak.c_str());
        }
    }
    /* A missing file: read-only fails; type 1 creates it, then fails to parse it. */
    std::string missing = dir / "missing.xml";
    EXPECT_EQ(kvcfg_open(missing.c_str(), KVCFG_OPEN_READONLY), nullptr);
    EXPECT_EQ(kvcfg_open(missing.c_str(), KVCFG_OPEN_BACKUP), nullptr);
    EXPECT_TRUE(FileExists(missing));
    /* A missing folder fails for every type. */
    std::string nodir = dir / "nodir/conf.xml";
    for (int type = 0; type < 3; type++)
        EXPECT_EQ(kvcfg_open(nodir.c_str(), type), nullptr);
}

TEST_F(KvcfgDoc, RootPrefixFollowsTheFirstChild)
{
    WriteFile(conf, "<settings><a/></settings>");
    kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_READONLY);
    ASSERT_NE(cfg, nullptr);
    EXPECT_STREQ(cfg->prefix, "/settings/");
    EXPECT_EQ(cfg->prefix_len, 10);
    EXPECT_EQ(cfg->fp, nullptr);
    EXPECT_EQ(cfg->locked, 0);
    EXPECT_EQ(kvcfg_flush(cfg), -1);
    /* A comment before the root element: no prefix. */
    EXPECT_EQ(kvcfg_load(cfg, "<!-- lead --><settings/>"), 0);
    EXPECT_EQ(cfg->prefix, nullptr);
    EXPECT_EQ(kvcfg_load(cfg, "<other/>"), 0);
    EXPECT_STREQ(cfg->prefix, "/other/");
    EXPECT_EQ(kvcfg_set_xroot(cfg, std::string(400, 'n').c_str()), 0);
    EXPECT_EQ(cfg->prefix_len, 255);
    EXPECT_EQ(kvcfg_set_xroot(cfg, nullptr), -1);
    EXPECT_EQ(kvcfg_set_xroot(nullptr, "x"), -1);
    kvcfg_close(cfg);
}

TEST_F(KvcfgDoc, LoadReplacesOnlyOnSuccess)
{
    WriteFile(conf, kOriginal);
    kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_READONLY);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->dirty, 0);
    EXPECT_EQ(kvcfg_load(cfg, "<cfg><broken></cfg>"), -6);
    EXPECT_EQ(kvcfg_load(cfg, ""), -6);
    EXPECT_EQ(kvcfg_load(cfg, nullptr), -1);
    EXPECT_EQ(kvcfg_load(nullptr, "<cfg/>"), -1);
    EXPECT_EQ(cfg->dirty, 0);
    EXPECT_EQ(printed(cfg), kOriginal);
    EXPECT_EQ(kvcfg_load(cfg, kChanged), 0);
    EXPECT_EQ(cfg->dirty, 1);
    EXPECT_EQ(printed(cfg), kChanged);
    EXPECT_EQ(ReadFile(conf), kOriginal);
    kvcfg_close(cfg);
}

TEST_F(KvcfgDoc, BackupRemovedAfterFlushedChange)
{
    WriteFile(conf, "<cfg><a x='1'/></cfg>");
    chmod(conf.c_str(), 0640);
    kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_BACKUP);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(ReadFile(bak), kOriginal);
    struct stat st;
    ASSERT_EQ(stat(bak.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(kvcfg_load(cfg, kChanged), 0);
    EXPECT_EQ(kvcfg_flush(cfg), 0);
    EXPECT_EQ(ReadFile(conf), kChanged);
    /* A second flush rewrites the file again. */
    ASSERT_EQ(kvcfg_load(cfg, kOriginal), 0);
    EXPECT_EQ(kvcfg_flush(cfg), 0);
    EXPECT_EQ(ReadFile(conf), kOriginal);
    ASSERT_EQ(kvcfg_load(cfg, kChanged), 0);
    EXPECT_EQ(kvcfg_flush(cfg), 0);
    EXPECT_EQ(kvcfg_close(cfg), 0);
    EXPECT_EQ(ReadFile(conf), kChanged);
    EXPECT_FALSE(FileExists(bak));
}

TEST_F(KvcfgDoc, BackupKeptWhenUnchangedOrUnflushed)
{
    WriteFile(conf, kOriginal);
    kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_BACKUP);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(kvcfg_flush(cfg), 0); /* not dirty: nothing written, not flushed */
    EXPECT_EQ(cfg->flushed, 0);
    kvcfg_close(cfg);
    EXPECT_TRUE(FileExists(bak));

    cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_BACKUP);
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(kvcfg_load(cfg, kChanged), 0);
    kvcfg_close(cfg); /* changed but never flushed */
    EXPECT_TRUE(FileExists(bak));
    EXPECT_EQ(ReadFile(conf), kOriginal);
}

TEST_F(KvcfgDoc, RollbackRestoresTheBackup)
{
    WriteFile(conf, kOriginal);
    kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_BACKUP);
    ASSERT_NE(cfg, nullptr);
    /* Nothing changed: 0, and neither file is touched. */
    WriteFile(bak, "<cfg><marker/></cfg>");
    EXPECT_EQ(kvcfg_rollback(cfg), 0);
    EXPECT_EQ(ReadFile(conf), kOriginal);
    WriteFile(bak, kOriginal);

    ASSERT_EQ(kvcfg_load(cfg, kChanged), 0);
    ASSERT_EQ(kvcfg_flush(cfg), 0);
    EXPECT_EQ(ReadFile(conf), kChanged);
    EXPECT_EQ(kvcfg_rollback(cfg), 0);
    EXPECT_EQ(cfg->dirty, 0);
    EXPECT_EQ(cfg->flushed, 0);
    EXPECT_EQ(printed(cfg), kOriginal);
    EXPECT_EQ(ReadFile(conf), kOriginal);
    kvcfg_close(cfg);
    EXPECT_TRUE(FileExists(bak));
    EXPECT_EQ(ReadFile(conf), kOriginal);
}

TEST_F(KvcfgDoc, FailedRollbackKeepsTheCurrentDocument)
{
    WriteFile(conf, kOriginal);
    kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_BACKUP);
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(kvcfg_load(cfg, kChanged), 0);
    const char *backups[] = {"", "<cfg><unclosed></cfg>", nullptr};
    for (const char *backup : backups) {
        if (backup)
            WriteFile(bak, backup);
        else
            unlink(bak.c_str());
        EXPECT_EQ(kvcfg_rollback(cfg), -2);
        EXPECT_EQ(printed(cfg), kChanged);
        EXPECT_EQ(cfg->dirty, 1);
        EXPECT_EQ(ReadFile(conf), kOriginal);
    }
    kvcfg_close(cfg);
}

TEST_F(KvcfgDoc, SymlinkBackupSitsBesideTheTarget)
{
    /* Relative target: resolved in the link's folder, not the working folder. */
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
    std::string target = dir / "real/conf.xml";
    WriteFile(target, kOriginal);
    std::string link = dir / "link.xml";
    ASSERT_EQ(symlink("real/conf.xml", link.c_str()), 0);
    kvcfg_t *cfg = kvcfg_open(link.c_str(), KVCFG_OPEN_BACKUP);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(ReadFile(dir / "real/conf.xml.bak"), kOriginal);
    EXPECT_FALSE(FileExists(dir / "link.xml.bak"));
    ASSERT_EQ(kvcfg_load(cfg, kChanged), 0);
    ASSERT_EQ(kvcfg_rollback(cfg), 0);
    kvcfg_close(cfg);
    EXPECT_EQ(ReadFile(target), kOriginal);

    /* A target longer than the name buffer fails instead of being cut. */
    std::string longtarget;
    while (longtarget.size() < 1100)
        longtarget += "./";
    longtarget += "real/conf.xml";
    std::string longlink = dir / "long.xml";
    ASSERT_EQ(symlink(longtarget.c_str(), longlink.c_str()), 0);
    EXPECT_EQ(kvcfg_open(longlink.c_str(), KVCFG_OPEN_BACKUP), nullptr);
    kvcfg_t *ro = kvcfg_open(longlink.c_str(), KVCFG_OPEN_READONLY);
    EXPECT_NE(ro, nullptr);
    kvcfg_close(ro);
}

TEST_F(KvcfgDoc, PlantedBackupNeverRedirectsTheWrite)
{
    WriteFile(conf, kOriginal);
    std::string victim = dir / "victim";
    WriteFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), bak.c_str()), 0);
    kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_BACKUP);
    ASSERT_NE(cfg, nullptr); /* the open goes on without a backup */
    EXPECT_EQ(ReadFile(victim), "precious");
    kvcfg_close(cfg);

    /* A folder, a fifo at the backup name: not regular files, left alone. */
    unlink(bak.c_str());
    ASSERT_EQ(mkfifo(bak.c_str(), 0600), 0);
    cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_BACKUP);
    ASSERT_NE(cfg, nullptr);
    kvcfg_close(cfg);
    unlink(bak.c_str());
    ASSERT_EQ(mkdir(bak.c_str(), 0700), 0);
    cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_BACKUP);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(kvcfg_load(cfg, kChanged), 0);
    EXPECT_EQ(kvcfg_rollback(cfg), -2);
    kvcfg_close(cfg);
}

/* Regression: rollback read the backup through a link planted at its name (and
 * blocked on a fifo there), so another file's content could replace the
 * configuration. */
TEST_F(KvcfgDoc, RollbackNeverReadsAPlantedBackup)
{
    WriteFile(conf, kOriginal);
    kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_BACKUP);
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(kvcfg_load(cfg, kChanged), 0);
    std::string foreign = dir / "foreign.xml";
    WriteFile(foreign, "<cfg><foreign/></cfg>");
    unlink(bak.c_str());
    ASSERT_EQ(symlink(foreign.c_str(), bak.c_str()), 0);
    EXPECT_EQ(kvcfg_rollback(cfg), -2);
    EXPECT_EQ(printed(cfg), kChanged);
    EXPECT_EQ(ReadFile(conf), kOriginal);

    unlink(bak.c_str());
    ASSERT_EQ(mkfifo(bak.c_str(), 0600), 0);
    alarm(10); /* a rollback that blocks on the fifo ends the program */
    EXPECT_EQ(kvcfg_rollback(cfg), -2);
    alarm(0);
    EXPECT_EQ(printed(cfg), kChanged);
    kvcfg_close(cfg);
}

TEST_F(KvcfgDoc, ReadOnlyFolderWithoutBackup)
{
    WriteFile(conf, kOriginal);
    const bool root = geteuid() == 0;
    if (root) {
        /* The folder and the file belong to the user the child becomes, so it
         * may write the file but, once the folder is read-only, nothing beside it. */
        ASSERT_EQ(chown(dir.Path().c_str(), kNobodyUid, kNobodyGid), 0) << strerror(errno);
        ASSERT_EQ(chown(conf.c_str(), kNobodyUid, kNobodyGid), 0) << strerror(errno);
    }
    ASSERT_EQ(chmod(dir.Path().c_str(), 0500), 0);
    int rc = in_child([&] {
        if (root && (setgroups(0, nullptr) != 0 || setgid(kNobodyGid) != 0 ||
                     setuid(kNobodyUid) != 0))
            return kChildNotBound;
        if (access(dir.Path().c_str(), R_OK | X_OK) != 0)
            return kChildNoFolder;
        /* A user that can still create files here (a capability that overrides
         * permission bits) cannot show the case. */
        std::string probe = dir / "probe";
        int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            close(fd);
            unlink(probe.c_str());
            return kChildNotBound;
        }
        kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_BACKUP);
        if (cfg == nullptr)
            return 1;
        if (FileExists(bak))
            return 2;
        if (kvcfg_load(cfg, kChanged) != 0)
            return 3;
        if (kvcfg_flush(cfg) != 0)
            return 4;
        if (kvcfg_rollback(cfg) != -2)
            return 5;
        return kvcfg_close(cfg) == 0 ? 0 : 6;
    });
    ASSERT_EQ(chmod(dir.Path().c_str(), 0700), 0);
    if (rc == kChildNotBound)
        GTEST_SKIP() << "no user here is bound by permission bits";
    if (rc == kChildNoFolder)
        GTEST_SKIP() << "uid " << kNobodyUid << " cannot reach the temporary folder " << dir.Path();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(FileExists(bak));
    EXPECT_EQ(ReadFile(conf), kChanged);
}

TEST_F(KvcfgDoc, FullFileSystemNeverReportsATruncatedFileAsWritten)
{
    WriteFile(conf, kOriginal);
    std::string big = "<cfg>";
    for (int i = 0; i < 2000; i++)
        big += "<entry name=\"n" + std::to_string(i) + "\"/>";
    big += "</cfg>";
    WriteFile(dir / "bigconf.xml", big);
    int rc = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return 10;
        /* A backup that does not fit: the open goes on without it, and no cut-off
         * backup is left behind. */
        std::string bigconf = dir / "bigconf.xml";
        kvcfg_t *b = kvcfg_open(bigconf.c_str(), KVCFG_OPEN_BACKUP);
        if (b == nullptr || FileExists(bigconf + ".bak"))
            return 17;
        kvcfg_close(b);
        std::string bigfile = dir / "big.xml";
        {
            kvcfg_t *mem = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
            if (kvcfg_load(mem, big.c_str()) != 0)
                return 11;
            int fd = open(bigfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            /* the dump fails at the size limit and says so */
            if (kvcfg_dump(mem, fd) != -1)
                return 12;
            close(fd);
            kvcfg_close(mem);
        }
        kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_BACKUP);
        if (cfg == nullptr)
            return 13;
        if (kvcfg_load(cfg, big.c_str()) != 0)
            return 14;
        if (kvcfg_flush(cfg) != -1)
            return 15;
        if (cfg->dirty != 1 || cfg->flushed != 0)
            return 16;
        kvcfg_close(cfg);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    /* The file still holds the old document, whole. */
    EXPECT_EQ(ReadFile(conf), kOriginal);
    EXPECT_EQ(ReadFile(bak), kOriginal);
}

TEST_F(KvcfgDoc, LocksExcludeOtherProcesses)
{
    WriteFile(conf, kOriginal);
    kvcfg_t *writer = kvcfg_open(conf.c_str(), KVCFG_OPEN_BACKUP);
    ASSERT_NE(writer, nullptr);

    /* Start a reader and a second writer in child processes; each reports on its
     * pipe once its open has returned. */
    auto start = [&](int type, int *rfd) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            kvcfg_t *cfg = kvcfg_open(conf.c_str(), type);
            char c = cfg != nullptr ? 'y' : 'n';
            (void)!write(p[1], &c, 1);
            kvcfg_close(cfg);
            _exit(0);
        }
        close(p[1]);
        *rfd = p[0];
        return pid;
    };
    int reader_fd = -1, writer_fd = -1;
    pid_t reader = start(KVCFG_OPEN_READONLY, &reader_fd);
    pid_t writer2 = start(KVCFG_OPEN_NOBACKUP, &writer_fd);

    EXPECT_FALSE(readable_within(reader_fd, 300)) << "reader got past the write lock";
    EXPECT_FALSE(readable_within(writer_fd, 0)) << "writer got past the write lock";

    /* After a flush only a read lock is held: readers pass, writers still wait. */
    ASSERT_EQ(kvcfg_load(writer, kChanged), 0);
    ASSERT_EQ(kvcfg_flush(writer), 0);
    ASSERT_TRUE(readable_within(reader_fd, 10000));
    char c = 0;
    ASSERT_EQ(read(reader_fd, &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_FALSE(readable_within(writer_fd, 300)) << "writer got past the read lock";

    kvcfg_close(writer);
    ASSERT_TRUE(readable_within(writer_fd, 10000));
    ASSERT_EQ(read(writer_fd, &c, 1), 1);
    EXPECT_EQ(c, 'y');
    waitpid(reader, nullptr, 0);
    waitpid(writer2, nullptr, 0);
    close(reader_fd);
    close(writer_fd);
}

TEST_F(KvcfgDoc, DumpWritesTheTextAndItsNul)
{
    WriteFile(conf, kOriginal);
    kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_READONLY);
    ASSERT_NE(cfg, nullptr);
    std::string out = dir / "dump";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kvcfg_dump(cfg, fd), 0);
    close(fd);
    EXPECT_EQ(ReadFile(out), std::string(kOriginal, sizeof(kOriginal)));
    EXPECT_EQ(kvcfg_dump(cfg, -1), -1);
    EXPECT_EQ(kvcfg_dump(nullptr, 1), -1);
    EXPECT_EQ(kvcfg_print(nullptr), nullptr);
    EXPECT_EQ(kvcfg_close(nullptr), -1);
    EXPECT_EQ(kvcfg_flush(nullptr), -1);
    EXPECT_EQ(kvcfg_rollback(nullptr), -1);
    kvcfg_close(cfg);
}

TEST_F(KvcfgDoc, FileRoundTripKeepsCommentsAndBytes)
{
    const char text[] =
        "<?xml version=\"1.0\"?>\n<!-- head -->\n<cfg>\n\t<!-- note -->\n\t<m v=\"1\">x</m>\n</cfg>\n";
    WriteFile(conf, text);
    kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_NOBACKUP);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->prefix, nullptr); /* comment first: no prefix */
    cfg->dirty = 1;
    ASSERT_EQ(kvcfg_flush(cfg), 0);
    kvcfg_close(cfg);
    EXPECT_EQ(ReadFile(conf), text);
}
