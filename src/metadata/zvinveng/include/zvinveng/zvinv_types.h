/* Records of a metadata query and of the inventory engine's metrics, with the bit
 * sets they carry and the engine's status codes.
 *
 * The question (metadata_input_s) and the answer (metadata_output_s) cross three
 * components: the query client fills the input and reads the output, the metadata
 * inventory module carries both through its query event and computes missing items
 * in its callbacks, and the inventory engine answers from its caches. The layouts
 * are fixed (checked below); each record opens with {version, bytes after the
 * header}. */
#ifndef ZVINV_TYPES_H
#define ZVINV_TYPES_H

#include <stddef.h>
#include <stdint.h>

#define ZVINV_API __attribute__((visibility("default")))

#define ZVINV_RECORD_VERSION 1u
/* Bytes after {version, recordSize} of each record. */
#define ZVINV_INPUT_RECORD_SIZE 72u
#define ZVINV_OUTPUT_RECORD_SIZE 160u

#define ZVINV_ENGINE_VERSION "1.1.1035"
#define ZVINV_VERSION_FIELD_SIZE 32
/* One signer name: NUL-terminated text in a fixed 257-byte slot. */
#define ZVINV_SIGNER_NAME_SIZE 257

#define ZVINV_MD5_SIZE 16
#define ZVINV_SHA1_SIZE 20
#define ZVINV_SHA256_SIZE 32

/* Item bits: queryFlags of both records (wanted in the input, held in the output). */
enum {
    ZVINV_QUERY_SIZE = 0x1,
    ZVINV_QUERY_SHA1 = 0x2,
    ZVINV_QUERY_SHA256 = 0x4,
    ZVINV_QUERY_MD5 = 0x8,
    ZVINV_QUERY_SIGNERS = 0x10,
    ZVINV_QUERY_PATH_SHA1 = 0x20,
    ZVINV_QUERY_FEEDBACK = 0x40,
    ZVINV_QUERY_MTIME = 0x80,
    ZVINV_QUERY_FILE_TYPE = 0x100
};

/* Key-field bits: fileOperation of the input; the fields that identify the file in
 * the caches, compared in this order. */
enum {
    ZVINV_KEY_PATH = 0x1,
    ZVINV_KEY_SIZE = 0x2,
    ZVINV_KEY_MTIME = 0x4,
    ZVINV_KEY_DEVICE_ID = 0x8,
    ZVINV_KEY_FILE_ID = 0x10,
    ZVINV_KEY_CTIME = 0x20 /* the change time: set by the kernel on every write, by no user */
};

/* Operation bits: invOperation of the input. Other bits are kept, not read. */
enum {
    ZVINV_OP_UPDATE_CACHE = 0x1, /* store a computed answer */
    ZVINV_OP_CACHE_ONLY = 0x4    /* hash cache: never wait, never compute */
};

/* Status codes of the engine (unsigned 32-bit). A computing callback's own non-zero
 * status passes through a query unchanged. */
enum {
    ZVINV_STATUS_OK = 0,
    ZVINV_STATUS_FAILURE = 1,
    ZVINV_STATUS_NO_MEMORY = 2,
    ZVINV_STATUS_INVALID_PARAMETER = 3,
    ZVINV_STATUS_LOCK_FAILED = 5,
    ZVINV_STATUS_UNLOCK_FAILED = 6,
    ZVINV_STATUS_FILE_OPEN_FAILED = 7,
    ZVINV_STATUS_INACTIVE = 8,
    ZVINV_STATUS_NOT_INITED = 100,
    ZVINV_STATUS_INITED = 101,
    ZVINV_STATUS_INVALID_CALLBACK = 102,
    ZVINV_STATUS_ALREADY_EXISTS = 201,
    ZVINV_STATUS_UNSUPPORTED = 312,
    ZVINV_STATUS_CONFIG_NOT_FOUND = 600,
    ZVINV_STATUS_CONFIG_INVALID = 601
};

/* Cache types of the plain interface. */
enum {
    ZVINV_CACHE_HASH = 0,
    ZVINV_CACHE_FILE_TYPE = 1
};

typedef char zvinv_signer_name_t[ZVINV_SIGNER_NAME_SIZE];

/* The question; written by the caller, never changed by the engine or callbacks. */
typedef struct metadata_input_s {
    uint32_t version;       /* 1 */
    uint32_t recordSize;    /* 72 */
    const char *vmId;       /* may be null; copied into cache keys, never compared */
    const char *path;       /* may be null: taken as the empty text */
    uint64_t ctime;         /* change time in nanoseconds, 0 when not given; compared for
                               equality only (the 8 bytes once reserved) */
    uint64_t size;          /* 0 when not given */
    uint64_t mtime;         /* 0 when not given; compared for equality only */
    uint64_t deviceID;
    uint64_t fileID;
    uint32_t fileOperation; /* ZVINV_KEY_* bits */
    uint32_t invOperation;  /* ZVINV_OP_* bits */
    uint32_t queryFlags;    /* ZVINV_QUERY_* bits wanted */
} metadata_input_s;

/* The answer; zeroed by the caller (apart from its header) before the query. A value
 * field is valid only when its bit is set in queryFlags. */
typedef struct metadata_output_s {
    uint32_t version;       /* 1 */
    uint32_t recordSize;    /* 160 */
    uint32_t queryFlags;    /* ZVINV_QUERY_* bits held */
    uint64_t size;
    uint64_t modificationTime;
    uint8_t reserved[16];
    uint8_t fileSHA1[ZVINV_SHA1_SIZE];
    uint8_t fileSHA256[ZVINV_SHA256_SIZE];
    uint8_t fileMD5[ZVINV_MD5_SIZE];
    uint8_t filePathSHA1[ZVINV_SHA1_SIZE];
    uint32_t signerCount;
    /* signerCount names, allocated with array-new (new zvinv_signer_name_t[n]) and
     * owned by the record: whoever fills the field delete[]s what it held first, the
     * record's owner delete[]s the last one. Null when there are none. */
    zvinv_signer_name_t *signers;
    int32_t fileTypeMajor;
    int32_t fileTypeMinor;
    int32_t feedback;       /* non-zero means set */
    uint32_t cacheExistence; /* 1: answered whole by a cache or computed this time */
} metadata_output_s;

/* A computing callback: fills the wanted items that the output lacks, sets their
 * bits and returns 0; any other value fails the query and nothing is stored. It runs
 * in the querying thread with no engine lock held; userData is the query's own. */
typedef int32_t (*zvinv_query_cb_t)(metadata_input_s *metaIn, metadata_output_s *metaOut,
                                    void *userData);

typedef struct metadata_query_fptrs_s {
    zvinv_query_cb_t hashCallback;     /* hash items; used by the hash cache */
    zvinv_query_cb_t fileTypeCallback; /* file type; used by the file-type cache */
} metadata_query_fptrs_s;

/* Metrics snapshot; counters since the last reset. */
typedef struct zvinv_metrics_s {
    char version[ZVINV_VERSION_FIELD_SIZE]; /* "1.1.1035", NUL-padded */
    int64_t cacheQuery;
    int64_t cacheMiss;
    int64_t cacheHit;
    int64_t cachePartialHit;
    int64_t cacheOutOfDate;
    int64_t cacheWipeOuts;
    int64_t fileTypeCacheHit;
    int64_t fileTypeCacheMiss;
    int64_t fileTypeCacheOutOfDate;
    int64_t fileTypeCacheWipeOuts;
    int64_t fileTypeNumOfHelpFuncCalled;
    int64_t numOfCacheUpdateMetaDataSuccess;
    int64_t numOfCacheUpdateMetaDataFailure;
    int64_t reserved[5];
    int64_t numOfHelpFuncCalled;
    int64_t numOfWaitInHashCalculation;
} zvinv_metrics_s;

/* Log callback: level (0 FATAL .. 4 DEBUG), source line, function, source file,
 * message (at most 511 characters) and the message's full formatted length. */
typedef void (*zvinv_log_cb_t)(uint32_t level, uint32_t line, const char *function,
                               const char *file, const char *message, uint32_t length);

#ifdef __cplusplus
#define ZVINV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZVINV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

ZVINV_STATIC_ASSERT(sizeof(void *) == 8, "records are laid out for a 64-bit data model");
ZVINV_STATIC_ASSERT(sizeof(metadata_input_s) == 8 + ZVINV_INPUT_RECORD_SIZE, "input size");
ZVINV_STATIC_ASSERT(offsetof(metadata_input_s, vmId) == 8, "input vmId");
ZVINV_STATIC_ASSERT(offsetof(metadata_input_s, path) == 16, "input path");
ZVINV_STATIC_ASSERT(offsetof(metadata_input_s, ctime) == 24, "input ctime");
ZVINV_STATIC_ASSERT(offsetof(metadata_input_s, size) == 32, "input size field");
ZVINV_STATIC_ASSERT(offsetof(metadata_input_s, mtime) == 40, "input mtime");
ZVINV_STATIC_ASSERT(offsetof(metadata_input_s, deviceID) == 48, "input deviceID");
ZVINV_STATIC_ASSERT(offsetof(metadata_input_s, fileID) == 56, "input fileID");
ZVINV_STATIC_ASSERT(offsetof(metadata_input_s, fileOperation) == 64, "input fileOperation");
ZVINV_STATIC_ASSERT(offsetof(metadata_input_s, invOperation) == 68, "input invOperation");
ZVINV_STATIC_ASSERT(offsetof(metadata_input_s, queryFlags) == 72, "input queryFlags");

ZVINV_STATIC_ASSERT(sizeof(metadata_output_s) == 8 + ZVINV_OUTPUT_RECORD_SIZE, "output size");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, queryFlags) == 8, "output queryFlags");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, size) == 16, "output size field");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, modificationTime) == 24, "output mtime");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, reserved) == 32, "output reserved");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, fileSHA1) == 48, "output SHA-1");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, fileSHA256) == 68, "output SHA-256");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, fileMD5) == 100, "output MD5");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, filePathSHA1) == 116, "output path SHA-1");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, signerCount) == 136, "output signerCount");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, signers) == 144, "output signers");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, fileTypeMajor) == 152, "output type major");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, fileTypeMinor) == 156, "output type minor");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, feedback) == 160, "output feedback");
ZVINV_STATIC_ASSERT(offsetof(metadata_output_s, cacheExistence) == 164, "output cacheExistence");
ZVINV_STATIC_ASSERT(sizeof(zvinv_signer_name_t) == 257, "signer slot");

ZVINV_STATIC_ASSERT(sizeof(metadata_query_fptrs_s) == 16, "callback pair");
ZVINV_STATIC_ASSERT(offsetof(metadata_query_fptrs_s, fileTypeCallback) == 8, "callback pair");

ZVINV_STATIC_ASSERT(sizeof(zvinv_metrics_s) == 192, "metrics size");
ZVINV_STATIC_ASSERT(offsetof(zvinv_metrics_s, cacheQuery) == 32, "metrics cacheQuery");
ZVINV_STATIC_ASSERT(offsetof(zvinv_metrics_s, cacheWipeOuts) == 72, "metrics cacheWipeOuts");
ZVINV_STATIC_ASSERT(offsetof(zvinv_metrics_s, fileTypeCacheHit) == 80, "metrics ft hit");
ZVINV_STATIC_ASSERT(offsetof(zvinv_metrics_s, fileTypeNumOfHelpFuncCalled) == 112, "metrics ft calls");
ZVINV_STATIC_ASSERT(offsetof(zvinv_metrics_s, numOfCacheUpdateMetaDataFailure) == 128, "metrics update failure");
ZVINV_STATIC_ASSERT(offsetof(zvinv_metrics_s, reserved) == 136, "metrics reserved");
ZVINV_STATIC_ASSERT(offsetof(zvinv_metrics_s, numOfHelpFuncCalled) == 176, "metrics calls");
ZVINV_STATIC_ASSERT(offsetof(zvinv_metrics_s, numOfWaitInHashCalculation) == 184, "metrics waits");

#endif
