/* Helpers of the cloud-scan client tests: a context made and freed for a scope,
 * global configurations built from plain values, wide-text readers and the process's
 * health-check engine made in a scratch folder. */
#ifndef QUILM_TEST_UTIL_H
#define QUILM_TEST_UTIL_H

#include <string>
#include <vector>

#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kesp_quilm/kesp_quilm.h"
#include "kesp_test_support.h"

/* The health-check engine singleton, made once in a scratch folder. */
HCEngine *QuilmHcEngine();
/* Whether the cloud-scan service's fail-open bit is set. */
bool CloudFailOpenBit();

/* Wide text as UTF-8 (the tests only compare). */
std::string FromWide(const QUILM_WCHAR *text, size_t units = QUILM_PATH_UNITS);
/* Number of units before the terminating zero. */
size_t WideLength(const QUILM_WCHAR *text, size_t units = QUILM_PATH_UNITS);

/* A global configuration whose texts live in this object. */
struct TestConfig {
    uint32_t quilm_enable = 1;
    int32_t n_quilm_server = 0;
    std::vector<std::string> servers;
    bool servers_absent = false;
    uint32_t global_server_enable = 0;
    uint32_t disable_verify_peer = 0;
    const char *global_server = nullptr;
    uint32_t proxy_enable = 0;
    const char *proxy_addr = nullptr;
    uint32_t proxy_port = 0;
    uint32_t proxy_auth_enable = 0;
    const char *proxy_user = nullptr;
    const char *proxy_pass = nullptr;
    const char *manager_guid = nullptr;
    const char *user_agent_id = nullptr;
    const char *tenant_id = nullptr;
    const char *clp_id = nullptr;

    /* Local servers: n_quilm_server follows the list. */
    TestConfig &Servers(std::vector<std::string> list);
    /* The record, valid while this object lives and is not changed. */
    kesp_global_config *Get();

private:
    kesp_global_config m_record{};
    std::vector<char *> m_strv;
};

/* A context for a scope (stopped and freed at its end). */
class QuilmCtx {
public:
    explicit QuilmCtx(int32_t try_update = 0, void (*purge)(void) = nullptr);
    ~QuilmCtx();
    QuilmCtx(const QuilmCtx &) = delete;
    QuilmCtx &operator=(const QuilmCtx &) = delete;
    kesp_quilm_ctx *operator->() const { return m_ctx; }
    kesp_quilm_ctx *get() const { return m_ctx; }

private:
    kesp_quilm_ctx *m_ctx;
};

/* What the command handler saw of one connection event (0x13200c). */
struct ConnEvent {
    int32_t state = -1;
    std::string server;
    std::string error;
    bool has_error = false;
    uint16_t seq = 0; /* order of sending */
};
/* The command handler of every test program of the client: a stand-in at 0x132000
 * that records each connection event and releases it once, as the real one does
 * (the client keeps no reference after sending). Made for the whole program. */
/* The events in the order they were sent (the pool may deliver them in another). */
std::vector<ConnEvent> ConnectionEvents();
void ClearConnectionEvents();

/* URLs of the context's server list, in order. */
std::vector<std::string> ServerUrls(const kesp_quilm_ctx *ctx);

/* Resets the stand-in handler library and asks it for its record: every call with its
 * answer and copies of the server records and SSL options it is given (it keeps none
 * unless asked, as in the installed daemon). */
void ResetRecordingStandIn();

#endif
