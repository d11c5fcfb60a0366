/*
 * Checks that the KESPPrefix singleton reports fixed agent names and absolute file paths for the
 * ZVA running mode. It also checks how GetLogFile builds a log path from an optional folder, and
 * that a change of working folder leaves the paths unchanged. FixedValues is the only test that
 * calls Init before it reads the getters.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "kespcommon/kesp_prefix.h"

TEST(Prefix, FixedValues)
{
    KESPPrefix *p = KESPPrefix::GetInstance();
    ASSERT_EQ(p, KESPPrefix::GetInstance());
    p->Init();
    // Each getter result is copied into a std::string, so EXPECT_EQ compares the strings against
    // the expected C strings by content.
    struct Case {
        std::string value;
        const char *expected;
    } cases[] = {
        {p->GetAgentName(), "zv_agent"},
        {p->GetProcessName(), "zv_am"},
        {p->GetQueryName(), "zva_query"},
        {p->GetBaseDir(), "/var/opt/zv_agent/"},
        {p->GetBinDir(), "/opt/zv_agent/"},
        {p->GetLibDir(), "/opt/zv_agent/lib/"},
        {p->GetWorkDir(), "/var/opt/zv_agent/am/"},
        {p->GetDiagDir(), "/var/opt/zv_agent/diag/"},
        {p->GetPatternDir(), "/var/opt/zv_agent/pattern/"},
        {p->GetAgentVersionFilePath(), "/var/opt/zv_agent/am/zv_agent.version"},
        {p->GetAgentServiceDir(), "/etc/systemd/system/zv_agent.service.d/"},
        {p->GetAgentServiceFilePath(), "/usr/lib/systemd/system/zv_agent.service"},
        {p->GetAgentPidFilePath(), "/var/run/zv_agent.pid"},
        {p->GetLinuxSHMPath(), "/dev/shm/zvam"},
        {p->GetUnixSHMPath(), "/var/opt/zv_agent/am/zv_am.shm"},
        {p->GetConfigIni(), "/var/opt/zv_agent/am/zv_am.ini"},
        {p->GetPidFile(), "/var/opt/zv_agent/am/zv_am.pid"},
        {p->GetInitFile(), "/opt/zv_agent/zv_am.init"},
        {p->GetBmhookFilename(), "bmhook.ko"},
        {p->GetCvhookFilename(), "cvhook.ko"},
        {p->GetAMCmdLine(), "/opt/zv_agent"},
        {p->GetProcExceptWildcardIni(), "/var/opt/zv_agent/am/proc_exception_wildcard.ini"},
        {p->GetIpv6ConfigDir(), "/proc/sys/net/ipv6/conf/"},
        {p->GetContentKeyFile(), "/opt/zv_agent/zv_am.key"},
        {p->GetReputationSettingsFile(), "/var/opt/zv_agent/am/varnis.ini"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.value, c.expected);
    // "/opt/zv_agent" is 1 + 3 + 1 + 8 = 13 characters, so the command line carries no trailing
    // slash or extra characters.
    EXPECT_EQ(p->GetAMCmdLine().size(), 13u);
    EXPECT_EQ(p->GetRunningMode(), KESP_ZVA_MODE);
}

TEST(Prefix, LogFile)
{
    KESPPrefix *p = KESPPrefix::GetInstance();
    // With nullptr the name goes into the work folder "/var/opt/zv_agent/am/" with a single slash.
    EXPECT_EQ(p->GetLogFile(nullptr), "/var/opt/zv_agent/am/zv_am.log");
    EXPECT_EQ(p->GetLogFile("/tmp/log"), "/tmp/log/zv_am.log");
    // A folder's trailing slash is kept rather than collapsed, so "/tmp/log/" gives a double
    // slash.
    EXPECT_EQ(p->GetLogFile("/tmp/log/"), "/tmp/log//zv_am.log");
    // An empty folder still gets the separator, so the result is rooted at "/".
    EXPECT_EQ(p->GetLogFile(""), "/zv_am.log");
}

TEST(Prefix, WorkingFolderDoesNotMovePaths)
{
    KESPPrefix *p = KESPPrefix::GetInstance();
    char old[4096];
    // Saves the current folder so the test can return to it at the end, because the working folder
    // is shared by the whole test process.
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir("/tmp"), 0);
    // The two EXPECT checks do not abort the test on failure, so the chdir back to the saved
    // folder still runs.
    EXPECT_EQ(p->GetPidFile(), "/var/opt/zv_agent/am/zv_am.pid");
    EXPECT_EQ(p->GetConfigIni(), "/var/opt/zv_agent/am/zv_am.ini");
    ASSERT_EQ(chdir(old), 0);
}
