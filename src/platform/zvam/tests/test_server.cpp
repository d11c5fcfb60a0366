/* The command server end to end over its socket: commands reach the daemon's
 * functions with their arguments and come back with their out-values, bad input is
 * answered or refused while the server keeps serving, the peer check, the folder and
 * socket rules, the command-thread map, configuration replay and the stop. */
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "kesp_test_support.h"
#include "kespcommon/kesp_stop_gate.h"
#include "kespcommon/kesp_time.h"
#include "zvam_internal.h"
#include "zvam/zvam_commands.h"
#include "zvam_test_util.h"

using zvam::wire::Reply;

namespace {

std::string OutString(const Reply &r, const char *name) {
    const cJSON *v = r.out ? cJSON_GetObjectItemCaseSensitive(r.out, name) : nullptr;
    return cJSON_IsString(v) ? v->valuestring : std::string("<none>");
}

// Returns the raw member, or null when the reply has no out object. The cJSON_Is* checks return
// false on null, so callers can test the type straight away.
const cJSON *OutItem(const Reply &r, const char *name) {
    return r.out ? cJSON_GetObjectItemCaseSensitive(r.out, name) : nullptr;
}

// lstat reports a symlink's own mode rather than its target's. The mask keeps the permission,
// set-id and sticky bits and drops the file-type bits, so a folder's mode compares directly with
// 0700.
mode_t ModeOf(const std::string &path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

} // namespace

using Server = ServerFixture;

/* One line per command: what is sent, which function is called with what. */
TEST_F(Server, CommandsReachTheirFunctionsWithTheirArguments) {
    // Each case gives the text the fake records as the call's arguments. It is empty for commands
    // that pass none. It is also empty for ac_set_rulesets, whose bytes are checked separately
    // below.
    StartServer();
    struct Case {
        const char *cmd, *vm, *args, *called_args;
    } cases[] = {
        {"am_scan_enqueue_manual", "vm-1", "", ""},
        {"am_scan_enqueue_scheduled", "vm-1", "", ""},
        {"im_scan_enqueue_baseline", "vm-1", "", ""},
        {"im_scan_enqueue_incremental", "vm-1", "", ""},
        {"am_scan_cancel", "vm-2", "", ""},
        {"am_get_rts_topn_dir_path", "", "{\"path\":\"/tmp/topn\"}", "/tmp/topn"},
        {"am_get_rts_topn_busy_process", "", "{\"path\":\"/tmp/p\"}", "/tmp/p"},
        {"am_get_rts_topn_scanned_files", "", "{\"path\":\"/tmp/f\"}", "/tmp/f"},
        {"am_quarantine_file_restore", "vm-1", "{\"id\":\"q1\"}", "q1"},
        {"am_vmotion_save", "vm-1", "", ""},
        {"am_vmotion_restore", "vm-1", "", ""},
        {"am_stop_vm", "vm-1", "", ""},
        {"am_delete_vm", "vm-1", "", ""},
        {"am_update_pattern", "", "", ""},
        {"am_update_engine", "", "", ""},
        {"am_set_self_protection", "", "{\"value\":1}", "1"},
        {"am_set_sapscan_ability", "", "{\"value\":-7}", "-7"},
        {"am_notify", "vm-1", "{\"text\":\"hello\"}", "hello"},
        {"ac_set_config", "vm-1", "{\"data\":\"cfg\"}", "cfg"},
        {"ac_set_rulesets", "vm-1", "{\"data_hex\":\"00ff41\"}", ""},
        {"im_scan_for_changes", "vm-1", "", ""},
        {"im_build_baseline", "vm-1", "", ""},
        {"im_set_ruleset", "vm-1", "{\"data\":\"r\"}", "r"},
        {"im_migrate_baseline", "vm-1", "{\"data\":\"m\"}", "m"},
        {"rtim_set_config", "vm-1", "{\"data\":\"rt\"}", "rt"},
        {"sensor_set_xdr_config", "vm-1", "{\"data\":\"x\"}", "x"},
        {"am_ipc_hang_test", "", "", ""},
        {"am_rts_schedule_check", "", "", ""},
        {"am_set_agent_activation", "vm-1", "{\"state\":256}", "256"},
        {"am_stop_process", "", "", ""},
    };
    // One connection carries every case in turn, so the server must keep a connection open across
    // requests.
    TestClient client(SocketPath());
    for (const Case &c : cases) {
        // Reset clears the recorded calls, so each case sees exactly its own single call. The rc
        // of 7 is a distinctive nonzero value, which proves the daemon's code is passed through
        // rather than defaulted.
        fake_commands::Reset();
        fake_commands::SetRc(c.cmd, 7);
        Reply r;
        ASSERT_TRUE(client.Call(r, c.cmd, c.vm, c.args)) << c.cmd;
        EXPECT_FALSE(r.refused) << c.cmd << ": " << r.error;
        EXPECT_EQ(r.rc, 7) << c.cmd;
        auto calls = fake_commands::Calls();
        ASSERT_EQ(calls.size(), 1u) << c.cmd;
        EXPECT_EQ(calls[0].name, c.cmd);
        EXPECT_EQ(calls[0].vm, c.vm) << c.cmd;
        // data_hex "00ff41" decodes to the three bytes 0x00, 0xff and 0x41 ('A'). The expected
        // string is built with an explicit length of 3 because the leading NUL would otherwise end
        // a C string. The split literal keeps the A from being read as a further hex digit of the
        // escape.
        if (strcmp(c.cmd, "ac_set_rulesets") == 0)
            EXPECT_EQ(calls[0].args, std::string("\0\xff" "A", 3));
        else
            EXPECT_EQ(calls[0].args, c.called_args) << c.cmd;
    }
}

/* Every daemon command that the daemon fails with its words (its command gate while it
 * stops: zvam_command_refused, then -1) is answered with them, whichever the command:
 * only those whose handlers took the words said why, the others a bare -1. The table
 * must name every daemon command of the channel. */
TEST_F(Server, EveryDaemonCommandRefusedSaysTheDaemonsWords) {
    StartServer();
    struct Case {
        const char *cmd, *vm, *args;
        // For scan_path the daemon function that does the work is am_set_vm_config, so the fake's
        // refusal and its call count are set on that name instead of on the command.
        const char *refusing; /* the daemon's function that refuses; null: cmd */
    } cases[] = {
        {"am_set_global_config", "", "{\"config\":{}}", nullptr},
        {"am_set_vm_config", "vm-1", "{\"config\":{}}", nullptr},
        {"am_scan_enqueue_manual", "vm-1", "", nullptr},
        {"am_scan_enqueue_scheduled", "vm-1", "", nullptr},
        {"im_scan_enqueue_baseline", "vm-1", "", nullptr},
        {"im_scan_enqueue_incremental", "vm-1", "", nullptr},
        {"am_scan_cancel", "vm-1", "", nullptr},
        {"am_scan_get_status", "vm-1", "", nullptr},
        {"am_scan_sync_manual", "vm-1", "{\"request\":\"{}\"}", nullptr},
        {"am_get_metrics", "", "", nullptr},
        {"am_get_rts_topn_dir_path", "", "{\"path\":\"/tmp/topn\"}", nullptr},
        {"am_get_rts_topn_busy_process", "", "{\"path\":\"/tmp/topn\"}", nullptr},
        {"am_get_rts_topn_scanned_files", "", "{\"path\":\"/tmp/topn\"}", nullptr},
        {"am_quarantine_file_restore", "vm-1", "{\"id\":\"q1\"}", nullptr},
        {"am_vmotion_save", "vm-1", "", nullptr},
        {"am_vmotion_restore", "vm-1", "", nullptr},
        {"am_stop_vm", "vm-1", "", nullptr},
        {"am_delete_vm", "vm-1", "", nullptr},
        {"am_update_pattern", "", "", nullptr},
        {"am_update_engine", "", "", nullptr},
        {"am_set_self_protection", "", "{\"value\":1}", nullptr},
        {"am_set_sapscan_ability", "", "{\"value\":1}", nullptr},
        {"am_stop_process", "", "", nullptr},
        {"am_get_zvva_status", "", "", nullptr},
        {"am_notify", "vm-1", "{\"text\":\"hello\"}", nullptr},
        {"zvam_get_notifications", "vm-1", "", nullptr},
        {"ac_get_status", "vm-1", "{\"data\":\"req\"}", nullptr},
        {"ac_check_running_process_status", "vm-1", "{\"data\":\"req\"}", nullptr},
        {"ac_set_config", "vm-1", "{\"data\":\"cfg\"}", nullptr},
        {"ac_set_rulesets", "vm-1", "{\"data\":\"r\"}", nullptr},
        {"ac_build_inventory", "vm-1", "{\"data\":\"abc\"}", nullptr},
        {"ac_get_inventory", "vm-1", "{\"data\":\"i\"}", nullptr},
        {"ac_get_metrics", "vm-1", "", nullptr},
        {"im_get_status", "vm-1", "{\"data\":\"req\"}", nullptr},
        {"im_get_baseline", "vm-1", "{\"data\":\"req\"}", nullptr},
        {"im_scan_for_changes", "vm-1", "", nullptr},
        {"im_build_baseline", "vm-1", "", nullptr},
        {"im_set_ruleset", "vm-1", "{\"data\":\"r\"}", nullptr},
        {"im_migrate_baseline", "vm-1", "{\"data\":\"m\"}", nullptr},
        {"rtim_set_config", "vm-1", "{\"data\":\"rt\"}", nullptr},
        {"sap_get_status", "", "", nullptr},
        {"sensor_set_xdr_config", "vm-1", "{\"data\":\"x\"}", nullptr},
        {"am_get_sensor_activity", "", "{\"data\":\"q\"}", nullptr},
        {"am_get_sensor_indicator", "", "{\"data\":\"q\"}", nullptr},
        {"sensor_handle_command", "", "{\"data\":\"q\"}", nullptr},
        {"am_ipc_hang_test", "", "", nullptr},
        {"am_rts_schedule_check", "", "", nullptr},
        {"am_set_agent_activation", "vm-1", "{\"state\":1}", nullptr},
        {"am_recommendation_scan", "vm-1", "", nullptr},
        {"scan_path", "vm-1", "{\"path\":\"/srv\"}", "am_set_vm_config"},
    };
    TestClient client(SocketPath());
    Reply r;
    /* The scan of a path runs only while feature AM is on. */
    ASSERT_TRUE(client.Call(r, "am_set_global_config", "",
                            "{\"config\":{\"Features\":[{\"Id\":1,\"Name\":\"AM\","
                            "\"State\":1}]}}"));
    // The table below runs only after the global configuration with AM on has been accepted.
    // Otherwise scan_path would be answered without reaching am_set_vm_config, and the count check
    // would fail.
    ASSERT_EQ(r.rc, 0) << r.error;
    // Collects every command named in the table so it can be compared with the server's own
    // command table afterwards.
    std::set<std::string> covered;
    for (const Case &c : cases) {
        // Attaches the command name to every failure in this iteration, since the expectations
        // below carry no message of their own.
        SCOPED_TRACE(c.cmd);
        covered.insert(c.cmd);
        const std::string refusing = c.refusing ? c.refusing : c.cmd;
        fake_commands::Reset();
        // The rc of -1 together with a hook that calls zvam_command_refused copies a daemon that
        // records its words and then fails. The hook runs inside the call, before the server
        // builds the reply.
        fake_commands::SetRc(refusing, -1);
        fake_commands::SetHook(refusing, [] { zvam_command_refused("the daemon is stopping"); });
        ASSERT_TRUE(client.Call(r, c.cmd, c.vm, c.args));
        // One call shows the request got past the server's own checks to the daemon, so the
        // refusal and its words came from the daemon.
        EXPECT_EQ(fake_commands::Count(refusing), 1u);
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(r.error, "the daemon is stopping");
    }
    // Every command of daemon kind in the server's table must appear exactly once above, and
    // commands of any other kind must not appear. A daemon command added to the table without a
    // case here makes this fail.
    for (const zvam::CommandSpec &spec : zvam::CommandTable())
        EXPECT_EQ(covered.count(spec.name), spec.kind == zvam::kDaemonCommand ? 1u : 0u)
            << spec.name;
    /* A failure the daemon said nothing about stays the bare code. */
    fake_commands::Reset();
    // Here the -1 comes without any refusal words, so the reply must keep refused false and carry
    // only the code.
    fake_commands::SetRc("am_update_engine", -1);
    ASSERT_TRUE(client.Call(r, "am_update_engine"));
    EXPECT_FALSE(r.refused);
    EXPECT_EQ(r.rc, -1);
}

// The values checked here (AmScanState 1, Ready true, UptimeSec 5, two notifications,
// "inventory-text", bytes 01 02) are what the fake daemon functions hand back by default.
TEST_F(Server, OutValuesComeBackInTheReply) {
    StartServer();
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "am_scan_get_status", "vm-1"));
    EXPECT_EQ(r.rc, 0);
    const cJSON *status = OutItem(r, "status");
    ASSERT_TRUE(cJSON_IsObject(status));
    EXPECT_EQ(cJSON_GetObjectItem(status, "AmScanState")->valueint, 1);
    // A field the daemon left unset is left out of the out object altogether rather than written
    // as JSON null.
    EXPECT_EQ(cJSON_GetObjectItem(status, "StatusFlag1"), nullptr); /* left null */

    ASSERT_TRUE(client.Call(r, "am_get_zvva_status"));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(OutItem(r, "status"), "Ready")));
    ASSERT_TRUE(client.Call(r, "am_get_metrics"));
    EXPECT_EQ(cJSON_GetObjectItem(OutItem(r, "metrics"), "UptimeSec")->valueint, 5);

    // SetReply sets the text the fake returns. The request arrives as a JSON object but reaches
    // the daemon as its compact serialised text, as the check on the recorded arguments shows.
    fake_commands::SetReply("am_scan_sync_manual", "{\"errorCode\":251}");
    ASSERT_TRUE(client.Call(r, "am_scan_sync_manual", "vm-1",
                            "{\"request\":{\"batchID\":\"b\",\"fileLists\":[\"/x\"]}}"));
    EXPECT_EQ(OutString(r, "reply"), "{\"errorCode\":251}");
    EXPECT_EQ(fake_commands::Calls().back().args, "{\"batchID\":\"b\",\"fileLists\":[\"/x\"]}");

    fake_commands::SetReply("am_recommendation_scan", "done");
    // The fake records the timeout and the request joined by '|', so "30|rq" shows both reached
    // the function with their values.
    ASSERT_TRUE(client.Call(r, "am_recommendation_scan", "vm-1",
                            "{\"timeout\":30,\"request\":\"rq\"}"));
    EXPECT_EQ(OutString(r, "reply"), "done");
    EXPECT_EQ(fake_commands::Calls().back().args, "30|rq");

    // Notifications come back as a JSON array of strings, and the fake supplies two of them.
    ASSERT_TRUE(client.Call(r, "zvam_get_notifications", "vm-1"));
    const cJSON *n = OutItem(r, "notifications");
    ASSERT_EQ(cJSON_GetArraySize(n), 2);
    EXPECT_STREQ(cJSON_GetArrayItem(n, 0)->valuestring, "n1");

    // The status text is returned as a JSON string holding JSON. It is not parsed into an object.
    fake_commands::SetReply("sap_get_status", "{\"session\":1}");
    ASSERT_TRUE(client.Call(r, "sap_get_status"));
    EXPECT_EQ(OutString(r, "status"), "{\"session\":1}");

    for (const char *cmd : {"am_get_sensor_activity", "am_get_sensor_indicator",
                            "sensor_handle_command"}) {
        fake_commands::SetReply(cmd, std::string("r-") + cmd);
        ASSERT_TRUE(client.Call(r, cmd, "", "{\"data\":\"q\"}"));
        EXPECT_EQ(OutString(r, "reply"), std::string("r-") + cmd);
    }
    ASSERT_TRUE(client.Call(r, "ac_get_inventory", "vm-1", "{\"data\":\"i\"}"));
    EXPECT_EQ(OutString(r, "inventory"), "inventory-text");
    ASSERT_TRUE(client.Call(r, "ac_get_metrics", "vm-1"));
    // Binary out-data comes back hex-encoded under a _hex name: "0102" is the two bytes 0x01 and
    // 0x02.
    EXPECT_EQ(OutString(r, "metrics_hex"), "0102");
    /* Taken-over answers are freed by libzvam (the sanitizer sees a leak otherwise);
     * ac_get_status's request is freed by the command, im_get_status's is lent. */
    for (const char *cmd : {"ac_get_status", "ac_check_running_process_status", "im_get_status",
                            "im_get_baseline"}) {
        // Each of these four commands marks answered true in its out object, and the request data
        // "req" reaches the function unchanged.
        ASSERT_TRUE(client.Call(r, cmd, "vm-1", "{\"data\":\"req\"}"));
        EXPECT_TRUE(cJSON_IsTrue(OutItem(r, "answered"))) << cmd;
        EXPECT_EQ(fake_commands::Calls().back().args, "req") << cmd;
    }
    // Without args, ac_get_status is still called, with an empty request.
    ASSERT_TRUE(client.Call(r, "ac_get_status", "vm-1"));
    EXPECT_EQ(fake_commands::Calls().back().args, "");
}

// "abc" is three bytes long. The server extends it with NUL bytes up to
// ZVAM_AC_INVENTORY_REQUEST_SIZE, so the daemon receives a full record.
TEST_F(Server, ShortInventoryRequestIsPaddedToTheRecordSize) {
    StartServer();
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "ac_build_inventory", "vm-1", "{\"data\":\"abc\"}"));
    EXPECT_EQ(r.rc, 0);
    std::string seen = fake_commands::Calls().back().args;
    ASSERT_EQ(seen.size(), static_cast<size_t>(ZVAM_AC_INVENTORY_REQUEST_SIZE));
    EXPECT_EQ(seen.substr(0, 3), "abc");
    // npos means no byte from offset 3 to the end differs from NUL.
    EXPECT_EQ(seen.find_first_not_of('\0', 3), std::string::npos);
}

// Each listed name must have a positive code distinct from the others and other than 18 or 30;
// insert returning false would reveal a duplicate. Unknown names and a null name both give -1.
TEST_F(Server, OnlyTheLongCommandsHaveCodes18And30) {
    std::set<int> codes;
    for (const char *name : {"am_scan_enqueue_manual", "am_set_global_config", "am_get_metrics",
                             "am_stop_process", "ping", "subscribe", "am_notify",
                             "ac_get_status", "sensor_handle_command", "quarantine_list"}) {
        int code = zvam_command_code(name);
        EXPECT_GT(code, 0) << name;
        EXPECT_NE(code, 18) << name;
        EXPECT_NE(code, 30) << name;
        EXPECT_TRUE(codes.insert(code).second) << name;
    }
    EXPECT_EQ(zvam_command_code("am_scan_sync_manual"), 18);
    EXPECT_EQ(zvam_command_code("am_recommendation_scan"), 30);
    EXPECT_EQ(zvam_command_code("no_such_command"), -1);
    EXPECT_EQ(zvam_command_code(nullptr), -1);
}

/* Bad input: each gets an error reply (or, for an over-long line, an error and the
 * end of that connection); the daemon's function is never called, and the server
 * goes on serving. */
TEST_F(Server, BadRequestsAreAnsweredAndTheServerKeepsServing) {
    // Lines are written raw with Send, so the server sees exactly these bytes, including malformed
    // JSON and embedded NULs that the client's own request builder would not produce.
    StartServer();
    struct Case {
        std::string line;
        // This is a fragment searched for inside the reply's error, not the whole message. The vm
        // of 48 'v's exceeds the 47-character limit. 4294967296 is 2^32, beyond a 32-bit integer,
        // and is refused like 1.5 and "1".
        const char *error_part;
    } cases[] = {
        {"not json\n", "not JSON"},
        {"[1,2]\n", "not a JSON object"},
        {"{}\n", "no command name"},
        {"{\"cmd\":5}\n", "no command name"},
        {"{\"cmd\":\"nope\"}\n", "unknown command nope"},
        {"{\"cmd\":\"am_scan_cancel\"}\n", "vm wanted"},
        {"{\"cmd\":\"am_scan_cancel\",\"vm\":7}\n", "vm is not a string"},
        {"{\"cmd\":\"am_scan_cancel\",\"vm\":\"" + std::string(48, 'v') + "\"}\n", "longer than 47"},
        {"{\"cmd\":\"am_set_self_protection\",\"args\":[1]}\n", "args is not an object"},
        {"{\"cmd\":\"am_set_self_protection\"}\n", "value wanted"},
        {"{\"cmd\":\"am_set_self_protection\",\"args\":{\"value\":\"1\"}}\n", "not an integer"},
        {"{\"cmd\":\"am_set_self_protection\",\"args\":{\"value\":1.5}}\n", "not an integer"},
        {"{\"cmd\":\"am_set_self_protection\",\"args\":{\"value\":4294967296}}\n", "not an integer"},
        {"{\"cmd\":\"am_notify\",\"vm\":\"v\",\"args\":{\"text\":\"a\\u0000b\"}}\n", "NUL"},
        /* Raw controls in a string, for every command alike (cut at a NUL, the first
         * line would be a ping). */
        {std::string("{\"cmd\":\"ping") + '\0' + "\"}\n", "NUL character in a string"},
        {std::string("{\"cmd\":\"am_notify\",\"vm\":\"v\",\"args\":{\"text\":\"a") + '\0' +
             "b\"}}\n",
         "NUL character in a string"},
        {"{\"cmd\":\"am_notify\",\"vm\":\"v\x01\",\"args\":{\"text\":\"a\"}}\n",
         "control character in a string"},
        {"{\"cmd\":\"am_set_global_config\",\"args\":{\"config\":{\"Name\":\"a\tb\"}}}\n",
         "control character in a string"},
        {"{\"cmd\":\"ac_set_config\",\"vm\":\"v\",\"args\":{\"data_hex\":\"0g\"}}\n", "hexadecimal"},
        {"{\"cmd\":\"ac_set_config\",\"vm\":\"v\",\"args\":{\"data\":\"a\",\"data_hex\":\"00\"}}\n",
         "both"},
        {"{\"cmd\":\"am_set_global_config\",\"args\":{\"config\":{\"NumWorker\":\"x\"}}}\n",
         "config: attribute NumWorker"},
        {"{\"cmd\":\"am_set_global_config\",\"args\":{\"config\":{\"Bogus\":1}}}\n", "Bogus"},
        {"{\"cmd\":\"am_set_global_config\",\"args\":{}}\n", "config wanted"},
        {"{\"cmd\":\"am_set_vm_config\",\"vm\":\"v\",\"args\":{\"config\":{\"AmConfigs\":7}}}\n",
         "not a JSON array"},
        {"{\"cmd\":\"journal\",\"args\":{\"max\":0}}\n", "max"},
    };
    TestClient client(SocketPath());
    // All cases share one connection, so each refusal must leave the connection open for the next
    // line.
    for (const Case &c : cases) {
        ASSERT_TRUE(client.Send(c.line));
        std::string line = client.Read();
        Reply r;
        std::string error;
        // Even for garbage input the server answers with a well-formed reply line, so Parse must
        // succeed.
        ASSERT_TRUE(r.Parse(line, &error)) << c.line << " -> " << line;
        EXPECT_TRUE(r.refused) << c.line;
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.line << " -> " << r.error;
    }
    // Calls is not reset in this test. An empty list shows that every bad line was refused before
    // any daemon function was reached.
    EXPECT_TRUE(fake_commands::Calls().empty());

    /* A line over the bound: an error, then the connection ends. */
    std::string huge = "{\"cmd\":\"ping\",\"x\":\"" + std::string(zvam::wire::kMaxLine, 'a') + "\"}\n";
    client.Send(huge); /* the server may close before it has read it all */
    // The first read returns the error line. The second read returning an empty string means the
    // server has closed this connection.
    std::string line = client.Read();
    EXPECT_NE(line.find("line too long"), std::string::npos) << line.substr(0, 80);
    EXPECT_EQ(client.Read(), "");

    // A fresh connection served normally shows the closing ended only the offending client's
    // connection.
    TestClient again(SocketPath());
    Reply r;
    ASSERT_TRUE(again.Call(r, "ping"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_FALSE(r.refused);
}

TEST_F(Server, ClientLeavingDuringACommandLeavesTheServerServing) {
    StartServer();
    std::mutex m;
    std::condition_variable cv;
    bool client_gone = false;
    std::atomic<bool> finished{false};
    // The hook holds the command inside the daemon for up to 5 seconds until the client has gone,
    // so the reply is written only after its peer is closed. finished is atomic because the
    // command thread sets it while this thread reads it.
    fake_commands::SetHook("am_update_engine", [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return client_gone; });
        finished = true;
    });
    {
        TestClient client(SocketPath());
        ASSERT_TRUE(client.Send(zvam::wire::MakeRequest("am_update_engine", "", nullptr)));
        // Waiting for the call count ensures the command is running before the client's scope ends
        // and its socket closes.
        ASSERT_TRUE(WaitFor([] { return fake_commands::Count("am_update_engine") == 1; }));
    }
    {
        std::lock_guard<std::mutex> lock(m);
        client_gone = true;
    }
    cv.notify_all();
    // The command has returned before the new client connects, so the ping shows the server
    // survived writing a reply to a closed peer.
    ASSERT_TRUE(WaitFor([&] { return finished.load(); }));
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "ping"));
    EXPECT_EQ(r.rc, 0);
    /* The map is empty again once the command has ended. */
    ASSERT_TRUE(WaitFor([] {
        pthread_mutex_lock(&procCmdThreadMutex);
        bool empty = activeCmdThreadMap.empty();
        pthread_mutex_unlock(&procCmdThreadMutex);
        return empty;
    }));
}

/* The end of the server returned 120 ms after the stop while a command thread still ran
 * in the daemon, and the worker then ran its exit handlers under it (the statics the
 * command used freed). A command still running once the server's share of the stop
 * budget is used up is counted as left behind, so that the process ends without its
 * exit handlers, until it has ended; its reply still reaches its client. */
TEST_F(Server, ACommandStillRunningWhenTheServerEndsIsLeftBehind) {
    StartServer();
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    // This hook has no timeout, so the command stays in the daemon for the whole of StopServer.
    fake_commands::SetHook("am_update_engine", [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return go; });
    });
    TestClient client(SocketPath());
    ASSERT_TRUE(client.Send(zvam::wire::MakeRequest("am_update_engine", "", nullptr)));
    ASSERT_TRUE(WaitFor([] { return fake_commands::Count("am_update_engine") == 1; }));
    // The left-behind counter is process-wide, so it is compared with its value before the stop
    // rather than with zero.
    const int32_t before = kesp_stop_gate_left_behind();
    StopServer();
    // StopServer has returned with the command still inside, which raises the counter by one.
    EXPECT_EQ(kesp_stop_gate_left_behind(), before + 1);
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    // The command's reply still reaches its client after the server has stopped.
    EXPECT_NE(client.Read().find("\"rc\":0"), std::string::npos);
    // The counter drops back once the left-behind command has ended.
    EXPECT_TRUE(WaitFor([&] { return kesp_stop_gate_left_behind() == before; }));
    // The hook captures this test's locals by reference. Clearing it keeps a later call from
    // touching them after they are gone.
    fake_commands::SetHook("am_update_engine", nullptr);
}

TEST_F(Server, RunningCommandIsInTheThreadMapWithItsCodeAndClock) {
    StartServer();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    fake_commands::SetHook("am_scan_enqueue_manual", [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    });
    // The timestamp taken before connecting bounds created_ns from below; the reading taken after
    // the check bounds it from above.
    uint64_t before = KESPTimeGetTimeStampNS();
    TestClient client(SocketPath());
    ASSERT_TRUE(client.Send(zvam::wire::MakeRequest("am_scan_enqueue_manual", "vm-1", nullptr)));
    ASSERT_TRUE(WaitFor([] { return fake_commands::Count("am_scan_enqueue_manual") == 1; }));
    // The entry is copied out under the server's mutex, so the checks below run without holding
    // it.
    pthread_mutex_lock(&procCmdThreadMutex);
    ASSERT_EQ(activeCmdThreadMap.size(), 1u);
    ZvAmCmdThread entry = activeCmdThreadMap.begin()->second;
    pthread_mutex_unlock(&procCmdThreadMutex);
    EXPECT_EQ(entry.code, zvam_command_code("am_scan_enqueue_manual"));
    EXPECT_STREQ(entry.name, "am_scan_enqueue_manual");
    EXPECT_NE(entry.thread_id, 0u);
    // A thread id other than the test thread's shows the command runs on a thread of its own.
    EXPECT_NE(entry.thread_id, static_cast<uint32_t>(gettid()));
    EXPECT_GE(entry.created_ns, before);
    EXPECT_LE(entry.created_ns, KESPTimeGetTimeStampNS());
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // Once the hook is released, the reply arrives.
    EXPECT_NE(client.Read(), "");
}

TEST_F(Server, FolderAndSocketArePrivate) {
    StartServer();
    EXPECT_EQ(ModeOf(m_ipc), 0700u);
    EXPECT_EQ(ModeOf(SocketPath()), 0600u);
}

TEST_F(Server, StaleSocketIsReplaced) {
    // The folder is made 0755 on purpose, so the check below shows the server narrows an existing
    // folder of its own to 0700.
    ASSERT_EQ(mkdir(m_ipc.c_str(), 0755), 0);
    /* A socket bound and closed: nobody listens on it any more. */
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // The zeroed address keeps sun_path NUL-terminated, and snprintf cuts an over-long path to
    // fit.
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", SocketPath().c_str());
    // bind leaves a socket file behind. After close nothing listens on it, which is the stale
    // socket the server must replace.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
    LogMask mask(0xff);
    LogCapture log;
    // am_cmd_handler runs the server loop on the fixture's thread. "serving commands" in the log
    // shows it got past the stale socket.
    m_server = std::thread([] { am_cmd_handler(); });
    ASSERT_TRUE(WaitFor([&] { return log.Contains("serving commands"); }));
    EXPECT_TRUE(log.Contains("stale socket"));
    EXPECT_EQ(ModeOf(m_ipc), 0700u); /* a folder of ours made private again */
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "ping"));
}

TEST_F(Server, WhatIsNotOursIsNeverServedOn) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;
        const char *log_part;
    } cases[] = {
        {"file at the socket path",
         [](const std::string &ipc) {
             mkdir(ipc.c_str(), 0700);
             WriteFile(ipc + "/zvam.sock", "x");
         },
         "is not a socket"},
        {"file in place of the folder", [](const std::string &ipc) { WriteFile(ipc, "x"); },
         "is not a folder"},
        {"link in place of the folder",
         [](const std::string &ipc) { ASSERT_EQ(symlink("/tmp", ipc.c_str()), 0); },
         "is not a folder"},
    };
    for (const Case &c : cases) {
        // Both calls are made so that a folder, a plain file or a symlink left by the previous
        // case is cleared before the next one.
        RemoveTree(m_ipc);
        unlink(m_ipc.c_str());
        c.make(m_ipc);
        LogCapture log;
        m_server = std::thread([] { am_cmd_handler(); });
        EXPECT_TRUE(WaitFor([&] { return log.Contains(c.log_part); }, 3000)) << c.what;
        StopServer();
        struct stat st;
        // After the stop no socket may exist at the path, which shows the server refused to create
        // one.
        EXPECT_FALSE(lstat(SocketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) << c.what;
    }
    /* The file at the socket path is left as it was. */
    RemoveTree(m_ipc);
}

// Uid 0 is allowed whatever the daemon's own uid. Any other peer must match the daemon's uid
// exactly, so 1001 against 1000 and 65534 against 0 are refused.
TEST(PeerCheck, RootAndTheDaemonsOwnUidOnly) {
    struct Case {
        uid_t peer, own;
        bool allowed;
    } cases[] = {
        {0, 0, true}, {0, 1000, true}, {1000, 1000, true}, {1001, 1000, false}, {65534, 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zvam::PeerAllowed(c.peer, c.own), c.allowed) << c.peer << " " << c.own;
}

TEST_F(Server, PeerOfAnotherUidIsClosedBeforeAByteIsRead) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another uid";
    StartServer();
    /* The folder is 0700: the other uid gets in only through a copy of the path's
     * parent permissions, so open it up for this test. */
    ASSERT_EQ(chmod(m_ipc.c_str(), 0711), 0);
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(SocketPath().c_str(), 0666), 0);
    LogCapture log;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[0]);
        // The group is set first because, once the uid is no longer root, the process can no
        // longer change its group. The child's exit codes 2 to 5 tell which step failed, and the
        // parent expects 0.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        std::string error;
        int fd = zvam::wire::Connect(SocketPath(), &error);
        if (fd < 0)
            _exit(3);
        // The request is written even though the server must not act on it. Its call count is
        // checked to be zero afterwards.
        zvam::wire::WriteAll(fd, zvam::wire::MakeRequest("am_stop_process", "", nullptr));
        /* Told why, then closed (or reset, as the request was never read): the
         * refusal line and nothing after it. */
        zvam::wire::LineReader reader(fd);
        std::string line;
        if (reader.ReadLine(&line, 5000) != zvam::wire::LineReader::kLine ||
            line.find("\"error\":\"clients of uid 65534 are not allowed\"") == std::string::npos)
            _exit(4);
        zvam::wire::LineReader::Status after = reader.ReadLine(&line, 5000);
        // Both a clean end and a reset are accepted, since the server closes with an unread
        // request pending. _exit keeps the forked copy from running the parent's exit handlers and
        // test teardown.
        _exit(after == zvam::wire::LineReader::kEof || after == zvam::wire::LineReader::kError ? 0
                                                                                             : 5);
    }
    close(pipefd[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(pipefd[0]);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refusal is logged asynchronously to the child's exit, so the log is polled.
    EXPECT_TRUE(WaitFor([&] { return log.Contains("client refused: uid 65534"); }));
    EXPECT_EQ(fake_commands::Count("am_stop_process"), 0u);
    TestClient client(SocketPath());
    Reply r;
    // The refused peer leaves the server serving root's connections.
    ASSERT_TRUE(client.Call(r, "ping"));

    /* A flood of them once wrote a line each (and rotated the log away): at most one
     * a second now, with the count of those not logged. */
    const auto start = std::chrono::steady_clock::now();
    // This second child opens and closes 200 connections as uid 65534 as fast as it can, each one
    // refused.
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        for (int i = 0; i < 200; i++) {
            std::string error;
            int fd = zvam::wire::Connect(SocketPath(), &error);
            if (fd < 0)
                _exit(3);
            close(fd);
        }
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(client.Call(r, "ping"));
    // Whole seconds elapsed since before the flood, rounded down by duration_cast.
    const size_t seconds = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count());
    // At most one refusal line per second is allowed. The 2 extra lines cover the earlier refusal,
    // which is also in this capture, and the partial seconds at the ends. For example, a flood
    // lasting under one second may leave at most 2 lines.
    EXPECT_LE(log.Count("client refused: uid 65534"), seconds + 2);
}

TEST_F(Server, StopEndsTheLoopWhileACommandStillRuns) {
    StartServer();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> done{false};
    // The command waits up to 5 seconds for release, so it is still inside the daemon when
    // StopServer returns.
    fake_commands::SetHook("am_update_pattern", [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
        done = true;
    });
    TestClient client(SocketPath());
    ASSERT_TRUE(client.Send(zvam::wire::MakeRequest("am_update_pattern", "", nullptr)));
    ASSERT_TRUE(WaitFor([] { return fake_commands::Count("am_update_pattern") == 1; }));
    StopServer(); /* returns after its bounded wait, the command still inside */
    EXPECT_FALSE(done.load());
    struct stat st;
    // The stop removed the socket file even though a command was still running.
    EXPECT_NE(lstat(SocketPath().c_str(), &st), 0); /* the socket is gone */
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // Once released, the command completes on its connection thread after the loop has ended.
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    /* The connection thread ends on its own after its command. */
    ASSERT_TRUE(WaitFor([] {
        pthread_mutex_lock(&procCmdThreadMutex);
        bool empty = activeCmdThreadMap.empty();
        pthread_mutex_unlock(&procCmdThreadMutex);
        return empty;
    }));
}

/* ---- configurations --------------------------------------------------------------- */

namespace {

// The proxy password is there to show it is kept out of the store file. The empty
// SkipODSFileSystemType is there to show the replay resends the agent's empty value.
const char *kGlobal =
    "{\"config\":{\"NumWorker\":2,\"SkipODSFileSystemType\":\"\",\"Proxies\":"
    "[{\"Id\":1,\"Address\":\"p\",\"User\":\"u\",\"Password\":\"s3cret\"}]},"
    "\"conf_from_agent\":0}";

} // namespace

TEST_F(Server, ConfigurationsAreStoredWithoutPasswordsAndReplayedOnTheServerThread) {
    StartServer();
    TestClient client(SocketPath());
    // The fake reports changed as 1, which must come back in the reply's out object.
    fake_commands::SetChanged(1);
    Reply r;
    ASSERT_TRUE(client.Call(r, "am_set_global_config", "", kGlobal));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(cJSON_GetObjectItem(r.out, "changed")->valueint, 1);
    ASSERT_TRUE(client.Call(r, "am_set_vm_config", "vm-1",
                            "{\"config\":{\"ManualCachePolicy\":3},\"conf_from_agent\":1}"));
    EXPECT_EQ(r.rc, 0);
    // With this rc the vm-2 configuration is refused, and the store must not record it. The rc is
    // set back to 0 so the replay below succeeds.
    fake_commands::SetRc("am_set_vm_config", -1); /* a refused one is not stored */
    ASSERT_TRUE(client.Call(r, "am_set_vm_config", "vm-2", "{\"config\":{}}"));
    EXPECT_EQ(r.rc, -1);
    fake_commands::SetRc("am_set_vm_config", 0);

    std::string store = m_ipc + "/config.store";
    // The store sits in the private folder with mode 0600, holds the proxy user, and holds neither
    // the password nor the refused vm-2.
    EXPECT_EQ(ModeOf(store), 0600u);
    std::string text = ReadFile(store);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("\"User\":\"u\""), std::string::npos) << text;
    EXPECT_EQ(text.find("vm-2"), std::string::npos) << text;

    /* The reload only records the request; the replay thread sends both again (never
     * the caller's: when it starts is its own affair), from memory (the password
     * included), with what the agent sent (the empty skip list the daemon marked up is
     * empty again). */
    fake_commands::Reset();
    std::atomic<pid_t> replay_thread{0};
    // The hook records which thread calls the global configuration. replay_thread is atomic
    // because the replay thread writes it while this thread reads it.
    fake_commands::SetHook("am_set_global_config", [&] { replay_thread = gettid(); });
    // zvam_reload only records the request. The count of VM calls is polled because the VM
    // configuration is replayed after the global one.
    zvam_reload();
    ASSERT_TRUE(WaitFor([] { return fake_commands::Count("am_set_vm_config") == 1; }));
    EXPECT_NE(replay_thread.load(), gettid());
    auto calls = fake_commands::Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "am_set_global_config");
    // This replay comes from memory, so the password is included.
    EXPECT_NE(calls[0].args.find("s3cret"), std::string::npos);
    EXPECT_NE(calls[0].args.find("\"SkipODSFileSystemType\":\"\""), std::string::npos);
    EXPECT_EQ(calls[1].vm, "vm-1");
    // The fake records the configuration text and conf_from_agent joined by '|'. The 1 is the
    // value the client sent.
    EXPECT_EQ(calls[1].args, "{\"ManualCachePolicy\":3}|1");

    /* A deleted VM is no longer replayed. */
    ASSERT_TRUE(client.Call(r, "am_delete_vm", "vm-1"));
    fake_commands::Reset();
    zvam_reload();
    ASSERT_TRUE(WaitFor([] { return fake_commands::Count("am_set_global_config") == 1; }));
    // The 200 ms sleep gives the replay time to send any VM configuration still stored. A count of
    // zero shows am_delete_vm dropped vm-1 from the store.
    usleep(200 * 1000); /* the VMs would follow the global configuration at once */
    EXPECT_EQ(fake_commands::Count("am_set_vm_config"), 0u);
}

TEST_F(Server, NewWorkerReplaysFromTheStoreFile) {
    StartServer();
    {
        TestClient client(SocketPath());
        Reply r;
        ASSERT_TRUE(client.Call(r, "am_set_global_config", "", kGlobal));
        ASSERT_TRUE(client.Call(r, "am_set_vm_config", "vm-9", "{\"config\":{\"BmFlag\":1}}"));
    }
    StopServer();
    // With nothing left in memory, the next replay can only come from config.store.
    zvam_testing::ResetState(); /* a new process: nothing in memory */
    fake_commands::Reset();
    // The reload is requested before the server starts, and the replay follows once it runs.
    zvam_reload(); /* asked before the server runs: replayed once it does */
    StartServer();
    ASSERT_TRUE(WaitFor([] { return fake_commands::Count("am_set_vm_config") == 1; }));
    auto calls = fake_commands::Calls();
    EXPECT_EQ(calls[0].name, "am_set_global_config");
    // The file never held the password, so it is absent from the replay.
    EXPECT_EQ(calls[0].args.find("s3cret"), std::string::npos); /* stayed in memory only */
    EXPECT_EQ(calls[1].vm, "vm-9");
    // This VM configuration was sent without conf_from_agent, and it is replayed with 1.
    EXPECT_EQ(calls[1].args, "{\"BmFlag\":1}|1");
}

TEST_F(Server, DamagedStoreFileIsIgnored) {
    ASSERT_EQ(mkdir(m_ipc.c_str(), 0700), 0);
    // The vm name is a number, not a string, so the store is not valid.
    ASSERT_TRUE(WriteFile(m_ipc + "/config.store", "{\"vms\":[{\"vm\":3}]}", 0600));
    LogMask mask(0xff);
    LogCapture log;
    StartServer();
    zvam_reload();
    // The damaged file gives no replay: both lines are logged, and no daemon function is called.
    EXPECT_TRUE(WaitFor([&] { return log.Contains("no configuration to send again"); }));
    EXPECT_TRUE(log.Contains("ignored"));
    EXPECT_TRUE(fake_commands::Calls().empty());
}

TEST(Store, TextRoundTripAndRefusals) {
    zvam::StoreSnapshot snap;
    snap.has_global = true;
    snap.global_conf_from_agent = 0;
    // The global configuration sets only NumWorker and the VM configuration only BmFlag, so the
    // round trip must carry both values back.
    snap.global = std::make_shared<ZvaPluginAm::CZaVoziriZazuva>();
    snap.global->NumWorker.Set(3);
    zvam::StoredVm vm;
    vm.vm = "vm-1";
    vm.config = std::make_shared<ZvaPluginAm::CAmVmConfig>();
    vm.config->BmFlag.Set(1);
    snap.vms.push_back(vm);
    std::string text = zvam::ConfigStore::Serialise(snap);
    zvam::StoreSnapshot back;
    std::string error;
    ASSERT_TRUE(zvam::ConfigStore::Parse(text, &back, &error)) << error;
    EXPECT_EQ(back.global_conf_from_agent, 0);
    EXPECT_EQ(back.global->NumWorker.Get(), 3u);
    ASSERT_EQ(back.vms.size(), 1u);
    EXPECT_EQ(back.vms[0].config->BmFlag.Get(), 1);
    // Each text must be refused: empty text, an array, a non-object global, an empty global, vms
    // as a non-array, a VM without a name, an unknown attribute X, and a NUL in the VM name.
    for (const char *bad : {"", "[]", "{\"global\":7}", "{\"global\":{}}",
                            "{\"vms\":{}}", "{\"vms\":[{\"config\":{}}]}",
                            "{\"vms\":[{\"vm\":\"v\",\"config\":{\"X\":1}}]}",
                            "{\"vms\":[{\"vm\":\"v\\u0000\",\"config\":{}}]}"}) {
        EXPECT_FALSE(zvam::ConfigStore::Parse(bad, &back, &error)) << bad;
        // back still holds the earlier successful parse, so these checks show a failed Parse
        // leaves its output emptied.
        EXPECT_FALSE(back.has_global);
        EXPECT_TRUE(back.vms.empty());
    }
}
