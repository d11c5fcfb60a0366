/* Every fixed folder, path and name of the daemon side, built once from literals. Only
 * the daemon's working-folder option changes any of them: SetWorkDir, at start-up. */
#ifndef KESP_PREFIX_H
#define KESP_PREFIX_H

#include <string>

#include "kespcommon/kesp_export.h"

#define KESP_ZVA_MODE 0

class KESP_API KESPPrefix {
public:
    static KESPPrefix *GetInstance();
    virtual ~KESPPrefix();

    void Init();

    std::string GetAgentName() const;
    std::string GetProcessName() const;
    std::string GetQueryName() const;
    std::string GetBaseDir() const;
    std::string GetBinDir() const;
    std::string GetLibDir() const;
    std::string GetWorkDir() const;
    std::string GetDiagDir() const;
    std::string GetPatternDir() const;
    std::string GetAgentVersionFilePath() const;
    std::string GetAgentServiceDir() const;
    std::string GetAgentServiceFilePath() const;
    std::string GetAgentPidFilePath() const;
    std::string GetLinuxSHMPath() const;
    std::string GetUnixSHMPath() const;
    std::string GetConfigIni() const;
    std::string GetPidFile() const;
    std::string GetInitFile() const;
    std::string GetBmhookFilename() const;
    std::string GetCvhookFilename() const;
    std::string GetAMCmdLine() const;
    std::string GetProcExceptWildcardIni() const;
    std::string GetIpv6ConfigDir() const;
    int GetRunningMode() const;
    /* Key file of the content cipher: program folder + "zv_am.key". */
    std::string GetContentKeyFile() const;
    /* Settings of the reputation service (server and token, a secret file): working
     * folder + "varnis.ini". */
    std::string GetReputationSettingsFile() const;

    /* folder + "/" + process name + ".log"; without a folder, in the working folder. */
    std::string GetLogFile(const char *folder);

    /* The daemon's working folder (its option -d): the working folder and every file
     * named in it follow (agent version file, state file, ini file, pid file,
     * process-exception wildcard file, reputation settings, the log without a folder
     * of its own). A relative folder is taken in the current folder; a "/" is added
     * at its end when missing; an empty one brings back the default. Called at
     * start-up, before any other thread runs. */
    void SetWorkDir(const std::string &folder);

private:
    KESPPrefix();
    KESPPrefix(const KESPPrefix &) = delete;
    KESPPrefix &operator=(const KESPPrefix &) = delete;
    void ComposeWorkPaths();

    int m_running_mode;
    std::string m_agent_name;
    std::string m_process_name;
    std::string m_query_name;
    std::string m_base_dir;
    std::string m_bin_dir;
    std::string m_lib_dir;
    std::string m_work_dir;
    std::string m_diag_dir;
    std::string m_pattern_dir;
    std::string m_agent_version_file;
    std::string m_agent_service_dir;
    std::string m_agent_service_file;
    std::string m_agent_pid_file;
    std::string m_linux_shm_path;
    std::string m_unix_shm_path;
    std::string m_config_ini;
    std::string m_pid_file;
    std::string m_init_file;
    std::string m_bmhook_file;
    std::string m_cvhook_file;
    std::string m_am_cmdline;
    std::string m_proc_except_wildcard_ini;
    std::string m_ipv6_config_dir;
};

#endif
