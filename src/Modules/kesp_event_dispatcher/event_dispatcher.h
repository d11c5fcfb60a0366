/* The event dispatcher module (ID KESP_EVENT_DISPATCHER): modules register, per
 * event type, a listener entry {priority, mode, flag}; every event sent to the
 * dispatcher that is not one of its own is handed to the registered modules in
 * ascending priority, each by a synchronous send of the same record with the
 * listener as target. The listeners' verdicts in the event's EventDispatchResult
 * become the event's dispatch reply flags; a deny verdict ends the delivery.
 *
 * The dispatcher also counts deliveries of the provider event families (file,
 * process and network events of outside provider modules) per listener kind, and
 * copies those counters into the metrics reply. */
#ifndef KESP_EVENT_DISPATCHER_H
#define KESP_EVENT_DISPATCHER_H

#include <stdint.h>

#include <atomic>
#include <map>
#include <vector>

#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_module.h"
#include "kespcommon/kesp_spread_counter.h"
#include "kespcommon/lock_mutex.h"

/* One registration of a module for one event type. */
struct EventListener {
    uint32_t module_id;
    int32_t priority; /* KESP_DISPATCH_PRIORITY: lower is delivered first */
    int32_t mode;     /* KESP_DISPATCH_MODE */
    int32_t flag;     /* KESP_DISPATCH_FLAG */
};

/* The listeners of one event type, in delivery order. */
typedef std::vector<EventListener> EventListenerList;

/* Slots of a metrics block: the listener kinds counted on their own, then Total. */
enum EventDispatcherMetricsSlotIndex {
    EVTDISP_SLOT_AM = 0,      /* KESP_EVENT_AMSCAN */
    EVTDISP_SLOT_AC = 1,      /* KESP_EVENT_AC */
    EVTDISP_SLOT_IM = 2,      /* KESP_EVENT_IM */
    EVTDISP_SLOT_SENSOR = 3,  /* KESP_EVENT_WBHX */
    EVTDISP_SLOT_METAINV = 4, /* KESP_EVENT_METAINV */
    EVTDISP_SLOT_BM = 5,      /* KESP_EVENT_BM */
    EVTDISP_SLOT_VARNIS = 6,  /* KESP_EVENT_VARNIS */
    EVTDISP_SLOT_TOTAL = 7,
    EVTDISP_SLOT_NONE = -1 /* a listener kind without a slot of its own */
};

/* Metrics blocks by event type: the three provider families one after the other. */
#define EVTDISP_FILE_BLOCK_BASE 0
#define EVTDISP_PROC_BLOCK_BASE (EVTDISP_FILE_BLOCK_BASE + KESP_PROVIDER_FILE_COUNT)
#define EVTDISP_NET_BLOCK_BASE (EVTDISP_PROC_BLOCK_BASE + KESP_PROVIDER_PROC_COUNT)
#define EVTDISP_METRICS_BLOCKS (EVTDISP_NET_BLOCK_BASE + KESP_PROVIDER_NET_COUNT)

/* Delivery metrics of one send mode. The dispatcher keeps one set per thread slot,
 * changed by atomic adds of the threads of that slot, and sums them when asked. */
struct event_dispatcher_metrics {
    EventDispatcherPluginMetrics block[EVTDISP_METRICS_BLOCKS];
};

/* Module states (nothing reads them: delivery works from creation to destruction). */
#define EVTDISP_STATE_CREATED 0u
#define EVTDISP_STATE_STARTED 2u
#define EVTDISP_STATE_STOPPED 3u

class KESP_API EventDispatcher {
public:
    EventDispatcher();
    virtual ~EventDispatcher();

    /* Entry of every event sent to the dispatcher; the module's receive_event. */
    int ReceiveEvent(struct _kesp_event *event);

    /* Adds or overwrites one listener; always 0. */
    int RegisterEventListener(int32_t event_type, const EventListener &listener);
    /* KESP_EVENT_DISPATCHER_REGISTER: one entry from a 20-byte payload. */
    int RegisterEventListener(struct _kesp_event *event);
    /* KESP_EVENT_DISPATCHER_REGISTER_EX: a table of entries, then the notify event. */
    int RegisterEventListenerEx(struct _kesp_event *event);
    /* Removes the module's entry of the type, or of every type when it is 0. */
    int UnregisterEventListener(uint32_t module_id, int32_t event_type);
    /* KESP_EVENT_DISPATCHER_UNREGISTER: all entries of the module in a 4-byte payload. */
    int UnregisterEventListener(struct _kesp_event *event);
    /* KESP_EVENT_DISPATCHER_UNREGISTER_EX: listed types or all, then the notify event. */
    int UnregisterEventListenerEx(struct _kesp_event *event);

    /* Copies the type's listeners under the lock; false when the type has none. */
    bool GetEventListenerListByEventID(int32_t event_type, EventListenerList &list);
    /* Delivers the event to the type's listeners; always 0. */
    int DispatchEvent(struct _kesp_event *event);

    /* Sends KESP_EVENT_DISPATCHER_NOTIFY_EVENT with the summary of every type. */
    void SendNotifyDataEvents();
    /* The summary items (count of them in count, null when there are none); the
     * caller owns the array. */
    EventDispatchNotifyItem *PrepareNotifyIterms(int32_t &count);

    void DumpEventListenerMap();
    void DumpEventListenerList(int32_t event_type, const EventListenerList &list);
    void CleanEventListenerMap();

    void CopyFileMetrics(EventProviderFileMetrics *out, const event_dispatcher_metrics &metrics);
    void CopyProcMetrics(EventProviderProcMetrics *out, const event_dispatcher_metrics &metrics);
    void CopyNetMetrics(EventProviderNetMetrics *out, const event_dispatcher_metrics &metrics);
    void DumpMetrics(const event_dispatcher_metrics &metrics);

    void SetState(uint32_t state);
    uint32_t GetState() const;
    /* The sums over the threads' counters at the moment of the call. */
    event_dispatcher_metrics SyncMetrics() const;
    event_dispatcher_metrics AsyncMetrics() const;

    /* The metrics block of a provider event type, or -1 for any other type. */
    static int MetricsBlockOf(uint32_t event_type);
    /* The slot a listener's deliveries are counted in, or EVTDISP_SLOT_NONE. */
    static int MetricsSlotOf(uint32_t module_id);
    /* Whether the event's payload marks it (see the marked counters). */
    static bool IsMarkedEvent(const struct _kesp_event *event);

private:
    EventDispatcher(const EventDispatcher &) = delete;
    EventDispatcher &operator=(const EventDispatcher &) = delete;

    int HandleMetricsRequest(struct _kesp_event *event);
    /* The listeners of one delivery, copied out of the map. */
    class DeliveryList;
    void CopyListenersForDelivery(int32_t event_type, DeliveryList &out);
    int RegisterFromRequest(struct _kesp_event *event);
    int UnregisterFromRequest(struct _kesp_event *event);

    /* The counters of the threads of one slot (kesp_thread_slot), a line apart from the
     * next slot's so that threads delivering at once do not share lines. */
    struct alignas(64) MetricsShard {
        event_dispatcher_metrics sync;
        event_dispatcher_metrics async;
    };
    void SumMetrics(bool sync, event_dispatcher_metrics &out) const;

    MetricsShard m_metrics[KespSpreadCounter::kSlots];
    std::map<int32_t, EventListenerList> m_listeners;
    uint32_t m_state;
    LockMutex m_lock;
    /* Changes with every change of the map (under the lock): each delivering thread
     * keeps its own copy of the map, taken under the lock, and takes a new one only
     * when this moved on, so deliveries do not contend for the lock. */
    std::atomic<uint64_t> m_version;
    const uint64_t m_instance; /* tells the copies of different dispatchers apart */
};

extern "C" {
/* The module's operations; every slot is present. */
KESP_API void *event_dispatcher_init(const char *args);
KESP_API void event_dispatcher_destroy(void *ctx);
KESP_API int event_dispatcher_start(void *ctx);
KESP_API int event_dispatcher_stop(void *ctx);
KESP_API uint32_t event_dispatcher_interested_event(void *ctx);
KESP_API int event_dispatcher_receive_event(void *ctx, struct _kesp_event *event, void **result,
                                            unsigned long *result_size);
KESP_API uint32_t event_dispatcher_module_id(void);
KESP_API void event_dispatcher_crash(void *ctx);
KESP_API void event_dispatcher_notify_stop(void *ctx);

KESP_API extern struct _kesp_module_ope event_dispatcher_module_ope;
KESP_API struct _kesp_module_ope *get_kesp_operations(void);
}

#endif
