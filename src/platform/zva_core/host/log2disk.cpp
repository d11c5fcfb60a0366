/* The agent log. One mutex guards the descriptor, the size count and the rotation;
 * a line is formatted outside the lock and written with one write() call. The
 * process's current target is kept in g_current so that threads started by
 * CRunnable can write to it straight (runnable.cpp). */
#include "zva_core/log2disk.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <wx/app.h>

#include "fs_util.h"
#include "zva_core/system.h"

namespace ZvaCore {

const char *const CLog2Disk::kDataFolder = "/var/opt/zv_agent";
const char *const CLog2Disk::kDefaultFile = "/var/opt/zv_agent/log/zv_agent.log";

namespace {

// Each constructor sets it; a destructor clears it only while it still points at that object, so a
// target that is not current never unsets another one.
std::atomic<CLog2Disk *> g_current{nullptr};

// Levels past those listed, such as wxLOG_User and above, read "User".
const char *LevelName(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
        return "Fatal";
    case wxLOG_Error:
        return "Error";
    case wxLOG_Warning:
        return "Warning";
    case wxLOG_Message:
        return "Message";
    case wxLOG_Status:
        return "Status";
    case wxLOG_Info:
        return "Info";
    case wxLOG_Debug:
        return "Debug";
    case wxLOG_Trace:
        return "Trace";
    case wxLOG_Progress:
        return "Progress";
    default:
        return "User";
    }
}

// Empty when wx has no time-stamp format, the local time cannot be had or strftime yields nothing
// (the text would pass 128 bytes); the line then starts at "[". Milliseconds are added by hand
// because strftime has none: ms 5042 gives the second 5 and ".042 ".
std::string FormatStamp(int64_t ms)
{
    wxString format = wxLog::GetTimestamp();
    if (format.empty())
        return std::string();
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm tm;
    if (localtime_r(&seconds, &tm) == nullptr)
        return std::string();
    char buf[128];
    size_t n = strftime(buf, sizeof(buf), format.utf8_str().data(), &tm);
    if (n == 0)
        return std::string();
    char millis[8];
    snprintf(millis, sizeof(millis), ".%03d ", static_cast<int>(ms % 1000));
    return std::string(buf, n) + millis;
}

// Without a wx application object the name is "zv_agent".
std::string AppName()
{
    wxAppConsole *app = wxAppConsole::GetInstance();
    if (app == nullptr)
        return "zv_agent";
    return std::string(app->GetAppName().utf8_str().data());
}

} // namespace

CLog2Disk::CLog2Disk() : CLog2Disk(kDefaultFile) {}

// Only records the path; the file is opened by the first Write.
CLog2Disk::CLog2Disk(const std::string &path) : m_path(path) { g_current.store(this); }

CLog2Disk::~CLog2Disk()
{
    // compare_exchange_strong needs the expected value as an lvalue.
    CLog2Disk *self = this;
    g_current.compare_exchange_strong(self, nullptr);
    if (m_fd >= 0)
        close(m_fd);
}

CLog2Disk *CLog2Disk::Current() { return g_current.load(); }

// Caller holds m_mutex. Once opening has failed, m_failed stays set for the object's life, so it
// is not tried again and Write falls back to standard error.
bool CLog2Disk::OpenLocked()
{
    if (m_fd >= 0)
        return true;
    if (m_failed)
        return false;
    size_t slash = m_path.find_last_of('/');
    // slash > 0 skips a path with no folder or one right under "/"; a MakeDirs failure shows up as
    // the open failing.
    if (slash != std::string::npos && slash > 0)
        MakeDirs(m_path.substr(0, slash), 0700);
    // O_NOFOLLOW refuses a link in the log's place; O_APPEND keeps writes at the end even when the
    // file grows by other means.
    m_fd = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        /* Said once; the lines go to standard error from now on. */
        fprintf(stderr, "cannot open the agent log %s: %s\n", m_path.c_str(), strerror(errno));
        m_failed = true;
        return false;
    }
    struct stat st;
    // The count starts at the file's present length so earlier content counts toward kMaxSize; if
    // fstat fails it starts at 0.
    m_size = fstat(m_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

void CLog2Disk::RotateLocked()
{
    std::string old = m_path + ".1";
    if (rename(m_path.c_str(), old.c_str()) != 0)
        fprintf(stderr, "cannot move the agent log %s aside: %s\n", m_path.c_str(), strerror(errno));
    close(m_fd);
    m_fd = -1;
    m_size = 0;
}

void CLog2Disk::Write(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info)
{
    // The record's own time, or the clock when wx gave none.
    int64_t ms = info.timestampMS != 0 ? static_cast<int64_t>(info.timestampMS) : TimeNowMillis();
    /* A system error's text is already in msg (wxLogSysError adds it). */
    const wxString &text = msg;
    char ids[64];
    // Process id and the kernel's id of the calling thread.
    snprintf(ids, sizeof(ids), ":%ld:%ld] ", static_cast<long>(getpid()),
             static_cast<long>(syscall(SYS_gettid)));
    // Gives e.g. "<stamp>.042 [zv_agent:100:101] Error text".
    std::string line = FormatStamp(ms) + "[" + AppName() + ids + LevelName(level) + " ";
    if (level == wxLOG_Trace && info.component != nullptr && *info.component != '\0')
        line += std::string("[") + info.component + "] ";
    line += text.utf8_str().data();
    line += '\n';

    // The lock covers only opening, rotating and writing, so formatting runs in parallel.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked()) {
        fputs(line.c_str(), stderr);
        return;
    }
    // With m_size 10485700 and a 100-byte line, 10485800 > 10485760 rotates first; m_size > 0 lets
    // a single line longer than kMaxSize go into an empty file rather than rotating again.
    if (m_size + line.size() > kMaxSize && m_size > 0) {
        RotateLocked();
        if (!OpenLocked()) {
            fputs(line.c_str(), stderr);
            return;
        }
    }
    size_t done = 0;
    // Loops over partial writes and retries EINTR; on any other failure or zero bytes, the
    // unwritten rest goes to standard error.
    while (done < line.size()) {
        ssize_t n = ::write(m_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fputs(line.c_str() + done, stderr);
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Counts only the bytes that reached the file.
    m_size += done;
}

void CLog2Disk::DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info)
{
    Write(level, msg, info);
}

} // namespace ZvaCore
