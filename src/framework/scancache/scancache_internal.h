/* Inside the scan caches: entries, cache slots, the key builder, the caches' clock and
 * their logging. Private to the library. */
#ifndef KESP_SCANCACHE_INTERNAL_H
#define KESP_SCANCACHE_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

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
 * index reads the first, the priority tree the second. */
struct alignas(64) cachenode {
    unsigned char key[SCANCACHE_DIGEST_SIZE];
    cachenode *hash_next; /* the next entry of the key index's bucket */
    alignas(64) uint32_t h; /* GreedyDual priority; opens the second line */
    uint32_t seq;
    RbLinks<cachenode> prio_links;
    uint32_t expire; /* seconds since the epoch, truncated to 32 bits */
    uint32_t cost;   /* milliseconds, the adder's value */
    uint32_t blob_size;
    void *blob;
};
static_assert(offsetof(cachenode, hash_next) + sizeof(cachenode *) <= 64,
              "the key index reads one line");
static_assert(offsetof(cachenode, prio_links) + sizeof(RbLinks<cachenode>) <= 128 &&
                  offsetof(cachenode, h) >= 64,
              "the priority tree reads one line");

/* Priority order: H, then sequence number, each by its wrapped 32-bit difference. */
struct CachePrioCmp {
    static int compare(const cachenode *a, const cachenode *b)
    {
        int32_t d = (int32_t)(a->h - b->h);
        if (d == 0)
            d = (int32_t)(a->seq - b->seq);
        return d < 0 ? -1 : (d > 0 ? 1 : 0);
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
 * the order mutex and then every slot. The order mutex alone serialises work that
 * readers never look at (applying recorded refreshes to the priority tree); whoever
 * takes slots takes the order mutex first. */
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
    void lock_slot(unsigned slot) { m_slots[slot].mutex.lock(); }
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
    void lock_order() { m_order.lock(); }
    void unlock_order() { m_order.unlock(); }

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

/* A thread applies its recorded refreshes once this many wait; a slot that threads
 * share holds up to twice as many, and a refresh that finds no room is dropped (the
 * entry keeps its place). */
const unsigned kScanCacheTouchBatch = 128;
const unsigned kScanCacheTouchRoom = 2 * kScanCacheTouchBatch;

/* One cache slot. Its trees, counters and statistics binding are guarded by lock:
 * lookups hold their thread's slot of it, everything that changes an entry or the
 * set of entries holds all of it. A hit does not move the entry in the priority tree
 * at once: it records the refresh (entry and cost) in its slot's log, and the logs
 * are applied, in order, before any add, eviction, expiry removal, resize or flush,
 * so evictions see the same priorities as if every hit had refreshed at once. */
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
    /* Finds key holding slot of lock: a live entry's refresh is recorded (due tells
     * whether the slot's log should be applied after unlocking); an expired entry is
     * left for get_ under the whole lock. */
    Found get_shared(unsigned slot, const unsigned char *key, cachenode **node, bool *due);
    /* Applies slot's log under the order mutex; the caller holds no part of lock. */
    void apply_slot(unsigned slot);
    /* Applies every log; the caller holds all of lock. */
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
    uint32_t next_seq;
    ReadMostlyLock lock;
    scancache_stats *stats;

private:
    struct Touch {
        cachenode *node;
        uint32_t cost;
    };
    struct alignas(64) TouchLog {
        uint32_t count = 0;
        Touch items[kScanCacheTouchRoom];
    };

    /* Takes node out of both structures and frees it. */
    void drop(cachenode *node);
    void write_size();
    /* Gives an entry a new sequence number and H = L + cost; false (entry unlinked from
     * both structures, not freed) when its place is taken. */
    bool refresh(cachenode *node, uint32_t cost);
    /* Applies recorded refreshes in order; the caller holds the order mutex. */
    void apply(const Touch *items, uint32_t count);

    TouchLog m_touches[ReadMostlyLock::kSlots]; /* each guarded by its slot of lock */
    Touch m_applying[kScanCacheTouchRoom];      /* guarded by the order mutex */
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
