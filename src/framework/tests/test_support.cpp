/*
 * LoadedTestModule loads a test module library from TEST_MODULE_DIR, resolves its entry point and
 * test accessors, and builds a module record that it initialises, optionally starts and enters
 * into ModuleMgr's map under its module id. The destructor undoes this in reverse: wait for idle,
 * unregister, drain, stop, destroy, free and unload.
 */
#include "test_support.h"

#include <dlfcn.h>
#include <stdexcept>

LoadedTestModule::LoadedTestModule(const char *file_name, bool start)
{
    std::string path = std::string(TEST_MODULE_DIR) + "/" + file_name;
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here with dlerror's text;
    // RTLD_LOCAL keeps each module's symbols private.
    api.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (api.handle == nullptr)
        throw std::runtime_error(dlerror());
    auto entry = reinterpret_cast<get_kesp_operations_func>(dlsym(api.handle, KESP_MODULE_ENTRY));
    api.ope = entry();
    api.received = reinterpret_cast<int (*)()>(dlsym(api.handle, "test_module_received"));
    api.reset = reinterpret_cast<void (*)()>(dlsym(api.handle, "test_module_reset"));
    api.last_type = reinterpret_cast<uint32_t (*)()>(dlsym(api.handle, "test_module_last_type"));
    api.last_sync = reinterpret_cast<uint32_t (*)()>(dlsym(api.handle, "test_module_last_sync"));
    api.last_seq = reinterpret_cast<uint16_t (*)()>(dlsym(api.handle, "test_module_last_seq"));
    api.reset();

    record = new _kesp_module();
    record->module_id = api.ope->module_id();
    record->path = path;
    record->handle = api.handle;
    record->ope = api.ope;
    // The module is initialised with an empty configuration string.
    record->context = api.ope->init("");
    // started is set only when start returns 0, so after a failed start the destructor skips stop
    // but still destroys.
    if (start && api.ope->start(record->context) == 0)
        record->started = true;
    // Assigning by id replaces any record already held under the same id.
    ModuleMgr::GetInstance()->Modules()[record->module_id] = record;
}

LoadedTestModule::~LoadedTestModule()
{
    // Waiting first ensures no in-flight event is still headed for the module when it leaves the
    // map.
    WaitForIdle();
    ModuleMgr::GetInstance()->Modules().erase(record->module_id);
    // Calls still running in the module are drained before stop; destroy follows, and dlclose
    // comes last because ope points into the library.
    if (record->started) {
        record->started = false;
        ModuleMgr::WaitForCallsToDrain(record);
        api.ope->stop(record->context);
    }
    api.ope->destroy(record->context);
    delete record;
    dlclose(api.handle);
}
