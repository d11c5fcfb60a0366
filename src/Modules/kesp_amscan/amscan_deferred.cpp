/* The deferred scan queue and its workers. */
#include "amscan_deferred.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <new>

#include "amscan_core.h"
#include "amscan_ioplugin.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kespcommon/kesp_stop_gate.h"

namespace {

/* Request flag bits that rule out the second path and the target as the file to open. */
const uint32_t kFlagNoSecondPath = 0x8;
const uint32_t kFlagNoTarget = 0x1;
const uint32_t kOptDeferred = 0x8000;

kesp_scan_request *RequestOf(kesp_event *event)
{
    return event != nullptr ? static_cast<kesp_scan_request *>(event->payload) : nullptr;
}

}  // namespace

std::string getPath(kesp_event *event)
{
    kesp_scan_request *request = RequestOf(event);
    if (request == nullptr)
        return std::string();
    if (request->old_target != nullptr)
        return request->old_target;
    return request->target != nullptr ? request->target : "";
}

/* What the queue shares with its workers. Each worker loop is inside its gate until
 * its very end, so a worker that the queue's destruction left behind (its scan request
 * does not come back) still finds it when the request returns, and the last one out
 * frees it. */
struct DeferredShared {
    DeferredShared(uint64_t when_empty, uint64_t after_scan)
        : usecs_when_empty(when_empty), usecs_after_scan(after_scan)
    {
    }
    ~DeferredShared()
    {
        if (!initialised)
            return;
        kesp_stop_gate_destroy(&gate);
        pthread_mutex_destroy(&workers_mutex);
        pthread_mutex_destroy(&sleep_mutex);
        pthread_cond_destroy(&sleep_cond);
    }
    DeferredShared(const DeferredShared &) = delete;
    DeferredShared &operator=(const DeferredShared &) = delete;

    /* 0, or -1 when a condition or mutex cannot be made. */
    int Init();
    kesp_event *Dequeue();
    bool IsEnable() const { return enabled.load(); }
    void SleepFor(uint64_t usecs, bool until_queued);
    /* Sends one event to scan control; nothing of the result is used once the queue
     * has been released meanwhile. */
    void SendToScan(kesp_event *event);

    UniqueQueue<kesp_event> queue;
    LockMutex queue_lock;
    std::atomic<bool> enabled{true};
    const uint64_t usecs_when_empty;
    const uint64_t usecs_after_scan;
    std::atomic<uint64_t> sent{0};
    pthread_cond_t sleep_cond;
    pthread_mutex_t sleep_mutex;
    bool initialised = false;

    /* The worker loops not yet ended. */
    kesp_stop_gate gate;
    /* Under workers_mutex: the files whose scan requests are with scan control now, and
     * whether the queue's destruction stopped waiting for them. */
    pthread_mutex_t workers_mutex;
    std::list<std::string> in_engine;
    bool released = false;
};

int DeferredShared::Init()
{
    if (kesp_clock_cond_init(&sleep_cond) != 0)
        return -1;
    if (pthread_mutex_init(&sleep_mutex, nullptr) != 0) {
        pthread_cond_destroy(&sleep_cond);
        return -1;
    }
    if (pthread_mutex_init(&workers_mutex, nullptr) != 0) {
        pthread_mutex_destroy(&sleep_mutex);
        pthread_cond_destroy(&sleep_cond);
        return -1;
    }
    if (kesp_stop_gate_init(&gate) != 0) {
        pthread_mutex_destroy(&workers_mutex);
        pthread_mutex_destroy(&sleep_mutex);
        pthread_cond_destroy(&sleep_cond);
        return -1;
    }
    initialised = true;
    return 0;
}

kesp_event *DeferredShared::Dequeue()
{
    ScopeLock lock(&queue_lock);
    if (queue.empty())
        return nullptr;
    return queue.Pop();
}

void DeferredShared::SleepFor(uint64_t usecs, bool until_queued)
{
    if (pthread_mutex_lock(&sleep_mutex) != 0)
        return;
    uint64_t deadline = kesp_clock_deadline_ns(usecs * 1000);
    while (IsEnable() && !(until_queued && queue.size() != 0)) {
        if (kesp_clock_cond_wait_until(&sleep_cond, &sleep_mutex, deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&sleep_mutex);
}

namespace {
/* The last worker loop out of a released queue frees the shared part, and says so
 * while it still counts as left behind (after its leave it reaches nothing of the
 * module). */
void FreeShared(void *shared)
{
    KESP_LOG(KESP_LOG_NOTICE, "[AMSCAN] A deferred scan worker left behind by the queue's release has ended");
    delete static_cast<DeferredShared *>(shared);
}
}  // namespace

void DeferredShared::SendToScan(kesp_event *event)
{
    kesp_scan_request *request = RequestOf(event);
    if (request == nullptr)
        return;
    const char *target = request->target != nullptr ? request->target : "";
    const char *second = request->old_target != nullptr ? request->old_target : "";
    if (AmscanCore::IsEventInScanCache(event, target, request->target_size, request->m)) {
        KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Skip send %s to scan due to cache hit", target);
        return;
    }
    const char *open_path = nullptr;
    if (request->old_target != nullptr && (request->hook_flags & kFlagNoSecondPath) == 0)
        open_path = request->old_target;
    else if (request->target != nullptr && (request->hook_flags & kFlagNoTarget) == 0 &&
             (request->option & KESP_SCAN_OPT_0100) == 0)
        open_path = request->target;
    if (open_path != nullptr) {
        KXIOPlugIn *plugin =
            CreateAmscanIOPlugin(open_path, request->proc_img_path,
                                 static_cast<uint32_t>(request->pid), request->proc_value[0], -1,
                                 nullptr);
        KXIOPlugIn *old = request->ioplugin;
        if (old != nullptr) {
            if (old->cf_Free != nullptr)
                old->cf_Free(old);
            else
                free(old);
        }
        request->ioplugin = plugin;
        /* What is recorded and acted on is the file as the open reached it. */
        const char *reached =
            plugin != nullptr ? static_cast<AmscanIOPluginData *>(plugin->priv)->path : nullptr;
        char **named = open_path == request->old_target ? &request->old_target : &request->target;
        if (reached != nullptr && strcmp(reached, open_path) != 0) {
            char *copy = strdup(reached);
            if (copy != nullptr) {
                free(*named);
                *named = copy;
                target = request->target != nullptr ? request->target : "";
                second = request->old_target != nullptr ? request->old_target : "";
            }
        }
    }
    if (request->ioplugin == nullptr) {
        KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Fail to create ioplugin for %s(%s)", target, second);
        return;
    }
    /* Listed while it is with scan control, so that a destruction that stops waiting
     * can name it; none is sent once the queue is released. */
    std::list<std::string>::iterator entry;
    pthread_mutex_lock(&workers_mutex);
    const bool gone = released;
    if (!gone) {
        try {
            entry = in_engine.emplace(in_engine.end(), target);
        } catch (const std::bad_alloc &) {
            pthread_mutex_unlock(&workers_mutex);
            KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Failed to allocate the deferred scan of %s", target);
            return;
        }
    }
    pthread_mutex_unlock(&workers_mutex);
    if (gone) {
        KESP_LOG(KESP_LOG_NOTICE, "[AMSCAN] Deferred scan of %s dropped: the queue is released", target);
        return;
    }
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Send %s(%s) to scan", target, second);
    request->option &= ~KESP_SCAN_OPT_ASYNC_COPY;
    request->option |= kOptDeferred;
    send_kesp_event_sync(event);
    pthread_mutex_lock(&workers_mutex);
    in_engine.erase(entry);
    const bool late = released;
    pthread_mutex_unlock(&workers_mutex);
    if (late) {
        /* Counted as not scanned when the queue was released: the result is not used. */
        KESP_LOG(KESP_LOG_NOTICE,
                 "[AMSCAN] Deferred scan of %s came back after the queue was released: its "
                 "result is dropped",
                 target);
        return;
    }
    AmscanCore::UpdateScanCacheByEvent(event, request);
    sent++;
}

DeferredScan::DeferredScan(uint64_t workers, uint64_t max_length, uint64_t usecs_when_empty,
                           uint64_t usecs_after_scan)
    : m_shared(new DeferredShared(usecs_when_empty, usecs_after_scan)), sent(m_shared->sent),
      m_workers(workers), m_max_length(max_length),
      m_usecs_when_empty(usecs_when_empty), m_usecs_after_scan(usecs_after_scan)
{
    if (m_shared->Init() != 0) {
        delete m_shared;
        throw std::bad_alloc();
    }
    m_pool = g_thread_pool_new(worker, nullptr, -1, FALSE, nullptr);
    if (m_pool == nullptr) {
        delete m_shared;
        throw std::bad_alloc();
    }
    for (uint64_t i = 0; i < m_workers; ++i) {
        kesp_stop_gate_enter(&m_shared->gate); /* before it runs: the stop waits for it */
        g_thread_pool_push(m_pool, m_shared, nullptr);
    }
}

DeferredScan::~DeferredScan()
{
    DeferredShared *s = m_shared;
    s->enabled = false;
    pthread_mutex_lock(&s->sleep_mutex);
    pthread_cond_broadcast(&s->sleep_cond);
    pthread_mutex_unlock(&s->sleep_mutex);
    /* A worker that is sending finishes that scan first, within the wait. */
    const uint64_t wait_ms = kesp_stop_budget_wait_ms(AMSCAN_DEFERRED_STOP_WAIT_MS);
    const int32_t busy = kesp_stop_gate_wait(&s->gate, AMSCAN_DEFERRED_STOP_WAIT_MS);
    if (busy > 0) {
        pthread_mutex_lock(&s->workers_mutex);
        s->released = true;
        for (const std::string &path : s->in_engine)
            KESP_LOG(KESP_LOG_ERR,
                     "[AMSCAN] Deferred scan of %s is still in the scan engine %llu ms after the "
                     "stop: counted as not scanned",
                     path.c_str(), static_cast<unsigned long long>(wait_ms));
        pthread_mutex_unlock(&s->workers_mutex);
        KESP_LOG(KESP_LOG_ERR,
                 "[AMSCAN] %d deferred scan workers still busy %llu ms after the stop: the queue is "
                 "released without them",
                 busy, static_cast<unsigned long long>(wait_ms));
    }
    g_thread_pool_free(m_pool, FALSE, busy > 0 ? FALSE : TRUE);
    /* A worker left behind dequeues nothing more (the queue is disabled). */
    for (kesp_event *event = Dequeue(); event != nullptr; event = Dequeue())
        CleanUpScanEvent(event);
    if (kesp_stop_gate_release(&s->gate, FreeShared, s, reinterpret_cast<const void *>(&FreeShared)) == 0)
        delete s;
}

int DeferredScan::Enqueue(kesp_event *event)
{
    if (event == nullptr)
        return -4;
    ScopeLock lock(&m_shared->queue_lock);
    if (m_shared->queue.size() >= m_max_length) {
        full_refused++;
        return -3;
    }
    int rc = m_shared->queue.Push(event);
    switch (rc) {
    case 0:
        return 0;
    case -1:
        nomem_refused++;
        return -1;
    case -2:
        dup_refused++;
        return -2;
    default:
        return -4;
    }
}

kesp_event *DeferredScan::Dequeue() { return m_shared->Dequeue(); }

bool DeferredScan::IsEnable() const { return m_shared->IsEnable(); }

uint64_t DeferredScan::QueueCount() const { return m_shared->queue.size(); }

int DeferredScan::GetMetrics(EventDispatchResultMetrics *metrics) const
{
    if (metrics == nullptr)
        return -1;
    metrics->am_counters[0] = full_refused.load();
    metrics->am_counters[1] = nomem_refused.load();
    metrics->am_counters[2] = dup_refused.load();
    metrics->am_counters[3] = m_shared->queue.size();
    metrics->am_counters[4] = sent.load();
    return 0;
}

void DeferredScan::StopDeferScan() { m_shared->enabled = false; }

void DeferredScan::worker(gpointer data, gpointer)
{
    DeferredShared *s = static_cast<DeferredShared *>(data);
    while (s->IsEnable()) {
        kesp_event *event = s->Dequeue();
        if (event != nullptr) {
            s->SendToScan(event);
            CleanUpScanEvent(event);
            s->SleepFor(s->usecs_after_scan, false);
        } else {
            s->SleepFor(s->usecs_when_empty, true);
        }
    }
    /* The last access to the shared part and to the module's data (the last one out of
     * a released queue frees it, and says so, in the leave). */
    (void)kesp_stop_gate_leave(&s->gate);
}

void DeferredScan::CleanUpScanEvent(kesp_event *event) { kesp_event_release(event); }

void DeferredScan::SleepAfterProcessQueue() { m_shared->SleepFor(m_usecs_after_scan, false); }

void DeferredScan::SleepWithEmptyQueue() { m_shared->SleepFor(m_usecs_when_empty, true); }

void DeferredScan::SendToScan(kesp_event *event) { m_shared->SendToScan(event); }
