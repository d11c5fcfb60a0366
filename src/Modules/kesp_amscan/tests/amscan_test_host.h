/* The AM scan module's test host: the real dispatcher and the module loaded through
 * the module manager, stand-ins for scan control, the real-time hook and the on-demand
 * scan module, and builders of the events the module receives. The test program
 * exports kesp_running_platform as the daemon program does. */
#ifndef AMSCAN_TEST_HOST_H
#define AMSCAN_TEST_HOST_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "amscan_core.h"
#include "kesp_test_support.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kespcommon/kesp_telemetry.h"

extern "C" KESP_API int kesp_running_platform;

/* A deep copy of a scan request without its io-plugin, as the on-demand scan module
 * answers a duplicate request. */
kesp_scan_request *CopyRequest(const kesp_scan_request *request);

/* A provider file event for the dispatcher: a kesp_file_common_t whose request names
 * path, with a fresh type-1 result (result_type 0: none). */
kesp_event *ProviderEvent(uint32_t type, const std::string &path, uint64_t size = 10,
                          uint64_t mtime = 77, const char *image = nullptr, uint32_t option = 0,
                          uint32_t result_type = KESP_DISPATCH_RESULT_TYPE_SCAN);
/* An on-demand file event: the payload is the request itself. */
kesp_event *RequestEvent(uint32_t type, const std::string &path, uint64_t size = 10);
/* The action of an event's type-1 result (0 without one). */
uint32_t ActionOf(kesp_event *event);

/* Configuration events, to the module (target 0x500400). */
kesp_event *GlobalConfigEvent(bool am, uint32_t deferred, int32_t cpu_level = 1);
/* rts: the slot written into every hour of the week; n AM configurations. */
kesp_event *VmConfigEvent(int8_t rts, int n = 1);

/* The dispatcher, stand-ins for scan control (verdict 1), the real-time hook and the
 * on-demand scan module (answers duplicate requests), and the module itself. */
class AmscanHost {
public:
    explicit AmscanHost(const std::string &args = "");
    ~AmscanHost();

    AmscanCore *Core() const { return module->Get(); }
    /* Sends to the module directly and returns its result. */
    int Deliver(kesp_event *event);
    /* The same, then releases the event. */
    int Apply(kesp_event *event);
    /* Sends synchronously through the dispatcher; the event is kept. */
    void Dispatch(kesp_event *event);

    bool pinned;
    std::unique_ptr<ManagedModule> dispatcher;
    StandinModule scanctrl;
    StandinModule hook;
    StandinModule rtscan;
    std::unique_ptr<ManagedModuleOf<AmscanCore>> module;
    std::atomic<uint32_t> last_option{0};
    std::atomic<int> dup_requests{0};
};

#endif
