/* Helpers of the scan-control tests: configurations with the lists a case needs, a
 * configuration manager and VM registry that clean up after themselves, vectors as
 * plain lists, and the module options set for a scope. */
#ifndef SCANCTRL_TEST_UTIL_H
#define SCANCTRL_TEST_UTIL_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "scanctrl_internal.h"
#include "zv_test_support.h"

/* A configuration from the framework's allocator, freed unless released. */
struct Config {
    Config() : c(kesp_event_new_am_config()) {}
    ~Config() { kesp_event_free_am_config(c); }
    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;
    /* Sets one owned text field (none for a null value). */
    Config &Set(char *kesp_am_config::*field, const char *value)
    {
        free(c->*field);
        c->*field = value != nullptr ? strdup(value) : nullptr;
        return *this;
    }
    kesp_am_config *Release()
    {
        kesp_am_config *out = c;
        c = nullptr;
        return out;
    }
    kesp_am_config *c;
};

inline std::vector<std::string> Items(gchar *const *vector)
{
    std::vector<std::string> out;
    for (size_t i = 0; vector != nullptr && vector[i] != nullptr; i++)
        out.push_back(vector[i]);
    return out;
}

/* The module options and switches these Parts read, restored after the scope. */
struct Options {
    ScopedInt wildcard{sctrl_process_wildcard_exclusion_enable,
                       sctrl_process_wildcard_exclusion_enable};
    ScopedInt sap{sctrl_sap_enable, sctrl_sap_enable};
    ScopedInt object_cap{sctrl_object_info_count, sctrl_object_info_count};
};

/* An info built on a copy of config (no engine, count 0); deleted with the scope. */
struct Info {
    explicit Info(const kesp_am_config *config) : i(am_config_info_new(kesp_am_config_copy(config)))
    {
    }
    ~Info() { am_config_info_delete(i); }
    Info(const Info &) = delete;
    Info &operator=(const Info &) = delete;
    scanctrl_am_config_info_t *operator->() const { return i; }
    scanctrl_am_config_info_t *i;
};

#endif
