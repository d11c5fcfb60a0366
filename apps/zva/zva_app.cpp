/* The application object: construction, OnInit and the command line. The order of
 * the steps in OnInit and OnCmdLineParsed is the order in which the settings tree is
 * filled; the Lua side that reads it is in zva_script.cpp. */
#include "zva_app.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <wx/cmdline.h>
#include <wx/fileconf.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include "zva_core/dom.h"
#include "zva_core/log2disk.h"
#include "zva_core/log_trace.h"
#include "zva_core/lua_interpreter.h"
#include "zva_core/sqlite_database.h"
#include "zva_core/system.h"
#include "zva_rules.h"
#include "zv_wx_threads.h"

const char *const kAgentVersion = "1.2123.3dc6572";

namespace {

const char *const kVendor = "Corvane";
const char *const kMainAgent = "zv_agent";
const char *const kDefaultTrace = "Appl,Cmd,Srvc,zva.Heartbeat,zva.ListenThread,zva.PluginUtils";
const char *const kSqlitePrefix = "sqlite.config";
const wxLogLevel kStartLogLevel = wxLOG_Info;
/* New working folders are owner-only (0700: a folder needs its search bit). */
const int kWorkFolderMode = 0700;

#define APPL_TRACE(...) ZVA_TRACE("Appl", __VA_ARGS__)

/* argv[0] made absolute; a bare name was found on PATH, so the system knows better. */
wxFileName ExecutableFile(const wxString &argv0)
{
    if (argv0.Find('/') == wxNOT_FOUND)
        return wxFileName(wxStandardPaths::Get().GetExecutablePath());
    wxFileName exe(argv0);
    exe.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    return exe;
}

std::string Utf8(const wxString &s) { return std::string(s.utf8_str().data()); }

} // namespace

bool CAgentApp::WorkFolderUsable(const wxString &work)
{
    const std::string path = Utf8(work);
    struct stat st;
    std::string reason;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        reason = "it is not a folder";
    } else {
        reason = std::string("it cannot be made: ") + strerror(errno);
        /* the nearest part of the path that exists: when it is no folder, it is what
         * stopped the folder from being made */
        std::string at = path;
        for (size_t slash = at.find_last_of('/'); slash != std::string::npos && slash > 0;
             slash = at.find_last_of('/')) {
            at.erase(slash);
            if (stat(at.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode))
                    reason = "it cannot be made: " + at + " is not a folder";
                break;
            }
        }
    }
    fprintf(stderr, "%s: the working folder %s cannot be used: %s\n", Utf8(GetAppName()).c_str(), path.c_str(),
            reason.c_str());
    fflush(stderr);
    wxLogError("The working folder %s cannot be used: %s", path.c_str(), reason.c_str());
    m_refusedCode = kRefusedStart;
    return false;
}

CAgentApp *GetAgentApp() { return dynamic_cast<CAgentApp *>(wxAppConsole::GetInstance()); }

wxLog *CAgentAppTraits::CreateLogTarget() { return new ZvaCore::CLog2Disk(); }

wxAppTraits *CAgentApp::CreateTraits() { return new CAgentAppTraits(); }

CAgentApp::CAgentApp()
{
    tzset();
    /* The framework asks the traits for a log target only once the application object
     * exists; messages of the construction go to the agent log too. */
    if (ZvaCore::CLog2Disk::Current() == nullptr)
        delete wxLog::SetActiveTarget(new ZvaCore::CLog2Disk());
    /* Before the first of our threads: the supervisor's, the stop's watcher, every
     * CRunnable log through wx with targets of their own. */
    if (!zv_wx_make_thread_state())
        wxLogWarning("wx's per-thread log state could not be made ahead: no thread");
    m_startTime = wxDateTime::UNow();
    wxLog::SetVerbose(true);
    wxLog::SetLogLevel(kStartLogLevel);
    wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
    m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT);
    AgentCryptoStart();
    m_dom = ZvaCore::CDom::New(nullptr, nullptr, 0, false);
    int64_t startMs = static_cast<int64_t>(m_startTime.GetTicks()) * 1000 + m_startTime.GetMillisecond();
    m_dom->Set("app.startTime", startMs);
}

CAgentApp::~CAgentApp()
{
    delete m_lua;
    m_lua = nullptr;
    if (m_dom != nullptr)
        m_dom->Release();
    m_dom = nullptr;
    AgentCryptoShutdown();
}

bool CAgentApp::OnInit()
{
    wxFileName exe = ExecutableFile(argv[0]);
    wxString bin = exe.GetPath(wxPATH_GET_VOLUME);
    wxFileName lib = wxFileName::DirName(bin);
    lib.AppendDir("lib");

    m_dom->SetWx("app.path.bin", bin);
    m_dom->SetWx("app.path.lib", lib.GetPath(wxPATH_GET_VOLUME));
    m_dom->SetWx("app.path.cv", MakerFolder(bin));
    m_dom->Set("app.version", kAgentVersion);

    SetVendorName(_(kVendor));

    /* The help was what was asked for, or the command line was refused with its
     * reason: OnRun ends with 0, or with the refusal's code (a false here would end
     * the program with 255). */
    if (!wxAppConsole::OnInit())
        return m_helpShown || m_refusedCode != 0;

    wxString diag = m_dom->GetPluginWorkdirWx("diag");
    if (diag.empty()) {
        wxLogWarning("No folder for crash reports; the crash handler is not installed");
    } else {
        wxString name = GetAppName();
        name.Replace("/", "_");
        wxFileName dump(diag, name, "mdmp");
        bool fullDump = false;
        m_dom->Get("app.fulldump", fullDump);
        ZvaCore::InitCrashHandler(Utf8(dump.GetFullPath()), Utf8(GetAppName()), fullDump);
    }
    return true;
}

bool CAgentApp::OnCmdLineHelp(wxCmdLineParser &parser)
{
    std::string usage = Utf8(parser.GetUsageString());
    fputs(usage.c_str(), stdout);
    fflush(stdout);
    m_helpShown = true;
    return false;
}

void CAgentApp::OnInitCmdLine(wxCmdLineParser &parser)
{
    wxAppConsole::OnInitCmdLine(parser);
    parser.AddOption("a", "appname",
                     "the name of this application (default is based on the name of the executable file).");
    parser.AddSwitch("b", "background", "run as a Windows service or Unix daemon process.");
    parser.AddOption("c", "lua_cpath",
                     "add the supplied value at the front of the search path for Lua C libraries.");
    parser.AddOption("d", "domain_var", "sets domain variable; name=value format.");
    parser.AddOption("e", "extdir",
                     "extension folder. All *.zve files from this folder are added to the Lua search path.");
    parser.AddSwitch("i", "install_plugins",
                     "install all *.zvp files found in the same folder as the executable.");
    parser.AddOption("l", "lua_path", "add the supplied value at the front of the search path for Lua libraries.");
    parser.AddOption("p", "plugins", "comma delimited list of plugins to enable.");
    parser.AddOption("t", "trace", "enable tracing for the specified set of module names, separated by commas.");
    parser.AddOption("w", "workdir", "working directory where this instance's data files are stored.");
    parser.AddOption("u", "unittest", "runs the Lua script (possibly wildcarded) under LuaUnit.");
    parser.AddSwitch("U", "test", "");
    parser.AddOption("z", "zippath",
                     "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.");
    parser.AddParam("-- script-param [script-param ...]", wxCMD_LINE_VAL_STRING,
                    wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
}

bool CAgentApp::OnCmdLineParsed(wxCmdLineParser &parser)
{
    /* 1. The executable. */
    wxFileName exe = ExecutableFile(argv[0]);
    m_dom->SetWx("app.path.exe", exe.GetFullPath());

    /* 2. Names. */
    wxString name;
    if (parser.Found("a", &name) && !name.empty())
        SetAppName(name);
    else
        name = GetAppName(); /* an empty -a counts as none */
    AgentNames names = ResolveNames(exe.GetName(), name);
    SetAppName(names.appName);
    SetAppDisplayName(names.displayName);
    m_dom->SetWx("app.name.effective", names.effective);
    m_dom->SetWx("app.name.effective.short", names.effectiveShort);
    m_dom->SetWx("app.name", GetAppName());
    m_dom->SetWx("app.log.name", GetAppDisplayName());
    m_isMainAgent = GetAppName() == kMainAgent;

    /* 3. Switches and the extension folder. */
    if (parser.Found("b")) {
        m_dom->Set("app.background", true);
        m_background = true;
    }
    m_installPlugins = parser.Found("i");
    parser.Found("e", &m_extDir);

    /* 4. Plug-ins and the Lua path lists. */
    wxString plugins;
    if (parser.Found("p", &plugins))
        m_dom->SetWx("app.plugins", plugins);
    wxString value;
    if (parser.Found("c", &value))
        m_dom->SetWx("app.lua.cpath", MergeLuaPathList(value, plugins));
    if (parser.Found("l", &value))
        m_dom->SetWx("app.lua.path", MergeLuaPathList(value, plugins));
    wxString zip;
    parser.Found("z", &zip);
    m_zipPath = MergeLuaPathList(zip, plugins);

    /* 5. The working folder. */
    wxString work;
    if (parser.Found("w", &work)) {
        work = wxExpandEnvVars(work);
    } else {
        wxFileName dflt = wxFileName::DirName(exe.GetPath(wxPATH_GET_VOLUME));
        dflt.AppendDir("work");
        work = dflt.GetPath(wxPATH_GET_VOLUME);
    }
    wxFileName workDir = wxFileName::DirName(work);
    workDir.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    work = workDir.GetPath(wxPATH_GET_VOLUME);
    if (!workDir.DirExists()) {
        workDir.Mkdir(kWorkFolderMode, wxPATH_MKDIR_FULL);
        ZvaCore::SecureFileOrDirectory(Utf8(work), false);
    }
    /* A regular file of that name, or a path under one, is no working folder: the
     * agent would go on without one (and a background agent in the caller's folder). */
    if (!WorkFolderUsable(work))
        return false;
    m_dom->SetWx("app.path.work", work);

    /* 6. The ini files. */
    wxFileName ini(work, names.effective, "ini");
    m_dom->SetWx("app.path.ini", ini.GetFullPath());
    m_dom->SetWx("app.path.ini.global", wxFileConfig::GetGlobalFile(names.effective).GetFullPath());

    /* 7. Trace. */
    if (parser.Found("t", &value))
        m_dom->SetWx("app.trace", StripQuotes(value));

    /* 8. A domain variable. */
    if (parser.Found("d", &value)) {
        wxString key, text;
        if (!ParseDomainVar(value, key, text)) {
            fprintf(stderr, "Ignoring invalid domain variable specification '%s': expected name=value format\n",
                    value.utf8_str().data());
        } else if (!m_dom->SetWx(key, text)) {
            wxLogWarning("Ignoring domain variable '%s': not a valid settings key", key);
        }
    }

    /* 9. Unit tests. */
    if (parser.Found("u", &value)) {
        if (value.find_first_of("*?") != wxString::npos || wxFileName::IsFileReadable(value)) {
            m_unitTest = value;
            m_dom->Set("app.mode.unittest", true);
        } else {
            fprintf(stderr, "%s: not found", value.utf8_str().data());
            fflush(stderr);
        }
    }
    if (parser.Found("U"))
        m_dom->Set("app.mode.unittest", true);

    /* 10. The ini file becomes the global configuration. */
    wxFileConfig *config = new wxFileConfig(GetAppName(), GetVendorName(), ini.GetFullPath(),
                                            wxFileConfig::GetGlobalFileName(names.effective),
                                            wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
    delete wxConfigBase::Set(config);

    /* 11. Trace list, FIPS mode, dump level. */
    wxString traceList;
    if (m_isMainAgent)
        traceList = config->Read("Trace", kDefaultTrace);
    else
        traceList = config->Read(GetAppName() + ".Trace", wxString());
    if (config->HasEntry("FIPSMode"))
        m_dom->SetWx("app.fipsmode", config->Read("FIPSMode", wxString()));
    m_dom->SetWx("app.trace+", traceList);
    long dumpLevel = 0;
    config->Read("DumpLevel", &dumpLevel, 0L);
    m_dom->Set("app.fulldump", dumpLevel != 0);

    /* 12. SQLite settings of the root group. */
    wxString entry;
    long cookie = 0;
    for (bool more = config->GetFirstEntry(entry, cookie); more; more = config->GetNextEntry(entry, cookie)) {
        if (!entry.StartsWith(kSqlitePrefix))
            continue;
        wxLongLong_t number = 0;
        if (config->Read(entry, wxString()).ToLongLong(&number))
            m_dom->SetWx(entry, static_cast<int64_t>(number));
    }

    /* 13. SQLite. */
    ZvaCore::CSqliteDatabase::InitializeSQLite(m_dom);

    /* 14. The framework's own options. */
    return wxAppConsole::OnCmdLineParsed(parser);
}

void CAgentApp::OnUnhandledException()
{
    APPL_TRACE("OnUnhandledException()");
    wxString what = DescribeCurrentException();
    wxLogError("OnUnhandledException() - caught unhandled %s, terminating app.", what);
}
