#include "hc_test_support.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_scan_payload.h"

std::atomic<bool> g_fail_event_alloc(false);

/* Interposes the framework's allocator so that a test can make it fail; every other
 * call goes to the real one. */
extern "C" struct _kesp_event *kesp_event_alloc(uint64_t size)
{
    typedef struct _kesp_event *(*alloc_fn)(uint64_t);
    static alloc_fn real = reinterpret_cast<alloc_fn>(dlsym(RTLD_NEXT, "kesp_event_alloc"));
    if (g_fail_event_alloc.load())
        return nullptr;
    return real(size);
}

namespace {

/* The singleton's folder, in storage that outlives every static destructor. */
char g_singleton_dir[PATH_MAX];

void RemoveSingletonDir()
{
    if (g_singleton_dir[0] != '\0')
        RemoveTree(g_singleton_dir);
}

} // namespace

ScopedChdir::ScopedChdir(const std::string &dir)
{
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
        throw std::runtime_error("getcwd failed");
    m_previous = cwd;
    free(cwd);
    if (chdir(dir.c_str()) != 0)
        throw std::runtime_error("chdir failed");
}

ScopedChdir::~ScopedChdir()
{
    if (chdir(m_previous.c_str()) != 0)
        abort();
}

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string StateFileBytes(uint8_t state0, uint8_t state1, uint32_t word)
{
    uint32_t count = 2;
    std::string bytes(reinterpret_cast<const char *>(&count), 4);
    bytes += static_cast<char>(state0);
    bytes += static_cast<char>(state1);
    bytes.append(reinterpret_cast<const char *>(&word), 4);
    return bytes;
}

std::unique_ptr<TestEngine> MakeEngine(const ScratchDir &dir)
{
    ScopedChdir here(dir.Path());
    return std::unique_ptr<TestEngine>(new TestEngine());
}

HCEngine *SingletonEngine()
{
    static HCEngine *engine = [] {
        std::string dir = MakeTempDir();
        strncpy(g_singleton_dir, dir.c_str(), sizeof(g_singleton_dir) - 1);
        /* Registered before the engine exists, so it runs after the engine's
         * destructor has written its last state file. */
        atexit(RemoveSingletonDir);
        ScopedChdir here(dir);
        return HCEngine::GetInstance();
    }();
    return engine;
}

namespace {
void *StandInInit(const char *) { return nullptr; }
void StandInDestroy(void *) {}
int StandInStart(void *) { return 0; }
int StandInStop(void *) { return 0; }
uint32_t StandInId(void *) { return KESP_EVENT_MGMT; }
uint32_t StandInModuleId(void) { return KESP_EVENT_MGMT; }
kesp_module_ope g_standin_ope = {StandInInit, StandInDestroy, StandInStart, StandInStop, StandInId,
                                 nullptr,     StandInModuleId, nullptr,     nullptr};
} // namespace

StandInCmdHandler::StandInCmdHandler()
{
    g_standin_ope.receive_event = &StandInCmdHandler::Receive;
    m_record.module_id = KESP_EVENT_MGMT;
    m_record.path = "stand-in command handler";
    m_record.context = this;
    m_record.ope = &g_standin_ope;
    m_record.started = true;
    ModuleMgr::GetInstance()->Modules()[KESP_EVENT_MGMT] = &m_record;
}

StandInCmdHandler::~StandInCmdHandler()
{
    WaitForIdle();
    m_record.started = false;
    ModuleMgr::WaitForCallsToDrain(&m_record);
    ModuleMgr::GetInstance()->Modules().erase(KESP_EVENT_MGMT);
}

std::vector<HealthEvent> StandInCmdHandler::Events()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
}

size_t StandInCmdHandler::Count()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events.size();
}

int StandInCmdHandler::Receive(void *ctx, struct _kesp_event *event, void **, unsigned long *)
{
    StandInCmdHandler *self = static_cast<StandInCmdHandler *>(ctx);
    HealthEvent seen = {event->event_type, event->source_module_id, event->sync, -1, ""};
    if (event->event_type == KESP_EVENT_MGMT_HC_CAT_COMMON && event->payload != nullptr) {
        const kesp_hc_cat_common_event *payload =
            static_cast<const kesp_hc_cat_common_event *>(event->payload);
        seen.state = payload->state;
        seen.text = payload->text != nullptr ? payload->text : "(null)";
    }
    std::lock_guard<std::mutex> guard(self->m_mutex);
    self->m_events.push_back(seen);
    return 0;
}
