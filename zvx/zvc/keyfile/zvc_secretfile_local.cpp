/* LOCAL STAND-IN for the project's secret-file reader: see zvc_secretfile_local.h. */
#include "zvc_secretfile_local.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace {

// Any group or other bit refuses the file. Owner bits, including execute, are allowed.
constexpr mode_t kForbiddenModes = S_IRWXG | S_IRWXO;

// The printf format attribute lets the compiler check each reason format against its arguments.
int refuse(int code, char *reason, size_t reason_size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The reason is written only when a buffer with room is given. The code is always returned, so a
// call can be written as return refuse(...).
int refuse(int code, char *reason, size_t reason_size, const char *format, ...)
{
    if (reason != nullptr && reason_size > 0) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(reason, reason_size, format, ap);
        va_end(ap);
    }
    return code;
}

} // namespace

extern "C" int zvc_secretfile_read(const char *path, const char *label, unsigned char *buffer, size_t capacity,
                                   size_t *length, char *reason, size_t reason_size)
{
    // The reason is emptied first, so success leaves an empty string.
    if (reason != nullptr && reason_size > 0)
        reason[0] = '\0';
    if (label == nullptr)
        label = "secret file";
    if (path == nullptr || buffer == nullptr || length == nullptr)
        return refuse(ZVC_SECRETFILE_ERR_ARGUMENT, reason, reason_size, "%s: no path or buffer given", label);
    *length = 0;
    /* No link is followed and no FIFO can block the open; the checks are made on the
     * opened file itself. */
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // With O_NOFOLLOW, opening a symbolic link fails with ELOOP, and that case is reported on
        // its own. Any other errno is an open error.
        if (errno == ELOOP)
            return refuse(ZVC_SECRETFILE_ERR_LINK, reason, reason_size, "%s %s refused: it is a symbolic link",
                          label, path);
        return refuse(ZVC_SECRETFILE_ERR_OPEN, reason, reason_size, "%s %s cannot be opened: %s", label, path,
                      strerror(errno));
    }
    // From here on, every outcome passes through done so the descriptor is closed. got starts at
    // 0, so refusals before reading wipe nothing.
    int rc = ZVC_SECRETFILE_OK;
    struct stat st;
    size_t got = 0;
    if (fstat(fd, &st) != 0) {
        rc = refuse(ZVC_SECRETFILE_ERR_OPEN, reason, reason_size, "%s %s cannot be examined: %s", label, path,
                    strerror(errno));
        goto done;
    }
    if (!S_ISREG(st.st_mode)) {
        rc = refuse(ZVC_SECRETFILE_ERR_TYPE, reason, reason_size, "%s %s refused: not a regular file", label, path);
        goto done;
    }
    // The owner is compared with the effective user id, not the real one.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        rc = refuse(ZVC_SECRETFILE_ERR_OWNER, reason, reason_size,
                    "%s %s refused: owner uid %u is neither root nor the running user", label, path,
                    static_cast<unsigned>(st.st_uid));
        goto done;
    }
    if ((st.st_mode & kForbiddenModes) != 0) {
        rc = refuse(ZVC_SECRETFILE_ERR_MODE, reason, reason_size,
                    "%s %s refused: mode %04o gives access to group or others", label, path,
                    static_cast<unsigned>(st.st_mode & 07777));
        goto done;
    }
    // The size check uses both limits, and the message names the smaller one. With capacity 64, a
    // 100-byte file is reported as larger than 64 bytes.
    if (st.st_size > ZVC_SECRETFILE_MAX_BYTES || static_cast<size_t>(st.st_size) > capacity) {
        rc = refuse(ZVC_SECRETFILE_ERR_SIZE, reason, reason_size, "%s %s refused: larger than %zu bytes", label,
                    path, capacity < ZVC_SECRETFILE_MAX_BYTES ? capacity : static_cast<size_t>(ZVC_SECRETFILE_MAX_BYTES));
        goto done;
    }
    for (;;) {
        unsigned char *at = buffer + got;
        const size_t room = capacity - got;
        // A full buffer is not yet proof of the whole file. A one-byte probe must return 0 (end of
        // file) for the read to succeed, and any non-zero result refuses it.
        if (room == 0) {
            /* the file grew past its checked size while it was read */
            unsigned char probe;
            const ssize_t more = read(fd, &probe, 1);
            if (more != 0) {
                rc = refuse(ZVC_SECRETFILE_ERR_SIZE, reason, reason_size, "%s %s refused: it grew while read",
                            label, path);
                goto done;
            }
            break;
        }
        const ssize_t n = read(fd, at, room);
        // A read interrupted by a signal is retried without counting.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = refuse(ZVC_SECRETFILE_ERR_READ, reason, reason_size, "%s %s cannot be read: %s", label, path,
                        strerror(errno));
            goto done;
        }
        // End of file. A file shorter than its checked size is accepted, and length is what was
        // actually read.
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    *length = got;
done:
    // On refusal, the bytes read so far are wiped and length stays 0.
    if (rc != ZVC_SECRETFILE_OK)
        OPENSSL_cleanse(buffer, got);
    close(fd);
    return rc;
}
