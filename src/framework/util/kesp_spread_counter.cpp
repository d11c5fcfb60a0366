#include "kespcommon/kesp_spread_counter.h"

namespace {
std::atomic<unsigned> g_next_slot{0};
thread_local unsigned t_slot = ~0u;
} // namespace

unsigned kesp_thread_slot(void)
{
    unsigned slot = t_slot;
    if (slot == ~0u) {
        slot = g_next_slot.fetch_add(1, std::memory_order_relaxed) % KespSpreadCounter::kSlots;
        t_slot = slot;
    }
    return slot;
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
