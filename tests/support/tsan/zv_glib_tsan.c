/* Teaches ThreadSanitizer GLib's hand-offs, for the test programs of a ThreadSanitizer
 * build (preloaded by zv_tsan_run.sh; never part of a deliverable).
 *
 * libglib is not instrumented and its GMutex and GCond are futexes, so TSan sees no
 * order between a thread that pushes to a GAsyncQueue or GThreadPool and the thread that
 * takes the item: every record handed over looks raced. GLib calls its own functions
 * directly, not through the PLT, so wrapping g_mutex_lock alone would not reach the
 * queue's lock; this library wraps the public entry points our code calls instead and
 * tells TSan what the hidden lock orders:
 *  - GAsyncQueue: the queue's address stands for its mutex. A push or an unlock
 *    releases it before the real call, a pop or a lock acquires it after.
 *  - GThreadPool: the task function runs through a shim. A push releases the shim's
 *    `pushed` mark and the task acquires it before it starts; a task that ends releases
 *    `finished`, which g_thread_pool_free acquires when it waited for the tasks. Tasks
 *    do not order each other, so races between them stay visible.
 *  - GMutex, GRecMutex, GRWLock, GCond called from our own code: acquire after a lock,
 *    release before an unlock (a reader and a writer mark per GRWLock, as TSan does for
 *    a pthread rwlock).
 * GLib's own memory moves between threads inside these calls too (the list node a push
 * allocates is freed by the pop); the real calls run with TSan's access checks off
 * (they touch none of our memory) and the tests run with G_SLICE=always-malloc, so that
 * GLib's slab allocator does not hand pages between threads behind its mutex.
 * Not taught, so reported if ever used: g_async_queue_push_sorted and sort,
 * g_thread_pool_new_full. The __tsan_ functions are weak: in a program without TSan
 * (a shell the tests start) every wrapper only passes the call on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <glib.h>

void __tsan_acquire(void *addr) __attribute__((weak));
void __tsan_release(void *addr) __attribute__((weak));
void __tsan_ignore_thread_begin(void) __attribute__((weak));
void __tsan_ignore_thread_end(void) __attribute__((weak));

static void acquire(const void *addr)
{
    if (__tsan_acquire != NULL)
        __tsan_acquire((void *)addr);
}

static void release(const void *addr)
{
    if (__tsan_release != NULL)
        __tsan_release((void *)addr);
}

static void quiet_begin(void)
{
    if (__tsan_ignore_thread_begin != NULL)
        __tsan_ignore_thread_begin();
}

static void quiet_end(void)
{
    if (__tsan_ignore_thread_end != NULL)
        __tsan_ignore_thread_end();
}

/* The real function, looked up once; a missing one ends the program with its name. */
static void *next_symbol(const char *name)
{
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == NULL) {
        fprintf(stderr, "zv_glib_tsan: %s not found: %s\n", name, dlerror());
        abort();
    }
    return sym;
}
#define REAL(name)                                                                         \
    static __typeof__(&name) real_##name;                                                  \
    if (__atomic_load_n(&real_##name, __ATOMIC_ACQUIRE) == NULL)                           \
        __atomic_store_n(&real_##name, (__typeof__(&name))next_symbol(#name), __ATOMIC_RELEASE)
#define QUIET(stmt)                                                                        \
    do {                                                                                   \
        quiet_begin();                                                                     \
        stmt;                                                                              \
        quiet_end();                                                                       \
    } while (0)

/* ---- GAsyncQueue */
#define QUEUE_PUSH(name)                                                                   \
    void name(GAsyncQueue *queue, gpointer data)                                           \
    {                                                                                      \
        REAL(name);                                                                        \
        release(queue);                                                                    \
        QUIET(real_##name(queue, data));                                                   \
    }
#define QUEUE_POP(name)                                                                    \
    gpointer name(GAsyncQueue *queue)                                                      \
    {                                                                                      \
        REAL(name);                                                                        \
        gpointer item;                                                                     \
        QUIET(item = real_##name(queue));                                                  \
        acquire(queue);                                                                    \
        return item;                                                                       \
    }
#define QUEUE_TIMEOUT_POP(name)                                                            \
    gpointer name(GAsyncQueue *queue, guint64 timeout)                                     \
    {                                                                                      \
        REAL(name);                                                                        \
        gpointer item;                                                                     \
        QUIET(item = real_##name(queue, timeout));                                         \
        acquire(queue);                                                                    \
        return item;                                                                       \
    }

QUEUE_PUSH(g_async_queue_push)
QUEUE_PUSH(g_async_queue_push_unlocked)
QUEUE_PUSH(g_async_queue_push_front)
QUEUE_PUSH(g_async_queue_push_front_unlocked)
QUEUE_POP(g_async_queue_pop)
QUEUE_POP(g_async_queue_pop_unlocked)
QUEUE_POP(g_async_queue_try_pop)
QUEUE_POP(g_async_queue_try_pop_unlocked)
QUEUE_TIMEOUT_POP(g_async_queue_timeout_pop)
QUEUE_TIMEOUT_POP(g_async_queue_timeout_pop_unlocked)

void g_async_queue_lock(GAsyncQueue *queue)
{
    REAL(g_async_queue_lock);
    real_g_async_queue_lock(queue);
    acquire(queue);
}

void g_async_queue_unlock(GAsyncQueue *queue)
{
    REAL(g_async_queue_unlock);
    release(queue);
    real_g_async_queue_unlock(queue);
}

/* ---- GThreadPool */
typedef struct {
    GFunc func;
    gpointer user_data;
    char pushed;   /* released by every push, acquired when a task starts */
    char finished; /* released when a task ends, acquired by a waiting free */
} pool_shim;

static void shim_run(gpointer data, gpointer user_data)
{
    pool_shim *shim = user_data;
    acquire(&shim->pushed);
    shim->func(data, shim->user_data);
    release(&shim->finished);
}

static pool_shim *shim_of(GThreadPool *pool)
{
    return pool != NULL && pool->func == shim_run ? pool->user_data : NULL;
}

GThreadPool *g_thread_pool_new(GFunc func, gpointer user_data, gint max_threads,
                               gboolean exclusive, GError **error)
{
    REAL(g_thread_pool_new);
    pool_shim *shim = calloc(1, sizeof(*shim));
    if (shim == NULL) {
        fprintf(stderr, "zv_glib_tsan: no memory for a pool shim\n");
        abort();
    }
    shim->func = func;
    shim->user_data = user_data;
    release(&shim->pushed);
    GThreadPool *pool;
    QUIET(pool = real_g_thread_pool_new(shim_run, shim, max_threads, exclusive, error));
    if (pool == NULL)
        free(shim);
    return pool;
}

gboolean g_thread_pool_push(GThreadPool *pool, gpointer data, GError **error)
{
    REAL(g_thread_pool_push);
    pool_shim *shim = shim_of(pool);
    if (shim != NULL)
        release(&shim->pushed);
    gboolean ok;
    QUIET(ok = real_g_thread_pool_push(pool, data, error));
    return ok;
}

gboolean g_thread_pool_set_max_threads(GThreadPool *pool, gint max_threads, GError **error)
{
    REAL(g_thread_pool_set_max_threads);
    gboolean ok;
    QUIET(ok = real_g_thread_pool_set_max_threads(pool, max_threads, error));
    return ok;
}

void g_thread_pool_free(GThreadPool *pool, gboolean immediate, gboolean wait_)
{
    REAL(g_thread_pool_free);
    pool_shim *shim = shim_of(pool);
    if (shim == NULL) {
        real_g_thread_pool_free(pool, immediate, wait_);
        return;
    }
    QUIET(real_g_thread_pool_free(pool, immediate, wait_));
    if (wait_) {
        /* Every worker is back in GLib's loop: none calls the shim again. */
        acquire(&shim->finished);
        free(shim);
    } /* else the workers may still run tasks: the shim stays */
}

/* ---- locks and conditions taken by our own code */
#define LOCK_AS(name, type, ...)                                                           \
    void name(type *lock)                                                                  \
    {                                                                                      \
        REAL(name);                                                                        \
        real_##name(lock);                                                                 \
        __VA_ARGS__;                                                                       \
    }
#define TRYLOCK_AS(name, type, ...)                                                        \
    gboolean name(type *lock)                                                              \
    {                                                                                      \
        REAL(name);                                                                        \
        gboolean ok = real_##name(lock);                                                   \
        if (ok) {                                                                          \
            __VA_ARGS__;                                                                   \
        }                                                                                  \
        return ok;                                                                         \
    }
#define UNLOCK_AS(name, type, ...)                                                         \
    void name(type *lock)                                                                  \
    {                                                                                      \
        REAL(name);                                                                        \
        __VA_ARGS__;                                                                       \
        real_##name(lock);                                                                 \
    }
#define WRITER(lock) ((const char *)(lock))
#define READERS(lock) ((const char *)(lock) + 1)

LOCK_AS(g_mutex_lock, GMutex, acquire(lock))
TRYLOCK_AS(g_mutex_trylock, GMutex, acquire(lock))
UNLOCK_AS(g_mutex_unlock, GMutex, release(lock))
LOCK_AS(g_rec_mutex_lock, GRecMutex, acquire(lock))
TRYLOCK_AS(g_rec_mutex_trylock, GRecMutex, acquire(lock))
UNLOCK_AS(g_rec_mutex_unlock, GRecMutex, release(lock))
LOCK_AS(g_rw_lock_writer_lock, GRWLock, acquire(WRITER(lock)); acquire(READERS(lock)))
TRYLOCK_AS(g_rw_lock_writer_trylock, GRWLock, acquire(WRITER(lock)); acquire(READERS(lock)))
UNLOCK_AS(g_rw_lock_writer_unlock, GRWLock, release(WRITER(lock)))
LOCK_AS(g_rw_lock_reader_lock, GRWLock, acquire(WRITER(lock)))
TRYLOCK_AS(g_rw_lock_reader_trylock, GRWLock, acquire(WRITER(lock)))
UNLOCK_AS(g_rw_lock_reader_unlock, GRWLock, release(READERS(lock)))

void g_cond_wait(GCond *cond, GMutex *mutex)
{
    REAL(g_cond_wait);
    release(mutex);
    real_g_cond_wait(cond, mutex);
    acquire(mutex);
}

gboolean g_cond_wait_until(GCond *cond, GMutex *mutex, gint64 end_time)
{
    REAL(g_cond_wait_until);
    release(mutex);
    gboolean signalled = real_g_cond_wait_until(cond, mutex, end_time);
    acquire(mutex);
    return signalled;
}
