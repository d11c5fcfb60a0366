/* The module context handling events directly, without the event path; the module's
 * slots without a context. */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_module.h"
#include "kespcommon/kesp_stop_budget.h"
#include "kespcommon/kesp_stop_gate.h"
#include "metainv_core.h"
#include "metainv_test_support.h"
#include "stop_gate_hold.h"
#include "zvinveng/zvinv_api.h"

namespace {

/* An event that lends its payload and result: both are taken back before release. */
class Event {
public:
    // Builds an event addressed to this module as if sent by main; payload and result are only
    // pointers to objects the caller owns, such as fixture fields or a VmConfigPtr.
    explicit Event(uint32_t type, void *payload = nullptr, void *result = nullptr)
    {
        m_event = kesp_event_alloc(0);
        m_event->target_module_id = KESP_EVENT_METAINV;
        m_event->source_module_id = KESP_EVENT_MAIN;
        m_event->event_type = type;
        m_event->payload = payload;
        m_event->result = result;
    }
    // The payload and result still point into the caller's objects, so they are cleared before the
    // event is released; the caller frees them on its own.
    ~Event()
    {
        m_event->payload = nullptr;
        m_event->result = nullptr;
        kesp_event_release(m_event);
    }
    kesp_event *get() { return m_event; }

private:
    kesp_event *m_event;
};

/* A VM configuration with n configurations whose hash limits are given in MiB. */
struct VmConfigFree {
    // Lets unique_ptr dispose of a VM configuration through kesp_event_free_vm_config, so each
    // test's configurations are freed on every exit path.
    void operator()(kesp_vm_config *vm) const { kesp_event_free_vm_config(vm); }
};
using VmConfigPtr = std::unique_ptr<kesp_vm_config, VmConfigFree>;

// One AM configuration per entry, each with its own hash limit in MiB. The hour slots stay as
// kesp_event_new_vm_config leaves them, which the test with {128} expects to give no limit; tests
// set the slots they need afterwards.
VmConfigPtr VmConfig(std::vector<uint32_t> mbs)
{
    kesp_vm_config *vm = kesp_event_new_vm_config("vm-1", static_cast<int32_t>(mbs.size()));
    for (size_t i = 0; i < mbs.size(); ++i) {
        vm->am_configs[i] = kesp_event_new_am_config();
        vm->am_configs[i]->maxHashFileSizeMB = mbs[i];
    }
    return VmConfigPtr(vm);
}

// Each test gets a fresh core, initialised with an empty argument string. A test that already
// stopped it is still stopped again in TearDown; the stop test shows a second Stop returns 0. A
// test that reset the pointer skips the stop.
class Core : public ::testing::Test {
protected:
    void SetUp() override
    {
        core.reset(new MetaInvCore());
        ASSERT_EQ(core->Init(""), 0);
    }
    void TearDown() override
    {
        if (core)
            core->Stop();
    }

    // The event lives only for this call. ReceiveEvent runs on the caller's thread, so the payload
    // and result need only outlive the call.
    int Send(uint32_t type, void *payload = nullptr, void *result = nullptr)
    {
        Event event(type, payload, result);
        return core->ReceiveEvent(event.get());
    }
    /* Hash size limit after one VM configuration event. */
    uint64_t LimitAfter(kesp_vm_config *vm)
    {
        // A failed send is reported but does not stop the test; the limit is read whatever the
        // event returned.
        EXPECT_EQ(Send(KESP_EVENT_DISPATCHER_VM_CONFIG, vm), 0);
        return core->HashSizeLimit();
    }

    LogMask mask{0xff};
    // Held by pointer so that a test can destroy the module partway through with core.reset().
    std::unique_ptr<MetaInvCore> core;
};

/* A query of "abc" through an in-memory plug-in, with the caller's size. */
struct QueryFixture {
    // The plug-in always serves the three bytes "abc", whatever in.size claims. The declared size
    // feeds only the limit check, while the digest is always the one of "abc".
    MemFile file;
    KXIOPlugIn io;
    MetaUtilUserData_t user;
    metadata_input_s in;
    metadata_output_s out;
    // Pointed to by the payload; a test can change it or replace the pointer with nullptr.
    uint32_t option = 0;
    MetaInvQueryData_t payload;

    explicit QueryFixture(uint64_t size, uint32_t option_bits = 0)
    {
        file.data = "abc";
        io = file.Plugin();
        // The plug-in goes with a null second field.
        user = {&io, nullptr};
        // The input and output are zeroed, so no query flag is set until the core sets one. The
        // test that removes the option word relies on this.
        memset(&in, 0, sizeof(in));
        memset(&out, 0, sizeof(out));
        in.path = "/big/file";
        in.size = size;
        in.queryFlags = ZVINV_QUERY_SHA1;
        option = option_bits;
        // The fields are the status (starting at 0), input, output, user data and option word, in
        // that order. The malformed-query test builds its variants in the same order.
        payload = {0, &in, &out, &user, &option};
    }
};

}  // namespace

// Every case uses a fresh core, but the parsed values persist from one case to the next, so each
// case's expectations depend on the ones before it.
TEST(CoreArguments, PairsAreParsedUntilOneLacksItsValue)
{
    LogMask mask(0xff);
    const struct {
        const char *args;
        int enable, capacity, debug;
        const char *procfs;
    } cases[] = {
        {"procinfo_table_enable=0,procinfo_table_capacity=77,procfs_path=/p1,debug=3", 0, 77, 3, "/p1"},
        /* The bare word ends the parsing: procfs_path keeps its value. */
        {"procinfo_table_capacity=100,debug,procfs_path=/x", 0, 100, 3, "/p1"},
        /* Unknown keys are skipped; a value cut by a further "=" keeps its first part. */
        {"a=b,procinfo_table_enable=5=6,,debug=4", 5, 100, 4, "/p1"},
        {"=7,debug=9", 5, 100, 4, "/p1"},
        {"procinfo_table_enable=1,procinfo_table_capacity=20000,procfs_path=/proc,debug=0", 1,
         20000, 0, "/proc"},
    };
    // Example: in case 2, capacity becomes 100, then the bare "debug" ends the parsing. Debug
    // stays 3 and procfs_path stays "/p1" from case 1, so "/x" is never read. In case 4, the item
    // "=7" with an empty key also ends the parsing, so debug stays 4 instead of becoming 9.
    for (const auto &c : cases) {
        LogCapture log;
        MetaInvCore core;
        ASSERT_EQ(core.Init(c.args), 0) << c.args;
        metainv_settings_t s = MetaInvSettings();
        EXPECT_EQ(s.procinfo_table_enable, c.enable) << c.args;
        EXPECT_EQ(process_info_table_enable_from_parse, c.enable) << c.args;
        EXPECT_EQ(s.procinfo_table_capacity, c.capacity) << c.args;
        EXPECT_EQ(process_info_table_debug, c.debug) << c.args;
        EXPECT_STREQ(s.procfs_path, c.procfs) << c.args;
        // Every case logs the capacity, including the cases where the parsing stopped early.
        EXPECT_TRUE(log.Contains("[zv_am/5] | procinfo_table_capacity=" + std::to_string(c.capacity) +
                                 " | metainv_core:"))
            << c.args;
        core.Stop();
    }
    LogCapture log;
    MetaInvCore core;
    // A null argument string is accepted and skips the parsing completely; the check on the next
    // line shows that the capacity line is not written.
    ASSERT_EQ(core.Init(nullptr), 0);
    EXPECT_FALSE(log.Contains("procinfo_table_capacity=")) << "no argument string, no parsing";
    core.Stop();
}

// A second Init on the same core returns 0 and logs again. A separate core cannot take the engine
// while this one holds it, and gets -1.
TEST_F(Core, InitTwiceAndASecondEngine)
{
    LogCapture log;
    EXPECT_EQ(core->Init(""), 0);
    EXPECT_TRUE(log.Contains("[zv_am/4] | [METAINV] Metainv has initialized | metainv_core:"));
    MetaInvCore other;
    EXPECT_EQ(other.Init(""), -1) << "the engine is taken";
    EXPECT_TRUE(log.Contains("[zv_am/3] | [METAINV] Engine initialized failed: rc=101 | "));
}

// The limit in bytes comes from the hour slots only; the manual scan index is ignored.
TEST_F(Core, HashSizeLimitFromTheFirstQualifyingHour)
{
    EXPECT_EQ(core->HashSizeLimit(), UINT64_MAX) << "no limit before the first configuration";

    auto none = VmConfig({128});
    EXPECT_EQ(LimitAfter(none.get()), UINT64_MAX) << "every hour -1";

    // Example: slot 3 points at configuration 2, which does not exist, so it is skipped. Slot 5
    // points at configuration 1, which is 128 MiB, or 128 × 1048576 = 134217728 bytes. Slot 6
    // would give 64 MiB, but it is never reached.
    auto vm = VmConfig({64, 128});
    vm->am_assignment.realtime_scan_index[3] = 2; /* beyond the configurations: skipped */
    vm->am_assignment.realtime_scan_index[5] = 1;
    vm->am_assignment.realtime_scan_index[6] = 0;
    vm->am_assignment.manual_scan_index = 0; /* only the hour slots count */
    {
        LogCapture log;
        EXPECT_EQ(LimitAfter(vm.get()), 134217728u);
        EXPECT_TRUE(log.Contains("[zv_am/7] | [METAINV] Hash Size Limit for is 134217728 | "));
    }

    /* 4096 MiB is 4 GiB, not 0. */
    auto large = VmConfig({4096});
    large->am_assignment.realtime_scan_index[0] = 0;
    EXPECT_EQ(LimitAfter(large.get()), 4294967296u);
    auto huge = VmConfig({0xffffffffu});
    huge->am_assignment.realtime_scan_index[167] = 0;
    EXPECT_EQ(LimitAfter(huge.get()), 0xffffffffull * 1048576u);

    /* The first qualifying hour points at a missing configuration: nothing changes. */
    auto missing = VmConfig({1, 2});
    kesp_event_free_am_config(missing->am_configs[1]);
    missing->am_configs[1] = nullptr;
    missing->am_assignment.realtime_scan_index[0] = 1;
    missing->am_assignment.realtime_scan_index[1] = 0;
    EXPECT_EQ(LimitAfter(missing.get()), 0xffffffffull * 1048576u);

    // A configuration event without a payload still returns 0 and leaves the limit unchanged.
    EXPECT_EQ(Send(KESP_EVENT_DISPATCHER_VM_CONFIG, nullptr), 0);
    {
        // While kesp_running_on_zvva is 1, a valid configuration leaves the limit where it was.
        // Once the scope ends, the same configuration gives 128 MiB again.
        ScopedInt zvva(kesp_running_on_zvva, 1);
        EXPECT_EQ(LimitAfter(vm.get()), 0xffffffffull * 1048576u) << "the appliance keeps no limit";
    }
    EXPECT_EQ(LimitAfter(vm.get()), 134217728u);
}

// With a 1 MiB limit (1048576 bytes), only platform 1 skips files. A file exactly at the limit is
// still hashed, so the skip needs a size strictly over it. Setting every other option bit does not
// lift the limit.
TEST_F(Core, SizeLimitAppliesOnPlatformOneUnlessLifted)
{
    auto vm = VmConfig({1});
    vm->am_assignment.realtime_scan_index[0] = 0;
    ASSERT_EQ(LimitAfter(vm.get()), 1048576u);

    const struct {
        const char *name;
        int platform;
        uint64_t size;
        uint32_t option;
        bool hashed;
    } cases[] = {
        {"platform 1, over the limit", 1, 1048577, 0, false},
        {"platform 1, at the limit", 1, 1048576, 0, true},
        {"platform 1, over, limit lifted", 1, 1048577, METAINV_OPTION_NO_SIZE_LIMIT, true},
        {"platform 1, other option bits", 1, 1048577, 0xfffffffeu, false},
        {"platform 2, over the limit", 2, 1048577, 0, true},
        {"platform 0, over the limit", 0, 1048577, 0, true},
    };
    for (const auto &c : cases) {
        ScopedInt platform(kesp_running_platform, c.platform);
        // The hash cache is flushed so that no digest left by an earlier case can answer this one.
        zvinv_flush_cache(ZVINV_CACHE_HASH);
        QueryFixture q(c.size, c.option);
        LogCapture log;
        // A skipped file is not an error: both the event and the status return 0. Only the SHA1
        // flag is missing from the output.
        EXPECT_EQ(Send(KESP_EVENT_METAINV_QUERY, &q.payload), 0) << c.name;
        EXPECT_EQ(q.payload.rc, 0) << c.name;
        EXPECT_EQ((q.out.queryFlags & ZVINV_QUERY_SHA1) != 0, c.hashed) << c.name;
        EXPECT_EQ(log.Contains("[zv_am/7] | [METAINV] skip file /big/file(size=1048577, limit=1048576) | "),
                  !c.hashed)
            << c.name;
        if (c.hashed) {
            EXPECT_EQ(Hex(q.out.fileSHA1, 20), DigestHex("sha1", "abc")) << c.name;
        }
    }
    /* No option word at all reads as 0. */
    ScopedInt platform(kesp_running_platform, 1);
    QueryFixture q(1048577);
    // Without an option word, platform 1 applies the limit, so the file is skipped and no output
    // flag is set at all.
    q.payload.option = nullptr;
    EXPECT_EQ(Send(KESP_EVENT_METAINV_QUERY, &q.payload), 0);
    EXPECT_EQ(q.out.queryFlags, 0u);
}

// A null payload fails without any status. A payload missing its input, output or user data fails
// with status 3, and each of them logs once.
TEST_F(Core, MalformedQueriesFail)
{
    LogCapture log;
    EXPECT_EQ(Send(KESP_EVENT_METAINV_QUERY, nullptr), -1);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [METAINV] Invalid data for KESP_EVENT_METAINV_QUERY event | "));

    QueryFixture q(3);
    MetaInvQueryData_t variants[] = {
        {0, nullptr, &q.out, &q.user, &q.option},
        {0, &q.in, nullptr, &q.user, &q.option},
        {0, &q.in, &q.out, nullptr, &q.option},
    };
    for (auto &v : variants) {
        EXPECT_EQ(Send(KESP_EVENT_METAINV_QUERY, &v), -1);
        EXPECT_EQ(v.rc, 3);
    }
    EXPECT_EQ(log.Count("[zv_am/3] | [METAINV] Invalid query meta parameters | metainv_core:"), 3u);

    /* A computation that fails reaches the sender through the status. */
    q.file.fail_at = 0;
    EXPECT_EQ(Send(KESP_EVENT_METAINV_QUERY, &q.payload), 0);
    EXPECT_EQ(q.payload.rc, 1);
    EXPECT_TRUE(log.Contains("[zv_am/7] | [METAINV] zvinv_query rc=1, queryData->rc=1 | "));
}

// These event types are accepted quietly and leave the result untouched. An unknown type is logged
// but still returns 0.
TEST_F(Core, OtherEventsAndCredentials)
{
    LogCapture log;
    for (uint32_t type : {0x11900du, 0x419003u, 0x419004u, 0x419005u, 0x119102u, 0x119104u, 0x119108u}) {
        Event event(type);
        EXPECT_EQ(core->ReceiveEvent(event.get()), 0) << std::hex << type;
        EXPECT_EQ(event.get()->result, nullptr) << std::hex << type;
    }
    EXPECT_FALSE(log.Contains("Unsupported event"));
    EXPECT_EQ(Send(0x419abcu), 0);
    EXPECT_TRUE(log.Contains("[zv_am/4] | [METAINV] Unsupported event: 419abc | "));

    EXPECT_EQ(Send(KESP_EVENT_METAINV_QUERY_CREDENTIAL, nullptr), -1);
    EXPECT_TRUE(log.Contains(
        "[zv_am/3] | [METAINV] Invalid send_data of KESP_EVENT_METAINV_QUERY_CREDENTIAL event | "));
    // The caller's map is filled in place, keyed by id. The first answer comes from the cache
    // while a lookup runs in the background, so the test sends again until the name appears.
    std::map<int32_t, std::string> users = {{0, "x"}};
    MetaUtilQueryCredentialOption_t option = {&users, nullptr};
    EXPECT_EQ(Send(KESP_EVENT_METAINV_QUERY_CREDENTIAL, &option), 0);
    EXPECT_EQ(users[0], "") << "answered from the (still empty) cache";
    EXPECT_TRUE(WaitFor([&] {
        Send(KESP_EVENT_METAINV_QUERY_CREDENTIAL, &option);
        return !users[0].empty();
    }));
}

// The metrics body is read at fixed offsets. The byte at 576 sits just past the module's
// text-and-counter area and must not be written.
TEST_F(Core, MetricsFillTheModulesFields)
{
    EventDispatchResult *result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_METRICS);
    ASSERT_NE(result, nullptr);
    uint8_t *body = static_cast<uint8_t *>(result->body);
    // The counter is copied out with memcpy, so reading it does not depend on the body's
    // alignment.
    auto counter = [&](size_t offset) {
        int64_t v;
        memcpy(&v, body + offset, sizeof(v));
        return v;
    };
    QueryFixture q(3);
    // One query first, so that the counters the test expects to be at least 1 have been counted.
    ASSERT_EQ(Send(KESP_EVENT_METAINV_QUERY, &q.payload), 0);

    body[576] = 0xee; /* the neighbour stays as it is */
    EXPECT_EQ(Send(KESP_EVENT_DISPATCHER_GET_METRICS, nullptr, result), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(body + 456), "1.1.1035");
    EXPECT_GE(counter(488), 1) << "cacheQuery";
    EXPECT_GE(counter(496), 1) << "cacheMiss";
    EXPECT_GE(counter(696), 1) << "numOfHelpFuncCalled";
    EXPECT_EQ(body[576], 0xee);

    /* The engine fails to answer: the module's fields read zero, the event succeeds. */
    LogCapture log;
    // The module's area is filled with 0xff first, so zeros afterwards prove that the core wrote
    // them.
    memset(body + 456, 0xff, 576 - 456);
    memset(body + 696, 0xff, 16);
    // The engine is shut down beneath the core, so its metrics call fails while the core itself is
    // still active.
    zvinv_deinit();
    EXPECT_EQ(Send(KESP_EVENT_DISPATCHER_GET_METRICS, nullptr, result), 0);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [METAINV] Get MetaInv Engine Metrics failed: rc=100 | "));
    for (size_t offset = 456; offset < 576; ++offset)
        ASSERT_EQ(body[offset], 0) << offset;
    EXPECT_EQ(counter(696), 0);
    EXPECT_EQ(counter(704), 0);

    /* Without a valid type-6 result: -1. */
    EventDispatchResult *wrong = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_QUERY_VM);
    // Both a result of another type and a missing result are refused, with one log line each.
    EXPECT_EQ(Send(KESP_EVENT_DISPATCHER_GET_METRICS, nullptr, wrong), -1);
    EXPECT_EQ(Send(KESP_EVENT_DISPATCHER_GET_METRICS, nullptr, nullptr), -1);
    EXPECT_EQ(log.Count("[METAINV] Invalid result_data of KESP_EVENT_DISPATCHER_GET_METRICS event"), 2u);
    EventDispatchResultFree(wrong);
    EventDispatchResultFree(result);
}

TEST_F(Core, StopWaitsForEventsInFlightThenRejects)
{
    /* A query whose plug-in blocks in its read until released. */
    static std::atomic<bool> reading{false};
    // The atomics are static because the read callback is a lambda without captures, used as a
    // plain function pointer, so it can only reach statics.
    static std::atomic<bool> release{false};
    reading = false;
    release = false;
    QueryFixture q(3);
    q.io.cf_Read = [](void *priv, char *buffer, uint32_t length, uint32_t *count) {
        reading = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        MemFile *f = static_cast<MemFile *>(priv);
        // The read copies from the current position, at most up to the end of the data, and
        // advances the position, so later reads see the rest and then 0 bytes.
        size_t n = std::min<size_t>(length, f->data.size() - f->pos);
        memcpy(buffer, f->data.data() + f->pos, n);
        f->pos += n;
        *count = static_cast<uint32_t>(n);
        return 0;
    };
    // The query runs on its own thread, so Stop can be called while it is still inside the core.
    std::thread query([&] { Send(KESP_EVENT_METAINV_QUERY, &q.payload); });
    ASSERT_TRUE(WaitFor([] { return reading.load(); }));
    EXPECT_EQ(core->InFlight(), 1);

    LogCapture log;
    // The release comes only once Stop has logged that it is waiting, so the test covers a wait
    // that actually ends with the thread leaving.
    std::thread releaser([&] {
        /* once the stop waits: well inside the module's share of the stop budget */
        (void)WaitFor([&] { return log.Contains("[METAINV] Waiting for threads(1) to leave"); });
        release = true;
    });
    EXPECT_EQ(core->Stop(), 0);
    query.join();
    releaser.join();
    EXPECT_TRUE(log.Contains("[zv_am/7] | [METAINV] Waiting for threads(1) to leave, retry=0 | "));
    EXPECT_TRUE(log.Contains("[zv_am/4] | [METAINV] All threads leaves successfully, retry="));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [METAINV] Engine de-initialized successfully | "));
    EXPECT_EQ(q.payload.rc, 0) << "the query in flight finished normally";
    EXPECT_EQ(core->InFlight(), 0);

    // After Stop the state is no longer active, so new events are refused with -1. A second Stop
    // still returns 0 and logs that it has stopped.
    EXPECT_EQ(Send(KESP_EVENT_METAINV_QUERY, &q.payload), -1);
    EXPECT_TRUE(log.Contains("[zv_am/4] | [METAINV] Reject event due to state is not active, state=0 | "));
    EXPECT_EQ(core->Stop(), 0);
    EXPECT_TRUE(log.Contains("[zv_am/4] | [METAINV] Metainv has stopped | "));
}

// The read stays blocked until after Stop. Under the fake clock, Stop spends exactly the module's
// share of the stop budget, then gives up with one thread still working and returns 0.
TEST_F(Core, ForcedStopWhenAnEventDoesNotLeave)
{
    static std::atomic<bool> reading{false};
    static std::atomic<bool> release{false};
    reading = false;
    release = false;
    QueryFixture q(3);
    // A count of 0 ends the data, so the query can finish as soon as it is released.
    q.io.cf_Read = [](void *, char *, uint32_t, uint32_t *count) {
        reading = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *count = 0;
        return 0;
    };
    std::thread query([&] { Send(KESP_EVENT_METAINV_QUERY, &q.payload); });
    ASSERT_TRUE(WaitFor([] { return reading.load(); }));
    LogCapture log;
    {
        FakeClock clock;
        const uint64_t start = clock.Mono();
        EXPECT_EQ(core->Stop(), 0);
        EXPECT_EQ(clock.Mono() - start, KESP_STOP_SHARE_METAINV_MS * KESP_CLOCK_NS_PER_MS)
            << "the module's share of the stop budget";
    }
    EXPECT_TRUE(log.Contains("[zv_am/3] | [METAINV] Forced to stop, still 1 working threads | "));
    // The abandoned query still leaves normally once it is released, and the in-flight count
    // returns to 0.
    release = true;
    query.join();
    EXPECT_EQ(core->InFlight(), 0);
}

/* A credential lookup (NSS) that does not return: the stop waits for the cache's thread
 * only the module's share, the module is destroyed, and the lookup that comes back
 * later stores its name into the part that the thread was left, then frees it. */
namespace {
// Blocks the background lookup until Release. The flags are read and written only under the mutex,
// and each change notifies the condition variable.
struct HeldLookup {
    static std::mutex mutex;
    static std::condition_variable changed;
    static bool entered;
    static bool released;
    static bool Lookup(int, int32_t, std::string &name)
    {
        std::unique_lock<std::mutex> g(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(g, [] { return released; });
        name = "late";
        return true;
    }
    static void Release()
    {
        std::lock_guard<std::mutex> g(mutex);
        released = true;
        changed.notify_all();
    }
};
/* Installs the held lookup for its lifetime; the real one comes back at its end. */
struct HeldLookupInstalled {
    // Both flags are reset before the lookup is installed, so a run left over from an earlier test
    // cannot look like this one's.
    HeldLookupInstalled() : saved(CredentialCache::LookupFunction)
    {
        {
            std::lock_guard<std::mutex> g(HeldLookup::mutex);
            HeldLookup::entered = false;
            HeldLookup::released = false;
        }
        CredentialCache::LookupFunction = &HeldLookup::Lookup;
    }
    // The held lookup is released before the real one is restored, so a lookup still blocked at
    // the end of the test can finish.
    ~HeldLookupInstalled()
    {
        HeldLookup::Release();
        CredentialCache::LookupFunction = saved;
    }
    bool (*saved)(int, int32_t, std::string &);
};
std::mutex HeldLookup::mutex;
std::condition_variable HeldLookup::changed;
bool HeldLookup::entered = false;
bool HeldLookup::released = false;
}  // namespace

TEST_F(Core, StopGivesUpOnAHeldCredentialLookupThenTheLateThreadFreesItsPart)
{
    // Starts only once no earlier test has a thread left behind, so the count of 1 later belongs
    // to this test.
    ASSERT_TRUE(WaitFor([] { return kesp_stop_gate_left_behind() == 0; }));
    HeldLookupInstalled held;
    // Returns the empty cached name at once; the held lookup runs in the background.
    EXPECT_EQ(core->Credentials().QueryCredentialByType(METACRED_TYPE_USER, 4242), "");
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> g(HeldLookup::mutex);
        return HeldLookup::entered;
    }));

    LogCapture log;
    {
        FakeClock clock;
        const uint64_t start = clock.Mono();
        // The stop waits the module's share for the busy lookup thread, not for the lookup itself,
        // and logs that the cache is released without it.
        EXPECT_EQ(core->Stop(), 0);
        EXPECT_EQ(clock.Mono() - start, KESP_STOP_SHARE_METAINV_MS * KESP_CLOCK_NS_PER_MS)
            << "the module's share of the stop budget, not the lookup";
    }
    EXPECT_TRUE(log.Contains("[zv_am/5] | [METACRED] Waiting for async query credential thread to stop ... | "));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [METACRED] Async query credential thread still busy 200 ms after the "
                             "stop: the cache is released without it | "));
    EXPECT_FALSE(log.Contains("[METACRED] Async query credential thread stopped ..."));
    EXPECT_TRUE(log.Contains("[zv_am/5] | [METAINV] Engine de-initialized successfully | "));

    // Destroying the module while the lookup is still held leaves exactly one part behind for the
    // late thread.
    core.reset(); /* the module's destroy: the cache leaves its part to the late thread */
    EXPECT_EQ(kesp_stop_gate_left_behind(), 1);
    {
        // The release lets the late thread store its name and finish. The counter is checked while
        // the hold keeps the tail waiting, then the hold is opened and the test waits for it to be
        // gone.
        GateTailHold tail;
        tail.Arm();
        HeldLookup::Release();
        ASSERT_TRUE(tail.WaitHeld(10000)) << "the late thread ends";
        EXPECT_EQ(kesp_stop_gate_left_behind(), 0);
        tail.Open();
        ASSERT_TRUE(tail.WaitGone(10000));
    }
    EXPECT_TRUE(log.Contains("[METACRED] Exit async query credential thread"));
}

/* The module's entry, as the module manager looks it up. */
extern "C" kesp_module_ope *get_kesp_operations(void);

/* The slots that need a context refuse a missing one, each with one line that names
 * it; the slots without a context still answer. */
TEST(ModuleTable, SlotsWithoutAContextLogAndFail)
{
    // Without a context, start, stop and receive_event return -1. Those three and notify_stop each
    // log one line. Destroy and crash log nothing, which makes four lines in all, while the id
    // slots still answer.
    LogMask mask(0xff);
    LogCapture log;
    kesp_module_ope &ope = *get_kesp_operations();
    EXPECT_EQ(ope.start(nullptr), -1);
    EXPECT_EQ(ope.stop(nullptr), -1);
    kesp_event *event = kesp_event_alloc(0);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(ope.receive_event(nullptr, event, nullptr, nullptr), -1);
    kesp_event_release(event);
    ope.notify_stop(nullptr);
    ope.destroy(nullptr);
    ope.crash(nullptr);
    EXPECT_EQ(ope.interested_event(nullptr), KESP_EVENT_METAINV);
    EXPECT_EQ(ope.module_id(), KESP_EVENT_METAINV);

    const std::string frame = "[zv_am/3] | [METAINV] Can not find module ctx | metainv_module:";
    const char *const slots[] = {"metainv_start", "metainv_stop", "metainv_receive_event",
                                 "metainv_notify_stop"};
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        const std::string tail = std::string(":") + slots[i];
        EXPECT_EQ(line.compare(0, frame.size(), frame), 0) << line;
        ASSERT_GT(line.size(), frame.size() + tail.size()) << line;
        EXPECT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
        // Between the fixed frame and the slot name there may only be digits.
        const std::string number = line.substr(frame.size(), line.size() - frame.size() - tail.size());
        EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << line;
    }
}
