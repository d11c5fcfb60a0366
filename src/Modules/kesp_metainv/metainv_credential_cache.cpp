#define METAINV_LOG_SRC "metainv_credential_cache"

#include "metainv_credential_cache.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <set>
#include <vector>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_stop_budget.h"
#include "kespcommon/kesp_stop_gate.h"
#include "kespcommon/kesp_time.h"
#include "metainv_log.h"

int64_t CredentialCache::CacheExpireTimePeriodInSecond = 600;

namespace {

/* Buffer of one getpwuid_r / getgrgid_r call: starts at the system's hint, doubles on
 * ERANGE up to the cap. */
const size_t kLookupBufferDefault = 16384;
const size_t kLookupBufferMax = 1u << 20;

int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

size_t InitialBufferSize(int which)
{
    long hint = sysconf(which);
    return hint > 0 ? static_cast<size_t>(hint) : kLookupBufferDefault;
}

/* The name of a user (type 0) or group ID; false when the database has none. */
bool LookUpName(int type, int32_t id, std::string &name)
{
    bool user = type == METACRED_TYPE_USER;
    std::vector<char> buffer(InitialBufferSize(user ? _SC_GETPW_R_SIZE_MAX : _SC_GETGR_R_SIZE_MAX));
    for (;;) {
        int rc;
        const char *found = nullptr;
        if (user) {
            struct passwd pw;
            struct passwd *result = nullptr;
            rc = getpwuid_r(static_cast<uid_t>(id), &pw, buffer.data(), buffer.size(), &result);
            if (rc == 0 && result != nullptr)
                found = result->pw_name;
        } else {
            struct group gr;
            struct group *result = nullptr;
            rc = getgrgid_r(static_cast<gid_t>(id), &gr, buffer.data(), buffer.size(), &result);
            if (rc == 0 && result != nullptr)
                found = result->gr_name;
        }
        if (rc == ERANGE && buffer.size() < kLookupBufferMax) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (found == nullptr)
            return false;
        name = found;
        return true;
    }
}

}  // namespace

bool (*CredentialCache::LookupFunction)(int type, int32_t id, std::string &name) = &LookUpName;

/* What the query thread uses, and the cache's queries with it. The thread is inside the
 * gate from before its start to its very end. The part lives as long as the cache: a
 * stop that gives up on the thread (its lookup does not return) leaves it in place, for
 * the thread and for the queries still running (an event the module's stop went on
 * without), and the cache's end releases it to a thread still inside. Each start of
 * the thread is numbered: a thread from an earlier start that comes back after a
 * restart ends instead of running beside the new one. */
struct CredentialShared {
    CredentialShared() : gateRc(kesp_stop_gate_init(&gate))
    {
        pthread_mutex_init(&cacheMutex, nullptr);
        pthread_mutex_init(&waitMutex, nullptr);
        pthread_mutex_init(&pendingMutex, nullptr);
        pthread_cond_init(&wakeCond, nullptr);
    }
    ~CredentialShared()
    {
        if (gateRc == 0)
            kesp_stop_gate_destroy(&gate);
        pthread_cond_destroy(&wakeCond);
        pthread_mutex_destroy(&pendingMutex);
        pthread_mutex_destroy(&waitMutex);
        pthread_mutex_destroy(&cacheMutex);
    }
    CredentialShared(const CredentialShared &) = delete;
    CredentialShared &operator=(const CredentialShared &) = delete;

    std::map<int32_t, credential_node_t> &MapOf(int type)
    {
        return type == METACRED_TYPE_USER ? users : groups;
    }
    std::deque<int32_t> &PendingOf(int type)
    {
        return type == METACRED_TYPE_USER ? pendingUsers : pendingGroups;
    }
    void Wake();
    /* Waits until woken or METACRED_WAIT_US have passed; with while_running, also
     * until the thread is told to stop. */
    void WaitSignal(bool while_running = false);
    /* Whether the thread of start number epoch goes on. */
    bool Runs(uint64_t epoch) const { return running.load() && started.load() == epoch; }
    void QueryPendingNames(int type);
    void Flush();

    std::map<int32_t, credential_node_t> users;
    std::map<int32_t, credential_node_t> groups;
    pthread_mutex_t cacheMutex;
    pthread_mutex_t waitMutex;
    pthread_cond_t wakeCond;
    bool wakeRequested = false; /* guarded by waitMutex: a wake that no wait has seen yet */
    std::atomic<bool> running{false};
    std::atomic<uint64_t> started{0}; /* number of the latest start of the thread */
    pthread_mutex_t pendingMutex;
    std::deque<int32_t> pendingUsers;
    std::deque<int32_t> pendingGroups;
    const int gateRc; /* 0 when the gate works */
    kesp_stop_gate gate;
};

namespace {

void FreeShared(void *shared) { delete static_cast<CredentialShared *>(shared); }

/* What a start of the query thread hands it. */
struct QueryThreadStart {
    CredentialShared *shared;
    uint64_t epoch;
};

}  // namespace

void CredentialShared::Wake()
{
    pthread_mutex_lock(&waitMutex);
    wakeRequested = true;
    pthread_cond_broadcast(&wakeCond); /* a thread from an earlier start may wait too */
    pthread_mutex_unlock(&waitMutex);
}

void CredentialShared::Flush()
{
    pthread_mutex_lock(&cacheMutex);
    users.clear();
    groups.clear();
    pthread_mutex_unlock(&cacheMutex);
}

void CredentialShared::QueryPendingNames(int type)
{
    pthread_mutex_lock(&pendingMutex);
    size_t n = PendingOf(type).size();
    pthread_mutex_unlock(&pendingMutex);

    std::set<int32_t> resolved;
    for (size_t i = 0; i < n; ++i) {
        pthread_mutex_lock(&pendingMutex);
        auto &pending = PendingOf(type);
        if (pending.empty()) {
            pthread_mutex_unlock(&pendingMutex);
            break;
        }
        int32_t id = pending.front();
        pending.pop_front();
        pthread_mutex_unlock(&pendingMutex);

        if (resolved.count(id) != 0)
            continue;
        std::string name;
        if (!CredentialCache::LookupFunction(type, id, name))
            continue; /* not remembered: a later query queues it again */
        int64_t expiry = NowSeconds() + CredentialCache::CacheExpireTimePeriodInSecond;
        pthread_mutex_lock(&cacheMutex);
        credential_node_t &node = MapOf(type)[id];
        node.name = name;
        node.expiry = expiry;
        pthread_mutex_unlock(&cacheMutex);
        resolved.insert(id);
    }
}

void CredentialShared::WaitSignal(bool while_running)
{
    struct timespec deadline;
    KESPTimeUpdateAddAbsTimeWithUs(&deadline, METACRED_WAIT_US);
    pthread_mutex_lock(&waitMutex);
    while (!wakeRequested && (!while_running || running.load())) {
        int rc = pthread_cond_timedwait(&wakeCond, &waitMutex, &deadline);
        if (rc == ETIMEDOUT)
            break;
        if (rc != 0) {
            METAINV_LOG(KESP_LOG_ERR, "[METACRED] Wait for query signal failed: rc=%d", rc);
            break;
        }
    }
    wakeRequested = false;
    pthread_mutex_unlock(&waitMutex);
}

CredentialCache::CredentialCache() : m_started(false), m_thread(), m_shared(new CredentialShared()) {}

CredentialCache::~CredentialCache()
{
    if (m_shared->running.load())
        Deinit();
    Release(m_shared);
}

void CredentialCache::Release(CredentialShared *shared)
{
    if (shared->gateRc != 0 ||
        kesp_stop_gate_release(&shared->gate, FreeShared, shared,
                               reinterpret_cast<const void *>(&FreeShared)) == 0)
        delete shared;
}

bool CredentialCache::Init()
{
    if (m_started)
        return true;
    CredentialShared *s = m_shared;
    if (s->gateRc != 0) {
        METAINV_LOG(KESP_LOG_ERR, "[METACRED] Create async query thread failed: rc=%d", s->gateRc);
        return false;
    }
    QueryThreadStart *start = new (std::nothrow) QueryThreadStart{s, s->started.load() + 1};
    if (start == nullptr) {
        METAINV_LOG(KESP_LOG_ERR, "[METACRED] Create async query thread failed: rc=%d", ENOMEM);
        return false;
    }
    s->started.store(start->epoch); /* a thread of an earlier start still inside ends */
    s->running.store(true);
    kesp_stop_gate_enter(&s->gate); /* before it runs: the stop waits for it */
    int rc = pthread_create(&m_thread, nullptr, &CredentialCache::QueryThreadFunction, start);
    if (rc != 0) {
        s->running.store(false);
        kesp_stop_gate_leave(&s->gate);
        delete start;
        METAINV_LOG(KESP_LOG_ERR, "[METACRED] Create async query thread failed: rc=%d", rc);
        return false;
    }
    METAINV_LOG(KESP_LOG_DEBUG, "[METACRED] Async query credential thread init successfully");
    m_started = true;
    return true;
}

void CredentialCache::Deinit() { Deinit(kesp_stop_budget_deadline_ns(KESP_STOP_SHARE_METAINV_MS)); }

void CredentialCache::Deinit(uint64_t deadline_ns)
{
    CredentialShared *s = m_shared;
    if (s->running.load()) {
        s->running.store(false);
        s->Wake();
        METAINV_LOG(KESP_LOG_NOTICE, "[METACRED] Waiting for async query credential thread to stop ...");
        const uint64_t now = kesp_clock_mono_ns();
        const uint64_t wait_ms = deadline_ns > now ? (deadline_ns - now) / KESP_CLOCK_NS_PER_MS : 0;
        if (kesp_stop_gate_wait_until(&s->gate, deadline_ns) == 0) {
            int rc = pthread_join(m_thread, nullptr);
            if (rc != 0)
                METAINV_LOG(KESP_LOG_ERR, "[METACRED] Join async query credential thread failed: rc=%d", rc);
            METAINV_LOG(KESP_LOG_NOTICE, "[METACRED] Async query credential thread stopped ...");
        } else {
            /* Its lookup does not return: it ends on its own when the lookup does, and
             * the cache's end leaves it the shared part (which the queries still
             * running use too: it stays where it is). The gate remembers the give-up,
             * so that its release keeps the module's code loaded for the thread. */
            METAINV_LOG(KESP_LOG_NOTICE,
                        "[METACRED] Async query credential thread still busy %llu ms after the stop: "
                        "the cache is released without it",
                        static_cast<unsigned long long>(wait_ms));
            pthread_detach(m_thread);
        }
    }
    FlushCache();
    m_started = false;
}

void CredentialCache::FlushCache() { m_shared->Flush(); }

std::string CredentialCache::QueryCredentialByType(int type, int32_t id)
{
    CredentialShared *s = m_shared;
    int64_t now = NowSeconds();
    std::string answer;
    bool queue = true;
    pthread_mutex_lock(&s->cacheMutex);
    auto &map = s->MapOf(type);
    auto it = map.find(id);
    if (it != map.end()) {
        answer = it->second.name;
        queue = it->second.expiry < now;
    }
    pthread_mutex_unlock(&s->cacheMutex);

    if (queue) {
        pthread_mutex_lock(&s->pendingMutex);
        s->PendingOf(type).push_back(id);
        pthread_mutex_unlock(&s->pendingMutex);
        s->Wake();
    }
    return answer;
}

bool CredentialCache::QueryCredential(MetaUtilQueryCredentialOption_t *option)
{
    if (option == nullptr) {
        METAINV_LOG(KESP_LOG_ERR, "[METACRED] Invalid parameter");
        return false;
    }
    if (option->uidMap != nullptr)
        for (auto &entry : *option->uidMap)
            entry.second = QueryCredentialByType(METACRED_TYPE_USER, entry.first);
    if (option->gidMap != nullptr)
        for (auto &entry : *option->gidMap)
            entry.second = QueryCredentialByType(METACRED_TYPE_GROUP, entry.first);
    METAINV_LOG(KESP_LOG_DEBUG, "[METACRED] QueryCredential done");
    return true;
}

void CredentialCache::QueryPendingNamesByType(int type) { m_shared->QueryPendingNames(type); }

void CredentialCache::QueryThreadWaitSignal() { m_shared->WaitSignal(); }

void *CredentialCache::QueryThreadFunction(void *start)
{
    QueryThreadStart *begun = static_cast<QueryThreadStart *>(start);
    CredentialShared *s = begun->shared;
    const uint64_t epoch = begun->epoch;
    delete begun;
    while (s->Runs(epoch)) {
        s->WaitSignal(true);
        if (!s->Runs(epoch))
            break;
        s->QueryPendingNames(METACRED_TYPE_USER);
        if (!s->Runs(epoch))
            break;
        s->QueryPendingNames(METACRED_TYPE_GROUP);
    }
    METAINV_LOG(KESP_LOG_NOTICE, "[METACRED] Exit async query credential thread");
    /* The last access to the shared part and to the module's data (the last one out of a
     * released cache frees it). */
    kesp_stop_gate_leave(&s->gate);
    return nullptr;
}

void CredentialCache::Dump()
{
    METAINV_LOG(KESP_LOG_DEBUG, "[METACRED] Dump Credential start");
    CredentialShared *s = m_shared;
    pthread_mutex_lock(&s->cacheMutex);
    for (const auto &entry : s->users)
        METAINV_LOG(KESP_LOG_DEBUG, "[METACRED] UID=%d, Username=%s", entry.first,
                    entry.second.name.c_str());
    for (const auto &entry : s->groups)
        METAINV_LOG(KESP_LOG_DEBUG, "[METACRED] GID=%d, Groupname=%s", entry.first,
                    entry.second.name.c_str());
    pthread_mutex_unlock(&s->cacheMutex);
    METAINV_LOG(KESP_LOG_DEBUG, "[METACRED] Dump Credential end");
}

size_t CredentialCache::PendingCount(int type)
{
    pthread_mutex_lock(&m_shared->pendingMutex);
    size_t n = m_shared->PendingOf(type).size();
    pthread_mutex_unlock(&m_shared->pendingMutex);
    return n;
}
