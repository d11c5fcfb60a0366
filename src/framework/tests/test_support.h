/* Helpers shared by the framework's tests: log capture, test modules, waiting. */
#ifndef KESP_TEST_SUPPORT_H
#define KESP_TEST_SUPPORT_H

#include <glib.h>

#include <functional>
#include <thread>
#include <vector>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kesp_log.h"
#include "module_mgr.h"

/* Installs a GLib default handler that keeps every message; restores the previous
 * handler when destroyed. */
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines();
    bool Contains(const std::string &needle);
    size_t Count(const std::string &needle);
    void Clear();

private:
    static void Handler(const char *domain, GLogLevelFlags level, const char *text, void *self);
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    GLogFunc m_previous;
    void *m_previous_data;
};

/* Accessors every test module exports. */
struct TestModuleApi {
    void *handle = nullptr;
    kesp_module_ope *ope = nullptr;
    int (*received)() = nullptr;
    void (*reset)() = nullptr;
    uint32_t (*last_type)() = nullptr;
    uint32_t (*last_sync)() = nullptr;
    uint16_t (*last_seq)() = nullptr;
};

/* A test module loaded, initialised and started, entered into the module map. */
class LoadedTestModule {
public:
    explicit LoadedTestModule(const char *file_name, bool start = true);
    ~LoadedTestModule();
    TestModuleApi api;
    _kesp_module *record;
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

#endif
