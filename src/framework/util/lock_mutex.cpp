/*
 * Wraps a pthread mutex with plain and time-bounded locking, and ScopeLock holds one for a scope.
 */
#include "kespcommon/lock_mutex.h"

#include <time.h>

LockMutex::LockMutex() { pthread_mutex_init(&m_mutex, nullptr); }

LockMutex::~LockMutex() { pthread_mutex_destroy(&m_mutex); }

void LockMutex::lock() { pthread_mutex_lock(&m_mutex); }

bool LockMutex::lock_within(unsigned wait_ms)
{
    struct timespec deadline;
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0)
        return pthread_mutex_trylock(&m_mutex) == 0;
    // The deadline is absolute on CLOCK_REALTIME, as pthread_mutex_timedlock takes it; e.g. 1500
    // ms adds 1 s and 500000000 ns, carried once if the nanoseconds reach a second.
    deadline.tv_sec += static_cast<time_t>(wait_ms / 1000);
    deadline.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_mutex_timedlock(&m_mutex, &deadline) == 0;
}

void LockMutex::unlock() { pthread_mutex_unlock(&m_mutex); }

// A null mutex makes the guard do nothing.
ScopeLock::ScopeLock(LockMutex *mutex) : m_mutex(mutex)
{
    if (m_mutex != nullptr)
        m_mutex->lock();
}

ScopeLock::~ScopeLock()
{
    if (m_mutex != nullptr)
        m_mutex->unlock();
}
