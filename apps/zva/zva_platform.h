/* The platform calls of the agent host that the run modes need, kept behind small
 * functions: a worker that follows its supervisor, and the end of a script's child
 * processes. */
#ifndef ZVA_PLATFORM_H
#define ZVA_PLATFORM_H

#include <sys/types.h>

/* For a process just forked by parent: sig comes to it when its parent ends, and at
 * once when parent is gone already (it went between the fork and this call). False
 * when the system cannot tell it. */
bool AgentPlatformSignalAtParentDeath(pid_t parent, int sig);

/* Sends sig to every descendant of the calling process that is still in its session
 * (a daemon a script started has a session of its own and is left alone). The
 * descendants are stopped first, until no new one appears, so that none forks away
 * between the look and the signal. Returns how many got it. Only calls that are safe
 * in a process that is about to _exit (no allocation but the stack). */
int AgentPlatformSignalDescendants(int sig);

#endif
