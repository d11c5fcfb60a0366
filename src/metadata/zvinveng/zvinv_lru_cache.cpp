/* Inventory caches: lookups, read-out and store rules, eviction, the hash cache's
 * in-flight de-duplication and its shutdown wait. See zvinv_lru_cache.h for the
 * layout and the locks. A query of the hash cache that misses marks its path in CalHashSet while
 * its callback computes; a second query of that path waits on the set's condition
 * and, once woken, looks the file up itself, finding the stored answer. */
#include "zvinv_lru_cache.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "zvinv_helpers.h"
#include "zvinv_log.h"

namespace {

// Component name under which every cache message below is logged.
constexpr const char *kLogFile = "zvinv_lru_cache";

#define CACHE_LOG(level, ...) ZVINV_LOG_MSG(kLogFile, level, __VA_ARGS__)

// Gives "" for a null input or path, so logging and stored node paths never see a null pointer.
const char *PathOf(const metadata_input_s *in)
{
    return (in != nullptr && in->path != nullptr) ? in->path : "";
}

// These casts match the %llu and %jd conversions in the log formats.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
intmax_t jd(int64_t v) { return static_cast<intmax_t>(v); }

// Folds v into h using shifts of h. The result depends on the order of the calls, so HashCacheKey
// must mix fields in the same fixed order every time.
uint64_t Mix(uint64_t h, uint64_t v)
{
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
}

/* Copies signer names into a new array: nullptr for none or on failure (then
 * failed is set). */
zvinv_signer_name_t *CopySigners(const zvinv_signer_name_t *names, uint32_t count, bool &failed)
{
    // Reset first so the caller can tell "no names" (nullptr with failed false) from an allocation
    // failure (nullptr with failed true).
    failed = false;
    if (names == nullptr || count == 0)
        return nullptr;
    zvinv_signer_name_t *copy = new (std::nothrow) zvinv_signer_name_t[count];
    if (copy == nullptr) {
        failed = true;
        return nullptr;
    }
    // Byte copy of count entries into an array owned by the caller, to be released with delete[].
    memcpy(copy, names, static_cast<size_t>(count) * sizeof(zvinv_signer_name_t));
    return copy;
}

} // namespace

// ---------------------------------------------------------------- keys

LRUCacheKeyView KeyViewOfInput(const metadata_input_s &in)
{
    // The view borrows the input's path, so it must not outlive metaIn. The input's fileOperation
    // bits choose which fields take part in the key.
    return {in.fileOperation, std::string_view(in.path != nullptr ? in.path : ""), in.size,
            in.mtime, in.deviceID, in.fileID, in.ctime};
}

// Only fields whose bit is set are compared, in the order path, size, mtime, device, file id,
// ctime. Example: two keys with bits PATH|MTIME and the same path and mtime compare equal even
// when their sizes differ.
int CompareCacheKeys(const LRUCacheKeyView &a, const LRUCacheKeyView &b)
{
    // Different key-field bits: order by the bits, so that keys of mixed kinds never
    // break the map's ordering (each kind keeps its own consistent sub-order).
    if (a.keyFields != b.keyFields)
        return a.keyFields < b.keyFields ? -1 : 1;
    const uint32_t bits = a.keyFields;
    if (bits & ZVINV_KEY_PATH) {
        int c = a.path.compare(b.path); // unsigned byte-wise, then shorter first
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    // Returns -1, 0 or 1 by comparison rather than subtraction, so large 64-bit values cannot
    // overflow the result.
    auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (bits & ZVINV_KEY_SIZE) {
        if (int c = cmp(a.size, b.size))
            return c;
    }
    if (bits & ZVINV_KEY_MTIME) {
        if (int c = cmp(a.mtime, b.mtime))
            return c;
    }
    if (bits & ZVINV_KEY_DEVICE_ID) {
        if (int c = cmp(a.deviceID, b.deviceID))
            return c;
    }
    if (bits & ZVINV_KEY_FILE_ID) {
        if (int c = cmp(a.fileID, b.fileID))
            return c;
    }
    if (bits & ZVINV_KEY_CTIME) {
        if (int c = cmp(a.ctime, b.ctime))
            return c;
    }
    return 0;
}

// Mixes exactly the fields that CompareCacheKeys compares, so keys that compare equal hash equal.
// FindEntry needs this, because it checks the stored hash before comparing keys.
size_t HashCacheKey(const LRUCacheKeyView &k)
{
    const uint32_t bits = k.keyFields;
    // The key-field bits go in first, so keys of different kinds with the same field values still
    // hash apart.
    uint64_t h = Mix(0, bits);
    if (bits & ZVINV_KEY_PATH)
        h = Mix(h, std::hash<std::string_view>{}(k.path));
    if (bits & ZVINV_KEY_SIZE)
        h = Mix(h, k.size);
    if (bits & ZVINV_KEY_MTIME)
        h = Mix(h, k.mtime);
    if (bits & ZVINV_KEY_DEVICE_ID)
        h = Mix(h, k.deviceID);
    if (bits & ZVINV_KEY_FILE_ID)
        h = Mix(h, k.fileID);
    if (bits & ZVINV_KEY_CTIME)
        h = Mix(h, k.ctime);
    return static_cast<size_t>(h);
}

// Owns copies of the strings, so a key stored in the map stays valid after the caller's input is
// gone. Null vmId or path pointers become "".
LRUCacheKey::LRUCacheKey(const metadata_input_s &in)
    : keyFields(in.fileOperation),
      vmId(in.vmId != nullptr ? in.vmId : ""),
      path(in.path != nullptr ? in.path : ""),
      size(in.size),
      mtime(in.mtime),
      deviceID(in.deviceID),
      fileID(in.fileID),
      ctime(in.ctime)
{
}

// ---------------------------------------------------------------- entries

LRUCacheNode::~LRUCacheNode()
{
    // The node owns its signer array, which is allocated with new[] by CopySigners.
    delete[] signers;
}

// Copies only the items whose bit is held in the node and ORs those bits into out.queryFlags. Bits
// the caller had already set in out stay set.
void GetDataFromCacheNode(const LRUCacheNode &node, metadata_output_s &out)
{
    const uint32_t held = node.queryFlags;
    if (held & ZVINV_QUERY_SIZE) {
        out.size = node.size;
        out.queryFlags |= ZVINV_QUERY_SIZE;
    }
    if (held & ZVINV_QUERY_MD5) {
        memcpy(out.fileMD5, node.md5, sizeof(out.fileMD5));
        out.queryFlags |= ZVINV_QUERY_MD5;
    }
    if (held & ZVINV_QUERY_SHA1) {
        memcpy(out.fileSHA1, node.sha1, sizeof(out.fileSHA1));
        out.queryFlags |= ZVINV_QUERY_SHA1;
    }
    if (held & ZVINV_QUERY_SHA256) {
        memcpy(out.fileSHA256, node.sha256, sizeof(out.fileSHA256));
        out.queryFlags |= ZVINV_QUERY_SHA256;
    }
    if (held & ZVINV_QUERY_PATH_SHA1) {
        memcpy(out.filePathSHA1, node.pathSha1, sizeof(out.filePathSHA1));
        out.queryFlags |= ZVINV_QUERY_PATH_SHA1;
    }
    if (held & ZVINV_QUERY_MTIME) {
        out.modificationTime = node.mtime;
        out.queryFlags |= ZVINV_QUERY_MTIME;
        CACHE_LOG(ZVINV_LOG_DEBUG, "metaOut.modificationTime=%lu",
                  static_cast<unsigned long>(out.modificationTime));
    }
    if (held & ZVINV_QUERY_SIGNERS) {
        // The output's old names are freed first, so out.signers must be null or come from new[]
        // when this is called.
        delete[] out.signers;
        out.signers = nullptr;
        out.signerCount = 0;
        bool failed = false;
        zvinv_signer_name_t *copy = CopySigners(node.signers, node.signerCount, failed);
        if (failed) {
            // The output's names are gone and no copy could be made: it carries
            // neither the signer nor the feedback item.
            out.queryFlags &= ~static_cast<uint32_t>(ZVINV_QUERY_SIGNERS);
            CACHE_LOG(ZVINV_LOG_ERROR, "Insufficient memory for signer names: %s", node.path.c_str());
            return;
        }
        out.signers = copy;
        // A node holding the SIGNERS bit with no names yields a null array and a count of 0, but
        // the bit is still reported.
        out.signerCount = copy != nullptr ? node.signerCount : 0;
        out.queryFlags |= ZVINV_QUERY_SIGNERS;
    }
    // Feedback is reported on every path except the signer-copy failure above.
    out.queryFlags |= ZVINV_QUERY_FEEDBACK;
    out.feedback = node.feedback ? 1 : 0;
}

// Merges a result into a node. The identity fields are overwritten, size and mtime change only
// when the input's value is non-zero, and hashes change only when flagged in out. Held bits
// accumulate, except SIGNERS. NO_MEMORY means only the signer copy failed; every other field is
// already stored.
uint32_t SetDataToCacheNode(LRUCacheNode &node, const metadata_input_s &in, const metadata_output_s &out)
{
    uint32_t rc = ZVINV_STATUS_OK;
    node.path = PathOf(&in);
    node.fileOperation = in.fileOperation;
    node.invOperation = in.invOperation;
    node.deviceID = in.deviceID;
    node.fileID = in.fileID;
    if (in.size != 0) {
        node.size = in.size;
        node.queryFlags |= ZVINV_QUERY_SIZE;
    }
    if (in.mtime != 0) {
        node.mtime = in.mtime;
        node.queryFlags |= ZVINV_QUERY_MTIME;
    }
    const uint32_t has = out.queryFlags;
    if (has & ZVINV_QUERY_MD5) {
        memcpy(node.md5, out.fileMD5, sizeof(node.md5));
        node.queryFlags |= ZVINV_QUERY_MD5;
    }
    if (has & ZVINV_QUERY_SHA1) {
        memcpy(node.sha1, out.fileSHA1, sizeof(node.sha1));
        node.queryFlags |= ZVINV_QUERY_SHA1;
    }
    if (has & ZVINV_QUERY_SHA256) {
        memcpy(node.sha256, out.fileSHA256, sizeof(node.sha256));
        node.queryFlags |= ZVINV_QUERY_SHA256;
    }
    if (has & ZVINV_QUERY_PATH_SHA1) {
        memcpy(node.pathSha1, out.filePathSHA1, sizeof(node.pathSha1));
        node.queryFlags |= ZVINV_QUERY_PATH_SHA1;
    }
    // Signer names are replaced whole.
    delete[] node.signers;
    node.signers = nullptr;
    node.signerCount = 0;
    // The bit is cleared before the copy, so an output without SIGNERS leaves the node holding no
    // names at all.
    node.queryFlags &= ~static_cast<uint32_t>(ZVINV_QUERY_SIGNERS);
    if (has & ZVINV_QUERY_SIGNERS) {
        bool failed = false;
        node.signers = CopySigners(out.signers, out.signerCount, failed);
        if (failed) {
            rc = ZVINV_STATUS_NO_MEMORY;
        } else {
            node.signerCount = node.signers != nullptr ? out.signerCount : 0;
            node.queryFlags |= ZVINV_QUERY_SIGNERS;
        }
    }
    if (has & ZVINV_QUERY_FEEDBACK) {
        node.queryFlags |= ZVINV_QUERY_FEEDBACK;
        node.feedback = out.feedback != 0;
    }
    // Stamped on every store, including a store that returns NO_MEMORY.
    node.recordTime = ZVINVTimeGetTimeStampNS();
    return rc;
}

// The file-type node answers only mtime and the type pair; everything else in out is left alone.
void GetDataFromCacheNode(const FileTypeCacheNode &node, metadata_output_s &out)
{
    if (node.queryFlags & ZVINV_QUERY_MTIME) {
        out.modificationTime = node.mtime;
        out.queryFlags |= ZVINV_QUERY_MTIME;
    }
    if (node.queryFlags & ZVINV_QUERY_FILE_TYPE) {
        out.fileTypeMajor = static_cast<int32_t>(node.major);
        out.fileTypeMinor = static_cast<int32_t>(node.minor);
        out.queryFlags |= ZVINV_QUERY_FILE_TYPE;
    }
}

// Nothing here allocates, so the result is always OK. A zero input mtime keeps the one already
// held.
uint32_t SetDataToCacheNode(FileTypeCacheNode &node, const metadata_input_s &in, const metadata_output_s &out)
{
    node.path = PathOf(&in);
    if (in.mtime != 0) {
        node.mtime = in.mtime;
        node.queryFlags |= ZVINV_QUERY_MTIME;
    }
    if (out.queryFlags & ZVINV_QUERY_FILE_TYPE) {
        node.major = out.fileTypeMajor;
        node.minor = out.fileTypeMinor;
        node.queryFlags |= ZVINV_QUERY_FILE_TYPE;
    }
    return ZVINV_STATUS_OK;
}

void DumpCacheNode(const LRUCacheNode &n)
{
    CACHE_LOG(ZVINV_LOG_DEBUG,
              "Node: queryFlags=0x%08x, fileOperation=0x%08x, invOperation=0x%08x, path=%s, "
              "size=%llu, mtime=%llu, signerCount=%u, feedback=%d, recordTime=%llu",
              n.queryFlags, n.fileOperation, n.invOperation, n.path.c_str(), ull(n.size),
              ull(n.mtime), n.signerCount, n.feedback ? 1 : 0, ull(n.recordTime));
}

void DumpCacheNode(const FileTypeCacheNode &n)
{
    CACHE_LOG(ZVINV_LOG_INFO, "Node: path=%s major=%d, minor=%d, mtime=%llu, queryFlag=%llu",
              n.path.c_str(), static_cast<int>(n.major), static_cast<int>(n.minor), ull(n.mtime),
              ull(n.queryFlags));
}

// ---------------------------------------------------------------- LRUCacheT

namespace {
/* The calling thread's hits in order, numbered from 1. */
thread_local uint32_t t_hitNumber = 0;
// Skips 0 on wrap-around because a number of 0 in a touch log means "not yet listed in taken".
// Example: after 4294967295 the next hit gets 1.
uint32_t NextHitNumber()
{
    if (++t_hitNumber == 0)
        t_hitNumber = 1;
    return t_hitNumber;
}
} // namespace

// FindEntry and IndexInsert pick a bucket with hash & (kLRUIndexBuckets - 1), so kLRUIndexBuckets
// must be a power of two. All buckets start empty.
template <typename K, typename N, typename M>
LRUCacheT<K, N, M>::LRUCacheT() : m_buckets(kLRUIndexBuckets, nullptr)
{
    // The logger must outlive the caches: touch it before they are complete.
    ZVINV_LOGGER::GetInstance();
}

template <typename K, typename N, typename M>
LRUCacheT<K, N, M>::~LRUCacheT()
{
    FreeAllEntries();
}

// Pending touches are dropped first, because they hold ids of nodes about to be deleted. The index
// and map are cleared before the nodes are freed, and the list owns the nodes.
template <typename K, typename N, typename M>
void LRUCacheT<K, N, M>::FreeAllEntries()
{
    DropAllTouches();
    m_byTouchId.clear();
    m_freeTouchIds.clear();
    std::fill(m_buckets.begin(), m_buckets.end(), nullptr);
    m_cacheMap.clear();
    for (N *node : m_nodeList)
        delete node;
    m_nodeList.clear();
}

// Walks one bucket chain, comparing the stored hash before the full key, which is read from the
// map entry through mapPos.
template <typename K, typename N, typename M>
N *LRUCacheT<K, N, M>::FindEntry(const LRUCacheKeyView &key) const
{
    const size_t hash = HashCacheKey(key);
    for (N *e = m_buckets[hash & (kLRUIndexBuckets - 1)]; e != nullptr; e = e->hashNext) {
        if (e->hashValue == hash && CompareCacheKeys(e->mapPos->first.View(), key) == 0)
            return e;
    }
    return nullptr;
}

// Reuses a freed touch id when there is one, so m_byTouchId does not grow with each insert/evict
// cycle. The entry is pushed onto the front of its bucket chain.
template <typename K, typename N, typename M>
void LRUCacheT<K, N, M>::IndexInsert(N *entry, size_t hash)
{
    /* The touch id first: it is the step that may throw, before anything is linked. */
    if (m_freeTouchIds.empty()) {
        m_byTouchId.push_back(entry);
        entry->touchId = static_cast<uint32_t>(m_byTouchId.size() - 1);
    } else {
        entry->touchId = m_freeTouchIds.back();
        m_freeTouchIds.pop_back();
        m_byTouchId[entry->touchId] = entry;
    }
    // A reference to the bucket slot, so the assignment below replaces the chain head in place.
    N *&head = m_buckets[hash & (kLRUIndexBuckets - 1)];
    entry->hashValue = hash;
    entry->hashNext = head;
    head = entry;
}

template <typename K, typename N, typename M>
void LRUCacheT<K, N, M>::EraseKey(N *entry)
{
    // Walks pointers to links, so removing the chain head and removing a middle entry take the
    // same code.
    for (N **link = &m_buckets[entry->hashValue & (kLRUIndexBuckets - 1)]; *link != nullptr;
         link = &(*link)->hashNext) {
        if (*link == entry) {
            *link = entry->hashNext;
            entry->hashNext = nullptr;
            break;
        }
    }
    // The map entry goes here, but the list element stays; the caller pops it (LRUCacheNodeWipe
    // pops the back).
    m_cacheMap.erase(entry->mapPos);
    /* No log holds the id: the whole lock put them all right first. */
    m_byTouchId[entry->touchId] = nullptr;
    try {
        m_freeTouchIds.push_back(entry->touchId);
    } catch (const std::bad_alloc &) {
        /* The id stays unused; the next entry takes a new one. */
    }
}

// Runs under the read lock, so instead of moving the entry it notes the hit in a per-slot log.
// numbers is indexed by touch id, and taken lists the ids with a non-zero number. Repeated hits on
// one entry keep a single taken slot and overwrite the number with the latest hit.
template <typename K, typename N, typename M>
void LRUCacheT<K, N, M>::RecordTouch(unsigned slot, N *entry)
{
    TouchLog &log = m_touches[slot % kZvinvThreadSlots];
    const uint32_t id = entry->touchId;
    if (id >= log.numbers.size()) {
        /* m_byTouchId changes only under the whole lock: its size is steady here. */
        try {
            // Reserving taken to the full id count means the later push_back cannot reallocate, so
            // it cannot throw.
            log.taken.reserve(m_byTouchId.size()); /* first: taken never outgrows it */
            log.numbers.resize(m_byTouchId.size(), 0);
        } catch (const std::bad_alloc &) {
            CACHE_LOG(ZVINV_LOG_DEBUG, "Cache node update lost for lack of memory: path=%s",
                      entry->path.c_str());
            return; /* the move is lost; the entry stays where it is */
        }
    }
    uint32_t &number = log.numbers[id];
    if (number == 0)
        log.taken.push_back(id); /* reserved for every id: never throws */
    // Example: if a thread hits A and then B, A gets 7 and B gets 8; when the log is applied, B is
    // moved last and ends up at the front.
    number = NextHitNumber();
    CACHE_LOG(ZVINV_LOG_DEBUG, "Cache node updated: path=%s", entry->path.c_str());
}

// Runs under the whole lock before anything reads the list order or changes entries. It gathers
// every slot's hits, sorts them by stamp, moves each one to the front, and advances the epoch.
template <typename K, typename N, typename M>
void LRUCacheT<K, N, M>::ApplyAllTouches()
{
    m_applying.clear();
    for (TouchLog &log : m_touches) {
        for (uint32_t id : log.taken) {
            try {
                // The stamp puts the epoch in the high 32 bits and the hit number in the low bits;
                // for example, epoch 3 and number 5 give (3 << 32) | 5. The entry pointer is
                // non-null because EraseKey runs only after this has emptied the logs.
                m_applying.push_back(Touch{m_byTouchId[id], m_epoch << 32 | log.numbers[id]});
            } catch (const std::bad_alloc &) {
                /* That entry's move is lost; the others still go in order. */
            }
            // Zeroing the number lets the next RecordTouch list this id in taken again.
            log.numbers[id] = 0;
        }
        log.taken.clear();
    }
    // Oldest place first, each to the front: the latest hit ends at the front. An entry
    // hit on several slots comes once per slot and ends where its latest hit puts it.
    // Places compare by their wrapped difference; equal places keep the slots' order.
    std::stable_sort(m_applying.begin(), m_applying.end(), [](const Touch &a, const Touch &b) {
        return static_cast<int64_t>(a.stamp - b.stamp) < 0;
    });
    // splice moves the element without invalidating its iterator, so the map's stored iterators
    // keep pointing at the right node.
    for (const Touch &touch : m_applying)
        m_nodeList.splice(m_nodeList.begin(), m_nodeList, touch.entry->mapPos->second);
    m_applying.clear();
    ++m_epoch;
}

template <typename K, typename N, typename M>
void LRUCacheT<K, N, M>::DropAllTouches()
{
    // Discards pending hits without moving anything; used only when all entries are about to be
    // freed.
    for (TouchLog &log : m_touches) {
        for (uint32_t id : log.taken)
            log.numbers[id] = 0;
        log.taken.clear();
    }
}

template <typename K, typename N, typename M>
uint32_t LRUCacheT<K, N, M>::InitLRUCache()
{
    ZVINV_ScopeLock lock(&m_cacheLock);
    m_active = true;
    return ZVINV_STATUS_OK;
}

// Marks the cache inactive under the lock, then flushes, which takes the lock again. The lock is
// not held across both steps.
template <typename K, typename N, typename M>
uint32_t LRUCacheT<K, N, M>::DeinitLRUCache()
{
    {
        ZVINV_ScopeLock lock(&m_cacheLock);
        m_active = false;
    }
    uint32_t rc = FlushCache();
    m_metrics.Reset();
    return rc;
}

template <typename K, typename N, typename M>
uint32_t LRUCacheT<K, N, M>::UpdateMetaData(metadata_input_s *metaIn, metadata_output_s *metaOut)
{
    return UpdateCache(metaIn, metaOut);
}

// Called with the whole lock held and after a lookup has missed. On success the list owns the node
// and the oldest entries over capacity are evicted; on any failure the node is deleted and
// NO_MEMORY is returned.
template <typename K, typename N, typename M>
uint32_t LRUCacheT<K, N, M>::InsertNewEntry(const metadata_input_s &in, const metadata_output_s &out)
{
    N *node = new (std::nothrow) N;
    bool linked = false;
    if (node != nullptr) {
        try {
            K key(in);
            linked = SetDataToCacheNode(*node, in, out) == ZVINV_STATUS_OK &&
                     LRUCacheNodeUpdate(key, node, LRU_OPERATION_INSERT);
        } catch (const std::bad_alloc &) {
            linked = false;
        }
    }
    if (!linked) {
        delete node;
        CACHE_LOG(ZVINV_LOG_ERROR, "Insufficient memory for create cache node");
        return ZVINV_STATUS_NO_MEMORY;
    }
    LRUCacheNodeWipe();
    return ZVINV_STATUS_OK;
}

// Pending touches are applied first, so the recency order is current before this update moves a
// node or evicts one.
template <typename K, typename N, typename M>
uint32_t LRUCacheT<K, N, M>::UpdateCache(metadata_input_s *metaIn, metadata_output_s *metaOut)
{
    if (metaIn == nullptr || metaOut == nullptr)
        return ZVINV_STATUS_INVALID_PARAMETER;
    ZVINV_ScopeLock lock(&m_cacheLock);
    ApplyAllTouches();
    if (N *node = FindEntry(KeyViewOfInput(*metaIn))) {
        uint32_t rc;
        try {
            rc = SetDataToCacheNode(*node, *metaIn, *metaOut);
        } catch (const std::bad_alloc &) {
            rc = ZVINV_STATUS_NO_MEMORY;
        }
        // The found node moves to the front even when the signer copy failed, since its other
        // fields were stored.
        LRUCacheNodeUpdate(node->mapPos->first, node, LRU_OPERATION_UPDATE);
        if (rc != ZVINV_STATUS_OK)
            CACHE_LOG(ZVINV_LOG_ERROR, "Insufficient memory for update cache node: %s", PathOf(metaIn));
        return rc;
    }
    return InsertNewEntry(*metaIn, *metaOut);
}

// An UPDATE moves the entry to the front. An INSERT pushes it first, then records the map entry
// pointing at that element, then indexes it. A duplicate key or a bad_alloc undoes every step and
// returns false, leaving the node with the caller. mapPos is set only once all steps have
// succeeded.
template <typename K, typename N, typename M>
bool LRUCacheT<K, N, M>::LRUCacheNodeUpdate(const K &key, N *entry, int operation)
{
    if (entry == nullptr)
        return false;
    if (operation == LRU_OPERATION_UPDATE) {
        // Same element moved to the front: the map's value stays valid.
        m_nodeList.splice(m_nodeList.begin(), m_nodeList, entry->mapPos->second);
        CACHE_LOG(ZVINV_LOG_DEBUG, "Cache node updated: path=%s", entry->path.c_str());
        return true;
    }
    if (operation == LRU_OPERATION_INSERT) {
        m_nodeList.push_front(entry);
        typename Map::iterator pos = m_cacheMap.end();
        try {
            auto res = m_cacheMap.emplace(key, m_nodeList.begin());
            if (!res.second) {
                m_nodeList.pop_front();
                return false;
            }
            pos = res.first;
            // Hashes the stored key's view, so a later KeyViewOfInput lookup with the same field
            // values lands in the same bucket.
            IndexInsert(entry, HashCacheKey(key.View()));
        } catch (const std::bad_alloc &) {
            if (pos != m_cacheMap.end())
                m_cacheMap.erase(pos);
            m_nodeList.pop_front();
            return false;
        }
        entry->mapPos = pos;
        CACHE_LOG(ZVINV_LOG_DEBUG, "Insert new cache node: path=%s", entry->path.c_str());
        return true;
    }
    return false;
}

template <typename K, typename N, typename M>
uint32_t LRUCacheT<K, N, M>::FlushCache()
{
    ZVINV_ScopeLock lock(&m_cacheLock);
    FreeAllEntries();
    return ZVINV_STATUS_OK;
}

template <typename K, typename N, typename M>
uint32_t LRUCacheT<K, N, M>::ResetMetrics()
{
    m_metrics.Reset();
    return ZVINV_STATUS_OK;
}

template <typename K, typename N, typename M>
void LRUCacheT<K, N, M>::DumpCache()
{
    ZVINV_ScopeLock lock(&m_cacheLock);
    ApplyAllTouches();
    CACHE_LOG(ZVINV_LOG_DEBUG, "Cache capacity = %u", m_capacity);
    DumpCacheMap();
    DumpCacheNodeList();
}

template <typename K, typename N, typename M>
void LRUCacheT<K, N, M>::DumpCacheMap()
{
    CACHE_LOG(ZVINV_LOG_DEBUG, "CacheMap.size=%u", static_cast<unsigned>(m_cacheMap.size()));
    for (const auto &entry : m_cacheMap) {
        const K &k = entry.first;
        CACHE_LOG(ZVINV_LOG_DEBUG,
                  "Key: flags=0x%08x, path=%s, size=%llu, mtime=%llu, deviceID=%llu, fileID=%llu",
                  k.keyFields, k.path.c_str(), ull(k.size), ull(k.mtime), ull(k.deviceID), ull(k.fileID));
    }
}

template <typename K, typename N, typename M>
void LRUCacheT<K, N, M>::DumpCacheNodeList()
{
    CACHE_LOG(ZVINV_LOG_DEBUG, "CacheNodeList.size=%u", static_cast<unsigned>(m_nodeList.size()));
    for (const N *node : m_nodeList) {
        if (node != nullptr)
            DumpCacheNode(*node);
    }
}

// A capacity of 0 or above kLRUCacheMaxCapacity becomes kLRUCacheMaxCapacity. A smaller capacity
// evicts the least recent entries at once.
template <typename K, typename N, typename M>
void LRUCacheT<K, N, M>::SetCapacity(uint32_t capacity)
{
    ZVINV_ScopeLock lock(&m_cacheLock);
    ApplyAllTouches();
    m_capacity = (capacity >= 1 && capacity <= kLRUCacheMaxCapacity) ? capacity : kLRUCacheMaxCapacity;
    CACHE_LOG(ZVINV_LOG_INFO, "Set max cache capacity to %u", m_capacity);
    LRUCacheNodeWipe();
}

template <typename K, typename N, typename M>
void LRUCacheT<K, N, M>::RegisterMetaQueryCallback(zvinv_query_cb_t callback)
{
    if (callback == nullptr) {
        CACHE_LOG(ZVINV_LOG_ERROR, "ZU Vevoravaz Aradud register query callback failed: invalid parameter");
        return;
    }
    m_queryCallback.store(callback);
    CACHE_LOG(ZVINV_LOG_DEBUG, "ZU Vevoravaz Aradud register query callback successfully");
}

template <typename K, typename N, typename M>
uint32_t LRUCacheT<K, N, M>::GetCapacity()
{
    ZVINV_ScopeOrderLock lock(&m_cacheLock);
    return m_capacity;
}

template <typename K, typename N, typename M>
size_t LRUCacheT<K, N, M>::EntryCount()
{
    ZVINV_ScopeOrderLock lock(&m_cacheLock);
    return m_nodeList.size();
}

// Returns paths with the most recent first, after pending touches are applied; a null node yields
// "".
template <typename K, typename N, typename M>
std::vector<std::string> LRUCacheT<K, N, M>::PathsByRecency()
{
    ZVINV_ScopeLock lock(&m_cacheLock);
    ApplyAllTouches();
    std::vector<std::string> paths;
    for (const N *node : m_nodeList)
        paths.push_back(node != nullptr ? node->path : std::string());
    return paths;
}

template <typename K, typename N, typename M>
bool LRUCacheT<K, N, M>::IsActive()
{
    // An atomic read taken without the cache lock, so it may change immediately after.
    return m_active.load();
}

template <typename K, typename N, typename M>
zvinv_query_cb_t LRUCacheT<K, N, M>::GetCallback()
{
    return m_queryCallback.load();
}

// Explicit instantiations, so the template bodies defined in this file can be used from other
// files.
template class LRUCacheT<LRUCacheKey, LRUCacheNode, LRUCacheMetrics_s>;
template class LRUCacheT<LRUCacheKey, FileTypeCacheNode, FileTypeCacheMetrics_s>;

// ---------------------------------------------------------------- CalHashSet

bool ZVINV_Set::Insert(const char *path)
{
    // Returns false when the set is inactive, the path is null, the path is already present
    // (another query is computing it), or memory runs out. m_size mirrors the count for WaitFor's
    // check, which takes no lock.
    ZVINV_ScopeLock lock(&m_condLock);
    if (!m_active || path == nullptr)
        return false;
    try {
        const bool inserted = m_paths.emplace(path).second;
        m_size.store(m_paths.size());
        return inserted;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool ZVINV_Set::Erase(const char *path)
{
    // Returns false if the set is inactive or the path is absent. m_size is updated under the same
    // lock as m_paths.
    ZVINV_ScopeLock lock(&m_condLock);
    if (!m_active || path == nullptr)
        return false;
    auto it = m_paths.find(path);
    if (it == m_paths.end())
        return false;
    m_paths.erase(it);
    m_size.store(m_paths.size());
    return true;
}

void ZVINV_Set::Activate()
{
    ZVINV_ScopeLock lock(&m_condLock);
    m_active = true;
}

void ZVINV_Set::DeactivateAndClear()
{
    // Emptying the set makes PredicateFunc false for every path; callers then call SignalAll so
    // waiters re-test it.
    ZVINV_ScopeLock lock(&m_condLock);
    m_active = false;
    m_paths.clear();
    m_size.store(0);
}

size_t ZVINV_Set::Count()
{
    ZVINV_ScopeLock lock(&m_condLock);
    return m_paths.size();
}

// The wait condition: true while the set is active and holds the path. A null argument or missing
// pieces give false.
bool ZVINV_Set::PredicateFunc(void *arg)
{
    const WaitArg *wa = static_cast<const WaitArg *>(arg);
    if (wa == nullptr || wa->set == nullptr || wa->path == nullptr)
        return false;
    return wa->set->m_active && wa->set->m_paths.find(wa->path) != wa->set->m_paths.end();
}

void ZVINV_Set::PreWaitLogFunc(void *path)
{
    if (path != nullptr)
        CACHE_LOG(ZVINV_LOG_INFO, "[CalHashSet] File hash is calculating, wait for signal: %s",
                  static_cast<const char *>(path));
}

void ZVINV_Set::PostWaitLogFunc(void *path)
{
    if (path != nullptr)
        CACHE_LOG(ZVINV_LOG_INFO, "[CalHashSet] File hash is calculating, signaled: %s",
                  static_cast<const char *>(path));
}

// When the set is empty this returns OK without blocking, and waited is left as the caller set it.
// arg lives on this stack frame for the whole Wait.
uint32_t ZVINV_Set::WaitFor(const char *path, bool &waited)
{
    // A path is inserted before its computation starts, so a query that finds the set
    // empty here is one that came before the insert: it has nothing to wait for.
    if (m_size.load() == 0)
        return ZVINV_STATUS_OK;
    WaitArg arg{this, path};
    void *log_arg = const_cast<char *>(path);
    CondWaitCallbacks_t cb{&PredicateFunc, &PreWaitLogFunc, &PostWaitLogFunc, &arg, log_arg, log_arg};
    return m_condLock.Wait(waited, cb);
}

// ---------------------------------------------------------------- hash cache

LRUCache::LRUCache() = default;

LRUCache::~LRUCache() = default;

int32_t LRUCache::InFlightCount()
{
    // The sum of the spread counter's slot 0, which every ZVINV_ScopeSpreadCount below raises for
    // the length of its scope.
    return static_cast<int32_t>(m_inFlight.Sum(0));
}

uint32_t LRUCache::InitLRUCache()
{
    CACHE_LOG(ZVINV_LOG_DEBUG, "Init LRUCache successfully");
    // The set is activated before the cache is marked active, so a query that sees the cache
    // active can already use the set.
    CalHashSet.Activate();
    // The in-flight counter is left as it is: it is exact (every change is a paired
    // atomic add), and a query still finishing from before a restart must not drive
    // it below zero.
    ZVINV_ScopeLock lock(&m_cacheLock);
    m_active = true;
    return ZVINV_STATUS_OK;
}

// Steps run in order: mark inactive so new queries stop, clear the set and wake every waiter so
// each sees the inactive state, then poll the in-flight count. Between polls it sleeps
// kLRUCacheDeinitRetrySleepMs, up to kLRUCacheDeinitMaxRetry times. The flush runs even if queries
// are still inside.
uint32_t LRUCache::DeinitLRUCache()
{
    {
        ZVINV_ScopeLock lock(&m_cacheLock);
        m_active = false;
    }
    m_metrics.Reset();
    CalHashSet.DeactivateAndClear();
    CalHashSet.SignalAll();

    for (int retry = 0;; ++retry) {
        const int32_t inside = static_cast<int32_t>(m_inFlight.Sum(0));
        if (inside == 0) {
            CACHE_LOG(ZVINV_LOG_WARNING, "Deinit LRUCache: All threads leaves successfully, retry=%d", retry);
            break;
        }
        if (retry >= kLRUCacheDeinitMaxRetry) {
            CACHE_LOG(ZVINV_LOG_WARNING, "Deinit LRUCache: Threads(%d) still running after max retry", inside);
            break;
        }
        CACHE_LOG(ZVINV_LOG_WARNING, "Deinit LRUCache: Waiting for threads(%d) to leave, retry=%d", inside, retry);
        ZVINVPlatformSleepMs(kLRUCacheDeinitRetrySleepMs);
    }

    uint32_t rc = FlushCache();
    if (rc != ZVINV_STATUS_OK)
        CACHE_LOG(ZVINV_LOG_WARNING, "Deinit LRUCache flush cache failed: rc=%d", static_cast<int>(rc));
    else
        CACHE_LOG(ZVINV_LOG_DEBUG, "Deinit LRUCache successfully");
    return rc;
}

uint32_t LRUCache::UpdateMetaData(metadata_input_s *metaIn, metadata_output_s *metaOut)
{
    uint32_t rc = UpdateCache(metaIn, metaOut);
    // Every update is counted once, as a success or as a failure, by its status.
    m_metrics.AddRelaxed(rc == ZVINV_STATUS_OK ? kHashCntUpdateSuccess : kHashCntUpdateFailure, 1);
    return rc;
}

uint32_t LRUCache::UpdateCache(metadata_input_s *metaIn, metadata_output_s *metaOut)
{
    ZVINV_Profiling prof("LRUCache::UpdateCache");
    return LRUCacheT::UpdateCache(metaIn, metaOut);
}

uint32_t LRUCache::FlushCache()
{
    ZVINV_Profiling prof("LRUCache::FlushCache");
    return LRUCacheT::FlushCache();
}

uint32_t LRUCache::ResetMetrics()
{
    // Counted as in flight, so DeinitLRUCache waits for it.
    ZVINV_ScopeSpreadCount<1> inside(m_inFlight, 0);
    return LRUCacheT::ResetMetrics();
}

uint32_t LRUCache::GetMetrics(LRUCacheMetrics_s &m)
{
    ZVINV_ScopeSpreadCount<1> inside(m_inFlight, 0);
    // Each counter is summed on its own with no lock, so the figures are not one snapshot of a
    // single moment.
    m.query = m_metrics.Sum(kHashCntQuery);
    m.miss = m_metrics.Sum(kHashCntMiss);
    m.hit = m_metrics.Sum(kHashCntHit);
    m.partialHit = m_metrics.Sum(kHashCntPartialHit);
    m.outOfDate = m_metrics.Sum(kHashCntOutOfDate);
    m.wipeOuts = m_metrics.Sum(kHashCntWipeOuts);
    m.numOfCacheUpdateMetaDataSuccess = m_metrics.Sum(kHashCntUpdateSuccess);
    m.numOfCacheUpdateMetaDataFailure = m_metrics.Sum(kHashCntUpdateFailure);
    m.numOfHelpFuncCalled = m_metrics.Sum(kHashCntHelpFunc);
    m.numOfWaitInHashCalculation = m_metrics.Sum(kHashCntWaitInHash);
    return ZVINV_STATUS_OK;
}

void LRUCache::DumpMetrics()
{
    LRUCacheMetrics_s m{};
    GetMetrics(m);
    CACHE_LOG(ZVINV_LOG_DEBUG,
              "Cache Metrics: Query=%jd, Miss=%jd, Hit=%jd, PartialHit=%jd, Out-of-date=%jd, "
              "WipeOuts=%jd, numOfCacheUpdateMetaDataSuccess=%jd, numOfCacheUpdateMetaDataFailure=%jd, "
              "numOfHelpFuncCalled=%jd, numOfWaitInHashCalculation=%jd",
              jd(m.query), jd(m.miss), jd(m.hit), jd(m.partialHit), jd(m.outOfDate), jd(m.wipeOuts),
              jd(m.numOfCacheUpdateMetaDataSuccess), jd(m.numOfCacheUpdateMetaDataFailure),
              jd(m.numOfHelpFuncCalled), jd(m.numOfWaitInHashCalculation));
}

// Runs under the read lock, so lookups can proceed in parallel. A held mtime counts as 0 when its
// bit is absent, and an input mtime of 0 skips the check. Example: input 100 against held 90 gives
// OUT_OF_DATE, and so does input 100 against a node holding no mtime.
int LRUCache::QueryLRUCache(metadata_input_s *metaIn, metadata_output_s *metaOut)
{
    ZVINV_Profiling prof("LRUCache::QueryLRUCache");
    if (metaIn == nullptr || metaOut == nullptr)
        return LRU_LOOKUP_MISS;
    const char *path = PathOf(metaIn);
    int outcome;
    unsigned slot;
    {
        ZVINV_ScopeReadLock lock(&m_cacheLock);
        slot = lock.Slot();
        m_metrics.AddRelaxed(kHashCntQuery, 1);
        LRUCacheNode *node = FindEntry(KeyViewOfInput(*metaIn));
        if (node == nullptr) {
            m_metrics.AddRelaxed(kHashCntMiss, 1);
            CACHE_LOG(ZVINV_LOG_DEBUG, "Cache query: cache miss, %s", path);
            return LRU_LOOKUP_MISS;
        }
        const uint64_t held_mtime = (node->queryFlags & ZVINV_QUERY_MTIME) ? node->mtime : 0;
        if (metaIn->mtime != 0 && metaIn->mtime != held_mtime) {
            m_metrics.AddRelaxed(kHashCntOutOfDate, 1);
            CACHE_LOG(ZVINV_LOG_WARNING, "Cache query: cache out-of-date, (%llu/%llu) %s",
                      ull(metaIn->mtime), ull(held_mtime), path);
            return LRU_LOOKUP_OUT_OF_DATE;
        }
        GetDataFromCacheNode(*node, *metaOut);
        // A hit needs every requested bit back. Example: a request for MD5|SHA256 against a node
        // holding only MD5 is a partial hit. Bits already present in metaOut count toward it too.
        if ((metaOut->queryFlags & metaIn->queryFlags) == metaIn->queryFlags) {
            m_metrics.AddRelaxed(kHashCntHit, 1);
            CACHE_LOG(ZVINV_LOG_DEBUG, "Cache query: cache hits, %s", path);
            outcome = LRU_LOOKUP_HIT;
        } else {
            m_metrics.AddRelaxed(kHashCntPartialHit, 1);
            CACHE_LOG(ZVINV_LOG_DEBUG, "Cache query: cache partial hits, %s", path);
            outcome = LRU_LOOKUP_PARTIAL_HIT;
        }
        ZVINV_Profiling update_prof("LRUCache::LRUCacheNodeUpdate");
        // The list cannot change under the read lock, so the move to the front waits for the next
        // call that takes the whole lock.
        RecordTouch(slot, node);
    }
    return outcome;
}

uint32_t LRUCache::Query(metadata_input_s *metaIn, metadata_output_s *metaOut, void *userData)
{
    // Covers the whole call, including the callback, so DeinitLRUCache waits for work that is
    // still computing.
    ZVINV_ScopeSpreadCount<1> inside(m_inFlight, 0);
    ZVINV_Profiling prof("LRUCache::Query");

    if (!IsActive())
        return ZVINV_STATUS_INACTIVE;
    if (metaIn == nullptr || metaOut == nullptr)
        return ZVINV_STATUS_INVALID_PARAMETER;
    const char *path = PathOf(metaIn);
    const bool cache_only = (metaIn->invOperation & ZVINV_OP_CACHE_ONLY) != 0;

    if (!cache_only) {
        // Another query computing this path: wait until it has stored and let go.
        bool waited = false;
        // The status is not used; waited only tells whether this call blocked, for the metrics.
        CalHashSet.WaitFor(path, waited);
        if (waited)
            m_metrics.AddRelaxed(kHashCntWaitInHash, 1);
        // A deinit during the wait clears the set and wakes this thread, so the active state is
        // tested again.
        if (!IsActive()) {
            CACHE_LOG(ZVINV_LOG_WARNING, "[CalHashSet] File hash is skipped due to inactive state: %s", path);
            return ZVINV_STATUS_INACTIVE;
        }
    }

    CACHE_LOG(ZVINV_LOG_DEBUG, "Free to calculate file hash: %s", path);
    const int outcome = QueryLRUCache(metaIn, metaOut);
    if (outcome == LRU_LOOKUP_HIT) {
        metaOut->cacheExistence = 1;
        return ZVINV_STATUS_OK;
    }
    if (outcome != LRU_LOOKUP_MISS && outcome != LRU_LOOKUP_PARTIAL_HIT && outcome != LRU_LOOKUP_OUT_OF_DATE)
        return ZVINV_STATUS_OK;
    metaOut->cacheExistence = 0;
    // A cache-only query reports a miss without computing and never touches CalHashSet.
    if (cache_only)
        return ZVINV_STATUS_OK;

    if (!IsActive()) {
        CACHE_LOG(ZVINV_LOG_WARNING, "File hash calculation is skipped due to inactive state: %s", path);
        return ZVINV_STATUS_INACTIVE;
    }

    // A false result (a duplicate, inactive set or no memory) does not stop the computation; this
    // query then just does not erase the path afterwards.
    const bool inserted = CalHashSet.Insert(path);
    if (inserted)
        CACHE_LOG(ZVINV_LOG_DEBUG, "[CalHashSet] Insert CalHashSet succeed: %s", path);
    else
        CACHE_LOG(ZVINV_LOG_DEBUG, "[CalHashSet] Insert CalHashSet failed: %s", path);

    uint32_t status;
    {
        ZVINV_Profiling cb_prof("LRUCache::MetaQueryCallback");
        CACHE_LOG(ZVINV_LOG_DEBUG, "Calling query callback for file %s", path);
        zvinv_query_cb_t callback = GetCallback();
        if (callback != nullptr) {
            status = static_cast<uint32_t>(callback(metaIn, metaOut, userData));
            m_metrics.AddRelaxed(kHashCntHelpFunc, 1);
        } else {
            CACHE_LOG(ZVINV_LOG_ERROR, "No query callback registered, cannot compute: %s", path);
            status = ZVINV_STATUS_INVALID_CALLBACK;
        }
    }
    // On success the result is stored if UPDATE_CACHE is set, and the status then becomes the
    // store's result.
    if (status == ZVINV_STATUS_OK) {
        metaOut->cacheExistence = 1;
        if (metaIn->invOperation & ZVINV_OP_UPDATE_CACHE)
            status = UpdateCache(metaIn, metaOut);
    }

    // Only the query that inserted the path erases it, so a path owned by another query stays
    // marked until that query finishes.
    if (inserted) {
        if (CalHashSet.Erase(path))
            CACHE_LOG(ZVINV_LOG_DEBUG, "[CalHashSet] Erase CalHashSet succeed: %s", path);
        else
            CACHE_LOG(ZVINV_LOG_DEBUG, "[CalHashSet] Erase CalHashSet failed: %s", path);
    } else {
        CACHE_LOG(ZVINV_LOG_DEBUG, "[CalHashSet] Erase CalHashSet skipped: %s", path);
    }
    // Wakes every waiter on each path, with or without an insert; each waiter re-tests its own
    // path.
    CalHashSet.SignalAll();
    CACHE_LOG(ZVINV_LOG_INFO, "[CalHashSet] File hash calculation is done, broadcast signal: %s", path);
    return status;
}

bool LRUCache::LRUCacheNodeUpdate(const LRUCacheKey &key, LRUCacheNode *entry, int operation)
{
    ZVINV_Profiling prof("LRUCache::LRUCacheNodeUpdate");
    return LRUCacheT::LRUCacheNodeUpdate(key, entry, operation);
}

// Evicts from the back (least recent) while over capacity. The caller holds the whole lock.
// EraseKey must run before delete because it reads hashValue, mapPos and touchId from the node.
void LRUCache::LRUCacheNodeWipe()
{
    ZVINV_Profiling prof("LRUCache::LRUCacheNodeWipe");
    while (m_nodeList.size() > m_capacity) {
        CACHE_LOG(ZVINV_LOG_DEBUG, "Reach max cache capacity, start to remove oldest one");
        LRUCacheNode *oldest = m_nodeList.back();
        if (oldest != nullptr) {
            EraseKey(oldest);
            DumpCacheNode(*oldest);
            delete oldest;
        }
        m_nodeList.pop_back();
        m_metrics.AddRelaxed(kHashCntWipeOuts, 1);
    }
}

// On ALREADY_EXISTS or NO_MEMORY the caller still owns entry; on OK the cache owns it and may
// evict it at once if the capacity is reached.
uint32_t LRUCache::InsertCacheNode(const LRUCacheKey &key, LRUCacheNode *entry)
{
    if (entry == nullptr)
        return ZVINV_STATUS_INVALID_PARAMETER;
    ZVINV_ScopeLock lock(&m_cacheLock);
    ApplyAllTouches();
    if (FindEntry(key.View()) != nullptr)
        return ZVINV_STATUS_ALREADY_EXISTS;
    if (!LRUCacheNodeUpdate(key, entry, LRU_OPERATION_INSERT)) {
        CACHE_LOG(ZVINV_LOG_ERROR, "Insufficient memory for create cache node");
        return ZVINV_STATUS_NO_MEMORY;
    }
    LRUCacheNodeWipe();
    return ZVINV_STATUS_OK;
}

// ---------------------------------------------------------------- file-type cache

FileTypeCache::FileTypeCache() = default;

FileTypeCache::FileTypeCache(uint32_t capacity)
{
    // Goes through SetCapacity, so the same range rule applies as for later changes.
    SetCapacity(capacity);
}

uint32_t FileTypeCache::GetMetrics(FileTypeCacheMetrics_s &m)
{
    // Unlike the hash cache, this read is not counted as in flight.
    m.hit = m_metrics.Sum(kTypeCntHit);
    m.miss = m_metrics.Sum(kTypeCntMiss);
    m.outOfDate = m_metrics.Sum(kTypeCntOutOfDate);
    m.wipeOuts = m_metrics.Sum(kTypeCntWipeOuts);
    m.numOfHelpFuncCalled = m_metrics.Sum(kTypeCntHelpFunc);
    return ZVINV_STATUS_OK;
}

void FileTypeCache::DumpMetrics()
{
    FileTypeCacheMetrics_s m{};
    GetMetrics(m);
    CACHE_LOG(ZVINV_LOG_DEBUG,
              "File type cache Metrics: Hit=%jd, Miss=%jd, Out-of-date=%jd, WipeOuts=%jd, numOfHelpFuncCalled=%jd",
              jd(m.hit), jd(m.miss), jd(m.outOfDate), jd(m.wipeOuts), jd(m.numOfHelpFuncCalled));
}

// Like the hash cache's lookup, but any current entry is a full hit: the requested bits are not
// compared, and queries are not counted.
int FileTypeCache::QueryLRUCache(metadata_input_s *metaIn, metadata_output_s *metaOut)
{
    if (metaIn == nullptr || metaOut == nullptr)
        return LRU_LOOKUP_MISS;
    const char *path = PathOf(metaIn);
    unsigned slot;
    {
        ZVINV_ScopeReadLock lock(&m_cacheLock);
        slot = lock.Slot();
        FileTypeCacheNode *node = FindEntry(KeyViewOfInput(*metaIn));
        if (node == nullptr) {
            m_metrics.AddRelaxed(kTypeCntMiss, 1);
            CACHE_LOG(ZVINV_LOG_DEBUG, "Cache query: cache miss, %s", path);
            return LRU_LOOKUP_MISS;
        }
        const uint64_t held_mtime = (node->queryFlags & ZVINV_QUERY_MTIME) ? node->mtime : 0;
        if (metaIn->mtime != 0 && metaIn->mtime != held_mtime) {
            m_metrics.AddRelaxed(kTypeCntOutOfDate, 1);
            CACHE_LOG(ZVINV_LOG_WARNING, "Cache query: cache out-of-date, (%llu/%llu) %s",
                      ull(metaIn->mtime), ull(held_mtime), path);
            return LRU_LOOKUP_OUT_OF_DATE;
        }
        m_metrics.AddRelaxed(kTypeCntHit, 1);
        CACHE_LOG(ZVINV_LOG_DEBUG, "Cache query: cache hits, %s", path);
        GetDataFromCacheNode(*node, *metaOut);
        RecordTouch(slot, node);
    }
    return LRU_LOOKUP_HIT;
}

// No CalHashSet and no in-flight count here, so concurrent misses on one path each call the
// callback. A callback error is returned as is and nothing is stored.
uint32_t FileTypeCache::Query(metadata_input_s *metaIn, metadata_output_s *metaOut, void *userData)
{
    if (!IsActive())
        return ZVINV_STATUS_INACTIVE;
    if (metaIn == nullptr || metaOut == nullptr)
        return ZVINV_STATUS_INVALID_PARAMETER;
    const int outcome = QueryLRUCache(metaIn, metaOut);
    CACHE_LOG(ZVINV_LOG_DEBUG, "FileTypeCache::Query [%s] result=%d", PathOf(metaIn), outcome);
    if (outcome == LRU_LOOKUP_HIT) {
        metaOut->cacheExistence = 1;
        return ZVINV_STATUS_OK;
    }
    if (outcome != LRU_LOOKUP_MISS && outcome != LRU_LOOKUP_OUT_OF_DATE)
        return ZVINV_STATUS_OK;

    metaOut->cacheExistence = 0;
    zvinv_query_cb_t callback = GetCallback();
    if (callback == nullptr) {
        CACHE_LOG(ZVINV_LOG_ERROR, "No query callback registered, cannot compute: %s", PathOf(metaIn));
        return ZVINV_STATUS_INVALID_CALLBACK;
    }
    const uint32_t status = static_cast<uint32_t>(callback(metaIn, metaOut, userData));
    CACHE_LOG(ZVINV_LOG_DEBUG, "Get file type result [%d]. Keep in cache [%d]", static_cast<int>(status),
              static_cast<int>(metaIn->invOperation & ZVINV_OP_UPDATE_CACHE));
    m_metrics.AddRelaxed(kTypeCntHelpFunc, 1);
    if (status != ZVINV_STATUS_OK)
        return status;
    metaOut->cacheExistence = 1;
    if (metaIn->invOperation & ZVINV_OP_UPDATE_CACHE)
        return UpdateCache(metaIn, metaOut);
    return status;
}

void FileTypeCache::LRUCacheNodeWipe()
{
    // Same eviction order and rules as LRUCache::LRUCacheNodeWipe, counted as file-type wipe-outs.
    while (m_nodeList.size() > m_capacity) {
        CACHE_LOG(ZVINV_LOG_DEBUG, "Reach max cache capacity, start to remove oldest one");
        FileTypeCacheNode *oldest = m_nodeList.back();
        if (oldest != nullptr) {
            EraseKey(oldest);
            DumpCacheNode(*oldest);
            delete oldest;
        }
        m_nodeList.pop_back();
        m_metrics.AddRelaxed(kTypeCntWipeOuts, 1);
    }
}
