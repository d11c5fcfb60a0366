/* Telemetry records of the outside provider modules: object records (process, file,
 * connection, DNS query, memory region, API call, detection tag) and event records
 * that combine a common header with such objects. The provider events of the
 * dispatcher carry them (file events a kesp_file_common_t, process and network
 * events the process, DNS-query and network records).
 *
 * Every record opens with version 1 set by its allocator; every object, tag, text
 * and io-plugin that a record points to is owned by it. Each record has an
 * allocator (zero-filled), a deep free and a dump at severity 7; every free and dump
 * accepts null. The functions keep C++ linkage (their exported names carry their
 * signatures). */
#ifndef KESP_TELEMETRY_H
#define KESP_TELEMETRY_H

#include <stddef.h>
#include <stdint.h>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_ioplugin.h"
#include "kespcommon/kesp_scan_payload.h"

KESP_C_BEGIN

/* Version every allocator sets. */
#define KESP_TELEMETRY_VERSION 1u

/* Bytes of the inline process name. */
#define KESP_PROCESS_NAME_SIZE 16
/* Arguments of an API call. */
#define KESP_APICALL_ARGS 6
/* Digest sizes of a file object. */
#define KESP_MD5_SIZE 16
#define KESP_SHA1_SIZE 20
#define KESP_SHA256_SIZE 32

/* Object types of the typed source and target of a suspicious-process event. */
enum kesp_object_type {
    KESP_OBJECT_TEXT = 0,
    KESP_OBJECT_FILE = 1,
    KESP_OBJECT_PROCESS = 2,
    KESP_OBJECT_NETCONN = 3,
    KESP_OBJECT_DNSQUERY = 4,
    KESP_OBJECT_MEMORY = 5,
    KESP_OBJECT_APICALL = 6,
    KESP_OBJECT_TAG = 7,
    KESP_OBJECT_TEXT_8 = 8,
    KESP_OBJECT_TEXT_9 = 9
};

/* A detection tag; tags form an owned chain through next. */
typedef struct kesp_object_tag {
    uint32_t version;
    uint32_t evtID;
    char *evtName;
    char *provider;
    char *cves;
    char *mitreTactics;
    char *mitreTechniques;
    char *extraData;
    struct kesp_object_tag *next;
    char *behaviorType;
    uint32_t action;
} kesp_object_tag;

typedef struct kesp_object_apicall_t {
    uint32_t version;
    int32_t apiType;
    int32_t apiId;
    int32_t hookNum;
    char *apiName;
    char *args[KESP_APICALL_ARGS];
    char *rv;
} kesp_object_apicall_t;

typedef struct kesp_object_dnsquery_t {
    uint32_t version;
    char *queryPath;
} kesp_object_dnsquery_t;

typedef struct kesp_object_netconn_t {
    uint32_t version;
    uint16_t family;
    uint16_t protocol;
    uint16_t localPort;
    uint16_t remotePort;
    char *localAddr;
    char *remoteAddr;
} kesp_object_netconn_t;

typedef struct kesp_object_file_t {
    uint32_t version;
    uint64_t size;
    uint32_t flags;
    char *path;
    int32_t uid;
    int32_t gid;
    char *username;
    char *groupname;
    uint64_t ctime;
    uint64_t mtime;
    unsigned char *md5;    /* KESP_MD5_SIZE bytes, or none */
    unsigned char *sha1;   /* KESP_SHA1_SIZE bytes, or none */
    unsigned char *sha256; /* KESP_SHA256_SIZE bytes, or none */
} kesp_object_file_t;

typedef struct kesp_object_memory_t {
    uint32_t version;
    uint64_t start;
    uint64_t end;
    uint64_t flags;
    uint32_t type;
    uint32_t mode;
    kesp_object_file_t *file; /* the mapped file */
} kesp_object_memory_t;

typedef struct kesp_object_process_t {
    uint32_t version;
    int32_t sid;
    int32_t ppid;
    int32_t pid;
    int32_t tid;
    char *cid; /* container id */
    char name[KESP_PROCESS_NAME_SIZE];
    char *cmdline;
    uint64_t ctime;
    uint64_t mtime;
    kesp_object_file_t *image;
    int32_t ruid;
    int32_t rgid;
    char *rusername;
    char *rgroupname;
    int32_t euid;
    int32_t egid;
    char *eusername;
    char *egroupname;
} kesp_object_process_t;

/* Option bit of the header: the AM scan module skips its container-path exclusion. */
#define KESP_COMMON_OPTION_NO_CONTAINER_EXCLUSION 0x100u

/* Header of every event record. */
typedef struct kesp_object_common {
    uint32_t version;
    uint32_t opType;
    uint64_t opTime; /* nanoseconds */
    char uuid[KESP_VM_ID_SIZE]; /* the VM id */
    void *data;                 /* owned */
    kesp_free_func data_free;   /* frees data; null means free */
    uint32_t flags;
    KXIOPlugIn *ioplugin;       /* owned; released through its cf_Free, else free */
    uint32_t option;
} kesp_object_common;

typedef struct kesp_process_common_t {
    kesp_object_common common;
    kesp_object_tag *tag;
} kesp_process_common_t;

typedef struct kesp_process_terminate_t {
    kesp_object_common common;
    kesp_object_process_t *subject;
    kesp_object_process_t *object;
    kesp_object_tag *tag;
} kesp_process_terminate_t;

typedef struct kesp_process_clone_t {
    kesp_object_common common;
    kesp_object_process_t *subject;
    kesp_object_process_t *object;
    kesp_object_tag *tag;
} kesp_process_clone_t;

typedef struct kesp_process_mmap_t {
    kesp_object_common common;
    kesp_object_process_t *subject;
    kesp_object_file_t *object;
    kesp_object_tag *tag;
} kesp_process_mmap_t;

typedef struct kesp_process_exec_pre_t {
    kesp_object_common common;
    kesp_object_process_t *subject;
    kesp_object_file_t *object; /* the image about to run */
    kesp_object_file_t *targetFile;
    kesp_object_tag *tag;
} kesp_process_exec_pre_t;

typedef struct kesp_process_exec_post_t {
    kesp_object_common common;
    kesp_object_process_t *subject;
    kesp_object_process_t *object;
    kesp_object_file_t *targetFile;
    kesp_object_tag *tag;
} kesp_process_exec_post_t;

typedef struct kesp_process_suspicious_t {
    kesp_object_common common;
    uint32_t evtType;
    uint32_t accessType;
    kesp_object_process_t *owner;
    uint32_t targetType; /* kesp_object_type of target */
    uint32_t srcType;    /* kesp_object_type of source */
    void *target;
    void *source;
    kesp_object_tag *tag;
} kesp_process_suspicious_t;

typedef struct kesp_dnsquery_event_t {
    kesp_object_common common;
    kesp_object_process_t *subject;
    kesp_object_dnsquery_t *object;
    kesp_object_tag *tag;
} kesp_dnsquery_event_t;

typedef struct kesp_network_event_t {
    kesp_object_common common;
    kesp_object_process_t *subject;
    kesp_object_netconn_t *object;
    kesp_object_tag *tag;
} kesp_network_event_t;

/* Payload of the provider file events. The header owns the io-plugin; the scan
 * request may point at the same one, so the free clears the request's field first. */
typedef struct kesp_file_common_t {
    kesp_object_common common;
    kesp_object_process_t *subject;
    kesp_scan_request *scan_request;
} kesp_file_common_t;

KESP_C_END

#ifdef __cplusplus
/* Stores the version; true (false only for a null header). */
KESP_API bool KESPObjectCommonInit(kesp_object_common *common, uint32_t version);
/* Frees the data and the io-plugin and clears both fields. */
KESP_API void KESPObjectCommonUninit(kesp_object_common *common);

KESP_API kesp_object_tag *KESPObjectTagAlloc();
/* Frees the tag and the rest of its chain. */
KESP_API void KESPObjectTagFree(kesp_object_tag *tag);
KESP_API void KESPObjectTagDump(const kesp_object_tag *tag);
/* A clone of the tag and of its chain; none for none or when out of memory. */
KESP_API kesp_object_tag *KESPObjectTagClone(const kesp_object_tag *tag);
/* A chain of clones of array[0..n-1] (each without its own chain) in array order;
 * none when n < 1 or when out of memory. */
KESP_API kesp_object_tag *KESPObjectTagArrayClone(const kesp_object_tag *array, int n);

KESP_API kesp_object_apicall_t *KESPObjectAPICallAlloc();
KESP_API void KESPObjectAPICallFree(kesp_object_apicall_t *call);
KESP_API void KESPObjectAPICallDump(const kesp_object_apicall_t *call);

KESP_API kesp_object_dnsquery_t *KESPObjectDNSQueryAlloc();
KESP_API void KESPObjectDNSQueryFree(kesp_object_dnsquery_t *query);
KESP_API void KESPObjectDNSQueryDump(const kesp_object_dnsquery_t *query);

KESP_API kesp_object_netconn_t *KESPObjectNetConnAlloc();
KESP_API void KESPObjectNetConnFree(kesp_object_netconn_t *conn);
KESP_API void KESPObjectNetConnDump(const kesp_object_netconn_t *conn);

KESP_API kesp_object_file_t *KESPObjectFileAlloc();
KESP_API void KESPObjectFileFree(kesp_object_file_t *file);
KESP_API void KESPObjectFileDump(const kesp_object_file_t *file);

KESP_API kesp_object_memory_t *KESPObjectMemoryAlloc();
KESP_API void KESPObjectMemoryFree(kesp_object_memory_t *memory);
KESP_API void KESPObjectMemoryDump(const kesp_object_memory_t *memory);

KESP_API kesp_object_process_t *KESPObjectProcessAlloc();
KESP_API void KESPObjectProcessFree(kesp_object_process_t *process);
KESP_API void KESPObjectProcessDump(const kesp_object_process_t *process);

KESP_API kesp_process_common_t *KESPProcessCommonAlloc();
KESP_API void KESPProcessCommonFree(kesp_process_common_t *event);

KESP_API kesp_process_terminate_t *KESPProcessTerminateAlloc();
KESP_API void KESPProcessTerminateFree(kesp_process_terminate_t *event);
KESP_API void KESPProcessTerminateDump(const kesp_process_terminate_t *event);

KESP_API kesp_process_clone_t *KESPProcessCloneAlloc();
KESP_API void KESPProcessCloneFree(kesp_process_clone_t *event);
KESP_API void KESPProcessCloneDump(const kesp_process_clone_t *event);

KESP_API kesp_process_mmap_t *KESPProcessMmapAlloc();
KESP_API void KESPProcessMmapFree(kesp_process_mmap_t *event);
KESP_API void KESPProcessMmapDump(const kesp_process_mmap_t *event);

KESP_API kesp_process_exec_pre_t *KESPProcessExecPreAlloc();
KESP_API void KESPProcessExecPreFree(kesp_process_exec_pre_t *event);
KESP_API void KESPProcessExecPreDump(const kesp_process_exec_pre_t *event);

KESP_API kesp_process_exec_post_t *KESPProcessExecPostAlloc();
KESP_API void KESPProcessExecPostFree(kesp_process_exec_post_t *event);
KESP_API void KESPProcessExecPostDump(const kesp_process_exec_post_t *event);

KESP_API kesp_process_suspicious_t *KESPProcessSuspiciousAlloc();
/* Frees the typed source and target by their types; an unknown type is logged and
 * that object is left alone. */
KESP_API void KESPProcessSuspiciousFree(kesp_process_suspicious_t *event);
KESP_API void KESPProcessSuspiciousDump(const kesp_process_suspicious_t *event);

KESP_API kesp_dnsquery_event_t *KESPDNSQueryEventAlloc();
KESP_API void KESPDNSQueryEventFree(kesp_dnsquery_event_t *event);
KESP_API void KESPDNSQueryEventDump(const kesp_dnsquery_event_t *event);

KESP_API kesp_network_event_t *KESPNetworkEventAlloc();
KESP_API void KESPNetworkEventFree(kesp_network_event_t *event);
KESP_API void KESPNetworkEventDump(const kesp_network_event_t *event);

/* Also allocates the scan request; none when either allocation fails. */
KESP_API kesp_file_common_t *KESPFileCommonAlloc();
KESP_API void KESPFileCommonFree(kesp_file_common_t *event);
KESP_API void KESPFileCommonDump(const kesp_file_common_t *event);
#endif

KESP_LAYOUT_ASSERT(offsetof(kesp_object_common, uuid) == 16, "common header layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_object_common, data) == 64, "common header layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_object_common, flags) == 80, "common header layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_object_common, ioplugin) == 88, "common header layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_object_common, option) == 96, "common header layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_object_common) == 104, "common header size");
KESP_LAYOUT_ASSERT(sizeof(kesp_file_common_t) == 120, "file event size");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_common_t, scan_request) == 112, "file event layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_object_process_t, name) == 32, "process layout");

#endif
