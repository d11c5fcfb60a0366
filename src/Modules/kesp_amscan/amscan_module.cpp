/* The AM scan module's operations table, handed to the module manager by
 * get_kesp_operations: the base listener table, thin slot functions over AmscanCore,
 * the table itself. */
#include <new>

#include "amscan_core.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_module.h"

namespace {

/* The base entries; the real-time events follow the VM configuration. */
KESPDispatchEventItem kListenerTable[] = {
    {KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},
    {KESP_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
    {KESP_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0},
    {KESP_EVENT_DISPATCHER_FILE_MS, 2, 0, 0},
    {KESP_EVENT_DISPATCHER_PATTERN_UPDATE, 2, 0, 0},
    {KESP_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, 2, 0, 0},
};
const int32_t kListenerCount = sizeof(kListenerTable) / sizeof(kListenerTable[0]);

AmscanCore *CoreOf(void *ctx) { return static_cast<AmscanCore *>(ctx); }

void *amscan_init(const char *args)
{
    AmscanCore *core = new (std::nothrow) AmscanCore();
    if (core == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Failed to init AMSCAN");
        return nullptr;
    }
    core->configured = false;
    core->am_feature = false;
    core->ParseArg(args);
    KESP_LOG(KESP_LOG_ERR, "[AMSCAN] AMSCAN is inited");
    return core;
}

void amscan_destroy(void *ctx) { delete CoreOf(ctx); }

int amscan_start(void *ctx)
{
    if (ctx == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[AMSCAN] Cannot find module context");
        return -1;
    }
    KESPDispatchEventRegister(KESP_EVENT_AMSCAN, kListenerCount, kListenerTable);
    return 0;
}

int amscan_stop(void *)
{
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] AMSCAN stopped");
    return 0;
}

uint32_t amscan_interested_event(void *) { return KESP_EVENT_AMSCAN; }

int amscan_receive_event(void *ctx, kesp_event *event, void **result, unsigned long *size)
{
    if (ctx == nullptr)
        return -1;
    return CoreOf(ctx)->RecvEvent(event, result, size);
}

uint32_t amscan_module_id() { return KESP_EVENT_AMSCAN; }

void amscan_crash(void *) { KESP_LOG(KESP_LOG_ERR, "[AMSCAN] AMSCAN is crashed"); }

void amscan_notify_stop(void *ctx)
{
    KESP_LOG(KESP_LOG_DEBUG, "[AMSCAN] Stopping AMSCAN");
    KESPDispatchEventUnregister(KESP_EVENT_AMSCAN, 0, nullptr);
    if (ctx == nullptr)
        return;
    CoreOf(ctx)->StopDeferScan();
    CoreOf(ctx)->StopODSSyncWorkers();
}

}  // namespace

extern "C" {

KESP_API kesp_module_ope amscan_module_ops = {
    amscan_init,             /* 0 init: builds the core from the argument text */
    amscan_destroy,          /* 1 destroy: deletes the core */
    amscan_start,            /* 2 start: registers the six base listener entries */
    amscan_stop,             /* 3 stop: only logs */
    amscan_interested_event, /* 4 interested_event: 0x500400 */
    amscan_receive_event,    /* 5 receive_event: hands the event to the core */
    amscan_module_id,        /* 6 module_id: 0x500400 */
    amscan_crash,            /* 7 crash: logs */
    amscan_notify_stop,      /* 8 notify_stop: unregisters, stops the workers */
};

KESP_API kesp_module_ope *get_kesp_operations(void) { return &amscan_module_ops; }
}
