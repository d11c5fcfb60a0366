/* The test program's own definitions of the calls libkvcfg makes to change files and
 * to log (see kvcfg_test_hooks.h). Each one forwards to the next definition (the C
 * library's, or a sanitizer's in front of it) found with dlsym(RTLD_NEXT). */
#include "kvcfg_test_hooks.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

/* Points left before the kill; 0 when not armed. */
std::atomic<int> g_points_left{0};

std::mutex g_log_mutex;
bool g_capturing = false;
std::vector<std::string> *g_lines = nullptr;

template <typename Fn>
Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

/* Counts one crash point; kills the process when it is the armed one. */
void point()
{
    if (g_points_left.load() > 0 && g_points_left.fetch_sub(1) == 1)
        raise(SIGKILL);
}

/* A write: a point before it, and one after half of it. The half write is
 * done with `half` before the kill. */
template <typename HalfWrite>
void write_points(size_t len, HalfWrite half)
{
    point();
    if (g_points_left.load() > 0 && g_points_left.fetch_sub(1) == 1) {
        half(len / 2);
        raise(SIGKILL);
    }
}

}  // namespace

/* The program is built with hidden visibility: these must be seen by the library. */
#define HOOK extern "C" __attribute__((visibility("default")))

void ArmCrashPoint(int n)
{
    g_points_left.store(n);
}

HOOK ssize_t write(int fd, const void *buf, size_t len)
{
    using Fn = ssize_t (*)(int, const void *, size_t);
    static Fn real = next<Fn>("write");
    write_points(len, [&](size_t n) { (void)!real(fd, buf, n); });
    return real(fd, buf, len);
}

HOOK ssize_t pwrite(int fd, const void *buf, size_t len, off_t off)
{
    using Fn = ssize_t (*)(int, const void *, size_t, off_t);
    static Fn real = next<Fn>("pwrite");
    write_points(len, [&](size_t n) { (void)!real(fd, buf, n, off); });
    return real(fd, buf, len, off);
}

HOOK int ftruncate(int fd, off_t len)
{
    using Fn = int (*)(int, off_t);
    static Fn real = next<Fn>("ftruncate");
    point();
    return real(fd, len);
}

HOOK int fsync(int fd)
{
    using Fn = int (*)(int);
    static Fn real = next<Fn>("fsync");
    point();
    return real(fd);
}

HOOK int fdatasync(int fd)
{
    using Fn = int (*)(int);
    static Fn real = next<Fn>("fdatasync");
    point();
    return real(fd);
}

HOOK int rename(const char *from, const char *to) noexcept
{
    using Fn = int (*)(const char *, const char *);
    static Fn real = next<Fn>("rename");
    point();
    return real(from, to);
}

HOOK int unlink(const char *path) noexcept
{
    using Fn = int (*)(const char *);
    static Fn real = next<Fn>("unlink");
    point();
    return real(path);
}

HOOK void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        if (g_capturing) {
            char line[2048];
            vsnprintf(line, sizeof(line), format, ap);
            g_lines->emplace_back(line);
            va_end(ap);
            return;
        }
    }
    vsyslog(priority, format, ap);
    va_end(ap);
}

SyslogCapture::SyslogCapture()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_lines == nullptr)
        g_lines = new std::vector<std::string>;
    g_lines->clear();
    g_capturing = true;
}

SyslogCapture::~SyslogCapture()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_capturing = false;
}

std::vector<std::string> SyslogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return *g_lines;
}

int SyslogCapture::Count(const std::string &text) const
{
    int n = 0;
    for (const std::string &line : Lines())
        n += line.find(text) != std::string::npos;
    return n;
}

std::string SyslogCapture::All() const
{
    std::string out;
    for (const std::string &line : Lines())
        out += line + "\n";
    return out;
}
