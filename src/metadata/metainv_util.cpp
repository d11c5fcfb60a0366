/* MetaInvUtil: one metadata query to the metadata inventory module through one
 * synchronous event. The records travel by pointer: the module writes the answer
 * straight into this object's output before the send returns. */
#include "kesp_utilMetaInv/metainv_util.h"

#include <string.h>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_hash_text.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"

namespace {

/* Key fields of every query of this client: path, size and modification time, which the
 * file's owner can set, and the device, inode and change time of the file read, which no
 * user can set: a cached answer is one for the same file with the same content. */
const uint32_t kQueryKeyFields = ZVINV_KEY_PATH | ZVINV_KEY_SIZE | ZVINV_KEY_MTIME |
                                 ZVINV_KEY_DEVICE_ID | ZVINV_KEY_FILE_ID | ZVINV_KEY_CTIME;

// Allocates an event addressed from the main module to the metadata inventory module, with the
// given type and a payload of payload_size bytes. On allocation failure it logs, naming the caller
// only when method is non-null, and returns nullptr. Every caller below turns that into
// METAINV_UTIL_NO_EVENT.
kesp_event *NewMetaInvEvent(uint64_t payload_size, uint32_t type, const char *method)
{
    kesp_event *event = kesp_event_alloc(payload_size);
    if (event == nullptr) {
        if (method == nullptr)
            KESP_LOG(KESP_LOG_ERR, "MetaInvUtilUnable to allocate memory for kesp event");
        else
            KESP_LOG(KESP_LOG_ERR, "MetaInvUtilUnable to allocate memory for kesp event (%s)",
                     method);
        return nullptr;
    }
    event->target_module_id = KESP_EVENT_METAINV;
    event->source_module_id = KESP_EVENT_MAIN;
    event->event_type = type;
    return event;
}

// Builds a descriptor with the reserved field cleared. The pid-only callers leave first and second
// at their default of 0, so DescriptorOf(9) gives pid 9 with both other fields 0.
process_info_descriptor_t DescriptorOf(int32_t pid, uint64_t first = 0, uint64_t second = 0)
{
    process_info_descriptor_t d;
    d.reserved = 0;
    d.pid = pid;
    d.first = first;
    d.second = second;
    return d;
}

}  // namespace

// Both records are zeroed before their version and size are stamped. A fresh object therefore has
// queryFlags 0 in its output, so every file getter answers NOT_FOUND until a query fills it. Its
// signers pointer is null, which the destructor's delete[] accepts.
MetaInvUtil::MetaInvUtil() : m_option(0)
{
    memset(&m_metaIn, 0, sizeof(m_metaIn));
    memset(&m_metaOut, 0, sizeof(m_metaOut));
    memset(&m_userData, 0, sizeof(m_userData));
    m_metaIn.version = ZVINV_RECORD_VERSION;
    m_metaIn.recordSize = ZVINV_INPUT_RECORD_SIZE;
    m_metaOut.version = ZVINV_RECORD_VERSION;
    m_metaOut.recordSize = ZVINV_OUTPUT_RECORD_SIZE;
}

// The object owns whatever signer array the module places in m_metaOut, so that array must have
// been allocated with new[]. The pointer is cleared after the delete.
MetaInvUtil::~MetaInvUtil()
{
    delete[] m_metaOut.signers;
    m_metaOut.signers = nullptr;
}

void MetaInvUtil::SetQueryOption(const MetaUtilQueryOption_t *option)
{
    // A null option leaves the input record and m_option as they were.
    if (option == nullptr)
        return;
    // ctime is not touched here, so SetFileChangeTime may be called before or after this method.
    m_metaIn.queryFlags = option->queryFlags;
    m_metaIn.invOperation = option->invOperation;
    m_option = option->option;
    m_metaIn.vmId = option->vmId;
    m_metaIn.path = option->path;
    m_metaIn.size = option->size;
    m_metaIn.mtime = option->mtime;
    m_metaIn.deviceID = option->deviceID;
    m_metaIn.fileID = option->fileID;
    // fileOperation is overwritten on every call with the fixed key-field set, whatever the option
    // carried, so every query of this client is keyed the same way.
    m_metaIn.fileOperation = kQueryKeyFields;
}

void MetaInvUtil::SetFileChangeTime(uint64_t ctime)
{
    m_metaIn.ctime = ctime;
}

void MetaInvUtil::SetPrivateUserData(const MetaUtilUserData_t *userData)
{
    if (userData == nullptr)
        return;
    // The struct is assigned whole into the object, so the caller's struct need not outlive this
    // call; the query payload later points at this member, not at the caller's struct.
    m_userData = *userData;
}

uint32_t MetaInvUtil::QueryMeta()
{
    // The payload holds only pointers to this object's three records and its option. The module
    // reads the input and writes the answer into m_metaOut in place, so the object must stay alive
    // until the synchronous send returns.
    kesp_event *event =
        NewMetaInvEvent(sizeof(MetaInvQueryData_t), KESP_EVENT_METAINV_QUERY, nullptr);
    if (event == nullptr)
        return METAINV_UTIL_NO_EVENT;
    MetaInvQueryData_t *query = static_cast<MetaInvQueryData_t *>(event->payload);
    // Cleared so that the status read below is defined even if the module never writes it.
    query->rc = 0;
    query->metaIn = &m_metaIn;
    query->metaOut = &m_metaOut;
    query->userData = &m_userData;
    query->option = &m_option;

    int rc = send_kesp_event_sync(event);
    uint32_t result = METAINV_UTIL_OK;
    // Either a failed send or a non-OK status from the module gives QUERY_FAILED. Nothing the
    // module already wrote into m_metaOut is undone, so the getters still report whatever items it
    // flagged before failing.
    if (rc != 0 || query->rc != ZVINV_STATUS_OK) {
        KESP_LOG(KESP_LOG_ERR,
                 "MetaInvUtil%s: send_kesp_event_sync() failed, rc=%d, query_rc=%d, "
                 "ZVINV_STATUS_OK=%d",
                 "QueryMeta", rc, query->rc, ZVINV_STATUS_OK);
        result = METAINV_UTIL_QUERY_FAILED;
    }
    // The event is released on both paths. The answer lives in the object's records, not in the
    // event, so releasing it loses nothing.
    kesp_event_release(event);
    return result;
}

uint32_t MetaInvUtil::QueryCredential(MetaUtilQueryCredentialOption_t *option)
{
    // Allocated with an empty payload because the caller's option is hung on it below instead.
    kesp_event *event = NewMetaInvEvent(0, KESP_EVENT_METAINV_QUERY_CREDENTIAL, nullptr);
    if (event == nullptr)
        return METAINV_UTIL_NO_EVENT;
    /* Lent: taken back before the release so that the event does not free it. */
    event->payload = option;
    event->payload_size = sizeof(*option);
    int rc = send_kesp_event_sync(event);
    event->payload = nullptr;
    event->payload_size = 0;
    kesp_event_release(event);
    // Only the send's own return code is checked. Whatever the module did with the option shows up
    // in the option itself, so a request the module ignored still yields METAINV_UTIL_OK.
    if (rc != 0) {
        KESP_LOG(KESP_LOG_ERR, "MetaInvUtil%s: send_kesp_event_sync() failed, rc=%d",
                 "QueryCredential", rc);
        return METAINV_UTIL_QUERY_FAILED;
    }
    return METAINV_UTIL_OK;
}

uint32_t MetaInvUtil::IsProcessInfoTableEnable(bool *enabled)
{
    // answer starts true. On any failure (no event, a failed send, or a missing or short result)
    // *enabled therefore reports true, while the return code says NO_EVENT or QUERY_FAILED.
    bool answer = true;
    uint32_t result = METAINV_UTIL_QUERY_FAILED;
    kesp_event *event =
        NewMetaInvEvent(0, KESP_EVENT_METAINV_IS_PROCINFO_TABLE_ENABLE, nullptr);
    if (event == nullptr) {
        result = METAINV_UTIL_NO_EVENT;
    } else {
        int rc = send_kesp_event_sync(event);
        // The result must hold at least four bytes. It is copied out with memcpy rather than
        // dereferenced through a cast, so the result buffer needs no particular alignment.
        if (rc == 0 && event->result != nullptr && event->result_size >= sizeof(int32_t)) {
            int32_t value;
            memcpy(&value, event->result, sizeof(value));
            // Only the value 1 means enabled; 0 or any other value gives false.
            answer = value == 1;
            result = METAINV_UTIL_OK;
        }
        kesp_event_release(event);
    }
    // enabled may be null; the return code is produced either way.
    if (enabled != nullptr)
        *enabled = answer;
    return result;
}

uint32_t MetaInvUtil::GetProcessTree(const process_info_descriptor_t *descriptor,
                                     std::vector<MetaUtilProcessData_t> *tree,
                                     METAINV_PROC_QUERY kind)
{
    // A null vector is rejected before any event is allocated.
    if (tree == nullptr)
        return METAINV_UTIL_BUFFER;
    kesp_event *event = NewMetaInvEvent(sizeof(MetaInvProcessQueryData_t),
                                        KESP_EVENT_METAINV_QUERY_PROCESS, "GetProcessTree");
    if (event == nullptr)
        return METAINV_UTIL_NO_EVENT;
    // The vector is cleared only once an event exists, so on NO_EVENT the caller's content is left
    // as it was. The module appends into it directly through query->result.
    tree->clear();
    MetaInvProcessQueryData_t *query = static_cast<MetaInvProcessQueryData_t *>(event->payload);
    query->rc = 0;
    query->kind = static_cast<uint32_t>(kind);
    // The descriptor pointer is passed through as given, null included.
    query->descriptor = descriptor;
    query->result = tree;
    int rc = send_kesp_event_sync(event);
    // query points into the event's payload, so the status is copied out before the event is
    // released.
    int32_t status = query->rc;
    kesp_event_release(event);
    if (rc != 0 || status != 0)
        return METAINV_UTIL_QUERY_FAILED;
    // A successful query that appended nothing is reported as NOT_FOUND, so OK guarantees at least
    // one entry.
    return tree->empty() ? METAINV_UTIL_NOT_FOUND : METAINV_UTIL_OK;
}

uint32_t MetaInvUtil::GetProcessMeta(const process_info_descriptor_t *descriptor,
                                     MetaUtilProcessData_t *data, METAINV_PROC_QUERY kind)
{
    if (data == nullptr)
        return METAINV_UTIL_BUFFER;
    std::vector<MetaUtilProcessData_t> found;
    // GetProcessTree returns OK only for a non-empty vector, so front() below always has an
    // element. Every other code, NOT_FOUND included, is passed through and leaves *data unchanged.
    uint32_t rc = GetProcessTree(descriptor, &found, kind);
    if (rc != METAINV_UTIL_OK)
        return rc;
    *data = found.front();
    return METAINV_UTIL_OK;
}

uint32_t MetaInvUtil::GetActiveProcessMeta(int32_t pid, MetaUtilProcessData_t *data)
{
    // Active queries identify the process by pid alone, with first and second at 0.
    process_info_descriptor_t d = DescriptorOf(pid);
    return GetProcessMeta(&d, data, METAINV_PROC_QUERY_ACTIVE);
}

uint32_t MetaInvUtil::GetPastMeta(const process_info_descriptor_t *descriptor,
                                  MetaUtilProcessData_t *data)
{
    return GetProcessMeta(descriptor, data, METAINV_PROC_QUERY_PAST);
}

uint32_t MetaInvUtil::GetParentMeta(const process_info_descriptor_t *descriptor,
                                    MetaUtilProcessData_t *data)
{
    return GetProcessMeta(descriptor, data, METAINV_PROC_QUERY_PARENT);
}

uint32_t MetaInvUtil::GetPastTree(const process_info_descriptor_t *descriptor,
                                  std::vector<MetaUtilProcessData_t> *tree)
{
    return GetProcessTree(descriptor, tree, METAINV_PROC_QUERY_PAST_TREE);
}

uint32_t MetaInvUtil::GetParentTree(const process_info_descriptor_t *descriptor,
                                    std::vector<MetaUtilProcessData_t> *tree)
{
    return GetProcessTree(descriptor, tree, METAINV_PROC_QUERY_PARENT_TREE);
}

uint32_t MetaInvUtil::GetActiveProcessParent(int32_t pid, MetaUtilProcessData_t *data)
{
    process_info_descriptor_t d = DescriptorOf(pid);
    return GetProcessMeta(&d, data, METAINV_PROC_QUERY_ACTIVE_PARENT);
}

uint32_t MetaInvUtil::GetActiveProcessParentTree(int32_t pid,
                                                 std::vector<MetaUtilProcessData_t> *tree)
{
    process_info_descriptor_t d = DescriptorOf(pid);
    return GetProcessTree(&d, tree, METAINV_PROC_QUERY_ACTIVE_PARENT_TREE);
}

uint32_t MetaInvUtil::GetActiveProcessPast(int32_t pid, MetaUtilProcessData_t *data)
{
    process_info_descriptor_t d = DescriptorOf(pid);
    return GetProcessMeta(&d, data, METAINV_PROC_QUERY_ACTIVE_PAST);
}

uint32_t MetaInvUtil::GetActiveProcessPastTree(int32_t pid,
                                               std::vector<MetaUtilProcessData_t> *tree)
{
    process_info_descriptor_t d = DescriptorOf(pid);
    return GetProcessTree(&d, tree, METAINV_PROC_QUERY_ACTIVE_PAST_TREE);
}

uint32_t MetaInvUtil::GetProcess(int32_t pid, uint64_t first, uint64_t second,
                                 MetaUtilProcessData_t *data)
{
    // This is the only pid-based query that carries first and second through to the module.
    process_info_descriptor_t d = DescriptorOf(pid, first, second);
    return GetProcessMeta(&d, data, METAINV_PROC_QUERY_BY_ID);
}

uint32_t MetaInvUtil::GetFileSize(uint64_t *size) const
{
    // The item flag is tested before the pointer, so a missing item answers NOT_FOUND even for a
    // null destination.
    if ((m_metaOut.queryFlags & ZVINV_QUERY_SIZE) == 0)
        return METAINV_UTIL_NOT_FOUND;
    if (size == nullptr)
        return METAINV_UTIL_BUFFER;
    *size = m_metaOut.size;
    return METAINV_UTIL_OK;
}

uint32_t MetaInvUtil::GetFileType(int32_t *major, int32_t *minor) const
{
    if ((m_metaOut.queryFlags & ZVINV_QUERY_FILE_TYPE) == 0)
        return METAINV_UTIL_NOT_FOUND;
    if (major == nullptr || minor == nullptr)
        return METAINV_UTIL_BUFFER;
    *major = m_metaOut.fileTypeMajor;
    *minor = m_metaOut.fileTypeMinor;
    return METAINV_UTIL_OK;
}

// Shared by the binary digest getters; itemBit selects the flag in the answer. Exactly
// digestLength bytes are copied, so a 20-byte digest copied into a 40-byte buffer leaves bytes 20
// to 39 untouched. A 19-byte buffer gives BUFFER and writes nothing.
uint32_t MetaInvUtil::GetFileHash(unsigned char *buffer, int32_t length, const uint8_t *digest,
                                  int32_t digestLength, uint32_t itemBit) const
{
    if ((m_metaOut.queryFlags & itemBit) == 0)
        return METAINV_UTIL_NOT_FOUND;
    if (buffer == nullptr || length < digestLength)
        return METAINV_UTIL_BUFFER;
    memcpy(buffer, digest, static_cast<size_t>(digestLength));
    return METAINV_UTIL_OK;
}

uint32_t MetaInvUtil::GetFileHashString(char *text, int32_t length, const uint8_t *digest,
                                        int32_t digestLength, uint32_t itemBit) const
{
    if ((m_metaOut.queryFlags & itemBit) == 0)
        return METAINV_UTIL_NOT_FOUND;
    // The text form needs two characters per byte plus a terminator. A 20-byte SHA1 therefore
    // needs 41, a 16-byte MD5 needs 33 and a 32-byte SHA256 needs 65.
    if (text == nullptr || length < 0 || length < 2 * digestLength + 1)
        return METAINV_UTIL_BUFFER;
    hash_binary_to_string(digest, text, digestLength, 0);
    return METAINV_UTIL_OK;
}

uint32_t MetaInvUtil::GetFileSHA1(unsigned char *buffer, int32_t length) const
{
    return GetFileHash(buffer, length, m_metaOut.fileSHA1, ZVINV_SHA1_SIZE, ZVINV_QUERY_SHA1);
}

uint32_t MetaInvUtil::GetFileSHA256(unsigned char *buffer, int32_t length) const
{
    return GetFileHash(buffer, length, m_metaOut.fileSHA256, ZVINV_SHA256_SIZE,
                       ZVINV_QUERY_SHA256);
}

uint32_t MetaInvUtil::GetFileMD5(unsigned char *buffer, int32_t length) const
{
    // In FIPS mode the answer's flags are not checked at all, so even an object that was never
    // queried answers OK. The whole given length is zeroed, not just the MD5 size, and a length of
    // 0 writes nothing.
    if (kesp_fips_mode_on) {
        /* No MD5 in FIPS mode: the caller gets zero bytes. */
        if (buffer == nullptr || length < 0)
            return METAINV_UTIL_BUFFER;
        memset(buffer, 0, static_cast<size_t>(length));
        return METAINV_UTIL_OK;
    }
    return GetFileHash(buffer, length, m_metaOut.fileMD5, ZVINV_MD5_SIZE, ZVINV_QUERY_MD5);
}

uint32_t MetaInvUtil::GetFilePathSHA1(unsigned char *buffer, int32_t length) const
{
    return GetFileHash(buffer, length, m_metaOut.filePathSHA1, ZVINV_SHA1_SIZE,
                       ZVINV_QUERY_PATH_SHA1);
}

uint32_t MetaInvUtil::GetFileSHA1String(char *text, int32_t length) const
{
    return GetFileHashString(text, length, m_metaOut.fileSHA1, ZVINV_SHA1_SIZE,
                             ZVINV_QUERY_SHA1);
}

uint32_t MetaInvUtil::GetFileSHA256String(char *text, int32_t length) const
{
    return GetFileHashString(text, length, m_metaOut.fileSHA256, ZVINV_SHA256_SIZE,
                             ZVINV_QUERY_SHA256);
}

uint32_t MetaInvUtil::GetFileMD5String(char *text, int32_t length) const
{
    // The text rule mirrors the binary one: flags are ignored, and only a terminator is written
    // into the first byte, which needs a length of at least 1.
    if (kesp_fips_mode_on) {
        /* No MD5 in FIPS mode: the caller gets the empty text. */
        if (text == nullptr || length < 1)
            return METAINV_UTIL_BUFFER;
        text[0] = '\0';
        return METAINV_UTIL_OK;
    }
    return GetFileHashString(text, length, m_metaOut.fileMD5, ZVINV_MD5_SIZE, ZVINV_QUERY_MD5);
}

uint32_t MetaInvUtil::GetFilePathSHA1String(char *text, int32_t length) const
{
    return GetFileHashString(text, length, m_metaOut.filePathSHA1, ZVINV_SHA1_SIZE,
                             ZVINV_QUERY_PATH_SHA1);
}

uint32_t MetaInvUtil::GetFileSignerList(std::list<std::string> &signers) const
{
    if ((m_metaOut.queryFlags & ZVINV_QUERY_SIGNERS) == 0)
        return METAINV_UTIL_NOT_FOUND;
    // Names are appended to the caller's list, which is not cleared first. An answer flagged with
    // signers but with a zero count or no array still returns OK.
    if (m_metaOut.signerCount != 0 && m_metaOut.signers != nullptr) {
        for (uint32_t i = 0; i < m_metaOut.signerCount; ++i) {
            const char *name = m_metaOut.signers[i];
            // strnlen bounds each name to its slot, so a slot filled without a terminator yields
            // exactly ZVINV_SIGNER_NAME_SIZE characters.
            signers.emplace_back(name, strnlen(name, ZVINV_SIGNER_NAME_SIZE));
        }
    }
    return METAINV_UTIL_OK;
}

uint32_t MetaInvUtil::GetCacheExistence() const
{
    // Only the value 1 counts as present. Any other value, including the 0 of a fresh object,
    // gives NOT_FOUND.
    return m_metaOut.cacheExistence == 1 ? METAINV_UTIL_CACHE_EXISTS : METAINV_UTIL_NOT_FOUND;
}

uint32_t MetaInvUtil::AMHashFlagToMetaInvHashFlag(uint32_t amHashFlags)
{
    // SHA1 also requests the path SHA1, and bits other than the three tested here are dropped. For
    // example, 7 gives MD5, SHA1, path SHA1 and SHA256 together, which the tests pin as 0x2e,
    // while 8 gives 0.
    uint32_t items = 0;
    if (amHashFlags & METAINV_AM_HASH_MD5)
        items |= ZVINV_QUERY_MD5;
    if (amHashFlags & METAINV_AM_HASH_SHA1)
        items |= ZVINV_QUERY_SHA1 | ZVINV_QUERY_PATH_SHA1;
    if (amHashFlags & METAINV_AM_HASH_SHA256)
        items |= ZVINV_QUERY_SHA256;
    return items;
}
