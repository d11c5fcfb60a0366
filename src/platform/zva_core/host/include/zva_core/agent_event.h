/* ZvaCore::CAgentEvent: one event of the agent (a plug-in installed, a package that
 * failed...), written to the agent-event log with CDom::AgentEventWrite.
 *
 * Severities are the agent's four grades; ToSeverity maps a syslog-style level
 * (0 emergency ... 7 debug) onto them: 0-2 critical, 3 error, 4 warning, 5-7 info.
 * Levels below 0 count as 0, above 7 as 7. */
#ifndef ZVA_CORE_AGENT_EVENT_H
#define ZVA_CORE_AGENT_EVENT_H

#include <stdint.h>

#include <string>

#include "zva_core/host_export.h"

namespace ZvaCore {

class ZVA_HOST_API CAgentEvent {
public:
    enum Severity { SeverityInfo = 0, SeverityWarning = 1, SeverityError = 2, SeverityCritical = 3 };

    static int ToSeverity(int level);

    void SetEventId(int id) { m_id = id; }
    void SetSeverity(int severity) { m_severity = severity; }
    void SetText(const std::string &text) { m_text = text; }
    void SetTimeMillis(int64_t ms) { m_timeMillis = ms; }
    void SetTimeSeconds(int64_t seconds) { m_timeSeconds = seconds; }

    int EventId() const { return m_id; }
    int GetSeverity() const { return m_severity; }
    const std::string &Text() const { return m_text; }
    int64_t TimeMillis() const { return m_timeMillis; }
    int64_t TimeSeconds() const { return m_timeSeconds; }

    /* The log line without its line end: "<ms>|<seconds>|<id>|<severity>|<text>", the
     * text with '\\', '\n' and '\r' escaped so an event stays one line. */
    std::string Format() const;

private:
    int m_id = 0;
    int m_severity = SeverityInfo;
    std::string m_text;
    int64_t m_timeMillis = 0;
    int64_t m_timeSeconds = 0;
};

} // namespace ZvaCore

#endif
