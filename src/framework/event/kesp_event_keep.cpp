/* Kept sends (see kesp_event_keep.h). Each thread's list is a FIFO of events it holds
 * one reference of. An event is done when its reference count is down to that one
 * reference: every other holder released with a sequentially consistent
 * compare-and-swap, so the acquire load that sees 1 also sees everything the handler
 * did to the payload, and the release that follows frees it on this thread. Only the
 * head is looked at: a one-thread pool finishes events in the order they were sent,
 * and on other pools a slow head only delays the collection behind it. */
#include "kespcommon/kesp_event_keep.h"

#include <deque>
#include <new>

#include "kespcommon/kesp_ctx.h"

int kesp_event_kept_max = 8192;

namespace {

struct KeptList {
    std::deque<kesp_event *> events;

    KeptList() = default;
    KeptList(const KeptList &) = delete;
    KeptList &operator=(const KeptList &) = delete;
    /* At thread end: whatever is still in flight is freed by its handler's release. */
    ~KeptList()
    {
        for (kesp_event *event : events)
            kesp_event_release(event);
    }
};

thread_local KeptList t_kept;

bool done(kesp_event *event)
{
    return __atomic_load_n(&event->ref_count, __ATOMIC_ACQUIRE) == 1;
}

} // namespace

int kesp_event_collect_kept(void)
{
    std::deque<kesp_event *> &events = t_kept.events;
    int released = 0;
    while (!events.empty() && done(events.front())) {
        kesp_event *event = events.front();
        events.pop_front();
        kesp_event_release(event);
        ++released;
    }
    return released;
}

int kesp_event_send_async_kept(struct _kesp_event *event)
{
    std::deque<kesp_event *> &events = t_kept.events;
    kesp_event_collect_kept();
    const size_t bound = kesp_event_kept_max > 0 ? static_cast<size_t>(kesp_event_kept_max) : 1;
    while (events.size() >= bound) {
        /* Still held by a handler: its last holder frees it. */
        kesp_event_release(events.front());
        events.pop_front();
    }
    kesp_event_retain(event);
    bool kept = true;
    try {
        events.push_back(event);
    } catch (const std::bad_alloc &) {
        kept = false;
    }
    int rc = send_kesp_event_async(event);
    if (!kept)
        kesp_event_release(event); /* freed by its last holder, as after a plain send */
    return rc;
}

int kesp_event_kept_count(void)
{
    return static_cast<int>(t_kept.events.size());
}
