/*
 * Linux forms of the platform calls: the kernel thread id, a monotonic clock pair, the calling
 * thread's CPU time, and pinning of the loaded object that holds a code address.
 */
#include "util/kesp_platform.h"

#include "kespcommon/kesp_module.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

uint32_t kesp_platform_thread_id()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

void kesp_platform_highres_clock(kesp_time_pair *out)
{
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    out->sec = ts.tv_sec;
    out->nsec = ts.tv_nsec;
}

uint64_t kesp_platform_thread_cpu_ns()
{
    struct timespec ts = {0, 0};
    // A failed clock read yields 0 rather than an error.
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

extern "C" int kesp_module_pin(const void *address)
{
    Dl_info info;
    // Fails with -1 when the address lies in no loaded object or that object has no file name to
    // reopen.
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return -1;
    /* Another reference to the loaded object that is never closed, and the object
     * marked never to be unloaded. */
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr ? 0 : -1;
}
