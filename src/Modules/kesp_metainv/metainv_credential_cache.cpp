#define METAINV_LOG_SRC "metainv_credential_cache"

#include "metainv_credential_cache.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <vector>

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

CredentialCache::CredentialCache()
    : m_started(false), m_thread(), m_wakeRequested(false), m_running(false)
{
    /* The locks live as long as the object, so a query that races the stop never
     * meets a destroyed mutex. */
    pthread_mutex_init(&m_cacheMutex, nullptr);
    pthread_mutex_init(&m_waitMutex, nullptr);
    pthread_mutex_init(&m_pendingMutex, nullptr);
    pthread_cond_init(&m_wakeCond, nullptr);
}

CredentialCache::~CredentialCache()
{
    if (m_running.load())
        Deinit();
    pthread_cond_destroy(&m_wakeCond);
    pthread_mutex_destroy(&m_pendingMutex);
    pthread_mutex_destroy(&m_waitMutex);
    pthread_mutex_destroy(&m_cacheMutex);
}

bool CredentialCache::Init()
{
    if (m_started)
        return true;
    m_running.store(true);
    int rc = pthread_create(&m_thread, nullptr, &CredentialCache::QueryThreadFunction, this);
    if (rc != 0) {
        m_running.store(false);
        METAINV_LOG(KESP_LOG_ERR, "[METACRED] Create async query thread failed: rc=%d", rc);
        return false;
    }
    METAINV_LOG(KESP_LOG_DEBUG, "[METACRED] Async query credential thread init successfully");
    m_started = true;
    return true;
}

void CredentialCache::Deinit()
{
    if (m_running.load()) {
        m_running.store(false);
        Wake();
        METAINV_LOG(KESP_LOG_NOTICE, "[METACRED] Waiting for async query credential thread to stop ...");
        int rc = pthread_join(m_thread, nullptr);
        if (rc != 0)
            METAINV_LOG(KESP_LOG_ERR, "[METACRED] Join async query credential thread failed: rc=%d", rc);
        METAINV_LOG(KESP_LOG_NOTICE, "[METACRED] Async query credential thread stopped ...");
    }
    FlushCache();
    m_started = false;
}

void CredentialCache::FlushCache()
{
    pthread_mutex_lock(&m_cacheMutex);
    m_users.clear();
    m_groups.clear();
    pthread_mutex_unlock(&m_cacheMutex);
}

std::map<int32_t, credential_node_t> &CredentialCache::GetCredentailMapByType(int type)
{
    return type == METACRED_TYPE_USER ? m_users : m_groups;
}

std::deque<int32_t> &CredentialCache::GetPendingListByType(int type)
{
    return type == METACRED_TYPE_USER ? m_pendingUsers : m_pendingGroups;
}

void CredentialCache::Wake()
{
    pthread_mutex_lock(&m_waitMutex);
    m_wakeRequested = true;
    pthread_cond_signal(&m_wakeCond);
    pthread_mutex_unlock(&m_waitMutex);
}

std::string CredentialCache::QueryCredentialByType(int type, int32_t id)
{
    int64_t now = NowSeconds();
    std::string answer;
    bool queue = true;
    pthread_mutex_lock(&m_cacheMutex);
    auto &map = GetCredentailMapByType(type);
    auto it = map.find(id);
    if (it != map.end()) {
        answer = it->second.name;
        queue = it->second.expiry < now;
    }
    pthread_mutex_unlock(&m_cacheMutex);

    if (queue) {
        pthread_mutex_lock(&m_pendingMutex);
        GetPendingListByType(type).push_back(id);
        pthread_mutex_unlock(&m_pendingMutex);
        Wake();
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

void CredentialCache::QueryPendingNamesByType(int type)
{
    pthread_mutex_lock(&m_pendingMutex);
    size_t n = GetPendingListByType(type).size();
    pthread_mutex_unlock(&m_pendingMutex);

    std::set<int32_t> resolved;
    for (size_t i = 0; i < n; ++i) {
        pthread_mutex_lock(&m_pendingMutex);
        auto &pending = GetPendingListByType(type);
        if (pending.empty()) {
            pthread_mutex_unlock(&m_pendingMutex);
            break;
        }
        int32_t id = pending.front();
        pending.pop_front();
        pthread_mutex_unlock(&m_pendingMutex);

        if (resolved.count(id) != 0)
            continue;
        std::string name;
        if (!LookUpName(type, id, name))
            continue; /* not remembered: a later query queues it again */
        int64_t expiry = NowSeconds() + CacheExpireTimePeriodInSecond;
        pthread_mutex_lock(&m_cacheMutex);
        credential_node_t &node = GetCredentailMapByType(type)[id];
        node.name = name;
        node.expiry = expiry;
        pthread_mutex_unlock(&m_cacheMutex);
        resolved.insert(id);
    }
}

void CredentialCache::QueryThreadWaitSignal()
{
    struct timespec deadline;
    KESPTimeUpdateAddAbsTimeWithUs(&deadline, METACRED_WAIT_US);
    pthread_mutex_lock(&m_waitMutex);
    while (!m_wakeRequested) {
        int rc = pthread_cond_timedwait(&m_wakeCond, &m_waitMutex, &deadline);
        if (rc == ETIMEDOUT)
            break;
        if (rc != 0) {
            METAINV_LOG(KESP_LOG_ERR, "[METACRED] Wait for query signal failed: rc=%d", rc);
            break;
        }
    }
    m_wakeRequested = false;
    pthread_mutex_unlock(&m_waitMutex);
}

void *CredentialCache::QueryThreadFunction(void *cache)
{
    CredentialCache *self = static_cast<CredentialCache *>(cache);
    while (self->m_running.load()) {
        self->QueryThreadWaitSignal();
        if (!self->m_running.load())
            break;
        self->QueryPendingNamesByType(METACRED_TYPE_USER);
        if (!self->m_running.load())
            break;
        self->QueryPendingNamesByType(METACRED_TYPE_GROUP);
    }
    METAINV_LOG(KESP_LOG_NOTICE, "[METACRED] Exit async query credential thread");
    return nullptr;
}

void CredentialCache::Dump()
{
    METAINV_LOG(KESP_LOG_DEBUG, "[METACRED] Dump Credential start");
    pthread_mutex_lock(&m_cacheMutex);
    for (const auto &entry : m_users)
        METAINV_LOG(KESP_LOG_DEBUG, "[METACRED] UID=%d, Username=%s", entry.first,
                    entry.second.name.c_str());
    for (const auto &entry : m_groups)
        METAINV_LOG(KESP_LOG_DEBUG, "[METACRED] GID=%d, Groupname=%s", entry.first,
                    entry.second.name.c_str());
    pthread_mutex_unlock(&m_cacheMutex);
    METAINV_LOG(KESP_LOG_DEBUG, "[METACRED] Dump Credential end");
}

size_t CredentialCache::PendingCount(int type)
{
    pthread_mutex_lock(&m_pendingMutex);
    size_t n = GetPendingListByType(type).size();
    pthread_mutex_unlock(&m_pendingMutex);
    return n;
}
