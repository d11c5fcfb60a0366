/* The module manager: one record per configured module, the routing of every event
 * to the module its target ID names, and the modules' life cycle (load, init, start,
 * notify_stop, stop, destroy, unload), driven at boot and shutdown by the daemon,
 * by reloads and by changes of the active features. */
#ifndef KESP_MODULE_MGR_H
#define KESP_MODULE_MGR_H

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdint.h>
#include <string>
#include <thread>
#include <vector>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/feature_mgr.h"
#include "kespcommon/kesp_module.h"
#include "kespcommon/kesp_spread_counter.h"
#include "kespcommon/kesp_stop_budget.h"
#include "kespcommon/lock_mutex.h"

/* An unload waits for the routed calls still inside the module's receive_event at most
 * KESP_STOP_SHARE_DRAIN_MS of the stop budget that the walk opened (kesp_stop_budget.h;
 * the shutdown, the unload pass of a feature reaction and a reload each open one). A
 * module whose calls outlast the wait is left loaded in memory, neither destroyed nor
 * closed. */
/* The pause between two looks at the calls still inside a module. */
#define KESP_MODULE_DRAIN_POLL_MS 1
/* The pause between two looks of the late loads at the calls still inside the loads
 * they wait for. */
#define KESP_MODULE_RETRY_POLL_MS 50
/* How long one such look lasts (milliseconds, looked at every millisecond). */
#define KESP_MODULE_RETRY_LOOK_MS 5
/* How often a feature reaction or a reload that waits for the manager's lock looks
 * whether the daemon's stop has begun (it then gives up its wait). */
#define KESP_MODULE_LOCK_POLL_MS 10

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
    /* Set when an unload gave up waiting for calls inside the module: the load's
     * context, handle and operations stay as they were (a call still running reads
     * them and runs the module's code), the record counts as not loaded, and the
     * load is destroyed and closed only once no call is left. Until then a new load
     * of the record is refused. Changed under the manager's lock. */
    std::atomic<bool> abandoned;
    /* Moves on at each start and once more when its stop begins (notify_stop, or stop
     * when no notify_stop came first); stop_told is set from that moment to the next
     * start. A caller that looked at the module, then asked it something, tells from an
     * unchanged turn that the same load answered (ModuleRuns). */
    std::atomic<uint64_t> run_turn;
    std::atomic<bool> stop_told;
    /* A reload of the module is queued on the main loop and has not begun
     * (MarkReloadQueued; cleared as ReloadModule begins): a later ask queues none. */
    std::atomic<bool> reload_queued;
    /* Set while ReloadModule runs for the module, its wait for the lock included. */
    std::atomic<bool> reloading;

    _kesp_module();
    bool IsLoaded() const;
};

/* A module a feature reaction wanted running that does not run, and why. */
struct KESP_API KESPModuleNotStarted {
    uint32_t module_id;
    std::string path;
    std::string why;
};

class KESP_API ModuleMgr {
public:
    /* The dump file of the module states, in the working folder. */
    static const char *ModuleDumpFile;
    /* Why a module does not run while its load waits for a call still inside its
     * previous load (LoadWaitsForCalls). */
    static const char *const LoadWaitsWhy;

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
    /* Unload, load and start of one module. An unload that gave up on calls still
     * inside the module leaves the load and start to the manager itself, made once
     * those calls have returned ("done late"); false until then. The main loop waits
     * at most the unload's drain share. */
    bool ReloadModule(uint32_t module_id);
    /* Unloads the modules of the features that are off, loads and starts those of the
     * features that are on. False when a module that should run does not; each such
     * module goes into not_started (when given) with the reason. A load refused
     * because a call is still inside the module's previous load is made by the
     * manager itself once that call has returned (unless a later walk turned the
     * feature off or the daemon is stopping). */
    bool ReactToActiveFeatures(std::vector<std::string> features,
                               std::vector<KESPModuleNotStarted> *not_started = nullptr);
    /* True once the daemon's stop is asked (AskStop) or has begun (StopAllModules or
     * ReleaseAllModules): from then on nothing is loaded or started any more. A feature reaction or a reload is
     * refused (false), also one already waiting for the lock; a late load is dropped. */
    bool Stopping() const;
    /* The daemon's stop is asked (the stop command, SIGTERM, the restart of the worker
     * for a new thread-pool mode): Stopping is true from this moment, so a feature
     * reaction or a reload waiting for the lock gives up at once and a reload still
     * queued on the main loop is not run; StopAllModules follows. No lock. */
    void AskStop();
    /* An engine update that is to queue a reload of the module on the main loop asks
     * first: true when it queues one (marked queued now); false when one is queued and
     * has not begun (it loads the same files, so none is queued again) or the daemon is
     * stopping. ReloadNotQueued takes the mark back when the queueing failed. No lock. */
    bool MarkReloadQueued(uint32_t module_id);
    void ReloadNotQueued(uint32_t module_id);
    /* True while a reload of the module is queued and has not begun, or runs. No lock. */
    bool ReloadPending(uint32_t module_id);
    bool IsModuleStarted(uint32_t module_id);
    /* True when the module is started and its stop has not begun; *turn (when given)
     * is its run_turn. No lock, like IsModuleStarted. */
    bool ModuleRuns(uint32_t module_id, uint64_t *turn = nullptr);
    /* True while a load or reload of the module waits for calls still inside its
     * previous load, which the manager makes itself once they have returned. Takes no
     * lock of the walks, like IsModuleStarted. */
    bool LoadWaitsForCalls(uint32_t module_id);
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

    /* Waits at most wait_ms milliseconds (on the kesp clock) until no routed call is
     * inside the module's receive_event; true when none is. The caller has already
     * cleared the started flag, so no new call can enter. */
    static bool WaitForCallsToDrain(struct _kesp_module *module,
                                    uint64_t wait_ms = KESP_STOP_SHARE_DRAIN_MS);
    /* True when an unload left a module in memory with calls still inside it: a thread
     * may still run its code and reach its static data. */
    bool AnyAbandoned();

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
    /* Destroys and closes the load an unload left behind once no call is inside it;
     * true when the record holds no such load (any more). */
    bool FinishAbandoned(struct _kesp_module *module);
    /* The close of a load no call is inside: destroy, dlclose, the record emptied and
     * logged (after_calls: the load an earlier unload left behind). */
    void CloseLoad(struct _kesp_module *module, bool after_calls);

    /* Takes the lock unless the stop has begun, also while waiting for it; true when
     * taken (the caller unlocks). */
    bool LockUnlessStopping();

    /* The loads a feature reaction or a reload could not make while a call was still
     * inside the record's previous load, by ID (with whether a reload asked for it);
     * made by the retry thread once those calls have returned. Under the lock, like the
     * thread's state; every change also under m_pending_mutex, which LoadWaitsForCalls
     * takes alone. */
    void AddPendingLoad(uint32_t module_id, bool reload);
    void ClearPendingLoads();
    void RetryPendingLoads();
    /* Joins the thread once it has ended its run (the walks do, so that a process whose
     * manager is never destroyed keeps no ended thread unjoined). */
    void JoinEndedRetry();
    std::map<uint32_t, bool> m_pending_loads;
    std::mutex m_pending_mutex;
    std::thread m_retry;
    bool m_retry_running = false;
    bool m_retry_quit = false;
    std::atomic<bool> m_stopping{false};

    FeatureMgr *m_features; /* null: FeatureMgr::GetInstance() */
    std::string m_dump_file;
};

#endif
