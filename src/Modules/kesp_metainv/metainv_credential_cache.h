/* Credential cache: names of user and group IDs for KESP_EVENT_METAINV_QUERY_CREDENTIAL.
 *
 * A query answers at once from the cache (an empty name for an ID not yet known) and
 * queues IDs that are missing or stale; the cache's thread wakes on demand or every
 * second, looks each queued ID up once per pass with getpwuid_r / getgrgid_r and
 * stores the name for CacheExpireTimePeriodInSecond seconds. Three locks guard the
 * maps, the pending lists and the wait; no two are ever held together, and no lock
 * is held during a lookup. */
#ifndef METAINV_CREDENTIAL_CACHE_H
#define METAINV_CREDENTIAL_CACHE_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>

#include "kespcommon/kesp_export.h"
#include "kesp_utilMetaInv/metainv_util.h"

/* Credential types: 0 user IDs, any other value group IDs. */
#define METACRED_TYPE_USER 0
#define METACRED_TYPE_GROUP 1

/* Longest wait of the query thread between passes, in microseconds. */
#define METACRED_WAIT_US 1000000u

typedef struct credential_node_t {
    std::string name;
    int64_t expiry; /* seconds since the epoch; stale once the clock has passed it */
} credential_node_t;

class KESP_API CredentialCache {
public:
    /* Life of a looked-up name, in seconds. */
    static int64_t CacheExpireTimePeriodInSecond;

    CredentialCache();
    virtual ~CredentialCache();

    /* Starts the query thread; false when it cannot be created. */
    bool Init();
    /* Stops and joins the query thread, then empties the maps. */
    void Deinit();
    void FlushCache();
    /* Writes the cached name of every key of the option's maps; false without option. */
    bool QueryCredential(MetaUtilQueryCredentialOption_t *option);
    /* The cached name of one ID (empty when not cached); queues it when missing or stale. */
    std::string QueryCredentialByType(int type, int32_t id);
    /* One pass of lookups over the IDs queued for the type. */
    void QueryPendingNamesByType(int type);
    static void *QueryThreadFunction(void *cache);
    /* Waits until woken or METACRED_WAIT_US have passed. */
    void QueryThreadWaitSignal();
    void Dump();

    /* For inspection: whether the thread runs, and the IDs queued for a type. */
    bool IsStarted() const { return m_started; }
    size_t PendingCount(int type);

private:
    CredentialCache(const CredentialCache &) = delete;
    CredentialCache &operator=(const CredentialCache &) = delete;

    std::map<int32_t, credential_node_t> &GetCredentailMapByType(int type);
    std::deque<int32_t> &GetPendingListByType(int type);
    void Wake();

    bool m_started;
    std::map<int32_t, credential_node_t> m_users;
    std::map<int32_t, credential_node_t> m_groups;
    pthread_mutex_t m_cacheMutex;
    pthread_t m_thread;
    pthread_mutex_t m_waitMutex;
    pthread_cond_t m_wakeCond;
    bool m_wakeRequested; /* guarded by m_waitMutex: a wake that no wait has seen yet */
    std::atomic<bool> m_running;
    pthread_mutex_t m_pendingMutex;
    std::deque<int32_t> m_pendingUsers;
    std::deque<int32_t> m_pendingGroups;
};

#endif
