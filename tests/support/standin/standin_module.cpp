/* The loadable stand-in module (zv_standin.so and its copies). When the library is
 * loaded it reads its load-time configuration from the file beside it named like
 * the library with ".standin" instead of ".so" (life_a.so: life_a.standin): the ID
 * that module_id reports and the slot switches, which the framework needs before
 * init. Without that file the ID is 0. Each copy of the library under another name
 * is loaded apart, with a configuration of its own.
 * Built with ZV_STANDIN_NO_ENTRY the library exports no get_kesp_operations. */
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_module.h"
#include "standin.h"

namespace {

kesp_module_ope g_ope;
bool g_configured = false;

/* The side file of the library that holds this function. */
std::string SideFile()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&SideFile), &info) == 0 || info.dli_fname == nullptr)
        return "";
    std::string path = info.dli_fname;
    const std::string suffix = ".so";
    if (path.size() > suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        path.resize(path.size() - suffix.size());
    return path + ".standin";
}

__attribute__((constructor)) void StandinLoaded()
{
    StandinConfig config;
    std::string side = SideFile();
    std::ifstream in(side);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!config.Apply(text.str().c_str(), true, &error)) {
            KESP_LOG(KESP_LOG_ERR, "[STANDIN] bad load-time configuration in %s: %s", side.c_str(),
                     error.c_str());
            return;
        }
    }
    SetStandinImageConfig(config);
    g_ope = *Standin::Operations();
    if (config.no_notify_stop)
        g_ope.notify_stop = nullptr;
    if (config.null_id_slot)
        g_ope.module_id = nullptr;
    g_configured = true;
}

__attribute__((destructor)) void StandinUnloaded()
{
    LifeProbe *probe = StandinLastProbe();
    if (probe != nullptr)
        probe->Record(StandinImageConfig().id, kOpClose);
}

} // namespace

#ifndef ZV_STANDIN_NO_ENTRY
/* A library whose load-time configuration is bad offers no operations. */
extern "C" KESP_API kesp_module_ope *get_kesp_operations(void)
{
    return g_configured ? &g_ope : nullptr;
}
#endif
