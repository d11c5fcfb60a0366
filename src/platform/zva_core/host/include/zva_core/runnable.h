/* ZvaCore::CRunnable: a thread of the agent on POSIX threads.
 *
 * A subclass gives Run (and a name); start creates the thread, which inherits the
 * signal mask of the thread that starts it. requestExit sets the exit flag that Run
 * polls with exitRequested and sends SigThreadDelete to the thread to cut a blocking
 * call short (start gives that signal a handler that does nothing, unless it already
 * has one). join waits for the end and yields Run's result.
 *
 * Messages that the thread logs through wx go straight to the agent log (CLog2Disk)
 * when one is the active log target, not through wx's buffer of messages from other
 * threads. */
#ifndef ZVA_CORE_RUNNABLE_H
#define ZVA_CORE_RUNNABLE_H

#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "zva_core/host_export.h"

namespace ZvaCore {

class CDom;

class ZVA_HOST_API CRunnable {
public:
    /* The signal requestExit sends to the running thread. */
    static const int SigThreadDelete;

    /* autoDelete: the object deletes itself when Run has returned (the thread is then
     * detached, join is not allowed). cpu: the processor the thread is bound to, -1
     * for none. detached: nobody joins the thread. */
    CRunnable(bool autoDelete, int cpu, bool detached);
    /* Join the thread before the object goes: a subclass's Run must not outlive it. */
    virtual ~CRunnable();
    CRunnable(const CRunnable &) = delete;
    CRunnable &operator=(const CRunnable &) = delete;

    /* Name of the thread (the first 15 bytes name it for the system). */
    virtual const char *GetThreadName() const;
    virtual int Run() = 0;

    /* priority 0..100 is kept for the caller (threads of the normal scheduling class
     * have none); with waitRunning start returns once the thread runs; stackSize 0
     * keeps the default. False when the thread cannot be created or already was. */
    bool start(int priority, bool waitRunning, size_t stackSize);
    void requestExit();
    bool exitRequested() const { return m_exitRequested.load(); }
    bool isRunning() const { return m_running.load(); }
    /* Run's result; -1 when the thread was never started, is detached or already joined. */
    int join();

    /* The settings tree of the thread; the runnable holds a reference. */
    void SetDom(CDom *dom);
    CDom *GetDom() const { return m_dom; }
    int Priority() const { return m_priority; }

private:
    static void *Entry(void *self);

    bool m_autoDelete;
    int m_cpu;
    bool m_detached;
    int m_priority = 0;
    pthread_t m_thread{};
    bool m_started = false;
    bool m_joined = false;
    int m_result = -1;
    CDom *m_dom = nullptr;
    std::atomic<bool> m_exitRequested{false};
    std::atomic<bool> m_running{false};
    bool m_entered = false; /* guarded by m_mutex */
    std::mutex m_mutex;
    std::condition_variable m_runningCv;
};

} // namespace ZvaCore

#endif
