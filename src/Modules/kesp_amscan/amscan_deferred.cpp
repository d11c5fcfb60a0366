/* The deferred scan queue and its workers. */
#include "amscan_deferred.h"

#include <errno.h>
#include <stdlib.h>

#include <new>

#include "amscan_core.h"
#include "amscan_ioplugin.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_scan_payload.h"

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

DeferredScan::DeferredScan(uint64_t workers, uint64_t max_length, uint64_t usecs_when_empty,
                           uint64_t usecs_after_scan)
    : m_workers(workers), m_max_length(max_length), m_usecs_when_empty(usecs_when_empty),
      m_usecs_after_scan(usecs_after_scan)
{
    if (kesp_clock_cond_init(&m_sleep_cond) != 0)
        throw std::bad_alloc();
    if (pthread_mutex_init(&m_sleep_mutex, nullptr) != 0) {
        pthread_cond_destroy(&m_sleep_cond);
        throw std::bad_alloc();
    }
    m_pool = g_thread_pool_new(worker, this, -1, FALSE, nullptr);
    if (m_pool == nullptr) {
        pthread_mutex_destroy(&m_sleep_mutex);
        pthread_cond_destroy(&m_sleep_cond);
        throw std::bad_alloc();
    }
    for (uint64_t i = 0; i < m_workers; ++i)
        g_thread_pool_push(m_pool, GINT_TO_POINTER(1), nullptr);
}

DeferredScan::~DeferredScan()
{
    m_enabled = false;
    pthread_mutex_lock(&m_sleep_mutex);
    pthread_cond_broadcast(&m_sleep_cond);
    pthread_mutex_unlock(&m_sleep_mutex);
    g_thread_pool_free(m_pool, FALSE, TRUE);
    for (kesp_event *event = Dequeue(); event != nullptr; event = Dequeue())
        CleanUpScanEvent(event);
    pthread_mutex_destroy(&m_sleep_mutex);
    pthread_cond_destroy(&m_sleep_cond);
}

int DeferredScan::Enqueue(kesp_event *event)
{
    if (event == nullptr)
        return -4;
    ScopeLock lock(&m_queue_lock);
    if (m_queue.size() >= m_max_length) {
        full_refused++;
        return -3;
    }
    int rc = m_queue.Push(event);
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

kesp_event *DeferredScan::Dequeue()
{
    ScopeLock lock(&m_queue_lock);
    if (m_queue.empty())
        return nullptr;
    return m_queue.Pop();
}

int DeferredScan::GetMetrics(EventDispatchResultMetrics *metrics) const
{
    if (metrics == nullptr)
        return -1;
    metrics->am_counters[0] = full_refused.load();
    metrics->am_counters[1] = nomem_refused.load();
    metrics->am_counters[2] = dup_refused.load();
    metrics->am_counters[3] = m_queue.size();
    metrics->am_counters[4] = sent.load();
    return 0;
}

void DeferredScan::StopDeferScan() { m_enabled = false; }

void DeferredScan::worker(gpointer, gpointer self)
{
    DeferredScan *queue = static_cast<DeferredScan *>(self);
    while (queue->IsEnable()) {
        kesp_event *event = queue->Dequeue();
        if (event != nullptr) {
            queue->SendToScan(event);
            CleanUpScanEvent(event);
            queue->SleepAfterProcessQueue();
        } else {
            queue->SleepWithEmptyQueue();
        }
    }
}

void DeferredScan::CleanUpScanEvent(kesp_event *event) { kesp_event_release(event); }

void DeferredScan::SleepFor(uint64_t usecs, bool until_queued)
{
    if (pthread_mutex_lock(&m_sleep_mutex) != 0)
        return;
    uint64_t deadline = kesp_clock_deadline_ns(usecs * 1000);
    while (IsEnable() && !(until_queued && m_queue.size() != 0)) {
        if (kesp_clock_cond_wait_until(&m_sleep_cond, &m_sleep_mutex, deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&m_sleep_mutex);
}

void DeferredScan::SleepAfterProcessQueue() { SleepFor(m_usecs_after_scan, false); }

void DeferredScan::SleepWithEmptyQueue() { SleepFor(m_usecs_when_empty, true); }

void DeferredScan::SendToScan(kesp_event *event)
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
    }
    if (request->ioplugin == nullptr) {
        KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Fail to create ioplugin for %s(%s)", target, second);
        return;
    }
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Send %s(%s) to scan", target, second);
    request->option &= ~KESP_SCAN_OPT_ASYNC_COPY;
    request->option |= kOptDeferred;
    send_kesp_event_sync(event);
    AmscanCore::UpdateScanCacheByEvent(event, request);
    sent++;
}
