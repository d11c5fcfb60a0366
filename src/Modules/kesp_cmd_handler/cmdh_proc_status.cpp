/* The process's own memory sizes for the metrics command, read from the process's
 * status (procfs) rather than from a shell pipeline over the process list. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cmdh_internal.h"

#if defined(__sun)
#include <procfs.h>
#endif

namespace {

/* The number after key at the start of a line of text; false when there is none. */
bool line_value(const char *text, const char *key, int32_t *out)
{
    size_t key_length = strlen(key);
    for (const char *line = text; line != nullptr && *line != '\0';) {
        if (strncmp(line, key, key_length) == 0) {
            const char *p = line + key_length;
            while (*p == ' ' || *p == '\t')
                ++p;
            if (*p < '0' || *p > '9')
                return false;
            errno = 0;
            char *end = nullptr;
            unsigned long long value = strtoull(p, &end, 10);
            if (end == p)
                return false;
            /* Sizes beyond the 32-bit field (a sanitizer's reserved space) saturate. */
            *out = errno == ERANGE || value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
            return true;
        }
        line = strchr(line, '\n');
        if (line != nullptr)
            ++line;
    }
    return false;
}

} // namespace

bool cmdh_proc_sizes_parse(const char *text, int32_t *vsz_kb, int32_t *rss_kb)
{
    int32_t vsz = 0;
    int32_t rss = 0;
    bool ok = text != nullptr && line_value(text, "VmSize:", &vsz) && line_value(text, "VmRSS:", &rss);
    *vsz_kb = ok ? vsz : 0;
    *rss_kb = ok ? rss : 0;
    return ok;
}

#if defined(__sun)

bool cmdh_proc_sizes(int32_t *vsz_kb, int32_t *rss_kb, bool *opened)
{
    *vsz_kb = 0;
    *rss_kb = 0;
    int fd = open("/proc/self/psinfo", O_RDONLY);
    *opened = fd >= 0;
    if (fd < 0)
        return false;
    psinfo_t info;
    ssize_t got = read(fd, &info, sizeof(info));
    close(fd);
    if (got != static_cast<ssize_t>(sizeof(info)))
        return false;
    *vsz_kb = static_cast<int32_t>(info.pr_size);
    *rss_kb = static_cast<int32_t>(info.pr_rssize);
    return true;
}

#else

bool cmdh_proc_sizes(int32_t *vsz_kb, int32_t *rss_kb, bool *opened)
{
    *vsz_kb = 0;
    *rss_kb = 0;
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    *opened = fd >= 0;
    if (fd < 0)
        return false;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return cmdh_proc_sizes_parse(text.c_str(), vsz_kb, rss_kb);
}

#endif
