/*
 * Builds test inputs for the dispatcher. RegisterOne wraps one item in the client register call.
 * NewDispatchedEvent allocates an event sent from management to the dispatcher, and throws if
 * allocation fails.
 */
#include "dispatcher_test_support.h"

#include <stdexcept>

int RegisterOne(uint32_t module, int32_t type, int32_t priority, int32_t mode, int32_t flag)
{
    KESPDispatchEventItem item = {type, priority, mode, flag};
    return KESPDispatchEventRegister(module, 1, &item);
}

struct _kesp_event *NewDispatchedEvent(uint32_t type, uint32_t result_type)
{
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr)
        throw std::runtime_error("kesp_event_alloc failed");
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->source_module_id = KESP_EVENT_MGMT;
    event->event_type = type;
    // UINT32_MAX means no result. Any other value attaches a result of that type, together with
    // its size and free function.
    if (result_type != UINT32_MAX) {
        event->result = EventDispatchResultCreate(result_type);
        event->result_size = sizeof(EventDispatchResult);
        event->result_free = EventDispatchResultFree;
    }
    return event;
}
