/* The stop budget: one deadline for the walk that is stopping modules, shared by every
 * wait of that walk. The deadline and the nesting depth sit under one mutex; the waits
 * read it once, so a wait never stretches past the deadline it saw. */
#include "kespcommon/kesp_stop_budget.h"

#include <pthread.h>

#include "kespcommon/kesp_clock.h"

namespace {

pthread_mutex_t g_budget_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned g_depth = 0;         /* open walks; the outermost owns the deadline */
uint64_t g_deadline_ns = 0;   /* monotonic; meaningful while g_depth > 0 */

} // namespace

void kesp_stop_budget_begin(void)
{
    pthread_mutex_lock(&g_budget_lock);
    if (g_depth++ == 0)
        g_deadline_ns = kesp_clock_deadline_ns(KESP_STOP_BUDGET_MS * KESP_CLOCK_NS_PER_MS);
    pthread_mutex_unlock(&g_budget_lock);
}

void kesp_stop_budget_end(void)
{
    pthread_mutex_lock(&g_budget_lock);
    if (g_depth > 0 && --g_depth == 0)
        g_deadline_ns = 0;
    pthread_mutex_unlock(&g_budget_lock);
}

int kesp_stop_budget_active(void)
{
    pthread_mutex_lock(&g_budget_lock);
    const int active = g_depth > 0 ? 1 : 0;
    pthread_mutex_unlock(&g_budget_lock);
    return active;
}

uint64_t kesp_stop_budget_wait_ms(uint64_t share_ms)
{
    pthread_mutex_lock(&g_budget_lock);
    const bool open = g_depth > 0;
    const uint64_t deadline = g_deadline_ns;
    pthread_mutex_unlock(&g_budget_lock);
    if (!open)
        return share_ms;
    const uint64_t now = kesp_clock_mono_ns();
    const uint64_t left_ms = deadline > now ? (deadline - now) / KESP_CLOCK_NS_PER_MS : 0;
    return left_ms < share_ms ? left_ms : share_ms;
}

uint64_t kesp_stop_budget_deadline_ns(uint64_t share_ms)
{
    return kesp_clock_deadline_ns(kesp_stop_budget_wait_ms(share_ms) * KESP_CLOCK_NS_PER_MS);
}
