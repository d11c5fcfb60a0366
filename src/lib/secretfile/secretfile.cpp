/* The reader of secret files. Every check is made on the opened descriptor (fstat),
 * never on the path, so the file that is checked is the file that is read; the open
 * follows no link and cannot block on a FIFO. */
#include "secretfile/secretfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Flags of the open: read-only, no link followed, never blocking, no terminal. */
const int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
/* Permission bits a secret file must not have. */
const mode_t kForbiddenModes = S_IRWXG | S_IRWXO;
/* Room for the system's error text. */
const size_t kErrorTextSize = 128;

/* strerror_r comes in two kinds (one per platform); both give the text here. */
[[maybe_unused]] const char *ErrorText(int rc, char *buffer)
{
    return rc == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char *ErrorText(const char *text, char *)
{
    return text != nullptr ? text : "unknown error";
}

struct Reason {
    char *text;
    size_t size;
    const char *label;
    const char *path;

    /* "Label path refused: ..." with the label's first letter upper-case. */
    void Refused(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (text == nullptr || size == 0)
            return;
        int n = snprintf(text, size, "%s %s refused: ", label, path);
        if (n > 0 && text[0] >= 'a' && text[0] <= 'z')
            text[0] = static_cast<char>(text[0] - 'a' + 'A');
        if (n < 0 || static_cast<size_t>(n) >= size)
            return;
        va_list args;
        va_start(args, format);
        vsnprintf(text + n, size - static_cast<size_t>(n), format, args);
        va_end(args);
    }

    /* "<Verb> label path failed: <error>". */
    void Failed(const char *verb, int error)
    {
        if (text == nullptr || size == 0)
            return;
        char buffer[kErrorTextSize] = "";
        snprintf(text, size, "%s %s %s failed: %s", verb, label, path,
                 ErrorText(strerror_r(error, buffer, sizeof(buffer)), buffer));
    }
};

} // namespace

void secretfile_wipe(void *data, size_t size)
{
    volatile unsigned char *bytes = static_cast<volatile unsigned char *>(data);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}

int secretfile_read(const char *path, const char *label, unsigned char *buffer, size_t capacity,
                    size_t *length, char *reason_text, size_t reason_size)
{
    Reason reason = {reason_text, reason_size, label != nullptr ? label : "secret file",
                     path != nullptr ? path : "(null)"};
    if (reason_text != nullptr && reason_size > 0)
        reason_text[0] = '\0';
    if (length != nullptr)
        *length = 0;
    if (path == nullptr || buffer == nullptr || length == nullptr || capacity == 0) {
        reason.Refused("no path, buffer or length to read it into");
        return SECRETFILE_ERR_ARGUMENT;
    }
    const size_t limit = capacity < SECRETFILE_MAX_BYTES ? capacity : SECRETFILE_MAX_BYTES;

    int fd = open(path, kOpenFlags);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == EMLINK) {
            reason.Refused("it is a symbolic link");
            return SECRETFILE_ERR_LINK;
        }
        reason.Failed("Open", error);
        return SECRETFILE_ERR_OPEN;
    }
    int rc = SECRETFILE_OK;
    size_t got = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        reason.Failed("Stat", errno);
        rc = SECRETFILE_ERR_READ;
        goto done;
    }
    if (!S_ISREG(st.st_mode)) {
        reason.Refused("not a regular file");
        rc = SECRETFILE_ERR_TYPE;
        goto done;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        reason.Refused("owner uid %u is neither root nor the running user",
                       static_cast<unsigned>(st.st_uid));
        rc = SECRETFILE_ERR_OWNER;
        goto done;
    }
    if ((st.st_mode & kForbiddenModes) != 0) {
        reason.Refused("mode %04o gives access to group or others",
                       static_cast<unsigned>(st.st_mode & 07777));
        rc = SECRETFILE_ERR_MODE;
        goto done;
    }
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limit) {
        reason.Refused("larger than %zu bytes", limit);
        rc = SECRETFILE_ERR_SIZE;
        goto done;
    }
    for (;;) {
        unsigned char extra = 0;
        /* one byte more than allowed tells a file that grew after the check */
        unsigned char *into = got < limit ? buffer + got : &extra;
        const size_t want = got < limit ? limit - got : 1;
        ssize_t n = read(fd, into, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason.Failed("Read", errno);
            rc = SECRETFILE_ERR_READ;
            break;
        }
        if (n == 0)
            break;
        if (into == &extra) {
            secretfile_wipe(&extra, sizeof(extra));
            reason.Refused("larger than %zu bytes", limit);
            rc = SECRETFILE_ERR_SIZE;
            break;
        }
        got += static_cast<size_t>(n);
    }
done:
    close(fd);
    if (rc != SECRETFILE_OK) {
        secretfile_wipe(buffer, got);
        return rc;
    }
    *length = got;
    return SECRETFILE_OK;
}
