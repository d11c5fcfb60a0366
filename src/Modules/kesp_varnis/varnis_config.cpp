/* Configuration of the rating client. Records are plain values: the engine keeps one
 * as an immutable snapshot and replaces it whole (varnis_engine.cpp), so nothing here
 * locks except the deployment defaults, which the engine sets at start while health
 * checks may build candidates. */
#include "varnis_config.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "varnis_log.h"

namespace {

// Guards the deployment defaults, which the engine writes at start while health checks may
// construct candidate configurations that read them through SetDefaultConfig.
std::mutex g_deploymentMutex;
std::string g_defaultServer; /* under g_deploymentMutex */
std::string g_defaultToken;  /* under g_deploymentMutex; never logged */

/* A port as the leading signed decimal number of text; 0 when there is none. */
int ParsePort(const std::string &text)
{
    // errno is cleared first so that a stale ERANGE from an earlier call is not taken for
    // overflow. strtol reads only the leading number, so "8080/x" gives 8080 and "abc" or an empty
    // string gives 0.
    errno = 0;
    long v = strtol(text.c_str(), nullptr, 10);
    // On overflow strtol returns LONG_MAX or LONG_MIN. Where long is wider than int, values
    // outside the int range are clamped as well, so "-99999999999" gives INT_MIN and "99999999999"
    // gives INT_MAX.
    if (errno == ERANGE || v > INT_MAX)
        return v < 0 ? INT_MIN : INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

std::string Trim(const std::string &s)
{
    // Only spaces, tabs and carriage returns are stripped; other whitespace stays. For example, "
    // a b\r" gives "a b", and a line of blanks gives an empty string.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

BaseConfig::~BaseConfig() {}

BaseEngineConfig::~BaseEngineConfig() {}

// The defaults take the deployment server and token as they stand at construction time, so a
// configuration built before SetDeployment has both empty.
VarnisConfig::VarnisConfig() { SetDefaultConfig(); }

VarnisConfig::VarnisConfig(const kesp_global_config *globalConfig)
{
    // ApplyGlobal only overlays the global fields that are set. A null global configuration leaves
    // pure defaults.
    SetDefaultConfig();
    if (globalConfig != nullptr)
        ApplyGlobal(globalConfig);
}

// The copy constructor copies every field, unlike operator=, which copies only the compared ones.
VarnisConfig::VarnisConfig(const VarnisConfig &other) = default;

VarnisConfig::~VarnisConfig() {}

void VarnisConfig::SetDeployment(const std::string &server, const std::string &token)
{
    std::lock_guard<std::mutex> lock(g_deploymentMutex);
    g_defaultServer = server;
    g_defaultToken = token;
}

std::string VarnisConfig::DefaultServer()
{
    std::lock_guard<std::mutex> lock(g_deploymentMutex);
    return g_defaultServer;
}

// Server and token are read together under one lock, so a concurrent SetDeployment is seen either
// wholly or not at all. Always returns true.
bool VarnisConfig::SetDefaultConfig()
{
    useProxy = false;
    proxyType = 0;
    proxyPort = 0;
    {
        std::lock_guard<std::mutex> lock(g_deploymentMutex);
        serverHost = g_defaultServer;
        authToken = g_defaultToken;
    }
    proxyServer.clear();
    proxyUser.clear();
    proxyPassword.clear();
    hostGuid.clear();
    serverDisplay = serverHost;
    rsTimeout = VARNIS_DEFAULT_RS_TIMEOUT;
    rsConnTimeout = VARNIS_DEFAULT_RS_CONN_TIMEOUT;
    unusedCount = VARNIS_DEFAULT_UNUSED_COUNT;
    unusedFlag = false;
    cacheSize = VARNIS_DEFAULT_CACHE_SIZE;
    ratingType = VARNIS_DEFAULT_RATING_TYPE;
    ratingProtocol = VARNIS_RATING_PROTOCOL_TLS;
    return true;
}

void VarnisConfig::ApplyGlobal(const kesp_global_config *g)
{
    // Null strings in the global configuration leave the defaults that SetDefaultConfig set just
    // before, as called from the constructor.
    if (g->host_guid != nullptr)
        hostGuid = g->host_guid;
    if (g->varnis_server != nullptr)
        serverHost = g->varnis_server;
    const kesp_proxy_config &p = g->varnis_proxy;
    if (p.enable != 0) {
        useProxy = true;
        // The port is taken only together with an address; without an address the port stays 0.
        if (p.addr != nullptr) {
            proxyServer = p.addr;
            proxyPort = static_cast<int32_t>(p.port);
        }
        if (p.auth_enable != 0) {
            if (p.user != nullptr)
                proxyUser = p.user;
            if (p.pass != nullptr)
                proxyPassword = p.pass;
        }
        // Global proxy types 0, 1 and 2 become 1, 2 and 3; any other value becomes 0.
        switch (p.type) {
        case 0: proxyType = 1; break;
        case 1: proxyType = 2; break;
        case 2: proxyType = 3; break;
        default: proxyType = 0; break;
        }
    }
    // With server "srv" and proxy "px" on port 3128, the display becomes "srv via proxy px port
    // 3128". The health messages insert this text into their placeholder.
    serverDisplay = serverHost;
    if (useProxy)
        serverDisplay += " via proxy " + proxyServer + " port " + std::to_string(proxyPort);
    // Tenant and company are applied whether or not the proxy is enabled.
    if (g->tenant_id != nullptr)
        tenantGuid = g->tenant_id;
    if (g->clp_id != nullptr)
        companyId = g->clp_id;
}

// Only the connection fields, tenant and company are compared. A difference only in time-outs,
// token, cache, rating type, protocol or changed still counts as equal.
bool VarnisConfig::operator==(const VarnisConfig &o) const
{
    return useProxy == o.useProxy && proxyType == o.proxyType && proxyPort == o.proxyPort &&
           serverHost == o.serverHost && proxyServer == o.proxyServer &&
           proxyUser == o.proxyUser && proxyPassword == o.proxyPassword &&
           serverDisplay == o.serverDisplay && hostGuid == o.hostGuid &&
           tenantGuid == o.tenantGuid && companyId == o.companyId;
}

// Copies exactly the fields that operator== compares.
void VarnisConfig::CopyCompared(const VarnisConfig &o)
{
    useProxy = o.useProxy;
    proxyType = o.proxyType;
    proxyPort = o.proxyPort;
    serverHost = o.serverHost;
    proxyServer = o.proxyServer;
    proxyUser = o.proxyUser;
    proxyPassword = o.proxyPassword;
    serverDisplay = o.serverDisplay;
    hostGuid = o.hostGuid;
    tenantGuid = o.tenantGuid;
    companyId = o.companyId;
}

VarnisConfig &VarnisConfig::operator=(const VarnisConfig &o)
{
    // The target keeps its own token, time-outs, cache, rating type, protocol and changed flag.
    if (this != &o && !(*this == o))
        CopyCompared(o);
    return *this;
}

bool VarnisConfig::UpdateConfig(const void *globalConfig)
{
    // The candidate starts from the defaults plus the global configuration, not from *this.
    // Compared fields that the global configuration leaves unset therefore revert to their
    // defaults.
    VarnisConfig candidate(static_cast<const kesp_global_config *>(globalConfig));
    candidate.DumpConfig();
    // Always returns true. Callers read the result from changed.
    if (candidate == *this) {
        changed = false;
    } else {
        *this = candidate;
        changed = true;
    }
    return true;
}

void VarnisConfig::ConvertServerHostString(std::string &serverHostRef, int &portRef)
{
    serverHostRef = serverHost;
    // The port and protocol are reset before parsing, so a host without a colon yields port 443
    // and TLS.
    portRef = VARNIS_TLS_PORT;
    ratingProtocol = VARNIS_RATING_PROTOCOL_TLS;
    // "]:" keeps the colons of a bracketed IPv6 literal. For example, "[::1]:8080" splits into
    // "[::1]" and 8080, and "srv:443" splits into "srv" and 443.
    size_t bracket = serverHost.rfind("]:");
    size_t colon = serverHost.rfind(':');
    bool split = true;
    if (bracket != std::string::npos) {
        serverHostRef = serverHost.substr(0, bracket + 1);
        portRef = ParsePort(serverHost.substr(bracket + 2));
    } else if (colon != std::string::npos) {
        serverHostRef = serverHost.substr(0, colon);
        portRef = ParsePort(serverHost.substr(colon + 1));
    } else {
        split = false;
    }
    // Any split port other than 443 selects the plain protocol, so "srv:8443" goes plain while
    // "srv:443" stays TLS.
    if (split)
        ratingProtocol =
            portRef == VARNIS_TLS_PORT ? VARNIS_RATING_PROTOCOL_TLS : VARNIS_RATING_PROTOCOL_PLAIN;
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "serverHostRef:%s, portRef:%d, ratingProtocol:%d",
                serverHostRef.c_str(), portRef, static_cast<int>(ratingProtocol));
}

// The token and the proxy password are not logged.
void VarnisConfig::DumpConfig() const
{
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "Dump config start");
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "HostGUID: %s", hostGuid.c_str());
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_OPTION_CACHE_SIZE: %d bytes", static_cast<int>(cacheSize));
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_OPTION_RATING_TYPE: 0x%.08X", ratingType);
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_OPTION_RATING_PROTOCOL: 0x%.08x", ratingProtocol);
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_OPTION_RS_INFO: Server=%s", serverHost.c_str());
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_OPTION_RS_TIMEOUT: %d seconds", rsTimeout);
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "CV_VR_OPTION_RS_CONN_TIMEOUT: %d seconds", rsConnTimeout);
    VARNIS_VLOG(CV_VR_LOG_DEBUG,
                "CV_VR_OPTION_PROXY_INFO: useProxy=%d, Server=%s, Port=%d, type=%d, name=%s",
                useProxy ? 1 : 0, proxyServer.c_str(), proxyPort, proxyType, proxyUser.c_str());
    VARNIS_VLOG(CV_VR_LOG_DEBUG, "Dump config end");
}

bool ParseReputationSettings(const char *text, size_t length, std::string *server,
                             std::string *token)
{
    // Null pointers return false without touching the outputs.
    if (text == nullptr || server == nullptr || token == nullptr)
        return false;
    bool found = false;
    size_t pos = 0;
    while (pos < length) {
        // memchr is bounded to the remaining bytes, so the text need not be NUL-terminated.
        const char *nl = static_cast<const char *>(memchr(text + pos, '\n', length - pos));
        size_t end = nl != nullptr ? static_cast<size_t>(nl - text) : length;
        std::string line = Trim(std::string(text + pos, end - pos));
        // On the last line, end equals length and pos moves past it, which ends the loop.
        pos = end + 1;
        // compare on a line shorter than the key does not match and does not throw. Keys are
        // case-sensitive and must start the trimmed line.
        if (line.compare(0, 7, "server=") == 0) {
            *server = Trim(line.substr(7));
            found = true;
        } else if (line.compare(0, 6, "token=") == 0) {
            *token = Trim(line.substr(6));
            found = true;
        }
        // The line copy is zeroed before it is freed.
        if (!line.empty())
            memset(&line[0], 0, line.size()); /* the token passed through here */
    }
    return found;
}
