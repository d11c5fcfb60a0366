/*
 * Builds zip archives through minizip entry by entry, each with its own Unix mode, optional
 * password and choice of stored or deflated data, and damages an existing archive's first entry by
 * flipping one bit of its data in place. Failures go to GoogleTest as non-fatal failures and show
 * as a false return.
 */
#include "zv_zip_writer.h"

#include <string.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <minizip/zip.h>

bool WriteZip(const std::string &path, const std::vector<ZipItem> &items)
{
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (zf == nullptr) {
        ADD_FAILURE() << "cannot create zip " << path;
        return false;
    }
    bool ok = true;
    for (const ZipItem &item : items) {
        zip_fileinfo info;
        memset(&info, 0, sizeof(info));
        // The Unix mode sits in the upper 16 bits of the external attributes; for example S_IFLNK
        // | 0777 (octal 0120777) becomes 0xA1FF0000.
        info.external_fa = static_cast<uLong>(item.unixMode) << 16;
        // The high byte 3 marks a Unix host, which readers check before taking the mode from
        // external_fa; 20 is format version 2.0.
        uLong madeBy = item.unixMode != 0 ? (3u << 8) | 20u : 20u;
        const char *password = item.password.empty() ? nullptr : item.password.c_str();
        // The CRC is computed up front because minizip needs it to build the encryption header
        // before any data is written.
        uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(item.data.data()),
                          static_cast<uInt>(item.data.size()));
        int rc = zipOpenNewFileInZip4_64(zf, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                         item.stored ? 0 : Z_DEFLATED,
                                         item.stored ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                         DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, password, crc, madeBy, 0, 0);
        if (rc != ZIP_OK) {
            ADD_FAILURE() << "cannot add " << item.name << " to " << path;
            ok = false;
            break;
        }
        // Nothing is written for empty data, so a folder entry such as "dir/" has no body.
        if (!item.data.empty() &&
            zipWriteInFileInZip(zf, item.data.data(), static_cast<unsigned>(item.data.size())) != ZIP_OK) {
            ADD_FAILURE() << "cannot write " << item.name << " to " << path;
            ok = false;
        }
        if (zipCloseFileInZip(zf) != ZIP_OK) {
            ADD_FAILURE() << "cannot close " << item.name << " in " << path;
            ok = false;
        }
        if (!ok)
            break;
    }
    // The archive is closed even after a failed entry, so the central directory is written and the
    // handle released.
    if (zipClose(zf, nullptr) != ZIP_OK) {
        ADD_FAILURE() << "cannot finish zip " << path;
        ok = false;
    }
    return ok;
}

bool CorruptFirstEntryData(const std::string &path)
{
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    /* Local header: 30 bytes, then the name and extra field, then the data. */
    if (bytes.size() < 30 || bytes.compare(0, 4, "PK\x03\x04") != 0) {
        ADD_FAILURE() << path << " is not a zip archive";
        return false;
    }
    size_t nameLen = static_cast<unsigned char>(bytes[26]) | (static_cast<unsigned char>(bytes[27]) << 8);
    size_t extraLen = static_cast<unsigned char>(bytes[28]) | (static_cast<unsigned char>(bytes[29]) << 8);
    // Example: a first entry named "a.txt" with no extra field has its data at 30 + 5 + 0 = 35;
    // the name and extra lengths are little-endian 16-bit values at offsets 26 and 28.
    size_t data = 30 + nameLen + extraLen;
    if (data >= bytes.size()) {
        ADD_FAILURE() << path << ": first entry has no data";
        return false;
    }
    // XOR with 1 flips the lowest bit, so the byte always changes.
    bytes[data] = static_cast<char>(bytes[data] ^ 0x01);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state after the write tells whether the whole file was rewritten.
    return static_cast<bool>(out);
}
