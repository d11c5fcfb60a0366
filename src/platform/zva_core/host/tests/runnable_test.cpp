/* Threads: start, result, exit request, the settings tree, logging from the thread. */
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "zv_wx_test_support.h"
#include "zv_test_support.h"
#include "zva_core/dom.h"
#include "zva_core/log2disk.h"
#include "zva_core/runnable.h"

using namespace ZvaCore;

namespace {

class Worker : public CRunnable {
public:
    Worker() : CRunnable(false, -1, false) {}
    ~Worker() override { join(); }
    const char *GetThreadName() const override { return "TestWorkerThreadLongName"; }
    int Run() override
    {
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        seenName = name;
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        termBlocked = sigismember(&mask, SIGTERM) == 1;
        std::string value;
        if (GetDom() != nullptr)
            GetDom()->Get("app.name", value);
        seenValue = value;
        if (waitForExit) {
            /* A blocking call cut short by the exit request's signal. */
            while (!exitRequested())
                pause();
        }
        return 17;
    }
    bool waitForExit = false;
    std::string seenName;
    std::string seenValue;
    bool termBlocked = false;
};

} // namespace

TEST(Runnable, RunsAndYieldsItsResult)
{
    Worker w;
    EXPECT_EQ(w.join(), -1); /* not started */
    CDom *dom = CDom::New();
    dom->Set("app.name", "zv_agent");
    w.SetDom(dom);
    dom->Release(); /* the runnable holds its own reference */

    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    ASSERT_TRUE(w.start(50, true, 0));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_FALSE(w.start(50, true, 0)); /* only once */
    EXPECT_EQ(w.Priority(), 50);
    EXPECT_EQ(w.join(), 17);
    EXPECT_EQ(w.join(), -1); /* joined already */
    EXPECT_EQ(w.seenName, "TestWorkerThrea"); /* the system keeps 15 bytes */
    EXPECT_EQ(w.seenValue, "zv_agent");
    EXPECT_TRUE(w.termBlocked); /* the mask of the starting thread */
}

TEST(Runnable, ExitRequestCutsABlockingCallShort)
{
    Worker w;
    w.waitForExit = true;
    ASSERT_TRUE(w.start(0, true, 256 * 1024));
    EXPECT_TRUE(w.isRunning());
    EXPECT_FALSE(w.exitRequested());
    usleep(20000);
    w.requestExit();
    EXPECT_EQ(w.join(), 17);
    EXPECT_FALSE(w.isRunning());
    /* The signal has a do-nothing handler now: it does not end the process. */
    struct sigaction sa;
    ASSERT_EQ(sigaction(CRunnable::SigThreadDelete, nullptr, &sa), 0);
    EXPECT_NE(sa.sa_handler, SIG_DFL);
}

TEST(Runnable, AutoDeleteGoesByItself)
{
    static std::atomic<int> destroyed{0};
    class Once : public CRunnable {
    public:
        Once() : CRunnable(true, -1, false) {}
        ~Once() override { destroyed++; }
        int Run() override { return 0; }
    };
    Once *once = new Once();
    ASSERT_TRUE(once->start(0, false, 0));
    EXPECT_TRUE(WaitFor([] { return destroyed.load() == 1; }));
}

TEST(Runnable, ThreadMessagesReachTheAgentLogAtOnce)
{
    ScratchDir scratch;
    CLog2Disk *log = new CLog2Disk(scratch / "agent.log");
    wxLog *previous = wxLog::SetActiveTarget(log);
    class Logger : public CRunnable {
    public:
        Logger() : CRunnable(false, -1, false) {}
        int Run() override
        {
            wxLogError("from the thread");
            return 0;
        }
    } logger;
    ASSERT_TRUE(logger.start(0, false, 0));
    logger.join();
    /* Written before any flush of the main thread. */
    EXPECT_NE(ReadFile(scratch / "agent.log").find("Error from the thread"), std::string::npos);
    wxLog::SetActiveTarget(previous);
    delete log;
}
