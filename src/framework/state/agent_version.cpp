/* The agent version: its full text and four integers under one lock. The version file
 * is read with one bounded read; its first word is parsed as "%d.%d.%d.%d" (four
 * numbers as the C library reads them, leading blanks and signs included), and what
 * follows the fourth number is kept in the text but not looked at. */
#include "kespcommon/agent_version.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"

namespace {

/* Separator of the four numbers. */
const char kVersionSeparator = '.';
const int kVersionParts = 4;

/* One "%d" conversion: the number as a 32-bit value, or false when there is none. */
bool read_number(const char *&p, unsigned &out)
{
    char *end = nullptr;
    long value = strtol(p, &end, 10);
    if (end == p)
        return false;
    out = (unsigned)value; /* stored as an int would be: the low 32 bits */
    p = end;
    return true;
}

bool is_word_end(char c) { return c == '\0' || isspace((unsigned char)c); }

} // namespace

AgentVersion *AgentVersion::GetInstance()
{
    static AgentVersion instance;
    return &instance;
}

AgentVersion::AgentVersion()
    : m_version(KESP_AGENT_VERSION_INITIAL), m_major(0), m_minor(0), m_patch(0), m_build(0)
{
}

AgentVersion::~AgentVersion() {}

bool AgentVersion::TearDownVersionString(const char *text, unsigned &a, unsigned &b, unsigned &c,
                                         unsigned &d)
{
    if (text == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Invalid agent version string format: empty string");
        return false;
    }
    unsigned parts[kVersionParts] = {0, 0, 0, 0};
    const char *p = text;
    bool ok = true;
    for (int i = 0; i < kVersionParts && ok; i++) {
        if (i > 0) {
            if (*p != kVersionSeparator) {
                ok = false;
                break;
            }
            p++;
        }
        ok = read_number(p, parts[i]);
    }
    if (!ok) {
        KESP_LOG(KESP_LOG_ERR, "Inavlid agent version string format: %s", text);
        a = b = c = d = 0;
        return false;
    }
    a = parts[0];
    b = parts[1];
    c = parts[2];
    d = parts[3];
    return true;
}

bool AgentVersion::SetAgentVersion(const char *text)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!TearDownVersionString(text, a, b, c, d))
        return false;
    std::string copy(text);
    ScopeLock guard(&m_lock);
    m_version.swap(copy);
    m_major = a;
    m_minor = b;
    m_patch = c;
    m_build = d;
    return true;
}

bool AgentVersion::ReadAgentVersionFromFile()
{
    std::string path = KESPPrefix::GetInstance()->GetAgentVersionFilePath();
    int fd = kesp_file_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        int err = errno;
        if (err != ENOENT)
            KESP_LOG(KESP_LOG_ERR, "Read %s failed: %s", path.c_str(), kesp_file_strerror(err));
        return false;
    }
    char buffer[KESP_AGENT_VERSION_READ_MAX + 1];
    size_t used = 0;
    bool read_failed = false;
    while (used < KESP_AGENT_VERSION_READ_MAX) {
        ssize_t n = read(fd, buffer + used, KESP_AGENT_VERSION_READ_MAX - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            KESP_LOG(KESP_LOG_ERR, "Read %s failed: %s(%d)", path.c_str(), g_strerror(err), err);
            read_failed = true;
        }
        if (n <= 0)
            break;
        used += (size_t)n;
    }
    close(fd);
    if (read_failed)
        return false;
    return SetAgentVersionFromFileText(buffer, used);
}

bool AgentVersion::SetAgentVersionFromFileText(const char *text, size_t length)
{
    if (text == nullptr)
        return false;
    if (length > KESP_AGENT_VERSION_READ_MAX)
        length = KESP_AGENT_VERSION_READ_MAX;
    /* The first word: leading blanks skipped, then up to a blank, a NUL or the end. */
    const char *start = text;
    while (start < text + length && isspace((unsigned char)*start))
        start++;
    const char *end = start;
    while (end < text + length && !is_word_end(*end))
        end++;
    std::string word(start, end);
    if (word.empty())
        return false;

    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!TearDownVersionString(word.c_str(), a, b, c, d))
        return false;
    ScopeLock guard(&m_lock);
    m_version.swap(word);
    m_major = a;
    m_minor = b;
    m_patch = c;
    m_build = d;
    return true;
}

bool AgentVersion::GetAgentFullVersionString(std::string &out) const
{
    ScopeLock guard(&m_lock);
    out = m_version;
    return true;
}

bool AgentVersion::GetAgentVersionIntegers(unsigned &a, unsigned &b, unsigned &c,
                                           unsigned &d) const
{
    ScopeLock guard(&m_lock);
    a = m_major;
    b = m_minor;
    c = m_patch;
    d = m_build;
    return true;
}

void AgentVersion::DumpAgentVersion() const
{
    std::string text;
    GetAgentFullVersionString(text);
    KESP_LOG(KESP_LOG_NOTICE, "Agent Version is %s", text.c_str());
}
