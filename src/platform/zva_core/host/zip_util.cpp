/*
 * Checks the names stored in a minizip archive and reads the archive's current entry.
 * NormalizeEntryName turns a stored name into a '/'-joined relative path, or refuses it and sets a
 * reason text. CurrentEntryInfo fills a ZipEntryInfo from the current entry's header.
 * ReadCurrentEntry opens that entry, reads it with a size cap and closes it. The last two work on
 * whatever entry the archive is positioned at, so the caller moves to an entry first.
 */
#include "zip_util.h"

#include <sys/stat.h>

#include <vector>

namespace ZvaCore {

bool NormalizeEntryName(const std::string &name, std::string &relative, const char *&reason)
{
    relative.clear();
    if (name.empty()) {
        reason = "empty name";
        return false;
    }
    if (name[0] == '/') {
        reason = "absolute name";
        return false;
    }
    if (name.find('\\') != std::string::npos) {
        reason = "backslash in the name";
        return false;
    }
    size_t pos = 0;
    // The bound is <= rather than < so the part after the last '/' is still visited; once it is
    // taken, pos becomes size+1 and the loop ends. For example, "a//./b/" gives the parts "a", "",
    // ".", "b" and "", which yields "a/b".
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            reason = "\"..\" in the name";
            return false;
        }
        if (!relative.empty())
            relative += '/';
        relative += part;
    }
    if (relative.empty()) {
        reason = "no file name";
        return false;
    }
    return true;
}

bool CurrentEntryInfo(unzFile zf, ZipEntryInfo &info)
{
    unz_file_info64 fi;
    // The first call asks only for the header, to learn size_filename; the second call fills a
    // buffer of exactly that size plus a terminator.
    if (unzGetCurrentFileInfo64(zf, &fi, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    std::vector<char> name(fi.size_filename + 1, '\0');
    if (unzGetCurrentFileInfo64(zf, &fi, name.data(), static_cast<uLong>(name.size()), nullptr, 0,
                                nullptr, 0) != UNZ_OK)
        return false;
    info.name.assign(name.data(), fi.size_filename);
    if (info.name.find('\0') != std::string::npos)
        info.name.clear(); /* a NUL inside the name: refused as empty */
    info.size = fi.uncompressed_size;
    info.directory = !info.name.empty() && info.name.back() == '/';
    // Bit 0 of the general-purpose flag marks an encrypted entry.
    info.encrypted = (fi.flag & 1u) != 0;
    info.link = false;
    info.special = false;
    info.mode = 0;
    unsigned host = static_cast<unsigned>(fi.version >> 8) & 0xffu;
    unsigned attributes = static_cast<unsigned>(fi.external_fa >> 16) & 0xffffu;
    if (host == 3 && attributes != 0) { /* made on Unix: st_mode in the high half */
        unsigned type = attributes & S_IFMT;
        info.link = type == S_IFLNK;
        // Any file type other than regular, directory or link counts as special; a type of 0 does
        // not.
        info.special = type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK;
        if (type == S_IFDIR)
            info.directory = true;
        // Keeps the setuid, setgid and sticky bits along with the permissions.
        info.mode = attributes & 07777u;
    }
    return true;
}

bool ReadCurrentEntry(unzFile zf, std::string &data, uint64_t max, std::string &error)
{
    data.clear();
    if (unzOpenCurrentFile(zf) != UNZ_OK) {
        error = "cannot open the entry";
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        int n = unzReadCurrentFile(zf, buf, sizeof(buf));
        if (n < 0) {
            error = "damaged entry";
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // The limit is checked before appending, so data never grows beyond max. With max =
        // 100000, the second 65536-byte chunk would make 131072, so reading fails. With max = 0,
        // any non-empty entry fails.
        if (data.size() + static_cast<size_t>(n) > max) {
            error = "entry too large";
            ok = false;
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    // The entry is closed even after a failed read. Its CRC result is reported only when reading
    // succeeded, so an earlier error text is kept.
    int rc = unzCloseCurrentFile(zf);
    if (ok && rc == UNZ_CRCERROR) {
        error = "CRC mismatch";
        ok = false;
    } else if (ok && rc != UNZ_OK) {
        error = "damaged entry";
        ok = false;
    }
    return ok;
}

} // namespace ZvaCore
