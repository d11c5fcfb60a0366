/* Every benchmark program runs in a scratch folder of its own under TMPDIR (or /tmp),
 * made before main and removed at exit, so that what the code under test writes into
 * its working folder (the health-check state, engine files, logs) never lands in the
 * folder the program was started from, such as the checkout. Arguments that name
 * files relative to the starting folder (an input file, --benchmark_out=FILE) are made
 * absolute first, so they still name the same files. */
#include <errno.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

/* Plain data only: they are set before the C++ objects of this file would be built. */
char g_scratch[PATH_MAX];
pid_t g_owner = 0; /* a forked child that exits leaves the folder to its parent */

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void RemoveScratch()
{
    if (g_scratch[0] != '\0' && getpid() == g_owner)
        nftw(g_scratch, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

char *Absolute(const std::string &start, const std::string &prefix, const char *path)
{
    return strdup((prefix + start + "/" + path).c_str());
}

/* glibc hands the program's arguments to the constructors of .init_array; main sees
 * the same argv array, so its entries are replaced in place. */
__attribute__((constructor)) void EnterScratchFolder(int argc, char **argv, char **)
{
    char start[PATH_MAX];
    if (getcwd(start, sizeof start) == nullptr)
        return;
    const char *tmp = getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zv_bench.XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        fprintf(stderr, "benchmark: no scratch folder under %s: %s; running in %s\n",
                tmp != nullptr ? tmp : "/tmp", strerror(errno), start);
        return;
    }
    static const char kOut[] = "--benchmark_out=";
    for (int i = 1; argv != nullptr && i < argc && argv[i] != nullptr; ++i) {
        const char *arg = argv[i];
        char *changed = nullptr;
        if (strncmp(arg, kOut, sizeof kOut - 1) == 0 && arg[sizeof kOut - 1] != '/' &&
            arg[sizeof kOut - 1] != '\0')
            changed = Absolute(start, kOut, arg + sizeof kOut - 1);
        else if (arg[0] != '-' && arg[0] != '/' && access(arg, F_OK) == 0)
            changed = Absolute(start, "", arg);
        if (changed != nullptr)
            argv[i] = changed; /* lives as long as the program */
    }
    if (chdir(folder.c_str()) != 0) {
        fprintf(stderr, "benchmark: cannot enter %s: %s\n", folder.c_str(), strerror(errno));
        rmdir(folder.c_str());
        return;
    }
    snprintf(g_scratch, sizeof g_scratch, "%s", folder.c_str());
    g_owner = getpid();
    atexit(RemoveScratch);
}

}  // namespace
