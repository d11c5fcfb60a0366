/* The AM scan module's shell: the options of its argument string, and its life loaded
 * the daemon's way, through the module manager beside the event dispatcher. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "amscan_core.h"
#include "kesp_test_support.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_module.h"

// Tests the AM scan module from four sides: ParseArg against a table of argument strings, together
// with its log lines and its cut of long text; the ordering and dump width of cache keys; which
// real-time verdicts UpdateScanCacheByEvent stores and IsEventInScanCache then finds, including
// LRU eviction at 10000 entries; and the operation table from get_kesp_operations, called first
// with no context and then loaded through the module manager beside the dispatcher. The cache
// tests share the static AMScanCacheMap, so their fixture flushes it around every test and clears
// kesp_running_on_zvva.
extern "C" kesp_module_ope *get_kesp_operations(void);

namespace {

TEST(AmscanOptions, ArgumentStrings)
{
    // Expected state after ParseArg; the empty first row gives the defaults the other rows are
    // compared against (enable -1, one worker, queue 16384, pause 150000, rest 10000, container
    // check 1, two images, two storage entries).
    const struct {
        const char *args;
        int64_t enable;
        uint64_t workers, queue, pause, rest;
        int64_t container;
        size_t images, storage;
    } cases[] = {
        {"", -1, 1, 16384, 150000, 10000, 1, 2, 2},
        {"deferred_scan_workers=4,bogus,deferred_scan_queue_size=10", -1, 4, 16384, 150000, 10000,
         1, 2, 2},
        {"deferred_scan_enable=-1,deferred_scan_queue_size=7", -1, 1, 7, 150000, 10000, 1, 2, 2},
        {"deferred_scan_enable=0,_deferred_scan_pause_interval=5,_deferred_scan_rest_interval=6",
         0, 1, 16384, 5, 6, 1, 2, 2},
        {"deferred_scan_enable=1=9,isContainerCheckEnabled=x", 1, 1, 16384, 150000, 10000, 0, 2,
         2},
        {"containerImg=/a,containerImg=/b,containerStorage=/s/", -1, 1, 16384, 150000, 10000, 1,
         3, 3},
        {"unknown=3,deferred_scan_workers=2", -1, 2, 16384, 150000, 10000, 1, 2, 2},
        {"deferred_scan_workers=2,=5,deferred_scan_queue_size=9", -1, 2, 16384, 150000, 10000, 1,
         2, 2},
        {"deferred_scan_workers=2,deferred_scan_queue_size==9", -1, 2, 16384, 150000, 10000, 1, 2,
         2},
    };
    // Bare tokens, unknown or empty names and values starting with a second '=' leave fields at
    // their defaults, while "1=9" still yields 1 and a non-numeric container flag yields 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // A fresh core per row, so no row sees options parsed by an earlier one.
        AmscanCore core;
        core.ParseArg(c.args);
        EXPECT_EQ(core.deferred_scan_enable, c.enable);
        EXPECT_EQ(core.deferred_scan_workers, c.workers);
        EXPECT_EQ(core.deferred_scan_queue_size, c.queue);
        EXPECT_EQ(core.deferred_scan_pause_interval, c.pause);
        EXPECT_EQ(core.deferred_scan_rest_interval, c.rest);
        EXPECT_EQ(core.container_check_enabled, c.container);
        EXPECT_EQ(core.container_images.size(), c.images);
        EXPECT_EQ(core.container_storage.size(), c.storage);
    }
}

TEST(AmscanOptions, SecondContainerImageWinsAndLinesAreLogged)
{
    LogMask mask(0xff);
    LogCapture log;
    AmscanCore core;
    // Two containerImg entries leave three images, not four, with "/b" last: the later entry takes
    // the one added slot.
    core.ParseArg("containerImg=/a,containerImg=/b");
    ASSERT_EQ(core.container_images.size(), 3u);
    EXPECT_EQ(core.container_images.back(), "/b");
    // Each option is logged at level 5 with its final value, and an option never given
    // (containerStorage) appears with nothing after the '='.
    EXPECT_TRUE(log.Contains("[zv_am/5] | deferred_scan_enable=-1 |"));
    EXPECT_TRUE(log.Contains("[zv_am/5] | containerImg=/b |"));
    EXPECT_TRUE(log.Contains("[zv_am/5] | containerStorage= |"));
}

TEST(AmscanOptions, NoArgumentsLogsNothingAndLongTextIsCut)
{
    LogMask mask(0xff);
    LogCapture log;
    AmscanCore core;
    core.ParseArg(nullptr);
    // A null argument string produces none of the per-option lines.
    EXPECT_EQ(log.Count("deferred_scan_enable="), 0u);

    /* 600 characters; the workers value straddles character 511: "123" is kept. */
    const std::string name = "deferred_scan_workers=";
    // Worked numbers: name is 22 characters and "containerStorage=" plus the comma is 18, so the
    // filler is 468 and the prefix reaches 486 + 22 = 508. "1234567" then starts at index 508, and
    // a cut to 511 characters keeps only "123".
    std::string args = "containerStorage=" + std::string(508 - name.size() - 18, 'p') + ",";
    ASSERT_EQ(args.size() + name.size(), 508u);
    args += name + "1234567";
    // The '9' padding lies wholly past the cut and must not reach the workers value.
    args.resize(600, '9');
    AmscanCore cut;
    cut.ParseArg(args.c_str());
    EXPECT_EQ(cut.deferred_scan_workers, 123u);
}

// Builds a key from path, size and mtime, the three fields the cache lookups below compare.
AMScanCacheKey Key(const char *path, uint64_t size, uint64_t mtime)
{
    AMScanCacheKey key;
    key.GenerateCacheKey(path, size, mtime);
    return key;
}

TEST(AmscanCache, KeysOrderBySizeThenTimeThenPath)
{
    // a has the smallest size, so it sorts first despite path "z" and time 9; b < c differ only in
    // time and c < d only in path.
    AMScanCacheKey a = Key("z", 1, 9), b = Key("a", 2, 0), c = Key("a", 2, 1), d = Key("b", 2, 1);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_TRUE(c < d);
    EXPECT_FALSE(d < c);
    // The order is strict: a key is never less than itself.
    EXPECT_FALSE(c < c);
    EXPECT_EQ(AmscanCore::AMScanCacheMap.GetCacheType(), KESP_LRUCACHE_TYPE_LRU);
    std::string out;
    AMScanCacheKey::DumpAMScanCacheNode(a, std::string(5000, 'p'), out);
    // A dump of a 5000-character value is cut to 4095 characters.
    EXPECT_EQ(out.size(), 4095u);
}

/* A real-time request for path with an event whose result carries a verdict. */
struct CacheCase {
    // A result_type of 0 leaves the event without a result; kind becomes the request's
    // profile_type.
    CacheCase(const char *path, uint32_t result_type, uint32_t action, uint16_t kind = 1)
    {
        event = kesp_event_alloc(0);
        if (result_type != 0) {
            EventDispatchResult *r = EventDispatchResultCreate(result_type);
            r->action = action;
            event->result = r;
            event->result_free = EventDispatchResultFree;
        }
        // Zeroing first leaves every request field not set here at zero.
        memset(&request, 0, sizeof(request));
        request.profile_type = kind;
        // The request only points at the caller's path, which must stay alive while the request is
        // used.
        request.target = const_cast<char *>(path);
        // Size 10 and m 77 are the values the lookups pass, so a lookup with either changed must
        // miss.
        request.target_size = 10;
        request.m = 77;
    }
    ~CacheCase() { kesp_event_release(event); }
    kesp_event *event;
    kesp_scan_request request;
};

class AmscanCacheTest : public ::testing::Test {
protected:
    void SetUp() override { AmscanCore::AMScanCacheMap.FlushCache(); }
    void TearDown() override
    {
        AmscanCore::AMScanCacheMap.FlushCache();
        // Restores the flag that ChangedFilesMissAndLogLines sets, since it is shared by later
        // tests.
        kesp_running_on_zvva = 0;
    }
};

TEST_F(AmscanCacheTest, OnlyCleanRealTimeVerdictsAreCached)
{
    const struct {
        uint32_t result_type, action;
        uint16_t kind;
        bool cached;
    } cases[] = {
        {1, 1, 1, true},  {1, 2, 1, false}, {1, 3, 1, false},
        {5, 1, 1, false}, {0, 1, 1, false}, {1, 1, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.result_type << "/" << c.action << "/" << c.kind);
        // Flushing per row keeps an entry stored by an earlier row from satisfying this row's
        // lookup.
        AmscanCore::AMScanCacheMap.FlushCache();
        CacheCase cc("/f", c.result_type, c.action, c.kind);
        AmscanCore::UpdateScanCacheByEvent(cc.event, &cc.request);
        EXPECT_EQ(AmscanCore::IsEventInScanCache(cc.event, "/f", 10, 77), c.cached);
    }
    // Null event and request must be tolerated, and a null event never hits.
    AmscanCore::UpdateScanCacheByEvent(nullptr, nullptr);
    EXPECT_FALSE(AmscanCore::IsEventInScanCache(nullptr, "/f", 10, 77));
}

TEST_F(AmscanCacheTest, ChangedFilesMissAndLogLines)
{
    LogMask mask(0xff);
    LogCapture log;
    CacheCase cc("/f", 1, 1);
    AmscanCore::UpdateScanCacheByEvent(cc.event, &cc.request);
    EXPECT_TRUE(log.Contains("[zv_am/7] | [AMSCAN] Add AMRT cache, target=/f |"));
    EXPECT_TRUE(AmscanCore::IsEventInScanCache(cc.event, "/f", 10, 77));
    EXPECT_TRUE(log.Contains("[zv_am/7] | [AMSCAN] Hit AMRT cache, skip scanning, target=/f |"));
    // Size, m and path each take part in the match; changing any one of them misses.
    EXPECT_FALSE(AmscanCore::IsEventInScanCache(cc.event, "/f", 11, 77));
    EXPECT_FALSE(AmscanCore::IsEventInScanCache(cc.event, "/f", 10, 78));
    EXPECT_FALSE(AmscanCore::IsEventInScanCache(cc.event, "/g", 10, 77));
    // While the flag is set, lookups miss even for a stored entry and updates store nothing, as
    // the later lookup of "/h" shows.
    kesp_running_on_zvva = 1;
    EXPECT_FALSE(AmscanCore::IsEventInScanCache(cc.event, "/f", 10, 77));
    CacheCase other("/h", 1, 1);
    AmscanCore::UpdateScanCacheByEvent(other.event, &other.request);
    kesp_running_on_zvva = 0;
    EXPECT_FALSE(AmscanCore::IsEventInScanCache(cc.event, "/h", 10, 77));
}

TEST_F(AmscanCacheTest, LookupCountsAsUseForEviction)
{
    CacheCase cc("/x", 1, 1);
    for (uint64_t i = 0; i < 10000; ++i) {
        std::string path = "/f" + std::to_string(i);
        // The same request is reused, only its target repointed at a string that lives through the
        // call.
        cc.request.target = const_cast<char *>(path.c_str());
        AmscanCore::UpdateScanCacheByEvent(cc.event, &cc.request);
    }
    EXPECT_EQ(AmscanCore::AMScanCacheMap.Size(), 10000u);
    // Filling 10000 distinct paths leaves the cache at exactly 10000, and this hit makes "/f0" the
    // most recently used entry.
    EXPECT_TRUE(AmscanCore::IsEventInScanCache(cc.event, "/f0", 10, 77)); /* now newest */
    std::string path = "/new";
    cc.request.target = const_cast<char *>(path.c_str());
    // At capacity, the insert evicts the least recently used entry, which is now "/f1" rather than
    // "/f0".
    AmscanCore::UpdateScanCacheByEvent(cc.event, &cc.request);
    EXPECT_EQ(AmscanCore::AMScanCacheMap.Size(), 10000u);
    EXPECT_TRUE(AmscanCore::IsEventInScanCache(cc.event, "/f0", 10, 77));
    EXPECT_FALSE(AmscanCore::IsEventInScanCache(cc.event, "/f1", 10, 77));
    EXPECT_TRUE(AmscanCore::IsEventInScanCache(cc.event, "/new", 10, 77));
}

TEST(AmscanModule, SlotsWithoutContext)
{
    LogMask mask(0xff);
    LogCapture log;
    kesp_module_ope *ops = get_kesp_operations();
    ASSERT_NE(ops, nullptr);
    // Module id and interested events are the same value, and both are returned without a context.
    EXPECT_EQ(ops->module_id(), 0x500400u);
    EXPECT_EQ(ops->interested_event(nullptr), 0x500400u);
    // Without a context, start and receive_event fail with -1, crash only logs, and destroy must
    // return quietly.
    EXPECT_EQ(ops->start(nullptr), -1);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [AMSCAN] Cannot find module context |"));
    EXPECT_EQ(ops->receive_event(nullptr, nullptr, nullptr, nullptr), -1);
    ops->crash(nullptr);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [AMSCAN] AMSCAN is crashed |"));
    ops->destroy(nullptr);
}

TEST(AmscanModule, LoadedThroughTheManager)
{
    LogMask mask(0xff);
    LogCapture log;
    {
        // The dispatcher is loaded in the outer scope so it outlives the AM scan module, whose
        // inner scope ends first.
        ManagedModule dispatcher(KESP_EVENT_DISPATCHER, DISPATCHER_MODULE_PATH);
        {
            ManagedModuleOf<AmscanCore> module(KESP_EVENT_AMSCAN, AMSCAN_MODULE_PATH,
                                               "deferred_scan_workers=3");
            ASSERT_NE(module.Get(), nullptr);
            // The option string given to the manager reaches ParseArg.
            EXPECT_EQ(module.Get()->deferred_scan_workers, 3u);
            EXPECT_TRUE(log.Contains("[zv_am/3] | [AMSCAN] AMSCAN is inited |"));
            // Even with the module's context, receive_event with null arguments returns -1.
            EXPECT_EQ(module.Record()->ope->receive_event(module.Get(), nullptr, nullptr, nullptr),
                      -1);
            // Waiting lets queued work finish before the module is unloaded at the end of the
            // scope.
            WaitForIdle();
        }
        WaitForIdle();
        EXPECT_TRUE(log.Contains("[zv_am/7] | [AMSCAN] Stopping AMSCAN |"));
        EXPECT_TRUE(log.Contains("[zv_am/7] | [AMSCAN] AMSCAN stopped |"));
        // Stopping must be logged before stopped.
        EXPECT_LT(log.IndexOf("[AMSCAN] Stopping AMSCAN"), log.IndexOf("[AMSCAN] AMSCAN stopped"));
    }
    WaitForIdle();
}

}  // namespace
