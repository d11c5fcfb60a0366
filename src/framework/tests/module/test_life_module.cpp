/* A daemon module for the module-manager tests. It records every operation into the
 * LifeProbe whose address its argument text carries ("probe=0x..."); further words
 * of the argument text change its behaviour:
 *   init_null     init returns null
 *   start_fail    start returns -1
 *   ask_in_stop   stop calls the probe's in_stop hook (which may wait for a thread)
 * Build-time variants:
 *   LIFE_MODULE_ID      the ID module_id() reports (required)
 *   LIFE_NO_ENTRY       the library exports no get_kesp_operations
 *   LIFE_NO_NOTIFY_STOP the notify_stop slot is null
 *   LIFE_NULL_ID_SLOT   the module_id slot is null
 *   LIFE_RECORD_EVENTS  every event is recorded with its type (dispatcher stand-in)
 *   LIFE_SLOW_RECEIVE=n receive_event spins n rounds before it returns */
#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_module.h"
#include "life_probe.h"

#ifndef LIFE_MODULE_ID
#error LIFE_MODULE_ID must be set
#endif

#define LIFE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const uint32_t kLiveMagic = 0x4c495645;  /* "LIVE" */
const uint32_t kDeadMagic = 0x44454144;  /* "DEAD" */

struct LifeContext {
    uint32_t magic;
    LifeProbe *probe;
    bool fail_start;
    bool ask_in_stop;
};

/* The probe of the latest init, for the library's destructor. */
LifeProbe *g_probe = nullptr;

LifeProbe *ParseProbe(const char *args)
{
    const char *at = args != nullptr ? strstr(args, "probe=") : nullptr;
    if (at == nullptr)
        return nullptr;
    return reinterpret_cast<LifeProbe *>(strtoull(at + 6, nullptr, 16));
}

bool HasWord(const char *args, const char *word)
{
    return args != nullptr && strstr(args, word) != nullptr;
}

void *life_init(const char *args)
{
    LifeProbe *probe = ParseProbe(args);
    g_probe = probe;
    if (probe != nullptr)
        probe->Record(LIFE_MODULE_ID, kOpInit);
    if (HasWord(args, "init_null"))
        return nullptr;
    LifeContext *ctx = new LifeContext{kLiveMagic, probe, HasWord(args, "start_fail"),
                                       HasWord(args, "ask_in_stop")};
    if (probe != nullptr)
        probe->live_contexts.fetch_add(1);
    return ctx;
}

void life_destroy(void *context)
{
    LifeContext *ctx = static_cast<LifeContext *>(context);
    if (ctx->probe != nullptr) {
        ctx->probe->Record(LIFE_MODULE_ID, kOpDestroy);
        ctx->probe->live_contexts.fetch_sub(1);
    }
    ctx->magic = kDeadMagic;
    delete ctx;
}

int life_start(void *context)
{
    LifeContext *ctx = static_cast<LifeContext *>(context);
    if (ctx->probe != nullptr)
        ctx->probe->Record(LIFE_MODULE_ID, kOpStart);
    return ctx->fail_start ? -1 : 0;
}

int life_stop(void *context)
{
    LifeContext *ctx = static_cast<LifeContext *>(context);
    if (ctx->probe != nullptr) {
        ctx->probe->Record(LIFE_MODULE_ID, kOpStop);
        if (ctx->ask_in_stop && ctx->probe->in_stop != nullptr)
            ctx->probe->in_stop(ctx->probe, LIFE_MODULE_ID);
    }
    return 0;
}

uint32_t life_interested(void *) { return LIFE_MODULE_ID; }

int life_receive(void *context, struct _kesp_event *event, void **, unsigned long *)
{
    LifeContext *ctx = static_cast<LifeContext *>(context);
    /* A freed context is caught by AddressSanitizer; a stale one by its magic. */
    if (ctx->magic != kLiveMagic) {
        if (g_probe != nullptr)
            g_probe->dead_context_entries.fetch_add(1);
        return -1;
    }
#ifdef LIFE_SLOW_RECEIVE
    /* Stays inside a while, so that calls are still running when an unload begins. */
    for (volatile int i = 0; i < LIFE_SLOW_RECEIVE; ++i) {
    }
#endif
    if (ctx->probe != nullptr) {
        ctx->probe->received.fetch_add(1);
#ifdef LIFE_RECORD_EVENTS
        ctx->probe->Record(LIFE_MODULE_ID, kOpEvent, event->event_type);
#endif
    }
    (void)event;
    return 0;
}

__attribute__((unused)) uint32_t life_module_id() { return LIFE_MODULE_ID; }

__attribute__((unused)) void life_notify_stop(void *context)
{
    LifeContext *ctx = static_cast<LifeContext *>(context);
    if (ctx->probe != nullptr)
        ctx->probe->Record(LIFE_MODULE_ID, kOpNotifyStop);
}

__attribute__((unused)) kesp_module_ope life_module_ope = {
    life_init,        /* init */
    life_destroy,     /* destroy */
    life_start,       /* start */
    life_stop,        /* stop */
    life_interested,  /* interested_event */
    life_receive,     /* receive_event */
#ifdef LIFE_NULL_ID_SLOT
    nullptr,          /* module_id */
#else
    life_module_id,   /* module_id */
#endif
    nullptr,          /* crash */
#ifdef LIFE_NO_NOTIFY_STOP
    nullptr,          /* notify_stop */
#else
    life_notify_stop, /* notify_stop */
#endif
};

__attribute__((destructor)) void life_unloaded()
{
    if (g_probe != nullptr)
        g_probe->Record(LIFE_MODULE_ID, kOpClose);
}

}  // namespace

#ifndef LIFE_NO_ENTRY
LIFE_EXPORT kesp_module_ope *get_kesp_operations() { return &life_module_ope; }
#endif
