/* The agent's platform calls for its run modes: a process that follows its parent (the
 * worker and its supervisor), both when the parent ends later and when it has ended
 * before the call. */
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

} // namespace
