/* The inventory engine's logger and scope profiler.
 *
 * Messages go to the callback that the host registered, or without one to standard
 * output. The gate (LogEnable, LogLevel) is tested before any formatting. */
#ifndef ZVINV_LOG_H
#define ZVINV_LOG_H

#include <stdint.h>

#include "zvinveng/zvinv_types.h"

enum ZVINV_LOG {
    ZVINV_LOG_FATAL = 0,
    ZVINV_LOG_ERROR = 1,
    ZVINV_LOG_WARNING = 2,
    ZVINV_LOG_INFO = 3,
    ZVINV_LOG_DEBUG = 4
};

/* Messages are formatted into a buffer of this size (at most 511 characters). */
constexpr unsigned kZvinvLogMessageSize = 512;
constexpr bool kZvinvDefaultLogEnable = true;
constexpr int32_t kZvinvDefaultLogLevel = ZVINV_LOG_INFO;

/* "FATAL" .. "DEBUG" for 0..4, "" for any other value. */
const char *LogLevelToString(int level);

class ZVINV_LOG_BASE {
public:
    ZVINV_LOG_BASE() = default;
    virtual ~ZVINV_LOG_BASE() = default;
    virtual void Log(int level, uint32_t line, const char *function, const char *file,
                     const char *format, ...) __attribute__((format(printf, 6, 7)));
    virtual int ReadConfig(const char *text);

    /* 0 after storing it; 1 without a callback (the one in place stays). */
    int RegisterLogCallback(zvinv_log_cb_t callback);

    static bool Passes(int level) { return LogEnable && level <= LogLevel; }

    static bool LogEnable;
    static int32_t LogLevel;

private:
    zvinv_log_cb_t m_callback = nullptr;
};

class ZVINV_LOGGER : public ZVINV_LOG_BASE {
public:
    static ZVINV_LOGGER *GetInstance();
};

/* Log through the engine's logger under a component's file name. */
#define ZVINV_LOG_MSG(file, level, ...)                                                    \
    do {                                                                                   \
        if (ZVINV_LOG_BASE::Passes(level))                                                 \
            ZVINV_LOGGER::GetInstance()->Log((level), __LINE__, __func__, (file), __VA_ARGS__); \
    } while (0)

/* Times one scope when profiling is on; costs one flag test otherwise. */
class ZVINV_Profiling {
public:
    ZVINV_Profiling();
    explicit ZVINV_Profiling(const char *name);
    virtual ~ZVINV_Profiling();

    void StartProfiling();
    void StopProfiling();
    void PrintProfilingResult();

    static bool EnableProfiling;

private:
    const char *m_name;
    int64_t m_startSec = 0;
    int64_t m_startNsec = 0;
    int64_t m_stopSec = 0;
    int64_t m_stopNsec = 0;
    int64_t m_elapsedSec = 0;
    int64_t m_elapsedNsec = 0;
    bool m_started = false;
};

#endif
