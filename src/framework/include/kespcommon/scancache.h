/* Scan caches: four caches of scan verdicts, one per scancache_type_t, with per-VM
 * configurations and per-tenant policies that decide whether and for how long an
 * entry counts.
 *
 * An entry's key is the SHA-256 of the file name, the policy id, the file's ctime,
 * mtime and size, the caller's extra bytes, the VM configuration's identity digest and,
 * under a use-usn policy, the file's usn. A full cache evicts by the GreedyDual rule
 * (see scancache/cache.cpp). The statistics of each cache are written into a record
 * that the shared-memory states bind (kesp_states.h).
 *
 * Types 0 (AM) and 1 (AM-S) share cache slot 0; slot 1 exists but stays empty. */
#ifndef KESP_SCANCACHE_H
#define KESP_SCANCACHE_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include <glib.h>

#include "kespcommon/kesp_export.h"

/* Filled by an io-plugin's getattr_ex (kesp_ioplugin.h). */
struct _kesp_file_attr_basic;

/* Which cache; stored as int, any int value may be passed (out of range is ignored). */
enum scancache_type_t : int {
    SCANCACHE_AM = 0,
    SCANCACHE_AM_S = 1,
    SCANCACHE_AM_RT = 2,
    SCANCACHE_IM = 3,
};
#define SCANCACHE_TYPE_COUNT 4

/* Capacity of a cache slot until scancache_cfg says otherwise (a size of 0 means it). */
#define SCANCACHE_DEFAULT_CAPACITY 100000u
/* Bytes of an entry key and of a VM identity digest (SHA-256). */
#define SCANCACHE_DIGEST_SIZE 32

/* Counters of one cache, native byte order; four of them open the state file. */
struct scancache_stats {
    uint32_t max;       /* capacity in entries */
    uint32_t size;      /* entries now held */
    uint32_t add;       /* adds that reached the cache */
    uint32_t expire;    /* entries a lookup found expired and removed */
    uint32_t evict;     /* entries evicted by an add to make room */
    uint32_t collision; /* adds refused because an equal entry was present */
    uint32_t query;     /* lookups that reached the cache (hit + miss + expire) */
    uint32_t hit;       /* lookups that found a live entry */
    uint32_t miss;      /* lookups that found no entry */
};
static_assert(sizeof(scancache_stats) == 36, "statistics record is nine 32-bit counters");
static_assert(offsetof(scancache_stats, add) == 8 && offsetof(scancache_stats, query) == 24 &&
                  offsetof(scancache_stats, miss) == 32,
              "statistics record layout");

/* A time stamp: seconds (truncated to 32 bits) and microseconds. */
struct scancache_time_s {
    uint32_t sec;
    uint32_t usec;
};

/* Cache sizes in entries; 0 stands for SCANCACHE_DEFAULT_CAPACITY. */
struct scancache_config_s {
    uint32_t im;
    uint32_t am;
    uint32_t am_rt;
};

/* One VM's configuration for one cache type. The map holds one reference; a reader
 * holds another from scancache_vm_cfg_get to scancache_vm_cfg_put. */
struct scancache_vmconfig_s {
    int refcnt;
    char *key; /* uuid + "/%2d" of the type */
    uint32_t policy_id;
    unsigned char digest[SCANCACHE_DIGEST_SIZE]; /* SHA-256(policy id, tenant id, id text) */
    uint32_t tenant_id;
};

/* A scan-cache policy. Destruction is not virtual: the last reference destroys the
 * object as the PolicyWrapper it always is. */
struct KESP_API scancache_policy_s {
    virtual bool match(const char *file_name) = 0;

    int refcnt;
    uint32_t tenant_id;
    uint32_t policy_id;
    std::string includes; /* comma-separated patterns as given; empty for none */
    std::string excludes;
    uint32_t expiry;      /* seconds an entry lives */
    unsigned use_usn : 1; /* the file's usn is part of the key */

protected:
    scancache_policy_s();
    ~scancache_policy_s();
};

/* The policy with its include and exclude lists compiled, keyed by lower-cased text. */
class KESP_API PolicyWrapper final : public scancache_policy_s {
public:
    PolicyWrapper(uint32_t tenant_id, uint32_t policy_id, uint32_t expiry, int use_usn,
                  const char *includes, const char *excludes);
    ~PolicyWrapper();

    bool match(const char *file_name) override;

    /* Splits list at ',' and compiles each lower-cased item into specs. */
    static void BuildSpecMap(const char *list, std::map<std::string, GPatternSpec *> &specs);

    std::map<std::string, GPatternSpec *> include_specs;
    std::map<std::string, GPatternSpec *> exclude_specs;

private:
    PolicyWrapper(const PolicyWrapper &) = delete;
    PolicyWrapper &operator=(const PolicyWrapper &) = delete;
};

/* One cache slot; defined in the library. */
class ScanCache;

/* VM configurations. */
KESP_API void scancache_vm_cfg_set(const char *uuid, scancache_type_t type, uint32_t policy_id,
                                   uint32_t tenant_id, const char *id);
KESP_API scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type);
/* The same lookup without a reference, for a caller that holds the VM-configuration lock. */
KESP_API scancache_vmconfig_s *scancache_vm_cfg_get_(const char *uuid, scancache_type_t type);
KESP_API void scancache_vm_cfg_put(scancache_vmconfig_s *config);

/* Policies. use_usn: only the low bit is used; includes and excludes may be NULL. */
KESP_API void scancache_policy_set(uint32_t tenant_id, uint32_t policy_id, uint32_t expiry,
                                   int use_usn, const char *includes, const char *excludes);
KESP_API scancache_policy_s *scancache_policy_get(uint32_t tenant_id, uint32_t policy_id);
KESP_API void scancache_policy_put(scancache_policy_s *policy);
KESP_API bool scancache_policy_match(scancache_policy_s *policy, const char *file_name);
/* Destroys every policy whatever its references; takes no lock. Tests only. */
KESP_API void internal_scancache_policy_reset_for_test();

/* Caches. */
KESP_API void scancache_cfg(scancache_config_s *config);
/* Binds record as the statistics of the type's own slot (NULL unbinds). */
KESP_API void scancache_cfgstats(scancache_type_t type, scancache_stats *record);
KESP_API void scancache_flush(scancache_type_t type);
KESP_API void scancache_flush_all();

/* Lookup: 1 on a live entry that the VM's policy lets count, else 0. On a hit with
 * blob != NULL, *blob receives the caller's own copy of the stored blob (free it with
 * free()) and *blob_size its size. */
KESP_API int scancache_get(const char *uuid, scancache_type_t type, const char *file_name,
                           _kesp_file_attr_basic *attr, const void *extra, uint32_t extra_len,
                           void **blob, unsigned *blob_size);
/* The inner step of scancache_get; config and policy may be NULL. */
KESP_API int scancache_get_(scancache_vmconfig_s *config, scancache_policy_s *policy,
                            ScanCache *cache, const char *uuid, const char *file_name,
                            _kesp_file_attr_basic *attr, const void *extra, uint32_t extra_len,
                            void **blob, unsigned *blob_size);
/* Add: the cache takes over blob (a malloc'ed block, or NULL) in every outcome. */
KESP_API void scancache_add(const char *uuid, scancache_type_t type, const char *file_name,
                            uint32_t cost, _kesp_file_attr_basic *attr, const void *extra,
                            uint32_t extra_len, void *blob, uint32_t blob_size);

/* Milliseconds from start to end; may carry a second into end's microseconds. */
KESP_API uint32_t scancache_cost(scancache_time_s *start, scancache_time_s *end);
KESP_API scancache_time_s scancache_stamp();

/* Replaces the seconds clock of the caches (NULL restores time()). Tests only. */
KESP_API void internal_scancache_clock_for_test(uint32_t (*clock)());

#endif
