/* Categories of services. A check takes the category's mutex without waiting (a
 * check or a registration in progress makes it give up), starts one joinable thread
 * per registered service with the address of the record's service field, waits for
 * all of them, and judges the category from the records' results. The mutex stays
 * held for the whole check, also while the health event is sent. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "kespcommon/kesp_ctx.h"
#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"

namespace {

// Services whose numbers differ by a multiple of HC_SERVICE_BITS share one bit, so a category
// registers at most one of them.
uint32_t ServiceBit(uint32_t service) { return 1u << (service % HC_SERVICE_BITS); }

/* Locks a category mutex for a scope. */
class CategoryLock {
public:
    // Blocks until the mutex is free; only DoHealthCheck uses trylock instead.
    explicit CategoryLock(pthread_mutex_t *mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
    ~CategoryLock() { pthread_mutex_unlock(m_mutex); }

private:
    pthread_mutex_t *m_mutex;
};

} // namespace

// Starts UNKNOWN; the engine may replace that with a stored state before any check.
HCCategoryBase::HCCategoryBase() : m_state(HC_STATE_UNKNOWN), m_number(0), m_registered(0)
{
    pthread_mutex_init(&m_mutex, nullptr);
}

HCCategoryBase::~HCCategoryBase() { pthread_mutex_destroy(&m_mutex); }

uint8_t HCCategoryBase::GetState() const { return m_state.load(); }

void HCCategoryBase::SetState(uint8_t state) { m_state.store(state); }

uint32_t HCCategoryBase::GetNumber() const { return m_number; }

void HCCategoryBase::SetNumber(uint32_t number) { m_number = number; }

uint32_t HCCategoryBase::GetRegisteredMask() const
{
    CategoryLock guard(&m_mutex);
    return m_registered;
}

void HCCategoryBase::DumpSrv(hc_srv_data_t *record) const
{
    if (record == nullptr)
        return;
    /* A check of this record (a registration of a record that is registered already)
     * replaces and frees its text under the lock. */
    CategoryLock guard(&m_mutex);
    KESP_LOG(KESP_LOG_DEBUG, "[%s] service=%u, type=%u, healthy=%d, errorString=%s, thread_start=%p",
             "DumpSrv", record->service, record->type, record->healthy ? 1 : 0,
             record->errorString != nullptr ? record->errorString : "(null)",
             reinterpret_cast<void *>(record->thread_start));
}

// The record is kept by pointer and read by every later check, so it must stay valid until
// UnregisterSrv; a second record for a bit already taken is refused with false.
bool HCCategoryBase::RegisterSrv(hc_srv_data_t *record)
{
    if (record == nullptr)
        return false;
    CategoryLock guard(&m_mutex);
    uint32_t bit = ServiceBit(record->service);
    if ((m_registered & bit) != 0)
        return false;
    m_registered |= bit;
    m_services.push_back(record);
    return true;
}

void HCCategoryBase::UnregisterSrv(hc_srv_data_t *record)
{
    if (record == nullptr)
        return;
    CategoryLock guard(&m_mutex);
    // Removes the first entry equal to this pointer; an unlisted record changes only the mask.
    m_registered &= ~ServiceBit(record->service);
    auto it = std::find(m_services.begin(), m_services.end(), record);
    if (it != m_services.end())
        m_services.erase(it);
}

void HCCategoryBase::DoHealthCheck()
{
    // Gives up instead of waiting when the mutex is held, so a check never queues behind another
    // check or a registration.
    if (pthread_mutex_trylock(&m_mutex) != 0) {
        KESP_LOG(KESP_LOG_WARNING, "%s is doing, give up", "DoHealthCheck");
    } else {
        size_t count = m_services.size();
        // At least one slot is asked for, so an empty category still gets non-null arrays and runs
        // the judgement.
        pthread_t *threads = static_cast<pthread_t *>(calloc(count != 0 ? count : 1, sizeof(pthread_t)));
        // started marks which threads exist, so only those are joined; a record with no function
        // or a failed pthread_create leaves its slot false and its healthy flag as it was.
        bool *started = static_cast<bool *>(calloc(count != 0 ? count : 1, sizeof(bool)));
        if (threads == nullptr || started == nullptr) {
            KESP_LOG(KESP_LOG_ERR, "Allocate memory for thread failed");
        } else {
            for (size_t i = 0; i < count; ++i) {
                hc_srv_data_t *record = m_services[i];
                if (record->thread_start == nullptr) {
                    KESP_LOG(KESP_LOG_ERR, "[HealthCheck] Service %u of category %u has no check function",
                             record->service, m_number);
                    continue;
                }
                // Each thread gets the address of the record's service field, not the record;
                // holding the mutex until all are joined keeps UnregisterSrv from removing records
                // meanwhile.
                int rc = pthread_create(&threads[i], nullptr, record->thread_start, &record->service);
                if (rc != 0)
                    KESP_LOG(KESP_LOG_ERR, "[HealthCheck] Start check of service %u failed: %s(%d)",
                             record->service, strerror(rc), rc);
                else
                    started[i] = true;
            }
            for (size_t i = 0; i < count; ++i)
                if (started[i])
                    pthread_join(threads[i], nullptr);
            // Judged only after every started check has been joined, so all results are final; the
            // state log below runs even when the check gave up.
            JudgeHealthState();
        }
        free(started);
        free(threads);
        pthread_mutex_unlock(&m_mutex);
    }
    KESP_LOG(KESP_LOG_DEBUG, "[HealthCheck] Health state for category %u is %d", m_number,
             static_cast<int>(GetState()));
}

void HCCategoryBase::JudgeHealthState()
{
    // Registered mask 0b101 with service 0 healthy and service 2 unhealthy gives bits 0b001, which
    // differs, so the category turns UNHEALTHY; a later record with the same bit overrides an
    // earlier one.
    uint32_t bits = 0;
    for (const hc_srv_data_t *record : m_services) {
        if (record->healthy)
            bits |= ServiceBit(record->service);
        else
            bits &= ~ServiceBit(record->service);
    }
    // Bits outside the registered mask are dropped; with no service registered both sides are 0
    // and the result is HEALTHY.
    bits &= m_registered;
    uint8_t now = (bits == m_registered) ? HC_STATE_HEALTHY : HC_STATE_UNHEALTHY;
    uint8_t before = GetState();
    if (now == before)
        return;
    // UNKNOWN to HEALTHY sends nothing, any turn to UNHEALTHY sends a disconnected event; the new
    // state is stored only after the event is sent.
    if (before == HC_STATE_UNHEALTHY && now == HC_STATE_HEALTHY)
        GenHCEventConnected();
    else if (now == HC_STATE_UNHEALTHY)
        GenHCEventDisconnected();
    SetState(now);
}

// The base sends no events; HCCategoryCommon overrides both.
void HCCategoryBase::GenHCEventConnected() {}

void HCCategoryBase::GenHCEventDisconnected() {}

bool HCCategoryCommon::ShouldRunHC() const
{
    CategoryLock guard(&m_mutex);
    if (m_registered == 0) {
        KESP_LOG(KESP_LOG_DEBUG, "[HealthCheck] No service is registered on category %d, give up",
                 static_cast<int>(m_number));
        return false;
    }
    // One service whose should_run says no stops the check of the whole category.
    for (const hc_srv_data_t *record : m_services)
        if (record->should_run != nullptr && !record->should_run())
            return false;
    return true;
}

// Called from the judgement with the category mutex held; joins the error texts of unhealthy
// records with |, e.g. a and b give a|b, and frees each text it takes, so it is reported once.
void HCCategoryCommon::BuildErrorMessage(std::string &text)
{
    for (hc_srv_data_t *record : m_services) {
        if (record->healthy || record->errorString == nullptr)
            continue;
        if (!text.empty())
            text += "|";
        text += record->errorString;
        free(record->errorString);
        record->errorString = nullptr;
    }
}

int HCCategoryCommon::SendHealthCheckEvent(kesp_hc_cat_common_event *payload)
{
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[HealthCheck] Unable to allocate KESP_EVENT_MGMT_HC_CAT_COMMON event");
        // Without an event the payload is freed here, since nothing owns it yet.
        kesp_event_free_hc_cat_common(payload);
        return -1;
    }
    event->target_module_id = KESP_EVENT_MGMT;
    event->source_module_id = KESP_EVENT_SCANENGINE;
    event->event_type = KESP_EVENT_MGMT_HC_CAT_COMMON;
    event->payload = payload;
    event->payload_size = sizeof(*payload);
    // From here the event owns the payload through payload_free; the release drops this function's
    // reference whether or not the send succeeded.
    event->payload_free = kesp_event_free_hc_cat_common;
    int rc = send_kesp_event_async(event);
    kesp_event_release(event);
    if (rc != 0)
        KESP_LOG(KESP_LOG_CRIT, "send_kesp_event_async(KESP_EVENT_MGMT_HC_CAT_COMMON) failed: %d", rc);
    return rc;
}

void HCCategoryCommon::GenHCEventConnected()
{
    kesp_hc_cat_common_event *payload = kesp_event_new_hc_cat_common();
    if (payload == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[HealthCheck] Unable to allocate health event of category %u", m_number);
        return;
    }
    payload->state = HC_STATE_HEALTHY;
    payload->text = strdup(HC_CONNECTED_TEXT);
    if (payload->text == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[HealthCheck] Unable to allocate health event of category %u", m_number);
        kesp_event_free_hc_cat_common(payload);
        return;
    }
    if (SendHealthCheckEvent(payload) == 0)
        KESP_LOG(KESP_LOG_NOTICE, "[HealthCheck] Send out CONNECTED event for category %u", m_number);
}

void HCCategoryCommon::GenHCEventDisconnected()
{
    std::string message;
    BuildErrorMessage(message);
    kesp_hc_cat_common_event *payload = kesp_event_new_hc_cat_common();
    if (payload == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[HealthCheck] Unable to allocate health event of category %u", m_number);
        return;
    }
    payload->state = HC_STATE_UNHEALTHY;
    // The text may be empty when no unhealthy record had an error string.
    payload->text = strdup(message.c_str());
    if (payload->text == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[HealthCheck] Unable to allocate health event of category %u", m_number);
        kesp_event_free_hc_cat_common(payload);
        return;
    }
    if (SendHealthCheckEvent(payload) == 0)
        KESP_LOG(KESP_LOG_NOTICE, "[HealthCheck] Send out DISCONNECTED event for category %u", m_number);
}
