/* Execute: fork and exec without a shell. Everything the child needs is prepared
 * before fork (argv, the pipes); between fork and exec the child only calls
 * async-signal-safe functions. A close-on-exec pipe tells the parent whether exec
 * failed and with which errno. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zva_core/system.h"

namespace ZvaCore {

namespace {

// Setting fd to -1 after closing makes a second call on the same variable do nothing, which lets
// the error paths close everything without tracking what is open.
void CloseFd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

bool Execute(const std::string &program, const std::vector<std::string> &args, std::string &output,
             int &exitCode, std::string &error)
{
    output.clear();
    error.clear();
    // exitCode stays -1 unless the child ends through exit; every failing path returns false with
    // error set.
    exitCode = -1;
    if (program.empty()) {
        error = "no program";
        return false;
    }
    // argv is built before fork so the child only uses it; its pointers point into program and
    // args, which the child's copy of memory still holds at execv.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int out[2] = {-1, -1};
    int status[2] = {-1, -1};
    // When only the second pipe2 fails, status still holds -1 in both places, so closing the first
    // pair is enough.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        CloseFd(out[0]);
        CloseFd(out[1]);
        return false;
    }
    // If /dev/null cannot be opened, devnull is -1 and the child keeps the standard input it
    // inherited.
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        CloseFd(out[0]);
        CloseFd(out[1]);
        CloseFd(status[0]);
        CloseFd(status[1]);
        CloseFd(devnull);
        return false;
    }
    if (pid == 0) {
        /* The child: standard input from /dev/null, output and error into the pipe,
         * the caller's signal mask and dispositions reset. */
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive exec while the
        // original pipe ends close at exec.
        if ((devnull >= 0 && dup2(devnull, STDIN_FILENO) < 0) || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(out[1], STDERR_FILENO) < 0) {
            int e = errno;
            // A failed redirection is reported like a failed exec: the errno goes into the status
            // pipe and the child exits with 127.
            ssize_t ignored = write(status[1], &e, sizeof(e));
            (void)ignored;
            _exit(127);
        }
        execv(program.c_str(), argv.data());
        int e = errno;
        ssize_t ignored = write(status[1], &e, sizeof(e));
        (void)ignored;
        _exit(127);
    }
    // The parent must drop its write ends; otherwise the reads below would never see end of file.
    CloseFd(out[1]);
    CloseFd(status[1]);
    CloseFd(devnull);

    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Output beyond kExecuteMaxOutput is read and dropped rather than left in the pipe, so a
        // chatty child is not blocked on a full pipe.
        size_t room = output.size() < kExecuteMaxOutput ? kExecuteMaxOutput - output.size() : 0;
        output.append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    }
    CloseFd(out[0]);

    int execErrno = 0;
    ssize_t got;
    do {
        // This read gets end of file (0) when exec worked, since close-on-exec closed the child's
        // end, or one int holding the child's errno when it failed.
        got = read(status[0], &execErrno, sizeof(execErrno));
    } while (got < 0 && errno == EINTR);
    CloseFd(status[0]);

    int wstatus = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &wstatus, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        error = std::string("waitpid: ") + strerror(errno);
        return false;
    }
    // A failed exec is reported as such, so the child's 127 never reaches exitCode.
    if (got == static_cast<ssize_t>(sizeof(execErrno))) {
        error = "cannot execute " + program + ": " + strerror(execErrno);
        return false;
    }
    if (WIFEXITED(wstatus)) {
        exitCode = WEXITSTATUS(wstatus);
        if (exitCode == 0)
            return true;
        error = program + " exited with status " + std::to_string(exitCode);
        return false;
    }
    if (WIFSIGNALED(wstatus)) {
        error = program + " ended by signal " + std::to_string(WTERMSIG(wstatus));
        return false;
    }
    error = program + " ended with wait status " + std::to_string(wstatus);
    return false;
}

bool Execute(const std::string &program, const std::string &args, std::string &output,
             int &exitCode, std::string &error)
{
    std::vector<std::string> list;
    size_t pos = 0;
    // Arguments split on spaces, tabs and newlines with no quoting: "-a  'b c'" gives "-a", "'b"
    // and "c'"; an empty or all-blank string gives no arguments.
    while (pos < args.size()) {
        size_t b = args.find_first_not_of(" \t\n", pos);
        if (b == std::string::npos)
            break;
        size_t e = args.find_first_of(" \t\n", b);
        if (e == std::string::npos)
            e = args.size();
        list.push_back(args.substr(b, e - b));
        pos = e;
    }
    return Execute(program, list, output, exitCode, error);
}

} // namespace ZvaCore
