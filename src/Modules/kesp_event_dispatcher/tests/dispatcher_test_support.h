/* Helpers of the dispatcher tests: listener modules that live inside the test program,
 * and the dispatcher loaded through the module manager. Log capture, log mask and
 * waiting come from the shared kesp_test_support library. */
#ifndef DISPATCHER_TEST_SUPPORT_H
#define DISPATCHER_TEST_SUPPORT_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "event_dispatcher.h"
#include "kespcommon/kesp_dispatch.h"
#include "kesp_test_support.h"
#include "kespcommon/module_mgr.h"

/* One delivery as a listener saw it. */
struct Delivery {
    uint32_t module;
    uint32_t type;
    uint32_t target;
    uint32_t source;
    uint32_t sync;
    uint32_t flags_at_entry; /* dispatch reply flags before this listener */
};

/* Every delivery to every FakeListener, in the order they happened. */
std::vector<Delivery> Deliveries();
std::vector<uint32_t> DeliveredModules(uint32_t type);
void ClearDeliveries();

/* A started module record of the given ID whose receive_event is this object's. It
 * records each event, writes its action into a typed result, and runs on_event. */
class FakeListener {
public:
    explicit FakeListener(uint32_t module_id);
    ~FakeListener();

    uint32_t Id() const { return m_record.module_id; }
    int Calls() const { return m_calls.load(); }
    /* The notify data of the last KESP_EVENT_DISPATCHER_NOTIFY_EVENT received. */
    std::vector<EventDispatchNotifyItem> LastNotify();

    std::atomic<uint32_t> action{0}; /* written into an EventDispatchResult when not 0 */
    std::atomic<bool> return_rc{false}; /* hand back a 4-byte rc through the out-parameters */
    std::atomic<int32_t> rc{0};
    std::function<void(struct _kesp_event *)> on_event;

private:
    static int Receive(void *ctx, struct _kesp_event *event, void **result, unsigned long *size);
    _kesp_module m_record;
    std::atomic<int> m_calls{0};
    std::mutex m_mutex;
    std::vector<EventDispatchNotifyItem> m_notify;
};

/* The dispatcher module loaded, initialised and started by the module manager, and
 * entered in its map under KESP_EVENT_DISPATCHER. */
class LoadedDispatcher {
public:
    LoadedDispatcher();
    ~LoadedDispatcher();
    EventDispatcher *Get() const { return static_cast<EventDispatcher *>(m_record->context); }
    _kesp_module *Record() const { return m_record; }

private:
    _kesp_module *m_record;
};

/* Registers one entry for module through the client call. */
int RegisterOne(uint32_t module, int32_t type, int32_t priority, int32_t mode, int32_t flag = 0);

/* An event to the dispatcher; the caller releases it. */
struct _kesp_event *NewDispatchedEvent(uint32_t type, uint32_t result_type = UINT32_MAX);

#endif
