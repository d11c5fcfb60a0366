/* Fuzz check of the daemon's small parsers (see zv_fuzz_parsers.h). */
#include "zv_fuzz_parsers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kespcommon/agent_version.h"
#include "kespcommon/feature_mgr.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "zv_am_settings.h"

namespace {

// Inputs longer than this 64 KiB cap are skipped by the entry function without running any parser.
constexpr size_t kMaxInput = 1 << 16;
const char kLibDir[] = "/opt/zv_agent/lib/";

// A broken promise aborts, which the fuzzer records as a crash with the input that caused it.
void require(bool promise)
{
    if (!promise)
        abort();
}

/* The settings an option list may change stay within their bounds. */
void check_settings()
{
    require(kesp_log_file_count >= kZvLogFileCountMin && kesp_log_file_count <= kZvLogFileCountMax);
    require(kesp_log_file_MB >= kZvLogFileMBMin && kesp_log_file_MB <= kZvLogFileMBMax);
    // Zero passes unchecked; any other mode must be one that kesp_thread_pool_mode_valid accepts.
    require(kesp_thread_pool_mode_ini == 0 || kesp_thread_pool_mode_valid(kesp_thread_pool_mode_ini));
}

/* Settings back to the program's defaults, the log quiet: the parsers' log lines
 * only slow the fuzzing down. */
void reset_settings()
{
    zv_reset_settings();
    KESP_LOG_MASK_SET(0);
}

/* A file the ini reader opens, made once per process and removed at its end. */
char g_scratch[] = "/tmp/zv_fuzz_ini_XXXXXX";

void remove_scratch()
{
    unlink(g_scratch);
}

const char *scratch_file()
{
    // The static initializer runs once per process: mkstemp rewrites the XXXXXX of g_scratch in
    // place, so every later call returns that made name. The descriptor is closed because fuzz_ini
    // reopens the file by name.
    static const bool made = [] {
        int fd = mkstemp(g_scratch);
        require(fd >= 0);
        close(fd);
        atexit(remove_scratch);
        return true;
    }();
    (void)made;
    return g_scratch;
}

void fuzz_option_list(const std::string &text)
{
    // Resetting before and after means each input starts from defaults and leaves nothing behind
    // for the next one.
    reset_settings();
    (void)zv_apply_option_list(text.c_str());
    check_settings();
    reset_settings();
}

void fuzz_ini(const std::string &text)
{
    // Mode "w" truncates, so each input replaces the previous file's text.
    FILE *out = fopen(scratch_file(), "w");
    require(out != nullptr);
    require(fwrite(text.data(), 1, text.size(), out) == text.size());
    require(fclose(out) == 0);
    reset_settings();
    (void)zv_read_ini_main(scratch_file());
    check_settings();
    reset_settings();
}

void fuzz_health_state(const std::string &text)
{
    uint8_t states[HC_CATEGORY_COUNT];
    // Seeded with 99 so that a failing parse that leaves the count unwritten breaks the taken == 0
    // promise.
    uint32_t taken = 99;
    const char *problem = HCEngine::ParseStateFile(
        reinterpret_cast<const unsigned char *>(text.data()), text.size(), states, &taken);
    if (problem != nullptr) {
        require(taken == 0);
        return;
    }
    // Only the first taken entries are checked; the rest of states may stay uninitialized.
    require(taken >= 1 && taken <= HC_CATEGORY_COUNT);
    for (uint32_t i = 0; i < taken; i++)
        require(states[i] <= HC_STATE_UNHEALTHY);
}

void fuzz_agent_version(const std::string &text)
{
    // A process-wide instance, so a version stored by an earlier input survives a failed set;
    // checks run only after a success.
    AgentVersion *version = AgentVersion::GetInstance();
    if (!version->SetAgentVersionFromFileText(text.data(), text.size()))
        return;
    std::string stored;
    unsigned a, b, c, d, a2, b2, c2, d2;
    version->GetAgentFullVersionString(stored);
    version->GetAgentVersionIntegers(a, b, c, d);
    require(!stored.empty() && stored.size() <= KESP_AGENT_VERSION_READ_MAX);
    require(stored.find_first_of(" \t\n\r\v\f") == std::string::npos);
    // Round trip: the stored string must parse again to the same four integers.
    require(version->TearDownVersionString(stored.c_str(), a2, b2, c2, d2));
    require(a == a2 && b == b2 && c == c2 && d == d2);
}

/* A feature manager over the fixed library folder, without a cipher. */
class MappingUnderTest : public FeatureMgr {
public:
    MappingUnderTest() : FeatureMgr(kLibDir, "unused", nullptr) {}
};

void fuzz_feature_mapping(const std::string &text)
{
    MappingUnderTest mapping;
    // Init runs before the text is loaded, on a fresh manager for each input.
    mapping.Init(ZVA_RUNNING_PLATFORM_LINUX, false);
    if (!mapping.LoadFeatureSetMappingText(text.data(), text.size()))
        return;
    std::vector<KESPModuleInfo_t> modules;
    mapping.GetModuleInfoList(modules);
    for (const KESPModuleInfo_t &m : modules) {
        require(m.path.compare(0, strlen(kLibDir), kLibDir) == 0);
        std::string rest = m.path.substr(strlen(kLibDir));
        require(!rest.empty() && rest[0] != '/');
        // Wrapping rest in slashes catches ".." anywhere: "../x" becomes "/../x/" and "a/.."
        // becomes "/a/../".
        require(("/" + rest + "/").find("/../") == std::string::npos);
    }
}

}  // namespace

int zv_fuzz_parsers(const uint8_t *data, size_t size)
{
    if (size == 0 || size > kMaxInput)
        return 0;
    static const bool quiet = [] {
        reset_settings();
        return true;
    }();
    (void)quiet;
    // The selector byte is dropped, so a one-byte input gives empty text.
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    // For example, a first byte of 7 gives 7 % 5 = 2, the health-state parser.
    switch (data[0] % 5) {
    case 0: fuzz_option_list(text); break;
    case 1: fuzz_ini(text); break;
    case 2: fuzz_health_state(text); break;
    case 3: fuzz_agent_version(text); break;
    default: fuzz_feature_mapping(text); break;
    }
    return 0;
}
