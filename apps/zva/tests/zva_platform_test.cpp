/* The agent's platform calls for its run modes: a process that follows its parent (the
 * worker and its supervisor), both when the parent ends later and when it has ended
 * before the call; the reaper of a foreground agent, which takes the processes it
 * adopted once they end and leaves every other child to whoever waits for it. */
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zva_platform.h"

namespace {

/* In a grandchild of the test: the result byte of one case ('1' the signal came, '0'
 * it did not come within 20 s, 'x' the call failed). */
char FollowParent(bool parentGoneFirst)
{
    int toTest[2];
    if (pipe(toTest) != 0)
        return 'p';
    pid_t middle = fork();
    if (middle == 0) {
        int armed[2];
        if (pipe(armed) != 0)
            _exit(2);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        const pid_t self = getpid();
        pid_t child = fork();
        if (child == 0) {
            close(armed[0]);
            char result = '0';
            if (parentGoneFirst) {
                /* The parent has gone before the call: wait until it is. */
                for (int ms = 0; ms < 20000 && getppid() == self; ++ms)
                    usleep(1000);
            }
            if (!AgentPlatformSignalAtParentDeath(self, SIGUSR1)) {
                result = 'x';
            } else {
                if (!parentGoneFirst)
                    (void)!write(armed[1], "a", 1); /* the parent may go now */
                struct timespec wait = {20, 0};
                result = sigtimedwait(&usr1, nullptr, &wait) == SIGUSR1 ? '1' : '0';
            }
            (void)!write(toTest[1], &result, 1);
            _exit(0);
        }
        close(armed[1]);
        if (!parentGoneFirst) {
            char byte;
            (void)!read(armed[0], &byte, 1);
        }
        _exit(0);
    }
    close(toTest[1]);
    if (middle > 0)
        waitpid(middle, nullptr, 0);
    char result = 'f';
    if (middle < 0 || read(toTest[0], &result, 1) != 1)
        result = 'r';
    close(toTest[0]);
    return result;
}

TEST(AgentPlatform, AProcessIsSignalledWhenItsParentEnds)
{
    const struct {
        const char *name;
        bool parentGoneFirst;
    } cases[] = {
        {"parent ends after the call", false},
        {"parent ended before the call", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FollowParent(c.parentGoneFirst), '1');
    }
}

/* ---- the reaper of the processes a foreground agent adopts ---- */

/* The state letter and parent of pid, or false when it is gone. */
bool StateOf(pid_t pid, char *state, pid_t *parent)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return false;
    char buf[512];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *close = strrchr(buf, ')');
    int ppid = 0;
    if (close == nullptr || sscanf(close + 1, " %c %d", state, &ppid) != 2)
        return false;
    *parent = ppid;
    return true;
}

bool EndedChildOfOurs(pid_t pid)
{
    char state = 0;
    pid_t parent = 0;
    return StateOf(pid, &state, &parent) && state == 'Z' && parent == getpid();
}

int EndedChildrenOfOurs()
{
    int n = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    while (struct dirent *e = readdir(proc)) {
        const long pid = atol(e->d_name);
        if (pid > 0 && EndedChildOfOurs(static_cast<pid_t>(pid)))
            ++n;
    }
    closedir(proc);
    return n;
}

bool WaitUntil(const std::function<bool()> &done, int ms)
{
    for (int waited = 0; waited < ms; waited += 5) {
        if (done())
            return true;
        usleep(5000);
    }
    return done();
}

/* Runs command through the shell with its standard output into a pipe: what it
 * printed and its wait status (-1 when the wait failed). */
std::string RunShell(const std::string &command, int *status)
{
    int fds[2];
    if (pipe(fds) != 0) {
        *status = -1;
        return "";
    }
    const pid_t pid = AgentPlatformSpawnShell(command.c_str(), STDOUT_FILENO, fds[1]);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    *status = -1;
    if (pid > 0 && AgentPlatformWaitShell(pid, status) != pid)
        *status = -1;
    return out;
}

class AgentReaper : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(AgentPlatformAdoptOrphans()) << strerror(errno); }
    void TearDown() override
    {
        /* what a failing case left: ours, so taken here */
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
};

TEST_F(AgentReaper, TakesAnAdoptedChildThatStayedEndedAndNothingElse)
{
    ASSERT_TRUE(AgentPlatformAdoptsOrphans());
    /* a job left in the background by its shell: ours once the shell has gone (long
     * enough that it outlives the shell, which would reap it itself otherwise) */
    int status = 0;
    const std::string job = RunShell("sleep 0.5 </dev/null >/dev/null 2>&1 & echo $!", &status);
    const pid_t orphan = static_cast<pid_t>(atol(job.c_str()));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(orphan, 0);
    /* a command of ours that has ended and is not waited for yet */
    const pid_t command = AgentPlatformSpawnShell("exit 3", -1, -1);
    ASSERT_GT(command, 0);
    /* a child of another kind whose waiter is slow: one pass's time */
    const pid_t forked = fork();
    if (forked == 0)
        _exit(5);
    ASSERT_GT(forked, 0);
    ASSERT_TRUE(WaitUntil([&] { return EndedChildOfOurs(orphan); }, 10000)) << "the job was not adopted";
    ASSERT_TRUE(WaitUntil([&] { return EndedChildOfOurs(command) && EndedChildOfOurs(forked); }, 10000));

    /* the first pass sees them end; none is taken yet */
    EXPECT_EQ(AgentPlatformReapOrphans(), 0);
    EXPECT_TRUE(EndedChildOfOurs(orphan));
    ASSERT_EQ(waitpid(forked, &status, 0), forked);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;

    /* the second takes the job; the command stays its caller's, pass after pass */
    EXPECT_EQ(AgentPlatformReapOrphans(), 1);
    char state = 0;
    pid_t parent = 0;
    EXPECT_FALSE(StateOf(orphan, &state, &parent) && parent == getpid());
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ(AgentPlatformReapOrphans(), 0);
    EXPECT_TRUE(EndedChildOfOurs(command));
    status = -1;
    ASSERT_EQ(AgentPlatformWaitShell(command, &status), command);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(EndedChildrenOfOurs(), 0);
}

/* The reaper passes as fast as it can while commands start, leave jobs behind and are
 * waited for: every wait gets its own command's status, and at the end no ended child
 * is left. */
TEST_F(AgentReaper, ReapingWhileCommandsRunLeavesThemTheirStatuses)
{
    std::atomic<bool> stop{false};
    std::atomic<int> reaped{0};
    std::thread reaper([&] {
        while (!stop.load()) {
            reaped += AgentPlatformReapOrphans();
            usleep(200);
        }
    });
    const int kRounds = 150;
    int wrong = 0;
    for (int i = 0; i < kRounds; ++i) {
        int status = -1;
        const pid_t pid = AgentPlatformSpawnShell("sleep 0.01 </dev/null >/dev/null 2>&1 & exit 3", -1, -1);
        if (pid <= 0 || AgentPlatformWaitShell(pid, &status) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 3)
            ++wrong;
        const std::string out = RunShell("echo out; exit 4", &status);
        if (out != "out\n" || !WIFEXITED(status) || WEXITSTATUS(status) != 4)
            ++wrong;
    }
    EXPECT_TRUE(WaitUntil([] { return EndedChildrenOfOurs() == 0; }, 10000)) << EndedChildrenOfOurs();
    stop.store(true);
    reaper.join();
    EXPECT_EQ(wrong, 0);
    /* A job that ended before its shell exited may have been reaped by that shell: at
     * most one per round is the reaper's. */
    EXPECT_GT(reaped.load(), 0);
    EXPECT_LE(reaped.load(), kRounds);
}

} // namespace
