/* The fixture of zv_agent's end-to-end tests: the real program, copied into a scratch
 * root that tests/helpers/zv_private_root.sh mounts over /opt/zv_agent,
 * /var/opt/zv_agent and /run, run with options and a test application module
 * (lua/probe.lua) that prints the command line and the settings it is asked for. */
#ifndef ZVA_AGENT_FIXTURE_H
#define ZVA_AGENT_FIXTURE_H

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "zv_run_command.h"
#include "zv_test_support.h"
#include "zv_zip_writer.h"

inline const char *const kAllKeys[] = {
    "app.path.bin",   "app.path.lib",       "app.path.cv",    "app.version",     "app.path.exe",
    "app.name",       "app.log.name",       "app.name.effective", "app.name.effective.short",
    "app.path.work",  "app.path.ini",       "app.path.ini.global", "app.trace+",  "app.fulldump",
    "app.startTime",  "app.background",     "app.plugins",    "app.lua.cpath",   "app.lua.path",
    "app.trace",      "app.mode.unittest",  "app.fipsmode",   "app.lua.zippath",
};

inline bool PrivateRootWorks()
{
    static int works = -1;
    if (works < 0) {
        ScratchDir probe;
        CommandResult r = RunCommand({"/bin/bash", ZV_PRIVATE_ROOT, probe.Path(), "/bin/true"});
        works = r.exitCode == 0 ? 1 : 0;
    }
    return works == 1;
}

class AgentRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PrivateRootWorks())
            GTEST_SKIP() << "private mount namespace not available";
        Mkdirs("opt/zv_agent");
        Mkdirs("mods");
        Install("zv_agent");
        Module("zv_agent");
    }

    void Mkdirs(const std::string &rel) { std::filesystem::create_directories(scratch / rel); }

    /* The program at /opt/zv_agent/<rel>. */
    void Install(const std::string &rel)
    {
        std::string to = scratch / ("opt/zv_agent/" + rel);
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::copy_file(ZVA_AGENT_BINARY, to, std::filesystem::copy_options::overwrite_existing);
        chmod(to.c_str(), 0755);
    }

    /* The probe as the application module <name>.lua in the modules folder. */
    void Module(const std::string &name) { WriteFile(scratch / ("mods/" + name + ".lua"), ProbeText()); }

    static std::string ProbeText() { return ReadFile(ZVA_PROBE_MODULE); }

    /* The stand-in of the unit-test runner as the module "zvaunit". */
    void UnitRunner() { WriteFile(scratch / "mods/zvaunit.lua", ReadFile(ZVA_UNIT_MODULE)); }

    std::string Mods() const { return scratch / "mods/?.lua"; }

    /* Runs /opt/zv_agent/<program> with args, then "--" and the keys to print. */
    CommandResult Run(std::vector<std::string> args, const std::vector<std::string> &keys = {},
                      const std::vector<std::string> &env = {}, const std::string &program = "zv_agent")
    {
        last = Command(std::move(args), keys, env, program);
        return last;
    }

    /* The same without keeping the result (for runs from several threads at once). */
    CommandResult Command(std::vector<std::string> args, const std::vector<std::string> &keys = {},
                          const std::vector<std::string> &env = {}, const std::string &program = "zv_agent") const
    {
        std::vector<std::string> argv = {"/bin/bash", ZV_PRIVATE_ROOT, scratch.Path(), "/opt/zv_agent/" + program};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!keys.empty()) {
            argv.push_back("--");
            argv.insert(argv.end(), keys.begin(), keys.end());
        }
        std::vector<std::string> fullEnv = {"-LUA_PATH", "-LUA_PATH_5_4", "-LUA_INIT", "-LUA_INIT_5_4"};
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        return RunCommand(argv, fullEnv, cwd);
    }

    CommandResult RunAll(std::vector<std::string> args, const std::vector<std::string> &env = {},
                         const std::string &program = "zv_agent")
    {
        return Run(std::move(args), std::vector<std::string>(std::begin(kAllKeys), std::end(kAllKeys)), env,
                   program);
    }

    /* "key=value:type" lines of the last run's output. */
    std::map<std::string, std::string> Settings() const
    {
        std::map<std::string, std::string> out;
        size_t pos = 0;
        while (pos < last.out.size()) {
            size_t end = last.out.find('\n', pos);
            if (end == std::string::npos)
                end = last.out.size();
            std::string line = last.out.substr(pos, end - pos);
            pos = end + 1;
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }

    std::string Setting(const std::string &key) const
    {
        auto s = Settings();
        auto it = s.find(key);
        return it == s.end() ? "<not printed>" : it->second;
    }

    std::string AgentLog() const { return ReadFile(scratch / "var/opt/zv_agent/log/zv_agent.log"); }

    std::string Describe() const
    {
        return "exit " + std::to_string(last.exitCode) + " signal " + std::to_string(last.signal) +
               "\n--- out\n" + last.out + "--- err\n" + last.err + "--- log\n" + AgentLog();
    }

    ScratchDir scratch;
    CommandResult last;
    /* The folder the program is started in; empty: the test's own. */
    std::string cwd;
};

inline mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

#endif
