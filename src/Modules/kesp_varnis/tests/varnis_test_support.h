/* Helpers of the reputation module's tests: the rating-client stand-in's recordings,
 * global configurations, and a fixture that gives each test a clean stand-in and a
 * scratch working folder for the health-check engine's state file. */
#ifndef VARNIS_TEST_SUPPORT_H
#define VARNIS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "cvufeng/cvufeng_standin.h"
#include "kesp_test_support.h"
#include "kespcommon/kesp_config_payload.h"

struct RecordedOption {
    int id;
    std::vector<uint8_t> bytes;
};
std::vector<RecordedOption> RecordedOptions();
/* Resets the rating-client stand-in and asks it to record the options set (it records
 * none unless asked, as in the installed daemon). */
void ResetRecordingRatingClient();
std::vector<int> RecordedOptionIds();
std::vector<uint8_t> U32Bytes(uint32_t v);

/* The 260-byte server record and the 364-byte proxy record as they must be sent. */
std::vector<uint8_t> ServerRecord(uint16_t port, const std::string &host);
std::vector<uint8_t> ProxyRecord(uint32_t type, uint16_t port, const std::string &host,
                                 const std::string &user, const std::string &password);

/* A global configuration owned by the test. */
struct GlobalConfigDeleter {
    void operator()(kesp_global_config *g) const { kesp_event_free_global_config(g); }
};
using GlobalConfigPtr = std::unique_ptr<kesp_global_config, GlobalConfigDeleter>;
struct GlobalFields {
    const char *server = nullptr;
    const char *hostGuid = nullptr;
    const char *tenant = nullptr;
    const char *company = nullptr;
    uint32_t proxyEnable = 0;
    uint32_t proxyType = 0;
    uint32_t proxyPort = 0;
    uint32_t proxyAuth = 0;
    const char *proxyAddr = nullptr;
    const char *proxyUser = nullptr;
    const char *proxyPass = nullptr;
};
GlobalConfigPtr MakeGlobal(const GlobalFields &fields);

/* Enters a scratch working folder, once per process, before the health-check engine
 * is made (its state file lives there). */
void EnterScratchWorkDir();

class VarnisFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    LogCapture log;
    std::unique_ptr<LogMask> mask;
};

#endif
