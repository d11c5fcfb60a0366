/* The crash handler. Everything the handler needs is prepared when it is installed:
 * the dump path and application name in fixed buffers, an alternate signal stack
 * (a stack overflow still gets its report), backtrace() called once so that its
 * library is loaded. The handler writes with open/write only, restores the default
 * action and raises the signal again, so the process ends as the signal says (and
 * leaves a core file where the limits allow). */
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "host_log.h"
#include "zva_core/system.h"

namespace ZvaCore {

namespace {

const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
const int kMaxFrames = 64;

char g_dumpPath[4096];
char g_appName[256];
char g_altStack[64 * 1024];

void PutText(int fd, const char *text)
{
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

/* Decimal or hexadecimal text of v into buf (async-signal-safe). */
const char *Number(unsigned long v, unsigned base, char *buf, size_t size)
{
    char *p = buf + size - 1;
    *p = '\0';
    do {
        *--p = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0 && p > buf);
    return p;
}

void OnCrash(int sig, siginfo_t *info, void *)
{
    int fd = open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char num[32];
        PutText(fd, "application: ");
        PutText(fd, g_appName);
        PutText(fd, "\npid: ");
        PutText(fd, Number(static_cast<unsigned long>(getpid()), 10, num, sizeof(num)));
        PutText(fd, "\nsignal: ");
        PutText(fd, Number(static_cast<unsigned long>(sig), 10, num, sizeof(num)));
        PutText(fd, "\naddress: 0x");
        PutText(fd, Number(reinterpret_cast<unsigned long>(info != nullptr ? info->si_addr : nullptr), 16,
                           num, sizeof(num)));
        PutText(fd, "\nstack:\n");
        void *frames[kMaxFrames];
        int n = backtrace(frames, kMaxFrames);
        backtrace_symbols_fd(frames, n, fd);
        close(fd);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

bool InitCrashHandler(const std::string &dumpFile, const std::string &appName, bool fullDump)
{
    if (dumpFile.empty() || dumpFile.size() >= sizeof(g_dumpPath)) {
        HostLog(HostLogLevel::Error, "Crash handler: unusable dump file name '%s'", dumpFile.c_str());
        return false;
    }
    snprintf(g_dumpPath, sizeof(g_dumpPath), "%s", dumpFile.c_str());
    snprintf(g_appName, sizeof(g_appName), "%s", appName.c_str());

    void *warm[1];
    backtrace(warm, 1);

    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof(g_altStack);
    if (sigaltstack(&ss, nullptr) != 0)
        HostLog(HostLogLevel::Warning, "Crash handler: no alternate stack (%s)", strerror(errno));

    if (fullDump) {
        struct rlimit rl;
        if (getrlimit(RLIMIT_CORE, &rl) == 0) {
            rl.rlim_cur = rl.rlim_max;
            if (setrlimit(RLIMIT_CORE, &rl) != 0)
                HostLog(HostLogLevel::Warning, "Crash handler: core limit unchanged (%s)", strerror(errno));
        }
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = OnCrash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    bool ok = true;
    for (int sig : kCrashSignals) {
        if (sigaction(sig, &sa, nullptr) != 0) {
            HostLog(HostLogLevel::Error, "Crash handler: signal %d not handled (%s)", sig, strerror(errno));
            ok = false;
        }
    }
    return ok;
}

} // namespace ZvaCore
