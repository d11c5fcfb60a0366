/* Stand-in of the reputation engine's version utility: one object, whose answer comes
 * from a test's control call, else from the environment, else a built-in text. */
#include "kesp_utilVarnis/varnis_util.h"

#include <stdlib.h>

#include <mutex>

namespace {

struct Override {
    std::mutex mutex;
    bool active = false;
    bool has_version = false;
    std::string version;
};

Override &TheOverride()
{
    static Override *override_state = new Override(); /* outlives late callers at exit */
    return *override_state;
}

} // namespace

VarnisUtil *VarnisUtil::GetInstance()
{
    static VarnisUtil instance;
    return &instance;
}

bool VarnisUtil::GetVersion(std::string &version)
{
    Override &o = TheOverride();
    {
        std::lock_guard<std::mutex> lock(o.mutex);
        if (o.active) {
            if (!o.has_version)
                return false;
            version = o.version;
            return true;
        }
    }
    const char *env = getenv(VARNIS_UTIL_STANDIN_ENV);
    if (env == nullptr) {
        version = VARNIS_UTIL_STANDIN_BUILTIN_VERSION;
        return true;
    }
    if (env[0] == '\0')
        return false;
    version = env;
    return true;
}

extern "C" VARNIS_UTIL_API void varnis_util_standin_set_version(const char *text)
{
    Override &o = TheOverride();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.active = true;
    o.has_version = text != nullptr;
    o.version = text != nullptr ? text : "";
}

extern "C" VARNIS_UTIL_API void varnis_util_standin_reset(void)
{
    Override &o = TheOverride();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.active = false;
    o.has_version = false;
    o.version.clear();
}
