#include "dispatcher_test_support.h"

#include <stdlib.h>
#include <string.h>

#include <stdexcept>

namespace {

std::mutex g_deliveries_mutex;
std::vector<Delivery> g_deliveries;

void *FakeInit(const char *) { return nullptr; }
void FakeDestroy(void *) {}
int FakeStart(void *) { return 0; }
int FakeStop(void *) { return 0; }
uint32_t FakeInterested(void *) { return 0; }
uint32_t FakeModuleId(void) { return 0; }

kesp_module_ope g_fake_ope = {
    FakeInit, FakeDestroy, FakeStart, FakeStop, FakeInterested, nullptr, FakeModuleId,
    nullptr,  nullptr,
};

} // namespace

std::vector<Delivery> Deliveries()
{
    std::lock_guard<std::mutex> guard(g_deliveries_mutex);
    return g_deliveries;
}

std::vector<uint32_t> DeliveredModules(uint32_t type)
{
    std::vector<uint32_t> modules;
    for (const auto &d : Deliveries())
        if (d.type == type)
            modules.push_back(d.module);
    return modules;
}

void ClearDeliveries()
{
    std::lock_guard<std::mutex> guard(g_deliveries_mutex);
    g_deliveries.clear();
}

FakeListener::FakeListener(uint32_t module_id)
{
    g_fake_ope.receive_event = &FakeListener::Receive;
    m_record.module_id = module_id;
    m_record.path = "fake";
    m_record.context = this;
    m_record.ope = &g_fake_ope;
    m_record.started = true;
    auto &modules = ModuleMgr::GetInstance()->Modules();
    if (modules.count(module_id) != 0)
        throw std::runtime_error("module ID already in use");
    modules[module_id] = &m_record;
}

FakeListener::~FakeListener()
{
    WaitForIdle();
    m_record.started = false;
    ModuleMgr::WaitForCallsToDrain(&m_record);
    ModuleMgr::GetInstance()->Modules().erase(m_record.module_id);
}

std::vector<EventDispatchNotifyItem> FakeListener::LastNotify()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_notify;
}

int FakeListener::Receive(void *ctx, struct _kesp_event *event, void **result,
                          unsigned long *size)
{
    FakeListener *self = static_cast<FakeListener *>(ctx);
    {
        std::lock_guard<std::mutex> guard(g_deliveries_mutex);
        g_deliveries.push_back({self->Id(), event->event_type, event->target_module_id,
                                event->source_module_id, event->sync, event->dispatch_flags});
    }
    self->m_calls.fetch_add(1);
    if (event->event_type == KESP_EVENT_DISPATCHER_NOTIFY_EVENT && event->payload != nullptr) {
        const EventDispatchNotifyData *data =
            static_cast<const EventDispatchNotifyData *>(event->payload);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        self->m_notify.assign(data->items, data->items + data->count);
    }
    uint32_t action = self->action.load();
    if (action != 0 && event->result != nullptr &&
        event->result_size >= sizeof(EventDispatchResult)) {
        EventDispatchResult *typed = static_cast<EventDispatchResult *>(event->result);
        if (IsValidEventDispatchResult(typed, typed->type))
            typed->action = action;
    }
    if (self->return_rc.load()) {
        int32_t *value = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        if (value != nullptr) {
            *value = self->rc.load();
            *result = value;
            *size = sizeof(*value);
        }
    }
    if (self->on_event)
        self->on_event(event);
    return 0;
}

LoadedDispatcher::LoadedDispatcher()
{
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    m_record = new _kesp_module();
    m_record->module_id = KESP_EVENT_DISPATCHER;
    m_record->path = DISPATCHER_MODULE_PATH;
    if (!mgr->LoadModule(m_record) || !mgr->StartModule(m_record)) {
        mgr->UnloadModule(m_record);
        delete m_record;
        throw std::runtime_error("the module manager could not load the dispatcher");
    }
    mgr->Modules()[KESP_EVENT_DISPATCHER] = m_record;
}

LoadedDispatcher::~LoadedDispatcher()
{
    WaitForIdle();
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    mgr->UnloadModule(m_record);
    mgr->Modules().erase(KESP_EVENT_DISPATCHER);
    delete m_record;
}

int RegisterOne(uint32_t module, int32_t type, int32_t priority, int32_t mode, int32_t flag)
{
    KESPDispatchEventItem item = {type, priority, mode, flag};
    return KESPDispatchEventRegister(module, 1, &item);
}

struct _kesp_event *NewDispatchedEvent(uint32_t type, uint32_t result_type)
{
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr)
        throw std::runtime_error("kesp_event_alloc failed");
    event->target_module_id = KESP_EVENT_DISPATCHER;
    event->source_module_id = KESP_EVENT_MGMT;
    event->event_type = type;
    if (result_type != UINT32_MAX) {
        event->result = EventDispatchResultCreate(result_type);
        event->result_size = sizeof(EventDispatchResult);
        event->result_free = EventDispatchResultFree;
    }
    return event;
}
