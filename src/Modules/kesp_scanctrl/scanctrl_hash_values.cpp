/* File hashes of a scan result: MD5, SHA-1 (of the content and of the path, as text
 * and raw) and SHA-256, asked from the metadata inventory through one MetaInvUtil query
 * per calculation. The requester's io-plugin travels with the query, so the inventory
 * reads the file the way the engine does. The query's key holds, besides the path, size
 * and modification time (which the file's owner sets), the device, inode and change time
 * (to the nanosecond) of the file the io-plugin has open: a hash cached for another file
 * or an earlier content is never reported.
 *
 * caled_hash_types says which types a result already holds; a calculation asks only for
 * the others (and still sends its one query when none is left). The buffers belong to
 * the result and are freed with it. When a calculation that included SHA-256 fails, all
 * hash buffers and bits of the result are dropped, values of earlier calls included;
 * other failures leave what was there. A type whose values were not all read is never
 * marked calculated. An invalid size limit in a configuration is warned about once per
 * configuration, not once per file. */
#define SCANCTRL_LOG_SRC "scanctrl_hash_values"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kesp_utilMetaInv/metainv_util.h"
#include "kespcommon/kesp_ctx.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* The configuration and value of the last invalid size warned about. Every scan sets up
 * its result from its configuration, so the warning would otherwise come once per file;
 * it comes once per configuration (and again when another one was warned about since).
 * A race of two scans can only repeat the warning: a pair is stored after it was warned. */
std::atomic<const kesp_am_config *> g_warned_config{nullptr};
std::atomic<uint32_t> g_warned_mb{0};

bool FirstWarningFor(const kesp_am_config *config, uint32_t mb)
{
    if (g_warned_config.load(std::memory_order_acquire) == config &&
        g_warned_mb.load(std::memory_order_acquire) == mb)
        return false;
    g_warned_mb.store(mb, std::memory_order_release);
    g_warned_config.store(config, std::memory_order_release);
    return true;
}

constexpr uint32_t kBytesPerMiB = 1048576u;
/* maxHashFileSizeMB values taken as they are. */
constexpr uint32_t kHashFileMinMB = 64;
constexpr uint32_t kHashFileMaxMB = 512;
/* Bytes of the hash buffers. */
constexpr int32_t kMd5TextSize = 33;
constexpr int32_t kSha1TextSize = 41;
constexpr int32_t kSha256TextSize = 65;
constexpr int32_t kSha1RawSize = 20;
/* Operation of the query: compute what is missing and keep it in the inventory's cache. */
constexpr uint32_t kHashQueryOperation = 3;
constexpr uint32_t kAllHashTypes = SCTRL_HASH_MD5 | SCTRL_HASH_SHA1 | SCTRL_HASH_SHA256;

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

/* Allocates a zero-filled buffer into *slot unless one is there: false when that fails. */
template <typename T> bool ensure_buffer(T **slot, int32_t size)
{
    if (*slot != nullptr)
        return true;
    *slot = static_cast<T *>(calloc(1, static_cast<size_t>(size)));
    return *slot != nullptr;
}

/* Drops every hash value of the result. */
void drop_hashes(kesp_scan_result *result)
{
    free(result->file_md5_str);
    free(result->file_sha1_str);
    free(result->path_sha1_str);
    free(result->file_sha1);
    free(result->path_sha1);
    free(result->file_sha256_str);
    result->file_md5_str = nullptr;
    result->file_sha1_str = nullptr;
    result->path_sha1_str = nullptr;
    result->file_sha1 = nullptr;
    result->path_sha1 = nullptr;
    result->file_sha256_str = nullptr;
    result->caled_hash_types &= ~kAllHashTypes;
}

/* The buffers of the types to calculate, in their order: SCTRL_HASH_OK or
 * SCTRL_HASH_NO_MEMORY after the line of the first that failed. */
int allocate_buffers(kesp_scan_result *result, uint32_t types)
{
    const uint32_t id = result->scan_id;
    const char *target = text_or_empty(result->target);
    if ((types & SCTRL_HASH_MD5) != 0 && !ensure_buffer(&result->file_md5_str, kMd5TextSize)) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] Allocate MD5 hash string failed: file=%s", id, target);
        return SCTRL_HASH_NO_MEMORY;
    }
    if ((types & SCTRL_HASH_SHA1) != 0) {
        if (!ensure_buffer(&result->file_sha1_str, kSha1TextSize)) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] Allocate file SHA1 hash string failed: file=%s",
                         id, target);
            return SCTRL_HASH_NO_MEMORY;
        }
        if (!ensure_buffer(&result->path_sha1_str, kSha1TextSize)) {
            SCANCTRL_LOG(KESP_LOG_ERR,
                         "[SCAN/%X] Allocate file path SHA1 hash string failed: file=%s", id,
                         target);
            return SCTRL_HASH_NO_MEMORY;
        }
        if (!ensure_buffer(&result->file_sha1, kSha1RawSize)) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] Allocate file SHA1 hash binary failed: file=%s",
                         id, target);
            return SCTRL_HASH_NO_MEMORY;
        }
        if (!ensure_buffer(&result->path_sha1, kSha1RawSize)) {
            SCANCTRL_LOG(KESP_LOG_ERR,
                         "[SCAN/%X] Allocate file path SHA1 hash binary failed: file=%s", id,
                         target);
            return SCTRL_HASH_NO_MEMORY;
        }
    }
    if ((types & SCTRL_HASH_SHA256) != 0 &&
        !ensure_buffer(&result->file_sha256_str, kSha256TextSize)) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] Allocate SHA256 hash string failed: file=%s", id,
                     target);
        return SCTRL_HASH_NO_MEMORY;
    }
    return SCTRL_HASH_OK;
}

/* One getter's answer: true when it succeeded, else false after its error line. */
bool got(uint32_t rc, const kesp_scan_result *result, const char *getter)
{
    if (rc == METAINV_UTIL_OK)
        return true;
    SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] %s() failed: mataInvUtilRc=%d", result->scan_id, getter,
                 static_cast<int>(rc));
    return false;
}

/* Reads the values of the calculated types from the answer, in their order. */
int read_values(const MetaInvUtil &util, kesp_scan_result *result, uint32_t types)
{
    if ((types & SCTRL_HASH_MD5) != 0) {
        if (!got(util.GetFileMD5String(result->file_md5_str, kMd5TextSize), result,
                 "GetFileMD5String"))
            return SCTRL_HASH_GET_FAILED;
        result->caled_hash_types |= SCTRL_HASH_MD5;
    }
    if ((types & SCTRL_HASH_SHA1) != 0) {
        if (!got(util.GetFileSHA1(result->file_sha1, kSha1RawSize), result, "GetFileSHA1") ||
            !got(util.GetFilePathSHA1(result->path_sha1, kSha1RawSize), result,
                 "GetFilePathSHA1") ||
            !got(util.GetFileSHA1String(result->file_sha1_str, kSha1TextSize), result,
                 "GetFileSHA1String") ||
            !got(util.GetFilePathSHA1String(result->path_sha1_str, kSha1TextSize), result,
                 "GetFilePathSHA1String"))
            return SCTRL_HASH_GET_FAILED;
        result->caled_hash_types |= SCTRL_HASH_SHA1;
    }
    if ((types & SCTRL_HASH_SHA256) != 0) {
        if (!got(util.GetFileSHA256String(result->file_sha256_str, kSha256TextSize), result,
                 "GetFileSHA256String"))
            return SCTRL_HASH_GET_FAILED;
        result->caled_hash_types |= SCTRL_HASH_SHA256;
    }
    return SCTRL_HASH_OK;
}

/* Buffers, query and values; the caller cleans up after a failure. */
int calculate(KXIOPlugIn *io, kesp_scan_result *result, uint32_t types)
{
    int rc = allocate_buffers(result, types);
    if (rc != SCTRL_HASH_OK)
        return rc;

    /* The query copies the VM id as text: a bounded copy of the result's field. */
    char vm_id[KESP_VM_ID_SIZE + 1];
    memcpy(vm_id, result->vm_id, KESP_VM_ID_SIZE);
    vm_id[KESP_VM_ID_SIZE] = '\0';

    MetaInvUtil util;
    MetaUtilQueryOption_t option;
    memset(&option, 0, sizeof(option));
    option.queryFlags = MetaInvUtil::AMHashFlagToMetaInvHashFlag(types);
    option.invOperation = kHashQueryOperation;
    option.vmId = vm_id[0] != '\0' ? vm_id : nullptr;
    option.path = result->target;
    option.size = result->target_size;
    option.mtime = result->target_mtime;
    /* A cached answer serves only the same file with the same content: its device, inode
     * and change time, from the descriptor read, are in the key. */
    sctrl_content_state file;
    sctrl_content_state_take(io, &file);
    option.deviceID = file.attr.dev;
    option.fileID = file.attr.ino;
    util.SetQueryOption(&option);
    util.SetFileChangeTime(file.attr.ctime);
    MetaUtilUserData_t user_data = {io, nullptr};
    util.SetPrivateUserData(&user_data);

    uint32_t query_rc = util.QueryMeta();
    if (query_rc != METAINV_UTIL_OK) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] QueryMeta() failed: mataInvUtilRc=%d",
                     result->scan_id, static_cast<int>(query_rc));
        return SCTRL_HASH_QUERY_FAILED;
    }
    return read_values(util, result, types);
}

}  // namespace

extern "C" {

void SctrlHashSetConfig(const kesp_am_config *config, kesp_scan_result *result)
{
    if (config == nullptr || result == nullptr)
        return;
    result->hash_value_cal_enabled = config->hashValueCalEnabled;
    uint32_t wanted = 0;
    if (config->hash_md5_wanted && !kesp_fips_mode_on)
        wanted |= SCTRL_HASH_MD5;
    if (config->hash_sha1_wanted)
        wanted |= SCTRL_HASH_SHA1;
    if (config->hash_sha256_wanted)
        wanted |= SCTRL_HASH_SHA256;
    result->wanted_hash_types = wanted;

    uint32_t mb = static_cast<uint32_t>(config->maxHashFileSizeMB);
    if (mb >= kHashFileMinMB && mb <= kHashFileMaxMB) {
        result->max_hash_file_size_bytes = mb * kBytesPerMiB;
    } else {
        result->max_hash_file_size_bytes = HASH_VALUE_FILE_DEFAULT_SIZE_MB * kBytesPerMiB;
        if (FirstWarningFor(config, mb))
            SCANCTRL_LOG(KESP_LOG_WARNING,
                         "[HashValues] Invalid am config maxHashFileSizeMB(%u), use "
                         "HASH_VALUE_FILE_DEFAULT_SIZE_MB(%u) instead",
                         mb, HASH_VALUE_FILE_DEFAULT_SIZE_MB);
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG,
                 "[HashValues] set config: FIPSMode=%d, hashValueCalEnabled=%u, "
                 "wantedHashTypes=0x%.2X, maxHashFileSizeMB=%u",
                 kesp_fips_mode_on, result->hash_value_cal_enabled, result->wanted_hash_types,
                 result->max_hash_file_size_bytes / kBytesPerMiB);
}

int _SctrlCalculateFileHashes(KXIOPlugIn *io, kesp_scan_result *result, uint32_t wanted)
{
    if (io == nullptr || result == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] Invalid parameter for hash calculation",
                     result != nullptr ? result->scan_id : 0u);
        return SCTRL_HASH_BAD_PARAMETER;
    }
    if (result->target_size > result->max_hash_file_size_bytes) {
        SCANCTRL_LOG(KESP_LOG_INFO,
                     "[SCAN/%X] Skip calculating hashes: file size (%llu) > "
                     "maxHashFileSizeBytes(%u), file=%s",
                     result->scan_id, static_cast<unsigned long long>(result->target_size),
                     result->max_hash_file_size_bytes, text_or_empty(result->target));
        return SCTRL_HASH_TOO_LARGE;
    }
    uint32_t types = wanted & ~result->caled_hash_types;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] Hash type caled=0x%08X, wanted=0x%08X, toBeCaled=0x%08X",
                 result->scan_id, result->caled_hash_types, wanted, types);

    int rc = calculate(io, result, types);
    if (rc != SCTRL_HASH_OK && (types & SCTRL_HASH_SHA256) != 0)
        drop_hashes(result);
    return rc;
}

int SctrlCalculateFileHashes(KXIOPlugIn *io, kesp_scan_result *result)
{
    return _SctrlCalculateFileHashes(io, result, result != nullptr ? result->wanted_hash_types : 0);
}

int SctrlCalculateFileSHA1Hash(KXIOPlugIn *io, kesp_scan_result *result)
{
    return _SctrlCalculateFileHashes(io, result, SCTRL_HASH_SHA1);
}

}  // extern "C"
