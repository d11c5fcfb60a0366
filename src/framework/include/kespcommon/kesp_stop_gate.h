/* The gate of a module's workers that a stop waits for, a bounded time only.
 *
 * A worker (a work item, a worker loop) enters the gate before it uses what its module
 * shares with it (the module's context, a queue's shared part: the gate's holder) and
 * leaves it as its very last access to that holder: the count goes down under the
 * gate's lock, and nothing of the holder is read after it. The module's stop waits
 * until no worker is inside, on the kesp clock, at most its share of the stop budget
 * (kesp_stop_budget.h). A worker still inside then (its scan engine call does not
 * return) is left what it uses: the owner releases the holder instead of freeing it,
 * the last worker out frees it, and the module's shared object stays loaded for the
 * code that worker still runs. So: count down last, under the lock; the last one out
 * frees.
 *
 *     stop:    left = kesp_stop_gate_wait(&ctx->gate, KESP_STOP_SHARE_..._MS);
 *     destroy: if (kesp_stop_gate_release(&ctx->gate, free_ctx, ctx, &any_function) == 0)
 *                  free_ctx(ctx);
 *     worker:  kesp_stop_gate_enter(&ctx->gate); ... kesp_stop_gate_leave(&ctx->gate);
 *
 * free_ctx destroys the gate (kesp_stop_gate_destroy) with the rest of the holder.
 *
 * A worker that counts itself down has made its last access to the holder, not to the
 * module: it still returns through the module's code. So once a wait gave up (a worker
 * may come back at any moment after it, count down and be in that return while the
 * owner releases), the gate remembers it, and the release keeps the module's shared
 * object loaded for the rest of the process whether or not a worker is inside then. An
 * owner whose waits never gave up joins its workers (their threads, or its pool with
 * waiting) before it releases.
 *
 * A worker left behind still runs the module's code and may reach its static data; the
 * process counts them (kesp_stop_gate_left_behind), so that its end does not run the
 * exit-time destructors of a module under them. The last one out leaves that count
 * only after it has freed the holder. */
#ifndef KESP_STOP_GATE_H
#define KESP_STOP_GATE_H

#include <pthread.h>
#include <stdint.h>

#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

typedef struct kesp_stop_gate {
    pthread_mutex_t lock;
    pthread_cond_t cond; /* broadcast when the last worker inside leaves */
    int32_t inside;      /* workers inside; changed under lock, read atomically */
    int32_t released;    /* under lock: the owner let go, the last one out frees */
    int32_t gave_up;     /* under lock: a wait ended with workers inside (kept for good) */
    void (*free_fn)(void *holder);
    void *holder;
} kesp_stop_gate;

/* 0, or an error number (the gate is then unusable and needs no destroy). */
KESP_API int kesp_stop_gate_init(kesp_stop_gate *gate);
/* Ends the lock and the condition; by whoever frees the holder. */
KESP_API void kesp_stop_gate_destroy(kesp_stop_gate *gate);

/* A worker enters; the number inside now, itself included. */
KESP_API int32_t kesp_stop_gate_enter(kesp_stop_gate *gate);
/* A worker leaves: its last access to the gate and its holder. When the owner has
 * released the holder and this was the last worker inside, the holder is freed here
 * (free_fn) and 1 is returned; else 0. A worker left behind leaves the process's count
 * of them (kesp_stop_gate_left_behind) after that free, as its very last step here:
 * what it does after this call must reach none of the module's data (a line to log
 * when it freed the holder belongs in free_fn). */
KESP_API int kesp_stop_gate_leave(kesp_stop_gate *gate);
/* The number inside now (a guide: it changes at once). */
KESP_API int32_t kesp_stop_gate_inside(const kesp_stop_gate *gate);

/* Waits until no worker is inside, at most share_ms of the stop budget (what is left
 * of an open budget when that is less; kesp_stop_budget_wait_ms). The number of
 * workers still inside; when that is not 0 the wait gave up, and the gate's release
 * keeps the module loaded. */
KESP_API int32_t kesp_stop_gate_wait(kesp_stop_gate *gate, uint64_t share_ms);
/* The same up to a deadline on the monotonic clock that the caller took from the
 * budget (kesp_stop_budget_deadline_ns), for a module whose several waits share one
 * share. */
KESP_API int32_t kesp_stop_gate_wait_until(kesp_stop_gate *gate, uint64_t deadline_ns);
/* The owner lets go of the holder. No worker inside: 0, and the caller frees the holder
 * now (no worker can come back to it). Else the number inside: the last of them frees
 * the holder with free_fn(holder). When a worker is inside, or a wait of this gate ever
 * gave up, the shared object that holds code (an address of the module's code; none:
 * nothing is kept) is kept loaded for the rest of the process: a worker that came back
 * after the give-up may still be returning through that code. No worker may enter
 * after this. */
KESP_API int32_t kesp_stop_gate_release(kesp_stop_gate *gate, void (*free_fn)(void *holder),
                                        void *holder, const void *code);

/* Workers inside a released gate now, in the whole process: threads that may still run
 * the code, and reach the static data, of a module that has been stopped. Each counts
 * until it has left its gate and freed what it was left (kesp_stop_gate_leave). */
KESP_API int32_t kesp_stop_gate_left_behind(void);

/* Tests: called by every leaving worker right after its count-down (after the free of
 * a last one out and its leaving the count of workers left behind), so that a test can
 * hold a worker in its tail while the module is destroyed. None removes it. */
KESP_API void kesp_stop_gate_set_leave_hook(void (*hook)(void));

KESP_C_END

#endif
