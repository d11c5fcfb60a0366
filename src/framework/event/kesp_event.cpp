/* Event records: allocation, reference counting and the destructor registry.
 * The reference count changes only by compare-and-swap; the last release frees the
 * payload, then the result, then the record. */
#include "kespcommon/kesp_event.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_ctx.h"

/* The record's layout is shared with modules built outside this tree. The two
 * semaphores take the platform's sem_t; everything else has fixed offsets around them. */
static_assert(offsetof(kesp_event, source_module_id) == 4, "event layout");
static_assert(offsetof(kesp_event, event_type) == 8, "event layout");
static_assert(offsetof(kesp_event, payload_free) == 16, "event layout");
static_assert(offsetof(kesp_event, payload) == 24, "event layout");
static_assert(offsetof(kesp_event, payload_size) == 32, "event layout");
static_assert(offsetof(kesp_event, result_free) == 40, "event layout");
static_assert(offsetof(kesp_event, result) == 48, "event layout");
static_assert(offsetof(kesp_event, result_size) == 56, "event layout");
// The sequence number is two bytes, so it wraps from 65535 to 0; bytes 66 to 71 are padding before
// the first semaphore.
static_assert(offsetof(kesp_event, seq) == 64 && sizeof(((kesp_event *)nullptr)->seq) == 2,
              "event layout");
static_assert(offsetof(kesp_event, sem1) == 72, "event layout");
static_assert(offsetof(kesp_event, sem2) == offsetof(kesp_event, sem1) + sizeof(sem_t),
              "event layout");
static_assert(offsetof(kesp_event, ref_count) == offsetof(kesp_event, sem2) + sizeof(sem_t),
              "event layout");
// From ref_count on, sync, reserved, send_flags and dispatch_flags are each four bytes, in that
// order.
static_assert(offsetof(kesp_event, sync) == offsetof(kesp_event, ref_count) + 4 &&
                  offsetof(kesp_event, reserved) == offsetof(kesp_event, ref_count) + 8 &&
                  offsetof(kesp_event, send_flags) == offsetof(kesp_event, ref_count) + 12 &&
                  offsetof(kesp_event, dispatch_flags) == offsetof(kesp_event, ref_count) + 16,
              "event layout");
// The two time stamps come last and fill the record to its end, so nothing may be added after
// handle_time_ns without breaking this check.
static_assert(offsetof(kesp_event, send_time_ns) % 8 == 0 &&
                  offsetof(kesp_event, handle_time_ns) == offsetof(kesp_event, send_time_ns) + 8 &&
                  sizeof(kesp_event) == offsetof(kesp_event, handle_time_ns) + 8,
              "event layout");

namespace {
constexpr uint32_t kReservedInitial = 100;

/* Returns the value the count had before the successful change. */
int32_t ref_change(volatile int32_t *count, int32_t delta)
{
    /* An atomic read: other threads change the count with compare-and-swap meanwhile. */
    int32_t seen = __atomic_load_n(count, __ATOMIC_RELAXED);
    // On failure the compare-and-swap writes the current count into seen, so each retry adds delta
    // to a fresh value: with the count at 2, a retain on another thread makes it 3, our release's
    // swap fails, seen becomes 3, the next try stores 2 and 3 is returned.
    for (;;) {
        /* Sequentially consistent: the compare-and-swap is itself the full barrier. */
        if (__atomic_compare_exchange_n(count, &seen, seen + delta, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return seen;
    }
}

// A null data pointer is skipped; without a free function the data goes to plain free.
void free_with(kesp_free_func fn, void *data)
{
    if (data == nullptr)
        return;
    if (fn != nullptr)
        fn(data);
    else
        free(data);
}

// get_kesp_ctx creates the context on first use, so null here means that creation failed.
kesp_ctx *ctx_or_abort()
{
    kesp_ctx *ctx = get_kesp_ctx();
    if (ctx == nullptr)
        abort();
    return ctx;
}
}

struct _kesp_event *kesp_event_alloc(uint64_t size)
{
    // calloc leaves the free functions, the result and all flags null or zero.
    kesp_event *event = static_cast<kesp_event *>(calloc(1, sizeof(kesp_event)));
    if (event == nullptr)
        return nullptr;
    // Both semaphores are private to the process and start at 0; each failure path below undoes
    // the earlier steps in reverse order.
    if (sem_init(&event->sem1, 0, 0) != 0) {
        free(event);
        return nullptr;
    }
    if (sem_init(&event->sem2, 0, 0) != 0) {
        sem_destroy(&event->sem1);
        free(event);
        return nullptr;
    }
    // A size of 0 leaves the record without a payload and with payload_size 0.
    if (size != 0) {
        event->payload = calloc(1, size);
        if (event->payload == nullptr) {
            sem_destroy(&event->sem2);
            sem_destroy(&event->sem1);
            free(event);
            return nullptr;
        }
        event->payload_size = size;
    }
    // The caller owns this first reference; each send takes a reference of its own.
    event->ref_count = 1;
    event->reserved = kReservedInitial;
    return event;
}

struct _kesp_event *kesp_event_retain(struct _kesp_event *event)
{
    ref_change(&event->ref_count, 1);
    return event;
}

int kesp_event_release(struct _kesp_event *event)
{
    // ref_change returns the count before the decrement, so only the caller that takes it from 1
    // to 0 frees the record; every other caller gets 1.
    if (ref_change(&event->ref_count, -1) != 1)
        return 1;
    free_with(event->payload_free, event->payload);
    free_with(event->result_free, event->result);
    sem_destroy(&event->sem1);
    sem_destroy(&event->sem2);
    free(event);
    return 0;
}

int set_kesp_event_destructor(uint32_t key, kesp_free_func first, kesp_free_func second)
{
    kesp_ctx *ctx = ctx_or_abort();
    int rc = 0;
    // The lookup and the insert share one lock, so two callers with a new key create one entry
    // between them.
    pthread_mutex_lock(&ctx->destructors_mutex);
    kesp_event_destructor *entry =
        static_cast<kesp_event_destructor *>(g_hash_table_lookup(ctx->destructors, &key));
    if (entry == nullptr) {
        // The table frees its keys and values with free, so the key is copied onto the heap rather
        // than pointing at the argument.
        entry = static_cast<kesp_event_destructor *>(calloc(1, sizeof(*entry)));
        uint32_t *key_copy = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
        if (entry == nullptr || key_copy == nullptr) {
            free(entry);
            free(key_copy);
            rc = -1;
            goto done;
        }
        entry->key = key;
        *key_copy = key;
        g_hash_table_insert(ctx->destructors, key_copy, entry);
    }
    // A null argument keeps the function already set, so one call can set only one of the two, and
    // no call can clear one.
    if (first != nullptr)
        entry->first = first;
    if (second != nullptr)
        entry->second = second;
done:
    pthread_mutex_unlock(&ctx->destructors_mutex);
    return rc;
}

kesp_event_destructor *get_kesp_event_destructor(uint32_t key)
{
    kesp_ctx *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->destructors_mutex);
    // Null when the key was never set or has been cleared.
    void *entry = g_hash_table_lookup(ctx->destructors, &key);
    pthread_mutex_unlock(&ctx->destructors_mutex);
    return static_cast<kesp_event_destructor *>(entry);
}

int clear_kesp_event_destructor(uint32_t key)
{
    kesp_ctx *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->destructors_mutex);
    // Removal frees the key copy and the entry through the table's free functions; an absent key
    // changes nothing and still returns 0.
    g_hash_table_remove(ctx->destructors, &key);
    pthread_mutex_unlock(&ctx->destructors_mutex);
    return 0;
}
