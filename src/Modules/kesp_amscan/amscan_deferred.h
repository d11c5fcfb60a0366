/* The deferred scan queue: a bounded queue that holds each path once, and a few workers
 * that scan the queued files in the background, one at a time, resting between scans. */
#ifndef KESP_AMSCAN_DEFERRED_H
#define KESP_AMSCAN_DEFERRED_H

#include <glib.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_stop_budget.h"
#include "kespcommon/lock_mutex.h"

/* The key of a queued scan event: its request's second path, else its target. */
KESP_API std::string getPath(kesp_event *event);

/* A queue that refuses a second entry with the same key; not locked by itself. */
template <typename T> class UniqueQueue {
public:
    virtual ~UniqueQueue() {}
    /* 0, -1 out of memory, -2 an entry with the same key is queued. */
    virtual int Push(T *item)
    {
        try {
            std::string key = getPath(item);
            if (m_keys.count(key) != 0)
                return -2;
            m_keys.insert(key);
            try {
                m_items.push_back(item);
            } catch (...) {
                m_keys.erase(key);
                throw;
            }
        } catch (const std::bad_alloc &) {
            return -1;
        }
        m_count++;
        return 0;
    }
    /* The oldest entry; the caller makes sure there is one. */
    virtual T *Pop()
    {
        T *item = m_items.front();
        m_keys.erase(getPath(item));
        m_items.pop_front();
        m_count--;
        return item;
    }
    virtual bool empty() const { return m_count == 0; }
    virtual uint64_t size() const { return m_count.load(); }

private:
    std::deque<T *> m_items;
    std::set<std::string> m_keys;
    std::atomic<uint64_t> m_count{0};
};

/* How long the queue's destruction waits for its workers: the queue's share of the
 * stop budget (kesp_stop_budget.h). A worker whose scan request does not come back from
 * scan control (an engine call that hangs) is then left behind: the file it holds
 * counts as not scanned, with a line naming it, and the worker keeps what it uses (the
 * part of the queue it shares, the module's code) and frees it as the last one out
 * when the call returns. */
#define AMSCAN_DEFERRED_STOP_WAIT_MS KESP_STOP_SHARE_AMSCAN_DEFERRED_MS

/* The part of the queue its workers use (amscan_deferred.cpp): released by the queue,
 * freed by the last worker loop out of its gate. */
struct DeferredShared;

class KESP_API DeferredScan {
    /* Declared first: sent refers into it. */
    DeferredShared *m_shared;

public:
    /* Throws std::bad_alloc when the worker pool cannot be created. */
    DeferredScan(uint64_t workers, uint64_t max_length, uint64_t usecs_when_empty,
                 uint64_t usecs_after_scan);
    /* Stops the workers and waits for them at most AMSCAN_DEFERRED_STOP_WAIT_MS (less
     * when less is left of an open stop budget); the events still queued are released
     * unscanned. */
    ~DeferredScan();

    /* 0 queued (the queue owns the event), -1 out of memory, -2 duplicate, -3 full,
     * -4 other; on a refusal the caller keeps the event. */
    int Enqueue(kesp_event *event);
    kesp_event *Dequeue();
    void StopDeferScan();
    bool IsEnable() const;
    uint64_t GetUsecsWhenEmpty() const { return m_usecs_when_empty; }
    uint64_t GetUsecsAfterScan() const { return m_usecs_after_scan; }
    uint64_t QueueCount() const;
    /* The full, out-of-memory and duplicate refusals, the queue count and the sent
     * counter into the first five AM counters; 0. */
    int GetMetrics(EventDispatchResultMetrics *metrics) const;

    std::atomic<uint64_t> full_refused{0};
    std::atomic<uint64_t> nomem_refused{0};
    std::atomic<uint64_t> dup_refused{0};
    /* Counted by the workers, in the part they share. */
    std::atomic<uint64_t> &sent;

    /* A worker loop: data is the shared part, whose gate it has entered. */
    static void worker(gpointer data, gpointer self);
    void SendToScan(kesp_event *event);
    static void CleanUpScanEvent(kesp_event *event);
    void SleepAfterProcessQueue();
    void SleepWithEmptyQueue();

private:
    GThreadPool *m_pool = nullptr;
    uint64_t m_workers;
    uint64_t m_max_length;
    uint64_t m_usecs_when_empty;
    uint64_t m_usecs_after_scan;

    DeferredScan(const DeferredScan &) = delete;
    DeferredScan &operator=(const DeferredScan &) = delete;
};

#endif
