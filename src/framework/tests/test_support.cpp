#include "test_support.h"

#include <dlfcn.h>
#include <stdexcept>
#include <thread>

#include "kesp_ctx.h"

LogCapture::LogCapture()
{
    m_previous = g_log_set_default_handler(&LogCapture::Handler, this);
    m_previous_data = nullptr;
}

LogCapture::~LogCapture() { g_log_set_default_handler(m_previous, m_previous_data); }

void LogCapture::Handler(const char *, GLogLevelFlags, const char *text, void *self)
{
    LogCapture *capture = static_cast<LogCapture *>(self);
    std::lock_guard<std::mutex> guard(capture->m_mutex);
    capture->m_lines.emplace_back(text != nullptr ? text : "");
}

std::vector<std::string> LogCapture::Lines()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
}

bool LogCapture::Contains(const std::string &needle) { return Count(needle) > 0; }

size_t LogCapture::Count(const std::string &needle)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t n = 0;
    for (const auto &line : m_lines)
        if (line.find(needle) != std::string::npos)
            ++n;
    return n;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.clear();
}

LoadedTestModule::LoadedTestModule(const char *file_name, bool start)
{
    std::string path = std::string(TEST_MODULE_DIR) + "/" + file_name;
    api.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (api.handle == nullptr)
        throw std::runtime_error(dlerror());
    auto entry = reinterpret_cast<get_kesp_operations_func>(dlsym(api.handle, KESP_MODULE_ENTRY));
    api.ope = entry();
    api.received = reinterpret_cast<int (*)()>(dlsym(api.handle, "test_module_received"));
    api.reset = reinterpret_cast<void (*)()>(dlsym(api.handle, "test_module_reset"));
    api.last_type = reinterpret_cast<uint32_t (*)()>(dlsym(api.handle, "test_module_last_type"));
    api.last_sync = reinterpret_cast<uint32_t (*)()>(dlsym(api.handle, "test_module_last_sync"));
    api.last_seq = reinterpret_cast<uint16_t (*)()>(dlsym(api.handle, "test_module_last_seq"));
    api.reset();

    record = new _kesp_module();
    record->module_id = api.ope->module_id();
    record->path = path;
    record->handle = api.handle;
    record->ope = api.ope;
    record->context = api.ope->init("");
    if (start && api.ope->start(record->context) == 0)
        record->started = true;
    ModuleMgr::GetInstance()->Modules()[record->module_id] = record;
}

LoadedTestModule::~LoadedTestModule()
{
    WaitForIdle();
    ModuleMgr::GetInstance()->Modules().erase(record->module_id);
    if (record->started) {
        record->started = false;
        ModuleMgr::WaitForCallsToDrain(record);
        api.ope->stop(record->context);
    }
    api.ope->destroy(record->context);
    delete record;
    dlclose(api.handle);
}

bool WaitFor(const std::function<bool()> &cond, int timeout_ms)
{
    for (int i = 0; i < timeout_ms; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

static int in_flight_now()
{
    kesp_ctx *ctx = get_kesp_ctx();
    int n = __atomic_load_n(&ctx->in_flight, __ATOMIC_SEQ_CST);
    return n;
}

bool WaitForIdle(int timeout_ms)
{
    return WaitFor([] { return in_flight_now() == 0; }, timeout_ms);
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
