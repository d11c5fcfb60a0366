/* Fail-open monitor of libkesp_healthcheck. An owner that queries an outside service
 * counts failed queries with IncreaseFailureCount; at the TriggerFailOpenCount-th one
 * the monitor turns fail-open mode on and sets the owner's bit in the engine's
 * fail-open word. While the mode is on the owner calls SendSignal instead of
 * querying; the monitor's thread then runs the owner's check callback, and the first
 * success turns the mode off again and clears the bit.
 *
 * The thread is cancelled by ThreadStop only at safe points: while it waits for a
 * signal and inside the owner's callback. Everything else it does (the state mutex,
 * the engine's fail-open word and its state file) runs with cancellation disabled. */
#ifndef KESP_HC_MONITOR_THREAD_H
#define KESP_HC_MONITOR_THREAD_H

#include <pthread.h>
#include <stdint.h>

#include <string>

#include "kespcommon/kesp_export.h"

/* The owner's check: true when the service answers as healthy again. */
typedef bool (*hc_monitor_check_func)(void);

class KESP_API HCMonitorThread {
public:
    /* Counted failures that turn fail-open mode on. */
    static int TriggerFailOpenCount;

    HCMonitorThread();
    virtual ~HCMonitorThread();

    /* True when the thread was started. */
    bool ThreadStart();
    /* Cancels the thread and waits for it; nothing when it is not started. */
    void ThreadStop();

    bool IsFailOpened();
    bool IsChecking();
    void SetChecking(bool checking);
    void IncreaseFailureCount();
    void UpdateMonitorStatus(bool ok);
    /* Asks the thread for one check; dropped while a check runs. A signal given while
     * the thread is between two waits is kept for its next wait. */
    void SendSignal();
    /* Waits for one signal (a cancellation point). */
    void WaitSignal();
    static void *ThreadMonitorEntryFunc(void *monitor);

    bool IsStarted() const { return m_started; }
    int GetFailureCount();

private:
    HCMonitorThread(const HCMonitorThread &) = delete;
    HCMonitorThread &operator=(const HCMonitorThread &) = delete;

    static void ClearCheckingOnCancel(void *monitor);
    static void UnlockOnCancel(void *mutex);

    bool m_started;
    bool m_failOpen;
    int m_failureCount; /* counted since the mode was last left */
    bool m_checking;    /* while the owner's callback runs */

public:
    /* Set by the owner before ThreadStart; not changed while the thread runs. */
    uint32_t m_service;               /* bit (1 << service) of the engine's fail-open word */
    std::string m_name;               /* in every log line of the monitor */
    hc_monitor_check_func m_callback; /* may be null: the thread then only logs */

private:
    pthread_t m_thread;
    pthread_mutex_t m_stateMutex; /* guards fail-open, failure count and checking */
    pthread_mutex_t m_waitMutex;
    pthread_cond_t m_cond;
    bool m_signalled; /* a signal not yet taken by a wait; under the wait mutex */
};

#endif
