/* System services of the agent core: archives, commands, pid files, crash reports,
 * owner-only permissions, the clock and the crypto library's thread set-up. */
#ifndef ZVA_CORE_SYSTEM_H
#define ZVA_CORE_SYSTEM_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "zva_core/host_export.h"

namespace ZvaCore {

/* One entry of a zip archive as Unzip shows it to its callback. */
struct UnzipEntry {
    std::string name; /* as stored in the archive */
    uint64_t size;    /* uncompressed bytes */
    bool directory;   /* the name ends in '/' */
};

/* Decides one entry: true extracts it. path is where the entry lands under the
 * target folder. Called with a null entry, it answers whether to go on (the
 * callbacks of the agent answer true). */
typedef bool (*UnzipCallback)(void *user, const UnzipEntry *entry, const std::string &path);

/* Goes through the zip archive and extracts into target the entries the callback
 * accepts: folders are made (0755), files written through a temporary file and moved
 * into place with the archive's permission bits (0644 or 0755 when it records none;
 * never set-id bits). Before any callback every entry is checked; an archive with an
 * entry that would leave the target folder (absolute name, ".." component, empty
 * name), with a link or device entry, or with an encrypted entry is refused as a
 * whole. True when the archive was processed to the end; false when it cannot be
 * read, is refused, an entry is damaged (CRC) or cannot be written. */
ZVA_HOST_API bool Unzip(const std::string &archive, const std::string &target,
                        UnzipCallback callback, void *user);

/* Runs program with args (no shell; program is a path, not looked up on PATH) and
 * waits for it. output gets what it writes to standard output and error (the first
 * kExecuteMaxOutput bytes), exitCode its exit status (-1 when it did not exit
 * normally). True when it ran and exited with 0; otherwise error says why. */
static const size_t kExecuteMaxOutput = 1024 * 1024;
ZVA_HOST_API bool Execute(const std::string &program, const std::vector<std::string> &args,
                          std::string &output, int &exitCode, std::string &error);
/* The same with the arguments as one text split at blanks. */
ZVA_HOST_API bool Execute(const std::string &program, const std::string &args,
                          std::string &output, int &exitCode, std::string &error);

/* The pid in the pid file: decimal digits, optional blanks and a line end; 0 when the
 * file is missing, a link, unreadable or holds anything else. */
ZVA_HOST_API pid_t ReadPidFile(const std::string &path);
/* Writes this process's pid and a line end (mode 0644); refuses to follow a link. */
ZVA_HOST_API bool WritePidFile(const std::string &path);

/* Installs handlers of the crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
 * SIGTRAP) that write a crash report to dumpFile (application, pid, signal, address,
 * stack) and then let the signal take its default course. fullDump also lifts the
 * core-file limit. False when a handler cannot be installed. */
ZVA_HOST_API bool InitCrashHandler(const std::string &dumpFile, const std::string &appName,
                                   bool fullDump);

/* Owner-only permissions: 0700 for a folder, 0600 for a file; with recursive the same
 * for everything below a folder. Links are never followed nor changed. */
ZVA_HOST_API bool SecureFileOrDirectory(const std::string &path, bool recursive);

/* Milliseconds since the epoch (real-time clock). */
ZVA_HOST_API int64_t TimeNowMillis();

/* Thread set-up of the crypto library: OpenSSL 3 locks by itself, nothing to do. */
ZVA_HOST_API void OpenSSLThreadSetup();
ZVA_HOST_API void OpenSSLThreadShutdown();

} // namespace ZvaCore

#endif
