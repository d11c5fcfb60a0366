/* CAgentApp: the application object of the agent host zv_agent.
 *
 * It prepares the settings tree of the agent core before the agent's Lua application
 * runs: paths and version (OnInit), names, options, working folder, ini file, trace
 * and SQLite settings (OnCmdLineParsed). OnRun runs the Lua application in the
 * foreground: the Lua archive path (ExpandZippath), the interpreter with the
 * settings tree as "dom0"/"dom" and the command line as "arg", then the application
 * module's init, main and shutdown (zva_script.cpp). */
#ifndef ZVA_APP_H
#define ZVA_APP_H

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/datetime.h>
#include <wx/intl.h>
#include <wx/string.h>

struct lua_State;

namespace ZvaCore {
class CDom;
class CLuaInterpreter;
} // namespace ZvaCore

class wxCmdLineParser;

/* The version the agent reports in "app.version". */
extern const char *const kAgentVersion;

class CAgentApp : public wxAppConsole {
public:
    CAgentApp();
    ~CAgentApp() override;

    bool OnInit() override;
    int OnRun() override;
    void OnInitCmdLine(wxCmdLineParser &parser) override;
    bool OnCmdLineParsed(wxCmdLineParser &parser) override;
    void OnUnhandledException() override;

    /* Builds "app.lua.zippath" from the fixed archives, the extension folder and the
     * zippath option (zva_zippath.cpp). */
    void ExpandZippath();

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
    /* The Lua side (zva_script.cpp); each returns a result code, 0 for success. */
    int InitScript();
    static int SetupLua(lua_State *L);
    int RunChunk(std::istream &in, std::ostream &out, const wxString &name);
    int RunChunkString(const wxString &text);
    int RunAppMethod(const char *method);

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

#endif
