/* What the full-scan tests share: stand-ins for scan control (0x47d000), the on-demand
 * scan module (0x319000) and the command handler (0x132000) with scripted answers, a
 * working folder whose "../guests" is a scratch folder, and readers of the scan-state
 * events the command handler received. */
#ifndef FULL_SCAN_TEST_SUPPORT_H
#define FULL_SCAN_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "full_scan.h"
#include "kesp_test_support.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_scan_payload.h"
#include "zv_test_support.h"

/* Scan control's answers: the configuration id of QUERY_VM_CONFIG (kNoAnswer: none),
 * what START_ODS answers, the scan result of SCAN_SYNC by file name. */
struct ScanControlScript {
    static constexpr int kNoAnswer = 1000;
    enum Start { kStartFilter, kStartInt, kStartNothing };
    std::atomic<int> config_id{7};
    std::atomic<int> start{kStartFilter};
    /* SCAN_SYNC: a file whose name holds "virus" is infected (2), "broken" failed (3),
     * any other clean (1). */
    std::atomic<int> scans{0};
};

/* The on-demand scan module's answers to its four commands. */
struct RtscanScript {
    std::atomic<bool> reply{true};
    std::atomic<int> start_rc{0};
    std::atomic<int> pause_rc{0};
    std::atomic<int> resume_rc{0};
    std::atomic<int> stop_rc{0};
    std::atomic<uint32_t> stop_counts[3] = {{0}, {0}, {0}};
    std::atomic<int> starts_with_filter{0};
    std::atomic<int> starts_without_filter{0};
};

class FullScanTest : public ::testing::Test {
protected:
    FullScanTest();
    ~FullScanTest() override;

    /* A context with n workers, its pool and dying worker running. */
    kesp_full_scan_ctx *Start(uint32_t workers = 1);
    /* A context without workers: tasks stay where the requests put them. */
    kesp_full_scan_ctx *Idle();
    /* notify_stop, stop and fini of the context made here (once). */
    void Shutdown();

    int Add(const char *vm, uint32_t profile, uint32_t scan_type);
    int Cancel(const char *vm, uint32_t scan_type);
    int Finish(const char *vm, uint32_t scan_type, uint32_t reason, uint32_t rc = 0,
               std::vector<uint32_t> counts = {0, 0, 0});
    /* The list bit the VM's task of the scan type is on, 0 for none. */
    uint32_t ListOf(const char *vm, uint32_t scan_type);
    kesp_full_scan_task *Find(const char *vm, uint32_t scan_type);
    /* The task's state read under the context lock; -1 for no task. */
    int StateOf(const char *vm, uint32_t scan_type);
    uint32_t TaskCount() const { return __atomic_load_n(&m_ctx->task_count, __ATOMIC_SEQ_CST); }
    /* A running counter of the context read under its lock. */
    int32_t Counter(int32_t kesp_full_scan_ctx::*field);

    /* Scan-state events the command handler stand-in received, in order. */
    struct StateEvent {
        uint32_t type;
        kesp_scan_vm_state state;
    };
    std::vector<StateEvent> States(uint32_t type = 0);
    bool WaitForStates(uint32_t type, size_t n, int ms = 15000);
    /* Events of a type a stand-in received. */
    static int CountOf(Standin &module, uint32_t type);

    std::string StateFile(const std::string &vm) const;

    ScratchDir m_dir;
    std::unique_ptr<ScopedChdir> m_cwd;
    ScanControlScript m_scanctrl_script;
    RtscanScript m_rtscan_script;
    std::unique_ptr<StandinModule> m_scanctrl;
    std::unique_ptr<StandinModule> m_rtscan;
    std::unique_ptr<StandinModule> m_handler;
    kesp_full_scan_ctx *m_ctx = nullptr;
    bool m_started = false;
};

#endif
