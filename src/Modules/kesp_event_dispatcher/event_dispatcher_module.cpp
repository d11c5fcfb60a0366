/* The dispatcher as a daemon module: thin slot functions over EventDispatcher and the
 * operations table handed to the module manager by get_kesp_operations. The dispatcher
 * registers no listeners with itself, so it has no listener table. Its slots pass over
 * a missing context without a log line (src/Modules/README.md). */
#include "event_dispatcher.h"

#include <new>

#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_module.h"

namespace {

EventDispatcher *DispatcherOf(void *ctx) { return static_cast<EventDispatcher *>(ctx); }

} // namespace

extern "C" {

void *event_dispatcher_init(const char * /*args*/)
{
    EventDispatcher *dispatcher = new (std::nothrow) EventDispatcher();
    if (dispatcher == nullptr)
        KESP_LOG(KESP_LOG_ERR, "[EVTDISPATCHER] memory allocation failed: unable to create dispatcher");
    return dispatcher;
}

void event_dispatcher_destroy(void *ctx) { delete DispatcherOf(ctx); }

int event_dispatcher_start(void *ctx)
{
    if (KESP_MODULE_CTX_SET(ctx))
        DispatcherOf(ctx)->SetState(EVTDISP_STATE_STARTED);
    return 0;
}

int event_dispatcher_stop(void *ctx)
{
    if (KESP_MODULE_CTX_SET(ctx))
        DispatcherOf(ctx)->SetState(EVTDISP_STATE_STOPPED);
    return 0;
}

uint32_t event_dispatcher_interested_event(void * /*ctx*/) { return KESP_EVENT_DISPATCHER; }

int event_dispatcher_receive_event(void *ctx, struct _kesp_event *event, void ** /*result*/,
                                   unsigned long * /*result_size*/)
{
    if (!KESP_MODULE_CTX_SET(ctx))
        return -1;
    return DispatcherOf(ctx)->ReceiveEvent(event);
}

uint32_t event_dispatcher_module_id(void) { return KESP_EVENT_DISPATCHER; }

void event_dispatcher_crash(void * /*ctx*/) {}

void event_dispatcher_notify_stop(void *ctx)
{
    if (KESP_MODULE_CTX_SET(ctx))
        DispatcherOf(ctx)->SetState(EVTDISP_STATE_STOPPED);
}

KESP_API kesp_module_ope event_dispatcher_module_ope = {
    event_dispatcher_init,             /* 0 init: creates the dispatcher; arguments unused */
    event_dispatcher_destroy,          /* 1 destroy: empties the listener map, frees all */
    event_dispatcher_start,            /* 2 start: state only; delivery runs from init on */
    event_dispatcher_stop,             /* 3 stop: state only; delivery goes on until destroy */
    event_dispatcher_interested_event, /* 4 interested_event: the module's ID */
    event_dispatcher_receive_event,    /* 5 receive_event: own types, else delivery */
    event_dispatcher_module_id,        /* 6 module_id: 0x119000 */
    event_dispatcher_crash,            /* 7 crash: nothing */
    event_dispatcher_notify_stop,      /* 8 notify_stop: state only */
};

KESP_API kesp_module_ope *get_kesp_operations(void) { return &event_dispatcher_module_ope; }

} // extern "C"
