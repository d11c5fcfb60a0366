/* The engine over the rating client: life cycle, options, handle pool, rating, health.
 *
 * Pool: freeHandles is a stack (newest at the back) of clean handles; busyHandleCount
 * counts handles handed out plus creations in progress. A creation is reserved under
 * poolLock before the client call (the count is raised first and lowered again when
 * the creation fails or handing out was forbidden meanwhile), so the limit of 128
 * holds however many threads ask at once. No client call, sleep or log is made with
 * poolLock held. */
#include "varnis_engine.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_prefix.h"
#include "kespcommon/kesp_profiling.h"
#include "kespcommon/kesp_secret_file.h"
#include "varnis_log.h"

// The one health-check record shared by InitHCSrvData, RegisterSrv, UnregisterSrv and the
// callback's fallback when no argument is given.
hc_srv_data_t VarnisEngine::HCData = {};

namespace {

/* Copies text into a field of size bytes, cut so that a NUL stays. */
void CopyField(char *field, size_t size, const std::string &text)
{
    // Nothing is copied for empty text or a zero size. The terminating NUL relies on the field
    // being zeroed beforehand, which both callers do with memset.
    if (text.empty() || size == 0)
        return;
    // For a field of 256 bytes and text of 300 bytes, 255 bytes are copied and the last byte stays
    // 0.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(field, text.data(), n);
}

// exchange lets exactly one thread in the process log the missing-settings warning.
std::atomic<bool> g_settingsMissingSaid{false};

/* The health messages. */
const char *const kHCMessages[] = {
    /* M1 */
    "Connection to the Varnis service timed out.  Please check network connectivity to "
    "__BACKEND_SETTING__ on the agent's host.",
    /* M2 */
    "Connection to the Varnis service timed out.  Please check proxy settings in Zorvan "
    "Manager > Administration > System Settings > Proxies > Zorvan Manager (Software Updates, "
    "HWQD, Product Registration and Licensing)",
    /* M3 */
    "A request to the Varnis service has timed out.  (HTTP error 408)  Please check network "
    "connectivity to __BACKEND_SETTING__ on the agent's host.  If the problem persists, contact "
    "your support provider.",
    /* M4 */
    "A request to the Varnis service has timed out.  (Gateway error 504)  Please check network "
    "connectivity to __BACKEND_SETTING__ on the agent's host.  If the problem persists, contact "
    "your support provider.",
    /* M5 */
    "A request to the Varnis service has returned a server error (Server error 500, 501, 502, "
    "503, 505).  If the problem persists, contact your support provider.",
    /* M6 */
    "A request to the Varnis service has timed out.  Please check network connectivity to "
    "__BACKEND_SETTING__ on the agent's host.  If the problem persists, contact your support "
    "provider.",
};

}  // namespace

/* The module's log function, for the units that have no engine at hand. */
void varnis_write_log(CV_VR_LOG_LEVEL level, const char *function, const char *file, unsigned line,
                      const char *format, ...)
{
    /* A line the mask would drop is not formatted at all (ratings log on every call). */
    if (!KESP_LOG_ENABLED(VarnisEngine::cvvre_log_level_convert(level)))
        return;
    char text[VARNIS_LOG_BUFFER];
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the untruncated length. Any n at or above the buffer size is clamped to
    // the size minus one, which is the part actually written.
    int n = vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t length = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
    VarnisEngine::cvvre_write_log_cb_func(level, function, file, line, "Varnis", 0, text, length);
}

BaseEngine::~BaseEngine() {}

VarnisEngine *VarnisEngine::GetInstance()
{
    // A function-local static, built on first use. Its destructor runs at exit, forbids handing
    // out and deletes the pooled handles.
    static VarnisEngine engine;
    return &engine;
}

// The first snapshot is made before any deployment is loaded, so server and token are empty until
// StartLocked.
VarnisEngine::VarnisEngine() : config(std::make_shared<VarnisConfig>())
{
    CV_VR_initLog(logEnabled, cvvre_write_log_cb_func, cvvre_check_log_cb_func);
    CV_UF_initLog(logEnabled, cvufe_write_log_cb_func, cvufe_check_log_cb_func);
    // Registers the static record and the two callbacks with the health-check engine; RegisterSrv
    // at start makes it active.
    HCEngine::GetInstance()->InitHCSrvData(HC_CATEGORY_COMMON, 0, &HCData, HealthCheckCallbackFunc,
                                           ShouldRunHCFunc);
}

VarnisEngine::~VarnisEngine()
{
    // Handing out is forbidden first, so no new handle is created while the pool is drained.
    AllowHandleGet(false);
    DeleteAllHandlesInPool();
}

/* ---- logging ---- */

void VarnisEngine::cvvre_write_log(CV_VR_LOG_LEVEL level, const char *function, const char *file,
                                   unsigned line, const char *format, ...)
{
    if (!KESP_LOG_ENABLED(cvvre_log_level_convert(level)))
        return;
    char text[VARNIS_LOG_BUFFER];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t length = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
    cvvre_write_log_cb_func(level, function, file, line, "Varnis", 0, text, length);
}

int VarnisEngine::cvvre_log_level_convert(CV_VR_LOG_LEVEL level)
{
    // Debug and any unlisted level map to debug.
    switch (level) {
    case CV_VR_LOG_CRITICAL: return KESP_LOG_CRIT;
    case CV_VR_LOG_ERROR: return KESP_LOG_ERR;
    case CV_VR_LOG_WARNING: return KESP_LOG_WARNING;
    case CV_VR_LOG_INFO: return KESP_LOG_INFO;
    default: return KESP_LOG_DEBUG;
    }
}

int VarnisEngine::cvufe_log_level_convert(CV_UF_LOG_LEVEL level) { return cvvre_log_level_convert(level); }

namespace {
// Lines the mask drops are skipped. Text longer than KESP_LOG_TEXT_MAX is clipped, and null
// pointers print as empty. The module name and number passed by the callbacks are ignored. Always
// returns 0.
int WriteBridged(int severity, const char *function, const char *file, unsigned line,
                 const char *text, size_t length)
{
    if (!KESP_LOG_ENABLED(severity))
        return 0;
    int n = length > static_cast<size_t>(KESP_LOG_TEXT_MAX) ? KESP_LOG_TEXT_MAX
                                                            : static_cast<int>(length);
    KESP_LOG(severity, "[VARNIS] %.*s [%s:%d:%s]", n, text != nullptr ? text : "",
             file != nullptr ? file : "", static_cast<int>(line),
             function != nullptr ? function : "");
    return 0;
}
}  // namespace

int VarnisEngine::cvvre_write_log_cb_func(CV_VR_LOG_LEVEL level, const char *function,
                                          const char *file, unsigned line, const char *, int,
                                          const char *text, size_t length)
{
    return WriteBridged(cvvre_log_level_convert(level), function, file, line, text, length);
}

int VarnisEngine::cvufe_write_log_cb_func(CV_UF_LOG_LEVEL level, const char *function,
                                          const char *file, unsigned line, const char *, int,
                                          const char *text, size_t length)
{
    return WriteBridged(cvufe_log_level_convert(level), function, file, line, text, length);
}

bool VarnisEngine::cvvre_check_log_cb_func(CV_VR_LOG_LEVEL level)
{
    // Only levels from 0 through CV_VR_LOG_DEBUG are accepted; negative or larger values are
    // refused.
    return static_cast<int>(level) >= 0 && static_cast<int>(level) <= CV_VR_LOG_DEBUG;
}

bool VarnisEngine::cvufe_check_log_cb_func(CV_UF_LOG_LEVEL level) { return cvvre_check_log_cb_func(level); }

void VarnisEngine::EngineLogControl(bool on)
{
    // Only a real change reaches the client, and only the rating library's log is switched here.
    if (on == logEnabled)
        return;
    logEnabled = on;
    CV_VR_enableLog(on);
}

/* ---- configuration ---- */

std::shared_ptr<const VarnisConfig> VarnisEngine::Config() const
{
    // Only the shared pointer is copied under the lock. The caller then reads the snapshot without
    // locking, and a concurrent Publish cannot free it.
    ScopeLock lock(&configLock);
    return config;
}

void VarnisEngine::Publish(std::shared_ptr<const VarnisConfig> next)
{
    ScopeLock lock(&configLock);
    // After the swap, next holds the old snapshot and releases it once this call ends, and only if
    // no reader still holds it.
    config.swap(next);
}

std::string VarnisEngine::EngineVersion() const
{
    std::lock_guard<std::mutex> lock(versionMutex);
    return engineVersion;
}

void VarnisEngine::LoadDeployment()
{
    std::string path = KESPPrefix::GetInstance()->GetReputationSettingsFile();
    struct stat st;
    std::string server, token;
    bool have = false;
    // A missing file is never handed to the secret reader. A missing or unreadable file, or one
    // with neither key, leaves have false and both values empty.
    if (lstat(path.c_str(), &st) == 0) {
        std::vector<unsigned char> buffer(KESP_SECRET_FILE_MAX_BYTES);
        size_t length = 0;
        if (kesp_secret_file_read(path.c_str(), "reputation settings file", buffer.data(),
                                  buffer.size(), &length) == KESP_SECRET_OK) {
            have = ParseReputationSettings(reinterpret_cast<const char *>(buffer.data()), length,
                                           &server, &token);
            // The whole buffer is wiped, not only the bytes read.
            kesp_secret_wipe(buffer.data(), buffer.size());
        }
    }
    if (!have && !g_settingsMissingSaid.exchange(true))
        VARNIS_VLOG(CV_VR_LOG_WARNING,
                    "No reputation settings in %s: rating server and token are empty",
                    path.c_str());
    // SetDeployment is called even when nothing was found, so a restart after the file is removed
    // clears server and token.
    VarnisConfig::SetDeployment(server, token);
    if (!token.empty())
        kesp_secret_wipe(&token[0], token.size());
}

void VarnisEngine::WarnTokenWithoutTls(const VarnisConfig &c)
{
    // The plain protocol comes only from a port other than 443 in ConvertServerHostString. This
    // check only warns and does not block.
    if (!c.authToken.empty() && c.ratingProtocol == VARNIS_RATING_PROTOCOL_PLAIN)
        VARNIS_VLOG(CV_VR_LOG_WARNING,
                    "Authentication token travels without TLS (rating protocol %u, server %s)",
                    c.ratingProtocol, c.serverHost.c_str());
}

/* Server record, rating protocol and, with protocol 4, the TLS options. */
bool VarnisEngine::SetServerOptions(const std::string &host, int port)
{
    CV_VR_RS_INFO rs;
    memset(&rs, 0, sizeof(rs));
    rs.port = static_cast<uint16_t>(port);
    CopyField(rs.host, sizeof(rs.host), host);
    int rc = CV_VR_setOption(CV_VR_OPTION_RS_INFO, &rs, sizeof(rs));
    // Results below 1 count as failure for this option.
    if (rc < 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_setOption(CV_VR_OPTION_RS_INFO=%s(%u)) failed: rc=%d",
                    rs.host, static_cast<unsigned>(rs.port), rc);
        return false;
    }
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_setOption(CV_VR_OPTION_RS_INFO=%s(%u)) successfully",
                rs.host, static_cast<unsigned>(rs.port));
    return true;
}

namespace {
bool SetProtocolOption(uint32_t protocol)
{
    int rc = CV_VR_setOption(CV_VR_OPTION_RATING_PROTOCOL, &protocol, sizeof(protocol));
    if (rc < 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_setOption(CV_VR_OPTION_RATING_PROTOCOL=0x%.08x) failed: rc=%d",
                    protocol, rc);
        return false;
    }
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_setOption(CV_VR_OPTION_RATING_PROTOCOL=0x%.08x) successfully",
                protocol);
    return true;
}

bool SetTlsOptions()
{
    // The four TLS options are set in this order; the first failure stops the loop and the rest
    // are not set.
    static const struct {
        int id;
        uint32_t value;
        const char *name;
    } kTls[] = {
        {CV_VR_OPTION_SSL_MIN_VERSION, 2, "CV_VR_OPTION_SSL_MIN_VERSION"},
        {CV_VR_OPTION_SSL_VERIFYPEER, 1, "CV_VR_OPTION_SSL_VERIFYPEER"},
        {CV_VR_OPTION_SSL_VERIFYHOST, 1, "CV_VR_OPTION_SSL_VERIFYHOST"},
        {CV_VR_OPTION_SSL_CIPHER_SUITES, 1, "CV_VR_OPTION_SSL_CIPHER_SUITES"},
    };
    for (const auto &o : kTls) {
        uint32_t value = o.value;
        int rc = CV_VR_setOption(o.id, &value, sizeof(value));
        if (rc < 1) {
            VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_setOption(%s=%u) failed: rc=%d", o.name, value, rc);
            return false;
        }
        VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_setOption(%s=%u) successfully", o.name, value);
    }
    return true;
}
}  // namespace

bool VarnisEngine::SetEngineDefaultConfig()
{
    // Works on a copy of the current snapshot. SetDefaultConfig then resets its compared fields to
    // the deployment defaults as well.
    std::shared_ptr<VarnisConfig> next = std::make_shared<VarnisConfig>(*Config());
    if (!next->SetDefaultConfig())
        return false;
    std::string host;
    int port = 0;
    // The host is split before Publish so the published snapshot carries the ratingProtocol
    // derived from the port.
    next->ConvertServerHostString(host, port);
    // The snapshot is published before any option is set. A failure below leaves it published
    // while the client keeps whatever options were set before the failure.
    Publish(next);
    const VarnisConfig &c = *next;
    WarnTokenWithoutTls(c);

    // Options are set in the order server, rating type, cache, time-outs, protocol, TLS options
    // and token; the first failure returns false. The proxy is not set here.
    if (!SetServerOptions(host, port))
        return false;
    uint32_t ratingType = c.ratingType;
    int rc = CV_VR_setOption(CV_VR_OPTION_RATING_TYPE, &ratingType, sizeof(ratingType));
    if (rc < 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_setOption(CV_VR_OPTION_RATING_TYPE=0x%.08X) failed: rc=%d",
                    ratingType, rc);
        return false;
    }
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_setOption(CV_VR_OPTION_RATING_TYPE=0x%.08X) successfully",
                ratingType);
    uint32_t cacheSize = c.cacheSize;
    rc = CV_VR_setOption(CV_VR_OPTION_CACHE_SIZE, &cacheSize, sizeof(cacheSize));
    if (rc < 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_setOption(CV_VR_OPTION_CACHE_SIZE=%d) failed: rc=%d",
                    static_cast<int>(cacheSize), rc);
        return false;
    }
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_setOption(CV_VR_OPTION_CACHE_SIZE=%d) successfully",
                static_cast<int>(cacheSize));
    int32_t timeout = c.rsTimeout;
    rc = CV_VR_setOption(CV_VR_OPTION_RS_TIMEOUT, &timeout, sizeof(timeout));
    if (rc < 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_setOption(CV_VR_OPTION_RS_TIMEOUT=%d sec) failed: rc=%d",
                    timeout, rc);
        return false;
    }
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_setOption(CV_VR_OPTION_RS_TIMEOUT=%d sec) successfully",
                timeout);
    int32_t connTimeout = c.rsConnTimeout;
    rc = CV_VR_setOption(CV_VR_OPTION_RS_CONN_TIMEOUT, &connTimeout, sizeof(connTimeout));
    if (rc < 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR,
                    "CV_VR_setOption(CV_VR_OPTION_RS_CONN_TIMEOUT=%d sec) failed: rc=%d",
                    connTimeout, rc);
        return false;
    }
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_setOption(CV_VR_OPTION_RS_CONN_TIMEOUT=%d sec) successfully",
                connTimeout);
    if (!SetProtocolOption(c.ratingProtocol))
        return false;
    if (c.ratingProtocol == VARNIS_RATING_PROTOCOL_TLS && !SetTlsOptions())
        return false;
    /* The token's characters without a terminator; its text is never logged. */
    rc = CV_VR_setOption(CV_VR_OPTION_AUTH_TOKEN, c.authToken.data(), c.authToken.size());
    if (rc < 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_setOption(CV_VR_OPTION_AUTH_TOKEN) failed: rc=%d", rc);
        return false;
    }
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_setOption(CV_VR_OPTION_AUTH_TOKEN) successfully");
    return true;
}

// The caller must already have forbidden handing out and drained the pool, as
// UpdateEngineGlobalConfig does.
bool VarnisEngine::UpdateEngineGlobalConfig_(std::shared_ptr<VarnisConfig> next)
{
    std::string host;
    int port = 0;
    next->ConvertServerHostString(host, port);
    Publish(next);
    const VarnisConfig &c = *next;
    WarnTokenWithoutTls(c);
    // The expressions short-circuit: when the server record fails, the protocol is not set.
    if (!SetServerOptions(host, port) || !SetProtocolOption(c.ratingProtocol))
        return false;
    if (c.ratingProtocol == VARNIS_RATING_PROTOCOL_TLS && !SetTlsOptions())
        return false;

    CV_VR_PROXY_INFO proxy;
    memset(&proxy, 0, sizeof(proxy));
    // With the proxy off, the zeroed record is sent, which replaces any earlier proxy.
    if (c.useProxy) {
        proxy.type = static_cast<uint32_t>(c.proxyType);
        proxy.port = static_cast<uint16_t>(c.proxyPort);
        CopyField(proxy.host, sizeof(proxy.host), c.proxyServer);
        CopyField(proxy.user, sizeof(proxy.user), c.proxyUser);
        CopyField(proxy.password, sizeof(proxy.password), c.proxyPassword);
    }
    int rc = CV_VR_setOption(CV_VR_OPTION_PROXY_INFO, &proxy, sizeof(proxy));
    // The password is wiped right after the call. The log lines below print the host, user and
    // type but never the password.
    kesp_secret_wipe(proxy.password, sizeof(proxy.password));
    if (rc != 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR,
                    "CV_VR_setOption(CV_VR_OPTION_PROXY_INFO=%s:%u, user=%s, type=%u) failed: rc=%d",
                    proxy.host, static_cast<unsigned>(proxy.port), proxy.user, proxy.type, rc);
        return false;
    }
    VARNIS_VLOG(CV_VR_LOG_DEBUG,
                "CV_VR_setOption(CV_VR_OPTION_PROXY_INFO=%s:%u, user=%s, type=%u) successfully",
                proxy.host, static_cast<unsigned>(proxy.port), proxy.user, proxy.type);
    // Cached ratings are purged once the proxy is set; an earlier failure returns before this.
    CV_VR_purgeCache();
    return true;
}

bool VarnisEngine::UpdateEngineGlobalConfig(const kesp_global_config *globalConfig)
{
    if (globalConfig == nullptr)
        return false;
    // Serialises with start and stop, so initialized and the client's options do not change
    // halfway through an update.
    std::lock_guard<std::mutex> life(lifeMutex);
    // UpdateConfig builds a candidate from defaults plus the global configuration, compares it on
    // the compared fields and copies it into next only when they differ.
    std::shared_ptr<VarnisConfig> next = std::make_shared<VarnisConfig>(*Config());
    next->UpdateConfig(globalConfig);
    if (!next->changed) {
        VARNIS_VLOG(CV_VR_LOG_DEBUG, "New global config is the same as current one, skip");
        return true;
    }
    if (!initialized) {
        /* Kept for the next start; the client is not touched. */
        Publish(next);
        VARNIS_VLOG(CV_VR_LOG_DEBUG, "New global config is the same as current one, skip");
        return true;
    }
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "New global config is different from current one, update");
    // The order is forbid, drain, reconfigure, allow. Handing out resumes even when the update
    // fails.
    AllowHandleGet(false);
    DeleteAllHandlesInPool();
    bool ok = UpdateEngineGlobalConfig_(next);
    AllowHandleGet(true);
    return ok;
}

bool VarnisEngine::ReadEngineVersion()
{
    // The CV_UF engine is initialised only to read the version and is uninitialised on every path
    // out.
    int rc = CV_UF_initEng(VARNIS_SERVICE_ID, VARNIS_PRODUCT_ID, 0);
    if (rc != 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_UF_initEng() failed, rc=%d", rc);
        CV_UF_uninitEng();
        return false;
    }
    int major = 0, minor = 0, build = 0;
    rc = CV_UF_getEngineVersion(&major, &minor, &build, 0);
    if (rc != 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "Can not get Varnis engine version: rc=%d", rc);
        CV_UF_uninitEng();
        return false;
    }
    CV_UF_uninitEng();
    char text[32];
    // snprintf cuts the text at the buffer size.
    snprintf(text, sizeof(text), "%d.%d.%d", major, minor, build);
    std::lock_guard<std::mutex> lock(versionMutex);
    engineVersion = text;
    return true;
}

/* ---- life cycle ---- */

bool VarnisEngine::StartEngine()
{
    std::lock_guard<std::mutex> life(lifeMutex);
    return StartLocked();
}

bool VarnisEngine::StartLocked()
{
    // The deployment is loaded before the client starts, so SetEngineDefaultConfig picks up the
    // server and token through SetDefaultConfig.
    LoadDeployment();
    int rc = CV_VR_initEng(VARNIS_SERVICE_ID, VARNIS_PRODUCT_ID, 0);
    if (rc != 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_initEng() failed: rc=%d", rc);
        return false;
    }
    if (!SetEngineDefaultConfig()) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "SetEngineDefaultConfig() failed");
        // A failure after CV_VR_initEng goes through StopLocked, which also uninitialises the
        // client.
        StopLocked();
        return false;
    }
    // The result is ignored; on failure the version stays as it was and start goes on.
    ReadEngineVersion();
    monitor.m_name = VARNIS_MONITOR_NAME;
    monitor.m_service = 0;
    monitor.m_callback = FailOpenCallbackFunc;
    if (!monitor.ThreadStart()) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "Start monitoring thread failed");
        StopLocked();
        return false;
    }
    // The service is registered for health checks only after the monitor is running.
    HCEngine::GetInstance()->RegisterSrv(&HCData);
    /* A reload during fail-open mode leaves no stale persisted bit behind. */
    if (!monitor.IsFailOpened())
        HCEngine::GetInstance()->UpdateServiceFailOpenState(monitor.m_service, false);
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "Init Varnis engine ok, version=%s", EngineVersion().c_str());
    // Handing out is allowed before initialized is set, so a health check admitted by
    // ShouldRunHCFunc finds the pool open.
    AllowHandleGet(true);
    initialized = true;
    return true;
}

bool VarnisEngine::StopEngine()
{
    std::lock_guard<std::mutex> life(lifeMutex);
    return StopLocked();
}

bool VarnisEngine::StopLocked()
{
    // Cleared first, so ShouldRunHCFunc refuses new checks and UpdateEngineGlobalConfig no longer
    // touches the client.
    initialized = false;
    AllowHandleGet(false);
    /* The monitor goes first: a fail-open probe it is running holds a handle, and the
     * cancel makes the probe give it back (GetFileRating), so the wait below does not
     * wait for a handle that nobody would return. */
    monitor.ThreadStop();
    // Waits for busy handles, then deletes the free ones, before the cache is purged and the
    // client uninitialised.
    DeleteAllHandlesInPool();
    CV_VR_purgeCache();
    HCEngine::GetInstance()->UnregisterSrv(&HCData);
    int rc = CV_VR_uninitEng();
    if (rc != 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_uninitEng() failed: rc=%d", rc);
        return false;
    }
    return true;
}

/* ---- handle pool ---- */

void VarnisEngine::AllowHandleGet(bool allow)
{
    ScopeLock lock(&poolLock);
    allowHandleGet = allow;
}

int VarnisEngine::CreateHandle(VarnisHandle **out) { return CV_UF_initHandle(out); }

int VarnisEngine::DeleteHandle(VarnisHandle *handle)
{
    // The address of a local copy is passed, so the caller's pointer is left as it was.
    VarnisHandle *copy = handle;
    return CV_UF_uninitHandle(&copy);
}

int VarnisEngine::BusyHandleCount()
{
    ScopeLock lock(&poolLock);
    return busyHandleCount;
}

int VarnisEngine::FreeHandleCount()
{
    ScopeLock lock(&poolLock);
    return static_cast<int>(freeHandles.size());
}

int VarnisEngine::GetHandleFromPool(VarnisHandle **out)
{
    *out = nullptr;
    bool allowed;
    bool full = false;
    poolLock.lock();
    allowed = allowHandleGet;
    // Reuses the newest free handle, the one PutHandleToPool pushed last.
    if (allowed && !freeHandles.empty()) {
        *out = freeHandles.back();
        freeHandles.pop_back();
        ++busyHandleCount;
        poolLock.unlock();
        return 1;
    }
    if (allowed) {
        // The free list is empty here whenever handing out is allowed, so this tests
        // busyHandleCount > 127. With 127 busy, the caller reserves and the count becomes 128; the
        // next caller finds the pool full.
        if (busyHandleCount + static_cast<int>(freeHandles.size()) > VARNIS_MAX_HANDLES - 1)
            full = true;
        else
            ++busyHandleCount; /* reserves the handle about to be created */
    }
    poolLock.unlock();
    if (!allowed) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "get handle while not allowed");
        return 0;
    }
    if (full) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "handle count > %d", VARNIS_MAX_HANDLES);
        return 0;
    }
    // The handle is created outside the lock; the reservation made above keeps other threads
    // within the limit meanwhile.
    int rc = CreateHandle(out);
    if (rc != 1) {
        poolLock.lock();
        --busyHandleCount;
        poolLock.unlock();
        *out = nullptr;
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CreateHandle() failed: rc=%d", rc);
        return rc;
    }
    // Handing out may have been forbidden during creation. The reservation is then dropped and the
    // new handle deleted, so a drain waiting on busyHandleCount can finish.
    poolLock.lock();
    allowed = allowHandleGet;
    int freeCount = static_cast<int>(freeHandles.size());
    if (!allowed)
        --busyHandleCount;
    int busy = busyHandleCount;
    poolLock.unlock();
    if (!allowed) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CreateHandle() while not allowed");
        DeleteHandle(*out);
        *out = nullptr;
        return 0;
    }
    VARNIS_VLOG(CV_VR_LOG_INFO, "new handle created, free handle count=%d, busy handle count=%d",
                freeCount, busy);
    return 1;
}

void VarnisEngine::PutHandleToPool(VarnisHandle *handle)
{
    if (handle == nullptr)
        return;
    // The handle is cleaned outside the lock before it becomes reusable.
    CV_UF_cleanHandle(handle);
    ScopeLock lock(&poolLock);
    --busyHandleCount;
    freeHandles.push_back(handle);
}

void VarnisEngine::DiscardHandle(VarnisHandle *handle)
{
    VARNIS_VLOG(CV_VR_LOG_ERROR, "DeleteHandle() because of error");
    // The handle is deleted rather than pooled. The count falls only after the deletion.
    DeleteHandle(handle);
    ScopeLock lock(&poolLock);
    --busyHandleCount;
}

void VarnisEngine::DeleteAllHandlesInPool()
{
    // Polls every 1 ms, up to VARNIS_DELETE_WAIT_SLEEPS times, for the busy count to reach zero.
    // On time-out only the free handles are deleted, and busy handles returned later go back into
    // the pool.
    for (int sleeps = 0;;) {
        poolLock.lock();
        int busy = busyHandleCount;
        poolLock.unlock();
        if (busy == 0)
            break;
        kesp_clock_sleep_ms(1);
        if (++sleeps >= VARNIS_DELETE_WAIT_SLEEPS) {
            VARNIS_VLOG(CV_VR_LOG_ERROR, "delete all busy handle failed: timeout");
            break;
        }
    }
    for (;;) {
        poolLock.lock();
        if (freeHandles.empty()) {
            poolLock.unlock();
            break;
        }
        // The oldest free handle is deleted first. The lock is dropped around each deletion.
        VarnisHandle *handle = freeHandles.front();
        freeHandles.pop_front();
        poolLock.unlock();
        DeleteHandle(handle);
    }
}

/* ---- rating ---- */

void VarnisEngine::HashStringToBinary(const char *text, unsigned char *out, int length)
{
    // Reads 2 * length characters, so text must hold at least that many. Each pair is one byte, so
    // "1A" gives 26, and a character that is not hex counts as 0, so "zz" gives 0.
    for (int i = 0; i < length; ++i) {
        unsigned value = 0;
        for (int k = 0; k < 2; ++k) {
            char c = text[2 * i + k];
            unsigned d = (c >= '0' && c <= '9')   ? static_cast<unsigned>(c - '0')
                         : (c >= 'a' && c <= 'f') ? static_cast<unsigned>(c - 'a' + 10)
                         : (c >= 'A' && c <= 'F') ? static_cast<unsigned>(c - 'A' + 10)
                                                  : 0u;
            value = value * 16 + d;
        }
        out[i] = static_cast<unsigned char>(value);
    }
}

int VarnisEngine::GetFileRating(tagCV_VR_RATE_DATA &rateData, const char *guid,
                                const unsigned char *sha1Binary, const unsigned char *md5Binary)
{
    ScopeTimer timer("GetFileRating");
    std::shared_ptr<const VarnisConfig> c = Config(); /* one snapshot for the whole request */
    tagCV_VR_KV_ITEM items[2];
    int count = 0;
    // Up to two items, company then tenant; an empty field is left out and count says how many are
    // sent.
    if (!c->companyId.empty()) {
        items[count++] = {CV_VR_ITEM_TEXT, "clpid", c->companyId.c_str()};
        VARNIS_VLOG(CV_VR_LOG_DEBUG, "Company ID: %s", c->companyId.c_str());
    }
    if (!c->tenantGuid.empty()) {
        items[count++] = {CV_VR_ITEM_TEXT, "tenantid", c->tenantGuid.c_str()};
        VARNIS_VLOG(CV_VR_LOG_DEBUG, "Tenant GUID: %s", c->tenantGuid.c_str());
    }
    // Checked after the items are built. Bad arguments return -1 without taking a handle.
    if (guid == nullptr || (sha1Binary == nullptr && md5Binary == nullptr)) {
        VARNIS_VLOG(CV_VR_LOG_ERROR,
                    "Invalid parameters: GUID is %s, sha1Binary is %s, md5Binary is %s",
                    guid != nullptr ? guid : "NULL", sha1Binary != nullptr ? "valid" : "invalid",
                    md5Binary != nullptr ? "valid" : "invalid");
        return -1;
    }
    VarnisHandle *handle = nullptr;
    void *hashHandle = nullptr;
    // Any result other than 1 is returned as is: 0 when handing out is forbidden or the pool is
    // full, otherwise the creation's code.
    int rc = GetHandleFromPool(&handle);
    if (rc != 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "GetHandleFromPool() failed: rc=%d", rc);
        return rc;
    }
    /* The fail-open probe runs in the monitor thread, which a stop cancels inside the
     * client's calls; the cancellation unwinds this frame without reaching done:.
     * Whatever the two handles still hold then is released here, and the busy count
     * drops, so no handle outlives the engine. */
    struct CancelledRating {
        // The guard holds references, so once done: has nulled both variables, its destructor does
        // nothing on a normal return.
        VarnisEngine *engine;
        VarnisHandle *&handle;
        void *&hashHandle;
        ~CancelledRating()
        {
            if (hashHandle != nullptr)
                CV_VR_uninitHashHandle(&hashHandle);
            if (handle != nullptr) {
                VARNIS_VLOG(CV_VR_LOG_INFO, "rating cancelled, its handle is deleted");
                engine->DiscardHandle(handle);
            }
        }
    } cancelled{this, handle, hashHandle};
    // A GUID starting with the host prefix, as the probe passes, is replaced by the snapshot's
    // host GUID; any other GUID is sent as it is.
    std::string sendGuid = strncmp(guid, VARNIS_HOST_GUID_PREFIX, strlen(VARNIS_HOST_GUID_PREFIX)) == 0
                               ? c->hostGuid
                               : std::string(guid);
    rc = CV_UF_setHandleOption(handle, CV_UF_HANDLE_OPTION_GUID, sendGuid.c_str(), sendGuid.size());
    if (rc != 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_UF_setHandleOption(CV_UF_HANDLE_OPTION_GUID=%s) failed: rc=%d",
                    sendGuid.c_str(), rc);
        goto done;
    }
    rc = CV_VR_initHashHandle(&hashHandle);
    if (rc != 1) {
        hashHandle = nullptr;
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_initHashHandle() failed: rc=%d", rc);
        goto done;
    }
    if (sha1Binary != nullptr) {
        rc = CV_VR_setHashToHandle(hashHandle, CV_VR_HASH_SHA1, sha1Binary);
        if (rc != 1) {
            VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_setHashToHandle(CV_VR_HASH_SHA1) failed: rc=%d", rc);
            goto done;
        }
    }
    if (md5Binary != nullptr) {
        rc = CV_VR_setHashToHandle(hashHandle, CV_VR_HASH_MD5, md5Binary);
        if (rc != 1) {
            VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_setHashToHandle(CV_VR_HASH_MD5) failed: rc=%d", rc);
            goto done;
        }
    }
    // The reply fields are reset before every rating call.
    rateData.status = 0xFFFFFFFFu;
    rateData.hashHandle = hashHandle;
    rateData.replyLength = 0;
    memset(rateData.reply, 0, sizeof(rateData.reply));
    rc = CV_VR_rateFileCtx(0, 0, &rateData, 0, 0, items, count, handle);
    if (rc != 1) {
        VARNIS_VLOG(CV_VR_LOG_ERROR, "CV_VR_rateFileCtx() failed: rc=%d", rc);
        // Only a failed rating call counts toward the monitor's failures; failures while setting
        // up the request do not.
        monitor.IncreaseFailureCount();
    }
done:
    if (hashHandle != nullptr)
        CV_VR_uninitHashHandle(&hashHandle);
    hashHandle = nullptr;
    // Only a successful rating returns the handle to the pool; any failure, setup failures
    // included, deletes it.
    if (rc == 1)
        PutHandleToPool(handle);
    else
        DiscardHandle(handle);
    // Nulling the variable disarms the cancellation guard.
    handle = nullptr;
    return rc;
}

/* ---- health ---- */

int VarnisEngine::CheckServerStatus()
{
    unsigned char probe[20];
    // Fills the 20 bytes of a SHA-1 hash from the 40 hex characters of VARNIS_PROBE_SHA1.
    HashStringToBinary(VARNIS_PROBE_SHA1, probe, sizeof(probe));
    // The rate data lives on the heap and is freed on return.
    std::unique_ptr<tagCV_VR_RATE_DATA> rateData(new tagCV_VR_RATE_DATA());
    // Passing the prefix as the GUID makes GetFileRating send the configured host GUID.
    return GetInstance()->GetFileRating(*rateData, VARNIS_HOST_GUID_PREFIX, probe, nullptr);
}

bool VarnisEngine::FailOpenCallbackFunc() { return GetInstance()->CheckServerStatus() == 1; }

void *VarnisEngine::HealthCheckCallbackFunc(void *arg)
{
    // A null argument falls back to the static record.
    hc_srv_data_t *record = arg != nullptr ? HCSrvDataFromArg(arg) : &HCData;
    VarnisEngine *engine = GetInstance();
    int code = 0;
    // Up to MaxRetryCount attempts run back to back with no pause. The first success marks the
    // record healthy and frees any earlier text.
    for (int attempt = 0; attempt < HCEngine::MaxRetryCount; ++attempt) {
        code = engine->CheckServerStatus();
        if (code == 1) {
            record->healthy = true;
            free(record->errorString);
            record->errorString = nullptr;
            return nullptr;
        }
    }
    // The last failure code chooses the message. Only the first placeholder is replaced, by the
    // current snapshot's serverDisplay.
    std::string message = GetHCErrorString(code);
    size_t at = message.find(VARNIS_HC_PLACEHOLDER);
    if (at != std::string::npos)
        message.replace(at, strlen(VARNIS_HC_PLACEHOLDER), engine->Config()->serverDisplay);
    record->healthy = false;
    /* The text of an earlier failed check is still ours unless the category took it for
     * its disconnected event (it then set the field to null): one text at a time. */
    free(record->errorString);
    // The copy belongs to the record until it is freed here or the category takes it.
    record->errorString = strdup(message.c_str());
    VARNIS_VLOG(CV_VR_LOG_ERROR, "[HealthCheck] Lost connectivity to backend service (%d)", code);
    return nullptr;
}

bool VarnisEngine::ShouldRunHCFunc()
{
    if (GetInstance()->initialized)
        return true;
    KESP_LOG(KESP_LOG_DEBUG, "[HealthCheck] Varnis engine is not inited, give up");
    return false;
}

const char *VarnisEngine::GetHCErrorString(int code)
{
    enum { M1, M2, M3, M4, M5, M6 };
    int m;
    // Exact codes are tested before the ranges. For example, -760 gives M2, -735 gives M1, -800
    // gives M6, and any code above -700, 0 included, gives M1.
    if (code == -727)
        m = M1;
    else if (code == -747)
        m = M2;
    else if (code == -2408)
        m = M3;
    else if (code == -2504)
        m = M4;
    else if (code == -2500 || code == -2501 || code == -2502 || code == -2503 || code == -2505)
        m = M5;
    else if (code > -700)
        m = M1;
    else if (code >= -740)
        m = M1;
    else if (code >= -799)
        m = M2;
    else
        m = M6;
    return kHCMessages[m];
}
