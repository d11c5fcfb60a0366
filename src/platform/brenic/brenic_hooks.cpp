/* Test hooks: failure rules, the call trace, the version and the live-object counters.
 * The settings come from the environment at the first call (and on reload); the control
 * calls of brenic_standin.h replace them. One mutex guards them; an atomic flag keeps
 * calls without any failure rule off that mutex. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "brenic_internal.h"

namespace brenic {

// Live-object counters that brenic_standin_get_counters reports; the PatternSet and QuorelList
// constructors and destructors move g_live_sets up and down.
std::atomic<int64_t> g_live_engines{0};
std::atomic<int64_t> g_live_resources{0};
std::atomic<int64_t> g_live_sets{0};

namespace {

// Used when BRENIC_STANDIN_VERSION is unset or does not parse, and when brenic_standin_set_version
// gets null.
const KXVERSION kBuiltInVersion = {10, 5, 0, 1024, "10.5.0.1024"};

// rc is returned once calls reaches after. Calls made before that still count: with after 3, the
// first two calls run normally and the third and every later one fail.
struct Rule {
    int rc;
    int after;
    int calls;
};

struct Hooks {
    std::mutex mutex;
    bool loaded = false;
    std::map<std::string, Rule> rules;
    std::string trace_path;
    KXVERSION version = kBuiltInVersion;
};

Hooks &TheHooks()
{
    static Hooks *hooks = new Hooks(); /* never destroyed: calls may come during exit */
    return *hooks;
}

// These copies of the Hooks state are written under the mutex, so the fast paths in
// InjectedFailure, Trace and Loaded can read them without locking.
std::atomic<bool> g_any_rule{false};
std::atomic<bool> g_tracing{false};
std::atomic<bool> g_loaded{false};

bool ParseVersion(const char *text, KXVERSION *version)
{
    unsigned a, b, c, d;
    char extra;
    if (text == nullptr || sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4)
        return false;
    memset(version, 0, sizeof(*version));
    version->kv_Major = a;
    version->kv_Minor = b;
    version->kv_Revision = c;
    version->kv_Build = d;
    snprintf(version->kv_Text, sizeof(version->kv_Text), "%u.%u.%u.%u", a, b, c, d);
    return true;
}

/* "Function=rc[@n],..." */
void ParseRules(const char *text, std::map<std::string, Rule> *rules)
{
    std::string all = text;
    size_t start = 0;
    // The <= also visits an empty item after a trailing comma, or the only item of an empty
    // string, and that item is skipped. start = end + 1 then passes size and ends the loop.
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(start, end - start);
        start = end + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        Rule rule = {KXERR_INJECTED, 1, 0};
        std::string value = item.substr(eq + 1);
        // "-5@3" gives rc -5 from the third call on, and "-5" keeps after at 1. An rc of 0, or a
        // value that is not a number, drops the item. A repeated name keeps the last item.
        if (sscanf(value.c_str(), "%d@%d", &rule.rc, &rule.after) < 1 || rule.rc == 0)
            continue;
        if (rule.after < 1)
            rule.after = 1;
        (*rules)[item.substr(0, eq)] = rule;
    }
}

/* With the mutex held. */
void LoadEnvironment(Hooks &hooks)
{
    // Clearing first means a reload drops rules that are no longer in the environment.
    hooks.rules.clear();
    const char *fail = getenv("BRENIC_STANDIN_FAIL");
    if (fail != nullptr)
        ParseRules(fail, &hooks.rules);
    const char *trace = getenv("BRENIC_STANDIN_TRACE");
    hooks.trace_path = trace != nullptr ? trace : "";
    if (!ParseVersion(getenv("BRENIC_STANDIN_VERSION"), &hooks.version))
        hooks.version = kBuiltInVersion;
    hooks.loaded = true;
    g_any_rule = !hooks.rules.empty();
    g_tracing = !hooks.trace_path.empty();
    // Set last, so a thread that sees it true in Loaded finds the rules, trace path and version
    // already filled in.
    g_loaded = true;
}

Hooks &Loaded()
{
    Hooks &hooks = TheHooks();
    // Double-checked: once loading is done, no lock is taken. The recheck of hooks.loaded under
    // the lock lets only one thread load.
    if (!g_loaded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(hooks.mutex);
        if (!hooks.loaded)
            LoadEnvironment(hooks);
    }
    return hooks;
}

} // namespace

int InjectedFailure(const char *function)
{
    Hooks &hooks = Loaded();
    if (!g_any_rule.load(std::memory_order_acquire))
        return 0;
    std::lock_guard<std::mutex> lock(hooks.mutex);
    auto it = hooks.rules.find(function);
    if (it == hooks.rules.end())
        return 0;
    ++it->second.calls;
    // Every call from the after-th one on returns rc, not just one call.
    return it->second.calls >= it->second.after ? it->second.rc : 0;
}

void Trace(const char *function, const void *handle, uint64_t id, int64_t value, int64_t result)
{
    Hooks &hooks = Loaded();
    if (!g_tracing.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(hooks.mutex);
    if (hooks.trace_path.empty())
        return;
    // Opening and closing the file for each record means a new path from brenic_standin_set_trace
    // applies at the next call.
    FILE *file = fopen(hooks.trace_path.c_str(), "a");
    if (file == nullptr)
        return; /* a trace that cannot be written is no reason to fail the call */
    fprintf(file, "%s %p 0x%llx %lld %lld\n", function, handle, (unsigned long long)id,
            (long long)value, (long long)result);
    fclose(file);
}

void CurrentVersion(KXVERSION *version)
{
    Hooks &hooks = Loaded();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    *version = hooks.version;
}

} // namespace brenic

using namespace brenic;

extern "C" BRENIC_API void brenic_standin_get_counters(brenic_standin_counters *counters)
{
    if (counters == nullptr)
        return;
    // Each counter is loaded on its own, so the three values need not come from one instant.
    counters->engines = g_live_engines.load();
    counters->resources = g_live_resources.load();
    counters->pattern_sets = g_live_sets.load();
}

extern "C" BRENIC_API int brenic_standin_set_failure(const char *function, int rc, int after)
{
    if (function == nullptr || function[0] == '\0')
        return -1;
    Hooks &hooks = Loaded();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    if (rc == 0)
        hooks.rules.erase(function);
    else
        hooks.rules[function] = Rule{rc, after < 1 ? 1 : after, 0};
    g_any_rule = !hooks.rules.empty();
    return 0;
}

extern "C" BRENIC_API void brenic_standin_clear_failures(void)
{
    Hooks &hooks = Loaded();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    hooks.rules.clear();
    g_any_rule = false;
}

extern "C" BRENIC_API int brenic_standin_fail_data_type(int rc)
{
    Hooks &hooks = Loaded();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    auto it = hooks.rules.find("KXResourceDataType");
    int previous = it != hooks.rules.end() ? it->second.rc : 0;
    // Only a negative rc installs a rule; 0 or a positive rc removes one. For example,
    // fail_data_type(-3) followed by fail_data_type(0) returns -3.
    if (rc < 0)
        hooks.rules["KXResourceDataType"] = Rule{rc, 1, 0};
    else if (it != hooks.rules.end())
        hooks.rules.erase(it);
    g_any_rule = !hooks.rules.empty();
    return previous;
}

extern "C" BRENIC_API int brenic_standin_set_version(const char *text)
{
    // Parsing happens before the lock. Text that does not parse returns -1 and leaves the current
    // version in place.
    KXVERSION version = kBuiltInVersion;
    if (text != nullptr && !ParseVersion(text, &version))
        return -1;
    Hooks &hooks = Loaded();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    hooks.version = version;
    return 0;
}

extern "C" BRENIC_API int brenic_standin_set_trace(const char *path)
{
    Hooks &hooks = Loaded();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    hooks.trace_path = path != nullptr ? path : "";
    // A null or empty path turns tracing off.
    g_tracing = !hooks.trace_path.empty();
    return 0;
}

extern "C" BRENIC_API void brenic_standin_reload_environment(void)
{
    Hooks &hooks = TheHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    // Replaces all control-call settings (rules, trace path and version) with the environment's
    // values. Rule call counts start again from zero.
    LoadEnvironment(hooks);
}
