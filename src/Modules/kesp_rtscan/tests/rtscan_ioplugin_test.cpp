// The on-demand scan io-plugin over local files: lazy open, the typed attribute
// records, the in-place clean through the write descriptor, replace, delete, and the
// kernel-hook stubs.
#include "rtscan_ioplugin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brenic/brenic.h"
#include "brenic/brenic_standin.h"
#include "kesp_test_support.h"
#include "zv_test_support.h"

// The system calls a read of the plug-in costs: this program's lseek and fstat count
// themselves and go on to the C library's.
std::atomic<int> g_lseeks{0};
std::atomic<int> g_fstats{0};

extern "C" off_t lseek(int fd, off_t offset, int whence) {
    using Lseek = off_t (*)(int, off_t, int);
    // The dynamic linker resolves this program's lseek before the C library's, and RTLD_NEXT finds
    // the library's own. The static local looks it up once, on the first call.
    static const Lseek next = reinterpret_cast<Lseek>(dlsym(RTLD_NEXT, "lseek"));
    g_lseeks.fetch_add(1);
    return next(fd, offset, whence);
}

// Counts fstat calls the same way, so a test can show that filling a record with a status lent by
// the walk makes no fstat of its own.
extern "C" int fstat(int fd, struct stat *st) {
    using Fstat = int (*)(int, struct stat *);
    static const Fstat next = reinterpret_cast<Fstat>(dlsym(RTLD_NEXT, "fstat"));
    g_fstats.fetch_add(1);
    return next(fd, st);
}

namespace {

struct Resource {
    explicit Resource(const std::string &data) {
        EXPECT_EQ(brenic_standin_buffer_resource(data.data(), (uint32_t)data.size(), &res), 0);
    }
    ~Resource() {
        if (res != nullptr) KXCloseResource(res);
    }
    RESOURCE *res = nullptr;
};

// A private record over a file of the scratch folder, as the traversal builds it:
// optionally with the file already open and the folder's descriptor, and (walk_status)
// with the status the walk took of the descriptor it opened and the texts lent.
class Record {
public:
    Record(const ScratchDir &dir, const std::string &name, bool open_file, bool with_dir,
           int kind = 2, int flags = 0, bool walk_status = false)
        : path_(dir / name), name_(name) {
        // Without open_file the descriptor is -1, and the plug-in opens the file itself on first
        // use.
        int fd = open_file ? open(path_.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        dirfd_ = with_dir ? open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        struct stat opened;
        // The record takes the lent form only when the walk's own fstat succeeded. That fstat runs
        // before the snapshot below, so fstats_at_init counts only the calls made inside the init.
        lent_ = walk_status && fd >= 0 && fstat(fd, &opened) == 0;
        fstats_at_init = g_fstats.load();
        // The lent form receives pointers into this object's own strings, plus the status that was
        // taken.
        EXPECT_EQ(lent_ ? zva_rtscan_init_scan_priv_lent(&priv, &path_[0], &name_[0], dirfd_, fd,
                                                         kind, 1, flags, nullptr, "", &opened)
                        : zva_rtscan_init_scan_priv(&priv, path_.c_str(), name_.c_str(), dirfd_,
                                                    fd, kind, 1, flags, nullptr),
                  0);
        fstats_at_init = g_fstats.load() - fstats_at_init;
    }
    ~Record() {
        // The lent path and name belong to this object's strings, so the record's pointers to them
        // are cleared before the release.
        if (lent_) priv.path = priv.name = nullptr;
        zva_rtscan_release_scan_priv(&priv);
        // The folder descriptor this object opened is closed here, after the record is released.
        if (dirfd_ >= 0) close(dirfd_);
    }
    zva_scan_priv priv;
    int fstats_at_init = 0; // the status calls the record's filling made

private:
    std::string path_, name_;
    bool lent_ = false;
    int dirfd_ = -1;
};

// Checks the template: size 72, no priv, and null GetAttr, Free and Ioctl slots.
// zva_rtscan_new_ioplugin returns a separate heap copy on each call with priv set, and the caller
// frees each copy.
TEST(RtscanTemplate, SlotsAndCopies) {
    const KXIOPlugIn &t = zva_rtscan_local_ioplugin;
    EXPECT_EQ(t.size, 72u);
    EXPECT_EQ(t.priv, nullptr);
    EXPECT_EQ(t.cf_GetSize, zva_rtscan_local_getsize);
    EXPECT_EQ(t.cf_Seek, zva_rtscan_local_seek);
    EXPECT_EQ(t.cf_Read, zva_rtscan_local_read);
    EXPECT_EQ(t.cf_Write, zva_rtscan_local_write);
    EXPECT_EQ(t.cf_SetSize, zva_rtscan_local_setsize);
    EXPECT_EQ(t.cf_Replace, zva_rtscan_local_replace);
    EXPECT_EQ(t.cf_GetAttr, nullptr);
    EXPECT_EQ(t.cf_GetAttrEx, zva_rtscan_local_getattr_ex);
    EXPECT_EQ(t.cf_Free, nullptr);
    EXPECT_EQ(t.cf_Ioctl, nullptr);
    zva_scan_priv priv{};
    KXIOPlugIn *a = zva_rtscan_new_ioplugin(&priv);
    KXIOPlugIn *b = zva_rtscan_new_ioplugin(&priv);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->priv, &priv);
    EXPECT_EQ(a->cf_Read, zva_rtscan_local_read);
    free(a);
    free(b);
}

// A record built without a descriptor keeps fd at -1 until the first read. That read opens the
// file non-blocking and returns its five bytes.
TEST(RtscanOpen, LazyOpenAndRefusedFiles) {
    ScratchDir dir;
    dir.Write("f", "hello");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    {
        Record r(dir, "f", false, false);
        EXPECT_EQ(r.priv.fd, -1);
        char buf[8];
        uint32_t count = 0;
        ASSERT_EQ(zva_rtscan_local_read(&r.priv, buf, sizeof(buf), &count), 0);
        EXPECT_EQ(std::string(buf, count), "hello");
        EXPECT_GE(r.priv.fd, 0);
        EXPECT_TRUE(fcntl(r.priv.fd, F_GETFL) & O_NONBLOCK);
    }
    // A FIFO, a symbolic link, a folder and a missing name are all refused on the lazy open. The
    // read fails, fd stays -1 and an error is logged.
    for (const char *name : {"fifo", "link", "sub", "missing"}) {
        SCOPED_TRACE(name);
        Record r(dir, name, false, false);
        LogMask mask(0xff);
        LogCapture log;
        char buf[8];
        uint32_t count = 0;
        EXPECT_EQ(zva_rtscan_local_read(&r.priv, buf, sizeof(buf), &count), -1);
        EXPECT_EQ(r.priv.fd, -1);
        EXPECT_TRUE(log.Contains("[RTSCAN]ERROR zva_rtscan_local_read"));
    }
    LogMask mask(0xff);
    LogCapture log;
    // A null record fails both open and seek with -1.
    EXPECT_EQ(zva_rtscan_local_open(nullptr), -1);
    EXPECT_TRUE(log.Contains("[RTSCAN]zva_rtscan_local_open priv == NULL"));
    int32_t pos;
    EXPECT_EQ(zva_rtscan_local_seek(nullptr, 0, &pos, SEEK_SET), -1);
}

// A size the slot's signed 32 bits cannot hold is a getsize failure, never a wrapped
// number, with or without a descriptor. Sparse files: no disk used.
TEST(RtscanSize, WithoutDescriptorThroughLstatAndNeverWrapped) {
    ScratchDir dir;
    dir.Write("big", "");
    const struct {
        off_t length;
        int rc;
    } cases[] = {
        {((off_t)2 << 30) - 1, 0},
        {(off_t)2 << 30, -1},
        {(off_t)4 << 30, -1},
        {((off_t)4 << 30) + (64 << 10), -1},
        {((off_t)5 << 30) + 3, -1},
    };
    for (const auto &c : cases) {
        for (bool open_first : {false, true}) {
            SCOPED_TRACE(std::to_string(c.length) + (open_first ? " open" : " by path"));
            ASSERT_EQ(truncate((dir / "big").c_str(), c.length), 0);
            Record r(dir, "big", open_first, false);
            LogMask mask(0xff);
            LogCapture log;
            // The sentinel 12345 shows that a failed getsize leaves the output untouched.
            int32_t size = 12345;
            EXPECT_EQ(zva_rtscan_local_getsize(&r.priv, &size), c.rc);
            if (c.rc == 0) {
                EXPECT_EQ(size, (int32_t)c.length);
            } else {
                EXPECT_EQ(size, 12345);
                EXPECT_TRUE(log.Contains("does not fit the 32-bit size"));
                EXPECT_TRUE(log.Contains("[RTSCAN]ERROR zva_rtscan_local_getsize"));
            }
            // Without a descriptor, getsize works from the path and opens nothing.
            if (!open_first) {
                EXPECT_TRUE(log.Contains("zva_priv->fd == -1"));
                EXPECT_EQ(r.priv.fd, -1);  // no open
            }
        }
    }
    Record r(dir, "big", false, false);
    LogMask mask(0xff);
    LogCapture log;
    int32_t size = 0;
    // A name that does not exist fails getsize with an error log.
    Record gone(dir, "missing", false, false);
    EXPECT_EQ(zva_rtscan_local_getsize(&gone.priv, &size), -1);
    EXPECT_TRUE(log.Contains("[RTSCAN]ERROR zva_rtscan_local_getsize"));
}

// getattr_ex over a record with the file open: codes, out size, bytes written.
TEST(RtscanAttr, GetAttrExTable) {
    ScratchDir dir;
    dir.Write("f", "hello");
    Record r(dir, "f", true, false);
    struct Case {
        unsigned long kinds;
        int32_t capacity;
        int rc;
        int32_t out;
        // The kinds are a bit mask. 0x1000 asks for the 104-byte stat record and 0x1 for the
        // 72-byte basic record that follows it, so 0x1001 needs 176 bytes. With 175 bytes the stat
        // record fits, leaving 71 < 72 for the basic one. 0x8 asks for the on-access record, which
        // returns NO_ONACCESS with 72 + 1048 bytes and NO_ROOM with one byte less. An empty mask
        // succeeds and reports 0 bytes.
        std::string log;
    } cases[] = {
        {0x1001, 176, 0, 176, ""},
        {0x1001, 175, -1, 175, "failed: buffer too small(71<72)"},
        {0x1000, 103, -1, 103, "failed: buffer too small(103<104)"},
        {0x1, 71, -1, 71, "failed: buffer too small(71<72)"},
        {0x9, 72 + 1048, ZVA_RTSCAN_ERR_NO_ONACCESS, 72 + 1048, ""},
        {0x9, 72 + 1047, ZVA_RTSCAN_ERR_NO_ROOM, 72 + 1047,
         "rtscan_epsec_getattr_ex() failed: buffer too small"},
        {0x0, 10, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.kinds) + "/" + std::to_string(c.capacity));
        // The buffer is filled with 0xab and has 8 extra bytes. This shows that reserved fields
        // are left untouched and that nothing is written at or past the capacity.
        std::vector<unsigned char> buf(c.capacity + 8, 0xab);
        int32_t size = c.capacity;
        LogMask mask(0xff);
        LogCapture log;
        EXPECT_EQ(zva_rtscan_local_getattr_ex(&r.priv, c.kinds, buf.data(), &size), c.rc);
        EXPECT_EQ(size, c.out);
        if (!c.log.empty()) {
            EXPECT_TRUE(log.Contains(c.log)) << c.log;
        }
        if (c.kinds == 0x1000 && c.rc != 0) {
            EXPECT_EQ(buf[0], 0xab);  // nothing written
        }
        if (c.kinds & 0x1000 && c.capacity >= 104) {
            kesp_file_attr_stat s;
            memcpy(&s, buf.data(), sizeof(s));
            EXPECT_EQ(s.type, 0x1000u);
            EXPECT_EQ(s.size, 5u);
            EXPECT_EQ(s.reserved, 0xababababu);
        }
        // For the 0x9 rows the basic record is still written at offset 0, even though the
        // on-access part fails.
        if (c.kinds & 0x1 && c.rc != -1) {
            size_t at = (c.kinds & 0x1000) ? 104 : 0;
            kesp_file_attr_basic b;
            memcpy(&b, buf.data() + at, sizeof(b));
            EXPECT_EQ(b.type, 1u);
            EXPECT_EQ(b.size, 5u);
            EXPECT_EQ(b.reserved2, 0xababababu);
        }
        EXPECT_EQ(buf[c.capacity], 0xab);
    }
    // Without a descriptor getattr_ex fails and opens nothing.
    Record closed(dir, "f", false, false);
    std::vector<unsigned char> buf(200);
    int32_t size = 200;
    EXPECT_EQ(zva_rtscan_local_getattr_ex(&closed.priv, 0x1000, buf.data(), &size), -1);
    EXPECT_EQ(closed.priv.fd, -1);
    EXPECT_EQ(size, 200);
}

// Scan control's in-place clean: set-size, seek, write through the plug-in.
TEST(RtscanWrite, InPlaceCleanThroughSecondDescriptor) {
    ScratchDir dir;
    dir.Write("f", "hello world, bad tail");
    for (bool with_dir : {false, true}) {
        SCOPED_TRACE(with_dir);
        // The content is rewritten on every pass because the pass before changed it.
        WriteFile(dir / "f", "hello world, bad tail");
        Record r(dir, "f", true, with_dir);
        int read_fd = r.priv.fd;
        // Starting from the 21-byte "hello world, bad tail": set-size 11 leaves "hello world", the
        // seek goes to 6, and the six-byte write gives the 12-byte "hello WORLD!". The position
        // afterwards is 12.
        ASSERT_EQ(zva_rtscan_local_setsize(&r.priv, 11), 0);
        int32_t pos = -1;
        ASSERT_EQ(zva_rtscan_local_seek(&r.priv, 6, &pos, SEEK_SET), 0);
        char text[] = "WORLD!";
        uint32_t count = 0;
        ASSERT_EQ(zva_rtscan_local_write(&r.priv, text, 6, &count), 0);
        EXPECT_EQ(count, 6u);
        // The read descriptor stays the same, and the write goes through a second descriptor,
        // which write_fd_open records.
        EXPECT_EQ(r.priv.fd, read_fd);
        EXPECT_TRUE(r.priv.write_fd_open);
        ASSERT_EQ(zva_rtscan_local_seek(&r.priv, 0, &pos, SEEK_CUR), 0);
        EXPECT_EQ(pos, 12);
        EXPECT_EQ(ReadFile(dir / "f"), "hello WORLD!");
    }
}

// A file that grows while it is scanned is read no further than it was when the read
// descriptor was opened (the walk's, or the lazy open's): a scan once read 50 GiB of a
// file its owner kept growing sparsely. The daemon's own set-size and writes move the end.
// The cap costs no system call of its own: the reads make no lseek, and the record of
// a walk that gives its own status of the descriptor makes no fstat.
TEST(RtscanRead, ReadsStopAtTheSizeAtOpen) {
    const struct {
        const char *name;
        bool open_file, with_dir, sparse, walk_status;
    } cases[] = {
        {"walk's descriptor, appended", true, true, false, false},
        {"walk's descriptor, grown sparsely", true, false, true, false},
        {"walk's descriptor and status, appended", true, true, false, true},
        {"walk's descriptor and status, grown sparsely", true, true, true, true},
        {"lazy open, appended", false, false, false, false},
        {"lazy open from the folder, grown sparsely", false, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string path = dir.Write("f", "0123456789");
        Record r(dir, "f", c.open_file, c.with_dir, 2, 0, c.walk_status);
        if (c.walk_status) {
            EXPECT_EQ(r.fstats_at_init, 0);
        }
        int32_t pos = -1;
        ASSERT_EQ(zva_rtscan_local_seek(&r.priv, 0, &pos, SEEK_SET), 0); // opens when lazy
        if (c.sparse)
            ASSERT_EQ(truncate(path.c_str(), (off_t)1 << 30), 0);
        else
            WriteFile(path, "0123456789 and what came later");
        std::string got;
        char buf[4];
        uint32_t count = 0;
        // The ten bytes come back in three reads of 4, 4 and 2 bytes, and the fourth read returns
        // 0. The 64-read bound stops the loop if the cap does not hold.
        const int lseeks = g_lseeks.load();
        for (int i = 0; i < 64; i++) { // what lies past the size at open is never reached
            ASSERT_EQ(zva_rtscan_local_read(&r.priv, buf, sizeof(buf), &count), 0);
            if (count == 0) break;
            got.append(buf, count);
        }
        EXPECT_EQ(g_lseeks.load() - lseeks, 0);
        EXPECT_EQ(got, "0123456789");
        // SEEK_END uses the file's current end (30 bytes or 1 GiB), which is past the size at
        // open, so the read that follows gets 0 bytes.
        ASSERT_EQ(zva_rtscan_local_seek(&r.priv, -4, nullptr, SEEK_END), 0);
        ASSERT_EQ(zva_rtscan_local_read(&r.priv, buf, sizeof(buf), &count), 0);
        EXPECT_EQ(count, 0u);
        // A clean's write-back: set-size, then a write past the old end.
        ASSERT_EQ(zva_rtscan_local_setsize(&r.priv, 12), 0);
        ASSERT_EQ(zva_rtscan_local_seek(&r.priv, 12, &pos, SEEK_SET), 0);
        char more[] = "ab";
        ASSERT_EQ(zva_rtscan_local_write(&r.priv, more, 2, &count), 0);
        ASSERT_EQ(zva_rtscan_local_seek(&r.priv, 8, &pos, SEEK_SET), 0);
        char all[16];
        ASSERT_EQ(zva_rtscan_local_read(&r.priv, all, sizeof(all), &count), 0);
        EXPECT_EQ(std::string(all, count), ReadFile(path).substr(8));
        EXPECT_EQ(count, 6u);
    }
}

// A file or link swapped in at the path after the scan opened the file never receives
// the scan's writes.
TEST(RtscanWrite, SwappedInFileOrLinkIsNotWritten) {
    ScratchDir dir;
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link);
        dir.Write("f", "scanned");
        std::string other = dir.Write("other", "someone else's");
        // The record has the original file open before the name is replaced by a renamed file or
        // by a link to "other". Write and set-size must both fail with -1.
        Record r(dir, "f", true, false);
        if (as_link) {
            ASSERT_EQ(unlink((dir / "f").c_str()), 0);
            ASSERT_EQ(symlink(other.c_str(), (dir / "f").c_str()), 0);
        } else {
            std::string swap = dir.Write("swap", "swapped in");
            ASSERT_EQ(rename(swap.c_str(), (dir / "f").c_str()), 0);
        }
        char text[] = "XX";
        uint32_t count = 0;
        EXPECT_EQ(zva_rtscan_local_write(&r.priv, text, 2, &count), -1);
        EXPECT_EQ(zva_rtscan_local_setsize(&r.priv, 0), -1);
        EXPECT_EQ(ReadFile(other), "someone else's");
        if (!as_link) {
            EXPECT_EQ(ReadFile(dir / "f"), "swapped in");
        }
        // The name is removed so that the next pass writes a new file.
        ASSERT_EQ(unlink((dir / "f").c_str()), 0);
    }
}

// A file that left its name (deleted, or renamed away on the folder road) is a refused
// delete: it is never truncated in its stead.
TEST(RtscanDelete, RemovedPathIsRefusedAndNeverTruncated) {
    for (bool with_dir : {false, true}) {
        for (bool renamed : {false, true}) {
            if (renamed && !with_dir)
                continue; /* by path, a renamed file is removed where it went (below) */
            SCOPED_TRACE(std::to_string(with_dir) + (renamed ? " renamed away" : " deleted"));
            ScratchDir dir;
            dir.Write("f", "malware");
            // A replace with a null resource is a delete. Its log lines come from
            // delete_local_file, and it returns NOENT.
            Record r(dir, "f", true, with_dir);
            if (renamed) {
                ASSERT_EQ(rename((dir / "f").c_str(), (dir / "g").c_str()), 0);
            } else {
                ASSERT_EQ(unlink((dir / "f").c_str()), 0);
            }
            LogMask mask(0xff);
            LogCapture log;
            EXPECT_EQ(zva_rtscan_local_replace(&r.priv, nullptr), ZVA_RTSCAN_ERR_NOENT);
            struct stat st;
            // The descriptor still shows all 7 bytes of "malware", so nothing was truncated.
            ASSERT_EQ(fstat(r.priv.fd, &st), 0);
            EXPECT_EQ(st.st_size, 7);
            if (renamed) {
                EXPECT_EQ(ReadFile(dir / "g"), "malware");
            }
            EXPECT_TRUE(log.Contains("delete_local_file(" + (dir / "f") +
                                     ") refused: the file left its name; nothing is truncated"));
            EXPECT_TRUE(log.Contains("zva_rtscan_local_replace() - delete_local_file(): done = -2"));
        }
    }
}

// When the record was made by path with the file open, the file renamed from f to g is removed
// under its new name. When the record was made with a folder descriptor and no file descriptor,
// the entry f is removed.
TEST(RtscanDelete, MovedFileAndDirectoryEntry) {
    ScratchDir dir;
    dir.Write("f", "malware");
    {
        Record r(dir, "f", true, false);
        ASSERT_EQ(rename((dir / "f").c_str(), (dir / "g").c_str()), 0);
        EXPECT_EQ(delete_local_file(&r.priv), 0);
        EXPECT_FALSE(FileExists(dir / "g"));
    }
    dir.Write("f", "malware");
    {
        Record r(dir, "f", false, true);
        EXPECT_EQ(delete_local_file(&r.priv), 0);
        EXPECT_FALSE(FileExists(dir / "f"));
    }
}

// A record by path whose folder is reached through a user's link: read through it, never
// acted on (the folder road's roots are refused such a link before the walk).
TEST(RtscanWriteBack, UserLinkOnTheWayReadNeverActed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to a user";
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "root").c_str(), 0700), 0);
    dir.Write("root/f", "malware");
    ASSERT_EQ(mkdir((dir / "home").c_str(), 0755), 0);
    // The home folder and the link inside it belong to uid 4242, so the path home/d/f leads to the
    // root-owned file through a link that user controls.
    ASSERT_EQ(chown((dir / "home").c_str(), 4242, 4243), 0);
    ASSERT_EQ(symlink((dir / "root").c_str(), (dir / "home/d").c_str()), 0);
    ASSERT_EQ(lchown((dir / "home/d").c_str(), 4242, 4243), 0);
    zva_scan_priv priv;
    std::string path = dir / "home/d/f";
    // This record is built with a null name and no descriptors.
    ASSERT_EQ(zva_rtscan_init_scan_priv(&priv, path.c_str(), nullptr, -1, -1, 2, 1, 0, nullptr), 0);
    char buffer[16] = {};
    uint32_t count = 0;
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(zva_rtscan_local_read(&priv, buffer, sizeof(buffer), &count), 0);
    EXPECT_EQ(std::string(buffer, count), "malware");
    Resource res("clean");
    // Both replace and delete return MOVED. The read through the link worked, but the target file
    // keeps "malware".
    EXPECT_EQ(zva_rtscan_local_replace(&priv, res.res), ZVA_RTSCAN_ERR_MOVED);
    EXPECT_EQ(zva_rtscan_local_replace(&priv, nullptr), ZVA_RTSCAN_ERR_MOVED);
    EXPECT_TRUE(log.Contains("unlink(" + path + ") refused: a link a user can change lies on its way"));
    EXPECT_EQ(ReadFile(dir / "root/f"), "malware");
    zva_rtscan_release_scan_priv(&priv);
}

// Flag 0x8: replace and delete refuse before touching anything.
TEST(RtscanWriteBack, NoUnlinkFlagRefused) {
    ScratchDir dir;
    dir.Write("f", "malware");
    Record r(dir, "f", false, false, 2, ZVA_SCAN_FLAG_NO_UNLINK);
    Resource res("clean");
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(zva_rtscan_local_replace(&r.priv, res.res), ZVA_RTSCAN_ERR_NO_WRITE);
    EXPECT_EQ(zva_rtscan_local_replace(&r.priv, nullptr), ZVA_RTSCAN_ERR_NO_WRITE);
    EXPECT_TRUE(log.Contains("replace_local_file(" + (dir / "f") + ") failed: can't be unlinked"));
    EXPECT_TRUE(log.Contains("delete_local_file(" + (dir / "f") + ") failed: can't be unlinked"));
    EXPECT_EQ(ReadFile(dir / "f"), "malware");
    // fd is still -1, so the flag refused before the file was ever opened.
    EXPECT_EQ(r.priv.fd, -1);
}

TEST(RtscanWriteBack, ReplaceKeepsOwnerAndModeNot0555) {
    ScratchDir dir;
    for (bool with_dir : {false, true}) {
        SCOPED_TRACE(with_dir);
        // Mode 0620, and owner 111:222 when running as root, must survive the replace. Without a
        // folder descriptor the record holds the file open; with one, it opens lazily.
        dir.Write("f", "malware", 0620);
        if (geteuid() == 0) {
            ASSERT_EQ(chown((dir / "f").c_str(), 111, 222), 0);
        }
        struct stat before;
        ASSERT_EQ(stat((dir / "f").c_str(), &before), 0);
        Record r(dir, "f", !with_dir, with_dir);
        Resource res(std::string(2500, 'z'));
        EXPECT_EQ(zva_rtscan_local_replace(&r.priv, res.res), 0);
        EXPECT_EQ(ReadFile(dir / "f"), std::string(2500, 'z'));
        struct stat after;
        ASSERT_EQ(stat((dir / "f").c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0620u);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        // A read after the replace sees the new content.
        char buf[4];
        uint32_t count = 0;
        // The read at position 0 returns "zzzz", the new content, not the content the record first
        // saw.
        ASSERT_EQ(zva_rtscan_local_read(&r.priv, buf, sizeof(buf), &count), 0);
        EXPECT_EQ(std::string(buf, count), "zzzz");
    }
}

TEST(RtscanWriteBack, ResourceFailingMidCopyKeepsTheOriginal) {
    ScratchDir dir;
    dir.Write("f", "malware");
    Record r(dir, "f", true, false);
    Resource res(std::string(4096, 'z'));
    ASSERT_EQ(brenic_standin_set_failure("KXReadResource", -9, 3), 0);
    EXPECT_EQ(zva_rtscan_local_replace(&r.priv, res.res), ZVA_RTSCAN_ERR_READ_RES);
    brenic_standin_clear_failures();
    EXPECT_EQ(ReadFile(dir / "f"), "malware");
}

// Kind 1 outside hook access is rewritten in place through a second descriptor.
TEST(RtscanWriteBack, ModifyInPlace) {
    ScratchDir dir;
    dir.Write("f", "a long infected content");
    // rtscan_hook_mode is 1 only for this test's scope.
    ScopedInt mode(rtscan_hook_mode, 1);
    Record r(dir, "f", true, false, ZVA_SCAN_KIND_HOOK);
    struct stat before;
    ASSERT_EQ(stat((dir / "f").c_str(), &before), 0);
    Resource res("short");
    EXPECT_EQ(zva_rtscan_local_replace(&r.priv, res.res), 0);
    EXPECT_EQ(ReadFile(dir / "f"), "short");
    struct stat after;
    ASSERT_EQ(stat((dir / "f").c_str(), &after), 0);
    // The inode is the same, so the file was rewritten in place. The shorter "short" left no trace
    // of the longer original.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // A failing KXLseekResource makes modify_local_file return REWIND.
    ASSERT_EQ(brenic_standin_set_failure("KXLseekResource", -4, 1), 0);
    EXPECT_EQ(modify_local_file(&r.priv, res.res), ZVA_RTSCAN_ERR_REWIND);
    brenic_standin_clear_failures();
}

// In-place rewrite: a resource that fails, or content that does not fit, leaves the
// original as it was.
TEST(RtscanWriteBack, ModifyFailuresKeepTheOriginal) {
    ScratchDir dir;
    ScopedInt mode(rtscan_hook_mode, 1);
    dir.Write("f", "original content");
    {
        Record r(dir, "f", true, false, ZVA_SCAN_KIND_HOOK);
        Resource res(std::string(4096, 'n'));
        ASSERT_EQ(brenic_standin_set_failure("KXReadResource", -6, 3), 0);
        EXPECT_EQ(modify_local_file(&r.priv, res.res), ZVA_RTSCAN_ERR_READ_RES);
        brenic_standin_clear_failures();
        EXPECT_EQ(ReadFile(dir / "f"), "original content");
    }
    {
        Record r(dir, "f", true, false, ZVA_SCAN_KIND_HOOK);
        // The write runs in a child process so the file-size limit does not bind this process. The
        // child shares the record's descriptors.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // SIGXFSZ is ignored, so a write past 1024 bytes fails with an error instead of
            // killing the child. Exit 100 marks a failed setrlimit.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {1024, 1024};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
            Resource res(std::string(8192, 'n'));
            // The error code is negative, so it is negated to become the exit status. The
            // 8192-byte content cannot fit under the 1024-byte limit, and the parent then finds
            // the original intact.
            _exit(-modify_local_file(&r.priv, res.res));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), -ZVA_RTSCAN_ERR_WRITE);
        EXPECT_EQ(ReadFile(dir / "f"), "original content");
    }
    {
        Record r(dir, "f", true, false, ZVA_SCAN_KIND_HOOK);
        Resource res(std::string(5000, 'L'));
        // Content longer than the original (5000 bytes) is written in full when nothing fails.
        EXPECT_EQ(modify_local_file(&r.priv, res.res), 0);
        EXPECT_EQ(ReadFile(dir / "f"), std::string(5000, 'L'));
    }
}

// Kind 1 under hook access reaches the stubs, whose reopen gives no descriptor.
TEST(RtscanWriteBack, HookAccessWithStubsRefusesWriteBack) {
    ScratchDir dir;
    dir.Write("f", "content");
    // With rtscan_hook_mode left as it is, a hook-kind record reaches the stubs. The reopen stub
    // gives no descriptor, so the replace returns NO_WRITE and the file is unchanged.
    Record r(dir, "f", true, false, ZVA_SCAN_KIND_HOOK);
    Resource res("x");
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(zva_rtscan_local_replace(&r.priv, res.res), ZVA_RTSCAN_ERR_NO_WRITE);
    EXPECT_TRUE(log.Contains("Unexpected function call: zva_rtscan_hook_reopen"));
    EXPECT_EQ(ReadFile(dir / "f"), "content");
}

TEST(RtscanHook, StubsAnswerZeroAndLogTheUnexpected) {
    zva_scan_priv p{};
    struct stat st{};
    kesp_file_attr_onaccess oa{};
    struct Case {
        const char *name;
        std::function<int()> call;
        bool logs;
    } cases[] = {
        {"zva_rtscan_hook_getattr", [&] { return zva_rtscan_hook_getattr(&p, &st); }, true},
        {"zva_rtscan_hook_getattr_onaccess", [&] { return zva_rtscan_hook_getattr_onaccess(&p, &oa); }, true},
        {"zva_rtscan_hook_truncate", [&] { return zva_rtscan_hook_truncate(&p, 5); }, true},
        {"zva_rtscan_hook_reopen", [&] { return zva_rtscan_hook_reopen(&p, 1); }, true},
        {"zva_rtscan_hook_unlink", [&] { return zva_rtscan_hook_unlink(&p); }, true},
        {"zva_rtscan_hook_load", [] { return zva_rtscan_hook_load(); }, true},
        {"zva_rtscan_hook_unload", [] { return zva_rtscan_hook_unload(); }, true},
        {"zva_rtscan_handle_crash", [] { zva_rtscan_handle_crash(); return 0; }, true},
        {"zva_rtscan_handle_set_kernel_exclusion", [] { zva_rtscan_handle_set_kernel_exclusion(nullptr); return 0; }, true},
        {"zva_rtscan_handle_async_scan", [] { return zva_rtscan_handle_async_scan(nullptr); }, true},
        {"rtscan_config_fn", [] { return rtscan_config_fn(nullptr) == nullptr ? 0 : 1; }, true},
        {"rtscan_hook_fn", [] { return rtscan_hook_fn(nullptr) == nullptr ? 0 : 1; }, true},
        {"zva_rtscan_handle_config", [] { return zva_rtscan_handle_config(nullptr); }, false},
        {"zva_rtscan_handle_purge_cache", [] { return zva_rtscan_handle_purge_cache(); }, false},
        {"rtscan_handle_query_driver_status", [] { return rtscan_handle_query_driver_status(); }, false},
        {"zva_rtscan_handle_global_config", [] { return zva_rtscan_handle_global_config(nullptr); }, false},
        {"zva_rtscan_handle_vm_config", [] { return zva_rtscan_handle_vm_config(nullptr); }, false},
        {"zva_rtscan_handle_reg_file_events", [] { return zva_rtscan_handle_reg_file_events(nullptr); }, false},
        {"zva_rtscan_handle_disable_hook", [] { return zva_rtscan_handle_disable_hook(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogMask mask(0xff);
        LogCapture log;
        EXPECT_EQ(c.call(), 0);
        // The space after the name keeps one name from matching a longer one, as
        // zva_rtscan_hook_getattr would otherwise match zva_rtscan_hook_getattr_onaccess.
        EXPECT_EQ(log.Contains(std::string("Unexpected function call: ") + c.name + " "), c.logs);
    }
    // Both arguments were value-initialized, so these zeros show that the stubs wrote nothing into
    // them.
    EXPECT_EQ(p.fd, 0);  // arguments untouched
    EXPECT_EQ(st.st_size, 0);
}

}  // namespace
