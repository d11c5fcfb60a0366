/* The engine's configuration file "zvinveng.ini": "key = value" lines read into a
 * map that lives as long as the process, then applied to the logger, the profiler
 * and the hash cache's capacity. */
#ifndef ZVINV_CONFIG_H
#define ZVINV_CONFIG_H

#include <stdint.h>

#include <map>
#include <string>

/* A line keeps at most 255 characters; a longer line ends the reading. */
constexpr size_t kZvinvConfigLineBufferSize = 256;

class ZVINV_Config {
public:
    ZVINV_Config() = default;
    virtual ~ZVINV_Config() = default;

    /* 0, or ZVINV_STATUS_FILE_OPEN_FAILED (nothing changes then). */
    uint32_t ReadConfig(const char *path);
    /* Adds one line's key and value to the map, or ignores the line. */
    void ParseLine(const char *line);
    /* Applies the map: LogEnable, LogLevel, DatabaseEnable, ProfilingEnable,
     * CacheCapacity, each only when present and well formed. */
    uint32_t SetConfig();

    /* 0, or ZVINV_STATUS_CONFIG_NOT_FOUND. */
    uint32_t GetConfigString(const std::string &key, std::string &value) const;
    /* 0; 600 missing; 601 unless all decimal digits and within 32 bits. */
    uint32_t GetConfigInteger(const std::string &key, uint32_t &value) const;
    /* 0; 600 missing; 601 unless exactly "0" or "1". */
    uint32_t GetConfigBool(const std::string &key, bool &value) const;
    void Dump() const;

    /* Forgets every key (for a fresh start in tests). */
    void Clear() { m_config.clear(); }

    static const char *const ConfigFilePath;

private:
    std::map<std::string, std::string> m_config;
};

#endif
