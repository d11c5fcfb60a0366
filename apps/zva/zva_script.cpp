/* The Lua side of the agent host, on the script thread: plug-in packages are applied,
 * the archive path built, the thread's signals set up, the interpreter made and
 * prepared (package paths, the settings tree as "dom0" and "dom", the archive loader,
 * "arg"), the application module named after the application required, and its init,
 * main and shutdown methods run. Every step yields an int; 0 lets the next one run,
 * anything else ends the sequence and becomes the program's exit code.
 *
 * Commands the script starts (os.execute, io.popen) start with no signal blocked and
 * the default actions, whatever this thread blocks or ignores.
 *
 * Signals: SIGTERM is blocked in every thread (the main thread blocks it before this
 * thread starts, and this thread again with SIGINT); the stop watcher (zva_stop.cpp)
 * takes it with sigwait. A background script waits for that stop between main and
 * shutdown; a script still busy in main (either mode) is cut short by a Lua count hook
 * and goes on to shutdown, within the watcher's grace period. The script signal handler ends the
 * process with status 0 for SIGINT and SIGTERM (a thread that does not block them) and
 * returns for the others (SIGUSR1, SIGUSR2, SIGALRM, the thread-exit signal). The stop
 * sends this thread one more signal of its own, whose handler makes the hook look at
 * the next instruction (zva_stop.cpp). */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <lua.hpp>

#include <wx/log.h>

#include "slb3/slb.h"
#include "zva_app.h"
#include "zva_core/dom.h"
#include "zva_core/log_trace.h"
#include "zva_core/lua_interpreter.h"
#include "zva_core/profiler.h"
#include "zva_platform.h"
#include "zva_rules.h"
#include "zva_script.h"
#include "zva_stop.h"
#include "zva_supervisor.h"

namespace {

#define APPL_TRACE(...) ZVA_TRACE("Appl", __VA_ARGS__)

std::string Utf8(const wxString &s) { return std::string(s.utf8_str().data()); }

/* The top of the stack as an int: 0 when it is not a number, clamped to int. */
int TopAsCode(lua_State *L)
{
    if (!lua_isnumber(L, -1))
        return 0;
    if (lua_isinteger(L, -1)) {
        lua_Integer v = lua_tointeger(L, -1);
        return v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : static_cast<int>(v));
    }
    lua_Number d = lua_tonumber(L, -1);
    if (isnan(d))
        return 0;
    return d < INT_MIN ? INT_MIN : (d > INT_MAX ? INT_MAX : static_cast<int>(d));
}

/* Reads the three path settings before anything can raise. */
struct PackagePaths {
    std::string bin, path, cpath;
};

/* The unit tests end up here at the latest: the alarm only cuts a blocking call short. */
const unsigned kUnitTestAlarm = 600;
const char *const kUnitTestChunk = "zvaunit";
/* The start report's headline when the application module did not load. */
const std::string kModuleNotLoaded = "the application module did not load:\n";

void ScriptSignalHandler(int sig)
{
    if (sig == SIGINT || sig == SIGTERM)
        _exit(0);
}

bool SetHandler(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) == 0)
        return true;
    wxLogSysError("Unable to set the handler of signal %d", sig);
    return false;
}

void SetUpScriptSignals()
{
    const int handled[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2};
    for (int sig : handled)
        SetHandler(sig, ScriptSignalHandler, SA_RESTART);
    SetHandler(ZvaCore::CRunnable::SigThreadDelete, ScriptSignalHandler, 0);
    SetHandler(SIGHUP, SIG_IGN, SA_RESTART);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    int rc = pthread_sigmask(SIG_BLOCK, &block, nullptr);
    if (rc != 0) {
        errno = rc;
        wxLogSysError("Unable to block SIGINT and SIGTERM");
    }
    SetHandler(SIGALRM, ScriptSignalHandler, 0);
    SetHandler(SIGPIPE, SIG_IGN, 0);
}

/* os.execute and io.popen of the script, as Lua's own (same arguments and results),
 * but the command starts with no signal blocked and the default signal actions
 * (AgentPlatformSpawnShell): Lua's own pass on the script thread's blocked SIGTERM and
 * SIGINT and its ignored SIGHUP and SIGPIPE, and a command then outlived the stop
 * that should end it. The pids of open io.popen streams, by stream. */
std::mutex g_popenMutex;
std::map<FILE *, pid_t> g_popenPids;

/* The wait status of pid with errno 0 (what luaL_execresult reads as an exit), -1
 * (errno set) when it cannot be had. */
int WaitChild(pid_t pid)
{
    int status = 0;
    if (AgentPlatformWaitShell(pid, &status) < 0)
        return -1;
    errno = 0;
    return status;
}

/* os.exit([code [, close]]) of the script, with Lua's reading of its arguments (true:
 * success, false: failure, a number: itself; none: success): the script unwinds and
 * the process ends with the code as at any other end (AgentStopRequestExit). */
int ScriptExit(lua_State *L)
{
    int code = EXIT_SUCCESS;
    if (lua_isboolean(L, 1))
        code = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
    else
        code = static_cast<int>(luaL_optinteger(L, 1, EXIT_SUCCESS));
    AgentStopRequestExit(L, code, lua_toboolean(L, 2) != 0);
    return luaL_error(L, "exit requested");
}

/* Once the script asked to exit it starts nothing more. */
void RefuseAfterExit(lua_State *L)
{
    if (AgentStopExitRequested())
        luaL_error(L, "exit requested");
}

int ScriptExecute(lua_State *L)
{
    RefuseAfterExit(L);
    const char *command = luaL_optstring(L, 1, nullptr);
    if (command == nullptr) {
        lua_pushboolean(L, access("/bin/sh", X_OK) == 0);
        return 1;
    }
    const pid_t pid = AgentPlatformSpawnShell(command, -1, -1);
    const int status = pid < 0 ? -1 : WaitChild(pid);
    const int err = errno;
    AgentStopAfterWait(L);
    errno = err;
    return luaL_execresult(L, status);
}

int ScriptPopenClose(lua_State *L)
{
    luaL_Stream *stream = static_cast<luaL_Stream *>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> lock(g_popenMutex);
        auto it = g_popenPids.find(stream->f);
        if (it != g_popenPids.end()) {
            pid = it->second;
            g_popenPids.erase(it);
        }
    }
    fclose(stream->f);
    if (pid < 0)
        errno = EBADF; /* no command of ours behind the stream */
    const int status = pid < 0 ? -1 : WaitChild(pid);
    const int err = errno;
    AgentStopAfterWait(L);
    errno = err;
    return luaL_execresult(L, status);
}

int ScriptPopen(lua_State *L)
{
    RefuseAfterExit(L);
    const char *command = luaL_checkstring(L, 1);
    const char *mode = luaL_optstring(L, 2, "r");
    luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
    luaL_Stream *stream = static_cast<luaL_Stream *>(lua_newuserdatauv(L, sizeof(luaL_Stream), 0));
    stream->f = nullptr;
    stream->closef = nullptr; /* a closed stream until it is open */
    luaL_setmetatable(L, LUA_FILEHANDLE);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return luaL_fileresult(L, 0, command);
    const bool reading = mode[0] == 'r';
    const int mine = reading ? fds[0] : fds[1];
    const int theirs = reading ? fds[1] : fds[0];
    const pid_t pid = AgentPlatformSpawnShell(command, reading ? STDOUT_FILENO : STDIN_FILENO, theirs);
    int err = errno;
    close(theirs);
    if (pid >= 0)
        stream->f = fdopen(mine, mode);
    if (stream->f == nullptr) {
        err = pid < 0 ? err : errno;
        close(mine);
        if (pid >= 0)
            WaitChild(pid);
        errno = err;
        return luaL_fileresult(L, 0, command);
    }
    {
        std::lock_guard<std::mutex> lock(g_popenMutex);
        g_popenPids[stream->f] = pid;
    }
    stream->closef = ScriptPopenClose;
    return 1;
}

/* Puts fn in place of table.field of the Lua state's globals (when the table is there). */
void Replace(lua_State *L, const char *table, const char *field, lua_CFunction fn)
{
    if (lua_getglobal(L, table) == LUA_TTABLE) {
        lua_pushcfunction(L, fn);
        lua_setfield(L, -2, field);
    }
    lua_pop(L, 1);
}

/* package.<field> with only its absolute entries (LuaOwnPathWithoutRelative). The
 * strings live in a scope of their own that ends before the next call that may raise. */
void KeepAbsoluteEntries(lua_State *L, const char *field)
{
    if (lua_getglobal(L, "package") != LUA_TTABLE) {
        lua_pop(L, 1);
        return;
    }
    if (lua_getfield(L, -1, field) == LUA_TSTRING) {
        {
            std::string kept = LuaOwnPathWithoutRelative(lua_tostring(L, -1));
            lua_pushlstring(L, kept.data(), kept.size());
        }
        lua_setfield(L, -3, field);
    }
    lua_pop(L, 2);
}

} // namespace

const char *CScriptThread::GetThreadName() const { return "CScriptThread"; }

/* Every application, the main agent or not, hands its code to the main loop; the main
 * thread ends the process once this thread is joined. (exit() from here would run the
 * process's clean-up while the main thread is still inside the main loop.) */
int CScriptThread::Run()
{
    int code = OnRunScript(m_app);
    AgentStopRemoveHook(); /* no stop signal reaches this thread from here on */
    m_app.PostEndOfScript(code);
    return code;
}

/* A stop request that cut the main method (or the unit test) short is no failure of
 * the script: the application's shutdown method runs all the same. */
static bool StoppedEarly(int code) { return code != 0 && AgentStopRequested(); }

/* Once the grace period is over the process is being ended: nothing more runs. */
static bool RunShutdownNow() { return !AgentStopForcedEnd(); }

/* After each step: the script asked to exit (os.exit), which ends the sequence with
 * the code it gave. */
static bool ExitAsked(int &code) { return AgentStopExitRequested(&code); }

int CScriptThread::OnRunScript(CAgentApp &app)
{
    int code = app.InitScript();
    if (ExitAsked(code) || code != 0)
        return code;
    if (!app.m_background) {
        code = app.m_unitTest.empty() ? app.RunAppMethod("main") : app.RunUnitTest();
        if (ExitAsked(code) || (code != 0 && !StoppedEarly(code)) || !RunShutdownNow())
            return code;
        code = app.RunShutdown();
        ExitAsked(code);
        return code;
    }

    code = app.RunAppMethod("main");
    if (ExitAsked(code) || (code != 0 && !StoppedEarly(code)))
        return code;
    /* SIGTERM is taken by the watcher thread (zva_stop.cpp), which logs it. */
    profiler_idle();
    AgentStopWait();
    profiler_running();
    if (!RunShutdownNow())
        return code;
    code = app.RunShutdown();
    ExitAsked(code);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    return code;
}

int CAgentApp::RunShutdown()
{
    AgentStopShutdownPhase(true);
    return RunAppMethod("shutdown");
}

int CAgentApp::InitScript()
{
    if (m_installPlugins) {
        UninstallOldPlugins();
        InstallNewPlugins();
    }
    ExpandZippath();
    SetUpScriptSignals();
    m_lua = new ZvaCore::CLuaInterpreter(false, Utf8(GetAppName() + ".lua"), true);

    lua_State *L = m_lua->GetState();
    /* A script that is busy when a stop request comes is cut short by this hook. */
    AgentStopInstallHook(L);
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, SetupLua, 1);
    int status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK) {
        const char *msg = lua_tostring(L, -1);
        std::string reason = std::string("Error setting up Lua:\n") + (msg != nullptr ? msg : "?");
        lua_pop(L, 1);
        std::cerr << reason << std::endl;
        wxLogError("%s", reason.c_str());
        ReportStart(false, reason);
        return status;
    }
    int code = RunChunkString("zvaAppModule = require([[" + GetAppName() + "]]);");
    if (code != 0 && !AgentStopExitRequested()) {
        std::string reason = m_lua->GetErrorInfo();
        /* The application module is not part of the program: say where it is looked for. */
        std::string name = Utf8(GetAppName());
        if (reason.find("module '" + name + "' not found") != std::string::npos) {
            std::string hint = Utf8(argv[0]) + ": the Lua application module '" + name +
                               "' is not on the Lua search path; give its folder with -l '/folder/?.lua' or its "
                               "archive with -z (a small example: etc/examples/zv_agent.lua)";
            std::cerr << hint << std::endl;
            reason += "\n" + hint;
        }
        ReportStart(false, kModuleNotLoaded + reason);
        return code;
    }
    if (code == 0)
        code = RunAppMethod("init");
    ReportInitEnd(code);
    return code;
}

/* The background start waits for the application's init as for the load: the start
 * is made when init returned 0, or 3 (the supervisor stops the driver and starts the
 * worker again, as for os.exit(3)); any other end of init ends the start with the
 * reason, which the agent log gets too. */
void CAgentApp::ReportInitEnd(int code)
{
    if (m_startReport < 0)
        return;
    int exitCode = 0;
    const bool exited = AgentStopExitRequested(&exitCode);
    std::string reason;
    if (exited && exitCode != CSupervisor::kRestartCode) {
        reason = "the application ended the agent with os.exit(" + std::to_string(exitCode) + ") before its start was done";
    } else if (!exited && !m_lua->GetErrorInfo().empty()) {
        /* the Lua error is in the log already */
        ReportStart(false, "the application's init failed:\n" + m_lua->GetErrorInfo());
        return;
    } else if (exited || code == 0 || code == CSupervisor::kRestartCode) {
        ReportStart(true, std::string());
        return;
    } else {
        reason = "the application's init returned " + std::to_string(code);
    }
    wxLogError("The start failed: %s", reason.c_str());
    ReportStart(false, reason);
}

int CAgentApp::SetupLua(lua_State *L)
{
    luaL_checkversion(L);
    CAgentApp *app = static_cast<CAgentApp *>(lua_touserdata(L, lua_upvalueindex(1)));
    luaL_argcheck(L, app != nullptr, 1, "no application object");
    luaL_argcheck(L, app->m_lua != nullptr && app->m_lua->GetState() == L, 1, "not the application's state");

    /* Lua's own part of the search path keeps only its absolute entries: its default
     * ends with the current folder ("./?.lua", "./?/init.lua", "./?.so"), and a module
     * found nowhere else would be loaded from wherever root started the agent. */
    for (const char *field : {"path", "cpath"})
        KeepAbsoluteEntries(L, field);
    {
        PackagePaths paths;
        app->m_dom->Get("app.path.bin", paths.bin);
        app->m_dom->Get("app.lua.path", paths.path);
        app->m_dom->Get("app.lua.cpath", paths.cpath);
        app->m_lua->SetPackagePaths(paths.bin, paths.path, paths.cpath);
    }
    Replace(L, "os", "execute", ScriptExecute);
    Replace(L, "io", "popen", ScriptPopen);
    Replace(L, "os", "exit", ScriptExit);

    SLB::push(L, app->m_dom);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "dom0");
    lua_setglobal(L, "dom");
    app->m_dom->RegisterLoader(L);

    /* "arg": the words after "--" from 1 on, the application name at 0, the words
     * before it at negative indices. */
    int argc = app->argc;
    int e = argc;
    for (int i = 0; i < argc; i++) {
        if (app->argv[i] == "--") {
            e = i;
            break;
        }
    }
    luaL_checkstack(L, argc, "too many arguments to script");
    lua_createtable(L, argc, 1);
    for (int i = 0; i < argc; i++) {
        {
            std::string word = Utf8(i == e ? app->GetAppName() : app->argv[i]);
            lua_pushlstring(L, word.data(), word.size());
        }
        lua_rawseti(L, -2, i - e);
    }
    if (e == argc) {
        {
            std::string name = Utf8(app->GetAppName());
            lua_pushlstring(L, name.data(), name.size());
        }
        lua_rawseti(L, -2, 0);
    }
    lua_setglobal(L, "arg");
    return 0;
}

/* A chunk that failed because the stop hook cut it short, as asked: no error to show. */
static bool CutShortOnRequest(const std::string &errorInfo)
{
    if (!AgentStopTakeRaised())
        return false;
    static const std::string kStop = "stop requested";
    const std::string first = errorInfo.substr(0, errorInfo.find('\n'));
    return first.size() >= kStop.size() && first.compare(first.size() - kStop.size(), kStop.size(), kStop) == 0;
}

int CAgentApp::RunChunk(std::istream &in, std::ostream &out, const wxString &name)
{
    std::string chunk = Utf8(name);
    (void)AgentStopTakeRaised(); /* only this chunk's */
    APPL_TRACE("Running chunk '%s'", chunk.c_str());
    int code = m_lua->RunScript(in, 0, 1, chunk.c_str(), out);
    if (code == 0) {
        lua_State *L = m_lua->GetState();
        code = TopAsCode(L);
        lua_pop(L, 1);
    }
    APPL_TRACE("Chunk produced a return value of %d", code);
    return code;
}

int CAgentApp::RunChunkString(const wxString &text)
{
    std::istringstream in(Utf8(text));
    int code = RunChunk(in, std::cout, GetAppName());
    int exitCode = 0;
    if (code != 0 && AgentStopExitRequested(&exitCode)) {
        wxLogVerbose("The script ended itself with os.exit(%d)", exitCode);
    } else if (code != 0) {
        if (CutShortOnRequest(m_lua->GetErrorInfo())) {
            wxLogVerbose("The script was cut short by the stop request");
        } else {
            /* standard error is the null device in the background: the log has it too */
            std::cerr << m_lua->GetErrorInfo() << std::endl;
            if (!m_lua->GetErrorInfo().empty())
                wxLogError("%s", m_lua->GetErrorInfo().c_str());
        }
    }
    return code;
}

int CAgentApp::RunAppMethod(const char *method)
{
    APPL_TRACE("Running app's Lua method '%s'", method);
    wxString m(method);
    return RunChunkString("if type(zvaAppModule." + m + ") == 'function' then return zvaAppModule." + m +
                          "(); else return 0; end;");
}

int CAgentApp::RunUnitTest()
{
    if (m_unitTest.empty())
        return 0;
    alarm(kUnitTestAlarm);
    /* The value goes in as written, between double quotes: one with a double quote of
     * its own breaks the chunk, which is then reported like any failing chunk. */
    std::istringstream in(Utf8("zvaunit = require('zvaunit'); return zvaunit(\"" + m_unitTest + "\");"));
    int code = RunChunk(in, std::cout, kUnitTestChunk);
    std::cout.flush();
    if (code != 0 && AgentStopExitRequested()) {
        /* os.exit of the runner: its code is the program's */
    } else if (code != 0) {
        if (CutShortOnRequest(m_lua->GetErrorInfo()))
            wxLogVerbose("The unit tests were cut short by the stop request");
        else
            std::cerr << m_lua->GetErrorInfo() << std::endl;
    }
    return code;
}
