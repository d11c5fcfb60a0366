/*
 * Maps a numeric event level to a severity, and turns an event into one line of '|'-separated
 * fields with the EscapeLine text last.
 */
#include "zva_core/agent_event.h"

#include "fs_util.h"

namespace ZvaCore {

int CAgentEvent::ToSeverity(int level)
{
    // Every level up to 2, negatives too, is critical; 5 and above is info.
    if (level <= 2)
        return SeverityCritical;
    if (level == 3)
        return SeverityError;
    if (level == 4)
        return SeverityWarning;
    return SeverityInfo;
}

std::string CAgentEvent::Format() const
{
    return std::to_string(m_timeMillis) + "|" + std::to_string(m_timeSeconds) + "|" +
           std::to_string(m_id) + "|" + std::to_string(m_severity) + "|" + EscapeLine(m_text);
}

} // namespace ZvaCore
