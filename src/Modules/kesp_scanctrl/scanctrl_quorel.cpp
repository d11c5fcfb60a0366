/* Suspicious-object (quorel) list files: "QuorelListCDF.dat" and "QuorelListUDF.dat",
 * written by the command handler in the working folder and handed to the scan engine.
 *
 * File: a 32-bit entry count, then that many 64-byte entries, every integer big-endian
 * (the writer's order on every platform). Of an entry the filter CRC (bytes 0-3), the
 * detected action (8-11), the SHA-1 (24-43, raw) and 17 bytes of the virus name (44-60)
 * are read. Engine record: the engine's quorel header and 48-byte entries in native order
 * (brenic/brenic.h), the virus name's last three bytes zero.
 *
 * A count below 0, or larger than the bytes after it could hold (entries rounded up, so
 * that a cut last entry still counts), loads nothing: the record's size is bounded by the
 * file's before it is allocated. A count that fits may still meet the end of the file;
 * the entries not read then stay zero, as the engine has always been given them. */
#define SCANCTRL_LOG_SRC "scanctrl_quorel"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "brenic/brenic.h"
#include "kespcommon/kesp_file.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* File layout. */
constexpr size_t kCountSize = 4;
constexpr size_t kFileEntrySize = 64;
constexpr size_t kCrcOffset = 0;
constexpr size_t kActionOffset = 8;
constexpr size_t kSha1Offset = 24;
constexpr size_t kSha1Size = 20;
constexpr size_t kNameOffset = 44;
constexpr size_t kNameCopied = 17;
/* Engine record. */
constexpr uint32_t kRecordVersion = 1;

static_assert(kSha1Offset + kSha1Size <= kFileEntrySize, "file entry layout");
static_assert(kNameOffset + kNameCopied <= kFileEntrySize, "file entry layout");
static_assert(kNameCopied < sizeof(KXQUORELENTRY::qe_VirusName), "name stays terminated");
static_assert(sizeof(KXQUORELENTRY::qe_Sha1) == kSha1Size, "SHA-1 size");

/* The one place where the file's byte order is read. */
uint32_t ReadBigEndian32(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

const char *ListName(int source_type) { return source_type == SCTRL_QUOREL_CDF ? "CDF" : "UDF"; }

/* The error number of a short fread: the stream's error, or 0 at the end of the file. */
int ReadError(FILE *file)
{
    if (ferror(file) == 0)
        return 0;
    return errno != 0 ? errno : EIO;
}

void CloseList(FILE *file, const char *path)
{
    if (fclose(file) != 0)
        SCANCTRL_LOG(KESP_LOG_WARNING, "[SCAN] close %s failed: %s(%d)", path, strerror(errno),
                     errno);
}

void dump_quorel_list(const KXQUORELHEADER *header, const KXQUORELENTRY *entries)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[%s] QuorelList Header: sourceType=%s count: %d", __func__,
                 header->qh_SourceType == SCTRL_QUOREL_CDF ? "CDF_TYPE" : "UDF_TYPE",
                 static_cast<int>(header->qh_Count));
    for (uint32_t i = 0; i < header->qh_Count; i++) {
        const KXQUORELENTRY &entry = entries[i];
        char sha1[2 * kSha1Size + 1];
        for (size_t b = 0; b < kSha1Size; b++)
            snprintf(sha1 + 2 * b, 3, "%02x", entry.qe_Sha1[b]);
        SCANCTRL_LOG(KESP_LOG_DEBUG,
                     "[%s][%.6d] VirusName=%s, FilterCRC=0x%.8X, SHA1=%s, DetectedAction=%d",
                     __func__, static_cast<int>(i), entry.qe_VirusName, entry.qe_FilterCrc, sha1,
                     static_cast<int>(entry.qe_Action));
    }
}

}  // namespace

extern "C" {

int load_quorel_list(KXHANDLE engine, const char *path, int source_type)
{
    const char *kind = ListName(source_type);
    FILE *file = kesp_file_fopen(path, "rb");
    if (file == nullptr) {
        int error = errno;
        if (error == ENOENT) {
            SCANCTRL_LOG(KESP_LOG_INFO, "[%s] No %s rules configured.", __func__, kind);
            return 0;
        }
        SCANCTRL_LOG(KESP_LOG_ERR, "[%s] Open %s failed: rc=%d, %s(%d)", __func__, path, -error,
                     kesp_file_strerror(error), error);
        return -error;
    }

    uint8_t count_bytes[kCountSize];
    errno = 0;
    if (fread(count_bytes, 1, sizeof(count_bytes), file) != sizeof(count_bytes)) {
        int error = ReadError(file);
        SCANCTRL_LOG(KESP_LOG_ERR, "[%s] Read quorel list count failed: rc=%d, %s(%d)", __func__,
                     -error, strerror(error), error);
        CloseList(file, path);
        return -error;
    }
    int32_t count = static_cast<int32_t>(ReadBigEndian32(count_bytes));
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[%s] Total %s entries is %d", __func__, kind,
                 static_cast<int>(count));

    struct stat st;
    if (fstat(fileno(file), &st) != 0) {
        int error = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "[%s] Stat %s failed: rc=%d, %s(%d)", __func__, path, -error,
                     strerror(error), error);
        CloseList(file, path);
        return -error;
    }
    uint64_t after_count =
        st.st_size > static_cast<off_t>(kCountSize) ? static_cast<uint64_t>(st.st_size) - kCountSize : 0;
    uint64_t most = (after_count + kFileEntrySize - 1) / kFileEntrySize;
    uint64_t most_in_record = (UINT32_MAX - sizeof(KXQUORELHEADER)) / sizeof(KXQUORELENTRY);
    if (count < 0 || static_cast<uint64_t>(count) > most ||
        static_cast<uint64_t>(count) > most_in_record) {
        SCANCTRL_LOG(KESP_LOG_ERR,
                     "[%s] %s entry count %d refused: %s holds at most %" PRIu64 " entries",
                     __func__, kind, static_cast<int>(count), path, most);
        CloseList(file, path);
        return -EINVAL;
    }

    size_t size = sizeof(KXQUORELHEADER) + static_cast<size_t>(count) * sizeof(KXQUORELENTRY);
    auto *record = static_cast<uint8_t *>(calloc(1, size));
    if (record == nullptr) {
        int error = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "[%s] Allocate memory for QuorelList failed: rc=%d, %s(%d)",
                     __func__, -1, strerror(error), error);
        CloseList(file, path);
        return -1;
    }
    KXQUORELHEADER header;
    header.qh_HeaderSize = sizeof(KXQUORELHEADER);
    header.qh_Count = static_cast<uint32_t>(count);
    header.qh_Version = kRecordVersion;
    header.qh_SourceType = static_cast<uint16_t>(source_type);
    memcpy(record, &header, sizeof(header));
    auto *entries = reinterpret_cast<KXQUORELENTRY *>(record + sizeof(KXQUORELHEADER));

    for (int32_t i = 0; i < count; i++) {
        uint8_t bytes[kFileEntrySize];
        errno = 0;
        if (fread(bytes, 1, sizeof(bytes), file) != sizeof(bytes)) {
            int error = ReadError(file);
            SCANCTRL_LOG(KESP_LOG_ERR, "[LOAD SOLIST] Read QuorelList entry failed: rc=%d, %s(%d)",
                         -error, strerror(error), error);
            if (error != 0) {
                CloseList(file, path);
                free(record);
                return -error;
            }
            break;
        }
        KXQUORELENTRY &entry = entries[i];
        entry.qe_FilterCrc = ReadBigEndian32(bytes + kCrcOffset);
        memcpy(entry.qe_Sha1, bytes + kSha1Offset, kSha1Size);
        entry.qe_Action = ReadBigEndian32(bytes + kActionOffset);
        memcpy(entry.qe_VirusName, bytes + kNameOffset, kNameCopied);
    }

    if (KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        dump_quorel_list(&header, entries);

    int rc = KXLoadQuorelList(engine, static_cast<uint32_t>(size), record);
    if (rc == 0)
        SCANCTRL_LOG(KESP_LOG_INFO, "KXLoadQuorelList() succeeded, rc=%d", rc);
    else
        SCANCTRL_LOG(KESP_LOG_ERR, "KXLoadQuorelList() failed, rc=%d", rc);
    free(record);
    CloseList(file, path);
    return rc;
}

}  // extern "C"
