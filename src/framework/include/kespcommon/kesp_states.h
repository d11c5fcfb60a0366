/* The daemon's shared-memory states: one small file, mapped by the monitor, the worker
 * and the statistics tool, that holds the statistics of the four scan caches and the
 * reason the worker is about to end (with counts per reason), so that the monitor
 * knows whether to start a new worker.
 *
 * The file has no header and no version; every field is a 32-bit integer in the
 * machine's native byte order, read and written as one aligned word. No lock guards
 * it: the worker writes while it runs, the monitor only after the worker has ended. */
#ifndef KESP_STATES_H
#define KESP_STATES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <glib.h>

#include "kespcommon/kesp_export.h"
#include "kespcommon/scancache.h"

/* Why the worker ends; the monitor restarts it after a normal exit only when set. */
enum KESP_RESTART_REASON : uint32_t {
    KESP_RESTART_REASON_NONE = 0,
    KESP_RESTART_REASON_OOM = 1,
    KESP_RESTART_REASON_IPC_HANG = 2,
    KESP_RESTART_REASON_CHANGE_THREAD_POOL = 3,
    KESP_RESTART_REASON_FD_LEAKS = 4,
};
#define KESP_RESTART_REASON_COUNT 5

/* Texts of the reasons, indexed by the reason. */
KESP_C_BEGIN
KESP_API extern const char *kesp_restart_reason_string[KESP_RESTART_REASON_COUNT];
KESP_C_END

/* Restart counts in the order OOM, IPC hang, Change Thread Pool, FD leaks. */
typedef struct _kesp_restart_reason_count {
    uint32_t oom;
    uint32_t ipc_hang;
    uint32_t change_thread_pool;
    uint32_t fd_leaks;
} kesp_restart_reason_count_t;

/* The state file's layout. */
typedef struct _kesp_states_block {
    scancache_stats stats[SCANCACHE_TYPE_COUNT]; /* indexed by scancache_type_t */
    uint32_t restart_reason;                     /* pending KESP_RESTART_REASON, 0 for none */
    uint32_t restart_count[KESP_RESTART_REASON_COUNT - 1]; /* for reasons 1 to 4 */
} kesp_states_block;

#define KESP_STATES_FILE_SIZE 164
static_assert(sizeof(kesp_states_block) == KESP_STATES_FILE_SIZE, "state file is 164 bytes");
static_assert(offsetof(kesp_states_block, stats[1]) == 36 &&
                  offsetof(kesp_states_block, stats[2]) == 72 &&
                  offsetof(kesp_states_block, stats[3]) == 108,
              "statistics blocks");
static_assert(offsetof(kesp_states_block, restart_reason) == 144, "restart reason");
static_assert(offsetof(kesp_states_block, restart_count) == 148 &&
                  offsetof(kesp_states_block, restart_count[3]) == 160,
              "restart counts");
static_assert(sizeof(kesp_restart_reason_count_t) == 16, "four counts");

class KESP_API KESPStates {
public:
    enum PROCESS_TYPE : int {
        PROCESS_TYPE_TOOL = 0,    /* the statistics option: prints and ends */
        PROCESS_TYPE_MONITOR = 1, /* supervises and restarts the worker */
        PROCESS_TYPE_WORKER = 2,  /* holds the framework and the scan caches */
    };

    static KESPStates *GetInstance();
    virtual ~KESPStates();

    void SetProcessType(PROCESS_TYPE type);
    /* A null text changes nothing. The state file's path does not depend on it: it is
     * KESPPrefix's, which follows the daemon's working folder. */
    void SetWorkingFolder(const char *folder);

    /* Opens and maps the state file. The monitor and the worker create it when missing
     * and map it for writing; the statistics tool only reads a state file that is
     * there (it creates nothing) and says its failures on standard error. False leaves
     * the reason in errno (ENOENT: no state file). */
    bool InitSharedMem();
    /* InitSharedMem, then: the monitor zeroes the block, the worker binds the scan
     * caches' statistics to it. False leaves the reason in errno. */
    bool InitStates();
    /* Reasons 1 to 4 are stored and counted; any other value clears the pending one. */
    bool SetRestartReason(KESP_RESTART_REASON reason);
    uint32_t GetAndClearRestartReason();
    bool GetRestartReasonCount(kesp_restart_reason_count_t &counts);
    void PrintStates();
    void DeinitSharedMem();
    void DeinitStates();

    /* The states' own logger; works in the monitor, where the log pipeline does not run. */
    void Logger(int severity, int line, const char *function, const char *file,
                const char *format, ...) G_GNUC_PRINTF(6, 7);

private:
    KESPStates();
    KESPStates(const KESPStates &) = delete;
    KESPStates &operator=(const KESPStates &) = delete;
    /* Unbinds, unmaps and closes without a word (a failed start has nothing to deinit). */
    void Release();
    /* A failed InitSharedMem: releases, then leaves err in errno. */
    bool InitFailed(int err);

    int m_fd;
    std::string m_working_folder;
    kesp_states_block *m_block;
    PROCESS_TYPE m_process_type;
    bool m_stats_bound; /* the scan caches write into m_block */
    bool m_read_only;   /* the tool's mapping: nothing may be stored into m_block */
};

#endif
