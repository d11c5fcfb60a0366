/* The full-scan module's operations table, handed to the module manager by
 * get_kesp_operations: the listener table, the settings of the argument text, the slot
 * functions over the task core (full_scan_task.cpp, full_scan_worker.cpp) and the event
 * entry. Every event but the VM query answers with a 4-byte code through the
 * out-parameters. */
#include <stdlib.h>
#include <string.h>

#include "full_scan.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_module.h"

int full_scan_nr_worker = FULL_SCAN_DEFAULT_WORKERS;
int full_scan_check_vm_config = FULL_SCAN_DEFAULT_CHECK_VM_CONFIG;
int full_scan_dying_timeout = FULL_SCAN_DEFAULT_DYING_TIMEOUT;
int full_scan_resume_retry = FULL_SCAN_DEFAULT_RESUME_RETRY;

// Reads comma-separated key=value pairs over fresh defaults, so keys left out never keep a value
// from an earlier init. Unknown keys are skipped. The first token with no '=', with an empty key
// or with an empty value ends the parse: "nr_worker=4,x,dying_timeout=30" sets nr_worker only, and
// the dying timeout stays at its default.
void full_scan_parse_args(const char *args)
{
    full_scan_nr_worker = FULL_SCAN_DEFAULT_WORKERS;
    full_scan_check_vm_config = FULL_SCAN_DEFAULT_CHECK_VM_CONFIG;
    full_scan_dying_timeout = FULL_SCAN_DEFAULT_DYING_TIMEOUT;
    full_scan_resume_retry = FULL_SCAN_DEFAULT_RESUME_RETRY;
    if (args == nullptr)
        return;
    char buffer[FULL_SCAN_ARGS_MAX];
    // strtok_r writes NULs into the text it splits, so the const argument is copied first. Text
    // past FULL_SCAN_ARGS_MAX - 1 bytes is cut off, which can shorten the value of the last pair.
    strncpy(buffer, args, sizeof(buffer) - 1);
    buffer[sizeof(buffer) - 1] = '\0';
    char *save = nullptr;
    for (char *token = strtok_r(buffer, ",", &save); token != nullptr; token = strtok_r(nullptr, ",", &save)) {
        char *eq = strchr(token, '=');
        if (eq == nullptr || eq == token || eq[1] == '\0')
            break;
        *eq = '\0';
        const char *value = eq + 1;
        if (strcmp(token, "nr_worker") == 0) {
            // atoi yields 0 for text that is not a number, which is under 1 here and is replaced
            // by the default. The other three keys store atoi's result with no range check, so a
            // value of "x" stores 0 for them.
            int n = atoi(value);
            if (n < 1 || n > FULL_SCAN_MAX_WORKERS) {
                /* A pool of that size cannot be made: the module would fail its start
                 * at every restart. */
                KESP_LOG(KESP_LOG_ERR, "full_scan_init() - nr_worker=%s is not 1 to %d, using %d", value,
                         FULL_SCAN_MAX_WORKERS, FULL_SCAN_DEFAULT_WORKERS);
                n = FULL_SCAN_DEFAULT_WORKERS;
            }
            full_scan_nr_worker = n;
        } else if (strcmp(token, "check_vm_config") == 0) {
            // Zero turns the configuration query in kesp_full_scan_add_task off for every later
            // start.
            full_scan_check_vm_config = atoi(value);
        } else if (strcmp(token, "dying_timeout") == 0) {
            // Zero makes kesp_full_scan_task_finished clean up a queued task of a stopped VM at
            // once instead of parking it on the dying list.
            full_scan_dying_timeout = atoi(value);
        } else if (strcmp(token, "resume_retry") == 0) {
            full_scan_resume_retry = atoi(value);
        }
    }
}

namespace {

#define FULL_SCAN_LOG_SRC "full_scan_module"

/* Dispatched events: the VM query, the VM state save and the VM's deletion (which
 * ends the VM's scans as a stop of the VM does), synchronous, normal priority. */
KESPDispatchEventItem kListenerTable[] = {
    {KESP_EVENT_DISPATCHER_QUERY_VM, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC,
     KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_VMOTION_SAVE, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC,
     KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_DELETE_VM, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC,
     KESP_DISPATCH_FLAG_NONE},
};
// The count follows the table, so an added row needs no other change; full_scan_start hands both
// to the dispatcher.
const int32_t kListenerCount = sizeof(kListenerTable) / sizeof(kListenerTable[0]);

// A plain cast with no check: the entry points run KESP_MODULE_CTX_OK first, and full_scan_destroy
// relies on kesp_full_scan_fini returning on null.
kesp_full_scan_ctx *CtxOf(void *ctx) { return static_cast<kesp_full_scan_ctx *>(ctx); }

/* The payload as a record of at least size bytes, or none. */
template <typename T> const T *Record(const kesp_event *event, size_t size = sizeof(T))
{
    // A payload shorter than size counts as absent. The size argument lets a caller accept a
    // shorter record, as the finished event does for its leading fields.
    if (event->payload == nullptr || event->payload_size < size)
        return nullptr;
    return static_cast<const T *>(event->payload);
}

/* The payload read as a VM id text (at most 47 characters); empty without payload. */
void PayloadVmId(const kesp_event *event, char out[KESP_VM_ID_SIZE])
{
    memset(out, 0, KESP_VM_ID_SIZE);
    if (event->payload == nullptr)
        return;
    // The zeroed buffer keeps the id terminated: the copy stops at the first NUL or after
    // KESP_VM_ID_SIZE - 1 bytes, so a 100-byte payload with no NUL yields its first 47 characters.
    size_t size = event->payload_size < KESP_VM_ID_SIZE - 1 ? event->payload_size : KESP_VM_ID_SIZE - 1;
    const char *text = static_cast<const char *>(event->payload);
    for (size_t i = 0; i < size && text[i] != '\0'; i++)
        out[i] = text[i];
}

// Answers with the state and profile of the VM's tasks of scan types 2 and 3, each being profile 1
// and FULL_SCAN_QUERY_NONE when no such task exists. The four values go into the event's own
// result when it is a valid query-VM result, else into a new one attached to the event; a result
// of another type is left as it is, and then only the log shows the values. It always returns 0.
int QueryVm(kesp_full_scan_ctx *ctx, kesp_event *event)
{
    char id[KESP_VM_ID_SIZE];
    PayloadVmId(event, id);
    uint32_t am_profile = 1, im_profile = 1;
    int am_state = kesp_full_scan_query_task(ctx, id, 2, &am_profile);
    int im_state = kesp_full_scan_query_task(ctx, id, 3, &im_profile);
    EventDispatchResult *result = static_cast<EventDispatchResult *>(event->result);
    bool attach = false;
    if (result == nullptr) {
        result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_QUERY_VM);
        // If creation fails nothing is attached and the values reach only the log line.
        attach = result != nullptr;
    } else if (!IsValidEventDispatchResult(result, KESP_DISPATCH_RESULT_TYPE_QUERY_VM)) {
        result = nullptr;
    }
    if (result != nullptr) {
        EventDispatchResultVmStatus *body = static_cast<EventDispatchResultVmStatus *>(result->body);
        body->value[0] = static_cast<int32_t>(am_profile);
        body->value[1] = am_state;
        body->value[2] = static_cast<int32_t>(im_profile);
        body->value[3] = im_state;
    }
    if (attach) {
        event->result = result;
        event->result_size = sizeof(EventDispatchResult);
        // With result_free set, the event's owner releases the result together with the event.
        event->result_free = EventDispatchResultFree;
    }
    KESP_LOG(KESP_LOG_NOTICE, "full_scan_receive_event() - query scan: am(%d,%d),im(%d,%d)", am_profile, am_state,
             im_profile, im_state);
    return 0;
}

void *full_scan_init(const char *args)
{
    // Settings come first because the worker count handed to the core is the parsed, range-checked
    // value; on failure the manager gets null and no context exists.
    full_scan_parse_args(args);
    kesp_full_scan_ctx *ctx = nullptr;
    int rc = kesp_full_scan_init(static_cast<uint32_t>(full_scan_nr_worker), &ctx);
    if (rc != 0) {
        KESP_LOG(KESP_LOG_CRIT, "full_scan module initiation failed: %d", rc);
        return nullptr;
    }
    KESP_LOG(KESP_LOG_NOTICE, "full_scan module is initialized: nr_worker=%d", full_scan_nr_worker);
    return ctx;
}

void full_scan_destroy(void *ctx)
{
    // kesp_full_scan_fini may leave the freeing to the last work item still in a backend step, so
    // the context can outlive this call.
    kesp_full_scan_fini(CtxOf(ctx));
    KESP_LOG(KESP_LOG_INFO, "full_scan module is released");
}

int full_scan_start(void *ctx)
{
    if (!KESP_MODULE_CTX_OK(ctx, "full_scan", FULL_SCAN_LOG_SRC))
        return -1;
    KESP_LOG(KESP_LOG_INFO, "full_scan_start() start");
    (void)kesp_full_scan_start(CtxOf(ctx));
    KESPDispatchEventRegister(KESP_EVENT_MANUALSCAN, kListenerCount, kListenerTable);
    return 0;
}

int full_scan_stop(void *ctx)
{
    if (!KESP_MODULE_CTX_OK(ctx, "full_scan", FULL_SCAN_LOG_SRC))
        return -1;
    // Unregistering before the core stops keeps dispatched events from arriving during the stop,
    // the reverse of the order in full_scan_start.
    KESPDispatchEventUnregister(KESP_EVENT_MANUALSCAN, 0, nullptr);
    kesp_full_scan_stop(CtxOf(ctx));
    KESP_LOG(KESP_LOG_INFO, "full_scan module is stopped\n");
    return 0;
}

uint32_t full_scan_interested_event(void *) { return KESP_EVENT_MANUALSCAN; }

// Module id and interested event are the same value.
uint32_t full_scan_module_id() { return KESP_EVENT_MANUALSCAN; }

// Each request case sets rc and goes on to the shared reply: when both out-parameters are given,
// the caller receives a malloc'd 4-byte copy of rc and owns it. Event types not handled here reply
// 0. The VM query returns early and leaves the out-parameters untouched.
int full_scan_receive_event(void *p, kesp_event *event, void **result, unsigned long *result_size)
{
    if (!KESP_MODULE_CTX_OK(p, "full_scan", FULL_SCAN_LOG_SRC))
        return -1;
    if (event == nullptr)
        return -1;
    kesp_full_scan_ctx *ctx = CtxOf(p);
    char id[KESP_VM_ID_SIZE];
    int rc = 0;
    switch (event->event_type) {
    case KESP_EVENT_MANUALSCAN_START: {
        KESP_LOG(KESP_LOG_INFO, "full_scan_receive_event() - start scan");
        const kesp_scan_task_start *start = Record<kesp_scan_task_start>(event);
        // A payload shorter than the start record answers -1 without touching the task lists.
        rc = start != nullptr ? kesp_full_scan_add_task(ctx, start->vm_id, start) : -1;
        break;
    }
    case KESP_EVENT_MANUALSCAN_STOP: {
        KESP_LOG(KESP_LOG_INFO, "full_scan_receive_event() - stop scan");
        const kesp_scan_task_stop *stop = Record<kesp_scan_task_stop>(event);
        rc = stop != nullptr ? kesp_full_scan_del_task(ctx, stop->vm_id, stop) : -2;
        break;
    }
    case KESP_EVENT_MANUALSCAN_FINISHED: {
        KESP_LOG(KESP_LOG_INFO, "full_scan_receive_event() - scan finished");
        /* Everything up to the counters; the path pointer after them is not read. */
        const kesp_scan_vm_state *report =
            Record<kesp_scan_vm_state>(event, offsetof(kesp_scan_vm_state, errors) + sizeof(uint32_t));
        // A report too short for its counters is ignored with 0, not an error.
        rc = report != nullptr ? kesp_full_scan_task_finished(ctx, report->vm_id, report) : 0;
        break;
    }
    case KESP_EVENT_MANUALSCAN_RESTORE: {
        const kesp_event_scan_restore *record = Record<kesp_event_scan_restore>(event);
        // Without a record, the empty id and null record make kesp_full_scan_restore_task answer
        // -1.
        rc = kesp_full_scan_restore_task(ctx, record != nullptr ? record->vm_id : "", record);
        KESP_LOG(KESP_LOG_CRIT, "full_scan_receive_event() - restore scan = %d", rc);
        break;
    }
    case KESP_EVENT_MANUALSCAN_SET_WORKER: {
        const uint32_t *count = Record<uint32_t>(event);
        // n is read only for the log line; a missing count answers -1.
        uint32_t n = count != nullptr ? *count : 0;
        rc = count != nullptr ? kesp_full_scan_handle_set_worker(ctx, n) : -1;
        KESP_LOG(KESP_LOG_CRIT, "full_scan_receive_event() - set worker(%d) = %d", static_cast<int>(n), rc);
        break;
    }
    case KESP_EVENT_DISPATCHER_QUERY_VM:
    case KESP_EVENT_COMMON_QUERY_VM:
        return QueryVm(ctx, event);
    case KESP_EVENT_DISPATCHER_VMOTION_SAVE:
    case KESP_EVENT_COMMON_VMOTION_SAVE:
        PayloadVmId(event, id);
        rc = kesp_full_scan_handle_zv_am_save(ctx, id);
        KESP_LOG(KESP_LOG_CRIT, "full_scan_receive_event() - zv_am save = %d", rc);
        break;
    case KESP_EVENT_COMMON_STOP_VM:
        PayloadVmId(event, id);
        rc = kesp_full_scan_handle_stop_vm(ctx, id); /* cancels and stops the VM's tasks */
        KESP_LOG(KESP_LOG_CRIT, "full_scan_receive_event() - stop vm = %d", rc);
        break;
    case KESP_EVENT_DISPATCHER_DELETE_VM:
    case KESP_EVENT_COMMON_DELETE_VM:
        PayloadVmId(event, id);
        // Deleting a VM ends its scans through the same handler as stopping it.
        rc = kesp_full_scan_handle_stop_vm(ctx, id);
        KESP_LOG(KESP_LOG_CRIT, "full_scan_receive_event() - delete vm = %d", rc);
        break;
    case KESP_EVENT_COMMON_AGENT_ACTIVATION:
        // A short payload passes null, which the handler answers with -1.
        rc = kesp_full_scan_handle_agent_activation(ctx, Record<kesp_agent_activation>(event));
        KESP_LOG(KESP_LOG_INFO, "full_scan_receive_event() - agent activation = %d", rc);
        break;
    default:
        break;
    }
    if (result != nullptr && result_size != nullptr) {
        int32_t *code = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        if (code != nullptr)
            *code = rc;
        *result = code;
        *result_size = sizeof(int32_t);
    }
    return rc;
}

void full_scan_notify_stop(void *ctx)
{
    if (!KESP_MODULE_CTX_OK(ctx, "full_scan", FULL_SCAN_LOG_SRC))
        return;
    kesp_full_scan_notify_stop(CtxOf(ctx));
    KESP_LOG(KESP_LOG_INFO, "full_scan module is notify stopped\n");
}

}  // namespace

extern "C" {

// Positional initializer: each function must stay in the slot its comment numbers, and the crash
// slot stays null.
KESP_API kesp_module_ope full_scan_module_ope = {
    full_scan_init,             /* 0 init: settings from the argument text, context */
    full_scan_destroy,          /* 1 destroy: frees the tasks left and the context */
    full_scan_start,            /* 2 start: worker pool, dying worker, two listener entries */
    full_scan_stop,             /* 3 stop: unregisters, frees the pool, joins the dying worker */
    full_scan_interested_event, /* 4 interested_event: 0x232000 */
    full_scan_receive_event,    /* 5 receive_event: task requests, VM query, save, stop VM */
    full_scan_module_id,        /* 6 module_id: 0x232000 */
    nullptr,                    /* 7 crash: none */
    full_scan_notify_stop,      /* 8 notify_stop: cancels queued tasks, stops running ones */
};

// The manager receives the address of this one static table; no copy is made per call.
KESP_API kesp_module_ope *get_kesp_operations(void) { return &full_scan_module_ope; }
}
