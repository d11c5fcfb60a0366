/* The quarantine store against the owner of a detected file and against kills: the
 * store's files and folders out of the owner's reach, restores that write only the
 * recorded file at its recorded place (never through a link, never over a file), sizes
 * beyond what the io-plugin reports, usage kept exact, and a kill before every step that
 * changes a file leaving each file in place or in the store, restorable.
 *
 * The steps of another user run in a child process under uid 4242 (root only). */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "amscan_ioplugin.h"
#include "brenic/brenic.h"
#include "kesp_test_support.h"
#include "kespcommon/kesp_qtn_record.h"
#include "kespcommon/kesp_qtn_restore.h"
#include "pardexcache/pardexcache.h"
#include "qtn_test_util.h"
#include "scanfile/scanfile.h"

using namespace qtn_test;

namespace {

constexpr uid_t kUserUid = 4242;
constexpr gid_t kUserGid = 4243;

/* A plug-in over a real file, as the daemon's are: remove unlinks it by name only while
 * the name, reached without links, still names the opened file (libscanfile's check). */
struct DiskFile {
    std::string path;
    int fd = -1;
    explicit DiskFile(const std::string &p) : path(p) { fd = open(p.c_str(), O_RDWR | O_CLOEXEC); }
    ~DiskFile()
    {
        if (fd >= 0)
            close(fd);
    }
    static DiskFile *Self(void *priv) { return static_cast<DiskFile *>(priv); }
    static int GetSize(void *priv, int32_t *size)
    {
        struct stat st;
        if (fstat(Self(priv)->fd, &st) != 0)
            return -1;
        *size = (int32_t)st.st_size; /* cut to 32 bits, as the daemon's plug-ins do */
        return 0;
    }
    static int Seek(void *priv, int64_t offset, int32_t *pos, int whence)
    {
        off_t at = lseek(Self(priv)->fd, offset, whence);
        if (at < 0)
            return -1;
        if (pos != nullptr)
            *pos = (int32_t)at;
        return 0;
    }
    static int Read(void *priv, char *buffer, uint32_t length, uint32_t *count)
    {
        ssize_t n = read(Self(priv)->fd, buffer, length);
        if (n < 0)
            return -1;
        *count = (uint32_t)n;
        return 0;
    }
    static int SetSize(void *priv, int32_t size) { return ftruncate(Self(priv)->fd, size) == 0 ? 0 : -1; }
    static int Replace(void *priv, void *resource)
    {
        if (resource != nullptr)
            return -1;
        return scanfile_unlink_path_checked(Self(priv)->path.c_str(), Self(priv)->fd);
    }
    static int GetAttrEx(void *priv, unsigned long kinds, void *buffer, int32_t *size)
    {
        struct stat st;
        if (kinds != KESP_FILE_ATTR_STAT || *size < (int32_t)sizeof(kesp_file_attr_stat) ||
            fstat(Self(priv)->fd, &st) != 0)
            return -1;
        kesp_file_attr_stat a;
        memset(&a, 0, sizeof(a));
        a.type = KESP_FILE_ATTR_STAT;
        a.body_size = KESP_FILE_ATTR_STAT_BODY;
        a.dev = (uint64_t)st.st_dev;
        a.ino = (uint64_t)st.st_ino;
        a.mode = st.st_mode;
        a.uid = st.st_uid;
        a.gid = st.st_gid;
        a.size = (uint64_t)st.st_size;
        memcpy(buffer, &a, sizeof(a));
        *size = sizeof(a);
        return 0;
    }
    KXIOPlugIn Plugin()
    {
        KXIOPlugIn io;
        memset(&io, 0, sizeof(io));
        io.size = KX_IOPLUGIN_ENGINE_SIZE;
        io.priv = this;
        io.cf_GetSize = GetSize;
        io.cf_Seek = Seek;
        io.cf_Read = Read;
        io.cf_SetSize = SetSize;
        io.cf_Replace = Replace;
        io.cf_GetAttrEx = GetAttrEx;
        return io;
    }
};

struct Stored {
    int rc;
    std::string id;
};

Stored QuarantineDisk(const std::string &path, const char *vm = kHost,
                      const char *old_target = nullptr, int mode = SCTRL_QTN_MODE_QUARANTINE)
{
    DiskFile file(path);
    KXIOPlugIn io = file.Plugin();
    Result result(vm, path);
    if (old_target != nullptr)
        result.r->old_target = strdup(old_target);
    char id[SCTRL_QTN_ID_SIZE] = {0};
    int64_t size = 0;
    int rc = quarantine_file(&io, result.r, id, &size, mode);
    return {rc, id};
}

/* Runs fn in a child under another uid; its exit status (0 = the step worked). */
int AsUser(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kUserGid, kUserGid, kUserGid) != 0 ||
            setresuid(kUserUid, kUserUid, kUserUid) != 0)
            _exit(100);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class QuarantineSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        brenic_standin_clear_failures();
        pardexcache_standin_clear_failures();
        kesp_global_config limits = Limits(1 << 30, 100000);
        quarantine_set_config(&limits);
        /* The way down to the user's home folder lies open, as it does on a host. */
        chmod(tree.Root().c_str(), 0755);
        chmod(tree.Data("").c_str(), 0755);
        Tree::Mkdir(Home());
        if (geteuid() == 0) {
            EXPECT_EQ(chown(Home().c_str(), kUserUid, kUserGid), 0);
        }
    }
    std::string Home() const { return tree.Data("home"); }
    std::string Dir(const std::string &folder) const { return Home() + "/" + folder; }
    void TearDown() override
    {
        sctrl_qtn_step_hook = nullptr;
        brenic_standin_clear_failures();
    }
    std::string Qtn(const std::string &id) const { return tree.Folder(kHost) + "/" + id + ".qtn"; }
    std::string Inf(const std::string &id) const { return tree.Folder(kHost) + "/" + id + ".inf"; }
    /* A folder of the user's with one file of the user's in it. */
    std::string UserFile(const std::string &folder, const std::string &content)
    {
        std::string dir = Dir(folder);
        Tree::Mkdir(dir);
        std::string path = dir + "/file.txt";
        EXPECT_TRUE(WriteFile(path, content, 0644));
        if (geteuid() == 0) {
            EXPECT_EQ(chown(dir.c_str(), kUserUid, kUserGid), 0);
            EXPECT_EQ(chown(path.c_str(), kUserUid, kUserGid), 0);
        }
        return path;
    }

    Tree tree;
};

TEST_F(QuarantineSafety, StoreFilesAndFoldersAreTheDaemonsAlone)
{
    const std::string path = UserFile("owned", "the user's detected file");
    Stored s = QuarantineDisk(path);
    ASSERT_EQ(s.rc, 0);
    for (const std::string &f : {Qtn(s.id), Inf(s.id)}) {
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
        EXPECT_EQ(st.st_uid, geteuid()) << f;
    }
    for (const std::string &d : {tree.Folder(kHost), tree.Root() + "/guests/" + kHost}) {
        struct stat st;
        ASSERT_EQ(stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
    if (geteuid() != 0)
        return;
    /* The owner of the detected file can neither rewrite nor read its backup. */
    const std::string qtn = Qtn(s.id);
    EXPECT_NE(AsUser([&] { return open(qtn.c_str(), O_WRONLY) >= 0 ? 0 : 1; }), 0);
    EXPECT_NE(AsUser([&] { return open(qtn.c_str(), O_RDONLY) >= 0 ? 0 : 1; }), 0);
}

TEST_F(QuarantineSafety, StoreFolderOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "owner changes need root";
    ASSERT_EQ(chown(tree.Folder(kHost).c_str(), kUserUid, kUserGid), 0);
    const std::string path = UserFile("refused", "x");
    EXPECT_EQ(QuarantineDisk(path).rc, -95);
    EXPECT_EQ(ReadFile(path), "x");
}

/* Whatever is changed in the store, the restore writes nothing and keeps the backup. */
TEST_F(QuarantineSafety, RestoreRefusesATamperedBackupOrRecord)
{
    const std::string victim = tree.Data("root-owned.conf");
    ASSERT_TRUE(WriteFile(victim, "root's own settings\n", 0644));
    struct Case {
        const char *name;
        std::function<void(const std::string &id)> tamper;
        int expected;
    } cases[] = {
        {"backup rewritten with another target and content",
         [&](const std::string &id) {
             std::string evil = tree.Data("evil");
             ASSERT_TRUE(WriteFile(evil, "user's text\n"));
             ASSERT_EQ(KXEncBackupFile(evil.c_str(), Qtn(id).c_str()), 0);
         },
         KESP_QTN_RESTORE_TAMPERED},
        {"one byte of the backup flipped",
         [&](const std::string &id) {
             std::string b = ReadFile(Qtn(id));
             b[b.size() - 1] ^= 1;
             ASSERT_TRUE(WriteFile(Qtn(id), b));
         },
         KESP_QTN_RESTORE_TAMPERED},
        {"record pointed at another path",
         [&](const std::string &id) {
             std::string r = ReadFile(Inf(id));
             size_t nul = r.find('\0');
             ASSERT_NE(nul, std::string::npos);
             std::string other = victim.substr(0, nul);
             other.resize(nul, 'x');
             ASSERT_TRUE(WriteFile(Inf(id), other + r.substr(nul)));
         },
         KESP_QTN_RESTORE_TAMPERED},
        {"record replaced by a bare former path",
         [&](const std::string &id) { ASSERT_TRUE(WriteFile(Inf(id), victim + '\0')); },
         KESP_QTN_RESTORE_NO_RECORD},
        {"record removed", [&](const std::string &id) { ASSERT_EQ(unlink(Inf(id).c_str()), 0); },
         KESP_QTN_RESTORE_NO_RECORD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = UserFile(std::string("t") + std::to_string(&c - cases), "mine\n");
        Stored s = QuarantineDisk(path);
        ASSERT_EQ(s.rc, 0);
        c.tamper(s.id);
        EXPECT_EQ(restore_file(s.id.c_str()), c.expected);
        EXPECT_FALSE(FileExists(path));
        EXPECT_EQ(ReadFile(victim), "root's own settings\n");
        EXPECT_TRUE(FileExists(Qtn(s.id))) << "the backup stays";
        EXPECT_TRUE(Leftovers(tree.Folder(kHost)).empty());
    }
}

/* Rewrites the record inf as the form written before records kept the file's place
 * (none between the detection and the tail), sealed with the store's key as that form
 * was. */
void DropPlace(const Tree &tree, const std::string &inf)
{
    kesp_qtn::Record record;
    ASSERT_EQ(kesp_qtn::Parse(ReadFile(inf), &record), kesp_qtn::Form::kV2);
    ASSERT_TRUE(record.has_place);
    record.has_place = false;
    record.tail.place_length = 0;
    const std::string key = ReadFile(tree.Root() + "/am/qtn.key");
    ASSERT_EQ(key.size(), 32u);
    std::string bytes = kesp_qtn::Bytes(record);
    size_t n = 0;
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                        reinterpret_cast<const unsigned char *>(bytes.data()),
                        bytes.size() - sizeof(record.tail.record_mac), record.tail.record_mac,
                        sizeof(record.tail.record_mac), &n),
              nullptr);
    ASSERT_TRUE(WriteFile(inf, kesp_qtn::Bytes(record), 0600));
    ASSERT_EQ(kesp_qtn::Parse(ReadFile(inf), &record), kesp_qtn::Form::kV2);
    ASSERT_FALSE(record.has_place);
}

/* The user's own steps: as the user where the test runs as root. */
bool ByUser(const std::function<bool()> &step)
{
    if (geteuid() != 0)
        return step();
    return AsUser([&] { return step() ? 0 : 1; }) == 0;
}

TEST_F(QuarantineSafety, RestoreNeverWritesThroughASwappedFolder)
{
    const std::string protected_dir = tree.Data("protected");
    Tree::Mkdir(protected_dir);
    struct Case {
        const char *name;
        const char *folder;
        std::function<bool(const std::string &dir)> swap;
        int expected;
    } cases[] = {
        {"folder swapped for a link", "swap-link",
         [&](const std::string &dir) {
             return rename(dir.c_str(), (dir + ".old").c_str()) == 0 &&
                    symlink(protected_dir.c_str(), dir.c_str()) == 0;
         },
         KESP_QTN_RESTORE_LINK},
        {"folder swapped for a file", "swap-file",
         [&](const std::string &dir) {
             return rename(dir.c_str(), (dir + ".old").c_str()) == 0 &&
                    WriteFile(dir, "not a folder");
         },
         KESP_QTN_RESTORE_LINK},
        {"folder removed", "gone",
         [&](const std::string &dir) { return rename(dir.c_str(), (dir + ".old").c_str()) == 0; },
         KESP_QTN_RESTORE_NO_FOLDER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = UserFile(c.folder, "mine\n");
        Stored s = QuarantineDisk(path);
        ASSERT_EQ(s.rc, 0);
        ASSERT_TRUE(ByUser([&] { return c.swap(Dir(c.folder)); }));
        EXPECT_EQ(restore_file(s.id.c_str()), c.expected);
        EXPECT_TRUE(Names(protected_dir).empty()) << "nothing written in the link's target";
        EXPECT_TRUE(FileExists(Qtn(s.id)));
        EXPECT_TRUE(FileExists(Inf(s.id)));
    }
}

/* Restore writes only into a folder of root's or of the file's own owner: whatever became
 * of the former path since, another user is never handed the file. */
TEST_F(QuarantineSafety, RestoreOnlyIntoRootsOrTheOwnersFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to users";
    struct Case {
        const char *folder;
        uid_t owner;  /* of the folder made anew at the former path */
        mode_t mode;
        int expected;
    } cases[] = {
        {"other-user", 5555, 0700, KESP_QTN_RESTORE_FOREIGN_FOLDER},
        {"other-user-open", 5555, 0777, KESP_QTN_RESTORE_FOREIGN_FOLDER},
        {"roots", 0, 0700, 0},
        {"owners", kUserUid, 0700, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string path = UserFile(c.folder, "mine\n");
        Stored s = QuarantineDisk(path);
        ASSERT_EQ(s.rc, 0);
        const std::string dir = Dir(c.folder);
        ASSERT_EQ(rmdir(dir.c_str()), 0);
        ASSERT_EQ(mkdir(dir.c_str(), c.mode), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
        EXPECT_EQ(restore_file(s.id.c_str()), c.expected);
        if (c.expected != 0) {
            EXPECT_TRUE(Names(dir).empty()) << "nothing written in the other user's folder";
            EXPECT_TRUE(FileExists(Qtn(s.id)));
            EXPECT_TRUE(FileExists(Inf(s.id)));
        } else {
            EXPECT_EQ(ReadFile(path), "mine\n");
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kUserUid);
            EXPECT_FALSE(FileExists(Qtn(s.id)));
        }
    }
    EXPECT_STREQ(kesp_qtn_restore_text(KESP_QTN_RESTORE_FOREIGN_FOLDER),
                 "the folder of the former path belongs to another user (neither root nor the "
                 "file's owner); nothing was written and the copy stays in quarantine");
}

/* Root's file in root's folder R inside a user's folder, with another of root's folders
 * beside it: the user may rename both. Restore writes into the folder the file left,
 * whatever its name now; where the path leads to another folder, or the record does not
 * tell (made before records kept it), only when no folder on the way can be renamed by a
 * user other than root or the file's owner. Refused: nothing written, the copy kept. */
TEST_F(QuarantineSafety, RestoreGoesOnlyIntoTheFolderTheFileLeft)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to users";
    const std::string shared = tree.Data("shared");
    struct Case {
        const char *name;
        std::string parent; /* holding R and P */
        mode_t parent_mode;  /* root's parent folders only */
        bool drop_place;     /* the record as written before it kept the place */
        /* after the quarantine: 0 when the change was made */
        std::function<int(const std::string &r, const std::string &p)> change;
        int expected;
    } cases[] = {
        {"the user puts root's other folder at the path", Home(), 0, false,
         [](const std::string &r, const std::string &p) {
             return AsUser([&] {
                 return rename(r.c_str(), (r + "2").c_str()) == 0 && rename(p.c_str(), r.c_str()) == 0
                            ? 0
                            : 1;
             });
         },
         KESP_QTN_RESTORE_MOVABLE_FOLDER},
        {"the user renames the folder the file left and back", Home(), 0, false,
         [](const std::string &r, const std::string &) {
             return AsUser([&] {
                 return rename(r.c_str(), (r + "2").c_str()) == 0 &&
                                rename((r + "2").c_str(), r.c_str()) == 0
                            ? 0
                            : 1;
             });
         },
         0},
        {"a record without the place, in the user's folder", Home(), 0, true,
         [](const std::string &, const std::string &) { return 0; },
         KESP_QTN_RESTORE_MOVABLE_FOLDER},
        {"a record without the place, in root's folder", shared, 0755, true,
         [](const std::string &, const std::string &) { return 0; }, 0},
        {"folder made anew by root in a sticky folder open to all", shared, 01777, false,
         [](const std::string &r, const std::string &) {
             return rmdir(r.c_str()) == 0 && mkdir(r.c_str(), 0700) == 0 ? 0 : 1;
         },
         0},
        {"folder made anew by root in a folder open to all", shared, 0777, false,
         [](const std::string &r, const std::string &) {
             return rmdir(r.c_str()) == 0 && mkdir(r.c_str(), 0700) == 0 ? 0 : 1;
         },
         KESP_QTN_RESTORE_MOVABLE_FOLDER},
        {"folder made anew by root in a folder its group may write", shared, 0775, false,
         [](const std::string &r, const std::string &) {
             return rmdir(r.c_str()) == 0 && mkdir(r.c_str(), 0700) == 0 ? 0 : 1;
         },
         KESP_QTN_RESTORE_MOVABLE_FOLDER},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.parent != Home()) {
            mkdir(c.parent.c_str(), 0755);
            ASSERT_EQ(chmod(c.parent.c_str(), c.parent_mode), 0);
        }
        const std::string r = c.parent + "/R" + std::to_string(round);
        const std::string p = c.parent + "/P" + std::to_string(round++);
        ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
        const std::string secret = r + "/secret.conf";
        ASSERT_TRUE(WriteFile(secret, "root's secret\n", 0644));
        Stored s = QuarantineDisk(secret);
        ASSERT_EQ(s.rc, 0);
        ASSERT_FALSE(FileExists(secret));
        if (c.drop_place)
            DropPlace(tree, Inf(s.id));
        ASSERT_EQ(c.change(r, p), 0);
        LogCapture log;
        EXPECT_EQ(restore_file(s.id.c_str()), c.expected);
        if (c.expected != 0) {
            EXPECT_TRUE(Names(r).empty()) << "nothing written in the folder at the path";
            EXPECT_TRUE(log.Contains("refused: its " +
                                     std::string(c.drop_place ? "record does not tell the folder the file left"
                                                              : "folder is not the one the file left")));
            EXPECT_TRUE(FileExists(Qtn(s.id)));
            EXPECT_TRUE(FileExists(Inf(s.id)));
            continue;
        }
        EXPECT_EQ(ReadFile(secret), "root's secret\n");
        struct stat st;
        ASSERT_EQ(stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_FALSE(FileExists(Qtn(s.id)));
    }
    EXPECT_STREQ(kesp_qtn_restore_text(KESP_QTN_RESTORE_MOVABLE_FOLDER),
                 "the former path no longer leads to the folder the file left (or the record is "
                 "too old to tell), and a folder on the way can be renamed by a user other than "
                 "root or the file's owner; nothing was written and the copy stays in quarantine");
}

/* The record of a host file keeps its place: the file and the folder it left, and
 * whether the quarantine removes it. Records without one, as written before, read as
 * they did; a place of another length is a damaged record. */
TEST_F(QuarantineSafety, RecordKeepsThePlaceOfTheFile)
{
    struct Case {
        const char *name;
        int mode;
        uint32_t flags;
    } cases[] = {
        {"quarantine", SCTRL_QTN_MODE_QUARANTINE,
         kesp_qtn::kPlaceFolder | kesp_qtn::kPlaceFile | kesp_qtn::kPlaceRemoved},
        {"suspicious file's backup", SCTRL_QTN_MODE_BACKUP,
         kesp_qtn::kPlaceFolder | kesp_qtn::kPlaceFile},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = UserFile(std::string("place") + std::to_string(&c - cases), "placed\n");
        struct stat file_st;
        struct stat folder_st;
        ASSERT_EQ(stat(path.c_str(), &file_st), 0);
        ASSERT_EQ(stat(Dir(std::string("place") + std::to_string(&c - cases)).c_str(), &folder_st), 0);
        Stored s = QuarantineDisk(path, kHost, nullptr, c.mode);
        ASSERT_EQ(s.rc, 0);
        kesp_qtn::Record record;
        std::string bytes = ReadFile(Inf(s.id));
        ASSERT_EQ(kesp_qtn::Parse(bytes, &record), kesp_qtn::Form::kV2);
        ASSERT_TRUE(record.has_place);
        EXPECT_EQ(record.tail.place_length, sizeof(kesp_qtn::Place));
        EXPECT_EQ(record.place.flags &
                      ~(kesp_qtn::kPlaceFolderGeneration | kesp_qtn::kPlaceFileGeneration),
                  c.flags);
        EXPECT_EQ(record.place.file_dev, (uint64_t)file_st.st_dev);
        EXPECT_EQ(record.place.file_ino, (uint64_t)file_st.st_ino);
        EXPECT_EQ(record.place.folder_dev, (uint64_t)folder_st.st_dev);
        EXPECT_EQ(record.place.folder_ino, (uint64_t)folder_st.st_ino);
        EXPECT_EQ(record.path, path);
        EXPECT_EQ(record.detection, "Virus_One");
        /* A place of another length than its own is no record of either form. */
        std::string damaged = bytes;
        damaged[damaged.size() - sizeof(kesp_qtn::Tail) + offsetof(kesp_qtn::Tail, place_length)] = 39;
        EXPECT_EQ(kesp_qtn::Parse(damaged, &record), kesp_qtn::Form::kBad);
        /* Without its place, as written before: read and restored as ever. */
        DropPlace(tree, Inf(s.id));
        if (c.mode == SCTRL_QTN_MODE_BACKUP) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        EXPECT_EQ(restore_file(s.id.c_str()), 0);
        EXPECT_EQ(ReadFile(path), "placed\n");
    }
    /* A guest's path is the guest's: no place. */
    MemFile guest_file;
    guest_file.data = "guest\n";
    KXIOPlugIn io = guest_file.Plugin();
    Result guest(kGuest, "/g/file");
    char id[SCTRL_QTN_ID_SIZE] = {0};
    int64_t size = 0;
    ASSERT_EQ(quarantine_file(&io, guest.r, id, &size, SCTRL_QTN_MODE_QUARANTINE), 0);
    kesp_qtn::Record record;
    ASSERT_EQ(kesp_qtn::Parse(ReadFile(tree.Folder(kGuest) + "/" + id + ".inf"), &record),
              kesp_qtn::Form::kV2);
    EXPECT_FALSE(record.has_place);
}

/* The owner changes the name between the copy and the removal: a new version saved over
 * it, or its folder swapped for a link to a folder holding a file of the same name. The
 * AM scan's plug-in refuses the removal, the quarantine fails with that result, the file
 * at the name and the copied file both stay, and the store keeps no backup and no usage
 * for it. With the mended stand-in the same. A version saved over the file takes the
 * copied file's name away, which changes that file's change time (its link count): the
 * check after the copy, which the AM plug-in answers to the nanosecond, refuses it first
 * as written after the copy; the stand-in, with no state record, answers to the second. */
TEST_F(QuarantineSafety, NameChangedBeforeTheRemovalKeepsEveryFileAndNoBackup)
{
    const std::string protected_dir = tree.Data("protected");
    Tree::Mkdir(protected_dir);
    ASSERT_TRUE(WriteFile(protected_dir + "/file.txt", "root's own file", 0600));
    struct Case {
        const char *name;
        const char *folder;
        bool swap_folder;
        bool am_plugin;
        int expected;
    } cases[] = {
        {"AM plug-in, saved anew", "saved-am", false, true, KX_IOPLUGIN_ERR_CHANGED},
        {"AM plug-in, folder swapped", "swapped-am", true, true, KX_IOPLUGIN_ERR_MOVED},
        {"stand-in, saved anew", "saved-disk", false, false, KX_IOPLUGIN_ERR_MOVED},
        {"stand-in, folder swapped", "swapped-disk", true, false, KX_IOPLUGIN_ERR_MOVED},
    };
    static std::function<void()> change;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = UserFile(c.folder, "version one\n");
        const std::string dir = Dir(c.folder);
        change = [&] {
            EXPECT_TRUE(ByUser([&] {
                if (c.swap_folder)
                    return rename(dir.c_str(), (dir + ".old").c_str()) == 0 &&
                           symlink(protected_dir.c_str(), dir.c_str()) == 0;
                return WriteFile(dir + "/.file.txt.swp", "version two\n") &&
                       rename((dir + "/.file.txt.swp").c_str(), path.c_str()) == 0;
            }));
        };
        sctrl_qtn_step_hook = [](const char *step) {
            if (strcmp(step, "original-remove") == 0 && change) {
                change();
                change = nullptr;
            }
        };
        const int64_t total = Total();
        Result result(kHost, path);
        char id[SCTRL_QTN_ID_SIZE] = {0};
        int64_t size = 0;
        int rc;
        if (c.am_plugin) {
            KXIOPlugIn *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
            ASSERT_NE(io, nullptr);
            rc = quarantine_file(io, result.r, id, &size, SCTRL_QTN_MODE_QUARANTINE);
            FreeAmscanIOPlugin(io);
        } else {
            DiskFile file(path);
            KXIOPlugIn io = file.Plugin();
            rc = quarantine_file(&io, result.r, id, &size, SCTRL_QTN_MODE_QUARANTINE);
        }
        sctrl_qtn_step_hook = nullptr;
        EXPECT_FALSE(change) << "the removal was never reached";
        EXPECT_EQ(rc, c.expected);
        EXPECT_STREQ(id, "");
        EXPECT_EQ(size, 0);
        EXPECT_TRUE(WithSuffix(tree.Folder(kHost), ".qtn").empty());
        EXPECT_TRUE(WithSuffix(tree.Folder(kHost), ".inf").empty());
        EXPECT_EQ(Total(), total);
        EXPECT_EQ(ReadFile(protected_dir + "/file.txt"), "root's own file");
        if (c.swap_folder) {
            EXPECT_EQ(ReadFile(dir + ".old/file.txt"), "version one\n");
        } else {
            EXPECT_EQ(ReadFile(path), "version two\n");
        }
    }
}

TEST_F(QuarantineSafety, RestoreNeverReplacesAFileAtThePath)
{
    const std::string target = tree.Data("elsewhere.txt");
    ASSERT_TRUE(WriteFile(target, "other"));
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> take;
        std::string left; /* what the path holds afterwards (read through a link) */
    } cases[] = {
        {"a new file", [](const std::string &p) { ASSERT_TRUE(WriteFile(p, "new data")); },
         "new data"},
        {"a link", [&](const std::string &p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
         "other"},
        {"a folder", [](const std::string &p) { Tree::Mkdir(p); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = UserFile(std::string("taken") + std::to_string(&c - cases), "mine\n");
        Stored s = QuarantineDisk(path);
        ASSERT_EQ(s.rc, 0);
        c.take(path);
        EXPECT_EQ(restore_file(s.id.c_str()), KESP_QTN_RESTORE_TAKEN);
        EXPECT_EQ(ReadFile(path), c.left);
        EXPECT_EQ(ReadFile(target), "other");
        EXPECT_TRUE(FileExists(Qtn(s.id))) << "the quarantine entry stays";
        EXPECT_EQ(Names(Dir(std::string("taken") + std::to_string(&c - cases))),
                  std::set<std::string>{"file.txt"})
            << "no temporary file left beside it";
        /* Once the name is free again, the same entry restores. */
        ASSERT_EQ(c.left.empty() ? rmdir(path.c_str()) : unlink(path.c_str()), 0);
        EXPECT_EQ(restore_file(s.id.c_str()), 0);
        EXPECT_EQ(ReadFile(path), "mine\n");
    }
}

TEST_F(QuarantineSafety, RestoredFileGetsItsOwnerAndThenItsSetIdMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "owner changes need root";
    const std::string path = UserFile("setid", "#!/bin/sh\n");
    ASSERT_EQ(chmod(path.c_str(), 04755), 0);
    Stored s = QuarantineDisk(path);
    ASSERT_EQ(s.rc, 0);
    ASSERT_FALSE(FileExists(path));
    ASSERT_EQ(restore_file(s.id.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUserUid);
    EXPECT_EQ(st.st_gid, kUserGid);
    EXPECT_EQ(st.st_mode & 07777, 04755u) << "the mode is set after the owner";
}

/* The plug-in's size is 32 bits, cut or wrong: the copy goes to the file's end. */
TEST_F(QuarantineSafety, CopyGoesToTheEndOfTheFileWhateverSizeIsReported)
{
    std::string content;
    for (int i = 0; i < 70000; i++)
        content.push_back((char)(i * 7 + i / 256));
    struct Case {
        const char *name;
        const char *vm;
        bool attr; /* the plug-in gives its stat record */
        int32_t reported;
    } cases[] = {
        {"host, size cut to 16 bits", kHost, true, 70000 & 0xffff},
        {"guest, size cut to 16 bits", kGuest, true, 70000 & 0xffff},
        {"guest without a stat record", kGuest, false, 1000},
        {"guest, size reported zero", kGuest, false, 0},
    };
    static int32_t reported;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemFile file;
        file.data = content;
        if (!c.attr)
            file.fail[MemFile::kGetAttrEx] = -3;
        KXIOPlugIn io = file.Plugin();
        reported = c.reported;
        io.cf_GetSize = [](void *, int32_t *size) {
            *size = reported;
            return 0;
        };
        const std::string path = tree.Data(std::string("big") + std::to_string(&c - cases));
        Result result(c.vm, path);
        char id[SCTRL_QTN_ID_SIZE] = {0};
        int64_t size = 0;
        ASSERT_EQ(quarantine_file(&io, result.r, id, &size, SCTRL_QTN_MODE_QUARANTINE), 0);
        EXPECT_TRUE(file.deleted);
        const std::string decoded = tree.Data("decoded");
        ASSERT_EQ(KXRestoreFile((tree.Folder(c.vm) + "/" + id + ".qtn").c_str(), decoded.c_str()), 0);
        EXPECT_EQ(ReadFile(decoded), content);
        unlink(decoded.c_str());
    }
    int64_t vm_usage = 0;
    quarantine_get_state(kGuest, &vm_usage, nullptr, nullptr);
    EXPECT_EQ(vm_usage, 3 * (int64_t)quarantine_usage_kb(content.size())) << "the real size counts";
}

TEST_F(QuarantineSafety, SizeLimitTakesTheRealSize)
{
    kesp_global_config limits = Limits(50000, 100000);
    quarantine_set_config(&limits);
    static int32_t reported = 1000;
    for (bool attr : {true, false}) {
        MemFile file;
        file.data = std::string(60000, 's');
        if (!attr)
            file.fail[MemFile::kGetAttrEx] = -3;
        KXIOPlugIn io = file.Plugin();
        io.cf_GetSize = [](void *, int32_t *size) {
            *size = reported;
            return 0;
        };
        Result result(kGuest, "/g/too-big");
        char id[SCTRL_QTN_ID_SIZE] = "x";
        int64_t size = 0;
        EXPECT_EQ(quarantine_file(&io, result.r, id, &size, SCTRL_QTN_MODE_QUARANTINE), -77) << attr;
        EXPECT_STREQ(id, "");
        EXPECT_FALSE(file.deleted);
        EXPECT_TRUE(Names(tree.Folder(kGuest)).empty());
    }
}

/* The original goes only once the backup decodes to exactly its bytes. */
TEST_F(QuarantineSafety, BackupThatDoesNotDecodeKeepsTheOriginal)
{
    const std::string path = UserFile("undecodable", "precious\n");
    brenic_standin_set_failure("KXRestoreFile", -5, 1);
    Stored s = QuarantineDisk(path);
    EXPECT_NE(s.rc, 0);
    EXPECT_EQ(ReadFile(path), "precious\n");
    EXPECT_TRUE(Names(tree.Folder(kHost)).empty());
    EXPECT_EQ(Total(), 0);
}

TEST_F(QuarantineSafety, RestoreSubtractsWhatTheQuarantineAdded)
{
    /* 4096 bytes count 4 kB; their backup, with its head, 8 kB. */
    const std::string a = UserFile("usage-a", std::string(4096, 'a'));
    const std::string b = UserFile("usage-b", std::string(4096, 'b'));
    Stored sa = QuarantineDisk(a);
    Stored sb = QuarantineDisk(b);
    ASSERT_EQ(sa.rc, 0);
    ASSERT_EQ(sb.rc, 0);
    EXPECT_EQ(Total(), 8);
    ASSERT_EQ(restore_file(sa.id.c_str()), 0);
    EXPECT_EQ(Total(), 4);
    ASSERT_EQ(restore_file(sb.id.c_str()), 0);
    EXPECT_EQ(Total(), 0);
}

TEST_F(QuarantineSafety, FormerPathOfTheRequestIsRecordedAndRestored)
{
    const std::string scanned = UserFile("renamed", "moved content\n");
    const std::string former = Dir("renamed/before-rename.txt");
    Stored s = QuarantineDisk(scanned, kHost, former.c_str());
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(ReadFile(Inf(s.id)).substr(0, former.size() + 1), former + '\0');
    ASSERT_EQ(restore_file(s.id.c_str()), 0);
    EXPECT_EQ(ReadFile(former), "moved content\n");
    EXPECT_FALSE(FileExists(scanned));
}

TEST_F(QuarantineSafety, RestoredSuspiciousBackupIsStoredAgainLater)
{
    const std::string path = UserFile("suspicious", "suspicious bytes\n");
    Stored first = QuarantineDisk(path, kHost, nullptr, SCTRL_QTN_MODE_BACKUP);
    ASSERT_EQ(first.rc, 0);
    ASSERT_EQ(first.id.size(), (size_t)PARDEX_COPY_NAME_LEN);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(restore_file(first.id.c_str()), 0);
    EXPECT_EQ(ReadFile(path), "suspicious bytes\n");
    /* The same object seen again is backed up again, not skipped as stored. */
    Stored again = QuarantineDisk(path, kHost, nullptr, SCTRL_QTN_MODE_BACKUP);
    ASSERT_EQ(again.rc, 0);
    EXPECT_FALSE(again.id.empty());
    EXPECT_TRUE(FileExists(Qtn(again.id)));
}

TEST_F(QuarantineSafety, LeftoversOfAKillAreRemovedAtStart)
{
    const std::string host = tree.Folder(kHost);
    const std::string kept = UserFile("kept", "kept\n");
    Stored done = QuarantineDisk(kept);
    ASSERT_EQ(done.rc, 0);
    ASSERT_TRUE(WriteFile(host + "/AbC123", "temporary copy"));
    ASSERT_TRUE(WriteFile(host + "/AbC123.qtn.brnXy12Zq", "engine's temporary"));
    ASSERT_TRUE(WriteFile(host + "/" + done.id + ".rst", "decoded"));
    ASSERT_TRUE(WriteFile(host + "/old.qtn", "an older store's backup"));
    ASSERT_TRUE(WriteFile(host + "/old.inf", std::string("/srv/old") + '\0'));
    /* A backup whose record was still pending, of a file still in place: the process
     * killed (no destructor runs, no descriptor is closed by the program) as it was
     * about to finish the record. */
    const std::string pending = UserFile("pending", "still here\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sctrl_qtn_step_hook = [](const char *step) {
            if (strcmp(step, "record-done") == 0)
                kill(getpid(), SIGKILL);
        };
        QuarantineDisk(pending);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(WithSuffix(host, ".qtn").size(), 3u);

    LogMask mask(0xff);
    LogCapture log;
    quarantine_open_store();
    EXPECT_EQ(Names(host), (std::set<std::string>{done.id + ".qtn", done.id + ".inf", "old.qtn",
                                                  "old.inf"}));
    EXPECT_TRUE(log.Contains("temporary file"));
    EXPECT_TRUE(log.Contains("unfinished backup"));
    EXPECT_EQ(ReadFile(pending), "still here\n");
    ASSERT_EQ(restore_file(done.id.c_str()), 0);
    EXPECT_EQ(ReadFile(kept), "kept\n");
}

/* A kill after the record was finished and before the scanned file was removed (before
 * the last syncs, or before the removal): at the next start the file is still in place,
 * and its quarantine is rolled back as an unfinished one is (the backup and its record
 * go, the file stays), so that no file is both in place and listed as quarantined. Only
 * the very file, as it was: one changed since, or another file of the same content at
 * the name, keeps the backup; so does a suspicious file's backup, whose file stays by
 * design. A record made before records kept the place is judged by owner, size and
 * content. */
TEST_F(QuarantineSafety, KillBeforeTheRemovalIsRolledBackAtStart)
{
    struct Case {
        const char *name;
        const char *kill_at;
        bool drop_place;
        std::function<void(const std::string &path)> since;
        bool rolled_back;
    } cases[] = {
        {"killed before the last syncs", "backup-sync", false, [](const std::string &) {}, true},
        {"killed before the removal", "original-remove", false, [](const std::string &) {}, true},
        {"killed before the removal, record without the place", "original-remove", true,
         [](const std::string &) {}, true},
        {"killed before the removal, file written since", "original-remove", false,
         [](const std::string &path) {
             int fd = open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "W", 1, 0), 1);
             close(fd);
         },
         false},
        {"killed before the removal, another file of the same content at the name",
         "original-remove", false,
         [](const std::string &path) {
             const std::string content = ReadFile(path);
             ASSERT_EQ(unlink(path.c_str()), 0);
             ASSERT_TRUE(WriteFile(path, content, 0644));
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(path.c_str(), kUserUid, kUserGid), 0);
             }
         },
         false},
    };
    static const char *kill_at;
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host = tree.Folder(kHost);
        const std::string content = "left in place " + std::to_string(round) + "\n";
        const std::string path = UserFile("unremoved" + std::to_string(round++), content);
        kill_at = c.kill_at;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sctrl_qtn_step_hook = [](const char *step) {
                if (strcmp(step, kill_at) == 0)
                    kill(getpid(), SIGKILL);
            };
            QuarantineDisk(path);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        std::set<std::string> backups = WithSuffix(host, ".qtn");
        ASSERT_EQ(backups.size(), 1u);
        const std::string id = backups.begin()->substr(0, backups.begin()->size() - 4);
        kesp_qtn::Record record;
        ASSERT_EQ(kesp_qtn::Parse(ReadFile(Inf(id)), &record), kesp_qtn::Form::kV2);
        ASSERT_EQ(record.tail.state, kesp_qtn::kDone) << "the record was finished";
        ASSERT_TRUE(FileExists(path));
        if (c.drop_place)
            DropPlace(tree, Inf(id));
        c.since(path);
        const std::string at_start = ReadFile(path);

        quarantine_reset_state();
        LogMask mask(0xff);
        LogCapture log;
        quarantine_open_store();
        EXPECT_EQ(ReadFile(path), at_start) << "the file stays as it is";
        if (c.rolled_back) {
            EXPECT_TRUE(log.Contains("rolled back at start"));
            EXPECT_TRUE(Names(host).empty() || Names(host) == std::set<std::string>{"pardex.idx"})
                << "neither the backup nor its record stays";
            quarantine_check_usage();
            EXPECT_EQ(Total(), 0);
            continue;
        }
        EXPECT_TRUE(FileExists(Qtn(id)));
        EXPECT_TRUE(FileExists(Inf(id)));
        EXPECT_TRUE(Leftovers(host).empty()) << "the removal's marker stays";
        EXPECT_EQ(restore_file(id.c_str()), KESP_QTN_RESTORE_TAKEN);
        ASSERT_EQ(unlink(path.c_str()), 0);
        EXPECT_EQ(restore_file(id.c_str()), 0);
        EXPECT_EQ(ReadFile(path), content);
    }
    /* A suspicious file's backup leaves its file in place by design: it stays. */
    const std::string kept = UserFile("suspicious-kept", "suspicious\n");
    Stored backup = QuarantineDisk(kept, kHost, nullptr, SCTRL_QTN_MODE_BACKUP);
    ASSERT_EQ(backup.rc, 0);
    for (bool drop_place : {false, true}) {
        SCOPED_TRACE(drop_place ? "backup, record without the place" : "backup");
        if (drop_place)
            DropPlace(tree, Inf(backup.id));
        quarantine_reset_state();
        quarantine_open_store();
        EXPECT_TRUE(FileExists(Qtn(backup.id)));
        EXPECT_TRUE(FileExists(Inf(backup.id)));
        EXPECT_EQ(ReadFile(kept), "suspicious\n");
    }
}

/* A finished quarantine is never rolled back at start, whatever stands at its former
 * path: the very file linked back there from a link its owner kept, or the same bytes
 * written again under a record of the form made before records kept the file's place.
 * Nor is one killed after its removal and before its marker went. Its backup and
 * record stay, the file at the path stays as it is, no marker is left, and no line at
 * error level is written, also where the folder the file left is gone. */
TEST_F(QuarantineSafety, FinishedQuarantineIsNeverRolledBackAtStart)
{
    auto link_back = [](const std::string &path) {
        ASSERT_EQ(link((path + ".kept").c_str(), path.c_str()), 0) << strerror(errno);
    };
    auto write_again = [](const std::string &path) {
        ASSERT_TRUE(WriteFile(path, ReadFile(path + ".kept"), 0644));
        ASSERT_EQ(unlink((path + ".kept").c_str()), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), kUserUid, kUserGid), 0);
        }
    };
    auto nothing_there = [](const std::string &path) {
        ASSERT_EQ(unlink((path + ".kept").c_str()), 0);
    };
    auto folder_gone = [](const std::string &path) {
        ASSERT_EQ(unlink((path + ".kept").c_str()), 0);
        const std::string dir = path.substr(0, path.rfind('/'));
        ASSERT_EQ(rmdir(dir.c_str()), 0) << strerror(errno);
    };
    struct Case {
        const char *name;
        const char *kill_at; /* nullptr: the quarantine runs to its end */
        bool drop_place;
        std::function<void(const std::string &path)> since;
    } cases[] = {
        {"the kept link put back", nullptr, false, link_back},
        {"record without the place, the same bytes written again", nullptr, true, write_again},
        {"the folder the file left gone", nullptr, false, folder_gone},
        {"killed after the removal", "removal-unmark", false, nothing_there},
        {"killed after the removal, the folder the file left gone", "removal-unmark", false,
         folder_gone},
    };
    static const char *kill_at;
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host = tree.Folder(kHost);
        const std::string content = "finished " + std::to_string(round) + "\n";
        const std::string path = UserFile("finished" + std::to_string(round++), content);
        ASSERT_EQ(link(path.c_str(), (path + ".kept").c_str()), 0) << "the owner's second link";
        kill_at = c.kill_at;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sctrl_qtn_step_hook = [](const char *step) {
                if (kill_at != nullptr && strcmp(step, kill_at) == 0)
                    kill(getpid(), SIGKILL);
            };
            _exit(QuarantineDisk(path).rc == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (c.kill_at != nullptr) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        ASSERT_FALSE(FileExists(path)) << "the file was removed";
        std::set<std::string> backups = WithSuffix(host, ".qtn");
        ASSERT_EQ(backups.size(), 1u);
        const std::string id = backups.begin()->substr(0, backups.begin()->size() - 4);
        if (c.drop_place)
            DropPlace(tree, Inf(id));
        c.since(path);
        const bool in_place = FileExists(path);

        quarantine_reset_state();
        {
            LogMask mask((1 << (KESP_LOG_ERR + 1)) - 1);
            LogCapture log;
            quarantine_open_store();
            EXPECT_EQ(log.Lines(), std::vector<std::string>{}) << "lines at error level";
        }
        EXPECT_TRUE(FileExists(Qtn(id))) << "the backup stays";
        EXPECT_TRUE(FileExists(Inf(id))) << "the record stays";
        EXPECT_TRUE(Leftovers(host).empty()) << "a marker stays";
        if (in_place) {
            EXPECT_EQ(ReadFile(path), content) << "the file at the path stays as it is";
            EXPECT_EQ(restore_file(id.c_str()), KESP_QTN_RESTORE_TAKEN);
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        if (!FileExists(path.substr(0, path.rfind('/')))) {
            EXPECT_EQ(restore_file(id.c_str()), KESP_QTN_RESTORE_NO_FOLDER);
            ASSERT_EQ(unlink(Qtn(id).c_str()), 0);
            ASSERT_EQ(unlink(Inf(id).c_str()), 0);
            continue;
        }
        EXPECT_EQ(restore_file(id.c_str()), 0);
        EXPECT_EQ(ReadFile(path), content);
    }
}

/* A FIFO in place of a record, of a backup or of any other file of the store (root's
 * damage, or another user's where the store's folders were opened) holds nothing: the
 * restore of its id is refused at once, every other restore, the recount, the start's
 * clean-up and the next quarantine go on. An open that waited for the FIFO's writer
 * would end the program by the alarm. */
TEST_F(QuarantineSafety, FifoInTheStoreHoldsNothing)
{
    const std::string host = tree.Folder(kHost);
    Stored record_fifo = QuarantineDisk(UserFile("record", "record\n"));
    Stored backup_fifo = QuarantineDisk(UserFile("backup", "backup\n"));
    const std::string kept = UserFile("kept", "kept\n");
    Stored good = QuarantineDisk(kept);
    ASSERT_EQ(record_fifo.rc, 0);
    ASSERT_EQ(backup_fifo.rc, 0);
    ASSERT_EQ(good.rc, 0);
    ASSERT_EQ(unlink(Inf(record_fifo.id).c_str()), 0);
    ASSERT_EQ(mkfifo(Inf(record_fifo.id).c_str(), 0600), 0);
    ASSERT_EQ(unlink(Qtn(backup_fifo.id).c_str()), 0);
    ASSERT_EQ(mkfifo(Qtn(backup_fifo.id).c_str(), 0600), 0);
    for (const char *name : {"AbC123", "Lone12.inf", "Rst123.rst", "Mrk123.rsp", "Rmv123.rmv",
                             "Pnd123.inf.tmp"})
        ASSERT_EQ(mkfifo((host + "/" + name).c_str(), 0600), 0) << name;

    alarm(60);
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(restore_file(record_fifo.id.c_str()), KESP_QTN_RESTORE_TAMPERED);
    EXPECT_TRUE(log.Contains("refused: not a regular file"));
    EXPECT_EQ(restore_file(backup_fifo.id.c_str()), KESP_QTN_RESTORE_NOT_FOUND);
    quarantine_reset_state();
    quarantine_open_store();
    quarantine_check_usage();
    const std::string next = UserFile("next", "next\n");
    Stored again = QuarantineDisk(next);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(restore_file(good.id.c_str()), 0);
    EXPECT_EQ(restore_file(again.id.c_str()), 0);
    alarm(0);
    EXPECT_EQ(ReadFile(kept), "kept\n");
    EXPECT_EQ(ReadFile(next), "next\n");
}

/* A restore killed after its file was linked in at the former path, before its backup
 * went: the next start finishes it (the backup and its record go) when the file there is
 * the one restored, and rolls it back (the backup stays, restorable) when the kill came
 * before the link or the file there changed since. Nothing of the marker is left. */
TEST_F(QuarantineSafety, RestoreKilledMidwayIsFinishedOrRolledBackAtStart)
{
    struct Case {
        const char *name;
        const char *kill_at;
        bool changed_since; /* the owner wrote to the restored file before the start */
        bool finished;
    } cases[] = {
        {"killed before the link", "restore-link", false, false},
        {"killed after the link", "restore-drop", false, true},
        {"killed after the link, file changed since", "restore-drop", true, false},
    };
    static const char *kill_at;
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host = tree.Folder(kHost);
        const std::string content = "restored " + std::to_string(round) + "\n";
        const std::string path = UserFile("midway" + std::to_string(round++), content);
        Stored s = QuarantineDisk(path);
        ASSERT_EQ(s.rc, 0);
        kill_at = c.kill_at;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sctrl_qtn_step_hook = [](const char *step) {
                if (strcmp(step, kill_at) == 0)
                    kill(getpid(), SIGKILL);
            };
            restore_file(s.id.c_str());
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_TRUE(FileExists(host + "/" + s.id + ".rsp")) << "no marker of the restore";
        if (c.changed_since) {
            ASSERT_TRUE(WriteFile(path, "written since\n", 0644));
        }

        quarantine_reset_state();
        LogMask mask(0xff);
        LogCapture log;
        quarantine_open_store();
        EXPECT_FALSE(FileExists(host + "/" + s.id + ".rsp"));
        EXPECT_TRUE(Leftovers(host).empty());
        if (c.finished) {
            EXPECT_TRUE(log.Contains("finished at start"));
            EXPECT_FALSE(FileExists(Qtn(s.id)));
            EXPECT_FALSE(FileExists(Inf(s.id)));
            EXPECT_EQ(ReadFile(path), content);
            continue;
        }
        EXPECT_TRUE(log.Contains("did not finish: its backup is kept"));
        ASSERT_TRUE(FileExists(Qtn(s.id)));
        EXPECT_TRUE(FileExists(Inf(s.id)));
        if (c.changed_since) {
            EXPECT_EQ(ReadFile(path), "written since\n");
            ASSERT_EQ(unlink(path.c_str()), 0);
        } else {
            EXPECT_FALSE(FileExists(path));
        }
        ASSERT_EQ(restore_file(s.id.c_str()), 0);
        EXPECT_EQ(ReadFile(path), content);
        EXPECT_FALSE(FileExists(host + "/" + s.id + ".rsp"));
    }
}

/* ---- The store's folders, the decoded copy, the record's id, the key, usage. */

std::string HostVmFolder(const Tree &tree) { return tree.Root() + "/guests/" + kHost; }

/* Restore takes the store's folders as the quarantine does before it reads anything:
 * opened to all, they are made the daemon's alone again; a link or another user's
 * folder is refused. */
TEST_F(QuarantineSafety, RestoreTakesTheStoreFoldersAsTheQuarantineDoes)
{
    const std::string q = tree.Folder(kHost);
    const std::string vm = HostVmFolder(tree);
    struct Case {
        const char *name;
        bool root_only;
        std::function<void()> change;
        std::function<void()> undo;
        int expected;
    } cases[] = {
        {"quarantine folder open to all", false, [&] { ASSERT_EQ(chmod(q.c_str(), 0777), 0); },
         [] {}, 0},
        {"VM folder open to all", false, [&] { ASSERT_EQ(chmod(vm.c_str(), 0777), 0); }, [] {}, 0},
        {"a link in place of quarantined/", false,
         [&] {
             ASSERT_EQ(rename(q.c_str(), (q + ".real").c_str()), 0);
             ASSERT_EQ(symlink((q + ".real").c_str(), q.c_str()), 0);
         },
         [&] {
             ASSERT_EQ(unlink(q.c_str()), 0);
             ASSERT_EQ(rename((q + ".real").c_str(), q.c_str()), 0);
         },
         KESP_QTN_RESTORE_STORE},
        {"VM folder of another user", true,
         [&] { ASSERT_EQ(chown(vm.c_str(), kUserUid, kUserGid), 0); },
         [&] { ASSERT_EQ(chown(vm.c_str(), 0, 0), 0); }, KESP_QTN_RESTORE_STORE},
        {"quarantine folder of another user", true,
         [&] { ASSERT_EQ(chown(q.c_str(), kUserUid, kUserGid), 0); },
         [&] { ASSERT_EQ(chown(q.c_str(), 0, 0), 0); }, KESP_QTN_RESTORE_STORE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && geteuid() != 0)
            continue;
        const std::string path = UserFile(std::string("store") + std::to_string(&c - cases), "mine\n");
        Stored s = QuarantineDisk(path);
        ASSERT_EQ(s.rc, 0);
        c.change();
        EXPECT_EQ(restore_file(s.id.c_str()), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(ReadFile(path), "mine\n");
            for (const std::string &d : {q, vm}) {
                struct stat st;
                ASSERT_EQ(lstat(d.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
            }
            continue;
        }
        EXPECT_FALSE(FileExists(path)) << "nothing written";
        c.undo();
        EXPECT_TRUE(FileExists(Qtn(s.id)));
        EXPECT_TRUE(Leftovers(q).empty());
        EXPECT_EQ(restore_file(s.id.c_str()), 0) << "restorable once the store is sound";
        EXPECT_EQ(ReadFile(path), "mine\n");
    }
}

/* The decoded copy is checked and copied through the one descriptor opened on it: a
 * change of its name after that is harmless, one before it is refused. */
TEST_F(QuarantineSafety, RestoreCopiesTheDecodedCopyItChecked)
{
    static std::string s_step;
    static std::function<void()> s_swap;
    const std::string other = tree.Data("other-content");
    struct Case {
        const char *name;
        const char *step;
        std::function<void(const std::string &rst)> swap;
        int expected;
    } cases[] = {
        {"renamed over after it was opened", "restore-cleanup",
         [&](const std::string &rst) {
             ASSERT_TRUE(WriteFile(other, "the user's content\n", 0755));
             ASSERT_EQ(rename(other.c_str(), rst.c_str()), 0);
         },
         0},
        {"renamed over before it was opened", "restore-open",
         [&](const std::string &rst) {
             ASSERT_TRUE(WriteFile(other, "the user's content\n", 0755));
             ASSERT_EQ(rename(other.c_str(), rst.c_str()), 0);
         },
         KESP_QTN_RESTORE_TAMPERED},
        {"a second name of it kept", "restore-open",
         [&](const std::string &rst) { ASSERT_EQ(link(rst.c_str(), other.c_str()), 0); },
         KESP_QTN_RESTORE_TAMPERED},
        {"a link in its place", "restore-open",
         [&](const std::string &rst) {
             ASSERT_TRUE(WriteFile(other, "mine\n"));
             ASSERT_EQ(unlink(rst.c_str()), 0);
             ASSERT_EQ(symlink(other.c_str(), rst.c_str()), 0);
         },
         KESP_QTN_RESTORE_TAMPERED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = UserFile(std::string("swap") + std::to_string(&c - cases), "mine\n");
        Stored s = QuarantineDisk(path);
        ASSERT_EQ(s.rc, 0);
        const std::string rst = tree.Folder(kHost) + "/" + s.id + ".rst";
        s_step = c.step;
        s_swap = [&] { c.swap(rst); };
        sctrl_qtn_step_hook = [](const char *step) {
            if (s_step == step && s_swap) {
                s_swap();
                s_swap = nullptr;
            }
        };
        EXPECT_EQ(restore_file(s.id.c_str()), c.expected);
        sctrl_qtn_step_hook = nullptr;
        if (c.expected == 0) {
            EXPECT_EQ(ReadFile(path), "mine\n");
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        } else {
            EXPECT_FALSE(FileExists(path)) << "nothing written";
            EXPECT_TRUE(FileExists(Qtn(s.id)));
        }
        EXPECT_FALSE(FileExists(rst));
        unlink(other.c_str());
        unlink(rst.c_str());
    }
}

/* A record and its backup copied under another id are refused as such. */
TEST_F(QuarantineSafety, RecordIsBoundToItsId)
{
    const std::string a = UserFile("bound-a", "file a\n");
    const std::string b = UserFile("bound-b", "file b\n");
    Stored sa = QuarantineDisk(a);
    Stored sb = QuarantineDisk(b);
    ASSERT_EQ(sa.rc, 0);
    ASSERT_EQ(sb.rc, 0);
    auto copy = [](const std::string &from, const std::string &to) {
        ASSERT_TRUE(WriteFile(to, ReadFile(from), 0600));
    };
    for (const std::string &to : {std::string("zzzzzz"), sb.id}) {
        SCOPED_TRACE(to);
        copy(Qtn(sa.id), Qtn(to));
        copy(Inf(sa.id), Inf(to));
        LogCapture log;
        EXPECT_EQ(restore_file(to.c_str()), KESP_QTN_RESTORE_OTHER_ID);
        EXPECT_TRUE(log.Contains("belongs to id " + sa.id));
        EXPECT_FALSE(FileExists(a));
        EXPECT_FALSE(FileExists(b));
        EXPECT_STREQ(kesp_qtn_restore_text(KESP_QTN_RESTORE_OTHER_ID),
                     "the record beside the copy belongs to another quarantined file; nothing was written");
    }
    EXPECT_EQ(restore_file(sa.id.c_str()), 0);
    EXPECT_EQ(ReadFile(a), "file a\n");
}

/* A backup sealed under another key than the store's is refused as such, not as a
 * change of the backup; an unusable key file is named; a key made anew with backups
 * present is said plainly. Each backup restores again once its key is back. */
TEST_F(QuarantineSafety, BackupsOfAnotherKeyAreNamedForWhatTheyAre)
{
    const std::string key = tree.Root() + "/am/qtn.key";
    const std::string spare = tree.Data("spare.key");
    struct Case {
        const char *name;
        std::function<void()> change;
        int expected;
        const char *logged;
    } cases[] = {
        {"key removed and made anew", [&] { ASSERT_EQ(unlink(key.c_str()), 0); },
         KESP_QTN_RESTORE_KEY_CHANGED, "is made anew: 1 backup(s) stored before"},
        {"key open to others", [&] { ASSERT_EQ(chmod(key.c_str(), 0644), 0); },
         KESP_QTN_RESTORE_KEY_UNUSABLE, "cannot be used"},
        {"key of 16 bytes", [&] { ASSERT_TRUE(WriteFile(key, std::string(16, 'k'), 0600)); },
         KESP_QTN_RESTORE_KEY_UNUSABLE, "cannot be used"},
        {"key a link", [&] {
             ASSERT_TRUE(WriteFile(spare, ReadFile(key), 0600));
             ASSERT_EQ(unlink(key.c_str()), 0);
             ASSERT_EQ(symlink(spare.c_str(), key.c_str()), 0);
         }, KESP_QTN_RESTORE_KEY_UNUSABLE, "cannot be used"},
        {"key a folder", [&] {
             ASSERT_EQ(unlink(key.c_str()), 0);
             Tree::Mkdir(key);
         }, KESP_QTN_RESTORE_KEY_UNUSABLE, "cannot be used"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = UserFile(std::string("key") + std::to_string(&c - cases), "mine\n");
        Stored s = QuarantineDisk(path);
        ASSERT_EQ(s.rc, 0);
        const std::string original = ReadFile(key);
        ASSERT_EQ(original.size(), 32u);
        c.change();
        quarantine_reset_state(); /* a restart: the key is read anew */
        {
            LogCapture log;
            quarantine_open_store();
            EXPECT_TRUE(log.Contains(c.logged)) << "said at start";
            EXPECT_EQ(restore_file(s.id.c_str()), c.expected);
        }
        EXPECT_FALSE(FileExists(path));
        EXPECT_TRUE(FileExists(Qtn(s.id)));
        EXPECT_TRUE(FileExists(Inf(s.id)));
        /* The key put back: the same backup restores. */
        if (rmdir(key.c_str()) != 0)
            unlink(key.c_str());
        unlink(spare.c_str());
        ASSERT_TRUE(WriteFile(key, original, 0600));
        quarantine_reset_state();
        EXPECT_EQ(restore_file(s.id.c_str()), 0);
        EXPECT_EQ(ReadFile(path), "mine\n");
    }
    EXPECT_STREQ(kesp_qtn_restore_text(KESP_QTN_RESTORE_KEY_CHANGED),
                 "the store's key changed since the copy was stored (keep qtn.key with the store); "
                 "nothing was written");
}

/* One measure for storing, restoring and recounting: usage after a restart is usage
 * before it, and a store without backups counts 0 whatever else it holds. */
TEST_F(QuarantineSafety, UsageIsTheSameAfterARestart)
{
    const std::string a = UserFile("count-a", std::string(4096, 'a'));
    const std::string b = UserFile("count-b", std::string(4096, 'b'));
    const std::string c = UserFile("count-c", std::string(10000, 'c'));
    std::vector<Stored> stored = {QuarantineDisk(a), QuarantineDisk(b),
                                  QuarantineDisk(c, kHost, nullptr, SCTRL_QTN_MODE_BACKUP)};
    for (const Stored &s : stored)
        ASSERT_EQ(s.rc, 0);
    ASSERT_EQ(unlink(c.c_str()), 0);
    /* A guest's backup beside them. */
    MemFile guest_file;
    guest_file.data = std::string(5000, 'g');
    KXIOPlugIn io = guest_file.Plugin();
    Result guest(kGuest, "/g/file");
    char guest_id[SCTRL_QTN_ID_SIZE] = {0};
    int64_t guest_size = 0;
    ASSERT_EQ(quarantine_file(&io, guest.r, guest_id, &guest_size, SCTRL_QTN_MODE_QUARANTINE), 0);
    ASSERT_TRUE(WriteFile(tree.Folder(kHost) + "/qtn_flag", ""));
    const int64_t before = Total();
    EXPECT_EQ(before, 4 + 4 + 12 + 8);
    auto restart = [&] {
        quarantine_reset_state();
        kesp_global_config limits = Limits(1 << 30, 100000);
        quarantine_set_config(&limits);
        quarantine_open_store();
        quarantine_check_usage();
    };
    restart();
    EXPECT_EQ(Total(), before);
    int64_t host = -1;
    quarantine_get_state(kHost, &host, nullptr, nullptr);
    EXPECT_EQ(host, 20);
    for (const Stored &s : stored)
        ASSERT_EQ(restore_file(s.id.c_str()), 0);
    EXPECT_EQ(Total(), 8);
    restart();
    EXPECT_EQ(Total(), 8);
    quarantine_get_state(kHost, &host, nullptr, nullptr);
    EXPECT_EQ(host, 0) << "the index and the flag file count nothing";
    EXPECT_TRUE(FileExists(tree.Folder(kHost) + "/pardex.idx"));
}

/* The keyed digest covers the record's state: a finished record turned to "pending"
 * does not let the start-up clean-up delete its backup. */
TEST_F(QuarantineSafety, RecordStateIsSealed)
{
    const std::string path = UserFile("sealed", "sealed\n");
    Stored s = QuarantineDisk(path);
    ASSERT_EQ(s.rc, 0);
    std::string r = ReadFile(Inf(s.id));
    const size_t state_at = r.size() - sizeof(kesp_qtn::Tail) + offsetof(kesp_qtn::Tail, state);
    ASSERT_EQ(r[state_at], (char)kesp_qtn::kDone);
    r[state_at] = (char)kesp_qtn::kPending;
    ASSERT_TRUE(WriteFile(Inf(s.id), r, 0600));
    ASSERT_TRUE(WriteFile(path, "a file at the former path\n"));
    quarantine_open_store();
    EXPECT_TRUE(FileExists(Qtn(s.id))) << "the backup stays";
    EXPECT_TRUE(FileExists(Inf(s.id)));
    EXPECT_EQ(restore_file(s.id.c_str()), KESP_QTN_RESTORE_TAMPERED);
    EXPECT_EQ(ReadFile(path), "a file at the former path\n");
}

/* Records written by the previous version (no id, no key id, a digest over the path
 * and a finished record's tail) still restore; at start they are sealed to their id. A
 * finished one turned to "pending" is not taken for an unfinished backup. */
TEST_F(QuarantineSafety, RecordsOfThePreviousVersionStayRestorable)
{
    std::string key;
    auto to_v1 = [&](const std::string &inf, uint32_t state) {
        kesp_qtn::Record record;
        ASSERT_EQ(kesp_qtn::Parse(ReadFile(inf), &record), kesp_qtn::Form::kV2);
        kesp_qtn::TailV1 v1;
        memset(&v1, 0, sizeof(v1));
        memcpy(v1.magic, kesp_qtn::kMagicV1, sizeof(v1.magic));
        v1.version = kesp_qtn::kVersion1;
        v1.state = kesp_qtn::kDone;
        v1.size = record.tail.size;
        v1.usage_kb = record.tail.usage_kb;
        v1.uid = record.tail.uid;
        v1.gid = record.tail.gid;
        v1.mode = record.tail.mode;
        v1.path_length = record.tail.path_length;
        memcpy(v1.content_sha256, record.tail.content_sha256, sizeof(v1.content_sha256));
        memcpy(v1.backup_mac, record.tail.backup_mac, sizeof(v1.backup_mac));
        std::string signed_bytes = record.path + '\0';
        signed_bytes.append(reinterpret_cast<const char *>(&v1), offsetof(kesp_qtn::TailV1, record_mac));
        size_t n = 0;
        ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                            reinterpret_cast<const unsigned char *>(signed_bytes.data()),
                            signed_bytes.size(), v1.record_mac,
                            sizeof(v1.record_mac), &n),
                  nullptr);
        v1.state = state; /* a change after sealing, for the pending case */
        std::string bytes = record.path + '\0';
        bytes.append(reinterpret_cast<const char *>(&v1), sizeof(v1));
        ASSERT_TRUE(WriteFile(inf, bytes, 0600));
    };
    const std::string old_a = UserFile("v1-a", "older a\n");
    const std::string old_b = UserFile("v1-b", "older b\n");
    const std::string old_c = UserFile("v1-c", "older c\n");
    Stored a = QuarantineDisk(old_a);
    Stored b = QuarantineDisk(old_b);
    Stored c = QuarantineDisk(old_c);
    ASSERT_EQ(a.rc | b.rc | c.rc, 0);
    key = ReadFile(tree.Root() + "/am/qtn.key");
    ASSERT_EQ(key.size(), 32u);
    to_v1(Inf(a.id), kesp_qtn::kDone);
    to_v1(Inf(b.id), kesp_qtn::kDone);
    to_v1(Inf(c.id), kesp_qtn::kPending);
    /* Restorable as they are... */
    EXPECT_EQ(restore_file(a.id.c_str()), 0);
    EXPECT_EQ(ReadFile(old_a), "older a\n");
    /* ...and sealed to their id at start; the changed one is kept. */
    ASSERT_TRUE(WriteFile(old_c, "a file at the former path\n"));
    quarantine_open_store();
    kesp_qtn::Record sealed;
    EXPECT_EQ(kesp_qtn::Parse(ReadFile(Inf(b.id)), &sealed), kesp_qtn::Form::kV2);
    EXPECT_EQ(std::string(sealed.tail.id), b.id);
    EXPECT_TRUE(FileExists(Qtn(c.id)));
    EXPECT_EQ(restore_file(b.id.c_str()), 0);
    EXPECT_EQ(ReadFile(old_b), "older b\n");
    EXPECT_EQ(restore_file(c.id.c_str()), KESP_QTN_RESTORE_TAMPERED);
}

/* A sparse file past 4 GiB, whose 32-bit size is 1 GiB, quarantines and restores
 * whole (a file limit of -1 lets every size through). Writes 5 GiB of backup: it runs
 * as kesp_scanctrl_large only, and where the disk has room for it. */
TEST_F(QuarantineSafety, SparseFilePast4GiBQuarantinesAndRestoresWhole)
{
    if (getenv("SCANCTRL_LARGE") == nullptr)
        GTEST_SKIP() << "runs as kesp_scanctrl_large";
    const off_t size = (5ll << 30) + 3;
    /* The store's copy is written whole (it holds no holes): with less room than that
     * and as much again for the tests running beside it, filling the disk would fail
     * them too. */
    struct statvfs fs;
    ASSERT_EQ(statvfs(tree.Root().c_str(), &fs), 0);
    const unsigned long long room = (unsigned long long)fs.f_bavail * fs.f_frsize;
    if (room < 2ull * (unsigned long long)size)
        GTEST_SKIP() << "needs " << (2 * size >> 20) << " MiB free under " << tree.Root()
                     << ", has " << (room >> 20) << " MiB";
    kesp_global_config limits = Limits(-1, 1 << 20);
    quarantine_set_config(&limits);
    const std::string path = UserFile("large", "head of a large file");
    {
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
        close(fd);
    }
    Stored s = QuarantineDisk(path);
    ASSERT_EQ(s.rc, 0);
    ASSERT_FALSE(FileExists(path));
    EXPECT_EQ(Total(), (int64_t)quarantine_usage_kb((uint64_t)size));
    ASSERT_EQ(restore_file(s.id.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char head[20] = {0};
    char tail[4] = {0};
    EXPECT_EQ(pread(fd, head, sizeof(head), 0), (ssize_t)sizeof(head));
    EXPECT_EQ(pread(fd, tail, sizeof(tail), size - 4), 4);
    close(fd);
    EXPECT_EQ(std::string(head, sizeof(head)), "head of a large file");
    EXPECT_EQ(std::string(tail, sizeof(tail)), "tail");
    EXPECT_EQ(Total(), 0);
}

/* A kill before each step that changes a file, during quarantine and then restore:
 * after a restart every file is in place or in the store with its record, restorable,
 * and nothing else is left. */
TEST_F(QuarantineSafety, KillBeforeEveryStepLosesNoFile)
{
    static int stop_at;
    static int seen;
    std::string steps_seen;
    for (int n = 1;; n++) {
        ASSERT_LT(n, 60) << "the steps never ran to their end";
        SCOPED_TRACE("kill before step " + std::to_string(n));
        const std::string folder = "kill" + std::to_string(n);
        const std::string content = "file " + std::to_string(n) + "\n" + std::string(9000, 'k');
        const std::string path = UserFile(folder, content);
        stop_at = n;
        seen = 0;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sctrl_qtn_step_hook = [](const char *) {
                if (++seen == stop_at)
                    kill(getpid(), SIGKILL);
            };
            Stored s = QuarantineDisk(path);
            if (s.rc != 0)
                _exit(2);
            if (restore_file(s.id.c_str()) != 0)
                _exit(3);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!killed) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

        /* The restart. */
        quarantine_reset_state();
        quarantine_open_store();
        const std::string host = tree.Folder(kHost);
        EXPECT_TRUE(Leftovers(host).empty());
        EXPECT_EQ(Names(Dir(folder)).size(), FileExists(path) ? 1u : 0u)
            << "nothing but the file beside it";
        std::set<std::string> backups = WithSuffix(host, ".qtn");
        EXPECT_EQ(WithSuffix(host, ".inf").size(), backups.size()) << "each backup has its record";
        EXPECT_FALSE(FileExists(path) && !backups.empty())
            << "in place and listed as quarantined at once";
        if (!FileExists(path)) {
            ASSERT_EQ(backups.size(), 1u) << "neither in place nor in the store";
            std::string id = backups.begin()->substr(0, backups.begin()->size() - 4);
            ASSERT_EQ(restore_file(id.c_str()), 0);
        }
        EXPECT_EQ(ReadFile(path), content);
        /* Anything still stored is restorable once the name is free. */
        for (const std::string &b : WithSuffix(host, ".qtn")) {
            ASSERT_EQ(unlink(path.c_str()), 0);
            EXPECT_EQ(restore_file(b.substr(0, b.size() - 4).c_str()), 0);
            EXPECT_EQ(ReadFile(path), content);
        }
        EXPECT_TRUE(Names(host).empty() || Names(host) == std::set<std::string>{"pardex.idx"});
        if (!killed)
            break;
    }
}

}  // namespace
