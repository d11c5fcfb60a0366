/*
 * Runs a program as a test step, feeding it the caller's environment with changes applied, and
 * collects its stdout and stderr through two pipes until both reach end of file. The parent polls
 * both pipes against a deadline. When the deadline passes, it gathers gdb stacks of the program
 * and every process below it, found by walking /proc, then kills them all and records a test
 * failure. It keeps polling until the pipes close, then reaps the child into exitCode or signal.
 */
#include "zv_run_command.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zv_test_support.h"

extern char **environ;

namespace {

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds on the monotonic clock, for example 2 s and 500000000 ns give 2500.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string> &changes)
{
    std::vector<std::string> result;
    for (char **e = environ; *e != nullptr; e++)
        result.push_back(*e);
    for (const std::string &change : changes) {
        // "-NAME" only removes NAME, while "NAME=value" first removes every NAME= entry and then
        // appends itself. Matching on name plus "=" keeps "PATH" from removing "PATHX=...".
        std::string name = change[0] == '-' ? change.substr(1) : change.substr(0, change.find('='));
        for (auto it = result.begin(); it != result.end();) {
            if (it->compare(0, name.size() + 1, name + "=") == 0)
                it = result.erase(it);
            else
                ++it;
        }
        if (change[0] != '-')
            result.push_back(change);
    }
    return result;
}

/* The processes below `root` (children, grandchildren, ...), found through /proc. */
std::vector<pid_t> Descendants(pid_t root)
{
    std::vector<std::pair<pid_t, pid_t>> links; /* (pid, parent) */
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return {};
    while (struct dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Only entries whose whole name is digits are processes.
        if (end == e->d_name || *end != '\0')
            continue;
        char path[64], buf[512];
        snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t got = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        if (got <= 0)
            continue;
        buf[got] = '\0';
        // The last ')' ends the command name, which may itself hold ')' or spaces; the state
        // letter and then the parent pid follow it.
        const char *paren = strrchr(buf, ')'); /* the name may hold spaces */
        int parent = 0;
        char state = 0;
        if (paren != nullptr && sscanf(paren + 1, " %c %d", &state, &parent) == 2)
            links.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
    }
    closedir(proc);
    std::vector<pid_t> found = {root};
    // found grows while it is walked, so each child is appended after its parent. For root 10 with
    // links (11,10) and (12,11), found becomes 10, 11, 12 and the result is 11, 12.
    for (size_t i = 0; i < found.size(); i++)
        for (const auto &link : links)
            if (link.second == found[i])
                found.push_back(link.first);
    found.erase(found.begin());
    return found;
}

/* What a program that did not end was doing: every thread's stack of `root` and of
 * each process below it, when gdb is there (a hang that shows once in hundreds of runs
 * can then be read from the failure itself). */
std::string StacksBelow(pid_t root)
{
    // Without gdb the failure message simply carries no stacks.
    if (access("/usr/bin/gdb", X_OK) != 0)
        return "";
    std::vector<pid_t> pids = Descendants(root);
    pids.insert(pids.begin(), root); /* a wrapper that ends in exec is the program itself */
    std::string text;
    for (pid_t pid : pids) {
        // Each attach is bounded to 60 s, and only thread headers and frame lines are kept, at
        // most 400.
        std::string cmd = "timeout 60 /usr/bin/gdb -nx -batch -p " + std::to_string(pid) +
                          " -ex 'thread apply all bt 30' 2>&1 | grep -E '^(Thread|#)' | head -n 400";
        FILE *pipe = popen(cmd.c_str(), "r");
        if (pipe == nullptr)
            continue;
        text += "--- stacks of pid " + std::to_string(pid) + "\n";
        char line[1024];
        while (fgets(line, sizeof(line), pipe) != nullptr)
            text += line;
        pclose(pipe);
    }
    return text;
}

} // namespace

CommandResult RunCommand(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &cwd, int timeout_ms)
{
    CommandResult result;
    if (argv.empty()) {
        ADD_FAILURE() << "RunCommand without a program";
        return result;
    }
    // Strings and pointer arrays are built before fork, so the child allocates nothing between
    // fork and execve.
    std::vector<std::string> envStrings = MergedEnvironment(env);
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : envStrings)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int out[2], err[2];
    // O_CLOEXEC keeps these ends out of other programs; the dup2 copies in the child lose the flag
    // and stay open across execve.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return result;
    }
    if (pid == 0) {
        // The program reads end of file from stdin instead of the test's own input.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // Without closing the parent's write ends, the reads would never see end of file and the loop
    // would not end.
    close(out[1]);
    close(err[1]);

    const int bound_ms = LoadScaledMs(timeout_ms);
    long long deadline = NowMs() + bound_ms;
    bool killed = false;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        long long left = deadline - NowMs();
        if (left <= 0 && !killed) {
            // Stacks are taken before the kill because gdb needs live processes. Processes below
            // are killed before pid, since once pid dies they are reparented and no longer found
            // under it.
            std::string stacks = StacksBelow(pid);
            for (pid_t below : Descendants(pid))
                kill(below, SIGKILL); /* a program started through a wrapper ends too */
            kill(pid, SIGKILL);
            killed = true;
            ADD_FAILURE() << argv[0] << " did not end within " << bound_ms << " ms\n" << stacks;
        }
        // After the kill, left stays at or below zero, so each round waits 100 ms until both pipes
        // close.
        int n = poll(fds, 2, left > 0 ? static_cast<int>(left) : 100);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof(buf));
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    for (auto &fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int status = 0;
    // Reaps the child, retrying when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}
