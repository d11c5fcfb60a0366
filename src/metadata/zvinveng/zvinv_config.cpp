/* Reading and applying "zvinveng.ini".
 *
 * Lines: at most 255 characters (line feed removed); the first longer line stops
 * the reading. Tokens are cut at spaces and '=' (runs count as one); tabs and
 * carriage returns stay inside tokens. The first token is the key; the value is the
 * one token after it, counted up to the end or to a token that opens with '#'. */
#include "zvinv_config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <vector>

#include "zvinv_log.h"
#include "zvinv_lru_cache.h"
#include "zvinveng/zvinv_types.h"

namespace {
constexpr const char *kLogFile = "zvinv_config";
#define CONFIG_LOG(level, ...) ZVINV_LOG_MSG(kLogFile, level, __VA_ARGS__)

bool IsSeparator(char c) { return c == ' ' || c == '='; }

/* The regular file at path, for reading: never through a link, never waiting on a FIFO
 * put in its place (this library links nothing that could do it for it). */
FILE *OpenRegularFile(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    FILE *fp = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        fp = fdopen(fd, "r");
    if (fp == nullptr)
        close(fd);
    return fp;
}
} // namespace

const char *const ZVINV_Config::ConfigFilePath = "zvinveng.ini";

uint32_t ZVINV_Config::ReadConfig(const char *path)
{
    FILE *fp = (path != nullptr) ? OpenRegularFile(path) : nullptr;
    if (fp == nullptr) {
        CONFIG_LOG(ZVINV_LOG_ERROR, "Open config file %s failed", path != nullptr ? path : "(null)");
        return ZVINV_STATUS_FILE_OPEN_FAILED;
    }
    char line[kZvinvConfigLineBufferSize];
    while (fgets(line, sizeof(line), fp) != nullptr) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') {
            line[--len] = '\0';
        } else if (len == sizeof(line) - 1) {
            // Buffer full without a line feed: the line is longer than 255
            // characters unless the next character ends it.
            int next = fgetc(fp);
            if (next != '\n' && next != EOF)
                break;
        }
        if (len == 0)
            continue;
        ParseLine(line);
    }
    if (fclose(fp) != 0)
        CONFIG_LOG(ZVINV_LOG_WARNING, "Close config file %s failed: errno=%d", path, errno);
    return ZVINV_STATUS_OK;
}

void ZVINV_Config::ParseLine(const char *line)
{
    if (line == nullptr || strchr(line, '=') == nullptr)
        return;
    try {
        std::vector<std::string> tokens;
        const char *p = line;
        while (*p != '\0') {
            while (*p != '\0' && IsSeparator(*p))
                ++p;
            const char *start = p;
            while (*p != '\0' && !IsSeparator(*p))
                ++p;
            if (p > start)
                tokens.emplace_back(start, static_cast<size_t>(p - start));
        }
        if (tokens.empty() || tokens[0][0] == '#')
            return;
        size_t values = 0;
        for (size_t i = 1; i < tokens.size() && tokens[i][0] != '#'; ++i)
            ++values;
        if (values != 1)
            return;
        m_config[tokens[0]] = tokens[1];
    } catch (const std::bad_alloc &) {
        CONFIG_LOG(ZVINV_LOG_ERROR, "Insufficient memory for config line");
    }
}

uint32_t ZVINV_Config::GetConfigString(const std::string &key, std::string &value) const
{
    auto it = m_config.find(key);
    if (it == m_config.end())
        return ZVINV_STATUS_CONFIG_NOT_FOUND;
    value = it->second;
    return ZVINV_STATUS_OK;
}

uint32_t ZVINV_Config::GetConfigInteger(const std::string &key, uint32_t &value) const
{
    auto it = m_config.find(key);
    if (it == m_config.end())
        return ZVINV_STATUS_CONFIG_NOT_FOUND;
    const std::string &text = it->second;
    if (text.empty())
        return ZVINV_STATUS_CONFIG_INVALID;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return ZVINV_STATUS_CONFIG_INVALID;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Values beyond 32 bits would wrap silently: refuse them.
        if (v > std::numeric_limits<uint32_t>::max())
            return ZVINV_STATUS_CONFIG_INVALID;
    }
    value = static_cast<uint32_t>(v);
    return ZVINV_STATUS_OK;
}

uint32_t ZVINV_Config::GetConfigBool(const std::string &key, bool &value) const
{
    auto it = m_config.find(key);
    if (it == m_config.end())
        return ZVINV_STATUS_CONFIG_NOT_FOUND;
    if (it->second == "0")
        value = false;
    else if (it->second == "1")
        value = true;
    else
        return ZVINV_STATUS_CONFIG_INVALID;
    return ZVINV_STATUS_OK;
}

uint32_t ZVINV_Config::SetConfig()
{
    bool flag = false;
    uint32_t number = 0;
    if (GetConfigBool("LogEnable", flag) == ZVINV_STATUS_OK) {
        ZVINV_LOG_BASE::LogEnable = flag;
        CONFIG_LOG(ZVINV_LOG_INFO, "Set config LogEnable to %d", flag ? 1 : 0);
    }
    if (GetConfigInteger("LogLevel", number) == ZVINV_STATUS_OK) {
        const uint32_t max_level = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
        ZVINV_LOG_BASE::LogLevel = static_cast<int32_t>(number > max_level ? max_level : number);
        CONFIG_LOG(ZVINV_LOG_INFO, "Set config LogLevel to %u", number);
    }
    if (GetConfigBool("DatabaseEnable", flag) == ZVINV_STATUS_OK) {
        // The engine keeps no database: the key is acknowledged only.
        CONFIG_LOG(ZVINV_LOG_INFO, "Set config DatabaseEnable to %d", flag ? 1 : 0);
    }
    if (GetConfigBool("ProfilingEnable", flag) == ZVINV_STATUS_OK) {
        ZVINV_Profiling::EnableProfiling = flag;
        CONFIG_LOG(ZVINV_LOG_INFO, "Set config ProfilingEnable to %d", flag ? 1 : 0);
    }
    if (GetConfigInteger("CacheCapacity", number) == ZVINV_STATUS_OK) {
        ZVINV_Singleton<LRUCache>::GetInstance().SetCapacity(number);
        CONFIG_LOG(ZVINV_LOG_INFO, "Set config CacheCapacity to %u", number);
    }
    return ZVINV_STATUS_OK;
}

void ZVINV_Config::Dump() const
{
    CONFIG_LOG(ZVINV_LOG_DEBUG, "Dump config map ...");
    for (const auto &kv : m_config)
        CONFIG_LOG(ZVINV_LOG_DEBUG, "[CONFIG] %s=%s", kv.first.c_str(), kv.second.c_str());
}
