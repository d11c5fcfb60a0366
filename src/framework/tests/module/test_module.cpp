/* A daemon module for tests. What it does with an event depends on the low byte of
 * the event type:
 *   0x01  hands back a result through the out-parameters
 *   0x02  stores a result in the event itself and also hands one back
 *   0x03  sleeps 1 ms
 *   other only counts the event */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_module.h"

#ifndef TEST_MODULE_ID
#error TEST_MODULE_ID must be set
#endif

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<int> g_received{0};
std::atomic<uint32_t> g_last_type{0};
std::atomic<uint32_t> g_last_sync{0};
std::atomic<uint16_t> g_last_seq{0};
int g_context_token = 0;

char *dup_text(const char *text)
{
    char *copy = static_cast<char *>(malloc(strlen(text) + 1));
    strcpy(copy, text);
    return copy;
}

void *tm_init(const char *) { return &g_context_token; }
void tm_destroy(void *) {}
int tm_start(void *) { return 0; }
int tm_stop(void *) { return 0; }
uint32_t tm_interested(void *) { return TEST_MODULE_ID; }
uint32_t tm_module_id() { return TEST_MODULE_ID; }

int tm_receive(void *, struct _kesp_event *event, void **result, unsigned long *result_size)
{
    g_last_type = event->event_type;
    g_last_sync = event->sync;
    g_last_seq = event->seq;
    switch (event->event_type & 0xff) {
    case 0x01:
        *result = dup_text("out-result");
        *result_size = 11;
        break;
    case 0x02:
        event->result = dup_text("own-result");
        event->result_size = 11;
        *result = dup_text("late-result");
        *result_size = 12;
        break;
    case 0x03:
        usleep(1000);
        break;
    default:
        break;
    }
    g_received.fetch_add(1);
    return 0;
}

kesp_module_ope g_ope = {
    tm_init,      /* init */
    tm_destroy,   /* destroy */
    tm_start,     /* start */
    tm_stop,      /* stop */
    tm_interested, /* interested_event */
    tm_receive,   /* receive_event */
    tm_module_id, /* module_id */
    nullptr,      /* crash */
    nullptr,      /* notify_stop */
};
}

TEST_EXPORT kesp_module_ope *get_kesp_operations() { return &g_ope; }
TEST_EXPORT int test_module_received() { return g_received.load(); }
TEST_EXPORT void test_module_reset()
{
    g_received = 0;
    g_last_type = 0;
    g_last_sync = 0;
    g_last_seq = 0;
}
TEST_EXPORT uint32_t test_module_last_type() { return g_last_type.load(); }
TEST_EXPORT uint32_t test_module_last_sync() { return g_last_sync.load(); }
TEST_EXPORT uint16_t test_module_last_seq() { return g_last_seq.load(); }
