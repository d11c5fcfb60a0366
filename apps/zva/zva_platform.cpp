/* Platform calls of the agent host (see zva_platform.h): Linux. */
#include "zva_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

/* Descendants handled at most (the rest are left). */
const int kMaxDescendants = 1024;
/* Looks for new descendants before the signal goes. */
const int kMaxPasses = 8;

/* pid, parent and session of /proc/<pid>/stat; false when it cannot be read. */
bool ReadStat(pid_t pid, pid_t *parent, pid_t *session)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    /* "pid (comm) state ppid pgrp session ...": comm may hold anything but ends at the
     * last ')'. */
    const char *close_paren = strrchr(buf, ')');
    if (close_paren == nullptr)
        return false;
    char state = 0;
    int ppid = 0, pgrp = 0, sid = 0;
    if (sscanf(close_paren + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4)
        return false;
    *parent = ppid;
    *session = sid;
    return true;
}

bool Contains(const pid_t *pids, int n, pid_t pid)
{
    for (int i = 0; i < n; ++i)
        if (pids[i] == pid)
            return true;
    return false;
}

/* Adds to pids the processes whose parent is in pids (self or one found before) and
 * whose session is ours; returns the new count. */
int Collect(pid_t self, pid_t session, pid_t *pids, int n)
{
    /* Parents are found before their children only by luck of the listing order: look
     * again until a round adds nothing. */
    for (bool grew = true; grew && n < kMaxDescendants;) {
        grew = false;
        DIR *proc = opendir("/proc");
        if (proc == nullptr)
            return n;
        while (struct dirent *e = readdir(proc)) {
            char *end = nullptr;
            long value = strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || value <= 0)
                continue;
            const pid_t pid = static_cast<pid_t>(value);
            if (pid == self || Contains(pids, n, pid))
                continue;
            pid_t parent = 0, sid = 0;
            if (!ReadStat(pid, &parent, &sid) || sid != session)
                continue;
            if (parent != self && !Contains(pids, n, parent))
                continue;
            pids[n++] = pid;
            grew = true;
            if (n >= kMaxDescendants)
                break;
        }
        closedir(proc);
    }
    return n;
}

} // namespace

bool AgentPlatformSignalAtParentDeath(pid_t parent, int sig)
{
    if (prctl(PR_SET_PDEATHSIG, sig) != 0)
        return false;
    /* The parent may have gone before the call: then nobody would send it. */
    if (getppid() != parent)
        kill(getpid(), sig);
    return true;
}

int AgentPlatformSignalDescendants(int sig)
{
    const pid_t self = getpid();
    const pid_t session = getsid(0);
    pid_t pids[kMaxDescendants];
    int n = 0;
    int stopped = 0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        n = Collect(self, session, pids, n);
        if (n == stopped)
            break;
        for (int i = stopped; i < n; ++i)
            kill(pids[i], SIGSTOP);
        stopped = n;
    }
    for (int i = 0; i < n; ++i)
        kill(pids[i], sig);
    if (sig != SIGKILL) {
        for (int i = 0; i < n; ++i)
            kill(pids[i], SIGCONT);
    }
    return n;
}
