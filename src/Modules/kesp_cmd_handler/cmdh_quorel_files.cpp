/* Suspicious-object list files (format in cmdh_parse.h).
 *
 * A list is written to its temporary file and compared with the final file in blocks
 * of 1024 bytes; only a different content replaces the final file (fsync, then rename,
 * then fsync of the folder), so the scan engine's view changes only when the agent's
 * list does, and a reader or a crash sees either the old or the new complete file. An
 * empty list is no file: both files are deleted. A write failure leaves the final file
 * as it was and removes the temporary one. The entries come from the agent's list in
 * its order, split by source type (0: CDF, any other: UDF). */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cmdh_convert.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"

namespace {

/* Both files are read in blocks of this size: the outcome is that of any block size (a
 * difference anywhere, or in length, makes them differ), and 1 KiB blocks made a list
 * of 100 000 entries 12 500 reads. */
constexpr size_t kCompareBlock = 64 * 1024;
/* Entries per write(2) of the writer. */
constexpr size_t kEntriesPerWrite = 1024;
constexpr mode_t kFileMode = 0666; /* and the umask, as a plain create */

/* Writes all of length; 0 or an error number. */
int WriteAll(int fd, const uint8_t *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

/* Reads up to length bytes, fewer only at the end; the count, or -errno. */
ssize_t ReadBlock(int fd, uint8_t *data, size_t length)
{
    size_t got = 0;
    while (got < length) {
        ssize_t n = read(fd, data + got, length - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

/* Opens a file to compare: fd, -1 when absent, -2 on another failure (logged). */
int OpenToCompare(const char *name)
{
    int fd = kesp_file_open(name, O_RDONLY, 0);
    if (fd >= 0)
        return fd;
    int error = errno;
    if (error == ENOENT)
        return -1;
    KESP_LOG(KESP_LOG_WARNING, "[%s] Open file %s to compare failed: %s(%d)", "write_quorel_list_data",
             name, kesp_file_strerror(error), error);
    return -2;
}

/* True when both files are absent, or both present with the same bytes. A file that
 * cannot be read compares different (the new list is then put in place). */
bool SameContent(const char *a_name, const char *b_name)
{
    int a = OpenToCompare(a_name);
    int b = OpenToCompare(b_name);
    bool same = false;
    if (a == -1 && b == -1) {
        same = true;
    } else if (a >= 0 && b >= 0) {
        /* on the heap: the command handler runs on pool threads with small stacks */
        std::unique_ptr<uint8_t[]> blocks(new (std::nothrow) uint8_t[2 * kCompareBlock]);
        uint8_t *block_a = blocks.get();
        uint8_t *block_b = block_a != nullptr ? block_a + kCompareBlock : nullptr;
        struct stat st_a, st_b;
        if (block_a == nullptr || (fstat(a, &st_a) == 0 && fstat(b, &st_b) == 0 && S_ISREG(st_a.st_mode) &&
                                   S_ISREG(st_b.st_mode) && st_a.st_size != st_b.st_size)) {
            close(a);
            close(b);
            return false; /* no room to compare, or lengths that differ */
        }
        for (;;) {
            ssize_t na = ReadBlock(a, block_a, kCompareBlock);
            ssize_t nb = ReadBlock(b, block_b, kCompareBlock);
            if (na < 0 || nb < 0) {
                int error = static_cast<int>(na < 0 ? -na : -nb);
                KESP_LOG(KESP_LOG_WARNING, "[%s] Read %s failed: %s(%d)", "write_quorel_list_data",
                         na < 0 ? a_name : b_name, strerror(error), error);
                break;
            }
            if (na != nb || memcmp(block_a, block_b, static_cast<size_t>(na)) != 0)
                break;
            if (na == 0) {
                same = true;
                break;
            }
        }
    }
    if (a >= 0)
        close(a);
    if (b >= 0)
        close(b);
    return same;
}

/* 0 when the file is gone (or was never there), else the error number (logged). */
int RemoveFile(const char *name)
{
    if (unlink(name) == 0 || errno == ENOENT)
        return 0;
    int error = errno;
    KESP_LOG(KESP_LOG_WARNING, "[%s] Delete %s failed: %s(%d)", "write_quorel_list_data", name,
             strerror(error), error);
    return error;
}

/* Makes a finished rename durable; a failure only costs durability (logged). */
void SyncFolderOf(const char *name)
{
    std::string folder(name);
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash == 0 ? 1 : slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0)
        KESP_LOG(KESP_LOG_WARNING, "[%s] Sync folder %s failed: %s(%d)", "write_quorel_list_data",
                 folder.c_str(), strerror(errno), errno);
    if (fd >= 0)
        close(fd);
}

/* Creates tmp_name with the count and the entries; the open descriptor in *fd_out, or
 * minus the error number (logged). */
int WriteList(const char *tmp_name, const std::vector<quorel_config *> &entries, int *fd_out)
{
    const char *tag = "write_quorel_list_data";
    int fd = open(tmp_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        int error = errno;
        KESP_LOG(KESP_LOG_ERR, "[%s] Open file %s failed: %s(%d)", tag, tmp_name, strerror(error),
                 error);
        return -error;
    }
    uint8_t count[4];
    uint32_t n = static_cast<uint32_t>(entries.size());
    count[0] = static_cast<uint8_t>(n >> 24);
    count[1] = static_cast<uint8_t>(n >> 16);
    count[2] = static_cast<uint8_t>(n >> 8);
    count[3] = static_cast<uint8_t>(n);
    int error = WriteAll(fd, count, sizeof(count));
    if (error != 0) {
        KESP_LOG(KESP_LOG_ERR, "[%s] Write count to file %s failed: %s(%d)", tag, tmp_name,
                 strerror(error), error);
        close(fd);
        return -error;
    }
    std::vector<uint8_t> buffer(kEntriesPerWrite * QUOREL_ENTRY_SIZE);
    for (size_t first = 0; first < entries.size(); first += kEntriesPerWrite) {
        size_t chunk = entries.size() - first < kEntriesPerWrite ? entries.size() - first : kEntriesPerWrite;
        for (size_t i = 0; i < chunk; i++)
            quorel_entry_encode(entries[first + i], buffer.data() + i * QUOREL_ENTRY_SIZE);
        error = WriteAll(fd, buffer.data(), chunk * QUOREL_ENTRY_SIZE);
        if (error != 0) {
            KESP_LOG(KESP_LOG_ERR, "[%s] Write entry to file %s failed: %s(%d)", tag, tmp_name,
                     strerror(error), error);
            close(fd);
            return -error;
        }
    }
    *fd_out = fd;
    return 0;
}

/* Text of an item attribute cut to `most` bytes into *out; empty when it cannot be
 * converted. */
void Cut(const wxString &text, size_t most, std::string *out)
{
    if (!cmdh_agent_text(text, out))
        out->clear();
    else if (out->size() > most)
        out->resize(most);
}

}  // namespace

bool convert_quorel_list_config(const ZvaCore::XMLObjectList &list, std::vector<quorel_config *> &cdf,
                                std::vector<quorel_config *> &udf)
{
    const char *tag = "convert_quorel_list_config";
    KESP_LOG(KESP_LOG_NOTICE, "[%s] Total SuspiciousObjects entries is %d", tag, count_idobject(list));
    std::string crc, sha1, name; /* reused: their room stays from item to item */
    for (ZvaCore::XMLObject *object : list.Children()) {
        auto *item = dynamic_cast<const ZvaPluginAm::CSuspiciousObject *>(object);
        if (item == nullptr)
            continue;
        Cut(item->FilterCRC.Get(), QUOREL_TEXT_MAX, &crc);
        Cut(item->SHA1.Get(), QUOREL_TEXT_MAX, &sha1);
        Cut(item->RuleName.Get(), QUOREL_NAME_MAX, &name);
        errno = 0;
        auto *entry = static_cast<quorel_config *>(calloc(1, sizeof(quorel_config)));
        bool stored = false;
        if (entry != nullptr) {
            quorel_make_entry(entry, name.c_str(), crc.c_str(), sha1.c_str(),
                              static_cast<int32_t>(item->Action.Get()), item->SourceType.Get(),
                              item->ExpireTime.Get());
            try {
                (entry->SourceType == 0 ? cdf : udf).push_back(entry);
                stored = true;
            } catch (const std::bad_alloc &) {
                free(entry);
                errno = ENOMEM;
            }
        }
        if (!stored) {
            int error = errno != 0 ? errno : ENOMEM;
            KESP_LOG(KESP_LOG_ERR, "[%s] Memory allocation for entry failed, %s(%d)", tag,
                     strerror(error), error);
            quorel_free_entries(cdf);
            quorel_free_entries(udf);
            return false;
        }
        KESP_LOG(KESP_LOG_DEBUG,
                 "[%s] RuleName=%s FilterCRC=%s, SHA1=%s, DetectedAction=%d, SourceType=%d, "
                 "ExpireTime=%lld",
                 tag, entry->RuleName, crc.c_str(), sha1.c_str(), static_cast<int>(entry->DetectedAction),
                 static_cast<int>(entry->SourceType), static_cast<long long>(entry->ExpireTime));
    }
    return true;
}

int write_quorel_list_data(const char *tmp_name, const char *final_name,
                           const std::vector<quorel_config *> &entries, int &lists_changed)
{
    const char *tag = "write_quorel_list_data";
    if (tmp_name == nullptr || final_name == nullptr)
        return -EINVAL;
    if (entries.size() > static_cast<size_t>(INT32_MAX)) {
        KESP_LOG(KESP_LOG_ERR, "[%s] Too many entries for %s: %zu", tag, final_name, entries.size());
        return -EOVERFLOW;
    }
    int count = static_cast<int>(entries.size());
    int fd = -1;
    int rc = count > 0 ? WriteList(tmp_name, entries, &fd) : 0;
    if (rc != 0) {
        KESP_LOG(KESP_LOG_ERR, "[%s] Write %s failed, delete it.", tag, tmp_name);
        RemoveFile(tmp_name);
        return rc;
    }

    if (SameContent(tmp_name, final_name)) {
        KESP_LOG(KESP_LOG_NOTICE, "[%s] Write %d entries successfully, but no update", tag, count);
        if (fd >= 0)
            close(fd);
        RemoveFile(tmp_name);
        return 0;
    }

    if (count == 0) {
        KESP_LOG(KESP_LOG_NOTICE, "[%s] Write %d entries successfully, move %s to %s", tag, count,
                 tmp_name, final_name);
        RemoveFile(tmp_name);
        /* A list file that cannot be deleted is still the engine's: no change. */
        int error = RemoveFile(final_name);
        if (error != 0)
            return -error;
        lists_changed = 1;
        return 0;
    }

    /* The new content reaches the disk before its name does. */
    int error = fsync(fd) != 0 ? errno : 0;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        KESP_LOG(KESP_LOG_ERR, "[%s] Flush file %s failed: %s(%d)", tag, tmp_name, strerror(error),
                 error);
        KESP_LOG(KESP_LOG_ERR, "[%s] Write %s failed, delete it.", tag, tmp_name);
        RemoveFile(tmp_name);
        return -error;
    }
    KESP_LOG(KESP_LOG_NOTICE, "[%s] Write %d entries successfully, move %s to %s", tag, count,
             tmp_name, final_name);
    if (rename(tmp_name, final_name) != 0) {
        error = errno;
        KESP_LOG(KESP_LOG_ERR, "[%s] Move %s to %s failed: %s(%d)", tag, tmp_name, final_name,
                 strerror(error), error);
        RemoveFile(tmp_name);
        return -error;
    }
    SyncFolderOf(final_name);
    lists_changed = 1;
    return 0;
}

void quorel_free_entries(std::vector<quorel_config *> &entries)
{
    for (quorel_config *entry : entries)
        free(entry);
    entries.clear();
}
