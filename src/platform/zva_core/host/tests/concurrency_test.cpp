/* The settings tree and the agent log used from many threads at once. */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zv_wx_test_support.h"
#include "zv_test_support.h"
#include "zva_core/dom.h"
#include "zva_core/log2disk.h"
#include "zva_core/log_trace.h"
#include "zva_core/runnable.h"

using namespace ZvaCore;

TEST(DomConcurrency, WritersReadersAndViews)
{
    // One root tree is shared by every thread; each thread works in its own view below the prefix
    // t<n>, so its count key is written only by that thread.
    CDom *dom = CDom::New();
    const int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([dom, t] {
            CDom *view = CDom::New(("t" + std::to_string(t)).c_str(), dom);
            for (int i = 0; i < kRounds; i++) {
                view->Set("count", static_cast<int64_t>(i));
                // Every thread writes this same key, so its value is read but not checked.
                dom->Set("shared.last", std::to_string(t));
                std::string s;
                dom->Get("shared.last", s);
                int64_t n = -1;
                view->Get("count", n);
                EXPECT_EQ(n, i);
                // Reads the trace switches while other threads write the tree.
                LogTraceIsEnabled("Appl");
                if (i % 100 == 0) {
                    // An extra reference paired with its release exercises the reference count
                    // under contention.
                    dom->AddRef();
                    dom->Release();
                }
            }
            view->Release();
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++) {
        int64_t n = 0;
        EXPECT_TRUE(dom->Get(("t" + std::to_string(t) + ".count").c_str(), n));
        // The last round writes kRounds - 1, so each view's key reads 1999 through the root.
        EXPECT_EQ(n, kRounds - 1);
    }
    dom->Release();
}

TEST(LogConcurrency, LinesFromManyThreadsStayWhole)
{
    ScratchDir scratch;
    CLog2Disk *log = new CLog2Disk(scratch / "agent.log");
    wxLog *previous = wxLog::SetActiveTarget(log);
    const int kThreads = 6, kLines = 300;
    class Writer : public CRunnable {
    public:
        explicit Writer(int id) : CRunnable(false, -1, false), m_id(id) {}
        ~Writer() override { join(); }
        int Run() override
        {
            for (int i = 0; i < kLines; i++)
                wxLogWarning("writer %d line %d end", m_id, i);
            return 0;
        }
        int m_id;
    };
    /* wx builds its lock for lines logged outside the main thread on the first such
     * line; its library is not instrumented, so ThreadSanitizer would take that one-time
     * set-up for a race. One line from a first thread, joined, sets it up beforehand. */
    {
        // Its id, kThreads, sets its lines apart from the later writers; its 300 lines are still
        // part of the count below.
        Writer first(kThreads);
        ASSERT_TRUE(first.start(0, false, 0));
        first.join();
    }
    std::vector<std::unique_ptr<Writer>> writers;
    for (int t = 0; t < kThreads; t++) {
        writers.emplace_back(new Writer(t));
        ASSERT_TRUE(writers.back()->start(0, false, 0));
    }
    for (auto &w : writers)
        w->join();
    std::string content = ReadFile(scratch / "agent.log");
    size_t lines = 0, pos = 0;
    while ((pos = content.find('\n', pos)) != std::string::npos) {
        lines++;
        pos++;
    }
    // Seven writers of 300 lines each give 2100 newlines; a split or merged line would change the
    // count.
    EXPECT_EQ(lines, static_cast<size_t>((kThreads + 1) * kLines));
    for (int t = 0; t < kThreads; t++)
        EXPECT_NE(content.find("writer " + std::to_string(t) + " line " + std::to_string(kLines - 1) + " end\n"),
                  std::string::npos);
    // The previous target goes back before the log is deleted, so wx never holds a deleted target.
    wxLog::SetActiveTarget(previous);
    delete log;
}
