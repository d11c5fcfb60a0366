/* The daemon's pid file: the starting process's check, the monitor's claim and its
 * removal when the monitor ends; and the lock of the working folder.
 * - The file is opened without following links and checked and written under an
 *   exclusive flock, so of two monitors started together only one claims it.
 * - A pid read from the file is trusted only when that process runs and its
 *   /proc/<pid>/cmdline starts with the daemon's command line. */
#include "zv_am_pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <glib.h>

#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"
#include "zv_am_monitor_log.h"
#include "zv_am_settings.h"

namespace {

const int kCmdlineBuffer = 128;    /* bytes of /proc/<pid>/cmdline compared */
const int kProcPathBuffer = 1024;
const int kPidTextBuffer = 32;
const int kClaimAttempts = 8;      /* the file replaced under us this often: give up */

/* Reads the first number of a small file: "%u"-like, at most kPidTextBuffer bytes.
 * Returns false when nothing could be read. */
bool ReadPid(int fd, long &pid)
{
    char text[kPidTextBuffer + 1];
    ssize_t n;
    do {
        n = pread(fd, text, kPidTextBuffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    text[n] = '\0';
    char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    char *end = nullptr;
    unsigned long value = strtoul(p, &end, 10);
    if (end == p)
        return false;
    pid = static_cast<long>(static_cast<unsigned int>(value));
    return true;
}

bool WriteAll(int fd, const char *text, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, text + done, len - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

unsigned zv_pidfile_claim_pause_us = 0;

bool zv_real_zv_am(long pid, const char *expected_cmdline)
{
    /* A pid file holding 0, a negative or an out-of-range number names no process:
     * probing such values would signal a whole process group. */
    if (pid <= 0 || pid > INT_MAX) {
        ZV_MLOG(KESP_LOG_CRIT, "Process %d not running, r_code= %d", static_cast<int>(pid), -1);
        return false;
    }
    int rc = kill(static_cast<pid_t>(pid), 0);
    if (rc != 0) {
        ZV_MLOG(KESP_LOG_CRIT, "Process %d not running, r_code= %d", static_cast<int>(pid), rc);
        return false;
    }
    char path[kProcPathBuffer];
    snprintf(path, sizeof path, "/proc/%u/cmdline", static_cast<unsigned>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZV_MLOG(KESP_LOG_CRIT, "Process %d not running due to unexist %s", static_cast<int>(pid),
                path);
        return false;
    }
    size_t want = strlen(expected_cmdline);
    if (want >= static_cast<size_t>(kCmdlineBuffer))
        want = kCmdlineBuffer - 1;
    char cmdline[kCmdlineBuffer] = {};
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, cmdline + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got == 0)
        return false;
    if (memcmp(cmdline, expected_cmdline, want) != 0)
        return false;
    ZV_MLOG(KESP_LOG_CRIT, "Process %d is zv_am", static_cast<int>(pid));
    return true;
}

bool real_zv_am(long pid)
{
    return zv_real_zv_am(pid, KESPPrefix::GetInstance()->GetAMCmdLine().c_str());
}

bool zv_check_pidfile(const char *path, const char *process_name, const char *cmdline)
{
    g_set_prgname(process_name);
    int fd = kesp_file_open(path, O_RDONLY, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            ZV_MLOG(KESP_LOG_CRIT, "No pidfile found");
        else
            ZV_MLOG(KESP_LOG_CRIT, "Open pidfile %s failed: %s", path, kesp_file_strerror(errno));
        return false;
    }
    ZV_MLOG(KESP_LOG_CRIT, "Error: %.128s present, %s is probably already running.", path,
            process_name);
    long pid = 0;
    bool read_ok = ReadPid(fd, pid);
    close(fd);
    if (!read_ok) {
        ZV_MLOG(KESP_LOG_CRIT, "Could not read pid from pidfile %s", path);
        return false;
    }
    if (!zv_real_zv_am(pid, cmdline) || pid == static_cast<long>(getpid())) {
        ZV_MLOG(KESP_LOG_CRIT, "Process %d not running, r_code= %d", static_cast<int>(pid), 0);
        return false;
    }
    ZV_MLOG(KESP_LOG_CRIT, "Error: %.128s (%u) is running.", path, static_cast<unsigned>(pid));
    ZV_MLOG(KESP_LOG_CRIT, "another %s process is already running, exiting", process_name);
    return true;
}

long zv_pidfile_running_daemon(const char *path, const char *cmdline)
{
    int fd = kesp_file_open(path, O_RDONLY, 0);
    if (fd < 0)
        return 0;
    long pid = 0;
    bool read_ok = ReadPid(fd, pid);
    close(fd);
    if (!read_ok || pid == static_cast<long>(getpid()) || !zv_real_zv_am(pid, cmdline))
        return 0;
    return pid;
}

int zv_lock_work_dir(const char *work_dir)
{
    int fd = open(work_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return ZV_WORK_DIR_UNLOCKED;
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return fd;
    int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? ZV_WORK_DIR_HELD : ZV_WORK_DIR_UNLOCKED;
}

ZvPidClaim zv_claim_pidfile(const char *path, pid_t self, const char *cmdline, std::string *why)
{
    auto unwritten = [why](const std::string &reason) {
        if (why != nullptr)
            *why = reason;
        return ZV_PID_UNWRITTEN;
    };
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        bool present = true;
        int fd = kesp_file_open(path, O_RDWR, 0);
        if (fd < 0 && errno == ENOENT) {
            present = false;
            fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST)
                continue; /* another monitor made it first: read what it wrote */
        }
        if (fd < 0) {
            int err = errno;
            ZV_MLOG(KESP_LOG_CRIT, "Open pidfile %s failed: %s", path, kesp_file_strerror(err));
            return unwritten(kesp_file_strerror(err));
        }
        int rc;
        do {
            rc = flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            int err = errno;
            ZV_MLOG(KESP_LOG_CRIT, "Lock pidfile %s failed: %s", path, strerror(err));
            close(fd);
            return unwritten(std::string("it could not be locked: ") + strerror(err));
        }
        /* The file may have been removed or replaced between the open and the lock. */
        struct stat by_fd, by_path;
        if (fstat(fd, &by_fd) != 0 || lstat(path, &by_path) != 0 ||
            by_fd.st_dev != by_path.st_dev || by_fd.st_ino != by_path.st_ino) {
            close(fd);
            continue;
        }

        /* Read under the lock even when this process created the file: another
         * monitor may have locked it first and written its pid meanwhile. */
        if (present)
            ZV_MLOG(KESP_LOG_CRIT, "Error: %.128s present, zv_am is probably already running.",
                    path);
        {
            long pid = 0;
            if (ReadPid(fd, pid)) {
                if (zv_real_zv_am(pid, cmdline) && pid != static_cast<long>(self)) {
                    ZV_MLOG(KESP_LOG_CRIT, "Error: %.128s (%u) is running.", path,
                            static_cast<unsigned>(pid));
                    close(fd);
                    return ZV_PID_RUNNING;
                }
                /* Stale: it is rewritten in place below, still under the lock. */
                ZV_MLOG(KESP_LOG_CRIT, "Error: %.128s (%u) is not running, and delete the file.",
                        path, static_cast<unsigned>(pid));
            }
        }

        if (zv_pidfile_claim_pause_us > 0)
            usleep(zv_pidfile_claim_pause_us);
        char text[kPidTextBuffer];
        int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(self));
        bool written = ftruncate(fd, 0) == 0 && WriteAll(fd, text, static_cast<size_t>(len));
        int err = errno;
        if (!written)
            ZV_MLOG(KESP_LOG_CRIT, "Write pidfile %s failed: %s", path, strerror(err));
        close(fd); /* releases the lock */
        return written ? ZV_PID_CLAIMED : unwritten(strerror(err));
    }
    ZV_MLOG(KESP_LOG_CRIT, "Claim pidfile %s failed: it keeps changing", path);
    return unwritten("it keeps changing");
}

void zv_fini_pidfile_at(const char *path, pid_t self, pid_t monitor_pid)
{
    if (self != monitor_pid) {
        KESP_LOG(KESP_LOG_CRIT, "Pid %X/%X try to delete pid file, but it's child.",
                 static_cast<int>(self), static_cast<int>(monitor_pid));
        return;
    }
    long pid = 0;
    int fd = kesp_file_open(path, O_RDONLY, 0);
    if (fd < 0 && errno != ENOENT)
        ZV_MLOG(KESP_LOG_CRIT, "Open pidfile %s failed: %s", path, kesp_file_strerror(errno));
    if (fd >= 0) {
        if (!ReadPid(fd, pid))
            pid = 0;
        close(fd);
    }
    if (pid == static_cast<long>(monitor_pid)) {
        if (unlink(path) != 0)
            ZV_MLOG(KESP_LOG_CRIT, "Delete pidfile %s failed: %s", path, strerror(errno));
        ZV_MLOG(KESP_LOG_CRIT, "Pid %X/%X delete pid file.", static_cast<int>(self),
                static_cast<int>(monitor_pid));
    } else {
        ZV_MLOG(KESP_LOG_CRIT, "Pid %X/%X should not delete pid file (%d).",
                static_cast<int>(self), static_cast<int>(monitor_pid), static_cast<int>(pid));
    }
}

void fini_pidfile(void)
{
    std::string path = KESPPrefix::GetInstance()->GetPidFile();
    zv_fini_pidfile_at(path.c_str(), getpid(), static_cast<pid_t>(g_zv_monitor_pid.load()));
}

namespace {
/* Appends the upper-case hexadecimal digits of value; async-signal-safe. */
size_t PutHex(char *out, size_t at, size_t size, unsigned value)
{
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0 && at + 1 < size)
        out[at++] = digits[--n];
    return at;
}
size_t PutText(char *out, size_t at, size_t size, const char *text)
{
    while (*text != '\0' && at + 1 < size)
        out[at++] = *text++;
    return at;
}
}  // namespace

void zv_fini_pidfile_from_signal(void)
{
    pid_t self = getpid();
    int monitor = g_zv_monitor_pid.load();
    if (self != monitor) {
        char line[160];
        size_t at = PutText(line, 0, sizeof line, "[zv_am/2] | Pid ");
        at = PutHex(line, at, sizeof line, static_cast<unsigned>(self));
        at = PutText(line, at, sizeof line, "/");
        at = PutHex(line, at, sizeof line, static_cast<unsigned>(monitor));
        at = PutText(line, at, sizeof line, " try to delete pid file, but it's child.\n");
        ssize_t rc = write(STDOUT_FILENO, line, at);
        (void)rc; /* nothing more can be done about a lost line while crashing */
    }
    /* Crash handlers run only in workers; a monitor never gets here. */
}
