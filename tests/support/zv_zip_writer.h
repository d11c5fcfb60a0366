/* Zip archives for tests (library zv_test_support_zip, on minizip): plug-in packages,
 * Lua archives and hostile archives (names that leave the folder, links, encrypted
 * entries, damaged data). */
#ifndef ZV_ZIP_WRITER_H
#define ZV_ZIP_WRITER_H

#include <string>
#include <utility>
#include <vector>

struct ZipItem {
    ZipItem(std::string n, std::string d, unsigned mode = 0, std::string pw = std::string(), bool store = false)
        : name(std::move(n)), data(std::move(d)), unixMode(mode), password(std::move(pw)), stored(store)
    {
    }
    std::string name; /* stored as is: "../x", "/abs" and "dir/" are all allowed */
    std::string data;
    /* Unix st_mode recorded for the entry (with a Unix "made by"), 0 for none:
     * S_IFLNK | 0777 makes a link whose target is data. */
    unsigned unixMode = 0;
    std::string password; /* non-empty: the entry is encrypted */
    bool stored = false;  /* no compression */
};

/* Writes the archive; a failure is reported to GoogleTest and returns false. */
bool WriteZip(const std::string &path, const std::vector<ZipItem> &items);

/* Flips one byte of the first entry's stored data (the CRC no longer matches). */
bool CorruptFirstEntryData(const std::string &path);

#endif
