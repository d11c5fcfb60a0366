/* The monitor process of the daemon program: detaches with a double fork, claims the
 * pid file, forks workers and restarts them under its policy, and passes SIGTERM,
 * SIGUSR1 and SIGUSR2 on to its process group. */
#ifndef ZV_AM_MONITOR_H
#define ZV_AM_MONITOR_H

#include <stdint.h>
#include <sys/types.h>

/* Restart policy: the start times of the last 8 restarts; all 8 inside 512 seconds
 * ends the monitor, otherwise n recent starts cost 1000 ms * 2^(n-1), at most 64 s. */
const int kZvRestartRingSize = 8;
const int64_t kZvRestartWindowSec = 512;
const int64_t kZvRestartBaseDelayMs = 1000;
const int64_t kZvRestartMaxDelayMs = 64000;

struct ZvRestartRing {
    int64_t starts[kZvRestartRingSize] = {};
    int next = 0;

    /* Number of recorded starts later than now - 512 s. */
    int CountRecent(int64_t now) const;
    /* Overwrites the oldest slot with now. */
    void Record(int64_t now);
};

/* Delay before a start with count recent starts: 0 for none, else 1000 * 2^(count-1)
 * milliseconds up to 64000. */
int64_t zv_restart_delay_ms(int count);
/* True when the ring is full of recent starts: the monitor gives up. */
bool zv_restart_too_many(int count);

/* How a worker ended, from its wait status. */
enum ZvWorkerEnd {
    ZV_WORKER_EXITED = 0,    /* normal exit, whatever its status: restart only on a reason */
    ZV_WORKER_FORCE_KILLED,  /* SIGKILL: never restarted */
    ZV_WORKER_SIGNALED       /* any other signal: restarted */
};
ZvWorkerEnd zv_classify_worker_end(int status);

/* Text of a restart reason for the monitor's line; reasons above the known ones get a
 * text of their own. */
const char *zv_restart_reason_text(uint32_t reason);

/* Is pid a running daemon program: alive and its /proc/<pid>/cmdline starts with
 * expected_cmdline. */
bool zv_real_zv_am(long pid, const char *expected_cmdline);
/* The program's own check, with the fixed command line. */
bool real_zv_am(long pid);

/* Starting process's check of the pid file: true when another daemon runs. */
bool zv_check_pidfile(const char *path, const char *process_name, const char *cmdline);

/* The monitor's claim of the pid file, under an exclusive lock, without following a
 * link at the path. */
enum ZvPidClaim {
    ZV_PID_CLAIMED = 0,   /* the file holds our pid */
    ZV_PID_RUNNING = 1,   /* another daemon holds it: the monitor must end with status 1 */
    ZV_PID_UNWRITTEN = 2  /* no pid file could be written: the monitor goes on without */
};
ZvPidClaim zv_claim_pidfile(const char *path, pid_t self, const char *cmdline);
/* Tests only: a pause between the check and the write of a claim, to widen the window
 * in which two monitors could both decide to write. 0 in the program. */
extern unsigned zv_pidfile_claim_pause_us;

/* Removes the pid file when it names monitor_pid and the caller is that monitor. */
void zv_fini_pidfile_at(const char *path, pid_t self, pid_t monitor_pid);
/* The program's pid file, for the calling process. */
void fini_pidfile(void);
/* The same from a crash or abort handler: only async-signal-safe steps; the worker's
 * line goes to standard output. */
void zv_fini_pidfile_from_signal(void);

/* Becomes the monitor. Returns 0 in a new worker, 1 in the starting process when
 * another daemon runs; every other path ends the calling process. */
int do_daemon(const char *work_dir);

/* Writes one line to the monitor log when it is set and the severity is enabled. */
void zv_monitor_log(int severity, const char *file, int line, const char *function,
                    const char *format, ...) __attribute__((format(printf, 5, 6)));

#ifdef __FILE_NAME__
#define ZV_MLOG_FILE __FILE_NAME__
#else
#define ZV_MLOG_FILE __FILE__
#endif
#define ZV_MLOG(sev, fmt, ...) \
    zv_monitor_log((sev), ZV_MLOG_FILE, __LINE__, __func__, fmt, ##__VA_ARGS__)

#endif
