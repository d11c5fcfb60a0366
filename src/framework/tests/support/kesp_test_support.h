/* Helpers shared by the test programs of the framework and of the libraries and
 * modules built on it: log capture and log mask, waiting on a condition or on the
 * event context, pausing event handling, scratch folders, whole-file reads, and a
 * file in memory behind an io-plugin. What only one test program needs stays in that
 * program's own support file. */
#ifndef KESP_SHARED_TEST_SUPPORT_H
#define KESP_SHARED_TEST_SUPPORT_H

#include <glib.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kespcommon/kesp_ioplugin.h"
#include "kespcommon/kesp_log.h"

/* Installs a GLib default handler that keeps every message; restores the previous
 * handler when destroyed. */
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines();
    bool Contains(const std::string &needle) { return Count(needle) > 0; }
    size_t Count(const std::string &needle);
    void Clear();

private:
    static void Handler(const char *domain, GLogLevelFlags level, const char *text, void *self);
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    GLogFunc m_previous;
};

/* Sets kesp_log_mask for its lifetime. */
struct LogMask {
    explicit LogMask(int mask) : saved(kesp_log_mask) { kesp_log_mask = mask; }
    ~LogMask() { kesp_log_mask = saved; }
    int saved;
};

/* Polls cond every millisecond for up to timeout_ms. */
bool WaitFor(const std::function<bool()> &cond, int timeout_ms = 5000);

/* Waits until no event is in flight in the event context. */
bool WaitForIdle(int timeout_ms = 5000);

/* Pauses event handling for its lifetime. */
struct PauseGuard {
    PauseGuard();
    ~PauseGuard();
    void Resume();
    bool paused;
};

/* A new folder under TMPDIR (or /tmp); throws when it cannot be made. */
std::string MakeTempDir();
/* Removes path and everything below it, following no links. */
void RemoveTree(const char *path);

/* A folder under TMPDIR (or /tmp) that removes itself with its content. */
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &Path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

/* The whole content of a file; empty when it cannot be read. */
std::string ReadFile(const std::string &path);

/* Content in memory behind an io-plugin. A read hands out at most chunk bytes, and one
 * that starts at or after fail_at fails; seek_fails_after makes every seek after that
 * many fail; overrun is added to the count a read reports. */
struct MemFile {
    std::string data;
    size_t pos = 0;
    size_t chunk = SIZE_MAX;
    size_t fail_at = SIZE_MAX;
    int seek_fails_after = -1;
    uint32_t overrun = 0;
    int seeks = 0;
    size_t bytes_read = 0;

    KXIOPlugIn Plugin();
};

#endif
