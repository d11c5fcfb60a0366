// The AM scan io-plugin: which paths give a plug-in, the codes and texts of every slot,
// the typed attribute records, delete and replace.
#include "amscan_ioplugin.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "brenic/brenic.h"
#include "brenic/brenic_standin.h"
#include "kesp_test_support.h"
#include "zv_test_support.h"

// The system calls a read of the plug-in costs: this program's lseek counts itself and
// goes on to the C library's.
std::atomic<int> g_lseeks{0};

// Defining lseek with C linkage in the test program puts it ahead of the C library's, so every
// lseek the plug-in makes passes through here and is counted in g_lseeks. Tests take the
// difference of g_lseeks around a call to show how many seeks that call cost.
extern "C" off_t lseek(int fd, off_t offset, int whence) {
    using Lseek = off_t (*)(int, off_t, int);
    // RTLD_NEXT finds the next lseek after this program in lookup order. That is the C library's,
    // not this wrapper, so there is no recursion. The static local resolves it once, on the first
    // call.
    static const Lseek next = reinterpret_cast<Lseek>(dlsym(RTLD_NEXT, "lseek"));
    // The count is taken before the call is handed on, so a seek that fails is counted too.
    g_lseeks.fetch_add(1);
    return next(fd, offset, whence);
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

struct Plugin {
    // A fd of -1 makes the plug-in open the path itself; any other descriptor is handed to it. The
    // image path and extra text are null, and the two values are 1 and 2.
    explicit Plugin(const std::string &path, int fd = -1)
        : p(CreateAmscanIOPlugin(path.c_str(), nullptr, 1, 2, fd, nullptr)) {}
    // Runs even when creation returned null; AllSlotsAndCopies shows FreeAmscanIOPlugin accepts
    // null.
    ~Plugin() { FreeAmscanIOPlugin(p); }
    // Only valid when p is non-null; callers assert that first.
    AmscanIOPluginData *Data() const { return static_cast<AmscanIOPluginData *>(p->priv); }
    KXIOPlugIn *p;
};

// Creation copies the strings and both values into the private data, fills the slots with the
// module's functions, and opens its own descriptor. Free closes that descriptor.
TEST(AmscanCreate, AllSlotsAndCopies) {
    ScratchDir dir;
    std::string path = dir.Write("f", "hello");
    KXIOPlugIn *p = CreateAmscanIOPlugin(path.c_str(), "/bin/img", 7, 9, -1, "extra");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size, 72u);
    auto *d = static_cast<AmscanIOPluginData *>(p->priv);
    EXPECT_GE(d->fd, 0);
    EXPECT_STREQ(d->path, path.c_str());
    EXPECT_STREQ(d->proc_img_path, "/bin/img");
    EXPECT_STREQ(d->extra, "extra");
    EXPECT_EQ(d->value1, 7u);
    EXPECT_EQ(d->value2, 9u);
    EXPECT_EQ(p->cf_GetSize, ioplugin_getsize);
    EXPECT_EQ(p->cf_GetAttr, ioplugin_getattr);
    EXPECT_EQ(p->cf_Free, FreeAmscanIOPlugin);
    EXPECT_EQ(p->cf_Ioctl, ioplugin_ioctl);
    int fd = d->fd;
    int flags = fcntl(fd, F_GETFL);
    // The plug-in's own descriptor is non-blocking and close-on-exec, so a child process started
    // by the daemon does not inherit it.
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    FreeAmscanIOPlugin(p);
    // F_GETFD on a closed number gives -1. This holds only while nothing else reuses the number
    // between the free and this check.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
    FreeAmscanIOPlugin(nullptr);
}

// Paths that give no plug-in, each with its text; none of them blocks.
TEST(AmscanCreate, RefusedPaths) {
    ScratchDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string target = dir.Write("target", "x");
    std::string link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    struct Case {
        const char *path;
        std::string log;
    } cases[] = {
        {nullptr, "Invalid parameter"},
        {"", "Invalid parameter"},
        {"/dev/null", "/dev/null is not a regular file, skip"},
        {fifo.c_str(), fifo + " is not a regular file, skip"},
        {dir.Path().c_str(), dir.Path() + " is not a regular file, skip"},
        {"/no/such/file", "stat(/no/such/file) failed: 2(No such file or directory)"},
        /* refused on sight, not by a failed open: what it names is never looked at */
        {link.c_str(), link + " is a symbolic link, skip"},
    };
    // Each case gets a fresh capture, so a text logged by one case cannot satisfy the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        LogMask mask(0xff);
        LogCapture log;
        // A fd of -1 makes creation look at the path itself, which is where these refusals come
        // from.
        EXPECT_EQ(CreateAmscanIOPlugin(c.path, nullptr, 0, 0, -1, nullptr), nullptr);
        EXPECT_TRUE(log.Contains(c.log)) << c.log;
    }
}

// Why a path cannot be opened for a scan, as the synchronous scan reports it.
TEST(AmscanOpen, RefusalsAsErrorNumbers) {
    ScratchDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string target = dir.Write("target", "x");
    std::string link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string dangling = dir / "dangling";
    ASSERT_EQ(symlink((dir / "gone").c_str(), dangling.c_str()), 0);
    struct Case {
        const char *path;
        // The expected result is a negated errno value, never a descriptor.
        int rc;
    } cases[] = {
        {nullptr, -EINVAL},          {"", -EINVAL},
        {"/dev/null", -EINVAL},      {fifo.c_str(), -EINVAL},
        {dir.Path().c_str(), -EISDIR}, {"/no/such/file", -ENOENT},
        {link.c_str(), -ELOOP},      {dangling.c_str(), -ELOOP},
    };
    // Both links give -ELOOP, and the dangling one gives -ELOOP rather than -ENOENT. So the link
    // is refused before what it names would be looked up.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        EXPECT_EQ(AmscanOpenRegularFile(c.path), c.rc);
    }
    // On success the result is the descriptor itself, non-blocking, and the caller must close it.
    int fd = AmscanOpenRegularFile(target.c_str());
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
}

// The plug-in's own open: root's link in a folder only root can change is followed and
// the plug-in names the file as reached; a user's link on the way is read through, and
// delete and replace refuse (nothing touched).
TEST(AmscanCreate, LinksOnTheWay) {
    // chown and lchown below need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to a user";
    ScratchDir scratch;
    char real[PATH_MAX];
    // The real path gives top no link of its own, so the path comparisons at 165 and 175 see only
    // the links this test makes.
    ASSERT_NE(realpath(scratch.Path().c_str(), real), nullptr);
    const std::string top = real;
    // Made by root with mode 0700, so only root can change what lies under root.
    ASSERT_EQ(mkdir((top + "/root").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(top + "/root/f", "ROOT'S"));
    // The links folder and its link r are root's, in a folder only root can write: the case that
    // is followed.
    ASSERT_EQ(mkdir((top + "/links").c_str(), 0755), 0);
    ASSERT_EQ(symlink((top + "/root").c_str(), (top + "/links/r").c_str()), 0);
    ASSERT_EQ(mkdir((top + "/home").c_str(), 0755), 0);
    // The user id 4242 is a non-root owner, so the home folder and the link in it count as
    // changeable by a user.
    ASSERT_EQ(chown((top + "/home").c_str(), 4242, 4243), 0);
    ASSERT_EQ(symlink((top + "/root").c_str(), (top + "/home/d").c_str()), 0);
    // lchown changes the link's own owner; chown would change the folder it points to.
    ASSERT_EQ(lchown((top + "/home/d").c_str(), 4242, 4243), 0);

    KXIOPlugIn *p = CreateAmscanIOPlugin((top + "/links/r/f").c_str(), nullptr, 0, 0, -1, nullptr);
    ASSERT_NE(p, nullptr);
    // Through root's link, the stored path is the file as reached, and no_act stays 0.
    EXPECT_STREQ(static_cast<AmscanIOPluginData *>(p->priv)->path, (top + "/root/f").c_str());
    EXPECT_EQ(static_cast<AmscanIOPluginData *>(p->priv)->no_act, 0);
    FreeAmscanIOPlugin(p);

    const std::string via = top + "/home/d/f";
    // Runs once for delete (null resource) and once for replace, both through the user's link.
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replace" : "delete");
        p = CreateAmscanIOPlugin(via.c_str(), nullptr, 0, 0, -1, nullptr);
        ASSERT_NE(p, nullptr);
        auto *d = static_cast<AmscanIOPluginData *>(p->priv);
        // Through the user's link, the path is kept as given and no_act is 1. Reading still works,
        // as the next lines show.
        EXPECT_STREQ(d->path, via.c_str());
        EXPECT_EQ(d->no_act, 1);
        char buffer[16] = {};
        uint32_t count = 0;
        EXPECT_EQ(p->cf_Read(p->priv, buffer, sizeof(buffer), &count), 0);
        EXPECT_EQ(std::string(buffer, count), "ROOT'S");
        LogMask mask(0xff);
        LogCapture log;
        Resource r("CLEANED");
        // Both operations return AMSCAN_ERR_MOVED and log their own verb, and the file at 187
        // keeps its content.
        EXPECT_EQ(p->cf_Replace(p->priv, replace ? r.res : nullptr), AMSCAN_ERR_MOVED);
        EXPECT_TRUE(log.Contains(std::string(replace ? "replace(" : "unlink(") + via +
                                 ") refused: a link a user can change lies on its way"));
        EXPECT_EQ(ReadFile(top + "/root/f"), "ROOT'S");
        FreeAmscanIOPlugin(p);
    }
}

// A handed-over descriptor is used as is. Neither the path (which does not exist) nor the
// descriptor's type (a pipe) is checked.
TEST(AmscanCreate, DescriptorTakenOverUnchecked) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    KXIOPlugIn *p = CreateAmscanIOPlugin("/pipe", nullptr, 0, 0, fds[0], nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<AmscanIOPluginData *>(p->priv)->fd, fds[0]);
    // Free closes fds[0], which the plug-in took over, so only the write end is closed here.
    FreeAmscanIOPlugin(p);
    close(fds[1]);
}

TEST(AmscanSlots, SizeSeekReadWrite) {
    ScratchDir dir;
    std::string path = dir.Write("f", "0123456789");
    Plugin pl(path);
    ASSERT_NE(pl.p, nullptr);
    void *d = pl.p->priv;
    int32_t size = 0;
    ASSERT_EQ(ioplugin_getsize(d, &size), 0);
    EXPECT_EQ(size, 10);
    int32_t pos = -1;
    // Seeking from the end: 10 - 4 = 6, reported through pos.
    ASSERT_EQ(ioplugin_seek(d, -4, &pos, SEEK_END), 0);
    EXPECT_EQ(pos, 6);
    char buf[16] = {};
    uint32_t count = 0;
    ASSERT_EQ(ioplugin_read(d, buf, sizeof(buf), &count), 0);
    EXPECT_EQ(std::string(buf, count), "6789");
    // A read at the end succeeds with count 0; end of file is not an error.
    ASSERT_EQ(ioplugin_read(d, buf, sizeof(buf), &count), 0);
    EXPECT_EQ(count, 0u);
    // A resulting position below zero fails, and so does an unknown whence such as 7.
    EXPECT_EQ(ioplugin_seek(d, -1, &pos, SEEK_SET), -1);
    EXPECT_EQ(ioplugin_seek(d, 0, &pos, 7), -1);
    // A position past 32 bits fails when the caller asks for it, and stays put.
    ASSERT_EQ(ioplugin_seek(d, 3, &pos, SEEK_SET), 0);
    // 5 << 30 is 5 GiB, past what the int32 pos can hold. With pos asked for, both SEEK_SET and
    // SEEK_CUR fail and the descriptor stays at 3. With no pos asked for, the same seek succeeds.
    EXPECT_EQ(ioplugin_seek(d, (int64_t)5 << 30, &pos, SEEK_SET), -1);
    EXPECT_EQ(ioplugin_seek(d, (int64_t)5 << 30, &pos, SEEK_CUR), -1);
    EXPECT_EQ(lseek(pl.Data()->fd, 0, SEEK_CUR), 3);
    EXPECT_EQ(ioplugin_seek(d, (int64_t)5 << 30, nullptr, SEEK_SET), 0);
    // The descriptor is read-only: writes and set-size fail.
    EXPECT_EQ(ioplugin_write(d, buf, 1, &count), -1);
    EXPECT_EQ(ioplugin_setsize(d, 0), -1);
    EXPECT_EQ(ReadFile(path), "0123456789");
}

// A file that grows while it is scanned is read no further than it was when the plug-in
// was made (a scan once read 50 GiB of a file its owner kept growing sparsely), whether
// the plug-in opened the file or was given its descriptor; the daemon's own set-size and
// writes move the end. The cap costs no system call of its own: the plug-in keeps the
// position (asked of the descriptor once at most, before the first seek), so its reads
// make no lseek.
TEST(AmscanSlots, ReadsStopAtTheSizeAtOpen) {
    const struct {
        const char *name;
        bool given_fd;
        const char *grow; // "append" (written in place) or "sparse"
    } cases[] = {
        {"opened, appended", false, "append"},
        {"opened, grown sparsely by 1 GiB", false, "sparse"},
        {"given, appended", true, "append"},
        {"given, grown sparsely by 1 GiB", true, "sparse"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string path = dir.Write("f", "0123456789");
        // The given descriptor is opened read-write so that the set-size and write at the end of
        // the loop can succeed.
        Plugin pl(path, c.given_fd ? open(path.c_str(), O_RDWR | O_CLOEXEC) : -1);
        ASSERT_NE(pl.p, nullptr);
        void *d = pl.p->priv;
        // The file grows only after the plug-in is made, so the size at open stays 10.
        if (std::string(c.grow) == "append")
            WriteFile(path, "0123456789 and what came later");
        else
            ASSERT_EQ(truncate(path.c_str(), (off_t)1 << 30), 0);
        // At most 64 reads of 4 bytes: what lies past the size at open is never reached.
        std::string got;
        // With 4-byte reads, the 10 bytes come in 4, 4 and 2, then a read of 0 ends the loop.
        char buf[4];
        uint32_t count = 0;
        int lseeks = g_lseeks.load();
        for (int i = 0; i < 64; i++) {
            ASSERT_EQ(ioplugin_read(d, buf, sizeof(buf), &count), 0);
            if (count == 0) break;
            got.append(buf, count);
        }
        // The whole loop costs at most one lseek: the single position query before the first seek.
        EXPECT_LE(g_lseeks.load() - lseeks, 1);
        EXPECT_EQ(got, "0123456789");
        int32_t pos = -1;
        ASSERT_EQ(ioplugin_seek(d, 8, &pos, SEEK_SET), 0);
        lseeks = g_lseeks.load();
        // From 8, a 4-byte read is capped at the size at open and gives 2 bytes. The next read
        // gives 0, and neither read makes an lseek.
        ASSERT_EQ(ioplugin_read(d, buf, sizeof(buf), &count), 0);
        ASSERT_EQ(ioplugin_read(d, buf + 2, 2, &count), 0);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(g_lseeks.load() - lseeks, 0);
        EXPECT_EQ(std::string(buf, 2), "89");
        // SEEK_END counts from the file's current end: 30 - 4 = 26 when appended, 1 GiB - 4 when
        // sparse. Both lie past the cap of 10, so the read gives 0.
        ASSERT_EQ(ioplugin_seek(d, -4, nullptr, SEEK_END), 0);
        ASSERT_EQ(ioplugin_read(d, buf, sizeof(buf), &count), 0);
        EXPECT_EQ(count, 0u) << "the end as it is now lies past the size at open";
        if (!c.given_fd) continue;
        // Set-size and writes through the plug-in (a clean's write-back) move the end.
        ASSERT_EQ(ioplugin_setsize(d, 12), 0);
        ASSERT_EQ(ioplugin_seek(d, 12, &pos, SEEK_SET), 0);
        char more[] = "ab";
        ASSERT_EQ(ioplugin_write(d, more, 2, &count), 0);
        ASSERT_EQ(ioplugin_seek(d, 8, &pos, SEEK_SET), 0);
        char all[16];
        ASSERT_EQ(ioplugin_read(d, all, sizeof(all), &count), 0);
        EXPECT_EQ(std::string(all, count), ReadFile(path).substr(8));
        EXPECT_EQ(count, 6u);
    }
}

// A size the slot's signed 32 bits cannot hold is a getsize failure, never a wrapped
// number (4 GiB + 64 KiB once read as 64 KiB, 4 GiB as 0). Sparse files: no disk used.
TEST(AmscanSlots, SizePast2GiBIsAFailureNeverWrapped) {
    // 2 GiB - 1 is INT32_MAX, the largest size that fits. Anything from 2 GiB up must fail,
    // including 4 GiB, which would wrap to 0, and 4 GiB + 64 KiB, which would wrap to 65536.
    const struct {
        off_t length;
        int rc;
    } cases[] = {
        {((off_t)2 << 30) - 1, 0},
        {(off_t)2 << 30, -1},
        {(off_t)4 << 30, -1},
        {((off_t)4 << 30) + (64 << 10), -1},
        {((off_t)5 << 30) + 7, -1},
    };
    ScratchDir dir;
    std::string path = dir.Write("big", "");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // Extending an empty file with truncate makes it sparse.
        ASSERT_EQ(truncate(path.c_str(), c.length), 0);
        // A new plug-in per length, so the size at open is that case's length.
        Plugin pl(path);
        LogCapture log;
        // The sentinel shows that a failing getsize leaves the out value unwritten.
        int32_t size = 12345;
        EXPECT_EQ(ioplugin_getsize(pl.p->priv, &size), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(size, (int32_t)c.length);
        } else {
            EXPECT_EQ(size, 12345);
            EXPECT_TRUE(log.Contains("does not fit the 32-bit size"));
        }
    }
}

TEST(AmscanSlots, GetAttrTimes) {
    ScratchDir dir;
    std::string path = dir.Write("f", "x");
    Plugin pl(path);
    FILETIMEDATA ft;
    // Filling with 0xee makes any field the call leaves unwritten show up in the checks.
    memset(&ft, 0xee, sizeof(ft));
    ft.size = sizeof(ft);
    // Only kind 1 is supported here; kind 2 gives NO_SUPP_ERR.
    EXPECT_EQ(ioplugin_getattr(pl.p->priv, 2, &ft), NO_SUPP_ERR);
    ASSERT_EQ(ioplugin_getattr(pl.p->priv, 1, &ft), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(ft.flags, 6u);
    EXPECT_EQ(ft.CreateTime, 0);
    // The times come from stat in whole seconds, and CreateTime is 0.
    EXPECT_EQ(ft.LastAccessTime, (int64_t)st.st_atime);
    EXPECT_EQ(ft.LastWriteTime, (int64_t)st.st_mtime);
    // A size field below the record's 32 bytes is refused, and the log gives both numbers. A null
    // record and null private data are refused the same way.
    ft.size = 16;
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(ioplugin_getattr(pl.p->priv, 1, &ft), AMSCAN_ERR_BAD_STATE);
    EXPECT_TRUE(log.Contains("pfd->size (16) < sizeof(FILETIMEDATA) (32)"));
    EXPECT_EQ(ioplugin_getattr(pl.p->priv, 1, nullptr), AMSCAN_ERR_BAD_STATE);
    EXPECT_EQ(ioplugin_getattr(nullptr, 1, &ft), AMSCAN_ERR_BAD_STATE);
}

// getattr_ex: kinds, buffer sizes, codes, bytes written and the out size.
TEST(AmscanSlots, GetAttrExTable) {
    ScratchDir dir;
    std::string path = dir.Write("f", "hello");
    Plugin pl(path);
    int fd = pl.Data()->fd;
    struct Case {
        unsigned long kinds;
        int32_t capacity;
        int rc;
        // On failure the out size is left as the capacity; on success it is the bytes written.
        int32_t out;       // expected *size afterwards
        std::string log;   // expected text, or empty
    } cases[] = {
        {0x1001, 176, 0, 176, ""},
        {0x1000, 104, 0, 104, ""},
        {0x1, 72, 0, 72, ""},
        {0x1001, 150, -1, 150,
         "ioplugin_getattr_ex(" + std::to_string(fd) + ") failed: buffer too small(46<72)"},
        {0x1000, 103, -1, 103,
         "ioplugin_getattr_ex(" + std::to_string(fd) + ") failed: buffer too small(103<104)"},
        {0x1, 71, -1, 71, "buffer too small(71<72)"},
        {0x8, 2000, AMSCAN_ERR_NO_ONACCESS, 2000, ""},
        {0x1008, 2000, AMSCAN_ERR_NO_ONACCESS, 2000, ""},
        {0x0, 200, 0, 0, ""},
        {0x2, 200, 0, 0, ""},
    };
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.kinds) + "/" + std::to_string(c.capacity));
        // Eight spare bytes of 0xab show any write past the capacity at 417. The same fill shows
        // which fields are left unwritten.
        std::vector<unsigned char> buf(c.capacity + 8, 0xab);
        int32_t size = c.capacity;
        LogMask mask(0xff);
        LogCapture log;
        EXPECT_EQ(ioplugin_getattr_ex(pl.p->priv, c.kinds, buf.data(), &size), c.rc);
        EXPECT_EQ(size, c.out);
        if (!c.log.empty()) {
            EXPECT_TRUE(log.Contains(c.log)) << c.log;
        }
        if (c.rc == 0 && (c.kinds & 0x1000)) {
            kesp_file_attr_stat r;
            memcpy(&r, buf.data(), sizeof(r));
            EXPECT_EQ(r.type, 0x1000u);
            // body_size is the record size less a 16-byte header: 104 - 88, and 72 - 56 for the
            // basic record.
            EXPECT_EQ(r.body_size, 88u);
            EXPECT_EQ(r.reserved, 0xababababu);  // left unwritten
            EXPECT_EQ(r.size, 5u);
            EXPECT_EQ(r.ino, (uint64_t)st.st_ino);
            // Times are whole stat seconds scaled to nanoseconds; the sub-second part is not
            // carried.
            EXPECT_EQ(r.mtime, (uint64_t)st.st_mtime * 1000000000ull);
        }
        if (c.rc == 0 && (c.kinds & 0x1)) {
            // When both kinds are asked for, the basic record follows the 104-byte stat record.
            size_t at = (c.kinds & 0x1000) ? 104 : 0;
            kesp_file_attr_basic b;
            memcpy(&b, buf.data() + at, sizeof(b));
            EXPECT_EQ(b.type, 1u);
            EXPECT_EQ(b.body_size, 56u);
            // reserved is zeroed, while reserved2 and usn keep the fill and are never written.
            EXPECT_EQ(b.reserved, 0u);
            EXPECT_EQ(b.reserved2, 0xababababu);
            EXPECT_EQ(b.usn, 0xababababababababull);
            EXPECT_EQ(b.mode, (uint32_t)st.st_mode);
            EXPECT_EQ(b.size, 5u);
            EXPECT_EQ(b.uid, (uint32_t)st.st_uid);
            EXPECT_EQ(b.ctime, (uint64_t)st.st_ctime * 1000000000ull);
        }
        EXPECT_EQ(buf[c.capacity], 0xab);  // nothing past the capacity
    }
}

TEST(AmscanDelete, MovedFileIsFoundThroughItsDescriptor) {
    ScratchDir dir;
    std::string path = dir.Write("f", "bad");
    Plugin pl(path);
    std::string moved = dir / "moved";
    // The rename happens after creation, so the stored path no longer names the file.
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    LogMask mask(0xff);
    LogCapture log;
    // Delete reaches the renamed file through the open descriptor, removes it, and sets fd to -1.
    EXPECT_EQ(ioplugin_replace(pl.p->priv, nullptr), 0);
    EXPECT_FALSE(FileExists(moved));
    EXPECT_EQ(pl.Data()->fd, -1);
    EXPECT_TRUE(log.Contains("ioplugin_replace() - amscan_delete(): doing"));
    EXPECT_TRUE(log.Contains("ioplugin_replace() - amscan_delete(): done = 0"));
}

TEST(AmscanDelete, RemovedFileIsMinus2) {
    ScratchDir dir;
    std::string path = dir.Write("f", "bad");
    Plugin pl(path);
    ASSERT_EQ(unlink(path.c_str()), 0);
    LogMask mask(0xff);
    LogCapture log;
    // A file already unlinked gives AMSCAN_ERR_NOENT, and the log names the path given at
    // creation.
    EXPECT_EQ(ioplugin_replace(pl.p->priv, nullptr), AMSCAN_ERR_NOENT);
    EXPECT_TRUE(log.Contains("org_path=" + path));
}

TEST(AmscanReplace, CleanContentKeepsOwnerAndMode) {
    ScratchDir dir;
    std::string path = dir.Write("f", "INFECTED", 0751);
    // Only root can give the file another owner; otherwise ownership is checked as the test
    // user's.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 321, 654), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    Plugin pl(path);
    Resource r(std::string(3000, 'c'));
    LogMask mask(0xff);
    LogCapture log;
    // A 3000-byte clean resource replaces the content, and the mode bits and owner stay as before.
    // On success the descriptor is closed and fd is -1.
    EXPECT_EQ(ioplugin_replace(pl.p->priv, r.res), 0);
    EXPECT_TRUE(log.Contains("ioplugin_replace() - amscan_replace(): done = 0"));
    EXPECT_EQ(ReadFile(path), std::string(3000, 'c'));
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(pl.Data()->fd, -1);
}

TEST(AmscanReplace, FailuresKeepTheOriginal) {
    struct Case {
        const char *function;
        int after;
        int expect;
    } cases[] = {
        {"KXLseekResource", 1, AMSCAN_ERR_REWIND},
        {"KXReadResource", 1, AMSCAN_ERR_READ_RES},
        {"KXReadResource", 2, AMSCAN_ERR_READ_RES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.function) + "@" + std::to_string(c.after));
        ScratchDir dir;
        std::string path = dir.Write("f", "INFECTED");
        Plugin pl(path);
        Resource r(std::string(5000, 'c'));
        ASSERT_EQ(brenic_standin_set_failure(c.function, -3, c.after), 0);
        EXPECT_EQ(ioplugin_replace(pl.p->priv, r.res), c.expect);
        brenic_standin_clear_failures();
        // A failed rewind or read of the resource leaves the original content, and the descriptor
        // stays open.
        EXPECT_EQ(ReadFile(path), "INFECTED");
        EXPECT_GE(pl.Data()->fd, 0);  // still open: the scan may go on
    }
}

TEST(AmscanIoctl, ResultOfTheDeviceCall) {
    ScratchDir dir;
    std::string path = dir.Write("f", "x");
    Plugin pl(path);
    int value = 0;
    // The request goes to the plug-in's descriptor: FIONREAD on a 1-byte file at offset 0 gives 1.
    // Null private data gives -1.
    EXPECT_EQ(ioplugin_ioctl(pl.p->priv, FIONREAD, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(ioplugin_ioctl(nullptr, FIONREAD, &value), -1);
}

}  // namespace
