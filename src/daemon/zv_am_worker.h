/* The worker process of the daemon program: start-up, signal handling, main loop and
 * shutdown. */
#ifndef ZV_AM_WORKER_H
#define ZV_AM_WORKER_H

#include <stdint.h>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_event.h"
#include "zv_am_settings.h"

/* Wait of one main-loop pass on the context's queue. */
const int kZvMainLoopWaitSec = 10;

/* Sends an event without payload from the daemon program (source 0x100400);
 * -1 when it cannot be allocated, else the send's result. */
int kesp_main_send_event(uint32_t type, uint32_t target, int sync);

/* Handles one event popped from the main loop's queue (the caller releases it). */
void zv_main_handle_event(struct _kesp_event *event);
/* The main loop; returns 0 once the running flag is cleared. */
int main_runloop(struct _kesp_ctx *context);
/* Body of the exit count-down thread; ends the process with status 1. */
void *main_exit(void *argument);
/* Shutdown after the main loop, in its fixed order. When threads are still inside
 * stopped modules, it ends the process itself after its last step (status 0, without
 * the exit handlers, which would destroy those modules' static data under them). */
int zv_worker_shutdown(void);

/* Work of the signals, run outside signal context by the signal thread. */
void shutdown_process(int sig);
void inc_debug_level(int sig);
void dec_debug_level(int sig);

/* Start-up step 8: the worker's handlers, in their order; the first failure ends the
 * step. Also makes the pipe through which the handlers pass their signals on. */
void zv_install_worker_signals(void);
/* Start-up step 9: block the exit and level signals, unblock the crash set. */
void zv_startup_signal_mask(void);
/* Start-up step 33: start the signal thread, then unblock the exit and level signals in
 * the calling (main) thread and keep SIGALRM blocked. */
void zv_mainloop_signal_mask(void);

/* The crash and abort handlers (installed by zv_install_worker_signals). */
void zv_crash_handler(int sig);
void zv_abort_handler(int sig);

/* The whole program: start-up, monitor, worker. Returns the exit status. */
int zv_am_main(int argc, char **argv);

#endif
