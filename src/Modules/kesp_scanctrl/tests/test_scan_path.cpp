/* The scan path of one file on a hand-made scan object: the configuration lookup by VM
 * and profile (the hour of the week on a fake clock in a fixed time zone), the event-type,
 * size and network-folder rules, exclusions with their pseudo detections and version
 * texts; the verdict rules of the dispatch reply; scan filters and real-time scan
 * configurations built from configuration infos. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>

#include "engine_test_util.h"
#include "kesp_quilm/kesp_quilm.h"
#include "kespcommon/kesp_dispatch.h"
#include "amscan_ioplugin.h"
#include "qtn_test_util.h"

namespace {

// The pattern written by PathEnv carries this version, and results that hold a pattern version are
// expected to show it as the text 12.345.67.
constexpr uint32_t kVersion = 1234567;
// Signature text of the test pattern, so any content that holds it is detected with status 2, as
// bad.txt and app.log show.
const char kMark[] = "PATHMARK01";
/* 2023-11-18 23:30:00 UTC, a Saturday. */
constexpr uint64_t kSaturdayLateNs = 1700350200ull * 1000000000ull;

/* TZ set for a scope. */
class ScopedTz {
public:
    // Changes the process time zone so local-time code sees the zone given, and puts the previous
    // value back when the scope ends.
    explicit ScopedTz(const char *tz)
    {
        // The value is copied into m_old, because setenv may overwrite the string that getenv
        // returned.
        const char *old = getenv("TZ");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        setenv("TZ", tz, 1);
        // tzset makes localtime and related calls read the new TZ. Without it they could keep the
        // zone they cached earlier.
        tzset();
    }
    ~ScopedTz()
    {
        // If TZ was unset before, it is unset again rather than set to an empty string.
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

/* A scan object whose context knows one VM, "vm-1", with one configuration (changed by
 * tweak) in the slots that fill says, and an engine of the stand-in engine. */
struct PathEnv {
    // tweak edits the configuration before it becomes an info. fill decides which VM slots get the
    // info; by default the manual, scheduled and every real-time slot get it.
    explicit PathEnv(const std::function<void(kesp_am_config *)> &tweak = nullptr,
                     const std::function<void(scanctrl_am_vm_t *, scanctrl_am_config_info_t *)>
                         &fill = nullptr)
    {
        // The pattern file is written first, so it is present on disk when the engine is created
        // from the manager and info below.
        EXPECT_TRUE(WriteFile(PatternFileName(kQrd, kVersion),
                              brenic_test_pattern()));
        kesp_global_config limits = qtn_test::Limits(1 << 20, 100);
        quarantine_set_config(&limits);
        // These values are read back by the tests: config_id 31 and cpu_limit 55 in the results,
        // and action_1st DENY as the first action of a clean scan.
        cfg.c->config_id = 31;
        cfg.c->scan_mode = 3;
        cfg.c->engine_switch = 1;
        cfg.c->cpu_limit = 55;
        cfg.c->action_1st = SCTRL_ACTION_DENY;
        cfg.c->action_2nd = SCTRL_ACTION_NONE;
        if (tweak)
            tweak(cfg.c);
        info = std::make_unique<Info>(cfg.c);
        manager = std::make_unique<Manager>();
        engine = am_engine_new(manager->m, info->i);
        EXPECT_NE(engine, nullptr);
        registry = scanctrl_am_vm_manager_new();
        ctx.m_pvm_manager = registry;
        // The same access_index setting is used for the bare context in CloudClientCalls.
        ctx.access_index = SCTRL_MAX_OBJS;
        obj.manager = &ctx;
        scanctrl_am_vm_t *vm = scanctrl_am_vm_new();
        kesp_vm_id_copy(vm->vm_id, "vm-1");
        if (fill) {
            fill(vm, info->i);
        } else {
            vm->ms_config = vm->ss_config = info->i;
            for (auto &slot : vm->rt_config)
                slot = info->i;
        }
        // Each non-null slot takes its own reference on the info. The ref check in SizeLimits
        // counts these, one for each slot plus one for the engine.
        auto take = [](scanctrl_am_config_info_t *i) {
            if (i != nullptr)
                am_config_info_ref_inc(i);
        };
        take(vm->ms_config);
        take(vm->ss_config);
        // With the fill of HourOfWeekSlotInLocalTime only slot 167 is non-null, so only one slot
        // reference is taken there.
        for (auto *slot : vm->rt_config)
            take(slot);
        // The VM is expected back as the added entry; the registry holding it is deleted in the
        // destructor.
        EXPECT_EQ(scanctrl_am_vm_add(registry, vm), vm);
        // Starts every environment with limit 0. SizeLimits shows that 0 acts like 2048 MB:
        // 2147483648 bytes is scanned and one byte more is skipped.
        sctrl_set_max_file_scan_size(0);
    }
    // The size limit is reset and the registry deleted before the manager and info are released.
    ~PathEnv()
    {
        sctrl_set_max_file_scan_size(0);
        scanctrl_am_vm_manager_delete(registry);
        manager.reset();
        info.reset();
    }
    PathEnv(const PathEnv &) = delete;
    PathEnv &operator=(const PathEnv &) = delete;

    // One signature line, built around kMark and the version number, that the engine is given as
    // its pattern.
    static std::string brenic_test_pattern()
    {
        return "BRENIC-PATTERN 1\nversion " + std::to_string(kVersion) + "\nsig text:" + kMark +
               " Path_Mark 0 Virus 3 2\n";
    }

    EngineFolder folder;
    qtn_test::Tree tree;
    Config cfg;
    std::unique_ptr<Info> info;
    std::unique_ptr<Manager> manager;
    scanctrl_am_engine_t *engine = nullptr;
    scanctrl_am_vm_manager_t *registry = nullptr;
    sctrl_manager_t ctx{};
    sctrl_obj_t obj{};
};

/* A result as the request handler leaves it. */
struct PathResult {
    // A manual-profile request for /g/file.txt on vm-1. The scan_id 0x5c shows up in log lines as
    // [SCAN/5C].
    explicit PathResult(const char *target = "/g/file.txt", uint16_t profile = SCTRL_PROFILE_MANUAL)
        : r(kesp_event_new_scan_result())
    {
        kesp_vm_id_copy(r->vm_id, "vm-1");
        r->target = strdup(target);
        r->profile_type = profile;
        r->event_type = 1;
        r->scan_id = 0x5c;
        r->options = 1;
    }
    ~PathResult() { kesp_event_free_scan_result(r); }
    PathResult(const PathResult &) = delete;
    PathResult &operator=(const PathResult &) = delete;
    kesp_scan_result *r;
};

// Runs the whole scan path on a memory file through its io-plugin. The return value is the call's
// own status, which is separate from the scan_rc in the result.
int Scan(PathEnv &env, PathResult &result, MemFile &file)
{
    KXIOPlugIn io = file.Plugin();
    return sctrl_do_scan(&io, &env.obj, nullptr, result.r);
}

// Walks the result's list of error entries and looks for one with the given status.
bool HasError(const kesp_scan_result *r, int32_t status)
{
    for (const kesp_scan_error_info *e = r->error_first; e != nullptr; e = e->next)
        if (e->status == status)
            return true;
    return false;
}

TEST(ScanPath, SizeLimits)
{
    PathEnv env;
    const struct {
        int32_t max_mb;
        // A nonzero given_size is used instead of the content length: case {1, 1048577, 10} is
        // skipped even though only 10 bytes exist.
        uint64_t given_size; /* 0: the io-plugin is asked */
        size_t content;
        int32_t status;
    } cases[] = {
        {0, 2147483648ull, 10, 1},    {0, 2147483649ull, 10, 8},
        {2048, 2147483648ull, 10, 1}, {2048, 2147483649ull, 10, 8},
        {1, 0, 1048576, 1},           {1, 0, 1048577, 8},
        {1, 1048577, 10, 8},          {5, 0, 0, 8},
    };
    // The limit is inclusive, at max_mb * 1048576 bytes. With 1 MB, 1048576 bytes gives status 1
    // and 1048577 gives status 8. An empty file is status 8 under any limit.
    for (const auto &c : cases) {
        sctrl_set_max_file_scan_size(c.max_mb);
        MemFile file;
        file.data.assign(c.content, 'a');
        PathResult result;
        result.r->target_size = c.given_size;
        EXPECT_EQ(Scan(env, result, file), 0) << c.max_mb << " " << c.content;
        EXPECT_EQ(result.r->scan_rc, c.status) << c.max_mb << " " << c.given_size << " " << c.content;
        // Each skip (status 8) comes with exactly one error entry of status -89. A scanned file
        // has none.
        EXPECT_EQ(HasError(result.r, -89), c.status == 8);
        EXPECT_EQ(result.r->nr_scan_error, c.status == 8 ? 1u : 0u);
        EXPECT_EQ(result.r->cpu_limit, 55);
        EXPECT_EQ(result.r->config_id, 31);
    }
    // The setter returns the previous limit, here 5 from the last case.
    EXPECT_EQ(sctrl_set_max_file_scan_size(7), 5);
    EXPECT_EQ(sctrl_get_max_file_scan_size(), 7);

    /* A failing size query counts as an empty file. */
    MemFile file;
    file.data = "abc";
    // The size query is made to fail with -5. The scan call still returns 0, the result is status
    // 8, and the failure is logged under the request's scan tag and target.
    file.fail[MemFile::kGetSize] = -5;
    PathResult result;
    EXPECT_EQ(Scan(env, result, file), 0);
    EXPECT_EQ(result.r->scan_rc, 8);
    EXPECT_TRUE(env.folder.log.Contains("[SCAN/5C] [/g/file.txt] cf_GetSize("));
    // After each scan the info's reference count is back to what PathEnv set up. The lookup's
    // reference is always released.
    EXPECT_EQ(env.info->i->ref, 1 + SCTRL_VM_SLOTS); /* engine and slots: no scan holds one */
}

/* The AM scan's own plug-in over sparse files around the 32-bit limits, with a limit of
 * 1 MiB: a size that fits is compared with the limit; a larger one is the getsize
 * failure, the file skipped and counted with its error entry (4 GiB + 64 KiB was once
 * read as 64 KiB and scanned, 4 GiB as an empty file). */
TEST(ScanPath, SizesPast2GiBAreSkippedNeverWrapped)
{
    // A 1 MiB limit puts every case over the limit. Only the reported target_size and the log line
    // tell a size that fits apart from one that fails.
    PathEnv env;
    ScratchDir dir;
    const std::string path = dir.Write("big", "");
    const struct {
        off_t length;
        bool getsize_fails;
    } cases[] = {
        {(off_t(2) << 30) - 1, false},
        {off_t(2) << 30, true},
        {off_t(4) << 30, true},
        {(off_t(4) << 30) + (64 << 10), true},
    };
    // Lets the log capture the message about the 32-bit size.
    LogMask mask(0xff);
    const int32_t old_limit = sctrl_set_max_file_scan_size(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // truncate makes a sparse file of the length given without writing data.
        ASSERT_EQ(truncate(path.c_str(), c.length), 0);
        KXIOPlugIn *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        ASSERT_NE(io, nullptr);
        PathResult result;
        EXPECT_EQ(sctrl_do_scan(io, &env.obj, nullptr, result.r), 0);
        FreeAmscanIOPlugin(io);
        EXPECT_EQ(result.r->scan_rc, 8);
        EXPECT_EQ(result.r->nr_scan_error, 1u);
        EXPECT_TRUE(HasError(result.r, -89));
        // A length that fits is reported as is, even when over the limit. A failing one leaves
        // target_size at 0.
        EXPECT_EQ(result.r->target_size, c.getsize_fails ? 0u : (uint64_t)c.length);
        EXPECT_EQ(env.folder.log.Contains("does not fit the 32-bit size"), c.getsize_fails);
        env.folder.log.Clear();
    }
    // Puts back the limit that was in force before the test.
    sctrl_set_max_file_scan_size(old_limit);
}

/* A delete rests on what the engine read: the scan takes the file's state before the
 * engine reads it, and a line the owner appends before the removal keeps the file
 * (KX_IOPLUGIN_ERR_CHANGED); left alone, the same scan deletes it. */
TEST(ScanPath, DeleteKeepsAFileWrittenAfterItsScan)
{
    // Every action table is set to delete, so both actions of the detection are deletes whatever
    // the detection type or level.
    PathEnv env([](kesp_am_config *c) {
        c->active_action_enable = 0; /* the configured actions, not the pattern's */
        c->action_1st = SCTRL_ACTION_DELETE;
        c->action_2nd = SCTRL_ACTION_DELETE;
        for (auto &a : c->type_action_1st)
            a = SCTRL_ACTION_DELETE;
        for (auto &a : c->type_action_2nd)
            a = SCTRL_ACTION_DELETE;
        for (auto &a : c->brenic_level_action_1st)
            a = SCTRL_ACTION_DELETE;
        for (auto &a : c->brenic_level_action_2nd)
            a = SCTRL_ACTION_DELETE;
    });
    ScratchDir dir;
    // These are static because the step hook is a lambda without captures, and only such a lambda
    // becomes a plain function pointer.
    static std::string path;
    static bool wrote;
    path = dir.Write("app.log", std::string("start ") + kMark + "\n");
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "written before the delete" : "left alone");
        // The hook is cleared before every run and right after the scan, so the left-alone run
        // never sees the appending hook.
        sctrl_qtn_step_hook = nullptr;
        wrote = false;
        if (write)
            sctrl_qtn_step_hook = [](const char *step) {
                if (strcmp(step, "delete-remove") != 0 || wrote)
                    return;
                wrote = true; /* once: the second action's delete finds it written too */
                FILE *f = fopen(path.c_str(), "a");
                ASSERT_NE(f, nullptr);
                fputs("a line of the owner\n", f);
                fclose(f);
            };
        KXIOPlugIn *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        ASSERT_NE(io, nullptr);
        PathResult result(path.c_str());
        // The return value is not checked; the test judges the run only by the fields of the
        // result and the state of the file.
        sctrl_do_scan(io, &env.obj, nullptr, result.r);
        sctrl_qtn_step_hook = nullptr;
        FreeAmscanIOPlugin(io);
        EXPECT_EQ(result.r->scan_rc, 2);
        EXPECT_EQ(result.r->first_action, SCTRL_ACTION_DELETE);
        if (write) {
            // Both deletes report the file as changed, and the file remains whole with the owner's
            // line added.
            EXPECT_EQ(result.r->first_action_result, KX_IOPLUGIN_ERR_CHANGED);
            EXPECT_EQ(result.r->second_action_result, KX_IOPLUGIN_ERR_CHANGED);
            EXPECT_EQ(ReadFile(path), std::string("start ") + kMark + "\na line of the owner\n");
        } else {
            // Left alone, the first delete succeeds and the file is gone.
            EXPECT_EQ(result.r->first_action_result, 0);
            EXPECT_FALSE(FileExists(path));
        }
    }
}

TEST(ScanPath, EventTypeAndNetworkFolderRules)
{
    const struct {
        int32_t scan_mode;
        uint8_t engine_switch;
        uint16_t profile;
        uint16_t event_type;
        uint8_t volume_type;
        int32_t status;
    } cases[] = {
        {1, 1, SCTRL_PROFILE_REALTIME, 2, 0, 14}, /* close event, scan on open only */
        {2, 1, SCTRL_PROFILE_REALTIME, 1, 0, 14},
        {0, 1, SCTRL_PROFILE_REALTIME, 3, 0, 1},  /* open-dirty: scanned anyway */
        {1, 1, SCTRL_PROFILE_REALTIME, 1, 0, 1},
        {0, 1, SCTRL_PROFILE_MANUAL, 2, 0, 1},    /* the rule is for real time only */
        {3, 0, SCTRL_PROFILE_MANUAL, 1, 2, 8},    /* network folder */
        {3, 0, SCTRL_PROFILE_MANUAL, 1, 1, 1},
        {3, 1, SCTRL_PROFILE_MANUAL, 1, 2, 1},
    };
    for (const auto &c : cases) {
        // A new environment is built for each case, because scan_mode and engine_switch are parts
        // of the configuration.
        PathEnv env([&](kesp_am_config *config) {
            config->scan_mode = c.scan_mode;
            config->engine_switch = c.engine_switch;
        });
        MemFile file;
        file.data = "harmless";
        PathResult result("/g/file.txt", c.profile);
        result.r->event_type = c.event_type;
        result.r->volume_type = c.volume_type;
        EXPECT_EQ(Scan(env, result, file), 0);
        EXPECT_EQ(result.r->scan_rc, c.status) << c.scan_mode << " " << c.event_type;
        // Real-time results carry cpu_limit 0; the other profiles carry the configured 55.
        EXPECT_EQ(result.r->cpu_limit, c.profile == SCTRL_PROFILE_REALTIME ? 0 : 55);
        EXPECT_EQ(result.r->error_count, c.status == 8 ? 1u : 0u);
    }
}

TEST(ScanPath, LookupByVmAndProfile)
{
    PathEnv env;
    MemFile file;
    file.data = "harmless";
    {
        // Profile 4 is not a known profile, so sctrl_do_scan returns 12 and logs it.
        PathResult result("/g/file.txt", 4);
        EXPECT_EQ(Scan(env, result, file), 12);
        EXPECT_TRUE(env.folder.log.Contains("unknown profile type: 4"));
    }
    {
        PathResult result;
        // The VM lookup is case-sensitive: VM-1 does not find vm-1.
        kesp_vm_id_copy(result.r->vm_id, "VM-1");
        EXPECT_EQ(Scan(env, result, file), 12);
        EXPECT_TRUE(env.folder.log.Contains("(VM-1) can not found vm."));
    }
    // Both failed lookups above log the NULL config-info message.
    EXPECT_TRUE(env.folder.log.Contains("sctrl_am_get_config_info_by_uuid() return NULL."));
    env.folder.log.Clear();
    {
        /* A real-time scan of a VM without configuration is refused silently. */
        PathResult result("/g/file.txt", SCTRL_PROFILE_REALTIME);
        kesp_vm_id_copy(result.r->vm_id, "vm-2");
        // The real-time refusal returns 12 like the others, but this time the NULL-lookup message
        // is not logged.
        EXPECT_EQ(Scan(env, result, file), 12);
        EXPECT_FALSE(env.folder.log.Contains("sctrl_am_get_config_info_by_uuid() return NULL."));
    }
    // All-null arguments are refused with 3 before any lookup.
    EXPECT_EQ(sctrl_do_scan(nullptr, nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(sctrl_am_get_config_info_by_uuid(nullptr, "vm-1", 2), nullptr);
    EXPECT_TRUE(env.folder.log.Contains("sctrl_am_get_config_info_by_uuid(): sctrlObj is NULL."));
}

TEST(ScanPath, HourOfWeekSlotInLocalTime)
{
    // Fixing the zone to UTC makes the local hour equal to the clock's UTC hour on any host.
    ScopedTz tz("UTC");
    FakeClock clock(true, kSaturdayLateNs);
    // Only real-time slot 167 is filled, so manual lookups find nothing.
    PathEnv env(nullptr, [](scanctrl_am_vm_t *vm, scanctrl_am_config_info_t *info) {
        vm->rt_config[167] = info;
    });
    // Saturday 23:30 is logged as weekday 7, hour 24, which gives slot (7-1)*24 + (24-1) = 167.
    scanctrl_am_config_info_t *found =
        sctrl_am_get_config_info_by_uuid(&env.obj, "vm-1", SCTRL_PROFILE_REALTIME);
    EXPECT_EQ(found, env.info->i);
    EXPECT_TRUE(env.folder.log.Contains("weekday:7, hour:24"));
    // Three references: the engine, slot 167 and this lookup. The lookup's reference is the one
    // dropped below.
    EXPECT_TRUE(env.folder.log.Contains("Use config_id=31 ref=3"));
    if (found != nullptr)
        am_config_info_ref_dec(found);
    EXPECT_EQ(sctrl_am_get_config_info_by_uuid(&env.obj, "vm-1", SCTRL_PROFILE_MANUAL), nullptr);
    EXPECT_TRUE(env.folder.log.Contains("Use config_id=NULL"));

    /* Half an hour later it is Sunday 0:00: slot 0, empty. */
    clock.Advance(1800ull * 1000000000ull);
    // Sunday 0:00 gives weekday 1, hour 1: (1-1)*24 + (1-1) = slot 0, which is empty.
    EXPECT_EQ(sctrl_am_get_config_info_by_uuid(&env.obj, "vm-1", SCTRL_PROFILE_REALTIME), nullptr);
    EXPECT_TRUE(env.folder.log.Contains("weekday:1, hour:1"));
}

TEST(ScanPath, PseudoDetectionsAndVersions)
{
    PathEnv env([](kesp_am_config *config) {
        // The configured string is freed before the replacement is set in its place.
        free(config->extlist_ProcessExclude);
        config->extlist_ProcessExclude = strdup("skip");
    });
    MemFile file;
    file.data = "harmless";
    {
        PathResult result("/g/file.skip");
        EXPECT_EQ(Scan(env, result, file), 0);
        // The excluded extension ends the scan with status 5 and a pseudo detection whose code is
        // also 5. Version texts are filled in, as for a real detection.
        EXPECT_EQ(result.r->scan_rc, 5);
        ASSERT_NE(result.r->virus_first, nullptr);
        EXPECT_STREQ(result.r->virus_first->virus_name, "CV_EXCLUDED_EXTENSION");
        EXPECT_EQ(result.r->virus_first->detection_code, 5u);
        EXPECT_STREQ(result.r->pattern_version, "12.345.67");
        EXPECT_STRNE(result.r->engine_version, "");
    }
    {
        PathResult result("/g/file.txt");
        EXPECT_EQ(Scan(env, result, file), 0);
        // A clean scan leaves both version texts empty, and its first action is the configured
        // DENY.
        EXPECT_EQ(result.r->scan_rc, 1);
        EXPECT_STREQ(result.r->pattern_version, "");
        EXPECT_STREQ(result.r->engine_version, "");
        EXPECT_EQ(result.r->first_action, SCTRL_ACTION_DENY);
    }
    {
        MemFile bad;
        // Content holding kMark is detected with status 2, and the pattern version is both filled
        // in and logged.
        bad.data = std::string("xx") + kMark;
        PathResult result("/g/bad.txt");
        Scan(env, result, bad);
        EXPECT_EQ(result.r->scan_rc, 2);
        EXPECT_STREQ(result.r->pattern_version, "12.345.67");
        EXPECT_TRUE(env.folder.log.Contains("TELVEX Pattern Version: 12.345.67"));
    }
}

TEST(ScanVerdict, RulesByStatusAndActions)
{
    // A and N allow the access, with and without caching; D denies it.
    const uint32_t A = KESP_DISPATCH_ACTION_ALLOW, N = KESP_DISPATCH_ACTION_ALLOW_NO_CACHE,
                   D = KESP_DISPATCH_ACTION_DENY;
    const struct {
        int32_t status;
        uint8_t first;
        uint8_t second;
        int32_t first_result;
        uint16_t event_type;
        uint32_t verdict;
        uint8_t report;
        const char *word;
    } cases[] = {
        {2, 0, 255, 0, 1, D, 1, "virus found"},
        {2, 2, 25, -1, 1, A, 1, "virus found"},
        {2, 4, 25, 0, 1, D, 1, "virus found"},
        {2, 3, 0, 0, 1, A, 1, "virus found"},
        {2, 3, 2, -5, 1, D, 1, "virus found"},
        {2, 3, 25, -5, 1, A, 1, "virus found"},
        {2, 25, 0, 0, 1, A, 1, "virus found"},
        {4, 0, 0, 0, 1, D, 1, "unscanable"},
        {4, 3, 0, 0, 1, 7, 0, "unscanable"},
        {3, 0, 0, 0, 1, N, 0, "failed"},
        {0, 0, 0, 0, 1, N, 0, "unknown"},
        {5, 0, 0, 0, 1, 7, 0, "extension excluded"},
        {6, 0, 0, 0, 1, 7, 0, "directory excluded"},
        {7, 0, 0, 0, 1, 7, 0, "file name excluded"},
        {14, 0, 0, 0, 2, N, 0, "event type skipped"},
        {14, 0, 0, 0, 1, 7, 0, "event type skipped"},
        {1, 0, 0, 0, 1, 7, 0, "not found"},
        {8, 0, 0, 0, 1, 7, 0, "not found"},
        {15, 0, 0, 0, 1, 7, 0, "not found"},
    };
    LogMask mask{0xff};
    for (const auto &c : cases) {
        LogCapture log;
        PathResult result("/g/v.txt");
        result.r->scan_rc = c.status;
        result.r->first_action = c.first;
        result.r->second_action = c.second;
        result.r->first_action_result = c.first_result;
        result.r->event_type = c.event_type;
        result.r->report = 1;
        // Starting at 7, which is not one of A, N or D, shows the cases where the function leaves
        // the verdict alone.
        uint32_t verdict = 7;
        scanctrl_determine_send_dispatch_result(result.r, &verdict);
        EXPECT_EQ(verdict, c.verdict) << c.status << " " << int(c.first) << " " << int(c.second);
        // report starts at 1. Only detections and status 4 with first action 0 keep it; every
        // other case here clears it.
        EXPECT_EQ(result.r->report, c.report) << c.status;
        EXPECT_TRUE(log.Contains(std::string("(vm-1, /g/v.txt) ") + c.word + ": " +
                                 std::to_string(c.status)))
            << c.word;
    }
}

TEST(ScanFilter, ListsOfAConfiguration)
{
    Config cfg;
    // The empty scan list gives zero include directories and a null array. The comma lists are
    // split into their entries.
    cfg.Set(&kesp_am_config::scan_dir_list, "");
    cfg.Set(&kesp_am_config::exception_dir_list, "/a/,/b/");
    cfg.Set(&kesp_am_config::exception_proc_list, "/usr/bin/p");
    cfg.Set(&kesp_am_config::extlist_ProcessExclude, "tmp,log");
    cfg.Set(&kesp_am_config::extlist_Process, "exe");
    // engine_switch 0 appears in the filter as cfg_not_scan_network_directory 1. This matches the
    // network-folder skip in the scan path.
    cfg.c->engine_switch = 0;
    Info info(cfg.c);
    kesp_rtscan_filter *filter = generate_rtscan_filter(info.i);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->nr_include_dir, 0);
    EXPECT_EQ(filter->include_dirs, nullptr);
    ASSERT_EQ(filter->nr_exclude_dir, 2);
    EXPECT_STREQ(filter->exclude_dirs[1], "/b/");
    ASSERT_EQ(filter->nr_exclude_proc, 1);
    EXPECT_STREQ(filter->exclude_procs[0], "/usr/bin/p");
    ASSERT_EQ(filter->nr_exclude_ext, 2);
    EXPECT_STREQ(filter->exclude_exts[0], "tmp");
    ASSERT_EQ(filter->nr_include_ext, 1);
    EXPECT_EQ(filter->cfg_not_scan_network_directory, 1u);
    rtscan_filter_delete(filter);
    // Both delete functions accept null, and a null info gives no filter.
    rtscan_filter_delete(nullptr);
    EXPECT_EQ(generate_rtscan_filter(nullptr), nullptr);

    kesp_vm_config *vm = kesp_event_new_vm_config("vm-9", 2);
    vm->am_assignment.manual_scan_index = 1;
    vm->am_assignment.realtime_scan_index[5] = 0;
    vm->sensor.sensor_flag_1 = 1;
    // The second info is null and stays null in rt->configs, while nr_config is still 2.
    scanctrl_am_config_info_t *infos[2] = {info.i, nullptr};
    kesp_rtscan_config *rt = generate_rtscan_config(vm, infos);
    ASSERT_NE(rt, nullptr);
    EXPECT_STREQ(rt->vm_id, "vm-9");
    EXPECT_EQ(rt->nr_config, 2);
    EXPECT_NE(rt->configs[0], nullptr);
    EXPECT_EQ(rt->configs[1], nullptr);
    EXPECT_EQ(rt->ms_idx, 1);
    // Indices left unassigned are -1, as ss_idx and slot 6 show. The assigned manual index 1 and
    // real-time slot 5 are copied.
    EXPECT_EQ(rt->ss_idx, -1);
    EXPECT_EQ(rt->rts_idx[5], 0);
    EXPECT_EQ(rt->rts_idx[6], -1);
    EXPECT_EQ(rt->rtFeaturesOn, 0x5u);
    rtscan_config_delete(rt);
    rtscan_config_delete(nullptr);
    kesp_event_free_vm_config(vm);
}

/* The cloud-scan client's calls of a global configuration: a failing set_config is
 * returned before anything is applied; the server check starts or stops with the
 * switch. The switch does not change here, so no scan object is replaced. */
struct FakeQuilm {
    // The counters and return code are static because the ops table takes plain function pointers
    // with no state of their own.
    static int set_rc, sets, starts, stops;
    static int Set(kesp_quilm_ctx *, kesp_global_config *) { sets++; return set_rc; }
    static int Start(kesp_quilm_ctx *) { starts++; return 0; }
    static int Stop(kesp_quilm_ctx *) { stops++; return 0; }
};
int FakeQuilm::set_rc = 0, FakeQuilm::sets = 0, FakeQuilm::starts = 0, FakeQuilm::stops = 0;

TEST(GlobalConfig, CloudClientCalls)
{
    EngineFolder folder;
    qtn_test::Tree tree;
    quilm_module_ope_t ops{};
    ops.set_config = FakeQuilm::Set;
    ops.start = FakeQuilm::Start;
    ops.stop = FakeQuilm::Stop;
    kesp_quilm_ctx token{}; /* never read by the fake calls */
    sctrl_manager_t ctx{};
    ctx.access_index = SCTRL_MAX_OBJS;
    ctx.working_objs = 1;
    ctx.quilm_ops = &ops;
    ctx.quilm_ctx = &token;
    const struct {
        int set_rc;
        // The same value is put in the context and the payload, so the switch never changes in
        // these cases.
        uint32_t quilm_enable; /* the context's and the payload's */
        int rc;
        int32_t size_after;
        int starts, stops;
    } cases[] = {
        {-7, 0, -7, 0, 0, 0},
        {0, 0, 0, 3, 0, 1},
        {0, 1, 0, 3, 1, 0},
    };
    for (const auto &c : cases) {
        FakeQuilm::set_rc = c.set_rc;
        FakeQuilm::sets = FakeQuilm::starts = FakeQuilm::stops = 0;
        ctx.quilm_enable = static_cast<int32_t>(c.quilm_enable);
        ctx.max_file_scan_size_mb = 0;
        kesp_event *event = kesp_event_alloc(0);
        auto *global = kesp_event_new_global_config(0);
        global->quilm_enable = c.quilm_enable;
        global->max_file_scan_size_mb = 3;
        global->conf_from_agent = 0;
        event->payload = global;
        event->payload_size = sizeof(*global);
        event->payload_free = kesp_event_free_global_config;
        EXPECT_EQ(scanctrl_kesp_module_handle_global_config_event(&ctx, event, nullptr, nullptr),
                  c.rc);
        // Releasing the event runs payload_free on the global configuration.
        kesp_event_release(event);
        EXPECT_EQ(FakeQuilm::sets, 1);
        EXPECT_EQ(ctx.max_file_scan_size_mb, c.size_after) << c.set_rc;
        EXPECT_EQ(FakeQuilm::starts, c.starts);
        EXPECT_EQ(FakeQuilm::stops, c.stops);
        // working_objs stays 1, so no scan object was replaced.
        EXPECT_EQ(ctx.working_objs, 1);
    }
    // Resets the scan size limit to 0 so later tests start from the default.
    sctrl_set_max_file_scan_size(0);
}

}  // namespace
