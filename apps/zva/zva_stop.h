/* Stop requests of a running agent (the foreground process or a background worker).
 *
 * SIGTERM is blocked in every thread of the process; one watcher thread takes it with
 * sigwait. The first SIGTERM sets the stop flag, which the script thread sees in two
 * places: a background agent waits for it between its main and shutdown methods, and
 * a Lua count hook raises an error in a script that is still busy (a main method that
 * never returns), so the script goes on to its shutdown method. The stop makes that
 * hook look at the script's next instruction, so a script that waits in short calls
 * (a loop of short commands) is cut short as soon as its call returns. The script then has a
 * grace period to finish; when the process is still there after it, or at a second
 * SIGTERM, the watcher ends the process itself, and with it the child processes the
 * script started (a command it waits for would otherwise run on alone). So no stop
 * request is ever ignored.
 *
 * A background worker follows its supervisor: it gets SIGTERM when the supervisor
 * ends (zva_platform.h), stops as at any SIGTERM, and on its way out removes the pid
 * file when the supervisor that wrote it is gone without removing it. */
#ifndef ZVA_STOP_H
#define ZVA_STOP_H

#include <sys/types.h>

#include <string>

struct lua_State;

/* The default grace period between the first SIGTERM and the forced end, and the exit
 * status of a process ended that way. */
const long kAgentStopGraceMs = 10000;
const long kAgentStopGraceMaxMs = 3600000; /* a longer setting is taken as this */
const int kAgentStopForcedExit = 1;
/* The longest a background start waits for the application's init by default (and at
 * most): then the start ends the agent it started. */
const long kAgentStartWaitMs = 60000;
const long kAgentStartWaitMaxMs = 3600000;

/* Starts the watcher thread; SIGTERM must already be blocked in the calling thread.
 * graceMs <= 0 takes the default. False (the reason logged) when it cannot start. */
bool AgentStopWatcherStart(long graceMs);

/* To be called before the process ends with exit(): from then on the watcher logs
 * nothing (exit() destroys the log), though it still ends the process at a second
 * SIGTERM or after the grace period. Also registered with atexit by the start. */
void AgentStopBeforeExit();

/* True once a SIGTERM came. */
bool AgentStopRequested();

/* Blocks until a SIGTERM came. */
void AgentStopWait();

/* Asks for the stop as a SIGTERM would (the watcher's own path; tests). */
void AgentStopRequest();

/* The count hook of the script's Lua state: while the stop flag is set and the state
 * is not in its shutdown phase, every run of the hook raises the error "stop
 * requested". AgentStopShutdownPhase(true) lets the shutdown method run. Called on the
 * thread that runs L (the script thread), which a stop request then makes look at its
 * next instruction (a signal to that thread); AgentStopRemoveHook, on the same thread
 * before it ends, says it runs L no more. */
void AgentStopInstallHook(lua_State *L);
void AgentStopRemoveHook();
void AgentStopShutdownPhase(bool on);

/* After a call of the script that waited (a command it ran), on the thread that runs
 * L, a coroutine maybe: when a stop came meanwhile and the script is not in its
 * shutdown phase, L's hook looks at the next instruction (the stop's signal reaches the
 * main thread of the state only). */
void AgentStopAfterWait(lua_State *L);

/* True when the hook raised "stop requested" since the last call (and clears it): a
 * chunk that failed with it was cut short on request, which is no error to report. */
bool AgentStopTakeRaised();

/* True once the watcher is ending the process after the grace period: the script
 * starts nothing more (its shutdown method included). */
bool AgentStopForcedEnd();

/* os.exit of the script. Lua's own ended the process on the script thread at once,
 * and what the script had started (its background jobs, open io.popen commands) ran
 * on. Instead the code is kept and the script unwinds: the count hook of every thread
 * that runs Lua code (L, its main thread, and any other coroutine from its hook's next
 * look on) raises "exit requested" at every Lua instruction from now on, its shutdown
 * phase included, so a pcall that catches the error gets it again at its next
 * instruction, and commands are no longer started. The script thread then hands
 * the code on, and the process ends as at any other end of the script (what it
 * started ends with it). With close the interpreter is closed then (once what the
 * script started has ended), as Lua's os.exit(code, true) closes it. */
void AgentStopRequestExit(lua_State *L, int code, bool close);
/* True once the script asked to exit; code (when not null) gets its code, close
 * whether the interpreter is to be closed. */
bool AgentStopExitRequested(int *code = nullptr, bool *close = nullptr);

/* In a background worker: the supervisor's pid and the pid file it wrote. */
void AgentStopFollowSupervisor(pid_t supervisor, const std::string &pidFile);
/* That supervisor's pid, 0 outside a background worker. */
pid_t AgentStopSupervisor();
/* When the supervisor named above is gone and the pid file still names it, the file
 * is removed (a later start would otherwise read it). Called before the process ends;
 * the watcher calls it itself before a forced end. */
void AgentStopRemoveOrphanedPidFile();

#endif
