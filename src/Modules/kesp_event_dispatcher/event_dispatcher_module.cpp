/* The dispatcher as a daemon module: its operations table and entry point. */
#include "event_dispatcher.h"

#include <new>

#include "kespcommon/kesp_log.h"

extern "C" {

void *event_dispatcher_init(const char * /*args*/)
{
    EventDispatcher *dispatcher = new (std::nothrow) EventDispatcher();
    if (dispatcher == nullptr)
        KESP_LOG(KESP_LOG_ERR, "[EVTDISPATCHER] memory allocation failed: unable to create dispatcher");
    return dispatcher;
}

void event_dispatcher_destroy(void *ctx) { delete static_cast<EventDispatcher *>(ctx); }

int event_dispatcher_start(void *ctx)
{
    if (ctx != nullptr)
        static_cast<EventDispatcher *>(ctx)->SetState(EVTDISP_STATE_STARTED);
    return 0;
}

int event_dispatcher_stop(void *ctx)
{
    if (ctx != nullptr)
        static_cast<EventDispatcher *>(ctx)->SetState(EVTDISP_STATE_STOPPED);
    return 0;
}

uint32_t event_dispatcher_interested_event(void * /*ctx*/) { return KESP_EVENT_DISPATCHER; }

int event_dispatcher_receive_event(void *ctx, struct _kesp_event *event, void ** /*result*/,
                                   unsigned long * /*result_size*/)
{
    if (ctx == nullptr)
        return -1;
    return static_cast<EventDispatcher *>(ctx)->ReceiveEvent(event);
}

uint32_t event_dispatcher_module_id(void) { return KESP_EVENT_DISPATCHER; }

void event_dispatcher_crash(void * /*ctx*/) {}

void event_dispatcher_notify_stop(void *ctx)
{
    if (ctx != nullptr)
        static_cast<EventDispatcher *>(ctx)->SetState(EVTDISP_STATE_STOPPED);
}

struct _kesp_module_ope event_dispatcher_module_ope = {
    event_dispatcher_init,             /* init: creates the dispatcher; arguments unused */
    event_dispatcher_destroy,          /* destroy: empties the listener map, frees all */
    event_dispatcher_start,            /* start: state only; delivery runs from init on */
    event_dispatcher_stop,             /* stop: state only; delivery goes on until destroy */
    event_dispatcher_interested_event, /* interested_event: KESP_EVENT_DISPATCHER */
    event_dispatcher_receive_event,    /* receive_event: own types, else delivery */
    event_dispatcher_module_id,        /* module_id: KESP_EVENT_DISPATCHER */
    event_dispatcher_crash,            /* crash: nothing */
    event_dispatcher_notify_stop,      /* notify_stop: state only */
};

struct _kesp_module_ope *get_kesp_operations(void) { return &event_dispatcher_module_ope; }

} // extern "C"
