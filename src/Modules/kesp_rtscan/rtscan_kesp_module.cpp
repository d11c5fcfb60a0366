/* The on-demand scan module's operations table, handed to the module manager by
 * get_kesp_operations: the listener table, thin slot functions over rtscan_module.cpp,
 * the table itself. */
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_module.h"
#include "rtscan_module.h"

namespace {

/* Dispatched events: synchronous only; the VM configuration after its other listeners. */
KESPDispatchEventItem kListenerTable[] = {
    {KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, KESP_DISPATCH_PRIORITY_NORMAL,
     KESP_DISPATCH_MODE_SYNC, KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_VM_CONFIG, KESP_DISPATCH_PRIORITY_LAST,
     KESP_DISPATCH_MODE_SYNC, KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_GET_METRICS, KESP_DISPATCH_PRIORITY_NORMAL,
     KESP_DISPATCH_MODE_SYNC, KESP_DISPATCH_FLAG_NONE},
};
const int32_t kListenerCount = sizeof(kListenerTable) / sizeof(kListenerTable[0]);

void *rtscan_init(const char *args) { return zva_rtscan_init(args); }

int zva_rtscan_start(void *)
{
    KESPDispatchEventRegister(KESP_EVENT_RTSCAN, kListenerCount, kListenerTable);
    return 0;
}

int zva_rtscan_stop(void *ctx)
{
    KESPDispatchEventUnregister(KESP_EVENT_RTSCAN, 0, nullptr);
    /* At the latest here no traversal thread is left running. */
    (void)zva_rtscan_notify_stop(ctx);
    return 0;
}

uint32_t zva_rtscan_interested_event(void *) { return KESP_EVENT_RTSCAN; }

uint32_t zva_rtscan_module_id() { return KESP_EVENT_RTSCAN; }

/* No kernel hook in this build: nothing to hand a crash to. */
void zva_rtscan_crash(void *) { zva_rtscan_handle_crash(); }

/* Stops every task and joins its traversal thread (no kernel hook to stop here). */
void rtscan_notify_stop(void *ctx) { (void)zva_rtscan_notify_stop(ctx); }

__attribute__((constructor)) void rtscan_library_load()
{
    KESP_LOG(KESP_LOG_WARNING, "*** %s()*** ", __func__);
}

__attribute__((destructor)) void rtscan_library_unload()
{
    KESP_LOG(KESP_LOG_WARNING, "*** %s() ***", __func__);
}

}  // namespace

extern "C" {

KESP_API kesp_module_ope rtscan_module_ope = {
    rtscan_init,                 /* 0 init: options, context, worker pool of one thread */
    zva_rtscan_destroy,          /* 1 destroy: joins the walks, drains the pool, frees all */
    zva_rtscan_start,            /* 2 start: registers the three listener entries */
    zva_rtscan_stop,             /* 3 stop: removes the registrations, joins the walks */
    zva_rtscan_interested_event, /* 4 interested_event: 0x319000 */
    zva_rtscan_receive_event,    /* 5 receive_event: commands, configuration, metrics */
    zva_rtscan_module_id,        /* 6 module_id: 0x319000 */
    zva_rtscan_crash,            /* 7 crash: the kernel hook's crash handler (a stub) */
    rtscan_notify_stop,          /* 8 notify_stop: stops the tasks, joins their walks */
};

KESP_API kesp_module_ope *get_kesp_operations(void) { return &rtscan_module_ope; }
}
