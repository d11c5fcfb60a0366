/* Helpers of the health-check tests: engines made in a scratch folder, and a stand-in
 * command handler module at KESP_EVENT_MGMT that keeps every event it receives. Log
 * capture, scratch folders and waiting come from the shared kesp_test_support library. */
#ifndef HC_TEST_SUPPORT_H
#define HC_TEST_SUPPORT_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kesp_test_support.h"
#include "kespcommon/module_mgr.h"

/* Changes the working folder for its lifetime. */
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string &dir);
    ~ScopedChdir();

private:
    std::string m_previous;
};

void WriteFile(const std::string &path, const std::string &content);
/* The ten bytes the engine writes: count 2, two states, the fail-open word. */
std::string StateFileBytes(uint8_t state0, uint8_t state1, uint32_t word);

/* An engine of its own, made in dir (so its state file lives there). */
class TestEngine : public HCEngine {
public:
    TestEngine() = default;
};
std::unique_ptr<TestEngine> MakeEngine(const ScratchDir &dir);

/* The process's engine singleton, made once in a scratch folder that is removed at
 * exit after the engine's last write. */
HCEngine *SingletonEngine();

/* One event the stand-in command handler received. */
struct HealthEvent {
    uint32_t type;
    uint32_t source;
    uint32_t sync;
    int32_t state;
    std::string text;
};

/* A started module record at KESP_EVENT_MGMT that records what it receives. */
class StandInCmdHandler {
public:
    StandInCmdHandler();
    ~StandInCmdHandler();
    std::vector<HealthEvent> Events();
    size_t Count();

private:
    static int Receive(void *ctx, struct _kesp_event *event, void **result, unsigned long *size);
    _kesp_module m_record;
    std::mutex m_mutex;
    std::vector<HealthEvent> m_events;
};

/* Test hook: kesp_event_alloc fails while set (the test program interposes it). */
extern std::atomic<bool> g_fail_event_alloc;

#endif
