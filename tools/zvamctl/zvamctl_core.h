/* zvamctl: a person's client of the daemon's agent channel (libzvam's command server).
 * The program's main only calls Main; the work lives here so that the tests reach it. */
#ifndef ZVAMCTL_CORE_H
#define ZVAMCTL_CORE_H

#include <stdio.h>

#include <functional>
#include <string>

namespace zvam {
namespace wire {
class EventLine;
}
} // namespace zvam

namespace zvamctl {

/* Exit codes. The scan of files follows the usual scanner clients: 0 every file clean,
 * 1 something detected, 2 any error (the daemon unreachable keeps 3). */
enum {
    kExitOk = 0,
    kExitFailed = 1,      /* the daemon refused the request or the command failed */
    kExitUsage = 2,       /* bad command line or input file */
    kExitUnreachable = 3, /* no daemon on the socket */
    kExitDetected = 1,    /* scan: something was detected */
    kExitScanError = 2,   /* scan: a file not scanned, the scan refused or failed */
};

/* The host itself as a VM. */
constexpr const char *kHostVm = "0000-0000-0000";
/* Environment variable that names another socket (tests, other installations). */
constexpr const char *kSocketEnv = "ZVAMCTL_SOCKET";

/* A command of the daemon's channel that `call NAME` reaches, with its arguments. */
struct DaemonCommand {
    const char *name;
    const char *args;
};
/* The daemon commands the help lists. */
const DaemonCommand *DaemonCommands(size_t *count);

/* A record's error message with its class names in the words a user knows. */
std::string UserWords(const std::string &error);

/* Runs one command line; what it prints goes to out, messages to err. */
int Main(int argc, char **argv, FILE *out = stdout, FILE *err = stderr);

/* text as it may be printed: control bytes, backslashes and bytes that are not UTF-8
 * escaped (\n, \r, \t, \\, \xHH), so that one text is one line of output. */
std::string Printable(const std::string &text);

/* A readable line for an event line of the journal or of watch (escaped). */
std::string DescribeEvent(const zvam::wire::EventLine &event);
/* True for the event that reports the end of an anti-malware or integrity scan. */
bool IsScanStopped(const zvam::wire::EventLine &event);

namespace testing {
/* Replaces the longest wait for a reply (15 minutes); 0 restores it. */
void SetReplyWaitMs(int ms);
/* Runs hook between a connection's connect and the write of its request (a peer that
 * closes meanwhile); an empty one runs nothing. */
void SetBeforeRequest(std::function<void()> hook);
} // namespace testing

} // namespace zvamctl

#endif
