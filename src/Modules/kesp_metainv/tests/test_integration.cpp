/* The framework, the event dispatcher and the metadata inventory module loaded
 * through the module manager; queries go the way daemon components send them: a
 * MetaInvUtil on the caller's stack, one synchronous event. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "brenic/brenic.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_ids.h"
#include "metainv_test_support.h"
#include "kesp_utilMetaInv/metainv_util.h"
#include "zvinveng/zvinv_api.h"

namespace {

// Every query in QueryHashes asks for all four digests at once, so one QueryMeta call fills every
// field of Digests.
const uint32_t kAllHashes =
    ZVINV_QUERY_MD5 | ZVINV_QUERY_SHA1 | ZVINV_QUERY_SHA256 | ZVINV_QUERY_PATH_SHA1;
// Set on each file with SetMtime and passed in the query as well, so repeated queries use one
// cache key; adding 1 or 2 gives a new key.
const int64_t kMtime = 1600000000;

// Results of one query; a digest string stays empty when its getter returns nonzero, which is how
// the tests see a digest that was not produced.
struct Digests {
    uint32_t rc = 99;
    std::string md5, sha1, sha256, path_sha1;
    uint32_t cache = 0;
};

/* One query of the file's hashes, as scan control asks it. */
Digests QueryHashes(const std::string &path, uint64_t size, int64_t mtime, uint32_t operation,
                    uint32_t option = 0)
{
    // A new MetaInvUtil per call: the only state one query leaves for the next is the module's own
    // cache.
    MetaInvUtil util;
    // Positional initializer in the field order of MetaUtilQueryOption_t; the path pointer is
    // borrowed from the caller's string, which outlives util.
    MetaUtilQueryOption_t q = {0, kAllHashes, operation, option, "vm-1", path.c_str(),
                               size, static_cast<uint64_t>(mtime), 0, 0};
    util.SetQueryOption(&q);
    // Both pointers null here; the file-type test passes an engine handle as the second one.
    MetaUtilUserData_t user = {nullptr, nullptr};
    util.SetPrivateUserData(&user);
    Digests d;
    d.rc = util.QueryMeta();
    // 65 bytes hold the longest result, SHA-256 as 64 hex characters, plus the terminator.
    char text[65];
    if (util.GetFileMD5String(text, sizeof(text)) == 0)
        d.md5 = text;
    if (util.GetFileSHA1String(text, sizeof(text)) == 0)
        d.sha1 = text;
    if (util.GetFileSHA256String(text, sizeof(text)) == 0)
        d.sha256 = text;
    if (util.GetFilePathSHA1String(text, sizeof(text)) == 0)
        d.path_sha1 = text;
    // The tests expect 5 after a digest was computed or found cached, and 1 for a cache-only miss.
    d.cache = util.GetCacheExistence();
    return d;
}

/* A synchronous event to the dispatcher, as the command handler sends it. */
void Dispatch(uint32_t type, void *payload, kesp_free_func payload_free, EventDispatchResult *result)
{
    // The payload passes to the event with its free function; the result, if any, stays the
    // caller's.
    kesp_event *event = kesp_event_alloc(0);
    ASSERT_NE(event, nullptr);
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->source_module_id = KESP_EVENT_MGMT;
    event->event_type = type;
    event->payload = payload;
    event->payload_free = payload_free;
    event->result = result;
    event->result_free = result != nullptr ? EventDispatchResultFree : nullptr;
    event->result_size = result != nullptr ? sizeof(*result) : 0;
    send_kesp_event_sync(event);
    // Clearing the result and its free function before the release keeps kesp_event_release from
    // freeing a result the caller still reads; the caller frees it with EventDispatchResultFree.
    event->result = nullptr; /* the caller keeps it */
    event->result_free = nullptr;
    kesp_event_release(event);
}

void SendHashLimit(uint32_t mb)
{
    // One VM with one AM configuration; maxHashFileSizeMB is the hash size limit, and the event
    // frees the whole configuration through kesp_event_free_vm_config.
    kesp_vm_config *vm = kesp_event_new_vm_config("vm-1", 1);
    vm->am_configs[0] = kesp_event_new_am_config();
    vm->am_configs[0]->maxHashFileSizeMB = mb;
    vm->am_assignment.realtime_scan_index[10] = 0;
    Dispatch(KESP_EVENT_DISPATCHER_VM_CONFIG, vm,
             reinterpret_cast<kesp_free_func>(kesp_event_free_vm_config), nullptr);
}

// memcpy reads the int64 at a byte offset without an unaligned access; offset 488 reads body bytes
// 488 to 495.
int64_t MetricAt(const EventDispatchResult *result, size_t offset)
{
    int64_t v;
    memcpy(&v, static_cast<const uint8_t *>(result->body) + offset, sizeof(v));
    return v;
}

// The two modules are loaded once for the suite and shared by every test; the dispatcher is
// created first and deleted last.
class Inventory : public ::testing::Test {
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
    // Flushing both caches makes every cache hit in a test come from that test's own queries.
    void SetUp() override
    {
        ASSERT_TRUE(dispatcher->Started());
        ASSERT_TRUE(metainv->Started());
        zvinv_flush_cache(ZVINV_CACHE_HASH);
        zvinv_flush_cache(ZVINV_CACHE_FILE_TYPE);
    }

    static ManagedModule *dispatcher;
    static ManagedModule *metainv;
    // A scratch directory per test holds the files it writes.
    ScratchDir dir;
};

ManagedModule *Inventory::dispatcher = nullptr;
ManagedModule *Inventory::metainv = nullptr;

}  // namespace

TEST_F(Inventory, DigestsOfARealFileAndTheirCache)
{
    std::string path = dir / "a.bin";
    WriteFile(path, std::string(1000000, 'a'));
    SetMtime(path, kMtime);
    const uint64_t size = FileSize(path);

    Digests first = QueryHashes(path, size, kMtime, ZVINV_OP_UPDATE_CACHE);
    ASSERT_EQ(first.rc, 0u);
    EXPECT_EQ(first.md5, "7707D6AE4E027C70EEA2A935C2296F21");
    EXPECT_EQ(first.sha1, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
    EXPECT_EQ(first.sha256, "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
    EXPECT_EQ(first.path_sha1, DigestHex("sha1", path));
    EXPECT_EQ(first.cache, 5u) << "computed successfully";

    /* New content, same path, size and modification time: the cached digests come back. */
    WriteFile(path, std::string(1000000, 'b'));
    SetMtime(path, kMtime);
    // Different content still returns the digests of the 'a' content, so the key holds path, size
    // and time but not the bytes.
    Digests cached = QueryHashes(path, size, kMtime, ZVINV_OP_UPDATE_CACHE);
    ASSERT_EQ(cached.rc, 0u);
    EXPECT_EQ(cached.md5, first.md5);
    EXPECT_EQ(cached.sha1, first.sha1);
    EXPECT_EQ(cached.sha256, first.sha256);
    EXPECT_EQ(cached.cache, 5u);

    // Metrics are read through a synchronous dispatcher event; the body is read at fixed byte
    // offsets, named by the expectation messages.
    EventDispatchResult *metrics = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_METRICS);
    Dispatch(KESP_EVENT_DISPATCHER_GET_METRICS, nullptr, nullptr, metrics);
    EXPECT_STREQ(static_cast<const char *>(metrics->body) + 456, "1.1.1035");
    EXPECT_GE(MetricAt(metrics, 488), 2) << "cacheQuery";
    EXPECT_GE(MetricAt(metrics, 504), 1) << "cacheHit";
    EventDispatchResultFree(metrics);

    /* A new modification time is a new key: the file is read again. */
    SetMtime(path, kMtime + 1);
    // The digests now match the 'b' content, as DigestHex computes it in the test.
    Digests fresh = QueryHashes(path, size, kMtime + 1, ZVINV_OP_UPDATE_CACHE);
    ASSERT_EQ(fresh.rc, 0u);
    std::string b(1000000, 'b');
    EXPECT_EQ(fresh.md5, DigestHex("md5", b));
    EXPECT_EQ(fresh.sha1, DigestHex("sha1", b));
    EXPECT_EQ(fresh.sha256, DigestHex("sha256", b));

    /* Cache only, for a key that is not cached: nothing computed, no failure. */
    Digests none = QueryHashes(path, size, kMtime + 2, ZVINV_OP_CACHE_ONLY);
    // A cache-only miss at kMtime + 2 is rc 0 with empty digests and existence code 1.
    EXPECT_EQ(none.rc, 0u);
    EXPECT_EQ(none.sha1, "");
    EXPECT_EQ(none.cache, 1u);
}

TEST_F(Inventory, HashSizeLimitFromTheVmConfiguration)
{
    // ScopedInt sets the platform to 1 for this test and restores the old value when the test
    // ends.
    ScopedInt platform(kesp_running_platform, 1);
    std::string path = dir / "big.bin";
    // 2 MiB of data, above the 1 MiB limit sent next.
    WriteFile(path, std::string(2 * 1048576, 'z'));
    const uint64_t size = FileSize(path);
    const std::string sha1 = DigestHex("sha1", std::string(2 * 1048576, 'z'));

    SendHashLimit(1);
    // Operation 0 is used throughout this test; a file over the limit gets rc 0 and no digests.
    Digests skipped = QueryHashes(path, size, kMtime, 0);
    EXPECT_EQ(skipped.rc, 0u) << "a skipped file is no failure";
    EXPECT_EQ(skipped.sha1, "");
    EXPECT_EQ(skipped.sha256, "");
    EXPECT_EQ(skipped.md5, "");

    // METAINV_OPTION_NO_SIZE_LIMIT lifts the limit for this one query only.
    Digests lifted = QueryHashes(path, size, kMtime, 0, METAINV_OPTION_NO_SIZE_LIMIT);
    EXPECT_EQ(lifted.rc, 0u);
    EXPECT_EQ(lifted.sha1, sha1);

    /* 4096 MiB must not wrap to a limit of 0. */
    SendHashLimit(4096);
    // 4096 × 1048576 = 4294967296 = 2^32, one above the largest 32-bit value; the 2 MiB file must
    // still be hashed.
    EXPECT_EQ(QueryHashes(path, size, kMtime, 0).sha1, sha1);

    /* Elsewhere than on platform 1 the limit is never applied. */
    SendHashLimit(1);
    // Set directly; ScopedInt still restores the first value at the end.
    kesp_running_platform = 2;
    EXPECT_EQ(QueryHashes(path, size, kMtime, 0).sha1, sha1);
    kesp_running_platform = 1;
    EXPECT_EQ(QueryHashes(path, size, kMtime, 0).sha1, "");
    // Later tests share the loaded module, so the 4096 MiB limit is sent back instead of leaving 1
    // MiB.
    SendHashLimit(4096);
}

TEST_F(Inventory, FileTypeAndFailures)
{
    std::string path = dir / "archive.zip";
    // The file begins with the ZIP local header signature followed by 100 zero bytes.
    WriteFile(path, std::string("PK\x03\x04", 4) + std::string(100, '\0'));
    // The handle is the address of a local int, passed by pointer as the second user-data field.
    int engine_object = 0;
    KXHANDLE engine = &engine_object;

    MetaInvUtil util;
    MetaUtilQueryOption_t q = {0, ZVINV_QUERY_FILE_TYPE, ZVINV_OP_UPDATE_CACHE, 0, "vm-1",
                               path.c_str(), FileSize(path), kMtime, 0, 0};
    util.SetQueryOption(&q);
    MetaUtilUserData_t user = {nullptr, &engine};
    util.SetPrivateUserData(&user);
    ASSERT_EQ(util.QueryMeta(), 0u);
    int32_t major = 0, minor = 0;
    ASSERT_EQ(util.GetFileType(&major, &minor), 0u);
    EXPECT_EQ(major, KX_DT_ZIP);
    EXPECT_EQ(minor, KX_DST_ZIP);

    /* The engine fails: the query fails, and nothing was cached for the next one. */
    MetaInvUtil failing;
    std::string other = dir / "other.txt";
    WriteFile(other, "text");
    MetaUtilQueryOption_t q2 = q;
    q2.path = other.c_str();
    failing.SetQueryOption(&q2);
    failing.SetPrivateUserData(&user);
    // The engine's data-type call returns -3 until it is reset with 0; QueryMeta then reports 4.
    brenic_standin_fail_data_type(-3);
    EXPECT_EQ(failing.QueryMeta(), 4u);
    brenic_standin_fail_data_type(0);
    // No type was stored by the failed query, so GetFileType returns 1.
    EXPECT_EQ(failing.GetFileType(&major, &minor), 1u);
    // A new util with the same key gets a type, showing that the failure left no cache entry.
    MetaInvUtil again;
    again.SetQueryOption(&q2);
    again.SetPrivateUserData(&user);
    ASSERT_EQ(again.QueryMeta(), 0u);
    ASSERT_EQ(again.GetFileType(&major, &minor), 0u);
    EXPECT_EQ(major, KX_DT_TEXT);

    /* A file that is gone by the time it is opened. */
    Digests gone = QueryHashes(dir / "vanished", 10, kMtime, ZVINV_OP_UPDATE_CACHE);
    // A path that does not exist gives rc 4, the same code as the engine failure, and no digest.
    EXPECT_EQ(gone.rc, 4u);
    EXPECT_EQ(gone.sha1, "");
}

TEST_F(Inventory, CredentialsAndProcessProbe)
{
    MetaInvUtil util;
    std::map<int32_t, std::string> users = {{0, ""}};
    std::map<int32_t, std::string> groups = {{0, ""}, {0x7ffffff0, ""}};
    MetaUtilQueryCredentialOption_t option = {&users, &groups};
    // First answers are empty while names are looked up in the background, so the maps are queried
    // until user 0 and group 0 have names; every call must return 0.
    ASSERT_TRUE(WaitFor([&] {
        EXPECT_EQ(util.QueryCredential(&option), 0u);
        return !users[0].empty() && !groups[0].empty();
    }));
    EXPECT_EQ(groups[0], "root");
    // An ID that no database holds stays empty after the wait.
    EXPECT_EQ(groups[0x7ffffff0], "");

    bool enabled = false;
    // The call returns 4 yet sets enabled to true.
    EXPECT_EQ(util.IsProcessInfoTableEnable(&enabled), 4u);
    EXPECT_TRUE(enabled);
    std::vector<MetaUtilProcessData_t> tree;
    // The parent tree of process 1 returns 1 here.
    EXPECT_EQ(util.GetActiveProcessParentTree(1, &tree), 1u);
}
