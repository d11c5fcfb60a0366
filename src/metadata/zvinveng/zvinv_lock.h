/* Locks, condition, guards and the singleton holder shared by the engine's caches
 * and the engine itself. Lock failures are reported on standard output by the guard
 * (the engine has no other place it could be sure to reach) and otherwise ignored. */
#ifndef ZVINV_LOCK_H
#define ZVINV_LOCK_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

class ZVINV_Lock {
public:
    virtual ~ZVINV_Lock() = default;
    virtual int32_t GetLastErrorCode() { return 0; }
    virtual uint32_t Lock() = 0;
    virtual uint32_t Unlock() = 0;
};

class ZVINV_PThread_Lock : public ZVINV_Lock {
public:
    ZVINV_PThread_Lock();
    ~ZVINV_PThread_Lock() override;
    ZVINV_PThread_Lock(const ZVINV_PThread_Lock &) = delete;
    ZVINV_PThread_Lock &operator=(const ZVINV_PThread_Lock &) = delete;

    int32_t GetLastErrorCode() override { return m_lastError.load(std::memory_order_relaxed); }
    uint32_t Lock() override;   // 0 or ZVINV_STATUS_LOCK_FAILED
    uint32_t Unlock() override; // 0 or ZVINV_STATUS_UNLOCK_FAILED

protected:
    pthread_mutex_t m_mutex;
    std::atomic<int32_t> m_lastError{0};
};

/* Argument of ZVINV_CondVar::Wait. The predicate returns true to keep waiting; the
 * pre- and post-wait callbacks may be null. All three run with the mutex held. */
struct CondWaitCallbacks_t {
    bool (*predicate)(void *);
    void (*preWait)(void *);
    void (*postWait)(void *);
    void *predicateArg;
    void *preWaitArg;
    void *postWaitArg;
};

class ZVINV_CondVar {
public:
    virtual ~ZVINV_CondVar() = default;
    virtual uint32_t Signal() = 0;
    virtual uint32_t SignalAll() = 0;
    /* Waits while the predicate holds; waited tells whether it waited at all. */
    virtual uint32_t Wait(bool &waited, const CondWaitCallbacks_t &callbacks) = 0;
};

class ZVINV_PThread_CondLock : public ZVINV_CondVar, public ZVINV_PThread_Lock {
public:
    ZVINV_PThread_CondLock();
    ~ZVINV_PThread_CondLock() override;

    uint32_t Signal() override;
    uint32_t SignalAll() override;
    /* 3 for a null predicate or predicate argument, 5/6 when the mutex fails, else 0. */
    uint32_t Wait(bool &waited, const CondWaitCallbacks_t &callbacks) override;

private:
    pthread_cond_t m_cond;
};

/* Holds a lock for a scope. A failed lock is reported and the scope goes on. */
class ZVINV_ScopeLock {
public:
    explicit ZVINV_ScopeLock(ZVINV_Lock *lock);
    ~ZVINV_ScopeLock();
    ZVINV_ScopeLock(const ZVINV_ScopeLock &) = delete;
    ZVINV_ScopeLock &operator=(const ZVINV_ScopeLock &) = delete;

private:
    ZVINV_Lock *m_lock;
};

/* Counts a thread in a counter for a scope (atomic add 1, then subtract 1). */
class ZVINV_ScopeRefCnt {
public:
    static constexpr int kWidth32 = 32;
    static constexpr int kWidth64 = 64;

    ZVINV_ScopeRefCnt(void *counter, int width);
    ~ZVINV_ScopeRefCnt();
    ZVINV_ScopeRefCnt(const ZVINV_ScopeRefCnt &) = delete;
    ZVINV_ScopeRefCnt &operator=(const ZVINV_ScopeRefCnt &) = delete;

private:
    void *m_counter;
    int m_width;
};

/* Slots that spread threads over private cache lines: a thread takes the slot fewest
 * live threads hold on its first use, keeps it for its life and gives it back when it
 * ends (only threads beyond kZvinvThreadSlots alive at once share). */
constexpr unsigned kZvinvThreadSlots = 16;
unsigned ZVINV_ThreadSlot();

/* N counters kept per thread slot and summed when read, so that threads counting at
 * once never share a cache line. Add is sequentially consistent (an in-flight count
 * read after a flag change must see every step counted before it); AddRelaxed is for
 * statistics. A sum taken while threads count is a moment's estimate. */
template <unsigned N>
class ZVINV_SpreadCounters {
public:
    ZVINV_SpreadCounters() { Reset(); }
    ZVINV_SpreadCounters(const ZVINV_SpreadCounters &) = delete;
    ZVINV_SpreadCounters &operator=(const ZVINV_SpreadCounters &) = delete;

    void Add(unsigned index, int64_t delta)
    {
        m_slots[ZVINV_ThreadSlot()].value[index].fetch_add(delta, std::memory_order_seq_cst);
    }
    void AddRelaxed(unsigned index, int64_t delta)
    {
        m_slots[ZVINV_ThreadSlot()].value[index].fetch_add(delta, std::memory_order_relaxed);
    }
    int64_t Sum(unsigned index) const
    {
        int64_t sum = 0;
        for (const Slot &slot : m_slots)
            sum += slot.value[index].load(std::memory_order_seq_cst);
        return sum;
    }
    void Reset()
    {
        for (Slot &slot : m_slots)
            for (auto &v : slot.value)
                v.store(0, std::memory_order_relaxed);
    }

private:
    struct alignas(64) Slot {
        std::atomic<int64_t> value[N];
    };
    Slot m_slots[kZvinvThreadSlots];
};

/* Counts a thread in one counter of a spread set for a scope. */
template <unsigned N>
class ZVINV_ScopeSpreadCount {
public:
    ZVINV_ScopeSpreadCount(ZVINV_SpreadCounters<N> &counters, unsigned index) : m_counters(counters), m_index(index)
    {
        m_counters.Add(m_index, 1);
    }
    ~ZVINV_ScopeSpreadCount() { m_counters.Add(m_index, -1); }
    ZVINV_ScopeSpreadCount(const ZVINV_ScopeSpreadCount &) = delete;
    ZVINV_ScopeSpreadCount &operator=(const ZVINV_ScopeSpreadCount &) = delete;

private:
    ZVINV_SpreadCounters<N> &m_counters;
    unsigned m_index;
};

/* A read-mostly lock: a reader locks the mutex of its own thread slot only, so readers
 * on different slots never touch a shared line; a writer takes the order mutex and
 * then every slot. The order mutex alone serialises work that readers never look at
 * (the caches' recency list); whoever takes slots takes the order mutex first.
 * Lock/Unlock (the ZVINV_Lock interface, so ZVINV_ScopeLock works) are the writer's. */
class ZVINV_SlotRWLock : public ZVINV_Lock {
public:
    ZVINV_SlotRWLock();
    ~ZVINV_SlotRWLock() override;
    ZVINV_SlotRWLock(const ZVINV_SlotRWLock &) = delete;
    ZVINV_SlotRWLock &operator=(const ZVINV_SlotRWLock &) = delete;

    int32_t GetLastErrorCode() override { return m_lastError.load(std::memory_order_relaxed); }
    uint32_t Lock() override;   // order mutex, then every slot
    uint32_t Unlock() override; // in reverse
    uint32_t LockSlot(unsigned slot);
    uint32_t UnlockSlot(unsigned slot);
    uint32_t LockOrder();
    uint32_t UnlockOrder();

private:
    uint32_t Result(int rc, uint32_t failure);

    struct alignas(64) Slot {
        pthread_mutex_t mutex;
    };
    pthread_mutex_t m_order;
    Slot m_slots[kZvinvThreadSlots];
    std::atomic<int32_t> m_lastError{0};
};

/* Holds the calling thread's slot of a ZVINV_SlotRWLock for a scope. */
class ZVINV_ScopeReadLock {
public:
    explicit ZVINV_ScopeReadLock(ZVINV_SlotRWLock *lock);
    ~ZVINV_ScopeReadLock();
    ZVINV_ScopeReadLock(const ZVINV_ScopeReadLock &) = delete;
    ZVINV_ScopeReadLock &operator=(const ZVINV_ScopeReadLock &) = delete;
    unsigned Slot() const { return m_slot; }

private:
    ZVINV_SlotRWLock *m_lock;
    unsigned m_slot;
};

/* Holds the order mutex of a ZVINV_SlotRWLock for a scope. */
class ZVINV_ScopeOrderLock {
public:
    explicit ZVINV_ScopeOrderLock(ZVINV_SlotRWLock *lock);
    ~ZVINV_ScopeOrderLock();
    ZVINV_ScopeOrderLock(const ZVINV_ScopeOrderLock &) = delete;
    ZVINV_ScopeOrderLock &operator=(const ZVINV_ScopeOrderLock &) = delete;

private:
    ZVINV_SlotRWLock *m_lock;
};

/* One instance of T, created on first use (thread-safe) and destroyed at exit. */
template <typename T>
class ZVINV_Singleton {
public:
    static T &GetInstance()
    {
        static T instance;
        return instance;
    }
};

#endif
