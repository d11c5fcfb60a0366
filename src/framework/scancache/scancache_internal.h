/* Inside the scan caches: entries, cache slots, the key builder, the caches' clock and
 * their logging. Private to the library. */
#ifndef KESP_SCANCACHE_INTERNAL_H
#define KESP_SCANCACHE_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kespcommon/kesp_log.h"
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
 * fields are grouped by the tree that reads them, one cache line each: a walk down a
 * tree of 100 000 entries is bound by the lines it touches. */
struct alignas(64) cachenode {
    unsigned char key[SCANCACHE_DIGEST_SIZE];
    RbLinks<cachenode> key_links;
    uint32_t h; /* GreedyDual priority */
    uint32_t seq;
    RbLinks<cachenode> prio_links;
    uint32_t expire; /* seconds since the epoch, truncated to 32 bits */
    uint32_t cost;   /* milliseconds, the adder's value */
    uint32_t blob_size;
    void *blob;
};
static_assert(offsetof(cachenode, key_links) + sizeof(RbLinks<cachenode>) <= 64,
              "the key tree reads one line");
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

/* Key order is memcmp's; the first eight bytes, read big-endian, settle it at once but
 * for equal prefixes. */
struct CacheKeyCmp {
    static int compare(const cachenode *a, const cachenode *b)
    {
        uint64_t x, y;
        memcpy(&x, a->key, sizeof(x));
        memcpy(&y, b->key, sizeof(y));
        if (x != y) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            x = __builtin_bswap64(x);
            y = __builtin_bswap64(y);
#endif
            return x < y ? -1 : 1;
        }
        return memcmp(a->key + sizeof(x), b->key + sizeof(x), SCANCACHE_DIGEST_SIZE - sizeof(x));
    }
};

typedef RbTree<cachenode, &cachenode::prio_links, CachePrioCmp> cache_s;
typedef RbTree<cachenode, &cachenode::key_links, CacheKeyCmp> cache_hash;

/* One cache slot. Everything in it is guarded by mutex. */
class ScanCache {
public:
    ScanCache();

    /* Enters node with cost; takes over the node in every outcome. */
    void add_(cachenode *node, uint32_t cost);
    /* Finds key; a live entry is refreshed and returned, an expired one freed. */
    cachenode *get_(const unsigned char *key);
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
    pthread_mutex_t mutex;
    scancache_stats *stats;

private:
    /* Takes node out of both trees and frees it. */
    void drop(cachenode *node);
    void write_size();
};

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
