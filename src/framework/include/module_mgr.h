/* The module manager: one record per configured module and the routing of every
 * event to the module its target ID names. */
#ifndef KESP_MODULE_MGR_H
#define KESP_MODULE_MGR_H

#include <atomic>
#include <map>
#include <stdint.h>
#include <string>

#include "kesp_event.h"
#include "kesp_export.h"
#include "kesp_module.h"
#include "lock_mutex.h"

/* One configured module, owned by the manager. */
struct KESP_API _kesp_module {
    uint32_t module_id;
    std::string path;
    std::string args;
    void *context;                /* from init; null while not loaded */
    void *handle;                 /* from dlopen; null while not loaded */
    struct _kesp_module_ope *ope; /* from get_kesp_operations; null while not loaded */
    std::atomic<bool> started;    /* between a successful start and the stop */
    /* Routing calls inside receive_event right now; unload waits for 0 before
     * destroy, so no event can enter a context that is being freed. */
    std::atomic<int> calls_in_flight;

    _kesp_module();
    bool IsLoaded() const;
};

class KESP_API ModuleMgr {
public:
    static ModuleMgr *GetInstance();
    virtual ~ModuleMgr();

    /* Routes one event; the caller adopts what the out-parameters carry. */
    int HandleEvent(struct _kesp_event *event, void **result, unsigned long *result_size);

    /* Waits until no routed call is inside the module's receive_event. The caller has
     * already cleared the started flag, so no new call can enter. */
    static void WaitForCallsToDrain(struct _kesp_module *module);

    /* The map of configured modules, ascending ID. Its set of entries is fixed before
     * any event is handled; routing only reads it. */
    std::map<uint32_t, struct _kesp_module *> &Modules();
    LockMutex *Lock();

protected:
    ModuleMgr();

    std::map<uint32_t, struct _kesp_module *> m_modules;
    LockMutex m_lock;
};

#endif
