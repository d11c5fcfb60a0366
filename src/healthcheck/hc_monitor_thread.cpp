/* The fail-open monitor thread. Deferred cancellation only: the thread disables it
 * for everything but its wait and the owner's callback, and cleanup handlers release
 * the wait mutex and the checking flag when it is cancelled there. So a ThreadStop
 * never leaves a mutex locked, the owner's threads never wait for a dead thread, and
 * the engine's state file is never left half-written. */
#include "kesp_healthcheck/hc_monitor_thread.h"

#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kespcommon/kesp_log.h"

int HCMonitorThread::TriggerFailOpenCount = 3;

HCMonitorThread::HCMonitorThread()
    : m_started(false), m_failOpen(false), m_failureCount(0), m_checking(false), m_service(0),
      m_callback(nullptr), m_thread(), m_signalled(false)
{
    pthread_mutex_init(&m_stateMutex, nullptr);
    pthread_mutex_init(&m_waitMutex, nullptr);
    pthread_cond_init(&m_cond, nullptr);
}

HCMonitorThread::~HCMonitorThread()
{
    ThreadStop();
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_waitMutex);
    pthread_mutex_destroy(&m_stateMutex);
}

bool HCMonitorThread::ThreadStart()
{
    int rc = pthread_create(&m_thread, nullptr, &HCMonitorThread::ThreadMonitorEntryFunc, this);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_ERR, "[MT] %s: pthread_create() failed: rc=%d", m_name.c_str(), rc);
        return false;
    }
    m_started = true;
    KESP_LOG(KESP_LOG_DEBUG, "[MT] %s: Monitor thread started", m_name.c_str());
    return true;
}

void HCMonitorThread::ThreadStop()
{
    if (!m_started)
        return;
    KESP_LOG(KESP_LOG_DEBUG, "[MT] %s: Canceling monitor thread", m_name.c_str());
    int rc = pthread_cancel(m_thread);
    if (rc != 0)
        KESP_LOG(KESP_LOG_ERR, "[MT] %s: pthread_cancel() failed: rc=%d", m_name.c_str(), rc);
    rc = pthread_join(m_thread, nullptr);
    if (rc != 0)
        KESP_LOG(KESP_LOG_ERR, "[MT] %s: pthread_join() failed: rc=%d", m_name.c_str(), rc);
    m_started = false;
    KESP_LOG(KESP_LOG_DEBUG, "[MT] %s: Monitor thread stopped", m_name.c_str());
}

bool HCMonitorThread::IsFailOpened()
{
    pthread_mutex_lock(&m_stateMutex);
    bool on = m_failOpen;
    pthread_mutex_unlock(&m_stateMutex);
    return on;
}

bool HCMonitorThread::IsChecking()
{
    pthread_mutex_lock(&m_stateMutex);
    bool checking = m_checking;
    pthread_mutex_unlock(&m_stateMutex);
    return checking;
}

void HCMonitorThread::SetChecking(bool checking)
{
    pthread_mutex_lock(&m_stateMutex);
    m_checking = checking;
    pthread_mutex_unlock(&m_stateMutex);
}

int HCMonitorThread::GetFailureCount()
{
    pthread_mutex_lock(&m_stateMutex);
    int count = m_failureCount;
    pthread_mutex_unlock(&m_stateMutex);
    return count;
}

void HCMonitorThread::IncreaseFailureCount()
{
    bool turned_on = false;
    pthread_mutex_lock(&m_stateMutex);
    if (!m_failOpen) {
        ++m_failureCount;
        if (m_failureCount >= TriggerFailOpenCount) {
            m_failOpen = true;
            turned_on = true;
        }
    }
    pthread_mutex_unlock(&m_stateMutex);
    if (!turned_on)
        return;
    KESP_LOG(KESP_LOG_NOTICE, "[MT] %s: Turn ON Fail-Open mode", m_name.c_str());
    HCEngine::GetInstance()->UpdateServiceFailOpenState(m_service, true);
}

void HCMonitorThread::UpdateMonitorStatus(bool ok)
{
    if (!ok)
        return;
    bool turned_off = false;
    pthread_mutex_lock(&m_stateMutex);
    if (m_failOpen) {
        m_failOpen = false;
        m_failureCount = 0;
        turned_off = true;
    }
    pthread_mutex_unlock(&m_stateMutex);
    if (!turned_off)
        return;
    KESP_LOG(KESP_LOG_NOTICE, "[MT] %s: Turn OFF Fail-Open mode", m_name.c_str());
    HCEngine::GetInstance()->UpdateServiceFailOpenState(m_service, false);
}

void HCMonitorThread::SendSignal()
{
    if (IsChecking()) {
        KESP_LOG(KESP_LOG_DEBUG, "[MT] %s: Doing monitor checking, give up", m_name.c_str());
        return;
    }
    pthread_mutex_lock(&m_waitMutex);
    m_signalled = true;
    int rc = pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_waitMutex);
    if (rc != 0)
        KESP_LOG(KESP_LOG_ERR, "[MT] %s: pthread_cond_signal() failed, rc=%d", m_name.c_str(), rc);
    else
        KESP_LOG(KESP_LOG_DEBUG, "[MT] %s: Send signal successfully", m_name.c_str());
}

void HCMonitorThread::UnlockOnCancel(void *mutex)
{
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex));
}

void HCMonitorThread::ClearCheckingOnCancel(void *monitor)
{
    static_cast<HCMonitorThread *>(monitor)->SetChecking(false);
}

void HCMonitorThread::WaitSignal()
{
    int previous = PTHREAD_CANCEL_DISABLE;
    pthread_mutex_lock(&m_waitMutex);
    pthread_cleanup_push(&HCMonitorThread::UnlockOnCancel, &m_waitMutex);
    /* The wait is a cancellation point; a cancel re-takes the mutex before the
     * cleanup handler releases it. */
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
    while (!m_signalled)
        pthread_cond_wait(&m_cond, &m_waitMutex);
    pthread_setcancelstate(previous, nullptr);
    m_signalled = false;
    pthread_cleanup_pop(1);
}

void *HCMonitorThread::ThreadMonitorEntryFunc(void *arg)
{
    HCMonitorThread *self = static_cast<HCMonitorThread *>(arg);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    for (;;) {
        self->WaitSignal();
        KESP_LOG(KESP_LOG_DEBUG, "[MT] %s: Receive signal", self->m_name.c_str());
        if (self->m_callback == nullptr)
            continue;
        self->SetChecking(true);
        bool ok = false;
        pthread_cleanup_push(&HCMonitorThread::ClearCheckingOnCancel, self);
        /* The owner's callback may be cancelled at any of its cancellation points. */
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        pthread_testcancel();
        ok = self->m_callback();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        pthread_cleanup_pop(0);
        self->UpdateMonitorStatus(ok);
        self->SetChecking(false);
    }
    return nullptr;
}
