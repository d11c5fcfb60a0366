/* The cloud-scan handler library loaded and unloaded as each load of scan control does
 * (dlopen, calls, dlclose; this program does not link it): what the library allocates
 * at its load is freed at its unload, so the heap in use does not grow with the number
 * of reloads; and loaded as the installed daemon has it (nobody asks for its record of
 * calls), it does not grow with the number of server checks either. */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdint.h>

#include "quilmhdler/quilm_handler.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZV_HEAP_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_HEAP_FROM_SANITIZER 1
#endif
#endif
#ifdef ZV_HEAP_FROM_SANITIZER
/* The address sanitizer's allocator takes malloc's place; it counts its live blocks. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

/* Bytes the program's allocator holds for live blocks now. */
size_t HeapInUse()
{
#ifdef ZV_HEAP_FROM_SANITIZER
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

/* One load of the library, the calls a load of the cloud-scan client begins with, and
 * its unload. */
void LoadCallUnload()
{
    void *library = dlopen(QUILMHDLER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using VersionInfo = int (*)(uint32_t[4]);
    auto version = reinterpret_cast<VersionInfo>(dlsym(library, "QuilmHandlerGetVersionInfo"));
    ASSERT_NE(version, nullptr) << dlerror();
    uint32_t numbers[4] = {0, 0, 0, 0};
    EXPECT_EQ(version(numbers), 0);
    EXPECT_EQ(numbers[0], 1u);
    ASSERT_EQ(dlclose(library), 0) << dlerror();
    /* Unloaded by its dlclose, as in the worker (else the loads here would prove nothing). */
    void *still = dlopen(QUILMHDLER_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr)
        dlclose(still);
    ASSERT_EQ(still, nullptr) << "the library stays mapped after its dlclose";
}

TEST(QuilmHandlerReload, HeapInUseIsFlatOverReloads)
{
    const int kWarmUp = 5;
    const int kReloads = 100;
    for (int i = 0; i < kWarmUp; ++i)
        ASSERT_NO_FATAL_FAILURE(LoadCallUnload());
    const size_t before = HeapInUse();
    for (int i = 0; i < kReloads; ++i)
        ASSERT_NO_FATAL_FAILURE(LoadCallUnload());
    const size_t after = HeapInUse();
    /* The library's state alone takes more than 16 KiB: kept per load it would grow by
     * megabytes. Allowed: well under a kilobyte per reload of the loader's own noise. */
    const long long grown = static_cast<long long>(after) - static_cast<long long>(before);
    EXPECT_LT(grown, static_cast<long long>(kReloads) * 1024)
        << "the heap in use grew by " << grown << " bytes over " << kReloads << " reloads";
}

/* The check thread of the installed daemon checks every server of its list again and
 * again (the SSL options loaded, the status check, the error texts of the result): the
 * library kept a copy of the server record (8.7 KB) and of the SSL options and a record
 * entry with every check, so the worker grew with the number of checks made. */
TEST(QuilmHandlerReload, HeapInUseIsFlatOverServerChecks)
{
    void *library = dlopen(QUILMHDLER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using LoadSsl = int (*)(uint32_t, QUILM_SSL_OPTION *);
    using Check = int (*)(const QUILM_SERVER_CONFIG_EX *, const QUILM_SSL_OPTION *, uint32_t *,
                          uint32_t *, double *);
    using SetServer = int (*)(const QUILM_SERVER_CONFIG_EX *);
    auto load_ssl = reinterpret_cast<LoadSsl>(dlsym(library, "QuilmLoadDefaultSSLOptionEx"));
    auto check = reinterpret_cast<Check>(dlsym(library, "QuilmChkServerStatusEx"));
    auto set_server = reinterpret_cast<SetServer>(dlsym(library, "QuilmSetServerConfigEx"));
    ASSERT_TRUE(load_ssl != nullptr && check != nullptr && set_server != nullptr);
    QUILM_SERVER_CONFIG_EX server{};
    const char url[] = "https://cloud.test/";
    for (size_t i = 0; url[i] != '\0'; ++i)
        server.base.wszServerPath[i] = static_cast<unsigned char>(url[i]);
    auto checks = [&](int n) {
        for (int i = 0; i < n; ++i) {
            QUILM_SSL_OPTION options{};
            uint32_t timeout = 3000, detail = 0;
            double total = 0;
            ASSERT_EQ(load_ssl(QUILM_SSL_OPTION_VERSION, &options), 0);
            ASSERT_EQ(check(&server, &options, &timeout, &detail, &total), 0);
            if (i % 100 == 0) { /* a fail-over hands a server over now and then */
                ASSERT_EQ(set_server(&server), 0);
            }
        }
    };
    const int kWarmUp = 20;
    const int kChecks = 2000;
    ASSERT_NO_FATAL_FAILURE(checks(kWarmUp));
    const size_t before = HeapInUse();
    ASSERT_NO_FATAL_FAILURE(checks(kChecks));
    const size_t after = HeapInUse();
    ASSERT_EQ(dlclose(library), 0) << dlerror();
    /* Kept per check, the records would take more than 17 MB here. */
    const long long grown = static_cast<long long>(after) - static_cast<long long>(before);
    EXPECT_LT(grown, 64 * 1024) << "the heap in use grew by " << grown << " bytes over "
                                << kChecks << " server checks";
}

}  // namespace
