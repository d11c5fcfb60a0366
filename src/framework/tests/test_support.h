/* Helpers of the framework's tests: the test modules they load. Log capture, waiting
 * and the rest come from the shared kesp_test_support library. */
#ifndef KESP_TEST_SUPPORT_H
#define KESP_TEST_SUPPORT_H

#include <stdint.h>

#include "kesp_test_support.h"
#include "kespcommon/module_mgr.h"

/* Accessors every test module exports. */
struct TestModuleApi {
    void *handle = nullptr;
    kesp_module_ope *ope = nullptr;
    int (*received)() = nullptr;
    void (*reset)() = nullptr;
    uint32_t (*last_type)() = nullptr;
    uint32_t (*last_sync)() = nullptr;
    uint16_t (*last_seq)() = nullptr;
};

/* A test module loaded, initialised and started, entered into the module map. */
class LoadedTestModule {
public:
    explicit LoadedTestModule(const char *file_name, bool start = true);
    ~LoadedTestModule();
    TestModuleApi api;
    _kesp_module *record;
};

#endif
