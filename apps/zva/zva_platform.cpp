/* Platform calls of the agent host (see zva_platform.h): Linux.
 *
 * The reaper of a foreground agent (a child subreaper) waits only for given pids,
 * never for any child: os.execute and io.popen wait for their commands by pid and
 * must get their own statuses. It leaves alone the commands of
 * AgentPlatformSpawnShell that are not waited for yet (a table filled under the same
 * lock as the spawn, so no command exists unlisted while a pass holds it) and any
 * child that had not ended at the pass before: only a child that stayed ended for a
 * whole period is taken, which no prompt wait of somebody else's leaves behind. */
#include "zva_platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

extern char **environ;

namespace {

/* Descendants handled at most (the rest are left). */
const int kMaxDescendants = 1024;
/* Looks for new descendants before the signal goes. */
const int kMaxPasses = 8;
/* How often the end of a session looks whether its processes are gone. */
const long kEndPollMs = 20;
const char kShell[] = "/bin/sh";

/* Commands of AgentPlatformSpawnShell not waited for yet, kept at most (one more
 * counts in g_unlisted, and while any does the reaper takes nothing). */
const int kMaxShells = 256;

/* Parent, session and whether it has ended (a zombie no one reaped yet) of
 * /proc/<pid>/stat; false when it cannot be read. */
bool ReadStat(pid_t pid, pid_t *parent, pid_t *session, bool *ended)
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
    *ended = state == 'Z' || state == 'X';
    return true;
}

bool Contains(const pid_t *pids, int n, pid_t pid)
{
    for (int i = 0; i < n; ++i)
        if (pids[i] == pid)
            return true;
    return false;
}

/* Calls visit(pid) for each process /proc lists, until visit answers false; false when
 * /proc cannot be read. Allocates nothing but what opendir does. */
template <typename Visit>
bool ForEachProcess(Visit visit)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    while (struct dirent *e = readdir(proc)) {
        char *end = nullptr;
        long value = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || value <= 0)
            continue;
        if (!visit(static_cast<pid_t>(value)))
            break;
    }
    closedir(proc);
    return true;
}

/* Adds to pids the processes whose parent is in pids (self or one found before) and
 * whose session is ours, or with whole set every process of our session but spare;
 * returns the new count. */
int Collect(pid_t self, pid_t session, bool whole, pid_t spare, pid_t *pids, int n)
{
    /* Parents are found before their children only by luck of the listing order: look
     * again until a round adds nothing. */
    for (bool grew = true; grew && n < kMaxDescendants;) {
        grew = false;
        const bool listed = ForEachProcess([&](pid_t pid) {
            if (pid == self || pid == spare || Contains(pids, n, pid))
                return true;
            pid_t parent = 0, sid = 0;
            bool ended = false;
            if (!ReadStat(pid, &parent, &sid, &ended) || sid != session)
                return true;
            if (whole ? ended : (parent != self && !Contains(pids, n, parent)))
                return true;
            pids[n++] = pid;
            grew = true;
            return n < kMaxDescendants;
        });
        if (!listed)
            return n;
    }
    return n;
}

/* Stops what Collect finds until no new one appears, then sends sig (and SIGCONT
 * after any signal but SIGKILL). The session is the caller's unless given. With
 * signalled, the pids that got it are added there (kMaxDescendants at most, *count of
 * them so far), each once. */
int SignalCollected(int sig, bool whole, pid_t spare, pid_t session = 0, pid_t *signalled = nullptr,
                    int *count = nullptr)
{
    const pid_t self = getpid();
    if (session <= 0)
        session = getsid(0);
    pid_t pids[kMaxDescendants];
    int n = 0;
    int stopped = 0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        n = Collect(self, session, whole, spare, pids, n);
        if (n == stopped)
            break;
        for (int i = stopped; i < n; ++i)
            kill(pids[i], SIGSTOP);
        stopped = n;
    }
    for (int i = 0; i < n; ++i) {
        kill(pids[i], sig);
        if (signalled != nullptr && *count < kMaxDescendants && !Contains(signalled, *count, pids[i]))
            signalled[(*count)++] = pids[i];
    }
    if (sig != SIGKILL) {
        for (int i = 0; i < n; ++i)
            kill(pids[i], SIGCONT);
    }
    return n;
}

/* The reaper's state: plain storage and a plain mutex, nothing exit() destroys (the
 * reaper runs on the stop watcher, which outlives the static destructors). */
std::atomic<bool> g_adopting{false};
pthread_mutex_t g_reapLock = PTHREAD_MUTEX_INITIALIZER;
pid_t g_shells[kMaxShells]; /* guarded by g_reapLock, as the rest */
int g_shellCount = 0;
int g_unlisted = 0;
pid_t g_endedBefore[kMaxDescendants]; /* the ended children the last pass saw */
int g_endedBeforeCount = 0;

struct ReapLock {
    ReapLock() { pthread_mutex_lock(&g_reapLock); }
    ~ReapLock() { pthread_mutex_unlock(&g_reapLock); }
    ReapLock(const ReapLock &) = delete;
    ReapLock &operator=(const ReapLock &) = delete;
};

/* Called under g_reapLock. */
void ListShell(pid_t pid)
{
    if (g_shellCount < kMaxShells)
        g_shells[g_shellCount++] = pid;
    else
        ++g_unlisted;
}

void UnlistShell(pid_t pid)
{
    ReapLock lock;
    for (int i = 0; i < g_shellCount; ++i) {
        if (g_shells[i] == pid) {
            g_shells[i] = g_shells[--g_shellCount];
            return;
        }
    }
    if (g_unlisted > 0)
        --g_unlisted;
}

/* The children of self that have ended, at most kMaxDescendants of them. */
int CollectEnded(pid_t self, pid_t *pids)
{
    int n = 0;
    ForEachProcess([&](pid_t pid) {
        pid_t parent = 0, sid = 0;
        bool ended = false;
        if (ReadStat(pid, &parent, &sid, &ended) && parent == self && ended)
            pids[n++] = pid;
        return n < kMaxDescendants;
    });
    return n;
}

/* The session the background start made (inherited by supervisor and workers); 0 in
 * the foreground, where the session is the caller's. */
pid_t g_ownSession = 0;

bool OwnSession() { return g_ownSession > 0 && getsid(0) == g_ownSession; }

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

int AgentPlatformLockFile(const char *path, const char **why)
{
    /* O_NONBLOCK: a FIFO put there must not hold the start in its open. */
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = errno == ELOOP ? "it is a symbolic link" : strerror(errno);
        return -2;
    }
    struct stat st;
    int rc = fstat(fd, &st);
    if (rc != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        *why = rc != 0 ? strerror(errno) : !S_ISREG(st.st_mode) ? "it is not a regular file" : "another user owns it";
        close(fd);
        return -2;
    }
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0)
        return fd;
    const int err = errno;
    close(fd);
    *why = err == EWOULDBLOCK ? "another process holds it" : strerror(err);
    return err == EWOULDBLOCK ? -1 : -2;
}

bool AgentPlatformNewSession()
{
    const pid_t session = setsid();
    if (session < 0)
        return false;
    g_ownSession = session;
    return true;
}

int AgentPlatformSignalDescendants(int sig) { return SignalCollected(sig, false, 0); }

int AgentPlatformSignalSession(int sig, pid_t spare)
{
    if (!OwnSession())
        return 0;
    return SignalCollected(sig, true, spare);
}

int AgentPlatformEndSession(pid_t spare, long graceMs)
{
    const int ended = AgentPlatformSignalSession(SIGTERM, spare);
    if (ended == 0)
        return 0;
    const pid_t self = getpid();
    const pid_t session = getsid(0);
    pid_t pids[kMaxDescendants];
    for (long waited = 0; waited < graceMs; waited += kEndPollMs) {
        if (Collect(self, session, true, spare, pids, 0) == 0)
            return ended;
        struct timespec nap = {0, kEndPollMs * 1000000L};
        nanosleep(&nap, nullptr);
    }
    AgentPlatformSignalSession(SIGKILL, spare);
    return ended;
}

int AgentPlatformKillSession(pid_t session, long waitMs)
{
    if (session <= 1 || session == getsid(0))
        return 0;
    const pid_t self = getpid();
    pid_t pids[kMaxDescendants];
    /* a process still there at the next look (SIGKILL takes a moment) counts once */
    pid_t killed[kMaxDescendants];
    int count = 0;
    for (long waited = 0;; waited += kEndPollMs) {
        /* Again until nothing of it is left: a process may fork on its way out. */
        SignalCollected(SIGKILL, true, 0, session, killed, &count);
        if (Collect(self, session, true, 0, pids, 0) == 0 || waited >= waitMs)
            break;
        struct timespec nap = {0, kEndPollMs * 1000000L};
        nanosleep(&nap, nullptr);
    }
    return count;
}

bool AgentPlatformInSession(pid_t pid, pid_t session)
{
    pid_t parent = 0, sid = 0;
    bool ended = false;
    return pid > 0 && ReadStat(pid, &parent, &sid, &ended) && sid == session;
}

int AgentPlatformWaitInput(int fd, long ms, const sigset_t *signals, int *sig)
{
    /* The signals are blocked by the caller; they are taken here as they come. */
    int sigFd = signalfd(-1, signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigFd < 0)
        return -1;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int result = 0;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (elapsed >= ms) {
            result = 0;
            break;
        }
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {sigFd, POLLIN, 0}};
        const long left = ms - elapsed;
        int n = poll(fds, 2, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = -1;
            break;
        }
        if (fds[1].revents & POLLIN) {
            struct signalfd_siginfo info;
            if (read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (sig != nullptr)
                    *sig = static_cast<int>(info.ssi_signo);
                result = 2;
                break;
            }
        }
        if (fds[0].revents != 0) {
            result = 1;
            break;
        }
    }
    int err = errno;
    close(sigFd);
    errno = err;
    return result;
}

pid_t AgentPlatformSpawnShell(const char *command, int stdio, int fd)
{
    /* Held until the command is listed: the reaper must never see it unlisted. */
    ReapLock lock;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0 && stdio >= 0)
        rc = posix_spawn_file_actions_adddup2(&actions, fd, stdio);
    pid_t pid = -1;
    if (rc == 0) {
        char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command),
                              nullptr};
        rc = posix_spawn(&pid, kShell, &actions, &attr, argv, environ);
        if (rc == 0)
            ListShell(pid);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

pid_t AgentPlatformWaitShell(pid_t pid, int *status)
{
    pid_t got;
    while ((got = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
    }
    const int err = errno;
    if (got == pid || err == ECHILD)
        UnlistShell(pid);
    errno = err;
    return got;
}

bool AgentPlatformAdoptOrphans()
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return false;
    g_adopting.store(true);
    return true;
}

bool AgentPlatformAdoptsOrphans() { return g_adopting.load(); }

int AgentPlatformReapOrphans()
{
    if (!g_adopting.load())
        return 0;
    /* Whether any child has ended at all, its status left where it is: the look
     * through /proc is made only then. */
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
        ReapLock lock;
        g_endedBeforeCount = 0;
        return 0;
    }
    const pid_t self = getpid();
    pid_t ended[kMaxDescendants];
    const int n = CollectEnded(self, ended);
    int reaped = 0;
    ReapLock lock;
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ended[i];
        int status = 0;
        if (g_unlisted == 0 && !Contains(g_shells, g_shellCount, pid) &&
            Contains(g_endedBefore, g_endedBeforeCount, pid) && waitpid(pid, &status, WNOHANG) == pid) {
            ++reaped;
            continue;
        }
        ended[kept++] = pid;
    }
    memcpy(g_endedBefore, ended, static_cast<size_t>(kept) * sizeof(pid_t));
    g_endedBeforeCount = kept;
    return reaped;
}

int AgentPlatformEndDescendants(long graceMs)
{
    if (!g_adopting.load())
        return 0;
    const int ended = SignalCollected(SIGTERM, false, 0);
    if (ended == 0)
        return 0;
    const pid_t self = getpid();
    const pid_t session = getsid(0);
    pid_t pids[kMaxDescendants];
    for (long waited = 0;; waited += kEndPollMs) {
        /* The ended children of ours are reaped as they end (none is waited for by
         * anybody now but a command still listed, left to its wait); a descendant
         * counts until it has ended. */
        int live = 0;
        const int n = Collect(self, session, false, 0, pids, 0);
        for (int i = 0; i < n; ++i) {
            pid_t parent = 0, sid = 0;
            bool over = false;
            if (!ReadStat(pids[i], &parent, &sid, &over))
                continue;
            if (!over) {
                ++live;
            } else if (parent == self) {
                ReapLock lock;
                int status = 0;
                if (!Contains(g_shells, g_shellCount, pids[i]))
                    waitpid(pids[i], &status, WNOHANG);
            }
        }
        if (live == 0)
            return ended;
        if (waited >= graceMs)
            break;
        struct timespec nap = {0, kEndPollMs * 1000000L};
        nanosleep(&nap, nullptr);
    }
    SignalCollected(SIGKILL, false, 0);
    return ended;
}
