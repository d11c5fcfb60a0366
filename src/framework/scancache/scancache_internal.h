/* Inside the scan caches: entries, cache slots, the key builder, the caches' clock and
 * their logging. Private to the library. */
#ifndef KESP_SCANCACHE_INTERNAL_H
#define KESP_SCANCACHE_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_spread_counter.h"
#include "scancache/rbtree.h"
#include "kespcommon/scancache.h"

/* The caches' log lines name their source as "scancache/<file>"; each source file
 * defines SCANCACHE_SOURCE before it logs. */
#define SCANCACHE_LOG(sev, fmt, ...)                                                   \
    do {                                                                               \
        if (KESP_LOG_ENABLED(sev))                                                     \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zv_am/%d] | " fmt " | %s:%d:%s", (sev), \
                  ##__VA_ARGS__, SCANCACHE_SOURCE, __LINE__, __func__);                \
    } while (0)

/* One entry; allocated by the add and freed, with its blob, by ScanCache::burn. The
 * fields are grouped by the structure that reads them, one cache line each: the key
 * index reads the first (a hit also records its refresh there), the priority tree the
 * second. */
struct alignas(64) cachenode {
    unsigned char key[SCANCACHE_DIGEST_SIZE];
    cachenode *hash_next; /* the next entry of the key index's bucket */
    /* A hit's refresh not yet applied to the tree: H << 32 | the hit's number on its
     * thread, and the epoch of the hit (0: none). Written by lookups under a slot of
     * the lock, read and cleared under all of it. */
    std::atomic<uint64_t> pending_key{0};
    std::atomic<uint64_t> pending_epoch{0};
    alignas(64) uint32_t h; /* GreedyDual priority; opens the second line */
    uint32_t expire;        /* seconds since the epoch, truncated to 32 bits */
    uint64_t seq;           /* order among equal H: epoch << 32 | number of the hit */
    RbLinks<cachenode> prio_links;
    uint32_t cost; /* milliseconds, the adder's value */
    uint32_t blob_size;
    void *blob;
};
static_assert(offsetof(cachenode, pending_epoch) + sizeof(uint64_t) <= 64,
              "the key index reads one line");
static_assert(offsetof(cachenode, prio_links) + sizeof(RbLinks<cachenode>) <= 128 &&
                  offsetof(cachenode, h) >= 64,
              "the priority tree reads one line");

/* Priority order: H by its wrapped 32-bit difference, then the sequence by its wrapped
 * 64-bit difference, then the address (entries never share a place in the tree). */
struct CachePrioCmp {
    static int compare(const cachenode *a, const cachenode *b)
    {
        int32_t d = (int32_t)(a->h - b->h);
        if (d != 0)
            return d < 0 ? -1 : 1;
        int64_t s = (int64_t)(a->seq - b->seq);
        if (s != 0)
            return s < 0 ? -1 : 1;
        return a < b ? -1 : (a > b ? 1 : 0);
    }
};

typedef RbTree<cachenode, &cachenode::prio_links, CachePrioCmp> cache_s;

/* The entries by key: a chained hash table on the key's first eight bytes (keys are
 * SHA-256 digests), at most one entry per bucket on average. A lookup reads the
 * bucket and the first line of the entries in it. */
class cache_hash {
public:
    /* Adds n, or returns the entry with n's key and leaves the index unchanged (n
     * itself when there is no room for the first buckets). */
    cachenode *insert(cachenode *n);
    cachenode *find(const cachenode *probe) const;
    void remove(cachenode *n);

private:
    size_t bucket_of(const cachenode *n) const
    {
        uint64_t h;
        memcpy(&h, n->key, sizeof(h));
        return (size_t)h & (m_buckets.size() - 1);
    }
    /* Doubles the buckets; false when that failed for lack of memory. */
    bool grow();

    std::vector<cachenode *> m_buckets;
    size_t m_count = 0;
};

/* A read-mostly lock: a reader locks the mutex of its own thread slot only
 * (kesp_thread_slot), so readers on different threads share no line; a writer takes
 * the order mutex and then every slot, so writers queue on the order mutex rather
 * than on the readers' slots. */
class ReadMostlyLock {
public:
    static const unsigned kSlots = KespSpreadCounter::kSlots;

    unsigned lock_shared()
    {
        unsigned slot = kesp_thread_slot() % kSlots;
        m_slots[slot].mutex.lock();
        return slot;
    }
    void unlock_shared(unsigned slot) { m_slots[slot].mutex.unlock(); }
    void lock()
    {
        m_order.lock();
        for (Slot &s : m_slots)
            s.mutex.lock();
    }
    void unlock()
    {
        for (unsigned i = kSlots; i-- > 0;)
            m_slots[i].mutex.unlock();
        m_order.unlock();
    }

    /* Hold all of the lock, or the calling thread's slot of it, for a scope. */
    struct WriteGuard {
        explicit WriteGuard(ReadMostlyLock &l) : lock(l) { lock.lock(); }
        ~WriteGuard() { lock.unlock(); }
        WriteGuard(const WriteGuard &) = delete;
        WriteGuard &operator=(const WriteGuard &) = delete;
        ReadMostlyLock &lock;
    };
    struct ReadGuard {
        explicit ReadGuard(ReadMostlyLock &l) : lock(l), slot(l.lock_shared()) {}
        ~ReadGuard() { lock.unlock_shared(slot); }
        ReadGuard(const ReadGuard &) = delete;
        ReadGuard &operator=(const ReadGuard &) = delete;
        ReadMostlyLock &lock;
        unsigned slot;
    };

private:
    struct alignas(64) Slot {
        std::mutex mutex;
    };
    std::mutex m_order;
    Slot m_slots[kSlots];
};

/* A slot's log of hits whose refresh would move their entry down the tree (the
 * remaining lifetime cut the cost): the thread that records one applies the logs at
 * once under the whole lock, so the log never holds more than the slot's threads. */
const unsigned kScanCacheLowerRoom = 64;

/* Lookups a slot of the lock counts before it adds them into the statistics record
 * while another slot was the last to add (see ScanCache::count_lookup). */
const uint32_t kScanCacheStatsBatch = 32;

/* One cache slot. Its trees, counters and statistics binding are guarded by lock:
 * lookups hold their thread's slot of it, everything that changes an entry or the
 * set of entries holds all of it.
 *
 * A hit does not move the entry in the priority tree: it writes its refresh (the new
 * H and its place in the order of events) into the entry, and the tree is put right
 * lazily. A refresh never moves an entry towards the front (H = L + cost with L only
 * rising; later events order after earlier ones), so the tree's least entry is the
 * true least once it has no refresh pending: an eviction applies the pending refresh
 * of whatever entry comes out first and looks again. The one exception, a cost cut by
 * the remaining lifetime, is logged and applied under the whole lock at once. The
 * order of events: each use of the whole lock opens an epoch; an add takes the epoch
 * with number 0, a hit the epoch with its thread's next number. So from one thread
 * evictions come out exactly as if every hit had refreshed at once; hits on several
 * threads between two adds order by thread.
 *
 * Statistics of lookups (query, hit, miss) are counted per slot of the lock and added
 * into the bound record, which another process reads, in steps: at once while the
 * lookups come from one slot (the record's line stays with that thread), in batches of
 * kScanCacheStatsBatch while several slots look up at the same time (so they do not
 * pass the record's line between them on every lookup), and all that is held back at
 * every use of the whole lock (adds, flushes, resizes, rebinding the record). So the
 * record is exact whenever one thread looks up, and lags by less than a batch per
 * other slot while several do, until the next add. */
class ScanCache {
public:
    ScanCache();

    /* Outcome of a lookup under a slot of the lock. */
    enum Found { kMiss, kHit, kExpired };

    /* Enters node with cost; takes over the node in every outcome. Holds all of lock. */
    void add_(cachenode *node, uint32_t cost);
    /* Finds key; a live entry is refreshed and returned, an expired one freed. Holds all
     * of lock (with every log applied); count_query says whether to count the lookup. */
    cachenode *get_(const unsigned char *key, bool count_query = true);
    /* Finds key holding slot of lock: a live entry's refresh is written into it (due
     * tells that it was logged and the caller must take all of lock at once); an
     * expired entry is left for get_ under the whole lock. */
    Found get_shared(unsigned slot, const unsigned char *key, cachenode **node, bool *due);
    /* Applies every log, adds every slot's held-back lookup statistics into the record
     * and opens a new epoch; the caller holds all of lock. */
    void apply_all();
    void flush();
    void resize(uint32_t capacity);
    /* Frees an entry and its blob. */
    static void burn(cachenode *node);

    cache_s prio;
    cache_hash keys;
    uint32_t l;        /* inflation value: the H of the last evicted entry */
    uint32_t n;        /* entries held */
    uint32_t capacity;
    uint64_t epoch;    /* written under all of lock, read under a slot of it */
    ReadMostlyLock lock;
    scancache_stats *stats;

private:
    struct alignas(64) LowerLog {
        uint32_t count = 0;
        cachenode *items[kScanCacheLowerRoom];
    };
    /* A slot's lookup statistics not yet added into the record. */
    struct alignas(64) LookupCounts {
        uint32_t query = 0;
        uint32_t hit = 0;
        uint32_t miss = 0;
    };
    static const unsigned kNoSlot = ~0u;

    /* Counts one lookup of slot (a hit or a miss) while the slot is held, and adds the
     * slot's counts into the record when it is time (see the class comment). */
    void count_lookup(unsigned slot, bool hit);
    /* Adds a slot's held-back counts into the record and clears them. */
    void publish_counts(LookupCounts &counts);

    /* Takes node out of both structures and frees it. */
    void drop(cachenode *node);
    void write_size();
    /* The least entry with no refresh pending, after applying the pending refreshes
     * of the entries that came out first; null when empty. */
    cachenode *least();
    /* Moves an entry to its pending refresh and clears it; false when none was. */
    bool apply_pending(cachenode *node);
    /* Gives an entry H = L + cost and the next place of the calling thread. */
    void refresh(cachenode *node, uint32_t cost);

    LowerLog m_lower[ReadMostlyLock::kSlots]; /* each guarded by its slot of lock */
    LookupCounts m_counts[ReadMostlyLock::kSlots]; /* each guarded by its slot of lock */
    /* The slot that last added its counts into the record; kNoSlot after each use of
     * the whole lock. Read by every lookup, written only when another slot takes over. */
    alignas(64) std::atomic<unsigned> m_publisher{kNoSlot}; /* a line of its own */
};

/* Statistics counters are bumped atomically: lookups on several threads count at once,
 * and the record is read by another process. */
inline void scancache_bump(uint32_t *counter, uint32_t delta)
{
    __atomic_fetch_add(counter, delta, __ATOMIC_RELAXED);
}

/* The read side of the VM-configuration and policy maps, for lookups that hold the
 * records only while they run (no reference taken): lock the map's slot, find, unlock.
 * The finds log as scancache_vm_cfg_get and scancache_policy_get do. */
unsigned scancache_vm_cfg_lock_shared();
void scancache_vm_cfg_unlock_shared(unsigned slot);
scancache_vmconfig_s *scancache_vm_cfg_find_shared(const char *uuid, scancache_type_t type);
unsigned scancache_policy_lock_shared();
void scancache_policy_unlock_shared(unsigned slot);
scancache_policy_s *scancache_policy_find_shared(uint32_t tenant_id, uint32_t policy_id);

/* The four slots, made when the library loads. */
ScanCache *scancache_slot(int index);
/* The slot a cache type uses (AM-S shares AM's), or -1 for a type out of range. */
int scancache_slot_of(scancache_type_t type);
/* The caches' seconds clock. */
uint32_t scancache_now();

/* Builds the entry key; false when a digest step failed. */
bool hashkey(unsigned char key[SCANCACHE_DIGEST_SIZE], const char *file_name,
             scancache_vmconfig_s *config, scancache_policy_s *policy,
             const _kesp_file_attr_basic *attr, const void *extra, uint32_t extra_len);

/* Two lower-case hex digits and a blank per byte, for log lines (at most max_bytes). */
std::string scancache_hex(const void *data, size_t size);

#endif
