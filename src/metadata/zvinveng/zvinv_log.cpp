/* Logger and scope profiler of the inventory engine. */
#include "zvinv_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "zvinv_helpers.h"

namespace {
// Name passed as the file argument of every profiling result, so those lines are reported under
// it.
constexpr const char *kLogFile = "zvinv_profiling";
constexpr const char *kDefaultProfilingName = "Default";
// Room for the timestamp text; if strftime cannot fit it, the line is printed with no time at all.
constexpr size_t kTimeTextSize = 64;
// Used to borrow one second when the nanosecond part of an elapsed time comes out negative.
constexpr int64_t kNsPerSec = 1000000000;
} // namespace

// These statics are shared by every logger object, and Passes reads them on each call, so a change
// takes effect with the next message.
bool ZVINV_LOG_BASE::LogEnable = kZvinvDefaultLogEnable;
int32_t ZVINV_LOG_BASE::LogLevel = kZvinvDefaultLogLevel;
bool ZVINV_Profiling::EnableProfiling = false;

const char *LogLevelToString(int level)
{
    switch (level) {
    case ZVINV_LOG_FATAL: return "FATAL";
    case ZVINV_LOG_ERROR: return "ERROR";
    case ZVINV_LOG_WARNING: return "WARNING";
    case ZVINV_LOG_INFO: return "INFO";
    case ZVINV_LOG_DEBUG: return "DEBUG";
    default: return "";
    }
}

// Formats the message first and only then picks a sink. Text longer than kZvinvLogMessageSize - 1
// characters is cut, and null function or file names are passed on as empty strings.
void ZVINV_LOG_BASE::Log(int level, uint32_t line, const char *function, const char *file,
                         const char *format, ...)
{
    // Tested again here because Log can also be called without the ZVINV_LOG_MSG macro, which
    // already tests the gate.
    if (!Passes(level))
        return;
    char message[kZvinvLogMessageSize];
    va_list ap;
    va_start(ap, format);
    int length = vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    // A negative result is an encoding error, so the message goes out empty.
    if (length < 0) {
        message[0] = '\0';
        length = 0;
    }
    if (function == nullptr)
        function = "";
    if (file == nullptr)
        file = "";

    // With a callback registered, the message goes only to it and nothing is printed.
    zvinv_log_cb_t callback = m_callback;
    if (callback != nullptr) {
        callback(static_cast<uint32_t>(level), line, function, file, message,
                 static_cast<uint32_t>(length));
        return;
    }

    char when[kTimeTextSize] = "";
    time_t now = time(nullptr);
    struct tm local;
    // localtime_r writes into the local struct rather than shared static storage. The time text
    // ends in a space, so a line reads: time, [LEVEL], message, then file|line|function.
    if (localtime_r(&now, &local) == nullptr || strftime(when, sizeof(when), "%Y %m %d %X ", &local) == 0)
        when[0] = '\0';
    fprintf(stdout, "%s [%s] %s %s|%u|%s\n", when, LogLevelToString(level), message, file, line,
            function);
    fflush(stdout);
}

// The text is ignored and the result is always 0.
int ZVINV_LOG_BASE::ReadConfig(const char *)
{
    return 0;
}

int ZVINV_LOG_BASE::RegisterLogCallback(zvinv_log_cb_t callback)
{
    if (callback == nullptr)
        return 1;
    m_callback = callback;
    return 0;
}

ZVINV_LOGGER *ZVINV_LOGGER::GetInstance()
{
    // Built on the first call; C++11 makes that first construction thread-safe, and later calls
    // return the same object.
    static ZVINV_LOGGER instance;
    return &instance;
}

ZVINV_Profiling::ZVINV_Profiling() : ZVINV_Profiling(kDefaultProfilingName)
{
}

// A null name falls back to "Default", so PrintProfilingResult always has a string to print.
ZVINV_Profiling::ZVINV_Profiling(const char *name) : m_name(name ? name : kDefaultProfilingName)
{
    // The clock starts only if profiling is on at construction, and m_started records that it did.
    if (EnableProfiling)
        StartProfiling();
}

ZVINV_Profiling::~ZVINV_Profiling()
{
    // A scope opened while profiling was off has no start time: it reports nothing.
    if (!EnableProfiling || !m_started)
        return;
    // Worked example: a start of 5 s 900000000 ns and a stop of 6 s 100000000 ns give 1 s and
    // -800000000 ns. After the borrow below, that becomes 0 s and 200000000 ns.
    StopProfiling();
    m_elapsedSec = m_stopSec - m_startSec;
    m_elapsedNsec = m_stopNsec - m_startNsec;
    if (m_elapsedNsec < 0) {
        m_elapsedSec -= 1;
        m_elapsedNsec += kNsPerSec;
    }
    PrintProfilingResult();
}

void ZVINV_Profiling::StartProfiling()
{
    ZVINVPlatformHighResClock(&m_startSec, &m_startNsec);
    m_started = true;
}

void ZVINV_Profiling::StopProfiling()
{
    ZVINVPlatformHighResClock(&m_stopSec, &m_stopNsec);
}

void ZVINV_Profiling::PrintProfilingResult()
{
    ZVINV_LOG_MSG(kLogFile, ZVINV_LOG_INFO, "[PROFILING] %s used %ld (s) and %ld (ns)", m_name,
                  static_cast<long>(m_elapsedSec), static_cast<long>(m_elapsedNsec));
}
