/* The Lua archive search path: which ".zve" archives the agent's Lua loader reads,
 * in order: the fixed archives of the "zva_core" folder, then every pattern of
 * the zippath list (with the extension folder and its "p" twin appended), each
 * expanded and matched against the files of its folder. */
#include <wx/confbase.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "zva_app.h"
#include "zva_core/dom.h"
#include "zva_core/log_trace.h"
#include "zva_rules.h"
#include "zva_zippath.h"

namespace {

const char *const kArchiveExt = "zve";
const char *const kFixedArchive = "zva";
const char *const kCoreFolder = "zva_core";

#define APPL_TRACE(...) ZVA_TRACE("Appl", __VA_ARGS__)

/* UTF-8 text of a wxString, alive until the end of the full expression. */
#define U8(s) ((s).utf8_str().data())

/* spec made absolute against bin (dots and "~" resolved). */
wxFileName Absolute(const wxString &spec, const wxString &bin)
{
    wxFileName name(spec);
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE, bin);
    return name;
}

void AppendTo(wxString &list, const wxString &item)
{
    if (!list.empty())
        list += ';';
    list += item;
}

} // namespace

wxString ExpandZippathList(const wxString &bin, const wxString &appName, const wxString &extDir,
                           wxString &zipPath)
{
    wxString result;

    /* 1. The fixed archives: plain file names in the folder, never patterns; a name
     * with a path in it names no archive of that folder. */
    wxString core = bin + wxFILE_SEP_PATH + kCoreFolder + wxFILE_SEP_PATH;
    wxString own = core + appName + "." + kArchiveExt;
    wxString shared = core + kFixedArchive + "." + kArchiveExt;
    if (appName.Find(wxFILE_SEP_PATH) == wxNOT_FOUND && wxFileName::FileExists(own))
        AppendTo(result, own);
    if (appName != kFixedArchive && wxFileName::FileExists(shared))
        AppendTo(result, shared);

    /* 2. The extension folder and its twin named with a trailing "p". */
    if (!extDir.empty()) {
        wxString folder = extDir;
        while (folder.length() > 1 && folder.EndsWith(wxFILE_SEP_PATH))
            folder.RemoveLast();
        const wxString folders[2] = {folder, folder + "p"};
        for (const wxString &dir : folders) {
            wxFileName spec = Absolute(dir + wxFILE_SEP_PATH + "*." + kArchiveExt, bin);
            if (spec.DirExists())
                AppendTo(zipPath, spec.GetFullPath());
        }
    }

    /* 3. - 4. The zippath list. */
    APPL_TRACE("zipFilespec: %s", U8(zipPath));
    if (!zipPath.empty()) {
        wxArrayString specs;
        Tokenize(specs, zipPath, ";");
        for (const wxString &written : specs) {
            wxString expanded = wxExpandEnvVars(written);
            wxFileName spec(expanded);
            if (spec.IsRelative())
                spec = Absolute(expanded, bin);
            wxArrayString files;
            wxString dir = spec.GetPath(wxPATH_GET_VOLUME);
            if (wxFileName::IsDirReadable(dir) && !spec.GetFullName().empty())
                wxDir::GetAllFiles(dir, &files, spec.GetFullName(), wxDIR_FILES);
            files.Sort();
            if (files.empty() && spec.GetFullName().find_first_of("*?") == wxString::npos)
                wxLogWarning("%s: no matches", written);
            for (const wxString &file : files) {
                if (wxFileName::IsFileReadable(file)) {
                    AppendTo(result, file);
                    APPL_TRACE("Adding extension file '%s' to the search path.", U8(file));
                } else {
                    wxLogWarning("Extension file '%s' isn't readable", file);
                }
            }
        }
    }
    return result;
}

void CAgentApp::ExpandZippath()
{
    std::string bin;
    m_dom->Get("app.path.bin", bin);
    wxString list = ExpandZippathList(wxString::FromUTF8(bin.c_str()), GetAppName(), m_extDir, m_zipPath);
    if (!list.empty()) {
        m_dom->SetWx(ZvaCore::CDom::kZippathKey, list);
        APPL_TRACE("app.lua.zippath '%s' ", U8(list));
    } else {
        APPL_TRACE("app.lua.zippath empty ");
    }
}
