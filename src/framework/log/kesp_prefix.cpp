/*
 * Holds the agent's fixed names and file-system paths in one process-wide instance reached through
 * GetInstance. The constructor sets the installation paths and a default working folder, then
 * ComposeWorkPaths derives several per-process files from that folder. SetWorkDir replaces the
 * folder and recomposes those files, so getters called afterwards see the new locations. Paths
 * built from the base or binary folder stay as the constructor set them. Getters return copies of
 * the strings.
 */
#include "kespcommon/kesp_prefix.h"

#include <glib.h>

#include "kespcommon/kesp_log.h"

KESPPrefix *KESPPrefix::GetInstance()
{
    // A function-local static is built once, on the first call, and the same address is returned
    // on each call after that.
    static KESPPrefix instance;
    return &instance;
}

KESPPrefix::KESPPrefix() : m_running_mode(KESP_ZVA_MODE)
{
    m_agent_name = "zv_agent";
    m_process_name = "zv_am";
    m_query_name = "zva_query";
    m_base_dir = "/var/opt/zv_agent/";
    m_bin_dir = "/opt/zv_agent/";
    m_lib_dir = m_bin_dir + "lib/";
    m_diag_dir = m_base_dir + "diag/";
    m_pattern_dir = m_base_dir + "pattern/";
    m_agent_service_dir = "/etc/systemd/system/zv_agent.service.d/";
    m_agent_service_file = "/usr/lib/systemd/system/zv_agent.service";
    m_agent_pid_file = "/var/run/zv_agent.pid";
    m_linux_shm_path = "/dev/shm/zvam";
    // Built from the binary folder, not the working one, so SetWorkDir leaves it unchanged.
    m_init_file = m_bin_dir + m_process_name + ".init";
    m_bmhook_file = "bmhook.ko";
    m_cvhook_file = "cvhook.ko";
    m_am_cmdline = "/opt/zv_agent";
    m_ipv6_config_dir = "/proc/sys/net/ipv6/conf/";
    // Default working folder, the same value SetWorkDir restores for an empty argument; the files
    // inside it are composed only after it is set.
    m_work_dir = m_base_dir + "am/";
    ComposeWorkPaths();
    KESP_LOG(KESP_LOG_CRIT, "[KESPPrefix] Mode -> KESP_ZVA_MODE");
}

KESPPrefix::~KESPPrefix() {}

/* The files named in the working folder, after it. */
void KESPPrefix::ComposeWorkPaths()
{
    // Must run after every change of m_work_dir, which always ends in '/' here because the names
    // are appended to it without a separator.
    m_agent_version_file = m_work_dir + m_agent_name + ".version";
    m_unix_shm_path = m_work_dir + m_process_name + ".shm";
    m_config_ini = m_work_dir + m_process_name + ".ini";
    m_pid_file = m_work_dir + m_process_name + ".pid";
    m_proc_except_wildcard_ini = m_work_dir + "proc_exception_wildcard.ini";
}

void KESPPrefix::SetWorkDir(const std::string &folder)
{
    if (folder.empty()) {
        m_work_dir = m_base_dir + "am/";
    } else {
        m_work_dir = folder;
        // Relative folders are resolved against the current directory at the time of this call:
        // with cwd /home/u and folder "run", m_work_dir becomes "/home/u/run/" and the ini becomes
        // "/home/u/run/zv_am.ini".
        if (folder[0] != '/') {
            /* After a chdir a relative folder would name another place. */
            char *cwd = g_get_current_dir();
            m_work_dir = std::string(cwd) + (g_str_has_suffix(cwd, "/") ? "" : "/") + folder;
            g_free(cwd);
        }
        // Adds the trailing slash ComposeWorkPaths relies on; folder is non-empty on this branch,
        // so back() is valid.
        if (m_work_dir.back() != '/')
            m_work_dir += '/';
    }
    ComposeWorkPaths();
}

void KESPPrefix::Init() {}

std::string KESPPrefix::GetAgentName() const { return m_agent_name; }
std::string KESPPrefix::GetProcessName() const { return m_process_name; }
std::string KESPPrefix::GetQueryName() const { return m_query_name; }
std::string KESPPrefix::GetBaseDir() const { return m_base_dir; }
std::string KESPPrefix::GetBinDir() const { return m_bin_dir; }
std::string KESPPrefix::GetLibDir() const { return m_lib_dir; }
std::string KESPPrefix::GetWorkDir() const { return m_work_dir; }
std::string KESPPrefix::GetDiagDir() const { return m_diag_dir; }
std::string KESPPrefix::GetPatternDir() const { return m_pattern_dir; }
std::string KESPPrefix::GetAgentVersionFilePath() const { return m_agent_version_file; }
std::string KESPPrefix::GetAgentServiceDir() const { return m_agent_service_dir; }
std::string KESPPrefix::GetAgentServiceFilePath() const { return m_agent_service_file; }
std::string KESPPrefix::GetAgentPidFilePath() const { return m_agent_pid_file; }
std::string KESPPrefix::GetLinuxSHMPath() const { return m_linux_shm_path; }
std::string KESPPrefix::GetUnixSHMPath() const { return m_unix_shm_path; }
std::string KESPPrefix::GetConfigIni() const { return m_config_ini; }
std::string KESPPrefix::GetPidFile() const { return m_pid_file; }
std::string KESPPrefix::GetInitFile() const { return m_init_file; }
std::string KESPPrefix::GetBmhookFilename() const { return m_bmhook_file; }
std::string KESPPrefix::GetCvhookFilename() const { return m_cvhook_file; }
std::string KESPPrefix::GetAMCmdLine() const { return m_am_cmdline; }
std::string KESPPrefix::GetProcExceptWildcardIni() const { return m_proc_except_wildcard_ini; }
std::string KESPPrefix::GetIpv6ConfigDir() const { return m_ipv6_config_dir; }
int KESPPrefix::GetRunningMode() const { return m_running_mode; }
// These two are joined at each call, so the reputation file follows SetWorkDir while the key file
// stays in the binary folder.
std::string KESPPrefix::GetContentKeyFile() const { return m_bin_dir + "zv_am.key"; }
std::string KESPPrefix::GetReputationSettingsFile() const { return m_work_dir + "varnis.ini"; }

std::string KESPPrefix::GetLogFile(const char *folder)
{
    // Without a folder the log goes in the working folder; with one, a slash is always added, so
    // "/tmp/" yields "/tmp//zv_am.log".
    if (folder == nullptr)
        return m_work_dir + m_process_name + ".log";
    return std::string(folder) + "/" + m_process_name + ".log";
}
