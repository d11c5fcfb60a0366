/* The served command functions: configurations, scan tasks, VM life, quarantine
 * restore, pattern and engine updates, switches, readiness and shutdown. Stand-ins sit
 * where the receiving modules would; events for the daemon program are taken from the
 * context's core queue. */
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <unistd.h>

#include <list>
#include <string>
#include <vector>

#include "cmdh_commands.h"
#include "cmdh_conv_test_util.h"
#include "cmdh_test_util.h"
#include "kespcommon/kesp_qtn_restore.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kespcommon/agent_version.h"
#include "kespcommon/feature_mgr.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_prefix.h"
#include "kespcommon/module_mgr.h"
#include "kespcommon/kesp_ids.h"
#include "zvam/zvam_commands.h"
#include "zvam/zvam_testing.h"

namespace {

using ZvaPluginAm::CAmStatus;
using ZvaPluginAm::CAmVmConfig;
using ZvaPluginAm::CZaVoziriZazuva;

/* What an event for the daemon program carried. */
struct MainEvent {
    uint32_t type, source;
    std::vector<uint8_t> payload;
};

/* Takes every queued event for the daemon program (after the pool went idle). */
std::vector<MainEvent> TakeMainEvents()
{
    std::vector<MainEvent> out;
    EXPECT_TRUE(WaitForIdle());
    kesp_ctx *ctx = get_kesp_ctx();
    while (auto *ev = static_cast<kesp_event *>(g_async_queue_try_pop(ctx->core_queue))) {
        MainEvent m{ev->event_type, ev->source_module_id, {}};
        if (ev->payload != nullptr && ev->payload_size != 0) {
            auto *p = static_cast<const uint8_t *>(ev->payload);
            m.payload.assign(p, p + ev->payload_size);
        }
        out.push_back(m);
        kesp_event_release(ev);
    }
    return out;
}

/* The payloads a stand-in received, read as the receiving modules read them: never past
 * the stated payload size (the full-scan module reads no record shorter than its own and
 * no VM id beyond the size). `bytes` bytes of each ("(short)" when the size says fewer),
 * or its text up to the size when bytes is 0. */
struct Payloads {
    std::vector<std::string> seen;
    Payloads(StandinModule &module, size_t bytes = 0)
    {
        module.on_event = [this, bytes](kesp_event *ev) {
            const char *data = static_cast<const char *>(ev->payload);
            const size_t size = static_cast<size_t>(ev->payload_size);
            if (data == nullptr)
                seen.push_back("(none)");
            else if (bytes == 0)
                seen.push_back(std::string(data, strnlen(data, size)));
            else if (size < bytes)
                seen.push_back("(short)");
            else
                seen.push_back(std::string(data, bytes));
        };
    }
    std::string Last() const { return seen.empty() ? "(nothing)" : seen.back(); }
    template <typename T> T As() const
    {
        T value{};
        std::string last = Last();
        EXPECT_EQ(last.size(), sizeof(T));
        memcpy(&value, last.data(), std::min(last.size(), sizeof(T)));
        return value;
    }
};

class CmdhCommands : public CmdhTest {
protected:
    void SetUp() override
    {
        CmdhTest::SetUp();
        TakeMainEvents();
    }
    void TearDown() override
    {
        TakeMainEvents();
        CmdhTest::TearDown();
    }
    ScratchDir dir;
    ScopedChdir cd{dir.Path()};
};

/* ---- global configuration --------------------------------------------------------- */

CZaVoziriZazuva Global(const std::string &attributes)
{
    CZaVoziriZazuva g;
    std::string error;
    EXPECT_TRUE(g.FromXml("<CZaVoziriZazuva " + attributes + "/>", &error)) << error;
    return g;
}

/* The daemon's stop makes the module manager's state final: such cases run in a child. */
class CmdhCommandsDeathTest : public CmdhCommands {};

/* A global configuration that comes once the daemon's stop has begun loads nothing,
 * reaches no module and is refused with the words the channel answers. */
TEST_F(CmdhCommandsDeathTest, GlobalConfigurationWhileTheDaemonStopsIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StandinModule sap(KESP_EVENT_SAP);
            ClearDeliveries();
            LogCapture log;
            ModuleMgr::GetInstance()->StopAllModules();
            CZaVoziriZazuva agent = Global("NumWorker=\"4\" SapOn=\"1\" AgentVersion=\"1.2.3.4\"");
            const int rc = am_set_global_config(agent, nullptr, 1);
            const bool said = log.Contains("[zv_am/4] | cmd_handler - am_set_global_config() refused: "
                                           "the daemon is stopping | ");
            fprintf(stderr, "rc=%d said=%d delivered=%d\n", rc, said ? 1 : 0, sap.Calls());
            fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "rc=-1 said=1 delivered=0");
}

TEST_F(CmdhCommands, GlobalConfigurationReachesEveryModule)
{
    StandinModule sap(KESP_EVENT_SAP), workers(KESP_EVENT_MANUALSCAN), dispatcher(KESP_EVENT_DISPATCHER),
        ods(KESP_EVENT_RTSCAN);
    ClearDeliveries();
    Payloads sap_seen(sap, sizeof(int64_t)), worker_seen(workers, sizeof(int32_t)), ods_seen(ods);
    CZaVoziriZazuva agent = Global("QuilmServers=\"a\" NumWorker=\"4\" SapOn=\"1\" SapExpiry=\"99\" "
                                   "AgentVersion=\"1.2.3.4\"");
    EXPECT_EQ(am_set_global_config(agent, nullptr, 1), 0);

    ASSERT_EQ(sap.Calls(), 1);
    EXPECT_EQ(sap.Last().type, KESP_EVENT_SAP_SET_GLOBAL_CONFIG);
    EXPECT_EQ(sap.Last().source, KESP_EVENT_MGMT);
    ASSERT_EQ(workers.Calls(), 1);
    EXPECT_EQ(workers.Last().type, KESP_EVENT_MANUALSCAN_SET_WORKER);
    EXPECT_EQ(sap_seen.As<int64_t>(), 99);
    EXPECT_EQ(worker_seen.As<int32_t>(), 4);
    ASSERT_EQ(dispatcher.Calls(), 1);
    EXPECT_EQ(dispatcher.Last().type, KESP_EVENT_DISPATCHER_GLOBAL_CONFIG);
    ASSERT_EQ(ods.Calls(), 1);
    EXPECT_EQ(ods.Last().type, KESP_EVENT_RTSCAN_SKIP_FILE_SYSTEM);
    EXPECT_EQ(ods_seen.Last(), "(none)");
    EXPECT_TRUE(log.Contains("No SkipODSFileSystemType attribute"));
    EXPECT_TRUE(log.Contains("[CMD] SAP_ON:1 expiry:99"));
    EXPECT_TRUE(log.Contains("cmd_handler - am_set_global_config()"));
    std::string version;
    AgentVersion::GetInstance()->GetAgentFullVersionString(version);
    EXPECT_EQ(version, "1.2.3.4");
    EXPECT_TRUE(TakeMainEvents().empty());
    /* The order of the notifications. */
    std::vector<uint32_t> order;
    for (const auto &d : Deliveries())
        order.push_back(d.type);
    EXPECT_EQ(order, (std::vector<uint32_t>{KESP_EVENT_SAP_SET_GLOBAL_CONFIG, KESP_EVENT_MANUALSCAN_SET_WORKER,
                                            KESP_EVENT_DISPATCHER_GLOBAL_CONFIG,
                                            KESP_EVENT_RTSCAN_SKIP_FILE_SYSTEM}));
}

/* Cloud scan turned on without its pattern once answered 0 while scan control, left
 * without an engine, refused every scan. Scan control answers its pattern list only
 * while it has an engine (a stand-in that answers nothing has none). */
TEST_F(CmdhCommands, CloudScanOnIsAnsweredWithAFailureWhenScanControlHasNoEngine)
{
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    const struct {
        const char *attributes;
        const char *scan_control; /* nullptr: not running; else the stand-in's config */
        int rc;
        int asked; /* pattern lists asked for */
    } cases[] = {
        {"QuilmEnable=\"1\"", "", -1, 1},
        /* With an engine and cloud scan on, scan control is asked again which engine runs
         * (an answer that is no list of patterns says nothing against it). */
        {"QuilmEnable=\"1\"", "rc=0", 0, 2},
        /* No engine with cloud scan off (its pattern missing) once answered "taken". */
        {"QuilmEnable=\"0\"", "", -1, 1},
        {"QuilmEnable=\"0\"", "rc=0", 0, 1},
        {"QuilmEnable=\"1\"", nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.attributes) + " " + (c.scan_control ? c.scan_control : "none"));
        std::unique_ptr<StandinModule> scan;
        if (c.scan_control != nullptr)
            scan.reset(new StandinModule(KESP_EVENT_SCANENGINE, c.scan_control));
        log.Clear();
        CZaVoziriZazuva agent = Global(c.attributes);
        EXPECT_EQ(am_set_global_config(agent, nullptr, 1), c.rc);
        if (scan) {
            EXPECT_EQ(scan->Calls(), c.asked);
            if (c.asked > 0) {
                EXPECT_EQ(scan->Last().type, KESP_EVENT_SCANENGINE_GET_PATTERNS_VER);
            }
        }
        const bool cloud = strstr(c.attributes, "\"1\"") != nullptr;
        EXPECT_EQ(log.Contains("cloud scan is on but the scan engine did not start"),
                  c.rc != 0 && cloud);
        EXPECT_EQ(log.Contains("the scan engine is not running: pattern not found"),
                  c.rc != 0 && !cloud);
        EXPECT_EQ(log.Contains("cmd_handler - am_set_global_config() | "), c.rc == 0);
        TakeMainEvents();
    }
}

/* A global configuration that came while an engine update reloaded scan control was
 * answered "the scan engine is not running: it did not start" when the load it asked
 * was stopped before it answered: the answer of a load that no longer runs says nothing
 * of the engine. Only the load that still runs is believed; one whose stop has begun is
 * not asked for a verdict. Scan control is asked again at most three times. */
TEST_F(CmdhCommands, AnEngineReloadedWhileAskedIsNotSaidToBeDown)
{
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    enum Meanwhile {
        kNothing,
        kReloadedWithEngine,
        kReloadedWithoutEngine,
        kStopBegun,
        kReloadedEachTime,
        kReloadQueued,
        kReloadRuns,
    };
    /* A new load that came after the configuration was handed over has no engine until
     * the configurations are given to it again (the reload asks for them): not a failed
     * start, nor is an engine without answer while a reload is queued or runs. Only the
     * load that was given the configuration and still runs says the engine is down. */
    const struct {
        const char *name;
        Meanwhile meanwhile;
        int rc;
        int asked;
        bool reloading; /* said to be reloaded */
    } cases[] = {
        {"nothing: the load given the configuration has no engine", kNothing, -1, 1, false},
        {"reloaded, the new load has an engine", kReloadedWithEngine, 0, 2, false},
        {"reloaded, the new load has none yet", kReloadedWithoutEngine, 0, 2, true},
        {"its stop began", kStopBegun, 0, 1, false},
        {"reloaded at every look", kReloadedEachTime, 0, 3, false},
        {"a reload queued, not begun", kReloadQueued, 0, 1, true},
        {"a reload runs", kReloadRuns, 0, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StandinModule scan(KESP_EVENT_SCANENGINE, ""); /* no engine: answers no pattern list */
        _kesp_module *record = scan.Record();
        if (c.meanwhile == kReloadQueued) {
            ASSERT_TRUE(ModuleMgr::GetInstance()->MarkReloadQueued(KESP_EVENT_SCANENGINE));
        }
        if (c.meanwhile == kReloadRuns)
            record->reloading = true; /* begun: waits for the manager's lock */
        int seen = 0;
        scan.on_event = [&](kesp_event *event) {
            if (event->event_type != KESP_EVENT_SCANENGINE_GET_PATTERNS_VER)
                return;
            if (++seen > 1 && c.meanwhile != kReloadedEachTime)
                return;
            if (c.meanwhile == kNothing || c.meanwhile == kReloadQueued ||
                c.meanwhile == kReloadRuns)
                return;
            /* What the manager's reload does between the question and the next look. */
            record->stop_told = true;
            record->run_turn++;
            if (c.meanwhile == kStopBegun)
                return;
            if (c.meanwhile == kReloadedWithEngine) {
                scan.rc = 0;
                scan.return_rc = true;
            }
            record->stop_told = false;
            record->run_turn++;
        };
        log.Clear();
        CZaVoziriZazuva agent = Global("QuilmEnable=\"0\"");
        EXPECT_EQ(am_set_global_config(agent, nullptr, 1), c.rc);
        EXPECT_EQ(seen, c.asked);
        EXPECT_EQ(log.Contains("the scan engine is not running"), c.rc != 0);
        EXPECT_EQ(log.Contains("the scan engine is being reloaded (an engine update)"), c.reloading);
        /* A scan that failed meanwhile says the same. */
        const std::string why = cmdh_scan_engine_down_why();
        if (c.meanwhile == kNothing) {
            EXPECT_EQ(why.rfind("the scan engine is not running", 0), 0u) << why;
        }
        if (c.meanwhile == kReloadQueued || c.meanwhile == kReloadRuns) {
            EXPECT_EQ(why.rfind("the scan engine is being reloaded", 0), 0u) << why;
        }
        scan.on_event = nullptr;
        ModuleMgr::GetInstance()->ReloadNotQueued(KESP_EVENT_SCANENGINE);
        TakeMainEvents();
    }
}

/* Engine updates came faster than the main loop reloaded scan control, and each queued
 * a reload: a stop asked after them waited for every one (1,367 in 10 s). A reload
 * queued and not yet begun loads the engine files as they are when it begins, so a
 * later update is answered by it and queues none; once it has begun, the next update
 * queues one again. */
TEST_F(CmdhCommands, EngineUpdatesQueueOneReloadUntilItBegins)
{
    StandinModule scan(KESP_EVENT_SCANENGINE);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(am_update_engine(), 0);
    std::vector<MainEvent> main = TakeMainEvents();
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(main[0].type, KESP_EVENT_MAIN_RELOAD_MODULE);
    EXPECT_TRUE(ModuleMgr::GetInstance()->ReloadPending(KESP_EVENT_SCANENGINE));
    EXPECT_EQ(log.Count("a reload of scan control is queued already and loads the engine"), 4u);

    /* What the manager does as the reload begins on the main loop. */
    scan.Record()->reload_queued = false;
    EXPECT_EQ(am_update_engine(), 0);
    main = TakeMainEvents();
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(main[0].type, KESP_EVENT_MAIN_RELOAD_MODULE);
    ModuleMgr::GetInstance()->ReloadNotQueued(KESP_EVENT_SCANENGINE);
}

/* Cloud scan turned on while an engine runs: scan control keeps the running engine when
 * the cloud one does not start (its pattern missing), so scans go on with the local
 * pattern. That was answered 0, as if cloud scan ran; the engine's pattern list shows
 * which engine runs. */
TEST_F(CmdhCommands, CloudScanOnIsAnsweredWithAFailureWhenTheRunningEngineIsNotTheCloudOne)
{
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    const struct {
        const char *attributes;
        std::vector<const char *> patterns; /* scan control's answer */
        int rc;
    } cases[] = {
        {"QuilmEnable=\"1\"", {"Virus Pattern", "Ombrix Pattern"}, -1},
        {"QuilmEnable=\"1\"", {"Virus Pattern", "Brisklane Agent Pattern"}, 0},
        {"QuilmEnable=\"1\"", {"Brisklane Agent Pattern"}, 0},
        {"QuilmEnable=\"0\"", {"Virus Pattern"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.attributes) + " " + ::testing::PrintToString(c.patterns));
        StandinModule scan(KESP_EVENT_SCANENGINE);
        const std::vector<const char *> patterns = c.patterns;
        scan.on_event = [patterns](kesp_event *ev) {
            if (ev->event_type != KESP_EVENT_SCANENGINE_GET_PATTERNS_VER)
                return;
            kesp_patterns_version *list = nullptr;
            for (const char *name : patterns) {
                kesp_patterns_version *node = kesp_event_new_patterns_version();
                ASSERT_NE(node, nullptr);
                snprintf(node->name, sizeof(node->name), "%s", name);
                node->next = list;
                list = node;
            }
            ev->result = list;
            ev->result_free = kesp_event_free_patterns_version;
        };
        log.Clear();
        CZaVoziriZazuva agent = Global(c.attributes);
        EXPECT_EQ(am_set_global_config(agent, nullptr, 1), c.rc);
        EXPECT_EQ(log.Contains("cmd_handler - am_set_global_config(): cloud scan is not running: the "
                               "scan engine could not be started for it (is its pattern "
                               "'quilm$oth.NNN' missing?); the running engine stays and scans "
                               "with the local pattern"),
                  c.rc != 0);
        EXPECT_EQ(log.Contains("cmd_handler - am_set_global_config() | "), c.rc == 0);
        TakeMainEvents();
    }
}

/* A feature name the mapping lacks ("am": names are matched as written) was answered as
 * running: it is named apart; AM, which the mapping names, is not (although its module
 * cannot be loaded here). */
TEST_F(CmdhCommands, UnknownFeatureNamesAreNamedApart)
{
    static const char kMapping[] = "<mapping><platform platform=\"1\"><feature name=\"AM\">"
                                   "<module name=\"libkesp_no_such_module.so\" id=\"0x47d000\"/>"
                                   "</feature></platform></mapping>";
    FeatureMgr *features = FeatureMgr::GetInstance();
    features->Init(ZVA_RUNNING_PLATFORM_LINUX, false);
    ASSERT_TRUE(features->LoadFeatureSetMappingText(kMapping, sizeof(kMapping) - 1));
    struct Unmap {
        FeatureMgr *f;
        ~Unmap()
        {
            f->ClearFeatureSetMap();
            f->ClearModuleInfoMap();
        }
    } unmap{features};
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    CZaVoziriZazuva agent;
    std::string error;
    ASSERT_TRUE(agent.FromJsonString("{\"Features\":[{\"Id\":1,\"Name\":\"AM\",\"State\":1},"
                                     "{\"Id\":2,\"Name\":\"NOSUCH\",\"State\":1},"
                                     "{\"Id\":3,\"Name\":\"am\",\"State\":1},"
                                     "{\"Id\":4,\"Name\":\"FW\",\"State\":0},"
                                     "{\"Id\":5,\"Name\":\"CORE\",\"State\":1}]}",
                                     &error))
        << error;
    am_set_global_config(agent, nullptr, 1);
    std::list<std::string> unknown;
    am_global_config_unknown_features(unknown);
    EXPECT_EQ(unknown, (std::list<std::string>{"NOSUCH", "am"}));
    EXPECT_TRUE(log.Contains("cmd_handler - am_set_global_config(): feature NOSUCH is turned on, "
                             "but the feature mapping has no module for it"));
    /* The next configuration starts afresh. */
    CZaVoziriZazuva none;
    am_set_global_config(none, nullptr, 1);
    am_global_config_unknown_features(unknown);
    EXPECT_TRUE(unknown.empty());
    TakeMainEvents();
}

TEST_F(CmdhCommands, SapSwitchWorkersAndSkipList)
{
    const struct {
        const char *attributes;
        bool skip_sent;
        const char *skip_text;  /* what the on-demand module gets */
        const char *agent_after; /* the agent attribute afterwards */
        int64_t expiry;
        bool worker_event;
    } cases[] = {
        {"SapOn=\"0\" SapExpiry=\"99\" NumWorker=\"0\"", false, "", "", 0, false},
        {"SkipODSFileSystemType=\"\" SapOn=\"1\" SapExpiry=\"7\"", true, "", ":", 7, false},
        {"SkipODSFileSystemType=\":ext4,xfs\" NumWorker=\"2\"", true, "", ":ext4,xfs", 0, true},
        {"SkipODSFileSystemType=\"nfs,cifs\"", true, "nfs,cifs", "nfs,cifs", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attributes);
        StandinModule sap(KESP_EVENT_SAP), workers(KESP_EVENT_MANUALSCAN),
            dispatcher(KESP_EVENT_DISPATCHER), ods(KESP_EVENT_RTSCAN);
        Payloads expiry(sap, sizeof(int64_t)), skip(ods);
        CZaVoziriZazuva agent = Global(c.attributes);
        ASSERT_EQ(am_set_global_config(agent, nullptr, 0), 0);
        EXPECT_EQ(expiry.As<int64_t>(), c.expiry);
        EXPECT_EQ(workers.Calls(), c.worker_event ? 1 : 0);
        ASSERT_EQ(ods.Calls(), 1);
        EXPECT_EQ(skip.Last(), c.skip_sent ? c.skip_text : "(none)");
        EXPECT_EQ(agent.SkipODSFileSystemType.Get().utf8_string(), c.agent_after);
        if (!c.worker_event) {
            EXPECT_TRUE(log.Contains("cmd_handler - notify_num_workers() num_worker is zero. SKIP!"));
        }
        log.Clear();
    }
}

/* The worker count reaches the real full-scan module, which reads no payload whose size
 * is not stated (it answered "set worker(0) = -1" while the size was left 0). */
TEST_F(CmdhCommands, WorkerCountPayloadSizeReachesTheRealFullScanModule)
{
    /* The module stays through the reaction to the active features: the always active
     * TEST feature lists it. */
    static const char kMapping[] = "<mapping><platform platform=\"1\"><feature name=\"TEST\">"
                                   "<module name=\"libkesp_full_scan.so\" id=\"0x232000\" args=\"\"/>"
                                   "</feature></platform></mapping>";
    FeatureMgr *features = FeatureMgr::GetInstance();
    features->Init(ZVA_RUNNING_PLATFORM_LINUX, false);
    ASSERT_TRUE(features->LoadFeatureSetMappingText(kMapping, sizeof(kMapping) - 1));
    struct Unmap {
        FeatureMgr *f;
        ~Unmap()
        {
            f->ClearFeatureSetMap();
            f->ClearModuleInfoMap();
        }
    } unmap{features};
    StandinModule sap(KESP_EVENT_SAP), dispatcher(KESP_EVENT_DISPATCHER), ods(KESP_EVENT_RTSCAN);
    ManagedModule fullscan(KESP_EVENT_MANUALSCAN, FULL_SCAN_MODULE_PATH, "nr_worker=1");
    ASSERT_TRUE(fullscan.Started());
    const struct {
        const char *attributes;
        const char *line;
    } cases[] = {
        {"NumWorker=\"4\"", "full_scan_receive_event() - set worker(4) = 0"},
        {"NumWorker=\"2\"", "full_scan_receive_event() - set worker(2) = 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attributes);
        CZaVoziriZazuva agent = Global(c.attributes);
        ASSERT_EQ(am_set_global_config(agent, nullptr, 0), 0);
        EXPECT_TRUE(log.Contains(c.line)) << ::testing::PrintToString(log.Lines());
        EXPECT_FALSE(log.Contains("set worker(0) = -1"));
        log.Clear();
    }
}

/* Every payload the configuration commands send states its size. */
TEST_F(CmdhCommands, ConfigurationPayloadsStateTheirSize)
{
    StandinModule sap(KESP_EVENT_SAP), workers(KESP_EVENT_MANUALSCAN), dispatcher(KESP_EVENT_DISPATCHER),
        ods(KESP_EVENT_RTSCAN);
    std::vector<std::pair<uint32_t, uint64_t>> sizes;
    auto keep = [&sizes](kesp_event *ev) { sizes.emplace_back(ev->event_type, ev->payload_size); };
    sap.on_event = keep;
    workers.on_event = keep;
    dispatcher.on_event = keep;
    ods.on_event = keep;
    CZaVoziriZazuva agent = Global("NumWorker=\"3\" SkipODSFileSystemType=\"nfs\"");
    ASSERT_EQ(am_set_global_config(agent, nullptr, 0), 0);
    CAmVmConfig vm;
    ZvAm_VmId id = "vm-1";
    ASSERT_EQ(am_set_vm_config(id, vm, 1), 0);
    const std::vector<std::pair<uint32_t, uint64_t>> expected = {
        {KESP_EVENT_SAP_SET_GLOBAL_CONFIG, sizeof(int64_t)},
        {KESP_EVENT_MANUALSCAN_SET_WORKER, sizeof(int32_t)},
        {KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, sizeof(kesp_global_config)},
        {KESP_EVENT_RTSCAN_SKIP_FILE_SYSTEM, 4},
        {KESP_EVENT_SAP_SET_VM_CONFIG, sizeof(cmdh_sap_vm_config)},
        {KESP_EVENT_DISPATCHER_VM_CONFIG, sizeof(kesp_vm_config)},
    };
    EXPECT_EQ(sizes, expected);
}

/* The restart of the worker is a stop of this one, known to the module manager at once
 * (final for it: run in a child). */
TEST_F(CmdhCommandsDeathTest, ThreadPoolModeChangeSendsOnlyTheRestart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        ScopedInt running(kesp_thread_pool_mode, 1);
        ScopedInt ini(kesp_thread_pool_mode_ini, 0);
        StandinModule sap(KESP_EVENT_SAP), dispatcher(KESP_EVENT_DISPATCHER),
            ods(KESP_EVENT_RTSCAN);

        /* The same mode as the running one applies the configuration. */
        CZaVoziriZazuva same = Global("ThreadPoolMode=\"1\"");
        EXPECT_EQ(am_set_global_config(same, nullptr, 0), 0);
        EXPECT_EQ(dispatcher.Calls(), 1);
        EXPECT_TRUE(TakeMainEvents().empty());
        EXPECT_FALSE(ModuleMgr::GetInstance()->Stopping());

        const int before = sap.Calls() + dispatcher.Calls() + ods.Calls();
        CZaVoziriZazuva agent = Global("ThreadPoolMode=\"2\" AgentVersion=\"9.9.9.9\"");
        int changed = 7;
        EXPECT_EQ(am_set_global_config(agent, &changed, 0), 0);
        EXPECT_EQ(changed, 7);
        EXPECT_EQ(sap.Calls() + dispatcher.Calls() + ods.Calls(), before);
        std::vector<MainEvent> main = TakeMainEvents();
        EXPECT_EQ(main.size(), 1u);
        if (!main.empty()) {
            EXPECT_EQ(main[0].type, KESP_EVENT_MAIN_CHANGE_THREAD_POOL_MODE);
            EXPECT_EQ(main[0].source, KESP_EVENT_MGMT);
        }
        EXPECT_TRUE(log.Contains("cmd_handler - Thread pool mode changed from 1 to 2"));
        EXPECT_TRUE(log.Contains("cmd_handler - send event for thread pool mode change successfully"));
        EXPECT_TRUE(ModuleMgr::GetInstance()->Stopping());
        std::string version;
        AgentVersion::GetInstance()->GetAgentFullVersionString(version);
        EXPECT_NE(version, "9.9.9.9");
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(child(),
        ::testing::ExitedWithCode(0), "");
}

TEST(CmdhVersionFile, WrittenOnlyWhenItsFirstBytesDiffer)
{
    ScratchDir dir;
    const std::string path = dir / "zv_agent.version";
    EXPECT_EQ(cmdh_update_version_file(path.c_str(), "1.2.3.4"), 1);
    EXPECT_EQ(ReadFile(path), std::string("1.2.3.4", 8));
    EXPECT_EQ(cmdh_update_version_file(path.c_str(), "1.2.3.4"), 0);
    EXPECT_EQ(cmdh_update_version_file(path.c_str(), "1.2.3.5"), 1);
    EXPECT_EQ(ReadFile(path), std::string("1.2.3.5", 8));
    /* Only the first 128 bytes count: a longer text equal in them is current. */
    std::string long_text(200, '7');
    ASSERT_TRUE(WriteFile(path, std::string(128, '7') + "different tail"));
    EXPECT_EQ(cmdh_update_version_file(path.c_str(), long_text.c_str()), 0);
    /* A place that cannot be written counts as changed and fails nothing. */
    EXPECT_EQ(cmdh_update_version_file((dir / "missing/zv_agent.version").c_str(), "1.2.3.4"), 1);
}

/* The version file and the change flag at the fixed place of a private root. */
TEST(CmdhPrivateRoot, VersionFileAndChangedFlag)
{
    if (getenv("CMDH_PRIVATE_ROOT") == nullptr)
        GTEST_SKIP() << "runs in a private root (kesp_cmd_handler_private_root)";
    cmdh_open_commands();
    ScratchDir dir;
    ScopedChdir cd{dir.Path()};
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    const std::string path = KESPPrefix::GetInstance()->GetAgentVersionFilePath();
    CZaVoziriZazuva agent = Global("QuilmEnable=\"1\" AgentVersion=\"5.6.7.8\"");
    int changed = 0;
    ASSERT_EQ(am_set_global_config(agent, &changed, 0), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(ReadFile(path), std::string("5.6.7.8", 8));
    changed = 0;
    ASSERT_EQ(am_set_global_config(agent, &changed, 0), 0);
    EXPECT_EQ(changed, 0) << "the same configuration again changes nothing";
    CZaVoziriZazuva off = Global("QuilmEnable=\"0\" AgentVersion=\"5.6.7.8\"");
    ASSERT_EQ(am_set_global_config(off, &changed, 0), 0);
    EXPECT_EQ(changed, 1) << "the cloud-scan switch changed";
    EXPECT_EQ(last_quilm_enabled, 0);
    TakeMainEvents();
}

/* ---- VM configuration -------------------------------------------------------------- */

TEST_F(CmdhCommands, VmConfigurationSendsTheSapPayloadAndTheRecord)
{
    StandinModule sap(KESP_EVENT_SAP), dispatcher(KESP_EVENT_DISPATCHER);
    cmdh_sap_vm_config seen{};
    std::string rule;
    sap.on_event = [&](kesp_event *ev) {
        memcpy(&seen, ev->payload, sizeof(seen));
        rule = seen.brenic_rule_exclusion;
    };
    CAmVmConfig vm;
    vm.HashCalcEnabled.Set(1);
    vm.HashMd5Wanted.Set(0);
    vm.HashSha1Wanted.Set(3); /* only bit 0 counts */
    vm.HashSha256Wanted.Set(1);
    vm.MaxHashFileSizeMB.Set(7);
    vm.BrenicRuleExclusionEnabled.Set(5);
    vm.BrenicRuleExclusion.Set(W("rule-a"));
    ZvAm_VmId id = "vm-1";
    EXPECT_EQ(am_set_vm_config(id, vm, 1), 0);
    EXPECT_EQ(seen.hash_bits, 0xB0000000u);
    EXPECT_EQ(seen.max_hash_file_size_mb, 7u);
    EXPECT_EQ(seen.brenic_rule_exclusion_enabled, 1u);
    EXPECT_EQ(seen.reserved, 0u);
    EXPECT_EQ(rule, "rule-a");
    ASSERT_EQ(dispatcher.Calls(), 1);
    EXPECT_EQ(dispatcher.Last().type, KESP_EVENT_DISPATCHER_VM_CONFIG);
    EXPECT_EQ(dispatcher.Last().source, KESP_EVENT_MGMT);
    EXPECT_TRUE(log.Contains("cmd_handler - am_set_vm_config('vm-1')"));
}

TEST_F(CmdhCommands, MissingSideModulesDoNotStopAConfiguration)
{
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    CZaVoziriZazuva agent = Global("NumWorker=\"3\" SapOn=\"1\"");
    EXPECT_EQ(am_set_global_config(agent, nullptr, 0), 0);
    CAmVmConfig vm;
    ZvAm_VmId id = "vm-1";
    EXPECT_EQ(am_set_vm_config(id, vm, 0), 0);
    EXPECT_EQ(dispatcher.Calls(), 2);
    EXPECT_TRUE(log.Contains("Event to module ID 0x00564000 is not found, skipped"));
}

/* Global and VM configurations from many command threads are applied one at a time:
 * no two deliveries to the dispatcher overlap. */
class CmdhConfigConcurrency : public CmdhCommands {};

TEST_F(CmdhConfigConcurrency, ConfigurationsAreAppliedOneAfterTheOther)
{
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    std::atomic<int> inside{0}, overlap{0};
    dispatcher.on_event = [&](kesp_event *) {
        if (inside.fetch_add(1) != 0)
            overlap.fetch_add(1);
        usleep(200);
        inside.fetch_sub(1);
    };
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    std::thread global([&] {
        for (int i = 0; i < kRounds; ++i) {
            CZaVoziriZazuva agent = Global("NumWorker=\"0\"");
            if (am_set_global_config(agent, nullptr, 0) != 0)
                failures.fetch_add(1);
        }
    });
    std::thread vm([&] {
        for (int i = 0; i < kRounds; ++i) {
            CAmVmConfig config;
            ZvAm_VmId id = "vm-c";
            if (am_set_vm_config(id, config, 0) != 0)
                failures.fetch_add(1);
        }
    });
    global.join();
    vm.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(dispatcher.Calls(), 2 * kRounds);
}

/* ---- VM ids ------------------------------------------------------------------------ */

TEST_F(CmdhCommands, BadVmIdsAreRefusedBeforeAnythingIsSent)
{
    StandinModule dispatcher(KESP_EVENT_DISPATCHER), workers(KESP_EVENT_MANUALSCAN),
        ods(KESP_EVENT_RTSCAN), qtn(KESP_EVENT_SCANENGINE), sap(KESP_EVENT_SAP);
    const char *bad[] = {"a/b", "..", ".", "x\x01y", "", "a b"};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        ZvAm_VmId id = {};
        snprintf(id, sizeof(id), "%s", text);
        CAmStatus status;
        CAmVmConfig vm;
        char qid[] = "q1";
        EXPECT_EQ(am_set_vm_config(id, vm, 0), -1);
        EXPECT_EQ(am_scan_enqueue_manual(id), -1);
        EXPECT_EQ(am_scan_enqueue_scheduled(id), -1);
        EXPECT_EQ(im_scan_enqueue_baseline(id), -1);
        EXPECT_EQ(im_scan_enqueue_incremental(id), -1);
        EXPECT_EQ(am_scan_cancel(id), -1);
        EXPECT_EQ(am_scan_get_status(id, status), -1);
        EXPECT_EQ(am_quarantine_file_restore(id, qid), -1);
        EXPECT_EQ(am_vmotion_save(id), -1);
        EXPECT_EQ(am_vmotion_restore(id), -1);
        EXPECT_EQ(am_stop_vm(id), -1);
        EXPECT_EQ(am_delete_vm(id), -1);
        EXPECT_TRUE(status.AmScanState.IsNull());
    }
    EXPECT_EQ(dispatcher.Calls() + workers.Calls() + ods.Calls() + qtn.Calls() + sap.Calls(), 0);
    EXPECT_TRUE(log.Contains("cmd_handler - am_scan_cancel() refused: invalid VM id 'x\\x01y'"));
}

/* ---- scan tasks -------------------------------------------------------------------- */

TEST_F(CmdhCommands, EnqueueCommandsSendTheirTaskAndReturnTheReply)
{
    const struct {
        int (*command)(ZvAm_VmId &);
        uint32_t profile, scan;
    } commands[] = {
        {am_scan_enqueue_manual, 2, 2},
        {am_scan_enqueue_scheduled, 3, 2},
        {im_scan_enqueue_baseline, 4, 3},
        {im_scan_enqueue_incremental, 5, 3},
    };
    const std::string long_id(60, 'v');
    for (const auto &c : commands) {
        for (const char *config : {"", "rc=0", "rc=-16", "rc=-2"}) {
            SCOPED_TRACE(std::to_string(c.profile) + " " + config);
            StandinModule fullscan(KESP_EVENT_MANUALSCAN, config);
            Payloads seen(fullscan, sizeof(kesp_scan_task_start));
            ZvAm_VmId id;
            memcpy(id, long_id.data(), sizeof(id)); /* 48 bytes, no NUL */
            int expected = std::string(config).empty() ? 0 : atoi(config + 3);
            EXPECT_EQ(c.command(id), expected);
            ASSERT_EQ(fullscan.Calls(), 1);
            const StandinRecord r = fullscan.Last();
            EXPECT_EQ(r.type, KESP_EVENT_MANUALSCAN_START);
            EXPECT_EQ(r.source, KESP_EVENT_MGMT);
            EXPECT_EQ(r.sync, 1u);
            /* The full-scan module refuses a record whose size is not set. */
            EXPECT_EQ(r.payload_size, sizeof(kesp_scan_task_start));
            kesp_scan_task_start start = seen.As<kesp_scan_task_start>();
            EXPECT_EQ(std::string(start.vm_id), long_id.substr(0, 47));
            EXPECT_EQ(start.profile_type, c.profile);
            EXPECT_EQ(start.scan_type, c.scan);
            EXPECT_EQ(start.reserved, 0u);
        }
    }
    EXPECT_TRUE(log.Contains("cmd_handler - start_am_scan(manual) failed: -16"));
    EXPECT_TRUE(log.Contains("cmd_handler - start_am_scan(scheduled) done"));
}

/* The cancel stops the VM's anti-malware task; when the VM has none (-2), its integrity
 * scan, so a baseline scan can be cancelled too. */
TEST_F(CmdhCommands, CancelStopsTheAntiMalwareTaskElseTheIntegrityTask)
{
    const struct {
        const char *config;
        int reply;
        std::vector<uint32_t> scan_types; /* of the stops sent, in order */
    } cases[] = {
        {"", 0, {KESP_SCAN_TASK_TYPE_AM}},
        {"rc=-1", -1, {KESP_SCAN_TASK_TYPE_AM}},
        {"rc=-2", -2, {KESP_SCAN_TASK_TYPE_AM, KESP_SCAN_TASK_TYPE_IM}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        StandinModule fullscan(KESP_EVENT_MANUALSCAN, c.config);
        Payloads seen(fullscan, sizeof(kesp_scan_task_stop));
        ZvAm_VmId id = "vm-2";
        EXPECT_EQ(am_scan_cancel(id), c.reply);
        ASSERT_EQ(fullscan.Calls(), static_cast<int>(c.scan_types.size()));
        EXPECT_EQ(fullscan.Last().type, KESP_EVENT_MANUALSCAN_STOP);
        EXPECT_EQ(fullscan.Last().payload_size, sizeof(kesp_scan_task_stop));
        kesp_scan_task_stop stop = seen.As<kesp_scan_task_stop>();
        EXPECT_STREQ(stop.vm_id, "vm-2");
        EXPECT_EQ(stop.scan_type, c.scan_types.back());
    }
    EXPECT_TRUE(log.Contains("cmd_handler - stop_am_scan() done"));
    EXPECT_TRUE(log.Contains("cmd_handler - stop_am_scan() failed: -1"));
    EXPECT_TRUE(log.Contains("cmd_handler - stop_am_scan() failed: -2"));
}

TEST_F(CmdhCommands, StatusOfAVmNobodyKnowsReadsAsNoTask)
{
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    Payloads seen(dispatcher);
    ZvAm_VmId id = "vm-3";
    CAmStatus status;
    ASSERT_EQ(am_scan_get_status(id, status), 0);
    EXPECT_EQ(dispatcher.Last().type, KESP_EVENT_DISPATCHER_QUERY_VM);
    EXPECT_EQ(seen.Last(), "vm-3");
    EXPECT_FALSE(status.StatusFlag1.Get());
    EXPECT_EQ(status.AmScanState.Get(), 4);
    EXPECT_EQ(status.AmScanKind.Get(), 2);
    EXPECT_EQ(status.ImScanState.Get(), 4);
    EXPECT_EQ(status.ImScanForChanges.Get(), 0);
    EXPECT_EQ(status.RecommendationScanState.Get(), 5);
    EXPECT_FALSE(status.StatusFlag2.Get());
    EXPECT_EQ(status.StatusCode.Get(), 0);
    EXPECT_FALSE(status.StatusFlag3.Get());
    for (const auto *a : status.Attributes())
        EXPECT_FALSE(a->IsNull()) << a->Name();
    EXPECT_TRUE(log.Contains("am_scan_get_status('vm-3') RCScan status was 5 converted 5"));
}

TEST(CmdhStatusMapping, WordsToAttributes)
{
    const struct {
        int32_t w[9];
        bool f1;
        int32_t am_state, am_kind, im_state, im_changes, rc_state;
        bool f2;
        int32_t code;
        bool f3;
    } cases[] = {
        {{2, 1, 5, 0, 0, 1, 1, 0, 1}, true, 1, 1, 0, 1, 0, true, 0, true},
        {{3, 6, 4, -1, 7, 0, 0, 8, 0}, false, 4, 2, 4, 0, 4, false, 13, false},
        {{1, 5, 1, 5, -3, 0, 0, 9, 0}, false, 5, 0, 5, 0, 4, false, 1, false},
        {{0, 2, 5, 3, 2, 0, 0, 2, 0}, false, 2, 0, 3, 1, 2, false, 7, false},
        {{0, 2, 5, 3, 2, 0, 0, -1, 0}, false, 2, 0, 3, 1, 2, false, 1, false},
    };
    for (const auto &c : cases) {
        EventDispatchResultVmStatus words;
        memcpy(words.value, c.w, sizeof(words.value));
        CAmStatus s;
        cmdh_map_vm_status(words, s);
        EXPECT_EQ(s.StatusFlag1.Get(), c.f1);
        EXPECT_EQ(s.AmScanState.Get(), c.am_state);
        EXPECT_EQ(s.AmScanKind.Get(), c.am_kind);
        EXPECT_EQ(s.ImScanState.Get(), c.im_state);
        EXPECT_EQ(s.ImScanForChanges.Get(), c.im_changes);
        EXPECT_EQ(s.RecommendationScanState.Get(), c.rc_state);
        EXPECT_EQ(s.StatusFlag2.Get(), c.f2);
        EXPECT_EQ(s.StatusCode.Get(), c.code);
        EXPECT_EQ(s.StatusFlag3.Get(), c.f3);
    }
}

TEST_F(CmdhCommands, StatusTakesWhatTheListenersWrote)
{
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    dispatcher.on_event = [](kesp_event *ev) {
        auto *r = static_cast<EventDispatchResult *>(ev->result);
        auto *w = static_cast<EventDispatchResultVmStatus *>(r->body);
        w->value[0] = 2;
        w->value[1] = 1;
    };
    ZvAm_VmId id = "vm-4";
    CAmStatus status;
    ASSERT_EQ(am_scan_get_status(id, status), 0);
    EXPECT_EQ(status.AmScanState.Get(), 1);
    EXPECT_EQ(status.AmScanKind.Get(), 1);

    /* A result of another type is no answer. */
    dispatcher.on_event = [](kesp_event *ev) { static_cast<EventDispatchResult *>(ev->result)->type = 1; };
    EXPECT_EQ(am_scan_get_status(id, status), -1);
}

/* ---- VM life and quarantine ------------------------------------------------------- */

TEST_F(CmdhCommands, VmCommandsSendTheVmIdToTheirModule)
{
    const struct {
        int (*command)(ZvAm_VmId &);
        const char *name;
        uint32_t target, type;
    } commands[] = {
        {am_vmotion_save, "am_vmotion_save", KESP_EVENT_DISPATCHER, KESP_EVENT_DISPATCHER_VMOTION_SAVE},
        {am_vmotion_restore, "am_vmotion_restore", KESP_EVENT_RTSCAN, KESP_EVENT_COMMON_VMOTION_RESTORE},
        {am_stop_vm, "am_stop_vm", KESP_EVENT_MANUALSCAN, KESP_EVENT_COMMON_STOP_VM},
        {am_delete_vm, "am_delete_vm", KESP_EVENT_DISPATCHER, KESP_EVENT_DISPATCHER_DELETE_VM},
    };
    for (const auto &c : commands) {
        SCOPED_TRACE(c.name);
        StandinModule module(c.target);
        Payloads seen(module);
        ZvAm_VmId id = "vm-5";
        EXPECT_EQ(c.command(id), 0);
        ASSERT_EQ(module.Calls(), 1);
        EXPECT_EQ(module.Last().type, c.type);
        EXPECT_EQ(module.Last().source, KESP_EVENT_MAIN);
        EXPECT_EQ(seen.Last(), "vm-5");
        EXPECT_TRUE(log.Contains(std::string("cmd_handler - ") + c.name + "(vm-5) done"));
    }
}

TEST_F(CmdhCommands, QuarantineRestoreNeedsAnAnswer)
{
    const struct {
        const char *config;
        int expected;
    } cases[] = {{"rc=0", 0}, {"rc=-2", -2}, {"", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        StandinModule qtn(KESP_EVENT_SCANENGINE, c.config);
        Payloads seen(qtn);
        ZvAm_VmId id = KESP_NO_VM_ID;
        char qid[] = "20261215-abc";
        EXPECT_EQ(am_quarantine_file_restore(id, qid), c.expected);
        ASSERT_EQ(qtn.Calls(), 1);
        EXPECT_EQ(qtn.Last().type, KESP_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE);
        EXPECT_EQ(qtn.Last().source, KESP_EVENT_MAIN);
        EXPECT_EQ(seen.Last(), "20261215-abc");
    }
    /* Scan control not loaded: the event is skipped, nothing was restored. */
    ZvAm_VmId id = KESP_NO_VM_ID;
    char qid[] = "q";
    EXPECT_EQ(am_quarantine_file_restore(id, qid), -1);
    EXPECT_EQ(am_quarantine_file_restore(id, nullptr), -1);
}

/* The store restores host files only: a restore for a guest VM once brought back the host
 * file of that id. It is refused in words before scan control hears of it. */
TEST_F(CmdhCommands, QuarantineRestoreOfAnotherVmRestoresNothing)
{
    StandinModule qtn(KESP_EVENT_SCANENGINE, "rc=0");
    for (const char *vm : {"1111-2222-3333", "vm-6", "0000-0000-00000"}) {
        SCOPED_TRACE(vm);
        ZvAm_VmId id;
        snprintf(id, sizeof(id), "%s", vm);
        char qid[] = "Ef5Wul";
        EXPECT_EQ(am_quarantine_file_restore(id, qid), KESP_QTN_RESTORE_OTHER_VM);
        EXPECT_EQ(qtn.Calls(), 0);
    }
    EXPECT_NE(kesp_qtn_restore_text(KESP_QTN_RESTORE_OTHER_VM), nullptr);
    EXPECT_TRUE(log.Contains("refused: only the host's files are restored"));
}

/* ---- patterns ----------------------------------------------------------------------- */

std::string LinkTarget(const std::string &path)
{
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

bool IsLink(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct PatternFolders {
    ScratchDir root;
    std::string work = root / "work";
    std::string patterns = root / "patterns";
    PatternFolders()
    {
        EXPECT_EQ(mkdir(work.c_str(), 0755), 0);
        EXPECT_EQ(mkdir(patterns.c_str(), 0755), 0);
    }
};

TEST(CmdhPatternLinks, OldLinksGoNewOnesComeOtherFilesStay)
{
    LogCapture log;
    LogMask mask{0xff};
    PatternFolders f;
    ScopedChdir cd{f.work};
    ASSERT_EQ(symlink("../patterns/gone.ptn", "gone.ptn"), 0);
    ASSERT_EQ(symlink("../patterns/a.ptn", "a.ptn"), 0);
    ASSERT_EQ(symlink("/elsewhere/x", "other"), 0);
    ASSERT_TRUE(WriteFile(f.work + "/keep.txt", "keep"));
    ASSERT_TRUE(WriteFile(f.patterns + "/a.ptn", "a"));
    const std::string long_name = std::string(200, 'p') + ".ptn";
    ASSERT_TRUE(WriteFile(f.patterns + "/" + long_name, "long"));

    EXPECT_EQ(build_pattern_softlinks(), 0);
    EXPECT_FALSE(IsLink("gone.ptn"));
    EXPECT_EQ(LinkTarget("a.ptn"), "../patterns/a.ptn");
    EXPECT_EQ(LinkTarget(long_name), "../patterns/" + long_name);
    EXPECT_EQ(ReadFile(long_name), "long");
    EXPECT_EQ(LinkTarget("other"), "/elsewhere/x");
    EXPECT_EQ(ReadFile("keep.txt"), "keep");
    EXPECT_TRUE(log.Contains("remove existing symbolic link=./gone.ptn"));

    /* Without the pattern folder the old links go and nothing else happens. */
    RemoveTree(f.patterns);
    EXPECT_EQ(build_pattern_softlinks(), 0);
    EXPECT_FALSE(IsLink("a.ptn"));
    EXPECT_EQ(ReadFile("keep.txt"), "keep");
}

TEST(CmdhPatternLinks, AFileInTheWayEndsTheRun)
{
    LogCapture log;
    PatternFolders f;
    ScopedChdir cd{f.work};
    ASSERT_TRUE(WriteFile(f.patterns + "/b.ptn", "b"));
    ASSERT_TRUE(WriteFile(f.work + "/b.ptn", "mine"));
    EXPECT_EQ(build_pattern_softlinks(), -1);
    EXPECT_EQ(ReadFile(f.work + "/b.ptn"), "mine");
    EXPECT_TRUE(log.Contains("newpath=./b.ptn symlink() failed, rc=-1"));
}

TEST_F(CmdhCommands, PatternUpdateRelinksAndTellsTheDispatcher)
{
    PatternFolders f;
    ScopedChdir cd2{f.work};
    ASSERT_TRUE(WriteFile(f.patterns + "/n.ptn", "n"));
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    EXPECT_EQ(am_update_pattern(), 0);
    EXPECT_EQ(LinkTarget("n.ptn"), "../patterns/n.ptn");
    ASSERT_EQ(dispatcher.Calls(), 1);
    EXPECT_EQ(dispatcher.Last().type, KESP_EVENT_DISPATCHER_PATTERN_UPDATE);
    EXPECT_EQ(dispatcher.Last().source, KESP_EVENT_MAIN);
    EXPECT_FALSE(dispatcher.Last().payload_present);
    EXPECT_TRUE(log.Contains("cmd_handler - am_update_pattern() done"));
}

/* ---- engine, switches, readiness, shutdown ----------------------------------------- */

TEST_F(CmdhCommands, EngineReloadGoesToTheMainLoop)
{
    EXPECT_EQ(am_update_engine(), 0);
    std::vector<MainEvent> main = TakeMainEvents();
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(main[0].type, KESP_EVENT_MAIN_RELOAD_MODULE);
    EXPECT_EQ(main[0].source, KESP_EVENT_MAIN);
    uint32_t module = 0;
    ASSERT_EQ(main[0].payload.size(), sizeof(module));
    memcpy(&module, main[0].payload.data(), sizeof(module));
    EXPECT_EQ(module, 0x47d000u);
}

TEST_F(CmdhCommands, SwitchesReachTheHookAndTheSapModule)
{
    StandinModule hook(KESP_EVENT_RTHOOK), sap(KESP_EVENT_SAP);
    Payloads hook_seen(hook, sizeof(int32_t)), sap_seen(sap, sizeof(int32_t));
    EXPECT_EQ(am_set_self_protection(1), 0);
    EXPECT_EQ(am_set_sapscan_ability(-3), 0);
    ASSERT_EQ(hook.Calls(), 1);
    EXPECT_EQ(hook.Last().type, KESP_EVENT_RTHOOK_SET_SELF_PROTECTION);
    EXPECT_EQ(hook.Last().source, KESP_EVENT_MGMT);
    EXPECT_EQ(hook_seen.As<int32_t>(), 1);
    ASSERT_EQ(sap.Calls(), 1);
    EXPECT_EQ(sap.Last().type, KESP_EVENT_SAP_SET_SCAN_ABILITY);
    EXPECT_EQ(sap_seen.As<int32_t>(), -3);
    EXPECT_TRUE(log.Contains("cmd_handler - am_set_self_protection() sending enableSelfprotection (1) to module"));
    EXPECT_TRUE(log.Contains("cmd_handler - am_set_sapscan_ability() sending enableSapscan (-3) to module"));
}

TEST_F(CmdhCommands, ReadinessIsReportedAndMarkedPresent)
{
    ZvaPluginAm::CZvvaStatus status;
    EXPECT_EQ(am_get_zvva_status(status), 0);
    EXPECT_FALSE(status.Ready.IsNull());
    EXPECT_EQ(status.Ready.Get(), ModuleMgr::GetInstance()->ActiveModulesReady());
    EXPECT_TRUE(log.Contains("am_get_zvva_status(master agent) done"));
}

/* The stop is final for the module manager: run in a child. */
TEST_F(CmdhCommandsDeathTest, StopProcessEndsTheCommandInterface)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        StandinModule dispatcher(KESP_EVENT_DISPATCHER);
        EXPECT_EQ(am_stop_process(), 0);
        std::vector<MainEvent> main = TakeMainEvents();
        EXPECT_EQ(main.size(), 1u);
        if (!main.empty()) {
            EXPECT_EQ(main[0].type, KESP_EVENT_MAIN_EXIT);
            EXPECT_EQ(main[0].source, KESP_EVENT_MGMT);
        }
        EXPECT_TRUE(log.Contains("[CmdHandler] Stop IPC channel, KESP is going to shutdown"));
        /* Known to the module manager at once, not when the main loop reaches the event. */
        EXPECT_TRUE(ModuleMgr::GetInstance()->Stopping());

        /* Every command refused from then on says why: an engine update once answered a
         * bare -1 while the daemon stopped. */
        ZvAm_VmId id = "vm-7";
        CZaVoziriZazuva agent;
        const struct {
            const char *name;
            std::function<int()> call;
        } refused[] = {
            {"am_scan_enqueue_manual", [&] { return am_scan_enqueue_manual(id); }},
            {"am_set_global_config", [&] { return am_set_global_config(agent, nullptr, 0); }},
            {"am_update_pattern", [] { return am_update_pattern(); }},
            {"am_update_engine", [] { return am_update_engine(); }},
            {"am_stop_process", [] { return am_stop_process(); }},
        };
        for (const auto &command : refused) {
            SCOPED_TRACE(command.name);
            (void)zvam_testing::TakeCommandRefusal();
            EXPECT_EQ(command.call(), -1);
            EXPECT_EQ(zvam_testing::TakeCommandRefusal(), "the daemon is stopping");
        }
        EXPECT_EQ(dispatcher.Calls(), 0);
        EXPECT_TRUE(TakeMainEvents().empty());
        EXPECT_TRUE(log.Contains("cmd_handler - Ingore am_update_pattern() since KESP is not at ready state"));
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(child(),
        ::testing::ExitedWithCode(0), "");
}

/* A global configuration taken before the stop and waiting for the module manager's
 * lock (held by an engine reload) waited until the main loop reached the exit event
 * behind every queued reload, and outlasted the command server's stop. The stop is
 * known to the manager as it is asked: the configuration gives up its wait and is
 * refused "the daemon is stopping", while the lock is still held. */
TEST_F(CmdhCommandsDeathTest, AConfigurationWaitingForTheModuleLockGivesUpWhenTheStopIsAsked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        StandinModule sap(KESP_EVENT_SAP), dispatcher(KESP_EVENT_DISPATCHER);
        KESP_LOG_MASK_SET(0xFF);
        LogCapture seen;
        std::atomic<int> rc{1};
        std::string why;
        std::thread config;
        {
            ScopeLock reload(ModuleMgr::GetInstance()->Lock()); /* a reload holds it */
            config = std::thread([&] {
                CZaVoziriZazuva agent = Global("NumWorker=\"4\"");
                (void)zvam_testing::TakeCommandRefusal();
                rc = am_set_global_config(agent, nullptr, 1);
                why = zvam_testing::TakeCommandRefusal();
            });
            /* Past the gate, at the manager's lock. */
            const bool waits = WaitFor([&] { return seen.Contains("Active features:"); }, 30000);
            EXPECT_EQ(am_stop_process(), 0);
            const bool gave_up = WaitFor([&] { return rc.load() != 1; }, 30000);
            fprintf(stderr, "waits=%d gave_up=%d\n", waits ? 1 : 0, gave_up ? 1 : 0);
        }
        config.join();
        fprintf(stderr, "rc=%d why=%s delivered=%d\n", rc.load(), why.c_str(),
                sap.Calls() + dispatcher.Calls());
        fflush(stderr);
        _exit(0);
    };
    EXPECT_EXIT(child(),
        ::testing::ExitedWithCode(0),
        "waits=1 gave_up=1\nrc=-1 why=the daemon is stopping delivered=0");
}

} // namespace
