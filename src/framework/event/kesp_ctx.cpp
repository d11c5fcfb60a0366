/* The event context and the two sends. A send takes a reference, numbers the event
 * and counts it in flight; a synchronous send runs the handler in the caller's thread
 * (one clock read: the send's stamp is the handling's), an asynchronous one pushes the
 * event to a pool chosen by its flags. Senders on many
 * threads share no cache line per send: sequence numbers come from a block the thread
 * reserved (one atomic add per KESP_SEQ_BLOCK sends), the in-flight and sent counts are
 * per-thread slots summed where they are read, and the pause gate reads the running
 * flag before it takes the pause mutex. In mode 1 the pools' maxima follow the load: a
 * send that finds tasks waiting grows the pool by 8, one that finds none shrinks it by
 * 8; workers beyond a shrunk maximum are parked by GLib rather than ended, so the next
 * grow wakes them instead of creating threads. */
#include "kespcommon/kesp_ctx.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <tinyxml2.h>

#include "kespcommon/kesp_atomic.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_spread_counter.h"
#include "kespcommon/kesp_time.h"
#include "kespcommon/module_mgr.h"

int kesp_max_event = 5000;
int kesp_thread_pool_mode = 1;
int kesp_thread_pool_mode_ini = 0;
int kesp_sync_process_tp_cnt = 8;
int kesp_sync_file_tp_cnt = 8;
int kesp_async_common_tp_cnt = 16;
int kesp_mem_limit = 536870912;
uint64_t kesp_started_time_us = 0;
int kesp_running_on_zvva = 0;
int kesp_fips_mode_on = 0;

namespace {
kesp_ctx *g_ctx = nullptr;
pthread_mutex_t g_ctx_create_mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr int kOneThreadWorkers = 1;
constexpr int kInitialWorkers = 8;
constexpr const char *kModeRootPrefix = "ZaVoziriZazuva";
constexpr size_t kModeRootPrefixLen = 14;

/* Idle workers GLib keeps parked for any pool: enough for both mode-1 pools at their
 * maxima, so shrinking and growing again moves threads rather than making them. */
constexpr int kParkedWorkers = KESP_FIRST_POOL_MAX + KESP_SECOND_POOL_MAX;

/* Events sent and events finished (handled, dropped or refused by the pool), both only
 * ever growing and counted in per-thread slots; in flight = sent - finished. Never
 * destroyed: pool threads may still finish events during exit. */
KespSpreadCounter &sent_counter()
{
    static KespSpreadCounter *counter = new KespSpreadCounter();
    return *counter;
}

KespSpreadCounter &finished_counter()
{
    static KespSpreadCounter *counter = new KespSpreadCounter();
    return *counter;
}

/* Finished is summed before sent: an event's send happens before its finish, so every
 * event in the first sum is also in the second and the difference is never below the
 * events in flight during the whole reading. */
int64_t in_flight_now()
{
    int64_t finished = finished_counter().Sum();
    return sent_counter().Sum() - finished;
}

struct SeqBlock {
    uint16_t next;
    uint16_t left;
};
thread_local SeqBlock t_seq = {0, 0};

uint16_t next_seq(kesp_ctx *ctx)
{
    if (t_seq.left == 0) {
        /* 16-bit: wraps from 65535 to 0 */
        uint16_t last = __atomic_fetch_add(&ctx->seq, static_cast<uint16_t>(KESP_SEQ_BLOCK),
                                           __ATOMIC_RELAXED);
        t_seq.next = static_cast<uint16_t>(last + 1);
        t_seq.left = KESP_SEQ_BLOCK;
    }
    --t_seq.left;
    return t_seq.next++;
}

GThreadPool *new_pool(int workers)
{
    GError *err = nullptr;
    GThreadPool *pool = g_thread_pool_new(kesp_event_handler, nullptr, workers, TRUE, &err);
    if (err != nullptr)
        g_error_free(err); /* pool creation errors are not fatal */
    return pool;
}

kesp_ctx *ctx_or_abort()
{
    kesp_ctx *ctx = get_kesp_ctx();
    if (ctx == nullptr)
        abort();
    return ctx;
}

/* The pool an asynchronous event was pushed to, for its wait statistics. In mode 1
 * 0x8 is tested before 0x4, so an event with both bits counts under the second pool. */
int wait_index(uint32_t flags)
{
    if (kesp_thread_pool_mode == 1) {
        if (flags & KESP_SEND_FLAG_SECOND)
            return KESP_POOL_SECOND;
        if (flags & KESP_SEND_FLAG_ONE_THREAD)
            return KESP_POOL_ONE_THREAD;
        return KESP_POOL_FIRST;
    }
    switch (flags & KESP_SEND_POOL_MASK) {
    case KESP_SEND_FLAG_PROCESS:
        return KESP_POOL_PROCESS;
    case KESP_SEND_FLAG_FILE:
        return KESP_POOL_FILE;
    case KESP_SEND_FLAG_SECOND:
        return KESP_POOL_COMMON;
    default:
        return KESP_POOL_ONE_THREAD;
    }
}

GThreadPool *choose_pool(kesp_ctx *ctx, uint32_t flags)
{
    if (kesp_thread_pool_mode == 1) {
        if (flags & KESP_SEND_FLAG_ONE_THREAD)
            return ctx->one_thread_pool;
        if (flags & KESP_SEND_FLAG_SECOND) {
            kesp_thread_pool_adjust(ctx->second_pool, KESP_SECOND_POOL_MIN, KESP_SECOND_POOL_MAX);
            return ctx->second_pool;
        }
        kesp_thread_pool_adjust(ctx->first_pool, KESP_FIRST_POOL_MIN, KESP_FIRST_POOL_MAX);
        return ctx->first_pool;
    }
    switch (flags & KESP_SEND_POOL_MASK) {
    case KESP_SEND_FLAG_PROCESS:
        return ctx->process_pool;
    case KESP_SEND_FLAG_FILE:
        return ctx->file_pool;
    case KESP_SEND_FLAG_SECOND:
        return ctx->common_pool;
    default:
        return ctx->one_thread_pool;
    }
}

/* Sequentially consistent (a release), unlike the send's count: a reader that sums
 * the counters to see the context idle (unload's wait, WaitForIdle) must also see
 * everything the handler did before it finished. On x86 the add costs the same. */
void in_flight_done()
{
    finished_counter().Add(1);
}

void handle_event(kesp_event *event, uint64_t now_ns);

int send_step(struct _kesp_event *event)
{
    kesp_ctx *ctx = ctx_or_abort();
    event->send_time_ns = KESPTimeGetTimeStampNS();
    kesp_event_retain(event);

    event->seq = next_seq(ctx);
    sent_counter().AddRelaxed(1);

    if (event->sync) {
        /* Handled at once, on this thread: the send's time stamp is the handling's. */
        handle_event(event, event->send_time_ns);
        return 0;
    }
    /* The sum is read only for events that may be dropped. */
    if (kesp_max_event != 0 && (event->send_flags & KESP_SEND_FLAG_DROPPABLE) &&
        in_flight_now() > kesp_max_event) {
        kesp_event_release(event);
        in_flight_done();
        kesp_atomic_increment_u32(&ctx->dropped);
        return 0;
    }
    GThreadPool *pool = choose_pool(ctx, event->send_flags);
    if (pool == nullptr || !g_thread_pool_push(pool, event, nullptr)) {
        /* Not reported to the sender; undo the send so nothing leaks. */
        kesp_event_release(event);
        in_flight_done();
    }
    return 0;
}
}

struct _kesp_ctx *init_kesp_ctx(void)
{
    pthread_mutex_lock(&g_ctx_create_mutex);
    if (g_ctx != nullptr) {
        pthread_mutex_unlock(&g_ctx_create_mutex);
        return g_ctx;
    }
    kesp_ctx *ctx = static_cast<kesp_ctx *>(calloc(1, sizeof(kesp_ctx)));
    if (ctx == nullptr)
        goto fail;
    if (pthread_mutex_init(&ctx->counters_mutex, nullptr) != 0)
        goto fail_free;
    if (pthread_mutex_init(&ctx->destructors_mutex, nullptr) != 0)
        goto fail_counters;
    if (pthread_mutex_init(&ctx->pause_mutex, nullptr) != 0)
        goto fail_destructors;
    if (pthread_cond_init(&ctx->pause_cond, nullptr) != 0)
        goto fail_pause;

    ctx->running = 1;
    if (g_thread_pool_get_max_unused_threads() >= 0 &&
        g_thread_pool_get_max_unused_threads() < kParkedWorkers)
        g_thread_pool_set_max_unused_threads(kParkedWorkers);
    if (kesp_thread_pool_mode == 1) {
        ctx->first_pool = new_pool(kInitialWorkers);
        ctx->second_pool = new_pool(kInitialWorkers);
    } else {
        ctx->process_pool = new_pool(kesp_sync_process_tp_cnt);
        ctx->file_pool = new_pool(kesp_sync_file_tp_cnt);
        ctx->common_pool = new_pool(kesp_async_common_tp_cnt);
    }
    ctx->one_thread_pool = new_pool(kOneThreadWorkers);
    ctx->core_queue = g_async_queue_new();
    ctx->seq = 0;
    ctx->destructors = g_hash_table_new_full(g_int_hash, g_int_equal, free, free);
    /* Published with release: get_kesp_ctx reads the pointer without the mutex, and
     * must see the fields above set once it sees the pointer. */
    __atomic_store_n(&g_ctx, ctx, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_ctx_create_mutex);
    return ctx;

fail_pause:
    pthread_mutex_destroy(&ctx->pause_mutex);
fail_destructors:
    pthread_mutex_destroy(&ctx->destructors_mutex);
fail_counters:
    pthread_mutex_destroy(&ctx->counters_mutex);
fail_free:
    free(ctx);
fail:
    pthread_mutex_unlock(&g_ctx_create_mutex);
    return nullptr;
}

struct _kesp_ctx *get_kesp_ctx(void)
{
    kesp_ctx *ctx = __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE);
    return ctx != nullptr ? ctx : init_kesp_ctx();
}

int32_t kesp_ctx_in_flight(void)
{
    int64_t count = in_flight_now();
    return count > 0 ? static_cast<int32_t>(count) : 0;
}

int kesp_ctx_drop_before_send(uint32_t send_flags)
{
    /* The send counts itself before it compares: this event would be one more. */
    if (kesp_max_event == 0 || (send_flags & KESP_SEND_FLAG_DROPPABLE) == 0 ||
        in_flight_now() + 1 <= kesp_max_event)
        return 0;
    kesp_ctx *ctx = ctx_or_abort();
    sent_counter().AddRelaxed(1);
    in_flight_done();
    kesp_atomic_increment_u32(&ctx->dropped);
    return 1;
}

uint64_t kesp_ctx_events_sent(void)
{
    return static_cast<uint64_t>(sent_counter().Sum());
}

int send_kesp_event_sync(struct _kesp_event *event)
{
    event->sync = 1;
    return send_step(event);
}

int send_kesp_event_async(struct _kesp_event *event)
{
    event->sync = 0;
    return send_step(event);
}

void kesp_event_handler(void *data, void * /*user_data*/)
{
    handle_event(static_cast<kesp_event *>(data), KESPTimeGetTimeStampNS());
}

namespace {
void handle_event(kesp_event *event, uint64_t now_ns)
{
    kesp_ctx *ctx = ctx_or_abort();
    event->handle_time_ns = now_ns;

    if (!event->sync) {
        uint64_t wait_us = KESPTimeNsToUs(event->handle_time_ns - event->send_time_ns);
        kesp_wait_stat *stat = &ctx->wait[wait_index(event->send_flags)];
        kesp_atomic_add_u64(&stat->wait_us, static_cast<int64_t>(wait_us));
        kesp_atomic_increment_u64(&stat->events);
    }

    if (__atomic_load_n(&ctx->running, __ATOMIC_ACQUIRE) == 0) {
        pthread_mutex_lock(&ctx->pause_mutex);
        while (__atomic_load_n(&ctx->running, __ATOMIC_ACQUIRE) == 0)
            pthread_cond_wait(&ctx->pause_cond, &ctx->pause_mutex);
        pthread_mutex_unlock(&ctx->pause_mutex);
    }

    if (event->target_module_id == KESP_EVENT_MAIN_ID) {
        kesp_event_retain(event);
        g_async_queue_push(ctx->core_queue, event);
    }

    void *result = nullptr;
    unsigned long result_size = 0;
    ModuleMgr::GetInstance()->HandleEvent(event, &result, &result_size);
    if (result != nullptr) {
        if (event->result == nullptr) {
            event->result = result;
            event->result_size = result_size;
        } else if (result != event->result) {
            /* The event keeps its earlier result; the late one would leak. */
            free(result);
        }
    }

    kesp_event_release(event);
    in_flight_done();
}
} // namespace

int kesp_event_thread_stop(void)
{
    kesp_ctx *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->pause_mutex);
    __atomic_store_n(&ctx->running, 0u, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&ctx->pause_mutex);
    return 0;
}

int kesp_event_thread_resume(void)
{
    kesp_ctx *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->pause_mutex);
    __atomic_store_n(&ctx->running, 1u, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&ctx->pause_cond);
    pthread_mutex_unlock(&ctx->pause_mutex);
    return 0;
}

int kesp_thread_pool_adjust(GThreadPool *pool, int minimum, int maximum)
{
    if (pool == nullptr)
        return 0;
    int current = g_thread_pool_get_max_threads(pool);
    if (g_thread_pool_unprocessed(pool) > 0) {
        if (current >= maximum)
            return 3;
        int next = current + KESP_POOL_STEP;
        g_thread_pool_set_max_threads(pool, next > maximum ? maximum : next, nullptr);
        return 1;
    }
    if (current <= minimum)
        return 0;
    int next = current - KESP_POOL_STEP;
    g_thread_pool_set_max_threads(pool, next < minimum ? minimum : next, nullptr);
    return 2;
}

int kesp_thread_pool_mode_valid(int mode)
{
    return static_cast<unsigned>(mode) < 3u;
}

int kesp_thread_pool_mode_set(int mode)
{
    return mode == 1 || mode == 2;
}

int kesp_thread_pool_mode_get_from_config(void)
{
    const char *file = KESP_THREAD_POOL_MODE_FILE;
    struct stat st;
    if (stat(file, &st) != 0)
        return 0;

    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.LoadFile(file) != tinyxml2::XML_SUCCESS) {
        KESP_LOG(KESP_LOG_ERR, "Failed to load %s", file);
        return 0;
    }
    int mode = 0;
    const tinyxml2::XMLElement *root = doc.FirstChildElement();
    if (root != nullptr && root->Name() != nullptr &&
        strncmp(root->Name(), kModeRootPrefix, kModeRootPrefixLen) == 0) {
        int value = 0;
        if (root->QueryIntAttribute("threadPoolMode", &value) == tinyxml2::XML_SUCCESS &&
            kesp_thread_pool_mode_valid(value))
            mode = value;
    }
    KESP_LOG(KESP_LOG_CRIT, "Thread pool mode from config is %d", mode);
    return mode;
}

void kesp_thread_pool_mode_set_default(void)
{
    int config = kesp_thread_pool_mode_get_from_config();
    if (kesp_thread_pool_mode_set(kesp_thread_pool_mode_ini))
        kesp_thread_pool_mode = kesp_thread_pool_mode_ini;
    else if (kesp_thread_pool_mode_set(config))
        kesp_thread_pool_mode = config;
    else
        kesp_thread_pool_mode = 1;
}

int kesp_thread_pool_mode_changed(int mode)
{
    if (kesp_thread_pool_mode_ini == 1 || kesp_thread_pool_mode_ini == 2)
        return 0;
    if (mode != 1 && mode != 2)
        return 0;
    return mode != kesp_thread_pool_mode;
}
