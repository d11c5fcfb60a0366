/* Test helpers that need libkespcommon (library zv_test_support_kesp): log capture
 * and log mask, waiting for the event context, pausing event handling, a file in
 * memory behind an io-plugin, a clock under the test's control, modules loaded the two ways tests load them, and the
 * stand-in module (standin.h) entered in the module map from the test program.
 * What only one component's tests need stays in that component's support file. */
#ifndef KESP_TEST_SUPPORT_H
#define KESP_TEST_SUPPORT_H

#include <glib.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kespcommon/kesp_clock.h"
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
    explicit LogMask(int mask) : saved(KESP_LOG_MASK_GET()) { KESP_LOG_MASK_SET(mask); }
    ~LogMask() { KESP_LOG_MASK_SET(saved); }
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

/* Content in memory behind an io-plugin with every slot a scan touches: getsize,
 * seek (from the start, the current position or the end, negative offsets too; a
 * target before 0 or past the end fails), read and write at the position (a write
 * past the end extends the content), setsize (truncates or extends with zeros),
 * replace (without a resource: `deleted`; with one: `replaced_with`, and the content
 * from `replace_content` when set), getattr_ex (kinds 0x1000 and 1, records appended
 * in that order from `attr` and the content's size; a record that does not fit, or
 * another kind, fails with -1 and leaves the out size; records written stay).
 *
 * Failures on demand: fail[slot] non-zero makes that slot return it and change
 * nothing; a read that starts at or after fail_at fails; seek_fails_after makes every
 * seek after that many fail. A read or a write moves at most chunk bytes; overrun is
 * added to the count a read reports. calls[slot] counts every call, failed ones too.
 *
 * Plugin() gives the record by value with empty free and ioctl slots; NewPlugin() a
 * heap record whose cf_Free releases the record (never the MemFile, which belongs
 * to the test and must outlive it) and counts `frees`, for code that owns and frees
 * the plug-in it is given (a scan request). */
struct MemFile {
    enum Slot { kGetSize, kSeek, kRead, kWrite, kSetSize, kReplace, kGetAttrEx, kSlots };

    /* What getattr_ex reports besides the size; times in nanoseconds. */
    struct Attributes {
        uint32_t mode = 0100644; /* a regular file, rw-r--r-- */
        uint32_t uid = 0;
        uint32_t gid = 0;
        uint32_t nlink = 1;
        uint64_t dev = 0;
        uint64_t ino = 0;
        uint64_t ctime = 0;
        uint64_t mtime = 0;
        uint64_t atime = 0;
        uint64_t usn = 0;
    };

    std::string data;
    size_t pos = 0;
    size_t chunk = SIZE_MAX;
    size_t fail_at = SIZE_MAX;
    int seek_fails_after = -1;
    uint32_t overrun = 0;
    int seeks = 0;
    size_t bytes_read = 0;
    size_t bytes_written = 0;

    int fail[kSlots] = {};
    int calls[kSlots] = {};

    Attributes attr;

    bool deleted = false;
    void *replaced_with = nullptr;
    /* Called by a replace with a resource: writes the new content; its return is the
     * slot's, and the content changes only when it returns 0. */
    std::function<int(void *resource, std::string *content)> replace_content;

    int frees = 0;

    KXIOPlugIn Plugin();
    KXIOPlugIn *NewPlugin();
};

/* A clock for tests, installed with kesp_clock_set for its lifetime (the clock that
 * was installed before comes back at its end; no thread may be inside it then).
 * Wall and monotonic time start at the given values and move only by Advance and
 * SetWall and, in the auto-advancing mode, by the sleeps and wait time-outs of the
 * code under test, which then return at once with the time moved on (a wait still
 * lets a pending signal through first). Without auto advance a sleep lasts until
 * Advance moves the clock past its end, and a timed wait returns early every real
 * millisecond (0) until it is signalled or Advance passes its deadline (ETIMEDOUT),
 * so a test can hold a thread at a time-out and release it. Every thread's CPU time
 * is what SetCpu last gave. */
class FakeClock {
public:
    /* 2023-11-14 22:13:20 UTC, a Tuesday. */
    static constexpr uint64_t kDefaultWallNs = 1700000000ull * 1000000000ull;

    explicit FakeClock(bool auto_advance = true, uint64_t wall_ns = kDefaultWallNs,
                       uint64_t mono_ns = 1000000000ull);
    ~FakeClock();
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    /* Moves wall and monotonic time on by ns and wakes the sleeps and waits that end. */
    void Advance(uint64_t ns);
    /* Sets the wall time alone (a clock change: monotonic time does not move). */
    void SetWall(uint64_t ns);
    void SetCpu(uint64_t ns);
    uint64_t Wall() const;
    uint64_t Mono() const;

    /* The sleeps asked for, in nanoseconds, in order. */
    std::vector<uint64_t> Sleeps() const;
    /* Calls of the timed wait, and those that answered ETIMEDOUT. */
    int Waits() const;
    int TimedOut() const;
    /* Threads inside a sleep now, or inside one step of a wait (without auto advance). */
    int Blocked() const;
    /* The deadline (monotonic) of the last timed wait called; 0 before the first. */
    uint64_t LastDeadline() const;
    /* Without auto advance: true once a timed wait was called with this deadline. A
     * test that moves the clock past a thread's deadline waits for this first, so that
     * the deadline is taken before the clock moves, however late that thread runs. */
    bool WaitAsked(uint64_t deadline) const;
    /* Reads of the monotonic time through the seam (by the code under test, not by
     * Mono): a thread that takes a deadline and polls it shows it does so by these. */
    int MonoReads() const;

private:
    static uint64_t WallSlot(void *self);
    static uint64_t MonoSlot(void *self);
    static uint64_t CpuSlot(void *self);
    static void SleepSlot(void *self, uint64_t ns);
    static int WaitSlot(void *self, pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline);

    const bool m_auto;
    kesp_clock_ops m_ops;
    const kesp_clock_ops *m_previous;
    mutable std::mutex m_mutex;
    std::condition_variable m_moved;
    uint64_t m_wall;
    uint64_t m_mono;
    uint64_t m_cpu = 0;
    std::vector<uint64_t> m_sleeps;
    int m_waits = 0;
    int m_timed_out = 0;
    int m_blocked = 0;
    uint64_t m_last_deadline = 0;
    std::set<uint64_t> m_deadlines;
    int m_mono_reads = 0;
};

/* Moves clock through a stop's share of share_ns that began at began: to 10 ms short of
 * its end, then a millisecond at a time to its end while done() is false. early: done()
 * held within 100 ms of the first move, before the last 10 ms; ended: it held at last,
 * within ended_ms. The caller has waited for the stop to ask its deadline first. */
struct ShareSteps {
    bool early;
    bool ended;
};
ShareSteps StepThroughShare(FakeClock &clock, uint64_t began, uint64_t share_ns,
                            const std::function<bool()> &done, int ended_ms);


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
