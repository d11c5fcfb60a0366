/* The output file of the file tools: see outfile.h. The temporary file is made with
 * O_EXCL under a random name in the output's folder (so rename stays in one file
 * system), mode 0600 until its final mode is set. */
#include "outfile/outfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace outfile {

namespace {

const char kTempSuffix[] = ".XXXXXX";

} // namespace

bool SameFile(const std::string &input, const std::string &output)
{
    struct stat in;
    struct stat out;
    return stat(input.c_str(), &in) == 0 && stat(output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

int Output::Open(const std::string &path, mode_t mode, int flags)
{
    Discard();
    path_ = path;
    in_place_ = false;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        in_place_ = true;
        return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | flags, mode);
    }
    std::vector<char> name(path.begin(), path.end());
    name.insert(name.end(), kTempSuffix, kTempSuffix + sizeof kTempSuffix);
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    temp_ = name.data();
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, mode & ~mask & 07777) != 0) {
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
    if (rename(temp_.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        Discard();
        errno = err;
        return false;
    }
    temp_.clear();
    return true;
}

void Output::Discard()
{
    if (!temp_.empty()) {
        const int err = errno;
        unlink(temp_.c_str());
        errno = err;
        temp_.clear();
    }
}

} // namespace outfile
