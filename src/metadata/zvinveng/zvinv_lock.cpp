/*
 * Implements pthread mutexes and conditions, the scope guards that take them, and the slot-based
 * read-mostly lock. Each thread is given a slot on first use that it keeps for its life; read
 * guards lock only that slot, while writers take the order mutex and then every slot in ascending
 * order. Pthread failures are stored in an atomic last-error field and printed on standard output;
 * nothing is thrown, and callers go on after a failed lock.
 */
#include "zvinv_lock.h"

#include <stdio.h>

#include "zvinv_helpers.h"
#include "zvinveng/zvinv_types.h"

// A failed init is recorded in m_lastError and printed; the object is still constructed.
ZVINV_PThread_Lock::ZVINV_PThread_Lock()
{
    int rc = pthread_mutex_init(&m_mutex, nullptr);
    if (rc != 0) {
        m_lastError = rc;
        fprintf(stdout, "[LOCK] init failed: %d\n", rc);
        fflush(stdout);
    }
}

ZVINV_PThread_Lock::~ZVINV_PThread_Lock()
{
    pthread_mutex_destroy(&m_mutex);
}

// Every call overwrites m_lastError with the pthread result, 0 included, so GetLastErrorCode
// reflects the latest Lock or Unlock, not the latest failure.
uint32_t ZVINV_PThread_Lock::Lock()
{
    int rc = pthread_mutex_lock(&m_mutex);
    m_lastError.store(rc, std::memory_order_relaxed);
    return rc == 0 ? ZVINV_STATUS_OK : ZVINV_STATUS_LOCK_FAILED;
}

uint32_t ZVINV_PThread_Lock::Unlock()
{
    int rc = pthread_mutex_unlock(&m_mutex);
    m_lastError.store(rc, std::memory_order_relaxed);
    return rc == 0 ? ZVINV_STATUS_OK : ZVINV_STATUS_UNLOCK_FAILED;
}

ZVINV_PThread_CondLock::ZVINV_PThread_CondLock()
{
    int rc = pthread_cond_init(&m_cond, nullptr);
    if (rc != 0) {
        m_lastError = rc;
        fprintf(stdout, "[LOCK] condition init failed: %d\n", rc);
        fflush(stdout);
    }
}

ZVINV_PThread_CondLock::~ZVINV_PThread_CondLock()
{
    pthread_cond_destroy(&m_cond);
}

// Returns ZVINV_STATUS_OK whatever the pthread call returned.
uint32_t ZVINV_PThread_CondLock::Signal()
{
    pthread_cond_signal(&m_cond);
    return ZVINV_STATUS_OK;
}

uint32_t ZVINV_PThread_CondLock::SignalAll()
{
    pthread_cond_broadcast(&m_cond);
    return ZVINV_STATUS_OK;
}

// The predicate is tested with the mutex held before any wait, so if it is already false the call
// returns at once and leaves waited untouched; callers must set it to false themselves. Rechecking
// after each wakeup absorbs spurious wakeups, and the result is that of the final Unlock.
uint32_t ZVINV_PThread_CondLock::Wait(bool &waited, const CondWaitCallbacks_t &cb)
{
    if (cb.predicate == nullptr || cb.predicateArg == nullptr)
        return ZVINV_STATUS_INVALID_PARAMETER;
    if (Lock() != ZVINV_STATUS_OK)
        return ZVINV_STATUS_LOCK_FAILED;
    while (cb.predicate(cb.predicateArg)) {
        waited = true;
        if (cb.preWait != nullptr)
            cb.preWait(cb.preWaitArg);
        int rc = pthread_cond_wait(&m_cond, &m_mutex);
        if (cb.postWait != nullptr)
            cb.postWait(cb.postWaitArg);
        if (rc != 0) {
            // The mutex state is unknown after a failed wait; stop waiting.
            m_lastError = rc;
            break;
        }
    }
    return Unlock();
}

// A null lock makes both ends no-ops. The destructor unlocks even when the lock failed.
ZVINV_ScopeLock::ZVINV_ScopeLock(ZVINV_Lock *lock) : m_lock(lock)
{
    if (m_lock != nullptr && m_lock->Lock() != ZVINV_STATUS_OK) {
        fprintf(stdout, "[LOCK] lock failed: %d\n", m_lock->GetLastErrorCode());
        fflush(stdout);
    }
}

ZVINV_ScopeLock::~ZVINV_ScopeLock()
{
    if (m_lock != nullptr && m_lock->Unlock() != ZVINV_STATUS_OK) {
        fprintf(stdout, "[LOCK] unlock failed: %d\n", m_lock->GetLastErrorCode());
        fflush(stdout);
    }
}

namespace {
/* Live threads per slot. A thread takes the least held slot on its first use and
 * gives it back when it ends, so threads alive at once share a slot only beyond
 * kZvinvThreadSlots of them (slots handed out round-robin for good put a pool's new
 * threads onto the slots of long-lived ones). */
std::atomic<unsigned> g_threadSlotUsers[kZvinvThreadSlots];

// Its thread_local destructor runs at thread exit and gives the slot back; ~0u marks a thread with
// no slot yet.
struct ThreadSlotHolder {
    unsigned slot = ~0u;
    ~ThreadSlotHolder()
    {
        if (slot != ~0u)
            g_threadSlotUsers[slot].fetch_sub(1, std::memory_order_relaxed);
    }
};
thread_local ThreadSlotHolder t_threadSlot;

void ReportLockFailure(const char *what, int32_t code)
{
    fprintf(stdout, "[LOCK] %s failed: %d\n", what, static_cast<int>(code));
    fflush(stdout);
}
} // namespace

// The scan keeps the lowest index with the fewest users and stops at the first empty slot. With
// users {2,1,0,...} it picks slot 1, then slot 2, and stops there. The scan and the increment are
// separate relaxed steps, so two threads starting together may take the same slot, as threads
// beyond kZvinvThreadSlots already do.
unsigned ZVINV_ThreadSlot()
{
    ThreadSlotHolder &mine = t_threadSlot;
    if (mine.slot == ~0u) {
        unsigned best = 0;
        unsigned bestUsers = g_threadSlotUsers[0].load(std::memory_order_relaxed);
        for (unsigned i = 1; i < kZvinvThreadSlots && bestUsers != 0; i++) {
            unsigned users = g_threadSlotUsers[i].load(std::memory_order_relaxed);
            if (users < bestUsers) {
                best = i;
                bestUsers = users;
            }
        }
        g_threadSlotUsers[best].fetch_add(1, std::memory_order_relaxed);
        mine.slot = best;
    }
    return mine.slot;
}

// rc keeps the first failure among the order mutex and the slot mutexes.
ZVINV_SlotRWLock::ZVINV_SlotRWLock()
{
    int rc = pthread_mutex_init(&m_order, nullptr);
    for (Slot &slot : m_slots) {
        int slot_rc = pthread_mutex_init(&slot.mutex, nullptr);
        if (rc == 0)
            rc = slot_rc;
    }
    if (rc != 0) {
        m_lastError = rc;
        ReportLockFailure("init", rc);
    }
}

ZVINV_SlotRWLock::~ZVINV_SlotRWLock()
{
    for (Slot &slot : m_slots)
        pthread_mutex_destroy(&slot.mutex);
    pthread_mutex_destroy(&m_order);
}

// Only failures are stored, unlike ZVINV_PThread_Lock, so a success does not clear an earlier
// error.
uint32_t ZVINV_SlotRWLock::Result(int rc, uint32_t failure)
{
    if (rc == 0)
        return ZVINV_STATUS_OK;
    m_lastError.store(rc, std::memory_order_relaxed);
    return failure;
}

// Goes on after a failure and returns the first failing status. Taking the order mutex first and
// the slots in ascending order means writers never hold slots in crossing orders.
uint32_t ZVINV_SlotRWLock::Lock()
{
    uint32_t status = LockOrder();
    for (unsigned i = 0; i < kZvinvThreadSlots; ++i) {
        uint32_t rc = LockSlot(i);
        if (status == ZVINV_STATUS_OK)
            status = rc;
    }
    return status;
}

// Slots are released in descending order and the order mutex last, so the next writer starts
// taking slots only when all of them are free.
uint32_t ZVINV_SlotRWLock::Unlock()
{
    uint32_t status = ZVINV_STATUS_OK;
    for (unsigned i = kZvinvThreadSlots; i-- > 0;) {
        uint32_t rc = UnlockSlot(i);
        if (status == ZVINV_STATUS_OK)
            status = rc;
    }
    uint32_t rc = UnlockOrder();
    return status == ZVINV_STATUS_OK ? rc : status;
}

uint32_t ZVINV_SlotRWLock::LockSlot(unsigned slot)
{
    // The modulo keeps any index in range: slot 17 maps to 1.
    return Result(pthread_mutex_lock(&m_slots[slot % kZvinvThreadSlots].mutex), ZVINV_STATUS_LOCK_FAILED);
}

uint32_t ZVINV_SlotRWLock::UnlockSlot(unsigned slot)
{
    return Result(pthread_mutex_unlock(&m_slots[slot % kZvinvThreadSlots].mutex), ZVINV_STATUS_UNLOCK_FAILED);
}

uint32_t ZVINV_SlotRWLock::LockOrder()
{
    return Result(pthread_mutex_lock(&m_order), ZVINV_STATUS_LOCK_FAILED);
}

uint32_t ZVINV_SlotRWLock::UnlockOrder()
{
    return Result(pthread_mutex_unlock(&m_order), ZVINV_STATUS_UNLOCK_FAILED);
}

// The slot is fixed for the thread's life and stored, so the destructor unlocks the same mutex;
// Slot() lets callers index per-slot data to match.
ZVINV_ScopeReadLock::ZVINV_ScopeReadLock(ZVINV_SlotRWLock *lock) : m_lock(lock), m_slot(ZVINV_ThreadSlot())
{
    if (m_lock->LockSlot(m_slot) != ZVINV_STATUS_OK)
        ReportLockFailure("lock", m_lock->GetLastErrorCode());
}

ZVINV_ScopeReadLock::~ZVINV_ScopeReadLock()
{
    if (m_lock->UnlockSlot(m_slot) != ZVINV_STATUS_OK)
        ReportLockFailure("unlock", m_lock->GetLastErrorCode());
}

// Takes the order mutex alone, so readers holding their slots are not blocked.
ZVINV_ScopeOrderLock::ZVINV_ScopeOrderLock(ZVINV_SlotRWLock *lock) : m_lock(lock)
{
    if (m_lock->LockOrder() != ZVINV_STATUS_OK)
        ReportLockFailure("lock", m_lock->GetLastErrorCode());
}

ZVINV_ScopeOrderLock::~ZVINV_ScopeOrderLock()
{
    if (m_lock->UnlockOrder() != ZVINV_STATUS_OK)
        ReportLockFailure("unlock", m_lock->GetLastErrorCode());
}

// A null counter or a width other than 32 or 64 makes both ends no-ops; both ends use the same
// width, so the counter returns to its earlier value.
ZVINV_ScopeRefCnt::ZVINV_ScopeRefCnt(void *counter, int width) : m_counter(counter), m_width(width)
{
    if (m_counter == nullptr)
        return;
    if (m_width == kWidth32)
        ZVINV_atomic_increment_32(static_cast<volatile int32_t *>(m_counter));
    else if (m_width == kWidth64)
        ZVINV_atomic_increment_64(static_cast<volatile int64_t *>(m_counter));
}

ZVINV_ScopeRefCnt::~ZVINV_ScopeRefCnt()
{
    if (m_counter == nullptr)
        return;
    if (m_width == kWidth32)
        ZVINV_atomic_decrement_32(static_cast<volatile int32_t *>(m_counter));
    else if (m_width == kWidth64)
        ZVINV_atomic_decrement_64(static_cast<volatile int64_t *>(m_counter));
}
