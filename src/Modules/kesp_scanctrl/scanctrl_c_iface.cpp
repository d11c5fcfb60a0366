/* The engine versions file and the XSLT hook.
 *
 * engines.xml in the working folder lists the product's engine libraries, one element
 * per library under the root "Engines", each naming its file in a "soname" attribute.
 * Every engine start records the scan engine's version and the reputation engine's in
 * a table keyed by library file name and writes the table's texts into the "version"
 * attributes of the elements that name those libraries; everything else of the document
 * (other elements and attributes, comments, text) is written back as it was read.
 *
 * The file is never written in place: the new document goes to a temporary file in the
 * same folder, which is flushed to disk and then renamed over the old one, so a failed
 * write (a full disk, a folder we may not write) leaves the old file whole. The module
 * never creates the file: without one there is nothing to update.
 *
 * The table and the file are touched only from the creation of an engine manager, which
 * the module's control paths serialise: no lock here. */
#define SCANCTRL_LOG_SRC "scanctrl_c_iface"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <tinyxml2.h>

#include "kesp_utilVarnis/varnis_util.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* The file, relative to the working folder. */
const char kEnginesFile[] = "engines.xml";
const char kRootName[] = "Engines";
const char kSonameAttribute[] = "soname";
const char kVersionAttribute[] = "version";
/* Keys of the version table. */
const char kScanEngineLibrary[] = "libbrenic.so";
const char kReputationEngineLibrary[] = "libcvufe.so";

/* Library file name -> version text; at most the two keys above. */
std::map<std::string, std::string> &VersionTable()
{
    static std::map<std::string, std::string> table;
    return table;
}

/* Marks every element of the root whose first "soname" naming a library of the table
 * gets that library's version. */
void UpdateVersions(tinyxml2::XMLElement *root)
{
    const std::map<std::string, std::string> &table = VersionTable();
    for (tinyxml2::XMLElement *element = root->FirstChildElement(); element != nullptr;
         element = element->NextSiblingElement()) {
        for (const tinyxml2::XMLAttribute *attribute = element->FirstAttribute();
             attribute != nullptr; attribute = attribute->Next()) {
            if (strcmp(attribute->Name(), kSonameAttribute) != 0)
                continue;
            auto found = table.find(attribute->Value());
            if (found == table.end())
                continue;
            element->SetAttribute(kVersionAttribute, found->second.c_str());
            break;
        }
    }
}

/* The file the name leads to (a link is followed, so the link stays), or the name. */
std::string TargetPath(const char *name)
{
    char resolved[PATH_MAX];
    if (realpath(name, resolved) == nullptr)
        return name;
    return resolved;
}

/* Writes doc beside path and renames it over path: true when the new file is in place.
 * Every failure is logged once and leaves path as it was. */
bool SaveReplacing(tinyxml2::XMLDocument &doc, const std::string &path)
{
    struct stat old_stat;
    bool have_old = stat(path.c_str(), &old_stat) == 0;
    if (have_old && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        int error = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] Save %s failed: %s(%d)", path.c_str(), strerror(error),
                     error);
        return false;
    }

    std::string copy = path;
    std::string folder = dirname(&copy[0]);
    std::string temp = folder + "/.engines.xml.XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        int error = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] Save %s failed: create %s: %s(%d)", path.c_str(),
                     temp.c_str(), strerror(error), error);
        return false;
    }

    const char *step = nullptr;
    int error = 0;
    FILE *file = nullptr;
    if (have_old && fchmod(fd, old_stat.st_mode & 07777) != 0) {
        step = "chmod";
        error = errno;
    } else if (have_old && (old_stat.st_uid != geteuid() || old_stat.st_gid != getegid()) &&
               fchown(fd, old_stat.st_uid, old_stat.st_gid) != 0) {
        /* Another owner may not be given as an ordinary user: the file becomes ours. */
        SCANCTRL_LOG(KESP_LOG_WARNING, "[SCAN] %s keeps no owner %d:%d: %s(%d)", path.c_str(),
                     static_cast<int>(old_stat.st_uid), static_cast<int>(old_stat.st_gid),
                     strerror(errno), errno);
    }
    if (step == nullptr) {
        file = fdopen(fd, "w");
        if (file == nullptr) {
            step = "open";
            error = errno;
        } else {
            fd = -1; /* the stream owns it now */
            errno = 0;
            if (doc.SaveFile(file, false) != tinyxml2::XML_SUCCESS || ferror(file) != 0) {
                step = "write";
                error = errno != 0 ? errno : EIO;
            } else if (fflush(file) != 0 || fsync(fileno(file)) != 0) {
                step = "flush";
                error = errno;
            }
        }
    }
    if (file != nullptr && fclose(file) != 0 && step == nullptr) {
        step = "close";
        error = errno;
    }
    if (fd >= 0)
        close(fd);
    if (step == nullptr && rename(temp.c_str(), path.c_str()) != 0) {
        step = "rename";
        error = errno;
    }
    if (step != nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] Save %s failed: %s: %s(%d)", path.c_str(), step,
                     strerror(error), error);
        if (unlink(temp.c_str()) != 0)
            SCANCTRL_LOG(KESP_LOG_WARNING, "[SCAN] remove %s failed: %s(%d)", temp.c_str(),
                         strerror(errno), errno);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

void SetScanEngineVersion(const char *version)
{
    if (version == nullptr)
        return;
    VersionTable()[kScanEngineLibrary] = version;
}

void WriteEngineVersions(void)
{
    std::string reputation;
    if (VarnisUtil::GetInstance()->GetVersion(reputation))
        VersionTable()[kReputationEngineLibrary] = reputation;

    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLError rc = doc.LoadFile(kEnginesFile);
    if (rc != tinyxml2::XML_SUCCESS) {
        SCANCTRL_LOG(KESP_LOG_ERR, "Parse engines.xml failed, rc=%d", static_cast<int>(rc));
        return;
    }
    tinyxml2::XMLElement *root = doc.FirstChildElement();
    if (root == nullptr || strcmp(root->Name(), kRootName) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "Invalid root element");
        return;
    }
    UpdateVersions(root);
    SaveReplacing(doc, TargetPath(kEnginesFile));
}

void ClearEngineVersions(void) { VersionTable().clear(); }

int xslt_init(void) { return 0; }

int xslt_transform(const char *, const char *, void *, xslt_result_func, xslt_final_func)
{
    return 0;
}

void xslt_fini(void) {}

}  // extern "C"
