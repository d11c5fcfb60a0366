#include "hc_test_support.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kespcommon/kesp_ctx.h"

std::atomic<bool> g_fail_event_alloc(false);

/* Interposes the framework's allocator so that a test can make it fail; every other
 * call goes to the real one. */
extern "C" struct _kesp_event *kesp_event_alloc(uint64_t size)
{
    typedef struct _kesp_event *(*alloc_fn)(uint64_t);
    static alloc_fn real = reinterpret_cast<alloc_fn>(dlsym(RTLD_NEXT, "kesp_event_alloc"));
    if (g_fail_event_alloc.load())
        return nullptr;
    return real(size);
}

namespace {

/* The singleton's folder, in storage that outlives every static destructor. */
char g_singleton_dir[PATH_MAX];

void RemoveSingletonDir()
{
    if (g_singleton_dir[0] != '\0')
        RemoveTree(g_singleton_dir);
}

} // namespace

std::string StateFileBytes(uint8_t state0, uint8_t state1, uint32_t word)
{
    uint32_t count = 2;
    std::string bytes(reinterpret_cast<const char *>(&count), 4);
    bytes += static_cast<char>(state0);
    bytes += static_cast<char>(state1);
    bytes.append(reinterpret_cast<const char *>(&word), 4);
    return bytes;
}

std::unique_ptr<TestEngine> MakeEngine(const ScratchDir &dir)
{
    ScopedChdir here(dir.Path());
    return std::unique_ptr<TestEngine>(new TestEngine());
}

HCEngine *SingletonEngine()
{
    static HCEngine *engine = [] {
        std::string dir = MakeTempDir();
        strncpy(g_singleton_dir, dir.c_str(), sizeof(g_singleton_dir) - 1);
        /* Registered before the engine exists, so it runs after the engine's
         * destructor has written its last state file. */
        atexit(RemoveSingletonDir);
        ScopedChdir here(dir);
        return HCEngine::GetInstance();
    }();
    return engine;
}
