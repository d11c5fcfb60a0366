/* CAgentApp: the application object of the agent host zv_agent.
 *
 * It prepares the settings tree of the agent core before the agent's Lua application
 * runs: paths and version (OnInit), names, options, working folder, ini file, trace
 * and SQLite settings (OnCmdLineParsed). OnRun (zva_run.cpp) sets up the crypto
 * library and runs the Lua application on the script thread, in the foreground or in
 * a worker process under a supervisor (-b). The script thread (zva_script.cpp) applies
 * plug-in packages (-i, zva_plugins.cpp), builds the Lua archive path
 * (ExpandZippath), makes the interpreter with the settings tree as "dom0"/"dom" and the
 * command line as "arg", and runs the application module's init, main and shutdown. */
#ifndef ZVA_APP_H
#define ZVA_APP_H

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/datetime.h>
#include <wx/intl.h>
#include <wx/string.h>

#include <mutex>

struct lua_State;

namespace ZvaCore {
class CDom;
class CLuaInterpreter;
} // namespace ZvaCore

class wxCmdLineParser;

/* The exit code of a start refused before anything runs (a working folder that is no
 * folder, a FIPS file missing). */
const int kRefusedStart = 1;

/* The version the agent reports in "app.version". */
extern const char *const kAgentVersion;

class CAgentApp : public wxAppConsole {
public:
    CAgentApp();
    ~CAgentApp() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser &parser) override;
    bool OnCmdLineParsed(wxCmdLineParser &parser) override;
    /* Help asked for (-h, --help): the usage on standard output, and the program ends
     * with 0 without running anything. */
    bool OnCmdLineHelp(wxCmdLineParser &parser) override;
    void OnUnhandledException() override;
    /* The main loop is ending: from now on nothing may reach it from another thread
     * (it is destroyed on the main thread right after). */
    void OnEventLoopExit(wxEventLoopBase *loop) override;

    /* Builds "app.lua.zippath" from the fixed archives, the extension folder and the
     * zippath option (zva_zippath.cpp). */
    void ExpandZippath();

    /* Plug-in packages in the program folder: removal first, then installation
     * (zva_plugins.cpp). */
    void UninstallOldPlugins();
    void InstallNewPlugins();

    ZvaCore::CDom *GetDom() const { return m_dom; }
    bool IsMainAgent() const { return m_isMainAgent; }
    bool IsBackground() const { return m_background; }
    bool InstallPlugins() const { return m_installPlugins; }
    const wxString &ExtDir() const { return m_extDir; }
    const wxString &ZipPath() const { return m_zipPath; }
    const wxString &UnitTest() const { return m_unitTest; }

protected:
    wxAppTraits *CreateTraits() override;

private:
    friend class CScriptThread;
    friend class AgentSupervisorSystem;

    /* Run modes (zva_run.cpp). RunSequence runs the script thread beside the main
     * loop and ends the process with the script's code; RunBackground turns into the
     * supervisor and returns its result. */
    [[noreturn]] void RunSequence();
    int RunBackground();
    /* On the main thread, queued by the script thread: the main loop ends with code. */
    void EndMainLoop(int code);
    /* On the script thread, its last step: queues EndMainLoop and wakes the main loop,
     * unless that loop has already ended (it is then being destroyed). */
    void PostEndOfScript(int code);

    /* The Lua side (zva_script.cpp); each returns a result code, 0 for success. */
    int InitScript();
    static int SetupLua(lua_State *L);
    int RunChunk(std::istream &in, std::ostream &out, const wxString &name);
    int RunChunkString(const wxString &text);
    int RunAppMethod(const char *method);
    int RunUnitTest();
    /* The shutdown method, in the stop hook's shutdown phase. */
    int RunShutdown();
    /* The grace period of a stop request: the setting "app.stopGraceMs" (a domain
     * variable, at most kAgentStopGraceMaxMs), else kAgentStopGraceMs. */
    long StopGraceMs() const;
    /* The background start: the process that was started waits on a pipe until the
     * first worker has loaded the application module and run its init (or could not),
     * and ends with 0, or with 1 and the reason on its standard error. ReportStart, in
     * that worker, says how the start went (once; a later call does nothing): loaded
     * and started, or the reason, a headline first; WaitForStart, in the starting
     * process, reads it. */
    void ReportStart(bool loaded, const std::string &reason);
    /* After the application's init (code its result): reports the start's outcome. */
    void ReportInitEnd(int code);
    /* Waits at most waitMs (StartWaitMs) and only until a SIGTERM or SIGINT (blocked by
     * the caller) comes; then it ends the agent's session (the supervisor, its worker
     * and what that started, session id session), removes the pid file the
     * supervisor wrote and says why: ends with 1. */
    int WaitForStart(int fd, pid_t session, long waitMs, const std::string &program);
    /* How long a background start waits for the application's init: the setting
     * "app.startWaitMs" (a domain variable, at most kAgentStartWaitMaxMs), else
     * kAgentStartWaitMs. */
    long StartWaitMs() const;

    /* Step 5 of the command line: the working folder is a folder (made when missing);
     * false, the reason on standard error and in the log, when it is not. */
    bool WorkFolderUsable(const wxString &work);

    bool m_helpShown = false;
    /* Non-zero when the command line was refused: the program's exit code. */
    int m_refusedCode = 0;
    bool m_installPlugins = false;
    bool m_isMainAgent = false;
    bool m_background = false;
    wxString m_extDir;
    wxLocale m_locale;
    ZvaCore::CDom *m_dom = nullptr;
    ZvaCore::CLuaInterpreter *m_lua = nullptr;
    wxDateTime m_startTime;
    wxString m_unitTest;
    wxString m_zipPath;
    wxString m_pidFile;
    /* The write end of the start report's pipe; -1 when nobody waits for it. */
    int m_startReport = -1;
    /* Held while the script thread reaches into the main loop and while the loop
     * records its end, which happens once. */
    std::mutex m_mainLoopMutex;
    bool m_mainLoopEnded = false;
};

/* Every message logged through wx goes to the agent core's disk log. */
class CAgentAppTraits : public wxConsoleAppTraits {
public:
    wxLog *CreateLogTarget() override;
};

/* The application object, or null when none (or another kind) exists. */
CAgentApp *GetAgentApp();

/* Crypto library start and shutdown, each at most once per process
 * (zva_crypto.cpp). The shutdown also ends SQLite. */
void AgentCryptoStart();
void AgentCryptoShutdown();

/* The crypto library's configuration from the library folder: its providers are looked
 * for there; with FIPS mode (fipsMode not empty and not "0", any case) "fips.so" and
 * "openssl-fips.cnf" must exist and the FIPS properties are switched on, otherwise
 * "openssl-default.cnf" is loaded. False (the reason logged) when a FIPS file is
 * missing. */
bool AgentCryptoConfigure(const wxString &libDir, const wxString &fipsMode);

#endif
