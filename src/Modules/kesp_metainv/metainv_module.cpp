/* The module's operations table, handed to the module manager by get_kesp_operations:
 * the listener table, thin slot functions over MetaInvCore, the table itself. The
 * slots that take a context check it first (src/Modules/README.md). */
#define METAINV_LOG_SRC "metainv_module"

#include <new>

#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_module.h"
#include "metainv_core.h"
#include "metainv_log.h"

namespace {

/* Dispatched events the module listens to: synchronous delivery, normal priority. */
KESPDispatchEventItem kListenerTable[] = {
    {KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC,
     KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_VM_CONFIG, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC,
     KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_GET_METRICS, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC,
     KESP_DISPATCH_FLAG_NONE},
};
const int32_t kListenerCount = sizeof(kListenerTable) / sizeof(kListenerTable[0]);

MetaInvCore *CoreOf(void *ctx) { return static_cast<MetaInvCore *>(ctx); }

void *metainv_init(const char *args)
{
    MetaInvCore *core = new (std::nothrow) MetaInvCore();
    if (core == nullptr) {
        METAINV_LOG(KESP_LOG_ERR, "[METAINV] Create module context failed");
        return nullptr;
    }
    if (core->Init(args) != 0) {
        delete core;
        return nullptr;
    }
    return core;
}

void metainv_destroy(void *ctx) { delete CoreOf(ctx); }

int metainv_start(void *ctx)
{
    if (!KESP_MODULE_CTX_OK(ctx, "[METAINV]", METAINV_LOG_SRC))
        return -1;
    CoreOf(ctx)->Start();
    KESPDispatchEventRegister(KESP_EVENT_METAINV, kListenerCount, kListenerTable);
    return 0;
}

int metainv_stop(void *ctx)
{
    if (!KESP_MODULE_CTX_OK(ctx, "[METAINV]", METAINV_LOG_SRC))
        return -1;
    KESPDispatchEventUnregister(KESP_EVENT_METAINV, 0, nullptr);
    return CoreOf(ctx)->Stop();
}

uint32_t metainv_interested_event(void *) { return KESP_EVENT_METAINV; }

int metainv_receive_event(void *ctx, kesp_event *event, void **, unsigned long *)
{
    if (!KESP_MODULE_CTX_OK(ctx, "[METAINV]", METAINV_LOG_SRC))
        return -1;
    if (event == nullptr)
        return -1;
    return CoreOf(ctx)->ReceiveEvent(event);
}

uint32_t metainv_module_id() { return KESP_EVENT_METAINV; }

void metainv_crash(void *) {}

void metainv_notify_stop(void *ctx)
{
    if (!KESP_MODULE_CTX_OK(ctx, "[METAINV]", METAINV_LOG_SRC))
        return;
    CoreOf(ctx)->Stop();
}

}  // namespace

extern "C" {

KESP_API kesp_module_ope metainv_module_ope = {
    metainv_init,             /* 0 init: engine, credential thread, state active */
    metainv_destroy,          /* 1 destroy: frees the context */
    metainv_start,            /* 2 start: registers the three listener entries */
    metainv_stop,             /* 3 stop: unregisters, then stops (already done by notify_stop) */
    metainv_interested_event, /* 4 interested_event: the module's ID */
    metainv_receive_event,    /* 5 receive_event: queries, configuration, metrics */
    metainv_module_id,        /* 6 module_id: 0x419000 */
    metainv_crash,            /* 7 crash: nothing */
    metainv_notify_stop,      /* 8 notify_stop: rejects new events, waits, shuts down */
};

KESP_API kesp_module_ope *get_kesp_operations(void) { return &metainv_module_ope; }
}
