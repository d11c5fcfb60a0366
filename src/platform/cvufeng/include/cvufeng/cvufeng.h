/* libcvufeng: the rating client of the file-reputation service, as the reputation
 * module calls it. Two parts: the rating engine (CV_VR_: options, hash handles, the
 * rating itself) and the context engine (CV_UF_: client handles, engine version).
 * Calls whose result is read return 1 for success, except CV_VR_setOption, which
 * returns a value above 0. This is our own stand-in (README.md): it keeps no
 * connection and answers from a script. */
#ifndef CVUFENG_H
#define CVUFENG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

/* Log levels of the client. */
typedef enum CV_VR_LOG_LEVEL {
    CV_VR_LOG_CRITICAL = 0,
    CV_VR_LOG_ERROR = 1,
    CV_VR_LOG_WARNING = 2,
    CV_VR_LOG_INFO = 3,
    CV_VR_LOG_DEBUG = 4
} CV_VR_LOG_LEVEL;
typedef CV_VR_LOG_LEVEL CV_UF_LOG_LEVEL;

/* Log output of the client: (level, function, file, line, component, flags, text,
 * text length) -> 0. The check callback says whether a level is wanted. */
typedef int (*CV_VR_WRITE_LOG_CB)(CV_VR_LOG_LEVEL level, const char *function, const char *file,
                                  unsigned line, const char *component, int flags,
                                  const char *text, size_t length);
typedef bool (*CV_VR_CHECK_LOG_CB)(CV_VR_LOG_LEVEL level);
typedef CV_VR_WRITE_LOG_CB CV_UF_WRITE_LOG_CB;
typedef CV_VR_CHECK_LOG_CB CV_UF_CHECK_LOG_CB;

/* Option ids of CV_VR_setOption. */
#define CV_VR_OPTION_RS_INFO 1
#define CV_VR_OPTION_PROXY_INFO 2
#define CV_VR_OPTION_RATING_TYPE 3
#define CV_VR_OPTION_CACHE_SIZE 4
#define CV_VR_OPTION_RS_TIMEOUT 6
#define CV_VR_OPTION_RS_CONN_TIMEOUT 8
#define CV_VR_OPTION_RATING_PROTOCOL 9
#define CV_VR_OPTION_AUTH_TOKEN 12
#define CV_VR_OPTION_SSL_MIN_VERSION 16
#define CV_VR_OPTION_SSL_VERIFYPEER 17
#define CV_VR_OPTION_SSL_VERIFYHOST 18
#define CV_VR_OPTION_SSL_CIPHER_SUITES 19

/* Option value records, in the machine's byte order. */
#define CV_VR_RS_HOST_SIZE 258
typedef struct CV_VR_RS_INFO {
    uint16_t port;
    char host[CV_VR_RS_HOST_SIZE];
} CV_VR_RS_INFO;

#define CV_VR_PROXY_HOST_SIZE 257
#define CV_VR_PROXY_USER_SIZE 33
#define CV_VR_PROXY_PASSWORD_SIZE 65
typedef struct CV_VR_PROXY_INFO {
    uint32_t type;
    uint16_t port;
    char host[CV_VR_PROXY_HOST_SIZE];
    char user[CV_VR_PROXY_USER_SIZE];
    char password[CV_VR_PROXY_PASSWORD_SIZE];
    char reserved[3];
} CV_VR_PROXY_INFO;

/* Option of a client handle. */
#define CV_UF_HANDLE_OPTION_GUID 2

/* Hash kinds of a hash handle. */
#define CV_VR_HASH_MD5 0
#define CV_VR_HASH_SHA1 1

/* Reply text of a rating, NUL-terminated. */
#define CV_VR_REPLY_SIZE 4096

/* One rating: the caller's record. */
typedef struct tagCV_VR_RATE_DATA {
    uint32_t status;         /* filled by the client */
    uint8_t reserved1[20];
    void *hashHandle;        /* the request's hash handle */
    uint32_t replyLength;    /* filled by the client */
    char reply[CV_VR_REPLY_SIZE];
} tagCV_VR_RATE_DATA;

/* A key/value item sent with a rating. */
#define CV_VR_ITEM_TEXT 1
typedef struct tagCV_VR_KV_ITEM {
    int32_t kind; /* CV_VR_ITEM_TEXT */
    const char *key;
    const char *value;
} tagCV_VR_KV_ITEM;

/* A client handle (one connection context). */
typedef struct _tagCV_UF_CTX_HANDLE_INTERNAL _tagCV_UF_CTX_HANDLE_INTERNAL;

KESP_API int CV_VR_initLog(bool on, CV_VR_WRITE_LOG_CB write_cb, CV_VR_CHECK_LOG_CB check_cb);
KESP_API int CV_UF_initLog(bool on, CV_UF_WRITE_LOG_CB write_cb, CV_UF_CHECK_LOG_CB check_cb);
KESP_API int CV_VR_enableLog(bool on);

KESP_API int CV_VR_initEng(const char *service, const char *product, int flags);
KESP_API int CV_VR_uninitEng(void);
KESP_API int CV_VR_setOption(int option, const void *value, size_t size);
KESP_API int CV_VR_purgeCache(void);

KESP_API int CV_UF_initEng(const char *service, const char *product, int flags);
KESP_API int CV_UF_getEngineVersion(int *major, int *minor, int *build, int flags);
KESP_API int CV_UF_uninitEng(void);
KESP_API int CV_UF_initHandle(_tagCV_UF_CTX_HANDLE_INTERNAL **handle);
KESP_API int CV_UF_uninitHandle(_tagCV_UF_CTX_HANDLE_INTERNAL **handle);
KESP_API int CV_UF_cleanHandle(_tagCV_UF_CTX_HANDLE_INTERNAL *handle);
KESP_API int CV_UF_setHandleOption(_tagCV_UF_CTX_HANDLE_INTERNAL *handle, int option,
                                   const void *value, size_t length);

KESP_API int CV_VR_initHashHandle(void **hashHandle);
KESP_API int CV_VR_setHashToHandle(void *hashHandle, int kind, const unsigned char *hash);
KESP_API int CV_VR_uninitHashHandle(void **hashHandle);
KESP_API int CV_VR_rateFileCtx(int a, int b, tagCV_VR_RATE_DATA *data, int c, int d,
                               const tagCV_VR_KV_ITEM *items, int count,
                               _tagCV_UF_CTX_HANDLE_INTERNAL *handle);

KESP_C_END

#ifdef __cplusplus
static_assert(sizeof(CV_VR_RS_INFO) == 260, "server record");
static_assert(sizeof(CV_VR_PROXY_INFO) == 364, "proxy record");
static_assert(offsetof(CV_VR_PROXY_INFO, host) == 6, "proxy record");
static_assert(offsetof(CV_VR_PROXY_INFO, user) == 263, "proxy record");
static_assert(offsetof(CV_VR_PROXY_INFO, password) == 296, "proxy record");
static_assert(offsetof(tagCV_VR_RATE_DATA, hashHandle) == 24, "rating record");
static_assert(offsetof(tagCV_VR_RATE_DATA, replyLength) == 32, "rating record");
static_assert(offsetof(tagCV_VR_RATE_DATA, reply) == 36, "rating record");
static_assert(sizeof(tagCV_VR_RATE_DATA) >= 4132, "rating record");
#endif

#endif
