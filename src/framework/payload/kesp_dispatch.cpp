/* Client side of the event dispatcher. Registration requests are synchronous and
 * lend a request record on the caller's stack: the dispatcher copies the entries
 * before the send returns, and the payload pointer is cleared again before the
 * release so the event never frees it. */
#include "kespcommon/kesp_dispatch.h"

#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_record_table.h"

namespace {

/* Body sizes of the result types that carry a body; 0 for the others. */
uint32_t body_size_of(uint32_t type)
{
    // Maps a result type to the exact body size that EventDispatchResultCreate allocates and
    // IsValidEventDispatchResult demands; a type with no case here gets 0 and so carries no body.
    switch (type) {
    case KESP_DISPATCH_RESULT_TYPE_SCAN:
        return sizeof(EventDispatchResultScan);
    case KESP_DISPATCH_RESULT_TYPE_QUERY_VM:
        return sizeof(EventDispatchResultVmStatus);
    case KESP_DISPATCH_RESULT_TYPE_METRICS:
        return KESP_DISPATCH_METRICS_SIZE;
    default:
        return 0;
    }
}

/* Sends a request that lends stack memory as its payload; returns after the
 * dispatcher has taken what it needs. */
void send_lent_request(struct _kesp_event *event, uint32_t module_id, uint32_t type,
                       KESPDispatchEventRequest *request)
{
    // Only a synchronous send fits here: an asynchronous one could return while the dispatcher
    // still reads the request from the caller's frame, and that frame is gone once the register or
    // unregister call returns.
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->source_module_id = module_id;
    event->event_type = type;
    event->payload = request;
    event->payload_size = sizeof(*request);
    event->payload_free = nullptr;
    send_kesp_event_sync(event);
    // The size goes back to 0 together with the pointer, so the released event never describes
    // memory it does not hold.
    event->payload = nullptr;
    event->payload_size = 0;
    kesp_event_release(event);
}

using Result = EventDispatchResult;
using Metrics = EventDispatchResultMetrics;
using Notify = EventDispatchNotifyData;

// Entries made with this macro have no label, so a dump skips them; on release each pointer is
// passed to free() and then set to null.
#define BLOCK(type, member) KESP_REC_FIELD(type, member, KESP_REC_BLOCK, nullptr, 0, 0)

// A result's single owned entry is its body, with body_free named as the member that holds the
// body's release function; EventDispatchResultCreate sets that member only for the metrics type.
const kesp_record_field kResultFields[] = {KESP_REC_RELEASED(Result, body, body_free, nullptr, 0)};
const kesp_record_table kResult = KESP_RECORD_TABLE(Result, nullptr, kResultFields, nullptr, nullptr);

/* The owned blocks of the metrics body; their order of release is part of the
 * record's contract. */
const kesp_record_field kMetricsFields[] = {
    BLOCK(Metrics, sensor_metrics),   BLOCK(Metrics, top_scanned_files), BLOCK(Metrics, owned_text_16752),
    BLOCK(Metrics, owned_text_16760), BLOCK(Metrics, owned_16768),       BLOCK(Metrics, owned_16528),
    BLOCK(Metrics, owned_16552),      BLOCK(Metrics, owned_text_16504),  BLOCK(Metrics, owned_text_448),
};
// Freeing a metrics body through this table passes each of the nine blocks to free() in the listed
// order, nulls each pointer, and then frees the body itself.
const kesp_record_table kMetrics = KESP_RECORD_TABLE(Metrics, nullptr, kMetricsFields, nullptr, nullptr);

// A notify record owns one block, items, which is freed before the record.
const kesp_record_field kNotifyFields[] = {BLOCK(Notify, items)};
const kesp_record_table kNotify = KESP_RECORD_TABLE(Notify, nullptr, kNotifyFields, nullptr, nullptr);

#undef BLOCK

} // namespace

// Registers a batch: count must be at least 1 and items present. Returns 0 once the request has
// been sent; how the dispatcher handled it is not reported to the caller.
int KESPDispatchEventRegister(uint32_t module_id, int32_t count, KESPDispatchEventItem *items)
{
    if (module_id == 0 || count <= 0 || items == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Invalid parameter, moduleID=0x%.08x", module_id);
        return -1;
    }
    struct _kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Unable to create register event to Event Dispatcher");
        return -1;
    }
    // count was checked to be positive above, so the cast to uint32_t keeps its value.
    KESPDispatchEventRequest request = {module_id, static_cast<uint32_t>(count), items};
    send_lent_request(event, module_id, KESP_EVENT_DISPATCHER_REGISTER_EX, &request);
    KESP_LOG(KESP_LOG_DEBUG, "Send register event to Event Dispatcher successfully: moduleID=0x%.08x",
             module_id);
    return 0;
}

// Unlike registration, a count of 0 is accepted and may come with a null array; the request then
// carries no event types.
int KESPDispatchEventUnregister(uint32_t module_id, int32_t count, int32_t *event_types)
{
    /* A negative count, or a count without its array, would make the dispatcher
     * read memory that is not there. */
    if (module_id == 0 || count < 0 || (count > 0 && event_types == nullptr)) {
        KESP_LOG(KESP_LOG_ERR, "Invalid parameter, moduleID=0x%.08x", module_id);
        return -1;
    }
    struct _kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Unable to create unregister event to Event Dispatcher");
        return -1;
    }
    // count is at least 0 here, so the cast keeps its value; a count of 0 sends a request with
    // zero entries.
    KESPDispatchEventRequest request = {module_id, static_cast<uint32_t>(count), event_types};
    send_lent_request(event, module_id, KESP_EVENT_DISPATCHER_UNREGISTER_EX, &request);
    KESP_LOG(KESP_LOG_DEBUG,
             "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    return 0;
}

// Registers one event type through a payload the event holds, not a lent one. The fields are
// written straight into event->payload, so this relies on kesp_event_alloc giving the event a
// payload of at least sizeof(KESPDispatchRegisterPayload).
int EventDispatchRegister(KESP_MODULE_ID module_id, KESP_EVENT_ID event_type,
                          KESP_DISPATCH_PRIORITY priority, KESP_DISPATCH_MODE mode,
                          KESP_DISPATCH_FLAG flag)
{
    if (module_id == 0) {
        KESP_LOG(KESP_LOG_ERR, "Invalid parameter, moduleID=0x%.08x", (unsigned)module_id);
        return -1;
    }
    struct _kesp_event *event = kesp_event_alloc(sizeof(KESPDispatchRegisterPayload));
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR,
                 "Unable to create register event to Event Dispatcher: moduleID=0x%.08x, "
                 "eventID=0x%.08x, priority=%d, mode=%d, flag=%d",
                 (unsigned)module_id, (unsigned)event_type, (int)priority, (int)mode, (int)flag);
        return -1;
    }
    KESPDispatchRegisterPayload *payload = static_cast<KESPDispatchRegisterPayload *>(event->payload);
    payload->event_type = static_cast<int32_t>(event_type);
    payload->module_id = module_id;
    payload->priority = priority;
    payload->mode = mode;
    payload->flag = flag;
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->source_module_id = module_id;
    event->event_type = KESP_EVENT_DISPATCHER_REGISTER;
    send_kesp_event_sync(event);
    KESP_LOG(KESP_LOG_DEBUG,
             "Send register event to Event Dispatcher successfully: moduleID=0x%.08x, "
             "eventID=0x%.08x, priority=%d, mode=%d, flag=%d",
             (unsigned)module_id, (unsigned)event_type, (int)priority, (int)mode, (int)flag);
    kesp_event_release(event);
    return 0;
}

// Unregisters the whole module through a single id field; no event types are named, unlike
// KESPDispatchEventUnregister.
int EventDispatchUnregister(KESP_MODULE_ID module_id)
{
    if (module_id == 0) {
        KESP_LOG(KESP_LOG_ERR, "Invalid parameter, moduleID=0x%.08x", (unsigned)module_id);
        return -1;
    }
    struct _kesp_event *event = kesp_event_alloc(sizeof(KESPDispatchUnregisterPayload));
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Unable to create unregister event to Event Dispatcher: moduleID=0x%.08x",
                 (unsigned)module_id);
        return -1;
    }
    static_cast<KESPDispatchUnregisterPayload *>(event->payload)->module_id = module_id;
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->source_module_id = module_id;
    event->event_type = KESP_EVENT_DISPATCHER_UNREGISTER;
    send_kesp_event_sync(event);
    KESP_LOG(KESP_LOG_DEBUG, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x",
             (unsigned)module_id);
    kesp_event_release(event);
    return 0;
}

// Takes no module id: the request goes out as from KESP_EVENT_MAIN with no payload and is sent
// asynchronously, so this returns without waiting for the dispatcher to write its dump.
int EventDispatchDump(void)
{
    struct _kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Can out allocate event to dump event dispatcher");
        return -1;
    }
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->source_module_id = KESP_EVENT_MAIN;
    event->event_type = KESP_EVENT_DISPATCHER_DUMP;
    send_kesp_event_async(event);
    kesp_event_release(event);
    return 0;
}

// Creates a zeroed result of the given type. Example: SCAN gets a zeroed body of
// sizeof(EventDispatchResultScan) with body_size set and body_free left null; METRICS gets
// KESP_DISPATCH_METRICS_SIZE bytes plus EventDispatchResultMetricsFree; a type without a body
// keeps body null and body_size 0. Returns null for a type above the highest or when either
// allocation fails.
EventDispatchResult *EventDispatchResultCreate(uint32_t type)
{
    /* No type above the highest can ever pass IsValidEventDispatchResult, so such a
     * record could only be misread; refuse it. */
    if (type > KESP_DISPATCH_RESULT_TYPE_MAX) {
        KESP_LOG(KESP_LOG_ERR, "Invalid event dispatch result type %u", type);
        return nullptr;
    }
    EventDispatchResult *result = static_cast<EventDispatchResult *>(calloc(1, sizeof(*result)));
    if (result == nullptr)
        return nullptr;
    result->type = type;
    const uint32_t size = body_size_of(type);
    if (size != 0) {
        result->body = calloc(1, size);
        // The result is freed directly rather than through EventDispatchResultFree, since it owns
        // nothing yet.
        if (result->body == nullptr) {
            free(result);
            return nullptr;
        }
        result->body_size = size;
        // Only the metrics body gets a release function, being the only body with blocks of its
        // own inside.
        if (type == KESP_DISPATCH_RESULT_TYPE_METRICS)
            result->body_free = EventDispatchResultMetricsFree;
    }
    return result;
}

// Releases the body as kResult describes, then the result; a null record is a no-op because the
// walker stops on null.
void EventDispatchResultFree(void *record) { kesp_record_free(&kResult, record); }

// Returns 1 only when the record exists, its type equals the one asked for and, for a type with a
// body, the body is present with exactly the size body_size_of gives. Example: a result created as
// METRICS but checked as SCAN fails on the type; a METRICS result whose body_size was changed
// fails on the size.
int IsValidEventDispatchResult(const EventDispatchResult *result, uint32_t type)
{
    if (result == nullptr || result->type != type || result->type > KESP_DISPATCH_RESULT_TYPE_MAX)
        return 0;
    const uint32_t size = body_size_of(type);
    if (size == 0)
        return 1;
    return result->body != nullptr && result->body_size == size ? 1 : 0;
}

// EventDispatchResultCreate stores this as the body_free of every metrics result.
void EventDispatchResultMetricsFree(void *body) { kesp_record_free(&kMetrics, body); }

// Zero-filled, so items starts null and freeing a record that was never filled releases only the
// record.
EventDispatchNotifyData *EventDispatchNotifyDataAlloc(void)
{
    return static_cast<EventDispatchNotifyData *>(calloc(1, sizeof(EventDispatchNotifyData)));
}

// Frees items and then the record; null is a no-op.
void EventDispatchNotifyDataFree(void *record) { kesp_record_free(&kNotify, record); }
