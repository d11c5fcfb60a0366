/* The engine's two computing callbacks and the module's own io-plugin, called
 * directly as the inventory engine calls them. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "brenic/brenic.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "metainv_core.h"
#include "metainv_test_support.h"

namespace {

// Holds an input and an output record as the engine passes them. Both are zeroed, so the output
// starts with no query bits and HashHelper's entry_flags is 0 unless a test sets it.
struct Query {
    metadata_input_s in;
    metadata_output_s out;
    Query(uint32_t wanted, const char *path)
    {
        memset(&in, 0, sizeof(in));
        memset(&out, 0, sizeof(out));
        in.version = out.version = 1;
        in.recordSize = 72;
        out.recordSize = 160;
        in.queryFlags = wanted;
        in.path = path;
    }
};

// These are the same four bits as HashHelper's kHashItems, so a full success outside FIPS mode
// sets exactly these.
const uint32_t kAllHashes =
    ZVINV_QUERY_MD5 | ZVINV_QUERY_SHA1 | ZVINV_QUERY_SHA256 | ZVINV_QUERY_PATH_SHA1;

}  // namespace

TEST(HashHelper, DigestsMatchReferenceValues)
{
    const struct {
        const char *name;
        std::string content;
        const char *md5, *sha1, *sha256;
    } cases[] = {
        {"empty", "", "D41D8CD98F00B204E9800998ECF8427E", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
         "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"abc", "abc", "900150983CD24FB0D6963F7D28E17F72", "A9993E364706816ABA3E25717850C26C9CD0D89D",
         "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {"million a", std::string(1000000, 'a'), "7707D6AE4E027C70EEA2A935C2296F21",
         "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F",
         "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
    };
    for (const auto &c : cases) {
        /* Whole 4096-byte reads, and a plug-in that hands out odd short pieces. */
        for (size_t chunk : {size_t(SIZE_MAX), size_t(1000)}) {
            MemFile file;
            file.data = c.content;
            file.chunk = chunk;
            file.pos = 0;
            KXIOPlugIn io = file.Plugin();
            // The first member is the plug-in and the second the engine context. HashHelper never
            // reads the engine context, so null is enough here.
            MetaUtilUserData_t user = {&io, nullptr};
            Query q(kAllHashes, "/some/path");
            ASSERT_EQ(HashHelper(&q.in, &q.out, &user), 0) << c.name;
            EXPECT_EQ(q.out.queryFlags, kAllHashes) << c.name;
            EXPECT_EQ(Hex(q.out.fileMD5, 16), c.md5) << c.name;
            EXPECT_EQ(Hex(q.out.fileSHA1, 20), c.sha1) << c.name;
            EXPECT_EQ(Hex(q.out.fileSHA256, 32), c.sha256) << c.name;
            // The path digest covers the path's bytes without the terminator, as strlen measures
            // them.
            EXPECT_EQ(Hex(q.out.filePathSHA1, 20), DigestHex("sha1", "/some/path")) << c.name;
            EXPECT_EQ(file.bytes_read, c.content.size()) << c.name << ": read once";
            EXPECT_EQ(file.pos, 0u) << c.name << ": sought back to the start";
        }
    }
}

TEST(HashHelper, ComputesOnlyWhatIsMissingButReadsTheWholeContent)
{
    MemFile file;
    file.data = std::string(10000, 'x');
    KXIOPlugIn io = file.Plugin();
    MetaUtilUserData_t user = {&io, nullptr};

    /* Nothing of ours wanted, or everything already there: no read at all. */
    for (uint32_t wanted : {uint32_t(ZVINV_QUERY_SIZE | ZVINV_QUERY_FILE_TYPE), kAllHashes}) {
        Query q(wanted, "p");
        if (wanted == kAllHashes)
            q.out.queryFlags = kAllHashes;
        EXPECT_EQ(HashHelper(&q.in, &q.out, nullptr), 0);
        EXPECT_EQ(HashHelper(&q.in, &q.out, &user), 0);
        EXPECT_EQ(file.seeks, 0);
    }

    /* Only the path SHA-1: the content digests come along all the same. */
    Query q(ZVINV_QUERY_PATH_SHA1, "p");
    // needed holds only the path bit, yet the content loop runs regardless, so all three content
    // digests are computed and flagged too.
    ASSERT_EQ(HashHelper(&q.in, &q.out, &user), 0);
    EXPECT_EQ(file.bytes_read, file.data.size());
    EXPECT_EQ(q.out.queryFlags, kAllHashes);
    EXPECT_EQ(Hex(q.out.fileSHA256, 32), DigestHex("sha256", file.data));
}

TEST(HashHelper, FipsModeLeavesMd5Out)
{
    // With FIPS mode on, the MD5 context is never created. The MD5 bit that was asked for stays
    // clear, while SHA-1 and SHA-256 are set anyway and the call succeeds.
    ScopedInt fips(kesp_fips_mode_on, 1);
    MemFile file;
    file.data = "abc";
    KXIOPlugIn io = file.Plugin();
    MetaUtilUserData_t user = {&io, nullptr};
    Query q(ZVINV_QUERY_MD5, "p");
    ASSERT_EQ(HashHelper(&q.in, &q.out, &user), 0);
    EXPECT_EQ(q.out.queryFlags, uint32_t(ZVINV_QUERY_SHA1 | ZVINV_QUERY_SHA256));
    EXPECT_EQ(Hex(q.out.fileSHA1, 20), DigestHex("sha1", "abc"));
}

TEST(HashHelper, FailuresKeepTheEntryItemsAndReturnFailure)
{
    LogMask mask(0xff);
    const uint32_t entry = ZVINV_QUERY_SIZE | ZVINV_QUERY_MTIME;
    struct {
        const char *name;
        size_t fail_at;
        int seek_fails_after;
        const char *line;
        bool seek_elsewhere = false; /* the seek succeeds but reports position 5 */
    } cases[] = {
        {"read error in the middle", 3 * 4096, -1, "[HashValues] Read file content failed: rc=-1, file=/f"},
        {"first seek fails", SIZE_MAX, 0, "[HASH] File seek failed: rc=-1, file=/f"},
        {"seek back fails", SIZE_MAX, 1, "[HASH] File seek failed: rc=-1, file=/f"},
        {"seek reports another position", SIZE_MAX, -1, "[HASH] File seek failed: rc=-1, file=/f", true},
    };
    for (const auto &c : cases) {
        LogCapture log;
        MemFile file;
        // The file is 20497 bytes, so a failure at 3*4096 comes after three whole pieces, in the
        // middle of the file.
        file.data = std::string(5 * 4096 + 17, 'q');
        file.fail_at = c.fail_at;
        file.seek_fails_after = c.seek_fails_after;
        KXIOPlugIn io = file.Plugin();
        // This seek reports success at position 5. SeekToStart turns that into rc -1 at the first
        // seek, before anything is read.
        if (c.seek_elsewhere)
            io.cf_Seek = [](void *, int64_t, int32_t *position, int) {
                *position = 5;
                return 0;
            };
        MetaUtilUserData_t user = {&io, nullptr};
        Query q(kAllHashes, "/f");
        q.out.queryFlags = entry;
        // result keeps ZVINV_STATUS_FAILURE unless the success path is reached.
        EXPECT_EQ(HashHelper(&q.in, &q.out, &user), 1) << c.name;
        // In the seek-back case the content and path bits were already set when the seek failed.
        // Restoring entry_flags at done is what removes them.
        EXPECT_EQ(q.out.queryFlags, entry) << c.name;
        EXPECT_TRUE(log.Contains(c.line)) << c.name;
        // Where the plug-in's seeks still work, the seek at done brings the position back to 0
        // even after a read error.
        if (c.seek_fails_after < 0) {
            EXPECT_EQ(file.pos, 0u) << c.name << ": sought back to the start on the way out";
        }
    }
}

/* The hashes cover the size the query gives (the size checked against the limit), or
 * the plug-in's size at the start when it gives none, never what a file grows by while
 * it is read: a file grown without end once held a scan worker for 50 GiB. */
TEST(HashHelper, ReadsNoFurtherThanTheSizeOfTheQuery)
{
    /* A plug-in over a file that keeps growing: any read gives more bytes; past 1 MiB it
     * fails, so a hash that would read on ends instead of holding the test. */
    struct Growing {
        uint64_t pos = 0;
        uint64_t read = 0;
        // This is what the size slot reports, fixed no matter how much has been read since.
        int32_t size_at_start = 5000;
        static int Read(void *priv, char *buffer, uint32_t length, uint32_t *count)
        {
            Growing *g = static_cast<Growing *>(priv);
            // That failure makes HashHelper return ZVINV_STATUS_FAILURE, which the ASSERT on its
            // result reports.
            if (g->read > (1u << 20))
                return -1;
            for (uint32_t i = 0; i < length; i++)
                buffer[i] = static_cast<char>('a' + (g->pos + i) % 26);
            g->pos += length;
            g->read += length;
            *count = length;
            return 0;
        }
        static int Seek(void *priv, int64_t offset, int32_t *position, int)
        {
            // Whence is ignored, since HashHelper only ever seeks to 0 with SEEK_SET.
            static_cast<Growing *>(priv)->pos = static_cast<uint64_t>(offset);
            if (position != nullptr)
                *position = static_cast<int32_t>(offset);
            return 0;
        }
        static int Size(void *priv, int32_t *size)
        {
            *size = static_cast<Growing *>(priv)->size_at_start;
            return 0;
        }
    };
    auto content = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s.push_back(static_cast<char>('a' + i % 26));
        return s;
    };
    // Traced through HashHelper: each request is the smaller of what is left and the 4096-byte
    // block. So 10000 is read as 4096, 4096 and 1808, and 4096 takes one read. A size of 0 makes
    // HashHelper ask cf_GetSize, giving 5000 = 4096 + 904.
    const struct {
        const char *name;
        uint64_t size; /* of the query; 0: none given */
        uint64_t hashed;
    } cases[] = {
        {"the query's size", 10000, 10000},
        {"a size of one piece", 4096, 4096},
        {"no size: the plug-in's at the start", 0, 5000},
    };
    for (const auto &c : cases) {
        Growing g;
        KXIOPlugIn io;
        // The record is zeroed so that every slot not set below is null.
        memset(&io, 0, sizeof(io));
        io.size = KX_IOPLUGIN_ENGINE_SIZE;
        io.priv = &g;
        io.cf_Read = Growing::Read;
        io.cf_Seek = Growing::Seek;
        io.cf_GetSize = Growing::Size;
        MetaUtilUserData_t user = {&io, nullptr};
        Query q(ZVINV_QUERY_SHA1, "/growing");
        // A nonzero size is used as it stands; cf_GetSize is asked only when the size is 0.
        q.in.size = c.size;
        ASSERT_EQ(HashHelper(&q.in, &q.out, &user), 0) << c.name;
        // This holds only if the last read asked for exactly the remainder, since Growing always
        // fills whatever is asked.
        EXPECT_EQ(g.read, c.hashed) << c.name;
        EXPECT_EQ(Hex(q.out.fileSHA1, 20), DigestHex("sha1", content(c.hashed))) << c.name;
    }
}

TEST(HashHelper, InvalidArgumentsGive3)
{
    LogMask mask(0xff);
    ScratchDir dir;
    std::string gone = dir / "gone";
    Query q(ZVINV_QUERY_SHA1, gone.c_str());
    // SHA-1 is needed, so the call reaches the user data check and rejects the null pointer.
    EXPECT_EQ(HashHelper(&q.in, &q.out, nullptr), 3) << "no user data";

    /* No plug-in: the module opens the path itself; a file that vanished cannot be. */
    MetaUtilUserData_t none = {nullptr, nullptr};
    {
        LogCapture log;
        // CreateMetaInvIOPlugin cannot open the missing path and returns null, so the plug-in
        // check rejects the call.
        EXPECT_EQ(HashHelper(&q.in, &q.out, &none), 3);
        // METAINV_LOG writes the severity after the slash and the file's own label after the
        // message. These lines therefore show which file logged which failure.
        EXPECT_TRUE(log.Contains("[zv_am/3] | open(" + gone + ") failed | metainv_ioplugin:"));
        EXPECT_TRUE(log.Contains("[zv_am/3] | Invalid IOPlugin for Hash calculation | metainv_hash:"));
    }
    /* On the virtual appliance the module never opens files itself. */
    WriteFile(gone, "abc");
    {
        ScopedInt zvva(kesp_running_on_zvva, 1);
        LogCapture log;
        // On zvva the module opens no plug-in of its own, even for an existing file, so no open()
        // line appears.
        EXPECT_EQ(HashHelper(&q.in, &q.out, &none), 3);
        EXPECT_FALSE(log.Contains("open("));
    }
    // Outside that scope, the same user data without a plug-in makes HashHelper open the file,
    // which now exists, and hash its three bytes.
    ASSERT_EQ(HashHelper(&q.in, &q.out, &none), 0);
    EXPECT_EQ(Hex(q.out.fileSHA1, 20), DigestHex("sha1", "abc"));

    /* A plug-in without its read slot is no plug-in. */
    MemFile file;
    KXIOPlugIn broken = file.Plugin();
    // Without cf_Read, the slot check rejects the plug-in before any digest context is created or
    // any read is made.
    broken.cf_Read = nullptr;
    MetaUtilUserData_t user = {&broken, nullptr};
    Query q2(ZVINV_QUERY_SHA1, "x");
    EXPECT_EQ(HashHelper(&q2.in, &q2.out, &user), 3);
}

TEST(MetaInvIOPlugin, RegularFilesOnly)
{
    ScratchDir dir;
    std::string file = dir / "f";
    WriteFile(file, "0123456789");
    std::string fifo = dir / "fifo";
    // This FIFO has no writer, so opening it for reading without O_NONBLOCK would wait for one.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_EQ(CreateMetaInvIOPlugin(nullptr), nullptr);
    EXPECT_EQ(CreateMetaInvIOPlugin((dir / "missing").c_str()), nullptr);
    // A folder opens read-only but then fails the S_ISREG check.
    EXPECT_EQ(CreateMetaInvIOPlugin(dir.Path().c_str()), nullptr) << "a folder";
    auto begin = std::chrono::steady_clock::now();
    // O_NONBLOCK lets the open return at once. S_ISREG then refuses the FIFO, and its descriptor
    // is closed.
    EXPECT_EQ(CreateMetaInvIOPlugin(fifo.c_str()), nullptr) << "a FIFO without writer";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2))
        << "opening a FIFO must not block";
    EXPECT_EQ(CreateMetaInvIOPlugin("/dev/null"), nullptr) << "a device";

    KXIOPlugIn *io = CreateMetaInvIOPlugin(file.c_str());
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->size, 72u);
    // These slots are never assigned, so calloc leaves them null.
    EXPECT_EQ(io->cf_SetSize, nullptr);
    EXPECT_EQ(io->cf_Replace, nullptr);
    EXPECT_EQ(io->cf_GetAttr, nullptr);
    EXPECT_EQ(io->cf_GetAttrEx, nullptr);
    EXPECT_EQ(io->cf_Free, nullptr);
    int fd = MetaInvIOPluginDescriptor(io);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    int32_t size = 0, pos = -1;
    uint32_t count = 0;
    char buffer[16] = {};
    EXPECT_EQ(io->cf_GetSize(io->priv, &size), 0);
    EXPECT_EQ(size, 10);
    // After a seek to 4, a 16-byte read stops at the file's 10 bytes and gives 6. The buffer was
    // zeroed, so the text is terminated.
    EXPECT_EQ(io->cf_Seek(io->priv, 4, &pos, SEEK_SET), 0);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(io->cf_Read(io->priv, buffer, sizeof(buffer), &count), 0);
    EXPECT_EQ(count, 6u);
    EXPECT_STREQ(buffer, "456789");
    // At the end the read succeeds with 0 bytes: reaching the end of the file is not an error.
    EXPECT_EQ(io->cf_Read(io->priv, buffer, sizeof(buffer), &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(io->cf_Seek(io->priv, 0, &pos, 99), -1) << "bad whence";
    // write() fails on the read-only descriptor, and the slot reports that as -1.
    EXPECT_EQ(io->cf_Write(io->priv, buffer, 1, &count), -1) << "opened read-only";
    FreeMetaInvIOPlugin(io);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
    FreeMetaInvIOPlugin(nullptr);
}

/* A file that grows while it is hashed is read no further than it was at open (a scan
 * once read 50 GiB of a file its owner kept growing sparsely). */
TEST(MetaInvIOPlugin, ReadsStopAtTheSizeAtOpen)
{
    for (bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "grown sparsely" : "appended");
        ScratchDir dir;
        std::string file = dir / "f";
        WriteFile(file, "0123456789");
        // The read limit is taken here from the size at open, which is 10 bytes.
        KXIOPlugIn *io = CreateMetaInvIOPlugin(file.c_str());
        ASSERT_NE(io, nullptr);
        if (sparse)
            ASSERT_EQ(truncate(file.c_str(), off_t(1) << 30), 0);
        else
            WriteFile(file, "0123456789 and what came later");
        std::string got;
        char buffer[4];
        uint32_t count = 0;
        // 64 reads of 4 bytes reach at most 256 bytes. A limit that is not kept therefore shows up
        // as extra text rather than as a long run.
        for (int i = 0; i < 64; i++) { /* what lies past the size at open is never reached */
            ASSERT_EQ(io->cf_Read(io->priv, buffer, sizeof(buffer), &count), 0);
            if (count == 0)
                break;
            got.append(buffer, count);
        }
        // The 10 bytes arrive as 4, 4 and 2, and then a read of 0 ends the loop.
        EXPECT_EQ(got, "0123456789");
        // SEEK_END takes the grown size from fstat. The target therefore lies past the size at
        // open, and the next read gives nothing.
        ASSERT_EQ(io->cf_Seek(io->priv, -4, nullptr, SEEK_END), 0);
        ASSERT_EQ(io->cf_Read(io->priv, buffer, sizeof(buffer), &count), 0);
        EXPECT_EQ(count, 0u);
        FreeMetaInvIOPlugin(io);
    }
}

/* Signed seeks from the start, the current position and the end; a refused seek
 * leaves the position where it was. */
TEST(MetaInvIOPlugin, SeekTable)
{
    ScratchDir dir;
    std::string file = dir / "f";
    WriteFile(file, "0123456789");
    KXIOPlugIn *io = CreateMetaInvIOPlugin(file.c_str());
    ASSERT_NE(io, nullptr);
    // Worked rows: -4 from SEEK_END at size 10 is 6. -5 from SEEK_CUR at 4 would be -1, so it is
    // refused and the position stays 4. INT64_MAX from the end overflows and is refused. INT64_MIN
    // from 2 does not overflow but is negative. INT32_MAX + 1 with SEEK_SET cannot be reported in
    // the 32-bit position field that is passed.
    struct {
        int64_t start;
        int64_t offset;
        int whence;
        int rc;
        int32_t position; /* after the call */
    } cases[] = {
        {0, 4, SEEK_SET, 0, 4},
        {3, 10, SEEK_SET, 0, 10},
        {3, 20, SEEK_SET, 0, 20}, /* a read-only file may be sought past its end */
        {3, -1, SEEK_SET, -1, 3},
        {4, 2, SEEK_CUR, 0, 6},
        {4, -4, SEEK_CUR, 0, 0},
        {4, -5, SEEK_CUR, -1, 4},
        {2, -4, SEEK_END, 0, 6},
        {2, 0, SEEK_END, 0, 10},
        {2, -10, SEEK_END, 0, 0},
        {2, -11, SEEK_END, -1, 2},
        {2, INT64_MAX, SEEK_END, -1, 2},
        {2, INT64_MIN, SEEK_CUR, -1, 2},
        {2, int64_t(INT32_MAX) + 1, SEEK_SET, -1, 2},
        {2, 0, 99, -1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.offset << " " << c.whence);
        int32_t pos = -1;
        // Each row first seeks to its own start and afterwards reads the position back with
        // SEEK_CUR 0. A refused seek must therefore leave the start unchanged.
        ASSERT_EQ(io->cf_Seek(io->priv, c.start, &pos, SEEK_SET), 0);
        pos = -1;
        EXPECT_EQ(io->cf_Seek(io->priv, c.offset, &pos, c.whence), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(pos, c.position);
        }
        int32_t now = -1;
        // While the position is known, SEEK_CUR uses the kept position rather than asking the
        // descriptor.
        ASSERT_EQ(io->cf_Seek(io->priv, 0, &now, SEEK_CUR), 0);
        EXPECT_EQ(now, c.position);
    }
    FreeMetaInvIOPlugin(io);
}

/* Beyond 2 GiB a position fits no 32-bit field: such a seek works only without one. */
TEST(MetaInvIOPlugin, SeekInAFileLargerThan2GiB)
{
    ScratchDir dir;
    std::string file = dir / "big";
    WriteFile(file, "");
    const off_t size = (off_t(3) << 30) + 4; /* sparse: takes no room */
    if (truncate(file.c_str(), size) != 0)
        GTEST_SKIP() << "no sparse 3 GiB file here";
    KXIOPlugIn *io = CreateMetaInvIOPlugin(file.c_str());
    ASSERT_NE(io, nullptr);
    int32_t pos = 7;
    // -4 from the end is 3 GiB, beyond INT32_MAX. With a position pointer the seek is refused, and
    // pos keeps its 7.
    EXPECT_EQ(io->cf_Seek(io->priv, -4, &pos, SEEK_END), -1);
    EXPECT_EQ(pos, 7) << "nothing reported";
    // With no pointer, nothing has to fit in 32 bits, so the seek goes through.
    EXPECT_EQ(io->cf_Seek(io->priv, -4, nullptr, SEEK_END), 0);
    // The first bytes start nonzero, so zeros after the read prove that the hole was read.
    char tail[8] = {1, 1, 1, 1};
    uint32_t count = 0;
    EXPECT_EQ(io->cf_Read(io->priv, tail, sizeof(tail), &count), 0);
    // Only 4 bytes lie before the size at open, though 8 were asked for.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(tail[0] | tail[1] | tail[2] | tail[3], 0);
    // Going back 3 GiB from 3 GiB + 4 lands on 4, which fits the field again.
    EXPECT_EQ(io->cf_Seek(io->priv, -(int64_t(3) << 30), nullptr, SEEK_CUR), 0);
    EXPECT_EQ(io->cf_Seek(io->priv, 0, &pos, SEEK_CUR), 0);
    EXPECT_EQ(pos, 4);
    FreeMetaInvIOPlugin(io);
}

/* getsize around the 32-bit limits (sparse files): a size the signed 32 bits cannot
 * hold is the slot's failure, never a wrapped number. */
TEST(MetaInvIOPlugin, SizePast2GiBIsAFailureNeverWrapped)
{
    // INT32_MAX bytes still fit, and 2 GiB is one past that. 4 GiB and 4 GiB + 64 KiB would wrap
    // to 0 and 65536 if cast.
    const struct {
        off_t length;
        int rc;
    } cases[] = {
        {(off_t(2) << 30) - 1, 0},
        {off_t(2) << 30, -1},
        {off_t(4) << 30, -1},
        {(off_t(4) << 30) + (64 << 10), -1},
    };
    ScratchDir dir;
    std::string file = dir / "big";
    WriteFile(file, "");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(truncate(file.c_str(), c.length), 0);
        // The open succeeds at any size; only getsize refuses.
        KXIOPlugIn *io = CreateMetaInvIOPlugin(file.c_str());
        ASSERT_NE(io, nullptr);
        int32_t size = 12345;
        EXPECT_EQ(io->cf_GetSize(io->priv, &size), c.rc);
        // A refused size leaves the output at its earlier value, 12345.
        EXPECT_EQ(size, c.rc == 0 ? static_cast<int32_t>(c.length) : 12345);
        FreeMetaInvIOPlugin(io);
    }
}

TEST(FileTypeHelper, AsksTheEngineThroughThePlugin)
{
    LogMask mask(0xff);
    int dummy_engine = 0;
    // FileTypeHelper dereferences engineContext as a KXHANDLE pointer, so the user data holds the
    // handle's address.
    KXHANDLE engine = &dummy_engine;
    MemFile file;
    file.data = "MZ\x90\x00";
    KXIOPlugIn io = file.Plugin();
    MetaUtilUserData_t user = {&io, &engine};

    {
        Query q(ZVINV_QUERY_SHA1, "/a.exe");
        // The type is not asked for, so the call succeeds before userData is looked at.
        EXPECT_EQ(FileTypeHelper(&q.in, &q.out, nullptr), 0) << "type not wanted";
        Query present(ZVINV_QUERY_FILE_TYPE, "/a.exe");
        present.out.queryFlags = ZVINV_QUERY_FILE_TYPE;
        EXPECT_EQ(FileTypeHelper(&present.in, &present.out, nullptr), 0) << "already there";
        EXPECT_EQ(file.seeks, 0);
    }
    Query q(ZVINV_QUERY_FILE_TYPE, "/a.exe");
    // Now the type is asked for and missing, so null user data is rejected.
    EXPECT_EQ(FileTypeHelper(&q.in, &q.out, nullptr), 3);
    {
        LogCapture log;
        MetaUtilUserData_t no_engine = {&io, nullptr};
        // User data without an engine context is rejected before any plug-in is opened.
        EXPECT_EQ(FileTypeHelper(&q.in, &q.out, &no_engine), 3);
        EXPECT_TRUE(log.Contains("[zv_am/3] | Invalid vsc for file type calculation | metainv_filetype:"));
    }
    {
        LogCapture log;
        ASSERT_EQ(FileTypeHelper(&q.in, &q.out, &user), 0);
        EXPECT_EQ(q.out.fileTypeMajor, KX_DT_EXE_MZ);
        EXPECT_EQ(q.out.fileTypeMinor, 0);
        // The success branch adds the query bit, so a later call skips the work.
        EXPECT_EQ(q.out.queryFlags, uint32_t(ZVINV_QUERY_FILE_TYPE));
        EXPECT_TRUE(log.Contains("[zv_am/6] | File type dt_type(7/0) for file=/a.exe | "));
    }
    {
        LogCapture log;
        // After this call the expected log shows KXResourceDataType returning -9, so the failure
        // branch runs.
        brenic_standin_fail_data_type(-9);
        Query failing(ZVINV_QUERY_FILE_TYPE, "/a.exe");
        failing.out.queryFlags = ZVINV_QUERY_SHA1;
        EXPECT_EQ(FileTypeHelper(&failing.in, &failing.out, &user), 1);
        // The setting is put back right after the failing call, so later calls do not fail.
        brenic_standin_fail_data_type(0);
        EXPECT_EQ(failing.out.fileTypeMajor, -2);
        EXPECT_EQ(failing.out.fileTypeMinor, -2);
        // The failure branch never touches queryFlags: the SHA-1 bit stays, and the type bit stays
        // clear.
        EXPECT_EQ(failing.out.queryFlags, uint32_t(ZVINV_QUERY_SHA1));
        EXPECT_TRUE(log.Contains("[zv_am/5] | KXResourceDataType() failed: -9 | "));
    }
}

TEST(FileTypeHelper, OpensThePathWithoutAPlugin)
{
    ScratchDir dir;
    std::string path = dir / "script";
    WriteFile(path, "#!/bin/sh\nexit 0\n");
    int dummy_engine = 0;
    KXHANDLE engine = &dummy_engine;
    // With no plug-in but an engine, the helper opens the path itself and frees that plug-in
    // before returning.
    MetaUtilUserData_t user = {nullptr, &engine};
    Query q(ZVINV_QUERY_FILE_TYPE, path.c_str());
    ASSERT_EQ(FileTypeHelper(&q.in, &q.out, &user), 0);
    EXPECT_EQ(q.out.fileTypeMajor, KX_DT_TEXT_SCRIPT);
    EXPECT_EQ(q.out.fileTypeMinor, KX_DST_SCRIPT_SHEBANG);

    ScopedInt zvva(kesp_running_on_zvva, 1);
    Query q2(ZVINV_QUERY_FILE_TYPE, path.c_str());
    LogCapture log;
    // On zvva the module never opens the file, so the missing plug-in is an error.
    EXPECT_EQ(FileTypeHelper(&q2.in, &q2.out, &user), 3);
    EXPECT_TRUE(log.Contains("Invalid IOPlugin for file type calculation"));
}
