/* Plain exclusive lock and its scope guard. Not recursive. */
#ifndef KESP_LOCK_MUTEX_H
#define KESP_LOCK_MUTEX_H

#include <pthread.h>

#include "kespcommon/kesp_export.h"

class KESP_API LockMutex {
public:
    LockMutex();
    virtual ~LockMutex();
    void lock();
    /* Takes the lock when it comes free within wait_ms milliseconds; true when taken. */
    bool lock_within(unsigned wait_ms);
    void unlock();

private:
    LockMutex(const LockMutex &) = delete;
    LockMutex &operator=(const LockMutex &) = delete;
    pthread_mutex_t m_mutex;
};

class KESP_API ScopeLock {
public:
    explicit ScopeLock(LockMutex *mutex);
    ~ScopeLock();

private:
    ScopeLock(const ScopeLock &) = delete;
    ScopeLock &operator=(const ScopeLock &) = delete;
    LockMutex *m_mutex;
};

#endif
