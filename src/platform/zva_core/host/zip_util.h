/* What the archive reader (unzip.cpp) and the Lua archive loader (dom_loader.cpp)
 * share: entry-name checks and reading one entry. */
#ifndef ZVA_HOST_ZIP_UTIL_H
#define ZVA_HOST_ZIP_UTIL_H

#include <stdint.h>

#include <string>

#include <minizip/unzip.h>

namespace ZvaCore {

/* Checks an entry name and gives its relative path: '/'-separated components,
 * without "." components and empty ones. Refused (false, reason set): an empty name,
 * a leading '/', a '\\' anywhere, a ".." component, a name that is only "." parts. */
bool NormalizeEntryName(const std::string &name, std::string &relative, const char *&reason);

/* Facts of the current entry of an open archive. */
struct ZipEntryInfo {
    std::string name;
    uint64_t size = 0;
    bool directory = false;
    bool encrypted = false;
    bool link = false;    /* a symbolic link recorded by a Unix zip */
    bool special = false; /* a device, fifo or socket recorded by a Unix zip */
    unsigned mode = 0;    /* Unix permission bits when recorded, else 0 */
};

/* Reads the facts of the current entry; false when the archive is damaged. */
bool CurrentEntryInfo(unzFile zf, ZipEntryInfo &info);

/* Reads the whole current entry (at most max bytes) and checks its CRC. */
bool ReadCurrentEntry(unzFile zf, std::string &data, uint64_t max, std::string &error);

} // namespace ZvaCore

#endif
