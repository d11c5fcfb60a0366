/* Routing of events to modules. No lock is taken: the map's entries are fixed before
 * events flow, and a module is entered only while its record is started. Each routed
 * call is counted so that unloading can wait until no call is inside the module. */
#include <sched.h>

#include "kesp_log.h"
#include "module_mgr.h"

_kesp_module::_kesp_module()
    : module_id(0), context(nullptr), handle(nullptr), ope(nullptr), started(false),
      calls_in_flight(0)
{
}

bool _kesp_module::IsLoaded() const { return handle != nullptr && ope != nullptr; }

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
    module->calls_in_flight.fetch_add(1);
    /* Checked again after counting: a stop that cleared the flag in between either sees
     * this call counted or this call sees the flag cleared. */
    if (!module->started.load()) {
        module->calls_in_flight.fetch_sub(1);
        return 0;
    }
    int rc = module->ope->receive_event(module->context, event, result, result_size);
    module->calls_in_flight.fetch_sub(1);
    return rc;
}

void ModuleMgr::WaitForCallsToDrain(struct _kesp_module *module)
{
    while (module->calls_in_flight.load() != 0)
        sched_yield();
}
