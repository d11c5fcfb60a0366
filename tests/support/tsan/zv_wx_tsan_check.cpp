/* Checks, in the ThreadSanitizer build and with our suppressions, that a race of ours
 * reached through wx base's log calls is still reported, and that wx's own first use
 * is not once its per-thread state is made ahead (zv_wx_make_thread_state). One case
 * per run:
 *   quiet        threads log through targets of their own and through the process's
 *                target, which counts under a lock
 *   target_race  the same, the threads' own target counting without a lock: a race
 *                in our DoLogText, below wx's frames
 *   unprepared   quiet, but wx's per-thread state not made ahead: wx's own report
 * CTest expects no report from the first and one from the others. A suppression that
 * names wx's whole library hides the second. */
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <thread>
#include <vector>

#include <wx/init.h>
#include <wx/log.h>

#include "zv_wx_threads.h"

namespace {

const int kThreads = 4;
const int kLines = 200;

long g_counted = 0;
std::mutex g_countedLock;
bool g_racing = false;

class CountingTarget : public wxLog {
protected:
    void DoLogText(const wxString &) override
    {
        if (g_racing) {
            ++g_counted;
            return;
        }
        std::lock_guard<std::mutex> lock(g_countedLock);
        ++g_counted;
    }
};

/* Even threads log through a target of their own, as the agent host's threads do;
 * odd ones through the process's target, as the daemon's pool threads do (wx keeps
 * their lines for the main thread's flush). */
void Logger(int index)
{
    CountingTarget own;
    bool threadTarget = index % 2 == 0;
    if (threadTarget)
        wxLog::SetThreadActiveTarget(&own);
    for (int i = 0; i < kLines; ++i)
        wxLogMessage("line %d of thread %d", i, index);
    if (threadTarget)
        wxLog::SetThreadActiveTarget(nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    const char *which = argc > 1 ? argv[1] : "";
    bool prepare = true;
    if (strcmp(which, "target_race") == 0) {
        g_racing = true;
    } else if (strcmp(which, "unprepared") == 0) {
        prepare = false;
    } else if (strcmp(which, "quiet") != 0) {
        fprintf(stderr, "usage: %s quiet|target_race|unprepared\n", argv[0]);
        return 2;
    }
    if (!wxInitialize()) {
        fprintf(stderr, "wxInitialize failed\n");
        return 1;
    }
    if (prepare && !zv_wx_make_thread_state()) {
        fprintf(stderr, "no thread for wx's per-thread state\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(new CountingTarget);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(Logger, i);
    for (std::thread &t : threads)
        t.join();
    wxLog::FlushActive();
    long counted;
    {
        std::lock_guard<std::mutex> lock(g_countedLock);
        counted = g_counted;
    }
    wxUninitialize();
    /* Every line reached a target: a check that logged nothing would prove nothing. */
    printf("%ld lines of %d counted\n", counted, kThreads * kLines);
    return counted == kThreads * kLines ? 0 : 1;
}
