/* The version of the agent the daemon works for, as its full text and as four
 * integers. Read from the agent version file at start-up; set later from what the
 * agent reports. Every read and set takes the object's lock, so text and integers
 * always belong together. */
#ifndef KESP_AGENT_VERSION_H
#define KESP_AGENT_VERSION_H

#include <string>

#include "kespcommon/kesp_export.h"
#include "kespcommon/lock_mutex.h"

/* The version until one is read or set. */
#define KESP_AGENT_VERSION_INITIAL "0.0.0.0"
/* Bytes of the agent version file that are read; its first word must lie within. */
#define KESP_AGENT_VERSION_READ_MAX 256

class KESP_API AgentVersion {
public:
    static AgentVersion *GetInstance();
    virtual ~AgentVersion();

    /* Takes the file's first word (up to white space, a NUL or the end). */
    bool ReadAgentVersionFromFile();
    /* The same from the file's first bytes (at most KESP_AGENT_VERSION_READ_MAX are
     * looked at): stores the first word when it parses. */
    bool SetAgentVersionFromFileText(const char *text, size_t length);
    /* Stores text whole (also what follows the fourth number) when it parses. */
    bool SetAgentVersion(const char *text);
    bool GetAgentFullVersionString(std::string &out) const;
    bool GetAgentVersionIntegers(unsigned &a, unsigned &b, unsigned &c, unsigned &d) const;
    void DumpAgentVersion() const;
    /* Parses "%d.%d.%d.%d"; on a malformed text sets all four to 0 and returns false,
     * on a null text leaves them as they were. */
    bool TearDownVersionString(const char *text, unsigned &a, unsigned &b, unsigned &c,
                               unsigned &d);

private:
    AgentVersion();
    AgentVersion(const AgentVersion &) = delete;
    AgentVersion &operator=(const AgentVersion &) = delete;

    std::string m_version;
    unsigned m_major;
    unsigned m_minor;
    unsigned m_patch;
    unsigned m_build;
    mutable LockMutex m_lock;
};

#endif
