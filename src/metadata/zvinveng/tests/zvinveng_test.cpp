// Inventory engine: key order, cache lookups and stores, eviction, in-flight
// de-duplication and shutdown, engine routing and metrics, configuration file,
// logger, profiler and the plain interface.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zvinveng/zvinv_api.h"
#include "zvinv_config.h"
#include "zvinv_engine.h"
#include "zvinv_log.h"
#include "zvinv_lru_cache.h"

namespace {

// ------------------------------------------------------------ log capture

struct LogLine {
    // One captured log call; the callback's source-line argument is dropped, and length keeps the
    // full formatted length the logger reported, which can exceed message.size() when the text was
    // cut to 511 characters.
    uint32_t level;
    std::string function;
    std::string file;
    std::string message;
    uint32_t length;
};

// Guards g_log: the engine logs from several query threads at once in the concurrent tests, so
// every read and write of the vector takes this lock.
std::mutex g_log_mutex;
std::vector<LogLine> g_log;

// Matches zvinv_log_cb_t. Each const char* argument is turned into a std::string at once, so a
// stored line does not depend on the logger's buffers after the call returns.
void CaptureLog(uint32_t level, uint32_t, const char *function, const char *file, const char *message,
                uint32_t length)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back({level, function, file, message, length});
}

// Returns a copy taken under the lock, so a caller can scan it at leisure while other threads keep
// appending.
std::vector<LogLine> Logged()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log;
}

void ClearLog()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
}

// Counts lines whose whole message equals the text exactly; tests use it to prove a line came out
// once, or at least N times while waiting for N blocked queries.
size_t CountLogged(const std::string &message)
{
    auto lines = Logged();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const LogLine &l) { return l.message == message; }));
}

// Index of the first line with this message, or -1.
long IndexLogged(const std::string &message)
{
    // Scans a snapshot; the index lets a test check that one line was logged before another.
    auto lines = Logged();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].message == message)
            return static_cast<long>(i);
    return -1;
}

// Polls a condition that another thread will make true; fails after 20 s.
bool Eventually(const std::function<bool()> &cond)
{
    // 20000 polls with 1 ms sleeps give the 20 s bound; the check after the loop catches a
    // condition that became true during the last sleep.
    for (int i = 0; i < 20000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// ------------------------------------------------------------ computing callbacks

constexpr uint32_t kHashItems = ZVINV_QUERY_SHA1 | ZVINV_QUERY_SHA256 | ZVINV_QUERY_MD5 | ZVINV_QUERY_PATH_SHA1;

// Per-test control of the fake computations, passed as the query's user data.
struct Compute {
    // Atomic because in the concurrent tests several query threads enter the callback together.
    std::atomic<int> calls{0};
    // Non-zero makes the fake return this value without filling anything; the tests then expect
    // the query to return the same value.
    int32_t status = 0;
    // Lets a partial-hit test see what the engine had already put in the output before calling
    // back.
    uint32_t heldOnEntry = 0; // output items present when the callback was entered
    uint32_t computed = 0;    // items the last call computed
    // Changing fill between queries shows which call produced a stored digest, e.g. 0x11 from the
    // first call and 0x22 or 0x33 from a later one.
    uint8_t fill = 0x11;      // byte written into computed digests
    // Optional gate: the callback blocks while hold is set.
    std::mutex m;
    std::condition_variable cv;
    // Set before the query thread starts; read and changed only under m, together with status in
    // one test.
    bool hold = false;
    // Counts callers that reached the gate, so a test can wait until a computation is under way
    // before starting the queries that must find it in flight.
    int entered = 0;

    // Clears hold and wakes every caller blocked in Gate; all of them then run on.
    void Release()
    {
        std::lock_guard<std::mutex> lock(m);
        hold = false;
        cv.notify_all();
    }
    bool Entered()
    {
        std::lock_guard<std::mutex> lock(m);
        return entered > 0;
    }
};

// entered is raised before waiting, so Entered() turns true while hold still blocks the caller;
// with hold false the predicate is met at once and Gate returns without blocking.
void Gate(Compute *c)
{
    std::unique_lock<std::mutex> lock(c->m);
    ++c->entered;
    c->cv.wait(lock, [c] { return !c->hold; });
}

// Fake hash computation: records what the engine handed over, blocks at the gate if asked, then
// fills only the digests that are wanted and still missing.
int32_t FakeHash(metadata_input_s *in, metadata_output_s *out, void *user)
{
    Compute *c = static_cast<Compute *>(user);
    c->calls++;
    c->heldOnEntry = out->queryFlags;
    const int32_t status = c->status; // taken on entry, before any gate
    Gate(c);
    if (status != 0)
        return status;
    // Only items wanted, not yet held, and among the four digests: input SHA1|MD5 with SHA1
    // already held gives want = MD5 (0x8), the value the partial-hit test reads from computed.
    const uint32_t want = in->queryFlags & ~out->queryFlags & kHashItems;
    if (want & ZVINV_QUERY_SHA1)
        memset(out->fileSHA1, c->fill, sizeof(out->fileSHA1));
    if (want & ZVINV_QUERY_SHA256)
        memset(out->fileSHA256, c->fill, sizeof(out->fileSHA256));
    if (want & ZVINV_QUERY_MD5)
        memset(out->fileMD5, c->fill, sizeof(out->fileMD5));
    if (want & ZVINV_QUERY_PATH_SHA1)
        memset(out->filePathSHA1, c->fill, sizeof(out->filePathSHA1));
    // Setting the bits is what marks the filled digests as held; the engine stores and reports
    // only items whose bits are set.
    out->queryFlags |= want;
    c->computed = want;
    return 0;
}

// Fake file-type computation with no gate: major is the path length so a test can tie the value to
// its input ("/type" gives 5), minor is a fixed 7.
int32_t FakeFileType(metadata_input_s *in, metadata_output_s *out, void *user)
{
    Compute *c = static_cast<Compute *>(user);
    c->calls++;
    if (c->status != 0)
        return c->status;
    // A null path is measured as the empty text, giving major 0.
    out->fileTypeMajor = static_cast<int32_t>(strlen(in->path ? in->path : ""));
    out->fileTypeMinor = 7;
    out->queryFlags |= ZVINV_QUERY_FILE_TYPE;
    return 0;
}

// Distinct controls for the two callbacks of the engine: user data reaches both, so
// the engine tests pass a pair and these adaptors pick their half.
struct ComputePair {
    // Two independent controls, so a test can count and fail the hash and file-type callbacks
    // separately within one engine query.
    Compute hash;
    Compute type;
};
// Adaptors registered with the engine; each hands its own half of the pair to the shared fake.
int32_t PairHash(metadata_input_s *in, metadata_output_s *out, void *user)
{
    return FakeHash(in, out, &static_cast<ComputePair *>(user)->hash);
}
int32_t PairType(metadata_input_s *in, metadata_output_s *out, void *user)
{
    return FakeFileType(in, out, &static_cast<ComputePair *>(user)->type);
}

// Builds a full input record; the defaults key on path, size and mtime (0x7) and ask for the
// answer to be stored; deviceID 3 and fileID 44 appear in DumpCache's key line.
metadata_input_s Input(const char *path, uint32_t wanted, uint32_t invOp = ZVINV_OP_UPDATE_CACHE,
                       uint64_t size = 1000, uint64_t mtime = 5000, uint32_t keyFields = 0x7)
{
    metadata_input_s in;
    // Zeroes ctime (0 means not given) and the record's trailing padding, so fields a test leaves
    // alone are equal across records.
    memset(&in, 0, sizeof(in));
    in.version = ZVINV_RECORD_VERSION;
    in.recordSize = ZVINV_INPUT_RECORD_SIZE;
    // The key copies vmId but never compares it, as the key-order test checks with "another-vm".
    in.vmId = "0000-0000-0000";
    in.path = path;
    in.size = size;
    in.mtime = mtime;
    in.deviceID = 3;
    in.fileID = 44;
    in.fileOperation = keyFields;
    in.invOperation = invOp;
    in.queryFlags = wanted;
    return in;
}

// An output record that releases its signer array like the query client does.
struct Output : metadata_output_s {
    // Zeroes the whole base record as the output contract asks, then restores the header; signers
    // starts null, so the destructor's delete[] does nothing when no array was ever set.
    Output()
    {
        memset(static_cast<metadata_output_s *>(this), 0, sizeof(metadata_output_s));
        version = ZVINV_RECORD_VERSION;
        recordSize = ZVINV_OUTPUT_RECORD_SIZE;
    }
    // Releases the last array the record held, following the ownership rule of metadata_output_s.
    ~Output() { delete[] signers; }
    // A copy would share the signers pointer and both destructors would delete[] it.
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
};

// Common set-up: all log lines captured, DEBUG let through, defaults restored after.
class EngineTestBase : public ::testing::Test {
protected:
    // Common per-test set-up for every fixture below.
    void SetUp() override
    {
        // A function-local static registers the capture callback once per process on the single
        // logger instance; later fixtures reuse that registration.
        static bool registered = [] {
            return ZVINV_LOGGER::GetInstance()->RegisterLogCallback(&CaptureLog) == 0;
        }();
        ASSERT_TRUE(registered);
        // Each test starts from an empty log, so counts such as CountLogged(...) == 1 see only its
        // own lines.
        ClearLog();
        ZVINV_LOG_BASE::LogEnable = true;
        // DEBUG lets every level through, so tests can match any engine line without knowing its
        // level.
        ZVINV_LOG_BASE::LogLevel = ZVINV_LOG_DEBUG;
        ZVINV_Profiling::EnableProfiling = false;
    }
    void TearDown() override
    {
        // Logging settings are process-wide statics; restoring the defaults keeps one test's
        // changes out of the next.
        ZVINV_LOG_BASE::LogEnable = kZvinvDefaultLogEnable;
        ZVINV_LOG_BASE::LogLevel = kZvinvDefaultLogLevel;
        ZVINV_Profiling::EnableProfiling = false;
    }
};

// ------------------------------------------------------------ key order

LRUCacheKeyView View(uint32_t bits, const char *path, uint64_t size = 0, uint64_t mtime = 0,
                     uint64_t dev = 0, uint64_t file = 0, uint64_t ctime = 0)
{
    // Builds a key view in field order {bits, path, size, mtime, device, file, ctime}; the bits
    // choose which of the other fields take part in a comparison.
    return {bits, path, size, mtime, dev, file, ctime};
}

TEST(CacheKeyOrder, SelectedFieldsInOrder)
{
    struct Row {
        LRUCacheKeyView a, b;
        int expected;
    } rows[] = {
        {View(0x1, "abc"), View(0x1, "abd"), -1},
        {View(0x1, "ab"), View(0x1, "abc"), -1},            // shorter first
        {View(0x1, "\xff"), View(0x1, "a"), 1},             // bytes are unsigned
        {View(0x1, "same", 1), View(0x1, "same", 2), 0},    // size not selected
        {View(0x3, "same", 1), View(0x3, "same", 2), -1},
        {View(0x7, "a", 9, 1), View(0x7, "b", 1, 9), -1},   // path decides first
        {View(0x6, "b", 5, 1), View(0x6, "a", 5, 2), -1},   // mtime after size
        {View(0x18, "x", 0, 0, 2, 1), View(0x18, "x", 0, 0, 1, 9), 1},
        {View(0x10, "x", 0, 0, 2, 1), View(0x10, "x", 0, 0, 1, 9), -1},
        {View(0x0, "a", 1, 1, 1, 1), View(0x0, "b", 2, 2, 2, 2), 0}, // no bits: equal
        // The change time, last: a rewrite that kept path, size and mtime is another key.
        {View(0x3f, "x", 5, 7, 1, 2, 100), View(0x3f, "x", 5, 7, 1, 2, 101), -1},
        {View(0x3f, "x", 5, 7, 1, 3, 100), View(0x3f, "x", 5, 7, 1, 2, 101), 1}, // file first
        {View(0x1f, "x", 5, 7, 1, 2, 100), View(0x1f, "x", 5, 7, 1, 2, 101), 0}, // not selected
    };
    // Each row is checked both ways: swapping the keys must negate the result, so the order is
    // antisymmetric.
    for (const Row &r : rows) {
        EXPECT_EQ(r.expected, CompareCacheKeys(r.a, r.b)) << r.a.path << " vs " << r.b.path;
        EXPECT_EQ(-r.expected, CompareCacheKeys(r.b, r.a)) << r.b.path << " vs " << r.a.path;
    }
    // Two inputs that differ only in vmId are equivalent keys: neither is less than the other.
    metadata_input_s in1 = Input("/p", 0), in2 = Input("/p", 0);
    in2.vmId = "another-vm";
    EXPECT_FALSE(LRUCacheKey(in1) < LRUCacheKey(in2));
    EXPECT_FALSE(LRUCacheKey(in2) < LRUCacheKey(in1));
}

// Regression for the key order that looked at the left key's bits only: a path-only
// key and a size-only key could each be "less" than the other, which breaks the map.
TEST(CacheKeyOrder, MixedKeyBitsStayStrictWeakOrdering)
{
    // A path-only key against a size-only key: exactly one of ka < kb and kb < ka must hold, never
    // both and never neither.
    metadata_input_s a = Input("/a", 0, 0, 5, 0, ZVINV_KEY_PATH);
    metadata_input_s b = Input("/b", 0, 0, 1, 0, ZVINV_KEY_SIZE);
    LRUCacheKey ka(a), kb(b);
    EXPECT_NE(ka < kb, kb < ka);

    // A fixed seed makes the 48 keys the same on every run; the small ranges (sizes and times
    // 0..2, device and file 0..1) make equal fields frequent, so equivalent pairs occur.
    std::mt19937 rng(7u);
    const uint32_t bit_sets[] = {0x1, 0x2, 0x7, 0x18, 0x1f, 0x0};
    const char *paths[] = {"/a", "/b", "/a/b", ""};
    std::vector<LRUCacheKey> keys;
    for (int i = 0; i < 48; ++i) {
        metadata_input_s in = Input(paths[rng() % 4], 0, 0, rng() % 3, rng() % 3, bit_sets[rng() % 6]);
        in.deviceID = rng() % 2;
        in.fileID = rng() % 2;
        keys.emplace_back(in);
    }
    // Checks irreflexivity, asymmetry, transitivity and transitivity of equivalence over all 48³
    // triples, the strict weak ordering std::map relies on.
    for (const auto &x : keys) {
        EXPECT_FALSE(x < x);
        for (const auto &y : keys) {
            if (x < y) {
                EXPECT_FALSE(y < x);
            }
            for (const auto &z : keys) {
                if (x < y && y < z) {
                    EXPECT_TRUE(x < z);
                }
                const bool xy = !(x < y) && !(y < x), yz = !(y < z) && !(z < y);
                if (xy && yz) {
                    EXPECT_TRUE(!(x < z) && !(z < x));
                }
            }
        }
    }
    // Every key stays findable in a map holding all kinds together.
    std::map<LRUCacheKey, int, LRUCacheKeyLess> map;
    // emplace skips a key equivalent to one already held, so the map may have fewer than 48
    // entries; every key must still find an equivalent one.
    for (size_t i = 0; i < keys.size(); ++i)
        map.emplace(keys[i], static_cast<int>(i));
    // find is given a view rather than a key, so LRUCacheKeyLess has to compare views and keys
    // alike.
    for (const auto &k : keys)
        EXPECT_NE(map.end(), map.find(k.View()));
}

// ------------------------------------------------------------ hash cache

class HashCacheTest : public EngineTestBase {
protected:
    // Each test gets its own cache object, initialised and given the fake hash callback before any
    // query.
    void SetUp() override
    {
        EngineTestBase::SetUp();
        cache.InitLRUCache();
        cache.RegisterMetaQueryCallback(&FakeHash);
    }
    LRUCacheMetrics_s Metrics()
    {
        LRUCacheMetrics_s m{};
        cache.GetMetrics(m);
        return m;
    }
    // The input is taken by value so callers can pass a temporary from Input(); compute travels as
    // the query's user data.
    uint32_t Query(metadata_input_s in, Output &out) { return cache.Query(&in, &out, &compute); }

    LRUCache cache;
    Compute compute;
};

TEST_F(HashCacheTest, MissComputesStoresAndLaterHitAddsSizeAndTime)
{
    Output first;
    EXPECT_EQ(0u, Query(Input("/f", ZVINV_QUERY_SHA1 | ZVINV_QUERY_SHA256), first));
    EXPECT_EQ(1, compute.calls.load());
    EXPECT_EQ(1u, first.cacheExistence);
    // A miss returns only what the callback computed; size and mtime come back on later hits, read
    // from the stored input.
    EXPECT_EQ(uint32_t(ZVINV_QUERY_SHA1 | ZVINV_QUERY_SHA256), first.queryFlags); // no size, no mtime
    EXPECT_EQ(0u, cache.CalculatingCount());

    Output second;
    EXPECT_EQ(0u, Query(Input("/f", ZVINV_QUERY_SHA1), second));
    EXPECT_EQ(1, compute.calls.load());
    EXPECT_EQ(1u, second.cacheExistence);
    // A full hit also reports size and mtime from the stored input and the feedback item, though
    // feedback was never asked for.
    const uint32_t expect = ZVINV_QUERY_SHA1 | ZVINV_QUERY_SHA256 | ZVINV_QUERY_SIZE | ZVINV_QUERY_MTIME |
                            ZVINV_QUERY_FEEDBACK;
    EXPECT_EQ(expect, second.queryFlags);
    EXPECT_EQ(1000u, second.size);
    EXPECT_EQ(5000u, second.modificationTime);
    EXPECT_EQ(0, second.feedback);
    EXPECT_EQ(0x11, second.fileSHA256[31]);

    auto m = Metrics();
    EXPECT_EQ(2, m.query);
    EXPECT_EQ(1, m.miss);
    EXPECT_EQ(1, m.hit);
    EXPECT_EQ(1, m.numOfHelpFuncCalled);
}

TEST_F(HashCacheTest, StoreRulesForSizeTimeAndOperationBits)
{
    Output out;
    EXPECT_EQ(0u, Query(Input("/nostore", ZVINV_QUERY_SHA1, 0), out)); // 0x1 not set
    EXPECT_EQ(0u, cache.EntryCount());

    // Size and mtime of 0 mean "not given"; the answer is still stored, and the later query hits.
    Output zero;
    EXPECT_EQ(0u, Query(Input("/zero", ZVINV_QUERY_SHA1, ZVINV_OP_UPDATE_CACHE, 0, 0), zero));
    Output again;
    EXPECT_EQ(0u, Query(Input("/zero", ZVINV_QUERY_SHA1, ZVINV_OP_UPDATE_CACHE, 0, 0), again));
    EXPECT_EQ(0u, again.queryFlags & (ZVINV_QUERY_SIZE | ZVINV_QUERY_MTIME)); // stored input gave none
    EXPECT_EQ(1u, again.cacheExistence);
}

TEST_F(HashCacheTest, CacheOnlyNeverComputes)
{
    Output out;
    // The cache-only bit wins over the update bit: no computation, no answer, nothing stored.
    EXPECT_EQ(0u, Query(Input("/co", ZVINV_QUERY_SHA1, ZVINV_OP_CACHE_ONLY | ZVINV_OP_UPDATE_CACHE), out));
    EXPECT_EQ(0, compute.calls.load());
    EXPECT_EQ(0u, out.cacheExistence);
    EXPECT_EQ(0u, out.queryFlags);
    EXPECT_EQ(0u, cache.EntryCount());
}

TEST_F(HashCacheTest, PartialHitComputesOnlyMissingItemsAndMerges)
{
    Output a;
    Query(Input("/p", ZVINV_QUERY_SHA1), a);
    compute.fill = 0x22;
    Output b;
    EXPECT_EQ(0u, Query(Input("/p", ZVINV_QUERY_SHA1 | ZVINV_QUERY_MD5), b));
    // The callback is entered with the cached SHA-1 already in the output, so it computes only MD5
    // and the merged answer mixes fill 0x11 and 0x22.
    EXPECT_TRUE(compute.heldOnEntry & ZVINV_QUERY_SHA1);
    EXPECT_EQ(uint32_t(ZVINV_QUERY_MD5), compute.computed);
    EXPECT_EQ(0x11, b.fileSHA1[0]);
    EXPECT_EQ(0x22, b.fileMD5[0]);
    EXPECT_EQ(1, Metrics().partialHit);

    // After the merge the entry holds both items, so the third query is a full hit and the call
    // count stays at 2.
    Output c;
    EXPECT_EQ(0u, Query(Input("/p", ZVINV_QUERY_SHA1 | ZVINV_QUERY_MD5), c));
    EXPECT_EQ(2, compute.calls.load());
    EXPECT_EQ(1u, c.cacheExistence);
}

TEST_F(HashCacheTest, ChangedTimeIsNewKeyOrOutOfDateByKeyBits)
{
    // Key bits 0x7: the modification time is part of the key, so a change misses.
    Output a, b;
    // With mtime in the key (0x7), times 100 and 200 make two distinct keys: two misses, two
    // entries.
    Query(Input("/k7", ZVINV_QUERY_SHA1, ZVINV_OP_UPDATE_CACHE, 1, 100, 0x7), a);
    Query(Input("/k7", ZVINV_QUERY_SHA1, ZVINV_OP_UPDATE_CACHE, 1, 200, 0x7), b);
    EXPECT_EQ(2, Metrics().miss);
    EXPECT_EQ(2u, cache.EntryCount());

    // Key bits 0x1: same key, out of date, recomputed and merged into the old entry.
    Output c, d, e;
    // Key bits 0x1 select the path only, so the mtime change from 100 to 200 finds the same entry
    // and counts it as out of date.
    Query(Input("/k1", ZVINV_QUERY_SHA1 | ZVINV_QUERY_MD5, ZVINV_OP_UPDATE_CACHE, 1, 100, 0x1), c);
    compute.fill = 0x33;
    Query(Input("/k1", ZVINV_QUERY_SHA1, ZVINV_OP_UPDATE_CACHE, 1, 200, 0x1), d);
    EXPECT_EQ(1, Metrics().outOfDate);
    EXPECT_EQ(0u, d.queryFlags & ZVINV_QUERY_MD5); // an out-of-date entry is not read out
    // The logged pair puts the query's mtime before the stored one: (200/100).
    EXPECT_EQ(1u, CountLogged("Cache query: cache out-of-date, (200/100) /k1"));
    // The second query computed SHA-1 (fill 0x33) at mtime 200 and merged it into the entry that
    // kept MD5 (0x11), so asking for both is now a hit.
    EXPECT_EQ(0u, Query(Input("/k1", ZVINV_QUERY_SHA1 | ZVINV_QUERY_MD5, ZVINV_OP_UPDATE_CACHE, 1, 200, 0x1), e));
    EXPECT_EQ(1u, e.cacheExistence);
    EXPECT_EQ(0x33, e.fileSHA1[0]);
    EXPECT_EQ(0x11, e.fileMD5[0]); // kept from before
    EXPECT_EQ(200u, e.modificationTime);
    // Three entries: the two /k7 keys and the single /k1 key.
    EXPECT_EQ(3u, cache.EntryCount());
}

TEST_F(HashCacheTest, CallerItemsKeptAndCallbackFailurePassesThrough)
{
    Output out;
    // A file-type item the caller put in the output beforehand has to survive a failed hash query.
    out.queryFlags = ZVINV_QUERY_FILE_TYPE;
    out.fileTypeMajor = 9;
    compute.status = 77;
    EXPECT_EQ(77u, Query(Input("/fail", ZVINV_QUERY_SHA1 | ZVINV_QUERY_FILE_TYPE), out));
    EXPECT_EQ(0u, out.cacheExistence);
    EXPECT_TRUE(out.queryFlags & ZVINV_QUERY_FILE_TYPE);
    EXPECT_EQ(9, out.fileTypeMajor);
    EXPECT_EQ(0u, cache.EntryCount());
    EXPECT_EQ(0u, cache.CalculatingCount());
    // The in-flight mark for the path is erased even on failure; otherwise later queries of /fail
    // would wait for a computation that has ended.
    EXPECT_EQ(1u, CountLogged("[CalHashSet] Erase CalHashSet succeed: /fail"));
}

TEST_F(HashCacheTest, SignersAndFeedbackReadOut)
{
    // Stored answer with two signer names and feedback set.
    metadata_input_s in = Input("/signed", ZVINV_QUERY_SIGNERS);
    Output stored;
    stored.queryFlags = ZVINV_QUERY_SIGNERS | ZVINV_QUERY_FEEDBACK;
    stored.signerCount = 2;
    stored.signers = new zvinv_signer_name_t[2];
    strcpy(stored.signers[0], "Alpha Corp");
    strcpy(stored.signers[1], "Beta Ltd");
    stored.feedback = 5;
    // Stores the answer directly, without a query or a callback.
    EXPECT_EQ(0u, cache.UpdateMetaData(&in, &stored));

    Output out;
    out.signers = new zvinv_signer_name_t[1]; // an earlier array is replaced whole
    out.signerCount = 1;
    EXPECT_EQ(0u, Query(in, out));
    ASSERT_EQ(2u, out.signerCount);
    EXPECT_STREQ("Beta Ltd", out.signers[1]);
    // The answer gets its own array rather than the stored one, so the two Output destructors free
    // different arrays.
    EXPECT_NE(stored.signers, out.signers);
    // The stored value 5 comes out as 1: any non-zero feedback reads out as set.
    EXPECT_EQ(1, out.feedback);

    // The signer item without names: bit set, count 0, no array.
    metadata_input_s in2 = Input("/unsigned", ZVINV_QUERY_SIGNERS);
    Output none;
    none.queryFlags = ZVINV_QUERY_SIGNERS;
    cache.UpdateMetaData(&in2, &none);
    Output out2;
    out2.signers = new zvinv_signer_name_t[1];
    out2.signerCount = 1;
    EXPECT_EQ(0u, Query(in2, out2));
    EXPECT_TRUE(out2.queryFlags & ZVINV_QUERY_SIGNERS);
    // The feedback item is reported too, with value 0, though the stored record only held the
    // signer bit.
    EXPECT_TRUE(out2.queryFlags & ZVINV_QUERY_FEEDBACK);
    EXPECT_EQ(0u, out2.signerCount);
    EXPECT_EQ(nullptr, out2.signers);
    EXPECT_EQ(0, out2.feedback);
}

TEST_F(HashCacheTest, BadInputAndInactiveCache)
{
    Output out;
    metadata_input_s in = Input("/x", ZVINV_QUERY_SHA1);
    // Status 3 is ZVINV_STATUS_INVALID_PARAMETER, returned for each null record or node below.
    EXPECT_EQ(3u, cache.Query(nullptr, &out, &compute));
    EXPECT_EQ(3u, cache.Query(&in, nullptr, &compute));
    EXPECT_EQ(3u, cache.UpdateCache(nullptr, &out));
    EXPECT_EQ(3u, cache.UpdateMetaData(&in, nullptr));
    EXPECT_EQ(3u, cache.InsertCacheNode(LRUCacheKey(in), nullptr));
    // Of the five rejected calls, exactly one raises the update-failure counter.
    EXPECT_EQ(1, Metrics().numOfCacheUpdateMetaDataFailure);

    // A null path is the empty text.
    metadata_input_s nopath = Input(nullptr, ZVINV_QUERY_SHA1);
    // The first query misses and stores under the empty path; the second finds it.
    EXPECT_EQ(0u, cache.Query(&nopath, &out, &compute));
    Output again;
    EXPECT_EQ(0u, cache.Query(&nopath, &again, &compute));
    EXPECT_EQ(1u, again.cacheExistence);

    // After Deinit the cache is inactive: queries return 8 (ZVINV_STATUS_INACTIVE) and the entries
    // are gone.
    cache.DeinitLRUCache();
    EXPECT_EQ(8u, cache.Query(&in, &out, &compute));
    EXPECT_EQ(0u, cache.EntryCount());
}

TEST_F(HashCacheTest, InsertCacheNodeOnlyWhenAbsent)
{
    metadata_input_s in = Input("/ins", ZVINV_QUERY_SHA1);
    // Allocated with new and not freed by the test, since the cache keeps the node after the
    // insert succeeds.
    auto *node = new LRUCacheNode;
    node->path = "/ins";
    node->mtime = 5000;
    // The node's mtime equals the input's 5000, so the lookup below is a hit rather than out of
    // date, and no callback runs.
    node->queryFlags = ZVINV_QUERY_SHA1 | ZVINV_QUERY_MTIME;
    EXPECT_EQ(0u, cache.InsertCacheNode(LRUCacheKey(in), node));
    LRUCacheNode other;
    // A second node under the same key is refused with 201 (ZVINV_STATUS_ALREADY_EXISTS); this
    // stack node stays the test's own.
    EXPECT_EQ(201u, cache.InsertCacheNode(LRUCacheKey(in), &other));
    Output out;
    EXPECT_EQ(0u, Query(in, out));
    EXPECT_EQ(1u, out.cacheExistence);
    EXPECT_EQ(0, compute.calls.load());
}

TEST_F(HashCacheTest, CapacityEvictionAndRecency)
{
    struct Row {
        uint32_t requested, expected;
    } rows[] = {{0, 4096}, {5000, 4096}, {1, 1}, {4096, 4096}, {100, 100}};
    for (const Row &r : rows) {
        cache.SetCapacity(r.requested);
        EXPECT_EQ(r.expected, cache.GetCapacity()) << r.requested;
    }

    cache.SetCapacity(3);
    Output o;
    for (const char *p : {"/1", "/2", "/3"})
        Query(Input(p, ZVINV_QUERY_SHA1), o);
    Query(Input("/1", ZVINV_QUERY_SHA1), o); // found: moves to the front
    Query(Input("/4", ZVINV_QUERY_SHA1), o); // evicts the oldest: /2
    EXPECT_EQ(3u, cache.EntryCount());
    EXPECT_EQ(1, Metrics().wipeOuts);
    Output probe;
    // Cache-only probes check presence without storing, so they cannot evict anything themselves.
    Query(Input("/2", ZVINV_QUERY_SHA1, ZVINV_OP_CACHE_ONLY), probe);
    EXPECT_EQ(0u, probe.cacheExistence);
    Query(Input("/1", ZVINV_QUERY_SHA1, ZVINV_OP_CACHE_ONLY), probe);
    EXPECT_EQ(1u, probe.cacheExistence);

    // Lowering the capacity evicts at once, each eviction logged and counted.
    ClearLog();
    // Going from 3 entries to capacity 1 evicts two, so wipeOuts goes from 1 to 3 and the eviction
    // line is logged twice.
    cache.SetCapacity(1);
    EXPECT_EQ(1u, cache.EntryCount());
    EXPECT_EQ(3, Metrics().wipeOuts);
    EXPECT_EQ(2u, CountLogged("Reach max cache capacity, start to remove oldest one"));
    EXPECT_EQ(1u, CountLogged("Set max cache capacity to 1"));
    Query(Input("/5", ZVINV_QUERY_SHA1), o); // capacity 1: every new key evicts
    EXPECT_EQ(1u, cache.EntryCount());
    EXPECT_EQ(4, Metrics().wipeOuts);
}

TEST_F(HashCacheTest, FlushResetAndDumps)
{
    Output o;
    Query(Input("/d1", ZVINV_QUERY_SHA1), o);
    Query(Input("/d2", ZVINV_QUERY_SHA1), o);
    ClearLog();
    cache.DumpCache();
    EXPECT_EQ(1u, CountLogged("Cache capacity = 4096"));
    EXPECT_EQ(1u, CountLogged("CacheMap.size=2"));
    // Key flags 0x7 and the values 1000, 5000, 3 and 44 are Input()'s defaults.
    EXPECT_EQ(1u, CountLogged("Key: flags=0x00000007, path=/d1, size=1000, mtime=5000, deviceID=3, fileID=44"));
    EXPECT_EQ(1u, CountLogged("CacheNodeList.size=2"));
    auto lines = Logged();
    // 0x83 is SIZE (0x1) | SHA1 (0x2) | MTIME (0x80): the stored node keeps the input's size and
    // mtime items alongside the computed digest.
    const std::regex node_line(
        "Node: queryFlags=0x00000083, fileOperation=0x00000007, invOperation=0x00000001, path=/d2, "
        "size=1000, mtime=5000, signerCount=0, feedback=0, recordTime=[0-9]+");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const LogLine &l) { return std::regex_match(l.message, node_line); }));

    cache.DumpMetrics();
    EXPECT_EQ(1u, CountLogged("Cache Metrics: Query=2, Miss=2, Hit=0, PartialHit=0, Out-of-date=0, WipeOuts=0, "
                              "numOfCacheUpdateMetaDataSuccess=0, numOfCacheUpdateMetaDataFailure=0, "
                              "numOfHelpFuncCalled=2, numOfWaitInHashCalculation=0"));
    // A flush empties the entries but keeps the counters; only ResetMetrics zeroes them.
    EXPECT_EQ(0u, cache.FlushCache());
    EXPECT_EQ(0u, cache.EntryCount());
    EXPECT_EQ(2, Metrics().query); // counters survive a flush
    EXPECT_EQ(0u, cache.ResetMetrics());
    EXPECT_EQ(0, Metrics().query);
}

// Queries of a path whose hash is being computed wait for the computation and then
// read its stored answer: the file is hashed once.
TEST_F(HashCacheTest, ConcurrentQueriesOfOnePathComputeOnce)
{
    // The first thread enters the gated callback; only then do the other seven start, so each
    // finds the path in flight.
    constexpr int kWaiters = 7;
    compute.hold = true;
    std::vector<Output> outs(kWaiters + 1);
    std::vector<uint32_t> status(kWaiters + 1, 99);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { status[0] = Query(Input("/same", ZVINV_QUERY_SHA1), outs[0]); });
    ASSERT_TRUE(Eventually([&] { return compute.Entered(); }));
    for (int i = 1; i <= kWaiters; ++i)
        threads.emplace_back([&, i] { status[i] = Query(Input("/same", ZVINV_QUERY_SHA1), outs[i]); });
    // Releasing only after all seven have logged their wait matters: an earlier release would let
    // some arrive after the store, hit without waiting, and leave numOfWaitInHashCalculation below
    // 7.
    ASSERT_TRUE(Eventually([&] {
        return CountLogged("[CalHashSet] File hash is calculating, wait for signal: /same") >= size_t(kWaiters);
    }));
    compute.Release();
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(1, compute.calls.load());
    for (int i = 0; i <= kWaiters; ++i) {
        EXPECT_EQ(0u, status[i]) << i;
        EXPECT_TRUE(outs[i].queryFlags & ZVINV_QUERY_SHA1) << i;
        EXPECT_EQ(0x11, outs[i].fileSHA1[19]) << i;
        EXPECT_EQ(1u, outs[i].cacheExistence) << i;
    }
    auto m = Metrics();
    // Each woken waiter reads the stored answer and counts as a hit; only the first thread called
    // the callback.
    EXPECT_EQ(kWaiters, m.numOfWaitInHashCalculation);
    EXPECT_EQ(kWaiters, m.hit);
    EXPECT_EQ(1u, CountLogged("[CalHashSet] File hash calculation is done, broadcast signal: /same"));
    EXPECT_EQ(0u, cache.CalculatingCount());
}

// A waiter whose computation fails computes itself once woken; a cache-only query
// never waits.
TEST_F(HashCacheTest, WaiterComputesAfterFailedComputationAndCacheOnlyDoesNotWait)
{
    compute.hold = true;
    // The first computation is set to fail with status 1; FakeHash reads this before blocking at
    // the gate.
    compute.status = 1;
    uint32_t first_status = 99, waiter_status = 99;
    Output first, waiter, quick;
    std::thread t1([&] { first_status = Query(Input("/f", ZVINV_QUERY_SHA1), first); });
    ASSERT_TRUE(Eventually([&] { return compute.Entered(); }));
    // A cache-only query during the computation returns at once with no answer instead of waiting.
    EXPECT_EQ(0u, Query(Input("/f", ZVINV_QUERY_SHA1, ZVINV_OP_CACHE_ONLY), quick)); // no wait
    EXPECT_EQ(0u, quick.cacheExistence);
    std::thread t2([&] { waiter_status = Query(Input("/f", ZVINV_QUERY_SHA1), waiter); });
    ASSERT_TRUE(Eventually([&] { return CountLogged("[CalHashSet] File hash is calculating, wait for signal: /f") == 1; }));
    {
        // Status and hold change under one lock: the first caller already holds status 1 and still
        // fails, while the waiter, running its own computation after waking, reads 0.
        std::lock_guard<std::mutex> lock(compute.m);
        compute.status = 0; // the waiter's own computation succeeds
        compute.hold = false;
        compute.cv.notify_all();
    }
    t1.join();
    t2.join();
    EXPECT_EQ(1u, first_status);
    EXPECT_EQ(0u, waiter_status);
    // Two callback calls: the failed first one and the waiter's own successful one.
    EXPECT_EQ(2, compute.calls.load());
    EXPECT_EQ(1u, waiter.cacheExistence);
}

TEST_F(HashCacheTest, DeinitWakesWaitersWhoReturnInactive)
{
    compute.hold = true;
    uint32_t computing_status = 99, waiter_status = 99, deinit_status = 99;
    Output a, b;
    std::thread computing([&] { computing_status = Query(Input("/w", ZVINV_QUERY_SHA1), a); });
    ASSERT_TRUE(Eventually([&] { return compute.Entered(); }));
    std::thread waiter([&] { waiter_status = Query(Input("/w", ZVINV_QUERY_SHA1), b); });
    ASSERT_TRUE(Eventually([&] { return CountLogged("[CalHashSet] File hash is calculating, wait for signal: /w") == 1; }));
    // Deinit runs on its own thread because it waits for the computing query to leave; meanwhile
    // it wakes the waiter, which returns 8.
    std::thread deinit([&] { deinit_status = cache.DeinitLRUCache(); });
    waiter.join();
    EXPECT_EQ(8u, waiter_status);
    EXPECT_EQ(1u, CountLogged("[CalHashSet] File hash is skipped due to inactive state: /w"));
    // Only after the waiter has returned is the computation released; it then finishes with 0 and
    // lets Deinit complete.
    compute.Release();
    computing.join();
    deinit.join();
    EXPECT_EQ(0u, computing_status);
    EXPECT_EQ(0u, deinit_status);
    EXPECT_FALSE(cache.IsActive());
    EXPECT_EQ(0, cache.InFlightCount());
}

// A plain list LRU that moves at once: the order the cache must keep.
class ReferenceLru {
public:
    // The reference model: index 0 is the most recent path, the back the next to be evicted.
    explicit ReferenceLru(size_t capacity) : m_capacity(capacity) {}
    bool Has(const std::string &p) const { return std::find(m_order.begin(), m_order.end(), p) != m_order.end(); }
    // Callers check Has first: p must be present for the erase.
    void Touch(const std::string &p)
    {
        m_order.erase(std::find(m_order.begin(), m_order.end(), p));
        m_order.insert(m_order.begin(), p);
    }
    // A new path goes to the front; Trim then drops paths from the back, counting each drop as an
    // eviction.
    void Store(const std::string &p)
    {
        m_order.insert(m_order.begin(), p);
        Trim();
    }
    void SetCapacity(size_t capacity)
    {
        m_capacity = capacity;
        Trim();
    }
    const std::vector<std::string> &Order() const { return m_order; }
    int64_t evicted = 0;

private:
    void Trim()
    {
        while (m_order.size() > m_capacity) {
            m_order.pop_back();
            ++evicted;
        }
    }
    size_t m_capacity;
    std::vector<std::string> m_order;
};

// Lookups record their moves to the front and apply them later: from one thread the
// recency order, and so what is evicted, must stay exactly that of a plain LRU,
// across stores, cache-only probes, long runs of hits and capacity changes.
TEST_F(HashCacheTest, EvictionOrderMatchesPlainLru)
{
    ZVINV_LOG_BASE::LogLevel = ZVINV_LOG_ERROR; // thousands of queries
    std::mt19937 rng(17u);
    size_t capacity = 40;
    cache.SetCapacity(static_cast<uint32_t>(capacity));
    ReferenceLru ref(capacity);
    std::vector<std::string> paths;
    for (int i = 0; i < 64; ++i)
        paths.push_back("/lru/" + std::to_string(i));

    // Hit-only steps probe cache-only and skip absent paths, so they never store; other steps are
    // cache-only probes one time in four, which may miss.
    auto step = [&](bool hits_only) {
        const std::string &p = paths[rng() % paths.size()];
        const bool cache_only = hits_only || rng() % 4 == 0;
        if (hits_only && !ref.Has(p))
            return;
        Output out;
        ASSERT_EQ(0u, Query(Input(p.c_str(), ZVINV_QUERY_SHA1, cache_only ? ZVINV_OP_CACHE_ONLY : ZVINV_OP_UPDATE_CACHE),
                            out));
        // A present path always answers; an absent one answers only when the query may compute and
        // store.
        ASSERT_EQ(ref.Has(p) || !cache_only ? 1u : 0u, out.cacheExistence) << p;
        if (ref.Has(p))
            ref.Touch(p);
        else if (!cache_only)
            ref.Store(p);
    };
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 1500; ++i) {
            step(false);
            if (i % 250 == 0) {
                // Every 250 steps the cache's recency order has to equal the model's exactly, not
                // just its set of paths.
                ASSERT_EQ(ref.Order(), cache.PathsByRecency()) << "round " << round << " step " << i;
            }
        }
        // More hits in a row than one batch of recorded moves, then a store.
        for (unsigned i = 0; i < 3 * kLRUTouchBatch; ++i)
            step(true);
        ASSERT_EQ(ref.Order(), cache.PathsByRecency()) << "round " << round;
        // Capacity alternates 25 and 40; each drop to 25 evicts from the back, which both model
        // and cache must agree on.
        capacity = round % 2 == 0 ? 25 : 40;
        cache.SetCapacity(static_cast<uint32_t>(capacity));
        ref.SetCapacity(capacity);
        ASSERT_EQ(ref.Order(), cache.PathsByRecency()) << "round " << round;
    }
    // Evictions from stores and from capacity drops together must match the model's count.
    EXPECT_EQ(ref.evicted, Metrics().wipeOuts);
}

// One thread hits many more distinct entries between two stores than a touch log first
// has room for: the log grows, and every move still comes out in the order of the hits.
TEST_F(HashCacheTest, ManyDistinctHitsBetweenStoresKeepTheirOrder)
{
    ZVINV_LOG_BASE::LogLevel = ZVINV_LOG_ERROR;
    // Six batches' worth of entries, so one round of distinct hits between stores outgrows a touch
    // log sized for a single batch.
    const size_t kEntries = 6 * kLRUTouchBatch;
    cache.SetCapacity(static_cast<uint32_t>(kEntries));
    ReferenceLru ref(kEntries);
    std::vector<std::string> paths;
    for (size_t i = 0; i < kEntries; ++i) {
        paths.push_back("/many/" + std::to_string(i));
        Output out;
        ASSERT_EQ(0u, Query(Input(paths.back().c_str(), ZVINV_QUERY_SHA1), out));
        ref.Store(paths.back());
    }
    std::mt19937 rng(23u);
    for (int round = 0; round < 3; ++round) {
        std::shuffle(paths.begin(), paths.end(), rng);
        for (const std::string &p : paths) {
            Output out;
            // Cache-only hits in shuffled order: the recency order after the round must follow
            // this shuffle exactly.
            ASSERT_EQ(0u, Query(Input(p.c_str(), ZVINV_QUERY_SHA1, ZVINV_OP_CACHE_ONLY), out));
            ASSERT_EQ(1u, out.cacheExistence) << p;
            ref.Touch(p);
        }
        ASSERT_EQ(ref.Order(), cache.PathsByRecency()) << "round " << round;
    }
}

// A move recorded by another thread, never applied by it, still counts before the
// next store evicts.
TEST_F(HashCacheTest, ConcurrentMoveFromAnotherThreadIsAppliedBeforeEviction)
{
    cache.SetCapacity(4);
    Output o;
    for (const char *p : {"/1", "/2", "/3", "/4"})
        Query(Input(p, ZVINV_QUERY_SHA1), o);
    // The hit runs on another thread that then ends; its recorded move has to count when the store
    // of /5 chooses what to evict.
    std::thread reader([&] {
        Output hit;
        Query(Input("/1", ZVINV_QUERY_SHA1, ZVINV_OP_CACHE_ONLY), hit);
        EXPECT_EQ(1u, hit.cacheExistence);
    });
    reader.join();
    Query(Input("/5", ZVINV_QUERY_SHA1), o);
    // With the move, /2 is the oldest and goes; had the move been lost, /1 would have been evicted
    // instead.
    EXPECT_EQ((std::vector<std::string>{"/5", "/1", "/4", "/3"}), cache.PathsByRecency());
}

// A computation that keeps no shared state, for queries from many threads at once.
int32_t SharedFreeHash(metadata_input_s *, metadata_output_s *out, void *)
{
    // Touches only the output record, so concurrent calls share no state and need no user data
    // (nullptr is passed).
    memset(out->fileSHA1, 0x11, sizeof(out->fileSHA1));
    out->queryFlags |= ZVINV_QUERY_SHA1;
    return 0;
}

// Hits, misses with stores, evictions, capacity changes and flushes from many threads:
// every answer is right, the counters add up and the cache stays whole.
TEST_F(HashCacheTest, ConcurrentHitsStoresAndEvictionsKeepTheCacheWhole)
{
    ZVINV_LOG_BASE::LogLevel = ZVINV_LOG_ERROR;
    constexpr int kThreads = 8;
    constexpr int kQueries = 4000;
    cache.SetCapacity(64);
    cache.RegisterMetaQueryCallback(&SharedFreeHash);
    std::atomic<int64_t> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(100u + static_cast<unsigned>(t));
            for (int i = 0; i < kQueries; ++i) {
                // 160 paths against a capacity of 64 keep misses, stores and evictions going
                // throughout.
                const std::string p = "/c/" + std::to_string(rng() % 160);
                const bool cache_only = rng() % 3 == 0;
                Output out;
                metadata_input_s in =
                    Input(p.c_str(), ZVINV_QUERY_SHA1, cache_only ? ZVINV_OP_CACHE_ONLY : ZVINV_OP_UPDATE_CACHE);
                if (cache.Query(&in, &out, nullptr) != 0)
                    ++wrong;
                if (out.cacheExistence == 1 && (out.fileSHA1[0] != 0x11 || !(out.queryFlags & ZVINV_QUERY_SHA1)))
                    ++wrong;
                // Thread 0 resets the capacity at i = 999, 1999, 2999 and 3999: to 32 when i %
                // 2000 == 999 (999 and 2999), otherwise to 64.
                if (t == 0 && i % 1000 == 999)
                    cache.SetCapacity(i % 2000 == 999 ? 32 : 64);
                if (t == 1 && i == kQueries / 2)
                    cache.FlushCache();
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0, wrong.load());
    const auto m = Metrics();
    EXPECT_EQ(kThreads * kQueries, m.query);
    // Every query lands in exactly one of the four outcomes, even with threads racing.
    EXPECT_EQ(m.query, m.hit + m.miss + m.partialHit + m.outOfDate);
    const auto order = cache.PathsByRecency();
    EXPECT_EQ(order.size(), cache.EntryCount());
    EXPECT_LE(order.size(), 64u);
    // The recency list has no duplicate paths and matches the entry count, and each listed path is
    // found by a probe.
    EXPECT_EQ(order.size(), std::set<std::string>(order.begin(), order.end()).size());
    for (const std::string &p : order) {
        Output probe;
        Query(Input(p.c_str(), ZVINV_QUERY_SHA1, ZVINV_OP_CACHE_ONLY), probe);
        EXPECT_EQ(1u, probe.cacheExistence) << p;
    }
}

// ------------------------------------------------------------ file-type cache

class FileTypeCacheTest : public EngineTestBase {
protected:
    void SetUp() override
    {
        EngineTestBase::SetUp();
        cache.InitLRUCache();
        cache.RegisterMetaQueryCallback(&FakeFileType);
    }
    FileTypeCacheMetrics_s Metrics()
    {
        FileTypeCacheMetrics_s m{};
        cache.GetMetrics(m);
        return m;
    }
    FileTypeCache cache;
    Compute compute;
};

TEST_F(FileTypeCacheTest, MissHitOutOfDateAndNoCacheOnlyBit)
{
    Output a, b, c, d;
    // Both operation bits are set; the file-type cache ignores the cache-only bit and still
    // computes and stores.
    metadata_input_s in = Input("/type", ZVINV_QUERY_FILE_TYPE, ZVINV_OP_UPDATE_CACHE | ZVINV_OP_CACHE_ONLY);
    EXPECT_EQ(0u, cache.Query(&in, &a, &compute)); // 0x4 ignored: computes
    EXPECT_EQ(1, compute.calls.load());
    EXPECT_EQ(5, a.fileTypeMajor);
    EXPECT_EQ(1u, a.cacheExistence);
    EXPECT_EQ(0u, cache.Query(&in, &b, &compute));
    EXPECT_EQ(1, compute.calls.load());
    // A hit reports the file type and the stored mtime, but not the size.
    EXPECT_EQ(uint32_t(ZVINV_QUERY_FILE_TYPE | ZVINV_QUERY_MTIME), b.queryFlags);
    EXPECT_EQ(1u, CountLogged("FileTypeCache::Query [/type] result=2"));

    // Key bits 0x1: the stored record with mtime 1 and the query with mtime 5000 share a key, so
    // the second finds the entry out of date.
    metadata_input_s changed = Input("/type", ZVINV_QUERY_FILE_TYPE, ZVINV_OP_UPDATE_CACHE, 1000, 5000, 0x1);
    metadata_input_s stored = changed;
    stored.mtime = 1;
    cache.Query(&stored, &c, &compute);
    compute.status = 1;
    EXPECT_EQ(1u, cache.Query(&changed, &d, &compute)); // out of date, computation fails
    EXPECT_EQ(0u, d.cacheExistence);
    auto m = Metrics();
    EXPECT_EQ(1, m.hit);
    EXPECT_EQ(2, m.miss);
    EXPECT_EQ(1, m.outOfDate);
    // Three callback calls: for a, c and d; b was the only hit.
    EXPECT_EQ(3, m.numOfHelpFuncCalled);

    ClearLog();
    cache.SetCapacity(1);
    EXPECT_EQ(1, Metrics().wipeOuts);
    auto lines = Logged();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine &l) {
        return l.level == ZVINV_LOG_INFO && l.message.rfind("Node: path=/type major=5, minor=7, mtime=", 0) == 0;
    }));
    cache.DumpMetrics();
    EXPECT_EQ(1u, CountLogged("File type cache Metrics: Hit=1, Miss=2, Out-of-date=1, WipeOuts=1, numOfHelpFuncCalled=3"));
    cache.DeinitLRUCache();
    // After Deinit the cache returns 8 and its counters are zeroed.
    EXPECT_EQ(8u, cache.Query(&in, &a, &compute));
    EXPECT_EQ(0, Metrics().hit);
}

TEST_F(FileTypeCacheTest, ConstructedWithCapacity)
{
    // Capacity given at construction follows the same rule as SetCapacity: 0 becomes 4096.
    FileTypeCache small(2), clamped(0);
    EXPECT_EQ(2u, small.GetCapacity());
    EXPECT_EQ(4096u, clamped.GetCapacity());
}

// ------------------------------------------------------------ configuration

class ConfigFileTest : public EngineTestBase {
protected:
    void SetUp() override
    {
        EngineTestBase::SetUp();
        // mkdtemp replaces the X's in place, giving each test its own directory for the
        // configuration file.
        char tmpl[] = "/tmp/zvinveng-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/zvinveng.ini";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
        EngineTestBase::TearDown();
    }
    void Write(const std::string &text)
    {
        // Binary mode writes "\r\n" and other bytes exactly as given, so the carriage-return row
        // sees a real CR.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    std::string dir, path;
};

TEST_F(ConfigFileTest, LineRules)
{
    const std::string long_line(300, 'x');
    // The 15 characters of "LogEnable = 1 #" plus 240 'c' make a line of exactly 255.
    const std::string line_255 = "LogEnable = 1 #" + std::string(255 - 15, 'c');
    struct Row {
        std::string text;
        uint32_t status; // of GetConfigInteger("LogLevel")
        uint32_t value;
    } rows[] = {
        {"LogLevel = 4\n", 0, 4},
        {"LogLevel=4\n", 0, 4},
        {"LogLevel  ==  4", 0, 4},                  // last line without a line feed
        {"LogLevel = 4 # four\n", 0, 4},
        {"=LogLevel 4\n", 0, 4},
        {"LogLevel = 4 5\n", 600, 0},
        {"LogLevel =\n", 600, 0},
        {"LogLevel = #4\n", 600, 0},
        {"# LogLevel = 4\n", 600, 0},
        {"LogLevel 4\n", 600, 0},                   // no '='
        {"LogLevel\t=\t4\n", 600, 0},               // the key carries the tab
        {"LogLevel = 4\r\n", 601, 0},               // the value ends in a carriage return
        {"LogLevel = -1\n", 601, 0},
        {"LogLevel = 3x\n", 601, 0},
        {"LogLevel = 4294967295\n", 0, 4294967295u},
        {"LogLevel = 4294967296\n", 601, 0},         // beyond 32 bits
        {"LogLevel = 2\nLogLevel = 4\n", 0, 4},     // the later line wins
        {"\n\nLogLevel = 4\n\n", 0, 4},
        {long_line + "\nLogLevel = 4\n", 600, 0},   // a 300-character line ends the reading
        {"LogLevel = 1\n" + long_line + "\nLogLevel = 4\n", 0, 1},
        {line_255 + "\nLogLevel = 4\n", 0, 4},      // 255 characters still fit
    };
    // A fresh ZVINV_Config for each row, so no value carries over. ReadConfig returns 0 whenever
    // the file opens; line problems show only in the lookup status: 600 not found, 601 invalid.
    for (const Row &r : rows) {
        Write(r.text);
        ZVINV_Config config;
        ASSERT_EQ(0u, config.ReadConfig(path.c_str()));
        uint32_t v = 0;
        EXPECT_EQ(r.status, config.GetConfigInteger("LogLevel", v)) << r.text.substr(0, 40);
        if (r.status == 0) {
            EXPECT_EQ(r.value, v) << r.text.substr(0, 40);
        }
    }
}

TEST_F(ConfigFileTest, BoolsStringsAndMissingFile)
{
    Write("LogEnable = true\nProfilingEnable = 1\nDatabaseEnable = 0\nName = x\n");
    ZVINV_Config config;
    ASSERT_EQ(0u, config.ReadConfig(path.c_str()));
    bool b = false;
    // "true" is rejected with 601: only the numbers 1 and 0 are read as booleans.
    EXPECT_EQ(601u, config.GetConfigBool("LogEnable", b));
    EXPECT_EQ(0u, config.GetConfigBool("ProfilingEnable", b));
    EXPECT_TRUE(b);
    EXPECT_EQ(0u, config.GetConfigBool("DatabaseEnable", b));
    EXPECT_FALSE(b);
    EXPECT_EQ(600u, config.GetConfigBool("Missing", b));
    std::string s;
    EXPECT_EQ(0u, config.GetConfigString("Name", s));
    EXPECT_EQ("x", s);
    EXPECT_EQ(600u, config.GetConfigString("name", s)); // keys are case-sensitive

    ClearLog();
    const std::string missing = dir + "/absent.ini";
    // A missing file returns 7 (ZVINV_STATUS_FILE_OPEN_FAILED) and leaves values read earlier in
    // place.
    EXPECT_EQ(7u, config.ReadConfig(missing.c_str()));
    EXPECT_EQ(1u, CountLogged("Open config file " + missing + " failed"));
    EXPECT_EQ(0u, config.GetConfigString("Name", s)); // nothing changed
}

// ------------------------------------------------------------ engine and plain interface

class EngineTest : public ConfigFileTest {
protected:
    void SetUp() override
    {
        ConfigFileTest::SetUp();
        // Init reads zvinveng.ini from the working directory, so each engine test runs inside its
        // temporary directory and TearDown returns to the old one.
        ASSERT_NE(nullptr, getcwd(old_cwd, sizeof(old_cwd)));
        ASSERT_EQ(0, chdir(dir.c_str()));
        // The configuration and both caches are process-wide singletons that outlive a test;
        // clearing them here keeps values from leaking between tests.
        ZVINV_Singleton<ZVINV_Config>::GetInstance().Clear();
        ZVINV_Singleton<LRUCache>::GetInstance().SetCapacity(kLRUCacheMaxCapacity);
        ZVINV_Singleton<FileTypeCache>::GetInstance().SetCapacity(kLRUCacheMaxCapacity);
        fptrs = {&PairHash, &PairType};
    }
    void TearDown() override
    {
        // Tests may end with the engine running; deinit here keeps the next test's init from
        // returning 101.
        if (zvinv_get_status() == ZVINV_STATUS_INITED)
            zvinv_deinit();
        EXPECT_EQ(0, chdir(old_cwd));
        ConfigFileTest::TearDown();
    }
    zvinv_metrics_s Metrics()
    {
        zvinv_metrics_s m;
        uint32_t copied = 0;
        EXPECT_EQ(0u, zvinv_get_metrics(&m, sizeof(m), &copied));
        return m;
    }
    char old_cwd[4096];
    metadata_query_fptrs_s fptrs;
    ComputePair compute;
};

TEST_F(EngineTest, LifecycleStatusCodes)
{
    EXPECT_EQ(100u, zvinv_get_status());
    Output out;
    metadata_input_s in = Input("/q", ZVINV_QUERY_SHA1);
    // Before init, query, metrics, reset and deinit all return 100 (ZVINV_STATUS_NOT_INITED).
    EXPECT_EQ(100u, zvinv_query(&in, &out, &compute));
    uint32_t copied = 0;
    zvinv_metrics_s m;
    EXPECT_EQ(100u, zvinv_get_metrics(&m, sizeof(m), &copied));
    EXPECT_EQ(100u, zvinv_reset_metrics());
    EXPECT_EQ(100u, zvinv_deinit());

    metadata_query_fptrs_s no_type = {&PairHash, nullptr};
    // Both callbacks are required: a missing one, or no table at all, returns 102 and leaves both
    // caches inactive.
    EXPECT_EQ(102u, zvinv_init(&no_type));
    EXPECT_EQ(102u, zvinv_init(nullptr));
    EXPECT_FALSE(ZVINV_Singleton<LRUCache>::GetInstance().IsActive());
    EXPECT_FALSE(ZVINV_Singleton<FileTypeCache>::GetInstance().IsActive());

    EXPECT_EQ(0u, zvinv_init(&fptrs));
    EXPECT_EQ(1u, CountLogged("ZU Vevoravaz Aradud is initializing, version=1.1.1035"));
    EXPECT_EQ(101u, zvinv_get_status());
    // A second init is refused with 101 and the engine keeps running.
    EXPECT_EQ(101u, zvinv_init(&fptrs));
    EXPECT_EQ(1u, CountLogged("ZU Vevoravaz Aradud init failed: already been initialized"));
    EXPECT_EQ(0u, zvinv_query(&in, &out, &compute));
    EXPECT_EQ(0u, zvinv_deinit());
    EXPECT_EQ(1u, CountLogged("ZU Vevoravaz Aradud deinit: All threads leaves successfully, retry=0"));
    EXPECT_EQ(100u, zvinv_get_status());
    EXPECT_EQ(100u, zvinv_deinit());
    // Two such lines: the failed deinit before init and this one.
    EXPECT_EQ(2u, CountLogged("ZU Vevoravaz Aradud deinit failed: Engine is not inited"));

    // Init again: the same caches active, emptied, counters zeroed.
    EXPECT_EQ(0u, zvinv_init(&fptrs));
    EXPECT_EQ(0, Metrics().cacheQuery);
    Output again;
    EXPECT_EQ(0u, zvinv_query(&in, &again, &compute));
    // The re-init emptied the hash cache, so the same query computes again: a second hash call.
    EXPECT_EQ(2, compute.hash.calls.load());
}

TEST_F(EngineTest, RoutingByItemBitsAndFirstFailureWins)
{
    ASSERT_EQ(0u, zvinv_init(&fptrs));
    Output a, b, c;
    metadata_input_s type_only = Input("/r", ZVINV_QUERY_FILE_TYPE);
    metadata_input_s hash_only = Input("/r", ZVINV_QUERY_SHA1);
    // Only the file-type bit is wanted, so only the file-type callback runs; the hash cache is not
    // queried.
    EXPECT_EQ(0u, zvinv_query(&type_only, &a, &compute));
    EXPECT_EQ(1, compute.type.calls.load());
    EXPECT_EQ(0, compute.hash.calls.load());
    EXPECT_EQ(0u, zvinv_query(&hash_only, &b, &compute));
    EXPECT_EQ(1, compute.hash.calls.load());
    auto m = Metrics();
    EXPECT_EQ(1, m.fileTypeCacheMiss);
    // cacheQuery counts hash-cache queries only, so the type-only query is not in it.
    EXPECT_EQ(1, m.cacheQuery);
    EXPECT_EQ(1, m.numOfHelpFuncCalled);
    EXPECT_EQ(1, m.fileTypeNumOfHelpFuncCalled);

    // Both wanted: the type found first counts as present for the hash cache's hit.
    metadata_input_s both = Input("/r", ZVINV_QUERY_FILE_TYPE | ZVINV_QUERY_SHA1);
    EXPECT_EQ(0u, zvinv_query(&both, &c, &compute));
    EXPECT_EQ(1u, c.cacheExistence);
    EXPECT_EQ(1, Metrics().cacheHit);

    Output d;
    metadata_input_s failing = Input("/bad", ZVINV_QUERY_FILE_TYPE | ZVINV_QUERY_SHA1);
    compute.type.status = 1;
    compute.hash.status = 3;
    ClearLog();
    // Both caches are queried even after the file-type failure and each error is logged; the first
    // failure, the file type's 1, is returned.
    EXPECT_EQ(1u, zvinv_query(&failing, &d, &compute));
    EXPECT_EQ(1u, CountLogged("Error query file type cache 1"));
    EXPECT_EQ(1u, CountLogged("Error query hash cache 3"));
    compute.type.status = 0;
    // With the file type now succeeding, the hash callback's 3 is returned unchanged.
    EXPECT_EQ(3u, zvinv_query(&failing, &d, &compute));

    ClearLog();
    // Only the call with both records null produces this exact line, so it is counted once.
    EXPECT_EQ(3u, zvinv_query(nullptr, nullptr, &compute));
    EXPECT_EQ(3u, zvinv_query(&failing, nullptr, &compute));
    EXPECT_EQ(1u, CountLogged("Invalid parameter: metaIn=0x00000000, metaOut=0x00000000"));
}

TEST_F(EngineTest, MetricsCopyByLength)
{
    ASSERT_EQ(0u, zvinv_init(&fptrs));
    Output o;
    metadata_input_s in = Input("/m", ZVINV_QUERY_SHA1);
    zvinv_query(&in, &o, &compute);

    zvinv_metrics_s m;
    uint32_t copied = 99;
    // Size 0 and a null copied pointer are invalid parameters (3); a null destination fails with 1
    // (ZVINV_STATUS_FAILURE).
    EXPECT_EQ(3u, zvinv_get_metrics(&m, 0, &copied));
    EXPECT_EQ(1u, CountLogged("Invalid metrics data size = 0"));
    EXPECT_EQ(3u, zvinv_get_metrics(&m, sizeof(m), nullptr));
    EXPECT_EQ(1u, zvinv_get_metrics(nullptr, sizeof(m), &copied));
    EXPECT_EQ(1u, CountLogged("Memory copy metrics operation failed"));

    char small[16];
    memset(small, 'z', sizeof(small));
    // Length 8 copies only the first 8 bytes of the record, the version text "1.1.1035", and
    // leaves byte 8 untouched.
    EXPECT_EQ(0u, zvinv_get_metrics(reinterpret_cast<zvinv_metrics_s *>(small), 8, &copied));
    EXPECT_EQ(8u, copied);
    EXPECT_EQ(0, memcmp(small, "1.1.1035", 8));
    EXPECT_EQ('z', small[8]);

    // A longer buffer still receives only sizeof(zvinv_metrics_s), 192 bytes; copied reports that,
    // and the next byte keeps its 'z'.
    std::vector<char> big(sizeof(zvinv_metrics_s) + 64, 'z');
    EXPECT_EQ(0u, zvinv_get_metrics(reinterpret_cast<zvinv_metrics_s *>(big.data()),
                                    static_cast<uint32_t>(big.size()), &copied));
    EXPECT_EQ(sizeof(zvinv_metrics_s), copied);
    zvinv_metrics_s full;
    // memcpy into an aligned record before reading the int64 fields, since the char buffer has no
    // such alignment.
    memcpy(&full, big.data(), sizeof(full));
    EXPECT_STREQ("1.1.1035", full.version);
    EXPECT_EQ(1, full.cacheQuery);
    EXPECT_EQ(1, full.cacheMiss);
    for (int64_t r : full.reserved)
        EXPECT_EQ(0, r);
    EXPECT_EQ('z', big[sizeof(zvinv_metrics_s)]);

    EXPECT_EQ(0u, zvinv_reset_metrics());
    EXPECT_EQ(0, Metrics().cacheQuery);
    ClearLog();
    zvinv_dump_metrics();
    EXPECT_EQ(1u, CountLogged("File type cache Metrics: Hit=0, Miss=0, Out-of-date=0, WipeOuts=0, numOfHelpFuncCalled=0"));
}

TEST_F(EngineTest, ConfigurationAppliedAtInit)
{
    Write("CacheCapacity = 100\nLogLevel = 4\nProfilingEnable = 1\nDatabaseEnable = 1\n");
    // INFO is set before init, so the later level 4 can only come from the file.
    ZVINV_LOG_BASE::LogLevel = ZVINV_LOG_INFO;
    ASSERT_EQ(0u, zvinv_init(&fptrs));
    EXPECT_EQ(100u, ZVINV_Singleton<LRUCache>::GetInstance().GetCapacity());
    // CacheCapacity applies to the hash cache only; the file-type cache keeps 4096.
    EXPECT_EQ(4096u, ZVINV_Singleton<FileTypeCache>::GetInstance().GetCapacity());
    EXPECT_EQ(4, ZVINV_LOG_BASE::LogLevel);
    EXPECT_TRUE(ZVINV_Profiling::EnableProfiling);
    for (const char *msg : {"Set config LogLevel to 4", "Set config DatabaseEnable to 1",
                            "Set config ProfilingEnable to 1", "Set config CacheCapacity to 100"}) {
        auto lines = Logged();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LogLine &l) {
            // The configuration lines report the function and source file that wrote them.
            return l.message == msg && l.function == "SetConfig" && l.file == "zvinv_config";
        })) << msg;
    }
    // Profiling lines come out of the timed scopes.
    Output o;
    metadata_input_s in = Input("/prof", ZVINV_QUERY_SHA1);
    zvinv_query(&in, &o, &compute);
    const std::regex prof("\\[PROFILING\\] ZVINV_ENGINE::Query used [0-9]+ \\(s\\) and [0-9]+ \\(ns\\)");
    auto lines = Logged();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const LogLine &l) { return std::regex_match(l.message, prof); }));
}

TEST_F(EngineTest, CapacityOutOfRangeAndLoggingOff)
{
    Write("CacheCapacity = 5000\n");
    ASSERT_EQ(0u, zvinv_init(&fptrs));
    EXPECT_EQ(4096u, ZVINV_Singleton<LRUCache>::GetInstance().GetCapacity());
    // The clamped capacity 4096 is logged before the line that records the configured 5000.
    const long set = IndexLogged("Set max cache capacity to 4096");
    const long config = IndexLogged("Set config CacheCapacity to 5000");
    EXPECT_GE(set, 0);
    EXPECT_GT(config, set);
    ASSERT_EQ(0u, zvinv_deinit());

    Write("LogEnable = 0\nLogLevel = 4\n");
    ClearLog();
    ASSERT_EQ(0u, zvinv_init(&fptrs));
    EXPECT_FALSE(ZVINV_LOG_BASE::LogEnable);
    // With LogEnable = 0 applied, nothing after the initializing line reaches the callback.
    auto lines = Logged(); // only the line written before the file was applied
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("ZU Vevoravaz Aradud is initializing, version=1.1.1035", lines[0].message);
}

TEST_F(EngineTest, MissingConfigFileIsNoFailure)
{
    ZVINV_LOG_BASE::LogLevel = ZVINV_LOG_INFO;
    ASSERT_EQ(0u, zvinv_init(&fptrs));
    // The engine opens the file by its bare name, relative to the working directory; a missing
    // file neither fails init nor changes the level.
    EXPECT_EQ(1u, CountLogged("Open config file zvinveng.ini failed"));
    EXPECT_EQ(ZVINV_LOG_INFO, ZVINV_LOG_BASE::LogLevel);
    EXPECT_EQ(4096u, ZVINV_Singleton<LRUCache>::GetInstance().GetCapacity());
}

TEST_F(EngineTest, PlainInterfaceCacheControlAndUpdate)
{
    ASSERT_EQ(0u, zvinv_init(&fptrs));
    // Cache type 2 is neither hash (0) nor file type (1): 3 is returned and no capacity changes.
    EXPECT_EQ(3u, zvinv_set_cache_capacity(2, 100));
    EXPECT_EQ(4096u, ZVINV_Singleton<LRUCache>::GetInstance().GetCapacity());
    EXPECT_EQ(0u, zvinv_set_cache_capacity(1, 10));
    EXPECT_EQ(10u, ZVINV_Singleton<FileTypeCache>::GetInstance().GetCapacity());
    // Capacity 0 is clamped to 4096 here as well, while 1 is kept as given.
    EXPECT_EQ(0u, zvinv_set_cache_capacity(1, 0));
    EXPECT_EQ(4096u, ZVINV_Singleton<FileTypeCache>::GetInstance().GetCapacity());
    EXPECT_EQ(0u, zvinv_set_cache_capacity(0, 1));
    EXPECT_EQ(1u, ZVINV_Singleton<LRUCache>::GetInstance().GetCapacity());
    // Flush with an unknown cache type is an invalid parameter.
    EXPECT_EQ(3u, zvinv_flush_cache(7));

    // Direct store, then found by a query without computing.
    metadata_input_s in = Input("/upd", ZVINV_QUERY_SHA1);
    Output answer;
    answer.queryFlags = ZVINV_QUERY_SHA1;
    answer.fileSHA1[0] = 0x5a;
    EXPECT_EQ(0u, zvinv_update_metadata(&in, &answer));
    // The failed store returns 3 and raises the failure counter, giving one success and one
    // failure.
    EXPECT_EQ(3u, zvinv_update_metadata(nullptr, &answer)); // a failed store is not 0
    Output found;
    EXPECT_EQ(0u, zvinv_query(&in, &found, &compute));
    EXPECT_EQ(0, compute.hash.calls.load());
    EXPECT_EQ(0x5a, found.fileSHA1[0]);
    auto m = Metrics();
    EXPECT_EQ(1, m.numOfCacheUpdateMetaDataSuccess);
    EXPECT_EQ(1, m.numOfCacheUpdateMetaDataFailure);

    ClearLog();
    zvinv_dump_cache();
    auto lines = Logged();
    ASSERT_FALSE(lines.empty());
    // The dump's first line comes from the plain-interface layer at DEBUG level, before the
    // cache's own lines.
    EXPECT_EQ(">>> DumpCache", lines[0].message);
    EXPECT_EQ("zvinv_dump_cache", lines[0].function);
    EXPECT_EQ("zvinv_user", lines[0].file);
    EXPECT_EQ(uint32_t(ZVINV_LOG_DEBUG), lines[0].level);

    EXPECT_EQ(0u, zvinv_flush_cache(0));
    EXPECT_EQ(0u, ZVINV_Singleton<LRUCache>::GetInstance().EntryCount());

    // Each database call returns 312 (ZVINV_STATUS_UNSUPPORTED).
    for (uint32_t rc : {zvinv_db_init(), zvinv_db_set_enable(true), zvinv_db_get_enable(), zvinv_db_get_status()})
        EXPECT_EQ(312u, rc);
    bool on = true;
    EXPECT_EQ(0u, zvinv_profiling_set_enable(false));
    EXPECT_EQ(0u, zvinv_profiling_get_enable(&on));
    EXPECT_FALSE(on);
    // A null result pointer and a null log callback are each rejected with 3.
    EXPECT_EQ(3u, zvinv_profiling_get_enable(nullptr));
    EXPECT_EQ(3u, zvinv_register_log_cb(nullptr));
}

// Deinit while a hash is still being computed: both waits give up after their
// retries, Deinit succeeds, and the late answer may land in the emptied cache.
TEST_F(EngineTest, DeinitGivesUpOnSlowQuery)
{
    ASSERT_EQ(0u, zvinv_init(&fptrs));
    compute.hash.hold = true;
    uint32_t late_status = 99;
    Output out;
    std::thread late([&] {
        metadata_input_s in = Input("/slow", ZVINV_QUERY_SHA1);
        late_status = zvinv_query(&in, &out, &compute);
    });
    ASSERT_TRUE(Eventually([&] { return compute.hash.Entered(); }));
    // Deinit returns 0 though the query is still inside the callback: the cache and then the
    // engine give up waiting after their retries, the cache's last wait logged at retry=9.
    EXPECT_EQ(0u, zvinv_deinit());
    EXPECT_EQ(1u, CountLogged("Deinit LRUCache: Threads(1) still running after max retry"));
    EXPECT_EQ(1u, CountLogged("Deinit LRUCache: Waiting for threads(1) to leave, retry=9"));
    EXPECT_EQ(1u, CountLogged("ZU Vevoravaz Aradud deinit: Threads(1) still running after max retry"));
    EXPECT_EQ(1u, CountLogged("ZU Vevoravaz Aradud deinit successfully"));
    EXPECT_EQ(100u, zvinv_get_status());
    // Released only after deinit, so the late answer is stored in the already flushed cache.
    compute.hash.Release();
    late.join();
    EXPECT_EQ(0u, late_status);
    EXPECT_EQ(1u, ZVINV_Singleton<LRUCache>::GetInstance().EntryCount()); // stored after the flush
    // The late query leaves no in-flight mark behind once it finishes.
    EXPECT_EQ(0, ZVINV_Singleton<LRUCache>::GetInstance().InFlightCount());
}

// ------------------------------------------------------------ logger and profiler

TEST_F(EngineTestBase, LongMessageIsCutAndLengthKept)
{
    // 600 characters are cut to 511 in the message, while length still reports the full 600.
    const std::string text(600, 'm');
    ZVINV_LOGGER::GetInstance()->Log(ZVINV_LOG_ERROR, 1, "f", "zvinv_test", "%s", text.c_str());
    auto lines = Logged();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(511u, lines[0].message.size());
    EXPECT_EQ(600u, lines[0].length);
}

TEST_F(EngineTestBase, GateAndLevelNames)
{
    // INFO drops a DEBUG line; with LogEnable off even FATAL is dropped.
    ZVINV_LOG_BASE::LogLevel = ZVINV_LOG_INFO;
    ZVINV_LOGGER::GetInstance()->Log(ZVINV_LOG_DEBUG, 1, "f", "zvinv_test", "dropped");
    ZVINV_LOG_BASE::LogEnable = false;
    ZVINV_LOGGER::GetInstance()->Log(ZVINV_LOG_FATAL, 1, "f", "zvinv_test", "dropped");
    EXPECT_TRUE(Logged().empty());
    // Levels 0..4 have names; 5 and -1 get the empty text.
    const char *names[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "", ""};
    const int levels[] = {0, 1, 2, 3, 4, 5, -1};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_STREQ(names[i], LogLevelToString(levels[i]));
}

TEST_F(EngineTestBase, StandardOutputFormWithoutCallback)
{
    // A separate logger object with no callback writes its lines to standard output.
    ZVINV_LOG_BASE plain; // no callback registered on this one
    // Registering a null callback returns 1.
    EXPECT_EQ(1, plain.RegisterLogCallback(nullptr));
    testing::internal::CaptureStdout();
    plain.Log(ZVINV_LOG_INFO, 42, "SomeFunction", "zvinv_engine", "hello %d", 7);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Expected form: date and time, two spaces, [INFO], the formatted message, then
    // file|line|function and a line feed.
    const std::regex form("[0-9]{4} [0-9]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  \\[INFO\\] hello 7 "
                          "zvinv_engine\\|42\\|SomeFunction\n");
    EXPECT_TRUE(std::regex_match(printed, form)) << printed;
}

TEST_F(EngineTestBase, ProfilingScopes)
{
    { ZVINV_Profiling off("off"); } // profiling off: nothing
    // Created while profiling is off, destroyed after it is turned on.
    ZVINV_Profiling *late = new ZVINV_Profiling("late");
    ZVINV_Profiling::EnableProfiling = true;
    delete late; // opened while off: it has no start time and reports nothing
    { ZVINV_Profiling on; }
    auto lines = Logged();
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[0].message,
                                 std::regex("\\[PROFILING\\] Default used 0 \\(s\\) and [0-9]+ \\(ns\\)")));
    EXPECT_EQ("PrintProfilingResult", lines[0].function);
    EXPECT_EQ("zvinv_profiling", lines[0].file);
}

// ------------------------------------------------------------ shared library

TEST(ZvinvengLibrary, ExportsThePlainInterface)
{
    // ZVINVENG_SO_PATH is given by the build; RTLD_NOW resolves every symbol at once, so a missing
    // one fails here.
    void *lib = dlopen(ZVINVENG_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    const char *names[] = {"zvinv_init", "zvinv_deinit", "zvinv_get_status", "zvinv_query",
                           "zvinv_get_metrics", "zvinv_reset_metrics", "zvinv_dump_metrics",
                           "zvinv_flush_cache", "zvinv_set_cache_capacity", "zvinv_dump_cache",
                           "zvinv_update_metadata", "zvinv_register_log_cb", "zvinv_profiling_set_enable",
                           "zvinv_profiling_get_enable", "zvinv_db_init", "zvinv_db_set_enable",
                           "zvinv_db_get_enable", "zvinv_db_get_status"};
    for (const char *n : names)
        EXPECT_NE(nullptr, dlsym(lib, n)) << n;
    // Calling through dlsym returns 100 (ZVINV_STATUS_NOT_INITED) at this point.
    auto get_status = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "zvinv_get_status"));
    ASSERT_NE(nullptr, get_status);
    EXPECT_EQ(100u, get_status());
    // The C++ engine's Init is not exported; only the default-visibility C functions of the plain
    // interface are.
    EXPECT_EQ(nullptr, dlsym(lib, "_ZN12ZVINV_ENGINE4InitEPK22metadata_query_fptrs_s")); // internals hidden
    dlclose(lib);
}

} // namespace
