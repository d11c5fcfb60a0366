/* The command handler's operations table, handed to the module manager by
 * get_kesp_operations: the listener table, the slot functions, the table itself. The
 * module keeps nothing in its context; its state is the exported data and the stores
 * of its other files. */
#include <stdio.h>
#include <stdlib.h>

#include "cmdh_internal.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"

namespace {

/* Bytes of the (empty) module context. */
constexpr size_t kContextSize = 32;

/* Dispatched events the module listens to, registered in this order: asynchronous. */
KESPDispatchEventItem kListenerTable[] = {
    {KESP_EVENT_DISPATCHER_SCANENGINE_LOADED, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_ASYNC,
     KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_STATE_READY, KESP_DISPATCH_PRIORITY_FIRST, KESP_DISPATCH_MODE_ASYNC,
     KESP_DISPATCH_FLAG_NONE},
};
const int32_t kListenerCount = sizeof(kListenerTable) / sizeof(kListenerTable[0]);

void *cmd_handler_module_init(const char *args)
{
    cmdh_open_commands();
    __atomic_store_n(&th_cmd_handler, 0u, __ATOMIC_RELAXED);
    cmdh_parse_args(args);
    void *ctx = calloc(1, kContextSize);
    if (ctx == nullptr)
        KESP_LOG(KESP_LOG_ERR, "cmd_handler_module_init() - no memory for the module context");
    return ctx;
}

void cmd_handler_module_destroy(void *ctx) { free(ctx); }

int cmd_handler_module_start(void *ctx)
{
    if (!KESP_MODULE_CTX_OK(ctx, "[CMDHANDLER]", "cmdh_module"))
        return -1;
    printf("%s()\n", "cmd_handler_module_start");
    fflush(stdout);
    KESPDispatchEventRegister(KESP_EVENT_MGMT, kListenerCount, kListenerTable);
    return 0;
}

int cmd_handler_module_stop(void *ctx)
{
    if (!KESP_MODULE_CTX_OK(ctx, "[CMDHANDLER]", "cmdh_module"))
        return -1;
    printf("%s()\n", "cmd_handler_module_stop");
    fflush(stdout);
    KESPDispatchEventUnregister(KESP_EVENT_MGMT, 0, nullptr);
    /* notify_stop came first, so the server loop is already told to end. */
    cmdh_join_server_thread();
    return 0;
}

uint32_t cmd_handler_module_interested_event(void *) { return KESP_EVENT_MGMT; }

int cmd_handler_module_receive_event(void *ctx, kesp_event *event, void **, unsigned long *)
{
    if (!KESP_MODULE_CTX_OK(ctx, "[CMDHANDLER]", "cmdh_module"))
        return -1;
    if (event == nullptr)
        return -1;
    if (event->event_type == KESP_EVENT_DISPATCHER_STATE_READY) {
        KESP_LOG(KESP_LOG_INFO, "cmd_handler_module_receive_event() - get state ready event");
        return cmdh_start_server_thread(ctx);
    }
    return cmdh_receive_event(event);
}

uint32_t cmd_handler_module_id() { return KESP_EVENT_MGMT; }

void cmd_handler_module_crash(void *) {}

void cmd_handler_module_notify_stop(void *ctx)
{
    if (!KESP_MODULE_CTX_OK(ctx, "[CMDHANDLER]", "cmdh_module"))
        return;
    cmdh_close_commands();
}

} // namespace

extern "C" {

KESP_API kesp_module_ope cmd_handler_module_ope = {
    cmd_handler_module_init,             /* 0 init: opens the command gate, reads the argument */
    cmd_handler_module_destroy,          /* 1 destroy: frees the context */
    cmd_handler_module_start,            /* 2 start: registers the two listener entries */
    cmd_handler_module_stop,             /* 3 stop: unregisters, waits for the server thread */
    cmd_handler_module_interested_event, /* 4 interested_event: 0x132000 */
    cmd_handler_module_receive_event,    /* 5 receive_event: server start, agent events */
    cmd_handler_module_id,               /* 6 module_id: 0x132000 */
    cmd_handler_module_crash,            /* 7 crash: nothing */
    cmd_handler_module_notify_stop,      /* 8 notify_stop: closes the command interface */
};

KESP_API kesp_module_ope *get_kesp_operations(void) { return &cmd_handler_module_ope; }
}
