/* zvfc: hands a compiled filter file to the kernel packet-filter driver, or clears the
 * driver's filter configuration.
 *
 * The loader checks only that the file is a regular file, its size and the version
 * words of the header; the driver checks the whole file. The file is mapped read-only and passed unchanged. The device
 * is reached through zva_device_open and zva_device_request (zvadrv/zvadrv.h). Exit
 * status: 0 done (also for a configuration of another version that the driver refused,
 * which the agent will replace) and for -h or --help, 1 bad command line, 255 fatal
 * error (an unknown option among them). */
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "outfile/outfile.h"
#include "zvadrv/zvadrv.h"

namespace {

constexpr uint32_t kRevision = 5058;
constexpr uint32_t kMajor = 12;
constexpr uint32_t kMinor = 6;
constexpr uint32_t kThird = 0;
constexpr uint32_t kBuild = 4123;
constexpr off_t kHeaderSize = 4344;

const char *g_prog = "zvfc";

void help(FILE *out)
{
    fprintf(out,
            "%s - Zorvan Filter Control\n\n%s [-h | -c | -l <file.bin>]\n\n"
            "  -h               print this help\n"
            "  -c               clear configuration\n"
            "  -l               load configuration file\n\n"
            "Example:\n  %s -l  /var/opt/zv_agent/config.bin\n",
            g_prog, g_prog, g_prog);
}

/* Fatal error: the message, the system's text for the error number current at entry
 * (when there is one), exit 255. */
[[noreturn]] __attribute__((format(printf, 1, 2))) void bail(const char *fmt, ...)
{
    const int err = errno;
    fflush(stdout);
    fflush(stderr);
    fputs("ERROR: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (err != 0)
        fprintf(stderr, "\nERROR: %s", strerror(err));
    fputc('\n', stderr);
    exit(-1);
}

uint32_t be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int open_device()
{
    const int fd = zva_device_open();
    if (fd < 0)
        bail("open %s failed", ZVA_DEVICE_PATH);
    return fd;
}

/* The driver's result; -1 stands for the error number. */
int request(int fd, unsigned long req, zva_filter_config_arg *arg)
{
    errno = 0;
    const int rc = zva_device_request(fd, req, arg);
    return rc == -1 ? errno : rc;
}

int clear()
{
    const int fd = open_device();
    zva_filter_config_arg arg = {};
    const int rc = request(fd, ZVA_IOCTL_CLR_FILTER_CONFIG, &arg);
    if (rc != 0 && rc != ZVA_NO_CONFIG)
        bail("ioctl ZVA_IOCTL_CLR_FILTER_CONFIG, rc=%d", rc);
    close(fd);
    printf("success.\n");
    return 0;
}

int load(const char *path)
{
    if (path == nullptr) {
        errno = 0;
        bail("need to specify a file to load");
    }
    /* The open never waits (a FIFO with no writer would hold it, and whoever started
     * it, for ever): what is not a regular file cannot be mapped and is refused before
     * anything is read from it. */
    const int file = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0)
        bail("open %s failed", path);
    struct stat st;
    if (fstat(file, &st) != 0)
        bail("fstat on %s failed", path);
    if (!S_ISREG(st.st_mode)) {
        errno = 0;
        bail("%s is %s, not a regular file", path, outfile::KindOf(st.st_mode));
    }
    const int flags = fcntl(file, F_GETFL);
    if (flags < 0 || fcntl(file, F_SETFL, flags & ~O_NONBLOCK) != 0)
        bail("fcntl on %s failed", path);
    if (st.st_size < kHeaderSize) {
        errno = 0;
        bail("%s seems too small, %d bytes", path, static_cast<int>(st.st_size));
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
    if (map == MAP_FAILED)
        bail("mmap of %s (%d) failed", path, static_cast<int>(size));

    const unsigned char *h = static_cast<const unsigned char *>(map);
    const uint32_t revision = be32(h);
    const uint32_t v[4] = {be32(h + 8), be32(h + 12), be32(h + 16), be32(h + 20)};
    const bool same = revision == kRevision && v[0] == kMajor && v[1] == kMinor && v[2] == kThird && v[3] == kBuild;
    if (same)
        printf("R%u.%u.%u.%u (%d)\n", v[0], v[1], v[2], v[3], static_cast<int>(kRevision));
    else
        printf("config revision %d (expected %u)\n", static_cast<int>(revision), kRevision);

    const int fd = open_device();
    zva_filter_config_arg arg = {};
    arg.config = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(map));
    arg.length = static_cast<uint32_t>(size);
    const int rc = request(fd, ZVA_IOCTL_SET_FILTER_CONFIG, &arg);
    if (rc != 0) {
        if (same)
            bail("ioctl(ZVA_IOCTL_SET_FILTER_CONFIG) returned error %d.\n"
                 "ERROR: driver R%u.%u.%u.%u didn't accept configuration.\n"
                 "       The file %s could be corrupt.\n"
                 "       Please reactivate your ZV Agent.\n",
                 rc, kMajor, kMinor, kThird, kBuild, path);
        fprintf(stderr,
                "WARNING: driver R%u.%u.%u.%u didn't accept R%u.%u.%u.%u configuration.\n"
                "         It's normal to see this when upgrading ZVA.  The ZV Agent will\n"
                "         start shortly and configure the driver.\n",
                kMajor, kMinor, kThird, kBuild, v[0], v[1], v[2], v[3]);
    }
    close(fd);
    munmap(map, size);
    close(file);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0')
        g_prog = basename(argv[0]);
    if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
        help(stdout);
        return 0;
    }
    if (argc < 2 || argv[1][0] != '-' || argv[1][1] == '\0' || argv[1][2] != '\0') {
        help(stderr);
        return 1;
    }
    switch (argv[1][1]) {
    case 'h':
        help(stdout);
        return 0;
    case 'c':
        return clear();
    case 'l':
        return load(argc > 2 ? argv[2] : nullptr);
    default:
        /* fatal, with the usage after the message */
        fprintf(stderr, "ERROR: unknown option %s; try -h\n", argv[1]);
        help(stderr);
        return -1;
    }
}
