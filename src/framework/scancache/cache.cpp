/* The four cache slots and their GreedyDual eviction.
 *
 * Each entry has a priority H = L + cost, where cost is what the scan took and L, the
 * inflation value, is the H of the last evicted entry. A full slot evicts the entry of
 * least H (least sequence number among equals), so cheap scans go first and entries
 * not hit for a long time fall behind the rising L; a hit gives the entry a new
 * sequence number and H = L + cost again (cost cut to the entry's remaining lifetime).
 * Every entry sits in an intrusive red-black tree by (H, sequence) and in a hash index
 * by its 32-byte SHA-256 key, so a lookup is constant time, add and eviction are
 * logarithmic and an entry costs one allocation. H and sequence numbers are compared
 * by their wrapped difference.
 *
 * Each slot has one read-mostly lock (see ScanCache in scancache_internal.h): a lookup
 * holds only its thread's part and writes a hit's refresh into the entry, which the
 * tree takes up lazily, when the entry comes out first at an eviction; everything
 * else holds all of it. Keys are hashed and policies tested under no cache lock. A lookup hands out a copy of the
 * blob, never the entry's own, which another thread may free. */
#define SCANCACHE_SOURCE "scancache/cache.cpp"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <new>
#include <string>

#include <openssl/evp.h>

#include "kespcommon/kesp_ioplugin.h"
#include "scancache/scancache_internal.h"

namespace {

/* Milliseconds and microseconds per second. */
const uint32_t kMsPerSec = 1000;
const uint32_t kUsPerSec = 1000000;
const uint32_t kUsPerMs = 1000;
/* Bytes of extra key material shown in a log line; the log cuts longer lines anyway. */
const size_t kLogExtraMax = 512;

ScanCache *slots()
{
    /* Lives until the process ends (no destructor runs at exit). */
    static ScanCache *table = new ScanCache[SCANCACHE_TYPE_COUNT];
    return table;
}

/* Made when the library loads. */
ScanCache *const g_slots_at_load = slots();

uint32_t (*g_test_clock)() = nullptr;

/* Holds all of a slot's lock, with every logged refresh applied and a new epoch open. */
class SlotLock {
public:
    explicit SlotLock(ScanCache *cache) : m_cache(cache)
    {
        cache->lock.lock();
        cache->apply_all();
    }
    ~SlotLock() { m_cache->lock.unlock(); }

private:
    SlotLock(const SlotLock &) = delete;
    SlotLock &operator=(const SlotLock &) = delete;
    ScanCache *m_cache;
};

bool digest_update(EVP_MD_CTX *ctx, const void *data, size_t size)
{
    return EVP_DigestUpdate(ctx, data, size) == 1;
}

/* SHA-256 fetched once, at the first key (after the daemon's OpenSSL set-up): an
 * implicit fetch at every digest takes OpenSSL's method-store lock, which threads
 * hashing keys at the same time queue on. */
const EVP_MD *key_digest()
{
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

/* Each thread keeps one digest context for its keys. */
struct ThreadDigest {
    EVP_MD_CTX *ctx = nullptr;
    ~ThreadDigest() { EVP_MD_CTX_free(ctx); }
    EVP_MD_CTX *get()
    {
        if (ctx == nullptr)
            ctx = EVP_MD_CTX_new();
        return ctx;
    }
};
thread_local ThreadDigest t_digest;

/* The calling thread's hits in order, numbered from 1 (0 is an add's place). */
thread_local uint32_t t_hit_number = 0;
uint32_t next_hit_number()
{
    if (++t_hit_number == 0)
        t_hit_number = 1;
    return t_hit_number;
}

/* Where a refresh with this H and sequence goes against the entry's place now. */
int compare_place(uint32_t h, uint64_t seq, const cachenode *node)
{
    int32_t d = (int32_t)(h - node->h);
    if (d != 0)
        return d < 0 ? -1 : 1;
    int64_t s = (int64_t)(seq - node->seq);
    return s < 0 ? -1 : (s > 0 ? 1 : 0);
}

} // namespace

ScanCache *scancache_slot(int index) { return &slots()[index]; }

int scancache_slot_of(scancache_type_t type)
{
    if ((int)type < 0 || (int)type >= SCANCACHE_TYPE_COUNT)
        return -1;
    return type == SCANCACHE_AM_S ? (int)SCANCACHE_AM : (int)type;
}

uint32_t scancache_now()
{
    uint32_t (*clock)() = __atomic_load_n(&g_test_clock, __ATOMIC_ACQUIRE);
    if (clock != nullptr)
        return clock();
    return (uint32_t)time(nullptr);
}

void internal_scancache_clock_for_test(uint32_t (*clock)())
{
    __atomic_store_n(&g_test_clock, clock, __ATOMIC_RELEASE);
}

std::string scancache_hex(const void *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = (const unsigned char *)data;
    std::string out;
    out.reserve(size * 3);
    for (size_t i = 0; i < size; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0xf];
        out += ' ';
    }
    return out;
}

cachenode *cache_hash::insert(cachenode *n)
{
    if ((m_count >= m_buckets.size() && !grow()) && m_buckets.empty())
        return n;
    size_t b = bucket_of(n);
    for (cachenode *e = m_buckets[b]; e != nullptr; e = e->hash_next)
        if (memcmp(e->key, n->key, SCANCACHE_DIGEST_SIZE) == 0)
            return e;
    n->hash_next = m_buckets[b];
    m_buckets[b] = n;
    m_count++;
    return nullptr;
}

cachenode *cache_hash::find(const cachenode *probe) const
{
    if (m_buckets.empty())
        return nullptr;
    for (cachenode *e = m_buckets[bucket_of(probe)]; e != nullptr; e = e->hash_next)
        if (memcmp(e->key, probe->key, SCANCACHE_DIGEST_SIZE) == 0)
            return e;
    return nullptr;
}

void cache_hash::remove(cachenode *n)
{
    if (m_buckets.empty())
        return;
    for (cachenode **link = &m_buckets[bucket_of(n)]; *link != nullptr; link = &(*link)->hash_next) {
        if (*link == n) {
            *link = n->hash_next;
            n->hash_next = nullptr;
            m_count--;
            return;
        }
    }
}

bool cache_hash::grow()
{
    const size_t kFirstBuckets = 1024;
    std::vector<cachenode *> wider;
    try {
        wider.assign(m_buckets.empty() ? kFirstBuckets : m_buckets.size() * 2, nullptr);
    } catch (const std::bad_alloc &) {
        return false;
    }
    m_buckets.swap(wider);
    for (cachenode *head : wider) {
        while (head != nullptr) {
            cachenode *next = head->hash_next;
            size_t b = bucket_of(head);
            head->hash_next = m_buckets[b];
            m_buckets[b] = head;
            head = next;
        }
    }
    return true;
}

ScanCache::ScanCache()
    : l(0), n(0), capacity(SCANCACHE_DEFAULT_CAPACITY), epoch(1), stats(nullptr)
{
}

void ScanCache::burn(cachenode *node)
{
    free(node->blob);
    delete node;
}

void ScanCache::write_size()
{
    if (stats != nullptr)
        stats->size = n;
}

void ScanCache::drop(cachenode *node)
{
    prio.remove(node);
    keys.remove(node);
    n--;
    burn(node);
}

void ScanCache::add_(cachenode *node, uint32_t cost)
{
    node->cost = cost;
    node->seq = ++epoch << 32;
    if (stats != nullptr)
        scancache_bump(&stats->add, 1);

    if (n >= capacity) {
        cachenode *victim = least();
        if (victim != nullptr) {
            uint32_t victim_seq = (uint32_t)(victim->seq >> 32);
            l = victim->h;
            drop(victim);
            write_size();
            SCANCACHE_LOG(KESP_LOG_DEBUG, "evict entry seq=%d N->%d L->%d", (int)victim_seq,
                          (int)n, (int)l);
            if (stats != nullptr)
                scancache_bump(&stats->evict, 1);
        }
    }

    node->h = l + cost;
    if (prio.insert(node) != nullptr) {
        if (stats != nullptr)
            scancache_bump(&stats->collision, 1);
        burn(node);
        return;
    }
    if (keys.insert(node) != nullptr) {
        prio.remove(node);
        burn(node);
        if (stats != nullptr)
            scancache_bump(&stats->collision, 1);
        return;
    }
    n++;
    write_size();
    uint32_t now = scancache_now();
    SCANCACHE_LOG(KESP_LOG_DEBUG, "added entry seq=%d cost=%d expire=%d(%ld) H=%d N->%d, L=%d",
                  (int)(node->seq >> 32), (int)node->cost, (int)node->expire,
                  (long)node->expire - (long)now, (int)node->h, (int)n, (int)l);
}

cachenode *ScanCache::get_(const unsigned char *key, bool count_query)
{
    if (stats != nullptr && count_query)
        scancache_bump(&stats->query, 1);
    cachenode probe;
    memcpy(probe.key, key, SCANCACHE_DIGEST_SIZE);
    cachenode *node = keys.find(&probe);
    if (node == nullptr) {
        SCANCACHE_LOG(KESP_LOG_DEBUG, "not found in cache");
        if (stats != nullptr)
            scancache_bump(&stats->miss, 1);
        return nullptr;
    }

    uint32_t now = scancache_now();
    if (now > node->expire) {
        SCANCACHE_LOG(KESP_LOG_DEBUG, "remove expired entry from cache");
        drop(node);
        write_size();
        if (stats != nullptr)
            scancache_bump(&stats->expire, 1);
        return nullptr;
    }

    /* Never worth more than the time it has left; 64 bits, so long expiries do not wrap. */
    uint32_t cost = node->cost;
    uint64_t remaining_ms = (uint64_t)(node->expire - now) * kMsPerSec;
    if (remaining_ms < cost) {
        cost = (uint32_t)remaining_ms;
        SCANCACHE_LOG(KESP_LOG_DEBUG, "truncate cost to remaining expiry %d ms", (int)cost);
    }
    SCANCACHE_LOG(KESP_LOG_DEBUG, "refresh entry H -> L(%d) + cost %d = %d", (int)l, (int)cost,
                  (int)(l + cost));
    refresh(node, cost);
    if (stats != nullptr)
        scancache_bump(&stats->hit, 1);
    return node;
}

void ScanCache::refresh(cachenode *node, uint32_t cost)
{
    prio.remove(node);
    node->pending_key.store(0, std::memory_order_relaxed);
    node->h = l + cost;
    node->seq = epoch << 32 | next_hit_number();
    prio.insert(node); /* the address breaks every tie: the place is free */
}

bool ScanCache::apply_pending(cachenode *node)
{
    uint64_t key = node->pending_key.load(std::memory_order_relaxed);
    if (key == 0)
        return false;
    node->pending_key.store(0, std::memory_order_relaxed);
    prio.remove(node);
    node->h = (uint32_t)(key >> 32);
    node->seq = node->pending_epoch.load(std::memory_order_relaxed) << 32 | (uint32_t)key;
    prio.insert(node);
    return true;
}

cachenode *ScanCache::least()
{
    cachenode *node;
    while ((node = prio.min()) != nullptr && apply_pending(node)) {
    }
    return node;
}

ScanCache::Found ScanCache::get_shared(unsigned slot, const unsigned char *key, cachenode **found,
                                       bool *due)
{
    *found = nullptr;
    *due = false;
    cachenode probe;
    memcpy(probe.key, key, SCANCACHE_DIGEST_SIZE);
    cachenode *node = keys.find(&probe);
    if (node == nullptr) {
        count_lookup(slot, false);
        SCANCACHE_LOG(KESP_LOG_DEBUG, "not found in cache");
        return kMiss;
    }
    uint32_t now = scancache_now();
    if (now > node->expire)
        return kExpired; /* counted by get_ */

    uint32_t cost = node->cost;
    uint64_t remaining_ms = (uint64_t)(node->expire - now) * kMsPerSec;
    if (remaining_ms < cost) {
        cost = (uint32_t)remaining_ms;
        SCANCACHE_LOG(KESP_LOG_DEBUG, "truncate cost to remaining expiry %d ms", (int)cost);
    }
    SCANCACHE_LOG(KESP_LOG_DEBUG, "refresh entry H -> L(%d) + cost %d = %d", (int)l, (int)cost,
                  (int)(l + cost));
    uint32_t h = l + cost;
    uint32_t number = next_hit_number();
    if (compare_place(h, epoch << 32 | number, node) < 0) {
        /* Moves the entry down: the tree must take it before anything evicts. */
        LowerLog &log = m_lower[slot];
        if (log.count == kScanCacheLowerRoom)
            return kExpired; /* never reached (one entry per thread of the slot); get_ refreshes */
        log.items[log.count++] = node;
        *due = true;
    }
    node->pending_epoch.store(epoch, std::memory_order_relaxed);
    node->pending_key.store((uint64_t)h << 32 | number, std::memory_order_relaxed);
    count_lookup(slot, true);
    *found = node;
    return kHit;
}

void ScanCache::count_lookup(unsigned slot, bool hit)
{
    if (stats == nullptr)
        return;
    LookupCounts &counts = m_counts[slot];
    counts.query++;
    if (hit)
        counts.hit++;
    else
        counts.miss++;
    unsigned last = m_publisher.load(std::memory_order_relaxed);
    if (last == slot || last == kNoSlot || counts.query >= kScanCacheStatsBatch) {
        publish_counts(counts);
        if (last != slot)
            m_publisher.store(slot, std::memory_order_relaxed);
    }
}

void ScanCache::publish_counts(LookupCounts &counts)
{
    if (stats != nullptr && counts.query != 0) {
        /* The parts before the whole, so a reader never sees more queries than outcomes. */
        if (counts.hit != 0)
            scancache_bump(&stats->hit, counts.hit);
        if (counts.miss != 0)
            scancache_bump(&stats->miss, counts.miss);
        scancache_bump(&stats->query, counts.query);
    }
    counts = LookupCounts();
}

void ScanCache::apply_all()
{
    for (LowerLog &log : m_lower) {
        for (uint32_t i = 0; i < log.count; i++)
            apply_pending(log.items[i]);
        log.count = 0;
    }
    for (LookupCounts &counts : m_counts)
        publish_counts(counts);
    m_publisher.store(kNoSlot, std::memory_order_relaxed);
    epoch++;
}

void ScanCache::flush()
{
    cachenode *node;
    while ((node = prio.min()) != nullptr)
        drop(node);
    write_size();
}

void ScanCache::resize(uint32_t new_capacity)
{
    capacity = new_capacity != 0 ? new_capacity : SCANCACHE_DEFAULT_CAPACITY;
    while (n > capacity)
        drop(least());
    if (stats != nullptr) {
        stats->max = capacity;
        stats->size = n;
    }
}

bool hashkey(unsigned char key[SCANCACHE_DIGEST_SIZE], const char *file_name,
             scancache_vmconfig_s *config, scancache_policy_s *policy,
             const _kesp_file_attr_basic *attr, const void *extra, uint32_t extra_len)
{
    uint32_t policy_id = policy != nullptr ? policy->policy_id : 0;
    bool use_usn = policy != nullptr && policy->use_usn;
    if (extra == nullptr)
        extra_len = 0;
    if (KESP_LOG_ENABLED(KESP_LOG_DEBUG)) {
        std::string digest = config != nullptr ? scancache_hex(config->digest, SCANCACHE_DIGEST_SIZE)
                                               : std::string();
        std::string extra_hex =
            scancache_hex(extra, extra_len < kLogExtraMax ? extra_len : kLogExtraMax);
        SCANCACHE_LOG(KESP_LOG_DEBUG,
                      "hashing key policy_id=%d use_usn=%d ctime=%lu mtime=%lu size=%lu usn=%d "
                      "digest=%s extra=%s",
                      (int)policy_id, use_usn ? 1 : 0, (unsigned long)attr->ctime,
                      (unsigned long)attr->mtime, (unsigned long)attr->size,
                      use_usn ? (int)(uint32_t)attr->usn : 0, digest.c_str(), extra_hex.c_str());
    }

    const EVP_MD *md = key_digest();
    EVP_MD_CTX *ctx = t_digest.get();
    if (md == nullptr || ctx == nullptr)
        return false;
    unsigned int len = 0;
    bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
              digest_update(ctx, file_name, strlen(file_name)) &&
              digest_update(ctx, &policy_id, sizeof(policy_id)) &&
              digest_update(ctx, &attr->ctime, sizeof(attr->ctime)) &&
              digest_update(ctx, &attr->mtime, sizeof(attr->mtime)) &&
              digest_update(ctx, &attr->size, sizeof(attr->size)) &&
              (extra_len == 0 || digest_update(ctx, extra, extra_len)) &&
              (config == nullptr || digest_update(ctx, config->digest, SCANCACHE_DIGEST_SIZE)) &&
              (!use_usn || digest_update(ctx, &attr->usn, sizeof(attr->usn))) &&
              EVP_DigestFinal_ex(ctx, key, &len) == 1 && len == SCANCACHE_DIGEST_SIZE;
    if (ok && KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        SCANCACHE_LOG(KESP_LOG_DEBUG, "hashkey -> %s",
                      scancache_hex(key, SCANCACHE_DIGEST_SIZE).c_str());
    return ok;
}

int scancache_get_(scancache_vmconfig_s *config, scancache_policy_s *policy, ScanCache *cache,
                   const char *uuid, const char *file_name, _kesp_file_attr_basic *attr,
                   const void *extra, uint32_t extra_len, void **blob, unsigned *blob_size)
{
    (void)uuid; /* VMs with equal settings share entries */
    if (cache == nullptr || file_name == nullptr || attr == nullptr)
        return 0;
    unsigned char key[SCANCACHE_DIGEST_SIZE];
    if (!hashkey(key, file_name, config, policy, attr, extra, extra_len))
        return 0;

    bool found = false;
    bool copy_failed = false;
    void *copy = nullptr;
    uint32_t copy_size = 0;
    auto take_copy = [&](const cachenode *node) {
        found = true;
        if (blob != nullptr && node->blob != nullptr && node->blob_size != 0) {
            copy = malloc(node->blob_size);
            if (copy != nullptr) {
                memcpy(copy, node->blob, node->blob_size);
                copy_size = node->blob_size;
            } else {
                copy_failed = true;
            }
        }
    };
    unsigned slot = cache->lock.lock_shared();
    cachenode *node = nullptr;
    bool due = false;
    ScanCache::Found what = cache->get_shared(slot, key, &node, &due);
    if (what == ScanCache::kHit)
        take_copy(node);
    cache->lock.unlock_shared(slot);
    if (due) {
        SlotLock guard(cache); /* takes up the logged refresh at once */
    }
    if (what == ScanCache::kExpired) {
        /* Removing it needs the whole slot; get_ looks again and counts the lookup. */
        SlotLock guard(cache);
        node = cache->get_(key);
        if (node != nullptr)
            take_copy(node);
    }

    if (!found) {
        SCANCACHE_LOG(KESP_LOG_DEBUG, "scancache fn=%s not in cache", file_name);
        return 0;
    }
    if (policy != nullptr && policy->match(file_name)) {
        if (copy_failed) {
            SCANCACHE_LOG(KESP_LOG_ERR, "scancache fn=%s blob copy failed", file_name);
            return 0;
        }
        if (blob != nullptr) {
            *blob = copy;
            if (blob_size != nullptr)
                *blob_size = copy_size;
        }
        SCANCACHE_LOG(KESP_LOG_DEBUG, "scancache fn=%s hit in cache", file_name);
        return 1;
    }
    free(copy);
    if (policy != nullptr)
        SCANCACHE_LOG(KESP_LOG_INFO, "fn=%s scancache hit but excluded by policy", file_name);
    return 0;
}

int scancache_get(const char *uuid, scancache_type_t type, const char *file_name,
                  _kesp_file_attr_basic *attr, const void *extra, uint32_t extra_len, void **blob,
                  unsigned *blob_size)
{
    if (blob != nullptr) {
        *blob = nullptr;
        if (blob_size != nullptr)
            *blob_size = 0;
    }
    SCANCACHE_LOG(KESP_LOG_INFO, "scancache_get uuid=%s type=%d fn=%s",
                  uuid != nullptr ? uuid : "", (int)type, file_name != nullptr ? file_name : "");
    int slot = scancache_slot_of(type);
    if (slot < 0)
        return 0;
    if (uuid == nullptr || file_name == nullptr || attr == nullptr) {
        SCANCACHE_LOG(KESP_LOG_ERR, "scancache_get without uuid, file name or attributes");
        return 0;
    }

    int result;
    /* The configuration and policy are held by the maps' read locks for the lookup, not
     * by references: no count shared by every lookup changes. */
    unsigned config_slot = scancache_vm_cfg_lock_shared();
    scancache_vmconfig_s *config = scancache_vm_cfg_find_shared(uuid, type);
    if (config != nullptr) {
        SCANCACHE_LOG(KESP_LOG_DEBUG, "scancache_get get config policy->%d",
                      (int)config->policy_id);
        unsigned policy_slot = scancache_policy_lock_shared();
        scancache_policy_s *policy =
            scancache_policy_find_shared(config->tenant_id, config->policy_id);
        result = scancache_get_(config, policy, scancache_slot(slot), uuid, file_name, attr, extra,
                                extra_len, blob, blob_size);
        scancache_policy_unlock_shared(policy_slot);
        scancache_vm_cfg_unlock_shared(config_slot);
    } else {
        scancache_vm_cfg_unlock_shared(config_slot);
        result = scancache_get_(nullptr, nullptr, scancache_slot(slot), uuid, file_name, attr,
                                extra, extra_len, blob, blob_size);
    }
    SCANCACHE_LOG(KESP_LOG_DEBUG, "scancache fn=%s cache status -> %d", file_name, result);
    return result;
}

void scancache_add(const char *uuid, scancache_type_t type, const char *file_name, uint32_t cost,
                   _kesp_file_attr_basic *attr, const void *extra, uint32_t extra_len, void *blob,
                   uint32_t blob_size)
{
    int slot = scancache_slot_of(type);
    if (slot < 0) {
        free(blob);
        return;
    }
    if (uuid == nullptr || file_name == nullptr || attr == nullptr) {
        SCANCACHE_LOG(KESP_LOG_ERR, "scancache_add without uuid, file name or attributes");
        free(blob);
        return;
    }
    scancache_vmconfig_s *config = scancache_vm_cfg_get(uuid, type);
    if (config == nullptr) {
        free(blob);
        return;
    }
    scancache_policy_s *policy = scancache_policy_get(config->tenant_id, config->policy_id);
    if (policy == nullptr) {
        free(blob);
        scancache_vm_cfg_put(config);
        return;
    }

    if (!policy->match(file_name)) {
        SCANCACHE_LOG(KESP_LOG_INFO, "scancache policy match(%s) -> false not adding", file_name);
        free(blob);
    } else {
        cachenode *node = new (std::nothrow) cachenode();
        if (node == nullptr) {
            SCANCACHE_LOG(KESP_LOG_ERR, "alloc node failed");
            free(blob);
        } else {
            node->blob = blob;
            node->blob_size = blob_size;
            node->expire = scancache_now() + policy->expiry;
            if (!hashkey(node->key, file_name, config, policy, attr, extra, extra_len)) {
                SCANCACHE_LOG(KESP_LOG_ERR, "hash node failed");
                ScanCache::burn(node);
            } else {
                ScanCache *cache = scancache_slot(slot);
                {
                    SlotLock guard(cache);
                    cache->add_(node, cost); /* node may be gone once the lock is released */
                }
                SCANCACHE_LOG(KESP_LOG_INFO,
                              "added uuid=%s fn=%s to cache=%d policy=%d cost=%d file-size=%u "
                              "extra-sz=%d blob %p #%d",
                              uuid, file_name, slot, (int)config->policy_id, (int)cost,
                              (unsigned)attr->size, (int)extra_len, blob, (int)blob_size);
            }
        }
    }
    scancache_policy_put(policy);
    scancache_vm_cfg_put(config);
}

void scancache_cfg(scancache_config_s *config)
{
    if (config == nullptr)
        return;
    SCANCACHE_LOG(KESP_LOG_NOTICE, "resizing caches to im=%d am=%d am-rt=%d", (int)config->im,
                  (int)config->am, (int)config->am_rt);
    const struct {
        int slot;
        uint32_t size;
    } order[] = {{SCANCACHE_IM, config->im}, {SCANCACHE_AM, config->am}, {SCANCACHE_AM_RT, config->am_rt}};
    for (const auto &item : order) {
        ScanCache *cache = scancache_slot(item.slot);
        SlotLock guard(cache);
        cache->resize(item.size);
    }
}

void scancache_cfgstats(scancache_type_t type, scancache_stats *record)
{
    if ((int)type < 0 || (int)type >= SCANCACHE_TYPE_COUNT)
        return;
    ScanCache *cache = scancache_slot((int)type); /* the type's own slot, even for AM-S */
    SlotLock guard(cache);
    if (record != nullptr)
        record->max = cache->capacity;
    cache->stats = record;
}

void scancache_flush(scancache_type_t type)
{
    int slot = scancache_slot_of(type);
    if (slot < 0)
        return;
    ScanCache *cache = scancache_slot(slot);
    SlotLock guard(cache);
    cache->flush();
}

void scancache_flush_all()
{
    scancache_flush(SCANCACHE_AM);
    scancache_flush(SCANCACHE_AM_S);
    scancache_flush(SCANCACHE_AM_RT);
    scancache_flush(SCANCACHE_IM);
}

uint32_t scancache_cost(scancache_time_s *start, scancache_time_s *end)
{
    if (start == nullptr || end == nullptr)
        return 0;
    uint32_t ms = (end->sec - start->sec) * kMsPerSec;
    if (start->usec > end->usec) {
        ms -= kMsPerSec;
        end->usec += kUsPerSec;
    }
    ms += (end->usec - start->usec) / kUsPerMs;
    return ms;
}

scancache_time_s scancache_stamp()
{
    scancache_time_s stamp = {0, 0};
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        SCANCACHE_LOG(KESP_LOG_ERR, "gettimeofday failed");
        return stamp;
    }
    stamp.sec = (uint32_t)tv.tv_sec;
    stamp.usec = (uint32_t)tv.tv_usec;
    return stamp;
}
