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
