/* Test helpers that need libkespcommon (library zv_test_support_kesp): log capture
 * and log mask, waiting for the event context, pausing event handling, a file in
 * memory behind an io-plugin, modules loaded the two ways tests load them, and the
 * stand-in module (standin.h) entered in the module map from the test program.
 * What only one component's tests need stays in that component's support file. */
#ifndef KESP_TEST_SUPPORT_H
#define KESP_TEST_SUPPORT_H

#include <glib.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kespcommon/kesp_ioplugin.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/module_mgr.h"
#include "standin.h"
#include "zv_test_support.h"

/* Keeps the messages logged through GLib's default handler during its lifetime.
 * The handler, installed at construction, stays installed and works on one store
 * that is never freed, so a pool thread that logs late never reaches a destroyed
 * object. A message goes to the latest capture still alive; with none alive, to
 * the handler that was installed before the first capture. */
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> Lines() const;
    bool Contains(const std::string &needle) const { return IndexOf(needle) >= 0; }
    /* Lines holding needle. */
    size_t Count(const std::string &needle) const;
    /* Index of the first line holding needle, or -1. */
    int IndexOf(const std::string &needle) const;
    void Clear();

private:
    friend struct LogStore;
    std::vector<std::string> m_lines; /* guarded by the store's mutex */
};

/* Sets kesp_log_mask for its lifetime. */
struct LogMask {
    explicit LogMask(int mask) : saved(KESP_LOG_MASK()) { KESP_LOG_SET_MASK(mask); }
    ~LogMask() { KESP_LOG_SET_MASK(saved); }
    int saved;
};

/* Waits until no event is in flight in the event context. */
bool WaitForIdle(int timeout_ms = 5000);

/* Pauses event handling for its lifetime. */
struct PauseGuard {
    PauseGuard();
    ~PauseGuard();
    void Resume();
    bool paused;
};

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

/* A stand-in (standin.h) living in the test program: a started record of the given
 * ID in the module map whose context is this object, so events routed to the ID
 * reach it. config is the stand-in's configuration text (its id word is overridden
 * by id); a bad text or an ID already in the map throws. Its deliveries go to the
 * journal (Deliveries()). */
class StandinModule : public Standin {
public:
    explicit StandinModule(uint32_t id, const std::string &config = "");
    ~StandinModule();
    _kesp_module *Record() { return &m_record; }

private:
    _kesp_module m_record;
};

/* A module library opened by the test itself (not through the module manager),
 * initialised with args, started unless told otherwise, and entered in the module
 * map; throws when it cannot be loaded. operator-> reaches the context of a
 * loadable stand-in. */
class LoadedModule {
public:
    explicit LoadedModule(const std::string &path, const std::string &args = "",
                          bool start = true);
    ~LoadedModule();
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    _kesp_module *Record() const { return m_record; }
    Standin *operator->() const { return static_cast<Standin *>(m_record->context); }

private:
    void *m_handle;
    _kesp_module *m_record;
};

/* A module loaded and started through the process's module manager, entered in its
 * map, and unloaded (notify_stop, stop, destroy, close) when this object goes. A
 * failure is logged by the manager and shows in Loaded() and Started(). */
class ManagedModule {
public:
    ManagedModule(uint32_t id, const std::string &path, const std::string &args = "");
    ~ManagedModule();
    ManagedModule(const ManagedModule &) = delete;
    ManagedModule &operator=(const ManagedModule &) = delete;

    bool Loaded() const { return m_loaded; }
    bool Started() const { return m_started; }
    _kesp_module *Record() const { return m_record; }
    void *Context() const { return m_record->context; }

private:
    _kesp_module *m_record;
    bool m_loaded;
    bool m_started;
};

/* The same with its context seen as T. */
template <typename T> class ManagedModuleOf : public ManagedModule {
public:
    ManagedModuleOf(uint32_t id, const std::string &path, const std::string &args = "")
        : ManagedModule(id, path, args)
    {
    }
    T *Get() const { return static_cast<T *>(Context()); }
};

#endif
