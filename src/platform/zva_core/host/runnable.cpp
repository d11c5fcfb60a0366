/* Threads of the agent. The thread entry hands the object's Run its own log
 * forwarder (wx keeps messages of threads other than its main one until the main
 * thread flushes them, and a process that ends with exit() would lose them), and
 * marks the thread as running for start(waitRunning). */
#include "zva_core/runnable.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "host_log.h"
#include "zva_core/dom.h"
#include "zva_core/log2disk.h"

namespace ZvaCore {

const int CRunnable::SigThreadDelete = SIGRTMIN + 3;

namespace {

/* The thread's log target: the process's agent log, written at once. */
class ThreadLogForwarder : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info) override
    {
        CLog2Disk *log = CLog2Disk::Current();
        if (log != nullptr)
            log->Write(level, msg, info);
        else
            fprintf(stderr, "%s\n", msg.utf8_str().data());
    }
};

void IgnoreSignal(int) {}

/* requestExit's signal must not end the process: give it a handler that does
 * nothing, unless someone already installed one. */
void EnsureDeleteSignalHandler()
{
    struct sigaction current;
    if (sigaction(CRunnable::SigThreadDelete, nullptr, &current) != 0)
        return;
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0)
        return;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = IgnoreSignal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(CRunnable::SigThreadDelete, &sa, nullptr) != 0)
        HostLog(HostLogLevel::Warning, "Unable to set the handler of signal %d (%s)",
                CRunnable::SigThreadDelete, strerror(errno));
}

} // namespace

CRunnable::CRunnable(bool autoDelete, int cpu, bool detached)
    : m_autoDelete(autoDelete), m_cpu(cpu), m_detached(detached || autoDelete)
{
}

CRunnable::~CRunnable()
{
    if (m_started && !m_joined && !m_detached && !pthread_equal(m_thread, pthread_self())) {
        /* A joinable thread must not outlive its object. */
        requestExit();
        join();
    }
    if (m_dom != nullptr)
        m_dom->Release();
}

const char *CRunnable::GetThreadName() const { return "CRunnable"; }

void CRunnable::SetDom(CDom *dom)
{
    if (dom != nullptr)
        dom->AddRef();
    if (m_dom != nullptr)
        m_dom->Release();
    m_dom = dom;
}

void *CRunnable::Entry(void *arg)
{
    CRunnable *self = static_cast<CRunnable *>(arg);
    char name[16];
    snprintf(name, sizeof(name), "%s", self->GetThreadName());
    pthread_setname_np(pthread_self(), name);

    ThreadLogForwarder forwarder;
    wxLog *previous = nullptr;
    bool forward = CLog2Disk::Current() != nullptr;
    if (forward)
        previous = wxLog::SetThreadActiveTarget(&forwarder);

    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_entered = true;
        self->m_running.store(true);
    }
    self->m_runningCv.notify_all();

    int result = self->Run();

    if (forward)
        wxLog::SetThreadActiveTarget(previous);
    if (self->m_autoDelete) {
        delete self;
        return nullptr;
    }
    self->m_result = result;
    self->m_running.store(false);
    return nullptr;
}

bool CRunnable::start(int priority, bool waitRunning, size_t stackSize)
{
    if (m_started)
        return false;
    m_priority = priority < 0 ? 0 : (priority > 100 ? 100 : priority);
    EnsureDeleteSignalHandler();

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    if (stackSize > 0) {
        size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
        size_t size = stackSize < least ? least : stackSize;
        if (pthread_attr_setstacksize(&attr, size) != 0)
            HostLog(HostLogLevel::Warning, "%s: stack size %zu refused", GetThreadName(), size);
    }
    if (m_detached)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (m_cpu >= 0 && m_cpu < CPU_SETSIZE) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(m_cpu, &set);
        if (pthread_attr_setaffinity_np(&attr, sizeof(set), &set) != 0)
            HostLog(HostLogLevel::Warning, "%s: cannot bind to processor %d", GetThreadName(), m_cpu);
    }
    /* An auto-deleting object may be gone as soon as the thread runs: read nothing
     * of it after pthread_create. */
    bool autoDelete = m_autoDelete;
    m_started = true;
    int rc = pthread_create(&m_thread, &attr, Entry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        m_started = false;
        HostLog(HostLogLevel::Error, "%s: cannot create the thread (%s)", GetThreadName(), strerror(rc));
        return false;
    }
    if (waitRunning && !autoDelete) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_runningCv.wait(lock, [this] { return m_entered; });
    }
    return true;
}

void CRunnable::requestExit()
{
    m_exitRequested.store(true);
    if (m_started && !m_joined && !m_detached && m_running.load() && !pthread_equal(m_thread, pthread_self()))
        pthread_kill(m_thread, SigThreadDelete);
}

int CRunnable::join()
{
    if (!m_started || m_joined || m_detached || pthread_equal(m_thread, pthread_self()))
        return -1;
    int rc = pthread_join(m_thread, nullptr);
    if (rc != 0) {
        HostLog(HostLogLevel::Error, "%s: join failed (%s)", GetThreadName(), strerror(rc));
        return -1;
    }
    m_joined = true;
    return m_result;
}

} // namespace ZvaCore

