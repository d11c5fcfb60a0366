/* The cloud-scan handler library loaded and unloaded as each load of scan control does
 * (dlopen, calls, dlclose; this program does not link it): what the library allocates
 * at its load is freed at its unload, so the heap in use does not grow with the number
 * of reloads. */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdint.h>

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

}  // namespace
