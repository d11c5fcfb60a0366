/*
 * Exercises the event dispatcher as the module manager loads it. Listener modules register through
 * the client calls, and events are then sent synchronously or asynchronously. The tests check the
 * recorded deliveries, reply flags, notify data, log lines and metrics counters. Fixture tests
 * start and end with the shared delivery record cleared. Some tests call the receive slot directly
 * through Receive to see its return value. The concurrency tests run sends in parallel with
 * registration changes and check that no delivery or count is lost.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "dispatcher_test_support.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kespcommon/kesp_telemetry.h"

namespace {

/* Listener IDs: three without a metrics slot, and two kinds that have one. */
constexpr uint32_t kModA = 0x7a0000;
constexpr uint32_t kModB = 0x7b0000;
constexpr uint32_t kModC = 0x7c0000;
// These two IDs have metrics slots of their own, which the metrics tests read. kModA to kModC
// count only in the Total slot.
constexpr uint32_t kAmScan = KESP_EVENT_AMSCAN;
constexpr uint32_t kMetaInv = KESP_EVENT_METAINV;

constexpr int32_t kConfig = KESP_EVENT_DISPATCHER_GLOBAL_CONFIG;
constexpr int32_t kSync = KESP_DISPATCH_MODE_SYNC;
constexpr int32_t kAsync = KESP_DISPATCH_MODE_ASYNC;
constexpr int32_t kBoth = KESP_DISPATCH_MODE_BOTH;

// Members are built in declaration order: the log mask, then the capture, then the dispatcher.
// Lines written while the dispatcher loads are therefore already captured.
class Dispatcher : public ::testing::Test {
protected:
    Dispatcher() : mask(0xff)
    {
        // Throwing here fails the test before its body runs if the module manager did not bring
        // the dispatcher up.
        if (!dispatcher.Started())
            throw std::runtime_error("the module manager could not load the dispatcher");
        // The delivery record lives in the shared test support and outlives a test. Clearing it
        // here and in the destructor keeps one test's deliveries out of the next.
        ClearDeliveries();
    }
    ~Dispatcher() override { ClearDeliveries(); }

    /* Sends an event of the type to the dispatcher synchronously; returns its reply
     * flags. */
    uint32_t SendSync(uint32_t type, uint32_t result_type = UINT32_MAX)
    {
        kesp_event *event = NewDispatchedEvent(type, result_type);
        send_kesp_event_sync(event);
        // The flags are read before release, because the event must not be touched after it.
        uint32_t flags = event->dispatch_flags;
        kesp_event_release(event);
        return flags;
    }

    std::vector<EventListener> List(int32_t type)
    {
        // Reads the live dispatcher's list for one type directly, without routing. Entries come
        // back in stored order, which is the order of delivery.
        EventListenerList list;
        dispatcher.Get()->GetEventListenerListByEventID(type, list);
        return list;
    }

    LogMask mask;
    LogCapture log;
    // Get() returns the dispatcher context the manager created, and Record() returns the manager's
    // record for the module.
    ManagedModuleOf<EventDispatcher> dispatcher{KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH};
};

/* The reply flag a verdict sets. */
uint32_t FlagOf(uint32_t action)
{
    // Verdicts 1 to 4 map to bits 0 to 3. Zero and anything above 4, such as 7 in the verdict
    // table, give no flag.
    switch (action) {
    case 1: return 0x1;
    case 2: return 0x2;
    case 3: return 0x4;
    case 4: return 0x8;
    default: return 0;
    }
}

/* Calls the dispatcher's receive operation the way routing does for a synchronous
 * send. */
int Receive(EventDispatcher *dispatcher, kesp_event *event)
{
    // Routing marks a synchronous send this way. Calling the slot directly hands the test the
    // receive_event return value, -1 on refusal.
    event->sync = 1;
    return event_dispatcher_receive_event(dispatcher, event, nullptr, nullptr);
}

} // namespace

TEST_F(Dispatcher, ModuleTableAndLifeCycleThroughTheModuleManager)
{
    // RTLD_NOLOAD returns a handle only if the library is already loaded, so a null handle means
    // the manager never loaded it.
    void *self = dlopen(DISPATCHER_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(self, nullptr);
    auto entry = reinterpret_cast<get_kesp_operations_func>(dlsym(self, "get_kesp_operations"));
    ASSERT_NE(entry, nullptr);
    kesp_module_ope *ope = entry();
    // The entry point hands out the exported table itself, and it is the same table the manager
    // recorded.
    EXPECT_EQ(static_cast<void *>(ope), dlsym(self, "event_dispatcher_module_ope"));
    EXPECT_EQ(ope, dispatcher.Record()->ope);
    // This only drops the reference that dlopen added; the manager's load keeps the library in
    // memory.
    dlclose(self);

    // Reads the table as nine consecutive pointers, matching the nine slots in its initializer.
    void *const *slots = reinterpret_cast<void *const *>(ope);
    for (int i = 0; i < 9; ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    // Both the module ID and the interested event are the dispatcher's own ID, 0x119000.
    EXPECT_EQ(ope->module_id(), 0x119000u);
    EXPECT_EQ(ope->interested_event(dispatcher.Get()), 0x119000u);
    EXPECT_EQ(dispatcher.Get()->GetState(), EVTDISP_STATE_STARTED);

    /* Stopped, it still delivers; a reload brings a fresh, empty dispatcher. */
    StandinModule a(kModA);
    ASSERT_EQ(RegisterOne(kModA, kConfig, 2, kSync), 0);
    // notify_stop only changes the state, so the send that follows still reaches A.
    ope->notify_stop(dispatcher.Get());
    EXPECT_EQ(dispatcher.Get()->GetState(), EVTDISP_STATE_STOPPED);
    SendSync(kConfig);
    EXPECT_EQ(a.Calls(), 1);

    // The reload replaces the dispatcher with a new one whose map is empty. The registration made
    // before it is gone, so the later send reaches nobody and A stays at one call.
    ASSERT_TRUE(ModuleMgr::GetInstance()->ReloadModule(KESP_EVENT_DISPATCHER));
    EXPECT_EQ(dispatcher.Get()->GetState(), EVTDISP_STATE_STARTED);
    EXPECT_TRUE(List(kConfig).empty());
    SendSync(kConfig);
    EXPECT_EQ(a.Calls(), 1);
}

/* Without a context the state slots do nothing and report success, receive_event
 * refuses; none of them writes a line. */
TEST(DispatcherModule, SlotsWithoutAContextAreQuiet)
{
    // This test has no fixture, so it sets up its own mask and capture to show that no line is
    // written.
    LogMask mask(0xff);
    LogCapture log;
    kesp_module_ope &ope = *get_kesp_operations();
    EXPECT_EQ(ope.start(nullptr), 0);
    EXPECT_EQ(ope.stop(nullptr), 0);
    kesp_event *event = kesp_event_alloc(0);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(ope.receive_event(nullptr, event, nullptr, nullptr), -1);
    kesp_event_release(event);
    ope.notify_stop(nullptr);
    // Deleting a null pointer does nothing, so destroy without a context is harmless.
    ope.destroy(nullptr);
    ope.crash(nullptr);
    // interested_event ignores its context and returns the module ID even for null.
    EXPECT_EQ(ope.interested_event(nullptr), 0x119000u);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(Dispatcher, PriorityOrderAndOverwriteInPlace)
{
    StandinModule a(kModA), b(kModB), c(kModC);
    // Lower numbers are delivered first, and equal priorities keep registration order. With B at 1
    // and A and C at 2, the order is B, A, C.
    ASSERT_EQ(RegisterOne(kModA, kConfig, 2, kSync), 0);
    ASSERT_EQ(RegisterOne(kModB, kConfig, 1, kSync), 0);
    ASSERT_EQ(RegisterOne(kModC, kConfig, 2, kSync), 0);
    SendSync(kConfig);
    EXPECT_EQ(DeliveredModules(kConfig), (std::vector<uint32_t>{kModB, kModA, kModC}));

    /* A re-registration keeps its place and takes the new priority, mode and flag. */
    ASSERT_EQ(RegisterOne(kModC, kConfig, 0, kBoth, 3), 0);
    // The type in the line is printed as eight hex digits. C stays at index 2, even though its new
    // priority of 0 is lower than every other entry's.
    EXPECT_EQ(log.Count("[EVTDISPATCHER] Event 0x0011900d has been overwriten by moduleID 0x007c0000"), 1u);
    auto list = List(kConfig);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].module_id, kModC);
    EXPECT_EQ(list[2].priority, 0);
    EXPECT_EQ(list[2].mode, kBoth);
    EXPECT_EQ(list[2].flag, 3);

    /* A newcomer goes after every entry of lower or equal priority. */
    StandinModule am(kAmScan);
    // Trace: the list is now B(1), A(2), C(0). The first entry with a priority above 1 is A, so
    // AmScan goes in just before it, and therefore ahead of C even though C's priority is lower.
    ASSERT_EQ(RegisterOne(kAmScan, kConfig, 1, kSync), 0);
    // Clearing first makes DeliveredModules show only the send below.
    ClearDeliveries();
    SendSync(kConfig);
    EXPECT_EQ(DeliveredModules(kConfig), (std::vector<uint32_t>{kModB, kAmScan, kModA, kModC}));
}

TEST_F(Dispatcher, ModesChooseSyncAndAsyncListeners)
{
    StandinModule a(kModA), b(kModB), c(kModC);
    ASSERT_EQ(RegisterOne(kModA, kConfig, 2, kSync), 0);
    ASSERT_EQ(RegisterOne(kModB, kConfig, 2, kAsync), 0);
    ASSERT_EQ(RegisterOne(kModC, kConfig, 2, kBoth), 0);

    kesp_event *event = NewDispatchedEvent(kConfig);
    send_kesp_event_sync(event);
    // A synchronous send reaches the sync and both-mode entries; B, which is async only, is
    // skipped.
    EXPECT_EQ(DeliveredModules(kConfig), (std::vector<uint32_t>{kModA, kModC}));
    /* The record ends addressed to the last listener. */
    EXPECT_EQ(event->target_module_id, kModC);
    kesp_event_release(event);

    ClearDeliveries();
    event = NewDispatchedEvent(kConfig);
    send_kesp_event_async(event);
    kesp_event_release(event);
    // Waits for the pool to finish the async deliveries, so the records below are complete.
    ASSERT_TRUE(WaitForIdle());
    auto seen = Deliveries();
    ASSERT_EQ(seen.size(), 2u);
    // An asynchronous send reaches the async and both-mode entries in list order; the sync-only A
    // is skipped.
    EXPECT_EQ(seen[0].module, kModB);
    EXPECT_EQ(seen[1].module, kModC);
    for (const auto &d : seen) {
        /* Listeners always get a synchronous send of the record, from the dispatcher. */
        EXPECT_EQ(d.sync, 1u);
        // The source is the dispatcher's own ID, 0x119000, not the management module that sent the
        // event.
        EXPECT_EQ(d.source, 0x119000u);
        EXPECT_EQ(d.target, d.module);
    }
}

TEST_F(Dispatcher, VerdictsBecomeReplyFlags)
{
    struct Case {
        std::vector<uint32_t> actions; /* per listener, in delivery order */
        uint32_t flags;
        size_t delivered;
    };
    // Verdicts OR their flags together, and verdict 3 ends the chain. In {1,3,4}, A sets 0x1 and B
    // sets 0x4 and stops, so C is never called. In {3,1,1} only A runs. In {2,4,3} the stop comes
    // at the last listener, so all three run.
    const Case cases[] = {
        {{1, 2, 4}, 0x1 | 0x2 | 0x8, 3},
        {{1, 3, 4}, 0x1 | 0x4, 2},
        {{3, 1, 1}, 0x4, 1},
        {{2, 4, 3}, 0x2 | 0x8 | 0x4, 3},
        {{0, 7, 0}, 0, 3},
    };
    StandinModule a(kModA), b(kModB), c(kModC);
    StandinModule *listeners[] = {&a, &b, &c};
    for (auto *l : listeners)
        ASSERT_EQ(RegisterOne(l->Id(), KESP_EVENT_DISPATCHER_FILE_MS, 2, kSync), 0);

    for (const auto &tc : cases) {
        ClearDeliveries();
        for (size_t i = 0; i < 3; ++i)
            listeners[i]->action = tc.actions[i];
        // A scan result is attached because verdicts take effect only when a result is present, as
        // the next test shows.
        uint32_t flags = SendSync(KESP_EVENT_DISPATCHER_FILE_MS, KESP_DISPATCH_RESULT_TYPE_SCAN);
        EXPECT_EQ(flags, tc.flags) << tc.actions[0] << tc.actions[1] << tc.actions[2];
        auto seen = Deliveries();
        EXPECT_EQ(seen.size(), tc.delivered);
        /* Each listener sees the flags the earlier ones left. */
        if (seen.size() >= 2) {
            // B sees exactly the bit that A's verdict set, so flags carry over from one listener
            // to the next within a single event.
            EXPECT_EQ(seen[1].flags_at_entry, FlagOf(tc.actions[0]));
        }
    }
    // Skips the log check if a case already failed, so a broken table does not add a misleading
    // log failure.
    if (HasFailure())
        return;
    EXPECT_TRUE(log.Contains("[EVTDISPATCHER] Dispatch event 0x00119005 stopped"));
}

TEST_F(Dispatcher, WithoutResultEveryListenerIsCalledAndFlagsStayZero)
{
    StandinModule a(kModA), b(kModB);
    ASSERT_EQ(RegisterOne(kModA, kConfig, 2, kSync), 0);
    ASSERT_EQ(RegisterOne(kModB, kConfig, 2, kSync), 0);
    a.action = KESP_DISPATCH_ACTION_DENY;
    kesp_event *event = NewDispatchedEvent(kConfig);
    // The preset 0xff is wiped: without a result the flags end at 0, and B is still called even
    // though A denied.
    event->dispatch_flags = 0xff;
    send_kesp_event_sync(event);
    EXPECT_EQ(event->dispatch_flags, 0u);
    EXPECT_EQ(DeliveredModules(kConfig).size(), 2u);
    kesp_event_release(event);

    /* An rc handed back by the first listener becomes the event's result, and its value
     * is read as that listener's verdict. */
    ClearDeliveries();
    // A's rc becomes the event's result, so A's deny now counts. The deny reply flag is set and B
    // is not called.
    a.return_rc = true;
    a.rc = KESP_DISPATCH_ACTION_DENY;
    event = NewDispatchedEvent(kConfig);
    send_kesp_event_sync(event);
    EXPECT_EQ(event->dispatch_flags, KESP_DISPATCH_REPLY_DENY);
    EXPECT_EQ(DeliveredModules(kConfig), std::vector<uint32_t>{kModA});
    kesp_event_release(event);
}

TEST_F(Dispatcher, UnregisterAllAndNotifyData)
{
    StandinModule watcher(kModC), a(kModA), b(kModB);
    // The watcher registers first, so it receives the notify sent after each later registration
    // change.
    ASSERT_EQ(RegisterOne(kModC, KESP_EVENT_DISPATCHER_NOTIFY_EVENT, 2, kSync), 0);
    KESPDispatchEventItem a_items[] = {
        {kConfig, 2, kSync, 1},
        {KESP_EVENT_DISPATCHER_VM_CONFIG, 2, kAsync, 3},
        {KESP_EVENT_DISPATCHER_PATTERN_UPDATE, 2, kBoth, 2},
    };
    ASSERT_EQ(KESPDispatchEventRegister(kModA, 3, a_items), 0);
    KESPDispatchEventItem b_items[] = {
        {kConfig, 2, kAsync, 1},
        {KESP_EVENT_DISPATCHER_VM_CONFIG, 2, kAsync, 2},
    };
    ASSERT_EQ(KESPDispatchEventRegister(kModB, 2, b_items), 0);

    struct Expect {
        int32_t type;
        uint32_t mode_bits;
        uint32_t all_bit1;
    };
    auto check = [&](const std::vector<Expect> &want) {
        // Reads the most recent notify the watcher received: one item per registered type, in
        // ascending type order.
        auto items = watcher.LastNotify();
        ASSERT_EQ(items.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(items[i].event_type, want[i].type) << i;
            EXPECT_EQ(items[i].mode_bits, want[i].mode_bits) << i;
            EXPECT_EQ(items[i].all_flag_bit1, want[i].all_bit1) << i;
        }
    };
    /* Ascending types: sync+async with flag bit 0 everywhere -> 3|4; the single
     * mode-2 listener -> 3; both async with bit 1 only in B... */
    check({{kConfig, 3 | 4, 0},
           {KESP_EVENT_DISPATCHER_VM_CONFIG, 2, 1},
           {KESP_EVENT_DISPATCHER_PATTERN_UPDATE, 3, 1},
           {KESP_EVENT_DISPATCHER_NOTIFY_EVENT, 1, 0}});

    /* Listed types only, then everything. */
    int32_t listed[] = {kConfig};
    // With a count and a list, only the listed types are removed: A leaves kConfig but keeps
    // VM_CONFIG, which still has two entries.
    ASSERT_EQ(KESPDispatchEventUnregister(kModA, 1, listed), 0);
    EXPECT_EQ(List(kConfig).size(), 1u);
    EXPECT_EQ(List(KESP_EVENT_DISPATCHER_VM_CONFIG).size(), 2u);
    // A count of 0 with a null list removes every remaining entry of the module, so PATTERN_UPDATE
    // is left empty.
    ASSERT_EQ(KESPDispatchEventUnregister(kModA, 0, nullptr), 0);
    EXPECT_TRUE(List(KESP_EVENT_DISPATCHER_PATTERN_UPDATE).empty());
    EXPECT_EQ(List(KESP_EVENT_DISPATCHER_VM_CONFIG).size(), 1u);
    // kConfig now holds only B, which is async with flag bit 0 set, so its mode bits drop from 3|4
    // to 2|4.
    check({{kConfig, 2 | 4, 0},
           {KESP_EVENT_DISPATCHER_VM_CONFIG, 2, 1},
           {KESP_EVENT_DISPATCHER_NOTIFY_EVENT, 1, 0}});
    EXPECT_TRUE(log.Contains("[EVTDISPATCHER] Unregister event 0x0011900f by moduleID 0x007a0000 successfully"));

    /* Unregistering a module that never registered changes nothing. */
    int notifications = watcher.Calls();
    // Unregistering an unknown module still succeeds and still sends a notify, with unchanged
    // contents.
    ASSERT_EQ(KESPDispatchEventUnregister(0x7d0000, 0, nullptr), 0);
    EXPECT_EQ(watcher.Calls(), notifications + 1);
    check({{kConfig, 2 | 4, 0},
           {KESP_EVENT_DISPATCHER_VM_CONFIG, 2, 1},
           {KESP_EVENT_DISPATCHER_NOTIFY_EVENT, 1, 0}});

    /* The on-request notify, and the old single-entry pair (no notify from them). */
    kesp_event *event = NewDispatchedEvent(KESP_EVENT_DISPATCHER_SEND_NOTIFY);
    // SEND_NOTIFY produces a notify on request; it is the second one counted since notifications
    // was read.
    send_kesp_event_sync(event);
    kesp_event_release(event);
    EXPECT_EQ(watcher.Calls(), notifications + 2);
    // The old single-entry register and unregister change the map, but the count afterwards shows
    // that neither one sent a notify.
    ASSERT_EQ(EventDispatchRegister(static_cast<KESP_MODULE_ID>(kModA), KESP_EVENT_DISPATCHER_DELETE_VM,
                                    KESP_DISPATCH_PRIORITY_NORMAL, KESP_DISPATCH_MODE_SYNC,
                                    KESP_DISPATCH_FLAG_NONE),
              0);
    EXPECT_EQ(List(KESP_EVENT_DISPATCHER_DELETE_VM).size(), 1u);
    ASSERT_EQ(EventDispatchUnregister(static_cast<KESP_MODULE_ID>(kModA)), 0);
    EXPECT_TRUE(List(KESP_EVENT_DISPATCHER_DELETE_VM).empty());
    EXPECT_EQ(watcher.Calls(), notifications + 2);
}

TEST_F(Dispatcher, MalformedRequestsAreRefusedAndChangeNothing)
{
    StandinModule a(kModA);
    ASSERT_EQ(RegisterOne(kModA, kConfig, 2, kSync), 0);
    KESPDispatchEventItem item = {kConfig, 1, kBoth, 0};
    KESPDispatchRegisterPayload single = {kConfig, kModB, 1, kSync, 0};
    KESPDispatchUnregisterPayload single_un = {kModA};

    struct Case {
        const char *name;
        uint32_t type;
        KESPDispatchEventRequest request;
        void *payload; /* null: the request above */
        uint64_t size;
        const char *line;
    };
    const char *reg_line = "[EVTDISPATCHER] Register failed: invalid event format";
    const char *unreg_line = "[EVTDISPATCHER] Unregister failed: invalid event format";
    // The extended register accepts only a payload of exactly 16 bytes with a table, so 15, 17, a
    // null table and no payload are all refused. The extended unregister refuses 8 bytes, and
    // refuses a null list with a nonzero count. The legacy pair is refused at these sizes.
    const Case cases[] = {
        {"register-ex short", 0x119017, {kModB, 1, &item}, nullptr, 15, reg_line},
        {"register-ex long", 0x119017, {kModB, 1, &item}, nullptr, 17, reg_line},
        {"register-ex no table", 0x119017, {kModB, 4, nullptr}, nullptr, 16, reg_line},
        {"register-ex no payload", 0x119017, {}, nullptr, 0, reg_line},
        {"unregister-ex short", 0x119018, {kModA, 0, nullptr}, nullptr, 8, unreg_line},
        {"unregister-ex no list", 0x119018, {kModA, 2, nullptr}, nullptr, 16, unreg_line},
        {"register wrong size", 0x119001, {}, &single, 16, reg_line},
        {"unregister wrong size", 0x119002, {}, &single_un, 8, unreg_line},
    };
    for (const auto &tc : cases) {
        log.Clear();
        KESPDispatchEventRequest request = tc.request;
        kesp_event *event = kesp_event_alloc(0);
        ASSERT_NE(event, nullptr);
        event->target_module_id = KESP_EVENT_DISPATCHER;
        event->event_type = tc.type;
        bool has_payload = tc.payload != nullptr || tc.size != 0;
        // A case with a size but no payload of its own points the event at the local copy of the
        // request. The case with no payload leaves both the pointer and the size at zero.
        event->payload = tc.payload != nullptr ? tc.payload : (has_payload ? &request : nullptr);
        event->payload_size = tc.size;
        EXPECT_EQ(Receive(dispatcher.Get(), event), -1) << tc.name;
        EXPECT_EQ(log.Count(tc.line), 1u) << tc.name;
        // The payload points at local data, so it is cleared before release and the event no
        // longer refers to it.
        event->payload = nullptr;
        kesp_event_release(event);

        // After each refusal, A's single entry is still there with its priority unchanged.
        auto list = List(kConfig);
        ASSERT_EQ(list.size(), 1u) << tc.name;
        EXPECT_EQ(list[0].module_id, kModA) << tc.name;
        EXPECT_EQ(list[0].priority, 2) << tc.name;
    }

    /* An event type nobody registered goes nowhere. */
    ClearDeliveries();
    // With no listener for the type, the flags come back 0 and no delivery is recorded.
    EXPECT_EQ(SendSync(KESP_EVENT_DISPATCHER_DELETE_VM, 0), 0u);
    EXPECT_TRUE(Deliveries().empty());
}

TEST_F(Dispatcher, ProviderMetricsReachTheMetricsReply)
{
    StandinModule am(kAmScan), meta(kMetaInv), other(kModA);
    const uint32_t file3 = KESP_EVENT_DISPATCHER_FILE_3;
    const uint32_t proc5 = KESP_EVENT_DISPATCHER_PROC_5;
    const uint32_t proc7 = KESP_EVENT_DISPATCHER_PROC_7;
    const uint32_t net2 = KESP_EVENT_DISPATCHER_NET_2;
    // AmScan and A take all four types in both modes. A has no slot, so its deliveries show only
    // in Total.
    for (uint32_t type : {file3, proc5, proc7, net2}) {
        ASSERT_EQ(RegisterOne(kAmScan, type, 2, kBoth), 0);
        ASSERT_EQ(RegisterOne(kModA, type, 2, kBoth), 0);
    }
    ASSERT_EQ(RegisterOne(kMetaInv, file3, 2, kAsync), 0);
    ASSERT_EQ(RegisterOne(kMetaInv, kConfig, 2, kSync), 0);
    ASSERT_EQ(RegisterOne(kMetaInv, KESP_EVENT_DISPATCHER_GET_METRICS, 2, kSync), 0);

    // FILE_3 is sent twice synchronously, PROC_5, PROC_7 and NET_2 once each.
    for (uint32_t type : {file3, file3, proc5, proc7, net2})
        SendSync(type);
    SendSync(kConfig); /* outside the provider families: no metrics */
    kesp_event *async_event = NewDispatchedEvent(file3);
    // The async FILE_3 event reaches AmScan, A and MetaInv. MetaInv registered FILE_3 as async
    // only, so it was skipped by the two sync sends.
    send_kesp_event_async(async_event);
    kesp_event_release(async_event);
    ASSERT_TRUE(WaitForIdle());

    kesp_event *event = NewDispatchedEvent(KESP_EVENT_DISPATCHER_GET_METRICS,
                                           KESP_DISPATCH_RESULT_TYPE_METRICS);
    send_kesp_event_sync(event);
    EXPECT_EQ(meta.Calls(), 3); /* the async file event, the config event, this request */
    auto *result = static_cast<EventDispatchResult *>(event->result);
    // The body is the reply's metrics buffer, KESP_DISPATCH_METRICS_SIZE bytes long.
    const uint8_t *body = static_cast<const uint8_t *>(result->body);
    auto at = [&](size_t offset) {
        uint64_t v;
        // memcpy reads each 64-bit word without relying on the offset being aligned.
        memcpy(&v, body + offset, sizeof(v));
        return v;
    };
    /* Byte offsets inside the reply body: sync half at 720, async half at 8240; file
     * family first, process at +3104, network at +6464; totals then 256-byte blocks
     * of 32-byte slots. */
    const size_t sync_file = 720, sync_proc = 720 + 3104, sync_net = 720 + 6464;
    // The gaps follow from the block counts. 3104 = 32 + 12×256 holds twelve file blocks, and 3360
    // = 32 + 13×256 holds thirteen process blocks. 1056 = 32 + 4×256 leaves four network blocks in
    // a 7520-byte half, so the async half starts at 720 + 7520 = 8240.
    const size_t async_file = 8240;
    // Slots are 32 bytes each: AmScan is slot 0, MetaInv slot 4 and Total slot 7 of the eight in a
    // block. Worked example: FILE_3's AmScan word is at 720 + 32 + 3×256 + 0 = 1520.
    const size_t am_slot = 0, meta_slot = 4 * 32, total = 7 * 32;
    EXPECT_EQ(at(sync_file + 0), 2u);                      /* file totals: deliveries */
    EXPECT_EQ(at(sync_file + 32 + 3 * 256 + am_slot), 2u);      /* FILE_3, AM slot */
    // Total counts once per event, not once per listener: two FILE_3 events, each delivered to
    // AmScan and A, give 2.
    EXPECT_EQ(at(sync_file + 32 + 3 * 256 + total), 2u);   /* FILE_3, Total slot */
    EXPECT_EQ(at(sync_file + 32 + 3 * 256 + meta_slot), 0u);
    // No FILE_2 event was sent, so its Total stays 0.
    EXPECT_EQ(at(sync_file + 32 + 2 * 256 + total), 0u);
    EXPECT_EQ(at(sync_proc + 0), 2u);                      /* PROC_5 counts in the totals */
    EXPECT_EQ(at(sync_proc + 32 + 5 * 256 + am_slot), 1u);      /* PROC_7 is the sixth block */
    EXPECT_EQ(at(sync_proc + 32 + 5 * 256 + total), 1u);
    EXPECT_EQ(at(sync_net + 0), 1u);
    EXPECT_EQ(at(sync_net + 32 + 2 * 256 + am_slot), 1u);
    EXPECT_EQ(at(async_file + 0), 1u);
    EXPECT_EQ(at(async_file + 32 + 3 * 256 + am_slot), 1u);
    EXPECT_EQ(at(async_file + 32 + 3 * 256 + meta_slot), 1u);
    // Here AmScan, MetaInv and Total each hold 1 for the single async event.
    EXPECT_EQ(at(async_file + 32 + 3 * 256 + total), 1u);
    /* Nothing was marked, and nothing outside the dispatcher's region was written. */
    EXPECT_EQ(at(sync_file + 16), 0u);
    // Bytes before 720 and from 15760 up to the buffer's end stay zero.
    for (size_t offset = 0; offset < 720; offset += 8)
        ASSERT_EQ(at(offset), 0u) << offset;
    for (size_t offset = 8240 + 7520; offset < KESP_DISPATCH_METRICS_SIZE; offset += 8)
        ASSERT_EQ(at(offset), 0u) << offset;
    kesp_event_release(event);

    /* The same in the dispatcher's own counters: PROC_5 has a block of its own there. */
    const event_dispatcher_metrics &m = dispatcher.Get()->SyncMetrics();
    // In the dispatcher's own counters, PROC_5's single sync delivery shows in its Total and
    // AmScan slots.
    EXPECT_EQ(m.block[EVTDISP_PROC_BLOCK_BASE + 5].slot[EVTDISP_SLOT_TOTAL].deliveries, 1u);
    EXPECT_EQ(m.block[EVTDISP_PROC_BLOCK_BASE + 5].slot[EVTDISP_SLOT_AM].deliveries, 1u);
}

namespace {

/* Payloads of provider events, freed with the event. */
void FreeFileCommon(void *p) { KESPFileCommonFree(static_cast<kesp_file_common_t *>(p)); }
void FreeTerminate(void *p) { KESPProcessTerminateFree(static_cast<kesp_process_terminate_t *>(p)); }
void FreeNetwork(void *p) { KESPNetworkEventFree(static_cast<kesp_network_event_t *>(p)); }

kesp_object_process_t *Subject(const char *cid)
{
    kesp_object_process_t *process = KESPObjectProcessAlloc();
    if (process != nullptr && cid != nullptr)
        process->cid = strdup(cid);
    return process;
}

/* payload kinds: 0 none, 1 file with the option word, 2 process record, 3 network
 * record; subject: 0 none, 1 without container id, 2 with one. */
kesp_event *ProviderEvent(uint32_t type, int kind, uint32_t option, int subject)
{
    kesp_event *event = NewDispatchedEvent(type);
    // Only subject kind 2 gets a container ID. Kind 1 builds a subject without one.
    const char *cid = subject == 2 ? "5f2c0a" : nullptr;
    if (kind == 1) {
        kesp_file_common_t *file = KESPFileCommonAlloc();
        file->scan_request->option = option;
        event->payload = file;
        event->payload_size = sizeof(*file);
        event->payload_free = FreeFileCommon;
    } else if (kind == 2) {
        kesp_process_terminate_t *proc = KESPProcessTerminateAlloc();
        proc->subject = subject != 0 ? Subject(cid) : nullptr;
        event->payload = proc;
        event->payload_free = FreeTerminate; /* size left 0, as providers may */
    } else if (kind == 3) {
        kesp_network_event_t *net = KESPNetworkEventAlloc();
        net->subject = subject != 0 ? Subject(cid) : nullptr;
        event->payload = net;
        event->payload_size = sizeof(*net);
        event->payload_free = FreeNetwork;
    }
    return event;
}

} // namespace

TEST_F(Dispatcher, MarkedProviderEvents)
{
    struct Case {
        const char *name;
        uint32_t type;
        int kind;
        uint32_t option;
        int subject;
        bool marked;
    };
    const Case cases[] = {
        {"file, option 0x100", KESP_EVENT_DISPATCHER_FILE_0, 1, 0x100 | 0x4, 0, true},
        {"file, other options", KESP_EVENT_DISPATCHER_FILE_11, 1, 0x400, 0, false},
        {"file, no payload", KESP_EVENT_DISPATCHER_FILE_0, 0, 0, 0, false},
        {"process in a container", KESP_EVENT_DISPATCHER_PROC_2, 2, 0, 2, true},
        {"process 9 in a container", KESP_EVENT_DISPATCHER_PROC_9, 2, 0, 2, true},
        {"process outside containers", KESP_EVENT_DISPATCHER_PROC_4, 2, 0, 1, false},
        {"process without subject", KESP_EVENT_DISPATCHER_PROC_1, 2, 0, 0, false},
        {"unmarkable process type", KESP_EVENT_DISPATCHER_PROC_10, 2, 0, 2, false},
        {"unmarkable process 5", KESP_EVENT_DISPATCHER_PROC_5, 2, 0, 2, false},
        {"network in a container", KESP_EVENT_DISPATCHER_NET_3, 3, 0, 2, true},
        {"network without subject", KESP_EVENT_DISPATCHER_NET_0, 3, 0, 0, false},
        {"not a provider type", KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, 3, 0, 2, false},
    };
    for (const auto &tc : cases) {
        kesp_event *event = ProviderEvent(tc.type, tc.kind, tc.option, tc.subject);
        // IsMarkedEvent is static and reads only the event, so no delivery is needed here.
        EXPECT_EQ(EventDispatcher::IsMarkedEvent(event), tc.marked) << tc.name;
        kesp_event_release(event);
    }

    /* A marked delivery counts in the marked pair of its slot and of Total. */
    StandinModule am(kAmScan);
    ASSERT_EQ(RegisterOne(kAmScan, KESP_EVENT_DISPATCHER_NET_3, 2, kSync), 0);
    // One event with a container ID and one without: two deliveries, of which one is marked, in
    // both AmScan's slot and Total.
    kesp_event *event = ProviderEvent(KESP_EVENT_DISPATCHER_NET_3, 3, 0, 2);
    send_kesp_event_sync(event);
    kesp_event_release(event);
    event = ProviderEvent(KESP_EVENT_DISPATCHER_NET_3, 3, 0, 1);
    send_kesp_event_sync(event);
    kesp_event_release(event);
    const event_dispatcher_metrics sums = dispatcher.Get()->SyncMetrics();
    const EventDispatcherPluginMetrics &block = sums.block[EVTDISP_NET_BLOCK_BASE + 3];
    EXPECT_EQ(block.slot[EVTDISP_SLOT_AM].deliveries, 2u);
    EXPECT_EQ(block.slot[EVTDISP_SLOT_AM].marked_deliveries, 1u);
    EXPECT_EQ(block.slot[EVTDISP_SLOT_TOTAL].deliveries, 2u);
    EXPECT_EQ(block.slot[EVTDISP_SLOT_TOTAL].marked_deliveries, 1u);
    // Marked time is a part of all the time, so it cannot exceed the total.
    EXPECT_LE(block.slot[EVTDISP_SLOT_TOTAL].marked_microseconds,
              block.slot[EVTDISP_SLOT_TOTAL].microseconds);
}

TEST_F(Dispatcher, MetricsRequestsWithoutAProperResult)
{
    StandinModule meta(kMetaInv);
    ASSERT_EQ(RegisterOne(kMetaInv, KESP_EVENT_DISPATCHER_GET_METRICS, 2, kSync), 0);

    /* No result at all: refused, not delivered. */
    kesp_event *event = NewDispatchedEvent(KESP_EVENT_DISPATCHER_GET_METRICS);
    // A metrics request without a result is refused with -1 and logged, and MetaInv never sees it.
    EXPECT_EQ(Receive(dispatcher.Get(), event), -1);
    EXPECT_EQ(meta.Calls(), 0);
    EXPECT_TRUE(log.Contains(
        "[zv_am/3] | [METAINV] Invalid result_data of KESP_EVENT_DISPATCHER_GET_METRICS event"));
    kesp_event_release(event);

    /* A result of another type, and a 4-byte rc: delivered without the copy. */
    event = NewDispatchedEvent(KESP_EVENT_DISPATCHER_GET_METRICS, KESP_DISPATCH_RESULT_TYPE_SCAN);
    // A result of another type is not filled with metrics, but the event is still delivered and
    // receive returns 0.
    EXPECT_EQ(Receive(dispatcher.Get(), event), 0);
    EXPECT_EQ(meta.Calls(), 1);
    kesp_event_release(event);

    event = NewDispatchedEvent(KESP_EVENT_DISPATCHER_GET_METRICS);
    // A result exactly the size of an int32 rc is also delivered without the metrics copy.
    event->result = calloc(1, sizeof(int32_t));
    event->result_size = sizeof(int32_t);
    EXPECT_EQ(Receive(dispatcher.Get(), event), 0);
    EXPECT_EQ(meta.Calls(), 2);
    kesp_event_release(event);
}

TEST_F(Dispatcher, ListenersMayRegisterAndDispatchFromTheirOwnDelivery)
{
    StandinModule a(kModA), b(kModB);
    ASSERT_EQ(RegisterOne(kModA, kConfig, 2, kSync), 0);
    int nested = 0;
    a.on_event = [&](kesp_event *event) {
        // The guard makes the handler act only on its first kConfig delivery; the second SendSync
        // calls it again.
        if (event->event_type != static_cast<uint32_t>(kConfig) || nested++ > 0)
            return;
        /* Registers B for the same type (applies to later events) and dispatches
         * another event, all from inside the delivery. */
        RegisterOne(kModB, kConfig, 1, kSync);
        RegisterOne(kModB, KESP_EVENT_DISPATCHER_DELETE_VM, 2, kSync);
        kesp_event *inner = NewDispatchedEvent(KESP_EVENT_DISPATCHER_DELETE_VM);
        // A nested synchronous dispatch from inside a delivery must complete; the DELETE_VM event
        // reaches B.
        send_kesp_event_sync(inner);
        kesp_event_release(inner);
    };
    SendSync(kConfig);
    EXPECT_EQ(DeliveredModules(kConfig), std::vector<uint32_t>{kModA});
    EXPECT_EQ(DeliveredModules(KESP_EVENT_DISPATCHER_DELETE_VM), std::vector<uint32_t>{kModB});
    ClearDeliveries();
    SendSync(kConfig);
    // On the next send B comes first, because priority 1 sorts before A's 2.
    EXPECT_EQ(DeliveredModules(kConfig), (std::vector<uint32_t>{kModB, kModA}));
}

TEST_F(Dispatcher, PoolThreadsSeeEveryFinishedRegistration)
{
    /* Pool threads that delivered before keep their own copy of the map; each change
     * must reach the next delivery, whichever thread it lands in. */
    StandinModule a(kModA), b(kModB);
    auto deliver_async = [&] {
        ClearDeliveries();
        for (int i = 0; i < 16; ++i) {
            kesp_event *event = NewDispatchedEvent(kConfig);
            send_kesp_event_async(event);
            kesp_event_release(event);
        }
        EXPECT_TRUE(WaitForIdle());
        // All 16 events reach the same listeners, so the count is a multiple of 16. Its sixteenth
        // is the number of listeners per event. With two listeners only the size of the slice is
        // checked, since records from different threads may interleave.
        std::vector<uint32_t> seen = DeliveredModules(kConfig);
        EXPECT_EQ(seen.size() % 16, 0u);
        return std::vector<uint32_t>(seen.begin(), seen.begin() + seen.size() / 16);
    };
    ASSERT_EQ(RegisterOne(kModA, kConfig, 2, kAsync), 0);
    EXPECT_EQ(deliver_async(), std::vector<uint32_t>{kModA});
    ASSERT_EQ(RegisterOne(kModB, kConfig, 2, kAsync), 0);
    auto both = deliver_async();
    EXPECT_EQ(both.size(), 2u);
    // 16 events times two listeners gives 32 records.
    EXPECT_EQ(Deliveries().size(), 32u);
    ASSERT_EQ(KESPDispatchEventUnregister(kModA, 0, nullptr), 0);
    // B's async entry is overwritten with a sync one. With A gone, async sends reach nobody.
    ASSERT_EQ(RegisterOne(kModB, kConfig, 2, kSync), 0); /* overwritten: sync only now */
    EXPECT_TRUE(deliver_async().empty());
}

TEST_F(Dispatcher, ConcurrentDeliveryAndRegistration)
{
    StandinModule a(kModA), b(kModB);
    ASSERT_EQ(RegisterOne(kModA, kConfig, 2, kBoth), 0);
    std::atomic<bool> stop(false);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                kesp_event *event = NewDispatchedEvent(kConfig);
                // Each thread alternates sync and async sends, and with (i + t) the threads start
                // on different kinds.
                if ((i + t) % 2 == 0)
                    send_kesp_event_sync(event);
                else
                    send_kesp_event_async(event);
                kesp_event_release(event);
            }
        });
    std::thread churn([&] {
        while (!stop.load()) {
            // Each pass ends with the unregister, so once the loop stops only A is left in the
            // list.
            RegisterOne(kModB, kConfig, 1, kBoth);
            KESPDispatchEventUnregister(kModB, 0, nullptr);
        }
    });
    for (auto &s : senders)
        s.join();
    stop = true;
    churn.join();
    // Async deliveries may still be queued after the senders join, so the count waits for idle.
    ASSERT_TRUE(WaitForIdle());
    // A is in both modes, so it gets all 4 × 300 = 1200 events whatever B's state was at the time.
    EXPECT_EQ(a.Calls(), 1200);
    EXPECT_EQ(List(kConfig).size(), 1u);
}

/* Threads delivering provider events at once count in per-thread sets; the sums the
 * readers and the metrics reply see lose none of them. */
TEST_F(Dispatcher, ConcurrentProviderDeliveriesAreAllCounted)
{
    StandinModule am(kAmScan);
    ASSERT_EQ(RegisterOne(kAmScan, KESP_EVENT_DISPATCHER_NET_3, 2, kBoth), 0);
    const int kThreads = 6, kEach = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                /* Every other event is marked (in a container). */
                kesp_event *event = ProviderEvent(KESP_EVENT_DISPATCHER_NET_3, 3, 0, (i + t) % 2 ? 2 : 1);
                send_kesp_event_sync(event);
                kesp_event_release(event);
            }
        });
    for (auto &s : senders)
        s.join();
    const event_dispatcher_metrics sums = dispatcher.Get()->SyncMetrics();
    const EventDispatcherPluginMetrics &block = sums.block[EVTDISP_NET_BLOCK_BASE + 3];
    EXPECT_EQ(block.slot[EVTDISP_SLOT_AM].deliveries, uint64_t(kThreads * kEach));
    EXPECT_EQ(block.slot[EVTDISP_SLOT_TOTAL].deliveries, uint64_t(kThreads * kEach));
    EXPECT_EQ(block.slot[EVTDISP_SLOT_TOTAL].marked_deliveries, uint64_t(kThreads * kEach / 2));
    // Only sync sends were made, so the async Total for NET_3 stays 0.
    EXPECT_EQ(dispatcher.Get()->AsyncMetrics().block[EVTDISP_NET_BLOCK_BASE + 3].slot[EVTDISP_SLOT_TOTAL].deliveries,
              0u);
}

TEST_F(Dispatcher, DumpLogsEveryListener)
{
    StandinModule a(kModA);
    ASSERT_EQ(RegisterOne(kModA, kConfig, 2, kSync, 1), 0);
    ASSERT_EQ(RegisterOne(kModA, KESP_EVENT_DISPATCHER_VM_CONFIG, 3, kAsync), 0);
    // The dump is waited on like an async delivery before its lines are checked.
    ASSERT_EQ(EventDispatchDump(), 0);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_TRUE(log.Contains("[zv_am/7] | [EVTDISPATCHER] >>> DumpEventListenerMap() | "));
    // The dump prints each entry with its raw mode: kSync appears as mode=0 and kAsync as mode=1.
    EXPECT_TRUE(log.Contains("[zv_am/5] | [EVTDISPATCHER] Event 0x0011900d: moduleID=0x007a0000, "
                             "priority=2, mode=0, flag=1 | "));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [EVTDISPATCHER] Event 0x0011900e: moduleID=0x007a0000, "
                             "priority=3, mode=1, flag=0 | "));
    EXPECT_TRUE(log.Contains("[zv_am/7] | [EVTDISPATCHER] <<< DumpEventListenerMap() | "));

    dispatcher.Get()->DumpMetrics(dispatcher.Get()->SyncMetrics());
    // Twelve AM FILE lines match the twelve file blocks of the reply. The dispatcher's own
    // counters log fifteen process blocks, two more than the reply's thirteen.
    EXPECT_EQ(log.Count("[EVTDISPATCHER] AM FILE["), 12u);
    EXPECT_EQ(log.Count("[EVTDISPATCHER] Total PROC["), 15u);
    // NET_3 was never delivered in this test, so its BM pair prints as zeros.
    EXPECT_TRUE(log.Contains("[EVTDISPATCHER] BM NET[3]: (0, 0)"));
}
