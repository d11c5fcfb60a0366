/* libkesp_utilVarnis: the version utility of the file-reputation engine, as far as
 * scan control uses it. This build is a stand-in: the version it reports is set by a
 * test through the control calls below or the environment (README.md). */
#ifndef VARNIS_UTIL_H
#define VARNIS_UTIL_H

#include <string>

#define VARNIS_UTIL_API __attribute__((visibility("default")))

class VARNIS_UTIL_API VarnisUtil {
public:
    /* The process's one utility object. */
    static VarnisUtil *GetInstance();
    /* true with the reputation engine's version in version; false (version untouched)
     * when the engine reports none. */
    bool GetVersion(std::string &version);

    VarnisUtil(const VarnisUtil &) = delete;
    VarnisUtil &operator=(const VarnisUtil &) = delete;

private:
    VarnisUtil() = default;
};

/* Built-in answer of the stand-in. */
#define VARNIS_UTIL_STANDIN_BUILTIN_VERSION "3.0.1077"
/* Environment: unset gives the built-in version, an empty value no version, any other
 * value that text. Read at every GetVersion that no control call has overridden. */
#define VARNIS_UTIL_STANDIN_ENV "VARNIS_UTIL_STANDIN_VERSION"

extern "C" {
/* From now on GetVersion answers text (none: answers false). */
VARNIS_UTIL_API void varnis_util_standin_set_version(const char *text);
/* Drops the setting above: the environment decides again. */
VARNIS_UTIL_API void varnis_util_standin_reset(void);
}

#endif
