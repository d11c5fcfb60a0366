/* zvamctl against a command server of libzvam whose command functions are the fakes:
 * what each command sends, what it prints, its exit code, and the readable event
 * lines of watch. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake_commands.h"
#include "zv_test_support.h"
#include "zvam/zvam.h"
#include "zvam/zvam_testing.h"
#include "zvam_wire.h"
#include "zvamctl_core.h"

namespace {

class Zvamctl : public ::testing::Test {
protected:
    void SetUp() override {
        fake_commands::Reset();
        zvam_testing::SetIpcFolder(m_dir / "ipc");
        am_cmd_handler_stop = 0;
        m_server = std::thread([] { am_cmd_handler(); });
        ASSERT_TRUE(WaitFor([&] { return FileExists(Socket()); }));
    }
    void TearDown() override {
        __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE);
        m_server.join();
        am_cmd_handler_stop = 0;
        zvam_testing::SetIpcFolder("");
        fake_commands::Reset();
    }
    std::string Socket() const { return m_dir / "ipc/zvam.sock"; }

    /* Runs zvamctl with -s SOCKET and the words; keeps what it printed. */
    int Run(std::vector<std::string> words) {
        words.insert(words.begin(), {"zvamctl", "-s", Socket()});
        return RunRaw(words);
    }
    int RunRaw(std::vector<std::string> words) {
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        std::string out_path = m_dir / "out", err_path = m_dir / "err";
        FILE *out = fopen(out_path.c_str(), "w");
        FILE *err = fopen(err_path.c_str(), "w");
        int rc = zvamctl::Main(static_cast<int>(words.size()), argv.data(), out, err);
        fclose(out);
        fclose(err);
        m_out = ReadFile(out_path);
        m_err = ReadFile(err_path);
        return rc;
    }

    ScratchDir m_dir;
    std::thread m_server;
    std::string m_out, m_err;
};

const fake_commands::FakeCall *Last(const std::string &name) {
    static std::vector<fake_commands::FakeCall> calls;
    calls = fake_commands::Calls();
    for (size_t i = calls.size(); i-- > 0;)
        if (calls[i].name == name)
            return &calls[i];
    return nullptr;
}

} // namespace

TEST_F(Zvamctl, ExampleDocumentsAreSent) {
    fake_commands::SetChanged(1);
    ASSERT_EQ(Run({"config-global", ZVAMCTL_EXAMPLES "/global_config.json"}), 0) << m_err;
    EXPECT_EQ(m_out, "global configuration taken (changed)\n");
    const fake_commands::FakeCall *g = Last("am_set_global_config");
    ASSERT_TRUE(g);
    EXPECT_NE(g->args.find("\"QuilmServers\":\"cs1.example.test:443,cs2.example.test:443\""),
              std::string::npos);
    ASSERT_EQ(Run({"config-vm", "vm-7", ZVAMCTL_EXAMPLES "/vm_config.json"}), 0) << m_err;
    const fake_commands::FakeCall *v = Last("am_set_vm_config");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->vm, "vm-7");
    EXPECT_NE(v->args.find("\"Hours\":\"" + std::string(168, '1') + "\""), std::string::npos);
}

TEST_F(Zvamctl, BadDocumentsAreRefusedBeforeAnythingIsSent) {
    std::string bad = m_dir.Write("bad.json", "{\"NumWorker\":\"many\"}");
    EXPECT_EQ(Run({"config-global", bad}), zvamctl::kExitUsage);
    EXPECT_NE(m_err.find("bad.json is not a CZaVoziriZazuva document: attribute NumWorker"),
              std::string::npos) << m_err;
    EXPECT_EQ(Run({"config-vm", "vm-1", m_dir / "missing.json"}), zvamctl::kExitUsage);
    EXPECT_NE(m_err.find("cannot read"), std::string::npos);
    EXPECT_EQ(Run({"config-vm", std::string(48, 'v'), bad}), zvamctl::kExitUsage);
    EXPECT_TRUE(fake_commands::Calls().empty());
}

TEST_F(Zvamctl, ScanSendsAHostConfigurationThenQueuesTheScan) {
    std::string target = m_dir.Path() + "/data";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(Run({"scan", target}), 0) << m_err;
    auto calls = fake_commands::Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "am_set_vm_config");
    EXPECT_EQ(calls[0].vm, zvamctl::kHostVm);
    EXPECT_EQ(calls[1].name, "am_scan_enqueue_manual");
    EXPECT_EQ(calls[1].vm, zvamctl::kHostVm);

    ZvaPluginAm::CAmVmConfig sent;
    std::string json = calls[0].args.substr(0, calls[0].args.rfind('|'));
    std::string error;
    ASSERT_TRUE(sent.FromJsonString(json, &error)) << error;
    ASSERT_EQ(sent.DirLists.Count(), 1u);
    char resolved[PATH_MAX];
    ASSERT_TRUE(realpath(target.c_str(), resolved));
    EXPECT_EQ(sent.DirLists.At(0)->Items.Get(), wxString(resolved));
    ASSERT_EQ(sent.AmConfigs.Count(), 1u);
    const ZvaPluginAm::CAmConfig &am = *sent.AmConfigs.At(0);
    EXPECT_EQ(am.ScanDirListId.Get(), sent.DirLists.At(0)->Id.Get());
    EXPECT_EQ(am.ActionMode.Get(), 2);
    EXPECT_EQ(am.FirstAction.Get(), 3); /* quarantine */
    ASSERT_EQ(sent.Assignments.Count(), 1u);
    EXPECT_EQ(sent.Assignments.At(0)->Kind.Get(), 1); /* manual */
    EXPECT_EQ(sent.Assignments.At(0)->AntiMalwareId.Get(), am.Id.Get());
    EXPECT_NE(m_out.find("manual scan of"), std::string::npos);

    fake_commands::Reset();
    EXPECT_EQ(Run({"scan", m_dir / "missing"}), zvamctl::kExitUsage);
    std::string comma = m_dir.Path() + "/a,b";
    ASSERT_EQ(mkdir(comma.c_str(), 0700), 0);
    EXPECT_EQ(Run({"scan", comma}), zvamctl::kExitUsage);
    EXPECT_NE(m_err.find("comma"), std::string::npos);
    EXPECT_TRUE(fake_commands::Calls().empty());

    /* The daemon refusing the configuration queues no scan. */
    fake_commands::SetRc("am_set_vm_config", -1);
    EXPECT_EQ(Run({"scan", target}), zvamctl::kExitFailed);
    EXPECT_EQ(fake_commands::Count("am_scan_enqueue_manual"), 0u);
    EXPECT_NE(m_err.find("am_set_vm_config failed: rc=-1"), std::string::npos) << m_err;
}

TEST_F(Zvamctl, SimpleCommandsAndTheirOutput) {
    struct Case {
        std::vector<std::string> words;
        const char *command, *vm, *printed;
    } cases[] = {
        {{"status"}, "am_scan_get_status", zvamctl::kHostVm, "anti-malware scan: running (manual)"},
        {{"-v", "vm-3", "status"}, "am_scan_get_status", "vm-3", "VM vm-3"},
        {{"cancel"}, "am_scan_cancel", zvamctl::kHostVm, "scan cancelled"},
        {{"-v", "vm-3", "quarantine", "restore", "q-1"}, "am_quarantine_file_restore", "vm-3",
         "q-1 restored"},
        {{"metrics"}, "am_get_metrics", "", "\"UptimeSec\":\t5"},
        {{"stop"}, "am_stop_process", "", "the daemon is stopping"},
        {{"call", "am_set_self_protection", "{\"value\":1}"}, "am_set_self_protection", "", "rc=0"},
        {{"-v", "vm-2", "call", "zvam_get_notifications"}, "zvam_get_notifications", "vm-2",
         "\"n1\""},
    };
    for (const Case &c : cases) {
        fake_commands::Reset();
        ASSERT_EQ(Run(c.words), 0) << c.command << ": " << m_err;
        const fake_commands::FakeCall *call = Last(c.command);
        ASSERT_TRUE(call) << c.command;
        EXPECT_EQ(call->vm, c.vm) << c.command;
        EXPECT_NE(m_out.find(c.printed), std::string::npos) << c.command << ": " << m_out;
    }
}

TEST_F(Zvamctl, StopIsAnsweredAlthoughItEndsTheServer) {
    /* As the daemon's am_stop_process does: it closes the command interface. */
    fake_commands::SetHook("am_stop_process", [] {
        __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE);
        usleep(100 * 1000); /* the server loop sees the flag before the reply goes */
    });
    EXPECT_EQ(Run({"stop"}), 0) << m_err;
    EXPECT_EQ(m_out, "the daemon is stopping\n");
    ASSERT_TRUE(WaitFor([&] { return !FileExists(Socket()); }));
    EXPECT_EQ(Run({"status"}), zvamctl::kExitUnreachable);
}

TEST_F(Zvamctl, FailuresSayWhyAndExitNonZero) {
    fake_commands::SetRc("am_scan_cancel", -16);
    EXPECT_EQ(Run({"cancel"}), zvamctl::kExitFailed);
    EXPECT_NE(m_err.find("am_scan_cancel failed: rc=-16"), std::string::npos) << m_err;
    EXPECT_EQ(Run({"call", "no_such_command"}), zvamctl::kExitFailed);
    EXPECT_NE(m_err.find("unknown command no_such_command"), std::string::npos) << m_err;
    EXPECT_EQ(Run({"call", "am_set_self_protection", "[1]"}), zvamctl::kExitUsage);
    EXPECT_EQ(Run({"call", "am_set_self_protection", "{}"}), zvamctl::kExitFailed);
    EXPECT_NE(m_err.find("value wanted"), std::string::npos) << m_err;
    EXPECT_EQ(Run({"status", "extra"}), zvamctl::kExitUsage);
    EXPECT_EQ(Run({"--bogus"}), zvamctl::kExitUsage);
    EXPECT_EQ(Run({}), zvamctl::kExitUsage);
    EXPECT_NE(m_err.find("usage: zvamctl"), std::string::npos);

    EXPECT_EQ(RunRaw({"zvamctl", "-s", m_dir / "nothing.sock", "status"}),
              zvamctl::kExitUnreachable);
    EXPECT_NE(m_err.find("the daemon is unreachable"), std::string::npos) << m_err;
}

/* A refused restore names its reason in plain words, besides the code. */
TEST_F(Zvamctl, RestoreRefusalsInPlainWords) {
    const struct {
        int rc;
        const char *words;
    } cases[] = {
        {404, "no quarantined file has that id"},
        {460, "changed after it was stored"},
        {461, "is a link or not a folder"},
        {462, "a file already stands at the former path"},
        {463, "no record of its former path"},
        {464, "no longer exists"},
    };
    for (const auto &c : cases) {
        fake_commands::SetRc("am_quarantine_file_restore", c.rc);
        EXPECT_EQ(Run({"quarantine", "restore", "q-7"}), zvamctl::kExitFailed) << c.rc;
        EXPECT_NE(m_err.find("rc=" + std::to_string(c.rc)), std::string::npos) << m_err;
        EXPECT_NE(m_err.find("q-7 not restored: "), std::string::npos) << m_err;
        EXPECT_NE(m_err.find(c.words), std::string::npos) << m_err;
        EXPECT_EQ(m_out.find("restored"), std::string::npos) << m_out;
    }
    fake_commands::SetRc("am_quarantine_file_restore", -5); /* an engine code: the number */
    EXPECT_EQ(Run({"quarantine", "restore", "q-7"}), zvamctl::kExitFailed);
    EXPECT_EQ(m_err.find("not restored"), std::string::npos) << m_err;
    fake_commands::SetRc("am_quarantine_file_restore", 0);
}

TEST_F(Zvamctl, QuarantineListFromTheJournal) {
    ZvAm_VmId vm = "vm-1";
    ZvaPluginAm::CSqlAmEvent e;
    e.VirusName.Set("Eicar");
    e.FileName.Set("/srv/x");
    e.QuarantineInfo.Set("q-9");
    zvam_amEvent(vm, e);
    ASSERT_EQ(Run({"quarantine", "list"}), 0) << m_err;
    EXPECT_EQ(m_out, "q-9  vm=vm-1  /srv/x  Eicar\n");
    ASSERT_EQ(Run({"-v", "vm-1", "quarantine", "restore", "q-9"}), 0) << m_err;
    ASSERT_EQ(Run({"quarantine", "list"}), 0);
    EXPECT_EQ(m_out, "no quarantined detection\n");
}

TEST_F(Zvamctl, WatchPrintsEventsUntilTheScanStops) {
    std::atomic<int> rc{-1};
    std::string out_path = m_dir / "watch.out";
    FILE *out = fopen(out_path.c_str(), "w");
    FILE *err = fopen((m_dir / "watch.err").c_str(), "w");
    std::thread watcher([&] {
        std::string s = Socket();
        const char *argv[] = {"zvamctl", "-s", s.c_str(), "watch", "--until-stopped", nullptr};
        rc = zvamctl::Main(5, const_cast<char **>(argv), out, err);
    });
    ZvAm_VmId vm = "0000-0000-0000";
    /* Until the watch has subscribed, the events go by unseen: repeat the first. */
    ASSERT_TRUE(WaitFor([&] {
        zvam_agentEvent(vm, "9001|1|0", "am");
        return ReadFile(out_path).find("scan (manual) started") != std::string::npos;
    }));
    ZvaPluginAm::CSqlAmEvent e;
    e.VirusName.Set("Eicar");
    e.FileName.Set("/srv/x");
    e.FirstAction.Set(3);
    e.QuarantineInfo.Set("q-1");
    zvam_amEvent(vm, e);
    zvam_agentEvent(vm, "9002|1|5|60|0|10|2", "am");
    watcher.join();
    fclose(out);
    fclose(err);
    EXPECT_EQ(rc.load(), 0);
    std::string text = ReadFile(out_path);
    EXPECT_NE(text.find("detection: Eicar in /srv/x, action quarantine, quarantine id q-1 [vm "
                        "0000-0000-0000]"),
              std::string::npos) << text;
    EXPECT_NE(text.find("scan (manual) stopped: completed, 10 files, 2 detections, 60 s running"),
              std::string::npos) << text;
}

TEST(ZvamctlEvents, ReadableLinesAndTheEndOfAScan) {
    struct Case {
        const char *line, *text;
        bool stopped;
    } cases[] = {
        {"{\"seq\":1,\"kind\":\"agent\",\"vm\":\"v\",\"text\":\"9004|2|vm scan paused\"}",
         "scan (scheduled) paused [vm v]", false},
        {"{\"seq\":1,\"kind\":\"agent\",\"vm\":\"v\",\"text\":\"9006|1|1|2|3|4\"}",
         "scan (manual) stopped: cancelled after 4 files [vm v]", true},
        {"{\"seq\":1,\"kind\":\"agent\",\"vm\":\"v\",\"text\":\"9008|1|0|starting vm scan "
         "failed(rc=-2,task_alive=0)\"}",
         "scan (manual) stopped: starting vm scan failed(rc=-2,task_alive=0) [vm v]", true},
        {"{\"seq\":1,\"kind\":\"agent\",\"vm\":\"v\",\"text\":\"9007|1|cancelling vm scan "
         "failed(rc=-5,task_alive=1)\"}",
         "scan (manual) cancelling vm scan failed(rc=-5,task_alive=1) [vm v]", false},
        {"{\"seq\":1,\"kind\":\"agent\",\"vm\":\"v\",\"text\":\"9201|1|0\"}",
         "integrity scan (for changes) started [vm v]", false},
        {"{\"seq\":1,\"kind\":\"agent\",\"vm\":\"v\",\"text\":\"9011|10240|512|7|appliance "
         "quarantine limit\"}",
         "appliance quarantine full: 10240 KB used, limit 512, file of 7 bytes not quarantined "
         "[vm v]",
         false},
        {"{\"seq\":1,\"kind\":\"sys\",\"vm\":\"\",\"text\":\"9012|cs1|Error message is t .\"}",
         "cloud-scan server cs1 disconnected: Error message is t .", false},
        {"{\"seq\":1,\"kind\":\"sys\",\"vm\":\"\",\"text\":\"9303|disk\"}", "health: disk (up)",
         false},
        {"{\"seq\":1,\"kind\":\"im_scan_complete\",\"vm\":\"v\"}", "integrity scan completed [vm v]",
         true},
        {"{\"seq\":1,\"kind\":\"restored\",\"vm\":\"v\",\"id\":\"q\"}",
         "restored from quarantine: q [vm v]", false},
        {"{\"seq\":1,\"kind\":\"agent\",\"vm\":\"\",\"text\":\"odd\"}", "agent event: odd", false},
        {"{\"seq\":1,\"kind\":\"ac\",\"vm\":\"0\"}", "ac report [vm 0]", false},
    };
    for (const Case &c : cases) {
        zvam::wire::EventLine e;
        std::string error;
        ASSERT_TRUE(e.Parse(c.line, &error)) << c.line;
        EXPECT_EQ(zvamctl::DescribeEvent(e), c.text) << c.line;
        EXPECT_EQ(zvamctl::IsScanStopped(e), c.stopped) << c.line;
    }
}

TEST_F(Zvamctl, TheProgramItself) {
    std::string cmd = "ZVAMCTL_SOCKET='" + Socket() + "' " ZVAMCTL_PATH " status 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    buf[n] = '\0';
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << buf;
    EXPECT_NE(std::string(buf).find("anti-malware scan: running"), std::string::npos) << buf;
    cmd = "ZVAMCTL_SOCKET='" + m_dir / "none.sock" + "' " ZVAMCTL_PATH " status 2>/dev/null";
    status = system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), zvamctl::kExitUnreachable);
}
