/* Helpers of the health-check tests: engines made in a scratch folder and the bytes of
 * their state file. Log capture, scratch folders, waiting and the stand-in command
 * handler (a StandinModule at KESP_EVENT_MGMT) come from the shared test support. */
#ifndef HC_TEST_SUPPORT_H
#define HC_TEST_SUPPORT_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kesp_test_support.h"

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

/* Test hook: kesp_event_alloc fails while set (the test program interposes it). */
extern std::atomic<bool> g_fail_event_alloc;

#endif
