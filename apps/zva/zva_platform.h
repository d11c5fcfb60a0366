/* The platform calls of the agent host that the run modes need, kept behind small
 * functions: a worker that follows its supervisor, the commands a script starts, and
 * the end of a script's child processes. */
#ifndef ZVA_PLATFORM_H
#define ZVA_PLATFORM_H

#include <signal.h>
#include <sys/types.h>

/* For a process just forked by parent: sig comes to it when its parent ends, and at
 * once when parent is gone already (it went between the fork and this call). False
 * when the system cannot tell it. */
bool AgentPlatformSignalAtParentDeath(pid_t parent, int sig);

/* Sends sig to every descendant of the calling process that is still in its session
 * (a daemon a script started has a session of its own and is left alone); after
 * AgentPlatformAdoptOrphans also to a job whose parent has ended. The
 * descendants are stopped first, until no new one appears, so that none forks away
 * between the look and the signal. Returns how many got it. Only calls that are safe
 * in a process that is about to _exit (no allocation but the stack). */
int AgentPlatformSignalDescendants(int sig);

/* The background agent's lock: the file at path (made, mode 0600, when missing) opened
 * without following a link and locked exclusively without waiting. The descriptor
 * (close-on-exec; the lock holds while any process that inherited it keeps it open),
 * else -1 when another process holds the lock, or -2 when the file cannot be used:
 * *why says why (a link, not a regular file, another user's, the open's or the lock's
 * error). */
int AgentPlatformLockFile(const char *path, const char **why);

/* The background start: a new session for the agent (setsid), which the supervisor
 * and its workers inherit. False (errno set) when none could be made. */
bool AgentPlatformNewSession();

/* Sends sig to every process of the agent's own session (above) but the caller and
 * spare (the supervisor, for a worker), whatever its parent now is, so a background
 * job a script left behind is reached too; a command that made a session of its own
 * is left alone. Nothing is sent outside that session (a foreground run). Stops them
 * first, as above; the same calls only. Returns how many got it. */
int AgentPlatformSignalSession(int sig, pid_t spare);

/* Ends what is left of that session: SIGTERM, up to graceMs for the processes to go,
 * then SIGKILL for the rest. Returns how many got the SIGTERM. */
int AgentPlatformEndSession(pid_t spare, long graceMs);

/* From outside a session (the starter of a background agent): SIGKILL to every
 * process of session (stopped first, as above), again until none is left or waitMs
 * have passed. Nothing is sent to the caller's own session. Returns how many
 * processes got it (each counted once). */
int AgentPlatformKillSession(pid_t session, long waitMs);

/* True when pid is a process (an ended one included) of session. */
bool AgentPlatformInSession(pid_t pid, pid_t session);

/* Waits up to ms for fd to have input (or its end) or for one of signals, which the
 * caller has blocked. 1: input; 2: a signal came, *sig says which (taken); 0: the
 * time is up; -1: errno says why. */
int AgentPlatformWaitInput(int fd, long ms, const sigset_t *signals, int *sig);

/* Starts "/bin/sh -c command" with no signal blocked and every signal's action the
 * default (the script thread blocks some and ignores others: a command must not
 * inherit that). With stdio 0 or 1 the child's standard input or output is fd. The
 * child's pid, or -1 with errno set. The reaper below leaves the command to
 * AgentPlatformWaitShell, which every caller uses for it. */
pid_t AgentPlatformSpawnShell(const char *command, int stdio, int fd);

/* Waits for a command of AgentPlatformSpawnShell (as waitpid(pid, status, 0), again
 * after EINTR) and hands it back to the reaper. The pid, or -1 with errno set. */
pid_t AgentPlatformWaitShell(pid_t pid, int *status);

/* The foreground start: the agent becomes the reaper of its descendants, so that a
 * process whose parent ends (a job a script left in the background once its shell has
 * returned) is handed to the agent, not to init, and the walk along parent links above
 * reaches it. Such processes must then be reaped: AgentPlatformReapOrphans. False
 * (errno set) when the system cannot do it. */
bool AgentPlatformAdoptOrphans();

/* True once AgentPlatformAdoptOrphans succeeded. */
bool AgentPlatformAdoptsOrphans();

/* One pass of the reaper, to be made now and then once AgentPlatformAdoptOrphans
 * succeeded: reaps the child processes that have ended, by pid, and never one that
 * somebody may still wait for: no command of AgentPlatformSpawnShell before its
 * AgentPlatformWaitShell, no child that ended after the pass before (a wait for it may
 * be on its way). Returns how many it reaped. Touches nothing that exit() destroys. */
int AgentPlatformReapOrphans();

/* The end of a foreground agent that adopts orphans: SIGTERM to every descendant still
 * in its session (the jobs its script left in the background included), SIGKILL to
 * those still there after graceMs; the ended children are reaped meanwhile. Returns
 * how many got SIGTERM; 0 when the agent adopts none. */
int AgentPlatformEndDescendants(long graceMs);

#endif
