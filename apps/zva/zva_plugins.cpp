/* Plug-in packages: removal, then installation (see zva_plugins.h for the rules).
 *
 * Each package is looked at before anything of it is applied: readable, trusted
 * (PackageTrustProblem), and a check pass over the archive whose callback accepts no
 * entry but records the first one whose way into the program folder crosses a link
 * already there. Only then does the real pass run, with the callback that deletes
 * (removal) or lets the archive reader extract (installation). */
#include "zva_plugins.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "zva_app.h"
#include "zva_core/agent_event.h"
#include "zva_core/dom.h"
#include "zva_core/log_trace.h"
#include "zva_core/system.h"

// Each object starts with this marker path; while it is absent, a package whose plug-in name is
// VMWARE is deleted instead of installed. SetVmwareMarker replaces the path.
const char *const CPluginPackages::kVmwareMarker = "/etc/zvva-bld";

namespace {

#define APPL_TRACE(...) ZVA_TRACE("Appl", __VA_ARGS__)
// The pointer lives only until the end of the full expression, so each use hands it straight to a
// call or copies it.
#define U8(s) ((s).utf8_str().data())

// Patterns match file names directly in the program folder. A package renamed to "<package>.done"
// no longer matches the install pattern, so it is not picked up again.
const char *const kInstallPattern = "*.zvp";
const char *const kRemovePattern = "*.zvu";
// Files matching this are deleted on every installation run, before any package is looked at.
const char *const kLeftoverPattern = "Agent-Core*";
// Matches both kinds of relay archive. The two prefixes tell them apart, since a name starting
// with "erelay" never starts with "relay".
const char *const kExtRelayPattern = "*relay.zve*";
const char *const kRelayName = "relay";
const char *const kEdgeRelayName = "edgerelay";
const char *const kExtRelayPrefix = "relay";
const char *const kExtEdgeRelayPrefix = "erelay";
const char *const kVmwareName = "VMWARE";
const char *const kDoneSuffix = ".done";
const char *const kCorePlugin = "zva_core";
const char *const kCoreDatabase = "zv_agent.db";
const char *const kNewVersionSetting = "zva_version_new";
const char *const kHeartbeatNow = "zva.HeartbeatNow";
const int kSuccessLevel = 5; /* notice */
const int kFailureLevel = 2; /* critical */

wxString FromUtf8(const std::string &s) { return wxString::FromUTF8(s.data(), s.size()); }

/* The first existing component of path below root that is a link ("" for none). The
 * last component is not looked at: deleting or replacing it never follows it. */
std::string LinkOnTheWay(const std::string &root, const std::string &path)
{
    // A path outside root is returned whole, so the check pass refuses it just as it would refuse
    // a link.
    if (path.compare(0, root.size(), root) != 0)
        return path;
    size_t pos = root.size();
    for (;;) {
        // Starting one past the root skips its own separator, so the root is never checked. With
        // root "/opt/bin" and path "/opt/bin/lib/x.so", only "/opt/bin/lib" is looked at. The next
        // search finds no '/', so the function returns "" and "x.so" itself is never checked.
        size_t slash = path.find('/', pos + 1);
        if (slash == std::string::npos)
            return std::string();
        std::string prefix = path.substr(0, slash);
        pos = slash;
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0)
            return std::string(); /* nothing further exists */
        if (S_ISLNK(st.st_mode))
            return prefix;
    }
}

} // namespace

wxString PluginNameFromFile(const wxString &path)
{
    // GetName drops the folder and the last extension. "/opt/bin/zvp-relay-1.2.zvp" becomes
    // "zvp-relay-1.2", then "relay-1.2" after the first '-', then "relay" before the next '-'.
    wxString name = wxFileName(path).GetName();
    int dash = name.Find('-');
    if (dash == wxNOT_FOUND)
        return name;
    wxString rest = name.Mid(static_cast<size_t>(dash) + 1);
    int next = rest.Find('-');
    return next == wxNOT_FOUND ? rest : rest.Left(static_cast<size_t>(next));
}

wxString PackageTrustProblem(const wxString &path)
{
    struct stat st;
    // lstat never follows a link, so a link to a trusted file is refused as not a regular file. A
    // failure, such as a missing file, returns the system's error text.
    if (lstat(U8(path), &st) != 0)
        return wxString::FromUTF8(strerror(errno));
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    // Ownership and write bits are checked separately: a trusted owner does not save a file that
    // the group or others may write.
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return wxString::Format("owned by user %ld", static_cast<long>(st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by group or others";
    return wxString();
}

CPluginPackages::CPluginPackages(ZvaCore::CDom *dom, const wxString &bin, const wxString &extDir)
    : m_dom(dom), m_bin(bin), m_extDir(extDir), m_vmwareMarker(kVmwareMarker)
{
}

wxArrayString CPluginPackages::List(const wxString &pattern) const
{
    // A missing program folder gives an empty list. The sort is what orders the packages by
    // ascending path and lets the last relay of a name win.
    wxArrayString files;
    if (wxDir::Exists(m_bin))
        wxDir::GetAllFiles(m_bin, &files, pattern, wxDIR_FILES);
    files.Sort();
    return files;
}

CPluginPackages *CPluginPackages::From(void *user) { return static_cast<CPluginPackages *>(user); }

bool CPluginPackages::CheckCallback(void *user, const ZvaCore::UnzipEntry *entry, const std::string &path)
{
    CPluginPackages *self = From(user);
    // A null user pointer makes every callback return false. A call without an entry gets true,
    // and only calls with an entry are examined.
    if (self == nullptr)
        return false;
    if (entry == nullptr)
        return true;
    if (self->m_linkFound.empty()) {
        std::string link = LinkOnTheWay(std::string(U8(self->m_bin)), path);
        if (!link.empty())
            self->m_linkFound = "entry '" + entry->name + "' goes through the link " + link;
    }
    return false; /* the check extracts nothing */
}

bool CPluginPackages::UninstallCallback(void *user, const ZvaCore::UnzipEntry *entry, const std::string &path)
{
    CPluginPackages *self = From(user);
    if (self == nullptr)
        return false;
    if (entry == nullptr)
        return true;
    return self->UninstallPluginZipCB(*entry, path);
}

bool CPluginPackages::InstallCallback(void *user, const ZvaCore::UnzipEntry *entry, const std::string &)
{
    CPluginPackages *self = From(user);
    if (self == nullptr)
        return false;
    if (entry == nullptr)
        return true;
    return self->InstallPluginZipCB(*entry);
}

bool CPluginPackages::UninstallPluginZipCB(const ZvaCore::UnzipEntry &entry, const std::string &path)
{
    APPL_TRACE("  removing: %s (%lu bytes)", entry.name.c_str(), static_cast<unsigned long>(entry.size));
    // Directories stay in place, and a file that is already gone (ENOENT) raises no error, so
    // removing a plug-in twice is quiet.
    if (!entry.directory && unlink(path.c_str()) != 0 && errno != ENOENT)
        wxLogSysError("Unable to delete %s", FromUtf8(path));
    return false; /* nothing is extracted */
}

bool CPluginPackages::InstallPluginZipCB(const ZvaCore::UnzipEntry &entry)
{
    APPL_TRACE("  extracting: %s (%lu bytes)", entry.name.c_str(), static_cast<unsigned long>(entry.size));
    // Returning true lets the archive reader extract the entry.
    return true;
}

bool CPluginPackages::MayApply(const wxString &path)
{
    wxString problem = PackageTrustProblem(path);
    if (problem.empty()) {
        // The field is cleared before each check so that a link found in an earlier package is not
        // blamed on this one. The check runs only on a package that passed the trust test.
        m_linkFound.clear();
        if (!ZvaCore::Unzip(std::string(U8(path)), std::string(U8(m_bin)), CheckCallback, this))
            return false; /* the archive reader said why */
        problem = FromUtf8(m_linkFound);
    }
    if (problem.empty())
        return true;
    wxLogWarning("Plugin file '%s' refused: %s", path, problem);
    return false;
}

void CPluginPackages::WriteEvent(int id, bool success, const wxString &path, int64_t nowMs)
{
    ZvaCore::CAgentEvent event;
    event.SetEventId(id);
    event.SetSeverity(ZvaCore::CAgentEvent::ToSeverity(success ? kSuccessLevel : kFailureLevel));
    // For example "relay|zvp-relay-1.2|/opt/bin/zvp-relay-1.2.zvp".
    wxString text = PluginNameFromFile(path) + "|" + wxFileName(path).GetName() + "|" + path;
    event.SetText(std::string(U8(text)));
    event.SetTimeMillis(nowMs);
    // The seconds come from integer division of the same instant, so 1500 ms gives 1 s.
    event.SetTimeSeconds(nowMs / 1000);
    m_dom->AgentEventWrite(event);
}

void CPluginPackages::AskForHeartbeat() { m_dom->Set(kHeartbeatNow, true); }

void CPluginPackages::UninstallOldPlugins()
{
    wxArrayString packages = List(kRemovePattern);
    // With no package there is no heartbeat request; otherwise one request follows the loop,
    // whatever the results.
    if (packages.empty())
        return;
    for (const wxString &path : packages) {
        int64_t now = ZvaCore::TimeNowMillis();
        wxString name = PluginNameFromFile(path);
        if (!wxFileName::IsFileReadable(path)) {
            wxLogWarning("Plugin file '%s' isn't readable", path);
            WriteEvent(kPluginRemoveFailed, false, path, now);
            continue;
        }
        APPL_TRACE("Removing files from %s", U8(path));
        // MayApply runs first and short-circuits, so a refused package never reaches the deleting
        // pass and stays in the folder.
        if (!MayApply(path) || !ZvaCore::Unzip(std::string(U8(path)), std::string(U8(m_bin)), UninstallCallback, this)) {
            WriteEvent(kPluginRemoveFailed, false, path, now);
            continue;
        }
        APPL_TRACE("Successfully removed files for plugin '%s'. Deleting '%s'", U8(name), U8(path));
        // The package is deleted only after its files, so a failed removal is tried again on the
        // next run.
        if (!wxRemoveFile(path))
            wxLogSysError("Unable to delete %s", path);
        WriteEvent(kPluginRemoved, true, path, now);
    }
    AskForHeartbeat();
}

void CPluginPackages::InstallNewPlugins()
{
    /* 1. - 2. The agent core's database, and leftovers of the agent core's packages. */
    std::string database = m_dom->GetPluginFile(kCorePlugin, kCoreDatabase);
    // The database path is read before anything is deleted. Leftovers are removed without checking
    // the result.
    for (const wxString &leftover : List(kLeftoverPattern))
        wxRemoveFile(leftover);

    /* 3. The relay and edge relay packages (the last of each name counts). */
    wxString relay, edgeRelay;
    for (const wxString &path : List(kInstallPattern)) {
        // The name is lower-cased, so "Relay" also counts as the relay. Because the list is
        // sorted, the path that sorts last wins.
        wxString name = PluginNameFromFile(path).Lower();
        if (name == kRelayName)
            relay = path;
        else if (name == kEdgeRelayName)
            edgeRelay = path;
    }

    /* 4. Both at once: neither. */
    if (!relay.empty() && !edgeRelay.empty()) {
        // relay and edgeRelay keep their paths after the deletion. Step 5 therefore only repeats
        // it, and step 6 drops no archive because both are set.
        wxLogWarning("Deleting %s and %s", relay, edgeRelay);
        wxRemoveFile(relay);
        wxRemoveFile(edgeRelay);
    }

    /* 5. An agent core that is being replaced installs neither. */
    std::string newVersion;
    // All three must hold: a known database path, the file present, and the new-version setting
    // retrievable.
    if (!database.empty() && wxFileName::FileExists(FromUtf8(database)) &&
        m_dom->SettingRetrieve(kNewVersionSetting, newVersion)) {
        if (!relay.empty())
            wxRemoveFile(relay);
        if (!edgeRelay.empty())
            wxRemoveFile(edgeRelay);
    }

    /* 6. The extension folder keeps no Lua archive of the other kind of relay. */
    if (!m_extDir.empty()) {
        wxFileName folder = wxFileName::DirName(m_extDir);
        // A relative extension folder is resolved against the program folder: "ext" with bin
        // "/opt/bin" gives "/opt/bin/ext".
        folder.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE, m_bin);
        wxString dir = folder.GetPath(wxPATH_GET_VOLUME);
        wxArrayString archives;
        if (wxDir::Exists(dir))
            wxDir::GetAllFiles(dir, &archives, kExtRelayPattern, wxDIR_FILES);
        archives.Sort();
        for (const wxString &archive : archives) {
            wxString name = wxFileName(archive).GetName();
            // An archive is dropped only when exactly one relay package is present and the archive
            // belongs to the other kind.
            bool drop = (name.StartsWith(kExtRelayPrefix) && !edgeRelay.empty() && relay.empty()) ||
                        (name.StartsWith(kExtEdgeRelayPrefix) && !relay.empty() && edgeRelay.empty());
            if (drop) {
                wxLogWarning("Deleting %s", archive);
                wxRemoveFile(archive);
            }
        }
    }

    /* 7. The packages left. */
    bool handled = false;
    // The folder is listed again, so packages deleted in steps 4 and 5 are not installed.
    for (const wxString &path : List(kInstallPattern)) {
        wxString name = PluginNameFromFile(path);
        // The comparison is case-sensitive. A skipped VMWARE package is deleted and does not count
        // as handled.
        if (name == kVmwareName && !wxFileName::Exists(m_vmwareMarker)) {
            wxLogInfo("Skip to install vmware plugin in agent mode.");
            wxRemoveFile(path);
            continue;
        }
        int64_t now = ZvaCore::TimeNowMillis();
        // This is set before the readability check, so an unreadable or refused package also leads
        // to a heartbeat request.
        handled = true;
        if (!wxFileName::IsFileReadable(path)) {
            wxLogWarning("Plugin file '%s' isn't readable", path);
            WriteEvent(kPluginInstallFailed, false, path, now);
            continue;
        }
        APPL_TRACE("Extracting files from %s", U8(path));
        if (!MayApply(path) || !ZvaCore::Unzip(std::string(U8(path)), std::string(U8(m_bin)), InstallCallback, this)) {
            WriteEvent(kPluginInstallFailed, false, path, now);
            continue;
        }
        APPL_TRACE("Successfully extracted files for plugin '%s'. Deleting '%s'", U8(name), U8(path));
        // The rename overwrites, so an older "<package>.done" is replaced.
        if (!wxRenameFile(path, path + kDoneSuffix, true))
            wxLogSysError("Unable to delete %s", path);
        WriteEvent(kPluginInstalled, true, path, now);
    }

    /* 8. */
    if (handled)
        AskForHeartbeat();
}

/* ---- the application's entry points ---- */

namespace {

// Builds a fresh object per call from "app.path.bin" and the application's extension folder, with
// the default marker path.
CPluginPackages PackagesOf(CAgentApp &app)
{
    std::string bin;
    app.GetDom()->Get("app.path.bin", bin);
    return CPluginPackages(app.GetDom(), FromUtf8(bin), app.ExtDir());
}

} // namespace

void CAgentApp::UninstallOldPlugins() { PackagesOf(*this).UninstallOldPlugins(); }

void CAgentApp::InstallNewPlugins() { PackagesOf(*this).InstallNewPlugins(); }
