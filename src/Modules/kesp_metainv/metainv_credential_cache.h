/* Credential cache: names of user and group IDs for KESP_EVENT_METAINV_QUERY_CREDENTIAL.
 *
 * A query answers at once from the cache (an empty name for an ID not yet known) and
 * queues IDs that are missing or stale; the cache's thread wakes on demand or every
 * second, looks each queued ID up once per pass with getpwuid_r / getgrgid_r and
 * stores the name for CacheExpireTimePeriodInSecond seconds. Three locks guard the
 * maps, the pending lists and the wait; no two are ever held together, and no lock
 * is held during a lookup.
 *
 * What the thread uses lives in a shared part behind a stop gate (kesp_stop_gate.h):
 * the stop waits for the thread a bounded time only, and a thread still in a lookup
 * then ends on its own when the lookup returns. The shared part stays the cache's for
 * its whole life (queries that the module's stop went on without still use it); the
 * cache's end leaves it to a thread still inside, the last one out frees it, and the
 * module's code stays loaded for that thread. */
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

struct CredentialShared;

class KESP_API CredentialCache {
public:
    /* Life of a looked-up name, in seconds. */
    static int64_t CacheExpireTimePeriodInSecond;
    /* The lookup of the name of a user (type METACRED_TYPE_USER) or group ID; false when
     * the database has none. getpwuid_r / getgrgid_r; tests replace it. */
    static bool (*LookupFunction)(int type, int32_t id, std::string &name);

    CredentialCache();
    virtual ~CredentialCache();

    /* Starts the query thread; false when it cannot be created. */
    bool Init();
    /* Stops the query thread, waiting for it at most the module's share of the stop
     * budget (or up to the deadline on the kesp monotonic clock), then empties the
     * maps. A thread still busy then ends when its lookup returns (a later Init starts
     * a new one; the old one does not run beside it). */
    void Deinit();
    void Deinit(uint64_t deadline_ns);
    void FlushCache();
    /* Writes the cached name of every key of the option's maps; false without option. */
    bool QueryCredential(MetaUtilQueryCredentialOption_t *option);
    /* The cached name of one ID (empty when not cached); queues it when missing or stale. */
    std::string QueryCredentialByType(int type, int32_t id);
    /* One pass of lookups over the IDs queued for the type. */
    void QueryPendingNamesByType(int type);
    /* The thread; start is what Init hands it. */
    static void *QueryThreadFunction(void *start);
    /* Waits until woken or METACRED_WAIT_US have passed. */
    void QueryThreadWaitSignal();
    void Dump();

    /* For inspection: whether the thread runs, and the IDs queued for a type. */
    bool IsStarted() const { return m_started; }
    size_t PendingCount(int type);

private:
    CredentialCache(const CredentialCache &) = delete;
    CredentialCache &operator=(const CredentialCache &) = delete;

    /* Lets go of the shared part: freed now, or by the late thread when it ends. */
    static void Release(CredentialShared *shared);

    bool m_started;
    pthread_t m_thread;
    CredentialShared *const m_shared; /* the same for the cache's whole life */
};

#endif
