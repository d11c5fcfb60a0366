/* Scans on clones of one configured engine in parallel threads, while clones come and
 * go and the manager that loaded the patterns is retired. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brenic/brenic.h"
#include "brenic_test_util.h"
#include "kesp_test_support.h"

using namespace brenic_test;

namespace {

// Per-scan tallies reached through pfcb_UserData; each scan has its own, so no two threads write
// to the same one.
struct Counts {
    int detections = 0;
    int calls = 0;
};

// Counts every callback, and each positive status at scan time as a detection.
int CountCalls(KXHANDLE, KXPFCB *pfcb, int time, int32_t *)
{
    Counts *c = static_cast<Counts *>(pfcb->pfcb_UserData);
    ++c->calls;
    if (time == KX_TIME_SCAN && pfcb->pfcb_Status > 0)
        ++c->detections;
    return 0;
}

} // namespace

TEST(BrenicConcurrency, ClonesOfOneEngineScanInParallel)
{
    ScratchDir dir;
    std::vector<std::string> rows;
    // Fifty signatures, PARMARK1000 to PARMARK1049, named Par_0 to Par_49.
    for (int i = 0; i < 50; ++i)
        rows.push_back("sig text:PARMARK" + std::to_string(1000 + i) + " Par_" + std::to_string(i) +
                       " 0 Virus 3 2");
    dir.Write(PatternFileName("qrd$kfm.", 100), PatternText(100, rows));

    KXHANDLE manager = nullptr, configured = nullptr;
    ASSERT_EQ(KXInit(0, "KES", nullptr, &manager), 0);
    ASSERT_EQ(KXSetPatternPath(manager, dir.Path().c_str()), 0);
    ASSERT_EQ(KXReadVirusPattern(manager, nullptr, "qrd$kfm.", nullptr), 0);
    ASSERT_EQ(KXInit(0, "KES", nullptr, &configured), 0);
    // configured shares the manager's patterns instead of reading the files, so the manager can
    // quit right after.
    ASSERT_EQ(KXReadVirusPattern(configured, manager, nullptr, nullptr), 0);
    ASSERT_EQ(KXSetProcessFileCallBackFunc(configured, CountCalls), 0);
    ASSERT_EQ(KXQuit(manager), 0) << "the configured engine keeps the shared patterns";

    const int kThreads = 8;
    const int kScans = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kScans; ++i) {
                KXHANDLE clone = nullptr;
                if (KXInit(0, "KES", configured, &clone) != 0 ||
                    KXReadVirusPattern(clone, configured, nullptr, nullptr) != 0) {
                    ++failures;
                    continue;
                }
                MemFile file;
                // Half of the scans put a marker in b.txt: for t=1 and i=3 the sum is even, so
                // b.txt holds ..PARMARK1003; since i stays below 40, the marker is one of the
                // loaded ones.
                bool infected = (t + i) % 2 == 0;
                file.data = Pack({{"a.txt", std::string(5000, 'x')},
                                  {"b.txt", infected ? "..PARMARK" + std::to_string(1000 + i) : "ok"}});
                // Chunks of 777 bytes split the 5000-byte member across several reads.
                file.chunk = 777;
                KXIOPlugIn io = file.Plugin();
                RESOURCE *res = nullptr;
                Counts counts;
                if (KXOpenResource(&io, KX_RESOURCE_IOPLUGIN, 0, 0, 0, &res) != 0) {
                    ++failures;
                } else {
                    KXSCANTARGET target = {"/t", "/t", res, KX_RESOURCE_IOPLUGIN};
                    // A scan of the two-member pack must make 3 callback calls and count one
                    // detection exactly when b.txt is infected.
                    if (KXScanResource(clone, &target, &counts) != 0 || counts.calls != 3 ||
                        counts.detections != (infected ? 1 : 0))
                        ++failures;
                    KXCloseResource(res);
                }
                if (KXQuit(clone) != 0)
                    ++failures;
            }
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(KXQuit(configured), 0);
    // Once every handle has quit, the counts of live engines, resources and pattern sets must be
    // back to zero.
    brenic_standin_counters counters;
    brenic_standin_get_counters(&counters);
    EXPECT_EQ(counters.engines, 0);
    EXPECT_EQ(counters.resources, 0);
    EXPECT_EQ(counters.pattern_sets, 0);
}

TEST(BrenicConcurrency, QuitDuringAScanLetsTheScanFinish)
{
    ScratchDir dir;
    dir.Write(PatternFileName("slow.", 100),
              PatternText(100, {"sig text:SLOWMARK Slow_One 0 Virus 3 2 delay=200"}));
    KXHANDLE engine = nullptr;
    ASSERT_EQ(KXInit(0, "KES", nullptr, &engine), 0);
    ASSERT_EQ(KXSetPatternPath(engine, dir.Path().c_str()), 0);
    ASSERT_EQ(KXReadVirusPattern(engine, nullptr, "slow.", nullptr), 0);
    ASSERT_EQ(KXSetProcessFileCallBackFunc(engine, CountCalls), 0);
    std::atomic<bool> started{false};
    Counts counts;
    int scan_rc = -1;
    std::thread scanner([&] {
        MemFile file;
        file.data = "..SLOWMARK..";
        KXIOPlugIn io = file.Plugin();
        RESOURCE *res = nullptr;
        ASSERT_EQ(KXOpenResource(&io, KX_RESOURCE_IOPLUGIN, 0, 0, 0, &res), 0);
        KXSCANTARGET target = {"/t", "/t", res, KX_RESOURCE_IOPLUGIN};
        started = true;
        scan_rc = KXScanResource(engine, &target, &counts);
        KXCloseResource(res);
    });
    // WaitFor polls until the scanner sets started, which it does just before the scan call.
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    usleep(50 * 1000);
    EXPECT_EQ(KXQuit(engine), 0);
    // The handle is refused right after the quit, even though the scan still holds the engine.
    EXPECT_EQ(KXSetLogFlag(engine, 1), KXERR_INVALID_HANDLE) << "gone for new calls at once";
    scanner.join();
    // The scan still finishes, with its one detection.
    EXPECT_EQ(scan_rc, 0);
    EXPECT_EQ(counts.detections, 1);
    brenic_standin_counters counters;
    brenic_standin_get_counters(&counters);
    EXPECT_EQ(counters.engines, 0) << "freed by the scan that still held it";
}
