#include "full_scan_test_support.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace {

// Hands a reply back through the event: the result, its size, and the function that frees it
// (nullptr for the config id).
void SetResult(kesp_event *e, void *result, uint64_t size, kesp_free_func release)
{
    e->result = result;
    e->result_size = size;
    e->result_free = release;
}

bool IsCommand(uint32_t type)
{
    return type == KESP_EVENT_COMMON_START_ODS || type == KESP_EVENT_COMMON_STOP_ODS ||
           type == KESP_EVENT_COMMON_PAUSE_ODS || type == KESP_EVENT_COMMON_RESUME_ODS;
}

}  // namespace

FullScanTest::FullScanTest()
{
    full_scan_parse_args(nullptr);
    mkdir((m_dir / "work").c_str(), 0700);
    mkdir((m_dir / "guests").c_str(), 0700);
    mkdir((m_dir / "empty").c_str(), 0700);
    // Working from "work" makes the relative "../guests" resolve to the scratch "guests" folder.
    m_cwd = std::make_unique<ScopedChdir>(m_dir / "work");

    m_scanctrl = std::make_unique<StandinModule>(KESP_EVENT_SCANENGINE);
    m_scanctrl->on_event = [this](kesp_event *e) {
        ScanControlScript &s = m_scanctrl_script;
        // With config_id set to kNoAnswer (1000), the event is left without a result.
        if (e->event_type == KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG && s.config_id != ScanControlScript::kNoAnswer) {
            int32_t *id = static_cast<int32_t *>(malloc(sizeof(int32_t)));
            *id = s.config_id;
            SetResult(e, id, sizeof(int32_t), nullptr);
        } else if (e->event_type == KESP_EVENT_COMMON_START_ODS) {
            // With kStartNothing, neither branch runs and START_ODS gets no result.
            if (s.start == ScanControlScript::kStartFilter) {
                /* One include folder, empty: a real on-demand module walks nothing
                 * (without one it would walk the whole machine). */
                kesp_rtscan_filter *filter = kesp_event_new_rtscan_filter();
                filter->include_dirs = static_cast<char **>(calloc(1, sizeof(char *)));
                filter->include_dirs[0] = strdup((m_dir / "empty").c_str());
                filter->nr_include_dir = 1;
                SetResult(e, filter, sizeof(kesp_rtscan_filter), kesp_event_free_rtscan_filter);
            } else if (s.start == ScanControlScript::kStartInt) {
                int32_t *v = static_cast<int32_t *>(malloc(sizeof(int32_t)));
                *v = 0;
                SetResult(e, v, sizeof(int32_t), free);
            }
        } else if (e->event_type == KESP_EVENT_COMMON_SCAN_SYNC) {
            // Counts every synchronous scan request, whatever its verdict.
            s.scans++;
            const kesp_scan_request *req = static_cast<const kesp_scan_request *>(e->payload);
            kesp_scan_result *res = kesp_event_new_scan_result();
            res->target = strdup(req->target);
            std::string name = req->target;
            // "virus" is tested first, so "broken-virus.exe" is infected, "x/broken.doc" failed,
            // and "a.txt" clean (1).
            res->scan_rc = name.find("virus") != std::string::npos    ? KESP_SCAN_RC_VIRUS
                           : name.find("broken") != std::string::npos ? KESP_SCAN_RC_FAILED
                                                                      : 1;
            SetResult(e, res, sizeof(*res), kesp_event_free_scan_result);
        }
    };

    m_rtscan = std::make_unique<StandinModule>(KESP_EVENT_RTSCAN);
    m_rtscan->on_event = [this](kesp_event *e) {
        RtscanScript &s = m_rtscan_script;
        // Any other event returns with no result and no counter touched.
        if (!IsCommand(e->event_type))
            return;
        const kesp_event_ods_cmd *cmd = static_cast<const kesp_event_ods_cmd *>(e->payload);
        int rc = 0;
        switch (e->event_type) {
        case KESP_EVENT_COMMON_START_ODS:
            (cmd != nullptr && cmd->filter != nullptr ? s.starts_with_filter : s.starts_without_filter)++;
            rc = s.start_rc;
            break;
        case KESP_EVENT_COMMON_PAUSE_ODS: rc = s.pause_rc; break;
        case KESP_EVENT_COMMON_RESUME_ODS: rc = s.resume_rc; break;
        // Because IsCommand passed, the only type left here is STOP_ODS.
        default: rc = s.stop_rc; break;
        }
        // With reply off, the counters above have already moved but the event carries no result.
        if (!s.reply)
            return;
        kesp_event_ods_cmd_result *r = kesp_event_new_ods_cmd_result();
        r->rc = rc;
        // Only a stop reply carries counts, taken in the order files, detections, errors.
        if (e->event_type == KESP_EVENT_COMMON_STOP_ODS) {
            r->files = s.stop_counts[0];
            r->detections = s.stop_counts[1];
            r->errors = s.stop_counts[2];
        }
        SetResult(e, r, sizeof(*r), kesp_event_free_ods_cmd_result);
    };

    m_handler = std::make_unique<StandinModule>(KESP_EVENT_MGMT);
}

FullScanTest::~FullScanTest()
{
    Shutdown();
    WaitForIdle();
}

kesp_full_scan_ctx *FullScanTest::Idle()
{
    // Start is never called, so m_started stays false and Shutdown skips notify_stop and stop.
    EXPECT_EQ(kesp_full_scan_init(1, &m_ctx), 0);
    return m_ctx;
}

kesp_full_scan_ctx *FullScanTest::Start(uint32_t workers)
{
    EXPECT_EQ(kesp_full_scan_init(workers, &m_ctx), 0);
    EXPECT_EQ(kesp_full_scan_start(m_ctx), 0);
    m_started = true;
    return m_ctx;
}

void FullScanTest::Shutdown()
{
    // Clearing m_ctx below turns a second call, such as the one from the destructor, into a no-op.
    if (m_ctx == nullptr)
        return;
    if (m_started) {
        kesp_full_scan_notify_stop(m_ctx);
        kesp_full_scan_stop(m_ctx);
    }
    kesp_full_scan_fini(m_ctx);
    m_ctx = nullptr;
    m_started = false;
}

int FullScanTest::Add(const char *vm, uint32_t profile, uint32_t scan_type)
{
    kesp_scan_task_start *start = kesp_event_new_scan_task_start(vm, profile, scan_type);
    // The request is freed right after the call, whatever rc is.
    int rc = kesp_full_scan_add_task(m_ctx, start->vm_id, start);
    kesp_event_free_scan_task_start(start);
    return rc;
}

int FullScanTest::Cancel(const char *vm, uint32_t scan_type)
{
    kesp_scan_task_stop *stop = kesp_event_new_scan_task_stop(vm, scan_type);
    int rc = kesp_full_scan_del_task(m_ctx, stop->vm_id, stop);
    kesp_event_free_scan_task_stop(stop);
    return rc;
}

int FullScanTest::Finish(const char *vm, uint32_t scan_type, uint32_t reason, uint32_t rc,
                         std::vector<uint32_t> counts)
{
    kesp_scan_vm_state report = {};
    kesp_vm_id_copy(report.vm_id, vm);
    report.scan_type = scan_type;
    report.reason = reason;
    report.rc = rc;
    // The counts vector is indexed 0 to 2 as files, detections, errors, so it needs at least three
    // elements.
    report.files = counts[0];
    report.detections = counts[1];
    report.errors = counts[2];
    return kesp_full_scan_task_finished(m_ctx, report.vm_id, &report);
}

kesp_full_scan_task *FullScanTest::Find(const char *vm, uint32_t scan_type)
{
    pthread_mutex_lock(&m_ctx->lock);
    // Starting from every list bit makes the search cover all lists.
    uint32_t mask = FULL_SCAN_ALL_LISTS;
    kesp_full_scan_task *t = full_scan_find_task(m_ctx, vm, &mask, scan_type);
    pthread_mutex_unlock(&m_ctx->lock);
    return t;
}

int FullScanTest::StateOf(const char *vm, uint32_t scan_type)
{
    pthread_mutex_lock(&m_ctx->lock);
    uint32_t mask = FULL_SCAN_ALL_LISTS;
    kesp_full_scan_task *t = full_scan_find_task(m_ctx, vm, &mask, scan_type);
    // Reading the state before unlocking keeps the read under the lock; -1 means no task.
    int state = t != nullptr ? t->state : -1;
    pthread_mutex_unlock(&m_ctx->lock);
    return state;
}

int32_t FullScanTest::Counter(int32_t kesp_full_scan_ctx::*field)
{
    pthread_mutex_lock(&m_ctx->lock);
    int32_t v = m_ctx->*field;
    pthread_mutex_unlock(&m_ctx->lock);
    return v;
}

uint32_t FullScanTest::ListOf(const char *vm, uint32_t scan_type)
{
    pthread_mutex_lock(&m_ctx->lock);
    uint32_t mask = FULL_SCAN_ALL_LISTS;
    (void)full_scan_find_task(m_ctx, vm, &mask, scan_type);
    pthread_mutex_unlock(&m_ctx->lock);
    return mask;
}

std::vector<FullScanTest::StateEvent> FullScanTest::States(uint32_t type)
{
    std::vector<StateEvent> out;
    for (const StandinRecord &r : m_handler->Events()) {
        // Keeps only the types from SCAN_STARTED to SCAN_STOPPED inclusive; type 0 keeps all of
        // them.
        if (r.type < KESP_EVENT_MGMT_SCAN_STARTED || r.type > KESP_EVENT_MGMT_SCAN_STOPPED)
            continue;
        if (type != 0 && r.type != type)
            continue;
        StateEvent e{r.type, {}};
        // A payload shorter than a state record leaves the zeroed state from the initializer.
        if (r.payload.size() >= sizeof(kesp_scan_vm_state))
            memcpy(&e.state, r.payload.data(), sizeof(kesp_scan_vm_state));
        out.push_back(e);
    }
    return out;
}

bool FullScanTest::WaitForStates(uint32_t type, size_t n, int ms)
{
    // Succeeds once at least n matching events are recorded; more than n also counts.
    return WaitFor([&] { return States(type).size() >= n; }, ms);
}

int FullScanTest::CountOf(Standin &module, uint32_t type)
{
    int n = 0;
    for (const StandinRecord &r : module.Events())
        n += r.type == type ? 1 : 0;
    return n;
}

std::string FullScanTest::StateFile(const std::string &vm) const
{
    // For example, vm "vm1" maps to <scratch>/guests/vm1/am/zv_am.vmotion.
    return m_dir / ("guests/" + vm + "/am/zv_am.vmotion");
}
