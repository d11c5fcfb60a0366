/* A thread-safe, size-bounded cache with least-recently-used eviction, shared by the
 * daemon modules, and its top-N layer.
 *
 * KESPLruCache keeps its nodes in a circular doubly linked list with a sentinel (the
 * sentinel's next is the least recently used node, its prev the most recently used)
 * and an ordered map from key to node. Every public operation holds the cache's
 * LockMutex for its whole duration; callbacks run with the lock held and must not call
 * back into the same cache.
 *
 * Eviction looks at the two least recently used nodes: cache type 0 always evicts the
 * oldest, type 1 the one with the smaller use count, type 2 the one with the smaller
 * processed time; ties evict the oldest.
 *
 * KESPTopNCache lists the entries by use count (type 1) or processed time (type 2);
 * KESPTopNScannedFilesCache is scan control's cache of recently scanned files.
 * DumpTopNToFile writes the ten busiest entries of a top-N cache to a text file. */
#ifndef KESP_LRUCACHE_H
#define KESP_LRUCACHE_H

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>

#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/lock_mutex.h"

#ifndef KESP_LRUCACHE_LOG_SRC
#define KESP_LRUCACHE_LOG_SRC "kesp_lrucache"
#endif

#define KESP_LRUCACHE_LOG(sev, fmt, ...)                                                           \
    do {                                                                                           \
        if (KESP_LOG_ENABLED(sev))                                                                 \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zv_am/%d] | " fmt " | %s:%d:%s", (sev),             \
                  ##__VA_ARGS__, KESP_LRUCACHE_LOG_SRC, __LINE__, __func__);                       \
    } while (0)

/* Cache types. */
#define KESP_LRUCACHE_TYPE_LRU 0
#define KESP_LRUCACHE_TYPE_COUNT 1
#define KESP_LRUCACHE_TYPE_TIME 2
/* Capacity unless a derived class sets another. */
#define KESP_LRUCACHE_DEFAULT_CAPACITY 10000u
/* Entries shown by a top-N listing. */
#define KESP_TOPN_LISTED 10

struct KESPCacheLink {
    KESPCacheLink *next; /* toward newer */
    KESPCacheLink *prev; /* toward older */
};

template <typename K, typename V>
struct KESPCacheNode : KESPCacheLink {
    typedef void (*DumpFunc)(const K &key, const V &value, std::string &out);
    typedef void (*FreeFunc)(K &key, V &value);

    KESPCacheNode(const K &k, const V &v) : KESPCacheLink{nullptr, nullptr}, key(k), value(v) {}

    K key;
    V value;
    DumpFunc dump = nullptr;
    FreeFunc free_cb = nullptr;
    uint64_t use_count = 0;
    uint64_t processed_time = 0;
};

template <typename K, typename V, typename M = std::map<K, KESPCacheNode<K, V> *>>
class KESPLruCache {
public:
    typedef KESPCacheNode<K, V> Node;
    typedef K KeyType;
    typedef V ValueType;
    typedef typename Node::DumpFunc DumpFunc;
    typedef typename Node::FreeFunc FreeFunc;

    KESPLruCache() { m_head.next = m_head.prev = &m_head; }
    /* Entries still listed are not visited: an owner whose free callbacks matter
     * flushes first. */
    virtual ~KESPLruCache() { ReleaseNodes(); }

    virtual bool IsCacheExist(const K &key)
    {
        ScopeLock lock(&m_lock);
        typename M::iterator it = m_map.find(key);
        if (it == m_map.end())
            return false;
        MoveToNewest(it->second);
        return true;
    }

    /* 1 always. */
    virtual int AddCacheNode(const K &key, const V &value, DumpFunc dump, FreeFunc free_cb,
                             uint64_t processed_time)
    {
        ScopeLock lock(&m_lock);
        typename M::iterator it = m_map.find(key);
        if (it != m_map.end()) {
            Node *node = it->second;
            node->value = value;
            UpdateNode(node, dump, free_cb, processed_time);
            return 1;
        }
        InsertNode(key, value, dump, free_cb, processed_time);
        return 1;
    }

    virtual bool GetCacheValue(const K &key, V &value)
    {
        ScopeLock lock(&m_lock);
        typename M::iterator it = m_map.find(key);
        if (it == m_map.end())
            return false;
        value = it->second->value;
        MoveToNewest(it->second);
        return true;
    }

    virtual void FlushCache()
    {
        ScopeLock lock(&m_lock);
        M detached;
        detached.swap(m_map);
        while (m_count > 0)
            RemoveNode(ChooseVictim(), false);
    }

    virtual void DumpCache() const
    {
        ScopeLock lock(&m_lock);
        if (m_count == 0)
            return;
        KESP_LRUCACHE_LOG(KESP_LOG_DEBUG, "[LRUCache] Dump start, size=%d", (int)m_count);
        int index = 0;
        for (const KESPCacheLink *l = m_head.prev; l != &m_head; l = l->prev, index++) {
            const Node *node = static_cast<const Node *>(l);
            if (node->dump == nullptr)
                continue;
            std::string text;
            node->dump(node->key, node->value, text);
            KESP_LRUCACHE_LOG(KESP_LOG_DEBUG, "[NODE %d] %s", index, text.c_str());
        }
        KESP_LRUCACHE_LOG(KESP_LOG_DEBUG, "[LRUCache] Dump end");
    }

    virtual uint32_t Size() const
    {
        ScopeLock lock(&m_lock);
        return m_count;
    }

    virtual void Resize(uint32_t capacity)
    {
        ScopeLock lock(&m_lock);
        m_capacity = capacity;
        AdjustLRUCache();
    }

    virtual int GetCacheType() const { return m_type; }

    /* With the lock held: evicts while the count exceeds the capacity. */
    virtual void AdjustLRUCache()
    {
        while (m_count > m_capacity)
            RemoveNode(ChooseVictim(), true);
    }

protected:
    /* The use count grows by one; callbacks and time replaced; the node becomes newest. */
    void UpdateNode(Node *node, DumpFunc dump, FreeFunc free_cb, uint64_t processed_time)
    {
        node->use_count++;
        node->dump = dump;
        node->free_cb = free_cb;
        node->processed_time = processed_time;
        MoveToNewest(node);
    }

    /* A new node with use count 1 at the newest end, then eviction. Allocation failure
     * throws (the scope lock is released on the way out). */
    void InsertNode(const K &key, const V &value, DumpFunc dump, FreeFunc free_cb,
                    uint64_t processed_time)
    {
        Node *node = new Node(key, value);
        node->dump = dump;
        node->free_cb = free_cb;
        node->use_count = 1;
        node->processed_time = processed_time;
        try {
            m_map[key] = node;
        } catch (...) {
            delete node;
            throw;
        }
        LinkNewest(node);
        m_count++;
        AdjustLRUCache();
    }

    /* The oldest node, or the second oldest when the cache type prefers it. */
    Node *ChooseVictim() const
    {
        Node *victim = static_cast<Node *>(m_head.next);
        if (m_count >= 2) {
            Node *second = static_cast<Node *>(victim->next);
            if (m_type == KESP_LRUCACHE_TYPE_COUNT && second->use_count < victim->use_count)
                victim = second;
            else if (m_type == KESP_LRUCACHE_TYPE_TIME &&
                     second->processed_time < victim->processed_time)
                victim = second;
        }
        return victim;
    }

    void RemoveNode(Node *node, bool erase_key)
    {
        Unlink(node);
        m_count--;
        if (erase_key)
            m_map.erase(node->key);
        if (node->free_cb != nullptr)
            node->free_cb(node->key, node->value);
        delete node;
    }

    void Unlink(KESPCacheLink *l)
    {
        l->prev->next = l->next;
        l->next->prev = l->prev;
    }

    void LinkNewest(KESPCacheLink *l)
    {
        l->prev = m_head.prev;
        l->next = &m_head;
        m_head.prev->next = l;
        m_head.prev = l;
    }

    void MoveToNewest(KESPCacheLink *l)
    {
        Unlink(l);
        LinkNewest(l);
    }

    void ReleaseNodes()
    {
        KESPCacheLink *l = m_head.next;
        while (l != &m_head) {
            KESPCacheLink *next = l->next;
            delete static_cast<Node *>(l);
            l = next;
        }
        m_head.next = m_head.prev = &m_head;
        m_count = 0;
    }

    KESPCacheLink m_head;
    uint32_t m_count = 0;
    M m_map;
    uint32_t m_capacity = KESP_LRUCACHE_DEFAULT_CAPACITY;
    mutable LockMutex m_lock;
    int32_t m_type = KESP_LRUCACHE_TYPE_LRU;

private:
    KESPLruCache(const KESPLruCache &) = delete;
    KESPLruCache &operator=(const KESPLruCache &) = delete;
};

/* One entry of a top-N listing. */
template <typename V>
struct TopNResult {
    V value;
    uint64_t use_count;
    uint64_t processed_time;

    static bool CompFuncByCount(const TopNResult &a, const TopNResult &b)
    {
        return a.use_count > b.use_count;
    }
    static bool CompFuncByProcessedTime(const TopNResult &a, const TopNResult &b)
    {
        return a.processed_time > b.processed_time;
    }
};

template <typename K, typename V, typename M = std::map<K, KESPCacheNode<K, V> *>>
class KESPTopNCache : public KESPLruCache<K, V, M> {
public:
    typedef KESPLruCache<K, V, M> Base;

    virtual void DumpTopNMetadataToFile(FILE *, const V &) {}
    virtual void GetTopNMetadataMetrics(cJSON *, const V &) {}

    /* The entries sorted by the cache type, copied under the lock and sorted after.
     * False (count 0, no array) without an output, for a plain LRU cache, an empty
     * cache or when memory is short. The caller deletes the array with delete[]. */
    bool GetTopN(uint32_t *count, TopNResult<V> **array)
    {
        if (count == nullptr || array == nullptr || this->m_type == KESP_LRUCACHE_TYPE_LRU) {
            if (count != nullptr)
                *count = 0;
            if (array != nullptr)
                *array = nullptr;
            return false;
        }
        *count = 0;
        *array = nullptr;
        TopNResult<V> *out = nullptr;
        uint32_t n = 0;
        {
            ScopeLock lock(&this->m_lock);
            if (this->m_count == 0)
                return false;
            out = new (std::nothrow) TopNResult<V>[this->m_count];
            if (out == nullptr)
                return false;
            for (const KESPCacheLink *l = this->m_head.prev; l != &this->m_head; l = l->prev) {
                const typename Base::Node *node = static_cast<const typename Base::Node *>(l);
                out[n].value = node->value;
                out[n].use_count = node->use_count;
                out[n].processed_time = node->processed_time;
                n++;
            }
        }
        if (this->m_type == KESP_LRUCACHE_TYPE_COUNT)
            std::sort(out, out + n, TopNResult<V>::CompFuncByCount);
        else
            std::sort(out, out + n, TopNResult<V>::CompFuncByProcessedTime);
        *count = n;
        *array = out;
        return true;
    }
};

/* What the scanned-files cache keeps of a file. */
struct KESPTopNScannedFilesValue {
    std::string file_name;
    uint64_t size = 0;
    uint64_t open_count = 0;
    uint64_t close_count = 0;

    static void Dump(const std::string &, const KESPTopNScannedFilesValue &value, std::string &out)
    {
        char buffer[4096];
        snprintf(buffer, sizeof(buffer), "file[%s] size[%ju] openCount[%ju] closeCount[%ju]",
                 value.file_name.c_str(), (uintmax_t)value.size, (uintmax_t)value.open_count,
                 (uintmax_t)value.close_count);
        out = buffer;
    }
};

/* The scanned-files cache: capacity 1000, by use count; adding a cached file adds the
 * open and close counts to the stored ones. */
template <typename K, typename V, typename M = std::map<K, KESPCacheNode<K, V> *>>
class KESPTopNScannedFilesCache : public KESPTopNCache<K, V, M> {
public:
    typedef KESPLruCache<K, V, M> Base;

    KESPTopNScannedFilesCache()
    {
        this->m_capacity = 1000;
        this->m_type = KESP_LRUCACHE_TYPE_COUNT;
    }

    int AddCacheNode(const K &key, const V &value, typename Base::DumpFunc dump,
                     typename Base::FreeFunc free_cb, uint64_t processed_time) override
    {
        ScopeLock lock(&this->m_lock);
        typename M::iterator it = this->m_map.find(key);
        if (it != this->m_map.end()) {
            typename Base::Node *node = it->second;
            node->value.file_name = value.file_name;
            node->value.size = value.size;
            node->value.open_count += value.open_count;
            node->value.close_count += value.close_count;
            this->UpdateNode(node, dump, free_cb, processed_time);
            return 1;
        }
        this->InsertNode(key, value, dump, free_cb, processed_time);
        return 1;
    }

    void DumpTopNMetadataToFile(FILE *file, const V &value) override
    {
        fprintf(file, " Size                 = %ju\n", (uintmax_t)value.size);
        fprintf(file, " OpenCount            = %ju\n", (uintmax_t)value.open_count);
        fprintf(file, " CloseCount           = %ju\n", (uintmax_t)value.close_count);
    }

    void GetTopNMetadataMetrics(cJSON *object, const V &value) override
    {
        cJSON_AddNumberToObject(object, "size", (double)value.size);
        cJSON_AddNumberToObject(object, "openCount", (double)value.open_count);
        cJSON_AddNumberToObject(object, "closeCount", (double)value.close_count);
    }
};

/* Writes the ten busiest entries of cache to path, a file written for a caller: path
 * is a full path whose folders are reached from "/" without following a symbolic link
 * (kesp_file_open_way: a relative path, a link at any folder on the way or a name on
 * the way that is no folder is refused), and only a new file or the regular file of one
 * name at its end is written (truncated); a symbolic link, a FIFO, a device, a folder or
 * a file with a second name there is refused before anything is opened at it
 * (kesp_file.h gives the same checks again through the descriptor). Returns 0 once
 * written (an empty cache gives an empty file), else the errno or kesp_file code of why
 * not (kesp_file_strerror names it); *opened (when given) tells whether the file was
 * opened first, so that a failure may have left part of a listing there. */
template <typename C>
int DumpTopNToFile(C &cache, const char *label, const char *path, bool *opened = nullptr)
{
    KESP_LRUCACHE_LOG(KESP_LOG_DEBUG, "[TOPN %s Cache] type=%d, size=%u", label,
                      cache.GetCacheType(), cache.Size());
    if (opened != nullptr)
        *opened = false;
    if (path == nullptr)
        return EINVAL;
    int dir_fd = -1;
    std::string name;
    int err = kesp_file_open_way(path, &dir_fd, &name);
    if (err != 0)
        return err;
    struct stat seen;
    if (fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) {
        /* Not even opened: opening a device may act on it. */
        err = S_ISLNK(seen.st_mode) ? ELOOP
              : !S_ISREG(seen.st_mode) ? EINVAL
              : seen.st_nlink > 1 ? EMLINK
                                     : 0;
    }
    int fd = err != 0 ? -1 : kesp_file_openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 && err == 0)
        err = errno;
    close(dir_fd);
    if (fd < 0)
        return err;
    if (opened != nullptr)
        *opened = true;
    FILE *file = fdopen(fd, "w");
    if (file == nullptr) {
        err = errno;
        close(fd);
        return err;
    }
    uint32_t count = 0;
    TopNResult<typename C::ValueType> *array = nullptr;
    if (cache.GetTopN(&count, &array) && count > 0) {
        uint32_t shown = std::min<uint32_t>(count, KESP_TOPN_LISTED);
        for (uint32_t i = 0; i < shown; i++) {
            fprintf(file, "Top %d %s [%d]:\n", KESP_TOPN_LISTED, label, (int)i + 1);
            fprintf(file, " Name                 = %s\n", array[i].value.file_name.c_str());
            fprintf(file, " Count                = %ju\n", (uintmax_t)array[i].use_count);
            fprintf(file, " LastScanDuration(us) = %ju\n", (uintmax_t)array[i].processed_time);
            cache.DumpTopNMetadataToFile(file, array[i].value);
            KESP_LRUCACHE_LOG(KESP_LOG_DEBUG, "[TOP%d][%d] count=%ju, lastProcessedTimeInUs=%ju, %s",
                              KESP_TOPN_LISTED, (int)i, (uintmax_t)array[i].use_count,
                              (uintmax_t)array[i].processed_time,
                              array[i].value.file_name.c_str());
        }
    }
    delete[] array;
    err = ferror(file) != 0 ? EIO : 0;
    if (fclose(file) != 0)
        return errno;
    return err;
}

#endif
