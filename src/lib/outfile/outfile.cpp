/* The input and output files of the file tools: see outfile.h. The temporary file is
 * made with O_EXCL under a random name in the output's folder (so rename stays in one
 * file system), mode 0600 until its final mode is set. Output::Open decides from lstat
 * of the name and then from fstat of what it opened: a name swapped between the two (a
 * regular file put where a device was) is refused, never written in place. Output keeps
 * a descriptor of its own to the temporary file, so Commit can flush it to disk after
 * the caller closed theirs; WriteWhole is one Open, write and Commit. The input is
 * opened with O_NONBLOCK and judged on its descriptor, which blocks again once it is
 * known to be a regular file. */
#include "outfile/outfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace outfile {

namespace {

const char kTempSuffix[] = ".XXXXXX";

/* A new temporary file beside path with mode (less the umask): its descriptor, its
 * name in temp; -1 with errno set and nothing left behind. */
int MakeTemp(const std::string &path, mode_t mode, std::string &temp)
{
    std::vector<char> name(path.begin(), path.end());
    name.insert(name.end(), kTempSuffix, kTempSuffix + sizeof kTempSuffix);
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, mode & ~mask & 07777) != 0) {
        const int err = errno;
        close(fd);
        unlink(name.data());
        errno = err;
        return -1;
    }
    temp = name.data();
    return fd;
}

bool WriteAll(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string Refusal(const std::string &path, mode_t mode)
{
    if (S_ISLNK(mode))
        return "refusing to write " + path + ": it is a symbolic link, which is not followed";
    return "refusing to write " + path + ": it is " + KindOf(mode) + ", not a regular file";
}

std::string Failure(const char *what, const std::string &path, int err)
{
    return std::string(what) + " " + path + ": " + strerror(err);
}

/* An existing device or fifo, opened to be written as it is: without following a link
 * and without creating or truncating anything, then checked again on the descriptor.
 * -1 with errno set; why says what was refused (a link, or a regular file swapped in
 * since the name was looked at), and is left empty when the system refused. */
int OpenInPlace(const std::string &path, std::string &why)
{
    why.clear();
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            why = Refusal(path, S_IFLNK);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (S_ISREG(st.st_mode)) {
        why = "refusing to write " + path + ": it was replaced by a regular file while it was opened";
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

/* Writes size bytes of data to fd and closes it (either way); false with errno set. */
bool WriteAndClose(int fd, const unsigned char *data, size_t size)
{
    bool ok = WriteAll(fd, data, size);
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok;
}

/* Flushes the folder that holds path, so a rename into it outlasts a power loss. Best
 * effort: the rename is done, and a folder that cannot be opened or flushed changes
 * nothing about it. */
void SyncFolder(const std::string &path)
{
    const size_t cut = path.rfind('/');
    const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)fsync(fd);
    close(fd);
}

} // namespace

const char *KindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a folder";
    return "not a regular file";
}

bool SameFile(const std::string &input, const std::string &output)
{
    struct stat in;
    struct stat out;
    return stat(input.c_str(), &in) == 0 && stat(output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

int Output::Open(const std::string &path, mode_t mode, std::string &why, Special special)
{
    Discard();
    path_ = path;
    in_place_ = false;
    why.clear();
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISLNK(st.st_mode) || special == Special::Refused) {
            why = Refusal(path, st.st_mode);
            errno = S_ISLNK(st.st_mode) ? ELOOP : EEXIST;
            return -1;
        }
        in_place_ = true;
        return OpenInPlace(path, why);
    }
    /* None, or a regular file: a new file renamed over the name, so whatever is there
     * (another user's file, a second hard link of some file) is never written into. */
    const int fd = MakeTemp(path, mode, temp_);
    if (fd < 0)
        return -1;
    fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) {
        const int err = errno;
        close(fd);
        Discard();
        errno = err;
        return -1;
    }
    return fd;
}

bool Output::Commit()
{
    if (in_place_ || temp_.empty())
        return true;
    /* The bytes reach the disk before the name is moved over the old file: a power loss
     * right after the rename finds the new file whole, never empty or short. */
    int err = 0;
    while (fsync(fd_) != 0) {
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    if (close(fd_) != 0 && err == 0)
        err = errno;
    fd_ = -1;
    if (err == 0 && rename(temp_.c_str(), path_.c_str()) != 0)
        err = errno;
    if (err != 0) {
        Discard();
        errno = err;
        return false;
    }
    temp_.clear();
    SyncFolder(path_);
    return true;
}

void Output::Discard()
{
    const int err = errno;
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
    errno = err;
}

bool ReadWhole(const std::string &path, size_t max_size, std::vector<unsigned char> &data, std::string &why)
{
    data.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = Failure("cannot read", path, errno);
        return false;
    }
    struct stat st;
    int flags = -1;
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        why = Failure("cannot read", path, errno);
    } else if (S_ISDIR(st.st_mode)) {
        why = Failure("cannot read", path, EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        why = "cannot read " + path + ": not a regular file";
    } else if ((flags = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = Failure("cannot read", path, errno);
    } else if (static_cast<unsigned long long>(st.st_size) > max_size) {
        why = "cannot read " + path + ": larger than " + std::to_string(max_size) + " bytes";
    } else {
        /* sized once: no copy of the bytes is left behind in memory that was given back */
        data.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        ok = true;
        while (got < data.size()) {
            const ssize_t n = read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                why = n < 0 ? Failure("cannot read", path, errno)
                            : "cannot read " + path + ": it shrank while it was read";
                ok = false;
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    close(fd);
    if (!ok && !data.empty()) {
        explicit_bzero(data.data(), data.size());
        data.clear();
    }
    return ok;
}

bool WriteWhole(const std::string &path, const void *data, size_t size, mode_t mode, Special special,
                std::string &why)
{
    Output out;
    const int fd = out.Open(path, mode, why, special);
    if (fd < 0) {
        if (why.empty())
            why = Failure("cannot create", path, errno);
        return false;
    }
    if (!WriteAndClose(fd, static_cast<const unsigned char *>(data), size) || !out.Commit()) {
        why = Failure("cannot write", path, errno);
        return false; /* out removes its temporary file: the old one stays */
    }
    return true;
}

} // namespace outfile
