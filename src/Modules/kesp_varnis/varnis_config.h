/* Configuration of the rating client: the connection part (server, proxy, host
 * GUID) and the client's own settings (time-outs, token, cache, rating type and
 * protocol, tenant and company identity). Built from the defaults and from the
 * daemon's global configuration; compared and copied by the fields that a global
 * configuration can change.
 *
 * The default server and the token are deployment settings, not built into the
 * code: the engine reads them from the reputation settings file at start and hands
 * them over with SetDeployment; until then both are empty. */
#ifndef VARNIS_CONFIG_H
#define VARNIS_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kespcommon/kesp_config_payload.h"

/* Identifiers the engine gives the rating client. */
#define VARNIS_SERVICE_ID "corvane.varnis"
#define VARNIS_PRODUCT_ID "Zorvan"

/* Defaults of the client settings. */
#define VARNIS_DEFAULT_RS_TIMEOUT 3
#define VARNIS_DEFAULT_RS_CONN_TIMEOUT 3
#define VARNIS_DEFAULT_UNUSED_COUNT 3u
#define VARNIS_DEFAULT_CACHE_SIZE 0x100000u
#define VARNIS_DEFAULT_RATING_TYPE 0xAu
#define VARNIS_RATING_PROTOCOL_TLS 4u
#define VARNIS_RATING_PROTOCOL_PLAIN 1u
#define VARNIS_TLS_PORT 443

class BaseConfig {
public:
    virtual bool SetDefaultConfig() = 0;
    virtual bool UpdateConfig(const void *globalConfig) = 0;
    virtual void DumpConfig() const = 0;
    virtual ~BaseConfig();
};

class BaseEngineConfig : public BaseConfig {
public:
    bool SetDefaultConfig() override = 0;
    bool UpdateConfig(const void *globalConfig) override = 0;
    void DumpConfig() const override = 0;
    ~BaseEngineConfig() override;

    bool changed = false;
    bool useProxy = false;
    int32_t proxyType = 0;
    int32_t proxyPort = 0;
    std::string serverHost;
    std::string proxyServer;
    std::string proxyUser;
    std::string proxyPassword;
    std::string serverDisplay;
    std::string hostGuid;
};

class VarnisConfig : public BaseEngineConfig {
public:
    VarnisConfig();
    explicit VarnisConfig(const kesp_global_config *globalConfig);
    VarnisConfig(const VarnisConfig &other);
    ~VarnisConfig() override;

    bool SetDefaultConfig() override;
    bool UpdateConfig(const void *globalConfig) override;
    void DumpConfig() const override;

    bool operator==(const VarnisConfig &other) const;
    /* Copies the compared fields only; nothing when the two are equal. */
    VarnisConfig &operator=(const VarnisConfig &other);

    /* Splits serverHost into host and port and sets ratingProtocol. */
    void ConvertServerHostString(std::string &serverHostRef, int &portRef);

    /* The deployment's default server and token (from the reputation settings file),
     * used by every SetDefaultConfig from then on. */
    static void SetDeployment(const std::string &server, const std::string &token);
    static std::string DefaultServer();

    int32_t rsTimeout = VARNIS_DEFAULT_RS_TIMEOUT;
    int32_t rsConnTimeout = VARNIS_DEFAULT_RS_CONN_TIMEOUT;
    uint32_t unusedCount = VARNIS_DEFAULT_UNUSED_COUNT;
    bool unusedFlag = false;
    std::string authToken;
    uint32_t cacheSize = VARNIS_DEFAULT_CACHE_SIZE;
    uint32_t ratingType = VARNIS_DEFAULT_RATING_TYPE;
    uint32_t ratingProtocol = VARNIS_RATING_PROTOCOL_TLS;
    std::string tenantGuid;
    std::string companyId;

private:
    void ApplyGlobal(const kesp_global_config *globalConfig);
    void CopyCompared(const VarnisConfig &other);
};

/* The lines "server=" and "token=" of a reputation settings text (other lines are
 * skipped; blanks around a value and a carriage return are dropped; a later line
 * wins). True when at least one of the two was found. */
bool ParseReputationSettings(const char *text, size_t length, std::string *server,
                             std::string *token);

#endif
