#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kesp_test_support.h"

namespace {

// The AM scan module id; the log lines below show it as moduleID=0x00500400.
constexpr uint32_t kAmScan = KESP_EVENT_AMSCAN;

/* The stand-in dispatcher loaded at 0x119000, with debug logging captured. */
class DispatchClient : public ::testing::Test {
protected:
    DispatchClient() : mask(0xff), standin(TEST_MODULE_DIR "/dispatcher_standin.so") {}
    StandinRecord Last() { return standin->Last(); }
    LogMask mask;
    LoadedModule standin;
    LogCapture log;
};

} // namespace

TEST_F(DispatchClient, RegisterLendsTheTableSynchronously)
{
    // The two items differ in every field, so the byte comparison at the end catches any item
    // changed or reordered on the way.
    KESPDispatchEventItem items[] = {
        {KESP_EVENT_DISPATCHER_FILE_MS, KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC, 0},
        {KESP_EVENT_DISPATCHER_FILE_1C1, KESP_DISPATCH_PRIORITY_LAST, KESP_DISPATCH_MODE_ASYNC, 3},
    };
    ASSERT_EQ(KESPDispatchEventRegister(kAmScan, 2, items), 0);
    ASSERT_EQ(standin->Calls(), 1);
    StandinRecord rec = Last();
    EXPECT_EQ(rec.target, 0x119000u);
    EXPECT_EQ(rec.source, kAmScan);
    EXPECT_EQ(rec.type, 0x119017u);
    EXPECT_EQ(rec.sync, 1u);
    // The request record is 16 bytes here and also for an unregister with no list, so its size
    // does not grow with the item count. No free callback is set because the caller's table, here
    // on the stack, is only lent for the synchronous call.
    EXPECT_EQ(rec.payload_size, 16u);
    EXPECT_FALSE(rec.payload_free_set);
    EXPECT_EQ(rec.request_module_id, kAmScan);
    EXPECT_EQ(rec.request_count, 2u);
    EXPECT_EQ(memcmp(rec.items, items, sizeof(items)), 0);
    // The success line is written at severity 7, once per register call.
    EXPECT_EQ(log.Count("[zv_am/7] | Send register event to Event Dispatcher successfully: "
                        "moduleID=0x00500400 | "),
              1u);
}

TEST_F(DispatchClient, UnregisterAllAndListed)
{
    // A count of 0 with a null list is accepted and means every registered type; the record then
    // carries no item list.
    ASSERT_EQ(KESPDispatchEventUnregister(kAmScan, 0, nullptr), 0);
    StandinRecord rec = Last();
    EXPECT_EQ(rec.type, 0x119018u);
    EXPECT_EQ(rec.source, kAmScan);
    EXPECT_EQ(rec.sync, 1u);
    EXPECT_EQ(rec.payload_size, 16u);
    EXPECT_EQ(rec.request_count, 0u);
    EXPECT_FALSE(rec.request_items_present);

    int32_t types[] = {KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, KESP_EVENT_DISPATCHER_VM_CONFIG};
    ASSERT_EQ(KESPDispatchEventUnregister(kAmScan, 2, types), 0);
    rec = Last();
    EXPECT_EQ(rec.request_count, 2u);
    EXPECT_EQ(memcmp(rec.items, types, sizeof(types)), 0);
    // One success line per unregister call, so two in total.
    EXPECT_EQ(log.Count("Send unregister event to Event Dispatcher successfully: moduleID=0x00500400"),
              2u);
}

TEST_F(DispatchClient, InvalidArgumentsSendNothing)
{
    KESPDispatchEventItem item = {KESP_EVENT_DISPATCHER_FILE_MS, 2, 0, 0};
    int32_t type = KESP_EVENT_DISPATCHER_FILE_MS;
    struct Case {
        const char *what;
        int rc;
        const char *line;
    };
    // The initializers run in order, so the log lines come out in the same order as the cases and
    // match them by index. A register needs a nonzero module id, a count above 0 and a non-null
    // list. An unregister needs a nonzero id, a count of at least 0, and a list whenever the count
    // is above 0.
    const Case cases[] = {
        {"register id 0", KESPDispatchEventRegister(0, 1, &item), "moduleID=0x00000000"},
        {"register count 0", KESPDispatchEventRegister(kAmScan, 0, &item), "moduleID=0x00500400"},
        {"register count < 0", KESPDispatchEventRegister(kAmScan, -1, &item), "moduleID=0x00500400"},
        {"register null items", KESPDispatchEventRegister(kAmScan, 1, nullptr), "moduleID=0x00500400"},
        {"unregister id 0", KESPDispatchEventUnregister(0, 0, nullptr), "moduleID=0x00000000"},
        {"unregister count < 0", KESPDispatchEventUnregister(kAmScan, -2, &type), "moduleID=0x00500400"},
        {"unregister listed without array", KESPDispatchEventUnregister(kAmScan, 1, nullptr),
         "moduleID=0x00500400"},
        {"single register id 0",
         EventDispatchRegister(static_cast<KESP_MODULE_ID>(0), KESP_EVENT_DISPATCHER_FILE_MS,
                               KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC,
                               KESP_DISPATCH_FLAG_NONE),
         "moduleID=0x00000000"},
        {"single unregister id 0", EventDispatchUnregister(static_cast<KESP_MODULE_ID>(0)),
         "moduleID=0x00000000"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, -1) << c.what;
    EXPECT_EQ(standin->Calls(), 0);
    auto lines = log.Lines();
    // Exactly one log line per refused call.
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < lines.size(); ++i) {
        // Each refusal is logged at severity 3 with the module id in eight hex digits. rfind at
        // position 0 checks only that the line starts with this text; the rest of the line is left
        // unchecked.
        const std::string expected = std::string("[zv_am/3] | Invalid parameter, ") + cases[i].line + " | ";
        EXPECT_EQ(lines[i].rfind(expected, 0), 0u) << cases[i].what << ": " << lines[i];
    }
}

TEST_F(DispatchClient, SingleEntryPairCarriesOwnedPayloads)
{
    // The single-entry form: one event type per call, with priority, mode and flag passed as plain
    // values.
    ASSERT_EQ(EventDispatchRegister(KESP_EVENT_MGMT, KESP_EVENT_DISPATCHER_STATE_READY,
                                    KESP_DISPATCH_PRIORITY_FIRST, KESP_DISPATCH_MODE_ASYNC,
                                    KESP_DISPATCH_FLAG_BIT1),
              0);
    StandinRecord rec = Last();
    EXPECT_EQ(rec.type, 0x119001u);
    EXPECT_EQ(rec.source, 0x132000u);
    EXPECT_EQ(rec.sync, 1u);
    // The 20 bytes are five 32-bit values: event id, module id, priority, mode and flag. They
    // match the log line below: eventID=0x00119016, priority=1, mode=1, flag=2.
    EXPECT_EQ(rec.payload_size, 20u);
    const int32_t expected[5] = {0x119016, 0x132000, 1, 1, 2};
    EXPECT_EQ(memcmp(rec.raw, expected, sizeof(expected)), 0);
    EXPECT_TRUE(log.Contains("Send register event to Event Dispatcher successfully: moduleID=0x00132000, "
                             "eventID=0x00119016, priority=1, mode=1, flag=2"));

    ASSERT_EQ(EventDispatchUnregister(KESP_EVENT_MGMT), 0);
    rec = Last();
    EXPECT_EQ(rec.type, 0x119002u);
    // The unregister payload is only the 4-byte module id.
    EXPECT_EQ(rec.payload_size, 4u);
    const uint32_t id = 0x132000;
    EXPECT_EQ(memcmp(rec.raw, &id, sizeof(id)), 0);
    EXPECT_TRUE(log.Contains("Send unregister event to Event Dispatcher successfully: moduleID=0x00132000"));
}

TEST_F(DispatchClient, DumpIsAsynchronousFromTheDaemon)
{
    ASSERT_EQ(EventDispatchDump(), 0);
    ASSERT_TRUE(WaitFor([&] { return standin->Calls() == 1; }));
    StandinRecord rec = Last();
    EXPECT_EQ(rec.type, 0x119003u);
    EXPECT_EQ(rec.source, 0x100400u);
    // sync 0 and no payload: the dump event carries no data.
    EXPECT_EQ(rec.sync, 0u);
    EXPECT_FALSE(rec.payload_present);
}

TEST_F(DispatchClient, TypedScanRequestIsAnsweredInPlace)
{
    kesp_event *event = kesp_event_alloc(0);
    ASSERT_NE(event, nullptr);
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->source_module_id = KESP_EVENT_MANUALSCAN;
    event->event_type = KESP_EVENT_DISPATCHER_FILE_MS;
    EventDispatchResult *result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_SCAN);
    ASSERT_NE(result, nullptr);
    event->result = result;
    event->result_size = sizeof(*result);
    // result_free lets kesp_event_release dispose of the result together with the event.
    event->result_free = EventDispatchResultFree;
    send_kesp_event_sync(event);
    // Checks the type tag and body size before the body is cast to the scan layout.
    ASSERT_TRUE(IsValidEventDispatchResult(result, KESP_DISPATCH_RESULT_TYPE_SCAN));
    EXPECT_EQ(result->action, STANDIN_SCAN_ACTION);
    const EventDispatchResultScan *scan = static_cast<EventDispatchResultScan *>(result->body);
    EXPECT_EQ(scan->scan_rc, STANDIN_SCAN_RC);
    EXPECT_EQ(scan->cpu_limit, STANDIN_CPU_LIMIT);
    EXPECT_EQ(scan->scanned, STANDIN_SCANNED);
    EXPECT_EQ(kesp_event_release(event), 0); /* frees the result and its body */
}

TEST(DispatchResult, CreateGivesTheBodyOfItsType)
{
    struct Case {
        uint32_t type;
        uint32_t body_size;
        bool destructor;
    };
    // Only types 1, 5 and 6 get a body, of 12, 36 and 16776 bytes. Only type 6 gets a body
    // destructor, since its body holds owned pointers that EventDispatchResultMetricsFree
    // releases.
    const Case cases[] = {{0, 0, false},  {1, 12, false}, {2, 0, false},  {3, 0, false},
                          {4, 0, false},  {5, 36, false}, {6, 16776, true}};
    for (const Case &c : cases) {
        EventDispatchResult *r = EventDispatchResultCreate(c.type);
        ASSERT_NE(r, nullptr) << c.type;
        EXPECT_EQ(r->action, 0u);
        EXPECT_EQ(r->type, c.type);
        EXPECT_EQ(r->body_size, c.body_size);
        EXPECT_EQ(r->body != nullptr, c.body_size != 0) << c.type;
        EXPECT_EQ(r->body_free == EventDispatchResultMetricsFree, c.destructor) << c.type;
        if (r->body != nullptr) {
            const unsigned char *bytes = static_cast<unsigned char *>(r->body);
            size_t nonzero = 0;
            // Counts nonzero bytes; every body byte must start at zero.
            for (uint32_t i = 0; i < c.body_size; ++i)
                nonzero += bytes[i] != 0;
            EXPECT_EQ(nonzero, 0u) << c.type;
        }
        EXPECT_EQ(IsValidEventDispatchResult(r, c.type), 1) << c.type;
        EventDispatchResultFree(r);
    }
    // Freeing a null result is accepted.
    EventDispatchResultFree(nullptr);
}

TEST(DispatchResult, TypesOutOfRangeAreRefused)
{
    LogMask mask(0xff);
    LogCapture log;
    // Types from 7 upward are refused. Only the log line for 7 is counted; the line for 0xffffffff
    // is left unchecked.
    EXPECT_EQ(EventDispatchResultCreate(7), nullptr);
    EXPECT_EQ(EventDispatchResultCreate(0xffffffffu), nullptr);
    EXPECT_EQ(log.Count("[zv_am/3] | Invalid event dispatch result type 7 | "), 1u);
}

TEST(DispatchResult, ValidityChecksTypeAndBody)
{
    EventDispatchResultScan scan_body = {};
    EventDispatchResultVmStatus vm_body = {};
    static EventDispatchResultMetrics metrics_body; /* too large for the stack of a test */
    struct Case {
        const char *what;
        EventDispatchResult record;
        uint32_t expected_type;
        int valid;
    };
    // In each record the second value is the type and the third the body size. A typed body must
    // be present and its size must equal the type's size exactly: 11 or 37 bytes fail where 12 and
    // 36 pass. Type 0 passes even with a 5-byte body and type 3 with none, and a record whose type
    // differs from the expected one fails.
    const Case cases[] = {
        {"scan", {0, 1, 12, &scan_body, nullptr}, 1, 1},
        {"scan, other type expected", {0, 1, 12, &scan_body, nullptr}, 5, 0},
        {"scan without body", {0, 1, 12, nullptr, nullptr}, 1, 0},
        {"scan body one byte short", {0, 1, 11, &scan_body, nullptr}, 1, 0},
        {"vm status", {0, 5, 36, &vm_body, nullptr}, 5, 1},
        {"vm status body too large", {0, 5, 37, &vm_body, nullptr}, 5, 0},
        {"metrics", {0, 6, 16776, &metrics_body, nullptr}, 6, 1},
        {"metrics body one byte short", {0, 6, 16775, &metrics_body, nullptr}, 6, 0},
        {"type 3 without body", {0, 3, 0, nullptr, nullptr}, 3, 1},
        {"type 0 with any body", {0, 0, 5, &scan_body, nullptr}, 0, 1},
        {"type 7", {0, 7, 0, nullptr, nullptr}, 7, 0},
        {"type far out of range", {0, 0x80000001u, 0, nullptr, nullptr}, 0x80000001u, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsValidEventDispatchResult(&c.record, c.expected_type), c.valid) << c.what;
    // A null record is never valid.
    EXPECT_EQ(IsValidEventDispatchResult(nullptr, 1), 0);
}

TEST(DispatchResult, MetricsBodyFreesEveryOwnedField)
{
    EventDispatchResult *r = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_METRICS);
    ASSERT_NE(r, nullptr);
    EventDispatchResultMetrics *m = static_cast<EventDispatchResultMetrics *>(r->body);
    // Each owned field gets its own heap block, texts and raw buffers alike.
    m->owned_text_448 = strdup("a");
    m->sensor_metrics = strdup("b");
    m->owned_text_16504 = strdup("c");
    m->owned_16528 = malloc(3);
    m->owned_16552 = malloc(4);
    m->top_scanned_files = strdup("[{\"item\":\"/x\",\"count\":1,\"timeInUs\":2}]");
    m->owned_text_16752 = strdup("d");
    m->owned_text_16760 = strdup("e");
    m->owned_16768 = malloc(5);
    EventDispatchResultFree(r); /* the leak checker reports any field left behind */

    /* a body with only some fields set */
    r = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_METRICS);
    ASSERT_NE(r, nullptr);
    // The other owned fields stay null from Create, and the free must skip them.
    static_cast<EventDispatchResultMetrics *>(r->body)->owned_16552 = malloc(1);
    EventDispatchResultFree(r);
    // A null body is accepted.
    EventDispatchResultMetricsFree(nullptr);
}

TEST(DispatchNotify, AllocAndFree)
{
    EventDispatchNotifyData *data = EventDispatchNotifyDataAlloc();
    ASSERT_NE(data, nullptr);
    // A fresh record is empty: no count and no item array.
    EXPECT_EQ(data->count, 0);
    EXPECT_EQ(data->items, nullptr);
    EventDispatchNotifyDataFree(data); /* no items: only the record */

    data = EventDispatchNotifyDataAlloc();
    ASSERT_NE(data, nullptr);
    data->count = 2;
    data->items = static_cast<EventDispatchNotifyItem *>(calloc(2, sizeof(EventDispatchNotifyItem)));
    // The free releases the item array along with the record.
    EventDispatchNotifyDataFree(data);
    EventDispatchNotifyDataFree(nullptr);
}

TEST(EventIds, BigEndianPayloadsOnAnyHost)
{
    struct Case {
        int32_t value;
        unsigned char bytes[4];
    };
    // Each value's bytes are given in network order, most significant first; -2 and INT32_MIN
    // check that the sign bit survives the round trip.
    const Case cases[] = {{1, {0, 0, 0, 1}},
                          {0, {0, 0, 0, 0}},
                          {0x01020304, {1, 2, 3, 4}},
                          {-2, {0xff, 0xff, 0xff, 0xfe}},
                          {INT32_MIN, {0x80, 0, 0, 0}}};
    for (const Case &c : cases) {
        void *payload = kesp_event_new_be32(c.value);
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(memcmp(payload, c.bytes, 4), 0) << c.value;
        // Seeded with a value no case uses, so a successful read that wrote nothing would show.
        int32_t back = 12345;
        EXPECT_EQ(kesp_event_get_be32(payload, 4, &back), 0);
        EXPECT_EQ(back, c.value);
        free(payload);
    }
    const unsigned char on[4] = {0, 0, 0, 1};
    int32_t value = 7;
    // Only a size of exactly 4 is accepted: 3 and 8 fail, as does a null buffer, and a failed read
    // leaves the output untouched (still 7).
    EXPECT_EQ(kesp_event_get_be32(on, 3, &value), -1);
    EXPECT_EQ(kesp_event_get_be32(on, 8, &value), -1);
    EXPECT_EQ(kesp_event_get_be32(nullptr, 4, &value), -1);
    EXPECT_EQ(value, 7);
}

TEST(EventIds, SelfProtectionTravelsBigEndianThroughAnEvent)
{
    kesp_event *event = kesp_event_alloc(0);
    ASSERT_NE(event, nullptr);
    event->target_module_id = KESP_EVENT_RTHOOK;
    event->event_type = KESP_EVENT_RTHOOK_SET_SELF_PROTECTION;
    event->payload = kesp_event_new_be32(1);
    event->payload_size = 4;
    const unsigned char *bytes = static_cast<unsigned char *>(event->payload);
    // The payload is big-endian: 1 is stored as 00 00 00 01.
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[3], 1);
    int32_t on = 0;
    EXPECT_EQ(kesp_event_get_be32(event->payload, event->payload_size, &on), 0);
    EXPECT_EQ(on, 1);
    kesp_event_release(event); /* freed with plain free */
}

TEST(EventIds, VmIdIsCutAndTerminated)
{
    char field[KESP_VM_ID_SIZE];
    memset(field, 'x', sizeof(field));
    const std::string long_id(60, 'a');
    // A 60-character id is cut to 47 characters, followed by the terminator.
    kesp_vm_id_copy(field, long_id.c_str());
    EXPECT_EQ(strlen(field), 47u);
    EXPECT_EQ(field[47], '\0');
    // A null source leaves an empty string.
    kesp_vm_id_copy(field, nullptr);
    EXPECT_STREQ(field, "");
    // KESP_NO_VM_ID is copied as the text 0000-0000-0000, still terminated at index 47.
    kesp_vm_id_copy(field, KESP_NO_VM_ID);
    EXPECT_STREQ(field, "0000-0000-0000");
    EXPECT_EQ(field[47], '\0');
}
