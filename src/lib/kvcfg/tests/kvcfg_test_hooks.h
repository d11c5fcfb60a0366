/* System calls of libkvcfg seen by its tests. The test program defines the few
 * calls that change files (write, pwrite, ftruncate, fsync, fdatasync, rename,
 * unlink) and syslog itself; the library's calls reach these first, and they pass
 * everything on to the C library unless a test has armed them:
 *
 *   - a crash point: the process kills itself with SIGKILL at the n-th point, where
 *     every changing call is one point (just before it) and every write two (before
 *     it, and after half of its bytes are written). Used in a child process.
 *   - a log capture: the library's syslog lines are kept, formatted, instead of
 *     being sent. */
#ifndef KVCFG_TEST_HOOKS_H
#define KVCFG_TEST_HOOKS_H

#include <string>
#include <vector>

/* From now on, SIGKILL at crash point n (1 = before the next changing call). */
void ArmCrashPoint(int n);

/* The library's log lines while it lives (one capture at a time). */
class SyslogCapture {
public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;
    std::vector<std::string> Lines() const;
    /* Number of lines containing text. */
    int Count(const std::string &text) const;
    std::string All() const;
};

#endif
