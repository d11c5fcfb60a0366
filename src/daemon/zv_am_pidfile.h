/* The daemon's pid file: the starting process's check for a running daemon, the
 * monitor's claim under an exclusive lock and its removal by the monitor. */
#ifndef ZV_AM_PIDFILE_H
#define ZV_AM_PIDFILE_H

#include <sys/types.h>

#include <string>

/* Is pid a running daemon program: alive and its /proc/<pid>/cmdline starts with
 * expected_cmdline. */
bool zv_real_zv_am(long pid, const char *expected_cmdline);
/* The program's own check, with the fixed command line. */
bool real_zv_am(long pid);

/* Starting process's check of the pid file: true when another daemon runs. */
bool zv_check_pidfile(const char *path, const char *process_name, const char *cmdline);

/* The pid of the running daemon that the pid file at path names (alive, the daemon's
 * command line, not the caller), else 0: no file, no number in it, or none runs. */
long zv_pidfile_running_daemon(const char *path, const char *cmdline);

/* The working folder's lock: a worker started alone (-n) and a daemon's monitor hold an
 * exclusive lock on their working folder from their start to their end (the monitor's
 * workers share it), so that two processes never run on one working folder. */
enum {
    ZV_WORK_DIR_HELD = -1,     /* another process holds it */
    ZV_WORK_DIR_UNLOCKED = -2  /* the folder cannot be locked here: the start goes on */
};
/* The descriptor that holds the lock (close-on-exec; closing it releases the lock),
 * or ZV_WORK_DIR_HELD / ZV_WORK_DIR_UNLOCKED. */
int zv_lock_work_dir(const char *work_dir);

/* The monitor's claim of the pid file, under an exclusive lock, without following a
 * link at the path nor writing through a second name of the file. */
enum ZvPidClaim {
    ZV_PID_CLAIMED = 0,   /* the file holds our pid */
    ZV_PID_RUNNING = 1,   /* another daemon holds it: the monitor must end with status 1 */
    ZV_PID_UNWRITTEN = 2  /* no pid file could be written (why says why): the start fails */
};
ZvPidClaim zv_claim_pidfile(const char *path, pid_t self, const char *cmdline,
                            std::string *why = nullptr);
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

#endif
