/* wx base's per-thread state, made before our threads can reach it.
 *
 * The first thread that logs through wx from outside wx's main thread (its log
 * switch, or a thread's own log target) makes the lock of wx's list of per-thread
 * states on the spot. wx is not built for ThreadSanitizer, so the guard of that
 * first use is unseen, and a second thread locking the lock looks like a race on
 * memory the first made. The main thread never makes it: wx asks for the state only
 * on other threads. So a short thread of ours asks for it once and is joined before
 * any other thread starts; every thread started later finds the lock made. Call on
 * the main thread, after wx is started and before any thread that may log through
 * wx. Returns false when no thread could be started (nothing is made then). */
#ifndef ZV_WX_THREADS_H
#define ZV_WX_THREADS_H

#include <system_error>
#include <thread>

#include <wx/log.h>

inline bool zv_wx_make_thread_state(void)
{
    try {
        /* Enabling logging for that thread alone asks for its state; it ends unused. */
        std::thread([] { wxLog::EnableLogging(true); }).join();
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

#endif
