/* Backups (.qtn files): a head in fixed (little-endian) byte order, then the file's
 * content obfuscated with a key stream, so that a backup never holds the markers of the
 * file it keeps.
 *
 *   0  "BRNCQTN" 0x1a        48 u64 attributes (st_mode)
 *   8  u32 format 1          56 u32 is-unicode (0)
 *  12  u32 path length       60 u32 backup time (seconds)
 *  16  platform, 32 bytes    64 u64 body length
 *                            72 u32 CRC-32 of the plain body, 76 u32 zero
 *  80  the source path (at most 1023 bytes, no NUL), then the body.
 *
 * Byte i of the body is XORed with byte i % 8 of Mix(seed + i / 8), so any part can be
 * decoded on its own. Backups and restored files are written beside their final name
 * and renamed into place: a failure leaves no half-written file, and errno tells the
 * reason of a failed write (ENOSPC, EDQUOT, EIO ...) to the caller. A restored file gets
 * the stored permission bits only (never set-user-ID, set-group-ID or sticky: the
 * caller gives the owner first and the full mode last), and blocks of zeros are left
 * as holes, so a sparse file comes back sparse. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "brenic_internal.h"

namespace brenic {

namespace {

const char kBackupMagic[8] = {'B', 'R', 'N', 'C', 'Q', 'T', 'N', 0x1a};
const uint32_t kBackupFormat = 1;
const size_t kHeadSize = 80;
const size_t kMaxStoredPath = 1023;
const char kPlatform[] = "stand-in";
const size_t kBlock = 65536;

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t Seed(uint64_t body_length) { return 0x5354414e44494e21ull ^ (body_length * 0xD6E8FEB86659FD93ull); }

void Put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}
void Put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t Get32(const uint8_t *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
uint64_t Get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

bool WriteAll(int fd, const void *data, size_t size, off_t offset)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= (size_t)n;
        offset += n;
    }
    return true;
}

bool AllZero(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0)
            return false;
    return true;
}

ssize_t ReadSome(int fd, void *data, size_t size)
{
    for (;;) {
        ssize_t n = read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

/* A file created beside path, renamed onto it by Commit, removed otherwise. */
class TempFile {
public:
    explicit TempFile(const char *path) : m_final(path), m_name(std::string(path) + ".brnXXXXXX")
    {
        m_fd = mkstemp(&m_name[0]);
    }
    ~TempFile()
    {
        if (m_fd >= 0) {
            const int err = errno; /* the failure's reason, not the clean-up's */
            close(m_fd);
            unlink(m_name.c_str());
            errno = err;
        }
    }
    int fd() const { return m_fd; }
    bool Commit()
    {
        bool ok = fsync(m_fd) == 0;
        int err = errno;
        if (close(m_fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        m_fd = -1;
        if (ok && rename(m_name.c_str(), m_final.c_str()) == 0)
            return true;
        if (ok)
            err = errno;
        unlink(m_name.c_str());
        errno = err;
        return false;
    }

private:
    std::string m_final;
    std::string m_name;
    int m_fd;
};

int OpenBackup(const char *backup, int *fd, BackupHeader *header)
{
    *fd = open(backup, O_RDONLY | O_CLOEXEC);
    if (*fd < 0)
        return KXERR_OPEN;
    uint8_t head[kHeadSize + kMaxStoredPath];
    size_t have = 0;
    while (have < sizeof(head)) {
        ssize_t n = ReadSome(*fd, head + have, sizeof(head) - have);
        if (n < 0) {
            close(*fd);
            return KXERR_READ;
        }
        if (n == 0)
            break;
        have += (size_t)n;
    }
    int rc = ParseBackupHeader(head, have, header);
    struct stat st;
    if (rc == 0 && (fstat(*fd, &st) != 0 || st.st_size < 0 ||
                    (uint64_t)st.st_size != header->body_offset + header->body_length))
        rc = KXERR_BACKUP_FORMAT;
    if (rc != 0)
        close(*fd);
    return rc;
}

} // namespace

int ParseBackupHeader(const uint8_t *data, size_t size, BackupHeader *header)
{
    if (size < kHeadSize || memcmp(data, kBackupMagic, 8) != 0 || Get32(data + 8) != kBackupFormat)
        return KXERR_BACKUP_FORMAT;
    uint32_t path_length = Get32(data + 12);
    if (path_length > kMaxStoredPath || size < kHeadSize + path_length ||
        memchr(data + kHeadSize, 0, path_length) != nullptr || Get32(data + 76) != 0)
        return KXERR_BACKUP_FORMAT;
    uint64_t body_length = Get64(data + 64);
    if (body_length > (uint64_t)INT64_MAX - kHeadSize - kMaxStoredPath)
        return KXERR_BACKUP_FORMAT;
    memset(&header->info, 0, sizeof(header->info));
    memcpy(header->info.FileName, data + kHeadSize, path_length);
    memcpy(header->info.PlatformName, data + 16, 32);
    header->info.PlatformName[31] = '\0';
    header->info.FileAttrib = Get64(data + 48);
    header->info.IsUnicode = Get32(data + 56);
    header->info.backupTime = Get32(data + 60);
    header->body_length = body_length;
    header->body_crc = Get32(data + 72);
    header->body_offset = kHeadSize + path_length;
    return 0;
}

void DecodeBody(uint8_t *data, size_t size, uint64_t position, uint64_t body_length)
{
    uint64_t seed = Seed(body_length);
    /* One key word per 8 bytes of the body, worked out once for all of them. */
    size_t i = 0;
    while (i < size) {
        uint64_t at = position + i;
        uint64_t word = Mix(seed + at / 8);
        for (unsigned k = (unsigned)(at % 8); k < 8 && i < size; ++k, ++i)
            data[i] ^= (uint8_t)(word >> (8 * k));
    }
}

} // namespace brenic

using namespace brenic;

extern "C" BRENIC_API int KXEncBackupFile(const char *source, const char *backup)
{
    return Api("KXEncBackupFile", nullptr, 0, 0, [&] {
        if (source == nullptr || backup == nullptr)
            return KXERR_INVALID_PARAMETER;
        int in = open(source, O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return KXERR_OPEN;
        struct stat st;
        if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(in);
            return KXERR_OPEN;
        }
        uint64_t length = (uint64_t)st.st_size;
        size_t path_length = std::min(strlen(source), kMaxStoredPath);
        TempFile out(backup);
        int rc = 0;
        std::vector<uint8_t> buffer(kBlock);
        uint64_t done = 0;
        uint32_t crc = 0;
        if (out.fd() < 0) {
            rc = KXERR_OPEN;
        } else {
            while (done < length) {
                size_t want = (size_t)std::min<uint64_t>(kBlock, length - done);
                ssize_t n = ReadSome(in, buffer.data(), want);
                if (n <= 0) {
                    rc = KXERR_READ; /* shorter than its size: changed while read */
                    break;
                }
                crc = Crc32(crc, buffer.data(), (size_t)n);
                DecodeBody(buffer.data(), (size_t)n, done, length);
                if (!WriteAll(out.fd(), buffer.data(), (size_t)n,
                              (off_t)(kHeadSize + path_length + done))) {
                    rc = KXERR_WRITE;
                    break;
                }
                done += (uint64_t)n;
            }
        }
        const int err = errno;
        close(in);
        errno = err;
        if (rc != 0)
            return rc;
        uint8_t head[kHeadSize];
        memset(head, 0, sizeof(head));
        memcpy(head, kBackupMagic, 8);
        Put32(head + 8, kBackupFormat);
        Put32(head + 12, (uint32_t)path_length);
        memcpy(head + 16, kPlatform, sizeof(kPlatform));
        Put64(head + 48, st.st_mode);
        Put32(head + 56, 0);
        Put32(head + 60, (uint32_t)time(nullptr));
        Put64(head + 64, length);
        Put32(head + 72, crc);
        if (!WriteAll(out.fd(), head, sizeof(head), 0) ||
            !WriteAll(out.fd(), source, path_length, kHeadSize) || !out.Commit())
            return KXERR_WRITE;
        return 0;
    });
}

extern "C" BRENIC_API int KXGetBackupFileInfo(const char *backup, KXBACKUPINFO *info)
{
    return Api("KXGetBackupFileInfo", nullptr, 0, 0, [&] {
        if (backup == nullptr || info == nullptr)
            return KXERR_INVALID_PARAMETER;
        int fd;
        BackupHeader header;
        int rc = OpenBackup(backup, &fd, &header);
        if (rc != 0)
            return rc;
        close(fd);
        *info = header.info;
        return 0;
    });
}

extern "C" BRENIC_API int KXRestoreFile(const char *backup, const char *target)
{
    return Api("KXRestoreFile", nullptr, 0, 0, [&] {
        if (backup == nullptr || target == nullptr || target[0] == '\0')
            return KXERR_INVALID_PARAMETER;
        int fd;
        BackupHeader header;
        int rc = OpenBackup(backup, &fd, &header);
        if (rc != 0)
            return rc;
        TempFile out(target);
        if (out.fd() < 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return KXERR_OPEN;
        }
        std::vector<uint8_t> buffer(kBlock);
        uint64_t done = 0;
        uint32_t crc = 0;
        if (lseek(fd, (off_t)header.body_offset, SEEK_SET) < 0)
            rc = KXERR_READ;
        while (rc == 0 && done < header.body_length) {
            size_t want = (size_t)std::min<uint64_t>(kBlock, header.body_length - done);
            ssize_t n = ReadSome(fd, buffer.data(), want);
            if (n <= 0) {
                rc = n < 0 ? KXERR_READ : KXERR_BACKUP_FORMAT;
                break;
            }
            DecodeBody(buffer.data(), (size_t)n, done, header.body_length);
            crc = Crc32(crc, buffer.data(), (size_t)n);
            if (!AllZero(buffer.data(), (size_t)n) &&
                !WriteAll(out.fd(), buffer.data(), (size_t)n, (off_t)done))
                rc = KXERR_WRITE;
            done += (uint64_t)n;
        }
        const int err = errno;
        close(fd);
        errno = err;
        if (rc == 0 && crc != header.body_crc)
            rc = KXERR_BACKUP_FORMAT;
        if (rc == 0 && ftruncate(out.fd(), (off_t)header.body_length) != 0)
            rc = KXERR_WRITE;
        if (rc == 0 && fchmod(out.fd(), (mode_t)(header.info.FileAttrib & 0777)) != 0)
            rc = KXERR_WRITE;
        if (rc == 0 && !out.Commit())
            rc = KXERR_WRITE;
        return rc;
    });
}
