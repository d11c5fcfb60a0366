/* zvamctl against a command server of libzvam whose command functions are the fakes:
 * what each command sends, what it prints, its exit code, and the readable event
 * lines of watch. */
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "fake_commands.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_qtn_restore.h"
#include "kesp_test_support.h"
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
        zvam_testing::SetChannelLimits(zvam_testing::DefaultChannelLimits());
        zvam_testing::SetIpcFolder("");
        fake_commands::Reset();
        zvamctl::testing::SetBeforeRequest(nullptr);
    }
    std::string Socket() const { return m_dir / "ipc/zvam.sock"; }
    /* The server again, with a client cut when it takes nothing for 200 ms or does not
     * take a reply (or a batch of events) within a second; TearDown puts the defaults
     * back. */
    void RestartWithShortBounds() {
        __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE);
        m_server.join();
        am_cmd_handler_stop = 0;
        zvam_testing::ChannelLimits l = zvam_testing::DefaultChannelLimits();
        l.send_timeout_ms = 200;
        l.reply_deadline_ms = 1000;
        zvam_testing::SetChannelLimits(l);
        m_server = std::thread([] { am_cmd_handler(); });
        ASSERT_TRUE(WaitFor([&] { return FileExists(Socket()); }));
    }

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
        if (out == nullptr || err == nullptr) {
            ADD_FAILURE() << "cannot write in " << m_dir.Path() << ": " << strerror(errno);
            if (out != nullptr)
                fclose(out);
            if (err != nullptr)
                fclose(err);
            return -1;
        }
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

/* A listening socket at path (backlog 4), -1 when it cannot be made. */
int ListenAt(const std::string &path) {
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return -1;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

/* A stand-in daemon listening at path that serves one client: it reads the request line
 * (unless told to read nothing), runs before_answer when given, writes answer and closes
 * the connection. answer nullptr: it closes without a reply; "": it answers nothing and
 * holds the connection until the client gives up. answer must outlive the peer. Its
 * thread is joined, and its socket closed, when it goes: a client must have come. */
class StandInPeer {
public:
    /* kLeftUnread: waits for the request and reads none of it (its close then resets the
     * connection). */
    enum Reads { kRequestLine, kNothing, kLeftUnread };
    StandInPeer(const std::string &path, const char *answer, Reads reads = kRequestLine,
                std::function<void(StandInPeer &)> before_answer = nullptr)
        : StandInPeer(ListenAt(path), path, answer, reads, before_answer) {}
    /* The same on a listening socket at path made by the caller (it is taken). */
    StandInPeer(int listener, const std::string &path, const char *answer, Reads reads,
                std::function<void(StandInPeer &)> before_answer)
        : m_path(path), m_listener(listener), m_listening(m_listener >= 0) {
        if (m_listening)
            m_thread = std::thread([this, answer, reads, before_answer] {
                Serve(answer, reads, before_answer);
            });
    }
    ~StandInPeer() {
        Join();
        if (m_listening && !m_withdrawn)
            close(m_listener);
    }
    StandInPeer(const StandInPeer &) = delete;
    StandInPeer &operator=(const StandInPeer &) = delete;

    bool Listening() const { return m_listening; }
    void Join() {
        if (m_thread.joinable())
            m_thread.join();
    }
    /* From before_answer, as the daemon's server that stops: the listening socket closes
     * and its path goes. */
    void Withdraw() {
        close(m_listener);
        m_withdrawn = true;
        unlink(m_path.c_str());
    }

private:
    void Serve(const char *answer, Reads reads,
               const std::function<void(StandInPeer &)> &before_answer) {
        int fd = accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        zvam::wire::LineReader reader(fd);
        std::string request;
        if (reads == kRequestLine)
            reader.ReadLine(&request, 5000);
        struct pollfd came = {fd, POLLIN, 0};
        if (reads == kLeftUnread && poll(&came, 1, 5000) != 1)
            ADD_FAILURE() << "no request came";
        if (before_answer)
            before_answer(*this);
        if (answer && *answer == '\0')
            reader.ReadLine(&request, 30000); /* until the client gives up */
        else if (answer)
            zvam::wire::WriteAll(fd, answer);
        close(fd);
    }

    const std::string m_path;
    const int m_listener;
    const bool m_listening;
    bool m_withdrawn = false; /* by the peer's thread; read after the join */
    std::thread m_thread;
};

} // namespace

TEST_F(Zvamctl, ExampleDocumentsAreSent) {
    fake_commands::SetChanged(1);
    ASSERT_EQ(Run({"config-global", ZVAMCTL_EXAMPLES "/global_config.json"}), 0) << m_err;
    EXPECT_EQ(m_out, "global configuration taken (changed)\nfeatures running: AM\n");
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
    EXPECT_NE(m_err.find("bad.json is not a global configuration document: attribute NumWorker"),
              std::string::npos) << m_err;
    EXPECT_NE(m_err.find("not an integer in range 0 to 4294967295"), std::string::npos) << m_err;
    EXPECT_EQ(m_err.find("CZaVoziriZazuva"), std::string::npos) << m_err;
    std::string vm_bad = m_dir.Write("vm.json", "{\"AmConfigs\":[{\"Id\":1,\"Colour\":2}]}");
    EXPECT_EQ(Run({"config-vm", "vm-1", vm_bad}), zvamctl::kExitUsage);
    EXPECT_NE(m_err.find("vm.json is not a VM configuration document: an AM configuration "
                         "(AmConfigs) has no attribute Colour"),
              std::string::npos) << m_err;
    EXPECT_EQ(Run({"config-vm", "vm-1", m_dir / "missing.json"}), zvamctl::kExitUsage);
    EXPECT_NE(m_err.find("cannot read"), std::string::npos);
    EXPECT_EQ(Run({"config-vm", std::string(48, 'v'), bad}), zvamctl::kExitUsage);
    EXPECT_TRUE(fake_commands::Calls().empty());
}

TEST_F(Zvamctl, ScanSendsAHostConfigurationThenQueuesTheScan) {
    ASSERT_EQ(Run({"config-global", ZVAMCTL_EXAMPLES "/global_config.json"}), 0) << m_err;
    fake_commands::Reset();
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
    EXPECT_EQ(Run({"scan", m_dir / "missing"}), zvamctl::kExitScanError);
    EXPECT_NE(m_out.find("missing: not scanned: No such file or directory"), std::string::npos)
        << m_out;
    std::string comma = m_dir.Path() + "/a,b";
    ASSERT_EQ(mkdir(comma.c_str(), 0700), 0);
    EXPECT_EQ(Run({"scan", comma}), zvamctl::kExitScanError);
    EXPECT_NE(m_err.find("comma"), std::string::npos);
    EXPECT_TRUE(fake_commands::Calls().empty());

    /* The daemon refusing the configuration queues no scan. */
    fake_commands::SetRc("am_set_vm_config", -1);
    EXPECT_EQ(Run({"scan", target}), zvamctl::kExitScanError);
    EXPECT_EQ(fake_commands::Count("am_scan_enqueue_manual"), 0u);
    EXPECT_NE(m_err.find("am_set_vm_config failed: rc=-1"), std::string::npos) << m_err;
}

/* `scan PATH` sent the host a whole VM configuration of its own, which the channel
 * stored and replayed: a real-time assignment sent before it was lost without a word.
 * Now the scan is merged into what the host was given, and the usage says so. */
TEST_F(Zvamctl, ScanKeepsARealTimeAssignmentSentBefore) {
    ASSERT_EQ(Run({"config-global", ZVAMCTL_EXAMPLES "/global_config.json"}), 0) << m_err;
    ASSERT_EQ(Run({"config-vm", zvamctl::kHostVm, ZVAMCTL_EXAMPLES "/vm_config.json"}), 0) << m_err;
    ZvaPluginAm::CAmVmConfig before;
    std::string error;
    std::string args = Last("am_set_vm_config")->args;
    ASSERT_TRUE(before.FromJsonString(args.substr(0, args.rfind('|')), &error)) << error;

    std::string target = m_dir.Path() + "/data";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(Run({"scan", target}), 0) << m_err;
    args = Last("am_set_vm_config")->args;
    ZvaPluginAm::CAmVmConfig sent;
    ASSERT_TRUE(sent.FromJsonString(args.substr(0, args.rfind('|')), &error)) << error;
    /* Every assignment but the manual one, every schedule and list, as they were. */
    auto others = [](const ZvaPluginAm::CAmVmConfig &vm) {
        std::string out;
        for (size_t i = 0; i < vm.Assignments.Count(); i++)
            if (vm.Assignments.At(i)->Kind.Get() != 1)
                out += vm.Assignments.At(i)->ToJsonString();
        return out;
    };
    EXPECT_NE(others(before).find("\"Kind\":0"), std::string::npos);
    EXPECT_EQ(others(sent), others(before));
    ASSERT_EQ(sent.Schedules.Count(), before.Schedules.Count());
    for (size_t i = 0; i < before.Schedules.Count(); i++)
        EXPECT_EQ(sent.Schedules.At(i)->ToJsonString(), before.Schedules.At(i)->ToJsonString());
    for (size_t i = 0; i < before.AmConfigs.Count(); i++)
        EXPECT_EQ(sent.AmConfigs.At(i)->ToJsonString(), before.AmConfigs.At(i)->ToJsonString());
    for (size_t i = 0; i < before.DirLists.Count(); i++)
        EXPECT_EQ(sent.DirLists.At(i)->ToJsonString(), before.DirLists.At(i)->ToJsonString());
    EXPECT_EQ(fake_commands::Count("am_scan_enqueue_manual"), 1u);

    ASSERT_EQ(Run({"scan", "--help"}), 0);
    EXPECT_NE(m_out.find("configuration is kept, only its folder list becomes DIR"),
              std::string::npos) << m_out;
    EXPECT_NE(m_out.find("where none\n           is stored, the defaults apply"), std::string::npos)
        << m_out;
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
    /* An escaped NUL once cut the text: "a" was sent, and said to be done. */
    EXPECT_EQ(Run({"-v", "vm-1", "call", "am_notify", "{\"text\":\"a\\u0000b\"}"}),
              zvamctl::kExitUsage);
    EXPECT_NE(m_err.find("the arguments are refused: NUL character in a string"), std::string::npos)
        << m_err;
    EXPECT_EQ(fake_commands::Count("am_notify"), 0u);
    EXPECT_EQ(Run({"call", "am_set_self_protection", "{}"}), zvamctl::kExitFailed);
    EXPECT_NE(m_err.find("value wanted"), std::string::npos) << m_err;
    EXPECT_EQ(Run({"status", "extra"}), zvamctl::kExitUsage);
    /* A usage error: the reason and one line that says where help is, not the help. */
    const struct {
        std::vector<std::string> words;
        std::string err;
    } usage_errors[] = {
        {{"zvamctl", "--bogus"}, "zvamctl: unknown option --bogus\n"},
        {{"zvamctl"}, "zvamctl: no command given\n"},
        {{"zvamctl", "-v"}, "zvamctl: option -v needs its argument (a VM id)\n"},
        {{"zvamctl", "-s"}, "zvamctl: option -s needs its argument (a socket)\n"},
        {{"zvamctl", "-s", Socket(), "nosuch"}, "zvamctl: unknown command nosuch\n"},
    };
    for (const auto &c : usage_errors) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(RunRaw(c.words), zvamctl::kExitUsage);
        EXPECT_EQ(m_err, c.err + "Try 'zvamctl --help'\n");
        EXPECT_EQ(m_out, "");
    }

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
        {472, "no longer leads to the folder the file left"},
        /* A write a file system refused: whose, and the system's reason. */
        {KESP_QTN_RESTORE_TARGET_WRITE + ENOSPC,
         "the file system of the former path is full (No space left on device); nothing was "
         "written and the copy stays in quarantine"},
        {KESP_QTN_RESTORE_TARGET_WRITE + EDQUOT,
         "the disk quota on the former path's file system is used up (Disk quota exceeded); "
         "nothing was written and the copy stays in quarantine"},
        {KESP_QTN_RESTORE_TARGET_WRITE + EIO,
         "the file could not be written at the former path (Input/output error); nothing was "
         "written and the copy stays in quarantine"},
        {KESP_QTN_RESTORE_STORE_WRITE + ENOSPC,
         "the quarantine store's file system is full: the copy is decoded there before it is "
         "put back (No space left on device); nothing was written and the copy stays in "
         "quarantine"},
        {KESP_QTN_RESTORE_STORE_WRITE + EIO,
         "the copy could not be decoded inside the quarantine store (Input/output error); "
         "nothing was written and the copy stays in quarantine"},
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

/* 3,000 quarantined detections made a listing over the line bound: zvamctl then said
 * "no reply from the daemon". */
TEST_F(Zvamctl, LargeListingsArePrintedWhole) {
    ZvAm_VmId vm = "vm-1";
    const int kDetections = 3000;
    for (int i = 0; i < kDetections; i++) {
        ZvaPluginAm::CSqlAmEvent e;
        e.VirusName.Set("Eicar");
        e.FileName.Set(wxString::Format("/srv/%s%d", std::string(500, 'f').c_str(), i));
        e.QuarantineInfo.Set(wxString::Format("q-%d", i));
        zvam_amEvent(vm, e);
    }
    ASSERT_EQ(Run({"quarantine", "list"}), 0) << m_err;
    EXPECT_EQ(std::count(m_out.begin(), m_out.end(), '\n'), kDetections);
    EXPECT_NE(m_out.find("q-2999  vm=vm-1  /srv/"), std::string::npos);
    ASSERT_EQ(Run({"call", "journal", "{\"max\":100000}"}), 0) << m_err;
    EXPECT_NE(m_out.find("q-2999"), std::string::npos);
}

/* A reply of one line that the daemon cut: its first cut_at bytes, no newline, then the
 * end of the connection; with why, the daemon's line that says why follows the line it
 * ended (the daemon's own words). A reply over the line bound travels in part lines. */
std::string CutReply(size_t reply_bytes, size_t cut_at, bool why = false) {
    cJSON *out = cJSON_CreateObject();
    cJSON *list = cJSON_AddArrayToObject(out, "notifications");
    cJSON_AddItemToArray(list, cJSON_CreateString(std::string(reply_bytes, 'n').c_str()));
    std::string reply = zvam::wire::MakeReply(0, out);
    cJSON_Delete(out);
    std::string lines;
    for (const std::string &l : zvam::wire::ReplyLines(reply))
        lines += l;
    lines.resize(cut_at);
    if (why)
        lines += "\n" + zvam::wire::MakeError("cut: it took no byte of the reply to "
                                              "zvam_get_notifications for 10000 ms");
    return lines;
}

/* A peer of our own making answers each way a reply can fail. */
TEST_F(Zvamctl, ReplyFailuresAreNamedForWhatTheyAre) {
    static const char kCutWords[] =
        "the daemon cut its reply to zvam_get_notifications: it was not taken in time (the "
        "daemon ends a reply its client does not take within the channel's bounds; its log "
        "says more)\nzvamctl: the notifications that reply carried are lost: a fetch hands "
        "them over once\n";
    const size_t kLine = zvam::wire::kMaxLine;
    /* A notification fetch of one line cut at any length, once said "unreadable reply:
     * not JSON": small, a full store's 800 KB, just under the line bound, and one in part
     * lines cut inside a part; the daemon's line that says why behind the broken line,
     * or none. */
    const std::string small = CutReply(10, 30), full = CutReply(800000, 600000),
                      under = CutReply(kLine - 64, kLine - 100),
                      parts = CutReply(kLine + 300000, kLine / 2 + 12345),
                      said_small = CutReply(10, 30, true), said_full = CutReply(800000, 600000, true);
    struct Case {
        const char *name, *answer; /* nullptr: close at once */
        int exit_code;
        const char *message;
        bool notifications = false; /* asked for the notifications, not the status */
    } cases[] = {
        {"one line cut, small", small.c_str(), zvamctl::kExitFailed, kCutWords, true},
        {"one line cut, 800 KB", full.c_str(), zvamctl::kExitFailed, kCutWords, true},
        {"one line cut, just under the line bound", under.c_str(), zvamctl::kExitFailed,
         kCutWords, true},
        {"cut in the parts of a reply over the line bound", parts.c_str(), zvamctl::kExitFailed,
         kCutWords, true},
        {"one line cut, small, why said", said_small.c_str(), zvamctl::kExitFailed, kCutWords,
         true},
        {"one line cut, 800 KB, why said", said_full.c_str(), zvamctl::kExitFailed, kCutWords,
         true},
        {"cut before the status line's end", "{\"rc\":0,\"out\":{\"sta", zvamctl::kExitFailed,
         "the daemon cut its reply to am_scan_get_status: it was not taken in time"},
        /* a whole line that is no JSON is no cut, nor is one with a line behind it that
         * is not the daemon's why */
        {"not JSON", "this is no reply\n", zvamctl::kExitFailed, "unreadable reply: not JSON"},
        {"not JSON, a line behind", "this is no reply\n{\"rc\":0}\n", zvamctl::kExitFailed,
         "unreadable reply: not JSON"},
        {"closed", nullptr, zvamctl::kExitUnreachable,
         "the daemon closed the connection without a reply to am_scan_get_status"},
        {"no rc", "{\"out\":{}}\n", zvamctl::kExitFailed, "unreadable reply: reply without rc"},
        {"broken parts", "{\"part\":\"{\\\"rc\\\":\"}\n{\"rc\":0}\n", zvamctl::kExitFailed,
         "unreadable reply to am_scan_get_status: a reply broken off in its parts"},
        /* The daemon cuts a reply not taken in time; its line that says why does not get
         * into the full socket: the connection ends in the parts, or in a broken line. */
        {"cut in parts", "{\"part\":\"{\\\"rc\\\":\"}\n", zvamctl::kExitFailed,
         "the daemon cut its reply to am_scan_get_status: it was not taken in time"},
        {"cut in a part line", "{\"part\":\"{\\\"rc\\\":\"}\n{\"part\":\"{\\\"r",
         zvamctl::kExitFailed,
         "the daemon cut its reply to am_scan_get_status: it was not taken in time"},
        {"cut in its first part line", "{\"part\":\"{\\\"r", zvamctl::kExitFailed,
         "the daemon cut its reply to am_scan_get_status: it was not taken in time"},
        {"cut in a why line", "{\"part\":\"{\\\"rc\\\":\"}\n{\"rc\":-1,\"err",
         zvamctl::kExitFailed,
         "the daemon cut its reply to am_scan_get_status: it was not taken in time"},
        {"the notifications cut", "{\"part\":\"{\\\"rc\\\":\"}\n", zvamctl::kExitFailed,
         "the daemon cut its reply to zvam_get_notifications: it was not taken in time (the "
         "daemon ends a reply its client does not take within the channel's bounds; its log "
         "says more)\nzvamctl: the notifications that reply carried are lost: a fetch hands "
         "them over once\n",
         true},
        {"refused", "{\"rc\":-1,\"error\":\"clients of uid 7 are not allowed\"}\n",
         zvamctl::kExitFailed, "am_scan_get_status refused: clients of uid 7 are not allowed"},
        /* "": no answer at all, the connection held (a daemon hung in a call) */
        {"silent", "", zvamctl::kExitUnreachable,
         "no reply to am_scan_get_status within 1 s: the daemon may be held"},
    };
    zvamctl::testing::SetReplyWaitMs(1000);
    for (const Case &c : cases) {
        std::string path = m_dir / "peer.sock";
        unlink(path.c_str());
        StandInPeer peer(path, c.answer);
        ASSERT_TRUE(peer.Listening());
        const std::vector<std::string> words =
            c.notifications ? std::vector<std::string>{"call", "zvam_get_notifications"}
                            : std::vector<std::string>{"status"};
        std::vector<std::string> line = {"zvamctl", "-s", path, "-v", "vm-1"};
        line.insert(line.end(), words.begin(), words.end());
        EXPECT_EQ(RunRaw(line), c.exit_code) << c.name;
        peer.Join();
        EXPECT_NE(m_err.find(c.message), std::string::npos) << c.name << ": " << m_err;
        EXPECT_EQ(m_err.find("no reply from the daemon"), std::string::npos) << c.name;
    }
    zvamctl::testing::SetReplyWaitMs(0);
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

/* Regression: a plain watch the daemon ended exited 0 without a word. */
TEST_F(Zvamctl, AWatchTheDaemonEndsSaysSo) {
    for (const bool until_stopped : {false, true}) {
        SCOPED_TRACE(until_stopped);
        std::atomic<int> rc{-1};
        std::string out_path = m_dir / "watch.out", err_path = m_dir / "watch.err";
        FILE *out = fopen(out_path.c_str(), "w");
        FILE *err = fopen(err_path.c_str(), "w");
        ASSERT_TRUE(out && err);
        std::thread watcher([&] {
            std::string s = Socket();
            const char *argv[] = {"zvamctl", "-s", s.c_str(), "watch", "--until-stopped", nullptr};
            rc = zvamctl::Main(until_stopped ? 5 : 4, const_cast<char **>(argv), out, err);
        });
        ZvAm_VmId vm = "0000-0000-0000";
        ASSERT_TRUE(WaitFor([&] {
            zvam_agentEvent(vm, "9001|1|0", "am");
            return ReadFile(out_path).find("scan (manual) started") != std::string::npos;
        }));
        __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE);
        m_server.join();
        watcher.join();
        fclose(out);
        fclose(err);
        EXPECT_EQ(rc.load(), zvamctl::kExitFailed);
        EXPECT_EQ(ReadFile(err_path), until_stopped
                                          ? "zvamctl: the daemon ended the watch before the scan stopped\n"
                                          : "zvamctl: the daemon ended the watch\n");
        /* the server again, for the next round and TearDown */
        am_cmd_handler_stop = 0;
        m_server = std::thread([] { am_cmd_handler(); });
        ASSERT_TRUE(WaitFor([&] { return FileExists(Socket()); }));
    }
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
        /* A failed quarantine once read "action quarantine" and nothing more. */
        {"{\"seq\":1,\"kind\":\"am\",\"vm\":\"v\",\"record\":{\"VirusName\":\"E\",\"FileName\":"
         "\"/f\",\"FirstAction\":3,\"FirstActionResult\":-5}}",
         "detection: E in /f, action quarantine failed (result -5) [vm v]", false},
        {"{\"seq\":1,\"kind\":\"am\",\"vm\":\"v\",\"record\":{\"VirusName\":\"E\",\"FileName\":"
         "\"/f\",\"FirstAction\":3,\"FirstActionResult\":-5,\"SecondAction\":2,"
         "\"SecondActionResult\":0}}",
         "detection: E in /f, action quarantine failed (result -5), then delete done [vm v]", false},
        {"{\"seq\":1,\"kind\":\"am\",\"vm\":\"v\",\"record\":{\"VirusName\":\"E\",\"FileName\":"
         "\"/f\",\"FirstAction\":4,\"FirstActionResult\":1,\"SecondAction\":2,"
         "\"SecondActionResult\":-1}}",
         "detection: E in /f, action clean failed (result 1), then delete failed (result -1) [vm v]",
         false},
        /* A quarantine and a delete refused for a write after the copy say why. */
        {"{\"seq\":1,\"kind\":\"am\",\"vm\":\"v\",\"record\":{\"VirusName\":\"E\",\"FileName\":"
         "\"/f\",\"FirstAction\":3,\"FirstActionResult\":-117,\"SecondAction\":2,"
         "\"SecondActionResult\":-117}}",
         "detection: E in /f, action quarantine failed (result -117: the file was written "
         "meanwhile, it is kept), then delete failed (result -117: the file was written "
         "meanwhile, it is kept) [vm v]",
         false},
        {"{\"seq\":1,\"kind\":\"am\",\"vm\":\"v\",\"record\":{\"VirusName\":\"E\",\"FileName\":"
         "\"/f\",\"FirstAction\":3,\"FirstActionResult\":-116,\"SecondAction\":2,"
         "\"SecondActionResult\":-116}}",
         "detection: E in /f, action quarantine failed (result -116: the file was changed or moved "
         "while it was scanned, or lies behind a link a user can change, and was left as it is), "
         "then delete failed (result -116: the file was changed or moved while it was scanned, or "
         "lies behind a link a user can change, and was left as it is) [vm v]",
         false},
        /* A clean refused for want of room in its folder says where to look. */
        {"{\"seq\":1,\"kind\":\"am\",\"vm\":\"v\",\"record\":{\"VirusName\":\"E\",\"FileName\":"
         "\"/f\",\"FirstAction\":4,\"FirstActionResult\":-97,\"SecondAction\":3,"
         "\"SecondActionResult\":-97}}",
         "detection: E in /f, action clean failed (result -97: no room for its copy in "
         "./telvex/tmp, or a write failed (see the daemon's log)), then quarantine failed "
         "(result -97: a write into the quarantine store failed (the daemon's log names the "
         "reason); the file is kept as it was and nothing was stored) [vm v]",
         false},
        /* A quarantine whose write the store's file system refused says which refusal,
         * and that the file is kept; a failed read is no failed write. */
        {"{\"seq\":1,\"kind\":\"am\",\"vm\":\"v\",\"record\":{\"VirusName\":\"E\",\"FileName\":"
         "\"/f\",\"FirstAction\":3,\"FirstActionResult\":-118,\"SecondAction\":3,"
         "\"SecondActionResult\":-119}}",
         "detection: E in /f, action quarantine failed (result -118: the quarantine store's file "
         "system is full; the file is kept as it was and nothing was stored), then quarantine "
         "failed (result -119: the disk quota on the quarantine store's file system is used up; "
         "the file is kept as it was and nothing was stored) [vm v]",
         false},
        {"{\"seq\":1,\"kind\":\"am\",\"vm\":\"v\",\"record\":{\"VirusName\":\"E\",\"FileName\":"
         "\"/f\",\"FirstAction\":3,\"FirstActionResult\":-120,\"SecondAction\":3,"
         "\"SecondActionResult\":-96}}",
         "detection: E in /f, action quarantine failed (result -120: the quarantine store's disk "
         "answered an I/O error; the file is kept as it was and nothing was stored), then "
         "quarantine failed (result -96: the file could not be read; it is kept as it was and "
         "nothing was stored) [vm v]",
         false},
        /* A file name once printed raw could fake a line of its own. */
        {"{\"seq\":1,\"kind\":\"am\",\"vm\":\"v\",\"record\":{\"VirusName\":\"E\",\"FileName\":"
         "\"/a\\ndetection: none in /b\\u001b[2J\\\\\\u0085\"}}",
         "detection: E in /a\\ndetection: none in /b\\x1b[2J\\\\\\xc2\\x85, action none [vm v]", false},
    };
    for (const Case &c : cases) {
        zvam::wire::EventLine e;
        std::string error;
        ASSERT_TRUE(e.Parse(c.line, &error)) << c.line;
        EXPECT_EQ(zvamctl::DescribeEvent(e), c.text) << c.line;
        EXPECT_EQ(zvamctl::IsScanStopped(e), c.stopped) << c.line;
    }
}

TEST(ZvamctlEvents, PrintableEscapesWhatCouldFakeOrSteerOutput) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain /srv/a b", "plain /srv/a b"},
        {"caf\xc3\xa9 \xf0\x9d\x84\x9e", "caf\xc3\xa9 \xf0\x9d\x84\x9e"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
        {"bad \xff\xc3", "bad \\xff\\xc3"},
        {"c1 \xc2\x9b", "c1 \\xc2\\x9b"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zvamctl::Printable(c.in), c.out) << c.in;
}

TEST_F(Zvamctl, QuarantineListEscapesFileNames) {
    ZvAm_VmId vm = "vm-1";
    ZvaPluginAm::CSqlAmEvent e;
    e.VirusName.Set("Eicar");
    e.FileName.Set(wxString::FromUTF8("/srv/x\nq-0  vm=vm-1  /etc/passwd  Clean"));
    e.QuarantineInfo.Set("q-1");
    zvam_amEvent(vm, e);
    ASSERT_EQ(Run({"quarantine", "list"}), 0) << m_err;
    EXPECT_EQ(m_out, "q-1  vm=vm-1  /srv/x\\nq-0  vm=vm-1  /etc/passwd  Clean  Eicar\n");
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

/* `scan FILE` queued a folder scan of the file, which scanned nothing and said
 * "queued". Files now go through the synchronous scan: one line per file, and the exit
 * status of the usual scanner clients. The daemon's answers are the fake's. */
namespace {
/* What fd holds now, without waiting; false at its end. */
bool ReadNow(int fd, std::string *into) {
    char buf[65536];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return true;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into->append(buf, static_cast<size_t>(n));
    }
}
} // namespace

/* A watch whose output nobody takes is cut by the daemon, which cannot get its line
 * that says why into the full socket: zvamctl once said "the daemon ended the watch",
 * as for a daemon that stopped. */
TEST_F(Zvamctl, AWatchTheDaemonCutSaysSo) {
    LogMask mask(0xff);
    LogCapture log;
    RestartWithShortBounds();
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    FILE *out = fdopen(pipe_fds[1], "w");
    std::string err_path = m_dir / "watch.err";
    FILE *err = fopen(err_path.c_str(), "w");
    ASSERT_TRUE(out && err);
    std::atomic<int> rc{-1};
    std::thread watcher([&] {
        std::string s = Socket();
        const char *argv[] = {"zvamctl", "-s", s.c_str(), "watch", nullptr};
        rc = zvamctl::Main(4, const_cast<char **>(argv), out, err);
        fclose(out); /* the reader's end of the output */
    });
    ZvAm_VmId vm = "0000-0000-0000";
    std::string seen;
    ASSERT_TRUE(WaitFor([&] {
        zvam_agentEvent(vm, "9001|1|0", "am");
        ReadNow(pipe_fds[0], &seen);
        return seen.find("scan (manual) started") != std::string::npos;
    }));
    /* The output is no longer read: the pipe fills, zvamctl stops reading its socket,
     * the socket fills and the daemon cuts the watch. */
    const std::string text(32 * 1024, 'e');
    const bool cut = WaitFor([&] {
        for (int i = 0; i < 16; i++)
            zvam_agentSysEvent(text);
        return log.Contains(") cut: it");
    }, 120 * 1000);
    if (!cut) /* the watch ends with the server */
        __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE);
    /* The output is read again to its end, whatever came. */
    while (ReadNow(pipe_fds[0], &seen)) {
        struct pollfd p = {pipe_fds[0], POLLIN, -1};
        poll(&p, 1, 1000);
    }
    watcher.join();
    close(pipe_fds[0]);
    fclose(err);
    ASSERT_TRUE(cut);
    EXPECT_EQ(rc.load(), zvamctl::kExitFailed);
    EXPECT_EQ(ReadFile(err_path),
              "zvamctl: the daemon cut the watch: its events were not taken in time; the events "
              "it held for this watch are lost (watch again to go on)\n");
}

namespace {
/* A daemon of our own making in a process of its own: it listens on path and answers
 * each connection's first line: a subscribe with {"rc":0} (the watch, then `after`),
 * anything else (a ping) as a daemon that runs. Forked from a process with threads, it
 * makes only system calls. */
struct FakeDaemon {
    pid_t pid = -1;
    int go = -1; /* written to: the watch connection gets `after` */
    bool Start(const char *path, const char *after, bool exit_after, bool unlink_first,
               bool unlink_at_exit = true) {
        int ready[2], go_pipe[2];
        if (pipe(ready) != 0 || pipe(go_pipe) != 0)
            return false;
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
        const size_t after_len = after ? strlen(after) : 0;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            close(ready[0]);
            close(go_pipe[1]);
            if (unlink_first)
                unlink(addr.sun_path);
            int l = socket(AF_UNIX, SOCK_STREAM, 0);
            if (l < 0 || bind(l, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
                listen(l, 8) != 0)
                _exit(1);
            if (write(ready[1], "r", 1) != 1)
                _exit(1);
            for (;;) {
                int c = accept(l, nullptr, nullptr);
                if (c < 0)
                    _exit(1);
                char line[512];
                size_t n = 0;
                while (n < sizeof line - 1) {
                    ssize_t got = read(c, line + n, 1);
                    if (got <= 0 || line[n] == '\n')
                        break;
                    n++;
                }
                line[n] = '\0';
                if (strstr(line, "\"subscribe\"") == nullptr) {
                    static const char kPong[] = "{\"rc\":0,\"out\":{}}\n";
                    if (write(c, kPong, sizeof kPong - 1) < 0) {
                    }
                    close(c);
                    continue;
                }
                static const char kTaken[] = "{\"rc\":0}\n";
                char byte;
                if (write(c, kTaken, sizeof kTaken - 1) < 0 || write(ready[1], "s", 1) != 1 ||
                    read(go_pipe[0], &byte, 1) != 1)
                    _exit(1);
                if (after_len > 0 && write(c, after, after_len) < 0)
                    _exit(1);
                if (exit_after) {
                    if (unlink_at_exit)
                        unlink(addr.sun_path);
                    _exit(0);
                }
                close(c);
            }
        }
        close(ready[1]);
        close(go_pipe[0]);
        go = go_pipe[1];
        char byte;
        bool ok = read(ready[0], &byte, 1) == 1;
        m_ready = ready[0];
        return ok;
    }
    /* Waits until the watch is taken. */
    bool Subscribed() {
        char byte;
        return read(m_ready, &byte, 1) == 1 && byte == 's';
    }
    void Go() {
        if (write(go, "g", 1) != 1)
            ADD_FAILURE() << "the fake daemon is gone";
    }
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (go >= 0)
            close(go);
        if (m_ready >= 0)
            close(m_ready);
    }

private:
    int m_ready = -1;
};
} // namespace

/* A watch is said to be cut only when the daemon cut it: by its line that says so, or
 * while the very process that served it still serves the channel. A watch that ended
 * with its worker (a new one answers after a restart), or with the daemon's line that
 * it stops, was once said to be cut too. */
/* Of two stops at once the second found the daemon's socket gone while the daemon
 * stopped, and said "the daemon is unreachable: ... No such file or directory", exit 3.
 * The server that ends on a stop asked for leaves its mark, held while its process
 * lives; one that ends for another reason (a worker that ends to be restarted) leaves
 * none, and the next start takes the mark away. */
TEST_F(Zvamctl, ASecondStopFindsTheDaemonStopping) {
    auto restart_server = [&] {
        am_cmd_handler_stop = 0;
        m_server = std::thread([] { am_cmd_handler(); });
        ASSERT_TRUE(WaitFor([&] { return FileExists(Socket()); }));
    };
    /* The server ends as for a restart of the worker: no stop was asked for. */
    __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE);
    m_server.join();
    EXPECT_EQ(Run({"stop"}), zvamctl::kExitUnreachable);
    EXPECT_NE(m_err.find("the daemon is unreachable: "), std::string::npos) << m_err;
    EXPECT_EQ(m_err.find("stopping"), std::string::npos) << m_err;
    /* The daemon's stop command sets the flag the server ends on. */
    fake_commands::SetHook("am_stop_process",
                           [] { __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE); });
    restart_server();
    ASSERT_EQ(Run({"stop"}), zvamctl::kExitOk) << m_err;
    EXPECT_EQ(m_out, "the daemon is stopping\n");
    ASSERT_TRUE(WaitFor([&] { return !FileExists(Socket()); }));
    EXPECT_EQ(Run({"stop"}), zvamctl::kExitOk) << m_err;
    EXPECT_EQ(m_out, "the daemon is already stopping\n");
    EXPECT_EQ(m_err, "");
    EXPECT_EQ(Run({"status"}), zvamctl::kExitUnreachable);
    EXPECT_EQ(m_err, "zvamctl: the daemon is unreachable: it is stopping (a stop was asked for; "
                     "its channel stays closed until it has ended)\n");
    m_server.join();
    /* A server that starts again is not stopping; it ends now without a stop asked. */
    fake_commands::SetHook("am_stop_process", nullptr);
    restart_server();
    ASSERT_EQ(Run({"status"}), zvamctl::kExitOk) << m_err;
    __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE);
    m_server.join();
    EXPECT_EQ(Run({"stop"}), zvamctl::kExitUnreachable);
    EXPECT_EQ(m_err.find("stopping"), std::string::npos) << m_err;
    restart_server(); /* for TearDown */
}

/* The second stop reached the daemon as it began to stop: the daemon refused it ("the
 * daemon is stopping"), failed it, or closed without a reply, then its channel closed.
 * Its mark decides (a peer of our own making answers; this process holds the mark). */
TEST_F(Zvamctl, AStopAnsweredWhileTheDaemonStopsIsNoFailure) {
    struct Case {
        const char *name;
        const char *answer; /* nullptr: closed without a reply */
        bool marked;
        int exit_code;
        const char *out, *err;
    } cases[] = {
        {"refused, marked", "{\"rc\":-1,\"error\":\"the daemon is stopping\"}\n", true,
         zvamctl::kExitOk, "the daemon is already stopping\n", ""},
        {"failed, marked", "{\"rc\":-1,\"out\":{}}\n", true, zvamctl::kExitOk,
         "the daemon is already stopping\n", ""},
        {"closed, marked", nullptr, true, zvamctl::kExitOk, "the daemon is already stopping\n",
         ""},
        /* a worker that ends to be restarted leaves no mark: the daemon's words stand */
        {"refused, a restart", "{\"rc\":-1,\"error\":\"the daemon is stopping\"}\n", false,
         zvamctl::kExitFailed, "", "zvamctl: am_stop_process refused: the daemon is stopping\n"},
        {"closed, a restart", nullptr, false, zvamctl::kExitUnreachable, "",
         "zvamctl: the daemon closed the connection without a reply to am_stop_process (it may "
         "be stopping; its log says more)\n"},
    };
    const std::string folder = m_dir / "peer";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/zvam.sock", mark = folder + "/zvam.stopping";
    for (const Case &c : cases) {
        unlink(path.c_str());
        unlink(mark.c_str());
        int held = -1;
        /* as the daemon's server: the mark, then the socket goes */
        StandInPeer peer(path, c.answer, StandInPeer::kRequestLine, [&](StandInPeer &self) {
            if (c.marked) {
                held = open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (held < 0 || flock(held, LOCK_EX | LOCK_NB) != 0)
                    ADD_FAILURE() << "no mark";
            }
            self.Withdraw();
        });
        ASSERT_TRUE(peer.Listening());
        EXPECT_EQ(RunRaw({"zvamctl", "-s", path, "stop"}), c.exit_code) << c.name;
        peer.Join();
        if (held >= 0)
            close(held);
        EXPECT_EQ(m_out, c.out) << c.name;
        EXPECT_EQ(m_err, c.err) << c.name;
    }
}

namespace {

/* A process of this test's making, known by its pid and start time, that runs until
 * End (or its end). Given listener (a socket bound by the caller), it makes it listen
 * first: the peer of a connection to it is this process, as a daemon's worker. */
class ChildProcess {
public:
    explicit ChildProcess(int listener = -1) {
        int go[2], ready[2];
        if (pipe(go) != 0 || pipe(ready) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            /* System calls only: the parent runs threads. */
            close(go[1]);
            close(ready[0]);
            const char listening = listener < 0 || listen(listener, 4) == 0 ? 1 : 0;
            while (write(ready[1], &listening, 1) < 0 && errno == EINTR) {
            }
            char byte;
            while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(listening ? 0 : 1);
        }
        close(go[0]);
        close(ready[1]);
        m_go = go[1];
        char listening = 0;
        ssize_t got;
        while ((got = read(ready[0], &listening, 1)) < 0 && errno == EINTR) {
        }
        close(ready[0]);
        if (m_pid < 0 || got != 1 || !listening)
            ADD_FAILURE() << "the child did not start";
        if (m_pid > 0)
            m_stamp = zvam::wire::StampOf(m_pid);
    }
    ~ChildProcess() { End(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    const zvam::wire::ProcessStamp &Stamp() const { return m_stamp; }
    /* Ends it and reaps it. */
    void End() {
        if (m_go >= 0)
            close(m_go);
        m_go = -1;
        int status = -1;
        if (m_pid > 0 && (waitpid(m_pid, &status, 0) != m_pid || !WIFEXITED(status) ||
                          WEXITSTATUS(status) != 0))
            ADD_FAILURE() << "child " << m_pid << " ended with status " << status;
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_go = -1;
    zvam::wire::ProcessStamp m_stamp;
};

/* A process that has ended and been reaped. */
zvam::wire::ProcessStamp EndedProcess() {
    ChildProcess child;
    const zvam::wire::ProcessStamp who = child.Stamp();
    child.End();
    EXPECT_FALSE(who.start.empty());
    return who;
}

/* A socket bound at path, not yet listening; -1 when it cannot be made. */
int BoundAt(const std::string &path) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

std::string MarkLine(const zvam::wire::ProcessStamp &who) {
    return std::to_string(who.pid) + " " + who.start + "\n";
}

} // namespace

/* Two stops at once: the second meets the first's stop whichever way the daemon answers
 * it, and says so (exit 0) whenever the daemon's stop mark says that this daemon stops
 * as asked: its request could not be written (the daemon closed first) or was reset
 * unread; the lock is gone with the worker while the monitor the mark names still runs;
 * the daemon that refused it, or closed on it, has ended since but is named by the mark.
 * Where the mark says no stop of that daemon, the daemon's own answer stands. */
TEST_F(Zvamctl, ASecondStopMeetsTheFirstWhateverTheChannelDid) {
    using zvam::wire::ProcessStamp;
    enum Mark { kNoMark, kHeld, kNamesRunning, kNamesEnded, kNamesServer };
    static const char kRefused[] = "{\"rc\":-1,\"error\":\"the daemon is stopping\"}\n";
    static const char kAlready[] = "the daemon is already stopping\n";
    static const char kClosed[] = "zvamctl: the daemon closed the connection without a reply to "
                                  "am_stop_process (it may be stopping; its log says more)\n";
    struct Case {
        const char *name;
        const char *answer; /* nullptr: closed without a reply */
        StandInPeer::Reads reads;
        bool write_fails;   /* the peer has closed before the request is written */
        bool ended_server;  /* the process serving the socket has ended since */
        Mark mark;
        int exit_code;
        const char *out, *err;
    } cases[] = {
        {"request not written, marked", nullptr, StandInPeer::kNothing, true, false, kHeld,
         zvamctl::kExitOk, kAlready, ""},
        {"request not written, a restart", nullptr, StandInPeer::kNothing, true, false, kNoMark,
         zvamctl::kExitUnreachable, "", kClosed},
        {"request reset unread, marked", nullptr, StandInPeer::kLeftUnread, false, false, kHeld,
         zvamctl::kExitOk, kAlready, ""},
        {"request reset unread, a restart", nullptr, StandInPeer::kLeftUnread, false, false,
         kNoMark, zvamctl::kExitUnreachable, "", kClosed},
        {"closed, the worker gone, its monitor stops", nullptr, StandInPeer::kRequestLine, false,
         false, kNamesRunning, zvamctl::kExitOk, kAlready, ""},
        {"closed, the marked processes ended", nullptr, StandInPeer::kRequestLine, false, false,
         kNamesEnded, zvamctl::kExitUnreachable, "", kClosed},
        {"refused by a daemon ended since", kRefused, StandInPeer::kRequestLine, false, true,
         kNamesServer, zvamctl::kExitOk, kAlready, ""},
        {"closed by a daemon ended since", nullptr, StandInPeer::kRequestLine, false, true,
         kNamesServer, zvamctl::kExitOk, kAlready, ""},
        {"refused, the mark of another daemon", kRefused, StandInPeer::kRequestLine, false, true,
         kNamesEnded, zvamctl::kExitFailed, "",
         "zvamctl: am_stop_process refused: the daemon is stopping\n"},
    };
    const std::string folder = m_dir / "peer";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/zvam.sock", mark = folder + "/zvam.stopping";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        unlink(mark.c_str());
        /* The daemon's worker that serves the socket, a process of its own that ends
         * once the stop has connected (its lock gone with it). */
        const int listener = c.ended_server ? BoundAt(path) : -1;
        ASSERT_TRUE(!c.ended_server || listener >= 0);
        std::unique_ptr<ChildProcess> worker(c.ended_server ? new ChildProcess(listener) : nullptr);
        const ProcessStamp server = worker ? worker->Stamp() : ProcessStamp();
        /* The daemon's monitor, which outlives its worker. */
        std::unique_ptr<ChildProcess> monitor(c.mark == kNamesRunning ? new ChildProcess : nullptr);
        std::string text;
        if (c.mark == kNamesRunning)
            text = MarkLine(ProcessStamp{9999999, "1"}) + MarkLine(monitor->Stamp());
        else if (c.mark == kNamesEnded)
            text = MarkLine(EndedProcess());
        else if (c.mark == kNamesServer)
            text = MarkLine(server);
        int held = -1;
        /* as the daemon's server: the mark, then the socket goes */
        auto as_server = [&](StandInPeer &self_peer) {
            if (c.mark != kNoMark) {
                held = open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (held < 0 || write(held, text.data(), text.size()) !=
                                    static_cast<ssize_t>(text.size()))
                    ADD_FAILURE() << "no mark";
                if (c.mark == kHeld && flock(held, LOCK_EX | LOCK_NB) != 0)
                    ADD_FAILURE() << "mark not locked";
            }
            if (c.mark != kHeld && held >= 0) {
                close(held); /* the worker has ended */
                held = -1;
            }
            self_peer.Withdraw();
        };
        std::unique_ptr<StandInPeer> peer(
            c.ended_server ? new StandInPeer(listener, path, c.answer, c.reads, as_server)
                           : new StandInPeer(path, c.answer, c.reads, as_server));
        ASSERT_TRUE(peer->Listening());
        if (c.write_fails)
            zvamctl::testing::SetBeforeRequest([&peer] { peer->Join(); });
        else if (worker)
            zvamctl::testing::SetBeforeRequest([&worker] { worker->End(); });
        EXPECT_EQ(RunRaw({"zvamctl", "-s", path, "stop"}), c.exit_code);
        zvamctl::testing::SetBeforeRequest(nullptr);
        peer->Join();
        if (held >= 0)
            close(held);
        EXPECT_EQ(m_out, c.out);
        EXPECT_EQ(m_err, c.err);
    }
}

/* With no socket, the mark alone says whether the daemon is stopping: while a process it
 * names runs (the monitor, after its worker), not once all have ended. */
TEST_F(Zvamctl, AStopAfterTheWorkerEndedLooksAtTheMarkedProcesses) {
    const std::string folder = m_dir / "gone";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/zvam.sock";
    ASSERT_TRUE(WriteFile(folder + "/zvam.stopping",
                          MarkLine(EndedProcess()) + MarkLine(zvam::wire::StampOf(getpid()))));
    EXPECT_EQ(RunRaw({"zvamctl", "-s", path, "stop"}), zvamctl::kExitOk) << m_err;
    EXPECT_EQ(m_out, "the daemon is already stopping\n");
    EXPECT_EQ(RunRaw({"zvamctl", "-s", path, "status"}), zvamctl::kExitUnreachable);
    EXPECT_NE(m_err.find("it is stopping"), std::string::npos) << m_err;

    /* Every process it names has ended: the daemon has stopped, and a stop that comes
     * only now (too late for it) says so. */
    ASSERT_TRUE(WriteFile(folder + "/zvam.stopping", MarkLine(EndedProcess())));
    EXPECT_EQ(RunRaw({"zvamctl", "-s", path, "stop"}), zvamctl::kExitUnreachable);
    EXPECT_EQ(m_out, "");
    EXPECT_EQ(m_err.find("stopping"), std::string::npos) << m_err;
    EXPECT_EQ(m_err, "zvamctl: the daemon is unreachable: it has stopped (a stop was asked for, "
                     "and it has ended)\n");
    /* No mark: nothing is said of a stop. */
    ASSERT_EQ(unlink((folder + "/zvam.stopping").c_str()), 0);
    EXPECT_EQ(RunRaw({"zvamctl", "-s", path, "stop"}), zvamctl::kExitUnreachable);
    EXPECT_EQ(m_err.find("stop"), std::string::npos) << m_err;
}

/* The server's own mark, left as it ends on the stop asked for, names its process: a
 * second stop is told the daemon is already stopping. */
TEST_F(Zvamctl, TheServersStopMarkNamesItsProcess) {
    fake_commands::SetHook("am_stop_process",
                           [] { __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE); });
    ASSERT_EQ(Run({"stop"}), zvamctl::kExitOk) << m_err;
    EXPECT_EQ(m_out, "the daemon is stopping\n");
    ASSERT_TRUE(WaitFor([&] { return !FileExists(Socket()); }));
    const std::vector<zvam::wire::ProcessStamp> names =
        zvam::wire::StopMarkNames(ReadFile(m_dir / "ipc/zvam.stopping"));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], zvam::wire::StampOf(getpid()));
    EXPECT_EQ(Run({"stop"}), zvamctl::kExitOk) << m_err;
    EXPECT_EQ(m_out, "the daemon is already stopping\n");
}

TEST_F(Zvamctl, AWatchEndedByARestartIsNotCalledCut) {
    struct Case {
        const char *name;
        const char *after; /* what the daemon writes to the watch before it ends it */
        bool worker_ends;  /* else the daemon closes the watch and answers pings */
        bool new_worker;   /* a new process listens on the socket before the first ends */
        const char *said;
    } cases[] = {
        {"a restart", nullptr, true, true,
         "zvamctl: the daemon ended the watch: the worker that served it ended and a new one "
         "serves the daemon's channel now (watch again to go on)\n"},
        {"a restart in the middle of an event line", "{\"seq\":1,\"ki", true, true,
         "zvamctl: the daemon ended the watch: the worker that served it ended and a new one "
         "serves the daemon's channel now (watch again to go on)\n"},
        {"the daemon stops", "{\"rc\":-1,\"error\":\"the daemon is stopping\"}\n", true, false,
         "zvamctl: the daemon ended the watch (the daemon is stopping)\n"},
        {"the worker ended, none answers", nullptr, true, false,
         "zvamctl: the daemon ended the watch\n"},
        {"cut, the daemon still serves", "{\"seq\":1,\"ki", false, false,
         "zvamctl: the daemon cut the watch: its events were not taken in time; the events it "
         "held for this watch are lost (watch again to go on)\n"},
        {"cut, its line says so", "{\"seq\":1,\"ki\n{\"rc\":-1,\"error\":\"cut: no event taken "
         "for 10000 ms\"}\n", true, false,
         "zvamctl: the daemon cut the watch: its events were not taken in time (cut: no event "
         "taken for 10000 ms); the events it held for this watch are lost (watch again to go "
         "on)\n"},
    };
    const std::string path = m_dir / "fake.sock";
    for (const Case &c : cases) {
        unlink(path.c_str());
        FakeDaemon first, second;
        /* A new worker puts its own socket in place; an ending one without a successor
         * takes its socket away. */
        ASSERT_TRUE(first.Start(path.c_str(), c.after, c.worker_ends, false, !c.new_worker))
            << c.name;
        int rc = -1;
        std::thread watcher([&] { rc = RunRaw({"zvamctl", "-s", path, "watch"}); });
        const bool subscribed = first.Subscribed();
        if (subscribed && c.new_worker) {
            EXPECT_TRUE(second.Start(path.c_str(), nullptr, false, true)) << c.name;
        }
        first.Go();
        watcher.join();
        first.Stop();
        second.Stop();
        ASSERT_TRUE(subscribed) << c.name;
        EXPECT_EQ(rc, zvamctl::kExitFailed) << c.name;
        EXPECT_EQ(m_err, c.said) << c.name;
    }
}

namespace {
/* Runs zvamctl through a relay of our own that takes nothing of the daemon's reply until
 * the daemon has cut it, then hands on what it has; false when no cut came. */
bool RunThroughAStalledRelay(const std::string &daemon_socket, const std::string &path,
                             LogCapture &log, const std::function<int()> &run, int *rc) {
    int listener = ListenAt(path);
    if (listener < 0)
        return false;
    std::atomic<bool> cut{false};
    std::thread relay([&] {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0)
            return;
        std::string error;
        int daemon = zvam::wire::Connect(daemon_socket, &error);
        zvam::wire::LineReader reader(client);
        std::string request;
        if (daemon >= 0 && reader.ReadLine(&request, 30000) == zvam::wire::LineReader::kLine &&
            zvam::wire::WriteAll(daemon, request + "\n")) {
            cut = WaitFor([&] { return log.Contains(") cut: it"); },
                          120 * 1000);
            std::string reply;
            while (ReadNow(daemon, &reply)) {
                struct pollfd p = {daemon, POLLIN, 0};
                poll(&p, 1, 1000);
            }
            zvam::wire::WriteAll(client, reply);
        }
        if (daemon >= 0)
            close(daemon);
        close(client);
    });
    *rc = run();
    relay.join();
    close(listener);
    return cut.load();
}
} // namespace

/* A reply in parts that its client does not take in time is cut, and the daemon's
 * line that says why does not fit into the full socket: zvamctl once said "the daemon
 * closed the connection without a reply (it may be stopping)" or "unreadable reply:
 * not JSON". */
TEST_F(Zvamctl, AReplyTheDaemonCutSaysSo) {
    LogMask mask(0xff);
    LogCapture log;
    RestartWithShortBounds();
    ZvAm_VmId vm = "vm-1";
    for (int i = 0; i < 3000; i++) {
        ZvaPluginAm::CSqlAmEvent e;
        e.VirusName.Set("Eicar");
        e.FileName.Set(wxString::Format("/srv/%s%d", std::string(500, 'f').c_str(), i));
        e.QuarantineInfo.Set(wxString::Format("q-%d", i));
        zvam_amEvent(vm, e);
    }
    const std::string path = m_dir / "relay.sock";
    int rc = -1;
    ASSERT_TRUE(RunThroughAStalledRelay(Socket(), path, log, [&] {
        return RunRaw({"zvamctl", "-s", path, "quarantine", "list"});
    }, &rc));
    EXPECT_EQ(rc, zvamctl::kExitFailed);
    EXPECT_EQ(m_err, "zvamctl: the daemon cut its reply to quarantine_list: it was not taken in "
                     "time (the daemon ends a reply its client does not take within the "
                     "channel's bounds; its log says more)\n");
}

/* A notification fetch of a full store (some 800 KB) travels as one line: cut, zvamctl
 * said "unreadable reply: not JSON", and that the notifications it carried are gone went
 * unsaid. */
TEST_F(Zvamctl, AOneLineReplyTheDaemonCutSaysSo) {
    LogMask mask(0xff);
    LogCapture log;
    RestartWithShortBounds();
    fake_commands::SetReply("zvam_get_notifications", std::string(800000, 'n'));
    const std::string path = m_dir / "relay.sock";
    int rc = -1;
    ASSERT_TRUE(RunThroughAStalledRelay(Socket(), path, log, [&] {
        return RunRaw({"zvamctl", "-s", path, "-v", "vm-1", "call", "zvam_get_notifications"});
    }, &rc));
    EXPECT_EQ(rc, zvamctl::kExitFailed);
    EXPECT_EQ(m_err, "zvamctl: the daemon cut its reply to zvam_get_notifications: it was not "
                     "taken in time (the daemon ends a reply its client does not take within "
                     "the channel's bounds; its log says more)\nzvamctl: the notifications "
                     "that reply carried are lost: a fetch hands them over once\n");
    EXPECT_EQ(m_out, "");
}

TEST_F(Zvamctl, ScanOfFilesReportsEachFile) {
    std::string a = m_dir.Write("a.txt", "plain"), t = m_dir.Write("t.com", "x");
    std::string e = m_dir.Write("excluded.com", "x");
    char ra[PATH_MAX], rt[PATH_MAX], re[PATH_MAX];
    ASSERT_TRUE(realpath(a.c_str(), ra) && realpath(t.c_str(), rt) && realpath(e.c_str(), re));
    auto entry = [](const std::string &path, const char *virus, int action, const char *qtn,
                    int error) {
        return "{\"eventType\":\"am\",\"event\":{\"path\":\"" + path + "\",\"virusName\":\"" +
               virus + "\",\"virusMajorType\":0,\"action\":" + std::to_string(action) +
               ",\"quarantineID\":\"" + qtn + "\",\"errorCode\":" + std::to_string(error) + "}}";
    };
    auto answer = [](int code, const std::string &entries) {
        return "{\"errorCode\":" + std::to_string(code) +
               ",\"batchID\":\"zvamctl\",\"traceID\":\"zvamctl\",\"numOfFileScanned\":1,"
               "\"numOfFileInfected\":0,\"infectedFiles\":[" + entries + "]}";
    };
    const struct {
        const char *name;
        std::vector<std::string> files;
        std::string reply;
        int exit_code;
        std::vector<std::string> lines; /* printed on the output, in order */
        const char *message;            /* on the error stream, or nullptr */
    } cases[] = {
        {"clean", {a}, answer(0, ""), zvamctl::kExitOk, {a + ": clean"}, nullptr},
        {"detected and quarantined",
         {a, t},
         answer(0, entry(rt, "Eicar_test_file", 3, "q-1.qtn", 0)),
         zvamctl::kExitDetected,
         {a + ": clean", t + ": detected Eicar_test_file, action quarantine done, quarantine id q-1"},
         nullptr},
        {"a failed action",
         {t},
         answer(0, entry(rt, "Demo_Marker", 3, "", -77)),
         zvamctl::kExitDetected,
         {t + ": detected Demo_Marker, action quarantine failed (result -77: the file is larger "
              "than the quarantine takes, or the quarantine is full; a global configuration "
              "without MaxQuarantinedSpaceMB or MaxQuarantinedFileSizeB (or with either 0) gives "
              "the quarantine no room at all)"},
         nullptr},
        /* The first file scan of a fresh root once said only "result -95". */
        {"a quarantine without its folder",
         {t},
         answer(0, entry(rt, "Demo_Marker", 3, "", -95)),
         zvamctl::kExitDetected,
         {t + ": detected Demo_Marker, action quarantine failed (result -95: the VM's quarantine "
              "folder could not be made or used (its folder guests/VM/ must exist; see the "
              "daemon's log))"},
         nullptr},
        {"a quarantine refused for a write after its copy",
         {t},
         answer(0, entry(rt, "Demo_Marker", 3, "", -117)),
         zvamctl::kExitDetected,
         {t + ": detected Demo_Marker, action quarantine failed (result -117: the file was "
              "written meanwhile, it is kept)"},
         nullptr},
        {"excluded and missing: errors",
         {e, m_dir / "missing"},
         answer(0, entry(re, "", 1, "", 6)),
         zvamctl::kExitScanError,
         {m_dir / "missing" + ": not scanned: No such file or directory",
          e + ": not scanned: in an excluded folder"},
         nullptr},
        {"a detection wins over an error",
         {e, t},
         answer(0, entry(re, "", 1, "", 6) + "," + entry(rt, "Eicar_test_file", 1, "", 0)),
         zvamctl::kExitDetected,
         {e + ": not scanned: in an excluded folder",
          t + ": detected Eicar_test_file, action pass done"},
         nullptr},
        {"stopped while the engine held it",
         {a},
         answer(0, entry(ra, "", 25, "", -ECANCELED)),
         zvamctl::kExitScanError,
         {a + ": not scanned: the scan was stopped (feature AM turned off, or the daemon "
              "stopping) before the engine answered for it"},
         nullptr},
        {"feature AM off", {a}, answer(251, ""), zvamctl::kExitScanError, {},
         "feature AM is off"},
        {"no manual-scan configuration",
         {a},
         answer(253, entry(ra, "", 1, "", 3)),
         zvamctl::kExitScanError,
         {a + ": not scanned: no manual-scan configuration to scan with"},
         "has no manual-scan configuration to scan with (send one with config-vm"},
        {"an unreadable answer", {a}, "not json", zvamctl::kExitScanError, {},
         "unreadable answer of the scan: not json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_commands::Reset();
        fake_commands::SetReply("am_scan_sync_manual", c.reply);
        std::vector<std::string> words = {"scan"};
        words.insert(words.end(), c.files.begin(), c.files.end());
        EXPECT_EQ(Run(words), c.exit_code) << m_err;
        size_t at = 0;
        for (const std::string &line : c.lines) {
            size_t found = m_out.find(line + "\n", at);
            EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << m_out;
            at = found == std::string::npos ? at : found + line.size();
        }
        if (c.message) {
            EXPECT_NE(m_err.find(c.message), std::string::npos) << m_err;
        }
        /* Nothing is queued; the files travel resolved, with no action of their own. */
        EXPECT_EQ(fake_commands::Count("am_scan_enqueue_manual"), 0u);
        const fake_commands::FakeCall *call = Last("am_scan_sync_manual");
        ASSERT_TRUE(call);
        EXPECT_EQ(call->vm, zvamctl::kHostVm);
        EXPECT_NE(call->args.find("\"action\":0"), std::string::npos) << call->args;
        EXPECT_NE(call->args.find(c.files[0] == a ? ra : c.files[0] == t ? rt : re),
                  std::string::npos) << call->args;
    }
    fake_commands::SetReply("am_scan_sync_manual", "");
}

/* Regression: `scan X X X X X` printed 25 lines, 5 of them the one quarantine's "done". A
 * file is sent once whatever names reach it; each name has one line, and only the line
 * of the name it was sent under claims its result. */
TEST_F(Zvamctl, AFileNamedTwiceIsScannedOnceAndSaidOnce) {
    std::string t = m_dir.Write("t.com", "x"), a = m_dir.Write("a.txt", "plain");
    std::string link = m_dir / "link.com", hard = m_dir / "hard.com", missing = m_dir / "gone";
    ASSERT_EQ(symlink(t.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(t.c_str(), hard.c_str()), 0);
    char rt[PATH_MAX], rh[PATH_MAX], ra[PATH_MAX];
    ASSERT_TRUE(realpath(t.c_str(), rt) && realpath(hard.c_str(), rh) && realpath(a.c_str(), ra));
    /* The daemon's answer to the request as the fake sees it: t quarantined. */
    const std::string reply =
        std::string("{\"errorCode\":0,\"infectedFiles\":[{\"eventType\":\"am\",\"event\":{") +
        "\"path\":\"" + rt + "\",\"virusName\":\"Eicar\",\"action\":3,"
        "\"quarantineID\":\"q-1.qtn\",\"errorCode\":0}}]}";
    const std::string claim = ": detected Eicar, action quarantine done, quarantine id q-1";
    const std::string same = ": the same file as " + t + ", scanned once (see its line)";
    const std::string none = ": not scanned: No such file or directory";
    const struct {
        const char *name;
        std::vector<std::string> files;
        std::vector<std::string> lines; /* the whole output, in order */
        std::vector<std::string> sent;  /* the paths of the request, in order */
    } cases[] = {
        {"named twice", {t, t}, {t + claim}, {rt}},
        {"named five times", {t, t, t, t, t}, {t + claim}, {rt}},
        {"a link to it", {t, link, t}, {t + claim, link + same}, {rt}},
        {"a second hard link", {t, hard}, {t + claim, hard + ": clean"}, {rt, rh}},
        {"found and missing, each twice",
         {missing, t, a, missing, t, a},
         {missing + none, t + claim, a + ": clean"},
         {rt, ra}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_commands::Reset();
        fake_commands::SetReply("am_scan_sync_manual", reply);
        std::vector<std::string> words = {"scan"};
        words.insert(words.end(), c.files.begin(), c.files.end());
        EXPECT_EQ(Run(words), zvamctl::kExitDetected) << m_err;
        std::string expected;
        for (const std::string &line : c.lines)
            expected += line + "\n";
        EXPECT_EQ(m_out, expected);
        const fake_commands::FakeCall *call = Last("am_scan_sync_manual");
        ASSERT_TRUE(call);
        cJSON *args = cJSON_Parse(call->args.c_str());
        const cJSON *list = cJSON_GetObjectItemCaseSensitive(args, "fileLists");
        std::vector<std::string> sent;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, list) {
            sent.push_back(cJSON_IsString(item) ? item->valuestring : "?");
        }
        cJSON_Delete(args);
        EXPECT_EQ(sent, c.sent) << call->args;
    }
    fake_commands::SetReply("am_scan_sync_manual", "");
}

namespace {
/* Allocations of cJSON on the thread that sets it; -1 for no limit. */
thread_local long g_allocations_left = -1;
void *LimitedMalloc(size_t size) {
    if (g_allocations_left == 0)
        return nullptr;
    if (g_allocations_left > 0)
        g_allocations_left--;
    return malloc(size);
}
} // namespace

/* Regression: a path whose addition to the request failed was left out of it and then
 * printed "clean". Every allocation of zvamctl's side fails in turn: a file is printed
 * only when the daemon got it, and a request that could not be built is said. */
TEST_F(Zvamctl, AFileIsPrintedOnlyWhenItWasSent) {
    std::vector<std::string> files = {m_dir.Write("a.txt", "x"), m_dir.Write("b.txt", "x"),
                                      m_dir.Write("c.txt", "x")};
    cJSON_Hooks hooks = {LimitedMalloc, free};
    cJSON_InitHooks(&hooks);
    bool whole = false;
    for (long n = 0; n < 10000 && !whole; n++) {
        SCOPED_TRACE(n);
        fake_commands::Reset();
        fake_commands::SetReply("am_scan_sync_manual", "{\"errorCode\":0,\"infectedFiles\":[]}");
        std::vector<std::string> words = {"scan"};
        words.insert(words.end(), files.begin(), files.end());
        g_allocations_left = n;
        const int rc = Run(words);
        g_allocations_left = -1;
        const fake_commands::FakeCall *call = Last("am_scan_sync_manual");
        size_t printed = 0;
        for (const std::string &file : files) {
            char real[PATH_MAX];
            ASSERT_TRUE(realpath(file.c_str(), real));
            if (m_out.find(file + ": ") == std::string::npos)
                continue;
            printed++;
            ASSERT_TRUE(call) << m_out;
            EXPECT_NE(call->args.find(real), std::string::npos) << m_out << call->args;
        }
        if (!call) {
            EXPECT_NE(m_err, "") << "nothing sent, and nothing said";
        }
        whole = rc == zvamctl::kExitOk && printed == files.size();
    }
    cJSON_InitHooks(nullptr);
    fake_commands::SetReply("am_scan_sync_manual", "");
    EXPECT_TRUE(whole);
}

/* `scan --help` once scanned a file named --help; help of a command never runs it. */
TEST_F(Zvamctl, HelpOfEachCommandAndTheExitStatuses) {
    ASSERT_EQ(Run({"--help"}), 0);
    std::string help = m_out;
    /* Every daemon command of the channel, one line each with its arguments. */
    const std::vector<std::string> served = zvam_testing::CommandNames();
    for (const std::string &name : served)
        EXPECT_NE(help.find("\n  " + name + " "), std::string::npos) << name;
    size_t count = 0;
    const zvamctl::DaemonCommand *listed = zvamctl::DaemonCommands(&count);
    EXPECT_EQ(count, served.size());
    for (size_t i = 0; i < count; i++)
        EXPECT_NE(zvam_command_code(listed[i].name), -1) << listed[i].name;
    for (const char *text : {"am_scan_sync_manual", "\"fileLists\":[PATH,...]", "am_update_pattern",
                             "am_scan_enqueue_scheduled", "{\"value\":N}", "Exit status:",
                             "  0  done", "  1  the daemon refused", "  2  bad command line",
                             "  3  the daemon is unreachable", "something was detected",
                             "gave no reply within 15 minutes"})
        EXPECT_NE(help.find(text), std::string::npos) << text;

    const struct {
        std::vector<std::string> words;
        const char *printed;
    } cases[] = {
        {{"scan", "--help"}, "usage: zvamctl [-s SOCKET] [-v VM] scan [--] FILE..."},
        {{"scan", "/etc/hostname", "-h"}, "Exit status: 0 every file clean, 1 something detected"},
        {{"help", "scan"}, "usage: zvamctl [-s SOCKET] [-v VM] scan"},
        {{"config-global", "--help"}, "says so plainly when feature AM is off"},
        {{"quarantine", "--help"}, "restore ID"},
        {{"call", "--help"}, "am_recommendation_scan"},
        {{"help", "am_scan_sync_manual"}, "call am_scan_sync_manual [JSON]\n  arguments: [VM]"},
        {{"call", "am_set_self_protection", "--help"}, "arguments: {\"value\":N}"},
        {{"help", "am_get_rts_topn_scanned_files"},
         "arguments: {\"path\":FULL-PATH} (sent as given; see its help)\nThe daemon (as root)"},
        {{"call", "am_get_rts_topn_scanned_files", "--help"},
         "is not made absolute against zvamctl's own folder"},
        {{"help"}, "Daemon commands that `call NAME [JSON]` reaches"},
    };
    for (const auto &c : cases) {
        fake_commands::Reset();
        EXPECT_EQ(Run(c.words), 0) << c.words[0] << ": " << m_err;
        EXPECT_NE(m_out.find(c.printed), std::string::npos) << c.words[0] << ": " << m_out;
        EXPECT_TRUE(fake_commands::Calls().empty()) << c.words[0];
    }
    EXPECT_EQ(Run({"help", "no_such"}), zvamctl::kExitUsage);
    EXPECT_NE(m_err.find("no command no_such"), std::string::npos) << m_err;
    EXPECT_EQ(Run({"scan", "--recursive", "/tmp"}), zvamctl::kExitUsage);
    EXPECT_NE(m_err.find("unknown option of scan --recursive (-- ends the options)"),
              std::string::npos) << m_err;
    EXPECT_EQ(Run({"status", "now"}), zvamctl::kExitUsage);
    EXPECT_NE(m_err.find("usage: zvamctl [-s SOCKET] [-v VM] status"), std::string::npos) << m_err;

    /* "--" ends the options: what follows is a path, even one that reads like one. */
    std::string odd = m_dir.Write("--help", "x");
    fake_commands::Reset();
    fake_commands::SetReply("am_scan_sync_manual", "{\"errorCode\":0,\"infectedFiles\":[]}");
    EXPECT_EQ(Run({"scan", "--", odd}), zvamctl::kExitOk) << m_err;
    EXPECT_NE(m_out.find("--help: clean"), std::string::npos) << m_out;
    EXPECT_EQ(fake_commands::Count("am_scan_sync_manual"), 1u);
    fake_commands::SetReply("am_scan_sync_manual", "");
}

/* config-global with no feature on answered "taken" while every anti-malware module
 * unloaded: the reply now names the features that run and says when AM is off. */
TEST_F(Zvamctl, GlobalConfigurationSaysWhichFeaturesRun) {
    const struct {
        const char *document;
        const char *running;
        bool am_off;
    } cases[] = {
        {"{}", "features running: none\n", true},
        {"{\"Features\":[{\"Id\":1,\"Name\":\"AM\",\"State\":0},{\"Id\":2,\"Name\":\"FW\","
         "\"State\":1}]}",
         "features running: FW\n", true},
        {"{\"Features\":[{\"Id\":1,\"Name\":\"AM\",\"State\":1},{\"Id\":2,\"Name\":\"IM\","
         "\"State\":1}]}",
         "features running: AM IM\n", false},
    };
    for (const auto &c : cases) {
        std::string doc = m_dir.Write("g.json", c.document);
        ASSERT_EQ(Run({"config-global", doc}), 0) << m_err;
        EXPECT_NE(m_out.find("global configuration taken"), std::string::npos) << m_out;
        EXPECT_NE(m_out.find(c.running), std::string::npos) << m_out;
        EXPECT_EQ(m_out.find("feature AM is off") != std::string::npos, c.am_off) << m_out;
        EXPECT_EQ(m_err.find("module not running"), std::string::npos) << m_err;
        /* A folder scan while AM is off is refused, and says why. */
        std::string dir = m_dir.Path() + "/d";
        mkdir(dir.c_str(), 0700);
        fake_commands::Reset();
        int rc = Run({"scan", dir});
        if (c.am_off) {
            EXPECT_EQ(rc, zvamctl::kExitScanError);
            EXPECT_NE(m_err.find("scan refused: feature AM is off"), std::string::npos) << m_err;
            EXPECT_EQ(fake_commands::Count("am_scan_enqueue_manual"), 0u);
        } else {
            EXPECT_EQ(rc, zvamctl::kExitOk) << m_err;
        }
    }
}

/* AM on after a stop gave up on a hung scan answered "features running: AM" (exit 0)
 * while the daemon had refused to load AM's modules: the reply now leaves out a feature
 * whose modules do not all run, names each such module with why, and exits 1. */
TEST_F(Zvamctl, GlobalConfigurationNamesTheModulesThatDoNotRun) {
    const std::string why = "libkesp_scanctrl.so: a call is still inside its previous load (a scan "
                            "engine call that has not returned); it is loaded and started once "
                            "that call returns";
    fake_commands::SetNotRunning({"AM"}, {why});
    std::string doc = m_dir.Write("g.json", "{\"Features\":[{\"Id\":1,\"Name\":\"AM\",\"State\":1},"
                                            "{\"Id\":2,\"Name\":\"IM\",\"State\":1}]}");
    EXPECT_EQ(Run({"config-global", doc}), zvamctl::kExitFailed) << m_err;
    EXPECT_NE(m_out.find("global configuration taken"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("features running: IM\n"), std::string::npos) << m_out;
    EXPECT_EQ(m_out.find("feature AM is off"), std::string::npos) << m_out;
    EXPECT_NE(m_err.find("zvamctl: module not running: " + why + "\n"), std::string::npos) << m_err;
    fake_commands::Reset();
}

/* A feature name the daemon's feature mapping lacks was listed as running ("features
 * running: AM NOSUCH"; "am" listed, then "feature AM is off"): it is named as unknown,
 * exit 1. */
TEST_F(Zvamctl, GlobalConfigurationNamesUnknownFeatures) {
    fake_commands::SetUnknownFeatures({"NOSUCH", "am"});
    std::string doc = m_dir.Write("g.json", "{\"Features\":[{\"Id\":1,\"Name\":\"am\",\"State\":1},"
                                            "{\"Id\":2,\"Name\":\"NOSUCH\",\"State\":1}]}");
    EXPECT_EQ(Run({"config-global", doc}), zvamctl::kExitFailed) << m_err;
    EXPECT_NE(m_out.find("global configuration taken"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("features running: none\n"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("feature AM is off"), std::string::npos) << m_out;
    for (const char *name : {"NOSUCH", "am"})
        EXPECT_NE(m_err.find(std::string("zvamctl: feature ") + name +
                             " is unknown: the daemon's feature mapping has no feature of that "
                             "name (names are matched as written), so nothing runs for it\n"),
                  std::string::npos)
            << m_err;
    fake_commands::Reset();
}

/* config-global answered "taken" and nothing more for a document that gives the
 * quarantine no room (every quarantine then fails with -77) and for a new thread-pool mode
 * (the worker restarts, and the next command finds no daemon for seconds): both are said. */
TEST_F(Zvamctl, GlobalConfigurationSaysWhatFollowsFromIt) {
    const std::string no_room = "the quarantine has no room (MaxQuarantinedSpaceMB or "
                                "MaxQuarantinedFileSizeB missing or 0): every quarantine fails "
                                "(result -77) and the file stays where it is\n";
    const std::string restarts = "the worker restarts to take thread-pool mode 2: the daemon is "
                                 "unreachable until the new worker is up (a few seconds)\n";
    const struct {
        const char *members; /* of the document, besides its features */
        bool room;
        bool restart;
    } cases[] = {
        {"", false, false},
        {"\"MaxQuarantinedSpaceMB\":64,", false, false},
        {"\"MaxQuarantinedFileSizeB\":1048576,", false, false},
        {"\"MaxQuarantinedSpaceMB\":0,\"MaxQuarantinedFileSizeB\":1048576,", false, false},
        {"\"MaxQuarantinedSpaceMB\":64,\"MaxQuarantinedFileSizeB\":1048576,", true, false},
        {"\"MaxQuarantinedSpaceMB\":64,\"MaxQuarantinedFileSizeB\":1048576,\"ThreadPoolMode\":1,",
         true, false},
        {"\"MaxQuarantinedSpaceMB\":64,\"MaxQuarantinedFileSizeB\":1048576,\"ThreadPoolMode\":2,",
         true, true},
    };
    const int mode_before = kesp_thread_pool_mode, ini_before = kesp_thread_pool_mode_ini;
    kesp_thread_pool_mode = 1; /* the mode this worker runs in */
    kesp_thread_pool_mode_ini = 0;
    for (const auto &c : cases) {
        std::string doc = m_dir.Write("g.json", std::string("{") + c.members +
                                                    "\"Features\":[{\"Id\":1,\"Name\":\"AM\","
                                                    "\"State\":1}]}");
        EXPECT_EQ(Run({"config-global", doc}), 0) << m_err;
        EXPECT_NE(m_out.find("global configuration taken"), std::string::npos) << m_out;
        EXPECT_EQ(m_out.find(no_room) == std::string::npos, c.room) << c.members << m_out;
        EXPECT_EQ(m_out.find(restarts) != std::string::npos, c.restart) << c.members << m_out;
    }
    kesp_thread_pool_mode = mode_before;
    kesp_thread_pool_mode_ini = ini_before;
}

/* Texts from the daemon are escaped like every other line, and a range error gives the
 * range. */
TEST_F(Zvamctl, RefusalTextsAreEscapedAndNameTheRange) {
    EXPECT_EQ(Run({"call", "no\nsuch\x1b[2J"}), zvamctl::kExitFailed);
    EXPECT_NE(m_err.find("unknown command no\\nsuch\\x1b[2J"), std::string::npos) << m_err;
    EXPECT_EQ(std::count(m_err.begin(), m_err.end(), '\n'), 1) << m_err;
    EXPECT_EQ(Run({"call", "am_set_self_protection", "{\"value\":1e12}"}), zvamctl::kExitFailed);
    EXPECT_NE(m_err.find("value is not an integer in range -2147483648 to 2147483647"),
              std::string::npos) << m_err;
}

/* A daemon that refuses a client says why in one line and closes: zvamctl said
 * "Broken pipe" when its request could not be written any more. The peer here never
 * reads, so a request larger than the socket's buffer always meets the closed end. */
TEST_F(Zvamctl, ARefusalLineIsPrintedInPlaceOfAWriteError) {
    std::string path = m_dir / "full.sock";
    StandInPeer peer(path, "{\"rc\":-1,\"error\":\"16 clients already, none idle\"}\n",
                     StandInPeer::kNothing);
    ASSERT_TRUE(peer.Listening());
    std::string big = "{\"text\":\"" + std::string(900 * 1024, 'x') + "\"}";
    EXPECT_EQ(RunRaw({"zvamctl", "-s", path, "call", "am_notify", big}), zvamctl::kExitFailed);
    peer.Join();
    EXPECT_NE(m_err.find("refused the connection: 16 clients already, none idle"),
              std::string::npos) << m_err;
    EXPECT_EQ(m_err.find("Broken pipe"), std::string::npos) << m_err;
}
