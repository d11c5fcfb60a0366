/* The reputation module's engine: one object per process over the rating client.
 * It starts and ends the client's engine, hands it the options of the configuration,
 * keeps a pool of client handles for concurrent ratings, rates files, and reports the
 * service's health (probe, health-check callbacks, fail-open monitor).
 *
 * The configuration is an immutable snapshot: a change builds a new record and
 * replaces the shared pointer under configLock; every rating and health check takes
 * the snapshot once at its start, so a reader never sees a half-replaced record.
 * Start, stop and re-configuration are serialised by lifeMutex; ratings take neither
 * lock. poolLock guards the pool and is held only for list and counter work. */
#ifndef VARNIS_ENGINE_H
#define VARNIS_ENGINE_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "cvufeng/cvufeng.h"
#include "kesp_healthcheck/hc_monitor_thread.h"
#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/lock_mutex.h"
#include "varnis_config.h"

/* Most client handles that exist at once. */
#define VARNIS_MAX_HANDLES 128
/* Sleeps of 1 ms while DeleteAllHandlesInPool waits for busy handles. */
#define VARNIS_DELETE_WAIT_SLEEPS 1002
/* Buffer of one log line of the module. */
#define VARNIS_LOG_BUFFER 256
/* GUID that names this host rather than a guest. */
#define VARNIS_HOST_GUID_PREFIX "0000-0000-0000"
/* SHA-1 rated by the health probe. */
#define VARNIS_PROBE_SHA1 "9717CFDC2D023812DBC84A941674EB23A2A8EF06"
/* Placeholder of the health messages, replaced by the server's display text. */
#define VARNIS_HC_PLACEHOLDER "__BACKEND_SETTING__"
/* Name of the fail-open monitor thread. */
#define VARNIS_MONITOR_NAME "VarnisEngineMT"

typedef _tagCV_UF_CTX_HANDLE_INTERNAL VarnisHandle;

class BaseEngine {
public:
    virtual bool StartEngine() = 0;
    virtual bool StopEngine() = 0;
    virtual bool SetEngineDefaultConfig() = 0;
    virtual bool UpdateEngineGlobalConfig(const kesp_global_config *globalConfig) = 0;
    virtual bool ReadEngineVersion() = 0;
    virtual ~BaseEngine();

    std::atomic<bool> initialized{false};
    HCMonitorThread monitor;

protected:
    mutable std::mutex versionMutex;
    std::string engineVersion; /* under versionMutex */
};

class VarnisEngine : public BaseEngine {
public:
    static VarnisEngine *GetInstance();
    ~VarnisEngine() override;

    bool StartEngine() override;
    bool StopEngine() override;
    bool SetEngineDefaultConfig() override;
    bool UpdateEngineGlobalConfig(const kesp_global_config *globalConfig) override;
    bool ReadEngineVersion() override;

    /* The configuration in use now; the caller keeps it for the length of its work. */
    std::shared_ptr<const VarnisConfig> Config() const;
    std::string EngineVersion() const;

    int GetHandleFromPool(VarnisHandle **out);
    void PutHandleToPool(VarnisHandle *handle);
    void DeleteAllHandlesInPool();
    void AllowHandleGet(bool allow);
    int CreateHandle(VarnisHandle **out);
    int DeleteHandle(VarnisHandle *handle);
    void EngineLogControl(bool on);
    int BusyHandleCount();
    int FreeHandleCount();

    int GetFileRating(tagCV_VR_RATE_DATA &rateData, const char *guid,
                      const unsigned char *sha1Binary, const unsigned char *md5Binary);
    static void HashStringToBinary(const char *text, unsigned char *out, int length);

    int CheckServerStatus();
    static bool FailOpenCallbackFunc();
    static void *HealthCheckCallbackFunc(void *arg);
    static bool ShouldRunHCFunc();
    static const char *GetHCErrorString(int code);

    static void cvvre_write_log(CV_VR_LOG_LEVEL level, const char *function, const char *file,
                                unsigned line, const char *format, ...)
        __attribute__((format(printf, 5, 6)));
    static int cvvre_write_log_cb_func(CV_VR_LOG_LEVEL level, const char *function,
                                       const char *file, unsigned line, const char *component,
                                       int flags, const char *text, size_t length);
    static bool cvvre_check_log_cb_func(CV_VR_LOG_LEVEL level);
    static int cvufe_write_log_cb_func(CV_UF_LOG_LEVEL level, const char *function,
                                       const char *file, unsigned line, const char *component,
                                       int flags, const char *text, size_t length);
    static bool cvufe_check_log_cb_func(CV_UF_LOG_LEVEL level);
    static int cvvre_log_level_convert(CV_VR_LOG_LEVEL level);
    static int cvufe_log_level_convert(CV_UF_LOG_LEVEL level);

    static hc_srv_data_t HCData;

private:
    VarnisEngine();
    VarnisEngine(const VarnisEngine &) = delete;
    VarnisEngine &operator=(const VarnisEngine &) = delete;

    /* Reads the deployment's server and token from the reputation settings file. */
    void LoadDeployment();
    void Publish(std::shared_ptr<const VarnisConfig> config);
    bool SetServerOptions(const std::string &host, int port);
    bool UpdateEngineGlobalConfig_(std::shared_ptr<VarnisConfig> config);
    /* A handle that saw an error: deleted and no longer counted busy. */
    void DiscardHandle(VarnisHandle *handle);
    void WarnTokenWithoutTls(const VarnisConfig &config);
    bool StartLocked();
    bool StopLocked();

    bool logEnabled = true;
    std::mutex lifeMutex; /* start, stop and re-configuration one at a time */
    mutable LockMutex configLock;
    std::shared_ptr<const VarnisConfig> config; /* under configLock */

    LockMutex poolLock;
    bool allowHandleGet = false;          /* under poolLock */
    std::deque<VarnisHandle *> freeHandles; /* under poolLock; back = newest */
    int busyHandleCount = 0;              /* under poolLock; includes reservations */
};

#endif
