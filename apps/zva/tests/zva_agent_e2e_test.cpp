/* zv_agent end to end: the real program, copied into a scratch root that
 * tests/helpers/zv_private_root.sh mounts over /opt/zv_agent, /var/opt/zv_agent and
 * /run, run with options and a test application module (lua/probe.lua) that prints
 * the command line and the settings it is asked for. */
#include <algorithm>

#include "zva_agent_fixture.h"

namespace {

/* The command line, settings and results of a foreground run. */
class Agent : public AgentRun {};

} // namespace

// Help asked for is no failure: on standard output, exit 0 (it went to standard error
// with 255).
TEST_F(Agent, HelpListsEveryOptionAndEndsTheProgram)
{
    // Each spelling runs against the same scratch root, and SCOPED_TRACE tags every failure with
    // the spelling that caused it.
    for (const char *option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        // Run with no keys passes no "--", so only the option itself reaches the program.
        CommandResult r = Run({option});
        EXPECT_EQ(r.exitCode, 0) << Describe();
        EXPECT_EQ(r.err, "");
        // Each text is a fragment of the usage text searched anywhere in standard output, so only
        // presence is checked, not order or layout.
        const char *const texts[] = {
            "-a, --appname=<str>",
            "the name of this application (default is based on the name of the executable file).",
            "-b, --background", "run as a Windows service or Unix daemon process.",
            "add the supplied value at the front of the search path for Lua C libraries.",
            "sets domain variable; name=value format.",
            "extension folder. All *.zve files from this folder are added to the Lua search path.",
            "install all *.zvp files found in the same folder as the executable.",
            "add the supplied value at the front of the search path for Lua libraries.",
            "comma delimited list of plugins to enable.",
            "enable tracing for the specified set of module names, separated by commas.",
            "working directory where this instance's data files are stored.",
            "runs the Lua script (possibly wildcarded) under LuaUnit.",
            "-U, --test",
            "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.",
            "[-- script-param [script-param ...]...]",
            "--verbose",
        };
        for (const char *text : texts)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        // rfind with start 0 is a prefix test: the usage line must be the very first thing
        // printed.
        EXPECT_EQ(r.out.rfind("Usage: zv_agent", 0), 0u) << r.out;
        // The probe prints "arg[" lines only once the application runs.
        EXPECT_EQ(r.out.find("arg["), std::string::npos); /* the application did not run */
        // The default working folder is not created either, so help ends before any data folder is
        // set up.
        EXPECT_FALSE(FileExists(scratch / "opt/zv_agent/work"));
    }
}

TEST_F(Agent, AMissingApplicationModuleSaysWhereItIsLookedFor)
{
    // No -l, so the probe that SetUp installs in the modules folder is not on the search path;
    // only a non-zero exit is required.
    CommandResult r = Run({});
    EXPECT_NE(r.exitCode, 0) << Describe();
    // Two texts are expected on standard error: Lua's own require message, then the agent's hint
    // with the -l syntax.
    EXPECT_NE(r.err.find("module 'zv_agent' not found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the Lua application module 'zv_agent' is not on the Lua search path; give its folder "
                         "with -l '/folder/?.lua'"),
              std::string::npos)
        << r.err;
}

TEST_F(Agent, BadCommandLinesAreRefused)
{
    // Unknown short and long options, and options that need a value but are given none, including
    // "-d" with nothing after it.
    const std::vector<std::vector<std::string>> cases = {
        {"-x"}, {"--nosuch"}, {"-a"}, {"-w"}, {"-u"}, {"--appname"}, {"-d"},
    };
    for (const auto &args : cases) {
        CommandResult r = Run(args);
        // A refused command line exits 255 with usage on standard error, unlike help's 0 on
        // standard output.
        EXPECT_EQ(r.exitCode, 255) << args[0] << "\n" << Describe();
        EXPECT_NE(r.err.find("Usage: zv_agent"), std::string::npos) << args[0] << "\n" << r.err;
        EXPECT_EQ(r.out.find("arg["), std::string::npos);
    }
}

TEST_F(Agent, DefaultsWithoutOptions)
{
    // RunAll asks for every key in kAllKeys after "--", so the probe prints one "key=value:type"
    // line for each.
    CommandResult r = RunAll({"-l", Mods()});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    // Values keep the probe's "value:type" form, "nil:none" being an unset setting; app.lua.path
    // holds exactly the -l value and every path starts at /opt/zv_agent inside the private root.
    const std::map<std::string, std::string> expected = {
        {"app.path.bin", "/opt/zv_agent:text"},
        {"app.path.lib", "/opt/zv_agent/lib:text"},
        {"app.path.cv", "/opt/zv_agent:text"},
        {"app.version", "1.2123.3dc6572:text"},
        {"app.path.exe", "/opt/zv_agent/zv_agent:text"},
        {"app.name", "zv_agent:text"},
        {"app.log.name", "zv_agent:text"},
        {"app.name.effective", "zv_agent:text"},
        {"app.name.effective.short", "zva:text"},
        {"app.path.work", "/opt/zv_agent/work:text"},
        {"app.path.ini", "/opt/zv_agent/work/zv_agent.ini:text"},
        {"app.path.ini.global", "/etc/zv_agent.conf:text"},
        {"app.trace+", "Appl,Cmd,Srvc,zva.Heartbeat,zva.ListenThread,zva.PluginUtils:text"},
        {"app.fulldump", "false:bool"},
        {"app.background", "nil:none"},
        {"app.plugins", "nil:none"},
        {"app.lua.cpath", "nil:none"},
        {"app.lua.path", Mods() + ":text"},
        {"app.trace", "nil:none"},
        {"app.mode.unittest", "nil:none"},
        {"app.fipsmode", "nil:none"},
        {"app.lua.zippath", "nil:none"},
    };
    // A key that was not printed reads as "" through operator[], so it fails its comparison
    // instead of being skipped.
    auto settings = Settings();
    for (const auto &kv : expected)
        EXPECT_EQ(settings[kv.first], kv.second) << kv.first;
    // The start time differs on each run, so only its type suffix is checked.
    EXPECT_NE(settings["app.startTime"].find(":int64"), std::string::npos);
    // This line has no type suffix; Settings() keeps every output line with an '=', not just the
    // asked keys.
    EXPECT_EQ(settings["dom0"], "true");

    /* The working folder and the crash dump folder are owner-only. */
    EXPECT_EQ(ModeOf(scratch / "opt/zv_agent/work") & 07777, 0700u);
    EXPECT_EQ(ModeOf(scratch / "opt/zv_agent/work/diag") & 07777, 0700u);
    /* The agent log in the data folder, with the application's traces ("Appl" is on by default). */
    EXPECT_NE(AgentLog().find("Trace [Appl] Running app's Lua method 'init'"), std::string::npos) << Describe();
    // With -l and no -z the log records an empty archive path; the trailing space means more text
    // follows on that line.
    EXPECT_NE(AgentLog().find("Trace [Appl] app.lua.zippath empty "), std::string::npos);
    // The probe's shutdown output shows the run went through init, main and shutdown in turn.
    EXPECT_NE(r.out.find("shutdown\n"), std::string::npos);
    EXPECT_EQ(r.err, ""); /* every message went to the agent log */
}

TEST_F(Agent, ArgTableAroundTheDoubleDash)
{
    // The keys argument goes after "--", so "a" and "b" become script parameters: for zv_agent -l
    // MODS -- a b the table is exe at -3, "-l" at -2, MODS at -1, the name at 0, then a and b at 1
    // and 2.
    CommandResult r = Run({"-l", Mods()}, {"a", "b"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    EXPECT_NE(r.out.find("arg[-3]=/opt/zv_agent/zv_agent\narg[-2]=-l\narg[-1]=" + Mods() +
                         "\narg[0]=zv_agent\narg[1]=a\narg[2]=b\n"),
              std::string::npos)
        << r.out;

    /* Without "--" every word has a negative index and 0 is the application name. */
    r = Run({"-l", Mods()});
    // This run has no keys, so Run adds no "--".
    ASSERT_EQ(r.exitCode, 0) << Describe();
    EXPECT_NE(r.out.find("arg[-3]=/opt/zv_agent/zv_agent\narg[-2]=-l\narg[-1]=" + Mods() + "\narg[0]=zv_agent\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Agent, OptionsBecomeSettings)
{
    // Only "w" exists beforehand; "inst" below it must be made by the program.
    Mkdirs("w");
    /* -b is the run-mode tests' (zva_run_modes_e2e_test.cpp). */
    CommandResult r = RunAll({"-p", "am,fw", "-c", "/c/@/?.so;/shared/?.so", "-l", Mods() + ";/x/@/?.lua", "-t",
                              "'Appl',\"Cmd\"", "-U", "-i", "-w", "$ZVA_TEST_ROOT/w/./sub/../inst"},
                             {"ZVA_TEST_ROOT=" + scratch.Path()});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    const std::map<std::string, std::string> expected = {
        {"app.plugins", "am,fw:text"},
        {"app.lua.cpath", "/c/am/?.so;/c/fw/?.so;/shared/?.so;/shared/?.so:text"},
        {"app.lua.path", Mods() + ";" + Mods() + ";/x/am/?.lua;/x/fw/?.lua:text"},
        {"app.trace", "Appl,Cmd:text"},
        {"app.background", "nil:none"},
        {"app.mode.unittest", "true:bool"},
        {"app.path.work", scratch / "w/inst:text"},
        {"app.path.ini", scratch / "w/inst/zv_agent.ini:text"},
    };
    auto settings = Settings();
    for (const auto &kv : expected)
        EXPECT_EQ(settings[kv.first], kv.second) << kv.first;
    // A working folder made from -w is owner-only and gets its diag subfolder, like the default
    // one.
    EXPECT_EQ(ModeOf(scratch / "w/inst") & 07777, 0700u);
    EXPECT_TRUE(FileExists(scratch / "w/inst/diag"));
}

TEST_F(Agent, DomainVariables)
{
    // A printf format: filled with each spec it gives the exact standard error line expected for a
    // rejected one.
    const char *const bad = "Ignoring invalid domain variable specification '%s': expected name=value format\n";
    const struct {
        const char *spec;
        const char *key;      /* printed key, null: nothing set */
        const char *printed;  /* its expected line value */
        bool message;
    } cases[] = {
        {"zva.Heartbeat.interval=30", "zva.Heartbeat.interval", "30:text", false},
        {"k=", "k", ":text", false},
        {"a.b=c=d", "a.b", "c=d:text", false},
        {"=v", nullptr, nullptr, true},
        {"novalue", nullptr, nullptr, true},
        {"a..b=1", nullptr, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        // Every run passes a key list; when a case sets nothing, "k" is asked for and its printed
        // value is not checked.
        std::vector<std::string> keys = {"k"};
        if (c.key != nullptr)
            keys = {c.key};
        CommandResult r = Run({"-l", Mods(), "-d", c.spec}, keys);
        ASSERT_EQ(r.exitCode, 0) << Describe();
        if (c.key != nullptr) {
            EXPECT_EQ(Setting(c.key), c.printed);
        }
        char text[256];
        snprintf(text, sizeof(text), bad, c.spec);
        // Comparing presence with c.message checks both ways: rejected specs print the line and
        // accepted ones print nothing.
        EXPECT_EQ(r.err.find(text) != std::string::npos, c.message) << r.err;
    }
    // The agent log persists across the loop's runs, so this one search covers the "a..b" case.
    EXPECT_NE(AgentLog().find("Ignoring domain variable 'a..b': not a valid settings key"), std::string::npos);
}

TEST_F(Agent, UnitTestOption)
{
    // A real file for the exact-path case; the wildcard cases do not need matching files.
    WriteFile(scratch / "suite_test.lua", "return 0");
    // Puts the zvaunit module in the modules folder; the expected output "zvaunit(<spec>)" is what
    // it prints for the spec it is handed.
    UnitRunner();
    const struct {
        std::vector<std::string> args;
        const char *mode;
        const char *message;
        // The -u value is handed over as written, wildcards unexpanded; a named file that does not
        // exist is refused, and the unit-test mode is then only set when -U is also given.
        std::string runner; /* what the unit-test runner was given, empty: main ran */
    } cases[] = {
        {{"-u", scratch / "missing_test.lua"}, "nil:none", ": not found", ""},
        {{"-u", scratch / "missing_test.lua", "-U"}, "true:bool", ": not found", ""},
        {{"-u", "tests/*_test.lua"}, "true:bool", nullptr, "tests/*_test.lua"},
        {{"-u", "suite?_test.lua"}, "true:bool", nullptr, "suite?_test.lua"},
        {{"-u", scratch / "suite_test.lua"}, "true:bool", nullptr, scratch / "suite_test.lua"},
        {{"-U"}, "true:bool", nullptr, ""},
    };
    for (const auto &c : cases) {
        // For a one-word case such as {"-U"}, 1 % 1 is 0, so the trace names the option itself
        // instead of reading past the end.
        SCOPED_TRACE(c.args[1 % c.args.size()]);
        std::vector<std::string> args = {"-l", Mods()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CommandResult r = Run(args, {"app.mode.unittest"});
        ASSERT_EQ(r.exitCode, 0) << Describe();
        // Without -U, a refused -u leaves app.mode.unittest unset ("nil:none").
        EXPECT_EQ(Setting("app.mode.unittest"), c.mode);
        /* An accepted -u runs the unit tests in place of main. */
        if (c.runner.empty()) {
            EXPECT_EQ(r.out.find("zvaunit("), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find("zvaunit(" + c.runner + ")\n"), std::string::npos) << r.out;
        }
        if (c.message != nullptr) {
            /* The name and ": not found", without a line end. */
            EXPECT_EQ(r.err.rfind(scratch / "missing_test.lua: not found", 0), 0u) << r.err;
        } else {
            // Accepted cases must leave standard error without any "not found" text.
            EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
        }
    }
}

TEST_F(Agent, IniFileKeys)
{
    // The working folder given with -w, where the program looks for zv_agent.ini.
    Mkdirs("w");
    const struct {
        const char *ini;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"Trace=Appl,Custom\nFIPSMode=0\nDumpLevel=2\nsqlite.config.mmap_size=4096\n"
         "sqlite.config.bad=12abc\nsqlite.config.threading = 2\nother.Trace=not read\n"
         "[group]\nsqlite.config.memstatus=1\n",
         {{"app.trace+", "Appl,Custom:text"},
          {"app.fipsmode", "0:text"},
          {"app.fulldump", "true:bool"},
          {"sqlite.config.mmap_size", "4096:int64"},
          {"sqlite.config.bad", "nil:none"},
          {"sqlite.config.threading", "2:int64"},
          {"sqlite.config.memstatus", "nil:none"}}},
        {"DumpLevel=0\n", {{"app.fulldump", "false:bool"}, {"app.fipsmode", "nil:none"}}},
        {"DumpLevel=abc\nFIPSMode=\n", {{"app.fulldump", "false:bool"}, {"app.fipsmode", ":text"}}},
        {"\x01\x02 not an ini file\n[[[\n=\n", {{"app.fulldump", "false:bool"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ini);
        // The same ini file is rewritten for each case, so no key carries over from the one
        // before.
        WriteFile(scratch / "w/zv_agent.ini", c.ini);
        std::vector<std::string> keys;
        for (const auto &kv : c.expected)
            keys.push_back(kv.first);
        // Only the case's own keys are printed, so Setting() finds just those.
        CommandResult r = Run({"-l", Mods(), "-w", scratch / "w"}, keys);
        ASSERT_EQ(r.exitCode, 0) << Describe();
        for (const auto &kv : c.expected)
            EXPECT_EQ(Setting(kv.first), kv.second) << kv.first;
    }
    /* No ini file: the defaults. */
    unlink((scratch / "w/zv_agent.ini").c_str());
    CommandResult r = Run({"-l", Mods(), "-w", scratch / "w"}, {"app.trace+", "app.fulldump"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    EXPECT_EQ(Setting("app.trace+"), "Appl,Cmd,Srvc,zva.Heartbeat,zva.ListenThread,zva.PluginUtils:text");
    EXPECT_EQ(Setting("app.fulldump"), "false:bool");
}

TEST_F(Agent, OtherApplicationNamesReadTheirOwnTraceKey)
{
    Mkdirs("w");
    // The probe, installed a second time as the module agent2, lets -a agent2 load.
    Module("agent2");
    // With -a agent2, the prefixed key agent2.Trace is read in place of the bare Trace, while the
    // ini file keeps the name zv_agent.ini.
    WriteFile(scratch / "w/zv_agent.ini", "Trace=main list\nagent2.Trace=Appl,Two\n");
    CommandResult r = Run({"-a", "agent2", "-l", Mods(), "-w", scratch / "w"},
                          {"app.name", "app.log.name", "app.trace+", "app.path.ini"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    EXPECT_EQ(Setting("app.name"), "agent2:text");
    EXPECT_EQ(Setting("app.log.name"), "agent2:text");
    EXPECT_EQ(Setting("app.trace+"), "Appl,Two:text");
    EXPECT_EQ(Setting("app.path.ini"), scratch / "w/zv_agent.ini:text");
    EXPECT_NE(r.out.find("arg[0]=agent2\n"), std::string::npos);

    WriteFile(scratch / "w/zv_agent.ini", "Trace=main list\n");
    r = Run({"-a", "agent2", "-l", Mods(), "-w", scratch / "w"}, {"app.trace+"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    // Without agent2.Trace the trace list is empty text: neither the bare Trace value nor the
    // built-in default is used.
    EXPECT_EQ(Setting("app.trace+"), ":text");
}

TEST_F(Agent, EmptyApplicationNameCountsAsNone)
{
    // An empty -a value leaves both names at their defaults.
    CommandResult r = Run({"-a", "", "-l", Mods()}, {"app.name", "app.log.name"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    EXPECT_EQ(Setting("app.name"), "zv_agent:text");
    EXPECT_EQ(Setting("app.log.name"), "zv_agent:text");
}

TEST_F(Agent, BareProgramNameFoundOnPath)
{
    /* argv[0] without a folder: the program's place comes from the system, not from
     * the current folder. */
    std::vector<std::string> argv = {"/bin/bash", ZV_PRIVATE_ROOT, scratch.Path(), "/bin/sh", "-c",
                                     "cd / && PATH=/opt/zv_agent:$PATH exec zv_agent -l '" + Mods() +
                                         "' -- app.path.bin app.path.exe"};
    last = RunCommand(argv, {"-LUA_PATH", "-LUA_INIT"});
    ASSERT_EQ(last.exitCode, 0) << Describe();
    EXPECT_EQ(Setting("app.path.bin"), "/opt/zv_agent:text");
    EXPECT_EQ(Setting("app.path.exe"), "/opt/zv_agent/zv_agent:text");
}

TEST_F(Agent, SiblingProductNames)
{
    // A copy of the same program under another name in the install folder.
    Install("kyr_agent");
    Mkdirs("w");
    WriteFile(scratch / "w/kyr_agent.ini", "Trace=FromKyr\n");
    CommandResult r = RunAll({"-l", Mods(), "-w", scratch / "w"}, {}, "kyr_agent");
    ASSERT_EQ(r.exitCode, 0) << Describe();
    // Under the name kyr_agent, the module name stays zv_agent while the log name, the effective
    // names, both ini file names and the exe path follow the program's own name.
    const std::map<std::string, std::string> expected = {
        {"app.name", "zv_agent:text"},
        {"app.log.name", "kyr_agent:text"},
        {"app.name.effective", "kyr_agent:text"},
        {"app.name.effective.short", "kyra:text"},
        {"app.path.ini", scratch / "w/kyr_agent.ini:text"},
        {"app.path.ini.global", "/etc/kyr_agent.conf:text"},
        {"app.path.exe", "/opt/zv_agent/kyr_agent:text"},
        {"app.trace+", "FromKyr:text"},
    };
    auto settings = Settings();
    for (const auto &kv : expected)
        EXPECT_EQ(settings[kv.first], kv.second) << kv.first;

    // The second run expects the module name zv_x for -a kyr_x, so the probe is installed under
    // that name.
    Module("zv_x");
    r = Run({"-a", "kyr_x", "-l", Mods(), "-w", scratch / "w"}, {"app.name", "app.log.name"}, {}, "kyr_agent");
    ASSERT_EQ(r.exitCode, 0) << Describe();
    // The application name keeps zv_ for the module while the log name keeps the name as given.
    EXPECT_EQ(Setting("app.name"), "zv_x:text");
    EXPECT_EQ(Setting("app.log.name"), "kyr_x:text");
}

TEST_F(Agent, MakerFolderRule)
{
    // Two copies that differ only in the folder above bin.
    Install("Corvane/bin/zv_agent");
    Install("other/bin/zv_agent");
    CommandResult r = Run({"-l", Mods()}, {"app.path.bin", "app.path.lib", "app.path.cv"}, {}, "Corvane/bin/zv_agent");
    ASSERT_EQ(r.exitCode, 0) << Describe();
    // bin and lib follow the program's own folder for either copy.
    EXPECT_EQ(Setting("app.path.bin"), "/opt/zv_agent/Corvane/bin:text");
    EXPECT_EQ(Setting("app.path.lib"), "/opt/zv_agent/Corvane/bin/lib:text");
    // Under the first folder name, app.path.cv is the folder above bin; under the other name it
    // stays the bin folder itself.
    EXPECT_EQ(Setting("app.path.cv"), "/opt/zv_agent/Corvane:text");
    r = Run({"-l", Mods()}, {"app.path.cv"}, {}, "other/bin/zv_agent");
    ASSERT_EQ(r.exitCode, 0) << Describe();
    EXPECT_EQ(Setting("app.path.cv"), "/opt/zv_agent/other/bin:text");
}

TEST_F(Agent, ApplicationFromTheArchivePath)
{
    /* No -l: the module comes from the program's own archive. */
    std::string probe = ProbeText();
    // The program's own archives, zva_core/<application>.zve and zva.zve, each holding the probe
    // under its module name.
    Mkdirs("opt/zv_agent/zva_core");
    ASSERT_TRUE(WriteZip(scratch / "opt/zv_agent/zva_core/zv_agent.zve", {{"zv_agent.lua", probe}}));
    ASSERT_TRUE(WriteZip(scratch / "opt/zv_agent/zva_core/zva.zve", {{"zva.lua", probe}}));
    Mkdirs("extra");
    // b.zve is written before a.zve, yet a.zve is expected first in the path, so matches of one
    // pattern are sorted.
    ASSERT_TRUE(WriteZip(scratch / "extra/b.zve", {{"b.lua", "return 1"}}));
    ASSERT_TRUE(WriteZip(scratch / "extra/a.zve", {{"a.lua", "return 1"}}));
    Mkdirs("ext");
    Mkdirs("extp");
    ASSERT_TRUE(WriteZip(scratch / "ext/e.zve", {{"e.lua", "return 1"}}));
    ASSERT_TRUE(WriteZip(scratch / "extp/p.zve", {{"p.lua", "return 1"}}));
    Mkdirs("opt/zv_agent/rel");
    ASSERT_TRUE(WriteZip(scratch / "opt/zv_agent/rel/r.zve", {{"r.lua", "return 1"}}));

    // The -z list mixes a pattern with a variable, an empty entry, a missing plain name, a
    // variable kept unset like the fixture's LUA_PATH, an unmatched pattern and a relative
    // pattern.
    CommandResult r = Run({"-t", "Appl", "-e", scratch / "ext", "-z",
                           "$ZVA_TEST_ROOT/extra/*.zve;;missing.zve;$ZVA_TEST_UNSET/x.zve;nomatch*.zve;rel/*.zve"},
                          {"app.lua.zippath"}, {"ZVA_TEST_ROOT=" + scratch.Path(), "-ZVA_TEST_UNSET"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    // Expected order: the application's archive, zva.zve, then the -z matches in list order with
    // the empty entry skipped, the relative pattern resolved against /opt/zv_agent, then the -e
    // folder's files.
    EXPECT_EQ(Setting("app.lua.zippath"),
              "/opt/zv_agent/zva_core/zv_agent.zve;/opt/zv_agent/zva_core/zva.zve;" + scratch / "extra/a.zve;" +
                  scratch / "extra/b.zve;/opt/zv_agent/rel/r.zve;" + scratch / "ext/e.zve;" + scratch / "extp/p.zve:text");
    std::string log = AgentLog();
    // A plain name that matches nothing, or one with an unexpanded variable, logs a warning; an
    // unmatched pattern is silently skipped.
    EXPECT_NE(log.find("Warning missing.zve: no matches"), std::string::npos) << log;
    EXPECT_NE(log.find("Warning $ZVA_TEST_UNSET/x.zve: no matches"), std::string::npos) << log;
    EXPECT_EQ(log.find("nomatch*.zve: no matches"), std::string::npos) << log;
    EXPECT_NE(log.find("[Appl] Adding extension file '" + scratch / "ext/e.zve' to the search path."),
              std::string::npos);
    // The traced spec is the raw -z text, before variables are expanded.
    EXPECT_NE(log.find("[Appl] zipFilespec: $ZVA_TEST_ROOT/extra/*.zve;;missing.zve;"), std::string::npos);

    /* The application "zva" has one fixed archive, and its module comes from there. */
    r = Run({}, {"app.lua.zippath", "app.name"}, {}, "zv_agent");
    ASSERT_EQ(r.exitCode, 0) << Describe();
    r = Run({"-a", "zva"}, {"app.lua.zippath"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    // For the application zva, its own archive and zva.zve are the same file, listed once.
    EXPECT_EQ(Setting("app.lua.zippath"), "/opt/zv_agent/zva_core/zva.zve:text");

    /* A name with wildcards is no pattern: zv_agent.zve is not its archive. */
    WriteFile(scratch / "mods/zv*.lua", probe);
    // The module file is literally named "zv*.lua" in the modules folder, reached through -l.
    r = Run({"-a", "zv*", "-l", Mods()}, {"app.lua.zippath", "app.name"});
    ASSERT_EQ(r.exitCode, 0) << Describe();
    EXPECT_EQ(Setting("app.name"), "zv*:text");
    EXPECT_EQ(Setting("app.lua.zippath"), "/opt/zv_agent/zva_core/zva.zve:text");
}

// Regression: Lua's own search path, which the agent's ends with, holds the current
// folder ("./?.lua", "./?/init.lua", "./?.so"): started by root in a folder that held
// zv_agent.lua, the agent ran it. Nothing is taken from the folder the agent starts in,
// whatever LUA_PATH or LUA_CPATH say (";;" brings the default back); the given paths
// keep their order in front of the program's folder and of Lua's own absolute entries.
TEST_F(Agent, NothingIsLoadedFromTheFolderItStartsIn)
{
    // Each module put in "here" writes a file into marks when it runs, so an empty marks folder at
    // the end shows none of them ran.
    const std::string marks = scratch / "marks";
    Mkdirs("marks");
    Mkdirs("here/zvhelper");
    Mkdirs("here/zv_agent");
    /* each leaves a mark when it runs */
    for (const char *module : {"zv_agent.lua", "zv_agent/init.lua", "zvhelper.lua", "zvhelper/init.lua"}) {
        std::string name = module;
        // "zv_agent/init.lua" leaves the mark "zv_agent_init.lua", so every module gets its own
        // mark name.
        std::replace(name.begin(), name.end(), '/', '_');
        WriteFile(scratch / ("here/" + std::string(module)),
                  "io.open('" + marks + "/" + name + "', 'w'):close()\nreturn {}\n");
    }
    /* not a library: a load would fail with "error loading module", not "not found" */
    for (const char *module : {"zv_agent.so", "zvhelper.so"})
        WriteFile(scratch / ("here/" + std::string(module)), "not a library\n");
    // The program starts with "here" as its current folder.
    cwd = scratch / "here";

    /* The application module, in the second given folder: says its search paths and
     * whether a module found only in the current folder loads. */
    Mkdirs("app");
    // The application's main prints both search paths, then tries to load zvhelper, which exists
    // only in "here".
    WriteFile(scratch / "app/zv_agent.lua",
              "local M = {}\n"
              "function M.main()\n"
              "  print('path=' .. package.path)\n"
              "  print('cpath=' .. package.cpath)\n"
              "  local ok, err = pcall(require, 'zvhelper')\n"
              "  print('helper=' .. tostring(ok) .. ' ' .. tostring(err):gsub('\\n', ' '))\n"
              "  return 0\n"
              "end\n"
              "return M\n");
    // A folder with no module comes first, so the program's search has to go past it to reach
    // "app".
    const std::string given = scratch / "none/?.lua;" + scratch / "app/?.lua";
    const std::string givenC = scratch / "none/?.so";

    const struct {
        const char *name;
        std::vector<std::string> env;
        std::string ownPath, ownCpath; /* an entry of Lua's own kept from the environment */
    } cases[] = {
        {"built-in default", {}, "", ""},
        {";; in LUA_PATH_5_4", {"LUA_PATH_5_4=/envlua/?.lua;;", "LUA_CPATH_5_4=;;/envc/?.so"}, "/envlua/?.lua",
         "/envc/?.so"},
        {"relative entries in LUA_PATH", {"LUA_PATH=./?.lua;?.lua;/envlua/?.lua;;", "LUA_CPATH=./?.so;;"},
         "/envlua/?.lua", ""},
    };
    // Splits on ';' and keeps empty pieces: "x;;y" gives "x", "", "y", and the empty one then
    // fails the absolute-entry check below.
    auto entries = [](const std::string &list) {
        std::vector<std::string> out;
        size_t from = 0;
        for (size_t end; (end = list.find(';', from)) != std::string::npos; from = end + 1)
            out.push_back(list.substr(from, end - from));
        out.push_back(list.substr(from));
        return out;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The LUA_CPATH variables are removed in every case, on top of the LUA_PATH and LUA_INIT
        // ones the fixture removes; each case then adds its own.
        std::vector<std::string> env = {"-LUA_CPATH", "-LUA_CPATH_5_4"};
        env.insert(env.end(), c.env.begin(), c.env.end());

        /* The application module is on no given path: not found, and not run from here. */
        CommandResult r = Run({"-l", scratch / "none/?.lua", "-c", givenC}, {}, env);
        EXPECT_NE(r.exitCode, 0) << Describe();
        EXPECT_NE(r.err.find("module 'zv_agent' not found"), std::string::npos) << Describe();
        // No "./" entry appears in the list of places searched.
        EXPECT_EQ(r.err.find("no file './"), std::string::npos) << Describe();
        // "error loading module" would mean the fake library in "here" had been tried.
        EXPECT_EQ(r.err.find("error loading module"), std::string::npos) << Describe();
        const size_t none = r.err.find("no file '" + scratch / "none/zv_agent.lua'");
        const size_t bin = r.err.find("no file '/opt/zv_agent/zv_agent.lua'");
        // The given folder must be searched before the program's folder, and both must be
        // searched.
        EXPECT_TRUE(none != std::string::npos && bin != std::string::npos && none < bin) << Describe();

        /* It is found where it was given; a module it asks for is not taken from here. */
        r = Run({"-l", given, "-c", givenC}, {}, env);
        EXPECT_EQ(r.exitCode, 0) << Describe();
        const std::string path = Setting("path"), cpath = Setting("cpath");
        // Prefix tests: the given entries come first, then the program folder's entries, in this
        // exact order.
        EXPECT_EQ(path.rfind(given + ";/opt/zv_agent/?.lua;/opt/zv_agent/?/init.lua;", 0), 0u) << path;
        EXPECT_EQ(cpath.rfind(givenC + ";/opt/zv_agent/?.so;/opt/zv_agent/lib/?.so;", 0), 0u) << cpath;
        for (const std::string &list : {path, cpath}) {
            for (const std::string &entry : entries(list))
                EXPECT_EQ(entry.rfind('/', 0), 0u) << "a relative entry: '" << entry << "' in " << list;
        }
        // Absolute entries from the environment, such as those around ";;", are kept, after the
        // agent's own.
        if (!c.ownPath.empty()) {
            EXPECT_NE(path.find(";" + c.ownPath), std::string::npos) << path;
        }
        if (!c.ownCpath.empty()) {
            EXPECT_NE(cpath.find(";" + c.ownCpath), std::string::npos) << cpath;
        }
        const std::string helper = Setting("helper");
        // The helper's copies exist only in "here", so its require must fail with not found.
        EXPECT_EQ(helper.rfind("false module 'zvhelper' not found", 0), 0u) << Describe();

        std::vector<std::string> ran;
        for (const auto &e : std::filesystem::directory_iterator(marks))
            ran.push_back(e.path().filename());
        // A mark file proves that a module from the current folder ran; the first mark's name is
        // shown.
        EXPECT_TRUE(ran.empty()) << "ran from the current folder: " << ran.front();
    }
}

// A working folder that cannot be made is no crash; it was taken without a word (the
// agent ran with none), and is refused with the reason now (AgentRunModes has more).
TEST_F(Agent, UnusableWorkingFolderIsNoCrash)
{
    // A regular file where a folder is needed, so "file/sub" cannot be created.
    WriteFile(scratch / "file", "x");
    CommandResult r = Run({"-l", Mods(), "-w", scratch / "file/sub"}, {"app.path.work", "app.path.ini"});
    // Exit code 1 and no settings printed: the application never ran.
    ASSERT_EQ(r.exitCode, 1) << Describe();
    EXPECT_EQ(r.out.find("app.path.work"), std::string::npos) << Describe();
    EXPECT_NE(r.err.find("zv_agent: the working folder " + (scratch / "file/sub") + " cannot be used: "),
              std::string::npos)
        << Describe();
    // The same refusal is written both to standard error and to the agent log.
    EXPECT_NE(AgentLog().find("Error The working folder " + (scratch / "file/sub") + " cannot be used"),
              std::string::npos)
        << Describe();
}

TEST_F(Agent, ResultCodesOfTheLuaApplication)
{
    /* init's code ends the program before main. */
    CommandResult r = Run({"-l", Mods()}, {"app.name"}, {"ZVA_PROBE_INIT=3"});
    EXPECT_EQ(r.exitCode, 3) << Describe();
    // No settings and no shutdown output: main and shutdown did not run.
    EXPECT_EQ(r.out.find("app.name="), std::string::npos);
    EXPECT_EQ(r.out.find("shutdown"), std::string::npos);
    /* main's code too, before shutdown. */
    r = Run({"-l", Mods()}, {"app.name"}, {"ZVA_PROBE_MAIN=5"});
    EXPECT_EQ(r.exitCode, 5) << Describe();
    EXPECT_EQ(r.out.find("shutdown"), std::string::npos);
    /* No application module: the failed require's code and its message. */
    r = Run({"-a", "nosuchapp", "-l", Mods()});
    EXPECT_EQ(r.exitCode, 2) << Describe();
    EXPECT_NE(r.err.find("module 'nosuchapp' not found"), std::string::npos) << r.err;
    /* A module that fails to load. */
    WriteFile(scratch / "mods/broken.lua", "return = nil");
    r = Run({"-a", "broken", "-l", Mods()});
    EXPECT_EQ(r.exitCode, 2) << Describe();
    EXPECT_NE(r.err.find("error loading module 'broken'"), std::string::npos) << r.err;
    /* A module without methods runs and ends with 0. */
    WriteFile(scratch / "mods/empty.lua", "return {}");
    r = Run({"-a", "empty", "-l", Mods()});
    // A module with no init, main or shutdown runs and exits 0.
    EXPECT_EQ(r.exitCode, 0) << Describe();
    /* A method returning something else than a number counts as 0. */
    WriteFile(scratch / "mods/texty.lua", "return { init = function() return 'x' end }");
    r = Run({"-a", "texty", "-l", Mods()});
    // init returns the string 'x', and the exit is still 0.
    EXPECT_EQ(r.exitCode, 0) << Describe();
    /* An application name that breaks the generated chunk is an error, not a crash. */
    r = Run({"-a", "a]]b", "-l", Mods()});
    EXPECT_NE(r.exitCode, 0) << Describe();
    // A zero signal means the program exited on its own and was not killed by a signal.
    EXPECT_EQ(r.signal, 0);
}
