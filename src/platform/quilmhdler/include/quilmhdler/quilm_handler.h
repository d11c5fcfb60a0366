/* libQUILMHdler: the cloud-scan handler library's calls and records, as far as the
 * cloud-scan client uses them. This build is a stand-in: it never opens a connection,
 * downloads or runs anything; it records every call with copies of the records it was
 * given and answers from a script (quilmhdler/quilm_standin.h, README.md).
 *
 * Results are ints, 0 = success, unless said otherwise. Wide text is 4-byte code
 * units (UCS-4 in native byte order) ended by a zero unit. Records are in native byte
 * order with the offsets asserted at the end of this file. */
#ifndef QUILM_HANDLER_H
#define QUILM_HANDLER_H

#include <stddef.h>
#include <stdint.h>

#define QUILM_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* One unit of wide text. */
typedef uint32_t QUILM_WCHAR;

/* Units of the path and URL fields, and of the proxy user and password fields. */
#define QUILM_PATH_UNITS 1024
#define QUILM_CRED_UNITS 64

/* Scan modes. */
#define QUILM_CLOUD_SCAN 0u
#define QUILM_LOCAL_SCAN 1u

/* Versions asked for when defaults are loaded. */
#define QUILM_GLOBAL_CONFIG_VERSION 8u
#define QUILM_SSL_OPTION_VERSION 2u

/* Answers with a meaning of their own. */
#define QUILM_ERR_UPDATE_RUNNING 0x2000000f   /* another update runs */
#define QUILM_ERR_UPDATE_CANCELLED 0x20000010 /* the progress callback cancelled */
#define QUILM_ERR_BUFFER_TOO_SMALL 0x20000015 /* QuilmErrorStr: lengths given back */

/* Results of QuilmQuery. */
#define QUILM_QUERY_OK 0
#define QUILM_QUERY_FAIL_GET_RESULT (-1)
#define QUILM_QUERY_TIMEOUT (-2)
#define QUILM_QUERY_INVALID_BUCKETID (-3)
#define QUILM_QUERY_REQUIRE_SS (-4)

/* Event types given to the event callback. */
#define QUILM_NEW_BLOOM_PATTERN_DOWNLOADED 0
#define QUILM_QUERY_ERR_NETWORK_TIMEOUT 1
#define QUILM_QUERY_ERR_SERVER_ERROR 2
#define QUILM_QUERY_ERR_NETWORK_ERROR 3

/* Base global configuration (12316 bytes, 4-byte aligned). */
typedef struct __attribute__((packed, aligned(4))) _QUILM_GLOBAL_CONFIG {
    uint64_t dwStructSize;
    uint64_t dwStructVer;
    uint64_t qwCacheEntries;
    QUILM_WCHAR wszWorkDir[QUILM_PATH_UNITS];
    QUILM_WCHAR wszTempDir[QUILM_PATH_UNITS];
    QUILM_WCHAR wszPatternDir[QUILM_PATH_UNITS];
    uint32_t dwReserved;
} QUILM_GLOBAL_CONFIG;

/* Extended global configuration (16552 bytes): the base, then the extension. */
typedef struct __attribute__((packed, aligned(8))) _QUILM_GLOBAL_CONFIG_EX {
    QUILM_GLOBAL_CONFIG base;
    uint32_t dwQueryRetry;
    uint32_t dwQueryFlags;
    uint8_t reserved1[12];
    uint32_t dwCacheMode;
    uint8_t bCacheEnabled;
    uint8_t reserved2[11];
    QUILM_WCHAR wszLogDir[QUILM_PATH_UNITS];
    uint8_t reserved3[99];
    uint8_t bEnableScheduledThread;
    uint8_t reserved4[4];
} QUILM_GLOBAL_CONFIG_EX;

/* Base server configuration (8712 bytes). */
typedef struct _QUILM_SERVER_CONFIG {
    QUILM_WCHAR wszServerPath[QUILM_PATH_UNITS];
    uint8_t bUseProxy;
    uint8_t reserved[3];
    QUILM_WCHAR wszProxyHost[QUILM_PATH_UNITS];
    uint32_t dwProxyPort;
    QUILM_WCHAR wszProxyUser[QUILM_CRED_UNITS];
    QUILM_WCHAR wszProxyPassword[QUILM_CRED_UNITS];
} QUILM_SERVER_CONFIG;

/* Extended server configuration (8720 bytes): a header word, then the base. */
typedef struct _QUILM_SERVER_CONFIG_EX {
    uint64_t qwHeader;
    QUILM_SERVER_CONFIG base;
} QUILM_SERVER_CONFIG_EX;

/* SSL options (4112 bytes). */
typedef struct _QUILM_SSL_OPTION {
    uint64_t qwHeader;
    uint32_t dwVerifyPeer;
    uint32_t dwVerifyHost;
    QUILM_WCHAR wszCaFile[QUILM_PATH_UNITS];
} QUILM_SSL_OPTION;

/* An event of the handler library (24 bytes). */
typedef struct _QUILM_EVENT {
    int32_t evtType;
    uint32_t dwParam;
    uint64_t qwReserved;
    int32_t iVersion;
    uint32_t dwReserved;
} QUILM_EVENT;

/* A server's pattern information (24 bytes). */
typedef struct _QUILM_PTN_INFO {
    uint32_t dwVersion;
    uint32_t dwReserved;
    double dSize;
    int32_t iDetail;
    uint32_t dwReserved2;
} QUILM_PTN_INFO;

/* Callbacks. */
typedef void (*QUILM_EVENT_CALLBACK)(const QUILM_EVENT *event, void *user);
/* Progress of a pattern download started by the library itself. */
typedef int (*QUILM_UPDATE_PROGRESS_CALLBACK)(double total, double downloaded);
/* Asked before an update; 0 refuses it. */
typedef int (*QUILM_ASK_UPDATE_CALLBACK)(int current, int offered, void *user);
/* Progress of a component update; -1 cancels it. */
typedef int (*QUILM_DOWNLOAD_PROGRESS_CALLBACK)(double total, double done, void *user);

QUILM_API int QuilmHandlerGetVersionInfo(uint32_t version[4]);
QUILM_API int QuilmLoadDefaultGlobalConfigEx(uint32_t version, uint32_t flags,
                                             QUILM_GLOBAL_CONFIG_EX *config);
QUILM_API int QuilmHandlerInitializeEx(const QUILM_GLOBAL_CONFIG_EX *config);
QUILM_API int QuilmHandlerDeinitialize(void);
QUILM_API int QuilmSetUserAgent(const QUILM_WCHAR *agent);
QUILM_API int QuilmSetScanMode(uint32_t mode);
QUILM_API int QuilmGetScanMode(uint32_t *mode);
QUILM_API int RegisterQuilmHandlerEventCallback(QUILM_EVENT_CALLBACK callback, void *user);
QUILM_API int RegisterQuilmHandlerUpdateProgressCallback(QUILM_UPDATE_PROGRESS_CALLBACK callback,
                                                         void *user);
QUILM_API int RegisterQuilmHandlerAskUpdateCallback(QUILM_ASK_UPDATE_CALLBACK callback,
                                                    void *user);
QUILM_API int QuilmSetServerConfigEx(const QUILM_SERVER_CONFIG_EX *config);
QUILM_API int QuilmCachePurge(void);
QUILM_API int QuilmLoadDefaultSSLOptionEx(uint32_t version, QUILM_SSL_OPTION *options);
QUILM_API int QuilmSetSSLOptionsEx(const QUILM_SSL_OPTION *options);
QUILM_API int QuilmGetSSLOptionsEx(QUILM_SSL_OPTION *options);
QUILM_API int QuilmGetQueryTimeout(uint32_t *timeout_ms);
QUILM_API int QuilmSetQueryTimeout(uint32_t timeout_ms);
QUILM_API int QuilmSetForceQueryPeriod(uint32_t seconds);
/* timeout_ms in and out; detail and total_seconds out. */
QUILM_API int QuilmChkServerStatusEx(const QUILM_SERVER_CONFIG_EX *server,
                                     const QUILM_SSL_OPTION *options, uint32_t *timeout_ms,
                                     uint32_t *detail, double *total_seconds);
/* Without buffers: QUILM_ERR_BUFFER_TOO_SMALL and the sizes the texts need (with their
 * NUL) in the lengths. With buffers of those sizes: 0 and both texts. */
QUILM_API int QuilmErrorStr(int32_t code, int32_t detail, char *error_text, uint64_t *error_len,
                            char *detail_text, uint64_t *detail_len);
QUILM_API int QuilmGetBloomFilterPatternVersion(uint32_t *version);
QUILM_API int QuilmQueryRemoteServerPtnInfoEx(const QUILM_SERVER_CONFIG_EX *server,
                                              const QUILM_SSL_OPTION *options,
                                              uint32_t *timeout_ms, QUILM_PTN_INFO *info);
QUILM_API int QuilmTryUpdateNopralComponentsEx(uint32_t server_version,
                                               const QUILM_SERVER_CONFIG_EX *server,
                                               const QUILM_SSL_OPTION *options,
                                               uint32_t timeout_ms,
                                               QUILM_DOWNLOAD_PROGRESS_CALLBACK progress,
                                               void *user, uint32_t *out);
/* The engine's cloud lookups, with the arguments of the engine's query handle. */
QUILM_API int32_t QuilmQuery(void *handle, uint32_t kind, const uint8_t *data, uint32_t length,
                             uint8_t **result, uint32_t *result_length, uint32_t timeout_ms,
                             void **bucket);
QUILM_API int32_t QuilmFreeBucket(void *handle, void *bucket);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define QUILM_LAYOUT(cond, what) static_assert(cond, what)
#else
#define QUILM_LAYOUT(cond, what) _Static_assert(cond, what)
#endif
QUILM_LAYOUT(sizeof(QUILM_WCHAR) == 4, "wide unit");
QUILM_LAYOUT(sizeof(QUILM_GLOBAL_CONFIG) == 12316, "global configuration");
QUILM_LAYOUT(offsetof(QUILM_GLOBAL_CONFIG, qwCacheEntries) == 16, "global configuration");
QUILM_LAYOUT(offsetof(QUILM_GLOBAL_CONFIG, wszWorkDir) == 24, "global configuration");
QUILM_LAYOUT(offsetof(QUILM_GLOBAL_CONFIG, wszTempDir) == 4120, "global configuration");
QUILM_LAYOUT(offsetof(QUILM_GLOBAL_CONFIG, wszPatternDir) == 8216, "global configuration");
QUILM_LAYOUT(sizeof(QUILM_GLOBAL_CONFIG_EX) == 16552, "extended global configuration");
QUILM_LAYOUT(offsetof(QUILM_GLOBAL_CONFIG_EX, dwQueryRetry) == 12316, "extended global");
QUILM_LAYOUT(offsetof(QUILM_GLOBAL_CONFIG_EX, dwQueryFlags) == 12320, "extended global");
QUILM_LAYOUT(offsetof(QUILM_GLOBAL_CONFIG_EX, dwCacheMode) == 12336, "extended global");
QUILM_LAYOUT(offsetof(QUILM_GLOBAL_CONFIG_EX, bCacheEnabled) == 12340, "extended global");
QUILM_LAYOUT(offsetof(QUILM_GLOBAL_CONFIG_EX, wszLogDir) == 12352, "extended global");
QUILM_LAYOUT(offsetof(QUILM_GLOBAL_CONFIG_EX, bEnableScheduledThread) == 16547, "extended global");
QUILM_LAYOUT(sizeof(QUILM_SERVER_CONFIG) == 8712, "server configuration");
QUILM_LAYOUT(sizeof(QUILM_SERVER_CONFIG_EX) == 8720, "extended server configuration");
QUILM_LAYOUT(offsetof(QUILM_SERVER_CONFIG_EX, base.wszServerPath) == 8, "server configuration");
QUILM_LAYOUT(offsetof(QUILM_SERVER_CONFIG_EX, base.bUseProxy) == 4104, "server configuration");
QUILM_LAYOUT(offsetof(QUILM_SERVER_CONFIG_EX, base.wszProxyHost) == 4108, "server configuration");
QUILM_LAYOUT(offsetof(QUILM_SERVER_CONFIG_EX, base.dwProxyPort) == 8204, "server configuration");
QUILM_LAYOUT(offsetof(QUILM_SERVER_CONFIG_EX, base.wszProxyUser) == 8208, "server configuration");
QUILM_LAYOUT(offsetof(QUILM_SERVER_CONFIG_EX, base.wszProxyPassword) == 8464,
             "server configuration");
QUILM_LAYOUT(offsetof(QUILM_SSL_OPTION, dwVerifyPeer) == 8, "SSL options");
QUILM_LAYOUT(offsetof(QUILM_EVENT, dwParam) == 4, "event");
QUILM_LAYOUT(offsetof(QUILM_EVENT, iVersion) == 16, "event");
QUILM_LAYOUT(offsetof(QUILM_PTN_INFO, dSize) == 8, "pattern information");
QUILM_LAYOUT(offsetof(QUILM_PTN_INFO, iDetail) == 16, "pattern information");

/* Test hooks of this stand-in. */
#include "quilmhdler/quilm_standin.h"

#endif
