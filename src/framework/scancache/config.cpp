/* Per-VM scan-cache configurations: which policy (tenant id, policy id) a VM uses for
 * one cache type, and the identity digest that VMs with equal settings share (so they
 * share cache entries). Records are reference counted (atomically); the map holds one
 * reference and replacing a record drops it. The map is read-mostly: a reader holds
 * its thread's slot of the lock, a change holds all of it. */
#define SCANCACHE_SOURCE "scancache/config.cpp"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <new>
#include <string>

#include <openssl/evp.h>

#include "scancache/scancache_internal.h"

namespace {

/* Room for "/%2d" of any int and its NUL. */
const size_t kTypeSuffixSize = 16;

struct VmConfigMap {
    ReadMostlyLock lock;
    std::map<std::string, scancache_vmconfig_s *, std::less<>> map;
};

/* Builds uuid + the type suffix into a per-thread buffer: no allocation per lookup. */
const std::string &map_key(const char *uuid, scancache_type_t type)
{
    thread_local std::string key;
    char suffix[kTypeSuffixSize];
    snprintf(suffix, sizeof(suffix), "/%2d", (int)type);
    key.assign(uuid);
    key.append(suffix);
    return key;
}

/* Lives until the process ends (no destructor runs at exit). */
VmConfigMap &configs()
{
    static VmConfigMap *m = new VmConfigMap;
    return *m;
}

std::string type_suffix(scancache_type_t type)
{
    char text[kTypeSuffixSize];
    snprintf(text, sizeof(text), "/%2d", (int)type);
    return text;
}

bool identity_digest(unsigned char digest[SCANCACHE_DIGEST_SIZE], uint32_t policy_id,
                     uint32_t tenant_id, const char *id)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        return false;
    unsigned int len = 0;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, &policy_id, sizeof(policy_id)) == 1 &&
              EVP_DigestUpdate(ctx, &tenant_id, sizeof(tenant_id)) == 1 &&
              EVP_DigestUpdate(ctx, id, strlen(id)) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == SCANCACHE_DIGEST_SIZE;
    EVP_MD_CTX_free(ctx);
    return ok;
}

void free_config(scancache_vmconfig_s *config)
{
    free(config->key);
    free(config);
}

/* Takes and drops references; unref is true when it dropped the last. */
void ref(scancache_vmconfig_s *config) { __atomic_fetch_add(&config->refcnt, 1, __ATOMIC_RELAXED); }
bool unref(scancache_vmconfig_s *config)
{
    return __atomic_sub_fetch(&config->refcnt, 1, __ATOMIC_ACQ_REL) == 0;
}

} // namespace

void scancache_vm_cfg_set(const char *uuid, scancache_type_t type, uint32_t policy_id,
                          uint32_t tenant_id, const char *id)
{
    if (uuid == nullptr) {
        SCANCACHE_LOG(KESP_LOG_ERR, "set config without a VM uuid ignored");
        return;
    }
    if (id == nullptr)
        id = "";
    std::string suffix = type_suffix(type);
    std::string key = std::string(uuid) + suffix;

    unsigned char digest[SCANCACHE_DIGEST_SIZE];
    if (!identity_digest(digest, policy_id, tenant_id, id))
        return;

    scancache_vmconfig_s *config = (scancache_vmconfig_s *)calloc(1, sizeof(*config));
    char *key_copy = strdup(key.c_str());
    if (config == nullptr || key_copy == nullptr) {
        SCANCACHE_LOG(KESP_LOG_CRIT, "can't alloc vmconfig");
        free(config);
        free(key_copy);
        return;
    }
    config->refcnt = 1;
    config->key = key_copy;
    config->policy_id = policy_id;
    memcpy(config->digest, digest, sizeof(digest));
    config->tenant_id = tenant_id;

    SCANCACHE_LOG(KESP_LOG_NOTICE, "set config for <%s> type %d policy=%d tenant=%d id=%s->%s\n",
                  uuid, (int)type, (int)policy_id, (int)tenant_id, suffix.c_str(), id);

    scancache_vmconfig_s *old = nullptr;
    try {
        VmConfigMap &m = configs();
        ReadMostlyLock::WriteGuard guard(m.lock);
        scancache_vmconfig_s *&slot = m.map[key];
        if (slot != nullptr && unref(slot))
            old = slot;
        slot = config;
    } catch (const std::bad_alloc &) {
        SCANCACHE_LOG(KESP_LOG_CRIT, "can't alloc vmconfig");
        free_config(config);
        return;
    }
    if (old != nullptr)
        free_config(old);
}

namespace {

/* The record under key; the caller holds the VM-configuration lock (or a slot of it). */
scancache_vmconfig_s *find_locked(const std::string &key)
{
    VmConfigMap &m = configs();
    auto it = m.map.find(key);
    return it == m.map.end() ? nullptr : it->second;
}

} // namespace

scancache_vmconfig_s *scancache_vm_cfg_get_(const char *uuid, scancache_type_t type)
{
    if (uuid == nullptr)
        return nullptr;
    return find_locked(std::string(uuid) + type_suffix(type));
}

scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type)
{
    if (uuid == nullptr)
        return nullptr;
    const std::string &key = map_key(uuid, type); /* built before the lock */
    scancache_vmconfig_s *config;
    {
        ReadMostlyLock::ReadGuard guard(configs().lock);
        config = find_locked(key);
        if (config != nullptr)
            ref(config);
    }
    if (config != nullptr)
        SCANCACHE_LOG(KESP_LOG_INFO, "get config for <%s> type %d -> policy=%d", uuid, (int)type,
                      (int)config->policy_id);
    return config;
}

void scancache_vm_cfg_put(scancache_vmconfig_s *config)
{
    if (config == nullptr)
        return;
    if (unref(config))
        free_config(config);
}

unsigned scancache_vm_cfg_lock_shared() { return configs().lock.lock_shared(); }

void scancache_vm_cfg_unlock_shared(unsigned slot) { configs().lock.unlock_shared(slot); }

scancache_vmconfig_s *scancache_vm_cfg_find_shared(const char *uuid, scancache_type_t type)
{
    if (uuid == nullptr)
        return nullptr;
    scancache_vmconfig_s *config = find_locked(map_key(uuid, type));
    if (config != nullptr)
        SCANCACHE_LOG(KESP_LOG_INFO, "get config for <%s> type %d -> policy=%d", uuid, (int)type,
                      (int)config->policy_id);
    return config;
}
