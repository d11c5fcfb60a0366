#include "kesp_test_support.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/lock_mutex.h"

/* The captures alive, innermost last, and the handler that was installed before. */
struct LogStore {
    std::mutex mutex;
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
            forward = store->previous;
        }
        if (forward != nullptr)
            forward(domain, level, text, nullptr);
    }
};

LogCapture::LogCapture()
{
    LogStore &store = LogStore::Get();
    std::lock_guard<std::mutex> guard(store.mutex);
    store.live.push_back(this);
    GLogFunc previous = g_log_set_default_handler(&LogStore::Handler, &store);
    if (previous != &LogStore::Handler)
        store.previous = previous;
}

LogCapture::~LogCapture()
{
    LogStore &store = LogStore::Get();
    std::lock_guard<std::mutex> guard(store.mutex);
    store.live.erase(std::remove(store.live.begin(), store.live.end(), this), store.live.end());
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> guard(LogStore::Get().mutex);
    return m_lines;
}

size_t LogCapture::Count(const std::string &needle) const
{
    std::lock_guard<std::mutex> guard(LogStore::Get().mutex);
    size_t n = 0;
    for (const auto &line : m_lines)
        if (line.find(needle) != std::string::npos)
            ++n;
    return n;
}

int LogCapture::IndexOf(const std::string &needle) const
{
    std::lock_guard<std::mutex> guard(LogStore::Get().mutex);
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].find(needle) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> guard(LogStore::Get().mutex);
    m_lines.clear();
}

bool WaitForIdle(int timeout_ms)
{
    /* The context changes its counter with atomic adds only. */
    return WaitFor(
        [] { return __atomic_load_n(&get_kesp_ctx()->in_flight, __ATOMIC_SEQ_CST) == 0; },
        timeout_ms);
}

PauseGuard::PauseGuard() : paused(true) { kesp_event_thread_stop(); }

PauseGuard::~PauseGuard() { Resume(); }

void PauseGuard::Resume()
{
    if (paused) {
        kesp_event_thread_resume();
        paused = false;
    }
}

/* A target before the start or past the end of the content fails and leaves the
 * position where it was. */
static int MemSeek(void *priv, int64_t offset, int32_t *position, int whence)
{
    MemFile *f = static_cast<MemFile *>(priv);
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
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 ||
        static_cast<uint64_t>(target) > f->data.size())
        return -1;
    if (position != nullptr && target > INT32_MAX)
        return -1;
    f->pos = static_cast<size_t>(target);
    if (position != nullptr)
        *position = static_cast<int32_t>(target);
    return 0;
}

static int MemRead(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    MemFile *f = static_cast<MemFile *>(priv);
    if (f->pos >= f->fail_at)
        return -1;
    size_t n = std::min({static_cast<size_t>(length), f->chunk, f->data.size() - f->pos});
    memcpy(buffer, f->data.data() + f->pos, n);
    f->pos += n;
    f->bytes_read += n;
    *count = static_cast<uint32_t>(n) + f->overrun;
    return 0;
}

KXIOPlugIn MemFile::Plugin()
{
    KXIOPlugIn io;
    memset(&io, 0, sizeof(io));
    io.size = KX_IOPLUGIN_ENGINE_SIZE;
    io.priv = this;
    io.cf_Seek = MemSeek;
    io.cf_Read = MemRead;
    return io;
}

namespace {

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

StandinModule::~StandinModule()
{
    WaitForIdle();
    m_record.started = false;
    ModuleMgr::WaitForCallsToDrain(&m_record);
    ModuleMgr::GetInstance()->Modules().erase(m_record.module_id);
}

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
    if (start && ope->start(context) == 0)
        m_record->started = true;
    ModuleMgr::GetInstance()->Modules()[m_record->module_id] = m_record;
}

LoadedModule::~LoadedModule()
{
    WaitForIdle();
    ModuleMgr::GetInstance()->Modules().erase(m_record->module_id);
    if (m_record->started) {
        m_record->started = false;
        ModuleMgr::WaitForCallsToDrain(m_record);
        m_record->ope->stop(m_record->context);
    }
    m_record->ope->destroy(m_record->context);
    delete m_record;
    dlclose(m_handle);
}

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

ManagedModule::~ManagedModule()
{
    WaitForIdle();
    ModuleMgr *manager = ModuleMgr::GetInstance();
    ScopeLock guard(manager->Lock());
    manager->UnloadModule(m_record);
    manager->Modules().erase(m_record->module_id);
    delete m_record;
}
