/* The order of the configurations (a replay never sends an older configuration over a
 * newer one), the thread-pool mode file a new worker starts from, and the manual scan
 * of a path merged into the stored VM configuration. */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "kespcommon/kesp_ctx.h"
#include "zvam_internal.h"
#include "zvam_test_util.h"

using zvam::wire::Reply;

namespace {

mode_t ModeOf(const std::string &path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class ConfigOrder : public ServerFixture {
protected:
    std::string ModeFile() const { return m_dir.Path() + "/zozedeze.xml"; }
    std::string Store() const { return m_ipc + "/config.store"; }
    /* The last call of name recorded by the fakes; empty when none. */
    static fake_commands::FakeCall Last(const std::string &name) {
        fake_commands::FakeCall last;
        for (const fake_commands::FakeCall &c : fake_commands::Calls())
            if (c.name == name)
                last = c;
        return last;
    }
};

} // namespace

/* A reload asked for while a configuration command was still running (the daemon loads
 * its scan engine on the new configuration and asks for one) replayed the store as it
 * was before the command: the older configuration was applied last and stayed in force,
 * although the command answered 0. */
TEST_F(ConfigOrder, ReplayDuringACommandNeverAppliesTheOlderConfiguration) {
    struct Case {
        const char *cmd;
        const char *vm;
        const char *older;
        const char *newer;
        const char *newer_text; /* how the fakes record the newer one */
    } cases[] = {
        {"am_set_vm_config", "vm-1", "{\"config\":{\"BmFlag\":0}}", "{\"config\":{\"BmFlag\":1}}",
         "{\"BmFlag\":1}|1"},
        {"am_set_global_config", "", "{\"config\":{\"NumWorker\":1}}",
         "{\"config\":{\"NumWorker\":7}}", "{\"NumWorker\":7}"},
    };
    /* The hooks' state outlives each case: a replay of the next case also sends the
     * earlier case's kind of configuration, and its hook is cleared only at the case's end. */
    std::atomic<bool> firsts[sizeof(cases) / sizeof(cases[0])];
    StartServer();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        fake_commands::Reset();
        TestClient client(SocketPath());
        Reply r;
        ASSERT_TRUE(client.Call(r, c.cmd, c.vm, c.older));
        ASSERT_EQ(r.rc, 0);

        /* The newer command asks for a reload from inside the daemon and goes on only
         * once the replay has either sent its configurations or is held back. */
        std::atomic<bool> &first = firsts[&c - cases];
        first = true;
        fake_commands::SetHook(c.cmd, [&] {
            if (!first.exchange(false))
                return;
            zvam_reload();
            EXPECT_TRUE(WaitFor([&] {
                return fake_commands::Count(c.cmd) >= 3 || zvam::ConfigOrderWaiters() > 0;
            }));
        });
        ASSERT_TRUE(client.Call(r, c.cmd, c.vm, c.newer));
        EXPECT_EQ(r.rc, 0);
        ASSERT_TRUE(WaitFor([&] { return fake_commands::Count(c.cmd) >= 3; }));
        EXPECT_EQ(Last(c.cmd).args, c.newer_text);
        EXPECT_EQ(zvam::ConfigOrderWaiters(), 0);
        fake_commands::SetHook(c.cmd, nullptr);
    }
}

/* A configuration command that got the order lock once the daemon's stop had begun
 * wrote the store (and the daemon refused it after); the worker then ended while it
 * wrote. It is refused "the daemon is stopping" before the store: the store, the mode
 * file and the daemon see nothing of it. */
TEST_F(ConfigOrder, ACommandThatComesOnceTheStopBeganWritesNothing) {
    const struct {
        const char *cmd;
        const char *vm;
        const char *args;
    } cases[] = {
        {"am_set_global_config", "", "{\"config\":{\"NumWorker\":9,\"ThreadPoolMode\":2}}"},
        {"am_set_vm_config", "vm-1", "{\"config\":{\"BmFlag\":1}}"},
        {"am_delete_vm", "vm-1", ""},
        {"scan_path", "vm-1", "{\"path\":\"/srv/other\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        StartServer();
        {
            TestClient setup(SocketPath());
            Reply r;
            ASSERT_TRUE(setup.Call(r, "am_set_global_config", "",
                                   "{\"config\":{\"NumWorker\":1,\"Features\":[{\"Id\":1,"
                                   "\"Name\":\"AM\",\"State\":1}]}}"));
            ASSERT_EQ(r.rc, 0);
            ASSERT_TRUE(setup.Call(r, "am_set_vm_config", "vm-1", "{\"config\":{\"BmFlag\":0}}"));
            ASSERT_EQ(r.rc, 0);
        }
        const std::string store = ReadFile(Store()), mode = ReadFile(ModeFile());
        fake_commands::Reset();
        zvam::ConfigOrderLock running = zvam::LockConfigOrder(); /* a command applying */
        TestClient client(SocketPath());
        cJSON *args = *c.args ? cJSON_Parse(c.args) : nullptr;
        ASSERT_TRUE(client.Send(zvam::wire::MakeRequest(c.cmd, c.vm, args)));
        cJSON_Delete(args);
        ASSERT_TRUE(WaitFor([] {
            pthread_mutex_lock(&procCmdThreadMutex);
            bool waiting = !activeCmdThreadMap.empty();
            pthread_mutex_unlock(&procCmdThreadMutex);
            return waiting;
        }));
        __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE);
        running.Release();
        Reply r;
        std::string error;
        ASSERT_TRUE(r.Parse(client.Read(), &error)) << error;
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(r.error, "the daemon is stopping");
        EXPECT_TRUE(fake_commands::Calls().empty());
        EXPECT_EQ(ReadFile(Store()), store);
        EXPECT_EQ(ReadFile(ModeFile()), mode);
        StopServer();
    }
}

/* A replay waiting behind a command gives up once the server is told to stop, so the
 * end of the server is never held by it. */
TEST_F(ConfigOrder, WaitingReplayEndsWithTheServer) {
    zvam::ConfigOrderLock held = zvam::LockConfigOrder();
    StartServer();
    zvam_reload();
    ASSERT_TRUE(WaitFor([] { return zvam::ConfigOrderWaiters() > 0; }));
    StopServer();
    EXPECT_EQ(zvam::ConfigOrderWaiters(), 0);
}

/* A global configuration asking for another thread-pool mode restarts the worker, and the
 * new worker took its mode only from a file nothing wrote: it came back in the old mode,
 * the replay asked for the new one again, and the workers restarted until the monitor
 * gave up. The mode is in the file, and the configuration in the store, before the
 * daemon is given the configuration; the framework's own reader finds it there. */
TEST_F(ConfigOrder, ThreadPoolModeReachesTheNextWorkerBeforeTheRestart) {
    StartServer();
    TestClient client(SocketPath());
    std::atomic<bool> file_in_time{false}, stored_in_time{false};
    fake_commands::SetHook("am_set_global_config", [&] {
        file_in_time = ReadFile(ModeFile()).find("threadPoolMode=\"2\"") != std::string::npos;
        stored_in_time = ReadFile(Store()).find("\"ThreadPoolMode\":2") != std::string::npos;
    });
    Reply r;
    ASSERT_TRUE(client.Call(r, "am_set_global_config", "", "{\"config\":{\"ThreadPoolMode\":2}}"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(file_in_time);
    EXPECT_TRUE(stored_in_time);
    EXPECT_EQ(ModeOf(ModeFile()), 0600u);
    {
        ScopedChdir here(m_dir.Path());
        EXPECT_EQ(kesp_thread_pool_mode_get_from_config(), 2);
    }

    /* A configuration without a mode, or with one the framework does not lay out,
     * leaves the file as it is. */
    fake_commands::SetHook("am_set_global_config", nullptr);
    for (const char *args : {"{\"config\":{\"NumWorker\":3}}", "{\"config\":{\"ThreadPoolMode\":0}}",
                             "{\"config\":{\"ThreadPoolMode\":5}}"}) {
        ASSERT_TRUE(client.Call(r, "am_set_global_config", "", args));
        EXPECT_NE(ReadFile(ModeFile()).find("threadPoolMode=\"2\""), std::string::npos) << args;
    }

    /* A configuration the daemon refuses leaves neither its mode nor itself behind. */
    fake_commands::SetRc("am_set_global_config", -1);
    ASSERT_TRUE(client.Call(r, "am_set_global_config", "", "{\"config\":{\"ThreadPoolMode\":1}}"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(ReadFile(ModeFile()).find("threadPoolMode=\"2\""), std::string::npos);
    EXPECT_EQ(ReadFile(Store()).find("\"ThreadPoolMode\":1"), std::string::npos);
    fake_commands::SetRc("am_set_global_config", 0);
}

/* A replay makes the file agree with the stored configuration before it sends it (a
 * root whose file was lost), and a file that cannot be written refuses the command. */
TEST_F(ConfigOrder, ReplayRecordsTheModeAndAnUnwritableFileIsAnError) {
    StartServer();
    Reply r;
    {
        TestClient client(SocketPath());
        ASSERT_TRUE(client.Call(r, "am_set_global_config", "", "{\"config\":{\"ThreadPoolMode\":2}}"));
    }
    ASSERT_EQ(unlink(ModeFile().c_str()), 0);
    fake_commands::Reset();
    std::atomic<int> file_in_time{0}; /* 1 yes, 2 no, once the replay has sent it */
    fake_commands::SetHook("am_set_global_config", [&] {
        file_in_time =
            ReadFile(ModeFile()).find("threadPoolMode=\"2\"") != std::string::npos ? 1 : 2;
    });
    zvam_reload();
    ASSERT_TRUE(WaitFor([&] { return file_in_time.load() != 0; }));
    EXPECT_EQ(file_in_time.load(), 1);

    ASSERT_EQ(unlink(ModeFile().c_str()), 0);
    ASSERT_EQ(mkdir(ModeFile().c_str(), 0700), 0); /* a folder in its place */
    fake_commands::Reset();
    TestClient client(SocketPath());
    ASSERT_TRUE(client.Call(r, "am_set_global_config", "", "{\"config\":{\"ThreadPoolMode\":1}}"));
    EXPECT_TRUE(r.refused);
    EXPECT_NE(r.error.find("thread-pool mode cannot be recorded"), std::string::npos) << r.error;
    EXPECT_EQ(fake_commands::Count("am_set_global_config"), 0u);
    EXPECT_EQ(ReadFile(Store()).find("\"ThreadPoolMode\":1"), std::string::npos);
}

/* A reload asked for while a configuration command ran (each engine load asks for one)
 * was replayed on the accept loop, which waited there for the command: no new client
 * got in until the command ended. */
TEST_F(ConfigOrder, WaitingReplayHoldsNoNewClientUp) {
    StartServer();
    zvam::ConfigOrderLock running = zvam::LockConfigOrder(); /* a command applying */
    zvam_reload();
    ASSERT_TRUE(WaitFor([] { return zvam::ConfigOrderWaiters() > 0; }));
    for (int i = 0; i < 3; i++) {
        TestClient client(SocketPath());
        Reply r;
        ASSERT_TRUE(client.Call(r, "ping")) << "client " << i;
        EXPECT_FALSE(r.refused) << r.error;
    }
    running.Release();
    EXPECT_TRUE(WaitFor([] { return zvam::ConfigOrderWaiters() == 0; }));
}

/* A global configuration the daemon applied and then answered with a failure (cloud scan
 * on without an engine) was taken back from the store while the daemon ran it: the next
 * replay sent the former one. The daemon now says it runs it, and the store keeps it;
 * a failure that applied nothing still puts the former one back. */
TEST_F(ConfigOrder, GlobalConfigurationStoredIsTheOneTheDaemonRuns) {
    struct Case {
        bool in_force;
        const char *expected_replayed;
    } cases[] = {
        {true, "\"NumWorker\":9"},
        {false, "\"NumWorker\":1"},
    };
    StartServer();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in_force ? "applied" : "not applied");
        fake_commands::Reset();
        TestClient client(SocketPath());
        Reply r;
        ASSERT_TRUE(client.Call(r, "am_set_global_config", "",
                                "{\"config\":{\"NumWorker\":1,\"ThreadPoolMode\":1}}"));
        ASSERT_EQ(r.rc, 0);
        fake_commands::SetRc("am_set_global_config", -1);
        if (c.in_force)
            fake_commands::SetHook("am_set_global_config", [] { zvam_config_in_force(); });
        ASSERT_TRUE(client.Call(r, "am_set_global_config", "",
                                "{\"config\":{\"NumWorker\":9,\"ThreadPoolMode\":2}}"));
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(ReadFile(Store()).find("\"NumWorker\":9") != std::string::npos, c.in_force);
        EXPECT_EQ(ReadFile(ModeFile()).find("threadPoolMode=\"2\"") != std::string::npos,
                  c.in_force);

        /* What a replay sends; a mark left by a command does not reach the next one. */
        fake_commands::Reset();
        zvam_reload();
        ASSERT_TRUE(WaitFor([] { return fake_commands::Count("am_set_global_config") == 1; }));
        EXPECT_NE(Last("am_set_global_config").args.find(c.expected_replayed), std::string::npos)
            << Last("am_set_global_config").args;
    }
}

/* A command that fails for a reason the daemon words (the scan engine not running) is
 * answered with those words, not a bare rc; a success answers no words said, and words
 * left on a thread never reach the next command. */
TEST_F(ConfigOrder, DaemonWordsForAFailureAreTheReplysError) {
    const char *why = "the scan engine is not running: pattern not found";
    StartServer();
    const struct {
        const char *cmd;
        const char *vm;
        const char *args;
    } commands[] = {
        {"am_set_global_config", "", "{\"config\":{\"NumWorker\":1}}"},
        {"am_set_vm_config", "0000-0000-0000", "{\"config\":{}}"},
        {"am_scan_enqueue_manual", "0000-0000-0000", "{}"},
    };
    for (const auto &c : commands) {
        SCOPED_TRACE(c.cmd);
        TestClient client(SocketPath());
        Reply r;
        fake_commands::Reset();
        fake_commands::SetRc(c.cmd, -1);
        fake_commands::SetHook(c.cmd, [why] { zvam_command_refused(why); });
        ASSERT_TRUE(client.Call(r, c.cmd, c.vm, c.args));
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(r.error, why);
        /* Words said on a success are not an answer. */
        fake_commands::SetRc(c.cmd, 0);
        ASSERT_TRUE(client.Call(r, c.cmd, c.vm, c.args));
        EXPECT_FALSE(r.refused) << r.error;
        EXPECT_EQ(r.rc, 0);
        /* A failure without words stays a bare rc. */
        fake_commands::Reset();
        fake_commands::SetRc(c.cmd, -1);
        ASSERT_TRUE(client.Call(r, c.cmd, c.vm, c.args));
        EXPECT_FALSE(r.refused) << r.error;
        EXPECT_EQ(r.rc, -1);
    }
}

/* ---- the manual scan of a path ------------------------------------------------------- */

namespace {

using ZvaPluginAm::CAmVmConfig;

const ZvaPluginAm::CAmConfig *AmById(const CAmVmConfig &vm, int32_t id) {
    for (size_t i = 0; i < vm.AmConfigs.Count(); i++)
        if (vm.AmConfigs.At(i)->Id.Get() == id)
            return vm.AmConfigs.At(i);
    return nullptr;
}

const ZvaPluginAm::CAmItemList *DirById(const CAmVmConfig &vm, int32_t id) {
    for (size_t i = 0; i < vm.DirLists.Count(); i++)
        if (vm.DirLists.At(i)->Id.Get() == id)
            return vm.DirLists.At(i);
    return nullptr;
}

/* The folder list that the configuration's manual-scan assignment scans; empty when
 * there is none or more than one manual assignment. */
std::string ManualPath(const CAmVmConfig &vm) {
    const ZvaPluginAm::CAmAssignment *manual = nullptr;
    for (size_t i = 0; i < vm.Assignments.Count(); i++) {
        if (vm.Assignments.At(i)->Kind.Get() != 1)
            continue;
        if (manual)
            return std::string();
        manual = vm.Assignments.At(i);
    }
    const ZvaPluginAm::CAmConfig *am = manual ? AmById(vm, manual->AntiMalwareId.Get()) : nullptr;
    const ZvaPluginAm::CAmItemList *dirs = am ? DirById(vm, am->ScanDirListId.Get()) : nullptr;
    return dirs ? std::string(dirs->Items.Get().utf8_str()) : std::string();
}

/* The assignments other than the manual one, as text, in order. */
std::string OtherAssignments(const CAmVmConfig &vm) {
    std::string out;
    for (size_t i = 0; i < vm.Assignments.Count(); i++)
        if (vm.Assignments.At(i)->Kind.Get() != 1)
            out += vm.Assignments.At(i)->ToJsonString() + ";";
    return out;
}

} // namespace

TEST(PathScan, MergeReplacesOnlyTheManualAssignment) {
    const std::string rt = "{\"Kind\":0,\"AntiMalwareId\":1,\"Priority\":1,\"ScheduleId\":1}";
    const std::string earlier =
        "{\"AmConfigs\":[{\"Id\":1,\"Name\":\"rt\",\"ScanDirListId\":1},"
        "{\"Id\":4,\"Name\":\"zvamctl manual scan\",\"ScanDirListId\":6}],"
        "\"DirLists\":[{\"Id\":1,\"Items\":\"/srv\"},{\"Id\":6,\"Name\":\"zvamctl manual scan\","
        "\"Items\":\"/old\"}],\"Assignments\":[" + rt + ",{\"Kind\":1,\"AntiMalwareId\":4}]}";
    struct Case {
        const char *name;
        std::string stored;
        std::string other_assignments; /* what must be there after the merge */
        size_t am_configs, dir_lists;  /* counts after the merge */
    } cases[] = {
        {"nothing stored", "{}", "", 1, 1},
        {"a real-time assignment",
         "{\"AmConfigs\":[{\"Id\":1,\"Name\":\"rt\",\"ScanDirListId\":1}],\"DirLists\":"
         "[{\"Id\":1,\"Items\":\"/srv\"}],\"Schedules\":[{\"Id\":1,\"Hours\":\"1\"}],"
         "\"Assignments\":[" + rt + "]}",
         rt + ";", 2, 2},
        {"the user's own manual scan (its configuration stays)",
         "{\"AmConfigs\":[{\"Id\":1,\"Name\":\"rt\"},{\"Id\":2,\"Name\":\"mine\"}],"
         "\"Assignments\":[" + rt + ",{\"Kind\":1,\"AntiMalwareId\":2},"
         "{\"Kind\":2,\"AntiMalwareId\":2}]}",
         rt + ";{\"Kind\":2,\"AntiMalwareId\":2};", 3, 1},
        {"an earlier scan of a path is replaced, not added to", earlier, rt + ";", 2, 2},
        {"an earlier scan that a real-time assignment names stays",
         "{\"AmConfigs\":[{\"Id\":4,\"Name\":\"zvamctl manual scan\",\"ScanDirListId\":6}],"
         "\"DirLists\":[{\"Id\":6,\"Name\":\"zvamctl manual scan\",\"Items\":\"/old\"}],"
         "\"Assignments\":[{\"Kind\":0,\"AntiMalwareId\":4},{\"Kind\":1,\"AntiMalwareId\":4}]}",
         "{\"Kind\":0,\"AntiMalwareId\":4};", 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CAmVmConfig vm;
        std::string error;
        ASSERT_TRUE(vm.FromJsonString(c.stored, &error)) << error;
        zvam::MergePathScan(&vm, "/data/to scan");
        EXPECT_EQ(ManualPath(vm), "/data/to scan");
        EXPECT_EQ(OtherAssignments(vm), c.other_assignments);
        EXPECT_EQ(vm.AmConfigs.Count(), c.am_configs);
        EXPECT_EQ(vm.DirLists.Count(), c.dir_lists);
        /* Every assignment and configuration still names what exists. */
        for (size_t i = 0; i < vm.Assignments.Count(); i++)
            EXPECT_TRUE(AmById(vm, vm.Assignments.At(i)->AntiMalwareId.Get()));
        /* A second scan of a path does not grow the configuration. */
        zvam::MergePathScan(&vm, "/other");
        EXPECT_EQ(ManualPath(vm), "/other");
        EXPECT_EQ(vm.AmConfigs.Count(), c.am_configs);
        EXPECT_EQ(vm.DirLists.Count(), c.dir_lists);
    }
}

/* The scan of a path sent the host a configuration of its own in place of the stored one:
 * a real-time assignment sent before was lost, here and in every later replay. */
TEST_F(ConfigOrder, ScanOfAPathKeepsTheStoredConfiguration) {
    StartServer();
    TestClient client(SocketPath());
    Reply r;
    const char *vm = "0000-0000-0000";
    ASSERT_TRUE(client.Call(r, "am_set_global_config", "",
                            "{\"config\":{\"Features\":[{\"Id\":1,\"Name\":\"AM\",\"State\":1}]}}"));
    ASSERT_EQ(r.rc, 0);
    ASSERT_TRUE(client.Call(
        r, "am_set_vm_config", vm,
        "{\"config\":{\"AmConfigs\":[{\"Id\":1,\"Name\":\"rt\"}],\"BmFlag\":1,"
        "\"Assignments\":[{\"Kind\":0,\"AntiMalwareId\":1,\"ScheduleId\":1}]},"
        "\"conf_from_agent\":0}"));
    ASSERT_EQ(r.rc, 0);
    fake_commands::Reset();
    ASSERT_TRUE(client.Call(r, "scan_path", vm, "{\"path\":\"/srv/data\"}"));
    EXPECT_EQ(r.rc, 0);
    auto calls = fake_commands::Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "am_set_vm_config");
    EXPECT_EQ(calls[1].name, "am_scan_enqueue_manual");
    EXPECT_EQ(calls[1].vm, vm);
    std::string sent = calls[0].args;
    ASSERT_EQ(sent.substr(sent.rfind('|')), "|0"); /* as the stored one came */
    CAmVmConfig config;
    std::string error;
    ASSERT_TRUE(config.FromJsonString(sent.substr(0, sent.rfind('|')), &error)) << error;
    EXPECT_EQ(ManualPath(config), "/srv/data");
    EXPECT_EQ(OtherAssignments(config), "{\"Kind\":0,\"AntiMalwareId\":1,\"ScheduleId\":1};");
    EXPECT_EQ(config.BmFlag.Get(), 1);

    /* What is replayed is the merged configuration. */
    fake_commands::Reset();
    zvam_reload();
    ASSERT_TRUE(WaitFor([] { return fake_commands::Count("am_set_vm_config") == 1; }));
    for (const fake_commands::FakeCall &call : fake_commands::Calls()) {
        if (call.name == "am_set_vm_config") {
            EXPECT_EQ(call.args, sent);
        }
    }

    /* Refusals: bad paths send nothing; a refused configuration queues no scan, keeps
     * the store as it was and names the step that failed. */
    fake_commands::Reset();
    for (const char *args : {"{}", "{\"path\":\"relative\"}", "{\"path\":\"/a,b\"}", "{\"path\":7}"}) {
        ASSERT_TRUE(client.Call(r, "scan_path", vm, args));
        EXPECT_TRUE(r.refused) << args;
    }
    ASSERT_TRUE(client.Call(r, "scan_path", "", "{\"path\":\"/srv\"}"));
    EXPECT_TRUE(r.refused);
    EXPECT_TRUE(fake_commands::Calls().empty());
    std::string stored = ReadFile(Store());
    fake_commands::SetRc("am_set_vm_config", -1);
    ASSERT_TRUE(client.Call(r, "scan_path", vm, "{\"path\":\"/elsewhere\"}"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(r.out, "failed")), "am_set_vm_config");
    EXPECT_EQ(fake_commands::Count("am_scan_enqueue_manual"), 0u);
    EXPECT_EQ(ReadFile(Store()), stored);
}

/* A scan of a path while feature AM was off was answered as queued: the scan's modules
 * were not loaded and nothing ever ran. Now it is refused, and says why; the reply to a
 * global configuration names the features it turns on. */
TEST_F(ConfigOrder, ScanOfAPathWhileFeatureAmIsOffIsRefused) {
    StartServer();
    TestClient client(SocketPath());
    Reply r;
    const char *vm = "0000-0000-0000";
    const struct {
        const char *global; /* nullptr: none sent */
        bool runs;
        const char *features;
    } cases[] = {
        {nullptr, false, nullptr},
        {"{}", false, "[]"},
        {"{\"Features\":[{\"Id\":1,\"Name\":\"AM\",\"State\":0},"
         "{\"Id\":2,\"Name\":\"FW\",\"State\":1}]}",
         false, "[\"FW\"]"},
        {"{\"Features\":[{\"Id\":1,\"Name\":\"am\",\"State\":1}]}", false, "[\"am\"]"},
        {"{\"Features\":[{\"Id\":2,\"Name\":\"IM\",\"State\":1},"
         "{\"Id\":1,\"Name\":\"AM\",\"State\":1}]}",
         true, "[\"IM\",\"AM\"]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.global ? c.global : "no global configuration");
        if (c.global) {
            ASSERT_TRUE(client.Call(r, "am_set_global_config", "",
                                    std::string("{\"config\":") + c.global + "}"));
            ASSERT_EQ(r.rc, 0);
            EXPECT_EQ(zvam::wire::Print(cJSON_GetObjectItem(r.out, "features")), c.features);
        }
        fake_commands::Reset();
        ASSERT_TRUE(client.Call(r, "scan_path", vm, "{\"path\":\"/srv/data\"}"));
        if (c.runs) {
            EXPECT_FALSE(r.refused);
            EXPECT_EQ(fake_commands::Count("am_scan_enqueue_manual"), 1u);
        } else {
            ASSERT_TRUE(r.refused);
            EXPECT_NE(r.error.find("feature AM is off"), std::string::npos) << r.error;
            EXPECT_TRUE(fake_commands::Calls().empty());
        }
    }
}

/* A scan of a path that the daemon refused to queue (a scan of the VM already running)
 * still left its folder as the stored manual-scan folder, and in the daemon: the next
 * manual scan covered it. The former configuration is now stored and sent again, and the
 * daemon's words say that nothing changed; a VM that had none keeps the default one, and
 * the words say so. */
TEST_F(ConfigOrder, RefusedScanOfAPathChangesNothing) {
    const char *busy = "an anti-malware scan of this VM is already queued or running";
    StartServer();
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "am_set_global_config", "",
                            "{\"config\":{\"Features\":[{\"Id\":1,\"Name\":\"AM\",\"State\":1}]}}"));
    ASSERT_EQ(r.rc, 0);
    const char *vm = "0000-0000-0000";
    ASSERT_TRUE(client.Call(r, "scan_path", vm, "{\"path\":\"/big\"}"));
    ASSERT_EQ(r.rc, 0);
    const std::string stored = ReadFile(Store());
    const std::string first = Last("am_set_vm_config").args;
    ASSERT_NE(first.find("/big"), std::string::npos) << first;

    fake_commands::Reset();
    fake_commands::SetRc("am_scan_enqueue_manual", -16);
    fake_commands::SetHook("am_scan_enqueue_manual", [busy] { zvam_command_refused(busy); });
    ASSERT_TRUE(client.Call(r, "scan_path", vm, "{\"path\":\"/gs2\"}"));
    ASSERT_TRUE(r.refused);
    EXPECT_EQ(r.error, std::string(busy) + "; nothing was changed");
    EXPECT_EQ(ReadFile(Store()), stored);
    auto calls = fake_commands::Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "am_set_vm_config");
    EXPECT_NE(calls[0].args.find("/gs2"), std::string::npos);
    EXPECT_EQ(calls[1].name, "am_scan_enqueue_manual");
    EXPECT_EQ(calls[2].name, "am_set_vm_config");
    EXPECT_EQ(calls[2].args, first); /* the former one is what the daemon holds again */

    /* Without words the code stays, and still nothing changed. */
    fake_commands::Reset();
    fake_commands::SetRc("am_scan_enqueue_manual", -16);
    ASSERT_TRUE(client.Call(r, "scan_path", vm, "{\"path\":\"/gs3\"}"));
    EXPECT_FALSE(r.refused) << r.error;
    EXPECT_EQ(r.rc, -16);
    EXPECT_EQ(ReadFile(Store()), stored);
    EXPECT_EQ(Last("am_set_vm_config").args, first);

    /* A VM without a stored configuration keeps the default one it was given. */
    fake_commands::Reset();
    fake_commands::SetRc("am_scan_enqueue_manual", -16);
    fake_commands::SetHook("am_scan_enqueue_manual", [busy] { zvam_command_refused(busy); });
    ASSERT_TRUE(client.Call(r, "scan_path", "vm-2", "{\"path\":\"/gs4\"}"));
    ASSERT_TRUE(r.refused);
    EXPECT_EQ(r.error, std::string(busy) +
                           "; VM vm-2 had no manual-scan configuration: the default one, with "
                           "/gs4 as its folder, is stored and in use");
    EXPECT_EQ(fake_commands::Count("am_set_vm_config"), 1u);
    EXPECT_NE(ReadFile(Store()).find("/gs4"), std::string::npos);
}

/* A feature name the daemon's feature mapping lacks was answered as running. */
TEST_F(ConfigOrder, UnknownFeaturesAreNotNamedAsRunning) {
    StartServer();
    TestClient client(SocketPath());
    Reply r;
    fake_commands::SetUnknownFeatures({"NOSUCH", "am"});
    ASSERT_TRUE(client.Call(r, "am_set_global_config", "",
                            "{\"config\":{\"Features\":[{\"Id\":1,\"Name\":\"AM\",\"State\":1},"
                            "{\"Id\":2,\"Name\":\"NOSUCH\",\"State\":1},"
                            "{\"Id\":3,\"Name\":\"am\",\"State\":1}]}}"));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(zvam::wire::Print(cJSON_GetObjectItem(r.out, "features")), "[\"AM\"]");
    EXPECT_EQ(zvam::wire::Print(cJSON_GetObjectItem(r.out, "unknown_features")),
              "[\"NOSUCH\",\"am\"]");
    fake_commands::Reset();
}

/* The scan of a path replaced the VM's manual-scan configuration by its own (all files,
 * quarantine, delete): a folder the user excluded was scanned and its files quarantined
 * where the user only wanted reports. Now only the folder changes. */
TEST(PathScan, MergeKeepsTheStoredManualScanSettings) {
    const std::string stored =
        "{\"AmConfigs\":[{\"Id\":1,\"Name\":\"rt\",\"ScanDirListId\":1},"
        "{\"Id\":2,\"Name\":\"report only\",\"FileSelection\":3,\"ExtListId\":1,"
        "\"ScanDirListId\":1,\"ExceptionDirListId\":2,\"ExceptionFileListId\":1,"
        "\"ActionMode\":2,\"FirstAction\":1,\"SecondAction\":1,\"ActionOther\":1,"
        "\"TypeAction0\":1,\"ActionGeneric\":1,\"ExtractSizeMB\":7,\"CpuUsage\":1,"
        "\"CpuLimit\":30}],"
        "\"DirLists\":[{\"Id\":1,\"Name\":\"scanned\",\"Items\":\"/home\"},"
        "{\"Id\":2,\"Name\":\"excluded\",\"Items\":\"/srv/data/keep\"}],"
        "\"Assignments\":[{\"Kind\":0,\"AntiMalwareId\":1},{\"Kind\":1,\"AntiMalwareId\":2}]}";
    CAmVmConfig vm;
    std::string error;
    ASSERT_TRUE(vm.FromJsonString(stored, &error)) << error;
    const std::string user = AmById(vm, 2)->ToJsonString();
    for (const char *path : {"/srv/data", "/srv/other"}) {
        SCOPED_TRACE(path);
        zvam::MergePathScan(&vm, path);
        EXPECT_EQ(ManualPath(vm), path);
        const ZvaPluginAm::CAmConfig *manual = nullptr;
        for (size_t i = 0; i < vm.Assignments.Count(); i++)
            if (vm.Assignments.At(i)->Kind.Get() == 1)
                manual = AmById(vm, vm.Assignments.At(i)->AntiMalwareId.Get());
        ASSERT_TRUE(manual);
        /* Everything of the user's configuration but its id, name and folder list. */
        ZvaPluginAm::CAmConfig expected;
        ASSERT_TRUE(expected.FromJsonString(user, &error)) << error;
        expected.Id.Set(manual->Id.Get());
        expected.Name.Set(manual->Name.Get());
        expected.ScanDirListId.Set(manual->ScanDirListId.Get());
        EXPECT_EQ(manual->ToJsonString(), expected.ToJsonString());
        /* The user's own configuration and lists are still there, unchanged. */
        ASSERT_TRUE(AmById(vm, 2));
        EXPECT_EQ(AmById(vm, 2)->ToJsonString(), user);
        ASSERT_TRUE(DirById(vm, 1) && DirById(vm, 2));
        EXPECT_EQ(DirById(vm, 1)->Items.Get(), wxString("/home"));
        EXPECT_EQ(DirById(vm, 2)->Items.Get(), wxString("/srv/data/keep"));
        EXPECT_EQ(vm.AmConfigs.Count(), 3u);
        EXPECT_EQ(vm.DirLists.Count(), 3u);
    }
}

/* A configuration whose store could not be written (the working folder full) was
 * answered as taken and applied, and the next worker brought back the older one. Now
 * each configuration command is refused with the reason, nothing reaches the daemon,
 * the store file and the thread-pool mode file stay as they were, a replay sends what
 * the file holds, and once the file can be written again the next one is stored. */
TEST_F(ConfigOrder, ConfigurationThatCannotBeStoredIsRefusedAndChangesNothing) {
    StartServer();
    TestClient client(SocketPath());
    Reply r;
    const char *vm = "0000-0000-0000";
    ASSERT_TRUE(client.Call(r, "am_set_global_config", "",
                            "{\"config\":{\"ThreadPoolMode\":1,\"Features\":[{\"Id\":1,\"Name\":"
                            "\"AM\",\"State\":1}]}}"));
    ASSERT_EQ(r.rc, 0);
    ASSERT_TRUE(client.Call(r, "am_set_vm_config", vm, "{\"config\":{\"BmFlag\":1}}"));
    ASSERT_EQ(r.rc, 0);
    const std::string store = ReadFile(Store());
    const std::string mode = ReadFile(ModeFile());
    ASSERT_NE(mode.find("threadPoolMode=\"1\""), std::string::npos) << mode;

    /* The store is written through a temporary file beside it: a folder in its place
     * makes every write fail. */
    ASSERT_EQ(mkdir((Store() + ".tmp").c_str(), 0700), 0);
    fake_commands::Reset();
    const struct {
        const char *cmd, *vm, *args, *words;
    } cases[] = {
        {"am_set_vm_config", vm, "{\"config\":{\"BmFlag\":0}}",
         "not taken, the configuration in force is kept"},
        {"am_set_vm_config", "vm-new", "{\"config\":{}}",
         "not taken, the configuration in force is kept"},
        {"am_set_global_config", "", "{\"config\":{\"NumWorker\":5,\"ThreadPoolMode\":2}}",
         "not taken, the configuration in force is kept"},
        {"scan_path", vm, "{\"path\":\"/srv/data\"}", "not taken, the configuration in force is kept"},
        {"am_delete_vm", vm, "", "not deleted, the VM is kept"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        ASSERT_TRUE(client.Call(r, c.cmd, c.vm, c.args));
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.error.find(std::string(c.words) +
                               ": the stored configurations cannot be written (cannot remove "),
                  0u)
            << r.error;
        EXPECT_NE(r.error.find("config.store.tmp"), std::string::npos) << r.error;
        EXPECT_TRUE(fake_commands::Calls().empty()) << "nothing reached the daemon";
        EXPECT_EQ(ReadFile(Store()), store);
        EXPECT_EQ(ReadFile(ModeFile()), mode);
    }

    /* What is held in memory is what the file holds: a replay sends those. */
    zvam_reload();
    ASSERT_TRUE(WaitFor([] { return fake_commands::Count("am_set_vm_config") == 1; }));
    EXPECT_NE(Last("am_set_global_config").args.find("\"ThreadPoolMode\":1"), std::string::npos);
    EXPECT_EQ(Last("am_set_global_config").args.find("NumWorker"), std::string::npos);
    EXPECT_EQ(Last("am_set_vm_config").vm, vm);
    EXPECT_EQ(Last("am_set_vm_config").args, "{\"BmFlag\":1}|1");

    /* Room again: the next configuration is taken and stored. */
    ASSERT_EQ(rmdir((Store() + ".tmp").c_str()), 0);
    ASSERT_TRUE(client.Call(r, "am_set_vm_config", vm, "{\"config\":{\"BmFlag\":0}}"));
    EXPECT_EQ(r.rc, 0) << r.error;
    EXPECT_NE(ReadFile(Store()).find("\"BmFlag\":0"), std::string::npos);
}
