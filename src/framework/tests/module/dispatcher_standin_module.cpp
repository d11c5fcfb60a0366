/* A stand-in for the event dispatcher (module ID 0x119000) that records the last
 * event it received, copying lent request payloads while they are valid, and
 * answers a typed scan result like a listener would. */
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "dispatcher_standin.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_module.h"

// Gives the symbol C linkage and default visibility, so the module's loader can find it by its
// unmangled name.
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr uint32_t kStandinId = KESP_EVENT_DISPATCHER;

// The receive counter is read without taking the mutex, while g_mutex guards only g_last.
std::atomic<int> g_received{0};
std::mutex g_mutex;
StandinRecord g_last;
// Only the token's address is used, as a non-null context that init returns.
int g_context_token = 0;

void record(const struct _kesp_event *event)
{
    // The record is built on the stack outside the lock, so the mutex is held only while it is
    // copied into g_last.
    StandinRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.target = event->target_module_id;
    rec.source = event->source_module_id;
    rec.type = event->event_type;
    rec.sync = event->sync;
    rec.payload_size = event->payload_size;
    rec.payload_present = event->payload != nullptr;
    rec.payload_free_set = event->payload_free != nullptr;
    if ((event->event_type == KESP_EVENT_DISPATCHER_REGISTER_EX ||
         event->event_type == KESP_EVENT_DISPATCHER_UNREGISTER_EX) &&
        event->payload != nullptr && event->payload_size == sizeof(KESPDispatchEventRequest)) {
        const KESPDispatchEventRequest *req =
            static_cast<const KESPDispatchEventRequest *>(event->payload);
        rec.request_module_id = req->module_id;
        rec.request_count = req->count;
        rec.request_items_present = req->items != nullptr;
        // Register-ex items are KESPDispatchEventItem entries, and unregister-ex items are int32
        // event types.
        const size_t stride = event->event_type == KESP_EVENT_DISPATCHER_REGISTER_EX
                                  ? sizeof(KESPDispatchEventItem)
                                  : sizeof(int32_t);
        // The count is clamped to STANDIN_MAX_ITEMS, so a request with count 20 copies only 16
        // items.
        const size_t n = std::min<size_t>(req->count, STANDIN_MAX_ITEMS);
        if (req->items != nullptr)
            memcpy(rec.items, req->items, n * stride);
    } else if (event->payload != nullptr) {
        // An 8-byte payload copies 8 bytes and leaves the rest zeroed; a 32-byte payload is cut to
        // 20 bytes.
        memcpy(rec.raw, event->payload, std::min<size_t>(event->payload_size, sizeof(rec.raw)));
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    g_last = rec;
}

void *sd_init(const char *) { return &g_context_token; }
void sd_destroy(void *) {}
int sd_start(void *) { return 0; }
int sd_stop(void *) { return 0; }
uint32_t sd_interested(void *) { return kStandinId; }
uint32_t sd_module_id() { return kStandinId; }

// The event is recorded first. The scan answer is written only when the result is accepted as a
// scan-type result, and the counter is increased last.
int sd_receive(void *, struct _kesp_event *event, void **, unsigned long *)
{
    record(event);
    EventDispatchResult *result = static_cast<EventDispatchResult *>(event->result);
    if (IsValidEventDispatchResult(result, KESP_DISPATCH_RESULT_TYPE_SCAN)) {
        EventDispatchResultScan *scan = static_cast<EventDispatchResultScan *>(result->body);
        result->action = STANDIN_SCAN_ACTION;
        scan->scan_rc = STANDIN_SCAN_RC;
        scan->cpu_limit = STANDIN_CPU_LIMIT;
        scan->scanned = STANDIN_SCANNED;
    }
    g_received.fetch_add(1);
    return 0;
}

// The entries follow the field order named in the comments, with no crash or notify_stop handler.
kesp_module_ope g_ope = {
    sd_init,       /* init */
    sd_destroy,    /* destroy */
    sd_start,      /* start */
    sd_stop,       /* stop */
    sd_interested, /* interested_event */
    sd_receive,    /* receive_event */
    sd_module_id,  /* module_id */
    nullptr,       /* crash */
    nullptr,       /* notify_stop */
};
} // namespace

TEST_EXPORT kesp_module_ope *get_kesp_operations() { return &g_ope; }
TEST_EXPORT int test_module_received() { return g_received.load(); }
// Clears both the counter and the last record, so that the next event is seen without leftovers
// from an earlier test.
TEST_EXPORT void test_module_reset()
{
    g_received = 0;
    std::lock_guard<std::mutex> guard(g_mutex);
    memset(&g_last, 0, sizeof(g_last));
}
TEST_EXPORT uint32_t test_module_last_type()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_last.type;
}
TEST_EXPORT uint32_t test_module_last_sync()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_last.sync;
}
// The sequence number is not recorded, so this always returns 0.
TEST_EXPORT uint16_t test_module_last_seq() { return 0; }
TEST_EXPORT void standin_last(StandinRecord *out)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    *out = g_last;
}
