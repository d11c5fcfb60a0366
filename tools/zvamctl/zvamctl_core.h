/* zvamctl: a person's client of the daemon's agent channel (libzvam's command server).
 * The program's main only calls Main; the work lives here so that the tests reach it. */
#ifndef ZVAMCTL_CORE_H
#define ZVAMCTL_CORE_H

#include <stdio.h>

#include <string>

namespace zvam {
namespace wire {
class EventLine;
}
} // namespace zvam

namespace zvamctl {

/* Exit codes. */
enum {
    kExitOk = 0,
    kExitFailed = 1,      /* the daemon refused the request or the command failed */
    kExitUsage = 2,       /* bad command line or input file */
    kExitUnreachable = 3, /* no daemon on the socket */
};

/* The host itself as a VM. */
constexpr const char *kHostVm = "0000-0000-0000";
/* Environment variable that names another socket (tests, other installations). */
constexpr const char *kSocketEnv = "ZVAMCTL_SOCKET";

/* Runs one command line; what it prints goes to out, messages to err. */
int Main(int argc, char **argv, FILE *out = stdout, FILE *err = stderr);

/* text as it may be printed: control bytes, backslashes and bytes that are not UTF-8
 * escaped (\n, \r, \t, \\, \xHH), so that one text is one line of output. */
std::string Printable(const std::string &text);

/* A readable line for an event line of the journal or of watch (escaped). */
std::string DescribeEvent(const zvam::wire::EventLine &event);
/* True for the event that reports the end of an anti-malware or integrity scan. */
bool IsScanStopped(const zvam::wire::EventLine &event);

} // namespace zvamctl

#endif
