/* Thread slots: a thread takes the slot with the fewest live threads on its first use
 * and gives it back when it ends, so threads that live at the same time share a slot
 * only when more than kSlots of them live at once. (Handing out slots round-robin
 * forever put threads that started later on slots held by long-lived ones: the
 * dispatcher's metrics, the spread counters and the read-mostly locks of the caches
 * then bounced one line between every thread of a pool.) */
#include "kespcommon/kesp_spread_counter.h"

namespace {

std::atomic<unsigned> g_slot_users[KespSpreadCounter::kSlots];

/* The calling thread's slot; released by the destructor when the thread ends. */
struct ThreadSlot {
    unsigned slot = ~0u;
    ~ThreadSlot()
    {
        if (slot != ~0u)
            g_slot_users[slot].fetch_sub(1, std::memory_order_relaxed);
    }
};
thread_local ThreadSlot t_slot;

/* The find and the take are one compare-and-swap on the count that was seen: two
 * threads starting at once that both saw a slot free would otherwise both take it. */
unsigned TakeLeastUsedSlot()
{
    for (;;) {
        unsigned best = 0;
        unsigned best_users = g_slot_users[0].load(std::memory_order_relaxed);
        for (unsigned i = 1; i < KespSpreadCounter::kSlots && best_users != 0; i++) {
            unsigned users = g_slot_users[i].load(std::memory_order_relaxed);
            if (users < best_users) {
                best = i;
                best_users = users;
            }
        }
        if (g_slot_users[best].compare_exchange_weak(best_users, best_users + 1,
                                                     std::memory_order_relaxed))
            return best;
    }
}

} // namespace

unsigned kesp_thread_slot(void)
{
    ThreadSlot &mine = t_slot;
    if (mine.slot == ~0u)
        mine.slot = TakeLeastUsedSlot();
    return mine.slot;
}

KespSpreadCounter::KespSpreadCounter() { Reset(); }

void KespSpreadCounter::Add(int64_t delta)
{
    m_slots[kesp_thread_slot()].value.fetch_add(delta, std::memory_order_seq_cst);
}

void KespSpreadCounter::AddRelaxed(int64_t delta)
{
    m_slots[kesp_thread_slot()].value.fetch_add(delta, std::memory_order_relaxed);
}

int64_t KespSpreadCounter::Sum() const
{
    int64_t sum = 0;
    for (const Slot &slot : m_slots)
        sum += slot.value.load(std::memory_order_seq_cst);
    return sum;
}

void KespSpreadCounter::Reset()
{
    for (Slot &slot : m_slots)
        slot.value.store(0, std::memory_order_relaxed);
}
