/* ZvaCore::CLog2Disk: the wx log target of the agent, one file on disk.
 *
 * Each message becomes one line "<time stamp> [<app>:<pid>:<tid>] <Level> <text>",
 * the time stamp in wx's format (wxLog::SetTimestamp) with milliseconds added, trace
 * lines with their component "[Appl]" before the text. The default file is
 * kDefaultFile under the agent's fixed data folder, opened on the first message (its
 * folder made 0700 when missing); above kMaxSize bytes the file is moved to
 * "<file>.1" and a new one begun. When the file cannot be written the lines go to
 * standard error. Thread-safe; other threads reach it straight (see runnable.h). */
#ifndef ZVA_CORE_LOG2DISK_H
#define ZVA_CORE_LOG2DISK_H

#include <stdint.h>

#include <mutex>
#include <string>

#include <wx/log.h>

#include "zva_core/host_export.h"

namespace ZvaCore {

class ZVA_HOST_API CLog2Disk : public wxLog {
public:
    static const char *const kDataFolder; /* "/var/opt/zv_agent" */
    static const char *const kDefaultFile; /* "/var/opt/zv_agent/log/zv_agent.log" */
    static const uint64_t kMaxSize = 10 * 1024 * 1024;

    CLog2Disk();
    explicit CLog2Disk(const std::string &path);
    ~CLog2Disk() override;

    const std::string &Path() const { return m_path; }

    /* The target in use by the process (the latest one made that still lives). */
    static CLog2Disk *Current();

    /* Writes one record; what DoLogRecord and other threads' forwarders call. */
    void Write(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info);

protected:
    void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info) override;

private:
    bool OpenLocked();
    void RotateLocked();

    std::string m_path;
    std::mutex m_mutex;
    int m_fd = -1;
    bool m_failed = false;
    uint64_t m_size = 0;
};

} // namespace ZvaCore

#endif
