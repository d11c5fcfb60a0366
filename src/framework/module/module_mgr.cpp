/* Life cycle of the daemon modules. A record is loaded (dlopen, get_kesp_operations,
 * module ID confirmed, init) and started (start returned 0); unloading runs
 * notify_stop and stop for a started record, then destroy and dlclose.
 *
 * Routing takes no lock, so a stop clears the record's started flag before it calls
 * the module's stop: no new event enters from then on. Unload then waits until the
 * calls already inside receive_event have returned, and only after that destroys
 * the context and closes the library. An unload that gives up on a call that does not
 * return leaves the load in memory; a load the feature reaction or a reload then wants
 * is made late, by a thread of the manager, once that call has returned.
 *
 * Once the daemon's stop has begun nothing is loaded or started: the walks that would
 * (a feature reaction, a reload, a late load) are refused, also while they wait for
 * the lock, so that none runs a module's init after the stop has ended the process's
 * services (the health check, the states, OpenSSL). */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_time.h"
#include "kespcommon/module_mgr.h"

namespace {

/* Room for one line of the dump file. */
const size_t kDumpLineSize = 128;

bool Contains(const std::vector<uint32_t> &ids, uint32_t id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

/* A table the manager can drive: every slot it calls, and module_id, present. */
const char *MissingOperation(const kesp_module_ope *ope)
{
    if (ope == nullptr)
        return "no operations table";
    if (ope->module_id == nullptr)
        return "no module_id operation";
    if (ope->init == nullptr)
        return "no init operation";
    if (ope->destroy == nullptr)
        return "no destroy operation";
    if (ope->start == nullptr)
        return "no start operation";
    if (ope->stop == nullptr)
        return "no stop operation";
    if (ope->receive_event == nullptr)
        return "no receive_event operation";
    return nullptr;
}

void ClearLoaded(struct _kesp_module *module)
{
    module->context = nullptr;
    module->handle = nullptr;
    module->ope = nullptr;
}

/* Whether no routed call is inside the module, looked at every millisecond for up to
 * look_ms of real time: calls that count themselves in and straight out again (events
 * routed to the record while it is not started) do not hide the moments it is free. */
bool NoCallsWithin(struct _kesp_module *module, int look_ms)
{
    for (int waited = 0; module->calls_in_flight.Sum() != 0; ++waited) {
        if (waited >= look_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/* The lock taken by LockUnlessStopping, given back at the end of the scope. */
class HeldLock {
public:
    explicit HeldLock(LockMutex *lock) : m_lock(lock) {}
    ~HeldLock() { m_lock->unlock(); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    LockMutex *m_lock;
};

/* A reload of the module from its beginning to its end: the mark of a queued reload goes
 * as it begins (a later engine update queues one again), and the module counts as
 * being reloaded until it ends. */
class ReloadRuns {
public:
    explicit ReloadRuns(struct _kesp_module *module) : m_module(module)
    {
        m_module->reloading.store(true);
        m_module->reload_queued.store(false);
    }
    ~ReloadRuns() { m_module->reloading.store(false); }
    ReloadRuns(const ReloadRuns &) = delete;
    ReloadRuns &operator=(const ReloadRuns &) = delete;

private:
    struct _kesp_module *m_module;
};

/* A walk that stops modules: one stop budget for all its waits (the modules' own and
 * the drains), so that modules with a call that does not return do not each take
 * their whole time. Nested walks share the outer one's. */
class StopWalk {
public:
    StopWalk() { kesp_stop_budget_begin(); }
    ~StopWalk() { kesp_stop_budget_end(); }
    StopWalk(const StopWalk &) = delete;
    StopWalk &operator=(const StopWalk &) = delete;
};

}  // namespace

const char *ModuleMgr::ModuleDumpFile = "modules.dmp";
const char *const ModuleMgr::LoadWaitsWhy =
    "a call is still inside its previous load (a scan engine call that has not returned); it is "
    "loaded and started once that call returns";

ModuleMgr::ModuleMgr() : m_features(nullptr), m_dump_file(ModuleDumpFile) {}

ModuleMgr::ModuleMgr(FeatureMgr *features, const std::string &dump_file)
    : m_features(features), m_dump_file(dump_file)
{
}

ModuleMgr::~ModuleMgr()
{
    {
        ScopeLock guard(&m_lock);
        m_retry_quit = true;
        ClearPendingLoads();
    }
    if (m_retry.joinable())
        m_retry.join();
    CleanUpModuleInstanceMap();
}

FeatureMgr *ModuleMgr::Features()
{
    return m_features != nullptr ? m_features : FeatureMgr::GetInstance();
}

std::vector<uint32_t> ModuleMgr::BootModuleIDs(bool log_each)
{
    std::vector<std::string> features;
    std::vector<uint32_t> ids;
    Features()->GetModuleIDByActiveFeatures(features, ids);
    if (log_each)
        for (uint32_t id : ids)
            KESP_LOG(KESP_LOG_DEBUG, "[MODULE] Active Module ID = 0x%.08x", id);
    return ids;
}

struct _kesp_module *ModuleMgr::CreateModuleInstance(const KESPModuleInfo_t &info)
{
    _kesp_module *module = new _kesp_module();
    module->module_id = info.module_id;
    module->path = info.path;
    module->args = info.args;
    return module;
}

bool ModuleMgr::Init()
{
    std::vector<KESPModuleInfo_t> list;
    Features()->GetModuleInfoList(list);
    ScopeLock guard(&m_lock);
    for (const auto &info : list) {
        _kesp_module *module = CreateModuleInstance(info);
        auto it = m_modules.find(info.module_id);
        if (it != m_modules.end() && it->second != nullptr) {
            /* Init runs before any event flows: the replaced record can go. */
            UnloadModule(it->second);
            delete it->second;
        }
        m_modules[info.module_id] = module;
    }
    return true;
}

bool ModuleMgr::LoadModule(struct _kesp_module *module)
{
    if (module != nullptr && m_stopping.load()) {
        KESP_LOG(KESP_LOG_WARNING, "[MODULE] Load module %s refused: the daemon is stopping",
                 module->path.c_str());
        return false;
    }
    if (module != nullptr && !FinishAbandoned(module)) {
        KESP_LOG(KESP_LOG_ERR,
                 "[MODULE] Load module %s refused: %lld calls are still inside its previous load, "
                 "which could not be unloaded",
                 module->path.c_str(), static_cast<long long>(module->calls_in_flight.Sum()));
        return false;
    }
    if (module == nullptr || module->handle != nullptr || module->ope != nullptr) {
        KESP_LOG(KESP_LOG_DEBUG, "[MODULE] Invalid load module parameter");
        return false;
    }
    const char *path = module->path.c_str();
    const char *missing = nullptr;
    get_kesp_operations_func entry = nullptr;
    uint32_t reported = 0;

    module->handle = dlopen(path, RTLD_NOW);
    if (module->handle == nullptr) {
        const char *err = dlerror();
        KESP_LOG(KESP_LOG_CRIT, "[MODULE] Open shared object %s failed: %s", path,
                 err != nullptr ? err : "unknown error");
        goto fail;
    }
    dlerror();
    entry = reinterpret_cast<get_kesp_operations_func>(dlsym(module->handle, KESP_MODULE_ENTRY));
    if (entry == nullptr) {
        const char *err = dlerror();
        KESP_LOG(KESP_LOG_CRIT, "[MODULE] Get module %s operations failed: %s", path,
                 err != nullptr ? err : "null entry");
        goto fail;
    }
    module->ope = entry();
    missing = MissingOperation(module->ope);
    if (missing != nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "[MODULE] Get module %s operations failed: %s", path, missing);
        goto fail;
    }
    reported = module->ope->module_id();
    if (reported != module->module_id) {
        KESP_LOG(KESP_LOG_CRIT, "[MODULE] Module ID of %s mismatched: 0x%08x, 0x%08x", path,
                 module->module_id, reported);
        goto fail;
    }
    module->context = module->ope->init(module->args.c_str());
    if (module->context == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "[MODULE] Load module %s failed", path);
        goto fail;
    }
    KESP_LOG(KESP_LOG_NOTICE, "[MODULE] Load module %s successfully", path);
    return true;

fail:
    if (module->handle != nullptr && dlclose(module->handle) != 0) {
        const char *err = dlerror();
        KESP_LOG(KESP_LOG_ERR, "[MODULE] Close shared object %s failed: %s", path,
                 err != nullptr ? err : "unknown error");
    }
    ClearLoaded(module);
    return false;
}

bool ModuleMgr::StartModule(struct _kesp_module *module)
{
    if (module == nullptr || !module->IsLoaded()) {
        KESP_LOG(KESP_LOG_DEBUG, "[MODULE] Invalid start module parameter");
        return false;
    }
    if (module->started.load())
        return false;
    if (m_stopping.load()) {
        KESP_LOG(KESP_LOG_WARNING, "[MODULE] Start module %s refused: the daemon is stopping",
                 module->path.c_str());
        return false;
    }
    if (module->ope->start(module->context) != 0) {
        KESP_LOG(KESP_LOG_ERR, "[MODULE] Start module %s failed", module->path.c_str());
        return false;
    }
    /* Set last: routing reads context and operations only after seeing it. */
    module->stop_told.store(false);
    module->started.store(true);
    module->run_turn.fetch_add(1);
    KESP_LOG(KESP_LOG_NOTICE, "[MODULE] Start module %s successfully", module->path.c_str());
    return true;
}

void ModuleMgr::NotifyStopModule(struct _kesp_module *module)
{
    if (module == nullptr || !module->IsLoaded() || !module->started.load())
        return;
    uint64_t begin = KESPTimeGetTimeStampNS();
    if (!module->stop_told.exchange(true))
        module->run_turn.fetch_add(1);
    if (module->ope->notify_stop != nullptr)
        module->ope->notify_stop(module->context);
    uint64_t end = KESPTimeGetTimeStampNS();
    KESP_LOG(KESP_LOG_NOTICE, "[MODULE] Notify stop module %s successfully (%llu ns)",
             module->path.c_str(), static_cast<unsigned long long>(end - begin));
}

void ModuleMgr::StopModule(struct _kesp_module *module)
{
    if (module == nullptr || !module->IsLoaded() || !module->started.load())
        return;
    uint64_t begin = KESPTimeGetTimeStampNS();
    /* Cleared before stop so that no new event enters a module that is stopping. */
    if (!module->stop_told.exchange(true))
        module->run_turn.fetch_add(1);
    module->started.store(false);
    module->ope->stop(module->context);
    uint64_t end = KESPTimeGetTimeStampNS();
    KESP_LOG(KESP_LOG_NOTICE, "[MODULE] Stop module %s successfully (%llu ns)",
             module->path.c_str(), static_cast<unsigned long long>(end - begin));
}

void ModuleMgr::UnloadModule(struct _kesp_module *module)
{
    if (module != nullptr && module->abandoned.load()) {
        /* An earlier unload left it: finished here once its calls have returned. */
        (void)FinishAbandoned(module);
        return;
    }
    if (module == nullptr || !module->IsLoaded())
        return;
    NotifyStopModule(module);
    StopModule(module);
    /* Calls that passed routing's checks before the flag went down may still be
     * inside receive_event: the context and the code must outlive them. */
    const uint64_t wait_ms = kesp_stop_budget_wait_ms(KESP_STOP_SHARE_DRAIN_MS);
    if (!WaitForCallsToDrain(module, wait_ms)) {
        module->abandoned.store(true);
        KESP_LOG(KESP_LOG_ERR,
                 "[MODULE] Unload module %s gave up: %lld calls still inside it %llu ms after its "
                 "stop; it stays in memory, neither destroyed nor closed, until they return",
                 module->path.c_str(), static_cast<long long>(module->calls_in_flight.Sum()),
                 static_cast<unsigned long long>(wait_ms));
        return;
    }
    CloseLoad(module, false);
}

bool ModuleMgr::InitAllModules()
{
    ScopeLock guard(&m_lock);
    std::vector<uint32_t> active = BootModuleIDs(true);
    for (auto &entry : m_modules) {
        if (!Contains(active, entry.first))
            continue;
        if (!LoadModule(entry.second))
            return false;
    }
    return true;
}

bool ModuleMgr::StartAllModules()
{
    ScopeLock guard(&m_lock);
    std::vector<uint32_t> active = BootModuleIDs(true);
    for (auto &entry : m_modules) {
        if (!Contains(active, entry.first))
            continue;
        if (!StartModule(entry.second))
            return false;
    }
    WriteModuleDumpFile();
    return true;
}

void ModuleMgr::SendDisableHookEvent()
{
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Send disable hook event failed: unable to allocate event");
        return;
    }
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->event_type = KESP_EVENT_DISPATCHER_DISABLE_HOOK;
    event->source_module_id = KESP_EVENT_MAIN;
    send_kesp_event_sync(event);
    kesp_event_release(event);
    KESP_LOG(KESP_LOG_NOTICE, "Send disable hook event successfully");
}

void ModuleMgr::StopAllModules()
{
    /* First: a walk that waits for the lock, or comes later, loads nothing now. */
    m_stopping.store(true);
    SendDisableHookEvent();
    ScopeLock guard(&m_lock);
    StopWalk walk;
    ClearPendingLoads(); /* stopping: nothing is loaded late */
    uint64_t begin = KESPTimeGetTimeStampNS();
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
        NotifyStopModule(it->second);
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
        StopModule(it->second);
    uint64_t end = KESPTimeGetTimeStampNS();
    KESP_LOG(KESP_LOG_NOTICE, "[MODULE] Stop all modules done (%llu ns)",
             static_cast<unsigned long long>(end - begin));
    WriteModuleDumpFile();
}

void ModuleMgr::ReleaseAllModules()
{
    /* Nothing is loaded late any more: the thread of the late loads ends (its wait is one
     * poll and at most one load's drain) and is joined before the modules go. */
    m_stopping.store(true);
    {
        ScopeLock guard(&m_lock);
        ClearPendingLoads();
        m_retry_quit = true;
    }
    if (m_retry.joinable())
        m_retry.join();
    ScopeLock guard(&m_lock);
    m_retry_quit = false;
    ClearPendingLoads();
    uint64_t begin = KESPTimeGetTimeStampNS();
    StopWalk walk;
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
        UnloadModule(it->second);
    uint64_t end = KESPTimeGetTimeStampNS();
    KESP_LOG(KESP_LOG_NOTICE, "[MODULE] Release all modules done (%llu ns)",
             static_cast<unsigned long long>(end - begin));
}

bool ModuleMgr::ReloadModule(uint32_t module_id)
{
    /* The map's entries are fixed: looked up before the lock, so that the reload is
     * known to have begun (a later engine update queues one again) also while it
     * waits for the lock. */
    auto it = m_modules.find(module_id);
    if (it == m_modules.end()) {
        KESP_LOG(KESP_LOG_ERR, "[MODULE] Invalid module ID (0x%08x) requested", module_id);
        return false;
    }
    _kesp_module *module = it->second;
    if (module == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[MODULE] Invalid module instance for module ID (0x%08x)",
                 module_id);
        return false;
    }
    ReloadRuns runs(module);
    if (!LockUnlessStopping()) {
        KESP_LOG(KESP_LOG_WARNING,
                 "[MODULE] Reload of module ID (0x%08x) refused: the daemon is stopping",
                 module_id);
        return false;
    }
    HeldLock guard(&m_lock);
    JoinEndedRetry();
    {
        StopWalk walk;
        UnloadModule(module);
    }
    if (module->abandoned.load()) {
        /* The main loop does not wait for those calls: the manager's late-load thread
         * finishes the reload once they have returned. */
        AddPendingLoad(module_id, true);
        KESP_LOG(KESP_LOG_WARNING,
                 "[MODULE] Reload module(%s(%d)) waits: %lld calls are still inside its previous "
                 "load; it is loaded and started once they have returned",
                 module->path.c_str(), static_cast<int>(module_id),
                 static_cast<long long>(module->calls_in_flight.Sum()));
        return false;
    }
    if (!LoadModule(module) || !StartModule(module))
        return false;
    KESP_LOG(KESP_LOG_INFO, "[MODULE] Reload module(%s(%d)) done", module->path.c_str(),
             static_cast<int>(module_id));
    return true;
}

bool ModuleMgr::ReactToActiveFeatures(std::vector<std::string> features,
                                      std::vector<KESPModuleNotStarted> *not_started)
{
    std::vector<uint32_t> active;
    Features()->GetModuleIDByActiveFeatures(features, active);
    if (KESP_LOG_ENABLED(KESP_LOG_DEBUG)) {
        std::string names;
        for (const auto &name : features)
            names += name + " ";
        KESP_LOG(KESP_LOG_DEBUG, "Active features: %s", names.c_str());
        std::string ids;
        char one[16];
        for (uint32_t id : active) {
            snprintf(one, sizeof(one), "0x%.08x ", id);
            ids += one;
        }
        KESP_LOG(KESP_LOG_DEBUG, "Enable modules: %s", ids.c_str());
    }

    if (!LockUnlessStopping()) {
        KESP_LOG(KESP_LOG_WARNING, "[MODULE] Feature reaction refused: the daemon is stopping");
        return false;
    }
    HeldLock guard(&m_lock);
    JoinEndedRetry();
    {
        StopWalk walk;
        for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it) {
            _kesp_module *module = it->second;
            if (module == nullptr || Contains(active, it->first) || !module->IsLoaded())
                continue;
            KESP_LOG(KESP_LOG_NOTICE, "[MODULE] Unload module %s due to feature is off",
                     module->path.c_str());
            UnloadModule(module);
        }
    }
    bool all = true;
    for (auto &entry : m_modules) {
        _kesp_module *module = entry.second;
        if (module == nullptr)
            continue;
        if (!Contains(active, entry.first)) {
            std::lock_guard<std::mutex> pending(m_pending_mutex);
            m_pending_loads.erase(entry.first); /* off now: no late load */
            continue;
        }
        if (module->started.load())
            continue;
        if (m_stopping.load()) {
            /* The stop began during this walk: it waits for the lock, loads nothing. */
            all = false;
            break;
        }
        KESP_LOG(KESP_LOG_NOTICE, "[MODULE] Load and start module %s due to feature is on",
                 module->path.c_str());
        UnloadModule(module);
        std::string why;
        if (!LoadModule(module)) {
            if (module->abandoned.load()) {
                AddPendingLoad(entry.first, false);
                why = LoadWaitsWhy;
            } else {
                why = "its load failed (the log says why)";
            }
        } else if (!StartModule(module)) {
            why = "its start failed (the log says why)";
        }
        if (!why.empty()) {
            all = false;
            if (not_started != nullptr)
                not_started->push_back({entry.first, module->path, why});
        }
    }
    WriteModuleDumpFile();
    return all;
}

bool ModuleMgr::Stopping() const { return m_stopping.load(); }

void ModuleMgr::AskStop()
{
    if (!m_stopping.exchange(true))
        KESP_LOG(KESP_LOG_NOTICE, "[MODULE] The daemon's stop is asked: nothing is loaded or "
                 "reloaded any more");
}

bool ModuleMgr::MarkReloadQueued(uint32_t module_id)
{
    auto it = m_modules.find(module_id);
    if (it == m_modules.end() || it->second == nullptr)
        return !m_stopping.load(); /* the reload itself says the ID is not known */
    if (m_stopping.load())
        return false;
    return !it->second->reload_queued.exchange(true);
}

void ModuleMgr::ReloadNotQueued(uint32_t module_id)
{
    auto it = m_modules.find(module_id);
    if (it != m_modules.end() && it->second != nullptr)
        it->second->reload_queued.store(false);
}

bool ModuleMgr::ReloadPending(uint32_t module_id)
{
    auto it = m_modules.find(module_id);
    return it != m_modules.end() && it->second != nullptr &&
           (it->second->reload_queued.load() || it->second->reloading.load());
}

bool ModuleMgr::LockUnlessStopping()
{
    while (!m_stopping.load()) {
        if (!m_lock.lock_within(KESP_MODULE_LOCK_POLL_MS))
            continue;
        if (!m_stopping.load())
            return true;
        m_lock.unlock();
    }
    return false;
}

void ModuleMgr::JoinEndedRetry()
{
    /* A thread that ended its run has cleared the flag under the lock and only returns. */
    if (!m_retry_running && m_retry.joinable())
        m_retry.join();
}

void ModuleMgr::ClearPendingLoads()
{
    std::lock_guard<std::mutex> pending(m_pending_mutex);
    m_pending_loads.clear();
}

bool ModuleMgr::LoadWaitsForCalls(uint32_t module_id)
{
    std::lock_guard<std::mutex> pending(m_pending_mutex);
    return m_pending_loads.count(module_id) != 0;
}

void ModuleMgr::AddPendingLoad(uint32_t module_id, bool reload)
{
    {
        std::lock_guard<std::mutex> pending(m_pending_mutex);
        m_pending_loads.emplace(module_id, reload); /* one already waiting keeps its kind */
    }
    if (m_retry_running || m_retry_quit)
        return;
    JoinEndedRetry();
    m_retry_running = true;
    try {
        m_retry = std::thread([this] { RetryPendingLoads(); });
    } catch (const std::exception &e) {
        m_retry_running = false;
        KESP_LOG(KESP_LOG_ERR, "[MODULE] No thread for the late loads (%s): they wait for the "
                 "next feature change", e.what());
    }
}

void ModuleMgr::RetryPendingLoads()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(KESP_MODULE_RETRY_POLL_MS));
        ScopeLock guard(&m_lock);
        bool loaded = false;
        if (m_stopping.load())
            ClearPendingLoads(); /* nothing is loaded once the stop has begun */
        for (auto it = m_pending_loads.begin(); !m_retry_quit && it != m_pending_loads.end();) {
            const uint32_t module_id = it->first;
            const bool reload = it->second;
            auto found = m_modules.find(module_id);
            _kesp_module *module = found != m_modules.end() ? found->second : nullptr;
            if (module != nullptr && !NoCallsWithin(module, KESP_MODULE_RETRY_LOOK_MS)) {
                ++it;
                continue;
            }
            /* Still waiting (LoadWaitsForCalls) until its load and start have been made:
             * no moment between them looks like a module that is simply not running. */
            const bool make = module != nullptr && !module->started.load();
            if (make)
                UnloadModule(module); /* destroys and closes the load that was left */
            const bool made = make && LoadModule(module) && StartModule(module);
            {
                std::lock_guard<std::mutex> pending(m_pending_mutex);
                it = m_pending_loads.erase(it);
            }
            if (!make)
                continue;
            if (made) {
                if (reload)
                    KESP_LOG(KESP_LOG_NOTICE, "[MODULE] Reload module(%s(%d)) done late, after the "
                             "calls left inside its previous load returned", module->path.c_str(),
                             static_cast<int>(module_id));
                else
                    KESP_LOG(KESP_LOG_NOTICE, "[MODULE] Module %s loaded and started after the call "
                             "left inside its previous load returned", module->path.c_str());
            } else {
                KESP_LOG(KESP_LOG_ERR, "[MODULE] Module %s not started after the call left "
                         "inside its previous load returned", module->path.c_str());
            }
            loaded = true;
        }
        if (loaded)
            WriteModuleDumpFile();
        if (m_retry_quit || m_pending_loads.empty()) {
            m_retry_running = false;
            return;
        }
    }
}

bool ModuleMgr::IsModuleStarted(uint32_t module_id)
{
    /* No lock: the map's entries are fixed before events flow and the flag is atomic,
     * so a module's stop may wait for a thread that asks this. */
    auto it = m_modules.find(module_id);
    return it != m_modules.end() && it->second != nullptr && it->second->started.load();
}

bool ModuleMgr::ModuleRuns(uint32_t module_id, uint64_t *turn)
{
    /* No lock, like IsModuleStarted. The turn is read first: a stop or a new start
     * after it shows as a changed turn at the caller's next look. */
    auto it = m_modules.find(module_id);
    if (it == m_modules.end() || it->second == nullptr)
        return false;
    const _kesp_module *module = it->second;
    if (turn != nullptr)
        *turn = module->run_turn.load();
    return module->started.load() && !module->stop_told.load();
}

bool ModuleMgr::ActiveModulesReady()
{
    /* Reads only the started flags, like IsModuleStarted: no lock. */
    std::vector<uint32_t> active = BootModuleIDs(false);
    bool ready = true;
    for (auto &entry : m_modules) {
        _kesp_module *module = entry.second;
        if (module == nullptr || !Contains(active, entry.first) || module->started.load())
            continue;
        KESP_LOG(KESP_LOG_NOTICE, "[MODULE] module %s not ready", module->path.c_str());
        ready = false;
    }
    return ready;
}

void ModuleMgr::WriteModuleDumpFile()
{
    FILE *file = kesp_file_fopen(m_dump_file.c_str(), "w");
    if (file == nullptr) {
        int err = errno;
        KESP_LOG(KESP_LOG_ERR, "[MODULE] write %s failed: %s", m_dump_file.c_str(),
                 kesp_file_strerror(err));
        return;
    }
    char line[kDumpLineSize];
    for (auto &entry : m_modules) {
        if (entry.second == nullptr)
            continue;
        snprintf(line, sizeof(line), "[%s] MID=0x%.08x\n",
                 entry.second->started.load() ? "STARTED" : "STOPPED", entry.first);
        fputs(line, file);
    }
    fclose(file);
}

void ModuleMgr::CleanUpModuleInstanceMap()
{
    ReleaseAllModules();
    ScopeLock guard(&m_lock);
    for (auto &entry : m_modules) {
        _kesp_module *module = entry.second;
        if (module != nullptr && module->abandoned.load()) {
            /* A call still inside it counts itself out on this record when it returns:
             * the record is kept. */
            KESP_LOG(KESP_LOG_ERR, "[MODULE] Record of module %s kept: calls are still inside it",
                     module->path.c_str());
            continue;
        }
        delete module;
    }
    m_modules.clear();
}

bool ModuleMgr::FinishAbandoned(struct _kesp_module *module)
{
    if (!module->abandoned.load())
        return true;
    /* The started flag stays down, so no call enters any more; one that counted
     * itself in and then saw the flag down reads nothing of the load. */
    if (module->calls_in_flight.Sum() != 0)
        return false;
    CloseLoad(module, true);
    return true;
}

void ModuleMgr::CloseLoad(struct _kesp_module *module, bool after_calls)
{
    module->ope->destroy(module->context);
    if (dlclose(module->handle) != 0) {
        const char *err = dlerror();
        KESP_LOG(KESP_LOG_ERR, "[MODULE] Close shared object %s failed: %s",
                 module->path.c_str(), err != nullptr ? err : "unknown error");
    }
    ClearLoaded(module);
    module->abandoned.store(false);
    if (after_calls)
        KESP_LOG(KESP_LOG_NOTICE,
                 "[MODULE] Unload module %s successfully, after the calls left inside it returned",
                 module->path.c_str());
    else
        KESP_LOG(KESP_LOG_NOTICE, "[MODULE] Unload module %s successfully", module->path.c_str());
}

bool ModuleMgr::AnyAbandoned()
{
    ScopeLock guard(&m_lock);
    for (auto &entry : m_modules)
        if (entry.second != nullptr && entry.second->abandoned.load())
            return true;
    return false;
}

/* ---- Routing of events to modules. No lock is taken: the map's entries are fixed before
 * events flow, and a module is entered only while its record is started. Each routed
 * call is counted so that unloading can wait until no call is inside the module. */

_kesp_module::_kesp_module()
    : module_id(0), context(nullptr), handle(nullptr), ope(nullptr), started(false),
      abandoned(false), run_turn(0), stop_told(false), reload_queued(false),
      reloading(false)
{
}

bool _kesp_module::IsLoaded() const
{
    return handle != nullptr && ope != nullptr && !abandoned.load();
}

ModuleMgr *ModuleMgr::GetInstance()
{
    /* Never destroyed: pool threads may still route a late event while the process
     * runs its exit handlers, and must not find a destroyed map. The daemon stops and
     * unloads its modules itself before it returns. */
    static ModuleMgr *instance = new ModuleMgr();
    return instance;
}

std::map<uint32_t, struct _kesp_module *> &ModuleMgr::Modules() { return m_modules; }

LockMutex *ModuleMgr::Lock() { return &m_lock; }

int ModuleMgr::HandleEvent(struct _kesp_event *event, void **result, unsigned long *result_size)
{
    auto it = m_modules.find(event->target_module_id);
    if (it == m_modules.end()) {
        KESP_LOG(KESP_LOG_WARNING, "Event to module ID 0x%.08x is not found, skipped",
                 event->target_module_id);
        return -1;
    }
    _kesp_module *module = it->second;
    if (module == nullptr) {
        KESP_LOG(KESP_LOG_WARNING, "Module instance of module ID  0x%.08x is invalid, skipped",
                 event->target_module_id);
        return -1;
    }
    if (!module->started.load())
        return 0;
    module->calls_in_flight.Add(1);
    /* Checked again after counting (both sequentially consistent): a stop that cleared
     * the flag in between either sees this call counted or this call sees the flag
     * cleared. */
    if (!module->started.load()) {
        module->calls_in_flight.Add(-1);
        return 0;
    }
    int rc = module->ope->receive_event(module->context, event, result, result_size);
    module->calls_in_flight.Add(-1);
    return rc;
}

bool ModuleMgr::WaitForCallsToDrain(struct _kesp_module *module, uint64_t wait_ms)
{
    const uint64_t deadline = kesp_clock_deadline_ns(wait_ms * KESP_CLOCK_NS_PER_MS);
    while (module->calls_in_flight.Sum() != 0) {
        if (kesp_clock_mono_ns() >= deadline)
            return module->calls_in_flight.Sum() == 0;
        /* A real pause: only the time-out is the kesp clock's, so a test clock decides
         * when it comes but never holds the polling. */
        std::this_thread::sleep_for(std::chrono::milliseconds(KESP_MODULE_DRAIN_POLL_MS));
    }
    return true;
}
