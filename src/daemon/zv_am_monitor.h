/* The monitor process of the daemon program: detaches with a double fork, claims the
 * pid file, forks workers and restarts them under its policy, and passes SIGTERM,
 * SIGUSR1 and SIGUSR2 on to its process group. */
#ifndef ZV_AM_MONITOR_H
#define ZV_AM_MONITOR_H

#include <stdint.h>
#include <sys/types.h>

/* The monitor's interface takes in its pid file and its log. */
#include "zv_am_monitor_log.h"
#include "zv_am_pidfile.h"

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

/* Becomes the monitor. Returns 0 in a new worker, 1 in the starting process when
 * another daemon runs; every other path ends the calling process. */
int do_daemon(const char *work_dir);

#endif
