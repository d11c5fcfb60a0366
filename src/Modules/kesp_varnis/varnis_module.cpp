/* The module's operations table, handed to the module manager by get_kesp_operations:
 * the listener table, the slot functions over the VarnisEngine singleton, the table
 * itself, and the load hooks. */
#include "varnis_module.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <new>

#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_module.h"
#include "varnis_engine.h"

namespace {

/* Dispatched events the module listens to. */
KESPDispatchEventItem kListenerTable[] = {
    {KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC,
     KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_AM_REALTIME_ENABLED, KESP_DISPATCH_PRIORITY_NORMAL,
     KESP_DISPATCH_MODE_ASYNC, KESP_DISPATCH_FLAG_NONE},
    {KESP_EVENT_DISPATCHER_AM_REALTIME_DISABLED, KESP_DISPATCH_PRIORITY_NORMAL,
     KESP_DISPATCH_MODE_ASYNC, KESP_DISPATCH_FLAG_NONE},
};
// Counted from the array, so an entry added to kListenerTable is registered by varnis_module_start
// with no other change; it is three now.
const int32_t kListenerCount = sizeof(kListenerTable) / sizeof(kListenerTable[0]);

/* Held while receive_event reads stopping. */
std::mutex g_moduleMutex;

// A plain cast with no check: callers must pass the pointer made by varnis_module_init.
varnis_module_ctx *CtxOf(void *ctx) { return static_cast<varnis_module_ctx *>(ctx); }

/* Hands text back as the event's result (size length + 1, released with free). */
int SetTextResult(kesp_event *event, const char *text, size_t length)
{
    // One byte more than length for the terminator, so text need not be NUL-terminated; on
    // allocation failure the event's result fields are left untouched and -1 is returned.
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy == nullptr)
        return -1;
    memcpy(copy, text, length);
    copy[length] = '\0';
    // The copy now belongs to the event, and result_free is free to match the malloc above.
    event->result = copy;
    event->result_size = length + 1;
    event->result_free = free;
    return 0;
}

int handle_varnis_rate_file(kesp_event *event)
{
    const kesp_varnis_file_rating *rating =
        static_cast<const kesp_varnis_file_rating *>(event->payload);
    // The checks run in order (pointer, size, then guid terminator), so the guid is read only once
    // the payload is known to cover all 84 bytes.
    if (rating == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[VARNIS] NULL == file_rating");
        return -1;
    }
    if (event->payload_size < sizeof(kesp_varnis_file_rating)) {
        KESP_LOG(KESP_LOG_ERR, "[VARNIS] file_rating too short: %llu bytes",
                 static_cast<unsigned long long>(event->payload_size));
        return -1;
    }
    // GetFileRating takes the guid as a C string; without a NUL inside its 48 bytes it would be
    // read past the field.
    if (memchr(rating->guid, '\0', sizeof(rating->guid)) == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[VARNIS] file_rating guid has no terminator");
        return -1;
    }
    VarnisEngine *engine = VarnisEngine::GetInstance();
    // While the monitor reports fail-open, the request is refused after signalling the monitor,
    // and no rating is attempted.
    if (engine->monitor.IsFailOpened()) {
        engine->monitor.SendSignal();
        KESP_LOG(KESP_LOG_ERR, "[VARNIS] fail opened");
        return -1;
    }
    // The rate data is value-initialised on the heap; the unique_ptr frees it on every return
    // below.
    std::unique_ptr<tagCV_VR_RATE_DATA> rateData(new (std::nothrow) tagCV_VR_RATE_DATA());
    if (!rateData)
        return -1;
    int rc = engine->GetFileRating(*rateData, rating->guid, rating->sha1, rating->md5);
    // Only 1 counts as success; 0 or any other value becomes -1 with no result set.
    if (rc != 1) {
        KESP_LOG(KESP_LOG_ERR, "[VARNIS] GetFileRating() failed, rc=%d", rc);
        return -1;
    }
    const char *reply = rateData->reply;
    // Bounded by VARNIS_REPLY_MAX, so a reply without a terminator in its first 4095 bytes is cut
    // there and the result is at most 4096 bytes.
    size_t length = strnlen(reply, VARNIS_REPLY_MAX);
    return SetTextResult(event, reply, length);
}

int handle_varnis_globalconfig(kesp_event *event)
{
    const kesp_global_config *g = static_cast<const kesp_global_config *>(event->payload);
    if (g == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[VARNIS] NULL == pglobal_config");
        return -1;
    }
    /* A size of 0 means the sender did not say; a size given must cover the record. */
    if (event->payload_size != 0 && event->payload_size < sizeof(kesp_global_config)) {
        KESP_LOG(KESP_LOG_ERR, "[VARNIS] pglobal_config too short: %llu bytes",
                 static_cast<unsigned long long>(event->payload_size));
        return -1;
    }
    // The engine's bool becomes 0 or -1; a zero payload_size reaches here unchecked.
    return VarnisEngine::GetInstance()->UpdateEngineGlobalConfig(g) ? 0 : -1;
}

void *varnis_module_init(const char *)
{
    // The () zero-fills the context; stopping is still set to 0 explicitly below.
    varnis_module_ctx *ctx = new (std::nothrow) varnis_module_ctx();
    if (ctx == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[VARNIS] varnis_module_init(): allocate ctx failed");
        return nullptr;
    }
    ctx->stopping = 0;
    KESP_LOG(KESP_LOG_WARNING, "[VARNIS] varnis_module_init() done.");
    return ctx;
}

void varnis_module_destroy(void *ctx)
{
    // Only the context goes; the VarnisEngine singleton keeps running until stop.
    delete CtxOf(ctx);
    KESP_LOG(KESP_LOG_WARNING, "[VARNIS] varnis_module_destroy() done");
}

int varnis_module_start(void *ctx)
{
    KESP_LOG(KESP_LOG_CRIT, "[VARNIS] varnis_module_start() >>");
    if (ctx == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "[VARNIS] varnis_module_start() failed: ctx == NULL\n");
        return -1;
    }
    // Cleared before starting, so events are accepted again after a stop and restart.
    CtxOf(ctx)->stopping = 0;
    if (VarnisEngine::GetInstance()->StartEngine()) {
        // Registration follows a successful StartEngine, so dispatched events never reach an
        // engine that failed to start.
        KESPDispatchEventRegister(KESP_EVENT_VARNIS, kListenerCount, kListenerTable);
        KESP_LOG(KESP_LOG_CRIT, "[VARNIS] varnis_module_start() <<\n");
        return 0;
    }
    KESP_LOG(KESP_LOG_ERR, "[VARNIS] varnis_module_start(): Init Varnis engine failed");
    KESP_LOG(KESP_LOG_ERR, "[VARNIS] varnis_module_start() encounter error, apply clean up.");
    // A failed start leaves stopping at 1, so receive_event refuses every event with -143.
    CtxOf(ctx)->stopping = 1;
    return -1;
}

int varnis_module_stop(void *ctx)
{
    KESP_LOG(KESP_LOG_NOTICE, "[VARNIS] varnis_module_stop() >>");
    // Unregistering and setting stopping come before StopEngine, so no new event reaches the
    // engine while it stops; 0 is returned whatever StopEngine yields.
    KESPDispatchEventUnregister(KESP_EVENT_VARNIS, 0, nullptr);
    if (ctx != nullptr)
        CtxOf(ctx)->stopping = 1;
    VarnisEngine::GetInstance()->StopEngine();
    KESP_LOG(KESP_LOG_WARNING, "[VARNIS] varnis_module_stop() <<");
    return 0;
}

void varnis_module_notify_stop(void *ctx)
{
    KESP_LOG(KESP_LOG_NOTICE, "[VARNIS] varnis_module_notify_stop() >>");
    // Only the flag changes; the engine and the registration stay until varnis_module_stop.
    if (ctx != nullptr)
        CtxOf(ctx)->stopping = 1;
    KESP_LOG(KESP_LOG_NOTICE, "[VARNIS] varnis_module_notify_stop() <<");
}

uint32_t varnis_module_interested_event(void *) { return KESP_EVENT_VARNIS; }

int varnis_module_receive_event(void *ctx, kesp_event *event, void **, unsigned long *)
{
    if (ctx == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[VARNIS] module not init!");
        return -22;
    }
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[VARNIS] receive NULL event!");
        return -22;
    }
    KESP_LOG(KESP_LOG_INFO, "[VARNIS] varnis_module_receive_event( %u ) >>", event->event_type);
    int32_t stopping;
    {
        // Read once into a local, so the whole event is handled on one value of stopping.
        std::lock_guard<std::mutex> lock(g_moduleMutex);
        stopping = CtxOf(ctx)->stopping;
    }
    if (stopping == 1) {
        KESP_LOG(KESP_LOG_ERR, "[VARNIS] Receive shutdown. VARNIS object might be destroyed.");
        return -143;
    }
    KESP_LOG(KESP_LOG_INFO, "[VARNIS] >> KESP_EVENT %d <<", static_cast<int>(event->event_type));
    int rc;
    switch (event->event_type) {
    // EngineVersion returns a copy, so the text handed back does not change with a later version
    // read.
    case KESP_EVENT_VARNIS_GET_ENGINE_VER: {
        std::string version = VarnisEngine::GetInstance()->EngineVersion();
        rc = SetTextResult(event, version.c_str(), version.size());
        break;
    }
    case KESP_EVENT_VARNIS_RATE_FILE:
        rc = handle_varnis_rate_file(event);
        break;
    case KESP_EVENT_DISPATCHER_GLOBAL_CONFIG:
        rc = handle_varnis_globalconfig(event);
        break;
    default:
        // With info logging off, -48 is returned at once and the closing log line is skipped; the
        // code returned is the same either way.
        if (!KESP_LOG_ENABLED(KESP_LOG_INFO))
            return -48;
        KESP_LOG(KESP_LOG_INFO, "[VARNIS] The event type(%d) is not supported",
                 static_cast<int>(event->event_type));
        rc = -48;
        break;
    }
    KESP_LOG(KESP_LOG_INFO, "[VARNIS] varnis_module_receive_event(), rc=%d <<", rc);
    return rc;
}

uint32_t varnis_module_id() { return KESP_EVENT_VARNIS; }

}  // namespace

extern "C" {

// The module manager reads the slots by position, so the order of these functions must stay as
// numbered.
KESP_API kesp_module_ope varnis_module_ope = {
    varnis_module_init,             /* 0 init: the zero-filled context; arguments ignored */
    varnis_module_destroy,          /* 1 destroy: frees the context; the engine stays */
    varnis_module_start,            /* 2 start: starts the engine, registers three entries */
    varnis_module_stop,             /* 3 stop: unregisters, stops the engine */
    varnis_module_interested_event, /* 4 interested_event: 0x44b000 */
    varnis_module_receive_event,    /* 5 receive_event: version, rate file, global config */
    varnis_module_id,               /* 6 module_id: 0x44b000 */
    nullptr,                        /* 7 crash: none */
    varnis_module_notify_stop,      /* 8 notify_stop: refuses further events (-143) */
};

// The address of the static table, valid for as long as the library stays loaded.
KESP_API kesp_module_ope *get_kesp_operations(void) { return &varnis_module_ope; }

// Runs when the library is loaded, before get_kesp_operations can be called; it only logs.
__attribute__((constructor)) void kesp_varnis_so_loaded(void)
{
    KESP_LOG(KESP_LOG_WARNING, "[VARNIS] *** %s()***", __func__);
}

// Runs when the library is unloaded; it only logs and does not stop the engine.
__attribute__((destructor)) void kesp_varnis_so_unloading(void)
{
    KESP_LOG(KESP_LOG_WARNING, "[VARNIS] *** %s() ***", __func__);
}
}
