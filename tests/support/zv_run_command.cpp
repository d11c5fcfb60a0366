#include "zv_run_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char **environ;

namespace {

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string> &changes)
{
    std::vector<std::string> result;
    for (char **e = environ; *e != nullptr; e++)
        result.push_back(*e);
    for (const std::string &change : changes) {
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

} // namespace

CommandResult RunCommand(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &cwd, int timeout_ms)
{
    CommandResult result;
    if (argv.empty()) {
        ADD_FAILURE() << "RunCommand without a program";
        return result;
    }
    std::vector<std::string> envStrings = MergedEnvironment(env);
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : envStrings)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int out[2], err[2];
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
    close(out[1]);
    close(err[1]);

    long long deadline = NowMs() + timeout_ms;
    bool killed = false;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        long long left = deadline - NowMs();
        if (left <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
            ADD_FAILURE() << argv[0] << " did not end within " << timeout_ms << " ms";
        }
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
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}
