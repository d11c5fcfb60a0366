/* Scan-cache policies, keyed by (tenant id, policy id): expiry, use-usn and the
 * include and exclude lists of file-name patterns. Each list is compiled once, when
 * the policy is set, into GLib pattern specs keyed by the lower-cased item; a name
 * matches when it is included (or there is no include list) and not excluded, both
 * tested on the lower-cased name. Policies are reference counted (atomically); the map
 * holds one reference and replacing a policy drops it. The map is read-mostly: a
 * reader holds its thread's slot of the lock, a change holds all of it. */
#define SCANCACHE_SOURCE "scancache/policy.cpp"

#include <string.h>

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "scancache/scancache_internal.h"

namespace {

/* Separator of the items of an include or exclude list. */
const char kListSeparator = ',';

struct PolicyKey {
    uint32_t tenant_id;
    uint32_t policy_id;
    bool operator<(const PolicyKey &o) const
    {
        return tenant_id != o.tenant_id ? tenant_id < o.tenant_id : policy_id < o.policy_id;
    }
};

struct PolicyMap {
    ReadMostlyLock lock;
    std::map<PolicyKey, PolicyWrapper *> map;
};

/* Lives until the process ends (no destructor runs at exit). */
PolicyMap &policies()
{
    static PolicyMap *m = new PolicyMap;
    return *m;
}

/* g_utf8_strdown on valid UTF-8 only: GLib reads past the end of broken sequences. */
gchar *lower_utf8(const char *text, size_t len)
{
    if (!g_utf8_validate(text, (gssize)len, nullptr))
        return nullptr;
    return g_utf8_strdown(text, (gssize)len);
}

bool spec_matches(GPatternSpec *spec, const gchar *name, size_t len)
{
#if GLIB_CHECK_VERSION(2, 70, 0)
    return g_pattern_spec_match(spec, len, name, nullptr);
#else
    return g_pattern_match(spec, (guint)len, name, nullptr);
#endif
}

/* The first spec of specs (in key order) that matches name, or none. */
const std::string *first_match(const std::map<std::string, GPatternSpec *> &specs,
                               const gchar *name, size_t len)
{
    for (const auto &item : specs)
        if (spec_matches(item.second, name, len))
            return &item.first;
    return nullptr;
}

void free_specs(std::map<std::string, GPatternSpec *> &specs)
{
    for (auto &item : specs)
        g_pattern_spec_free(item.second);
    specs.clear();
}

/* Takes and drops references; unref is true when it dropped the last. */
void ref(scancache_policy_s *policy) { __atomic_fetch_add(&policy->refcnt, 1, __ATOMIC_RELAXED); }
bool unref(scancache_policy_s *policy)
{
    return __atomic_sub_fetch(&policy->refcnt, 1, __ATOMIC_ACQ_REL) == 0;
}

/* The policy under the key, or none; the caller holds the lock or a slot of it. */
PolicyWrapper *find_locked(uint32_t tenant_id, uint32_t policy_id)
{
    PolicyMap &m = policies();
    auto it = m.map.find(PolicyKey{tenant_id, policy_id});
    return it != m.map.end() ? it->second : nullptr;
}

void destroy(scancache_policy_s *policy) { delete static_cast<PolicyWrapper *>(policy); }

} // namespace

scancache_policy_s::scancache_policy_s()
    : refcnt(0), tenant_id(0), policy_id(0), expiry(0), use_usn(0)
{
}

scancache_policy_s::~scancache_policy_s() {}

PolicyWrapper::PolicyWrapper(uint32_t tenant, uint32_t policy, uint32_t expiry_s, int usn,
                             const char *include_list, const char *exclude_list)
{
    refcnt = 1;
    tenant_id = tenant;
    policy_id = policy;
    includes = include_list != nullptr ? include_list : "";
    excludes = exclude_list != nullptr ? exclude_list : "";
    expiry = expiry_s;
    use_usn = (unsigned)usn & 1u;
    try {
        BuildSpecMap(include_list, include_specs);
        BuildSpecMap(exclude_list, exclude_specs);
    } catch (...) {
        free_specs(include_specs);
        free_specs(exclude_specs);
        throw;
    }
}

PolicyWrapper::~PolicyWrapper()
{
    free_specs(include_specs);
    free_specs(exclude_specs);
}

void PolicyWrapper::BuildSpecMap(const char *list, std::map<std::string, GPatternSpec *> &specs)
{
    if (list == nullptr)
        return;
    const char *p = list;
    while (*p != '\0') {
        const char *end = strchr(p, kListSeparator);
        size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
        std::string item(p, len);
        p += len;
        if (*p == kListSeparator)
            p++;
        if (item.empty() || specs.count(item) != 0)
            continue;
        gchar *lower = lower_utf8(item.data(), item.size());
        if (lower == nullptr) {
            SCANCACHE_LOG(KESP_LOG_CRIT, "Can't convert utf8 string to lower cases.");
            continue;
        }
        GPatternSpec *spec = g_pattern_spec_new(lower);
        if (spec == nullptr) {
            SCANCACHE_LOG(KESP_LOG_CRIT, "Can't allocate pattern spec.");
            g_free(lower);
            continue;
        }
        try {
            if (!specs.emplace(lower, spec).second)
                g_pattern_spec_free(spec); /* an earlier item lower-cases the same */
        } catch (...) {
            g_pattern_spec_free(spec);
            g_free(lower);
            throw;
        }
        g_free(lower);
    }
}

bool PolicyWrapper::match(const char *file_name)
{
    if (include_specs.empty() && exclude_specs.empty())
        return true;
    if (file_name == nullptr)
        file_name = "";
    gchar *lower = lower_utf8(file_name, strlen(file_name));
    if (lower == nullptr)
        return true;
    size_t len = strlen(lower);
    bool included = true;
    if (!include_specs.empty()) {
        const std::string *item = first_match(include_specs, lower, len);
        included = item != nullptr;
        if (included)
            SCANCACHE_LOG(KESP_LOG_DEBUG, "filename %s matches inclusion item %s", file_name,
                          item->c_str());
    }
    bool excluded = false;
    if (included) {
        const std::string *item = first_match(exclude_specs, lower, len);
        excluded = item != nullptr;
        if (excluded)
            SCANCACHE_LOG(KESP_LOG_DEBUG, "filename %s matches exclusion item %s", file_name,
                          item->c_str());
    }
    g_free(lower);
    return included && !excluded;
}

void scancache_policy_set(uint32_t tenant_id, uint32_t policy_id, uint32_t expiry, int use_usn,
                          const char *includes, const char *excludes)
{
    SCANCACHE_LOG(KESP_LOG_NOTICE,
                  "policy set tenant=%d policy=%d expiry=%d use_usn=%d includes=%s excludes=%s",
                  (int)tenant_id, (int)policy_id, (int)expiry, use_usn & 1,
                  includes != nullptr ? includes : "", excludes != nullptr ? excludes : "");
    PolicyMap &m = policies();
    PolicyWrapper *old = nullptr;
    bool created = false;
    {
        ReadMostlyLock::WriteGuard guard(m.lock);
        PolicyWrapper **slot;
        try {
            slot = &m.map[PolicyKey{tenant_id, policy_id}];
        } catch (const std::bad_alloc &) {
            slot = nullptr;
        }
        if (slot != nullptr) {
            if (*slot != nullptr && unref(*slot))
                old = *slot;
            try {
                *slot = new PolicyWrapper(tenant_id, policy_id, expiry, use_usn, includes,
                                          excludes);
                created = true;
            } catch (const std::bad_alloc &) {
                *slot = nullptr;
            }
        }
    }
    if (old != nullptr)
        destroy(old);
    if (!created)
        SCANCACHE_LOG(KESP_LOG_CRIT, "Can't create PolicyWrapper object");
}

scancache_policy_s *scancache_policy_get(uint32_t tenant_id, uint32_t policy_id)
{
    PolicyMap &m = policies();
    scancache_policy_s *policy;
    {
        ReadMostlyLock::ReadGuard guard(m.lock);
        policy = find_locked(tenant_id, policy_id);
        if (policy != nullptr)
            ref(policy);
    }
    SCANCACHE_LOG(KESP_LOG_DEBUG, "get policy tenant_id=%d policy_id=%d -> %s", (int)tenant_id,
                  (int)policy_id, policy != nullptr ? "ok" : "none");
    return policy;
}

void scancache_policy_put(scancache_policy_s *policy)
{
    if (policy == nullptr)
        return;
    if (unref(policy))
        destroy(policy);
}

unsigned scancache_policy_lock_shared() { return policies().lock.lock_shared(); }

void scancache_policy_unlock_shared(unsigned slot) { policies().lock.unlock_shared(slot); }

scancache_policy_s *scancache_policy_find_shared(uint32_t tenant_id, uint32_t policy_id)
{
    scancache_policy_s *policy = find_locked(tenant_id, policy_id);
    SCANCACHE_LOG(KESP_LOG_DEBUG, "get policy tenant_id=%d policy_id=%d -> %s", (int)tenant_id,
                  (int)policy_id, policy != nullptr ? "ok" : "none");
    return policy;
}

bool scancache_policy_match(scancache_policy_s *policy, const char *file_name)
{
    if (policy == nullptr)
        return false;
    SCANCACHE_LOG(KESP_LOG_DEBUG, "check %s against policy includes %s excludes %s",
                  file_name != nullptr ? file_name : "", policy->includes.c_str(),
                  policy->excludes.c_str());
    return policy->match(file_name);
}

void internal_scancache_policy_reset_for_test()
{
    PolicyMap &m = policies();
    for (auto &item : m.map)
        destroy(item.second);
    m.map.clear();
}
