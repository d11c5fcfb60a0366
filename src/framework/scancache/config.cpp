/* Per-VM scan-cache configurations: which policy (tenant id, policy id) a VM uses for
 * one cache type, and the identity digest that VMs with equal settings share (so they
 * share cache entries). Records are reference counted under the VM-configuration lock;
 * the map holds one reference and replacing a record drops it. */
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
    std::mutex lock;
    std::map<std::string, scancache_vmconfig_s *> map;
};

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

/* Drops one reference under the lock; true when it was the last. */
bool unref_locked(scancache_vmconfig_s *config) { return --config->refcnt == 0; }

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
        std::lock_guard<std::mutex> guard(m.lock);
        scancache_vmconfig_s *&slot = m.map[key];
        if (slot != nullptr && unref_locked(slot))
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

/* The record under key; the caller holds the VM-configuration lock. */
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
    std::string key = std::string(uuid) + type_suffix(type); /* built before the lock */
    scancache_vmconfig_s *config;
    {
        std::lock_guard<std::mutex> guard(configs().lock);
        config = find_locked(key);
        if (config != nullptr)
            config->refcnt++;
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
    bool last;
    {
        std::lock_guard<std::mutex> guard(configs().lock);
        last = unref_locked(config);
    }
    if (last)
        free_config(config);
}
