/* Helpers of the engine tests: a working folder with pattern files, the stand-in engine's
 * call trace and counters, a log capture, and the module options the engine code reads,
 * all reset for each case. */
#ifndef ENGINE_TEST_UTIL_H
#define ENGINE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brenic/brenic.h"
#include "kesp_test_support.h"
#include "kesp_utilVarnis/varnis_util.h"
#include "scanctrl_test_util.h"

/* Pattern families of the working folder. */
inline const char kQrd[] = "qrd$kfm.";
inline const char kCloud[] = "quilm$oth.";
inline const char kBlack[] = "cvblack.";
inline const char kWhite[] = "cvwhite.";
inline const char kWobrex[] = "wobrex.";

/* A pattern file of the stand-in engine with one signature of the given major type. */
inline std::string PatternText(uint32_t version, const std::string &marker,
                               const std::string &major = "Virus")
{
    return "BRENIC-PATTERN 1\nversion " + std::to_string(version) + "\nsig text:" + marker +
           " Sample_" + marker + " 0 " + major + " 3 2\n";
}

inline std::string PatternFileName(const std::string &prefix, uint32_t version)
{
    char number[8];
    snprintf(number, sizeof(number), "%03u", (version / 100) % 1000);
    return prefix + number;
}

/* One line of the engine's trace: "function handle id value result". */
struct TraceCall {
    std::string function;
    std::string handle;
    unsigned long long id = 0;
    long long value = 0;
    long long result = 0;
};

/* A case's working folder (the process works in it), the engine's hooks and trace, the
 * log at every severity, and the module options at their defaults. */
class EngineFolder {
public:
    EngineFolder() : m_cd(dir.Path()), trace_path(dir / "kx.trace")
    {
        brenic_standin_clear_failures();
        brenic_standin_set_version(nullptr);
        brenic_standin_set_trace(trace_path.c_str());
        varnis_util_standin_reset();
        ClearEngineVersions();
        telvexx_set_config(&m_no_global);
        brenic_standin_get_counters(&baseline);
    }
    ~EngineFolder()
    {
        brenic_standin_set_trace(nullptr);
        brenic_standin_clear_failures();
        brenic_standin_set_version(nullptr);
        varnis_util_standin_reset();
        ClearEngineVersions();
        telvexx_set_config(&m_no_global);
    }
    EngineFolder(const EngineFolder &) = delete;
    EngineFolder &operator=(const EngineFolder &) = delete;

    /* Writes the pattern file of prefix and version; its name. */
    std::string AddPattern(const std::string &prefix, uint32_t version,
                           const std::string &major = "Virus")
    {
        std::string name = PatternFileName(prefix, version);
        std::string marker = "MARK_" + std::to_string(version);
        dir.Write(name, PatternText(version, marker, major));
        return name;
    }

    std::vector<TraceCall> Trace() const
    {
        std::vector<TraceCall> calls;
        std::istringstream in(ReadFile(trace_path));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            TraceCall call;
            std::string id;
            fields >> call.function >> call.handle >> id >> call.value >> call.result;
            call.id = std::stoull(id, nullptr, 16);
            calls.push_back(call);
        }
        return calls;
    }
    std::vector<std::string> Functions() const
    {
        std::vector<std::string> names;
        for (const TraceCall &call : Trace())
            names.push_back(call.function);
        return names;
    }
    size_t CountCalls(const std::string &function) const
    {
        size_t n = 0;
        for (const TraceCall &call : Trace())
            n += call.function == function;
        return n;
    }
    void ClearTrace() { WriteFile(trace_path, ""); }

    /* Engines, resources and pattern sets alive beyond those at the start of the case. */
    void ExpectNothingLeft() const
    {
        brenic_standin_counters now;
        brenic_standin_get_counters(&now);
        EXPECT_EQ(now.engines, baseline.engines);
        EXPECT_EQ(now.resources, baseline.resources);
        EXPECT_EQ(now.pattern_sets, baseline.pattern_sets);
    }
    int64_t LiveEngines() const
    {
        brenic_standin_counters now;
        brenic_standin_get_counters(&now);
        return now.engines - baseline.engines;
    }

    ScratchDir dir;
    LogMask mask{0xff};
    LogCapture log;
    ScopedInt paging{sctrl_brenic_paging_enable, SCTRL_DEFAULT_BRENIC_PAGING_ENABLE};
    ScopedInt count{sctrl_extract_file_count, SCTRL_DEFAULT_EXTRACT_FILE_COUNT};
    ScopedInt ratio{sctrl_extract_file_ratio, SCTRL_DEFAULT_EXTRACT_FILE_RATIO};
    ScopedInt size{sctrl_extract_file_size, SCTRL_DEFAULT_EXTRACT_FILE_SIZE};
    ScopedInt telvexx{sctrl_telvexx_enable, SCTRL_DEFAULT_TELVEXX_ENABLE};
    ScopedInt wildcard{sctrl_process_wildcard_exclusion_enable, 0}; /* no file of the machine */

private:
    ScopedChdir m_cd;
    kesp_global_config m_no_global{};

public:
    std::string trace_path;
    brenic_standin_counters baseline{};
};

/* An engine manager deleted with the scope. */
struct Manager {
    explicit Manager(int32_t quilm_enable = 0, void *quilm_handle = nullptr)
        : m(am_engine_manager_new(quilm_enable, quilm_handle))
    {
    }
    ~Manager()
    {
        if (m != nullptr)
            am_engine_manager_delete(m);
    }
    Manager(const Manager &) = delete;
    Manager &operator=(const Manager &) = delete;
    am_eng_info_t *operator->() const { return m; }
    am_eng_info_t *m;
};

/* The engine's version of a family, 0 when it has none loaded. */
inline uint32_t FamilyVersion(KXHANDLE engine, const char *prefix)
{
    uint32_t version = 0;
    KXGetPatternProperty(engine, KXPP_PATTERN_VERSION, prefix, &version);
    return version;
}

#endif
