/* Listener tables and delivery of the event dispatcher.
 *
 * The listener map (event type -> listeners in delivery order) is guarded by one
 * mutex, held only while registering, unregistering, copying listeners, building the
 * notify summary and dumping; never while a listener runs, so a listener may
 * register, unregister or dispatch further events from its receive_event. One event
 * is delivered strictly listener after listener in the thread that handles it at the
 * dispatcher, from a copy of the type's list.
 *
 * That copy comes from the delivering thread's own copy of the whole map, taken
 * under the mutex and taken again only when the map's version has moved on since:
 * concurrent deliveries of a settled map never wait for each other, and a
 * registration that has returned is seen by every delivery that starts after it.
 *
 * Provider metrics are plain 64-bit counters changed with atomic adds, one set per
 * thread slot so that threads delivering at once never share a counter's line; the
 * metrics reply and the readers sum the sets without the lock while deliveries go on. */
#include "event_dispatcher.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "kespcommon/kesp_atomic.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_time.h"

namespace {

/* Delivery copies of up to this many listeners need no allocation. */
const size_t kInlineListeners = 8;

/* Each listener kind that has a metrics slot of its own. */
struct SlotOfModule {
    uint32_t module_id;
    int slot;
};
// Maps listener module ids to their metrics slots. A module not listed here gets
// EVTDISP_SLOT_NONE: its deliveries are not timed on their own, but they still count in the Total
// slot.
const SlotOfModule kSlots[] = {
    {KESP_EVENT_AMSCAN, EVTDISP_SLOT_AM},       {KESP_EVENT_AC, EVTDISP_SLOT_AC},
    {KESP_EVENT_IM, EVTDISP_SLOT_IM},           {KESP_EVENT_WBHX, EVTDISP_SLOT_SENSOR},
    {KESP_EVENT_METAINV, EVTDISP_SLOT_METAINV}, {KESP_EVENT_BM, EVTDISP_SLOT_BM},
    {KESP_EVENT_VARNIS, EVTDISP_SLOT_VARNIS},
};

/* Labels of the slots DumpMetrics logs (the reputation slot is not logged). */
struct DumpedSlot {
    int slot;
    const char *label;
};
// VARNIS has a slot in kSlots but no label here, so DumpMetrics logs no line for it.
const DumpedSlot kDumpedSlots[] = {
    {EVTDISP_SLOT_AM, "AM"},           {EVTDISP_SLOT_AC, "AC"}, {EVTDISP_SLOT_IM, "IM"},
    {EVTDISP_SLOT_SENSOR, "SENSOR"},   {EVTDISP_SLOT_METAINV, "METAINV"},
    {EVTDISP_SLOT_BM, "BM"},           {EVTDISP_SLOT_TOTAL, "Total"},
};

/* Verdicts of a listener and the reply flag each sets. */
uint32_t ReplyFlagOf(uint32_t action)
{
    // Any action value not listed adds no reply flag.
    switch (action) {
    case KESP_DISPATCH_ACTION_ALLOW:
        return KESP_DISPATCH_REPLY_ALLOW;
    case KESP_DISPATCH_ACTION_ALLOW_NO_CACHE:
        return KESP_DISPATCH_REPLY_ALLOW_NO_CACHE;
    case KESP_DISPATCH_ACTION_DENY:
        return KESP_DISPATCH_REPLY_DENY;
    case KESP_DISPATCH_ACTION_FLAG:
        return KESP_DISPATCH_REPLY_FLAG;
    default:
        return 0;
    }
}

// BOTH fits any event. Otherwise the listener must match the event: a SYNC listener is skipped for
// an async event, and an ASYNC listener for a sync one.
bool ModeFits(int32_t mode, bool sync)
{
    if (mode == KESP_DISPATCH_MODE_BOTH)
        return true;
    return sync ? mode == KESP_DISPATCH_MODE_SYNC : mode == KESP_DISPATCH_MODE_ASYNC;
}

// A relaxed load pairs with the atomic adds. Counters are not ordered against each other, so a sum
// taken during delivery may show a delivery before its microseconds arrive.
uint64_t ReadCounter(const uint64_t &counter)
{
    return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}

// A marked delivery adds to both the plain and the marked counters, so the marked counters are
// always a subset of the plain ones.
void AddToSlot(EventDispatcherMetricsSlot &slot, uint64_t us, bool marked)
{
    kesp_atomic_add_u64(&slot.deliveries, 1);
    kesp_atomic_add_u64(&slot.microseconds, static_cast<int64_t>(us));
    if (marked) {
        kesp_atomic_add_u64(&slot.marked_deliveries, 1);
        kesp_atomic_add_u64(&slot.marked_microseconds, static_cast<int64_t>(us));
    }
}

// Snapshots every slot of one block, each counter read atomically on its own.
void CopyBlock(EventDispatcherPluginMetrics *out, const EventDispatcherPluginMetrics &in)
{
    for (int s = 0; s < KESP_DISPATCH_METRICS_SLOTS; ++s) {
        out->slot[s].deliveries = ReadCounter(in.slot[s].deliveries);
        out->slot[s].microseconds = ReadCounter(in.slot[s].microseconds);
        out->slot[s].marked_deliveries = ReadCounter(in.slot[s].marked_deliveries);
        out->slot[s].marked_microseconds = ReadCounter(in.slot[s].marked_microseconds);
    }
}

/* Totals of a family: the sums of the Total slots of its blocks. */
void SumTotals(EventDispatcherMetricsSlot *totals, const event_dispatcher_metrics &metrics,
               int first_block, int blocks)
{
    memset(totals, 0, sizeof(*totals));
    // Covers the blocks first_block through first_block+blocks-1. With blocks = 3, three Total
    // slots are added together.
    for (int b = first_block; b < first_block + blocks; ++b) {
        const EventDispatcherMetricsSlot &total = metrics.block[b].slot[EVTDISP_SLOT_TOTAL];
        totals->deliveries += ReadCounter(total.deliveries);
        totals->microseconds += ReadCounter(total.microseconds);
        totals->marked_deliveries += ReadCounter(total.marked_deliveries);
        totals->marked_microseconds += ReadCounter(total.marked_microseconds);
    }
}

/* One thread's copy of a dispatcher's listener map. */
struct ListenerMapCopy {
    // g_next_instance starts at 1, so the default 0 never matches a dispatcher, and a thread's
    // first delivery always takes a copy.
    uint64_t instance = 0;
    // The value m_version had when the copy was taken. Any register, unregister or clean bumps
    // m_version and makes the copy stale.
    uint64_t version = 0;
    std::map<int32_t, EventListenerList> listeners;
};
// One copy per thread, shared by every dispatcher that thread delivers for. Delivering for another
// dispatcher replaces the copy.
thread_local ListenerMapCopy t_map_copy;

std::atomic<uint64_t> g_next_instance(1);

} // namespace

// Each instance gets a distinct id, so a thread's map copy can tell dispatchers apart. Every
// shard's sync and async counters start at zero.
EventDispatcher::EventDispatcher()
    : m_state(EVTDISP_STATE_CREATED), m_version(0), m_instance(g_next_instance.fetch_add(1))
{
    for (MetricsShard &shard : m_metrics) {
        memset(&shard.sync, 0, sizeof(shard.sync));
        memset(&shard.async, 0, sizeof(shard.async));
    }
}

EventDispatcher::~EventDispatcher()
{
    // Clearing also bumps the version, so a thread's copy of this map can no longer match it.
    CleanEventListenerMap();
    m_state = EVTDISP_STATE_CREATED;
}

// The state is read and written atomically without the listener lock.
void EventDispatcher::SetState(uint32_t state) { __atomic_store_n(&m_state, state, __ATOMIC_RELAXED); }

uint32_t EventDispatcher::GetState() const { return __atomic_load_n(&m_state, __ATOMIC_RELAXED); }

// Adds up every thread shard, slot by slot. Two shards holding 3 and 5 deliveries in the same slot
// give 8. The sum is taken without the lock, while deliveries may still be adding.
void EventDispatcher::SumMetrics(bool sync, event_dispatcher_metrics &out) const
{
    memset(&out, 0, sizeof(out));
    for (const MetricsShard &shard : m_metrics) {
        const event_dispatcher_metrics &in = sync ? shard.sync : shard.async;
        for (int b = 0; b < EVTDISP_METRICS_BLOCKS; ++b) {
            for (int s = 0; s < KESP_DISPATCH_METRICS_SLOTS; ++s) {
                const EventDispatcherMetricsSlot &from = in.block[b].slot[s];
                EventDispatcherMetricsSlot &to = out.block[b].slot[s];
                to.deliveries += ReadCounter(from.deliveries);
                to.microseconds += ReadCounter(from.microseconds);
                to.marked_deliveries += ReadCounter(from.marked_deliveries);
                to.marked_microseconds += ReadCounter(from.marked_microseconds);
            }
        }
    }
}

event_dispatcher_metrics EventDispatcher::SyncMetrics() const
{
    event_dispatcher_metrics sum;
    SumMetrics(true, sum);
    return sum;
}

event_dispatcher_metrics EventDispatcher::AsyncMetrics() const
{
    event_dispatcher_metrics sum;
    SumMetrics(false, sum);
    return sum;
}

// The three provider families are contiguous ranges of event types. For example,
// KESP_PROVIDER_FILE_FIRST + 2 maps to block EVTDISP_FILE_BLOCK_BASE + 2. Any other type gets -1,
// and its deliveries are neither timed nor counted.
int EventDispatcher::MetricsBlockOf(uint32_t type)
{
    if (type >= KESP_PROVIDER_FILE_FIRST && type < KESP_PROVIDER_FILE_FIRST + KESP_PROVIDER_FILE_COUNT)
        return EVTDISP_FILE_BLOCK_BASE + static_cast<int>(type - KESP_PROVIDER_FILE_FIRST);
    if (type >= KESP_PROVIDER_PROC_FIRST && type < KESP_PROVIDER_PROC_FIRST + KESP_PROVIDER_PROC_COUNT)
        return EVTDISP_PROC_BLOCK_BASE + static_cast<int>(type - KESP_PROVIDER_PROC_FIRST);
    if (type >= KESP_PROVIDER_NET_FIRST && type < KESP_PROVIDER_NET_FIRST + KESP_PROVIDER_NET_COUNT)
        return EVTDISP_NET_BLOCK_BASE + static_cast<int>(type - KESP_PROVIDER_NET_FIRST);
    return -1;
}

// A linear search over the seven kSlots entries.
int EventDispatcher::MetricsSlotOf(uint32_t module_id)
{
    for (const auto &entry : kSlots)
        if (entry.module_id == module_id)
            return entry.slot;
    return EVTDISP_SLOT_NONE;
}

// Control types are handled by the dispatcher itself. Every other type, including types the
// dispatcher sends to itself, goes to the registered listeners.
int EventDispatcher::ReceiveEvent(struct _kesp_event *event)
{
    if (event == nullptr)
        return -1;
    KESP_LOG(KESP_LOG_DEBUG, "[EVTDISPATCHER] Event type 0x%.08x, from=0x%.08x, to=0x%.08x",
             event->event_type, event->source_module_id, event->target_module_id);
    switch (event->event_type) {
    case KESP_EVENT_DISPATCHER_REGISTER:
        return RegisterEventListener(event);
    case KESP_EVENT_DISPATCHER_UNREGISTER:
        return UnregisterEventListener(event);
    case KESP_EVENT_DISPATCHER_DUMP:
        DumpEventListenerMap();
        return 0;
    case KESP_EVENT_DISPATCHER_GET_METRICS:
        return HandleMetricsRequest(event);
    case KESP_EVENT_DISPATCHER_SEND_NOTIFY:
        SendNotifyDataEvents();
        return 0;
    case KESP_EVENT_DISPATCHER_REGISTER_EX:
        return RegisterEventListenerEx(event);
    case KESP_EVENT_DISPATCHER_UNREGISTER_EX:
        return UnregisterEventListenerEx(event);
    default:
        return DispatchEvent(event);
    }
}

// Holds the lock for the whole update. A module has at most one entry per event type, because a
// second registration updates the first.
int EventDispatcher::RegisterEventListener(int32_t event_type, const EventListener &listener)
{
    ScopeLock guard(&m_lock);
    EventListenerList &list = m_listeners[event_type];
    for (auto &entry : list) {
        if (entry.module_id != listener.module_id)
            continue;
        /* A re-registration keeps its place, whatever its new priority. */
        entry.priority = listener.priority;
        entry.mode = listener.mode;
        entry.flag = listener.flag;
        m_version.fetch_add(1, std::memory_order_release);
        KESP_LOG(KESP_LOG_DEBUG, "[EVTDISPATCHER] Event 0x%.08x has been overwriten by moduleID 0x%.08x",
                 static_cast<uint32_t>(event_type), listener.module_id);
        return 0;
    }
    /* After every entry of lower or equal priority. */
    auto pos = std::find_if(list.begin(), list.end(), [&](const EventListener &entry) {
        return entry.priority > listener.priority;
    });
    list.insert(pos, listener);
    m_version.fetch_add(1, std::memory_order_release);
    KESP_LOG(KESP_LOG_NOTICE, "[EVTDISPATCHER] Register event 0x%.08x by moduleID 0x%.08x successfully",
             static_cast<uint32_t>(event_type), listener.module_id);
    return 0;
}

int EventDispatcher::RegisterEventListener(struct _kesp_event *event)
{
    // The payload size must match the record exactly; a larger payload is refused too.
    if (event->payload == nullptr || event->payload_size != sizeof(KESPDispatchRegisterPayload)) {
        KESP_LOG(KESP_LOG_ERR, "[EVTDISPATCHER] Register failed: invalid event format");
        return -1;
    }
    const KESPDispatchRegisterPayload *entry =
        static_cast<const KESPDispatchRegisterPayload *>(event->payload);
    EventListener listener = {entry->module_id, entry->priority, entry->mode, entry->flag};
    return RegisterEventListener(entry->event_type, listener);
}

// Each item is registered under the request's single module id. Per-item results are ignored, and
// the function always returns 0.
int EventDispatcher::RegisterFromRequest(struct _kesp_event *event)
{
    const KESPDispatchEventRequest *request =
        static_cast<const KESPDispatchEventRequest *>(event->payload);
    const KESPDispatchEventItem *items = static_cast<const KESPDispatchEventItem *>(request->items);
    for (uint32_t i = 0; i < request->count; ++i) {
        EventListener listener = {request->module_id, items[i].priority, items[i].mode,
                                  items[i].flag};
        RegisterEventListener(items[i].event_type, listener);
    }
    return 0;
}

int EventDispatcher::RegisterEventListenerEx(struct _kesp_event *event)
{
    const KESPDispatchEventRequest *request =
        static_cast<const KESPDispatchEventRequest *>(event->payload);
    /* A table that is announced but missing is as malformed as a wrong size. */
    if (request == nullptr || event->payload_size != sizeof(KESPDispatchEventRequest) ||
        (request->count != 0 && request->items == nullptr)) {
        KESP_LOG(KESP_LOG_ERR, "[EVTDISPATCHER] Register failed: invalid event format");
        return -1;
    }
    // Registration takes and releases the lock once per item, and the notify summary after it
    // takes the lock again. So the summary reflects every item of this request.
    RegisterFromRequest(event);
    SendNotifyDataEvents();
    return 0;
}

// An event_type of 0 removes the module from every type. A type whose list becomes empty is
// erased, so the map and the notify summary hold only types that still have listeners.
int EventDispatcher::UnregisterEventListener(uint32_t module_id, int32_t event_type)
{
    ScopeLock guard(&m_lock);
    for (auto it = m_listeners.begin(); it != m_listeners.end();) {
        if (event_type != 0 && it->first != event_type) {
            ++it;
            continue;
        }
        EventListenerList &list = it->second;
        auto entry = std::find_if(list.begin(), list.end(), [&](const EventListener &listener) {
            return listener.module_id == module_id;
        });
        if (entry != list.end()) {
            list.erase(entry);
            m_version.fetch_add(1, std::memory_order_release);
            KESP_LOG(KESP_LOG_NOTICE,
                     "[EVTDISPATCHER] Unregister event 0x%.08x by moduleID 0x%.08x successfully",
                     static_cast<uint32_t>(it->first), module_id);
        }
        if (list.empty())
            it = m_listeners.erase(it);
        else
            ++it;
    }
    return 0;
}

int EventDispatcher::UnregisterEventListener(struct _kesp_event *event)
{
    if (event->payload == nullptr || event->payload_size != sizeof(KESPDispatchUnregisterPayload)) {
        KESP_LOG(KESP_LOG_ERR, "[EVTDISPATCHER] Unregister failed: invalid event format");
        return -1;
    }
    const KESPDispatchUnregisterPayload *entry =
        static_cast<const KESPDispatchUnregisterPayload *>(event->payload);
    // The old-style unregister always removes the module from every event type.
    return UnregisterEventListener(entry->module_id, 0);
}

int EventDispatcher::UnregisterFromRequest(struct _kesp_event *event)
{
    const KESPDispatchEventRequest *request =
        static_cast<const KESPDispatchEventRequest *>(event->payload);
    // A count of 0 means every type. Otherwise the items are read as plain int32 event types, not
    // as the item records used for registration.
    if (request->count == 0)
        return UnregisterEventListener(request->module_id, 0);
    const int32_t *types = static_cast<const int32_t *>(request->items);
    for (uint32_t i = 0; i < request->count; ++i)
        UnregisterEventListener(request->module_id, types[i]);
    return 0;
}

int EventDispatcher::UnregisterEventListenerEx(struct _kesp_event *event)
{
    const KESPDispatchEventRequest *request =
        static_cast<const KESPDispatchEventRequest *>(event->payload);
    if (request == nullptr || event->payload_size != sizeof(KESPDispatchEventRequest) ||
        (request->count != 0 && request->items == nullptr)) {
        KESP_LOG(KESP_LOG_ERR, "[EVTDISPATCHER] Unregister failed: invalid event format");
        return -1;
    }
    UnregisterFromRequest(event);
    SendNotifyDataEvents();
    return 0;
}

// Copies the list under the lock. For a missing type it clears the output and returns false.
bool EventDispatcher::GetEventListenerListByEventID(int32_t event_type, EventListenerList &list)
{
    ScopeLock guard(&m_lock);
    auto it = m_listeners.find(event_type);
    if (it == m_listeners.end()) {
        list.clear();
        return false;
    }
    list = it->second;
    return true;
}

/* A delivery copy of a listener list: inline for short lists, on the heap beyond. */
class EventDispatcher::DeliveryList {
public:
    DeliveryList() : m_count(0) {}
    // Both Assign and operator[] choose the storage by m_count alone, so reads always use the
    // storage that Assign filled.
    void Assign(const EventListenerList &list)
    {
        m_count = list.size();
        if (m_count <= kInlineListeners)
            std::copy(list.begin(), list.end(), m_inline);
        else
            m_heap.assign(list.begin(), list.end());
    }
    size_t Size() const { return m_count; }
    const EventListener &operator[](size_t i) const
    {
        return m_count <= kInlineListeners ? m_inline[i] : m_heap[i];
    }

private:
    size_t m_count;
    EventListener m_inline[kInlineListeners];
    EventListenerList m_heap;
};

// The acquire load pairs with the release bumps, so a registration that has returned makes the
// next delivery copy again. The version is re-read under the lock, so the stored copy and its
// version always match.
void EventDispatcher::CopyListenersForDelivery(int32_t event_type, DeliveryList &out)
{
    ListenerMapCopy &copy = t_map_copy;
    if (copy.instance != m_instance || copy.version != m_version.load(std::memory_order_acquire)) {
        ScopeLock guard(&m_lock);
        copy.listeners = m_listeners;
        copy.version = m_version.load(std::memory_order_relaxed);
        copy.instance = m_instance;
    }
    /* Copied out again: a listener may make this thread refresh its map copy while
     * the delivery still walks the list. */
    auto it = copy.listeners.find(event_type);
    // A type with no listeners leaves out empty, and the delivery loop then runs zero times.
    if (it != copy.listeners.end())
        out.Assign(it->second);
}

// Copies the listeners, then delivers to each one whose mode fits, collecting reply flags. A DENY
// verdict stops the delivery early. Only provider types are timed, into this thread's shard.
int EventDispatcher::DispatchEvent(struct _kesp_event *event)
{
    DeliveryList listeners;
    CopyListenersForDelivery(static_cast<int32_t>(event->event_type), listeners);

    const uint32_t type = event->event_type;
    const bool sync = event->sync != 0;
    const int block_index = MetricsBlockOf(type);
    EventDispatcherPluginMetrics *block = nullptr;
    bool marked = false;
    if (block_index >= 0) {
        // Threads are spread over the shards by thread slot. Two threads can share a shard; the
        // atomic adds keep their counts correct.
        MetricsShard &shard = m_metrics[kesp_thread_slot() % KespSpreadCounter::kSlots];
        block = &(sync ? shard.sync : shard.async).block[block_index];
        marked = IsMarkedEvent(event);
    }

    KESP_LOG(KESP_LOG_DEBUG, "[EVTDISPATCHER] Dispatch event 0x%.08x to %d modules as below, syncEvent=%d",
             type, static_cast<int>(listeners.Size()), sync ? 1 : 0);

    // Reset on every delivery; each listener's verdict is then ORed in.
    event->dispatch_flags = 0;
    /* Time stamps feed only the metrics: skipped for types without a block. A stamp
     * taken after a listener also starts the next one's time when nothing ran in
     * between, so one listener costs two clock reads, not four. */
    const uint64_t start = block != nullptr ? KESPTimeGetTimeStampNS() : 0;
    uint64_t last = start;
    bool last_fresh = block != nullptr;

    for (size_t i = 0; i < listeners.Size(); ++i) {
        const EventListener &listener = listeners[i];
        if (!ModeFits(listener.mode, sync))
            continue;
        // Rewritten for each listener, so the event keeps the last called listener's id as its
        // target afterwards.
        event->target_module_id = listener.module_id;
        event->source_module_id = KESP_EVENT_DISPATCHER;
        KESP_LOG(KESP_LOG_DEBUG, "[EVTDISPATCHER] Dispatch event 0x%.08x to module: 0x%.08x", type,
                 listener.module_id);

        const int slot = block != nullptr ? MetricsSlotOf(listener.module_id) : EVTDISP_SLOT_NONE;
        // Example with two slotted listeners, A then B: A runs from start to t1 and B from t1 to
        // t2, and Total is t2 - start. That makes three clock reads. If a listener without a slot
        // runs in between, last_fresh is false, and the next slotted listener reads the clock
        // again.
        const uint64_t before =
            slot == EVTDISP_SLOT_NONE ? 0 : (last_fresh ? last : KESPTimeGetTimeStampNS());
        // The listener's return value is not used; only the shared result counts.
        send_kesp_event_sync(event);
        if (slot != EVTDISP_SLOT_NONE) {
            last = KESPTimeGetTimeStampNS();
            last_fresh = true;
            AddToSlot(block->slot[slot], KESPTimeNsToUs(last - before), marked);
        } else {
            last_fresh = false;
        }

        /* The verdict is the first word of the shared result; a result too short to
         * hold one carries none. */
        if (event->result == nullptr || event->result_size < sizeof(uint32_t))
            continue;
        uint32_t action;
        memcpy(&action, event->result, sizeof(action));
        event->dispatch_flags |= ReplyFlagOf(action);
        // Later listeners never see the event. Total is still recorded below, covering up to this
        // listener.
        if (action == KESP_DISPATCH_ACTION_DENY) {
            KESP_LOG(KESP_LOG_DEBUG, "[EVTDISPATCHER] Dispatch event 0x%.08x stopped", type);
            break;
        }
    }

    if (block != nullptr) {
        // Reuses the last listener's stamp when nothing ran after it.
        const uint64_t end = last_fresh ? last : KESPTimeGetTimeStampNS();
        AddToSlot(block->slot[EVTDISP_SLOT_TOTAL], KESPTimeNsToUs(end - start), marked);
    }
    return 0;
}

// Fills the metrics body when the result has the right size and type, then delivers the event to
// listeners like any other. A missing result is refused before any delivery.
int EventDispatcher::HandleMetricsRequest(struct _kesp_event *event)
{
    if (event->result == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[METAINV] Invalid result_data of KESP_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    /* The size is checked before the record is read: a shorter result of another
     * kind gets no copy and is delivered as it is. */
    EventDispatchResult *result = static_cast<EventDispatchResult *>(event->result);
    if (event->result_size >= sizeof(EventDispatchResult) &&
        IsValidEventDispatchResult(result, KESP_DISPATCH_RESULT_TYPE_METRICS)) {
        EventDispatchResultMetrics *body = static_cast<EventDispatchResultMetrics *>(result->body);
        /* Summed on the heap: two sets are too large for a delivering thread's stack. */
        event_dispatcher_metrics *sums = static_cast<event_dispatcher_metrics *>(malloc(2 * sizeof(*sums)));
        if (sums == nullptr) {
            KESP_LOG(KESP_LOG_ERR, "[EVTDISPATCHER] No memory to sum the metrics");
        } else {
            SumMetrics(true, sums[0]);
            SumMetrics(false, sums[1]);
            // Index 0 holds the sync sums and index 1 the async sums.
            CopyFileMetrics(&body->provider_sync.file, sums[0]);
            CopyProcMetrics(&body->provider_sync.proc, sums[0]);
            CopyNetMetrics(&body->provider_sync.net, sums[0]);
            CopyFileMetrics(&body->provider_async.file, sums[1]);
            CopyProcMetrics(&body->provider_async.proc, sums[1]);
            CopyNetMetrics(&body->provider_async.net, sums[1]);
            free(sums);
        }
    }
    return DispatchEvent(event);
}

void EventDispatcher::CopyFileMetrics(EventProviderFileMetrics *out,
                                      const event_dispatcher_metrics &metrics)
{
    // Copies KESP_PROVIDER_FILE_BLOCKS blocks, but the totals cover KESP_PROVIDER_FILE_COUNT
    // blocks.
    for (int i = 0; i < KESP_PROVIDER_FILE_BLOCKS; ++i)
        CopyBlock(&out->block[i], metrics.block[EVTDISP_FILE_BLOCK_BASE + i]);
    SumTotals(&out->totals, metrics, EVTDISP_FILE_BLOCK_BASE, KESP_PROVIDER_FILE_COUNT);
}

void EventDispatcher::CopyProcMetrics(EventProviderProcMetrics *out,
                                      const event_dispatcher_metrics &metrics)
{
    /* PROC_5 and PROC_6 count in the totals but have no block of their own. */
    int out_index = 0;
    // Each skipped type shifts the blocks after it down by one in the output. out_index therefore
    // stays behind i.
    for (int i = 0; i < KESP_PROVIDER_PROC_COUNT; ++i) {
        uint32_t type = KESP_PROVIDER_PROC_FIRST + static_cast<uint32_t>(i);
        if (type == KESP_EVENT_DISPATCHER_PROC_5 || type == KESP_EVENT_DISPATCHER_PROC_6)
            continue;
        CopyBlock(&out->block[out_index++], metrics.block[EVTDISP_PROC_BLOCK_BASE + i]);
    }
    SumTotals(&out->totals, metrics, EVTDISP_PROC_BLOCK_BASE, KESP_PROVIDER_PROC_COUNT);
}

void EventDispatcher::CopyNetMetrics(EventProviderNetMetrics *out,
                                     const event_dispatcher_metrics &metrics)
{
    for (int i = 0; i < KESP_PROVIDER_NET_BLOCKS; ++i)
        CopyBlock(&out->block[i], metrics.block[EVTDISP_NET_BLOCK_BASE + i]);
    SumTotals(&out->totals, metrics, EVTDISP_NET_BLOCK_BASE, KESP_PROVIDER_NET_COUNT);
}

// Logs deliveries and microseconds for each labelled slot of every block in the three families.
// The marked counters are not logged.
void EventDispatcher::DumpMetrics(const event_dispatcher_metrics &metrics)
{
    struct Family {
        const char *name;
        int first_block;
        int blocks;
    };
    const Family families[] = {
        {"FILE", EVTDISP_FILE_BLOCK_BASE, KESP_PROVIDER_FILE_COUNT},
        {"PROC", EVTDISP_PROC_BLOCK_BASE, KESP_PROVIDER_PROC_COUNT},
        {"NET", EVTDISP_NET_BLOCK_BASE, KESP_PROVIDER_NET_COUNT},
    };
    for (const auto &family : families) {
        for (int i = 0; i < family.blocks; ++i) {
            const EventDispatcherPluginMetrics &block = metrics.block[family.first_block + i];
            for (const auto &dumped : kDumpedSlots) {
                const EventDispatcherMetricsSlot &slot = block.slot[dumped.slot];
                KESP_LOG(KESP_LOG_DEBUG, "[EVTDISPATCHER] %s %s[%d]: (%llu, %llu)", dumped.label,
                         family.name, i,
                         static_cast<unsigned long long>(ReadCounter(slot.deliveries)),
                         static_cast<unsigned long long>(ReadCounter(slot.microseconds)));
            }
        }
    }
}

// Builds one item per event type, in the map's key order. Mode bits: 1 for a sync listener, 2 for
// async, 3 for both. Bit 4 is set when every listener has flag BIT0. Example: a SYNC listener with
// BIT0 plus an ASYNC listener with BIT0|BIT1 gives 1|2|4 = 7, and all_flag_bit1 is 0.
EventDispatchNotifyItem *EventDispatcher::PrepareNotifyIterms(int32_t &count)
{
    ScopeLock guard(&m_lock);
    // Set before any return, so an empty map or a failed allocation leaves count at 0 with a null
    // array.
    count = 0;
    if (m_listeners.empty())
        return nullptr;
    EventDispatchNotifyItem *items = static_cast<EventDispatchNotifyItem *>(
        calloc(m_listeners.size(), sizeof(EventDispatchNotifyItem)));
    if (items == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[EVTDISPATCHER] memory allocation failed: unable to allocate notify items");
        return nullptr;
    }
    for (const auto &entry : m_listeners) {
        EventDispatchNotifyItem &item = items[count++];
        item.event_type = entry.first;
        bool all_bit0 = true;
        bool all_bit1 = true;
        for (const auto &listener : entry.second) {
            if (listener.mode == KESP_DISPATCH_MODE_SYNC)
                item.mode_bits |= 1u;
            else if (listener.mode == KESP_DISPATCH_MODE_ASYNC)
                item.mode_bits |= 2u;
            else if (listener.mode == KESP_DISPATCH_MODE_BOTH)
                item.mode_bits = 3u;
            if ((listener.flag & KESP_DISPATCH_FLAG_BIT0) == 0)
                all_bit0 = false;
            if ((listener.flag & KESP_DISPATCH_FLAG_BIT1) == 0)
                all_bit1 = false;
        }
        if (all_bit0)
            item.mode_bits |= 4u;
        item.all_flag_bit1 = all_bit1 ? 1u : 0u;
    }
    return items;
}

void EventDispatcher::SendNotifyDataEvents()
{
    // Sends the current summary of the listener map. It is called after each Ex register or
    // unregister request, and on request through SEND_NOTIFY.
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[EVTDISPATCHER] memory allocation failed: unable to allocate event");
        return;
    }
    EventDispatchNotifyData *data = EventDispatchNotifyDataAlloc();
    if (data == nullptr) {
        kesp_event_release(event);
        KESP_LOG(KESP_LOG_ERR, "[EVTDISPATCHER] memory allocation failed: unable to allocate send data");
        return;
    }
    // With no listeners, items is null and count is 0, but the event is still sent.
    data->items = PrepareNotifyIterms(data->count);
    event->payload = data;
    event->payload_size = sizeof(*data);
    event->payload_free = EventDispatchNotifyDataFree;
    // Addressed to the dispatcher with NOTIFY_EVENT, a type ReceiveEvent's switch has no case for.
    // If it arrives there, it is delivered to that type's listeners.
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->source_module_id = KESP_EVENT_DISPATCHER;
    event->event_type = KESP_EVENT_DISPATCHER_NOTIFY_EVENT;
    send_kesp_event_sync(event);
    // Drops this function's reference. The payload's own free function is set above.
    kesp_event_release(event);
}

void EventDispatcher::DumpEventListenerList(int32_t event_type, const EventListenerList &list)
{
    for (const auto &listener : list)
        KESP_LOG(KESP_LOG_NOTICE, "[EVTDISPATCHER] Event 0x%.08x: moduleID=0x%.08x, priority=%d, mode=%d, flag=%d",
                 static_cast<uint32_t>(event_type), listener.module_id, listener.priority,
                 listener.mode, listener.flag);
}

void EventDispatcher::DumpEventListenerMap()
{
    // Holds the lock for the whole dump, so the logged map is consistent.
    ScopeLock guard(&m_lock);
    KESP_LOG(KESP_LOG_DEBUG, "[EVTDISPATCHER] >>> %s()", "DumpEventListenerMap");
    for (const auto &entry : m_listeners)
        DumpEventListenerList(entry.first, entry.second);
    KESP_LOG(KESP_LOG_DEBUG, "[EVTDISPATCHER] <<< %s()", "DumpEventListenerMap");
}

void EventDispatcher::CleanEventListenerMap()
{
    ScopeLock guard(&m_lock);
    for (const auto &entry : m_listeners)
        for (const auto &listener : entry.second)
            KESP_LOG(KESP_LOG_DEBUG,
                     "[EVTDISPATCHER] Erase listener: eventID=0x%.08x, moduleID=0x%.08x, priority=%d, mode=%d",
                     static_cast<uint32_t>(entry.first), listener.module_id, listener.priority,
                     listener.mode);
    m_listeners.clear();
    // Makes every thread's copy stale, so the next delivery copies the now empty map.
    m_version.fetch_add(1, std::memory_order_release);
}
