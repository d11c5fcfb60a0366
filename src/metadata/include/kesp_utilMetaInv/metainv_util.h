/* Metadata query client (libkesp_utilMetaInv) and the records shared with the
 * metadata inventory module.
 *
 * A MetaInvUtil object holds one query: set the option and the user data, call
 * QueryMeta (one synchronous KESP_EVENT_METAINV_QUERY to the module, answered in the
 * calling thread), then read the items with the getters. The object owns the signer
 * array that an answer may carry. It serves one query: the output is not cleared
 * between queries. */
#ifndef METAINV_UTIL_H
#define METAINV_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "kespcommon/kesp_export.h"
#include "zvinveng/zvinv_types.h"

typedef struct KXIOPlugIn KXIOPlugIn;

/* Result codes of the client's methods. */
enum {
    METAINV_UTIL_OK = 0,
    METAINV_UTIL_NOT_FOUND = 1,      /* the item is not in the answer; no process found */
    METAINV_UTIL_BUFFER = 2,         /* the caller's buffer is missing or too small */
    METAINV_UTIL_NO_EVENT = 3,       /* no event could be allocated */
    METAINV_UTIL_QUERY_FAILED = 4,   /* the send failed or the module's status was not 0 */
    METAINV_UTIL_CACHE_EXISTS = 5    /* GetCacheExistence: cached or computed successfully */
};

/* Bit of the option word: the module's hash size limit does not apply. */
#define METAINV_OPTION_NO_SIZE_LIMIT 0x1u

/* Hash bits of the anti-malware configuration, for AMHashFlagToMetaInvHashFlag. */
#define METAINV_AM_HASH_MD5 0x1u
#define METAINV_AM_HASH_SHA1 0x2u
#define METAINV_AM_HASH_SHA256 0x4u

/* What the querying component passes through the engine to the module's readers. */
typedef struct MetaUtilUserData_t {
    KXIOPlugIn *ioPlugin; /* the caller's io-plugin, or null: the module opens the path */
    void *engineContext;  /* points at the place that holds the scan engine's handle */
} MetaUtilUserData_t;

/* Payload of KESP_EVENT_METAINV_QUERY, allocated inside the event by the sender. */
typedef struct MetaInvQueryData_t {
    int32_t rc; /* 0 when allocated; the module writes the engine's status here */
    metadata_input_s *metaIn;
    metadata_output_s *metaOut;
    MetaUtilUserData_t *userData;
    uint32_t *option; /* METAINV_OPTION_* bits; null reads as 0 */
} MetaInvQueryData_t;

/* The caller's description of a query. */
typedef struct MetaUtilQueryOption_t {
    uint32_t reserved;     /* not read */
    uint32_t queryFlags;   /* ZVINV_QUERY_* items wanted */
    uint32_t invOperation; /* ZVINV_OP_* bits */
    uint32_t option;       /* METAINV_OPTION_* bits */
    const char *vmId;
    const char *path;
    uint64_t size;
    uint64_t mtime;
    uint64_t deviceID;
    uint64_t fileID;
} MetaUtilQueryOption_t;

/* Payload of KESP_EVENT_METAINV_QUERY_CREDENTIAL, lent by the caller: it fills the
 * keys, the module writes the names into the values. Either map may be null. */
typedef struct MetaUtilQueryCredentialOption_t {
    std::map<int32_t, std::string> *uidMap;
    std::map<int32_t, std::string> *gidMap;
} MetaUtilQueryCredentialOption_t;

/* Kind of a process query. */
enum METAINV_PROC_QUERY {
    METAINV_PROC_QUERY_ACTIVE = 0,
    METAINV_PROC_QUERY_PAST = 1,
    METAINV_PROC_QUERY_PARENT = 2,
    METAINV_PROC_QUERY_PAST_TREE = 3,
    METAINV_PROC_QUERY_PARENT_TREE = 4,
    METAINV_PROC_QUERY_ACTIVE_PARENT = 5,
    METAINV_PROC_QUERY_ACTIVE_PARENT_TREE = 6,
    METAINV_PROC_QUERY_ACTIVE_PAST = 7,
    METAINV_PROC_QUERY_ACTIVE_PAST_TREE = 8,
    METAINV_PROC_QUERY_BY_ID = 9
};

typedef struct process_info_descriptor_t {
    uint32_t reserved; /* 0 */
    int32_t pid;
    uint64_t first;  /* the two numbers of a query by process ID; 0 otherwise */
    uint64_t second;
} process_info_descriptor_t;

/* One process as a process query answers it. No module of the daemon answers these
 * queries yet, so the members carry no fixed meaning. */
struct MetaUtilProcessData_t {
    int32_t number1 = 0;
    int32_t number2 = 0;
    std::string text1;
    std::string text2;
    uint64_t value1 = 0;
    uint64_t value2 = 0;
    std::string text3;
    std::string text4;
    uint64_t value3 = 0;
    uint64_t value4 = 0;
    uint8_t flag = 0;
    std::string text5;
    uint64_t value5 = 0;
    uint64_t value6 = 0;
    uint64_t value7 = 0;
    uint64_t value8 = 0;
    uint64_t value9 = 0;
};

/* Payload of KESP_EVENT_METAINV_QUERY_PROCESS, allocated inside the event. */
typedef struct MetaInvProcessQueryData_t {
    int32_t rc; /* 0 when allocated */
    uint32_t kind; /* METAINV_PROC_QUERY */
    const process_info_descriptor_t *descriptor;
    std::vector<MetaUtilProcessData_t> *result;
} MetaInvProcessQueryData_t;

class KESP_API MetaInvUtil {
public:
    MetaInvUtil();
    virtual ~MetaInvUtil();

    /* Copies the option into the query; the key fields become path, size and time, and
     * the device, file and change time that no owner of the file can set. */
    void SetQueryOption(const MetaUtilQueryOption_t *option);
    /* The change time (nanoseconds, exact) of the file the query's plug-in has open, for
     * the key: a rewrite that keeps path, size and modification time changes it. 0 (as
     * constructed) when not known. */
    void SetFileChangeTime(uint64_t ctime);
    /* Keeps both pointers; the caller keeps what they point to. */
    void SetPrivateUserData(const MetaUtilUserData_t *userData);

    uint32_t QueryMeta();
    uint32_t QueryCredential(MetaUtilQueryCredentialOption_t *option);
    /* *enabled starts true and stays so unless the module answers. */
    uint32_t IsProcessInfoTableEnable(bool *enabled);

    uint32_t GetProcessMeta(const process_info_descriptor_t *descriptor,
                            MetaUtilProcessData_t *data, METAINV_PROC_QUERY kind);
    uint32_t GetProcessTree(const process_info_descriptor_t *descriptor,
                            std::vector<MetaUtilProcessData_t> *tree, METAINV_PROC_QUERY kind);
    uint32_t GetActiveProcessMeta(int32_t pid, MetaUtilProcessData_t *data);
    uint32_t GetPastMeta(const process_info_descriptor_t *descriptor, MetaUtilProcessData_t *data);
    uint32_t GetParentMeta(const process_info_descriptor_t *descriptor,
                           MetaUtilProcessData_t *data);
    uint32_t GetPastTree(const process_info_descriptor_t *descriptor,
                         std::vector<MetaUtilProcessData_t> *tree);
    uint32_t GetParentTree(const process_info_descriptor_t *descriptor,
                           std::vector<MetaUtilProcessData_t> *tree);
    uint32_t GetActiveProcessParent(int32_t pid, MetaUtilProcessData_t *data);
    uint32_t GetActiveProcessParentTree(int32_t pid, std::vector<MetaUtilProcessData_t> *tree);
    uint32_t GetActiveProcessPast(int32_t pid, MetaUtilProcessData_t *data);
    uint32_t GetActiveProcessPastTree(int32_t pid, std::vector<MetaUtilProcessData_t> *tree);
    uint32_t GetProcess(int32_t pid, uint64_t first, uint64_t second, MetaUtilProcessData_t *data);

    /* Getters of the last answer: 1 when the item's bit is clear in the answer. */
    uint32_t GetFileSize(uint64_t *size) const;
    uint32_t GetFileType(int32_t *major, int32_t *minor) const;
    uint32_t GetFileSHA1(unsigned char *buffer, int32_t length) const;
    uint32_t GetFileSHA256(unsigned char *buffer, int32_t length) const;
    uint32_t GetFileMD5(unsigned char *buffer, int32_t length) const;
    uint32_t GetFilePathSHA1(unsigned char *buffer, int32_t length) const;
    uint32_t GetFileSHA1String(char *text, int32_t length) const;
    uint32_t GetFileSHA256String(char *text, int32_t length) const;
    uint32_t GetFileMD5String(char *text, int32_t length) const;
    uint32_t GetFilePathSHA1String(char *text, int32_t length) const;
    /* Appends the signer names; the list is not emptied first. */
    uint32_t GetFileSignerList(std::list<std::string> &signers) const;
    /* 5 when the answer came whole from a cache or was computed successfully, else 1. */
    uint32_t GetCacheExistence() const;

    /* Anti-malware hash bits (METAINV_AM_HASH_*) to wanted items. */
    static uint32_t AMHashFlagToMetaInvHashFlag(uint32_t amHashFlags);

    /* The query as it stands, for inspection. */
    const metadata_input_s &Input() const { return m_metaIn; }
    const metadata_output_s &Output() const { return m_metaOut; }
    uint32_t Option() const { return m_option; }

protected:
    uint32_t GetFileHash(unsigned char *buffer, int32_t length, const uint8_t *digest,
                         int32_t digestLength, uint32_t itemBit) const;
    uint32_t GetFileHashString(char *text, int32_t length, const uint8_t *digest,
                               int32_t digestLength, uint32_t itemBit) const;

    metadata_input_s m_metaIn;
    metadata_output_s m_metaOut;
    MetaUtilUserData_t m_userData;
    uint32_t m_option;

private:
    MetaInvUtil(const MetaInvUtil &) = delete;
    MetaInvUtil &operator=(const MetaInvUtil &) = delete;
};

static_assert(sizeof(MetaUtilUserData_t) == 16, "user data: two pointers");
static_assert(sizeof(MetaInvQueryData_t) == 40, "query payload size");
static_assert(offsetof(MetaInvQueryData_t, metaIn) == 8, "query payload layout");
static_assert(offsetof(MetaInvQueryData_t, metaOut) == 16, "query payload layout");
static_assert(offsetof(MetaInvQueryData_t, userData) == 24, "query payload layout");
static_assert(offsetof(MetaInvQueryData_t, option) == 32, "query payload layout");
static_assert(sizeof(MetaUtilQueryOption_t) == 64, "query option size");
static_assert(offsetof(MetaUtilQueryOption_t, vmId) == 16, "query option layout");
static_assert(offsetof(MetaUtilQueryOption_t, size) == 32, "query option layout");
static_assert(offsetof(MetaUtilQueryOption_t, fileID) == 56, "query option layout");
static_assert(sizeof(MetaUtilQueryCredentialOption_t) == 16, "credential option size");
static_assert(sizeof(process_info_descriptor_t) == 24, "process descriptor size");
static_assert(sizeof(MetaInvProcessQueryData_t) == 24, "process query payload size");
static_assert(offsetof(MetaInvProcessQueryData_t, descriptor) == 8, "process payload layout");

#endif
