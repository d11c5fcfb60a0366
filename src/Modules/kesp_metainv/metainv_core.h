/* The metadata inventory module (libkesp_metainv, ID 0x419000): it owns the
 * inventory engine, gives it the two computing callbacks (HashHelper, FileTypeHelper),
 * answers the query events of the metadata query client, keeps the credential cache,
 * takes the hash size limit from the VM configuration and fills its part of the
 * daemon's metrics. */
#ifndef METAINV_CORE_H
#define METAINV_CORE_H

#include <stdint.h>

#include <atomic>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ioplugin.h"
#include "kespcommon/lock_mutex.h"
#include "metainv_credential_cache.h"
#include "kesp_utilMetaInv/metainv_util.h"
#include "zvinveng/zvinv_types.h"

/* States of the module context. */
#define METAINV_STATE_INACTIVE 0
#define METAINV_STATE_ACTIVE 1

/* Hash size limit before the first VM configuration arrives: none. */
#define METAINV_HASH_SIZE_LIMIT_NONE UINT64_MAX
/* Bytes per MiB of maxHashFileSizeMB. */
#define METAINV_BYTES_PER_MB 1048576ull

/* Waiting for events in flight when stopping: sleeps of at most this long, for the
 * module's share of the stop budget (KESP_STOP_SHARE_METAINV_MS). */
#define METAINV_STOP_WAIT_MS 100

/* The module's argument string: at most this many characters are parsed. */
#define METAINV_ARGS_BUFFER_SIZE 512
#define METAINV_PROCFS_PATH_SIZE 1024
#define METAINV_DEFAULT_PROCINFO_TABLE_ENABLE 1
#define METAINV_DEFAULT_PROCINFO_TABLE_CAPACITY 20000
#define METAINV_DEFAULT_PROCFS_PATH "/proc"
#define METAINV_DEFAULT_DEBUG 0

/* Bytes read from a file per step of the digest loop. */
#define METAINV_HASH_READ_SIZE 4096

/* Running platform on which the hash size limit applies. */
#define METAINV_PLATFORM_SIZE_LIMITED 1

/* Option passed to the scan engine's data-type call. */
#define METAINV_DATATYPE_OPTION 144
/* File type recorded when the engine cannot tell. */
#define METAINV_FILE_TYPE_FAILED (-2)

/* Byte offsets of the module's fields in the metrics body (type-6 result). */
#define METAINV_METRICS_VERSION_OFFSET 456
#define METAINV_METRICS_CACHE_OFFSET 488         /* cacheQuery .. fileTypeNumOfHelpFuncCalled */
#define METAINV_METRICS_CACHE_COUNT 11
#define METAINV_METRICS_HELP_CALLS_OFFSET 696    /* numOfHelpFuncCalled */
#define METAINV_METRICS_HASH_WAITS_OFFSET 704    /* numOfWaitInHashCalculation */

/* Settings from the argument string; process-wide, logged and otherwise unused. */
typedef struct metainv_settings_t {
    int procinfo_table_enable;
    int procinfo_table_capacity;
    char procfs_path[METAINV_PROCFS_PATH_SIZE];
} metainv_settings_t;

extern "C" {
KESP_API extern int process_info_table_enable_from_parse;
KESP_API extern int process_info_table_debug;

/* The engine's computing callbacks. */
KESP_API int32_t HashHelper(metadata_input_s *metaIn, metadata_output_s *metaOut,
                            void *userData);
KESP_API int32_t FileTypeHelper(metadata_input_s *metaIn, metadata_output_s *metaOut,
                                void *userData);
/* The engine's log messages into the daemon log. */
KESP_API void ZVInvLogCallback(uint32_t level, uint32_t line, const char *function,
                               const char *file, const char *message, uint32_t length);

/* An io-plugin over a file opened read-only by path (regular files only), or null. */
KESP_API KXIOPlugIn *CreateMetaInvIOPlugin(const char *path);
/* Closes the plug-in's file and frees it; null is fine. */
KESP_API void FreeMetaInvIOPlugin(KXIOPlugIn *plugin);
/* The descriptor of a plug-in that CreateMetaInvIOPlugin made (for inspection). */
KESP_API int MetaInvIOPluginDescriptor(const KXIOPlugIn *plugin);
}

/* The running platform: the daemon program's exported kesp_running_platform, looked
 * up at run time (0 when the process has none). */
KESP_API int MetaInvRunningPlatform();
/* Looks kesp_running_platform up again (the module's init does so). */
KESP_API void MetaInvResolvePlatform();

/* A copy of the settings parsed from the argument string. */
KESP_API metainv_settings_t MetaInvSettings();

class KESP_API MetaInvCore {
public:
    MetaInvCore();
    ~MetaInvCore();

    int Init(const char *args);
    int Start();
    int NotifyStop();
    int Stop();
    int ReceiveEvent(kesp_event *event);

    /* For inspection. */
    int32_t State();
    uint64_t HashSizeLimit() const { return m_hashSizeLimit.load(std::memory_order_relaxed); }
    int32_t InFlight();
    CredentialCache &Credentials() { return m_credentials; }

private:
    MetaInvCore(const MetaInvCore &) = delete;
    MetaInvCore &operator=(const MetaInvCore &) = delete;

    int HandleQuery(kesp_event *event);
    int HandleVmConfig(kesp_event *event);
    int HandleMetrics(kesp_event *event);
    int HandleCredential(kesp_event *event);

    int32_t m_state;
    LockMutex m_mutex; /* initialisation, stopping and the state check of every event */
    CredentialCache m_credentials;
    volatile int32_t m_inFlight; /* events being handled; atomic counters only */
    std::atomic<uint64_t> m_hashSizeLimit;
};

#endif
