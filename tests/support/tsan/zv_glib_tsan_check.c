/* Checks zv_glib_tsan in the ThreadSanitizer build: the hand-offs it teaches are quiet,
 * and a race next to a hand-off is still reported. One case per run:
 *   handoff          a record written, pushed to a queue and to a pool, read by the
 *                    thread that takes it; results read after the pool was freed
 *   write_after_push the producer writes the record again after the push
 *   tasks            two pool tasks change one counter without a lock
 * CTest expects no report from the first and one from the others. */
#include <stdio.h>
#include <string.h>

#include <glib.h>

typedef struct {
    int value;
    int seen;
} record;

static int g_counter;

static gpointer consume(gpointer queue)
{
    record *r = g_async_queue_pop(queue);
    return GINT_TO_POINTER(r->value);
}

static void task(gpointer data, gpointer user_data)
{
    record *r = data;
    (void)user_data;
    r->seen = r->value * 2;
}

static void racing_task(gpointer data, gpointer user_data)
{
    (void)data;
    (void)user_data;
    g_counter++;
    g_usleep(10 * 1000);
}

static int handoff(int write_after_push)
{
    record r = {0, 0};
    GAsyncQueue *queue = g_async_queue_new();
    GThread *consumer = g_thread_new("consumer", consume, queue);
    r.value = 7;
    g_async_queue_push(queue, &r);
    if (write_after_push)
        r.value = 8;
    int got = GPOINTER_TO_INT(g_thread_join(consumer));
    g_async_queue_unref(queue);

    record tasks[16];
    GThreadPool *pool = g_thread_pool_new(task, NULL, 4, TRUE, NULL);
    if (pool == NULL)
        return 2;
    for (int i = 0; i < 16; ++i) {
        tasks[i].value = i;
        tasks[i].seen = -1;
        g_thread_pool_push(pool, &tasks[i], NULL);
    }
    g_thread_pool_free(pool, FALSE, TRUE);
    for (int i = 0; i < 16; ++i)
        if (tasks[i].seen != 2 * i)
            return 1;
    return got == 7 || write_after_push ? 0 : 1;
}

static int tasks_race(void)
{
    GThreadPool *pool = g_thread_pool_new(racing_task, NULL, 2, TRUE, NULL);
    if (pool == NULL)
        return 2;
    for (int i = 0; i < 4; ++i)
        g_thread_pool_push(pool, GINT_TO_POINTER(i + 1), NULL);
    g_thread_pool_free(pool, FALSE, TRUE);
    return g_counter == 4 ? 0 : 1;
}

int main(int argc, char **argv)
{
    const char *which = argc > 1 ? argv[1] : "";
    if (strcmp(which, "handoff") == 0)
        return handoff(0);
    if (strcmp(which, "write_after_push") == 0)
        return handoff(1);
    if (strcmp(which, "tasks") == 0)
        return tasks_race();
    fprintf(stderr, "usage: %s handoff|write_after_push|tasks\n", argv[0]);
    return 2;
}
