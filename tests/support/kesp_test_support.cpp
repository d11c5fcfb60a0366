/*
 * Test helpers for code built on the kesp context and its modules. LogCapture swaps in its own
 * GLib default log handler and keeps a stack of live captures: the innermost one takes every line,
 * and with none alive the lines go on to the handler that was there before. MemFile serves
 * in-memory content through a KXIOPlugIn slot table, counting each slot call and failing on
 * request. FakeClock installs its own kesp clock operations and either moves time by itself or
 * waits for Advance. The module classes put a record into ModuleMgr's map and, when destroyed,
 * wait for idle and drain calls before the record goes away. FakeClock and the module helpers
 * follow scope, so nested instances must end in reverse order.
 */
#include "kesp_test_support.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <stdexcept>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/lock_mutex.h"

/* The captures alive, innermost last, and the handler that was installed before. */
struct LogStore {
    // Guards both the live stack and every capture's m_lines, which is why the LogCapture readers
    // lock the store and not the capture.
    std::mutex mutex;
    // Handler writes only to the back entry, so a capture made later hides the earlier ones until
    // it is destroyed.
    std::vector<LogCapture *> live;
    /* GLib hands back no data of the handler it replaces; the ones met here (its
     * own default, the framework's) need none. */
    GLogFunc previous = nullptr;

    /* Never freed: late loggers may still come. */
    static LogStore &Get()
    {
        static LogStore *store = new LogStore;
        return *store;
    }

    // With any capture alive, the line is stored in the innermost one and not forwarded. A null
    // text is stored as an empty line. With no capture, it goes to the previous handler with null
    // data.
    static void Handler(const char *domain, GLogLevelFlags level, const char *text, void *data)
    {
        LogStore *store = static_cast<LogStore *>(data);
        GLogFunc forward = nullptr;
        {
            std::lock_guard<std::mutex> guard(store->mutex);
            if (!store->live.empty()) {
                store->live.back()->m_lines.emplace_back(text != nullptr ? text : "");
                return;
            }
            // The forward target is read under the lock and called after the guard is released, so
            // the previous handler never runs while the store mutex is held.
            forward = store->previous;
        }
        if (forward != nullptr)
            forward(domain, level, text, nullptr);
    }
};

/* Made before main, before any thread: the pool and walk threads reach the store through
 * GLib's default handler, whose hand-over the thread checker cannot see, so the store must
 * not be made later by the test thread. */
namespace {
LogStore &g_log_store_made_early = LogStore::Get();
}

// Installs Handler on every construction. The returned handler is kept only when it is not Handler
// itself. For example, the first capture stores GLib's handler, and a nested capture gets Handler
// back and keeps that stored one, so Handler never forwards to itself.
LogCapture::LogCapture()
{
    LogStore &store = LogStore::Get();
    std::lock_guard<std::mutex> guard(store.mutex);
    store.live.push_back(this);
    GLogFunc previous = g_log_set_default_handler(&LogStore::Handler, &store);
    if (previous != &LogStore::Handler)
        store.previous = previous;
}

// Removes this capture wherever it sits in the stack, so captures may end out of order. Handler
// stays installed and forwards once the stack is empty.
LogCapture::~LogCapture()
{
    LogStore &store = LogStore::Get();
    std::lock_guard<std::mutex> guard(store.mutex);
    store.live.erase(std::remove(store.live.begin(), store.live.end(), this), store.live.end());
}

// Returns a copy taken under the store lock, because other threads may append through Handler at
// the same time.
std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> guard(LogStore::Get().mutex);
    return m_lines;
}

// Counts lines that contain needle at least once. Each line counts once, and an empty needle
// matches every line.
size_t LogCapture::Count(const std::string &needle) const
{
    std::lock_guard<std::mutex> guard(LogStore::Get().mutex);
    size_t n = 0;
    for (const auto &line : m_lines)
        if (line.find(needle) != std::string::npos)
            ++n;
    return n;
}

// Index of the first line that contains needle, or -1 when none does.
int LogCapture::IndexOf(const std::string &needle) const
{
    std::lock_guard<std::mutex> guard(LogStore::Get().mutex);
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].find(needle) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

// Drops only the lines taken so far. The capture stays live and goes on collecting.
void LogCapture::Clear()
{
    std::lock_guard<std::mutex> guard(LogStore::Get().mutex);
    m_lines.clear();
}

// Succeeds once the context reports zero requests in flight within timeout_ms.
bool WaitForIdle(int timeout_ms)
{
    /* The context changes its counter with atomic adds only. */
    return WaitFor(
        [] { return kesp_ctx_in_flight() == 0; },
        timeout_ms);
}

// Stops the event thread at construction. Resume goes through the paused flag, so an explicit
// Resume followed by destruction resumes the thread only once.
PauseGuard::PauseGuard() : paused(true) { kesp_event_thread_stop(); }

PauseGuard::~PauseGuard() { Resume(); }

void PauseGuard::Resume()
{
    if (paused) {
        kesp_event_thread_resume();
        paused = false;
    }
}

/* The slots of MemFile. Each counts its call and answers an injected failure before
 * it looks at anything. */
namespace {

// priv is the MemFile that FillSlots stored in the plugin.
MemFile *Mem(void *priv) { return static_cast<MemFile *>(priv); }

/* The injected failure of a slot, after counting the call; 0 when none. */
int Enter(MemFile *f, MemFile::Slot slot)
{
    // The call is counted even when it then fails. A nonzero fail entry becomes the slot's result
    // before any argument is checked.
    ++f->calls[slot];
    return f->fail[slot];
}

int MemGetSize(void *priv, int32_t *size)
{
    MemFile *f = Mem(priv);
    if (int rc = Enter(f, MemFile::kGetSize))
        return rc;
    // Content larger than INT32_MAX cannot be reported through the int32 size, so the call fails.
    if (size == nullptr || f->data.size() > INT32_MAX)
        return -1;
    *size = static_cast<int32_t>(f->data.size());
    return 0;
}

/* A target before the start or past the end of the content fails and leaves the
 * position where it was. */
int MemSeek(void *priv, int64_t offset, int32_t *position, int whence)
{
    MemFile *f = Mem(priv);
    if (int rc = Enter(f, MemFile::kSeek))
        return rc;
    // seeks counts only the seeks that passed injection. With seek_fails_after 2, the first two
    // proceed and every later one returns -1. A negative value turns this off.
    ++f->seeks;
    if (f->seek_fails_after >= 0 && f->seeks > f->seek_fails_after)
        return -1;
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = static_cast<int64_t>(f->pos);
    else if (whence == SEEK_END)
        base = static_cast<int64_t>(f->data.size());
    else if (whence != SEEK_SET)
        return -1;
    // The target must fall within 0 to size inclusive, so a seek to exactly the end works. With 10
    // bytes, SEEK_END with -3 gives 7, and +1 gives 11 and fails, leaving pos unchanged.
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 ||
        static_cast<uint64_t>(target) > f->data.size())
        return -1;
    // The int32 limit applies only when the caller asks for the position back.
    if (position != nullptr && target > INT32_MAX)
        return -1;
    f->pos = static_cast<size_t>(target);
    if (position != nullptr)
        *position = static_cast<int32_t>(target);
    return 0;
}

int MemRead(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    MemFile *f = Mem(priv);
    if (int rc = Enter(f, MemFile::kRead))
        return rc;
    // A read that starts at or past fail_at fails, which lets a test break a read partway through
    // the content.
    if (f->pos >= f->fail_at || count == nullptr)
        return -1;
    size_t left = f->pos < f->data.size() ? f->data.size() - f->pos : 0;
    // chunk caps every read to force short reads. With length 100, chunk 4 and pos 8 of 10 bytes,
    // left is 2, so n is 2.
    size_t n = std::min({static_cast<size_t>(length), f->chunk, left});
    if (n > 0)
        memcpy(buffer, f->data.data() + f->pos, n);
    f->pos += n;
    // pos and bytes_read grow by the bytes actually copied, while the count handed back adds
    // overrun to them.
    f->bytes_read += n;
    *count = static_cast<uint32_t>(n) + f->overrun;
    return 0;
}

int MemWrite(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    MemFile *f = Mem(priv);
    if (int rc = Enter(f, MemFile::kWrite))
        return rc;
    if (count == nullptr || (length > 0 && buffer == nullptr))
        return -1;
    // Writes are capped by chunk too. A pos past the end (left after SetSize shrank the data)
    // grows the content with zeros. For example, pos 8 with 4 bytes left, writing 2 gives 10 bytes
    // with bytes 4 to 7 zero.
    size_t n = std::min(static_cast<size_t>(length), f->chunk);
    if (f->data.size() < f->pos + n)
        f->data.resize(f->pos + n, '\0');
    if (n > 0)
        memcpy(&f->data[f->pos], buffer, n);
    f->pos += n;
    f->bytes_written += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

int MemSetSize(void *priv, int32_t size)
{
    MemFile *f = Mem(priv);
    if (int rc = Enter(f, MemFile::kSetSize))
        return rc;
    if (size < 0)
        return -1;
    // pos is not moved, so after shrinking, reads return 0 bytes until a seek.
    f->data.resize(static_cast<size_t>(size), '\0');
    return 0;
}

int MemReplace(void *priv, void *resource)
{
    MemFile *f = Mem(priv);
    if (int rc = Enter(f, MemFile::kReplace))
        return rc;
    // A null resource marks the file deleted and leaves its content alone.
    if (resource == nullptr) {
        f->deleted = true;
        return 0;
    }
    // When a converter is set, its failure code is returned with data, pos and replaced_with
    // unchanged. With no converter, only replaced_with is recorded.
    if (f->replace_content) {
        std::string content;
        int rc = f->replace_content(resource, &content);
        if (rc != 0)
            return rc;
        f->data = content;
        f->pos = 0;
    }
    f->replaced_with = resource;
    return 0;
}

/* Appends one record when it fits; false when it does not. */
template <typename Record> bool Append(const Record &record, void *buffer, int32_t capacity,
                                       int32_t *used)
{
    // A record is written only if it fits whole. If any record does not fit, the call fails with
    // *size untouched, though earlier records may already be in the buffer.
    if (capacity - *used < static_cast<int32_t>(sizeof(Record)))
        return false;
    memcpy(static_cast<char *>(buffer) + *used, &record, sizeof(Record));
    *used += static_cast<int32_t>(sizeof(Record));
    return true;
}

int MemGetAttrEx(void *priv, unsigned long kinds, void *buffer, int32_t *size)
{
    MemFile *f = Mem(priv);
    if (int rc = Enter(f, MemFile::kGetAttrEx))
        return rc;
    // Any requested kind outside these two bits fails the whole call.
    const unsigned long known = KESP_FILE_ATTR_STAT | KESP_FILE_ATTR_BASIC;
    if (buffer == nullptr || size == nullptr || *size < 0 || (kinds & ~known) != 0)
        return -1;
    const MemFile::Attributes &a = f->attr;
    int32_t used = 0;
    if (kinds & KESP_FILE_ATTR_STAT) {
        kesp_file_attr_stat st;
        memset(&st, 0, sizeof(st));
        st.type = KESP_FILE_ATTR_STAT;
        st.body_size = KESP_FILE_ATTR_STAT_BODY;
        st.dev = a.dev;
        st.ino = a.ino;
        st.mode = a.mode;
        st.nlink = a.nlink;
        st.uid = a.uid;
        st.gid = a.gid;
        // Size comes from the current content. blocks rounds up to 512 bytes, so 1000 bytes give 2
        // and empty content gives 0.
        st.size = f->data.size();
        st.blksize = 4096;
        st.blocks = (f->data.size() + 511) / 512;
        st.ctime = a.ctime;
        st.mtime = a.mtime;
        st.atime = a.atime;
        if (!Append(st, buffer, *size, &used))
            return -1;
    }
    if (kinds & KESP_FILE_ATTR_BASIC) {
        kesp_file_attr_basic basic;
        memset(&basic, 0, sizeof(basic));
        basic.type = KESP_FILE_ATTR_BASIC;
        basic.body_size = KESP_FILE_ATTR_BASIC_BODY;
        basic.mode = a.mode;
        basic.ctime = a.ctime;
        basic.mtime = a.mtime;
        basic.atime = a.atime;
        basic.size = f->data.size();
        basic.usn = a.usn;
        basic.uid = a.uid;
        basic.gid = a.gid;
        if (!Append(basic, buffer, *size, &used))
            return -1;
    }
    *size = used;
    return 0;
}

void MemFree(KXIOPlugIn *plugin)
{
    if (plugin == nullptr)
        return;
    // Only the slot table is freed. The MemFile it points to must outlive it.
    ++Mem(plugin->priv)->frees;
    free(plugin);
}

void FillSlots(KXIOPlugIn *io, MemFile *f)
{
    // Zeroing leaves every slot not set below null, including cf_Free for the copies that Plugin
    // returns.
    memset(io, 0, sizeof(*io));
    io->size = KX_IOPLUGIN_ENGINE_SIZE;
    io->priv = f;
    io->cf_GetSize = MemGetSize;
    io->cf_Seek = MemSeek;
    io->cf_Read = MemRead;
    io->cf_Write = MemWrite;
    io->cf_SetSize = MemSetSize;
    io->cf_Replace = MemReplace;
    io->cf_GetAttrEx = MemGetAttrEx;
}

} // namespace

// Returns a value copy with no cf_Free that points at this MemFile. NewPlugin is the heap form
// that the engine may free through cf_Free.
KXIOPlugIn MemFile::Plugin()
{
    KXIOPlugIn io;
    FillSlots(&io, this);
    return io;
}

KXIOPlugIn *MemFile::NewPlugin()
{
    // calloc, so that MemFree can release the table with free.
    KXIOPlugIn *io = static_cast<KXIOPlugIn *>(calloc(1, sizeof(KXIOPlugIn)));
    if (io == nullptr)
        throw std::bad_alloc();
    FillSlots(io, this);
    io->cf_Free = MemFree;
    return io;
}

// m_ops.self is this, so the clock must stay at its address while installed. The operations in
// place before are kept for the destructor.
FakeClock::FakeClock(bool auto_advance, uint64_t wall_ns, uint64_t mono_ns)
    : m_auto(auto_advance), m_previous(kesp_clock_get()), m_wall(wall_ns), m_mono(mono_ns)
{
    m_ops.self = this;
    m_ops.wall_ns = WallSlot;
    m_ops.mono_ns = MonoSlot;
    m_ops.thread_cpu_ns = CpuSlot;
    m_ops.sleep_ns = SleepSlot;
    m_ops.cond_wait_until = WaitSlot;
    kesp_clock_set(&m_ops);
}

// Puts back the operations that were current at construction, so nested clocks must be destroyed
// newest first.
FakeClock::~FakeClock() { kesp_clock_set(m_previous); }

// Moves wall and mono together and wakes any sleeper blocked in SleepSlot. The CPU time is not
// changed.
void FakeClock::Advance(uint64_t ns)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_wall += ns;
        m_mono += ns;
    }
    m_moved.notify_all();
}

// Moves only wall time and wakes nobody, since sleepers wait on mono.
void FakeClock::SetWall(uint64_t ns)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_wall = ns;
}

void FakeClock::SetCpu(uint64_t ns)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_cpu = ns;
}

uint64_t FakeClock::Wall() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_wall;
}

uint64_t FakeClock::Mono() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_mono;
}

std::vector<uint64_t> FakeClock::Sleeps() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_sleeps;
}

int FakeClock::Waits() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_waits;
}

int FakeClock::TimedOut() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_timed_out;
}

int FakeClock::Blocked() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_blocked;
}

uint64_t FakeClock::LastDeadline() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_last_deadline;
}

// Only manual-mode waits record their deadlines.
bool FakeClock::WaitAsked(uint64_t deadline) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_deadlines.count(deadline) != 0;
}

uint64_t FakeClock::WallSlot(void *self) { return static_cast<FakeClock *>(self)->Wall(); }

int FakeClock::MonoReads() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_mono_reads;
}

// Every read of mono is counted, so a test can see how often the code under test looked at the
// clock.
uint64_t FakeClock::MonoSlot(void *self)
{
    FakeClock *clock = static_cast<FakeClock *>(self);
    std::lock_guard<std::mutex> guard(clock->m_mutex);
    ++clock->m_mono_reads;
    return clock->m_mono;
}

uint64_t FakeClock::CpuSlot(void *self)
{
    FakeClock *clock = static_cast<FakeClock *>(self);
    std::lock_guard<std::mutex> guard(clock->m_mutex);
    return clock->m_cpu;
}

// In auto mode, both clocks jump by ns and the call returns at once. In manual mode, m_blocked
// shows the sleeper while it waits for Advance to bring mono to the end. For example, mono 100 and
// sleep 50 give end 150: Advance(30) leaves it blocked and a further Advance(20) releases it.
void FakeClock::SleepSlot(void *self, uint64_t ns)
{
    FakeClock *clock = static_cast<FakeClock *>(self);
    std::unique_lock<std::mutex> lock(clock->m_mutex);
    clock->m_sleeps.push_back(ns);
    const uint64_t end = clock->m_mono + ns;
    if (clock->m_auto) {
        clock->m_wall += ns;
        clock->m_mono = end;
        return;
    }
    ++clock->m_blocked;
    clock->m_moved.wait(lock, [&] { return clock->m_mono >= end; });
    --clock->m_blocked;
}

/* The caller's condition cannot be tied to Advance, so a wait before its deadline is
 * one short real wait on the condition (which lets a signal through) and then ends
 * early; the caller's loop comes back with the same deadline. */
int FakeClock::WaitSlot(void *self, pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline)
{
    FakeClock *clock = static_cast<FakeClock *>(self);
    {
        std::lock_guard<std::mutex> guard(clock->m_mutex);
        ++clock->m_waits;
        clock->m_last_deadline = deadline;
        if (!clock->m_auto)
            clock->m_deadlines.insert(deadline);
        if (clock->m_mono >= deadline) {
            ++clock->m_timed_out;
            return ETIMEDOUT;
        }
        if (!clock->m_auto)
            ++clock->m_blocked;
    }
    // In auto mode, the real wait has a deadline of now and returns at once unless a signal is
    // pending. In manual mode, it waits 1 ms of real time.
    const uint64_t slice_ns = clock->m_auto ? 0 : 1000000; /* 1 ms */
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t at = static_cast<uint64_t>(now.tv_sec) * 1000000000ull +
                        static_cast<uint64_t>(now.tv_nsec) + slice_ns;
    const struct timespec until = {static_cast<time_t>(at / 1000000000ull),
                                   static_cast<long>(at % 1000000000ull)};
    // Runs on the caller's mutex, as pthread requires. m_mutex is not held here, so Advance can
    // proceed meanwhile.
    const int rc = pthread_cond_timedwait(cond, mutex, &until);
    std::lock_guard<std::mutex> guard(clock->m_mutex);
    if (!clock->m_auto)
        --clock->m_blocked;
    if (rc != ETIMEDOUT)
        return rc; /* woken, or an error of the wait */
    // An auto-mode timeout moves both clocks to the deadline. For example, mono 100 and deadline
    // 250 add 150 to each.
    if (clock->m_auto && clock->m_mono < deadline) {
        clock->m_wall += deadline - clock->m_mono;
        clock->m_mono = deadline;
    }
    // The manual clock has not reached the deadline, so 0 reports an early return like a spurious
    // wakeup.
    if (clock->m_mono < deadline)
        return 0; /* early */
    ++clock->m_timed_out;
    return ETIMEDOUT;
}

namespace {

// The id is set after Apply, so the id argument wins over any id in the text. A parse error throws
// with the text and message.
StandinConfig InProcessConfig(uint32_t id, const std::string &text)
{
    StandinConfig config;
    std::string error;
    if (!config.Apply(text.c_str(), false, &error))
        throw std::runtime_error("stand-in configuration '" + text + "': " + error);
    config.id = id;
    return config;
}

} // namespace

StandinModule::StandinModule(uint32_t id, const std::string &config)
    : Standin(InProcessConfig(id, config))
{
    // The record points at this Standin and is marked started without any start call. A duplicate
    // id throws before the map is touched.
    m_journal = true;
    m_record.module_id = id;
    m_record.path = "stand-in";
    m_record.context = static_cast<Standin *>(this);
    m_record.ope = Standin::Operations();
    m_record.started = true;
    auto &modules = ModuleMgr::GetInstance()->Modules();
    if (modules.count(id) != 0)
        throw std::runtime_error("module ID already in use");
    modules[id] = &m_record;
}

// Marks the record stopped, then drains calls before the map entry is erased, so no caller still
// holds the record when it goes.
StandinModule::~StandinModule()
{
    WaitForIdle();
    m_record.started = false;
    /* The record is freed next: every call must be out, however long it takes. */
    while (!ModuleMgr::WaitForCallsToDrain(&m_record))
        ;
    ModuleMgr::GetInstance()->Modules().erase(m_record.module_id);
}

// RTLD_NOW resolves every symbol at load, so an unresolved one fails here with dlerror's text. A
// missing entry, no operations, no module_id, or an init that returns null closes the library and
// throws. When module_id is missing, init is not called.
LoadedModule::LoadedModule(const std::string &path, const std::string &args, bool start)
    : m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)), m_record(nullptr)
{
    if (m_handle == nullptr)
        throw std::runtime_error(dlerror());
    auto entry = reinterpret_cast<get_kesp_operations_func>(dlsym(m_handle, KESP_MODULE_ENTRY));
    kesp_module_ope *ope = entry != nullptr ? entry() : nullptr;
    void *context = ope != nullptr && ope->module_id != nullptr ? ope->init(args.c_str()) : nullptr;
    if (context == nullptr) {
        dlclose(m_handle);
        throw std::runtime_error("module " + path + " offers no operations or failed its init");
    }
    m_record = new _kesp_module();
    m_record->module_id = ope->module_id();
    m_record->path = path;
    m_record->args = args;
    m_record->handle = m_handle;
    m_record->ope = ope;
    m_record->context = context;
    // A failed start leaves the module registered but not started, and the destructor then skips
    // stop.
    if (start && ope->start(context) == 0)
        m_record->started = true;
    // Replaces any record already under this id.
    ModuleMgr::GetInstance()->Modules()[m_record->module_id] = m_record;
}

// Order: idle, unregister so no new lookups find it, drain, stop, destroy, delete, and close the
// library last, because the operations live in it.
LoadedModule::~LoadedModule()
{
    WaitForIdle();
    ModuleMgr::GetInstance()->Modules().erase(m_record->module_id);
    if (m_record->started) {
        m_record->started = false;
        while (!ModuleMgr::WaitForCallsToDrain(m_record))
            ;
        m_record->ope->stop(m_record->context);
    }
    m_record->ope->destroy(m_record->context);
    delete m_record;
    dlclose(m_handle);
}

// Registers and loads under the manager lock. Load and start failures show up only in m_loaded and
// m_started, with nothing thrown.
ManagedModule::ManagedModule(uint32_t id, const std::string &path, const std::string &args)
    : m_record(new _kesp_module()), m_loaded(false), m_started(false)
{
    m_record->module_id = id;
    m_record->path = path;
    m_record->args = args;
    ModuleMgr *manager = ModuleMgr::GetInstance();
    ScopeLock guard(manager->Lock());
    manager->Modules()[id] = m_record;
    m_loaded = manager->LoadModule(m_record);
    if (m_loaded)
        m_started = manager->StartModule(m_record);
}

// Unloads through the manager under its lock, then erases and deletes the record.
ManagedModule::~ManagedModule()
{
    WaitForIdle();
    ModuleMgr *manager = ModuleMgr::GetInstance();
    ScopeLock guard(manager->Lock());
    manager->UnloadModule(m_record);
    manager->Modules().erase(m_record->module_id);
    delete m_record;
}

// Jumps to 10 ms before the share ends, so share_ns must be at least 10 ms. early is true when
// done holds within 100 ms of real time after that jump. The loop then steps 1 ms at a time until
// done or the share has passed since began, for example at most 10 steps for a 50 ms share begun
// at the current mono. ended is the final wait of ended_ms.
ShareSteps StepThroughShare(FakeClock &clock, uint64_t began, uint64_t share_ns,
                            const std::function<bool()> &done, int ended_ms)
{
    ShareSteps steps{false, false};
    clock.Advance(share_ns - 10 * KESP_CLOCK_NS_PER_MS);
    steps.early = WaitFor(done, 100);
    while (!done() && clock.Mono() - began < share_ns) {
        clock.Advance(KESP_CLOCK_NS_PER_MS);
        (void)WaitFor(done, 50);
    }
    steps.ended = WaitFor(done, ended_ms);
    return steps;
}
