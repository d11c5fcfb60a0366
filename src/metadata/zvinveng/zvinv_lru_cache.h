/* The inventory engine's caches: the hash cache (LRUCache) and the file-type cache
 * (FileTypeCache), both built on LRUCacheT.
 *
 * Layout: a list of entry pointers ordered from the most recently stored or found
 * (front) to the oldest (back), an ordered map from the file's key to the entry's list
 * element (it owns the keys and gives the dump its order) and a hash index from the
 * key to the entry, which lookups use: a fixed table of buckets chained through the
 * entries, each entry keeping its key's hash. Each entry knows its map element, so
 * eviction from the back and a move to the front are constant time. Lookups build no
 * key: they hash and compare a view of the query input.
 *
 * Locks: each cache has one read-mostly lock (ZVINV_SlotRWLock). A lookup holds only
 * its thread slot's mutex: it finds the entry, reads it out and records the hit in its
 * slot's touch log with its place in the order of events (epoch << 32 | the thread's
 * next number; each use of the whole lock opens an epoch). The log is an array by the
 * entry's touch id (a small number each held entry has, given back when it goes),
 * private to the slot, that keeps each entry's latest place: a hit writes
 * nothing that lookups on other slots read (not even the entry, so threads hitting the
 * same entries do not pass its lines between them), and lookups never take a lock that
 * other lookups take. Stores, eviction, capacity changes, dumps and flushes take the
 * whole lock and first move the logged entries to the front in the order of their
 * places, so the list, and with it the eviction order, is what moving at once would
 * have made it (exactly so for one thread; hits on several threads between two uses of
 * the whole lock order by their threads' numbers, equal places by slot). The active
 * flag and the callback are atomics; the counters are kept per thread slot and summed
 * when read.
 *
 * The hash cache's in-flight set (CalHashSet) of paths whose hashes are being
 * computed has its own mutex and condition, taken only while the set holds a path;
 * the set and the cache lock are never held together, and neither is held while a
 * computing callback runs. */
#ifndef ZVINV_LRU_CACHE_H
#define ZVINV_LRU_CACHE_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zvinv_lock.h"
#include "zvinveng/zvinv_types.h"

constexpr uint32_t kLRUCacheMaxCapacity = 4096;
constexpr uint32_t kLRUCacheDefaultCapacity = kLRUCacheMaxCapacity;
/* The hash cache's shutdown waits this many times this long for queries to leave. */
constexpr int kLRUCacheDeinitMaxRetry = 10;
constexpr uint32_t kLRUCacheDeinitRetrySleepMs = 100;

enum LRU_OPERATION {
    LRU_OPERATION_UPDATE = 1, /* move an entry to the front */
    LRU_OPERATION_INSERT = 2  /* link a new entry at the front */
};

/* Outcomes of one lookup. */
enum LRU_LOOKUP {
    LRU_LOOKUP_MISS = 1,
    LRU_LOOKUP_HIT = 2,
    LRU_LOOKUP_PARTIAL_HIT = 3,
    LRU_LOOKUP_OUT_OF_DATE = 4
};

/* The fields of a key that take part in ordering, without owning anything. */
struct LRUCacheKeyView {
    uint32_t keyFields;
    std::string_view path;
    uint64_t size;
    uint64_t mtime;
    uint64_t deviceID;
    uint64_t fileID;
    uint64_t ctime;
};

LRUCacheKeyView KeyViewOfInput(const metadata_input_s &in);

/* Three-way order of two keys. Keys that carry different key-field bits are ordered
 * by those bits first, so the order stays a strict weak ordering whatever keys meet
 * in one map; keys with the same bits compare the selected fields in the order path
 * (byte-wise, shorter first), size, mtime, device, file, change time. vmId never takes
 * part. */
int CompareCacheKeys(const LRUCacheKeyView &a, const LRUCacheKeyView &b);

/* Hash of the fields that take part in ordering: keys that compare equal hash equal. */
size_t HashCacheKey(const LRUCacheKeyView &key);

class LRUCacheKey {
public:
    LRUCacheKey() = default;
    explicit LRUCacheKey(const metadata_input_s &in);
    virtual ~LRUCacheKey() = default;
    LRUCacheKey(const LRUCacheKey &) = default;
    LRUCacheKey(LRUCacheKey &&) = default;
    LRUCacheKey &operator=(const LRUCacheKey &) = default;
    LRUCacheKey &operator=(LRUCacheKey &&) = default;

    bool operator<(const LRUCacheKey &other) const { return CompareCacheKeys(View(), other.View()) < 0; }
    LRUCacheKeyView View() const { return {keyFields, path, size, mtime, deviceID, fileID, ctime}; }

    uint32_t keyFields = 0;
    std::string vmId;
    std::string path;
    uint64_t size = 0;
    uint64_t mtime = 0;
    uint64_t deviceID = 0;
    uint64_t fileID = 0;
    uint64_t ctime = 0;
};

struct LRUCacheKeyLess {
    using is_transparent = void;
    bool operator()(const LRUCacheKey &a, const LRUCacheKey &b) const { return a < b; }
    bool operator()(const LRUCacheKey &a, const LRUCacheKeyView &b) const { return CompareCacheKeys(a.View(), b) < 0; }
    bool operator()(const LRUCacheKeyView &a, const LRUCacheKey &b) const { return CompareCacheKeys(a, b.View()) < 0; }
};

template <typename Node>
struct LRUCacheContainers {
    using List = std::list<Node *>;
    using Map = std::map<LRUCacheKey, typename List::iterator, LRUCacheKeyLess>;
};

/* What the cache keeps in each entry for its index and its touch logs; lookups only
 * read it. */
template <typename Node>
struct LRUCacheEntryLinks {
    Node *hashNext = nullptr; /* the next entry of the index bucket */
    size_t hashValue = 0;     /* HashCacheKey of the entry's key */
    uint32_t touchId = 0;     /* the entry's place in the touch logs, while it is held */
};

/* An entry of the hash cache. */
class LRUCacheNode : public LRUCacheEntryLinks<LRUCacheNode> {
public:
    LRUCacheNode() = default;
    virtual ~LRUCacheNode();
    LRUCacheNode(const LRUCacheNode &) = delete;
    LRUCacheNode &operator=(const LRUCacheNode &) = delete;

    uint32_t queryFlags = 0;
    uint32_t fileOperation = 0;
    uint32_t invOperation = 0;
    uint64_t recordTime = 0;
    LRUCacheContainers<LRUCacheNode>::Map::iterator mapPos;
    std::string path;
    uint64_t size = 0;
    uint64_t mtime = 0;
    uint32_t signerCount = 0;
    zvinv_signer_name_t *signers = nullptr; /* owned, array-new */
    uint8_t md5[ZVINV_MD5_SIZE] = {};
    uint8_t sha1[ZVINV_SHA1_SIZE] = {};
    uint8_t sha256[ZVINV_SHA256_SIZE] = {};
    uint8_t pathSha1[ZVINV_SHA1_SIZE] = {};
    uint64_t deviceID = 0;
    uint64_t fileID = 0;
    bool feedback = false;
};

/* An entry of the file-type cache. */
class FileTypeCacheNode : public LRUCacheEntryLinks<FileTypeCacheNode> {
public:
    LRUCacheContainers<FileTypeCacheNode>::Map::iterator mapPos;
    uint32_t queryFlags = 0; /* 0x80, 0x100 */
    std::string path;
    int64_t major = 0;
    int64_t minor = 0;
    uint64_t mtime = 0;
};

/* Read-out of an entry into an output and store of an answer into an entry. A store
 * returns 0, or ZVINV_STATUS_NO_MEMORY when the signer names could not be copied. */
void GetDataFromCacheNode(const LRUCacheNode &node, metadata_output_s &out);
uint32_t SetDataToCacheNode(LRUCacheNode &node, const metadata_input_s &in, const metadata_output_s &out);
void GetDataFromCacheNode(const FileTypeCacheNode &node, metadata_output_s &out);
uint32_t SetDataToCacheNode(FileTypeCacheNode &node, const metadata_input_s &in, const metadata_output_s &out);
void DumpCacheNode(const LRUCacheNode &node);      /* DEBUG */
void DumpCacheNode(const FileTypeCacheNode &node); /* INFO */

struct LRUCacheMetrics_s {
    int64_t query;
    int64_t miss;
    int64_t hit;
    int64_t partialHit;
    int64_t outOfDate;
    int64_t wipeOuts;
    int64_t numOfCacheUpdateMetaDataSuccess;
    int64_t numOfCacheUpdateMetaDataFailure;
    int64_t numOfHelpFuncCalled;
    int64_t numOfWaitInHashCalculation;
};

struct FileTypeCacheMetrics_s {
    int64_t hit;
    int64_t miss;
    int64_t outOfDate;
    int64_t wipeOuts;
    int64_t numOfHelpFuncCalled;
};

/* Places of the counters in a cache's spread counter set. */
enum LRUCacheCounter : unsigned {
    kHashCntQuery,
    kHashCntMiss,
    kHashCntHit,
    kHashCntPartialHit,
    kHashCntOutOfDate,
    kHashCntWipeOuts,
    kHashCntUpdateSuccess,
    kHashCntUpdateFailure,
    kHashCntHelpFunc,
    kHashCntWaitInHash,
    kCacheCounterCount
};
enum FileTypeCacheCounter : unsigned {
    kTypeCntHit,
    kTypeCntMiss,
    kTypeCntOutOfDate,
    kTypeCntWipeOuts,
    kTypeCntHelpFunc
};

/* Hits in a row, more than in a test's ordinary run between two stores. */
constexpr unsigned kLRUTouchBatch = 256;
/* Buckets of the hash index: twice the most entries a cache holds. */
constexpr uint32_t kLRUIndexBuckets = 2 * kLRUCacheMaxCapacity;

template <typename Key, typename Node, typename Metrics>
class LRUCacheT {
public:
    using List = typename LRUCacheContainers<Node>::List;
    using Map = typename LRUCacheContainers<Node>::Map;

    LRUCacheT();
    LRUCacheT(const LRUCacheT &) = delete;
    LRUCacheT &operator=(const LRUCacheT &) = delete;

    virtual uint32_t InitLRUCache();
    virtual uint32_t DeinitLRUCache();
    virtual uint32_t UpdateMetaData(metadata_input_s *metaIn, metadata_output_s *metaOut);
    virtual uint32_t UpdateCache(metadata_input_s *metaIn, metadata_output_s *metaOut);
    virtual uint32_t FlushCache();
    virtual uint32_t ResetMetrics();
    virtual void DumpCache();
    virtual uint32_t Query(metadata_input_s *metaIn, metadata_output_s *metaOut, void *userData) = 0;
    virtual uint32_t GetMetrics(Metrics &metrics) = 0;
    virtual void DumpMetrics() = 0;

protected:
    /* The caller holds the whole cache lock for these. LRUCacheNodeUpdate returns false
     * when linking a new entry failed for lack of memory (the cache is then unchanged). */
    virtual bool LRUCacheNodeUpdate(const Key &key, Node *entry, int operation);
    virtual void DumpCacheMap();
    virtual void DumpCacheNodeList();

public:
    /* One lookup under the caller's thread slot of the cache lock: an LRU_LOOKUP outcome. */
    virtual int QueryLRUCache(metadata_input_s *metaIn, metadata_output_s *metaOut) = 0;

protected:
    virtual void LRUCacheNodeWipe() = 0; /* caller holds the whole cache lock */

public:
    void SetCapacity(uint32_t capacity);
    void RegisterMetaQueryCallback(zvinv_query_cb_t callback);

    uint32_t GetCapacity();
    size_t EntryCount();
    bool IsActive();
    /* The stored paths from the most recent to the oldest, after applying every
     * recorded move: the order in which entries would be evicted, reversed. */
    std::vector<std::string> PathsByRecency();

protected:
    ~LRUCacheT();
    zvinv_query_cb_t GetCallback();
    /* Links a new entry built from a query's input and output; 0, 2. */
    uint32_t InsertNewEntry(const metadata_input_s &in, const metadata_output_s &out);
    void FreeAllEntries();
    /* The entry stored under a key, or nullptr; any part of the cache lock. */
    Node *FindEntry(const LRUCacheKeyView &key) const;
    /* Unlinks an entry's key from the map and the index (not from the list). */
    void EraseKey(Node *entry);
    /* Records a found entry as hit now in the slot's touch log (its latest place); the
     * caller holds that slot. */
    void RecordTouch(unsigned slot, Node *entry);
    /* Applies, or drops, every slot's log and opens a new epoch; the caller holds the
     * whole lock. */
    void ApplyAllTouches();
    void DropAllTouches();
    /* Links an entry into the hash index under its key's hash. */
    void IndexInsert(Node *entry, size_t hash);

    /* One hit's entry and place in the order of events. */
    struct Touch {
        Node *entry;
        uint64_t stamp;
    };
    /* A slot's hits since the list was last put right: by touch id, the number of the
     * entry's latest hit in this epoch (0: none), and the ids hit, each once. */
    struct alignas(64) TouchLog {
        std::vector<uint32_t> numbers;
        std::vector<uint32_t> taken;
    };

    List m_nodeList;
    Map m_cacheMap;
    std::vector<Node *> m_buckets; /* kLRUIndexBuckets, chained through hashNext */
    ZVINV_SlotRWLock m_cacheLock;
    TouchLog m_touches[kZvinvThreadSlots]; /* each guarded by its slot's mutex */
    std::vector<Touch> m_applying;         /* guarded by the whole lock */
    std::vector<Node *> m_byTouchId;       /* held entries by touch id; the whole lock */
    std::vector<uint32_t> m_freeTouchIds;  /* ids of m_byTouchId given back; the whole lock */
    uint64_t m_epoch = 1;                  /* written under the whole lock */
    std::atomic<bool> m_active{false};
    uint32_t m_capacity = kLRUCacheDefaultCapacity;
    std::atomic<zvinv_query_cb_t> m_queryCallback{nullptr};
    ZVINV_SpreadCounters<kCacheCounterCount> m_metrics;
};

/* The in-flight set of the hash cache ("CalHashSet"): paths whose hashes are being
 * computed. A query of such a path waits on the set's condition until the path is
 * erased or the set becomes inactive. */
class ZVINV_Set {
public:
    struct WaitArg {
        ZVINV_Set *set;
        const char *path;
    };

    bool Insert(const char *path);
    bool Erase(const char *path);
    void Activate();
    void DeactivateAndClear();
    /* Waits while the set is active and holds the path; waited tells whether it did.
     * An empty set is seen without taking its mutex. */
    uint32_t WaitFor(const char *path, bool &waited);
    uint32_t SignalAll() { return m_condLock.SignalAll(); }
    size_t Count();

    /* Wait callbacks; they run with the set's mutex held. */
    static bool PredicateFunc(void *waitArg);
    static void PreWaitLogFunc(void *path);
    static void PostWaitLogFunc(void *path);

private:
    bool m_active = false;
    std::set<std::string, std::less<>> m_paths;
    std::atomic<size_t> m_size{0}; /* m_paths.size(), read without the mutex */
    ZVINV_PThread_CondLock m_condLock;
};

class LRUCache : public LRUCacheT<LRUCacheKey, LRUCacheNode, LRUCacheMetrics_s> {
public:
    LRUCache();

    uint32_t InitLRUCache() override;
    uint32_t DeinitLRUCache() override;
    uint32_t UpdateMetaData(metadata_input_s *metaIn, metadata_output_s *metaOut) override;
    uint32_t UpdateCache(metadata_input_s *metaIn, metadata_output_s *metaOut) override;
    uint32_t FlushCache() override;
    uint32_t ResetMetrics() override;
    uint32_t Query(metadata_input_s *metaIn, metadata_output_s *metaOut, void *userData) override;
    uint32_t GetMetrics(LRUCacheMetrics_s &metrics) override;
    void DumpMetrics() override;
    int QueryLRUCache(metadata_input_s *metaIn, metadata_output_s *metaOut) override;
    virtual ~LRUCache();

    /* Adds a prepared entry when its key is absent: 0 (the cache owns it then),
     * 3 without an entry, 201 when the key is present (the caller keeps it). */
    uint32_t InsertCacheNode(const LRUCacheKey &key, LRUCacheNode *entry);

    int32_t InFlightCount();
    size_t CalculatingCount() { return CalHashSet.Count(); }

protected:
    bool LRUCacheNodeUpdate(const LRUCacheKey &key, LRUCacheNode *entry, int operation) override;
    void LRUCacheNodeWipe() override;

private:
    ZVINV_Set CalHashSet;
    ZVINV_SpreadCounters<1> m_inFlight;
};

class FileTypeCache : public LRUCacheT<LRUCacheKey, FileTypeCacheNode, FileTypeCacheMetrics_s> {
public:
    FileTypeCache();
    explicit FileTypeCache(uint32_t capacity);
    ~FileTypeCache() = default;

    uint32_t Query(metadata_input_s *metaIn, metadata_output_s *metaOut, void *userData) override;
    uint32_t GetMetrics(FileTypeCacheMetrics_s &metrics) override;
    void DumpMetrics() override;
    int QueryLRUCache(metadata_input_s *metaIn, metadata_output_s *metaOut) override;

protected:
    void LRUCacheNodeWipe() override;
};

extern template class LRUCacheT<LRUCacheKey, LRUCacheNode, LRUCacheMetrics_s>;
extern template class LRUCacheT<LRUCacheKey, FileTypeCacheNode, FileTypeCacheMetrics_s>;

#endif
