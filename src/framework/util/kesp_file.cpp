/* Opening the regular file at a name of the daemon's folders, and nothing else
 * (see kespcommon/kesp_file.h). The file is opened first, without following a link
 * and without blocking, and examined through the descriptor, so that what is checked
 * is what is used. */
#include "kespcommon/kesp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void close_keeping_errno(int fd, int err)
{
    close(fd);
    errno = err;
}

} // namespace

int kesp_file_open(const char *path, int flags, mode_t mode)
{
    return kesp_file_openat(AT_FDCWD, path, flags, mode);
}

int kesp_file_openat(int dir_fd, const char *path, int flags, mode_t mode)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const bool truncate = (flags & O_TRUNC) != 0;
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    int fd = openat(dir_fd, path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        /* A folder opened for writing, a FIFO without a reader opened for writing, a
         * device that is not there: none of them is a regular file. */
        if (errno == EISDIR || errno == ENXIO)
            errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close_keeping_errno(fd, errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close_keeping_errno(fd, EINVAL);
        return -1;
    }
    if (writing && st.st_nlink > 1) {
        close_keeping_errno(fd, EMLINK);
        return -1;
    }
    int status = fcntl(fd, F_GETFL);
    if (status < 0 || ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) ||
        (truncate && writing && ftruncate(fd, 0) != 0)) {
        close_keeping_errno(fd, errno);
        return -1;
    }
    return fd;
}

FILE *kesp_file_fopen(const char *path, const char *mode)
{
    if (mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int flags = 0;
    switch (mode[0]) {
    case 'r':
        flags = O_RDONLY;
        break;
    case 'w':
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    /* The mode handed to fdopen: the first letter and an optional "+". */
    char stream_mode[3] = {mode[0], '\0', '\0'};
    for (const char *p = mode + 1; *p != '\0'; ++p) {
        switch (*p) {
        case '+':
            flags = (flags & ~O_ACCMODE) | O_RDWR;
            stream_mode[1] = '+';
            break;
        case 'x':
            flags |= O_EXCL;
            break;
        case 'b':
        case 'e':
            break;
        default:
            errno = EINVAL;
            return nullptr;
        }
    }
    int fd = kesp_file_open(path, flags, KESP_FILE_MODE);
    if (fd < 0)
        return nullptr;
    FILE *file = fdopen(fd, stream_mode);
    if (file == nullptr)
        close_keeping_errno(fd, errno);
    return file;
}

int kesp_file_refused(int err)
{
    return err == ELOOP || err == EINVAL || err == EMLINK;
}

const char *kesp_file_strerror(int err)
{
    switch (err) {
    case ELOOP:
        return "a symbolic link";
    case EINVAL:
        return "not a regular file";
    case EMLINK:
        return "a file with more than one name";
    default:
        return strerror(err);
    }
}
