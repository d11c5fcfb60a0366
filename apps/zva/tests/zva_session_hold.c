/* Preloaded into zv_agent by its end-to-end tests: holds a background start's child just
 * before it makes the agent's session, until the test lets it go.
 *
 * With ZVA_TEST_SESSION_HOLD naming a folder, the first setsid() of a zv_agent makes
 * the FIFO FOLDER/<pid> and opens it for reading, which blocks until the test opens it
 * for writing; then the real setsid() runs. The hold happens once: the variable and
 * LD_PRELOAD are taken out of the process's environment first, so the supervisor, its
 * workers and the commands they start are never held. Everything else is the C
 * library's own (the next definition, found with dlsym(RTLD_NEXT)). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kHoldVariable[] = "ZVA_TEST_SESSION_HOLD";
static const char kHeldProgram[] = "zv_agent";

pid_t setsid(void)
{
    pid_t (*next)(void) = (pid_t(*)(void))dlsym(RTLD_NEXT, "setsid");
    const char *folder = getenv(kHoldVariable);
    if (folder != NULL && strcmp(program_invocation_short_name, kHeldProgram) == 0) {
        char fifo[PATH_MAX];
        snprintf(fifo, sizeof fifo, "%s/%d", folder, (int)getpid());
        unsetenv(kHoldVariable);
        unsetenv("LD_PRELOAD");
        if (mkfifo(fifo, 0600) == 0) {
            int fd;
            while ((fd = open(fifo, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
            }
            if (fd >= 0)
                close(fd);
        }
    }
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next();
}
