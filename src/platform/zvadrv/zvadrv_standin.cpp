/* Stand-in for the kernel packet-filter driver, for tests of the loader.
 *
 * It answers the loader's two device calls in user space and is set up through the
 * environment, read at every call:
 *   ZVADRV_RECORD       file to which one line per call is appended:
 *                         "open"
 *                         "request 0x0a000000 config=0 reserved=0 length=0 reserved2=0 rc=N"
 *                         "request 0x0100f800 config=set reserved=0 length=L reserved2=0 read=R rc=N"
 *                       (config=set: a non-zero address was given; read: the result of
 *                       the file reader on the configuration)
 *   ZVADRV_OPEN_ERRNO   the open fails with this error number
 *   ZVADRV_CLEAR_RESULT result of the clear request (default 0; -1 sets errno to
 *                       ZVADRV_ERRNO, default EIO)
 *   ZVADRV_SET_RESULT   forces the result of the set request
 *   ZVADRV_LOADED       file that receives an accepted configuration, byte for byte
 * The set request reads a copy of the configuration with the project's reader, as the
 * driver reads it: accepted (0) when it reads, refused (-1, EINVAL) otherwise. Requests
 * with a malformed argument are refused with EINVAL, unknown requests with ENOTTY. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "zvadrv/zvadrv.h"
#include "zvx_filefmt.h"

namespace {

bool env_int(const char *name, long *out)
{
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    const long n = strtol(v, &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    *out = n;
    return true;
}

void record(const std::string &line)
{
    const char *path = getenv("ZVADRV_RECORD");
    if (path == nullptr || *path == '\0')
        return;
    FILE *f = fopen(path, "a");
    if (f == nullptr) {
        fprintf(stderr, "zvadrv: cannot open record file %s: %s\n", path, strerror(errno));
        return;
    }
    if (fprintf(f, "%s\n", line.c_str()) < 0 || fclose(f) != 0)
        fprintf(stderr, "zvadrv: cannot write record file %s\n", path);
}

std::string describe(unsigned long request, const zva_filter_config_arg *a)
{
    char line[160];
    snprintf(line, sizeof line, "request 0x%08lx config=%s reserved=%llu length=%u reserved2=%u", request,
             a->config == 0 ? "0" : "set", static_cast<unsigned long long>(a->reserved), a->length,
             a->reserved2);
    return line;
}

int finish(const std::string &line, int rc, int err)
{
    record(line + " rc=" + std::to_string(rc));
    if (rc == -1)
        errno = err;
    return rc;
}

/* The driver reads its own copy, so the caller's mapping stays as it was. */
int read_copy(const zva_filter_config_arg *a)
{
    void *copy = nullptr;
    const size_t n = a->length;
    if (posix_memalign(&copy, 8, n == 0 ? 8 : n) != 0)
        return -1;
    memcpy(copy, reinterpret_cast<const void *>(static_cast<uintptr_t>(a->config)), n);
    const int rc = zvx_read_filters(n, copy);
    free(copy);
    return rc;
}

void keep_loaded(const zva_filter_config_arg *a)
{
    const char *path = getenv("ZVADRV_LOADED");
    if (path == nullptr || *path == '\0')
        return;
    FILE *f = fopen(path, "wb");
    if (f == nullptr) {
        fprintf(stderr, "zvadrv: cannot open %s: %s\n", path, strerror(errno));
        return;
    }
    const void *data = reinterpret_cast<const void *>(static_cast<uintptr_t>(a->config));
    if (fwrite(data, 1, a->length, f) != a->length || fclose(f) != 0)
        fprintf(stderr, "zvadrv: cannot write %s\n", path);
}

} // namespace

extern "C" ZVADRV_API int zva_device_open(void)
{
    long err = 0;
    if (env_int("ZVADRV_OPEN_ERRNO", &err) && err != 0) {
        record("open failed");
        errno = static_cast<int>(err);
        return -1;
    }
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        record("open");
    return fd;
}

extern "C" ZVADRV_API int zva_device_request(int fd, unsigned long request, void *arg)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (arg == nullptr)
        return finish("request without argument", -1, EINVAL);
    const zva_filter_config_arg *a = static_cast<const zva_filter_config_arg *>(arg);
    const std::string line = describe(request, a);
    long v = 0;
    switch (request) {
    case ZVA_IOCTL_CLR_FILTER_CONFIG: {
        if (a->config != 0 || a->reserved != 0 || a->length != 0 || a->reserved2 != 0)
            return finish(line, -1, EINVAL);
        const int rc = env_int("ZVADRV_CLEAR_RESULT", &v) ? static_cast<int>(v) : 0;
        long err = EIO;
        env_int("ZVADRV_ERRNO", &err);
        return finish(line, rc, static_cast<int>(err));
    }
    case ZVA_IOCTL_SET_FILTER_CONFIG: {
        if (a->config == 0 || a->reserved != 0 || a->reserved2 != 0)
            return finish(line, -1, EINVAL);
        const int read = read_copy(a);
        const std::string l = line + " read=" + std::to_string(read);
        int rc = read == 0 ? 0 : -1;
        if (env_int("ZVADRV_SET_RESULT", &v))
            rc = static_cast<int>(v);
        if (rc == 0)
            keep_loaded(a);
        long err = EINVAL;
        if (read == 0)
            env_int("ZVADRV_ERRNO", &err);
        return finish(l, rc, static_cast<int>(err));
    }
    default:
        return finish(line, -1, ENOTTY);
    }
}
