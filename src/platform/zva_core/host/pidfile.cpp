/*
 * Reads and writes the agent's pid file. ReadPidFile hands the text, read through ReadSmallFile
 * with a limit of 64, to ParsePid and yields 0 when the read fails. WritePidFile creates or
 * truncates the file without following a link and reports any failed open, write or close to the
 * host log.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fs_util.h"
#include "host_log.h"
#include "zva_core/system.h"

namespace ZvaCore {

pid_t ReadPidFile(const std::string &path)
{
    std::string text;
    if (!ReadSmallFile(path, text, 64))
        return 0;
    return ParsePid(text);
}

bool WritePidFile(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        HostLog(HostLogLevel::Error, "Unable to write pid file %s (%s)", path.c_str(), strerror(errno));
        return false;
    }
    char text[32];
    int n = snprintf(text, sizeof(text), "%ld\n", static_cast<long>(getpid()));
    // One write must take the whole line; a short write counts as failure.
    bool ok = n > 0 && write(fd, text, static_cast<size_t>(n)) == n;
    // A failing close also fails the call, since buffered data may be lost there.
    if (close(fd) != 0)
        ok = false;
    if (!ok)
        HostLog(HostLogLevel::Error, "Unable to write pid file %s (%s)", path.c_str(), strerror(errno));
    return ok;
}

} // namespace ZvaCore
