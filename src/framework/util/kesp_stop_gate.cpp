/* The stop gate (kesp_stop_gate.h). The count and the released flag sit under the
 * gate's lock, so the owner's release and the last worker's leave agree on who frees:
 * the owner when it finds nobody inside, else the worker that brings the count to 0.
 * The waits are on the kesp clock, bounded by the stop budget; one that gives up marks
 * the gate, and the release of a marked gate keeps the module loaded even when the
 * late workers have all counted down by then (they may still be returning through its
 * code). */
#include "kespcommon/kesp_stop_gate.h"

#include <errno.h>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_module.h"
#include "kespcommon/kesp_stop_budget.h"

namespace {

int32_t g_left_behind = 0;               /* atomic */
void (*g_leave_hook)(void) = nullptr;    /* atomic */

} // namespace

int kesp_stop_gate_init(kesp_stop_gate *gate)
{
    gate->inside = 0;
    gate->released = 0;
    gate->gave_up = 0;
    gate->free_fn = nullptr;
    gate->holder = nullptr;
    int rc = pthread_mutex_init(&gate->lock, nullptr);
    if (rc != 0)
        return rc;
    rc = kesp_clock_cond_init(&gate->cond);
    if (rc != 0) {
        pthread_mutex_destroy(&gate->lock);
        return rc;
    }
    return 0;
}

void kesp_stop_gate_destroy(kesp_stop_gate *gate)
{
    pthread_cond_destroy(&gate->cond);
    pthread_mutex_destroy(&gate->lock);
}

int32_t kesp_stop_gate_enter(kesp_stop_gate *gate)
{
    pthread_mutex_lock(&gate->lock);
    const int32_t inside = __atomic_add_fetch(&gate->inside, 1, __ATOMIC_SEQ_CST);
    /* None should come after the release; one that does anyway (its item was already
     * running when the stop gave up) is left behind like the others, so that the count
     * it leaves at its end is one it joined. */
    if (gate->released != 0)
        __atomic_add_fetch(&g_left_behind, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&gate->lock);
    return inside;
}

int kesp_stop_gate_leave(kesp_stop_gate *gate)
{
    pthread_mutex_lock(&gate->lock);
    const int32_t left = __atomic_sub_fetch(&gate->inside, 1, __ATOMIC_SEQ_CST);
    const bool released = gate->released != 0;
    void (*free_fn)(void *) = gate->free_fn;
    void *holder = gate->holder;
    if (left == 0)
        pthread_cond_broadcast(&gate->cond);
    pthread_mutex_unlock(&gate->lock);
    /* From here on the gate belongs to the owner (not released yet) or, once released,
     * to the last one out: nothing of it is read any more. */
    int freed = 0;
    if (released) {
        if (left == 0 && free_fn != nullptr) {
            free_fn(holder);
            freed = 1;
        }
        /* Only now: the free ran the module's code and may have reached its data, and
         * the process's end must not run the module's exit handlers under it. */
        __atomic_sub_fetch(&g_left_behind, 1, __ATOMIC_SEQ_CST);
    }
    void (*hook)(void) = __atomic_load_n(&g_leave_hook, __ATOMIC_SEQ_CST);
    if (hook != nullptr)
        hook();
    return freed;
}

int32_t kesp_stop_gate_inside(const kesp_stop_gate *gate)
{
    return __atomic_load_n(&gate->inside, __ATOMIC_SEQ_CST);
}

int32_t kesp_stop_gate_wait(kesp_stop_gate *gate, uint64_t share_ms)
{
    return kesp_stop_gate_wait_until(gate, kesp_stop_budget_deadline_ns(share_ms));
}

int32_t kesp_stop_gate_wait_until(kesp_stop_gate *gate, uint64_t deadline)
{
    pthread_mutex_lock(&gate->lock);
    while (gate->inside > 0 && kesp_clock_cond_wait_until(&gate->cond, &gate->lock, deadline) != ETIMEDOUT)
        ;
    const int32_t inside = gate->inside;
    if (inside > 0)
        gate->gave_up = 1; /* for good: a late worker may come back at any moment */
    pthread_mutex_unlock(&gate->lock);
    return inside;
}

int32_t kesp_stop_gate_release(kesp_stop_gate *gate, void (*free_fn)(void *), void *holder, const void *code)
{
    pthread_mutex_lock(&gate->lock);
    const int32_t inside = gate->inside;
    const bool gave_up = gate->gave_up != 0;
    if (inside > 0) {
        gate->released = 1;
        gate->free_fn = free_fn;
        gate->holder = holder;
        __atomic_add_fetch(&g_left_behind, inside, __ATOMIC_SEQ_CST);
    }
    pthread_mutex_unlock(&gate->lock);
    /* Kept for a worker inside, and for one that came back after a wait gave up and
     * counted itself down: it is still on its way out through the module's code, and
     * nothing tells when it has left it. */
    if ((inside > 0 || gave_up) && code != nullptr && kesp_module_pin(code) != 0) {
        if (inside > 0)
            KESP_LOG(KESP_LOG_ERR, "[MODULE] The code of a stopped module cannot be kept loaded for its %d workers "
                     "still inside it", inside);
        else
            KESP_LOG(KESP_LOG_ERR, "[MODULE] The code of a stopped module cannot be kept loaded for the workers "
                     "its stop gave up on");
    }
    return inside;
}

int32_t kesp_stop_gate_left_behind(void) { return __atomic_load_n(&g_left_behind, __ATOMIC_SEQ_CST); }

void kesp_stop_gate_set_leave_hook(void (*hook)(void)) { __atomic_store_n(&g_leave_hook, hook, __ATOMIC_SEQ_CST); }
