/* File hashes: the hash settings of a configuration (limits, FIPS mode, the flag bits of
 * hash_bits), hashes through the real metadata inventory module loaded beside the
 * framework and the dispatcher (compared with md5sum, sha1sum and sha256sum of the same
 * file), and the query, the getters' order and the clean-up rule through a stand-in
 * answering in the inventory's place. */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "amscan_ioplugin.h"
#include "kesp_test_support.h"
#include "kesp_utilMetaInv/metainv_util.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "scanctrl_test_util.h"

namespace {

constexpr uint32_t kScanId = 0x9;
constexpr uint32_t kAll = SCTRL_HASH_MD5 | SCTRL_HASH_SHA1 | SCTRL_HASH_SHA256;
constexpr uint64_t kMtime = 1600000000;

std::string Framed(int severity, const std::string &text)
{
    return "[zv_am/" + std::to_string(severity) + "] | " + text + " | ";
}

std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

/* The first word a command prints for a shell line, upper-cased. */
std::string CommandDigest(const std::string &line)
{
    FILE *pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen " << line;
        return "";
    }
    char buffer[256] = {0};
    if (fgets(buffer, sizeof(buffer), pipe) == nullptr)
        ADD_FAILURE() << "no output from " << line;
    EXPECT_EQ(pclose(pipe), 0) << line;
    std::string out(buffer);
    return Upper(out.substr(0, out.find(' ')));
}

std::string Quoted(const std::string &text) { return "'" + text + "'"; }

std::string Hex(const unsigned char *data, size_t length)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xf];
    }
    return out;
}

/* A scan result of one file, freed with the scope. */
struct HashResult {
    HashResult(const std::string &path, uint64_t size, uint32_t wanted)
        : r(kesp_event_new_scan_result())
    {
        r->target = strdup(path.c_str());
        r->target_size = size;
        r->target_mtime = kMtime;
        r->scan_id = kScanId;
        kesp_vm_id_copy(r->vm_id, "vm-1");
        r->hash_value_cal_enabled = 1;
        r->wanted_hash_types = wanted;
        r->max_hash_file_size_bytes = HASH_VALUE_FILE_DEFAULT_SIZE_MB * 1048576u;
    }
    ~HashResult() { kesp_event_free_scan_result(r); }
    HashResult(const HashResult &) = delete;
    HashResult &operator=(const HashResult &) = delete;
    kesp_scan_result *r;
};

/* ---------------------------------------------------------------- settings */

TEST(HashSettings, SizeLimitsAndWarning)
{
    const struct {
        uint32_t mb;
        uint32_t bytes;
        bool warned;
    } cases[] = {
        {63, 128u << 20, true},  {64, 64u << 20, false},   {200, 200u << 20, false},
        {512, 512u << 20, false}, {513, 128u << 20, true}, {0, 128u << 20, true},
        {0xFFFFFFFFu, 128u << 20, true},
    };
    for (const auto &c : cases) {
        Config config;
        config.c->maxHashFileSizeMB = c.mb;
        HashResult result("/f", 0, 0);
        LogMask mask(0xff);
        LogCapture log;
        SctrlHashSetConfig(config.c, result.r);
        EXPECT_EQ(result.r->max_hash_file_size_bytes, c.bytes) << c.mb;
        std::string warning = Framed(KESP_LOG_WARNING,
                                     "[HashValues] Invalid am config maxHashFileSizeMB(" +
                                         std::to_string(c.mb) +
                                         "), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(128) instead");
        EXPECT_EQ(log.Contains(warning), c.warned) << c.mb;
    }
}

/* Every scan sets its result up from its configuration: an invalid size limit was
 * warned about once per file scanned, a log line per file at the default level. */
TEST(HashSettings, InvalidSizeWarnedOncePerConfiguration)
{
    Config first;
    first.c->maxHashFileSizeMB = 7;
    Config second;
    second.c->maxHashFileSizeMB = 9;
    LogMask mask(0xff);
    LogCapture log;
    auto warning = [](uint32_t mb) {
        return Framed(KESP_LOG_WARNING, "[HashValues] Invalid am config maxHashFileSizeMB(" +
                                            std::to_string(mb) +
                                            "), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(128) instead");
    };
    for (int file = 0; file < 5; ++file) {
        HashResult result("/f", 0, 0);
        SctrlHashSetConfig(first.c, result.r);
        EXPECT_EQ(result.r->max_hash_file_size_bytes, 128u << 20);
    }
    EXPECT_EQ(log.Count(warning(7)), 1u);
    HashResult other("/g", 0, 0);
    SctrlHashSetConfig(second.c, other.r);
    EXPECT_EQ(log.Count(warning(9)), 1u);
    HashResult again("/h", 0, 0);
    SctrlHashSetConfig(first.c, again.r); /* another one was warned about since */
    EXPECT_EQ(log.Count(warning(7)), 2u);
}

TEST(HashSettings, FlagBitsAndFips)
{
    const struct {
        bool enabled, md5, sha1, sha256;
        int fips;
        uint32_t wanted;
    } cases[] = {
        {true, true, true, true, 0, 7},   {true, true, true, true, 1, 6},
        {false, true, false, false, 0, 1}, {true, false, true, false, 0, 2},
        {true, false, false, true, 0, 4}, {false, true, false, false, 1, 0},
        {false, false, false, false, 0, 0},
    };
    for (const auto &c : cases) {
        ScopedInt fips(kesp_fips_mode_on, c.fips);
        Config config;
        config.c->hashValueCalEnabled = c.enabled;
        config.c->hash_md5_wanted = c.md5;
        config.c->hash_sha1_wanted = c.sha1;
        config.c->hash_sha256_wanted = c.sha256;
        config.c->maxHashFileSizeMB = 100;
        HashResult result("/f", 0, 0x80);
        SctrlHashSetConfig(config.c, result.r);
        EXPECT_EQ(result.r->hash_value_cal_enabled, c.enabled ? 1u : 0u);
        EXPECT_EQ(result.r->wanted_hash_types, c.wanted) << c.md5 << c.sha1 << c.sha256 << c.fips;
        EXPECT_EQ(result.r->max_hash_file_size_bytes, 100u << 20);
    }
}

/* The settings are one 64-bit word: the flags from its top bit down, the limit in its
 * low half, whatever the byte order. */
TEST(HashSettings, OneWordFlagsOnTop)
{
    Config config;
    config.c->hash_bits = (1ull << 63) | (1ull << 61) | (1ull << 60) | 300u;
    HashResult result("/f", 0, 0);
    LogMask mask(0xff);
    LogCapture log;
    SctrlHashSetConfig(config.c, result.r);
    EXPECT_EQ(result.r->hash_value_cal_enabled, 1u);
    EXPECT_EQ(result.r->wanted_hash_types, SCTRL_HASH_SHA1 | SCTRL_HASH_SHA256);
    EXPECT_EQ(result.r->max_hash_file_size_bytes, 300u << 20);
    EXPECT_TRUE(log.Contains(Framed(KESP_LOG_DEBUG,
                                    "[HashValues] set config: FIPSMode=0, hashValueCalEnabled=1, "
                                    "wantedHashTypes=0x06, maxHashFileSizeMB=300")));
}

/* ---------------------------------------------------------------- the real inventory */

class HashInventory : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dispatcher = new ManagedModule(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH);
        metainv = new ManagedModule(KESP_EVENT_METAINV, METAINV_MODULE_PATH, "debug=0");
    }
    static void TearDownTestSuite()
    {
        delete metainv;
        delete dispatcher;
        metainv = dispatcher = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(dispatcher->Started());
        ASSERT_TRUE(metainv->Started());
    }
    /* A file on disk and the same content behind an io-plugin. */
    std::string MakeFile(const std::string &name, const std::string &content)
    {
        std::string path = dir / name;
        EXPECT_TRUE(WriteFile(path, content));
        file.data = content;
        file.pos = 0;
        return path;
    }

    static ManagedModule *dispatcher;
    static ManagedModule *metainv;
    ScratchDir dir;
    MemFile file;
};

ManagedModule *HashInventory::dispatcher = nullptr;
ManagedModule *HashInventory::metainv = nullptr;

TEST_F(HashInventory, DigestsAgreeWithTheCommandLineTools)
{
    std::string content;
    for (int i = 0; i < 300000; i++)
        content += static_cast<char>(i * 7 + i / 251);
    std::string path = MakeFile("sample.bin", content);
    KXIOPlugIn io = file.Plugin();
    HashResult result(path, content.size(), kAll);

    ASSERT_EQ(SctrlCalculateFileHashes(&io, result.r), SCTRL_HASH_OK);
    EXPECT_EQ(result.r->caled_hash_types, kAll);
    EXPECT_EQ(result.r->file_md5_str, CommandDigest("md5sum " + Quoted(path)));
    EXPECT_EQ(result.r->file_sha1_str, CommandDigest("sha1sum " + Quoted(path)));
    EXPECT_EQ(result.r->file_sha256_str, CommandDigest("sha256sum " + Quoted(path)));
    EXPECT_EQ(result.r->path_sha1_str,
              CommandDigest("printf '%s' " + Quoted(path) + " | sha1sum"));
    EXPECT_EQ(Hex(result.r->file_sha1, 20), result.r->file_sha1_str);
    EXPECT_EQ(Hex(result.r->path_sha1, 20), result.r->path_sha1_str);
    EXPECT_EQ(file.bytes_read, content.size()) << "read through the requester's io-plugin";

    /* Everything present: the one query asks for nothing, the values stay. */
    std::string sha256 = result.r->file_sha256_str;
    EXPECT_EQ(SctrlCalculateFileHashes(&io, result.r), SCTRL_HASH_OK);
    EXPECT_EQ(result.r->file_sha256_str, sha256);
    EXPECT_EQ(file.bytes_read, content.size());
}

TEST_F(HashInventory, Sha1AloneForTheQuarantine)
{
    std::string path = MakeFile("q.bin", "quarantine me");
    KXIOPlugIn io = file.Plugin();
    HashResult result(path, 13, kAll);
    ASSERT_EQ(SctrlCalculateFileSHA1Hash(&io, result.r), SCTRL_HASH_OK);
    EXPECT_EQ(result.r->caled_hash_types, SCTRL_HASH_SHA1);
    EXPECT_EQ(result.r->file_sha1_str, CommandDigest("sha1sum " + Quoted(path)));
    EXPECT_EQ(result.r->file_md5_str, nullptr);
    EXPECT_EQ(result.r->file_sha256_str, nullptr);

    /* The scan's later calculation adds the other two without asking SHA-1 again. */
    ASSERT_EQ(SctrlCalculateFileHashes(&io, result.r), SCTRL_HASH_OK);
    EXPECT_EQ(result.r->caled_hash_types, kAll);
    EXPECT_EQ(result.r->file_md5_str, CommandDigest("md5sum " + Quoted(path)));
}

TEST_F(HashInventory, SizeLimitIsInclusive)
{
    std::string path = MakeFile("limit.bin", std::string(1000, 'x'));
    KXIOPlugIn io = file.Plugin();
    HashResult at(path, 1000, kAll);
    at.r->max_hash_file_size_bytes = 1000;
    EXPECT_EQ(SctrlCalculateFileHashes(&io, at.r), SCTRL_HASH_OK);
    EXPECT_EQ(at.r->caled_hash_types, kAll);

    HashResult above(path, 1001, kAll);
    above.r->max_hash_file_size_bytes = 1000;
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(SctrlCalculateFileHashes(&io, above.r), SCTRL_HASH_TOO_LARGE);
    EXPECT_TRUE(log.Contains(Framed(KESP_LOG_INFO,
                                    "[SCAN/9] Skip calculating hashes: file size (1001) > "
                                    "maxHashFileSizeBytes(1000), file=" +
                                        path)));
    EXPECT_EQ(above.r->caled_hash_types, 0u);
    EXPECT_EQ(above.r->file_md5_str, nullptr);
    EXPECT_EQ(above.r->file_sha1, nullptr);
    EXPECT_EQ(above.r->file_sha256_str, nullptr);
}

/* The bytes a calculation reads through a real plug-in: the plug-in's read, counted. */
kx_read_func g_plugin_read = nullptr;
uint64_t g_read_bytes = 0;

int CountedRead(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    int rc = g_plugin_read(priv, buffer, length, count);
    if (rc == 0 && count != nullptr)
        g_read_bytes += *count;
    return rc;
}

/* The modification time the file's owner gives every version (touch -d). */
void SetOwnersMtime(const std::string &path)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = (time_t)kMtime;
    times[1].tv_nsec = 250000000;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

/* Regression: the hash cache was keyed on the path, size and modification time alone,
 * all of which the file's owner sets, and the query gave no device or inode: a file
 * rewritten in place, or another file renamed over it, with the same size and
 * modification time was reported with the first content's hash, and nothing was read.
 * Through the real plug-in and the real inventory, each version is read again and
 * reported with its own hash; an unchanged file still comes from the cache. */
TEST_F(HashInventory, ACachedHashIsOnlyForTheSameFileAndContent)
{
    const std::string path = dir / "owned.bin";
    const size_t size = 8192;
    /* One calculation of SHA-1 through a fresh amscan plug-in: the hash and the bytes read. */
    auto sha1 = [&](uint64_t *read) {
        std::string text;
        KXIOPlugIn *am = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        EXPECT_NE(am, nullptr);
        if (am == nullptr)
            return text;
        KXIOPlugIn io = *am;
        g_plugin_read = io.cf_Read;
        io.cf_Read = CountedRead;
        g_read_bytes = 0;
        HashResult result(path, size, SCTRL_HASH_SHA1);
        EXPECT_EQ(SctrlCalculateFileHashes(&io, result.r), SCTRL_HASH_OK);
        if (result.r->file_sha1_str != nullptr)
            text = result.r->file_sha1_str;
        *read = g_read_bytes;
        FreeAmscanIOPlugin(am);
        return text;
    };
    uint64_t read = 0;

    ASSERT_TRUE(WriteFile(path, std::string(size, 'a')));
    SetOwnersMtime(path);
    const std::string first = CommandDigest("sha1sum " + Quoted(path));
    EXPECT_EQ(sha1(&read), first);
    EXPECT_EQ(read, size);
    EXPECT_EQ(sha1(&read), first) << "unchanged";
    EXPECT_EQ(read, 0u) << "an unchanged file comes from the cache";

    /* Rewritten in place: the same inode, size and modification time. */
    {
        const std::string b(size, 'b');
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, b.data(), b.size(), 0), (ssize_t)b.size());
        close(fd);
        SetOwnersMtime(path);
    }
    const std::string second = CommandDigest("sha1sum " + Quoted(path));
    ASSERT_NE(second, first);
    EXPECT_EQ(sha1(&read), second) << "rewritten in place";
    EXPECT_EQ(read, size) << "a new calculation";

    /* Another file renamed over it: a new inode, the same size and modification time. */
    ASSERT_TRUE(WriteFile(path + ".new", std::string(size, 'c')));
    SetOwnersMtime(path + ".new");
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    const std::string third = CommandDigest("sha1sum " + Quoted(path));
    ASSERT_NE(third, second);
    EXPECT_EQ(sha1(&read), third) << "renamed over";
    EXPECT_EQ(read, size) << "a new calculation";
}

/* ---------------------------------------------------------------- a stand-in inventory */

/* What the stand-in saw of one query, and what it answers. */
struct Query {
    uint32_t items = 0;
    uint32_t operation = 0;
    uint32_t key_fields = 0;
    std::string path;
    bool vm_id_set = false;
    std::string vm_id;
    uint64_t size = 0, mtime = 0, device = 0, file = 0, ctime = 0;
    KXIOPlugIn *io = nullptr;
    void *engine = nullptr;
    uint32_t option = 0;
};

class HashStandin : public ::testing::Test {
protected:
    HashStandin() : inventory(KESP_EVENT_METAINV)
    {
        inventory.on_event = [this](kesp_event *event) {
            if (event->event_type != KESP_EVENT_METAINV_QUERY)
                return;
            auto *query = static_cast<MetaInvQueryData_t *>(event->payload);
            Query q;
            q.items = query->metaIn->queryFlags;
            q.operation = query->metaIn->invOperation;
            q.key_fields = query->metaIn->fileOperation;
            q.path = query->metaIn->path != nullptr ? query->metaIn->path : "(null)";
            q.vm_id_set = query->metaIn->vmId != nullptr;
            if (q.vm_id_set)
                q.vm_id = query->metaIn->vmId;
            q.size = query->metaIn->size;
            q.mtime = query->metaIn->mtime;
            q.device = query->metaIn->deviceID;
            q.file = query->metaIn->fileID;
            q.ctime = query->metaIn->ctime;
            q.io = query->userData->ioPlugin;
            q.engine = query->userData->engineContext;
            q.option = query->option != nullptr ? *query->option : 0xdead;
            queries.push_back(q);
            query->rc = status;
            metadata_output_s *out = query->metaOut;
            out->queryFlags = answer & q.items;
            memset(out->fileMD5, 0x11, sizeof(out->fileMD5));
            memset(out->fileSHA1, 0x22, sizeof(out->fileSHA1));
            memset(out->filePathSHA1, 0x33, sizeof(out->filePathSHA1));
            memset(out->fileSHA256, 0x44, sizeof(out->fileSHA256));
        };
    }

    StandinModule inventory;
    std::vector<Query> queries;
    int32_t status = 0;           /* the inventory's query status */
    uint32_t answer = 0xffffffff; /* the items it answers, of those asked */
    char io_priv = 0;
    KXIOPlugIn io = {};
};

TEST_F(HashStandin, OneQueryWithTheRequestersData)
{
    io.priv = &io_priv;
    HashResult result("/data/f.bin", 4242, kAll);
    ASSERT_EQ(SctrlCalculateFileHashes(&io, result.r), SCTRL_HASH_OK);
    ASSERT_EQ(queries.size(), 1u);
    const Query &q = queries[0];
    EXPECT_EQ(q.items, 0x2eu) << "MD5 8, SHA-1 2 and path SHA-1 0x20, SHA-256 4";
    EXPECT_EQ(q.operation, 3u);
    EXPECT_EQ(q.key_fields, 0x3fu) << "path, size, mtime, device, inode, change time";
    EXPECT_EQ(q.path, "/data/f.bin");
    EXPECT_TRUE(q.vm_id_set);
    EXPECT_EQ(q.vm_id, "vm-1");
    EXPECT_EQ(q.size, 4242u);
    EXPECT_EQ(q.mtime, kMtime);
    EXPECT_EQ(q.device, 0u) << "a plug-in without attributes gives no identity";
    EXPECT_EQ(q.file, 0u);
    EXPECT_EQ(q.ctime, 0u);
    EXPECT_EQ(q.io, &io);
    EXPECT_EQ(q.engine, nullptr);
    EXPECT_EQ(q.option, 0u);
    EXPECT_STREQ(result.r->file_md5_str, std::string(32, '1').c_str());
    EXPECT_STREQ(result.r->file_sha1_str, std::string(40, '2').c_str());
    EXPECT_STREQ(result.r->path_sha1_str, std::string(40, '3').c_str());
    EXPECT_STREQ(result.r->file_sha256_str, std::string(64, '4').c_str());
    EXPECT_EQ(Hex(result.r->file_sha1, 20), std::string(40, '2'));
    EXPECT_EQ(Hex(result.r->path_sha1, 20), std::string(40, '3'));

    /* Nothing left to compute: still one query, with no items. */
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(SctrlCalculateFileHashes(&io, result.r), SCTRL_HASH_OK);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[1].items, 0u);
    EXPECT_TRUE(log.Contains(Framed(KESP_LOG_DEBUG, "[SCAN/9] Hash type caled=0x00000007, "
                                                    "wanted=0x00000007, toBeCaled=0x00000000")));
}

/* The VM id travels as text: the result's id bounded to its field, or none at all. */
TEST_F(HashStandin, VmIdIsTheRequestsOrNone)
{
    HashResult none("/f", 1, SCTRL_HASH_SHA256);
    memset(none.r->vm_id, 0, sizeof(none.r->vm_id));
    ASSERT_EQ(SctrlCalculateFileHashes(&io, none.r), SCTRL_HASH_OK);
    HashResult full("/f", 1, SCTRL_HASH_SHA256);
    memset(full.r->vm_id, 'v', sizeof(full.r->vm_id)); /* all 48 bytes, no terminator */
    ASSERT_EQ(SctrlCalculateFileHashes(&io, full.r), SCTRL_HASH_OK);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_FALSE(queries[0].vm_id_set);
    EXPECT_TRUE(queries[1].vm_id_set);
    EXPECT_EQ(queries[1].vm_id, std::string(KESP_VM_ID_SIZE, 'v'));
}

TEST_F(HashStandin, QueryFailureIsCode4)
{
    status = 1;
    HashResult result("/f", 1, SCTRL_HASH_SHA1);
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(SctrlCalculateFileHashes(&io, result.r), SCTRL_HASH_QUERY_FAILED);
    EXPECT_TRUE(log.Contains(Framed(KESP_LOG_ERR, "[SCAN/9] QueryMeta() failed: mataInvUtilRc=4")));
    EXPECT_EQ(result.r->caled_hash_types, 0u);
    /* Without SHA-256 the buffers stay (empty) for a later call. */
    EXPECT_NE(result.r->file_sha1_str, nullptr);
    EXPECT_STREQ(result.r->file_sha1_str, "");
}

/* With no module at 0x419000 the send reaches nobody: the answer holds no item, so the
 * first getter fails (code 5) and nothing is marked calculated. */
TEST(HashNoInventory, UnansweredQueryIsCode5)
{
    KXIOPlugIn io = {};
    HashResult result("/f", 1, SCTRL_HASH_MD5);
    EXPECT_EQ(SctrlCalculateFileHashes(&io, result.r), SCTRL_HASH_GET_FAILED);
    EXPECT_EQ(result.r->caled_hash_types, 0u);
}

/* Each getter in its order ends the calculation with code 5; the types read before it
 * stay calculated unless SHA-256 was wanted, which drops every value. */
TEST_F(HashStandin, GetterFailuresInTheirOrder)
{
    const struct {
        uint32_t wanted;
        uint32_t answer;
        const char *getter;
        uint32_t caled;
    } cases[] = {
        {kAll, 0, "GetFileMD5String", 0},
        {kAll, ZVINV_QUERY_MD5, "GetFileSHA1", 0},
        {kAll, ZVINV_QUERY_MD5 | ZVINV_QUERY_SHA1, "GetFilePathSHA1", 0},
        {kAll, ZVINV_QUERY_MD5 | ZVINV_QUERY_SHA1 | ZVINV_QUERY_PATH_SHA1, "GetFileSHA256String",
         0},
        {SCTRL_HASH_MD5 | SCTRL_HASH_SHA1, ZVINV_QUERY_MD5, "GetFileSHA1", SCTRL_HASH_MD5},
        {SCTRL_HASH_MD5 | SCTRL_HASH_SHA1, ZVINV_QUERY_MD5 | ZVINV_QUERY_PATH_SHA1, "GetFileSHA1",
         SCTRL_HASH_MD5},
        {SCTRL_HASH_SHA1, ZVINV_QUERY_SHA1, "GetFilePathSHA1", 0},
    };
    for (const auto &c : cases) {
        answer = c.answer;
        HashResult result("/f", 1, c.wanted);
        LogMask mask(0xff);
        LogCapture log;
        EXPECT_EQ(SctrlCalculateFileHashes(&io, result.r), SCTRL_HASH_GET_FAILED) << c.getter;
        EXPECT_TRUE(log.Contains(Framed(
            KESP_LOG_ERR, std::string("[SCAN/9] ") + c.getter + "() failed: mataInvUtilRc=1")))
            << c.getter;
        EXPECT_EQ(result.r->caled_hash_types, c.caled) << c.getter;
        if ((c.wanted & SCTRL_HASH_SHA256) != 0) {
            EXPECT_EQ(result.r->file_md5_str, nullptr);
            EXPECT_EQ(result.r->file_sha1_str, nullptr);
            EXPECT_EQ(result.r->path_sha1_str, nullptr);
            EXPECT_EQ(result.r->file_sha1, nullptr);
            EXPECT_EQ(result.r->path_sha1, nullptr);
            EXPECT_EQ(result.r->file_sha256_str, nullptr);
        } else {
            EXPECT_NE(result.r->file_sha1, nullptr) << "kept for a later call";
        }
    }
}

/* A failure that included SHA-256 drops the values of earlier calls too; one without
 * SHA-256 keeps them. */
TEST_F(HashStandin, CleanUpRuleWhenSha256WasWanted)
{
    HashResult result("/f", 1, kAll);
    ASSERT_EQ(SctrlCalculateFileSHA1Hash(&io, result.r), SCTRL_HASH_OK);
    ASSERT_EQ(result.r->caled_hash_types, SCTRL_HASH_SHA1);

    status = 1;
    result.r->wanted_hash_types = SCTRL_HASH_MD5 | SCTRL_HASH_SHA1;
    EXPECT_EQ(SctrlCalculateFileHashes(&io, result.r), SCTRL_HASH_QUERY_FAILED);
    EXPECT_EQ(result.r->caled_hash_types, SCTRL_HASH_SHA1);
    EXPECT_STREQ(result.r->file_sha1_str, std::string(40, '2').c_str());

    result.r->wanted_hash_types = kAll;
    EXPECT_EQ(SctrlCalculateFileHashes(&io, result.r), SCTRL_HASH_QUERY_FAILED);
    EXPECT_EQ(result.r->caled_hash_types, 0u);
    EXPECT_EQ(result.r->file_sha1_str, nullptr);
    EXPECT_EQ(result.r->path_sha1, nullptr);
    EXPECT_EQ(result.r->file_md5_str, nullptr);
    EXPECT_EQ(queries.size(), 3u);
}

TEST_F(HashStandin, MissingIoPluginOrResultIsCode1)
{
    HashResult result("/f", 1, kAll);
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(SctrlCalculateFileHashes(nullptr, result.r), SCTRL_HASH_BAD_PARAMETER);
    EXPECT_TRUE(log.Contains(Framed(KESP_LOG_ERR, "[SCAN/9] Invalid parameter for hash calculation")));
    EXPECT_EQ(SctrlCalculateFileHashes(&io, nullptr), SCTRL_HASH_BAD_PARAMETER);
    EXPECT_EQ(SctrlCalculateFileSHA1Hash(&io, nullptr), SCTRL_HASH_BAD_PARAMETER);
    EXPECT_TRUE(log.Contains(Framed(KESP_LOG_ERR, "[SCAN/0] Invalid parameter for hash calculation")));
    EXPECT_TRUE(queries.empty());
    EXPECT_EQ(result.r->file_md5_str, nullptr);
}

/* In FIPS mode the inventory's client gives an empty MD5 text; a result whose settings
 * were made in FIPS mode never asks for it. */
TEST_F(HashStandin, FipsModeAsksNoMd5)
{
    ScopedInt fips(kesp_fips_mode_on, 1);
    Config config;
    config.c->hashValueCalEnabled = 1;
    config.c->hash_md5_wanted = 1;
    config.c->hash_sha256_wanted = 1;
    config.c->maxHashFileSizeMB = 64;
    HashResult result("/f", 1, 0);
    SctrlHashSetConfig(config.c, result.r);
    ASSERT_EQ(SctrlCalculateFileHashes(&io, result.r), SCTRL_HASH_OK);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].items, static_cast<uint32_t>(ZVINV_QUERY_SHA256));
    EXPECT_EQ(result.r->file_md5_str, nullptr);
}

}  // namespace
