/* Counters that many threads change at once without sharing one cache line: each
 * thread adds to a slot of its own (kesp_thread_slot) and a reader sums the slots. A
 * sum is exact once the changes it should see have happened-before the read; taken
 * during changes it is a moment's estimate, as a single shared counter would be. */
#ifndef KESP_SPREAD_COUNTER_H
#define KESP_SPREAD_COUNTER_H

#ifdef __cplusplus
#include <atomic>
#include <stdint.h>

#include "kespcommon/kesp_export.h"

/* Slot of the calling thread, fixed for the thread's life: the slot fewest live
 * threads hold when the thread first asks; given back when the thread ends. */
KESP_API unsigned kesp_thread_slot(void);

class KESP_API KespSpreadCounter {
public:
    static constexpr unsigned kSlots = 16;

    KespSpreadCounter();
    KespSpreadCounter(const KespSpreadCounter &) = delete;
    KespSpreadCounter &operator=(const KespSpreadCounter &) = delete;

    /* Sequentially consistent, so a counted step and a flag read after it order
     * against a flag written and a Sum taken after it on another thread. */
    void Add(int64_t delta);
    /* Relaxed: for statistics that need no ordering. */
    void AddRelaxed(int64_t delta);
    int64_t Sum() const;
    void Reset();

private:
    struct alignas(64) Slot {
        std::atomic<int64_t> value;
    };
    Slot m_slots[kSlots];
};
#endif

#endif
