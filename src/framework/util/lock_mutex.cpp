#include "kespcommon/lock_mutex.h"

LockMutex::LockMutex() { pthread_mutex_init(&m_mutex, nullptr); }

LockMutex::~LockMutex() { pthread_mutex_destroy(&m_mutex); }

void LockMutex::lock() { pthread_mutex_lock(&m_mutex); }

void LockMutex::unlock() { pthread_mutex_unlock(&m_mutex); }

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
