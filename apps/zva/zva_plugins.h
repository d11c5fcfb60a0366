/* Plug-in packages of the agent: zip files dropped into the program folder. A ".zvu"
 * package removes a plug-in (every file it lists is deleted from the program folder),
 * a ".zvp" package installs one (its content is unpacked over the program folder and
 * the package renamed to "<package>.done"). Removal runs first, then installation,
 * each over the packages in ascending order of their paths; every package handled is
 * recorded as an agent event and asks for an immediate heartbeat ("zva.HeartbeatNow").
 *
 * What lands in the program folder runs as root later, so a package is applied only
 * when it is a regular file owned by root or by the running user and writable by
 * nobody else, and only when none of its entries would reach a place through a link
 * in the program folder (the archive reader itself refuses names that leave the folder
 * and link entries). A package refused for any of these reasons gets its failure event
 * and stays where it is. */
#ifndef ZVA_PLUGINS_H
#define ZVA_PLUGINS_H

#include <stdint.h>

#include <string>

#include <wx/arrstr.h>
#include <wx/string.h>

namespace ZvaCore {
class CDom;
struct UnzipEntry;
} // namespace ZvaCore

/* Agent events of the packages. */
enum PluginEvent {
    kPluginInstalled = 5101,
    kPluginInstallFailed = 5102,
    kPluginRemoved = 5105,
    kPluginRemoveFailed = 5106,
};

/* The plug-in name in a package's file name "<prefix>-<name>[-<more>].<ext>": the text
 * after the first '-' up to the next one; a name without '-' is used whole. */
wxString PluginNameFromFile(const wxString &path);

/* Why a package may not be applied (empty when it may): it is not a regular file
 * (links included), belongs to neither root nor the running user, or group or others
 * may write it. */
wxString PackageTrustProblem(const wxString &path);

class CPluginPackages {
public:
    static const char *const kVmwareMarker; /* "/etc/zvva-bld" */

    /* bin: the program folder; extDir: the extension folder of Lua archives (may be
     * empty or relative to bin). The settings tree gets the events and the heartbeat
     * request. */
    CPluginPackages(ZvaCore::CDom *dom, const wxString &bin, const wxString &extDir);

    /* Where the marker of the virtual appliance is looked for (tests). */
    void SetVmwareMarker(const wxString &path) { m_vmwareMarker = path; }

    void UninstallOldPlugins();
    void InstallNewPlugins();

private:
    /* The files of the program folder matching pattern, sorted. */
    wxArrayString List(const wxString &pattern) const;
    /* The package is readable and trusted, and no entry goes through a link. */
    bool MayApply(const wxString &path);
    void WriteEvent(int id, bool success, const wxString &path, int64_t nowMs);
    void AskForHeartbeat();

    static CPluginPackages *From(void *user);
    static bool UninstallCallback(void *user, const ZvaCore::UnzipEntry *entry, const std::string &path);
    static bool InstallCallback(void *user, const ZvaCore::UnzipEntry *entry, const std::string &path);
    static bool CheckCallback(void *user, const ZvaCore::UnzipEntry *entry, const std::string &path);
    bool UninstallPluginZipCB(const ZvaCore::UnzipEntry &entry, const std::string &path);
    bool InstallPluginZipCB(const ZvaCore::UnzipEntry &entry);

    ZvaCore::CDom *m_dom;
    wxString m_bin;
    wxString m_extDir;
    wxString m_vmwareMarker;
    std::string m_linkFound; /* set by the check pass: the first link on an entry's way */
};

#endif
