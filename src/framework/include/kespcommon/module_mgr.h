/* The module manager: one record per configured module, the routing of every event
 * to the module its target ID names, and the modules' life cycle (load, init, start,
 * notify_stop, stop, destroy, unload), driven at boot and shutdown by the daemon,
 * by reloads and by changes of the active features. */
#ifndef KESP_MODULE_MGR_H
#define KESP_MODULE_MGR_H

#include <atomic>
#include <map>
#include <stdint.h>
#include <string>
#include <vector>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/feature_mgr.h"
#include "kespcommon/kesp_module.h"
#include "kespcommon/kesp_spread_counter.h"
#include "kespcommon/lock_mutex.h"

/* One configured module, owned by the manager. */
struct KESP_API _kesp_module {
    uint32_t module_id;
    std::string path;
    std::string args;
    void *context;                /* from init; null while not loaded */
    void *handle;                 /* from dlopen; null while not loaded */
    struct _kesp_module_ope *ope; /* from get_kesp_operations; null while not loaded */
    std::atomic<bool> started;    /* between a successful start and the stop */
    /* Routing calls inside receive_event right now, counted per thread so that
     * senders on many threads share no line; unload waits for a sum of 0 before
     * destroy, so no event can enter a context that is being freed. */
    KespSpreadCounter calls_in_flight;

    _kesp_module();
    bool IsLoaded() const;
};

class KESP_API ModuleMgr {
public:
    /* The dump file of the module states, in the working folder. */
    static const char *ModuleDumpFile;

    static ModuleMgr *GetInstance();
    virtual ~ModuleMgr();

    /* Life cycle. The walks hold the manager's lock, also while calling into modules,
     * so a module must not call a locking operation from init, start, notify_stop,
     * stop or destroy. IsModuleStarted and ActiveModulesReady take no lock. */
    bool Init();
    bool InitAllModules();
    bool StartAllModules();
    void StopAllModules();
    void ReleaseAllModules();
    bool ReloadModule(uint32_t module_id);
    bool ReactToActiveFeatures(std::vector<std::string> features);
    bool IsModuleStarted(uint32_t module_id);
    bool ActiveModulesReady();
    void SendDisableHookEvent();

    /* Steps of the operations above; called with the lock held. */
    bool LoadModule(struct _kesp_module *module);
    void UnloadModule(struct _kesp_module *module);
    bool StartModule(struct _kesp_module *module);
    void StopModule(struct _kesp_module *module);
    void NotifyStopModule(struct _kesp_module *module);
    void WriteModuleDumpFile();
    struct _kesp_module *CreateModuleInstance(const KESPModuleInfo_t &info);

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
    /* Test builds: another feature manager and dump file. The daemon uses
     * GetInstance(), which always uses the fixed ones. */
    ModuleMgr(FeatureMgr *features, const std::string &dump_file);

    /* Unloads and deletes every record; the map ends empty. */
    void CleanUpModuleInstanceMap();

    std::map<uint32_t, struct _kesp_module *> m_modules;
    LockMutex m_lock;

private:
    FeatureMgr *Features();
    std::vector<uint32_t> BootModuleIDs(bool log_each);

    FeatureMgr *m_features; /* null: FeatureMgr::GetInstance() */
    std::string m_dump_file;
};

#endif
